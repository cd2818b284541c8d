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
} // namespace

SpiFlash::SpiFlash(uint8_t* mem, uint32_t size)
    : m_mem(mem)
    , m_size(size)
{
}

uint32_t SpiFlash::jedecId() const
{
    if (m_hasIdOverride)
        return m_idOverride;
    uint8_t capacity = 0;
    while ((1u << capacity) < m_size)
        ++capacity;
    return kManufacturer | (kMemoryType << 8) | (uint32_t(capacity) << 16);
}

double SpiFlash::eraseSector(uint32_t sector)
{
    uint64_t addr = uint64_t(sector) * kSectorSize;
    if (addr >= m_size)
        return 0;
    std::memset(m_mem + addr, 0xFF, kSectorSize);
    return timing.sectorErase;
}

double SpiFlash::eraseBlock(uint32_t block)
{
    uint64_t addr = uint64_t(block) * kBlockSize;
    if (addr >= m_size)
        return 0;
    std::memset(m_mem + addr, 0xFF, std::min<uint64_t>(kBlockSize, m_size - addr));
    return timing.blockErase;
}

double SpiFlash::eraseChip()
{
    std::memset(m_mem, 0xFF, m_size);
    return timing.chipErasePer4MB * m_size / (4.0 * 1024 * 1024);
}

double SpiFlash::program(uint32_t addr, const uint8_t* src, size_t len)
{
    double cost = 0;
    uint32_t lastPage = UINT32_MAX;
    for (size_t i = 0; i < len; ++i) {
        uint64_t a = uint64_t(addr) + i;
        if (a >= m_size)
            break;
        m_mem[a] &= src[i];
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
    if (!m_wel && !m_volatileWe)
        return; // without an enable the flash ignores status writes
    uint8_t merged = (m_sr[index] & ~kWritable[index]) | (value & kWritable[index]);
    m_sr[index] = merged;
    if (m_wel)
        m_nvSr[index] = merged;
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
        const bool busy = m_busyReads > 0;
        if (busy)
            --m_busyReads;
        repeat(uint8_t((m_sr[0] & ~0x03) | (m_wel ? 0x02 : 0) | (busy ? 0x01 : 0)));
        break;
    }
    case 0x35:
        repeat(m_sr[1]);
        break;
    case 0x15:
        repeat(m_sr[2]);
        break;
    case 0x06: // WREN
        m_wel = true;
        repeat(0xFF);
        break;
    case 0x50: // write enable for volatile status bits
        m_volatileWe = true;
        repeat(0xFF);
        break;
    case 0x04: // WRDI
        m_wel = false;
        m_volatileWe = false;
        repeat(0xFF);
        break;
    case 0x20: // Sector Erase (4 KB)
    case 0xD8: // Block Erase (64 KB)
        // Both take a 24-bit address, most significant byte first, act only after a
        // Write Enable and clear the latch when done (Winbond W25Q32FV datasheet,
        // 8.2.26 and 8.2.28; the same for the GigaDevice and Macronix parts used on
        // ESP8266 modules). The address bits below the erase unit are ignored.
        if (out.size() >= 3 && m_wel) {
            const uint32_t addr = (uint32_t(out[0]) << 16) | (uint32_t(out[1]) << 8) | out[2];
            if (cmd == 0x20)
                eraseSector(addr / kSectorSize);
            else
                eraseBlock(addr / kBlockSize);
            // Inferred: the erase itself is done at once here, but the BUSY bit stays set
            // for a few status reads so that a host must poll for it as on silicon.
            m_busyReads = 2;
        }
        m_wel = false;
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
            m_wel = false;
            m_volatileWe = false;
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
