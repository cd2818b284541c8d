// Desktop jobs against a chip that fails on purpose: each job ends in exactly one
// closing box carrying the engine's text, a broken backup read leaves no backup
// file, the settings file keeps what it held, and the port is free afterwards.
#include "harness.h"
#include "support.h"
#include "xserver.h"

#include "lumorizer.h"
#include "utils.h"

#include "commands/signalwrapper.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <memory>

using namespace lumorizer;
using apptest::Box;
using apptest::BoxCatcher;

namespace {

QByteArray image(int codeSize)
{
    QByteArray code(codeSize, 0);
    uint32_t x = 777;
    for (int i = 0; i < codeSize; ++i) {
        x = x * 1103515245u + 12345u;
        code[i] = char(x >> 24);
    }
    std::vector<std::pair<uint32_t, QByteArray>> segments;
    for (int at = 0; at < codeSize; at += 0x10000)
        segments.push_back({ 0x40100000u + uint32_t(at), code.mid(at, 0x10000) });
    return makeEsp8266Image(segments, 0x40100004u);
}

QString describe(const QList<Box>& boxes)
{
    QStringList parts;
    for (const Box& b : boxes)
        parts << QString("[%1] %2").arg(b.title, b.text);
    return parts.join("; ");
}

} // namespace

class AppFaults : public QObject {
    Q_OBJECT
private slots:
    void jobEndsInOneErrorBox_data();
    void jobEndsInOneErrorBox();
};

void AppFaults::jobEndsInOneErrorBox_data()
{
    QTest::addColumn<QStringList>("fault");
    QTest::addColumn<bool>("backup");
    QTest::addColumn<QString>("text"); // part of the closing box's text
    QTest::newRow("write refused") << QStringList { "--fail-command", "0x11:2" } << false
                                   << "Failed to write compressed data to flash after seq 1 (result was 01C4)";
    QTest::newRow("link cut during write") << QStringList { "--close-after", "600" } << false << "closed by the peer";
    QTest::newRow("chip reset during write")
        << QStringList { "--reset-during-write", "2" } << false << "Invalid head of packet";
    QTest::newRow("backup read refused") << QStringList { "--fail-command", "0xD2" } << true
                                         << "Failed to read flash (result was 01C4)";
    QTest::newRow("link cut during backup") << QStringList { "--close-after", "20000" } << true << "closed by the peer";
}

void AppFaults::jobEndsInOneErrorBox()
{
    QFETCH(QStringList, fault);
    QFETCH(bool, backup);
    QFETCH(QString, text);

    apptest::ScratchDir scratch;
    qputenv("LUMORIZER_BINS_URL", "http://127.0.0.1:9");
    // Settings from an earlier session that a failed job must not disturb.
    {
        QSettings s(SETTINGS_FILE, QSettings::IniFormat);
        s.setValue("bin_file", "/somewhere/earlier.bin");
        s.setValue("faults/marker", "kept");
    }
    const QByteArray cfgBefore = readFile(SETTINGS_FILE);
    QVERIFY(!cfgBefore.isEmpty());

    QByteArray original(1 << 20, '\x5A');
    DevSim sim(DevSim::Options { fault, original, "1MB" });
    QTemporaryDir images;
    const QString imagePath = images.path() + "/lumora.bin";
    writeFile(imagePath, image(96 * 1024));
    qputenv("LUMORIZER_EXTRA_PORTS", sim.rfc2217().toUtf8());

    QList<Box> boxes;
    {
        auto w = std::make_unique<Lumorizer>();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get(), 20000));
        auto* port = w->findChild<QComboBox*>("cbxPort");
        QVERIFY(port);
        port->setCurrentIndex(port->findData(sim.rfc2217()));
        QCOMPARE(w->selectedPort(), sim.rfc2217());
        w->findChild<QLineEdit*>("leFile")->setText(imagePath);
        w->findChild<QCheckBox*>("cbBackup")->setChecked(backup);
        if (backup) {
            auto* size = w->findChild<QComboBox*>("cbxBackupSize");
            size->setCurrentIndex(size->findText("1MB"));
        }
        w->findChild<QCheckBox*>("cbErase")->setChecked(false);
        w->findChild<QCheckBox*>("cbSelfReset")->setChecked(true); // no power-cycle prompt

        BoxCatcher catcher;
        QTest::mouseClick(w->findChild<QPushButton*>("pbLumorize"), Qt::LeftButton);
        boxes = catcher.boxes;
        w->close();
    }

    qInfo("%s", qPrintable(describe(boxes)));
    QVERIFY2(boxes.size() == 1, qPrintable(describe(boxes)));
    QCOMPARE(boxes[0].title, QString("Error"));
    QCOMPARE(boxes[0].icon, QMessageBox::Critical);
    QVERIFY2(boxes[0].text.contains(text), qPrintable(boxes[0].text));

    QVERIFY2(QDir::current().entryList({ "backup_*.bin" }, QDir::Files).isEmpty(), "a broken read left a backup");
    if (backup)
        QVERIFY2(sim.flash() == original, "the write ran although the backup failed");
    QSettings after(SETTINGS_FILE, QSettings::IniFormat);
    QCOMPARE(after.status(), QSettings::NoError);
    QCOMPARE(after.value("faults/marker").toString(), QString("kept"));
    // Starting a job remembers its image; that is the only change.
    QCOMPARE(after.value("bin_file").toString(), imagePath);
    QCOMPARE(after.allKeys().size(), 2);

    // The job let go of the port: the next client gets it.
    const RunResult r = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub", "read_mac" }, 120000);
    QVERIFY2(r.exitCode == 0, (r.out + r.err).c_str());
    qunsetenv("LUMORIZER_EXTRA_PORTS");
}

int main(int argc, char** argv)
{
    std::unique_ptr<e2e::XServer> xserver;
    if (qEnvironmentVariableIsEmpty("LUMORIZER_E2E_DISPLAY"))
        xserver = std::make_unique<e2e::XServer>();
    else
        qputenv("DISPLAY", qgetenv("LUMORIZER_E2E_DISPLAY"));
    qputenv("QT_QPA_PLATFORM", "xcb");
    int status;
    {
        romflash::sw(); // the status channel belongs to the window thread, as in the program
        QApplication app(argc, argv);
        apptest::setUpApplication(app);
        app.setQuitOnLastWindowClosed(false);
        AppFaults test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "test_app_faults.moc"
