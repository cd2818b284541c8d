// The boot ROM's serial loader: framing, the commands both families answer
// alike, and the injected command faults.
#include "chip_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace devsim {

void Chip::resetRomState()
{
    stopStub();
    stubFrameOpen_ = false;
    stubFrame_.clear();
    inflater_.reset();
    slip_.reset();
    regs_.clear();
    fixedUartBaud_ = 0;
    measuredBaud_ = 0;
    memActive_ = false;
    upload_ = RamUpload();
    flashActive_ = false;
    romChipSize_ = kEsp32RomDefaultFlash;
}

// The ESP32 ROM assumes a 2 MB flash until ESP_SPI_SET_PARAMS and refuses flash
// commands beyond it [R2]. Whether the ESP8266 ROM has such a default is not
// known (its flash commands reach the whole chip here).
uint32_t Chip::romFlashLimit() const
{
    return isEsp32() ? std::min(flash_.size(), romChipSize_) : flash_.size();
}

void Chip::reply(uint8_t op, uint32_t value, uint8_t err, double t)
{
    replyData(op, value, Bytes(), err, t);
}

void Chip::replyData(uint8_t op, uint32_t value, const Bytes& data, uint8_t err, double t)
{
    // The ESP32 ROM ends its responses with four status bytes, the ESP8266 ROM with two.
    const size_t status = isEsp32() ? 4 : 2;
    const size_t len = data.size() + status;
    Bytes p { ESP_DIR_RESPONSE, op, uint8_t(len), uint8_t(len >> 8) };
    put32(p, value);
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(err ? 1 : 0);
    p.push_back(err);
    p.resize(p.size() + status - 2, 0);
    busyUntil_ = std::max(busyUntil_, t);
    uartSend(slipEncode(p), busyUntil_, chipUartBaud());
}

void Chip::handlePacket(const Bytes& p, double t)
{
    if (p.size() < 8 || p[0] != ESP_DIR_REQUEST)
        return;
    const uint8_t op = p[1];
    const uint32_t len = p[2] | uint32_t(p[3]) << 8;
    const uint32_t chk = le32(p.data() + 4);
    const uint8_t* d = p.data() + 8;
    const size_t n = p.size() - 8;
    if (n != len) {
        if (op != ESP_SYNC)
            reply(op, 0, kErrInvalidMessage, t);
        return;
    }
    busyUntil_ = std::max(busyUntil_, t);
    switch (commandFault(p)) {
    case Fault::Fail:
        return reply(op, 0, op == ESP_FLASH_DATA || op == ESP_FLASH_DEFL_DATA ? kErrFlashWrite : kErrFailedAction, t);
    case Fault::Reset:
        return powerGlitch(t);
    case Fault::None:
        break;
    }
    if (isEsp32() ? handleEsp32Packet(op, d, n, chk, t) : handleEsp8266Packet(op, d, n, t))
        return;

    switch (op) {
    case ESP_SYNC: {
        static const uint8_t head[4] = { 0x07, 0x07, 0x12, 0x20 };
        if (n != 36 || std::memcmp(d, head, 4) != 0 || std::any_of(d + 4, d + 36, [](uint8_t b) { return b != 0x55; }))
            return; // not a sync pattern: the ROM stays silent
        // The ESP8266 ROM measures the host's rate once, before its download
        // loop, and keeps it [R4]: a host that changes its rate later without
        // telling the chip is not understood.
        if (!isEsp32() && !measuredBaud_)
            measuredBaud_ = hostBaud_;
        // The first SYNC after a reset goes to the ROM's baud detection and
        // is not answered; later ones get eight answers carrying the value
        // 0x20120707 (public traces of real boards [T1][T2]).
        if (autobaudPending_) {
            autobaudPending_ = false;
            return;
        }
        for (uint32_t i = 1; i <= 8; ++i)
            if (i != cfg_.syncDrop)
                reply(op, kSyncAnswerValue, 0, t);
        count(&ChipCounts::syncsAnswered);
        return;
    }
    case ESP_READ_REG:
        if (n != 4)
            return reply(op, 0, kErrInvalidMessage, t);
        return reply(op, readRegister(le32(d)), 0, t);
    case ESP_WRITE_REG: {
        if (n == 0 || n % 16)
            return reply(op, 0, kErrInvalidMessage, t);
        double delay = 0;
        for (size_t i = 0; i < n; i += 16) {
            writeRegister(le32(d + i), le32(d + i + 4), le32(d + i + 8));
            delay += le32(d + i + 12) / 1e6;
        }
        return reply(op, 0, 0, t + delay);
    }
    case ESP_MEM_BEGIN:
        if (n != 16)
            return reply(op, 0, kErrInvalidMessage, t);
        memActive_ = true;
        memSize_ = le32(d);
        memBlockSize_ = le32(d + 8);
        memAddr_ = le32(d + 12);
        // A begin where the last one's data ends goes on with the same piece of RAM
        // (a host that sends the rest in smaller blocks).
        if (upload_.segments.empty() || upload_.segments.back().addr + upload_.segments.back().data.size() != memAddr_)
            upload_.segments.push_back({ memAddr_, Bytes() });
        return reply(op, 0, 0, t);
    case ESP_MEM_DATA: {
        if (n < 16 || le32(d) != n - 16)
            return reply(op, 0, kErrInvalidMessage, t);
        if (xorChecksum(d + 16, n - 16) != chk)
            return reply(op, 0, kErrBadChecksum, t);
        if (!memActive_)
            return reply(op, 0, kErrFailedAction, t);
        uint64_t off = uint64_t(le32(d + 4)) * memBlockSize_;
        if (off + (n - 16) > memSize_)
            return reply(op, 0, kErrFailedAction, t);
        // The ESP8266 ROM receives each block into its buffer at
        // 0x3FFFA000-0x3FFFBFFF and keeps its data and stack from 0x3FFFC000
        // up [R4]: a block written there overwrites what the ROM runs on.
        const uint64_t at = uint64_t(memAddr_) + off;
        if (!isEsp32() && at + (n - 16) > kEsp8266RomRamStart && at < 0x40000000u) {
            mode_ = Mode::Crashed;
            return;
        }
        Bytes& seg = upload_.segments.back().data;
        const uint64_t segOff = memAddr_ - upload_.segments.back().addr + off;
        if (seg.size() < segOff + (n - 16))
            seg.resize(segOff + (n - 16), 0);
        std::copy(d + 16, d + n, seg.begin() + segOff);
        writeRam(uint32_t(memAddr_ + off), d + 16, n - 16);
        return reply(op, 0, 0, t);
    }
    case ESP_MEM_END: {
        if (n != 8)
            return reply(op, 0, kErrInvalidMessage, t);
        memActive_ = false;
        if (le32(d) != 0) {
            upload_ = RamUpload();
            return reply(op, 0, 0, t); // no entry point: stay in the loader
        }
        // The ROM answers, then jumps: in a public ESP8266 trace the answer
        // left about 6 ms after the request and the stub's greeting about
        // 50 ms after that; the ESP32 ROM also answers before it jumps [T1].
        RamUpload up = upload_;
        up.entry = le32(d + 4);
        upload_ = RamUpload();
        reply(op, 0, 0, t + cfg_.memEndDelay);
        startRamCode(up, lastTxEnd_ + cfg_.greetingDelay);
        return;
    }
    case ESP_FLASH_DATA: {
        if (n < 16 || le32(d) != n - 16)
            return reply(op, 0, kErrInvalidMessage, t);
        if (xorChecksum(d + 16, n - 16) != chk)
            return reply(op, 0, kErrBadChecksum, t);
        if (!flashActive_)
            return reply(op, 0, kErrFailedAction, t);
        uint64_t addr = flashOffset_ + uint64_t(le32(d + 4)) * flashBlockSize_;
        if (addr + (n - 16) > romFlashLimit())
            return reply(op, 0, kErrFlashWrite, t);
        double c = flash_.program(uint32_t(addr), d + 16, n - 16);
        return reply(op, 0, 0, t + cost(c));
    }
    case ESP_SPI_SET_PARAMS:
        // The ROM copies the parameters into its flash descriptor; its flash
        // commands then reach as far as the size given (the model's flash
        // keeps its real geometry).
        if (n != 24)
            return reply(op, 0, kErrInvalidMessage, t);
        romChipSize_ = le32(d + 4);
        return reply(op, 0, 0, t);
    default:
        // ESP_SPI_ATTACH (the ESP8266 ROM attaches the flash on flash-begin
        // and has no such command), baud change, compressed writes, MD5, the
        // stub's own commands and anything unknown.
        return reply(op, 0, kErrInvalidMessage, t);
    }
}

void Chip::restartFaults()
{
    failOpSeen_ = 0;
    dataBlocksSeen_ = 0;
    stubWriteFailed_ = false;
}

Chip::Fault Chip::commandFault(const Bytes& packet)
{
    if (packet.size() < 2 || packet[0] != ESP_DIR_REQUEST)
        return Fault::None;
    const uint8_t op = packet[1];
    if (cfg_.resetDuringWrite && (op == ESP_FLASH_DATA || op == ESP_FLASH_DEFL_DATA)
        && ++dataBlocksSeen_ == cfg_.resetDuringWrite)
        return Fault::Reset;
    if (cfg_.failOp == op && ++failOpSeen_ >= cfg_.failNth
        && (cfg_.failOnward || failOpSeen_ - cfg_.failNth < cfg_.failTimes))
        return Fault::Fail;
    return Fault::None;
}

} // namespace devsim
