/*
 * Passes a console program's calls on to a SerialPort, turning limits in milliseconds into the
 * seconds the transport takes. Calls that move data, drop input or set the modem lines first check
 * that the port is open and throw SerialError if not. A transfer sets its own timeout beforehand,
 * so none carries over from an earlier call.
 */
#include "api/port.h"

#include "base/text.h"
#include "link/serial.h"

#include <algorithm>

namespace romflash {

Port::Port(std::string address, std::unique_ptr<SerialPort> impl)
    : address_(std::move(address))
    , impl_(std::move(impl))
{
}

// Defined here because deleting impl_ needs the full SerialPort type, which the header only
// declares.
Port::~Port() = default;

std::unique_ptr<Port> Port::open(const std::string& address, int baud)
{
    if (address.empty())
        throw SerialError("Could not open port: no port is given");
    std::unique_ptr<SerialPort> impl = SerialPort::open(address);
    if (baud != impl->baudrate())
        impl->setBaudrate(baud);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Port>(new Port(address, std::move(impl)));
}

bool Port::isOpen() const
{
    return impl_ && impl_->isOpen();
}

void Port::write(const QByteArray& data, int timeoutMs)
{
    if (!isOpen())
        throw SerialError(strfmt("Port %s is not open", address_.c_str()));
    // A negative limit counts as zero; 1500 ms becomes 1.5 s.
    impl_->setWriteTimeout(std::max(timeoutMs, 0) / 1000.0);
    impl_->write(data);
}

QByteArray Port::read(int timeoutMs, int maxBytes)
{
    if (!isOpen())
        throw SerialError(strfmt("Port %s is not open", address_.c_str()));
    if (maxBytes <= 0)
        return {};
    size_t waiting = impl_->inWaiting();
    QByteArray out;
    if (waiting == 0) {
        if (timeoutMs <= 0)
            return {};
        // One byte within the wait, then whatever came with it.
        impl_->setTimeout(timeoutMs / 1000.0);
        out = impl_->read(1);
        if (out.isEmpty())
            return out;
        waiting = impl_->inWaiting();
    }
    // The byte read above counts against the limit: with maxBytes 1, room is 0 and the second read
    // is skipped.
    const size_t room = size_t(maxBytes) - size_t(out.size());
    if (waiting > 0 && room > 0) {
        impl_->setTimeout(0.0);
        out += impl_->read(std::min(waiting, room));
    }
    return out;
}

void Port::discardInput()
{
    if (!isOpen())
        throw SerialError(strfmt("Port %s is not open", address_.c_str()));
    impl_->resetInputBuffer();
}

void Port::setDtrRts(bool dtr, bool rts)
{
    if (!isOpen())
        throw SerialError(strfmt("Port %s is not open", address_.c_str()));
    impl_->setDtrRts(dtr, rts);
}

void Port::close()
{
    if (impl_)
        impl_->close();
}

} // namespace romflash
