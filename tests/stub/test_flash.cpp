// Flash commands against the host flash model. The model has NOR semantics (a
// write can only clear bits) and starts out full of a pattern, so a write into
// a region that was not erased first shows up as wrong data.
#include <gtest/gtest.h>

#include <algorithm>

#include <random>
#include <zlib.h>

#include "harness.h"

namespace {

constexpr uint32_t MiB = 1u << 20;

Bytes md5Raw(const Bytes& d, size_t from, size_t n)
{
    std::string h = md5Hex(d.data() + from, n);
    Bytes out;
    for (size_t i = 0; i < 32; i += 2)
        out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Everything outside [from, from + n) is as it was before.
void expectUntouchedOutside(const StubRig& rig, const Bytes& before, uint32_t from, uint32_t n)
{
    for (size_t i = 0; i < before.size(); ++i) {
        if (i >= from && i < from + n)
            continue;
        if (rig.flash[i] != before[i]) {
            ADD_FAILURE() << "flash changed outside the region at 0x" << std::hex << i;
            return;
        }
    }
}

void expectErasesWithin(const StubRig& rig, uint32_t from, uint32_t to)
{
    for (const FlashOp& o : rig.ops) {
        if (o.op == STUB_HOST_FLASH_ERASE_SECTOR || o.op == STUB_HOST_FLASH_ERASE_BLOCK) {
            EXPECT_GE(o.addr, from) << std::hex << o.addr;
            EXPECT_LE(o.addr + o.len, to) << std::hex << o.addr;
        }
    }
}

size_t countOps(const StubRig& rig, stub_host_flash_op op)
{
    size_t n = 0;
    for (const FlashOp& o : rig.ops)
        n += o.op == op;
    return n;
}

struct WriteCase {
    const char* name;
    uint32_t offset;
    size_t size;
    int level; // -1: plain write
    bool firmware;
};

class StubWrite : public ::testing::TestWithParam<WriteCase> { };

TEST_P(StubWrite, WritesExactlyTheImageAndItsMd5Matches)
{
    const WriteCase& c = GetParam();
    StubRig rig(2 * MiB, 0x00);
    Bytes pattern = randomBytes(rig.flash.size(), 99);
    rig.setFlash(pattern);
    Bytes image = c.firmware ? firmwareLike(c.size, 7) : randomBytes(c.size, 7);
    if (c.level < 0)
        rig.writePlain(image, c.offset);
    else
        rig.writeCompressed(image, c.offset, c.level);
    if (HasFatalFailure())
        return;

    Response md5 = rig.command(ESP_SPI_FLASH_MD5, le32({ c.offset, uint32_t(c.size), 0, 0 }));
    ASSERT_TRUE(md5.ok());
    EXPECT_EQ(md5.data, md5Raw(image, 0, image.size()));
    EXPECT_EQ(rig.flashAt(c.offset, c.size), image);

    // The closing sequence the engine sends.
    EXPECT_TRUE(rig.command(ESP_FLASH_BEGIN, le32({ 0, 0, STUB_FLASH_WRITE_SIZE, 0 })).ok());
    EXPECT_TRUE(rig.command(c.level < 0 ? ESP_FLASH_END : ESP_FLASH_DEFL_END, le32({ 1 })).ok());

    // Erased: the sectors the image covers, nothing else; the bytes of those
    // sectors that the image does not cover are 0xFF now.
    uint32_t eraseFrom = c.offset & ~0xFFFu, eraseTo = uint32_t((c.offset + c.size + 0xFFF) & ~size_t(0xFFF));
    expectErasesWithin(rig, eraseFrom, eraseTo);
    expectUntouchedOutside(rig, pattern, eraseFrom, eraseTo - eraseFrom);
    for (uint32_t a = eraseFrom; a < eraseTo; ++a) {
        if (a < c.offset || a >= c.offset + c.size) {
            ASSERT_EQ(rig.flash[a], 0xFF) << std::hex << a;
        }
    }
    EXPECT_EQ(stub_host_flash_violations(rig.host), 0u);
    EXPECT_EQ(stub_host_dropped_frames(rig.host), 0u);
}

INSTANTIATE_TEST_SUITE_P(Images, StubWrite,
    ::testing::Values(WriteCase { "plain_one_short_block", 0x0, 8, -1, true },
        WriteCase { "plain_three_blocks_last_padded", 0x3000, 40000, -1, false },
        WriteCase { "plain_spanning_64k_blocks", 0x0, 200000, -1, true },
        WriteCase { "plain_unaligned_offset", 0x1002, 5001, -1, false },
        WriteCase { "compressed_level0", 0x10000, 100000, 0, true },
        WriteCase { "compressed_level1", 0x0, 300000, 1, true },
        WriteCase { "compressed_level6", 0x7000, 150000, 6, true },
        WriteCase { "compressed_level9_firmware", 0x0, 600000, 9, true },
        WriteCase { "compressed_level9_random", 0x21000, 70000, 9, false },
        WriteCase { "compressed_odd_size", 0x1000, 100001, 9, true },
        WriteCase { "compressed_unaligned_offset", 0x2006, 33333, 9, true },
        WriteCase { "compressed_empty_image", 0x4000, 0, 9, true }),
    [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

TEST(StubFlash, LargeAlignedRegionsUse64KBlockErases)
{
    StubRig rig(2 * MiB);
    Bytes image = firmwareLike(0x2000 + 0x30000 + 0x1800, 1);
    rig.writeCompressed(image, 0x10000 - 0x2000, 9);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<uint32_t> blocks, sectors;
    for (const FlashOp& o : rig.ops) {
        if (o.op == STUB_HOST_FLASH_ERASE_BLOCK)
            blocks.push_back(o.addr);
        if (o.op == STUB_HOST_FLASH_ERASE_SECTOR)
            sectors.push_back(o.addr);
    }
    // 2 sectors up to the first 64 KB boundary, 3 blocks, then 0x1800 -> 2 sectors.
    EXPECT_EQ(sectors, (std::vector<uint32_t> { 0xE000, 0xF000, 0x40000, 0x41000 }));
    EXPECT_EQ(blocks, (std::vector<uint32_t> { 0x10000, 0x20000, 0x30000 }));
}

// Pages that would stay all 0xFF after the erase get no page program; every
// page holding a programmed bit does, and the flash ends up equal to the image.
TEST(StubFlash, AllOnesPagesAreNotProgrammed)
{
    for (int level : { -1, 9 }) {
        SCOPED_TRACE(level);
        StubRig rig(MiB, 0x00);
        Bytes image(0x6000, 0xFF);
        const Bytes data = randomBytes(0x6000, 5);
        // Data in pages 0-2, page 20 from its second byte, one byte of the last page.
        std::copy(data.begin(), data.begin() + 0x300, image.begin());
        std::copy(data.begin() + 0x1401, data.begin() + 0x1500, image.begin() + 0x1401);
        image[0x5FF0] = 0x7E;
        const uint32_t offset = 0x20000;
        if (level < 0)
            rig.writePlain(image, offset);
        else
            rig.writeCompressed(image, offset, level);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(rig.flashAt(offset, image.size()), image);
        std::vector<uint32_t> pages;
        for (const FlashOp& o : rig.ops)
            if (o.op == STUB_HOST_FLASH_WRITE && (pages.empty() || pages.back() != (o.addr - offset) / 256u))
                pages.push_back((o.addr - offset) / 256u);
        EXPECT_EQ(pages, (std::vector<uint32_t> { 0, 1, 2, 20, 0x5F }));
        EXPECT_EQ(stub_host_flash_violations(rig.host), 0u);
    }
}

// A data block is answered as soon as it is complete and a slot is free for
// the host's next one: by the receiver itself, before the main loop has run at
// all. A block arriving while both slots are taken is answered once the data
// before it has been inflated, before any of that is written to flash.
TEST(StubFlash, DataBlocksAreAnsweredBeforeTheirFlashWork)
{
    StubRig rig(MiB);
    // Incompressible: each block inflates to about its own size, which the
    // window holds without writing anything out.
    Bytes image = randomBytes(60000, 2);
    Bytes z = zlibCompress(image, 9);
    uint32_t blocks = uint32_t((z.size() + 16383) / 16384);
    ASSERT_GE(blocks, 3u);
    ASSERT_TRUE(rig.command(ESP_FLASH_DEFL_BEGIN, le32({ uint32_t(image.size()), blocks, 16384, 0 })).ok());
    rig.ops.clear();

    auto payload = [&](uint32_t seq) {
        size_t from = seq * 16384, n = std::min<size_t>(16384, z.size() - from);
        return Bytes(z.begin() + from, z.begin() + from + n);
    };
    auto block = [&](uint32_t seq) {
        Bytes b = payload(seq), d = le32({ uint32_t(b.size()), seq, 0, 0 });
        d.insert(d.end(), b.begin(), b.end());
        return std::make_pair(d, xorChecksum(b));
    };
    auto b0 = block(0);
    rig.sendCommand(ESP_FLASH_DEFL_DATA, b0.first, b0.second, false);
    ASSERT_EQ(rig.frames().size(), 1u) << "block 0 must be answered on arrival";
    EXPECT_TRUE(rig.parseResponse(rig.frames().front()).ok());
    rig.frames().clear();

    auto b1 = block(1);
    rig.sendCommand(ESP_FLASH_DEFL_DATA, b1.first, b1.second, false);
    EXPECT_TRUE(rig.frames().empty()) << "no slot was free for a block after block 1";
    int steps = 0;
    while (rig.frames().empty() && steps < 10000) {
        ASSERT_EQ(stub_host_step(rig.host), 1);
        ++steps;
    }
    ASSERT_EQ(rig.frames().size(), 1u);
    EXPECT_TRUE(rig.parseResponse(rig.frames().front()).ok());
    rig.frames().clear();
    EXPECT_EQ(countOps(rig, STUB_HOST_FLASH_WRITE), 0u);
    EXPECT_EQ(countOps(rig, STUB_HOST_FLASH_ERASE_BLOCK) + countOps(rig, STUB_HOST_FLASH_ERASE_SECTOR), 0u);

    rig.run();
    for (uint32_t seq = 2; seq < blocks; ++seq) {
        ASSERT_TRUE(rig.dataBlock(ESP_FLASH_DEFL_DATA, payload(seq), seq).ok()) << seq;
    }
    ASSERT_TRUE(rig.command(ESP_FLASH_DEFL_END, le32({ 1 })).ok());
    EXPECT_EQ(rig.flashAt(0, image.size()), image);
    EXPECT_EQ(stub_host_dropped_frames(rig.host), 0u);
}

// The next block is always already there when the stub finishes a piece of
// work, so it never idles: every erase has to happen on demand, just ahead of
// the write that needs it.
TEST(StubFlash, BackToBackBlocksEraseOnDemand)
{
    for (bool compressed : { false, true }) {
        StubRig rig(MiB, 0x00);
        rig.setFlash(randomBytes(MiB, 21));
        Bytes image = firmwareLike(150000, 22);
        Bytes payload = compressed ? zlibCompress(image, 9) : image;
        const uint32_t offset = 0x5000, blocks = uint32_t((payload.size() + 16383) / 16384);
        auto packet = [](uint8_t op, const Bytes& data, uint32_t chk) {
            Bytes p { ESP_DIR_REQUEST, op, uint8_t(data.size()), uint8_t(data.size() >> 8) };
            Bytes c = le32({ chk });
            p.insert(p.end(), c.begin(), c.end());
            p.insert(p.end(), data.begin(), data.end());
            return slipEncode(p);
        };
        auto block = [&](uint32_t seq) {
            size_t from = seq * 16384, n = std::min<size_t>(16384, payload.size() - from);
            Bytes b(payload.begin() + from, payload.begin() + from + n);
            if (!compressed)
                b.resize(16384, 0xFF);
            Bytes d = le32({ uint32_t(b.size()), seq, 0, 0 });
            d.insert(d.end(), b.begin(), b.end());
            return packet(compressed ? ESP_FLASH_DEFL_DATA : ESP_FLASH_DATA, d, xorChecksum(b));
        };
        Bytes first = packet(compressed ? ESP_FLASH_DEFL_BEGIN : ESP_FLASH_BEGIN,
            le32({ uint32_t(image.size()), blocks, 16384, offset }), 0);
        Bytes b0 = block(0);
        first.insert(first.end(), b0.begin(), b0.end());
        rig.feed(first, false);
        uint32_t replies = 0, next = 1;
        for (int guard = 0; guard < 1000000 && replies < blocks + 1; ++guard) {
            ASSERT_EQ(stub_host_step(rig.host), 1) << "the stub idled after " << replies << " replies";
            auto& f = rig.frames();
            while (!f.empty()) {
                Response r = rig.parseResponse(f.front());
                f.pop_front();
                ASSERT_TRUE(r.ok()) << "reply " << replies;
                ++replies;
                if (replies > 1 && next < blocks)
                    rig.feed(block(next++), false);
            }
        }
        rig.run();
        size_t erases = countOps(rig, STUB_HOST_FLASH_ERASE_SECTOR) + countOps(rig, STUB_HOST_FLASH_ERASE_BLOCK);
        EXPECT_GT(erases, 0u);
        EXPECT_EQ(rig.flashAt(offset, image.size()), image) << (compressed ? "compressed" : "plain");
        EXPECT_EQ(stub_host_flash_violations(rig.host), 0u);
    }
}

TEST(StubFlash, DataBlockErrors)
{
    StubRig rig(MiB);
    ASSERT_TRUE(rig.command(ESP_FLASH_BEGIN, le32({ 20000, 2, 16384, 0 })).ok());
    Bytes block = randomBytes(16384, 4);
    Bytes d = le32({ 16384, 0, 0, 0 });
    d.insert(d.end(), block.begin(), block.end());
    EXPECT_EQ(rig.command(ESP_FLASH_DATA, d, xorChecksum(block) ^ 0x80).status1, STUB_ERR_BAD_DATA_CHECKSUM);
    Bytes shortHeader = le32({ 16000, 0, 0, 0 });
    shortHeader.insert(shortHeader.end(), block.begin(), block.end());
    EXPECT_EQ(rig.command(ESP_FLASH_DATA, shortHeader, xorChecksum(block)).status1, STUB_ERR_BAD_DATA_LEN);
    EXPECT_EQ(rig.dataBlock(ESP_FLASH_DEFL_DATA, block, 0).status1, STUB_ERR_NOT_IN_FLASH_MODE)
        << "a compressed block in a plain session";
    EXPECT_TRUE(rig.dataBlock(ESP_FLASH_DATA, block, 0).ok());
    // The session ends early: the end command says so.
    EXPECT_EQ(rig.command(ESP_FLASH_END, le32({ 1 })).status1, STUB_ERR_NOT_ENOUGH_DATA);

    ASSERT_TRUE(rig.command(ESP_FLASH_BEGIN, le32({ 20000, 2, 16384, 0 })).ok());
    EXPECT_TRUE(rig.dataBlock(ESP_FLASH_DATA, block, 0).ok());
    EXPECT_TRUE(rig.dataBlock(ESP_FLASH_DATA, block, 1).ok());
    EXPECT_EQ(rig.dataBlock(ESP_FLASH_DATA, block, 2).status1, STUB_ERR_TOO_MUCH_DATA);
    EXPECT_TRUE(rig.command(ESP_FLASH_END, le32({ 1 })).ok());
    EXPECT_EQ(rig.flashAt(0, 16384), block);
    EXPECT_EQ(rig.flashAt(16384, 20000 - 16384), Bytes(block.begin(), block.begin() + 20000 - 16384));
    EXPECT_EQ(rig.flashAt(20000, 4), Bytes(4, 0xFF)) << "padding beyond the told size is not written";
}

TEST(StubFlash, CompressedStreamErrorsAreReportedLater)
{
    // Output longer than announced.
    {
        StubRig rig(MiB);
        Bytes image = firmwareLike(50000, 8);
        Bytes z = zlibCompress(image, 9);
        ASSERT_TRUE(rig.command(ESP_FLASH_DEFL_BEGIN, le32({ 40000, 1, 16384, 0 })).ok());
        EXPECT_TRUE(rig.dataBlock(ESP_FLASH_DEFL_DATA, z, 0).ok()) << "answered before inflating";
        EXPECT_EQ(rig.command(ESP_FLASH_DEFL_END, le32({ 1 })).status1, STUB_ERR_TOO_MUCH_DATA);
    }
    // A damaged stream: the error surfaces on the next block, or on the
    // digest when the damage shows only at the end (the Adler-32 check).
    for (bool atEnd : { false, true }) {
        StubRig rig(MiB);
        Bytes image = firmwareLike(120000, 8);
        Bytes z = zlibCompress(image, 9);
        ASSERT_GT(z.size(), 16384u);
        if (atEnd)
            z.back() ^= 0x01;
        else
            z[0] = 0x79;
        uint32_t blocks = uint32_t((z.size() + 16383) / 16384);
        ASSERT_TRUE(rig.command(ESP_FLASH_DEFL_BEGIN, le32({ uint32_t(image.size()), blocks, 16384, 0 })).ok());
        EXPECT_TRUE(rig.dataBlock(ESP_FLASH_DEFL_DATA, Bytes(z.begin(), z.begin() + 16384), 0).ok());
        for (uint32_t seq = 1; seq < blocks; ++seq) {
            size_t from = seq * 16384, n = std::min<size_t>(16384, z.size() - from);
            Response r = rig.dataBlock(ESP_FLASH_DEFL_DATA, Bytes(z.begin() + from, z.begin() + from + n), seq);
            EXPECT_EQ(r.status1, atEnd ? 0 : STUB_ERR_INFLATE_ERROR) << seq;
        }
        EXPECT_EQ(
            rig.command(ESP_SPI_FLASH_MD5, le32({ 0, uint32_t(image.size()), 0, 0 })).status1, STUB_ERR_INFLATE_ERROR);
        // Reported once: the closing sequence then works.
        EXPECT_TRUE(rig.command(ESP_FLASH_BEGIN, le32({ 0, 0, 16384, 0 })).ok());
        EXPECT_TRUE(rig.command(ESP_FLASH_DEFL_END, le32({ 1 })).ok());
    }
    // A complete stream that yields less than announced.
    {
        StubRig rig(MiB);
        Bytes z = zlibCompress(firmwareLike(30000, 9), 9);
        ASSERT_TRUE(rig.command(ESP_FLASH_DEFL_BEGIN, le32({ 40000, 1, 16384, 0 })).ok());
        EXPECT_TRUE(rig.dataBlock(ESP_FLASH_DEFL_DATA, z, 0).ok());
        EXPECT_EQ(rig.command(ESP_FLASH_DEFL_END, le32({ 1 })).status1, STUB_ERR_NOT_ENOUGH_DATA);
    }
    // A stream that stops short.
    {
        StubRig rig(MiB);
        Bytes z = zlibCompress(randomBytes(40000, 9), 9);
        z.resize(16384);
        ASSERT_TRUE(rig.command(ESP_FLASH_DEFL_BEGIN, le32({ 40000, 1, 16384, 0 })).ok());
        EXPECT_TRUE(rig.dataBlock(ESP_FLASH_DEFL_DATA, z, 0).ok());
        EXPECT_EQ(rig.command(ESP_FLASH_DEFL_END, le32({ 1 })).status1, STUB_ERR_NOT_ENOUGH_DATA);
    }
}

TEST(StubFlash, FlashFailureIsDeferredToALaterCommand)
{
    StubRig rig(MiB);
    stub_host_set_flash_fault(rig.host, 1);
    Bytes image = randomBytes(40000, 10);
    Bytes z = zlibCompress(image, 9);
    EXPECT_TRUE(rig.command(ESP_FLASH_DEFL_BEGIN, le32({ 40000, 3, 16384, 0 })).ok()) << "begin erases nothing";
    Response b = rig.dataBlock(ESP_FLASH_DEFL_DATA, Bytes(z.begin(), z.begin() + 16384), 0);
    EXPECT_EQ(b.status1, STUB_ERR_FAILED_SPI_OP);
    EXPECT_EQ(rig.command(ESP_FLASH_DEFL_END, le32({ 1 })).status1, STUB_ERR_FAILED_SPI_OP);
}

// Some modules ship with the flash's block-protect bits set. The flash then ignores
// erase and program while the ROM functions report success, so the stub must clear
// the bits before any flash work, keep the quad-enable bit (SR2 bit 1 on Winbond-like
// parts, SR1 bit 6 on Macronix), and refuse when the status register stays locked.
struct ProtectCase {
    const char* name;
    uint32_t status; // SR1 | SR2 << 8 at power-on
    bool locked; // SRP0 with /WP held low
    uint32_t jedecId;
    uint32_t statusAfter; // expected after the stub's work, when it can write
};

class StubProtection : public ::testing::TestWithParam<ProtectCase> { };

TEST_P(StubProtection, ClearsTheProtectionKeepingQuadEnableOrRefuses)
{
    const ProtectCase& p = GetParam();
    StubRig rig(MiB, 0x00);
    stub_host_set_flash_id(rig.host, p.jedecId);
    stub_host_set_flash_status(rig.host, p.status);
    stub_host_set_flash_lock(rig.host, p.locked);
    const Bytes image = firmwareLike(70000, 11);
    if (p.locked) {
        const Bytes before = rig.flash;
        EXPECT_EQ(
            rig.command(ESP_FLASH_DEFL_BEGIN, le32({ 70000, 5, 16384, 0x8000 })).status1, STUB_ERR_FAILED_SPI_UNLOCK);
        EXPECT_EQ(rig.command(ESP_FLASH_BEGIN, le32({ 70000, 5, 16384, 0x8000 })).status1, STUB_ERR_FAILED_SPI_UNLOCK);
        EXPECT_EQ(rig.command(ESP_ERASE_REGION, le32({ 0x8000, 0x1000 })).status1, STUB_ERR_FAILED_SPI_UNLOCK);
        EXPECT_EQ(rig.command(ESP_ERASE_FLASH).status1, STUB_ERR_FAILED_SPI_UNLOCK);
        EXPECT_EQ(rig.flash, before);
        return;
    }
    rig.writeCompressed(image, 0x8000, 6);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(rig.command(ESP_FLASH_DEFL_END, le32({ 1 })).ok());
    EXPECT_EQ(rig.flashAt(0x8000, image.size()), image);
    EXPECT_EQ(stub_host_flash_status(rig.host), p.statusAfter);
    // Protected again: an erase of a region clears it again first.
    stub_host_set_write_protect(rig.host, 1);
    ASSERT_TRUE(rig.command(ESP_ERASE_REGION, le32({ 0x8000, 0x1000 })).ok());
    EXPECT_EQ(rig.flashAt(0x8000, 0x1000), Bytes(0x1000, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Flash, StubProtection,
    ::testing::Values(ProtectCase { "Winbond_QuadEnableInSR2", 0x021C, false, 0x1640EF, 0x0200 },
        ProtectCase { "Winbond_TopBottomBit", 0x003C, false, 0x1640EF, 0x0000 },
        ProtectCase { "Macronix_QuadEnableInSR1", 0x005C, false, 0x1620C2, 0x0040 },
        ProtectCase { "Unprotected_Untouched", 0x0240, false, 0x1640EF, 0x0240 },
        ProtectCase { "Winbond_CmpAlone", 0x4200, false, 0x1640EF, 0x0200 },
        ProtectCase { "Winbond_CmpWithAllBpProtectsNothing_Untouched", 0x421C, false, 0x1640EF, 0x421C },
        ProtectCase { "GigaDevice32_CmpClearedWithItsOwnCommand", 0x4204, false, 0x1640C8, 0x0200 },
        ProtectCase { "Issi_QuadEnableInSR1", 0x007C, false, 0x16609D, 0x0040 },
        ProtectCase { "LockedByWriteProtectPin", 0x029C, true, 0x1640EF, 0 }),
    [](const ::testing::TestParamInfo<ProtectCase>& i) { return std::string(i.param.name); });

TEST(StubFlash, Md5OfRegions)
{
    StubRig rig(MiB);
    rig.setFlash(randomBytes(MiB, 12));
    struct {
        uint32_t addr, size;
    } cases[] = { { 0, 0 }, { 0, 1 }, { 3, 5 }, { 0x1001, 4095 }, { 0, 4096 }, { 0x12345, 200001 }, { 0, MiB } };
    for (auto& c : cases) {
        Response r = rig.command(ESP_SPI_FLASH_MD5, le32({ c.addr, c.size, 0, 0 }));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(hex(r.data.data(), r.data.size()), md5Hex(rig.flash.data() + c.addr, c.size))
            << std::hex << c.addr << "+" << c.size;
    }
    // Beyond the end of the flash.
    EXPECT_EQ(rig.command(ESP_SPI_FLASH_MD5, le32({ MiB - 4096, 8192, 0, 0 })).status1, STUB_ERR_FAILED_SPI_OP);
    EXPECT_EQ(stub_host_flash_violations(rig.host), 0u);
}

// While idle after a write, the stub reads back what its session wrote into an MD5 of
// its own; an MD5 from the session's offset over at least that much reads only the
// rest. Whatever may have changed the flash in between drops it. Each row compares
// the answer with the flash's real MD5, and counts what the MD5 command read.
enum class Between { Nothing, RegisterRead, OtherMd5, EraseInside, RegisterWriteThatChangedIt, ShorterRange };

struct ReadBackCase {
    const char* name;
    bool compressed;
    Between between;
    bool readBackUsed;
};

class StubReadBack : public ::testing::TestWithParam<ReadBackCase> { };

TEST_P(StubReadBack, Md5AfterAWriteHashesWhatTheSessionReadBack)
{
    const ReadBackCase& c = GetParam();
    StubRig rig(MiB, 0x5A);
    const uint32_t offset = 0x10000;
    const Bytes image = firmwareLike(100000, 3);
    if (c.compressed)
        rig.writeCompressed(image, offset, 9);
    else
        rig.writePlain(image, offset);
    uint32_t size = uint32_t(image.size());
    switch (c.between) {
    case Between::Nothing:
        break;
    case Between::RegisterRead:
        ASSERT_TRUE(rig.command(ESP_READ_REG, le32({ 0x3FF00050 })).ok());
        break;
    case Between::OtherMd5:
        ASSERT_TRUE(rig.command(ESP_SPI_FLASH_MD5, le32({ 0x80000, 0x1000, 0, 0 })).ok());
        break;
    case Between::EraseInside:
        ASSERT_TRUE(rig.command(ESP_ERASE_REGION, le32({ offset + 0x4000, 0x1000 })).ok());
        break;
    case Between::RegisterWriteThatChangedIt:
        // A register write can drive the flash controller: here it stands for one
        // that programmed a byte of the written range.
        ASSERT_TRUE(rig.command(ESP_WRITE_REG, le32({ 0x3FF00050, 1, 0xFFFFFFFF, 0 })).ok());
        rig.flash[offset + 5] &= 0x0F;
        break;
    case Between::ShorterRange:
        size /= 2;
        break;
    }
    const size_t before = rig.ops.size();
    const Response r = rig.command(ESP_SPI_FLASH_MD5, le32({ offset, size, 0, 0 }));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(hex(r.data.data(), r.data.size()), md5Hex(rig.flash.data() + offset, size));
    uint64_t read = 0;
    for (size_t i = before; i < rig.ops.size(); ++i)
        if (rig.ops[i].op == STUB_HOST_FLASH_READ)
            read += rig.ops[i].len;
    if (c.readBackUsed)
        EXPECT_EQ(read, 0u) << "the whole range had been read back";
    else
        EXPECT_GE(read, size);
}

INSTANTIATE_TEST_SUITE_P(Writes, StubReadBack,
    ::testing::Values(ReadBackCase { "Compressed", true, Between::Nothing, true },
        ReadBackCase { "Plain", false, Between::Nothing, true },
        ReadBackCase { "RegisterReadKeepsIt", true, Between::RegisterRead, true },
        ReadBackCase { "OtherMd5KeepsIt", true, Between::OtherMd5, true },
        ReadBackCase { "EraseInsideDropsIt", true, Between::EraseInside, false },
        ReadBackCase { "RegisterWriteDropsIt", false, Between::RegisterWriteThatChangedIt, false },
        ReadBackCase { "ShorterRangeReadsItAll", true, Between::ShorterRange, false }),
    [](const ::testing::TestParamInfo<ReadBackCase>& i) { return std::string(i.param.name); });

// One bit per 4 KB piece counted from the offset, set only where the whole piece is
// 0xFF: a single programmed byte at a piece's first or last position clears it, and
// a short last piece is judged on its own bytes. The MD5 of the other pieces comes with
// the map, and when asked for, that of each 64 KB block from the offset with a piece in
// use (blank pieces before the first one in use are part of it).
TEST(StubFlash, BlankMapMarksOnlyAllOnesPieces)
{
    StubRig rig(MiB);
    Bytes flash(MiB, 0xFF);
    const Bytes data = randomBytes(0x3000, 5);
    std::copy(data.begin(), data.end(), flash.begin() + 0x10000);
    flash[0x20000 + 4095] = 0xFE;
    flash[0x21000] = 0x00;
    flash[0x30800] = 0x7F;
    flash[0x45011] = 0x12;
    rig.setFlash(flash);
    struct {
        uint32_t addr, size;
    } cases[] = { { 0, 0 }, { 0, MiB }, { 0xF000, 0x5000 }, { 0x1F001, 0x3000 }, { 0x30000, 0x801 }, { 0x30000, 0x800 },
        { 0x2F000, 0x1001 }, { 0x3F000, 0x12000 } };
    const auto allOnes = [&](uint32_t from, uint32_t to) {
        return std::all_of(flash.begin() + from, flash.begin() + to, [](uint8_t b) { return b == 0xFF; });
    };
    for (auto& c : cases) {
        Response r = rig.command(ESP_BLANK_MAP, le32({ c.addr, c.size }));
        ASSERT_TRUE(r.ok()) << std::hex << c.addr << "+" << c.size;
        const uint32_t pieces = (c.size + 4095) / 4096;
        EXPECT_EQ(r.value, pieces);
        ASSERT_EQ(r.data.size(), (pieces + 7) / 8 + 16) << std::hex << c.addr << "+" << c.size;
        // The MD5 of the pieces that are not blank follows the bits.
        Bytes used;
        for (uint32_t i = 0; i < pieces; ++i) {
            const uint32_t from = c.addr + i * 4096, to = std::min(c.addr + c.size, from + 4096);
            if (!std::all_of(flash.begin() + from, flash.begin() + to, [](uint8_t b) { return b == 0xFF; }))
                used.insert(used.end(), flash.begin() + from, flash.begin() + to);
        }
        EXPECT_EQ(hex(r.data.data() + (pieces + 7) / 8, 16), md5Hex(used.data(), used.size()))
            << std::hex << c.addr << "+" << c.size;
        for (uint32_t i = 0; i < pieces; ++i) {
            const uint32_t from = c.addr + i * 4096, to = std::min(c.addr + c.size, from + 4096);
            const bool blank
                = std::all_of(flash.begin() + from, flash.begin() + to, [](uint8_t b) { return b == 0xFF; });
            EXPECT_EQ((r.data[i / 8] >> (i % 8)) & 1, blank ? 1 : 0) << std::hex << "piece at " << from;
        }
        std::string blocks;
        for (uint32_t from = c.addr; from < c.addr + c.size; from += STUB_MAP_BLOCK_SIZE) {
            const uint32_t to = std::min(c.addr + c.size, from + STUB_MAP_BLOCK_SIZE);
            if (!allOnes(from, to))
                blocks += md5Hex(flash.data() + from, to - from);
        }
        Response withBlocks = rig.command(ESP_BLANK_MAP, le32({ c.addr, c.size, STUB_MAP_BLOCK_DIGESTS }));
        ASSERT_TRUE(withBlocks.ok());
        EXPECT_EQ(withBlocks.value, pieces);
        EXPECT_EQ(hex(withBlocks.data.data(), withBlocks.data.size()), hex(r.data.data(), r.data.size()) + blocks)
            << std::hex << c.addr << "+" << c.size;
    }
    // A third argument that is not the request for block digests is no blank map.
    EXPECT_NE(rig.command(ESP_BLANK_MAP, le32({ 0, 4096, 1 })).status1, 0);
    // Beyond the end of the flash, and more than one command may map.
    EXPECT_EQ(rig.command(ESP_BLANK_MAP, le32({ MiB - 4096, 8192 })).status1, STUB_ERR_FAILED_SPI_OP);
    EXPECT_EQ(
        rig.command(ESP_BLANK_MAP, le32({ 0, STUB_BLANK_MAP_MAX_SECTORS * 4096 + 1 })).status1, STUB_ERR_BAD_DATA_LEN);
    EXPECT_EQ(rig.command(ESP_BLANK_MAP, le32({ 0 })).status1, STUB_ERR_BAD_DATA_LEN);
    EXPECT_EQ(stub_host_flash_violations(rig.host), 0u);
}

TEST(StubFlash, EraseRegionAndChip)
{
    StubRig rig(MiB, 0x00);
    Response r = rig.command(ESP_ERASE_REGION, le32({ 0xF000, 0x22000 }));
    ASSERT_TRUE(r.ok());
    for (uint32_t a = 0; a < MiB; ++a) {
        bool inside = a >= 0xF000 && a < 0xF000 + 0x22000;
        ASSERT_EQ(rig.flash[a], inside ? 0xFF : 0x00) << std::hex << a;
    }
    // One sector, two 64 KB blocks, one sector.
    ASSERT_EQ(rig.ops.size(), 4u);
    EXPECT_EQ(rig.ops[0].op, STUB_HOST_FLASH_ERASE_SECTOR);
    EXPECT_EQ(rig.ops[1].op, STUB_HOST_FLASH_ERASE_BLOCK);
    EXPECT_EQ(rig.ops[2].op, STUB_HOST_FLASH_ERASE_BLOCK);
    EXPECT_EQ(rig.ops[3].op, STUB_HOST_FLASH_ERASE_SECTOR);
    EXPECT_TRUE(rig.command(ESP_ERASE_REGION, le32({ 0x1000, 0 })).ok());
    EXPECT_EQ(rig.command(ESP_ERASE_REGION, le32({ MiB - 0x1000, 0x2000 })).status1, STUB_ERR_FAILED_SPI_OP);

    EXPECT_TRUE(rig.command(ESP_ERASE_FLASH).ok());
    EXPECT_EQ(rig.flash, Bytes(MiB, 0xFF));

    stub_host_set_flash_fault(rig.host, 1);
    EXPECT_EQ(rig.command(ESP_ERASE_FLASH).status1, STUB_ERR_FAILED_SPI_OP);
}

// ---- streamed read -------------------------------------------------------

// A checked stream: the answer carries the check of the arguments, every packet its
// own check after its bytes; a stop ends the stream after the packet being sent, and
// its answer is the last frame, with nothing waiting for acknowledgements after it.
TEST(StubRead, CheckedPacketsAndAStopThatEndsTheStream)
{
    StubRig rig(MiB);
    rig.setFlash(randomBytes(MiB, 13));
    const auto check = [](const uint8_t* p, size_t n) {
        uint32_t s1 = 0, s2 = 0;
        for (size_t i = 0; i < n; ++i) {
            s1 += p[i];
            s2 += s1;
        }
        return (s1 & 0xFFFFu) | (s2 << 16);
    };
    for (uint8_t op : { uint8_t(ESP_READ_FLASH), uint8_t(ESP_READ_FLASH_DEFL) }) {
        const Bytes args = le32({ 0x1000, 0x10000, 1024, 4, STUB_READ_CHECKED });
        rig.sendCommand(op, args, 0);
        auto& f = rig.frames();
        ASSERT_GE(f.size(), 5u) << "the answer and a window of four packets";
        const Response a = rig.parseResponse(f.front());
        EXPECT_TRUE(a.ok());
        EXPECT_EQ(a.value, check(args.data(), args.size()));
        f.pop_front();
        ASSERT_EQ(f.size(), 4u) << "no more than the window without acknowledgements";
        Bytes plain;
        for (const Bytes& p : f) {
            ASSERT_GT(p.size(), 4u);
            const size_t n = p.size() - 4;
            EXPECT_EQ(rd32(p.data() + n), check(p.data(), n));
            if (op == ESP_READ_FLASH)
                EXPECT_EQ(n, 1024u);
            plain.insert(plain.end(), p.begin(), p.begin() + n);
        }
        if (op == ESP_READ_FLASH)
            EXPECT_EQ(plain, rig.flashAt(0x1000, 4096));
        f.clear();
        const Response stop = rig.command(ESP_READ_STOP);
        EXPECT_EQ(stop.op, ESP_READ_STOP);
        EXPECT_TRUE(stop.ok());
        rig.sendPacket(le32({ 4096 }));
        EXPECT_TRUE(rig.frames().empty()) << "an acknowledgement after the stop sends nothing";
        EXPECT_TRUE(rig.command(ESP_SYNC, Bytes(36, 0x55)).ok()) << "the stub takes commands again";
    }
}

// Sends the read command and takes only its reply (one step: the stream has
// not started yet).
Response startRead(StubRig& rig, const Bytes& args)
{
    rig.sendCommand(ESP_READ_FLASH, args, 0, false);
    EXPECT_EQ(stub_host_step(rig.host), 1);
    auto& f = rig.frames();
    if (f.size() != 1) {
        ADD_FAILURE() << "expected the reply alone, got " << f.size() << " frames";
        return {};
    }
    Response r = rig.parseResponse(f.front());
    f.pop_front();
    EXPECT_EQ(r.op, ESP_READ_FLASH);
    return r;
}

struct ReadResult {
    Bytes data;
    Bytes digest;
    std::vector<size_t> packetSizes;
    size_t maxUnacked = 0;
};

// Reads like the engine: acknowledge each packet with the running total.
// `ackEvery` > 1 holds acknowledgements back to test the window.
ReadResult readFlash(StubRig& rig, uint32_t addr, uint32_t len, uint32_t packet = 4096, uint32_t inFlight = 64)
{
    ReadResult res;
    Response r = startRead(rig, le32({ addr, len, packet, inFlight }));
    EXPECT_TRUE(r.ok());
    while (res.data.size() < len) {
        rig.run();
        auto& f = rig.frames();
        if (f.empty()) {
            ADD_FAILURE() << "stream stalled at " << res.data.size();
            return res;
        }
        res.maxUnacked = std::max(res.maxUnacked, f.size());
        Bytes p = f.front();
        f.pop_front();
        res.packetSizes.push_back(p.size());
        res.data.insert(res.data.end(), p.begin(), p.end());
        rig.sendPacket(le32({ uint32_t(res.data.size()) }), false);
    }
    rig.run();
    auto& f = rig.frames();
    if (f.size() != 1) {
        ADD_FAILURE() << "expected the digest frame, got " << f.size() << " frames";
        return res;
    }
    res.digest = f.front();
    f.pop_front();
    return res;
}

TEST(StubRead, StreamsPacketsAndADigest)
{
    StubRig rig(MiB);
    rig.setFlash(randomBytes(MiB, 13));
    struct {
        uint32_t addr, len;
    } cases[] = { { 0, 5000 }, { 0x1000, 4096 }, { 3, 10 }, { 0x54321, 300000 }, { 0, 0 } };
    for (auto& c : cases) {
        ReadResult r = readFlash(rig, c.addr, c.len);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(r.data, rig.flashAt(c.addr, c.len));
        EXPECT_EQ(hex(r.digest.data(), r.digest.size()), md5Hex(rig.flash.data() + c.addr, c.len));
        for (size_t i = 0; i + 1 < r.packetSizes.size(); ++i)
            EXPECT_EQ(r.packetSizes[i], 4096u);
    }
    ReadResult r = readFlash(rig, 0, 5000);
    EXPECT_EQ(r.packetSizes, (std::vector<size_t> { 4096, 904 }));
    // Still answering commands afterwards.
    EXPECT_TRUE(rig.command(ESP_READ_REG, le32({ 0 })).ok());
}

// Read packets wait in the stub's transmit queue while a FIFO of 128 bytes takes
// them bit by bit (the stub pumps it while it reads and deflates); every frame on the
// line is still the one the stub sends without a FIFO that fills, in the same order:
// two streamed reads, a command while the queue still holds packets, an MD5.
TEST(StubRead, TransmitQueueLeavesTheFramesAsTheyWere)
{
    std::vector<Bytes> seen[2];
    size_t asked[2] = {};
    for (int small = 0; small < 2; ++small) {
        StubRig rig(MiB, 0xFF, small == 1);
        Bytes flash(MiB, 0xFF);
        const Bytes fw = firmwareLike(0x30000, 7);
        std::copy(fw.begin(), fw.end(), flash.begin() + 0x1000);
        rig.setFlash(flash);
        std::vector<Bytes>& out = seen[small];
        const ReadResult plain = readFlash(rig, 0x1003, 70000);
        out.push_back(plain.data);
        out.push_back(plain.digest);
        for (uint8_t op : { uint8_t(ESP_READ_FLASH_DEFL), uint8_t(ESP_READ_FLASH) }) {
            // A command comes while packets wait in the queue: it ends the stream, and
            // its answer follows the packets.
            rig.sendCommand(op, le32({ 0x1000, 0x30000, 4096, 8 }), 0, false);
            for (int step = 0; step < 6; ++step)
                stub_host_step(rig.host);
            rig.sendCommand(ESP_READ_REG, le32({ 0x60000078 }), 0, false);
            rig.run();
            for (const Bytes& f : rig.frames())
                out.push_back(f);
            rig.frames().clear();
        }
        const Response md5 = rig.command(ESP_SPI_FLASH_MD5, le32({ 0x1000, 0x30000, 0, 0 }));
        out.push_back(md5.data);
        asked[small] = rig.fifoAsked;
    }
    EXPECT_EQ(asked[0], 0u);
    EXPECT_GT(asked[1], 100u); // the queue was pumped as the FIFO emptied
    ASSERT_EQ(seen[0].size(), seen[1].size());
    EXPECT_GT(seen[0].size(), 2u + 2u * (1u + 1u + 1u));
    for (size_t i = 0; i < seen[0].size(); ++i)
        EXPECT_EQ(seen[0][i], seen[1][i]) << "frame " << i;
}

// Runs a compressed read to its end: the stream's packets, each acknowledged with the
// stream bytes received, inflated by zlib, then the digest.
struct StreamedRead {
    Bytes data;
    Bytes digest;
    size_t streamBytes = 0;
    std::vector<size_t> packets;
};

StreamedRead compressedRead(StubRig& rig, uint32_t addr, uint32_t len, uint32_t flags)
{
    StreamedRead r;
    rig.sendCommand(
        ESP_READ_FLASH_DEFL, flags ? le32({ addr, len, 4096, 64, flags }) : le32({ addr, len, 4096, 64 }), 0, false);
    EXPECT_EQ(stub_host_step(rig.host), 1);
    if (rig.frames().size() != 1u || !rig.parseResponse(rig.frames().front()).ok()) {
        ADD_FAILURE() << "the read was not taken";
        return r;
    }
    rig.frames().pop_front();
    z_stream z {};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    Bytes out(len + 1);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        rig.run();
        auto& f = rig.frames();
        if (f.empty()) {
            ADD_FAILURE() << "stream stalled at " << r.streamBytes;
            break;
        }
        Bytes p = f.front();
        f.pop_front();
        r.packets.push_back(p.size());
        r.streamBytes += p.size();
        z.next_in = p.data();
        z.avail_in = static_cast<uInt>(p.size());
        result = inflate(&z, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) {
            ADD_FAILURE() << z.msg;
            break;
        }
        rig.sendPacket(le32({ uint32_t(r.streamBytes) }), false);
    }
    EXPECT_EQ(z.avail_in, 0u);
    inflateEnd(&z);
    out.resize(out.size() - z.avail_out);
    r.data = out;
    rig.run();
    EXPECT_EQ(rig.frames().size(), 1u) << "the digest";
    if (!rig.frames().empty()) {
        r.digest = rig.frames().front();
        rig.frames().pop_front();
    }
    return r;
}

// The MD5 of the 4 KB chunks of `range` (from its start) that are not all 0xFF.
std::string usedChunksMd5(const Bytes& range)
{
    Bytes used;
    for (size_t at = 0; at < range.size(); at += 4096) {
        const size_t n = std::min<size_t>(4096, range.size() - at);
        if (!std::all_of(range.begin() + at, range.begin() + at + n, [](uint8_t b) { return b == 0xFF; }))
            used.insert(used.end(), range.begin() + at, range.begin() + at + n);
    }
    return md5Hex(used.data(), used.size());
}

// Skipping blank chunks while the FIFO is slow to empty: the stub reads ahead in small
// pieces instead of waiting, and a chunk found blank that way is not read again. Each
// blank byte is read once; the chunks in use at most once more than that, in part.
TEST(StubRead, SkippingBlankChunksReadsAheadWhileTheLineIsBusy)
{
    StubRig rig(MiB, 0xFF, true);
    rig.fifoSlowdown = 8; // the line is the bottleneck: the stub often finds the FIFO full
    Bytes flash(MiB, 0xFF);
    const Bytes fw = firmwareLike(0x20000, 8);
    std::copy(fw.begin(), fw.end(), flash.begin());
    flash[0x90000] = 0; // one chunk in use among the blank ones
    rig.setFlash(flash);
    const StreamedRead r = compressedRead(rig, 0, MiB, STUB_READ_SKIP_BLANK);
    EXPECT_TRUE(r.data == flash);
    EXPECT_EQ(hex(r.digest.data(), r.digest.size()), usedChunksMd5(flash));
    uint64_t blankRead = 0, usedRead = 0, smallPieces = 0;
    for (const FlashOp& op : rig.ops) {
        if (op.op != STUB_HOST_FLASH_READ)
            continue;
        const bool used = op.addr < 0x20000 || (op.addr >= 0x90000 && op.addr < 0x91000);
        (used ? usedRead : blankRead) += op.len;
        smallPieces += !used && op.len <= 256;
    }
    EXPECT_EQ(blankRead, uint64_t(MiB - 0x20000 - 0x1000));
    EXPECT_LE(usedRead, uint64_t(0x21000 + 0x21 * 256));
    EXPECT_GT(smallPieces, (MiB - 0x21000) / 256 / 2) << "most of the blank range was read ahead";
}

// The compressed read: packets of the stream (full but the last), each acknowledged
// with the stream bytes received, then the MD5 of the range once the end is
// acknowledged. zlib's own inflater must give the range back, for blank, firmware-like
// and random data (stored blocks) alike, and for lengths that end inside a chunk.
// Skipping blank chunks, the same stream but for the blank chunks' blocks, and the
// MD5 of the chunks that are not blank.
TEST(StubRead, CompressedStreamInflatesToTheRange)
{
    StubRig rig(MiB);
    Bytes flash(MiB, 0xFF);
    const Bytes fw = firmwareLike(0x40000, 3), noise = randomBytes(0x20000, 4);
    std::copy(fw.begin(), fw.end(), flash.begin());
    std::copy(noise.begin(), noise.end(), flash.begin() + 0x80000);
    flash[0x70000 + 4095] = 0x7F; // a chunk blank but for its last byte
    rig.setFlash(flash);
    struct {
        uint32_t addr, len;
        uint32_t most; // stream bytes at most
    } cases[] = { { 0, 0, 16 }, { 0x100000 - 0x20000, 0x20000, 0x20000 / 4096 * 32 }, { 0, 0x40000, 0x30000 },
        { 5, 0x3001, 0x3001 }, { 0x80000, 0x20000, 0x20000 + 0x20000 / 4096 * 5 + 16 }, { 0x7F001, 0x30000, 0x2B000 },
        { 0x6F003, 0x2001, 0x2001 } };
    for (uint32_t flags : { 0u, STUB_READ_SKIP_BLANK }) {
        for (auto& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << c.addr << "+" << c.len << " flags " << flags);
            const StreamedRead r = compressedRead(rig, c.addr, c.len, flags);
            const Bytes want = rig.flashAt(c.addr, c.len);
            EXPECT_EQ(r.data, want);
            EXPECT_LE(r.streamBytes, c.most);
            for (size_t i = 0; i + 1 < r.packets.size(); ++i)
                EXPECT_EQ(r.packets[i], 4096u);
            EXPECT_EQ(
                hex(r.digest.data(), r.digest.size()), flags ? usedChunksMd5(want) : md5Hex(want.data(), want.size()));
        }
    }
    // Packets too small for the failure response, or larger than a chunk, are refused.
    EXPECT_EQ(rig.command(ESP_READ_FLASH_DEFL, le32({ 0, 16, 15, 64 })).status1, STUB_ERR_BAD_DATA_LEN);
    EXPECT_EQ(rig.command(ESP_READ_FLASH_DEFL, le32({ 0, 16, 4097, 64 })).status1, STUB_ERR_BAD_DATA_LEN);
    EXPECT_TRUE(rig.command(ESP_READ_REG, le32({ 0 })).ok());
}

TEST(StubRead, KeepsAtMostTheAllowedPacketsInFlight)
{
    StubRig rig(MiB);
    rig.setFlash(randomBytes(MiB, 14));
    Response r = startRead(rig, le32({ 0, 100 * 4096, 4096, 64 }));
    ASSERT_TRUE(r.ok());
    rig.run();
    EXPECT_EQ(rig.frames().size(), 64u) << "no acknowledgement yet: exactly the window";
    // Acknowledge 10 packets: 10 more may go.
    rig.sendPacket(le32({ 10 * 4096 }));
    EXPECT_EQ(rig.frames().size(), 64u + 10u);
    // An acknowledgement of less than a whole packet frees nothing more.
    rig.sendPacket(le32({ 10 * 4096 + 100 }));
    EXPECT_EQ(rig.frames().size(), 74u);
    // A stale (smaller) acknowledgement changes nothing.
    rig.sendPacket(le32({ 5 * 4096 }));
    EXPECT_EQ(rig.frames().size(), 74u);
    rig.sendPacket(le32({ 100 * 4096 }));
    auto& all = rig.frames();
    ASSERT_EQ(all.size(), 101u) << "100 packets and the digest";
    Bytes got;
    for (size_t i = 0; i < 100; ++i)
        got.insert(got.end(), all[i].begin(), all[i].end());
    EXPECT_EQ(got, rig.flashAt(0, 100 * 4096));
    EXPECT_EQ(hex(all[100].data(), 16), md5Hex(rig.flash.data(), 100 * 4096));
}

TEST(StubRead, BurstsOfAcknowledgementsNeedNoFrameSlots)
{
    StubRig rig(MiB);
    rig.setFlash(randomBytes(MiB, 15));
    Response r = startRead(rig, le32({ 0, 40 * 4096, 4096, 8 }));
    ASSERT_TRUE(r.ok());
    rig.run();
    ASSERT_EQ(rig.frames().size(), 8u);
    // Eight acknowledgements in one burst, before the stub runs again: only
    // the last one matters, and none may be lost.
    Bytes burst;
    for (uint32_t i = 1; i <= 8; ++i) {
        Bytes a = slipEncode(le32({ i * 4096 }));
        burst.insert(burst.end(), a.begin(), a.end());
    }
    rig.feed(burst);
    EXPECT_EQ(rig.frames().size(), 16u);
    EXPECT_EQ(stub_host_dropped_frames(rig.host), 0u);
}

TEST(StubRead, ACommandEndsAnAbandonedStream)
{
    StubRig rig(MiB);
    Response r = startRead(rig, le32({ 0, 200 * 4096, 4096, 4 }));
    ASSERT_TRUE(r.ok());
    rig.run();
    EXPECT_EQ(rig.frames().size(), 4u);
    rig.frames().clear();
    // The host gave up and sends a command instead of an acknowledgement.
    Response reg = rig.command(ESP_READ_REG, le32({ 0 }));
    EXPECT_TRUE(reg.ok());
    EXPECT_TRUE(rig.frames().empty());
}

} // namespace

namespace {

// Delivers the host's bytes a few at a time between single stub steps, the
// way the UART interrupt hands bytes over while the main loop is busy with
// flash work. The host side waits for each reply before sending on, like the
// engine does.
class Line {
public:
    Line(StubRig& rig, uint32_t seed)
        : rig_(rig)
        , rng_(seed)
    {
    }

    void send(const Bytes& raw) { in_.insert(in_.end(), raw.begin(), raw.end()); }

    void sendCommand(uint8_t op, const Bytes& data, uint32_t chk = 0)
    {
        Bytes p { ESP_DIR_REQUEST, op, uint8_t(data.size()), uint8_t(data.size() >> 8) };
        Bytes c = le32({ chk });
        p.insert(p.end(), c.begin(), c.end());
        p.insert(p.end(), data.begin(), data.end());
        send(slipEncode(p));
    }

    // Runs the line until a frame arrives; returns it.
    Bytes nextFrame()
    {
        for (int guard = 0; guard < 50000000; ++guard) {
            auto& f = rig_.frames();
            if (!f.empty()) {
                Bytes b = f.front();
                f.pop_front();
                return b;
            }
            if (!in_.empty()) {
                size_t n = std::min(in_.size(), size_t(1 + rng_() % 200));
                stub_host_feed(rig_.host, in_.data(), n);
                in_.erase(in_.begin(), in_.begin() + n);
            }
            int steps = int(rng_() % 4);
            bool busy = false;
            for (int i = 0; i < steps; ++i)
                busy |= stub_host_step(rig_.host) != 0;
            if (in_.empty() && !busy && !stub_host_step(rig_.host) && rig_.frames().empty()) {
                ADD_FAILURE() << "the stub went quiet";
                return {};
            }
        }
        ADD_FAILURE() << "no frame";
        return {};
    }

    Response await(uint8_t op)
    {
        Response r = rig_.parseResponse(nextFrame());
        EXPECT_EQ(r.op, op);
        return r;
    }

private:
    StubRig& rig_;
    std::mt19937 rng_;
    Bytes in_;
};

TEST(StubLine, WriteVerifyAndReadWithBytesArrivingDuringWork)
{
    for (uint32_t seed : { 1u, 2u, 3u }) {
        StubRig rig(2 * MiB, 0x00);
        Line line(rig, seed);
        Bytes image = firmwareLike(400000 + seed * 1000, seed);
        Bytes z = zlibCompress(image, 9);
        const uint32_t offset = 0x11000, blocks = uint32_t((z.size() + 16383) / 16384);

        line.sendCommand(ESP_FLASH_DEFL_BEGIN, le32({ uint32_t(image.size()), blocks, 16384, offset }));
        ASSERT_TRUE(line.await(ESP_FLASH_DEFL_BEGIN).ok());
        for (uint32_t seq = 0; seq < blocks; ++seq) {
            size_t from = seq * 16384, n = std::min<size_t>(16384, z.size() - from);
            Bytes b(z.begin() + from, z.begin() + from + n);
            Bytes d = le32({ uint32_t(n), seq, 0, 0 });
            d.insert(d.end(), b.begin(), b.end());
            line.sendCommand(ESP_FLASH_DEFL_DATA, d, xorChecksum(b));
            ASSERT_TRUE(line.await(ESP_FLASH_DEFL_DATA).ok()) << seq;
        }
        line.sendCommand(ESP_SPI_FLASH_MD5, le32({ offset, uint32_t(image.size()), 0, 0 }));
        Response md5 = line.await(ESP_SPI_FLASH_MD5);
        ASSERT_TRUE(md5.ok());
        EXPECT_EQ(hex(md5.data.data(), md5.data.size()), md5Hex(image.data(), image.size()));
        line.sendCommand(ESP_FLASH_BEGIN, le32({ 0, 0, 16384, 0 }));
        ASSERT_TRUE(line.await(ESP_FLASH_BEGIN).ok());
        line.sendCommand(ESP_FLASH_DEFL_END, le32({ 1 }));
        ASSERT_TRUE(line.await(ESP_FLASH_DEFL_END).ok());
        EXPECT_EQ(rig.flashAt(offset, image.size()), image);

        // Read it back, acknowledging each packet as it comes.
        line.sendCommand(ESP_READ_FLASH, le32({ offset, uint32_t(image.size()), 4096, 64 }));
        ASSERT_TRUE(line.await(ESP_READ_FLASH).ok());
        Bytes got;
        while (got.size() < image.size()) {
            Bytes p = line.nextFrame();
            ASSERT_FALSE(p.empty());
            got.insert(got.end(), p.begin(), p.end());
            line.send(slipEncode(le32({ uint32_t(got.size()) })));
        }
        Bytes digest = line.nextFrame();
        EXPECT_EQ(got, image);
        EXPECT_EQ(hex(digest.data(), digest.size()), md5Hex(image.data(), image.size()));
        EXPECT_EQ(stub_host_dropped_frames(rig.host), 0u);
        EXPECT_EQ(stub_host_flash_violations(rig.host), 0u);
    }
}

} // namespace
