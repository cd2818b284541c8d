#pragma once
// A serial port for the dialogs that talk to the running firmware (console, IP query,
// configuration line), over the engine's port so every address the port list offers
// opens here as it does for a flashing job. Received bytes arrive as a signal: a timer
// on the window thread takes what the port holds without waiting, so the window never
// blocks on a read and the port is used from the one thread that opened it.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

namespace romflash {
class Port;
}

namespace lumorizer {

class PortLink : public QObject {
    Q_OBJECT
public:
    explicit PortLink(QObject* parent = nullptr);
    ~PortLink() override;

    // Opens `address` at `baud`; on failure false, with errorString() and
    // permissionDenied() saying why.
    bool open(const QString& address, int baud = 115200);
    bool isOpen() const;
    QString errorString() const { return error_; }
    // The system refused this user the port (advice: the dialout group).
    bool permissionDenied() const { return permission_; }

    // Writes all bytes and waits, at most WRITE_TIMEOUT_MS, until they have left. False
    // (with errorString()) when the port is not open or the bytes did not go.
    bool write(const QByteArray& data);
    // Drops what arrived and was not taken yet.
    void discardInput();
    void close();

    // How often the port is looked at for new bytes.
    static constexpr int POLL_MS = 15;
    static constexpr int WRITE_TIMEOUT_MS = 2000;

signals:
    // Bytes as they came. When reading fails (the adapter was unplugged, the server
    // went away) the port is closed instead, with errorString() saying why.
    void received(const QByteArray& data);

private:
    void poll();

    std::unique_ptr<romflash::Port> port_;
    QTimer timer_;
    QString error_;
    bool permission_ = false;
};

} // namespace lumorizer
