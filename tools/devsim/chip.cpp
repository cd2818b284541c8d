// The chip's event loop and its UART as the host sees it.
#include "chip_internal.h"
#include "uart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace devsim {

// The switch has no default, so a compiler with enum warnings can point out a Mode that was added
// without a name. The "?" after it covers values outside the enum.
const char* modeName(Mode m)
{
    switch (m) {
    case Mode::Reset:
        return "reset";
    case Mode::Strapping:
        return "strapping";
    case Mode::Download:
        return "download";
    case Mode::Booting:
        return "booting";
    case Mode::Firmware:
        return "firmware";
    case Mode::BootFailed:
        return "boot-failed";
    case Mode::Crashed:
        return "crashed";
    case Mode::Stub:
        return "stub";
    }
    return "?";
}

// Defined here and not in the header: the unique_ptr members need StubRun and Inflater complete to
// delete them, and only chip_internal.h defines those.
Chip::~Chip() = default;

Chip::Chip(ChipConfig cfg, SpiFlash& flash)
    : cfg_(std::move(cfg))
    , flash_(flash)
{
    if (cfg_.flashId)
        flash_.setJedecId(*cfg_.flashId);
    flash_.setPowerOnStatus(cfg_.flashStatus);
    flash_.setWriteProtectPinLow(cfg_.flashWpLow);
    initEfuses();
}

// ---------------------------------------------------------------- line side

double Chip::chipUartBaud() const
{
    switch (mode_) {
    case Mode::Download:
        // The loader measured the host's rate (autobaud) unless a CLKDIV
        // write fixed the divider; until it measures, it hears any rate.
        return fixedUartBaud_ ? fixedUartBaud_ : measuredBaud_ ? measuredBaud_ : hostBaud_;
    case Mode::Firmware:
        return kAppBaud;
    case Mode::Stub:
        return stub_ ? stub_->baud : hostBaud_;
    default:
        return romBootBaud();
    }
}

void Chip::setHostBaud(uint32_t baud, double now)
{
    // Runs the chip up to now under the old rate first, so output it sent before the change is
    // still resampled for that rate. A baud of 0 changes nothing.
    advance(now);
    if (baud)
        hostBaud_ = baud;
}

void Chip::hostWrite(const uint8_t* data, size_t len, double now)
{
    advance(now);
    if (!en_ || len == 0)
        return; // a chip held in reset hears nothing
    Bytes bytes(data, data + len);
    // In the loader with no rate fixed or measured yet, the bytes pass through unaltered, because
    // the chip would take any rate the host uses.
    if (mode_ != Mode::Download || fixedUartBaud_ || measuredBaud_)
        bytes = resampleUart(bytes, hostBaud_, chipUartBaud());
    // A byte takes 10 bit times on the line: start bit, 8 data bits, stop bit. At 115200 that is
    // about 87 microseconds; without pacing it costs nothing.
    const double perByte = cfg_.pace ? 10.0 / hostBaud_ : 0.0;
    for (uint8_t b : bytes) {
        double t = std::max(now, lastRxEnd_) + perByte;
        lastRxEnd_ = t;
        rx_.push_back({ t, b });
    }
}

void Chip::uartSend(const std::string& text, double t, double baud)
{
    uartSend(Bytes(text.begin(), text.end()), t, baud);
}

void Chip::uartSend(const Bytes& bytes, double t, double baud)
{
    if (bytes.empty())
        return;
    // Resampling can change the number of bytes when the rates differ. The duration follows from
    // the bytes sent and is spread evenly over the bytes seen: 4 sent at 115200 with pacing last
    // 347 microseconds, and if the host sees 2, they land at half and at the end.
    Bytes seen = resampleUart(bytes, baud, hostBaud_);
    const double start = std::max(t, lastTxEnd_);
    const double duration = cfg_.pace ? bytes.size() * 10.0 / baud : 0.0;
    for (size_t i = 0; i < seen.size(); ++i)
        tx_.push_back({ start + duration * double(i + 1) / double(seen.size()), seen[i] });
    lastTxEnd_ = start + duration;
}

Bytes Chip::hostRead(double now)
{
    advance(now);
    Bytes out;
    while (!tx_.empty() && tx_.front().t <= now) {
        out.push_back(tx_.front().b);
        tx_.pop_front();
    }
    return out;
}

void Chip::purge(bool toChip, bool toHost, double now)
{
    advance(now);
    if (toChip) {
        // Arrival times in rx_ never decrease, so removing from the back takes just the bytes
        // still on the line. Those that already arrived stay queued for the chip.
        while (!rx_.empty() && rx_.back().t > now)
            rx_.pop_back();
        // Without this the next write would still queue behind the bytes just dropped.
        lastRxEnd_ = std::min(lastRxEnd_, now);
    }
    if (toHost) {
        tx_.clear();
        lastTxEnd_ = std::min(lastTxEnd_, now);
    }
}

double Chip::nextEventTime() const
{
    double t = kNever;
    if (strapPending_)
        t = std::min(t, enRise_ + cfg_.strapLatch);
    if (!lineQueue_.empty())
        t = std::min(t, lineQueue_.front().t);
    if (mode_ == Mode::Stub) {
        if (!rx_.empty())
            t = std::min(t, rx_.front().t);
        if (stub_->active)
            t = std::min(t, stub_->now);
    } else if (!rx_.empty()) {
        // A byte that arrives while the chip is busy waits: arrival at 1.000 with busyUntil_ at
        // 1.250 gives 1.250. advanceTo() must use the same times, or the caller wakes too early or
        // too late.
        t = std::min(t, std::max(rx_.front().t, busyUntil_));
    }
    if (!tx_.empty())
        t = std::min(t, tx_.front().t);
    t = std::min(t, appStartAt_);
    return t;
}

void Chip::advance(double now)
{
    while (!lineQueue_.empty() && lineQueue_.front().t <= now) {
        const LineChange c = lineQueue_.front();
        lineQueue_.pop_front();
        // The chip first lives through everything due before the line change, so those events
        // still see the old DTR and RTS.
        advanceTo(c.t);
        applyLines(c.dtr, c.rts, c.t);
    }
    advanceTo(now);
}

void Chip::advanceTo(double now)
{
    for (;;) {
        if (mode_ == Mode::Stub && emu_) {
            advanceEmulated(now);
            if (mode_ == Mode::Stub)
                break;
            continue; // the emulated chip reset or stopped
        }
        if (mode_ == Mode::Stub) {
            if (!advanceStub(now))
                break;
            continue;
        }
        double tStrap = strapPending_ ? enRise_ + cfg_.strapLatch : kNever;
        double tRx = rx_.empty() ? kNever : std::max(rx_.front().t, busyUntil_);
        double tApp = appStartAt_;
        double t = std::min({ tStrap, tRx, tApp });
        // The test for kNever matters when now is infinite too, since t > now is then false with
        // nothing left to do.
        if (t > now || t == kNever)
            break;
        // On equal times the boot pin latch goes first, then the application start, then a
        // received byte, so the byte meets the new mode.
        if (t == tStrap) {
            latchBootMode(t);
        } else if (t == tApp) {
            // Cleared before going on, or the loop would pick the same start time again and never
            // end.
            appStartAt_ = kNever;
            mode_ = Mode::Firmware;
            consoleLine_.clear();
        } else {
            uint8_t b = rx_.front().b;
            rx_.pop_front();
            processByte(b, t);
        }
    }
}

void Chip::processByte(uint8_t b, double t)
{
    switch (mode_) {
    case Mode::Download:
        if (slip_.feed(b))
            handlePacket(slip_.packet(), t);
        break;
    case Mode::Firmware:
        consoleByte(b, t);
        break;
    default:
        break; // nobody listens
    }
}

} // namespace devsim
