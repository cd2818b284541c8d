// The serial link under a hostile or broken chip: the fuzzer scripts everything the
// "chip" sends, as bursts of bytes separated by silences (a silence is a read timeout),
// and how the bytes trickle in (what the port reports as waiting). Each command's
// outcome is compared with an independent model that decodes the whole script at
// once, so chunking must never change what the reader delivers.
#include "fuzz_checks.h"
#include "fuzz_input.h"

#include "commands/signalwrapper.h"
#include "link/chips.h"
#include "base/errors.h"
#include "link/loader.h"
#include "base/text.h"
#include "stub_protocol.h"

#include <QCryptographicHash>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <variant>

using namespace romflash;

namespace fuzzcheck {

namespace {

// A place in the script, used by both the port and the model. An offset equal to the burst's size
// means the silence after that burst comes next; a burst index equal to the number of bursts means
// the script has run out.
struct Cursor {
    size_t burst = 0;
    int offset = 0;
};

// A port whose input is a fixed script. A read never crosses a silence; reading at a
// silence consumes it and returns nothing, as a real port's read timeout would.
class ScriptedPort : public SerialPort {
public:
    // Replaces the script but leaves at_ and next_ as they are, so it suits a port that has not
    // been read from yet. Each of the four limits comes from two bits of chunking, lowest bits
    // first: 0xE4 gives 0, 1, 7, SIZE_MAX.
    void load(std::vector<QByteArray> bursts, uint8_t chunking)
    {
        bursts_ = std::move(bursts);
        for (int i = 0; i < 4; ++i) {
            static const size_t limits[] = { 0, 1, 7, SIZE_MAX };
            pattern_[i] = limits[(chunking >> (2 * i)) & 3];
        }
    }
    Cursor position() const { return at_; }
    const std::vector<QByteArray>& bursts() const { return bursts_; }

    std::string name() const override { return "scripted"; }
    void setBaudrate(int baud) override { baud_ = baud; }
    int baudrate() const override { return baud_; }
    std::optional<double> timeout() const override { return timeout_; }
    void setTimeout(std::optional<double> seconds) override { timeout_ = seconds; }
    void setWriteTimeout(std::optional<double>) override { }
    // Every call moves on to the next of the four limits, so the answer may be 0 while bytes are
    // still there, but it is never more than the current burst holds.
    size_t inWaiting() override
    {
        const size_t limit = pattern_[next_++ % 4];
        return std::min(remainingInBurst(), limit);
    }
    QByteArray read(size_t n) override
    {
        // Logged before anything else, so reads that hit a silence count too; the timeout checks
        // after each operation go through this list.
        readTimeouts.push_back(timeout_);
        const size_t avail = remainingInBurst();
        // With bursts of 5 and 3 bytes, read(8) returns 5 bytes, the next read returns nothing and
        // moves to the second burst, and the one after returns 3. An empty burst is thus one extra
        // silence. Past the end of the script the position stays put and every read comes back
        // empty.
        if (avail == 0) {
            if (at_.burst < bursts_.size()) {
                ++at_.burst; // the silence
                at_.offset = 0;
            }
            return QByteArray();
        }
        const int take = static_cast<int>(std::min(n, avail));
        QByteArray out = bursts_[at_.burst].mid(at_.offset, take);
        at_.offset += take;
        return out;
    }
    void write(const QByteArray& data) override { written.push_back(data); }
    void resetInputBuffer() override { }
    void resetOutputBuffer() override { }
    void setDTR(bool on) override { dtr_ = on; }
    void setRTS(bool) override { }
    bool dtr() const override { return dtr_; }
    void close() override { }
    bool isOpen() const override { return true; }

    std::vector<QByteArray> written;
    std::vector<std::optional<double>> readTimeouts;

private:
    // The bounds check comes first because at_.burst may equal the number of bursts once the last
    // silence is consumed.
    size_t remainingInBurst() const
    {
        if (at_.burst >= bursts_.size())
            return 0;
        return static_cast<size_t>(bursts_[at_.burst].size() - at_.offset);
    }
    std::vector<QByteArray> bursts_;
    Cursor at_;
    size_t pattern_[4] = { SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX };
    size_t next_ = 0;
    int baud_ = 115200;
    bool dtr_ = false;
    std::optional<double> timeout_;
};

// ---- the model ----

QByteArray slipFrame(const QByteArray& packet)
{
    // 0xC0 delimits the frame on both sides, so it and the escape byte 0xDB may not appear raw
    // inside: the packet C0 01 DB becomes C0 DB DC 01 DB DD C0.
    QByteArray f(1, char(0xC0));
    for (char c : packet) {
        if (uint8_t(c) == 0xC0)
            f.append("\xDB\xDC", 2);
        else if (uint8_t(c) == 0xDB)
            f.append("\xDB\xDD", 2);
        else
            f.append(c);
    }
    f.append(char(0xC0));
    return f;
}

// Lowest byte first, whatever the host's byte order: 0x1000 becomes 00 10 00 00.
QByteArray le32(uint32_t v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (8 * i)) & 0xFF);
    return b;
}

std::string hex(const QByteArray& b, bool upper = true)
{
    static const char* U = "0123456789ABCDEF";
    static const char* L = "0123456789abcdef";
    std::string s;
    for (char c : b) {
        // The cast to uint8_t matters where char is signed: a byte such as 0xC0 would otherwise be
        // negative and index before the digit table.
        s += (upper ? U : L)[uint8_t(c) >> 4];
        s += (upper ? U : L)[uint8_t(c) & 15];
    }
    return s;
}

struct Failure {
    std::string message;
};
// The model never throws; it returns either the value or the exact message the real loader's
// exception has to carry.
template <typename T> using Outcome = std::variant<T, Failure>;

// value is taken from bytes 4 to 7 of a response packet and data from byte 8 onwards. In checked
// commands data has the status bytes cut off.
struct Response {
    uint32_t value = 0;
    QByteArray data;
};

// Walks the script with its own cursor and never touches the port. It keeps a reference to the
// bursts, so they must outlive it and stay unchanged while it runs.
class Model {
public:
    Model(const std::vector<QByteArray>& bursts, bool stub)
        : bursts_(bursts)
        , stub_(stub)
    {
    }

    // Moves the cursor only; a packet held in unread_ is still delivered first by the next
    // readPacket().
    void resync(Cursor c) { at_ = c; }
    // True when the last operation ended in an error of the reader itself (timeout or
    // framing): the real reader then drops what it had pending.
    bool readerFailed = false;

    // Decodes one frame byte by byte: C0 01 DB DC C0 yields 01 C0, and C0 C0 yields an empty
    // packet. The closing 0xC0 is consumed, so the next packet needs an opening 0xC0 of its own.
    Outcome<QByteArray> readPacket()
    {
        if (!unread_.empty()) {
            QByteArray p = unread_.front();
            unread_.pop_front();
            return p;
        }
        // Empty until the opening 0xC0 is seen. This keeps "no header yet" apart from "a packet
        // with no bytes so far", which the timeout message depends on.
        std::optional<QByteArray> partial;
        bool escape = false;
        for (;;) {
            // The end of a burst is a timeout even in the middle of a packet; a frame is never
            // joined across a silence. The silence is consumed here just as ScriptedPort::read()
            // consumes it, so a later call starts at the next burst.
            if (at_.burst >= bursts_.size() || at_.offset >= bursts_[at_.burst].size()) {
                if (at_.burst < bursts_.size()) {
                    ++at_.burst;
                    at_.offset = 0;
                }
                readerFailed = true;
                return Failure { std::string("Timed out waiting for packet ") + (partial ? "content" : "header") };
            }
            const uint8_t b = uint8_t(bursts_[at_.burst][at_.offset++]);
            if (!partial) {
                if (b != 0xC0) {
                    readerFailed = true;
                    return Failure { strfmt("Invalid head of packet (0x%02X)", b) };
                }
                partial = QByteArray();
            } else if (escape) {
                // Tested before the delimiter, so 0xDB followed by 0xC0 is an invalid escape and
                // not the end of the packet.
                escape = false;
                if (b == 0xDC)
                    partial->append(char(0xC0));
                else if (b == 0xDD)
                    partial->append(char(0xDB));
                else {
                    readerFailed = true;
                    return Failure { strfmt("Invalid SLIP escape (0xdb, 0x%02X)", b) };
                }
            } else if (b == 0xDB) {
                escape = true;
            } else if (b == 0xC0) {
                return *partial;
            } else {
                partial->append(char(b));
            }
        }
    }

    // Gives the first response that matches op, or the first response of any kind when op is
    // empty. Other packets are skipped, but each uses up one of the 100 tries.
    Outcome<Response> command(std::optional<uint8_t> op)
    {
        for (int i = 0; i < 100; ++i) {
            Outcome<QByteArray> r = readPacket();
            if (auto* f = std::get_if<Failure>(&r))
                return *f;
            const QByteArray& p = std::get<QByteArray>(r);
            // The length test comes first: it guards the read of p[0] here and of bytes 1 and 4 to
            // 7 further down.
            const bool isResponse = p.size() >= 8 && uint8_t(p[0]) == 0x01;
            if (!isResponse && op && *op == ESP_MEM_END) {
                // The jump's answer may be overtaken by the started code's first packet,
                // which is then kept for the next read.
                unread_.push_back(p);
                // Worded as a timeout, yet readerFailed stays false because the packet itself was
                // read well; the cursor must then not be resynced. A packet is queued only after
                // readPacket() has emptied the queue, so unread_ holds at most one, and a second
                // ESP_MEM_END takes it out and puts it back.
                return Failure { "Timed out waiting for packet header" };
            }
            if (!isResponse)
                continue;
            if (!op || uint8_t(p[1]) == *op) {
                const auto* u = reinterpret_cast<const uint8_t*>(p.constData());
                // The value is little-endian: bytes 78 56 34 12 give 0x12345678. Reading through
                // uint8_t keeps high bytes from being sign-extended before the shifts.
                return Response { uint32_t(u[4]) | uint32_t(u[5]) << 8 | uint32_t(u[6]) << 16 | uint32_t(u[7]) << 24,
                    p.mid(8) };
            }
        }
        return Failure { "Response doesn't match request" };
    }

    // Adds the status rule to command(): the last statusLen bytes of the data are the status, and
    // a nonzero first status byte is a failure. None of the failures added here sets readerFailed,
    // since the packet arrived whole.
    Outcome<Response> checkCommand(const std::string& what, uint8_t op, int statusLen)
    {
        Outcome<Response> r = command(op);
        if (std::holds_alternative<Failure>(r))
            return r;
        Response resp = std::get<Response>(r);
        // Has to come before the status is looked at, because right() on shorter data would return
        // fewer bytes than the at() calls below rely on.
        if (resp.data.size() < statusLen)
            return Failure { strfmt(
                "Failed to %s. Only got %d byte status response.", what.c_str(), int(resp.data.size())) };
        const QByteArray status = resp.data.right(statusLen);
        // The stub answers 0xC5 when it could not clear the flash's protection, which it
        // does only before erasing; from any other command the code is just a failure.
        const bool erases
            = op == ESP_FLASH_BEGIN || op == ESP_FLASH_DEFL_BEGIN || op == ESP_ERASE_FLASH || op == ESP_ERASE_REGION;
        // The second status byte is read only after the other conditions hold, so a status of at
        // least two bytes is needed just for a stub's erasing commands.
        if (status.at(0) != 0 && stub_ && erases && uint8_t(status.at(1)) == STUB_ERR_FAILED_SPI_UNLOCK)
            return Failure { "Failed to " + what + ": " + ESPLoader::flashStaysProtected() + " (result was "
                + hex(status) + ")" };
        // With a two-byte status of 01 05 the message ends in "(result was 0105)".
        if (status.at(0) != 0)
            return Failure { "Failed to " + what + " (result was " + hex(status) + ")" };
        // Callers compare only the payload, so the status is removed once it has been found good.
        resp.data.chop(statusLen);
        return resp;
    }

private:
    const std::vector<QByteArray>& bursts_;
    const bool stub_;
    Cursor at_;
    std::deque<QByteArray> unread_;
};

// ---- operations ----

enum class OpKind { Command, CommandNoOp, CheckCommand, ReadReg, Md5, ReadFlash, Count };

// 0xC0 and 0xDB are in the list so that the opcode byte of a request needs escaping too. The
// elements are single bytes, so sizeof gives their number.
const uint8_t kOpcodes[] = { ESP_FLASH_BEGIN, ESP_FLASH_DATA, ESP_MEM_END, ESP_SYNC, ESP_READ_REG, ESP_SPI_ATTACH,
    ESP_SPI_FLASH_MD5, ESP_READ_FLASH, ESP_ERASE_FLASH, 0xC0, 0xDB, 0x00 };

// active points into rom or stub and owns nothing; moving the set keeps it valid because the
// loaders stay where they are on the heap. stub is built from *rom and is declared after it, so it
// is destroyed first.
struct LoaderSet {
    std::shared_ptr<ScriptedPort> port;
    std::unique_ptr<ESPLoader> rom;
    std::unique_ptr<ESPLoader> stub;
    ESPLoader* active = nullptr;
};

// The remainder modulo 5 picks the loader: 0 the base class, 1 and 2 the ESP8266 without and with
// its stub, 3 and 4 the same for the ESP32. A kind of 7 gives 2, the ESP8266 stub.
LoaderSet makeLoader(uint8_t kind, bool trace)
{
    LoaderSet s;
    s.port = std::make_shared<ScriptedPort>();
    switch (kind % 5) {
    case 0:
        s.rom = std::make_unique<ESPLoader>(s.port, ESP_ROM_BAUD, trace);
        break;
    case 1:
    case 2:
        s.rom = std::make_unique<ESP8266ROM>(s.port, ESP_ROM_BAUD, trace);
        if (kind % 5 == 2)
            s.stub = std::make_unique<ESP8266StubLoader>(static_cast<ESP8266ROM&>(*s.rom));
        break;
    default:
        s.rom = std::make_unique<ESP32ROM>(s.port, ESP_ROM_BAUD, trace);
        if (kind % 5 == 4)
            s.stub = std::make_unique<ESP32StubLoader>(static_cast<ESP32ROM&>(*s.rom));
        break;
    }
    s.active = s.stub ? s.stub.get() : s.rom.get();
    return s;
}

// Compares only whether there was an error and its exact text; results are left to the caller.
// Once it has passed without an error, expected holds a value, which is why callers may then use
// std::get on it.
template <typename T>
void requireSame(const Outcome<T>& expected, const std::optional<std::string>& actualError, const char* what)
{
    if (const auto* f = std::get_if<Failure>(&expected)) {
        FUZZ_REQUIRE(
            actualError.has_value(), std::string(what) + ": expected error '" + f->message + "', got a result");
        FUZZ_REQUIRE(*actualError == f->message,
            std::string(what) + ": expected error '" + f->message + "', got '" + *actualError + "'");
    } else {
        FUZZ_REQUIRE(!actualError.has_value(),
            std::string(what) + ": expected a result, got error '" + actualError.value_or("") + "'");
    }
}

} // namespace

// The input is consumed in a fixed order: four settings bytes, the operations, then the bursts.
// Changing that order or the number of bytes an operation takes gives saved inputs another
// meaning.
void check_slip_command(const uint8_t* data, size_t size)
{
    Input in(data, size);
    const uint8_t loaderKind = in.u8();
    const uint8_t flags = in.u8();
    const uint8_t chunking = in.u8();
    const int opCount = 1 + in.u8() % 4;

    struct Op {
        OpKind kind;
        uint8_t opcode;
        double timeout;
        uint32_t length;
        QByteArray payload;
    };
    // All operations are decoded before the first one runs, since whatever input is left after
    // them forms the one script they share.
    std::vector<Op> ops;
    for (int i = 0; i < opCount; ++i) {
        const uint8_t a = in.u8();
        const uint8_t b = in.u8();
        Op op;
        op.kind = static_cast<OpKind>(a % static_cast<int>(OpKind::Count));
        // One byte sets both choices: a = 38 gives kind 38 % 6 = 2, CheckCommand, and opcode index
        // 38 / 6 = 6, ESP_SPI_FLASH_MD5.
        op.opcode = kOpcodes[(a / static_cast<int>(OpKind::Count)) % (sizeof kOpcodes)];
        op.timeout = (b & 1) ? 480 : DEFAULT_TIMEOUT;
        op.length = 0;
        if (op.kind == OpKind::ReadFlash)
            op.length = in.u16() % (3 * 4096 + 1);
        // Payload bytes that need escaping, so the request framing is exercised too.
        op.payload = QByteArray("\xC0\xDB\x01", 3) + QByteArray(b >> 4, char(b));
        ops.push_back(op);
    }
    std::vector<QByteArray> bursts;
    // A length of 0 still adds a burst, which the port plays as a bare silence. The limit of 64
    // bounds the number of bursts, not their bytes.
    while (!in.empty() && bursts.size() < 64)
        bursts.push_back(in.take(in.u16() % 8192));

    const bool trace = flags & 1;
    // The read timeout the port has before any command, picked by bits 1 and 2 of flags. Each
    // operation must put it back, including when it is unset.
    static const std::optional<double> standing[] = { std::nullopt, 0.0, DEFAULT_TIMEOUT, 600.0 };
    sw().setContinueFlag(true);

    LoaderSet set = makeLoader(loaderKind, trace);
    ESPLoader& loader = *set.active;
    ScriptedPort& port = *set.port;
    port.setTimeout(standing[(flags >> 1) & 3]);
    // Loaded after the loader is built; until then the script is empty, and a read would return
    // nothing without moving the position. The model is created next, on the port's own copy of
    // the bursts.
    port.load(bursts, chunking);
    Model model(port.bursts(), loader.IS_STUB());
    const int statusLen = loader.STATUS_BYTES_LENGTH();
    const bool stubOrEsp32 = loader.IS_STUB() || loader.CHIP_NAME() == "ESP32";

    // Loader, port and model live through all operations, so bytes, packets and silences one
    // operation leaves behind are met by the next one on both sides.
    for (const Op& op : ops) {
        const std::optional<double> before = port.timeout();
        // written and readTimeouts grow over the whole run, so these sizes mark where the current
        // operation's entries begin.
        const size_t writesBefore = port.written.size();
        const size_t readsBefore = port.readTimeouts.size();
        const Cursor cursorBefore = port.position();
        std::optional<std::string> error;
        std::vector<QByteArray> expectedWrites;
        bool gated = false;
        double commandTimeout = op.timeout;
        bool standingReadsAfterCommand = false;
        model.readerFailed = false;

        // Turns an exception into data for comparison. A refusal also sets gated, which selects
        // the "nothing sent, nothing read" checks below. Exceptions of other types are not caught
        // here.
        auto run = [&](auto&& fn) {
            try {
                fn();
            } catch (const NotImplementedInROMError& e) {
                gated = true;
                error = e.what();
            } catch (const FatalError& e) {
                error = e.what();
            }
        };
        // Builds a request: a zero byte, the opcode, the payload length in 16 bits, the checksum
        // in 32 bits, both little-endian, then the payload. The length counts bytes before
        // escaping, because framing comes last.
        auto request = [](uint8_t opcode, const QByteArray& payload, uint32_t chk) {
            QByteArray pkt(1, char(0x00));
            pkt.append(char(opcode));
            pkt.append(char(payload.size() & 0xFF));
            pkt.append(char((payload.size() >> 8) & 0xFF));
            pkt.append(le32(chk));
            pkt.append(payload);
            return slipFrame(pkt);
        };

        switch (op.kind) {
        case OpKind::Command: {
            std::optional<CommandResponse> got;
            run([&] { got = loader.command(op.opcode, op.payload, 0x12345678, true, op.timeout); });
            expectedWrites.push_back(request(op.opcode, op.payload, 0x12345678));
            const Outcome<Response> want = model.command(op.opcode);
            requireSame(want, error, "command");
            if (!error) {
                FUZZ_REQUIRE(got.has_value());
                const Response& w = std::get<Response>(want);
                FUZZ_REQUIRE(got->value == w.value && got->data == w.data, "response differs from the model");
            }
            break;
        }
        // Nothing is added to expectedWrites here, so the check after the switch fails if the
        // loader writes even one frame.
        case OpKind::CommandNoOp: {
            std::optional<CommandResponse> got;
            run([&] { got = loader.command(std::nullopt, {}, 0, true, op.timeout); });
            const Outcome<Response> want = model.command(std::nullopt);
            requireSame(want, error, "command without request");
            if (!error) {
                const Response& w = std::get<Response>(want);
                FUZZ_REQUIRE(got && got->value == w.value && got->data == w.data, "response differs from the model");
            }
            break;
        }
        case OpKind::CheckCommand: {
            CommandResponse got;
            run([&] { got = loader.check_command("do the thing", op.opcode, op.payload, 7, op.timeout); });
            expectedWrites.push_back(request(op.opcode, op.payload, 7));
            // The description must be the same text as in the loader call, since it becomes part
            // of the expected message.
            const Outcome<Response> want = model.checkCommand("do the thing", op.opcode, statusLen);
            requireSame(want, error, "check_command");
            if (!error) {
                const Response& w = std::get<Response>(want);
                FUZZ_REQUIRE(got.value == w.value && got.data == w.data, "checked response differs from the model");
            }
            break;
        }
        case OpKind::ReadReg: {
            uint32_t got = 0;
            commandTimeout = DEFAULT_TIMEOUT;
            run([&] { got = loader.read_reg(0x60000078); });
            expectedWrites.push_back(request(ESP_READ_REG, le32(0x60000078), 0));
            // Uses command() and not checkCommand(), because read_reg has a status rule of its
            // own: there must be data, and its first byte must be 0. The register's content comes
            // from the response's value field.
            Outcome<Response> want = model.command(ESP_READ_REG);
            if (auto* r = std::get_if<Response>(&want)) {
                // Data of 01 05 gives "(result was 0105)" and no data gives "(result was )"; the
                // emptiness test has to come before at(0).
                if (r->data.isEmpty() || r->data.at(0) != 0)
                    want = Failure { "Failed to read register address 60000078 (result was " + hex(r->data) + ")" };
            }
            requireSame(want, error, "read_reg");
            if (!error)
                FUZZ_REQUIRE(got == std::get<Response>(want).value);
            break;
        }
        case OpKind::Md5: {
            std::string got;
            commandTimeout = DEFAULT_TIMEOUT;
            run([&] { got = loader.flash_md5sum(0x1000, 4096); });
            // Leaves before the model is asked, so its cursor does not move for an operation that
            // must not read anything.
            if (!stubOrEsp32) {
                FUZZ_REQUIRE(gated, "a ROM loader must refuse flash_md5sum");
                break;
            }
            expectedWrites.push_back(request(ESP_SPI_FLASH_MD5, le32(0x1000) + le32(4096) + le32(0) + le32(0), 0));
            Outcome<Response> want = model.checkCommand("calculate md5sum", ESP_SPI_FLASH_MD5, statusLen);
            std::string expected;
            if (auto* r = std::get_if<Response>(&want)) {
                // Counted after the status is removed. 32 bytes are taken as the digest's text as
                // it stands, 16 bytes as the raw digest, which becomes lower-case hex; other sizes
                // are an error.
                if (r->data.size() == 32)
                    expected = r->data.toStdString();
                else if (r->data.size() == 16)
                    expected = hex(r->data, false);
                else
                    want = Failure { "MD5Sum command returned unexpected result: " + printableBytes(r->data) };
            }
            requireSame(want, error, "flash_md5sum");
            if (!error)
                FUZZ_REQUIRE(got == expected, "digest text differs from the model");
            break;
        }
        case OpKind::ReadFlash: {
            QByteArray got;
            commandTimeout = DEFAULT_TIMEOUT;
            // Only the opening command is required to use the command timeout here; the data and
            // digest packets may be read with the port's standing one.
            standingReadsAfterCommand = true;
            run([&] { got = loader.read_flash(0, op.length); });
            if (!loader.IS_STUB()) {
                FUZZ_REQUIRE(gated, "a ROM loader must refuse read_flash");
                break;
            }
            expectedWrites.push_back(request(ESP_READ_FLASH, le32(0) + le32(op.length) + le32(4096) + le32(64), 0));
            Outcome<Response> begin = model.checkCommand("read flash", ESP_READ_FLASH, statusLen);
            Outcome<QByteArray> want = QByteArray();
            if (auto* f = std::get_if<Failure>(&begin)) {
                want = *f;
            } else {
                QByteArray received;
                std::optional<Failure> failure;
                // A length of 0 skips the loop and goes straight to the digest. The loop ends on
                // any input, as a packet that lets it go on either has at least 4096 bytes or
                // completes the read.
                while (!failure && uint32_t(received.size()) < op.length) {
                    Outcome<QByteArray> p = model.readPacket();
                    if (auto* f = std::get_if<Failure>(&p)) {
                        failure = *f;
                        break;
                    }
                    const QByteArray& packet = std::get<QByteArray>(p);
                    // The size the next packet should have: for a length of 5000 that is 4096,
                    // then 904.
                    const uint32_t due = std::min<uint32_t>(4096u, op.length - uint32_t(received.size()));
                    // A packet of the due size counts as flash data even if it starts like a
                    // response. Only one of another size, with at least 11 bytes and the response
                    // marker and opcode, is read as the chip's error report.
                    if (uint32_t(packet.size()) != due && packet.size() >= 11 && uint8_t(packet[0]) == 0x01
                        && uint8_t(packet[1]) == ESP_READ_FLASH) {
                        failure = Failure { strfmt("Failed to read flash at 0x%08x: the flash did not answer (result "
                                                   "was %s, flash call returned %u)",
                            unpackU32(packet, 4), hex(packet.right(statusLen)).c_str(), unsigned(uint8_t(packet[8]))) };
                        break;
                    }
                    received.append(packet);
                    // Only the packet that completes the read may be short. With a length of 5000,
                    // a first packet of 1000 bytes gives "expected 0x1000 bytes but received 0x3e8
                    // bytes". One that is too long passes here and is caught by the total after
                    // the loop.
                    if (uint32_t(received.size()) < op.length && packet.size() < 4096) {
                        failure = Failure { strfmt("Corrupt data, expected 0x%x bytes but received 0x%x bytes", 4096u,
                            unsigned(packet.size())) };
                        break;
                    }
                    // Each accepted packet is acknowledged with the running total, the last one
                    // included: a length of 5000 gives 4096 and then 5000. A packet that caused a
                    // failure above gets no acknowledgement.
                    expectedWrites.push_back(slipFrame(le32(uint32_t(received.size()))));
                }
                if (!failure && uint32_t(received.size()) > op.length)
                    failure = Failure { "Read more than expected" };
                if (!failure) {
                    Outcome<QByteArray> d = model.readPacket();
                    if (auto* f = std::get_if<Failure>(&d)) {
                        failure = *f;
                    } else {
                        const QByteArray& digest = std::get<QByteArray>(d);
                        // Hashed over everything received, so a length of 0 expects the MD5 of no
                        // data. The size of the chip's digest is checked before its content, so a
                        // wrong size has its own message.
                        const QByteArray mine = QCryptographicHash::hash(received, QCryptographicHash::Md5);
                        if (digest.size() != 16)
                            failure = Failure { "Expected digest, got: " + hex(digest) };
                        else if (digest != mine)
                            failure = Failure { "Digest mismatch: expected " + hex(digest) + ", got " + hex(mine) };
                    }
                }
                if (failure)
                    want = *failure;
                else
                    want = received;
            }
            requireSame(want, error, "read_flash");
            if (!error) {
                FUZZ_REQUIRE(got == std::get<QByteArray>(want), "flash data differs from the model");
                FUZZ_REQUIRE(uint32_t(got.size()) == op.length);
            }
            break;
        }
        case OpKind::Count:
            break;
        }

        if (std::getenv("FUZZCHECK_VERBOSE"))
            std::fprintf(
                stderr, "op %d opcode 0x%02x: %s\n", int(op.kind), op.opcode, error ? error->c_str() : "result");
        // The port's own read timeout is back, however the operation ended.
        FUZZ_REQUIRE(port.timeout() == before, "read timeout not restored");
        // The refused cases left the switch without using the model, so going on to the next
        // operation keeps model and port in step.
        if (gated) {
            // Refused before anything was sent or read.
            FUZZ_REQUIRE(port.written.size() == writesBefore, "a refused operation wrote to the port");
            FUZZ_REQUIRE(port.readTimeouts.size() == readsBefore, "a refused operation read from the port");
            FUZZ_REQUIRE(port.position().burst == cursorBefore.burst && port.position().offset == cursorBefore.offset);
            continue;
        }
        // Requests went out framed exactly as the model frames them. An error may cut the
        // sequence short; what was written is then a prefix of it.
        const std::vector<QByteArray> writes(port.written.begin() + long(writesBefore), port.written.end());
        // This also guards the indexing of expectedWrites in the loop below.
        FUZZ_REQUIRE(writes.size() <= expectedWrites.size(), "more frames written than expected");
        if (!error)
            FUZZ_REQUIRE(writes.size() == expectedWrites.size(), "fewer frames written than expected");
        for (size_t i = 0; i < writes.size(); ++i)
            FUZZ_REQUIRE(writes[i] == expectedWrites[i], "written frame " + std::to_string(i) + " differs");
        // Inside the command every read waited with the command's (capped) timeout.
        const double capped = std::min(commandTimeout, MAX_TIMEOUT);
        for (size_t i = readsBefore; i < port.readTimeouts.size(); ++i) {
            // The standing timeout may be unset; two empty optionals compare equal, so that case
            // is accepted as well.
            if (standingReadsAfterCommand && port.readTimeouts[i] == before)
                continue;
            FUZZ_REQUIRE(port.readTimeouts[i] == std::optional<double>(capped), "a read ran with the wrong timeout");
        }
        // After a framing error or timeout the reader starts afresh at whatever the
        // port holds next; other errors leave the rest of its chunk pending.
        if (model.readerFailed)
            model.resync(port.position());
    }
}

} // namespace fuzzcheck
