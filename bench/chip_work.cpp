// The stub's work per byte on the ESP8266's core, counted in QEMU's lx106
// (-icount shift=0: one instruction per nanosecond of the virtual clock, CCOUNT
// at 40 MHz, so one CCOUNT tick is 25 instructions; the calibration loop checks
// that). Runs bench/chip_work/chip_work.c, built from the stub's core with the
// stub's compiler and flags, over firmware-like, real and random data, and prints
// instructions per byte and the time at the chip's clock, one instruction taken as
// one cycle: a lower bound, as loads and taken branches stall on the real core.
//
//   build/bin/bench_chip_work [--mhz 52] [--real FILE]
#include "firmware_like.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cstdio>
#include <map>

namespace {

constexpr double kInstructionsPerTick = 25.0; // 1 GHz of instructions over CCOUNT's 40 MHz
constexpr int kSize = 1 << 20;

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    double mhz = 52;
    QString real = QStringLiteral(CHIP_WORK_REAL);
    const QStringList a = app.arguments();
    for (int i = 1; i + 1 < a.size(); i += 2) {
        if (a[i] == "--mhz")
            mhz = a[i + 1].toDouble();
        else if (a[i] == "--real")
            real = a[i + 1];
    }
    QTemporaryDir dir;
    QFile realFile(real);
    if (!dir.isValid() || !realFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot prepare the inputs (real data: %s)\n", qPrintable(real));
        return 1;
    }
    QByteArray random(kSize, '\0');
    QRandomGenerator rng(7);
    for (char& c : random)
        c = static_cast<char>(rng.bounded(256));
    if (!writeFile(dir.filePath("firmware_like.bin"), firmwareLike(kSize))
        || !writeFile(dir.filePath("real.bin"), realFile.read(kSize))
        || !writeFile(dir.filePath("random.bin"), random)) {
        std::fprintf(stderr, "cannot write the inputs\n");
        return 1;
    }
    QProcess qemu;
    qemu.setWorkingDirectory(dir.path());
    qemu.start(QStringLiteral(QEMU_BIN),
        { "-M", "sim", "-cpu", "lx106", "-display", "none", "-monitor", "none", "-serial", "none", "-semihosting",
            "-nodefaults", "-icount", "shift=0", "-device",
            QStringLiteral("loader,file=%1,cpu-num=0").arg(CHIP_WORK_ELF) });
    if (!qemu.waitForFinished(600000) || qemu.exitCode() != 0) {
        std::fprintf(stderr, "the measuring program failed:\n%s%s\n", qemu.readAllStandardOutput().constData(),
            qemu.readAllStandardError().constData());
        return 1;
    }
    std::printf("work per byte on the ESP8266 core (QEMU lx106, -icount shift=0), at %.0f MHz\n", mhz);
    std::printf("%-16s %-18s %10s %14s %10s\n", "work", "input", "bytes", "instr/byte", "us/KB");
    std::map<QString, qint64> sizes, deflated;
    double perTick = 0;
    for (const QByteArray& line : qemu.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() != 4)
            continue;
        const QString work = f[0], input = f[1];
        const double bytes = f[2].toDouble(), value = f[3].toDouble();
        if (work == "calib") {
            perTick = bytes / value;
            std::printf("calibration: a loop of %.0f instructions took %.0f CCOUNT ticks (%.2f per tick)\n", bytes,
                value, perTick);
            continue;
        }
        if (work == "deflated_to") {
            std::printf("%-16s %-18s %10.0f %14s %10s   (%.3f of the input)\n", "deflated size", qPrintable(input),
                bytes, "", "", value / bytes);
            continue;
        }
        const double perByte = value * kInstructionsPerTick / bytes;
        if (work == "blank_first_word") {
            std::printf("%-16s %-18s %10.0f %14.2f per 4 KB piece whose first word is not 0xFF (%.2f us)\n",
                qPrintable(work), qPrintable(input), bytes, perByte, perByte / mhz);
            continue;
        }
        std::printf("%-16s %-18s %10.0f %14.2f %10.2f\n", qPrintable(work), qPrintable(input), bytes, perByte,
            perByte * 1024 / mhz);
    }
    if (perTick < kInstructionsPerTick - 0.01 || perTick > kInstructionsPerTick + 0.01) {
        std::fprintf(
            stderr, "calibration off: %.2f instructions per tick, expected %.0f\n", perTick, kInstructionsPerTick);
        return 1;
    }
    return 0;
}
