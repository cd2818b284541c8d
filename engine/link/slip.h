#pragma once
// SLIP framing of the loader's packets: the decoder that turns the port's byte stream
// into frames, and the encoder for outgoing packets.
#include "link/serial.h"

#include <QByteArray>
#include <functional>
#include <optional>
#include <string>

namespace romflash {

// Stateful SLIP decoder over a port: one long-lived object per loader.
class SlipReader {
public:
    using TraceFn = std::function<void(const std::string&)>;
    SlipReader(SerialPort* port, std::function<bool()> traceOn, TraceFn trace)
        : port_(port)
        , traceOn_(std::move(traceOn))
        , trace_(std::move(trace))
    {
    }
    QByteArray next();

private:
    [[noreturn]] void invalid(const std::string& message);
    SerialPort* port_;
    std::function<bool()> traceOn_;
    TraceFn trace_;
    std::optional<QByteArray> partial_;
    bool inEscape_ = false;
    QByteArray pending_;
    int pendingPos_ = 0;
};

// A packet in SLIP framing: END, the packet with END and ESC escaped, END.
QByteArray slipEncode(const QByteArray& packet);

} // namespace romflash
