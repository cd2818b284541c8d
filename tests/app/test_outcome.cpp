// The box that closes a successful job names what happened besides the plain path: the
// ROM loader fallback, the baud fallback, an image the board already held and a backup,
// each from what the engine reported, against the device simulator.
#include "consolewindow.h"
#include "harness.h"
#include "lumorizer.h"
#include "processdialog.h"
#include "sendconfigdialog.h"
#include "support.h"
#include "utils.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QStatusBar>
#include <QSettings>
#include <QTextBlock>
#include <QToolButton>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace lumorizer;
using apptest::child;

namespace {

// Saves a picture of the message box on screen, for a person to look at.
void saveVisibleBox(const QString& path)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            box->grab().save(path);
}

// The working folder, made read-only for the test's life: its mode for a plain user,
// and the immutable flag as well, which holds for root too.
class ReadOnlyWorkingFolder {
public:
    ReadOnlyWorkingFolder()
        : previous_(QDir::currentPath())
    {
        QDir().mkpath(dir_.path() + "/ro");
        path_ = dir_.path() + "/ro";
        QDir::setCurrent(path_);
        QFile::setPermissions(path_, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
        setImmutable(true);
    }
    ~ReadOnlyWorkingFolder()
    {
        setImmutable(false);
        QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir::setCurrent(previous_);
    }
    QString path() const { return path_; }
    // True when a new file there is refused.
    bool refusesFiles() const
    {
        QFile probe(path_ + "/probe");
        if (!probe.open(QIODevice::WriteOnly))
            return true;
        probe.remove();
        return false;
    }

private:
    void setImmutable(bool on)
    {
        const int fd = ::open(path_.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }

    QTemporaryDir dir_;
    QString path_;
    QString previous_;
};

} // namespace

class OutcomeTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { scratch_ = std::make_unique<apptest::ScratchDir>(); }
    void init();
    void outcomeBoxNamesWhatHappened_data();
    void outcomeBoxNamesWhatHappened();
    void readOnlyFolderOutcome();
    void tooLargeImageOutcome();
    void wrongDownloadOutcome();
    void savedLogOutcome();
    void paneFollowsOutcome();
    void consoleOutcome();
    void moduleSearchOutcome();

private:
    std::unique_ptr<apptest::ScratchDir> scratch_;
};

void OutcomeTest::init()
{
    QFile::remove(SETTINGS_FILE);
    for (const QString& old : QDir::current().entryList({ "backup_*.bin", "lumorizer-log-*.txt" }))
        QFile::remove(old);
}

void OutcomeTest::outcomeBoxNamesWhatHappened_data()
{
    QTest::addColumn<QStringList>("chip"); // the simulator's options
    QTest::addColumn<bool>("erase");
    QTest::addColumn<bool>("backup");
    QTest::addColumn<int>("jobs"); // the same job run this many times; the last box counts
    QTest::addColumn<QStringList>("notes"); // below "Process successful!"; %backup: the file

    QTest::newRow("plain") << QStringList() << false << false << 1 << QStringList();
    QTest::newRow("rom") << QStringList { "--stub-fails" } << true << false << 1
                         << QStringList {
                                "Written through the ROM loader (the flasher stub did not start): no chip erase, "
                                "not verified"
                            };
    QTest::newRow("baud") << QStringList { "--max-baud", "460800" } << false << false << 1
                          << QStringList { "Carried on at 115200 baud" };
    QTest::newRow("unchanged") << QStringList() << false << false << 2
                               << QStringList { "Nothing to write: the board already held this image" };
    QTest::newRow("backup") << QStringList() << true << true << 1 << QStringList { "Backup saved as %backup" };
}

void OutcomeTest::outcomeBoxNamesWhatHappened()
{
    QFETCH(QStringList, chip);
    QFETCH(bool, erase);
    QFETCH(bool, backup);
    QFETCH(int, jobs);
    QFETCH(QStringList, notes);

    DevSim sim(DevSim::Options { chip, patternFlash(4 << 20), "4MB" });
    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());
    Lumorizer w;
    w.show();
    auto* ports = child<QComboBox>(&w, "cbxPort");
    ports->setCurrentIndex(ports->findData(sim.rfc2217()));
    QCOMPARE(w.selectedPort().value_or(QString()), sim.rfc2217());
    const QByteArray image = apptest::imageBytes(16 * 1024);
    child<QLineEdit>(&w, "leFile")
        ->setText(apptest::writeImage(QDir::current().absoluteFilePath("job.bin"), image.size()));
    child<QCheckBox>(&w, "cbSelfReset")->setChecked(true);
    child<QCheckBox>(&w, "cbErase")->setChecked(erase);
    child<QCheckBox>(&w, "cbBackup")->setChecked(backup);
    if (backup)
        child<QComboBox>(&w, "cbxBackupSize")->setCurrentIndex(1); // 1MB

    const QString shot = QString(SCREENSHOT_DIR) + "/outcome-" + QTest::currentDataTag() + ".png";
    QFile::remove(shot);
    QString statusAtEnd; // the job dialog's status line when the box comes
    apptest::BoxCatcher catcher([&](const apptest::Box&) {
        saveVisibleBox(shot);
        if (auto* dialog = w.findChild<ProcessDialog*>())
            statusAtEnd = child<QStatusBar>(dialog, "statusBar")->currentMessage();
        return QMessageBox::Ok;
    });
    for (int i = 0; i < jobs; ++i)
        QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
    QCOMPARE(catcher.boxes.size(), jobs);
    const apptest::Box box = catcher.boxes.last();
    QVERIFY2(box.title == "Done", qPrintable(box.title + ": " + box.text + "\n" + box.informative));

    const QStringList backups = QDir::current().entryList({ "backup_*.bin" });
    QCOMPARE(backups.size(), backup ? 1 : 0);
    QStringList expected { "Process successful!" };
    if (!notes.isEmpty())
        expected << QString() << notes;
    if (backup)
        expected.replaceInStrings("%backup", QFileInfo(backups[0]).absoluteFilePath());
    QCOMPARE(box.text.split('\n'), expected);
    QVERIFY2(QFileInfo(shot).size() > 0, qPrintable(shot));
    // Also after a reconnect at the slower rate the status line says connected.
    QVERIFY2(statusAtEnd.startsWith("Connected to ESP8266EX [MAC: "), qPrintable(statusAtEnd));

    sim.stop();
    QCOMPARE(sim.flash().left(image.size()).mid(16), image.mid(16));
    if (backup)
        QCOMPARE(readFile(backups[0]), patternFlash(4 << 20).left(1 << 20));
}

// A backup that cannot be saved: the box names the file, the folder and the reason,
// and advises about the folder, not the device; nothing is written to the chip.
void OutcomeTest::readOnlyFolderOutcome()
{
    const QString image = apptest::writeImage(QDir::current().absoluteFilePath("ro-job.bin"), 16 * 1024);
    DevSim sim(DevSim::Options { {}, patternFlash(4 << 20), "4MB" });
    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());
    ReadOnlyWorkingFolder folder;
    if (!folder.refusesFiles())
        QSKIP("this system lets the test write into a read-only folder");
    Lumorizer w;
    auto* ports = child<QComboBox>(&w, "cbxPort");
    ports->setCurrentIndex(ports->findData(sim.rfc2217()));
    child<QLineEdit>(&w, "leFile")->setText(image);
    child<QCheckBox>(&w, "cbSelfReset")->setChecked(true);
    child<QCheckBox>(&w, "cbErase")->setChecked(false);
    child<QCheckBox>(&w, "cbBackup")->setChecked(true);
    child<QComboBox>(&w, "cbxBackupSize")->setCurrentIndex(1); // 1MB
    const QString shot = QString(SCREENSHOT_DIR) + "/outcome-readonly-folder.png";
    apptest::BoxCatcher catcher([&](const apptest::Box&) {
        saveVisibleBox(shot);
        return QMessageBox::Ok;
    });
    QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
    QCOMPARE(catcher.boxes.size(), 1);
    const apptest::Box box = catcher.boxes[0];
    QCOMPARE(box.title, QString("Error"));
    QVERIFY2(box.text.startsWith("Cannot save the backup \"backup_"), qPrintable(box.text));
    QVERIFY2(box.text.contains("in the folder \"" + folder.path() + "\""), qPrintable(box.text));
    QVERIFY2(
        box.text.contains("Operation not permitted") || box.text.contains("Permission denied"), qPrintable(box.text));
    QCOMPARE(box.informative, failureHint(romflash::api::ErrorKind::FileIO, Stage::ReadingBackup));
    for (const char* device : { "port", "dialout", "did not answer" })
        QVERIFY2(!box.informative.contains(device), qPrintable(box.informative));
    sim.stop();
    QCOMPARE(sim.flash(), patternFlash(4 << 20));
}

// An image larger than the flash, with the backup at "Auto": refused once the flash
// size is known, before any of the flash is read for the backup.
void OutcomeTest::tooLargeImageOutcome()
{
    const QString image = apptest::writeImage(QDir::current().absoluteFilePath("big.bin"), 5 << 20);
    DevSim sim(DevSim::Options { {}, patternFlash(4 << 20), "4MB" });
    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());
    Lumorizer w;
    auto* ports = child<QComboBox>(&w, "cbxPort");
    ports->setCurrentIndex(ports->findData(sim.rfc2217()));
    child<QLineEdit>(&w, "leFile")->setText(image);
    child<QCheckBox>(&w, "cbSelfReset")->setChecked(true);
    child<QCheckBox>(&w, "cbBackup")->setChecked(true);
    QCOMPARE(child<QComboBox>(&w, "cbxBackupSize")->currentText(), QString("Auto"));
    const QString shot = QString(SCREENSHOT_DIR) + "/outcome-image-too-large.png";
    apptest::BoxCatcher catcher([&](const apptest::Box&) {
        saveVisibleBox(shot);
        return QMessageBox::Ok;
    });
    QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
    QCOMPARE(catcher.boxes.size(), 1);
    const apptest::Box box = catcher.boxes[0];
    QCOMPARE(box.title, QString("Error"));
    QCOMPARE(box.text, QString("The image \"%1\" (%2 bytes) does not fit in 4 MB of flash.").arg(image).arg(5 << 20));
    QVERIFY2(box.informative.contains("larger than this device's flash"), qPrintable(box.informative));
    // The log (under the details) shows the connect and no read of the flash.
    QVERIFY2(box.details.contains("Chip is ESP8266"), qPrintable(box.details));
    QVERIFY2(!box.details.contains("Read") && !box.details.contains("Reading"), qPrintable(box.details));
    QCOMPARE(QDir::current().entryList({ "backup_*.bin" }), QStringList());
    sim.stop();
    QCOMPARE(sim.flash(), patternFlash(4 << 20));
}

// A feed image that is no firmware (an error page served as the image): deleted again,
// advised as a wrong download, and the device is never contacted.
void OutcomeTest::wrongDownloadOutcome()
{
    apptest::HttpServer http;
    http.route("/lumora/release/lumora.bin", { 200, "<html>Not here any more</html>", false });
    QTemporaryDir stats;
    DevSim sim(DevSim::Options { { "--stats", stats.filePath("stats") }, {}, "4MB" });
    ProcessDialog dialog(sim.rfc2217(), http.baseUrl() + "/lumora/release/lumora.bin", false, 0, true, true);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.outcome() != ProcessDialog::Outcome::Running, 30000);
    QCOMPARE(int(dialog.outcome()), int(ProcessDialog::Outcome::Error));
    QVERIFY2(dialog.errorText().contains("is not an ESP8266 firmware image"), qPrintable(dialog.errorText()));
    QVERIFY2(dialog.advice().contains("not firmware, so the download was deleted"), qPrintable(dialog.advice()));
    QVERIFY2(!dialog.advice().contains("did not answer"), qPrintable(dialog.advice()));
    QVERIFY(!QFile::exists("lumora.bin"));
    QVERIFY(!dialog.worker());
    QCOMPARE(apptest::readStats(stats.filePath("stats")).value("syncs_answered", 0), 0);
}

// The log outlives the dialog: the success box carries it, it is saved beside the
// backups, and the main window's "Log" shows the last one saved.
void OutcomeTest::savedLogOutcome()
{
    DevSim sim;
    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());
    Lumorizer w;
    QVERIFY(!child<QPushButton>(&w, "pbLastLog")->isEnabled());
    auto* ports = child<QComboBox>(&w, "cbxPort");
    ports->setCurrentIndex(ports->findData(sim.rfc2217()));
    child<QLineEdit>(&w, "leFile")->setText(apptest::writeImage(QDir::current().absoluteFilePath("log.bin"), 8192));
    child<QCheckBox>(&w, "cbSelfReset")->setChecked(true);
    apptest::BoxCatcher catcher;
    QTest::mouseClick(child<QPushButton>(&w, "pbLumorize"), Qt::LeftButton);
    QCOMPARE(catcher.boxes.size(), 1);
    const apptest::Box box = catcher.boxes[0];
    QCOMPARE(box.text, QString("Process successful!"));
    QVERIFY2(box.details.startsWith("romflash v") && box.details.contains("Hash of data verified."),
        qPrintable(box.details));

    const QStringList logs = QDir::current().entryList({ "lumorizer-log-*.txt" });
    QCOMPARE(logs.size(), 1);
    QVERIFY2(QRegularExpression(R"(^lumorizer-log-\d{8}_\d{6}\.txt$)").match(logs[0]).hasMatch(), qPrintable(logs[0]));
    const QString saved = QString::fromUtf8(readFile(logs[0]));
    QCOMPARE(saved, box.details + "\n");

    QVERIFY(child<QPushButton>(&w, "pbLastLog")->isEnabled());
    QString shown;
    apptest::WhenShown<QDialog> viewer([&](QDialog* d) {
        if (auto* text = d->findChild<QPlainTextEdit*>("teLastLog"))
            shown = text->toPlainText();
        d->grab().save(QString(SCREENSHOT_DIR) + "/outcome-last-log.png");
        d->reject();
    });
    QTest::mouseClick(child<QPushButton>(&w, "pbLastLog"), Qt::LeftButton);
    QVERIFY(viewer.fired);
    QCOMPARE(shown, saved);
}

// The log pane, opened in the middle of a write, shows the newest line and the stage
// line the write; once the user scrolls up it stays there. Long lines wrap.
void OutcomeTest::paneFollowsOutcome()
{
    DevSim sim(DevSim::Options { { "--pace" }, {}, "4MB" });
    QByteArray image = firmwareLike(160 * 1024, 9); // does not compress: a slow write
    image[0] = char(0xE9);
    writeFile("pane.bin", image);
    ProcessDialog dialog(sim.rfc2217(), QString("pane.bin"), false, 0, false, true, nullptr, { 115200, false });
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.bar("write")->value() >= 10, 60000);
    child<QToolButton>(&dialog, "tbLog")->click();
    auto* pane = child<QPlainTextEdit>(&dialog, "teLog");
    QCOMPARE(pane->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QScrollBar* scroll = pane->verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(scroll->maximum() > 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(scroll->value(), scroll->maximum(), 5000);
    QVERIFY(dialog.bar("write")->value() < 100);
    QCOMPARE(child<QLabel>(&dialog, "lbStage")->text(), stageName(Stage::Writing));
    dialog.grab().save(QString(SCREENSHOT_DIR) + "/outcome-pane-following.png");

    // Lines that come while nobody scrolls move the view along with them.
    const int openedAt = scroll->maximum();
    QTRY_VERIFY_WITH_TIMEOUT(scroll->maximum() > openedAt, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(scroll->value(), scroll->maximum(), 5000);

    scroll->setValue(0); // the user scrolls up to read
    QTRY_VERIFY_WITH_TIMEOUT(dialog.outcome() != ProcessDialog::Outcome::Running, 120000);
    QVERIFY2(dialog.outcome() == ProcessDialog::Outcome::Success, qPrintable(dialog.errorText()));
    QVERIFY2(pane->toPlainText().contains("Hash of data verified."), qPrintable(pane->toPlainText()));
    QCOMPARE(scroll->value(), 0);
}

// The console: typing goes to the input line at once, each sent line is echoed as
// sent between what the device prints, and the line ending is LF or CR LF.
void OutcomeTest::consoleOutcome()
{
    apptest::Pty pty;
    ConsoleWindow console(pty.slavePath());
    QVERIFY(console.isOpen());
    console.show();
    auto* input = child<QLineEdit>(&console, "leInput");
    QCOMPARE(console.focusWidget(), static_cast<QWidget*>(input));
    auto* ending = child<QComboBox>(&console, "cbxLineEnd");
    QCOMPARE(ending->currentText(), QString("LF"));

    pty.write("boot");
    QVERIFY(QTest::qWaitFor([&] { return console.shownText() == "boot"; }, 10000));
    QTest::keyClicks(console.focusWidget(), "status 0"); // where the typing goes
    QTest::keyClick(input, Qt::Key_Return);
    QCOMPARE(pty.read(9), QByteArray("status 0\n"));
    QCOMPARE(console.shownText(), QString("boot\n> status 0\n"));

    ending->setCurrentIndex(ending->findText("CR LF"));
    input->setText("IPAddress1");
    child<QPushButton>(&console, "pbSend")->click();
    QCOMPARE(pty.read(12), QByteArray("IPAddress1\r\n"));
    pty.write("ok\n");
    QVERIFY(QTest::qWaitFor([&] { return console.shownText().endsWith("ok\n"); }, 10000));
    QCOMPARE(console.shownText(), QString("boot\n> status 0\n> IPAddress1\nok\n"));
}

// Module search: text that names no module stays as typed and says "no match"; a
// name picks its module and the note goes.
void OutcomeTest::moduleSearchOutcome()
{
    QSettings settings(SETTINGS_FILE, QSettings::IniFormat);
    SendConfigDialog d(settings);
    d.show();
    auto* modules = child<QComboBox>(&d, "cbModule");
    auto* note = child<QLabel>(&d, "lbModuleMatch");
    child<QGroupBox>(&d, "gbModule")->setChecked(true);
    const QString before = modules->itemText(modules->currentIndex());
    QVERIFY(!note->isVisibleTo(&d));

    modules->lineEdit()->selectAll();
    QTest::keyClicks(modules->lineEdit(), "shel");
    QMetaObject::invokeMethod(modules->lineEdit(), "editingFinished"); // focus went elsewhere
    QCOMPARE(modules->currentText(), QString("shel"));
    QCOMPARE(modules->itemText(modules->currentIndex()), before);
    QVERIFY(note->isVisibleTo(&d));
    QCOMPARE(note->text(), QString("no match"));

    QTest::keyClicks(modules->lineEdit(), "ly 1");
    QMetaObject::invokeMethod(modules->lineEdit(), "editingFinished");
    QCOMPARE(modules->currentText(), QString("Shelly 1"));
    QCOMPARE(modules->currentData().toString(), QString("46"));
    QVERIFY(!note->isVisibleTo(&d));
}

QTEST_MAIN(OutcomeTest)
#include "test_outcome.moc"
