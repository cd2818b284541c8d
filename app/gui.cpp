/*
 * Supplies the common look and the layout helpers the windows are put together from. The group
 * boxes hand their calls on to an inner layout, which gets its margins and spacing when it is
 * constructed. applyLook() installs the style, then the palette built by dark_palette(), then the
 * tooltip sheet. registerBanner() reaches the resource through a function outside the namespace
 * and has to run before ":/banner.png" is loaded.
 */
#include "gui.h"

#include <QApplication>
#include <QSizePolicy>
#include <QStyleFactory>

// Stays in the global namespace: Q_INIT_RESOURCE declares the resource's init function where it is
// used, and inside lumorizer it would refer to a name that does not exist.
static void initBannerResource()
{
    Q_INIT_RESOURCE(banner);
}

namespace lumorizer {

namespace {

// Grows in both directions, so one kind of spacer serves rows and columns. It has no parent yet;
// the layout it is added to passes it to its widget.
QWidget* makeSpacer()
{
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return spacer;
}

} // namespace

VLayout::VLayout(Margins m, int spacing)
{
    setContentsMargins(m.left, m.top, m.right, m.bottom);
    setSpacing(spacing);
}

void VLayout::addWidgets(const QList<QWidget*>& widgets)
{
    for (QWidget* w : widgets)
        addWidget(w);
}

void VLayout::addSpacer()
{
    addWidget(makeSpacer());
}

HLayout::HLayout(Margins m, int spacing)
{
    setContentsMargins(m.left, m.top, m.right, m.bottom);
    setSpacing(spacing);
}

void HLayout::addWidgets(const QList<QWidget*>& widgets)
{
    for (QWidget* w : widgets)
        addWidget(w);
}

void HLayout::addSpacer()
{
    addWidget(makeSpacer());
}

GroupBoxV::GroupBoxV(const QString& title, Margins margin, int spacing, QWidget* parent)
    : QGroupBox(title, parent)
    , layout_(new VLayout(margin, spacing))
{
    // The box owns the layout from here on; layout_ is only a pointer to it.
    setLayout(layout_);
}

void GroupBoxV::addWidget(QWidget* widget)
{
    layout_->addWidget(widget);
}
void GroupBoxV::addWidgets(const QList<QWidget*>& widgets)
{
    layout_->addWidgets(widgets);
}
void GroupBoxV::addLayout(QLayout* layout)
{
    layout_->addLayout(layout);
}

GroupBoxH::GroupBoxH(const QString& title, QWidget* parent)
    : QGroupBox(title, parent)
    , layout_(new HLayout(Margins(3), 3))
{
    setLayout(layout_);
}

void GroupBoxH::addWidget(QWidget* widget, int stretch)
{
    layout_->addWidget(widget, stretch);
}
void GroupBoxH::addWidgets(const QList<QWidget*>& widgets)
{
    layout_->addWidgets(widgets);
}
void GroupBoxH::addLayout(QLayout* layout, int stretch)
{
    layout_->addLayout(layout, stretch);
}

SpinBox::SpinBox(int minimum, int maximum, QWidget* parent)
    : QSpinBox(parent)
{
    setRange(minimum, maximum);
    // Hides the step buttons only; the arrow keys still step the value.
    setButtonSymbols(QAbstractSpinBox::NoButtons);
}

const QPalette& dark_palette()
{
    // Built on the first call and shared afterwards, so the returned reference stays valid.
    static const QPalette palette = [] {
        QPalette p;
        const QColor white(255, 255, 255);
        const QColor grey(127, 127, 127);
        const QColor blue(42, 130, 218);
        p.setColor(QPalette::Window, QColor(53, 53, 53));
        p.setColor(QPalette::WindowText, white);
        p.setColor(QPalette::Base, QColor(42, 42, 42));
        p.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
        p.setColor(QPalette::ToolTipBase, white);
        p.setColor(QPalette::ToolTipText, white);
        p.setColor(QPalette::Text, white);
        p.setColor(QPalette::Dark, QColor(35, 35, 35));
        p.setColor(QPalette::Shadow, QColor(20, 20, 20));
        p.setColor(QPalette::Button, QColor(53, 53, 53));
        p.setColor(QPalette::ButtonText, white);
        p.setColor(QPalette::BrightText, QColor(255, 0, 0));
        p.setColor(QPalette::Link, blue);
        p.setColor(QPalette::Highlight, blue);
        p.setColor(QPalette::HighlightedText, white);

        // setColor() without a group writes all groups, so these greys must come after the general
        // colours or they would be overwritten.
        p.setColor(QPalette::Disabled, QPalette::WindowText, grey);
        p.setColor(QPalette::Disabled, QPalette::Text, grey);
        p.setColor(QPalette::Disabled, QPalette::ButtonText, grey);
        p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
        p.setColor(QPalette::Disabled, QPalette::HighlightedText, grey);
        return p;
    }();
    return palette;
}

// The background #2a82da is the palette's blue: 42, 130, 218.
const char* const TOOLTIP_STYLE = "QToolTip { color: #ffffff; background-color: #2a82da; border: 1px solid white; }";

void applyLook(QApplication& app)
{
    QApplication::setAttribute(Qt::AA_DisableWindowContextHelpButton);
    app.setQuitOnLastWindowClosed(true);
    app.setStyle(QStyleFactory::create("Fusion"));
    app.setPalette(dark_palette());
    app.setStyleSheet(TOOLTIP_STYLE);
}

void registerBanner()
{
    initBannerResource();
}

} // namespace lumorizer
