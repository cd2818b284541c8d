#pragma once
// The serial facility: one narrow, blocking interface over three transports chosen by
// the port address ("rfc2217://HOST:PORT", "socket://HOST:PORT", anything else is an
// OS serial device such as /dev/ttyUSB0, a pseudo-terminal, or COM3).
// Used only from the engine's thread; no event loop is needed.
#include <QByteArray>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace romflash {

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // Opens the port at 115200 8N1 with no read timeout. Throws SerialError.
    static std::unique_ptr<SerialPort> open(const std::string& address);
    // Device names of the serial ports present (OS devices only).
    static std::vector<std::string> listPorts();

    virtual std::string name() const = 0;

    // Throws SerialError when the rate cannot be set.
    virtual void setBaudrate(int baud) = 0;
    virtual int baudrate() const = 0;

    // Read timeout in seconds; std::nullopt waits without bound, 0 does not wait.
    virtual std::optional<double> timeout() const = 0;
    virtual void setTimeout(std::optional<double> seconds) = 0;

    // Write timeout in seconds; std::nullopt blocks until written.
    virtual void setWriteTimeout(std::optional<double> seconds) = 0;

    // Bytes that can be read now without waiting.
    virtual size_t inWaiting() = 0;
    // Reads up to n bytes: returns as soon as n bytes arrived or the read timeout
    // passed (then possibly fewer, or none). Throws SerialError on a broken port.
    virtual QByteArray read(size_t n) = 0;
    // Writes all bytes; throws SerialError on failure or write timeout.
    virtual void write(const QByteArray& data) = 0;

    virtual void resetInputBuffer() = 0;
    virtual void resetOutputBuffer() = 0;

    virtual void setDTR(bool on) = 0;
    virtual void setRTS(bool on) = 0;
    // Both lines in one step where the transport allows it.
    virtual void setDtrRts(bool dtr, bool rts)
    {
        setDTR(dtr);
        setRTS(rts);
    }
    virtual bool dtr() const = 0;

    virtual void close() = 0;
    virtual bool isOpen() const = 0;
};

} // namespace romflash
