#include "chip.h"
#include "uart.h"

#include "stub_protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace devsim {

const char *modeName(Mode m)
{
    switch (m) {
    case Mode::Reset: return "reset";
    case Mode::Strapping: return "strapping";
    case Mode::Download: return "download";
    case Mode::Booting: return "booting";
    case Mode::Firmware: return "firmware";
    case Mode::BootFailed: return "boot-failed";
    case Mode::Crashed: return "crashed";
    }
    return "?";
}

namespace {

constexpr uint32_t kAppBaud = 115200;
constexpr size_t kMaxConsoleLine = 4096;

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(Bytes &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

uint8_t xorChecksum(const uint8_t *p, size_t n)
{
    uint8_t s = 0xEF;
    for (size_t i = 0; i < n; ++i)
        s ^= p[i];
    return s;
}

// A CRC-8 stands in for the factory check bytes of the efuse words; the host
// does not read them.
uint8_t crc8(const uint8_t *p, size_t n)
{
    uint8_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80) ? uint8_t((c << 1) ^ 0x07) : uint8_t(c << 1);
    }
    return c;
}

std::string banner(int bootMode)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "\r\n ets Jan  8 2013,rst cause:2, boot mode:(%d,6)\r\n\r\n", bootMode);
    return buf;
}

} // namespace

Chip::Chip(ChipConfig cfg, SpiFlash &flash) : m_cfg(std::move(cfg)), m_flash(flash)
{
    const auto &m = m_cfg.mac;
    uint8_t ouiSel = 0;
    bool legacyOui = true;
    if (m[0] == 0x18 && m[1] == 0xFE && m[2] == 0x34)
        ouiSel = 0;
    else if (m[0] == 0xAC && m[1] == 0xD0 && m[2] == 0x74)
        ouiSel = 1;
    else
        legacyOui = false;
    uint8_t tail[3] = {m[3], m[4], m[5]};
    uint8_t oui[3] = {m[0], m[1], m[2]};
    m_efuse[0] = uint32_t(m[5]) << 24 | uint32_t(crc8(tail, 3)) << 16 |
                 (m_cfg.variant == Variant::ESP8285 ? 0x10u : 0u);
    m_efuse[1] = uint32_t(ouiSel) << 16 | uint32_t(m[3]) << 8 | m[4];
    m_efuse[2] = legacyOui ? 0 : (uint32_t(crc8(oui, 3)) << 24 | 1u << 12);
    m_efuse[3] = legacyOui ? 0 : (uint32_t(m[0]) << 16 | uint32_t(m[1]) << 8 | m[2]);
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
        uartSend(banner(1) + "waiting for host\r\n", t, romBootBaud());
}

void Chip::bootFromFlash(double t, bool withBanner)
{
    resetRomState();
    const uint8_t *f = m_flash.data();
    const uint32_t size = m_flash.size();
    std::string text = withBanner ? banner(3) : std::string();
    if (size < 8 || f[0] != 0xE9) {
        if (withBanner)
            text += "ets_main.c \r\n";
        m_mode = Mode::BootFailed;
        if (!text.empty())
            uartSend(text, t, romBootBaud());
        return;
    }
    if (withBanner) {
        // The ROM reports each segment it copies out of the image.
        uint32_t pos = 8;
        int segments = f[1];
        for (int i = 0; i < segments && i < 16 && pos + 8 <= size; ++i) {
            uint32_t addr = le32(f + pos), len = le32(f + pos + 4);
            char line[80];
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

void Chip::hostWrite(const uint8_t *data, size_t len, double now)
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
        m_rx.push_back({t, b});
    }
}

void Chip::uartSend(const std::string &text, double t, double baud)
{
    uartSend(Bytes(text.begin(), text.end()), t, baud);
}

void Chip::uartSend(const Bytes &bytes, double t, double baud)
{
    if (bytes.empty())
        return;
    Bytes seen = resampleUart(bytes, baud, m_hostBaud);
    const double start = std::max(t, m_lastTxEnd);
    const double duration = m_cfg.pace ? bytes.size() * 10.0 / baud : 0.0;
    for (size_t i = 0; i < seen.size(); ++i)
        m_tx.push_back({start + duration * double(i + 1) / double(seen.size()), seen[i]});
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
    if (!m_rx.empty())
        t = std::min(t, std::max(m_rx.front().t, m_busyUntil));
    if (!m_tx.empty())
        t = std::min(t, m_tx.front().t);
    t = std::min(t, m_appStartAt);
    return t;
}

void Chip::advance(double now)
{
    for (;;) {
        double tStrap = m_strapPending ? m_enRise + kStrapWindow : kNever;
        double tRx = m_rx.empty() ? kNever : std::max(m_rx.front().t, m_busyUntil);
        double tApp = m_appStartAt;
        double t = std::min({tStrap, tRx, tApp});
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
    m_slip.reset();
    m_regs.clear();
    m_fixedUartBaud = 0;
    m_memActive = false;
    m_upload = RamUpload();
    m_flashActive = false;
}

void Chip::reply(uint8_t op, uint32_t value, uint8_t err, double t)
{
    Bytes p{ESP_DIR_RESPONSE, op, 2, 0};
    put32(p, value);
    p.push_back(err ? 1 : 0);
    p.push_back(err);
    m_busyUntil = std::max(m_busyUntil, t);
    uartSend(slipEncode(p), m_busyUntil, chipUartBaud());
}

void Chip::handlePacket(const Bytes &p, double t)
{
    if (p.size() < 8 || p[0] != ESP_DIR_REQUEST)
        return;
    const uint8_t op = p[1];
    const uint32_t len = p[2] | uint32_t(p[3]) << 8;
    const uint32_t chk = le32(p.data() + 4);
    const uint8_t *d = p.data() + 8;
    const size_t n = p.size() - 8;
    if (n != len) {
        if (op != ESP_SYNC)
            reply(op, 0, kErrInvalidMessage, t);
        return;
    }
    m_busyUntil = std::max(m_busyUntil, t);

    switch (op) {
    case ESP_SYNC: {
        static const uint8_t head[4] = {0x07, 0x07, 0x12, 0x20};
        if (n != 36 || std::memcmp(d, head, 4) != 0 ||
            std::any_of(d + 4, d + 36, [](uint8_t b) { return b != 0x55; }))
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
        m_upload.segments.push_back({m_memAddr, Bytes()});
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
        Bytes &seg = m_upload.segments.back().data;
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
    double c = 0;
    uint32_t sec = s;
    const uint32_t end = std::min<uint64_t>(uint64_t(s) + total, chipSectors);
    while (sec < end) {
        // Whole aligned 64 KiB blocks go as block erases, the rest sector-wise.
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
    if (addr >= kEfuse0 && addr < kEfuse0 + 16 && addr % 4 == 0)
        return m_efuse[(addr - kEfuse0) / 4];
    if (addr == kUartDateReg)
        return kUartDateValue;
    if (addr == kUartClkdivReg && !m_fixedUartBaud) {
        // The UART is clocked from twice the crystal while the ROM runs.
        double div = m_cfg.crystalMHz * 2e6 / chipUartBaud();
        return uint32_t(std::lround(div)) & 0xFFFFF;
    }
    auto it = m_regs.find(addr & ~3u);
    return it == m_regs.end() ? 0 : it->second;
}

void Chip::writeRegister(uint32_t addr, uint32_t value, uint32_t mask)
{
    addr &= ~3u;
    if ((addr >= kEfuse0 && addr < kEfuse0 + 16) || addr == kUartDateReg)
        return; // read-only
    uint32_t v = (readRegister(addr) & ~mask) | (value & mask);
    if (addr == kSpiCmd && (v & kSpiCmdUsr)) {
        runSpiUserCommand();
        v &= ~kSpiCmdUsr; // the controller clears the bit when done
    }
    if (addr == kUartClkdivReg) {
        uint32_t div = v & 0xFFFFF;
        m_fixedUartBaud = div ? uint32_t(m_cfg.crystalMHz * 2e6 / div) : 0;
    }
    m_regs[addr] = v;
}

void Chip::writeRam(uint32_t addr, const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        uint32_t a = addr + uint32_t(i);
        uint32_t &w = m_regs[a & ~3u];
        int sh = 8 * (a & 3);
        w = (w & ~(0xFFu << sh)) | (uint32_t(data[i]) << sh);
    }
}

void Chip::runSpiUserCommand()
{
    const uint32_t usr = readRegister(kSpiUsr);
    const uint32_t usr1 = readRegister(kSpiUsr1);
    const uint32_t usr2 = readRegister(kSpiUsr2);
    if (!(usr & 0x80000000u))
        return; // no command phase: nothing for the flash to act on
    const uint8_t cmd = uint8_t(usr2 & 0xFF);
    // Without separate length registers the bit counts live in USR1:
    // MISO bits - 1 in bits 8..16, MOSI bits - 1 in bits 17..25.
    const uint32_t mosiBits = (usr & 0x08000000u) ? ((usr1 >> 17) & 0x1FF) + 1 : 0;
    const uint32_t misoBits = (usr & 0x10000000u) ? ((usr1 >> 8) & 0x1FF) + 1 : 0;
    const size_t outLen = std::min<size_t>((mosiBits + 7) / 8, 64);
    const size_t inLen = std::min<size_t>((misoBits + 7) / 8, 64);
    Bytes out;
    for (size_t i = 0; i < outLen; ++i)
        out.push_back(uint8_t(readRegister(kSpiW0 + uint32_t(i / 4) * 4) >> (8 * (i % 4))));
    Bytes in = m_flash.transact(cmd, out, inLen);
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t &w = m_regs[kSpiW0 + uint32_t(i / 4) * 4];
        int sh = 8 * (i % 4);
        w = (w & ~(0xFFu << sh)) | (uint32_t(in[i]) << sh);
    }
}

void Chip::startRamCode(const RamUpload &upload, double t)
{
    (void)t;
    m_started.push_back(upload);
    m_mode = Mode::Crashed;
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
