// The box that closes a successful job names what happened besides the plain path: the
// ROM loader fallback, the baud fallback, an image the board already held and a backup,
// each from what the engine reported, against the device simulator.
#include "harness.h"
#include "lumorizer.h"
#include "processdialog.h"
#include "support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace lumorizer;

namespace {

template <typename T> T* child(QWidget* w, const char* name)
{
    T* found = w->findChild<T*>(name);
    if (!found)
        qFatal("no widget %s", name);
    return found;
}

// Saves a picture of the message box on screen, for a person to look at.
void saveVisibleBox(const QString& path)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            box->grab().save(path);
}

} // namespace

class OutcomeTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { scratch_ = std::make_unique<apptest::ScratchDir>(); }
    void init();
    void outcomeBoxNamesWhatHappened_data();
    void outcomeBoxNamesWhatHappened();

private:
    std::unique_ptr<apptest::ScratchDir> scratch_;
};

void OutcomeTest::init()
{
    QFile::remove(SETTINGS_FILE);
    for (const QString& old : QDir::current().entryList({ "backup_*.bin" }))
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
                                "not verified" };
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
    child<QLineEdit>(&w, "leFile")->setText(apptest::writeImage(QDir::current().absoluteFilePath("job.bin"), image.size()));
    child<QCheckBox>(&w, "cbSelfReset")->setChecked(true);
    child<QCheckBox>(&w, "cbErase")->setChecked(erase);
    child<QCheckBox>(&w, "cbBackup")->setChecked(backup);
    if (backup)
        child<QComboBox>(&w, "cbxBackupSize")->setCurrentIndex(1); // 1MB

    const QString shot = QString(SCREENSHOT_DIR) + "/outcome-" + QTest::currentDataTag() + ".png";
    QFile::remove(shot);
    apptest::BoxCatcher catcher([&](const apptest::Box&) {
        saveVisibleBox(shot);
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

    sim.stop();
    QCOMPARE(sim.flash().left(image.size()).mid(16), image.mid(16));
    if (backup)
        QCOMPARE(readFile(backups[0]), patternFlash(4 << 20).left(1 << 20));
}

QTEST_MAIN(OutcomeTest)
#include "test_outcome.moc"
