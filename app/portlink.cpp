/*
 * Wraps the engine's port so that its exceptions become return values and a stored error text, and
 * turns reading into a timer-driven signal. The timer runs only from a successful open() until
 * close(), which reopening, destruction and a failed read all go through.
 */
#include "portlink.h"

#include "api/port.h"

namespace lumorizer {

PortLink::PortLink(QObject* parent)
    : QObject(parent)
{
    timer_.setInterval(POLL_MS);
    connect(&timer_, &QTimer::timeout, this, &PortLink::poll);
}

PortLink::~PortLink()
{
    close();
}

bool PortLink::open(const QString& address, int baud)
{
    // The old port goes first, so a failed open leaves none open.
    close();
    // Cleared only here: an error text outlives close() and later successful writes.
    error_.clear();
    permission_ = false;
    try {
        port_ = romflash::Port::open(address.toStdString(), baud);
    } catch (const romflash::SerialError& e) {
        error_ = QString::fromStdString(e.what());
        permission_ = e.kind() == romflash::ErrorKind::Permission;
        return false;
    }
    timer_.start();
    return true;
}

bool PortLink::isOpen() const
{
    return port_ && port_->isOpen();
}

bool PortLink::write(const QByteArray& data)
{
    if (!isOpen()) {
        error_ = "The port is not open";
        return false;
    }
    try {
        port_->write(data, WRITE_TIMEOUT_MS);
    } catch (const romflash::SerialError& e) {
        error_ = QString::fromStdString(e.what());
        return false;
    }
    return true;
}

void PortLink::discardInput()
{
    if (!isOpen())
        return;
    try {
        port_->discardInput();
    } catch (const romflash::SerialError& e) {
        // The port stays open; only errorString() tells of the failure.
        error_ = QString::fromStdString(e.what());
    }
}

void PortLink::close()
{
    timer_.stop();
    if (port_) {
        port_->close();
        port_.reset();
    }
}

void PortLink::poll()
{
    if (!isOpen())
        return;
    QByteArray data;
    try {
        data = port_->read(0);
    } catch (const romflash::SerialError& e) {
        error_ = QString::fromStdString(e.what());
        // No signal is emitted here, so listeners notice through isOpen().
        close();
        return;
    }
    // Emitted last, as a receiver may call close() and destroy the port.
    if (!data.isEmpty())
        emit received(data);
}

} // namespace lumorizer
