#pragma once
// Little-endian packing and unpacking: protocol fields and image files are all
// little-endian, whatever the host.
#include <QByteArray>
#include <cstdint>
#include <initializer_list>

namespace romflash {

inline uint16_t unpackU16(const QByteArray& data, qint64 offset)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData()) + offset;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t unpackU32(const QByteArray& data, qint64 offset)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData()) + offset;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Packs little-endian u32 words.
inline QByteArray packU32(std::initializer_list<uint32_t> words)
{
    QByteArray out;
    out.reserve(static_cast<int>(words.size() * 4));
    for (uint32_t w : words) {
        out.append(static_cast<char>(w & 0xFF));
        out.append(static_cast<char>((w >> 8) & 0xFF));
        out.append(static_cast<char>((w >> 16) & 0xFF));
        out.append(static_cast<char>((w >> 24) & 0xFF));
    }
    return out;
}

} // namespace romflash
