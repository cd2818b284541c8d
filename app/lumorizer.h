#pragma once
// The main window: port, image source and job options, and the four action buttons.
#include <QByteArray>
#include <QDialog>
#include <QMap>
#include <QNetworkRequest>
#include <QPointer>
#include <QSettings>
#include <memory>
#include <optional>

#include "utils.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QNetworkAccessManager;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTimer;

namespace lumorizer {

struct BoardsSetup;

class Lumorizer : public QDialog {
    Q_OBJECT
public:
    explicit Lumorizer(QWidget* parent = nullptr);
    ~Lumorizer() override;

    // The system location of the current port entry; none with an empty list.
    std::optional<QString> selectedPort() const;

    QSettings settings;
    int mode = 0;
    std::optional<QString> file_path;
    QByteArray releaseData;
    QByteArray developmentData;

public slots:
    void refreshPorts();
    void setBinMode(int newMode);
    void openBinFile();
    void start_process();
    void send_config();
    void get_ip();
    void open_console();
    // The several-boards window, with this window's image and options.
    void open_several_boards();
    // Shows the saved log of the last job.
    void open_last_log();
    // Rebuilds the port list when the system's ports changed, keeping the selection.
    void pollPorts();

private:
    void getFeeds();
    void fetch(QNetworkRequest& request, QByteArray& buffer, QRadioButton* radio);
    void fill_bin_combo(const QByteArray& data, QRadioButton* radio);
    QWidget* buildImageGroup();
    BoardsSetup boardsSetup() const;
    void fillPorts(const QList<PortEntry>& entries, const QString& keep);
    bool refuseWhileEngineBusy();

    QComboBox* cbxPort;
    QComboBox* cbxBaud;
    QPushButton* pbRefresh;
    QCheckBox* cbBackup;
    QComboBox* cbxBackupSize;
    QButtonGroup* rbgFW;
    QRadioButton* rbFile;
    QRadioButton* rbRelease;
    QRadioButton* rbDevelopment;
    QWidget* wFile;
    QLineEdit* leFile;
    QPushButton* pbOpen;
    QComboBox* cbFeedBin;
    QStackedWidget* swSource; // file row or feed list, one at a time, in the same space
    QCheckBox* cbSelfReset;
    QCheckBox* cbErase;
    QPushButton* pbLumorize;
    QPushButton* pbSeveral;
    QPushButton* pbConfig;
    QPushButton* pbGetIP;
    QPushButton* pbQuit;
    QPushButton* pbConsole;
    QPushButton* pbLastLog;
    QTimer* portTimer_;
    QStringList portSignature_; // what the list was built from
    bool portChosen_ = false; // picked by the user, not preselected
    QList<PortEntry> lastEntries_; // in list order
    // A configuration whose sending failed at the port: offered again, as typed.
    std::unique_ptr<class SendConfigDialog> unsentConfig_;

    QNetworkAccessManager* nam;
    QNetworkRequest releaseRequest;
    QNetworkRequest developmentRequest;
    QMap<QRadioButton*, QString> feedErrors_; // a feed request's network failure
};

} // namespace lumorizer
