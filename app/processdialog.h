#pragma once
// One flashing job: optional download of an online image, then the engine runs on a
// worker thread (optional backup, optional power-cycle prompt, write), with one progress
// bar per action and an abort that works in every phase.
#include <QByteArray>
#include <QDateTime>
#include <QDialog>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <functional>
#include <optional>

#include "utils.h"

class QFormLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;
class QStatusBar;
class QThread;

namespace lumorizer {

// How the worker calls the engine. The program uses romflash::main; a test may put
// something else here to run whole jobs without a chip.
using EngineEntry = std::function<void(const QStringList& args)>;
void setEngineEntry(EngineEntry entry); // an empty function restores romflash::main

// Line rates offered for a job; the engine connects at 115200 and then switches.
const QList<int>& jobBauds();
constexpr int DEFAULT_JOB_BAUD = 921600;

// How a job moves its data.
struct JobOptions {
    // Rate after the stub runs; if the line fails at it, the job carries on at 115200.
    int baud = DEFAULT_JOB_BAUD;
    // Erase only blocks in use ("Erase before flashing"), else write only the sectors
    // that differ from the flash, instead of a chip erase and a whole write; and send
    // libdeflate's smaller stream instead of zlib's.
    bool only_changes = true;
};

// True while the worker of an earlier job is still inside the engine (after an abort
// the engine may finish a long step first); it still holds the serial port then.
bool engineBusy();

struct WorkerParams {
    std::optional<QString> file_path;
    bool auto_reset = false;
    std::optional<QString> backup_size; // set exactly when a backup is wanted
    JobOptions options;
};

class ESPWorker : public QObject {
    Q_OBJECT
public:
    ESPWorker(const std::optional<QString>& port, const QStringList& actions, const WorkerParams& params);

    // Argument lists of the two engine runs.
    QStringList backupCommand(const QDateTime& now) const;
    QStringList writeCommand() const;
    // The write again through the chip's ROM loader, for when the flasher stub did not
    // start: without the options only the stub has (chip erase, compression, comparing
    // with the flash, another line rate).
    QStringList romWriteCommand() const;

    // Called from the window thread.
    void continue_ok() { userContinued_.store(true); }
    void abort();

public slots:
    void run();

signals:
    void error(const QString& text);
    void waiting();
    void done();
    // The engine's reports and console text during this worker's run only, so that a
    // dialog never sees another job's late reports.
    void progress(const QString& action, int percent);
    void connectionState(const QString& text);
    void output(const QString& text);

private:
    void waitForUser();
    void say(const QString& line); // a line of the job's own in the log

    std::optional<QString> port_;
    QStringList prefix_;
    QStringList actions_;
    WorkerParams params_;
    std::atomic<bool> userContinued_ { false };
};

class ProcessDialog : public QDialog {
    Q_OBJECT
public:
    enum class Outcome { Running, Success, NetworkFailure, Error, Aborted };

    // backup_size: 2^backup_size megabytes, or the whole flash as detected when negative.
    ProcessDialog(const std::optional<QString>& port, const std::optional<QString>& file_path, bool backup,
        int backup_size, bool erase, bool auto_reset, QWidget* parent = nullptr, JobOptions options = {});
    ~ProcessDialog() override;

    Outcome outcome() const { return outcome_; }
    QString errorText() const { return errorText_; }
    QStringList actionNames() const { return actions_; }
    QProgressBar* bar(const QString& action) const { return bars_.value(action); }
    ESPWorker* worker() const { return worker_; }
    // The stage the job is in (at its end: the stage it ended in), and the engine's
    // console text so far, with overwritten progress lines collapsed.
    Stage stage() const { return stage_; }
    QString logText() const;

    // Sets a bar from a download report; a total that is not positive changes nothing.
    void downloadProgress(qint64 received, qint64 total);

public slots:
    void reject() override; // Abort button, Escape, title bar
    void abort();

private slots:
    void setProgress(const QString& action, int percent);
    void setConnectionState(const QString& text);
    void onWaiting();
    void onError(const QString& text);
    void onDone();
    void appendOutput(const QString& text);
    void toggleLog(bool open);
    void copyLog();
    void updatePane();

private:
    void startDownload();
    void downloadFinished();
    void startEngine();
    void launchWorker();
    void stopThread();
    void finish(Outcome outcome);
    void setStage(Stage stage);

    std::optional<QString> port_;
    std::optional<QString> filePath_;
    bool backup_;
    int backupSize_;
    bool autoReset_;
    JobOptions options_;
    QStringList actions_; // as shown: including "download"
    QStringList workerActions_; // what the engine part does
    QMap<QString, QProgressBar*> bars_;
    QStatusBar* status_;
    QLabel* lbStage_;
    QToolButton* tbLog_;
    QPlainTextEdit* teLog_;
    QPushButton* pbCopyLog_;
    Stage stage_ = Stage::None;
    QStringList logLines_; // complete lines
    QString logCurrent_; // the line being printed (a progress line overwrites it)
    int paneBehind_ = 0; // complete lines not yet in the pane
    QTimer paneTimer_;

    QNetworkAccessManager* nam_ = nullptr;
    QPointer<QNetworkReply> reply_;
    QByteArray downloadBuffer_;

    QPointer<QThread> thread_;
    QPointer<ESPWorker> worker_;

    bool ending_ = false; // aborting or finishing: late notifications are ignored
    bool ended_ = false; // done() has been called
    bool networkError_ = false;
    std::optional<QString> error_;
    QString errorText_;
    Outcome outcome_ = Outcome::Running;
};

} // namespace lumorizer
