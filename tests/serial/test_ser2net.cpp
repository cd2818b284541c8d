// rfc2217:// against a real RFC 2217 server: ser2net bridging a pseudo-terminal whose
// master side the test plays as the device. Skipped where ser2net is not installed.
#include "base/errors.h"
#include "link/serial.h"
#include "support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using romflash::SerialError;
using romflash::SerialPort;
using serialtest::eventually;
using serialtest::Pty;

namespace {

const char* const SER2NET = "/usr/sbin/ser2net";

class Ser2netTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here leaves the port null and child at -1, and TearDown still runs, so it has
        // to cope with both.
        if (access(SER2NET, X_OK) != 0)
            GTEST_SKIP() << "ser2net is not installed";
        ASSERT_TRUE(dir.isValid());
        const int tcpPort = serialtest::unusedPort();
        address = "rfc2217://127.0.0.1:" + std::to_string(tcpPort);
        const std::string config = dir.filePath("ser2net.yaml").toStdString();
        FILE* f = fopen(config.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Connects the telnet side to the slave end of the pty. With kickolduser a new connection
        // replaces an old one, so a retried open isn't turned away because of an earlier attempt.
        fprintf(f,
            "connection: &bridge\n"
            "  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
            "  connector: serialdev,%s,115200n81,local\n"
            "  options:\n"
            "    kickolduser: true\n",
            tcpPort, pty.slavePath().c_str());
        fclose(f);
        const std::string pidFile = dir.filePath("ser2net.pid").toStdString();
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            // The -n option keeps ser2net from detaching, so the pid from fork stays that of the
            // server and TearDown can stop it.
            execl(SER2NET, "ser2net", "-n", "-d", "-c", config.c_str(), "-P", pidFile.c_str(), nullptr);
            // Reached only if exec fails. Plain exit would run the test program's exit handlers
            // and flush its copied output buffers a second time.
            _exit(127);
        }
        // ser2net needs a moment before it listens.
        ASSERT_TRUE(eventually(
            [&] {
                try {
                    // Opening throws until the server listens; returning false makes eventually
                    // try again for up to 20 s.
                    port = SerialPort::open(address);
                    return true;
                } catch (const SerialError&) {
                    return false;
                }
            },
            20000));
    }

    void TearDown() override
    {
        if (port)
            port->close();
        // The guard matters because kill with pid -1 signals every process the user may signal.
        if (child > 0) {
            kill(child, SIGTERM);
            waitpid(child, nullptr, 0);
        }
    }

    QTemporaryDir dir;
    Pty pty;
    pid_t child = -1;
    std::string address;
    std::unique_ptr<SerialPort> port;
};

TEST_F(Ser2netTest, RatesReachTheDevice)
{
    EXPECT_TRUE(eventually([&] { return serialtest::ptyOutputSpeed(pty.master()) == 115200; }));
    // Each rate differs from the one before it, so a step can't pass on the previous setting.
    for (int baud : { 74880, 460800, 921600, 9600 }) {
        port->setBaudrate(baud);
        EXPECT_TRUE(eventually([&] { return serialtest::ptyOutputSpeed(pty.master()) == baud; })) << baud;
    }
}

TEST_F(Ser2netTest, BytesAreTransparentBothWays)
{
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    // Among the 256 values is 0xFF, which is doubled on the telnet side and must reach the pty as
    // one byte.
    port->write(all);
    EXPECT_EQ(pty.read(256), all);
    pty.write(all);
    port->setTimeout(10.0);
    EXPECT_EQ(port->read(256), all);
}

TEST_F(Ser2netTest, PurgeDropsStaleInput)
{
    pty.write("stale");
    // The bytes must have crossed ser2net before the purge, so that the reset has something to
    // drop.
    ASSERT_TRUE(eventually([&] { return port->inWaiting() == 5; }));
    port->resetInputBuffer();
    EXPECT_EQ(port->inWaiting(), 0u);
    pty.write("fresh");
    port->setTimeout(10.0);
    EXPECT_EQ(port->read(5), QByteArray("fresh"));
}

} // namespace
