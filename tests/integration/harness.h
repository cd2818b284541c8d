#pragma once
// Runs the real programs: the device simulator as a peer, romflash as a user would.
#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <string>

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs romflash with the arguments; waits up to `timeoutMs`.
RunResult runRomflash(const QStringList& args, int timeoutMs = 120000, const QStringList& extraEnv = {});

class DevSim {
public:
    struct Options {
        QStringList extraArgs;
        QByteArray initialFlash; // written to the flash file before start, if not empty
        QString flashSize = "4MB";
    };
    DevSim()
        : DevSim(Options {})
    {
    }
    explicit DevSim(const Options& options);
    ~DevSim();

    QString rfc2217() const { return "rfc2217://" + rfcHostPort_; }
    QString rfcHostPort() const { return rfcHostPort_; }
    QString pty() const { return pty_; }
    QString flashPath() const { return dir_.path() + "/flash.bin"; }
    QString path(const QString& name) const { return dir_.path() + "/" + name; }
    QByteArray flash() const;
    qint64 pid() const { return proc_.processId(); }
    void kill();
    // Ends the simulator (SIGTERM, so it syncs the flash file); the file stays.
    void stop();

private:
    QTemporaryDir dir_;
    QProcess proc_;
    QString rfcHostPort_;
    QString pty_;
};

QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& data);
// Asks the firmware console on the simulator's pty for its address, again until it
// answers (the firmware may still be booting); returns all it said.
std::string askConsole(const QString& pty);
// Firmware-like bytes: code-ish repetition mixed with noise, so compression does work.
QByteArray firmwareLike(int size, quint32 seed);
// Flash contents that are neither erased nor zero, and differ from sector to sector:
// a write that skips its erase or spills over shows against them. Nor do they repeat at
// any power-of-two stride, which would read as a flash smaller than its ID claims.
QByteArray patternFlash(int size);
// A version 1 ESP8266 image with the given segments (address, data) and entry point.
QByteArray makeEsp8266Image(const std::vector<std::pair<uint32_t, QByteArray>>& segments, uint32_t entry,
    uint8_t flashMode = 0, uint8_t sizeFreq = 0);
