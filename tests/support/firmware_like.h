// Firmware-like bytes for tests and benchmarks: random bytes mixed with repeated
// instruction patterns, strings and a filler word, so they compress about as real
// ESP8266 firmware does.
#pragma once
#include <QByteArray>
#include <QRandomGenerator>

// Each piece is a random byte or one of five 4-byte words (two instruction patterns,
// two strings, `filler`), chosen by a draw in [0, draw): a random byte when the draw
// is 0 (`randomOnZero`) or when it is not.
inline QByteArray firmwareLikeBytes(int size, quint32 seed, int draw, bool randomOnZero, const char* filler)
{
    QRandomGenerator rng(seed);
    const QByteArray words[] = { "\x12\xc1\xf0\x09", "\x0d\xf0\x00\x00", "WiFi", "mqtt", QByteArray(filler, 4) };
    QByteArray out;
    out.reserve(size);
    while (out.size() < size) {
        if ((rng.bounded(draw) == 0) == randomOnZero)
            out.append(static_cast<char>(rng.bounded(256)));
        else
            out.append(words[rng.bounded(5)]);
    }
    out.resize(size);
    return out;
}
