#pragma once
// Conversions and checks of command-line values, run while parsing and before any chip
// is touched. A refused value raises ArgumentValueError; the option parser turns it
// into an argument error that names the option.
#include "base/output_file.h" // OSFileError
#include "commands/args.h"

#include <QStringList>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class QFile;

namespace romflash {

// A value the parser refuses; the message is shown after "argument NAME: ".
class ArgumentValueError : public std::runtime_error {
public:
    explicit ArgumentValueError(const std::string& message)
        : std::runtime_error(message)
    {
    }
};

// A file that the operating system would not open. what() reads like
// "[Errno 2] No such file or directory: 'a.bin'".
// An @file whose text cannot be split into words (an open quote at the end of a line).
class ArgumentFileError : public std::runtime_error {
public:
    explicit ArgumentFileError(const std::string& message)
        : std::runtime_error(message)
    {
    }
};

// Whole numbers as written on the command line: optional sign, then decimal without a
// leading zero (a lone 0 allowed) or 0x/0o/0b with digits of that base; single
// underscores may separate digits; surrounding white space is ignored.
int64_t arg_auto_int(const std::string& text);
// The same syntax, limited to what fits into an unsigned 32-bit value.
uint32_t arg_auto_uint32(const std::string& text);
// A baud rate that both the host's serial line and the chip's UART can run.
constexpr int64_t kMinBaud = 300;
constexpr int64_t kMaxBaud = 5000000;
int64_t arg_baud(const std::string& text);
// Plain decimal (optional sign and surrounding white space), for --bytes and the like.
int64_t arg_decimal_int(const std::string& text);

// Splits text into words as a POSIX shell would, line by line: blanks separate, single
// and double quotes group, backslash escapes outside single quotes (inside double quotes
// only \ " $ ` and the line break); no comments. A backslash at the end of a line joins
// the next line. `origin` names the source in error messages.
QStringList split_shell_words(const QString& text, const QString& origin = QString());

// Replaces each "@name" item (after the program name in argv[0]) by the words of that
// file. When anything was expanded, prints "romflash ..." with the resulting arguments.
// Throws OSFileError or ArgumentFileError.
QStringList expand_file_arguments(const QStringList& argv);

// Opens a file read-only, as the operating system sees it (a directory is refused too).
// Throws OSFileError.
std::shared_ptr<QFile> open_input_file(const std::string& filename);

// --flash_size: translates the old megabit names (with a printed warning) and checks the
// name against the sizes the chip families know, plus detect and keep when allowed.
struct FlashSizeAction {
    static std::vector<std::string> knownSizes(bool withDetectKeep);
    static std::string convert(const std::string& value, bool withDetectKeep);
};

// --spi-connection: SPI -> 0, HSPI -> 1, or five pins CLK,Q,D,HD,CS packed into one value.
struct SpiConnectionAction {
    static uint32_t convert(const std::string& value);
};

// The <address> <filename> pairs of write_flash and verify_flash: converted, opened, and
// checked for overlapping sectors. Returned in command-line order.
struct AddrFilenamePairAction {
    static std::vector<AddrFilename> convert(const std::vector<std::string>& values);
};

} // namespace romflash
