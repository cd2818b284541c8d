// Data blocks sent again: the host resends a block whose answer it lost (the stub
// took it already) or that the stub called damaged. Built into both stub test
// programs, so it runs against the interrupt-answering core and the one that
// answers after its flash work (the ESP32 stub).
#include <gtest/gtest.h>

#include "harness.h"

namespace {

constexpr uint32_t MiB = 1u << 20;

// What happens to one block on its way; each block is finally sent intact.
enum class Trouble {
    None,
    Repeat, // sent intact twice: the first answer was lost
    BadChecksum, // first copy with a flipped payload bit
    ShortFrame, // first copy lost a byte
    BadSequence, // first copy with a damaged sequence number
};

struct ResendCase {
    const char* name;
    bool compressed;
    std::vector<Trouble> troubles; // per block, repeated as needed
};

// Sends the image like the engine; returns the flash operations after the begin.
std::vector<FlashOp> writeWith(StubRig& rig, const Bytes& image, bool compressed, const std::vector<Trouble>& troubles)
{
    const uint8_t beginOp = compressed ? ESP_FLASH_DEFL_BEGIN : ESP_FLASH_BEGIN;
    const uint8_t dataOp = compressed ? ESP_FLASH_DEFL_DATA : ESP_FLASH_DATA;
    const Bytes stream = compressed ? zlibCompress(image, 9) : image;
    const size_t bs = STUB_FLASH_WRITE_SIZE;
    const uint32_t blocks = uint32_t((stream.size() + bs - 1) / bs);
    EXPECT_TRUE(rig.command(beginOp, le32({ uint32_t(image.size()), blocks, uint32_t(bs), 0 })).ok());
    rig.ops.clear();
    for (uint32_t seq = 0; seq < blocks; ++seq) {
        Bytes block(stream.begin() + seq * bs, stream.begin() + std::min(stream.size(), size_t(seq + 1) * bs));
        if (!compressed)
            block.resize(bs, 0xFF);
        Bytes frame = le32({ uint32_t(block.size()), seq, 0, 0 });
        frame.insert(frame.end(), block.begin(), block.end());
        const Trouble t = troubles[seq % troubles.size()];
        if (t == Trouble::BadChecksum) {
            Bytes bad = frame;
            bad[16 + bad.size() / 3] ^= 0x04;
            EXPECT_EQ(rig.command(dataOp, bad, xorChecksum(block)).status1, STUB_ERR_BAD_DATA_CHECKSUM) << seq;
        } else if (t == Trouble::ShortFrame) {
            Bytes packet { ESP_DIR_REQUEST, dataOp, uint8_t(frame.size()), uint8_t(frame.size() >> 8) };
            const Bytes chk = le32({ xorChecksum(block) });
            packet.insert(packet.end(), chk.begin(), chk.end());
            packet.insert(packet.end(), frame.begin(), frame.end());
            packet.erase(packet.begin() + 8 + 16 + long(block.size() / 2));
            rig.sendPacket(packet);
            auto& fr = rig.frames();
            EXPECT_EQ(fr.size(), 1u) << seq;
            if (fr.size() != 1)
                return {};
            const Response r = rig.parseResponse(fr.front());
            fr.pop_front();
            EXPECT_EQ(r.status1, STUB_ERR_BAD_DATA_LEN) << seq;
        } else if (t == Trouble::BadSequence) {
            Bytes bad = frame;
            bad[4] ^= 0x10;
            EXPECT_EQ(rig.command(dataOp, bad, xorChecksum(block)).status1, STUB_ERR_BAD_SEQUENCE) << seq;
        }
        const Response r = rig.command(dataOp, frame, xorChecksum(block));
        EXPECT_TRUE(r.ok()) << "block " << seq << " status " << std::hex << int(r.status1);
        if (t == Trouble::Repeat) {
            const Response again = rig.command(dataOp, frame, xorChecksum(block));
            EXPECT_TRUE(again.ok()) << "repeat of block " << seq << " status " << std::hex << int(again.status1);
        }
    }
    const uint8_t endOp = compressed ? ESP_FLASH_DEFL_END : ESP_FLASH_END;
    EXPECT_TRUE(rig.command(ESP_SPI_FLASH_MD5, le32({ 0, uint32_t(image.size()), 0, 0 })).ok());
    EXPECT_TRUE(rig.command(beginOp, le32({ 0, 0, uint32_t(bs), 0 })).ok());
    EXPECT_TRUE(rig.command(endOp, le32({ 1 })).ok());
    return rig.ops;
}

class StubResend : public ::testing::TestWithParam<ResendCase> { };

// The flash ends up as after a clean write, with the very same erases and programs:
// nothing was written twice and the inflater never saw a block twice.
TEST_P(StubResend, EndsWithTheCleanWritesFlashAndFlashWork)
{
    const ResendCase& c = GetParam();
    // Half of it incompressible, so the compressed stream spans several blocks too.
    Bytes image = firmwareLike(40 * 1024, 7);
    const Bytes noise = randomBytes(40 * 1024 + 123, 8);
    image.insert(image.end(), noise.begin(), noise.end());
    StubRig clean(MiB, 0x00), troubled(MiB, 0x00);
    const std::vector<FlashOp> cleanOps = writeWith(clean, image, c.compressed, { Trouble::None });
    const std::vector<FlashOp> ops = writeWith(troubled, image, c.compressed, c.troubles);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(troubled.flashAt(0, image.size()), image);
    EXPECT_EQ(troubled.flash, clean.flash);
    ASSERT_EQ(ops.size(), cleanOps.size());
    for (size_t i = 0; i < ops.size(); ++i) {
        EXPECT_EQ(ops[i].op, cleanOps[i].op) << i;
        EXPECT_EQ(ops[i].addr, cleanOps[i].addr) << i;
        EXPECT_EQ(ops[i].len, cleanOps[i].len) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StubResend,
    ::testing::Values(ResendCase { "PlainRepeats", false, { Trouble::Repeat } },
        ResendCase { "CompressedRepeats", true, { Trouble::Repeat } },
        ResendCase { "PlainDamaged", false, { Trouble::BadChecksum, Trouble::ShortFrame, Trouble::BadSequence } },
        ResendCase { "CompressedDamaged", true, { Trouble::ShortFrame, Trouble::BadSequence, Trouble::BadChecksum } },
        ResendCase { "CompressedMixed", true, { Trouble::None, Trouble::Repeat, Trouble::BadChecksum } }),
    [](const auto& info) { return std::string(info.param.name); });

// Only the block taken last may come again: an older one, or one from ahead, is
// refused as damaged and changes nothing.
TEST(StubResendSequence, OnlyTheLastBlockMayComeAgain)
{
    StubRig rig(MiB);
    const Bytes block = randomBytes(16384, 9);
    ASSERT_TRUE(rig.command(ESP_FLASH_BEGIN, le32({ 3 * 16384, 3, 16384, 0 })).ok());
    EXPECT_EQ(rig.dataBlock(ESP_FLASH_DATA, block, 1).status1, STUB_ERR_BAD_SEQUENCE) << "ahead of the first";
    EXPECT_TRUE(rig.dataBlock(ESP_FLASH_DATA, block, 0).ok());
    EXPECT_TRUE(rig.dataBlock(ESP_FLASH_DATA, block, 1).ok());
    EXPECT_EQ(rig.dataBlock(ESP_FLASH_DATA, block, 0).status1, STUB_ERR_BAD_SEQUENCE) << "older than the last";
    EXPECT_TRUE(rig.dataBlock(ESP_FLASH_DATA, block, 1).ok()) << "the last one again";
    EXPECT_TRUE(rig.dataBlock(ESP_FLASH_DATA, block, 2).ok());
    EXPECT_TRUE(rig.dataBlock(ESP_FLASH_DATA, block, 2).ok()) << "the last one again, after the size is reached";
    EXPECT_EQ(rig.dataBlock(ESP_FLASH_DATA, block, 3).status1, STUB_ERR_TOO_MUCH_DATA);
    EXPECT_TRUE(rig.command(ESP_FLASH_END, le32({ 1 })).ok());
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(rig.flashAt(i * 16384, 16384), block) << i;
    EXPECT_EQ(rig.flashAt(3 * 16384, 4), Bytes(4, 0xFF));
}

uint32_t check(const uint8_t* p, size_t n)
{
    uint32_t s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        s1 += p[i];
        s2 += s1;
    }
    return (s1 & 0xFFFFu) | (s2 << 16);
}

// Every answer to a data block says how much of the session the stub holds: a
// repeat of the block taken last gives the count after it, a refused one the count
// before it. A block sent again smaller after a refusal is written where it belongs.
TEST(StubResendSequence, AnswersCarryWhatTheSessionHolds)
{
    StubRig rig(MiB);
    const Bytes data = randomBytes(16384 + 4096, 10);
    ASSERT_TRUE(rig.command(ESP_FLASH_BEGIN, le32({ 16384 + 4096, 2, 16384, 0 })).ok());
    const Bytes first(data.begin(), data.begin() + 16384);
    Response r = rig.dataBlock(ESP_FLASH_DATA, first, 0);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value, 16384u);
    r = rig.dataBlock(ESP_FLASH_DATA, Bytes(first.begin(), first.begin() + 4096), 0);
    EXPECT_TRUE(r.ok()) << "a smaller repeat of the block taken last";
    EXPECT_EQ(r.value, 16384u) << "says where the next block starts";
    r = rig.dataBlock(ESP_FLASH_DATA, first, 2);
    EXPECT_EQ(r.status1, STUB_ERR_BAD_SEQUENCE);
    EXPECT_EQ(r.value, 16384u);
    const Bytes rest(data.begin() + 16384, data.end());
    r = rig.dataBlock(ESP_FLASH_DATA, Bytes(rest.begin(), rest.begin() + 1024), 1);
    EXPECT_EQ(r.value, 16384u + 1024u);
    r = rig.dataBlock(ESP_FLASH_DATA, Bytes(rest.begin() + 1024, rest.end()), 2);
    EXPECT_EQ(r.value, 16384u + 4096u);
    EXPECT_TRUE(rig.command(ESP_FLASH_END, le32({ 1 })).ok());
    EXPECT_EQ(rig.flashAt(0, data.size()), data);
}

// The check of a checked block: its sequence number's four bytes, then its data.
uint32_t blockCheck(const Bytes& block, uint32_t seq)
{
    Bytes b = le32({ seq });
    b.insert(b.end(), block.begin(), block.end());
    return check(b.data(), b.size());
}

// A block that carries its check (STUB_BLOCK_CHECKED) is refused when two flips of
// the same bit left its XOR checksum right, and taken when it is whole.
TEST(StubResendSequence, ACheckedBlockSeesWhatTheXorChecksumMisses)
{
    StubRig rig(MiB);
    const Bytes block = randomBytes(1024, 11);
    Bytes damaged = block;
    damaged[10] ^= 0x04;
    damaged[700] ^= 0x04;
    ASSERT_EQ(xorChecksum(damaged), xorChecksum(block));
    const auto send = [&](const Bytes& payload, uint32_t sum, bool checked) {
        Bytes p = le32({ 1024, 0, checked ? sum : 0u, checked ? STUB_BLOCK_CHECKED : 0u });
        p.insert(p.end(), payload.begin(), payload.end());
        return rig.command(ESP_FLASH_DATA, p, xorChecksum(payload));
    };
    ASSERT_TRUE(rig.command(ESP_FLASH_BEGIN, le32({ 1024, 1, 1024, 0 })).ok());
    const uint32_t sum = blockCheck(block, 0);
    EXPECT_EQ(send(damaged, sum, true).status1, STUB_ERR_BAD_DATA_CHECKSUM);
    EXPECT_TRUE(send(block, sum, true).ok());
    EXPECT_TRUE(rig.command(ESP_FLASH_END, le32({ 1 })).ok());
    EXPECT_EQ(rig.flashAt(0, 1024), block);
    // Without the check the same damage goes through: the check is what tells.
    ASSERT_TRUE(rig.command(ESP_FLASH_BEGIN, le32({ 1024, 1, 1024, 0 })).ok());
    EXPECT_TRUE(send(damaged, 0, false).ok());
}

// Block 0 sent again (its answer was lost) with its sequence number damaged into 1:
// taken, it would write block 0's data where block 1's goes. The check covers the
// number, so it is refused, and the real block 1 goes where it belongs.
TEST(StubResendSequence, AResentBlockWithADamagedNumberIsRefused)
{
    StubRig rig(MiB);
    const Bytes first = randomBytes(1024, 13), second = randomBytes(1024, 14);
    const auto send = [&](const Bytes& payload, uint32_t seq, uint32_t checkedSeq) {
        Bytes p = le32({ 1024, seq, blockCheck(payload, checkedSeq), STUB_BLOCK_CHECKED });
        p.insert(p.end(), payload.begin(), payload.end());
        return rig.command(ESP_FLASH_DATA, p, xorChecksum(payload));
    };
    ASSERT_TRUE(rig.command(ESP_FLASH_BEGIN, le32({ 2048, 2, 1024, 0 })).ok());
    EXPECT_TRUE(send(first, 0, 0).ok());
    EXPECT_EQ(send(first, 1, 0).status1, STUB_ERR_BAD_DATA_CHECKSUM);
    EXPECT_TRUE(send(first, 0, 0).ok()); // the repeat itself is answered as done
    EXPECT_TRUE(send(second, 1, 1).ok());
    EXPECT_TRUE(rig.command(ESP_FLASH_END, le32({ 1 })).ok());
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(rig.flashAt(0, 2048), both);
}

// A data block whose opcode byte came damaged into a begin, an MD5 or the flash
// parameters is refused for its length and leaves the session open.
TEST(StubResendSequence, ADataBlockTurnedIntoAnotherCommandChangesNothing)
{
    StubRig rig(MiB);
    const Bytes block = randomBytes(1024, 12);
    Bytes payload = le32({ 1024, 0, 0, 0 });
    payload.insert(payload.end(), block.begin(), block.end());
    ASSERT_TRUE(rig.command(ESP_FLASH_BEGIN, le32({ 1024, 1, 1024, 0 })).ok());
    for (uint8_t op : { uint8_t(ESP_FLASH_BEGIN), uint8_t(ESP_FLASH_DEFL_BEGIN), uint8_t(ESP_SPI_FLASH_MD5),
             uint8_t(ESP_SPI_SET_PARAMS) }) {
        // The block's XOR checksum is no check of the arguments; without one the
        // length alone refuses it.
        EXPECT_EQ(rig.command(op, payload, xorChecksum(block) | 0x100u).status1, STUB_ERR_BAD_DATA_CHECKSUM) << int(op);
        EXPECT_EQ(rig.command(op, payload, 0).status1, STUB_ERR_BAD_DATA_LEN) << int(op);
    }
    EXPECT_TRUE(rig.dataBlock(ESP_FLASH_DATA, block, 0).ok());
    EXPECT_TRUE(rig.command(ESP_FLASH_END, le32({ 1 })).ok());
    EXPECT_EQ(rig.flashAt(0, 1024), block);
}

// The check a command carries: its command byte, then its arguments.
uint32_t commandCheck(uint8_t op, const Bytes& args)
{
    Bytes b { op };
    b.insert(b.end(), args.begin(), args.end());
    return check(b.data(), b.size());
}

// A command carrying its check is done when it matches, and refused without doing
// anything when its arguments came damaged.
TEST(StubResendSequence, ACommandWithDamagedArgumentsIsRefused)
{
    StubRig rig(MiB);
    const Bytes args = le32({ 0x3FF00050, 0x1234, 0xFFFFFFFF, 0 });
    Bytes damaged = args;
    damaged[1] ^= 0x10;
    const uint32_t sum = commandCheck(ESP_WRITE_REG, args);
    EXPECT_EQ(rig.command(ESP_WRITE_REG, damaged, sum).status1, STUB_ERR_BAD_DATA_CHECKSUM);
    EXPECT_EQ(rig.command(ESP_READ_REG, le32({ 0x3FF00050 })).value, 0u) << "the damaged write did nothing";
    // The check of the arguments alone is not the command's check.
    EXPECT_EQ(rig.command(ESP_WRITE_REG, args, check(args.data(), args.size())).status1, STUB_ERR_BAD_DATA_CHECKSUM);
    EXPECT_TRUE(rig.command(ESP_WRITE_REG, args, sum).ok());
    EXPECT_EQ(rig.command(ESP_READ_REG, le32({ 0x3FF00050 })).value, 0x1234u);
}

// One flipped bit turns a read (0xD2) into a chip erase (0xD0) with the read's
// arguments. With the read's check the erase is refused for its check; without one,
// for its arguments. Either way the flash keeps every byte.
TEST(StubResendSequence, AReadWhoseCommandByteTurnedIntoAnEraseErasesNothing)
{
    StubRig rig(MiB, 0x5A);
    const Bytes before = rig.flashAt(0, MiB);
    const Bytes args = le32({ 0x10000, 0x40000, 0x400, 64, STUB_READ_CHECKED });
    EXPECT_EQ(
        rig.command(ESP_ERASE_FLASH, args, commandCheck(ESP_READ_FLASH, args)).status1, STUB_ERR_BAD_DATA_CHECKSUM);
    EXPECT_EQ(rig.command(ESP_ERASE_FLASH, args, 0).status1, STUB_ERR_BAD_DATA_LEN);
    EXPECT_EQ(rig.flashAt(0, MiB), before);
    // The erase itself, sent whole, still erases.
    EXPECT_TRUE(rig.command(ESP_ERASE_FLASH, {}, commandCheck(ESP_ERASE_FLASH, {})).ok());
    EXPECT_EQ(rig.flashAt(0, MiB), Bytes(MiB, 0xFF));
}

} // namespace
