// The desktop program: one main window; flashing jobs run the engine on a worker thread.
#include "gui.h"
#include "lumorizer.h"

#include <QApplication>

int main(int argc, char** argv)
{
    lumorizer::registerBanner();

    QApplication app(argc, argv);
    lumorizer::applyLook(app);

    lumorizer::Lumorizer window;
    window.show();
    return app.exec();
}
