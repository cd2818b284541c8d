// The OS device transport against a real pseudo-terminal: the test holds the master
// side and plays the device.
#include "base/errors.h"
#include "link/serial.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using romflash::SerialError;
using romflash::SerialPort;
using serialtest::eventually;
using serialtest::Pty;

namespace {

// Taking ints lets callers write values above 0x7F without a cast, and appending byte by byte
// keeps zero bytes, which a C string would end at.
QByteArray bytes(std::initializer_list<int> v)
{
    QByteArray b;
    for (int x : v)
        b.append(char(x));
    return b;
}

// The pty is declared before the port, so the port is destroyed first, while the master side is
// still open.
class DevicePortTest : public ::testing::Test {
protected:
    void SetUp() override { port = SerialPort::open(pty.slavePath()); }
    Pty pty;
    std::unique_ptr<SerialPort> port;
};

TEST(DevicePortOpen, MissingDeviceNamesPortAndReason)
{
    try {
        SerialPort::open("/dev/ttyDoesNotExist9");
        FAIL() << "opened a missing device";
    } catch (const SerialError& e) {
        EXPECT_STREQ(e.what(), "Could not open port /dev/ttyDoesNotExist9: No such file or directory");
    }
}

TEST(DevicePortOpen, NonTerminalIsRefused)
{
    // The path exists, so the refusal can't come from a missing file as in the test above; it has
    // to come from the device not being a terminal.
    EXPECT_THROW(SerialPort::open("/dev/null"), SerialError);
}

TEST(DevicePortOpen, SecondOpenOfSamePortIsRefused)
{
    Pty pty;
    // This port has to stay alive through the second open, because its hold on the device is what
    // makes that open fail.
    auto first = SerialPort::open(pty.slavePath());
    try {
        SerialPort::open(pty.slavePath());
        FAIL() << "opened a busy port twice";
    } catch (const SerialError& e) {
        EXPECT_NE(std::string(e.what()).find("Could not open port " + pty.slavePath() + ": "), std::string::npos)
            << e.what();
    }
}

TEST_F(DevicePortTest, OpensWithDefaults)
{
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(port->name(), pty.slavePath());
    EXPECT_EQ(port->baudrate(), 115200);
    EXPECT_FALSE(port->timeout().has_value());
    // Reads the speed back from the terminal itself, so a port that only remembered its default
    // would fail here.
    EXPECT_EQ(serialtest::ptyOutputSpeed(pty.master()), 115200);
}

class DeviceBaudTest : public DevicePortTest, public ::testing::WithParamInterface<int> { };

TEST_P(DeviceBaudTest, RateReachesTheLine)
{
    port->setBaudrate(GetParam());
    EXPECT_EQ(port->baudrate(), GetParam());
    EXPECT_EQ(serialtest::ptyOutputSpeed(pty.master()), GetParam());
    // Data still flows after a rate change.
    pty.write("ok");
    // The limit turns lost bytes into a failed comparison; without it the read would wait forever.
    port->setTimeout(10.0);
    EXPECT_EQ(port->read(2), QByteArray("ok"));
}

// 74880 has no termios speed constant, so it covers a rate that can't be picked from the standard
// table.
INSTANTIATE_TEST_SUITE_P(
    Rates, DeviceBaudTest, ::testing::Values(9600, 74880, 115200, 230400, 460800, 921600, 1500000));

TEST_F(DevicePortTest, InvalidRateIsSerialError)
{
    EXPECT_THROW(port->setBaudrate(0), SerialError);
    // A refused rate must leave the previous one in force and still reported.
    EXPECT_EQ(port->baudrate(), 115200);
}

TEST_F(DevicePortTest, ReadTimesOutWithWhatCame)
{
    port->setTimeout(0.2);
    EXPECT_TRUE(port->read(4).isEmpty());
    pty.write("ab");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port->read(10), QByteArray("ab"));
    // Two of ten bytes are there at once, so a read that gave up early would finish in almost no
    // time. The bound sits below the 200 ms timeout to leave room for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(DevicePortTest, ReadReturnsOnceCountIsThereAndKeepsTheRest)
{
    port->setTimeout(30.0);
    std::thread device([&] {
        pty.write("12");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty.write("345678");
    });
    // The first chunk holds only two bytes, so the read must join it with part of the second and
    // leave 678 buffered for the next call.
    EXPECT_EQ(port->read(5), QByteArray("12345"));
    device.join();
    EXPECT_EQ(port->read(3), QByteArray("678"));
}

TEST_F(DevicePortTest, ReadWithoutTimeoutWaitsForData)
{
    ASSERT_FALSE(port->timeout().has_value());
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.write(bytes({ 0xC0, 0x00, 0xFF, 0xC0 }));
    });
    EXPECT_EQ(port->read(4), bytes({ 0xC0, 0x00, 0xFF, 0xC0 }));
    device.join();
}

TEST_F(DevicePortTest, ZeroTimeoutReturnsOnlyWhatIsBuffered)
{
    port->setTimeout(0.0);
    EXPECT_TRUE(port->read(1).isEmpty());
    pty.write("xyz");
    // A read with zero timeout doesn't wait, so the bytes must be seen to have arrived first, or
    // it could come back empty.
    ASSERT_TRUE(eventually([&] { return port->inWaiting() == 3; }));
    EXPECT_EQ(port->read(100), QByteArray("xyz"));
    EXPECT_EQ(port->inWaiting(), 0u);
}

TEST_F(DevicePortTest, WriteArrivesUnchanged)
{
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    all = all.repeated(40); // larger than one pty buffer chunk
    QByteArray seen;
    // The 10240 bytes have to be drained while write runs, or the full pty buffer would block it.
    // The result is looked at only after join, when the thread is done with it.
    std::thread device([&] { seen = pty.read(size_t(all.size())); });
    port->write(all);
    device.join();
    EXPECT_EQ(seen, all);
}

TEST_F(DevicePortTest, WriteTimeoutWhenDeviceDoesNotTakeData)
{
    port->setWriteTimeout(0.2);
    try {
        port->write(QByteArray(4 << 20, 'x'));
        FAIL() << "4 MiB went into a pty nobody reads";
    } catch (const SerialError& e) {
        EXPECT_EQ(std::string(e.what()), "Write timeout on port " + pty.slavePath());
    }
}

TEST_F(DevicePortTest, ResetInputDropsPendingBytes)
{
    pty.write("stale");
    // Bytes that arrive after the reset would survive it, so the test waits until all five are
    // pending.
    ASSERT_TRUE(eventually([&] { return port->inWaiting() == 5; }));
    port->resetInputBuffer();
    EXPECT_EQ(port->inWaiting(), 0u);
    pty.write("new");
    port->setTimeout(10.0);
    EXPECT_EQ(port->read(3), QByteArray("new"));
    port->resetOutputBuffer(); // nothing pending; must simply not fail
}

TEST_F(DevicePortTest, ModemLinesOnPtyAreRemembered)
{
    EXPECT_TRUE(port->dtr());
    port->setDTR(false);
    EXPECT_FALSE(port->dtr());
    port->setRTS(true);
    // A pseudo-terminal has no modem lines, so these are remembered values; changing RTS must not
    // disturb the DTR one.
    EXPECT_FALSE(port->dtr());
    port->setDTR(true);
    EXPECT_TRUE(port->dtr());
}

TEST_F(DevicePortTest, DisconnectEndsPendingReadWithError)
{
    port->setTimeout(20.0); // a miss would show as an empty read, not a hang
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.closeMaster();
    });
    EXPECT_THROW(port->read(1), SerialError);
    device.join();
}

TEST_F(DevicePortTest, CloseIsIdempotentAndLaterUseFails)
{
    port->close();
    EXPECT_FALSE(port->isOpen());
    // The second close must do nothing. The reopen below then shows that close gave up the device,
    // although the old port object still exists.
    port->close();
    EXPECT_THROW(port->read(1), SerialError);
    EXPECT_THROW(port->write("x"), SerialError);
    EXPECT_THROW(port->setBaudrate(9600), SerialError);
    // The device is free again.
    auto again = SerialPort::open(pty.slavePath());
    EXPECT_TRUE(again->isOpen());
}

} // namespace
