// The command-line parser: options, sub-commands, environment defaults, help and errors.
#include "cli_test_support.h"
#include "commands/argument_exit.h"
#include "commands/command_table.h"
#include "base/errors.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using romflash::Args;
using romflash::ArgumentExit;
using romflash::parse_args;

namespace {

// Text with every run of white space turned into one blank, so that wrapped help
// texts can be searched as one line.
std::string squeezed(const std::string& s)
{
    std::string out;
    bool blank = false;
    for (char c : s) {
        // A run is only remembered here and written before the next visible character, so a run at
        // the end of the text leaves nothing.
        if (c == ' ' || c == '\n') {
            blank = true;
            continue;
        }
        // The check for empty output drops a leading run: "  a \n b " becomes "a b".
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Counts the entries of Linux's /proc/self/fd. Listing the directory takes a descriptor itself, so
// only the difference between two counts means something. The System filter keeps entries that
// lead to pipes, sockets and devices, which QDir would otherwise leave out.
int openDescriptors()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd"))
                                .entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files | QDir::Dirs)
                                .size());
}

// Runs the parser and returns the exit status it requested, or -1 when it returned.
int exitStatusOf(const QStringList& argv)
{
    // Only ArgumentExit is caught. Another exception leaves the function and fails the test that
    // called it.
    try {
        parse_args(argv);
    } catch (const ArgumentExit& e) {
        return e.status();
    }
    // Not a status that the tests expect from the parser (0 for help, 2 for errors), so "did not
    // exit" cannot pass for either.
    return -1;
}

// GoogleTest builds a new fixture for each test, so variables and files belong to one test alone.
// The tests of default values rely on env to keep ROMFLASH_ variables of the calling shell out of
// the parser.
class Parser : public ::testing::Test {
protected:
    clitest::CleanEnvironment env;
    clitest::Files files;
};

TEST_F(Parser, DefaultsWithoutEnvironment)
{
    clitest::ConsoleCapture console;
    // The list starts with the first real argument. Unlike the lists given to
    // expand_file_arguments, it has no program name in front.
    const Args a = parse_args({ "read_mac" });
    EXPECT_EQ(a.operation, std::optional<std::string>("read_mac"));
    EXPECT_EQ(a.chip, "auto");
    // The port has no default text. An empty optional tells later code that nobody named one,
    // whereas the chip has the explicit value "auto".
    EXPECT_FALSE(a.port.has_value());
    EXPECT_EQ(a.baud, 115200);
    EXPECT_EQ(a.before, "default_reset");
    EXPECT_EQ(a.after, "hard_reset");
    EXPECT_FALSE(a.no_stub);
    EXPECT_FALSE(a.trace);
    EXPECT_FALSE(a.override_vddsdio.has_value());
    // fields holds what the sub-command itself defines, and read_mac defines nothing. Global
    // options such as the baud rate do not appear in it.
    EXPECT_TRUE(a.fields.empty());
    // Joining both streams checks in one step that a plain parse prints nothing.
    EXPECT_EQ(console.out + console.err, "");
}

TEST_F(Parser, NoSubcommandLeavesOperationEmpty)
{
    clitest::ConsoleCapture console;
    const Args a = parse_args({ "--chip", "esp8266" });
    EXPECT_FALSE(a.operation.has_value());
    EXPECT_EQ(a.chip, "esp8266");
    // Even an empty list is no error for the parser, so the caller has to deal with a missing
    // operation.
    EXPECT_FALSE(parse_args({}).operation.has_value());
    EXPECT_EQ(console.out + console.err, "");
}

TEST_F(Parser, GlobalOptionsLongShortAndInline)
{
    // Hexadecimal works for the baud rate as well: 0x70800 is 460800. Here -a is the short form of
    // --after because it stands before the sub-command.
    const Args a = parse_args({ "--chip", "esp32", "-p", "/dev/ttyUSB1", "--baud", "0x70800", "--before", "no_reset",
        "-a", "soft_reset", "--no-stub", "-t", "--override-vddsdio", "1.9V", "run" });
    EXPECT_EQ(a.chip, "esp32");
    EXPECT_EQ(a.port, std::optional<std::string>("/dev/ttyUSB1"));
    EXPECT_EQ(a.baud, 460800);
    EXPECT_EQ(a.before, "no_reset");
    EXPECT_EQ(a.after, "soft_reset");
    EXPECT_TRUE(a.no_stub);
    EXPECT_TRUE(a.trace);
    EXPECT_EQ(a.override_vddsdio, std::optional<std::string>("1.9V"));
    EXPECT_EQ(a.operation, std::optional<std::string>("run"));

    // Values may be attached in several ways: after "=" for long options, directly after a short
    // one as in -cesp8266, or after "=" for a short one, where the "=" is not part of the value.
    const Args b = parse_args({ "--baud=9600", "-cesp8266", "--port=socket://127.0.0.1:1", "-a=no_reset", "version" });
    EXPECT_EQ(b.baud, 9600);
    EXPECT_EQ(b.chip, "esp8266");
    EXPECT_EQ(b.port, std::optional<std::string>("socket://127.0.0.1:1"));
    EXPECT_EQ(b.after, "no_reset");
    // The attached value goes through the same number syntax as a separate one, underscore
    // included.
    EXPECT_EQ(parse_args({ "-b115_200", "version" }).baud, 115200);
}

TEST_F(Parser, OverrideVddsdioValueIsOptional)
{
    // With one word left after the option, that word is the sub-command and not the value. The
    // option then leaves the field empty, just as if it had not been given.
    const Args a = parse_args({ "--override-vddsdio", "chip_id" });
    EXPECT_FALSE(a.override_vddsdio.has_value());
    EXPECT_EQ(a.operation, std::optional<std::string>("chip_id"));
    EXPECT_EQ(parse_args({ "--override-vddsdio=OFF", "chip_id" }).override_vddsdio, std::optional<std::string>("OFF"));
    // The value is taken when more follows it, here another option and then the sub-command.
    EXPECT_EQ(parse_args({ "--override-vddsdio", "1.8V", "--trace", "chip_id" }).override_vddsdio,
        std::optional<std::string>("1.8V"));
    clitest::ConsoleCapture console;
    // Choices are case-sensitive. "1.8v" is taken as the value, since chip_id still follows as the
    // sub-command, and is then refused.
    EXPECT_EQ(exitStatusOf({ "--override-vddsdio", "1.8v", "chip_id" }), 2);
    EXPECT_NE(console.err.find("romflash: error: argument --override-vddsdio: invalid choice: '1.8v' (choose from "
                               "'1.8V', '1.9V', 'OFF')\n"),
        std::string::npos)
        << console.err;
}

TEST_F(Parser, WriteFlashWithEveryOption)
{
    // The pair's file must exist, because the parser opens it while it reads the arguments.
    const std::string img = files.ofSize("image.bin", 100);
    clitest::ConsoleCapture console;
    const Args a = parse_args(
        { "write_flash", "-e", "-p", "-z", "-ff", "80m", "-fm", "dout", "-fs", "4MB", "-sc", "HSPI", "--verify",
            "--encrypt", "--ignore-flash-encryption-efuse-setting", "0x00000", QString::fromStdString(img) });
    // After write_flash, -e and -p mean --erase-all and --no-progress. The same -p before the
    // sub-command would name the port.
    EXPECT_TRUE(a.erase_all);
    EXPECT_TRUE(a.no_progress);
    // compress is an optional so that "asked for" and "nothing said" stay apart, and a later step
    // can still choose its own default. no_compress is a plain flag that records the opposite
    // request.
    EXPECT_EQ(a.compress, std::optional<bool>(true));
    EXPECT_FALSE(a.no_compress);
    EXPECT_EQ(a.flash_freq, "80m");
    EXPECT_EQ(a.flash_mode, "dout");
    EXPECT_EQ(a.flash_size, "4MB");
    // The name HSPI is stored as the number 1, in the same field that is empty when the option is
    // missing.
    EXPECT_EQ(a.spi_connection, std::optional<uint32_t>(1));
    EXPECT_TRUE(a.verify);
    EXPECT_TRUE(a.encrypt);
    EXPECT_TRUE(a.ignore_flash_encryption_efuse_setting);
    // ASSERT and not EXPECT, because the next lines index the vector and must not run when it is
    // empty.
    ASSERT_EQ(a.addr_filename.size(), 1u);
    EXPECT_EQ(a.addr_filename[0].address, 0u);
    EXPECT_EQ(a.addr_filename[0].filename, img);
    EXPECT_EQ(console.out + console.err, "");

    // The desktop's own argument list.
    const Args d = parse_args({ "--chip", "esp8266", "--port", "/dev/ttyUSB0", "--baud", "115200", "write_flash",
        "--flash_mode", "dout", "0x00000", QString::fromStdString(img), "--erase-all" });
    // --erase-all comes after the address and file in this list, so options must be recognised
    // behind positional values too.
    EXPECT_EQ(d.flash_mode, "dout");
    EXPECT_EQ(d.flash_freq, "keep");
    EXPECT_EQ(d.flash_size, "detect");
    EXPECT_TRUE(d.erase_all);
    // Neither compress field is set when the command line is silent. Code that reads them has to
    // handle this third state and not take an empty compress for a refusal.
    EXPECT_FALSE(d.compress.has_value());
    EXPECT_FALSE(d.no_compress);
    EXPECT_FALSE(d.spi_connection.has_value());
    EXPECT_EQ(d.addr_filename.size(), 1u);
    EXPECT_FALSE(d.erase_used);
    EXPECT_FALSE(d.skip_unchanged);
    EXPECT_FALSE(d.baud_fallback);

    // Its faster lists: the new ways are options, never defaults.
    const Args f = parse_args({ "--chip", "esp8266", "--baud", "921600", "--baud-fallback", "write_flash",
        "--flash_mode", "dout", "0x00000", QString::fromStdString(img), "--erase-used", "--skip-unchanged" });
    // 921600 lies inside the accepted range of 300 to 5000000, so the fast rate needs no special
    // permission.
    EXPECT_EQ(f.baud, 921600);
    EXPECT_TRUE(f.baud_fallback);
    EXPECT_TRUE(f.erase_used);
    EXPECT_TRUE(f.skip_unchanged);
    EXPECT_FALSE(f.erase_all);
    const Args r = parse_args({ "read_flash", "0", "all", "backup.bin" });
    // The word "all" in place of a number sets a flag of its own, which has to be looked at before
    // size is used.
    EXPECT_TRUE(r.size_all);
    const Args n = parse_args({ "read_flash", "0", "0x1000", "backup.bin" });
    EXPECT_FALSE(n.size_all);
    EXPECT_EQ(n.size, 0x1000u);
    EXPECT_FALSE(n.skip_blank); // reading every byte stays the default
    EXPECT_TRUE(parse_args({ "read_flash", "--skip-blank", "0", "0x1000", "backup.bin" }).skip_blank);
    EXPECT_TRUE(n.reuse_files.empty());
    const QString known = QString::fromStdString(files.ofSize("known.bin", 3));
    // --reuse may stand before and after the positional values, and each use adds an entry. The
    // same file given twice is kept twice, hence the count of 2.
    EXPECT_EQ(parse_args({ "read_flash", "--reuse", known, "0", "0x1000", "backup.bin", "--reuse", known })
                  .reuse_files.size(),
        2u);
}

TEST_F(Parser, InlineShortValuesOfTwoLetterOptions)
{
    const std::string img = files.ofSize("image.bin", 1);
    // -fs4MB has to be matched as the option -fs with the value 4MB, not as some option -f with
    // the value s4MB. An "=" after the short name is dropped, as it is for one-letter options.
    const Args a
        = parse_args({ "write_flash", "-fs4MB", "-ff=40m", "--flash_mode=qio", "0", QString::fromStdString(img) });
    EXPECT_EQ(a.flash_size, "4MB");
    EXPECT_EQ(a.flash_freq, "40m");
    EXPECT_EQ(a.flash_mode, "qio");
}

TEST_F(Parser, ShortOptionsMeanWhatTheirPositionSays)
{
    // The first -p stands before the sub-command and takes COM3 as the port. The second belongs to
    // read_flash and takes no value, so the 0 behind it remains the address.
    const Args r = parse_args({ "-p", "COM3", "read_flash", "-p", "0", "0x400000", "backup.bin" });
    EXPECT_EQ(r.port, std::optional<std::string>("COM3"));
    EXPECT_TRUE(r.no_progress);
    EXPECT_EQ(r.size, 0x400000u);
    EXPECT_EQ(r.filename, "backup.bin");

    const std::string img = files.ofSize("i.bin", 1);
    // One letter has three meanings here: -e is a flag for write_flash, the entry point for
    // make_image and the image version for elf2image. A new short option therefore has to be
    // checked against its own sub-command's table.
    EXPECT_TRUE(parse_args({ "write_flash", "-e", "0", QString::fromStdString(img) }).erase_all);
    EXPECT_EQ(parse_args({ "make_image", "-e", "0x40100000", "out.bin" }).entrypoint, 0x40100000u);
    EXPECT_EQ(parse_args({ "elf2image", "-e", "2", "in.elf" }).version, 2);

    clitest::ConsoleCapture console;
    // read_mac has no -p of its own, and the parser must not fall back to the global --port once
    // the sub-command has been read.
    EXPECT_EQ(exitStatusOf({ "read_mac", "-p" }), 2);
    EXPECT_EQ(exitStatusOf({ "erase_flash", "-e" }), 2);
}

TEST_F(Parser, CompressOptionsExcludeEachOther)
{
    const QString img = QString::fromStdString(files.ofSize("i.bin", 1));
    const Args u = parse_args({ "write_flash", "-u", "0", img });
    EXPECT_TRUE(u.no_compress);
    EXPECT_FALSE(u.compress.has_value());
    // The long and the short form are the same option, so giving both is a repetition and not a
    // conflict.
    EXPECT_EQ(parse_args({ "write_flash", "--compress", "-z", "0", img }).compress, std::optional<bool>(true));

    // The message names the option that came later first, then the one it clashes with. In the
    // second row the address and file stand between the two, so the clash must be noticed across
    // positional values.
    struct Case {
        QStringList argv;
        std::string error;
    } cases[] = {
        { { "write_flash", "-z", "-u", "0", img },
            "romflash write_flash: error: argument --no-compress/-u: not allowed with argument --compress/-z\n" },
        { { "write_flash", "--no-compress", "0", img, "--compress" },
            "romflash write_flash: error: argument --compress/-z: not allowed with argument --no-compress/-u\n" },
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the first error text out of the second check.
        clitest::ConsoleCapture console;
        EXPECT_EQ(exitStatusOf(c.argv), 2);
        EXPECT_EQ(console.err.rfind("usage: romflash write_flash [-h]", 0), 0u) << console.err;
        // Compares the end of the text, so the usage lines before it may change, but nothing may
        // follow the error line.
        EXPECT_EQ(console.err.substr(console.err.size() - c.error.size()), c.error);
        EXPECT_EQ(console.out, "");
    }
}

TEST_F(Parser, RepeatedSegmentOptionsCollectInOrder)
{
    // After make_image, -a means --segaddr and not the global --after. Short and long forms feed
    // the same list in the order given.
    const Args a = parse_args({ "make_image", "-f", "one.bin", "-a", "0x40100000", "--segfile", "two.bin", "--segaddr",
        "0x3FFE8000", "-f", "three.bin", "out.bin" });
    EXPECT_EQ(a.segfile, (std::vector<std::string> { "one.bin", "two.bin", "three.bin" }));
    // Two addresses against three files still parse. The parser does not compare the lengths of
    // the two lists, so whoever pairs them up has to.
    EXPECT_EQ(a.segaddr, (std::vector<uint32_t> { 0x40100000, 0x3FFE8000 }));
    EXPECT_EQ(a.output, "out.bin");
    EXPECT_EQ(a.entrypoint, 0u);
}

TEST_F(Parser, Elf2imageHasItsOwnChoicesAndDefaults)
{
    // fw.elf is never created in this test. The input is kept as a name only, unlike the files of
    // write_flash, which must exist when the arguments are parsed.
    const Args d = parse_args({ "elf2image", "fw.elf" });
    EXPECT_EQ(d.input, "fw.elf");
    // These defaults are real values. write_flash starts from "keep" and "detect" instead, which
    // elf2image refuses further down.
    EXPECT_EQ(d.flash_freq, "40m");
    EXPECT_EQ(d.flash_mode, "qio");
    EXPECT_EQ(d.flash_size, "1MB");
    EXPECT_EQ(d.version, 1);
    EXPECT_EQ(d.min_rev, 0);
    // Empty means that no prefix was chosen, which differs from an empty text given on purpose.
    EXPECT_FALSE(d.output_prefix.has_value());
    EXPECT_FALSE(d.elf_sha256_offset.has_value());

    const Args a = parse_args({ "elf2image", "-o", "out-", "--version", "2", "-r", "3", "--secure-pad",
        "--elf-sha256-offset", "0xb0", "-fs", "16MB", "-fm", "dio", "-ff", "26m", "fw.elf" });
    EXPECT_EQ(a.output_prefix, std::optional<std::string>("out-"));
    EXPECT_EQ(a.version, 2);
    EXPECT_EQ(a.min_rev, 3);
    EXPECT_TRUE(a.secure_pad);
    EXPECT_EQ(a.elf_sha256_offset, std::optional<uint32_t>(0xb0));
    EXPECT_EQ(a.flash_size, "16MB");
    EXPECT_EQ(a.flash_mode, "dio");
    EXPECT_EQ(a.flash_freq, "26m");

    clitest::ConsoleCapture console;
    for (const char* bad : { "detect", "keep" }) {
        // One capture serves the whole loop, so the text of the previous round is cleared before
        // the next search.
        console.err.clear();
        EXPECT_EQ(exitStatusOf({ "elf2image", "-fs", bad, "fw.elf" }), 2);
        // The sizes are listed in exactly this order, 512KB before 256KB. The list for write_flash
        // goes on with "detect, keep"; this one must stop at 16MB.
        EXPECT_NE(console.err.find(std::string("romflash elf2image: error: argument --flash_size/-fs: ") + bad
                      + " is not a known flash size. Known sizes: 512KB, 256KB, 1MB, 2MB, 4MB, 2MB-c1, "
                        "4MB-c1, 8MB, 16MB\n"),
            std::string::npos)
            << console.err;
    }
    // "keep" is refused for frequency and mode too, and version 3 lies outside the choices 1 and
    // 2.
    EXPECT_EQ(exitStatusOf({ "elf2image", "-ff", "keep", "fw.elf" }), 2);
    EXPECT_EQ(exitStatusOf({ "elf2image", "-fm", "keep", "fw.elf" }), 2);
    EXPECT_EQ(exitStatusOf({ "elf2image", "--version", "3", "fw.elf" }), 2);
}

TEST_F(Parser, MegabitFlashSizeOnTheCommandLine)
{
    const QString img = QString::fromStdString(files.ofSize("i.bin", 1));
    clitest::ConsoleCapture console;
    // The old form counts megabits: 32m divided by 8 is 4MB. The field already holds the new
    // spelling, so later code need not know the old one.
    const Args a = parse_args({ "write_flash", "--flash_size", "32m", "0", img });
    EXPECT_EQ(a.flash_size, "4MB");
    // The warning belongs on stdout, and parsing goes on after it. The whole text is compared, so
    // a change of wording must be made here too.
    EXPECT_EQ(console.out,
        "WARNING: Flash size arguments in megabits like '32m' are deprecated.\n"
        "Please use the equivalent size '4MB'.\n"
        "Megabit arguments may be removed in a future release.\n");
    EXPECT_EQ(console.err, "");
}

// One row sets some variables, parses argv and hands the result to check. The check is a function
// because the rows look at different fields of different types.
struct EnvCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    QStringList argv;
    std::function<void(const Args&)> check;
};

// Parser already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class EnvironmentDefaults : public Parser, public ::testing::WithParamInterface<EnvCase> { };

TEST_P(EnvironmentDefaults, Apply)
{
    // The variables have to be in place before parse_args runs, since it is the parser that reads
    // them.
    for (const auto& [name, value] : GetParam().env)
        env.set(name, value);
    clitest::ConsoleCapture console;
    GetParam().check(parse_args(GetParam().argv));
    EXPECT_EQ(console.out + console.err, ""); // no megabit warning for a default either
}

// The rows are built outside the fixture and cannot use its files, so pairs name /dev/null, which
// exists and opens. An option on the command line beats its variable, and a variable that loses is
// not even converted: "fast" does no harm next to -b 9600. Numbers use the command line's syntax,
// so 0x1C200 gives 115200.
INSTANTIATE_TEST_SUITE_P(Cases, EnvironmentDefaults,
    ::testing::Values(EnvCase { "baud", { { "ROMFLASH_BAUD", "460800" } }, { "version" },
                          [](const Args& a) { EXPECT_EQ(a.baud, 460800); } },
        EnvCase { "baud_hex", { { "ROMFLASH_BAUD", "0x1C200" } }, { "version" },
            [](const Args& a) { EXPECT_EQ(a.baud, 115200); } },
        EnvCase { "command_line_wins",
            { { "ROMFLASH_BAUD", "460800" }, { "ROMFLASH_PORT", "/dev/env" }, { "ROMFLASH_CHIP", "esp32" } },
            { "--baud", "9600", "--port", "/dev/cmd", "--chip", "esp8266", "version" },
            [](const Args& a) {
                // All three variables hold other values, so an option that failed to win would
                // show up in its own line.
                EXPECT_EQ(a.baud, 9600);
                EXPECT_EQ(a.port, std::optional<std::string>("/dev/cmd"));
                EXPECT_EQ(a.chip, "esp8266");
            } },
        EnvCase { "invalid_env_unused_when_option_given", { { "ROMFLASH_BAUD", "fast" } }, { "-b", "9600", "version" },
            [](const Args& a) { EXPECT_EQ(a.baud, 9600); } },
        EnvCase { "choices_not_checked",
            { { "ROMFLASH_BEFORE", "sometimes" }, { "ROMFLASH_AFTER", "later" }, { "ROMFLASH_CHIP", "esp9000" } },
            { "version" },
            [](const Args& a) {
                // Text from a variable is stored without a look at the list of choices. The same
                // word "later" after --before is an error, so code that uses these fields may meet
                // unknown values.
                EXPECT_EQ(a.before, "sometimes");
                EXPECT_EQ(a.after, "later");
                EXPECT_EQ(a.chip, "esp9000");
            } },
        EnvCase { "port", { { "ROMFLASH_PORT", "rfc2217://127.0.0.1:4000" } }, { "version" },
            [](const Args& a) { EXPECT_EQ(a.port, std::optional<std::string>("rfc2217://127.0.0.1:4000")); } },
        EnvCase { "empty_counts_as_unset", { { "ROMFLASH_BAUD", "" }, { "ROMFLASH_CHIP", "" } }, { "version" },
            [](const Args& a) {
                // An empty variable falls back to the built-in default for the baud rate and the
                // chip. An empty ROMFLASH_PORT is treated differently and ends in an error.
                EXPECT_EQ(a.baud, 115200);
                EXPECT_EQ(a.chip, "auto");
            } },
        EnvCase { "baud_limits", { { "ROMFLASH_BAUD", "5000000" } }, { "-b", "300", "version" },
            [](const Args& a) { EXPECT_EQ(a.baud, 300); } },
        EnvCase { "flash_size_not_translated", { { "ROMFLASH_FS", "32m" } }, { "verify_flash", "0", "/dev/null" },
            [](const Args& a) { EXPECT_EQ(a.flash_size, "32m"); } },
        EnvCase { "flash_group_write_flash",
            { { "ROMFLASH_FF", "20m" }, { "ROMFLASH_FM", "dio" }, { "ROMFLASH_FS", "2MB" } },
            { "write_flash", "0", "/dev/null" },
            [](const Args& a) {
                // The three short variable names fill frequency, mode and size, in that order.
                EXPECT_EQ(a.flash_freq, "20m");
                EXPECT_EQ(a.flash_mode, "dio");
                EXPECT_EQ(a.flash_size, "2MB");
            } },
        EnvCase { "flash_group_elf2image", { { "ROMFLASH_FF", "80m" }, { "ROMFLASH_FS", "4MB" } },
            { "elf2image", "x.elf" },
            [](const Args& a) {
                // No variable is set for the mode, so elf2image's own default qio stays while its
                // two neighbours are replaced. Each field is decided alone.
                EXPECT_EQ(a.flash_freq, "80m");
                EXPECT_EQ(a.flash_mode, "qio");
                EXPECT_EQ(a.flash_size, "4MB");
            } },
        EnvCase { "flash_group_command_line_wins", { { "ROMFLASH_FM", "dio" } },
            { "write_flash", "-fm", "qout", "0", "/dev/null" },
            [](const Args& a) { EXPECT_EQ(a.flash_mode, "qout"); } },
        EnvCase { "flash_group_only_where_it_exists", { { "ROMFLASH_FS", "2MB" } }, { "read_flash", "0", "1", "out" },
            [](const Args& a) {
                // read_flash has no flash size, so the variable is not applied. The member still
                // holds "detect", the value it starts with, which is why has() must be asked
                // before the member is trusted to mean something.
                EXPECT_FALSE(a.has("flash_size"));
                EXPECT_EQ(a.flash_size, "detect");
            } }),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return std::string(info.param.name); });

TEST_F(Parser, InvalidBaudInEnvironmentIsAnArgumentError)
{
    // No --baud is given this time, so the variable's text is converted and fails. The message
    // names the option and not the variable, exactly as if the text had been typed.
    env.set("ROMFLASH_BAUD", "fast");
    clitest::ConsoleCapture console;
    EXPECT_EQ(exitStatusOf({ "version" }), 2);
    EXPECT_EQ(console.err.rfind("usage: romflash [-h]", 0), 0u);
    // The newline in front of "romflash: error:" shows that the error starts a line of its own
    // after the usage text.
    EXPECT_NE(console.err.find("\nromflash: error: argument --baud/-b: invalid arg_auto_int value: 'fast'\n"),
        std::string::npos)
        << console.err;
}

// Values from the environment that cannot be right are refused as the option would be,
// before anything touches a port.
TEST_F(Parser, EnvironmentValuesOutOfRangeAreArgumentErrors)
{
    // The first value does not fit in 32 bits, so the range has to be checked before it is
    // narrowed; the message must show all its digits. The second row is the empty port, which is
    // refused where an empty baud rate or chip would count as unset.
    const struct {
        const char* name;
        const char* value;
        std::string error;
    } cases[] = {
        { "ROMFLASH_BAUD", "99999999999",
            "argument --baud/-b: baud rate 99999999999 is out of range: a serial line and the chip take 300 to "
            "5000000 baud" },
        { "ROMFLASH_PORT", "", "argument --port/-p: ROMFLASH_PORT is set but empty; name a port or unset it" },
    };
    for (const auto& c : cases) {
        // Adds the variable's name to a failure message, since both rows fail on the same source
        // line.
        SCOPED_TRACE(c.name);
        env.set(c.name, c.value);
        clitest::ConsoleCapture console;
        EXPECT_EQ(exitStatusOf({ "version" }), 2);
        EXPECT_NE(console.err.find("\nromflash: error: " + c.error + "\n"), std::string::npos) << console.err;
        // Without this the bad baud rate would still be set for the port row, which could then
        // fail with the wrong message.
        unsetenv(c.name);
    }
}

TEST_F(Parser, FieldsNameWhatTheSubcommandHas)
{
    using Set = std::set<std::string>;
    const std::string img = files.ofSize("i.bin", 1);
    const QString f = QString::fromStdString(img);
    // The sets are compared whole, so an option added to a sub-command fails here until its name
    // is listed. Order plays no part. A name need not equal the member of Args: "reuse" is stored
    // in reuse_files. version and run have nothing of their own and give empty sets.
    const std::vector<std::pair<QStringList, Set>> cases = {
        { { "write_flash", "0", f },
            { "addr_filename", "erase_all", "flash_freq", "flash_mode", "flash_size", "spi_connection", "no_progress",
                "verify", "encrypt", "ignore_flash_encryption_efuse_setting", "compress", "no_compress", "erase_used",
                "skip_unchanged", "compressor" } },
        { { "verify_flash", "0", f },
            { "addr_filename", "diff", "flash_freq", "flash_mode", "flash_size", "spi_connection" } },
        { { "read_flash", "0", "16", "o" },
            { "address", "size", "filename", "spi_connection", "no_progress", "skip_blank", "compress", "reuse" } },
        { { "elf2image", "x" },
            { "input", "output_prefix", "version", "min_rev", "secure_pad", "elf_sha256_offset", "flash_freq",
                "flash_mode", "flash_size", "spi_connection" } },
        { { "read_flash_status" }, { "spi_connection", "bytes" } },
        { { "write_flash_status", "0" }, { "value", "spi_connection", "non_volatile", "bytes" } },
        { { "erase_region", "0x1000", "0x1000" }, { "address", "size", "spi_connection" } },
        { { "erase_flash" }, { "spi_connection" } },
        { { "flash_id" }, { "spi_connection" } },
        { { "write_mem", "0x3ff00000", "1", "0xff" }, { "address", "value", "mask" } },
        { { "make_image", "o" }, { "output", "segfile", "segaddr", "entrypoint" } },
        { { "load_ram", "x" }, { "filename" } },
        { { "version" }, {} },
        { { "run" }, {} },
    };
    // The arguments are printed on failure, as the loop gives no other hint which row it was.
    for (const auto& [argv, fields] : cases)
        EXPECT_EQ(parse_args(argv).fields, fields) << argv.join(' ').toStdString();
}

TEST_F(Parser, PositionalValuesOfTheMemoryCommands)
{
    const Args w = parse_args({ "write_mem", "0x3FF00014", "0b1010", "0xFFFFFFFF" });
    EXPECT_EQ(w.address, 0x3FF00014u);
    // Binary input works for positional values too: 0b1010 is 10.
    EXPECT_EQ(w.value, 10u);
    EXPECT_EQ(w.mask, 0xFFFFFFFFu);
    const Args d = parse_args({ "dump_mem", "0x40000000", "65536", "rom.bin" });
    EXPECT_EQ(d.address, 0x40000000u);
    EXPECT_EQ(d.size, 65536u);
    EXPECT_EQ(d.filename, "rom.bin");
    // The value behind the two options still lands in its place, and --bytes 3 replaces the
    // default of 2 checked in the next line.
    EXPECT_EQ(parse_args({ "write_flash_status", "--bytes", "3", "--non-volatile", "0x200" }).bytes, 3);
    EXPECT_EQ(parse_args({ "read_flash_status" }).bytes, 2);
    // After "--" a word that looks like an option is a value.
    EXPECT_EQ(parse_args({ "read_flash", "0", "16", "--", "-odd.bin" }).filename, "-odd.bin");
    EXPECT_EQ(parse_args({ "verify_flash", "-d", "yes", "0", "/dev/null" }).diff, "yes");
}

// prog is the name with which both the usage text and the error line begin. It is "romflash" while
// global options are read and gains the sub-command's name after that, so it also shows which of
// the two parsers must report the error.
struct ErrorCase {
    const char* name;
    QStringList argv;
    const char* prog;
    std::string error; // "FILE" stands for the test file
};

// Built on Parser so that every row runs with a clean environment and can create its own file.
class ArgumentErrors : public Parser, public ::testing::WithParamInterface<ErrorCase> { };

TEST_P(ArgumentErrors, UsageAndOneErrorLineOnStderr)
{
    // The file holds 8 bytes and so ends at 0x8. The overlap row still expects a second file at
    // 0x800 to collide, so the length of the contents alone does not decide what counts as
    // overlapping.
    const std::string file = files.ofSize("f.bin", 8);
    // The parameter is const and shared, so the row is copied before its marks are replaced.
    QStringList argv = GetParam().argv;
    // Replaces inside longer words as well: FILE.missing becomes the path with ".missing" added, a
    // file that does not exist.
    argv.replaceInStrings(QStringLiteral("FILE"), QString::fromStdString(file));
    std::string error = GetParam().error;
    // Each search starts at the front again, so the loop ends only if the file's own path does not
    // contain the word FILE.
    for (size_t at; (at = error.find("FILE")) != std::string::npos;)
        error.replace(at, 4, file);

    clitest::ConsoleCapture console;
    EXPECT_EQ(exitStatusOf(argv), 2);
    const std::string usage = std::string("usage: ") + GetParam().prog + " [-h]";
    EXPECT_EQ(console.err.rfind(usage, 0), 0u) << console.err;
    const std::string last = std::string(GetParam().prog) + ": error: " + error + "\n";
    // Stops the test before the subtraction in the next line, which is unsigned and would wrap
    // round if the output were shorter than the expected line.
    ASSERT_GE(console.err.size(), last.size());
    EXPECT_EQ(console.err.substr(console.err.size() - last.size()), last) << console.err;
    // Usage lines, then exactly one error line.
    EXPECT_EQ(console.err.find(": error: "), console.err.size() - last.size() + strlen(GetParam().prog));
    // Usage that accompanies an error goes to stderr. Only requested help is written to stdout.
    EXPECT_EQ(console.out, "");
}

// Conversion comes before the check of choices: --bytes 4 is reported as the number 4 without
// quotes, while 0x1 already fails as a decimal. Range errors quote the text as typed, so -1 must
// not turn into 0xffffffff. Pin 34 is one past the last allowed pin, and three words after
// write_flash leave an address without its file. The expected texts are exact, down to the order
// of the choices.
INSTANTIATE_TEST_SUITE_P(Cases, ArgumentErrors,
    ::testing::Values(ErrorCase { "chip_choice", { "--chip", "esp31", "version" }, "romflash",
                          "argument --chip/-c: invalid choice: 'esp31' (choose from 'auto', 'esp8266', 'esp32')" },
        ErrorCase { "before_choice", { "--before", "later", "version" }, "romflash",
            "argument --before: invalid choice: 'later' (choose from 'default_reset', 'no_reset', "
            "'no_reset_no_sync')" },
        ErrorCase { "unknown_subcommand", { "flash_everything" }, "romflash",
            "argument operation: invalid choice: 'flash_everything' (choose from 'load_ram', 'dump_mem', "
            "'read_mem', 'write_mem', 'write_flash', 'run', 'image_info', 'make_image', 'elf2image', "
            "'read_mac', 'chip_id', 'flash_id', 'read_flash_status', 'write_flash_status', 'read_flash', "
            "'verify_flash', 'erase_flash', 'erase_region', 'version')" },
        ErrorCase { "bad_baud", { "--baud", "fast", "version" }, "romflash",
            "argument --baud/-b: invalid arg_auto_int value: 'fast'" },
        ErrorCase { "baud_past_32_bits", { "--baud", "4000000000", "version" }, "romflash",
            "argument --baud/-b: baud rate 4000000000 is out of range: a serial line and the chip take 300 to "
            "5000000 baud" },
        ErrorCase { "baud_above_the_uart", { "-b", "5000001", "version" }, "romflash",
            "argument --baud/-b: baud rate 5000001 is out of range: a serial line and the chip take 300 to 5000000 "
            "baud" },
        ErrorCase { "baud_zero", { "--baud=0", "version" }, "romflash",
            "argument --baud/-b: baud rate 0 is out of range: a serial line and the chip take 300 to 5000000 baud" },
        ErrorCase { "baud_negative", { "--baud=-9600", "version" }, "romflash",
            "argument --baud/-b: baud rate -9600 is out of range: a serial line and the chip take 300 to 5000000 "
            "baud" },
        ErrorCase { "missing_value", { "--port" }, "romflash", "argument --port/-p: expected one argument" },
        ErrorCase { "option_as_value", { "--port", "--trace", "version" }, "romflash",
            "argument --port/-p: expected one argument" },
        ErrorCase {
            "unknown_option", { "--frobnicate", "version" }, "romflash", "unrecognized arguments: --frobnicate" },
        ErrorCase { "flag_with_value", { "--trace=yes", "version" }, "romflash",
            "argument --trace/-t: ignored explicit argument 'yes'" },
        ErrorCase { "global_option_after_subcommand", { "write_flash", "--port", "x", "0", "FILE" },
            "romflash write_flash", "unrecognized arguments: --port" },
        ErrorCase { "missing_positional", { "read_flash", "0", "16" }, "romflash read_flash",
            "the following arguments are required: filename" },
        ErrorCase { "missing_all_positionals", { "dump_mem" }, "romflash dump_mem",
            "the following arguments are required: address, size, filename" },
        ErrorCase { "missing_pairs", { "write_flash", "-e" }, "romflash write_flash",
            "the following arguments are required: <address> <filename>" },
        ErrorCase { "too_many_positionals", { "read_mem", "0x0", "extra", "more" }, "romflash read_mem",
            "unrecognized arguments: extra more" },
        ErrorCase { "bad_address", { "read_mem", "010" }, "romflash read_mem",
            "argument address: invalid arg_auto_int value: '010'" },
        ErrorCase { "address_too_big", { "erase_region", "0x100000000", "0x1000" }, "romflash erase_region",
            "argument address: value out of range 0 to 0xffffffff: '0x100000000'" },
        ErrorCase { "negative_value", { "write_flash_status", "-1" }, "romflash write_flash_status",
            "argument value: value out of range 0 to 0xffffffff: '-1'" },
        ErrorCase { "bytes_choice", { "read_flash_status", "--bytes", "4" }, "romflash read_flash_status",
            "argument --bytes: invalid choice: 4 (choose from 1, 2, 3)" },
        ErrorCase { "bytes_not_decimal", { "read_flash_status", "--bytes", "0x1" }, "romflash read_flash_status",
            "argument --bytes: invalid int value: '0x1'" },
        ErrorCase { "diff_choice", { "verify_flash", "--diff", "maybe", "0", "FILE" }, "romflash verify_flash",
            "argument --diff/-d: invalid choice: 'maybe' (choose from 'no', 'yes')" },
        ErrorCase { "flash_size_lower_case", { "write_flash", "-fs", "4mb", "0", "FILE" }, "romflash write_flash",
            "argument --flash_size/-fs: 4mb is not a known flash size. Known sizes: 512KB, 256KB, 1MB, 2MB, "
            "4MB, 2MB-c1, 4MB-c1, 8MB, 16MB, detect, keep" },
        ErrorCase { "flash_freq_choice", { "write_flash", "-ff", "60m", "0", "FILE" }, "romflash write_flash",
            "argument --flash_freq/-ff: invalid choice: '60m' (choose from 'keep', '40m', '26m', '20m', '80m')" },
        ErrorCase { "spi_four_pins", { "flash_id", "-sc", "1,2,3,4" }, "romflash flash_id",
            "argument --spi-connection/-sc: 1,2,3,4 is not a valid list of comma-separate pin numbers. Must be "
            "5 numbers - CLK,Q,D,HD,CS." },
        ErrorCase { "spi_pin_range", { "erase_flash", "--spi-connection", "1,2,3,4,34" }, "romflash erase_flash",
            "argument --spi-connection/-sc: Pin numbers must be in the range 0-33." },
        ErrorCase { "spi_pin_not_number", { "read_flash", "-sc", "1,2,x,4,5", "0", "1", "o" }, "romflash read_flash",
            "argument --spi-connection/-sc: ['1', '2', 'x', '4', '5'] is not a valid argument. All pins must be "
            "numeric values" },
        ErrorCase { "spi_on_subcommand_without_it", { "read_mac", "-sc", "SPI" }, "romflash read_mac",
            "unrecognized arguments: -sc" },
        ErrorCase { "odd_pairs", { "write_flash", "0x0", "FILE", "0x1000" }, "romflash write_flash",
            "argument <address> <filename>: Must be pairs of an address and the binary filename to write there" },
        ErrorCase { "pair_bad_address", { "write_flash", "0x0", "FILE", "zz" }, "romflash write_flash",
            "argument <address> <filename>: Address \"zz\" must be a number" },
        ErrorCase { "pair_missing_file", { "verify_flash", "0x0", "FILE.missing" }, "romflash verify_flash",
            "argument <address> <filename>: [Errno 2] No such file or directory: 'FILE.missing'" },
        ErrorCase { "reuse_missing_file", { "read_flash", "--reuse", "FILE.missing", "0", "16", "o" },
            "romflash read_flash", "argument --reuse: [Errno 2] No such file or directory: 'FILE.missing'" },
        ErrorCase { "pair_overlap", { "write_flash", "0x0", "FILE", "0x800", "FILE" }, "romflash write_flash",
            "argument <address> <filename>: Detected overlap at address: 0x800 for file: FILE" }),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST_F(Parser, FilesAreReleasedOnArgumentErrors)
{
    // From address 0x0 the 5000 bytes end at 0x1388, clear of the second file at 0x2000. From
    // 0x1000 they end at 0x2388 and run into it. The same two files thus serve the good and the
    // overlapping case.
    const QString a = QString::fromStdString(files.ofSize("a.bin", 5000));
    const QString b = QString::fromStdString(files.ofSize("b.bin", 10));
    // Counted after the files have been written and before the first parse, so what is added later
    // comes from the parser.
    const int before = openDescriptors();
    {
        // The inner block matters: the files belong to the Args object and are closed when it goes
        // out of scope.
        const Args ok = parse_args({ "write_flash", "0x0", a, "0x2000", b });
        EXPECT_EQ(openDescriptors(), before + 2); // held open for the operation
    }
    EXPECT_EQ(openDescriptors(), before);

    // The last count is taken while this capture is alive, so the capture must not hold a
    // descriptor of its own.
    clitest::ConsoleCapture console;
    // Opened files, then an overlap; opened files, then a bad option value after them.
    EXPECT_EQ(exitStatusOf({ "write_flash", "0x1000", a, "0x2000", b }), 2);
    // The bad option follows the pairs, so both files may already be open when the error is found.
    EXPECT_EQ(exitStatusOf({ "write_flash", "0x0", a, "0x2000", b, "--flash_mode", "fast" }), 2);
    // The fifth word is an address without a file, another way to fail after complete pairs.
    EXPECT_EQ(exitStatusOf({ "write_flash", "0x0", a, "0x2000", b, "0x3000" }), 2);
    // One check after three failures is enough, because a descriptor left open by any of them
    // would still be counted.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Parser, MainHelpGoesToStdoutWithStatusZero)
{
    for (const char* opt : { "-h", "--help" }) {
        clitest::ConsoleCapture console;
        // Help takes effect as soon as it is read. write_flash comes after it without its pairs,
        // which would otherwise be an error with status 2.
        EXPECT_EQ(exitStatusOf({ "--chip", "esp8266", opt, "write_flash" }), 0);
        EXPECT_EQ(console.err, "");
        const std::string& out = console.out;
        EXPECT_EQ(out.rfind("usage: romflash [-h] [--chip {auto,esp8266,esp32}] [--port PORT]", 0), 0u) << out;
        // Long help texts are wrapped and indented in columns, so the phrases below are searched
        // in the squeezed copy.
        const std::string text = squeezed(out);
        for (const char* part :
            { "romflash v2.8 - ESP8266 ROM Bootloader Utility", "Run romflash {command} -h for additional help",
                "--chip {auto,esp8266,esp32}, -c {auto,esp8266,esp32} Target chip type",
                "--baud BAUD, -b BAUD Serial port baud rate used when flashing/reading",
                "--no-stub Disable launching the flasher stub, only talk to ROM bootloader. Some features will not be "
                "available.",
                "--override-vddsdio [{1.8V,1.9V,OFF}] Override ESP32 VDDSDIO internal voltage regulator (use with "
                "care)",
                "load_ram Download an image to RAM and execute", "version Print romflash version" })
            EXPECT_NE(text.find(part), std::string::npos) << part;
        // Sub-commands listed in help order.
        size_t at = out.find("Run romflash {command} -h");
        // Each search starts at the previous hit, so a name listed too early is not found. It uses
        // the unsqueezed text, because the newline and four blanks in front tell a list entry from
        // a mention elsewhere.
        for (const std::string& name : romflash::subcommand_names()) {
            const size_t next = out.find("\n    " + name + " ", at);
            // Ends the test at the first missing name. Going on from npos would report every later
            // name as missing too.
            ASSERT_NE(next, std::string::npos) << name;
            at = next;
        }
    }
}

TEST_F(Parser, PrintHelpMatchesDashH)
{
    clitest::ConsoleCapture viaOption;
    EXPECT_EQ(exitStatusOf({ "-h" }), 0);
    // This capture starts while the first is still alive. The comparison needs the text of
    // print_help to arrive here and not be added to the first.
    clitest::ConsoleCapture viaCall;
    // Returns normally, unlike -h, which ends in ArgumentExit. There is no catch around it, so an
    // exception would fail the test.
    romflash::print_help();
    EXPECT_EQ(viaCall.out, viaOption.out);
    // Two empty texts would be equal as well, so this makes sure that something was printed.
    EXPECT_FALSE(viaCall.out.empty());
}

TEST_F(Parser, SubcommandHelp)
{
    {
        clitest::ConsoleCapture console;
        EXPECT_EQ(exitStatusOf({ "write_flash", "-h" }), 0); // missing pairs do not matter
        EXPECT_EQ(console.err, "");
        // The options in the usage line start with --erase-all, so the order in which they are
        // defined is part of what is checked.
        EXPECT_EQ(console.out.rfind("usage: romflash write_flash [-h] [--erase-all]", 0), 0u) << console.out;
        const std::string text = squeezed(console.out);
        for (const char* part : { "<address> <filename> [<address> <filename> ...]",
                 "<address> <filename> Address followed by binary filename, separated by space",
                 "SPI Flash size in MegaBytes (1MB, 2MB, 4MB, 8MB, 16M) plus ESP8266-only (256KB, 512KB, 2MB-c1, "
                 "4MB-c1), detect, or keep",
                 "--no-progress, -p Suppress progress output", "--encrypt Encrypt before write",
                 "--flash_freq {keep,40m,26m,20m,80m}, -ff {keep,40m,26m,20m,80m}" })
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << console.out;
    }
    {
        clitest::ConsoleCapture console;
        EXPECT_EQ(exitStatusOf({ "elf2image", "--help" }), 0);
        const std::string text = squeezed(console.out);
        // The bracket directly followed by the next option shows that the size help ends there,
        // without the words about detect and keep that write_flash adds.
        EXPECT_NE(text.find("(256KB, 512KB, 2MB-c1, 4MB-c1) --spi-connection"), std::string::npos) << console.out;
        EXPECT_EQ(text.find("detect, or keep"), std::string::npos);
        // Here --version is elf2image's image version with the short form -e, not a request for
        // the program's version.
        EXPECT_NE(text.find("--version {1,2}, -e {1,2} Output image version"), std::string::npos);
    }
    {
        clitest::ConsoleCapture console;
        EXPECT_EQ(exitStatusOf({ "read_mac", "-h" }), 0);
        // The newline right after [-h] proves that a sub-command without options lists nothing
        // else in its usage.
        EXPECT_EQ(console.out.rfind("usage: romflash read_mac [-h]\n", 0), 0u) << console.out;
    }
}

TEST(SubcommandNames, InHelpOrder)
{
    // The same order appears in the error for an unknown sub-command and in the main help, which
    // is checked by walking this list. A new sub-command therefore has to be added both here and
    // to that error text.
    EXPECT_EQ(romflash::subcommand_names(),
        (std::vector<std::string> { "load_ram", "dump_mem", "read_mem", "write_mem", "write_flash", "run", "image_info",
            "make_image", "elf2image", "read_mac", "chip_id", "flash_id", "read_flash_status", "write_flash_status",
            "read_flash", "verify_flash", "erase_flash", "erase_region", "version" }));
}

} // namespace
