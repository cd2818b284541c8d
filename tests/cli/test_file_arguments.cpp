// @file expansion of the process's command line and its word splitter.
#include "cli_test_support.h"
#include "commands/conversions.h"

#include <gtest/gtest.h>

using romflash::ArgumentFileError;
using romflash::expand_file_arguments;
using romflash::OSFileError;
using romflash::split_shell_words;

namespace {

// One row of the splitter's table: the text and the exact words it must give. The name becomes the
// last part of the generated test's name, so it has to be unique and fit a C++ identifier.
struct Split {
    const char* name;
    const char* text;
    QStringList words;
};

class ShellWords : public ::testing::TestWithParam<Split> { };

TEST_P(ShellWords, SplitsLikeAShell)
{
    EXPECT_EQ(split_shell_words(QString::fromUtf8(GetParam().text)), GetParam().words);
}

// Quoted and bare pieces with no blank between them form one word, so a'b c'"d"e gives "ab cde". A
// backslash before a line end vanishes with it, joining "a" and "b". Inside double quotes it
// escapes only the characters \, ", $ and `, which is why \n keeps its backslash there.
INSTANTIATE_TEST_SUITE_P(Cases, ShellWords,
    ::testing::Values(Split { "blanks", "  a \t b  ", { "a", "b" } }, Split { "empty", "", {} },
        Split { "lines", "a b\nc\r\nd\n", { "a", "b", "c", "d" } },
        Split { "single_quotes_group", "'my file.bin' x", { "my file.bin", "x" } },
        Split { "double_quotes_group", "\"my file.bin\"", { "my file.bin" } },
        Split { "quotes_join_words", "a'b c'\"d\"e", { "ab cde" } },
        Split { "empty_quotes_are_a_word", "'' \"\" x", { "", "", "x" } },
        Split { "backslash_blank", "my\\ file.bin", { "my file.bin" } },
        Split { "backslash_quote", "\\'x\\\"", { "'x\"" } },
        Split { "backslash_in_single_quotes_literal", "'a\\b'", { "a\\b" } },
        Split { "double_quote_escapes", "\"\\\\ \\\" \\$ \\` \\n\"", { "\\ \" $ ` \\n" } },
        Split { "single_quote_inside_double", "\"it's\"", { "it's" } },
        Split { "hash_is_no_comment", "a #b", { "a", "#b" } }, Split { "line_continuation", "a\\\nb c", { "ab", "c" } },
        Split { "line_continuation_crlf", "a\\\r\nb", { "ab" } },
        Split { "utf8", "\"gr\xc3\xbc\xc3\x9f e\"", { QString::fromUtf8("gr\xc3\xbc\xc3\x9f e") } }),
    [](const ::testing::TestParamInfo<Split>& info) { return std::string(info.param.name); });

// Runs as plain ShellWords, while the rows above run as Cases/ShellWords, so a filter on
// ShellWords.* picks only this test.
TEST(ShellWords, UnterminatedQuoteIsAnErrorNamingTheLine)
{
    // The second text does close its quote, but on a later line, and must still fail: a quote has
    // to end on the line it starts on. The third ends in a backslash with nothing left to escape.
    for (const char* text : { "a 'b", "x\n\"open\nclosed\"", "a\\" }) {
        try {
            split_shell_words(QString::fromUtf8(text), QStringLiteral("args.txt"));
            FAIL() << "accepted " << text;
        } catch (const ArgumentFileError& e) {
            const std::string msg = e.what();
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(msg.rfind("args.txt: line ", 0), 0u) << msg;
        }
    }
    try {
        split_shell_words(QStringLiteral("ok\nstill ok\nbad 'quote"), QStringLiteral("f"));
        FAIL();
    } catch (const ArgumentFileError& e) {
        EXPECT_STREQ(e.what(), "f: line 3: No closing quotation");
    }
}

TEST(ExpandFileArguments, ReplacesItemsInPlaceAndEchoes)
{
    clitest::Files files;
    const std::string opts = files.write("opts.txt", "--port /dev/ttyUSB0 write_flash 0x1000 \"my firmware.bin\"\n");
    const std::string more = files.write("more.txt", "-z\n\n  'a b'\\ c\n");
    clitest::ConsoleCapture console;

    const QStringList result = expand_file_arguments(
        { "romflash", "--chip", "esp8266", QString::fromStdString("@" + opts), "@" + QString::fromStdString(more) });

    EXPECT_EQ(result,
        QStringList({ "romflash", "--chip", "esp8266", "--port", "/dev/ttyUSB0", "write_flash", "0x1000",
            "my firmware.bin", "-z", "a b c" }));
    // The echo joins the words with blanks and adds no quotes, so "my firmware.bin" looks like two
    // words here although the result holds one.
    EXPECT_EQ(console.out, "romflash --chip esp8266 --port /dev/ttyUSB0 write_flash 0x1000 my firmware.bin -z a b c\n");
    EXPECT_EQ(console.err, "");
}

TEST(ExpandFileArguments, FiveItemsFromOneLine)
{
    clitest::Files files;
    const std::string f = files.write("cmd", "-p COM3 write_flash 0x0 'image one.bin'");
    clitest::ConsoleCapture console;
    const QStringList result = expand_file_arguments({ "prog", QString::fromStdString("@" + f) });
    // Five words and the program name make six. ASSERT ends the test here if the list is shorter,
    // since at(5) needs a valid index.
    ASSERT_EQ(result.size(), 6);
    EXPECT_EQ(result.at(5), "image one.bin");
    // The echo starts with "romflash" although the first item passed in was "prog".
    EXPECT_EQ(console.out, "romflash -p COM3 write_flash 0x0 image one.bin\n");
}

TEST(ExpandFileArguments, NothingToExpandPrintsNothing)
{
    clitest::ConsoleCapture console;
    // The first item is the program name and stays even with a leading @; in "a@b" the @ is not at
    // the start.
    const QStringList argv = { "@program", "version", "a@b" };
    EXPECT_EQ(expand_file_arguments(argv), argv);
    EXPECT_EQ(console.out, "");
}

TEST(ExpandFileArguments, WordsFromAFileAreNotExpandedAgain)
{
    clitest::Files files;
    // The inner file exists, so a second expansion would succeed and show up as the words "never"
    // and "read".
    files.write("inner", "never read");
    const std::string outer = files.write("outer", "@" + QByteArray::fromStdString(files.path("inner")));
    clitest::ConsoleCapture console;
    const QStringList result = expand_file_arguments({ "romflash", QString::fromStdString("@" + outer) });
    EXPECT_EQ(result, QStringList({ "romflash", QString::fromStdString("@" + files.path("inner")) }));
}

TEST(ExpandFileArguments, MissingFileRaisesTheOsError)
{
    clitest::Files files;
    const std::string missing = files.path("absent.txt");
    clitest::ConsoleCapture console;
    try {
        expand_file_arguments({ "romflash", QString::fromStdString("@" + missing) });
        FAIL() << "no error";
    } catch (const OSFileError& e) {
        EXPECT_EQ(e.errorNumber(), ENOENT);
        EXPECT_EQ(e.filename(), missing);
        EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + missing + "'");
    }
    // A failed read must leave no half-finished echo behind.
    EXPECT_EQ(console.out, "");
}

TEST(ExpandFileArguments, DirectoryIsRefused)
{
    clitest::Files files;
    files.write("x", "");
    const std::string dir = files.path("");
    try {
        expand_file_arguments({ "romflash", QString::fromStdString("@" + dir) });
        FAIL() << "no error";
    } catch (const OSFileError& e) {
        // On POSIX systems a directory can be opened for reading and only the read fails, so a
        // successful open proves nothing.
        EXPECT_EQ(e.errorNumber(), EISDIR);
    }
}

TEST(ExpandFileArguments, AtAloneNamesNoFile)
{
    clitest::ConsoleCapture console;
    try {
        // "version" follows to show that a lone @ does not take the next item as its file name.
        expand_file_arguments({ "romflash", "@", "version" });
        FAIL() << "no error";
    } catch (const ArgumentFileError& e) {
        EXPECT_EQ(std::string(e.what()), "@ alone names no file: write @FILE to read arguments from FILE");
    }
    EXPECT_EQ(console.out, "");
}

TEST(ExpandFileArguments, BadQuotingInFileIsAnError)
{
    clitest::Files files;
    const std::string f = files.write("bad", "write_flash 0x0 'unterminated\n");
    EXPECT_THROW(expand_file_arguments({ "romflash", QString::fromStdString("@" + f) }), ArgumentFileError);
}

} // namespace
