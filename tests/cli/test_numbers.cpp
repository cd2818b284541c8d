// The numeric syntax of command-line values.
#include "commands/conversions.h"

#include <gtest/gtest.h>

using romflash::arg_auto_int;
using romflash::arg_auto_uint32;
using romflash::arg_decimal_int;
using romflash::ArgumentValueError;

namespace {

// The value is 64 bits wide because the rows reach both ends of int64_t.
struct Accepted {
    const char* text;
    int64_t value;
};

class AutoIntAccepted : public ::testing::TestWithParam<Accepted> { };

TEST_P(AutoIntAccepted, Converts)
{
    EXPECT_EQ(arg_auto_int(GetParam().text), GetParam().value);
}

// Single underscores may stand between digits, so 0b1_0 is binary 10, or 2. The INT64_MIN row
// matters because its digits without the sign are one more than INT64_MAX.
INSTANTIATE_TEST_SUITE_P(Forms, AutoIntAccepted,
    ::testing::Values(Accepted { "0", 0 }, Accepted { "115200", 115200 }, Accepted { "0x00000", 0 },
        Accepted { "0x1000", 4096 }, Accepted { "0XfF", 255 }, Accepted { "0o17", 15 }, Accepted { "0O7", 7 },
        Accepted { "0b101", 5 }, Accepted { "0B1", 1 }, Accepted { "-5", -5 }, Accepted { "+7", 7 },
        Accepted { "-0x10", -16 }, Accepted { "-0", 0 }, Accepted { "1_000_000", 1000000 },
        Accepted { "0xde_ad", 0xdead }, Accepted { "  42\t", 42 }, Accepted { "\n0x10 ", 16 }, Accepted { "0b1_0", 2 },
        Accepted { "9223372036854775807", INT64_MAX }, Accepted { "-9223372036854775808", INT64_MIN },
        Accepted { "0xFFFFFFFF", 0xFFFFFFFFLL }));

class AutoIntRefused : public ::testing::TestWithParam<const char*> { };

TEST_P(AutoIntRefused, IsArgumentError)
{
    const std::string text = GetParam();
    try {
        arg_auto_int(text);
        FAIL() << "accepted '" << text << "'";
    } catch (const ArgumentValueError& e) {
        // The message must repeat the text untrimmed, so three blanks appear as three blanks.
        EXPECT_EQ(std::string(e.what()), "invalid arg_auto_int value: '" + text + "'");
    }
}

// A leading zero without a base letter is refused ("010", "00"), while zeros after 0x are fine.
// The two long decimals lie one past each end of int64_t, and the last row is a digit outside
// ASCII.
INSTANTIATE_TEST_SUITE_P(Forms, AutoIntRefused,
    ::testing::Values("", "   ", "010", "00", "0_0", "0x", "0x_1", "0xg", "0o8", "0b2", "1__0", "_1", "1_", "0x1_",
        "12a", "1.5", "1e3", "- 5", "+-5", "--5", "1 2", "0d10", "x10", "9223372036854775808", "-9223372036854775809",
        "0x10000000000000000", "٣"));

TEST(AutoUint32, RangeOfAddresses)
{
    EXPECT_EQ(arg_auto_uint32("0xFFFFFFFF"), 0xFFFFFFFFu);
    EXPECT_EQ(arg_auto_uint32("0"), 0u);
    // 0x100000000 is one past the largest 32-bit value, and -1 must not wrap round to 0xFFFFFFFF.
    for (const char* text : { "0x100000000", "-1" }) {
        try {
            arg_auto_uint32(text);
            FAIL() << "accepted " << text;
        } catch (const ArgumentValueError& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(arg_auto_uint32("zz"), ArgumentValueError);
}

TEST(DecimalInt, PlainDecimalOnly)
{
    EXPECT_EQ(arg_decimal_int("2"), 2);
    EXPECT_EQ(arg_decimal_int(" 3 "), 3);
    // The rules differ from arg_auto_int in both directions: a leading zero is fine here, but the
    // underscore in "2_0" is not.
    EXPECT_EQ(arg_decimal_int("02"), 2);
    EXPECT_EQ(arg_decimal_int("-1"), -1);
    for (const char* text : { "0x2", "2_0", "", "two", "1.0" }) {
        try {
            arg_decimal_int(text);
            FAIL() << "accepted " << text;
        } catch (const ArgumentValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("invalid int value: '") + text + "'");
        }
    }
}

} // namespace
