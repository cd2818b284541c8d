// Where the ESP8266 ROM loader differs: its flash-begin erase and its way out.
#include "chip_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace devsim {

// Commands where the ESP8266 ROM loader has its own behaviour. Returns false
// for the ones both families answer alike.
bool Chip::handleEsp8266Packet(uint8_t op, const uint8_t* d, size_t n, double t)
{
    switch (op) {
    case ESP_FLASH_BEGIN: {
        if (n != 16)
            return reply(op, 0, kErrInvalidMessage, t), true;
        uint32_t eraseSize = le32(d), blockSize = le32(d + 8), offset = le32(d + 12);
        if (uint64_t(offset) + eraseSize > flash_.size())
            return reply(op, 0, kErrFailedAction, t), true;
        double c = romEraseForBegin(eraseSize, offset);
        flashActive_ = true;
        flashBlockSize_ = blockSize;
        flashOffset_ = offset;
        return reply(op, 0, 0, t + cost(c)), true;
    }
    case ESP_FLASH_END: {
        if (n != 4)
            return reply(op, 0, kErrInvalidMessage, t), true;
        flashActive_ = false;
        bool reboot = le32(d) == 0;
        reply(op, 0, 0, t);
        leaveLoader(reboot);
        return true;
    }
    default:
        return false;
    }
}

// The ESP8266 ROM's flash-begin erases more than asked: for n sectors at start
// sector s it first erases the "head" sectors up to the next 64 KiB boundary
// (at most n of them) one by one, and then still erases n sectors counted from
// s + head, so the head is counted twice and head + n sectors go in total.
// Hosts compensate by asking for less; a host that sends the plain size loses
// data behind the range it writes. Sectors past the end of the chip are skipped.
// Before erasing, the routine clears the flash's status register (reverse-engineered
// ROM, SPIEraseArea: write enable, then status := 0). Inferred: a one-byte status
// write, so on a Winbond-like part SR2 (quad enable) stays; also for a size of 0.
double Chip::romEraseForBegin(uint32_t eraseSize, uint32_t offset)
{
    flash_.transact(0x06, {}, 0);
    flash_.transact(0x01, { 0x00 }, 0);
    const uint32_t n = (uint64_t(eraseSize) + kSectorSize - 1) / kSectorSize;
    const uint32_t s = offset / kSectorSize;
    // The over-erase is inferred: the reconstructed ROM erases exactly in its code and
    // names the fault only in a comment.
    const uint32_t head = std::min<uint32_t>(16 - s % 16, n);
    const uint32_t total = head + n;
    const uint32_t chipSectors = flash_.size() / kSectorSize;
    return eraseSectors(s, static_cast<uint32_t>(std::min<uint64_t>(uint64_t(s) + total, chipSectors)));
}

// Erases sectors [sec, end): whole aligned 64 KiB blocks as block erases, the rest
// sector-wise; returns the time it costs.
double Chip::eraseSectors(uint32_t sec, uint32_t end)
{
    double c = 0;
    while (sec < end) {
        if (sec % 16 == 0 && sec + 16 <= end) {
            c += flash_.eraseBlock(sec / 16);
            sec += 16;
        } else {
            c += flash_.eraseSector(sec);
            ++sec;
        }
    }
    return c;
}

} // namespace devsim
