// SLIP framing as the chip's ROM does it: 0xC0 delimits frames, 0xDB escapes.
#pragma once
#include <cstdint>
#include <vector>

namespace devsim {

using Bytes = std::vector<uint8_t>;

Bytes slipEncode(const Bytes& packet);

// Incremental receiver. Bytes outside a frame are ignored, as the ROM's
// receiver skips line noise until it sees a frame start.
class SlipDecoder {
public:
    // Feeds one byte; returns true when it completed a frame (see packet()).
    bool feed(uint8_t b);
    const Bytes& packet() const { return done_; }
    void reset();

private:
    bool inFrame_ = false;
    bool escape_ = false;
    bool bad_ = false;
    Bytes cur_;
    Bytes done_;
};

} // namespace devsim
