#pragma once
// The three transports behind romflash::SerialPort. Internal to the serial facility:
// callers go through SerialPort::open(), which picks one by the address.
#include "link/serial.h"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <QTcpSocket>
#include <array>
#include <optional>
#include <string>

namespace romflash {

// Default line settings of a freshly opened port.
constexpr int SERIAL_DEFAULT_BAUD = 115200;

// A deadline for a timeout in seconds; std::nullopt never expires.
QDeadlineTimer serialDeadline(std::optional<double> seconds);
// Milliseconds left for Qt's waitFor* calls: -1 for "forever", else >= 0.
int serialRemainingMs(const QDeadlineTimer& deadline);

// ---------------------------------------------------------------------------------
// An OS serial device (/dev/ttyUSB0, a pseudo-terminal, COM3) through QSerialPort,
// used with its blocking waitFor* calls so no event loop is needed.
class DeviceSerialPort : public SerialPort {
public:
    explicit DeviceSerialPort(const std::string& address);
    ~DeviceSerialPort() override;

    std::string name() const override { return name_; }
    void setBaudrate(int baud) override;
    int baudrate() const override { return baud_; }
    std::optional<double> timeout() const override { return timeout_; }
    void setTimeout(std::optional<double> seconds) override { timeout_ = seconds; }
    void setWriteTimeout(std::optional<double> seconds) override { writeTimeout_ = seconds; }
    size_t inWaiting() override;
    QByteArray read(size_t n) override;
    void write(const QByteArray& data) override;
    void resetInputBuffer() override;
    void resetOutputBuffer() override;
    void setDTR(bool on) override;
    void setRTS(bool on) override;
    void setDtrRts(bool dtr, bool rts) override;
    bool dtr() const override { return dtr_; }
    void close() override;
    bool isOpen() const override { return port_.isOpen(); }

private:
    void ensureOpen() const;
    // Moves what the driver holds into QSerialPort's buffer without waiting.
    void pullAvailable();
    [[noreturn]] void throwReadError();
    void setLine(bool dtrLine, bool on);

    std::string name_;
    QSerialPort port_;
    int baud_ = SERIAL_DEFAULT_BAUD;
    std::optional<double> timeout_;
    std::optional<double> writeTimeout_;
    bool dtr_ = true;
    bool rts_ = true;
};

// ---------------------------------------------------------------------------------
// Common part of the two TCP transports: connection, a local receive buffer, and
// blocking reads and writes through QTcpSocket's waitFor* calls.
class NetSerialPort : public SerialPort {
public:
    NetSerialPort(const std::string& address, const std::string& scheme);
    ~NetSerialPort() override;

    std::string name() const override { return name_; }
    int baudrate() const override { return baud_; }
    std::optional<double> timeout() const override { return timeout_; }
    void setTimeout(std::optional<double> seconds) override { timeout_ = seconds; }
    void setWriteTimeout(std::optional<double> seconds) override { writeTimeout_ = seconds; }
    size_t inWaiting() override;
    QByteArray read(size_t n) override;
    void write(const QByteArray& data) override;
    bool dtr() const override { return dtr_; }
    void close() override;
    bool isOpen() const override { return open_; }

protected:
    void ensureOpen() const;
    // Takes bytes from the socket, waiting until `deadline` if none are there. Returns
    // true when bytes arrived; false on timeout or when the peer has closed
    // (then peerClosed_ is set).
    bool pump(const QDeadlineTimer& deadline);
    // Hands raw bytes from the socket to the receive side; plain TCP keeps them as is.
    virtual void ingest(const QByteArray& raw) { rx_.append(raw); }
    // Sends bytes as they are, waiting for them to leave within `deadline`.
    void sendWire(const QByteArray& wire, const QDeadlineTimer& deadline);
    [[noreturn]] void throwPeerClosed() const;

    std::string name_;
    QTcpSocket sock_;
    QByteArray rx_;
    bool open_ = false;
    bool peerClosed_ = false;
    int baud_ = SERIAL_DEFAULT_BAUD;
    std::optional<double> timeout_;
    std::optional<double> writeTimeout_;
    bool dtr_ = true;
    bool rts_ = true;
};

// socket://HOST:PORT: raw bytes over TCP. There are no line settings to carry, so the
// baud rate and the modem lines are only remembered.
class RawTcpSerialPort : public NetSerialPort {
public:
    explicit RawTcpSerialPort(const std::string& address);
    void setBaudrate(int baud) override;
    void resetInputBuffer() override;
    void resetOutputBuffer() override;
    void setDTR(bool on) override
    {
        ensureOpen();
        dtr_ = on;
    }
    void setRTS(bool on) override
    {
        ensureOpen();
        rts_ = on;
    }
};

// rfc2217://HOST:PORT: a Telnet connection with the COM-PORT-OPTION, through which the
// remote end's baud rate, modem lines and buffers are controlled.
class Rfc2217SerialPort : public NetSerialPort {
public:
    explicit Rfc2217SerialPort(const std::string& address);
    void setBaudrate(int baud) override;
    void write(const QByteArray& data) override;
    void resetInputBuffer() override;
    void resetOutputBuffer() override;
    void setDTR(bool on) override;
    void setRTS(bool on) override;
    void setDtrRts(bool dtr, bool rts) override;

protected:
    void ingest(const QByteArray& raw) override;

private:
    enum class RxState { Data, Iac, Option, Sub, SubIac };
    struct OptionState {
        bool local = false; // we perform it (their DO answered by our WILL)
        bool remote = false; // they perform it (their WILL answered by our DO)
        bool localPending = false; // our WILL awaits their answer
        bool remotePending = false; // our DO awaits their answer
    };

    void negotiate(quint8 verb, quint8 option);
    void sendCommand(quint8 verb, quint8 option);
    void sendSubnegotiation(quint8 code, const QByteArray& payload);
    void handleSubnegotiation(const QByteArray& sub);
    // Reads and processes incoming bytes until `done` holds or the deadline passes.
    template <typename Pred> bool waitUntil(const QDeadlineTimer& deadline, Pred done);
    void sendBaud(int baud);
    void checkBaudAck(int baud) const;

    RxState rxState_ = RxState::Data;
    quint8 rxVerb_ = 0;
    QByteArray sub_;
    std::array<OptionState, 256> options_ {};
    bool comPortRefused_ = false;
    // Answers seen per server reply code (100 + request code), so a sender can wait
    // for the next one.
    std::array<unsigned, 16> acks_ {};
    quint32 lastBaudAck_ = 0;
    // Whether the server answered our settings at open; only then later changes wait.
    bool serverAnswers_ = false;
    bool serverAnswersPurge_ = false;
    int pendingInputPurges_ = 0;
};

} // namespace romflash
