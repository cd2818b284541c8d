// What a UART receiving at one rate makes of bytes sent at another.
#pragma once
#include "slip.h"

namespace devsim {

// Two rates closer than this (relative) are read correctly by the receiver.
constexpr double kBaudTolerance = 0.03;

bool baudMatches(double txBaud, double rxBaud);

// Serialises `data` as 8N1 frames sent back to back at txBaud and samples the
// resulting line with an 8N1 receiver running at rxBaud: edge-triggered start
// bit, mid-bit sampling, stop bit not enforced (the byte is delivered anyway).
Bytes resampleUart(const Bytes& data, double txBaud, double rxBaud);

} // namespace devsim
