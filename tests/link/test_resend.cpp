// --retries on the link: which commands go out again after a lost or damaged answer,
// how often, and what is said. A scripted stub on a pseudo-terminal answers each
// packet from a list, so every case sees exactly its answers.
#include "fake_device.h"

#include "base/errors.h"
#include "base/job.h"
#include "link/chips.h"
#include "stub_protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

using namespace romflash;

namespace {

QByteArray status(uint8_t s0, uint8_t s1)
{
    QByteArray d;
    d.append(static_cast<char>(s0));
    d.append(static_cast<char>(s1));
    return d;
}

const QByteArray kSilence; // no answer at all: the command's timeout runs out
QByteArray answer(uint8_t op, const QByteArray& data)
{
    return FakeDevice::response(op, 0, data);
}

struct ResendCase {
    const char* name;
    int retries;
    uint8_t op; // the opcode the call sends
    std::function<void(ESPLoader&)> call;
    // Answers to the first, second, ... packet; the last one repeats.
    std::vector<QByteArray> answers;
    size_t sends; // packets the engine sent
    const char* said; // a line it printed ("" for none)
    const char* error; // the error it ended with ("" for success)
};

// The check the stub sends back for arguments and appends to read packets.
uint32_t stubCheck(const QByteArray& d)
{
    uint32_t s1 = 0, s2 = 0;
    for (char c : d) {
        s1 += static_cast<uint8_t>(c);
        s2 += s1;
    }
    return (s1 & 0xFFFFu) | (s2 << 16);
}

// The stub's answer to the compressed begin below: its arguments' check.
const QByteArray kBeginOk = FakeDevice::response(
    ESP_FLASH_DEFL_BEGIN, stubCheck(packU32({ 1000, 1, STUB_FLASH_WRITE_SIZE, 0 })), QByteArray("\0\0", 2));

const QByteArray kBlock(1000, 'x');
const auto kDeflBlock = [](ESPLoader& esp) { esp.flash_defl_block(kBlock, 0, 3); };

class Resend : public ::testing::TestWithParam<ResendCase> { };

TEST_P(Resend, SendsAgainOnlyWhatIsRepeatable)
{
    const ResendCase& c = GetParam();
    std::mutex m;
    size_t seen = 0;
    FakeDevice dev([&](const QByteArray& p) {
        std::lock_guard<std::mutex> lock(m);
        if (p.size() < 8 || static_cast<uint8_t>(p[1]) != c.op)
            return QByteArray();
        const QByteArray& a = c.answers[std::min(seen++, c.answers.size() - 1)];
        return a;
    });
    ConsoleCapture out;
    ESP8266ROM rom(openSlave(dev));
    ESP8266StubLoader stub(rom);
    stub.setJob(out.job());
    stub.setRetries(c.retries);
    std::string error;
    try {
        c.call(stub);
    } catch (const FatalError& e) {
        error = e.what();
    }
    EXPECT_EQ(error, c.error);
    const std::vector<QByteArray> packets = dev.packets();
    ASSERT_EQ(packets.size(), c.sends) << out.text();
    for (const QByteArray& p : packets)
        EXPECT_EQ(p, packets.front()) << "a resend differs from the first";
    if (*c.said)
        EXPECT_NE(out.text().find(c.said), std::string::npos) << out.text();
    else
        EXPECT_EQ(out.text().find("again"), std::string::npos) << out.text();
}

const QByteArray kOk = status(0, 0);

INSTANTIATE_TEST_SUITE_P(Table, Resend,
    ::testing::Values(
        ResendCase { "BlockDamaged", 5, ESP_FLASH_DEFL_DATA, kDeflBlock,
            { answer(ESP_FLASH_DEFL_DATA, status(1, STUB_ERR_BAD_DATA_CHECKSUM)), answer(ESP_FLASH_DEFL_DATA, kOk) }, 2,
            "Resent block 0 (damaged)\n", "" },
        ResendCase { "BlockAnswerGarbled", 5, ESP_FLASH_DEFL_DATA, kDeflBlock,
            { answer(ESP_FLASH_DEFL_DATA, status(0, 0x40)), answer(ESP_FLASH_DEFL_DATA, kOk) }, 2,
            "Resent block 0 (no answer)\n", "" },
        // A refusal whose code came with a flipped bit (0xC1 as 0x41): no code the stub sends.
        ResendCase { "BlockRefusalCodeGarbled", 5, ESP_FLASH_DEFL_DATA, kDeflBlock,
            { answer(ESP_FLASH_DEFL_DATA, status(1, 0x41)), answer(ESP_FLASH_DEFL_DATA, kOk) }, 2,
            "Resent block 0 (no answer)\n", "" },
        ResendCase { "BlockAnswerWrongOpcode", 5, ESP_FLASH_DEFL_DATA, kDeflBlock,
            { answer(ESP_FLASH_DATA, kOk), answer(ESP_FLASH_DEFL_DATA, kOk) }, 2, "Resent block 0 (no answer)\n", "" },
        ResendCase { "BlockAnswerLost", 5, ESP_FLASH_DEFL_DATA, kDeflBlock,
            { kSilence, answer(ESP_FLASH_DEFL_DATA, kOk) }, 2, "Resent block 0 (no answer)\n", "" },
        ResendCase { "BlockWrongSequence", 5, ESP_FLASH_DATA, [](ESPLoader& esp) { esp.flash_block(kBlock, 7, 3); },
            { answer(ESP_FLASH_DATA, status(1, STUB_ERR_BAD_SEQUENCE)), answer(ESP_FLASH_DATA, kOk) }, 2,
            "Resent block 7 (damaged)\n", "" },
        // A failure is believed when it comes twice: a refusal as damaged (0xC1) with one
        // bit flipped reads as another code the stub sends (0xC5).
        ResendCase { "FlashFailureComesTwice", 5, ESP_FLASH_DEFL_DATA, kDeflBlock,
            { answer(ESP_FLASH_DEFL_DATA, status(1, STUB_ERR_FAILED_SPI_OP)) }, 2, "Resent block 0 (refused)\n",
            "Failed to write compressed data to flash after seq 0 (result was 01C4)" },
        ResendCase { "RefusalCodeFlippedToAnother", 5, ESP_FLASH_DEFL_DATA, kDeflBlock,
            { answer(ESP_FLASH_DEFL_DATA, status(1, STUB_ERR_FAILED_SPI_UNLOCK)), answer(ESP_FLASH_DEFL_DATA, kOk) }, 2,
            "Resent block 0 (refused)\n", "" },
        ResendCase { "CommandRefusalAskedAgain", 5, ESP_SPI_SET_PARAMS,
            [](ESPLoader& esp) { esp.flash_set_parameters(1 << 20); },
            { answer(ESP_SPI_SET_PARAMS, status(1, STUB_ERR_TOO_MUCH_DATA)), answer(ESP_SPI_SET_PARAMS, kOk) }, 2,
            "Sent command 0x0b again (refused)\n", "" },
        ResendCase { "RetriesRunOut", 2, ESP_FLASH_DEFL_DATA, kDeflBlock,
            { answer(ESP_FLASH_DEFL_DATA, status(1, STUB_ERR_BAD_DATA_LEN)) }, 3, "Resent block 0 (damaged)\n",
            "Failed to write compressed data to flash after seq 0 (result was 01C0)" },
        ResendCase { "NoRetriesAsBefore", 0, ESP_FLASH_DEFL_DATA, kDeflBlock,
            { answer(ESP_FLASH_DEFL_DATA, status(1, STUB_ERR_BAD_DATA_CHECKSUM)) }, 1, "",
            "Failed to write compressed data to flash after seq 0 (result was 01C1)" },
        ResendCase { "Md5ShortAnswer", 5, ESP_SPI_FLASH_MD5,
            [](ESPLoader& esp) { EXPECT_EQ(esp.flash_md5sum(0, 16), std::string(32, '0')); },
            { answer(ESP_SPI_FLASH_MD5, QByteArray(15, '\0') + kOk),
                answer(ESP_SPI_FLASH_MD5, QByteArray(16, '\0') + kOk) },
            2, "Sent command 0x13 again (no answer)\n", "" },
        // The blank map's answer: one bit per 4 KB piece, the MD5 of the pieces in use,
        // and its value the piece count. One cut short or with another count is sent for
        // again; an old stub's refusal is its answer.
        ResendCase { "BlankMapShortAnswer", 5, ESP_BLANK_MAP,
            [](ESPLoader& esp) { EXPECT_EQ(esp.blank_map(0, 8192)->blank, std::vector<bool>({ true, false })); },
            { FakeDevice::response(ESP_BLANK_MAP, 2, QByteArray(1, '\1') + QByteArray(15, '\0') + kOk),
                FakeDevice::response(ESP_BLANK_MAP, 2, QByteArray(1, '\1') + QByteArray(16, '\0') + kOk) },
            2, "Sent command 0xd5 again (no answer)\n", "" },
        ResendCase { "BlankMapOtherCount", 5, ESP_BLANK_MAP,
            [](ESPLoader& esp) { EXPECT_EQ(esp.blank_map(0, 8192)->blank, std::vector<bool>({ true, false })); },
            { FakeDevice::response(ESP_BLANK_MAP, 3, QByteArray(1, '\1') + QByteArray(16, '\0') + kOk),
                FakeDevice::response(ESP_BLANK_MAP, 2, QByteArray(1, '\1') + QByteArray(16, '\0') + kOk) },
            2, "Sent command 0xd5 again (no answer)\n", "" },
        // With the blocks' digests: one per 64 KB block with a piece in use.
        ResendCase { "BlankMapBlockDigestMissing", 5, ESP_BLANK_MAP,
            [](ESPLoader& esp) {
                const auto map = esp.blank_map(0, 8192, true);
                ASSERT_TRUE(map.has_value());
                EXPECT_EQ(map->blockDigests, (std::map<uint32_t, std::string> { { 0, std::string(32, 'a') } }));
            },
            { FakeDevice::response(ESP_BLANK_MAP, 2, QByteArray(1, '\1') + QByteArray(16, '\0') + kOk),
                FakeDevice::response(
                    ESP_BLANK_MAP, 2, QByteArray(1, '\1') + QByteArray(16, '\0') + QByteArray(16, '\xAA') + kOk) },
            2, "Sent command 0xd5 again (no answer)\n", "" },
        ResendCase { "BlankMapUnknownToTheStub", 5, ESP_BLANK_MAP,
            [](ESPLoader& esp) { EXPECT_FALSE(esp.blank_map(0, 8192).has_value()); },
            { answer(ESP_BLANK_MAP, status(1, STUB_ERR_INVALID_COMMAND)) }, 2, "Sent command 0xd5 again (refused)\n",
            "" },
        ResendCase { "RegisterReadLost", 5, ESP_READ_REG,
            [](ESPLoader& esp) { EXPECT_EQ(esp.read_reg(0x3FF00050), 0u); }, { kSilence, answer(ESP_READ_REG, kOk) }, 2,
            "Sent command 0x0a again (no answer)\n", "" },
        ResendCase { "StubBeginIsRepeatable", 5, ESP_FLASH_DEFL_BEGIN,
            [](ESPLoader& esp) { esp.flash_defl_begin(1000, 500, 0); },
            { answer(ESP_FLASH_DEFL_BEGIN, status(1, 0)), kBeginOk }, 2, "Sent command 0x10 again (no answer)\n", "" },
        // A begin whose arguments came damaged opened a session somewhere else: the
        // check it sends back shows it, and the same begin goes out again.
        ResendCase { "StubBeginArgumentsDamaged", 5, ESP_FLASH_DEFL_BEGIN,
            [](ESPLoader& esp) { esp.flash_defl_begin(1000, 500, 0); }, { answer(ESP_FLASH_DEFL_BEGIN, kOk), kBeginOk },
            2, "Sent command 0x10 again (damaged)\n", "" },
        // An erase the stub refused for its damaged arguments did nothing: it goes out
        // again. So does one whose answer came damaged (the stub answers an erase when it
        // has ended), and one that failed, to see the failure again; not one whose answer
        // never came, which may still come late.
        ResendCase { "EraseRefusedAsDamagedIsResent", 5, ESP_ERASE_REGION,
            [](ESPLoader& esp) { esp.erase_region(0, 4096); },
            { answer(ESP_ERASE_REGION, status(1, STUB_ERR_BAD_DATA_CHECKSUM)), answer(ESP_ERASE_REGION, kOk) }, 2,
            "Sent command 0xd1 again (damaged)\n", "" },
        ResendCase { "EraseFailureComesTwice", 5, ESP_ERASE_REGION, [](ESPLoader& esp) { esp.erase_region(0, 4096); },
            { answer(ESP_ERASE_REGION, status(1, STUB_ERR_FAILED_SPI_OP)) }, 2, "Sent command 0xd1 again (refused)\n",
            "Failed to erase region (result was 01C4)" },
        ResendCase { "EraseAnswerCutShortIsResent", 5, ESP_ERASE_REGION,
            [](ESPLoader& esp) { esp.erase_region(0, 4096); },
            { answer(ESP_ERASE_REGION, QByteArray(1, '\0')), answer(ESP_ERASE_REGION, kOk) }, 2,
            "Sent command 0xd1 again (no answer)\n", "" },
        ResendCase { "EraseAnswerLostIsNotResent", 5, ESP_ERASE_REGION,
            [](ESPLoader& esp) { esp.erase_region(0, 4096); }, { kSilence }, 1, "", "Timed out waiting for packet header" },
        ResendCase { "EndIsNotResent", 5, ESP_FLASH_DEFL_END, [](ESPLoader& esp) { esp.flash_defl_finish(false); },
            { answer(ESP_FLASH_DEFL_END, status(0, 0x40)) }, 1, "", "" },
        ResendCase { "EndRefusedAsDamagedIsResent", 5, ESP_FLASH_DEFL_END,
            [](ESPLoader& esp) { esp.flash_defl_finish(false); },
            { answer(ESP_FLASH_DEFL_END, status(1, STUB_ERR_BAD_DATA_CHECKSUM)), answer(ESP_FLASH_DEFL_END, kOk) }, 2,
            "Sent command 0x12 again (damaged)\n", "" }),
    [](const auto& info) { return std::string(info.param.name); });

// On a bad line a data block goes out again smaller, with the same sequence number, and
// the stub's answer (how much of the session it holds) says where the next one starts:
// also when it had taken the larger try whose answer was lost.
TEST(ResendSmaller, TheAnswerSaysWhereTheNextBlockStarts)
{
    struct Case {
        const char* name;
        std::vector<QByteArray> answers; // to the first, second, ... try
        uint32_t returned; // what flash_data says the stub holds
    };
    const QByteArray block(16384, 'y');
    const Case cases[] = {
        { "DamagedThenTakenSmaller",
            { FakeDevice::response(ESP_FLASH_DEFL_DATA, 100, status(1, STUB_ERR_BAD_DATA_CHECKSUM)),
                FakeDevice::response(ESP_FLASH_DEFL_DATA, 100 + 4096, kOk) },
            100 + 4096 },
        { "LostAnswerLargerTryWasTaken", { kSilence, FakeDevice::response(ESP_FLASH_DEFL_DATA, 100 + 16384, kOk) },
            100 + 16384 },
    };
    for (const Case& c : cases) {
        std::mutex m;
        size_t seen = 0;
        FakeDevice dev([&](const QByteArray& p) {
            std::lock_guard<std::mutex> lock(m);
            if (p.size() < 8 || static_cast<uint8_t>(p[1]) != ESP_FLASH_DEFL_DATA)
                return QByteArray();
            return c.answers[std::min(seen++, c.answers.size() - 1)];
        });
        ConsoleCapture out;
        ESP8266ROM rom(openSlave(dev));
        ESP8266StubLoader stub(rom);
        stub.setJob(out.job());
        stub.setRetries(5);
        EXPECT_EQ(stub.flash_data(ESP_FLASH_DEFL_DATA, "write", block, 3, 100, 0.5), c.returned) << c.name;
        const std::vector<QByteArray> packets = dev.packets();
        ASSERT_EQ(packets.size(), 2u) << c.name << out.text();
        // Header: length, sequence, the check of the sequence and data, STUB_BLOCK_CHECKED.
        EXPECT_EQ(unpackU32(packets[0], 8), 16384u) << c.name;
        EXPECT_EQ(unpackU32(packets[1], 8), 4096u) << c.name;
        EXPECT_EQ(unpackU32(packets[1], 12), 3u) << c.name;
        EXPECT_EQ(unpackU32(packets[1], 16), stubCheck(packets[1].mid(12, 4) + packets[1].mid(24))) << c.name;
        EXPECT_EQ(unpackU32(packets[1], 20), STUB_BLOCK_CHECKED) << c.name;
        EXPECT_EQ(stub.dataBlockSize(), 4096u) << c.name;
        EXPECT_NE(out.text().find("Bad line: blocks of 4096 bytes from now on\n"), std::string::npos) << out.text();
    }
}

} // namespace
