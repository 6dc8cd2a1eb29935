// Motion of the transcript: fade-ins, the pulse of running dots, the
// countdown of waiting shell and await calls, and the theme refresh of the
// rows that are built.
#include "ui/transcript/chattranscriptview.h"

#include "ui/transcript/chattoolviewmodel.h"
#include "ui/theme/brandpalette.h"

#include <QDateTime>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QTextBrowser>
#include <QTimer>

#include <climits>

namespace {

// Qt's opacity effect renders its widget's whole rect into a pixmap on every
// paint. A row taller than the viewport, such as a long answer, then lays out
// and draws all its text each frame of its fade: this one renders only the
// part the viewport shows.
class ShownPartOpacityEffect final : public QGraphicsOpacityEffect {
public:
    explicit ShownPartOpacityEffect(QWidget *widget)
        : QGraphicsOpacityEffect(widget)
        , m_widget(widget)
    {
    }

protected:
    void draw(QPainter *painter) override
    {
        const QRect shown = m_widget ? shownRect(*m_widget) : QRect();
        const qreal level = opacity();
        if (!m_widget || shown == m_widget->rect() || level <= 0.0 || level >= 1.0) {
            QGraphicsOpacityEffect::draw(painter);
            return;
        }
        if (shown.isEmpty())
            return;
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        const QRect part = onDevicePixels(shown, m_widget->rect(), ratio);
        if (part.isEmpty()) {
            QGraphicsOpacityEffect::draw(painter);
            return;
        }
        QPixmap pixmap(part.size() * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        m_widget->render(&pixmap, QPoint(), QRegion(part), QWidget::DrawChildren);
        painter->save();
        painter->setOpacity(level);
        painter->drawPixmap(part.topLeft(), pixmap);
        painter->restore();
    }

private:
    // The widget's rect clipped by its ancestors. Not visibleRegion(): that
    // also leaves out what opaque children cover, which this render draws.
    static QRect shownRect(const QWidget &widget)
    {
        QRect shown = widget.rect();
        for (const QWidget *up = widget.parentWidget(); up && !shown.isEmpty(); up = up->parentWidget()) {
            shown &= QRect(widget.mapFrom(up, QPoint(0, 0)), up->size());
            if (up->isWindow())
                break;
        }
        return shown;
    }

    // At a fractional ratio, the part grown until its edges fall on whole
    // device pixels of the widget, as those of Qt's whole-widget pixmap do: a
    // part starting between two of them draws its text shifted by a fraction
    // of a pixel. A device pixel straddling the part's edge shows the pixel
    // beyond it, so the part takes one more first. Empty when no edge near
    // enough falls on a device pixel.
    static QRect onDevicePixels(const QRect &shown, const QRect &whole, qreal ratio)
    {
        const auto onPixel = [ratio](int at) {
            const qreal device = at * ratio;
            return qAbs(device - qRound(device)) < 1e-6;
        };
        if (onPixel(1))
            return shown;
        const QRect part = shown.adjusted(-1, -1, 1, 1) & whole;
        // From `at` towards `limit` (one way or the other) to the first
        // edge on a device pixel, the limit itself at the latest.
        const auto toPixel = [&](int at, int limit) {
            const int way = limit < at ? -1 : 1;
            for (int step = 0; step <= 64; ++step, at += way) {
                if ((at - limit) * way >= 0)
                    return limit;
                if (onPixel(at))
                    return at;
            }
            return INT_MIN;
        };
        const int left = toPixel(part.left(), whole.left());
        const int top = toPixel(part.top(), whole.top());
        const int right = toPixel(part.right() + 1, whole.right() + 1);
        const int bottom = toPixel(part.bottom() + 1, whole.bottom() + 1);
        if (left == INT_MIN || top == INT_MIN || right == INT_MIN || bottom == INT_MIN)
            return QRect();
        return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
    }

    QPointer<QWidget> m_widget;
};

} // namespace

void setWidgetOpacity(QWidget *widget, double opacity)
{
    if (!widget)
        return;
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(widget->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
}

bool ChatTranscriptView::isShellTool(const QString &name)
{
    return ChatToolView::isShellTool(name);
}

bool ChatTranscriptView::isAwaitTool(const QString &name)
{
    return ChatToolView::isAwaitTool(name);
}

QString ChatTranscriptView::formatWaitingUp(qint64 ms)
{
    return ChatToolView::formatWaitingUp(ms);
}

QString ChatTranscriptView::shortPath(const QString &path)
{
    if (path.size() <= 56)
        return path;
    return QChar(0x2026) + path.right(54);
}

void ChatTranscriptView::fadeIn(QWidget *widget)
{
    if (!m_motionEnabled || !widget)
        return;
    auto *effect = new ShownPartOpacityEffect(widget);
    effect->setOpacity(0.0);
    widget->setGraphicsEffect(effect);
    auto *animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setDuration(140);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation, &QPropertyAnimation::finished, widget, [widget] { widget->setGraphicsEffect(nullptr); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ChatTranscriptView::setMotionEnabled(bool enabled)
{
    m_motionEnabled = enabled;
    // File change cards keep a motion switch of their own; they follow the
    // view's through their "motionEnabled" property once they exist.
    for (const Item &item : std::as_const(m_items)) {
        if (!item.content)
            continue;
        const auto cards = item.content->findChildren<QWidget *>(QStringLiteral("chatFileCard"));
        for (QWidget *card : cards)
            card->setProperty("motionEnabled", enabled);
    }
}

void ChatTranscriptView::startBusyMotion()
{
    if (!m_spinnerTimer->isActive())
        m_spinnerTimer->start();
    ensureSpinnerPulse();
}

void ChatTranscriptView::ensureSpinnerPulse()
{
    // Waiting on the user: nothing moves, so the page costs nothing meanwhile.
    if (!m_awaitingApproval.isEmpty()) {
        stopSpinnerPulse();
        return;
    }
    if (!m_spinnerPulse) {
        m_spinnerPulse = new QPropertyAnimation(this, "spinnerOpacity", this);
        m_spinnerPulse->setDuration(1100);
        m_spinnerPulse->setStartValue(0.28);
        m_spinnerPulse->setKeyValueAt(0.5, 1.0);
        m_spinnerPulse->setEndValue(0.28);
        m_spinnerPulse->setEasingCurve(QEasingCurve::InOutSine);
        m_spinnerPulse->setLoopCount(-1);
    }
    if (m_spinnerPulse->state() != QAbstractAnimation::Running)
        m_spinnerPulse->start();
}

void ChatTranscriptView::setSpinnerOpacity(double opacity)
{
    const double value = opacity > 1.0 ? 1.0 : opacity <= 0.28 ? 0.28 : opacity;
    if (!qFuzzyCompare(value, m_spinnerOpacity))
        m_spinnerOpacity = value;
    applySpinnerOpacity();
}

void ChatTranscriptView::applySpinnerOpacity()
{
    for (const Item &item : std::as_const(m_items)) {
        if (!item.content)
            continue;
        QWidget *dot = item.content->findChild<QWidget *>(QStringLiteral("chatSubagentDot"));
        if (!dot)
            continue;
        if (item.running && item.kind == Tool && dot->isVisible())
            setWidgetOpacity(dot, m_spinnerOpacity);
        else if (dot->graphicsEffect())
            dot->setGraphicsEffect(nullptr);
    }
}

void ChatTranscriptView::stopSpinnerPulse()
{
    if (m_spinnerPulse && m_spinnerPulse->state() == QAbstractAnimation::Running)
        m_spinnerPulse->stop();
    m_spinnerOpacity = 1.0;
    applySpinnerOpacity();
}

void ChatTranscriptView::tickSpinners()
{
    bool found = false;
    bool countdown = false;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const Item &item : std::as_const(m_items)) {
        // A retryable error row is marked running and shows nothing that moves.
        if (!item.running || !item.content || item.kind == Error)
            continue;
        found = true;
        if (item.kind != Tool || !(isShellTool(item.name) || isAwaitTool(item.name)))
            continue;
        auto *detail = item.content->findChild<QLabel *>(QStringLiteral("chatToolDetail"));
        if (!detail)
            continue;
        const qint64 blockUntil
            = qint64(ChatToolView::argsOf(item.payload).value(QStringLiteral("block_until_ms")).toDouble());
        if (blockUntil <= 0 || item.startedAtMs <= 0)
            continue;
        detail->setTextFormat(Qt::PlainText);
        detail->setText(formatWaitingUp(blockUntil + item.startedAtMs - now));
        countdown = true;
    }
    // Waiting on the user with no countdown to show: nothing ticks until
    // the answer (syncWaitingMotion starts it again).
    if (found && !countdown && !m_awaitingApproval.isEmpty()) {
        stopSpinnerPulse();
        m_spinnerTimer->stop();
        return;
    }
    if (found) {
        ensureSpinnerPulse();
        applySpinnerOpacity();
    } else {
        stopSpinnerPulse();
        m_spinnerTimer->stop();
    }
}

void ChatTranscriptView::applyThemeColors()
{
    const BrandPalette palette = BrandPalette::current();
    if (!m_stickToBottom && verticalScrollBar())
        m_heldPlace = verticalScrollBar()->value();
    for (int i = 0; i < m_items.size(); ++i) {
        Item &item = m_items[i];
        // Half-built answers carry the old colours; the window starts them again.
        dropStale(item);
        if (!item.realized || !item.content)
            continue;
        switch (item.kind) {
        case Tool: {
            // Output colours are drawn in the theme's palette: a terminal
            // still fed draws all it keeps anew, not only what comes next.
            const auto terminals = item.content->findChildren<QPlainTextEdit *>(QStringLiteral("chatToolTerminal"));
            for (QPlainTextEdit *terminal : terminals) {
                terminal->setProperty("shellOutputCut", QVariant());
                terminal->setProperty("nestedShellTotal", QVariant());
            }
            fillToolRow(item.content, item);
            if (auto *terminal = item.content->findChild<QPlainTextEdit *>(QStringLiteral("chatToolTerminal"))) {
                QPalette pal = terminal->palette();
                pal.setColor(QPalette::Base, palette.inset);
                pal.setColor(QPalette::Text, palette.textBody);
                pal.setColor(QPalette::WindowText, palette.textBody);
                terminal->setPalette(pal);
                terminal->viewport()->setPalette(pal);
            }
            const auto cards = item.content->findChildren<QWidget *>(QStringLiteral("chatFileCard"));
            for (QWidget *card : cards)
                QMetaObject::invokeMethod(card, "applyTheme");
            break;
        }
        case Assistant:
            rebuildAnswerBlock(i);
            break;
        case User:
            if (auto *label = item.content->findChild<QLabel *>(QStringLiteral("chatUserText"));
                label && label->textFormat() != Qt::PlainText) {
                QPalette pal = label->palette();
                pal.setColor(QPalette::WindowText, palette.textBody);
                pal.setColor(QPalette::Text, palette.textBody);
                pal.setColor(QPalette::Base, palette.panel);
                label->setPalette(pal);
                label->setText(QStringLiteral("<div style=\"color:%1;\">%2</div>")
                                   .arg(palette.textBody.name(), markdownToHtml(item.text.trimmed())));
            }
            break;
        case Thinking:
            updateThinkingRow(item.content, item);
            break;
        case System:
        case Summary:
        case Status:
        case Error:
            break;
        }
    }
    // Every answer was made again in the theme's font, set before this.
    m_refontPending = false;
}
