// The configuration dialog (composition, validation, settings) and "Send config"
// end to end over a real pseudo-terminal, the test playing the firmware.
#include "lumorizer.h"
#include "sendconfigdialog.h"
#include "support.h"
#include "utils.h"

#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSerialPort>
#include <QSettings>
#include <QSpinBox>
#include <QTest>

using namespace lumorizer;
using apptest::BoxCatcher;

namespace {

// Takes a QString, unlike the helper of the same name in apptest, so that fill() can pass map keys
// straight on. It ends the program on a missing widget, which is why callers use the result
// unchecked.
template <typename T> T* child(QWidget* w, const QString& name)
{
    T* found = w->findChild<T*>(name);
    if (!found)
        qFatal("no widget %s", qPrintable(name));
    return found;
}

// Fills the dialog from a map (in key order): gb* checks a group, le* types text, sbPort
// sets the port, "template" picks the Template radio, "module" selects a module by name.
void fill(SendConfigDialog& d, const QVariantMap& fields)
{
    // The map is sorted by key, so the order is fixed whatever order a row lists its fields in:
    // gb*, le*, module, sbPort, template. By the time "template" is handled, the groups already
    // have their final state.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const QString& key = it.key();
        if (key.startsWith("gb"))
            child<QGroupBox>(&d, key)->setChecked(it.value().toBool());
        else if (key.startsWith("le"))
            child<QLineEdit>(&d, key)->setText(it.value().toString());
        else if (key == "sbPort")
            child<QSpinBox>(&d, key)->setValue(it.value().toInt());
        else if (key == "template") {
            // As a user would: check the group, pick Template, put the group back.
            auto* group = child<QGroupBox>(&d, "gbModule");
            // A click on a radio button in an unchecked group does nothing, as the group disables
            // its contents; hence the group is checked for the click and then restored. With only
            // "template" in the row it ends up unchecked again, with Template still picked.
            const bool wasChecked = group->isChecked();
            group->setChecked(true);
            child<QRadioButton>(&d, "rbTemplate")->click();
            group->setChecked(wasChecked || fields.value("gbModule").toBool());
        } else if (key == "module")
            child<QComboBox>(&d, "cbModule")->setCurrentText(it.value().toString());
        else
            qFatal("unknown field %s", qPrintable(key));
    }
}

void clickSave(QDialog* d)
{
    // Goes through the real button, so the dialog's own validation runs. If that opens a modal
    // box, the call returns only after the box is answered, so a BoxCatcher has to exist
    // beforehand.
    d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
}

void selectPort(Lumorizer& w, const QString& location)
{
    auto* cbx = child<QComboBox>(&w, "cbxPort");
    // Searches the item data, which holds the port's location, and not the text shown. The tests
    // put their port into LUMORIZER_EXTRA_PORTS before they construct the window, so that it is
    // listed here.
    const int index = cbx->findData(location);
    if (index < 0)
        qFatal("port %s not listed", qPrintable(location));
    cbx->setCurrentIndex(index);
}

} // namespace

// Each test builds its own dialog or main window and leaves the settings file as the only state
// that could pass from one to the next, which init() removes. Tests that click pbConfig set up
// their catcher and WhenShown helpers first, because the click does not return until the modal
// dialog has closed.
class ConfigTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void composition_data();
    void composition();
    void validation_data();
    void validation();
    void loadsStoredSettings();
    void closeSendsNothing();
    void sendOverPseudoTerminal();
    void nothingToSend();
    void portAccessError();
    void moduleSearchAndFixedSize();

private:
    // Used by portAccessError() alone: the text typed into the first dialog and expected again in
    // the second.
    QString typedAp_;
    // Created in initTestCase() and kept until the test object goes at the end of main(), so all
    // tests run in the same scratch directory.
    std::unique_ptr<apptest::ScratchDir> scratch_;
};

void ConfigTest::initTestCase()
{
    scratch_ = std::make_unique<apptest::ScratchDir>();
}

void ConfigTest::init()
{
    // Qt Test calls init() before each test function and also before each data row, so every row
    // starts from the dialog's defaults. The checks that no settings file exists after a test rely
    // on this too.
    QFile::remove(SETTINGS_FILE);
}

void ConfigTest::composition_data()
{
    QTest::addColumn<QVariantMap>("fields");
    QTest::addColumn<QString>("line"); // empty: no line
    // Text in an unchecked group does not count, so this row expects no line at all.
    QTest::newRow("nothing checked") << QVariantMap { { "leAP", "ignored" } } << "";
    QTest::newRow("generic module") << QVariantMap { { "gbModule", true } } << "backlog module 18\n";
    QTest::newRow("another module") << QVariantMap { { "gbModule", true }, { "module", "Shelly 1" } }
                                    << "backlog module 46\n";
    // Only the host is typed. The port is sent even at its default of 1883, while the topic
    // fields, left as they were, produce no command.
    QTest::newRow("mqtt defaults") << QVariantMap { { "gbMQTT", true }, { "leBroker", "192.168.1.10" } }
                                   << "backlog mqtthost 192.168.1.10;mqttport 1883\n";
    // The full topic here has its two parts the other way round from the default, so it must
    // appear in the line. The commands follow a fixed order, host and port first.
    QTest::newRow("mqtt everything") << QVariantMap { { "gbMQTT", true }, { "leBroker", "mq" }, { "sbPort", 8883 },
        { "leTopic", "kitchen" }, { "leFullTopic", "%topic%/%prefix%/" }, { "leFriendlyName", "Lamp" },
        { "leMQTTUser", "u" }, { "leMQTTPass", "p w" } }
                                     << "backlog mqtthost mq;mqttport 8883;topic kitchen;fulltopic %topic%/%prefix%/;"
                                        "friendlyname Lamp;mqttuser u;mqttpassword p w\n";
    // A password without a user name is left out, and so are topic fields that have been emptied.
    QTest::newRow("mqtt password without user") << QVariantMap { { "gbMQTT", true }, { "leBroker", "mq" },
        { "leMQTTPass", "secret" }, { "leTopic", "" }, { "leFullTopic", "" } }
                                                << "backlog mqtthost mq;mqttport 1883\n";
    // Covers the order across groups: WiFi, then recovery WiFi, then module. A template is
    // followed by "module 0" in place of a number from the module list.
    QTest::newRow("wifi, recovery, template")
        << QVariantMap { { "gbWifi", true }, { "leAP", "Home;Net" }, { "leAPPwd", "pa;ss" }, { "gbRecWifi", true },
               { "gbModule", true }, { "template", true }, { "leTemplate", R"({"NAME":"X","GPIO":[17,255]})" } }
        << "backlog ssid1 Home;Net;password1 pa;ss;ssid2 Recovery;password2 k5m7p3r9;"
           "template {\"NAME\":\"X\",\"GPIO\":[17,255]};module 0\n";
    // Template is picked and filled in, but its group is unchecked, so only the recovery part is
    // sent.
    QTest::newRow("template typed, group unchecked") << QVariantMap { { "template", true }, { "leTemplate", "{}" },
        { "gbRecWifi", true } } << "backlog ssid2 Recovery;password2 k5m7p3r9\n";
}

void ConfigTest::composition()
{
    QFETCH(QVariantMap, fields);
    QFETCH(QString, line);
    QSettings settings(SETTINGS_FILE, QSettings::IniFormat);
    SendConfigDialog d(settings);
    fill(d, fields);
    // Its boxes are expected to stay empty; should a warning come up after all, the catcher closes
    // it and the test fails instead of hanging.
    BoxCatcher catcher;
    clickSave(&d);
    QVERIFY(catcher.boxes.isEmpty());
    QCOMPARE(d.result(), int(QDialog::Accepted));
    if (line.isEmpty())
        QVERIFY(!d.commands().has_value());
    else
        QCOMPARE(d.commands().value_or("<none>"), line);
}

void ConfigTest::validation_data()
{
    QTest::addColumn<QVariantMap>("fields");
    // A single problem gives the box that problem's own title and text. With two or more the title
    // becomes "Details incomplete" and each problem turns into one "title: text" line, with no
    // newline after the last.
    QTest::addColumn<QStringList>("warnings"); // "title|text"
    QTest::newRow("wifi without password") << QVariantMap { { "gbWifi", true }, { "leAP", "Home" } }
                                           << QStringList { "WiFi details incomplete|Input WiFi AP and Password" };
    QTest::newRow("wifi without ssid") << QVariantMap { { "gbWifi", true }, { "leAPPwd", "pw" } }
                                       << QStringList { "WiFi details incomplete|Input WiFi AP and Password" };
    QTest::newRow("mqtt without host") << QVariantMap { { "gbMQTT", true } }
                                       << QStringList { "MQTT details incomplete|Input broker hostname" };
    // The template is checked even though its group is unchecked, whereas the composition row with
    // a typed template and an unchecked group is accepted and merely sends no template.
    QTest::newRow("empty template, group unchecked")
        << QVariantMap { { "template", true } } << QStringList { "Template string missing|Input template string" };
    // Several problems: one box that lists them all.
    QTest::newRow("all three") << QVariantMap { { "gbWifi", true }, { "gbMQTT", true }, { "gbModule", true },
        { "template", true } }
                               << QStringList { "Details incomplete|"
                                                "WiFi details incomplete: Input WiFi AP and Password\n"
                                                "MQTT details incomplete: Input broker hostname\n"
                                                "Template string missing: Input template string" };
    QTest::newRow("two") << QVariantMap { { "gbWifi", true }, { "leAP", "Home" }, { "gbMQTT", true } }
                         << QStringList { "Details incomplete|"
                                          "WiFi details incomplete: Input WiFi AP and Password\n"
                                          "MQTT details incomplete: Input broker hostname" };
}

void ConfigTest::validation()
{
    QFETCH(QVariantMap, fields);
    QFETCH(QStringList, warnings);
    QSettings settings(SETTINGS_FILE, QSettings::IniFormat);
    SendConfigDialog d(settings);
    // The dialog must be on screen first, or the later check that a refused Save leaves it open
    // would prove nothing.
    d.show();
    fill(d, fields);
    BoxCatcher catcher;
    clickSave(&d);
    QStringList seen;
    for (const apptest::Box& box : catcher.boxes) {
        QCOMPARE(box.icon, QMessageBox::Warning);
        seen << box.title + "|" + box.text;
    }
    // Comparing whole lists also fixes the number of boxes: two problems shown in two separate
    // boxes would fail.
    QCOMPARE(seen, warnings);
    QVERIFY(d.isVisible());
    QVERIFY(!d.commands().has_value());
    for (auto it = fields.begin(); it != fields.end(); ++it) // input kept
        if (it.key().startsWith("le"))
            QCOMPARE(child<QLineEdit>(&d, it.key())->text(), it.value().toString());
}

void ConfigTest::loadsStoredSettings()
{
    {
        // The inner scope ends this object before the dialog's settings are opened, and its
        // destructor writes the values to the file.
        QSettings s(SETTINGS_FILE, QSettings::IniFormat);
        s.setValue("gbWifi", true);
        s.setValue("AP", "Stored AP");
        s.setValue("gbMQTT", true);
        s.setValue("Broker", "broker.lan");
        s.setValue("Port", 1884);
        s.setValue("Topic", "t1");
        s.setValue("ModuleMode", 1);
        // Names no entry of the list, to show the fallback: the combo box is expected to land on
        // "Sonoff Basic" without gaining an entry.
        s.setValue("Module", "No Such Module");
        s.setValue("Template", "{tpl}");
        s.setValue("RecoverySSID", "Fallback");
        s.setValue("RecoveryPassword", "pw123456");
    }
    QSettings settings(SETTINGS_FILE, QSettings::IniFormat);
    SendConfigDialog d(settings);
    d.show();
    QCOMPARE(d.windowTitle(), QString("Send configuration to device"));
    QCOMPARE(d.minimumWidth(), 640);
    QVERIFY(child<QGroupBox>(&d, "gbWifi")->isChecked());
    // Neither this group nor gbModule was stored, and a missing key means unchecked.
    QVERIFY(!child<QGroupBox>(&d, "gbRecWifi")->isChecked());
    QVERIFY(!child<QGroupBox>(&d, "gbModule")->isChecked());
    QVERIFY(child<QLineEdit>(&d, "leAP")->isEnabled());
    QCOMPARE(child<QLineEdit>(&d, "leAP")->text(), QString("Stored AP"));
    QCOMPARE(child<QLineEdit>(&d, "leAPPwd")->text(), QString());
    QCOMPARE(child<QLineEdit>(&d, "leAPPwd")->echoMode(), QLineEdit::Password);
    QCOMPARE(child<QLineEdit>(&d, "leMQTTPass")->echoMode(), QLineEdit::Password);
    QCOMPARE(child<QSpinBox>(&d, "sbPort")->value(), 1884);
    // Not among the stored values, so the built-in default shows.
    QCOMPARE(child<QLineEdit>(&d, "leFullTopic")->text(), QString("%prefix%/%topic%/"));
    QCOMPARE(child<QLabel>(&d, "lbRecSSID")->text(), QString("Fallback"));
    QCOMPARE(child<QLabel>(&d, "lbRecPassword")->text(), QString("pw123456"));
    QVERIFY(child<QRadioButton>(&d, "rbTemplate")->isChecked());
    QCOMPARE(d.module_mode, 1);
    // Visibility follows the module mode and enabling follows the group, so the template field is
    // visible here and yet disabled.
    QVERIFY(child<QLineEdit>(&d, "leTemplate")->isVisible());
    QVERIFY(!child<QComboBox>(&d, "cbModule")->isVisible());
    QCOMPARE(child<QComboBox>(&d, "cbModule")->currentText(), QString("Sonoff Basic"));
    QCOMPARE(child<QComboBox>(&d, "cbModule")->count(), MODULES.size());
    // Unchecked groups disable their fields.
    QVERIFY(!child<QLineEdit>(&d, "leTemplate")->isEnabled());

    // Has to come before the click, which a disabled radio button would ignore.
    child<QGroupBox>(&d, "gbModule")->setChecked(true);
    child<QRadioButton>(&d, "rbModule")->click();
    QCOMPARE(d.module_mode, 0);
    QVERIFY(!child<QLineEdit>(&d, "leTemplate")->isVisible());
    QVERIFY(child<QComboBox>(&d, "cbModule")->isVisible());
}

void ConfigTest::closeSendsNothing()
{
    Lumorizer w;
    BoxCatcher catcher;
    // Checking the module group gives the dialog something it could send, so that the empty result
    // can only come from Close.
    apptest::WhenShown<SendConfigDialog> closer([](SendConfigDialog* d) {
        child<QGroupBox>(d, "gbModule")->setChecked(true);
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click();
    });
    QTest::mouseClick(child<QPushButton>(&w, "pbConfig"), Qt::LeftButton);
    QVERIFY(closer.fired);
    QVERIFY(catcher.boxes.isEmpty());
    QVERIFY(!QFile::exists(SETTINGS_FILE));
}

void ConfigTest::sendOverPseudoTerminal()
{
    apptest::Pty pty;
    // Set before the window is constructed, so that selectPort() finds the terminal in its list.
    qputenv("LUMORIZER_EXTRA_PORTS", pty.slavePath().toUtf8());
    Lumorizer w;
    selectPort(w, pty.slavePath());

    QByteArray received;
    // "backlog module 18\n" is 18 bytes long, hence the count asked for here and the number in the
    // box's text. Reading inside the responder processes events while the box is still open.
    BoxCatcher catcher([&](const apptest::Box&) {
        // The firmware side sees the line while the box is up.
        received = pty.read(18, 10000);
        return QMessageBox::Ok;
    });
    // The WiFi and MQTT groups stay unchecked, so their text must not reach the line, yet the
    // access point and broker must be stored for next time. The password must be neither sent nor
    // stored.
    apptest::WhenShown<SendConfigDialog> saver([](SendConfigDialog* d) {
        child<QGroupBox>(d, "gbModule")->setChecked(true);
        child<QGroupBox>(d, "gbMQTT")->setChecked(false);
        child<QLineEdit>(d, "leAP")->setText("My AP");
        child<QLineEdit>(d, "leAPPwd")->setText("never stored");
        child<QLineEdit>(d, "leBroker")->setText("kept.lan");
        clickSave(d);
    });
    QTest::mouseClick(child<QPushButton>(&w, "pbConfig"), Qt::LeftButton);
    QVERIFY(saver.fired);
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].title, QString("Done"));
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Information);
    QCOMPARE(catcher.boxes[0].text, QString("Configuration sent (18 bytes)\nDevice will restart."));
    QCOMPARE(received, QByteArray("backlog module 18\n"));

    QSettings stored(SETTINGS_FILE, QSettings::IniFormat);
    // The exact count makes the test fail when the dialog begins to store a further key; adjust it
    // together with the checks below.
    QCOMPARE(stored.allKeys().size(), 14);
    QCOMPARE(stored.value("gbModule").toBool(), true);
    QCOMPARE(stored.value("gbMQTT").toBool(), false);
    QCOMPARE(stored.value("AP").toString(), QString("My AP"));
    QCOMPARE(stored.value("Broker").toString(), QString("kept.lan"));
    QCOMPARE(stored.value("Module").toString(), QString("Generic"));
    QCOMPARE(stored.value("ModuleMode").toInt(), 0);
    QCOMPARE(stored.value("Port").toInt(), 1883);
    QVERIFY(!stored.contains("RecoverySSID"));
    // Reading the raw file finds the password under whatever key it might have been written, which
    // the checks by key name could not.
    QFile raw(SETTINGS_FILE);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QByteArray text = raw.readAll();
    QVERIFY(text.startsWith("[General]"));
    QVERIFY(!text.contains("never stored"));

    // The port was closed again: the IP query can open it afresh.
    QSerialPort again(pty.slavePath());
    QVERIFY(again.open(QIODevice::ReadWrite));
    qunsetenv("LUMORIZER_EXTRA_PORTS");
}

void ConfigTest::nothingToSend()
{
    Lumorizer w;
    BoxCatcher catcher;
    // The dialog is saved just as it opens, with no group checked, so there is no line. The user
    // is still told so, in an information box.
    apptest::WhenShown<SendConfigDialog> saver([](SendConfigDialog* d) { clickSave(d); });
    QTest::mouseClick(child<QPushButton>(&w, "pbConfig"), Qt::LeftButton);
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].title, QString("Done"));
    QCOMPARE(catcher.boxes[0].text, QString("Nothing to send"));
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Information);
}

void ConfigTest::portAccessError()
{
    // The list accepts the path although no such device exists, so the failure comes only when the
    // port is opened for sending.
    qputenv("LUMORIZER_EXTRA_PORTS", "/dev/lumorizer-no-such-port");
    Lumorizer w;
    selectPort(w, "/dev/lumorizer-no-such-port");
    BoxCatcher catcher;
    apptest::WhenShown<SendConfigDialog> saver([this](SendConfigDialog* d) {
        child<QGroupBox>(d, "gbModule")->setChecked(true);
        child<QLineEdit>(d, "leAP")->setText(typedAp_);
        clickSave(d);
    });
    // Set after the lambda was made but before the click; the lambda reads the member through
    // `this` only when the dialog appears.
    typedAp_ = "typed, not sent";
    QTest::mouseClick(child<QPushButton>(&w, "pbConfig"), Qt::LeftButton);
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].title, QString("Error"));
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Critical);
    QVERIFY2(catcher.boxes[0].text.startsWith("Port access error:\n"), qPrintable(catcher.boxes[0].text));
    // Some reason must follow the fixed prefix; its wording comes from elsewhere and is not pinned
    // down.
    QVERIFY(catcher.boxes[0].text.size() > QString("Port access error:\n").size());
    QVERIFY(!QFile::exists(SETTINGS_FILE)); // nothing stored

    // The next "Send config" offers what was typed, unsent, once more.
    QString apShown;
    bool moduleGroupShown = false;
    // `saver` is still in scope but stopped its timer after firing once, so it cannot touch this
    // second dialog.
    apptest::WhenShown<SendConfigDialog> reopened([&](SendConfigDialog* d) {
        apShown = child<QLineEdit>(d, "leAP")->text();
        moduleGroupShown = child<QGroupBox>(d, "gbModule")->isChecked();
        d->reject();
    });
    QTest::mouseClick(child<QPushButton>(&w, "pbConfig"), Qt::LeftButton);
    QVERIFY(reopened.fired);
    QCOMPARE(apShown, typedAp_);
    QVERIFY(moduleGroupShown);

    // Closed without sending: the next opening starts from the settings again.
    apptest::WhenShown<SendConfigDialog> fresh([&](SendConfigDialog* d) {
        apShown = child<QLineEdit>(d, "leAP")->text();
        d->reject();
    });
    QTest::mouseClick(child<QPushButton>(&w, "pbConfig"), Qt::LeftButton);
    QVERIFY(fresh.fired);
    // Nothing was saved to the settings file, so starting from the settings means an empty field.
    QCOMPARE(apShown, QString());
    qunsetenv("LUMORIZER_EXTRA_PORTS");
}

void ConfigTest::moduleSearchAndFixedSize()
{
    QSettings settings(SETTINGS_FILE, QSettings::IniFormat);
    SendConfigDialog d(settings);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    auto* modules = child<QComboBox>(&d, "cbModule");

    // Any part of a name finds it, in any case.
    QCompleter* completer = modules->completer();
    QVERIFY(completer);
    // "wolf" sits in the middle of "BlitzWolf SHP" and differs in case, so a match by beginning or
    // by exact case would find nothing.
    completer->setCompletionPrefix("wolf");
    QCOMPARE(completer->completionCount(), 1);
    QCOMPARE(completer->currentCompletion(), QString("BlitzWolf SHP"));
    completer->setCompletionPrefix("shelly");
    QCOMPARE(completer->completionCount(), 2);

    // Typed names settle on their entry; text that names none falls back.
    child<QGroupBox>(&d, "gbModule")->setChecked(true);
    // With the old text selected, typing replaces it instead of adding to it.
    modules->lineEdit()->selectAll();
    QTest::keyClicks(modules->lineEdit(), "shelly 2");
    // Typed keys alone do not end the editing, which takes Return or a loss of focus, so the
    // signal is raised by hand to make the combo box settle.
    QMetaObject::invokeMethod(modules->lineEdit(), "editingFinished");
    QCOMPARE(modules->currentText(), QString("Shelly 2"));
    QCOMPARE(modules->currentData().toString(), QString("47"));
    // setText() does not raise editingFinished, so this text is still unsettled when Save is
    // clicked. The line then carries 47, the entry settled last, and not the dialog's initial
    // module.
    modules->lineEdit()->setText("no such module");
    clickSave(&d);
    QCOMPARE(d.commands().value_or(QString()), QString("backlog module 47\n"));

    // Switching between module and template keeps the dialog's size.
    d.show();
    QTest::qWait(50);
    const QSize before = d.size();
    const QSize hint = d.sizeHint();
    // Two full rounds also catch a size that creeps up with each switch. The hint is compared as
    // well, since a window can keep its size while its layout already asks for another.
    for (const char* radio : { "rbTemplate", "rbModule", "rbTemplate", "rbModule" }) {
        child<QRadioButton>(&d, radio)->click();
        QTest::qWait(50);
        QCOMPARE(d.size(), before);
        QCOMPARE(d.sizeHint(), hint);
    }
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    apptest::setUpApplication(app);
    // Tests close their last window again and again; by default that would make the application
    // quit and could end the event loops of later tests.
    app.setQuitOnLastWindowClosed(false);
    ConfigTest test;
    // The result is the number of failed tests, so the program exits with 0 only when all passed.
    return QTest::qExec(&test, argc, argv);
}
#include "test_config.moc"
