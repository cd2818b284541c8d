#pragma once
// The look of the desktop program and the small layout classes every window is built from.
#include <QBoxLayout>
#include <QGroupBox>
#include <QList>
#include <QPalette>
#include <QSpinBox>
#include <QWidget>

namespace lumorizer {

// A margin is either one number for all four sides, or left, top, right, bottom.
struct Margins {
    Margins(int all = 3)
        : left(all)
        , top(all)
        , right(all)
        , bottom(all)
    {
    }
    Margins(int l, int t, int r, int b)
        : left(l)
        , top(t)
        , right(r)
        , bottom(b)
    {
    }
    int left, top, right, bottom;
};

class VLayout : public QVBoxLayout {
public:
    explicit VLayout(Margins margin = Margins(3), int spacing = 3);
    void addWidgets(const QList<QWidget*>& widgets);
    void addSpacer();
};

class HLayout : public QHBoxLayout {
public:
    explicit HLayout(Margins margin = Margins(3), int spacing = 3);
    void addWidgets(const QList<QWidget*>& widgets);
    void addSpacer();
};

class GroupBoxV : public QGroupBox {
public:
    explicit GroupBoxV(const QString& title, Margins margin = Margins(3), int spacing = 3, QWidget* parent = nullptr);
    void addWidget(QWidget* widget);
    void addWidgets(const QList<QWidget*>& widgets);
    void addLayout(QLayout* layout);
    VLayout* innerLayout() const { return layout_; }

private:
    VLayout* layout_;
};

// Always margin 3 and spacing 3, whatever the caller would like.
class GroupBoxH : public QGroupBox {
public:
    explicit GroupBoxH(const QString& title, QWidget* parent = nullptr);
    void addWidget(QWidget* widget, int stretch = 0);
    void addWidgets(const QList<QWidget*>& widgets);
    void addLayout(QLayout* layout, int stretch = 0);
    HLayout* innerLayout() const { return layout_; }

private:
    HLayout* layout_;
};

// Integer entry without step buttons.
class SpinBox : public QSpinBox {
public:
    explicit SpinBox(int minimum = 1, int maximum = 65535, QWidget* parent = nullptr);
};

// Built once at start and installed as the application palette.
const QPalette& dark_palette();

// Application-wide style sheet: only the tooltip look.
extern const char* const TOOLTIP_STYLE;

// Fusion style, dark palette, tooltip style and the dialog title-bar attribute; the
// program entry and the tests share this.
// The widget with its object name set, as tests and style sheets find it.
template <typename T> T* named(T* widget, const char* name)
{
    widget->setObjectName(name);
    return widget;
}

void applyLook(class QApplication& app);

// Registers the compiled-in ":/banner.png".
void registerBanner();

} // namespace lumorizer
