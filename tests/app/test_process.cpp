// The flashing dialog and its worker: action lists, engine command lines, the
// power-cycle prompt, errors, aborts, downloads and the hold-back of overlapping jobs.
// The engine is replaced by a recorder so that whole jobs run without a chip.
#include "processdialog.h"
#include "support.h"

#include "commands/argument_exit.h"
#include "commands/signalwrapper.h"
#include "base/errors.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QMutex>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTest>
#include <QThread>
#include <atomic>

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

QStringList prefix(const QString& port = "/dev/ttyUSB7")
{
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
    void unusableDownloadNames_data();
    void unusableDownloadNames();
    void realEngineFailures_data();
    void realEngineFailures();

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

    QTest::newRow("write only") << true << false << 0 << false << false << QStringList { "Write" }
                                << QStringList { "write" } << 0;
    QTest::newRow("erase and write") << true << false << 0 << true << false << QStringList { "Erase", "Write" }
                                     << QStringList { "write:erase" } << 0;
    QTest::newRow("backup 16MB, prompt") << true << true << 4 << true << false
                                         << QStringList { "Backup", "Erase", "Write" }
                                         << QStringList { "backup:0x1000000", "write:erase" } << 1;
    QTest::newRow("backup 1MB, self-resetting")
        << true << true << 0 << false << true << QStringList { "Backup", "Write" }
        << QStringList { "backup:0x100000", "write" } << 0;
    QTest::newRow("no image: backup only, erase bar idle")
        << false << true << 2 << true << false << QStringList { "Backup", "Erase" } << QStringList { "backup:0x400000" }
        << 1;
    QTest::newRow("no image, nothing chosen")
        << false << false << 0 << false << false << QStringList {} << QStringList {} << 0;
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

    EngineRecorder engine;
    BoxCatcher catcher;
    const std::optional<QString> image = withImage ? std::optional<QString>("images/lumora.bin") : std::nullopt;
    ProcessDialog dialog("/dev/ttyUSB7", image, backup, size, erase, autoReset);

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
        QCOMPARE(args.mid(0, 6), prefix());
        if (runs[i].startsWith("backup:")) {
            QCOMPARE(args.size(), 10);
            QCOMPARE(args.mid(6, 3), (QStringList { "read_flash", "0x00000", runs[i].mid(7) }));
            QVERIFY2(QRegularExpression("^backup_\\d{8}_\\d{6}\\.bin$").match(args[9]).hasMatch(), qPrintable(args[9]));
        } else {
            QStringList expected
                = prefix() + QStringList { "write_flash", "--flash_mode", "dout", "0x00000", "images/lumora.bin" };
            if (runs[i] == "write:erase")
                expected << "--erase-all";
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
    ProcessDialog dialog("/dev/ttyUSB7", std::nullopt, true, 0, false, true);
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
    ProcessDialog dialog(std::nullopt, QString("a.bin"), false, 0, false, false);
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QCOMPARE(engine.snapshot().value(0),
        (QStringList {
            "--chip", "esp8266", "--baud", "115200", "write_flash", "--flash_mode", "dout", "0x00000", "a.bin" }));
}

void ProcessTest::cancelInPromptSkipsWrite()
{
    EngineRecorder engine;
    BoxCatcher catcher([](const apptest::Box&) { return QMessageBox::Cancel; });
    ProcessDialog dialog("/dev/ttyUSB7", QString("a.bin"), true, 1, true, false);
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
    ProcessDialog second("/dev/ttyUSB7", QString("b.bin"), false, 0, false, false);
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
    ProcessDialog dialog("/dev/ttyUSB7", url, false, 0, true, true);
    QCOMPARE(dialog.actionNames(), (QStringList { "download", "erase", "write" }));
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QCOMPARE(dialog.bar("download")->value(), 100);
    const QStringList expected = prefix()
        + QStringList { "write_flash", "--flash_mode", "dout", "0x00000", "lumora-sensors.bin", "--erase-all" };
    QCOMPARE(engine.snapshot().value(0), expected);
    QCOMPARE(seenByEngine, image);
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

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    apptest::setUpApplication(app);
    ProcessTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_process.moc"
