// The flashing dialog and its worker: action lists, engine command lines, the
// power-cycle prompt, errors, aborts, downloads and the hold-back of overlapping jobs.
// The engine is replaced by a recorder so that whole jobs run without a chip.
#include "processdialog.h"
#include "support.h"

#include "commands/argument_exit.h"
#include "commands/signalwrapper.h"
#include "commands/cli_console.h"
#include "base/errors.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QFile>
#include <QMutex>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTest>
#include <QThread>
#include <QDir>
#include <atomic>
#include <csignal>
#include <sys/resource.h>

using namespace lumorizer;
using apptest::BoxCatcher;

namespace {

// Records every engine call (on the worker thread) and runs an optional behaviour.
struct EngineRecorder {
    QMutex mutex;
    QList<QStringList> calls;
    std::function<void(const QStringList&)> behaviour;
    std::atomic<int> inside { 0 };
    std::atomic<int> maxInside { 0 };

    EngineRecorder()
    {
        setEngineEntry([this](const QStringList& args) {
            const int now = ++inside;
            int seen = maxInside.load();
            while (now > seen && !maxInside.compare_exchange_weak(seen, now)) { }
            {
                QMutexLocker lock(&mutex);
                calls << args;
            }
            try {
                if (behaviour)
                    behaviour(args);
            } catch (...) {
                --inside;
                throw;
            }
            --inside;
        });
    }
    ~EngineRecorder() { setEngineEntry({}); }
    QList<QStringList> snapshot()
    {
        QMutexLocker lock(&mutex);
        return calls;
    }
};

// The job as the engine's defaults have it: 115200 baud throughout, a chip erase and
// a whole write.
const JobOptions kPlain { 115200, false };

QStringList prefix(const QString& port = "/dev/ttyUSB7", bool fast = false)
{
    if (fast)
        return { "--chip", "esp8266", "--port", port, "--baud", "921600", "--baud-fallback" };
    return { "--chip", "esp8266", "--port", port, "--baud", "115200" };
}

QAbstractButton* abortButton(ProcessDialog* dialog)
{
    return dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Abort);
}

QString statusText(ProcessDialog* dialog)
{
    return dialog->findChild<QStatusBar*>("statusBar")->currentMessage();
}

} // namespace

class ProcessTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void jobs_data();
    void jobs();
    void backupNameUsesStartTime();
    void noPortLeavesPortOptionOut();
    void cancelInPromptSkipsWrite();
    void engineFailures_data();
    void engineFailures();
    void progressAndConnectionState();
    void abortWhileEngineRuns();
    void overlappingJobsAreHeldBack();
    void downloadSavesImageAndFlashesIt();
    void downloadProgressAndAbort();
    void downloadFailure();
    void downloadThatCannotBeSavedLeavesNoFile();
    void unusableDownloadNames_data();
    void unusableDownloadNames();
    void downloadThatIsNoImage();
    void logPaneAndStages();
    void abortDoesNotWaitForTheEngine();
    void lateReportsOfAnEarlierJobAreNotShown();
    void realEngineFailures_data();
    void realEngineFailures();
    void writeCarriesOnWithoutTheStub_data();
    void writeCarriesOnWithoutTheStub();
    void writeFailuresOtherThanTheStubEndTheJob_data();
    void writeFailuresOtherThanTheStubEndTheJob();
    void backupWithoutTheStubEndsBeforeWriting();
    void abortWhenTheStubFailsWritesNothingMore();

private:
    std::unique_ptr<apptest::ScratchDir> scratch_;
};

void ProcessTest::initTestCase()
{
    scratch_ = std::make_unique<apptest::ScratchDir>();
    romflash::sw();
}

void ProcessTest::jobs_data()
{
    QTest::addColumn<bool>("withImage");
    QTest::addColumn<bool>("backup");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("erase");
    QTest::addColumn<bool>("autoReset");
    QTest::addColumn<QStringList>("bars");
    QTest::addColumn<QStringList>("runs"); // "backup:<size>" or "write[:erase]"
    QTest::addColumn<int>("prompts");
    QTest::addColumn<bool>("fast"); // the default options instead of kPlain

    QTest::newRow("write only") << true << false << 0 << false << false << QStringList { "Write" }
                                << QStringList { "write" } << 0 << false;
    QTest::newRow("erase and write") << true << false << 0 << true << false << QStringList { "Erase", "Write" }
                                     << QStringList { "write:erase" } << 0 << false;
    QTest::newRow("backup 16MB, prompt") << true << true << 4 << true << false
                                         << QStringList { "Backup", "Erase", "Write" }
                                         << QStringList { "backup:0x1000000", "write:erase" } << 1 << false;
    QTest::newRow("backup 1MB, self-resetting")
        << true << true << 0 << false << true << QStringList { "Backup", "Write" }
        << QStringList { "backup:0x100000", "write" } << 0 << false;
    QTest::newRow("no image: backup only, erase bar idle")
        << false << true << 2 << true << false << QStringList { "Backup", "Erase" } << QStringList { "backup:0x400000" }
        << 1 << false;
    QTest::newRow("no image, nothing chosen")
        << false << false << 0 << false << false << QStringList {} << QStringList {} << 0 << false;
    QTest::newRow("fast: write only changes")
        << true << false << 0 << false << false << QStringList { "Write" } << QStringList { "write" } << 0 << true;
    QTest::newRow("fast: auto backup, erase used blocks")
        << true << true << -1 << true << true << QStringList { "Backup", "Erase", "Write" }
        << QStringList { "backup:all", "write:erase" } << 0 << true;
}

void ProcessTest::jobs()
{
    QFETCH(bool, withImage);
    QFETCH(bool, backup);
    QFETCH(int, size);
    QFETCH(bool, erase);
    QFETCH(bool, autoReset);
    QFETCH(QStringList, bars);
    QFETCH(QStringList, runs);
    QFETCH(int, prompts);
    QFETCH(bool, fast);

    EngineRecorder engine;
    BoxCatcher catcher;
    const std::optional<QString> image = withImage ? std::optional<QString>("images/lumora.bin") : std::nullopt;
    ProcessDialog dialog("/dev/ttyUSB7", image, backup, size, erase, autoReset, nullptr, fast ? JobOptions {} : kPlain);
    const QStringList pre = prefix("/dev/ttyUSB7", fast);

    QStringList labels;
    for (const QString& action : dialog.actionNames())
        labels << action.left(1).toUpper() + action.mid(1);
    QCOMPARE(labels, bars);
    for (const QString& action : dialog.actionNames())
        QCOMPARE(dialog.bar(action)->text(), QString()); // empty until the first report

    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QCOMPARE(dialog.outcome(), ProcessDialog::Outcome::Success);

    const QList<QStringList> calls = engine.snapshot();
    QCOMPARE(calls.size(), runs.size());
    for (int i = 0; i < runs.size(); ++i) {
        const QStringList& args = calls[i];
        const int n = pre.size();
        QCOMPARE(args.mid(0, n), pre);
        if (runs[i].startsWith("backup:")) {
            QCOMPARE(args.size(), n + 4);
            QCOMPARE(args.mid(n, 3), (QStringList { "read_flash", "0x00000", runs[i].mid(7) }));
            QVERIFY2(QRegularExpression("^backup_\\d{8}_\\d{6}\\.bin$").match(args[n + 3]).hasMatch(),
                qPrintable(args[n + 3]));
        } else {
            QStringList expected
                = pre + QStringList { "write_flash", "--flash_mode", "dout", "0x00000", "images/lumora.bin" };
            if (runs[i] == "write:erase")
                expected << (fast ? "--erase-used" : "--erase-all");
            else if (fast)
                expected << "--skip-unchanged";
            if (fast)
                expected << "--compressor"
                         << "libdeflate";
            QCOMPARE(args, expected);
        }
    }
    int promptCount = 0;
    for (const apptest::Box& box : catcher.boxes) {
        QCOMPARE(box.title, QString("User action required"));
        QCOMPARE(box.text, QString("Please power cycle the device, wait a moment and press OK"));
        QCOMPARE(box.icon, QMessageBox::Information);
        ++promptCount;
    }
    QCOMPARE(promptCount, prompts);
}

void ProcessTest::backupNameUsesStartTime()
{
    EngineRecorder engine;
    const QDateTime before = QDateTime::currentDateTime();
    ProcessDialog dialog("/dev/ttyUSB7", std::nullopt, true, 0, false, true, nullptr, kPlain);
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    const QDateTime after = QDateTime::currentDateTime();
    const QString name = engine.snapshot().value(0).value(9);
    const QDateTime stamp = QDateTime::fromString(name.mid(7, 15), "yyyyMMdd_HHmmss");
    QVERIFY2(stamp.isValid(), qPrintable(name));
    QVERIFY(stamp >= before.addMSecs(-before.time().msec()));
    QVERIFY(stamp <= after);
}

void ProcessTest::noPortLeavesPortOptionOut()
{
    EngineRecorder engine;
    ProcessDialog dialog(std::nullopt, QString("a.bin"), false, 0, false, false, nullptr, kPlain);
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QCOMPARE(engine.snapshot().value(0),
        (QStringList {
            "--chip", "esp8266", "--baud", "115200", "write_flash", "--flash_mode", "dout", "0x00000", "a.bin" }));
}

void ProcessTest::cancelInPromptSkipsWrite()
{
    EngineRecorder engine;
    BoxCatcher catcher([](const apptest::Box&) { return QMessageBox::Cancel; });
    ProcessDialog dialog("/dev/ttyUSB7", QString("a.bin"), true, 1, true, false, nullptr, kPlain);
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QCOMPARE(dialog.outcome(), ProcessDialog::Outcome::Aborted);
    QCOMPARE(catcher.boxes.size(), 1);
    const QList<QStringList> calls = engine.snapshot();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].value(6), QString("read_flash"));
    QVERIFY(!romflash::sw().continueFlag());
}

void ProcessTest::engineFailures_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("fatal") << 0 << "Failed to connect to ESP8266: Timed out waiting for packet header";
    QTest::newRow("serial") << 1 << "could not open port /dev/ttyUSB7: No such file or directory";
    QTest::newRow("argument exit") << 2 << "exit status 2";
    QTest::newRow("other") << 3 << "cannot write backup file";
}

void ProcessTest::engineFailures()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    EngineRecorder engine;
    engine.behaviour = [kind, text](const QStringList&) {
        switch (kind) {
        case 0:
            throw romflash::FatalError(text.toStdString());
        case 1:
            throw romflash::SerialError(text.toStdString());
        case 2:
            throw romflash::ArgumentExit(2);
        default:
            throw std::runtime_error(text.toStdString());
        }
    };
    BoxCatcher catcher;
    // A failing backup must stop the job before the prompt and the write.
    ProcessDialog dialog("/dev/ttyUSB7", QString("a.bin"), true, 0, true, false);
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QCOMPARE(dialog.outcome(), ProcessDialog::Outcome::Error);
    QVERIFY2(dialog.errorText().contains(text), qPrintable(dialog.errorText()));
    QCOMPARE(engine.snapshot().size(), 1);
    QVERIFY(catcher.boxes.isEmpty());
}

void ProcessTest::progressAndConnectionState()
{
    EngineRecorder engine;
    engine.behaviour = [](const QStringList&) {
        emit romflash::sw().connection_state("Connecting...");
        emit romflash::sw().connection_state("Connected to ESP8266EX [a0:20:a6:01:02:03]");
        emit romflash::sw().progress("erase", 50);
        emit romflash::sw().progress("erase", 100);
        emit romflash::sw().progress("backup", 30); // no bar: ignored
        for (int p = 0; p <= 100; p += 25)
            emit romflash::sw().progress("write", p);
    };
    ProcessDialog dialog("/dev/ttyUSB7", QString("a.bin"), false, 0, true, true);
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QCOMPARE(dialog.bar("erase")->value(), 100);
    QCOMPARE(dialog.bar("write")->value(), 100);
    QCOMPARE(dialog.bar("write")->text(), QString("100%"));
    QVERIFY(!dialog.bar("backup"));
    QCOMPARE(statusText(&dialog), QString("Connected to ESP8266EX [a0:20:a6:01:02:03]"));
}

void ProcessTest::abortWhileEngineRuns()
{
    EngineRecorder engine;
    std::atomic<bool> entered { false };
    std::atomic<bool> sawClearedFlag { false };
    engine.behaviour = [&](const QStringList&) {
        entered = true;
        while (romflash::sw().continueFlag())
            QThread::msleep(5);
        sawClearedFlag = true;
    };
    ProcessDialog dialog("/dev/ttyUSB7", QString("a.bin"), false, 0, true, false);
    apptest::WhenShown<ProcessDialog> clicker([&](ProcessDialog* d) {
        (void)QTest::qWaitFor([&] { return entered.load(); }, 20000);
        abortButton(d)->click();
    });
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QCOMPARE(dialog.outcome(), ProcessDialog::Outcome::Aborted);
    QVERIFY(entered.load());
    QCOMPARE(statusText(&dialog), QString("Aborting..."));
    QVERIFY(QTest::qWaitFor([&] { return sawClearedFlag.load(); }, 20000));
}

void ProcessTest::overlappingJobsAreHeldBack()
{
    // The first job's engine ignores the abort until the test lets it go, so it is still
    // inside when its dialog gives up waiting; the second job must hold its engine call
    // until the first call has returned.
    EngineRecorder engine;
    std::atomic<int> runs { 0 };
    std::atomic<bool> release { false };
    engine.behaviour = [&](const QStringList&) {
        if (runs++ == 0) {
            while (!release)
                QThread::msleep(5);
        }
    };
    {
        ProcessDialog first("/dev/ttyUSB7", QString("a.bin"), false, 0, false, false);
        apptest::WhenShown<ProcessDialog> clicker([&](ProcessDialog* d) {
            (void)QTest::qWaitFor([&] { return runs.load() == 1; }, 20000);
            abortButton(d)->click();
        });
        QCOMPARE(first.exec(), int(QDialog::Rejected));
        QCOMPARE(first.outcome(), ProcessDialog::Outcome::Aborted);
    }
    QCOMPARE(engine.inside.load(), 1); // still inside after the bounded wait
    ProcessDialog second("/dev/ttyUSB7", QString("b.bin"), false, 0, false, false, nullptr, kPlain);
    int callsWhileHeld = -1;
    apptest::WhenShown<ProcessDialog> releaser([&](ProcessDialog*) {
        QTest::qWait(300);
        callsWhileHeld = engine.snapshot().size();
        release = true;
    });
    QCOMPARE(second.exec(), int(QDialog::Accepted));
    QCOMPARE(callsWhileHeld, 1);
    QCOMPARE(engine.maxInside.load(), 1);
    QCOMPARE(engine.snapshot().size(), 2);
    QCOMPARE(engine.snapshot().value(1).value(10), QString("b.bin"));
}

void ProcessTest::downloadSavesImageAndFlashesIt()
{
    apptest::HttpServer server;
    QByteArray image(70000, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 7 + 3);
    image.replace(0, 8, apptest::imageBytes(8));
    server.route("/lumora/bins/lumora-sensors.bin", { 200, image, false });
    QFile::remove("lumora-sensors.bin");

    EngineRecorder engine;
    QByteArray seenByEngine;
    engine.behaviour = [&](const QStringList& args) {
        QFile f(args.value(10));
        if (f.open(QIODevice::ReadOnly))
            seenByEngine = f.readAll();
    };
    const QString url = server.baseUrl() + "/lumora/bins/lumora-sensors.bin";
    ProcessDialog dialog("/dev/ttyUSB7", url, false, 0, true, true, nullptr, kPlain);
    QCOMPARE(dialog.actionNames(), (QStringList { "download", "erase", "write" }));
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QCOMPARE(dialog.bar("download")->value(), 100);
    const QStringList expected = prefix()
        + QStringList { "write_flash", "--flash_mode", "dout", "0x00000", "lumora-sensors.bin", "--erase-all" };
    QCOMPARE(engine.snapshot().value(0), expected);
    QCOMPARE(seenByEngine, image);
}

// A server that answers with a page instead of the image: found before any engine run.
void ProcessTest::downloadThatIsNoImage()
{
    apptest::HttpServer server;
    server.route("/lumora/page.bin", { 200, "<html>moved</html>", false });
    EngineRecorder engine;
    ProcessDialog dialog("/dev/ttyUSB7", server.baseUrl() + "/lumora/page.bin", true, 0, true, true);
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QCOMPARE(dialog.outcome(), ProcessDialog::Outcome::Error);
    QVERIFY2(dialog.errorText().contains("not an ESP8266 firmware image"), qPrintable(dialog.errorText()));
    QTest::qWait(200);
    QVERIFY(engine.snapshot().isEmpty());
}

// The engine's console text reaches the pane as it is printed, progress lines that
// rewrite themselves collapse to their last form, and the stage line follows.
void ProcessTest::logPaneAndStages()
{
    EngineRecorder engine;
    std::atomic<bool> viewed { false };
    engine.behaviour = [&](const QStringList&) {
        while (!viewed)
            QThread::msleep(5);
        romflash::print("Connecting...");
        emit romflash::sw().connection_state("Connecting...");
        romflash::print("\n");
        romflash::println("Chip is ESP8266EX");
        romflash::println("Erasing flash (this may take a while)...");
        emit romflash::sw().progress("erase", 50);
        emit romflash::sw().progress("erase", 100);
        for (int p = 0; p <= 100; p += 50) {
            romflash::print(QString("\rWriting at 0x%1... (%2 %)").arg(p * 40, 8, 16, QChar('0')).arg(p).toStdString());
            emit romflash::sw().progress("write", p);
        }
        romflash::print("\rWrote 4096 bytes (120 compressed) at 0x00000000 in 0.1 seconds...\n");
        romflash::println("Hash of data verified.");
        romflash::println("\nLeaving...");
        romflash::println("Hard resetting via RTS pin...");
        romflash::eprintln("an error-stream line");
    };
    ProcessDialog dialog("/dev/ttyUSB7", QString("a.bin"), false, 0, true, true);
    auto* toggle = dialog.findChild<QToolButton*>("tbLog");
    auto* pane = dialog.findChild<QPlainTextEdit*>("teLog");
    auto* copy = dialog.findChild<QPushButton*>("pbCopyLog");
    QVERIFY(toggle && pane && copy);
    QStringList stages;
    int heightClosed = -1, heightOpen = -1, heightClosedAgain = -1;
    apptest::WhenShown<ProcessDialog> viewer([&](ProcessDialog* d) {
        heightClosed = d->height();
        QVERIFY(!pane->isVisible() && !copy->isVisible()); // closed by default
        toggle->click();
        QTest::qWait(50);
        heightOpen = d->height();
        QVERIFY(pane->isVisible() && copy->isVisible());
        toggle->click();
        QTest::qWait(50);
        heightClosedAgain = d->height();
        viewed = true;
    });
    QLabel* stageLine = dialog.findChild<QLabel*>("lbStage");
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, [&] {
        if (stages.isEmpty() || stages.last() != stageLine->text())
            stages << stageLine->text();
    });
    sampler.start(0);
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QVERIFY(viewer.fired);
    QVERIFY2(heightOpen > heightClosed + 100, qPrintable(QString("%1 %2").arg(heightClosed).arg(heightOpen)));
    QCOMPARE(heightClosedAgain, heightClosed);

    const QString expected = "Connecting...\n"
                             "Chip is ESP8266EX\n"
                             "Erasing flash (this may take a while)...\n"
                             "Wrote 4096 bytes (120 compressed) at 0x00000000 in 0.1 seconds...\n"
                             "Hash of data verified.\n"
                             "\n"
                             "Leaving...\n"
                             "Hard resetting via RTS pin...\n"
                             "an error-stream line";
    QCOMPARE(dialog.logText(), expected);
    QCOMPARE(pane->toPlainText(), expected + "\n");
    QCOMPARE(dialog.stage(), Stage::Resetting);
    QCOMPARE(stageLine->text(), QString("Resetting"));
    copy->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), expected);
    // Whatever the sampler caught, the stages came in their order.
    const QStringList order { "Connecting", "Erasing", "Writing", "Verifying", "Resetting" };
    int last = -1;
    for (const QString& stage : stages) {
        const int at = order.indexOf(stage);
        if (at < 0)
            continue;
        QVERIFY2(at >= last, qPrintable(stages.join(",")));
        last = at;
    }
}

// Abort while the engine sits in a long step that does not look at the flag (a chip
// erase): the dialog ends at once instead of freezing the window for the wait.
void ProcessTest::abortDoesNotWaitForTheEngine()
{
    EngineRecorder engine;
    std::atomic<bool> entered { false };
    std::atomic<bool> release { false };
    engine.behaviour = [&](const QStringList&) {
        entered = true;
        while (!release)
            QThread::msleep(5);
    };
    qint64 endedAfterMs = -1;
    {
        ProcessDialog dialog("/dev/ttyUSB7", QString("a.bin"), false, 0, true, false);
        QElapsedTimer clock;
        apptest::WhenShown<ProcessDialog> clicker([&](ProcessDialog* d) {
            (void)QTest::qWaitFor([&] { return entered.load(); }, 20000);
            clock.start();
            abortButton(d)->click();
        });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        endedAfterMs = clock.elapsed();
        QCOMPARE(dialog.outcome(), ProcessDialog::Outcome::Aborted);
    }
    QVERIFY(engineBusy());
    release = true;
    QVERIFY(QTest::qWaitFor([] { return !engineBusy(); }, 20000));
    QVERIFY2(endedAfterMs >= 0 && endedAfterMs < 1000, qPrintable(QString::number(endedAfterMs)));
}

// The first job's engine reports after its dialog gave up; the next job's dialog
// shows its own reports only.
void ProcessTest::lateReportsOfAnEarlierJobAreNotShown()
{
    EngineRecorder engine;
    std::atomic<int> runs { 0 };
    std::atomic<bool> release { false };
    engine.behaviour = [&](const QStringList&) {
        if (runs++ == 0) {
            while (!release)
                QThread::msleep(5);
            emit romflash::sw().progress("erase", 100);
            emit romflash::sw().connection_state("Connected to an old job");
            romflash::println("old job's line");
        } else {
            romflash::println("new job's line");
        }
    };
    {
        ProcessDialog first("/dev/ttyUSB7", QString("a.bin"), false, 0, true, false);
        apptest::WhenShown<ProcessDialog> clicker([&](ProcessDialog* d) {
            (void)QTest::qWaitFor([&] { return runs.load() == 1; }, 20000);
            abortButton(d)->click();
        });
        QCOMPARE(first.exec(), int(QDialog::Rejected));
    }
    ProcessDialog second("/dev/ttyUSB7", QString("b.bin"), false, 0, true, false);
    apptest::WhenShown<ProcessDialog> releaser([&](ProcessDialog*) {
        QTest::qWait(100);
        release = true;
    });
    QCOMPARE(second.exec(), int(QDialog::Accepted));
    QTest::qWait(100);
    QCOMPARE(runs.load(), 2);
    QCOMPARE(second.bar("erase")->value(), -1); // never reported in this job
    QCOMPARE(second.logText(), QString("new job's line"));
    QVERIFY(statusText(&second) != "Connected to an old job");
}

void ProcessTest::downloadProgressAndAbort()
{
    apptest::HttpServer server;
    server.route("/slow.bin", { 200, QByteArray(1000, 'x'), true }); // 500 of 1000, then stalls
    EngineRecorder engine;
    ProcessDialog dialog("/dev/ttyUSB7", server.baseUrl() + "/slow.bin", false, 0, false, false);
    bool reached = false;
    int after = -1;
    apptest::WhenShown<ProcessDialog> clicker([&](ProcessDialog* d) {
        reached = QTest::qWaitFor([&] { return d->bar("download")->value() == 50; }, 20000);
        // A report without a known total leaves the bar alone.
        d->downloadProgress(900, -1);
        after = d->bar("download")->value();
        abortButton(d)->click();
    });
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QCOMPARE(dialog.outcome(), ProcessDialog::Outcome::Aborted);
    QVERIFY(clicker.fired);
    QVERIFY(reached);
    QCOMPARE(after, 50);
    QTest::qWait(200);
    QVERIFY(engine.snapshot().isEmpty());
    QVERIFY(!QFile::exists("slow.bin"));
}

void ProcessTest::downloadFailure()
{
    apptest::HttpServer server; // knows no routes: 404
    EngineRecorder engine;
    ProcessDialog dialog("/dev/ttyUSB7", server.baseUrl() + "/gone.bin", true, 0, true, false);
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QCOMPARE(dialog.outcome(), ProcessDialog::Outcome::NetworkFailure);
    QVERIFY(!dialog.errorText().isEmpty());
    QVERIFY(engine.snapshot().isEmpty());
    QVERIFY(!QFile::exists("gone.bin"));
}

void ProcessTest::downloadThatCannotBeSavedLeavesNoFile()
{
    // A disk that takes only 1 KB more: the image must not be flashed from a cut file.
    apptest::HttpServer server;
    server.route("/lumora/bins/big.bin", { 200, QByteArray(8000, 'i'), false });
    QFile::remove("big.bin");
    EngineRecorder engine;
    ProcessDialog* dialog = nullptr;
    rlimit previous {};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit { 1024, previous.rlim_max };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    dialog = new ProcessDialog("/dev/ttyUSB7", server.baseUrl() + "/lumora/bins/big.bin", false, 0, false, false);
    const int result = dialog->exec();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, oldHandler);
    QCOMPARE(result, int(QDialog::Rejected));
    QCOMPARE(dialog->outcome(), ProcessDialog::Outcome::Error);
    QVERIFY2(dialog->errorText().contains("File too large"), qPrintable(dialog->errorText()));
    QVERIFY2(dialog->errorText().contains("big.bin"), qPrintable(dialog->errorText()));
    delete dialog;
    QVERIFY(engine.snapshot().isEmpty());
    QVERIFY(!QFile::exists("big.bin"));
    QVERIFY(QDir::current().entryList({ ".big.bin*" }, QDir::Hidden | QDir::Files).isEmpty());
}

void ProcessTest::unusableDownloadNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("trailing slash") << "/lumora/";
    QTest::newRow("dot-dot") << "/lumora/..";
}

void ProcessTest::unusableDownloadNames()
{
    QFETCH(QString, path);
    apptest::HttpServer server;
    server.route("/lumora/", { 200, "payload", false });
    server.route("/", { 200, "payload", false });
    EngineRecorder engine;
    ProcessDialog dialog("/dev/ttyUSB7", server.baseUrl() + path, false, 0, false, false);
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QCOMPARE(dialog.outcome(), ProcessDialog::Outcome::Error);
    QVERIFY2(dialog.errorText().contains("not a usable file name"), qPrintable(dialog.errorText()));
    QVERIFY(engine.snapshot().isEmpty());
}

void ProcessTest::realEngineFailures_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("mentions");
    QTest::newRow("port missing") << "present.bin"
                                  << "lumorizer-no-such-port";
    QTest::newRow("image missing") << "absent.bin"
                                   << "Cannot open the image file \"absent.bin\"";
}

void ProcessTest::realEngineFailures()
{
    // The real engine, no recorder: its failures come back as the job's error text.
    QFETCH(QString, image);
    QFETCH(QString, mentions);
    setEngineEntry({});
    QFile f("present.bin");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, char(0xE9)));
    f.close();
    QFile::remove("absent.bin");
    ProcessDialog dialog("/dev/lumorizer-no-such-port", image, false, 0, true, false);
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QCOMPARE(dialog.outcome(), ProcessDialog::Outcome::Error);
    QVERIFY2(dialog.errorText().contains(mentions), qPrintable(dialog.errorText()));
}

namespace {

const char* kNoGreeting = "Timed out waiting for packet header";

// The engine as a chip whose flasher stub never greets: every run that would start
// the stub fails, a ROM loader run goes through.
void stubNeverStarts(const QStringList& args)
{
    if (!args.contains("--no-stub"))
        throw romflash::StubStartError(kNoGreeting);
}

QStringList romWrite(const QString& image)
{
    return { "--chip", "esp8266", "--port", "/dev/ttyUSB7", "--baud", "115200", "--no-stub", "write_flash",
        "--flash_mode", "dout", "0x00000", image, "--no-compress" };
}

} // namespace

void ProcessTest::writeCarriesOnWithoutTheStub_data()
{
    QTest::addColumn<bool>("erase");
    QTest::addColumn<bool>("fast");
    QTest::addColumn<bool>("autoReset");
    QTest::newRow("whole write, self-resetting") << false << false << true;
    QTest::newRow("chip erase, power-cycle prompt") << true << false << false;
    QTest::newRow("fast: erase used blocks") << true << true << true;
    QTest::newRow("fast: only changes, prompt") << false << true << false;
}

void ProcessTest::writeCarriesOnWithoutTheStub()
{
    QFETCH(bool, erase);
    QFETCH(bool, fast);
    QFETCH(bool, autoReset);
    EngineRecorder engine;
    engine.behaviour = stubNeverStarts;
    BoxCatcher catcher;
    ProcessDialog dialog(
        "/dev/ttyUSB7", QString("a.bin"), false, 0, erase, autoReset, nullptr, fast ? JobOptions {} : kPlain);
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QCOMPARE(dialog.outcome(), ProcessDialog::Outcome::Success);

    // The usual write first, then the same image through the ROM loader: no erase, no
    // compression, nothing else the stub would have to do.
    const QList<QStringList> calls = engine.snapshot();
    QCOMPARE(calls.size(), 2);
    QVERIFY(calls[0].contains("write_flash"));
    QVERIFY(!calls[0].contains("--no-stub"));
    QCOMPARE(calls[1], romWrite("a.bin"));

    const QString log = dialog.logText();
    QVERIFY2(log.contains(QString("The flasher stub did not start (%1). The job goes on with the chip's ROM loader: "
                                  "slower, uncompressed, at 115200 baud.")
                              .arg(kNoGreeting)),
        qPrintable(log));
    QCOMPARE(log.contains("The chip erase is left out"), erase);
    QVERIFY2(log.endsWith("The ROM loader cannot read the flash back, so the written image was not verified."),
        qPrintable(log));
    // A device that cannot reset itself is brought back into its loader by hand first.
    QCOMPARE(catcher.boxes.size(), autoReset ? 0 : 1);
    if (!autoReset)
        QCOMPARE(catcher.boxes[0].title, QString("User action required"));
}

void ProcessTest::writeFailuresOtherThanTheStubEndTheJob_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("runs");
    QTest::addColumn<QString>("text");
    QTest::newRow("no connection") << 0 << 1 << "Failed to connect to ESP8266: Timed out waiting for packet header";
    QTest::newRow("digest") << 1 << 1 << "MD5 of file does not match data in flash!";
    QTest::newRow("serial") << 2 << 1 << "Serial port closed";
    QTest::newRow("the ROM run fails as well") << 3 << 2 << "Failed to connect to ESP8266: No serial data received.";
}

void ProcessTest::writeFailuresOtherThanTheStubEndTheJob()
{
    QFETCH(int, kind);
    QFETCH(int, runs);
    QFETCH(QString, text);
    EngineRecorder engine;
    engine.behaviour = [kind, text](const QStringList& args) {
        if (kind == 2)
            throw romflash::SerialError(text.toStdString());
        if (kind == 3)
            stubNeverStarts(args);
        throw romflash::FatalError(text.toStdString());
    };
    ProcessDialog dialog("/dev/ttyUSB7", QString("a.bin"), false, 0, true, true, nullptr, kPlain);
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QCOMPARE(dialog.outcome(), ProcessDialog::Outcome::Error);
    QCOMPARE(dialog.errorText(), text);
    QCOMPARE(engine.snapshot().size(), runs);
}

void ProcessTest::backupWithoutTheStubEndsBeforeWriting()
{
    EngineRecorder engine;
    engine.behaviour = stubNeverStarts;
    BoxCatcher catcher;
    ProcessDialog dialog("/dev/ttyUSB7", QString("a.bin"), true, 1, true, false, nullptr, kPlain);
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QCOMPARE(dialog.outcome(), ProcessDialog::Outcome::Error);
    const QString expected = QString("The flasher stub did not start (%1). The backup needs it, so the job ended "
                                     "before anything was written.")
                                 .arg(kNoGreeting);
    QCOMPARE(dialog.errorText(), expected);
    QVERIFY2(dialog.logText().contains(expected), qPrintable(dialog.logText()));
    // Only the backup run: no prompt, no write of any kind.
    const QList<QStringList> calls = engine.snapshot();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].value(6), QString("read_flash"));
    QVERIFY(catcher.boxes.isEmpty());
}

void ProcessTest::abortWhenTheStubFailsWritesNothingMore()
{
    EngineRecorder engine;
    ProcessDialog* shown = nullptr;
    engine.behaviour = [&](const QStringList& args) {
        // The user aborts while the engine waits for the greeting.
        QMetaObject::invokeMethod(shown, "abort", Qt::BlockingQueuedConnection);
        stubNeverStarts(args);
    };
    BoxCatcher catcher;
    ProcessDialog dialog("/dev/ttyUSB7", QString("a.bin"), false, 0, false, false, nullptr, kPlain);
    shown = &dialog;
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QCOMPARE(dialog.outcome(), ProcessDialog::Outcome::Aborted);
    QTRY_VERIFY(!engineBusy());
    QCOMPARE(engine.snapshot().size(), 1);
    QVERIFY(catcher.boxes.isEmpty());
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    apptest::setUpApplication(app);
    ProcessTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_process.moc"
