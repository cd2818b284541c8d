#include "spiflash.h"

#include <algorithm>
#include <cstring>

namespace devsim {

namespace {
constexpr uint8_t kManufacturer = 0xEF; // Winbond-like part
constexpr uint8_t kMemoryType = 0x40;

// Bits a WRSR can change. SR1: WIP (bit 0) and WEL (bit 1) are status flags.
// SR2: SUS (bit 7) is read-only.
constexpr uint8_t kWritable[3] = { 0xFC, 0x7F, 0xFF };

// SR1 bits 2-4 are BP0-BP2 (Winbond W25Q32FV datasheet, 7.1.3; the same bits on
// the GigaDevice and Macronix parts). Any of them set protects a part of the array
// chosen with TB, SEC and CMP; all three set protects all of it with CMP = 0.
// Inferred simplification: any set bit protects the whole array here, as the
// part that matters (does a host clear the bits before writing?) is the same.
constexpr uint8_t kBlockProtectBits = 0x1C;
constexpr uint8_t kSrp0 = 0x80; // SR1 bit 7, status register protect 0
} // namespace

void SpiFlash::setPowerOnStatus(uint16_t value)
{
    sr_[0] = nvSr_[0] = uint8_t(value & 0xFC);
    sr_[1] = nvSr_[1] = uint8_t(value >> 8);
}

bool SpiFlash::arrayProtected() const
{
    return (sr_[0] & kBlockProtectBits) != 0;
}

SpiFlash::SpiFlash(uint8_t* mem, uint32_t size)
    : mem_(mem)
    , size_(size)
{
}

uint32_t SpiFlash::jedecId() const
{
    if (hasIdOverride_)
        return idOverride_;
    uint8_t capacity = 0;
    while ((1u << capacity) < size_)
        ++capacity;
    return kManufacturer | (kMemoryType << 8) | (uint32_t(capacity) << 16);
}

double SpiFlash::eraseSector(uint32_t sector)
{
    uint64_t addr = uint64_t(sector) * kSectorSize;
    if (addr >= size_ || arrayProtected())
        return 0;
    std::memset(mem_ + addr, 0xFF, kSectorSize);
    return timing.sectorErase;
}

double SpiFlash::eraseBlock(uint32_t block)
{
    uint64_t addr = uint64_t(block) * kBlockSize;
    if (addr >= size_ || arrayProtected())
        return 0;
    std::memset(mem_ + addr, 0xFF, std::min<uint64_t>(kBlockSize, size_ - addr));
    return timing.blockErase;
}

double SpiFlash::eraseChip()
{
    if (arrayProtected())
        return 0;
    std::memset(mem_, 0xFF, size_);
    return timing.chipErasePer4MB * size_ / (4.0 * 1024 * 1024);
}

// A protected part ignores erase and page program without any error flag: the
// command is accepted and nothing changes (W25Q32FV datasheet, 7.1.3 and 8.2.26).
double SpiFlash::program(uint32_t addr, const uint8_t* src, size_t len)
{
    double cost = 0;
    if (arrayProtected())
        return 0;
    uint32_t lastPage = UINT32_MAX;
    for (size_t i = 0; i < len; ++i) {
        uint64_t a = uint64_t(addr) + i;
        if (a >= size_)
            break;
        mem_[a] &= src[i];
        uint32_t page = uint32_t(a / kPageSize);
        if (page != lastPage) {
            cost += timing.pageProgram;
            lastPage = page;
        }
    }
    return cost;
}

void SpiFlash::writeStatus(int index, uint8_t value)
{
    if (!wel_ && !volatileWe_)
        return; // without an enable the flash ignores status writes
    // Hardware protection: SRP0 set and /WP low lock the status registers
    // (W25Q32FV datasheet, 7.1.7, SRP1 = 0).
    if ((sr_[0] & kSrp0) && wpLow_)
        return;
    uint8_t merged = (sr_[index] & ~kWritable[index]) | (value & kWritable[index]);
    sr_[index] = merged;
    if (wel_)
        nvSr_[index] = merged;
}

Bytes SpiFlash::transact(uint8_t cmd, const Bytes& out, size_t inLen)
{
    Bytes in;
    auto repeat = [&](uint8_t v) { in.assign(inLen, v); };
    switch (cmd) {
    case 0x9F: { // RDID
        uint32_t id = jedecId();
        for (size_t i = 0; i < inLen; ++i)
            in.push_back(i < 3 ? uint8_t(id >> (8 * i)) : 0x00);
        break;
    }
    case 0x05: { // RDSR: the register is clocked out over and over
        const bool busy = busyReads_ > 0;
        if (busy)
            --busyReads_;
        repeat(uint8_t((sr_[0] & ~0x03) | (wel_ ? 0x02 : 0) | (busy ? 0x01 : 0)));
        break;
    }
    case 0x35:
        repeat(sr_[1]);
        break;
    case 0x15:
        repeat(sr_[2]);
        break;
    case 0x06: // WREN
        wel_ = true;
        repeat(0xFF);
        break;
    case 0x50: // write enable for volatile status bits
        volatileWe_ = true;
        repeat(0xFF);
        break;
    case 0x04: // WRDI
        wel_ = false;
        volatileWe_ = false;
        repeat(0xFF);
        break;
    case 0x20: // Sector Erase (4 KB)
    case 0xD8: // Block Erase (64 KB)
        // Both take a 24-bit address, most significant byte first, act only after a
        // Write Enable and clear the latch when done (Winbond W25Q32FV datasheet,
        // 8.2.26 and 8.2.28; the same for the GigaDevice and Macronix parts used on
        // ESP8266 modules). The address bits below the erase unit are ignored.
        if (out.size() >= 3 && wel_) {
            const uint32_t addr = (uint32_t(out[0]) << 16) | (uint32_t(out[1]) << 8) | out[2];
            if (cmd == 0x20)
                eraseSector(addr / kSectorSize);
            else
                eraseBlock(addr / kBlockSize);
            // Inferred: the erase itself is done at once here, but the BUSY bit stays set
            // for a few status reads so that a host must poll for it as on silicon.
            busyReads_ = 2;
        }
        wel_ = false;
        repeat(0xFF);
        break;
    case 0x01: // WRSR: one byte, or SR1 and SR2 in its 16-bit form
    case 0x31:
    case 0x11:
        if (!out.empty()) {
            if (cmd == 0x01) {
                writeStatus(0, out[0]);
                if (out.size() >= 2)
                    writeStatus(1, out[1]);
            } else {
                writeStatus(cmd == 0x31 ? 1 : 2, out[0]);
            }
            // Any completed status write drops both enables.
            wel_ = false;
            volatileWe_ = false;
        }
        repeat(0xFF);
        break;
    default:
        repeat(0xFF); // unsupported commands leave the data line floating high
        break;
    }
    return in;
}

} // namespace devsim
