// The chip model as an ESP32: its ROM loader's answers (four status bytes,
// compressed writes, MD5 as hex text, baud change, attach), its registers
// (efuse words, date, UART divider, SPI controller) and its boot from 0x1000.
#include "options.h"
#include "sim.h"
#include "stub_protocol.h"
#include "uart.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

using namespace devsim;
using namespace devsimtest;

namespace {

// Efuse entries are keyed by word number and register entries by full address. Tests that need
// another MAC or crystal change the returned config before they build a Sim from it.
ChipConfig esp32(std::map<uint32_t, uint32_t> efuse = {}, std::map<uint32_t, uint32_t> regs = {})
{
    ChipConfig c;
    c.variant = Variant::ESP32;
    c.crystalMHz = 40;
    c.efuse = std::move(efuse);
    c.presetRegs = std::move(regs);
    return c;
}

// The four status bytes that end an ESP32 ROM response.
Bytes status(const Response& r)
{
    // A reply of fewer than four bytes comes back whole, so a comparison with kOk fails on length
    // and the iterator arithmetic never steps before the start of the data.
    return r.data.size() < 4 ? r.data : Bytes(r.data.end() - 4, r.data.end());
}
// Vector equality includes the length, so a two-byte success status does not match this.
const Bytes kOk { 0, 0, 0, 0 };

// GoogleTest's ASSERT macros need a void function, so a wrong reply count is only recorded here.
// Without any reply the caller goes on with a default Response. It suits commands that get exactly
// one answer; sync goes through exchange instead.
Response one32(Sim& s, uint8_t op, const Bytes& data, uint32_t chk = 0, double dt = 0.001)
{
    auto rs = s.exchange(command(op, data, chk), dt);
    EXPECT_EQ(rs.size(), 1u) << "opcode " << int(op);
    return rs.empty() ? Response {} : rs[0];
}

// The register's content travels in the response's value field. The data must hold the four status
// bytes and nothing else, hence the size check beside the status check.
uint32_t read32(Sim& s, uint32_t addr)
{
    Response r = one32(s, ESP_READ_REG, words({ addr }));
    EXPECT_EQ(status(r), kOk);
    EXPECT_EQ(r.data.size(), 4u);
    return r.value;
}

// The four words are address, value, mask and delay. The mask of all ones replaces the whole
// register, and the delay is zero. Only the status is checked, so callers read the register back
// to see the effect.
void write32(Sim& s, uint32_t addr, uint32_t value)
{
    EXPECT_EQ(status(one32(s, ESP_WRITE_REG, words({ addr, value, 0xFFFFFFFF, 0 }))), kOk);
}

// The 16 digest bytes become 32 lowercase ASCII characters, the form in which the ROM's MD5 answer
// is compared.
Bytes md5hex(const uint8_t* p, size_t n)
{
    QByteArray h
        = QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(p), int(n)), QCryptographicHash::Md5)
              .toHex();
    return Bytes(h.begin(), h.end());
}

// Builds repeatable data that compresses only in part. Runs of 32 bytes alternate: bytes 0 to 31
// are all 0, 32 to 63 are pseudo-random, 64 to 95 are all 2, and so on. The same seed gives the
// same bytes.
Bytes noise(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The generator steps on every byte, also in the constant runs. Its top byte is used
        // because the low bits of such a generator repeat after short periods.
        b[i] = (i / 32) % 2 ? uint8_t(seed >> 24) : uint8_t(i / 32);
    }
    return b;
}

// ------------------------------------------------------------------ registers

struct EfuseCase {
    // Becomes part of the GoogleTest name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    std::map<uint32_t, uint32_t> efuse;
    // The test reads back only the entry for kEsp32SysconRevReg; an entry for another address
    // would be set but not checked.
    std::map<uint32_t, uint32_t> regs;
};

class Esp32Efuse : public ::testing::TestWithParam<EfuseCase> { };

// Whatever the options set is what the host reads at word n = base + 4n; the
// words the options leave alone keep the defaults.
TEST_P(Esp32Efuse, WordsAndSysconReadAsConfigured)
{
    const EfuseCase& c = GetParam();
    Sim s(esp32(c.efuse, c.regs));
    // An unconfigured chip supplies the expected defaults, so the test does not repeat their
    // values.
    Sim plain(esp32());
    // The upper bound covers the highest word that the cases set, word 20. A case with a higher
    // word would need a larger bound to be checked.
    for (uint32_t n = 0; n <= 20; ++n) {
        uint32_t want = c.efuse.count(n) ? c.efuse.at(n) : read32(plain, kEsp32EfuseBase + 4 * n);
        EXPECT_EQ(read32(s, kEsp32EfuseBase + 4 * n), want) << "word " << n;
    }
    uint32_t syscon = c.regs.count(kEsp32SysconRevReg) ? c.regs.at(kEsp32SysconRevReg) : 0;
    EXPECT_EQ(read32(s, kEsp32SysconRevReg), syscon);
    // Burnt efuses do not change when written.
    write32(s, kEsp32EfuseBase + 12, 0xFFFFFFFF);
    // Word 3 lies at byte offset 12. The write before this was acknowledged with success, so the
    // check is that an accepted write still leaves the word as it was.
    const uint32_t word3 = c.efuse.count(3) ? c.efuse.at(3) : read32(plain, kEsp32EfuseBase + 12);
    EXPECT_EQ(read32(s, kEsp32EfuseBase + 12), word3);
}

// Fields are written as shifts into their word: in PicoRevision2, 5 << 9 puts package 5 into bits
// 9 to 11 and 1 << 15 adds a revision bit, giving 0x8A00. The MAC case fills the upper half of
// word 2, which the MAC does not use, to show that the word is returned in full.
INSTANTIATE_TEST_SUITE_P(Cases, Esp32Efuse,
    ::testing::Values(EfuseCase { "Defaults", {}, {} },
        EfuseCase { "PicoRevision2", { { 3, 5u << 9 | 1u << 15 }, { 5, 1u << 20 } }, {} },
        EfuseCase { "Revision3", { { 3, 1u << 15 }, { 5, 1u << 20 } }, { { kEsp32SysconRevReg, 0x80000000 } } },
        EfuseCase { "SingleCoreNoBt160MHz", { { 3, 0x3003 }, { 4, 0x1F00 }, { 6, 1 } }, {} },
        EfuseCase { "CryptConfigProtectedKeyInWord20", { { 0, 1u << 19 }, { 5, 0xF0000000 }, { 20, 1 } }, {} },
        EfuseCase { "MacWithHighBitsInWord2", { { 1, 0x12345678 }, { 2, 0xFFFFABCD } }, {} }),
    [](const ::testing::TestParamInfo<EfuseCase>& i) { return std::string(i.param.name); });

TEST(Esp32Registers, MacDateAndDefaultDescription)
{
    ChipConfig cfg = esp32();
    cfg.mac = { 0x24, 0x0A, 0xC4, 0x01, 0x02, 0x03 };
    Sim s(cfg);
    // For the MAC set above, the low half of w2 should be 0x240A and w1 should be 0xC4010203.
    const uint32_t w1 = read32(s, kEsp32EfuseBase + 4), w2 = read32(s, kEsp32EfuseBase + 8);
    // The host's decoding: word 2 bits 8..15 and 0..7, then word 1 from the top.
    const std::array<uint8_t, 6> mac { uint8_t(w2 >> 8), uint8_t(w2), uint8_t(w1 >> 24), uint8_t(w1 >> 16),
        uint8_t(w1 >> 8), uint8_t(w1) };
    EXPECT_EQ(mac, cfg.mac);
    EXPECT_EQ(read32(s, kUartDateReg), kEsp32DateValue);
    // ESP32D0WDQ6 (package 0), revision 1, dual core with Bluetooth, no coding scheme.
    const uint32_t w3 = read32(s, kEsp32EfuseBase + 12);
    EXPECT_EQ((w3 >> 9) & 7, 0u);
    // The mask picks bits 0, 1, 12, 13 and 15, and of these only bit 15 may be set.
    EXPECT_EQ(w3 & 0xB003, 0x8000u);
    EXPECT_EQ(read32(s, kEsp32EfuseBase + 24) & 3, 0u);
}

// The crystal is in MHz and the rate in baud; together they fix the divider that the register
// should show.
struct ClkCase {
    int crystal;
    uint32_t hostBaud;
};

class Esp32Clkdiv : public ::testing::TestWithParam<ClkCase> { };

// The host estimates the crystal as baud * divider / 1e6 (divider 1 on the ESP32).
TEST_P(Esp32Clkdiv, DividerGivesTheCrystal)
{
    ChipConfig cfg = esp32();
    cfg.crystalMHz = GetParam().crystal;
    Sim s(cfg);
    // The rate has to be set before the register is read, since the divider under test depends on
    // the speed at which the host talks.
    s.chip.setHostBaud(GetParam().hostBaud, s.t);
    // The divider is a whole number, so the estimate is slightly off: 40 MHz at 115200 baud gives
    // about 347, and 347 * 115200 / 1e6 is 39.97. At 460800 the divider is near 87 and the steps
    // are coarser, which the two percent tolerance still covers.
    const double est = GetParam().hostBaud * double(read32(s, kEsp32UartClkdivReg) & 0xFFFFF) / 1e6;
    EXPECT_NEAR(est, GetParam().crystal, GetParam().crystal * 0.02);
}

INSTANTIATE_TEST_SUITE_P(Rates, Esp32Clkdiv,
    ::testing::Values(ClkCase { 40, 115200 }, ClkCase { 40, 460800 }, ClkCase { 26, 115200 }),
    [](const ::testing::TestParamInfo<ClkCase>& i) {
        return std::to_string(i.param.crystal) + "MHzAt" + std::to_string(i.param.hostBaud);
    });

TEST(Esp32Registers, SpiUserCommandUsesTheLengthRegistersAndW0At0x80)
{
    Sim s(esp32(), 4u << 20);
    const uint32_t base = kEsp32SpiBase;
    // RDID: command 0x9F, 24 bits in, no output.
    write32(s, kEsp32SpiMisoDlen, 24 - 1);
    // Bit 31 enables the command phase and bit 28 the data-in phase. No data-out phase is enabled.
    write32(s, base + 0x1C, 0x80000000u | 0x10000000u);
    // The top four bits hold the command length minus one, so 7 means eight bits; the opcode sits
    // in the low bits.
    write32(s, base + 0x24, 7u << 28 | 0x9F);
    // W0 is cleared first so that an ID found there later must come from this transaction.
    write32(s, kEsp32SpiW0, 0);
    // This write starts the transaction, so the lengths, phases and opcode must be in place before
    // it. The bit reads as clear again once the command is done.
    write32(s, base, kSpiCmdUsr);
    EXPECT_EQ(read32(s, base) & kSpiCmdUsr, 0u);
    EXPECT_EQ(read32(s, kEsp32SpiW0) & 0xFFFFFF, s.flash.jedecId());
    // The ESP8266's controller address means nothing here.
    EXPECT_EQ(read32(s, kSpiW0), 0u);

    // This register simply returns the value last written to it.
    write32(s, kEsp32VddSdioReg, 0x80600000);
    EXPECT_EQ(read32(s, kEsp32VddSdioReg), 0x80600000u);
}

// ------------------------------------------------------------------ commands

// The ROM takes the flash for 2 MB until ESP_SPI_SET_PARAMS; a reset forgets
// the parameters again.
TEST(Esp32Rom, FlashCommandsStopAtTwoMegabytesUntilTheParametersCome)
{
    Sim s(esp32(), 4u << 20);
    // One 0x1000-byte write at 0x200000, the first address past 2 MB. The simulated flash is 4 MB,
    // so a refusal comes from the ROM's assumed size and not from the real one.
    const Bytes beginHigh = words({ 0x1000, 1, 0x400, 0x200000 });
    EXPECT_EQ(status(one32(s, ESP_FLASH_BEGIN, beginHigh)), (Bytes { 1, kErrFailedAction, 0, 0 }));
    EXPECT_EQ(
        status(one32(s, ESP_SPI_FLASH_MD5, words({ 0x1FF000, 0x2000, 0, 0 }))), (Bytes { 1, kErrFlashRead, 0, 0 }));
    // This range ends exactly at 0x200000 and must still be accepted, while the MD5 range before
    // it runs to 0x201000 and is refused.
    EXPECT_EQ(status(one32(s, ESP_FLASH_BEGIN, words({ 0x1000, 1, 0x400, 0x1FF000 }))), kOk);

    // The second word is the total flash size. With 4 MB announced, the same begin command that
    // failed above succeeds.
    EXPECT_EQ(status(one32(s, ESP_SPI_SET_PARAMS, words({ 0, 4u << 20, 0x10000, 0x1000, 0x100, 0xFFFF }))), kOk);
    EXPECT_EQ(status(one32(s, ESP_FLASH_BEGIN, beginHigh)), kOk);

    s.resetIntoLoader();
    s.syncAfterReset();
    // The refusal after the reset shows that the 4 MB setting did not survive it.
    EXPECT_EQ(status(one32(s, ESP_FLASH_BEGIN, beginHigh)), (Bytes { 1, kErrFailedAction, 0, 0 }));
}

TEST(Esp32Rom, FourStatusBytesAndTheCommandsItLacks)
{
    Sim s(esp32());
    auto sync = s.exchange(command(ESP_SYNC, syncPayload()));
    ASSERT_FALSE(sync.empty());
    // A sync may be answered more than once, so every reply is checked and not just the first.
    for (const auto& r : sync)
        EXPECT_EQ(r.data, kOk);
    for (int op :
        { ESP_ERASE_FLASH, ESP_ERASE_REGION, ESP_READ_FLASH, ESP_RUN_USER_CODE, ESP_FLASH_ENCRYPT_DATA, 0x55 }) {
        Response r = one32(s, uint8_t(op), words({ 0, 0x1000, 0x1000, 1 }));
        EXPECT_EQ(r.op, op);
        EXPECT_EQ(r.data, (Bytes { 1, kErrInvalidMessage, 0, 0 })) << "opcode " << int(op);
    }
    // Attach takes the pin word and four more bytes.
    EXPECT_EQ(status(one32(s, ESP_SPI_ATTACH, words({ 0, 0 }))), kOk);
    // With the pin word alone the payload is too short, and the answer is the same error as for an
    // unknown command.
    EXPECT_EQ(status(one32(s, ESP_SPI_ATTACH, words({ 0 }))), (Bytes { 1, kErrInvalidMessage, 0, 0 }));
    EXPECT_EQ(status(one32(s, ESP_SPI_SET_PARAMS, words({ 0, 4u << 20, 0x10000, 0x1000, 0x100, 0xFFFF }))), kOk);
}

TEST(Esp32Rom, FlashBeginErasesExactlyTheRange)
{
    Sim s(esp32(), 1u << 20);
    // The fill differs from both 0xFF and freshly written data, so untouched flash can be told
    // from erased flash.
    std::fill(s.mem.begin(), s.mem.end(), 0x33);
    const uint32_t offset = 0x1000;
    // The data spans 0x1000 to 0x3BFF, so the erase must reach 0x3FFF, the end of the third 4 KiB
    // sector, and leave 0xFF in the last 0x400 bytes.
    const Bytes data = noise(0x2C00, 5); // 11 blocks of 1 KiB in three sectors
    ASSERT_EQ(status(one32(s, ESP_FLASH_BEGIN, words({ uint32_t(data.size()), 11, 0x400, offset }))), kOk);
    for (uint32_t i = 0; i < 11; ++i) {
        Bytes block(data.begin() + i * 0x400, data.begin() + (i + 1) * 0x400);
        auto rs = s.exchange(blockCommand(ESP_FLASH_DATA, block, i));
        ASSERT_EQ(rs.size(), 1u);
        ASSERT_EQ(status(rs[0]), kOk);
    }
    EXPECT_EQ(Bytes(s.mem.begin() + offset, s.mem.begin() + offset + data.size()), data);
    EXPECT_TRUE(
        std::all_of(s.mem.begin() + offset + data.size(), s.mem.begin() + 0x4000, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(s.mem.begin(), s.mem.begin() + offset, [](uint8_t b) { return b == 0x33; }));
    EXPECT_TRUE(std::all_of(s.mem.begin() + 0x4000, s.mem.end(), [](uint8_t b) { return b == 0x33; }));
}

TEST(Esp32Rom, CompressedWriteThenMd5AsHexText)
{
    Sim s(esp32(), 1u << 20);
    std::fill(s.mem.begin(), s.mem.end(), 0x00);
    const uint32_t offset = 0x10000;
    const Bytes data = noise(20000, 8);
    // On entry to compress2, zn is the buffer's capacity; on return it is the compressed length,
    // to which the buffer is then cut.
    uLongf zn = compressBound(uLong(data.size()));
    Bytes z(zn);
    ASSERT_EQ(compress2(z.data(), &zn, data.data(), uLong(data.size()), 9), Z_OK);
    z.resize(zn);

    const uint32_t bs = 0x400;
    // The write size is the uncompressed length rounded up to whole blocks: 20000 bytes become 20
    // * 1024 = 20480. The block count below is taken from the compressed length instead, since
    // that is what gets sent.
    const uint32_t writeSize = (uint32_t(data.size()) + bs - 1) / bs * bs;
    const uint32_t blocks = uint32_t((z.size() + bs - 1) / bs);
    ASSERT_EQ(status(one32(s, ESP_FLASH_DEFL_BEGIN, words({ writeSize, blocks, bs, offset }))), kOk);
    for (uint32_t i = 0; i < blocks; ++i) {
        // The last block carries only what is left of the compressed stream, without padding.
        size_t from = size_t(i) * bs, to = std::min(z.size(), from + bs);
        auto rs = s.exchange(blockCommand(ESP_FLASH_DEFL_DATA, Bytes(z.begin() + from, z.begin() + to), i));
        ASSERT_EQ(rs.size(), 1u);
        ASSERT_EQ(status(rs[0]), kOk) << "block " << i;
    }
    EXPECT_EQ(Bytes(s.mem.begin() + offset, s.mem.begin() + offset + data.size()), data);
    // The erase covered the rounded write size, nothing beyond its sectors.
    EXPECT_EQ(s.mem[offset + data.size()], 0xFF);
    // 20480 is 0x5000, exactly five sectors, so this is the first byte that the erase must not
    // touch.
    EXPECT_EQ(s.mem[offset + 0x5000], 0x00);

    Response md = one32(s, ESP_SPI_FLASH_MD5, words({ offset, uint32_t(data.size()), 0, 0 }));
    ASSERT_EQ(md.data.size(), 32u + 4u);
    EXPECT_EQ(status(md), kOk);
    EXPECT_EQ(Bytes(md.data.begin(), md.data.begin() + 32), md5hex(data.data(), data.size()));
    // The range runs 0x1000 bytes past the end of the 1 MB flash.
    EXPECT_EQ(
        status(one32(s, ESP_SPI_FLASH_MD5, words({ 0xFF000, 0x2000, 0, 0 }))), (Bytes { 1, kErrFlashRead, 0, 0 }));

    // Like the ESP8266 ROM, the end command with 1 leaves the loader for the
    // flash application (hosts do not send it to the ROM for that reason);
    // there is no bootloader at 0x1000 here.
    EXPECT_EQ(status(one32(s, ESP_FLASH_DEFL_END, words({ 1 }))), kOk);
    EXPECT_EQ(s.chip.mode(), Mode::BootFailed);
}

TEST(Esp32Rom, BrokenCompressedDataIsADeflateError)
{
    Sim s(esp32(), 1u << 20);
    ASSERT_EQ(status(one32(s, ESP_FLASH_DEFL_BEGIN, words({ 0x1000, 1, 0x400, 0 }))), kOk);
    // The low four bits of a zlib stream's first byte name the method and must be 8 for deflate.
    // 0xAB has 0xB there, so the stream is invalid from its first byte.
    Bytes junk(100, 0xAB);
    auto rs = s.exchange(blockCommand(ESP_FLASH_DEFL_DATA, junk, 0));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(status(rs[0]), (Bytes { 1, kErrDeflate, 0, 0 }));
    // Data without a begin is out of sequence.
    Sim fresh(esp32());
    auto r2 = fresh.exchange(blockCommand(ESP_FLASH_DEFL_DATA, junk, 0));
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(status(r2[0]), (Bytes { 1, kErrFailedAction, 0, 0 }));
}

TEST(Esp32Rom, BaudChangeAnswersAtTheOldRate)
{
    Sim s(esp32());
    Reader rd;
    // The second word is the old rate, which is zero when the ROM loader is addressed. The reply
    // is decoded by a separate Reader so that garbage on the line can be checked too.
    s.send(command(ESP_CHANGE_BAUDRATE, words({ 921600, 0 })));
    rd.feed(s.run(0.01));
    EXPECT_FALSE(rd.garbage);
    ASSERT_EQ(rd.responses().size(), 1u);
    EXPECT_EQ(status(rd.responses()[0]), kOk);
    EXPECT_NEAR(s.chip.uartBaud(), 921600, 1);

    // The host still at 115200 is not understood; at the new rate it is.
    EXPECT_TRUE(s.exchange(command(ESP_SYNC, syncPayload())).empty());
    s.chip.setHostBaud(921600, s.t);
    auto rs = s.exchange(command(ESP_SYNC, syncPayload()));
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().op, ESP_SYNC);
    EXPECT_EQ(status(rs.back()), kOk);
    // At 921600 baud a 40 MHz crystal needs a divider of about 43.4. Rounding to 43 gives 39.6,
    // hence the tolerance of 1 MHz.
    EXPECT_NEAR(921600 * double(read32(s, kEsp32UartClkdivReg)) / 1e6, 40, 1);
}

// ------------------------------------------------------------------ boot and RAM

TEST(Esp32Boot, RomBootsTheBootloaderAt0x1000)
{
    Sim s(esp32(), 1u << 20);
    // An image at 0 means nothing to the ESP32.
    const Bytes img { 0xE9, 1, 2, 0x20, 0x00, 0x00, 0x08, 0x40, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x18,
        0x00, 0xFF, 0x3F, 4, 0, 0, 0, 1, 2, 3, 4 };
    std::copy(img.begin(), img.end(), s.mem.begin());
    s.chip.setHostBaud(115200, s.t);
    std::string text1 = text(s.hardReset());
    EXPECT_EQ(s.chip.mode(), Mode::BootFailed);
    EXPECT_NE(text1.find("boot:0x13 (SPI_FAST_FLASH_BOOT)"), std::string::npos) << text1;

    // The copy at 0 is wiped so that the second boot can succeed only through the image at
    // kEsp32ImageOffset.
    std::fill(s.mem.begin(), s.mem.begin() + img.size(), 0xFF);
    std::copy(img.begin(), img.end(), s.mem.begin() + kEsp32ImageOffset);
    std::string text2 = text(s.hardReset());
    EXPECT_EQ(s.chip.mode(), Mode::Firmware);
    EXPECT_NE(text2.find("load:0x3fff0018,len:4"), std::string::npos) << text2;

    // The image is still bootable, yet this reset must end in the download mode.
    std::string text3 = text(s.resetIntoLoader());
    EXPECT_EQ(s.chip.mode(), Mode::Download);
    EXPECT_NE(text3.find("waiting for download"), std::string::npos) << text3;
}

TEST(Esp32Boot, UploadedRamCodeIsACrashWithoutAnEsp32Stub)
{
    Sim s(esp32());
    Bytes code(64, 0x11);
    // One block of 64 bytes goes to 0x40080000, the address that the end command later jumps to.
    ASSERT_EQ(status(one32(s, ESP_MEM_BEGIN, words({ 64, 1, 0x1800, 0x40080000 }))), kOk);
    auto rs = s.exchange(blockCommand(ESP_MEM_DATA, code, 0));
    ASSERT_EQ(rs.size(), 1u);
    ASSERT_EQ(status(rs[0]), kOk);
    // The ROM answers (four status bytes), then the code it jumped to is silent.
    auto answer = s.exchange(command(ESP_MEM_END, words({ 0, 0x40080000 })), 0.2);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].op, ESP_MEM_END);
    EXPECT_EQ(status(answer[0]), kOk);
    EXPECT_EQ(s.chip.mode(), Mode::Crashed);
    // The mode alone would not show that the chip has gone quiet, so a sync must stay unanswered
    // as well.
    EXPECT_TRUE(s.exchange(command(ESP_SYNC, syncPayload()), 0.2).empty());
}

// ------------------------------------------------------------------ options

struct OptCase {
    const char* name;
    std::vector<std::string> args;
    bool ok;
};

class Esp32Options : public ::testing::TestWithParam<OptCase> { };

TEST_P(Esp32Options, ParseOrRefuse)
{
    // These arguments are the common base, so the result of a case depends on what it adds.
    std::vector<std::string> args { "devsim", "--flash", "/tmp/x.bin", "--pty" };
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    // The pointers refer into the strings of args, which must not change or go away until parsing
    // is done.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    std::string err;
    auto o = parseOptions(int(argv.size()), argv.data(), err);
    EXPECT_EQ(o.has_value(), GetParam().ok) << err;
    if (o && GetParam().ok && o->chip.variant == Variant::ESP32)
        EXPECT_TRUE(o->chip.crystalMHz == 40 || o->chip.crystalMHz == 26);
}

// Values may be hexadecimal or decimal: 1048576 is 1 << 20. 0x1FFFFFFFF needs 33 bits and does not
// fit an efuse word. The last case gives no --chip, and efuse words are refused then.
INSTANTIATE_TEST_SUITE_P(Args, Esp32Options,
    ::testing::Values(OptCase { "Esp32", { "--chip", "esp32" }, true },
        OptCase { "Efuses", { "--chip", "esp32", "--efuse", "3=0x8000", "--efuse", "5=1048576" }, true },
        OptCase { "Register", { "--chip", "esp32", "--reg", "0x3FF6607C=0x80000000" }, true },
        OptCase { "WordOutOfRange", { "--chip", "esp32", "--efuse", "64=1" }, false },
        OptCase { "NoValue", { "--chip", "esp32", "--efuse", "3" }, false },
        OptCase { "ValueTooWide", { "--chip", "esp32", "--efuse", "3=0x1FFFFFFFF" }, false },
        OptCase { "NotANumber", { "--chip", "esp32", "--efuse", "x=1" }, false },
        OptCase { "EfuseOnEsp8266", { "--efuse", "3=1" }, false }),
    [](const ::testing::TestParamInfo<OptCase>& i) { return std::string(i.param.name); });

TEST(Esp32Options, CrystalDefaultsTo40AndEfusesLand)
{
    std::vector<std::string> args { "devsim", "--flash", "/tmp/x.bin", "--pty", "--chip", "esp32", "--efuse",
        "3=0xA000" };
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    std::string err;
    auto o = parseOptions(int(argv.size()), argv.data(), err);
    // A failed parse must stop the test here, because the lines below dereference the result.
    ASSERT_TRUE(o) << err;
    EXPECT_EQ(o->chip.crystalMHz, 40);
    EXPECT_EQ(o->chip.efuse.at(3), 0xA000u);
}

} // namespace
