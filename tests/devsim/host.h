// A small host side for talking to the simulated chip in tests: packet
// building, an independent SLIP reader and the usual command sequences.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace devsimtest {

using Bytes = std::vector<uint8_t>;

struct Response {
    uint8_t dir = 0;
    uint8_t op = 0;
    uint32_t value = 0;
    Bytes data;
    bool ok() const { return data.size() >= 2 && data[data.size() - 2] == 0; }
    uint8_t error() const { return data.size() >= 2 ? data.back() : 0xFF; }
};

inline void put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

inline Bytes words(std::initializer_list<uint32_t> ws)
{
    Bytes b;
    for (uint32_t w : ws)
        put32(b, w);
    return b;
}

inline uint8_t checksum(const Bytes& d)
{
    uint8_t s = 0xEF;
    for (uint8_t b : d)
        s ^= b;
    return s;
}

inline Bytes frame(const Bytes& packet)
{
    Bytes out { 0xC0 };
    for (uint8_t b : packet) {
        if (b == 0xC0)
            out.insert(out.end(), { 0xDB, 0xDC });
        else if (b == 0xDB)
            out.insert(out.end(), { 0xDB, 0xDD });
        else
            out.push_back(b);
    }
    out.push_back(0xC0);
    return out;
}

inline Bytes command(uint8_t op, const Bytes& data, uint32_t chk = 0)
{
    Bytes p { 0x00, op, uint8_t(data.size()), uint8_t(data.size() >> 8) };
    put32(p, chk);
    p.insert(p.end(), data.begin(), data.end());
    return frame(p);
}

inline Bytes syncPayload()
{
    Bytes d { 0x07, 0x07, 0x12, 0x20 };
    d.insert(d.end(), 32, 0x55);
    return d;
}

// Block command (flash/RAM data): 16-byte header, block, checksum field.
inline Bytes blockCommand(uint8_t op, const Bytes& block, uint32_t seq)
{
    Bytes d = words({ uint32_t(block.size()), seq, 0, 0 });
    d.insert(d.end(), block.begin(), block.end());
    return command(op, d, checksum(block));
}

// Strict reader: anything outside a frame is an error, like a real host's.
struct Reader {
    bool inFrame = false, esc = false, garbage = false;
    Bytes cur;
    std::vector<Bytes> frames;
    void feed(const Bytes& bytes)
    {
        for (uint8_t b : bytes) {
            if (!inFrame) {
                if (b == 0xC0) {
                    inFrame = true;
                    cur.clear();
                } else {
                    garbage = true;
                }
            } else if (esc) {
                esc = false;
                cur.push_back(b == 0xDC ? 0xC0 : b == 0xDD ? 0xDB : b);
            } else if (b == 0xDB) {
                esc = true;
            } else if (b == 0xC0) {
                frames.push_back(cur);
                inFrame = false;
            } else {
                cur.push_back(b);
            }
        }
    }
    std::vector<Response> responses() const
    {
        std::vector<Response> out;
        for (const Bytes& f : frames) {
            if (f.size() < 8)
                continue;
            Response r;
            r.dir = f[0];
            r.op = f[1];
            r.value = f[4] | f[5] << 8 | f[6] << 16 | uint32_t(f[7]) << 24;
            r.data.assign(f.begin() + 8, f.end());
            out.push_back(r);
        }
        return out;
    }
};

// The erase length a host sends with flash-begin to make up for the ROM's
// over-erase (sectors of 4096 bytes, 16 to a 64 KiB block).
inline uint32_t correctedEraseSize(uint32_t offset, uint32_t size)
{
    uint32_t num = (size + 4095) / 4096;
    uint32_t start = offset / 4096;
    uint32_t head = 16 - start % 16;
    if (num < head)
        head = num;
    if (num < 2 * head)
        return (num + 1) / 2 * 4096;
    return (num - head) * 4096;
}

} // namespace devsimtest
