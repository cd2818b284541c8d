/*
 * Creates the Qt application object, then returns romflash::_main's result as exit status.
 */
#include "commands/frontend.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return romflash::_main(argc, argv);
}
