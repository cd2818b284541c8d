// Writes and reads back a 1 MB firmware-like image through the paced device simulator
// and reports, per baud rate, the operation's own time (as its "Wrote"/"Read" line
// measures it) and its efficiency: the time its payload needs on the line at 10 bits a
// byte, divided by the operation's time.
//
//   build/bin/bench_flash_throughput [--size BYTES] [--bauds 115200,921600] [--retries N]
//
// "read-z" is the same read with --compress (the stub deflates, the host inflates).
//
// --retries N runs romflash with that option, to measure what resending costs on a
// clean line (the answers are checked more closely; nothing is sent twice).
#include "firmware_like.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>

namespace {

QString run(const QStringList& args)
{
    QProcess p;
    p.start(ROMFLASH_BIN, args);
    p.waitForFinished(-1);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    if (p.exitCode() != 0) {
        std::fprintf(stderr, "romflash failed:\n%s%s\n", qPrintable(out), p.readAllStandardError().constData());
        std::exit(1);
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int size = 1024 * 1024;
    QStringList bauds { "115200", "921600" };
    QString retries;
    const QStringList a = app.arguments();
    for (int i = 1; i + 1 < a.size(); ++i) {
        if (a[i] == "--size")
            size = a[i + 1].toInt();
        else if (a[i] == "--bauds")
            bauds = a[i + 1].split(',');
        else if (a[i] == "--retries")
            retries = a[i + 1];
    }
    QTemporaryDir dir;
    const QString image = dir.path() + "/image.bin";
    {
        QFile f(image);
        f.open(QIODevice::WriteOnly);
        f.write(firmwareLike(size));
    }
    std::printf("%-8s %-6s %12s %12s %10s %10s\n", "baud", "op", "payload", "op time s", "line s", "efficiency");
    for (const QString& baud : bauds) {
        QProcess sim;
        sim.start(
            DEVSIM_BIN, { "--flash", dir.path() + "/flash.bin", "--flash-size", "4MB", "--rfc2217", "0", "--pace" });
        sim.waitForStarted();
        QString address;
        while (address.isEmpty() && sim.waitForReadyRead(10000)) {
            for (const QString& line : QString::fromUtf8(sim.readAllStandardOutput()).split('\n'))
                if (line.startsWith("rfc2217 "))
                    address = "rfc2217://" + line.mid(8).trimmed();
        }
        QStringList prefix { "--chip", "esp8266", "--port", address, "--baud", baud };
        if (!retries.isEmpty())
            prefix << "--retries" << retries;
        const QString w = run(prefix + QStringList { "write_flash", "0x0", image });
        const auto wm
            = QRegularExpression("Wrote (\\d+) bytes \\((\\d+) compressed\\) at 0x[0-9a-f]+ in ([0-9.]+) seconds")
                  .match(w);
        const QString r
            = run(prefix + QStringList { "read_flash", "0", QString::number(size), dir.path() + "/back.bin" });
        const auto rm = QRegularExpression("Read (\\d+) bytes at 0x[0-9a-f]+ in ([0-9.]+) seconds").match(r);
        const QString z = run(
            prefix + QStringList { "read_flash", "--compress", "0", QString::number(size), dir.path() + "/back.bin" });
        const auto zm = QRegularExpression("Read (\\d+) bytes at 0x[0-9a-f]+ in ([0-9.]+) seconds").match(z);
        sim.terminate();
        sim.waitForFinished();
        const double b = baud.toDouble();
        if (wm.hasMatch()) {
            const double payload = wm.captured(2).toDouble();
            const double t = wm.captured(3).toDouble();
            std::printf("%-8s %-6s %12.0f %12.2f %10.2f %10.3f\n", qPrintable(baud), "write", payload, t,
                payload * 10 / b, payload * 10 / b / t);
        }
        if (rm.hasMatch()) {
            const double payload = rm.captured(1).toDouble();
            const double t = rm.captured(2).toDouble();
            std::printf("%-8s %-6s %12.0f %12.2f %10.2f %10.3f\n", qPrintable(baud), "read", payload, t,
                payload * 10 / b, payload * 10 / b / t);
        }
        // The compressed read's efficiency counts the bytes it delivers, as the
        // plain read's: above 1 when the stream is smaller than the range.
        if (zm.hasMatch()) {
            const double payload = zm.captured(1).toDouble();
            const double t = zm.captured(2).toDouble();
            std::printf("%-8s %-6s %12.0f %12.2f %10.2f %10.3f\n", qPrintable(baud), "read-z", payload, t,
                payload * 10 / b, payload * 10 / b / t);
        }
        QFile::remove(dir.path() + "/flash.bin");
    }
    return 0;
}
