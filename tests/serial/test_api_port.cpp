// The console port of the engine's API over all three transports: a pseudo-terminal,
// and socket:// and rfc2217:// against a TCP server on 127.0.0.1 run by the test.
#include "api/port.h"
#include "support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using romflash::ErrorKind;
using romflash::Port;
using romflash::SerialError;
using serialtest::eventually;
using serialtest::Pty;
using serialtest::TestServer;

namespace {

enum class Transport { Device, Socket, Rfc2217 };

// Gives the test name a readable ending, such as Socket, in place of the parameter's index.
std::string transportName(const ::testing::TestParamInfo<Transport>& info)
{
    switch (info.param) {
    case Transport::Device:
        return "Device";
    case Transport::Socket:
        return "Socket";
    case Transport::Rfc2217:
        return "Rfc2217";
    }
    return "Unknown";
}

TestServer::Options serverOptions(Transport t)
{
    TestServer::Options o;
    o.telnet = t == Transport::Rfc2217;
    return o;
}

// The far end of the port under test: the pty's master side or the TCP server.
class PortTest : public ::testing::TestWithParam<Transport> {
protected:
    // Sets exactly one of pty and server; the helpers below tell the transports apart by which one
    // is set.
    void SetUp() override
    {
        if (GetParam() == Transport::Device) {
            pty = std::make_unique<Pty>();
            address = pty->slavePath();
        } else {
            server = std::make_unique<TestServer>(serverOptions(GetParam()));
            address = server->address(GetParam() == Transport::Socket ? "socket" : "rfc2217");
        }
    }
    // Opens the port under test and waits until the server has taken the connection,
    // so that what the peer sends next reaches it.
    std::unique_ptr<Port> openPort(int baud = 115200)
    {
        auto port = Port::open(address, baud);
        // A connect can succeed while the connection still waits in the kernel's queue, and until
        // accept() TestServer::send() drops its bytes.
        if (server)
            EXPECT_TRUE(eventually([&] { return server->connected(); }));
        return port;
    }
    void peerSends(QByteArray data)
    {
        if (pty) {
            pty->write(data);
            return;
        }
        // The parameter is a copy, so the caller's bytes stay as they were for the comparison
        // afterwards.
        if (GetParam() == Transport::Rfc2217)
            data.replace(QByteArray(1, char(0xFF)), QByteArray(2, char(0xFF))); // Telnet's IAC doubling
        server->send(data);
    }
    // What the peer received, waiting until `n` bytes came.
    QByteArray peerReceived(int n)
    {
        if (pty)
            return pty->read(size_t(n));
        // The server hands back the whole payload recorded so far, which can be more than n bytes,
        // or fewer after a timeout; the caller's comparison then fails.
        eventually([&] { return server->data().size() >= n; });
        return server->data();
    }
    // Reads until `n` bytes came or 10 s passed.
    static QByteArray readAll(Port& port, int n)
    {
        QByteArray got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // One read may bring just part of the data, so pieces are joined. The 200 ms slices let
        // the deadline be checked while nothing arrives.
        while (got.size() < n && std::chrono::steady_clock::now() < end)
            got += port.read(200);
        return got;
    }

    std::unique_ptr<Pty> pty;
    std::unique_ptr<TestServer> server;
    std::string address;
};

TEST_P(PortTest, BytesPassBothWaysAtTheRateAsked)
{
    auto port = openPort(9600);
    ASSERT_TRUE(port->isOpen());
    EXPECT_EQ(port->address(), address);
    // A pseudo-terminal passes bytes at whatever speed is set, so the rate has to be asked for;
    // the data would not show a wrong one.
    if (pty)
        EXPECT_EQ(serialtest::ptyOutputSpeed(pty->master()), 9600);
    if (GetParam() == Transport::Rfc2217) {
        const QByteArray baud9600 = QByteArray::fromHex("2c0100002580"); // COM-PORT SET-BAUDRATE 9600
        EXPECT_TRUE(eventually([&] {
            for (const QByteArray& sub : server->subs())
                if (sub == baud9600)
                    return true;
            return false;
        }));
    }

    port->write("status 0\n");
    EXPECT_EQ(peerReceived(9), QByteArray("status 0\n"));

    EXPECT_EQ(port->read(0), QByteArray()); // nothing there: returns at once, empty
    // The explicit length keeps the final NUL, which a plain C string would lose: 26 characters of
    // text, CR, LF, 0xFF and 0x00 make 30. The 0xFF also tests the undoubling of Telnet's IAC.
    const QByteArray answer("IPAddress1 = (192.168.4.1)\r\n\xff\x00", 30);
    peerSends(answer);
    EXPECT_EQ(readAll(*port, answer.size()), answer);
}

TEST_P(PortTest, ReadWaitsForAFirstByteOnlyAsLongAsAsked)
{
    auto port = openPort();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port->read(300), QByteArray());
    const auto waited = std::chrono::steady_clock::now() - start;
    // 50 ms of slack below the 300 asked for allows for coarse timers; the wide upper bound allows
    // for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(5));

    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peerSends("x");
    });
    // EXPECT and not ASSERT: a return from here would destroy a thread that was not joined, which
    // ends the whole program.
    EXPECT_EQ(port->read(10000), QByteArray("x"));
    later.join();
}

TEST_P(PortTest, ReadTakesAtMostMaxBytesAndKeepsTheRest)
{
    auto port = openPort();
    peerSends("abcdef");
    QByteArray first;
    // The first read may catch fewer than 4 bytes if they arrive in pieces, so its size sets how
    // many remain: after 4, two more are awaited.
    ASSERT_TRUE(eventually([&] { return !(first = port->read(100, 4)).isEmpty(); }));
    QByteArray rest = readAll(*port, 6 - first.size());
    EXPECT_LE(first.size(), 4);
    EXPECT_EQ(first + rest, QByteArray("abcdef"));
}

TEST_P(PortTest, DiscardInputDropsWhatArrivedBefore)
{
    auto port = openPort();
    peerSends("old boot text");
    // Gives the old text time to arrive. Text still on its way at the discard would be read ahead
    // of "new" and fail the comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    port->discardInput();
    peerSends("new");
    EXPECT_EQ(readAll(*port, 3), QByteArray("new"));
}

TEST_P(PortTest, CloseEndsUseAndFreesThePort)
{
    auto port = openPort();
    port->close();
    EXPECT_FALSE(port->isOpen());
    // Closing twice must do no harm.
    port->close();
    for (auto use : std::initializer_list<std::function<void()>> { [&] { port->write("x"); }, [&] { port->read(0); },
             [&] { port->discardInput(); }, [&] { port->setDtrRts(false, false); } })
        EXPECT_THROW(use(), SerialError);
    // The port object still exists, so close() and not the destructor must have freed the device.
    // The test server takes one connection, so reopening is tried on the pty alone.
    if (pty)
        EXPECT_NO_THROW(Port::open(address, 115200)); // the lock went with the close
}

INSTANTIATE_TEST_SUITE_P(AllTransports, PortTest,
    ::testing::Values(Transport::Device, Transport::Socket, Transport::Rfc2217), transportName);

TEST(PortWrite, WaitIsBoundedWhenTheDeviceTakesNothing)
{
    Pty pty;
    auto port = Port::open(pty.slavePath(), 115200);
    const auto start = std::chrono::steady_clock::now();
    // 4 << 20 is 4 MiB, far beyond what a pseudo-terminal buffers, and the test does not read the
    // master side, so the write cannot finish within its 200 ms.
    EXPECT_THROW(port->write(QByteArray(4 << 20, 'x'), 200), SerialError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(PortWrite, ModemLinesReachAnRfc2217Server)
{
    TestServer::Options o;
    o.telnet = true;
    TestServer server(o);
    auto port = Port::open(server.address("rfc2217"), 115200);
    // Drops what opening the port sent, so that the requests found below come from setDtrRts().
    server.clearRecords();
    port->setDtrRts(false, true);
    // 2C is the COM port option and 05 its SET-CONTROL request; 09 turns DTR off, 0B turns RTS on.
    const QByteArray dtrOff = QByteArray::fromHex("2c0509"), rtsOn = QByteArray::fromHex("2c050b");
    EXPECT_TRUE(eventually([&] {
        const auto subs = server.subs();
        // Looks at the last two records, as a late request from the opening may still land after
        // the clearing. DTR must come before RTS.
        return subs.size() >= 2 && subs[subs.size() - 2] == dtrOff && subs.back() == rtsOn;
    }));
}

// ---- open failures and their kinds ----------------------------------------------

struct OpenFailure {
    const char* name;
    // A function, because the temporary directory and the unused port are known only once the test
    // runs, later than the table is built.
    std::function<std::string(const QTemporaryDir&)> address;
    const char* message; // the start of the error text
};

class PortOpenFailure : public ::testing::TestWithParam<OpenFailure> { };

TEST_P(PortOpenFailure, IsAPortErrorNamingTheAddress)
{
    QTemporaryDir dir;
    const std::string address = GetParam().address(dir);
    try {
        Port::open(address, 115200);
        FAIL() << "opened " << address;
    } catch (const SerialError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Port) << e.what();
        // rfind with position 0 tests whether the text starts with the prefix: message plus
        // address. An empty message makes an empty prefix, which fits any text, so that case
        // checks the kind alone.
        EXPECT_EQ(std::string(e.what()).rfind(GetParam().message + (*GetParam().message ? address : ""), 0), 0u)
            << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PortOpenFailure,
    ::testing::Values(
        OpenFailure { "MissingDevice", [](const QTemporaryDir& d) { return d.filePath("ttyGone").toStdString(); },
            "Could not open port " },
        OpenFailure { "NoServerForSocket",
            [](const QTemporaryDir&) { return "socket://127.0.0.1:" + std::to_string(serialtest::unusedPort()); },
            "Could not open port " },
        OpenFailure { "NoServerForRfc2217",
            [](const QTemporaryDir&) { return "rfc2217://127.0.0.1:" + std::to_string(serialtest::unusedPort()); },
            "Could not open port " },
        OpenFailure { "NoAddress", [](const QTemporaryDir&) { return std::string(); }, "" }),
    [](const ::testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.name); });

// QSerialPort reports a port another program holds as a permission error too; that is
// no missing permission of the user's.
TEST(PortOpenKind, BusyDeviceIsNoPermissionError)
{
    Pty pty;
    // Must stay alive through the second open, since it is what holds the device.
    auto first = Port::open(pty.slavePath(), 115200);
    try {
        Port::open(pty.slavePath(), 115200);
        FAIL() << "opened a busy port twice";
    } catch (const SerialError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Port) << e.what();
    }
}

// A device node the user may not read and write: opened by a child process that has
// dropped root for an unprivileged user, as a user outside the dialout group would.
TEST(PortOpenKind, RefusedDeviceIsAPermissionError)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    Pty pty;
    // Leaves group and others without access, so the user the child turns into is refused.
    ASSERT_EQ(::chmod(pty.slavePath().c_str(), 0600), 0);
    // The change of user cannot be undone, so a child makes it and the test process stays root. A
    // failed expectation in the child would not reach this process, hence the exit codes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Groups and gid go first, since after setuid() the right to change them is gone. _exit()
    // keeps the child from running the parent's exit handlers and flushing its copied output
    // buffers.
    if (child == 0) {
        // 65534: nobody. Exit codes: 0 Permission, 1 another kind, 2 it opened, 3 setup.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        try {
            Port::open(pty.slavePath(), 115200);
            ::_exit(2);
        } catch (const SerialError& e) {
            ::_exit(e.kind() == ErrorKind::Permission ? 0 : 1);
        }
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit; a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another kind, 2: it opened, 3: could not drop root";
}

} // namespace
