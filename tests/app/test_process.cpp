// The flashing dialog's job as one engine session against the device simulator: what
// the chip sees (one connect), bars, backup file, stages, failures and their kinds.
#include "harness.h"
#include "lumorizer.h"
#include "processdialog.h"
#include "support.h"

#include <QComboBox>
#include <QFile>
#include <QPushButton>
#include <QProgressBar>
#include <QTest>

using namespace lumorizer;

using apptest::readStats;

class ProcessTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { scratch_ = std::make_unique<apptest::ScratchDir>(); }
    void backupEraseWriteConnectsOnce();
    void eraseTickedWritesOnlyWhatChanged();
    void failureKinds();
    void abortDuringWriteFreesThePort();
    void writeCarriesOnWithoutTheStub();
    void abortedEraseHoldsOnlyItsOwnPort();
    void withoutAPortTheJobSearches();
    void backupOfABoardSeenBeforeReadsOnlyWhatChanged();

private:
    std::unique_ptr<apptest::ScratchDir> scratch_;
};

// A job with a backup costs the chip one reset into its loader, one answered sync and
// one stub upload; the backup holds the old flash, whose erased half it did not read,
// and the write lands.
void ProcessTest::backupEraseWriteConnectsOnce()
{
    QByteArray old = patternFlash(4 << 20);
    old.replace(0x80000, 0x80000, QByteArray(0x80000, '\xFF'));
    QTemporaryDir stats;
    const QString statsFile = stats.filePath("stats");
    DevSim sim(DevSim::Options { { "--stats", statsFile }, old, "4MB" });
    const QByteArray image = apptest::imageBytes(64 * 1024);
    writeFile("job.bin", image);

    ProcessDialog dialog(sim.rfc2217(), QString("job.bin"), true, 0, true, true, nullptr, JobOptions {});
    QCOMPARE(dialog.actionNames(), QStringList({ "backup", "erase", "write" }));
    QTRY_VERIFY_WITH_TIMEOUT(dialog.outcome() != ProcessDialog::Outcome::Running, 120000);
    QVERIFY2(
        dialog.outcome() == ProcessDialog::Outcome::Success, qPrintable(dialog.errorText() + "\n" + dialog.logText()));
    for (const char* action : { "backup", "erase", "write" })
        QCOMPARE(dialog.bar(action)->value(), 100);
    QCOMPARE(dialog.stage(), Stage::Resetting);
    // The log reads as romflash's own output of the job.
    QVERIFY2(dialog.logText().startsWith(
                 QString("romflash v%1\nSerial port %2\nConnecting....").arg(romflash::api::VERSION, sim.rfc2217())),
        qPrintable(dialog.logText()));

    const QStringList backups = QDir::current().entryList({ "backup_*.bin" });
    QCOMPARE(backups.size(), 1);
    QCOMPARE(readFile(backups[0]), old.left(1 << 20));
    QVERIFY2(dialog.logText().contains("Skipped 524288 blank bytes, took 0 from files, read 524288."),
        qPrintable(dialog.logText()));
    QFile::remove(backups[0]);

    const QMap<QString, int> counts = readStats(statsFile);
    QCOMPARE(counts.value("loader_entries", -1), 1);
    QCOMPARE(counts.value("syncs_answered", -1), 1);
    QCOMPARE(counts.value("ram_code_starts", -1), 1);
    sim.stop();
    QCOMPARE(sim.flash().left(image.size()).mid(16), image.mid(16)); // the header carries the flash mode
}

// "Erase before flashing" leaves the flash as a chip erase and a whole write would: the
// image, and 0xFF everywhere else (old data lay beyond the image, also in the image's
// last 64 KB block). The same job again finds nothing to erase or write: that devsim
// fails any compressed write begin, and the engine reports every byte unchanged.
void ProcessTest::eraseTickedWritesOnlyWhatChanged()
{
    const QByteArray image = apptest::imageBytes(100000);
    writeFile("again.bin", image);
    const auto startJob = [&](const DevSim& sim) {
        return std::make_unique<ProcessDialog>(
            sim.rfc2217(), QString("again.bin"), false, 0, true, true, nullptr, JobOptions {});
    };
    const auto imageThenBlank = [&](const QByteArray& flash) {
        return flash.size() == (4 << 20)
            && flash.left(image.size()).mid(16) == image.mid(16) // the header carries the flash mode
            && flash.mid(image.size()) == QByteArray((4 << 20) - image.size(), '\xFF');
    };
    QByteArray flash;
    {
        DevSim sim(DevSim::Options { {}, patternFlash(4 << 20), "4MB" });
        const auto dialog = startJob(sim);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->outcome() != ProcessDialog::Outcome::Running, 120000);
        QVERIFY2(dialog->outcome() == ProcessDialog::Outcome::Success,
            qPrintable(dialog->errorText() + "\n" + dialog->logText()));
        QVERIFY(!dialog->report().nothingToWrite);
        sim.stop();
        flash = sim.flash();
        QVERIFY(imageThenBlank(flash));
    }
    DevSim again(DevSim::Options { { "--fail-command", "0x10:1+" }, flash, "4MB" });
    const auto dialog = startJob(again);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->outcome() != ProcessDialog::Outcome::Running, 120000);
    QVERIFY2(dialog->outcome() == ProcessDialog::Outcome::Success,
        qPrintable(dialog->errorText() + "\n" + dialog->logText()));
    QVERIFY2(dialog->report().nothingToWrite, qPrintable(dialog->logText()));
    QVERIFY2(dialog->logText().contains("Erased 0 of "), qPrintable(dialog->logText()));
    again.stop();
    QVERIFY(imageThenBlank(again.flash()));
}

// The advice comes from the kind of failure: a port that is not there, and a stub that
// never starts for a job that needs it for its backup.
void ProcessTest::failureKinds()
{
    {
        ProcessDialog dialog(scratch_->path() + "/no-such-port", QString(), true, 0, false, true);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.outcome() != ProcessDialog::Outcome::Running, 60000);
        QCOMPARE(int(dialog.outcome()), int(ProcessDialog::Outcome::Error));
        QCOMPARE(int(dialog.errorKind()), int(romflash::api::ErrorKind::Port));
        QVERIFY(failureHint(dialog.errorKind(), dialog.stage()).contains("plugged in"));
    }
    {
        DevSim sim(DevSim::Options { { "--stub-fails" }, {}, "4MB" });
        ProcessDialog dialog(sim.rfc2217(), QString(), true, 0, false, true);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.outcome() != ProcessDialog::Outcome::Running, 60000);
        QCOMPARE(int(dialog.errorKind()), int(romflash::api::ErrorKind::StubDidNotStart));
        QVERIFY(dialog.errorText().contains("The backup needs it"));
        QVERIFY(failureHint(dialog.errorKind(), dialog.stage()).contains("Save original firmware"));
    }
}

// An abort while the write runs: the session ends as cancelled, its port is free again
// within a second, and the next job on it connects and writes.
void ProcessTest::abortDuringWriteFreesThePort()
{
    DevSim sim(DevSim::Options { { "--pace" }, {}, "4MB" });
    // Bytes that do not compress much, so the write takes a while on the paced line.
    QByteArray image = firmwareLike(1024 * 1024, 7);
    image[0] = char(0xE9);
    writeFile("slow.bin", image);
    QList<romflash::api::ErrorKind> kinds;
    QObject listener; // ends the connection below with this function
    {
        ProcessDialog dialog(sim.rfc2217(), QString("slow.bin"), false, 0, false, true);
        QVERIFY(dialog.worker());
        connect(dialog.worker(), &ESPWorker::error, &listener,
            [&](const QString&, romflash::api::ErrorKind kind) { kinds << kind; });
        QTRY_VERIFY_WITH_TIMEOUT(dialog.bar("write")->value() > 0, 60000);
        QVERIFY(dialog.bar("write")->value() < 100);
        dialog.abort();
        QCOMPARE(int(dialog.outcome()), int(ProcessDialog::Outcome::Aborted));
        QTRY_VERIFY_WITH_TIMEOUT(!portBusy(sim.rfc2217()), 1000);
    }
    QTRY_COMPARE(kinds, QList<romflash::api::ErrorKind> { romflash::api::ErrorKind::Cancelled });

    ProcessDialog next(sim.rfc2217(), QString("slow.bin"), false, 0, false, true);
    QTRY_VERIFY_WITH_TIMEOUT(next.outcome() != ProcessDialog::Outcome::Running, 120000);
    QVERIFY2(next.outcome() == ProcessDialog::Outcome::Success, qPrintable(next.errorText()));
    sim.stop();
    QCOMPARE(sim.flash().left(image.size()).mid(16), image.mid(16));
}

// A stub that never starts: a job without a backup writes through the ROM loader and
// says so in its log, leaving the chip erase out.
void ProcessTest::writeCarriesOnWithoutTheStub()
{
    DevSim sim(DevSim::Options { { "--stub-fails" }, {}, "4MB" });
    const QByteArray image = apptest::imageBytes(16 * 1024);
    writeFile("rom.bin", image);
    ProcessDialog dialog(sim.rfc2217(), QString("rom.bin"), false, 0, true, true);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.outcome() != ProcessDialog::Outcome::Running, 120000);
    QVERIFY2(
        dialog.outcome() == ProcessDialog::Outcome::Success, qPrintable(dialog.errorText() + "\n" + dialog.logText()));
    const QString log = dialog.logText();
    QVERIFY(log.contains("The job goes on with the chip's ROM loader: slower, uncompressed, at 115200 baud."));
    QVERIFY(log.contains("The chip erase is left out: the ROM loader erases exactly the sectors it writes."));
    QVERIFY(log.contains("The ROM loader cannot read the flash back, so the written image was not verified."));
    QCOMPARE(dialog.bar("write")->value(), 100);
    sim.stop();
    QCOMPARE(sim.flash().left(image.size()).mid(16), image.mid(16));
}

// An aborted job inside a chip erase finishes that step and holds its port meanwhile:
// the window refuses to open that port, while a job on another port runs at once.
void ProcessTest::abortedEraseHoldsOnlyItsOwnPort()
{
    DevSim busy(DevSim::Options { { "--pace" }, {}, "4MB" });
    DevSim other;
    const QByteArray image = apptest::imageBytes(16 * 1024);
    writeFile("erase.bin", image);
    {
        ProcessDialog dialog(busy.rfc2217(), QString("erase.bin"), false, 0, true, true, nullptr, { 115200, false });
        QTRY_VERIFY_WITH_TIMEOUT(dialog.stage() == Stage::Erasing, 60000);
        dialog.abort();
    }
    QVERIFY(portBusy(busy.rfc2217()));
    QVERIFY(!portBusy(other.rfc2217()));

    qputenv("LUMORIZER_EXTRA_PORTS", busy.rfc2217().toUtf8());
    {
        Lumorizer w;
        auto* ports = w.findChild<QComboBox*>("cbxPort");
        ports->setCurrentIndex(ports->findData(busy.rfc2217()));
        QCOMPARE(w.selectedPort().value_or(QString()), busy.rfc2217());
        apptest::BoxCatcher catcher;
        QTest::mouseClick(w.findChild<QPushButton*>("pbConsole"), Qt::LeftButton);
        QVERIFY(!catcher.boxes.isEmpty());
        QCOMPARE(catcher.boxes[0].title, QString("Port busy"));
    }
    qunsetenv("LUMORIZER_EXTRA_PORTS");

    // Jobs are independent: one on another port does not wait for the aborted one.
    ProcessDialog next(other.rfc2217(), QString("erase.bin"), false, 0, false, true);
    QTRY_VERIFY_WITH_TIMEOUT(next.outcome() != ProcessDialog::Outcome::Running, 60000);
    QVERIFY2(next.outcome() == ProcessDialog::Outcome::Success, qPrintable(next.errorText()));
    QVERIFY(portBusy(busy.rfc2217()));
    QTRY_VERIFY_WITH_TIMEOUT(!portBusy(busy.rfc2217()), 120000);
}

// No port selected: the job's session searches the ports, writes on the one where a
// chip answers and says in its log where it looked; finding none is a chip that did not
// answer. (The ports are given here: the system's own list holds real serial ports.)
void ProcessTest::withoutAPortTheJobSearches()
{
    DevSim sim;
    const QString missing = scratch_->path() + "/no-such-tty";
    QVERIFY(sim.pty() < missing); // so the missing one is tried first
    const QByteArray image = apptest::imageBytes(16 * 1024);
    writeFile("search.bin", image);
    JobOptions options;
    options.searchPorts = QStringList { sim.pty(), missing };
    {
        ProcessDialog dialog(std::nullopt, QString("search.bin"), false, 0, false, true, nullptr, options);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.outcome() != ProcessDialog::Outcome::Running, 120000);
        QVERIFY2(dialog.outcome() == ProcessDialog::Outcome::Success,
            qPrintable(dialog.errorText() + "\n" + dialog.logText()));
        const QString log = dialog.logText();
        QVERIFY2(log.contains("Found 2 serial ports\nSerial port " + missing + "\n" + missing + " failed to connect: "),
            qPrintable(log));
        QVERIFY2(log.contains("Serial port " + sim.pty() + "\n"), qPrintable(log));
    }
    sim.stop();
    QCOMPARE(sim.flash().left(image.size()).mid(16), image.mid(16));

    options.searchPorts = QStringList { missing };
    ProcessDialog dialog(std::nullopt, QString("search.bin"), false, 0, false, true, nullptr, options);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.outcome() != ProcessDialog::Outcome::Running, 60000);
    QCOMPARE(int(dialog.outcome()), int(ProcessDialog::Outcome::Error));
    QCOMPARE(int(dialog.errorKind()), int(romflash::api::ErrorKind::NoAnswer));
    QCOMPARE(dialog.errorText(),
        QString("Could not connect to an Espressif device on any of the 1 available serial ports."));
    QVERIFY(failureHint(dialog.errorKind(), dialog.stage()).contains("did not answer"));
}

QTEST_MAIN(ProcessTest)
// A board seen before: its next backup takes from disk (the image the last job wrote)
// all that the flash holds, so no read command crosses the line: that devsim refuses
// the first one.
void ProcessTest::backupOfABoardSeenBeforeReadsOnlyWhatChanged()
{
    const QByteArray image = apptest::imageBytes(100000);
    writeFile("seen.bin", image);
    QByteArray flash = patternFlash(4 << 20);
    for (int job = 0; job < 2; ++job) {
        DevSim sim(
            DevSim::Options { job ? QStringList { "--fail-command", "0xD6:1+" } : QStringList {}, flash, "4MB" });
        ProcessDialog dialog(sim.rfc2217(), QString("seen.bin"), true, 0, true, true, nullptr, JobOptions {});
        QTRY_VERIFY_WITH_TIMEOUT(dialog.outcome() != ProcessDialog::Outcome::Running, 120000);
        QVERIFY2(dialog.outcome() == ProcessDialog::Outcome::Success,
            qPrintable(dialog.errorText() + "\n" + dialog.logText()));
        const QString backup = dialog.report().backupFile;
        QVERIFY(readFile(backup) == flash.left(1 << 20));
        if (job == 1) {
            // 25 sectors hold the image, the rest is blank.
            QVERIFY2(dialog.logText().contains("Skipped 946176 blank bytes, took 102400 from files, read 0."),
                qPrintable(dialog.logText()));
        }
        QFile::remove(backup);
        sim.stop();
        flash = sim.flash();
    }
}

#include "test_process.moc"
