// Pieces of the chip model shared by its source files (not part of its interface).
#pragma once
#include "chip.h"
#include "stub_host.h"
#include "stub_protocol.h"

#include <zlib.h>

#include <cstdint>
#include <string>

namespace devsim {

constexpr uint32_t kAppBaud = 115200;
// The UART's transmit FIFO: 128 bytes on the ESP8266 and the ESP32 (docs/chip-facts.md).
// hal_tx on the chip returns once the rest fits it; bytes in it leave at the
// line rate while the stub works on.
constexpr double kTxFifoBytes = 128;
constexpr size_t kMaxConsoleLine = 4096;

inline uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void put32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

inline uint8_t xorChecksum(const uint8_t* p, size_t n)
{
    uint8_t s = 0xEF;
    for (size_t i = 0; i < n; ++i)
        s ^= p[i];
    return s;
}

struct Chip::StubRun {
    enum Exit { None, UserCode, Entry };
    stub_host* h = nullptr;
    double now = 0; // the stub's main loop is free from here on
    double startAt = 0; // the stub runs from here; the ROM's UART handler takes bytes before
    bool active = false; // it may have work: step it at `now`
    double baud = 115200; // its UART rate
    int exit = None; // set by a callback that leaves the stub
    uint32_t entry = 0;
    uint32_t deflCharged = 0; // bytes of the running compressed read's deflate charged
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

} // namespace devsim
