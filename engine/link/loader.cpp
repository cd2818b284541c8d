#include "link/loader.h"

#include "commands/signalwrapper.h"
#include "link/clock.h"
#include "link/console.h"
#include "link/errors.h"
#include "stub_protocol.h"
#include "stub_record.h"

#include <QCryptographicHash>
#include <algorithm>
#include <cmath>

namespace romflash {

QByteArray packU32(std::initializer_list<uint32_t> words)
{
    QByteArray out;
    out.reserve(static_cast<int>(words.size() * 4));
    for (uint32_t w : words) {
        out.append(static_cast<char>(w & 0xFF));
        out.append(static_cast<char>((w >> 8) & 0xFF));
        out.append(static_cast<char>((w >> 16) & 0xFF));
        out.append(static_cast<char>((w >> 24) & 0xFF));
    }
    return out;
}

uint32_t unpackU32(const QByteArray& data, int offset)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData()) + offset;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// ---------------------------------------------------------------- SLIP reader

void SlipReader::invalid(const std::string& message)
{
    // Whatever is waiting now belongs to the broken stream: read and drop it.
    const bool tracing = traceOn_();
    if (tracing)
        trace_("Read invalid data: " + HexFormatter(pending_).str());
    const size_t waiting = port_->inWaiting();
    const QByteArray rest = waiting ? port_->read(waiting) : QByteArray();
    if (tracing)
        trace_("Remaining data in serial buffer: " + HexFormatter(rest).str());
    partial_.reset();
    inEscape_ = false;
    pending_.clear();
    pendingPos_ = 0;
    throw FatalError(message);
}

QByteArray SlipReader::next()
{
    for (;;) {
        if (pendingPos_ >= pending_.size()) {
            const size_t waiting = port_->inWaiting();
            pending_ = port_->read(waiting ? waiting : 1);
            pendingPos_ = 0;
            if (pending_.isEmpty()) {
                const char* what = partial_ ? "content" : "header";
                if (traceOn_())
                    trace_(strfmt("Timed out waiting for packet %s", what));
                partial_.reset();
                inEscape_ = false;
                throw FatalError(strfmt("Timed out waiting for packet %s", what));
            }
            if (traceOn_())
                trace_(strfmt("Read %d bytes: %s", pending_.size(), HexFormatter(pending_).str().c_str()));
        }
        while (pendingPos_ < pending_.size()) {
            const auto b = static_cast<unsigned char>(pending_[pendingPos_++]);
            if (!partial_) {
                if (b == 0xC0)
                    partial_ = QByteArray();
                else
                    invalid(strfmt("Invalid head of packet (0x%02X)", b));
            } else if (inEscape_) {
                inEscape_ = false;
                if (b == 0xDC)
                    partial_->append(char(0xC0));
                else if (b == 0xDD)
                    partial_->append(char(0xDB));
                else
                    invalid(strfmt("Invalid SLIP escape (0xdb, 0x%02X)", b));
            } else if (b == 0xDB) {
                inEscape_ = true;
            } else if (b == 0xC0) {
                QByteArray packet = std::move(*partial_);
                partial_.reset();
                if (traceOn_())
                    trace_("Received full packet: " + HexFormatter(packet).str());
                return packet;
            } else {
                partial_->append(static_cast<char>(b));
            }
        }
    }
}

// ---------------------------------------------------------------- construction

ESPLoader::ESPLoader(const std::string& port, int baud, bool traceEnabled)
    : port_(SerialPort::open(port))
{
    port_->setTimeout(STANDING_READ_TIMEOUT);
    init(baud, traceEnabled);
}

ESPLoader::ESPLoader(std::shared_ptr<SerialPort> port, int baud, bool traceEnabled)
    : port_(std::move(port))
{
    init(baud, traceEnabled);
}

ESPLoader::ESPLoader(TakeOver, ESPLoader& rom)
    : port_(rom.port_)
    , traceEnabled_(rom.traceEnabled_)
{
    reader_ = std::make_unique<SlipReader>(
        port_.get(), [this] { return traceEnabled_; }, [this](const std::string& m) { trace(m); });
    flush_input();
}

void ESPLoader::init(int baud, bool traceEnabled)
{
    reader_ = std::make_unique<SlipReader>(
        port_.get(), [this] { return traceEnabled_; }, [this](const std::string& m) { trace(m); });
    _set_port_baudrate(baud);
    traceEnabled_ = traceEnabled;
    port_->setWriteTimeout(DEFAULT_SERIAL_WRITE_TIMEOUT);
}

void ESPLoader::_set_port_baudrate(int baud)
{
    try {
        port_->setBaudrate(baud);
    } catch (const SerialError&) {
        throw FatalError(strfmt("Failed to set baud rate %d. The driver may not support this rate.", baud));
    }
}

void ESPLoader::trace(const std::string& message)
{
    if (!traceEnabled_)
        return;
    const double now = monotonicSeconds();
    const double delta = lastTrace_ ? now - *lastTrace_ : 0.0;
    println(strfmt("TRACE +%.3f ", delta) + message);
    lastTrace_ = now;
}

void ESPLoader::write(const QByteArray& packet)
{
    QByteArray frame;
    frame.reserve(packet.size() + 8);
    frame.append(char(0xC0));
    for (char c : packet) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0xDB)
            frame.append("\xDB\xDD", 2);
        else if (b == 0xC0)
            frame.append("\xDB\xDC", 2);
        else
            frame.append(c);
    }
    frame.append(char(0xC0));
    ROMFLASH_TRACE(*this, "Write %d bytes: %s", frame.size(), HexFormatter(frame).str().c_str());
    port_->write(frame);
}

QByteArray ESPLoader::read()
{
    if (!unread_.empty()) {
        QByteArray p = unread_.front();
        unread_.erase(unread_.begin());
        return p;
    }
    return reader_->next();
}

void ESPLoader::flush_input()
{
    port_->resetInputBuffer();
    unread_.clear();
    reader_ = std::make_unique<SlipReader>(
        port_.get(), [this] { return traceEnabled_; }, [this](const std::string& m) { trace(m); });
}

// ---------------------------------------------------------------- command exchange

uint8_t ESPLoader::checksum(const QByteArray& data, uint8_t state)
{
    for (char c : data)
        state ^= static_cast<uint8_t>(c);
    return state;
}

double ESPLoader::timeout_per_mb(double secondsPerMb, uint32_t sizeBytes)
{
    const double result = secondsPerMb * (static_cast<double>(sizeBytes) / 1e6);
    return result < DEFAULT_TIMEOUT ? DEFAULT_TIMEOUT : result;
}

int ESPLoader::_mask_to_shift(uint32_t mask)
{
    int shift = 0;
    while (mask && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

namespace {
// Restores the port's read timeout when a command ends, however it ends.
class TimeoutGuard {
public:
    TimeoutGuard(SerialPort& port, double timeout)
        : port_(port)
        , saved_(port.timeout())
    {
        const double capped = std::min(timeout, MAX_TIMEOUT);
        if (!saved_ || *saved_ != capped) {
            port_.setTimeout(capped);
            changed_ = true;
        }
    }
    ~TimeoutGuard()
    {
        if (changed_) {
            try {
                port_.setTimeout(saved_);
            } catch (...) {
            }
        }
    }

private:
    SerialPort& port_;
    std::optional<double> saved_;
    bool changed_ = false;
};
} // namespace

std::optional<CommandResponse> ESPLoader::command(
    std::optional<uint8_t> op, const QByteArray& data, uint32_t chk, bool waitResponse, double timeout)
{
    TimeoutGuard guard(*port_, timeout);
    if (op) {
        ROMFLASH_TRACE(*this, "command op=0x%02x data len=%d wait_response=%d timeout=%.3f data=%s", *op, data.size(),
            waitResponse ? 1 : 0, timeout, HexFormatter(data).str().c_str());
        QByteArray pkt;
        pkt.reserve(8 + data.size());
        pkt.append(char(ESP_DIR_REQUEST));
        pkt.append(static_cast<char>(*op));
        pkt.append(static_cast<char>(data.size() & 0xFF));
        pkt.append(static_cast<char>((data.size() >> 8) & 0xFF));
        pkt.append(packU32({ chk }));
        pkt.append(data);
        write(pkt);
    }
    if (!waitResponse)
        return std::nullopt;
    for (int retry = 0; retry < 100; ++retry) {
        const QByteArray p = read();
        const bool isResponse = p.size() >= 8 && static_cast<uint8_t>(p[0]) == ESP_DIR_RESPONSE;
        if (!isResponse && op && *op == ESP_MEM_END) {
            // The code we jumped to is already talking before the ROM answered: its
            // first packet (the stub's greeting) is for the caller's next read.
            unread_.push_back(p);
            throw FatalError("Timed out waiting for packet header");
        }
        if (!isResponse)
            continue;
        const auto respOp = static_cast<uint8_t>(p[1]);
        if (!op || respOp == *op)
            return CommandResponse { unpackU32(p, 4), p.mid(8) };
    }
    throw FatalError("Response doesn't match request");
}

CommandResponse ESPLoader::check_command(
    const std::string& opDescription, uint8_t op, const QByteArray& data, uint32_t chk, double timeout)
{
    CommandResponse r = *command(op, data, chk, true, timeout);
    const int statusLen = STATUS_BYTES_LENGTH();
    if (r.data.size() < statusLen)
        throw FatalError(
            strfmt("Failed to %s. Only got %d byte status response.", opDescription.c_str(), r.data.size()));
    const QByteArray status = r.data.right(statusLen);
    if (status[0] != 0)
        throw FatalError::WithResult("Failed to " + opDescription, status);
    r.data.chop(statusLen);
    return r;
}

void ESPLoader::requireStub(const char* function, bool orEsp32) const
{
    if (IS_STUB() || (orEsp32 && CHIP_NAME() == "ESP32"))
        return;
    throw NotImplementedInROMError(CHIP_NAME(), function);
}

// ---------------------------------------------------------------- connecting

void ESPLoader::_setDTR(bool state)
{
    port_->setDTR(state);
}

void ESPLoader::_setRTS(bool state)
{
    port_->setRTS(state);
    // Some USB adapters only apply RTS together with a DTR write.
    port_->setDTR(port_->dtr());
}

namespace {
// The value field of the ROM's SYNC answers; a flasher stub answers with 0.
constexpr uint32_t ROM_SYNC_VALUE = 0x20120707;

// A flasher stub still running from an earlier session, where the ROM loader
// was expected: retrying cannot help, so connecting ends at once.
class StaleStubError : public FatalError {
public:
    StaleStubError()
        : FatalError("The chip answers as a flasher stub that is still running (an earlier run ended with "
                     "--after no_reset), not as its ROM loader. Reset the chip (--before default_reset on a port "
                     "with DTR/RTS wired to the board, or press its reset button or power-cycle it) and try again.")
    {
    }
};
} // namespace

void ESPLoader::sync()
{
    QByteArray payload("\x07\x07\x12\x20", 4);
    payload.append(QByteArray(32, 0x55));
    const CommandResponse first = *command(ESP_SYNC, payload, 0, true, SYNC_TIMEOUT);
    // The ROM sends seven more copies of its answer back to back. They are
    // drained here; a copy lost on the line ends the draining instead of
    // failing the sync after a long wait.
    int copies = 0;
    for (; copies < 7; ++copies) {
        try {
            command(std::nullopt, {}, 0, true, SYNC_TIMEOUT);
        } catch (const FatalError&) {
            break;
        }
    }
    if (copies == 0 && first.value != ROM_SYNC_VALUE)
        throw StaleStubError();
}

std::optional<std::string> ESPLoader::_connect_attempt(const std::string& mode, bool esp32r0Delay)
{
    if (mode == "no_reset_no_sync")
        return std::nullopt;
    if (mode != "no_reset") {
        _setDTR(false); // IO0 high
        _setRTS(true); // EN low: chip held in reset
        sleepSeconds(0.1);
        if (esp32r0Delay)
            sleepSeconds(1.2);
        // Both lines in one step: set one after the other, a slow adapter
        // releases EN while IO0 is still high, and the chip boots its flash.
        port_->setDtrRts(true, false); // IO0 low, EN high: chip out of reset, samples IO0
        if (esp32r0Delay)
            sleepSeconds(0.4);
        sleepSeconds(0.05);
        _setDTR(false); // IO0 released
    }
    std::optional<std::string> lastError;
    for (int i = 0; i < 5; ++i) {
        try {
            flush_input();
            port_->resetOutputBuffer();
            sync();
            return std::nullopt;
        } catch (const StaleStubError&) {
            throw;
        } catch (const FatalError& e) {
            print(esp32r0Delay ? "_" : ".");
            sleepSeconds(0.05);
            lastError = e.what();
        }
    }
    return lastError;
}

void ESPLoader::connect(const std::string& mode)
{
    print("Connecting...");
    emit sw().connection_state(QStringLiteral("Connecting..."));
    std::optional<std::string> lastError;
    try {
        for (int cycle = 0; cycle < 7; ++cycle) {
            if (!sw().continueFlag())
                continue;
            lastError = _connect_attempt(mode, false);
            if (!lastError) {
                println("");
                return;
            }
            lastError = _connect_attempt(mode, true);
            if (!lastError) {
                println("");
                return;
            }
        }
    } catch (...) {
        println("");
        throw;
    }
    println("");
    throw FatalError(strfmt("Failed to connect to %s: %s", CHIP_NAME().c_str(),
        lastError ? lastError->c_str() : "Connection aborted before any attempt"));
}

void ESPLoader::hard_reset()
{
    _setRTS(true); // EN low
    sleepSeconds(0.1);
    _setRTS(false);
}

void ESPLoader::soft_reset(bool stayInBootloader)
{
    if (!IS_STUB()) {
        if (stayInBootloader)
            return;
        flash_begin(0, 0);
        flash_finish(false);
    } else if (stayInBootloader) {
        flash_begin(0, 0);
        flash_finish(true);
    } else if (CHIP_NAME() != "ESP8266") {
        throw FatalError("Soft resetting is currently only supported on ESP8266");
    } else {
        // The stub's restart is a software reset, and an ESP8266 keeps the boot
        // mode latched at its last EN or power-on reset: one that entered the
        // loader comes back in it. Only an EN reset starts the firmware.
        println("A soft reset would leave the ESP8266 in its loader; resetting via RTS pin instead.");
        hard_reset();
    }
}

// ---------------------------------------------------------------- registers, RAM, stub

uint32_t ESPLoader::read_reg(uint32_t addr)
{
    const CommandResponse r = *command(ESP_READ_REG, packU32({ addr }));
    if (r.data.isEmpty() || r.data[0] != 0)
        throw FatalError::WithResult(strfmt("Failed to read register address %08x", addr), r.data);
    return r.value;
}

CommandResponse ESPLoader::write_reg(uint32_t addr, uint32_t value, uint32_t mask, uint32_t delayUs)
{
    return check_command("write target memory", ESP_WRITE_REG, packU32({ addr, value, mask, delayUs }));
}

uint32_t ESPLoader::update_reg(uint32_t addr, uint32_t mask, uint32_t newValue)
{
    const int shift = _mask_to_shift(mask);
    uint32_t val = read_reg(addr);
    val &= ~mask;
    val |= (newValue << shift) & mask;
    write_reg(addr, val);
    return val;
}

void ESPLoader::mem_begin(uint32_t size, uint32_t blocks, uint32_t blocksize, uint32_t offset)
{
    if (IS_STUB()) {
        if (const stub_record* stub = STUB_CODE()) {
            const uint64_t loadStart = offset;
            const uint64_t loadEnd = uint64_t(offset) + size;
            const std::pair<uint32_t, uint32_t> resident[] = {
                { stub->data_start, stub->data_start + stub->data_len },
                { stub->text_start, stub->text_start + stub->text_len },
            };
            for (const auto& [start, end] : resident) {
                if (loadStart < end && loadEnd > start)
                    throw FatalError(
                        strfmt("Software loader is resident at 0x%08x-0x%08x. Can't load binary at overlapping address "
                               "range 0x%08x-0x%08x. Either change binary loading address, or use the --no-stub option "
                               "to disable the software loader.",
                            start, end, static_cast<uint32_t>(loadStart), static_cast<uint32_t>(loadEnd)));
            }
        }
    }
    check_command("enter RAM download mode", ESP_MEM_BEGIN, packU32({ size, blocks, blocksize, offset }));
}

void ESPLoader::mem_block(const QByteArray& data, uint32_t seq)
{
    QByteArray payload = packU32({ static_cast<uint32_t>(data.size()), seq, 0, 0 });
    payload.append(data);
    check_command("write to target RAM", ESP_MEM_DATA, payload, checksum(data));
}

void ESPLoader::mem_finish(uint32_t entrypoint)
{
    const double timeout = IS_STUB() ? DEFAULT_TIMEOUT : MEM_END_ROM_TIMEOUT;
    const QByteArray data = packU32({ entrypoint == 0 ? 1u : 0u, entrypoint });
    try {
        check_command("leave RAM download mode", ESP_MEM_END, data, 0, timeout);
    } catch (const FatalError&) {
        // The ROM jumps to the entry point and often never answers.
        if (IS_STUB())
            throw;
    }
}

std::unique_ptr<ESPLoader> ESPLoader::makeStubLoader()
{
    throw FatalError(strfmt("No flasher stub is available for %s.", CHIP_NAME().c_str()));
}

std::unique_ptr<ESPLoader> ESPLoader::run_stub(const stub_record* stub)
{
    if (!stub) {
        if (IS_STUB())
            throw FatalError("Not possible for a stub to load another stub (memory likely to overlap.)");
        stub = STUB_CODE();
        if (!stub)
            throw FatalError(
                strfmt("No flasher stub is built into this engine for %s; use --no-stub.", CHIP_NAME().c_str()));
    }
    println("Uploading stub...");
    struct Part {
        const unsigned char* bytes;
        uint32_t len;
        uint32_t start;
    };
    const Part parts[]
        = { { stub->text, stub->text_len, stub->text_start }, { stub->data, stub->data_len, stub->data_start } };
    for (const Part& part : parts) {
        if (!part.bytes || part.len == 0)
            continue;
        const QByteArray image(reinterpret_cast<const char*>(part.bytes), static_cast<int>(part.len));
        const uint32_t blocks = (part.len + ESP_RAM_BLOCK - 1) / ESP_RAM_BLOCK;
        mem_begin(part.len, blocks, ESP_RAM_BLOCK, part.start);
        for (uint32_t seq = 0; seq < blocks; ++seq)
            mem_block(image.mid(static_cast<int>(seq * ESP_RAM_BLOCK), ESP_RAM_BLOCK), seq);
    }
    println("Running stub...");
    mem_finish(stub->entry);
    QByteArray p = read();
    // The ROM answers the jump before the stub greets; an answer later than
    // mem_finish waited for comes first here and is not the greeting.
    if (p.size() >= 8 && static_cast<uint8_t>(p[0]) == ESP_DIR_RESPONSE && static_cast<uint8_t>(p[1]) == ESP_MEM_END)
        p = read();
    if (p != QByteArray(STUB_GREETING, STUB_GREETING_LEN))
        throw FatalError("Failed to start stub. Unexpected response: " + printableBytes(p));
    println("Stub running...");
    return makeStubLoader();
}

void ESPLoader::change_baud(int baud)
{
    requireStub("change_baud", true);
    printfmt("Changing baud rate to %d\n", baud);
    const uint32_t second = IS_STUB() ? static_cast<uint32_t>(port_->baudrate()) : 0;
    command(ESP_CHANGE_BAUDRATE, packU32({ static_cast<uint32_t>(baud), second }));
    println("Changed.");
    _set_port_baudrate(baud);
    sleepSeconds(0.05);
    flush_input();
}

void ESPLoader::run(bool reboot)
{
    flash_begin(0, 0);
    flash_finish(reboot);
}

void ESPLoader::flash_spi_attach(uint32_t hspiArg)
{
    QByteArray arg = packU32({ hspiArg });
    if (!IS_STUB())
        arg.append(QByteArray(4, '\0')); // is_legacy flag and padding, all zero
    check_command("configure SPI flash pins", ESP_SPI_ATTACH, arg);
}

void ESPLoader::flash_set_parameters(uint32_t size)
{
    check_command("set SPI params", ESP_SPI_SET_PARAMS, packU32({ 0, size, 64 * 1024, 4 * 1024, 256, 0xFFFF }));
}

int ESPLoader::get_crystal_freq()
{
    const uint32_t divider = read_reg(UART_CLKDIV_REG()) & UART_CLKDIV_MASK;
    const double estimate = double(port_->baudrate()) * divider / 1e6 / XTAL_CLK_DIVIDER();
    const int norm = estimate > 33 ? 40 : 26;
    if (std::fabs(norm - estimate) > 1)
        printfmt("WARNING: Detected crystal freq %.2fMHz is quite different to normalized freq %dMHz. "
                 "Unsupported crystal in use?\n",
            estimate, norm);
    return norm;
}

// ---------------------------------------------------------------- flash transfer

uint32_t ESPLoader::flash_begin(uint32_t size, uint32_t offset)
{
    const uint32_t blocks = (size + FLASH_WRITE_SIZE() - 1) / FLASH_WRITE_SIZE();
    const uint32_t eraseSize = get_erase_size(offset, size);
    const double t0 = monotonicSeconds();
    const double timeout = IS_STUB() ? DEFAULT_TIMEOUT : timeout_per_mb(ERASE_REGION_TIMEOUT_PER_MB, size);
    check_command("enter Flash download mode", ESP_FLASH_BEGIN,
        packU32({ eraseSize, blocks, FLASH_WRITE_SIZE(), offset }), 0, timeout);
    if (size != 0 && !IS_STUB())
        printfmt("Took %.2fs to erase flash block\n", monotonicSeconds() - t0);
    return blocks;
}

void ESPLoader::flash_block(const QByteArray& data, uint32_t seq, double timeout)
{
    QByteArray payload = packU32({ static_cast<uint32_t>(data.size()), seq, 0, 0 });
    payload.append(data);
    check_command(strfmt("write to target Flash after seq %u", seq), ESP_FLASH_DATA, payload, checksum(data), timeout);
}

void ESPLoader::flash_encrypt_block(const QByteArray& data, uint32_t seq, double timeout)
{
    QByteArray payload = packU32({ static_cast<uint32_t>(data.size()), seq, 0, 0 });
    payload.append(data);
    check_command(strfmt("Write encrypted to target Flash after seq %u", seq), ESP_FLASH_ENCRYPT_DATA, payload,
        checksum(data), timeout);
}

void ESPLoader::flash_finish(bool reboot)
{
    check_command("leave Flash mode", ESP_FLASH_END, packU32({ reboot ? 0u : 1u }));
}

uint32_t ESPLoader::flash_defl_begin(uint32_t size, uint32_t compsize, uint32_t offset)
{
    requireStub("flash_defl_begin", true);
    const uint32_t ws = FLASH_WRITE_SIZE();
    const uint32_t blocks = (compsize + ws - 1) / ws;
    const uint32_t eraseBlocks = (size + ws - 1) / ws;
    uint32_t writeSize;
    double timeout;
    if (IS_STUB()) {
        writeSize = size;
        timeout = DEFAULT_TIMEOUT;
    } else {
        writeSize = eraseBlocks * ws;
        timeout = timeout_per_mb(ERASE_REGION_TIMEOUT_PER_MB, writeSize);
    }
    const double t0 = monotonicSeconds();
    printfmt("Compressed %u bytes to %u...\n", size, compsize);
    check_command(
        "enter compressed flash mode", ESP_FLASH_DEFL_BEGIN, packU32({ writeSize, blocks, ws, offset }), 0, timeout);
    if (size != 0 && !IS_STUB())
        printfmt("Took %.2fs to erase flash block\n", monotonicSeconds() - t0);
    return blocks;
}

void ESPLoader::flash_defl_block(const QByteArray& data, uint32_t seq, double timeout)
{
    requireStub("flash_defl_block", true);
    QByteArray payload = packU32({ static_cast<uint32_t>(data.size()), seq, 0, 0 });
    payload.append(data);
    check_command(strfmt("write compressed data to flash after seq %u", seq), ESP_FLASH_DEFL_DATA, payload,
        checksum(data), timeout);
}

void ESPLoader::flash_defl_finish(bool reboot)
{
    requireStub("flash_defl_finish", true);
    if (!reboot && !IS_STUB())
        return; // the ROM loader stays ready for further commands
    check_command("leave compressed flash mode", ESP_FLASH_DEFL_END, packU32({ reboot ? 0u : 1u }));
}

std::string ESPLoader::flash_md5sum(uint32_t addr, uint32_t size)
{
    requireStub("flash_md5sum", true);
    const double timeout = timeout_per_mb(MD5_TIMEOUT_PER_MB, size);
    const CommandResponse r
        = check_command("calculate md5sum", ESP_SPI_FLASH_MD5, packU32({ addr, size, 0, 0 }), 0, timeout);
    if (r.data.size() == 32)
        return r.data.toStdString();
    if (r.data.size() == 16)
        return hexify(r.data, false);
    throw FatalError("MD5Sum command returned unexpected result: " + printableBytes(r.data));
}

void ESPLoader::erase_flash()
{
    requireStub("erase_flash");
    check_command("erase flash", ESP_ERASE_FLASH, {}, 0, CHIP_ERASE_TIMEOUT);
}

void ESPLoader::erase_region(uint32_t offset, uint32_t size)
{
    requireStub("erase_region");
    if (offset % FLASH_SECTOR_SIZE != 0)
        throw FatalError("Offset to erase from must be a multiple of 4096");
    if (size % FLASH_SECTOR_SIZE != 0)
        throw FatalError("Size of data to erase must be a multiple of 4096");
    check_command("erase region", ESP_ERASE_REGION, packU32({ offset, size }), 0,
        timeout_per_mb(ERASE_REGION_TIMEOUT_PER_MB, size));
}

QByteArray ESPLoader::read_flash(uint32_t offset, uint32_t length, const ProgressFn& progress)
{
    requireStub("read_flash");
    check_command("read flash", ESP_READ_FLASH, packU32({ offset, length, FLASH_SECTOR_SIZE, 64 }));
    QByteArray data;
    data.reserve(static_cast<int>(length));
    while (sw().continueFlag() && static_cast<uint32_t>(data.size()) < length) {
        const QByteArray p = read();
        data.append(p);
        if (static_cast<uint32_t>(data.size()) < length && static_cast<uint32_t>(p.size()) < FLASH_SECTOR_SIZE)
            throw FatalError(strfmt("Corrupt data, expected 0x%x bytes but received 0x%x bytes", FLASH_SECTOR_SIZE,
                static_cast<unsigned>(p.size())));
        write(packU32({ static_cast<uint32_t>(data.size()) }));
        if (progress && (data.size() % 1024 == 0 || static_cast<uint32_t>(data.size()) == length))
            progress(static_cast<size_t>(data.size()), length);
    }
    if (progress)
        progress(static_cast<size_t>(data.size()), length);
    if (static_cast<uint32_t>(data.size()) > length)
        throw FatalError("Read more than expected");
    const QByteArray digest = read();
    if (digest.size() != 16)
        throw FatalError("Expected digest, got: " + hexify(digest));
    const QByteArray expected = QCryptographicHash::hash(data, QCryptographicHash::Md5);
    if (hexify(expected) != hexify(digest))
        throw FatalError(
            strfmt("Digest mismatch: expected %s, got %s", hexify(digest).c_str(), hexify(expected).c_str()));
    return data;
}

uint8_t ESPLoader::parse_flash_size_arg(const std::string& name) const
{
    const ChipFamily* f = family();
    std::string names;
    if (f) {
        for (const FlashSize& s : f->flashSizes) {
            if (name == s.name)
                return s.code;
            if (!names.empty())
                names += ", ";
            names += s.name;
        }
    }
    throw FatalError(
        strfmt("Flash size '%s' is not supported by this chip type. Supported sizes: %s", name.c_str(), names.c_str()));
}

// ---------------------------------------------------------------- SPI flash commands

uint32_t ESPLoader::run_spiflash_command(uint8_t spiflashCommand, const QByteArray& data, int readBits)
{
    constexpr uint32_t SPI_USR_COMMAND = 1u << 31;
    constexpr uint32_t SPI_USR_MISO = 1u << 28;
    constexpr uint32_t SPI_USR_MOSI = 1u << 27;
    constexpr uint32_t SPI_CMD_USR = 1u << 18;
    constexpr int SPI_USR2_DLEN_SHIFT = 28;
    const uint32_t base = SPI_REG_BASE();
    const uint32_t SPI_CMD_REG = base + 0x00;
    const uint32_t SPI_USR_REG = base + 0x1C;
    const uint32_t SPI_USR1_REG = base + 0x20;
    const uint32_t SPI_USR2_REG = base + 0x24;
    const uint32_t SPI_W0_REG = base + SPI_W0_OFFS();

    if (readBits > 32)
        throw FatalError("Reading more than 32 bits back from a SPI flash operation is unsupported");
    if (data.size() > 64)
        throw FatalError("Writing more than 64 bytes of data with one SPI command is unsupported");

    const uint32_t dataBits = static_cast<uint32_t>(data.size()) * 8;
    const uint32_t oldSpiUsr = read_reg(SPI_USR_REG);
    const uint32_t oldSpiUsr2 = read_reg(SPI_USR2_REG);
    uint32_t flags = SPI_USR_COMMAND;
    if (readBits > 0)
        flags |= SPI_USR_MISO;
    if (dataBits > 0)
        flags |= SPI_USR_MOSI;

    if (SPI_HAS_MOSI_DLEN_REG()) {
        const uint32_t SPI_MOSI_DLEN_REG = base + 0x28;
        const uint32_t SPI_MISO_DLEN_REG = base + 0x2C;
        if (dataBits > 0)
            write_reg(SPI_MOSI_DLEN_REG, dataBits - 1);
        if (readBits > 0)
            write_reg(SPI_MISO_DLEN_REG, static_cast<uint32_t>(readBits) - 1);
    } else {
        const uint32_t misoBits = readBits > 0 ? static_cast<uint32_t>(readBits) - 1 : 0;
        const uint32_t mosiBits = dataBits > 0 ? dataBits - 1 : 0;
        write_reg(SPI_USR1_REG, (misoBits << 8) | (mosiBits << 17));
    }
    write_reg(SPI_USR_REG, flags);
    write_reg(SPI_USR2_REG, (7u << SPI_USR2_DLEN_SHIFT) | spiflashCommand);
    if (dataBits == 0) {
        write_reg(SPI_W0_REG, 0);
    } else {
        QByteArray padded = data;
        while (padded.size() % 4 != 0)
            padded.append('\0');
        uint32_t nextReg = SPI_W0_REG;
        for (int i = 0; i < padded.size(); i += 4) {
            write_reg(nextReg, unpackU32(padded, i));
            nextReg += 4;
        }
    }
    write_reg(SPI_CMD_REG, SPI_CMD_USR);
    bool done = false;
    for (int i = 0; i < 10; ++i) {
        if ((read_reg(SPI_CMD_REG) & SPI_CMD_USR) == 0) {
            done = true;
            break;
        }
    }
    if (!done)
        throw FatalError("SPI command did not complete in time");
    const uint32_t status = read_reg(SPI_W0_REG);
    write_reg(SPI_USR_REG, oldSpiUsr);
    write_reg(SPI_USR2_REG, oldSpiUsr2);
    return status;
}

uint32_t ESPLoader::flash_id()
{
    constexpr uint8_t SPIFLASH_RDID = 0x9F;
    return run_spiflash_command(SPIFLASH_RDID, {}, 24);
}

uint32_t ESPLoader::read_status(int numBytes)
{
    static const uint8_t commands[] = { 0x05, 0x35, 0x15 }; // RDSR, RDSR2, RDSR3
    uint32_t status = 0;
    int shift = 0;
    for (int i = 0; i < numBytes && i < 3; ++i) {
        status += run_spiflash_command(commands[i], {}, 8) << shift;
        shift += 8;
    }
    return status;
}

void ESPLoader::write_status(uint32_t newStatus, int numBytes, bool setNonVolatile)
{
    constexpr uint8_t SPIFLASH_WRSR = 0x01, SPIFLASH_WRSR2 = 0x31, SPIFLASH_WRSR3 = 0x11;
    constexpr uint8_t SPIFLASH_WEVSR = 0x50, SPIFLASH_WREN = 0x06, SPIFLASH_WRDI = 0x04;
    const uint8_t enable = setNonVolatile ? SPIFLASH_WREN : SPIFLASH_WEVSR;
    if (numBytes == 2) {
        // The 16-bit form: only 16 bits fit, wider values are cut to them.
        run_spiflash_command(enable);
        QByteArray two;
        two.append(static_cast<char>(newStatus & 0xFF));
        two.append(static_cast<char>((newStatus >> 8) & 0xFF));
        run_spiflash_command(SPIFLASH_WRSR, two);
    }
    const uint8_t writes[] = { SPIFLASH_WRSR, SPIFLASH_WRSR2, SPIFLASH_WRSR3 };
    for (int i = 0; i < numBytes && i < 3; ++i) {
        run_spiflash_command(enable);
        run_spiflash_command(writes[i], QByteArray(1, static_cast<char>(newStatus & 0xFF)));
        newStatus >>= 8;
    }
    run_spiflash_command(SPIFLASH_WRDI);
}

// ---------------------------------------------------------------- family operations of the bare loader

std::string ESPLoader::get_chip_description()
{
    throw NotSupportedError(CHIP_NAME(), "get_chip_description");
}

std::vector<std::string> ESPLoader::get_chip_features()
{
    throw NotSupportedError(CHIP_NAME(), "get_chip_features");
}

QByteArray ESPLoader::read_mac()
{
    throw NotSupportedError(CHIP_NAME(), "read_mac");
}

uint32_t ESPLoader::chip_id()
{
    throw NotSupportedError(CHIP_NAME(), "chip_id");
}

void ESPLoader::override_vddsdio(const std::string&)
{
    throw NotImplementedInROMError(std::string("Overriding VDDSDIO setting only applies to ESP32"));
}

uint32_t ESPLoader::get_flash_crypt_config()
{
    throw NotSupportedError(CHIP_NAME(), "get_flash_crypt_config");
}

bool ESPLoader::is_flash_encryption_key_valid()
{
    throw NotSupportedError(CHIP_NAME(), "is_flash_encryption_key_valid");
}

} // namespace romflash
