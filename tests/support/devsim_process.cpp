/*
 * Runs the simulator as a child process on a flash file in a temporary folder. The constructor
 * writes that file, starts the program and parses its standard output until both endpoints are
 * known, so a constructed object is ready to connect to. Later calls end the child and keep its
 * exit status, or read the flash file back.
 */
#include "devsim_process.h"

#include <QDeadlineTimer>
#include <QFile>

#include <csignal>
#include <stdexcept>

namespace testsupport {

DevsimProcess::DevsimProcess(const Options& options)
{
    if (!dir_.isValid())
        throw std::runtime_error("cannot create a temporary folder for devsim");
    if (!options.initialFlash.isEmpty()) {
        QFile f(flashPath());
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || f.write(options.initialFlash) != options.initialFlash.size())
            throw std::runtime_error("cannot write " + flashPath().toStdString());
    }
    QStringList args { "--flash", flashPath() };
    if (!options.flashSize.isEmpty())
        args += QStringList { "--flash-size", options.flashSize };
    args += QStringList { "--pty", "--rfc2217", "0" };
    args += options.extraArgs;
    // Keeps error output out of the text parsed for endpoints, and available for the exception
    // message below.
    proc_.setProcessChannelMode(QProcess::SeparateChannels);
    proc_.start(DEVSIM_BIN, args);
    if (!proc_.waitForStarted(10000))
        throw std::runtime_error("devsim did not start");
    // Generous: the machine may be busy with other builds.
    QDeadlineTimer deadline(20000);
    QByteArray out;
    while ((pty_.isEmpty() || rfcHostPort_.isEmpty()) && !deadline.hasExpired()) {
        proc_.waitForReadyRead(200);
        out += proc_.readAllStandardOutput();
        // `out` keeps everything read so far and is split anew on each pass, so a line that
        // arrived in two pieces is matched once it is joined.
        for (const QByteArray& line : out.split('\n')) {
            const QString l = QString::fromUtf8(line).trimmed();
            if (l.startsWith("pty "))
                pty_ = l.mid(4);
            else if (l.startsWith("rfc2217 "))
                rfcHostPort_ = l.mid(8);
        }
        // Checked after parsing, so output from a child that has exited is still looked at,
        // without waiting out the deadline.
        if (proc_.state() != QProcess::Running)
            break;
    }
    if (pty_.isEmpty() || rfcHostPort_.isEmpty())
        throw std::runtime_error(
            "devsim did not report its endpoints: " + out.toStdString() + proc_.readAllStandardError().toStdString());
}

DevsimProcess::~DevsimProcess()
{
    stop();
}

int DevsimProcess::stop()
{
    // A second call, or one after kill(), has nothing to end and returns the stored status.
    if (proc_.state() == QProcess::NotRunning)
        return exitStatus_;
    // A test may have stopped it (SIGSTOP) to play a hung chip: it must run to end.
    ::kill(static_cast<pid_t>(proc_.processId()), SIGCONT);
    proc_.terminate();
    if (!proc_.waitForFinished(10000)) {
        proc_.kill();
        proc_.waitForFinished(5000);
    }
    exitStatus_ = proc_.exitStatus() == QProcess::NormalExit ? proc_.exitCode() : -1;
    return exitStatus_;
}

void DevsimProcess::kill()
{
    // SIGKILL also ends a process halted by SIGSTOP, so no SIGCONT is needed here.
    proc_.kill();
    proc_.waitForFinished(5000);
    exitStatus_ = -1;
}

QByteArray DevsimProcess::flash() const
{
    QFile f(flashPath());
    // A file that cannot be opened gives the same empty result as an empty one.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace testsupport
