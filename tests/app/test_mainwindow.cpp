// The main window: widgets and their state rules, the port list, the image source
// modes with the two feeds, the file chooser, and the closing box of a job.
#include "lumorizer.h"
#include "processdialog.h"
#include "support.h"
#include "utils.h"

#include "commands/signalwrapper.h"
#include "base/errors.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QThread>
#include <atomic>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTest>

using namespace lumorizer;
using apptest::BoxCatcher;

namespace {

template <typename T> T* child(QWidget* w, const char* name)
{
    T* found = w->findChild<T*>(name);
    if (!found)
        qFatal("no widget %s", name);
    return found;
}

QStringList comboTexts(QComboBox* combo)
{
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

const QByteArray RELEASE_FEED = R"({"release-10.1": [
  {"binary": "lumora.bin", "filesize": 583680, "otaurl": "%BASE%/lumora/release/lumora.bin"},
  {"binary": "lumora-lite.bin", "filesize": 1023, "otaurl": "%BASE%/lumora/release/lumora-lite.bin"}
], "release-10.0": [{"binary": "old.bin", "filesize": 1, "otaurl": "x"}]})";
const QByteArray DEVELOPMENT_FEED = R"({"dev-11.0-nIGHTLY": []})";

struct FeedServer {
    apptest::HttpServer http;
    QByteArray image = QByteArray(4096, 'L');
    FeedServer()
    {
        QByteArray release = RELEASE_FEED;
        release.replace("%BASE%", http.baseUrl().toUtf8());
        http.route("/lumora/release/release.php", { 200, release, false });
        http.route("/lumora/development.php", { 200, DEVELOPMENT_FEED, false });
        http.route("/lumora/release/lumora.bin", { 200, image, false });
        qputenv("LUMORIZER_BINS_URL", http.baseUrl().toUtf8());
    }
    ~FeedServer() { qputenv("LUMORIZER_BINS_URL", "http://127.0.0.1:9"); }
};

bool feedsArrived(QWidget* w)
{
    return QTest::qWaitFor(
        [w] {
            return child<QRadioButton>(w, "rbRelease")->isEnabled()
                && child<QRadioButton>(w, "rbDevelopment")->isEnabled();
        },
        20000);
}

} // namespace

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
    void quitClosesWindow();

private:
    std::unique_ptr<apptest::ScratchDir> scratch_;
};

void MainWindowTest::initTestCase()
{
    scratch_ = std::make_unique<apptest::ScratchDir>();
}

void MainWindowTest::init()
{
    QFile::remove(SETTINGS_FILE);
    qunsetenv("LUMORIZER_EXTRA_PORTS");
    qputenv("LUMORIZER_BINS_URL", "http://127.0.0.1:9");
    setEngineEntry({});
}

void MainWindowTest::layoutAndStartState()
{
    Lumorizer w;
    w.show();
    QCOMPARE(w.windowTitle(), QString("Lumorizer 1.2"));
    QCOMPARE(w.minimumWidth(), 480);
    QCOMPARE(w.findChild<QLabel*>("lbBanner")->pixmap(Qt::ReturnByValue).size(), QSize(480, 109));

    auto* rbFile = child<QRadioButton>(&w, "rbFile");
    QVERIFY(rbFile->isChecked() && rbFile->isEnabled());
    QVERIFY(!child<QRadioButton>(&w, "rbRelease")->isEnabled());
    QVERIFY(!child<QRadioButton>(&w, "rbDevelopment")->isEnabled());
    QVERIFY(child<QWidget>(&w, "wFile")->isVisible());
    QVERIFY(!child<QComboBox>(&w, "cbFeedBin")->isVisible());
    QVERIFY(!child<QComboBox>(&w, "cbFeedBin")->isEnabled());
    QVERIFY(child<QCheckBox>(&w, "cbErase")->isChecked());
    QVERIFY(!child<QCheckBox>(&w, "cbBackup")->isChecked());
    QVERIFY(!child<QCheckBox>(&w, "cbSelfReset")->isChecked());
    QVERIFY(!child<QComboBox>(&w, "cbxBackupSize")->isEnabled());
    QCOMPARE(comboTexts(child<QComboBox>(&w, "cbxBackupSize")), (QStringList { "1MB", "2MB", "4MB", "8MB", "16MB" }));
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
        if (rule.width)
            QCOMPARE(b->width(), rule.width);
    }
    // Groups in the order port, backup, image.
    QList<QGroupBox*> groups = w.findChildren<QGroupBox*>(QString(), Qt::FindDirectChildrenOnly);
    std::sort(groups.begin(), groups.end(), [](QGroupBox* a, QGroupBox* b) { return a->y() < b->y(); });
    QStringList titles;
    for (QGroupBox* g : groups)
        titles << g->title();
    QCOMPARE(titles, (QStringList { "Select port", "Backup", "Select image" }));
}

void MainWindowTest::portListOrderAndRefresh()
{
    qputenv("LUMORIZER_EXTRA_PORTS", "COM1;COM3, COM9;;COM10");
    Lumorizer w;
    auto* cbx = child<QComboBox>(&w, "cbxPort");
    QStringList com;
    for (const QString& t : comboTexts(cbx))
        if (t.startsWith("COM"))
            com << t;
    QCOMPARE(com, (QStringList { "COM9", "COM3", "COM10", "COM1" }));
    QCOMPARE(cbx->currentIndex(), 0);
    const int com3 = cbx->findText("COM3");
    QCOMPARE(cbx->itemData(com3).toString(), QString("COM3"));

    cbx->setCurrentIndex(com3);
    QCOMPARE(*w.selectedPort(), QString("COM3"));
    QTest::mouseClick(child<QPushButton>(&w, "pbRefresh"), Qt::LeftButton);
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
    Lumorizer w;
    w.show();
    QVERIFY(feedsArrived(&w));
    QCOMPARE(server.http.requests, (QStringList { "/lumora/release/release.php", "/lumora/development.php" }));

    auto* rbRelease = child<QRadioButton>(&w, "rbRelease");
    auto* rbDevelopment = child<QRadioButton>(&w, "rbDevelopment");
    auto* list = child<QComboBox>(&w, "cbFeedBin");
    QCOMPARE(rbRelease->text(), QString("Release")); // caption changes only on selection

    QTest::mouseClick(rbRelease, Qt::LeftButton);
    QCOMPARE(w.mode, 1);
    QCOMPARE(rbRelease->text(), QString("Release 10.1"));
    QVERIFY(list->isVisible() && list->isEnabled());
    QVERIFY(!child<QWidget>(&w, "wFile")->isVisible());
    QCOMPARE(comboTexts(list), (QStringList { "lumora.bin [570kB]", "lumora-lite.bin [0kB]" }));
    QCOMPARE(list->itemData(1).toString(), server.http.baseUrl() + "/lumora/release/lumora-lite.bin");

    list->setCurrentIndex(1);
    QTest::mouseClick(rbRelease, Qt::LeftButton); // again: refilled, first entry current
    QCOMPARE(list->currentIndex(), 0);
    QCOMPARE(list->count(), 2);
    list->setCurrentIndex(1);

    QTest::mouseClick(rbDevelopment, Qt::LeftButton); // empty feed: list untouched
    QCOMPARE(w.mode, 2);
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
    QVERIFY(feedsArrived(&w));
    for (const char* name : { "rbRelease", "rbDevelopment" }) {
        BoxCatcher catcher;
        auto* radio = child<QRadioButton>(&w, name);
        const QString caption = radio->text();
        QTest::mouseClick(radio, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !catcher.boxes.isEmpty(); }, 10000));
        QCOMPARE(catcher.boxes.size(), 1);
        QCOMPARE(catcher.boxes[0].title, QString("Error"));
        QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
        // Nothing arrived from the closed port.
        QCOMPARE(catcher.boxes[0].text, QString("Cannot load bin data:\nmissing value"));
        QVERIFY(child<QRadioButton>(&w, "rbFile")->isChecked());
        QCOMPARE(w.mode, 0);
        QVERIFY(child<QWidget>(&w, "wFile")->isVisible());
        QVERIFY(!child<QComboBox>(&w, "cbFeedBin")->isVisible());
        QCOMPARE(radio->text(), caption);
    }
}

void MainWindowTest::imagePathMissing()
{
    int engineCalls = 0;
    setEngineEntry([&](const QStringList&) { ++engineCalls; });
    Lumorizer w;
    BoxCatcher catcher;
    QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].title, QString("Image path missing"));
    QCOMPARE(catcher.boxes[0].text, QString("Select a binary to write, or select a different mode."));
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(engineCalls, 0);
    QVERIFY(!w.settings.contains("bin_file"));
}

void MainWindowTest::closingBoxes_data()
{
    QTest::addColumn<bool>("selfReset");
    QTest::addColumn<int>("failure"); // 0 none, 1 FatalError, 2 SerialError
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("done, self-resetting") << true << 0 << int(QMessageBox::Information) << "Done"
                                          << "Process successful!";
    QTest::newRow("done, power cycle") << false << 0 << int(QMessageBox::Information) << "Done"
                                       << "Process successful! Power cycle the device.";
    QTest::newRow("engine error") << false << 1 << int(QMessageBox::Critical) << "Error"
                                  << "Failed to connect to ESP8266: No serial data received.";
    QTest::newRow("serial error") << true << 2 << int(QMessageBox::Critical) << "Error"
                                  << "Permission denied";
}

void MainWindowTest::closingBoxes()
{
    QFETCH(bool, selfReset);
    QFETCH(int, failure);
    QFETCH(int, icon);
    QFETCH(QString, title);
    QFETCH(QString, text);

    QList<QStringList> calls;
    setEngineEntry([&](const QStringList& args) {
        calls << args;
        if (failure == 1)
            throw romflash::FatalError(text.toStdString());
        if (failure == 2)
            throw romflash::SerialError(text.toStdString());
    });
    Lumorizer w;
    child<QLineEdit>(&w, "leFile")->setText("/images/lumora 10.bin");
    if (selfReset)
        child<QCheckBox>(&w, "cbSelfReset")->click();
    BoxCatcher catcher;
    QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(int(catcher.boxes[0].icon), icon);
    QCOMPARE(catcher.boxes[0].title, title);
    QCOMPARE(catcher.boxes[0].text, text);
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].mid(6),
        (QStringList { "write_flash", "--flash_mode", "dout", "0x00000", "/images/lumora 10.bin", "--erase-all" }));
    // Remembered at once, whatever the outcome, and written to the file.
    QCOMPARE(
        QSettings(SETTINGS_FILE, QSettings::IniFormat).value("bin_file").toString(), QString("/images/lumora 10.bin"));
}

void MainWindowTest::onlineImageJob()
{
    FeedServer server;
    QList<QStringList> calls;
    QByteArray flashed;
    setEngineEntry([&](const QStringList& args) {
        calls << args;
        if (args.contains("write_flash")) {
            QFile f(args.value(10));
            if (f.open(QIODevice::ReadOnly))
                flashed = f.readAll();
        }
    });
    Lumorizer w;
    w.show();
    QVERIFY(feedsArrived(&w));
    QTest::mouseClick(child<QRadioButton>(&w, "rbRelease"), Qt::LeftButton);
    QTest::mouseClick(child<QRadioButton>(&w, "rbDevelopment"), Qt::LeftButton);
    child<QCheckBox>(&w, "cbBackup")->click();
    child<QComboBox>(&w, "cbxBackupSize")->setCurrentIndex(1);
    child<QCheckBox>(&w, "cbSelfReset")->click();

    BoxCatcher catcher;
    QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].title, QString("Done"));
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls[0].mid(6, 3), (QStringList { "read_flash", "0x00000", "0x200000" }));
    QCOMPARE(calls[1].mid(6),
        (QStringList { "write_flash", "--flash_mode", "dout", "0x00000", "lumora.bin", "--erase-all" }));
    QCOMPARE(flashed, server.image);
    QVERIFY(!QSettings(SETTINGS_FILE, QSettings::IniFormat).contains("bin_file"));
}

void MainWindowTest::abortedAndNetworkBoxes()
{
    FeedServer server; // lists lumora-lite.bin but does not serve it
    std::atomic<bool> entered { false };
    setEngineEntry([&](const QStringList&) {
        entered = true;
        while (romflash::sw().continueFlag())
            QThread::msleep(5);
    });
    Lumorizer w;
    w.show();
    QVERIFY(feedsArrived(&w));
    child<QLineEdit>(&w, "leFile")->setText("local.bin");
    {
        BoxCatcher catcher;
        apptest::WhenShown<ProcessDialog> aborter([&](ProcessDialog* d) {
            (void)QTest::qWaitFor([&] { return entered.load(); }, 20000);
            d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Abort)->click();
        });
        QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
        QVERIFY(entered.load());
        QCOMPARE(catcher.boxes.size(), 1);
        QCOMPARE(catcher.boxes[0].title, QString("Process aborted"));
        QCOMPARE(catcher.boxes[0].text, QString("The process has been aborted by the user."));
        QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
    }
    entered = false;
    QTest::mouseClick(child<QRadioButton>(&w, "rbRelease"), Qt::LeftButton);
    child<QComboBox>(&w, "cbFeedBin")->setCurrentIndex(1);
    {
        BoxCatcher catcher;
        QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
        QCOMPARE(catcher.boxes.size(), 1);
        QCOMPARE(catcher.boxes[0].title, QString("Network error"));
        QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
        QVERIFY(!catcher.boxes[0].text.isEmpty());
    }
    QVERIFY(!entered.load());
    QVERIFY(!QFile::exists("lumora-lite.bin"));
}

void MainWindowTest::fileChooser()
{
    QFile("a.bin").open(QIODevice::WriteOnly);
    QFile("b.bin").open(QIODevice::WriteOnly);
    const QString a = QDir::current().absoluteFilePath("a.bin");
    const QString b = QDir::current().absoluteFilePath("b.bin");
    {
        QSettings s(SETTINGS_FILE, QSettings::IniFormat);
        s.setValue("bin_file", a);
    }
    Lumorizer w;
    auto* path = child<QLineEdit>(&w, "leFile");
    auto* open = child<QPushButton>(&w, "pbOpen");

    QStringList startedAt;
    {
        apptest::WhenShown<QFileDialog> chooser([&](QFileDialog* d) {
            startedAt = d->selectedFiles();
            QCOMPARE(d->windowTitle(), QString("Select Lumora image"));
            QCOMPARE(d->nameFilters(), QStringList { "BIN files (*.bin)" });
            d->selectFile(b);
            QMetaObject::invokeMethod(d, "accept");
        });
        QTest::mouseClick(open, Qt::LeftButton);
        QVERIFY(chooser.fired);
    }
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
    w.show();
    QTest::keyClick(&w, Qt::Key_Escape);
    QVERIFY(!w.isVisible());
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    apptest::setUpApplication(app);
    app.setQuitOnLastWindowClosed(false); // the test closes windows on purpose
    MainWindowTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_mainwindow.moc"
