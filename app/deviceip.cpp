#include "deviceip.h"

#include "gui.h"
#include "utils.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextCodec>
#include <QTimer>

namespace lumorizer {

namespace {
// The longest bracketed address is 17 characters; a text without a match needs no
// more than that much of its end kept for an address cut between two arrivals.
constexpr int KEEP_TAIL = 32;
constexpr int TRIM_AT = 4096;
} // namespace

QString firstBracketedAddress(const QString& text)
{
    static const QRegularExpression pattern(R"((?:\()((?:[0-9]{1,3}\.){3}[0-9]{1,3})(?:\)))");
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(1) : QString();
}

DeviceIP::DeviceIP(const QString& location, QWidget* parent)
    : QDialog(parent)
    , decoder_(QTextCodec::codecForName("UTF-8")->makeDecoder())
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

    lbState = new QLabel;
    lbState->setObjectName("lbState");
    lbState->setAlignment(Qt::AlignCenter);
    vl->addWidget(lbState);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    pbRetry = buttons->addButton(QDialogButtonBox::Retry);
    pbRetry->setObjectName("pbRetry");
    pbRetry->setEnabled(false);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(pbRetry, &QPushButton::clicked, this, &DeviceIP::retry);
    vl->addWidget(buttons);

    answerTimer_ = new QTimer(this);
    answerTimer_->setSingleShot(true);
    answerTimer_->setInterval(ANSWER_TIMEOUT_MS);
    connect(answerTimer_, &QTimer::timeout, this, &DeviceIP::noAnswer);

    if (!port_.open(location, 115200)) {
        QMessageBox box(
            QMessageBox::Critical, "Error", "Port access error:\n" + port_.errorString(), QMessageBox::Ok, parent);
        if (port_.permissionDenied())
            box.setInformativeText(permissionHint());
        box.exec();
        return;
    }
    connect(&port_, &PortLink::received, this, &DeviceIP::read);
    ask();
}

DeviceIP::~DeviceIP() = default;

void DeviceIP::done(int result)
{
    // The port is free again as soon as the dialog is gone from the screen.
    port_.close();
    answerTimer_->stop();
    QDialog::done(result);
}

void DeviceIP::ask()
{
    // Whatever the device printed before (boot text, an older answer) is not the
    // answer to this query.
    port_.discardInput();
    decoder_.reset(QTextCodec::codecForName("UTF-8")->makeDecoder());
    text_.clear();
    lbState->setText("Waiting for the device...");
    pbRetry->setEnabled(false);
    port_.write("IPAddress1\n");
    answerTimer_->start();
}

void DeviceIP::retry()
{
    if (port_.isOpen() && !found_)
        ask();
}

void DeviceIP::noAnswer()
{
    if (found_)
        return;
    lbState->setText("No answer from the device");
    pbRetry->setEnabled(true);
}

QString DeviceIP::address() const
{
    return leIP->text();
}

void DeviceIP::read(const QByteArray& data)
{
    if (found_)
        return; // the first address stays
    // Bytes that are not text decode as replacement characters, which no address
    // pattern crosses; a character cut between arrivals waits in the decoder.
    text_ += decoder_->toUnicode(data);
    const QString address = firstBracketedAddress(text_);
    if (!address.isEmpty()) {
        leIP->setText(address);
        found_ = true;
        answerTimer_->stop();
        lbState->clear();
        pbRetry->setEnabled(false);
        return;
    }
    if (text_.size() > TRIM_AT)
        text_ = text_.right(KEEP_TAIL);
}

} // namespace lumorizer
