#include "images/firmware_image.h"

#include "base/bytes.h"
#include "base/console.h"
#include "base/errors.h"
#include "base/text.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>
#include <QString>
#include <algorithm>
#include <stdexcept>
#include <zlib.h>

namespace romflash {

namespace {

QByteArray segmentHeader(uint32_t addr, uint32_t len)
{
    return packU32({ addr, len });
}

QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

} // namespace

// ---------------------------------------------------------------- ImageStream

QByteArray ImageStream::read(qint64 n)
{
    if (n <= 0 || pos_ >= data_.size())
        return QByteArray();
    const qint64 avail = std::min<qint64>(n, data_.size() - pos_);
    QByteArray out = data_.mid(static_cast<int>(pos_), static_cast<int>(avail));
    pos_ += avail;
    return out;
}

void ImageStream::write(const QByteArray& bytes)
{
    if (pos_ > data_.size())
        data_.append(QByteArray(static_cast<int>(pos_ - data_.size()), '\0'));
    const qint64 end = pos_ + bytes.size();
    if (end > data_.size())
        data_.resize(static_cast<int>(end));
    std::copy(bytes.constBegin(), bytes.constEnd(), data_.begin() + pos_);
    pos_ = end;
}

void align_file_position(ImageStream& f, qint64 size)
{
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

ImageSegment ImageSegment::copy_with_new_addr(uint32_t new_addr) const
{
    return ImageSegment(new_addr, data, 0);
}

ImageSegment ImageSegment::split_image(qint64 n)
{
    const int take = static_cast<int>(std::clamp<qint64>(n, 0, data.size()));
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
    for (char c : data)
        state ^= static_cast<uint8_t>(c);
    return state;
}

void BaseFirmwareImage::save(const std::string& name) const
{
    // Everything is built before the first file is touched, so a refused image
    // (digest placement, 64 KB mapping, several irom segments) writes nothing.
    const auto files = render(name);
    for (const auto& file : files)
        writeWholeFile(file.first, file.second);
}

void BaseFirmwareImage::warn_if_unusual_segment(uint32_t offset, uint32_t size, bool is_irom_segment) const
{
    if (is_irom_segment)
        return;
    if (offset > 0x40200000 || offset < 0x3FFE0000 || size > 65536)
        println(strfmt("WARNING: Suspicious segment 0x%x, length %u", offset, size));
}

int BaseFirmwareImage::load_common_header(ImageStream& f, uint8_t expected_magic)
{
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
    segments.emplace_back(offset, data, file_offs);
    return segments.back();
}

QByteArray BaseFirmwareImage::maybe_patch_segment_data(const ImageStream& f, QByteArray segment_data) const
{
    if (!elf_sha256 || elf_sha256_offset == 0)
        return segment_data;
    const qint64 x = elf_sha256_offset;
    const qint64 p = f.tell();
    const qint64 len = segment_data.size();
    if (!(p <= x && x < p + SEG_HEADER_LEN + len))
        return segment_data;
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
    const QByteArray data = maybe_patch_segment_data(f, segment.data);
    f.write(segmentHeader(segment.addr, static_cast<uint32_t>(data.size())));
    f.write(data);
    if (checksum)
        return checksum_bytes(data, *checksum);
    return std::nullopt;
}

uint8_t BaseFirmwareImage::read_checksum(ImageStream& f) const
{
    align_file_position(f, 16);
    const QByteArray b = f.read(1);
    if (b.isEmpty())
        throw FatalError("Unexpected end of file reading image checksum");
    return static_cast<uint8_t>(b[0]);
}

uint8_t BaseFirmwareImage::calculate_checksum() const
{
    uint8_t state = ESP_CHECKSUM_MAGIC;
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
    const qint64 start = f.tell();
    align_file_position(f, 16);
    const qint64 fill = f.tell() - start;
    f.seek(start);
    f.write(QByteArray(static_cast<int>(fill), '\0'));
    f.write(QByteArray(1, static_cast<char>(checksum_value)));
}

// The header counts segments in one byte; a larger count would describe a different image.
static void checkSegmentCount(size_t segment_count)
{
    if (segment_count > 255)
        throw FatalError(strfmt("Too many segments (%d) for an image file: its header counts at most 255",
            static_cast<int>(segment_count)));
}

void BaseFirmwareImage::write_common_header(ImageStream& f, size_t segment_count) const
{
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
    const ChipFamily& esp8266 = esp8266Family();
    return esp8266.iromMapStart <= addr && addr < esp8266.iromMapEnd;
}

const ImageSegment* BaseFirmwareImage::get_irom_segment() const
{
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
    for (const ImageSegment& s : segments)
        if (&s != irom)
            out.push_back(s);
    return out;
}

// ---------------------------------------------------------------- version 1

ESP8266ROMFirmwareImage::ESP8266ROMFirmwareImage()
{
    version = 1;
}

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
    return input_file + "-";
}

std::vector<std::pair<std::string, QByteArray>> ESP8266ROMFirmwareImage::render(const std::string& basename) const
{
    std::vector<std::pair<std::string, QByteArray>> files;
    const ImageSegment* irom = get_irom_segment();
    if (irom) {
        // The flash-mapped code goes raw to its own file, written at its flash offset.
        const uint32_t offset = irom->addr - esp8266Family().iromMapStart;
        files.emplace_back(basename + strfmt("0x%05x.bin", offset), irom->data);
    }

    ImageStream f;
    write_ram_image(f);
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

ESP8266V2FirmwareImage::ESP8266V2FirmwareImage(ImageStream& f)
{
    version = 2;
    const int count = load_common_header(f, ESPBOOTLOADER::IMAGE_V2_MAGIC);
    if (count != ESPBOOTLOADER::IMAGE_V2_SEGMENT)
        println(strfmt("Warning: V2 header has unexpected \"segment\" count %d (usually 4)", count));

    ImageSegment& irom = load_segment(f, true);
    irom.addr = 0;
    irom.include_in_checksum = false;

    const uint8_t first_mode = flash_mode;
    const uint8_t first_size_freq = flash_size_freq;
    const uint32_t first_entry = entrypoint;
    const int ram_count = load_common_header(f, ESP_IMAGE_MAGIC);
    if (first_mode != flash_mode)
        println(strfmt("WARNING: Flash mode value in first header (0x%02x) disagrees with second (0x%02x). "
                       "Using second value.",
            first_mode, flash_mode));
    if (first_size_freq != flash_size_freq)
        println(strfmt("WARNING: Flash size/freq value in first header (0x%02x) disagrees with second (0x%02x). "
                       "Using second value.",
            first_size_freq, flash_size_freq));
    if (first_entry != entrypoint)
        println(strfmt("WARNING: Entrypoint address in first header (0x%08x) disagrees with second header "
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
        ImageSegment copy = irom->copy_with_new_addr(0);
        copy.pad_to_alignment(16);
        save_segment(f, copy);
    }

    write_ram_image(f);

    QByteArray bytes = f.data();
    bytes.append(packU32({ esp8266_crc32(bytes) }));
    return { { filename, bytes } };
}

// ---------------------------------------------------------------- ESP32

ESP32FirmwareImage::ESP32FirmwareImage()
{
    version = 1;
}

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

bool ESP32FirmwareImage::is_flash_addr(uint32_t addr) const
{
    const ChipFamily& fam = ROM_LOADER();
    return (fam.iromMapStart <= addr && addr < fam.iromMapEnd) || (fam.dromMapStart <= addr && addr < fam.dromMapEnd);
}

qint64 ESP32FirmwareImage::alignment_gap(qint64 pos, uint32_t addr)
{
    const qint64 align_past = static_cast<qint64>(addr % IROM_ALIGN) - SEG_HEADER_LEN;
    qint64 pad_len = (IROM_ALIGN - (pos % IROM_ALIGN)) + align_past;
    if (pad_len == 0 || pad_len == IROM_ALIGN)
        return 0;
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
        println(strfmt("Unexpected chip id in image. Expected %d but value was %d. "
                       "Is this image for a different chip model?",
            ROM_LOADER().imageChipId, chip_id));
    // byte 6 is the minimum chip revision; a loaded image keeps its default.
    bool reserved_set = false;
    for (int i = 7; i < 15; ++i)
        reserved_set |= byte(i) != 0;
    if (reserved_set)
        println("Warning: some reserved header fields have non-zero values. "
                "This image may be from a newer romflash?");
    const uint8_t flag = byte(15);
    if (flag == 0 || flag == 1)
        append_digest = flag == 1;
    else
        throw std::runtime_error(strfmt("Invalid value for append_digest field (0x%02x). Should be 0 or 1.", flag));
}

void ESP32FirmwareImage::save_extended_header(ImageStream& f) const
{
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
    write_common_header(f, segments.size());
    save_extended_header(f);
    std::optional<uint8_t> cs = ESP_CHECKSUM_MAGIC;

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
        if (seg.addr / IROM_ALIGN == prev.addr / IROM_ALIGN)
            throw FatalError(strfmt("Segment loaded at 0x%08x lands in same 64KB flash mapping as segment loaded "
                                    "at 0x%08x. Can't generate binary. Suggest changing linker script or ELF to "
                                    "merge sections.",
                seg.addr, prev.addr));
    }

    size_t total_segments = 0;
    size_t ram_index = 0;
    size_t flash_index = 0;
    while (flash_index < flash_segments.size()) {
        const ImageSegment& segment = flash_segments[flash_index];
        const qint64 gap = alignment_gap(f.tell(), segment.addr);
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

    checkSegmentCount(total_segments);
    f.seek(1);
    f.write(QByteArray(1, static_cast<char>(total_segments)));

    QByteArray bytes = f.data().left(static_cast<int>(image_length));
    if (append_digest)
        bytes.append(sha256(bytes));
    return bytes;
}

std::vector<std::pair<std::string, QByteArray>> ESP32FirmwareImage::render(const std::string& filename) const
{
    return { { filename, to_bytes() } };
}

// ---------------------------------------------------------------- loading and files

std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(const std::string& chip, const QByteArray& bytes)
{
    ImageStream f(bytes);
    if (QString::fromStdString(chip).toLower() == "esp32")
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

std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(const std::string& chip, const std::string& filename)
{
    return LoadFirmwareImage(chip, readWholeFile(filename));
}

QByteArray readWholeFile(const std::string& filename)
{
    QFile file(QString::fromStdString(filename));
    if (!file.open(QIODevice::ReadOnly))
        throw FatalError(strfmt("%s: %s", filename.c_str(), file.errorString().toStdString().c_str()));
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FatalError(strfmt("%s: %s", filename.c_str(), file.errorString().toStdString().c_str()));
    return data;
}

void writeWholeFile(const std::string& filename, const QByteArray& contents)
{
    QSaveFile file(QString::fromStdString(filename));
    if (!file.open(QIODevice::WriteOnly))
        throw FatalError(strfmt("%s: %s", filename.c_str(), file.errorString().toStdString().c_str()));
    if (file.write(contents) != contents.size() || !file.commit())
        throw FatalError(strfmt("%s: %s", filename.c_str(), file.errorString().toStdString().c_str()));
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
    if (dot == std::string::npos || dot <= first || dot < base)
        return path;
    return path.substr(0, dot);
}

} // namespace romflash
