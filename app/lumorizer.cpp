#include "lumorizer.h"

#include "deviceip.h"
#include "gui.h"
#include "processdialog.h"
#include "sendconfigdialog.h"
#include "utils.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSerialPort>
#include <algorithm>
#include <QSerialPortInfo>
#include <QTimer>

#include <memory>

namespace lumorizer {

namespace {

template <typename T> T* named(T* widget, const char* name)
{
    widget->setObjectName(name);
    return widget;
}

} // namespace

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
    cbxBaud->setCurrentIndex(std::max(0, int(jobBauds().indexOf(savedBaud))));
    gbPort->addWidget(cbxPort, 4);
    gbPort->addWidget(cbxBaud, 2);
    gbPort->addWidget(pbRefresh, 1);

    auto* gbBackup = named(new GroupBoxV("Backup", Margins(3)), "gbBackup");
    cbBackup = named(new QCheckBox("Save original firmware"), "cbBackup");
    cbBackup->setToolTip("Firmware backup is ESPECIALLY recommended when you flash a Sonoff, Tuya, Shelly etc. "
                         "for the first time.\nWithout a backup you will not be able to restore the original "
                         "functionality.");
    cbxBackupSize = named(new QComboBox, "cbxBackupSize");
    // "Auto" reads as much as the engine finds, so no backup misses the top of the flash.
    cbxBackupSize->addItems({ "Auto", "1MB", "2MB", "4MB", "8MB", "16MB" });
    cbxBackupSize->setEnabled(false);
    auto* sizeRow = new HLayout(Margins(0));
    sizeRow->addWidget(new QLabel("Flash size:"), 3);
    sizeRow->addWidget(cbxBackupSize, 1);
    gbBackup->addWidget(cbBackup);
    gbBackup->addLayout(sizeRow);

    auto* buttons = new HLayout(Margins(50, 3, 50, 3));
    pbLumorize = named(new QPushButton("Lumorize!"), "pbLumorize");
    pbLumorize->setFixedHeight(50);
    pbLumorize->setStyleSheet("background-color: #223579;");
    pbConfig = named(new QPushButton("Send config"), "pbConfig");
    pbConfig->setFixedHeight(50);
    pbConfig->setStyleSheet("background-color: #571054;");
    pbGetIP = named(new QPushButton("Get IP"), "pbGetIP");
    pbGetIP->setFixedSize(75, 50);
    pbGetIP->setStyleSheet("background-color: #2a8a26;");
    pbQuit = named(new QPushButton("Quit"), "pbQuit");
    pbQuit->setFixedSize(50, 50);
    pbQuit->setStyleSheet("background-color: #c91017;");
    buttons->addWidgets({ pbLumorize, pbConfig, pbGetIP, pbQuit });

    vl->addWidget(banner);
    vl->addWidgets({ gbPort, gbBackup, gbImage });
    vl->addLayout(buttons);

    connect(pbRefresh, &QPushButton::clicked, this, &Lumorizer::refreshPorts);
    connect(rbgFW, &QButtonGroup::idClicked, this, &Lumorizer::setBinMode);
    connect(pbOpen, &QPushButton::clicked, this, &Lumorizer::openBinFile);
    connect(cbBackup, &QCheckBox::toggled, cbxBackupSize, &QWidget::setEnabled);
    // A rate the user picked is kept for the next start.
    connect(cbxBaud, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
        [this] { settings.setValue("baud", cbxBaud->currentData().toInt()); });
    connect(pbLumorize, &QPushButton::clicked, this, &Lumorizer::start_process);
    connect(pbConfig, &QPushButton::clicked, this, &Lumorizer::send_config);
    connect(pbGetIP, &QPushButton::clicked, this, &Lumorizer::get_ip);
    connect(pbQuit, &QPushButton::clicked, this, &QDialog::close);

    refreshPorts();
    getFeeds();
}

Lumorizer::~Lumorizer() = default;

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
    cbFeedBin->setVisible(false);
    cbFeedBin->setEnabled(false);

    cbSelfReset = named(new QCheckBox("Self-resetting device (NodeMCU, Wemos)"), "cbSelfReset");
    cbSelfReset->setToolTip("Check if your device has self-resetting capabilities supported by romflash");
    cbErase = named(new QCheckBox("Erase before flashing"), "cbErase");
    cbErase->setChecked(true);
    cbErase->setToolTip("Erasing previous firmware ensures all flash regions are clean for Lumora, which "
                        "prevents many unexpected issues.\nIf unsure, leave enabled.");

    gbImage->addLayout(modeRow);
    gbImage->addWidgets({ wFile, cbFeedBin, cbSelfReset, cbErase });
    return gbImage;
}

std::optional<QString> Lumorizer::selectedPort() const
{
    if (cbxPort->count() == 0 || cbxPort->currentIndex() < 0)
        return std::nullopt;
    return cbxPort->currentData().toString();
}

void Lumorizer::refreshPorts()
{
    cbxPort->clear();
    const QStringList extras = extraPorts();
    QStringList names;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        if (!names.contains(info.portName()))
            names << info.portName();
    for (const QString& extra : extras)
        if (!names.contains(extra))
            names << extra;
    for (const QString& name : sortPortsDescending(names)) {
        // An extra address is used as it is; a system port is looked up by name.
        const QString location = extras.contains(name) ? name : QSerialPortInfo(name).systemLocation();
        cbxPort->addItem(name, location);
    }
    cbxPort->setCurrentIndex(cbxPort->count() > 0 ? 0 : -1);
}

void Lumorizer::setBinMode(int newMode)
{
    mode = newMode;
    wFile->setVisible(mode == 0);
    cbFeedBin->setVisible(mode == 1 || mode == 2);
    if (mode == 1)
        fill_bin_combo(releaseData, rbRelease);
    else if (mode == 2)
        fill_bin_combo(developmentData, rbDevelopment);
}

void Lumorizer::openBinFile()
{
    const QString last = settings.value("bin_file").toString();
    const QString chosen = QFileDialog::getOpenFileName(this, "Select Lumora image", last, "BIN files (*.bin)");
    if (!chosen.isEmpty())
        leFile->setText(chosen);
}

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
        QMessageBox::information(
            this, "Done", selfReset ? "Process successful!" : "Process successful! Power cycle the device.");
    } else if (outcome == ProcessDialog::Outcome::NetworkFailure) {
        QMessageBox::critical(this, "Network error", errorText);
    } else if (outcome == ProcessDialog::Outcome::Error) {
        QMessageBox::critical(this, "Error", errorText);
    } else {
        QMessageBox::critical(this, "Process aborted", "The process has been aborted by the user.");
    }
}

void Lumorizer::send_config()
{
    SendConfigDialog dialog(settings, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (!dialog.commands().has_value()) {
        QMessageBox::information(this, "Done", "Nothing to send");
        return;
    }

    delete port;
    port = new QSerialPort(selectedPort().value_or(QString()), this);
    port->setBaudRate(115200);
    const QByteArray line = dialog.commands()->toUtf8();
    qint64 written = -1;
    if (port->open(QIODevice::ReadWrite))
        written = port->write(line);
    if (written < 0) {
        QMessageBox::critical(this, "Error", "Port access error:\n" + port->errorString());
        if (port->isOpen())
            port->close();
        return;
    }

    dialog.storeSettings(settings);
    settings.sync();
    QMessageBox::information(this, "Done", QString("Configuration sent (%1 bytes)\nDevice will restart.").arg(written));

    // The box's event loop normally lets the line out; finish it before closing
    // without taking user input meanwhile.
    if (port->bytesToWrite() > 0) {
        QEventLoop loop;
        connect(port, &QSerialPort::bytesWritten, &loop, [&] {
            if (port->bytesToWrite() == 0)
                loop.quit();
        });
        connect(port, &QSerialPort::errorOccurred, &loop, [&](QSerialPort::SerialPortError e) {
            if (e != QSerialPort::NoError)
                loop.quit();
        });
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    port->close();
}

void Lumorizer::get_ip()
{
    delete port;
    port = new QSerialPort(selectedPort().value_or(QString()), this);
    port->setBaudRate(115200);
    {
        DeviceIP dialog(port, this);
        dialog.exec();
    }
    if (port->isOpen())
        port->close();
}

void Lumorizer::getFeeds()
{
    const QString base = binsUrl();
    releaseRequest = QNetworkRequest(QUrl(base + "/lumora/release/release.php"));
    developmentRequest = QNetworkRequest(QUrl(base + "/lumora/development.php"));
    fetch(releaseRequest, releaseData, rbRelease);
    fetch(developmentRequest, developmentData, rbDevelopment);
}

void Lumorizer::fetch(QNetworkRequest& request, QByteArray& buffer, QRadioButton* radio)
{
    QNetworkReply* reply = nam->get(request);
    connect(reply, &QNetworkReply::readyRead, this, [reply, &buffer] { buffer += reply->readAll(); });
    connect(reply, &QNetworkReply::finished, this, [reply, &buffer, radio] {
        buffer += reply->readAll();
        radio->setEnabled(true);
        reply->deleteLater();
    });
}

void Lumorizer::fill_bin_combo(const QByteArray& data, QRadioButton* radio)
{
    Feed feed;
    QString error;
    if (!parseFeed(data, feed, error)) {
        mode = 0;
        wFile->setVisible(true);
        cbFeedBin->setVisible(false);
        rbFile->setChecked(true);
        QMessageBox::critical(this, "Error", "Cannot load bin data:\n" + error);
        return;
    }
    radio->setText(feed.label);
    if (feed.images.isEmpty())
        return;
    cbFeedBin->clear();
    for (const FeedImage& image : feed.images)
        cbFeedBin->addItem(image.text, image.url);
    cbFeedBin->setCurrentIndex(0);
    cbFeedBin->setEnabled(true);
}

} // namespace lumorizer
