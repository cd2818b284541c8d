#pragma once
// A serial port for programs that talk to a device's console rather than flash it:
// open by address, write, read what arrived, set the modem lines, close. Every address
// form the flashing engine takes works here too: an OS serial device (/dev/ttyUSB0, a
// pseudo-terminal, COM3), "rfc2217://HOST:PORT" and "socket://HOST:PORT".
//
// One Port is used from one thread, the one that opened it; calls block for at most
// the time they are given. Failures throw romflash::SerialError; kind() tells a port
// the system refused (ErrorKind::Permission) from one that is missing, busy or broken
// (ErrorKind::Port).
#include "base/errors.h"

#include <QByteArray>
#include <memory>
#include <string>

namespace romflash {

class SerialPort;

class Port {
public:
    // Opens the port at `baud`, 8 data bits, no parity, one stop bit, no flow control.
    static std::unique_ptr<Port> open(const std::string& address, int baud);
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    std::string address() const { return address_; }
    bool isOpen() const;

    // Writes all of `data` and waits until it has left this program, at most
    // `timeoutMs` (what did not leave by then is dropped and the call throws).
    void write(const QByteArray& data, int timeoutMs = 2000);
    // What has arrived, up to `maxBytes`; waits at most `timeoutMs` for a first byte
    // when nothing is there yet (0: returns at once). Empty when nothing came.
    QByteArray read(int timeoutMs = 0, int maxBytes = 4096);
    // Drops what arrived and was not read yet, on the far side too where it can.
    void discardInput();
    // DTR and RTS in one step where the transport allows it (an OS device's modem
    // lines, RFC 2217's control requests; nothing is carried over a raw socket).
    void setDtrRts(bool dtr, bool rts);

    // Closes the port; later calls but isOpen() and close() throw.
    void close();

private:
    Port(std::string address, std::unique_ptr<SerialPort> impl);

    std::string address_;
    std::unique_ptr<SerialPort> impl_;
};

} // namespace romflash
