// The application look: palette, tooltip style, Fusion, dialog title bars, the layout
// classes and the spin box.
#include "gui.h"
#include "support.h"

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QRadioButton>
#include <QStyle>
#include <QTest>
#include <QToolTip>

using namespace lumorizer;

namespace {

// Compares the running application's look with fixed values, partly by asking Qt for palette,
// flags and margins and partly by grabbing widgets into images and searching their pixels. The
// cases read state that belongs to the whole application, so main has to set up the look before
// the first one runs. The search wants an exact colour: the image is first converted to RGB32,
// which makes every pixel opaque, because QColor compares alpha as well. Anti-aliased edges
// therefore do not match, and a colour counts as absent only after the whole image has been
// scanned.
bool hasPixel(const QImage& image, QColor colour)
{
    const QImage img = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y) == colour)
                return true;
    return false;
}

} // namespace

class LookTest : public QObject {
    Q_OBJECT
private slots:
    void palette_data();
    void palette();
    void styleAndSheet();
    void noContextHelpButton();
    void disabledTextAndSelection();
    void tooltipColours();
    void layoutClasses();
    void spinBox();
    void banner();
};

// Text roles turn grey when disabled, while backgrounds keep their colour.
void LookTest::palette_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QColor>("normal");
    QTest::addColumn<QColor>("disabled");
    const QColor white(255, 255, 255), grey(127, 127, 127);
    QTest::newRow("Window") << int(QPalette::Window) << QColor(53, 53, 53) << QColor(53, 53, 53);
    QTest::newRow("WindowText") << int(QPalette::WindowText) << white << grey;
    QTest::newRow("Base") << int(QPalette::Base) << QColor(42, 42, 42) << QColor(42, 42, 42);
    QTest::newRow("AlternateBase") << int(QPalette::AlternateBase) << QColor(66, 66, 66) << QColor(66, 66, 66);
    // The palette alone does not colour tooltips: both roles are white here, and the blue body
    // comes from the style sheet checked in styleAndSheet().
    QTest::newRow("ToolTipBase") << int(QPalette::ToolTipBase) << white << white;
    QTest::newRow("ToolTipText") << int(QPalette::ToolTipText) << white << white;
    QTest::newRow("Text") << int(QPalette::Text) << white << grey;
    QTest::newRow("Dark") << int(QPalette::Dark) << QColor(35, 35, 35) << QColor(35, 35, 35);
    QTest::newRow("Shadow") << int(QPalette::Shadow) << QColor(20, 20, 20) << QColor(20, 20, 20);
    QTest::newRow("Button") << int(QPalette::Button) << QColor(53, 53, 53) << QColor(53, 53, 53);
    QTest::newRow("ButtonText") << int(QPalette::ButtonText) << white << grey;
    QTest::newRow("BrightText") << int(QPalette::BrightText) << QColor(255, 0, 0) << QColor(255, 0, 0);
    QTest::newRow("Link") << int(QPalette::Link) << QColor(42, 130, 218) << QColor(42, 130, 218);
    // The only role besides the text ones that changes when disabled: blue gives way to a dark
    // grey that the text can still be read against.
    QTest::newRow("Highlight") << int(QPalette::Highlight) << QColor(42, 130, 218) << QColor(80, 80, 80);
    QTest::newRow("HighlightedText") << int(QPalette::HighlightedText) << white << grey;
}

void LookTest::palette()
{
    QFETCH(int, role);
    QFETCH(QColor, normal);
    QFETCH(QColor, disabled);
    const QPalette p = QApplication::palette();
    const auto r = QPalette::ColorRole(role);
    QCOMPARE(p.color(QPalette::Active, r), normal);
    // Inactive must equal Active, so a window keeps its colours when it loses the focus.
    QCOMPARE(p.color(QPalette::Inactive, r), normal);
    QCOMPARE(p.color(QPalette::Disabled, r), disabled);
}

void LookTest::styleAndSheet()
{
    // The style sheet wraps the style in a proxy; look underneath it for a moment.
    const QString sheet = qApp->styleSheet();
    qApp->setStyleSheet(QString());
    QCOMPARE(QApplication::style()->objectName().toLower(), QString("fusion"));
    qApp->setStyleSheet(sheet);
    // Compared as exact text, so even a changed space fails. #2a82da is 42, 130, 218, the same
    // blue as Highlight and Link in the palette.
    QCOMPARE(qApp->styleSheet(),
        QString("QToolTip { color: #ffffff; background-color: #2a82da; border: 1px solid white; }"));
}

void LookTest::noContextHelpButton()
{
    QVERIFY(QApplication::testAttribute(Qt::AA_DisableWindowContextHelpButton));
    QDialog d;
    d.show();
    QVERIFY(!(d.windowFlags() & Qt::WindowContextHelpButtonHint));
}

void LookTest::disabledTextAndSelection()
{
    // Wide letters give strokes with some pixels in the full text colour, which the exact search
    // needs.
    QRadioButton radio("MMMMMMMM");
    radio.setEnabled(false);
    radio.resize(radio.sizeHint());
    const QImage disabledImage = radio.grab().toImage();
    QVERIFY(hasPixel(disabledImage, QColor(127, 127, 127)));
    QVERIFY(!hasPixel(disabledImage, QColor(255, 255, 255)));
    radio.setEnabled(true);
    // The counterpart to the check above: it proves that white would have been found had the
    // disabled text been drawn in it.
    QVERIFY(hasPixel(radio.grab().toImage(), QColor(255, 255, 255)));

    QListWidget list;
    list.addItems({ "one", "two" });
    // A row has to be selected, or no highlight is drawn and the disabled colour cannot show.
    list.setCurrentRow(0);
    list.setEnabled(false);
    list.resize(120, 80);
    QVERIFY(hasPixel(list.grab().toImage(), QColor(80, 80, 80)));
}

void LookTest::tooltipColours()
{
    QLabel anchor("x");
    anchor.show();
    QToolTip::showText(QPoint(20, 20), "Tip text", &anchor);
    QWidget* tip = nullptr;
    // QTipLabel is a private Qt class, so the tip is looked up by class name among the top-level
    // windows, and polled for because it need not be visible at once.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->inherits("QTipLabel") && w->isVisible())
                    tip = w;
            return tip != nullptr;
        },
        5000));
    const QImage image = tip->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(image.pixelColor(0, 0), QColor(255, 255, 255)); // border
    // The border is one pixel wide, so x = 2 lies just inside it, in the padding to the left of
    // the text.
    QCOMPARE(image.pixelColor(2, image.height() / 2), QColor(42, 130, 218)); // body
    QVERIFY(hasPixel(image, QColor(255, 255, 255)));
    QToolTip::hideText();
}

void LookTest::layoutClasses()
{
    VLayout v;
    QCOMPARE(v.contentsMargins(), QMargins(3, 3, 3, 3));
    QCOMPARE(v.spacing(), 3);
    // Four margins go left, top, right, bottom as in QMargins; a single value, as in Margins(9),
    // applies to all four sides.
    HLayout h(Margins(50, 3, 50, 4), 7);
    QCOMPARE(h.contentsMargins(), QMargins(50, 3, 50, 4));
    QCOMPARE(h.spacing(), 7);
    HLayout zero(Margins(0));
    QCOMPARE(zero.contentsMargins(), QMargins(0, 0, 0, 0));

    GroupBoxV gv("Title V", Margins(9), 4);
    QCOMPARE(gv.title(), QString("Title V"));
    QCOMPARE(gv.innerLayout()->contentsMargins(), QMargins(9, 9, 9, 9));
    QCOMPARE(gv.innerLayout()->spacing(), 4);
    // Created without a parent: once in the layout of the group box they belong to the box and are
    // deleted with it.
    auto* a = new QLabel("a");
    auto* b = new QLabel("b");
    gv.addWidgets({ a, b });
    QCOMPARE(gv.innerLayout()->indexOf(a), 0);
    QCOMPARE(gv.innerLayout()->indexOf(b), 1);

    GroupBoxH gh("Title H");
    QCOMPARE(gh.innerLayout()->contentsMargins(), QMargins(3, 3, 3, 3));
    QCOMPARE(gh.innerLayout()->spacing(), 3);

    QWidget host;
    auto* layout = new VLayout;
    host.setLayout(layout);
    layout->addSpacer();
    // The spacer must be a real widget; for a QSpacerItem, widget() would return null.
    QWidget* spacer = layout->itemAt(0)->widget();
    QVERIFY(spacer);
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
}

void LookTest::spinBox()
{
    SpinBox sb;
    QCOMPARE(sb.minimum(), 1);
    QCOMPARE(sb.maximum(), 65535);
    QCOMPARE(sb.buttonSymbols(), QAbstractSpinBox::NoButtons);
    sb.setValue(1883);
    sb.show();
    // The two values just outside the range of 1 to 65535. Which legal value remains after Return
    // is left open; it only has to be in range and differ from the typed number.
    for (const char* typed : { "0", "65536" }) {
        // Selecting everything first makes the typed digits replace the old number instead of
        // being added to it.
        sb.selectAll();
        QTest::keyClicks(&sb, typed);
        QTest::keyClick(&sb, Qt::Key_Return);
        QVERIFY2(sb.value() >= 1 && sb.value() <= 65535, typed);
        QVERIFY(sb.value() != QString(typed).toInt());
    }
    // The upper limit itself must still be accepted from the keyboard.
    sb.selectAll();
    QTest::keyClicks(&sb, "65535");
    QTest::keyClick(&sb, Qt::Key_Return);
    QCOMPARE(sb.value(), 65535);
    SpinBox narrow(5, 10);
    QCOMPARE(narrow.minimum(), 5);
    QCOMPARE(narrow.maximum(), 10);
}

void LookTest::banner()
{
    const QImage banner(":/banner.png");
    // An image that failed to load has size 0 x 0, so this also catches a resource that was not
    // built in.
    QCOMPARE(banner.size(), QSize(480, 109));
    QVERIFY(banner.hasAlphaChannel());
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Needs the QApplication to exist, and has to come before the cases, which read the look it
    // sets.
    apptest::setUpApplication(app);
    LookTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_look.moc"
