// The benchmarks' firmware-like bytes: mostly code and data bytes with some
// repeated instruction patterns and strings; zlib level 9 makes about 1.3:1 of
// them, as it does of typical ESP8266 firmware.
#pragma once
#include <QByteArray>
#include <QRandomGenerator>

inline QByteArray firmwareLike(int size, quint32 seed = 1234)
{
    QRandomGenerator rng(seed);
    const QByteArray words[] = { "\x12\xc1\xf0\x09", "\x0d\xf0\x00\x00", "WiFi", "mqtt", "\x00\x00\x00\x00" };
    QByteArray out;
    out.reserve(size);
    while (out.size() < size) {
        if (rng.bounded(5) != 0)
            out.append(static_cast<char>(rng.bounded(256)));
        else
            out.append(words[rng.bounded(5)]);
    }
    out.resize(size);
    return out;
}

// The integration and emulator tests' firmware-like bytes (tests/integration/harness.cpp):
// more repetition, and erased-flash words among them.
inline QByteArray testFirmwareLike(int size, quint32 seed)
{
    QRandomGenerator rng(seed);
    const QByteArray words[] = { "\x12\xc1\xf0\x09", "\x0d\xf0\x00\x00", "WiFi", "mqtt", "\xff\xff\xff\xff" };
    QByteArray out;
    out.reserve(size);
    while (out.size() < size) {
        if (rng.bounded(4) == 0)
            out.append(static_cast<char>(rng.bounded(256)));
        else
            out.append(words[rng.bounded(5)]);
    }
    out.resize(size);
    return out;
}
