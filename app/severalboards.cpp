/*
 * Keeps a table of serial ports in step with what is plugged in and runs a flashing job for each
 * chosen port. Index i in boards_ is table row i, so rows are added and removed in both together,
 * and code that runs later finds its row again by location. Start and the port poll both pass
 * through withImage, which calls startBoard only once localImage_ and imageMd5_ are set.
 * startBoard hands the job to a worker, whose signals come back to the window and end in
 * onSummary. A set cancel token marks a board as running, from startBoard until its summary
 * arrives.
 */
#include "severalboards.h"

#include "boardrecord.h"
#include "gui.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

namespace lumorizer {

namespace api = romflash::api;

namespace {

QString capitalized(const QString& name)
{
    return name.isEmpty() ? name : name.left(1).toUpper() + name.mid(1);
}

} // namespace

// The record path is made absolute here, so a later change of the working directory does not move
// the record.
SeveralBoardsWindow::SeveralBoardsWindow(const BoardsSetup& setup, QWidget* parent)
    : QDialog(parent)
    , setup_(setup)
    , recordPath_(QDir::current().absoluteFilePath(RECORD_FILE))
{
    // They travel in queued signals from the workers' threads.
    qRegisterMetaType<lumorizer::Stage>("lumorizer::Stage");
    qRegisterMetaType<romflash::api::ErrorKind>("romflash::api::ErrorKind");
    qRegisterMetaType<lumorizer::JobReport>("lumorizer::JobReport");
    qRegisterMetaType<lumorizer::JobSummary>("lumorizer::JobSummary");

    setWindowTitle("Several boards");
    setMinimumWidth(640);
    // Wide enough for a failed board's advice in a few lines, and four rows or more.
    resize(940, 520);
    auto* vl = new VLayout(Margins(5), 5);
    setLayout(vl);

    lbImage_ = named(new QLabel, "lbImage");
    lbImage_->setText(
        setup_.image.isEmpty() ? QString("Image: none chosen in the main window") : "Image: " + setup_.image);
    lbImage_->setWordWrap(true);

    auto* options = new HLayout(Margins(0));
    cbxBaud_ = named(new QComboBox, "cbxBaud");
    cbxBaud_->setToolTip("Line rate for the transfers; if an adapter cannot keep up, its board goes on at 115200");
    for (int baud : jobBauds())
        cbxBaud_->addItem(QString::number(baud), baud);
    // The item data holds the rate as an int, which startBoard reads back. For a rate that is not
    // in the list indexOf gives -1, and max turns that into 0, the first entry.
    cbxBaud_->setCurrentIndex(std::max(0, int(jobBauds().indexOf(setup_.baud))));
    cbErase_ = named(new QCheckBox("Erase before flashing"), "cbErase");
    cbErase_->setChecked(setup_.erase);
    cbBackup_ = named(new QCheckBox("Save original firmware"), "cbBackup");
    cbBackup_->setChecked(setup_.backup);
    options->addWidget(new QLabel("Rate:"));
    options->addWidget(cbxBaud_);
    options->addWidgets({ cbErase_, cbBackup_ });
    options->addStretch(1);

    table_ = named(new QTableWidget(0, 4), "twBoards");
    table_->setHorizontalHeaderLabels({ "Port", "Stage", "Progress", "Outcome" });
    table_->verticalHeader()->setVisible(false);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->horizontalHeader()->setSectionResizeMode(PortColumn, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(StageColumn, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(ProgressColumn, QHeaderView::Fixed);
    table_->horizontalHeader()->resizeSection(ProgressColumn, 140);
    table_->horizontalHeader()->setSectionResizeMode(OutcomeColumn, QHeaderView::Stretch);
    table_->setWordWrap(true);
    table_->setMinimumHeight(240);

    cbPlugIn_ = named(new QCheckBox("Flash each new board as it is plugged in"), "cbPlugIn");
    cbPlugIn_->setToolTip("While this is on, a port that appears is flashed at once with this image and these "
                          "options");
    lbRecord_ = named(new QLabel("Record: " + recordPath_), "lbRecord");
    lbRecord_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lbRecord_->setWordWrap(true);
    lbStatus_ = named(new QLabel, "lbStatus");
    lbStatus_->setWordWrap(true);

    auto* buttons = new QDialogButtonBox;
    pbStart_ = named(buttons->addButton("Start", QDialogButtonBox::ActionRole), "pbStart");
    pbAbort_ = named(buttons->addButton("Abort", QDialogButtonBox::ActionRole), "pbAbort");
    QPushButton* close = named(buttons->addButton(QDialogButtonBox::Close), "pbClose");
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter would then press
    // one of them; here that could start or abort jobs.
    pbStart_->setAutoDefault(false);
    pbAbort_->setAutoDefault(false);
    close->setAutoDefault(false);

    vl->addWidget(lbImage_);
    vl->addLayout(options);
    vl->addWidget(table_, 1);
    vl->addWidgets({ cbPlugIn_, lbRecord_, lbStatus_ });
    vl->addWidget(buttons);

    connect(pbStart_, &QPushButton::clicked, this, &SeveralBoardsWindow::start);
    connect(pbAbort_, &QPushButton::clicked, this, &SeveralBoardsWindow::abortAll);
    connect(close, &QPushButton::clicked, this, &SeveralBoardsWindow::reject);
    // Turning it on arms the ports that come next, not the ones already there; the image
    // is made ready now, so the first board does not wait for a download.
    connect(cbPlugIn_, &QCheckBox::toggled, this, [this](bool on) {
        if (on)
            withImage([] {});
    });

    // The ports found at opening go straight into present_, so the first poll does not take them
    // for newly plugged boards.
    present_.clear();
    fillRows(listedPortEntries());
    for (const Board& board : boards_)
        present_ << board.location;
    portTimer_ = new QTimer(this);
    portTimer_->setInterval(1000);
    connect(portTimer_, &QTimer::timeout, this, &SeveralBoardsWindow::pollPorts);
    portTimer_->start();
    updateButtons();
}

SeveralBoardsWindow::~SeveralBoardsWindow()
{
    // The workers end on their own threads once they notice; nobody waits for them.
    for (const Board& board : boards_)
        if (board.cancel)
            board.cancel->cancel();
}

// Linear search by location. The result holds only until a row is removed, so delayed callbacks
// keep the location and ask again instead of storing the row.
int SeveralBoardsWindow::rowOf(const QString& location) const
{
    for (int row = 0; row < boards_.size(); ++row)
        if (boards_[row].location == location)
            return row;
    return -1;
}

// Counts the boards that hold a cancel token. An aborted board still counts until its summary
// arrives, because only onSummary drops the token.
int SeveralBoardsWindow::running() const
{
    return int(std::count_if(boards_.begin(), boards_.end(), [](const Board& b) { return bool(b.cancel); }));
}

// addRow puts a progress bar into each row it creates, which is why callers use the result without
// a null check.
QProgressBar* SeveralBoardsWindow::bar(int row) const
{
    return qobject_cast<QProgressBar*>(table_->cellWidget(row, ProgressColumn));
}

// Creates the item on first use and afterwards changes it in place, so item pointers stay valid
// and the background colour survives a new text. With an empty tip the text itself becomes the
// tooltip, which helps where a cell is cut short.
void SeveralBoardsWindow::setCell(int row, int column, const QString& text, const QString& tip)
{
    QTableWidgetItem* item = table_->item(row, column);
    if (!item) {
        item = new QTableWidgetItem;
        table_->setItem(row, column, item);
    }
    item->setText(text);
    item->setToolTip(tip.isEmpty() ? text : tip);
}

// Appends one row to the table and one entry to boards_; both must happen here, or the indexes
// drift apart. A new port starts unchecked, so Start leaves it alone until the user ticks it.
int SeveralBoardsWindow::addRow(const PortEntry& entry)
{
    const int row = table_->rowCount();
    table_->insertRow(row);
    auto* port = new QTableWidgetItem(portEntryText(entry));
    port->setData(Qt::UserRole, entry.location);
    port->setToolTip(entry.location);
    port->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    port->setCheckState(Qt::Unchecked);
    table_->setItem(row, PortColumn, port);
    setCell(row, StageColumn, QString());
    setCell(row, OutcomeColumn, QString());
    auto* progress = new QProgressBar;
    progress->setRange(0, 100);
    // A reset bar shows no percentage at all, unlike one set to 0.
    progress->reset();
    table_->setCellWidget(row, ProgressColumn, progress);
    boards_ << Board { entry.location, portEntryText(entry), true, nullptr };
    return row;
}

// Works in two passes: the first adds new ports and revives known ones, the second handles those
// no longer listed. A port that comes back to a kept row gets its text and its enabled flag again,
// while its outcome and check mark stay.
void SeveralBoardsWindow::fillRows(const QList<PortEntry>& entries)
{
    QStringList listed;
    for (const PortEntry& entry : entries) {
        listed << entry.location;
        const int row = rowOf(entry.location);
        if (row < 0) {
            addRow(entry);
            continue;
        }
        // The reference is taken only after the branch that calls addRow, since appending to
        // boards_ may move its elements.
        Board& board = boards_[row];
        board.present = true;
        board.text = portEntryText(entry);
        QTableWidgetItem* item = table_->item(row, PortColumn);
        item->setText(board.text);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    }
    // A port that went away keeps its row while it has something to show (a running
    // job, an outcome); an idle one leaves the list as in the main window.
    for (int row = boards_.size() - 1; row >= 0; --row) {
        // Going from the last row down keeps the indexes still to be visited valid when a row is
        // removed. Rows already marked as unplugged are skipped and stay until their port returns.
        Board& board = boards_[row];
        if (listed.contains(board.location) || !board.present)
            continue;
        const bool shows = board.cancel || !table_->item(row, OutcomeColumn)->text().isEmpty();
        if (!shows) {
            table_->removeRow(row);
            boards_.removeAt(row);
            continue;
        }
        board.present = false;
        QTableWidgetItem* item = table_->item(row, PortColumn);
        item->setText(board.text + " (unplugged)");
        // Without the enabled flag the user cannot change the check box, but its state is kept for
        // the port's return.
        item->setFlags(Qt::ItemIsUserCheckable);
    }
}

// Compares the current ports with those of the previous look. With present_ at {A, B} and {B, C}
// listed now, C has appeared and A is gone; the next look at the same ports finds nothing new.
void SeveralBoardsWindow::pollPorts()
{
    const QList<PortEntry> entries = listedPortEntries();
    QStringList now;
    for (const PortEntry& entry : entries)
        now << entry.location;
    QStringList appeared;
    for (const QString& location : now)
        if (!present_.contains(location))
            appeared << location;
    fillRows(entries);
    // Updated even when plug-in mode is off, so boards connected in that time do not count as new
    // once it is turned on.
    present_ = now;
    if (!cbPlugIn_->isChecked() || appeared.isEmpty())
        return;
    // Only a port that was not there at the last look: a board that stays is flashed
    // once, and again only after it was unplugged and came back.
    for (const QString& location : appeared) {
        const int row = rowOf(location);
        if (row >= 0)
            table_->item(row, PortColumn)->setCheckState(Qt::Checked);
    }
    // With a download this runs much later, so each row is looked up again and ports that left
    // meanwhile are passed over.
    withImage([this, appeared] {
        for (const QString& location : appeared) {
            const int row = rowOf(location);
            if (row >= 0 && boards_[row].present)
                startBoard(row);
        }
    });
}

// Calls `then` at once when the image is ready or is a local file that passes the check, and after
// the download otherwise. On failure `then` is dropped, not kept for another try. Once localImage_
// is set it stays, so later calls skip straight to `then`.
void SeveralBoardsWindow::withImage(const std::function<void()>& then)
{
    if (!localImage_.isEmpty()) {
        then();
        return;
    }
    if (setup_.image.isEmpty()) {
        lbStatus_->setText("No image: choose one in the main window first.");
        return;
    }
    if (setup_.image.toLower().startsWith("http")) {
        // One download for all boards.
        waitingForImage_ << then;
        // A request is already under way; the callback queued above runs when that one finishes.
        if (reply_)
            return;
        lbStatus_->setText("Downloading the image...");
        if (!nam_) {
            nam_ = new QNetworkAccessManager(this);
            nam_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        }
        download_.clear();
        reply_ = nam_->get(QNetworkRequest(QUrl(setup_.image)));
        connect(reply_, &QNetworkReply::readyRead, this, [this] {
            if (reply_)
                download_ += reply_->readAll();
        });
        connect(reply_, &QNetworkReply::finished, this, &SeveralBoardsWindow::downloadFinished);
        updateButtons();
        return;
    }
    const QString problem = checkImage(setup_.image, imageSizeBound(cbBackup_->isChecked(), setup_.backupSize));
    if (!problem.isEmpty()) {
        lbStatus_->setText(problem);
        return;
    }
    QFile file(setup_.image);
    if (!file.open(QIODevice::ReadOnly)) {
        lbStatus_->setText(QString("Cannot open the image file \"%1\": %2").arg(setup_.image, file.errorString()));
        return;
    }
    imageMd5_ = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex();
    // Set last, because a non-empty localImage_ is the sign that the image and its checksum are
    // both ready.
    localImage_ = setup_.image;
    then();
}

// Ends a download, whether it succeeded, failed or was aborted. reply_ and the queue are emptied
// before the result is examined, so a failure leaves nothing behind and the next withImage call
// starts a new request. The reply is deleted later because this slot runs from its own signal.
void SeveralBoardsWindow::downloadFinished()
{
    QNetworkReply* reply = reply_;
    if (!reply)
        return;
    reply->deleteLater();
    reply_ = nullptr;
    const QList<std::function<void()>> waiting = waitingForImage_;
    waitingForImage_.clear();
    updateButtons();
    if (reply->error() != QNetworkReply::NoError) {
        if (reply->error() != QNetworkReply::OperationCanceledError)
            lbStatus_->setText("The image could not be downloaded: " + reply->errorString());
        return;
    }
    // Takes whatever arrived after the last readyRead.
    download_ += reply->readAll();
    const SavedDownload saved
        = saveDownloadedImage(setup_.image, download_, imageSizeBound(cbBackup_->isChecked(), setup_.backupSize));
    if (saved.name.isEmpty()) {
        lbStatus_->setText(saved.problem);
        return;
    }
    const QString name = saved.name;
    imageMd5_ = QCryptographicHash::hash(download_, QCryptographicHash::Md5).toHex();
    download_.clear();
    // Must be set before the callbacks run, since startBoard takes the file path from it.
    localImage_ = name;
    lbStatus_->clear();
    for (const auto& then : waiting)
        then();
}

// The check marks are read when the image is ready, not at the click, so ports ticked during a
// download are included.
void SeveralBoardsWindow::start()
{
    withImage([this] {
        for (int row = 0; row < boards_.size(); ++row)
            if (boards_[row].present && table_->item(row, PortColumn)->checkState() == Qt::Checked)
                startBoard(row);
    });
}

// Needs the image to be ready, so it is reached through withImage or through its own retry. The
// options are read from the widgets now; changing them later affects only jobs not yet started.
void SeveralBoardsWindow::startBoard(int row)
{
    Board& board = boards_[row];
    if (board.cancel)
        return; // its job runs
    const QString location = board.location;
    if (portBusy(location)) {
        // An aborted job still finishes its last step there and holds the port.
        setCell(row, OutcomeColumn, "Waiting for the previous job on this port to end...");
        // Tries again every 200 ms while the port is busy. If several retries are pending for one
        // port, the first to get through sets the token and the others return at the check above.
        QTimer::singleShot(200, this, [this, location] {
            const int at = rowOf(location);
            if (at >= 0 && boards_[at].present)
                startBoard(at);
        });
        return;
    }

    WorkerParams params;
    params.file_path = localImage_;
    // No prompt per board: the boards of a batch are left to reset themselves.
    params.auto_reset = true;
    params.options.baud = cbxBaud_->currentData().toInt();
    const bool backup = cbBackup_->isChecked();
    if (backup)
        params.backup_size = setup_.backupSize < 0 ? QString("all") : backupSizeText(setup_.backupSize);
    params.perBoard = true;
    params.recordFile = recordPath_;
    params.recordImage = QFileInfo(localImage_).fileName();
    params.recordMd5 = imageMd5_;
    // Builds the text for the record. With 115200 chosen, erase on and a backupSize of 2, 1 << 2
    // is 4 and the result is "115200 baud; erase; backup of 4 MB".
    QStringList options { QString("%1 baud").arg(params.options.baud) };
    options << (cbErase_->isChecked() ? "erase" : "no erase");
    options << (!backup             ? QString("no backup")
            : setup_.backupSize < 0 ? QString("backup of the whole flash")
                                    : QString("backup of %1 MB").arg(1 << setup_.backupSize));
    params.recordOptions = options.join("; ");
    // Backup is listed ahead of erase and write because those destroy the contents it has to save.
    QStringList actions;
    if (backup)
        actions << "backup";
    if (cbErase_->isChecked())
        actions << "erase";
    actions << "write";

    auto* worker = new ESPWorker(location, actions, params);
    // From here the board counts as running: a second start returns early and fillRows keeps the
    // row even if the port disappears.
    board.cancel = worker->cancelToken();
    ++started_;
    setCell(row, StageColumn, stageName(Stage::Connecting));
    setCell(row, OutcomeColumn, QString());
    // setCell leaves the colour alone, so the one from the previous outcome is cleared separately.
    table_->item(row, OutcomeColumn)->setBackground(QBrush());
    bar(row)->reset();

    // Each report finds its row by the port: rows come and go with the ports.
    connect(worker, &ESPWorker::stageChanged, this, [this, location](Stage stage) {
        const int at = rowOf(location);
        if (at >= 0 && stage != Stage::None)
            setCell(at, StageColumn, stageName(stage));
    });
    connect(worker, qOverload<const QString&, int>(&ESPWorker::progress), this,
        [this, location](const QString& action, int percent) {
            const int at = rowOf(location);
            if (at < 0)
                return;
            QProgressBar* progress = bar(at);
            // QProgressBar replaces %p with the percentage, so "write" at 40 reads "Write 40%".
            progress->setFormat(capitalized(action) + " %p%");
            progress->setValue(percent);
        });
    connect(worker, &ESPWorker::summarized, this,
        [this, location](const JobSummary& summary) { onSummary(location, summary); });
    // Started only after the connections above are made, so no early report is lost.
    startWorkerThread(worker, location);
    updateButtons();
    emit boardStarted(location);
}

// Closes a job: drops the token, then shows the result. Only success changes the stage cell, so a
// failed or aborted board still shows the last stage it reported.
void SeveralBoardsWindow::onSummary(const QString& location, const JobSummary& summary)
{
    const int row = rowOf(location);
    if (row < 0)
        return;
    Board& board = boards_[row];
    // Must be worked out before the token is dropped. A job that succeeded despite an abort
    // request counts as done, while any failure after such a request counts as aborted, whatever
    // kind it reports.
    const bool cancelled
        = !summary.ok && (summary.kind == api::ErrorKind::Cancelled || (board.cancel && board.cancel->cancelled()));
    board.cancel.reset();
    QTableWidgetItem* outcome = table_->item(row, OutcomeColumn);
    if (summary.ok) {
        QStringList notes = outcomeNotes(summary.report);
        setCell(row, StageColumn, "Done");
        setCell(row, OutcomeColumn, "Done, MAC " + summary.report.mac, notes.join('\n'));
        outcome->setBackground(QColor(0x2a, 0x8a, 0x26));
    } else if (cancelled) {
        setCell(row, OutcomeColumn, "Aborted", summary.error);
        outcome->setBackground(QColor(0x7a, 0x5c, 0x12));
    } else {
        const QString hint = failureHint(summary.kind, summary.stage);
        // Shows the advice when there is some and the plain error otherwise; the tooltip carries
        // the error in both cases.
        setCell(row, OutcomeColumn, "Failed: " + (hint.isEmpty() ? summary.error : hint), summary.error);
        outcome->setBackground(QColor(0xc9, 0x10, 0x17));
    }
    // The outcome text wraps, so the row height has to follow its new length.
    table_->resizeRowToContents(row);
    if (!summary.recordError.isEmpty())
        lbStatus_->setText("The record could not be written: " + summary.recordError);
    updateButtons();
    emit boardEnded(location, summary.ok);
}

// Only requests the stop; the rows change when their summaries arrive. The queue is emptied before
// the reply is aborted, because abort emits finished and so runs downloadFinished, which must find
// no callbacks to start.
void SeveralBoardsWindow::abortAll()
{
    cbPlugIn_->setChecked(false); // no new board starts either
    waitingForImage_.clear();
    if (reply_)
        reply_->abort();
    for (const Board& board : boards_)
        if (board.cancel)
            board.cancel->cancel();
    if (running() > 0)
        lbStatus_->setText("Aborting...");
}

// Abort is available while a job or the download is active, so this has to be called after each
// change to a token or to reply_.
void SeveralBoardsWindow::updateButtons()
{
    pbAbort_->setEnabled(running() > 0 || reply_);
}

// The Close button ends up here too. The window closes without waiting for the jobs to stop.
void SeveralBoardsWindow::reject()
{
    abortAll();
    QDialog::reject();
}

} // namespace lumorizer
