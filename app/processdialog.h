#pragma once
// One flashing job: optional download of an online image, then one engine session on a
// worker thread (connect, optional backup, erase and write, reset), with one progress bar
// per action and an abort that works in every phase.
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
#include <memory>
#include <optional>

#include "api/engine.h"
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

// Line rates offered for a job; the engine connects at 115200 and then switches.
const QList<int>& jobBauds();
constexpr int DEFAULT_JOB_BAUD = 921600;
// How often a job sends a block or a repeatable command again when its answer is lost
// or damaged.
constexpr int JOB_RETRIES = 5;

// How a job moves its data.
struct JobOptions {
    // Rate after the stub runs; if the line fails at it, the job carries on at 115200.
    int baud = DEFAULT_JOB_BAUD;
    // Erase only blocks in use ("Erase before flashing") and write only the sectors
    // that differ from the flash, instead of a chip erase and a whole write; and send
    // libdeflate's smaller stream instead of zlib's.
    bool only_changes = true;
    // Where a job without a port looks for the board; empty: every serial port the
    // system lists.
    QStringList searchPorts;
};

// True while the worker of an aborted job is still inside the engine on this port (it
// may finish a long step first, an erase for instance); it still holds the port then.
bool portBusy(const QString& port);

struct WorkerParams {
    std::optional<QString> file_path;
    bool auto_reset = false;
    std::optional<QString> backup_size; // set exactly when a backup is wanted
    JobOptions options;
    // Jobs of the several-boards window: the backup named by the chip's MAC, the flash
    // identified for the record, and one line appended to this record file at the end.
    bool perBoard = false;
    QString recordFile;
    QString recordImage; // the image's name and MD5 and the options, as the record shows them
    QString recordMd5;
    QString recordOptions;
};

// What a finished job did besides the plain path, as the engine reported it.
struct JobReport {
    bool viaRom = false; // the stub did not start; the ROM loader wrote the image
    std::optional<int> fallbackBaud; // the rate the job carried on at, below the one chosen
    bool nothingToWrite = false; // the flash already held every sector of the image
    QString backupFile; // the backup's path, when one was saved
    // The board, as far as the job came to know it.
    QString chip;
    QString mac;
    QString flashId; // jobs with perBoard only
    QString flashSize;
};

// How a job of the several-boards window ended, sent once before done().
struct JobSummary {
    JobReport report;
    bool ok = false;
    QString error; // the engine's message
    romflash::api::ErrorKind kind = romflash::api::ErrorKind::Other;
    Stage stage = Stage::None; // the stage it ended in
    double seconds = 0;
    QString recordError; // why its record line could not be written
};
// The lines the closing box shows below "Process successful!", one per fact.
QStringList outcomeNotes(const JobReport& report);

// The session's options and requests of a job.
romflash::api::SessionOptions sessionOptions(const JobOptions& options);
romflash::api::WriteFlashRequest writeRequest(
    const QByteArray& image, const QString& name, bool erase, const JobOptions& options);
// The write through the chip's ROM loader, for when the flasher stub did not start:
// without what only the stub has (chip erase, compression, comparing with the flash,
// another line rate).
romflash::api::SessionOptions romSessionOptions(const JobOptions& options);
romflash::api::WriteFlashRequest romWriteRequest(const QByteArray& image, const QString& name);

// Runs a job as one engine session and relays what the session reports, as signals
// that the dialog receives queued on its own thread.
class ESPWorker : public QObject, private romflash::api::JobObserver {
    Q_OBJECT
public:
    ESPWorker(const std::optional<QString>& port, const QStringList& actions, const WorkerParams& params);

    // Called from the window thread.
    void continue_ok() { userContinued_.store(true); }
    void abort() { cancel_->cancel(); }
    // Shared with the dialog, which may abort after the worker is gone.
    std::shared_ptr<romflash::api::CancelToken> cancelToken() const { return cancel_; }

public slots:
    void run();

signals:
    void error(const QString& text, romflash::api::ErrorKind kind);
    void waiting();
    void done();
    // The reports of this worker's session only, so that a dialog never sees another
    // job's late reports.
    void progress(const QString& action, int percent);
    void connectionState(const QString& text);
    void output(const QString& text);
    void stageChanged(lumorizer::Stage stage);
    // Sent once before done() when the job succeeded.
    void reported(const lumorizer::JobReport& report);
    // Sent once before done() by a job with perBoard, whatever its end.
    void summarized(const lumorizer::JobSummary& summary);

private:
    void work();
    void writeThroughRom(const QByteArray& image);
    void waitForUser();
    void say(const QString& line); // a line of the job's own in the log
    // Appends the job's line to the record file; returns why it could not.
    QString record(const JobSummary& summary, const QDateTime& started);

    // JobObserver, called on the worker thread.
    void log(const std::string& text) override;
    void stage(romflash::api::Stage stage) override;
    void progress(const std::string& action, int percent) override;
    void connectionState(const std::string& text) override;
    void identified(const std::string& chip, const std::string& mac) override;

    std::optional<QString> port_;
    QStringList actions_;
    WorkerParams params_;
    std::shared_ptr<romflash::api::CancelToken> cancel_ = std::make_shared<romflash::api::CancelToken>();
    std::atomic<bool> userContinued_ { false };
    JobReport report_;
    Stage stage_ = Stage::None;
};

// Runs the worker on a thread of its own, started once the event loop runs (so that
// whoever connects to the worker now hears every report). The thread ends when the run
// returns and both objects then delete themselves, whether or not anybody still
// listens; until then the thread holds the port (portBusy).
QThread* startWorkerThread(ESPWorker* worker, const std::optional<QString>& port);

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
    // What kind of failure ended the job (meaningful when the outcome is Error).
    romflash::api::ErrorKind errorKind() const { return errorKind_; }
    // What usually helps after the failure that ended the job.
    QString advice() const;
    QStringList actionNames() const { return actions_; }
    QProgressBar* bar(const QString& action) const { return bars_.value(action); }
    ESPWorker* worker() const { return worker_; }
    // The stage the job is in (at its end: the stage it ended in), and the engine's
    // console text so far, with overwritten progress lines collapsed.
    Stage stage() const { return stage_; }
    QString logText() const;
    // Where the job's log was saved when it ended; empty when it could not be.
    QString savedLog() const { return savedLog_; }
    // What a successful job did besides the plain path.
    const JobReport& report() const { return report_; }

    // Sets a bar from a download report; a total that is not positive changes nothing.
    void downloadProgress(qint64 received, qint64 total);

signals:
    // A job's worker exists and starts once the event loop runs: who wants its reports
    // connects now.
    void workerCreated(lumorizer::ESPWorker* worker);

public slots:
    void reject() override; // Abort button, Escape, title bar
    void abort();

private slots:
    void setProgress(const QString& action, int percent);
    void setConnectionState(const QString& text);
    void onWaiting();
    void onError(const QString& text, romflash::api::ErrorKind kind);
    void onStage(lumorizer::Stage stage);
    void onDone();
    void onReport(const lumorizer::JobReport& report);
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
    void saveLog();
    void keepPaneAtEnd();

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
    bool followPane_ = true; // the pane shows the newest line
    bool movingPane_ = false; // the dialog itself moves the pane's scroll bar

    QNetworkAccessManager* nam_ = nullptr;
    QPointer<QNetworkReply> reply_;
    QByteArray downloadBuffer_;

    QPointer<QThread> thread_;
    QPointer<ESPWorker> worker_;
    std::shared_ptr<romflash::api::CancelToken> cancel_;

    bool ending_ = false; // aborting or finishing: late notifications are ignored
    bool ended_ = false; // done() has been called
    bool networkError_ = false;
    std::optional<QString> error_;
    QString errorText_;
    QString savedLog_;
    QString advice_; // set where the dialog knows better than the error kind
    romflash::api::ErrorKind errorKind_ = romflash::api::ErrorKind::Other;
    Outcome outcome_ = Outcome::Running;
    JobReport report_;
};

} // namespace lumorizer

Q_DECLARE_METATYPE(lumorizer::JobReport)
Q_DECLARE_METATYPE(lumorizer::JobSummary)
