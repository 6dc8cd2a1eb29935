/*
 * Paints a pale track and, over it, a fill whose length follows the ratio and whose colour follows
 * the tone. The setters store a value and schedule a repaint, and paintEvent() works everything
 * out from those two values and the current palette.
 */
#include "ui/account/usagemeter.h"

#include "ui/theme/brandpalette.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

UsageMeter::UsageMeter(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("usageMeter"));
    setAttribute(Qt::WA_StyledBackground, false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void UsageMeter::setRatio(double ratio)
{
    // Written so that NaN fails the first test.
    m_ratio = ratio > 0 ? std::min(ratio, 1.0) : 0.0;
    update();
}

void UsageMeter::setTone(EntitlementsInfo::Tone tone)
{
    m_tone = tone;
    update();
}

QSize UsageMeter::sizeHint() const
{
    return {200, 8};
}

QSize UsageMeter::minimumSizeHint() const
{
    return {80, 6};
}

// At 200 by 8 px the track is 199 by 7 with a radius of 3.5. A ratio of 0.5 fills 99.5 px, while
// 0.01 would give 1.99 and is raised to 7.
void UsageMeter::paintEvent(QPaintEvent *)
{
    const BrandPalette palette = BrandPalette::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);

    const QRectF track(0.5, 0.5, width() - 1.0, height() - 1.0);
    const qreal radius = track.height() / 2.0;
    painter.setBrush(palette.withAlpha(palette.textMuted, 48));
    painter.drawRoundedRect(track, radius, radius);
    // At zero only the track is drawn; the minimum width below would otherwise show a dot.
    if (!(m_ratio > 0))
        return;

    // Never narrower than the bar is high, so a sliver still shows both round ends.
    const qreal fillWidth = std::max(m_ratio * track.width(), track.height());
    QColor colour;
    switch (m_tone) {
    case EntitlementsInfo::Ok:
        colour = palette.success;
        break;
    case EntitlementsInfo::Exhausted:
        colour = palette.danger;
        break;
    // Tones other than Ok and Exhausted, Neutral among them, use the accent colour.
    default:
        colour = palette.accent;
        break;
    }
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(track.topLeft(), QSizeF(fillWidth, track.height())), radius, radius);
}
