/*
 * Lets the user fill in WiFi, recovery WiFi, MQTT and module settings and turns the ticked groups
 * into one line of device commands. The constructor builds the widgets and then fills them from
 * the settings; on Save, the typed module is settled, the required fields are checked, the
 * commands are composed and the joined line is kept in line_ before the dialog accepts. A group's
 * check box decides whether its fields add commands, and module_mode decides between the module
 * list and the template text. Writing the settings back is a separate step, storeSettings, which
 * saving the dialog does not take.
 */
#include "sendconfigdialog.h"

#include "gui.h"
#include "utils.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QSettings>
#include <QStackedWidget>

namespace lumorizer {

namespace {

constexpr const char* DEFAULT_TOPIC = "lumora";
constexpr const char* DEFAULT_FULLTOPIC = "%prefix%/%topic%/";
constexpr const char* DEFAULT_RECOVERY_SSID = "Recovery";
constexpr const char* DEFAULT_RECOVERY_PASSWORD = "k5m7p3r9";

// Groups start unticked, and an unticked QGroupBox disables its contents, so a section adds
// nothing until the user or loadSettings ticks it. The group takes ownership of the layout and of
// the widgets in it.
QGroupBox* checkableGroup(const QString& title, const char* name, QLayout* inner)
{
    auto* group = named(new QGroupBox(title), name);
    group->setCheckable(true);
    group->setChecked(false);
    group->setLayout(inner);
    return group;
}

QFormLayout* formRows()
{
    auto* form = new QFormLayout;
    form->setContentsMargins(3, 3, 3, 3);
    form->setSpacing(3);
    return form;
}

} // namespace

// Builds all widgets first and loads the settings last, because loadSettings writes into nearly
// every one of them. The defaults set here matter only until then, or where a stored value is not
// usable.
SendConfigDialog::SendConfigDialog(QSettings& settings, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle("Send configuration to device");
    setMinimumWidth(640);

    auto* wifiForm = formRows();
    leAP = named(new QLineEdit, "leAP");
    leAPPwd = named(new QLineEdit, "leAPPwd");
    leAPPwd->setEchoMode(QLineEdit::Password);
    wifiForm->addRow("SSID", leAP);
    wifiForm->addRow("Password", leAPPwd);
    gbWifi = checkableGroup("WiFi", "gbWifi", wifiForm);

    auto* recForm = formRows();
    lbRecSSID = named(new QLabel(DEFAULT_RECOVERY_SSID), "lbRecSSID");
    lbRecPassword = named(new QLabel(DEFAULT_RECOVERY_PASSWORD), "lbRecPassword");
    for (QLabel* label : { lbRecSSID, lbRecPassword })
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    recForm->addRow("SSID", lbRecSSID);
    recForm->addRow("Password", lbRecPassword);
    gbRecWifi = checkableGroup("Recovery WiFi", "gbRecWifi", recForm);

    auto* mqttForm = formRows();
    leBroker = named(new QLineEdit, "leBroker");
    sbPort = named(new SpinBox(1, 65535), "sbPort");
    sbPort->setValue(1883);
    leTopic = named(new QLineEdit(DEFAULT_TOPIC), "leTopic");
    leFullTopic = named(new QLineEdit(DEFAULT_FULLTOPIC), "leFullTopic");
    leFriendlyName = named(new QLineEdit, "leFriendlyName");
    leMQTTUser = named(new QLineEdit, "leMQTTUser");
    leMQTTPass = named(new QLineEdit, "leMQTTPass");
    leMQTTPass->setEchoMode(QLineEdit::Password);
    mqttForm->addRow("Host", leBroker);
    mqttForm->addRow("Port", sbPort);
    mqttForm->addRow("Topic", leTopic);
    mqttForm->addRow("FullTopic", leFullTopic);
    mqttForm->addRow("FriendlyName", leFriendlyName);
    mqttForm->addRow("User [optional]", leMQTTUser);
    mqttForm->addRow("Password [optional]", leMQTTPass);
    gbMQTT = checkableGroup("MQTT", "gbMQTT", mqttForm);

    rbModule = named(new QRadioButton("Module"), "rbModule");
    rbModule->setChecked(true);
    rbTemplate = named(new QRadioButton("Template"), "rbTemplate");
    rbgModule = new QButtonGroup(this);
    rbgModule->setObjectName("rbgModule");
    // The ids 0 and 1 are also the values of module_mode and of the stored ModuleMode, so
    // renumbering them would change the meaning of settings already saved.
    rbgModule->addButton(rbModule, 0);
    rbgModule->addButton(rbTemplate, 1);
    auto* radioRow = new HLayout(Margins(0));
    radioRow->addWidgets({ rbModule, rbTemplate });
    cbModule = named(new QComboBox, "cbModule");
    // The name is what the user sees and searches; the id travels as the item's data and is what
    // composeCommands sends.
    for (const Module& m : MODULES)
        cbModule->addItem(m.name, QString(m.id));
    // Seventy modules: typing any part of a name offers the matching ones.
    cbModule->setEditable(true);
    // This and the calls below have to follow setEditable(true), which creates the line edit and
    // its completer; before that both pointers are null. NoInsert keeps Enter on unknown text from
    // adding an entry that would have no module id.
    cbModule->setInsertPolicy(QComboBox::NoInsert);
    cbModule->completer()->setCompletionMode(QCompleter::PopupCompletion);
    cbModule->completer()->setFilterMode(Qt::MatchContains);
    cbModule->completer()->setCaseSensitivity(Qt::CaseInsensitive);
    cbModule->lineEdit()->setPlaceholderText("Type to search");
    connect(cbModule->lineEdit(), &QLineEdit::editingFinished, this, &SendConfigDialog::settleModule);
    leTemplate = named(new QLineEdit, "leTemplate");
    leTemplate->setPlaceholderText("Paste template string here");
    // The list and the template field share one place, so switching keeps the size.
    swModule = named(new QStackedWidget, "swModule");
    swModule->addWidget(cbModule);
    swModule->addWidget(leTemplate);
    swModule->setCurrentWidget(cbModule);
    auto* moduleBox = named(new GroupBoxV("Module/template"), "gbModule");
    moduleBox->setCheckable(true);
    moduleBox->setChecked(false);
    moduleBox->addLayout(radioRow);
    moduleBox->addWidget(swModule);
    lbModuleMatch = named(new QLabel("no match"), "lbModuleMatch");
    // Stays hidden until settleModule finds typed text that names no listed module.
    lbModuleMatch->setVisible(false);
    moduleBox->addWidget(lbModuleMatch);
    gbModule = moduleBox;

    auto* left = new VLayout(Margins(0));
    left->addWidgets({ gbWifi, gbRecWifi });
    auto* top = new HLayout(Margins(0));
    top->addLayout(left);
    top->addWidget(gbMQTT);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::accepted, this, &SendConfigDialog::save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* vl = new VLayout(Margins(3));
    vl->addLayout(top);
    vl->addWidget(gbModule);
    vl->addWidget(buttons);
    setLayout(vl);

    connect(rbgModule, &QButtonGroup::idClicked, this, &SendConfigDialog::setModuleMode);

    loadSettings(settings);
}

// The fallbacks apply only to keys that are absent: a topic stored as empty comes back empty, not
// as the default. The two typed passwords are not among the values read, so their fields start out
// blank.
void SendConfigDialog::loadSettings(QSettings& s)
{
    gbWifi->setChecked(s.value("gbWifi", false).toBool());
    leAP->setText(s.value("AP", "").toString());
    gbRecWifi->setChecked(s.value("gbRecWifi", false).toBool());
    gbMQTT->setChecked(s.value("gbMQTT", false).toBool());
    leBroker->setText(s.value("Broker", "").toString());
    sbPort->setValue(s.value("Port", 1883).toInt());
    leTopic->setText(s.value("Topic", DEFAULT_TOPIC).toString());
    leFullTopic->setText(s.value("FullTopic", DEFAULT_FULLTOPIC).toString());
    leFriendlyName->setText(s.value("FriendlyName", "").toString());
    leMQTTUser->setText(s.value("MQTTUser", "").toString());
    gbModule->setChecked(s.value("gbModule", false).toBool());

    const int storedMode = s.value("ModuleMode", 0).toInt();
    // An id without a button, 7 for instance, is ignored and the constructor's choice of Module
    // stays. The explicit setModuleMode call is needed because setChecked does not emit idClicked,
    // so the visible page and module_mode would otherwise not follow the button.
    if (QAbstractButton* button = rbgModule->button(storedMode)) {
        button->setChecked(true);
        setModuleMode(storedMode);
    }
    const int moduleIndex
        = cbModule->findText(s.value("Module", "Generic").toString(), Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A stored name that is no longer in the list leaves the current selection alone.
    if (moduleIndex >= 0)
        cbModule->setCurrentIndex(moduleIndex);
    leTemplate->setText(s.value("Template", "").toString());

    // The recovery pair can't be edited here: it comes from the settings or the defaults, the
    // labels just show it, and composeCommands sends these two members.
    recoverySSID_ = s.value("RecoverySSID", DEFAULT_RECOVERY_SSID).toString();
    recoveryPassword_ = s.value("RecoveryPassword", DEFAULT_RECOVERY_PASSWORD).toString();
    lbRecSSID->setText(recoverySSID_);
    lbRecPassword->setText(recoveryPassword_);
}

// Leaves out both typed passwords, so they are not kept between sessions, and the recovery pair,
// which this dialog only reads.
void SendConfigDialog::storeSettings(QSettings& s) const
{
    s.setValue("gbWifi", gbWifi->isChecked());
    s.setValue("AP", leAP->text());
    s.setValue("gbRecWifi", gbRecWifi->isChecked());
    s.setValue("gbMQTT", gbMQTT->isChecked());
    s.setValue("Broker", leBroker->text());
    s.setValue("Port", sbPort->value());
    s.setValue("Topic", leTopic->text());
    s.setValue("FullTopic", leFullTopic->text());
    s.setValue("FriendlyName", leFriendlyName->text());
    s.setValue("MQTTUser", leMQTTUser->text());
    s.setValue("gbModule", gbModule->isChecked());
    s.setValue("ModuleMode", rbgModule->checkedId());
    // Takes the chosen item's name rather than the edit text, so half-typed text is never stored
    // and loadSettings can find the name again by exact match.
    s.setValue("Module", cbModule->itemText(cbModule->currentIndex()));
    s.setValue("Template", leTemplate->text());
}

void SendConfigDialog::setModuleMode(int mode)
{
    module_mode = mode;
    if (mode == 0)
        swModule->setCurrentWidget(cbModule);
    else if (mode == 1)
        swModule->setCurrentWidget(leTemplate);
}

void SendConfigDialog::settleModule()
{
    // Only listed modules can be chosen: typed text that names one (in any case) picks
    // it; other text stays as typed, to go on with, and the line says it names none
    // (the module picked last stays chosen meanwhile).
    const QString typed = cbModule->currentText();
    // MatchFixedString compares the whole text but ignores case: with "Generic" in the list,
    // "generic" finds it and the field then shows the list's spelling, while "gener" gives -1 and
    // leaves the selection as it was.
    const int index = cbModule->findText(typed, Qt::MatchFixedString);
    if (index >= 0) {
        cbModule->setCurrentIndex(index);
        cbModule->setEditText(cbModule->itemText(index));
    }
    lbModuleMatch->setVisible(index < 0);
}

// Checks only what the commands can't do without. WiFi needs a password as well as a name, so a
// network without one is refused; topic, friendly name and MQTT user may stay empty. All problems
// are gathered before anything is shown.
bool SendConfigDialog::validate()
{
    struct Problem {
        const char* title;
        const char* text;
    };
    QList<Problem> problems;
    if (gbWifi->isChecked() && (leAP->text().isEmpty() || leAPPwd->text().isEmpty()))
        problems << Problem { "WiFi details incomplete", "Input WiFi AP and Password" };
    if (gbMQTT->isChecked() && leBroker->text().isEmpty())
        problems << Problem { "MQTT details incomplete", "Input broker hostname" };
    if (module_mode == 1 && leTemplate->text().isEmpty())
        problems << Problem { "Template string missing", "Input template string" };
    if (problems.isEmpty())
        return true;
    // One box for all of them.
    if (problems.size() == 1) {
        QMessageBox::warning(this, problems[0].title, problems[0].text);
    } else {
        // With WiFi and MQTT both incomplete, the box reads "WiFi details incomplete: Input WiFi
        // AP and Password" and, on the next line, "MQTT details incomplete: Input broker
        // hostname".
        QStringList lines;
        for (const Problem& p : problems)
            lines << QString("%1: %2").arg(p.title, p.text);
        QMessageBox::warning(this, "Details incomplete", lines.join('\n'));
    }
    return false;
}

// Expects validate() to have passed, since required fields are used here without another check.
// The result is empty when no group is ticked.
QStringList SendConfigDialog::composeCommands() const
{
    QStringList cmds;
    if (gbWifi->isChecked()) {
        cmds << "ssid1 " + leAP->text();
        cmds << "password1 " + leAPPwd->text();
    }
    if (gbRecWifi->isChecked()) {
        cmds << "ssid2 " + recoverySSID_;
        cmds << "password2 " + recoveryPassword_;
    }
    if (gbMQTT->isChecked()) {
        cmds << "mqtthost " + leBroker->text();
        cmds << "mqttport " + QString::number(sbPort->value());
        const QString topic = leTopic->text();
        // An empty topic, or one equal to the default, adds no command; "kitchen" gives "topic
        // kitchen". The full topic follows the same rule.
        if (!topic.isEmpty() && topic != DEFAULT_TOPIC)
            cmds << "topic " + topic;
        const QString fullTopic = leFullTopic->text();
        if (!fullTopic.isEmpty() && fullTopic != DEFAULT_FULLTOPIC)
            cmds << "fulltopic " + fullTopic;
        if (!leFriendlyName->text().isEmpty())
            cmds << "friendlyname " + leFriendlyName->text();
        // The MQTT password goes out only together with a user name; typed alone it is dropped.
        if (!leMQTTUser->text().isEmpty()) {
            cmds << "mqttuser " + leMQTTUser->text();
            if (!leMQTTPass->text().isEmpty())
                cmds << "mqttpassword " + leMQTTPass->text();
        }
    }
    if (gbModule->isChecked()) {
        if (module_mode == 0) {
            // currentData belongs to the selected item, not to the text in the field, so after
            // unmatched typing this is still the module picked last.
            cmds << "module " + cbModule->currentData().toString();
        } else {
            // The order counts: the template has to be set before "module 0" makes the device use
            // it.
            cmds << "template " + leTemplate->text();
            cmds << "module 0";
        }
    }
    return cmds;
}

void SendConfigDialog::save()
{
    // Settles the text again, since Save can be triggered while the module field is still being
    // edited. Text without a match doesn't stop the save.
    settleModule();
    if (!validate())
        return;
    const QStringList cmds = composeCommands();
    // With no commands line_ holds no value, yet the dialog still accepts, so acceptance alone
    // doesn't mean there is something to send. Otherwise the commands share one line: SSID "home"
    // with password "abc" gives "backlog ssid1 home;password1 abc" and a newline.
    if (cmds.isEmpty())
        line_.reset();
    else
        line_ = "backlog " + cmds.join(';') + "\n";
    accept();
}

} // namespace lumorizer
