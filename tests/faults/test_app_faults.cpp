// Desktop jobs against a chip that fails on purpose: each job ends in exactly one
// closing box carrying the engine's text, a broken backup read leaves no backup
// file, the settings file keeps what it held, and the port is free afterwards.
#include "harness.h"
#include "support.h"
#include "xserver.h"

#include "lumorizer.h"
#include "utils.h"

#include "commands/signalwrapper.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QTemporaryDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <memory>
#include <algorithm>
#include <csignal>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lumorizer;
using apptest::Box;
using apptest::BoxCatcher;

namespace {

QByteArray image(int codeSize)
{
    QByteArray code(codeSize, 0);
    uint32_t x = 777;
    for (int i = 0; i < codeSize; ++i) {
        x = x * 1103515245u + 12345u;
        code[i] = char(x >> 24);
    }
    std::vector<std::pair<uint32_t, QByteArray>> segments;
    for (int at = 0; at < codeSize; at += 0x10000)
        segments.push_back({ 0x40100000u + uint32_t(at), code.mid(at, 0x10000) });
    return makeEsp8266Image(segments, 0x40100004u);
}

QString describe(const QList<Box>& boxes)
{
    QStringList parts;
    for (const Box& b : boxes)
        parts << QString("[%1] %2").arg(b.title, b.text);
    return parts.join("; ");
}

// One job from the window on the simulator's port, without the power-cycle prompt, with
// a backup of 1 MB if asked; `boxes` gets the boxes it ended with.
void runJob(const DevSim& sim, const QString& imagePath, bool backup, bool erase, QList<Box>& boxes)
{
    auto w = std::make_unique<Lumorizer>();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get(), 20000));
    auto* port = w->findChild<QComboBox*>("cbxPort");
    QVERIFY(port);
    port->setCurrentIndex(port->findData(sim.rfc2217()));
    QCOMPARE(w->selectedPort(), sim.rfc2217());
    w->findChild<QLineEdit*>("leFile")->setText(imagePath);
    w->findChild<QCheckBox*>("cbBackup")->setChecked(backup);
    if (backup) {
        auto* size = w->findChild<QComboBox*>("cbxBackupSize");
        size->setCurrentIndex(size->findText("1MB"));
    }
    w->findChild<QCheckBox*>("cbErase")->setChecked(erase);
    w->findChild<QCheckBox*>("cbSelfReset")->setChecked(true);

    BoxCatcher catcher;
    QTest::mouseClick(w->findChild<QPushButton*>("pbLumorize"), Qt::LeftButton);
    boxes = catcher.boxes;
    w->close();
}

} // namespace

class AppFaults : public QObject {
    Q_OBJECT
private slots:
    void jobEndsInOneErrorBox_data();
    void jobEndsInOneErrorBox();
    void backupThatCannotBeSavedStopsTheJob_data();
    void backupThatCannotBeSavedStopsTheJob();
    void badLineCostsResendsNotTheJob_data();
    void badLineCostsResendsNotTheJob();
};

void AppFaults::jobEndsInOneErrorBox_data()
{
    QTest::addColumn<QStringList>("fault");
    QTest::addColumn<bool>("backup");
    QTest::addColumn<QString>("text"); // part of the closing box's text
    QTest::addColumn<bool>("duringWrite"); // the box's advice names the stage first
    QTest::addColumn<QString>("holds"); // what the box says the flash holds; empty: not checked
    const QString partly = "The flash now holds: 0x00000000-0x00018fff erased or partly written";
    QTest::newRow("write refused") << QStringList { "--fail-command", "0x11:2" } << false
                                   << "Failed to write compressed data to flash after seq 1 (result was 01C4)" << true
                                   << partly;
    // Where the line breaks depends on the rates the job reached: the stage only.
    QTest::newRow("link cut during write")
        << QStringList { "--close-after", "600" } << false << "closed by the peer" << true << QString();
    QTest::newRow("chip reset during write")
        << QStringList { "--reset-during-write", "2" } << false << "Invalid head of packet" << true << partly;
    // The backup is a compressed read (0xD6); a failure is believed when it comes twice.
    QTest::newRow("backup read refused") << QStringList { "--fail-command", "0xD6:1+" } << true
                                         << "Failed to read flash (result was 01C4)" << false << QString();
    // The board's 1 MB of one byte value makes a stream of a few KB, so the line is cut
    // inside it, past the connection and the blank map.
    QTest::newRow("link cut during backup")
        << QStringList { "--close-after", "5000" } << true << "closed by the peer" << false << QString();
}

void AppFaults::jobEndsInOneErrorBox()
{
    QFETCH(QStringList, fault);
    QFETCH(bool, backup);
    QFETCH(QString, text);
    QFETCH(bool, duringWrite);
    QFETCH(QString, holds);

    apptest::ScratchDir scratch;
    qputenv("LUMORIZER_BINS_URL", "http://127.0.0.1:9");
    // Settings from an earlier session that a failed job must not disturb.
    {
        QSettings s(SETTINGS_FILE, QSettings::IniFormat);
        s.setValue("bin_file", "/somewhere/earlier.bin");
        s.setValue("faults/marker", "kept");
    }
    const QByteArray cfgBefore = readFile(SETTINGS_FILE);
    QVERIFY(!cfgBefore.isEmpty());

    QByteArray original(1 << 20, '\x5A');
    DevSim sim(DevSim::Options { fault, original, "1MB" });
    QTemporaryDir images;
    const QString imagePath = images.path() + "/lumora.bin";
    writeFile(imagePath, image(96 * 1024));
    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());

    QList<Box> boxes;
    runJob(sim, imagePath, backup, false, boxes);
    if (QTest::currentTestFailed())
        return;

    qInfo("%s", qPrintable(describe(boxes)));
    QVERIFY2(boxes.size() == 1, qPrintable(describe(boxes)));
    QCOMPARE(boxes[0].title, QString("Error"));
    QCOMPARE(boxes[0].icon, QMessageBox::Critical);
    QVERIFY2(boxes[0].text.contains(text), qPrintable(boxes[0].text));
    QCOMPARE(boxes[0].informative.startsWith("The job stopped while writing the flash.\n\n"), duringWrite);
    QVERIFY2(boxes[0].text.contains(holds), qPrintable(boxes[0].text));
    if (!duringWrite)
        QVERIFY2(!boxes[0].text.contains("The flash now holds"), qPrintable(boxes[0].text));

    QVERIFY2(QDir::current().entryList({ "backup_*.bin" }, QDir::Files).isEmpty(), "a broken read left a backup");
    if (backup)
        QVERIFY2(sim.flash() == original, "the write ran although the backup failed");
    QSettings after(SETTINGS_FILE, QSettings::IniFormat);
    QCOMPARE(after.status(), QSettings::NoError);
    QCOMPARE(after.value("faults/marker").toString(), QString("kept"));
    // Starting a job remembers its image; that is the only change.
    QCOMPARE(after.value("bin_file").toString(), imagePath);
    QCOMPARE(after.allKeys().size(), 2);

    // The job let go of the port: the next client gets it (through the stub, whose
    // answers stay below the fault points; the ROM path reads the flash's status around
    // its attach, about 1 KB of answers).
    const RunResult r = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "read_mac" }, 120000);
    QVERIFY2(r.exitCode == 0, (r.out + r.err).c_str());
    qunsetenv("LUMORIZER_EXTRA_PORTS");
}

// A working folder that cannot take the backup: read-only, or on a full disk. Where the
// test may mount (root ignores file permissions) these are small tmpfs mounts; else a
// folder without write permission, and a limit on the size of files this process writes.
class UnwritableFolder {
public:
    UnwritableFolder(const QString& path, bool full)
        : path_(path)
    {
        QDir().mkpath(path);
        mounted_ = ::mount("tmpfs", qPrintable(path), "tmpfs", full ? 0 : MS_RDONLY, "size=64k") == 0;
        if (mounted_ && full) {
            QFile filler(path + "/filler");
            if (filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
                while (filler.write(QByteArray(512, 'f')) > 0) { }
        } else if (!mounted_ && full) {
            ::getrlimit(RLIMIT_FSIZE, &previous_);
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit lim { 4096, previous_.rlim_max };
            limited_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
        } else if (!mounted_) {
            ::chmod(qPrintable(path), 0555);
        }
    }
    ~UnwritableFolder()
    {
        if (mounted_)
            ::umount2(qPrintable(path_), MNT_DETACH);
        else
            ::chmod(qPrintable(path_), 0755);
        if (limited_)
            ::setrlimit(RLIMIT_FSIZE, &previous_);
    }

private:
    QString path_;
    bool mounted_ = false;
    bool limited_ = false;
    rlimit previous_ {};
};

void AppFaults::backupThatCannotBeSavedStopsTheJob_data()
{
    QTest::addColumn<bool>("full");
    QTest::addColumn<QStringList>("reasons"); // one of them names why
    QTest::newRow("read-only folder") << false << QStringList { "Read-only file system", "Permission denied" };
    QTest::newRow("full disk") << true << QStringList { "No space left on device", "File too large" };
}

void AppFaults::backupThatCannotBeSavedStopsTheJob()
{
    apptest::ScratchDir scratch;
    qputenv("LUMORIZER_BINS_URL", "http://127.0.0.1:9");
    QByteArray original(1 << 20, '\x5A');
    DevSim sim(DevSim::Options { {}, original, "1MB" });
    QTemporaryDir images;
    const QString imagePath = images.path() + "/lumora.bin";
    writeFile(imagePath, image(96 * 1024));
    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());

    QFETCH(bool, full);
    QFETCH(QStringList, reasons);
    // The backup goes into the working folder, which cannot take it.
    const QString folder = scratch.path() + "/unwritable";
    UnwritableFolder unwritable(folder, full);
    QVERIFY(QDir::setCurrent(folder));
    const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    QList<Box> boxes;
    runJob(sim, imagePath, true, true, boxes);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(QDir::setCurrent(scratch.path()));

    qInfo("%s", qPrintable(describe(boxes)));
    QVERIFY2(boxes.size() == 1, qPrintable(describe(boxes)));
    QCOMPARE(boxes[0].title, QString("Error"));
    QCOMPARE(boxes[0].icon, QMessageBox::Critical);
    QVERIFY2(boxes[0].text.contains("backup_"), qPrintable(boxes[0].text));
    QVERIFY2(std::any_of(reasons.begin(), reasons.end(), [&](const QString& r) { return boxes[0].text.contains(r); }),
        qPrintable(boxes[0].text));
    QVERIFY2(sim.flash() == original, "the flash was erased or written although the backup could not be saved");
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    qunsetenv("LUMORIZER_EXTRA_PORTS");
}

void AppFaults::badLineCostsResendsNotTheJob_data()
{
    QTest::addColumn<int>("seed");
    for (int seed : { 1, 2, 3 })
        QTest::newRow(qPrintable(QString("seed %1").arg(seed))) << seed;
}

// Bytes lost or damaged in both directions, 1 in 2,500 after the first 2,000: blocks
// and commands are sent again, the backup's read resumes, and the job ends with the
// backup equal to the old flash and the image in the flash, as on a clean line.
void AppFaults::badLineCostsResendsNotTheJob()
{
    QFETCH(int, seed);
    apptest::ScratchDir scratch;
    qputenv("LUMORIZER_BINS_URL", "http://127.0.0.1:9");
    // 256 KB in use, the rest erased, as on most boards: the backup reads that part.
    // Bytes that do not compress, so that the backup's stream is as long and meets
    // the faults.
    QByteArray original(1 << 20, '\xFF');
    quint32 x = 0x2545F491u + quint32(seed);
    for (int i = 0; i < 256 * 1024; ++i) {
        x = x * 1664525u + 1013904223u;
        original[i] = static_cast<char>(x >> 24);
    }
    DevSim sim(DevSim::Options { { "--fault-direction", "both", "--drop-rate", "0.0004", "--corrupt-rate", "0.0004",
                                     "--fault-after", "2000", "--fault-seed", QString::number(seed) },
        original, "1MB" });
    QTemporaryDir images;
    const QString imagePath = images.path() + "/lumora.bin";
    const QByteArray bytes = image(96 * 1024);
    writeFile(imagePath, bytes);
    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());

    QList<Box> boxes;
    runJob(sim, imagePath, true, true, boxes);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(boxes.size() == 1, qPrintable(describe(boxes)));
    if (boxes[0].title != "Done")
        qInfo("%s", qPrintable(boxes[0].details)); // whole: a failure message is cut short
    QVERIFY2(boxes[0].title == "Done", qPrintable(describe(boxes)));
    // The faults were met and answered, not avoided.
    QVERIFY2(boxes[0].details.contains("Resumed read at "), qPrintable(boxes[0].details));
    QVERIFY2(boxes[0].details.contains("Resent block ") || boxes[0].details.contains(" again ("),
        qPrintable(boxes[0].details));
    const QStringList backups = QDir::current().entryList({ "backup_*.bin" }, QDir::Files);
    QCOMPARE(backups.size(), 1);
    QVERIFY2(readFile(backups[0]) == original, "the backup differs from the flash it was read from");
    sim.stop();
    // The image header's flash size byte is the job's to set; the rest is the file.
    QCOMPARE(sim.flash().mid(4, bytes.size() - 4), bytes.mid(4));
    qunsetenv("LUMORIZER_EXTRA_PORTS");
}

int main(int argc, char** argv)
{
    std::unique_ptr<e2e::XServer> xserver;
    if (qEnvironmentVariableIsEmpty("LUMORIZER_E2E_DISPLAY"))
        xserver = std::make_unique<e2e::XServer>();
    else
        qputenv("DISPLAY", qgetenv("LUMORIZER_E2E_DISPLAY"));
    qputenv("QT_QPA_PLATFORM", "xcb");
    int status;
    {
        romflash::sw(); // the status channel belongs to the window thread, as in the program
        QApplication app(argc, argv);
        apptest::setUpApplication(app);
        app.setQuitOnLastWindowClosed(false);
        AppFaults test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "test_app_faults.moc"
