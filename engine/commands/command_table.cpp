/*
 * Builds the grammar of the command line as data and ties each sub-command to the function that
 * carries it out. buildSubcommands() pairs a Command, whose callbacks store parsed text in Args,
 * with a handler; buildMain() describes the global options; Table splits the pairs into one Parser
 * and a map from name to handler. The table is built once, on first use, and only read afterwards.
 * parse_args() runs the parser over the tokens and turns a usage error into printed text and an
 * exit code, and find_handler() looks up the function for a sub-command name. The callbacks do no
 * chip work, but --reuse already opens its file during parsing.
 */
#include "commands/command_table.h"

#include "base/chipdefs.h"
#include "commands/cli_console.h"
#include "base/text.h"
#include "commands/argparse.h"
#include "commands/argument_exit.h"
#include "commands/conversions.h"
#include "commands/frontend.h"
#include "commands/help.h"
#include "commands/image_commands.h"
#include "commands/operations.h"

#include <QString>
#include <map>

namespace romflash {

namespace {

using namespace cli;

// Keeps a sub-command's grammar beside its handler while the list is built. Table separates the
// two again, and from then on command.name is the only link between them.
struct Entry {
    Command command;
    SubcommandHandler handler;
};

// Wraps an operation that needs a connected chip. The chip slot of the handler is filled and the
// file slot is null, the reverse of onFiles(), so the filled slot tells which kind of call to
// make.
SubcommandHandler onChip(std::function<void(ESPLoader&, Args&)> op)
{
    return { std::move(op), nullptr };
}

// A chip operation that writes its result to args.filename.
SubcommandHandler onChipToFile(std::function<void(ESPLoader&, Args&)> op)
{
    // The third member marks args.filename as an output. load_ram also has a filename but reads
    // from it, so it uses onChip() and leaves the mark at its default.
    return { std::move(op), nullptr, true };
}

// Wraps an operation that takes only Args, such as image_info or version, and so can run without
// an ESPLoader.
SubcommandHandler onFiles(std::function<void(Args&)> op)
{
    return { nullptr, std::move(op) };
}

// Shared by each sub-command that offers the option. The text goes through
// SpiConnectionAction::convert() before it is stored, so a.spi_connection holds the converted
// form, not the raw argument.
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
    // "keep" has to stay first in both lists, because the image variant removes it by position
    // with erase(begin()). For elf2image the frequencies left are 40m, 26m, 20m and 80m.
    std::vector<std::string> freqs = { "keep", "40m", "26m", "20m", "80m" };
    std::vector<std::string> modes = { "keep", "qio", "qout", "dio", "dout" };
    if (forImage) {
        freqs.erase(freqs.begin());
        modes.erase(modes.begin());
    }
    Option ff = choice({ "--flash_freq", "-ff" }, freqs, "SPI Flash frequency",
        [](Args& a, const std::string& v) { a.flash_freq = v; });
    // The environment name is set before the option is pushed below: push_back() stores a copy, so
    // a change to the local variable after that would not reach the command.
    ff.env = "ROMFLASH_FF";
    Option fm = choice(
        { "--flash_mode", "-fm" }, modes, "SPI Flash mode", [](Args& a, const std::string& v) { a.flash_mode = v; });
    fm.env = "ROMFLASH_FM";
    std::string sizeHelp
        = "SPI Flash size in MegaBytes (1MB, 2MB, 4MB, 8MB, 16M) plus ESP8266-only (256KB, 512KB, 2MB-c1, 4MB-c1)";
    if (!forImage)
        sizeHelp += ", detect, or keep";
    // Captured by value in the callback below, which is stored in the option and runs long after
    // this function has returned; a reference to a local or a parameter would dangle by then.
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
    // These options were pushed directly and not through addOption(), so their Args field names
    // are recorded here. An option added to the group needs its field name in this list too.
    for (const char* f : { "flash_freq", "flash_mode", "flash_size", "spi_connection" })
        c.fields.emplace_back(f);
}

// Starts a sub-command with the parts they all share. prog includes the program name, so errors
// for read_mem begin with "romflash read_mem", and the help option is the first in the list. The
// same text serves as the short help and as the description.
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

// Positionals are kept in the order of the calls, so the calls must follow the order of the words
// on the command line: dump_mem adds address, size, filename. Swapping two calls changes what
// users have to type.
void addPositional(Command& c, Positional p, const char* field)
{
    c.positionals.push_back(std::move(p));
    c.fields.emplace_back(field);
}

// `field` names the Args member that the callback fills, which need not match the option's own
// name: elf2image's --output stores into output_prefix and passes that name.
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

// Takes the whole run of address and filename words as one positional. With `many` set, apply
// receives all the words in one vector, so "0x0 boot.bin 0x1000 app.bin" reaches
// AddrFilenamePairAction::convert() as four strings, to be paired there.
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

// Each block builds one Command and pushes it with its handler. The order of the blocks is the
// order of the parser's command list. Short options belong to their own command, so a letter can
// be reused: -e is --erase-all in write_flash, --entrypoint in make_image and --version in
// elf2image.
std::vector<Entry> buildSubcommands()
{
    std::vector<Entry> cmds;

    {
        Command c = subcommand("load_ram", "Download an image to RAM and execute");
        addPositional(c, filenameArg("Firmware image"), "filename");
        cmds.push_back({ c, onChip(load_ram) });
    }
    {
        Command c = subcommand("dump_mem", "Dump arbitrary memory to disk");
        addPositional(c, addressArg("Base address"), "address");
        addPositional(c, sizeArg("Size of region to dump"), "size");
        addPositional(c, filenameArg("Name of binary dump"), "filename");
        cmds.push_back({ c, onChipToFile(dump_mem) });
    }
    {
        Command c = subcommand("read_mem", "Read arbitrary memory location");
        addPositional(c, addressArg("Address to read"), "address");
        cmds.push_back({ c, onChip(read_mem) });
    }
    {
        Command c = subcommand("write_mem", "Read-modify-write to arbitrary memory location");
        addPositional(c, addressArg("Address to write"), "address");
        addPositional(c, valueArg("Value"), "value");
        // Built in place because no other sub-command takes a mask. Being added last, it is the
        // third word after write_mem, behind address and value.
        addPositional(c,
            positional(
                "mask", "Mask of bits to write", [](Args& a, const std::string& v) { a.mask = arg_auto_uint32(v); }),
            "mask");
        cmds.push_back({ c, onChip(write_mem) });
    }
    {
        Command c = subcommand("write_flash", "Write a binary blob to flash");
        addPositional(c, addrFilenameArg("Address followed by binary filename, separated by space"), "addr_filename");
        addOption(c,
            flag({ "--erase-all", "-e" }, "Erase all regions of flash (not just write areas) before programming",
                [](Args& a) { a.erase_all = true; }),
            "erase_all");
        addOption(c,
            flag({ "--erase-used" },
                "Leave the whole flash erased before programming, as --erase-all does, but erase only the 64 KB "
                "blocks that are not blank already",
                [](Args& a) { a.erase_used = true; }),
            "erase_used");
        addOption(c,
            flag({ "--skip-unchanged" },
                "Compare the flash with each file by MD5 first and write only the sectors that differ",
                [](Args& a) { a.skip_unchanged = true; }),
            "skip_unchanged");
        addOption(c,
            choice({ "--compressor" }, { "zlib", "libdeflate" },
                "Deflate encoder of compressed writes: zlib at level 9, or libdeflate at level 12 (fewer bytes to "
                "send, "
                "and no slower)",
                [](Args& a, const std::string& v) { a.compressor = v; }),
            "compressor");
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
        Option z = flag({ "--compress", "-z" }, "Compress data in transfer (default unless --no-stub is specified)",
            [](Args& a) { a.compress = true; });
        // Each of the two options names the other by its long form, so the exclusion is declared
        // from both sides. Renaming either long option means changing the other's excludes string
        // as well. Like env, excludes must be set before addOption() takes its copy.
        z.excludes = "--no-compress";
        Option u = flag({ "--no-compress", "-u" },
            "Disable data compression during transfer (default if --no-stub is specified)",
            [](Args& a) { a.no_compress = true; });
        // The two switches set separate fields, compress and no_compress, so the operation can
        // tell "neither given" from an explicit choice and apply the default that depends on
        // --no-stub.
        u.excludes = "--compress";
        addOption(c, z, "compress");
        addOption(c, u, "no_compress");
        cmds.push_back({ c, onChip(write_flash) });
    }
    cmds.push_back({ subcommand("run", "Run application code in flash"), onChip(run) });
    {
        Command c = subcommand("image_info", "Dump headers from an application image");
        addPositional(c, filenameArg("Image file to parse"), "filename");
        cmds.push_back({ c, onFiles([](Args& a) { image_info(a); }) });
    }
    {
        Command c = subcommand("make_image", "Create an application image from binary files");
        addPositional(c, positional("output", "Output image file", [](Args& a, const std::string& v) { a.output = v; }),
            "output");
        // Each use appends, so "-f a.bin -f b.bin" leaves both names in segfile in that order.
        // --segaddr fills its own list in the same way, and the two grow independently of each
        // other.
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
        cmds.push_back({ c, onFiles([](Args& a) { make_image(a); }) });
    }
    {
        Command c = subcommand("elf2image", "Create an application image from ELF file");
        addPositional(
            c, positional("input", "Input ELF file", [](Args& a, const std::string& v) { a.input = v; }), "input");
        // Stored in output_prefix, while make_image's positional output goes to a.output. The two
        // commands therefore do not share a field, although both name an output file.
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
        // The offset is parsed to a number here; whether it fits the image cannot be judged at
        // this point, since the ELF file has not been read yet.
        addOption(c,
            value({ "--elf-sha256-offset" }, "ELF_SHA256_OFFSET",
                "If set, insert SHA256 hash (32 bytes) of the input ELF file at specified offset in the "
                "binary.",
                [](Args& a, const std::string& v) { a.elf_sha256_offset = arg_auto_uint32(v); }),
            "elf_sha256_offset");
        addFlashGroup(c, true);
        // Gives the flash fields concrete starting values that also appear among the choices of
        // the image variant. A value such as "keep" would make no sense here, as there is no
        // existing header to keep it from.
        c.init = [](Args& a) {
            a.flash_freq = "40m";
            a.flash_mode = "qio";
            a.flash_size = "1MB";
        };
        cmds.push_back({ c, onFiles([](Args& a) { elf2image(a); }) });
    }
    // read_mac() hands its text back instead of printing it. The handler's function type returns
    // void and would drop that text, so the lambda prints it.
    cmds.push_back({ subcommand("read_mac", "Read MAC address from OTP ROM"),
        onChip([](ESPLoader& esp, Args& args) { println(read_mac(esp, args)); }) });
    cmds.push_back({ subcommand("chip_id", "Read Chip ID from OTP ROM"), onChip(chip_id) });
    {
        Command c = subcommand("flash_id", "Read SPI flash manufacturer and device ID");
        addOption(c, spiConnectionOption(), "spi_connection");
        cmds.push_back({ c, onChip(flash_id) });
    }
    {
        Command c = subcommand("read_flash_status", "Read SPI flash status register");
        addOption(c, spiConnectionOption(), "spi_connection");
        addOption(c,
            intChoice(
                { "--bytes" }, { "1", "2", "3" }, "Number of bytes to read (1-3)", [](Args& a, int v) { a.bytes = v; }),
            "bytes");
        cmds.push_back({ c, onChip(read_flash_status) });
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
        cmds.push_back({ c, onChip(write_flash_status) });
    }
    {
        Command c = subcommand("read_flash", "Read SPI flash content");
        addPositional(c, addressArg("Start address"), "address");
        addPositional(c,
            positional("size", "Size of region to dump, or \"all\" for the whole flash as detected",
                [](Args& a, const std::string& v) {
                    // Both fields are set on either path, so they always agree: "all" gives
                    // size_all true and size 0, while "4096" gives size_all false and size 4096.
                    // The test comes first because "all" must not reach the number parser. A size
                    // of 0 alone does not mean the whole flash; size_all does.
                    a.size_all = v == "all";
                    a.size = a.size_all ? 0 : arg_auto_uint32(v);
                }),
            "size");
        addPositional(c, filenameArg("Name of binary dump"), "filename");
        addOption(c, spiConnectionOption(), "spi_connection");
        addOption(c, noProgressOption(), "no_progress");
        addOption(c,
            flag({ "--skip-blank" },
                "Ask the stub which 4 KB sectors are all 0xFF and read only the others (the file is the same)",
                [](Args& a) { a.skip_blank = true; }),
            "skip_blank");
        // Sets the same Args field as write_flash's --compress but concerns the opposite direction
        // of transfer. This command has no --no-compress, so the option needs no excludes entry.
        addOption(c,
            flag({ "--compress" }, "Have the stub send what it reads deflated; the file is the same",
                [](Args& a) { a.compress = true; }),
            "compress");
        addOption(c,
            value({ "--reuse" }, "FILE",
                "A file the flash may already hold in part (an earlier backup, the image last written): each 64 KB "
                "block whose MD5 on the chip matches one of the file's is taken from it instead of read (may be "
                "given more than once)",
                [](Args& a, const std::string& v) {
                    // The file is opened while the arguments are parsed, so a missing backup shows
                    // up before any chip is contacted. The file error is rethrown as
                    // ArgumentValueError, the type that --retries also uses for a bad value, with
                    // the system's message kept. Repeated options add files in the order given.
                    try {
                        a.reuse_files.push_back(open_input_file(v));
                    } catch (const OSFileError& e) {
                        throw ArgumentValueError(e.what());
                    }
                }),
            "reuse");
        cmds.push_back({ c, onChipToFile(read_flash) });
    }
    {
        Command c = subcommand("verify_flash", "Verify a binary blob against flash");
        addPositional(
            c, addrFilenameArg("Address and binary file to verify there, separated by space"), "addr_filename");
        addOption(c,
            choice({ "--diff", "-d" }, { "no", "yes" }, "Show differences",
                [](Args& a, const std::string& v) { a.diff = v; }),
            "diff");
        // Passing false offers the same choices as write_flash, with "keep" and "detect" included,
        // unlike the image variant used by elf2image.
        addFlashGroup(c, false);
        cmds.push_back({ c, onChip(verify_flash) });
    }
    {
        Command c = subcommand("erase_flash", "Perform Chip Erase on SPI flash");
        addOption(c, spiConnectionOption(), "spi_connection");
        cmds.push_back({ c, onChip(erase_flash) });
    }
    {
        Command c = subcommand("erase_region", "Erase a region of the flash");
        addPositional(c, addressArg("Start address (must be multiple of 4096)"), "address");
        addPositional(c, sizeArg("Size of region to erase (must be multiple of 4096)"), "size");
        addOption(c, spiConnectionOption(), "spi_connection");
        cmds.push_back({ c, onChip(erase_region) });
    }
    cmds.push_back({ subcommand("version", "Print romflash version"), onFiles(version) });
    return cmds;
}

// Describes the options that come before the sub-command. They have their own letters: -p is the
// port here, but --no-progress after write_flash or read_flash. Only prog is set and name stays
// empty, as the main parser is not itself a sub-command.
Command buildMain()
{
    Command c;
    c.prog = "romflash";
    c.description = strfmt("romflash v%s - ESP8266 ROM Bootloader Utility", ROMFLASH_VERSION);
    c.options.push_back(helpOption());

    // The accepted values follow chipFamilies(), so a family added there is selectable without an
    // edit here. A chipName of "ESP32", for example, is offered as "esp32".
    std::vector<std::string> chips { "auto" }; // then each family by its name in lower case
    for (const ChipFamily* family : chipFamilies())
        chips.push_back(QString::fromLatin1(family->chipName).toLower().toStdString());
    Option chip
        = choice({ "--chip", "-c" }, chips, "Target chip type", [](Args& a, const std::string& v) { a.chip = v; });
    chip.env = "ROMFLASH_CHIP";
    Option port
        = value({ "--port", "-p" }, "PORT", "Serial port device", [](Args& a, const std::string& v) { a.port = v; });
    port.env = "ROMFLASH_PORT";
    Option baud = value({ "--baud", "-b" }, "BAUD", "Serial port baud rate used when flashing/reading",
        [](Args& a, const std::string& v) { a.baud = arg_baud(v); });
    baud.env = "ROMFLASH_BAUD";
    Option before = choice({ "--before" }, { "default_reset", "no_reset", "no_reset_no_sync" },
        "What to do before connecting to the chip", [](Args& a, const std::string& v) { a.before = v; });
    before.env = "ROMFLASH_BEFORE";
    Option after = choice({ "--after", "-a" }, { "hard_reset", "soft_reset", "no_reset" },
        "What to do after romflash is finished", [](Args& a, const std::string& v) {
            // The value alone cannot show whether someone asked for it or it is merely the
            // default, so after_given records that this callback ran.
            a.after = v;
            a.after_given = true;
        });
    after.env = "ROMFLASH_AFTER";
    Option vddsdio = choice({ "--override-vddsdio" }, { "1.8V", "1.9V", "OFF" },
        "Override ESP32 VDDSDIO internal voltage regulator (use with care)",
        [](Args& a, const std::string& v) { a.override_vddsdio = v; });
    // choice() builds an option that takes a value; changing the kind afterwards lets
    // --override-vddsdio stand without one, while the list of allowed values stays in place.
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
    c.options.push_back(flag({ "--baud-fallback" },
        "If the line does not work at --baud, connect again and carry on at the connect rate instead of failing",
        [](Args& a) { a.baud_fallback = true; }));
    c.options.push_back(value({ "--retries" }, "N",
        "Send a command that can be repeated safely, or a flash data block, up to N times again when its answer is "
        "lost or damaged (default 0)",
        [](Args& a, const std::string& v) {
            // Parsed into 64 bits and checked before it is stored, so an out-of-range number never
            // reaches a.retries. Both ends are allowed: "0" and "100" pass, "-1" and "101" throw.
            const int64_t n = arg_auto_int(v);
            if (n < 0 || n > 100)
                throw ArgumentValueError("--retries takes a number from 0 to 100: '" + v + "'");
            a.retries = n;
        }));
    c.options.push_back(flag(
        { "--trace", "-t" }, "Enable trace-level output of romflash interactions.", [](Args& a) { a.trace = true; }));
    c.options.push_back(vddsdio);
    return c;
}

// Holds the parser and the handlers side by side. The map serves lookup by name; the help order
// comes from the parser, since std::map would sort the names alphabetically.
struct Table {
    Parser parser;
    std::map<std::string, SubcommandHandler> handlers;

    // Delegates so that buildSubcommands() runs once and both members are filled from the same
    // vector, which lives until the private constructor has finished.
    Table()
        : Table(buildSubcommands())
    {
    }

private:
    // The parser is initialised first, from copies of the commands, and only then does the body
    // move the handlers out of the entries. The names are still intact at that point because
    // commandsOf() copies and does not move.
    explicit Table(std::vector<Entry> entries)
        : parser(buildMain(), commandsOf(entries))
    {
        // emplace() does not replace an existing key, so if two entries had the same name the
        // first handler would stay. Sub-command names therefore have to be unique.
        for (Entry& e : entries)
            handlers.emplace(e.command.name, std::move(e.handler));
    }
    static std::vector<Command> commandsOf(const std::vector<Entry>& entries)
    {
        std::vector<Command> out;
        for (const Entry& e : entries)
            out.push_back(e.command);
        return out;
    }
};

// A local static is built on the first call, and C++ guarantees that this happens once even with
// several threads. It lives until the program ends, so the references and pointers given out by
// the functions below stay valid after they return.
const Table& table()
{
    static const Table t;
    return t;
}

} // namespace

// Converts the arguments to UTF-8 strings and runs the parser over them. Only UsageError is
// handled here; other exceptions, such as the ArgumentExit(0) raised for --help, pass straight
// through to the caller.
Args parse_args(const QStringList& argv)
{
    std::vector<std::string> tokens;
    tokens.reserve(static_cast<size_t>(argv.size()));
    for (const QString& s : argv)
        tokens.push_back(s.toStdString());
    try {
        return cli::parse(table().parser, tokens);
    } catch (const cli::UsageError& e) {
        // Files opened for address/file pairs were released with the partial Args.
        eprint(cli::formatUsage(table().parser, *e.cmd));
        // e.cmd is the command whose arguments were wrong, so both the usage line and the prefix
        // fit it: a bad read_mem address gives "romflash read_mem: error: ...", a bad global
        // option "romflash: error: ...".
        eprintln(e.cmd->prog + ": error: " + e.message);
        // Thrown only after both lines are printed, so the caller has nothing left to report and
        // just needs the exit code.
        throw ArgumentExit(2);
    }
}

// Returns a reference into the static table, so callers may keep it without copying.
const std::vector<std::string>& subcommand_names()
{
    return table().parser.names;
}

// Returns null for a name that is not in the table. That includes the empty operation of a run
// without a sub-command, so callers must check before they use the result. The pointer refers to
// the table's own entry and must not be deleted.
const SubcommandHandler* find_handler(const std::string& name)
{
    const auto it = table().handlers.find(name);
    return it == table().handlers.end() ? nullptr : &it->second;
}

// Formats the main command of the same parser that parse_args() uses, so the printed help cannot
// drift from what is accepted.
void print_help()
{
    print(cli::formatHelp(table().parser, table().parser.main));
}

} // namespace romflash
