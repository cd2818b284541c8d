#include "slip.h"

#include <cstddef>

namespace devsim {

namespace {
// 8-byte header plus a 16-bit data length.
constexpr size_t kMaxPacket = 8 + 0xFFFF;
} // namespace

Bytes slipEncode(const Bytes& packet)
{
    Bytes out;
    out.reserve(packet.size() + 8);
    out.push_back(0xC0);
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

void SlipDecoder::reset()
{
    inFrame_ = false;
    escape_ = false;
    bad_ = false;
    cur_.clear();
}

bool SlipDecoder::feed(uint8_t b)
{
    if (!inFrame_) {
        if (b == 0xC0) {
            inFrame_ = true;
            escape_ = false;
            bad_ = false;
            cur_.clear();
        }
        return false;
    }
    if (b == 0xC0) {
        if (cur_.empty() && !bad_) {
            // Back-to-back delimiters: treat the second one as the start of the
            // next frame rather than delivering an empty packet.
            return false;
        }
        bool ok = !bad_;
        done_.swap(cur_);
        cur_.clear();
        inFrame_ = false;
        escape_ = false;
        bad_ = false;
        return ok;
    }
    if (escape_) {
        escape_ = false;
        if ((b == 0xDC || b == 0xDD) && cur_.size() < kMaxPacket)
            cur_.push_back(b == 0xDC ? 0xC0 : 0xDB);
        else
            bad_ = true; // a broken escape spoils the whole frame
        return false;
    }
    if (b == 0xDB) {
        escape_ = true;
        return false;
    }
    if (cur_.size() < kMaxPacket)
        cur_.push_back(b);
    else
        bad_ = true; // longer than any command can be: drop the frame
    return false;
}

} // namespace devsim
