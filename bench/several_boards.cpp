// The several-boards window as a person uses it: the same firmware-like image onto four
// paced devsims at once, each with its own session, worker thread, record line and row,
// against the same job on one board. Prints both wall times (from Start until every
// row has its outcome) and their ratio; four boards that share nothing should take
// about as long as one.
//
//   build/bin/bench_several_boards [--size BYTES] [--baud 921600] [--boards 4] [--erase 0|1]
#include "firmware_like.h"
#include "severalboards.h"
#include "utils.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <memory>
#include <vector>

using namespace lumorizer;

namespace {

struct Sim {
    QProcess proc;
    QString address;
};

std::unique_ptr<Sim> startSim(const QString& flash, int index)
{
    auto sim = std::make_unique<Sim>();
    sim->proc.start(DEVSIM_BIN,
        { "--flash", flash, "--flash-size", "4MB", "--rfc2217", "0", "--pace", "--mac",
            QString("18:FE:34:00:01:%1").arg(index, 2, 16, QChar('0')) });
    sim->proc.waitForStarted();
    while (sim->address.isEmpty() && sim->proc.waitForReadyRead(10000)) {
        for (const QString& line : QString::fromUtf8(sim->proc.readAllStandardOutput()).split('\n'))
            if (line.startsWith("rfc2217 "))
                sim->address = "rfc2217://" + line.mid(8).trimmed();
    }
    if (sim->address.isEmpty()) {
        std::fprintf(stderr, "devsim did not start\n");
        std::exit(1);
    }
    return sim;
}

// Flashes `boards` fresh devsims from one window; returns the wall time in seconds.
double run(int boards, const QString& image, const BoardsSetup& base, const QString& dir)
{
    std::vector<std::unique_ptr<Sim>> sims;
    QStringList ports;
    for (int i = 0; i < boards; ++i) {
        const QString flash = QString("%1/flash-%2-%3.bin").arg(dir).arg(boards).arg(i);
        sims.push_back(startSim(flash, i));
        ports << sims.back()->address;
    }
    qputenv("LUMORIZER_EXTRA_PORTS", ports.join(';').toUtf8());
    BoardsSetup setup = base;
    setup.image = image;
    SeveralBoardsWindow w(setup);
    auto* table = w.findChild<QTableWidget*>("twBoards");
    for (const QString& port : ports)
        table->item(w.rowOf(port), SeveralBoardsWindow::PortColumn)->setCheckState(Qt::Checked);
    QElapsedTimer wall;
    wall.start();
    w.start();
    while (w.running() > 0 || w.started() < boards)
        QApplication::processEvents(QEventLoop::AllEvents, 50), QThread::msleep(5);
    const double seconds = wall.nsecsElapsed() / 1e9;
    for (const QString& port : ports) {
        const QString outcome = table->item(w.rowOf(port), SeveralBoardsWindow::OutcomeColumn)->text();
        if (!outcome.startsWith("Done")) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(port), qPrintable(outcome));
            std::exit(1);
        }
    }
    for (auto& sim : sims) {
        sim->proc.terminate();
        sim->proc.waitForFinished();
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int size = 1024 * 1024, boards = 4;
    BoardsSetup setup;
    setup.erase = true;
    const QStringList a = app.arguments();
    for (int i = 1; i + 1 < a.size(); ++i) {
        if (a[i] == "--size")
            size = a[i + 1].toInt();
        else if (a[i] == "--baud")
            setup.baud = a[i + 1].toInt();
        else if (a[i] == "--boards")
            boards = a[i + 1].toInt();
        else if (a[i] == "--erase")
            setup.erase = a[i + 1] != "0";
    }
    // Backups, downloads and the record land in the working folder.
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    // Only the devsims in the list: no system port.
    setPortProvider([] { return QList<PortEntry> {}; });
    const QString image = dir.filePath("firmware.bin");
    QByteArray bytes = firmwareLike(size, 4321);
    // The window takes only what begins like an ESP8266 image: magic, one segment,
    // QIO, 1MB at 40 MHz.
    bytes.replace(0, 4, QByteArray("\xE9\x01\x00\x20", 4));
    QFile file(image);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(image));
        return 1;
    }
    file.close();

    const double one = run(1, image, setup, dir.path());
    std::printf("one board: %.2f s\n", one);
    const double many = run(boards, image, setup, dir.path());
    std::printf("%d boards at once: %.2f s; ratio to one board: %.2f (goal <= 1.3)\n", boards, many, many / one);
    return 0;
}
