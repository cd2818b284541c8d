/*
 * Helpers that run the romflash binary and collect its output, build images and flash contents,
 * question a firmware console over a pty, and compare a flash with what a stopped write said about
 * it. That comparison is a chain: claimsOf parses the printed ranges, overlaid builds the flash a
 * completed write would have left, and expectFlashAsClaimed checks each byte against both. No
 * function keeps state between calls.
 */
#include "harness.h"

#include "../support/firmware_like.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QThread>
#include <gtest/gtest.h>
#include <regex>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// An exit code of -1 means romflash did not start, crashed or was killed at the timeout; err then
// begins with the reason in the first and last case.
RunResult runRomflash(const QStringList& args, int timeoutMs, const QStringList& extraEnv)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Each entry is KEY=VALUE, split at the first '=' only: "A=b=c" sets A to "b=c".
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
        // Waiting again lets the killed process end, so that the exit status and the output below
        // are final.
        p.waitForFinished(5000);
        r.err = "romflash did not finish in time";
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err += p.readAllStandardError().toStdString();
    return r;
}

// A file that cannot be opened gives the same empty array as an empty one.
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
    // The checksum starts at 0xEF and takes in the segments' data only, not their address and
    // length words.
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
    // Zeros fill up to one byte short of a multiple of 16, so the checksum is the last byte of a
    // 16-byte row. One segment of 4 bytes makes 8 + 8 + 4 = 20 bytes, padded to 31, 32 with the
    // checksum.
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
    // The first term repeats every 256 bytes, the second adds 1 per 4 KB sector but wraps after 1
    // MB, and the third tells the megabytes apart: offsets 0, 0x1000 and 0x100000 hold 0, 1 and
    // 13.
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
    // Raw mode keeps the terminal layer from echoing the question or changing line ends; the loop
    // below looks for an exact ")\r\n".
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);
    // Asked again until it answers: the firmware may still be booting.
    const char q[] = "\nIPAddress1\n";
    std::string got;
    // Text adds up across attempts, so an answer split between two is still found. Each attempt
    // ends after 300 ms of silence, so a mute console costs about 12 seconds.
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

FlashClaims claimsOf(const std::string& out, const std::string& lead)
{
    FlashClaims claims;
    const size_t at = out.find(lead);
    if (at == std::string::npos)
        return claims;
    claims.parsed = true;
    const std::string text = out.substr(at + lead.size(), out.find('\n', at) - at - lead.size());
    // The longer "erased or partly written" must stand before "erased": the first alternative that
    // fits wins, and the short one would turn a mixed range into a fully erased one.
    const std::regex range(R"(0x([0-9a-f]{8})-0x([0-9a-f]{8}) (written|erased or partly written|erased))");
    for (std::sregex_iterator it(text.begin(), text.end(), range), end; it != end; ++it)
        claims.ranges.push_back({ static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16)),
            static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16)), (*it)[3] });
    return claims;
}

void expectFlashAsClaimed(
    const FlashClaims& claims, const QByteArray& before, const QByteArray& wanted, const QByteArray& after)
{
    // A size mismatch ends this function only; the calling test goes on with the failure recorded.
    ASSERT_EQ(after.size(), before.size());
    // Maps each flash byte to the range that claims it; null means unclaimed, so the byte must be
    // unchanged.
    std::vector<const FlashClaims::Range*> at(static_cast<size_t>(after.size()), nullptr);
    for (const FlashClaims::Range& r : claims.ranges)
        for (uint32_t a = r.from; a <= r.to; ++a)
            at[a] = &r;
    // Five mismatches are enough to show the problem without flooding the log.
    int reported = 0;
    for (int a = 0; a < after.size() && reported < 5; ++a) {
        const char b = after[a];
        const FlashClaims::Range* r = at[static_cast<size_t>(a)];
        bool ok;
        if (!r)
            ok = b == before[a];
        else if (r->state == "written")
            ok = b == wanted[a];
        else if (r->state == "erased")
            ok = b == '\xFF';
        else
            ok = b == before[a] || b == wanted[a] || b == '\xFF';
        if (!ok) {
            ADD_FAILURE() << "byte at 0x" << std::hex << a << " is 0x" << (b & 0xFF) << ", claimed "
                          << (r ? r->state : std::string("untouched"));
            ++reported;
        }
    }
}

// Works on its own copy of the flash. As many bytes go out as come in, so the size stays the same
// for data that ends inside the flash.
QByteArray overlaid(QByteArray flash, uint32_t address, const QByteArray& data)
{
    flash.replace(static_cast<int>(address), data.size(), data);
    return flash;
}
