// Command-line input from untrusted text: the @file word splitter, the numeric syntax,
// the option value conversions and the whole parser. Refusals must be argument errors
// with a message; accepted values must agree with an independent reading of the syntax.
#include "fuzz_checks.h"

#include "commands/argument_exit.h"
#include "commands/command_table.h"
#include "commands/conversions.h"
#include "base/chipdefs.h"
#include "base/errors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <regex>

using namespace romflash;

namespace fuzzcheck {

namespace {

// Built from pointer and length, so zero bytes inside the input stay in the string.
std::string text(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// ---- an independent reading of the numeric syntax ----

bool isBlank(char c)
{
    // Compares directly with the six ASCII blanks, so the result does not depend on the locale as
    // it would with isspace.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Both loops stop when b meets e, so a text of blanks alone gives an empty string.
std::string strip(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Value of a number in the command-line syntax, if it is one and fits 64 bits signed.
std::optional<int64_t> referenceInt(const std::string& raw)
{
    // Groups 2 to 5 hold the digits of the hex, octal, binary and decimal form, and a match fills
    // exactly one of them. An underscore may stand only between two digits, and a decimal may not
    // begin with 0 unless it is 0 itself: 1_000 and 0x1F pass, while 1__0, 0x_1 and 010 do not.
    static const std::regex syntax("([+-]?)(?:0[xX]([0-9a-fA-F](?:_?[0-9a-fA-F])*)|0[oO]([0-7](?:_?[0-7])*)|0[bB]([01]("
                                   "?:_?[01])*)|(0|[1-9](?:_?[0-9])*))");
    const std::string s = strip(raw);
    if (s.size() > 300 || s.find('\0') != std::string::npos)
        return std::nullopt;
    std::smatch m;
    if (!std::regex_match(s, m, syntax))
        return std::nullopt;
    int base = 10;
    std::string digits;
    if (m[2].matched) {
        base = 16;
        digits = m[2];
    } else if (m[3].matched) {
        base = 8;
        digits = m[3];
    } else if (m[4].matched) {
        base = 2;
        digits = m[4];
    } else {
        digits = m[5];
    }
    digits.erase(std::remove(digits.begin(), digits.end(), '_'), digits.end());
    unsigned long long magnitude = 0;
    for (char c : digits) {
        // The regex has let through only digits valid in this base. Setting bit 0x20 folds hex
        // letters to lower case, so 'F' and 'f' both give 15.
        const int d = (c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
        // Tested before multiplying, because the product itself would wrap around unnoticed. In
        // base 16 with d = 15 the largest magnitude that may still be extended is
        // 0x0FFFFFFFFFFFFFFF.
        if (magnitude > (ULLONG_MAX - d) / base)
            return std::nullopt; // beyond 64 bits
        magnitude = magnitude * base + d;
    }
    const bool negative = m[1] == "-";
    if (negative) {
        // The negative range reaches one further than the positive one. A magnitude of 2^63 is
        // mapped to INT64_MIN directly, since it has no positive int64_t that could be negated.
        if (magnitude > (1ULL << 63))
            return std::nullopt;
        return magnitude == (1ULL << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > uint64_t(INT64_MAX))
        return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

// Checks the plain decimal syntax, drops leading zeros and leaves value and range to referenceInt,
// which would refuse those zeros.
std::optional<int64_t> referenceDecimal(const std::string& raw)
{
    const std::string s = strip(raw);
    static const std::regex syntax("[+-]?[0-9]+");
    if (s.size() > 300 || s.find('\0') != std::string::npos || !std::regex_match(s, syntax))
        return std::nullopt;
    // The plain decimal form is the general form without a base prefix or underscores,
    // but leading zeros are allowed.
    size_t digitsAt = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    // The loop below leaves at least one digit standing: "-007" is passed on as "-7" and "000" as
    // "0".
    size_t nz = digitsAt;
    while (nz + 1 < s.size() && s[nz] == '0')
        ++nz;
    return referenceInt(s.substr(0, digitsAt) + s.substr(nz));
}

// Runs f and returns the message of the ArgumentValueError it threw, or nothing if it returned
// normally. Other exception types pass through to the caller, so an unexpected error is not
// mistaken for a refusal.
template <typename F> std::optional<std::string> refusal(F&& f)
{
    try {
        f();
    } catch (const ArgumentValueError& e) {
        FUZZ_REQUIRE(std::string(e.what()).size() > 0, "refusal without a message");
        return std::string(e.what());
    }
    return std::nullopt;
}

// Size names in megabits, each with the name convert must return for it: 16m is 16 / 8 = 2MB. A
// "-c1" ending is carried over.
const char* const kMegabits[][2] = { { "2m", "256KB" }, { "4m", "512KB" }, { "8m", "1MB" }, { "16m", "2MB" },
    { "32m", "4MB" }, { "16m-c1", "2MB-c1" }, { "32m-c1", "4MB-c1" } };

} // namespace

// ---------------------------------------------------------------- word splitter

void check_shell_words(const uint8_t* data, size_t size)
{
    // Invalid UTF-8 turns into replacement characters here, so the splitter and the comparisons
    // below work on the same decoded text.
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    QStringList words;
    try {
        words = split_shell_words(input, "fuzz");
    } catch (const ArgumentFileError& e) {
        const std::string msg = e.what();
        FUZZ_REQUIRE(msg.rfind("fuzz: line ", 0) == 0, "error without its origin and line: " + msg);
        return;
    }
    // Without quotes or backslashes, words are exactly the blank-separated runs.
    if (!input.contains('\'') && !input.contains('"') && !input.contains('\\')) {
        QString flat = input;
        // Tab, CR and LF are the characters turned into spaces; anything else, \v and \f included,
        // must stay part of a word. SkipEmptyParts removes the empty strings between adjacent
        // blanks.
        for (QChar& c : flat)
            if (c == '\t' || c == '\r' || c == '\n')
                c = ' ';
        FUZZ_REQUIRE(words == flat.split(' ', Qt::SkipEmptyParts), "plain words split differently");
    }
    // Quoting every word and splitting again gives the same words back.
    QStringList quoted;
    for (const QString& w : words) {
        if (w.contains('\n')) {
            // A line break only survives inside quotes of a single logical line in the
            // splitter's grammar; such words cannot be written back, so stop here.
            return;
        }
        QString q = w;
        // Nothing can be escaped inside single quotes, so a quote is written by closing, adding an
        // escaped quote and reopening: it's becomes 'it'\''s'. An empty word becomes '' and must
        // come back as an empty word.
        q.replace('\'', "'\\''");
        quoted << "'" + q + "'";
    }
    QStringList again;
    try {
        again = split_shell_words(quoted.join(' '));
    } catch (const ArgumentFileError& e) {
        // A refusal is acceptable for the raw input above, but not here, where the text was quoted
        // by this check itself.
        throw InvariantViolation(std::string("quoted words do not split again: ") + e.what());
    }
    FUZZ_REQUIRE(again == words, "quoted words split into different words");
}

// ---------------------------------------------------------------- conversions

void check_conversions(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    // The first byte picks the conversion through its remainder modulo 6, and the remaining bytes
    // are the value to convert.
    const uint8_t which = data[0];
    const std::string value = text(data + 1, size - 1);
    // The reference reading uses std::regex, whose backtracking is bounded only for short
    // texts; longer ones are still converted but only checked for the allowed errors.
    if (value.size() > 300) {
        refusal([&] { arg_auto_int(value); });
        refusal([&] { arg_auto_uint32(value); });
        refusal([&] { arg_decimal_int(value); });
        refusal([&] { FlashSizeAction::convert(value, which & 1); });
        refusal([&] { SpiConnectionAction::convert(value); });
        return;
    }

    switch (which % 6) {
    case 0: {
        int64_t got = 0;
        const auto err = refusal([&] { got = arg_auto_int(value); });
        const auto want = referenceInt(value);
        // The converter must refuse exactly when the reference finds no value; the number is
        // compared only after both accept.
        FUZZ_REQUIRE(err.has_value() == !want.has_value(),
            "arg_auto_int " + std::string(err ? "refused" : "accepted") + " '" + value + "'");
        if (want)
            FUZZ_REQUIRE(got == *want, "arg_auto_int value of '" + value + "'");
        break;
    }
    case 1: {
        uint32_t got = 0;
        const auto err = refusal([&] { got = arg_auto_uint32(value); });
        // Same syntax as the signed case, narrowed to 0 to 0xFFFFFFFF. "-0" is still accepted, as
        // its value is 0, while "-1" is not.
        auto want = referenceInt(value);
        if (want && (*want < 0 || *want > 0xFFFFFFFFLL))
            want.reset();
        FUZZ_REQUIRE(err.has_value() == !want.has_value(), "arg_auto_uint32 on '" + value + "'");
        if (want)
            FUZZ_REQUIRE(got == uint32_t(*want));
        break;
    }
    case 2: {
        int64_t got = 0;
        const auto err = refusal([&] { got = arg_decimal_int(value); });
        const auto want = referenceDecimal(value);
        FUZZ_REQUIRE(err.has_value() == !want.has_value(), "arg_decimal_int on '" + value + "'");
        if (want)
            FUZZ_REQUIRE(got == *want);
        break;
    }
    case 3:
    case 4: {
        // The flag goes to both convert and knownSizes, so the value is judged against the list
        // that belongs to the same mode.
        const bool withDetectKeep = which % 6 == 4;
        std::string got;
        const auto err = refusal([&] { got = FlashSizeAction::convert(value, withDetectKeep); });
        const std::vector<std::string> known = FlashSizeAction::knownSizes(withDetectKeep);
        std::string expected = value;
        // A megabit name is translated first and then looked up, so it is valid only if its
        // translation is a known size. Any other text is looked up unchanged, without stripping
        // blanks or folding case.
        for (const auto& m : kMegabits)
            if (value == m[0])
                expected = m[1];
        const bool valid = std::find(known.begin(), known.end(), expected) != known.end();
        FUZZ_REQUIRE(err.has_value() == !valid, "flash size '" + value + "'");
        if (valid)
            FUZZ_REQUIRE(got == expected);
        else
            FUZZ_REQUIRE(err->find(" is not a known flash size. Known sizes: ") != std::string::npos);
        break;
    }
    case 5: {
        uint32_t got = 0;
        const auto err = refusal([&] { got = SpiConnectionAction::convert(value); });
        std::optional<uint32_t> want;
        // Upper case serves the two names only; the pin list below is read from the untouched
        // value.
        const QString upper = QString::fromStdString(value).toUpper();
        if (upper == "SPI") {
            want = 0;
        } else if (upper == "HSPI") {
            want = 1;
        } else {
            std::vector<std::string> parts;
            size_t start = 0;
            // Empty pieces are kept: "1,2,3,4," gives five parts and is then refused because the
            // last one is no number, not because of the count.
            for (;;) {
                const size_t comma = value.find(',', start);
                parts.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            if (parts.size() == 5) {
                uint32_t packed = 0;
                bool ok = true;
                // The fourth pin goes to bit 24 and the fifth to bit 18, so the packing does not
                // follow the order of the text. "1,2,3,4,5" gives 1 | 2 << 6 | 3 << 12 | 4 << 24 |
                // 5 << 18 = 0x04143081.
                static const int shifts[] = { 0, 6, 12, 24, 18 }; // CLK, Q, D, HD, CS
                for (int i = 0; i < 5 && ok; ++i) {
                    const auto pin = referenceInt(parts[i]);
                    // A pin of at most 33 fits in six bits, so the packed fields cannot run into
                    // each other. The dereferences rely on the first test for a missing value.
                    ok = pin && *pin >= 0 && *pin <= 33;
                    if (ok)
                        packed |= uint32_t(*pin) << shifts[i];
                }
                if (ok)
                    want = packed;
            }
        }
        FUZZ_REQUIRE(err.has_value() == !want.has_value(), "spi-connection '" + value + "'");
        if (want)
            FUZZ_REQUIRE(got == *want, "spi-connection packing of '" + value + "'");
        break;
    }
    }
}

// ---------------------------------------------------------------- parse_args

namespace {

// A working directory with two small files the fuzzer can name, so address/file pairs
// open real files; the fuzzed names cannot leave it (no '/').
class Workdir {
public:
    Workdir()
    {
        if (!dir_.isValid())
            throw InvariantViolation("no temporary directory");
        // In 4096-byte sectors, these files take two, exactly one, and a fraction of one, which
        // exercises the rounding in the overlap test of check_parse_args.
        writeFile("a.bin", 5000);
        writeFile("b.bin", 4096);
        writeFile("c", 1);
    }
    QString path() const { return dir_.path(); }

private:
    void writeFile(const char* name, int size)
    {
        QFile f(QDir(dir_.path()).filePath(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(size, 'x')) != size)
            throw InvariantViolation("cannot write a fixture file");
    }
    // Deletes the directory and the files in it when the Workdir is destroyed.
    QTemporaryDir dir_;
};

bool isIn(const std::string& v, std::initializer_list<const char*> set)
{
    for (const char* s : set)
        if (v == s)
            return true;
    return false;
}

} // namespace

void check_parse_args(const uint8_t* data, size_t size)
{
    // Static, so the files are written once and all runs in the process share them.
    static Workdir workdir;
    // Removed so that a parse cannot pick up values from the environment the process was started
    // in.
    for (const char* name : { "ROMFLASH_CHIP", "ROMFLASH_PORT", "ROMFLASH_BAUD", "ROMFLASH_BEFORE", "ROMFLASH_AFTER",
             "ROMFLASH_FF", "ROMFLASH_FM", "ROMFLASH_FS" })
        unsetenv(name);

    // Arguments are separated by zero bytes; '/' is replaced so names stay local.
    QStringList argv;
    std::string current;
    // An empty argument arises only where a zero byte ends it; an empty rest after the last zero
    // byte is dropped. Reaching 64 arguments also leaves current empty, so the code after the loop
    // adds no 65th.
    for (size_t i = 0; i < size && argv.size() < 64; ++i) {
        const char c = char(data[i]);
        if (c == '\0') {
            argv << QString::fromUtf8(current.data(), int(current.size()));
            current.clear();
        } else {
            current += c == '/' ? '_' : c;
        }
    }
    if (!current.empty())
        argv << QString::fromUtf8(current.data(), int(current.size()));

    // The folder to return to is held open rather than named: its path, as text on the
    // heap, would make the fuzzer's runs depend on where the checkout is.
    static const int oldCwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_REQUIRE(oldCwd >= 0 && QDir::setCurrent(workdir.path()));
    // The destructor changes back on early returns and on exceptions alike. The local struct can
    // name oldCwd without capturing it because that variable is static.
    struct Restore {
        ~Restore() { (void)!fchdir(oldCwd); }
    } restore;

    Args args;
    try {
        args = parse_args(argv);
    } catch (const ArgumentExit& e) {
        FUZZ_REQUIRE(e.status() == 0 || e.status() == 2, "exit status " + std::to_string(e.status()));
        if (e.status() == 0)
            FUZZ_REQUIRE(argv.contains("-h") || argv.contains("--help"), "help exit without a help option");
        return;
    }

    FUZZ_REQUIRE(isIn(args.chip, { "auto", "esp8266", "esp32" }), "chip " + args.chip);
    FUZZ_REQUIRE(isIn(args.before, { "default_reset", "no_reset", "no_reset_no_sync" }));
    FUZZ_REQUIRE(isIn(args.after, { "hard_reset", "soft_reset", "no_reset" }));
    // Without a sub-command there are no sub-command options to judge, so the check ends here.
    if (!args.operation)
        return;
    const auto& names = subcommand_names();
    FUZZ_REQUIRE(std::find(names.begin(), names.end(), *args.operation) != names.end(), "unknown sub-command");
    const bool image = *args.operation == "elf2image";
    FUZZ_REQUIRE(isIn(args.flash_mode, { "keep", "qio", "qout", "dio", "dout" }));
    FUZZ_REQUIRE(isIn(args.flash_freq, { "keep", "40m", "26m", "20m", "80m" }));
    // "keep" may remain for the other sub-commands, but elf2image must end up with a concrete mode
    // and frequency.
    if (image)
        FUZZ_REQUIRE(args.flash_mode != "keep" && args.flash_freq != "keep");
    const std::vector<std::string> sizes = FlashSizeAction::knownSizes(!image);
    FUZZ_REQUIRE(
        std::find(sizes.begin(), sizes.end(), args.flash_size) != sizes.end(), "flash size " + args.flash_size);
    FUZZ_REQUIRE(args.bytes >= 1 && args.bytes <= 3);
    FUZZ_REQUIRE(args.version == 1 || args.version == 2);
    FUZZ_REQUIRE(args.min_rev >= 0 && args.min_rev <= 3);
    // Values 0 and 1 stand for the names SPI and HSPI. Larger ones are five pins of six bits each,
    // 30 bits in all, so bits 30 and 31 must be clear.
    if (args.spi_connection && *args.spi_connection > 1) {
        const uint32_t v = *args.spi_connection;
        FUZZ_REQUIRE((v >> 30) == 0, "spi-connection bits above the pins");
        for (int shift : { 0, 6, 12, 18, 24 })
            FUZZ_REQUIRE(((v >> shift) & 0x3F) <= 33, "spi-connection pin above 33");
    }
    // Accepted address/file pairs are open and share no flash sector.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const AddrFilename& p : args.addr_filename) {
        FUZZ_REQUIRE(p.file && p.file->isOpen(), "pair file not open: " + p.filename);
        // Widens the range to whole 4096-byte sectors: 5000 bytes at 0x1800 occupy 0x1000 up to,
        // not including, 0x3000. The sums use 64 bits, so a range near the top of the 32-bit space
        // does not wrap.
        const uint64_t first = p.address & ~uint64_t(4095);
        const uint64_t end = (uint64_t(p.address) + uint64_t(p.file->size()) + 4095) & ~uint64_t(4095);
        ranges.emplace_back(first, end);
    }
    std::sort(ranges.begin(), ranges.end());
    // After sorting by start, comparing neighbours is enough. An earlier range that is empty, from
    // an empty file at a sector boundary, cannot overlap what follows.
    for (size_t i = 1; i < ranges.size(); ++i)
        FUZZ_REQUIRE(ranges[i].first >= ranges[i - 1].second || ranges[i - 1].first == ranges[i - 1].second,
            "overlapping address/file pairs accepted");
}

// ---------------------------------------------------------------- registry

const std::vector<CheckEntry>& engine_checks()
{
    // Built on the first call and shared afterwards, so the returned reference stays valid for
    // later callers.
    static const std::vector<CheckEntry> checks = {
        { "slip_command", check_slip_command },
        { "firmware_image", check_firmware_image },
        { "elf_reader", check_elf_reader },
        { "elf2image", check_elf2image },
        { "shell_words", check_shell_words },
        { "conversions", check_conversions },
        { "parse_args", check_parse_args },
        { "stub_core", check_stub_core },
    };
    return checks;
}

} // namespace fuzzcheck
