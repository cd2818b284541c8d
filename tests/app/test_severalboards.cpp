// The several-boards window against the device simulator, and its record: CSV quoting,
// whole lines when boards end together, backups named by MAC, Abort stopping every
// board, and the plug-in mode with a port list the test controls.
#include "boardrecord.h"
#include "harness.h"
#include "severalboards.h"
#include "support.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <memory>

using namespace lumorizer;

namespace {

QStringList recordLines(const QString& path)
{
    return QString::fromUtf8(readFile(path)).split('\n', Qt::SkipEmptyParts);
}

// The outcome column of each data line.
QStringList recordOutcomes(const QString& path)
{
    QStringList outcomes;
    const int column = recordHeader().indexOf("outcome");
    for (const QString& line : recordLines(path).mid(1))
        outcomes << line.split(',').value(column);
    return outcomes;
}

// A port list the test changes, installed as the system's.
struct FakePorts {
    QList<PortEntry> entries;
    FakePorts()
    {
        setPortProvider([this] { return entries; });
    }
    ~FakePorts() { setPortProvider({}); }
    void plug(const QString& location)
    {
        entries = { PortEntry { "ttyUSB7", location, "CP2102 USB to UART", 0x10c4, 0xea60, true } };
    }
    void unplug() { entries.clear(); }
};

} // namespace

class SeveralBoardsTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        scratch_ = std::make_unique<apptest::ScratchDir>();
        qunsetenv("LUMORIZER_EXTRA_PORTS");
    }
    void cleanup() { scratch_.reset(); }
    void csvFieldsAreQuotedWhereNeeded_data();
    void csvFieldsAreQuotedWhereNeeded();
    void boardsEndingTogetherEachKeepTheirLine();
    void backupNamesCarryTheMac();
    void abortStopsEveryBoard();
    void feedImageIsDownloadedOnceForAllBoards();
    void plugInFlashesEachArrivalOnce();

private:
    std::unique_ptr<apptest::ScratchDir> scratch_;
};

void SeveralBoardsTest::csvFieldsAreQuotedWhereNeeded_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("written");
    QTest::newRow("plain") << "18:fe:34:ab:cd:ef"
                           << "18:fe:34:ab:cd:ef";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("comma") << "921600 baud, erase"
                           << "\"921600 baud, erase\"";
    QTest::newRow("quote") << "image \"lite\""
                           << "\"image \"\"lite\"\"\"";
    QTest::newRow("line break") << "first\nsecond"
                                << "\"first\nsecond\"";
    QTest::newRow("carriage return") << "a\rb"
                                     << "\"a\rb\"";
    QTest::newRow("leading space") << " x"
                                   << "\" x\"";
}

void SeveralBoardsTest::csvFieldsAreQuotedWhereNeeded()
{
    QFETCH(QString, field);
    QFETCH(QString, written);
    QCOMPARE(csvField(field), written);
    QCOMPARE(csvLine({ field, "b" }), (written + ",b\n").toUtf8());
}

// Boards end on their own threads, often at once: every line arrives whole, the header
// comes once, and a record in a folder that does not exist is a file error.
void SeveralBoardsTest::boardsEndingTogetherEachKeepTheirLine()
{
    const QString path = QDir::current().absoluteFilePath(RECORD_FILE);
    constexpr int kThreads = 6, kLines = 20;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(QThread::create([t, path] {
            for (int i = 0; i < kLines; ++i) {
                BoardRecord r;
                r.port = QString("rfc2217://127.0.0.1:%1").arg(4000 + t);
                r.mac = QString("18:fe:34:00:%1:%2").arg(t, 2, 10, QChar('0')).arg(i, 2, 10, QChar('0'));
                r.outcome = "done";
                r.message = "said \"ok\", then reset";
                appendRecord(path, r);
            }
        }));
        threads.back()->start();
    }
    for (auto& thread : threads)
        QVERIFY(thread->wait(60000));
    const QStringList lines = recordLines(path);
    QCOMPARE(lines.size(), 1 + kThreads * kLines);
    QCOMPARE(lines[0], QString(csvLine(recordHeader())).trimmed());
    QSet<QString> macs;
    for (const QString& line : lines.mid(1)) {
        QVERIFY2(line.endsWith("\"said \"\"ok\"\", then reset\""), qPrintable(line));
        macs << line.section(',', 3, 3);
    }
    QCOMPARE(macs.size(), kThreads * kLines);

    try {
        appendRecord(QDir::current().absoluteFilePath("missing/" + QString(RECORD_FILE)), BoardRecord {});
        QFAIL("a record in a missing folder was written");
    } catch (const romflash::api::Error& e) {
        QCOMPARE(e.kind(), romflash::api::ErrorKind::FileIO);
    }
}

void SeveralBoardsTest::backupNamesCarryTheMac()
{
    const QDateTime when(QDate(2020, 1, 24), QTime(15, 30, 12));
    QCOMPARE(boardBackupFileName("18:FE:34:AB:CD:EF", when), QString("backup_18fe34abcdef_20200124_153012.bin"));
    QVERIFY(boardBackupFileName("18:fe:34:ab:cd:01", when) != boardBackupFileName("18:fe:34:ab:cd:02", when));
}

// Two paced boards reading their backups and a third port left unchecked: Abort ends
// both jobs within moments, each row and record line says aborted, no backup is left.
void SeveralBoardsTest::abortStopsEveryBoard()
{
    // Flash full of data: a backup skips blank sectors, so an erased flash would be read
    // before Abort could come.
    DevSim first(DevSim::Options { { "--pace", "--mac", "18:FE:34:00:00:0A" }, patternFlash(1 << 20), "1MB" });
    DevSim second(DevSim::Options { { "--pace", "--mac", "18:FE:34:00:00:0B" }, patternFlash(1 << 20), "1MB" });
    DevSim idle(DevSim::Options { {}, {}, "1MB" });
    qputenv("LUMORIZER_EXTRA_PORTS", (first.rfc2217() + ";" + second.rfc2217() + ";" + idle.rfc2217()).toUtf8());
    FakePorts noSystemPorts;
    const QString image = apptest::writeImage("several.bin", 64 * 1024);

    SeveralBoardsWindow w(BoardsSetup { image, true, -1, true, 921600 });
    w.show();
    auto* table = apptest::child<QTableWidget>(&w, "twBoards");
    QCOMPARE(table->rowCount(), 3);
    for (const DevSim* sim : { &first, &second })
        table->item(w.rowOf(sim->rfc2217()), SeveralBoardsWindow::PortColumn)->setCheckState(Qt::Checked);
    auto stage = [&](const DevSim& sim) {
        return table->item(w.rowOf(sim.rfc2217()), SeveralBoardsWindow::StageColumn)->text();
    };
    auto outcome = [&](const DevSim& sim) {
        return table->item(w.rowOf(sim.rfc2217()), SeveralBoardsWindow::OutcomeColumn)->text();
    };
    w.start();
    QCOMPARE(w.started(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(stage(first) == "Reading backup" && stage(second) == "Reading backup", 60000);
    QTest::qWait(500);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(apptest::child<QPushButton>(&w, "pbAbort"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w.running(), 0, 20000);
    qInfo("both boards ended %lld ms after Abort", clock.elapsed());
    QCOMPARE(outcome(first), QString("Aborted"));
    QCOMPARE(outcome(second), QString("Aborted"));
    QCOMPARE(outcome(idle), QString());
    QCOMPARE(recordOutcomes(w.recordPath()), QStringList({ "aborted", "aborted" }));
    QVERIFY(QDir::current().entryList({ "backup_*.bin" }).isEmpty());
}

// A feed image: one request for two boards, both flashed with the downloaded bytes,
// and the record names the downloaded file and its MD5.
void SeveralBoardsTest::feedImageIsDownloadedOnceForAllBoards()
{
    DevSim a(DevSim::Options { { "--mac", "18:FE:34:00:00:1A" }, {}, "1MB" });
    DevSim b(DevSim::Options { { "--mac", "18:FE:34:00:00:1B" }, {}, "1MB" });
    qputenv("LUMORIZER_EXTRA_PORTS", (a.rfc2217() + ";" + b.rfc2217()).toUtf8());
    FakePorts noSystemPorts;
    const QByteArray image = apptest::imageBytes(48 * 1024, 'F');
    apptest::HttpServer http;
    http.route("/lumora/release/lumora-feed.bin", { 200, image, false });

    SeveralBoardsWindow w(BoardsSetup { http.baseUrl() + "/lumora/release/lumora-feed.bin", false, -1, false, 921600 });
    auto* table = apptest::child<QTableWidget>(&w, "twBoards");
    for (const DevSim* sim : { &a, &b })
        table->item(w.rowOf(sim->rfc2217()), SeveralBoardsWindow::PortColumn)->setCheckState(Qt::Checked);
    w.start();
    QTRY_COMPARE_WITH_TIMEOUT(w.started(), 2, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(w.running(), 0, 60000);
    QCOMPARE(http.requests, QStringList { "/lumora/release/lumora-feed.bin" });
    QCOMPARE(readFile("lumora-feed.bin"), image);
    QCOMPARE(recordOutcomes(w.recordPath()), QStringList({ "done", "done" }));
    const QString md5 = QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex();
    for (const QString& line : recordLines(w.recordPath()).mid(1)) {
        QCOMPARE(line.section(',', recordHeader().indexOf("image"), recordHeader().indexOf("image")),
            QString("lumora-feed.bin"));
        QCOMPARE(line.section(',', recordHeader().indexOf("image_md5"), recordHeader().indexOf("image_md5")), md5);
    }
    // Written as the engine leaves a DOUT image on a 1MB flash: the header aside, the
    // downloaded bytes.
    for (const DevSim* sim : { &a, &b })
        QVERIFY2(sim->flash().mid(8, image.size() - 8) == image.mid(8), qPrintable(sim->rfc2217()));
}

// With the check box on, a port that appears is flashed once; staying in the list does
// not flash it again, leaving and coming back does. A port that appears while the box
// is off is only listed.
void SeveralBoardsTest::plugInFlashesEachArrivalOnce()
{
    DevSim sim(DevSim::Options { { "--mac", "18:FE:34:00:00:0C" }, {}, "1MB" });
    FakePorts ports;
    const QString image = apptest::writeImage("plugged.bin", 32 * 1024);
    SeveralBoardsWindow w(BoardsSetup { image, false, -1, false, 921600 });
    auto* table = apptest::child<QTableWidget>(&w, "twBoards");
    QCOMPARE(table->rowCount(), 0);
    apptest::child<QCheckBox>(&w, "cbPlugIn")->setChecked(true);

    ports.plug(sim.rfc2217());
    w.pollPorts();
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(w.started(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(w.running(), 0, 60000);
    const int row = w.rowOf(sim.rfc2217());
    QCOMPARE(table->item(row, SeveralBoardsWindow::OutcomeColumn)->text(), QString("Done, MAC 18:fe:34:00:00:0c"));
    for (int i = 0; i < 3; ++i)
        w.pollPorts();
    QTest::qWait(1500); // the window's own look at the ports, too
    QCOMPARE(w.started(), 1);

    ports.unplug();
    w.pollPorts();
    QVERIFY2(table->item(row, SeveralBoardsWindow::PortColumn)->text().endsWith("(unplugged)"),
        qPrintable(table->item(row, SeveralBoardsWindow::PortColumn)->text()));
    ports.plug(sim.rfc2217());
    w.pollPorts();
    QCOMPARE(w.started(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(w.running(), 0, 60000);
    QCOMPARE(recordOutcomes(w.recordPath()), QStringList({ "done", "done" }));

    apptest::child<QCheckBox>(&w, "cbPlugIn")->setChecked(false);
    ports.unplug();
    w.pollPorts();
    ports.plug(sim.rfc2217());
    w.pollPorts();
    QCOMPARE(w.started(), 2);
    QCOMPARE(table->rowCount(), 1);
}

QTEST_MAIN(SeveralBoardsTest)
#include "test_severalboards.moc"
