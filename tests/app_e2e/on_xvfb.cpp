// Runs a window test on a private Xvfb: a real X server and the xcb platform, where the
// window tests otherwise run offscreen. Usage: on_xvfb TEST [ARGS...]; exits with the
// test's status.
#include "xserver.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: on_xvfb TEST [ARGS...]\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    try {
        e2e::XServer xserver;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", xserver.display());
        env.insert("QT_QPA_PLATFORM", "xcb");
        QProcess test;
        test.setProcessEnvironment(env);
        test.setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList args;
        for (int i = 2; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        test.start(QString::fromLocal8Bit(argv[1]), args);
        if (!test.waitForStarted(10000)) {
            std::fprintf(stderr, "on_xvfb: cannot start %s\n", argv[1]);
            return 2;
        }
        test.waitForFinished(-1);
        return test.exitStatus() == QProcess::NormalExit ? test.exitCode() : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "on_xvfb: %s\n", e.what());
        return 2;
    }
}
