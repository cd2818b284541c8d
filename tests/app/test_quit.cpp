// Closing the main window ends the program's event loop with status 0: once by the
// Quit button, once by Escape, each in a fresh event loop as the program runs it.
#include "gui.h"
#include "lumorizer.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    lumorizer::registerBanner();
    lumorizer::applyLook(app);
    if (!app.quitOnLastWindowClosed()) {
        std::puts("FAIL: the application does not quit on its last window");
        return 1;
    }
    for (const char* how : { "quit button", "escape" }) {
        lumorizer::Lumorizer window;
        window.show();
        QTimer::singleShot(200, &window, [&window, how] {
            if (QString(how) == "escape")
                QTest::keyClick(&window, Qt::Key_Escape);
            else
                window.findChild<QPushButton*>("pbQuit")->click();
        });
        // A loop that does not end would otherwise hang the test; say so instead.
        QTimer::singleShot(60000, &app, [how] {
            std::printf("FAIL: %s did not end the event loop\n", how);
            std::fflush(stdout);
            std::_Exit(1);
        });
        const int status = app.exec();
        if (status != 0 || window.isVisible()) {
            std::printf("FAIL: %s: status %d, window visible %d\n", how, status, window.isVisible());
            return 1;
        }
        std::printf("PASS: %s ends the event loop with status 0\n", how);
    }
    return 0;
}
