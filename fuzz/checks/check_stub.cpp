// The flasher stub's core (host build) driven by a fuzzed script of host actions:
// well-formed commands with fuzzed arguments, data blocks with right or wrong
// checksums and lengths, whole plain and compressed writes, streamed reads, line
// noise and cut-off frames. Every frame's line bytes are cut into fuzzed pieces with
// a fuzzed number of main-loop steps between them, so frames arrive while flash work
// is in progress and the receiver's early answers to data blocks are exercised.
//
// The script behaves like a correct host in one respect only: it waits for the
// answer to a command before sending the next one (the stub has two frame slots and
// relies on that). Everything else is up to the fuzzer.
#include "fuzz_checks.h"
#include "fuzz_input.h"

#include "stub_host.h"
#include "stub_protocol.h"

#include <QCryptographicHash>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>

namespace fuzzcheck {

namespace {

using Bytes = std::vector<uint8_t>;

// Must be a whole number of sectors, because allowed_ holds one flag per sector and
// checkFlashRules compares whole sectors. It is kept small since that comparison runs after each
// script step.
constexpr uint32_t kFlashSize = 256 * 1024;
constexpr uint32_t kSector = STUB_FLASH_SECTOR_SIZE;
// Bounds the work one input can cause, however long it is: a single step may already be a complete
// write or a complete read.
constexpr size_t kMaxScriptSteps = 48;
// Main-loop steps allowed for any one wait; every step is bounded work (one erase
// unit, one 4 KB write, one inflate quota), so a healthy stub needs far fewer.
constexpr size_t kStepBound = 200000;

std::string hex32(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// Little-endian, the byte order of the protocol's words: 0x12345678 is appended as 78 56 34 12.
void put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

Bytes words(std::initializer_list<uint32_t> ws)
{
    Bytes b;
    for (uint32_t w : ws)
        put32(b, w);
    return b;
}

// The sum starts from 0xEF, so an empty payload gives 0xEF, and {0x01, 0x02} gives 0xEF ^ 0x01 ^
// 0x02 = 0xEC. For data blocks it covers the payload without the 16-byte block header.
uint8_t xorChecksum(const Bytes& d)
{
    uint8_t x = 0xEF;
    for (uint8_t b : d)
        x ^= b;
    return x;
}

// Frames a packet so that 0xC0 appears on the line just as a frame boundary. Payload bytes 01 C0
// DB become C0 01 DB DC DB DD C0. truncated relies on this layout when it counts how many bytes a
// cut frame decodes to.
Bytes slip(const Bytes& packet)
{
    Bytes out { 0xC0 };
    for (uint8_t b : packet) {
        if (b == 0xC0) {
            out.push_back(0xDB);
            out.push_back(0xDC);
        } else if (b == 0xDB) {
            out.push_back(0xDB);
            out.push_back(0xDD);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0xC0);
    return out;
}

Bytes md5(const uint8_t* d, size_t n)
{
    // fromRawData wraps the caller's memory without copying it, which is fine here because the
    // hash is finished before the call returns.
    const QByteArray h = QCryptographicHash::hash(
        QByteArray::fromRawData(reinterpret_cast<const char*>(d), int(n)), QCryptographicHash::Md5);
    return Bytes(h.begin(), h.end());
}

Bytes zlibOf(const Bytes& data, int level)
{
    // len goes in as the room available and comes back as the bytes used, hence the resize
    // afterwards. Level 0 stores the data uncompressed, so the stream can be longer than the
    // input.
    uLongf len = compressBound(uLong(data.size()));
    Bytes out(len);
    if (compress2(out.data(), &len, data.data(), uLong(data.size()), level) != Z_OK)
        throw InvariantViolation("zlib compress2 failed on the check's own data");
    out.resize(len);
    return out;
}

// Image contents from a few input bytes: incompressible noise, the input's own bytes
// repeated, firmware-like runs and back references, or one value throughout.
Bytes makeData(Input& in, size_t n)
{
    const uint8_t kind = in.u8() & 3;
    // The generator below cannot leave the state zero, so the lowest bit is forced on.
    uint32_t x = in.u32() | 1u;
    auto rnd = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    Bytes out;
    out.reserve(n);
    switch (kind) {
    case 0:
        while (out.size() < n)
            out.push_back(uint8_t(rnd()));
        break;
    case 1: {
        // Each repeat of the seed adds one more to its bytes: a seed of 10, 20 yields 10, 20, 11,
        // 21, 12, 22. The 1 + avoids asking for an empty seed, which the modulo below could not
        // handle.
        const Bytes seed = in.bytes(1 + in.u8());
        for (size_t i = 0; out.size() < n; ++i)
            out.push_back(uint8_t(seed[i % seed.size()] + i / seed.size()));
        break;
    }
    case 2:
        while (out.size() < n) {
            const uint32_t r = rnd();
            const size_t len = 1 + (r >> 8) % 300;
            // With 16 bytes or fewer there is too little to refer back to, and such a draw falls
            // through to the noise branch.
            if ((r & 3) == 0 && out.size() > 16) {
                const size_t from = (r >> 16) % out.size();
                // The source may overlap the bytes being appended, as in an LZ copy. With 20 bytes
                // present and from at 18, bytes 18 and 19 repeat for the whole length, since out
                // grows by one for each byte copied.
                for (size_t i = 0; i < len && out.size() < n; ++i)
                    out.push_back(out[from + i % (out.size() - from)]);
            } else if ((r & 3) == 1) {
                out.insert(out.end(), std::min(len, n - out.size()), uint8_t(r >> 24));
            } else {
                for (size_t i = 0; i < len / 8 + 1 && out.size() < n; ++i)
                    out.push_back(uint8_t(rnd()));
            }
        }
        break;
    default:
        out.assign(n, uint8_t(x));
    }
    return out;
}

struct Response {
    uint8_t op = 0;
    uint32_t value = 0;
    Bytes data; // without the status bytes
    uint8_t status0 = 0, status1 = 0;
    // Looking at status0 alone is enough, because onFrame lets through only the pairs 0,0 and 1
    // with a nonzero status1.
    bool ok() const { return status0 == 0; }
    std::string describe() const
    {
        return "op " + hex32(op) + " status " + std::to_string(status0) + "," + hex32(status1);
    }
};

// Plays the host against one stub instance. A script step queues an Expect and feeds line bytes;
// step advances the stub and pump decodes its output; onFrame matches each response to the front
// of expected_ and runs its verify callback. The flash is judged separately: allow marks the
// sectors a command may change, and checkFlashRules compares all others with pristine_. The
// callbacks capture this, and host_ is owned through a raw pointer, so a copy would break both.
class Rig {
public:
    explicit Rig(Input& in)
        : in_(in)
        , flash_(kFlashSize)
        , allowed_(kFlashSize / kSector, false)
    {
        // A pattern, not 0xFF: an erase or a write shows up wherever it happens.
        for (uint32_t i = 0; i < kFlashSize; ++i)
            flash_[i] = uint8_t((i * 131u) ^ (i >> 9) ^ 0x5A);
        pristine_ = flash_;
        // The checks read flash_ as the stub's live flash, so the vector must keep its storage
        // from here on: it may not be resized or reassigned.
        host_ = stub_host_create(flash_.data(), kFlashSize, nullptr);
        if (!host_)
            throw InvariantViolation("stub_host_create failed");
        verbose_ = std::getenv("FUZZCHECK_VERBOSE") != nullptr;
    }
    ~Rig() { stub_host_destroy(host_); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    void runScript()
    {
        for (size_t n = 0; n < kMaxScriptSteps && !in_.empty(); ++n) {
            const uint8_t what = in_.u8();
            // Values 0 to 16 select the numbered cases of scriptStep, and 17 lands in its default,
            // the write-protect step.
            scriptStep(what % 18);
            // Checked after every step, so that a stray write is reported close to the command
            // that caused it.
            checkFlashRules();
        }
        // The stub never hangs: with no more input it comes to rest.
        runIdle("after the script");
        FUZZ_REQUIRE(expected_.empty(), "a command was never answered: " + hex32(expected_.front().op));
        FUZZ_REQUIRE(!read_.active, "a read stream never ended");
        // Once more, because the stub may have finished pending flash work while it came to rest.
        checkFlashRules();
    }

private:
    // One outstanding command. An empty verify accepts either status, but the answer must still be
    // well formed, carry this op and come in order.
    struct Expect {
        uint8_t op;
        std::function<void(const Response&)> verify;
    };
    // Progress of one READ_FLASH. While active without answered, the next frame is still an
    // ordinary response; once answered is set, frames are raw packets until received reaches len,
    // and then one digest frame ends the stream.
    struct ReadStream {
        bool active = false;
        bool answered = false; // the command's OK came; packets may follow
        uint32_t addr = 0, len = 0, packet = 0, received = 0;
        Bytes data;
    };

    void trace(const std::string& s)
    {
        if (verbose_)
            std::fprintf(stderr, "stub_core: %s\n", s.c_str());
    }

    // ---- the line from the stub ----

    void pump()
    {
        // Takes everything the stub has sent so far. A frame can be split over several calls, so
        // the decoder state lives in inFrame_, escape_ and partial_ rather than in locals.
        uint8_t buf[4096];
        size_t n;
        while ((n = stub_host_take_output(host_, buf, sizeof buf)) > 0) {
            for (size_t i = 0; i < n; ++i) {
                const uint8_t b = buf[i];
                // The same byte opens and closes a frame, so each frame needs its own pair. The
                // escape test comes before the test for 0xC0, which makes a frame end straight
                // after 0xDB a bad escape and not a short frame.
                if (!inFrame_) {
                    FUZZ_REQUIRE(b == 0xC0, "the stub sent a byte outside a frame: " + hex32(b));
                    inFrame_ = true;
                    partial_.clear();
                } else if (escape_) {
                    escape_ = false;
                    FUZZ_REQUIRE(b == 0xDC || b == 0xDD, "the stub sent a bad escape");
                    partial_.push_back(b == 0xDC ? 0xC0 : 0xDB);
                } else if (b == 0xDB) {
                    escape_ = true;
                } else if (b == 0xC0) {
                    inFrame_ = false;
                    // partial_ is passed by reference, so nothing reached from onFrame, the verify
                    // callbacks included, may call step or pump.
                    onFrame(partial_);
                } else {
                    partial_.push_back(b);
                }
            }
        }
    }

    void onFrame(const Bytes& f)
    {
        if (read_.active && read_.answered) {
            // The final packet may be short: len 0x1800 with packet 0x1000 gives frames of 0x1000
            // and 0x800 bytes. With len 0 the first frame is already the digest.
            if (read_.received < read_.len) {
                const uint32_t n = std::min(read_.packet, read_.len - read_.received);
                const uint32_t at = read_.addr + read_.received;
                FUZZ_REQUIRE(f.size() == n,
                    "read packet of " + std::to_string(f.size()) + " bytes, expected " + std::to_string(n));
                // The size was checked just before and readFlash keeps addr + len inside the
                // flash, so this range cannot run past the end of flash_.
                FUZZ_REQUIRE(std::equal(f.begin(), f.end(), flash_.begin() + at),
                    "read packet at " + hex32(at) + " differs from the flash");
                read_.data.insert(read_.data.end(), f.begin(), f.end());
                read_.received += n;
            } else {
                FUZZ_REQUIRE(f == md5(read_.data.data(), read_.data.size()), "read stream digest wrong");
                read_.active = false;
            }
            return;
        }
        // Eight header bytes plus the status are the least a response can hold; the indexing below
        // depends on this check.
        FUZZ_REQUIRE(f.size() >= 8 + STUB_STATUS_BYTES, "short response frame of " + std::to_string(f.size()));
        FUZZ_REQUIRE(f[0] == ESP_DIR_RESPONSE, "frame without the response direction");
        // The length field counts the data and the status bytes but not the 8-byte header.
        const size_t len = size_t(f[2]) | size_t(f[3]) << 8;
        FUZZ_REQUIRE(len == f.size() - 8,
            "response length field " + std::to_string(len) + " for " + std::to_string(f.size() - 8) + " bytes");
        Response r;
        r.op = f[1];
        r.value = uint32_t(f[4]) | uint32_t(f[5]) << 8 | uint32_t(f[6]) << 16 | uint32_t(f[7]) << 24;
        r.data.assign(f.begin() + 8, f.end() - 2);
        r.status0 = f[f.size() - 2];
        r.status1 = f[f.size() - 1];
        FUZZ_REQUIRE((r.status0 == 0 && r.status1 == 0) || (r.status0 == 1 && r.status1 != 0),
            "malformed status " + r.describe());
        FUZZ_REQUIRE(!expected_.empty(), "a response nothing asked for: " + r.describe());
        FUZZ_REQUIRE(r.op == expected_.front().op,
            "response out of order: " + r.describe() + ", expected op " + hex32(expected_.front().op));
        // Moved out and popped before verify runs, so the callback is not destroyed while in use
        // and expected_ already counts this command as answered.
        Expect e = std::move(expected_.front());
        expected_.pop_front();
        if (e.verify)
            e.verify(r);
    }

    // ---- driving the stub ----

    int step()
    {
        // Zero means the stub found nothing to do, which the wait loops take as rest. Output is
        // drained after each step, so an answer is checked against the flash as it stands at that
        // moment.
        const int r = stub_host_step(host_);
        pump();
        return r;
    }

    void runIdle(const char* when)
    {
        for (size_t n = 0;; ++n) {
            FUZZ_REQUIRE(n < kStepBound, std::string("the stub does not come to rest ") + when);
            if (!step())
                break;
        }
    }

    // Feeds line bytes cut into fuzzed pieces, with fuzzed main-loop steps between.
    void sendLine(const Bytes& line) { sendLine(line, in_.u8()); }
    // Bits 0 to 2 of how choose the cutting mode and bits 3 to 5 the steps after each piece, where
    // 7 means a count taken from the input. For example, how = 0x1B gives mode 3, one byte at a
    // time, with 3 steps between bytes.
    void sendLine(const Bytes& line, uint8_t how)
    {
        const size_t stepsBetween = (how >> 3) % 8 == 7 ? in_.u8() : (how >> 3) % 8;
        size_t piece;
        switch (how & 7) {
        case 0:
        case 1:
        case 2:
            piece = line.size();
            break;
        case 3:
            piece = 1;
            break;
        case 4:
            piece = 1 + in_.u8() % 16;
            break;
        case 5:
            piece = 64 + in_.u16() % 2048;
            break;
        default:
            piece = 0; // each piece's size from the input
        }
        for (size_t at = 0; at < line.size();) {
            size_t n = piece ? piece : 1 + in_.u16() % 4096;
            n = std::min(n, line.size() - at);
            stub_host_feed(host_, line.data() + at, n);
            // The receiver can answer while it is being fed, so its output is taken before any
            // main-loop step.
            pump();
            at += n;
            for (size_t i = 0; i < stepsBetween; ++i)
                if (!step())
                    break; // idle: more steps would do nothing until more bytes come
        }
    }

    Bytes packet(uint8_t op, const Bytes& data, uint32_t chk, int lenDelta = 0)
    {
        // lenDelta falsifies the length field alone, and the bytes sent stay the same: 20 data
        // bytes with a delta of 3 go out under a length of 23. The field is 16 bits wide, hence
        // the mask.
        const size_t len = size_t(int(data.size()) + lenDelta) & 0xFFFF;
        Bytes p { ESP_DIR_REQUEST, op, uint8_t(len), uint8_t(len >> 8) };
        put32(p, chk);
        p.insert(p.end(), data.begin(), data.end());
        return p;
    }

    // Sends a command and steps the stub until every outstanding answer came (not
    // until it rests: the next command may well arrive while it works).
    void command(
        uint8_t op, const Bytes& data, uint32_t chk, std::function<void(const Response&)> verify, int lenDelta = 0)
    {
        // Queued before the first byte goes out: the answer can arrive inside sendLine, and
        // onFrame rejects a response when expected_ is empty.
        expected_.push_back({ op, std::move(verify) });
        sendLine(slip(packet(op, data, chk, lenDelta)));
        awaitAnswers();
    }

    void awaitAnswers()
    {
        for (size_t n = 0; !expected_.empty(); ++n) {
            FUZZ_REQUIRE(n < kStepBound, "no answer to op " + hex32(expected_.front().op) + " in time");
            // expected_ is tested again because a step that reports rest may have delivered the
            // last answer in its pump.
            if (!step() && !expected_.empty())
                FUZZ_REQUIRE(false, "the stub rests without answering op " + hex32(expected_.front().op));
        }
    }

    // ---- the flash rules ----

    void allow(uint64_t from, uint64_t to)
    {
        // Rounds outward to whole sectors, as erasing works on those. With sectors of 0x1000
        // bytes, 0x1800 to 0x2001 becomes 0x1000 to 0x3000, that is sectors 1 and 2. The 64-bit
        // arguments keep offset + size from wrapping, and the clamp makes a range beyond the flash
        // mark nothing. The mask needs a power-of-two sector size.
        from &= ~uint64_t(kSector - 1);
        to = std::min<uint64_t>((to + kSector - 1) & ~uint64_t(kSector - 1), kFlashSize);
        for (uint64_t s = from; s < to; s += kSector)
            allowed_[s / kSector] = true;
    }

    void checkFlashRules()
    {
        FUZZ_REQUIRE(stub_host_flash_violations(host_) == 0,
            "flash calls broke the chip's rules: " + std::to_string(stub_host_flash_violations(host_)));
        for (size_t s = 0; s < allowed_.size(); ++s) {
            if (allowed_[s])
                continue;
            const size_t at = s * kSector;
            FUZZ_REQUIRE(std::equal(flash_.begin() + at, flash_.begin() + at + kSector, pristine_.begin() + at),
                "flash changed at sector " + hex32(at) + ", which nothing asked to write or erase");
        }
    }

    // The range must lie inside the flash, which callers establish first. An empty range counts as
    // erased.
    bool allFF(uint64_t from, uint64_t to) const
    {
        return std::all_of(flash_.begin() + from, flash_.begin() + to, [](uint8_t b) { return b == 0xFF; });
    }

    // ---- script steps ----

    // Offset: mostly inside the flash (any alignment), sometimes anywhere.
    uint32_t fuzzAddr()
    {
        // Out of 256 values, 200 give any offset inside the flash, 40 a sector start and 16 an
        // arbitrary 32-bit number.
        const uint8_t m = in_.u8();
        if (m < 200)
            return in_.u32() % kFlashSize;
        if (m < 240)
            return (in_.u8() % (kFlashSize / kSector)) * kSector;
        return in_.u32();
    }

    uint32_t fuzzLen(uint32_t addr)
    {
        // Mostly a length that fits, the + 1 letting a range end exactly at the end of the flash.
        // Next come 0 to 15 whole sectors, which may run past the end, and seldom an arbitrary
        // number.
        const uint8_t m = in_.u8();
        const uint32_t room = addr < kFlashSize ? kFlashSize - addr : 0;
        if (m < 200)
            return in_.u32() % (room + 1);
        if (m < 240)
            return (in_.u8() % 16) * kSector;
        return in_.u32();
    }

    void scriptStep(uint8_t what)
    {
        switch (what) {
        case 0:
            trace("sync");
            command(ESP_SYNC, in_.bytes(in_.u8() % 40), 0,
                [](const Response& r) { FUZZ_REQUIRE(r.ok(), "SYNC refused: " + r.describe()); });
            break;
        case 1:
            trace("read_reg");
            command(ESP_READ_REG, words({ in_.u32() }), 0,
                [](const Response& r) { FUZZ_REQUIRE(r.ok(), "READ_REG refused: " + r.describe()); });
            break;
        case 2:
        case 5:
            beginSession(what == 2 ? ESP_FLASH_BEGIN : ESP_FLASH_DEFL_BEGIN);
            break;
        case 3:
        case 6:
            dataBlock(what == 3 ? ESP_FLASH_DATA : ESP_FLASH_DEFL_DATA);
            break;
        case 4:
        case 7: {
            const uint8_t op = what == 4 ? ESP_FLASH_END : ESP_FLASH_DEFL_END;
            trace("end " + hex32(op));
            // Whether an end succeeds depends on what the script did before, so no particular
            // status is demanded.
            command(op, words({ in_.u8() & 1u }), 0, nullptr);
            break;
        }
        case 8:
            md5Command();
            break;
        case 9:
            eraseRegion();
            break;
        case 10:
            // Wipes the whole flash model clean, so rarer than the others.
            if (in_.u8() < 32) {
                trace("erase_flash");
                // From here on every sector is allowed and the comparison with pristine_ has
                // nothing left to cover, which is why just one draw in eight gets this far.
                allow(0, kFlashSize);
                command(ESP_ERASE_FLASH, {}, 0, [this](const Response& r) {
                    FUZZ_REQUIRE(r.ok(), "ERASE_FLASH refused: " + r.describe());
                    FUZZ_REQUIRE(allFF(0, kFlashSize), "flash not erased when ERASE_FLASH answered");
                });
            }
            break;
        case 11:
            readFlash();
            break;
        case 12:
            noise();
            break;
        case 13:
            truncated();
            break;
        case 14:
            validWrite(false);
            break;
        case 15:
            validWrite(true);
            break;
        case 16: {
            const size_t n = in_.u8();
            trace("steps " + std::to_string(n));
            for (size_t i = 0; i < n; ++i)
                if (!step())
                    break;
            break;
        }
        default:
            // The flash comes up write-protected; the stub must clear that itself.
            trace("write protect");
            stub_host_set_write_protect(host_, 1);
            break;
        }
    }

    void beginSession(uint8_t op)
    {
        const uint32_t offset = fuzzAddr();
        const uint32_t size = fuzzLen(offset);
        // Half the sessions use the full write size; the others range from 0 to 0xFF above it, so
        // both a zero and an oversized block size occur.
        const uint32_t bs = in_.u8() < 128 ? STUB_FLASH_WRITE_SIZE : in_.u16() % (STUB_FLASH_WRITE_SIZE + 0x100);
        // The answer the stub must give. The end of the flash plays no part: an offset past it is
        // still expected to be accepted, as long as offset and size are below 0x80000000. A size
        // of 0 makes the block size irrelevant.
        const bool valid
            = offset < 0x80000000u && size < 0x80000000u && (size == 0 || (bs > 0 && bs <= STUB_FLASH_WRITE_SIZE));
        // The sectors are opened up below only for a valid begin with a nonzero size, so a refused
        // one that still erases is caught by checkFlashRules.
        trace("begin " + hex32(op) + " offset " + hex32(offset) + " size " + hex32(size) + " block " + hex32(bs));
        if (valid && size)
            allow(offset, uint64_t(offset) + size);
        if (op == ESP_FLASH_DEFL_BEGIN) {
            // Later DEFL_DATA steps send slices of a real stream for this session.
            const Bytes image = makeData(in_, std::min<uint32_t>(size, 96 * 1024));
            stream_ = zlibOf(image, in_.u8() % 10);
            streamPos_ = 0;
        }
        // The block count is arbitrary, and the expected answer does not depend on it.
        command(op, words({ size, in_.u16(), bs, offset }), 0, [valid](const Response& r) {
            FUZZ_REQUIRE(r.ok() == valid,
                "flash begin " + std::string(valid ? "refused" : "accepted") + " wrongly: " + r.describe());
        });
    }

    // One data block, possibly broken: 0 intact, 1 wrong checksum, 2 block header
    // length wrong, 3 command length field wrong.
    void dataBlock(uint8_t op)
    {
        // One byte steers the block: 0x80 breaks it, 0x40 takes raw input bytes over makeData,
        // 0x20 forces the full write size, and 0x10 ignores the stored stream. The kind of damage
        // is 1 + m % 3, so m = 0x85 (133) gives 133 % 3 = 1 and kind 2.
        const uint8_t m = in_.u8();
        Bytes payload;
        if (op == ESP_FLASH_DEFL_DATA && (m & 0x10) == 0 && streamPos_ < stream_.size()) {
            const size_t n = std::min<size_t>(1 + in_.u16() % STUB_FLASH_WRITE_SIZE, stream_.size() - streamPos_);
            payload.assign(stream_.begin() + streamPos_, stream_.begin() + streamPos_ + n);
            // Advances even if this block is then sent broken, so the slices after a refused block
            // continue past a gap in the stream.
            streamPos_ += n;
        } else {
            // Can exceed the write size by up to 0x1F bytes, which produces the oversized case
            // below.
            size_t n = (m & 0x20) ? STUB_FLASH_WRITE_SIZE : in_.u16() % (STUB_FLASH_WRITE_SIZE + 0x20);
            payload = (m & 0x40) ? in_.bytes(n) : makeData(in_, n);
        }
        const int broken = (m & 0x80) ? 1 + m % 3 : 0;
        const uint32_t seq = in_.u8();
        uint32_t blen = uint32_t(payload.size());
        uint32_t chk = xorChecksum(payload);
        int lenDelta = 0;
        // The value mixed in lies between 1 and 255, so the checksum differs from the right one in
        // every case.
        if (broken == 1)
            chk ^= 1u + in_.u8() % 255u;
        if (broken == 2)
            blen += 1 + in_.u8() % 64;
        if (broken == 3)
            lenDelta = 1 + in_.u8() % 64;
        Bytes data = words({ blen, seq, 0, 0 });
        data.insert(data.end(), payload.begin(), payload.end());
        const bool oversized = payload.size() > STUB_FLASH_WRITE_SIZE;
        trace("data " + hex32(op) + " " + std::to_string(payload.size()) + " bytes, broken " + std::to_string(broken));
        command(
            op, data, chk,
            [broken, oversized](const Response& r) {
                // An intact block may still be refused, for instance when no session is open, so
                // only acceptance of a bad one counts as a failure.
                if (broken || oversized)
                    FUZZ_REQUIRE(!r.ok(), "a broken data block was accepted: kind " + std::to_string(broken));
            },
            lenDelta);
    }

    void md5Command()
    {
        const uint32_t addr = fuzzAddr();
        const uint32_t len = fuzzLen(addr);
        // Added in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and look like a
        // range inside the flash. A length of 0 is never outside.
        const bool outside = len > 0 && uint64_t(addr) + len > kFlashSize;
        trace("md5 " + hex32(addr) + " " + hex32(len));
        command(ESP_SPI_FLASH_MD5, words({ addr, len, 0, 0 }), 0, [this, addr, len, outside](const Response& r) {
            if (outside) {
                FUZZ_REQUIRE(!r.ok(), "MD5 beyond the flash answered OK");
                return;
            }
            // A range inside the flash may be refused, but an OK must carry the raw 16-byte digest
            // of the flash as it is when the answer arrives.
            if (r.ok()) {
                FUZZ_REQUIRE(r.data.size() == 16, "MD5 answer of " + std::to_string(r.data.size()) + " bytes");
                FUZZ_REQUIRE(r.data == md5(flash_.data() + addr, len),
                    "MD5 of " + hex32(addr) + "+" + hex32(len) + " does not match the flash");
            }
        });
    }

    void eraseRegion()
    {
        const uint32_t addr = fuzzAddr();
        const uint32_t len = fuzzLen(addr);
        const bool aligned = (addr % kSector) == 0 && (len % kSector) == 0;
        const bool inFlash = uint64_t(addr) + len <= kFlashSize;
        trace("erase_region " + hex32(addr) + " " + hex32(len));
        // Done even when the range runs past the end. That command must be refused, but changes to
        // the sectors it names within the flash are not counted as stray.
        if (aligned && addr < 0x80000000u && len < 0x80000000u)
            allow(addr, uint64_t(addr) + len);
        command(ESP_ERASE_REGION, words({ addr, len }), 0, [this, addr, len, aligned, inFlash](const Response& r) {
            if (!aligned || (len && !inFlash)) {
                FUZZ_REQUIRE(!r.ok(), "ERASE_REGION of " + hex32(addr) + "+" + hex32(len) + " answered OK");
                return;
            }
            if (!inFlash)
                return; // nothing to erase beyond the flash: refusing the address is as good
            FUZZ_REQUIRE(r.ok(), "ERASE_REGION refused: " + r.describe());
            FUZZ_REQUIRE(allFF(addr, uint64_t(addr) + len), "region not erased when ERASE_REGION answered");
        });
    }

    // A whole read: the command, then packets acknowledged the way a host does (every
    // few packets, and whenever the stub waits), then the digest.
    void readFlash()
    {
        // The range is chosen to fit the flash, so the packet size alone decides whether the
        // command is valid.
        const uint32_t addr = in_.u32() % kFlashSize;
        const uint32_t len = in_.u32() % (std::min<uint32_t>(kFlashSize - addr, 64 * 1024) + 1);
        const uint8_t m = in_.u8();
        uint32_t pkt = m < 64 ? STUB_READ_PACKET_SIZE : m < 250 ? 1 + in_.u16() % 4096 : in_.u16();
        const uint32_t inflight = in_.u8() % 6;
        const size_t ackEvery = 1 + in_.u8() % 4;
        const bool valid = pkt > 0 && pkt <= 32768 - 8;
        // For a len of 65536 this raises pkt to at least 64, since (65536 + 1023) / 1024 is 64. It
        // bounds the number of frames when the input asks for tiny packets.
        if (valid)
            pkt = std::max(pkt, (len + 1023) / 1024); // at most 1024 packets
        // The mask clears bits 2 and 3, so sendLine gets modes 0 to 3 and step counts of 0, 2, 4
        // or 6, never the 7 that draws from the input.
        const uint8_t ackLine = in_.u8() & 0x33; // cutting modes that read no further input
        trace("read_flash " + hex32(addr) + " " + hex32(len) + " packet " + hex32(pkt) + " in flight "
            + std::to_string(inflight));
        // Filled in before the command goes out, because packets can follow the OK within the same
        // pump, before command returns.
        read_ = ReadStream {};
        read_.active = true;
        read_.addr = addr;
        read_.len = len;
        read_.packet = pkt;
        command(ESP_READ_FLASH, words({ addr, len, pkt, inflight }), 0, [this, valid](const Response& r) {
            FUZZ_REQUIRE(r.ok() == valid,
                "READ_FLASH " + std::string(valid ? "refused" : "accepted") + " wrongly: " + r.describe());
            if (r.ok())
                read_.answered = true;
            else
                read_.active = false;
        });
        uint32_t acked = 0;
        for (size_t n = 0; read_.active; ++n) {
            FUZZ_REQUIRE(n < kStepBound, "read stream does not end");
            const int busy = step();
            if (!read_.active)
                break;
            // Acknowledges once ackEvery packets are outstanding, or earlier if the stub has gone
            // idle with unacknowledged bytes. With pkt 0x400 and ackEvery 2 that is after 0x800
            // bytes. An idle stub with everything acknowledged has stalled.
            if (read_.received > acked && (!busy || read_.received - acked >= ackEvery * pkt)) {
                acked = read_.received;
                // The acknowledgement carries the running total of bytes received, not the size of
                // the last packet. It gets no response, so nothing is queued in expected_.
                sendLine(slip(words({ acked })), ackLine);
            } else if (!busy) {
                FUZZ_REQUIRE(false,
                    "read stream stalled at " + std::to_string(read_.received) + " of " + std::to_string(len)
                        + " bytes, all acknowledged");
            }
        }
    }

    // Line noise while the stub rests: bytes that never start a command and hold no
    // frame end (the next frame's start closes them into one frame the stub ignores).
    void noise()
    {
        runIdle("before noise");
        Bytes b = in_.bytes(1 + in_.u8() % 64);
        for (auto& x : b)
            if (x == 0xC0)
                x = 0xC1;
        if (b[0] == 0x00 || b[0] == 0xDB)
            b[0] = 0x01;
        trace("noise " + std::to_string(b.size()));
        // Nothing is queued in expected_, so a response to these bytes fails in onFrame as one
        // nothing asked for.
        sendLine(b);
    }

    // A command frame cut off, then a frame end from the line (as when the next frame
    // starts). Enough of it to be a command must be answered as a bad length.
    void truncated()
    {
        runIdle("before a truncated frame");
        const uint8_t op = in_.u8() < 128 ? ESP_FLASH_DATA : in_.u8();
        const Bytes args = in_.bytes(in_.u8() % 64 + 16);
        const Bytes line = slip(packet(op, args, in_.u8()));
        // The largest cut also loses at least part of the last packet byte, so the packet is
        // shorter than its length field says. A 26-byte line without escapes is cut after 1 to 24
        // bytes, leaving at most 23 of its 24 packet bytes.
        const size_t cut = 1 + in_.u16() % (line.size() - 2); // keeps the opening END, drops the closing one
        Bytes part(line.begin(), line.begin() + cut);
        size_t decoded = 0;
        // Counts what the receiver will decode, an escape pair being one byte: C0 01 DB DC 05 DB
        // counts as 3.
        for (size_t i = 1; i < part.size(); ++i) {
            if (part[i] == 0xDB) {
                if (i + 1 == part.size())
                    break; // an escape cut in half adds nothing
                ++i;
            }
            ++decoded;
        }
        trace("truncated op " + hex32(op) + " " + std::to_string(decoded) + " bytes");
        // Fewer than 8 bytes do not fill the command header. No answer is expected then,
        // awaitAnswers returns at once, and a response would be reported as unasked for.
        if (decoded >= 8)
            expected_.push_back(
                { op, [](const Response& r) { FUZZ_REQUIRE(!r.ok(), "a cut-off frame was answered OK"); } });
        part.push_back(0xC0);
        sendLine(part);
        awaitAnswers();
    }

    // A complete, correct write: begin, every block, end, then the MD5 of the region.
    void validWrite(bool compressed)
    {
        const uint32_t largest = in_.u8() < 200 ? 40 * 1024 : 100 * 1024;
        const uint32_t size = in_.u32() % largest;
        // Chosen after size so that the region fits; the + 1 allows it to end exactly at the end
        // of the flash.
        const uint32_t offset = in_.u32() % (kFlashSize - size + 1);
        const Bytes image = makeData(in_, size);
        const Bytes sent = compressed ? zlibOf(image, in_.u8() % 10) : image;
        // Limits the write to 64 blocks: for 102399 bytes the minimum block is 1600, and 64 * 1600
        // = 102400 covers them.
        const uint32_t minBlock = uint32_t((sent.size() + 63) / 64);
        uint32_t bs = in_.u8() < 128 ? STUB_FLASH_WRITE_SIZE : 1 + in_.u16() % STUB_FLASH_WRITE_SIZE;
        bs = std::max(bs, std::max<uint32_t>(minBlock, 1));
        const bool padLast = in_.u8() & 1;
        // Rounds up, so a short last block counts; an empty plain image needs no data blocks at
        // all.
        const uint32_t blocks = uint32_t((sent.size() + bs - 1) / bs);
        const uint8_t beginOp = compressed ? ESP_FLASH_DEFL_BEGIN : ESP_FLASH_BEGIN;
        const uint8_t dataOp = compressed ? ESP_FLASH_DEFL_DATA : ESP_FLASH_DATA;
        const uint8_t endOp = compressed ? ESP_FLASH_DEFL_END : ESP_FLASH_END;
        const std::string what = std::string(compressed ? "compressed" : "plain") + " write of " + std::to_string(size)
            + " bytes at " + hex32(offset) + " in " + std::to_string(blocks) + " blocks of " + hex32(bs);
        trace(what);
        if (size)
            allow(offset, uint64_t(offset) + size);
        // stage is kept as a bare pointer, so pass string literals. The block callbacks below
        // build their text at run time and capture a std::string by value.
        auto mustBeOk = [what](const char* stage) {
            return [what, stage](
                       const Response& r) { FUZZ_REQUIRE(r.ok(), what + ": " + stage + " failed: " + r.describe()); };
        };
        // size is the uncompressed length, while blocks and bs describe the bytes actually sent;
        // for a compressed write the two differ.
        command(beginOp, words({ size, blocks, bs, offset }), 0, mustBeOk("begin"));
        for (uint32_t seq = 0; seq < blocks; ++seq) {
            const size_t from = size_t(seq) * bs, n = std::min<size_t>(bs, sent.size() - from);
            Bytes block(sent.begin() + from, sent.begin() + from + n);
            // The padding lies beyond the announced size. The sectors opened by allow cover only
            // the region itself, so padding must not cause changes in later ones. A compressed
            // stream marks its own end and is left unpadded.
            if (!compressed && padLast)
                block.resize(bs, 0xFF);
            Bytes data = words({ uint32_t(block.size()), seq, 0, 0 });
            data.insert(data.end(), block.begin(), block.end());
            const std::string stage = "block " + std::to_string(seq);
            command(dataOp, data, xorChecksum(block), [what, stage](const Response& r) {
                FUZZ_REQUIRE(r.ok(), what + ": " + stage + " failed: " + r.describe());
            });
        }
        command(endOp, words({ 1 }), 0, mustBeOk("end"));
        command(ESP_SPI_FLASH_MD5, words({ offset, size, 0, 0 }), 0, [this, what, image, offset](const Response& r) {
            FUZZ_REQUIRE(r.ok(), what + ": MD5 failed: " + r.describe());
            // Comparing the flash itself first tells a failed write from a wrong digest. All
            // blocks must have reached the flash by the time this answer arrives, even those
            // acknowledged early.
            FUZZ_REQUIRE(std::equal(image.begin(), image.end(), flash_.begin() + offset),
                what + ": the flash does not hold the data");
            FUZZ_REQUIRE(r.data == md5(image.data(), image.size()), what + ": MD5 does not match the data");
        });
    }

    Input& in_;
    Bytes flash_;
    Bytes pristine_;
    std::vector<bool> allowed_;
    stub_host* host_ = nullptr;
    bool verbose_ = false;

    std::deque<Expect> expected_;
    ReadStream read_;
    // The compressed stream of the latest deflate begin, refused or not, and how much of it
    // dataBlock has handed out. Complete writes from validWrite do not use it.
    Bytes stream_;
    size_t streamPos_ = 0;

    bool inFrame_ = false;
    bool escape_ = false;
    Bytes partial_;
};

} // namespace

void check_stub_core(const uint8_t* data, size_t size)
{
    // Declared before the rig, which keeps a reference to it and is destroyed first. Each input
    // gets a fresh stub and flash, so a failing script can be replayed from its bytes alone.
    Input in(data, size);
    Rig rig(in);
    rig.runScript();
}

} // namespace fuzzcheck
