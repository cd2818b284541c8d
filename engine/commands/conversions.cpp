/*
 * Turns raw command-line text into checked values and throws when a value cannot be accepted, so
 * nothing is clamped or cut short. Most numbers pass through parseAutoInt, which strips blanks and
 * the sign, picks the base and leaves the digits to parseDigits; the arg_ functions then add a
 * range and their error text, while the pin and address conversions call parseAutoInt directly to
 * word their own errors. Arguments of the form @FILE are read through open_input_file, cut up by
 * split_shell_words and put in place of the original item. The address and filename pairs are
 * loaded into memory here too, because the overlap check needs the size of each file.
 */
#include "commands/conversions.h"

#include "base/chipdefs.h"
#include "commands/cli_console.h"
#include "base/text.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace romflash {

namespace {

constexpr int64_t kSectorSize = 4096; // flash erase unit; pairs may not share one

// The fixed list keeps the result independent of the locale, and a char with a negative value is
// simply not a blank.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b]))
        ++b;
    // Testing e > b stops this loop on a string of blanks alone, where the first loop has already
    // moved b to the end; the result is then empty.
    while (e > b && isSpace(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Returns 99 for a character that is no digit, which is above every base in use, so the caller's
// single test d >= base refuses both 'z' in hex and '9' in octal.
int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

// Digits of one base with single underscores between them; false on anything else or
// on a magnitude beyond what a signed 64-bit value holds.
bool parseDigits(const std::string& digits, int base, bool negative, int64_t& out)
{
    // An underscore may only stand between two digits, so "_1", "1_" and, once the prefix is gone,
    // "0x_ff" are refused. A bare "0x" or a lone sign arrives here as an empty string.
    if (digits.empty() || digits.front() == '_' || digits.back() == '_')
        return false;
    // The negative side reaches one further: 2^63 is accepted after a minus and refused without
    // one.
    const unsigned __int128 limit
        = negative ? (static_cast<unsigned __int128>(1) << 63) : ((static_cast<unsigned __int128>(1) << 63) - 1);
    // 128 bits leave room for one more multiplication by 16 after a value that passed the limit,
    // so the comparison below sees the true number and not a wrapped one.
    unsigned __int128 value = 0;
    char prev = 0;
    for (char c : digits) {
        if (c == '_') {
            if (prev == '_')
                return false;
            prev = c;
            continue;
        }
        const int d = digitValue(c);
        if (d >= base)
            return false;
        value = value * base + d;
        if (value > limit)
            return false;
        prev = c;
    }
    // The negation is done in 128 bits because a magnitude of 2^63 has no positive int64_t;
    // negated first, it fits exactly as the smallest one.
    out = negative ? static_cast<int64_t>(-static_cast<__int128>(value)) : static_cast<int64_t>(value);
    return true;
}

// Length of an optional leading sign (0 or 1); sets `negative` for a minus.
size_t signLength(const std::string& s, bool& negative)
{
    negative = !s.empty() && s[0] == '-';
    return !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
}

// Reports failure by its return value and leaves `out` alone then, so each caller can throw a
// message of its own. " -0x10 " is trimmed to "-0x10", loses its sign, selects base 16 and gives
// -16. A second sign or a blank after the sign reaches parseDigits as a non-digit and fails.
bool parseAutoInt(const std::string& text, int64_t& out)
{
    const std::string s = trimmed(text);
    bool negative = false;
    const size_t pos = signLength(s, negative);
    const std::string rest = s.substr(pos);
    // A lone "0" is too short for this branch and is read as decimal below.
    if (rest.size() >= 2 && rest[0] == '0') {
        const char p = rest[1];
        int base = 0;
        if (p == 'x' || p == 'X')
            base = 16;
        else if (p == 'o' || p == 'O')
            base = 8;
        else if (p == 'b' || p == 'B')
            base = 2;
        if (base != 0)
            return parseDigits(rest.substr(2), base, negative, out);
        return false; // a leading zero on a decimal number
    }
    return parseDigits(rest, 10, negative, out);
}

std::string joined(const std::vector<std::string>& items, const char* sep)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += sep;
        out += items[i];
    }
    return out;
}

} // namespace

// The error quotes the text as it was typed, before trimming.
int64_t arg_auto_int(const std::string& text)
{
    int64_t value = 0;
    if (!parseAutoInt(text, value))
        throw ArgumentValueError("invalid arg_auto_int value: '" + text + "'");
    return value;
}

uint32_t arg_auto_uint32(const std::string& text)
{
    const int64_t value = arg_auto_int(text);
    // Addresses, sizes and register values are 32-bit; cutting a larger number down
    // would silently aim at a different address.
    if (value < 0 || value > 0xFFFFFFFFLL)
        throw ArgumentValueError("value out of range 0 to 0xffffffff: '" + text + "'");
    return static_cast<uint32_t>(value);
}

int64_t arg_baud(const std::string& text)
{
    const int64_t value = arg_auto_int(text);
    // Below 300 no serial line runs; above 5 Mbaud the chips' UARTs (80 MHz / 16) cannot.
    if (value < kMinBaud || value > kMaxBaud)
        throw ArgumentValueError(
            strfmt("baud rate %s is out of range: a serial line and the chip take %lld to %lld baud", text.c_str(),
                static_cast<long long>(kMinBaud), static_cast<long long>(kMaxBaud)));
    return value;
}

// Differs from arg_auto_int on leading zeros and prefixes: "010" is 10 here, while "0x10" fails
// because x is no decimal digit. Values outside the signed 64-bit range are refused by
// parseDigits.
int64_t arg_decimal_int(const std::string& text)
{
    const std::string s = trimmed(text);
    bool negative = false;
    const size_t pos = signLength(s, negative);
    const std::string digits = s.substr(pos);
    int64_t value = 0;
    // parseDigits would let single underscores through, so they are ruled out beforehand.
    const bool ok
        = !digits.empty() && digits.find('_') == std::string::npos && parseDigits(digits, 10, negative, value);
    if (!ok)
        throw ArgumentValueError("invalid int value: '" + text + "'");
    return value;
}

// Walks the text once with a state for the kind of quote it is in. Quotes only switch the state
// and never end a word, so a'b c'd comes out as the one word ab cd. Blanks outside quotes end a
// word, and runs of them add nothing because only a word that has begun is stored.
QStringList split_shell_words(const QString& text, const QString& origin)
{
    const QString where = origin.isEmpty() ? QString() : origin + QStringLiteral(": ");
    auto fail = [&](const char* what, int line) {
        throw ArgumentFileError(strfmt("%sline %d: %s", where.toStdString().c_str(), line, what));
    };

    QStringList words;
    QString word;
    bool inWord = false; // also true for an empty quoted word such as ''
    enum { Plain, Single, Double } state = Plain;
    int line = 1;
    // Remembers where the open quote began, so that the error points there and not at the end of
    // the text.
    int quoteLine = 1;
    const int n = text.size();

    for (int i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        // This test comes before the backslash handling because a backslash is an ordinary
        // character between single quotes.
        if (state == Single) {
            if (c == QLatin1Char('\''))
                state = Plain;
            else if (c == QLatin1Char('\n'))
                fail("No closing quotation", quoteLine);
            else
                word += c;
            continue;
        }
        if (c == QLatin1Char('\\')) {
            // Backslash plus line break (LF or CRLF) joins the next line.
            if (i + 1 < n && text.at(i + 1) == QLatin1Char('\n')) {
                // Neither the state nor inWord changes, so a word runs on across the break: ab,
                // backslash, line break, cd gives abcd. The skipped line break must still be
                // counted, or later errors would name the wrong line.
                ++i;
                ++line;
                continue;
            }
            if (i + 2 < n && text.at(i + 1) == QLatin1Char('\r') && text.at(i + 2) == QLatin1Char('\n')) {
                i += 2;
                ++line;
                continue;
            }
            if (i + 1 >= n)
                fail("No escaped character", line);
            const QChar next = text.at(i + 1);
            // Between double quotes \" gives a plain quote but \n stays as backslash and n;
            // outside quotes \n gives just n.
            if (state == Double
                && !(next == QLatin1Char('\\') || next == QLatin1Char('"') || next == QLatin1Char('$')
                    || next == QLatin1Char('`')))
                word += c; // inside double quotes other backslashes stay
            word += next;
            // An escaped blank counts as the start of a word, so it can form a word by itself.
            inWord = true;
            ++i;
            continue;
        }
        if (state == Double) {
            if (c == QLatin1Char('"'))
                state = Plain;
            else if (c == QLatin1Char('\n'))
                fail("No closing quotation", quoteLine);
            else
                word += c;
            continue;
        }
        // Outside quotes.
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            state = c == QLatin1Char('\'') ? Single : Double;
            quoteLine = line;
            inWord = true;
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r')
            || c == QLatin1Char('\n')) {
            if (inWord) {
                words << word;
                word.clear();
                inWord = false;
            }
            if (c == QLatin1Char('\n'))
                ++line;
        } else {
            word += c;
            inWord = true;
        }
    }
    // Reached when the text ends inside a quote without a line break after it; a line break would
    // have failed in the loop already.
    if (state != Plain)
        fail("No closing quotation", quoteLine);
    // The last word has no blank after it when the text does not end in one.
    if (inWord)
        words << word;
    return words;
}

std::shared_ptr<QFile> open_input_file(const std::string& filename)
{
    auto file = std::make_shared<QFile>(QString::fromStdString(filename));
    if (file->open(QIODevice::ReadOnly))
        return file; // Qt refuses directories itself
    // Ask the system for the reason in its own terms; Qt only keeps a text.
    int err = EIO;
    // The file is opened a second time only to learn the error code. Should this attempt succeed
    // on something that is not a directory, for instance because the file has just appeared, the
    // code stays EIO and the call still fails.
    const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno has to be saved at once, before another call can overwrite it.
        err = errno;
    } else {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
            err = EISDIR;
        ::close(fd);
    }
    throw OSFileError(err, filename);
}

// Expands one level only: words taken from a file go straight to the result, so one that begins
// with @ is kept as it is.
QStringList expand_file_arguments(const QStringList& argv)
{
    QStringList out;
    bool expanded = false;
    for (int i = 0; i < argv.size(); ++i) {
        const QString& item = argv.at(i);
        // Item 0 is the program name and is kept even if it starts with @.
        if (i == 0 || !item.startsWith(QLatin1Char('@'))) {
            out << item;
            continue;
        }
        const std::string name = item.mid(1).toStdString();
        if (name.empty())
            throw ArgumentFileError("@ alone names no file: write @FILE to read arguments from FILE");
        std::shared_ptr<QFile> file = open_input_file(name);
        const QString text = QString::fromUtf8(file->readAll());
        file->close();
        out << split_shell_words(text, QString::fromStdString(name));
        expanded = true;
    }
    if (expanded)
        println("romflash " + QStringList(out.mid(1)).join(QLatin1Char(' ')).toStdString());
    return out;
}

// Keeps the order in which the families first name each size and drops repeats; a linear search
// does this where a sorted set would lose the order shown in the error message.
std::vector<std::string> FlashSizeAction::knownSizes(bool withDetectKeep)
{
    std::vector<std::string> sizes;
    for (const ChipFamily* family : chipFamilies()) {
        for (const FlashSize& fs : family->flashSizes) {
            if (std::find(sizes.begin(), sizes.end(), fs.name) == sizes.end())
                sizes.emplace_back(fs.name);
        }
    }
    if (withDetectKeep) {
        sizes.emplace_back("detect");
        sizes.emplace_back("keep");
    }
    return sizes;
}

// Old names are matched exactly, including case: "32m" becomes "4MB" (32 megabits are 4
// megabytes), while "32M" is not translated and must stand on the known list itself.
std::string FlashSizeAction::convert(const std::string& value, bool withDetectKeep)
{
    static const std::pair<const char*, const char*> megabits[] = {
        { "2m", "256KB" },
        { "4m", "512KB" },
        { "8m", "1MB" },
        { "16m", "2MB" },
        { "32m", "4MB" },
        { "16m-c1", "2MB-c1" },
        { "32m-c1", "4MB-c1" },
    };
    std::string name = value;
    for (const auto& [old, now] : megabits) {
        if (value == old) {
            name = now;
            println(strfmt("WARNING: Flash size arguments in megabits like '%s' are deprecated.", value.c_str()));
            println(strfmt("Please use the equivalent size '%s'.", name.c_str()));
            println("Megabit arguments may be removed in a future release.");
            break;
        }
    }
    // The check runs on the translated name, so an old name is accepted only if a chip family
    // lists its new form. Without withDetectKeep, "detect" and "keep" are refused like any unknown
    // name.
    const std::vector<std::string> known = knownSizes(withDetectKeep);
    if (std::find(known.begin(), known.end(), name) == known.end())
        throw ArgumentValueError(
            strfmt("%s is not a known flash size. Known sizes: %s", name.c_str(), joined(known, ", ").c_str()));
    return name;
}

// The two names are accepted in any case; anything else needs a comma to be treated as a pin list.
uint32_t SpiConnectionAction::convert(const std::string& value)
{
    const QString upper = QString::fromStdString(value).toUpper();
    if (upper == QLatin1String("SPI"))
        return 0;
    if (upper == QLatin1String("HSPI"))
        return 1;
    if (value.find(',') != std::string::npos) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            const size_t comma = value.find(',', start);
            // Empty fields are kept, so "1,,2,3,4" counts as five parts and fails as not numeric,
            // not for its number of pins.
            parts.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        if (parts.size() != 5)
            throw ArgumentValueError(
                strfmt("%s is not a valid list of comma-separate pin numbers. Must be 5 numbers - CLK,Q,D,HD,CS.",
                    value.c_str()));
        int64_t pins[5];
        for (size_t i = 0; i < 5; ++i) {
            if (!parseAutoInt(parts[i], pins[i])) {
                std::vector<std::string> quoted;
                for (const std::string& p : parts)
                    quoted.push_back("'" + p + "'");
                throw ArgumentValueError(strfmt(
                    "[%s] is not a valid argument. All pins must be numeric values", joined(quoted, ", ").c_str()));
            }
        }
        // The limit also protects the packing below: each pin gets 6 bits, which hold 0 to 63, so
        // a larger number would spill into its neighbour.
        for (int64_t pin : pins) {
            if (pin < 0 || pin > 33)
                throw ArgumentValueError("Pin numbers must be in the range 0-33.");
        }
        const uint32_t clk = pins[0], q = pins[1], d = pins[2], hd = pins[3], cs = pins[4];
        // The value places CS below HD although HD is typed first. "6,7,8,9,11" gives 9 << 24, 11
        // << 18, 8 << 12, 7 << 6 and 6, together 0x092c81c6.
        return (hd << 24) | (cs << 18) | (d << 12) | (q << 6) | clk;
    }
    throw ArgumentValueError(strfmt(
        "%s is not a valid spi-connection value. Values are SPI, HSPI, or a sequence of 5 pin numbers CLK,Q,D,HD,CS).",
        value.c_str()));
}

// Works in two passes: the first converts and loads every pair, the second looks for files that
// share a flash sector.
std::vector<AddrFilename> AddrFilenamePairAction::convert(const std::vector<std::string>& values)
{
    std::vector<AddrFilename> pairs; // files close with the vector if a later value is refused
    for (size_t i = 0; i < values.size(); i += 2) {
        int64_t address = 0;
        if (!parseAutoInt(values[i], address))
            throw ArgumentValueError(strfmt("Address \"%s\" must be a number", values[i].c_str()));
        if (address < 0 || address > 0xFFFFFFFFLL)
            throw ArgumentValueError(strfmt("Address \"%s\" is outside the 32-bit address range", values[i].c_str()));
        // An odd number of values shows up only at the last address, after the pairs before it
        // have been loaded.
        if (i + 1 >= values.size())
            throw ArgumentValueError("Must be pairs of an address and the binary filename to write there");
        AddrFilename pair;
        pair.address = static_cast<uint32_t>(address);
        pair.filename = values[i + 1];
        try {
            pair.file = open_input_file(pair.filename);
        } catch (const OSFileError& e) {
            // Rethrown as the type that the option parser turns into an argument error.
            throw ArgumentValueError(e.what());
        }
        pair.data = pair.file->readAll();
        // readAll returns whatever it got before a failure, so only error() tells a short read
        // from a short file.
        if (pair.file->error() != QFileDevice::NoError)
            throw ArgumentValueError(
                strfmt("Could not read %s: %s", pair.filename.c_str(), pair.file->errorString().toStdString().c_str()));
        pairs.push_back(std::move(pair));
    }

    // Sorting pointers leaves `pairs` in command-line order for the caller. They stay valid
    // because `pairs` no longer grows from here on.
    std::vector<const AddrFilename*> sorted;
    for (const AddrFilename& p : pairs)
        sorted.push_back(&p);
    std::stable_sort(sorted.begin(), sorted.end(),
        [](const AddrFilename* a, const AddrFilename* b) { return a->address < b->address; });
    int64_t end = 0;
    for (const AddrFilename* p : sorted) {
        const int64_t size = p->data.size();
        const int64_t firstSector = p->address & ~(kSectorSize - 1);
        // Rounds the end up to a whole sector and steps back to its last byte. A file of 0x1001
        // bytes at 0x1000 ends at 0x2fff, so another at 0x2800, whose sector starts at 0x2000, is
        // refused although the bytes themselves do not meet.
        const int64_t lastByte = ((static_cast<int64_t>(p->address) + size + kSectorSize - 1) & ~(kSectorSize - 1)) - 1;
        if (firstSector < end)
            throw ArgumentValueError(
                strfmt("Detected overlap at address: 0x%x for file: %s", p->address, p->filename.c_str()));
        end = lastByte;
    }
    return pairs;
}

} // namespace romflash
