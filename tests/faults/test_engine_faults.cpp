// Each injected fault against write_flash, read_flash and erase_flash: the
// run ends with a clear message and status, writes no output file from a
// broken read, and leaves the simulated port free for the next run.
#include "harness.h"

#include <QFile>
#include <gtest/gtest.h>

namespace {

enum class Op { Write, Read, Erase };

struct FaultCase {
    const char* name;
    QStringList devsimArgs;
    Op op;
    QStringList romflashArgs; // before the sub-command
    const char* message; // must appear in what romflash printed ('|' separates alternatives)
    int exitCode; // -1: any non-zero status
};

QByteArray image(int size)
{
    QByteArray b(size, 0);
    uint32_t x = 12345;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = char(x >> 24);
    }
    return b;
}

class EngineFaults : public ::testing::TestWithParam<FaultCase> { };

TEST_P(EngineFaults, ClearErrorNoOutputPortFree)
{
    const FaultCase& c = GetParam();
    DevSim::Options o;
    o.extraArgs = c.devsimArgs;
    o.extraArgs << "--fault-seed"
                << "3";
    o.flashSize = "1MB";
    DevSim sim(o);
    const QString port = sim.rfc2217();
    QStringList args { "--chip", "esp8266", "--port", port };
    args += c.romflashArgs;
    const QString out = sim.path("read.bin");
    const QString in = sim.path("in.bin");
    writeFile(in, image(96 * 1024));
    switch (c.op) {
    case Op::Write:
        args << "write_flash"
             << "0x0" << in;
        break;
    case Op::Read:
        args << "read_flash"
             << "0"
             << "0x40000" << out;
        break;
    case Op::Erase:
        args << "erase_flash";
        break;
    }
    const RunResult r = runRomflash(args, 300000);
    const std::string all = r.out + r.err;
    bool found = false;
    for (const QString& alt : QString(c.message).split('|'))
        found = found || all.find(alt.toStdString()) != std::string::npos;
    EXPECT_TRUE(found) << "expected \"" << c.message << "\" in:\n" << all;
    if (c.exitCode >= 0)
        EXPECT_EQ(r.exitCode, c.exitCode) << all;
    else
        EXPECT_NE(r.exitCode, 0) << all;
    EXPECT_FALSE(QFile::exists(out)) << "a broken read left its output file";

    // The port is free again: a short command connects and runs (the fault
    // points lie beyond what it needs: through the stub where it starts, as the
    // ROM path reads the flash's status around its attach, about 1 KB of answers).
    QStringList again { "--chip", "esp8266", "--port", port };
    if (c.devsimArgs.contains("--stub-fails"))
        again << "--no-stub";
    const RunResult r2 = runRomflash(again + QStringList { "read_mac" }, 120000);
    EXPECT_EQ(r2.exitCode, 0) << r2.out << r2.err;
    EXPECT_NE(r2.out.find("MAC: 18:fe:34:a1:b2:c3"), std::string::npos) << r2.out;
}

const QStringList kNoStub { "--no-stub" };
// Where a damaged byte lands (framing, length or payload) decides which check
// catches it; the connect phase can take more or fewer sync rounds, which
// moves the fault points.
const char* const kDamaged = "Corrupt data, expected 0x1000 bytes but received|Digest mismatch: expected|"
                             "Invalid head of packet|Timed out waiting for packet";

INSTANTIATE_TEST_SUITE_P(Table, EngineFaults,
    ::testing::Values(
        // Replies cut off mid-write / mid-read.
        FaultCase { "CloseDuringWrite", { "--close-after", "600" }, Op::Write, {}, "closed by the peer", 1 },
        FaultCase { "CloseDuringRead", { "--close-after", "20000" }, Op::Read, {}, "closed by the peer", 1 },
        // Silent spell longer than the engine waits for a data block's answer, which
        // allows the flash work of the blocks before it at datasheet maxima (about 30 s).
        FaultCase { "StallDuringWrite", { "--stall-after", "600", "--stall-ms", "90000" }, Op::Write, {},
            "Timed out waiting for packet", 2 },
        // Damaged replies.
        FaultCase { "CorruptRead", { "--corrupt-rate", "0.001", "--fault-after", "4000" }, Op::Read, {}, kDamaged, 2 },
        FaultCase { "DropRead", { "--drop-rate", "0.001", "--fault-after", "4000" }, Op::Read, {}, kDamaged, 2 },
        // The chip itself refuses or resets.
        FaultCase { "FailCompressedBlock", { "--fail-command", "0x11:2" }, Op::Write, {},
            "Failed to write compressed data to flash after seq 1 (result was 01C4)", 2 },
        FaultCase { "FailRomBlock", { "--fail-command", "0x03:3" }, Op::Write, kNoStub,
            "Failed to write to target Flash after seq 2 (result was 0108)", 2 },
        FaultCase { "FailReadCommand", { "--fail-command", "0xD2" }, Op::Read, {},
            "Failed to read flash (result was 01C4)", 2 },
        FaultCase { "FailEraseCommand", { "--fail-command", "0xD0" }, Op::Erase, {},
            "Failed to erase flash (result was 01C4)", 2 },
        FaultCase { "ResetDuringWrite", { "--reset-during-write", "3" }, Op::Write, {}, "Invalid head of packet", 2 },
        FaultCase { "StubNeverGreets", { "--stub-fails" }, Op::Write, {},
            "Running stub...\n\nA fatal error occurred: The flasher stub did not start (Timed out waiting for packet "
            "header)",
            2 },
        FaultCase {
            "ResetDuringRomWrite", { "--reset-during-write", "5" }, Op::Write, kNoStub, "Invalid head of packet", 2 }),
    [](const auto& info) { return std::string(info.param.name); });

// On the pty a hang-up cannot close anything: the chip just stops being heard.
// (No follow-up run here: with no modem lines on a pty nothing can reset the
// chip out of the stub the broken run left running.)
TEST(EngineFaultsPty, QuietLineEndsTheReadWithATimeout)
{
    DevSim::Options o;
    o.extraArgs << "--close-after"
                << "20000";
    o.flashSize = "1MB";
    DevSim sim(o);
    const QString out = sim.path("read.bin");
    const RunResult r = runRomflash(
        { "--chip", "esp8266", "--port", sim.pty(), "--before", "no_reset", "read_flash", "0", "0x40000", out });
    EXPECT_NE(r.out.find("A fatal error occurred: Timed out waiting for packet"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_FALSE(QFile::exists(out));
}

TEST(EngineFaultsFlashId, UnknownIdWarnsAndWriteStillVerifies)
{
    DevSim::Options o;
    o.extraArgs << "--flash-id"
                << "0x00FFEE";
    DevSim sim(o);
    const QString in = sim.path("in.bin");
    const QByteArray data = image(20000);
    writeFile(in, data);
    const RunResult r = runRomflash(
        { "--chip", "esp8266", "--port", sim.rfc2217(), "write_flash", "--flash_size", "detect", "0x10000", in });
    EXPECT_NE(r.out.find("Warning: Could not auto-detect Flash size (FlashID=0xffee"), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(sim.flash().mid(0x10000, data.size()), data);
}

} // namespace
