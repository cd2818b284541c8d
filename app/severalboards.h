#pragma once
// Several boards at once: one engine session per checked port, each on its own worker
// thread, each port a row with its stage, progress and outcome, and one record line per
// board. With "Flash each new board as it is plugged in" a port that appears is flashed
// at once, so a person only swaps boards.
#include <QDialog>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>

#include "processdialog.h"
#include "utils.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTimer;

namespace lumorizer {

// What the main window hands over: its image and its options as they are set there.
struct BoardsSetup {
    QString image; // a local path or a feed's image URL; empty: none chosen
    bool backup = false;
    int backupSize = -1; // 2^backupSize MB; negative: the whole flash as detected
    bool erase = true;
    int baud = DEFAULT_JOB_BAUD;
};

class SeveralBoardsWindow : public QDialog {
    Q_OBJECT
public:
    enum Column { PortColumn, StageColumn, ProgressColumn, OutcomeColumn };

    explicit SeveralBoardsWindow(const BoardsSetup& setup, QWidget* parent = nullptr);
    ~SeveralBoardsWindow() override;

    // The record file, beside the backups.
    QString recordPath() const { return recordPath_; }
    // The table row of a port (by what is opened), -1 when not listed.
    int rowOf(const QString& location) const;
    int running() const; // boards whose job has not ended
    int started() const { return started_; } // jobs started since the window opened

signals:
    void boardStarted(const QString& location);
    void boardEnded(const QString& location, bool ok);

public slots:
    // Starts every checked port whose board is not being flashed.
    void start();
    // Stops every board.
    void abortAll();
    // Follows the ports as they come and go; in plug-in mode flashes the new ones.
    void pollPorts();
    void reject() override; // Escape, the title bar: stops all first

private:
    struct Board {
        QString location;
        QString text; // as listed
        bool present = true;
        std::shared_ptr<romflash::api::CancelToken> cancel; // set while its job runs
    };

    void fillRows(const QList<PortEntry>& entries);
    int addRow(const PortEntry& entry);
    // Runs `then` once the image is on disk and checked (downloaded once for all boards);
    // says why not in the status line otherwise.
    void withImage(const std::function<void()>& then);
    void downloadFinished();
    void startBoard(int row);
    void onSummary(const QString& location, const JobSummary& summary);
    void updateButtons();
    QProgressBar* bar(int row) const;
    void setCell(int row, int column, const QString& text, const QString& tip = QString());

    BoardsSetup setup_;
    QString recordPath_;
    QTableWidget* table_;
    QComboBox* cbxBaud_;
    QCheckBox* cbErase_;
    QCheckBox* cbBackup_;
    QCheckBox* cbPlugIn_;
    QPushButton* pbStart_;
    QPushButton* pbAbort_;
    QLabel* lbImage_;
    QLabel* lbRecord_;
    QLabel* lbStatus_;
    QTimer* portTimer_;
    QList<Board> boards_; // by row
    QStringList present_; // locations listed at the last poll
    int started_ = 0;

    // The image, once ready: a local file, checked.
    QString localImage_;
    QString imageMd5_;
    QNetworkAccessManager* nam_ = nullptr;
    QPointer<QNetworkReply> reply_;
    QByteArray download_;
    QList<std::function<void()>> waitingForImage_;
};

} // namespace lumorizer
