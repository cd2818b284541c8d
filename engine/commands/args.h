#pragma once
// The parsed command line of one call of main(). Field names follow the options.
#include <QByteArray>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QFile;

namespace romflash {

class OutputFile;

struct AddrFilename {
    uint32_t address = 0;
    std::string filename; // as given on the command line
    std::shared_ptr<QFile> file; // opened for reading while parsing; closed by main()
    // Read whole while parsing: a pipe or FIFO has no size and can be read once, so fit,
    // overlap and verify all go by these bytes.
    QByteArray data;
};

struct Args {
    std::optional<std::string> operation; // sub-command name

    // Global options.
    std::string chip = "auto";
    std::optional<std::string> port;
    int64_t baud = 115200;
    std::string before = "default_reset";
    std::string after = "hard_reset";
    bool after_given = false; // --after (or its environment default) was set, not left at its default
    bool no_stub = false;
    bool trace = false;
    bool baud_fallback = false; // go back to the connect rate when --baud fails its link check
    int64_t retries = 0; // resends of a repeatable command or data block whose answer is lost or damaged
    std::optional<std::string> override_vddsdio;

    // Names of the sub-command's own fields (e.g. "flash_size", "spi_connection"),
    // so callers can ask whether the sub-command has an option at all.
    std::set<std::string> fields;
    bool has(const std::string& field) const { return fields.count(field) != 0; }

    // Sub-command fields.
    std::string filename;
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t value = 0;
    uint32_t mask = 0;
    std::vector<AddrFilename> addr_filename;
    std::shared_ptr<OutputFile> output_file; // the opened args.filename of an operation that writes one

    bool erase_all = false;
    bool erase_used = false; // leave the flash as erase_all does, erasing only blocks in use
    bool skip_unchanged = false; // write only the sectors whose contents differ
    bool size_all = false; // read_flash: the whole flash, as detected
    bool skip_blank = false; // read_flash: read only the sectors that are not all 0xFF
    std::vector<std::shared_ptr<QFile>> reuse_files; // read_flash --reuse: files the flash may already hold
    std::string compressor = "zlib"; // deflate encoder of compressed writes: zlib or libdeflate
    bool no_progress = false;
    bool verify = false;
    bool encrypt = false;
    bool ignore_flash_encryption_efuse_setting = false;
    std::optional<bool> compress; // unset, on, off
    bool no_compress = false;
    std::string flash_freq = "keep";
    std::string flash_mode = "keep";
    std::string flash_size = "detect";
    bool flash_size_detected = false; // flash_size is what the chip's JEDEC ID says
    std::optional<uint32_t> spi_connection;

    int bytes = 2;
    bool non_volatile = false;
    std::string diff = "no";

    // make_image
    std::string output; // positional output file
    std::vector<std::string> segfile;
    std::vector<uint32_t> segaddr;
    uint32_t entrypoint = 0;

    // elf2image
    std::string input;
    std::optional<std::string> output_prefix; // --output / -o
    int version = 1;
    int min_rev = 0;
    bool secure_pad = false;
    std::optional<uint32_t> elf_sha256_offset;
};

} // namespace romflash
