#include "xserver.h"

#include <QDeadlineTimer>
#include <stdexcept>

namespace e2e {

XServer::XServer()
{
    // -displayfd lets the server take the first free display and tell us which one,
    // so parallel test runs never fight over a number.
    proc_.setProcessChannelMode(QProcess::SeparateChannels);
    proc_.start("Xvfb", { "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp" });
    if (!proc_.waitForStarted(10000))
        throw std::runtime_error("cannot start Xvfb: " + proc_.errorString().toStdString());
    QByteArray out;
    QDeadlineTimer deadline(30000);
    while (!out.contains('\n') && !deadline.hasExpired() && proc_.state() == QProcess::Running) {
        proc_.waitForReadyRead(200);
        out += proc_.readAllStandardOutput();
    }
    const QByteArray number = out.left(out.indexOf('\n')).trimmed();
    if (number.isEmpty())
        throw std::runtime_error("Xvfb did not report its display: " + proc_.readAllStandardError().toStdString());
    display_ = ":" + QString::fromLatin1(number);
    qputenv("DISPLAY", display_.toLatin1());
}

XServer::~XServer()
{
    if (proc_.state() == QProcess::NotRunning)
        return;
    proc_.terminate();
    if (!proc_.waitForFinished(10000)) {
        proc_.kill();
        proc_.waitForFinished(5000);
    }
}

} // namespace e2e
