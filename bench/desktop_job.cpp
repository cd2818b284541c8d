// Runs the desktop program's whole job (backup, erase, write) against the paced device
// simulator: a 4 MB flash with 1 MB in use, a 1 MB backup and a 600 KB firmware-like
// image. Once as the plain job (115200 baud, chip erase, whole write) and once with the
// desktop's defaults, each on a fresh flash; prints the time of each stage and the
// totals, for the desktop's worker (one session) beside the same job as two command-line
// runs of the engine (backup, then write: two connects). Then writes one 1 MB image twice
// through the worker with the desktop's defaults and no erase, and prints both writes'
// times.
//
//   build/bin/bench_desktop_job [--image-size BYTES]
#include "firmware_like.h"
#include "processdialog.h"

#include "api/engine.h"
#include "commands/frontend.h"
#include "commands/cli_console.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <map>
#include <vector>

namespace {

const char* const kStages[] = { "connect", "backup", "erase", "write", "verify", "reset" };

struct Line {
    double t;
    std::string text;
};

bool startsWith(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// Runs the engine with `args`; returns its output lines with the time each appeared
// (seconds from the start), and the time the call returned.
std::vector<Line> runEngine(const QStringList& args, double& endTime)
{
    std::vector<Line> lines;
    std::string partial;
    QElapsedTimer timer;
    timer.start();
    const auto previous = romflash::setConsoleSink([&](const std::string& text) {
        for (char c : text) {
            if (c == '\n' || c == '\r') {
                if (!partial.empty())
                    lines.push_back({ timer.nsecsElapsed() / 1e9, partial });
                partial.clear();
            } else {
                partial += c;
            }
        }
    });
    try {
        romflash::main(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine failed: %s\n", e.what());
        for (const Line& l : lines)
            std::fprintf(stderr, "  %s\n", l.text.c_str());
        std::exit(1);
    }
    endTime = timer.nsecsElapsed() / 1e9;
    romflash::setConsoleSink(previous);
    return lines;
}

// Splits one engine run into stages by the lines it printed. Everything before the
// operation's first line is connecting (reset, sync, stub upload, baud change, flash
// detection); everything after its last line is the reset.
void addStages(const std::vector<Line>& lines, double end, std::map<std::string, double>& stages)
{
    const auto isWork = [](const std::string& s) {
        return startsWith(s, "Erasing") || startsWith(s, "Read") || startsWith(s, "Compressed")
            || startsWith(s, "Wrote") || startsWith(s, "The flash already")
            || s.find(" differ from the flash") != s.npos;
    };
    double t = 0;
    size_t i = 0;
    while (i < lines.size() && !isWork(lines[i].text))
        t = lines[i++].t;
    stages["connect"] += t;
    for (; i < lines.size(); ++i) {
        const std::string& s = lines[i].text;
        const char* stage = nullptr;
        if (startsWith(s, "Read "))
            stage = "backup";
        else if (startsWith(s, "Chip erase completed") || startsWith(s, "Erased "))
            stage = "erase";
        else if (startsWith(s, "Wrote ") || startsWith(s, "The flash already"))
            stage = "write";
        else if (startsWith(s, "Hash of data verified."))
            stage = "verify";
        if (stage) {
            stages[stage] += lines[i].t - t;
            t = lines[i].t;
        }
    }
    stages["reset"] += end - t;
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

// The job as the two command-line runs that the desktop used before it drove one session.
QStringList prefix(const QString& port, const lumorizer::JobOptions& options)
{
    QStringList args { "--chip", "esp8266", "--port", port, "--baud", QString::number(options.baud) };
    if (options.baud > 115200)
        args << "--baud-fallback";
    return args;
}

QStringList backupCommand(const QString& port, const lumorizer::JobOptions& options)
{
    return prefix(port, options) + QStringList { "read_flash", "0x00000", "0x100000", "backup_cli.bin" };
}

QStringList writeCommand(const QString& port, const QString& image, const lumorizer::JobOptions& options)
{
    QStringList args = prefix(port, options) + QStringList { "write_flash", "--flash_mode", "dout", "0x00000", image };
    args << (options.only_changes ? "--erase-used" : "--erase-all");
    if (options.only_changes)
        args << "--compressor"
             << "libdeflate";
    return args;
}

// Runs the worker's job on this thread; adds the time of each of its stages, from one
// stage event to the next and from the last to the job's end.
bool runWorker(lumorizer::ESPWorker& worker, std::map<std::string, double>& stages)
{
    static const std::map<lumorizer::Stage, const char*> names {
        { lumorizer::Stage::Connecting, "connect" },
        { lumorizer::Stage::ReadingBackup, "backup" },
        { lumorizer::Stage::Erasing, "erase" },
        { lumorizer::Stage::Writing, "write" },
        { lumorizer::Stage::Verifying, "verify" },
        { lumorizer::Stage::Resetting, "reset" },
    };
    QElapsedTimer timer;
    timer.start();
    const char* current = "connect";
    double since = 0;
    QString failure;
    QString log;
    QObject::connect(&worker, &lumorizer::ESPWorker::stageChanged, [&](lumorizer::Stage stage) {
        const auto it = names.find(stage);
        if (it == names.end() || it->second == std::string(current))
            return;
        const double now = timer.nsecsElapsed() / 1e9;
        stages[current] += now - since;
        current = it->second;
        since = now;
    });
    QObject::connect(
        &worker, &lumorizer::ESPWorker::error, [&](const QString& text, romflash::api::ErrorKind) { failure = text; });
    QObject::connect(&worker, &lumorizer::ESPWorker::output, [&](const QString& text) { log += text; });
    worker.run();
    stages[current] += timer.nsecsElapsed() / 1e9 - since;
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "job failed: %s\n%s\n", qPrintable(failure), qPrintable(log));
        return false;
    }
    return true;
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
    {
        QFile f(image);
        f.open(QIODevice::WriteOnly);
        f.write(firmwareLike(imageSize, 600));
    }
    // 1 MB of the flash in use by an older firmware, the rest erased.
    QByteArray initial(4 << 20, '\xFF');
    initial.replace(0, 1 << 20, firmwareLike(1 << 20, 77));

    struct Mode {
        const char* name;
        lumorizer::JobOptions options;
    };
    const Mode modes[] = { { "plain", { 115200, false } }, { "fast", lumorizer::JobOptions {} } };
    // "session" and "two runs" per mode.
    std::map<std::string, std::map<std::string, double>> table;
    for (const Mode& mode : modes) {
        for (const bool session : { true, false }) {
            const QString flashPath = dir.path() + "/flash.bin";
            {
                QFile f(flashPath);
                f.open(QIODevice::WriteOnly | QIODevice::Truncate);
                f.write(initial);
            }
            QProcess sim;
            const QString port = startDevsim(sim, flashPath);
            auto& stages = table[std::string(mode.name) + (session ? " session" : " two runs")];
            if (session) {
                lumorizer::WorkerParams params;
                params.file_path = image;
                params.auto_reset = true;
                params.backup_size = "0x100000";
                params.options = mode.options;
                lumorizer::ESPWorker worker(port, { "backup", "erase", "write" }, params);
                if (!runWorker(worker, stages))
                    return 1;
            } else {
                for (const QStringList& args :
                    { backupCommand(port, mode.options), writeCommand(port, image, mode.options) }) {
                    std::fprintf(stderr, "%s: romflash %s\n", mode.name, qPrintable(args.join(' ')));
                    double end = 0;
                    const std::vector<Line> lines = runEngine(args, end);
                    addStages(lines, end, stages);
                }
            }
            sim.terminate();
            sim.waitForFinished();
        }
    }

    // The same 1 MB image written twice without "Erase before flashing": the second time
    // only the comparison runs.
    double rewrite[2] = { 0, 0 };
    {
        const QString big = dir.path() + "/big.bin";
        {
            QFile f(big);
            f.open(QIODevice::WriteOnly);
            f.write(firmwareLike(1 << 20, 1024));
        }
        const QString flashPath = dir.path() + "/flash.bin";
        QFile::remove(flashPath);
        QProcess sim;
        const QString port = startDevsim(sim, flashPath);
        lumorizer::WorkerParams params;
        params.file_path = big;
        params.auto_reset = true;
        for (double& seconds : rewrite) {
            lumorizer::ESPWorker worker(port, { "write" }, params);
            std::map<std::string, double> stages;
            if (!runWorker(worker, stages))
                return 1;
            seconds = stages["erase"] + stages["write"] + stages["verify"];
        }
        sim.terminate();
        sim.waitForFinished();
    }

    // The session's write stage includes the digest check of each image; the command
    // line's "verify" is the time after its last "Wrote" line.
    const char* const columns[] = { "plain session", "plain two runs", "fast session", "fast two runs" };
    std::printf(
        "%-8s %15s %15s %15s %15s\n", "stage", "plain 1 run s", "plain 2 runs s", "fast 1 run s", "fast 2 runs s");
    double totals[4] = { 0, 0, 0, 0 };
    for (const char* stage : kStages) {
        std::printf("%-8s", stage);
        for (int c = 0; c < 4; ++c) {
            const double v = table[columns[c]][stage];
            totals[c] += v;
            std::printf(" %15.1f", v);
        }
        std::printf("\n");
    }
    std::printf("%-8s %15.1f %15.1f %15.1f %15.1f\n", "total", totals[0], totals[1], totals[2], totals[3]);
    std::printf("\n1 MB image, fast options without erase: write and verify %.1f s the first time, %.1f s the "
                "second\n",
        rewrite[0], rewrite[1]);
    return 0;
}
