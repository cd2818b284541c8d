#pragma once
// The main window: port, image source and job options, and the four action buttons.
#include <QByteArray>
#include <QDialog>
#include <QNetworkRequest>
#include <QPointer>
#include <QSettings>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QNetworkAccessManager;
class QPushButton;
class QRadioButton;
class QSerialPort;

namespace lumorizer {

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

private:
    void getFeeds();
    void fetch(QNetworkRequest& request, QByteArray& buffer, QRadioButton* radio);
    void fill_bin_combo(const QByteArray& data, QRadioButton* radio);
    QWidget* buildImageGroup();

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
    QCheckBox* cbSelfReset;
    QCheckBox* cbErase;
    QPushButton* pbLumorize;
    QPushButton* pbConfig;
    QPushButton* pbGetIP;
    QPushButton* pbQuit;

    QSerialPort* port = nullptr;
    QNetworkAccessManager* nam;
    QNetworkRequest releaseRequest;
    QNetworkRequest developmentRequest;
};

} // namespace lumorizer
