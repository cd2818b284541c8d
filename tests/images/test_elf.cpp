// The ELF reader: real programs built by the cross compiler, and hand-made files for
// the damaged and unusual cases.
#include "base/output_file.h"
#include "image_test_support.h"

#include "images/elf.h"
#include "base/errors.h"

#include <QFile>
#include <functional>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <ostream>

using namespace romflash;
using imgtest::buildElf;
using imgtest::ConsoleCapture;
using imgtest::ElfSection;
using imgtest::fixture;

namespace {

// A file that cannot be opened records a failure but does not stop the caller, which then goes on
// with an empty array.
QByteArray readFile(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path;
    return f.readAll();
}

// What one loaded section must look like. The size is the one in the ELF file, before the reader
// pads the data, and file_off says where those bytes lie in the raw file.
struct SectionInfo {
    const char* name;
    uint32_t addr;
    int file_off;
    int size;
};

// The sections are listed in the order in which the reader must return them, because the test
// compares them index by index.
struct FixtureCase {
    const char* file;
    uint32_t entry;
    std::vector<SectionInfo> sections;
};

class ElfFixture : public ::testing::TestWithParam<FixtureCase> { };

TEST_P(ElfFixture, SectionsAsTheLinkerPlacedThem)
{
    const FixtureCase c = GetParam();
    const std::string path = fixture(c.file);
    const QByteArray raw = readFile(path);
    const ELFFile e(path);
    EXPECT_EQ(e.name, path);
    EXPECT_EQ(e.entrypoint, c.entry);
    // This has to be fatal: the loop below indexes e.sections by the expected count.
    ASSERT_EQ(e.sections.size(), c.sections.size());
    for (size_t i = 0; i < c.sections.size(); ++i) {
        const SectionInfo& want = c.sections[i];
        const ELFSection& got = e.sections[i];
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.addr, want.addr) << want.name;
        // Rounds up to whole words: app8266's .text has 0x3a bytes, (0x3a + 3) & ~3 gives 0x3c, so
        // two zero bytes must follow the file's own data.
        const int padded = (want.size + 3) & ~3;
        ASSERT_EQ(got.data.size(), padded) << want.name;
        EXPECT_EQ(got.data.left(want.size), raw.mid(want.file_off, want.size)) << want.name;
        EXPECT_EQ(got.data.mid(want.size), QByteArray(padded - want.size, '\0')) << want.name;
    }
    // The digest covers the whole file as read from disk, not just the loaded sections.
    EXPECT_EQ(e.sha256(), imgtest::sha256(raw));
}

// Addresses, offsets and sizes as readelf shows them for the committed fixtures.
INSTANTIATE_TEST_SUITE_P(Fixtures, ElfFixture,
    ::testing::Values(FixtureCase { "app8266.elf", 0x40100010,
                          { { ".text", 0x40100000, 0xcc, 0x3a }, { ".data", 0x3ffe8000, 0x94, 0x24 },
                              { ".rodata", 0x3ffe8024, 0xb8, 0x14 }, { ".irom0.text", 0x40201010, 0x108, 0x5c } } },
        FixtureCase { "app32.elf", 0x4008003c,
            { { ".iram0.text", 0x40080000, 0x158, 0x47 }, { ".dram0.data", 0x3ffb0000, 0x134, 0x24 },
                { ".flash.rodata", 0x3f400020, 0xb4, 0x80 }, { ".flash.text", 0x400d0020, 0x1a0, 0x2c } } }));

TEST(ElfFixture, RebuildGivesTheCommittedBytes)
{
    // The other tests need just the committed files, so a machine without the cross compiler skips
    // this check and does not fail it.
    if (QStandardPaths::findExecutable("xtensa-lx106-elf-gcc").isEmpty())
        GTEST_SKIP() << "xtensa-lx106-elf-gcc not installed";
    imgtest::Scratch out;
    QProcess build;
    build.start("bash", { QString::fromStdString(fixture("build.sh")), QString::fromStdString(out.path("")) });
    // Three minutes are allowed, in milliseconds. The wait also returns false when bash cannot be
    // started, and the exit code below would mean nothing then.
    ASSERT_TRUE(build.waitForFinished(180000));
    ASSERT_EQ(build.exitCode(), 0) << build.readAllStandardError().toStdString();
    for (const char* name : { "app8266.elf", "app32.elf" })
        EXPECT_EQ(out.read(name), readFile(fixture(name))) << name << " differs from its rebuild";
}

TEST(ElfReader, TextFormAndLookup)
{
    const ELFFile e(fixture("app8266.elf"));
    // The length shown is the padded one: the section has 0x3a bytes in the file and 0x3c after
    // loading.
    EXPECT_EQ(e.sections[0].str(), ".text len 0x0003c load 0x40100000");
    EXPECT_EQ(e.get_section(".irom0.text").addr, 0x40201010u);
    try {
        e.get_section(".nothing");
        // FAIL() records the failure and returns from the test, so getting here without an
        // exception cannot pass unnoticed.
        FAIL();
    } catch (const FatalError& err) {
        EXPECT_STREQ(err.what(), "No section .nothing in ELF file");
    }
}

TEST(ElfReader, OnlyLoadableSectionsWithContents)
{
    // Each section misses one condition for loading: .debug_info has contents but address 0, .bss
    // has an address but is NOBITS (type 8), .empty has type and address but no bytes, and .strtab
    // is a string table (type 3).
    const QByteArray elf
        = buildElf({ { ".debug_info", 1, 0, QByteArray(40, 'd') }, { ".bss", 8, 0x3FFE8000, QByteArray(64, '\0') },
                       { ".empty", 1, 0x40100000, QByteArray() }, { ".strtab", 3, 0, QByteArray("a\0b\0", 4) } },
            0x40100000);
    const ELFFile e("debug.elf", elf);
    EXPECT_TRUE(e.sections.empty());
    // The entry point comes from the ELF header and so is known even when no section is loaded.
    EXPECT_EQ(e.entrypoint, 0x40100000u);
}

TEST(ElfReader, SixByteSectionBecomesEight)
{
    const QByteArray elf = buildElf({ { ".text", 1, 0x40100000, QByteArray("abcdef") } }, 0);
    const ELFFile e("six.elf", elf);
    ASSERT_EQ(e.sections.size(), 1u);
    // The explicit length is needed, since a plain literal would end at the first zero byte and
    // lose the padding being tested.
    EXPECT_EQ(e.sections[0].data, QByteArray("abcdef\0\0", 8));
}

TEST(ElfReader, WrongNameTableTypeOnlyWarns)
{
    imgtest::ElfOptions opts;
    // Type 1 is PROGBITS, where a string table should have type 3. The contents are still good
    // names, so the section name must be read correctly after the warning.
    opts.shstrtab_type = 1;
    const QByteArray elf = buildElf({ { ".text", 1, 0x40100000, QByteArray(8, 't') } }, 0, opts);
    ConsoleCapture out;
    const ELFFile e("w.elf", elf, out.job());
    EXPECT_EQ(out.text(), "WARNING: ELF file has incorrect STRTAB section type 0x01\n");
    ASSERT_EQ(e.sections.size(), 1u);
    EXPECT_EQ(e.sections[0].name, ".text");
}

void put16(QByteArray& b, int at, uint16_t v)
{
    // Two bytes replace two bytes, so the file keeps its size and later offsets stay valid.
    b.replace(at, 2, imgtest::le16(v));
}

void put32(QByteArray& b, int at, uint32_t v)
{
    b.replace(at, 4, imgtest::le32(v));
}

// One way to spoil a file. The damage function gets its own copy of a good file and may ignore it;
// message is just the beginning of the expected error text.
struct BadElf {
    const char* what;
    std::function<QByteArray(QByteArray)> damage;
    std::string message;
};

// Lets GoogleTest print a case by its label when a test fails.
std::ostream& operator<<(std::ostream& os, const BadElf& c)
{
    return os << c.what;
}

class DamagedElf : public ::testing::TestWithParam<BadElf> { };

// A good two-section file: header 52, data 8 + 4, names, table of 4 entries at 0x6C.
QByteArray goodElf(bool terminated = true)
{
    imgtest::ElfOptions opts;
    opts.terminate_names = terminated;
    return buildElf({ { ".text", 1, 0x40100000, QByteArray(8, 't') }, { ".data", 1, 0x3FFE8000, QByteArray(4, 'd') } },
        0x40100000, opts);
}

TEST_P(DamagedElf, FailsWithItsMessage)
{
    const BadElf c = GetParam();
    // The good file is built afresh for each case, so no damage carries over to the next one.
    const QByteArray elf = c.damage(goodElf());
    try {
        ELFFile e("bad.elf", elf);
        FAIL() << c.what << ": accepted";
    } catch (const FatalError& err) {
        // Compares as many characters as the case gives, because some of the messages continue
        // with details that are not pinned here.
        EXPECT_EQ(std::string(err.what()).substr(0, c.message.size()), c.message) << c.what;
    }
}

// The offsets patched below are those of the 32-bit ELF header, which is 52 bytes long; keeping 51
// is therefore the longest header that is still too short.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedElf,
    ::testing::Values(BadElf { "short header", [](QByteArray b) { return b.left(51); },
                          "Failed to read a valid ELF header from bad.elf: " },
        BadElf {
            "empty file", [](QByteArray) { return QByteArray(); }, "Failed to read a valid ELF header from bad.elf: " },
        BadElf { "bad magic",
            [](QByteArray b) {
                b[1] = 'X';
                return b;
            },
            "bad.elf has invalid ELF magic header" },
        BadElf { "not Xtensa",
            [](QByteArray b) {
                // Offset 18 is e_machine. The value 40 appears in the message as hexadecimal 0028.
                put16(b, 18, 40);
                return b;
            },
            "bad.elf does not appear to be an Xtensa ELF file. e_machine=0028" },
        BadElf { "entry size",
            [](QByteArray b) {
                put16(b, 46, 32);
                return b;
            },
            "bad.elf has unexpected section header entry size 0x20 (not 0x28)" },
        BadElf { "no sections",
            [](QByteArray b) {
                put16(b, 48, 0);
                return b;
            },
            "bad.elf has 0 section headers" },
        BadElf { "table beyond the file",
            [](QByteArray b) {
                // Offset 32 is e_shoff, the file position of the section table, now far beyond the
                // end of this small file.
                put32(b, 32, 0x10000);
                return b;
            },
            "No section header found at offset 10000 in ELF file." },
        BadElf { "table cut short", [](QByteArray b) { return b.left(b.size() - 10); },
            "Only read 0x96 bytes from section header (expected 0xa0.) Truncated ELF file?" },
        BadElf { "name table index",
            [](QByteArray b) {
                // The table has four entries, 0 to 3, so index 4 is the first one out of range.
                put16(b, 50, 4);
                return b;
            },
            "ELF file has no STRTAB section at shstrndx 4" },
        BadElf { "unterminated name", [](QByteArray) { return goodElf(false); }, "bad.elf: name of section 2" },
        BadElf { "name offset past the table",
            [](QByteArray b) {
                // Two bytes of e_shoff are enough for a file this small. The casts keep a byte of
                // 0x80 or more from being sign-extended. Adding 40 skips the empty entry 0 and
                // reaches the name offset of section 1.
                const uint32_t shoff = static_cast<uint8_t>(b[32]) | static_cast<uint8_t>(b[33]) << 8;
                put32(b, static_cast<int>(shoff) + 40, 0x7FFFFFFF);
                return b;
            },
            "bad.elf: name of section 1" }));

TEST(DamagedElf, EveryTruncationOfAFixtureFails)
{
    const QByteArray raw = readFile(fixture("app32.elf"));
    // Runs from the empty file to one that lacks just its last byte; even that one must be
    // refused.
    for (int n = 0; n < raw.size(); ++n)
        EXPECT_THROW(ELFFile("cut.elf", raw.left(n)), FatalError) << "cut at " << n;
}

// Any value in any section header field: the reader either copes or reports.
TEST(DamagedElf, GarbageInTheSectionTableNeverCrashes)
{
    const QByteArray raw = readFile(fixture("app8266.elf"));
    const int shoff = static_cast<uint8_t>(raw[32]) | static_cast<uint8_t>(raw[33]) << 8;
    // The loop goes from the start of the section table to the end of the file, one byte at a
    // time.
    for (int at = shoff; at < raw.size(); ++at) {
        for (char v : { '\xFF', '\x80', '\x01' }) {
            // A fresh copy each time keeps it to one damaged byte per attempt.
            QByteArray b = raw;
            b[at] = v;
            try {
                ELFFile e("g.elf", b);
                // A damaged file that is accepted must still keep the rule that section data are
                // whole words. A FatalError is the other permitted outcome; an exception of
                // another type would fail the test.
                for (const ELFSection& s : e.sections)
                    EXPECT_EQ(s.data.size() % 4, 0);
            } catch (const FatalError&) {
            }
        }
    }
}

TEST(ElfReader, MissingFile)
{
    try {
        // A file that cannot be opened is reported as OSFileError, and the message has to name the
        // path.
        ELFFile e("/nonexistent/x.elf");
        FAIL();
    } catch (const OSFileError& err) {
        EXPECT_NE(std::string(err.what()).find("/nonexistent/x.elf"), std::string::npos);
    }
}

} // namespace
