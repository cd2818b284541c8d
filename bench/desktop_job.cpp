// The desktop program's default job as a user runs it, against the paced device
// simulator: backup "Auto" (the whole flash), "Erase before flashing" ticked, 921600
// baud, a 600 KB firmware-like image onto a 4 MB flash of which an older firmware uses
// 1 MB; then the same job again on the same board. Prints each job's stages and total
// beside the physical limits: the line time of the bytes that must cross (the flash's
// sectors that are neither blank nor in the image file for the backup, and the sectors
// that change, both compressed), the
// flash time of the sectors that must change (erases and page programs at the
// simulated part's typical times) and the chip time of the stub's own work (devsim's
// model of it). The last two lines read "default job: N.N s" and
// "same job again: N.N s".
//
//   build/bin/bench_desktop_job [--image-size BYTES]
#include "firmware_like.h"
#include "processdialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <map>

namespace {

const char* const kStages[] = { "connect", "backup", "erase", "write", "verify", "reset" };

constexpr int kSector = 4096;
constexpr int kBlock = 65536;
constexpr int kPage = 256;
// devsim's default part at its typical times (tools/devsim/flashparts.h).
constexpr double kSectorErase = 0.045;
constexpr double kBlockErase = 0.150;
constexpr double kPageProgram = 0.0007;

bool blank(const QByteArray& bytes)
{
    return bytes.count('\xFF') == bytes.size();
}

// The sectors a backup must carry: not erased, and not on disk already (a sector of
// the image file at the same place: the desktop takes such sectors from the file once
// the chip's digests match). `image` is padded with 0xFF to whole sectors.
QByteArray mustCross(const QByteArray& flash, const QByteArray& image)
{
    QByteArray out;
    for (int at = 0; at < flash.size(); at += kSector) {
        const QByteArray sector = flash.mid(at, kSector);
        if (!blank(sector) && sector != image.mid(at, kSector))
            out += sector;
    }
    return out;
}

// The bytes a compressed backup must carry: those sectors as one zlib stream at level 1
// (the stub's deflater makes a stream of about that size: fast matching, fixed codes).
qint64 compressedBackupBytes(const QByteArray& flash, const QByteArray& image)
{
    return qCompress(mustCross(flash, image), 1).size() - 4; // without Qt's length prefix
}

// The least work of the stub in the job, from tools/devsim/README.md ("Time inside the
// chip"): the blank map's pass over the whole flash (its MD5 covers the sectors in use),
// the sectors that must cross read and digested by the stream (plainly: deflating
// trades chip time for line time), the changed sectors inflated, and, when the write
// changes anything, the image read and digested for its check.
constexpr double kChipHz = 52e6;
constexpr double kMd5 = 14.7, kInflate = 88, kBlankWord = 5, kBlankPiece = 12;
double spiRead(qint64 bytes)
{
    return (std::ceil(bytes / 32.0) * 32 + bytes * 8.0) / 20e6;
}

double chipSeconds(const QByteArray& before, const QByteArray& after, const QByteArray& image)
{
    double instr = 0;
    qint64 inUse = 0;
    for (int at = 0; at < before.size(); at += kSector) {
        int words = 0;
        while (words < kSector / 4 && before.mid(at + 4 * words, 4) == QByteArray(4, '\xFF'))
            ++words;
        instr += words * kBlankWord + kBlankPiece;
        inUse += words < kSector / 4 ? kSector : 0;
    }
    const qint64 backup = mustCross(before, image).size();
    instr += (inUse + backup) * kMd5;
    qint64 changed = 0;
    for (int at = 0; at < after.size(); at += kSector)
        changed += before.mid(at, kSector) == after.mid(at, kSector) ? 0 : kSector;
    const qint64 verified = changed ? image.size() : 0;
    instr += changed * kInflate + verified * kMd5;
    return spiRead(before.size()) + spiRead(backup) + spiRead(verified) + instr / kChipHz;
}

// The least flash work that turns `before` into `after`: a sector that changes and holds
// programmed bits is erased (a whole 64 KB block at once when all its sectors are), and
// each page of a changed sector that is not blank afterwards is programmed.
double flashSeconds(const QByteArray& before, const QByteArray& after)
{
    double t = 0;
    for (int block = 0; block < after.size(); block += kBlock) {
        int erases = 0;
        for (int s = block; s < block + kBlock; s += kSector) {
            if (before.mid(s, kSector) == after.mid(s, kSector))
                continue;
            if (!blank(before.mid(s, kSector)))
                ++erases;
            for (int p = s; p < s + kSector; p += kPage)
                t += blank(after.mid(p, kPage)) ? 0 : kPageProgram;
        }
        t += erases == kBlock / kSector ? kBlockErase : erases * kSectorErase;
    }
    return t;
}

QString startDevsim(QProcess& sim, const QString& flashPath)
{
    sim.start(DEVSIM_BIN, { "--flash", flashPath, "--flash-size", "4MB", "--rfc2217", "0", "--pace" });
    sim.waitForStarted();
    while (sim.waitForReadyRead(10000)) {
        for (const QString& line : QString::fromUtf8(sim.readAllStandardOutput()).split('\n'))
            if (line.startsWith("rfc2217 "))
                return "rfc2217://" + line.mid(8).trimmed();
    }
    std::fprintf(stderr, "devsim did not start\n");
    std::exit(1);
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

struct JobTimes {
    std::map<std::string, double> stages;
    double total = 0;
    QString log;
};

// Runs the worker's job on this thread; adds the time of each of its stages, from one
// stage event to the next and from the last to the job's end.
JobTimes runWorker(lumorizer::ESPWorker& worker)
{
    static const std::map<lumorizer::Stage, const char*> names {
        { lumorizer::Stage::Connecting, "connect" },
        { lumorizer::Stage::ReadingBackup, "backup" },
        { lumorizer::Stage::Erasing, "erase" },
        { lumorizer::Stage::Writing, "write" },
        { lumorizer::Stage::Verifying, "verify" },
        { lumorizer::Stage::Resetting, "reset" },
    };
    JobTimes times;
    QElapsedTimer timer;
    timer.start();
    const char* current = "connect";
    double since = 0;
    QString failure;
    QObject::connect(&worker, &lumorizer::ESPWorker::stageChanged, [&](lumorizer::Stage stage) {
        const auto it = names.find(stage);
        if (it == names.end() || it->second == std::string(current))
            return;
        const double now = timer.nsecsElapsed() / 1e9;
        times.stages[current] += now - since;
        current = it->second;
        since = now;
    });
    QObject::connect(
        &worker, &lumorizer::ESPWorker::error, [&](const QString& text, romflash::api::ErrorKind) { failure = text; });
    QObject::connect(&worker, &lumorizer::ESPWorker::output, [&](const QString& text) { times.log += text; });
    worker.run();
    times.total = timer.nsecsElapsed() / 1e9;
    times.stages[current] += times.total - since;
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "job failed: %s\n%s\n", qPrintable(failure), qPrintable(times.log));
        std::exit(1);
    }
    return times;
}

// The bytes a write must carry: the sectors that change, each run of them as one zlib
// stream at level 9 (the engine's libdeflate stream is about 1 % smaller).
qint64 compressedChanges(const QByteArray& before, const QByteArray& after)
{
    qint64 n = 0;
    for (int at = 0; at < after.size();) {
        if (before.mid(at, kSector) == after.mid(at, kSector)) {
            at += kSector;
            continue;
        }
        int end = at;
        while (end < after.size() && before.mid(end, kSector) != after.mid(end, kSector))
            end += kSector;
        n += qCompress(after.mid(at, end - at), 9).size() - 4; // without Qt's length prefix
        at = end;
    }
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int imageSize = 600 * 1024;
    const QStringList a = app.arguments();
    for (int i = 1; i + 1 < a.size(); ++i)
        if (a[i] == "--image-size")
            imageSize = a[i + 1].toInt();

    QTemporaryDir dir;
    QDir::setCurrent(dir.path()); // the backup file lands in the working directory
    const QString image = dir.path() + "/firmware.bin";
    QByteArray padded = firmwareLike(imageSize, 600);
    {
        QFile f(image);
        f.open(QIODevice::WriteOnly);
        f.write(padded);
    }
    padded.append(QByteArray((kSector - imageSize % kSector) % kSector, '\xFF'));
    // 1 MB of the flash in use by an older firmware, the rest erased.
    QByteArray initial(4 << 20, '\xFF');
    initial.replace(0, 1 << 20, firmwareLike(1 << 20, 77));
    const QString flashPath = dir.path() + "/flash.bin";
    {
        QFile f(flashPath);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(initial);
    }
    QProcess sim;
    const QString port = startDevsim(sim, flashPath);

    // The window's defaults: backup "Auto", erase ticked, 921600 baud.
    lumorizer::WorkerParams params;
    params.file_path = image;
    params.auto_reset = true;
    params.backup_size = "all";
    const lumorizer::JobOptions options;
    const double baud = options.baud;

    struct Job {
        const char* name;
        JobTimes times;
        double lineSeconds;
        double flashSeconds;
        double chipSeconds;
    };
    std::vector<Job> jobs;
    QByteArray before = initial;
    for (const char* name : { "default job", "same job again" }) {
        lumorizer::ESPWorker worker(port, { "backup", "erase", "write" }, params);
        JobTimes times = runWorker(worker);
        const QByteArray after = readAll(flashPath); // devsim maps the file: every change is in it
        const double line = (compressedBackupBytes(before, padded) + compressedChanges(before, after)) * 10.0 / baud;
        jobs.push_back({ name, times, line, flashSeconds(before, after), chipSeconds(before, after, padded) });
        before = after;
        for (const QString& f : QDir::current().entryList({ "backup_*.bin" }))
            QFile::remove(f);
    }
    sim.terminate();
    sim.waitForFinished();

    std::printf("%-8s", "stage");
    for (const Job& job : jobs)
        std::printf(" %16s", job.name);
    std::printf("\n");
    for (const char* stage : kStages) {
        std::printf("%-8s", stage);
        for (const Job& job : jobs) {
            const auto it = job.times.stages.find(stage);
            std::printf(" %14.1f s", it == job.times.stages.end() ? 0.0 : it->second);
        }
        std::printf("\n");
    }
    std::printf("%-8s", "line");
    for (const Job& job : jobs)
        std::printf(" %14.1f s", job.lineSeconds);
    std::printf("   (limit: the backed-up sectors neither blank nor in the image file, and the changed sectors, "
                "compressed, at %.0f baud)\n",
        baud);
    std::printf("%-8s", "flash");
    for (const Job& job : jobs)
        std::printf(" %14.1f s", job.flashSeconds);
    std::printf("   (limit: erases and page programs of the sectors that change)\n");
    std::printf("%-8s", "chip");
    for (const Job& job : jobs)
        std::printf(" %14.1f s", job.chipSeconds);
    std::printf("   (limit: the stub's blank scan, MD5s, reads and inflating, devsim's model)\n");
    for (const Job& job : jobs)
        std::printf("%s: %.1f s\n", job.name, job.times.total);
    return 0;
}
