// Faults on the line from the chip to the host: lost or damaged bytes, a
// silent spell and a hang-up, each at a fixed point of the byte stream and
// reproducible from a seed.
#pragma once
#include "slip.h"

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

namespace devsim {

struct LineFaults {
    double dropRate = 0; // chance per byte that it is lost
    double corruptRate = 0; // chance per byte that one of its bits flips
    uint64_t after = 0; // bytes sent untouched before drop/corrupt start
    std::optional<uint64_t> stallAfter;
    double stallSeconds = 0;
    std::optional<uint64_t> closeAfter;
    uint64_t seed = 1;

    bool any() const { return dropRate > 0 || corruptRate > 0 || stallAfter || closeAfter; }
};

// Counts the bytes the chip sends in one host session and applies the faults
// to them. A new session (restart()) starts counting, and the random
// sequence, from the beginning, so every run against the same options meets
// the same faults.
class FaultyLine {
public:
    static constexpr double kNever = std::numeric_limits<double>::infinity();

    explicit FaultyLine(LineFaults f = {})
        : f_(f)
    {
        restart();
    }

    void restart();
    // Takes the bytes the chip sent by `now` and returns what reaches the host now.
    Bytes pass(const Bytes& sent, double now);
    // The session is to be hung up: every byte up to the limit has been passed.
    bool hungUp() const { return hungUp_; }
    // When held bytes are due (kNever when nothing is held).
    double nextRelease() const;
    uint64_t sentCount() const { return count_; }

private:
    uint64_t nextRandom();
    double uniform();

    LineFaults f_;
    uint64_t state_ = 0;
    uint64_t count_ = 0;
    bool stalled_ = false;
    double stallUntil_ = 0;
    bool hungUp_ = false;
    Bytes held_;
};

} // namespace devsim
