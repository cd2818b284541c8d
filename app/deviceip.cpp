#include "deviceip.h"

#include "gui.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QLineEdit>
#include <QMessageBox>
#include <QSerialPort>
#include <QTextCodec>

namespace lumorizer {

QString firstBracketedAddress(const QString& text)
{
    static const QRegularExpression pattern(R"((?:\()((?:[0-9]{1,3}\.){3}[0-9]{1,3})(?:\)))");
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(1) : QString();
}

DeviceIP::DeviceIP(QSerialPort* port, QWidget* parent)
    : QDialog(parent)
    , port_(port)
{
    setWindowTitle("Device IP address");
    auto* vl = new VLayout(Margins(10));
    setLayout(vl);

    leIP = new QLineEdit("xx.xx.xx.xx");
    leIP->setObjectName("leIP");
    leIP->setReadOnly(true);
    leIP->setAlignment(Qt::AlignCenter);
    QFont font = leIP->font();
    font.setPointSize(24);
    leIP->setFont(font);
    vl->addWidget(leIP);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    vl->addWidget(buttons);

    if (!port_->open(QIODevice::ReadWrite)) {
        QMessageBox::critical(this, "Error", "Port access error:\n" + port_->errorString());
        return;
    }
    connect(port_, &QSerialPort::readyRead, this, &DeviceIP::read);
    port_->write("IPAddress1\n");
}

QString DeviceIP::address() const
{
    return leIP->text();
}

void DeviceIP::read()
{
    buffer_ += port_->readAll();
    if (found_)
        return; // the first address stays
    // Decoding fails on a malformed sequence, and also waits for an incomplete
    // character at the end until the rest of it has arrived.
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(buffer_.constData(), buffer_.size(), &state);
    if (state.invalidChars > 0 || state.remainingChars > 0)
        return;
    const QString address = firstBracketedAddress(text);
    if (!address.isEmpty()) {
        leIP->setText(address);
        found_ = true;
    }
}

} // namespace lumorizer
