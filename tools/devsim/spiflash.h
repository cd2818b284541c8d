// The SPI NOR flash chip on the module: storage, status registers, JEDEC ID.
#pragma once
#include "flashparts.h"
#include "slip.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace devsim {

constexpr uint32_t kSectorSize = 0x1000;
constexpr uint32_t kBlockSize = 0x10000;
constexpr uint32_t kPageSize = 0x100;

class SpiFlash {
public:
    // `mem` (size bytes, a power of two) is the array; it stays owned by the caller.
    SpiFlash(uint8_t* mem, uint32_t size, const FlashPart& part = defaultFlashPart());

    const FlashPart& part() const { return part_; }

    uint32_t size() const { return size_; }
    // The real array is `bytes` (a power of two, at most size()): addresses wrap modulo
    // it, and the memory above it is kept a copy of the array, so whoever reads the
    // memory directly sees what the part returns there. The array's content wins.
    void setArraySize(uint32_t bytes);
    const uint8_t* data() const { return mem_; }
    // For code that programs the array itself (the stub's flash layer).
    uint8_t* mutableData() { return mem_; }

    // JEDEC ID as the RDID command returns it: manufacturer, type, capacity.
    uint32_t jedecId() const;
    // Makes RDID report `id` instead (a module with another, or a fake, part).
    void setJedecId(uint32_t id)
    {
        idOverride_ = id;
        hasIdOverride_ = true;
    }

    // NOR semantics: erase sets bytes to 0xFF, programming can only clear bits.
    double eraseSector(uint32_t sector);
    double eraseBlock(uint32_t block);
    double eraseChip();
    double program(uint32_t addr, const uint8_t* src, size_t len);

    // One user-mode SPI transaction: command byte, bytes clocked out (MOSI) and
    // the number of bytes clocked back in (MISO). Returns the bytes read back.
    Bytes transact(uint8_t cmd, const Bytes& out, size_t inLen);

    uint8_t status(int index) const { return sr_[index]; }
    bool writeEnabled() const { return wel_; }

    // The status registers as the part comes up (SR1 | SR2 << 8), e.g. with its
    // block-protect bits set as some modules ship.
    void setPowerOnStatus(uint16_t value);
    // The /WP pin held low: with SRP0 set the status registers cannot be written
    // (hardware protection), so the protection stays whatever a host does.
    void setWriteProtectPinLow(bool low) { wpLow_ = low; }
    // Whether the status bits keep erase and program from some of the array.
    bool arrayProtected() const;
    // Whether any byte of [addr, addr + len) is in the protected range.
    bool protects(uint64_t addr, uint64_t len) const;
    // Called with each status register write command as it arrives (command
    // byte and data bytes), whatever the part makes of it.
    std::function<void(uint8_t cmd, const Bytes& data)> onStatusWrite;

    FlashTiming timing;

private:
    void writeStatus(int index, uint8_t value);
    uint32_t wrap(uint64_t addr) const { return uint32_t(addr % arraySize_); }
    // Copies array bytes [addr, addr + len) to their mirrors above the array.
    void mirror(uint32_t addr, uint32_t len);

    uint8_t* mem_;
    uint32_t size_;
    uint32_t arraySize_;
    const FlashPart& part_;
    bool qpi_ = false; // entered QPI mode: single-line commands are not understood
    uint8_t sr_[3] = { 0, 0, 0 }; // current status registers 1..3
    uint8_t nvSr_[3] = { 0, 0, 0 }; // non-volatile copy (what a power cycle restores)
    bool wel_ = false; // write enable latch (WREN)
    bool volatileWe_ = false; // volatile status write enable (WEVSR)
    bool wpLow_ = false;
    int busyReads_ = 0; // status reads that still report an erase in progress
    bool hasIdOverride_ = false;
    uint32_t idOverride_ = 0;
};

} // namespace devsim
