#include "faults.h"

namespace devsim {

void FaultyLine::restart()
{
    m_state = m_f.seed;
    m_count = 0;
    m_stalled = false;
    m_stallUntil = 0;
    m_hungUp = false;
    m_held.clear();
}

// splitmix64: small, and the same sequence on every platform and library.
uint64_t FaultyLine::nextRandom()
{
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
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
    return m_stalled && !m_held.empty() ? m_stallUntil : kNever;
}

Bytes FaultyLine::pass(const Bytes& sent, double now)
{
    Bytes ready; // what was sent before a stall that begins in this call
    for (uint8_t b : sent) {
        if (m_hungUp)
            break; // nothing more leaves once the line is cut
        const uint64_t pos = m_count++;
        if (m_f.closeAfter && pos >= *m_f.closeAfter) {
            m_hungUp = true;
            break;
        }
        if (m_f.stallAfter && !m_stalled && pos >= *m_f.stallAfter) {
            m_stalled = true;
            m_stallUntil = now + m_f.stallSeconds;
            ready.swap(m_held);
        }
        if (pos >= m_f.after) {
            // Draw for both faults on every byte so one rate does not shift
            // where the other one hits.
            const double d = uniform(), c = uniform();
            const int bit = int(nextRandom() & 7);
            if (m_f.dropRate > 0 && d < m_f.dropRate)
                continue;
            if (m_f.corruptRate > 0 && c < m_f.corruptRate)
                b ^= uint8_t(1u << bit);
        }
        m_held.push_back(b);
    }
    if (m_f.closeAfter && m_count >= *m_f.closeAfter)
        m_hungUp = true;
    if (m_stalled && now < m_stallUntil)
        return ready;
    ready.insert(ready.end(), m_held.begin(), m_held.end());
    m_held.clear();
    return ready;
}

} // namespace devsim
