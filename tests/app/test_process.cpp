// The flashing dialog's job as one engine session against the device simulator: what
// the chip sees (one connect), bars, backup file, stages, failures and their kinds.
#include "harness.h"
#include "processdialog.h"
#include "support.h"

#include <QFile>
#include <QProgressBar>
#include <QTest>

using namespace lumorizer;

namespace {

QMap<QString, int> readStats(const QString& path)
{
    QMap<QString, int> stats;
    for (const QByteArray& line : readFile(path).split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 2)
            stats[QString::fromUtf8(parts[0])] = parts[1].toInt();
    }
    return stats;
}

} // namespace

class ProcessTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { scratch_ = std::make_unique<apptest::ScratchDir>(); }
    void backupEraseWriteConnectsOnce();
    void failureKinds();

private:
    std::unique_ptr<apptest::ScratchDir> scratch_;
};

// A job with a backup costs the chip one reset into its loader, one answered sync and
// one stub upload; the backup holds the old flash and the write lands.
void ProcessTest::backupEraseWriteConnectsOnce()
{
    const QByteArray old = patternFlash(4 << 20);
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
    QVERIFY(dialog.logText().contains("Connecting..."));

    const QStringList backups = QDir::current().entryList({ "backup_*.bin" });
    QCOMPARE(backups.size(), 1);
    QCOMPARE(readFile(backups[0]), old.left(1 << 20));
    QFile::remove(backups[0]);

    const QMap<QString, int> counts = readStats(statsFile);
    QCOMPARE(counts.value("loader_entries", -1), 1);
    QCOMPARE(counts.value("syncs_answered", -1), 1);
    QCOMPARE(counts.value("ram_code_starts", -1), 1);
    sim.stop();
    QCOMPARE(sim.flash().left(image.size()).mid(16), image.mid(16)); // the header carries the flash mode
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

QTEST_MAIN(ProcessTest)
#include "test_process.moc"
