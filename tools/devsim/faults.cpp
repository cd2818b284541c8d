#include "faults.h"

namespace devsim {

void FaultyLine::restart()
{
    state_ = f_.seed;
    count_ = 0;
    stalled_ = false;
    stallUntil_ = 0;
    hungUp_ = false;
    held_.clear();
}

// splitmix64: small, and the same sequence on every platform and library.
uint64_t FaultyLine::nextRandom()
{
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double FaultyLine::uniform()
{
    return double(nextRandom() >> 11) * (1.0 / 9007199254740992.0);
}

double FaultyLine::nextRelease() const
{
    return stalled_ && !held_.empty() ? stallUntil_ : kNever;
}

Bytes FaultyLine::pass(const Bytes& sent, double now)
{
    Bytes ready; // what was sent before a stall that begins in this call
    for (uint8_t b : sent) {
        if (hungUp_)
            break; // nothing more leaves once the line is cut
        const uint64_t pos = count_++;
        if (f_.closeAfter && pos >= *f_.closeAfter) {
            hungUp_ = true;
            break;
        }
        if (f_.stallAfter && !stalled_ && pos >= *f_.stallAfter) {
            stalled_ = true;
            stallUntil_ = now + f_.stallSeconds;
            ready.swap(held_);
        }
        if (pos >= f_.after) {
            // Draw for both faults on every byte so one rate does not shift
            // where the other one hits.
            const double d = uniform(), c = uniform();
            const int bit = int(nextRandom() & 7);
            if (f_.dropRate > 0 && d < f_.dropRate)
                continue;
            if (f_.corruptRate > 0 && c < f_.corruptRate)
                b ^= uint8_t(1u << bit);
        }
        held_.push_back(b);
    }
    if (f_.closeAfter && count_ >= *f_.closeAfter)
        hungUp_ = true;
    if (stalled_ && now < stallUntil_)
        return ready;
    ready.insert(ready.end(), held_.begin(), held_.end());
    held_.clear();
    return ready;
}

} // namespace devsim
