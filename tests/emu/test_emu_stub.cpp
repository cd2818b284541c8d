// The stub protocol paths of romflash against both stubs devsim can run: the
// host build of the stub core, and the shipped ESP8266 stub binary executed by
// QEMU with our fake boot ROM. Every case checks devsim's flash file byte by
// byte, so a fault in the machine code (a wrong ROM address, a calling
// convention slip, data over the stack) fails here even when the host build
// passes.
#include "harness.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace {

struct Backend {
    const char* name;
    QStringList devsimArgs;
};

const Backend kBackends[] = { { "HostBuild", {} }, { "Emulated", { "--emulate" } } };

class StubPaths : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        if (!GetParam().devsimArgs.isEmpty() && !EMU_READY)
            GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc is not installed";
    }
    DevSim::Options options(QByteArray initial = {}) const
    {
        return DevSim::Options { GetParam().devsimArgs, initial, "1MB" };
    }
};

constexpr int kFlashSize = 1 << 20;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
#define EXPECT_HAS(text, part) EXPECT_TRUE(contains(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

// Where two flash images part, for the failure message.
std::string firstDifference(const QByteArray& got, const QByteArray& want)
{
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    for (int i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "first difference at offset " + std::to_string(i);
    return "same";
}
#define EXPECT_FLASH(got, want) EXPECT_TRUE((got) == (want)) << firstDifference(got, want)

QStringList prefix(const DevSim& sim, const char* baud = "115200")
{
    return { "--chip", "esp8266", "--port", sim.rfc2217(), "--baud", baud };
}

// Writes, each checked against the flash file: the bytes at the offset are the
// image, everything else is as before, the rest of its last word and sector too (the flash
// held a pattern, not 0xFF, so a write that skips the erase or spills over shows).
struct WriteCase {
    const char* name;
    QStringList extra; // before the offset
    const char* baud;
    int offset;
    int size;
};

class Writes : public ::testing::TestWithParam<std::tuple<Backend, WriteCase>> { };

TEST_P(Writes, LandByteExactWithVerifiedHash)
{
    const Backend& be = std::get<0>(GetParam());
    const WriteCase& wc = std::get<1>(GetParam());
    if (!be.devsimArgs.isEmpty() && !EMU_READY)
        GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc is not installed";
    DevSim sim(DevSim::Options { be.devsimArgs, patternFlash(kFlashSize), "1MB" });
    const QByteArray image = firmwareLike(wc.size, 11);
    writeFile(sim.path("img.bin"), image);
    RunResult r = runRomflash(prefix(sim, wc.baud) + QStringList { "write_flash" } + wc.extra
        + QStringList { QString::number(wc.offset), sim.path("img.bin") });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Stub running...");
    EXPECT_HAS(r.out, "Hash of data verified.");
    QByteArray expected = patternFlash(kFlashSize);
    expected.replace(wc.offset, image.size(), image);
    EXPECT_FLASH(sim.flash(), expected);
}

const WriteCase kWrites[] = {
    { "Compressed", {}, "115200", 0x10000, 200000 },
    { "Plain", { "--no-compress" }, "115200", 0x20000, 70000 },
    { "FasterLine", {}, "460800", 0x8000, 100000 },
    { "UnalignedTail", { "--no-compress" }, "115200", 0x3000, 4097 },
};

std::string writeName(const ::testing::TestParamInfo<std::tuple<Backend, WriteCase>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(
    Stub, Writes, ::testing::Combine(::testing::ValuesIn(kBackends), ::testing::ValuesIn(kWrites)), writeName);

TEST_P(StubPaths, ReadStreamReturnsTheFlash)
{
    const QByteArray initial = firmwareLike(kFlashSize, 3);
    DevSim sim(options(initial));
    RunResult r = runRomflash(prefix(sim) + QStringList { "read_flash", "0x1000", "150000", sim.path("out.bin") });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FLASH(readFile(sim.path("out.bin")), initial.mid(0x1000, 150000));
}

TEST_P(StubPaths, VerifyComparesByDigest)
{
    const QByteArray initial = firmwareLike(kFlashSize, 5);
    DevSim sim(options(initial));
    writeFile(sim.path("same.bin"), initial.mid(0x4000, 50000));
    QByteArray other = initial.mid(0x4000, 50000);
    other[49999] = static_cast<char>(other[49999] ^ 0x40);
    writeFile(sim.path("other.bin"), other);
    RunResult r = runRomflash(prefix(sim) + QStringList { "verify_flash", "0x4000", sim.path("same.bin") });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "-- verify OK (digest matched)");
    r = runRomflash(prefix(sim) + QStringList { "verify_flash", "0x4000", sim.path("other.bin") });
    EXPECT_NE(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "-- verify FAILED (digest mismatch)");
}

TEST_P(StubPaths, EraseRegionClearsOnlyTheRegion)
{
    DevSim sim(options(patternFlash(kFlashSize)));
    RunResult r = runRomflash(prefix(sim) + QStringList { "erase_region", "0x21000", "0x13000" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    QByteArray expected = patternFlash(kFlashSize);
    expected.replace(0x21000, 0x13000, QByteArray(0x13000, '\xFF'));
    EXPECT_FLASH(sim.flash(), expected);
}

TEST_P(StubPaths, EraseFlashClearsEverything)
{
    DevSim sim(options(patternFlash(kFlashSize)));
    RunResult r = runRomflash(prefix(sim) + QStringList { "erase_flash" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Chip erase completed successfully");
    EXPECT_FLASH(sim.flash(), QByteArray(kFlashSize, '\xFF'));
}

// A flash shipped with its block-protect bits set ignores erase and program:
// the stub's own status commands (through the SPI controller) clear them first,
// so the region ends up erased; locked by its /WP pin, the erase is refused.
TEST_P(StubPaths, EraseRegionOfAProtectedFlash)
{
    for (const char* protect : { "--flash-protect", "--flash-protect-locked" }) {
        SCOPED_TRACE(protect);
        DevSim::Options o = options(patternFlash(kFlashSize));
        o.extraArgs << protect;
        DevSim sim(o);
        RunResult r = runRomflash(prefix(sim) + QStringList { "erase_region", "0x21000", "0x13000" });
        QByteArray expected = patternFlash(kFlashSize);
        if (std::string(protect) == "--flash-protect") {
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            expected.replace(0x21000, 0x13000, QByteArray(0x13000, '\xFF'));
        } else {
            EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
            EXPECT_HAS(r.out + r.err, "the flash chip stays write-protected");
        }
        EXPECT_FLASH(sim.flash(), expected);
    }
}

// --after soft_reset ends with the image the stub has just written running
// (started through EN: a software reset keeps an ESP8266 in its loader): the
// firmware answers on its console.
TEST_P(StubPaths, SoftResetAfterBootsTheWrittenImage)
{
    DevSim sim(options());
    const QByteArray image = makeEsp8266Image({ { 0x40100000, firmwareLike(20000, 9) } }, 0x40100004);
    writeFile(sim.path("fw.bin"), image);
    RunResult r
        = runRomflash(prefix(sim) + QStringList { "--after", "soft_reset", "write_flash", "0x0", sim.path("fw.bin") });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Soft resetting...");
    EXPECT_FLASH(sim.flash().mid(8, image.size() - 8), image.mid(8));

    const std::string seen = askConsole(sim.pty());
    EXPECT_HAS(seen, "IPAddress1 = (192.168.4.1)");
}

// The shipped stub with its UART interrupt: the fake ROM raises it while the
// main loop runs (a flash erase there lasts the flash's datasheet time, as the
// ROM's erase waits for the chip) and counts which path took each received
// byte. A write then only lands byte for byte if the interrupt entry saves and
// restores everything the interrupted machine code holds, and the handler and
// the main loop hand the frames over correctly.
struct InterruptCase {
    const char* name;
    QStringList extra; // before the offset
};

class Interrupts : public ::testing::TestWithParam<InterruptCase> { };

// The fake ROM's counters after a write of `image` at 0x10000 (checked to land
// byte for byte with its hash verified), and the same as text for messages.
struct Counts {
    std::map<std::string, long> value;
    std::string text;
};

Counts writeAndCount(
    const DevSim& sim, const QString& countsPath, const QByteArray& image, const QStringList& args, const char* baud)
{
    writeFile(sim.path("img.bin"), image);
    const RunResult r = runRomflash(
        prefix(sim, baud) + QStringList { "write_flash" } + args + QStringList { "0x10000", sim.path("img.bin") });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Hash of data verified.");
    QByteArray expected = patternFlash(kFlashSize);
    expected.replace(0x10000, image.size(), image);
    EXPECT_FLASH(sim.flash(), expected);

    Counts c;
    std::istringstream in(readFile(countsPath).toStdString());
    std::string name;
    long value = 0;
    while (in >> name >> value) {
        c.value[name] = value;
        c.text += name + " " + std::to_string(value) + "\n";
    }
    return c;
}

// Where the handler's interrupts land depends on how the host's scheduler spreads the
// line's bytes over time: a busy machine can hand a whole stretch over in one burst.
// Every attempt must write byte for byte; the counts must show the interleaving in
// one of three attempts, each on a fresh simulator.
constexpr int kInterleavingAttempts = 3;

TEST_P(Interrupts, HandlerReceivesDataBlocksWhileTheMainLoopErases)
{
    if (!EMU_READY)
        GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc is not installed";
    std::string seen;
    for (int attempt = 0; attempt < kInterleavingAttempts; ++attempt) {
        QTemporaryDir dir;
        const QString countsPath = dir.path() + "/counts.txt";
        DevSim sim(DevSim::Options { { "--emulate", "--emu-counts", countsPath }, patternFlash(kFlashSize), "1MB" });
        // The session erases 64 KB blocks (150 ms each) and sectors (45 ms) while
        // the engine keeps sending 16 KB blocks.
        Counts counts = writeAndCount(sim, countsPath, firmwareLike(300000, 21), GetParam().extra, "115200");
        std::map<std::string, long>& c = counts.value;
        EXPECT_GT(c["erase_calls"], 0) << counts.text;
        EXPECT_GT(c["rx_polled"], 0) << counts.text; // the main loop still polls
        // The stub attached its own handler before the ROM's could take a byte.
        EXPECT_EQ(c["rx_rom_handler"], 0) << counts.text;
        // More than a whole data block came in through the handler while the main
        // loop was inside a ROM erase call.
        if (c["rx_handler_erasing"] > 0x4000)
            return;
        seen += counts.text + "--\n";
    }
    ADD_FAILURE() << "no attempt took a whole data block through the handler while erasing:\n" << seen;
}

// With the line at its real rate the FIFO fills byte by byte, so its
// interrupt also comes while the stub's own code runs (inflating, hashing,
// parsing frames), not only inside ROM calls: the shipped machine code is
// interrupted, its registers saved and restored around the handler, and the
// write still lands byte for byte. The main loop empties the FIFO often, so the
// handler only gets in when the stub's code runs long enough for the FIFO to
// fill to its threshold: at 1.5 Mbaud that takes 0.6 ms (at 460800 baud, 2 ms
// which the stub's code seldom runs on end).
TEST(EmulatedInterrupts, HandlerInterruptsTheStubsOwnCode)
{
    if (!EMU_READY)
        GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc is not installed";
    std::string seen;
    for (int attempt = 0; attempt < kInterleavingAttempts; ++attempt) {
        QTemporaryDir dir;
        const QString countsPath = dir.path() + "/counts.txt";
        DevSim sim(
            DevSim::Options { { "--emulate", "--emu-counts", countsPath, "--pace" }, patternFlash(kFlashSize), "1MB" });
        Counts counts = writeAndCount(sim, countsPath, firmwareLike(300000, 22), {}, "1500000");
        std::map<std::string, long>& c = counts.value;
        if (c["handler_in_stub"] > 0 && c["rx_handler_erasing"] > 0)
            return;
        seen += counts.text + "--\n";
    }
    ADD_FAILURE() << "no attempt saw the handler interrupt the stub's own code and a ROM erase:\n" << seen;
}

const InterruptCase kInterruptCases[] = {
    { "Compressed", {} },
    { "Plain", { "--no-compress" } },
};

INSTANTIATE_TEST_SUITE_P(Emulated, Interrupts, ::testing::ValuesIn(kInterruptCases),
    [](const ::testing::TestParamInfo<InterruptCase>& info) { return std::string(info.param.name); });

// A flash read that fails inside the stub's streamed read: the stub answers with
// its read failure response in place of the packet, and romflash names the
// packet's address at once instead of waiting for a packet that never comes. The
// last case's failing packet is 11 bytes long, the length of the failure response
// without its pad byte.
struct ReadFailCase {
    const char* name;
    const char* chip;
    QStringList devsimArgs;
    const char* failAt; // devsim --flash-read-fail
    const char* offset;
    const char* length;
    const char* packet; // the address romflash must name
};

const ReadFailCase kReadFails[] = {
    { "Esp8266HostBuild", "esp8266", {}, "0x23456", "0x1000", "0x40000", "0x00023000" },
    { "Esp8266Emulated", "esp8266", { "--emulate" }, "0x23456", "0x1000", "0x40000", "0x00023000" },
    { "Esp32HostBuild", "esp32", { "--chip", "esp32" }, "0x23456", "0x1000", "0x40000", "0x00023000" },
    { "Esp8266ElevenByteTail", "esp8266", {}, "0x3004", "0x1000", "0x200b", "0x00003000" },
    { "Esp8266EmulatedElevenByteTail", "esp8266", { "--emulate" }, "0x3004", "0x1000", "0x200b", "0x00003000" },
};

void PrintTo(const ReadFailCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadFails : public ::testing::TestWithParam<ReadFailCase> { };

TEST_P(ReadFails, EndWithTheAddressNotATimeout)
{
    const ReadFailCase& c = GetParam();
    if (c.devsimArgs.contains("--emulate") && !EMU_READY)
        GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc is not installed";
    const QByteArray initial = firmwareLike(kFlashSize, 7);
    DevSim sim(DevSim::Options { c.devsimArgs + QStringList { "--flash-read-fail", c.failAt }, initial, "1MB" });
    const QStringList base { "--chip", c.chip, "--port", sim.rfc2217(), "--baud", "115200" };
    RunResult r = runRomflash(base + QStringList { "read_flash", c.offset, c.length, sim.path("out.bin") });
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_HAS(r.out + r.err,
        std::string("A fatal error occurred: Failed to read flash at ") + c.packet
            + ": the flash did not answer (result was 01C4");
    EXPECT_FALSE(contains(r.out + r.err, "Timed out")) << r.out << r.err;
    // The fault is that address's alone: a read short of it works.
    r = runRomflash(base + QStringList { "read_flash", "0x0", "0x3000", sim.path("low.bin") });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FLASH(readFile(sim.path("low.bin")), initial.left(0x3000));
}

INSTANTIATE_TEST_SUITE_P(Stub, ReadFails, ::testing::ValuesIn(kReadFails),
    [](const ::testing::TestParamInfo<ReadFailCase>& info) { return std::string(info.param.name); });

std::string backendName(const ::testing::TestParamInfo<Backend>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Stub, StubPaths, ::testing::ValuesIn(kBackends), backendName);

} // namespace
