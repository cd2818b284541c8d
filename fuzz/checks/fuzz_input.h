#pragma once
// Reads a fuzz input front to back as a script; exhausted input reads as zeros.
#include <QByteArray>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzcheck {

class Input {
public:
    Input(const uint8_t* d, size_t n)
        : d_(d)
        , n_(n)
    {
    }
    uint8_t u8() { return pos_ < n_ ? d_[pos_++] : 0; }
    uint16_t u16()
    {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }
    uint32_t u32()
    {
        const uint32_t lo = u16();
        return lo | (uint32_t(u16()) << 16);
    }
    bool empty() const { return pos_ >= n_; }
    // Up to n bytes, fewer when the input runs out.
    QByteArray take(size_t n)
    {
        n = std::min(n, n_ - pos_);
        QByteArray out(reinterpret_cast<const char*>(d_ + pos_), static_cast<int>(n));
        pos_ += n;
        return out;
    }
    // Exactly n bytes: what the input still has, then a pattern (so sizes do not
    // depend on the input's length).
    std::vector<uint8_t> bytes(size_t n)
    {
        std::vector<uint8_t> out;
        out.reserve(n);
        while (out.size() < n && pos_ < n_)
            out.push_back(d_[pos_++]);
        for (size_t i = out.size(); i < n; ++i)
            out.push_back(uint8_t(i * 37 + (i >> 8)));
        return out;
    }

private:
    const uint8_t* d_;
    size_t n_;
    size_t pos_ = 0;
};

} // namespace fuzzcheck
