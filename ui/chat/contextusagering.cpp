#include "ui/chat/contextusagering.h"

#include <QPainter>

#include <cmath>

ContextUsageRing::ContextUsageRing(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("chatContextUsageRing"));
    setFixedSize(18, 18);
    setToolTip(tr("Context usage"));
}

void ContextUsageRing::setFraction(double fraction)
{
    const double clamped = std::isfinite(fraction) ? qBound(0.0, fraction, 1.0) : 0.0;
    if (qFuzzyCompare(clamped + 1, m_fraction + 1))
        return;
    m_fraction = clamped;
    update();
}

void ContextUsageRing::setTokenStats(int used, int max)
{
    const int percent = max > 0 ? int(std::lround(100.0 * used / max)) : 0;
    setToolTip(tr("%1% of context used · ~%2 / %3 tokens").arg(percent).arg(used).arg(max));
}

void ContextUsageRing::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF ring = QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5);
    QColor track = palette().color(QPalette::WindowText);
    track.setAlpha(60);
    p.setPen(QPen(track, 2));
    p.drawEllipse(ring);
    if (m_fraction <= 0)
        return;
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlpha(200);
    p.setPen(QPen(fill, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(ring, 90 * 16, -int(std::lround(m_fraction * 360 * 16)));
}
