// The ESP8266 version 1 and version 2 image files: saving, loading back, the CRC of
// version 2, the loader's choice of format and what damaged files do.
#include "base/output_file.h"
#include "image_test_support.h"

#include "images/firmware_image.h"
#include "base/errors.h"

#include <gtest/gtest.h>

using namespace romflash;
using imgtest::ConsoleCapture;
using imgtest::le32;

namespace {

// Unlike a constant fill, the changing bytes reveal shifted data, and the seed tells segments
// apart.
QByteArray pattern(int n, int seed)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return b;
}

// The segment at 0x40201010 stands in the middle on purpose, so that taking it out must not
// disturb the order of the other two. The last segment's 0x11 bytes are extended to 0x14 by the
// word rule.
ESP8266ROMFirmwareImage sampleV1()
{
    ESP8266ROMFirmwareImage image;
    image.entrypoint = 0x40100004;
    image.flash_mode = 2;
    image.flash_size_freq = 0x20;
    image.segments.emplace_back(0x40100000, pattern(0x24, 1));
    image.segments.emplace_back(0x40201010, pattern(0x30, 2));
    image.segments.emplace_back(0x3FFE8000, pattern(0x11, 3));
    return image;
}

TEST(V1Image, SaveSplitsTheIromSegmentIntoItsOwnFile)
{
    ESP8266ROMFirmwareImage image;
    image.segments.emplace_back(0x40100000, pattern(8, 5));
    image.segments.emplace_back(0x40201010, pattern(12, 6));
    const auto files = image.render("x-");
    ASSERT_EQ(files.size(), 2u);
    // The number in the name is the segment's offset from 0x40200000. This file holds the bare
    // data, without a header or checksum.
    EXPECT_EQ(files[0].first, "x-0x01010.bin");
    EXPECT_EQ(files[0].second, pattern(12, 6));
    EXPECT_EQ(files[1].first, "x-0x00000.bin");
    const QByteArray main = files[1].second;
    EXPECT_EQ(static_cast<uint8_t>(main[0]), 0xE9);
    // The count leaves out the segment that went to its own file.
    EXPECT_EQ(main[1], 1);
    EXPECT_EQ(main.mid(8, 8), le32(0x40100000) + le32(8));
    EXPECT_EQ(main.mid(16, 8), pattern(8, 5));
    // The 8-byte file header, the 8-byte segment header and 8 data bytes make 24; the checksum is
    // the last byte of the block that ends at 32.
    EXPECT_EQ(main.size(), 32);
    // Worked out by hand here, so the saver is not checked against the library's own checksum
    // function.
    uint8_t cs = 0xEF;
    for (char c : pattern(8, 5))
        cs ^= static_cast<uint8_t>(c);
    EXPECT_EQ(static_cast<uint8_t>(main[31]), cs);
}

TEST(V1Image, SavedFilesLoadBackToTheSameSegments)
{
    const ESP8266ROMFirmwareImage image = sampleV1();
    const auto files = image.render("app-");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].first, "app-0x01010.bin");
    const auto loaded = LoadFirmwareImage("auto", files[1].second);
    // Checks that "auto" chose version 1 from the first byte, 0xE9.
    ASSERT_NE(dynamic_cast<ESP8266ROMFirmwareImage*>(loaded.get()), nullptr);
    EXPECT_EQ(loaded->version, 1);
    EXPECT_EQ(loaded->entrypoint, 0x40100004u);
    EXPECT_EQ(loaded->flash_mode, 2);
    EXPECT_EQ(loaded->flash_size_freq, 0x20);
    // The main file does not contain the segment at 0x40201010, so loaded segment 1 corresponds to
    // segment 2 of the original.
    ASSERT_EQ(loaded->segments.size(), 2u);
    EXPECT_EQ(loaded->segments[0].addr, 0x40100000u);
    EXPECT_EQ(loaded->segments[0].data, image.segments[0].data);
    // This is the position of the segment header, directly after the 8-byte file header.
    EXPECT_EQ(loaded->segments[0].file_offs, 8);
    EXPECT_EQ(loaded->segments[1].addr, 0x3FFE8000u);
    EXPECT_EQ(loaded->segments[1].data, image.segments[2].data);
    EXPECT_EQ(loaded->checksum, loaded->calculate_checksum());
    // Same image, same bytes.
    EXPECT_EQ(image.render("app-")[1].second, files[1].second);
}

TEST(V1Image, SaveWritesFilesWhole)
{
    imgtest::Scratch dir;
    sampleV1().save(dir.path("fw-"));
    EXPECT_EQ(dir.files(), (std::vector<std::string> { "fw-0x00000.bin", "fw-0x01010.bin" }));
    EXPECT_EQ(dir.read("fw-0x01010.bin"), pattern(0x30, 2));
}

TEST(LoadFirmwareImage, FirstByteChoosesTheFormat)
{
    try {
        LoadFirmwareImage("esp8266", QByteArray("\xAB\x01\x02", 3));
        FAIL();
    } catch (const FatalError& e) {
        // The message gives the byte in decimal: 0xAB is 171.
        EXPECT_STREQ(e.what(), "Invalid image magic number: 171");
    }
    // Empty input has no first byte to choose by and must give an ordinary error.
    EXPECT_THROW(LoadFirmwareImage("auto", QByteArray()), FatalError);
    // For the ESP32 the format is fixed and the magic is checked by the parser.
    try {
        // 0xEA would select version 2 under "auto". The chip name is also accepted in capitals.
        LoadFirmwareImage("ESP32", QByteArray(24, '\xEA'));
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "Invalid firmware image magic=0xea");
    }
}

TEST(LoadFirmwareImage, MissingFileReportsTheSystemError)
{
    try {
        // The std::string selects loading from a path; a QByteArray would be taken as the file's
        // contents.
        LoadFirmwareImage("auto", std::string("/nonexistent/dir/fw.bin"));
        FAIL();
    } catch (const OSFileError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/dir/fw.bin"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
}

TEST(V1Image, ShortSegmentMessage)
{
    // The segment header promises 0x20 bytes, but just 5 follow it.
    QByteArray file = QByteArray("\xE9\x01\x00\x00", 4) + le32(0) + le32(0x40100000) + le32(0x20) + QByteArray(5, 'a');
    try {
        LoadFirmwareImage("auto", file);
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "End of file reading segment 0x40100000, length 32 (actual length 5)");
    }
}

// Every cut of a valid file must fail cleanly: the write operation parses whatever
// file the user picked and relies on a catchable error.
TEST(V1Image, EveryTruncationFailsCleanly)
{
    const QByteArray full = sampleV1().render("a-")[1].second;
    // Shows that the uncut file loads, so the failures below are caused by the cuts alone.
    ASSERT_NO_THROW(LoadFirmwareImage("auto", full));
    for (int n = 1; n < full.size(); ++n)
        EXPECT_THROW(LoadFirmwareImage("auto", full.left(n)), FatalError) << "cut at " << n;
}

TEST(V1Image, HugeSegmentLengthIsAShortSegment)
{
    // Read as a signed 32-bit number this length would be -16, so a signed comparison with the
    // bytes left would let it through.
    const QByteArray file = QByteArray("\xE9\x01\x00\x00", 4) + le32(0) + le32(0x40100000) + le32(0xFFFFFFF0);
    EXPECT_THROW(LoadFirmwareImage("auto", file), FatalError);
}

// ---------------------------------------------------------------- version 2

struct CrcCase {
    QByteArray data;
    uint32_t expected;
};

class Esp8266Crc : public ::testing::TestWithParam<CrcCase> { };

TEST_P(Esp8266Crc, Value)
{
    EXPECT_EQ(esp8266_crc32(GetParam().data), GetParam().expected);
}

// The usual CRC-32 of "123456789" is 0xCBF43926, and the value expected here is that with every
// bit inverted. Empty data do not follow this pattern: their CRC-32 is 0 and the expected result
// is 1, so a plain inversion would not do.
INSTANTIATE_TEST_SUITE_P(Cases, Esp8266Crc,
    ::testing::Values(CrcCase { QByteArray(), 0x00000001 }, CrcCase { QByteArray("123456789"), 0x340BC6D9 },
        CrcCase { QByteArray(1, '\0'), 0x2DFD1072 }));

// The segment at 0x40201010 is added second but has to come first in the saved file, which the
// layout test relies on.
ESP8266V2FirmwareImage sampleV2()
{
    ESP8266V2FirmwareImage image;
    image.entrypoint = 0x40100010;
    image.flash_mode = 3;
    image.flash_size_freq = 0x4F;
    image.segments.emplace_back(0x40100000, pattern(0x3C, 1));
    image.segments.emplace_back(0x40201010, pattern(5, 2)); // padded to 8 by the word rule
    image.segments.emplace_back(0x3FFE8000, pattern(0x24, 3));
    return image;
}

TEST(V2Image, LayoutAndCrc)
{
    const ESP8266V2FirmwareImage image = sampleV2();
    const auto files = image.render("out.bin");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first, "out.bin");
    const QByteArray f = files[0].second;
    EXPECT_EQ(f.left(8), QByteArray("\xEA\x04\x03\x4F", 4) + le32(0x40100010));
    // irom at address 0, its 8 bytes padded to 16.
    EXPECT_EQ(f.mid(8, 8), le32(0) + le32(16));
    EXPECT_EQ(f.mid(16, 16), image.segments[1].data + QByteArray(8, '\0'));
    // The second header repeats mode, size and entry point after the irom data, at 8 + 8 + 16 =
    // 32. Its count of 2 covers just the segments that follow it.
    EXPECT_EQ(f.mid(32, 8), QByteArray("\xE9\x02\x03\x4F", 4) + le32(0x40100010));
    const QByteArray body = f.left(f.size() - 4);
    // The checksum closes a 16-byte block. Here the second part's data end at 152, so the checksum
    // is at 159, the body has 160 bytes and the CRC makes it 164.
    EXPECT_EQ(body.size() % 16, 0);
    EXPECT_EQ(f.right(4), le32(esp8266_crc32(body)));

    ConsoleCapture out;
    const auto loaded = LoadFirmwareImage("esp8266", f, out.job());
    // Both headers agree and the count is the usual 4, so nothing may be printed.
    EXPECT_EQ(out.text(), "");
    ASSERT_NE(dynamic_cast<ESP8266V2FirmwareImage*>(loaded.get()), nullptr);
    EXPECT_EQ(loaded->version, 2);
    ASSERT_EQ(loaded->segments.size(), 3u);
    EXPECT_EQ(loaded->segments[0].addr, 0u);
    // The irom data are not part of the checksum; counting them would make the comparison at the
    // end fail.
    EXPECT_FALSE(loaded->segments[0].include_in_checksum);
    // The loaded segment keeps the saver's padding up to 16 bytes, so just the first 8 are
    // compared.
    EXPECT_EQ(loaded->segments[0].data.left(8), image.segments[1].data);
    EXPECT_EQ(loaded->segments[1].data, image.segments[0].data);
    EXPECT_EQ(loaded->segments[2].data, image.segments[2].data);
    EXPECT_EQ(loaded->checksum, loaded->calculate_checksum());
}

TEST(V2Image, IromOfFiveBytesIsSavedAsSixteen)
{
    ESP8266V2FirmwareImage image;
    // Built with address 0, which leaves the data at 5 bytes; the real address is set afterwards.
    ImageSegment irom(0, QByteArray("abcde"));
    irom.addr = 0x40210000; // keep the 5 bytes: only the saver pads here
    image.segments.push_back(irom);
    const QByteArray f = image.render("o.bin")[0].second;
    EXPECT_EQ(f.mid(8, 8), le32(0) + le32(16));
    EXPECT_EQ(f.mid(16, 16), QByteArray("abcde") + QByteArray(11, '\0'));
}

TEST(V2Image, WithoutIromTheHeadersFollowEachOther)
{
    ESP8266V2FirmwareImage image;
    image.segments.emplace_back(0x40100000, pattern(4, 1));
    const QByteArray f = image.render("o.bin")[0].second;
    // With nothing to store as irom, the second header starts right after the first, at offset 8.
    EXPECT_EQ(static_cast<uint8_t>(f[8]), 0xE9);
    EXPECT_EQ(image.default_output_name("app.elf"), "app-0x00000.bin");
}

// Builds a small version 2 file by hand, so that its two headers can disagree. Each fields
// argument is 6 bytes: flash mode, size/freq and entry point. The second header then starts at 8 +
// 8 + 4 = 20.
QByteArray v2File(uint8_t count_byte, QByteArray first_fields, QByteArray second_fields)
{
    QByteArray body = QByteArray(1, '\xEA') + QByteArray(1, static_cast<char>(count_byte)) + first_fields;
    body += le32(0) + le32(4) + QByteArray("IROM");
    body += QByteArray(1, '\xE9') + QByteArray(1, '\x01') + second_fields;
    body += le32(0x40100000) + le32(4) + QByteArray(4, '\0');
    // Stops one byte short of a full block, leaving that place for the checksum. The only checked
    // segment is all zeros, so the checksum keeps its starting value 0xEF.
    while (body.size() % 16 != 15)
        body += '\0';
    body += '\xEF';
    return body + le32(0x12345678); // a CRC that is never checked
}

TEST(V2Image, HeaderDisagreementsWarnAndTheSecondWins)
{
    // Mode, size/freq and entry point all differ from the second set, and the count is 3, so each
    // of the four warnings must appear once and in this order.
    const QByteArray fields1 = QByteArray("\x00\x20", 2) + le32(0x40100000);
    const QByteArray fields2 = QByteArray("\x02\x21", 2) + le32(0x40100004);
    ConsoleCapture out;
    const auto loaded = LoadFirmwareImage("auto", v2File(3, fields1, fields2), out.job());
    EXPECT_EQ(out.text(),
        "Warning: V2 header has unexpected \"segment\" count 3 (usually 4)\n"
        "WARNING: Flash mode value in first header (0x00) disagrees with second (0x02). Using second value.\n"
        "WARNING: Flash size/freq value in first header (0x20) disagrees with second (0x21). Using second "
        "value.\n"
        "WARNING: Entrypoint address in first header (0x40100000) disagrees with second header (0x40100004). "
        "Using second value.\n");
    EXPECT_EQ(loaded->flash_mode, 2);
    EXPECT_EQ(loaded->flash_size_freq, 0x21);
    EXPECT_EQ(loaded->entrypoint, 0x40100004u);
    ASSERT_EQ(loaded->segments.size(), 2u);
    EXPECT_EQ(loaded->segments[0].data, QByteArray("IROM"));
}

TEST(V2Image, BadSecondMagicAndTruncationsFail)
{
    const QByteArray fields = QByteArray("\x00\x20", 2) + le32(0x40100000);
    QByteArray good = v2File(4, fields, fields);
    ASSERT_NO_THROW(LoadFirmwareImage("auto", good));
    QByteArray bad = good;
    // Offset 20 is the first byte of the second header, which must be 0xE9.
    bad[20] = '\xE8';
    try {
        LoadFirmwareImage("auto", bad);
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "Invalid firmware image magic=0xe8");
    }
    const QByteArray full = sampleV2().render("o.bin")[0].second;
    // Stops before the 4 CRC bytes, since the loader does not check them; the longest cut tried
    // lacks just the checksum and the CRC.
    for (int n = 1; n < full.size() - 4; ++n)
        EXPECT_THROW(LoadFirmwareImage("auto", full.left(n)), FatalError) << "cut at " << n;
}

TEST(V2Image, DefaultOutputName)
{
    // The offset from 0x40200000 is rounded down to a multiple of 0x1000, so 0x1010 becomes
    // 0x01000.
    EXPECT_EQ(sampleV2().default_output_name("app.elf"), "app-0x01000.bin");
    // A dot in a directory name does not begin an extension, so nothing is cut from this path.
    EXPECT_EQ(sampleV2().default_output_name("build.d/app"), "build.d/app-0x01000.bin");
    ESP8266V2FirmwareImage image;
    image.segments.emplace_back(0x40212345 & ~3u, pattern(4, 0));
    // Just the last extension is removed, which keeps ".v1"; the offset 0x12344 is rounded down to
    // 0x12000.
    EXPECT_EQ(image.default_output_name("dir/fw.v1.elf"), "dir/fw.v1-0x12000.bin");
}

} // namespace
