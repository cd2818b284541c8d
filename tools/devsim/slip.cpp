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
    m_inFrame = false;
    m_escape = false;
    m_bad = false;
    m_cur.clear();
}

bool SlipDecoder::feed(uint8_t b)
{
    if (!m_inFrame) {
        if (b == 0xC0) {
            m_inFrame = true;
            m_escape = false;
            m_bad = false;
            m_cur.clear();
        }
        return false;
    }
    if (b == 0xC0) {
        if (m_cur.empty() && !m_bad) {
            // Back-to-back delimiters: treat the second one as the start of the
            // next frame rather than delivering an empty packet.
            return false;
        }
        bool ok = !m_bad;
        m_done.swap(m_cur);
        m_cur.clear();
        m_inFrame = false;
        m_escape = false;
        m_bad = false;
        return ok;
    }
    if (m_escape) {
        m_escape = false;
        if ((b == 0xDC || b == 0xDD) && m_cur.size() < kMaxPacket)
            m_cur.push_back(b == 0xDC ? 0xC0 : 0xDB);
        else
            m_bad = true; // a broken escape spoils the whole frame
        return false;
    }
    if (b == 0xDB) {
        m_escape = true;
        return false;
    }
    if (m_cur.size() < kMaxPacket)
        m_cur.push_back(b);
    else
        m_bad = true; // longer than any command can be: drop the frame
    return false;
}

} // namespace devsim
