#include "ui/theme/brandmark.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {
QPixmap paintMark(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QLinearGradient fill(0, 0, s, s);
    fill.setColorAt(0, QColor(0x5b, 0x5b, 0xf0));
    fill.setColorAt(1, QColor(0x8b, 0x3d, 0xe0));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
    // A "V" as one stroke.
    QPainterPath v;
    v.moveTo(s * 0.27, s * 0.30);
    v.lineTo(s * 0.50, s * 0.72);
    v.lineTo(s * 0.73, s * 0.30);
    QPen pen(Qt::white, qMax(1.5, s * 0.11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(v);
    return pixmap;
}
} // namespace

QIcon BrandMark::windowIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(paintMark(size));
    return icon;
}
