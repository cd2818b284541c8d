// romflash as a user runs it, against the simulated chip over RFC 2217 and a pty.
#include "harness.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <csignal>

namespace {

// Several expectations derive from this address: read_mac prints it in lower case, and chip_id
// shows its last three bytes, AB:CD:EF, as 0x00abcdef.
const QStringList kMac { "--mac", "18:FE:34:AB:CD:EF" };

// Starts a long memory dump and returns once its first progress line is out.
QByteArray startLongDump(const DevSim& sim, QProcess& romflash)
{
    // Asks for 0x10000 bytes (64 KB) so that the dump is still under way when the caller freezes
    // or kills the simulator.
    romflash.start(ROMFLASH_BIN,
        { "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub", "dump_mem", "0x3ffe8000", "0x10000",
            sim.path("d.bin") });
    QByteArray out;
    // A failed start returns empty output; the caller notices it because its own waitForFinished
    // then returns false.
    if (!romflash.waitForStarted())
        return out;
    // The text is searched in everything gathered so far, since one progress line may arrive in
    // two reads. The state check ends the loop if romflash stops early, for example because it
    // could not connect.
    while (!out.contains("bytes read") && romflash.state() == QProcess::Running) {
        romflash.waitForReadyRead(200);
        // This takes the output out of the process object. A caller that wants the whole output
        // must append later reads to the returned bytes.
        out += romflash.readAllStandardOutput();
    }
    return out;
}

} // namespace

TEST(RomflashProgram, VersionHelpAndArgumentErrors)
{
    RunResult r = runRomflash({ "version" });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "romflash v2.8\n2.8\n");

    // No command at all is not treated as an argument error: the status is 1 instead of 2, and the
    // help goes to standard output.
    r = runRomflash({});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_HAS(r.out, "romflash v2.8\n");
    EXPECT_HAS(r.out, "Run romflash {command} -h for additional help");

    // Argument errors end with status 2 before any port is opened: the port named here
    // does not exist, and opening it would have been a different failure.
    struct Case {
        QStringList args;
        std::string message;
    };
    // ROMFLASH_BIN stands in as a file that surely exists, so the only thing wrong in those rows
    // is the argument under test.
    const Case cases[] = {
        { { "write_flash", "--flash_size", "4mb", "0x0", ROMFLASH_BIN }, "4mb is not a known flash size." },
        { { "write_flash", "0x0" }, "Must be pairs of an address and the binary filename to write there" },
        { { "write_flash", "zz", ROMFLASH_BIN }, "Address \"zz\" must be a number" },
        { { "read_mem", "010" }, "010" },
        { { "flash_id", "--spi-connection", "1,2,3,4" }, "Must be 5 numbers - CLK,Q,D,HD,CS." },
        { { "--chip", "esp9000", "read_mac" }, "esp9000" },
        { { "write_flash", "--compress", "--no-compress", "0x0", ROMFLASH_BIN }, "not allowed with" },
    };
    for (const Case& c : cases) {
        // The port goes in front of the case's arguments because it is an option of the program,
        // not of the command; the esp9000 row adds another such option before its command.
        r = runRomflash(QStringList { "--port", "/dev/no-such-port" } + c.args);
        EXPECT_EQ(r.exitCode, 2) << c.message << "\n" << r.out << r.err;
        EXPECT_HAS(r.err, c.message);
        EXPECT_FALSE(contains(r.out + r.err, "no-such-port: No such file")) << c.message;
    }
}

class DiagnosticsOverRfc2217 : public ::testing::Test {
protected:
    // Gives no --before or --after, so the default resets apply and a run ends with "Hard
    // resetting via RTS pin...". A test that needs the chip left alone appends those options
    // before the command name.
    QStringList base(const DevSim& sim) const { return { "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub" }; }
};

TEST_F(DiagnosticsOverRfc2217, ReadsTheSimulatedChip)
{
    // One simulator serves all the rows, so each run also shows that the previous one left the
    // chip and the port usable.
    DevSim sim(DevSim::Options { kMac, {}, "4MB" });
    struct Case {
        QStringList args;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        { { "read_mac" }, { "MAC: 18:fe:34:ab:cd:ef" } },
        { { "chip_id" }, { "Chip ID: 0x00abcdef" } },
        { { "flash_id" }, { "Manufacturer: ", "Device: ", "Detected flash size: 4MB" } },
        { { "read_mem", "0x60000078" }, { "0x60000078 = 0x00062000" } },
        { { "read_flash_status", "--bytes", "1" }, { "Status value: 0x" } },
    };
    for (const Case& c : cases) {
        const RunResult r = runRomflash(base(sim) + c.args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // Lines that any command prints while connecting and leaving, whatever its own result is.
        for (const std::string& e :
            { std::string("Connecting..."), std::string("Chip is ESP8266EX"), std::string("Features: WiFi\n"),
                std::string("Crystal is 26MHz"), std::string("Hard resetting via RTS pin...") })
            EXPECT_HAS(r.out, e);
        for (const std::string& e : c.expected)
            EXPECT_HAS(r.out, e);
    }
}

TEST_F(DiagnosticsOverRfc2217, WritesAndDumpsMemoryAndStatus)
{
    DevSim sim(DevSim::Options { kMac, {}, "4MB" });
    // With --after no_reset the chip stays in its loader, so the next run can attach to the same
    // session and find the word written here.
    RunResult r = runRomflash(
        base(sim) + QStringList { "--after", "no_reset", "write_mem", "0x3ffe8000", "0x12345678", "0xffffffff" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Wrote 12345678, mask ffffffff to 3ffe8000");
    EXPECT_HAS(r.out, "Staying in bootloader.");

    // Must not reset on connecting: the value has to come from the memory the previous process
    // wrote. This run then ends with the default hard reset.
    r = runRomflash(base(sim) + QStringList { "--before", "no_reset", "read_mem", "0x3ffe8000" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "0x3ffe8000 = 0x12345678");

    const QString dump = sim.path("dump.bin");
    // 18 is deliberately not a multiple of four: 18 / 4 gives 4 whole words, so 16 bytes are
    // written and the odd two are dropped.
    r = runRomflash(base(sim) + QStringList { "dump_mem", "0x3ff00050", "18", dump });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Done!");
    const QByteArray words = readFile(dump);
    ASSERT_EQ(words.size(), 16) << "size 18 reads four whole words";
    // Words are stored with the low byte first, so index 3 is the top byte of the first word.
    // Bytes 4 to 7, CD AB 00 00, are the second word, 0x0000ABCD.
    EXPECT_EQ(static_cast<uint8_t>(words[3]), 0xEF) << "MAC0 holds the last MAC byte in its top byte";
    // The explicit length is needed: without it the array would end at the first zero byte and
    // hold two bytes instead of four.
    EXPECT_EQ(words.mid(4, 4), QByteArray("\xCD\xAB\x00\x00", 4)) << "MAC1";

    // The bit set in 0x0200 lies in the second status byte, so the value only survives if both
    // bytes are written and read back.
    r = runRomflash(base(sim) + QStringList { "write_flash_status", "--non-volatile", "--bytes", "2", "0x0200" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Setting flash status: 0x0200\n");
    EXPECT_HAS(r.out, "After flash status:   0x0200\n");
    // A separate process reads the value again after the hard reset that ended the previous run.
    r = runRomflash(base(sim) + QStringList { "read_flash_status" });
    EXPECT_HAS(r.out, "Status value: 0x0200");
}

TEST_F(DiagnosticsOverRfc2217, CrystalAndEsp8285AndDetection)
{
    DevSim sim(DevSim::Options { kMac + QStringList { "--crystal", "40", "--chip", "esp8285" }, {}, "1MB" });
    // No --chip here, so the type is detected. Detection names the family, ESP8266; the more exact
    // ESP8285 appears only in the description printed afterwards.
    RunResult r = runRomflash({ "--port", sim.rfc2217(), "--no-stub", "flash_id" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Detecting chip type... ESP8266\n");
    EXPECT_HAS(r.out, "Chip is ESP8285");
    EXPECT_HAS(r.out, "Features: WiFi, Embedded Flash");
    EXPECT_HAS(r.out, "Crystal is 40MHz");
    EXPECT_HAS(r.out, "Detected flash size: 1MB");
}

TEST(DiagnosticsOverPty, WorkWithoutModemLines)
{
    DevSim sim(DevSim::Options { kMac, {}, "4MB" });
    // A pty cannot carry the reset lines, so both resets are turned off and the chip has to stay
    // in its loader from one run to the next.
    const QStringList base { "--chip", "esp8266", "--port", sim.pty(), "--before", "no_reset", "--after", "no_reset",
        "--no-stub" };
    for (const auto& [args, expected] :
        std::vector<std::pair<QStringList, std::string>> { { { "read_mac" }, "MAC: 18:fe:34:ab:cd:ef" },
            { { "chip_id" }, "Chip ID: 0x00abcdef" }, { { "read_mem", "0x60000078" }, "0x60000078 = 0x00062000" },
            { { "flash_id" }, "Detected flash size: 4MB" } }) {
        const RunResult r = runRomflash(base + args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_HAS(r.out, expected);
        EXPECT_HAS(r.out, "Staying in bootloader.");
    }
}

TEST(DiagnosticsOverSer2net, ThirdPartyRfc2217Server)
{
    // The given folders replace the search through PATH, which often lacks the sbin folders for
    // ordinary users.
    const QString ser2net = QStandardPaths::findExecutable("ser2net", { "/usr/sbin", "/usr/bin", "/sbin" });
    if (ser2net.isEmpty())
        GTEST_SKIP() << "ser2net is not installed";
    DevSim sim(DevSim::Options { kMac, {}, "4MB" });
    QTemporaryDir dir;
    // A free port: bind, note it, release it.
    quint16 port = 0;
    {
        // Port 0 lets the system choose; the inner scope closes the probe so that ser2net can bind
        // the same number.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    // Data passes from romflash over TCP to ser2net and from there through the pty to the
    // simulator. Only a percent sign followed by a digit is a place marker, so "%YAML" stays as it
    // is.
    const QString config = QString("%YAML 1.1\n---\nconnection: &devsim\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%1\n"
                                   "  connector: serialdev,%2,115200n81,local\n  options:\n    kickolduser: true\n")
                               .arg(port)
                               .arg(sim.pty());
    writeFile(dir.path() + "/ser2net.yaml", config.toUtf8());
    QProcess server;
    // -n keeps ser2net in the foreground, so that it remains this QProcess's child and terminate()
    // reaches it.
    server.start(ser2net, { "-n", "-d", "-c", dir.path() + "/ser2net.yaml" });
    ASSERT_TRUE(server.waitForStarted(5000));
    // waitForStarted only tells that the process runs, not that it listens yet.
    QThread::msleep(1000);
    const RunResult r = runRomflash({ "--chip", "esp8266", "--port", QString("rfc2217://127.0.0.1:%1").arg(port),
        "--before", "no_reset", "--no-stub", "read_mac" });
    // Stopped before the checks, so its error output is complete when a failure message quotes it.
    server.terminate();
    server.waitForFinished(5000);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err << server.readAllStandardError().toStdString();
    EXPECT_HAS(r.out, "MAC: 18:fe:34:ab:cd:ef");
}

TEST(Faults, SilentChipEndsWithTimeoutAndReleasesThePort)
{
    DevSim sim(DevSim::Options { kMac, {}, "4MB" });
    // The chip freezes in the middle of a long memory dump.
    QProcess romflash;
    romflash.setProcessChannelMode(QProcess::MergedChannels);
    // Stopping the simulator's process leaves its socket open: romflash sees silence, not a closed
    // connection, and must end by its own timeout.
    QByteArray out = startLongDump(sim, romflash);
    ::kill(static_cast<pid_t>(sim.pid()), SIGSTOP);
    ASSERT_TRUE(romflash.waitForFinished(30000));
    ::kill(static_cast<pid_t>(sim.pid()), SIGCONT);
    // Adds to what startLongDump already took out, so a failure shows the whole run.
    out += romflash.readAll();
    EXPECT_EQ(romflash.exitCode(), 2) << out.toStdString();
    EXPECT_TRUE(out.contains("A fatal error occurred: Timed out waiting for packet header")) << out.toStdString();

    // The simulator serves the next connection normally.
    const RunResult r = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub", "read_mac" });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(Faults, KilledSimulatorIsASerialError)
{
    DevSim sim(DevSim::Options { kMac, {}, "4MB" });
    QProcess romflash;
    // The returned output is not needed. startLongDump reads only standard output, so the error
    // text is still there to be read below.
    startLongDump(sim, romflash);
    // Unlike a stopped process, a killed one has its connection closed by the system, so this must
    // surface as a port error, not as a timeout.
    sim.kill();
    ASSERT_TRUE(romflash.waitForFinished(30000));
    EXPECT_NE(romflash.exitCode(), 0);
    const QByteArray err = romflash.readAllStandardError();
    // The wording depends on how the loss is noticed, so either form is accepted.
    EXPECT_TRUE(err.contains("closed") || err.contains("Connection")) << err.toStdString();
}

TEST(Faults, ChipRunningItsFlashDoesNotSync)
{
    // The chip was reset into its flash without a valid image and prints boot text;
    // connecting without a reset sees that text as garbage.
    DevSim sim(DevSim::Options { kMac, {}, "4MB" });
    RunResult r = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub", "read_mac" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err; // ends with a hard reset: the chip boots its flash
    // Over the pty: it has no modem lines, so opening it cannot reset the chip.
    r = runRomflash(
        { "--chip", "esp8266", "--port", sim.pty(), "--before", "no_reset", "--no-stub", "read_mac" }, 120000);
    // Fatal errors of the loader protocol end with status 2 and are printed on standard output,
    // unlike argument errors, which share the status but go to standard error.
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_HAS(r.out, "A fatal error occurred: Failed to connect to ESP8266: ");
}

TEST(Trace, PrintsFramesAndDumps)
{
    DevSim sim(DevSim::Options { kMac, {}, "4MB" });
    const RunResult r = runRomflash(
        { "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub", "--trace", "read_mem", "0x60000078" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The first command is the sync: 4 leading bytes and 32 bytes of 0x55 make the 36. 0x55 is the
    // letter U, hence the run of U in the dump's text column below.
    EXPECT_HAS(r.out, "TRACE +0.000 command op=0x08 data len=36 wait_response=1 timeout=0.100 data=");
    EXPECT_HAS(r.out, "| ... UUUUUUUUUUUU");
    // The reply to read_mem: 01 marks a response, 0a repeats the command's code, and 0200 is the
    // length 2, low byte first.
    EXPECT_HAS(r.out, "Received full packet: 010a0200");
    // Times and read sizes change from run to run, so only the form of the line is checked.
    EXPECT_TRUE(
        QRegularExpression("TRACE \\+\\d+\\.\\d{3} Read \\d+ bytes: ").match(QString::fromStdString(r.out)).hasMatch());
}

TEST(LoadRam, DownloadsEverySegmentAndLeavesTheChipRunning)
{
    DevSim sim;
    // An image made by our own image tool from an ELF built by the Xtensa toolchain.
    const QString prefixPath = sim.path("app-");
    RunResult r = runRomflash(
        { "--chip", "esp8266", "elf2image", "--output", prefixPath, QString(FIXTURES_DIR) + "/app8266.elf" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = runRomflash({ "--chip", "esp8266", "image_info", prefixPath + "0x00000.bin" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Taken from the image itself, so that the address load_ram reports can be compared without
    // fixing a number that depends on the ELF.
    const auto entry = QRegularExpression("Entry point: ([0-9a-f]{8})").match(QString::fromStdString(r.out));
    // Has to stop the test: with an empty capture the later check would accept any address.
    ASSERT_TRUE(entry.hasMatch()) << r.out;

    r = runRomflash(
        { "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub", "load_ram", prefixPath + "0x00000.bin" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "RAM boot...\n");
    EXPECT_TRUE(QRegularExpression("Downloading \\d+ bytes at 40100000\\.\\.\\. done!\n")
                    .match(QString::fromStdString(r.out))
                    .hasMatch())
        << r.out;
    EXPECT_HAS(r.out, "All segments done, executing at " + entry.captured(1).toStdString() + "\n");
    EXPECT_HAS(r.out, "Exiting immediately.\n");
    // A hard reset would throw the chip out of the code just started.
    EXPECT_FALSE(contains(r.out, "Hard resetting"));
    // The chip now runs the downloaded code, not the loader (asked over the pty, whose
    // opening cannot reset the chip: it has no modem lines).
    r = runRomflash({ "--chip", "esp8266", "--port", sim.pty(), "--before", "no_reset", "--no-stub", "read_mac" });
    // Status 2 means that no loader answered.
    EXPECT_EQ(r.exitCode, 2);
}
