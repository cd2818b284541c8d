#include "processdialog.h"

#include "gui.h"
#include "utils.h"

#include "commands/frontend.h"
#include "commands/signalwrapper.h"
#include "base/errors.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressBar>
#include <QSaveFile>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

namespace lumorizer {

namespace {

QMutex engineEntryMutex;
EngineEntry customEngine;

void callEngine(const QStringList& args)
{
    EngineEntry entry;
    {
        QMutexLocker lock(&engineEntryMutex);
        entry = customEngine;
    }
    if (entry)
        entry(args);
    else
        romflash::main(args);
}

// The thread of the most recent job. The engine is not re-entrant, so a new job waits
// while an earlier worker is still inside it (possible after the bounded stop wait).
QPointer<QThread> lastEngineThread;

QString capitalized(const QString& name)
{
    return name.isEmpty() ? name : name.left(1).toUpper() + name.mid(1);
}

} // namespace

void setEngineEntry(EngineEntry entry)
{
    QMutexLocker lock(&engineEntryMutex);
    customEngine = std::move(entry);
}

// ---------------------------------------------------------------------------------------
// Worker

ESPWorker::ESPWorker(const std::optional<QString>& port, const QStringList& actions, const WorkerParams& params)
    : actions_(actions)
    , params_(params)
{
    prefix_ << "--chip"
            << "esp8266";
    if (port)
        prefix_ << "--port" << *port;
    prefix_ << "--baud"
            << "115200";
}

QStringList ESPWorker::backupCommand(const QDateTime& now) const
{
    return prefix_
        + QStringList { "read_flash", "0x00000", params_.backup_size.value_or(QString()), backupFileName(now) };
}

QStringList ESPWorker::writeCommand() const
{
    QStringList args = prefix_
        + QStringList { "write_flash", "--flash_mode", "dout", "0x00000", params_.file_path.value_or(QString()) };
    if (actions_.contains("erase"))
        args << "--erase-all";
    return args;
}

void ESPWorker::abort()
{
    romflash::sw().setContinueFlag(false);
}

void ESPWorker::waitForUser()
{
    userContinued_.store(false);
    emit waiting();
    while (!userContinued_.load() && romflash::sw().continueFlag())
        QThread::msleep(100);
}

void ESPWorker::run()
{
    romflash::sw().setContinueFlag(true);
    bool writing = false;
    try {
        if (actions_.contains("backup")) {
            callEngine(backupCommand(QDateTime::currentDateTime()));
            if (!params_.auto_reset)
                waitForUser();
        }
        if (romflash::sw().continueFlag() && actions_.contains("write")) {
            writing = true;
            callEngine(writeCommand());
        }
    } catch (const romflash::FatalError& e) {
        emit error(QString::fromStdString(e.what()));
    } catch (const romflash::SerialError& e) {
        emit error(QString::fromStdString(e.what()));
    } catch (const romflash::ArgumentExit& e) {
        // The engine explains argument errors on its console only. The usual cause in a
        // job is an image that cannot be read, so name it when that is the case.
        QFile image(params_.file_path.value_or(QString()));
        if (writing && !image.open(QIODevice::ReadOnly))
            emit error(QString("Cannot open the image file \"%1\": %2").arg(image.fileName(), image.errorString()));
        else
            emit error(QString("The flashing engine refused its command line (exit status %1).").arg(e.status()));
    } catch (const std::exception& e) {
        emit error(QString::fromStdString(e.what()));
    } catch (...) {
        emit error("The flashing engine failed for an unknown reason.");
    }
    emit done();
}

// ---------------------------------------------------------------------------------------
// Dialog

ProcessDialog::ProcessDialog(const std::optional<QString>& port, const std::optional<QString>& file_path, bool backup,
    int backup_size, bool erase, bool auto_reset, QWidget* parent)
    : QDialog(parent)
    , port_(port)
    , filePath_(file_path)
    , backup_(backup)
    , backupSize_(backup_size)
    , autoReset_(auto_reset)
{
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

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Abort);
    connect(buttons, &QDialogButtonBox::rejected, this, &ProcessDialog::reject);
    vl->addWidget(buttons);

    status_ = new QStatusBar;
    status_->setObjectName("statusBar");
    status_->setSizeGripEnabled(false);
    vl->addWidget(status_);

    connect(&romflash::sw(), &romflash::SignalWrapper::progress, this, &ProcessDialog::setProgress);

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

    QString name, problem;
    if (!localImageName(*filePath_, name, problem)) {
        error_ = problem;
        abort();
        return;
    }
    QSaveFile file(name);
    if (!file.open(QIODevice::WriteOnly) || file.write(downloadBuffer_) != downloadBuffer_.size() || !file.commit()) {
        error_ = QString("Cannot save the downloaded image as \"%1\": %2").arg(name, file.errorString());
        abort();
        return;
    }
    downloadBuffer_.clear();
    filePath_ = name;
    startEngine();
}

void ProcessDialog::startEngine()
{
    if (ending_)
        return;
    if (lastEngineThread && lastEngineThread->isRunning()) {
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
    if (backup_)
        params.backup_size = backupSizeText(backupSize_);

    // Neither object belongs to the dialog: after an abort the engine may still be
    // busy, and both must outlive it until the thread has ended.
    auto* thread = new QThread;
    auto* worker = new ESPWorker(port_, workerActions_, params);
    thread_ = thread;
    worker_ = worker;
    lastEngineThread = thread;

    connect(&romflash::sw(), &romflash::SignalWrapper::connection_state, this, &ProcessDialog::setConnectionState);
    connect(worker, &ESPWorker::waiting, this, &ProcessDialog::onWaiting);
    connect(worker, &ESPWorker::done, this, &ProcessDialog::onDone);
    connect(worker, &ESPWorker::error, this, &ProcessDialog::onError);

    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &ESPWorker::run);
    // The thread ends as soon as the run has, whether or not the dialog still listens.
    connect(worker, &ESPWorker::done, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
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
    romflash::sw().setContinueFlag(false);
    if (worker_)
        worker_->continue_ok();
    abort();
}

void ProcessDialog::onError(const QString& text)
{
    if (ended_)
        return;
    if (!error_)
        error_ = text;
    if (!ending_)
        abort();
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
        romflash::sw().setContinueFlag(false);
        stopThread();
    }
    finish(Outcome::Aborted);
}

void ProcessDialog::stopThread()
{
    if (thread_) {
        thread_->quit();
        thread_->wait(2000);
    }
}

void ProcessDialog::finish(Outcome fallback)
{
    if (ended_)
        return;
    ended_ = true;
    if (networkError_)
        outcome_ = Outcome::NetworkFailure;
    else if (error_)
        outcome_ = Outcome::Error;
    else
        outcome_ = fallback;
    errorText_ = error_.value_or(QString());
    if (outcome_ == Outcome::Success)
        QDialog::accept();
    else
        QDialog::reject();
}

} // namespace lumorizer
