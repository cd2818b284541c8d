#pragma once
// Asks the running firmware for its IP address over the serial console and shows the
// first bracketed address it prints after the query.
#include "portlink.h"

#include <QByteArray>
#include <QDialog>
#include <QRegularExpression>
#include <QTextDecoder>
#include <memory>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace lumorizer {

class DeviceIP : public QDialog {
    Q_OBJECT
public:
    // Opens the port at 115200 baud; it stays open until the dialog ends.
    explicit DeviceIP(const QString& location, QWidget* parent = nullptr);
    ~DeviceIP() override;

    QString address() const;
    bool isOpen() const { return port_.isOpen(); }
    // How long the dialog waits for an answer before it offers to ask again.
    static constexpr int ANSWER_TIMEOUT_MS = 10000;

public slots:
    void read(const QByteArray& data);
    void retry();
    void done(int result) override;

private:
    void ask();
    void noAnswer();

    PortLink port_;
    QLineEdit* leIP;
    QLabel* lbState;
    QPushButton* pbRetry;
    QTimer* answerTimer_;
    std::unique_ptr<QTextDecoder> decoder_;
    QString text_; // received since the query, decoded
    bool found_ = false;
};

// The first "(a.b.c.d)" in the text, without the brackets; empty when there is none.
QString firstBracketedAddress(const QString& text);

} // namespace lumorizer
