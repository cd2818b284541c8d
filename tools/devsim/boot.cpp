// The auto-reset circuit on DTR/RTS, the boot-pin latch and what the ROM does
// after a reset: its boot text, the download loader or the image in flash.
#include "chip_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace devsim {

namespace {

std::string esp32Banner(bool download)
{
    return std::string("ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:")
        + (download ? "0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\n" : "0x13 (SPI_FAST_FLASH_BOOT)\r\n");
}

std::string banner(int bootMode)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "\r\n ets Jan  8 2013,rst cause:2, boot mode:(%d,6)\r\n\r\n", bootMode);
    return buf;
}

} // namespace

// A USB serial adapter applies a modem-line request some time after it was
// asked for, and one request after the other: with a slow adapter (CH340
// class) DTR and RTS set by two requests change milliseconds apart [C1][C3].
// A request that sets both lines (one modem-control call; the RFC 2217 server
// passes requests that arrive together as one) changes them at once.
void Chip::setLines(bool dtr, bool rts, double now)
{
    advance(now);
    if (cfg_.controlLatency <= 0 && lineQueue_.empty()) {
        applyLines(dtr, rts, now);
        return;
    }
    lineFree_ = std::max(now, lineFree_) + cfg_.controlLatency;
    lineQueue_.push_back({ lineFree_, dtr, rts });
}

void Chip::applyLines(bool dtr, bool rts, double now)
{
    dtr_ = dtr;
    rts_ = rts;
    // Two-transistor auto-reset circuit: each line pulls the other's target
    // low only when it is asserted alone.
    bool en = !(rts && !dtr);
    gpio0_ = !(dtr && !rts);
    if (en_ && !en)
        holdReset(now);
    else if (!en_ && en)
        releaseReset(now);
    en_ = en;
}

void Chip::holdReset(double now)
{
    mode_ = Mode::Reset;
    strapPending_ = false;
    appStartAt_ = kNever;
    rx_.clear();
    // Whatever had not left the chip's UART yet is lost.
    while (!tx_.empty() && tx_.back().t > now)
        tx_.pop_back();
    lastTxEnd_ = std::min(lastTxEnd_, now);
    lastRxEnd_ = std::min(lastRxEnd_, now);
    busyUntil_ = now;
    resetRomState();
    consoleLine_.clear();
}

void Chip::releaseReset(double t)
{
    mode_ = Mode::Strapping;
    strapPending_ = true;
    enRise_ = t;
    busyUntil_ = t;
}

// The boot pins are sampled once, shortly after EN rises (EN's RC delay plus
// the oscillator start-up; about 1 ms on the common two-transistor circuit,
// more with a large EN capacitor [C1][C2]): GPIO0 low then selects the loader.
void Chip::latchBootMode(double t)
{
    strapPending_ = false;
    latchedDownload_ = !gpio0_;
    if (latchedDownload_)
        startDownloadMode(t, true);
    else
        bootFromFlash(t, true);
}

void Chip::startDownloadMode(double t, bool withBanner)
{
    mode_ = Mode::Download;
    resetRomState();
    autobaudPending_ = true;
    count(&ChipCounts::loaderEntries);
    if (withBanner)
        uartSend(isEsp32() ? esp32Banner(true) + "waiting for download\r\n" : banner(1) + "waiting for host\r\n", t,
            romBootBaud());
}

void Chip::bootFromFlash(double t, bool withBanner)
{
    resetRomState();
    // The ESP8266 boots the image at 0; the ESP32 its bootloader at 0x1000,
    // whose header has 16 more bytes.
    const uint32_t base = isEsp32() ? kEsp32ImageOffset : 0;
    const uint32_t header = isEsp32() ? 24 : 8;
    const uint8_t* f = flash_.data();
    const uint32_t size = flash_.size();
    std::string text = withBanner ? (isEsp32() ? esp32Banner(false) : banner(3)) : std::string();
    if (size < base + header || f[base] != 0xE9) {
        if (withBanner)
            text += isEsp32() ? "flash read err, 1000\r\n" : "ets_main.c \r\n";
        mode_ = Mode::BootFailed;
        if (!text.empty())
            uartSend(text, t, romBootBaud());
        return;
    }
    if (withBanner) {
        // The ROM reports each segment it copies out of the image.
        uint32_t pos = base + header;
        int segments = f[base + 1];
        for (int i = 0; i < segments && i < 16 && pos + 8 <= size; ++i) {
            uint32_t addr = le32(f + pos), len = le32(f + pos + 4);
            char line[80];
            if (isEsp32())
                std::snprintf(line, sizeof line, "load:0x%08x,len:%u\r\n", addr, len);
            else
                std::snprintf(line, sizeof line, "load 0x%08x, len %u, room 16 \r\n", addr, len);
            text += line;
            if (len > size - pos - 8)
                break;
            pos += 8 + len;
        }
    }
    mode_ = Mode::Booting;
    uartSend(text, t, romBootBaud());
    appStartAt_ = std::max(t, lastTxEnd_);
}

void Chip::leaveLoader(bool reboot)
{
    const double after = lastTxEnd_;
    if (reboot) {
        softwareReboot(after);
        return;
    }
    bootFromFlash(after, false);
    if (mode_ == Mode::Booting) {
        appStartAt_ = kNever;
        mode_ = Mode::Firmware;
    }
}

void Chip::softwareReboot(double t)
{
    // The boot pins stay latched from the last EN reset, so a reboot requested
    // by command returns to the mode that reset chose.
    if (latchedDownload_)
        startDownloadMode(t, true);
    else
        bootFromFlash(t, true);
}

// A supply dip: the chip restarts as after an EN pulse, with the boot pins as
// they are now (released lines boot the flash; GPIO0 held low, the loader).
// Whatever was in RAM, the stub included, is gone.
void Chip::powerGlitch(double t)
{
    holdReset(t);
    latchedDownload_ = !gpio0_;
    if (latchedDownload_)
        startDownloadMode(t, true);
    else
        bootFromFlash(t, true);
}

// With command faults on, the stub gets each frame only once it is complete,
} // namespace devsim
