// The core as the ESP32 stub builds it (STUB_REPLY_AFTER_WORK): it receives by
// polling, so a data block is answered only once its flash work is done, and
// nothing is erased while the stub waits for a frame. The host is then silent
// whenever the flash keeps the stub busy.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

constexpr uint32_t MiB = 1u << 20;

size_t flashOps(const StubRig& rig)
{
    return rig.ops.size();
}

struct Case {
    const char* name;
    uint32_t offset;
    size_t size;
    int level; // -1: plain write
};

class ReplyAfterWorkWrite : public ::testing::TestWithParam<Case> { };

TEST_P(ReplyAfterWorkWrite, WritesTheImageExactly)
{
    const Case& c = GetParam();
    StubRig rig(2 * MiB, 0x00);
    rig.setFlash(randomBytes(2 * MiB, 31));
    Bytes before = rig.flash;
    Bytes image = firmwareLike(c.size, 32);
    if (c.level < 0)
        rig.writePlain(image, c.offset);
    else
        rig.writeCompressed(image, c.offset, c.level);
    ASSERT_FALSE(HasFatalFailure());
    Response md5 = rig.command(ESP_SPI_FLASH_MD5, le32({ c.offset, uint32_t(image.size()), 0, 0 }));
    ASSERT_TRUE(md5.ok());
    EXPECT_EQ(hex(md5.data.data(), md5.data.size()), md5Hex(image.data(), image.size()));
    EXPECT_EQ(rig.flashAt(c.offset, image.size()), image);
    // Sectors outside the image's sector range keep their old contents.
    uint32_t lo = c.offset & ~0xFFFu, hi = (c.offset + uint32_t(image.size()) + 0xFFFu) & ~0xFFFu;
    EXPECT_EQ(rig.flashAt(0, lo), Bytes(before.begin(), before.begin() + lo));
    EXPECT_EQ(rig.flashAt(hi, 2 * MiB - hi), Bytes(before.begin() + hi, before.end()));
    EXPECT_EQ(stub_host_flash_violations(rig.host), 0u);
    EXPECT_EQ(stub_host_dropped_frames(rig.host), 0u);
}

INSTANTIATE_TEST_SUITE_P(Images, ReplyAfterWorkWrite,
    ::testing::Values(Case { "compressed_aligned", 0x10000, 300000, 9 },
        Case { "compressed_odd_offset", 0x1234, 70001, 6 }, Case { "compressed_stored_blocks", 0x3000, 50000, 0 },
        Case { "plain_aligned", 0x20000, 100000, -1 }, Case { "plain_unaligned_tail", 0x7000, 33333, -1 }),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The answer to a block leaves only after every flash operation for it, and
// no flash operation happens between that answer and the next command.
TEST(ReplyAfterWork, BlockAnsweredAfterItsWorkAndNothingRunsWhileIdle)
{
    for (bool compressed : { true, false }) {
        StubRig rig(MiB);
        Bytes image = firmwareLike(100000, 33);
        Bytes payload = compressed ? zlibCompress(image, 9) : image;
        uint32_t blocks = uint32_t((payload.size() + 16383) / 16384);
        ASSERT_TRUE(rig.command(compressed ? ESP_FLASH_DEFL_BEGIN : ESP_FLASH_BEGIN,
                           le32({ uint32_t(image.size()), blocks, 16384, 0x4000 }))
                        .ok());
        rig.run();
        EXPECT_EQ(flashOps(rig), 0u) << "erased ahead while waiting for a frame";

        for (uint32_t seq = 0; seq < blocks; ++seq) {
            size_t from = seq * 16384, n = std::min<size_t>(16384, payload.size() - from);
            Bytes b(payload.begin() + from, payload.begin() + from + n);
            if (!compressed)
                b.resize(16384, 0xFF);
            Bytes d = le32({ uint32_t(b.size()), seq, 0, 0 });
            d.insert(d.end(), b.begin(), b.end());
            size_t opsBefore = flashOps(rig);
            rig.sendCommand(compressed ? ESP_FLASH_DEFL_DATA : ESP_FLASH_DATA, d, xorChecksum(b), false);
            size_t opsAtReply = 0;
            for (int guard = 0; guard < 100000 && rig.frames().empty(); ++guard) {
                ASSERT_EQ(stub_host_step(rig.host), 1) << "idle without answering block " << seq;
                opsAtReply = flashOps(rig);
            }
            ASSERT_EQ(rig.frames().size(), 1u);
            EXPECT_TRUE(rig.parseResponse(rig.frames().front()).ok()) << seq;
            rig.frames().clear();
            EXPECT_GT(opsAtReply, opsBefore) << "block " << seq << " answered before any flash work";
            rig.run();
            EXPECT_EQ(flashOps(rig), opsAtReply) << "flash work after the answer to block " << seq;
        }
        EXPECT_TRUE(rig.command(compressed ? ESP_FLASH_DEFL_END : ESP_FLASH_END, le32({ 1 })).ok());
        EXPECT_EQ(rig.flashAt(0x4000, image.size()), image);
    }
}

struct FailCase {
    const char* name;
    bool flashFault;
    bool damagedStream;
    uint8_t code;
};

class ReplyAfterWorkFailure : public ::testing::TestWithParam<FailCase> { };

// A failure found while working on a block is the answer to that block, and
// stays the answer of the session until it ends.
TEST_P(ReplyAfterWorkFailure, IsTheAnswerToTheBlockItself)
{
    const FailCase& c = GetParam();
    StubRig rig(MiB);
    Bytes image = firmwareLike(120000, 34);
    Bytes z = zlibCompress(image, 9);
    ASSERT_GT(z.size(), 16384u);
    if (c.damagedStream)
        z[0] = 0x79; // not a zlib header
    if (c.flashFault)
        stub_host_set_flash_fault(rig.host, 1);
    uint32_t blocks = uint32_t((z.size() + 16383) / 16384);
    ASSERT_TRUE(rig.command(ESP_FLASH_DEFL_BEGIN, le32({ uint32_t(image.size()), blocks, 16384, 0 })).ok());
    EXPECT_EQ(rig.dataBlock(ESP_FLASH_DEFL_DATA, Bytes(z.begin(), z.begin() + 16384), 0).status1, c.code);
    EXPECT_EQ(rig.dataBlock(ESP_FLASH_DEFL_DATA, Bytes(z.begin() + 16384, z.begin() + 32768), 1).status1, c.code);
    EXPECT_EQ(rig.command(ESP_FLASH_DEFL_END, le32({ 1 })).status1, c.code);
    // The closing sequence works afterwards.
    EXPECT_TRUE(rig.command(ESP_FLASH_BEGIN, le32({ 0, 0, 16384, 0 })).ok());
    EXPECT_TRUE(rig.command(ESP_FLASH_END, le32({ 1 })).ok());
}

INSTANTIATE_TEST_SUITE_P(Failures, ReplyAfterWorkFailure,
    ::testing::Values(FailCase { "flash_fault", true, false, STUB_ERR_FAILED_SPI_OP },
        FailCase { "damaged_stream", false, true, STUB_ERR_INFLATE_ERROR }),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

} // namespace
