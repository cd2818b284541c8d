// read_flash --skip-blank and --compress against the three stubs devsim runs: the
// ESP8266 host build, the shipped ESP8266 binary under QEMU and the ESP32 stub. The
// stub maps the 4 KB pieces that hold only 0xFF and romflash reads the rest, and/or
// the stub deflates what it sends; the file must be the flash byte for byte, and a
// damaged line must leave no file.
#include "harness.h"

#include <QFile>
#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace {

constexpr int kFlashSize = 1 << 20;
constexpr int kPiece = 4096;

struct Backend {
    const char* name;
    const char* chip;
    QStringList devsimArgs;
};

const Backend kBackends[] = {
    { "Esp8266HostBuild", "esp8266", {} },
    { "Esp8266Emulated", "esp8266", { "--emulate" } },
    { "Esp32", "esp32", { "--chip", "esp32" } },
};

// Blank stretches, pieces that are blank but for one byte at their last or first
// position, and random data, at places that do not fall on 64 KB blocks.
QByteArray mixedFlash()
{
    QByteArray flash(kFlashSize, '\xFF');
    const QByteArray data = firmwareLike(kFlashSize, 11);
    flash.replace(0, 0x23000, data.left(0x23000));
    flash[0x30000 + kPiece - 1] = '\x7F'; // the last byte of an otherwise blank sector
    flash[0x41000] = '\0'; // the first byte of one
    flash.replace(0x52000, 0x9000, data.mid(0x52000, 0x9000));
    flash.replace(0xF0000, 0x10000, data.mid(0xF0000, 0x10000)); // up to the flash's end
    return flash;
}

QByteArray randomFlash()
{
    QByteArray flash(kFlashSize, '\0');
    QRandomGenerator random(9);
    random.fillRange(reinterpret_cast<quint32*>(flash.data()), kFlashSize / 4);
    return flash;
}

struct Mode {
    const char* name;
    QStringList options;
    bool skipsBlank;
};

const Mode kModes[] = {
    { "SkipBlank", { "--skip-blank" }, true },
    { "Compress", { "--compress" }, false },
    { "Both", { "--skip-blank", "--compress" }, true },
};

void PrintTo(const Mode& m, std::ostream* os)
{
    *os << m.name;
}

struct ReadCase {
    const char* name;
    QByteArray (*flash)();
    int offset;
    int length;
};

const ReadCase kReads[] = {
    { "AllBlank", [] { return QByteArray(kFlashSize, '\xFF'); }, 0, kFlashSize },
    { "Mixed", mixedFlash, 0, kFlashSize },
    // Pieces count from the offset: these straddle sectors, and the last one is short.
    { "MixedUnaligned", mixedFlash, 0x22801, 0x20a00 },
    { "Compressible", [] { return firmwareLike(kFlashSize, 5); }, 0x1000, 0x40000 },
    { "Random", randomFlash, 0x3000, 0x2a001 },
};

// What the map must let romflash skip: the blank pieces counted from the offset.
int blankBytes(const QByteArray& range)
{
    int blank = 0;
    for (int at = 0; at < range.size(); at += kPiece) {
        const QByteArray piece = range.mid(at, kPiece);
        if (piece.count('\xFF') == piece.size())
            blank += piece.size();
    }
    return blank;
}

void PrintTo(const Backend& b, std::ostream* os)
{
    *os << b.name;
}

void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class BlankReads : public ::testing::TestWithParam<std::tuple<Backend, Mode, ReadCase>> {
protected:
    void SetUp() override
    {
        if (std::get<0>(GetParam()).devsimArgs.contains("--emulate") && !EMU_READY)
            GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc is not installed";
    }
};

TEST_P(BlankReads, FileIsTheFlash)
{
    const Backend& be = std::get<0>(GetParam());
    const Mode& mode = std::get<1>(GetParam());
    const ReadCase& rc = std::get<2>(GetParam());
    const QByteArray flash = rc.flash();
    DevSim sim(DevSim::Options { be.devsimArgs, flash, "1MB" });
    const QString out = sim.path("out.bin");
    const RunResult r
        = runRomflash(QStringList { "--chip", be.chip, "--port", sim.rfc2217(), "--baud", "115200", "read_flash" }
            + mode.options + QStringList { QString::number(rc.offset), QString::number(rc.length), out });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const QByteArray want = flash.mid(rc.offset, rc.length);
    EXPECT_TRUE(readFile(out) == want) << "the file differs from the flash";
    const int blank = blankBytes(want);
    const int read = mode.skipsBlank ? rc.length - blank : rc.length;
    if (mode.skipsBlank)
        EXPECT_TRUE(
            contains(r.out, "Skipped " + std::to_string(blank) + " blank bytes, read " + std::to_string(read) + "."))
            << r.out;
    else
        EXPECT_FALSE(contains(r.out, "Skipped ")) << r.out;
    EXPECT_EQ(contains(r.out, "Compressed stream: "), mode.options.contains("--compress")) << r.out;
    if (mode.options.contains("--compress"))
        EXPECT_TRUE(contains(r.out, " bytes for the " + std::to_string(read) + " read")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Stubs, BlankReads,
    ::testing::Combine(::testing::ValuesIn(kBackends), ::testing::ValuesIn(kModes), ::testing::ValuesIn(kReads)),
    [](const ::testing::TestParamInfo<std::tuple<Backend, Mode, ReadCase>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_"
            + std::get<2>(info.param).name;
    });

// Bytes lost or damaged on the way from the chip, once the stub runs: the read of the
// non-blank pieces breaks (a short packet, a digest that does not match, or silence)
// and no file is left behind.
struct LineFault {
    const char* name;
    const char* option;
};

void PrintTo(const LineFault& f, std::ostream* os)
{
    *os << f.name;
}

const LineFault kFaults[] = { { "Dropped", "--drop-rate" }, { "Corrupted", "--corrupt-rate" } };

class BlankReadFaults : public ::testing::TestWithParam<std::tuple<Backend, Mode, LineFault>> {
protected:
    void SetUp() override
    {
        if (std::get<0>(GetParam()).devsimArgs.contains("--emulate") && !EMU_READY)
            GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc is not installed";
    }
};

TEST_P(BlankReadFaults, EndWithAnErrorAndNoFile)
{
    const Backend& be = std::get<0>(GetParam());
    const Mode& mode = std::get<1>(GetParam());
    const LineFault& f = std::get<2>(GetParam());
    DevSim sim(DevSim::Options {
        be.devsimArgs + QStringList { f.option, "0.0001", "--fault-after", "20000", "--fault-seed", "3" }, mixedFlash(),
        "1MB" });
    const QString out = sim.path("out.bin");
    const RunResult r
        = runRomflash(QStringList { "--chip", be.chip, "--port", sim.rfc2217(), "--baud", "115200", "read_flash" }
            + mode.options + QStringList { "0", QString::number(kFlashSize), out });
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, "A fatal error occurred: ")) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "Skipped ")) << r.out;
    EXPECT_FALSE(QFile::exists(out));
}

INSTANTIATE_TEST_SUITE_P(Stubs, BlankReadFaults,
    ::testing::Combine(::testing::ValuesIn(kBackends), ::testing::ValuesIn(kModes), ::testing::ValuesIn(kFaults)),
    [](const ::testing::TestParamInfo<std::tuple<Backend, Mode, LineFault>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_"
            + std::get<2>(info.param).name;
    });

// With files to take blocks from, the blank map also brings each 64 KB block's MD5: an
// earlier backup of the same flash leaves nothing to read, on every stub.
class BlankMapBlockDigests : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        if (GetParam().devsimArgs.contains("--emulate") && !EMU_READY)
            GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc is not installed";
    }
};

TEST_P(BlankMapBlockDigests, AnEarlierBackupLeavesNothingToRead)
{
    const QByteArray flash = mixedFlash();
    DevSim sim(DevSim::Options { GetParam().devsimArgs, flash, "1MB" });
    writeFile(sim.path("earlier.bin"), flash);
    const QString out = sim.path("out.bin");
    const RunResult r = runRomflash({ "--chip", GetParam().chip, "--port", sim.rfc2217(), "--baud", "115200",
        "read_flash", "--skip-blank", "--reuse", sim.path("earlier.bin"), "0", QString::number(kFlashSize), out });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(readFile(out) == flash) << "the file differs from the flash";
    const int blank = blankBytes(flash);
    EXPECT_TRUE(contains(r.out,
        "Skipped " + std::to_string(blank) + " blank bytes, took " + std::to_string(kFlashSize - blank)
            + " from files, read 0."))
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(Stubs, BlankMapBlockDigests, ::testing::ValuesIn(kBackends),
    [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// The ROM loader has no blank map, no compressed read (nor any read): romflash says it
// reads every byte plainly, then fails as a plain read does there.
TEST(BlankReadsWithoutStub, SaySoAndReadPlainly)
{
    DevSim sim(DevSim::Options { {}, mixedFlash(), "1MB" });
    const QString out = sim.path("out.bin");
    const RunResult r = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--baud", "115200", "--no-stub",
        "read_flash", "--skip-blank", "--compress", "0", "0x10000", out });
    EXPECT_TRUE(contains(r.out, "Skipping blank sectors needs the flasher stub; reading every byte.")) << r.out;
    EXPECT_TRUE(contains(r.out, "Compressed reads need the flasher stub; reading plainly.")) << r.out;
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_FALSE(QFile::exists(out));
}

} // namespace

namespace {

// A flash call that fails inside the compressed stream: the stub answers with its
// failure response instead of more stream, and romflash names the address at once.
class CompressedReadFails : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        if (GetParam().devsimArgs.contains("--emulate") && !EMU_READY)
            GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc is not installed";
    }
};

TEST_P(CompressedReadFails, EndWithTheAddressNotATimeout)
{
    const Backend& be = GetParam();
    DevSim sim(DevSim::Options { be.devsimArgs + QStringList { "--flash-read-fail", "0x23456" }, mixedFlash(), "1MB" });
    const QString out = sim.path("out.bin");
    const RunResult r = runRomflash({ "--chip", be.chip, "--port", sim.rfc2217(), "--baud", "115200", "read_flash",
        "--compress", "0x1000", "0x40000", out });
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err,
        "A fatal error occurred: Failed to read flash at 0x00023000: the flash did not answer (result was 01C4"))
        << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "Timed out")) << r.out << r.err;
    EXPECT_FALSE(QFile::exists(out));
}

INSTANTIATE_TEST_SUITE_P(Stubs, CompressedReadFails, ::testing::ValuesIn(kBackends),
    [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A stub from before the blank map answers it as an unknown command: romflash says so,
// reads every byte plainly and the file is still the flash.
class BlankReadsOlderStub : public ::testing::TestWithParam<Backend> { };

TEST_P(BlankReadsOlderStub, FallBackToReadingEveryByte)
{
    const Backend& be = GetParam();
    const QByteArray flash = mixedFlash();
    DevSim sim(DevSim::Options { be.devsimArgs + QStringList { "--stub-lacks", "0xD5" }, flash, "1MB" });
    const QString out = sim.path("out.bin");
    const RunResult r = runRomflash({ "--chip", be.chip, "--port", sim.rfc2217(), "--baud", "921600", "read_flash",
        "--skip-blank", "0", "0x100000", out });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "The stub cannot map blank sectors; reading every byte.")) << r.out;
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll() == flash);
}

// The emulated binary receives bytes as they come, so devsim cannot answer for it.
INSTANTIATE_TEST_SUITE_P(Stubs, BlankReadsOlderStub, ::testing::Values(kBackends[0], kBackends[2]),
    [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

} // namespace
