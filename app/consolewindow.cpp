/*
 * Runs a serial console in a dialog. The constructor builds the widgets, opens the port and only
 * then connects arriving bytes to read(), which decodes, filters and appends them to the pane.
 * sendLine() goes the other way: it writes the typed text with the chosen line end and echoes it
 * into the same pane. A caller has to test isOpen() after construction, since a failed open leaves
 * a built window with no port behind it.
 */
#include "consolewindow.h"

#include "gui.h"
#include "utils.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCodec>
#include <QTextCursor>

namespace lumorizer {

// Goes character by character: "ok\r\n" comes out as "ok\n", and a lone "\r" comes out as an empty
// text.
QString consoleText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == '\n' || c == '\t' || (c.isPrint() && c != QChar::ReplacementCharacter))
            out += c;
    }
    return out;
}

ConsoleWindow::ConsoleWindow(const QString& location, QWidget* parent)
    : QDialog(parent)
    , decoder_(QTextCodec::codecForName("UTF-8")->makeDecoder())
{
    setWindowTitle("Serial console - " + location);
    resize(640, 420);
    auto* vl = new VLayout(Margins(5), 5);
    setLayout(vl);

    teOutput = new QPlainTextEdit;
    teOutput->setObjectName("teOutput");
    teOutput->setReadOnly(true);
    // The oldest lines go once 5000 are held, so the pane does not keep the whole of a long
    // session.
    teOutput->setMaximumBlockCount(5000);
    teOutput->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    vl->addWidget(teOutput, 1);

    auto* row = new HLayout(Margins(0));
    leInput = new QLineEdit;
    leInput->setObjectName("leInput");
    leInput->setPlaceholderText("Type a command and press Enter");
    pbSend = new QPushButton("Send");
    pbSend->setObjectName("pbSend");
    pbSend->setDefault(true);
    cbxLineEnd = new QComboBox;
    cbxLineEnd->setObjectName("cbxLineEnd");
    cbxLineEnd->setToolTip("What ends each line sent");
    // The item's data holds the bytes sendLine() appends; its text is only the label.
    cbxLineEnd->addItem("LF", QByteArray("\n"));
    cbxLineEnd->addItem("CR LF", QByteArray("\r\n"));
    row->addWidget(leInput, 1);
    row->addWidget(cbxLineEnd);
    row->addWidget(pbSend);
    vl->addLayout(row);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    vl->addWidget(buttons);

    // The first line typed must reach the device, not the output pane.
    leInput->setFocus();
    // Enter in the input line presses the default button, "Send".
    connect(pbSend, &QPushButton::clicked, this, &ConsoleWindow::sendLine);

    if (!port_.open(location, 115200)) {
        QMessageBox box(
            QMessageBox::Critical, "Error", "Port access error:\n" + port_.errorString(), QMessageBox::Ok, parent);
        if (port_.permissionDenied())
            box.setInformativeText(permissionHint());
        box.exec();
        return;
    }
    connect(&port_, &PortLink::received, this, &ConsoleWindow::read);
}

ConsoleWindow::~ConsoleWindow()
{
    // Covers a window destroyed without done() having run; after a normal end this is a second
    // close().
    port_.close();
}

QString ConsoleWindow::shownText() const
{
    return teOutput->toPlainText();
}

void ConsoleWindow::read(const QByteArray& data)
{
    // The decoder keeps a character cut between two arrivals until its rest comes.
    const QString text = consoleText(decoder_->toUnicode(data));
    if (text.isEmpty())
        return;
    QScrollBar* scroll = teOutput->verticalScrollBar();
    // Taken before the insertion, which can raise the maximum: a user who has scrolled up to read
    // is not pulled down.
    const bool atEnd = scroll->value() == scroll->maximum();
    QTextCursor cursor(teOutput->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    if (atEnd)
        scroll->setValue(scroll->maximum());
}

void ConsoleWindow::sendLine()
{
    if (!port_.isOpen())
        return;
    const QString line = leInput->text();
    // An empty input still sends the line end alone.
    port_.write(line.toUtf8() + cbxLineEnd->currentData().toByteArray());
    leInput->clear();
    // Echoed on a line of its own, marked as sent, between what the device printed.
    QTextCursor cursor(teOutput->document());
    cursor.movePosition(QTextCursor::End);
    const bool lineStart = cursor.atBlockStart();
    // After an unfinished "login:" the echo of root is "\n> root\n"; at the start of a line the
    // leading "\n" is left out.
    cursor.insertText(QString(lineStart ? "" : "\n") + SENT_MARK + line + "\n");
    teOutput->verticalScrollBar()->setValue(teOutput->verticalScrollBar()->maximum());
}

void ConsoleWindow::done(int result)
{
    // A line sent has already left: each write waits for its bytes.
    port_.close();
    QDialog::done(result);
}

} // namespace lumorizer
