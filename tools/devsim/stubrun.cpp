// Code started in RAM: the flasher stub, run by the host build of its core or
// under the emulator; anything else crashes the chip.
#include "chip_internal.h"

#include "stub_protocol.h"
#include "stub_record.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace devsim {

namespace {

const stub_record* stubRecordFor(Variant v)
{
    switch (v) {
    case Variant::ESP8266:
    case Variant::ESP8285:
        return &lumorizer_stub_esp8266;
    case Variant::ESP32:
#ifdef DEVSIM_HAVE_STUB_ESP32
        return &lumorizer_stub_esp32;
#else
        return nullptr; // no ESP32 stub yet: any upload crashes
#endif
    }
    return nullptr;
}

// True when the RAM download is exactly the record: the same segments at the
// same addresses, byte for byte, and its entry point.
bool uploadIsRecord(const RamUpload& up, const stub_record& rec)
{
    struct Part {
        uint32_t addr;
        const unsigned char* p;
        size_t n;
    };
    std::vector<Part> parts { { rec.text_start, rec.text, rec.text_len } };
    if (rec.data && rec.data_len)
        parts.push_back({ rec.data_start, rec.data, rec.data_len });
    if (up.entry != rec.entry || up.segments.size() != parts.size())
        return false;
    for (const Part& want : parts) {
        bool found = std::any_of(up.segments.begin(), up.segments.end(), [&](const RamSegment& seg) {
            return seg.addr == want.addr && seg.data.size() == want.n
                && std::equal(seg.data.begin(), seg.data.end(), want.p);
        });
        if (!found)
            return false;
    }
    return true;
}

// The stub's own work, in instructions of its core per byte (bench_chip_work: the
// shipped core counted in QEMU's lx106; tools/devsim/README.md, "Time inside the
// chip"), run one instruction per cycle at the clock the ROM leaves: a lower bound.
constexpr double kMd5PerByte = 14.7;
constexpr double kBlankPerWord = 5.0; // per 32-bit word compared while all 0xFF
constexpr double kBlankPerPiece = 12.0; // a 4 KB piece whose first word is not 0xFF
constexpr double kDeflatePerByte = 240.0; // per byte of the range (firmware-like)
constexpr double kInflatePerByte = 88.0; // per byte written (firmware-like)
constexpr double kEsp8266Hz = 52e6; // the ROM's clock in download mode
constexpr double kEsp32Hz = 40e6; // the ROM runs at the crystal's clock

// SPIRead: at most 32 bytes per transfer on the ESP8266 (64 on the ESP32), each
// one command byte, three address bytes and the data, one bit per SPI clock at
// 20 MHz (80 MHz / 4, the divider of the ROM's attach).
constexpr double kSpiHz = 20e6;

double spiReadSeconds(uint32_t len, uint32_t perTransfer)
{
    const double transfers = std::ceil(len / double(perTransfer));
    return (transfers * 32.0 + len * 8.0) / kSpiHz;
}

// The blank scan compares word by word up to the first word that is not 0xFF.
double blankScanInstructions(const uint8_t* p, uint32_t len)
{
    uint32_t words = 0;
    while (words < len / 4 && p[4 * words] == 0xFF && p[4 * words + 1] == 0xFF && p[4 * words + 2] == 0xFF
        && p[4 * words + 3] == 0xFF)
        ++words;
    return words * kBlankPerWord + kBlankPerPiece;
}

} // namespace

void Chip::startRamCode(const RamUpload& upload, double t)
{
    started_.push_back(upload);
    count(&ChipCounts::ramCodeStarts);
    const stub_record* rec = stubRecordFor(cfg_.variant);
    if (!rec || !uploadIsRecord(upload, *rec) || cfg_.stubFails) {
        mode_ = Mode::Crashed; // anything but the shipped stub (or a stub made to fail): nothing answers
        return;
    }
    if (cfg_.emulator.enabled && !isEsp32()) {
        startEmulated(upload, t);
        return;
    }

    stub_host_callbacks cb {};
    cb.user = this;
    cb.flash_op = [](void* u, stub_host_flash_op op, uint32_t addr, uint32_t len) {
        static_cast<Chip*>(u)->stubFlashOp(op, addr, len);
    };
    cb.change_baud = [](void* u, uint32_t nb, uint32_t ob) { static_cast<Chip*>(u)->stubChangeBaud(nb, ob); };
    cb.read_reg = [](void* u, uint32_t a) { return static_cast<Chip*>(u)->readRegister(a); };
    cb.write_reg = [](void* u, uint32_t a, uint32_t v) { static_cast<Chip*>(u)->writeRegister(a, v, 0xFFFFFFFFu); };
    cb.mem_write = [](void* u, uint32_t a, const uint8_t* d, uint32_t n) { static_cast<Chip*>(u)->writeRam(a, d, n); };
    cb.run_entry = [](void* u, uint32_t e) { static_cast<Chip*>(u)->stubLeave(StubRun::Entry, e); };
    cb.run_user_code = [](void* u) { static_cast<Chip*>(u)->stubLeave(StubRun::UserCode, 0); };
    // The flash chip is devsim's: its status registers and protection apply to the
    // stub as to the ROM (time is charged by flash_op).
    cb.flash_command = [](void* u, uint8_t cmd, uint32_t out, uint32_t outLen, uint32_t inLen) {
        Bytes o;
        for (uint32_t i = 0; i < outLen && i < 4; ++i)
            o.push_back(uint8_t(out >> (8 * i)));
        const Bytes in = static_cast<Chip*>(u)->flash().transact(cmd, o, inLen);
        uint32_t v = 0;
        for (size_t i = 0; i < in.size() && i < 4; ++i)
            v |= uint32_t(in[i]) << (8 * i);
        return v;
    };
    cb.flash_erase = [](void* u, uint32_t addr, uint32_t len) {
        SpiFlash& f = static_cast<Chip*>(u)->flash();
        if (len == kSectorSize)
            f.eraseSector(addr / kSectorSize);
        else if (len == kBlockSize)
            f.eraseBlock(addr / kBlockSize);
        else
            f.eraseChip();
    };
    cb.flash_program = [](void* u, uint32_t addr, const uint8_t* d, uint32_t n) {
        static_cast<Chip*>(u)->flash().program(addr, d, n);
    };
    cb.tx_fifo_used = [](void* u) { return static_cast<Chip*>(u)->stubTxFifoUsed(); };
    cb.delay_us = [](void* u, uint32_t us) {
        Chip* c = static_cast<Chip*>(u);
        c->stubFlushOutput();
        c->stub_->now += us / 1e6;
    };

    auto run = std::make_unique<StubRun>();
    run->baud = chipUartBaud(); // the ROM's rate carries over
    run->now = t;
    run->startAt = t;
    run->h = stub_host_create(flash_.mutableData(), flash_.size(), &cb);
    if (!run->h) {
        mode_ = Mode::Crashed;
        return;
    }
    if (cfg_.flashReadFail)
        stub_host_set_flash_read_fail(run->h, 1, *cfg_.flashReadFail);
    stub_ = std::move(run);
    mode_ = Mode::Stub;
    stub_host_start(stub_->h);
    stubFlushOutput();
    stub_->active = true;
}

void Chip::stopStub()
{
    emu_.reset();
    stub_.reset();
}

bool Chip::advanceStub(double now)
{
    StubRun& s = *stub_;
    const double tRx = rx_.empty() ? kNever : rx_.front().t;
    const double tStep = s.active ? s.now : kNever;
    const double t = std::min(tRx, tStep);
    if (t > now || t == kNever)
        return false;
    if (tRx <= tStep) {
        // The receive interrupt takes the byte whatever the main loop does.
        uint8_t b = rx_.front().b;
        rx_.pop_front();
        // The ROM enters the stub with its own UART interrupt live (PS = 0x20, its
        // handler attached [R4]): what arrives before the stub runs goes to the
        // ROM's ring, never to the stub.
        if (tRx < s.startAt)
            return true;
        if (cfg_.failOp >= 0 || cfg_.resetDuringWrite || cfg_.stubLacksOp >= 0) {
            stubFeedFiltered(b, tRx);
            if (mode_ != Mode::Stub)
                return true; // the chip reset under the stub
        } else {
            stub_host_feed(s.h, &b, 1);
        }
        if (mode_ == Mode::Stub)
            stubFlushOutput(tRx); // an answer sent by the receive interrupt itself
        if (!s.active) {
            s.active = true;
            s.now = std::max(s.now, tRx);
        }
        return true;
    }
    stubStep();
    return true;
}

void Chip::stubStep()
{
    StubRun& s = *stub_;
    const int did = stub_host_step(s.h);
    stubFlushOutput();
    stubChargeDeflate();
    if (!did)
        s.active = false; // idle until the next byte arrives
    if (s.exit == StubRun::None)
        return;
    const double at = s.now;
    const int how = s.exit;
    const uint32_t entry = s.entry;
    stopStub();
    busyUntil_ = std::max(busyUntil_, at);
    if (how == StubRun::UserCode) {
        // A software reset: the boot mode stays latched from the last EN or
        // power-on reset, so a chip that entered the loader comes back in it
        // ("boot mode:(1,7)" after a soft restart [B1][B2][B3][B4]).
        softwareReboot(at);
    } else {
        RamUpload up;
        up.entry = entry;
        started_.push_back(up);
        mode_ = Mode::Crashed;
    }
}

void Chip::stubFlushOutput()
{
    StubRun& s = *stub_;
    if (stubFlushOutput(s.now) && cfg_.pace)
        s.now = std::max(s.now, lastTxEnd_ - kTxFifoBytes * 10.0 / s.baud);
}

bool Chip::stubFlushOutput(double t)
{
    StubRun& s = *stub_;
    size_t n = stub_host_output_pending(s.h);
    if (!n)
        return false;
    Bytes out(n);
    stub_host_take_output(s.h, out.data(), n);
    uartSend(out, t, s.baud);
    return true;
}

// The deflater reports how far it got as it goes (its yields feed the UART):
// its time is charged up to there, so that what the stub hands the FIFO
// meanwhile leaves while it works.
void Chip::stubChargeDeflate()
{
    StubRun& s = *stub_;
    const uint32_t done = stub_host_deflated(s.h);
    if (done < s.deflCharged)
        s.deflCharged = 0; // a new read began
    if (done == s.deflCharged)
        return;
    // Skipping blank chunks, the stub hashes the chunks in use as it deflates them.
    const double perByte
        = kDeflatePerByte + (stub_host_read_use(s.h) == STUB_HOST_READ_STREAM_SKIP ? kMd5PerByte : 0.0);
    s.now += cost(perByte * (done - s.deflCharged) / (isEsp32() ? kEsp32Hz : kEsp8266Hz));
    s.deflCharged = done;
}

// What is still in the transmit FIFO at the stub's time: the bytes handed to the
// UART leave back to back at the line rate.
uint32_t Chip::stubTxFifoUsed()
{
    StubRun& s = *stub_;
    stubFlushOutput(); // what the stub queued so far, at its time
    stubChargeDeflate();
    const double left = lastTxEnd_ - s.now;
    if (!cfg_.pace || left <= 0)
        return 0;
    return uint32_t(std::min(std::ceil(left * s.baud / 10.0 - 1e-9), kTxFifoBytes));
}

void Chip::stubFlashOp(int op, uint32_t addr, uint32_t len)
{
    // Output queued before the operation leaves while it runs.
    stubFlushOutput();
    stubChargeDeflate();
    const FlashTiming& ft = flash_.timing;
    const double clockHz = isEsp32() ? kEsp32Hz : kEsp8266Hz;
    double c = 0;
    switch (op) {
    case STUB_HOST_FLASH_WRITE:
        c = ft.pageProgram * std::max(1.0, std::ceil(len / double(kPageSize)));
        if (stub_host_inflating(stub_->h))
            c += kInflatePerByte * len / clockHz;
        break;
    case STUB_HOST_FLASH_ERASE_SECTOR:
        c = ft.sectorErase;
        break;
    case STUB_HOST_FLASH_ERASE_BLOCK:
        c = ft.blockErase;
        break;
    case STUB_HOST_FLASH_ERASE_CHIP:
        c = ft.chipErasePer4MB * flash_.size() / double(4u << 20);
        break;
    case STUB_HOST_FLASH_READ:
        c = spiReadSeconds(len, isEsp32() ? 64 : 32) + readWorkInstructions(addr, len) / clockHz;
        break;
    default:
        break;
    }
    stub_->now += cost(c);
}

// What the stub does with the bytes it just read, in instructions.
double Chip::readWorkInstructions(uint32_t addr, uint32_t len) const
{
    switch (stub_host_read_use(stub_->h)) {
    case STUB_HOST_READ_MD5:
    case STUB_HOST_READ_STREAM:
    case STUB_HOST_READ_BACK:
        return kMd5PerByte * len;
    case STUB_HOST_READ_STREAM_DEFL:
        return kMd5PerByte * len; // the deflate is charged as it goes (stubChargeDeflate)
    case STUB_HOST_READ_STREAM_SKIP:
        // Each read is looked at up to its first word that is not 0xFF; the MD5 of
        // the chunks in use is charged with their deflate (stubChargeDeflate).
        if (uint64_t(addr) + len > flash_.size())
            return kBlankPerPiece;
        return blankScanInstructions(flash_.data() + addr, len);
    case STUB_HOST_READ_BLANK_SCAN:
        if (uint64_t(addr) + len > flash_.size())
            return kBlankPerPiece; // the read fails
        // The map's pass feeds the pieces that are not blank to its MD5 too.
        return blankScanInstructions(flash_.data() + addr, len)
            + (std::all_of(flash_.data() + addr, flash_.data() + addr + len, [](uint8_t b) { return b == 0xFF; })
                    ? 0
                    : kMd5PerByte * len);
    case STUB_HOST_READ_OTHER:
        break;
    }
    return 0;
}

void Chip::stubChangeBaud(uint32_t newBaud, uint32_t oldBaud)
{
    StubRun& s = *stub_;
    stubFlushOutput();
    if (!newBaud)
        return;
    if (!oldBaud)
        oldBaud = 115200;
    // The reply leaves at the old rate (FIFO empty plus two character times),
    // then the divider is scaled by old/new, as the stub does on the chip.
    s.now = std::max(s.now, lastTxEnd_) + cost(20.0 / oldBaud);
    const double clk = uartClock();
    const uint64_t div = uint64_t(std::lround(clk / s.baud));
    const uint64_t nd = (div * oldBaud + newBaud / 2) / newBaud;
    if (nd)
        s.baud = clk / double(nd);
}

void Chip::stubLeave(int how, uint32_t entry)
{
    StubRun& s = *stub_;
    stubFlushOutput();
    s.now = std::max(s.now, lastTxEnd_); // waits for the transmitter to drain
    s.exit = how;
    s.entry = entry;
}

// With command faults on, the stub gets each frame only once it is complete,
// so a frame can be answered with a failure or end in a reset instead.
void Chip::stubFeedFiltered(uint8_t b, double t)
{
    if (b != 0xC0) {
        if (stubFrameOpen_)
            stubFrame_.push_back(b);
        else
            stub_host_feed(stub_->h, &b, 1); // noise between frames
        return;
    }
    if (!stubFrameOpen_ || stubFrame_.size() <= 1) {
        if (stubFrameOpen_)
            stub_host_feed(stub_->h, stubFrame_.data(), stubFrame_.size());
        stubFrameOpen_ = true;
        stubFrame_.assign(1, 0xC0);
        return;
    }
    stubFrame_.push_back(0xC0);
    Bytes frame;
    frame.swap(stubFrame_);
    stubFrameOpen_ = false;
    SlipDecoder dec;
    Bytes packet;
    for (uint8_t c : frame)
        if (dec.feed(c))
            packet = dec.packet();
    // A stub from before the command: the answer it gives any opcode it does not know.
    if (cfg_.stubLacksOp >= 0 && packet.size() >= 2 && packet[0] == ESP_DIR_REQUEST
        && packet[1] == uint8_t(cfg_.stubLacksOp)) {
        Bytes r { ESP_DIR_RESPONSE, packet[1], 2, 0, 0, 0, 0, 0, 1, STUB_ERR_INVALID_COMMAND };
        uartSend(slipEncode(r), std::max(t, stub_->now), stub_->baud);
        return;
    }
    Fault fault = commandFault(packet);
    if (packet.size() >= 2 && packet[0] == ESP_DIR_REQUEST) {
        // The stub keeps a failed write for the rest of its session (its flash_err):
        // every later data block is answered with it, and the commands that end the
        // session clear it (stub_core.c, end_session and its callers).
        const uint8_t op = packet[1];
        if (op == ESP_FLASH_DATA || op == ESP_FLASH_DEFL_DATA) {
            if (stubWriteFailed_)
                fault = Fault::Fail;
            else if (fault == Fault::Fail)
                stubWriteFailed_ = true;
        } else if (op == ESP_FLASH_BEGIN || op == ESP_FLASH_DEFL_BEGIN || op == ESP_FLASH_END
            || op == ESP_FLASH_DEFL_END || op == ESP_SPI_FLASH_MD5 || op == ESP_BLANK_MAP || op == ESP_ERASE_FLASH
            || op == ESP_ERASE_REGION || op == ESP_READ_FLASH || op == ESP_READ_FLASH_DEFL) {
            stubWriteFailed_ = false;
        }
    }
    switch (fault) {
    case Fault::None:
        stub_host_feed(stub_->h, frame.data(), frame.size());
        break;
    case Fault::Fail: {
        Bytes r { ESP_DIR_RESPONSE, packet[1], 2, 0, 0, 0, 0, 0, 1, STUB_ERR_FAILED_SPI_OP };
        uartSend(slipEncode(r), std::max(t, stub_->now), stub_->baud);
        break;
    }
    case Fault::Reset:
        powerGlitch(t);
        break;
    }
}

std::vector<Emulator::Wait> Chip::waitFds() const
{
    return emu_ ? emu_->waitFds() : std::vector<Emulator::Wait> {};
}

void Chip::startEmulated(const RamUpload& upload, double t)
{
    auto run = std::make_unique<StubRun>(); // no host build: only the line rate
    run->baud = chipUartBaud(); // the ROM's rate carries over
    run->now = t;
    Emulator::Hooks hooks;
    hooks.readReg = [this](uint32_t a) { return readRegister(a); };
    hooks.writeReg = [this](uint32_t a, uint32_t v) { writeRegister(a, v, 0xFFFFFFFFu); };
    hooks.getDivider = [this]() { return uint32_t(std::lround(uartClock() / stub_->baud)); };
    hooks.setDivider = [this](uint32_t div) {
        if (div)
            stub_->baud = uartClock() / div;
    };
    hooks.flashProtected = [this]() { return flash_.arrayProtected(); };
    hooks.output = [this](const Bytes& b) { uartSend(b, emuNow_, stub_->baud); };
    std::string error;
    stub_ = std::move(run);
    // The emulated chip runs in real time, so its flash takes the datasheet
    // times whether or not --pace charges them elsewhere.
    const FlashTiming& ft = flash_.timing;
    EmulatedEraseTimes erase;
    erase.sectorUs = uint32_t(std::lround(ft.sectorErase * 1e6));
    erase.blockUs = uint32_t(std::lround(ft.blockErase * 1e6));
    erase.chipUs = uint32_t(std::lround(ft.chipErasePer4MB * 1e6 * flash_.size() / double(4u << 20)));
    erase.readFailAddr = cfg_.flashReadFail;
    emu_ = Emulator::start(cfg_.emulator, upload, erase, std::move(hooks), error);
    if (!emu_) {
        std::fprintf(stderr, "devsim: cannot emulate the stub: %s\n", error.c_str());
        stub_.reset();
        mode_ = Mode::Crashed;
        return;
    }
    emuNow_ = t;
    mode_ = Mode::Stub;
}

void Chip::advanceEmulated(double now)
{
    emuNow_ = now;
    Bytes in;
    while (!rx_.empty() && rx_.front().t <= now) {
        in.push_back(rx_.front().b);
        rx_.pop_front();
    }
    if (!in.empty())
        emu_->send(in.data(), in.size());
    emu_->pump();
    const Emulator::End end = emu_->end();
    if (end == Emulator::End::Running)
        return;
    const std::string why = emu_->endReason();
    stopStub();
    busyUntil_ = std::max(busyUntil_, now);
    if (end == Emulator::End::Reset) {
        // A software reset keeps the latched boot mode [B1][B2][B3][B4].
        softwareReboot(now);
        return;
    }
    std::fprintf(stderr, "devsim: the emulated chip stopped: %s\n", why.c_str());
    mode_ = Mode::Crashed;
}

} // namespace devsim
