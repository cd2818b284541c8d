// The ESP32 image: extended header, placement of flash-mapped segments on their
// 64 KB mapping, fillers, the end rule, secure padding and the appended digest.
#include "image_test_support.h"

#include "images/firmware_image.h"
#include "base/errors.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <ostream>

using namespace romflash;
using imgtest::ConsoleCapture;
using imgtest::le32;

namespace {

// Setting the lowest bit makes every byte odd and so never zero; segment data cannot be mistaken
// for zero filler or padding. The seed gives each segment different contents.
QByteArray pattern(int n, int seed)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<char>((i * 13 + seed) | 1);
    return b;
}

// Names the chip, so the format is not chosen by the first byte. Ownership moves from the base
// pointer to one of the ESP32 type, which gives the tests access to the extended header and the
// digests.
std::unique_ptr<ESP32FirmwareImage> reload(const QByteArray& bytes, const Job& job = {})
{
    auto img = LoadFirmwareImage("esp32", bytes, job);
    auto* p = dynamic_cast<ESP32FirmwareImage*>(img.release());
    EXPECT_NE(p, nullptr);
    return std::unique_ptr<ESP32FirmwareImage>(p);
}

TEST(Esp32Image, NewImageExtendedHeader)
{
    ESP32FirmwareImage image;
    const QByteArray f = image.to_bytes();
    // The 16 bytes after the common header: 0xEE is the default wp_pin, and the final 1, at file
    // offset 23, says that a digest is appended.
    EXPECT_EQ(f.mid(8, 16), QByteArray::fromHex("EE000000000000000000000000000001"));
    EXPECT_EQ(static_cast<uint8_t>(f[0]), 0xE9);
    EXPECT_EQ(f[1], 0);
    // Header, extended header, checksum at 0x1F, then the digest of those 32 bytes.
    ASSERT_EQ(f.size(), 32 + 32);
    // With no segments nothing is mixed into the checksum, so its starting value 0xEF is stored as
    // it is.
    EXPECT_EQ(static_cast<uint8_t>(f[31]), 0xEF);
    EXPECT_EQ(f.mid(32), imgtest::sha256(f.left(32)));
}

TEST(Esp32Image, ExtendedHeaderFieldsAreWrittenMasked)
{
    ESP32FirmwareImage image;
    image.wp_pin = 7;
    image.clk_drv = 0x11; // masked to 1
    image.q_drv = 2;
    image.d_drv = 3;
    image.cs_drv = 4;
    image.hd_drv = 5;
    image.wp_drv = 6;
    image.min_rev = 2;
    image.append_digest = false;
    const QByteArray f = image.to_bytes();
    // Drive settings share a byte in pairs, the first in the low half: clk_drv 0x11 masked to 1
    // and q_drv 2 give 0x21. An unmasked clk_drv would spill into q_drv's half. The 02 is min_rev,
    // and the last byte is 0 because the digest is off.
    EXPECT_EQ(f.mid(8, 16), QByteArray::fromHex("07214365000002000000000000000000"));
    EXPECT_EQ(f.size(), 32);
    const auto back = reload(f);
    EXPECT_EQ(back->wp_pin, 7);
    EXPECT_EQ(back->clk_drv, 1);
    EXPECT_EQ(back->q_drv, 2);
    EXPECT_EQ(back->cs_drv, 4);
    EXPECT_EQ(back->wp_drv, 6);
    EXPECT_EQ(back->min_rev, 0); // not taken into a loaded image
    EXPECT_FALSE(back->append_digest);
    // Without the flag the loader leaves both digests unset, so they must not be dereferenced for
    // such an image.
    EXPECT_FALSE(back->stored_digest.has_value());
    EXPECT_FALSE(back->calc_digest.has_value());
}

// The gap is the number of data bytes a filler segment at pos needs so that the next segment's
// data land at the right place for addr. The filler's own 8-byte header is not counted.
struct GapCase {
    qint64 pos;
    uint32_t addr;
    qint64 gap;
};

class AlignmentGap : public ::testing::TestWithParam<GapCase> { };

TEST_P(AlignmentGap, Value)
{
    const GapCase c = GetParam();
    EXPECT_EQ(ESP32FirmwareImage::alignment_gap(c.pos, c.addr), c.gap);
}

// For pos 0x18 and address 0x400D0018, filler data start at 0x20 and 0xFFF0 bytes end at 0x10010;
// the next header takes 8 bytes, and the data begin at 0x10018, equal to the address modulo 64 KB.
// The first case needs no filler, as 0x18 + 8 is already 0x20.
INSTANTIATE_TEST_SUITE_P(Cases, AlignmentGap,
    ::testing::Values(GapCase { 0x18, 0x3F400020, 0 }, GapCase { 0x18, 0x400D0018, 0xFFF0 },
        GapCase { 0x2020, 0x400D0018, 0xDFE8 }, GapCase { 0x18, 0x3F400000, 0xFFD8 },
        GapCase { 0x10018, 0x3F410020, 0 },
        // 8 bytes too far for the header to fit: a block later
        GapCase { 0x20, 0x3F400020, 0xFFF0 },
        // fewer bytes left than a filler header needs
        GapCase { 0xFFF8, 0x3F410004, 0xFFFC },
        // larger than one block when a mod 64K - 16 > p mod 64K
        GapCase { 0x18, 0x3F40F000, 0x1EFD8 }));

// Where segments land in a saved image, read back through the loader.
struct Expected {
    uint32_t addr;
    qint64 header_at;
    int len;
};

// Segments are given in the order they are added to the image; layout is what the loader finds,
// with fillers included. An entry with address 0 is a zero filler.
struct PlacementCase {
    const char* what;
    std::vector<std::pair<uint32_t, int>> segments; // address, length
    std::vector<Expected> layout; // in file order
};

std::ostream& operator<<(std::ostream& os, const PlacementCase& c)
{
    return os << c.what;
}

class FlashPlacement : public ::testing::TestWithParam<PlacementCase> { };

TEST_P(FlashPlacement, Layout)
{
    const PlacementCase c = GetParam();
    ESP32FirmwareImage image;
    int seed = 0;
    // A new seed for each segment makes swapped or misplaced data show up in the comparison at the
    // end.
    for (auto [addr, len] : c.segments)
        image.segments.emplace_back(addr, pattern(len, ++seed));
    // Copied before saving, because the saver splits and pads segments and must do so on its own
    // copies.
    const auto original = image.segments;
    const QByteArray f = image.to_bytes();
    EXPECT_EQ(image.segments.size(), original.size()) << "saving must not change the image";

    const auto back = reload(f);
    ASSERT_EQ(back->segments.size(), c.layout.size()) << c.what;
    // The segment count in the header includes the fillers and the pieces of split RAM segments.
    EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(f[1])), c.layout.size());
    for (size_t i = 0; i < c.layout.size(); ++i) {
        EXPECT_EQ(back->segments[i].addr, c.layout[i].addr) << c.what << " #" << i;
        EXPECT_EQ(back->segments[i].file_offs, c.layout[i].header_at) << c.what << " #" << i;
        EXPECT_EQ(back->segments[i].data.size(), c.layout[i].len) << c.what << " #" << i;
    }
    // Every flash segment maps at its own address; the checksum and digest are good.
    for (const ImageSegment& s : back->segments) {
        if (image.is_flash_addr(s.addr)) {
            // file_offs is the position of the segment header, so the data start 8 bytes later.
            EXPECT_EQ((*s.file_offs + 8) % 0x10000, s.addr % 0x10000) << c.what;
        }
    }
    EXPECT_EQ(back->checksum, back->calculate_checksum()) << c.what;
    EXPECT_EQ(*back->stored_digest, *back->calc_digest) << c.what;
    // RAM data survive the splitting: joined in file order they equal the originals
    // in address order.
    std::vector<ImageSegment> ram;
    for (const ImageSegment& s : original)
        if (!image.is_flash_addr(s.addr))
            ram.push_back(s);
    // The saver takes RAM segments in address order, so the originals are sorted the same way
    // before they are joined.
    std::stable_sort(
        ram.begin(), ram.end(), [](const ImageSegment& a, const ImageSegment& b) { return a.addr < b.addr; });
    QByteArray ram_in, ram_out;
    for (const ImageSegment& s : ram)
        ram_in += s.data;
    for (const ImageSegment& s : back->segments)
        if (!image.is_flash_addr(s.addr) && s.addr != 0)
            ram_out += s.data;
    EXPECT_EQ(ram_out, ram_in) << c.what;
}

// In the split case the first segment ends at 0x120. The next flash data must start at 0x10020, so
// their header is at 0x10018, and RAM data from 0x128 up to there are 0xFEF0 bytes. The remaining
// 0x12000 - 0xFEF0 = 0x2110 bytes follow later at address 0x4008FEF0.
INSTANTIATE_TEST_SUITE_P(Cases, FlashPlacement,
    ::testing::Values(PlacementCase { "first flash segment already in place", { { 0x3F400020, 0x40 } },
                          { { 0x3F400020, 0x18, 0x40 } } },
        PlacementCase { "RAM data fill the gap, then zeros", { { 0x400D0018, 0x40 }, { 0x3FFB0000, 0x2000 } },
            { { 0x3FFB0000, 0x18, 0x2000 }, { 0, 0x2020, 0xDFE8 }, { 0x400D0018, 0x10010, 0x40 } } },
        PlacementCase { "zero filler without RAM segments", { { 0x3F400000, 0x40 } },
            { { 0, 0x18, 0xFFD8 }, { 0x3F400000, 0xFFF8, 0x40 } } },
        PlacementCase { "a RAM segment larger than the gap is split",
            { { 0x3F400020, 0x100 }, { 0x400D0020, 0x100 }, { 0x40080000, 0x12000 } },
            { { 0x3F400020, 0x18, 0x100 }, { 0x40080000, 0x120, 0xFEF0 }, { 0x400D0020, 0x10018, 0x100 },
                { 0x4008FEF0, 0x10120, 0x2110 } } },
        PlacementCase { "segments sorted by address",
            { { 0x400D0020, 0x20 }, { 0x3F400020, 0x20 }, { 0x3FFB0010, 8 }, { 0x3FFB0000, 8 } },
            { { 0x3F400020, 0x18, 0x20 }, { 0x3FFB0000, 0x40, 8 }, { 0x3FFB0010, 0x50, 8 }, { 0, 0x60, 0xFFB0 },
                { 0x400D0020, 0x10018, 0x20 } } },
        // A gap of just 8 bytes is zeros even when RAM data are left.
        PlacementCase { "gap of 8 with RAM left",
            { { 0x3F400020, 0xFFD8 }, { 0x400E0010, 0x40 }, { 0x3FFB0000, 0x20 } },
            { { 0x3F400020, 0x18, 0xFFD8 }, { 0, 0xFFF8, 8 }, { 0x400E0010, 0x10008, 0x40 },
                { 0x3FFB0000, 0x10050, 0x20 } } },
        // The filler would need no data, just its header: an empty segment.
        PlacementCase { "exactly one header short", { { 0x3F400020, 0xFFD0 }, { 0x400E0000, 0x40 } },
            { { 0x3F400020, 0x18, 0xFFD0 }, { 0, 0xFFF0, 0 }, { 0x400E0000, 0xFFF8, 0x40 } } }));

// Data that end less than 0x24 bytes past a 64 KB boundary are padded up to 0x24: an end at
// 0x10010 needs 20 more bytes. An end exactly on the boundary counts too and needs 36, while
// 0xFFFC has not reached it and needs none.
struct EndCase {
    qint64 data_end; // file offset where the segment's data would end
    int padding;
};

class FlashSegmentEnd : public ::testing::TestWithParam<EndCase> { };

TEST_P(FlashSegmentEnd, ShortTailsPastABoundaryArePadded)
{
    const EndCase c = GetParam();
    ESP32FirmwareImage image;
    ImageStream f(QByteArray(0x20, '\0'));
    // The header goes to 0x18 and the data to 0x20, which suits the address 0x3F400020 without a
    // filler.
    f.seek(0x18);
    const int len = static_cast<int>(c.data_end - 0x20);
    const ImageSegment seg(0x3F400020, pattern(len, 9));
    const uint8_t cs = *image.save_flash_segment(f, seg, ESP_CHECKSUM_MAGIC);
    EXPECT_EQ(f.tell(), c.data_end + c.padding);
    // The length word, 4 bytes into the segment header, has to include the padding, or a loader
    // would take the zeros for the next header.
    EXPECT_EQ(f.data().mid(0x1C, 4), le32(static_cast<uint32_t>(len + c.padding)));
    EXPECT_EQ(f.data().right(c.padding), QByteArray(c.padding, '\0'));
    // The checksum is an XOR of the data bytes, so zero padding leaves it unchanged.
    EXPECT_EQ(cs, checksum_bytes(seg.data));
    EXPECT_EQ(seg.data.size(), len) << "the caller's segment is left alone";
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashSegmentEnd,
    ::testing::Values(EndCase { 0x10010, 20 }, EndCase { 0x10024, 0 }, EndCase { 0x10000, 36 }, EndCase { 0x10020, 4 },
        EndCase { 0xFFFC, 0 }));

TEST(Esp32Image, TwoFlashSegmentsInOneWindowAreRefused)
{
    imgtest::Scratch dir;
    ESP32FirmwareImage image;
    // Both addresses lie in the 64 KB window that starts at 0x400D0000. They are added highest
    // first, and the message names the higher one first.
    image.segments.emplace_back(0x400D8000, pattern(8, 1));
    image.segments.emplace_back(0x400D0018, pattern(8, 2));
    try {
        image.save(dir.path("x.bin"));
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(),
            "Segment loaded at 0x400d8000 lands in same 64KB flash mapping as segment loaded at 0x400d0018. "
            "Can't generate binary. Suggest changing linker script or ELF to merge sections.");
    }
    // The refusal must not leave a partly written image behind.
    EXPECT_TRUE(dir.files().empty());
}

TEST(Esp32Image, SecurePadEndsTheSignedImageOnABoundary)
{
    ESP32FirmwareImage image;
    image.secure_pad = true;
    image.segments.emplace_back(0x3FFB0000, pattern(0x1214, 4)); // ends at 0x1234
    const QByteArray f = image.to_bytes();
    // Filler data start at 0x123C, and 0xED44 bytes bring the position to 0xFF80. The checksum
    // takes the last byte of the next 16, ending the image at 0xFF90; 112 bytes more make exactly
    // 0x10000. The 32 added here are the digest.
    ASSERT_EQ(f.size(), 0xFF90 + 32);
    EXPECT_EQ((f.size() - 32 + 112) % 0x10000, 0);
    EXPECT_EQ(f[1], 2);
    EXPECT_EQ(f.mid(0x1234, 8), le32(0) + le32(0xED44));
    const auto back = reload(f);
    EXPECT_EQ(back->checksum, back->calculate_checksum());
    EXPECT_EQ(*back->stored_digest, *back->calc_digest);

    // The rule holds whatever the length before the padding.
    for (int len : { 0, 4, 0x40, 0xFF00, 0xFF68, 0xFF6C, 0x1FF70 }) {
        ESP32FirmwareImage other;
        other.secure_pad = true;
        other.segments.emplace_back(0x3FFB0000, pattern(len, 5));
        other.segments.emplace_back(0x400D0020, pattern(0x40, 6));
        const QByteArray g = other.to_bytes();
        EXPECT_EQ((g.size() - 32 + 112) % 0x10000, 0) << len;
    }
}

TEST(Esp32Image, SecurePadNeedsTheDigest)
{
    imgtest::Scratch dir;
    ESP32FirmwareImage image;
    image.secure_pad = true;
    image.append_digest = false;
    try {
        image.save(dir.path("x.bin"));
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "secure_pad only applies if a SHA-256 digest is also appended to the image");
    }
    // The conflicting settings are reported without creating a file.
    EXPECT_TRUE(dir.files().empty());
}

// The flash segment is saved first although it is added second: its data run from 0x20 to 0x60,
// the RAM data from 0x68 to 0x88. The checksum is at 0x8F and the digest from 0x90 to 0xB0.
QByteArray smallImage()
{
    ESP32FirmwareImage image;
    image.entrypoint = 0x40080010;
    image.segments.emplace_back(0x40080000, pattern(0x20, 1));
    image.segments.emplace_back(0x3F400020, pattern(0x40, 2));
    return image.to_bytes();
}

TEST(Esp32Load, BadDigestFlagIsARuntimeErrorNotAFatalOne)
{
    QByteArray f = smallImage();
    // Offset 23 is the last byte of the extended header, the digest flag.
    f[23] = 2;
    try {
        LoadFirmwareImage("esp32", f);
        FAIL();
    } catch (const FatalError&) {
        FAIL() << "should not be a FatalError";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid value for append_digest field (0x02). Should be 0 or 1.");
    }
}

TEST(Esp32Load, HeaderWarnings)
{
    QByteArray f = smallImage();
    // Offset 12 is the low byte of the chip id, and offset 16 lies in the reserved bytes. Neither
    // stops the load, and the digest that no longer matches does not either.
    f[12] = 5;
    f[16] = 1;
    ConsoleCapture out;
    const auto back = reload(f, out.job());
    EXPECT_EQ(out.text(),
        "Unexpected chip id in image. Expected 0 but value was 5. Is this image for a different chip model?\n"
        "Warning: some reserved header fields have non-zero values. This image may be from a newer romflash?\n");
    EXPECT_EQ(back->segments.size(), 2u);
}

TEST(Esp32Load, DigestIsCheckedAgainstTheImage)
{
    QByteArray f = smallImage();
    EXPECT_EQ(*reload(f)->stored_digest, *reload(f)->calc_digest);
    // Flips a bit in the stored digest, not in the image it covers. The loader only records both
    // values; comparing them is left to the caller.
    f[f.size() - 1] = static_cast<char>(f[f.size() - 1] ^ 1);
    EXPECT_NE(*reload(f)->stored_digest, *reload(f)->calc_digest);
    // A digest cut short is read as far as it goes.
    const auto cut = reload(f.left(f.size() - 20));
    // Of the 32 digest bytes, 20 are cut off and 12 are left.
    EXPECT_EQ(cut->stored_digest->size(), 12);
}

TEST(Esp32Load, EveryTruncationBeforeTheChecksumFails)
{
    const QByteArray f = smallImage();
    const int image_len = f.size() - 32;
    for (int n = 0; n < image_len; ++n)
        EXPECT_THROW(LoadFirmwareImage("esp32", f.left(n)), FatalError) << "cut at " << n;
    // Cut right after the checksum the file still loads, even though its header announces a
    // digest.
    EXPECT_NO_THROW(LoadFirmwareImage("esp32", f.left(image_len)));
}

} // namespace
