// OS serial devices through QSerialPort in blocking use: every wait is a waitFor*
// call on the engine's own thread, so no event loop has to run.
#include "base/errors.h"
#include "link/serial_transports.h"
#include "base/text.h"

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace romflash {

namespace {

std::string qtText(const QString& s)
{
    return s.toStdString();
}

// Whether the system refuses this process reading and writing the device node.
bool accessRefused(const std::string& path)
{
#ifdef Q_OS_UNIX
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0)
        return false;
    return errno == EACCES || errno == EPERM;
#else
    (void)path;
    return true;
#endif
}

} // namespace

DeviceSerialPort::DeviceSerialPort(const std::string& address)
    : name_(address)
{
    // The full path is handed over as is: QSerialPort opens /dev/pts/N and other
    // paths that its port enumeration does not know.
    port_.setPortName(QString::fromStdString(address));
    if (!port_.open(QIODevice::ReadWrite)) {
        std::string why = qtText(port_.errorString());
        const bool locked = port_.error() == QSerialPort::PermissionError && why.find("locking") != std::string::npos;
        if (locked)
            why = "Device or resource busy (" + why + ")";
        // QSerialPort says "permission" for a busy or locked device too; only a device
        // this process may not read and write is the user's missing permission.
        const ErrorKind kind = port_.error() == QSerialPort::PermissionError && !locked && accessRefused(address)
            ? ErrorKind::Permission
            : ErrorKind::Port;
        throw SerialError(strfmt("Could not open port %s: %s", address.c_str(), why.c_str()), kind);
    }
    const bool configured = port_.setBaudRate(SERIAL_DEFAULT_BAUD) && port_.setDataBits(QSerialPort::Data8)
        && port_.setParity(QSerialPort::NoParity) && port_.setStopBits(QSerialPort::OneStop)
        && port_.setFlowControl(QSerialPort::NoFlowControl);
    if (!configured) {
        std::string why = qtText(port_.errorString());
        port_.close();
        throw SerialError(strfmt("Could not configure port %s: %s", address.c_str(), why.c_str()));
    }
    // Opening a tty on Linux raises both lines; say so explicitly so that every
    // platform starts from the same state (both asserted: the chip runs normally).
    setLine(true, true);
    setLine(false, true);
}

DeviceSerialPort::~DeviceSerialPort()
{
    close();
}

void DeviceSerialPort::ensureOpen() const
{
    if (!port_.isOpen())
        throw SerialError(strfmt("Port %s is not open", name_.c_str()));
}

void DeviceSerialPort::setBaudrate(int baud)
{
    ensureOpen();
    if (baud <= 0 || !port_.setBaudRate(baud)) {
        std::string why = baud <= 0 ? std::string("invalid rate") : qtText(port_.errorString());
        port_.clearError();
        throw SerialError(strfmt("Could not set baud rate %d on port %s: %s", baud, name_.c_str(), why.c_str()));
    }
    baud_ = baud;
}

void DeviceSerialPort::throwReadError()
{
    // QSerialPort's own text here is often a stale errno; a read that fails or
    // returns nothing after the device signalled data means the device went away.
    port_.clearError();
    throw SerialError(
        strfmt("Could not read from port %s: the device was disconnected or returned no data", name_.c_str()),
        ErrorKind::LinkLost);
}

void DeviceSerialPort::pullAvailable()
{
    if (!port_.waitForReadyRead(0)) {
        if (port_.error() != QSerialPort::TimeoutError && port_.error() != QSerialPort::NoError)
            throwReadError();
        port_.clearError();
    }
}

size_t DeviceSerialPort::inWaiting()
{
    ensureOpen();
    pullAvailable();
    return static_cast<size_t>(port_.bytesAvailable());
}

QByteArray DeviceSerialPort::read(size_t n)
{
    ensureOpen();
    if (n == 0)
        return {};
    const QDeadlineTimer deadline = serialDeadline(timeout_);
    pullAvailable();
    while (static_cast<size_t>(port_.bytesAvailable()) < n && !deadline.hasExpired()) {
        if (!port_.waitForReadyRead(serialRemainingMs(deadline))) {
            if (port_.error() != QSerialPort::TimeoutError && port_.error() != QSerialPort::NoError)
                throwReadError();
            port_.clearError();
        }
    }
    return port_.read(static_cast<qint64>(n));
}

void DeviceSerialPort::write(const QByteArray& data)
{
    ensureOpen();
    if (data.isEmpty())
        return;
    if (port_.write(data) != data.size()) {
        std::string why = qtText(port_.errorString());
        port_.clearError();
        throw SerialError(strfmt("Could not write to port %s: %s", name_.c_str(), why.c_str()), ErrorKind::LinkLost);
    }
    const QDeadlineTimer deadline = serialDeadline(writeTimeout_);
    while (port_.bytesToWrite() > 0) {
        if (deadline.hasExpired()) {
            // Drop what did not go out, so it cannot surface in a later exchange.
            port_.clear(QSerialPort::Output);
            port_.clearError();
            throw SerialError(strfmt("Write timeout on port %s", name_.c_str()), ErrorKind::LinkLost);
        }
        if (!port_.waitForBytesWritten(serialRemainingMs(deadline))) {
            if (port_.error() != QSerialPort::TimeoutError && port_.error() != QSerialPort::NoError) {
                std::string why = qtText(port_.errorString());
                port_.clear(QSerialPort::Output);
                port_.clearError();
                throw SerialError(
                    strfmt("Could not write to port %s: %s", name_.c_str(), why.c_str()), ErrorKind::LinkLost);
            }
            port_.clearError();
        }
    }
}

void DeviceSerialPort::resetInputBuffer()
{
    ensureOpen();
    port_.clear(QSerialPort::Input);
    port_.clearError();
}

void DeviceSerialPort::resetOutputBuffer()
{
    ensureOpen();
    port_.clear(QSerialPort::Output);
    port_.clearError();
}

void DeviceSerialPort::setLine(bool dtrLine, bool on)
{
    const bool ok = dtrLine ? port_.setDataTerminalReady(on) : port_.setRequestToSend(on);
    if (!ok) {
        // A pseudo-terminal has no modem lines and refuses the ioctl (QSerialPort
        // reports UnsupportedOperationError). Nothing is wired to them there, so the
        // state is only remembered, silently; any other refusal is a real failure.
        if (port_.error() != QSerialPort::UnsupportedOperationError) {
            std::string why = qtText(port_.errorString());
            port_.clearError();
            throw SerialError(
                strfmt("Could not set %s on port %s: %s", dtrLine ? "DTR" : "RTS", name_.c_str(), why.c_str()));
        }
        port_.clearError();
    }
    (dtrLine ? dtr_ : rts_) = on;
}

void DeviceSerialPort::setDTR(bool on)
{
    ensureOpen();
    setLine(true, on);
}

void DeviceSerialPort::setRTS(bool on)
{
    ensureOpen();
    setLine(false, on);
}

void DeviceSerialPort::setDtrRts(bool dtr, bool rts)
{
    ensureOpen();
#ifdef Q_OS_UNIX
    // One modem-control call: the adapter changes both lines together.
    const int fd = static_cast<int>(port_.handle());
    int bits = 0;
    if (::ioctl(fd, TIOCMGET, &bits) == 0) {
        bits = dtr ? (bits | TIOCM_DTR) : (bits & ~TIOCM_DTR);
        bits = rts ? (bits | TIOCM_RTS) : (bits & ~TIOCM_RTS);
        if (::ioctl(fd, TIOCMSET, &bits) != 0)
            throw SerialError(strfmt("Could not set DTR and RTS on port %s: %s", name_.c_str(), std::strerror(errno)));
        dtr_ = dtr;
        rts_ = rts;
        return;
    }
    // No modem lines (a pseudo-terminal): the per-line path remembers the states.
#endif
    setLine(true, dtr);
    setLine(false, rts);
}

void DeviceSerialPort::close()
{
    if (port_.isOpen())
        port_.close();
}

} // namespace romflash
