// socket://HOST:PORT: raw bytes over TCP, and the connection, receive buffer and
// blocking reads and writes that the RFC 2217 transport shares. Both use QTcpSocket's
// blocking waitFor* calls.
#include "base/errors.h"
#include "base/text.h"
#include "link/serial_transports.h"

#include <QUrl>

namespace romflash {

namespace {

constexpr int CONNECT_TIMEOUT_MS = 10000;

} // namespace

// ---------------------------------------------------------------------------------

NetSerialPort::NetSerialPort(const std::string& address, const std::string& scheme)
    : name_(address)
{
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    const QString host = url.host();
    const int port = url.port(-1);
    if (!url.isValid() || url.scheme() != QString::fromStdString(scheme) || host.isEmpty() || port <= 0)
        throw SerialError(strfmt(
            "Could not open port %s: expected an address of the form %s://HOST:PORT", address.c_str(), scheme.c_str()));

    sock_.connectToHost(host, quint16(port));
    if (!sock_.waitForConnected(CONNECT_TIMEOUT_MS)) {
        std::string why = sock_.error() == QAbstractSocket::SocketTimeoutError ? std::string("Connection timed out")
                                                                               : sock_.errorString().toStdString();
        sock_.abort();
        throw SerialError(strfmt("Could not open port %s: %s", address.c_str(), why.c_str()));
    }
    // Small packets (sync requests, modem-line changes) must not wait for Nagle.
    sock_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    open_ = true;
}

NetSerialPort::~NetSerialPort()
{
    close();
}

void NetSerialPort::ensureOpen() const
{
    if (!open_)
        throw SerialError(strfmt("Port %s is not open", name_.c_str()));
}

void NetSerialPort::throwPeerClosed() const
{
    throw SerialError(strfmt("Connection to %s closed by the peer", name_.c_str()), ErrorKind::LinkLost);
}

bool NetSerialPort::pump(const QDeadlineTimer& deadline)
{
    if (peerClosed_)
        return false;
    if (sock_.bytesAvailable() == 0) {
        if (sock_.state() == QAbstractSocket::ConnectedState)
            sock_.waitForReadyRead(serialRemainingMs(deadline));
        // Take whatever came before looking at the state: Qt may have read data and
        // the end of the stream in one go.
    }
    const QByteArray raw = sock_.readAll();
    if (!raw.isEmpty()) {
        ingest(raw);
        return true;
    }
    if (sock_.state() != QAbstractSocket::ConnectedState)
        peerClosed_ = true;
    return false;
}

size_t NetSerialPort::inWaiting()
{
    ensureOpen();
    pump(QDeadlineTimer(0));
    if (rx_.isEmpty() && peerClosed_)
        throwPeerClosed();
    return size_t(rx_.size());
}

QByteArray NetSerialPort::read(size_t n)
{
    ensureOpen();
    if (n == 0)
        return {};
    const QDeadlineTimer deadline = serialDeadline(timeout_);
    // A first look without waiting, so timeout 0 still sees what has arrived.
    pump(QDeadlineTimer(0));
    while (size_t(rx_.size()) < n && !peerClosed_ && !deadline.hasExpired())
        pump(deadline);
    // Bytes that arrived before the peer left are still delivered; the error comes
    // with the first read that finds nothing.
    if (rx_.isEmpty() && peerClosed_)
        throwPeerClosed();
    const int take = int(std::min<size_t>(n, size_t(rx_.size())));
    QByteArray out = rx_.left(take);
    rx_.remove(0, take);
    return out;
}

void NetSerialPort::sendWire(const QByteArray& wire, const QDeadlineTimer& deadline)
{
    // Notice a peer that has left before queueing anything for it.
    pump(QDeadlineTimer(0));
    if (peerClosed_)
        throwPeerClosed();
    if (sock_.write(wire) != wire.size())
        throw SerialError(
            strfmt("Could not write to port %s: %s", name_.c_str(), sock_.errorString().toStdString().c_str()),
            ErrorKind::LinkLost);
    while (sock_.bytesToWrite() > 0) {
        if (sock_.state() != QAbstractSocket::ConnectedState) {
            peerClosed_ = true;
            throwPeerClosed();
        }
        if (deadline.hasExpired())
            throw SerialError(strfmt("Write timeout on port %s", name_.c_str()), ErrorKind::LinkLost);
        sock_.waitForBytesWritten(serialRemainingMs(deadline));
    }
}

void NetSerialPort::write(const QByteArray& data)
{
    ensureOpen();
    if (data.isEmpty())
        return;
    sendWire(data, serialDeadline(writeTimeout_));
}

void NetSerialPort::close()
{
    if (!open_)
        return;
    open_ = false;
    if (sock_.state() == QAbstractSocket::ConnectedState) {
        sock_.disconnectFromHost();
        if (sock_.state() != QAbstractSocket::UnconnectedState)
            sock_.waitForDisconnected(1000);
    }
    sock_.abort();
    rx_.clear();
}

// ---------------------------------------------------------------------------------

RawTcpSerialPort::RawTcpSerialPort(const std::string& address)
    : NetSerialPort(address, "socket")
{
}

void RawTcpSerialPort::setBaudrate(int baud)
{
    ensureOpen();
    if (baud <= 0)
        throw SerialError(strfmt("Could not set baud rate %d on port %s: invalid rate", baud, name_.c_str()));
    baud_ = baud;
}

void RawTcpSerialPort::resetInputBuffer()
{
    ensureOpen();
    pump(QDeadlineTimer(0));
    rx_.clear();
}

void RawTcpSerialPort::resetOutputBuffer()
{
    // Every write has left the host before it returned; nothing is held back here.
    ensureOpen();
}

} // namespace romflash
