// Flash bytes the user did not ask to change stay as they were: the rest of a partly
// covered sector with the stub, the sectors after a small image with the ESP8266 ROM
// (whose flash-begin over-erases, as devsim models it), and a patched ESP32 image keeps
// a digest that matches it.
#include "harness.h"

#include <QCryptographicHash>
#include <QFile>
#include <gtest/gtest.h>

namespace {

// Must agree with the "4MB" option handed to DevSim next to it: the tests compare the whole flash
// with an array of this length, so change both together.
constexpr int kFlashSize = 4 * 1024 * 1024;

// Options that stand before the command. Callers append "--no-stub" where they want the ROM
// loader, then the command and its arguments.
QStringList esp8266(const DevSim& sim)
{
    return { "--chip", "esp8266", "--port", sim.rfc2217() };
}

// First differing offset of two equally long ranges, or -1.
int firstDifference(const QByteArray& a, const QByteArray& b)
{
    for (int i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i])
            return i;
    // With equal beginnings but unequal lengths this gives the shorter length: 4000 bytes against
    // 4096 yield 4000, not -1, so a truncated flash cannot pass as unchanged.
    return a.size() == b.size() ? -1 : std::min(a.size(), b.size());
}

} // namespace

// One simulated chip serves all cases, and `expected` gathers each image in turn, so a later write
// that harms an earlier image also fails.
TEST(KeptBytes, StubWriteKeepsTheRestOfPartlyCoveredSectors)
{
    // The first case covers 0x1800 to 0x2F6F: it starts in the middle of sector 0x1000 and leaves
    // the last 144 bytes of sector 0x2000, so both ends hold bytes that must survive.
    struct Case {
        uint32_t address;
        int size;
    };
    // Unaligned start and end; aligned start with an odd end; a file inside one sector.
    const Case cases[] = { { 0x1800, 6000 }, { 0x20000, 3536 }, { 0x30100, 200 } };
    QByteArray expected = patternFlash(kFlashSize);
    DevSim sim(DevSim::Options { {}, expected, "4MB" });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const QByteArray image = firmwareLike(c.size, c.address);
        const QString path = sim.path("part.bin");
        writeFile(path, image);
        const QString address = "0x" + QString::number(c.address, 16);
        RunResult r = runRomflash(esp8266(sim) + QStringList { "write_flash", address, path });
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_HAS(r.out, "Hash of data verified.");

        // Everything but the image's own bytes is as before.
        expected.replace(static_cast<int>(c.address), image.size(), image);
        // The replacement has the length of what it replaces, so `expected` keeps the size of the
        // flash and the comparison covers every byte of it.
        EXPECT_EQ(firstDifference(sim.flash(), expected), -1);

        // A second run checks the same range over a new connection, apart from the check the
        // writing run made itself.
        r = runRomflash(esp8266(sim) + QStringList { "verify_flash", address, path });
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_HAS(r.out, "-- verify OK (digest matched)");
    }
}

TEST(KeptBytes, RomWriteErasesOnlyTheImageSectors)
{
    // Sizes whose sector count the ROM's faulty erase cannot meet exactly (one sector,
    // three sectors across a 64 KB boundary) and one that spans whole blocks.
    struct Case {
        uint32_t address;
        int size;
    };
    // 0xE000 plus 12188 bytes ends at 0x10F9C, so its three sectors cross the 64 KB boundary at
    // 0x10000. 0x21000 bytes are 33 sectors: two whole 64 KB blocks and one sector more.
    const Case cases[] = { { 0x0, 3536 }, { 0xE000, 3 * 4096 - 100 }, { 0x40000, 0x21000 } };
    const QByteArray before = patternFlash(kFlashSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // A new chip for each case, so that every comparison with `before` starts from the
        // untouched pattern.
        DevSim sim(DevSim::Options { {}, before, "4MB" });
        const QByteArray image = firmwareLike(c.size, 3);
        const QString path = sim.path("small.bin");
        writeFile(path, image);
        const RunResult r = runRomflash(
            esp8266(sim) + QStringList { "--no-stub", "write_flash", "0x" + QString::number(c.address, 16), path });
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

        const QByteArray after = sim.flash();
        const int start = static_cast<int>(c.address);
        // Rounds the end of the image up to a sector boundary: 0x10F9C becomes 0x11000, while an
        // end already on a boundary, such as 0x61000, stays.
        const int sectorsEnd = (start + image.size() + 4095) / 4096 * 4096;
        EXPECT_EQ(after.mid(start, image.size()), image);
        // The tail of the last sector is lost to the erase and reads 0xFF. For the image of whole
        // sectors both sides are empty and compare equal.
        EXPECT_EQ(after.mid(start + image.size(), sectorsEnd - start - image.size()),
            QByteArray(sectorsEnd - start - image.size(), '\xFF'));
        EXPECT_EQ(firstDifference(after.left(start), before.left(start)), -1);
        EXPECT_EQ(firstDifference(after.mid(sectorsEnd), before.mid(sectorsEnd)), -1)
            << "a sector after the image was erased";
        // The user is told of the lost tail only when there is one; the 0x21000 case fills its
        // last sector.
        if (image.size() % 4096)
            EXPECT_HAS(r.out, "the rest of the last sector, is erased");
    }
}

TEST(KeptBytes, RomRefusesAnUnalignedStartBeforeTouchingTheFlash)
{
    const QByteArray before = patternFlash(kFlashSize);
    DevSim sim(DevSim::Options { {}, before, "4MB" });
    const QString aligned = sim.path("a.bin"), unaligned = sim.path("u.bin");
    writeFile(aligned, firmwareLike(4096, 1));
    writeFile(unaligned, firmwareLike(6000, 2));
    // The refused pair comes second: the first must not have been written either.
    const RunResult r = runRomflash(
        esp8266(sim) + QStringList { "--no-stub", "write_flash", "0x10000", aligned, "0x1800", unaligned });
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_HAS(r.out, "at offset 0x1800: without the flasher stub a write must start at a multiple of 0x1000");
    EXPECT_FALSE(contains(r.out, "Erasing flash...")) << r.out;
    // Compares the whole flash, so a write of the accepted first file at 0x10000 would show here
    // too.
    EXPECT_EQ(sim.flash(), before);
}

// The mode and size options change header bytes that the appended SHA-256 covers, so the old
// digest would no longer fit. Both loaders must write an image whose digest was computed again
// after the patch.
TEST(KeptBytes, PatchedEsp32ImageCarriesADigestThatMatchesIt)
{
    DevSim sim(DevSim::Options { { "--chip", "esp32" }, {}, "4MB" });
    const QString image = sim.path("app32.bin");
    RunResult r
        = runRomflash({ "--chip", "esp32", "elf2image", "--output", image, QString(FIXTURES_DIR) + "/app32.elf" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const QByteArray original = readFile(image);
    r = runRomflash({ "--chip", "esp32", "image_info", image });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Without a valid digest at the start, the checks after the write would say nothing about
    // recomputing it.
    ASSERT_TRUE(contains(r.out, "(valid)")) << "the fixture must carry a valid digest:\n" << r.out;

    for (const QStringList& loader : { QStringList {}, QStringList { "--no-stub" } }) {
        SCOPED_TRACE(loader.join(" ").toStdString());
        r = runRomflash(QStringList { "--chip", "esp32", "--port", sim.rfc2217() } + loader
            + QStringList { "write_flash", "--flash_mode", "dio", "--flash_size", "4MB", "0x1000", image });
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_HAS(r.out, "SHA-256 digest of the image recomputed");
        EXPECT_HAS(r.out, "Hash of data verified.");

        const QByteArray written = sim.flash().mid(0x1000, original.size());
        EXPECT_EQ(static_cast<uint8_t>(written[2]), 2) << "dio";
        // The high four bits hold the flash size, 2 meaning 4MB on the ESP32. The low four hold
        // the flash frequency, which this test leaves open.
        EXPECT_EQ(static_cast<uint8_t>(written[3]) & 0xF0, 0x20) << "4MB";
        const QString back = sim.path("back.bin");
        writeFile(back, written);
        r = runRomflash({ "--chip", "esp32", "image_info", back });
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_HAS(r.out, "Validation Hash: ");
        EXPECT_HAS(r.out, " (valid)");
        const int digestAt = original.size() - 32;
        // The last 32 bytes are the digest of all bytes before them. Qt computes it here, so the
        // result does not rest on romflash's own image_info alone.
        EXPECT_EQ(written.mid(digestAt), QCryptographicHash::hash(written.left(digestAt), QCryptographicHash::Sha256));
    }
}

TEST(KeptBytes, RangesPastTheFlashEndAreRefusedBeforeSending)
{
    const QByteArray before = patternFlash(1024 * 1024);
    DevSim sim(DevSim::Options { {}, before, "1MB" });
    const QString file = sim.path("8k.bin");
    writeFile(file, firmwareLike(8192, 4));
    const QString out = sim.path("out.bin");
    struct Case {
        const char* name;
        QStringList args;
        std::string what;
    };
    // The flash ends at 0x100000. The read would reach 0x100800 and the others 0x101000, though
    // each starts inside the flash. A larger --flash_size must not lift the limit, and "keep" must
    // not skip the check.
    const Case cases[] = {
        { "read", { "read_flash", "0xFF800", "0x1000", out }, "Cannot read 0x1000 bytes at 0xff800" },
        { "write with a larger size given", { "write_flash", "--flash_size", "4MB", "0xFF000", file },
            "Cannot write " + file.toStdString() + " (8192 bytes) at 0xff000" },
        { "write keeping the header's size", { "write_flash", "--flash_size", "keep", "0xFF000", file },
            "Cannot write " + file.toStdString() + " (8192 bytes) at 0xff000" },
        { "erase", { "erase_region", "0xFF000", "0x2000" }, "Cannot erase 0x2000 bytes at 0xff000" },
        { "verify", { "verify_flash", "0xFF000", file },
            "Cannot verify " + file.toStdString() + " (8192 bytes) at 0xff000" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runRomflash(esp8266(sim) + c.args);
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        // The shortened address fits both starts, 0x000ff800 and 0x000ff000.
        EXPECT_HAS(r.out, c.what + ": the range 0x000ff");
        EXPECT_HAS(r.out, "goes past the end of the flash, which holds 1MB (0x100000 bytes, up to 0x000fffff)");
        EXPECT_FALSE(contains(r.out, "result was")) << r.out;
        // Only the read names this file; a refused read must not even create it.
        EXPECT_FALSE(QFile::exists(out));
    }
    // One look after the loop is enough, as all cases share the chip and none may change it.
    EXPECT_EQ(sim.flash(), before);
}
