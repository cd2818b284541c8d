// Console, Get IP and Send config from the main window, on a port entry of the form
// rfc2217://127.0.0.1:PORT: the device simulator runs a valid image and answers as the
// firmware's console does.
#include "consolewindow.h"
#include "deviceip.h"
#include "harness.h"
#include "lumorizer.h"
#include "sendconfigdialog.h"
#include "support.h"

#include "api/port.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace lumorizer;
using apptest::BoxCatcher;

namespace {

constexpr int kFlashBytes = 1 << 20;
const QString kIp = "10.20.30.40";

// A flash that holds a bootable image (0xE9 first), so the simulated chip runs the
// firmware console once it is reset with its boot pins released.
QByteArray bootableFlash()
{
    QByteArray flash = makeEsp8266Image(
        { { 0x40100000u, QByteArray(4096, '\x11') }, { 0x3FFE8000u, QByteArray(512, '\x5A') } }, 0x40100004u, 0, 0x2F);
    flash.append(QByteArray(kFlashBytes - flash.size(), char(0xFF)));
    return flash;
}

// Asks the firmware for its address over a fresh connection; true once it answers
// within `ms`. devsim serves one RFC 2217 client at a time, so this also shows that
// whoever used the port before has let it go.
bool firmwareAnswers(const QString& address, int ms)
{
    std::unique_ptr<romflash::Port> port;
    try {
        port = romflash::Port::open(address.toStdString(), 115200);
    } catch (const romflash::SerialError&) {
        return false;
    }
    QByteArray heard;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        // The leading line feed ends whatever the boot text left in the line.
        port->write("\nIPAddress1\n");
        QElapsedTimer round;
        round.start();
        while (round.elapsed() < 300 && !heard.contains("IPAddress1 = ("))
            heard += port->read(50);
        if (heard.contains("IPAddress1 = ("))
            return true;
    }
    return false;
}

} // namespace

class Rfc2217Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void consoleShowsTheFirmwareAndSendsLines();
    void getIpShowsTheFirmwaresAddress();
    void sendConfigLineReachesTheFirmware();

private:
    // What the firmware logged of the backlog lines since `from` bytes.
    QByteArray loggedSince(int from) const { return readFile(consoleLog_).mid(from); }

    std::unique_ptr<apptest::ScratchDir> scratch_;
    QTemporaryDir logs_;
    QString consoleLog_;
    std::unique_ptr<DevSim> sim_;
    std::unique_ptr<Lumorizer> main_;
};

void Rfc2217Test::initTestCase()
{
    scratch_ = std::make_unique<apptest::ScratchDir>();
    consoleLog_ = logs_.filePath("console.log");
    sim_ = std::make_unique<DevSim>(
        DevSim::Options { { "--ip", kIp, "--console-log", consoleLog_ }, bootableFlash(), "1MB" });
    const QString address = sim_->rfc2217();
    QVERIFY(address.startsWith("rfc2217://127.0.0.1:"));

    // The simulator starts in its loader: EN pulsed low with GPIO0 released boots the
    // image in flash.
    {
        auto port = romflash::Port::open(address.toStdString(), 115200);
        port->setDtrRts(false, true);
        QTest::qWait(100);
        port->setDtrRts(false, false);
    }
    QVERIFY(firmwareAnswers(address, 30000));

    qputenv("LUMORIZER_EXTRA_PORTS", address.toUtf8());
    main_ = std::make_unique<Lumorizer>();
    auto* ports = main_->findChild<QComboBox*>("cbxPort");
    ports->setCurrentIndex(ports->findData(address));
    QCOMPARE(main_->selectedPort().value_or(QString()), address);
}

void Rfc2217Test::cleanupTestCase()
{
    main_.reset();
    sim_.reset();
    qunsetenv("LUMORIZER_EXTRA_PORTS");
}

void Rfc2217Test::consoleShowsTheFirmwareAndSendsLines()
{
    const int logged = readFile(consoleLog_).size();
    BoxCatcher catcher;
    bool open = false;
    QString shown;
    apptest::WhenShown<ConsoleWindow> typist([&](ConsoleWindow* c) {
        open = c->isOpen();
        auto* input = c->findChild<QLineEdit*>("leInput");
        QTest::keyClicks(input, "IPAddress1");
        QTest::keyClick(input, Qt::Key_Return);
        (void)QTest::qWaitFor([&] { return c->shownText().contains("IPAddress1 = (" + kIp + ")"); }, 10000);
        QTest::keyClicks(input, "backlog module 1");
        QTest::keyClick(input, Qt::Key_Return);
        (void)QTest::qWaitFor([&] { return loggedSince(logged).contains('\n'); }, 10000);
        shown = c->shownText();
        QTest::keyClick(c, Qt::Key_Escape);
    });
    QTest::mouseClick(main_->findChild<QPushButton*>("pbConsole"), Qt::LeftButton);
    QVERIFY(typist.fired);
    QVERIFY(catcher.boxes.isEmpty());
    QVERIFY(open);
    QVERIFY2(shown.contains("IPAddress1 = (" + kIp + ")\n"), qPrintable(shown));
    QCOMPARE(loggedSince(logged), QByteArray("backlog module 1\n"));
    QVERIFY(firmwareAnswers(sim_->rfc2217(), 5000)); // the window let the port go
}

void Rfc2217Test::getIpShowsTheFirmwaresAddress()
{
    BoxCatcher catcher;
    QString shown;
    apptest::WhenShown<DeviceIP> reader([&](DeviceIP* d) {
        (void)QTest::qWaitFor([&] { return d->address() != "xx.xx.xx.xx"; }, 10000);
        shown = d->address();
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click();
    });
    QTest::mouseClick(main_->findChild<QPushButton*>("pbGetIP"), Qt::LeftButton);
    QVERIFY(reader.fired);
    QVERIFY2(catcher.boxes.isEmpty(), catcher.boxes.isEmpty() ? "" : qPrintable(catcher.boxes[0].text));
    QCOMPARE(shown, kIp);
    QVERIFY(firmwareAnswers(sim_->rfc2217(), 5000));
}

void Rfc2217Test::sendConfigLineReachesTheFirmware()
{
    const int logged = readFile(consoleLog_).size();
    apptest::WhenShown<SendConfigDialog> filler([](SendConfigDialog* d) {
        d->findChild<QGroupBox*>("gbWifi")->setChecked(true);
        d->findChild<QLineEdit*>("leAP")->setText("Home Net");
        d->findChild<QLineEdit*>("leAPPwd")->setText("p;w\xc3\xa9");
        d->findChild<QGroupBox*>("gbModule")->setChecked(true);
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    });
    BoxCatcher catcher;
    QTest::mouseClick(main_->findChild<QPushButton*>("pbConfig"), Qt::LeftButton);
    QVERIFY(filler.fired);
    const QByteArray line = "backlog ssid1 Home Net;password1 p;w\xc3\xa9;module 18\n";
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].title, QString("Done"));
    QCOMPARE(catcher.boxes[0].text, QString("Configuration sent (%1 bytes)\nDevice will restart.").arg(line.size()));
    QVERIFY(QTest::qWaitFor([&] { return loggedSince(logged).contains('\n'); }, 10000));
    QCOMPARE(loggedSince(logged), line);
    QVERIFY(firmwareAnswers(sim_->rfc2217(), 5000));
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    apptest::setUpApplication(app);
    app.setQuitOnLastWindowClosed(false);
    Rfc2217Test test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_rfc2217.moc"
