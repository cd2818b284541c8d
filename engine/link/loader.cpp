#include "link/loader.h"

#include "base/clock.h"
#include "base/errors.h"
#include "stub_protocol.h"
#include "stub_record.h"

#include <QCryptographicHash>
#include <zlib.h>
#include <algorithm>
#include <cmath>

namespace romflash {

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
    , retries_(rom.retries_)
    , job_(rom.job_)
{
    newReader();
    flush_input();
}

void ESPLoader::init(int baud, bool traceEnabled)
{
    newReader();
    _set_port_baudrate(baud);
    traceEnabled_ = traceEnabled;
    port_->setWriteTimeout(DEFAULT_SERIAL_WRITE_TIMEOUT);
}

// A fresh decoder: whatever half-read frame the old one held belongs to a stream that
// is being thrown away.
void ESPLoader::newReader()
{
    reader_ = std::make_unique<SlipReader>(
        port_.get(), [this] { return traceEnabled_; }, [this](const std::string& m) { trace(m); });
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
    job_.println(strfmt("TRACE +%.3f ", delta) + message);
    lastTrace_ = now;
}

void ESPLoader::write(const QByteArray& packet)
{
    const QByteArray frame = slipEncode(packet);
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
    newReader();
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

namespace {
double worstErase(uint32_t size)
{
    const uint64_t blocks = (uint64_t(size) + FLASH_BLOCK_SIZE - 1) / FLASH_BLOCK_SIZE;
    const uint64_t sectors = (uint64_t(size) + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE;
    return double(blocks) * FLASH_MAX_BLOCK_ERASE + double(std::min<uint64_t>(sectors, 30)) * FLASH_MAX_SECTOR_ERASE;
}
} // namespace

double flash_erase_timeout(uint32_t size)
{
    return DEFAULT_TIMEOUT + 1.5 * worstErase(size);
}

double flash_write_timeout(uint32_t size)
{
    const uint64_t pages = (uint64_t(size) + 0xFF) / 0x100;
    return DEFAULT_TIMEOUT + 1.5 * (worstErase(size) + double(pages) * FLASH_MAX_PAGE_PROGRAM);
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

namespace {

// Commands after which the flash holds what it held before.
bool onlyReads(uint8_t op)
{
    switch (op) {
    case ESP_READ_REG:
    case ESP_SPI_SET_PARAMS:
    case ESP_SPI_ATTACH:
    case ESP_CHANGE_BAUDRATE:
    case ESP_SPI_FLASH_MD5:
    case ESP_READ_FLASH:
    case ESP_BLANK_MAP:
    case ESP_READ_FLASH_DEFL:
        return true;
    default:
        return false;
    }
}

} // namespace

void ESPLoader::rememberFlash(uint32_t address, const QByteArray& data)
{
    knownAddress_ = address;
    known_ = data;
}

QByteArray ESPLoader::knownFlash(uint32_t address, uint32_t size) const
{
    if (known_.isEmpty() || address < knownAddress_
        || uint64_t(address) + size > uint64_t(knownAddress_) + static_cast<uint64_t>(known_.size()))
        return QByteArray();
    return known_.mid(static_cast<int>(address - knownAddress_), static_cast<int>(size));
}

std::optional<CommandResponse> ESPLoader::command(
    std::optional<uint8_t> op, const QByteArray& data, uint32_t chk, bool waitResponse, double timeout)
{
    TimeoutGuard guard(*port_, timeout);
    if (op && !onlyReads(*op))
        known_.clear();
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
            throw FatalError("Timed out waiting for packet header", ErrorKind::LinkLost);
        }
        const bool matches = isResponse && (!op || static_cast<uint8_t>(p[1]) == *op);
        if (matches)
            return CommandResponse { unpackU32(p, 4), p.mid(8) };
        // A command that may be sent again takes a packet that is not its answer for
        // a damaged one (or a stale one, flushed before the command goes out again):
        // waiting on for the real one would cost the whole timeout.
        if (strictAnswer_)
            throw FatalError("Damaged answer", ErrorKind::LinkLost);
    }
    throw FatalError("Response doesn't match request");
}

namespace {
// The one place that decides which commands are sent again when their answer is lost
// or damaged: those that leave the chip as one run would. Register reads and writes
// (the same value again), MD5, SPI attach and parameters; the ROM's RAM blocks, which
// it places by their sequence number; and the stub's flash data blocks, because the stub
// answers a block it already took (same sequence number) as done without writing it
// again; and the stub's begins, which erase nothing. Never a begin that erases (the
// ROM's), the erases, the ends, the baud change or the streamed read. Sync is retried
// by connecting itself.
bool repeatable(uint8_t op, bool stub)
{
    switch (op) {
    case ESP_READ_REG:
    case ESP_WRITE_REG:
    case ESP_SPI_FLASH_MD5:
    case ESP_SPI_ATTACH:
    case ESP_SPI_SET_PARAMS:
        return true;
    case ESP_MEM_DATA:
        return !stub; // the stub appends RAM blocks in the order they come
    case ESP_FLASH_DATA:
    case ESP_FLASH_DEFL_DATA:
        return stub; // the ROM loaders cannot tell a block they already took
    case ESP_FLASH_BEGIN:
    case ESP_FLASH_DEFL_BEGIN:
        // The stub's begin erases nothing (it erases just ahead of the data), so a
        // second one only opens the same empty session again; the ROM's erases.
        return stub;
    default:
        return false;
    }
}

bool isDataBlock(uint8_t op)
{
    return op == ESP_FLASH_DATA || op == ESP_FLASH_DEFL_DATA || op == ESP_MEM_DATA;
}
} // namespace

std::optional<std::string> ESPLoader::resendReason(uint8_t op, const CommandResponse& r) const
{
    if (IS_STUB()) {
        // The stub's answers have a known length and status (0 0) or (1 code): anything
        // else was damaged on the way.
        const int expected = STUB_STATUS_BYTES + (op == ESP_SPI_FLASH_MD5 ? 16 : 0);
        if (r.data.size() != expected)
            return std::string("no answer");
        const auto s0 = static_cast<uint8_t>(r.data[expected - 2]);
        const auto s1 = static_cast<uint8_t>(r.data[expected - 1]);
        if (!(s0 == 0 && s1 == 0) && !(s0 == 1 && s1 != 0))
            return std::string("no answer");
        if (s0 == 1 && (s1 == STUB_ERR_BAD_DATA_LEN || s1 == STUB_ERR_BAD_DATA_CHECKSUM || s1 == STUB_ERR_BAD_SEQUENCE))
            return std::string("damaged");
        return std::nullopt;
    }
    // A ROM loader's failure for a repeatable command: its checksum or length check
    // refused a damaged block, or the answer itself was damaged.
    if (r.data.size() < STATUS_BYTES_LENGTH() || r.data[r.data.size() - STATUS_BYTES_LENGTH()] != 0)
        return std::string(isDataBlock(op) ? "damaged" : "no answer");
    return std::nullopt;
}

CommandResponse ESPLoader::check_command(
    const std::string& opDescription, uint8_t op, const QByteArray& data, uint32_t chk, double timeout)
{
    return checkStatus(opDescription, op, commandResending(op, data, chk, timeout));
}

CommandResponse ESPLoader::commandResending(uint8_t op, const QByteArray& data, uint32_t chk, double timeout)
{
    const bool resendable = retries_ > 0 && repeatable(op, IS_STUB());
    std::optional<InvalidPacketError> noise; // bytes that were no packet at all, on an earlier try
    for (int attempt = 0;; ++attempt) {
        std::optional<std::string> why;
        CommandResponse r;
        try {
            struct Strict {
                bool& flag;
                ~Strict() { flag = false; }
            } strict { strictAnswer_ };
            strictAnswer_ = resendable && attempt < retries_;
            r = *command(op, data, chk, true, timeout);
        } catch (const FatalError& e) {
            if (!resendable || attempt >= retries_ || e.kind() == ErrorKind::Cancelled) {
                // A chip that reset printed its boot text, then stayed silent: the boot
                // text says what happened, the silence after it does not.
                if (noise && e.kind() != ErrorKind::Cancelled)
                    throw *noise;
                throw;
            }
            if (const auto* invalid = dynamic_cast<const InvalidPacketError*>(&e); invalid && !noise)
                noise = *invalid;
            why = "no answer";
        }
        if (!why && resendable && attempt < retries_)
            why = resendReason(op, r);
        if (!why)
            return r;
        if (isDataBlock(op))
            job_.printfmt("Resent block %u (%s)\n", unpackU32(data, 4), why->c_str());
        else
            job_.printfmt("Sent command 0x%02x again (%s)\n", op, why->c_str());
        // Whatever is left of a damaged answer must not be read as the next one.
        flush_input();
    }
}

CommandResponse ESPLoader::checkStatus(const std::string& opDescription, uint8_t op, CommandResponse r)
{
    const int statusLen = STATUS_BYTES_LENGTH();
    if (r.data.size() < statusLen)
        throw FatalError(
            strfmt("Failed to %s. Only got %d byte status response.", opDescription.c_str(), r.data.size()));
    const QByteArray status = r.data.right(statusLen);
    // The stub clears the flash's protection only before it erases, so only those
    // commands can fail for it; the same code from any other command means nothing here.
    const bool erases
        = op == ESP_FLASH_BEGIN || op == ESP_FLASH_DEFL_BEGIN || op == ESP_ERASE_FLASH || op == ESP_ERASE_REGION;
    if (status[0] != 0 && IS_STUB() && erases && static_cast<uint8_t>(status[1]) == STUB_ERR_FAILED_SPI_UNLOCK)
        throw FatalError::WithResult(
            "Failed to " + opDescription + ": " + flashStaysProtected(), status, ErrorKind::FlashProtected);
    if (status[0] != 0)
        throw FatalError::WithResult("Failed to " + opDescription, status);
    r.data.chop(statusLen);
    return r;
}

void ESPLoader::requireStub(const char* function, bool orRom) const
{
    if (orRom ? hasStubCommands() : IS_STUB())
        return;
    throw NotImplementedInROMError(CHIP_NAME(), function);
}

// ---------------------------------------------------------------- registers, RAM, stub

uint32_t ESPLoader::read_reg(uint32_t addr)
{
    const CommandResponse r = commandResending(ESP_READ_REG, packU32({ addr }));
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
    job_.println("Uploading stub...");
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
    job_.println("Running stub...");
    mem_finish(stub->entry);
    QByteArray p;
    try {
        p = read();
        // The ROM answers the jump before the stub greets; an answer later than
        // mem_finish waited for comes first here and is not the greeting.
        if (p.size() >= 8 && static_cast<uint8_t>(p[0]) == ESP_DIR_RESPONSE
            && static_cast<uint8_t>(p[1]) == ESP_MEM_END)
            p = read();
    } catch (const FatalError& e) {
        // Silence or a crash dump instead of the greeting: the stub did not start.
        throw StubStartError(e.what());
    }
    if (p != QByteArray(STUB_GREETING, STUB_GREETING_LEN))
        throw StubStartError("Failed to start stub. Unexpected response: " + printableBytes(p));
    job_.println("Stub running...");
    return makeStubLoader();
}

void ESPLoader::change_baud(int baud)
{
    requireStub("change_baud", true);
    job_.printfmt("Changing baud rate to %d\n", baud);
    const uint32_t second = IS_STUB() ? static_cast<uint32_t>(port_->baudrate()) : 0;
    command(ESP_CHANGE_BAUDRATE, packU32({ static_cast<uint32_t>(baud), second }));
    job_.println("Changed.");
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
        job_.printfmt("WARNING: Detected crystal freq %.2fMHz is quite different to normalized freq %dMHz. "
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
    const double timeout = IS_STUB() ? DEFAULT_TIMEOUT : flash_erase_timeout(eraseSize);
    keepStatusBeforeRomBegin();
    check_command("enter Flash download mode", ESP_FLASH_BEGIN,
        packU32({ eraseSize, blocks, FLASH_WRITE_SIZE(), offset }), 0, timeout);
    restoreStatusAfterRomBegin();
    if (size != 0 && !IS_STUB())
        job_.printfmt("Took %.2fs to erase flash block\n", monotonicSeconds() - t0);
    return blocks;
}

uint32_t ESPLoader::flash_begin_erased(uint32_t size, uint32_t offset)
{
    const uint32_t blocks = (size + FLASH_WRITE_SIZE() - 1) / FLASH_WRITE_SIZE();
    keepStatusBeforeRomBegin();
    check_command("enter Flash download mode", ESP_FLASH_BEGIN, packU32({ 0, blocks, FLASH_WRITE_SIZE(), offset }), 0,
        DEFAULT_TIMEOUT);
    restoreStatusAfterRomBegin();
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
        timeout = flash_erase_timeout(writeSize);
    }
    const double t0 = monotonicSeconds();
    job_.printfmt("Compressed %u bytes to %u...\n", size, compsize);
    check_command(
        "enter compressed flash mode", ESP_FLASH_DEFL_BEGIN, packU32({ writeSize, blocks, ws, offset }), 0, timeout);
    if (size != 0 && !IS_STUB())
        job_.printfmt("Took %.2fs to erase flash block\n", monotonicSeconds() - t0);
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

std::string ESPLoader::flash_md5sum(uint32_t addr, uint32_t size, double pendingWork)
{
    requireStub("flash_md5sum", true);
    const double timeout = timeout_per_mb(MD5_TIMEOUT_PER_MB, size) + pendingWork;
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
    // The erase takes as long as the flash is large: its size from its JEDEC
    // identification, the largest when the capacity byte means nothing known.
    const uint32_t capacity = (flash_id() >> 16) & 0xFF;
    const uint32_t size = capacity >= 0x10 && capacity <= 0x18 ? 1u << capacity : FLASH_LARGEST;
    check_command("erase flash", ESP_ERASE_FLASH, {}, 0, chip_erase_timeout(size));
}

void ESPLoader::erase_region(uint32_t offset, uint32_t size)
{
    requireStub("erase_region");
    if (offset % FLASH_SECTOR_SIZE != 0)
        throw FatalError("Offset to erase from must be a multiple of 4096");
    if (size % FLASH_SECTOR_SIZE != 0)
        throw FatalError("Size of data to erase must be a multiple of 4096");
    // An erase that succeeds leaves its range 0xFF and the rest as it was.
    QByteArray known = known_;
    check_command("erase region", ESP_ERASE_REGION, packU32({ offset, size }), 0, flash_erase_timeout(size));
    if (!known.isEmpty() && offset >= knownAddress_
        && uint64_t(offset) + size <= knownAddress_ + uint64_t(known.size()))
        known_ = known.replace(static_cast<int>(offset - knownAddress_), static_cast<int>(size),
            QByteArray(static_cast<int>(size), '\xFF'));
}

QByteArray ESPLoader::read_flash(uint32_t offset, uint32_t length, const ProgressFn& progress)
{
    requireStub("read_flash");
    check_command("read flash", ESP_READ_FLASH, packU32({ offset, length, FLASH_SECTOR_SIZE, 64 }));
    QByteArray data;
    data.reserve(static_cast<int>(length));
    while (job_.shouldContinue() && static_cast<uint32_t>(data.size()) < length) {
        const QByteArray p = read();
        const uint32_t expected = std::min<uint32_t>(FLASH_SECTOR_SIZE, length - static_cast<uint32_t>(data.size()));
        // A packet the flash would not give comes as a failure response to the read,
        // never as long as the packet due: the address in its value field, the
        // flash call's result before its status bytes.
        if (static_cast<uint32_t>(p.size()) != expected && p.size() >= 11
            && static_cast<uint8_t>(p[0]) == ESP_DIR_RESPONSE && static_cast<uint8_t>(p[1]) == ESP_READ_FLASH)
            throw FatalError(strfmt("Failed to read flash at 0x%08x: the flash did not answer (result was %s, flash "
                                    "call returned %u)",
                unpackU32(p, 4), hexify(p.right(STATUS_BYTES_LENGTH())).c_str(), static_cast<uint8_t>(p[8])));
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
    checkStreamDigest(data);
    return data;
}

void ESPLoader::checkStreamDigest(const QByteArray& data)
{
    const QByteArray digest = read();
    if (digest.size() != 16)
        throw FatalError("Expected digest, got: " + hexify(digest));
    const QByteArray expected = QCryptographicHash::hash(data, QCryptographicHash::Md5);
    if (hexify(expected) != hexify(digest))
        throw FatalError(
            strfmt("Digest mismatch: expected %s, got %s", hexify(digest).c_str(), hexify(expected).c_str()));
}

QByteArray ESPLoader::read_flash_defl(
    uint32_t offset, uint32_t length, const ProgressFn& progress, uint32_t* streamBytes)
{
    requireStub("read_flash_defl");
    check_command("read flash", ESP_READ_FLASH_DEFL, packU32({ offset, length, FLASH_SECTOR_SIZE, 64 }));
    z_stream z {};
    if (inflateInit(&z) != Z_OK)
        throw FatalError("Cannot start inflating");
    const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    QByteArray data(static_cast<int>(length), '\0');
    z.next_out = reinterpret_cast<Bytef*>(data.data());
    z.avail_out = length;
    uint32_t received = 0;
    for (int result = Z_OK; result != Z_STREAM_END;) {
        if (!job_.shouldContinue())
            throw FatalError(strfmt("Read stopped after 0x%x of 0x%x bytes", length - z.avail_out, length));
        QByteArray p = read();
        // A packet the flash would not give comes as a failure response one byte longer
        // than any packet: the address in its value field, the flash call's result first.
        if (p.size() == static_cast<int>(FLASH_SECTOR_SIZE) + 1 && static_cast<uint8_t>(p[0]) == ESP_DIR_RESPONSE
            && static_cast<uint8_t>(p[1]) == ESP_READ_FLASH_DEFL)
            throw FatalError(strfmt("Failed to read flash at 0x%08x: the flash did not answer (result was %s, flash "
                                    "call returned %u)",
                unpackU32(p, 4), hexify(p.right(STATUS_BYTES_LENGTH())).c_str(), static_cast<uint8_t>(p[8])));
        if (p.isEmpty() || p.size() > static_cast<int>(FLASH_SECTOR_SIZE))
            throw FatalError(strfmt("Corrupt data, expected up to 0x%x bytes but received 0x%x bytes",
                FLASH_SECTOR_SIZE, static_cast<unsigned>(p.size())));
        received += static_cast<uint32_t>(p.size());
        z.next_in = reinterpret_cast<Bytef*>(p.data());
        z.avail_in = static_cast<uInt>(p.size());
        result = inflate(&z, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END)
            throw FatalError(strfmt("Corrupt compressed data at 0x%x of the stream (%s)", received - z.avail_in,
                z.msg ? z.msg : "no output room"));
        if (result == Z_STREAM_END && (z.avail_in != 0 || z.avail_out != 0))
            throw FatalError(strfmt("Compressed read ended at 0x%x of 0x%x bytes, with 0x%x stream bytes left over",
                length - z.avail_out, length, z.avail_in));
        if (result != Z_STREAM_END && p.size() < static_cast<int>(FLASH_SECTOR_SIZE))
            throw FatalError(strfmt("Corrupt data, expected 0x%x bytes but received 0x%x bytes", FLASH_SECTOR_SIZE,
                static_cast<unsigned>(p.size())));
        write(packU32({ received }));
        if (progress)
            progress(length - z.avail_out, length);
    }
    checkStreamDigest(data);
    if (streamBytes)
        *streamBytes = received;
    return data;
}

std::optional<ESPLoader::BlankMap> ESPLoader::blank_map(uint32_t offset, uint32_t length)
{
    requireStub("blank_map");
    BlankMap map;
    map.blank.reserve((length + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE);
    constexpr uint32_t chunk = STUB_BLANK_MAP_MAX_SECTORS * FLASH_SECTOR_SIZE;
    map.chunkBytes = chunk;
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min(chunk, length - done);
        const CommandResponse r
            = *command(ESP_BLANK_MAP, packU32({ offset + done, n }), 0, true, timeout_per_mb(MD5_TIMEOUT_PER_MB, n));
        const int statusLen = STATUS_BYTES_LENGTH();
        if (r.data.size() < statusLen)
            throw FatalError(strfmt("Failed to map blank flash. Only got %d byte status response.", r.data.size()));
        const QByteArray status = r.data.right(statusLen);
        // A stub from before the command answers it as unknown: the caller reads it all.
        if (status[0] != 0 && static_cast<uint8_t>(status[1]) == STUB_ERR_INVALID_COMMAND)
            return std::nullopt;
        if (status[0] != 0)
            throw FatalError::WithResult("Failed to map blank flash", status);
        const uint32_t pieces = (n + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE;
        constexpr int digestLen = 16;
        const QByteArray bits = r.data.left(r.data.size() - statusLen - digestLen);
        if (r.value != pieces || r.data.size() != static_cast<int>((pieces + 7) / 8) + digestLen + statusLen)
            throw FatalError(strfmt("Blank map of 0x%x bytes at 0x%08x has %u pieces in %d bytes, expected %u", n,
                offset + done, r.value, bits.size(), pieces));
        for (uint32_t i = 0; i < pieces; ++i)
            map.blank.push_back((static_cast<uint8_t>(bits[static_cast<int>(i / 8)]) >> (i % 8)) & 1u);
        map.digests.push_back(hexify(r.data.mid(bits.size(), digestLen), false));
        done += n;
    }
    return map;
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
