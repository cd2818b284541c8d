// The IP query over a real pseudo-terminal: the test reads the query on the master
// side and answers as the firmware would, in pieces.
#include "deviceip.h"
#include "lumorizer.h"
#include "support.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPort>
#include <QTest>

using namespace lumorizer;
using apptest::BoxCatcher;

namespace {

// Plays the board on the master end of a pseudo-terminal while the dialog holds the slave end.
// Each case that opens a port first reads the 11 bytes of "IPAddress1\n", then writes reply bytes
// and polls the dialog until the placeholder "xx.xx.xx.xx" gives way to an address. Reading the
// query before answering matters, because bytes that reached the port earlier do not count as an
// answer. This helper finds the line edit by object name, so renaming that widget breaks the
// cases.
QString shown(DeviceIP& d)
{
    return d.findChild<QLineEdit*>("leIP")->text();
}

} // namespace

class DeviceIPTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void replies_data();
    void replies();
    void portAccessError();
    void oldBytesInThePortAreNotTheAnswer();
    void noAnswerThenRetry();
    void fromMainWindow();

private:
    // Held by the test object and not by initTestCase, so it outlives that function and stays
    // until main returns.
    std::unique_ptr<apptest::ScratchDir> scratch_;
};

void DeviceIPTest::initTestCase()
{
    scratch_ = std::make_unique<apptest::ScratchDir>();
}

// A row whose address is the placeholder means that no address may be found; replies() takes
// another path for it.
void DeviceIPTest::replies_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QString>("address");
    QTest::newRow("one piece") << QList<QByteArray> { "00:00:05.123 CMD: IPAddress1\r\n00:00:05.125 RSL: RESULT = "
                                                      "{\"IPAddress1\":\"10.9.8.7 (192.168.4.1)\"}\r\n" }
                               << "192.168.4.1";
    QTest::newRow("split inside the address")
        << QList<QByteArray> { "RESULT 1.2.3.4 (192.16", "8.4", ".1", ") (10.0.0.1)\r\n" } << "192.168.4.1";
    QTest::newRow("first of two in later pieces") << QList<QByteArray> { "(10.0.0.2)", " (10.0.0.3)" } << "10.0.0.2";
    // C3 A9 is one UTF-8 character, cut here between two writes.
    QTest::newRow("multi-byte character split") << QList<QByteArray> { "caf\xc3", "\xa9 (172.16.0.9)" } << "172.16.0.9";
    QTest::newRow("incomplete character at the end does not hide an address before it")
        << QList<QByteArray> { "(10.0.0.5) caf\xc3" } << "10.0.0.5";
    QTest::newRow("unbracketed only") << QList<QByteArray> { "ip 192.168.1.1\r\n" } << "xx.xx.xx.xx";
    // Bytes that are not text (line noise, a boot message at another baud rate) are
    // passed over, but never join the pieces of an address.
    QTest::newRow("bytes that are not text are passed over")
        << QList<QByteArray> { "\xff\xfe\x80", " (10.1.2.3)" } << "10.1.2.3";
    QTest::newRow("noise inside brackets is no address") << QList<QByteArray> { "(10.\xff", "1.2.3)" } << "xx.xx.xx.xx";
}

void DeviceIPTest::replies()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, address);
    apptest::Pty pty;
    DeviceIP d(pty.slavePath());
    d.show();
    QCOMPARE(d.windowTitle(), QString("Device IP address"));
    QCOMPARE(shown(d), QString("xx.xx.xx.xx"));
    QCOMPARE(pty.read(11), QByteArray("IPAddress1\n"));

    for (int i = 0; i < pieces.size(); ++i) {
        pty.write(pieces[i]);
        if (i + 1 < pieces.size() && address != "xx.xx.xx.xx" && !pieces[i].contains(")"))
            QTest::qWait(50); // let this piece arrive on its own
    }
    if (address == "xx.xx.xx.xx") {
        // There is no change to wait for, so a fixed time gives a wrong match the chance to
        // appear.
        QTest::qWait(300);
        QCOMPARE(shown(d), address);
    } else {
        QVERIFY(QTest::qWaitFor([&] { return shown(d) != "xx.xx.xx.xx"; }, 10000));
        // Time for later text to arrive, which would show a second address replacing the first.
        QTest::qWait(100);
        QCOMPARE(shown(d), address);
    }
    QCOMPARE(pty.read(1, 100), QByteArray()); // the query is sent once
}

void DeviceIPTest::portAccessError()
{
    // Must exist before the dialog, whose constructor already raises the box.
    BoxCatcher catcher;
    DeviceIP d("/dev/lumorizer-no-such-port");
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].title, QString("Error"));
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
    QVERIFY(catcher.boxes[0].text.startsWith("Port access error:\n"));
    QVERIFY(!d.isOpen());
    QCOMPARE(shown(d), QString("xx.xx.xx.xx"));
}

// A board that printed while nobody listened (boot text, an older answer) leaves bytes
// waiting in the port; the answer is only what comes after the query.
void DeviceIPTest::oldBytesInThePortAreNotTheAnswer()
{
    apptest::Pty pty;
    pty.write(QByteArray("\x80\xfe boot text at 74880 baud\r\nIPAddress1 = (1.1.1.1)\r\n"));
    QTest::qWait(100);
    DeviceIP d(pty.slavePath());
    d.show();
    QCOMPARE(pty.read(11), QByteArray("IPAddress1\n"));
    pty.write("IPAddress1 = (10.20.30.40)\r\n");
    QVERIFY(QTest::qWaitFor([&] { return shown(d) != "xx.xx.xx.xx"; }, 10000));
    QCOMPARE(shown(d), QString("10.20.30.40"));
}

void DeviceIPTest::noAnswerThenRetry()
{
    apptest::Pty pty;
    DeviceIP d(pty.slavePath());
    d.show();
    auto* state = d.findChild<QLabel*>("lbState");
    auto* retry = d.findChild<QPushButton*>("pbRetry");
    QVERIFY(state && retry);
    QCOMPARE(pty.read(11), QByteArray("IPAddress1\n"));
    QVERIFY(!retry->isEnabled());
    // Looks 1.5 seconds before the limit; the 5 second wait below then reaches well past it.
    QTest::qWait(DeviceIP::ANSWER_TIMEOUT_MS - 1500);
    QVERIFY(state->text() != "No answer from the device"); // not before its time
    QVERIFY(QTest::qWaitFor([&] { return state->text() == "No answer from the device"; }, 5000));
    QVERIFY(retry->isEnabled());
    QCOMPARE(shown(d), QString("xx.xx.xx.xx"));

    // A retry sends the whole query again and clears the message; the answer then disables the
    // button once more.
    retry->click();
    QCOMPARE(pty.read(11), QByteArray("IPAddress1\n"));
    QVERIFY(state->text() != "No answer from the device");
    pty.write("(192.168.4.1)");
    QVERIFY(QTest::qWaitFor([&] { return shown(d) == "192.168.4.1"; }, 10000));
    QVERIFY(!retry->isEnabled());
}

void DeviceIPTest::fromMainWindow()
{
    apptest::Pty pty;
    // Set before the window is built, as the port list is searched for this path right afterwards.
    qputenv("LUMORIZER_EXTRA_PORTS", pty.slavePath().toUtf8());
    Lumorizer w;
    auto* cbx = w.findChild<QComboBox*>("cbxPort");
    cbx->setCurrentIndex(cbx->findData(pty.slavePath()));

    QString seen;
    QByteArray query;
    // Registered before the click that opens the dialog. Results are stored and compared
    // afterwards, because a failing QCOMPARE in here would only leave the lambda, and Escape has
    // to be sent for the dialog to close.
    apptest::WhenShown<DeviceIP> firmware([&](DeviceIP* d) {
        query = pty.read(11);
        pty.write("stat (192.168.0.42)\r\n");
        (void)QTest::qWaitFor([&] { return d->address() != "xx.xx.xx.xx"; }, 10000);
        seen = d->address();
        QTest::keyClick(d, Qt::Key_Escape);
    });
    QTest::mouseClick(w.findChild<QPushButton*>("pbGetIP"), Qt::LeftButton);
    QVERIFY(firmware.fired);
    QCOMPARE(query, QByteArray("IPAddress1\n"));
    QCOMPARE(seen, QString("192.168.0.42"));

    // Closed after the dialog: another program can open it.
    QSerialPort again(pty.slavePath());
    QVERIFY(again.open(QIODevice::ReadWrite));
    qunsetenv("LUMORIZER_EXTRA_PORTS");
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    apptest::setUpApplication(app);
    // Windows come and go between cases, and by default Qt quits once the last one closes.
    app.setQuitOnLastWindowClosed(false);
    DeviceIPTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_deviceip.moc"
