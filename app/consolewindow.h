#pragma once
// A plain serial console on the selected port at 115200 baud: shows what the firmware
// prints and sends lines the user types. The port is open exactly while the window is.
#include "portlink.h"

#include <QDialog>
#include <QTextDecoder>
#include <memory>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace lumorizer {

class ConsoleWindow : public QDialog {
    Q_OBJECT
public:
    // Opens the port; on failure it says why in a box and isOpen() is false.
    ConsoleWindow(const QString& location, QWidget* parent = nullptr);
    ~ConsoleWindow() override;

    bool isOpen() const { return port_.isOpen(); }
    QString shownText() const;

public slots:
    void sendLine();
    void done(int result) override;

private:
    void read(const QByteArray& data);

    PortLink port_;
    std::unique_ptr<QTextDecoder> decoder_;
    QPlainTextEdit* teOutput;
    QLineEdit* leInput;
    QComboBox* cbxLineEnd; // LF or CR LF
    QPushButton* pbSend;
};

// What of the received text a console shows: printable characters, line feeds and
// tabs; carriage returns and other control bytes are dropped.
QString consoleText(const QString& text);
// Starts each sent line as the console shows it.
constexpr const char* SENT_MARK = "> ";

} // namespace lumorizer
