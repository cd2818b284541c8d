// The main window: widgets and their state rules, the port list, the image source
// modes with the two feeds, the file chooser, and the closing box of a job.
#include "harness.h"
#include "lumorizer.h"
#include "processdialog.h"
#include "support.h"
#include "utils.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QThread>
#include <atomic>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace lumorizer;
using apptest::BoxCatcher;
using apptest::child;

namespace {

// Returns the item texts from top to bottom, so that one QCOMPARE against a QStringList checks the
// wording, the order and the number of entries together.
QStringList comboTexts(QComboBox* combo)
{
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

// %BASE% stands for the server's address, which is known only at run time; FeedServer fills it in.
// The two file sizes test the rounding to kB, and the second release, with old.bin, must not show
// up in the image list.
const QByteArray RELEASE_FEED = R"({"release-10.1": [
  {"binary": "lumora.bin", "filesize": 583680, "otaurl": "%BASE%/lumora/release/lumora.bin"},
  {"binary": "lumora-lite.bin", "filesize": 1023, "otaurl": "%BASE%/lumora/release/lumora-lite.bin"}
], "release-10.0": [{"binary": "old.bin", "filesize": 1, "otaurl": "x"}]})";
// The odd capitals test how the caption is built, and the empty array gives a feed that arrives
// properly but offers no image.
const QByteArray DEVELOPMENT_FEED = R"({"dev-11.0-nIGHTLY": []})";

// Serves both feeds and one image on this machine and points LUMORIZER_BINS_URL at itself. Create
// it before the window that is to use it: locals are destroyed in reverse order, so the server
// then also outlives that window.
struct FeedServer {
    apptest::HttpServer http;
    QByteArray image = apptest::imageBytes();
    FeedServer()
    {
        // A copy, because RELEASE_FEED is const and each server puts its own address into the
        // text.
        QByteArray release = RELEASE_FEED;
        release.replace("%BASE%", http.baseUrl().toUtf8());
        http.route("/lumora/release/release.php", { 200, release, false });
        http.route("/lumora/development.php", { 200, DEVELOPMENT_FEED, false });
        // Of the images named in the release feed only this one gets a route. lumora-lite.bin is
        // listed but has none, which abortedAndNetworkBoxes() relies on.
        http.route("/lumora/release/lumora.bin", { 200, image, false });
        qputenv("LUMORIZER_BINS_URL", http.baseUrl().toUtf8());
    }
    // Puts back the address that init() sets, so that a window created after this server is gone
    // does not ask for feeds at an address nobody serves.
    ~FeedServer() { qputenv("LUMORIZER_BINS_URL", "http://127.0.0.1:9"); }
};

// Offers the simulator's port in the list and selects it.
void selectPort(Lumorizer& w, const QString& port)
{
    // The variable has to be set before refreshPorts(), which builds the list from it. If the port
    // is still not listed, findData() gives -1, the combo box ends up with no selection, and the
    // check below notices.
    qputenv("LUMORIZER_EXTRA_PORTS", port.toUtf8());
    w.refreshPorts();
    auto* ports = child<QComboBox>(&w, "cbxPort");
    ports->setCurrentIndex(ports->findData(port));
    // A QVERIFY here would only return from this helper and let the test run on with the wrong
    // port, so qFatal ends the whole program instead.
    if (w.selectedPort() != port)
        qFatal("port %s not offered", qPrintable(port));
}

bool feedsArrived(QWidget* w)
{
    // Runs the event loop until both feed buttons are enabled, for at most 20 seconds. The buttons
    // are enabled after a failed fetch too, as unreachableFeeds() shows, so true means that both
    // requests have ended, not that they brought data. On a timeout the result is false, so
    // callers wrap the call in QVERIFY.
    return QTest::qWaitFor(
        [w] {
            return child<QRadioButton>(w, "rbRelease")->isEnabled()
                && child<QRadioButton>(w, "rbDevelopment")->isEnabled();
        },
        20000);
}

} // namespace

// Qt Test finds the private slots through the meta object and runs them in the order of their
// declaration. initTestCase() runs once at the start and init() before each test function and each
// data row. A slot ending in _data supplies the rows for the slot of the same name without the
// ending.
class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void layoutAndStartState();
    void portListOrderAndRefresh();
    void backupSizeFollowsCheckBox();
    void feedsFillTheImageList();
    void unreachableFeeds();
    void imagePathMissing();
    void closingBoxes_data();
    void closingBoxes();
    void onlineImageJob();
    void abortedAndNetworkBoxes();
    void fileChooser();
    void jobIsCheckedBeforeItStarts_data();
    void jobIsCheckedBeforeItStarts();
    void portsWithDescriptions();
    void modeSwitchKeepsTheWindowSize();
    void quitClosesWindow();

private:
    // A member rather than a local of initTestCase(), so that the directory object lives as long
    // as the test object and covers all the test functions.
    std::unique_ptr<apptest::ScratchDir> scratch_;
};

void MainWindowTest::initTestCase()
{
    scratch_ = std::make_unique<apptest::ScratchDir>();
}

void MainWindowTest::init()
{
    // Jobs store the image path and the line rate in this file. Without the removal, a test that
    // expects an empty path or the default rate would depend on the tests run before it.
    QFile::remove(SETTINGS_FILE);
    qunsetenv("LUMORIZER_EXTRA_PORTS");
    // Tests that need working feeds create a FeedServer afterwards, which replaces this address.
    qputenv("LUMORIZER_BINS_URL", "http://127.0.0.1:9");
}

void MainWindowTest::layoutAndStartState()
{
    Lumorizer w;
    // isVisible() is true only if all parents are shown as well, so the visibility checks below
    // need the window on the screen. The heights and positions checked further down also need a
    // finished layout.
    w.show();
    QCOMPARE(w.windowTitle(), QString("Lumorizer 1.2"));
    QCOMPARE(w.minimumWidth(), 480);
    QCOMPARE(w.findChild<QLabel*>("lbBanner")->pixmap(Qt::ReturnByValue).size(), QSize(480, 109));

    auto* rbFile = child<QRadioButton>(&w, "rbFile");
    QVERIFY(rbFile->isChecked() && rbFile->isEnabled());
    QVERIFY(!child<QRadioButton>(&w, "rbRelease")->isEnabled());
    QVERIFY(!child<QRadioButton>(&w, "rbDevelopment")->isEnabled());
    QVERIFY(child<QWidget>(&w, "wFile")->isVisible());
    // The image list shares its place with the file row: it stays hidden and disabled until a feed
    // is selected.
    QVERIFY(!child<QComboBox>(&w, "cbFeedBin")->isVisible());
    QVERIFY(!child<QComboBox>(&w, "cbFeedBin")->isEnabled());
    QVERIFY(child<QCheckBox>(&w, "cbErase")->isChecked());
    QVERIFY(!child<QCheckBox>(&w, "cbBackup")->isChecked());
    QVERIFY(!child<QCheckBox>(&w, "cbSelfReset")->isChecked());
    QVERIFY(!child<QComboBox>(&w, "cbxBackupSize")->isEnabled());
    // Other tests select entries of this list by index, so the order matters: 0 is "Auto", 2 is
    // "2MB" and 4 is "8MB".
    QCOMPARE(comboTexts(child<QComboBox>(&w, "cbxBackupSize")),
        (QStringList { "Auto", "1MB", "2MB", "4MB", "8MB", "16MB" }));
    QCOMPARE(child<QComboBox>(&w, "cbxBackupSize")->currentText(), QString("Auto"));
    // onlineImageJob() picks index 0 and expects 115200 to be stored, so a new rate put in front
    // would break that test.
    QCOMPARE(comboTexts(child<QComboBox>(&w, "cbxBaud")),
        (QStringList { "115200", "230400", "460800", "921600", "1500000", "2000000" }));
    // This is the default rate, since init() has removed any stored one.
    QCOMPARE(child<QComboBox>(&w, "cbxBaud")->currentText(), QString("921600"));
    QCOMPARE(child<QLineEdit>(&w, "leFile")->text(), QString());
    QVERIFY(child<QLineEdit>(&w, "leFile")->isReadOnly());
    QCOMPARE(child<QLineEdit>(&w, "leFile")->placeholderText(), QString("Click \"Open\" to select the image"));

    struct ButtonRule {
        const char* name;
        const char* caption;
        const char* style;
        int width; // 0: not fixed
    };
    const ButtonRule rules[] = {
        { "pbLumorize", "Lumorize!", "background-color: #223579;", 0 },
        { "pbConfig", "Send config", "background-color: #571054;", 0 },
        { "pbGetIP", "Get IP", "background-color: #2a8a26;", 75 },
        { "pbQuit", "Quit", "background-color: #c91017;", 50 },
    };
    for (const ButtonRule& rule : rules) {
        auto* b = child<QPushButton>(&w, rule.name);
        QCOMPARE(b->text(), QString(rule.caption));
        QCOMPARE(b->styleSheet(), QString(rule.style));
        QCOMPARE(b->height(), 50);
        // Only buttons with a fixed width are checked; the others may take whatever width the
        // layout gives them.
        if (rule.width)
            QCOMPARE(b->width(), rule.width);
    }
    // Groups in the order port, backup, image.
    QList<QGroupBox*> groups = w.findChildren<QGroupBox*>(QString(), Qt::FindDirectChildrenOnly);
    // findChildren() returns the groups in the order of the object tree, which need not be the
    // order on the screen, so they are sorted by their y position first.
    std::sort(groups.begin(), groups.end(), [](QGroupBox* a, QGroupBox* b) { return a->y() < b->y(); });
    QStringList titles;
    for (QGroupBox* g : groups)
        titles << g->title();
    QCOMPARE(titles, (QStringList { "Select port", "Backup", "Select image" }));
}

void MainWindowTest::portListOrderAndRefresh()
{
    // Mixes both separators, a blank after the comma and an empty entry between two semicolons.
    // Four names must come out, trimmed and without an empty one.
    qputenv("LUMORIZER_EXTRA_PORTS", "COM1;COM3, COM9;;COM10");
    Lumorizer w;
    auto* cbx = child<QComboBox>(&w, "cbxPort");
    QStringList com;
    // The machine running the test may have ports of its own in the list, so only the names given
    // above are compared.
    for (const QString& t : comboTexts(cbx))
        if (t.startsWith("COM"))
            com << t;
    // The order is descending by text, not by number: "COM10" sorts below "COM3" because '1' comes
    // before '3'. By number COM10 would come first.
    QCOMPARE(com, (QStringList { "COM9", "COM3", "COM10", "COM1" }));
    QCOMPARE(cbx->currentIndex(), 0);
    const int com3 = cbx->findText("COM3");
    QCOMPARE(cbx->itemData(com3).toString(), QString("COM3"));

    // Moves away from the first entry so that the effect of the refresh can be seen.
    cbx->setCurrentIndex(com3);
    QCOMPARE(*w.selectedPort(), QString("COM3"));
    QTest::mouseClick(child<QPushButton>(&w, "pbRefresh"), Qt::LeftButton);
    // A press of the refresh button goes back to the first entry, although COM3 is still offered.
    QCOMPARE(cbx->currentIndex(), 0);
    QCOMPARE(*w.selectedPort(), cbx->itemData(0).toString());
}

void MainWindowTest::backupSizeFollowsCheckBox()
{
    Lumorizer w;
    auto* backup = child<QCheckBox>(&w, "cbBackup");
    auto* size = child<QComboBox>(&w, "cbxBackupSize");
    backup->click();
    QVERIFY(size->isEnabled());
    // Index 4 is "8MB". Any entry other than the first would do, as it shows that switching the
    // backup off and on neither loses nor resets the choice.
    size->setCurrentIndex(4);
    backup->click();
    QVERIFY(!size->isEnabled());
    QCOMPARE(size->currentIndex(), 4);
    backup->click();
    QVERIFY(size->isEnabled());
    QCOMPARE(size->currentIndex(), 4);
}

void MainWindowTest::feedsFillTheImageList()
{
    FeedServer server;
    QTemporaryDir statsDir;
    const QString stats = statsDir.filePath("stats");
    DevSim sim(DevSim::Options { { "--stats", stats }, {}, "4MB" });
    Lumorizer w;
    w.show();
    QVERIFY(feedsArrived(&w));
    selectPort(w, sim.rfc2217());
    // The exact list shows that each feed was fetched once, the release feed first, and that no
    // image is downloaded before a job asks for it.
    QCOMPARE(server.http.requests, (QStringList { "/lumora/release/release.php", "/lumora/development.php" }));

    auto* rbRelease = child<QRadioButton>(&w, "rbRelease");
    auto* rbDevelopment = child<QRadioButton>(&w, "rbDevelopment");
    auto* list = child<QComboBox>(&w, "cbFeedBin");
    QCOMPARE(rbRelease->text(), QString("Release")); // caption changes only on selection

    QTest::mouseClick(rbRelease, Qt::LeftButton);
    QCOMPARE(w.mode, 1);
    // The caption is made from the feed's key: "release-10.1" becomes "Release 10.1".
    QCOMPARE(rbRelease->text(), QString("Release 10.1"));
    QVERIFY(list->isVisible() && list->isEnabled());
    QVERIFY(!child<QWidget>(&w, "wFile")->isVisible());
    // Sizes are cut down to whole kB: 583680 / 1024 is exactly 570, while 1023 bytes give 0. Two
    // entries in all also show that release-10.0 is left out.
    QCOMPARE(comboTexts(list), (QStringList { "lumora.bin [570kB]", "lumora-lite.bin [0kB]" }));
    // The item data carries the download address, with the server's real address in place of
    // %BASE%.
    QCOMPARE(list->itemData(1).toString(), server.http.baseUrl() + "/lumora/release/lumora-lite.bin");

    list->setCurrentIndex(1);
    QTest::mouseClick(rbRelease, Qt::LeftButton); // again: refilled, first entry current
    QCOMPARE(list->currentIndex(), 0);
    QCOMPARE(list->count(), 2);
    // Selects the second entry again, so that an unwanted refill by the next click would show as a
    // jump back to index 0.
    list->setCurrentIndex(1);

    QTest::mouseClick(rbDevelopment, Qt::LeftButton); // empty feed: list untouched
    QCOMPARE(w.mode, 2);
    // The key "dev-11.0-nIGHTLY" has its dashes turned into blanks and each word written with a
    // capital first and small letters after it.
    QCOMPARE(rbDevelopment->text(), QString("Dev 11.0 Nightly"));
    QCOMPARE(comboTexts(list), (QStringList { "lumora.bin [570kB]", "lumora-lite.bin [0kB]" }));
    QCOMPARE(list->currentIndex(), 1);
    QVERIFY(list->isEnabled());

    QTest::mouseClick(child<QRadioButton>(&w, "rbFile"), Qt::LeftButton);
    QCOMPARE(w.mode, 0);
    QVERIFY(child<QWidget>(&w, "wFile")->isVisible());
    QVERIFY(!list->isVisible());
    QCOMPARE(server.http.requests.size(), 2); // selections never fetch again
}

void MainWindowTest::unreachableFeeds()
{
    // LUMORIZER_BINS_URL points at a closed port (init()).
    Lumorizer w;
    w.show();
    // The buttons become usable even though both requests fail; the failure is reported only when
    // one of them is clicked.
    QVERIFY(feedsArrived(&w));
    for (const char* name : { "rbRelease", "rbDevelopment" }) {
        // A new catcher for each button, so that boxes[0] belongs to this click and a second box
        // would be noticed.
        BoxCatcher catcher;
        auto* radio = child<QRadioButton>(&w, name);
        // Kept for the comparison at the end: a feed that failed must not change the caption of
        // its button.
        const QString caption = radio->text();
        QTest::mouseClick(radio, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !catcher.boxes.isEmpty(); }, 10000));
        QCOMPARE(catcher.boxes.size(), 1);
        QCOMPARE(catcher.boxes[0].title, QString("Error"));
        QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
        // Nothing arrived from the closed port.
        QCOMPARE(catcher.boxes[0].text, QString("Cannot load bin data:\nmissing value"));
        // ... and why nothing arrived.
        QVERIFY2(catcher.boxes[0].informative.startsWith("The image server could not be reached (")
                && catcher.boxes[0].informative.contains("refused"),
            qPrintable(catcher.boxes[0].informative));
        // The failed selection is undone completely: the button, the mode and the visible row are
        // all back at the local file.
        QVERIFY(child<QRadioButton>(&w, "rbFile")->isChecked());
        QCOMPARE(w.mode, 0);
        QVERIFY(child<QWidget>(&w, "wFile")->isVisible());
        QVERIFY(!child<QComboBox>(&w, "cbFeedBin")->isVisible());
        QCOMPARE(radio->text(), caption);
    }
}

void MainWindowTest::imagePathMissing()
{
    Lumorizer w;
    BoxCatcher catcher;
    // The path is empty here because init() removed the settings file, from which the window would
    // otherwise take the last image.
    QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].title, QString("Image path missing"));
    QCOMPARE(catcher.boxes[0].text, QString("Select a binary to write, or select a different mode."));
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
    // The check comes before anything is stored, so a refused start leaves no image path behind.
    QVERIFY(!w.settings.contains("bin_file"));
}

void MainWindowTest::closingBoxes_data()
{
    // The values of each row below must follow the order and the types of these columns. The icon
    // is stored as an int, hence the casts in the rows.
    QTest::addColumn<QStringList>("chip"); // the simulator's options
    QTest::addColumn<bool>("selfReset");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text"); // %1: the port
    QTest::addColumn<QString>("advice"); // a part of the advice below the text

    // An empty advice marks a job that succeeds; closingBoxes() uses it to choose between checking
    // the flash and checking the error details.
    QTest::newRow("done, self-resetting") << QStringList() << true << int(QMessageBox::Information) << "Done"
                                          << "Process successful!"
                                          << "";
    QTest::newRow("done, power cycle") << QStringList() << false << int(QMessageBox::Information) << "Done"
                                       << "Process successful! Power cycle the device."
                                       << "";
    // The chip refuses the start of the compressed write.
    QTest::newRow("engine error") << QStringList { "--fail-command", "0x10:1+" } << false << int(QMessageBox::Critical)
                                  << "Error"
                                  << "Failed to enter compressed flash mode (result was 01C4)"
                                  << "The flash was left partly written";
    // The chip's side of the line goes away in the middle of the job.
    QTest::newRow("serial error") << QStringList { "--close-after", "600" } << true << int(QMessageBox::Critical)
                                  << "Error"
                                  << "Connection to %1 closed by the peer"
                                  << "use a short, good USB cable";
}

// The box after a job, for a job that wrote its image and for the engine's and the
// serial line's failures; the image path is remembered whatever the outcome.
void MainWindowTest::closingBoxes()
{
    QFETCH(QStringList, chip);
    QFETCH(bool, selfReset);
    QFETCH(int, icon);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, advice);

    DevSim sim(DevSim::Options { chip, {}, "4MB" });
    Lumorizer w;
    selectPort(w, sim.rfc2217());
    // The file name contains a blank on purpose, so the path has to survive the job and the
    // settings with it.
    const QString image = apptest::writeImage(QDir::current().absoluteFilePath("lumora 10.bin"), 16 * 1024);
    child<QLineEdit>(&w, "leFile")->setText(image);
    if (selfReset)
        child<QCheckBox>(&w, "cbSelfReset")->click();
    BoxCatcher catcher;
    // The click returns only when the job is over and its box has been caught, so the results can
    // be checked right after it.
    QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
    QCOMPARE(catcher.boxes.size(), 1);
    const apptest::Box box = catcher.boxes[0];
    QCOMPARE(box.title, title);
    // The port is known only once the simulator runs, so the rows hold %1 in its place. Calling
    // arg() on a text without %1 would print a warning, hence the test.
    QCOMPARE(box.text, text.contains("%1") ? text.arg(sim.rfc2217()) : text);
    QCOMPARE(int(box.icon), icon);
    if (advice.isEmpty()) {
        QCOMPARE(box.informative, QString());
        // The simulator is stopped before its flash is read back.
        sim.stop();
        // The comparison starts at byte 16, so the first 16 bytes on the chip may differ from
        // those in the file.
        QCOMPARE(sim.flash().left(16 * 1024).mid(16), apptest::imageBytes(16 * 1024).mid(16));
    } else {
        QVERIFY2(box.informative.contains(advice), qPrintable(box.informative));
        // The log goes with the error.
        QVERIFY2(box.details.contains("Serial port " + sim.rfc2217()), qPrintable(box.details));
    }
    QCOMPARE(QSettings(SETTINGS_FILE, QSettings::IniFormat).value("bin_file").toString(), image);
}

// An image from the online feed, served on 127.0.0.1: downloaded into the working
// directory, the old flash backed up at the size asked for, then the image written at
// the line rate picked, which is kept for the next start.
void MainWindowTest::onlineImageJob()
{
    FeedServer server;
    // 4 << 20 is 4194304 bytes, the full 4MB of the simulated chip, filled with a known pattern
    // that the backup can be compared with.
    const QByteArray old = patternFlash(4 << 20);
    DevSim sim(DevSim::Options { {}, old, "4MB" });
    Lumorizer w;
    w.show();
    QVERIFY(feedsArrived(&w));
    selectPort(w, sim.rfc2217());
    QTest::mouseClick(child<QRadioButton>(&w, "rbRelease"), Qt::LeftButton);
    QVERIFY(child<QComboBox>(&w, "cbFeedBin")->currentText().startsWith("lumora.bin "));
    child<QCheckBox>(&w, "cbBackup")->click();
    child<QComboBox>(&w, "cbxBackupSize")->setCurrentIndex(2); // 2MB
    // Index 0 is 115200, which differs from the default of 921600, so finding it in the settings
    // later proves that the choice was stored.
    child<QComboBox>(&w, "cbxBaud")->setCurrentIndex(0);
    child<QCheckBox>(&w, "cbSelfReset")->click();

    BoxCatcher catcher;
    QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].title, QString("Done"));
    QVERIFY(server.http.requests.contains("/lumora/release/lumora.bin"));
    QCOMPARE(readFile("lumora.bin"), server.image);
    const QStringList backups = QDir::current().entryList({ "backup_*.bin" });
    // Exactly one backup may exist. This holds only as long as each test that makes a backup
    // removes it again, as is done below.
    QCOMPARE(backups.size(), 1);
    QCOMPARE(catcher.boxes[0].text,
        "Process successful!\n\nBackup saved as " + QDir::current().absoluteFilePath(backups[0]));
    // 2 << 20 is 2097152 bytes: the backup has the size picked, not that of the 4MB chip, and
    // holds the contents from before the write.
    QCOMPARE(readFile(backups[0]), old.left(2 << 20));
    QFile::remove(backups[0]);
    QCOMPARE(QSettings(SETTINGS_FILE, QSettings::IniFormat).value("baud").toInt(), 115200);
    // Only a local image is remembered; a downloaded one leaves no path in the settings.
    QVERIFY(!QSettings(SETTINGS_FILE, QSettings::IniFormat).contains("bin_file"));
    sim.stop();
    QCOMPARE(sim.flash().left(server.image.size()).mid(16), server.image.mid(16));
}

// Abort while the chip is being written: "Process aborted". A feed image that the
// server does not have: "Network error", no file left behind and the chip untouched.
void MainWindowTest::abortedAndNetworkBoxes()
{
    FeedServer server; // lists lumora-lite.bin but does not serve it
    QTemporaryDir statsDir;
    const QString stats = statsDir.filePath("stats");
    DevSim sim(DevSim::Options { { "--pace", "--stats", stats }, {}, "4MB" });
    // Bytes that do not compress much, so the write takes a while on the paced line.
    QByteArray image = firmwareLike(1024 * 1024, 3);
    // The first byte must be 0xE9, the mark of an ESP8266 image. Otherwise the check before the
    // job would refuse the file and no write would start.
    image[0] = char(0xE9);
    writeFile("local.bin", image);
    Lumorizer w;
    w.show();
    QVERIFY(feedsArrived(&w));
    selectPort(w, sim.rfc2217());
    child<QLineEdit>(&w, "leFile")->setText(QDir::current().absoluteFilePath("local.bin"));
    child<QCheckBox>(&w, "cbSelfReset")->click();
    {
        BoxCatcher catcher;
        // Stays at -1 if the write never shows any progress, which the range check after the click
        // then reports.
        int writeAtAbort = -1;
        // Has to exist before the click, because the click does not return until the job's dialog
        // has closed. The callback runs while that dialog is open.
        apptest::WhenShown<ProcessDialog> aborter([&](ProcessDialog* d) {
            if (!QTest::qWaitFor([&] { return d->bar("write")->value() > 0; }, 120000))
                return;
            // Read before the click on Abort, so it is the progress at the moment of the abort.
            writeAtAbort = d->bar("write")->value();
            d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Abort)->click();
        });
        QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
        QVERIFY(aborter.fired);
        // Above 0 and below 100 means that the abort really fell into the write, neither before
        // nor after it.
        QVERIFY2(writeAtAbort > 0 && writeAtAbort < 100, qPrintable(QString::number(writeAtAbort)));
        QCOMPARE(catcher.boxes.size(), 1);
        QCOMPARE(catcher.boxes[0].title, QString("Process aborted"));
        QCOMPARE(catcher.boxes[0].text, QString("The process has been aborted by the user."));
        QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
        QVERIFY2(catcher.boxes[0].informative.startsWith("The job stopped while writing the flash. The flash may be "
                                                         "left partly written"),
            qPrintable(catcher.boxes[0].informative));
    }
    // The port may stay in use for a while after the dialog has closed. The figures are read only
    // once it is free, so that they are final and can be compared with the later ones.
    QTRY_VERIFY_WITH_TIMEOUT(!portBusy(sim.rfc2217()), 60000);
    const QByteArray statsAfterAbort = readFile(stats);
    QVERIFY(statsAfterAbort.contains("loader_entries 1"));

    QTest::mouseClick(child<QRadioButton>(&w, "rbRelease"), Qt::LeftButton);
    // Entry 1 is lumora-lite.bin, for which the server has no route, so the download fails.
    child<QComboBox>(&w, "cbFeedBin")->setCurrentIndex(1);
    QVERIFY(child<QComboBox>(&w, "cbFeedBin")->currentText().startsWith("lumora-lite.bin "));
    {
        BoxCatcher catcher;
        QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
        QCOMPARE(catcher.boxes.size(), 1);
        QCOMPARE(catcher.boxes[0].title, QString("Network error"));
        QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
        QVERIFY(!catcher.boxes[0].text.isEmpty());
    }
    QVERIFY(server.http.requests.contains("/lumora/release/lumora-lite.bin"));
    QVERIFY(!QFile::exists("lumora-lite.bin"));
    QCOMPARE(readFile(stats), statsAfterAbort); // no session reached the chip
    // The abort stopped the write: the image never arrived whole.
    sim.stop();
    // The flash must differ from the image somewhere after the first 16 bytes; if they were equal,
    // the abort would have come too late to stop anything.
    QVERIFY(sim.flash().left(image.size()).mid(16) != image.mid(16));
}

void MainWindowTest::fileChooser()
{
    // The temporary QFile creates an empty file and closes it at the end of the statement. Empty
    // files are enough, as nothing is flashed here.
    QFile("a.bin").open(QIODevice::WriteOnly);
    QFile("b.bin").open(QIODevice::WriteOnly);
    const QString a = QDir::current().absoluteFilePath("a.bin");
    const QString b = QDir::current().absoluteFilePath("b.bin");
    {
        // The inner scope destroys the settings object, which writes the value out before the
        // window is created and reads it.
        QSettings s(SETTINGS_FILE, QSettings::IniFormat);
        s.setValue("bin_file", a);
    }
    Lumorizer w;
    auto* path = child<QLineEdit>(&w, "leFile");
    auto* open = child<QPushButton>(&w, "pbOpen");

    QStringList startedAt;
    {
        // Prepared before the click, because the click returns only after the chooser has been
        // closed. The callback fills in and closes the dialog from within.
        apptest::WhenShown<QFileDialog> chooser([&](QFileDialog* d) {
            startedAt = d->selectedFiles();
            QCOMPARE(d->windowTitle(), QString("Select Lumora image"));
            QCOMPARE(d->nameFilters(), QStringList { "BIN files (*.bin)" });
            // Typed, as a user would: selectFile() leaves the name field alone while it
            // has the focus, which the window system may hand it at any moment.
            auto* name = d->findChild<QLineEdit*>("fileNameEdit");
            QVERIFY(name);
            name->setText(b);
            QTRY_COMPARE(d->selectedFiles(), QStringList { b });
            // accept() is protected in QFileDialog, so it is called by name through the meta
            // object.
            QMetaObject::invokeMethod(d, "accept");
        });
        QTest::mouseClick(open, Qt::LeftButton);
        QVERIFY(chooser.fired);
    }
    // The chooser opens with the remembered image selected, which the window took from the
    // settings.
    QCOMPARE(startedAt, QStringList { a });
    QCOMPARE(path->text(), b);
    {
        apptest::WhenShown<QFileDialog> chooser([](QFileDialog* d) { d->reject(); });
        QTest::mouseClick(open, Qt::LeftButton);
        QVERIFY(chooser.fired);
    }
    QCOMPARE(path->text(), b); // cancelled: unchanged
    // Chosen but never flashed: not remembered.
    QCOMPARE(QSettings(SETTINGS_FILE, QSettings::IniFormat).value("bin_file").toString(), a);
}

void MainWindowTest::quitClosesWindow()
{
    Lumorizer w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTest::mouseClick(child<QPushButton>(&w, "pbQuit"), Qt::LeftButton);
    QVERIFY(!w.isVisible());
    // The same window is shown again, as closing only hides it, to test the second way out with
    // the Escape key.
    w.show();
    QTest::keyClick(&w, Qt::Key_Escape);
    QVERIFY(!w.isVisible());
}

void MainWindowTest::jobIsCheckedBeforeItStarts_data()
{
    // An empty title means that the image must pass; any other title is that of the expected error
    // box.
    QTest::addColumn<QByteArray>("content"); // of the local image; empty: no file
    QTest::addColumn<int>("backupSize"); // -1: no backup, -2: "Auto", else 2^n MB
    QTest::addColumn<bool>("emptyFeed"); // the development feed, which lists nothing
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("textPart");

    QTest::newRow("empty feed") << QByteArray() << -1 << true << "Image missing"
                                << "lists no image";
    QTest::newRow("no such file") << QByteArray() << -1 << false << "Image not usable"
                                  << "does not exist";
    QTest::newRow("not an image") << QByteArray("<html>not found</html>") << -1 << false << "Image not usable"
                                  << "not an ESP8266 firmware image";
    // The first byte is right, but there are only two bytes, so the check must look at the length
    // as well.
    QTest::newRow("too short for a header") << QByteArray("\xE9\x01", 2) << -1 << false << "Image not usable"
                                            << "not an ESP8266 firmware image";
    // The image has 1048577 bytes, one more than 1MB, and a backup size of 0 stands for 2^0 = 1MB.
    // The limit is therefore missed by a single byte.
    QTest::newRow("larger than the 1MB flash") << apptest::imageBytes(0x100000 + 1) << 0 << false << "Image not usable"
                                               << "does not fit in 1 MB";
    // The same image with 2^1 = 2MB passes, which shows that the size chosen for the backup sets
    // the limit.
    QTest::newRow("fits 2MB") << apptest::imageBytes(0x100000 + 1) << 1 << false << ""
                              << "";
    // "Auto" leaves the flash size to the engine: only the largest flash bounds the image.
    QTest::newRow("auto backup") << apptest::imageBytes(0x200000 + 1) << -2 << false << ""
                                 << "";
}

// Problems found before the job starts: one box and nothing sent to the chip. An image
// that passes runs to its end.
void MainWindowTest::jobIsCheckedBeforeItStarts()
{
    QFETCH(QByteArray, content);
    QFETCH(int, backupSize);
    QFETCH(bool, emptyFeed);
    QFETCH(QString, title);
    QFETCH(QString, textPart);

    FeedServer server;
    QTemporaryDir statsDir;
    const QString stats = statsDir.filePath("stats");
    DevSim sim(DevSim::Options { { "--stats", stats }, {}, "4MB" });
    Lumorizer w;
    w.show();
    QVERIFY(feedsArrived(&w));
    selectPort(w, sim.rfc2217());
    const QString path = QDir::current().absoluteFilePath("checked.bin");
    // The rows share one file name, so a file from the row before would spoil "no such file".
    QFile::remove(path);
    if (!content.isEmpty()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
    }
    if (emptyFeed)
        QTest::mouseClick(child<QRadioButton>(&w, "rbDevelopment"), Qt::LeftButton);
    else
        child<QLineEdit>(&w, "leFile")->setText(path);
    // The row's value is turned into a list index: -2 gives 0 for "Auto", 0 gives 1 for "1MB" and
    // 1 gives 2 for "2MB". With -1 the box stays unchecked.
    if (backupSize != -1) {
        child<QCheckBox>(&w, "cbBackup")->click();
        // Entry 0 is "Auto", then 1MB, 2MB, ...
        child<QComboBox>(&w, "cbxBackupSize")->setCurrentIndex(backupSize == -2 ? 0 : backupSize + 1);
    }
    child<QCheckBox>(&w, "cbSelfReset")->click();

    BoxCatcher catcher;
    QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
    QCOMPARE(catcher.boxes.size(), 1);
    if (title.isEmpty()) {
        // The image passed its checks and the job ran to its end on the chip.
        QCOMPARE(catcher.boxes[0].title, QString("Done"));
        QCOMPARE(apptest::readStats(stats).value("loader_entries"), 1);
        const QStringList backups = QDir::current().entryList({ "backup_*.bin" });
        QCOMPARE(backups.size(), 1);
        // With "Auto" the backup covers the whole simulated chip, 4 << 20 = 4194304 bytes. For the
        // 2MB row it is 1 << 21 = 2097152 bytes.
        QCOMPARE(QFileInfo(backups[0]).size(), backupSize == -2 ? 4 << 20 : 1 << (20 + backupSize));
        // The next row expects to find exactly one backup, so this one must go.
        QFile::remove(backups[0]);
        sim.stop();
        QCOMPARE(sim.flash().left(content.size()).mid(16), content.mid(16));
        return;
    }
    QCOMPARE(apptest::readStats(stats).value("loader_entries"), 0); // no job started
    QCOMPARE(catcher.boxes[0].title, title);
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
    QVERIFY2(catcher.boxes[0].text.contains(textPart), qPrintable(catcher.boxes[0].text));
}

// Ports as the system describes them: adapters named, the board adapter preselected,
// and the list following the system without a press of "Refresh".
void MainWindowTest::portsWithDescriptions()
{
    // The two numbers in an entry are shown in the list as four hex digits each, in small letters
    // and with leading zeros: 0x0001 becomes "0001".
    QList<PortEntry> ports = {
        { "ttyS0", "/dev/ttyS0", "", 0, 0, false },
        { "ttyACM0", "/dev/ttyACM0", "Some Modem", 0x1234, 0x0001, true },
        { "ttyUSB0", "/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller", 0x10C4, 0xEA60, true },
    };
    // The test changes the list while the window keeps asking the provider for it, so both sides
    // hold this mutex.
    QMutex mutex;
    setPortProvider([&] {
        QMutexLocker lock(&mutex);
        return ports;
    });
    // Removes the provider on every way out, including the early return of a failed check. It is
    // declared after the list and the mutex and before the window. So it runs once the window is
    // gone, but while the locals that the provider refers to still exist.
    struct Restore {
        ~Restore() { setPortProvider({}); }
    } restore;

    Lumorizer w;
    w.show();
    auto* cbx = child<QComboBox>(&w, "cbxPort");
    // The board adapter comes first although it is last in the provider's list; the other two
    // follow in descending order of name.
    QCOMPARE(comboTexts(cbx),
        (QStringList { "ttyUSB0 - CP2102 USB to UART Bridge Controller [10c4:ea60]", "ttyS0",
            "ttyACM0 - Some Modem [1234:0001]" }));
    QCOMPARE(*w.selectedPort(), QString("/dev/ttyUSB0"));

    // Plugged in later: listed within a few seconds; the selection stays.
    {
        // The lock is held only for the change. If it were still held during the wait below, the
        // provider could not return and the new port would never be listed.
        QMutexLocker lock(&mutex);
        ports << PortEntry { "ttyUSB1", "/dev/ttyUSB1", "USB2.0-Serial", 0x1A86, 0x7523, true };
    }
    QVERIFY(QTest::qWaitFor([&] { return cbx->findData("/dev/ttyUSB1") >= 0; }, 10000));
    // Among the adapters the order is descending too, so ttyUSB1 takes the top place and ttyUSB0
    // moves down.
    QCOMPARE(cbx->itemText(0), QString("ttyUSB1 - USB2.0-Serial [1a86:7523]"));
    // The selection follows the port and not the index, as ttyUSB0 is no longer the first entry.
    QCOMPARE(*w.selectedPort(), QString("/dev/ttyUSB0"));

    // Unplugged: gone, and the other adapter takes its place.
    {
        QMutexLocker lock(&mutex);
        // Index 2 is ttyUSB0: the provider's list keeps its own order, whatever the window shows.
        ports.removeAt(2);
    }
    QVERIFY(QTest::qWaitFor([&] { return cbx->findData("/dev/ttyUSB0") < 0; }, 10000));
    QCOMPARE(*w.selectedPort(), QString("/dev/ttyUSB1"));

    // Only a built-in port: it is preselected, and gives way to an adapter plugged in.
    {
        QMutexLocker lock(&mutex);
        ports = { { "ttyS0", "/dev/ttyS0", "", 0, 0, false } };
    }
    // The button updates the list at once, so no wait is needed before the next check.
    QTest::mouseClick(child<QPushButton>(&w, "pbRefresh"), Qt::LeftButton);
    QCOMPARE(*w.selectedPort(), QString("/dev/ttyS0"));
    {
        QMutexLocker lock(&mutex);
        ports << PortEntry { "ttyUSB3", "/dev/ttyUSB3", "FT232R USB UART", 0x0403, 0x6001, true };
    }
    QVERIFY(QTest::qWaitFor([&] { return cbx->count() == 2; }, 10000));
    // ttyS0 was selected only for want of an adapter, so the new one replaces it. Compare ttyUSB0
    // above, which kept its place when a second adapter came.
    QCOMPARE(*w.selectedPort(), QString("/dev/ttyUSB3"));
    // A port the user picks stays picked.
    cbx->setCurrentIndex(cbx->findData("/dev/ttyS0"));
    {
        QMutexLocker lock(&mutex);
        ports << PortEntry { "ttyUSB4", "/dev/ttyUSB4", "CP2104", 0x10C4, 0xEA60, true };
    }
    QVERIFY(QTest::qWaitFor([&] { return cbx->count() == 3; }, 10000));
    // The port is the same built-in one that gave way before, but this time it was chosen in the
    // list, so a new adapter no longer replaces it.
    QCOMPARE(*w.selectedPort(), QString("/dev/ttyS0"));
}

void MainWindowTest::modeSwitchKeepsTheWindowSize()
{
    FeedServer server;
    Lumorizer w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(feedsArrived(&w));
    const QSize before = w.size();
    // The size hint is compared too, since a changed hint could resize the window later even if
    // its size is still the same now.
    const QSize hintBefore = w.sizeHint();
    // Goes through both feeds and returns to the local file after each, so every switch between
    // the list and the file row is covered.
    for (const char* radio : { "rbRelease", "rbFile", "rbDevelopment", "rbFile" }) {
        // Clicks near the top left corner instead of the centre, so that the spot does not depend
        // on how wide the button is.
        QTest::mouseClick(child<QRadioButton>(&w, radio), Qt::LeftButton, {}, QPoint(8, 8));
        // Layout changes are handled through posted events; the short wait lets them run before
        // the sizes are compared.
        QTest::qWait(50);
        QCOMPARE(w.size(), before);
        QCOMPARE(w.sizeHint(), hintBefore);
    }
    QVERIFY(child<QWidget>(&w, "wFile")->isVisible());
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    apptest::setUpApplication(app);
    // Without this, closing the only window would ask the application to quit while later tests
    // still need its event loop.
    app.setQuitOnLastWindowClosed(false); // the test closes windows on purpose
    MainWindowTest test;
    // The result is the number of failed tests, so the program ends with 0 only if all of them
    // passed.
    return QTest::qExec(&test, argc, argv);
}
#include "test_mainwindow.moc"
