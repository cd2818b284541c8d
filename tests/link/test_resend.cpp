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
        ResendCase { "BlockAnswerWrongOpcode", 5, ESP_FLASH_DEFL_DATA, kDeflBlock,
            { answer(ESP_FLASH_DATA, kOk), answer(ESP_FLASH_DEFL_DATA, kOk) }, 2, "Resent block 0 (no answer)\n", "" },
        ResendCase { "BlockAnswerLost", 5, ESP_FLASH_DEFL_DATA, kDeflBlock,
            { kSilence, answer(ESP_FLASH_DEFL_DATA, kOk) }, 2, "Resent block 0 (no answer)\n", "" },
        ResendCase { "BlockWrongSequence", 5, ESP_FLASH_DATA, [](ESPLoader& esp) { esp.flash_block(kBlock, 7, 3); },
            { answer(ESP_FLASH_DATA, status(1, STUB_ERR_BAD_SEQUENCE)), answer(ESP_FLASH_DATA, kOk) }, 2,
            "Resent block 7 (damaged)\n", "" },
        ResendCase { "FlashFailureIsNotResent", 5, ESP_FLASH_DEFL_DATA, kDeflBlock,
            { answer(ESP_FLASH_DEFL_DATA, status(1, STUB_ERR_FAILED_SPI_OP)) }, 1, "",
            "Failed to write compressed data to flash after seq 0 (result was 01C4)" },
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
        ResendCase { "RegisterReadLost", 5, ESP_READ_REG,
            [](ESPLoader& esp) { EXPECT_EQ(esp.read_reg(0x3FF00050), 0u); }, { kSilence, answer(ESP_READ_REG, kOk) }, 2,
            "Sent command 0x0a again (no answer)\n", "" },
        ResendCase { "StubBeginIsRepeatable", 5, ESP_FLASH_DEFL_BEGIN,
            [](ESPLoader& esp) { esp.flash_defl_begin(1000, 500, 0); },
            { answer(ESP_FLASH_DEFL_BEGIN, status(1, 0)), answer(ESP_FLASH_DEFL_BEGIN, kOk) }, 2,
            "Sent command 0x10 again (no answer)\n", "" },
        ResendCase { "EraseIsNotResent", 5, ESP_ERASE_REGION, [](ESPLoader& esp) { esp.erase_region(0, 4096); },
            { answer(ESP_ERASE_REGION, status(1, STUB_ERR_BAD_DATA_CHECKSUM)) }, 1, "",
            "Failed to erase region (result was 01C1)" },
        ResendCase { "EndIsNotResent", 5, ESP_FLASH_DEFL_END, [](ESPLoader& esp) { esp.flash_defl_finish(false); },
            { answer(ESP_FLASH_DEFL_END, status(0, 0x40)) }, 1, "", "" }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
