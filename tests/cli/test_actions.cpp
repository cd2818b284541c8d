// Flash size names, SPI connection values and address/file pairs.
#include "cli_test_support.h"
#include "commands/conversions.h"

#include <QFile>
#include <gtest/gtest.h>

using romflash::AddrFilename;
using romflash::AddrFilenamePairAction;
using romflash::ArgumentValueError;
using romflash::FlashSizeAction;
using romflash::SpiConnectionAction;

namespace {

// Returns the message of an ArgumentValueError, or a marker that matches none of the expected
// messages. Any other exception type passes through and fails the test, so this also checks the
// type that is thrown.
std::string errorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const ArgumentValueError& e) {
        return e.what();
    }
    return "<no error>";
}

// The order is part of the expected message and is not by size: 512KB comes before 256KB.
const char* const kKnown = "512KB, 256KB, 1MB, 2MB, 4MB, 2MB-c1, 4MB-c1, 8MB, 16MB";

// ---- flash size ----

struct Megabit {
    const char* given;
    const char* taken;
};

class FlashSizeMegabits : public ::testing::TestWithParam<Megabit> { };

// A megabit is an eighth of a megabyte, so "2m" becomes 256KB and "32m" becomes 4MB. A "-c1"
// suffix is carried over unchanged.
TEST_P(FlashSizeMegabits, TranslatedWithThreeWarningLines)
{
    // The capture has to exist before the conversion, since the warning is printed during the
    // call.
    clitest::ConsoleCapture console;
    EXPECT_EQ(FlashSizeAction::convert(GetParam().given, true), GetParam().taken);
    EXPECT_EQ(console.out,
        std::string("WARNING: Flash size arguments in megabits like '") + GetParam().given
            + "' are deprecated.\nPlease use the equivalent size '" + GetParam().taken
            + "'.\nMegabit arguments may be removed in a future release.\n");
}

INSTANTIATE_TEST_SUITE_P(All, FlashSizeMegabits,
    ::testing::Values(Megabit { "2m", "256KB" }, Megabit { "4m", "512KB" }, Megabit { "8m", "1MB" },
        Megabit { "16m", "2MB" }, Megabit { "32m", "4MB" }, Megabit { "16m-c1", "2MB-c1" },
        Megabit { "32m-c1", "4MB-c1" }));

TEST(FlashSize, KnownNamesPassSilently)
{
    clitest::ConsoleCapture console;
    for (const char* name : { "512KB", "256KB", "1MB", "2MB", "4MB", "2MB-c1", "4MB-c1", "8MB", "16MB" }) {
        EXPECT_EQ(FlashSizeAction::convert(name, false), name);
        EXPECT_EQ(FlashSizeAction::convert(name, true), name);
    }
    // These two words are not sizes and are accepted only when the second argument is true.
    EXPECT_EQ(FlashSizeAction::convert("detect", true), "detect");
    EXPECT_EQ(FlashSizeAction::convert("keep", true), "keep");
    EXPECT_EQ(console.out, "");
}

TEST(FlashSize, UnknownNamesListTheKnownSizes)
{
    clitest::ConsoleCapture console;
    // Names are case-sensitive, so "4mb" is not taken for "4MB".
    EXPECT_EQ(errorOf([] { FlashSizeAction::convert("4mb", true); }),
        std::string("4mb is not a known flash size. Known sizes: ") + kKnown + ", detect, keep");
    // The trailing space is not trimmed. It is echoed in the message, which is why two spaces
    // follow the name there.
    EXPECT_EQ(errorOf([] { FlashSizeAction::convert("4MB ", true); }),
        std::string("4MB  is not a known flash size. Known sizes: ") + kKnown + ", detect, keep");
    // Building an image needs a real size.
    EXPECT_EQ(errorOf([] { FlashSizeAction::convert("detect", false); }),
        std::string("detect is not a known flash size. Known sizes: ") + kKnown);
    EXPECT_EQ(errorOf([] { FlashSizeAction::convert("keep", false); }),
        std::string("keep is not a known flash size. Known sizes: ") + kKnown);
    EXPECT_EQ(console.out, "");
}

// ---- SPI connection ----

struct SpiOk {
    const char* value;
    // Each pin takes six bits: CLK from bit 0, Q from 6, D from 12, CS from 18 and HD from 24. HD
    // and CS thus swap places compared with the input order. For "6,17,8,11,16" this gives 6 + (17
    // << 6) + (8 << 12) + (16 << 18) + (11 << 24) = 0x0B408446.
    uint32_t packed;
};

class SpiConnectionAccepted : public ::testing::TestWithParam<SpiOk> { };

TEST_P(SpiConnectionAccepted, Converts)
{
    EXPECT_EQ(SpiConnectionAction::convert(GetParam().value), GetParam().packed);
}

// The names work in any case and give 0 or 1 instead of packed pins. Pins may be decimal, hex or
// binary, with a space after the comma, and 33 is the highest one accepted.
INSTANTIATE_TEST_SUITE_P(Values, SpiConnectionAccepted,
    ::testing::Values(SpiOk { "SPI", 0 }, SpiOk { "spi", 0 }, SpiOk { "HSPI", 1 }, SpiOk { "Hspi", 1 },
        SpiOk { "6,17,8,11,16", 0x0B408446 }, SpiOk { "0,0,0,0,0", 0 }, SpiOk { "33,0,0,0,0", 33 },
        SpiOk { "0,0,0,33,0", 33u << 24 }, SpiOk { "0x6, 17,8,0b1011,16", 0x0B408446 }));

struct SpiBad {
    const char* value;
    std::string message;
};

class SpiConnectionRefused : public ::testing::TestWithParam<SpiBad> { };

TEST_P(SpiConnectionRefused, WithItsMessage)
{
    EXPECT_EQ(errorOf([] { SpiConnectionAction::convert(GetParam().value); }), GetParam().message);
}

// A value without a comma is treated as a name, so "7" gets the same message as "VSPI" and not the
// one about five numbers. "-1" does parse as a number and is refused by the range check. A
// non-numeric pin makes the message show the whole split list, including an empty item.
INSTANTIATE_TEST_SUITE_P(Values, SpiConnectionRefused,
    ::testing::Values(
        SpiBad { "1,2,3,4",
            "1,2,3,4 is not a valid list of comma-separate pin numbers. Must be 5 numbers - CLK,Q,D,HD,CS." },
        SpiBad { "1,2,3,4,5,6",
            "1,2,3,4,5,6 is not a valid list of comma-separate pin numbers. Must be 5 numbers - CLK,Q,D,HD,CS." },
        SpiBad { "1,2,x,4,5", "['1', '2', 'x', '4', '5'] is not a valid argument. All pins must be numeric values" },
        SpiBad { "1,2,,4,5", "['1', '2', '', '4', '5'] is not a valid argument. All pins must be numeric values" },
        SpiBad { "1,2,3,4,34", "Pin numbers must be in the range 0-33." },
        SpiBad { "-1,2,3,4,5", "Pin numbers must be in the range 0-33." },
        SpiBad { "VSPI",
            "VSPI is not a valid spi-connection value. Values are SPI, HSPI, or a sequence of 5 pin "
            "numbers CLK,Q,D,HD,CS)." },
        SpiBad { "7",
            "7 is not a valid spi-connection value. Values are SPI, HSPI, or a sequence of 5 pin numbers "
            "CLK,Q,D,HD,CS)." }));

// ---- address/file pairs ----

class AddrFilenamePairs : public ::testing::Test {
protected:
    std::vector<AddrFilename> convert(const std::vector<std::string>& values)
    {
        return AddrFilenamePairAction::convert(values);
    }
    // The test framework builds a new fixture for each test, so every test gets its own empty
    // directory.
    clitest::Files files;
};

TEST_F(AddrFilenamePairs, KeepsCommandLineOrderWithOpenFiles)
{
    const std::string a = files.ofSize("a.bin", 4096);
    const std::string b = files.write("b.bin", "hello");
    // The higher address comes first here, so a result sorted by address would fail the checks
    // below.
    const auto pairs = convert({ "0x2000", b, "0x1000", a });
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].address, 0x2000u);
    EXPECT_EQ(pairs[0].filename, b);
    EXPECT_EQ(pairs[1].address, 0x1000u);
    EXPECT_EQ(pairs[1].filename, a);
    // This one is an ASSERT because the next lines dereference the file pointer.
    ASSERT_TRUE(pairs[0].file && pairs[0].file->isOpen());
    EXPECT_TRUE(pairs[0].file->openMode() == QIODevice::ReadOnly);
    EXPECT_EQ(pairs[0].file->fileName().toStdString(), b);
    // Read whole while parsing: the checks and the write go by these bytes.
    EXPECT_EQ(pairs[0].data, QByteArray("hello"));
    EXPECT_EQ(pairs[1].data.size(), 4096);
}

struct Overlap {
    const char* name;
    int sizeA; // a.bin at 0x1000
    const char* addressB;
    // Holds only the start of the message. The file's path is appended in the test, because the
    // temporary directory is not known until then.
    std::string error; // empty: accepted
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class AddrFilenameOverlap : public AddrFilenamePairs, public ::testing::WithParamInterface<Overlap> { };

// A file occupies whole 4096-byte sectors. At 0x1000, 5000 bytes end at 0x2388 and run into the
// sector at 0x2000, while 4096 bytes end exactly there and leave it free. 100 bytes still claim
// everything up to 0x2000, so a second file at 0x1800 collides.
TEST_P(AddrFilenameOverlap, CheckedOverSectors)
{
    const std::string a = files.ofSize("a.bin", GetParam().sizeA);
    const std::string b = files.ofSize("b.bin", 10);
    // Either order on the command line: the check works on addresses. At equal addresses
    // the pair given later is the one reported.
    for (bool bFirst : { false, true }) {
        std::string message = GetParam().error;
        // Normally b.bin is reported, as it has the higher address. Only when both start at 0x1000
        // and b.bin is given first does a.bin become the later one.
        if (!message.empty())
            message += (bFirst && std::string(GetParam().addressB) == "0x1000") ? a : b;
        std::vector<std::string> values = { "0x1000", a, GetParam().addressB, b };
        if (bFirst)
            values = { GetParam().addressB, b, "0x1000", a };
        if (message.empty())
            EXPECT_EQ(convert(values).size(), 2u);
        else
            EXPECT_EQ(errorOf([&] { convert(values); }), message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AddrFilenameOverlap,
    ::testing::Values(
        Overlap { "spills_into_next_sector", 5000, "0x2000", "Detected overlap at address: 0x2000 for file: " },
        Overlap { "fills_exactly_one_sector", 4096, "0x2000", "" },
        Overlap { "shares_a_sector", 100, "0x1800", "Detected overlap at address: 0x1800 for file: " },
        Overlap { "gap_between", 100, "0x3000", "" },
        Overlap { "same_address", 1, "0x1000", "Detected overlap at address: 0x1000 for file: " }),
    [](const ::testing::TestParamInfo<Overlap>& info) { return std::string(info.param.name); });

// "4096" is 0x1000 in decimal, so a.bin ends at 9096, beyond 0x2000 (8192). The file at the higher
// address is reported although it was given first.
TEST_F(AddrFilenamePairs, OverlapReportsTheLaterAddressAsGiven)
{
    const std::string a = files.ofSize("a.bin", 5000);
    const std::string b = files.ofSize("b.bin", 1);
    EXPECT_EQ(errorOf([&] {
        convert({ "0x2000", b, "4096", a });
    }),
        "Detected overlap at address: 0x2000 for file: " + b);
}

TEST_F(AddrFilenamePairs, RefusedValues)
{
    const std::string a = files.ofSize("a.bin", 16);
    const std::string missing = files.path("missing.bin");
    EXPECT_EQ(errorOf([&] {
        convert({ "0x0", a, "0x1000" });
    }),
        "Must be pairs of an address and the binary filename to write there");
    // The address is parsed before its missing filename is noticed, so this odd list gets the
    // number error and not the one about pairs.
    EXPECT_EQ(errorOf([&] { convert({ "0x0", a, "zz" }); }), "Address \"zz\" must be a number");
    // A decimal number with a leading zero is refused, not read as octal or as ten.
    EXPECT_EQ(errorOf([&] { convert({ "010", a }); }), "Address \"010\" must be a number");
    EXPECT_EQ(errorOf([&] { convert({ "0x0", missing }); }), "[Errno 2] No such file or directory: '" + missing + "'");
    // 0x100000000 is one more than the largest 32-bit value, 0xFFFFFFFF.
    EXPECT_EQ(errorOf([&] {
        convert({ "0x100000000", a });
    }),
        "Address \"0x100000000\" is outside the 32-bit address range");
    // The missing file is found before the odd count.
    EXPECT_EQ(errorOf([&] {
        convert({ "0x0", missing, "0x1000" });
    }),
        "[Errno 2] No such file or directory: '" + missing + "'");
}

} // namespace
