// The shared image model: segments, checksum placement and value, the segment
// limit, suspicious-segment warnings and placing an ELF digest into a segment.
#include "image_test_support.h"

#include "images/firmware_image.h"
#include "base/errors.h"

#include <gtest/gtest.h>
#include <ostream>

using namespace romflash;
using imgtest::ConsoleCapture;

namespace {

// Takes ints so that tests can list plain numbers, each cut down to one byte. Zero bytes are kept,
// unlike with a string literal read up to its terminator.
QByteArray bytes(std::initializer_list<int> v)
{
    QByteArray b;
    for (int x : v)
        b += static_cast<char>(x);
    return b;
}

struct PadCase {
    uint32_t addr;
    int len;
    int expected;
};

class SegmentPadding : public ::testing::TestWithParam<PadCase> { };

// A segment with a load address is filled with zeros to a multiple of 4, so 5 bytes become 8.
// Address 0 marks a segment that is not loaded, and its length is left alone.
TEST_P(SegmentPadding, NonZeroAddressesHoldWholeWords)
{
    const PadCase c = GetParam();
    ImageSegment s(c.addr, QByteArray(c.len, '\x5A'));
    ASSERT_EQ(s.data.size(), c.expected);
    EXPECT_EQ(s.data.left(c.len), QByteArray(c.len, '\x5A'));
    EXPECT_EQ(s.data.mid(c.len), QByteArray(c.expected - c.len, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Cases, SegmentPadding,
    ::testing::Values(PadCase { 0x40100000, 3, 4 }, PadCase { 0, 3, 3 }, PadCase { 0x3FFE8000, 8, 8 },
        PadCase { 0x3FFE8000, 5, 8 }, PadCase { 0x40100000, 0, 0 }, PadCase { 0, 1, 1 }));

// The head takes the first 4 bytes and the old address, and the rest moves up by 4 to 0x3FFE8004.
// Both lose their file offset, which no longer describes either part, while the checksum flag is
// passed on.
TEST(ImageSegment, SplitKeepsTheRestAndMovesTheAddress)
{
    ImageSegment s(0x3FFE8000, bytes({ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 }), 0x18);
    s.include_in_checksum = false;
    const ImageSegment head = s.split_image(4);
    EXPECT_EQ(head.addr, 0x3FFE8000u);
    EXPECT_EQ(head.data, bytes({ 1, 2, 3, 4 }));
    EXPECT_FALSE(head.include_in_checksum);
    EXPECT_FALSE(head.file_offs.has_value());
    EXPECT_EQ(s.addr, 0x3FFE8004u);
    EXPECT_EQ(s.data, bytes({ 5, 6, 7, 8, 9, 10, 11, 12 }));
    EXPECT_FALSE(s.file_offs.has_value());

    // Splitting more than there is hands over everything.
    const ImageSegment all = s.split_image(100);
    EXPECT_EQ(all.data.size(), 8);
    EXPECT_TRUE(s.data.isEmpty());
}

// A new non-zero address brings the word padding with it, so 3 bytes become 4. The text form shows
// file_offs when one is set: the original has none, and the copy has 0.
TEST(ImageSegment, CopyWithNewAddressAndTextForm)
{
    ImageSegment s(0, bytes({ 1, 2, 3 }));
    EXPECT_EQ(s.str(), "len 0x00003 load 0x00000000");
    const ImageSegment moved = s.copy_with_new_addr(0x40100000);
    EXPECT_EQ(moved.data.size(), 4);
    EXPECT_EQ(moved.str(), "len 0x00004 load 0x40100000 file_offs 0x00000000");
    ImageSegment p(0, bytes({ 1 }));
    p.pad_to_alignment(16);
    EXPECT_EQ(p.data.size(), 16);
    // Padding data that is already aligned must add nothing, not another 16 bytes.
    p.pad_to_alignment(16);
    EXPECT_EQ(p.data.size(), 16);
}

TEST(ImageHelpers, DivRoundupAndAlignment)
{
    EXPECT_EQ(div_roundup(0, 6144), 0u);
    EXPECT_EQ(div_roundup(1, 6144), 1u);
    EXPECT_EQ(div_roundup(6144, 6144), 1u);
    EXPECT_EQ(div_roundup(6145, 6144), 2u);
    // Adding the divisor before dividing would overflow 32 bits here and give 0.
    EXPECT_EQ(div_roundup(0xFFFFFFFFu, 2), 0x80000000u);

    ImageStream f;
    for (auto [pos, expected] :
        std::vector<std::pair<qint64, qint64>> { { 0, 15 }, { 15, 15 }, { 16, 31 }, { 0x20, 0x2F } }) {
        f.seek(pos);
        // Moves to the last byte of the current 16-byte block, not to the start of the next, so
        // that one more byte written there completes the block. Position 15 is already such a byte
        // and stays put, while 16 goes on to 31.
        align_file_position(f, 16);
        EXPECT_EQ(f.tell(), expected) << "from " << pos;
    }
}

// Where the checksum byte lands for segment data ending at a given position.
struct ChecksumPlacement {
    qint64 data_end;
    qint64 checksum_pos;
};

class ChecksumAlignment : public ::testing::TestWithParam<ChecksumPlacement> { };

// Writes a checksum after data of a given length and reads it back. Data ending at 0x18 leaves 7
// zero bytes before the checksum at 0x1F, and data ending at 0x2F leaves none.
TEST_P(ChecksumAlignment, ChecksumSitsOnTheLastByteOfTheBlock)
{
    const ChecksumPlacement c = GetParam();
    ESP8266ROMFirmwareImage image;
    ImageStream f(QByteArray(static_cast<int>(c.data_end), '\x11'));
    f.seek(c.data_end);
    image.append_checksum(f, 0xAB);
    EXPECT_EQ(f.size(), c.checksum_pos + 1);
    EXPECT_EQ(static_cast<uint8_t>(f.data()[static_cast<int>(c.checksum_pos)]), 0xAB);
    EXPECT_EQ(f.data().mid(static_cast<int>(c.data_end), static_cast<int>(c.checksum_pos - c.data_end)),
        QByteArray(static_cast<int>(c.checksum_pos - c.data_end), '\0'));

    // Reading starts from the end of the data and has to skip the same padding as writing did, so
    // the two must agree on the alignment.
    f.seek(c.data_end);
    EXPECT_EQ(image.read_checksum(f), 0xAB);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChecksumAlignment,
    ::testing::Values(ChecksumPlacement { 0x20, 0x2F }, ChecksumPlacement { 0x2F, 0x2F },
        ChecksumPlacement { 0x30, 0x3F }, ChecksumPlacement { 0x18, 0x1F }));

// The value starts at 0xEF, which zeros leave unchanged. Adding the bytes 1 and 2 gives 0xEF ^ 1 ^
// 2 = 0xEC, and the last segment is flagged as not counted, so its 0x10 has no effect.
TEST(Checksum, XorOfCountedSegmentData)
{
    ESP8266ROMFirmwareImage image;
    image.segments.emplace_back(0x40100000, QByteArray(64, '\0'));
    EXPECT_EQ(image.calculate_checksum(), 0xEF);
    image.segments.emplace_back(0, bytes({ 1, 2 }));
    EXPECT_EQ(image.calculate_checksum(), 0xEC);
    image.segments.emplace_back(0, bytes({ 0x10 }));
    image.segments.back().include_in_checksum = false;
    EXPECT_EQ(image.calculate_checksum(), 0xEC);
}

// From 0x20 the checksum would be at 0x2F, but the stream ends at 0x20.
TEST(Checksum, StreamPastEndIsAnError)
{
    ESP8266ROMFirmwareImage image;
    ImageStream f(QByteArray(0x20, '\0'));
    f.seek(0x20);
    EXPECT_THROW(image.read_checksum(f), FatalError);
}

TEST(Verify, SixteenSegmentsAtMost)
{
    ESP8266ROMFirmwareImage image;
    for (int i = 0; i < 16; ++i)
        image.segments.emplace_back(0x3FFE8000 + 0x10 * i, QByteArray(4, '\0'));
    EXPECT_NO_THROW(image.verify());
    image.segments.emplace_back(0x3FFE9000, QByteArray(4, '\0'));
    try {
        image.verify();
        FAIL() << "17 segments passed";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "Invalid segment count 17 (max 16). Usually this indicates a linker script problem.");
    }
}

struct SuspiciousCase {
    uint32_t addr;
    uint32_t len;
    bool irom;
    bool warns;
};

class SuspiciousSegment : public ::testing::TestWithParam<SuspiciousCase> { };

TEST_P(SuspiciousSegment, WarnsOnlyOutsideTheUsualRanges)
{
    const SuspiciousCase c = GetParam();
    ESP8266ROMFirmwareImage image;
    ConsoleCapture out;
    // The warning is sent to the image's job, so that has to be set to the capture before the
    // call.
    image.job = out.job();
    image.warn_if_unusual_segment(c.addr, c.len, c.irom);
    if (c.warns)
        EXPECT_EQ(out.text(),
            "WARNING: Suspicious segment 0x" + QByteArray::number(c.addr, 16).toStdString() + ", length "
                + std::to_string(c.len) + "\n");
    else
        EXPECT_EQ(out.text(), "");
}

// Both address limits, 0x3FFE0000 and 0x40200000, and the length 65536 are still accepted, and one
// step past any of them warns. The irom flag turns the warning off even when address and length
// are both outside.
INSTANTIATE_TEST_SUITE_P(Cases, SuspiciousSegment,
    ::testing::Values(SuspiciousCase { 0x40200000, 65536, false, false },
        SuspiciousCase { 0x3FFE0000, 65536, false, false }, SuspiciousCase { 0x40200001, 16, false, true },
        SuspiciousCase { 0x3FFDFFFC, 16, false, true }, SuspiciousCase { 0x3FFE8000, 65537, false, true },
        SuspiciousCase { 0x40201010, 65537, true, false }));

// A length of 1 << 20 is far over the 65536 at which an ESP8266 image would warn.
TEST(SuspiciousSegment, Esp32ImagesNeverWarn)
{
    ESP32FirmwareImage image;
    ConsoleCapture out;
    image.job = out.job();
    image.warn_if_unusual_segment(0x400D0000, 1 << 20, false);
    EXPECT_EQ(out.text(), "");
}

// Digest placement in a version 1 image with a 0x40-byte segment whose header is at
// 8 (data 0x10..0x4F) and a second 0x20-byte segment with header at 0x50.
struct DigestCase {
    const char* what;
    // An offset in the finished file, headers included, not in a segment's data.
    qint64 offset;
    const char* error; // nullptr: saved
    qint64 digest_at; // -1: no digest in the file
};

std::ostream& operator<<(std::ostream& os, const DigestCase& c)
{
    return os << c.what << " (offset " << c.offset << ")";
}

class DigestPlacement : public ::testing::TestWithParam<DigestCase> { };

// Renders the same segments with and without a digest and compares the two files, so that the
// digest and the checksum are the only places where they may differ.
TEST_P(DigestPlacement, Placement)
{
    const DigestCase c = GetParam();
    ESP8266ROMFirmwareImage image;
    QByteArray first(0x40, '\0');
    first[0] = 0x77; // not zero: a digest over byte 0x10 is refused
    image.segments.emplace_back(0x3FFE8000, first);
    image.segments.emplace_back(0x40100000, QByteArray(0x20, '\0'));
    const QByteArray digest = imgtest::sha256("elf");
    image.elf_sha256 = digest;
    image.elf_sha256_offset = c.offset;

    ESP8266ROMFirmwareImage plain;
    plain.segments = image.segments;
    // With no irom segment here, the last rendered entry holds the image.
    const QByteArray without = plain.render("x-").back().second;

    if (c.error) {
        try {
            image.render("x-");
            FAIL() << c.what << ": saved";
        } catch (const FatalError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.what;
        }
        return;
    }
    const QByteArray with = image.render("x-").back().second;
    ASSERT_EQ(with.size(), without.size()) << c.what;
    // An offset that meets no segment is not an error: the image is written as if no digest had
    // been asked for.
    if (c.digest_at < 0) {
        EXPECT_EQ(with, without) << c.what;
        return;
    }
    const int at = static_cast<int>(c.digest_at);
    EXPECT_EQ(with.mid(at, 32), digest) << c.what;
    EXPECT_EQ(with.left(at), without.left(at)) << c.what;
    // The length stops one byte short of the end, because the last byte is the checksum, which may
    // change with the digest. For a digest at 0x20 in this 0x80-byte file it compares 0x40 to
    // 0x7E.
    EXPECT_EQ(with.mid(at + 32, with.size() - at - 33), without.mid(at + 32, without.size() - at - 33)) << c.what;
    // The checksum covers the data as written, digest included.
    ImageStream f(with);
    ESP8266ROMFirmwareImage loaded(f);
    EXPECT_EQ(loaded.checksum, loaded.calculate_checksum()) << c.what;
}

// The first segment's data ends at 0x50, so a 32-byte digest at 0x30 just fits and one at 0x31
// does not. Offset 0x0C is inside the segment header at 8, which is refused, while offset 4 lies
// ahead of every segment and is passed over.
INSTANTIATE_TEST_SUITE_P(Cases, DigestPlacement,
    ::testing::Values(DigestCase { "inside the first segment", 0x20, nullptr, 0x20 },
        DigestCase { "ending on the segment's last byte", 0x30, nullptr, 0x30 },
        DigestCase { "in the second segment's data", 0x58, nullptr, 0x58 },
        DigestCase { "in a segment header", 0x0C,
            "Cannot place SHA256 digest on segment boundary(elf_sha256_offset=12, file_pos=8, segment_size=64)", -1 },
        DigestCase { "running past the data", 0x31,
            "Cannot place SHA256 digest on segment boundary(elf_sha256_offset=49, file_pos=8, segment_size=64)", -1 },
        DigestCase { "over non-zero data", 0x10,
            "Contents of segment at SHA256 digest offset 0x10 are not all zero. Refusing to overwrite.", -1 },
        DigestCase { "beyond every segment", 0x1000, nullptr, -1 },
        DigestCase { "in the image header", 4, nullptr, -1 }));

// Offset 0 means no insertion even when a digest is set. The same object is rendered twice, so
// this also needs rendering to leave the segments as they were.
TEST(DigestPlacement, OffsetZeroInsertsNothing)
{
    ESP8266ROMFirmwareImage image;
    image.segments.emplace_back(0x3FFE8000, QByteArray(0x40, '\0'));
    const QByteArray without = image.render("x-").back().second;
    image.elf_sha256 = imgtest::sha256("elf");
    image.elf_sha256_offset = 0;
    EXPECT_EQ(image.render("x-").back().second, without);
}

// With one segment in the range, it is returned and the rest are listed separately. 0x402FFFFC is
// the last word of the range and counts, but 0x40300000 does not, so the message says 2 and not 3.
TEST(IromSegment, SeveralAreRefused)
{
    ESP8266ROMFirmwareImage image;
    image.segments.emplace_back(0x40201010, QByteArray(8, '\0'));
    image.segments.emplace_back(0x40100000, QByteArray(8, '\0'));
    EXPECT_EQ(image.get_irom_segment()->addr, 0x40201010u);
    EXPECT_EQ(image.get_non_irom_segments().size(), 1u);
    image.segments.emplace_back(0x402FFFFC, QByteArray(4, '\0'));
    image.segments.emplace_back(0x40300000, QByteArray(4, '\0')); // past the region
    try {
        image.get_irom_segment();
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "Found 2 segments that could be irom0. Bad ELF file?");
    }
}

} // namespace
