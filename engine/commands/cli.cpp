/*
 * Turns the command line into an Args record and prints usage and help, both from one table of
 * commands built on first use. parse_args hands the tokens to parseOrThrow, which scans the global
 * options up to the sub-command name and then gives the remaining tokens to that command's own
 * options and positional values. Within each parser the command line is applied first and
 * environment variables then fill in the options it did not give. Argument errors travel as
 * UsageError with a pointer to the command at fault, so that parse_args can print the right usage
 * before it throws ArgumentExit(2). A help option prints at once and throws ArgumentExit(0) from
 * inside the scan.
 */
#include "commands/cli.h"

#include "commands/conversions.h"
#include "commands/frontend.h"
#include "link/console.h"
#include "link/errors.h"
#include "link/util.h"

#include <QFile>
#include <cstdlib>
#include <functional>
#include <set>

namespace romflash {

namespace {

// Usage lines and descriptions wrap at this width; the help column gets what is left after
// kHelpColumn, 80 - 24 = 56 characters.
constexpr int kHelpWidth = 80;
constexpr int kHelpColumn = 24;

// The kind decides how scan consumes tokens and how usageItem and invocation print the option.
// Only Value options may have a value glued to a short name, as in -b9600.
enum class Kind {
    Flag, // no value
    Value, // exactly one value
    OptionalValue, // a value if one follows, else nothing is stored
    Help,
};

using ApplyFn = std::function<void(Args&, const std::string&)>;

// One table entry serves both parsing and help. scan tracks options by their address in the table,
// so the options vector of a command must not change once parsing can start.
struct Option {
    std::vector<std::string> names; // long name first; the first is used in usage lines
    Kind kind = Kind::Flag;
    std::string metavar;
    std::vector<std::string> choices;
    bool intChoices = false; // choices are decimal numbers, compared after conversion
    std::string help;
    std::string excludes; // first name of an option that cannot be combined with this one
    // Name of the environment variable; null means that the option has no environment default.
    const char* env = nullptr;
    ApplyFn apply; // command-line value, after the choices check
    ApplyFn applyEnv; // environment default; converts but checks no choices (null: apply)

    // Joins all names for error messages, for example "--baud/-b".
    std::string display() const
    {
        std::string s;
        for (size_t i = 0; i < names.size(); ++i)
            s += (i ? "/" : "") + names[i];
        return s;
    }
};

struct Positional {
    std::string name;
    std::string help;
    // Such an entry takes all values that are left, so it has to be the last positional of its
    // command; one after it would be reported as missing.
    bool many = false; // one or more values, all handed to apply at once
    std::function<void(Args&, const std::vector<std::string>&)> apply;
};

// The order of options and positionals is the order in usage and help, and for positionals also
// the order in which values are assigned.
struct Command {
    // formatUsage, formatHelp and scan recognise the main parser by this being empty, so a
    // sub-command must have a name.
    std::string name; // empty for the main parser
    std::string prog;
    std::string help; // the line in the main parser's sub-command list
    std::string description;
    std::vector<Option> options;
    std::vector<Positional> positionals;
    // Names of Args members, not option spellings. parseOrThrow copies them into Args::fields,
    // which is what Args::has answers from.
    std::vector<std::string> fields;
    // Runs before the sub-command's tokens are scanned, so both the command line and the
    // environment can override what it sets.
    std::function<void(Args&)> init; // sub-command defaults that differ from Args'
};

// Internal: an argument error, reported by parse_args with the usage of `cmd`.
struct UsageError {
    // Points into the static command table, so it stays valid while the exception unwinds the
    // stack.
    const Command* cmd;
    std::string message;
};

std::string quoted(const std::string& s)
{
    return "'" + s + "'";
}

// Gives for example "{no,yes}"; used as the placeholder of options with choices and for the
// sub-command list in the main usage.
std::string choicesMetavar(const std::vector<std::string>& choices)
{
    std::string s = "{";
    for (size_t i = 0; i < choices.size(); ++i)
        s += (i ? "," : "") + choices[i];
    return s + "}";
}

// Choices take precedence over metavar, which is why choice() can leave metavar empty.
std::string valueMetavar(const Option& o)
{
    return o.choices.empty() ? o.metavar : choicesMetavar(o.choices);
}

Option helpOption()
{
    Option o;
    o.names = { "-h", "--help" };
    o.kind = Kind::Help;
    o.help = "show this help message and exit";
    return o;
}

Option flag(std::vector<std::string> names, std::string help, std::function<void(Args&)> set)
{
    Option o;
    o.names = std::move(names);
    o.kind = Kind::Flag;
    o.help = std::move(help);
    // A flag has no value, so the wrapper drops the string that the common ApplyFn signature
    // passes; scan hands over an empty one.
    o.apply = [set](Args& a, const std::string&) { set(a); };
    return o;
}

Option value(std::vector<std::string> names, std::string metavar, std::string help, ApplyFn apply)
{
    Option o;
    o.names = std::move(names);
    o.kind = Kind::Value;
    o.metavar = std::move(metavar);
    o.help = std::move(help);
    o.apply = std::move(apply);
    return o;
}

// Only records the choices. The check is made by checkedChoice during the scan, so apply sees a
// listed value when it comes from the command line, but an environment default reaches it
// unchecked.
Option choice(std::vector<std::string> names, std::vector<std::string> choices, std::string help, ApplyFn apply)
{
    Option o;
    o.names = std::move(names);
    o.kind = Kind::Value;
    o.choices = std::move(choices);
    o.help = std::move(help);
    o.apply = std::move(apply);
    return o;
}

Option intChoice(std::vector<std::string> names, std::vector<std::string> choices, std::string help,
    std::function<void(Args&, int)> set)
{
    // The wrapper converts the text a second time: checkedChoice has already converted it to
    // compare it with the choices, but passes on a string.
    Option o = choice(std::move(names), std::move(choices), std::move(help),
        [set](Args& a, const std::string& v) { set(a, static_cast<int>(arg_decimal_int(v))); });
    o.intChoices = true;
    return o;
}

Positional positional(std::string name, std::string help, std::function<void(Args&, const std::string&)> set)
{
    Positional p;
    p.name = std::move(name);
    p.help = std::move(help);
    // front() relies on assignPositionals, which never calls apply with an empty vector.
    p.apply = [set](Args& a, const std::vector<std::string>& v) { set(a, v.front()); };
    return p;
}

Option spiConnectionOption()
{
    return value({ "--spi-connection", "-sc" }, "SPI_CONNECTION",
        "ESP32-only argument. Override default SPI Flash connection. Value can be SPI, HSPI or a "
        "comma-separated list of 5 I/O numbers to use for SPI flash (CLK,Q,D,HD,CS).",
        [](Args& a, const std::string& v) { a.spi_connection = SpiConnectionAction::convert(v); });
}

// --flash_freq, --flash_mode, --flash_size and --spi-connection. elf2image builds a
// header from scratch, so it has no keep/detect and concrete defaults of its own.
void addFlashGroup(Command& c, bool forImage)
{
    std::vector<std::string> freqs = { "keep", "40m", "26m", "20m", "80m" };
    std::vector<std::string> modes = { "keep", "qio", "qout", "dio", "dout" };
    // Dropping the first element removes "keep", so "keep" has to stay first in both lists.
    if (forImage) {
        freqs.erase(freqs.begin());
        modes.erase(modes.begin());
    }
    Option ff = choice({ "--flash_freq", "-ff" }, freqs, "SPI Flash frequency",
        [](Args& a, const std::string& v) { a.flash_freq = v; });
    ff.env = "ROMFLASH_FF";
    Option fm = choice(
        { "--flash_mode", "-fm" }, modes, "SPI Flash mode", [](Args& a, const std::string& v) { a.flash_mode = v; });
    fm.env = "ROMFLASH_FM";
    std::string sizeHelp
        = "SPI Flash size in MegaBytes (1MB, 2MB, 4MB, 8MB, 16M) plus ESP8266-only (256KB, 512KB, 2MB-c1, 4MB-c1)";
    if (!forImage)
        sizeHelp += ", detect, or keep";
    // Captured by value below, because the lambda lives on in the static table long after this
    // function has returned.
    const bool withDetectKeep = !forImage;
    Option fs
        = value({ "--flash_size", "-fs" }, "FLASH_SIZE", sizeHelp, [withDetectKeep](Args& a, const std::string& v) {
              a.flash_size = FlashSizeAction::convert(v, withDetectKeep);
          });
    fs.env = "ROMFLASH_FS";
    fs.applyEnv = [](Args& a, const std::string& v) { a.flash_size = v; }; // taken as is
    c.options.push_back(ff);
    c.options.push_back(fm);
    c.options.push_back(fs);
    c.options.push_back(spiConnectionOption());
    // The fields are registered together here since the four options are pushed directly and not
    // through addOption.
    for (const char* f : { "flash_freq", "flash_mode", "flash_size", "spi_connection" })
        c.fields.emplace_back(f);
}

// The help line doubles as the description at the top of the command's own help. The help option
// goes in first so that usage begins with [-h].
Command subcommand(const std::string& name, const std::string& help)
{
    Command c;
    c.name = name;
    c.prog = "romflash " + name;
    c.help = help;
    c.description = help;
    c.options.push_back(helpOption());
    return c;
}

// Registers the value and its Args field together. The order of these calls is the order in which
// the user has to type the values.
void addPositional(Command& c, Positional p, const char* field)
{
    c.positionals.push_back(std::move(p));
    c.fields.emplace_back(field);
}

void addOption(Command& c, Option o, const char* field)
{
    c.options.push_back(std::move(o));
    c.fields.emplace_back(field);
}

Positional addressArg(const char* help)
{
    return positional("address", help, [](Args& a, const std::string& v) { a.address = arg_auto_uint32(v); });
}

Positional sizeArg(const char* help)
{
    return positional("size", help, [](Args& a, const std::string& v) { a.size = arg_auto_uint32(v); });
}

Positional filenameArg(const char* help)
{
    return positional("filename", help, [](Args& a, const std::string& v) { a.filename = v; });
}

Positional valueArg(const char* help)
{
    return positional("value", help, [](Args& a, const std::string& v) { a.value = arg_auto_uint32(v); });
}

// Takes the whole flat list of addresses and file names in one call, since pairing them needs to
// see all of them. With this name usage reads "<address> <filename> [<address> <filename> ...]".
Positional addrFilenameArg(const char* help)
{
    Positional p;
    p.name = "<address> <filename>";
    p.help = help;
    p.many = true;
    p.apply = [](Args& a, const std::vector<std::string>& v) { a.addr_filename = AddrFilenamePairAction::convert(v); };
    return p;
}

Option noProgressOption()
{
    return flag({ "--no-progress", "-p" }, "Suppress progress output", [](Args& a) { a.no_progress = true; });
}

// The order here is the order in help, in the list of an "invalid choice" error and in
// subcommand_names(). Names must be unique, as find returns the first match. Option names only
// have to be unique within one command: -e is --erase-all in write_flash, --entrypoint in
// make_image and --version in elf2image.
std::vector<Command> buildSubcommands()
{
    std::vector<Command> cmds;

    {
        Command c = subcommand("load_ram", "Download an image to RAM and execute");
        addPositional(c, filenameArg("Firmware image"), "filename");
        cmds.push_back(c);
    }
    {
        Command c = subcommand("dump_mem", "Dump arbitrary memory to disk");
        addPositional(c, addressArg("Base address"), "address");
        addPositional(c, sizeArg("Size of region to dump"), "size");
        addPositional(c, filenameArg("Name of binary dump"), "filename");
        cmds.push_back(c);
    }
    {
        Command c = subcommand("read_mem", "Read arbitrary memory location");
        addPositional(c, addressArg("Address to read"), "address");
        cmds.push_back(c);
    }
    {
        Command c = subcommand("write_mem", "Read-modify-write to arbitrary memory location");
        addPositional(c, addressArg("Address to write"), "address");
        addPositional(c, valueArg("Value"), "value");
        addPositional(c,
            positional(
                "mask", "Mask of bits to write", [](Args& a, const std::string& v) { a.mask = arg_auto_uint32(v); }),
            "mask");
        cmds.push_back(c);
    }
    {
        Command c = subcommand("write_flash", "Write a binary blob to flash");
        addPositional(c, addrFilenameArg("Address followed by binary filename, separated by space"), "addr_filename");
        addOption(c,
            flag({ "--erase-all", "-e" }, "Erase all regions of flash (not just write areas) before programming",
                [](Args& a) { a.erase_all = true; }),
            "erase_all");
        addFlashGroup(c, false);
        addOption(c, noProgressOption(), "no_progress");
        addOption(c,
            flag({ "--verify" },
                "Verify just-written data on flash (mostly superfluous, data is read back during flashing)",
                [](Args& a) { a.verify = true; }),
            "verify");
        addOption(c, flag({ "--encrypt" }, "Encrypt before write ", [](Args& a) { a.encrypt = true; }), "encrypt");
        addOption(c,
            flag({ "--ignore-flash-encryption-efuse-setting" }, "Ignore flash encryption efuse settings ",
                [](Args& a) { a.ignore_flash_encryption_efuse_setting = true; }),
            "ignore_flash_encryption_efuse_setting");
        // The two flags store into separate members: --compress sets the optional compress and
        // --no-compress sets no_compress. With neither given compress stays unset, so later code
        // can tell "not asked" from an explicit choice.
        Option z = flag({ "--compress", "-z" }, "Compress data in transfer (default unless --no-stub is specified)",
            [](Args& a) { a.compress = true; });
        // Each option names the other by its first name, so the conflict is found in whichever
        // order they are typed. Renaming one of them means changing the excludes of the other.
        z.excludes = "--no-compress";
        Option u = flag({ "--no-compress", "-u" },
            "Disable data compression during transfer (default if --no-stub is specified)",
            [](Args& a) { a.no_compress = true; });
        u.excludes = "--compress";
        addOption(c, z, "compress");
        addOption(c, u, "no_compress");
        cmds.push_back(c);
    }
    cmds.push_back(subcommand("run", "Run application code in flash"));
    {
        Command c = subcommand("image_info", "Dump headers from an application image");
        addPositional(c, filenameArg("Image file to parse"), "filename");
        cmds.push_back(c);
    }
    {
        Command c = subcommand("make_image", "Create an application image from binary files");
        addPositional(c, positional("output", "Output image file", [](Args& a, const std::string& v) { a.output = v; }),
            "output");
        // segfile and segaddr append, so both options may be repeated. Each list keeps its own
        // order: "-f a -a 0 -f b -a 4" gives files {a, b} and addresses {0, 4}. Nothing here
        // compares their lengths.
        addOption(c,
            value({ "--segfile", "-f" }, "SEGFILE", "Segment input file",
                [](Args& a, const std::string& v) { a.segfile.push_back(v); }),
            "segfile");
        addOption(c,
            value({ "--segaddr", "-a" }, "SEGADDR", "Segment base address",
                [](Args& a, const std::string& v) { a.segaddr.push_back(arg_auto_uint32(v)); }),
            "segaddr");
        addOption(c,
            value({ "--entrypoint", "-e" }, "ENTRYPOINT", "Address of entry point",
                [](Args& a, const std::string& v) { a.entrypoint = arg_auto_uint32(v); }),
            "entrypoint");
        cmds.push_back(c);
    }
    {
        Command c = subcommand("elf2image", "Create an application image from ELF file");
        addPositional(
            c, positional("input", "Input ELF file", [](Args& a, const std::string& v) { a.input = v; }), "input");
        addOption(c,
            value({ "--output", "-o" }, "OUTPUT",
                "Output filename prefix (for version 1 image), or filename (for version 2 single image)",
                [](Args& a, const std::string& v) { a.output_prefix = v; }),
            "output_prefix");
        addOption(c,
            intChoice(
                { "--version", "-e" }, { "1", "2" }, "Output image version", [](Args& a, int v) { a.version = v; }),
            "version");
        addOption(c,
            intChoice({ "--min-rev", "-r" }, { "0", "1", "2", "3" }, "Minimum chip revision",
                [](Args& a, int v) { a.min_rev = v; }),
            "min_rev");
        addOption(c,
            flag({ "--secure-pad" }, "Pad image so once signed it will end on a 64KB boundary. For ESP32 images only.",
                [](Args& a) { a.secure_pad = true; }),
            "secure_pad");
        addOption(c,
            value({ "--elf-sha256-offset" }, "ELF_SHA256_OFFSET",
                "If set, insert SHA256 hash (32 bytes) of the input ELF file at specified offset in the "
                "binary.",
                [](Args& a, const std::string& v) { a.elf_sha256_offset = arg_auto_uint32(v); }),
            "elf_sha256_offset");
        addFlashGroup(c, true);
        // Replaces Args' "keep", "keep" and "detect", which the image form of the flash options
        // does not offer.
        c.init = [](Args& a) {
            a.flash_freq = "40m";
            a.flash_mode = "qio";
            a.flash_size = "1MB";
        };
        cmds.push_back(c);
    }
    cmds.push_back(subcommand("read_mac", "Read MAC address from OTP ROM"));
    cmds.push_back(subcommand("chip_id", "Read Chip ID from OTP ROM"));
    {
        Command c = subcommand("flash_id", "Read SPI flash manufacturer and device ID");
        addOption(c, spiConnectionOption(), "spi_connection");
        cmds.push_back(c);
    }
    {
        Command c = subcommand("read_flash_status", "Read SPI flash status register");
        addOption(c, spiConnectionOption(), "spi_connection");
        // Without this option Args' default of 2 bytes applies.
        addOption(c,
            intChoice(
                { "--bytes" }, { "1", "2", "3" }, "Number of bytes to read (1-3)", [](Args& a, int v) { a.bytes = v; }),
            "bytes");
        cmds.push_back(c);
    }
    {
        Command c = subcommand("write_flash_status", "Write SPI flash status register");
        addPositional(c, valueArg("New value"), "value");
        addOption(c, spiConnectionOption(), "spi_connection");
        addOption(c,
            flag({ "--non-volatile" }, "Write non-volatile bits (use with caution)",
                [](Args& a) { a.non_volatile = true; }),
            "non_volatile");
        addOption(c,
            intChoice({ "--bytes" }, { "1", "2", "3" }, "Number of status bytes to write (1-3)",
                [](Args& a, int v) { a.bytes = v; }),
            "bytes");
        cmds.push_back(c);
    }
    {
        Command c = subcommand("read_flash", "Read SPI flash content");
        addPositional(c, addressArg("Start address"), "address");
        addPositional(c, sizeArg("Size of region to dump"), "size");
        addPositional(c, filenameArg("Name of binary dump"), "filename");
        addOption(c, spiConnectionOption(), "spi_connection");
        addOption(c, noProgressOption(), "no_progress");
        cmds.push_back(c);
    }
    {
        Command c = subcommand("verify_flash", "Verify a binary blob against flash");
        addPositional(
            c, addrFilenameArg("Address and binary file to verify there, separated by space"), "addr_filename");
        addOption(c,
            choice({ "--diff", "-d" }, { "no", "yes" }, "Show differences",
                [](Args& a, const std::string& v) { a.diff = v; }),
            "diff");
        addFlashGroup(c, false);
        cmds.push_back(c);
    }
    {
        Command c = subcommand("erase_flash", "Perform Chip Erase on SPI flash");
        addOption(c, spiConnectionOption(), "spi_connection");
        cmds.push_back(c);
    }
    {
        Command c = subcommand("erase_region", "Erase a region of the flash");
        addPositional(c, addressArg("Start address (must be multiple of 4096)"), "address");
        addPositional(c, sizeArg("Size of region to erase (must be multiple of 4096)"), "size");
        addOption(c, spiConnectionOption(), "spi_connection");
        cmds.push_back(c);
    }
    cmds.push_back(subcommand("version", "Print romflash version"));
    return cmds;
}

// Leaves name empty, which marks the main parser. Its short names may recur in sub-commands,
// because position decides: -p before the sub-command name is the port, while after write_flash it
// is --no-progress.
Command buildMain()
{
    Command c;
    c.prog = "romflash";
    c.description = strfmt("romflash v%s - ESP8266 ROM Bootloader Utility", ROMFLASH_VERSION);
    c.options.push_back(helpOption());

    Option chip = choice({ "--chip", "-c" }, { "auto", "esp8266", "esp32" }, "Target chip type",
        [](Args& a, const std::string& v) { a.chip = v; });
    chip.env = "ROMFLASH_CHIP";
    Option port
        = value({ "--port", "-p" }, "PORT", "Serial port device", [](Args& a, const std::string& v) { a.port = v; });
    port.env = "ROMFLASH_PORT";
    Option baud = value({ "--baud", "-b" }, "BAUD", "Serial port baud rate used when flashing/reading",
        [](Args& a, const std::string& v) { a.baud = arg_auto_int(v); });
    // The variable goes through the same apply as the option, so its text is converted to a number
    // in the same way and a rejected value is reported as an error of --baud/-b.
    baud.env = "ROMFLASH_BAUD";
    Option before = choice({ "--before" }, { "default_reset", "no_reset", "no_reset_no_sync" },
        "What to do before connecting to the chip", [](Args& a, const std::string& v) { a.before = v; });
    before.env = "ROMFLASH_BEFORE";
    Option after = choice({ "--after", "-a" }, { "hard_reset", "soft_reset", "no_reset" },
        "What to do after romflash is finished", [](Args& a, const std::string& v) { a.after = v; });
    after.env = "ROMFLASH_AFTER";
    Option vddsdio = choice({ "--override-vddsdio" }, { "1.8V", "1.9V", "OFF" },
        "Override ESP32 VDDSDIO internal voltage regulator (use with care)",
        [](Args& a, const std::string& v) { a.override_vddsdio = v; });
    // choice() builds a Value option; changing the kind makes the value optional, and usage shows
    // "[--override-vddsdio [{1.8V,1.9V,OFF}]]". Given without a value, the option stores nothing.
    vddsdio.kind = Kind::OptionalValue;

    c.options.push_back(chip);
    c.options.push_back(port);
    c.options.push_back(baud);
    c.options.push_back(before);
    c.options.push_back(after);
    c.options.push_back(flag({ "--no-stub" },
        "Disable launching the flasher stub, only talk to ROM bootloader. Some features will not "
        "be available.",
        [](Args& a) { a.no_stub = true; }));
    c.options.push_back(flag(
        { "--trace", "-t" }, "Enable trace-level output of romflash interactions.", [](Args& a) { a.trace = true; }));
    c.options.push_back(vddsdio);
    return c;
}

// Owns the whole table. Options, commands and errors are passed around as pointers into it, so it
// must not be modified after construction.
struct Parsers {
    Command main = buildMain();
    std::vector<Command> subs = buildSubcommands();
    std::vector<std::string> names;

    // main and subs are already built by their member initialisers here, so names can be collected
    // from subs in table order.
    Parsers()
    {
        for (const Command& c : subs)
            names.push_back(c.name);
    }

    // Matches the full name only, with no abbreviations; null means that the word is not a
    // sub-command.
    const Command* find(const std::string& name) const
    {
        for (const Command& c : subs)
            if (c.name == name)
                return &c;
        return nullptr;
    }
};

const Parsers& parsers()
{
    // Built on the first call and kept until the program ends. buildMain and buildSubcommands must
    // not call parsers() themselves, as that would re-enter this initialisation.
    static const Parsers p;
    return p;
}

// ---- help text ----

// Greedy word wrap of `text` into lines of at most `width` characters.
std::vector<std::string> wrapWords(const std::string& text, size_t width)
{
    std::vector<std::string> lines;
    std::string line;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ')
            ++j;
        // No word after the spaces means that the text ended in blanks.
        if (j == i)
            break;
        const std::string word = text.substr(i, j - i);
        // The 1 is the joining space. A word longer than width is not split: it starts a line of
        // its own and runs over. Runs of spaces collapse to one.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        i = j;
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

std::string usageItem(const Option& o)
{
    switch (o.kind) {
    case Kind::Help:
        return "[-h]";
    case Kind::Flag:
        return "[" + o.names.front() + "]";
    case Kind::Value:
        return "[" + o.names.front() + " " + valueMetavar(o) + "]";
    case Kind::OptionalValue:
        return "[" + o.names.front() + " [" + valueMetavar(o) + "]]";
    }
    // Each Kind returns inside the switch; this gives the function a result on the path behind it.
    return std::string();
}

std::string formatUsage(const Command& cmd)
{
    std::vector<std::string> items;
    for (const Option& o : cmd.options)
        items.push_back(usageItem(o));
    // The main parser has no Positional entries; the sub-command name and its arguments are shown
    // by these two made-up items instead.
    if (cmd.name.empty()) {
        items.push_back(choicesMetavar(parsers().names));
        items.push_back("...");
    }
    for (const Positional& p : cmd.positionals)
        items.push_back(p.many ? p.name + " [" + p.name + " ...]" : p.name);

    const std::string prefix = "usage: " + cmd.prog + " ";
    // Continuation lines align under the first item; for the main parser "usage: romflash " makes
    // that 16 spaces.
    const std::string indent(prefix.size(), ' ');
    std::string out = prefix;
    size_t lineLength = prefix.size();
    bool first = true;
    for (const std::string& item : items) {
        // Items are never broken inside, so "[--baud BAUD]" stays together. A line may fill
        // exactly 80 characters. Because the first item on a line skips this test, an item too
        // long for any line, such as the sub-command list, overflows instead of producing empty
        // lines.
        if (!first && lineLength + 1 + item.size() > static_cast<size_t>(kHelpWidth)) {
            out += "\n" + indent;
            lineLength = indent.size();
            first = true;
        }
        if (!first) {
            out += " ";
            ++lineLength;
        }
        out += item;
        lineLength += item.size();
        first = false;
    }
    return out + "\n";
}

// One entry of a help section: the invocation, then the help text in its own column.
std::string helpEntry(const std::string& invocation, const std::string& help, int indent = 2)
{
    std::string out = std::string(indent, ' ') + invocation;
    // The help text wraps at 56 characters; an empty help leaves just the invocation.
    const std::vector<std::string> lines = wrapWords(help, kHelpWidth - kHelpColumn);
    if (lines.empty())
        return out + "\n";
    const std::string pad(kHelpColumn, ' ');
    // Two spaces at least must separate the invocation from the help column, so it may be up to 22
    // characters long, indent included. "    write_flash_status" is exactly 22 and keeps its help
    // on the same line; anything longer moves the help to the next line.
    if (static_cast<int>(out.size()) <= kHelpColumn - 2)
        out += std::string(kHelpColumn - out.size(), ' ') + lines.front() + "\n";
    else
        out += "\n" + pad + lines.front() + "\n";
    for (size_t i = 1; i < lines.size(); ++i)
        out += pad + lines[i] + "\n";
    return out;
}

// Repeats the placeholder after each name, as in "--baud BAUD, -b BAUD".
std::string invocation(const Option& o)
{
    std::string s;
    for (size_t i = 0; i < o.names.size(); ++i) {
        s += (i ? ", " : "") + o.names[i];
        if (o.kind == Kind::Value)
            s += " " + valueMetavar(o);
        else if (o.kind == Kind::OptionalValue)
            s += " [" + valueMetavar(o) + "]";
    }
    return s;
}

std::string formatHelp(const Command& cmd)
{
    std::string out = formatUsage(cmd);
    if (!cmd.description.empty()) {
        out += "\n";
        for (const std::string& line : wrapWords(cmd.description, kHelpWidth))
            out += line + "\n";
    }
    if (cmd.name.empty() || !cmd.positionals.empty()) {
        out += "\npositional arguments:\n";
        if (cmd.name.empty()) {
            // The full list in braces comes first, then each sub-command indented by 4 instead of
            // 2 so that it reads as a member of that list.
            out += helpEntry(choicesMetavar(parsers().names), "Run romflash {command} -h for additional help");
            for (const Command& sub : parsers().subs)
                out += helpEntry(sub.name, sub.help, 4);
        }
        for (const Positional& p : cmd.positionals)
            out += helpEntry(p.name, p.help);
    }
    out += "\noptions:\n";
    for (const Option& o : cmd.options)
        out += helpEntry(invocation(o), o.help);
    return out;
}

// ---- parsing ----

bool looksLikeOption(const std::string& token)
{
    // "-" alone is a value (a file name), and "-5" a negative number.
    return token.size() > 1 && token[0] == '-' && !(token[1] >= '0' && token[1] <= '9');
}

// Exact comparison only, so an abbreviation such as "--ba" is not accepted for --baud.
const Option* findByName(const Command& cmd, const std::string& name)
{
    for (const Option& o : cmd.options)
        for (const std::string& n : o.names)
            if (n == name)
                return &o;
    return nullptr;
}

// Finds the option a token names, splitting off a value written into the same token
// ("--baud=9600", "-b9600", "-fs=4MB").
const Option* matchOption(const Command& cmd, const std::string& token, std::optional<std::string>& inlineValue)
{
    // The whole token is tried first, so an exact name wins over any reading of it as a shorter
    // name with a value attached. inlineValue stays unset then.
    if (const Option* o = findByName(cmd, token))
        return o;
    const size_t eq = token.find('=');
    // Splits at the first '=', so a value may itself contain one. "--port=" yields an inline value
    // that is empty but present, which scan treats differently from none.
    if (eq != std::string::npos) {
        if (const Option* o = findByName(cmd, token.substr(0, eq))) {
            inlineValue = token.substr(eq + 1);
            return o;
        }
    }
    // Reached also by tokens with '=' whose left part is no option: "-pname=x" is not "-pname" but
    // -p with the value "name=x".
    if (token.compare(0, 2, "--") != 0) {
        // Short option with its value attached: the longest short name that prefixes the token.
        const Option* best = nullptr;
        size_t bestLength = 0;
        for (const Option& o : cmd.options) {
            // Flags cannot be bundled: "-zu" matches nothing and ends as an unrecognized argument.
            if (o.kind != Kind::Value)
                continue;
            for (const std::string& n : o.names) {
                // The token must be longer than the name, so an attached value is never empty
                // here. Taking the longest name keeps the result independent of table order should
                // one short name begin another.
                if (n.compare(0, 2, "--") != 0 && n.size() > bestLength && token.size() > n.size()
                    && token.compare(0, n.size(), n) == 0) {
                    best = &o;
                    bestLength = n.size();
                }
            }
        }
        if (best) {
            inlineValue = token.substr(bestLength);
            return best;
        }
    }
    return nullptr;
}

// Being noreturn lets checkedChoice end with this call without a return. cmd is kept by address,
// so it has to be a command of the static table.
[[noreturn]] void argumentError(const Command& cmd, const std::string& argument, const std::string& message)
{
    throw UsageError { &cmd, "argument " + argument + ": " + message };
}

// Checks a command-line value against the option's choices; returns the value to store.
std::string checkedChoice(const Command& cmd, const Option& o, const std::string& v)
{
    if (o.choices.empty())
        return v;
    std::string key = v;
    std::string shown = quoted(v);
    std::string list;
    for (size_t i = 0; i < o.choices.size(); ++i)
        list += (i ? ", " : "") + (o.intChoices ? o.choices[i] : quoted(o.choices[i]));
    // Numbers are compared in the spelling of std::to_string, so the choices must be written that
    // way too. For --bytes 4 the key is "4" and the message reads "invalid choice: 4 (choose from
    // 1, 2, 3)", without the quotes that text choices get.
    if (o.intChoices) {
        try {
            key = std::to_string(arg_decimal_int(v));
        } catch (const ArgumentValueError& e) {
            argumentError(cmd, o.display(), e.what());
        }
        shown = key;
    }
    for (const std::string& c : o.choices)
        if (c == key)
            return key;
    argumentError(cmd, o.display(), "invalid choice: " + shown + " (choose from " + list + ")");
}

// Gives a conversion failure the option's name and the command's usage. Other exceptions pass
// through unchanged. Command-line values and environment defaults both come this way.
void applyValue(const Command& cmd, const Option& o, const ApplyFn& fn, Args& args, const std::string& v)
{
    try {
        fn(args, v);
    } catch (const ArgumentValueError& e) {
        argumentError(cmd, o.display(), e.what());
    }
}

std::string envValue(const char* name)
{
    const char* v = std::getenv(name);
    // An unset variable and an empty one give the same result, and applyEnvDefaults skips both.
    return v ? std::string(v) : std::string();
}

// Environment defaults of the options that the command line did not give.
void applyEnvDefaults(const Command& cmd, const std::set<const Option*>& seen, Args& args)
{
    for (const Option& o : cmd.options) {
        // seen holds addresses of table entries, so an option given under any of its names counts.
        // It must come from the scan of this same cmd.
        if (!o.env || seen.count(&o))
            continue;
        const std::string v = envValue(o.env);
        if (v.empty())
            continue;
        // Calls the function directly and not through checkedChoice, so only the conversion inside
        // it can reject the value.
        applyValue(cmd, o, o.applyEnv ? o.applyEnv : o.apply, args, v);
    }
}

// Reads options and positional values of one parser. For the main parser it stops at the
// first positional value, the sub-command name, and returns its index; otherwise it
// returns tokens.size() with every positional value collected.
int scan(const Command& cmd, const std::vector<std::string>& tokens, int from, Args& args,
    std::set<const Option*>& seen, std::vector<std::string>& positionals)
{
    const bool isMain = cmd.name.empty();
    bool onlyPositional = false;
    const int n = static_cast<int>(tokens.size());
    for (int i = from; i < n; ++i) {
        const std::string& token = tokens[i];
        // Only the first "--" is a separator; a later one is an ordinary value. The effect ends
        // with this scan, so a "--" before the sub-command name does not carry over to the
        // sub-command's tokens.
        if (!onlyPositional && token == "--") {
            onlyPositional = true;
            continue;
        }
        if (onlyPositional || !looksLikeOption(token)) {
            // Leaves the token unconsumed; parseOrThrow looks up the name at this index and
            // resumes one behind it.
            if (isMain)
                return i;
            positionals.push_back(token);
            continue;
        }

        std::optional<std::string> inlineValue;
        const Option* o = matchOption(cmd, token, inlineValue);
        if (!o)
            throw UsageError { &cmd, "unrecognized arguments: " + token };
        // Runs before the insert and looks only at the options typed so far in this parser. An
        // option may be repeated: its apply runs again, so a plain member keeps the last value.
        for (const Option* other : seen)
            if (!o->excludes.empty() && other->names.front() == o->excludes)
                argumentError(cmd, o->display(), "not allowed with argument " + other->display());
        seen.insert(o);

        switch (o->kind) {
        case Kind::Help:
            if (inlineValue)
                argumentError(cmd, o->display(), "ignored explicit argument " + quoted(*inlineValue));
            // Help acts as soon as it is reached, so missing positional values do not matter, but
            // an error in an earlier token is reported first.
            print(formatHelp(cmd));
            throw ArgumentExit(0);
        case Kind::Flag:
            if (inlineValue)
                argumentError(cmd, o->display(), "ignored explicit argument " + quoted(*inlineValue));
            o->apply(args, std::string());
            break;
        case Kind::Value: {
            std::string v;
            // An inline value is taken whatever it looks like: "--port=-x" works, while "--port
            // -x" fails because the next token reads as an option. A separate "-5" is accepted as
            // a value.
            if (inlineValue) {
                v = *inlineValue;
            } else if (i + 1 < n && tokens[i + 1] != "--" && !looksLikeOption(tokens[i + 1])) {
                // Advancing i consumes the value, so the loop does not see it again as a
                // positional.
                v = tokens[++i];
            } else {
                argumentError(cmd, o->display(), "expected one argument");
            }
            applyValue(cmd, *o, o->apply, args, checkedChoice(cmd, *o, v));
            break;
        }
        case Kind::OptionalValue: {
            // A following word is this option's value unless it names a sub-command.
            std::optional<std::string> v = inlineValue;
            if (!v && i + 1 < n && tokens[i + 1] != "--" && !looksLikeOption(tokens[i + 1])) {
                // In "--override-vddsdio chip_id" the word stays in place as the sub-command and
                // nothing is stored. In "--override-vddsdio 1.8V chip_id" it is the value. A word
                // that is neither fails the choices check.
                const bool isSubcommand = isMain && parsers().find(tokens[i + 1]) != nullptr;
                if (!isSubcommand)
                    v = tokens[++i];
            }
            if (v)
                applyValue(cmd, *o, o->apply, args, checkedChoice(cmd, *o, *v));
            break;
        }
        }
    }
    // For the main parser this means that no sub-command name was found.
    return n;
}

// Hands the values out in declaration order. Conversion errors surface as they occur, then missing
// names are reported together, and surplus values last.
void assignPositionals(const Command& cmd, const std::vector<std::string>& values, Args& args)
{
    size_t next = 0;
    std::vector<std::string> missing;
    for (const Positional& p : cmd.positionals) {
        std::vector<std::string> taken;
        if (p.many) {
            // With nothing left this is an empty range, so the entry is reported as missing.
            taken.assign(values.begin() + static_cast<long>(std::min(next, values.size())), values.end());
            next = values.size();
        } else if (next < values.size()) {
            taken.push_back(values[next++]);
        }
        if (taken.empty()) {
            // Collected instead of thrown, so one message lists them all: dump_mem with only an
            // address reports "size, filename".
            missing.push_back(p.name);
            continue;
        }
        try {
            p.apply(args, taken);
        } catch (const ArgumentValueError& e) {
            argumentError(cmd, p.name, e.what());
        }
    }
    if (!missing.empty()) {
        std::string list;
        for (size_t i = 0; i < missing.size(); ++i)
            list += (i ? ", " : "") + missing[i];
        throw UsageError { &cmd, "the following arguments are required: " + list };
    }
    // Reached only when each positional got its value, for example by read_mem with two addresses;
    // the second is then unrecognized.
    if (next < values.size()) {
        std::string extra;
        for (size_t i = next; i < values.size(); ++i)
            extra += (i > next ? " " : "") + values[i];
        throw UsageError { &cmd, "unrecognized arguments: " + extra };
    }
}

Args parseOrThrow(const std::vector<std::string>& tokens)
{
    const Parsers& p = parsers();
    Args args;
    std::set<const Option*> seenMain;
    // Stays empty, since the main scan returns at the first positional value.
    std::vector<std::string> unused;
    const int subIndex = scan(p.main, tokens, 0, args, seenMain, unused);
    // Done before the sub-command is looked at, so the global defaults are also present in a
    // result without one, and a rejected variable is reported before an unknown sub-command.
    applyEnvDefaults(p.main, seenMain, args);
    if (subIndex >= static_cast<int>(tokens.size()))
        return args; // no sub-command

    const std::string& name = tokens[subIndex];
    const Command* sub = p.find(name);
    if (!sub) {
        std::string list;
        for (size_t i = 0; i < p.names.size(); ++i)
            list += (i ? ", " : "") + quoted(p.names[i]);
        argumentError(p.main, "operation", "invalid choice: " + quoted(name) + " (choose from " + list + ")");
    }
    args.operation = name;
    args.fields.insert(sub->fields.begin(), sub->fields.end());
    // Must come before the scan below, or these defaults would overwrite what the user typed.
    if (sub->init)
        sub->init(args);

    std::set<const Option*> seenSub;
    std::vector<std::string> positionals;
    scan(*sub, tokens, subIndex + 1, args, seenSub, positionals);
    assignPositionals(*sub, positionals, args);
    // Comes last and needs seenSub complete. For elf2image with ROMFLASH_FM set, init stores
    // "qio", the variable replaces it, and a typed --flash_mode would have kept the variable out.
    applyEnvDefaults(*sub, seenSub, args);
    return args;
}

} // namespace

// Scanning starts at index 0, so argv must not include the program name. The result has no
// operation when no sub-command was given; the caller has to handle that case.
Args parse_args(const QStringList& argv)
{
    std::vector<std::string> tokens;
    tokens.reserve(static_cast<size_t>(argv.size()));
    for (const QString& s : argv)
        tokens.push_back(s.toStdString());
    try {
        // Only UsageError is caught below; the ArgumentExit(0) thrown for help goes straight to
        // the caller.
        return parseOrThrow(tokens);
    } catch (const UsageError& e) {
        // Files opened for address/file pairs were released with the partial Args.
        eprint(formatUsage(*e.cmd));
        eprintln(e.cmd->prog + ": error: " + e.message);
        // Replaces the internal error once it has been printed, so callers only need to know
        // ArgumentExit and its status.
        throw ArgumentExit(2);
    }
}

// The reference is to the static table, in help order, and stays valid until the program ends.
const std::vector<std::string>& subcommand_names()
{
    return parsers().names;
}

// Prints the same text as -h before a sub-command, but returns instead of throwing.
void print_help()
{
    print(formatHelp(parsers().main));
}

} // namespace romflash
