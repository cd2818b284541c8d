// Four boards at once in one process: a session per paced devsim, each on its own
// thread, each writing a different 1 MB firmware-like image at 921600 baud. Prints the
// wall time of one board alone, of the four together, and their ratio (four boards
// sharing nothing should take about as long as one).
//
//   build/bin/bench_sessions [--size BYTES] [--baud 921600] [--boards 4]
#include "api/engine.h"
#include "firmware_like.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Sim {
    QProcess proc;
    std::string address;
};

std::unique_ptr<Sim> startSim(const QString& flash)
{
    auto sim = std::make_unique<Sim>();
    sim->proc.start(DEVSIM_BIN, { "--flash", flash, "--flash-size", "4MB", "--rfc2217", "0", "--pace" });
    sim->proc.waitForStarted();
    while (sim->address.empty() && sim->proc.waitForReadyRead(10000)) {
        for (const QString& line : QString::fromUtf8(sim->proc.readAllStandardOutput()).split('\n'))
            if (line.startsWith("rfc2217 "))
                sim->address = "rfc2217://" + line.mid(8).trimmed().toStdString();
    }
    if (sim->address.empty()) {
        std::fprintf(stderr, "devsim did not start\n");
        std::exit(1);
    }
    return sim;
}

// One board's whole job: connect (reset, sync, stub, baud, flash size), write, reset.
// Returns its wall time in seconds.
double flashOne(const std::string& port, const QByteArray& image, int baud)
{
    romflash::JobObserver quiet;
    romflash::CancelToken token;
    romflash::api::SessionOptions options;
    options.chip = "esp8266";
    options.workBaud = baud;
    QElapsedTimer t;
    t.start();
    try {
        romflash::api::Session s(port, options, quiet, token);
        romflash::api::WriteFlashRequest w;
        w.images.push_back({ 0, image, "image" });
        s.writeFlash(w);
        s.reset(romflash::api::ResetMode::Hard);
    } catch (const romflash::api::Error& e) {
        std::fprintf(stderr, "%s: %s: %s\n", port.c_str(), romflash::api::kindName(e.kind()), e.what());
        std::exit(1);
    }
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int size = 1024 * 1024, baud = 921600, boards = 4;
    const QStringList a = app.arguments();
    for (int i = 1; i + 1 < a.size(); ++i) {
        if (a[i] == "--size")
            size = a[i + 1].toInt();
        else if (a[i] == "--baud")
            baud = a[i + 1].toInt();
        else if (a[i] == "--boards")
            boards = a[i + 1].toInt();
    }
    QTemporaryDir dir;
    std::vector<std::unique_ptr<Sim>> sims;
    std::vector<QByteArray> images;
    for (int i = 0; i < boards; ++i) {
        sims.push_back(startSim(dir.path() + QString("/flash%1.bin").arg(i)));
        images.push_back(firmwareLike(size, 1000 + static_cast<quint32>(i)));
    }

    const double alone = flashOne(sims[0]->address, images[0], baud);
    std::printf("one board alone: %.2f s\n", alone);

    std::vector<double> each(static_cast<size_t>(boards));
    std::vector<std::unique_ptr<QThread>> threads;
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < boards; ++i) {
        threads.emplace_back(
            QThread::create([&, i] { each[static_cast<size_t>(i)] = flashOne(sims[i]->address, images[i], baud); }));
        threads.back()->start();
    }
    for (auto& t : threads)
        t->wait();
    const double together = wall.nsecsElapsed() / 1e9;
    for (int i = 0; i < boards; ++i)
        std::printf("board %d of %d at once: %.2f s\n", i + 1, boards, each[static_cast<size_t>(i)]);
    std::printf(
        "%d boards at once: %.2f s wall; ratio to one board: %.2f (goal <= 1.3)\n", boards, together, together / alone);

    for (auto& sim : sims) {
        sim->proc.terminate();
        sim->proc.waitForFinished();
    }
    return 0;
}
