#include "uart.h"

#include <cmath>

namespace devsim {

bool baudMatches(double txBaud, double rxBaud)
{
    if (txBaud <= 0 || rxBaud <= 0)
        return false;
    return std::fabs(txBaud - rxBaud) <= kBaudTolerance * rxBaud;
}

Bytes resampleUart(const Bytes& data, double txBaud, double rxBaud)
{
    if (data.empty())
        return {};
    if (baudMatches(txBaud, rxBaud))
        return data;

    // Line levels, one entry per transmitted bit; idle (1) outside the vector.
    std::vector<uint8_t> bits;
    bits.reserve(data.size() * 10);
    for (uint8_t b : data) {
        bits.push_back(0);
        for (int i = 0; i < 8; ++i)
            bits.push_back((b >> i) & 1);
        bits.push_back(1);
    }
    const double tt = 1.0 / txBaud;
    const double tr = 1.0 / rxBaud;
    const long n = static_cast<long>(bits.size());
    auto levelAt = [&](double t) -> int {
        if (t < 0)
            return 1;
        long i = static_cast<long>(std::floor(t / tt));
        return i >= n ? 1 : bits[i];
    };

    Bytes out;
    double cursor = 0;
    long edge = 0; // candidate bit index of the next falling edge
    for (;;) {
        // Falling edges only happen at transmitted bit boundaries.
        if (edge * tt < cursor)
            edge = static_cast<long>(std::ceil(cursor / tt - 1e-9));
        while (edge < n && !(bits[edge] == 0 && (edge == 0 || bits[edge - 1] == 1)))
            ++edge;
        if (edge >= n)
            break;
        const double start = edge * tt;
        if (levelAt(start + 0.5 * tr) != 0) {
            // Glitch shorter than half a bit: not a start bit.
            cursor = start + 0.5 * tr;
            ++edge;
            continue;
        }
        uint8_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<uint8_t>(levelAt(start + (1.5 + i) * tr) << i);
        out.push_back(v);
        cursor = start + 9.5 * tr; // middle of the stop bit
        ++edge;
    }
    return out;
}

} // namespace devsim
