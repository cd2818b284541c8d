// The faster ways of the engine, against the simulated chip: erasing only the used
// blocks, writing only the sectors that changed, falling back to the connect rate when
// the line fails at the faster one, and backing up the whole flash as detected.
#include "harness.h"

#include <gtest/gtest.h>

#include <map>

namespace {

constexpr int kFlashSize = 4 * 1024 * 1024;
constexpr int kBlock = 0x10000;
constexpr int kSector = 0x1000;

QStringList prefix(const DevSim& sim, const QString& baud = "115200")
{
    return { "--chip", "esp8266", "--port", sim.rfc2217(), "--baud", baud };
}

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

// A blank flash with data in a few scattered blocks: one byte at the very end of the
// flash, a sector in the middle of a block, and blocks the image partly covers.
TEST(FastFlash, EraseUsedLeavesTheSameFlashAsEraseAll)
{
    QByteArray initial(kFlashSize, '\xFF');
    const QByteArray pattern = patternFlash(kFlashSize);
    for (const auto& [from, size] : std::vector<std::pair<int, int>> { { 0, 3 * kBlock },
             { 17 * kBlock + 5 * kSector, kSector }, { 40 * kBlock, kBlock }, { kFlashSize - 1, 1 } })
        initial.replace(from, size, pattern.mid(from, size));
    const QByteArray image = firmwareLike(kBlock + 5000, 3); // covers block 0, part of block 1

    struct Case {
        const char* name;
        QStringList extra;
        const char* erased; // the used-block erase's summary
        const char* through; // what the write goes on through as 0xFF ("" for nothing)
    };
    // Block 1 lies wholly under the image (the write erases it itself); of the other 63,
    // blocks 0, 2, 17, 40 and 63 hold data.
    const char* const five = "Erased 5 of 63 checked 64 KB blocks";
    const Case cases[] = {
        { "erase-all", { "--erase-all" }, "", "" },
        { "erase-used", { "--erase-used" }, five, "" },
        // A smaller --flash_size describes the image; the chip is still erased whole.
        { "erase-used, 1MB image size", { "--erase-used", "--flash_size", "1MB" }, five, "" },
        // Skipping unchanged sectors, the write goes on through the old data right after
        // the image (the rest of block 2) instead of an erase before it; block 3, found
        // blank on the way, is not looked at again.
        { "erase-used, unchanged skipped", { "--erase-used", "--skip-unchanged" },
            "Erased 4 of 61 checked 64 KB blocks",
            "The write at 0x00010000 goes on through 0x00022000-0x0002ffff, which holds old data, as 0xFF" },
    };
    QByteArray reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DevSim sim(DevSim::Options { {}, initial, "4MB" });
        writeFile(sim.path("image.bin"), image);
        const RunResult r
            = runRomflash(prefix(sim) + QStringList { "write_flash", "0x10000", sim.path("image.bin") } + c.extra);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_HAS(r.out, "Hash of data verified.");
        if (c.extra.first() == "--erase-used") {
            EXPECT_HAS(r.out, c.erased);
            EXPECT_FALSE(contains(r.out, "Chip erase"));
        }
        EXPECT_EQ(contains(r.out, "goes on through"), *c.through != '\0') << r.out;
        if (*c.through)
            EXPECT_HAS(r.out, c.through);
        const QByteArray flash = sim.flash();
        EXPECT_EQ(flash.mid(kBlock, image.size()), image);
        if (reference.isEmpty())
            reference = flash;
        else
            EXPECT_TRUE(flash == reference) << "the flash differs from the one --erase-all left";
    }
}

TEST(FastFlash, SkipUnchangedWritesOnlyTheSectorsThatDiffer)
{
    const QByteArray image = firmwareLike(600 * 1024 + 100, 9);
    const int at = 0x20000;
    QByteArray initial = patternFlash(kFlashSize);
    initial.replace(at, image.size(), image);
    // Two adjacent sectors and the partial last one differ; so does a sector's single byte.
    for (int offset : { 2 * kSector + 7, 3 * kSector, 77 * kSector + 4095, image.size() - 1 })
        initial[at + offset] = static_cast<char>(~initial[at + offset]);

    DevSim sim(DevSim::Options { {}, initial, "4MB" });
    writeFile(sim.path("image.bin"), image);
    const QStringList write { "write_flash", "--skip-unchanged", QString::number(at), sim.path("image.bin") };
    RunResult r = runRomflash(prefix(sim, "921600") + write);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const int lastSector = image.size() / kSector * kSector;
    // The rest of the partly covered last sector is read back and written with the
    // image, so the comparison runs over whole sectors.
    const int widened = lastSector + kSector;
    EXPECT_HAS(r.out, std::to_string(4 * kSector) + " of " + std::to_string(widened) + " bytes at 0x00020000 differ");
    EXPECT_HAS(r.out, "Compressed 8192 bytes to ");
    EXPECT_EQ(count(r.out, "Compressed 4096 bytes to "), 2);
    EXPECT_EQ(count(r.out, "Compressed "), 3);
    EXPECT_HAS(r.out, "Hash of data verified.");
    QByteArray expected = patternFlash(kFlashSize);
    expected.replace(at, image.size(), image);
    // Everything but the image, the rest of its last sector included, keeps its bytes.
    const QByteArray flash = sim.flash();
    EXPECT_TRUE(flash == expected);

    // The same image again: nothing differs, no data block is sent, the digest still holds.
    r = runRomflash(prefix(sim, "921600") + write);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "The flash already holds all ");
    EXPECT_FALSE(contains(r.out, "Compressed ")) << r.out;
    EXPECT_HAS(r.out, "Hash of data verified.");
    EXPECT_TRUE(sim.flash() == flash);
}

// An adapter that cannot run faster than 460800: asked for 921600, the job fails unless
// it may fall back, and then carries on at 115200 and writes the image.
TEST(FastFlash, BaudFallbackCarriesOnAtTheConnectRate)
{
    const QByteArray image = firmwareLike(40000, 4);
    struct Case {
        const char* baud;
        bool fallback;
        int exitCode;
        bool fellBack;
    };
    for (const Case& c :
        { Case { "921600", false, 2, false }, Case { "921600", true, 0, true }, Case { "460800", true, 0, false } }) {
        SCOPED_TRACE(std::string(c.baud) + (c.fallback ? " with fallback" : ""));
        DevSim sim(DevSim::Options { { "--max-baud", "460800" }, patternFlash(kFlashSize), "4MB" });
        writeFile(sim.path("image.bin"), image);
        QStringList args = prefix(sim, c.baud);
        if (c.fallback)
            args << "--baud-fallback";
        const RunResult r = runRomflash(args + QStringList { "write_flash", "0x8000", sim.path("image.bin") });
        ASSERT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_EQ(contains(r.out, "No answer at 921600 baud; falling back to 115200 baud"), c.fellBack) << r.out;
        if (c.exitCode == 0) {
            EXPECT_EQ(count(r.out, "Stub running..."), c.fellBack ? 2 : 1);
            EXPECT_TRUE(sim.flash().mid(0x8000, image.size()) == image);
        }
    }
}

TEST(FastFlash, ReadFlashAllReadsTheWholeDetectedFlash)
{
    const int size = 1024 * 1024;
    DevSim sim(DevSim::Options { {}, patternFlash(size), "1MB" });
    for (const auto& [address, expectedFrom] :
        std::vector<std::pair<QString, int>> { { "0", 0 }, { "0xF0000", 0xF0000 } }) {
        SCOPED_TRACE(address.toStdString());
        const QString back = sim.path("back.bin");
        const RunResult r = runRomflash(prefix(sim, "921600") + QStringList { "read_flash", address, "all", back });
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(readFile(back) == patternFlash(size).mid(expectedFrom));
    }
}

// The stub inflates libdeflate's stream as it does zlib's, and that stream is the smaller.
TEST(FastFlash, LibdeflateStreamIsSmallerAndWritesTheSameFlash)
{
    const QByteArray image = firmwareLike(300 * 1024, 12);
    std::map<std::string, long> sent;
    for (const char* compressor : { "zlib", "libdeflate" }) {
        SCOPED_TRACE(compressor);
        DevSim sim(DevSim::Options { {}, patternFlash(kFlashSize), "4MB" });
        writeFile(sim.path("image.bin"), image);
        const RunResult r = runRomflash(prefix(sim, "921600")
            + QStringList { "write_flash", "--compressor", compressor, "0x40000", sim.path("image.bin") });
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_HAS(r.out, "Hash of data verified.");
        EXPECT_TRUE(sim.flash().mid(0x40000, image.size()) == image);
        const std::string marker = "Compressed " + std::to_string(image.size()) + " bytes to ";
        const size_t at = r.out.find(marker);
        ASSERT_NE(at, std::string::npos) << r.out;
        sent[compressor] = std::stol(r.out.substr(at + marker.size()));
    }
    EXPECT_LT(sent["libdeflate"], sent["zlib"]);
}
