// The desktop program: one main window; flashing jobs run the engine on a worker thread.
#include "gui.h"
#include "lumorizer.h"

#include "commands/signalwrapper.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // Before anything else: the banner resource, and the engine's status channel, which
    // must belong to this (the window) thread.
    lumorizer::registerBanner();
    romflash::sw();

    QApplication app(argc, argv);
    lumorizer::applyLook(app);

    lumorizer::Lumorizer window;
    window.show();
    return app.exec();
}
