#pragma once
// Composes one "backlog" console line from the Wi-Fi, recovery Wi-Fi, MQTT and
// module/template settings the user picks.
#include <QDialog>
#include <optional>

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSettings;
class QStackedWidget;

namespace lumorizer {

class SpinBox;

class SendConfigDialog : public QDialog {
    Q_OBJECT
public:
    explicit SendConfigDialog(QSettings& settings, QWidget* parent = nullptr);

    // The composed line after a successful "Save"; nothing when no command was chosen.
    const std::optional<QString>& commands() const { return line_; }
    // Writes the dialog's fields under their keys (not the passwords, not the recovery pair).
    void storeSettings(QSettings& settings) const;

    int module_mode = 0;

public slots:
    void setModuleMode(int mode);
    void save();
    void settleModule();

private:
    void loadSettings(QSettings& settings);
    bool validate();
    QStringList composeCommands() const;

    QGroupBox* gbWifi;
    QLineEdit* leAP;
    QLineEdit* leAPPwd;
    QGroupBox* gbRecWifi;
    QLabel* lbRecSSID;
    QLabel* lbRecPassword;
    QGroupBox* gbMQTT;
    QLineEdit* leBroker;
    SpinBox* sbPort;
    QLineEdit* leTopic;
    QLineEdit* leFullTopic;
    QLineEdit* leFriendlyName;
    QLineEdit* leMQTTUser;
    QLineEdit* leMQTTPass;
    QGroupBox* gbModule;
    QButtonGroup* rbgModule;
    QRadioButton* rbModule;
    QRadioButton* rbTemplate;
    QComboBox* cbModule;
    QLabel* lbModuleMatch; // "no match" while the typed text names no module
    QLineEdit* leTemplate;
    QStackedWidget* swModule;

    QString recoverySSID_;
    QString recoveryPassword_;
    std::optional<QString> line_;
};

} // namespace lumorizer
