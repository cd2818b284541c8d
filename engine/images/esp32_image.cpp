// The ESP32 image: extended header, flash segments placed on their 64 KB mapping,
// checksum and an optional appended SHA-256 digest.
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

namespace {

QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

} // namespace

// ---------------------------------------------------------------- ESP32

ESP32FirmwareImage::ESP32FirmwareImage()
{
    version = 1;
}

// Reads in file order, since each step starts where the last one stopped. The extended header sets
// append_digest, which decides whether a digest is read after the checksum.
ESP32FirmwareImage::ESP32FirmwareImage(ImageStream& f)
{
    version = 1;
    const qint64 start = f.tell();
    const int count = load_common_header(f, ESP_IMAGE_MAGIC);
    load_extended_header(f);
    for (int i = 0; i < count; ++i)
        load_segment(f);
    checksum = read_checksum(f);
    if (append_digest) {
        // The digest covers everything from the first header byte through the checksum, so the end
        // is noted before the stored digest is read. Counting from start lets the image sit at a
        // non-zero position in the stream.
        const qint64 end = f.tell();
        stored_digest = f.read(SHA256_DIGEST_LEN);
        calc_digest = sha256(f.data().mid(static_cast<int>(start), static_cast<int>(end - start)));
    }
    verify();
}

std::string ESP32FirmwareImage::default_output_name(const std::string& input_file) const
{
    return stripExtension(input_file) + ".bin";
}

// Both ranges are half-open: a start address counts as flash, an end address doesn't.
bool ESP32FirmwareImage::is_flash_addr(uint32_t addr) const
{
    const ChipFamily& fam = ROM_LOADER();
    return (fam.iromMapStart <= addr && addr < fam.iromMapEnd) || (fam.dromMapStart <= addr && addr < fam.dromMapEnd);
}

// Gives the data length of a filler segment that, written at pos, puts the next segment's data at
// a file offset equal to addr modulo 64 KB. With 8-byte segment headers, pos 0x100 and an address
// ending in 0x0020, pad_len is first 0xFF00 + 0x18 = 0xFF18 and the result 0xFF10: the filler ends
// at 0x10018 and the next data starts at 0x10020.
qint64 ESP32FirmwareImage::alignment_gap(qint64 pos, uint32_t addr)
{
    const qint64 align_past = static_cast<qint64>(addr % IROM_ALIGN) - SEG_HEADER_LEN;
    qint64 pad_len = (IROM_ALIGN - (pos % IROM_ALIGN)) + align_past;
    if (pad_len == 0 || pad_len == IROM_ALIGN)
        return 0;
    // The filler needs a header of its own. If the room is too small for it, the target moves on
    // by one 64 KB window; if the header fits exactly, the result is 0 as well, and to_bytes tells
    // that case apart.
    pad_len -= SEG_HEADER_LEN;
    if (pad_len < 0)
        pad_len += IROM_ALIGN;
    return pad_len;
}

std::optional<uint8_t> ESP32FirmwareImage::save_flash_segment(
    ImageStream& f, const ImageSegment& segment, std::optional<uint8_t> checksum_state) const
{
    const qint64 segment_end = f.tell() + SEG_HEADER_LEN + segment.data.size();
    const qint64 segment_len_remainder = segment_end % IROM_ALIGN;
    // A segment that ends exactly on a 64 KB boundary has remainder 0 and is extended too, by the
    // full minimum tail.
    if (segment_len_remainder < FLASH_SEGMENT_MIN_TAIL) {
        // A flash segment must not end within the first bytes of a 64 KB block:
        // extend it with zeros to the minimum tail.
        ImageSegment padded(segment);
        padded.data.append(QByteArray(static_cast<int>(FLASH_SEGMENT_MIN_TAIL - segment_len_remainder), '\0'));
        return save_segment(f, padded, checksum_state);
    }
    return save_segment(f, segment, checksum_state);
}

void ESP32FirmwareImage::load_extended_header(ImageStream& f)
{
    const QByteArray h = f.read(EXTENDED_HEADER_LEN);
    if (h.size() < EXTENDED_HEADER_LEN)
        throw FatalError(strfmt("Unexpected end of file reading extended image header (got %d of %d bytes)",
            static_cast<int>(h.size()), EXTENDED_HEADER_LEN));
    // Going through uint8_t stops a signed char from spreading its sign bit into the chip id and
    // the shifted nibbles. For example, 0x21 in byte 1 gives clk_drv 1 and q_drv 2.
    auto byte = [&h](int i) { return static_cast<uint8_t>(h[i]); };
    wp_pin = byte(0);
    clk_drv = byte(1) & 0xF;
    q_drv = byte(1) >> 4;
    d_drv = byte(2) & 0xF;
    cs_drv = byte(2) >> 4;
    hd_drv = byte(3) & 0xF;
    wp_drv = byte(3) >> 4;
    const int chip_id = byte(4) | (byte(5) << 8);
    if (chip_id != ROM_LOADER().imageChipId)
        job.println(strfmt("Unexpected chip id in image. Expected %d but value was %d. "
                           "Is this image for a different chip model?",
            ROM_LOADER().imageChipId, chip_id));
    // byte 6 is the minimum chip revision; a loaded image keeps its default.
    bool reserved_set = false;
    for (int i = 7; i < 15; ++i)
        reserved_set |= byte(i) != 0;
    if (reserved_set)
        job.println("Warning: some reserved header fields have non-zero values. "
                    "This image may be from a newer romflash?");
    const uint8_t flag = byte(15);
    if (flag == 0 || flag == 1)
        append_digest = flag == 1;
    else
        throw std::runtime_error(strfmt("Invalid value for append_digest field (0x%02x). Should be 0 or 1.", flag));
}

void ESP32FirmwareImage::save_extended_header(ImageStream& f) const
{
    // The zero fill leaves reserved bytes 7 to 14 clear, so load_extended_header won't warn about
    // them. The masks below keep a drive value out of its neighbour's nibble.
    QByteArray h(EXTENDED_HEADER_LEN, '\0');
    h[0] = static_cast<char>(wp_pin);
    h[1] = static_cast<char>((clk_drv & 0xF) | ((q_drv & 0xF) << 4));
    h[2] = static_cast<char>((d_drv & 0xF) | ((cs_drv & 0xF) << 4));
    h[3] = static_cast<char>((hd_drv & 0xF) | ((wp_drv & 0xF) << 4));
    const int chip_id = ROM_LOADER().imageChipId;
    h[4] = static_cast<char>(chip_id & 0xFF);
    h[5] = static_cast<char>((chip_id >> 8) & 0xFF);
    h[6] = static_cast<char>(min_rev);
    h[15] = append_digest ? 1 : 0;
    f.write(h);
}

QByteArray ESP32FirmwareImage::to_bytes() const
{
    if (secure_pad && !append_digest)
        throw FatalError("secure_pad only applies if a SHA-256 digest is also appended to the image");

    ImageStream f;
    // This count leaves out fillers and split pieces, so it is replaced once all segments are
    // written.
    write_common_header(f, segments.size());
    save_extended_header(f);
    std::optional<uint8_t> cs = ESP_CHECKSUM_MAGIC;

    // These are copies, because splitting below shortens RAM segments and this const method must
    // leave the members as they are.
    std::vector<ImageSegment> flash_segments;
    std::vector<ImageSegment> ram_segments;
    for (const ImageSegment& s : segments)
        (is_flash_addr(s.addr) ? flash_segments : ram_segments).push_back(s);
    auto byAddr = [](const ImageSegment& a, const ImageSegment& b) { return a.addr < b.addr; };
    std::stable_sort(flash_segments.begin(), flash_segments.end(), byAddr);
    std::stable_sort(ram_segments.begin(), ram_segments.end(), byAddr);

    // The cache maps each 64 KB window of the flash once, so two flash segments
    // can't share a window.
    for (size_t i = 1; i < flash_segments.size(); ++i) {
        const ImageSegment& prev = flash_segments[i - 1];
        const ImageSegment& seg = flash_segments[i];
        // Sorting by address makes it enough to check neighbours. 0x400D0020 and 0x400D8000 both
        // divide to 0x400D and are refused.
        if (seg.addr / IROM_ALIGN == prev.addr / IROM_ALIGN)
            throw FatalError(strfmt("Segment loaded at 0x%08x lands in same 64KB flash mapping as segment loaded "
                                    "at 0x%08x. Can't generate binary. Suggest changing linker script or ELF to "
                                    "merge sections.",
                seg.addr, prev.addr));
    }

    size_t total_segments = 0;
    size_t ram_index = 0;
    size_t flash_index = 0;
    // Each pass writes one segment, and only a correctly placed flash segment moves flash_index
    // on. After a filler, the gap is worked out afresh for the same flash segment.
    while (flash_index < flash_segments.size()) {
        const ImageSegment& segment = flash_segments[flash_index];
        const qint64 gap = alignment_gap(f.tell(), segment.addr);
        // Separates the two meanings of a zero gap: ready for the segment, or one header short of
        // it.
        const bool aligned = (f.tell() + SEG_HEADER_LEN) % IROM_ALIGN == segment.addr % IROM_ALIGN;
        if (gap == 0 && aligned) {
            cs = save_flash_segment(f, segment, cs);
            ++flash_index;
        } else if (gap == 0) {
            // Exactly one segment header short of the mapping position: an empty
            // filler segment is the only thing that fits.
            cs = save_segment(f, ImageSegment(0, QByteArray()), cs);
        } else if (ram_index < ram_segments.size() && gap > SEG_HEADER_LEN) {
            // Fill the gap with RAM data rather than zeros where there is some.
            ImageSegment& ram = ram_segments[ram_index];
            // If the RAM data runs out before the gap is full, the next pass fills what is left.
            // Data beyond the gap stays in ram for a later gap or for the loop after this one.
            const ImageSegment piece = ram.split_image(gap);
            if (ram.data.isEmpty())
                ++ram_index;
            cs = save_segment(f, piece, cs);
        } else {
            cs = save_segment(f, ImageSegment(0, QByteArray(static_cast<int>(gap), '\0')), cs);
        }
        ++total_segments;
    }

    for (; ram_index < ram_segments.size(); ++ram_index) {
        cs = save_segment(f, ram_segments[ram_index], cs);
        ++total_segments;
    }

    if (secure_pad) {
        const qint64 p = f.tell();
        // Sizes the padding so that its header, the 16 bytes left for the checksum step and
        // SIGNED_TAIL_LEN together end on a 64 KB boundary. In C++ the remainder of a negative
        // number is negative or zero, hence the correction below.
        qint64 pad_len = (IROM_ALIGN - ((p + SEG_HEADER_LEN) % IROM_ALIGN) - 16 - SIGNED_TAIL_LEN) % IROM_ALIGN;
        if (pad_len < 0)
            pad_len += IROM_ALIGN;
        cs = save_segment(f, ImageSegment(0, QByteArray(static_cast<int>(pad_len), '\0')), cs);
        ++total_segments;
    }

    append_checksum(f, *cs);
    const qint64 image_length = f.tell();
    if (secure_pad && (image_length + SIGNED_TAIL_LEN) % IROM_ALIGN != 0)
        throw FatalError("Internal error: secure padding left the signed image off a 64KB boundary");

    // The count goes into a single header byte, so it is checked before the cast could cut it
    // down.
    checkSegmentCount(total_segments);
    f.seek(1);
    f.write(QByteArray(1, static_cast<char>(total_segments)));

    QByteArray bytes = f.data().left(static_cast<int>(image_length));
    // Hashing comes last so that the digest covers the corrected segment count and the checksum.
    if (append_digest)
        bytes.append(sha256(bytes));
    return bytes;
}

std::vector<std::pair<std::string, QByteArray>> ESP32FirmwareImage::render(const std::string& filename) const
{
    return { { filename, to_bytes() } };
}

} // namespace romflash
