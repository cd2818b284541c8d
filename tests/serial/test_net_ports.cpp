// socket:// and rfc2217:// against a TCP server on 127.0.0.1 run by the test.
#include "base/errors.h"
#include "link/serial.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using romflash::SerialError;
using romflash::SerialPort;
using serialtest::eventually;
using serialtest::TestServer;

namespace {

// In a telnet stream IAC starts each command, so a data byte of the same value, 0xFF, travels as
// two. IAC SB and IAC SE enclose a subnegotiation.
constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254, NOP = 241;

QByteArray bytes(std::initializer_list<int> v)
{
    QByteArray b;
    for (int x : v)
        b.append(char(x));
    return b;
}

// Builds a COM port subnegotiation in the form the server records it: option 44, then the code and
// its value, without the IAC SB and IAC SE around it and with doubled 0xFF bytes already reduced
// to one.
QByteArray comPortSub(std::initializer_list<int> body)
{
    QByteArray b = bytes({ 44 });
    b.append(bytes(body));
    return b;
}

// Finds a match anywhere in the record, so extra entries and their order don't matter. Tests that
// care about either compare the size and index entries themselves.
bool hasSub(const TestServer& s, const QByteArray& sub)
{
    for (const auto& x : s.subs())
        if (x == sub)
            return true;
    return false;
}

bool hasCommand(const TestServer& s, uint8_t verb, uint8_t opt)
{
    for (const auto& c : s.commands())
        if (c.first == verb && c.second == opt)
            return true;
    return false;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- address and connection errors (both schemes) --------------------------------

TEST(NetPortOpen, RefusedConnectionNamesPort)
{
    // Nothing listens on this port, so the system refuses the connection at once and both schemes
    // must pass its reason on in the same form.
    const int port = serialtest::unusedPort();
    for (const char* scheme : { "socket", "rfc2217" }) {
        const std::string addr = std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
        try {
            SerialPort::open(addr);
            // This records the failure without returning, so the second scheme is still tried when
            // the first one fails.
            ADD_FAILURE() << "connected to " << addr;
        } catch (const SerialError& e) {
            EXPECT_EQ(std::string(e.what()), "Could not open port " + addr + ": Connection refused");
        }
    }
}

class BadAddressTest : public ::testing::TestWithParam<const char*> { };

TEST_P(BadAddressTest, IsSerialErrorNamingTheAddress)
{
    try {
        SerialPort::open(GetParam());
        FAIL() << "accepted " << GetParam();
    } catch (const SerialError& e) {
        EXPECT_NE(std::string(e.what()).find(std::string("Could not open port ") + GetParam()), std::string::npos)
            << e.what();
    }
}

// The cases cover a missing host and port, a missing port, an empty host, a port that is no
// number, and 70000, which is above the highest TCP port, 65535.
INSTANTIATE_TEST_SUITE_P(Addresses, BadAddressTest,
    ::testing::Values("socket://", "socket://127.0.0.1", "socket://:4000", "socket://127.0.0.1:port",
        "socket://127.0.0.1:70000", "rfc2217://127.0.0.1", "rfc2217://:4000"));

// ---- socket:// -------------------------------------------------------------------

class RawTcpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = SerialPort::open(server.address("socket"));
        // The client's connect can succeed before the server has accepted it, so tests that send
        // from the server side need this wait.
        ASSERT_TRUE(eventually([&] { return server.connected(); }));
    }
    TestServer server { TestServer::Options {} };
    std::unique_ptr<SerialPort> port;
};

TEST_F(RawTcpTest, BytesPassUnchangedBothWays)
{
    // On a raw socket 0xFF has no special meaning, so it must pass single in both directions,
    // unlike in the rfc2217 tests below.
    const QByteArray payload = bytes({ 0xC0, 0xFF, 0x00, 0xFF, 0xFF, 0xDB, 0x0D, 0x0A });
    port->write(payload);
    EXPECT_TRUE(eventually([&] { return server.wire() == payload; }));
    server.send(payload);
    port->setTimeout(10.0);
    EXPECT_EQ(port->read(size_t(payload.size())), payload);
}

TEST_F(RawTcpTest, ReadTimeoutPartialAndInWaiting)
{
    port->setTimeout(0.2);
    EXPECT_TRUE(port->read(3).isEmpty());
    server.send("abcd");
    ASSERT_TRUE(eventually([&] { return port->inWaiting() == 4; }));
    EXPECT_EQ(port->read(2), QByteArray("ab"));
    EXPECT_EQ(port->inWaiting(), 2u);
    // Asks for more than the two bytes left, so the read returns them once its 0.2 s are over.
    EXPECT_EQ(port->read(10), QByteArray("cd"));
}

TEST_F(RawTcpTest, ReadWithoutTimeoutWaitsForData)
{
    std::thread peer([&] {
        sleepMs(100);
        server.send("late");
    });
    EXPECT_EQ(port->read(4), QByteArray("late"));
    peer.join();
}

TEST_F(RawTcpTest, LineSettingsAreRememberedOnly)
{
    port->setBaudrate(921600);
    EXPECT_EQ(port->baudrate(), 921600);
    port->setDTR(false);
    port->setRTS(true);
    EXPECT_FALSE(port->dtr());
    port->resetOutputBuffer();
    // Gives a byte sent by mistake time to arrive; checked at once, the wire could look empty too
    // early.
    sleepMs(50);
    EXPECT_TRUE(server.wire().isEmpty()); // nothing of this goes on the wire
}

TEST_F(RawTcpTest, ResetInputDropsArrivedBytes)
{
    server.send("stale");
    ASSERT_TRUE(eventually([&] { return port->inWaiting() == 5; }));
    port->resetInputBuffer();
    EXPECT_EQ(port->inWaiting(), 0u);
}

TEST_F(RawTcpTest, DataBeforeCloseIsDeliveredThenError)
{
    server.send("last");
    sleepMs(50);
    server.closeClient();
    port->setTimeout(20.0);
    // The close may already have reached the socket, but bytes that came before it are still owed
    // to the caller. Only the next read, with nothing left to deliver, may report it.
    EXPECT_EQ(port->read(4), QByteArray("last"));
    try {
        port->read(1);
        FAIL() << "read after the peer left returned";
    } catch (const SerialError& e) {
        EXPECT_EQ(std::string(e.what()), "Connection to " + server.address("socket") + " closed by the peer");
    }
}

TEST_F(RawTcpTest, PeerCloseEndsPendingReadWithoutTimeout)
{
    std::thread peer([&] {
        sleepMs(100);
        server.closeClient();
    });
    EXPECT_THROW(port->read(1), SerialError); // timeout is unbounded: only the close can end it
    peer.join();
    // The system can still accept a first send after the peer has closed, so the error is expected
    // here once the read has seen the close.
    EXPECT_THROW(port->write("x"), SerialError);
}

TEST_F(RawTcpTest, CloseIsIdempotent)
{
    port->close();
    EXPECT_FALSE(port->isOpen());
    port->close();
    EXPECT_THROW(port->read(1), SerialError);
    // On a closed port this must throw; a count of 0 would look like an open port with no data.
    EXPECT_THROW(port->inWaiting(), SerialError);
}

// ---- rfc2217:// ------------------------------------------------------------------

class Rfc2217Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = SerialPort::open(server.address("rfc2217"));
        ASSERT_TRUE(eventually([&] { return server.connected(); }));
    }
    // Builds the options in a function because the server member needs them already set when it is
    // constructed.
    static TestServer::Options telnet()
    {
        TestServer::Options o;
        o.telnet = true;
        return o;
    }
    TestServer server { telnet() };
    std::unique_ptr<SerialPort> port;
};

TEST_F(Rfc2217Test, OpenNegotiatesAndSetsTheLine)
{
    // These checks don't poll, so the whole exchange must be over by the time open returns.
    EXPECT_TRUE(hasCommand(server, WILL, 44));
    // The rate is four bytes, highest first: 0x0001C200 is 65536 + 49664 = 115200.
    EXPECT_TRUE(hasSub(server, comPortSub({ 1, 0x00, 0x01, 0xC2, 0x00 }))); // 115200
    // This and the next two are 8 data bits, no parity and one stop bit in the RFC 2217 codes.
    EXPECT_TRUE(hasSub(server, comPortSub({ 2, 8 })));
    EXPECT_TRUE(hasSub(server, comPortSub({ 3, 1 })));
    EXPECT_TRUE(hasSub(server, comPortSub({ 4, 1 })));
    EXPECT_EQ(port->baudrate(), 115200);
    // Settings may only follow the server's agreement to the option.
    const QByteArray wire = server.wire();
    // Compares the first offer of option 44 with the first subnegotiation of any kind, so a
    // setting sent too early fails here.
    EXPECT_LT(wire.indexOf(bytes({ IAC, WILL, 44 })), wire.indexOf(bytes({ IAC, SB })));
}

// The wire field holds the four value bytes as the server records them, so a 0xFF appears once
// even though it was sent twice.
struct BaudCase {
    int baud;
    QByteArray wire;
};

class Rfc2217BaudTest : public Rfc2217Test, public ::testing::WithParamInterface<BaudCase> { };

TEST_P(Rfc2217BaudTest, RateIsSentBigEndian)
{
    server.clearRecords();
    port->setBaudrate(GetParam().baud);
    EXPECT_EQ(port->baudrate(), GetParam().baud);
    // Checked without polling: setBaudrate must have finished its exchange with the server before
    // it returns, and must have sent one request, not several.
    ASSERT_EQ(server.subs().size(), 1u);
    EXPECT_EQ(server.subs()[0], comPortSub({ 1 }) + GetParam().wire);
}

// For 74880 the value is 0x00012480, giving 00 01 24 80. The last case is no real rate; it puts
// 0xFF in two of the four places, where an undoubled byte would be taken for the start of a
// command.
INSTANTIATE_TEST_SUITE_P(Rates, Rfc2217BaudTest,
    ::testing::Values(BaudCase { 74880, bytes({ 0x00, 0x01, 0x24, 0x80 }) },
        BaudCase { 460800, bytes({ 0x00, 0x07, 0x08, 0x00 }) }, BaudCase { 921600, bytes({ 0x00, 0x0E, 0x10, 0x00 }) },
        // 0xFF inside the value must be doubled on the wire
        BaudCase { 0x00FF00FF, bytes({ 0x00, 0xFF, 0x00, 0xFF }) }),
    [](const auto& info) { return "Baud" + std::to_string(info.param.baud); });

// The dtrLine flag picks which setter the test calls, and code is the value expected after control
// command 5: 8 and 9 for DTR on and off, 11 and 12 for RTS.
struct ControlCase {
    bool dtrLine;
    bool on;
    int code;
};

class Rfc2217ControlTest : public Rfc2217Test, public ::testing::WithParamInterface<ControlCase> { };

TEST_P(Rfc2217ControlTest, ModemLineCodes)
{
    server.clearRecords();
    const ControlCase c = GetParam();
    if (c.dtrLine)
        port->setDTR(c.on);
    else
        port->setRTS(c.on);
    // Unlike a rate change, this is polled, so the test doesn't require the setter to wait for the
    // server.
    ASSERT_TRUE(eventually([&] { return server.subs().size() == 1; }));
    EXPECT_EQ(server.subs()[0], comPortSub({ 5, c.code }));
    // Only DTR is read back here; for RTS the code on the wire is the whole check.
    if (c.dtrLine) {
        EXPECT_EQ(port->dtr(), c.on);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, Rfc2217ControlTest,
    ::testing::Values(ControlCase { true, true, 8 }, ControlCase { true, false, 9 }, ControlCase { false, true, 11 },
        ControlCase { false, false, 12 }),
    [](const auto& info) { return std::string(info.param.dtrLine ? "Dtr" : "Rts") + (info.param.on ? "On" : "Off"); });

TEST_F(Rfc2217Test, PurgeCodesAndLocalDrop)
{
    server.send("stale");
    ASSERT_TRUE(eventually([&] { return port->inWaiting() == 5; }));
    server.clearRecords();
    port->resetInputBuffer();
    // The five bytes had already arrived, so asking the server to purge isn't enough; the port
    // must drop its own copy too.
    EXPECT_EQ(port->inWaiting(), 0u);
    port->resetOutputBuffer();
    ASSERT_TRUE(eventually([&] { return server.subs().size() == 2; }));
    // Code 12 is the purge request, with 1 for the receive side and 2 for the transmit side, in
    // the order of the two calls above.
    EXPECT_EQ(server.subs()[0], comPortSub({ 12, 1 }));
    EXPECT_EQ(server.subs()[1], comPortSub({ 12, 2 }));
    server.send("fresh");
    port->setTimeout(10.0);
    EXPECT_EQ(port->read(5), QByteArray("fresh"));
}

TEST_F(Rfc2217Test, WrittenIacIsDoubled)
{
    server.clearRecords();
    port->write(bytes({ 0x01, 0xFF, 0x02, 0xFF, 0xFF }));
    // Five bytes with three 0xFF among them become 5 + 3 = 8. Waiting for at least eight lets the
    // comparison below also catch a stream that is too long.
    EXPECT_TRUE(eventually([&] { return server.wire().size() >= 8; }));
    EXPECT_EQ(server.wire(), bytes({ 0x01, 0xFF, 0xFF, 0x02, 0xFF, 0xFF, 0xFF, 0xFF }));
}

TEST_F(Rfc2217Test, ReceivedDoubledIacIsOneByte)
{
    // Eight bytes in, five out. The closing run of four IACs must pair up into two data bytes,
    // which fails if the decoder forgets that the second of a pair is used up.
    server.send(bytes({ 0x10, IAC, IAC, 0x20, IAC, IAC, IAC, IAC }));
    port->setTimeout(10.0);
    EXPECT_EQ(port->read(5), bytes({ 0x10, 0xFF, 0x20, 0xFF, 0xFF }));
    EXPECT_EQ(port->inWaiting(), 0u);
}

TEST_F(Rfc2217Test, CommandsSplitAcrossSegmentsAreStripped)
{
    // Data interleaved with a modem-state notification, a line-state notification
    // (holding an escaped 0xFF), a NOP and an escaped data byte, sent one byte per
    // segment so every state boundary falls between two reads.
    const QByteArray stream = QByteArray("ab") + bytes({ IAC, SB, 44, 107, 0x30, IAC, SE }) + QByteArray("cd")
        + bytes({ IAC, SB, 44, 106, IAC, IAC, IAC, SE }) + bytes({ IAC, NOP }) + bytes({ IAC, IAC }) + QByteArray("e");
    port->setTimeout(10.0);
    std::thread peer([&] {
        for (char c : stream) {
            server.send(QByteArray(1, c));
            sleepMs(3);
        }
    });
    // Of the 24 bytes sent only six are data. In the second notification IAC IAC IAC SE is one
    // escaped byte followed by the end mark, so a parser that pairs them wrongly would swallow or
    // leak what follows.
    EXPECT_EQ(port->read(6), QByteArray("abcd") + bytes({ 0xFF }) + QByteArray("e"));
    peer.join();
    EXPECT_EQ(port->inWaiting(), 0u);
}

TEST_F(Rfc2217Test, UnknownOptionsAreRefusedBinaryAccepted)
{
    server.clearRecords();
    // DO asks the port to turn an option on and is refused with WONT; WILL offers one and is
    // refused with DONT. That is why option 1 gets a different verb from 24 and 31.
    server.send(bytes({ IAC, DO, 24, IAC, WILL, 1, IAC, DO, 31 }));
    // Incoming commands are handled whenever the port is used; no event loop runs.
    ASSERT_TRUE(eventually([&] { return port->inWaiting() == 0 && server.commands().size() >= 3; }));
    EXPECT_TRUE(hasCommand(server, WONT, 24));
    EXPECT_TRUE(hasCommand(server, DONT, 1));
    EXPECT_TRUE(hasCommand(server, WONT, 31));
    EXPECT_FALSE(hasCommand(server, WILL, 24));
    // Re-confirming an option already on gets no answer (no negotiation loop).
    server.clearRecords();
    server.send(bytes({ IAC, DO, 0 }) + QByteArray("z"));
    port->setTimeout(10.0);
    // The z follows the command in the same stream, so once it has been read the command has been
    // handled.
    EXPECT_EQ(port->read(1), QByteArray("z"));
    port->write("!");
    // TCP keeps order, so any answer to the repeated DO would have arrived ahead of this byte.
    // Seeing it makes the empty command list below conclusive.
    ASSERT_TRUE(eventually([&] { return server.data() == "!"; }));
    EXPECT_TRUE(server.commands().empty());
}

TEST_F(Rfc2217Test, PeerCloseEndsPendingRead)
{
    std::thread peer([&] {
        sleepMs(100);
        server.closeClient();
    });
    try {
        port->read(1);
        FAIL() << "read returned after the peer left";
    } catch (const SerialError& e) {
        EXPECT_EQ(std::string(e.what()), "Connection to " + server.address("rfc2217") + " closed by the peer");
    }
    peer.join();
}

TEST(Rfc2217Server, PurgeDropsBytesStillInFlight)
{
    // Bytes the bridge sent ahead of its purge answer were read from the line before
    // the purge; they must not survive it, while bytes after the answer must.
    TestServer::Options o;
    o.telnet = true;
    o.beforePurgeAnswer = "stale";
    TestServer server(o);
    auto port = SerialPort::open(server.address("rfc2217"));
    // Dropping only what is buffered now would miss the stale bytes, which the server sends after
    // the request. The reset has to go on discarding until the purge answer arrives.
    port->resetInputBuffer();
    server.send("fresh");
    port->setTimeout(10.0);
    EXPECT_EQ(port->read(5), QByteArray("fresh"));
}

TEST(Rfc2217Server, SilentServerDoesNotBlockOpen)
{
    TestServer::Options o;
    o.telnet = true;
    o.answer = false;
    TestServer server(o);
    // With no answer to the option offer, open has to stop waiting by itself and still return a
    // port that carries data.
    auto port = SerialPort::open(server.address("rfc2217"));
    port->write("hi");
    EXPECT_TRUE(eventually([&] { return server.data() == "hi"; }));
    port->setBaudrate(74880); // must not wait for an answer that never comes
    EXPECT_TRUE(eventually([&] { return hasSub(server, comPortSub({ 1, 0x00, 0x01, 0x24, 0x80 })); }));
    server.send("yo");
    port->setTimeout(10.0);
    EXPECT_EQ(port->read(2), QByteArray("yo"));
}

TEST(Rfc2217Server, RefusedComPortOptionFailsOpen)
{
    TestServer::Options o;
    o.telnet = true;
    o.refuseComPort = true;
    TestServer server(o);
    // An outright refusal differs from silence: a server that declines the COM port option makes
    // open fail.
    EXPECT_THROW(SerialPort::open(server.address("rfc2217")), SerialError);
}

TEST(Rfc2217Server, RateTheServerDoesNotTakeIsAnError)
{
    TestServer::Options o;
    o.telnet = true;
    o.fixedBaudAnswer = 115200;
    TestServer server(o);
    // Open succeeds because the default rate it asks for is the 115200 this server reports for
    // every request.
    auto port = SerialPort::open(server.address("rfc2217"));
    try {
        port->setBaudrate(74880);
        FAIL() << "a rate the server kept at 115200 was accepted";
    } catch (const SerialError& e) {
        EXPECT_NE(std::string(e.what()).find("74880"), std::string::npos) << e.what();
    }
    // The reported rate must stay at what the server really uses, not at what was asked for.
    EXPECT_EQ(port->baudrate(), 115200);
}

} // namespace
