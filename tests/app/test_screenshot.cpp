// Saves pictures of the windows for a person to look at (into the build directory),
// and checks the few things a picture can prove: the banner sits at the top unscaled,
// and the flashing dialog shows one labelled bar per action.
#include "harness.h"
#include "deviceip.h"
#include "lumorizer.h"
#include "processdialog.h"
#include "sendconfigdialog.h"
#include "support.h"
#include "utils.h"

#include <QLabel>
#include <QProgressBar>
#include <QSettings>
#include <QTest>
#include <QThread>
#include <atomic>

using namespace lumorizer;

namespace {

QString out(const char* name)
{
    return QString(SCREENSHOT_DIR) + "/" + name;
}

} // namespace

class ScreenshotTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void mainWindow();
    void flashingDialog();
    void otherDialogs();

private:
    std::unique_ptr<apptest::ScratchDir> scratch_;
};

void ScreenshotTest::initTestCase()
{
    scratch_ = std::make_unique<apptest::ScratchDir>();
    qputenv("LUMORIZER_EXTRA_PORTS", "/dev/ttyUSB0");
}

void ScreenshotTest::mainWindow()
{
    Lumorizer w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QImage shot = w.grab().toImage();
    QVERIFY(shot.save(out("main_window.png")));
    QVERIFY(shot.width() >= 480);

    // The banner is drawn unscaled at the top left inside the 5-pixel margin.
    auto* banner = w.findChild<QLabel*>("lbBanner");
    QCOMPARE(banner->geometry().topLeft(), QPoint(5, 5));
    const QImage original = QImage(":/banner.png").convertToFormat(QImage::Format_RGB32);
    const QImage drawn = banner->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint probe(150, 30); // an opaque area of the artwork
    QCOMPARE(drawn.pixelColor(probe), original.pixelColor(probe));
}

// Taken in the middle of a job with a backup, an erase and a write on the simulated
// chip: the backup bar full, the write under way.
void ScreenshotTest::flashingDialog()
{
    DevSim sim(DevSim::Options { { "--pace" }, {}, "1MB" });
    QByteArray image = firmwareLike(512 * 1024, 5);
    image[0] = char(0xE9);
    writeFile("lumora.bin", image);
    ProcessDialog dialog(sim.rfc2217(), QString("lumora.bin"), true, 0, true, true);
    int shotAt = -1;
    apptest::WhenShown<ProcessDialog> shooter([&](ProcessDialog* d) {
        if (!QTest::qWaitFor([&] { return d->bar("write")->value() > 0; }, 120000))
            return;
        // Nothing runs between the check and the picture: the write is under way in it.
        shotAt = d->bar("write")->value();
        QVERIFY(d->grab().toImage().save(out("flashing_dialog.png")));
        QCOMPARE(d->width(), 400);
        const QList<QProgressBar*> bars = d->findChildren<QProgressBar*>();
        QCOMPARE(bars.size(), 3);
        for (QProgressBar* bar : bars)
            QCOMPARE(bar->height(), 35);
        QCOMPARE(d->bar("backup")->value(), 100);
    });
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QVERIFY(shooter.fired);
    QVERIFY2(shotAt > 0 && shotAt < 100, qPrintable(QString::number(shotAt)));
    QCOMPARE(dialog.bar("write")->value(), 100);
}

void ScreenshotTest::otherDialogs()
{
    QSettings settings(SETTINGS_FILE, QSettings::IniFormat);
    SendConfigDialog config(settings);
    config.show();
    QVERIFY(QTest::qWaitForWindowExposed(&config));
    QVERIFY(config.grab().toImage().save(out("config_dialog.png")));

    apptest::Pty pty;
    DeviceIP ip(pty.slavePath());
    ip.show();
    pty.write("(192.168.4.1)");
    QVERIFY(QTest::qWaitFor([&] { return ip.address() == "192.168.4.1"; }, 10000));
    QVERIFY(ip.grab().toImage().save(out("ip_dialog.png")));
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    apptest::setUpApplication(app);
    app.setQuitOnLastWindowClosed(false);
    ScreenshotTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_screenshot.moc"
