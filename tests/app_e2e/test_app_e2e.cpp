// Whole jobs of the desktop program on a real X window (a private Xvfb), with the real
// flashing engine against the device simulator: a local image with backup and erase,
// a feed image fetched from a local HTTP server, an abort in the middle of a paced
// write, and the firmware console ("Send config", "Get IP") over a pseudo-terminal.
// Every message box is answered and recorded; pictures of the windows go to the
// build directory.
#include "harness.h"
#include "support.h"
#include "xserver.h"

#include "consolewindow.h"
#include "deviceip.h"
#include "gui.h"
#include "lumorizer.h"
#include "processdialog.h"
#include "sendconfigdialog.h"
#include "severalboards.h"
#include "boardrecord.h"
#include "utils.h"

#include "commands/cli_console.h"

#include <algorithm>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QMap>
#include <QMutex>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScreen>
#include <QAbstractItemView>
#include <QSerialPort>
#include <QSettings>
#include <QStatusBar>
#include <QTableWidget>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>
#include <QPlainTextEdit>
#include <QTimer>
#include <QLabel>
#include <memory>
#include <time.h>

using namespace lumorizer;
using apptest::Box;
using apptest::BoxCatcher;
using apptest::WhenShown;

namespace {

constexpr int kFlashBytes = 4 * 1024 * 1024;
const char* kPrompt = "User action required";

QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(gen.bounded(256));
    return data;
}

// A version 1 image: the code in segments of at most 64 KiB each (more would be an
// unusual segment) and one data segment; header in QIO mode with a 1MB size code and
// an 80 MHz clock.
QByteArray firmwareImage(int codeSize, quint32 seed)
{
    const QByteArray code = randomBytes(codeSize, seed);
    std::vector<std::pair<uint32_t, QByteArray>> segments;
    for (int at = 0; at < code.size(); at += 0x10000)
        segments.push_back({ 0x40100000u + uint32_t(at), code.mid(at, 0x10000) });
    segments.push_back({ 0x3FFE8000u, QByteArray(512, '\x5A') });
    return makeEsp8266Image(segments, 0x40100004u, /*flashMode*/ 0, /*sizeFreq*/ 0x2F);
}

// What the engine must leave in flash for such an image when asked for DOUT on a
// chip whose flash is detected as 4MB: mode 3, size code 4, the clock kept.
QByteArray patchedForDout4MB(QByteArray image)
{
    image[2] = char(0x03);
    image[3] = char(0x40 | (quint8(image[3]) & 0x0F));
    return image;
}

QString shotPath(const char* name)
{
    return QString(SCREENSHOT_DIR) + "/" + name;
}

// The picture the X server has of the window, as a person would see it.
bool saveScreenshot(QWidget* w, const char* name)
{
    QScreen* screen = w->screen();
    if (!screen)
        return false;
    // Let the latest changes reach the X server before reading its picture back.
    w->repaint();
    QTest::qWait(200);
    const QPixmap shot = screen->grabWindow(w->winId());
    return !shot.isNull() && shot.save(shotPath(name));
}

// Message boxes that end a user action; the power-cycle prompt is a question in the
// middle of a job.
QList<Box> closingBoxes(const QList<Box>& boxes)
{
    QList<Box> out;
    for (const Box& b : boxes)
        if (b.title != kPrompt)
            out << b;
    return out;
}

QString describe(const QList<Box>& boxes)
{
    QStringList parts;
    for (const Box& b : boxes)
        parts << QString("[%1] %2 (icon %3)").arg(b.title, b.text).arg(int(b.icon));
    return parts.join("; ");
}

// What the jobs' sessions reported to the window, seen from the window thread. A
// dialog's worker starts from the event loop: the one made with the dialog is picked up
// when the dialog shows, one made after a download when the dialog announces it.
struct EngineReports : QObject {
    QMap<QString, QList<int>> progress;
    QStringList states;
    EngineReports() { qApp->installEventFilter(this); }
    ~EngineReports() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* dialog = qobject_cast<ProcessDialog*>(watched);
        if (event->type() != QEvent::Show || !dialog || dialogs.contains(dialog))
            return false;
        dialogs << dialog;
        connect(dialog, &ProcessDialog::workerCreated, this, &EngineReports::listen, Qt::DirectConnection);
        if (dialog->worker())
            listen(dialog->worker());
        return false;
    }
    void listen(ESPWorker* worker)
    {
        connect(worker, qOverload<const QString&, int>(&ESPWorker::progress), this,
            [this](const QString& action, int percent) { progress[action] << percent; });
        connect(worker, qOverload<const QString&>(&ESPWorker::connectionState), this,
            [this](const QString& text) { states << text; });
    }
    QList<QPointer<ProcessDialog>> dialogs;
};

class MainWindow {
public:
    MainWindow()
        : w(std::make_unique<Lumorizer>())
    {
        w->show();
        if (!QTest::qWaitForWindowExposed(w.get(), 20000))
            throw std::runtime_error("main window not exposed");
    }
    template <typename T> T* child(const char* name) const
    {
        T* c = w->findChild<T*>(name);
        if (!c)
            throw std::runtime_error(std::string("no widget ") + name);
        return c;
    }
    // Picks the port entry whose system location is `location`, as the user would in
    // the drop-down list.
    bool choosePort(const QString& location) const
    {
        auto* cbx = child<QComboBox>("cbxPort");
        const int index = cbx->findData(location);
        if (index < 0)
            return false;
        cbx->setCurrentIndex(index);
        return w->selectedPort() == location;
    }
    void click(const char* name) const
    {
        auto* button = child<QAbstractButton>(name);
        // Check boxes and radio buttons stretch across the window but take clicks only
        // on their indicator and caption, which sit at their left end.
        const bool indicator = qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button);
        const QPoint at = indicator ? QPoint(8, button->height() / 2) : button->rect().center();
        QTest::mouseClick(button, Qt::LeftButton, {}, at);
    }
    // Clicks a check box until it has the wanted state.
    void setChecked(const char* name, bool on) const
    {
        if (child<QCheckBox>(name)->isChecked() != on)
            click(name);
    }
    std::unique_ptr<Lumorizer> w;
};

// Asks the console over the pseudo-terminal until the firmware answers: after a reset
// the ROM prints its boot text first, and a query sent meanwhile is not heard.
bool waitForFirmware(const QString& pty)
{
    QSerialPort port(pty);
    port.setBaudRate(115200);
    if (!port.open(QIODevice::ReadWrite))
        return false;
    QByteArray heard;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
        port.write("IPAddress1\n");
        port.waitForBytesWritten(1000);
        QElapsedTimer round;
        round.start();
        while (round.elapsed() < 500 && !heard.contains("IPAddress1 = (")) {
            if (port.waitForReadyRead(50))
                heard += port.readAll();
        }
        if (heard.contains("IPAddress1 = ("))
            return true;
    }
    return false;
}

// The bars of the flashing dialog as the user sees them when the closing box appears
// (the dialog is destroyed only after that box), in their order, as "action=value".
QStringList barsAtClose(const Lumorizer& main)
{
    QStringList bars;
    if (auto* d = main.findChild<ProcessDialog*>())
        for (const QString& action : d->actionNames())
            bars << QString("%1=%2").arg(action).arg(d->bar(action)->value());
    return bars;
}

// The longest time the window thread went without running its timers (what a person
// sees as a frozen window), and the most CPU time it spent inside one such gap: on a
// busy machine a gap may be mostly time the thread waited for a core, while code that
// keeps the window thread to itself shows as busy time.
class StallMonitor : public QObject {
public:
    StallMonitor()
    {
        timer_.setInterval(2);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            timespec cpu {};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            const qint64 cpuNow = qint64(cpu.tv_sec) * 1000000000 + cpu.tv_nsec;
            if (last_ >= 0) {
                worstNs = qMax(worstNs, now - last_);
                worstBusyNs = qMax(worstBusyNs, cpuNow - lastCpu_);
            }
            last_ = now;
            lastCpu_ = cpuNow;
        });
        clock_.start();
        timer_.start();
    }
    double worstMs() const { return worstNs / 1e6; }
    double worstBusyMs() const { return worstBusyNs / 1e6; }
    void restart() { last_ = -1, worstNs = 0, worstBusyNs = 0; }
    qint64 worstNs = 0;
    qint64 worstBusyNs = 0;

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    qint64 lastCpu_ = 0;
};

// Sanitizer builds run everything about three times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

QStringList backupFiles()
{
    return QDir::current().entryList({ "backup_*.bin" }, QDir::Files);
}

} // namespace

class AppEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void localImageWithBackupAndErase();
    void feedImageIsDownloadedThenFlashed();
    void slowAdapterFallsBackTo115200();
    void abortDuringWriteFreesThePort();
    void sendConfigAndGetIpOverTheConsole();
    void failuresEndWithTheirOwnBox();
    void notInDownloadModeEndsWithAdvice();
    void emptyFeedIsAnError();
    void abortDuringChipEraseNeverBlocks();
    void portListWithDescriptions();
    void stubThatNeverStartsWritesThroughTheRom();
    void stubThatNeverStartsEndsABackupJob();
    void severalBoardsAtOnce();

private:
    std::unique_ptr<apptest::ScratchDir> scratch_;
};

void AppEndToEnd::init()
{
    scratch_ = std::make_unique<apptest::ScratchDir>();
    // Nothing but what a test sets: no feed server, no environment defaults of the engine.
    qputenv("LUMORIZER_BINS_URL", "http://127.0.0.1:9");
    for (const char* var : { "ROMFLASH_CHIP", "ROMFLASH_PORT", "ROMFLASH_BAUD", "ROMFLASH_BEFORE", "ROMFLASH_AFTER",
             "ROMFLASH_FF", "ROMFLASH_FM", "ROMFLASH_FS" })
        qunsetenv(var);
}

void AppEndToEnd::cleanup()
{
    qunsetenv("LUMORIZER_EXTRA_PORTS");
    scratch_.reset();
}

// Local image, backup of 4MB, erase, device not self-resetting: one session backs up,
// erases and writes without a power-cycle prompt, and the rest of the flash ends erased.
// Every wait is for an event with a generous limit; how long the window thread stalled
// is printed for people, not asserted (a loaded machine stretches any such figure).
void AppEndToEnd::localImageWithBackupAndErase()
{
    const QByteArray original = randomBytes(kFlashBytes, 1);
    DevSim sim(DevSim::Options { { "--mac", "18:FE:34:AB:CD:EF" }, original, "4MB" });
    QTemporaryDir images;
    const QString imagePath = images.path() + "/lumora.bin";
    const QByteArray image = firmwareImage(48 * 1024, 2);
    writeFile(imagePath, image);

    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());
    MainWindow main;
    QVERIFY(main.choosePort(sim.rfc2217()));
    main.setChecked("cbBackup", true);
    auto* size = main.child<QComboBox>("cbxBackupSize");
    QVERIFY(size->isEnabled());
    size->setCurrentIndex(size->findText("4MB"));
    QVERIFY(main.child<QCheckBox>("cbErase")->isChecked());
    QVERIFY(!main.child<QCheckBox>("cbSelfReset")->isChecked());

    // The image comes through the file chooser, as a user picks it.
    WhenShown<QFileDialog> chooser([&](QFileDialog* d) {
        // Typed into the name field: selectFile() leaves it alone while it has the
        // focus, which the window system may hand it at any moment.
        auto* name = d->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(name);
        name->setText(imagePath);
        QTRY_COMPARE(d->selectedFiles(), QStringList { imagePath });
        QMetaObject::invokeMethod(d, "accept"); // the chooser's "Open"
    });
    main.click("pbOpen");
    QVERIFY(chooser.fired);
    QCOMPARE(main.child<QLineEdit>("leFile")->text(), imagePath);
    QVERIFY(saveScreenshot(main.w.get(), "e2e_main_window.png"));

    EngineReports reports;
    QStringList bars;
    QString logAtClose;
    BoxCatcher boxes([&](const Box& box) {
        if (box.title == "Done") {
            bars = barsAtClose(*main.w);
            if (auto* d = main.w->findChild<ProcessDialog*>())
                logAtClose = d->logText();
        }
        return QMessageBox::Ok;
    });
    // The log pane, opened by the user once the engine has started writing.
    QStringList paneLines;
    StallMonitor stalls;
    WhenShown<ProcessDialog> logViewer([&](ProcessDialog* d) {
        QProgressBar* write = d->bar("write");
        if (!QTest::qWaitFor([&] { return write->value() >= 10; }, 300000))
            return;
        QTest::mouseClick(d->findChild<QToolButton*>("tbLog"), Qt::LeftButton);
        paneLines = d->findChild<QPlainTextEdit*>("teLog")->toPlainText().split('\n');
    });
    main.click("pbLumorize"); // returns once the job has ended and its box was answered
    const double worst = stalls.worstMs();
    const double busy = stalls.worstBusyMs();
    qInfo("window thread in the whole job: longest stall %.1f ms, at most %.1f ms of it busy", worst, busy);

    QCOMPARE(bars, QStringList({ "backup=100", "erase=100", "write=100" }));
    QVERIFY(logViewer.fired);
    QVERIFY2(paneLines.contains("Chip is ESP8266EX"), qPrintable(paneLines.join(" | ")));
    QVERIFY2(logAtClose.contains(QRegularExpression("^Wrote \\d+ bytes", QRegularExpression::MultilineOption)),
        qPrintable(logAtClose));
    QVERIFY2(logAtClose.contains("Hash of data verified."), qPrintable(logAtClose));
    // One connection for backup and write: no power-cycle prompt between them.
    QVERIFY2(boxes.boxes.size() == 1, qPrintable(describe(boxes.boxes)));
    const QList<Box> closing = closingBoxes(boxes.boxes);
    QVERIFY2(closing.size() == 1, qPrintable(describe(boxes.boxes)));
    QCOMPARE(closing[0].title, QString("Done"));
    QCOMPARE(closing[0].icon, QMessageBox::Information);

    // The backup holds the flash exactly as it was before the job, and the box names it.
    const QStringList backups = backupFiles();
    QCOMPARE(backups.size(), 1);
    QCOMPARE(closing[0].text,
        "Process successful! Power cycle the device.\n\nBackup saved as "
            + QDir::current().absoluteFilePath(backups[0]));
    QVERIFY2(QRegularExpression(R"(^backup_\d{8}_\d{6}\.bin$)").match(backups[0]).hasMatch(), qPrintable(backups[0]));
    const QByteArray backup = readFile(backups[0]);
    QCOMPARE(backup.size(), original.size());
    QVERIFY2(backup == original, "the backup differs from the flash it was read from");

    // The flash now holds the patched image and nothing else: the erase wiped the rest.
    const QByteArray flash = sim.flash();
    QCOMPARE(flash.size(), kFlashBytes);
    const QByteArray expected = patchedForDout4MB(image);
    QCOMPARE(quint8(flash[2]), quint8(0x03));
    QCOMPARE(quint8(flash[3]), quint8(0x4F));
    QVERIFY2(flash.left(expected.size()) == expected, "the flash does not hold the patched image");
    QVERIFY2(flash.mid(expected.size()).count(char(0xFF)) == flash.size() - expected.size(),
        "the flash behind the image was not erased");

    // The engine spoke to the window: both runs connected, every bar reached its end.
    const QString connected = "Connected to ESP8266EX [MAC: 18:fe:34:ab:cd:ef]";
    QCOMPARE(reports.states, QStringList({ "Connecting...", connected })); // one session: one connect
    for (const char* action : { "backup", "erase", "write" })
        QVERIFY2(!reports.progress[action].isEmpty() && reports.progress[action].last() == 100, action);
    // Erasing only the used blocks reports block by block, rising to 100.
    const QList<int> erase = reports.progress["erase"];
    QVERIFY(std::is_sorted(erase.begin(), erase.end()));
    QCOMPARE(erase.last(), 100);

    // The started job's image is remembered, whatever the outcome.
    QCOMPARE(QSettings(SETTINGS_FILE, QSettings::IniFormat).value("bin_file").toString(), imagePath);
}

// A release feed image: downloaded from the image server into the working directory,
// then written without a chip erase on a self-resetting device.
void AppEndToEnd::feedImageIsDownloadedThenFlashed()
{
    const QByteArray original = randomBytes(kFlashBytes, 3);
    DevSim sim(DevSim::Options { {}, original, "4MB" });
    const QByteArray image = firmwareImage(100 * 1024 + 123, 4);

    apptest::HttpServer server;
    const QString imageUrl = server.baseUrl() + "/files/lumora-lite.bin";
    server.route("/files/lumora-lite.bin", { 200, image, false });
    server.route("/lumora/release/release.php",
        { 200,
            QString(R"({"release-2.1": [{"binary": "lumora-lite.bin", "filesize": %1, "otaurl": "%2"}]})")
                .arg(image.size())
                .arg(imageUrl)
                .toUtf8(),
            false });
    server.route("/lumora/development.php", { 200, R"({"development": []})", false });
    qputenv("LUMORIZER_BINS_URL", server.baseUrl().toUtf8());
    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());

    MainWindow main;
    auto* release = main.child<QRadioButton>("rbRelease");
    QVERIFY(QTest::qWaitFor([&] { return release->isEnabled(); }, 30000));
    main.click("rbRelease");
    QCOMPARE(release->text(), QString("Release 2.1"));
    auto* feedList = main.child<QComboBox>("cbFeedBin");
    QVERIFY(feedList->isVisible());
    QCOMPARE(feedList->currentText(), QString("lumora-lite.bin [%1kB]").arg(image.size() / 1024));
    QVERIFY(main.choosePort(sim.rfc2217()));
    main.setChecked("cbSelfReset", true);
    main.setChecked("cbErase", false);

    EngineReports reports;
    QStringList bars;
    BoxCatcher boxes([&](const Box& box) {
        if (box.title == "Done")
            bars = barsAtClose(*main.w);
        return QMessageBox::Ok;
    });
    main.click("pbLumorize");

    QCOMPARE(bars, QStringList({ "download=100", "write=100" }));
    QVERIFY2(boxes.boxes.size() == 1, qPrintable(describe(boxes.boxes)));
    QCOMPARE(boxes.boxes[0].title, QString("Done"));
    QCOMPARE(boxes.boxes[0].text, QString("Process successful!"));
    QCOMPARE(boxes.boxes[0].icon, QMessageBox::Information);
    QVERIFY(server.requests.contains("/files/lumora-lite.bin"));

    // Downloaded as it was served, under the URL's last name, in the working directory.
    QCOMPARE(readFile("lumora-lite.bin"), image);
    QVERIFY(backupFiles().isEmpty());

    // Flashed with the header patched; every byte after the image, the rest of its last
    // sector too, is as it was.
    const QByteArray flash = sim.flash();
    const QByteArray expected = patchedForDout4MB(image);
    QVERIFY2(flash.left(expected.size()) == expected, "the flash does not hold the patched image");
    QVERIFY2(flash.mid(expected.size()) == original.mid(expected.size()),
        "the flash behind the image changed although no erase was chosen");
    QVERIFY(reports.progress["erase"].isEmpty());
    QVERIFY(!reports.progress["write"].isEmpty() && reports.progress["write"].last() == 100);
}

// An adapter that cannot do the default 921600: the job goes on at 115200, says so in
// the engine's output, and writes the image.
void AppEndToEnd::slowAdapterFallsBackTo115200()
{
    DevSim sim(DevSim::Options { { "--max-baud", "460800" }, {}, "4MB" });
    QTemporaryDir images;
    const QString imagePath = images.path() + "/lumora.bin";
    const QByteArray image = firmwareImage(64 * 1024, 6);
    writeFile(imagePath, image);

    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());
    MainWindow main;
    QVERIFY(main.choosePort(sim.rfc2217()));
    QCOMPARE(main.child<QComboBox>("cbxBaud")->currentText(), QString("921600"));
    main.setChecked("cbErase", false);
    main.child<QLineEdit>("leFile")->setText(imagePath);

    // What the job's log holds when the closing box appears (the dialog is destroyed after it).
    std::string output;
    BoxCatcher boxes([&](const Box&) {
        if (auto* d = main.w->findChild<ProcessDialog*>())
            output = d->logText().toStdString();
        return QMessageBox::Ok;
    });
    main.click("pbLumorize");

    QVERIFY2(boxes.boxes.size() == 1, qPrintable(describe(boxes.boxes)));
    QCOMPARE(boxes.boxes[0].title, QString("Done"));
    QCOMPARE(boxes.boxes[0].text, QString("Process successful! Power cycle the device.\n\nCarried on at 115200 baud"));
    QVERIFY2(output.find("No answer at 921600 baud; falling back to 115200 baud") != std::string::npos, output.c_str());
    QVERIFY2(output.find("Carrying on at 115200 baud") != std::string::npos, output.c_str());
    const QByteArray expected = patchedForDout4MB(image);
    QVERIFY2(sim.flash().left(expected.size()) == expected, "the flash does not hold the patched image");
}

// Abort while a paced write is under way: the dialog ends within the bounded wait with
// "Process aborted", and the port can be opened again by the next user of the device.
void AppEndToEnd::abortDuringWriteFreesThePort()
{
    DevSim sim(DevSim::Options { { "--pace" }, {}, "4MB" });
    QTemporaryDir images;
    const QString imagePath = images.path() + "/big.bin";
    // Random content does not compress: at 115200 baud this write takes about 25 s.
    const QByteArray image = firmwareImage(288 * 1024, 5);
    writeFile(imagePath, image);

    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());
    MainWindow main;
    QVERIFY(main.choosePort(sim.rfc2217()));
    main.setChecked("cbErase", false);
    main.child<QLineEdit>("leFile")->setText(imagePath);

    QElapsedTimer sinceAbort;
    qint64 boxAfterMs = -1;
    int writeAtAbort = -1;
    QString stateAtAbort;
    bool shot = false;
    WhenShown<ProcessDialog> aborter([&](ProcessDialog* d) {
        QProgressBar* write = d->bar("write");
        if (!write || !QTest::qWaitFor([&] { return write->value() >= 3; }, 180000)) {
            d->abort(); // let the job end; the checks below report the failure
            return;
        }
        shot = saveScreenshot(d, "e2e_flashing_dialog.png");
        writeAtAbort = write->value();
        stateAtAbort = d->findChild<QStatusBar*>("statusBar")->currentMessage();
        QAbstractButton* abortButton = d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Abort);
        sinceAbort.start();
        QTest::mouseClick(abortButton, Qt::LeftButton, {}, abortButton->rect().center());
    });
    BoxCatcher boxes([&](const Box&) {
        if (boxAfterMs < 0 && sinceAbort.isValid())
            boxAfterMs = sinceAbort.elapsed();
        return QMessageBox::Ok;
    });
    main.click("pbLumorize");

    QVERIFY(aborter.fired);
    QVERIFY2(writeAtAbort >= 3 && writeAtAbort < 50, qPrintable(QString::number(writeAtAbort)));
    QVERIFY2(stateAtAbort.startsWith("Connected to "), qPrintable(stateAtAbort));
    QVERIFY(shot);
    QVERIFY2(boxes.boxes.size() == 1, qPrintable(describe(boxes.boxes)));
    QCOMPARE(boxes.boxes[0].title, QString("Process aborted"));
    QCOMPARE(boxes.boxes[0].text, QString("The process has been aborted by the user."));
    QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
    // The dialog's wait for the engine is bounded by 2 s; one more second is room for a
    // busy machine to paint and poll. The write itself still had some 20 s to go.
    qInfo("write at %d%% when aborted; closing box %lld ms after the click", writeAtAbort, boxAfterMs);
    QVERIFY2(boxAfterMs >= 0 && boxAfterMs < 3000, qPrintable(QString::number(boxAfterMs)));

    // The engine stops after the block in progress and lets go of the port: the next
    // program to open the same address connects and talks to the chip.
    const RunResult next
        = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub", "read_mac" }, 180000);
    QVERIFY2(next.exitCode == 0, (next.out + next.err).c_str());
    QVERIFY2(next.out.find("MAC: ") != std::string::npos, next.out.c_str());

    // The write did not run to its end.
    QVERIFY(sim.flash().left(image.size()) != patchedForDout4MB(image));
}

// "Send config" and "Get IP" against the firmware console of a chip that booted its
// flash, over the simulator's pseudo-terminal.
void AppEndToEnd::sendConfigAndGetIpOverTheConsole()
{
    QTemporaryDir logs;
    const QString consoleLog = logs.path() + "/console.log";
    QByteArray flash = firmwareImage(8 * 1024, 6);
    flash.append(QByteArray(kFlashBytes - flash.size(), char(0xFF)));
    DevSim sim(DevSim::Options { { "--ip", "10.20.30.40", "--console-log", consoleLog }, flash, "4MB" });

    qputenv("LUMORIZER_EXTRA_PORTS", sim.pty().toUtf8());
    MainWindow main;
    QVERIFY(main.choosePort(sim.pty()));

    // The simulated chip starts in its loader, which does not answer console text:
    // "Get IP" says so after its wait and offers to ask again.
    {
        QString state;
        bool retryEnabled = false;
        WhenShown<DeviceIP> waiter([&](DeviceIP* d) {
            auto* label = d->findChild<QLabel*>("lbState");
            (void)QTest::qWaitFor([&] { return label->text() == "No answer from the device"; }, 30000);
            state = label->text();
            retryEnabled = d->findChild<QPushButton*>("pbRetry")->isEnabled();
            d->reject();
        });
        QElapsedTimer clock;
        clock.start();
        main.click("pbGetIP");
        QVERIFY(waiter.fired);
        QCOMPARE(state, QString("No answer from the device"));
        QVERIFY(retryEnabled);
        QVERIFY2(clock.elapsed() >= DeviceIP::ANSWER_TIMEOUT_MS - 500, qPrintable(QString::number(clock.elapsed())));
    }

    // A run that ends with a hard reset leaves it running the firmware in its flash.
    const RunResult reset = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub", "read_mac" });
    QVERIFY2(reset.exitCode == 0, (reset.out + reset.err).c_str());
    QVERIFY(waitForFirmware(sim.pty()));

    const QString line = "backlog ssid1 HomeNet;password1 s3cret pass;mqtthost 192.168.1.10;mqttport 1883;"
                         "friendlyname Kitchen;Lamp;module 1";
    WhenShown<SendConfigDialog> filler([&](SendConfigDialog* d) {
        d->findChild<QGroupBox*>("gbWifi")->setChecked(true);
        QTest::keyClicks(d->findChild<QLineEdit*>("leAP"), "HomeNet");
        QTest::keyClicks(d->findChild<QLineEdit*>("leAPPwd"), "s3cret pass");
        d->findChild<QGroupBox*>("gbMQTT")->setChecked(true);
        QTest::keyClicks(d->findChild<QLineEdit*>("leBroker"), "192.168.1.10");
        QTest::keyClicks(d->findChild<QLineEdit*>("leFriendlyName"), "Kitchen;Lamp");
        d->findChild<QGroupBox*>("gbModule")->setChecked(true);
        auto* modules = d->findChild<QComboBox*>("cbModule");
        modules->setCurrentIndex(modules->findText("Sonoff Basic"));
        QAbstractButton* save = d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save);
        QTest::mouseClick(save, Qt::LeftButton, {}, save->rect().center());
    });
    BoxCatcher boxes;
    main.click("pbConfig");
    QVERIFY(filler.fired);
    QVERIFY2(boxes.boxes.size() == 1, qPrintable(describe(boxes.boxes)));
    QCOMPARE(boxes.boxes[0].title, QString("Done"));
    QCOMPARE(boxes.boxes[0].text,
        QString("Configuration sent (%1 bytes)\nDevice will restart.").arg(line.toUtf8().size() + 1));
    QCOMPARE(boxes.boxes[0].icon, QMessageBox::Information);

    // The firmware received the line complete, as one console line.
    QByteArray logged;
    (void)QTest::qWaitFor([&] { return (logged = readFile(consoleLog)).contains('\n'); }, 20000);
    QCOMPARE(QString::fromUtf8(logged), line + "\n");

    // Reset again: the boot text (at 74880 baud, garbage at 115200) waits in the port
    // while nobody listens. "Get IP" must not take it for the answer.
    const RunResult reboot = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub", "read_mac" });
    QVERIFY2(reboot.exitCode == 0, (reboot.out + reboot.err).c_str());
    QTest::qWait(3000);

    // "Get IP" opens the port again and shows the address the firmware answers with.
    QString shown;
    bool ipShot = false;
    WhenShown<DeviceIP> reader([&](DeviceIP* d) {
        (void)QTest::qWaitFor([&] { return d->address() != "xx.xx.xx.xx"; }, 30000);
        shown = d->address();
        ipShot = saveScreenshot(d, "e2e_ip_dialog.png");
        QAbstractButton* close = d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close);
        QTest::mouseClick(close, Qt::LeftButton, {}, close->rect().center());
    });
    boxes.boxes.clear();
    main.click("pbGetIP");
    QVERIFY(reader.fired);
    QCOMPARE(shown, QString("10.20.30.40"));
    QVERIFY(ipShot);
    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(describe(boxes.boxes)));

    // The console shows what the firmware prints and sends what the user types.
    QString consoleText;
    bool consoleShot = false;
    WhenShown<ConsoleWindow> typist([&](ConsoleWindow* c) {
        QTest::keyClicks(c->findChild<QLineEdit*>("leInput"), "IPAddress1");
        QTest::keyClick(c->findChild<QLineEdit*>("leInput"), Qt::Key_Return);
        (void)QTest::qWaitFor([&] { return c->shownText().contains("IPAddress1 = (10.20.30.40)"); }, 20000);
        consoleText = c->shownText();
        consoleShot = saveScreenshot(c, "e2e_console.png");
        QTest::keyClick(c, Qt::Key_Escape);
    });
    main.click("pbConsole");
    QVERIFY(typist.fired);
    QVERIFY2(consoleText.contains("IPAddress1 = (10.20.30.40)"), qPrintable(consoleText));
    QVERIFY(consoleShot);
    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(describe(boxes.boxes)));
    // Closed with its window: the port opens again.
    QSerialPort again(sim.pty());
    QVERIFY(again.open(QIODevice::ReadWrite));
}

// Jobs that cannot reach their device or image end with the box that names the cause,
// and nothing is written.
void AppEndToEnd::failuresEndWithTheirOwnBox()
{
    const QByteArray original = randomBytes(kFlashBytes, 9);
    DevSim sim(DevSim::Options { {}, original, "4MB" });
    apptest::HttpServer server;
    server.route("/lumora/release/release.php",
        { 200,
            QString(R"({"release-3.0": [{"binary": "gone.bin", "filesize": 4096, "otaurl": "%1/files/gone.bin"}]})")
                .arg(server.baseUrl())
                .toUtf8(),
            false });
    qputenv("LUMORIZER_BINS_URL", server.baseUrl().toUtf8());

    // An address where nothing listens any more.
    QString deadAddress;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        deadAddress = QString("rfc2217://127.0.0.1:%1").arg(probe.serverPort());
    }
    QTemporaryDir images;
    const QString imagePath = images.path() + "/lumora.bin";
    writeFile(imagePath, firmwareImage(16 * 1024, 10));
    qputenv("LUMORIZER_EXTRA_PORTS", (sim.rfc2217() + "," + deadAddress).toUtf8());

    struct Case {
        const char* name;
        bool feed; // the release image (which the server does not have)
        bool deadPort; // the address where nothing listens
        const char* title;
        QString textStart;
    };
    const Case cases[] = {
        { "no device at the port", false, true, "Error", "Could not open port " + deadAddress },
        { "image not on the server", true, false, "Network error", "" },
    };
    for (const Case& c : cases) {
        MainWindow main;
        QVERIFY(main.choosePort(c.deadPort ? deadAddress : sim.rfc2217()));
        if (c.feed) {
            auto* release = main.child<QRadioButton>("rbRelease");
            QVERIFY(QTest::qWaitFor([&] { return release->isEnabled(); }, 30000));
            main.click("rbRelease");
            QCOMPARE(main.child<QComboBox>("cbFeedBin")->currentText(), QString("gone.bin [4kB]"));
        } else {
            main.child<QLineEdit>("leFile")->setText(imagePath);
        }
        BoxCatcher boxes;
        main.click("pbLumorize");

        qInfo("%s: %s", c.name, qPrintable(describe(boxes.boxes)));
        QVERIFY2(boxes.boxes.size() == 1, qPrintable(QString(c.name) + ": " + describe(boxes.boxes)));
        QCOMPARE(boxes.boxes[0].title, QString(c.title));
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
        QVERIFY2(!boxes.boxes[0].text.isEmpty() && boxes.boxes[0].text.startsWith(c.textStart),
            qPrintable(QString(c.name) + ": " + boxes.boxes[0].text));
        QVERIFY2(!QFile::exists("gone.bin"), c.name);
    }
    QVERIFY(server.requests.contains("/files/gone.bin"));
    QVERIFY2(sim.flash() == original, "the flash changed although no job reached it");
}

// A board without auto-reset that runs its firmware: the engine never reaches the
// loader, and the closing box says what to try.
void AppEndToEnd::notInDownloadModeEndsWithAdvice()
{
    QByteArray flash = firmwareImage(8 * 1024, 11);
    flash.append(QByteArray(kFlashBytes - flash.size(), char(0xFF)));
    DevSim sim(DevSim::Options { {}, flash, "4MB" });
    // A hard reset leaves the chip running its flash; the pty has no modem lines, so
    // nothing brings it back into the loader.
    const RunResult reset = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub", "read_mac" });
    QVERIFY2(reset.exitCode == 0, (reset.out + reset.err).c_str());
    QVERIFY(waitForFirmware(sim.pty()));

    QTemporaryDir images;
    const QString imagePath = images.path() + "/lumora.bin";
    writeFile(imagePath, firmwareImage(16 * 1024, 12));
    qputenv("LUMORIZER_EXTRA_PORTS", sim.pty().toUtf8());
    MainWindow main;
    QVERIFY(main.choosePort(sim.pty()));
    main.setChecked("cbErase", false);
    main.child<QLineEdit>("leFile")->setText(imagePath);

    BoxCatcher boxes;
    main.click("pbLumorize");
    QVERIFY2(boxes.boxes.size() == 1, qPrintable(describe(boxes.boxes)));
    const Box& box = boxes.boxes[0];
    qInfo("%s / %s", qPrintable(box.text), qPrintable(box.informative));
    QCOMPARE(box.title, QString("Error"));
    QVERIFY2(box.text.startsWith("Failed to connect to ESP8266"), qPrintable(box.text));
    QVERIFY2(box.informative.contains("download mode") && box.informative.contains("hold GPIO0 low"),
        qPrintable(box.informative));
    QVERIFY2(box.details.contains("\nConnecting..."), qPrintable(box.details));
    QVERIFY2(sim.flash() == flash, "the flash changed although the chip never answered");
}

// A feed that lists no image: an error, and no engine run.
void AppEndToEnd::emptyFeedIsAnError()
{
    DevSim sim;
    apptest::HttpServer server;
    server.route("/lumora/release/release.php", { 200, R"({"release-4.0": []})", false });
    qputenv("LUMORIZER_BINS_URL", server.baseUrl().toUtf8());
    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());
    MainWindow main;
    QVERIFY(main.choosePort(sim.rfc2217()));
    auto* release = main.child<QRadioButton>("rbRelease");
    QVERIFY(QTest::qWaitFor([&] { return release->isEnabled(); }, 30000));
    main.click("rbRelease");
    QCOMPARE(main.child<QComboBox>("cbFeedBin")->count(), 0);
    main.setChecked("cbBackup", true);

    EngineReports reports;
    bool dialogShown = false;
    WhenShown<ProcessDialog> watcher([&](ProcessDialog*) { dialogShown = true; });
    BoxCatcher boxes;
    main.click("pbLumorize");
    QTest::qWait(300);
    QVERIFY2(boxes.boxes.size() == 1, qPrintable(describe(boxes.boxes)));
    QCOMPARE(boxes.boxes[0].title, QString("Image missing"));
    QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
    QVERIFY(!dialogShown);
    QVERIFY(reports.states.isEmpty());
    QVERIFY(backupFiles().isEmpty());
}

// Abort while the used blocks of a full flash are erased (about 10 s when paced): the
// window keeps running, and a job started right after waits for the port and then
// succeeds.
void AppEndToEnd::abortDuringChipEraseNeverBlocks()
{
    // Old data in every block: erasing the used blocks takes about as long as a chip
    // erase (64 block erases of 150 ms).
    DevSim sim(DevSim::Options { { "--pace" }, QByteArray(4 << 20, '\x5A'), "4MB" });
    QTemporaryDir images;
    const QString imagePath = images.path() + "/small.bin";
    const QByteArray image = firmwareImage(4 * 1024, 13);
    writeFile(imagePath, image);
    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());
    MainWindow main;
    QVERIFY(main.choosePort(sim.rfc2217()));
    main.setChecked("cbSelfReset", true);
    QVERIFY(main.child<QCheckBox>("cbErase")->isChecked());
    main.child<QLineEdit>("leFile")->setText(imagePath);

    StallMonitor stalls;
    bool erasing = false;
    bool logShot = false;
    QString paneText, stageText;
    WhenShown<ProcessDialog> aborter([&](ProcessDialog* d) {
        QProgressBar* erase = d->bar("erase");
        erasing = QTest::qWaitFor([&] { return erase->value() >= 20; }, 180000) && erase->value() < 100;
        QTest::qWait(1000); // well inside the erase
        // The log pane as the user opens it during the erase.
        QTest::mouseClick(d->findChild<QToolButton*>("tbLog"), Qt::LeftButton);
        logShot = saveScreenshot(d, "e2e_log_pane.png");
        paneText = d->findChild<QPlainTextEdit*>("teLog")->toPlainText();
        stageText = d->findChild<QLabel*>("lbStage")->text();
        stalls.restart();
        QAbstractButton* abortButton = d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Abort);
        QTest::mouseClick(abortButton, Qt::LeftButton, {}, abortButton->rect().center());
    });
    auto boxes = std::make_unique<BoxCatcher>();
    main.click("pbLumorize");
    QTest::qWait(500);
    const double worstAtAbort = stalls.worstMs();
    const double busyAtAbort = stalls.worstBusyMs();
    qInfo("window thread from the abort click to the closing box: longest stall %.1f ms, at most %.1f ms of it busy",
        worstAtAbort, busyAtAbort);
    QVERIFY(aborter.fired);
    QVERIFY(erasing);
    QVERIFY(logShot);
    QVERIFY2(paneText.contains("Chip is ESP8266EX\n") && paneText.contains("Erasing the used blocks of the flash"),
        qPrintable(paneText));
    QCOMPARE(stageText, QString("Erasing"));
    QVERIFY2(boxes->boxes.size() == 1, qPrintable(describe(boxes->boxes)));
    QCOMPARE(boxes->boxes[0].title, QString("Process aborted"));
    // Before, the window waited up to 2 s for the engine here.
    QVERIFY2(busyAtAbort < 100 * kSlowdown, qPrintable(QString::number(busyAtAbort)));
    QVERIFY2(worstAtAbort < 500 * kSlowdown, qPrintable(QString::number(worstAtAbort)));

    // The next job, at once: it waits until the old engine call has let go of the port.
    main.setChecked("cbErase", false);
    boxes.reset();
    QString waitingText;
    QStringList bars;
    WhenShown<ProcessDialog> watcher([&](ProcessDialog* d) {
        QTest::qWait(100);
        waitingText = d->findChild<QStatusBar*>("statusBar")->currentMessage();
    });
    BoxCatcher doneBoxes([&](const Box&) {
        bars = barsAtClose(*main.w);
        return QMessageBox::Ok;
    });
    stalls.restart();
    main.click("pbLumorize");
    qInfo("window thread in the job after the abort: longest stall %.1f ms, at most %.1f ms of it busy",
        stalls.worstMs(), stalls.worstBusyMs());
    QVERIFY2(doneBoxes.boxes.size() == 1, qPrintable(describe(doneBoxes.boxes)));
    QCOMPARE(doneBoxes.boxes[0].title, QString("Done"));
    // The engine stops within the block erase in progress, so the next job may find the
    // port free already or wait for it briefly.
    QVERIFY2(waitingText == "Waiting for the previous job to end..." || waitingText == "Connecting...",
        qPrintable(waitingText));
    QCOMPARE(bars, QStringList({ "write=100" }));
    QVERIFY(sim.flash().left(image.size()) == patchedForDout4MB(image));
}

// The port list as the system would describe USB adapters (a fake provider stands in
// for the machine's ports), with its popup open.
void AppEndToEnd::portListWithDescriptions()
{
    QList<PortEntry> ports = {
        { "ttyS0", "/dev/ttyS0", "", 0, 0, false },
        { "ttyS1", "/dev/ttyS1", "", 0, 0, false },
        { "ttyUSB0", "/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller", 0x10C4, 0xEA60, true },
    };
    setPortProvider([&] { return ports; });
    MainWindow main;
    auto* cbx = main.child<QComboBox>("cbxPort");
    QCOMPARE(cbx->currentText(), QString("ttyUSB0 - CP2102 USB to UART Bridge Controller [10c4:ea60]"));
    ports << PortEntry { "ttyUSB1", "/dev/ttyUSB1", "USB2.0-Serial", 0x1A86, 0x7523, true };
    QVERIFY(QTest::qWaitFor([&] { return cbx->count() == 4; }, 10000));
    QCOMPARE(*main.w->selectedPort(), QString("/dev/ttyUSB0"));
    cbx->showPopup();
    QTest::qWait(300);
    const QPixmap shot = main.w->screen()->grabWindow(0);
    const QRect area = main.w->frameGeometry().united(cbx->view()->window()->frameGeometry()).adjusted(-5, -5, 5, 5);
    QVERIFY(shot.copy(area).save(shotPath("e2e_port_list.png")));
    cbx->hidePopup();
    setPortProvider({});
}

// A flasher stub that crashes as it starts (devsim's --stub-fails): the write goes on
// through the ROM loader, without the chosen chip erase, and the image arrives whole.
void AppEndToEnd::stubThatNeverStartsWritesThroughTheRom()
{
    const QByteArray original = randomBytes(kFlashBytes, 14);
    DevSim sim(DevSim::Options { { "--stub-fails" }, original, "4MB" });
    QTemporaryDir images;
    const QString imagePath = images.path() + "/lumora.bin";
    const QByteArray image = firmwareImage(40 * 1024 + 100, 15);
    writeFile(imagePath, image);

    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());
    MainWindow main;
    QVERIFY(main.choosePort(sim.rfc2217()));
    QVERIFY(main.child<QCheckBox>("cbErase")->isChecked());
    QVERIFY(!main.child<QCheckBox>("cbSelfReset")->isChecked());
    main.child<QLineEdit>("leFile")->setText(imagePath);

    EngineReports reports;
    QString log;
    BoxCatcher boxes([&](const Box&) {
        if (auto* d = main.w->findChild<ProcessDialog*>())
            log = d->logText();
        return QMessageBox::Ok;
    });
    main.click("pbLumorize");

    // The power-cycle prompt before the ROM loader run (the device does not reset
    // itself), then success.
    QVERIFY2(boxes.boxes.size() == 2, qPrintable(describe(boxes.boxes)));
    QCOMPARE(boxes.boxes[0].title, QString(kPrompt));
    QCOMPARE(boxes.boxes[1].title, QString("Done"));
    QCOMPARE(boxes.boxes[1].text,
        QString("Process successful! Power cycle the device.\n\nWritten through the ROM loader (the flasher stub did "
                "not start): no chip erase, not verified"));
    QVERIFY2(log.contains("Running stub...\n"
                          "The flasher stub did not start (Timed out waiting for packet header). The job goes on "
                          "with the chip's ROM loader: slower, uncompressed, at 115200 baud.\n"
                          "The chip erase is left out: the ROM loader erases exactly the sectors it writes."),
        qPrintable(log));
    QVERIFY2(log.endsWith("The ROM loader cannot read the flash back, so the written image was not verified."),
        qPrintable(log));
    // Connected, reset for a second upload of the stub (the job has retries, and a
    // damaged upload leaves no other sign), then reset for the ROM loader run.
    QCOMPARE(reports.states.count("Connecting..."), 3);
    QVERIFY2(log.contains("The flasher stub did not start (Timed out waiting for packet header); uploading it again"),
        qPrintable(log));
    QVERIFY(reports.progress["erase"].isEmpty());
    QVERIFY(!reports.progress["write"].isEmpty() && reports.progress["write"].last() == 100);

    // In the flash: the patched image, the rest of its last sector erased (the ROM
    // loader cannot read it to keep it), and everything after that as it was.
    const QByteArray flash = sim.flash();
    const QByteArray expected = patchedForDout4MB(image);
    const int sectorEnd = (expected.size() + 4095) / 4096 * 4096;
    QVERIFY2(flash.left(expected.size()) == expected, "the flash does not hold the patched image");
    QCOMPARE(flash.mid(expected.size(), sectorEnd - expected.size()), QByteArray(sectorEnd - expected.size(), '\xFF'));
    QVERIFY2(flash.mid(sectorEnd) == original.mid(sectorEnd), "the flash after the image changed: it was erased");

    // Read back by a working chip (its stub starts) on the same flash.
    sim.stop();
    DevSim reader(DevSim::Options { {}, flash, "4MB" });
    const QString readBack = QDir::current().filePath("readback.bin");
    const RunResult r = runRomflash({ "--chip", "esp8266", "--port", reader.rfc2217(), "--baud", "921600", "read_flash",
        "0", QString::number(expected.size()), readBack });
    QVERIFY2(r.exitCode == 0, (r.out + r.err).c_str());
    QVERIFY2(r.out.find("Stub running...") != std::string::npos, r.out.c_str());
    QVERIFY2(readFile(readBack) == expected, "the image read back differs from the one written");
}

// The same stub with a backup chosen: the backup cannot be made without it, so the job
// ends at once with a box that says so, and the flash is untouched.
void AppEndToEnd::stubThatNeverStartsEndsABackupJob()
{
    const QByteArray original = randomBytes(kFlashBytes, 16);
    DevSim sim(DevSim::Options { { "--stub-fails" }, original, "4MB" });
    QTemporaryDir images;
    const QString imagePath = images.path() + "/lumora.bin";
    writeFile(imagePath, firmwareImage(16 * 1024, 17));

    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());
    MainWindow main;
    QVERIFY(main.choosePort(sim.rfc2217()));
    main.setChecked("cbBackup", true);
    main.child<QComboBox>("cbxBackupSize")->setCurrentIndex(1); // 1MB
    main.child<QLineEdit>("leFile")->setText(imagePath);

    EngineReports reports;
    BoxCatcher boxes;
    main.click("pbLumorize");

    QVERIFY2(boxes.boxes.size() == 1, qPrintable(describe(boxes.boxes)));
    const Box& box = boxes.boxes[0];
    qInfo("%s / %s", qPrintable(box.text), qPrintable(box.informative));
    QCOMPARE(box.title, QString("Error"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.text,
        QString("The flasher stub did not start (Timed out waiting for packet header). The backup needs it, so the "
                "job ended before anything was written."));
    QVERIFY2(box.informative.contains("Save original firmware") && !box.informative.contains("download mode"),
        qPrintable(box.informative));
    // Connected, and reset once for a second upload; no ROM-loader session after that.
    QCOMPARE(reports.states.count("Connecting..."), 2);
    QVERIFY(reports.progress["write"].isEmpty());
    QVERIFY(backupFiles().isEmpty());
    QVERIFY2(sim.flash() == original, "the flash changed although the job ended before writing");
}

namespace {

// The fields of one CSV line (quoted fields may hold commas and doubled quotes).
QStringList csvFields(const QString& line)
{
    QStringList fields;
    QString field;
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"')
                field += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields << field;
            field.clear();
        } else {
            field += c;
        }
    }
    fields << field;
    return fields;
}

// A version 1 image as the engine leaves it for DOUT on a flash of the given size code.
QByteArray patchedForDout(QByteArray image, quint8 sizeCode)
{
    image[2] = char(0x03);
    image[3] = char(sizeCode | (quint8(image[3]) & 0x0F));
    return image;
}

} // namespace

// Four paced boards from the several-boards window, started together with a backup of
// the whole flash each: three of them (flash of 2MB, 4MB and 512KB, so that they reach
// their stages at different times) end verified with their backups named by MAC, the
// fourth, whose stub never starts, fails with its advice, and the record holds one line
// per board. The window thread's busy time is measured while they run.
void AppEndToEnd::severalBoardsAtOnce()
{
    struct Board {
        QString mac;
        QString flashSize;
        quint8 sizeCode;
        bool faulty;
    };
    const QList<Board> boards {
        { "18:fe:34:00:00:01", "2MB", 0x30, false },
        { "18:fe:34:00:00:02", "4MB", 0x40, false },
        { "18:fe:34:00:00:03", "512KB", 0x00, false },
        { "18:fe:34:00:00:04", "1MB", 0x20, true },
    };
    std::vector<std::unique_ptr<DevSim>> sims;
    QList<QByteArray> originals;
    QStringList ports;
    for (int i = 0; i < boards.size(); ++i) {
        const qint64 bytes
            = boards[i].flashSize == "512KB" ? 512 * 1024 : (boards[i].flashSize.chopped(2).toInt() << 20);
        originals << randomBytes(int(bytes), 60 + i);
        QStringList args { "--pace", "--mac", boards[i].mac.toUpper() };
        if (boards[i].faulty)
            args << "--stub-fails";
        sims.push_back(std::make_unique<DevSim>(DevSim::Options { args, originals[i], boards[i].flashSize }));
        ports << sims.back()->rfc2217();
    }
    QTemporaryDir images;
    const QString imagePath = images.path() + "/lumora.bin";
    const QByteArray image = firmwareImage(300 * 1024, 70);
    writeFile(imagePath, image);

    qputenv("LUMORIZER_EXTRA_PORTS", ports.join(';').toUtf8());
    MainWindow main;
    main.child<QLineEdit>("leFile")->setText(imagePath);
    main.setChecked("cbBackup", true);
    main.child<QComboBox>("cbxBackupSize")->setCurrentIndex(0); // "Auto": the whole flash

    QStringList stagesAtShot, outcomes, stages;
    bool allEnded = false, fourStages = false, shot = false;
    double busyMs = -1, stallMs = -1;
    QString recordShown;
    WhenShown<SeveralBoardsWindow> driver([&](SeveralBoardsWindow* w) {
        auto* table = w->findChild<QTableWidget*>("twBoards");
        auto cell = [&](int board, int column) {
            const int row = w->rowOf(ports[board]);
            return row < 0 || !table->item(row, column) ? QString("(no row)") : table->item(row, column)->text();
        };
        recordShown = w->findChild<QLabel*>("lbRecord")->text();
        for (int i = 0; i < boards.size(); ++i)
            table->item(w->rowOf(ports[i]), SeveralBoardsWindow::PortColumn)->setCheckState(Qt::Checked);
        StallMonitor stalls;
        QTest::mouseClick(w->findChild<QPushButton*>("pbStart"), Qt::LeftButton);
        // The small flash is done, the 2MB one writing, the 4MB one still reading its
        // backup, the faulty one failed: four rows in four stages.
        fourStages = QTest::qWaitFor(
            [&] {
                return cell(2, SeveralBoardsWindow::StageColumn) == "Done"
                    && cell(0, SeveralBoardsWindow::StageColumn) == stageName(Stage::Writing)
                    && cell(1, SeveralBoardsWindow::StageColumn) == stageName(Stage::ReadingBackup)
                    && cell(3, SeveralBoardsWindow::OutcomeColumn).startsWith("Failed");
            },
            300000);
        double busy = stalls.worstBusyMs(), stall = stalls.worstMs();
        for (int i = 0; i < boards.size(); ++i)
            stagesAtShot << cell(i, SeveralBoardsWindow::StageColumn);
        // Grabbing the picture is the test's own work on the window thread.
        shot = saveScreenshot(w, "several_boards.png");
        stalls.restart();
        allEnded = QTest::qWaitFor([&] { return w->running() == 0; }, 600000);
        busyMs = qMax(busy, stalls.worstBusyMs());
        stallMs = qMax(stall, stalls.worstMs());
        for (int i = 0; i < boards.size(); ++i) {
            stages << cell(i, SeveralBoardsWindow::StageColumn);
            outcomes << cell(i, SeveralBoardsWindow::OutcomeColumn);
        }
        w->reject();
    });
    main.click("pbSeveral");
    QVERIFY(driver.fired);
    qInfo("stages at the picture: %s", qPrintable(stagesAtShot.join(" | ")));
    qInfo("window thread while the boards ran: longest stall %.1f ms, at most %.1f ms of it busy", stallMs, busyMs);
    QVERIFY2(fourStages, qPrintable(stagesAtShot.join(" | ")));
    QVERIFY(shot);
    QVERIFY(allEnded);
    // How long the window thread held on is printed above for people to read, not
    // asserted: on a slower machine the same work takes longer.
    QVERIFY(busyMs >= 0);

    const QString record = QDir::current().absoluteFilePath(RECORD_FILE);
    QCOMPARE(recordShown, "Record: " + record);
    const QStringList lines = QString::fromUtf8(readFile(record)).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1 + boards.size());
    QCOMPARE(csvFields(lines[0]), recordHeader());
    QMap<QString, QStringList> byMac;
    for (const QString& line : lines.mid(1)) {
        const QStringList fields = csvFields(line);
        QCOMPARE(fields.size(), recordHeader().size());
        byMac[fields[recordHeader().indexOf("mac")].toLower()] = fields;
    }
    const QString md5 = QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex();
    auto column
        = [&](const QString& mac, const char* name) { return byMac.value(mac).value(recordHeader().indexOf(name)); };

    for (int i = 0; i < boards.size(); ++i) {
        const Board& b = boards[i];
        QVERIFY2(byMac.contains(b.mac), qPrintable(lines.join('\n')));
        QCOMPARE(column(b.mac, "port"), ports[i]);
        QCOMPARE(column(b.mac, "chip"), QString("ESP8266EX"));
        QCOMPARE(column(b.mac, "image"), QString("lumora.bin"));
        QCOMPARE(column(b.mac, "image_md5"), md5);
        if (b.faulty) {
            QCOMPARE(
                outcomes[i], "Failed: " + failureHint(romflash::api::ErrorKind::StubDidNotStart, Stage::Connecting));
            QCOMPARE(column(b.mac, "outcome"), QString("failed"));
            QVERIFY2(column(b.mac, "message").startsWith("The flasher stub did not start"),
                qPrintable(column(b.mac, "message")));
            QCOMPARE(column(b.mac, "backup_file"), QString());
            QVERIFY2(sims[i]->flash() == originals[i], "the faulty board's flash changed");
            continue;
        }
        QCOMPARE(stages[i], QString("Done"));
        QCOMPARE(outcomes[i], "Done, MAC " + b.mac);
        QCOMPARE(column(b.mac, "outcome"), QString("done"));
        QCOMPARE(column(b.mac, "flash_size"), b.flashSize);
        QVERIFY2(column(b.mac, "flash_id").startsWith("0x"), qPrintable(column(b.mac, "flash_id")));
        QVERIFY(column(b.mac, "seconds").toDouble() > 1.0);
        // Each backup under its own MAC holds that board's old flash.
        const QString backup = column(b.mac, "backup_file");
        QVERIFY2(
            QFileInfo(backup).fileName().startsWith("backup_" + QString(b.mac).remove(':') + "_"), qPrintable(backup));
        QVERIFY2(readFile(backup) == originals[i], qPrintable("the backup differs from the old flash: " + backup));
        // The flash holds the image and nothing else.
        const QByteArray flash = sims[i]->flash();
        const QByteArray expected = patchedForDout(image, b.sizeCode);
        QVERIFY2(flash.left(expected.size()) == expected, qPrintable("board " + b.mac + " does not hold the image"));
        QVERIFY2(flash.mid(expected.size()) == QByteArray(flash.size() - expected.size(), '\xFF'),
            qPrintable("board " + b.mac + " kept old data after the image"));
    }
    QCOMPARE(QDir::current().entryList({ "backup_*.bin" }, QDir::Files).size(), 3);
}

int main(int argc, char** argv)
{
    // Real windows on a private X server, unless the caller names a display to use.
    std::unique_ptr<e2e::XServer> xserver;
    if (qEnvironmentVariableIsEmpty("LUMORIZER_E2E_DISPLAY")) {
        xserver = std::make_unique<e2e::XServer>();
    } else {
        qputenv("DISPLAY", qgetenv("LUMORIZER_E2E_DISPLAY"));
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("QT_QPA_PLATFORMTHEME"); // Qt's own file chooser, which a test can drive

    int status;
    {
        QApplication app(argc, argv);
        apptest::setUpApplication(app);
        app.setQuitOnLastWindowClosed(false);
        AppEndToEnd test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "test_app_e2e.moc"
