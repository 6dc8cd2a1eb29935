/*
 * Paints one line of text, either steady or with a bright band moving across it. setShimmering()
 * starts and stops an animation that writes the shineOffset property; each write repaints, and
 * paintEvent() turns the offset into the position of a gradient. With a sweep limit the animation
 * ends by itself: the label then counts as shimmering but no longer sweeping, and it remembers the
 * text it rested on, so that a repeated setShimmering(true) with the same text leaves it at rest.
 */
#include "ui/transcript/shimmerlabel.h"

#include "ui/theme/brandpalette.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

ShimmerLabel::ShimmerLabel(QWidget *parent)
    : QLabel(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ShimmerLabel::setShimmering(bool on)
{
    if (on == m_shimmering) {
        // A rested label sweeps again only for a new text.
        if (on && m_shine && m_shine->state() != QAbstractAnimation::Running
            && (m_sweepLimit <= 0 || text() != m_restedText)) {
            m_restedText.clear();
            m_shine->start();
        }
        return;
    }
    m_shimmering = on;
    if (on) {
        if (!m_shine) {
            m_shine = new QPropertyAnimation(this, "shineOffset", this);
            m_shine->setDuration(2000);
            m_shine->setStartValue(0.0);
            m_shine->setEndValue(1.0);
            m_shine->setEasingCurve(QEasingCurve::Linear);
            // -1 makes the animation loop without end, so finished is emitted only under a
            // positive limit. stop() does not emit it either, so m_restedText is filled only by
            // sweeps that ran out.
            m_shine->setLoopCount(m_sweepLimit > 0 ? m_sweepLimit : -1);
            connect(m_shine, &QPropertyAnimation::finished, this, [this] {
                m_restedText = text();
                update();
            });
        }
        m_restedText.clear();
        m_shine->start();
    } else {
        if (m_shine)
            m_shine->stop();
        m_shineOffset = 0.0;
    }
    update();
}

void ShimmerLabel::setSweepLimit(int sweeps)
{
    const int limit = sweeps > 0 ? sweeps : 0;
    if (limit == m_sweepLimit)
        return;
    m_sweepLimit = limit;
    if (!m_shine)
        return;
    m_shine->setLoopCount(limit > 0 ? limit : -1);
    // Lifting the limit wakes a rested label at once; a changed positive limit leaves it resting.
    if (m_shimmering && limit == 0 && m_shine->state() != QAbstractAnimation::Running) {
        m_restedText.clear();
        m_shine->start();
    }
}

bool ShimmerLabel::isSweeping() const
{
    return m_shimmering && m_shine && m_shine->state() == QAbstractAnimation::Running;
}

void ShimmerLabel::setShineOffset(double offset)
{
    m_shineOffset = offset;
    if (m_shimmering)
        update();
}

QSize ShimmerLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    // An empty text still asks for the width of a word, though paintEvent() draws nothing for it.
    const QString shown = text().isEmpty() ? QStringLiteral("Thinking") : text();
    return {metrics.horizontalAdvance(shown) + 2, qMax(18, metrics.height() + 2)};
}

QSize ShimmerLabel::minimumSizeHint() const
{
    return {8, qMax(18, QFontMetrics(font()).height() + 2)};
}

void ShimmerLabel::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QFontMetrics metrics(font());
    const QString shown = metrics.elidedText(text(), Qt::ElideRight, qMax(1, width()));
    if (shown.isEmpty())
        return;
    const BrandPalette palette = BrandPalette::current();
    QColor bright = palette.textBody;
    QColor steady = palette.withAlpha(bright, objectName() == QLatin1String("chatToolVerb") ? 189 : 153);
    const QString token = property("color").toString();
    if (token == QLatin1String("link")) {
        bright = palette.accent;
        steady = palette.accent;
    } else if (token == QLatin1String("yellow")) {
        bright = BrandPalette::isDark() ? QColor(0xe5, 0xc0, 0x7b) : QColor(0xa0, 0x68, 0x00);
        steady = bright;
    }
    // Centres the line: at height 18, ascent 12 and descent 4 the baseline is 13, so the glyphs
    // reach from 1 to 17.
    const int baseline = (height() + metrics.ascent() - metrics.descent()) / 2;
    if (!isSweeping()) {
        painter.setPen(steady);
        painter.drawText(0, baseline, shown);
        return;
    }
    QPainterPath path;
    path.addText(0, baseline, font(), shown);
    const int advance = metrics.horizontalAdvance(shown);
    const double span = advance > 8 ? advance : 8;
    // The band moves from right to left over one sweep.
    const double x1 = (2.0 - 4.0 * m_shineOffset) * span;
    QLinearGradient gradient(x1, 0, x1 + 2 * span, 0);
    const QColor dim = palette.withAlpha(bright, 153);
    gradient.setColorAt(0.0, dim);
    gradient.setColorAt(0.25, dim);
    gradient.setColorAt(0.6, bright);
    gradient.setColorAt(0.75, dim);
    gradient.setColorAt(1.0, dim);
    painter.setPen(Qt::NoPen);
    painter.fillPath(path, gradient);
}
