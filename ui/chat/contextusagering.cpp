/*
 * Draws a small ring whose arc and colour follow a stored fraction, while the tooltip's token
 * counts are set separately and do not move the arc.
 */
#include "ui/chat/contextusagering.h"

#include "ui/theme/brandpalette.h"

#include <QPainter>

#include <cmath>

ContextUsageRing::ContextUsageRing(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("chatContextUsageRing"));
    setFixedSize(18, 18);
    // The tooltip carries the counts, so the ring must see the mouse.
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    setToolTip(tr("Context usage"));
}

void ContextUsageRing::setFraction(double fraction)
{
    const double value = std::isfinite(fraction) && fraction > 0 ? fraction : 0.0;
    if (qFuzzyCompare(value, m_fraction))
        return;
    m_fraction = value;
    update();
}

void ContextUsageRing::setTokenStats(int used, int max)
{
    m_used = qMax(0, used);
    if (max <= 0) {
        m_limit = 0;
        setToolTip(tr("Context usage"));
        return;
    }
    m_limit = max;
    // The product is computed in double, so large counts cannot overflow an int. 1500 of 1000
    // tokens shows 150%, and the cap keeps the number at three digits.
    const qint64 percent = qMin<qint64>(999, std::llround(double(m_used) * 100.0 / double(m_limit)));
    setToolTip(tr("%1% of context used · ~%2 / %3 tokens").arg(percent).arg(m_used).arg(m_limit));
}

void ContextUsageRing::paintEvent(QPaintEvent *)
{
    const BrandPalette palette = BrandPalette::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF ring(2.25, 2.25, width() - 4.5, height() - 4.5);
    QPen pen(palette.withAlpha(palette.textMuted, 90), 2.25, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);
    if (m_fraction <= 0.001)
        return;
    pen.setColor(m_fraction >= 0.9 ? palette.danger : m_fraction >= 0.7 ? palette.accent : palette.success);
    p.setPen(pen);
    // Qt counts angles in sixteenths of a degree: the arc starts at twelve o'clock, and a negative
    // span runs clockwise. A fraction of 0.25 gives -1440, a quarter turn.
    p.drawArc(ring, 90 * 16, int(-360.0 * qMin(m_fraction, 1.0) * 16.0));
}
