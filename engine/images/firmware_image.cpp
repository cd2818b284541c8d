/*
 * Turns image bytes into segments and back with steps shared by the formats. Loading and saving
 * both go in file order: common header, segments, then checksum, each step starting at the stream
 * position the last one left. A checksum is carried as a running value from one segment into the
 * next, and segment data goes through digest patching before it is written or summed.
 * LoadFirmwareImage() picks the class and hands it the stream, while save() works from what
 * render() returns. Truncated or inconsistent input ends in a FatalError.
 */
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

// Address first, then length: the order in which load_segment() unpacks them.
QByteArray segmentHeader(uint32_t addr, uint32_t len)
{
    return packU32({ addr, len });
}

} // namespace

// ---------------------------------------------------------------- ImageStream

QByteArray ImageStream::read(qint64 n)
{
    // seek() does not check its target, so the position can lie beyond the buffer; the result is
    // then empty and the position stays put.
    if (n <= 0 || pos_ >= data_.size())
        return QByteArray();
    // A short result is not an error here: with 10 bytes and position 8, read(8) returns 2 bytes
    // and leaves the position at 10. Callers compare the size they got with the size they wanted.
    const qint64 avail = std::min<qint64>(n, data_.size() - pos_);
    QByteArray out = data_.mid(static_cast<int>(pos_), static_cast<int>(avail));
    pos_ += avail;
    return out;
}

void ImageStream::write(const QByteArray& bytes)
{
    // After a seek past the end the gap becomes zeros: size 5 and position 8 append three. Without
    // this the copy below would leave stale bytes between the old end and the position.
    if (pos_ > data_.size())
        data_.append(QByteArray(static_cast<int>(pos_ - data_.size()), '\0'));
    const qint64 end = pos_ + bytes.size();
    // Grow only: a write in the middle must keep the bytes that follow it.
    if (end > data_.size())
        data_.resize(static_cast<int>(end));
    std::copy(bytes.constBegin(), bytes.constEnd(), data_.begin() + pos_);
    pos_ = end;
}

void align_file_position(ImageStream& f, qint64 size)
{
    // With size 16, position 20 gives 15 - 4 = 11 and moves to 31; position 31 stays, and 32 moves
    // to 47. One more byte then ends exactly on a block boundary. Only the position changes, not
    // the buffer.
    const qint64 align = (size - 1) - (f.tell() % size);
    f.seek(f.tell() + align);
}

// ---------------------------------------------------------------- ImageSegment

ImageSegment::ImageSegment(uint32_t addr_, QByteArray data_, std::optional<qint64> file_offs_)
    : addr(addr_)
    , data(std::move(data_))
    , file_offs(file_offs_)
{
    // The loaders copy words, so segments at real addresses hold whole words.
    if (addr != 0)
        pad_to_alignment(4);
}

// Goes through the constructor, so the copy is padded if the new address is non-zero, its file
// offset is 0 rather than unset, and include_in_checksum is back to true.
ImageSegment ImageSegment::copy_with_new_addr(uint32_t new_addr) const
{
    return ImageSegment(new_addr, data, 0);
}

ImageSegment ImageSegment::split_image(qint64 n)
{
    // Clamping makes an n beyond the data take everything and a negative n take nothing. Twelve
    // bytes at 0x1000 split at 8 give 8 bytes at 0x1000 and leave 4 at 0x1008.
    const int take = static_cast<int>(std::clamp<qint64>(n, 0, data.size()));
    // The copy constructor does no padding, so both parts keep their exact sizes; n must be a
    // multiple of 4 for them to stay in whole words.
    ImageSegment result(*this);
    result.data = data.left(take);
    result.file_offs.reset();
    data = data.mid(take);
    addr += static_cast<uint32_t>(take);
    file_offs.reset();
    return result;
}

void ImageSegment::pad_to_alignment(qint64 alignment)
{
    // Ten bytes at alignment 4 leave a remainder of 2 and gain 2 zeros; empty or aligned data is
    // left alone. The alignment must not be zero.
    const qint64 rem = data.size() % alignment;
    if (rem != 0)
        data.append(QByteArray(static_cast<int>(alignment - rem), '\0'));
}

std::string ImageSegment::str() const
{
    std::string s = strfmt("len 0x%05x load 0x%08x", static_cast<unsigned>(data.size()), addr);
    if (file_offs)
        s += strfmt(" file_offs 0x%08llx", static_cast<unsigned long long>(*file_offs));
    return s;
}

// ---------------------------------------------------------------- BaseFirmwareImage

uint8_t checksum_bytes(const QByteArray& data, uint8_t state)
{
    // Exclusive-or lets the result of one block be passed in as the state for the next, as if the
    // blocks were joined. Zero bytes leave it unchanged.
    for (char c : data)
        state ^= static_cast<uint8_t>(c);
    return state;
}

void BaseFirmwareImage::save(const std::string& name) const
{
    // Everything is built before the first file is touched, so a refused image
    // (digest placement, 64 KB mapping, several irom segments) writes nothing.
    // All files are written whole before the first is put in place, so a full disk
    // leaves none of them behind.
    const auto files = render(name);
    std::vector<std::unique_ptr<OutputFile>> outputs;
    for (const auto& file : files) {
        outputs.push_back(std::make_unique<OutputFile>(file.first));
        outputs.back()->write(file.second);
    }
    for (const auto& output : outputs)
        output->commit();
}

void BaseFirmwareImage::warn_if_unusual_segment(uint32_t offset, uint32_t size, bool is_irom_segment) const
{
    if (is_irom_segment)
        return;
    // Both ends of the range and a size of exactly 65536 pass without a warning. Loading goes on
    // either way.
    if (offset > 0x40200000 || offset < 0x3FFE0000 || size > 65536)
        job.println(strfmt("WARNING: Suspicious segment 0x%x, length %u", offset, size));
}

int BaseFirmwareImage::load_common_header(ImageStream& f, uint8_t expected_magic)
{
    // Taken over before any segment is read, because warn_if_unusual_segment() prints through it.
    job = f.job();
    const QByteArray h = f.read(8);
    if (h.size() < 8)
        throw FatalError(
            strfmt("Unexpected end of file reading image header (got %d of 8 bytes)", static_cast<int>(h.size())));
    const uint8_t magic = static_cast<uint8_t>(h[0]);
    if (magic != expected_magic)
        throw FatalError(strfmt("Invalid firmware image magic=0x%x", magic));
    flash_mode = static_cast<uint8_t>(h[2]);
    flash_size_freq = static_cast<uint8_t>(h[3]);
    entrypoint = unpackU32(h, 4);
    // The count is returned unchecked; verify() can judge it only once the segments are in the
    // list.
    return static_cast<uint8_t>(h[1]);
}

void BaseFirmwareImage::verify() const
{
    if (segments.size() > MAX_SEGMENTS)
        throw FatalError(strfmt("Invalid segment count %d (max %d). Usually this indicates a linker script problem.",
            static_cast<int>(segments.size()), MAX_SEGMENTS));
}

ImageSegment& BaseFirmwareImage::load_segment(ImageStream& f, bool is_irom_segment)
{
    // Noted before the header is read, so file_offs points at the segment's header, 8 bytes ahead
    // of its data.
    const qint64 file_offs = f.tell();
    const QByteArray h = f.read(SEG_HEADER_LEN);
    if (h.size() < SEG_HEADER_LEN)
        throw FatalError(strfmt("Unexpected end of file reading segment header at 0x%llx (got %d of 8 bytes)",
            static_cast<unsigned long long>(file_offs), static_cast<int>(h.size())));
    const uint32_t offset = unpackU32(h, 0);
    const uint32_t size = unpackU32(h, 4);
    warn_if_unusual_segment(offset, size, is_irom_segment);
    const QByteArray data = f.read(size);
    if (static_cast<uint64_t>(data.size()) < size)
        throw FatalError(strfmt("End of file reading segment 0x%x, length %u (actual length %d)", offset, size,
            static_cast<int>(data.size())));
    // The constructor may pad: 5 bytes at a non-zero address become 8, though the stream moved
    // only 5. The returned reference is good only until the segment list next grows.
    segments.emplace_back(offset, data, file_offs);
    return segments.back();
}

QByteArray BaseFirmwareImage::maybe_patch_segment_data(const ImageStream& f, QByteArray segment_data) const
{
    // An offset of 0 means that no digest is to be placed.
    if (!elf_sha256 || elf_sha256_offset == 0)
        return segment_data;
    const qint64 x = elf_sha256_offset;
    // The stream must stand where this segment's header will go, so this has to run before the
    // header is written.
    const qint64 p = f.tell();
    const qint64 len = segment_data.size();
    if (!(p <= x && x < p + SEG_HEADER_LEN + len))
        return segment_data;
    // The digest must lie wholly in the data. With p = 24 and len = 256 the data fills 32 to 287,
    // so x may run from 32 to 256; x = 176 gives index 144 below.
    if (x < p + SEG_HEADER_LEN || x + SHA256_DIGEST_LEN > p + SEG_HEADER_LEN + len)
        throw FatalError(strfmt("Cannot place SHA256 digest on segment boundary"
                                "(elf_sha256_offset=%lld, file_pos=%lld, segment_size=%lld)",
            static_cast<long long>(x), static_cast<long long>(p), static_cast<long long>(len)));
    const int at = static_cast<int>(x - p - SEG_HEADER_LEN);
    const QByteArray target = segment_data.mid(at, SHA256_DIGEST_LEN);
    if (target.count('\0') != SHA256_DIGEST_LEN)
        throw FatalError(strfmt("Contents of segment at SHA256 digest offset 0x%llx are not all zero. "
                                "Refusing to overwrite.",
            static_cast<unsigned long long>(x)));
    segment_data.replace(at, SHA256_DIGEST_LEN, elf_sha256->left(SHA256_DIGEST_LEN));
    return segment_data;
}

std::optional<uint8_t> BaseFirmwareImage::save_segment(
    ImageStream& f, const ImageSegment& segment, std::optional<uint8_t> checksum) const
{
    // Patching comes first so that the checksum covers the digest bytes that are really written.
    const QByteArray data = maybe_patch_segment_data(f, segment.data);
    f.write(segmentHeader(segment.addr, static_cast<uint32_t>(data.size())));
    f.write(data);
    if (checksum)
        return checksum_bytes(data, *checksum);
    return std::nullopt;
}

uint8_t BaseFirmwareImage::read_checksum(ImageStream& f) const
{
    // The position must be just after the last segment's data, since the checksum sits in the last
    // byte of that 16-byte block.
    align_file_position(f, 16);
    const QByteArray b = f.read(1);
    if (b.isEmpty())
        throw FatalError("Unexpected end of file reading image checksum");
    return static_cast<uint8_t>(b[0]);
}

uint8_t BaseFirmwareImage::calculate_checksum() const
{
    uint8_t state = ESP_CHECKSUM_MAGIC;
    // Zeros added when a segment was padded on loading do not alter the exclusive-or, so the
    // result can still match the stored byte.
    for (const ImageSegment& s : segments)
        if (s.include_in_checksum)
            state = checksum_bytes(s.data, state);
    return state;
}

void BaseFirmwareImage::write_ram_image(ImageStream& f) const
{
    const std::vector<ImageSegment> normal = get_non_irom_segments();
    write_common_header(f, normal.size());
    std::optional<uint8_t> cs = ESP_CHECKSUM_MAGIC;
    for (const ImageSegment& s : normal)
        cs = save_segment(f, s, cs);
    append_checksum(f, *cs);
}

void BaseFirmwareImage::append_checksum(ImageStream& f, uint8_t checksum_value) const
{
    // Measures the gap, goes back and fills it with zeros: from 20, eleven zeros take 20 to 30 and
    // the checksum lands at 31, making the length a multiple of 16.
    const qint64 start = f.tell();
    align_file_position(f, 16);
    const qint64 fill = f.tell() - start;
    f.seek(start);
    f.write(QByteArray(static_cast<int>(fill), '\0'));
    f.write(QByteArray(1, static_cast<char>(checksum_value)));
}

// The header counts segments in one byte; a larger count would describe a different image.
void checkSegmentCount(size_t segment_count)
{
    if (segment_count > 255)
        throw FatalError(strfmt("Too many segments (%d) for an image file: its header counts at most 255",
            static_cast<int>(segment_count)));
}

void BaseFirmwareImage::write_common_header(ImageStream& f, size_t segment_count) const
{
    // Has to come before the cast to one byte, which would turn 256 into 0.
    checkSegmentCount(segment_count);
    QByteArray h(4, '\0');
    h[0] = static_cast<char>(ESP_IMAGE_MAGIC);
    h[1] = static_cast<char>(segment_count);
    h[2] = static_cast<char>(flash_mode);
    h[3] = static_cast<char>(flash_size_freq);
    f.write(h + packU32({ entrypoint }));
}

bool BaseFirmwareImage::is_irom_addr(uint32_t addr) const
{
    // The ESP8266 map is used whatever the image's own family; the end address is exclusive.
    const ChipFamily& esp8266 = esp8266Family();
    return esp8266.iromMapStart <= addr && addr < esp8266.iromMapEnd;
}

const ImageSegment* BaseFirmwareImage::get_irom_segment() const
{
    // Null when no segment lies in the mapped range. The pointer leads into the segment list and
    // is lost when that list changes.
    const ImageSegment* found = nullptr;
    int count = 0;
    for (const ImageSegment& s : segments) {
        if (is_irom_addr(s.addr)) {
            found = &s;
            ++count;
        }
    }
    if (count > 1)
        throw FatalError(strfmt("Found %d segments that could be irom0. Bad ELF file?", count));
    return found;
}

std::vector<ImageSegment> BaseFirmwareImage::get_non_irom_segments() const
{
    const ImageSegment* irom = get_irom_segment();
    std::vector<ImageSegment> out;
    // Segments are told apart by address in memory, so the loop must use references into the same
    // list. With no irom segment all are copied.
    for (const ImageSegment& s : segments)
        if (&s != irom)
            out.push_back(s);
    return out;
}

// ---------------------------------------------------------------- loading and files

std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(const std::string& chip, const QByteArray& bytes, const Job& job)
{
    ImageStream f(bytes, job);
    // The chip name is tested before the first byte, so for an ESP32 family neither the empty
    // check nor the magic choice below is reached.
    if (const ChipFamily* family = findChipFamily(chip); family && family->imageFormat == ImageFormat::Esp32)
        return std::make_unique<ESP32FirmwareImage>(f);
    if (bytes.isEmpty())
        throw FatalError("Image file is empty");
    const uint8_t magic = static_cast<uint8_t>(bytes[0]);
    if (magic == ESP_IMAGE_MAGIC)
        return std::make_unique<ESP8266ROMFirmwareImage>(f);
    if (magic == ESPBOOTLOADER::IMAGE_V2_MAGIC)
        return std::make_unique<ESP8266V2FirmwareImage>(f);
    throw FatalError(strfmt("Invalid image magic number: %d", magic));
}

std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(
    const std::string& chip, const std::string& filename, const Job& job)
{
    return LoadFirmwareImage(chip, readInputFile(filename), job);
}

std::string stripExtension(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    // Leading dots belong to the name (".hidden" has no extension).
    size_t first = base;
    while (first < path.size() && path[first] == '.')
        ++first;
    const size_t dot = path.find_last_of('.');
    // "dir/.hidden" is kept since its last dot is a leading one, and "a.b/file" since its dot lies
    // in the directory part. "app.tar.gz" loses only ".gz".
    if (dot == std::string::npos || dot <= first || dot < base)
        return path;
    return path.substr(0, dot);
}

} // namespace romflash
