// Draws the 480 x 109 banner of the main window: a dark panel with a soft blue glow,
// a stylised light bulb made of circuit traces, and the program's name.
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    const int W = 480, H = 109;
    QImage image(W, H, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // Panel with rounded corners; the corners stay transparent.
    QLinearGradient bg(0, 0, W, H);
    bg.setColorAt(0.0, QColor(22, 30, 48));
    bg.setColorAt(1.0, QColor(38, 38, 44));
    QPainterPath panel;
    panel.addRoundedRect(QRectF(0.5, 0.5, W - 1, H - 1), 10, 10);
    p.fillPath(panel, bg);
    p.setClipPath(panel);

    // Glow behind the bulb.
    const QPointF bulb(62, 50);
    QRadialGradient glow(bulb, 70);
    glow.setColorAt(0.0, QColor(42, 130, 218, 150));
    glow.setColorAt(1.0, QColor(42, 130, 218, 0));
    p.fillRect(image.rect(), glow);

    // Circuit traces running off to the right under the text.
    QPen trace(QColor(42, 130, 218, 110), 1.6);
    p.setPen(trace);
    for (int i = 0; i < 4; ++i) {
        const double y = 74 + i * 8;
        QPainterPath path(QPointF(92, y - 16));
        path.lineTo(112 + i * 10, y - 16);
        path.lineTo(126 + i * 10, y);
        path.lineTo(W - 40 - i * 30, y);
        p.drawPath(path);
        p.setBrush(QColor(42, 130, 218, 160));
        p.drawEllipse(QPointF(W - 40 - i * 30, y), 2.4, 2.4);
        p.setBrush(Qt::NoBrush);
    }

    // The bulb: glass, base and a filament shaped like a lightning bolt.
    p.setPen(QPen(QColor(235, 240, 250), 3));
    QPainterPath glass;
    glass.moveTo(bulb + QPointF(-10, 24));
    glass.cubicTo(bulb + QPointF(-12, 12), bulb + QPointF(-26, 6), bulb + QPointF(-26, -8));
    glass.cubicTo(bulb + QPointF(-26, -24), bulb + QPointF(-14, -34), bulb + QPointF(0, -34));
    glass.cubicTo(bulb + QPointF(14, -34), bulb + QPointF(26, -24), bulb + QPointF(26, -8));
    glass.cubicTo(bulb + QPointF(26, 6), bulb + QPointF(12, 12), bulb + QPointF(10, 24));
    p.drawPath(glass);
    for (int i = 0; i < 3; ++i)
        p.drawLine(bulb + QPointF(-9, 29 + i * 5), bulb + QPointF(9, 29 + i * 5));
    QPolygonF bolt;
    bolt << bulb + QPointF(4, -24) << bulb + QPointF(-8, -4) << bulb + QPointF(0, -4) << bulb + QPointF(-4, 16)
         << bulb + QPointF(9, -8) << bulb + QPointF(1, -8);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 214, 90));
    p.drawPolygon(bolt);

    // Name and tag line.
    QFont title("DejaVu Sans", 30, QFont::Bold);
    title.setLetterSpacing(QFont::PercentageSpacing, 104);
    p.setFont(title);
    p.setPen(QColor(245, 247, 252));
    p.drawText(QRectF(108, 10, W - 120, 50), Qt::AlignLeft | Qt::AlignVCenter, "Lumorizer");
    QFont tag("DejaVu Sans", 10);
    p.setFont(tag);
    p.setPen(QColor(150, 190, 235));
    p.drawText(QRectF(112, 54, W - 120, 18), Qt::AlignLeft | Qt::AlignVCenter, "Lumora firmware for ESP8266 devices");

    p.setClipping(false);
    p.setPen(QPen(QColor(42, 130, 218, 180), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(panel);
    p.end();

    if (!image.save(argv[1], "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
