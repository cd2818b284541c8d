#include "spiflash.h"

#include <algorithm>
#include <cstring>

namespace devsim {

namespace {
// Bits a WRSR can change. SR1: WIP (bit 0) and WEL (bit 1) are status flags.
// SR2: SUS (bit 7) is read-only.
constexpr uint8_t kWritable[3] = { 0xFC, 0x7F, 0xFF };
constexpr uint8_t kSrp0 = 0x80; // SR1 bit 7, status register protect 0
constexpr uint32_t k64K = 0x10000;
} // namespace

void SpiFlash::setPowerOnStatus(uint16_t value)
{
    sr_[0] = nvSr_[0] = uint8_t(value & 0xFC);
    sr_[1] = nvSr_[1] = part_.hasSr2 ? uint8_t(value >> 8) : 0;
    qpi_ = false;
}

// The range BP, TB and SEC choose, before CMP. Winbond W25Q (F3): BP = 0 protects
// nothing and 111 everything; otherwise with SEC = 0 the top (TB = 0) or bottom
// (TB = 1) 64 KB, 128 KB ... doubling with each BP step (for parts above 4 MB:
// 1/64, 1/32 ... of the array), all of it once the share reaches the size; with
// SEC = 1, 4, 8 and 16 KB for BP = 001 to 011 and 32 KB for 100 to 110. Macronix and ISSI: four BP
// bits, top only, 64 KB doubling the same way (inferred).
bool SpiFlash::protects(uint64_t addr, uint64_t len) const
{
    if (len == 0)
        return false;
    const uint8_t sr1 = sr_[0];
    uint64_t share = 0;
    bool bottom = false, complement = false;
    if (part_.protect == ProtectScheme::Bp4Top) {
        const unsigned bp = (sr1 >> 2) & 0x0F;
        share = bp == 0 ? 0 : std::min<uint64_t>(uint64_t(k64K) << (bp - 1), size_);
    } else {
        static const uint32_t secShare[8] = { 0, 0x1000, 0x2000, 0x4000, 0x8000, 0x8000, 0x8000, 0 };
        const unsigned bp = (sr1 >> 2) & 0x07;
        bottom = (sr1 & 0x20) != 0;
        complement = (sr_[1] & 0x40) != 0;
        if (bp == 0)
            share = 0;
        else if (bp == 7)
            share = size_;
        else if (sr1 & 0x40)
            share = secShare[bp];
        else if (size_ > (4u << 20))
            share = size_ >> (7 - bp);
        else
            share = std::min<uint64_t>(uint64_t(k64K) << (bp - 1), size_);
    }
    const uint64_t lo = bottom ? 0 : size_ - share, hi = bottom ? share : size_;
    const uint64_t end = std::min<uint64_t>(addr + len, size_);
    if (addr >= end)
        return false;
    const bool overlaps = addr < hi && end > lo;
    if (!complement)
        return overlaps;
    // CMP = 1 protects what lies outside [lo, hi).
    return addr < lo || end > hi;
}

bool SpiFlash::arrayProtected() const
{
    return protects(0, size_);
}

SpiFlash::SpiFlash(uint8_t* mem, uint32_t size, const FlashPart& part)
    : mem_(mem)
    , size_(size)
    , arraySize_(size)
    , part_(part)
{
    timing = part.typical;
}

void SpiFlash::setArraySize(uint32_t bytes)
{
    if (bytes == 0 || bytes > size_ || (bytes & (bytes - 1)) != 0)
        return;
    arraySize_ = bytes;
    mirror(0, arraySize_);
}

void SpiFlash::mirror(uint32_t addr, uint32_t len)
{
    for (uint64_t copy = arraySize_; copy + addr < size_; copy += arraySize_)
        std::memcpy(mem_ + copy + addr, mem_ + addr, std::min<uint64_t>(len, size_ - copy - addr));
}

uint32_t SpiFlash::jedecId() const
{
    if (hasIdOverride_)
        return idOverride_;
    if (part_.jedecId)
        return part_.jedecId;
    uint8_t capacity = 0;
    while ((1u << capacity) < size_)
        ++capacity;
    return 0xEF | (0x40 << 8) | (uint32_t(capacity) << 16);
}

double SpiFlash::eraseSector(uint32_t sector)
{
    uint64_t addr = uint64_t(sector) * kSectorSize;
    if (addr >= size_)
        return 0;
    addr = wrap(addr);
    if (protects(addr, kSectorSize))
        return 0;
    std::memset(mem_ + addr, 0xFF, kSectorSize);
    mirror(uint32_t(addr), kSectorSize);
    return timing.sectorErase;
}

double SpiFlash::eraseBlock(uint32_t block)
{
    uint64_t addr = uint64_t(block) * kBlockSize;
    if (addr >= size_)
        return 0;
    addr = wrap(addr);
    if (protects(addr, kBlockSize))
        return 0;
    const uint32_t len = uint32_t(std::min<uint64_t>(kBlockSize, arraySize_ - addr));
    std::memset(mem_ + addr, 0xFF, len);
    mirror(uint32_t(addr), len);
    return timing.blockErase;
}

// Chip erase is not executed while any part of the array is protected.
double SpiFlash::eraseChip()
{
    if (arrayProtected())
        return 0;
    std::memset(mem_, 0xFF, size_);
    return timing.chipErasePer4MB * size_ / (4.0 * 1024 * 1024);
}

// A protected part ignores erase and page program without any error flag: the
// command is accepted and nothing changes (W25Q32FV datasheet, 7.1.3 and 8.2.26).
// Protected ranges are whole sectors, so a page is either in or out.
double SpiFlash::program(uint32_t addr, const uint8_t* src, size_t len)
{
    double cost = 0;
    uint32_t lastPage = UINT32_MAX;
    for (size_t i = 0; i < len; ++i) {
        if (uint64_t(addr) + i >= size_)
            break;
        const uint32_t a = wrap(uint64_t(addr) + i);
        if (protects(a, 1))
            continue;
        mem_[a] &= src[i];
        mirror(a, 1);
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
    if (qpi_) {
        // In QPI mode the part reads commands on four lines: a single-line command
        // is not understood and the data line floats high.
        repeat(0xFF);
        return in;
    }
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
        if (part_.qpiOn35)
            qpi_ = true;
        repeat(part_.hasSr2 ? sr_[1] : 0xFF);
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
        if (onStatusWrite)
            onStatusWrite(cmd, out);
        if (cmd == 0x01 && out.size() >= 2 && part_.wrsr16 == Wrsr16::NotExecuted) {
            // CS# rose after more than eight data bits: the part drops the command
            // and its write enable stays set.
            repeat(0xFF);
            break;
        }
        if (cmd != 0x01 && (!part_.hasSr2 || (cmd == 0x31 && !part_.has31))) {
            repeat(0xFF); // a command the part does not have
            break;
        }
        if (!out.empty()) {
            if (cmd == 0x01) {
                // Parts of the 25X-compatible kind take CS# rising after eight bits as a
                // write of SR1 and zero for SR2's QE and SRP1.
                if (out.size() == 1 && part_.wrsr8ClearsQe)
                    writeStatus(1, uint8_t(sr_[1] & ~0x03));
                writeStatus(0, out[0]);
                if (out.size() >= 2 && part_.wrsr16 == Wrsr16::WritesBoth)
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
