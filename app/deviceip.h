#pragma once
// Asks the running firmware for its IP address over the serial console and shows the
// first bracketed address it prints.
#include <QByteArray>
#include <QDialog>
#include <QRegularExpression>

class QLineEdit;
class QSerialPort;

namespace lumorizer {

class DeviceIP : public QDialog {
    Q_OBJECT
public:
    // The port is owned (and closed) by the caller; it is opened here.
    explicit DeviceIP(QSerialPort* port, QWidget* parent = nullptr);

    QString address() const;

public slots:
    void read();

private:
    QSerialPort* port_;
    QLineEdit* leIP;
    QByteArray buffer_;
    bool found_ = false;
};

// The first "(a.b.c.d)" in the text, without the brackets; empty when there is none.
QString firstBracketedAddress(const QString& text);

} // namespace lumorizer
