// The register map as the loaders and the stub see it: efuse words, the UART
// divider, the SPI controller's user commands and plain RAM words.
#include "chip_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace devsim {

namespace {

// A CRC-8 stands in for the factory check bytes of the efuse words; the host
// does not read them.
uint8_t crc8(const uint8_t* p, size_t n)
{
    uint8_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80) ? uint8_t((c << 1) ^ 0x07) : uint8_t(c << 1);
    }
    return c;
}

} // namespace

void Chip::initEfuses()
{
    const auto& m = cfg_.mac;
    uint8_t ouiSel = 0;
    bool legacyOui = true;
    if (m[0] == 0x18 && m[1] == 0xFE && m[2] == 0x34)
        ouiSel = 0;
    else if (m[0] == 0xAC && m[1] == 0xD0 && m[2] == 0x74)
        ouiSel = 1;
    else
        legacyOui = false;
    uint8_t tail[3] = { m[3], m[4], m[5] };
    uint8_t oui[3] = { m[0], m[1], m[2] };
    efuse_[0] = uint32_t(m[5]) << 24 | uint32_t(crc8(tail, 3)) << 16 | (cfg_.variant == Variant::ESP8285 ? 0x10u : 0u);
    efuse_[1] = uint32_t(ouiSel) << 16 | uint32_t(m[3]) << 8 | m[4];
    efuse_[2] = legacyOui ? 0 : (uint32_t(crc8(oui, 3)) << 24 | 1u << 12);
    efuse_[3] = legacyOui ? 0 : (uint32_t(m[0]) << 16 | uint32_t(m[1]) << 8 | m[2]);

    // ESP32: MAC in words 1 and 2 (a check byte above it), an ESP32-D0WDQ6 of
    // revision 1 with both cores and Bluetooth; options override any word.
    uint8_t mac6[6] = { m[0], m[1], m[2], m[3], m[4], m[5] };
    efuse32_[1] = uint32_t(m[2]) << 24 | uint32_t(m[3]) << 16 | uint32_t(m[4]) << 8 | m[5];
    efuse32_[2] = uint32_t(crc8(mac6, 6)) << 16 | uint32_t(m[0]) << 8 | m[1];
    efuse32_[3] = 1u << 15;
    for (const auto& [word, value] : cfg_.efuse)
        if (word < kEsp32EfuseWords)
            efuse32_[word] = value;
}

double Chip::uartClock() const
{
    // The ESP8266 ROM clocks the UART from twice the crystal, the ESP32's
    // from the crystal itself.
    return cfg_.crystalMHz * (isEsp32() ? 1e6 : 2e6);
}
uint32_t Chip::readRegister(uint32_t addr) const
{
    if (isEsp32()) {
        if (addr >= kEsp32EfuseBase && addr < kEsp32EfuseBase + 4 * kEsp32EfuseWords && addr % 4 == 0)
            return efuse32_[(addr - kEsp32EfuseBase) / 4];
        if (addr == kUartDateReg)
            return kEsp32DateValue;
    } else {
        if (addr >= kEfuse0 && addr < kEfuse0 + 16 && addr % 4 == 0)
            return efuse_[(addr - kEfuse0) / 4];
        if (addr == kUartDateReg)
            return kUartDateValue;
    }
    if (addr == clkdivReg()) {
        // The divider that gives the UART's current rate (its integer part).
        double div = uartClock() / chipUartBaud();
        // The ESP8266 ROM's own baud detection leaves 0x1C4 at 115200 on a real board
        // (docs/chip-facts.md, T1) where 52 MHz / 115200 is 451.4: it rounds up.
        // Inferred from that one point: whole clock cycles per bit, rounded up.
        if (!isEsp32() && mode_ == Mode::Download && !fixedUartBaud_)
            return uint32_t(std::ceil(div)) & 0xFFFFF;
        return uint32_t(std::lround(div)) & 0xFFFFF;
    }
    auto it = regs_.find(addr & ~3u);
    if (it != regs_.end())
        return it->second;
    auto preset = cfg_.presetRegs.find(addr & ~3u);
    return preset == cfg_.presetRegs.end() ? 0 : preset->second;
}

void Chip::writeRegister(uint32_t addr, uint32_t value, uint32_t mask)
{
    addr &= ~3u;
    if (addr == kUartDateReg)
        return; // read-only
    if (isEsp32() ? (addr >= kEsp32EfuseBase && addr < kEsp32EfuseBase + 4 * kEsp32EfuseWords)
                  : (addr >= kEfuse0 && addr < kEfuse0 + 16))
        return; // efuses are burnt, not written
    const SpiLayout spi = spiLayout();
    uint32_t v = (readRegister(addr) & ~mask) | (value & mask);
    if (addr == spi.base && (v & kSpiCmdUsr)) {
        runSpiUserCommand(spi);
        v &= ~kSpiCmdUsr; // the controller clears the bit when done
    }
    if (addr == clkdivReg()) {
        uint32_t div = v & 0xFFFFF;
        if (mode_ == Mode::Stub && stub_) {
            if (div)
                stub_->baud = uartClock() / div;
        } else {
            fixedUartBaud_ = div ? uint32_t(uartClock() / div) : 0;
        }
    }
    regs_[addr] = v;
}

uint32_t Chip::clkdivReg() const
{
    return isEsp32() ? kEsp32UartClkdivReg : kUartClkdivReg;
}

Chip::SpiLayout Chip::spiLayout() const
{
    if (isEsp32())
        return { kEsp32SpiBase, kEsp32SpiW0, true };
    return { kSpiBase, kSpiW0, false };
}

void Chip::writeRam(uint32_t addr, const uint8_t* data, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        uint32_t a = addr + uint32_t(i);
        uint32_t& w = regs_[a & ~3u];
        int sh = 8 * (a & 3);
        w = (w & ~(0xFFu << sh)) | (uint32_t(data[i]) << sh);
    }
}

void Chip::runSpiUserCommand(const SpiLayout& spi)
{
    const uint32_t usr = readRegister(spi.base + 0x1C);
    const uint32_t usr1 = readRegister(spi.base + 0x20);
    const uint32_t usr2 = readRegister(spi.base + 0x24);
    if (!(usr & 0x80000000u))
        return; // no command phase: nothing for the flash to act on
    const uint8_t cmd = uint8_t(usr2 & 0xFF);
    uint32_t mosiBits = 0, misoBits = 0;
    if (spi.dlenRegs) {
        // Separate length registers hold the bit counts minus one.
        if (usr & 0x08000000u)
            mosiBits = (readRegister(spi.base + 0x28) & 0xFFFFFF) + 1;
        if (usr & 0x10000000u)
            misoBits = (readRegister(spi.base + 0x2C) & 0xFFFFFF) + 1;
    } else {
        // Without them the counts live in USR1: MISO bits - 1 in bits 8..16,
        // MOSI bits - 1 in bits 17..25.
        if (usr & 0x08000000u)
            mosiBits = ((usr1 >> 17) & 0x1FF) + 1;
        if (usr & 0x10000000u)
            misoBits = ((usr1 >> 8) & 0x1FF) + 1;
    }
    const size_t outLen = std::min<size_t>((mosiBits + 7) / 8, 64);
    const size_t inLen = std::min<size_t>((misoBits + 7) / 8, 64);
    Bytes out;
    for (size_t i = 0; i < outLen; ++i)
        out.push_back(uint8_t(readRegister(spi.w0 + uint32_t(i / 4) * 4) >> (8 * (i % 4))));
    Bytes in = flash_.transact(cmd, out, inLen);
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t& w = regs_[spi.w0 + uint32_t(i / 4) * 4];
        int sh = 8 * (i % 4);
        w = (w & ~(0xFFu << sh)) | (uint32_t(in[i]) << sh);
    }
}

} // namespace devsim
