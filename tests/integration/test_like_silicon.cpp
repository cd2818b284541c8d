// romflash against a simulated chip that keeps the timing of real boards: the
// ROM's answer to the jump into the stub, its SYNC answers, a stub left running,
// and slow USB adapters on the reset lines.
#include "harness.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>

#include <map>
#include <sstream>
#include <string>

namespace {

// The dots and underscores printed while connecting: one per failed sync try.
std::string connectTries(const std::string& out)
{
    const std::string head = "Connecting...";
    const size_t at = out.find(head);
    if (at == std::string::npos)
        return "(no connect line)";
    const size_t end = out.find('\n', at);
    return out.substr(at + head.size(), end - at - head.size());
}

struct JumpCase {
    const char* chip;
    const char* memEndDelayMs;
};

class StubStartTiming : public ::testing::TestWithParam<JumpCase> { };

// Whenever the ROM's answer to the jump comes (inside the host's short wait for
// it, after it, or not at all), the stub starts and is used.
TEST_P(StubStartTiming, AnswerToTheJumpIsNeverTakenForTheGreeting)
{
    const JumpCase& c = GetParam();
    DevSim sim(DevSim::Options { { "--chip", c.chip, "--mem-end-delay", c.memEndDelayMs }, {}, "4MB" });
    const RunResult r = runRomflash({ "--chip", c.chip, "--port", sim.rfc2217(), "flash_id" });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Stub running...");
    EXPECT_HAS(r.out, "Detected flash size: 4MB");
}

INSTANTIATE_TEST_SUITE_P(Delays, StubStartTiming,
    ::testing::Values(JumpCase { "esp8266", "0" }, JumpCase { "esp8266", "6" }, JumpCase { "esp8266", "80" },
        JumpCase { "esp8266", "300" }, JumpCase { "esp8266", "500" }, JumpCase { "esp32", "6" },
        JumpCase { "esp32", "80" }, JumpCase { "esp32", "300" }),
    [](const ::testing::TestParamInfo<JumpCase>& info) {
        return std::string(info.param.chip) + "_" + info.param.memEndDelayMs + "ms";
    });

// A SYNC answer lost on the line costs nothing: the reset's first SYNC goes
// to the ROM's baud detection (one dot), the second connects.
TEST(SyncAnswers, LostCopyDoesNotFailTheSync)
{
    for (const char* drop : { "1", "3", "8" }) {
        DevSim sim(DevSim::Options { { "--sync-drop", drop }, {}, "4MB" });
        const RunResult r
            = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub", "read_mac" }, 60000);
        EXPECT_EQ(r.exitCode, 0) << "drop " << drop << "\n" << r.out << r.err;
        EXPECT_EQ(connectTries(r.out), ".") << "drop " << drop << "\n" << r.out;
    }
}

// A stub left running by --after no_reset answers a SYNC once; the next run
// says so at once instead of retrying for minutes.
TEST(SyncAnswers, StubLeftRunningEndsConnectingWithAClearMessage)
{
    DevSim sim;
    RunResult r = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--after", "no_reset", "flash_id" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Staying in bootloader.");

    for (const QString& port : { sim.rfc2217(), sim.pty() }) {
        r = runRomflash({ "--chip", "esp8266", "--port", port, "--before", "no_reset", "read_mac" }, 60000);
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_HAS(r.out, "A fatal error occurred: The chip answers as a flasher stub that is still running");
        EXPECT_HAS(r.out, "Reset the chip");
    }
    // A reset brings the ROM loader back.
    r = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "read_mac" });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The default reset enters the loader on its first attempt whatever the
// adapter's modem-line latency: EN and GPIO0 change in one step.
TEST(ResetLines, DefaultResetEntersTheLoaderThroughSlowAdapters)
{
    for (const char* latency : { "0", "2", "5" }) {
        DevSim sim(DevSim::Options { { "--control-latency-ms", latency }, {}, "4MB" });
        const RunResult r
            = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub", "read_mac" }, 60000);
        EXPECT_EQ(r.exitCode, 0) << "latency " << latency << "\n" << r.out << r.err;
        // The only failed try is the SYNC taken by the ROM's baud detection.
        EXPECT_EQ(connectTries(r.out), ".") << "latency " << latency << "\n" << r.out;
    }
}

} // namespace

namespace {

// A family named with --chip that is not the chip on the line stops right
// after connecting, naming the chip found.
TEST(ChipFamily, WrongChipOptionNamesTheChipFound)
{
    const struct {
        const char* simChip;
        const char* asked;
        const char* message;
    } cases[] = {
        { "esp8266", "esp32", "A fatal error occurred: This chip is ESP8266, not ESP32. Use --chip esp8266" },
        { "esp32", "esp8266", "A fatal error occurred: This chip is ESP32, not ESP8266. Use --chip esp32" },
    };
    for (const auto& c : cases) {
        DevSim sim(DevSim::Options { { "--chip", c.simChip }, {}, "4MB" });
        for (const QStringList& extra : { QStringList {}, QStringList { "--no-stub" } }) {
            const RunResult r = runRomflash(
                QStringList { "--chip", c.asked, "--port", sim.rfc2217() } + extra + QStringList { "flash_id" });
            EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
            EXPECT_HAS(r.out, c.message);
            EXPECT_FALSE(contains(r.out, "Chip is ")) << r.out;
        }
    }
}

} // namespace

namespace {

// --after soft_reset on an ESP8266 leaves the written firmware running: the
// stub's software reset would bring the chip back to its loader, so the
// firmware is started through EN and the console says so.
TEST(AfterActions, SoftResetOnEsp8266StartsTheFirmware)
{
    DevSim sim(DevSim::Options { { "--ip", "10.1.2.3" }, {}, "1MB" });
    const QString image = sim.path("fw.bin");
    writeFile(image, makeEsp8266Image({ { 0x40100000, firmwareLike(2048, 3) } }, 0x40100004));
    const RunResult r = runRomflash(
        { "--chip", "esp8266", "--port", sim.rfc2217(), "--after", "soft_reset", "write_flash", "0x0", image });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Soft resetting...");
    EXPECT_HAS(r.out, "resetting via RTS pin instead");
    const std::string console = askConsole(sim.pty());
    EXPECT_HAS(console, "IPAddress1 = (10.1.2.3)");
}

} // namespace

namespace {

// The ESP32 ROM takes the flash for 2 MB until it gets the SPI parameters;
// a ROM write beyond that works with every --flash_size, keep included.
TEST(Esp32RomFlashSize, WriteBeyondTwoMegabytesThroughTheRom)
{
    DevSim sim(DevSim::Options { { "--chip", "esp32" }, {}, "4MB" });
    const QByteArray data = firmwareLike(0x3000, 21);
    writeFile(sim.path("blob.bin"), data);
    for (const char* size : { "keep", "detect", "4MB" }) {
        const RunResult r = runRomflash({ "--chip", "esp32", "--port", sim.rfc2217(), "--no-stub", "write_flash",
            "--flash_size", size, "0x300000", sim.path("blob.bin") });
        EXPECT_EQ(r.exitCode, 0) << size << "\n" << r.out << r.err;
        EXPECT_HAS(r.out, "Hash of data verified.");
        EXPECT_EQ(sim.flash().mid(0x300000, data.size()), data) << size;
    }
}

} // namespace

namespace {

// A module shipped with its flash's block-protect bits set: the flash ignores
// erase and program, and the ROM functions report success all the same.
struct ProtectedWrite {
    const char* chip;
    bool stub;
};

class WriteProtectedFlash : public ::testing::TestWithParam<ProtectedWrite> { };

// The write clears the protection (keeping quad enable) and the image lands.
TEST_P(WriteProtectedFlash, WriteClearsTheProtectionAndLands)
{
    const ProtectedWrite& c = GetParam();
    // Old contents under the image: a write that is not preceded by a real erase shows.
    DevSim sim(
        DevSim::Options { { "--chip", c.chip, "--flash-protect", "--flash-qe" }, QByteArray(1 << 20, '\0'), "1MB" });
    const QByteArray data = firmwareLike(0x5000, 31);
    writeFile(sim.path("blob.bin"), data);
    QStringList args { "--chip", c.chip, "--port", sim.rfc2217() };
    if (!c.stub)
        args << "--no-stub";
    RunResult r = runRomflash(args + QStringList { "write_flash", "0x10000", sim.path("blob.bin") }, 60000);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(sim.flash().mid(0x10000, data.size()), data);
    if (c.stub || std::string(c.chip) == "esp32")
        EXPECT_HAS(r.out, "Hash of data verified.");
    // Quad enable (SR2 bit 1) stays; the block-protect bits are gone.
    r = runRomflash({ "--chip", c.chip, "--port", sim.rfc2217(), "read_flash_status", "--bytes", "2" }, 60000);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Status value: 0x0200");
}

// A flash whose status register is locked (its /WP pin held low) stays
// protected: the write ends with a clear error and exit status 2, never with
// "Hash of data verified.", and the flash is as it was.
TEST_P(WriteProtectedFlash, LockedFlashEndsWithAClearError)
{
    const ProtectedWrite& c = GetParam();
    DevSim sim(DevSim::Options { { "--chip", c.chip, "--flash-protect-locked" }, QByteArray(1 << 20, '\0'), "1MB" });
    const QByteArray before = sim.flash();
    writeFile(sim.path("blob.bin"), firmwareLike(0x5000, 32));
    QStringList args { "--chip", c.chip, "--port", sim.rfc2217() };
    if (!c.stub)
        args << "--no-stub";
    const RunResult r = runRomflash(args + QStringList { "write_flash", "0x10000", sim.path("blob.bin") }, 60000);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_HAS(r.out + r.err, "the flash chip stays write-protected");
    EXPECT_FALSE(contains(r.out, "Hash of data verified.")) << r.out;
    EXPECT_EQ(sim.flash(), before);
}

INSTANTIATE_TEST_SUITE_P(Loaders, WriteProtectedFlash,
    ::testing::Values(ProtectedWrite { "esp8266", true }, ProtectedWrite { "esp8266", false },
        ProtectedWrite { "esp32", true }, ProtectedWrite { "esp32", false }),
    [](const ::testing::TestParamInfo<ProtectedWrite>& i) {
        return std::string(i.param.chip) + (i.param.stub ? "_Stub" : "_Rom");
    });

} // namespace

namespace {

std::map<std::string, int> readStats(const QString& path)
{
    std::map<std::string, int> counts;
    std::istringstream in(readFile(path).toStdString());
    std::string name;
    int value;
    while (in >> name >> value)
        counts[name] = value;
    return counts;
}

// devsim's counts show what a connection costs: a run with the stub resets the chip into
// its loader once, syncs once and uploads the stub once; one without the stub uploads nothing.
TEST(DevsimStats, CountResetsSyncsAndStubUploads)
{
    QTemporaryDir dir;
    const QString stats = dir.filePath("stats");
    DevSim sim(DevSim::Options { { "--stats", stats }, {}, "4MB" });
    using Counts = std::map<std::string, int>;
    RunResult r = runRomflash({ "--port", sim.rfc2217(), "flash_id" });
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(
        readStats(stats), (Counts { { "loader_entries", 1 }, { "syncs_answered", 1 }, { "ram_code_starts", 1 } }));
    r = runRomflash({ "--port", sim.rfc2217(), "--no-stub", "flash_id" });
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(
        readStats(stats), (Counts { { "loader_entries", 2 }, { "syncs_answered", 2 }, { "ram_code_starts", 1 } }));
}

// A real ESP8266 in its loader at 115200 reads 0x1C4 from UART0's clock divider (the
// team's trace of a board, docs/chip-facts.md T1), not the nearest 52 MHz / 115200.
TEST(LikeSilicon, RomLoaderClockDividerAsTraced)
{
    DevSim sim;
    const RunResult r
        = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub", "read_mem", "0x60000014" }, 60000);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "0x60000014 = 0x000001c4");
}

} // namespace
