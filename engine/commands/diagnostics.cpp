// The diagnostic and RAM commands: memory reads and writes, RAM programs, the chip's
// identity and the flash chip's ID and status register.
#include "commands/operations.h"

#include "base/errors.h"
#include "base/output_file.h"
#include "base/text.h"
#include "images/firmware_image.h"
#include "link/chips.h"

#include <QFile>

namespace romflash {

// Sends each segment as its own mem_begin followed by numbered blocks, and starts the program only
// after the last one, since the entry point may lie in any segment.
void load_ram(ESPLoader& esp, Args& args)
{
    const std::unique_ptr<BaseFirmwareImage> image = LoadFirmwareImage(esp.CHIP_NAME(), args.filename, esp.job());
    esp.job().println("RAM boot...");
    for (const ImageSegment& seg : image->segments) {
        const uint32_t size = static_cast<uint32_t>(seg.data.size());
        esp.job().printfmt("Downloading %u bytes at %08x... ", size, seg.addr);
        // Rounded up so that a remainder gets a block of its own; mid() then returns just the
        // bytes left for that last block.
        const uint32_t blocks = div_roundup(size, ESPLoader::ESP_RAM_BLOCK);
        esp.mem_begin(size, blocks, ESPLoader::ESP_RAM_BLOCK, seg.addr);
        for (uint32_t seq = 0; seq < blocks; ++seq)
            esp.mem_block(
                seg.data.mid(static_cast<int>(seq * ESPLoader::ESP_RAM_BLOCK), ESPLoader::ESP_RAM_BLOCK), seq);
        esp.job().println("done!");
    }
    esp.job().printfmt("All segments done, executing at %08x\n", image->entrypoint);
    esp.mem_finish(image->entrypoint);
}

void read_mem(ESPLoader& esp, Args& args)
{
    esp.job().printfmt("0x%08x = 0x%08x\n", args.address, esp.read_reg(args.address));
}

void write_mem(ESPLoader& esp, Args& args)
{
    // The line printed afterwards repeats the arguments; the register is not read back.
    esp.write_reg(args.address, args.value, args.mask, 0);
    esp.job().printfmt("Wrote %08x, mask %08x to %08x\n", args.value, args.mask, args.address);
}

// Reads one 32-bit register per step and writes it to the output at once. The output counts as
// finished only after commit(), which is called at the normal end and after a failed read, but not
// when the job is stopped.
void dump_mem(ESPLoader& esp, Args& args)
{
    // Uses the output that was already opened for this command if there is one, and otherwise
    // opens it by name here.
    std::shared_ptr<OutputFile> out = args.output_file ? args.output_file : std::make_shared<OutputFile>(args.filename);
    OutputFile& f = *out;
    const uint32_t words = args.size / 4;
    for (uint32_t i = 0; i < words; ++i) {
        // A stopped dump leaves no file: the bytes would not be the range asked for.
        if (!esp.job().shouldContinue())
            throw FatalError(strfmt("Memory dump stopped after %lld bytes", static_cast<long long>(f.written())));
        uint32_t word;
        // Only the register read is guarded, so an error while writing the output goes straight to
        // the caller without a commit.
        try {
            word = esp.read_reg(args.address + i * 4);
        } catch (...) {
            // The words read so far are kept: they are what the chip gave.
            try {
                // A failure to save the partial file is swallowed, so that the caller gets the
                // read error, which is the real cause.
                f.commit();
                esp.job().printfmt("\nKept the words read so far in %s (partial: %lld of %u bytes)\n",
                    args.filename.c_str(), static_cast<long long>(f.written()), words * 4);
            } catch (const OSFileError&) {
            }
            // Passes on the original exception with its type, since the inner handler has ended by
            // now.
            throw;
        }
        f.write(packU32({ word }));
        const qint64 length = f.written();
        // Each word adds 4 bytes, so this holds after every 256 words. The division by args.size
        // cannot hit zero, because the loop body runs only for a size of at least 4.
        if (length % 1024 == 0)
            esp.job().printfmt("\r%lld bytes read... (%lld %%) ", static_cast<long long>(length),
                static_cast<long long>(length * 100 / args.size));
    }
    f.commit();
    esp.job().println("Done!");
}

std::string read_mac(ESPLoader& esp, Args&)
{
    // Calls the overload that takes the loader alone; this one adds the Args parameter that the
    // commands share and returns the text without printing it.
    return romflash::read_mac(esp);
}

void chip_id(ESPLoader& esp, Args& args)
{
    try {
        // The ID is fetched before printfmt is entered, so an unsupported chip leaves no
        // half-printed line ahead of the warning.
        esp.job().printfmt("Chip ID: 0x%08x\n", esp.chip_id());
    } catch (const NotSupportedError&) {
        esp.job().printfmt("Warning: %s has no Chip ID. Reading MAC instead.\n", esp.CHIP_NAME().c_str());
        esp.job().println(read_mac(esp, args));
    }
}

void run(ESPLoader& esp, Args&)
{
    esp.run();
}

// Splits the ID by bytes: an ID of 0x164020 prints manufacturer 20 and device 4016, and its third
// byte, 0x16, is the key for the size lookup.
void flash_id(ESPLoader& esp, Args&)
{
    const uint32_t id = esp.flash_id();
    esp.job().printfmt("Manufacturer: %02x\n", id & 0xFF);
    const uint8_t capacity = static_cast<uint8_t>((id >> 16) & 0xFF);
    esp.job().printfmt("Device: %02x%02x\n", (id >> 8) & 0xFF, capacity);
    const auto& table = DETECTED_FLASH_SIZES();
    const auto it = table.find(capacity);
    esp.job().println("Detected flash size: " + (it == table.end() ? std::string("Unknown") : it->second));
    // Without a claimed size there is nothing to compare the real one with.
    if (it == table.end())
        return;
    try {
        // A result is present only when the flash repeats itself below the claimed size; otherwise
        // nothing more is printed.
        if (const std::optional<uint32_t> real = wrappingFlashSize(esp, flash_size_bytes(it->second)))
            esp.job().printfmt("Warning: the flash seems to hold only %s: from 0x%08x up it reads as a copy of what "
                               "lies below, as a chip smaller than its ID claims would.\n",
                sizeName(*real).c_str(), *real);
    } catch (const NotImplementedInROMError&) {
        esp.job().println("(The ROM loader cannot read the flash, so whether it is smaller than its ID claims was not "
                          "checked.)");
    } catch (const FatalError& e) {
        // The identification stands on its own; a flash that cannot be hashed (not
        // attached, another SPI connection) only leaves the size unchecked.
        esp.job().printfmt("(Whether the flash is smaller than its ID claims was not checked: %s)\n", e.what());
    }
}

void read_flash_status(ESPLoader& esp, Args& args)
{
    esp.job().printfmt("Status value: 0x%04x\n", esp.read_status(args.bytes));
}

void write_flash_status(ESPLoader& esp, Args& args)
{
    // Builds the format from the register width: the doubled percent sign survives as one, so 2
    // bytes give "0x%04x".
    const std::string fmt = strfmt("0x%%0%dx", args.bytes * 2);
    // Four bytes are handled apart because shifting a 32-bit value by 32 is undefined. For 2 bytes
    // the mask is 0xffff, so 0x12345 is written as 0x2345.
    const uint32_t mask = args.bytes >= 4 ? 0xFFFFFFFFu : ((1u << (8 * args.bytes)) - 1);
    const uint32_t value = args.value & mask;
    esp.job().println("Initial flash status: " + strfmt(fmt.c_str(), esp.read_status(args.bytes)));
    esp.job().println("Setting flash status: " + strfmt(fmt.c_str(), value));
    esp.write_status(value, args.bytes, args.non_volatile);
    // Read again from the chip, so the output shows what the register holds now and not what was
    // asked for.
    esp.job().println("After flash status:   " + strfmt(fmt.c_str(), esp.read_status(args.bytes)));
}

} // namespace romflash
