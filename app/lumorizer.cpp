/*
 * Drives the main window: the user picks a port, a backup and an image, and the job buttons start
 * modal tasks with those choices. `mode` says where the image comes from, 0 for a local file and 1
 * or 2 for a feed, and start_process and boardsSetup read it. The feeds arrive in the background
 * and are parsed only when their radio button is clicked. A one-second timer keeps the port list
 * current. The tasks that talk to the running firmware first ask refuseWhileEngineBusy(), as an
 * aborted job may still hold the port.
 */
#include "lumorizer.h"

#include "consolewindow.h"
#include "deviceip.h"
#include "gui.h"
#include "portlink.h"
#include "processdialog.h"
#include "sendconfigdialog.h"
#include "severalboards.h"
#include "utils.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>
#include <QSerialPortInfo>
#include <QStackedWidget>
#include <QTimer>

#include <memory>

namespace lumorizer {

// Builds the widgets, then connects them, then fills the port list and starts the feed requests.
// The order matters: the saved rate is selected before its signal is connected, so starting the
// program does not write the setting back, and buildImageGroup() has to run before the connections
// because it creates the radio group and the "Open" button they use.
Lumorizer::Lumorizer(QWidget* parent)
    : QDialog(parent)
    , settings(SETTINGS_FILE, QSettings::IniFormat)
    , nam(new QNetworkAccessManager(this))
{
    setWindowTitle("Lumorizer 1.2");
    setMinimumWidth(480);

    auto* vl = new VLayout(Margins(5));
    setLayout(vl);

    auto* banner = named(new QLabel, "lbBanner");
    banner->setPixmap(QPixmap(":/banner.png"));

    // The image group is built first; it is placed after the other two.
    QWidget* gbImage = buildImageGroup();

    auto* gbPort = named(new GroupBoxH("Select port"), "gbPort");
    cbxPort = named(new QComboBox, "cbxPort");
    pbRefresh = named(new QPushButton("Refresh"), "pbRefresh");
    cbxBaud = named(new QComboBox, "cbxBaud");
    cbxBaud->setToolTip("Line rate for the transfers; if the adapter cannot keep up, the job goes on at 115200");
    for (int baud : jobBauds())
        cbxBaud->addItem(QString::number(baud), baud);
    const int savedBaud = settings.value("baud", DEFAULT_JOB_BAUD).toInt();
    // A saved rate that is not offered gives -1, which max() turns into the first entry.
    cbxBaud->setCurrentIndex(std::max(0, int(jobBauds().indexOf(savedBaud))));
    gbPort->addWidget(cbxPort, 4);
    gbPort->addWidget(cbxBaud, 2);
    gbPort->addWidget(pbRefresh, 1);

    auto* gbBackup = named(new GroupBoxV("Backup", Margins(3)), "gbBackup");
    cbBackup = named(new QCheckBox("Save original firmware"), "cbBackup");
    cbBackup->setToolTip("Firmware backup is ESPECIALLY recommended when you flash a Sonoff, Tuya, Shelly etc. "
                         "for the first time.\nWithout a backup you will not be able to restore the original "
                         "functionality.");
    // The order of the sizes is used as data: jobs get the index minus 1 as a power of two, so
    // "4MB" at index 3 becomes 2, and 2^2 = 4. "Auto" becomes -1. An inserted size has to keep the
    // doubling.
    cbxBackupSize = named(new QComboBox, "cbxBackupSize");
    // "Auto" reads as much as the engine finds, so no backup misses the top of the flash.
    cbxBackupSize->addItems({ "Auto", "1MB", "2MB", "4MB", "8MB", "16MB" });
    cbxBackupSize->setEnabled(false);
    auto* sizeRow = new HLayout(Margins(0));
    sizeRow->addWidget(new QLabel("Flash size:"), 3);
    sizeRow->addWidget(cbxBackupSize, 1);
    gbBackup->addWidget(cbBackup);
    gbBackup->addLayout(sizeRow);

    // Narrower side margins than the other rows: six buttons share this one, and the
    // captions must stay whole.
    auto* buttons = new HLayout(Margins(20, 3, 20, 3));
    pbLumorize = named(new QPushButton("Lumorize!"), "pbLumorize");
    pbLumorize->setFixedHeight(50);
    pbLumorize->setStyleSheet("background-color: #223579;");
    pbSeveral = named(new QPushButton("Several boards"), "pbSeveral");
    pbSeveral->setFixedHeight(50);
    pbSeveral->setStyleSheet("background-color: #1b5e7a;");
    pbSeveral->setToolTip("Flash this image onto several boards at once, one port each");
    pbConfig = named(new QPushButton("Send config"), "pbConfig");
    pbConfig->setFixedHeight(50);
    pbConfig->setStyleSheet("background-color: #571054;");
    pbGetIP = named(new QPushButton("Get IP"), "pbGetIP");
    pbGetIP->setFixedSize(75, 50);
    pbGetIP->setStyleSheet("background-color: #2a8a26;");
    pbConsole = named(new QPushButton("Console"), "pbConsole");
    pbConsole->setFixedSize(75, 50);
    pbConsole->setStyleSheet("background-color: #7a5c12;");
    pbConsole->setToolTip("Show what the device prints on the selected port, and send it lines");
    pbQuit = named(new QPushButton("Quit"), "pbQuit");
    pbQuit->setFixedSize(50, 50);
    pbQuit->setStyleSheet("background-color: #c91017;");
    pbLastLog = named(new QPushButton("Log"), "pbLastLog");
    pbLastLog->setFixedSize(50, 50);
    pbLastLog->setToolTip("Show the saved log of the last flashing job");
    pbLastLog->setEnabled(!lastLogFile().isEmpty());
    buttons->addWidgets({ pbLumorize, pbSeveral, pbConfig, pbGetIP, pbConsole, pbLastLog, pbQuit });

    vl->addWidget(banner);
    vl->addWidgets({ gbPort, gbBackup, gbImage });
    vl->addLayout(buttons);

    connect(pbRefresh, &QPushButton::clicked, this, &Lumorizer::refreshPorts);
    // Only a change made by the user counts as a choice, since fillPorts() blocks the box's
    // signals while it rebuilds the list.
    connect(cbxPort, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] { portChosen_ = true; });
    // idClicked comes from clicks only, so the setChecked() in fill_bin_combo() does not call
    // setBinMode() again.
    connect(rbgFW, &QButtonGroup::idClicked, this, &Lumorizer::setBinMode);
    connect(pbOpen, &QPushButton::clicked, this, &Lumorizer::openBinFile);
    connect(cbBackup, &QCheckBox::toggled, cbxBackupSize, &QWidget::setEnabled);
    // A rate the user picked is kept for the next start.
    connect(cbxBaud, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
        [this] { settings.setValue("baud", cbxBaud->currentData().toInt()); });
    connect(pbLumorize, &QPushButton::clicked, this, &Lumorizer::start_process);
    connect(pbSeveral, &QPushButton::clicked, this, &Lumorizer::open_several_boards);
    connect(pbConfig, &QPushButton::clicked, this, &Lumorizer::send_config);
    connect(pbGetIP, &QPushButton::clicked, this, &Lumorizer::get_ip);
    connect(pbConsole, &QPushButton::clicked, this, &Lumorizer::open_console);
    connect(pbLastLog, &QPushButton::clicked, this, &Lumorizer::open_last_log);
    connect(pbQuit, &QPushButton::clicked, this, &QDialog::close);

    refreshPorts();
    getFeeds();

    // Adapters come and go; the list follows without a press of "Refresh".
    portTimer_ = new QTimer(this);
    portTimer_->setInterval(1000);
    connect(portTimer_, &QTimer::timeout, this, &Lumorizer::pollPorts);
    portTimer_->start();
}

Lumorizer::~Lumorizer() = default;

// Creates the image widgets and returns the group without placing it. The local file is the
// starting source; both feed buttons stay disabled until fetch() has an answer or an error for
// them.
QWidget* Lumorizer::buildImageGroup()
{
    auto* gbImage = named(new GroupBoxV("Select image", Margins(3)), "gbImage");

    rbFile = named(new QRadioButton("BIN file"), "rbFile");
    rbFile->setChecked(true);
    rbRelease = named(new QRadioButton("Release"), "rbRelease");
    rbRelease->setEnabled(false);
    rbDevelopment = named(new QRadioButton("Development"), "rbDevelopment");
    rbDevelopment->setEnabled(false);
    rbgFW = new QButtonGroup(gbImage);
    rbgFW->setObjectName("rbgFW");
    // The ids are the values of `mode`: 0 local file, 1 release, 2 development. setBinMode()
    // receives them as they are.
    rbgFW->addButton(rbFile, 0);
    rbgFW->addButton(rbRelease, 1);
    rbgFW->addButton(rbDevelopment, 2);
    auto* modeRow = new HLayout(Margins(0));
    modeRow->addWidgets({ rbFile, rbRelease, rbDevelopment });

    wFile = named(new QWidget, "wFile");
    auto* fileRow = new HLayout(Margins(0));
    wFile->setLayout(fileRow);
    leFile = named(new QLineEdit, "leFile");
    leFile->setReadOnly(true);
    leFile->setPlaceholderText("Click \"Open\" to select the image");
    pbOpen = named(new QPushButton("Open"), "pbOpen");
    fileRow->addWidgets({ leFile, pbOpen });

    cbFeedBin = named(new QComboBox, "cbFeedBin");
    cbFeedBin->setEnabled(false);

    cbSelfReset = named(new QCheckBox("Self-resetting device (NodeMCU, Wemos)"), "cbSelfReset");
    cbSelfReset->setToolTip("Check if your device has self-resetting capabilities supported by romflash");
    cbErase = named(new QCheckBox("Erase before flashing"), "cbErase");
    cbErase->setChecked(true);
    cbErase->setToolTip("Erasing previous firmware ensures all flash regions are clean for Lumora, which "
                        "prevents many unexpected issues.\nIf unsure, leave enabled.");

    // Both sources share one place of the size of the larger, so switching between
    // them never changes the window's size.
    swSource = named(new QStackedWidget, "swSource");
    swSource->addWidget(wFile);
    swSource->addWidget(cbFeedBin);
    swSource->setCurrentWidget(wFile);

    gbImage->addLayout(modeRow);
    gbImage->addWidgets({ swSource, cbSelfReset, cbErase });
    return gbImage;
}

// Empty when the list has no entry or none is selected. get_ip() and send_config() then pass on an
// empty location, while open_console() refuses.
std::optional<QString> Lumorizer::selectedPort() const
{
    if (cbxPort->count() == 0 || cbxPort->currentIndex() < 0)
        return std::nullopt;
    return cbxPort->currentData().toString();
}

// Rebuilds the box, lastEntries_ and portSignature_ together from the same list, so a box index is
// also an index into lastEntries_; pollPorts() relies on that. The location in `keep` stays
// selected if it is still listed; if it is empty or gone, preferredPortIndex() chooses.
void Lumorizer::fillPorts(const QList<PortEntry>& entries, const QString& keep)
{
    // Without this, refilling the box would set portChosen_, and the program's own selection would
    // pass for the user's.
    const QSignalBlocker quiet(cbxPort);
    cbxPort->clear();
    portSignature_.clear();
    lastEntries_ = entries;
    for (const PortEntry& entry : entries) {
        cbxPort->addItem(portEntryText(entry), entry.location);
        cbxPort->setItemData(cbxPort->count() - 1, entry.location, Qt::ToolTipRole);
        portSignature_ << portEntryText(entry) + '\n' + entry.location;
    }
    int index = keep.isEmpty() ? -1 : cbxPort->findData(keep);
    if (index < 0)
        index = preferredPortIndex(entries);
    cbxPort->setCurrentIndex(index);
}

void Lumorizer::refreshPorts()
{
    portChosen_ = false;
    // A fresh list starts at the likely board adapter, not at what was chosen before.
    fillPorts(listedPortEntries(), QString());
}

// Runs on each timer tick and compares the present ports with the signature of the shown ones,
// which covers text and location. As long as nothing changed it returns without touching the box,
// so the selection stays as it is.
void Lumorizer::pollPorts()
{
    if (cbxPort->view()->isVisible())
        return; // not under the user's pointer; the next round catches up
    const QList<PortEntry> entries = listedPortEntries();
    QStringList signature;
    for (const PortEntry& entry : entries)
        signature << portEntryText(entry) + '\n' + entry.location;
    if (signature == portSignature_)
        return;
    // A port the user picked, or a board adapter, stays selected while it is there; a
    // preselected built-in port gives way to an adapter plugged in now.
    QString keep;
    const int current = cbxPort->currentIndex();
    // The index is checked first because it is -1 in an empty box. Say a built-in port was
    // preselected and an adapter is plugged in: portChosen_ is false, `keep` stays empty, and
    // fillPorts() chooses afresh.
    if (current >= 0 && current < lastEntries_.size() && (portChosen_ || isUsbSerialBridge(lastEntries_[current])))
        keep = lastEntries_[current].location;
    fillPorts(entries, keep);
}

// Switches the source page and, for a feed, fills the shared box from what has been received.
// `mode` and the page are set before fill_bin_combo() is called, because on an unreadable feed
// that puts both back to the local file; set afterwards, they would undo it. So `mode` can be 0 on
// return.
void Lumorizer::setBinMode(int newMode)
{
    mode = newMode;
    swSource->setCurrentWidget(mode == 0 ? wFile : static_cast<QWidget*>(cbFeedBin));
    if (mode == 1)
        fill_bin_combo(releaseData, rbRelease);
    else if (mode == 2)
        fill_bin_combo(developmentData, rbDevelopment);
}

// The dialog starts at the file last used. A cancel returns an empty path and leaves the field as
// it was; a new path reaches the settings only when a job or the several-boards window is started
// with it.
void Lumorizer::openBinFile()
{
    const QString last = settings.value("bin_file").toString();
    const QString chosen = QFileDialog::getOpenFileName(this, "Select Lumora image", last, "BIN files (*.bin)");
    if (!chosen.isEmpty())
        leFile->setText(chosen);
}

namespace {

// A message box with its fixed main text, and below it an advice and the engine's log
// where there is one.
void showBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
    const QString& advice = QString(), const QString& details = QString())
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    if (!advice.isEmpty())
        box.setInformativeText(advice);
    if (!details.isEmpty())
        box.setDetailedText(details);
    box.exec();
}

} // namespace

// Takes the image from the current source, checks it, runs the job in a modal ProcessDialog and
// turns the outcome into one closing box. A local file is checked before the dialog opens; a feed
// image is only a URL here, so only its presence is tested. The dialog object outlives its exec(),
// as its report, stage, advice and log are read for the closing box.
void Lumorizer::start_process()
{
    try {
        if (mode == 0) {
            if (leFile->text().isEmpty())
                throw NoBinFile();
            file_path = leFile->text();
            settings.setValue("bin_file", *file_path);
        } else if (cbFeedBin->count() > 0 && cbFeedBin->currentIndex() >= 0) {
            file_path = cbFeedBin->currentData().toString();
        } else {
            file_path = std::nullopt;
        }
    } catch (const NoBinFile&) {
        QMessageBox::critical(this, "Image path missing", "Select a binary to write, or select a different mode.");
        return;
    }

    // A job without an image would write nothing and still report success.
    if (!file_path || file_path->isEmpty()) {
        QMessageBox::critical(
            this, "Image missing", "The selected feed lists no image to write. Select another feed, or a BIN file.");
        return;
    }
    // A local image is checked now, not after a backup run made the user wait. The
    // flash size is known when a backup of a given size was asked for; otherwise only
    // the largest flash bounds it (the engine checks the detected size itself).
    if (mode == 0) {
        const qint64 flashBytes = imageSizeBound(cbBackup->isChecked(), cbxBackupSize->currentIndex() - 1);
        const QString problem = checkImage(*file_path, flashBytes);
        if (!problem.isEmpty()) {
            QMessageBox::critical(this, "Image not usable", problem);
            return;
        }
    }

    const bool selfReset = cbSelfReset->isChecked();
    // Destroyed only after the closing box, like every other part of the job.
    JobOptions options;
    options.baud = cbxBaud->currentData().toInt();
    // Entry 0 is "Auto"; the others are 2^(index - 1) MB.
    std::unique_ptr<ProcessDialog> dialog(new ProcessDialog(selectedPort(), file_path, cbBackup->isChecked(),
        cbxBackupSize->currentIndex() - 1, cbErase->isChecked(), selfReset, this, options));
    const int result = dialog->exec();
    const ProcessDialog::Outcome outcome = dialog->outcome();
    const QString errorText = dialog->errorText();

    if (result == QDialog::Accepted) {
        // The plain path says only that; anything else it did is named below.
        QStringList lines { selfReset ? "Process successful!" : "Process successful! Power cycle the device." };
        const QStringList notes = outcomeNotes(dialog->report());
        // The empty string becomes a blank line between the result and the notes once the lines
        // are joined.
        if (!notes.isEmpty())
            lines << QString() << notes;
        showBox(this, QMessageBox::Information, "Done", lines.join('\n'), QString(), dialog->logText());
    } else if (outcome == ProcessDialog::Outcome::NetworkFailure) {
        QMessageBox::critical(this, "Network error", errorText);
    } else if (outcome == ProcessDialog::Outcome::Error) {
        // The box's text is the engine's, which says what the flash holds after a write
        // that failed; where the flash was changing, the advice names that stage first.
        const QString stageLine = stoppedStageLine(dialog->stage());
        // Either part may be empty: with both, the box shows the stage, a blank line and the
        // advice; with one, that one alone.
        const QString advice = dialog->advice();
        showBox(this, QMessageBox::Critical, "Error", errorText,
            stageLine.isEmpty()    ? advice
                : advice.isEmpty() ? stageLine
                                   : stageLine + "\n\n" + advice,
            dialog->logText());
    } else {
        // An abort while the flash was changing leaves it partly written; the log says how far.
        const QString stageLine = stoppedStageLine(dialog->stage());
        showBox(this, QMessageBox::Critical, "Process aborted", "The process has been aborted by the user.",
            stageLine.isEmpty() ? QString()
                                : stageLine
                    + " The flash may be left partly written: the device may not boot "
                      "until a job completes.",
            dialog->logText());
    }
    pbLastLog->setEnabled(!lastLogFile().isEmpty());
}

// Collects the same choices as start_process() but checks nothing: with no file picked or an empty
// feed, setup.image stays empty and goes to the window like that. For a feed the image is its URL.
BoardsSetup Lumorizer::boardsSetup() const
{
    BoardsSetup setup;
    if (mode == 0)
        setup.image = leFile->text();
    else if (cbFeedBin->count() > 0 && cbFeedBin->currentIndex() >= 0)
        setup.image = cbFeedBin->currentData().toString();
    setup.backup = cbBackup->isChecked();
    setup.backupSize = cbxBackupSize->currentIndex() - 1; // entry 0 is "Auto"
    setup.erase = cbErase->isChecked();
    setup.baud = cbxBaud->currentData().toInt();
    return setup;
}

void Lumorizer::open_several_boards()
{
    const BoardsSetup setup = boardsSetup();
    if (mode == 0 && !setup.image.isEmpty())
        settings.setValue("bin_file", setup.image);
    SeveralBoardsWindow window(setup, this);
    window.exec();
}

// Looks the log up anew on each press, since the file may have gone after the button was enabled.
// The viewer lives on the stack and takes its widgets with it when the function ends.
void Lumorizer::open_last_log()
{
    const QString path = lastLogFile();
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        QMessageBox::critical(this, "Error", "No saved log of a job in \"" + QDir::currentPath() + "\".");
        return;
    }
    QDialog viewer(this);
    viewer.setObjectName("dlgLastLog");
    viewer.setWindowTitle(QFileInfo(path).fileName());
    viewer.resize(640, 400);
    auto* layout = new VLayout(Margins(5), 5);
    viewer.setLayout(layout);
    auto* text = new QPlainTextEdit(QString::fromUtf8(file.readAll()));
    text->setObjectName("teLastLog");
    text->setReadOnly(true);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(close, &QDialogButtonBox::rejected, &viewer, &QDialog::reject);
    layout->addWidget(text);
    layout->addWidget(close);
    viewer.exec();
}

// True means the user has been told and the caller must return. Without a selected port it answers
// false, and each caller handles that case in its own way.
bool Lumorizer::refuseWhileEngineBusy()
{
    const std::optional<QString> port = selectedPort();
    if (!port || !portBusy(*port))
        return false;
    QMessageBox::warning(this, "Port busy",
        "The aborted flashing job is still finishing its last step on the device. Try again in a moment.");
    return true;
}

// Lets the user edit the commands, sends them in one write and stores the settings only once that
// write succeeded. unsentConfig_ holds the dialog between two calls: it is moved out here, so a
// cancel or a success drops it, and put back after a port error.
void Lumorizer::send_config()
{
    if (refuseWhileEngineBusy())
        return;
    // After a port error the same dialog comes back with everything typed in it.
    std::unique_ptr<SendConfigDialog> dialog = std::move(unsentConfig_);
    if (!dialog)
        dialog = std::make_unique<SendConfigDialog>(settings, this);
    if (dialog->exec() != QDialog::Accepted)
        return;
    if (!dialog->commands().has_value()) {
        QMessageBox::information(this, "Done", "Nothing to send");
        return;
    }

    PortLink port;
    // UTF-8 bytes, not characters, are sent and counted in the closing box: "ä" counts as 2.
    const QByteArray line = dialog->commands()->toUtf8();
    // The write returns once the whole line has left, so the count is what was sent.
    if (!port.open(selectedPort().value_or(QString()), 115200) || !port.write(line)) {
        showBox(this, QMessageBox::Critical, "Error", "Port access error:\n" + port.errorString(),
            port.permissionDenied() ? permissionHint() : QString());
        port.close();
        unsentConfig_ = std::move(dialog);
        return;
    }

    dialog->storeSettings(settings);
    settings.sync();
    QMessageBox::information(
        this, "Done", QString("Configuration sent (%1 bytes)\nDevice will restart.").arg(line.size()));
    port.close();
}

// The dialog opens the port and sends its query while it is constructed, so the busy test has to
// come before it.
void Lumorizer::get_ip()
{
    if (refuseWhileEngineBusy())
        return;
    DeviceIP dialog(selectedPort().value_or(QString()), this);
    dialog.exec();
}

// The busy test comes before the constructor that opens the port. When that open fails, the
// console is dropped without being shown.
void Lumorizer::open_console()
{
    if (refuseWhileEngineBusy())
        return;
    const std::optional<QString> location = selectedPort();
    if (!location) {
        QMessageBox::critical(this, "Error", "Port access error:\nNo port is selected.");
        return;
    }
    ConsoleWindow console(*location, this);
    if (!console.isOpen())
        return; // it has said why
    console.exec();
}

// Starts both requests side by side; either may finish first. fetch() adds to the buffers without
// emptying them, so a second call would first have to clear releaseData and developmentData.
void Lumorizer::getFeeds()
{
    const QString base = binsUrl();
    releaseRequest = QNetworkRequest(QUrl(base + "/lumora/release/release.php"));
    developmentRequest = QNetworkRequest(QUrl(base + "/lumora/development.php"));
    fetch(releaseRequest, releaseData, rbRelease);
    fetch(developmentRequest, developmentData, rbDevelopment);
}

// Gathers the reply in `buffer` piece by piece. The lambdas hold a reference to it, so the buffer
// must live as long as the window, as the two members passed by getFeeds() do.
void Lumorizer::fetch(QNetworkRequest& request, QByteArray& buffer, QRadioButton* radio)
{
    QNetworkReply* reply = nam->get(request);
    connect(reply, &QNetworkReply::readyRead, this, [reply, &buffer] { buffer += reply->readAll(); });
    connect(reply, &QNetworkReply::finished, this, [this, reply, &buffer, radio] {
        buffer += reply->readAll();
        if (reply->error() != QNetworkReply::NoError)
            feedErrors_[radio] = reply->errorString();
        // Enabled after a failure too, so that a click leads to fill_bin_combo(), which shows the
        // reason noted above.
        radio->setEnabled(true);
        // Not deleted directly, because this runs inside a signal of the reply itself.
        reply->deleteLater();
    });
}

// Parses what fetch() collected and puts the images into the box shared by both feeds. If parsing
// fails, the window goes back to the local file: mode, page and radio button have to change
// together, or start_process() would read a source the user does not see.
void Lumorizer::fill_bin_combo(const QByteArray& data, QRadioButton* radio)
{
    Feed feed;
    QString error;
    if (!parseFeed(data, feed, error)) {
        mode = 0;
        swSource->setCurrentWidget(wFile);
        rbFile->setChecked(true);
        // The parser's words alone ("missing value") do not tell that the server was
        // never reached.
        const QString failure = feedErrors_.value(radio);
        showBox(this, QMessageBox::Critical, "Error", "Cannot load bin data:\n" + error,
            failure.isEmpty() ? QString()
                              : QString("The image server could not be reached (%1). Check the network connection, "
                                        "then start Lumorizer again to fetch the image lists anew.")
                                    .arg(failure));
        return;
    }
    radio->setText(feed.label);
    if (feed.images.isEmpty())
        return;
    cbFeedBin->clear();
    // The text is shown; the URL is the data start_process() and boardsSetup() pick up.
    for (const FeedImage& image : feed.images)
        cbFeedBin->addItem(image.text, image.url);
    cbFeedBin->setCurrentIndex(0);
    cbFeedBin->setEnabled(true);
}

} // namespace lumorizer
