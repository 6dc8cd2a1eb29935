/*
 * Paints a glyph onto a fresh transparent pixmap for each call and returns it as a QIcon; nothing
 * is cached here. The public functions only choose a draw function, and fromPainter prepares the
 * canvas, the pen and an inset square before running it. Draw functions place their strokes as
 * fractions of that square, so one drawing serves different sizes. The caller's colour enters
 * through the pen alone, and shapes that need a fill read it back from there.
 */
#include "ui/chrome/activityicons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtMath>

#include <functional>

namespace {

using DrawFn = std::function<void(QPainter &, const QRectF &)>;

// Thin enough to read as a line drawing, never so thin that it fades at 16 px.
qreal penWidth(int size)
{
    // At 16 px the quotient is 1.07 and the floor raises it to 1.4; at 30 px the result is 2.0.
    // The floor has no effect from 21 px up.
    return qMax(qreal(size) / 15.0, 1.4);
}

QIcon fromPainter(int size, const QColor &colour, const DrawFn &draw)
{
    // A size of zero or less becomes 1, because a painter cannot begin on a null pixmap.
    const int s = qMax(1, size);
    QPixmap pixmap(s, s);
    pixmap.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixmap is copied into the icon.
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(QBrush(colour), penWidth(s), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        // The margin leaves room for the outer half of a stroke: at 16 px the square is 12.4 px
        // wide and half the pen is 0.7 px.
        draw(p, QRectF(1.8, 1.8, s - 3.6, s - 3.6));
    }
    return QIcon(pixmap);
}

// Maps fractions to a point in the square: (0, 0) is the top left, (1, 1) the bottom right, and b
// grows downwards.
QPointF at(const QRectF &r, qreal a, qreal b)
{
    return QPointF(r.x() + a * r.width(), r.y() + b * r.height());
}

void drawFolder(QPainter &p, const QRectF &r)
{
    // A body with a tab at its top left: without the tab the outline reads as a check box.
    QPainterPath path;
    path.moveTo(at(r, 0.08, 0.84));
    path.lineTo(at(r, 0.08, 0.18));
    path.lineTo(at(r, 0.40, 0.18));
    path.lineTo(at(r, 0.50, 0.30));
    path.lineTo(at(r, 0.92, 0.30));
    path.lineTo(at(r, 0.92, 0.84));
    path.closeSubpath();
    p.drawPath(path);
}

void drawMagnifier(QPainter &p, const QRectF &r)
{
    const qreal radius = 0.30 * r.width();
    const QPointF centre = at(r, 0.40, 0.40);
    p.drawEllipse(centre, radius, radius);
    // Slightly more than cos 45° (0.707), so the handle starts about 1.02 radii from the centre,
    // on the ring's stroke and not inside the lens.
    const qreal d = 0.72 * radius;
    p.drawLine(centre + QPointF(d, d), at(r, 0.92, 0.92));
}

void drawTerminal(QPainter &p, const QRectF &r)
{
    const QRectF t(r.x() + 0.12 * r.width(), r.y() + 0.18 * r.height(), 0.76 * r.width(), 0.64 * r.height());
    // The corner radii are in pixels and do not scale with the icon.
    p.drawRoundedRect(t, 2.4, 2.4);
    const qreal c = t.center().y() + 0.5;
    const QPointF chevron[3] = {
        QPointF(t.left() + 0.18 * t.width(), c - 0.16 * t.height()),
        QPointF(t.left() + 0.32 * t.width(), c),
        QPointF(t.left() + 0.18 * t.width(), c + 0.16 * t.height()),
    };
    p.drawPolyline(chevron, 3);
    const qreal y = t.top() + 0.64 * t.height();
    p.drawLine(QPointF(t.left() + 0.42 * t.width(), y), QPointF(t.left() + 0.80 * t.width(), y));
}

void drawBranch(QPainter &p, const QRectF &r)
{
    const qreal radius = 0.11 * r.width();
    const qreal x = r.x() + 0.32 * r.width();
    p.drawLine(QPointF(x, r.y() + 0.82 * r.height()), QPointF(x, r.y() + 0.18 * r.height()));
    QPainterPath curve;
    curve.moveTo(x, r.y() + 0.50 * r.height());
    curve.cubicTo(QPointF(x, r.y() + 0.38 * r.height()), at(r, 0.70, 0.42), at(r, 0.78, 0.32));
    p.drawPath(curve);
    // The dots come after the lines so that they cover the line ends, and the brush is reset
    // afterwards to leave the painter unfilled again.
    p.setBrush(p.pen().color());
    p.drawEllipse(QPointF(x, r.y() + 0.82 * r.height()), radius, radius);
    p.drawEllipse(QPointF(x, r.y() + 0.18 * r.height()), radius, radius);
    p.drawEllipse(at(r, 0.78, 0.32), radius, radius);
    p.setBrush(Qt::NoBrush);
}

void drawBubble(QPainter &p, const QRectF &r)
{
    const QRectF b(r.x() + 0.14 * r.width(), r.y() + 0.12 * r.height(), 0.72 * r.width(), 0.58 * r.height());
    p.drawRoundedRect(b, 3.4, 3.4);
    const qreal bottom = b.top() + b.height();
    QPainterPath tail;
    tail.moveTo(b.left() + 0.22 * b.width(), bottom);
    tail.lineTo(b.left() + 0.12 * b.width(), r.y() + 0.90 * r.height());
    tail.lineTo(b.left() + 0.42 * b.width(), bottom);
    p.drawPath(tail);

    // Kept because the dots are drawn without an outline: the fill needs the pen's colour after
    // the pen itself is switched off, and the pen is restored at the end.
    const QPen pen = p.pen();
    const qreal dot = 0.055 * r.width();
    const qreal mid = b.left() + 0.5 * b.width();
    const qreal cy = b.center().y();
    p.setPen(Qt::NoPen);
    p.setBrush(pen.color());
    for (const qreal dx : {-0.18 * b.width(), 0.0, 0.18 * b.width()})
        p.drawEllipse(QPointF(mid + dx, cy), dot, dot);
    p.setBrush(Qt::NoBrush);
    p.setPen(pen);
}

void drawAccount(QPainter &p, const QRectF &r)
{
    const qreal radius = 0.16 * r.width();
    p.drawEllipse(at(r, 0.50, 0.32), radius, radius);
    const QRectF shoulders(r.x() + 0.16 * r.width(), r.y() + 0.56 * r.height(), 0.68 * r.width(), 0.42 * r.height());
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so this
    // runs from 20° over the top to 160°.
    p.drawArc(shoulders, 20 * 16, 140 * 16);
}

void drawSettings(QPainter &p, const QRectF &r)
{
    const qreal radius = 0.16 * r.width();
    const QPointF centre = at(r, 0.50, 0.50);
    p.drawEllipse(centre, radius, radius);
    for (int k = 0; k < 6; ++k) {
        // The spokes stand 60° apart. As y grows downwards, -90° points the first one straight up.
        const qreal t = qDegreesToRadians(qreal(k * 60 - 90));
        const QPointF dir(qCos(t), qSin(t));
        p.drawLine(centre + 0.34 * r.width() * dir, centre + 0.44 * r.width() * dir);
    }
}

void drawBell(QPainter &p, const QRectF &r)
{
    const qreal cx = r.x() + 0.5 * r.width();
    QPainterPath body;
    body.moveTo(at(r, 0.22, 0.46));
    body.cubicTo(at(r, 0.22, 0.22), at(r, 0.78, 0.22), at(r, 0.78, 0.46));
    body.lineTo(at(r, 0.84, 0.68));
    body.lineTo(at(r, 0.16, 0.68));
    body.closeSubpath();
    p.drawPath(body);
    p.drawLine(at(r, 0.28, 0.72), at(r, 0.72, 0.72));
    // The negative span runs clockwise from three o'clock, which gives the lower half of the
    // ellipse, the clapper under the bell.
    p.drawArc(QRectF(cx - 0.08 * r.width(), r.y() + 0.70 * r.height(), 0.16 * r.width(), 0.16 * r.height()), 0,
              -180 * 16);
    p.drawLine(QPointF(cx, r.y() + 0.18 * r.height()), QPointF(cx, r.y() + 0.24 * r.height()));
}

} // namespace

QIcon ActivityIcons::iconFor(AppSettings::Activity activity, const QColor &colour, int size)
{
    // With no default label, a compiler that checks enum switches can point out an activity added
    // later.
    switch (activity) {
    case AppSettings::Activity::Search:
        return fromPainter(size, colour, drawMagnifier);
    case AppSettings::Activity::Terminal:
        return fromPainter(size, colour, drawTerminal);
    case AppSettings::Activity::SourceControl:
        return fromPainter(size, colour, drawBranch);
    case AppSettings::Activity::Agents:
        return fromPainter(size, colour, drawBubble);
    case AppSettings::Activity::Explorer:
        break;
    }
    return fromPainter(size, colour, drawFolder);
}

QIcon ActivityIcons::accountIcon(const QColor &colour, int size)
{
    return fromPainter(size, colour, drawAccount);
}

QIcon ActivityIcons::settingsIcon(const QColor &colour, int size)
{
    return fromPainter(size, colour, drawSettings);
}

QIcon ActivityIcons::notificationIcon(const QColor &colour, int size)
{
    return fromPainter(size, colour, drawBell);
}
