#pragma once
// The device simulator as a separate program, the way the tests use it as a chip: it
// runs on a flash file in its own temporary folder and serves a pseudo-terminal and an
// RFC 2217 port on 127.0.0.1, whose addresses it prints when it is ready.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testsupport {

class DevsimProcess {
public:
    struct Options {
        QStringList extraArgs;
        QByteArray initialFlash; // written to the flash file before start, if not empty
        QString flashSize = "4MB"; // empty: devsim's own default
    };
    DevsimProcess()
        : DevsimProcess(Options {})
    {
    }
    // Starts devsim and waits for its endpoints; throws std::runtime_error when it
    // does not report them.
    explicit DevsimProcess(const Options& options);
    ~DevsimProcess();
    DevsimProcess(const DevsimProcess&) = delete;
    DevsimProcess& operator=(const DevsimProcess&) = delete;

    QString rfc2217() const { return "rfc2217://" + rfcHostPort_; }
    QString rfcHostPort() const { return rfcHostPort_; } // "127.0.0.1:PORT"
    int rfcPort() const { return rfcHostPort_.section(':', -1).toInt(); }
    QString pty() const { return pty_; }
    QString dir() const { return dir_.path(); }
    QString flashPath() const { return dir_.path() + "/flash.bin"; }
    QString path(const QString& name) const { return dir_.path() + "/" + name; }
    QByteArray flash() const;
    qint64 pid() const { return proc_.processId(); }
    void kill();
    // Ends the simulator (SIGTERM, so it syncs the flash file); the folder stays until
    // the object goes. Returns devsim's exit status, -1 when it did not exit normally.
    int stop();

private:
    QTemporaryDir dir_;
    QProcess proc_;
    QString rfcHostPort_;
    QString pty_;
    int exitStatus_ = -1;
};

} // namespace testsupport
