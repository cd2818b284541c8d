/*
 * Each command here builds an image object in memory and leaves parsing, checksums and writing to
 * the image classes. image_info loads an image and compares its stored checksum and digest with
 * calculated ones. make_image and elf2image go the other way: they fill in segments and entry
 * point, then save. The chip type is taken from the arguments, never from a connected chip.
 * Arguments that these functions reject raise a FatalError before save() is reached.
 */
#include "commands/image_commands.h"

#include "base/output_file.h"
#include "images/elf.h"
#include "images/firmware_image.h"
#include "base/chipdefs.h"
#include "commands/cli_console.h"
#include "base/errors.h"
#include "base/text.h"

#include <QString>

namespace romflash {

namespace {

// More than one region may contain the address, so all matches are joined with commas. A region's
// end is exclusive, and an address outside the map gives an empty string, shown as "[]".
std::string regionNames(const ChipFamily& family, uint32_t addr)
{
    std::string names;
    for (const MemoryRegion& r : family.memoryMap) {
        if (r.start <= addr && addr < r.end) {
            if (!names.empty())
                names += ", ";
            names += r.name;
        }
    }
    return names;
}

// The match is exact, including case. Names passed on the way are collected, so that a failed
// search can list every size the family has.
uint8_t flashSizeCode(const ChipFamily& family, const std::string& size)
{
    std::string known;
    for (const FlashSize& fs : family.flashSizes) {
        if (size == fs.name)
            return fs.code;
        if (!known.empty())
            known += ", ";
        known += fs.name;
    }
    throw FatalError(
        strfmt("Flash size '%s' is not supported by this chip type. Supported sizes: %s", size.c_str(), known.c_str()));
}

} // namespace

void image_info(const Args& args)
{
    ConsoleObserver console;
    const std::unique_ptr<BaseFirmwareImage> image
        = LoadFirmwareImage(args.chip, args.filename, Job(&console, nullptr));
    println(strfmt("Image version: %d", image->version));
    println(image->entrypoint != 0 ? strfmt("Entry point: %08x", image->entrypoint) : "Entry point not set");
    println(strfmt("%d segments", static_cast<int>(image->segments.size())));
    println("");

    const ChipFamily& family = image->ROM_LOADER();
    int idx = 0;
    for (const ImageSegment& seg : image->segments) {
        ++idx;
        println(strfmt("Segment %d: %s [%s]", idx, seg.str().c_str(), regionNames(family, seg.addr).c_str()));
    }

    const uint8_t calc = image->calculate_checksum();
    // The inner strfmt's temporary string lives until the end of the whole expression, so its
    // c_str() is still valid while the outer call formats it.
    println(strfmt("Checksum: %02x (%s)", image->checksum,
        image->checksum == calc ? "valid" : strfmt("invalid - calculated %02x", calc).c_str()));

    // The cast gives null for an image of another class, and then no hash line is printed at all.
    if (auto* esp32 = dynamic_cast<const ESP32FirmwareImage*>(image.get())) {
        std::string hash = "Not appended";
        if (esp32->append_digest && esp32->calc_digest) {
            // A digest that should be there but was not stored counts as invalid.
            const bool valid = esp32->stored_digest && *esp32->stored_digest == *esp32->calc_digest;
            hash = strfmt("%s (%s)", hexify(*esp32->calc_digest, false).c_str(), valid ? "valid" : "invalid");
        }
        println(strfmt("Validation Hash: %s", hash.c_str()));
    }
}

void make_image(const Args& args)
{
    ESP8266ROMFirmwareImage image;
    if (args.segfile.empty())
        throw FatalError("No segments specified");
    if (args.segfile.size() != args.segaddr.size())
        throw FatalError("Number of specified files does not match number of specified addresses");
    // Files and addresses are paired by index, which is why their counts had to match.
    for (size_t i = 0; i < args.segfile.size(); ++i)
        image.segments.emplace_back(args.segaddr[i], readInputFile(args.segfile[i]));
    image.entrypoint = args.entrypoint;
    image.save(args.output);
}

void elf2image(const Args& args)
{
    ConsoleObserver console;
    const ELFFile e(args.input, Job(&console, nullptr));
    const ChipFamily* family = findChipFamily(args.chip);
    if (!family) { // "auto": nothing is read from a chip, so the default family
        family = chipFamilies().front();
        println(strfmt("Creating image for %s...", family->chipName));
    }

    std::unique_ptr<BaseFirmwareImage> image;
    // The requested image version matters only for families that do not use the ESP32 format.
    if (family->imageFormat == ImageFormat::Esp32) {
        auto esp32 = std::make_unique<ESP32FirmwareImage>();
        // These fields are set through the concrete type, before the pointer moves into the base
        // class pointer.
        esp32->secure_pad = args.secure_pad;
        esp32->min_rev = static_cast<uint8_t>(args.min_rev);
        image = std::move(esp32);
    } else if (args.version == 2) {
        image = std::make_unique<ESP8266V2FirmwareImage>();
    } else {
        image = std::make_unique<ESP8266ROMFirmwareImage>();
    }

    image->entrypoint = e.entrypoint;
    // Only the ImageSegment part of each section is copied; whatever else ELFSection holds is not
    // needed in the image.
    for (const ELFSection& s : e.sections)
        image->segments.push_back(static_cast<const ImageSegment&>(s));

    // "keep" and "detect" are the other commands' defaults; here they mean the
    // image's own defaults, as nothing is read from a chip.
    const std::string mode = args.flash_mode == "keep" ? "qio" : args.flash_mode;
    const std::string freq = args.flash_freq == "keep" ? "40m" : args.flash_freq;
    const std::string size = (args.flash_size == "keep" || args.flash_size == "detect") ? "1MB" : args.flash_size;
    const int mode_code = flashModeCode(mode);
    // A negative code marks an unknown name. It must be caught before the cast below, which would
    // turn -1 into 255.
    if (mode_code < 0)
        throw FatalError(strfmt("Unknown flash mode '%s'", mode.c_str()));
    const int freq_code = flashFreqCode(freq);
    if (freq_code < 0)
        throw FatalError(strfmt("Unknown flash frequency '%s'", freq.c_str()));
    image->flash_mode = static_cast<uint8_t>(mode_code);
    // Size takes the upper four bits and frequency the lower four, so adding joins them: 0x20 +
    // 0x01 gives 0x21.
    image->flash_size_freq = static_cast<uint8_t>(flashSizeCode(image->ROM_LOADER(), size) + freq_code);

    // An offset of zero is treated like no offset: no ELF digest is put into the image.
    if (args.elf_sha256_offset && *args.elf_sha256_offset != 0) {
        image->elf_sha256 = e.sha256();
        image->elf_sha256_offset = *args.elf_sha256_offset;
    }

    // Verification comes before saving, so an image that it throws on is not written.
    image->verify();
    image->save(args.output_prefix ? *args.output_prefix : image->default_output_name(args.input));
}

} // namespace romflash
