// The serial console window over a real pseudo-terminal (the test plays the firmware),
// the refusal of every port user while an aborted job's engine still holds the port, and
// the advice of each port user's error box.
#include "harness.h"
#include "consolewindow.h"
#include "deviceip.h"
#include "lumorizer.h"
#include "processdialog.h"
#include "sendconfigdialog.h"
#include "support.h"
#include "utils.h"

#include "api/port.h"

#include "commands/signalwrapper.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPort>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace lumorizer;
using apptest::BoxCatcher;

class ConsoleTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { scratch_ = std::make_unique<apptest::ScratchDir>(); }
    void showsWhatArrivesAndSendsLines();
    void portAccessError();
    void rawSocketUntilThePeerLeaves();
    void refusedWhileAnAbortedJobHoldsThePort();
    void permissionAdviceOnlyWhenTheSystemRefuses_data();
    void permissionAdviceOnlyWhenTheSystemRefuses();

private:
    std::unique_ptr<apptest::ScratchDir> scratch_;
};

void ConsoleTest::showsWhatArrivesAndSendsLines()
{
    apptest::Pty pty;
    {
        ConsoleWindow console(pty.slavePath());
        QVERIFY(console.isOpen());
        console.show();
        // Carriage returns, control bytes and bytes that are not text are left out; a
        // character cut between two arrivals comes out whole.
        pty.write("boot\r\n\x01\xff ok caf\xc3");
        QTest::qWait(50);
        pty.write("\xa9\r\n");
        QVERIFY(QTest::qWaitFor([&] { return console.shownText().endsWith("\n"); }, 10000));
        QCOMPARE(console.shownText(), QString::fromUtf8("boot\n ok caf\xc3\xa9\n"));

        auto* input = console.findChild<QLineEdit*>("leInput");
        QTest::keyClicks(input, "status 0");
        QTest::keyClick(input, Qt::Key_Return);
        QCOMPARE(pty.read(9), QByteArray("status 0\n"));
        QCOMPARE(input->text(), QString());
        console.findChild<QLineEdit*>("leInput")->setText("IPAddress1");
        console.findChild<QPushButton*>("pbSend")->click();
        QCOMPARE(pty.read(11), QByteArray("IPAddress1\n"));

        QTest::keyClick(&console, Qt::Key_Escape);
        QVERIFY(!console.isOpen()); // closed with the window, not only when destroyed
    }
    QSerialPort again(pty.slavePath());
    QVERIFY(again.open(QIODevice::ReadWrite));
}

void ConsoleTest::portAccessError()
{
    BoxCatcher catcher;
    ConsoleWindow console("/dev/lumorizer-no-such-port");
    QVERIFY(!console.isOpen());
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].title, QString("Error"));
    QVERIFY(catcher.boxes[0].text.startsWith("Port access error:\n"));
}

// A socket:// address (a serial-over-TCP bridge): lines both ways; when the bridge goes
// away the console lets the port go instead of reading a dead connection.
void ConsoleTest::rawSocketUntilThePeerLeaves()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    ConsoleWindow console(QString("socket://127.0.0.1:%1").arg(server.serverPort()));
    QVERIFY(console.isOpen());
    console.show();
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket* bridge = server.nextPendingConnection();
    bridge->write("IPAddress1 = (10.1.2.3)\r\n");
    QVERIFY(QTest::qWaitFor([&] { return console.shownText() == "IPAddress1 = (10.1.2.3)\n"; }, 10000));

    auto* input = console.findChild<QLineEdit*>("leInput");
    QTest::keyClicks(input, "status 0");
    QTest::keyClick(input, Qt::Key_Return);
    QByteArray got;
    QVERIFY(QTest::qWaitFor(
        [&] {
            got += bridge->readAll();
            return got.size() >= 9;
        },
        10000));
    QCOMPARE(got, QByteArray("status 0\n"));

    bridge->close();
    QVERIFY(QTest::qWaitFor([&] { return !console.isOpen(); }, 10000));
    QTest::keyClicks(input, "unheard");
    QTest::keyClick(input, Qt::Key_Return); // nothing to send it on; must not fail, nor show it as sent
    QCOMPARE(console.shownText(), QString("IPAddress1 = (10.1.2.3)\n> status 0\n"));
}

// After an abort the engine may finish a long step (a chip erase) on its own thread,
// still holding the port; nothing else may open the port meanwhile, and everything may
// once the step is over.
void ConsoleTest::refusedWhileAnAbortedJobHoldsThePort()
{
    // A chip erase of 8 MB takes the simulated flash about 20 s.
    DevSim sim(DevSim::Options { { "--pace" }, {}, "8MB" });
    const QString port = sim.rfc2217();
    const QString image = apptest::writeImage("console-test.bin", 16 * 1024);
    {
        ProcessDialog job(port, image, false, 0, true, true, nullptr, JobOptions { 115200, false });
        QTRY_VERIFY_WITH_TIMEOUT(job.stage() == Stage::Erasing, 60000);
        job.abort();
        QCOMPARE(int(job.outcome()), int(ProcessDialog::Outcome::Aborted));
    }
    QVERIFY(portBusy(port));

    qputenv("LUMORIZER_EXTRA_PORTS", port.toUtf8());
    Lumorizer w;
    auto* ports = w.findChild<QComboBox*>("cbxPort");
    ports->setCurrentIndex(ports->findData(port));
    QCOMPARE(w.selectedPort().value_or(QString()), port);
    for (const char* button : { "pbConsole", "pbGetIP", "pbConfig" }) {
        BoxCatcher catcher;
        bool opened = false;
        apptest::WhenShown<QDialog> anyDialog([&](QDialog* d) {
            if (!qobject_cast<QMessageBox*>(d)) {
                opened = true;
                d->reject();
            }
        });
        QTest::mouseClick(w.findChild<QPushButton*>(button), Qt::LeftButton);
        QTest::qWait(50);
        QVERIFY2(catcher.boxes.size() == 1, button);
        QCOMPARE(catcher.boxes[0].title, QString("Port busy"));
        QVERIFY2(!opened, button);
    }
    QVERIFY2(portBusy(port), "the erase ended before every port user was tried");

    QTRY_VERIFY_WITH_TIMEOUT(!portBusy(port), 120000);
    bool consoleOpen = false;
    apptest::WhenShown<ConsoleWindow> closer([&](ConsoleWindow* c) {
        consoleOpen = c->isOpen();
        c->reject();
    });
    QTest::mouseClick(w.findChild<QPushButton*>("pbConsole"), Qt::LeftButton);
    QVERIFY(closer.fired);
    QVERIFY(consoleOpen);
    qunsetenv("LUMORIZER_EXTRA_PORTS");
}

// Which port user opens the port in the child process below.
enum class PortUser { Console, GetIp, SendConfig };

// Opens `port` as `user` does, in a child process (as the unprivileged user nobody
// when `asNobody`), and returns what the child saw: 0 when exactly one "Port access
// error" box came and it carried the dialout advice exactly when `advice`, 1 when the
// boxes were otherwise, 3 when the child could not become nobody.
int openInChild(PortUser user, const QString& port, bool asNobody, bool advice)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        ::_exit(3);
    BoxCatcher catcher;
    if (user == PortUser::Console) {
        ConsoleWindow console(port);
    } else if (user == PortUser::GetIp) {
        DeviceIP ip(port);
    } else {
        Lumorizer w;
        auto* ports = w.findChild<QComboBox*>("cbxPort");
        ports->setCurrentIndex(ports->findData(port));
        apptest::WhenShown<SendConfigDialog> saver([](SendConfigDialog* d) {
            d->findChild<QGroupBox*>("gbModule")->setChecked(true);
            d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
        });
        QTest::mouseClick(w.findChild<QPushButton*>("pbConfig"), Qt::LeftButton);
    }
    const bool right = catcher.boxes.size() == 1 && catcher.boxes[0].text.startsWith("Port access error:\n")
        && catcher.boxes[0].informative == (advice ? permissionHint() : QString());
    for (const apptest::Box& b : catcher.boxes)
        std::fprintf(stderr, "box: %s | %s\n", qPrintable(b.text), qPrintable(b.informative));
    ::_exit(right ? 0 : 1);
}

void ConsoleTest::permissionAdviceOnlyWhenTheSystemRefuses_data()
{
    QTest::addColumn<int>("user");
    QTest::addColumn<bool>("refused"); // else the port is busy: another program holds it
    for (bool refused : { true, false }) {
        const char* why = refused ? "refused" : "busy";
        QTest::addRow("console, %s", why) << int(PortUser::Console) << refused;
        QTest::addRow("get ip, %s", why) << int(PortUser::GetIp) << refused;
        QTest::addRow("send config, %s", why) << int(PortUser::SendConfig) << refused;
    }
}

// A user outside the dialout group is told what to do; a port that another program
// holds (which the system also reports as a permission problem) is no such case.
void ConsoleTest::permissionAdviceOnlyWhenTheSystemRefuses()
{
    QFETCH(int, user);
    QFETCH(bool, refused);
    if (::geteuid() != 0)
        QSKIP("needs root to become another user");
    apptest::Pty pty;
    qputenv("LUMORIZER_EXTRA_PORTS", pty.slavePath().toUtf8());
    std::unique_ptr<romflash::Port> holder;
    if (refused)
        QCOMPARE(::chmod(pty.slavePath().toLocal8Bit().constData(), 0600), 0);
    else
        holder = romflash::Port::open(pty.slavePath().toStdString(), 115200);
    QCOMPARE(openInChild(PortUser(user), pty.slavePath(), refused, refused), 0);
    qunsetenv("LUMORIZER_EXTRA_PORTS");
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    apptest::setUpApplication(app);
    app.setQuitOnLastWindowClosed(false);
    ConsoleTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_console.moc"
