// The file commands: elf2image, image_info and make_image, run on the compiled
// fixtures the way the command line runs them.
#include "base/output_file.h"
#include "image_test_support.h"

#include "images/elf.h"
#include "images/firmware_image.h"
#include "commands/image_commands.h"
#include "base/errors.h"
#include "base/text.h"

#include <QFile>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>

using namespace romflash;
using imgtest::ConsoleCapture;
using imgtest::elf2imageArgs;
using imgtest::fixture;
using imgtest::Scratch;

namespace {

// A scratch directory holding a copy of a fixture as "app.elf".
struct Workspace {
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a fixture that
    // fails to open records a failure and the test carries on with an empty elf.
    explicit Workspace(const char* fixtureName)
    {
        QFile f(QString::fromStdString(fixture(fixtureName)));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        elf = f.readAll();
        dir.write("app.elf", elf);
    }
    std::string input() const { return dir.path("app.elf"); }

    Scratch dir;
    // The fixture's bytes as read, kept so that the digest test can hash them and the bad-input
    // test can derive a broken file from them.
    QByteArray elf;
};

// The capture lives as long as this call, so it also ends when image_info throws. Tests of broken
// files rely on the exception passing straight through to them.
std::string infoOf(const std::string& file, const std::string& chip)
{
    Args a;
    a.operation = "image_info";
    a.filename = file;
    a.chip = chip;
    ConsoleCapture out;
    image_info(a);
    return out.text();
}

// Computes the expected checksum without calling the library: start at 0xEF and XOR in each byte.
// The order of the parts does not matter and zero bytes change nothing, so padding added by the
// converter needs no allowance here.
uint8_t xorOf(const std::vector<QByteArray>& parts)
{
    uint8_t cs = 0xEF;
    for (const QByteArray& p : parts)
        for (char c : p)
            cs ^= static_cast<uint8_t>(c);
    return cs;
}

struct OutputCase {
    const char* fixture;
    const char* chip;
    int version;
    const char* output; // nullptr: default name
    // The images the run must create. The input app.elf is left out, since the test adds it before
    // comparing the directory.
    std::vector<std::string> files;
};

// Lets googletest name the failing case. Streaming a null char pointer is undefined, hence the
// substitute text for the default name.
std::ostream& operator<<(std::ostream& os, const OutputCase& c)
{
    return os << c.chip << " version " << c.version << " output " << (c.output ? c.output : "(default)");
}

class Elf2ImageOutputs : public ::testing::TestWithParam<OutputCase> { };

// Converts twice into the same directory. The first run fixes the set of file names, and the
// second overwrites those files and must reproduce each byte, so nothing that varies between runs
// may enter an image.
TEST_P(Elf2ImageOutputs, NamesAndByteIdenticalRebuilds)
{
    const OutputCase c = GetParam();
    Workspace ws(c.fixture);
    Args a = elf2imageArgs(ws.input(), c.chip);
    a.version = c.version;
    if (c.output)
        a.output_prefix = ws.dir.path(c.output);
    {
        ConsoleCapture out;
        elf2image(a);
    }
    std::vector<std::string> expected = c.files;
    expected.push_back("app.elf");
    // The comparison depends on order, and the extra name has to move to its place:
    // "app-0x01000.bin" sorts before "app.elf", while "app.elf-0x00000.bin" sorts after it.
    std::sort(expected.begin(), expected.end());
    // Fatal on a mismatch, because the reads below need these files to exist.
    ASSERT_EQ(ws.dir.files(), expected);

    std::vector<QByteArray> first;
    for (const std::string& f : c.files)
        first.push_back(ws.dir.read(f));
    {
        ConsoleCapture out;
        elf2image(a);
    }
    for (size_t i = 0; i < c.files.size(); ++i)
        EXPECT_EQ(ws.dir.read(c.files[i]), first[i]) << c.files[i];
}

// For version 1 the output is a prefix and each file gets its flash offset appended; for version 2
// and the ESP32 it is the whole file name. By default version 1 keeps "app.elf" in the name, while
// the others drop the extension. The irom data belongs at 0x1010: version 1 writes it to a file of
// that offset, and version 2 starts its file at 0x1000 with the data at byte 0x10.
INSTANTIATE_TEST_SUITE_P(Cases, Elf2ImageOutputs,
    ::testing::Values(
        OutputCase { "app8266.elf", "auto", 1, nullptr, { "app.elf-0x00000.bin", "app.elf-0x01010.bin" } },
        OutputCase { "app8266.elf", "esp8266", 1, "fw-", { "fw-0x00000.bin", "fw-0x01010.bin" } },
        OutputCase { "app8266.elf", "esp8266", 2, nullptr, { "app-0x01000.bin" } },
        OutputCase { "app8266.elf", "esp8266", 2, "ota.img", { "ota.img" } },
        OutputCase { "app32.elf", "esp32", 1, nullptr, { "app.bin" } },
        OutputCase { "app32.elf", "esp32", 1, "boot.img", { "boot.img" } }));

TEST(Elf2Image, AutoChipAnnouncesEsp8266AndWritesVersion1)
{
    Workspace ws("app8266.elf");
    ConsoleCapture out;
    elf2image(elf2imageArgs(ws.input(), "auto"));
    EXPECT_EQ(out.text(), "Creating image for ESP8266...\n");
    const QByteArray main = ws.dir.read("app.elf-0x00000.bin");
    // Plain char may be signed, in which case 0xE9 would compare as a negative number without the
    // cast.
    EXPECT_EQ(static_cast<uint8_t>(main[0]), 0xE9);
}

TEST(ImageInfo, Version1FromElf2Image)
{
    Workspace ws("app8266.elf");
    {
        ConsoleCapture quiet;
        elf2image(elf2imageArgs(ws.input(), "esp8266"));
    }
    const ELFFile e(ws.input());
    // Section 3 is the irom data, which version 1 writes to its own file, so it takes no part in
    // this checksum.
    const uint8_t cs = xorOf({ e.sections[0].data, e.sections[1].data, e.sections[2].data });
    // file_offs points at a segment's 8-byte header, not at its data. The first follows the 8-byte
    // image header, the second is at 0x08 + 8 + 0x3c = 0x4c, and the third at 0x4c + 8 + 0x24 =
    // 0x78.
    EXPECT_EQ(infoOf(ws.dir.path("app.elf-0x00000.bin"), "auto"),
        "Image version: 1\n"
        "Entry point: 40100010\n"
        "3 segments\n"
        "\n"
        "Segment 1: len 0x0003c load 0x40100000 file_offs 0x00000008 [IRAM]\n"
        "Segment 2: len 0x00024 load 0x3ffe8000 file_offs 0x0000004c [DRAM]\n"
        "Segment 3: len 0x00014 load 0x3ffe8024 file_offs 0x00000078 [DRAM]\n"
            + strfmt("Checksum: %02x (valid)\n", cs));
    // The irom file is the bare section data, with no header or checksum around it.
    EXPECT_EQ(ws.dir.read("app.elf-0x01010.bin"), e.sections[3].data);
}

TEST(ImageInfo, Version2FromElf2Image)
{
    Workspace ws("app8266.elf");
    Args a = elf2imageArgs(ws.input(), "esp8266");
    a.version = 2;
    {
        ConsoleCapture quiet;
        elf2image(a);
    }
    const ELFFile e(ws.input());
    // The irom data is in this file as segment 1, but the checksum still covers just the other
    // three sections.
    const uint8_t cs = xorOf({ e.sections[0].data, e.sections[1].data, e.sections[2].data });
    // The irom segment has load address 0 and so matches no memory region. Its 0x5c bytes are
    // padded to 0x60 and end at 0x70, where a second 8-byte image header sits, which puts the next
    // segment at 0x78 rather than 0x70.
    EXPECT_EQ(infoOf(ws.dir.path("app-0x01000.bin"), "esp8266"),
        "Image version: 2\n"
        "Entry point: 40100010\n"
        "4 segments\n"
        "\n"
        "Segment 1: len 0x00060 load 0x00000000 file_offs 0x00000008 []\n"
        "Segment 2: len 0x0003c load 0x40100000 file_offs 0x00000078 [IRAM]\n"
        "Segment 3: len 0x00024 load 0x3ffe8000 file_offs 0x000000bc [DRAM]\n"
        "Segment 4: len 0x00014 load 0x3ffe8024 file_offs 0x000000e8 [DRAM]\n"
            + strfmt("Checksum: %02x (valid)\n", cs));
    const QByteArray file = ws.dir.read("app-0x01000.bin");
    // The last four bytes hold the CRC of everything before them, little-endian, so it has to be
    // computed after the checksum byte is in place.
    EXPECT_EQ(file.right(4), imgtest::le32(esp8266_crc32(file.left(file.size() - 4))));
    EXPECT_EQ(file.mid(0x10, 0x5c), e.sections[3].data);
}

TEST(ImageInfo, Esp32FromElf2Image)
{
    Workspace ws("app32.elf");
    {
        ConsoleCapture quiet;
        elf2image(elf2imageArgs(ws.input(), "esp32"));
    }
    const ELFFile e(ws.input());
    uint8_t cs = 0xEF;
    for (const ELFSection& s : e.sections)
        cs = checksum_bytes(s.data, cs); // the zero filler adds nothing
    const QByteArray file = ws.dir.read("app.bin");
    // The digest is the last 32 bytes and covers the whole file ahead of it, checksum byte
    // included.
    const QByteArray digest = imgtest::sha256(file.left(file.size() - 32));
    EXPECT_EQ(file.right(32), digest);
    // Segment 4 is filler that lines up the flash-mapped segment after it. Data for 0x400d0020
    // must start at a file offset with the same low 16 bits, here 0x10020, so its header goes at
    // 0x10018. The filler's own header is at 0x11c, which leaves 0x10018 - 0x11c - 8 = 0xfef4
    // bytes to fill.
    EXPECT_EQ(infoOf(ws.dir.path("app.bin"), "esp32"),
        "Image version: 1\n"
        "Entry point: 4008003c\n"
        "5 segments\n"
        "\n"
        "Segment 1: len 0x00080 load 0x3f400020 file_offs 0x00000018 [DROM]\n"
        "Segment 2: len 0x00024 load 0x3ffb0000 file_offs 0x000000a0 [BYTE_ACCESSIBLE, DRAM, DMA]\n"
        "Segment 3: len 0x00048 load 0x40080000 file_offs 0x000000cc [IRAM]\n"
        "Segment 4: len 0x0fef4 load 0x00000000 file_offs 0x0000011c []\n"
        "Segment 5: len 0x0002c load 0x400d0020 file_offs 0x00010018 [IROM]\n"
            + strfmt("Checksum: %02x (valid)\n", cs) + "Validation Hash: " + digest.toHex().toStdString()
            + " (valid)\n");
}

// Flips one bit of a stored checksum and expects both checks to report it, then loads an image
// that has no digest at all.
TEST(ImageInfo, FaultsAreShown)
{
    Scratch dir;
    ESP32FirmwareImage image;
    // Eight equal bytes cancel out under XOR, so the calculated checksum stays at the start value
    // 0xEF.
    image.segments.emplace_back(0x3FFB0000, QByteArray(8, '\x01'));
    QByteArray bytes = image.to_bytes();
    // The checksum is the byte just before the 32-byte digest, hence 33 from the end. It becomes
    // 0xEF ^ 0x10 = 0xFF.
    bytes[bytes.size() - 33] = static_cast<char>(bytes[bytes.size() - 33] ^ 0x10); // the checksum byte
    dir.write("bad.bin", bytes);
    const std::string text = infoOf(dir.path("bad.bin"), "esp32");
    EXPECT_NE(text.find(strfmt("Checksum: %02x (invalid - calculated ef)\n", 0xEF ^ 0x10)), std::string::npos) << text;
    // Changing the checksum byte also breaks the digest, which covers it. This text can match just
    // the digest line, because the checksum line goes on with " - calculated" instead of closing
    // the bracket.
    EXPECT_NE(text.find(" (invalid)\n"), std::string::npos) << text;

    image.append_digest = false;
    dir.write("plain.bin", image.to_bytes());
    const std::string plain = infoOf(dir.path("plain.bin"), "esp32");
    EXPECT_NE(plain.find("Validation Hash: Not appended\n"), std::string::npos) << plain;
}

TEST(ImageInfo, EntryPointNotSetAndTruncatedImages)
{
    Scratch dir;
    dir.write("seg.bin", QByteArray(16, '\x42'));
    Args m;
    m.output = dir.path("img-");
    m.segfile = { dir.path("seg.bin") };
    m.segaddr = { 0x3FFE8000 };
    make_image(m);
    const std::string text = infoOf(dir.path("img-0x00000.bin"), "auto");
    // Compares what comes before the first blank line, that is the three summary lines. No entry
    // point was given to make_image, which image_info reports in words instead of printing an
    // address.
    EXPECT_EQ(text.substr(0, text.find("\n\n")), "Image version: 1\nEntry point not set\n1 segments");
    EXPECT_NE(text.find("[DRAM]"), std::string::npos);

    const QByteArray whole = dir.read("img-0x00000.bin");
    // The file is 48 bytes: 8 of image header, 8 of segment header, 16 of data, then padding up to
    // the checksum at byte 47. The cuts give an empty file, part of the image header, that header
    // alone, part of the segment header, part of the data, and a file lacking just the checksum.
    for (int n : { 0, 5, 8, 12, 20, static_cast<int>(whole.size()) - 1 }) {
        dir.write("cut.bin", whole.left(n));
        EXPECT_THROW(infoOf(dir.path("cut.bin"), "auto"), FatalError) << "cut at " << n;
    }
    // A file that cannot be read is the system's error, not the image's.
    EXPECT_THROW(infoOf(dir.path("missing.bin"), "auto"), OSFileError);
}

struct FlashOptionCase {
    const char* fixture;
    const char* chip;
    const char* mode;
    const char* freq;
    const char* size;
    const char* file;
    // byte2 is the flash mode. byte3 holds the flash size in its high four bits and the frequency
    // in its low four.
    uint8_t byte2, byte3;
};

class Elf2ImageFlashOptions : public ::testing::TestWithParam<FlashOptionCase> { };

TEST_P(Elf2ImageFlashOptions, HeaderBytes)
{
    const FlashOptionCase c = GetParam();
    Workspace ws(c.fixture);
    Args a = elf2imageArgs(ws.input(), c.chip);
    a.flash_mode = c.mode;
    a.flash_freq = c.freq;
    a.flash_size = c.size;
    ConsoleCapture quiet;
    elf2image(a);
    const QByteArray f = ws.dir.read(c.file);
    EXPECT_EQ(static_cast<uint8_t>(f[2]), c.byte2);
    EXPECT_EQ(static_cast<uint8_t>(f[3]), c.byte3);
}

// The size code depends on the chip: 4MB gives a high digit of 4 on the ESP8266 but 2 on the
// ESP32. The frequency digit is the same for both, so 4MB at 80m is 0x4F on one and 0x2F on the
// other.
INSTANTIATE_TEST_SUITE_P(Cases, Elf2ImageFlashOptions,
    ::testing::Values(FlashOptionCase { "app8266.elf", "esp8266", "qio", "40m", "1MB", "app.elf-0x00000.bin", 0, 0x20 },
        FlashOptionCase { "app8266.elf", "esp8266", "dout", "80m", "4MB", "app.elf-0x00000.bin", 3, 0x4F },
        FlashOptionCase { "app8266.elf", "esp8266", "dio", "26m", "512KB", "app.elf-0x00000.bin", 2, 0x01 },
        FlashOptionCase { "app8266.elf", "esp8266", "qout", "20m", "16MB", "app.elf-0x00000.bin", 1, 0x92 },
        FlashOptionCase { "app32.elf", "esp32", "dio", "80m", "4MB", "app.bin", 2, 0x2F },
        FlashOptionCase { "app32.elf", "esp32", "qio", "40m", "16MB", "app.bin", 0, 0x40 }));

// 512KB is accepted for the ESP8266, so the size has to be looked up in the table of the chosen
// chip. The refusal must come before any output is written, which the final directory check
// confirms.
TEST(Elf2Image, SizeOfTheOtherFamilyIsRefused)
{
    Workspace ws("app32.elf");
    Args a = elf2imageArgs(ws.input(), "esp32");
    a.flash_size = "512KB";
    try {
        elf2image(a);
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(),
            "Flash size '512KB' is not supported by this chip type. Supported sizes: 1MB, 2MB, 4MB, 8MB, 16MB");
    }
    EXPECT_EQ(ws.dir.files(), std::vector<std::string> { "app.elf" });
}

// Where the fixture's 32 zero bytes (the start of its data section) land in each format.
struct DigestCase {
    const char* fixture;
    const char* chip;
    int version;
    const char* file;
    uint32_t offset;
};

class Elf2ImageDigest : public ::testing::TestWithParam<DigestCase> { };

// Converts the same input four times with a changing digest offset, each run compared with the
// file the one before it left behind.
TEST_P(Elf2ImageDigest, ElfDigestAtTheOffset)
{
    const DigestCase c = GetParam();
    Workspace ws(c.fixture);
    Args a = elf2imageArgs(ws.input(), c.chip);
    a.version = c.version;
    ConsoleCapture quiet;
    elf2image(a);
    const QByteArray plain = ws.dir.read(c.file);
    // A precondition of the test: a digest may replace zero bytes only, so the fixture must have
    // 32 of them at this offset.
    ASSERT_EQ(plain.mid(static_cast<int>(c.offset), 32), QByteArray(32, '\0'));

    a.elf_sha256_offset = 0;
    elf2image(a);
    EXPECT_EQ(ws.dir.read(c.file), plain) << "offset 0 inserts nothing";

    a.elf_sha256_offset = c.offset;
    elf2image(a);
    const QByteArray with = ws.dir.read(c.file);
    ASSERT_EQ(with.size(), plain.size());
    // The digest is that of the whole input ELF file, not of the image it is stored in.
    EXPECT_EQ(with.mid(static_cast<int>(c.offset), 32), imgtest::sha256(ws.elf));
    const auto loaded = LoadFirmwareImage(c.chip, with);
    // The digest has replaced zeros inside checksummed data, so the checksum, and on the ESP32 the
    // appended hash too, must have been worked out after it was inserted.
    EXPECT_EQ(loaded->checksum, loaded->calculate_checksum());
    if (auto* esp32 = dynamic_cast<ESP32FirmwareImage*>(loaded.get())) {
        EXPECT_EQ(*esp32->stored_digest, *esp32->calc_digest);
    }

    // A digest that does not fit the segment is refused and the old file stays.
    a.elf_sha256_offset = c.offset + 8;
    // The data segment is 0x24 = 36 bytes long. Starting 8 bytes in, a 32-byte digest would end at
    // byte 40, past the segment.
    EXPECT_THROW(elf2image(a), FatalError);
    EXPECT_EQ(ws.dir.read(c.file), with);
}

// Each offset is the data segment's header position plus its 8 bytes: 0x4c + 8 = 0x54 for version
// 1, 0xbc + 8 = 0xC4 for version 2 and 0xa0 + 8 = 0xA8 for the ESP32.
INSTANTIATE_TEST_SUITE_P(Cases, Elf2ImageDigest,
    ::testing::Values(DigestCase { "app8266.elf", "esp8266", 1, "app.elf-0x00000.bin", 0x54 },
        DigestCase { "app8266.elf", "esp8266", 2, "app-0x01000.bin", 0xC4 },
        DigestCase { "app32.elf", "esp32", 1, "app.bin", 0xA8 }));

TEST(Elf2Image, SecurePadForEsp32)
{
    Workspace ws("app32.elf");
    Args a = elf2imageArgs(ws.input(), "esp32");
    a.secure_pad = true;
    a.min_rev = 3;
    ConsoleCapture quiet;
    elf2image(a);
    const QByteArray f = ws.dir.read("app.bin");
    // Without its 32-byte digest the image must end 112 bytes short of a 64KB boundary. A file of
    // 0x1FFB0 bytes fits: 0x1FFB0 - 0x20 + 0x70 = 0x20000.
    EXPECT_EQ((f.size() - 32 + 112) % 0x10000, 0) << f.size();
    EXPECT_EQ(f[14], 3);
    const auto loaded = LoadFirmwareImage("esp32", f);
    EXPECT_EQ(loaded->checksum, loaded->calculate_checksum());

    // The ESP8266 formats ignore both options.
    Workspace ws8266("app8266.elf");
    Args b = elf2imageArgs(ws8266.input(), "esp8266");
    elf2image(b);
    const QByteArray plain = ws8266.dir.read("app.elf-0x00000.bin");
    b.secure_pad = true;
    b.min_rev = 2;
    elf2image(b);
    EXPECT_EQ(ws8266.dir.read("app.elf-0x00000.bin"), plain);
}

struct BadInputCase {
    const char* what;
    const char* chip;
    // Turns the fixture's bytes into the broken input. Some cases ignore the argument and build a
    // new file.
    std::function<QByteArray(const QByteArray&)> elf;
    // Compared as a prefix, since a message may go on with details such as a path. An empty string
    // accepts any FatalError.
    std::string message_start;
};

std::ostream& operator<<(std::ostream& os, const BadInputCase& c)
{
    return os << c.what;
}

class Elf2ImageBadInput : public ::testing::TestWithParam<BadInputCase> { };

TEST_P(Elf2ImageBadInput, ErrorAndNoOutput)
{
    const BadInputCase c = GetParam();
    Workspace ws(std::string(c.chip) == "esp32" ? "app32.elf" : "app8266.elf");
    // Replaces the good copy under the same name, so the directory should still hold just this one
    // file after the failed conversion.
    ws.dir.write("app.elf", c.elf(ws.elf));
    ConsoleCapture quiet;
    try {
        elf2image(elf2imageArgs(ws.input(), c.chip));
        FAIL() << c.what << ": converted";
    } catch (const FatalError& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, c.message_start.size()), c.message_start) << c.what;
    }
    EXPECT_EQ(ws.dir.files(), std::vector<std::string> { "app.elf" }) << c.what;
}

// One section more than the limit of 16. The 4-byte sections lie 0x100 apart, so none touches its
// neighbour.
QByteArray manySections(const QByteArray&)
{
    std::vector<imgtest::ElfSection> secs;
    for (uint32_t i = 0; i < 17; ++i)
        secs.push_back({ ".d" + std::to_string(i), 1, 0x3FFE8000 + 0x100 * i, QByteArray(4, 'x') });
    return imgtest::buildElf(secs, 0x40100000);
}

// Both addresses fall in the 64KB window from 0x400D0000 to 0x400DFFFF, which the ESP32 format
// refuses for two flash-mapped segments.
QByteArray sameWindow(const QByteArray&)
{
    return imgtest::buildElf(
        { { ".flash.text", 1, 0x400D0018, QByteArray(8, 'a') }, { ".flash.more", 1, 0x400D8000, QByteArray(8, 'b') } },
        0x40080000);
}

QByteArray twoIrom(const QByteArray&)
{
    return imgtest::buildElf(
        { { ".irom0.text", 1, 0x40201010, QByteArray(8, 'a') }, { ".irom1.text", 1, 0x40240000, QByteArray(8, 'b') } },
        0x40100000);
}

// irom0 mapped at flash offset 0x800, where the version 1 image itself goes.
QByteArray iromInsideTheImage(const QByteArray&)
{
    // The .text segment makes the image 8 + 8 + 0x900 = 0x910 bytes before the checksum, which
    // lands at 0x91F. Flash offset 0x800 is therefore already taken by the image.
    return imgtest::buildElf(
        { { ".text", 1, 0x40100000, QByteArray(0x900, 't') }, { ".irom0.text", 1, 0x40200800, QByteArray(8, 'a') } },
        0x40100000);
}

// In the truncated case the section table is at the end of the file: 0x118 bytes of headers less
// the 20 cut off leaves 0x104. Cutting the file in half removes the table altogether, which gives
// a different message.
INSTANTIATE_TEST_SUITE_P(Cases, Elf2ImageBadInput,
    ::testing::Values(BadInputCase { "truncated", "esp8266", [](const QByteArray& b) { return b.left(b.size() - 20); },
                          "Only read 0x104 bytes from section header (expected 0x118.) Truncated ELF file?" },
        BadInputCase { "cut before the section table", "esp8266",
            [](const QByteArray& b) { return b.left(b.size() / 2); }, "No section header found at offset" },
        BadInputCase { "not an ELF file", "esp8266", [](const QByteArray&) { return QByteArray(100, '\xE9'); }, "" },
        BadInputCase { "empty", "esp32", [](const QByteArray&) { return QByteArray(); },
            "Failed to read a valid ELF header from " },
        BadInputCase { "17 sections", "esp8266", manySections, "Invalid segment count 17 (max 16)." },
        BadInputCase { "17 sections for esp32", "esp32", manySections, "Invalid segment count 17 (max 16)." },
        BadInputCase { "same 64KB window", "esp32", sameWindow, "Segment loaded at 0x400d8000 lands in same 64KB" },
        BadInputCase { "two irom segments", "esp8266", twoIrom, "Found 2 segments that could be irom0." },
        BadInputCase { "irom inside the image", "esp8266", iromInsideTheImage,
            "The irom0 segment maps to flash offset 0x00800, inside the image written at 0x00000-0x0091f" }));

TEST(Elf2Image, MissingInput)
{
    Scratch dir;
    EXPECT_THROW(elf2image(elf2imageArgs(dir.path("none.elf"), "esp8266")), OSFileError);
    EXPECT_TRUE(dir.files().empty());
}

// The address decides where a file goes: 0x40210000 is in the irom range, so its data is written
// raw to a file named for flash offset 0x10000, and the image keeps the one remaining segment.
TEST(MakeImage, VersionOneImageAndIromFile)
{
    Scratch dir;
    const QByteArray iram("\x01\x02\x03\x04\x05\x06", 6);
    const QByteArray irom(40, '\x33');
    dir.write("iram.bin", iram);
    dir.write("irom.bin", irom);
    Args a;
    a.output = dir.path("out-");
    a.segfile = { dir.path("iram.bin"), dir.path("irom.bin") };
    a.segaddr = { 0x40100000, 0x40210000 };
    a.entrypoint = 0x40100004;
    {
        ConsoleCapture out;
        make_image(a);
        EXPECT_EQ(out.text(), "");
    }
    EXPECT_EQ(dir.files(), (std::vector<std::string> { "iram.bin", "irom.bin", "out-0x00000.bin", "out-0x10000.bin" }));
    EXPECT_EQ(dir.read("out-0x10000.bin"), irom);
    const auto loaded = LoadFirmwareImage("auto", dir.read("out-0x00000.bin"));
    EXPECT_EQ(loaded->entrypoint, 0x40100004u);
    ASSERT_EQ(loaded->segments.size(), 1u);
    EXPECT_EQ(loaded->segments[0].addr, 0x40100000u);
    // Six bytes are padded with zeros to eight, because a segment with a load address holds whole
    // 4-byte words.
    EXPECT_EQ(loaded->segments[0].data, iram + QByteArray(2, '\0'));
    EXPECT_EQ(loaded->checksum, loaded->calculate_checksum());
}

struct MakeImageError {
    std::vector<std::string> files;
    std::vector<uint32_t> addrs;
    const char* message;
};

class MakeImageErrors : public ::testing::TestWithParam<MakeImageError> { };

// The named files do not exist, so getting exactly the expected message shows that the counts were
// compared before any file was opened.
TEST_P(MakeImageErrors, CheckedBeforeAnyFileIsRead)
{
    const MakeImageError c = GetParam();
    Scratch dir;
    Args a;
    a.output = dir.path("out-");
    for (const std::string& f : c.files)
        a.segfile.push_back(dir.path(f)); // none of them exist
    a.segaddr = c.addrs;
    try {
        make_image(a);
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(dir.files().empty());
}

// The check for no files comes before the comparison of counts, so one address without a file
// still reports "No segments specified".
INSTANTIATE_TEST_SUITE_P(Cases, MakeImageErrors,
    ::testing::Values(MakeImageError { {}, {}, "No segments specified" },
        MakeImageError { {}, { 0x40100000 }, "No segments specified" },
        MakeImageError { { "a.bin", "b.bin" }, { 0x40100000 },
            "Number of specified files does not match number of specified addresses" },
        MakeImageError { { "a.bin" }, {}, "Number of specified files does not match number of specified addresses" }));

// make_image does not limit the count to 16, but the header byte holds no more than 255.
TEST(MakeImage, SegmentCountMustFitTheHeader)
{
    Scratch dir;
    dir.write("s.bin", QByteArray(4, 's'));
    Args a;
    a.output = dir.path("out-");
    for (uint32_t i = 0; i < 256; ++i) {
        a.segfile.push_back(dir.path("s.bin"));
        a.segaddr.push_back(0x3FFE8000 + 4 * i);
    }
    // 256 does not fit in the one-byte count and would wrap to 0. Dropping one segment below gives
    // 255, the largest count accepted.
    EXPECT_THROW(make_image(a), FatalError);
    EXPECT_EQ(dir.files(), std::vector<std::string> { "s.bin" });
    a.segfile.pop_back();
    a.segaddr.pop_back();
    make_image(a);
    const QByteArray f = dir.read("out-0x00000.bin");
    EXPECT_EQ(static_cast<uint8_t>(f[1]), 255);
    EXPECT_EQ(f.size(), 0xC00); // segments end at 8 + 255 * 12 = 0xBFC; checksum at 0xBFF
}

// The first file reads well and the second fails, so the error comes partway through the input. No
// output may have been started by then.
TEST(MakeImage, UnreadableSegmentFileWritesNothing)
{
    Scratch dir;
    dir.write("a.bin", QByteArray(4, 'a'));
    Args a;
    a.output = dir.path("out-");
    a.segfile = { dir.path("a.bin"), dir.path("missing.bin") };
    a.segaddr = { 0x40100000, 0x3FFE8000 };
    EXPECT_THROW(make_image(a), OSFileError);
    EXPECT_EQ(dir.files(), std::vector<std::string> { "a.bin" });
}

} // namespace
