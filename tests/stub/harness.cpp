/*
 * Runs the stub inside the test process, speaks its framed serial protocol and records what it
 * does. A request goes in through sendCommand and feed; pump takes the raw output, undoes the SLIP
 * framing and queues whole frames, and command pairs one request with one parsed response. The
 * block writers are built on command, so they need an empty frame queue when they start. Callbacks
 * set in the StubRig constructor store flash operations, baud changes and other effects in the rig
 * for tests to inspect. The free functions supply encodings, checksums and repeatable test data.
 */
#include "harness.h"

#include <QCryptographicHash>
#include <random>
#include <stdexcept>
#include <zlib.h>

#include <gtest/gtest.h>

Bytes le32(std::initializer_list<uint32_t> words)
{
    Bytes out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

uint32_t rd32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The start value is part of the result: empty data gives 0xEF, and the bytes 01 02 give 0xEF ^
// 0x03 = 0xEC.
uint8_t xorChecksum(const Bytes& data)
{
    uint8_t x = 0xEF;
    for (uint8_t b : data)
        x ^= b;
    return x;
}

// After escaping, 0xC0 occurs only as a frame mark. The packet 01 C0 becomes C0 01 DB DC C0.
Bytes slipEncode(const Bytes& packet)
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

Bytes randomBytes(size_t n, uint32_t seed)
{
    // The standard fixes this generator's sequence, so the same size and seed give the same bytes
    // on every run.
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = uint8_t(rng());
    return out;
}

Bytes firmwareLike(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n);
    static const char* words[] = { "wifi", "mqtt", "connect", "error: ", "%s:%d", "Lumora ", "\n", "status" };
    // A round may add nothing, such as a repeat while there are 100 bytes or fewer, and the last
    // one may overshoot; the resize at the end cuts to exactly n.
    while (out.size() < n) {
        switch (rng() % 5) {
        case 0: { // instruction-like words with few distinct values
            for (int i = 0; i < 64; ++i)
                out.push_back(uint8_t(0x20 + (rng() % 8) * 0x11));
            break;
        }
        case 1: { // strings
            const char* w = words[rng() % 8];
            while (*w)
                out.push_back(uint8_t(*w++));
            break;
        }
        case 2: // padding
            out.insert(out.end(), rng() % 300, 0xFF);
            break;
        case 3: { // repeat of earlier content (long-distance matches)
            if (out.size() > 100) {
                size_t from = rng() % (out.size() - 50), len = 3 + rng() % 250;
                // The copy can run on into bytes it has just appended. With 101 bytes, from 50 and
                // len 200, it starts rereading its own output after 51 bytes, which yields
                // overlapping matches.
                for (size_t i = 0; i < len && from + i < out.size(); ++i)
                    out.push_back(out[from + i]);
            }
            break;
        }
        default: // noise
            for (int i = 0; i < 16; ++i)
                out.push_back(uint8_t(rng()));
        }
    }
    out.resize(n);
    return out;
}

Bytes zlibCompress(const Bytes& data, int level)
{
    // Room for the worst case, so the output always fits; compress2 then lowers len to the size
    // really used.
    uLongf len = compressBound(uLong(data.size()));
    Bytes out(len);
    if (compress2(out.data(), &len, data.data(), uLong(data.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(len);
    return out;
}

std::string hex(const uint8_t* data, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[data[i] >> 4];
        s += d[data[i] & 15];
    }
    return s;
}

std::string md5Hex(const uint8_t* data, size_t n)
{
    return QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(data), int(n)), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

StubRig::StubRig(uint32_t flashSize, uint8_t fill, bool smallFifo)
    : flash(flashSize, fill)
{
    stub_host_callbacks cb {};
    cb.user = this;
    // The callbacks are plain function pointers and can't capture, so each gets the rig back
    // through the user pointer.
    cb.flash_op = [](void* u, stub_host_flash_op op, uint32_t a, uint32_t l) {
        static_cast<StubRig*>(u)->ops.push_back({ op, a, l });
    };
    cb.change_baud = [](void* u, uint32_t n, uint32_t o) {
        auto* r = static_cast<StubRig*>(u);
        r->newBaud = n;
        r->oldBaud = o;
        // Taken at the moment of the change, so a test can tell whether output was still waiting
        // when the rate switched.
        r->outputAtBaudChange = stub_host_output_pending(r->host);
    };
    cb.mem_write = [](void* u, uint32_t a, const uint8_t* d, uint32_t l) {
        static_cast<StubRig*>(u)->memWrites.push_back({ a, Bytes(d, d + l) });
    };
    cb.run_entry = [](void* u, uint32_t e) { static_cast<StubRig*>(u)->entries.push_back(e); };
    cb.run_user_code = [](void* u) { static_cast<StubRig*>(u)->userCodeRuns++; };
    cb.delay_us = [](void* u, uint32_t us) { static_cast<StubRig*>(u)->delayedUs += us; };
    if (smallFifo)
        cb.tx_fifo_used = [](void* u) {
            auto* r = static_cast<StubRig*>(u);
            // Models a 128-byte transmit FIFO. Bytes already taken plus those pending are all the
            // stub has sent, so the sum doesn't change when pump takes output. Whatever exceeds
            // 128 must have left: with 300 sent, at least 172 are gone and 128 are in use.
            const uint64_t handed = r->taken + stub_host_output_pending(r->host);
            r->fifoAsked++;
            r->fifoLeft = std::max(r->fifoLeft, handed > 128 ? handed - 128 : 0);
            // Time passes only through these calls: each fifoSlowdown-th one lets 40 more bytes
            // leave, so 128 in use drops to 88. A stub that polls for room therefore gets on, and
            // fifoSlowdown must not be 0.
            if (r->fifoAsked % r->fifoSlowdown == 0)
                r->fifoLeft = std::min(handed, r->fifoLeft + 40);
            return uint32_t(handed - r->fifoLeft);
        };
    host = stub_host_create(flash.data(), flashSize, &cb);
    if (!host)
        throw std::runtime_error("stub_host_create failed");
}

StubRig::~StubRig()
{
    stub_host_destroy(host);
}

void StubRig::feed(const Bytes& raw, bool runToIdle)
{
    stub_host_feed(host, raw.data(), raw.size());
    if (runToIdle)
        run();
}

void StubRig::sendCommand(uint8_t op, const Bytes& data, uint32_t chk, bool runToIdle)
{
    // The length has two bytes, so data must stay under 64 KiB. The checksum is sent as given,
    // which lets a test send a wrong one.
    Bytes p { ESP_DIR_REQUEST, op, uint8_t(data.size()), uint8_t(data.size() >> 8) };
    Bytes c = le32({ chk });
    p.insert(p.end(), c.begin(), c.end());
    p.insert(p.end(), data.begin(), data.end());
    sendPacket(p, runToIdle);
}

void StubRig::pump()
{
    uint8_t buf[4096];
    size_t n;
    // The decoder's state lives in members, so a frame or an escape pair cut off at the end of one
    // call is continued in the next.
    while ((n = stub_host_take_output(host, buf, sizeof buf)) > 0) {
        taken += n;
        for (size_t i = 0; i < n; ++i) {
            uint8_t b = buf[i];
            if (!inFrame_) {
                if (b != 0xC0)
                    throw std::runtime_error("stub sent a byte outside a frame");
                inFrame_ = true;
                partial_.clear();
            } else if (escape_) {
                escape_ = false;
                if (b == 0xDC)
                    partial_.push_back(0xC0);
                else if (b == 0xDD)
                    partial_.push_back(0xDB);
                else
                    throw std::runtime_error("stub sent a bad SLIP escape");
            } else if (b == 0xDB) {
                escape_ = true;
            } else if (b == 0xC0) {
                frames_.push_back(partial_);
                inFrame_ = false;
            } else {
                partial_.push_back(b);
            }
        }
    }
}

std::deque<Bytes>& StubRig::frames()
{
    pump();
    return frames_;
}

Response StubRig::parseResponse(const Bytes& f)
{
    Response r;
    // The shortest response is an 8-byte header and two status bytes. The length field counts the
    // status, so such a frame says 2 and yields empty data.
    if (f.size() < 10) {
        ADD_FAILURE() << "response too short: " << hex(f.data(), f.size());
        return r;
    }
    EXPECT_EQ(f[0], ESP_DIR_RESPONSE);
    r.op = f[1];
    EXPECT_EQ(size_t(f[2] | f[3] << 8), f.size() - 8) << "length field";
    r.value = rd32(&f[4]);
    r.data.assign(f.begin() + 8, f.end() - 2);
    r.status0 = f[f.size() - 2];
    r.status1 = f[f.size() - 1];
    return r;
}

Response StubRig::command(uint8_t op, const Bytes& data, uint32_t chk)
{
    sendCommand(op, data, chk);
    auto& fr = frames();
    if (fr.size() != 1) {
        ADD_FAILURE() << "expected one response to op 0x" << std::hex << int(op) << ", got " << fr.size();
        // Drops the surplus so that it isn't taken for the answer to the next command.
        fr.clear();
        return {};
    }
    Response r = parseResponse(fr.front());
    fr.pop_front();
    EXPECT_EQ(r.op, op);
    return r;
}

Response StubRig::dataBlock(uint8_t op, const Bytes& block, uint32_t seq)
{
    Bytes d = le32({ uint32_t(block.size()), seq, 0, 0 });
    d.insert(d.end(), block.begin(), block.end());
    // The checksum covers the block alone, not the 16-byte header in front of it.
    return command(op, d, xorChecksum(block));
}

void StubRig::writeCompressed(const Bytes& image, uint32_t offset, int level, size_t blockSize)
{
    Bytes z = zlibCompress(image, level);
    // Rounds up: 2500 compressed bytes in blocks of 1024 make 3 blocks, the last one of 452 bytes.
    // The begin command carries the uncompressed size next to this count.
    uint32_t blocks = uint32_t((z.size() + blockSize - 1) / blockSize);
    Response r = command(ESP_FLASH_DEFL_BEGIN, le32({ uint32_t(image.size()), blocks, uint32_t(blockSize), offset }));
    // A failed ASSERT returns only from this helper; the calling test goes on unless it checks for
    // a fatal failure.
    ASSERT_TRUE(r.ok());
    for (uint32_t seq = 0; seq < blocks; ++seq) {
        size_t from = seq * blockSize, n = std::min(blockSize, z.size() - from);
        Response b = dataBlock(ESP_FLASH_DEFL_DATA, Bytes(z.begin() + from, z.begin() + from + n), seq);
        ASSERT_TRUE(b.ok()) << "block " << seq << " status " << std::hex << int(b.status1);
    }
}

void StubRig::writePlain(const Bytes& image, uint32_t offset)
{
    const size_t bs = STUB_FLASH_WRITE_SIZE;
    uint32_t blocks = uint32_t((image.size() + bs - 1) / bs);
    Response r = command(ESP_FLASH_BEGIN, le32({ uint32_t(image.size()), blocks, uint32_t(bs), offset }));
    ASSERT_TRUE(r.ok());
    for (uint32_t seq = 0; seq < blocks; ++seq) {
        size_t from = seq * bs, n = std::min(bs, image.size() - from);
        Bytes block(image.begin() + from, image.begin() + from + n);
        // Unlike in writeCompressed, each block has full size, so the checksum and the size in the
        // header include the padding.
        block.resize(bs, 0xFF); // the engine pads the last block
        Response b = dataBlock(ESP_FLASH_DATA, block, seq);
        ASSERT_TRUE(b.ok()) << "block " << seq << " status " << std::hex << int(b.status1);
    }
}
