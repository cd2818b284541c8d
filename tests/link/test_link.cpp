// The bootloader link against a scripted peer on a real pseudo-terminal.
#include "fake_device.h"

#include "link/chips.h"
#include "base/job.h"
#include "base/errors.h"
#include "stub_protocol.h"
#include "stub_record.h"

#include <QCryptographicHash>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

using namespace romflash;

namespace {

// Words are little-endian. In a whole request packet the payload starts after the 8-byte header,
// so u32(p, 8) is its first word; in a bare payload that word is at 0.
uint32_t u32(const QByteArray& d, int off)
{
    return unpackU32(d, off);
}

// Zero status bytes mean success. The ESP8266 ROM and the stubs are answered with two of them, the
// ESP32 ROM with four.
QByteArray ok(int statusLen = 2)
{
    return QByteArray(statusLen, '\0');
}

// A register file with an ESP8266-style SPI controller that answers user commands.
struct RegisterChip {
    // handle() runs on the fake device's thread while the test body owns the object.
    std::mutex m;
    std::map<uint32_t, uint32_t> regs;
    // Every register write in the order it came, with the value as sent, even where handle() then
    // changes the register.
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    uint32_t jedec = 0x1640EF;
    std::vector<uint8_t> spiCommands;

    QByteArray handle(const QByteArray& p)
    {
        std::lock_guard<std::mutex> lock(m);
        const auto op = static_cast<uint8_t>(p[1]);
        const QByteArray data = p.mid(8);
        // operator[] creates a missing entry as 0, so a register that the test did not set reads
        // as zero and does not fail.
        if (op == ESP_READ_REG)
            return FakeDevice::response(op, regs[u32(data, 0)], ok());
        if (op == ESP_WRITE_REG) {
            const uint32_t addr = u32(data, 0), value = u32(data, 4);
            writes.emplace_back(addr, value);
            regs[addr] = value;
            // Bit 18 of 0x60000200 starts a SPI command. Its opcode is the low byte of 0x60000224,
            // so the loader must have written that register first.
            if (addr == 0x60000200 && (value & (1u << 18))) {
                const auto cmd = static_cast<uint8_t>(regs[0x60000224] & 0xFF);
                spiCommands.push_back(cmd);
                // Clearing the start bit tells the loader, which polls it, that the command is
                // done. The answer then waits in 0x60000240, the first data word.
                regs[0x60000200] = 0;
                if (cmd == 0x9F)
                    regs[0x60000240] = jedec;
                else if (cmd == 0x05)
                    regs[0x60000240] = 0x12;
                else if (cmd == 0x35)
                    regs[0x60000240] = 0x34;
                else if (cmd == 0x15)
                    regs[0x60000240] = 0x56;
            }
            return FakeDevice::response(op, 0, ok());
        }
        // Other opcodes get a failing status, so a test that sends something unplanned sees an
        // error instead of a false success.
        return FakeDevice::response(op, 0, QByteArray("\x01\x05", 2));
    }
};

} // namespace

// ---------------------------------------------------------------- framing

TEST(Slip, EscapesEscThenEndAndReadsBack)
{
    FakeDevice dev([](const QByteArray&) { return QByteArray(); });
    ESP8266ROM esp(openSlave(dev));
    // The order of escaping matters: DB C0 must travel as DB DD DB DC. Replacing C0 first would
    // bring in a new DB, which the second replacement would escape again.
    esp.write(QByteArray("\xDB\xC0", 2));
    // The peer decodes it back to the original two bytes.
    for (int i = 0; i < 200 && dev.packets().empty(); ++i)
        QThread::msleep(10);
    ASSERT_EQ(dev.packets().size(), 1u);
    EXPECT_EQ(dev.packets()[0], QByteArray("\xDB\xC0", 2));

    dev.send(QByteArray("\xC0\xDB\xDD\xDB\xDC\xC0", 6));
    EXPECT_EQ(esp.read(), QByteArray("\xDB\xC0", 2));
}

TEST(Slip, TwoFramesInOneChunkAndEmptyFrame)
{
    FakeDevice dev([](const QByteArray&) { return QByteArray(); });
    ESP8266ROM esp(openSlave(dev));
    dev.send(QByteArray("\xC0"
                        "ab"
                        "\xC0\xC0"
                        "cd"
                        "\xC0\xC0\xC0",
        10));
    // Gives all ten bytes time to arrive, so that the first read() takes them from the port in one
    // go. The later reads then have to be served from what the reader kept.
    QThread::msleep(100);
    EXPECT_EQ(esp.read(), QByteArray("ab"));
    EXPECT_EQ(esp.port().inWaiting(), 0u) << "the whole burst is read at once";
    EXPECT_EQ(esp.read(), QByteArray("cd"));
    // The last two C0 bytes enclose nothing, and an empty frame is returned as an empty packet,
    // not skipped.
    EXPECT_EQ(esp.read(), QByteArray());
}

TEST(Slip, ErrorsNameTheProblemAndLeaveAFreshReader)
{
    struct Case {
        QByteArray raw;
        std::string message;
    };
    // The 'e' of "ets" is 0x65. The third case opens a frame and does not finish it, so waiting
    // for content times out; the fourth sends nothing, so waiting for the header does.
    const Case cases[] = {
        { QByteArray("ets Jan", 7), "Invalid head of packet (0x65)" },
        { QByteArray("\xC0\x01\xDB\x41", 4), "Invalid SLIP escape (0xdb, 0x41)" },
        { QByteArray("\xC0\x01\x02", 3), "Timed out waiting for packet content" },
        { QByteArray(), "Timed out waiting for packet header" },
    };
    for (const Case& c : cases) {
        FakeDevice dev([](const QByteArray&) { return QByteArray(); });
        ESP8266ROM esp(openSlave(dev));
        // The two timeout cases wait this long, so a short value keeps the test quick.
        esp.port().setTimeout(0.3);
        dev.send(c.raw);
        QThread::msleep(50);
        try {
            esp.read();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const FatalError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Whatever was waiting is gone; the next frame reads cleanly.
        dev.send(FakeDevice::slip("ok"));
        EXPECT_EQ(esp.read(), QByteArray("ok")) << c.message;
    }
}

TEST(HexFormatterTest, SplitsLongDataIntoDumpLines)
{
    // Twenty bytes, 0x41 to 0x54: sixteen fill the first dump line and four are left for a second,
    // padded one. Exactly sixteen bytes stay on a single plain line, and passing false turns the
    // splitting off.
    QByteArray data;
    for (char c = 0x41; c <= 0x54; ++c)
        data.append(c);
    EXPECT_EQ(HexFormatter(data).str(),
        "\n    4142434445464748 494a4b4c4d4e4f50 | ABCDEFGHIJKLMNOP"
        "\n    51525354                          | QRST");
    EXPECT_EQ(HexFormatter(data.left(16)).str(), "4142434445464748494a4b4c4d4e4f50");
    EXPECT_EQ(HexFormatter(data, false).str(), hexify(data, false));
}

TEST(Trace, PrintsFramesWithTimestamps)
{
    ConsoleCapture out;
    FakeDevice dev([](const QByteArray& p) { return FakeDevice::response(p[1], 0x1234, ok()); });
    ESP8266ROM esp(openSlave(dev), 115200, true);
    esp.setJob(out.job());
    EXPECT_EQ(esp.read_reg(0x60000078), 0x1234u);
    // The log must begin with this entry, and its clock starts at the first trace, hence +0.000.
    const std::string text = out.text();
    EXPECT_EQ(text.rfind("TRACE +0.000 command op=0x0a data len=4 wait_response=1 timeout=3.000 data=78000060", 0), 0u)
        << text;
    EXPECT_NE(text.find("TRACE +"), std::string::npos);
    // The 14 bytes are C0, direction 00, opcode 0a, length 0400, a four-byte checksum field of
    // zeros, the address 0x60000078 with its low byte first, and the closing C0.
    EXPECT_NE(text.find("Write 14 bytes: c0000a04000000000078000060c0"), std::string::npos) << text;
    EXPECT_NE(text.find("Received full packet: "), std::string::npos);
}

// ---------------------------------------------------------------- command exchange

TEST(Command, ChecksumAndScaledTimeouts)
{
    // The checksum starts at 0xEF and XORs in the data bytes: no data leaves 0xEF, and a single
    // 0xEF cancels it to 0.
    EXPECT_EQ(ESPLoader::checksum(QByteArray()), 0xEF);
    EXPECT_EQ(ESPLoader::checksum(QByteArray(1, char(0xEF))), 0);
    // 30 s per million bytes over 4194304 bytes gives 125.83 s. At 8 s per million, 1000 bytes
    // would give 0.008 s, so the lower limit of 3 s applies.
    EXPECT_NEAR(ESPLoader::timeout_per_mb(30, 4194304), 125.83, 0.01);
    EXPECT_EQ(ESPLoader::timeout_per_mb(8, 1000), 3.0);
    EXPECT_EQ(ESPLoader::_mask_to_shift(0xF0), 4);
}

// A chip erase may take the W25Q32's 50 s per 4 MB, in proportion to the size, with
// half as much again and the link's 3 s; the largest flash sets the cap on every
// command's wait, so a 16 MB chip erase is not cut short by it.
TEST(Command, ChipEraseTimeoutFromDatasheetMaxima)
{
    // For 512 KB, an eighth of 4 MB: 50 / 8 = 6.25 s, times 1.5 is 9.375 s, plus 3 s is 12.375 s.
    const struct {
        uint32_t size;
        double seconds;
    } cases[] = { { 512u << 10, 12.375 }, { 1u << 20, 21.75 }, { 4u << 20, 78.0 }, { 16u << 20, 303.0 } };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(chip_erase_timeout(c.size), c.seconds) << c.size;
    EXPECT_DOUBLE_EQ(MAX_TIMEOUT, chip_erase_timeout(FLASH_LARGEST));
    EXPECT_GT(chip_erase_timeout(16u << 20), 120.0 * 2); // beyond the old fixed cap
}

TEST(Command, SkipsStaleResponsesAndReturnsResultBytes)
{
    FakeDevice dev([](const QByteArray& p) {
        // A left-over sync reply and a request-direction echo come first.
        QByteArray out = FakeDevice::response(ESP_SYNC, 0, ok());
        out += FakeDevice::slip(QByteArray("\x00\x0A\x00\x00\x00\x00\x00\x00", 8));
        out += FakeDevice::response(p[1], 7, QByteArray("\xAA\xBB\xCC\xDD\x00\x00", 6));
        return out;
    });
    ESP8266ROM esp(openSlave(dev));
    const CommandResponse r = esp.check_command("do it", ESP_SPI_FLASH_MD5);
    // The reply carries six data bytes. The last two are the status, which check_command takes
    // off, and the value comes from the response header.
    EXPECT_EQ(r.data, QByteArray("\xAA\xBB\xCC\xDD", 4));
    EXPECT_EQ(r.value, 7u);
}

TEST(Command, HundredWrongResponsesFailAndRestoreTimeout)
{
    FakeDevice dev([](const QByteArray&) {
        QByteArray out;
        for (int i = 0; i < 100; ++i)
            out += FakeDevice::response(ESP_SYNC, 0, ok());
        return out;
    });
    ESP8266ROM esp(openSlave(dev));
    // An unusual value, so that a restored timeout can be told from a default. command() sets its
    // own timeout while it waits and has to put this one back even when it throws.
    esp.port().setTimeout(4.5);
    try {
        esp.command(ESP_READ_REG, packU32({ 0 }));
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "Response doesn't match request");
    }
    ASSERT_TRUE(esp.port().timeout());
    EXPECT_EQ(*esp.port().timeout(), 4.5);
}

TEST(Command, StatusFailuresCarryTheStatusBytes)
{
    struct Case {
        QByteArray data;
        std::string message;
    };
    // The first reply has a full status that reports failure, and its bytes appear in the message
    // as hex. The second is shorter than the two status bytes needed, so it is reported by its
    // length.
    const Case cases[] = {
        { QByteArray("\x01\x05", 2), "Failed to enter Flash download mode (result was 0105)" },
        { QByteArray("\x00", 1), "Failed to enter Flash download mode. Only got 1 byte status response." },
    };
    for (const Case& c : cases) {
        FakeDevice dev([&](const QByteArray& p) { return FakeDevice::response(p[1], 0, c.data); });
        ESP8266ROM esp(openSlave(dev));
        try {
            esp.flash_begin(0, 0);
            FAIL();
        } catch (const FatalError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(Command, RomRefusesStubOnlyOperationsWithoutSending)
{
    FakeDevice dev([](const QByteArray& p) { return FakeDevice::response(p[1], 0, ok()); });
    ESP8266ROM esp(openSlave(dev));
    // Every entry needs the stub. The refusal has to come before anything is sent, since this peer
    // would answer with success and hide a missing check.
    const std::pair<std::string, std::function<void()>> ops[] = {
        { "read_flash", [&] { esp.read_flash(0, 16); } },
        { "erase_flash", [&] { esp.erase_flash(); } },
        { "erase_region", [&] { esp.erase_region(0, 4096); } },
        { "flash_defl_begin", [&] { esp.flash_defl_begin(1, 1, 0); } },
        { "flash_md5sum", [&] { esp.flash_md5sum(0, 16); } },
        { "change_baud", [&] { esp.change_baud(921600); } },
    };
    for (const auto& [name, call] : ops) {
        try {
            call();
            ADD_FAILURE() << name;
        } catch (const NotImplementedInROMError& e) {
            EXPECT_EQ(std::string(e.what()), "ESP8266 ROM does not support function " + name + ".");
        }
    }
    // Packets reach the list on another thread; without the pause the check could pass before a
    // stray one had arrived.
    QThread::msleep(50);
    EXPECT_TRUE(dev.packets().empty());
}

// ---------------------------------------------------------------- registers, RAM, stub

TEST(Registers, UpdateRegShiftsIntoTheMask)
{
    // Declared before the device, whose thread calls handle() until its destructor has joined it.
    // Members of a test are destroyed in reverse order, so the chip outlives its last use.
    RegisterChip chip;
    chip.regs[0x3FF00000] = 0x1234;
    FakeDevice dev([&](const QByteArray& p) { return chip.handle(p); });
    ESP8266ROM esp(openSlave(dev));
    // Mask 0xF0 starts at bit 4, so 5 becomes 0x50; 0x1234 with those bits cleared is 0x1204, and
    // the two together make 0x1254.
    EXPECT_EQ(esp.update_reg(0x3FF00000, 0xF0, 5), 0x1254u);
    EXPECT_EQ(chip.regs[0x3FF00000], 0x1254u);
}

TEST(Registers, FailedReadShowsTheResponse)
{
    FakeDevice dev([](const QByteArray& p) { return FakeDevice::response(p[1], 0, QByteArray("\x01\x07", 2)); });
    ESP8266ROM esp(openSlave(dev));
    try {
        esp.read_reg(0x60000078);
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "Failed to read register address 60000078 (result was 0107)");
    }
}

TEST(RamDownload, BlocksAndEntryWords)
{
    FakeDevice dev([](const QByteArray& p) { return FakeDevice::response(p[1], 0, ok()); });
    ESP8266ROM esp(openSlave(dev));
    // One byte more than a RAM block of 6144, so the second block holds a single byte and shows
    // that the length sent is the real one.
    QByteArray image(6145, 'x');
    esp.mem_begin(6145, 2, ESPLoader::ESP_RAM_BLOCK, 0x40100000);
    esp.mem_block(image.left(6144), 0);
    esp.mem_block(image.mid(6144), 1);
    // With entry 0 the first payload word is 1 and nothing is jumped to; with an address the first
    // word is 0 and the second is that address. The checks on pk[3] and pk[4] show both forms.
    esp.mem_finish(0);
    esp.mem_finish(0x40100004);
    const auto pk = dev.packets();
    ASSERT_EQ(pk.size(), 5u);
    EXPECT_EQ(u32(pk[1], 8), 6144u);
    EXPECT_EQ(u32(pk[2], 8), 1u);
    EXPECT_EQ(u32(pk[2], 12), 1u) << "sequence number";
    // The checksum covers the one data byte, not the length and sequence words in front of it, and
    // it sits in byte 4 of the packet header.
    EXPECT_EQ(static_cast<uint8_t>(pk[2][4]), ESPLoader::checksum(QByteArray("x")));
    EXPECT_EQ(u32(pk[3], 8), 1u);
    EXPECT_EQ(u32(pk[3], 12), 0u);
    EXPECT_EQ(u32(pk[4], 8), 0u);
    EXPECT_EQ(u32(pk[4], 12), 0x40100004u);
}

// The ROM may jump to the loaded code before its answer gets out, so silence after ESP_MEM_END has
// to pass while the other commands still need a reply.
TEST(RamDownload, RomMemEndWithoutReplyIsNotAnError)
{
    FakeDevice dev([](const QByteArray& p) {
        return static_cast<uint8_t>(p[1]) == ESP_MEM_END ? QByteArray() : FakeDevice::response(p[1], 0, ok());
    });
    ESP8266ROM esp(openSlave(dev));
    EXPECT_NO_THROW(esp.mem_finish(0x40100000));
}

TEST(Crystal, EstimateIsNormalised)
{
    struct Case {
        uint32_t divider;
        int expected;
        bool warns;
    };
    // baud 115200 x divider / 1e6 / 2 = estimate
    const Case cases[] = {
        { 451, 26, false }, // 25.98 MHz
        { 694, 40, false }, // 39.97 MHz
        { 572, 26, true }, // 32.95 MHz
        { 582, 40, true }, // 33.52 MHz
        { 450, 26, false }, // 25.92 MHz
    };
    for (const Case& c : cases) {
        RegisterChip chip;
        chip.regs[0x60000014] = c.divider | 0x00F00000; // bits above the divider field are ignored
        FakeDevice dev([&](const QByteArray& p) { return chip.handle(p); });
        ESP8266ROM esp(openSlave(dev));
        ConsoleCapture out;
        esp.setJob(out.job());
        EXPECT_EQ(esp.get_crystal_freq(), c.expected) << c.divider;
        EXPECT_EQ(out.text().find("WARNING: Detected crystal freq") != std::string::npos, c.warns) << c.divider;
    }
}

// ---------------------------------------------------------------- ESP8266 family

TEST(Esp8266, EraseSizeCorrection)
{
    struct Case {
        uint32_t offset, size, expected;
    };
    // The expected sizes fit one rule in 4 KB sectors, where the head is the distance to the next
    // 64 KB boundary, at most the whole count. Below twice the head, half the count is used,
    // rounded up; otherwise the head is subtracted. So 0xA000 is 10 sectors and gives 5, and
    // 0x80000 at 0x3000 is 128 less 13, or 115 (0x73000).
    const Case cases[] = {
        { 0, 0, 0 },
        { 0, 0x1000, 0x1000 },
        { 0, 0xA000, 0x5000 },
        { 0, 0x100000, 0xF0000 },
        { 0, 0x100001, 0xF1000 },
        { 0x1000, 0x3000, 0x2000 },
        { 0xF000, 0x2000, 0x1000 },
        { 0x10000, 0x10000, 0x8000 },
        { 0x8000, 0x20000, 0x18000 },
        { 0x3000, 0x80000, 0x73000 },
    };
    FakeDevice dev([](const QByteArray&) { return QByteArray(); });
    ESP8266ROM esp(openSlave(dev));
    for (const Case& c : cases)
        EXPECT_EQ(esp.get_erase_size(c.offset, c.size), c.expected) << std::hex << c.offset << " " << c.size;
}

TEST(Esp8266, MacChipIdAndDescription)
{
    struct Case {
        uint32_t mac0, mac1, mac3, efuse58;
        std::string mac;
        std::string description;
    };
    // The last MAC byte is the top byte of mac0 and the two before it are the low half of mac1.
    // Bits 16 to 23 of mac1 select the vendor prefix, but a nonzero mac3 supplies it directly: the
    // third row has 0xAB there and still gets 12:34:56.
    const Case cases[] = {
        { 0x12000000, 0x0000CDEF, 0, 0, "18:fe:34:cd:ef:12", "ESP8266EX" },
        { 0x12000000, 0x0001CDEF, 0, 0, "ac:d0:74:cd:ef:12", "ESP8266EX" },
        { 0x12000000, 0x00ABCDEF, 0x00123456, 0, "12:34:56:cd:ef:12", "ESP8266EX" },
        { 0x12000010, 0x0000CDEF, 0, 0, "18:fe:34:cd:ef:12", "ESP8285" },
        { 0x12000000, 0x0000CDEF, 0, 0x00010000, "18:fe:34:cd:ef:12", "ESP8285" },
        { 0x12000000, 0x0002CDEF, 0, 0, "Unknown OUI", "ESP8266EX" },
    };
    for (const Case& c : cases) {
        RegisterChip chip;
        chip.regs[0x3FF00050] = c.mac0;
        // The ESP8285 is recognised by bit 4 of the first word or by bit 16 of the third, and two
        // rows set one of these each.
        chip.regs[0x3FF00054] = c.mac1;
        chip.regs[0x3FF00058] = c.efuse58;
        chip.regs[0x3FF0005C] = c.mac3;
        FakeDevice dev([&](const QByteArray& p) { return chip.handle(p); });
        ESP8266ROM esp(openSlave(dev));
        std::string mac;
        try {
            const QByteArray m = esp.read_mac();
            for (int i = 0; i < m.size(); ++i)
                mac += (i ? ":" : "") + strfmt("%02x", static_cast<uint8_t>(m[i]));
        } catch (const FatalError& e) {
            // An error's text takes the place of the address, so the row with an unknown prefix is
            // compared like the others.
            mac = e.what();
        }
        EXPECT_EQ(mac, c.mac);
        EXPECT_EQ(esp.get_chip_description(), c.description);
        const auto features = esp.get_chip_features();
        EXPECT_EQ(features.size(), c.description == "ESP8285" ? 2u : 1u);
        // For mac0 0x12000000 and mac1 0x00ABCDEF this gives 0x12 | 0xABCDEF00 = 0xABCDEF12. It
        // does not need a known prefix, so it works in the row where read_mac() fails.
        EXPECT_EQ(esp.chip_id(), (c.mac0 >> 24) | ((c.mac1 & 0xFFFFFF) << 8));
    }
}

TEST(Esp8266, RomAttachIsAFlashBeginAndParametersAreSkipped)
{
    FakeDevice dev([](const QByteArray& p) { return FakeDevice::response(p[1], 0, ok()); });
    ESP8266ROM esp(openSlave(dev));
    esp.flash_spi_attach(0);
    // On this ROM the call must have no effect; if it sent a command of its own, the opcode check
    // in the loop below would fail.
    esp.flash_set_parameters(4 * 1024 * 1024);
    QThread::msleep(50);
    // Around it only register commands: the flash's status read before the ROM's
    // begin and checked after it (unchanged here, so not written).
    std::vector<QByteArray> begins;
    for (const QByteArray& p : dev.packets()) {
        const auto op = static_cast<uint8_t>(p[1]);
        if (op == ESP_FLASH_BEGIN)
            begins.push_back(p);
        else
            EXPECT_TRUE(op == ESP_READ_REG || op == ESP_WRITE_REG) << int(op);
    }
    ASSERT_EQ(begins.size(), 1u);
    // Size 0, no blocks, the ROM's block size 0x400 and offset 0: a begin that attaches the flash
    // but has nothing to erase.
    EXPECT_EQ(begins[0].mid(8), packU32({ 0, 0, 0x400, 0 }));
}

// ---------------------------------------------------------------- SPI flash commands

TEST(SpiFlash, JedecIdRegisterSequenceAndRestore)
{
    RegisterChip chip;
    // Two recognisable patterns, so that the last two writes prove that the user registers got
    // their old contents back.
    chip.regs[0x6000021C] = 0xAAAA0000;
    chip.regs[0x60000224] = 0x55550000;
    chip.jedec = 0x1840EF;
    FakeDevice dev([&](const QByteArray& p) { return chip.handle(p); });
    ESP8266ROM esp(openSlave(dev));
    EXPECT_EQ(esp.flash_id(), 0x1840EFu);
    // The whole list is compared, order included, since the start bit has to come after the setup.
    // Lengths are stored less one: 24 bits in become 23 << 8, and an 8-bit command puts 7 into the
    // top four bits next to opcode 9F.
    const std::vector<std::pair<uint32_t, uint32_t>> expected {
        { 0x60000220, (23u << 8) }, // USR1: 24 bits in, none out
        { 0x6000021C, 0x90000000 }, // command + MISO phases
        { 0x60000224, 0x7000009F }, // 8-bit command RDID
        { 0x60000240, 0 }, // W0 cleared without output data
        { 0x60000200, 1u << 18 }, // start
        { 0x6000021C, 0xAAAA0000 }, // restored
        { 0x60000224, 0x55550000 },
    };
    EXPECT_EQ(chip.writes, expected);
}

TEST(SpiFlash, LengthsAndLimits)
{
    RegisterChip chip;
    FakeDevice dev([&](const QByteArray& p) { return chip.handle(p); });
    ESP8266ROM esp(openSlave(dev));
    esp.run_spiflash_command(0x05, {}, 8);
    // Eight bits to read are stored as 7 << 8 = 0x700.
    EXPECT_EQ(chip.writes[0], std::make_pair(0x60000220u, 0x700u));
    chip.writes.clear();
    esp.run_spiflash_command(0x01, QByteArray("\x01\x02", 2), 0);
    // Two bytes out are 16 bits, stored less one in the field from bit 17: 15 << 17 = 0x1E0000.
    EXPECT_EQ(chip.writes[0], std::make_pair(0x60000220u, 0x1E0000u));
    chip.writes.clear();
    esp.run_spiflash_command(0x02, QByteArray("\x01\x02\x03", 3), 0);
    // Entries 0 to 2 are the setup registers, so entry 3 is the first data word, filled from the
    // low byte up.
    EXPECT_EQ(chip.writes[3], std::make_pair(0x60000240u, 0x00030201u)) << "three bytes padded into one word";

    const size_t before = dev.packets().size();
    // The limits are 32 bits in and 64 bytes out. One more of either has to throw, while the third
    // call uses both at their maximum and must go through.
    EXPECT_THROW(esp.run_spiflash_command(0x03, {}, 33), FatalError);
    EXPECT_THROW(esp.run_spiflash_command(0x03, QByteArray(65, 'a'), 0), FatalError);
    EXPECT_NO_THROW(esp.run_spiflash_command(0x03, QByteArray(64, 'a'), 32));
    EXPECT_GT(dev.packets().size(), before);
}

TEST(SpiFlash, StatusReadAndWriteSequences)
{
    RegisterChip chip;
    FakeDevice dev([&](const QByteArray& p) { return chip.handle(p); });
    ESP8266ROM esp(openSlave(dev));
    // The chip answers 0x12, 0x34 and 0x56 to commands 05, 35 and 15; the first register read ends
    // up in the lowest byte.
    EXPECT_EQ(esp.read_status(3), 0x563412u);
    struct Case {
        int bytes;
        bool nonVolatile;
        std::vector<uint8_t> commands;
    };
    // A volatile write is preceded by 0x50 and a non-volatile one by 0x06, once for each write
    // command, since the enable holds for a single write. 0x04 ends the sequence by withdrawing
    // the permission.
    const Case cases[] = {
        { 1, false, { 0x50, 0x01, 0x04 } },
        // One register per command first, the 16-bit write last (docs/chip-facts.md, section 8).
        { 2, false, { 0x50, 0x01, 0x50, 0x31, 0x50, 0x01, 0x04 } },
        { 3, true, { 0x06, 0x01, 0x06, 0x31, 0x06, 0x11, 0x04 } },
    };
    for (const Case& c : cases) {
        chip.spiCommands.clear();
        esp.write_status(0x1FF, c.bytes, c.nonVolatile);
        EXPECT_EQ(chip.spiCommands, c.commands) << c.bytes;
    }
}

TEST(SpiFlash, CommandThatNeverCompletes)
{
    // Every register reads back as 1 << 18, so the loader's poll keeps seeing the command as
    // running and must give up by itself.
    FakeDevice dev([](const QByteArray& p) {
        // The start bit never clears.
        return FakeDevice::response(p[1], static_cast<uint8_t>(p[1]) == ESP_READ_REG ? 1u << 18 : 0, ok());
    });
    ESP8266ROM esp(openSlave(dev));
    try {
        esp.flash_id();
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "SPI command did not complete in time");
    }
}

// ---------------------------------------------------------------- connecting

TEST(Connect, SilentChipCostsFourteenAttempts)
{
    FakeDevice dev([](const QByteArray&) { return QByteArray(); });
    ESP8266ROM esp(openSlave(dev));
    ConsoleCapture out;
    esp.setJob(out.job());
    try {
        esp.connect("no_reset");
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "Failed to connect to ESP8266: Timed out waiting for packet header");
    }
    std::string expected = "Connecting...";
    // Each of the seven rounds prints two attempts, one with five dots and one with five
    // underscores. That makes ten syncs a round and the 70 packets counted below.
    for (int i = 0; i < 7; ++i)
        expected += "....._____";
    EXPECT_EQ(out.text(), expected + "\n");
    EXPECT_EQ(dev.packets().size(), 70u);
}

// A copy of the ROM's SYNC answer lost on the line does not fail the sync:
// any number of copies after the first will do.
TEST(Connect, SyncTakesTheFirstAnswerWhateverCopiesFollow)
{
    for (int answers : { 1, 7, 8 }) {
        // Atomic, since the handler counts on the device's thread and the test reads the count
        // from its own.
        std::atomic<int> syncs { 0 };
        FakeDevice dev([&](const QByteArray& p) {
            if (static_cast<uint8_t>(p[1]) != ESP_SYNC)
                return QByteArray();
            ++syncs;
            QByteArray out;
            // The nonzero value marks the answer as the ROM's; a stub answers with 0, as the next
            // test shows.
            for (int i = 0; i < answers; ++i)
                out += FakeDevice::response(ESP_SYNC, 0x20120707, ok());
            return out;
        });
        ESP8266ROM esp(openSlave(dev));
        ConsoleCapture out;
        esp.setJob(out.job());
        esp.connect("no_reset");
        // A dot or underscore would stand for a failed sync, so the bare line and the single sync
        // show success at the first try.
        EXPECT_EQ(out.text(), "Connecting...\n") << answers;
        EXPECT_EQ(syncs.load(), 1) << answers;
    }
}

// A stub left running answers a SYNC once, without the ROM's value: connecting
// ends at the first try with what to do, instead of 70 failing tries.
TEST(Connect, RunningStubEndsConnectingAtOnce)
{
    std::atomic<int> syncs { 0 };
    FakeDevice dev([&](const QByteArray& p) {
        if (static_cast<uint8_t>(p[1]) != ESP_SYNC)
            return QByteArray();
        ++syncs;
        return FakeDevice::response(ESP_SYNC, 0, ok());
    });
    ESP8266ROM esp(openSlave(dev));
    ConsoleCapture out;
    esp.setJob(out.job());
    try {
        esp.connect("no_reset");
        FAIL() << "connected to a stub as if it were the ROM";
    } catch (const FatalError& e) {
        EXPECT_NE(std::string(e.what()).find("flasher stub that is still running"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Reset the chip"), std::string::npos) << e.what();
    }
    EXPECT_EQ(syncs.load(), 1);
    EXPECT_EQ(out.text(), "Connecting...\n");
}

TEST(Connect, CancelledJobSendsNothing)
{
    FakeDevice dev([](const QByteArray&) { return QByteArray(); });
    ESP8266ROM esp(openSlave(dev));
    ConsoleCapture out;
    esp.setJob(out.job());
    // Cancelled before connect() is called, so the token must be looked at before the first sync
    // goes out.
    out.cancel.cancel();
    EXPECT_THROW(esp.connect(), FatalError);
    QThread::msleep(50);
    EXPECT_TRUE(dev.packets().empty());
}

TEST(Connect, NoResetNoSyncSendsNothing)
{
    FakeDevice dev([](const QByteArray&) { return QByteArray(); });
    ESP8266ROM esp(openSlave(dev));
    // Returns normally although the peer is silent, because this mode has no answer to wait for.
    EXPECT_NO_THROW(esp.connect("no_reset_no_sync"));
    QThread::msleep(50);
    EXPECT_TRUE(dev.packets().empty());
}

// ---------------------------------------------------------------- streamed read (stub protocol)

namespace {
// Plays a stub answering one streamed read: `packets` are the data frames to send.
struct StreamPeer {
    std::vector<QByteArray> frames;
    QByteArray digest;
    // The byte totals the loader acknowledged, in order of arrival.
    std::vector<uint32_t> acks;
    std::mutex m;

    QByteArray handle(const QByteArray& p)
    {
        std::lock_guard<std::mutex> lock(m);
        // A request has the 8-byte header with direction 0, while an acknowledgement is a bare
        // four-byte frame. The length therefore tells them apart before the opcode is looked at.
        if (p.size() >= 8 && p[0] == 0 && static_cast<uint8_t>(p[1]) == ESP_READ_FLASH) {
            // The response, the data frames and the digest go out in one burst without waiting for
            // acknowledgements, so the loader has to keep what it has not yet consumed.
            QByteArray out = FakeDevice::response(ESP_READ_FLASH, 0, ok());
            for (const QByteArray& f : frames)
                out += FakeDevice::slip(f);
            out += FakeDevice::slip(digest);
            return out;
        }
        if (p.size() == 4)
            acks.push_back(u32(p, 0));
        return QByteArray();
    }
};

// The stub loader as run_stub hands it over, on the peer's port.
struct StubOnPty {
    explicit StubOnPty(std::shared_ptr<SerialPort> port)
        : rom(std::move(port))
        , stub(rom)
    {
    }
    // rom must stay declared before stub: members are built in the order of declaration, and stub
    // is constructed from rom.
    ESP8266ROM rom;
    ESP8266StubLoader stub;
};
} // namespace

TEST(ReadFlash, AcknowledgesEachPacketAndChecksTheDigest)
{
    // 5000 bytes split into a full packet of 4096 and a last one of 904, so the short final packet
    // is covered too.
    QByteArray data(5000, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    StreamPeer peer;
    peer.frames = { data.left(4096), data.mid(4096) };
    peer.digest = QCryptographicHash::hash(data, QCryptographicHash::Md5);
    FakeDevice dev([&](const QByteArray& p) { return peer.handle(p); });
    StubOnPty loaders(openSlave(dev));
    ESPLoader& esp = loaders.stub;
    std::vector<std::pair<size_t, size_t>> progress;
    EXPECT_EQ(esp.read_flash(0, 5000, [&](size_t a, size_t b) { progress.emplace_back(a, b); }), data);
    // The last acknowledgement may still be on its way when read_flash() returns.
    QThread::msleep(50);
    // Acknowledgements carry the running total, not the size of the packet, so the second is 5000
    // and not 904.
    EXPECT_EQ(peer.acks, (std::vector<uint32_t> { 4096, 5000 }));
    // The final pair comes twice: once for the last packet and once for the end of the read.
    EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>> { { 4096, 5000 }, { 5000, 5000 }, { 5000, 5000 } }));
}

TEST(ReadFlash, BrokenStreamsFail)
{
    const QByteArray data(8192, 'z');
    struct Case {
        std::vector<QByteArray> frames;
        QByteArray digest;
        std::string message;
    };
    // The first stream opens with 2000 bytes (0x7d0) where a full packet of 0x1000 is due. The
    // second has good data and a false digest of the right length. The third ends in five bytes,
    // which cannot be an MD5 digest and are shown in hex.
    const Case cases[] = {
        { { data.left(2000), data.mid(2000) }, QByteArray(16, 'd'),
            "Corrupt data, expected 0x1000 bytes but received 0x7d0 bytes" },
        { { data.left(4096), data.mid(4096) }, QByteArray(16, '\x11'),
            "Digest mismatch: expected 11111111111111111111111111111111, got "
                + hexify(QCryptographicHash::hash(data, QCryptographicHash::Md5)) },
        { { data.left(4096), data.mid(4096) }, QByteArray("short"), "Expected digest, got: 73686F7274" },
    };
    for (const Case& c : cases) {
        StreamPeer peer;
        peer.frames = c.frames;
        peer.digest = c.digest;
        FakeDevice dev([&](const QByteArray& p) { return peer.handle(p); });
        StubOnPty loaders(openSlave(dev));
        try {
            loaders.stub.read_flash(0, 8192);
            ADD_FAILURE() << c.message;
        } catch (const FatalError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(FlashTransfer, BlockCountsAndDigestForms)
{
    // The answers are used in turn: the digest as 16 raw bytes, the same digest as 32 hex
    // characters, and a length that is neither. The first two must give the same text and the
    // third must throw. A fourth request would run past the vector.
    std::vector<QByteArray> md5Answers = { QByteArray::fromHex("000102030405060708090a0b0c0d0e0f") + ok(),
        QByteArray("000102030405060708090a0b0c0d0e0f") + ok(), QByteArray("xyz") + ok() };
    std::atomic<int> md5Index { 0 };
    FakeDevice dev([&](const QByteArray& p) {
        if (static_cast<uint8_t>(p[1]) == ESP_SPI_FLASH_MD5)
            return FakeDevice::response(p[1], 0, md5Answers[md5Index++]);
        return FakeDevice::response(p[1], 0, ok());
    });
    StubOnPty loaders(openSlave(dev));
    ESPLoader& stub = loaders.stub;
    // The stub writes blocks of 0x4000 bytes, so 1025 bytes fit in one; the ROM's blocks hold
    // 0x400, so the same size needs two below.
    EXPECT_EQ(stub.flash_begin(1025, 0), 1u);
    EXPECT_EQ(stub.flash_md5sum(0, 16), "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(stub.flash_md5sum(0, 16), "000102030405060708090a0b0c0d0e0f");
    EXPECT_THROW(stub.flash_md5sum(0, 16), FatalError);
    // Start and length both have to be multiples of the 4096-byte sector, and each of the two
    // calls breaks one of these conditions.
    EXPECT_THROW(stub.erase_region(0x1001, 0x1000), FatalError);
    EXPECT_THROW(stub.erase_region(0x1000, 0x1001), FatalError);

    // A second loader on the same port and peer, so the difference in block count comes from the
    // loader alone.
    ESP8266ROM rom(stub.sharedPort());
    ConsoleCapture out;
    rom.setJob(out.job());
    EXPECT_EQ(rom.flash_begin(1025, 0), 2u);
    EXPECT_NE(out.text().find("Took "), std::string::npos);
}

// ---------------------------------------------------------------- stub start

TEST(RunStub, UploadsTextInRamBlocksAndWaitsForTheGreeting)
{
    struct Case {
        QByteArray greeting; // what the peer sends after the jump
        std::string error; // empty: the stub starts
    };
    // In the last two rows the stub does not greet. After a jump that the ROM has answered, the
    // next byte is the 'F' of the exception dump, 0x46, where a frame should start.
    const Case cases[] = {
        { FakeDevice::slip("OHAI"), "" },
        { FakeDevice::slip("OHAI!"), "Failed to start stub. Unexpected response: b'OHAI!'" },
        { FakeDevice::slip(QByteArray("\x01\x02", 2)), "Failed to start stub. Unexpected response: b'\\x01\\x02'" },
        // Code that crashes on the chip: silence, or the ROM's answer to the jump and
        // then an exception dump.
        { QByteArray(), "Timed out waiting for packet header" },
        { FakeDevice::response(ESP_MEM_END, 0, ok()) + QByteArray("Fatal exception (0):\r\n"),
            "Invalid head of packet (0x46)" },
    };
    const QByteArray text(6145, '\x5A');
    // The text is one byte longer than a RAM block. The data pointer is null with length 0, so
    // nothing is to be uploaded for it.
    const stub_record record { reinterpret_cast<const unsigned char*>(text.constData()), 6145, 0x40100000, nullptr, 0,
        0, 0x40100010 };
    for (const Case& c : cases) {
        FakeDevice dev([&](const QByteArray& p) {
            if (static_cast<uint8_t>(p[1]) == ESP_MEM_END)
                return c.greeting; // the ROM jumps without answering
            return FakeDevice::response(p[1], 0, ok());
        });
        std::shared_ptr<SerialPort> port = openSlave(dev);
        port->setTimeout(0.5); // the silent case waits this long
        ESP8266ROM rom(port);
        ConsoleCapture out;
        rom.setJob(out.job());
        try {
            std::unique_ptr<ESPLoader> stub = rom.run_stub(&record);
            // The rows with an error must have thrown in the line above; one that gets here with a
            // nonempty error has wrongly started.
            EXPECT_TRUE(c.error.empty());
            EXPECT_TRUE(stub->IS_STUB());
            EXPECT_EQ(stub->FLASH_WRITE_SIZE(), 0x4000u);
            EXPECT_EQ(out.text(), "Uploading stub...\nRunning stub...\nStub running...\n");
            // A stub cannot load another stub; nothing is sent for it.
            const size_t sent = dev.packets().size();
            EXPECT_THROW(stub->run_stub(), FatalError);
            EXPECT_EQ(dev.packets().size(), sent);
        } catch (const StubStartError& e) {
            // Its own type: the desktop carries on with the ROM loader on exactly this.
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // Checked for the failing rows too: the upload is the same in all of them, and they part
        // only after the jump.
        const auto pk = dev.packets();
        ASSERT_EQ(pk.size(), 4u) << "begin, two blocks, end; no data image";
        // Total size, block count, block size and load address. 6145 bytes in blocks of 6144 make
        // two blocks, the second with one byte, as the next check shows.
        EXPECT_EQ(pk[0].mid(8), packU32({ 6145, 2, 6144, 0x40100000 }));
        EXPECT_EQ(u32(pk[2], 8), 1u);
        EXPECT_EQ(pk[3].mid(8), packU32({ 0, 0x40100010 }));
    }
}

// ---------------------------------------------------------------- ESP32 family

namespace {
// Efuse words and the syscon word of a simulated ESP32; counts which words were read.
struct Esp32Fuses {
    std::mutex m;
    std::map<uint32_t, uint32_t> regs;
    std::vector<uint32_t> reads;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    // Efuse word n is at 0x6001A000 + 4 * n, so word 5 is at 0x6001A014. wasRead() uses the same
    // formula.
    void efuse(int n, uint32_t v) { regs[0x6001A000 + 4 * n] = v; }
    QByteArray handle(const QByteArray& p)
    {
        std::lock_guard<std::mutex> lock(m);
        const auto op = static_cast<uint8_t>(p[1]);
        if (op == ESP_READ_REG) {
            reads.push_back(u32(p, 8));
            return FakeDevice::response(op, regs[u32(p, 8)], ok(4));
        }
        // Writes are recorded but not stored in regs, so a later read still returns what the test
        // set.
        if (op == ESP_WRITE_REG)
            writes.emplace_back(u32(p, 8), u32(p, 12));
        return FakeDevice::response(op, 0, ok(4));
    }
    bool wasRead(int efuseWord)
    {
        std::lock_guard<std::mutex> lock(m);
        return std::find(reads.begin(), reads.end(), 0x6001A000u + 4 * efuseWord) != reads.end();
    }
};
} // namespace

TEST(Esp32, DescriptionFeaturesAndMac)
{
    struct Case {
        uint32_t w3, w5, syscon, w4, w6;
        std::string description;
        std::vector<std::string> features;
    };
    // Bits 9 to 11 of word 3 give the package: 0 and 5 are known, 3 is not. The revision counts up
    // from bit 15 of word 3 through bit 20 of word 5 to bit 31 of the syscon word. In the third
    // row the later two are set without the first, so it stays 0.
    const Case cases[] = {
        { 0, 0, 0, 0, 0, "ESP32D0WDQ6 (revision 0)", { "WiFi", "BT", "Dual Core", "Coding Scheme None" } },
        { (1u << 15) | (5u << 9), 1u << 20, 0, 0, 1, "ESP32-PICO-D4 (revision 2)",
            { "WiFi", "BT", "Dual Core", "Embedded Flash", "Coding Scheme 3/4" } },
        { 3u << 9, 1u << 20, 1u << 31, 0, 2, "unknown ESP32 (revision 0)",
            { "WiFi", "BT", "Dual Core", "Coding Scheme Repeat (UNSUPPORTED)" } },
        { (1u << 15) | 3u | (1u << 13) | (1u << 12) | (1u << 14), 1u << 20, 1u << 31, 5u << 8, 3,
            "ESP32D0WDQ6 (revision 3)",
            { "WiFi", "Single Core", "160MHz", "VRef calibration in efuse", "BLK3 partially reserved",
                "Coding Scheme Invalid" } },
    };
    for (const Case& c : cases) {
        Esp32Fuses fuses;
        fuses.efuse(3, c.w3);
        fuses.efuse(5, c.w5);
        fuses.efuse(4, c.w4);
        fuses.efuse(6, c.w6);
        fuses.regs[0x3FF6607C] = c.syscon;
        fuses.efuse(1, 0x12345678);
        // Only the low half of word 2 belongs to the address, ABCD followed by word 1; the FFFF
        // above it must be ignored.
        fuses.efuse(2, 0xFFFFABCD);
        FakeDevice dev([&](const QByteArray& p) { return fuses.handle(p); });
        ESP32ROM esp(openSlave(dev));
        EXPECT_EQ(esp.get_chip_description(), c.description);
        EXPECT_EQ(esp.get_chip_features(), c.features) << c.description;
        EXPECT_EQ(esp.read_mac(), QByteArray::fromHex("abcd12345678"));
        try {
            esp.chip_id();
            ADD_FAILURE();
        } catch (const NotSupportedError& e) {
            EXPECT_STREQ(e.what(), "Function chip_id is not supported for ESP32.");
        }
    }
}

TEST(Esp32, EncryptionChecksReadOnlyWhatTheyNeed)
{
    struct Case {
        uint32_t w0, w5, w20;
        uint32_t cryptConfig;
        bool keyValid;
        bool readsWord5, readsKeyWords;
    };
    // Bit 19 of word 0 gives 0xF without a look at word 5; otherwise the top four bits of word 5
    // are the result, so 0xA0000000 gives 0xA. Bit 16 of word 0 makes the key valid without
    // reading the key words; otherwise a nonzero key word, such as word 20 in the last row, does.
    const Case cases[] = {
        { 1u << 19, 0x30000000, 0, 0xF, false, false, true },
        { 0, 0xA0000000, 0, 0xA, false, true, true },
        { 1u << 16, 0, 0, 0, true, true, false },
        { 0, 0, 1, 0, true, true, true },
    };
    for (const Case& c : cases) {
        Esp32Fuses fuses;
        fuses.efuse(0, c.w0);
        fuses.efuse(5, c.w5);
        fuses.efuse(20, c.w20);
        FakeDevice dev([&](const QByteArray& p) { return fuses.handle(p); });
        ESP32ROM esp(openSlave(dev));
        EXPECT_EQ(esp.get_flash_crypt_config(), c.cryptConfig);
        // Has to stand before the key check, so that the recorded reads come from
        // get_flash_crypt_config() alone.
        EXPECT_EQ(fuses.wasRead(5), c.readsWord5);
        EXPECT_EQ(esp.is_flash_encryption_key_valid(), c.keyValid);
        EXPECT_EQ(fuses.wasRead(14), c.readsKeyWords);
    }
}

TEST(Esp32, VddsdioOverrideValues)
{
    // OFF leaves bit 31 clear, the two voltages set it, and 1.9V also sets bits 25 to 30. The
    // lower-case "1.8v" shows that the case of the letters does not matter.
    const std::pair<std::string, uint32_t> cases[]
        = { { "1.8v", 0x80600000 }, { "1.9V", 0xFE600000 }, { "OFF", 0x00600000 } };
    for (const auto& [name, value] : cases) {
        Esp32Fuses fuses;
        FakeDevice dev([&](const QByteArray& p) { return fuses.handle(p); });
        ESP32ROM esp(openSlave(dev));
        ConsoleCapture out;
        esp.setJob(out.job());
        esp.override_vddsdio(name);
        ASSERT_EQ(fuses.writes.size(), 1u);
        EXPECT_EQ(fuses.writes[0], std::make_pair(0x3FF48074u, value));
        EXPECT_NE(out.text().find("VDDSDIO regulator set to "), std::string::npos);
    }
    Esp32Fuses fuses;
    FakeDevice dev([&](const QByteArray& p) { return fuses.handle(p); });
    ESP32ROM esp(openSlave(dev));
    EXPECT_THROW(esp.override_vddsdio("1.7V"), FatalError);
    // The voltage is checked before the register is touched, so a refused value must leave no
    // write behind.
    EXPECT_TRUE(fuses.writes.empty());

    ESP8266ROM esp8266(esp.sharedPort());
    try {
        esp8266.override_vddsdio("1.8V");
        FAIL();
    } catch (const NotImplementedInROMError& e) {
        EXPECT_STREQ(e.what(), "Overriding VDDSDIO setting only applies to ESP32");
    }
}

TEST(Esp32, RomStatusLengthAndCompressedBegin)
{
    std::atomic<bool> shortStatus { false };
    // The flag is read for every reply, so the test can switch the peer from four status bytes to
    // two between commands.
    FakeDevice dev([&](const QByteArray& p) { return FakeDevice::response(p[1], 0, shortStatus ? ok(2) : ok(4)); });
    ESP32ROM esp(openSlave(dev));
    ConsoleCapture out;
    esp.setJob(out.job());
    EXPECT_EQ(esp.flash_defl_begin(1500, 700, 0x1000), 1u);
    // The 700 compressed bytes make one block of 0x400, while the size to erase is the
    // uncompressed 1500 rounded up to whole blocks, 2048.
    EXPECT_EQ(dev.packets().back().mid(8), packU32({ 2048, 1, 0x400, 0x1000 }));
    shortStatus = true;
    try {
        esp.flash_finish(false);
        FAIL();
    } catch (const FatalError& e) {
        // Two status bytes are enough for the ESP8266, but the ESP32 ROM sends four, so a shorter
        // reply is an error even when its bytes are zero.
        EXPECT_STREQ(e.what(), "Failed to leave Flash mode. Only got 2 byte status response.");
    }
}
