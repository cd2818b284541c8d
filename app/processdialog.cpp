#include "processdialog.h"

#include "boardrecord.h"
#include "gui.h"
#include "utils.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QDir>
#include <QFontDatabase>
#include <QFile>
#include <QFileInfo>
#include <QClipboard>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressBar>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

namespace lumorizer {

namespace api = romflash::api;

namespace {

// The threads of jobs by port. A job that was aborted inside a long step (an erase) ends
// only after that step and holds its port until then; the next job on that port waits
// for it, jobs on other ports do not.
QMap<QString, QPointer<QThread>> portThreads;

// "4MB" or "512KB" in bytes; nothing for "detect", "keep" or another word.
std::optional<qint64> flashSizeBytes(const QString& name)
{
    bool ok = false;
    if (name.endsWith("MB")) {
        const qint64 n = name.chopped(2).toLongLong(&ok);
        if (ok)
            return n << 20;
    } else if (name.endsWith("KB")) {
        const qint64 n = name.chopped(2).toLongLong(&ok);
        if (ok)
            return n << 10;
    }
    return std::nullopt;
}

QString capitalized(const QString& name)
{
    return name.isEmpty() ? name : name.left(1).toUpper() + name.mid(1);
}

} // namespace

const QList<int>& jobBauds()
{
    static const QList<int> bauds { 115200, 230400, 460800, 921600, 1500000, 2000000 };
    return bauds;
}

bool portBusy(const QString& port)
{
    const QPointer<QThread> thread = portThreads.value(port);
    return thread && thread->isRunning();
}

api::SessionOptions sessionOptions(const JobOptions& options)
{
    api::SessionOptions session;
    session.chip = "esp8266";
    session.connectBaud = 115200;
    session.workBaud = options.baud;
    session.baudFallback = options.baud > 115200;
    session.stub = true;
    // A lost or damaged answer on a cheap adapter or a long cable costs a resend, not the job.
    session.retries = JOB_RETRIES;
    session.flashSize = std::string("detect"); // the image header gets the flash's own size
    for (const QString& port : options.searchPorts)
        session.searchPorts.push_back(port.toStdString());
    return session;
}

api::WriteFlashRequest writeRequest(const QByteArray& image, const QString& name, bool erase, const JobOptions& options)
{
    api::WriteFlashRequest request;
    request.images.push_back(api::FlashImage { 0x0, image, name.toStdString() });
    request.header.mode = "dout";
    if (erase)
        request.erase = options.only_changes ? api::EraseMode::Used : api::EraseMode::All;
    // With the used-block erase too: the flash still ends as after a chip erase and a
    // whole write, but a board that already holds the image is written nothing.
    request.skipUnchanged = options.only_changes;
    if (options.only_changes)
        request.compression = api::Compression::Libdeflate;
    return request;
}

api::SessionOptions romSessionOptions(const JobOptions& options)
{
    // The ESP8266 ROM loader cannot change its line rate, so the session stays at 115200.
    JobOptions rom = options;
    rom.baud = 115200;
    rom.only_changes = false;
    api::SessionOptions session = sessionOptions(rom);
    session.stub = false;
    return session;
}

api::WriteFlashRequest romWriteRequest(const QByteArray& image, const QString& name)
{
    api::WriteFlashRequest request = writeRequest(image, name, false, JobOptions { 115200, false });
    request.compression = api::Compression::None;
    return request;
}

QStringList outcomeNotes(const JobReport& report)
{
    QStringList notes;
    if (report.viaRom)
        notes << "Written through the ROM loader (the flasher stub did not start): no chip erase, not verified";
    if (report.fallbackBaud)
        notes << QString("Carried on at %1 baud").arg(*report.fallbackBaud);
    if (report.nothingToWrite)
        notes << "Nothing to write: the board already held this image";
    if (!report.backupFile.isEmpty())
        notes << "Backup saved as " + report.backupFile;
    return notes;
}

// ---------------------------------------------------------------------------------------
// Worker

ESPWorker::ESPWorker(const std::optional<QString>& port, const QStringList& actions, const WorkerParams& params)
    : port_(port)
    , actions_(actions)
    , params_(params)
{
}

void ESPWorker::say(const QString& line)
{
    emit output(line + "\n");
}

void ESPWorker::log(const std::string& text)
{
    emit output(QString::fromStdString(text));
}

void ESPWorker::stage(api::Stage stage)
{
    const Stage now = jobStage(stage);
    if (now != Stage::None)
        stage_ = now;
    emit stageChanged(now);
}

void ESPWorker::progress(const std::string& action, int percent)
{
    emit progress(QString::fromStdString(action), percent);
}

void ESPWorker::connectionState(const std::string& text)
{
    emit connectionState(QString::fromStdString(text));
}

void ESPWorker::identified(const std::string& chip, const std::string& mac)
{
    // Known even when the session fails right after, as when the stub does not start.
    report_.chip = QString::fromStdString(chip);
    report_.mac = QString::fromStdString(mac);
}

void ESPWorker::waitForUser()
{
    userContinued_.store(false);
    emit waiting();
    while (!userContinued_.load() && !cancel_->cancelled())
        QThread::msleep(100);
}

void ESPWorker::run()
{
    QElapsedTimer clock;
    clock.start();
    const QDateTime started = QDateTime::currentDateTime();
    JobSummary summary;
    try {
        report_ = JobReport {};
        stage_ = Stage::None;
        work();
        summary.ok = true;
        emit reported(report_);
    } catch (const api::Error& e) {
        summary.error = QString::fromStdString(e.what());
        summary.kind = e.kind();
    } catch (const std::exception& e) {
        summary.error = QString::fromStdString(e.what());
    } catch (...) {
        summary.error = "The flashing engine failed for an unknown reason.";
    }
    if (!summary.ok)
        emit error(summary.error, summary.kind);
    if (params_.perBoard) {
        summary.report = report_;
        summary.stage = stage_;
        summary.seconds = clock.elapsed() / 1000.0;
        if (!params_.recordFile.isEmpty())
            summary.recordError = record(summary, started);
        emit summarized(summary);
    }
    emit done();
}

QString ESPWorker::record(const JobSummary& summary, const QDateTime& started)
{
    BoardRecord line;
    line.time = started;
    line.port = port_.value_or(QString());
    line.chip = report_.chip;
    line.mac = report_.mac;
    line.flashId = report_.flashId;
    line.flashSize = report_.flashSize;
    line.image = params_.recordImage;
    line.imageMd5 = params_.recordMd5;
    line.options = params_.recordOptions;
    const bool cancelled = summary.kind == api::ErrorKind::Cancelled || (!summary.ok && cancel_->cancelled());
    line.outcome = summary.ok ? "done" : cancelled ? "aborted" : "failed";
    line.seconds = summary.seconds;
    line.backupFile = report_.backupFile;
    line.message = summary.error;
    try {
        appendRecord(params_.recordFile, line);
    } catch (const api::Error& e) {
        return QString::fromStdString(e.what());
    }
    return QString();
}

void ESPWorker::work()
{
    const bool backup = actions_.contains("backup");
    const bool write = actions_.contains("write");
    QByteArray image;
    if (write) {
        QFile file(params_.file_path.value_or(QString()));
        if (!file.open(QIODevice::ReadOnly))
            throw api::Error(api::ErrorKind::FileIO,
                QString("Cannot open the image file \"%1\": %2")
                    .arg(file.fileName(), file.errorString())
                    .toStdString());
        image = file.readAll();
    }

    say(QString("romflash v%1").arg(api::VERSION));
    // Without a port the session searches the serial ports and logs where it looked.
    const std::string port = port_.value_or(QString()).toStdString();
    if (!port.empty())
        say("Serial port " + *port_);
    api::JobObserver& observer = *this;
    std::unique_ptr<api::Session> session;
    try {
        session = std::make_unique<api::Session>(port, sessionOptions(params_.options), observer, *cancel_);
    } catch (const api::Error& e) {
        if (e.kind() != api::ErrorKind::StubDidNotStart || cancel_->cancelled())
            throw;
        if (backup) {
            // Only the stub reads the flash: the ROM loader cannot make the backup,
            // and writing without it would lose what the user wanted to keep.
            const QString text = QString("The flasher stub did not start (%1). The backup needs it, so the job "
                                         "ended before anything was written.")
                                     .arg(QString::fromStdString(e.what()));
            say(text);
            throw api::Error(api::ErrorKind::StubDidNotStart, text.toStdString());
        }
        if (!write)
            throw;
        // The stub may not run on every board; the ROM loader can still write.
        say(QString("The flasher stub did not start (%1). The job goes on with the chip's ROM loader: "
                    "slower, uncompressed, at 115200 baud.")
                .arg(QString::fromStdString(e.what())));
        writeThroughRom(image);
        report_.viaRom = true;
        rememberBoardImage(report_.mac, params_.file_path.value_or(QString()));
        return;
    }
    if (session->baud() < params_.options.baud)
        report_.fallbackBaud = session->baud();
    if (params_.perBoard) {
        report_.flashId = QString("0x%1").arg(session->flashId(), 6, 16, QChar('0'));
        report_.flashSize = QString::fromStdString(session->flashSizeName());
    }
    // Checked as soon as the flash size is known, so that an image that cannot fit
    // never costs the user a backup read first.
    if (write) {
        // From the size the session configured: asking the chip again would cost a
        // flash identification on the line.
        const std::optional<qint64> flashBytes = flashSizeBytes(QString::fromStdString(session->flashSizeName()));
        if (flashBytes && image.size() > *flashBytes)
            throw api::Error(api::ErrorKind::OutOfRange,
                QString("The image \"%1\" (%2 bytes) does not fit in %3 MB of flash.")
                    .arg(params_.file_path.value_or(QString()))
                    .arg(image.size())
                    .arg(*flashBytes / 0x100000)
                    .toStdString());
    }

    if (backup) {
        api::ReadFlashRequest request;
        // Most of a board's flash is erased: the stub maps it, and only the rest crosses
        // the line. The file is the same, checked by the MD5 of the whole range.
        request.skipBlank = true;
        // What is read crosses the line as the stub's zlib stream: firmware takes about
        // four fifths of its bytes, and the stub deflates while the line sends.
        request.compress = true;
        // A board seen before hands over what is on disk already: blocks whose MD5 on the
        // chip matches a block of the image, the last image written or an earlier backup
        // are taken from there, so a backup of an unchanged board costs only the digests.
        request.reuse = knownBoardContents(report_.mac, image);
        const QString size = params_.backup_size.value_or(QString());
        if (size == "all")
            request.toEnd = true;
        else
            request.size = size.toUInt(nullptr, 0);
        const QString name = params_.perBoard && !report_.mac.isEmpty()
            ? boardBackupFileName(report_.mac, QDateTime::currentDateTime())
            : backupFileName(QDateTime::currentDateTime());
        const QByteArray data = session->readFlash(request);
        try {
            api::writeFile(name.toStdString(), data);
        } catch (const api::Error& e) {
            throw api::Error(e.kind(),
                QString("Cannot save the backup \"%1\" in the folder \"%2\": %3")
                    .arg(name, QDir::currentPath(), QString::fromStdString(e.what()))
                    .toStdString());
        }
        report_.backupFile = QFileInfo(name).absoluteFilePath();
        rememberBoardBackup(report_.mac, report_.backupFile);
    }
    if (write) {
        const api::WriteResult written = session->writeFlash(
            writeRequest(image, params_.file_path.value_or(QString()), actions_.contains("erase"), params_.options));
        report_.nothingToWrite = written.written == 0 && written.unchanged > 0;
        rememberBoardImage(report_.mac, params_.file_path.value_or(QString()));
    }
    session->reset(api::ResetMode::Hard);
}

void ESPWorker::writeThroughRom(const QByteArray& image)
{
    if (actions_.contains("erase"))
        say("The chip erase is left out: the ROM loader erases exactly the sectors it writes.");
    // The chip now sits in the crashed stub; one that does not reset itself must be
    // brought back into its download mode by hand.
    if (!params_.auto_reset)
        waitForUser();
    if (cancel_->cancelled())
        throw api::Error(api::ErrorKind::Cancelled, "Cancelled");
    api::Session rom(port_.value_or(QString()).toStdString(), romSessionOptions(params_.options), *this, *cancel_);
    rom.writeFlash(romWriteRequest(image, params_.file_path.value_or(QString())));
    rom.reset(api::ResetMode::Hard);
    say("The ROM loader cannot read the flash back, so the written image was not verified.");
}

// ---------------------------------------------------------------------------------------
// Dialog

ProcessDialog::ProcessDialog(const std::optional<QString>& port, const std::optional<QString>& file_path, bool backup,
    int backup_size, bool erase, bool auto_reset, QWidget* parent, JobOptions options)
    : QDialog(parent)
    , port_(port)
    , filePath_(file_path)
    , backup_(backup)
    , backupSize_(backup_size)
    , autoReset_(auto_reset)
    , options_(options)
{
    // Both travel in queued signals from the worker thread.
    qRegisterMetaType<lumorizer::Stage>("lumorizer::Stage");
    qRegisterMetaType<romflash::api::ErrorKind>("romflash::api::ErrorKind");
    qRegisterMetaType<lumorizer::JobReport>("lumorizer::JobReport");
    const bool haveImage = filePath_.has_value() && !filePath_->isEmpty();
    if (haveImage && filePath_->toLower().startsWith("http"))
        actions_ << "download";
    if (backup)
        actions_ << "backup";
    if (erase)
        actions_ << "erase";
    if (haveImage)
        actions_ << "write";

    setWindowTitle("Lumorizing...");
    setFixedWidth(400);
    auto* vl = new VLayout(Margins(5), 5);
    setLayout(vl);

    auto* form = new QFormLayout;
    form->setSpacing(5);
    for (const QString& action : actions_) {
        auto* bar = new QProgressBar;
        bar->setObjectName("pb" + capitalized(action));
        bar->setFixedHeight(35);
        bar->setRange(0, 100);
        bar->setTextVisible(true);
        bar->reset(); // empty, no percentage, until the first report
        bars_.insert(action, bar);
        form->addRow(capitalized(action), bar);
    }
    vl->addLayout(form);

    lbStage_ = new QLabel;
    lbStage_->setObjectName("lbStage");
    vl->addWidget(lbStage_);

    // The log pane is closed at first; the dialog then looks as it always did, plus the
    // stage line and the small toggle beside the Abort button.
    auto* buttonRow = new HLayout(Margins(0));
    tbLog_ = new QToolButton;
    tbLog_->setObjectName("tbLog");
    tbLog_->setText("Log");
    tbLog_->setCheckable(true);
    tbLog_->setArrowType(Qt::RightArrow);
    tbLog_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Abort);
    connect(buttons, &QDialogButtonBox::rejected, this, &ProcessDialog::reject);
    buttonRow->addWidget(tbLog_);
    buttonRow->addWidget(buttons, 1);
    vl->addLayout(buttonRow);

    teLog_ = new QPlainTextEdit;
    teLog_->setObjectName("teLog");
    teLog_->setReadOnly(true);
    // The dialog is narrow: long lines wrap rather than hide their ends.
    teLog_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    teLog_->setMaximumBlockCount(5000);
    teLog_->setMinimumHeight(180);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    teLog_->setFont(mono);
    teLog_->setVisible(false);
    pbCopyLog_ = new QPushButton("Copy log");
    pbCopyLog_->setObjectName("pbCopyLog");
    pbCopyLog_->setVisible(false);
    vl->addWidget(teLog_);
    vl->addWidget(pbCopyLog_, 0, Qt::AlignRight);
    connect(tbLog_, &QToolButton::toggled, this, &ProcessDialog::toggleLog);
    // The pane follows the newest line until the user scrolls away from the end, and
    // again once they scroll back to it. The range grows late (a hidden pane lays out
    // when shown), so the end is kept on every range change too.
    QScrollBar* scroll = teLog_->verticalScrollBar();
    connect(scroll, &QScrollBar::valueChanged, this, [this, scroll](int value) {
        if (!movingPane_)
            followPane_ = value >= scroll->maximum();
    });
    connect(scroll, &QScrollBar::rangeChanged, this, [this] { keepPaneAtEnd(); });
    paneTimer_.setSingleShot(true);
    paneTimer_.setInterval(100);
    connect(&paneTimer_, &QTimer::timeout, this, &ProcessDialog::updatePane);
    connect(pbCopyLog_, &QPushButton::clicked, this, &ProcessDialog::copyLog);

    status_ = new QStatusBar;
    status_->setObjectName("statusBar");
    status_->setSizeGripEnabled(false);
    vl->addWidget(status_);

    workerActions_ = actions_;
    if (!actions_.isEmpty() && actions_.first() == "download") {
        workerActions_.removeFirst();
        startDownload();
    } else {
        startEngine();
    }
}

ProcessDialog::~ProcessDialog() = default;

void ProcessDialog::startDownload()
{
    lbStage_->setText("Downloading");
    nam_ = new QNetworkAccessManager(this);
    nam_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    reply_ = nam_->get(QNetworkRequest(QUrl(*filePath_)));
    connect(reply_, &QNetworkReply::readyRead, this, [this] {
        if (!ended_ && reply_)
            downloadBuffer_ += reply_->readAll();
    });
    connect(reply_, &QNetworkReply::downloadProgress, this, &ProcessDialog::downloadProgress);
    connect(reply_, &QNetworkReply::finished, this, &ProcessDialog::downloadFinished);
}

void ProcessDialog::downloadProgress(qint64 received, qint64 total)
{
    if (ended_ || total <= 0)
        return;
    if (QProgressBar* bar = bars_.value("download"))
        bar->setValue(static_cast<int>(received * 100 / total));
}

void ProcessDialog::downloadFinished()
{
    QNetworkReply* reply = reply_;
    if (!reply)
        return;
    reply->deleteLater();
    if (ending_)
        return; // cancelled by an abort
    if (reply->error() != QNetworkReply::NoError) {
        networkError_ = true;
        error_ = reply->errorString();
        ending_ = true;
        finish(Outcome::NetworkFailure);
        return;
    }
    downloadBuffer_ += reply->readAll();

    // What the server sent must be an image before the engine sees it (and before a
    // backup run makes the user wait for nothing).
    const SavedDownload saved = saveDownloadedImage(*filePath_, downloadBuffer_, imageSizeBound(backup_, backupSize_));
    if (saved.name.isEmpty()) {
        error_ = saved.problem;
        if (saved.kind)
            errorKind_ = *saved.kind;
        else if (saved.failedCheck && saved.looksLikeFirmware)
            errorKind_ = api::ErrorKind::OutOfRange;
        else if (saved.failedCheck)
            advice_ = "The server sent something that is not firmware, so the download was deleted; the device "
                      "was not contacted. Pick the image again later, or another one.";
        abort();
        return;
    }
    filePath_ = saved.name;
    downloadBuffer_.clear();
    startEngine();
}

void ProcessDialog::startEngine()
{
    if (ending_)
        return;
    if (port_ && portBusy(*port_)) {
        status_->showMessage("Waiting for the previous job to end...");
        QTimer::singleShot(100, this, &ProcessDialog::startEngine);
        return;
    }
    launchWorker();
}

void ProcessDialog::launchWorker()
{
    WorkerParams params;
    params.file_path = filePath_;
    params.auto_reset = autoReset_;
    params.options = options_;
    if (backup_)
        params.backup_size = backupSize_ < 0 ? QString("all") : backupSizeText(backupSize_);

    // Neither object belongs to the dialog: after an abort the engine may still be
    // busy, and both must outlive it until the thread has ended.
    auto* worker = new ESPWorker(port_, workerActions_, params);
    worker_ = worker;
    cancel_ = worker->cancelToken();

    connect(worker, qOverload<const QString&>(&ESPWorker::connectionState), this, &ProcessDialog::setConnectionState);
    connect(worker, qOverload<const QString&, int>(&ESPWorker::progress), this, &ProcessDialog::setProgress);
    connect(worker, &ESPWorker::output, this, &ProcessDialog::appendOutput);
    connect(worker, &ESPWorker::stageChanged, this, &ProcessDialog::onStage);
    connect(worker, &ESPWorker::waiting, this, &ProcessDialog::onWaiting);
    connect(worker, &ESPWorker::reported, this, &ProcessDialog::onReport);
    connect(worker, &ESPWorker::done, this, &ProcessDialog::onDone);
    connect(worker, &ESPWorker::error, this, &ProcessDialog::onError);

    thread_ = startWorkerThread(worker, port_);
    emit workerCreated(worker);
}

QThread* startWorkerThread(ESPWorker* worker, const std::optional<QString>& port)
{
    auto* thread = new QThread;
    if (port)
        portThreads.insert(*port, thread);
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::started, worker, &ESPWorker::run);
    // The thread ends as soon as the run has, whether or not anybody still listens.
    QObject::connect(worker, &ESPWorker::done, thread, &QThread::quit, Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Started from the event loop, so that whatever connects to the worker after this
    // call hears every report from the first one.
    QTimer::singleShot(0, thread, [thread] { thread->start(); });
    return thread;
}

void ProcessDialog::setProgress(const QString& action, int percent)
{
    if (ended_)
        return;
    if (QProgressBar* bar = bars_.value(action))
        bar->setValue(percent);
}

void ProcessDialog::setConnectionState(const QString& text)
{
    if (ending_)
        return;
    status_->showMessage(text);
}

void ProcessDialog::onStage(Stage stage)
{
    if (!ended_)
        setStage(stage);
}

void ProcessDialog::setStage(Stage stage)
{
    if (stage == Stage::None || stage == stage_)
        return;
    stage_ = stage;
    lbStage_->setText(stageName(stage));
}

void ProcessDialog::appendOutput(const QString& text)
{
    if (ended_)
        return;
    // The engine rewrites a progress line by starting it with a carriage return; the
    // log keeps only its latest form.
    QStringList completed;
    for (const QChar c : text) {
        if (c == '\n') {
            completed << logCurrent_;
            logCurrent_.clear();
        } else if (c == '\r') {
            logCurrent_.clear();
        } else {
            logCurrent_ += c;
        }
    }
    logLines_ += completed;
    paneBehind_ += completed.size();
    const int excess = logLines_.size() - 5000;
    if (excess > 0) {
        logLines_.erase(logLines_.begin(), logLines_.begin() + excess);
        paneBehind_ = qMin(paneBehind_, logLines_.size());
    }
    // A fast link prints hundreds of progress lines a second; the pane catches up a
    // few times a second instead of laying out every one of them.
    if (!paneTimer_.isActive())
        paneTimer_.start();
}

void ProcessDialog::updatePane()
{
    // The pane's last block is always the line being printed: replace it by the lines
    // completed since the last update and the new current one.
    QStringList fresh = logLines_.mid(logLines_.size() - paneBehind_);
    paneBehind_ = 0;
    fresh << logCurrent_;
    QTextCursor cursor(teLog_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
    movingPane_ = true; // the insertion may move the bar; that is no choice of the user's
    cursor.insertText(fresh.join('\n'));
    movingPane_ = false;
    keepPaneAtEnd();
}

void ProcessDialog::keepPaneAtEnd()
{
    if (!followPane_)
        return;
    QScrollBar* scroll = teLog_->verticalScrollBar();
    movingPane_ = true;
    scroll->setValue(scroll->maximum());
    movingPane_ = false;
}

QString ProcessDialog::advice() const
{
    return advice_.isEmpty() ? failureHint(errorKind_, stage_) : advice_;
}

QString ProcessDialog::logText() const
{
    QStringList lines = logLines_;
    if (!logCurrent_.isEmpty())
        lines << logCurrent_;
    return lines.join('\n');
}

void ProcessDialog::saveLog()
{
    // The log outlives the dialog, so that what a job did can be read after its box.
    const QString text = logText();
    if (text.isEmpty())
        return;
    const QString name = logFileName(QDateTime::currentDateTime());
    try {
        api::writeFile(name.toStdString(), (text + "\n").toUtf8());
        savedLog_ = QFileInfo(name).absoluteFilePath();
    } catch (const api::Error&) {
        // A folder that takes no files: the closing box still carries the log.
    }
}

void ProcessDialog::toggleLog(bool open)
{
    tbLog_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    if (open && paneTimer_.isActive()) {
        paneTimer_.stop();
        updatePane();
    }
    teLog_->setVisible(open);
    pbCopyLog_->setVisible(open);
    adjustSize();
    keepPaneAtEnd();
}

void ProcessDialog::copyLog()
{
    QGuiApplication::clipboard()->setText(logText());
}

void ProcessDialog::onWaiting()
{
    if (ending_ || !worker_)
        return;
    QMessageBox box(QMessageBox::Information, "User action required",
        "Please power cycle the device, wait a moment and press OK", QMessageBox::Ok | QMessageBox::Cancel, this);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);
    const int answer = box.exec();
    if (ended_)
        return;
    if (answer == QMessageBox::Ok) {
        if (worker_)
            worker_->continue_ok();
        return;
    }
    abort();
}

void ProcessDialog::onError(const QString& text, api::ErrorKind kind)
{
    if (ended_)
        return;
    if (!error_) {
        error_ = text;
        errorKind_ = kind;
    }
    if (!ending_)
        abort();
}

void ProcessDialog::onReport(const JobReport& report)
{
    if (!ending_)
        report_ = report;
}

void ProcessDialog::onDone()
{
    if (ending_)
        return;
    ending_ = true;
    stopThread();
    finish(Outcome::Success);
}

void ProcessDialog::reject()
{
    abort();
}

void ProcessDialog::abort()
{
    if (ending_)
        return;
    ending_ = true;
    status_->showMessage("Aborting...");
    status_->repaint();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

    if (reply_ && reply_->isRunning()) {
        reply_->abort();
    } else {
        if (cancel_)
            cancel_->cancel();
        stopThread();
    }
    finish(Outcome::Aborted);
}

void ProcessDialog::stopThread()
{
    // Never wait here: the engine may be inside a chip erase for many seconds. The
    // worker ends its thread itself when its run returns, the two objects delete
    // themselves then, and a new job on the same port waits until that happened.
    if (thread_)
        thread_->quit();
}

void ProcessDialog::finish(Outcome fallback)
{
    if (ended_)
        return;
    ended_ = true;
    if (paneTimer_.isActive()) {
        paneTimer_.stop();
        updatePane();
    }
    if (networkError_)
        outcome_ = Outcome::NetworkFailure;
    else if (error_)
        outcome_ = Outcome::Error;
    else
        outcome_ = fallback;
    errorText_ = error_.value_or(QString());
    saveLog();
    if (outcome_ == Outcome::Success)
        QDialog::accept();
    else
        QDialog::reject();
}

} // namespace lumorizer
