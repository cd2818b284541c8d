// Writing, reading, erasing and verifying flash through the stub (and the ROM) of the
// simulated chip, checked against the simulator's flash file byte by byte.
#include "harness.h"

#include "link/chips.h"
#include "base/errors.h"
#include "stub_record.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace {

// Has to agree with the "4MB" given to the simulator, as the tests build the initial and expected
// contents from it.
constexpr int kFlashSize = 4 * 1024 * 1024;

// Builds one line of the --diff listing, with the flash byte before the file's byte. Without the
// casts a byte such as 0xA5 would be sign-extended where char is signed and print as ffffffa5.
std::string strfmtLine(uint32_t address, char flashByte, char imageByte)
{
    return romflash::strfmt(
        "   %08x %02x %02x\n", address, static_cast<uint8_t>(flashByte), static_cast<uint8_t>(imageByte));
}

// The payload is the size of the first segment only; the second segment and the headers make the
// image longer. Mode 0 and size/frequency 0x02 differ from what the write tests expect in flash,
// so a missing header patch shows up.
QByteArray validImage(int payload)
{
    return makeEsp8266Image({ { 0x40100000, firmwareLike(payload, 7) }, { 0x3FFE8000, firmwareLike(256, 8) } },
        0x40100004,
        /*mode*/ 0, /*sizeFreq*/ 0x02);
}

// The stub is used unless a test appends --no-stub, which has to come before the subcommand.
QStringList prefix(const DevSim& sim)
{
    return { "--chip", "esp8266", "--port", sim.rfc2217(), "--baud", "115200" };
}

} // namespace

// Follows one image through write, read-back and verify on the same simulator, so each later step
// depends on the flash left by the write.
TEST(FlashOps, WriteWithStubPatchesHeaderAndVerifiesByDigest)
{
    // The flash starts out filled with a pattern, so an erase or write that goes too far changes
    // known bytes.
    DevSim sim(DevSim::Options { {}, patternFlash(kFlashSize), "4MB" });
    const QByteArray image = validImage(60000);
    const QString path = sim.path("image.bin");
    writeFile(path, image);

    RunResult r = runRomflash(prefix(sim) + QStringList { "write_flash", "--flash_mode", "dout", "0x00000", path });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Uploading stub...");
    EXPECT_HAS(r.out, "Stub running...");
    EXPECT_HAS(r.out, "Auto-detected Flash size: 4MB");
    // Byte 2 becomes 0x03 for dout. Byte 3 goes from 0x02 to 0x42: the detected 4MB sets the high
    // nibble, and the low nibble keeps the image's frequency because no --flash_freq is given.
    EXPECT_HAS(r.out, "Flash params set to 0x0342");
    // The rest of the last sector is read and written back with the image.
    EXPECT_HAS(r.out, "Compressed " + std::to_string((image.size() + 4095) / 4096 * 4096) + " bytes to ");
    EXPECT_HAS(r.out, "Wrote ");
    EXPECT_HAS(r.out, "Hash of data verified.");
    EXPECT_HAS(r.out, "Leaving...");

    // The expected contents are the image padded with 0xFF to a multiple of four, with the two
    // patched header bytes put in.
    QByteArray expected = image;
    while (expected.size() % 4)
        expected.append('\xFF');
    expected[2] = 0x03;
    expected[3] = 0x42;
    const QByteArray flash = sim.flash();
    ASSERT_EQ(flash.size(), kFlashSize);
    EXPECT_EQ(flash.left(expected.size()), expected);
    // The stub erased only the sectors it wrote: what lies after them is untouched.
    const int end = (expected.size() + 4095) / 4096 * 4096;
    // The end is rounded up to a whole 4096-byte sector: 60300 bytes, for example, would give 15
    // sectors, or 61440. From there on the pattern must be intact.
    EXPECT_EQ(flash.mid(end), patternFlash(kFlashSize).mid(end));

    // Reading it back gives the same bytes; verify passes with the same options.
    const QString back = sim.path("back.bin");
    r = runRomflash(prefix(sim) + QStringList { "read_flash", "0", QString::number(expected.size()), back });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Read " + std::to_string(expected.size()) + " bytes at 0x0 in ");
    EXPECT_EQ(readFile(back), expected);

    // The file still has mode 0 in its header, so verify needs the same --flash_mode to expect the
    // byte that was written.
    r = runRomflash(prefix(sim) + QStringList { "verify_flash", "--flash_mode", "dout", "0x0", path });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "-- verify OK (digest matched)");
}

TEST(FlashOps, VerifyDiffListsDifferingBytes)
{
    DevSim sim(DevSim::Options { {}, {}, "4MB" });
    const QByteArray data = firmwareLike(10000, 3);
    writeFile(sim.path("a.bin"), data);
    RunResult r = runRomflash(prefix(sim) + QStringList { "write_flash", "0x10000", sim.path("a.bin") });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    QByteArray other = data;
    // Inverting a byte always changes it, whatever the generated data holds. Offsets 100 and 5000
    // fall in different sectors, so the listing has to cover more than the first.
    other[100] = static_cast<char>(~other[100]);
    other[5000] = static_cast<char>(~other[5000]);
    writeFile(sim.path("b.bin"), other);
    r = runRomflash(prefix(sim) + QStringList { "verify_flash", "--diff", "yes", "0x10000", sim.path("b.bin") });
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    // The address is the write address plus the offset: 0x10000 + 100 is 0x10064, and 0x10000 +
    // 5000 is 0x11388.
    EXPECT_HAS(r.out, "-- verify FAILED: 2 differences, first @ 0x00010064");
    EXPECT_HAS(r.out, strfmtLine(0x10064, data[100], other[100]));
    EXPECT_HAS(r.out, strfmtLine(0x11388, data[5000], other[5000]));
    EXPECT_HAS(r.out, "A fatal error occurred: Verify failed.");
}

TEST(FlashOps, EraseAllThenWrite)
{
    DevSim sim(DevSim::Options { {}, patternFlash(kFlashSize), "4MB" });
    const QByteArray image = validImage(20000);
    writeFile(sim.path("image.bin"), image);
    const RunResult r = runRomflash(prefix(sim)
        + QStringList { "write_flash", "--flash_mode", "dout", "0x00000", sim.path("image.bin"), "--erase-all" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Erasing flash (this may take a while)...");
    EXPECT_HAS(r.out, "Chip erase completed successfully in ");
    const QByteArray flash = sim.flash();
    const int end = (image.size() + 3) / 4 * 4;
    // This range held the pattern before, so finding only 0xFF shows that the whole chip was
    // erased and not just the sectors under the image.
    EXPECT_EQ(flash.mid(end), QByteArray(kFlashSize - end, '\xFF'));
    // The first 8 bytes are left out because the header is patched. The image's size has to be a
    // multiple of four here: mid() stops at the end of the image, and otherwise the flash side
    // would be longer by the padding.
    EXPECT_EQ(flash.mid(8, end - 8), image.mid(8, end - 8));
}

TEST(FlashOps, RomWriteWithoutStubIsByteExactAndKeepsNeighbours)
{
    DevSim sim(DevSim::Options { {}, patternFlash(kFlashSize), "4MB" });
    struct Case {
        uint32_t address;
        int size;
    };
    // Offsets and lengths where the ROM's erase fault would destroy neighbouring data.
    const Case cases[] = { { 0x1000, 0x4000 }, { 0x8000, 0x20000 }, { 0x3F000, 0x2100 } };
    // Carried along through all the cases, since they write to one simulator one after another.
    // Their erased ranges do not overlap.
    QByteArray expected = patternFlash(kFlashSize);
    int seed = 11;
    for (const Case& c : cases) {
        // A new seed for each case gives each its own data, so a segment landing in another's
        // place would be noticed.
        const QByteArray data = firmwareLike(c.size, seed++);
        writeFile(sim.path("seg.bin"), data);
        const RunResult r = runRomflash(prefix(sim)
            + QStringList { "--no-stub", "write_flash", QString("0x%1").arg(c.address, 0, 16), sim.path("seg.bin") });
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_HAS(r.out, "Erasing flash...");
        EXPECT_HAS(r.out, "Took ");
        EXPECT_FALSE(contains(r.out, "Hash of data verified.")) << "the ROM cannot hash flash";
        // The ROM writes whole 1024-byte blocks padded with 0xFF; the erased range is
        // whole sectors.
        const int blocks = (c.size + 1023) / 1024;
        // For the last case, 0x2100 bytes (8448) need 9 blocks, so 768 bytes of 0xFF follow the
        // data and 0x2400 bytes are written.
        QByteArray written = data + QByteArray(blocks * 1024 - c.size, '\xFF');
        // In that case the write ends at 0x41400 and the erased range at 0x42000.
        const int sectorEnd = static_cast<int>((c.address + written.size() + 4095) / 4096 * 4096);
        // The erased range is filled first and the data laid over it; the other way round the fill
        // would wipe the data.
        expected.replace(static_cast<int>(c.address), sectorEnd - static_cast<int>(c.address),
            QByteArray(sectorEnd - static_cast<int>(c.address), '\xFF'));
        expected.replace(static_cast<int>(c.address), written.size(), written);
    }
    // Compared once after all the writes, so damage done by a later write to an earlier segment is
    // caught too.
    EXPECT_EQ(sim.flash(), expected);
}

TEST(FlashOps, DesktopBackupThenWriteRuns)
{
    DevSim sim(DevSim::Options { {}, patternFlash(kFlashSize), "4MB" });
    const QByteArray image = validImage(100000);
    writeFile(sim.path("fw.bin"), image);
    const QString backup = sim.path("backup_20261215_120000.bin");
    RunResult r = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--baud", "115200", "read_flash",
                                  "0x00000", "0x100000", backup },
        600000);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The backup covers the first 1 MB and has to be read before the next command, which erases
    // the chip.
    EXPECT_EQ(readFile(backup), patternFlash(kFlashSize).left(0x100000));

    r = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "--baud", "115200", "write_flash", "--flash_mode",
                        "dout", "0x00000", sim.path("fw.bin"), "--erase-all" },
        600000);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Hash of data verified.");
    EXPECT_HAS(r.out, "Hard resetting via RTS pin...");
    const QByteArray flash = sim.flash();
    EXPECT_EQ(static_cast<uint8_t>(flash[2]), 3);
    EXPECT_EQ(flash.mid(8, image.size() - 8), image.mid(8));
}

TEST(FlashOps, EraseRegionAndAlignment)
{
    DevSim sim(DevSim::Options { {}, patternFlash(kFlashSize), "4MB" });
    // 0x1800 lies in the middle of a sector, so the command has to be refused. The comparison at
    // the end also shows that this attempt erased nothing.
    RunResult r = runRomflash(prefix(sim) + QStringList { "erase_region", "0x1800", "0x1000" });
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_HAS(r.out, "Offset to erase from must be a multiple of 4096");
    r = runRomflash(prefix(sim) + QStringList { "erase_region", "0x20000", "0x3000" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Erase completed successfully in ");
    QByteArray expected = patternFlash(kFlashSize);
    expected.replace(0x20000, 0x3000, QByteArray(0x3000, '\xFF'));
    EXPECT_EQ(sim.flash(), expected);
}

TEST(FlashOps, CorruptStubUploadNeverGreets)
{
    // A chip that crashes on the uploaded code never greets: the standing timeout ends it.
    DevSim sim(DevSim::Options { {}, {}, "4MB" });
    // Drives the loader classes directly instead of running the program, because the test has to
    // hand run_stub() an altered stub.
    std::shared_ptr<romflash::SerialPort> port = romflash::SerialPort::open(sim.rfc2217().toStdString());
    port->setTimeout(romflash::STANDING_READ_TIMEOUT);
    romflash::ESP8266ROM rom(port);
    rom.connect();
    const stub_record* shipped = rom.STUB_CODE();
    ASSERT_NE(shipped, nullptr);
    // This constructor copies the bytes, so flipping one leaves the shipped stub intact for the
    // second start.
    QByteArray text(reinterpret_cast<const char*>(shipped->text), static_cast<int>(shipped->text_len));
    text[text.size() / 2] = static_cast<char>(text[text.size() / 2] ^ 0x01);
    // Copies the record but not the code it points to. Only the text pointer is redirected, and
    // text_len still fits because the length is unchanged. The text array has to outlive the
    // run_stub() call.
    stub_record corrupt = *shipped;
    corrupt.text = reinterpret_cast<const unsigned char*>(text.constData());
    try {
        rom.run_stub(&corrupt);
        FAIL() << "a corrupted stub started";
    } catch (const romflash::StubStartError& e) {
        EXPECT_STREQ(e.what(), "Timed out waiting for packet header");
    }
    // The genuine stub starts after a reset.
    rom.connect();
    // Uses the same loader object and port, so this also shows that a failed start does not stop a
    // later one.
    EXPECT_NO_THROW(rom.run_stub());
}
