// The chip model fed with hand-built packets under a test clock.
#include "sim.h"
#include "stub_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace devsim;
using namespace devsimtest;

namespace {

// A freshly built Sim answers its very first SYNC. After resetIntoLoader() the first one is taken
// for baud detection instead, so tests that reset go through syncAfterReset().
TEST(Sync, AnswersEightTimesOnlyToTheRealPattern)
{
    Sim s;
    auto rs = s.exchange(command(ESP_SYNC, syncPayload()));
    ASSERT_EQ(rs.size(), 8u);
    for (const auto& r : rs) {
        EXPECT_EQ(r.dir, 1);
        EXPECT_EQ(r.op, ESP_SYNC);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.data.size(), 2u);
    }
    Bytes bad = syncPayload();
    // Index 20 falls inside the 32 filler bytes, which start at index 4. command() frames the
    // altered payload correctly, so only the pattern check can make the chip stay silent.
    bad[20] = 0x54;
    EXPECT_TRUE(s.exchange(command(ESP_SYNC, bad)).empty());
    // 35 bytes instead of 36. command() takes the length field from the data, so the packet is
    // consistent in itself and is refused for its length alone.
    Bytes shortSync = syncPayload();
    shortSync.pop_back();
    EXPECT_TRUE(s.exchange(command(ESP_SYNC, shortSync)).empty());
}

TEST(Sync, NoiseBetweenFramesIsIgnoredAndEscapesDecode)
{
    Sim s;
    // None of these bytes is 0xC0, so they all lie before the opening delimiter of the SYNC frame.
    Bytes req { 0x55, 0x13, 0x00 };
    Bytes sync = command(ESP_SYNC, syncPayload());
    req.insert(req.end(), sync.begin(), sync.end());
    EXPECT_EQ(s.exchange(req).size(), 8u);
    // 0xC0 and 0xDB inside the address are escaped on the wire.
    s.writeReg(0x3FFE80C0, 0xDBC0DBC0);
    // The value travels in the answer's header, so the chip has to escape it as well. On the wire
    // its little-endian bytes C0 DB C0 DB become DB DC DB DD DB DC DB DD, which Reader turns back.
    EXPECT_EQ(s.readReg(0x3FFE80C0), 0xDBC0DBC0u);
}

// One chip identity and line rate. The name becomes part of the generated test name, so it has to
// be unique and made of letters, digits and underscores.
struct RegCase {
    const char* name;
    Variant variant;
    std::array<uint8_t, 6> mac;
    int crystal;
    uint32_t hostBaud;
};

class Registers : public ::testing::TestWithParam<RegCase> { };

TEST_P(Registers, MacChipAndCrystalAsTheHostDecodesThem)
{
    const RegCase& c = GetParam();
    ChipConfig cfg;
    cfg.variant = c.variant;
    cfg.mac = c.mac;
    cfg.crystalMHz = c.crystal;
    Sim s(cfg);
    // The rate has to be set before the first register read, because the crystal estimate below
    // multiplies the divider the chip reports by this same rate.
    s.chip.setHostBaud(c.hostBaud, s.t);

    uint32_t mac0 = s.readReg(0x3FF00050), mac1 = s.readReg(0x3FF00054), mac2 = s.readReg(0x3FF00058),
             mac3 = s.readReg(0x3FF0005C);
    std::array<uint8_t, 6> got {};
    // A nonzero mac3 carries the first three address bytes itself, 5C:CF:7F as 0x5CCF7F. When it
    // is zero, bits 16 to 23 of mac1 choose between two fixed prefixes: 0 for 18:FE:34 and 1 for
    // AC:D0:74.
    if (mac3) {
        got = { uint8_t(mac3 >> 16), uint8_t(mac3 >> 8), uint8_t(mac3) };
    } else if (((mac1 >> 16) & 0xFF) == 0) {
        got = { 0x18, 0xFE, 0x34 };
    } else {
        ASSERT_EQ((mac1 >> 16) & 0xFF, 1u);
        got = { 0xAC, 0xD0, 0x74 };
    }
    // The last three bytes are found the same way for every prefix. For an address ending in
    // 12:34:56 the low half of mac1 is 0x1234 and the top byte of mac0 is 0x56.
    got[3] = uint8_t(mac1 >> 8);
    got[4] = uint8_t(mac1);
    got[5] = uint8_t(mac0 >> 24);
    EXPECT_EQ(got, c.mac);

    // Either bit alone marks an ESP8285, so a plain ESP8266 must have both clear.
    bool is8285 = (mac0 & 0x10) || (mac2 & 0x10000);
    EXPECT_EQ(is8285, c.variant == Variant::ESP8285);

    EXPECT_EQ(s.readReg(0x60000078), 0x00062000u);
    // The divider sits in the low 20 bits and counts a clock of twice the crystal frequency. At
    // 115200 baud and 26 MHz it is 52000000 / 115200 = 451.4, rounded up to 452, which gives an
    // estimate of 26.04. At 921600 baud one divider step is already worth 0.46 MHz, so the
    // tolerance of 1.0 covers the rounding.
    double estimate = double(c.hostBaud) * (s.readReg(0x60000014) & 0xFFFFF) / 1e6 / 2;
    EXPECT_NEAR(estimate, c.crystal, 1.0);
}

// Besides the prefixes and crystals, the cases vary the line rate. The address ending in 0xC0 also
// puts a frame delimiter into the mac0 answer, so it passes only if register values are escaped.
INSTANTIATE_TEST_SUITE_P(Chips, Registers,
    ::testing::Values(RegCase { "espressif_oui", Variant::ESP8266, { 0x18, 0xFE, 0x34, 0x12, 0x34, 0x56 }, 26, 115200 },
        RegCase { "second_oui", Variant::ESP8266, { 0xAC, 0xD0, 0x74, 0xCD, 0xEF, 0x12 }, 40, 115200 },
        RegCase { "other_oui_8285", Variant::ESP8285, { 0x5C, 0xCF, 0x7F, 0x00, 0xFF, 0xC0 }, 26, 115200 },
        RegCase { "fast_line", Variant::ESP8266, { 0x18, 0xFE, 0x34, 0x01, 0x02, 0x03 }, 40, 921600 },
        RegCase { "slow_line", Variant::ESP8285, { 0x18, 0xFE, 0x34, 0x01, 0x02, 0x03 }, 26, 9600 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteReg, HonoursMaskAndDelay)
{
    Sim s;
    s.writeReg(0x3FFE8000, 0x12345678);
    // Only bits set in the mask are replaced: byte 0x56 becomes 0xAB and the other three bytes
    // survive, giving 0x1234AB78.
    s.writeReg(0x3FFE8000, 0x0000AB00, 0x0000FF00);
    EXPECT_EQ(s.readReg(0x3FFE8000), 0x1234AB78u);
    // Read-only words keep their value.
    s.writeReg(0x60000078, 0);
    // writeReg() expects an ok answer here too, so the write is acknowledged although it has no
    // effect.
    EXPECT_EQ(s.readReg(0x60000078), 0x00062000u);

    // The fourth word is a delay in microseconds, here 0.2 s. The two run() calls look at 0.1 s
    // and 0.3 s after sending, one on each side of it.
    s.send(command(ESP_WRITE_REG, words({ 0x3FFE8004, 1, 0xFFFFFFFF, 200000 })));
    EXPECT_TRUE(s.run(0.1).empty()) << "answered before the 0.2 s delay";
    Reader r;
    r.feed(s.run(0.2));
    ASSERT_EQ(r.responses().size(), 1u);
    EXPECT_TRUE(r.responses()[0].ok());
}

// The capacity byte is the base-2 logarithm of the size in bytes: 1 MiB is 2 to the power of 20,
// hence 0x14.
struct IdCase {
    uint32_t size;
    uint8_t capacity;
};
class JedecId : public ::testing::TestWithParam<IdCase> { };

TEST_P(JedecId, CapacityByteMatchesFlashSize)
{
    Sim s({}, GetParam().size);
    // The 24 bits read arrive in the first data register with the first byte lowest, so the
    // capacity, sent last, ends up in bits 16 to 23.
    uint32_t id = s.spiCommand(0x9F, {}, 24);
    EXPECT_EQ(id & 0xFF, 0xEFu);
    EXPECT_EQ((id >> 8) & 0xFF, 0x40u);
    EXPECT_EQ((id >> 16) & 0xFF, GetParam().capacity);
}

INSTANTIATE_TEST_SUITE_P(Sizes, JedecId,
    ::testing::Values(IdCase { 256u << 10, 0x12 }, IdCase { 512u << 10, 0x13 }, IdCase { 1u << 20, 0x14 },
        IdCase { 2u << 20, 0x15 }, IdCase { 4u << 20, 0x16 }, IdCase { 8u << 20, 0x17 }, IdCase { 16u << 20, 0x18 }));

TEST(SpiStatus, WritesNeedAnEnableAndDropIt)
{
    Sim s;
    // Packs the three status registers into one number, SR1 lowest, then SR2 and SR3. Because SR1
    // includes WEL as bit 1, comparing the whole number also checks that no enable is pending.
    auto readStatus = [&] {
        return (s.spiCommand(0x05, {}, 8) & 0xFF) | (s.spiCommand(0x35, {}, 8) & 0xFF) << 8
            | (s.spiCommand(0x15, {}, 8) & 0xFF) << 16;
    };
    EXPECT_EQ(readStatus(), 0u);

    s.spiCommand(0x01, { 0x1C }); // no enable: ignored
    EXPECT_EQ(readStatus(), 0u);

    s.spiCommand(0x06); // WREN sets WEL, visible in SR1 bit 1
    EXPECT_EQ(s.spiCommand(0x05, {}, 8) & 0xFF, 0x02u);
    s.spiCommand(0x01, { 0x1C, 0x02 }); // 16-bit form writes SR1 and SR2
    // The low byte is 0x1C and not 0x1E: with bit 1 clear, the write has used up its enable.
    EXPECT_EQ(readStatus(), 0x021Cu);
    s.spiCommand(0x31, { 0x00 }); // the write dropped WEL
    EXPECT_EQ(readStatus(), 0x021Cu);

    // What a host's two-byte status write sends: enable + WRSR with two
    // bytes, then enable + each register alone, then WRDI.
    for (auto [cmd, val] : { std::pair<uint8_t, uint8_t> { 0x01, 0x00 }, { 0x31, 0x40 }, { 0x11, 0x60 } }) {
        // The enable has to be repeated in every round, since each status write drops it. 0x50
        // enables a status write just as 0x06 does.
        s.spiCommand(0x50);
        s.spiCommand(cmd, { val });
    }
    s.spiCommand(0x04);
    // SR1 is back to 0x00, SR2 holds 0x40 and SR3 0x60. The earlier 0x1C and 0x02 are gone, so
    // each of the three writes replaced its whole register.
    EXPECT_EQ(readStatus(), 0x604000u);

    s.spiCommand(0x06);
    s.spiCommand(0x04); // WRDI cancels the enable
    s.spiCommand(0x01, { 0xFC });
    // Only SR1 is compared, because SR2 and SR3 still hold the values from the loop above.
    EXPECT_EQ(readStatus() & 0xFF, 0u);
}

TEST(SpiUser, RestoresNothingButClearsTheStartBit)
{
    Sim s;
    // This value lacks the top bit that spiCommand() sets for the command phase. Starting the
    // controller must still finish and must leave the register as it was written.
    s.writeReg(kSpiUsr, 0x12345678);
    s.writeReg(kSpiCmd, kSpiCmdUsr);
    EXPECT_EQ(s.readReg(kSpiCmd), 0u);
    EXPECT_EQ(s.readReg(kSpiUsr), 0x12345678u);
}

// ------------------------------------------------------------------ flash

struct EraseCase {
    // Offsets have to be multiples of 4096, because the tests expect the first erased byte exactly
    // at the offset. Sizes may be uneven.
    uint32_t offset, size;
    uint32_t extraSectors; // what the corrected length still erases too much
};

class RomErase : public ::testing::TestWithParam<EraseCase> {
protected:
    // Flash filled with zeros so an erase shows as 0xFF.
    static Sim* zeroed()
    {
        // 2 MiB are needed: the uncorrected length for 0x100001 bytes erases 257 + 16 = 273
        // sectors, up to 0x111000, past the end of a 1 MiB chip. The Sim is returned by pointer
        // because its console callback holds its address, so it must not be moved. The caller owns
        // it.
        auto* s = new Sim({}, 2u << 20);
        std::fill(s->mem.begin(), s->mem.end(), 0x00);
        return s;
    }
    // Gives the half-open range from the first to just behind the last 0xFF byte, or 0, 0 if
    // nothing was erased. Holes in between go unnoticed, so a caller that cares has to check the
    // inside itself.
    static std::pair<uint32_t, uint32_t> erasedRange(const Sim& s)
    {
        auto first = std::find(s.mem.begin(), s.mem.end(), 0xFF);
        auto last = std::find(s.mem.rbegin(), s.mem.rend(), 0xFF);
        if (first == s.mem.end())
            return { 0, 0 };
        uint32_t a = uint32_t(first - s.mem.begin());
        // The distance from the last match to rend() is its index plus one, so a last erased byte
        // at 0xFFF gives an end of 0x1000.
        uint32_t b = uint32_t(s.mem.rend() - last);
        return { a, b };
    }
};

TEST_P(RomErase, CorrectedLengthErasesTheWrittenSectors)
{
    const EraseCase c = GetParam();
    std::unique_ptr<Sim> s(zeroed());
    // For offset 0x8000 and size 0x20000 there are 32 sectors, 8 of them before the next 64 KiB
    // boundary. The host sends 32 - 8 = 24 sectors, and the ROM erases 8 more than it was told,
    // which makes 32 again.
    uint32_t sent = correctedEraseSize(c.offset, c.size);
    ASSERT_TRUE(s->one(ESP_FLASH_BEGIN, words({ sent, (c.size + 1023) / 1024, 1024, c.offset })).ok());
    auto [a, b] = erasedRange(*s);
    // The end of the data is rounded up to a whole sector before the tolerated surplus is added.
    uint32_t wantEnd = (c.offset + c.size + 4095) / 4096 * 4096 + c.extraSectors * 4096;
    // Nothing may be erased for an empty range. erasedRange() then gives 0, 0, which says nothing
    // about the offset, so the checks below are skipped.
    if (c.size == 0) {
        EXPECT_EQ(a, b);
        return;
    }
    EXPECT_EQ(a, c.offset);
    EXPECT_EQ(b, wantEnd);
    EXPECT_TRUE(std::all_of(s->mem.begin() + a, s->mem.begin() + b, [](uint8_t v) { return v == 0xFF; }));
}

TEST_P(RomErase, PlainLengthDestroysDataBehindTheRange)
{
    const EraseCase c = GetParam();
    if (c.size == 0)
        return;
    std::unique_ptr<Sim> s(zeroed());
    ASSERT_TRUE(s->one(ESP_FLASH_BEGIN, words({ c.size, (c.size + 1023) / 1024, 1024, c.offset })).ok());
    auto [a, b] = erasedRange(*s);
    EXPECT_EQ(a, c.offset);
    uint32_t n = (c.size + 4095) / 4096;
    // The ROM erases the sectors up to the next 64 KiB boundary twice over in its count, at most
    // as many as were requested. For 0x10000 bytes at 0x10000 both n and head are 16, so 32
    // sectors go and the erase ends at 0x30000 instead of 0x20000.
    uint32_t head = std::min(16 - (c.offset / 4096) % 16, n);
    EXPECT_EQ(b, c.offset + (n + head) * 4096);
    EXPECT_GT(b, (c.offset + c.size + 4095) / 4096 * 4096) << "nothing beyond the range was lost";
}

// One surplus sector remains when the sector count is odd and below twice the head, since halving
// it rounds up. 0x3000 bytes at 0x1000 are 3 sectors: 2 are sent and 4 erased. 0x100001 bytes are
// 257 sectors, also odd, but lie above that limit and come out exact.
INSTANTIATE_TEST_SUITE_P(HostTable, RomErase,
    ::testing::Values(EraseCase { 0, 0, 0 }, EraseCase { 0, 0x1000, 1 }, EraseCase { 0, 0xA000, 0 },
        EraseCase { 0, 0x100000, 0 }, EraseCase { 0, 0x100001, 0 }, EraseCase { 0x1000, 0x3000, 1 },
        EraseCase { 0xF000, 0x2000, 0 }, EraseCase { 0x10000, 0x10000, 0 }, EraseCase { 0x8000, 0x20000, 0 },
        EraseCase { 0x3000, 0x80000, 0 }),
    [](const auto& info) {
        char name[48];
        std::snprintf(name, sizeof name, "at_%x_size_%x", info.param.offset, info.param.size);
        return std::string(name);
    });

TEST(FlashWrite, BlocksLandAtOffsetAndFileSemanticsAreNor)
{
    Sim s;
    s.mem[0x2000] = 0x00; // stale data inside the range gets erased
    // The 2048 bytes need one sector; one is sent and two are erased, 0x2000 to 0x3FFF, so 0x5000
    // stays out of reach.
    s.mem[0x5000] = 0x12; // outside the corrected erase range: kept
    const uint32_t off = 0x2000;
    Bytes block(1024);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(i * 7 + 1);
    ASSERT_TRUE(s.one(ESP_FLASH_BEGIN, words({ correctedEraseSize(off, 2048), 2, 1024, off })).ok());
    for (uint32_t seq = 0; seq < 2; ++seq) {
        auto rs = s.exchange(blockCommand(ESP_FLASH_DATA, block, seq));
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_TRUE(rs[0].ok());
    }
    EXPECT_TRUE(s.one(ESP_FLASH_END, words({ 1 })).ok());
    // The block starts with 1, so the stale 0x00 would still show here had the erase not happened,
    // because programming cannot set bits.
    EXPECT_TRUE(std::equal(block.begin(), block.end(), s.mem.begin() + off));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), s.mem.begin() + off + 1024));
    EXPECT_EQ(s.mem[0x5000], 0x12);

    // Writing again without an erase can only clear bits.
    Sim n;
    n.mem[0x100] = 0xF0;
    // An erase length of 0 leaves the flash as it is, so the 0xF0 is still there when the block
    // arrives.
    ASSERT_TRUE(n.one(ESP_FLASH_BEGIN, words({ 0, 1, 1024, 0x100 })).ok());
    Bytes data(4, 0x3C);
    ASSERT_TRUE(n.exchange(blockCommand(ESP_FLASH_DATA, data, 0)).at(0).ok());
    // 0xF0 & 0x3C = 0x30, while the blank neighbour takes the data unchanged: 0xFF & 0x3C = 0x3C.
    EXPECT_EQ(n.mem[0x100], 0x30);
    EXPECT_EQ(n.mem[0x101], 0x3C);
}

TEST(FlashWrite, RejectsBadBlocks)
{
    Sim s;
    Bytes block(16, 0xAA);
    auto r = s.exchange(blockCommand(ESP_FLASH_DATA, block, 0)).at(0);
    EXPECT_EQ(r.data, (Bytes { 1, kErrFailedAction })) << "data before flash-begin";

    ASSERT_TRUE(s.one(ESP_FLASH_BEGIN, words({ 0x1000, 1, 1024, 0 })).ok());
    // Assembled by hand because blockCommand() always fills in the matching checksum.
    Bytes d = words({ 16, 0, 0, 0 });
    d.insert(d.end(), block.begin(), block.end());
    r = s.exchange(command(ESP_FLASH_DATA, d, checksum(block) ^ 1)).at(0);
    EXPECT_EQ(r.op, ESP_FLASH_DATA);
    EXPECT_EQ(r.data, (Bytes { 1, kErrBadChecksum }));
    // The erase leaves 0xFF and the block holds 0xAA, so this shows that the rejected block was
    // not programmed.
    EXPECT_EQ(s.mem[0], 0xFF);

    // Begin beyond the end of the chip.
    r = s.one(ESP_FLASH_BEGIN, words({ 0x2000, 8, 1024, (1u << 20) - 0x1000 }));
    // The range starts one sector before the end of the 1 MiB chip and is two sectors long, so it
    // would run 0x1000 bytes past it.
    EXPECT_EQ(r.data, (Bytes { 1, kErrFailedAction }));
}

TEST(Refusals, CommandsTheRomLacksFailWithTheirOpcode)
{
    Sim s;
    const std::vector<std::pair<uint8_t, Bytes>> cases = {
        { ESP_SPI_ATTACH, words({ 0, 0 }) },
        { ESP_CHANGE_BAUDRATE, words({ 921600, 0 }) },
        { ESP_FLASH_DEFL_BEGIN, words({ 0x1000, 1, 0x4000, 0 }) },
        { ESP_FLASH_DEFL_DATA, words({ 0, 0, 0, 0 }) },
        { ESP_FLASH_DEFL_END, words({ 1 }) },
        { ESP_SPI_FLASH_MD5, words({ 0, 0x1000, 0, 0 }) },
        { ESP_ERASE_FLASH, {} },
        { ESP_ERASE_REGION, words({ 0, 0x1000 }) },
        { ESP_READ_FLASH, words({ 0, 0x1000, 0x1000, 64 }) },
        { ESP_RUN_USER_CODE, {} },
        { ESP_FLASH_ENCRYPT_DATA, words({ 0, 0, 0, 0 }) },
        { 0x0C, {} },
        { 0x42, words({ 1 }) },
    };
    // All cases share one Sim, and one() demands exactly one answer, so each case also shows that
    // the refusal before it left the loader responsive.
    for (const auto& [op, data] : cases) {
        Response r = s.one(op, data);
        EXPECT_EQ(r.dir, 1) << int(op);
        EXPECT_EQ(r.op, op);
        EXPECT_EQ(r.data, (Bytes { 1, kErrInvalidMessage })) << int(op);
    }
    EXPECT_EQ(s.chip.mode(), Mode::Download);
    EXPECT_TRUE(s.one(ESP_SPI_SET_PARAMS, words({ 0, 4u << 20, 0x10000, 0x1000, 0x100, 0xFFFF })).ok());
}

// ------------------------------------------------------------------ RAM

TEST(RamDownload, EntryPointStartsTheCodeWhichThenStaysSilent)
{
    Sim s;
    // One byte more than a 6144-byte block, so the upload needs a second block that carries a
    // single byte.
    Bytes text(6145);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = uint8_t(i);
    ASSERT_TRUE(s.one(ESP_MEM_BEGIN, words({ 6145, 2, 6144, 0x40100000 })).ok());
    Bytes b0(text.begin(), text.begin() + 6144), b1(text.begin() + 6144, text.end());
    ASSERT_TRUE(s.exchange(blockCommand(ESP_MEM_DATA, b0, 0)).at(0).ok());

    Bytes bad = words({ 1, 1, 0, 0 });
    bad.push_back(b1[0]);
    auto r = s.exchange(command(ESP_MEM_DATA, bad, checksum(b1) ^ 0x55)).at(0);
    EXPECT_EQ(r.data, (Bytes { 1, kErrBadChecksum }));
    // The same sequence number is accepted after the rejected attempt, and the segment comparison
    // further down shows that the bad block added nothing.
    ASSERT_TRUE(s.exchange(blockCommand(ESP_MEM_DATA, b1, 1)).at(0).ok());

    Bytes data { 1, 2, 3, 4 };
    // A second begin without an end in between opens another segment, and both end up in the same
    // upload record.
    ASSERT_TRUE(s.one(ESP_MEM_BEGIN, words({ 4, 1, 6144, 0x3FFE8000 })).ok());
    ASSERT_TRUE(s.exchange(blockCommand(ESP_MEM_DATA, data, 0)).at(0).ok());
    EXPECT_EQ(s.readReg(0x3FFE8000), 0x04030201u);

    // The ROM answers before it jumps; the code it started stays silent.
    auto answer = s.exchange(command(ESP_MEM_END, words({ 0, 0x4010E004 })), 0.2);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].op, ESP_MEM_END);
    EXPECT_TRUE(answer[0].ok());
    EXPECT_EQ(s.chip.mode(), Mode::Crashed);
    ASSERT_EQ(s.chip.startedRamCode().size(), 1u);
    const RamUpload& up = s.chip.startedRamCode()[0];
    EXPECT_EQ(up.entry, 0x4010E004u);
    ASSERT_EQ(up.segments.size(), 2u);
    EXPECT_EQ(up.segments[0].addr, 0x40100000u);
    EXPECT_EQ(up.segments[0].data, text);
    EXPECT_EQ(up.segments[1].data, data);

    EXPECT_TRUE(s.exchange(command(ESP_SYNC, syncPayload())).empty());
    // Only a reset brings the chip back from the crashed state.
    s.resetIntoLoader();
    EXPECT_EQ(s.syncAfterReset().size(), 8u);
}

// A block that lands in the ROM's receive buffer or its data and stack
// overwrites what the ROM runs on: it never answers again until a reset.
TEST(RamDownload, BlockOverTheRomsOwnRamCrashesIt)
{
    // The first case ends exactly at 0x3FFFA000 and survives, while the second starts below that
    // address and runs 0x100 bytes past it. The end of a block therefore counts as well as its
    // start.
    const struct {
        uint32_t addr, len;
        bool crashes;
    } cases[] = { { 0x3FFF9000, 0x1000, false }, { 0x3FFF9F00, 0x200, true }, { 0x3FFFA000, 4, true },
        { 0x3FFFC714, 4, true }, { 0x3FFFFFFC, 4, true } };
    for (const auto& c : cases) {
        Sim s;
        // The begin is accepted for every address. Only the data block does the damage, and its
        // own answer is already missing.
        ASSERT_TRUE(s.one(ESP_MEM_BEGIN, words({ c.len, 1, 0x1800, c.addr })).ok());
        auto rs = s.exchange(blockCommand(ESP_MEM_DATA, Bytes(c.len, 0x5A), 0));
        EXPECT_EQ(rs.size(), c.crashes ? 0u : 1u) << std::hex << c.addr;
        EXPECT_EQ(s.chip.mode(), c.crashes ? Mode::Crashed : Mode::Download) << std::hex << c.addr;
    }
}

TEST(RamDownload, WithoutEntryPointTheLoaderAnswersAndStays)
{
    Sim s;
    ASSERT_TRUE(s.one(ESP_MEM_BEGIN, words({ 4, 1, 6144, 0x3FFE8000 })).ok());
    // A first word of 1 means that there is no entry point to jump to; the upload test above
    // passes 0 together with an address.
    EXPECT_TRUE(s.one(ESP_MEM_END, words({ 1, 0 })).ok());
    EXPECT_EQ(s.chip.mode(), Mode::Download);
    EXPECT_TRUE(s.chip.startedRamCode().empty());
}

// ------------------------------------------------------------------ reset circuit

TEST(ResetCircuit, LinesDriveEnAndGpio0)
{
    Sim s;
    // Each line acts only while the other is off: RTS alone pulls EN low and DTR alone pulls GPIO0
    // low. With both asserted, both pins stay high.
    struct {
        bool dtr, rts, en, gpio0;
    } table[] = { { true, false, true, false }, { false, true, false, true }, { true, true, true, true },
        { false, false, true, true } };
    for (auto c : table) {
        s.chip.setLines(c.dtr, c.rts, s.t);
        EXPECT_EQ(s.chip.en(), c.en) << c.dtr << c.rts;
        EXPECT_EQ(s.chip.gpio0(), c.gpio0) << c.dtr << c.rts;
    }
}

TEST(ResetCircuit, ResetWithGpio0LowEntersTheLoader)
{
    Sim s;
    Bytes boot = s.resetIntoLoader();
    EXPECT_EQ(s.chip.mode(), Mode::Download);
    ASSERT_FALSE(boot.empty());
    // A leading 0xC0 would make a host's reader take the boot noise for the start of a frame.
    EXPECT_NE(boot[0], 0xC0);
    EXPECT_EQ(text(boot).find("waiting for host"), std::string::npos) << "boot text readable at 115200";
    // Baud detection takes the first SYNC; the next gets the ROM's eight
    // answers with their value field.
    EXPECT_TRUE(s.exchange(command(ESP_SYNC, syncPayload())).empty());
    auto rs = s.exchange(command(ESP_SYNC, syncPayload()));
    ASSERT_EQ(rs.size(), 8u);
    // The value is the start of the SYNC payload, 07 07 12 20, read as a little-endian word.
    for (const auto& r : rs)
        EXPECT_EQ(r.value, 0x20120707u);
    // Answered once synced.
    EXPECT_EQ(s.exchange(command(ESP_SYNC, syncPayload())).size(), 8u);
}

TEST(Sync, LostAnswerLeavesSevenOfTheEight)
{
    ChipConfig cfg;
    cfg.syncDrop = 3;
    Sim s(cfg);
    // One answer is missing both here and after the reset, so the setting is not used up by the
    // first SYNC.
    EXPECT_EQ(s.exchange(command(ESP_SYNC, syncPayload())).size(), 7u);
    s.resetIntoLoader();
    EXPECT_EQ(s.syncAfterReset().size(), 7u);
}

// The ESP8266 ROM measures the host's rate once, at the first SYNC after a reset,
// and keeps it: a host that then changes its rate without a command is not
// understood until it goes back, or resets the chip and syncs at the new rate.
TEST(Sync, RomKeepsTheRateItMeasured)
{
    Sim s;
    s.resetIntoLoader();
    ASSERT_EQ(s.syncAfterReset().size(), 8u);
    s.chip.setHostBaud(230400, s.t);
    s.send(command(ESP_SYNC, syncPayload()));
    EXPECT_TRUE(s.run(0.01).empty());
    s.chip.setHostBaud(115200, s.t);
    EXPECT_EQ(s.exchange(command(ESP_SYNC, syncPayload())).size(), 8u);

    s.chip.setHostBaud(230400, s.t);
    s.resetIntoLoader();
    ASSERT_EQ(s.syncAfterReset().size(), 8u);
    // 52 MHz / 230400 = 225.7, rounded up as the ROM's detection does.
    EXPECT_EQ(s.readReg(kUartClkdivReg), 226u);
    s.chip.setHostBaud(115200, s.t);
    s.send(command(ESP_SYNC, syncPayload()));
    EXPECT_TRUE(s.run(0.01).empty());
}

// The reset into the loader as a host drives it (EN released and GPIO0 pulled
// low by one request, or by a DTR and then an RTS request) through adapters of
// different speed: the boot pins are latched 1 ms after EN rises.
struct LatchCase {
    const char* name;
    // In seconds, passed to the chip as its control latency.
    double latency;
    bool oneStep;
    Mode expected;
};

class ResetTiming : public ::testing::TestWithParam<LatchCase> { };

TEST_P(ResetTiming, LoaderOnlyWhenGpio0IsLowAtTheLatch)
{
    const LatchCase& c = GetParam();
    ChipConfig cfg;
    cfg.controlLatency = c.latency;
    Sim s(cfg);
    s.lines(false, true, 0.1); // EN held low
    // With two requests EN rises at the first and GPIO0 falls one latency later. At 2 ms that is
    // past the 1 ms latch, so the chip boots its blank flash and fails. A single request moves
    // both pins together, so latency delays them equally and the loader is entered.
    if (c.oneStep) {
        s.lines(true, false, 0.05);
    } else {
        s.chip.setLines(true, true, s.t); // DTR first: both lines asserted release EN with GPIO0 high
        s.lines(true, false, 0.05);
    }
    s.lines(false, false, 0.1);
    EXPECT_EQ(s.chip.mode(), c.expected) << modeName(s.chip.mode());
}

INSTANTIATE_TEST_SUITE_P(Adapters, ResetTiming,
    ::testing::Values(LatchCase { "Instant_TwoRequests", 0, false, Mode::Download },
        LatchCase { "Instant_OneRequest", 0, true, Mode::Download },
        LatchCase { "Slow2ms_TwoRequests", 0.002, false, Mode::BootFailed },
        LatchCase { "Slow2ms_OneRequest", 0.002, true, Mode::Download },
        LatchCase { "Slow5ms_TwoRequests", 0.005, false, Mode::BootFailed },
        LatchCase { "Slow5ms_OneRequest", 0.005, true, Mode::Download }),
    [](const ::testing::TestParamInfo<LatchCase>& info) { return std::string(info.param.name); });

TEST(ResetCircuit, HeldResetIgnoresTheHost)
{
    Sim s;
    s.lines(false, true, 0.1);
    EXPECT_EQ(s.chip.mode(), Mode::Reset);
    EXPECT_TRUE(s.exchange(command(ESP_SYNC, syncPayload())).empty());
}

TEST(ResetCircuit, Gpio0LowTooLateBootsTheFlash)
{
    Sim s;
    s.lines(false, true, 0.1);
    // 0.2 s is far beyond the 1 ms latch, so the boot mode is settled before GPIO0 goes low.
    s.lines(false, false, 0.2); // EN up with GPIO0 high
    s.lines(true, false, 0.05); // GPIO0 low long after the pins were latched
    EXPECT_EQ(s.chip.mode(), Mode::BootFailed);
}

TEST(BootText, ReadableOnlyAtTheRomRate)
{
    Sim s;
    Bytes garbled = s.hardReset();
    EXPECT_EQ(s.chip.mode(), Mode::BootFailed);
    ASSERT_FALSE(garbled.empty());
    EXPECT_NE(garbled[0], 0xC0);
    EXPECT_EQ(text(garbled).find("ets Jan"), std::string::npos);

    // The ROM's rate follows the crystal: 115200 * 26 / 40 = 74880 for 26 MHz. With 40 MHz it
    // prints at 115200, as the next test shows.
    s.chip.setHostBaud(74880, s.t);
    std::string clear = text(s.hardReset());
    EXPECT_NE(clear.find("ets Jan  8 2013,rst cause:2, boot mode:(3,6)"), std::string::npos) << clear;
    EXPECT_NE(clear.find("ets_main.c"), std::string::npos) << clear;
    // Whatever the host sends is noise to a ROM that is not in the loader.
    EXPECT_TRUE(s.exchange(command(ESP_SYNC, syncPayload())).empty());
}

TEST(BootText, FortyMegahertzCrystalPrintsAt115200)
{
    ChipConfig cfg;
    cfg.crystalMHz = 40;
    Sim s(cfg);
    std::string out = text(s.hardReset());
    EXPECT_NE(out.find("boot mode:(3,6)"), std::string::npos) << out;
}

// Writes a minimal image header with one segment at the start of the flash.
void putImage(Sim& s)
{
    const uint8_t img[] = { 0xE9, 1, 0, 0x40, 0x04, 0x10, 0x10, 0x40, 0x00, 0x00, 0x10, 0x40, 4, 0, 0, 0, 1, 2, 3, 4 };
    // Writes straight into the memory behind the flash, so no erase is needed. It has to happen
    // before the reset that should boot the image; a blank flash ends in BootFailed.
    std::memcpy(s.mem.data(), img, sizeof img);
}

TEST(Firmware, ValidImageBootsIntoTheConsole)
{
    ChipConfig cfg;
    cfg.ip = "10.1.2.3";
    Sim s(cfg);
    putImage(s);
    s.chip.setHostBaud(74880, s.t);
    std::string boot = text(s.hardReset());
    EXPECT_NE(boot.find("load 0x40100000, len 4"), std::string::npos) << boot;
    EXPECT_EQ(s.chip.mode(), Mode::Firmware);

    // The firmware console runs at 115200, unlike the ROM's boot text read just before.
    s.chip.setHostBaud(115200, s.t);
    s.send(Bytes { 'I', 'P', 'A', 'd', 'd', 'r', 'e', 's', 's', '1', '\n' });
    EXPECT_EQ(text(s.run()), "IPAddress1 = (10.1.2.3)\r\n");

    std::string line = "backlog ssid1 x;password1 y\r\n";
    s.send(Bytes(line.begin(), line.end()));
    std::string other = "status 0\n";
    s.send(Bytes(other.begin(), other.end()));
    s.run();
    // Only the backlog line is recorded, without its line ending. Neither the address query nor
    // the status command shows up.
    EXPECT_EQ(s.console, (std::vector<std::string> { "backlog ssid1 x;password1 y" }));

    // At the wrong rate the console neither understands nor is understood.
    s.chip.setHostBaud(230400, s.t);
    s.send(Bytes { 'I', 'P', 'A', 'd', 'd', 'r', 'e', 's', 's', '1', '\n' });
    EXPECT_EQ(text(s.run()).find("10.1.2.3"), std::string::npos);
}

TEST(Firmware, FlashEndLeavesTheLoader)
{
    Sim s;
    putImage(s);
    // A size of 0 erases nothing, so the image written above survives.
    ASSERT_TRUE(s.one(ESP_FLASH_BEGIN, words({ 0, 0, 1024, 0 })).ok());
    EXPECT_TRUE(s.one(ESP_FLASH_END, words({ 1 })).ok());
    EXPECT_EQ(s.chip.mode(), Mode::Firmware);

    // A reboot by command comes back in the boot mode the last reset latched.
    Sim r;
    putImage(r);
    r.send(command(ESP_FLASH_END, words({ 0 })));
    // Read without exchange(), which fails on bytes outside frames: the reboot may send boot text
    // behind the answer.
    Reader rd;
    rd.feed(r.run(0.1));
    ASSERT_FALSE(rd.frames.empty());
    EXPECT_EQ(rd.responses().at(0).op, ESP_FLASH_END);
    EXPECT_TRUE(rd.responses().at(0).ok());
    EXPECT_EQ(r.chip.mode(), Mode::Download);
    // This reset raises EN with GPIO0 high, so the latched mode changes and the image runs.
    r.hardReset();
    EXPECT_EQ(r.chip.mode(), Mode::Firmware);
}

// ------------------------------------------------------------------ pacing

TEST(Pace, BytesAndFlashOperationsTakeTheirTime)
{
    ChipConfig cfg;
    cfg.pace = true;
    Sim s(cfg);
    Bytes req = command(ESP_SYNC, syncPayload());
    s.send(req);
    // Ten bits per byte with start and stop bit. The framed SYNC has 46 bytes, which take about 4
    // ms, so nothing may come back after 90 percent of that.
    const double reqTime = req.size() * 10.0 / 115200;
    EXPECT_TRUE(s.run(reqTime * 0.9).empty());
    Reader r;
    r.feed(s.run(1.0));
    EXPECT_EQ(r.responses().size(), 8u);

    // A 64 KiB erase at a block boundary: one block erase of 0.15 s.
    s.send(command(ESP_FLASH_BEGIN, words({ correctedEraseSize(0, 0x10000), 64, 1024, 0 })));
    // The host sends 8 sectors, which the ROM doubles to the full 16. The checks at 0.1 s and 0.2
    // s lie on both sides of the 0.15 s erase, with room for the few milliseconds of transfer.
    EXPECT_TRUE(s.run(0.1).empty());
    Reader r2;
    r2.feed(s.run(0.1));
    ASSERT_EQ(r2.responses().size(), 1u);
    EXPECT_TRUE(r2.responses()[0].ok());
}

} // namespace
