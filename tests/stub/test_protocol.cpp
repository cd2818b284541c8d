// Framing, dispatch and the commands that do not touch flash.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// The greeting must already be there when stub_host_start returns, before the main loop has run. f
// refers to the rig's own list, so once it is cleared, the check after run() would catch a second
// greeting.
TEST(StubProtocol, GreetsOnceWithOneFrame)
{
    StubRig rig;
    stub_host_start(rig.host);
    auto& f = rig.frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f.front(), Bytes({ 'O', 'H', 'A', 'I' }));
    f.clear();
    rig.run();
    EXPECT_TRUE(rig.frames().empty());
}

// Sent low byte first, the address becomes DB C0 F0 3F and the value DB C0 C0 DB, so both contain
// the SLIP delimiter C0 and the escape byte DB. The write tests unescaping in the stub, and the
// read back tests escaping in its reply.
TEST(StubProtocol, RegistersIgnoreTheMaskAndEscapesSurviveBothWays)
{
    StubRig rig;
    // Address and value full of SLIP special bytes.
    const uint32_t addr = 0x3FF0C0DB, value = 0xDBC0C0DB;
    // The words are address, value, mask and delay in microseconds. If the mask 0xFF were
    // honoured, just the low byte DB would be written and the read back would differ.
    Response w = rig.command(ESP_WRITE_REG, le32({ addr, value, 0x000000FF, 25 }));
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(rig.delayedUs, 25u);
    Response r = rig.command(ESP_READ_REG, le32({ addr }));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value, value) << "the stub writes the whole word whatever the mask";
    // The register comes back in the value field of the response header, so no data bytes go with
    // it.
    EXPECT_TRUE(r.data.empty());
}

TEST(StubProtocol, SyncIsAnsweredAndLeavesTheStubWorking)
{
    StubRig rig;
    Bytes sync { 0x07, 0x07, 0x12, 0x20 };
    // Brings the sync body to 36 bytes, four lead bytes and 32 of 0x55.
    sync.insert(sync.end(), 32, 0x55);
    EXPECT_TRUE(rig.command(ESP_SYNC, sync).ok());
    EXPECT_TRUE(rig.command(ESP_READ_REG, le32({ 0x60000078 })).ok());
}

TEST(StubProtocol, GarbageBetweenFramesAndEmptyFramesAreIgnored)
{
    StubRig rig;
    // The first three bytes come before any delimiter, and the C0 bytes in a row enclose nothing,
    // so neither part may produce a reply.
    rig.feed({ 0x00, 0x55, 0xFF, 0xC0, 0xC0, 0xC0 });
    EXPECT_TRUE(rig.frames().empty());
    // Responses and other non-requests are ignored too.
    rig.sendPacket({ ESP_DIR_RESPONSE, ESP_SYNC, 0, 0, 0, 0, 0, 0 });
    // Three bytes cannot hold the eight-byte header, so there is no command to answer, not even
    // with an error.
    rig.sendPacket({ 1, 2, 3 });
    EXPECT_TRUE(rig.frames().empty());
    EXPECT_TRUE(rig.command(ESP_READ_REG, le32({ 0 })).ok());
}

// The main loop gets no chance to run between these frames: frames that are no
// command must not take the two slots, or the command behind them is lost.
TEST(StubProtocol, NoiseFramesDoNotTakeTheSlotsOfTheNextCommand)
{
    StubRig rig;
    // Eleven bytes between delimiters are long enough for a header, but the first one, 0x5D, is
    // not the request direction. The cut piece after it does start like a request and ends after
    // three bytes.
    Bytes line { 0xC0, 0x5D, 0x24, 0x00, 0xFF, 0x0F, 0x67, 0x45, 0x23, 0x01, 0x02, 0x54, 0xC0 };
    Bytes cut { 0x00, ESP_FLASH_DATA, 0x10, 0xC0 };
    line.insert(line.end(), cut.begin(), cut.end());
    Bytes reply = slipEncode({ ESP_DIR_RESPONSE, ESP_SYNC, 0, 0, 0, 0, 0, 0 });
    line.insert(line.end(), reply.begin(), reply.end());
    Bytes cmd = slipEncode({ ESP_DIR_REQUEST, ESP_READ_REG, 4, 0, 0, 0, 0, 0, 0x78, 0x00, 0x00, 0x60 });
    line.insert(line.end(), cmd.begin(), cmd.end());
    // Passing false queues the bytes without running the main loop, so all four frames arrive
    // before run() handles the first command.
    rig.feed(line, false);
    rig.run();
    ASSERT_EQ(rig.frames().size(), 1u);
    Response r = rig.parseResponse(rig.frames().front());
    EXPECT_EQ(r.op, ESP_READ_REG);
    EXPECT_TRUE(r.ok());
    // Ignored noise must not count as dropped either, since the counter stands for frames that
    // found no free slot.
    EXPECT_EQ(stub_host_dropped_frames(rig.host), 0u);
}

// name becomes the suffix of the generated test name, so it must be unique and use just letters,
// digits and underscores. expect is compared with the second status byte.
struct BadCase {
    const char* name;
    uint8_t op;
    Bytes data;
    uint8_t expect;
};

class StubBadInput : public ::testing::TestWithParam<BadCase> { };

// Each case gets a fresh rig, so no begin command has run before it. The cases that expect a "not
// in mode" error depend on that.
TEST_P(StubBadInput, FailsWithTheRightCode)
{
    const BadCase& c = GetParam();
    StubRig rig;
    Response r = rig.command(c.op, c.data);
    EXPECT_EQ(r.status0, 1);
    EXPECT_EQ(r.status1, c.expect);
    // The stub keeps answering afterwards.
    EXPECT_TRUE(rig.command(ESP_READ_REG, le32({ 0 })).ok());
}

// The wrapping cases pick an offset and size whose 32-bit sum overflows: 0xFFFFF000 + 0x2000 gives
// 0x1000, which would pass a plain end-of-range comparison. The data cases state a length of 4 and
// carry 4 bytes, so the missing mode is what fails, not the length.
INSTANTIATE_TEST_SUITE_P(Commands, StubBadInput,
    ::testing::Values(BadCase { "unknown_opcode", 0x42, {}, STUB_ERR_INVALID_COMMAND },
        BadCase { "unused_opcode_0c", 0x0C, {}, STUB_ERR_INVALID_COMMAND },
        BadCase { "encrypted_write", ESP_FLASH_ENCRYPT_DATA, le32({ 0, 0, 0, 0 }), STUB_ERR_INVALID_COMMAND },
        BadCase { "read_reg_short", ESP_READ_REG, { 1, 2 }, STUB_ERR_BAD_DATA_LEN },
        BadCase { "write_reg_short", ESP_WRITE_REG, le32({ 1, 2, 3 }), STUB_ERR_BAD_DATA_LEN },
        BadCase { "mem_begin_short", ESP_MEM_BEGIN, le32({ 1 }), STUB_ERR_BAD_DATA_LEN },
        BadCase { "mem_end_short", ESP_MEM_END, le32({ 1 }), STUB_ERR_BAD_DATA_LEN },
        BadCase { "attach_short", ESP_SPI_ATTACH, { 0 }, STUB_ERR_BAD_DATA_LEN },
        BadCase { "params_short", ESP_SPI_SET_PARAMS, le32({ 0, 1, 2, 3, 4 }), STUB_ERR_BAD_DATA_LEN },
        BadCase { "baud_short", ESP_CHANGE_BAUDRATE, le32({ 921600 }), STUB_ERR_BAD_DATA_LEN },
        BadCase { "flash_begin_short", ESP_FLASH_BEGIN, le32({ 0, 0, 0 }), STUB_ERR_BAD_DATA_LEN },
        BadCase { "defl_begin_short", ESP_FLASH_DEFL_BEGIN, le32({ 0 }), STUB_ERR_BAD_DATA_LEN },
        BadCase { "md5_short", ESP_SPI_FLASH_MD5, le32({ 0 }), STUB_ERR_BAD_DATA_LEN },
        BadCase { "erase_region_short", ESP_ERASE_REGION, le32({ 0 }), STUB_ERR_BAD_DATA_LEN },
        BadCase { "erase_region_unaligned_offset", ESP_ERASE_REGION, le32({ 0x1001, 0x1000 }), STUB_ERR_BAD_DATA_LEN },
        BadCase { "erase_region_unaligned_size", ESP_ERASE_REGION, le32({ 0x1000, 0x1001 }), STUB_ERR_BAD_DATA_LEN },
        BadCase { "read_flash_short", ESP_READ_FLASH, le32({ 0, 16, 4096 }), STUB_ERR_BAD_DATA_LEN },
        BadCase { "read_flash_zero_packet", ESP_READ_FLASH, le32({ 0, 16, 0, 64 }), STUB_ERR_BAD_DATA_LEN },
        BadCase { "flash_data_not_in_flash_mode", ESP_FLASH_DATA, le32({ 4, 0, 0, 0, 0 }), STUB_ERR_NOT_IN_FLASH_MODE },
        BadCase {
            "defl_data_not_in_flash_mode", ESP_FLASH_DEFL_DATA, le32({ 4, 0, 0, 0, 0 }), STUB_ERR_NOT_IN_FLASH_MODE },
        BadCase { "flash_end_not_in_flash_mode", ESP_FLASH_END, le32({ 1 }), STUB_ERR_NOT_IN_FLASH_MODE },
        BadCase { "defl_end_not_in_flash_mode", ESP_FLASH_DEFL_END, le32({ 1 }), STUB_ERR_NOT_IN_FLASH_MODE },
        BadCase { "mem_data_not_in_mem_mode", ESP_MEM_DATA, le32({ 4, 0, 0, 0, 0 }), STUB_ERR_NOT_IN_FLASH_MODE },
        BadCase { "flash_begin_wrapping_range", ESP_FLASH_BEGIN, le32({ 0x2000, 1, 0x4000, 0xFFFFF000 }),
            STUB_ERR_BAD_DATA_LEN },
        BadCase { "defl_begin_wrapping_range", ESP_FLASH_DEFL_BEGIN, le32({ 0xFFFFFF00, 1, 0x4000, 0x1000 }),
            STUB_ERR_BAD_DATA_LEN },
        BadCase { "md5_wrapping_range", ESP_SPI_FLASH_MD5, le32({ 0xFFFFF000, 0x2000, 0, 0 }), STUB_ERR_BAD_DATA_LEN },
        BadCase {
            "erase_region_wrapping_range", ESP_ERASE_REGION, le32({ 0xFFFFF000, 0x2000 }), STUB_ERR_BAD_DATA_LEN },
        BadCase { "read_flash_wrapping_range", ESP_READ_FLASH, le32({ 0xFFFFF000, 0x2000, 4096, 64 }),
            STUB_ERR_BAD_DATA_LEN },
        BadCase {
            "flash_begin_oversized_blocks", ESP_FLASH_BEGIN, le32({ 100, 1, 0x8000, 0 }), STUB_ERR_BAD_BLOCKSIZE }),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// The four bytes present are just what a register read needs, so the refusal can come only from
// the mismatch with the stated 8.
TEST(StubProtocol, LengthFieldMustMatchTheData)
{
    StubRig rig;
    // Claims 8 data bytes, carries 4.
    rig.sendPacket({ ESP_DIR_REQUEST, ESP_READ_REG, 8, 0, 0, 0, 0, 0, 1, 2, 3, 4 });
    auto& f = rig.frames();
    ASSERT_EQ(f.size(), 1u);
    Response r = rig.parseResponse(f.front());
    f.clear();
    EXPECT_EQ(r.op, ESP_READ_REG);
    EXPECT_EQ(r.status1, STUB_ERR_BAD_DATA_LEN);
}

TEST(StubProtocol, OversizedFrameIsRefusedAndTheNextOneWorks)
{
    StubRig rig;
    // Four blocks of 0x4000 make up the 0x10000 bytes announced.
    ASSERT_TRUE(rig.command(ESP_FLASH_BEGIN, le32({ 0x10000, 4, 0x4000, 0 })).ok());
    Bytes block(STUB_FLASH_WRITE_SIZE + 100, 0x11);
    Response r = rig.dataBlock(ESP_FLASH_DATA, block, 0);
    EXPECT_EQ(r.status1, STUB_ERR_BAD_DATA_LEN);
    // The refused frame neither ends flash mode nor uses up a block, so number 0 is sent again at
    // full size.
    EXPECT_TRUE(rig.dataBlock(ESP_FLASH_DATA, Bytes(STUB_FLASH_WRITE_SIZE, 0x22), 0).ok());
}

TEST(StubProtocol, RamDownloadChecksEveryBlockAndJumps)
{
    StubRig rig;
    // One byte more than a 6144-byte block, so the second block holds a single byte.
    Bytes code = randomBytes(6145, 5);
    ASSERT_TRUE(rig.command(ESP_MEM_BEGIN, le32({ 6145, 2, 6144, 0x40108000 })).ok());
    Bytes first(code.begin(), code.begin() + 6144), second(code.begin() + 6144, code.end());

    // Checksum off by one, then a header length that disagrees with the data.
    Bytes d = le32({ 6144, 0, 0, 0 });
    d.insert(d.end(), first.begin(), first.end());
    EXPECT_EQ(rig.command(ESP_MEM_DATA, d, xorChecksum(first) ^ 1).status1, STUB_ERR_BAD_DATA_CHECKSUM);
    // The checksum is right for the 6144 bytes sent, which leaves the stated 6000 as the reason
    // for the refusal.
    Bytes d2 = le32({ 6000, 0, 0, 0 });
    d2.insert(d2.end(), first.begin(), first.end());
    EXPECT_EQ(rig.command(ESP_MEM_DATA, d2, xorChecksum(first)).status1, STUB_ERR_BAD_DATA_LEN);
    EXPECT_TRUE(rig.memWrites.empty());

    EXPECT_TRUE(rig.dataBlock(ESP_MEM_DATA, first, 0).ok());
    EXPECT_TRUE(rig.dataBlock(ESP_MEM_DATA, second, 1).ok());
    // All 6145 announced bytes have arrived by now, so even four more are too many, and memWrites
    // must stay at two entries.
    EXPECT_EQ(rig.dataBlock(ESP_MEM_DATA, Bytes { 1, 2, 3, 4 }, 2).status1, STUB_ERR_TOO_MUCH_DATA);
    ASSERT_EQ(rig.memWrites.size(), 2u);
    EXPECT_EQ(rig.memWrites[0].first, 0x40108000u);
    EXPECT_EQ(rig.memWrites[1].first, 0x40108000u + 6144);
    Bytes joined = rig.memWrites[0].second;
    joined.insert(joined.end(), rig.memWrites[1].second.begin(), rig.memWrites[1].second.end());
    EXPECT_EQ(joined, code);

    // Flag 1 (entry 0): no jump. Flag 0: jump after the reply.
    EXPECT_TRUE(rig.command(ESP_MEM_END, le32({ 1, 0 })).ok());
    EXPECT_TRUE(rig.entries.empty());
    // An empty download, zero bytes in zero blocks, allows a MEM_END with no data before it.
    ASSERT_TRUE(rig.command(ESP_MEM_BEGIN, le32({ 0, 0, 6144, 0x40108000 })).ok());
    EXPECT_TRUE(rig.command(ESP_MEM_END, le32({ 0, 0x40108004 })).ok());
    EXPECT_EQ(rig.entries, std::vector<uint32_t> { 0x40108004 });
}

// The first word is the new rate and the second the current one. outputAtBaudChange holds the
// output pending at the switch, so finding the same amount afterwards shows that nothing was
// queued later.
TEST(StubProtocol, BaudChangeRepliesAtTheOldRateThenSwitches)
{
    StubRig rig;
    rig.sendCommand(ESP_CHANGE_BAUDRATE, le32({ 921600, 115200 }));
    EXPECT_EQ(rig.newBaud, 921600u);
    EXPECT_EQ(rig.oldBaud, 115200u);
    // The whole reply was queued before the switch.
    EXPECT_EQ(rig.outputAtBaudChange, stub_host_output_pending(rig.host));
    auto& f = rig.frames();
    ASSERT_EQ(f.size(), 1u);
    Response r = rig.parseResponse(f.front());
    EXPECT_EQ(r.op, ESP_CHANGE_BAUDRATE);
    EXPECT_TRUE(r.ok());
}

TEST(StubProtocol, SpiSetupCommandsSucceed)
{
    StubRig rig;
    EXPECT_TRUE(rig.command(ESP_SPI_ATTACH, le32({ 0 })).ok());
    EXPECT_TRUE(rig.command(ESP_SPI_ATTACH, le32({ 0, 0 })).ok()) << "the ROM form with 4 more bytes";
    // Six words: id, total size (4 MiB), block, sector and page size, and status mask. Five words
    // are refused by the params_short case.
    EXPECT_TRUE(rig.command(ESP_SPI_SET_PARAMS, le32({ 0, 4u << 20, 65536, 4096, 256, 0xFFFF })).ok());
}

TEST(StubProtocol, RunUserCodeStartsTheApplicationWithoutReply)
{
    StubRig rig;
    // Uses sendCommand because command() returns a parsed response, and none comes here.
    rig.sendCommand(ESP_RUN_USER_CODE, {});
    EXPECT_EQ(rig.userCodeRuns, 1);
    EXPECT_TRUE(rig.frames().empty());
}

// Tries both end commands with both flag values, four runs on fresh rigs. Neither flag may start
// the application.
TEST(StubProtocol, ClosingSequenceLeavesTheStubInItsLoader)
{
    for (uint8_t endOp : { uint8_t(ESP_FLASH_END), uint8_t(ESP_FLASH_DEFL_END) }) {
        for (uint32_t flag : { 0u, 1u }) {
            StubRig rig;
            // A begin with zero bytes and zero blocks enters flash mode, which the end commands
            // require, without giving the stub anything to erase.
            ASSERT_TRUE(rig.command(ESP_FLASH_BEGIN, le32({ 0, 0, STUB_FLASH_WRITE_SIZE, 0 })).ok());
            EXPECT_TRUE(rig.command(endOp, le32({ flag })).ok());
            EXPECT_EQ(rig.userCodeRuns, 0);
            EXPECT_TRUE(rig.command(ESP_READ_REG, le32({ 0 })).ok()) << "still answering";
            // Nothing was erased or written by the closing sequence.
            for (const FlashOp& o : rig.ops)
                EXPECT_EQ(o.op, STUB_HOST_FLASH_READ);
        }
    }
}

} // namespace
