/*
 * Paints an eye mark with QPainter and wraps it in pixmaps and icons. The eye and the rounded
 * square are drawn in proportion to the rectangle passed in, so the pixmap functions only choose a
 * pixel size, clear it to transparent and hand over a painter. The icon path paints the square
 * first and then the same eye inside it, filled.
 */
#include "ui/theme/brandmark.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

const QColor kIconSquare(0x26, 0x25, 0x1e);
const QColor kIconEye(0xf7, 0xf7, 0xf4);

} // namespace

void BrandMark::paintEye(QPainter *painter, const QRectF &rect, const QColor &colour, bool filled)
{
    if (!painter)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const qreal w = rect.width();
    const qreal h = rect.height();
    // Maps a 24 by 24 design grid onto the rectangle, each axis on its own: with left 8 and width
    // 48, u = 12 lands at 8 + 12 * 48 / 24 = 32.
    const auto at = [&](qreal u, qreal v) { return QPointF(rect.left() + u * w / 24.0, rect.top() + v * h / 24.0); };

    // The stroke scales with the width but stops at 1.2, reached at width 18, so small eyes keep a
    // visible outline.
    QPen pen(QBrush(colour), qMax(w / 15.0, 1.2), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    QPainterPath outline(at(12, 3.5));
    outline.cubicTo(at(14.2, 3.5), at(16.1, 5.2), at(17.6, 7.6));
    outline.cubicTo(at(19.2, 10), at(20, 13), at(20, 15.2));
    outline.cubicTo(at(20, 18.4), at(16.4, 21), at(12, 21));
    outline.cubicTo(at(7.6, 21), at(4, 18.4), at(4, 15.2));
    outline.cubicTo(at(4, 13), at(4.8, 10), at(6.4, 7.6));
    outline.cubicTo(at(7.9, 5.2), at(9.8, 3.5), at(12, 3.5));
    outline.closeSubpath();
    painter->drawPath(outline);

    // Unfilled, the pupil keeps the outline's pen and no brush and comes out as a ring. Filled,
    // the pen goes, so the stroke does not widen the disc.
    if (filled) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(colour);
    }
    const qreal r = 0.1 * w;
    const QPointF centre(rect.left() + 0.5 * w, rect.top() + 0.55 * h);
    painter->drawEllipse(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r));
    painter->restore();
}

void BrandMark::paintAppIcon(QPainter *painter, const QRectF &rect)
{
    if (!painter)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(kIconSquare);
    const qreal radius = 0.25 * rect.width();
    painter->drawRoundedRect(rect, radius, radius, Qt::AbsoluteSize);
    // An eighth is left free on each side: a 64 wide icon gets corners of radius 16 and a 48 wide
    // eye at offset 8.
    const qreal c = 0.125 * rect.width();
    paintEye(painter, QRectF(rect.left() + c, rect.top() + c, rect.width() - 2 * c, rect.height() - 2 * c), kIconEye,
             true);
    painter->restore();
}

QPixmap BrandMark::lineEyePixmap(int size, const QColor &colour)
{
    qreal ratio = 1.0;
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()); app && app->devicePixelRatio() > 1.0)
        ratio = app->devicePixelRatio();
    return lineEyePixmap(size, colour, ratio);
}

QPixmap BrandMark::lineEyePixmap(int size, const QColor &colour, qreal devicePixelRatio)
{
    const qreal ratio = devicePixelRatio > 1.0 ? devicePixelRatio : 1.0;
    // std::round rounds halves away from zero: 15 x 1.5 gives 23.
    const int edge = qMax(1, int(std::round(size * ratio)));
    QPixmap pixmap(edge, edge);
    pixmap.fill(Qt::transparent);
    pixmap.setDevicePixelRatio(ratio);
    // The pixmap carries its ratio, so painting is in logical units: the rectangle comes from
    // size, not edge. A size of zero or less returns one transparent pixel, as a painter cannot
    // open on a null pixmap.
    if (size > 0) {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal m = 0.04 * size;
        paintEye(&painter, QRectF(m, m, size - 2 * m, size - 2 * m), colour, true);
    }
    return pixmap;
}

QPixmap BrandMark::appIconPixmap(int size)
{
    QPixmap pixmap(qMax(1, size), qMax(1, size));
    pixmap.fill(Qt::transparent);
    if (size > 0) {
        QPainter painter(&pixmap);
        paintAppIcon(&painter, QRectF(0, 0, size, size));
    }
    return pixmap;
}

QIcon BrandMark::appIcon()
{
    QIcon icon;
    // Each size is painted anew, not scaled down, so the minimum stroke takes effect: at 16 the
    // eye is 12 wide and 12 / 15 = 0.8 is raised to 1.2.
    for (int size : {16, 20, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(appIconPixmap(size), QIcon::Normal, QIcon::Off);
    return icon;
}

QIcon BrandMark::windowIcon()
{
    return appIcon();
}
