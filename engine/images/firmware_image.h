#pragma once
// Firmware image files: the in-memory model shared by all formats (segments, header
// fields, checksum) and the three formats the engine reads and writes: the ESP8266
// version 1 image loaded by the boot ROM, the ESP8266 version 2 image loaded by a
// flash bootloader, and the ESP32 image with its extended header and digest.
//
// Every parse and save works on an ImageStream (bytes in memory with a position),
// so a file is read whole first and written whole at the end: a failed save never
// leaves a half-written file behind.
#include "base/chipdefs.h"
#include "base/job.h"

#include <QByteArray>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace romflash {

// A seekable byte stream over an in-memory buffer. Reads past the end return fewer
// bytes; writes overwrite or extend the buffer at the current position.
class ImageStream {
public:
    ImageStream() = default;
    // `job` receives the warnings of the image code that reads this stream.
    explicit ImageStream(QByteArray data, const Job& job = {})
        : data_(std::move(data))
        , job_(job)
    {
    }
    const Job& job() const { return job_; }

    qint64 tell() const { return pos_; }
    void seek(qint64 pos) { pos_ = pos; }
    qint64 size() const { return data_.size(); }
    // Up to n bytes from the position; the position moves past what was read.
    QByteArray read(qint64 n);
    void write(const QByteArray& bytes);
    const QByteArray& data() const { return data_; }

private:
    QByteArray data_;
    qint64 pos_ = 0;
    Job job_;
};

// Moves the position onto the last byte of the current block of `size` bytes.
void align_file_position(ImageStream& f, qint64 size);

// a / b rounded up, in whole numbers.
// Refuses more segments than an image header can count (one byte).
void checkSegmentCount(size_t segment_count);

constexpr uint32_t div_roundup(uint32_t a, uint32_t b)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(a) + b - 1) / b);
}

// One load segment. A segment at a non-zero address always holds a multiple of 4 bytes.
class ImageSegment {
public:
    ImageSegment(uint32_t addr, QByteArray data, std::optional<qint64> file_offs = std::nullopt);
    virtual ~ImageSegment() = default;

    ImageSegment copy_with_new_addr(uint32_t new_addr) const;
    // Splits off the first n bytes as a new segment; this one keeps the rest.
    ImageSegment split_image(qint64 n);
    void pad_to_alignment(qint64 alignment);
    // "len 0x%05x load 0x%08x[ file_offs 0x%08x]"
    virtual std::string str() const;

    uint32_t addr;
    QByteArray data;
    std::optional<qint64> file_offs;
    bool include_in_checksum = true;
};

class BaseFirmwareImage {
public:
    static constexpr int SEG_HEADER_LEN = 8;
    static constexpr int SHA256_DIGEST_LEN = 32;
    static constexpr int MAX_SEGMENTS = 16;

    virtual ~BaseFirmwareImage() = default;

    // The chip family the format belongs to (memory map, flash sizes).
    virtual const ChipFamily& ROM_LOADER() const = 0;
    virtual std::string default_output_name(const std::string& input_file) const = 0;
    // The files a save writes, name and contents, built fully in memory.
    virtual std::vector<std::pair<std::string, QByteArray>> render(const std::string& name) const = 0;
    // Writes the files of render(); each lands under its name only when complete.
    void save(const std::string& name) const;
    virtual void warn_if_unusual_segment(uint32_t offset, uint32_t size, bool is_irom_segment) const;

    // Reads the 8-byte header, returns the segment count.
    int load_common_header(ImageStream& f, uint8_t expected_magic);
    void verify() const;
    ImageSegment& load_segment(ImageStream& f, bool is_irom_segment = false);
    QByteArray maybe_patch_segment_data(const ImageStream& f, QByteArray segment_data) const;
    // Writes the header and data; returns `checksum` taken over the written data.
    std::optional<uint8_t> save_segment(
        ImageStream& f, const ImageSegment& segment, std::optional<uint8_t> checksum = std::nullopt) const;
    uint8_t read_checksum(ImageStream& f) const;
    uint8_t calculate_checksum() const;
    void append_checksum(ImageStream& f, uint8_t checksum) const;
    void write_common_header(ImageStream& f, size_t segment_count) const;
    // The ESP8266 RAM image: common header, every segment but the flash-mapped one,
    // then the checksum.
    void write_ram_image(ImageStream& f) const;
    bool is_irom_addr(uint32_t addr) const;
    const ImageSegment* get_irom_segment() const;
    std::vector<ImageSegment> get_non_irom_segments() const;

    std::vector<ImageSegment> segments;
    uint32_t entrypoint = 0;
    uint8_t flash_mode = 0;
    uint8_t flash_size_freq = 0;
    uint8_t checksum = 0;
    int version = 1;
    std::optional<QByteArray> elf_sha256;
    qint64 elf_sha256_offset = 0;
    // Where warnings about a loaded image go: the loading stream's job.
    Job job;
};

// Byte-wise exclusive-or of data into state (the checksum of image and data packets).
uint8_t checksum_bytes(const QByteArray& data, uint8_t state = ESP_CHECKSUM_MAGIC);

// The version 1 image, loaded by the ESP8266 boot ROM itself.
class ESP8266ROMFirmwareImage : public BaseFirmwareImage {
public:
    ESP8266ROMFirmwareImage();
    explicit ESP8266ROMFirmwareImage(ImageStream& f);

    const ChipFamily& ROM_LOADER() const override { return esp8266Family(); }
    // The input name followed by "-": the prefix of the saved files.
    std::string default_output_name(const std::string& input_file) const override;
    std::vector<std::pair<std::string, QByteArray>> render(const std::string& basename) const override;
};
using ESPFirmwareImage = ESP8266ROMFirmwareImage;

struct ESPBOOTLOADER {
    static constexpr uint8_t IMAGE_V2_MAGIC = 0xEA;
    static constexpr uint8_t IMAGE_V2_SEGMENT = 4;
};

// The CRC checked by the ESP8266 SDK's bootloader over a version 2 image.
uint32_t esp8266_crc32(const QByteArray& data);

// The version 2 image: irom segment, then a version 1 style RAM image, then a CRC.
class ESP8266V2FirmwareImage : public BaseFirmwareImage {
public:
    ESP8266V2FirmwareImage();
    explicit ESP8266V2FirmwareImage(ImageStream& f);

    const ChipFamily& ROM_LOADER() const override { return esp8266Family(); }
    std::string default_output_name(const std::string& input_file) const override;
    std::vector<std::pair<std::string, QByteArray>> render(const std::string& filename) const override;
};
using OTAFirmwareImage = ESP8266V2FirmwareImage;

class ESP32FirmwareImage : public BaseFirmwareImage {
public:
    static constexpr uint8_t WP_PIN_DISABLED = 0xEE;
    static constexpr uint32_t IROM_ALIGN = 0x10000;
    static constexpr int EXTENDED_HEADER_LEN = 16;
    // A flash segment must not end fewer than this many bytes past a 64 KB boundary.
    static constexpr uint32_t FLASH_SEGMENT_MIN_TAIL = 36;
    // Bytes after the checksum of a signed image: the digest and the signature block.
    static constexpr uint32_t SIGNED_TAIL_LEN = 112;

    ESP32FirmwareImage();
    explicit ESP32FirmwareImage(ImageStream& f);

    const ChipFamily& ROM_LOADER() const override { return esp32Family(); }
    std::string default_output_name(const std::string& input_file) const override;
    std::vector<std::pair<std::string, QByteArray>> render(const std::string& filename) const override;
    // The whole image file as save() would write it.
    QByteArray to_bytes() const;
    void warn_if_unusual_segment(uint32_t, uint32_t, bool) const override { }

    bool is_flash_addr(uint32_t addr) const;
    // Filler bytes (after an 8-byte filler header) needed before the header of a flash
    // segment at `addr` when the stream stands at `pos`, so its data map at addr.
    static qint64 alignment_gap(qint64 pos, uint32_t addr);
    std::optional<uint8_t> save_flash_segment(
        ImageStream& f, const ImageSegment& segment, std::optional<uint8_t> checksum) const;
    void load_extended_header(ImageStream& f);
    void save_extended_header(ImageStream& f) const;

    bool secure_pad = false;
    uint8_t wp_pin = WP_PIN_DISABLED;
    uint8_t clk_drv = 0, q_drv = 0, d_drv = 0, cs_drv = 0, hd_drv = 0, wp_drv = 0;
    uint8_t min_rev = 0;
    bool append_digest = true;
    std::optional<QByteArray> stored_digest;
    std::optional<QByteArray> calc_digest;
};

// Parses an image file. A chip name ("esp32", or a CHIP_NAME) whose family's image
// format is the ESP32 one picks that format; otherwise ("auto" too) the first byte
// tells ESP8266 version 1 from version 2.
// Warnings about the image go to `job`.
std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(
    const std::string& chip, const std::string& filename, const Job& job = {});
// The same for bytes already in memory (e.g. a file about to be written to flash).
std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(
    const std::string& chip, const QByteArray& bytes, const Job& job = {});

// The file name less its extension, as a path: "dir/app.elf" -> "dir/app".
std::string stripExtension(const std::string& path);

} // namespace romflash
