#include "harness.h"

#include "../support/firmware_like.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

RunResult runRomflash(const QStringList& args, int timeoutMs, const QStringList& extraEnv)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& kv : extraEnv)
        env.insert(kv.section('=', 0, 0), kv.section('=', 1));
    p.setProcessEnvironment(env);
    p.start(ROMFLASH_BIN, args);
    RunResult r;
    if (!p.waitForStarted(10000)) {
        r.err = "romflash did not start";
        return r;
    }
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        r.err = "romflash did not finish in time";
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err += p.readAllStandardError().toStdString();
    return r;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    f.write(data);
}

QByteArray makeEsp8266Image(
    const std::vector<std::pair<uint32_t, QByteArray>>& segments, uint32_t entry, uint8_t flashMode, uint8_t sizeFreq)
{
    QByteArray img;
    img.append(char(0xE9));
    img.append(static_cast<char>(segments.size()));
    img.append(static_cast<char>(flashMode));
    img.append(static_cast<char>(sizeFreq));
    for (int i = 0; i < 4; ++i)
        img.append(static_cast<char>((entry >> (8 * i)) & 0xFF));
    uint8_t chk = 0xEF;
    for (const auto& [addr, data] : segments) {
        for (int i = 0; i < 4; ++i)
            img.append(static_cast<char>((addr >> (8 * i)) & 0xFF));
        const uint32_t len = static_cast<uint32_t>(data.size());
        for (int i = 0; i < 4; ++i)
            img.append(static_cast<char>((len >> (8 * i)) & 0xFF));
        img.append(data);
        for (char c : data)
            chk ^= static_cast<uint8_t>(c);
    }
    while (img.size() % 16 != 15)
        img.append('\0');
    img.append(static_cast<char>(chk));
    return img;
}

QByteArray firmwareLike(int size, quint32 seed)
{
    return firmwareLikeBytes(size, seed, 4, true, "\xff\xff\xff\xff");
}

QByteArray patternFlash(int size)
{
    QByteArray f(size, '\0');
    for (int i = 0; i < f.size(); ++i)
        f[i] = static_cast<char>((i * 31 + (i >> 12) + (i >> 20) * 13) & 0xFF);
    return f;
}

std::string askConsole(const QString& pty)
{
    const int fd = ::open(pty.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return "(pty not opened)";
    termios t {};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);
    // Asked again until it answers: the firmware may still be booting.
    const char q[] = "\nIPAddress1\n";
    std::string got;
    for (int attempt = 0; attempt < 40 && got.find(")\r\n") == std::string::npos; ++attempt) {
        if (::write(fd, q, sizeof q - 1) != ssize_t(sizeof q - 1))
            break;
        pollfd p { fd, POLLIN, 0 };
        while (::poll(&p, 1, 300) > 0) {
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
    }
    ::close(fd);
    return got;
}
