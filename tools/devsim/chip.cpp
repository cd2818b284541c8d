#include "chip.h"
#include "uart.h"

#include "stub_host.h"
#include "stub_protocol.h"
#include "stub_record.h"

#include <QCryptographicHash>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace devsim {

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

namespace {

constexpr uint32_t kAppBaud = 115200;
// hal_tx on the chip returns once the rest fits the UART's transmit FIFO.
constexpr double kTxFifoBytes = 126;
constexpr size_t kMaxConsoleLine = 4096;

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

uint8_t xorChecksum(const uint8_t* p, size_t n)
{
    uint8_t s = 0xEF;
    for (size_t i = 0; i < n; ++i)
        s ^= p[i];
    return s;
}

// A CRC-8 stands in for the factory check bytes of the efuse words; the host
// does not read them.
uint8_t crc8(const uint8_t* p, size_t n)
{
    uint8_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80) ? uint8_t((c << 1) ^ 0x07) : uint8_t(c << 1);
    }
    return c;
}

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

struct Chip::StubRun {
    enum Exit { None, UserCode, Entry };
    stub_host* h = nullptr;
    double now = 0; // the stub's main loop is free from here on
    bool active = false; // it may have work: step it at `now`
    double baud = 115200; // its UART rate
    int exit = None; // set by a callback that leaves the stub
    uint32_t entry = 0;
    ~StubRun()
    {
        if (h)
            stub_host_destroy(h);
    }
};

struct Chip::Inflater {
    z_stream zs {};
    uint32_t offset = 0;
    uint32_t written = 0;
    bool done = false;
    Inflater() { inflateInit(&zs); }
    ~Inflater() { inflateEnd(&zs); }
};

Chip::~Chip() = default;

Chip::Chip(ChipConfig cfg, SpiFlash& flash)
    : m_cfg(std::move(cfg))
    , m_flash(flash)
{
    const auto& m = m_cfg.mac;
    uint8_t ouiSel = 0;
    bool legacyOui = true;
    if (m[0] == 0x18 && m[1] == 0xFE && m[2] == 0x34)
        ouiSel = 0;
    else if (m[0] == 0xAC && m[1] == 0xD0 && m[2] == 0x74)
        ouiSel = 1;
    else
        legacyOui = false;
    uint8_t tail[3] = { m[3], m[4], m[5] };
    uint8_t oui[3] = { m[0], m[1], m[2] };
    m_efuse[0]
        = uint32_t(m[5]) << 24 | uint32_t(crc8(tail, 3)) << 16 | (m_cfg.variant == Variant::ESP8285 ? 0x10u : 0u);
    m_efuse[1] = uint32_t(ouiSel) << 16 | uint32_t(m[3]) << 8 | m[4];
    m_efuse[2] = legacyOui ? 0 : (uint32_t(crc8(oui, 3)) << 24 | 1u << 12);
    m_efuse[3] = legacyOui ? 0 : (uint32_t(m[0]) << 16 | uint32_t(m[1]) << 8 | m[2]);

    if (m_cfg.flashId)
        m_flash.setJedecId(*m_cfg.flashId);

    // ESP32: MAC in words 1 and 2 (a check byte above it), an ESP32-D0WDQ6 of
    // revision 1 with both cores and Bluetooth; options override any word.
    uint8_t mac6[6] = { m[0], m[1], m[2], m[3], m[4], m[5] };
    m_efuse32[1] = uint32_t(m[2]) << 24 | uint32_t(m[3]) << 16 | uint32_t(m[4]) << 8 | m[5];
    m_efuse32[2] = uint32_t(crc8(mac6, 6)) << 16 | uint32_t(m[0]) << 8 | m[1];
    m_efuse32[3] = 1u << 15;
    for (const auto& [word, value] : m_cfg.efuse)
        if (word < kEsp32EfuseWords)
            m_efuse32[word] = value;
}

// ---------------------------------------------------------------- line side

double Chip::chipUartBaud() const
{
    switch (m_mode) {
    case Mode::Download:
        // The loader measured the host's rate (autobaud) unless a CLKDIV
        // write fixed the divider.
        return m_fixedUartBaud ? m_fixedUartBaud : m_hostBaud;
    case Mode::Firmware:
        return kAppBaud;
    case Mode::Stub:
        return m_stub ? m_stub->baud : m_hostBaud;
    default:
        return romBootBaud();
    }
}

void Chip::setHostBaud(uint32_t baud, double now)
{
    advance(now);
    if (baud)
        m_hostBaud = baud;
}

void Chip::setLines(bool dtr, bool rts, double now)
{
    advance(now);
    m_dtr = dtr;
    m_rts = rts;
    // Two-transistor auto-reset circuit: each line pulls the other's target
    // low only when it is asserted alone.
    bool en = !(rts && !dtr);
    m_gpio0 = !(dtr && !rts);
    if (m_en && !en)
        holdReset(now);
    else if (!m_en && en)
        releaseReset(now);
    m_en = en;
    if (m_strapPending && !m_gpio0 && now <= m_enRise + kStrapWindow)
        m_strapLowSeen = true;
}

void Chip::holdReset(double now)
{
    m_mode = Mode::Reset;
    m_strapPending = false;
    m_appStartAt = kNever;
    m_rx.clear();
    // Whatever had not left the chip's UART yet is lost.
    while (!m_tx.empty() && m_tx.back().t > now)
        m_tx.pop_back();
    m_lastTxEnd = std::min(m_lastTxEnd, now);
    m_lastRxEnd = std::min(m_lastRxEnd, now);
    m_busyUntil = now;
    resetRomState();
    m_consoleLine.clear();
}

void Chip::releaseReset(double t)
{
    m_mode = Mode::Strapping;
    m_strapPending = true;
    m_enRise = t;
    m_strapLowSeen = !m_gpio0;
    m_busyUntil = t;
}

void Chip::latchBootMode(double t)
{
    m_strapPending = false;
    m_latchedDownload = m_strapLowSeen;
    if (m_latchedDownload)
        startDownloadMode(t, true);
    else
        bootFromFlash(t, true);
}

void Chip::startDownloadMode(double t, bool withBanner)
{
    m_mode = Mode::Download;
    resetRomState();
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
    const uint8_t* f = m_flash.data();
    const uint32_t size = m_flash.size();
    std::string text = withBanner ? (isEsp32() ? esp32Banner(false) : banner(3)) : std::string();
    if (size < base + header || f[base] != 0xE9) {
        if (withBanner)
            text += isEsp32() ? "flash read err, 1000\r\n" : "ets_main.c \r\n";
        m_mode = Mode::BootFailed;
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
    m_mode = Mode::Booting;
    uartSend(text, t, romBootBaud());
    m_appStartAt = std::max(t, m_lastTxEnd);
}

void Chip::softwareReboot(double t)
{
    // The boot pins stay latched from the last EN reset, so a reboot requested
    // by command returns to the mode that reset chose.
    if (m_latchedDownload)
        startDownloadMode(t, true);
    else
        bootFromFlash(t, true);
}

void Chip::hostWrite(const uint8_t* data, size_t len, double now)
{
    advance(now);
    if (!m_en || len == 0)
        return; // a chip held in reset hears nothing
    Bytes bytes(data, data + len);
    if (m_mode != Mode::Download || m_fixedUartBaud)
        bytes = resampleUart(bytes, m_hostBaud, chipUartBaud());
    const double perByte = m_cfg.pace ? 10.0 / m_hostBaud : 0.0;
    for (uint8_t b : bytes) {
        double t = std::max(now, m_lastRxEnd) + perByte;
        m_lastRxEnd = t;
        m_rx.push_back({ t, b });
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
    Bytes seen = resampleUart(bytes, baud, m_hostBaud);
    const double start = std::max(t, m_lastTxEnd);
    const double duration = m_cfg.pace ? bytes.size() * 10.0 / baud : 0.0;
    for (size_t i = 0; i < seen.size(); ++i)
        m_tx.push_back({ start + duration * double(i + 1) / double(seen.size()), seen[i] });
    m_lastTxEnd = start + duration;
}

Bytes Chip::hostRead(double now)
{
    advance(now);
    Bytes out;
    while (!m_tx.empty() && m_tx.front().t <= now) {
        out.push_back(m_tx.front().b);
        m_tx.pop_front();
    }
    return out;
}

void Chip::purge(bool toChip, bool toHost, double now)
{
    advance(now);
    if (toChip) {
        while (!m_rx.empty() && m_rx.back().t > now)
            m_rx.pop_back();
        m_lastRxEnd = std::min(m_lastRxEnd, now);
    }
    if (toHost) {
        m_tx.clear();
        m_lastTxEnd = std::min(m_lastTxEnd, now);
    }
}

double Chip::nextEventTime() const
{
    double t = kNever;
    if (m_strapPending)
        t = std::min(t, m_enRise + kStrapWindow);
    if (m_mode == Mode::Stub) {
        if (!m_rx.empty())
            t = std::min(t, m_rx.front().t);
        if (m_stub->active)
            t = std::min(t, m_stub->now);
    } else if (!m_rx.empty()) {
        t = std::min(t, std::max(m_rx.front().t, m_busyUntil));
    }
    if (!m_tx.empty())
        t = std::min(t, m_tx.front().t);
    t = std::min(t, m_appStartAt);
    return t;
}

void Chip::advance(double now)
{
    for (;;) {
        if (m_mode == Mode::Stub && m_emu) {
            advanceEmulated(now);
            if (m_mode == Mode::Stub)
                break;
            continue; // the emulated chip reset or stopped
        }
        if (m_mode == Mode::Stub) {
            if (!advanceStub(now))
                break;
            continue;
        }
        double tStrap = m_strapPending ? m_enRise + kStrapWindow : kNever;
        double tRx = m_rx.empty() ? kNever : std::max(m_rx.front().t, m_busyUntil);
        double tApp = m_appStartAt;
        double t = std::min({ tStrap, tRx, tApp });
        if (t > now || t == kNever)
            break;
        if (t == tStrap) {
            latchBootMode(t);
        } else if (t == tApp) {
            m_appStartAt = kNever;
            m_mode = Mode::Firmware;
            m_consoleLine.clear();
        } else {
            uint8_t b = m_rx.front().b;
            m_rx.pop_front();
            processByte(b, t);
        }
    }
}

void Chip::processByte(uint8_t b, double t)
{
    switch (m_mode) {
    case Mode::Download:
        if (m_slip.feed(b))
            handlePacket(m_slip.packet(), t);
        break;
    case Mode::Firmware:
        consoleByte(b, t);
        break;
    default:
        break; // nobody listens
    }
}

// ---------------------------------------------------------------- ROM loader

void Chip::resetRomState()
{
    stopStub();
    m_stubFrameOpen = false;
    m_stubFrame.clear();
    m_inflater.reset();
    m_slip.reset();
    m_regs.clear();
    m_fixedUartBaud = 0;
    m_memActive = false;
    m_upload = RamUpload();
    m_flashActive = false;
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
    m_busyUntil = std::max(m_busyUntil, t);
    uartSend(slipEncode(p), m_busyUntil, chipUartBaud());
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
    m_busyUntil = std::max(m_busyUntil, t);
    switch (commandFault(p)) {
    case Fault::Fail:
        return reply(op, 0, op == ESP_FLASH_DATA || op == ESP_FLASH_DEFL_DATA ? kErrFlashWrite : kErrFailedAction, t);
    case Fault::Reset:
        return powerGlitch(t);
    case Fault::None:
        break;
    }
    if (isEsp32() && handleEsp32Packet(op, d, n, chk, t))
        return;

    switch (op) {
    case ESP_SYNC: {
        static const uint8_t head[4] = { 0x07, 0x07, 0x12, 0x20 };
        if (n != 36 || std::memcmp(d, head, 4) != 0 || std::any_of(d + 4, d + 36, [](uint8_t b) { return b != 0x55; }))
            return; // not a sync pattern: the ROM stays silent
        for (int i = 0; i < 8; ++i)
            reply(op, 0, 0, t);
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
        m_memActive = true;
        m_memSize = le32(d);
        m_memBlockSize = le32(d + 8);
        m_memAddr = le32(d + 12);
        m_upload.segments.push_back({ m_memAddr, Bytes() });
        return reply(op, 0, 0, t);
    case ESP_MEM_DATA: {
        if (n < 16 || le32(d) != n - 16)
            return reply(op, 0, kErrInvalidMessage, t);
        if (xorChecksum(d + 16, n - 16) != chk)
            return reply(op, 0, kErrBadChecksum, t);
        if (!m_memActive)
            return reply(op, 0, kErrFailedAction, t);
        uint64_t off = uint64_t(le32(d + 4)) * m_memBlockSize;
        if (off + (n - 16) > m_memSize)
            return reply(op, 0, kErrFailedAction, t);
        Bytes& seg = m_upload.segments.back().data;
        if (seg.size() < off + (n - 16))
            seg.resize(off + (n - 16), 0);
        std::copy(d + 16, d + n, seg.begin() + off);
        writeRam(uint32_t(m_memAddr + off), d + 16, n - 16);
        return reply(op, 0, 0, t);
    }
    case ESP_MEM_END: {
        if (n != 8)
            return reply(op, 0, kErrInvalidMessage, t);
        m_memActive = false;
        if (le32(d) != 0) {
            m_upload = RamUpload();
            return reply(op, 0, 0, t); // no entry point: stay in the loader
        }
        // The ROM jumps straight to the entry point; its reply does not make
        // it out reliably, so none is sent here.
        RamUpload up = m_upload;
        up.entry = le32(d + 4);
        m_upload = RamUpload();
        startRamCode(up, t);
        return;
    }
    case ESP_FLASH_BEGIN: {
        if (n != 16)
            return reply(op, 0, kErrInvalidMessage, t);
        uint32_t eraseSize = le32(d), blockSize = le32(d + 8), offset = le32(d + 12);
        if (uint64_t(offset) + eraseSize > m_flash.size())
            return reply(op, 0, kErrFailedAction, t);
        double c = romEraseForBegin(eraseSize, offset);
        m_flashActive = true;
        m_flashBlockSize = blockSize;
        m_flashOffset = offset;
        return reply(op, 0, 0, t + cost(c));
    }
    case ESP_FLASH_DATA: {
        if (n < 16 || le32(d) != n - 16)
            return reply(op, 0, kErrInvalidMessage, t);
        if (xorChecksum(d + 16, n - 16) != chk)
            return reply(op, 0, kErrBadChecksum, t);
        if (!m_flashActive)
            return reply(op, 0, kErrFailedAction, t);
        uint64_t addr = m_flashOffset + uint64_t(le32(d + 4)) * m_flashBlockSize;
        if (addr + (n - 16) > m_flash.size())
            return reply(op, 0, kErrFlashWrite, t);
        double c = m_flash.program(uint32_t(addr), d + 16, n - 16);
        return reply(op, 0, 0, t + cost(c));
    }
    case ESP_FLASH_END: {
        if (n != 4)
            return reply(op, 0, kErrInvalidMessage, t);
        m_flashActive = false;
        bool reboot = le32(d) == 0;
        reply(op, 0, 0, t);
        double after = m_lastTxEnd;
        if (reboot) {
            softwareReboot(after);
        } else {
            // Leave the loader and run the application in flash, without the
            // ROM's boot text.
            bootFromFlash(after, false);
            if (m_mode == Mode::Booting) {
                m_appStartAt = kNever;
                m_mode = Mode::Firmware;
            }
        }
        return;
    }
    case ESP_SPI_SET_PARAMS:
        // The ROM copies the parameters into its flash descriptor; the model's
        // flash keeps its real geometry.
        if (n != 24)
            return reply(op, 0, kErrInvalidMessage, t);
        return reply(op, 0, 0, t);
    default:
        // ESP_SPI_ATTACH (the ESP8266 ROM attaches the flash on flash-begin
        // and has no such command), baud change, compressed writes, MD5, the
        // stub's own commands and anything unknown.
        return reply(op, 0, kErrInvalidMessage, t);
    }
}

// The ESP8266 ROM's flash-begin erases more than asked: for n sectors at start
// sector s it first erases the "head" sectors up to the next 64 KiB boundary
// (at most n of them) one by one, and then still erases n sectors counted from
// s + head, so the head is counted twice and head + n sectors go in total.
// Hosts compensate by asking for less; a host that sends the plain size loses
// data behind the range it writes. Sectors past the end of the chip are skipped.
double Chip::romEraseForBegin(uint32_t eraseSize, uint32_t offset)
{
    const uint32_t n = (uint64_t(eraseSize) + kSectorSize - 1) / kSectorSize;
    const uint32_t s = offset / kSectorSize;
    const uint32_t head = std::min<uint32_t>(16 - s % 16, n);
    const uint32_t total = head + n;
    const uint32_t chipSectors = m_flash.size() / kSectorSize;
    return eraseSectors(s, static_cast<uint32_t>(std::min<uint64_t>(uint64_t(s) + total, chipSectors)));
}

// Erases sectors [sec, end): whole aligned 64 KiB blocks as block erases, the rest
// sector-wise; returns the time it costs.
double Chip::eraseSectors(uint32_t sec, uint32_t end)
{
    double c = 0;
    while (sec < end) {
        if (sec % 16 == 0 && sec + 16 <= end) {
            c += m_flash.eraseBlock(sec / 16);
            sec += 16;
        } else {
            c += m_flash.eraseSector(sec);
            ++sec;
        }
    }
    return c;
}

uint32_t Chip::readRegister(uint32_t addr) const
{
    if (isEsp32()) {
        if (addr >= kEsp32EfuseBase && addr < kEsp32EfuseBase + 4 * kEsp32EfuseWords && addr % 4 == 0)
            return m_efuse32[(addr - kEsp32EfuseBase) / 4];
        if (addr == kUartDateReg)
            return kEsp32DateValue;
    } else {
        if (addr >= kEfuse0 && addr < kEfuse0 + 16 && addr % 4 == 0)
            return m_efuse[(addr - kEfuse0) / 4];
        if (addr == kUartDateReg)
            return kUartDateValue;
    }
    if (addr == clkdivReg()) {
        // The divider that gives the UART's current rate (its integer part).
        double div = uartClock() / chipUartBaud();
        return uint32_t(std::lround(div)) & 0xFFFFF;
    }
    auto it = m_regs.find(addr & ~3u);
    if (it != m_regs.end())
        return it->second;
    auto preset = m_cfg.presetRegs.find(addr & ~3u);
    return preset == m_cfg.presetRegs.end() ? 0 : preset->second;
}

void Chip::writeRegister(uint32_t addr, uint32_t value, uint32_t mask)
{
    addr &= ~3u;
    if (addr == kUartDateReg)
        return; // read-only
    if (isEsp32() ? (addr >= kEsp32EfuseBase && addr < kEsp32EfuseBase + 4 * kEsp32EfuseWords)
                  : (addr >= kEfuse0 && addr < kEfuse0 + 16))
        return; // efuses are burnt, not written
    const SpiLayout spi = spiLayout();
    uint32_t v = (readRegister(addr) & ~mask) | (value & mask);
    if (addr == spi.base && (v & kSpiCmdUsr)) {
        runSpiUserCommand(spi);
        v &= ~kSpiCmdUsr; // the controller clears the bit when done
    }
    if (addr == clkdivReg()) {
        uint32_t div = v & 0xFFFFF;
        if (m_mode == Mode::Stub && m_stub) {
            if (div)
                m_stub->baud = uartClock() / div;
        } else {
            m_fixedUartBaud = div ? uint32_t(uartClock() / div) : 0;
        }
    }
    m_regs[addr] = v;
}

uint32_t Chip::clkdivReg() const
{
    return isEsp32() ? kEsp32UartClkdivReg : kUartClkdivReg;
}

Chip::SpiLayout Chip::spiLayout() const
{
    if (isEsp32())
        return { kEsp32SpiBase, kEsp32SpiW0, true };
    return { kSpiBase, kSpiW0, false };
}

void Chip::writeRam(uint32_t addr, const uint8_t* data, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        uint32_t a = addr + uint32_t(i);
        uint32_t& w = m_regs[a & ~3u];
        int sh = 8 * (a & 3);
        w = (w & ~(0xFFu << sh)) | (uint32_t(data[i]) << sh);
    }
}

void Chip::runSpiUserCommand(const SpiLayout& spi)
{
    const uint32_t usr = readRegister(spi.base + 0x1C);
    const uint32_t usr1 = readRegister(spi.base + 0x20);
    const uint32_t usr2 = readRegister(spi.base + 0x24);
    if (!(usr & 0x80000000u))
        return; // no command phase: nothing for the flash to act on
    const uint8_t cmd = uint8_t(usr2 & 0xFF);
    uint32_t mosiBits = 0, misoBits = 0;
    if (spi.dlenRegs) {
        // Separate length registers hold the bit counts minus one.
        if (usr & 0x08000000u)
            mosiBits = (readRegister(spi.base + 0x28) & 0xFFFFFF) + 1;
        if (usr & 0x10000000u)
            misoBits = (readRegister(spi.base + 0x2C) & 0xFFFFFF) + 1;
    } else {
        // Without them the counts live in USR1: MISO bits - 1 in bits 8..16,
        // MOSI bits - 1 in bits 17..25.
        if (usr & 0x08000000u)
            mosiBits = ((usr1 >> 17) & 0x1FF) + 1;
        if (usr & 0x10000000u)
            misoBits = ((usr1 >> 8) & 0x1FF) + 1;
    }
    const size_t outLen = std::min<size_t>((mosiBits + 7) / 8, 64);
    const size_t inLen = std::min<size_t>((misoBits + 7) / 8, 64);
    Bytes out;
    for (size_t i = 0; i < outLen; ++i)
        out.push_back(uint8_t(readRegister(spi.w0 + uint32_t(i / 4) * 4) >> (8 * (i % 4))));
    Bytes in = m_flash.transact(cmd, out, inLen);
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t& w = m_regs[spi.w0 + uint32_t(i / 4) * 4];
        int sh = 8 * (i % 4);
        w = (w & ~(0xFFu << sh)) | (uint32_t(in[i]) << sh);
    }
}

// ---------------------------------------------------------------- ESP32 ROM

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
        if (uint64_t(offset) + eraseSize > m_flash.size())
            return reply(op, 0, kErrFailedAction, t), true;
        double c = romEraseRange(offset, eraseSize);
        m_inflater.reset();
        m_flashActive = true;
        m_flashBlockSize = blockSize;
        m_flashOffset = offset;
        return reply(op, 0, 0, t + cost(c)), true;
    }
    case ESP_FLASH_DEFL_BEGIN: {
        if (n != 16)
            return reply(op, 0, kErrInvalidMessage, t), true;
        uint32_t writeSize = le32(d), offset = le32(d + 12);
        if (uint64_t(offset) + writeSize > m_flash.size())
            return reply(op, 0, kErrFailedAction, t), true;
        double c = romEraseRange(offset, writeSize);
        m_flashActive = false;
        m_inflater = std::make_unique<Inflater>();
        m_inflater->offset = offset;
        return reply(op, 0, 0, t + cost(c)), true;
    }
    case ESP_FLASH_DEFL_DATA: {
        if (n < 16 || le32(d) != n - 16)
            return reply(op, 0, kErrInvalidMessage, t), true;
        if (xorChecksum(d + 16, n - 16) != chk)
            return reply(op, 0, kErrBadChecksum, t), true;
        if (!m_inflater)
            return reply(op, 0, kErrFailedAction, t), true;
        double c = 0;
        uint8_t err = inflateInto(d + 16, n - 16, c);
        return reply(op, 0, err, t + cost(c)), true;
    }
    case ESP_FLASH_DEFL_END:
    case ESP_FLASH_END: {
        if (n != 4)
            return reply(op, 0, kErrInvalidMessage, t), true;
        if (op == ESP_FLASH_DEFL_END && !m_inflater)
            return reply(op, 0, kErrFailedAction, t), true;
        m_inflater.reset();
        m_flashActive = false;
        reply(op, 0, 0, t);
        double after = m_lastTxEnd;
        if (le32(d) == 0) {
            softwareReboot(after);
        } else {
            bootFromFlash(after, false);
            if (m_mode == Mode::Booting) {
                m_appStartAt = kNever;
                m_mode = Mode::Firmware;
            }
        }
        return true;
    }
    case ESP_SPI_FLASH_MD5: {
        if (n != 16)
            return reply(op, 0, kErrInvalidMessage, t), true;
        uint32_t addr = le32(d), size = le32(d + 4);
        if (uint64_t(addr) + size > m_flash.size())
            return reply(op, 0, kErrFlashRead, t), true;
        QByteArray hex = QCryptographicHash::hash(
            QByteArray::fromRawData(reinterpret_cast<const char*>(m_flash.data() + addr), int(size)),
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
        m_fixedUartBaud = baud;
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
    Inflater& in = *m_inflater;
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
            if (addr + got > m_flash.size())
                return kErrFlashWrite;
            c += m_flash.program(uint32_t(addr), buf, got);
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

// ---------------------------------------------------------------- flasher stub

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

} // namespace

double Chip::uartClock() const
{
    // The ESP8266 ROM clocks the UART from twice the crystal, the ESP32's
    // from the crystal itself.
    return m_cfg.crystalMHz * (isEsp32() ? 1e6 : 2e6);
}

void Chip::startRamCode(const RamUpload& upload, double t)
{
    m_started.push_back(upload);
    const stub_record* rec = stubRecordFor(m_cfg.variant);
    if (!rec || !uploadIsRecord(upload, *rec)) {
        m_mode = Mode::Crashed; // anything but the shipped stub: nothing answers
        return;
    }
    if (m_cfg.emulator.enabled && !isEsp32()) {
        startEmulated(upload, t);
        return;
    }

    stub_host_callbacks cb {};
    cb.user = this;
    cb.flash_op
        = [](void* u, stub_host_flash_op op, uint32_t, uint32_t len) { static_cast<Chip*>(u)->stubFlashOp(op, len); };
    cb.change_baud = [](void* u, uint32_t nb, uint32_t ob) { static_cast<Chip*>(u)->stubChangeBaud(nb, ob); };
    cb.read_reg = [](void* u, uint32_t a) { return static_cast<Chip*>(u)->readRegister(a); };
    cb.write_reg = [](void* u, uint32_t a, uint32_t v) { static_cast<Chip*>(u)->writeRegister(a, v, 0xFFFFFFFFu); };
    cb.mem_write = [](void* u, uint32_t a, const uint8_t* d, uint32_t n) { static_cast<Chip*>(u)->writeRam(a, d, n); };
    cb.run_entry = [](void* u, uint32_t e) { static_cast<Chip*>(u)->stubLeave(StubRun::Entry, e); };
    cb.run_user_code = [](void* u) { static_cast<Chip*>(u)->stubLeave(StubRun::UserCode, 0); };
    cb.delay_us = [](void* u, uint32_t us) {
        Chip* c = static_cast<Chip*>(u);
        c->stubFlushOutput();
        c->m_stub->now += us / 1e6;
    };

    auto run = std::make_unique<StubRun>();
    run->baud = chipUartBaud(); // the ROM's rate carries over
    run->now = t;
    run->h = stub_host_create(m_flash.mutableData(), m_flash.size(), &cb);
    if (!run->h) {
        m_mode = Mode::Crashed;
        return;
    }
    m_stub = std::move(run);
    m_mode = Mode::Stub;
    stub_host_start(m_stub->h);
    stubFlushOutput();
    m_stub->active = true;
}

void Chip::stopStub()
{
    m_emu.reset();
    m_stub.reset();
}

bool Chip::advanceStub(double now)
{
    StubRun& s = *m_stub;
    const double tRx = m_rx.empty() ? kNever : m_rx.front().t;
    const double tStep = s.active ? s.now : kNever;
    const double t = std::min(tRx, tStep);
    if (t > now || t == kNever)
        return false;
    if (tRx <= tStep) {
        // The receive interrupt takes the byte whatever the main loop does.
        uint8_t b = m_rx.front().b;
        m_rx.pop_front();
        if (m_cfg.failOp >= 0 || m_cfg.resetDuringWrite) {
            stubFeedFiltered(b, tRx);
            if (m_mode != Mode::Stub)
                return true; // the chip reset under the stub
        } else {
            stub_host_feed(s.h, &b, 1);
        }
        if (m_mode == Mode::Stub)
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
    StubRun& s = *m_stub;
    const int did = stub_host_step(s.h);
    stubFlushOutput();
    if (!did)
        s.active = false; // idle until the next byte arrives
    if (s.exit == StubRun::None)
        return;
    const double at = s.now;
    const int how = s.exit;
    const uint32_t entry = s.entry;
    stopStub();
    m_busyUntil = std::max(m_busyUntil, at);
    if (how == StubRun::UserCode) {
        // A system reset: the boot pins are sampled again.
        m_latchedDownload = !m_gpio0;
        if (m_latchedDownload)
            startDownloadMode(at, true);
        else
            bootFromFlash(at, true);
    } else {
        RamUpload up;
        up.entry = entry;
        m_started.push_back(up);
        m_mode = Mode::Crashed;
    }
}

void Chip::stubFlushOutput()
{
    StubRun& s = *m_stub;
    if (stubFlushOutput(s.now) && m_cfg.pace)
        s.now = std::max(s.now, m_lastTxEnd - kTxFifoBytes * 10.0 / s.baud);
}

bool Chip::stubFlushOutput(double t)
{
    StubRun& s = *m_stub;
    size_t n = stub_host_output_pending(s.h);
    if (!n)
        return false;
    Bytes out(n);
    stub_host_take_output(s.h, out.data(), n);
    uartSend(out, t, s.baud);
    return true;
}

void Chip::stubFlashOp(int op, uint32_t len)
{
    // Output queued before the operation leaves while it runs.
    stubFlushOutput();
    const FlashTiming& ft = m_flash.timing;
    double c = 0;
    switch (op) {
    case STUB_HOST_FLASH_WRITE:
        c = ft.pageProgram * std::max(1.0, std::ceil(len / double(kPageSize)));
        break;
    case STUB_HOST_FLASH_ERASE_SECTOR:
        c = ft.sectorErase;
        break;
    case STUB_HOST_FLASH_ERASE_BLOCK:
        c = ft.blockErase;
        break;
    case STUB_HOST_FLASH_ERASE_CHIP:
        c = ft.chipErasePer4MB * m_flash.size() / double(4u << 20);
        break;
    default:
        break; // reads run at the SPI clock: not worth charging
    }
    m_stub->now += cost(c);
}

void Chip::stubChangeBaud(uint32_t newBaud, uint32_t oldBaud)
{
    StubRun& s = *m_stub;
    stubFlushOutput();
    if (!newBaud)
        return;
    if (!oldBaud)
        oldBaud = 115200;
    // The reply leaves at the old rate (FIFO empty plus two character times),
    // then the divider is scaled by old/new, as the stub does on the chip.
    s.now = std::max(s.now, m_lastTxEnd) + cost(20.0 / oldBaud);
    const double clk = uartClock();
    const uint64_t div = uint64_t(std::lround(clk / s.baud));
    const uint64_t nd = (div * oldBaud + newBaud / 2) / newBaud;
    if (nd)
        s.baud = clk / double(nd);
}

void Chip::stubLeave(int how, uint32_t entry)
{
    StubRun& s = *m_stub;
    stubFlushOutput();
    s.now = std::max(s.now, m_lastTxEnd); // waits for the transmitter to drain
    s.exit = how;
    s.entry = entry;
}

// ---------------------------------------------------------------- injected faults

void Chip::restartFaults()
{
    m_failOpSeen = 0;
    m_dataBlocksSeen = 0;
}

Chip::Fault Chip::commandFault(const Bytes& packet)
{
    if (packet.size() < 2 || packet[0] != ESP_DIR_REQUEST)
        return Fault::None;
    const uint8_t op = packet[1];
    if (m_cfg.resetDuringWrite && (op == ESP_FLASH_DATA || op == ESP_FLASH_DEFL_DATA)
        && ++m_dataBlocksSeen == m_cfg.resetDuringWrite)
        return Fault::Reset;
    if (m_cfg.failOp == op && ++m_failOpSeen == m_cfg.failNth)
        return Fault::Fail;
    return Fault::None;
}

// A supply dip: the chip restarts as after an EN pulse, with the boot pins as
// they are now (released lines boot the flash; GPIO0 held low, the loader).
// Whatever was in RAM, the stub included, is gone.
void Chip::powerGlitch(double t)
{
    holdReset(t);
    m_latchedDownload = !m_gpio0;
    if (m_latchedDownload)
        startDownloadMode(t, true);
    else
        bootFromFlash(t, true);
}

// With command faults on, the stub gets each frame only once it is complete,
// so a frame can be answered with a failure or end in a reset instead.
void Chip::stubFeedFiltered(uint8_t b, double t)
{
    if (b != 0xC0) {
        if (m_stubFrameOpen)
            m_stubFrame.push_back(b);
        else
            stub_host_feed(m_stub->h, &b, 1); // noise between frames
        return;
    }
    if (!m_stubFrameOpen || m_stubFrame.size() <= 1) {
        if (m_stubFrameOpen)
            stub_host_feed(m_stub->h, m_stubFrame.data(), m_stubFrame.size());
        m_stubFrameOpen = true;
        m_stubFrame.assign(1, 0xC0);
        return;
    }
    m_stubFrame.push_back(0xC0);
    Bytes frame;
    frame.swap(m_stubFrame);
    m_stubFrameOpen = false;
    SlipDecoder dec;
    Bytes packet;
    for (uint8_t c : frame)
        if (dec.feed(c))
            packet = dec.packet();
    switch (commandFault(packet)) {
    case Fault::None:
        stub_host_feed(m_stub->h, frame.data(), frame.size());
        break;
    case Fault::Fail: {
        Bytes r { ESP_DIR_RESPONSE, packet[1], 2, 0, 0, 0, 0, 0, 1, STUB_ERR_FAILED_SPI_OP };
        uartSend(slipEncode(r), std::max(t, m_stub->now), m_stub->baud);
        break;
    }
    case Fault::Reset:
        powerGlitch(t);
        break;
    }
}

// ---------------------------------------------------------------- application

void Chip::consoleByte(uint8_t b, double t)
{
    if (b != '\n') {
        if (m_consoleLine.size() < kMaxConsoleLine)
            m_consoleLine.push_back(char(b));
        return;
    }
    std::string line;
    line.swap(m_consoleLine);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line == "IPAddress1") {
        uartSend("IPAddress1 = (" + m_cfg.ip + ")\r\n", t, kAppBaud);
    } else if (line.rfind("backlog", 0) == 0) {
        if (m_cfg.consoleLine)
            m_cfg.consoleLine(line);
    }
}

} // namespace devsim

// ---------------------------------------------------------------- emulated stub

namespace devsim {

std::vector<Emulator::Wait> Chip::waitFds() const
{
    return m_emu ? m_emu->waitFds() : std::vector<Emulator::Wait> {};
}

void Chip::startEmulated(const RamUpload& upload, double t)
{
    auto run = std::make_unique<StubRun>(); // no host build: only the line rate
    run->baud = chipUartBaud(); // the ROM's rate carries over
    run->now = t;
    Emulator::Hooks hooks;
    hooks.readReg = [this](uint32_t a) { return readRegister(a); };
    hooks.writeReg = [this](uint32_t a, uint32_t v) { writeRegister(a, v, 0xFFFFFFFFu); };
    hooks.getDivider = [this]() { return uint32_t(std::lround(uartClock() / m_stub->baud)); };
    hooks.setDivider = [this](uint32_t div) {
        if (div)
            m_stub->baud = uartClock() / div;
    };
    hooks.output = [this](const Bytes& b) { uartSend(b, m_emuNow, m_stub->baud); };
    std::string error;
    m_stub = std::move(run);
    m_emu = Emulator::start(m_cfg.emulator, upload, std::move(hooks), error);
    if (!m_emu) {
        std::fprintf(stderr, "devsim: cannot emulate the stub: %s\n", error.c_str());
        m_stub.reset();
        m_mode = Mode::Crashed;
        return;
    }
    m_emuNow = t;
    m_mode = Mode::Stub;
}

void Chip::advanceEmulated(double now)
{
    m_emuNow = now;
    Bytes in;
    while (!m_rx.empty() && m_rx.front().t <= now) {
        in.push_back(m_rx.front().b);
        m_rx.pop_front();
    }
    if (!in.empty())
        m_emu->send(in.data(), in.size());
    m_emu->pump();
    const Emulator::End end = m_emu->end();
    if (end == Emulator::End::Running)
        return;
    const std::string why = m_emu->endReason();
    stopStub();
    m_busyUntil = std::max(m_busyUntil, now);
    if (end == Emulator::End::Reset) {
        // A system reset: the boot pins are sampled again.
        m_latchedDownload = !m_gpio0;
        if (m_latchedDownload)
            startDownloadMode(now, true);
        else
            bootFromFlash(now, true);
        return;
    }
    std::fprintf(stderr, "devsim: the emulated chip stopped: %s\n", why.c_str());
    m_mode = Mode::Crashed;
}

} // namespace devsim
