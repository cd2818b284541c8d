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
// ROM's), the erases, the ends, the baud change or the streamed read, unless the stub
// refused it as damaged (it then did nothing). Sync is retried by connecting itself.
bool repeatable(uint8_t op, bool stub)
{
    switch (op) {
    case ESP_READ_REG:
    case ESP_WRITE_REG:
    case ESP_MEM_BEGIN: // only records where the blocks go
    case ESP_SPI_FLASH_MD5:
    case ESP_SPI_ATTACH:
    case ESP_SPI_SET_PARAMS:
        return true;
    case ESP_BLANK_MAP:
        return stub;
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

// The smallest data block and RAM block a bad line shrinks to: at 1 in 1,250 bytes lost
// or damaged, four in five of them still arrive whole.
constexpr uint32_t SMALLEST_BLOCK = 256;
// Read packets go smaller: a resumed read moves on only when the new stream's command,
// its answer and its first packet all arrive whole. With 256-byte packets that failed
// about one resume in four at that rate, and a read of 256 KB, some 250 resumes, met
// six failures in a row (the end, with five retries) a few times in a hundred. With 64
// bytes it is about one in eleven.
constexpr uint32_t SMALLEST_READ_PACKET = 64;
constexpr double BAD_LINE_ANSWER_WAIT = 1.0;

// The check the stub appends to each packet of a checked stream (STUB_READ_CHECKED), and
// sends back for the arguments of a read or a begin.
uint32_t packetCheck(const char* p, int n)
{
    uint32_t s1 = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
        s1 += static_cast<uint8_t>(p[i]);
        s2 += s1;
    }
    return (s1 & 0xFFFFu) | (s2 << 16);
}

// The check a command to the stub carries in its checksum field: of its command byte,
// then its arguments. One flipped bit turns a read (0xD2) into a chip erase (0xD0) with
// the same arguments, so the byte itself must be covered.
uint32_t commandCheck(uint8_t op, const QByteArray& args)
{
    QByteArray bytes(1, static_cast<char>(op));
    bytes += args;
    return packetCheck(bytes.constData(), bytes.size());
}

// A stub status (1, code) that says the command came damaged: the stub refused it
// before doing anything, so it may go out again.
bool refusedAsDamaged(uint8_t s0, uint8_t s1)
{
    return s0 == 1 && (s1 == STUB_ERR_BAD_DATA_LEN || s1 == STUB_ERR_BAD_DATA_CHECKSUM);
}

// A status the stub can send: (0, 0), or (1, one of its failure codes). Any other was
// damaged on the way: a flipped bit turns a refusal as damaged (0xC1) into 0x41.
bool stubStatus(uint8_t s0, uint8_t s1)
{
    if (s0 == 0)
        return s1 == 0;
    return s0 == 1 && ((s1 >= STUB_ERR_BAD_DATA_LEN && s1 <= STUB_ERR_TOO_MUCH_DATA) || s1 == STUB_ERR_BAD_SEQUENCE);
}

// The 64 KB blocks (numbered from the map's start) of a blank map's `pieces` with a
// piece that is not blank: each has a digest in the answer when they were asked for.
std::vector<uint32_t> blocksInUse(const QByteArray& bits, uint32_t pieces)
{
    constexpr uint32_t perBlock = STUB_MAP_BLOCK_SIZE / FLASH_SECTOR_SIZE;
    std::vector<uint32_t> blocks;
    for (uint32_t first = 0; first < pieces; first += perBlock) {
        bool used = false;
        for (uint32_t i = first; i < std::min(pieces, first + perBlock) && !used; ++i)
            used = !((static_cast<uint8_t>(bits[static_cast<int>(i / 8)]) >> (i % 8)) & 1u);
        if (used)
            blocks.push_back(first / perBlock);
    }
    return blocks;
}

bool isDataBlock(uint8_t op)
{
    return op == ESP_FLASH_DATA || op == ESP_FLASH_DEFL_DATA || op == ESP_MEM_DATA;
}
} // namespace

std::optional<std::string> ESPLoader::resendReason(uint8_t op, const QByteArray& data, const CommandResponse& r) const
{
    if (IS_STUB()) {
        // The stub's answers have a known length and status (0 0) or (1 code): anything
        // else was damaged on the way.
        int expected = STUB_STATUS_BYTES + (op == ESP_SPI_FLASH_MD5 ? 16 : 0);
        if (op == ESP_BLANK_MAP && (data.size() == 8 || data.size() == 12)) {
            // One bit per 4 KB piece, then the MD5 of the pieces in use, and when asked
            // for, that of each 64 KB block in use.
            const uint32_t pieces = (unpackU32(data, 4) + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE;
            const int bitBytes = static_cast<int>((pieces + 7) / 8);
            if (r.data.size() == STUB_STATUS_BYTES && static_cast<uint8_t>(r.data[0]) == 1)
                expected = STUB_STATUS_BYTES; // refused
            else if (r.value != pieces || r.data.size() < bitBytes)
                return std::string("no answer");
            else
                expected += bitBytes + 16
                    + (data.size() == 12 ? 16 * static_cast<int>(blocksInUse(r.data.left(bitBytes), pieces).size())
                                         : 0);
        }
        if (r.data.size() != expected)
            return std::string("no answer");
        const auto s0 = static_cast<uint8_t>(r.data[expected - 2]);
        const auto s1 = static_cast<uint8_t>(r.data[expected - 1]);
        if (!stubStatus(s0, s1))
            return std::string("no answer");
        if (refusedAsDamaged(s0, s1) || (s0 == 1 && s1 == STUB_ERR_BAD_SEQUENCE))
            return std::string("damaged");
        // A begin answers with the check of the arguments it took: another one means
        // the stub opened a session somewhere else, which the same begin again replaces.
        if ((op == ESP_FLASH_BEGIN || op == ESP_FLASH_DEFL_BEGIN) && s0 == 0
            && r.value != packetCheck(data.constData(), data.size()))
            return std::string("damaged");
        return std::nullopt;
    }
    // A ROM loader's failure for a repeatable command: its checksum or length check
    // refused a damaged block, or the answer itself was damaged.
    if (r.data.size() < STATUS_BYTES_LENGTH() || r.data[r.data.size() - STATUS_BYTES_LENGTH()] != 0)
        return std::string(isDataBlock(op) ? "damaged" : "no answer");
    return std::nullopt;
}

// A failure the stub sent is believed when it comes twice: one bit flipped in a refusal
// as damaged (0xC1) gives another code the stub sends (0xC5, 0xC9). A repeatable
// command that really failed fails again the same way; the stub keeps a flash failure
// for the rest of its session.
bool ESPLoader::unconfirmedRefusal(const QByteArray& answer, QByteArray& last) const
{
    if (retries_ == 0 || !IS_STUB() || answer.size() < STUB_STATUS_BYTES
        || answer.at(answer.size() - STUB_STATUS_BYTES) != 1)
        return false;
    const QByteArray status = answer.right(STUB_STATUS_BYTES);
    if (status == last)
        return false;
    last = status;
    return true;
}

CommandResponse ESPLoader::check_command(
    const std::string& opDescription, uint8_t op, const QByteArray& data, uint32_t chk, double timeout)
{
    return checkStatus(opDescription, op, commandResending(op, data, chk, timeout));
}

std::optional<std::string> ESPLoader::sendOnce(uint8_t op, const QByteArray& data, uint32_t chk, double timeout,
    bool mayResend, std::optional<InvalidPacketError>& noise, CommandResponse& r)
{
    try {
        struct Strict {
            bool& flag;
            ~Strict() { flag = false; }
        } strict { strictAnswer_ };
        strictAnswer_ = mayResend;
        // With retries the stub's commands carry the check of their byte and arguments:
        // one damaged on the way is refused rather than done as another command or with
        // other arguments. (Without, they go out as they always have; the stub still
        // refuses a chip erase with arguments, which is what a damaged read becomes.)
        if (retries_ > 0 && IS_STUB() && !isDataBlock(op) && chk == 0)
            chk = commandCheck(op, data);
        r = *command(op, data, chk, true, timeout);
    } catch (const FatalError& e) {
        if (!mayResend || e.kind() == ErrorKind::Cancelled) {
            // A chip that reset printed its boot text, then stayed silent: the boot
            // text says what happened, the silence after it does not.
            if (noise && e.kind() != ErrorKind::Cancelled)
                throw *noise;
            throw;
        }
        if (const auto* invalid = dynamic_cast<const InvalidPacketError*>(&e); invalid && !noise)
            noise = *invalid;
        return std::string("no answer");
    }
    return mayResend ? resendReason(op, data, r) : std::nullopt;
}

void ESPLoader::saySent(uint8_t op, const QByteArray& data, const std::string& why)
{
    if (isDataBlock(op))
        job_.printfmt("Resent block %u (%s)\n", unpackU32(data, 4), why.c_str());
    else
        job_.printfmt("Sent command 0x%02x again (%s)\n", op, why.c_str());
    sawBadLine_ = true;
    // Whatever is left of a damaged answer must not be read as the next one.
    flush_input();
}

CommandResponse ESPLoader::commandResending(uint8_t op, const QByteArray& data, uint32_t chk, double timeout)
{
    const bool resendable = retries_ > 0 && repeatable(op, IS_STUB());
    // The stub answers an erase when it has ended, so once an answer came, even a damaged
    // one, no late answer can follow a second erase, which leaves the flash the same.
    const bool againOnceAnswered = retries_ > 0 && IS_STUB() && (op == ESP_ERASE_REGION || op == ESP_ERASE_FLASH);
    std::optional<InvalidPacketError> noise; // bytes that were no packet at all, on an earlier try
    QByteArray refusal;
    for (int attempt = 0;; ++attempt) {
        CommandResponse r;
        std::optional<std::string> why = sendOnce(op, data, chk, timeout, resendable && attempt < retries_, noise, r);
        if (!why && againOnceAnswered && attempt < retries_)
            why = resendReason(op, data, r);
        if (!why && (resendable || againOnceAnswered) && attempt < retries_ && unconfirmedRefusal(r.data, refusal))
            why = "refused";
        // The stub refuses a command whose arguments came damaged and does nothing, so
        // even one that must not run twice goes out again.
        if (!why && !resendable && retries_ > 0 && IS_STUB() && attempt < retries_ && r.data.size() >= 2
            && refusedAsDamaged(
                static_cast<uint8_t>(r.data.at(r.data.size() - 2)), static_cast<uint8_t>(r.data.at(r.data.size() - 1))))
            why = "damaged";
        if (!why)
            return r;
        saySent(op, data, *why);
    }
}

namespace {
// With `checked` the block carries its check, which sees the damage the XOR checksum
// misses (two flips of the same bit): on a bad line that comes once in a few hundred
// small blocks.
QByteArray blockPayload(const QByteArray& data, uint32_t seq, bool checked = false)
{
    // The check covers the sequence number as well: a resent block whose number came
    // damaged into the next one's would be taken as new data.
    const QByteArray checkedBytes = packU32({ seq }) + data;
    QByteArray payload = packU32({ static_cast<uint32_t>(data.size()), seq,
        checked ? packetCheck(checkedBytes.constData(), checkedBytes.size()) : 0u, checked ? STUB_BLOCK_CHECKED : 0u });
    payload.append(data);
    return payload;
}
} // namespace

uint32_t ESPLoader::dataBlockSize() const
{
    return blockSize_ ? blockSize_ : FLASH_WRITE_SIZE();
}

// One block smaller after a lost or damaged one, down to the smallest; false when it
// already is.
bool ESPLoader::shrinkBlocks()
{
    cleanBlocks_ = 0;
    if (dataBlockSize() <= SMALLEST_BLOCK)
        return false;
    blockSize_ = std::max(SMALLEST_BLOCK, dataBlockSize() / 4);
    if (!saidBlocks_)
        job_.printfmt("Bad line: blocks of %u bytes from now on\n", blockSize_);
    saidBlocks_ = true;
    return true;
}

// Back towards the full size after a run of blocks that all came through at once.
void ESPLoader::blockWentThrough()
{
    if (++cleanBlocks_ >= 16 && dataBlockSize() < FLASH_WRITE_SIZE()) {
        blockSize_ = std::min(FLASH_WRITE_SIZE(), dataBlockSize() * 2);
        cleanBlocks_ = 0;
    }
}

uint32_t ESPLoader::flash_data(
    uint8_t op, const std::string& opDescription, const QByteArray& block, uint32_t seq, uint32_t pos, double timeout)
{
    if (retries_ == 0 || !IS_STUB() || !repeatable(op, true)) {
        check_command(opDescription, op, blockPayload(block, seq), checksum(block), timeout);
        return pos + static_cast<uint32_t>(block.size());
    }
    // The stub's answers say how much of the session's data it holds: a try whose
    // answer was lost may have been taken (a resend of it is then answered as done),
    // so the block may be sent again smaller without anything written twice or left out.
    QByteArray b = block;
    std::vector<uint32_t> tried;
    std::optional<InvalidPacketError> noise;
    QByteArray refusal;
    bool clean = true;
    for (int failures = 0;;) {
        const QByteArray payload = blockPayload(b, seq, true);
        tried.push_back(pos + static_cast<uint32_t>(b.size()));
        CommandResponse r;
        // On a line known to be bad, a block lost on the way is far likelier than flash
        // work that long: sent again after a second, which the answers make safe.
        const double wait = saidBlocks_ && failures < retries_ ? std::min(timeout, BAD_LINE_ANSWER_WAIT) : timeout;
        std::optional<std::string> why = sendOnce(op, payload, checksum(b), wait, failures < retries_, noise, r);
        if (!why && failures < retries_ && unconfirmedRefusal(r.data, refusal))
            why = "refused";
        const bool answered = !why || *why == "damaged";
        const bool tookIt = answered && std::find(tried.begin(), tried.end(), r.value) != tried.end();
        if (tookIt && (why || (r.data.size() == 2 && r.data.at(0) == 0))) {
            if (clean)
                blockWentThrough();
            return r.value;
        }
        if (!why && r.data.size() == 2 && r.data.at(0) == 0 && failures < retries_)
            why = "no answer"; // an answer to some other block, or damaged in its value
        if (!why) {
            checkStatus(opDescription, op, r);
            throw FatalError(strfmt("Failed to %s: the answer says the stub holds 0x%x bytes of the session, "
                                    "not 0x%x",
                opDescription.c_str(), r.value, tried.back()));
        }
        if (answered && r.value != pos)
            why = "no answer";
        saySent(op, payload, *why);
        clean = false;
        if (shrinkBlocks())
            b = b.left(static_cast<int>(dataBlockSize()));
        else
            ++failures;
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
        if (retries_ > 0) {
            uploadShrinking(image, part.start);
            continue;
        }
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

// The ROM places a RAM block at its sequence number times the block size of the begin:
// smaller blocks need a new begin, at the first byte not yet taken.
void ESPLoader::uploadShrinking(const QByteArray& image, uint32_t start)
{
    uint32_t done = 0;
    const auto size = static_cast<uint32_t>(image.size());
    uint32_t blockSize = ESP_RAM_BLOCK;
    int failures = 0; // in a row, over begins
    while (done < size) {
        mem_begin(size - done, (size - done + blockSize - 1) / blockSize, blockSize, start + done);
        const uint32_t begun = done;
        std::optional<InvalidPacketError> noise;
        while (done < size) {
            const QByteArray chunk = image.mid(static_cast<int>(done), static_cast<int>(blockSize));
            const QByteArray payload = blockPayload(chunk, (done - begun) / blockSize);
            CommandResponse r;
            std::optional<std::string> why
                = sendOnce(ESP_MEM_DATA, payload, checksum(chunk), DEFAULT_TIMEOUT, failures < retries_, noise, r);
            if (!why) {
                // The ROM takes every whole block of a well begun upload. One it refuses
                // came damaged, or the begin did (the ROM's commands carry no check of
                // their arguments, so a damaged size or block size is taken as sent):
                // the rest begins again.
                const int statusLen = STATUS_BYTES_LENGTH();
                const bool refused = r.data.size() >= statusLen && r.data.at(r.data.size() - statusLen) != 0;
                if (!refused || failures >= retries_) {
                    checkStatus("write to target RAM", ESP_MEM_DATA, r);
                    done += static_cast<uint32_t>(chunk.size());
                    failures = 0;
                    continue;
                }
                why = "refused";
            }
            saySent(ESP_MEM_DATA, payload, *why);
            ++failures;
            if (blockSize > SMALLEST_BLOCK) {
                blockSize = std::max(SMALLEST_BLOCK, blockSize / 4);
                if (!saidBlocks_)
                    job_.printfmt("Bad line: blocks of %u bytes from now on\n", blockSize);
                saidBlocks_ = true;
            }
            // Begun again at the first byte not taken: a begin is one short command, and
            // the one before may have come damaged.
            break;
        }
    }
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
    if (retries_ > 0)
        return readResuming(ESP_READ_FLASH, offset, length, progress, nullptr);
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

namespace {
// Calls `use(at, n, blank)` for each 4 KB chunk of `data`, from its start.
template <typename Use> void forEachChunk(const QByteArray& data, Use use)
{
    for (int at = 0; at < data.size(); at += static_cast<int>(FLASH_SECTOR_SIZE)) {
        const int n = std::min(static_cast<int>(FLASH_SECTOR_SIZE), data.size() - at);
        const char* p = data.constData() + at;
        use(p, n, std::all_of(p, p + n, [](char b) { return static_cast<uint8_t>(b) == 0xFF; }));
    }
}

// What a stream's final MD5 covers: the whole range, or with blank chunks skipped its
// 4 KB chunks that are not all 0xFF, in order.
QByteArray streamDigest(const QByteArray& data, bool skipBlank)
{
    if (!skipBlank)
        return QCryptographicHash::hash(data, QCryptographicHash::Md5);
    QCryptographicHash md5(QCryptographicHash::Md5);
    forEachChunk(data, [&](const char* p, int n, bool blank) {
        if (!blank)
            md5.addData(p, n);
    });
    return md5.result();
}
} // namespace

uint32_t blank_chunk_bytes(const QByteArray& data)
{
    uint32_t bytes = 0;
    forEachChunk(data, [&](const char*, int n, bool blank) { bytes += blank ? static_cast<uint32_t>(n) : 0; });
    return bytes;
}

void ESPLoader::checkStreamDigest(const QByteArray& data, bool skipBlank)
{
    const QByteArray digest = read();
    if (digest.size() != 16)
        throw FatalError("Expected digest, got: " + hexify(digest));
    const QByteArray expected = streamDigest(data, skipBlank);
    if (hexify(expected) != hexify(digest))
        throw FatalError(
            strfmt("Digest mismatch: expected %s, got %s", hexify(digest).c_str(), hexify(expected).c_str()));
}

QByteArray ESPLoader::read_flash_defl(
    uint32_t offset, uint32_t length, const ProgressFn& progress, uint32_t* streamBytes, bool skipBlank)
{
    requireStub("read_flash_defl");
    if (retries_ > 0)
        return readResuming(ESP_READ_FLASH_DEFL, offset, length, progress, streamBytes, skipBlank);
    check_command("read flash", ESP_READ_FLASH_DEFL,
        skipBlank ? packU32({ offset, length, FLASH_SECTOR_SIZE, 64, STUB_READ_SKIP_BLANK })
                  : packU32({ offset, length, FLASH_SECTOR_SIZE, 64 }));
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
    checkStreamDigest(data, skipBlank);
    if (streamBytes)
        *streamBytes = received;
    return data;
}

namespace {
// A packet of a checked stream that did not come whole: the read goes on from the last
// good one.
struct StreamFault {
    const char* why;
};
} // namespace

// Waits for one packet of a stream, or for the answer ending it, no longer than a live
// stub ever pauses: a packet's time on the line, and slack for the flash and the deflater.
double ESPLoader::streamTimeout(uint32_t packet) const
{
    const double lineTime = double(packet + 64) * 10 / std::max(port_->baudrate(), 1);
    return 1.0 + 2 * lineTime;
}

// Ends a stream early: a stop command, then everything up to its answer is thrown away.
// A stop lost on the way leaves the stub streaming until its window of unacknowledged
// packets is full and then silent, so a quiet line means the stop is to be sent again.
void ESPLoader::stopStream(uint32_t packet)
{
    for (int attempt = 0; attempt <= std::max(retries_, 3); ++attempt) {
        // One argument word, so that the stop carries a check of something.
        const QByteArray arg = packU32({ STUB_READ_CHECKED });
        command(ESP_READ_STOP, arg, commandCheck(ESP_READ_STOP, arg), false);
        TimeoutGuard guard(*port_, streamTimeout(packet));
        try {
            for (;;) {
                QByteArray p;
                try {
                    p = read();
                } catch (const InvalidPacketError&) {
                    // Damaged bytes of the stream being drained. Stopping again would
                    // bring a second answer, late enough to land in the next stream.
                    continue;
                }
                if (p.size() == 8 + STUB_STATUS_BYTES && static_cast<uint8_t>(p[0]) == ESP_DIR_RESPONSE
                    && static_cast<uint8_t>(p[1]) == ESP_READ_STOP) {
                    flush_input();
                    return;
                }
            }
        } catch (const FatalError& e) {
            if (e.kind() == ErrorKind::Cancelled)
                throw;
        }
    }
    throw FatalError("The chip did not stop its flash read when asked", ErrorKind::LinkLost);
}

// A streamed read that survives a bad line: every packet carries a check, and a packet
// that is lost or damaged costs a new stream from the last byte the host holds (for the
// compressed read, the end of what it inflated, with a fresh zlib stream), in smaller
// packets. The MD5 at the end covers the whole range: the stream's own digest
// when one stream carried it all, else the flash's MD5 of the range.
QByteArray ESPLoader::readResuming(
    uint8_t op, uint32_t offset, uint32_t length, const ProgressFn& progress, uint32_t* streamBytes, bool skipBlank)
{
    const bool defl = op == ESP_READ_FLASH_DEFL;
    QByteArray data(static_cast<int>(length), '\0');
    uint32_t have = 0; // bytes of the range received and checked
    uint32_t received = 0; // stream bytes, over all streams
    int fruitless = 0; // resumes in a row that brought nothing new
    bool resumed = false;
    bool digestOk = false;
    QByteArray refusal;
    for (;;) {
        const uint32_t start = have;
        const uint32_t packet = readPacket_;
        try {
            if (start < length) {
                const QByteArray args = packU32({ offset + start, length - start, packet, 64,
                    STUB_READ_CHECKED | (defl && skipBlank ? STUB_READ_SKIP_BLANK : 0u) });
                command(op, args, commandCheck(op, args), false);
                TimeoutGuard guard(*port_, streamTimeout(packet));
                // The stub answers with the check of the arguments it read: a command
                // damaged on the way would stream some other range.
                QByteArray answer = read();
                // The answer to a stop sent twice may come after the first one was taken.
                while (answer.size() == 8 + STUB_STATUS_BYTES && static_cast<uint8_t>(answer.at(0)) == ESP_DIR_RESPONSE
                    && static_cast<uint8_t>(answer.at(1)) == ESP_READ_STOP)
                    answer = read();
                const QByteArray& a = answer;
                // A refusal is the stub's answer, not the line's doing, unless it says the
                // command came damaged: then it is sent again like a lost one. A refusal
                // with a code the stub does not send is an answer with a damaged status byte.
                if (a.size() == 8 + STUB_STATUS_BYTES && static_cast<uint8_t>(a[0]) == ESP_DIR_RESPONSE
                    && static_cast<uint8_t>(a[1]) == op && a[8] == 1
                    && stubStatus(static_cast<uint8_t>(a[8]), static_cast<uint8_t>(a[9]))
                    && !refusedAsDamaged(static_cast<uint8_t>(a[8]), static_cast<uint8_t>(a[9]))) {
                    if (fruitless < retries_ && unconfirmedRefusal(a.mid(8), refusal))
                        throw StreamFault { "refused" };
                    throw FatalError::WithResult("Failed to read flash", a.mid(8));
                }
                if (a.size() != 8 + STUB_STATUS_BYTES || static_cast<uint8_t>(a[0]) != ESP_DIR_RESPONSE
                    || static_cast<uint8_t>(a[1]) != op || a[8] != 0 || a[9] != 0
                    || unpackU32(a, 4) != packetCheck(args.constData(), args.size()))
                    throw StreamFault { "no packet" };
                z_stream z {};
                if (defl && inflateInit(&z) != Z_OK)
                    throw FatalError("Cannot start inflating");
                const std::unique_ptr<z_stream, int (*)(z_stream*)> zGuard(defl ? &z : nullptr, inflateEnd);
                z.next_out = reinterpret_cast<Bytef*>(data.data() + start);
                z.avail_out = length - start;
                uint32_t streamed = 0; // this stream's bytes
                for (bool done = false; !done;) {
                    if (!job_.shouldContinue())
                        throw FatalError(
                            strfmt("Read stopped after 0x%x of 0x%x bytes", have, length), ErrorKind::Cancelled);
                    const QByteArray p = read();
                    const uint32_t due = std::min(packet, length - have);
                    if (!defl && static_cast<uint32_t>(p.size()) != due + 4 && p.size() >= 11
                        && static_cast<uint8_t>(p[0]) == ESP_DIR_RESPONSE && static_cast<uint8_t>(p[1]) == op)
                        throw FatalError(strfmt("Failed to read flash at 0x%08x: the flash did not answer (result was "
                                                "%s, flash call returned %u)",
                            unpackU32(p, 4), hexify(p.right(STATUS_BYTES_LENGTH())).c_str(),
                            static_cast<uint8_t>(p[8])));
                    if (defl && p.size() == static_cast<int>(packet) + 5
                        && static_cast<uint8_t>(p[0]) == ESP_DIR_RESPONSE && static_cast<uint8_t>(p[1]) == op)
                        throw FatalError(strfmt("Failed to read flash at 0x%08x: the flash did not answer (result was "
                                                "%s, flash call returned %u)",
                            unpackU32(p, 4), hexify(p.right(STATUS_BYTES_LENGTH())).c_str(),
                            static_cast<uint8_t>(p[8])));
                    const int n = p.size() - 4;
                    if (n <= 0 || n > static_cast<int>(defl ? packet : due)
                        || (!defl && static_cast<uint32_t>(n) != due)
                        || unpackU32(p, n) != packetCheck(p.constData(), n))
                        throw StreamFault { "damaged packet" };
                    streamed += static_cast<uint32_t>(n);
                    if (!defl) {
                        std::copy(p.constData(), p.constData() + n, data.data() + have);
                        have += static_cast<uint32_t>(n);
                        done = have == length;
                    } else {
                        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.constData()));
                        z.avail_in = static_cast<uInt>(n);
                        const int result = inflate(&z, Z_NO_FLUSH);
                        // Every packet inflated was checked, so all output so far is the
                        // flash's: a fresh stream can start right after it. (Resuming at the
                        // stub's 4 KB chunks only would, at 1 in 1,250 bytes damaged, need
                        // a whole chunk's stream to arrive at once, one time in thirty.)
                        have = length - z.avail_out;
                        if (result != Z_OK && result != Z_STREAM_END)
                            throw StreamFault { "damaged packet" };
                        if (result == Z_STREAM_END && (z.avail_in != 0 || z.avail_out != 0))
                            throw StreamFault { "damaged packet" };
                        if (result != Z_STREAM_END && static_cast<uint32_t>(n) < packet)
                            throw StreamFault { "damaged packet" };
                        done = result == Z_STREAM_END;
                        if (done)
                            have = length;
                    }
                    received += static_cast<uint32_t>(n);
                    write(packU32({ streamed }));
                    if (progress)
                        progress(defl ? length - z.avail_out : have, length);
                    fruitless = 0;
                }
                const QByteArray digest = read();
                if (!resumed && digest.size() == 16)
                    digestOk = digest == streamDigest(data, defl && skipBlank);
                break;
            }
            break;
        } catch (const StreamFault& f) {
            resumeAfter(f.why, offset, have, fruitless, resumed);
        } catch (const InvalidPacketError&) {
            resumeAfter("damaged packet", offset, have, fruitless, resumed);
        } catch (const FatalError& e) {
            if (e.kind() != ErrorKind::LinkLost)
                throw;
            resumeAfter("no packet", offset, have, fruitless, resumed);
        }
    }
    if (!digestOk && !flashHas(offset, data)) {
        // Damage that got past the packets' checks: the pieces whose flash MD5 differs
        // are read again, once.
        const uint32_t piece = 0x4000;
        for (uint32_t at = 0; at < length; at += piece) {
            const uint32_t n = std::min(piece, length - at);
            const QByteArray part = data.mid(static_cast<int>(at), static_cast<int>(n));
            if (flashHas(offset + at, part))
                continue;
            job_.printfmt("Reading 0x%08x-0x%08x again (its MD5 differs)\n", offset + at, offset + at + n - 1);
            const QByteArray again = readResuming(ESP_READ_FLASH, offset + at, n, nullptr, nullptr);
            std::copy(again.constData(), again.constData() + n, data.data() + at);
        }
        std::string got;
        const std::string want = hexify(QCryptographicHash::hash(data, QCryptographicHash::Md5), false);
        for (int again = 0; again <= retries_ && got != want; ++again)
            got = flash_md5sum(offset, length);
        if (got != want)
            throw FatalError(strfmt("Digest mismatch: expected %s, got %s", got.c_str(), want.c_str()));
    }
    if (progress)
        progress(length, length);
    if (streamBytes)
        *streamBytes = received;
    return data;
}

// Whether the flash's MD5 of the range matches `data`, asked again when it differs (a
// digest damaged on the way has no check of its own).
bool ESPLoader::flashHas(uint32_t offset, const QByteArray& data)
{
    const std::string want = hexify(QCryptographicHash::hash(data, QCryptographicHash::Md5), false);
    for (int again = 0; again <= retries_; ++again)
        if (flash_md5sum(offset, static_cast<uint32_t>(data.size())) == want)
            return true;
    return false;
}

// After a lost or damaged packet: the stream is stopped and the read goes on from `have`
// in smaller packets, unless resumes keep bringing nothing.
void ESPLoader::resumeAfter(const char* why, uint32_t offset, uint32_t have, int& fruitless, bool& resumed)
{
    if (++fruitless > retries_)
        throw FatalError(
            strfmt("Failed to read flash at 0x%08x: %d resumes brought nothing (%s)", offset + have, retries_, why),
            ErrorKind::LinkLost);
    sawBadLine_ = true;
    const uint32_t packet = readPacket_;
    stopStream(packet);
    if (readPacket_ > SMALLEST_READ_PACKET) {
        readPacket_ = std::max(SMALLEST_READ_PACKET, readPacket_ / 4);
        if (!saidReadPackets_)
            job_.printfmt("Bad line: read packets of %u bytes from now on\n", readPacket_);
        saidReadPackets_ = true;
    }
    job_.printfmt("Resumed read at 0x%08x (%s)\n", offset + have, why);
    resumed = true;
}

std::optional<ESPLoader::BlankMap> ESPLoader::blank_map(uint32_t offset, uint32_t length, bool blockDigests)
{
    requireStub("blank_map");
    BlankMap map;
    map.blank.reserve((length + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE);
    constexpr uint32_t chunk = STUB_BLANK_MAP_MAX_SECTORS * FLASH_SECTOR_SIZE;
    map.chunkBytes = chunk;
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min(chunk, length - done);
        const QByteArray args
            = blockDigests ? packU32({ offset + done, n, STUB_MAP_BLOCK_DIGESTS }) : packU32({ offset + done, n });
        const CommandResponse r = commandResending(ESP_BLANK_MAP, args, 0, timeout_per_mb(MD5_TIMEOUT_PER_MB, n));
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
        const int bitBytes = static_cast<int>((pieces + 7) / 8);
        const QByteArray bits = r.data.left(bitBytes);
        const std::vector<uint32_t> blocks
            = blockDigests && bits.size() == bitBytes ? blocksInUse(bits, pieces) : std::vector<uint32_t> {};
        if (r.value != pieces
            || r.data.size() != bitBytes + digestLen * (1 + static_cast<int>(blocks.size())) + statusLen)
            throw FatalError(strfmt("Blank map of 0x%x bytes at 0x%08x has %u pieces in %d bytes, expected %u", n,
                offset + done, r.value, r.data.size() - statusLen, pieces));
        for (uint32_t i = 0; i < pieces; ++i)
            map.blank.push_back((static_cast<uint8_t>(bits[static_cast<int>(i / 8)]) >> (i % 8)) & 1u);
        map.digests.push_back(hexify(r.data.mid(bitBytes, digestLen), false));
        for (size_t k = 0; k < blocks.size(); ++k)
            map.blockDigests[done / STUB_MAP_BLOCK_SIZE + blocks[k]]
                = hexify(r.data.mid(bitBytes + digestLen * static_cast<int>(1 + k), digestLen), false);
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
