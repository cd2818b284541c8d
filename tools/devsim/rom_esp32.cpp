// Where the ESP32 ROM loader differs from the ESP8266's.
#include "chip_internal.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace devsim {

// Commands where the ESP32 ROM loader differs from the ESP8266's. Returns
// false for the ones both answer alike.
bool Chip::handleEsp32Packet(uint8_t op, const uint8_t* d, size_t n, uint32_t chk, double t)
{
    switch (op) {
    case ESP_FLASH_BEGIN: {
        // Erases exactly the sectors of the range, without the ESP8266's fault.
        if (n != 16)
            return reply(op, 0, kErrInvalidMessage, t), true;
        uint32_t eraseSize = le32(d), blockSize = le32(d + 8), offset = le32(d + 12);
        if (uint64_t(offset) + eraseSize > romFlashLimit())
            return reply(op, 0, kErrFailedAction, t), true;
        double c = romEraseRange(offset, eraseSize);
        inflater_.reset();
        flashActive_ = true;
        flashBlockSize_ = blockSize;
        flashOffset_ = offset;
        return reply(op, 0, 0, t + cost(c)), true;
    }
    case ESP_FLASH_DEFL_BEGIN: {
        if (n != 16)
            return reply(op, 0, kErrInvalidMessage, t), true;
        uint32_t writeSize = le32(d), offset = le32(d + 12);
        if (uint64_t(offset) + writeSize > romFlashLimit())
            return reply(op, 0, kErrFailedAction, t), true;
        double c = romEraseRange(offset, writeSize);
        flashActive_ = false;
        inflater_ = std::make_unique<Inflater>();
        inflater_->offset = offset;
        return reply(op, 0, 0, t + cost(c)), true;
    }
    case ESP_FLASH_DEFL_DATA: {
        if (n < 16 || le32(d) != n - 16)
            return reply(op, 0, kErrInvalidMessage, t), true;
        if (xorChecksum(d + 16, n - 16) != chk)
            return reply(op, 0, kErrBadChecksum, t), true;
        if (!inflater_)
            return reply(op, 0, kErrFailedAction, t), true;
        double c = 0;
        uint8_t err = inflateInto(d + 16, n - 16, c);
        return reply(op, 0, err, t + cost(c)), true;
    }
    case ESP_FLASH_DEFL_END:
    case ESP_FLASH_END: {
        if (n != 4)
            return reply(op, 0, kErrInvalidMessage, t), true;
        if (op == ESP_FLASH_DEFL_END && !inflater_)
            return reply(op, 0, kErrFailedAction, t), true;
        inflater_.reset();
        flashActive_ = false;
        reply(op, 0, 0, t);
        leaveLoader(le32(d) == 0);
        return true;
    }
    case ESP_SPI_FLASH_MD5: {
        if (n != 16)
            return reply(op, 0, kErrInvalidMessage, t), true;
        uint32_t addr = le32(d), size = le32(d + 4);
        if (uint64_t(addr) + size > romFlashLimit())
            return reply(op, 0, kErrFlashRead, t), true;
        QByteArray hex = QCryptographicHash::hash(
            QByteArray::fromRawData(reinterpret_cast<const char*>(flash_.data() + addr), int(size)),
            QCryptographicHash::Md5)
                             .toHex();
        // The ROM answers with the digest as 32 hex characters.
        replyData(op, 0, Bytes(hex.begin(), hex.end()), 0, t);
        return true;
    }
    case ESP_CHANGE_BAUDRATE: {
        if (n != 8)
            return reply(op, 0, kErrInvalidMessage, t), true;
        const uint32_t baud = le32(d);
        if (!baud)
            return reply(op, 0, kErrFailedAction, t), true;
        // Answers at the old rate, then the UART runs at the new one.
        reply(op, 0, 0, t);
        fixedUartBaud_ = baud;
        return true;
    }
    case ESP_SPI_ATTACH:
        // The pin configuration word and four more bytes (is_legacy and padding).
        return reply(op, 0, n == 8 ? 0 : kErrInvalidMessage, t), true;
    default:
        return false;
    }
}

// The ESP32 ROM's erase for a flash-begin: the sectors covering the range,
// whole aligned 64 KiB blocks at once.
double Chip::romEraseRange(uint32_t offset, uint32_t size)
{
    if (!size)
        return 0;
    return eraseSectors(offset / kSectorSize, uint32_t((uint64_t(offset) + size + kSectorSize - 1) / kSectorSize));
}

// Inflates one block of the compressed stream and programs what comes out.
// Returns 0 or the failure code; `c` collects the flash time.
uint8_t Chip::inflateInto(const uint8_t* d, size_t n, double& c)
{
    Inflater& in = *inflater_;
    if (in.done)
        return n ? kErrDeflate : 0; // data after the end of the stream
    uint8_t buf[4096];
    in.zs.next_in = const_cast<uint8_t*>(d);
    in.zs.avail_in = uInt(n);
    for (;;) {
        in.zs.next_out = buf;
        in.zs.avail_out = sizeof buf;
        int r = inflate(&in.zs, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
            return kErrDeflate;
        const size_t got = sizeof buf - in.zs.avail_out;
        if (got) {
            const uint64_t addr = uint64_t(in.offset) + in.written;
            if (addr + got > romFlashLimit())
                return kErrFlashWrite;
            c += flash_.program(uint32_t(addr), buf, got);
            in.written += uint32_t(got);
        }
        if (r == Z_STREAM_END) {
            in.done = true;
            return 0;
        }
        if (in.zs.avail_in == 0 && in.zs.avail_out != 0)
            return 0; // the block is used up; the stream goes on in the next one
        if (r == Z_BUF_ERROR && got == 0)
            return 0;
    }
}

} // namespace devsim
