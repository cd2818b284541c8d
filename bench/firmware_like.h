// The benchmarks' firmware-like bytes: mostly code and data bytes with some
// repeated instruction patterns and strings; zlib level 9 makes about 1.3:1 of
// them, as it does of typical ESP8266 firmware.
#pragma once
#include "../tests/support/firmware_like.h"

inline QByteArray firmwareLike(int size, quint32 seed = 1234)
{
    return firmwareLikeBytes(size, seed, 5, false, "\x00\x00\x00\x00");
}

// The integration and emulator tests' firmware-like bytes (tests/integration/harness.cpp):
// more repetition, and erased-flash words among them.
inline QByteArray testFirmwareLike(int size, quint32 seed)
{
    return firmwareLikeBytes(size, seed, 4, true, "\xff\xff\xff\xff");
}
