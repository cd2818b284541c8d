// The ESP8266 images: version 1 (RAM segments plus a raw flash-mapped part) and
// version 2 (one file with a CRC).
#include "images/firmware_image.h"

#include "base/output_file.h"
#include "base/bytes.h"
#include "base/errors.h"
#include "base/text.h"

#include <QCryptographicHash>
#include <QString>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>
#include <zlib.h>

namespace romflash {

// ---------------------------------------------------------------- version 1

ESP8266ROMFirmwareImage::ESP8266ROMFirmwareImage()
{
    version = 1;
}

// Runs in file order: the header gives the number of segments, and the checksum follows the last
// of them.
ESP8266ROMFirmwareImage::ESP8266ROMFirmwareImage(ImageStream& f)
{
    version = 1;
    const int count = load_common_header(f, ESP_IMAGE_MAGIC);
    for (int i = 0; i < count; ++i)
        load_segment(f);
    checksum = read_checksum(f);
    verify();
}

std::string ESP8266ROMFirmwareImage::default_output_name(const std::string& input_file) const
{
    // Only a prefix: render appends the flash offset and extension, so app.elf leads to
    // app.elf-0x00000.bin.
    return input_file + "-";
}

std::vector<std::pair<std::string, QByteArray>> ESP8266ROMFirmwareImage::render(const std::string& basename) const
{
    std::vector<std::pair<std::string, QByteArray>> files;
    ImageStream f;
    write_ram_image(f);
    const ImageSegment* irom = get_irom_segment();
    if (irom) {
        // The flash-mapped code goes raw to its own file, written at its flash offset.
        // The image itself goes to offset 0: an irom offset inside it would make the two
        // overwrite each other on the flash (and, at offset 0, share one file name).
        const uint32_t offset = irom->addr - esp8266Family().iromMapStart;
        const auto imageSize = static_cast<uint32_t>(f.data().size());
        // The image fills offsets 0 to imageSize - 1, so an offset equal to the size is allowed.
        // With an image of 0x8000 bytes, 0x7fff is refused and 0x8000 passes.
        if (offset < imageSize)
            throw FatalError(strfmt("The irom0 segment maps to flash offset 0x%05x, inside the image written at "
                                    "0x00000-0x%05x: the two would overwrite each other on the flash.",
                offset, imageSize - 1));
        files.emplace_back(basename + strfmt("0x%05x.bin", offset), irom->data);
    }
    files.emplace_back(basename + "0x00000.bin", f.data());
    return files;
}

// ---------------------------------------------------------------- version 2

uint32_t esp8266_crc32(const QByteArray& data)
{
    const uint32_t c = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size())));
    if (c & 0x80000000u)
        return c ^ 0xFFFFFFFFu;
    return c + 1;
}

ESP8266V2FirmwareImage::ESP8266V2FirmwareImage()
{
    version = 2;
}

// Expects two headers: the first is followed by the irom segment, the second by the RAM segments
// and the checksum. An odd count in the first header is only reported, because nothing is loaded
// by it.
ESP8266V2FirmwareImage::ESP8266V2FirmwareImage(ImageStream& f)
{
    version = 2;
    const int count = load_common_header(f, ESPBOOTLOADER::IMAGE_V2_MAGIC);
    if (count != ESPBOOTLOADER::IMAGE_V2_SEGMENT)
        job.println(strfmt("Warning: V2 header has unexpected \"segment\" count %d (usually 4)", count));

    ImageSegment& irom = load_segment(f, true);
    // Matches render, which writes this segment with address 0 and leaves its bytes out of the
    // checksum.
    irom.addr = 0;
    irom.include_in_checksum = false;

    // Saved because the second load_common_header call overwrites these members, and the
    // comparisons below need both sets.
    const uint8_t first_mode = flash_mode;
    const uint8_t first_size_freq = flash_size_freq;
    const uint32_t first_entry = entrypoint;
    const int ram_count = load_common_header(f, ESP_IMAGE_MAGIC);
    if (first_mode != flash_mode)
        job.println(strfmt("WARNING: Flash mode value in first header (0x%02x) disagrees with second (0x%02x). "
                           "Using second value.",
            first_mode, flash_mode));
    if (first_size_freq != flash_size_freq)
        job.println(strfmt("WARNING: Flash size/freq value in first header (0x%02x) disagrees with second (0x%02x). "
                           "Using second value.",
            first_size_freq, flash_size_freq));
    if (first_entry != entrypoint)
        job.println(strfmt("WARNING: Entrypoint address in first header (0x%08x) disagrees with second header "
                           "(0x%08x). Using second value.",
            first_entry, entrypoint));

    for (int i = 0; i < ram_count; ++i)
        load_segment(f);
    checksum = read_checksum(f);
    verify();
}

std::string ESP8266V2FirmwareImage::default_output_name(const std::string& input_file) const
{
    const ImageSegment* irom = get_irom_segment();
    uint32_t offset = 0;
    // The mask rounds down to a multiple of 0x1000: irom data 0x1010 past the map start gives
    // 0x01000. Without an irom segment the name ends in -0x00000.bin.
    if (irom)
        offset = (irom->addr - esp8266Family().iromMapStart) & ~static_cast<uint32_t>(0x1000 - 1);
    return stripExtension(input_file) + strfmt("-0x%05x.bin", offset);
}

std::vector<std::pair<std::string, QByteArray>> ESP8266V2FirmwareImage::render(const std::string& filename) const
{
    ImageStream f;
    QByteArray h(4, '\0');
    h[0] = static_cast<char>(ESPBOOTLOADER::IMAGE_V2_MAGIC);
    h[1] = static_cast<char>(ESPBOOTLOADER::IMAGE_V2_SEGMENT);
    h[2] = static_cast<char>(flash_mode);
    h[3] = static_cast<char>(flash_size_freq);
    f.write(h + packU32({ entrypoint }));

    if (const ImageSegment* irom = get_irom_segment()) {
        // Works on a copy, as the stored segment must keep the address from which
        // default_output_name derives the offset.
        ImageSegment copy = irom->copy_with_new_addr(0);
        copy.pad_to_alignment(16);
        // No checksum state is passed, so these bytes don't enter the checksum that closes the RAM
        // part.
        save_segment(f, copy);
    }

    write_ram_image(f);

    QByteArray bytes = f.data();
    // The CRC is computed before append changes bytes, so it covers both headers and the segments
    // but not itself.
    bytes.append(packU32({ esp8266_crc32(bytes) }));
    return { { filename, bytes } };
}

} // namespace romflash
