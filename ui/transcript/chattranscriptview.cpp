#include "ui/transcript/chattranscriptview.h"

#include "ui/chrome/touchscroll.h"
#include "ui/theme/thememanager.h"

#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Rows within this distance of the viewport keep their widgets.
constexpr int kWindowMargin = 700;
// Up to this many rows everything stays built.
constexpr int kAlwaysRealised = 23;
constexpr int kTailRealised = 10;
constexpr int kUnmeasuredHeight = 36;
// Rows outside the viewport itself (its margin, the last rows) built per
// event-loop turn; the rest follow in the next turns so a scroll never waits
// for a whole margin of answers to be built.
constexpr int kAheadBuildsPerTurn = 2;
constexpr int kStickSlack = 50;

const char *const kShellOutputProperty = "shellOutput";

QWidget *walkUp(QWidget *widget, std::initializer_list<QLatin1String> names)
{
    for (QWidget *w = widget; w; w = w->parentWidget()) {
        for (const QLatin1String &name : names) {
            if (w->objectName() == name)
                return w;
        }
    }
    return nullptr;
}

bool cursorOutside(QWidget *widget)
{
    return !widget->rect().contains(widget->mapFromGlobal(QCursor::pos()));
}

} // namespace

ChatTranscriptView::ChatTranscriptView(QWidget *parent)
    : QScrollArea(parent)
{
    setObjectName(QStringLiteral("chatTranscript"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    m_inner = new QWidget(this);
    m_inner->setObjectName(QStringLiteral("chatTranscriptInner"));
    m_inner->setMinimumWidth(0);
    m_inner->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    m_innerLayout = new QHBoxLayout(m_inner);
    m_innerLayout->setContentsMargins(0, 0, 0, 0);
    m_innerLayout->setSpacing(0);
    m_innerLayout->addStretch(0);

    m_column = new QWidget(m_inner);
    m_column->setObjectName(QStringLiteral("chatTranscriptColumn"));
    m_column->setMinimumWidth(0);
    m_column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_innerLayout->addWidget(m_column, 1);
    m_innerLayout->addStretch(0);
    m_columnLayout = new QVBoxLayout(m_column);
    m_columnLayout->setContentsMargins(11, 4, 11, 12);
    m_columnLayout->setSpacing(0);

    m_tailSpacer = new QWidget(m_column);
    m_tailSpacer->setObjectName(QStringLiteral("chatTailSpacer"));
    m_tailSpacer->setFixedHeight(0);
    m_tailSpacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_columnLayout->addWidget(m_tailSpacer);
    m_columnLayout->addStretch(1);
    setWidget(m_inner);

    m_jumpBottomButton = new QToolButton(this);
    m_jumpBottomButton->setObjectName(QStringLiteral("chatJumpBottom"));
    m_jumpBottomButton->setAutoRaise(true);
    m_jumpBottomButton->setCursor(Qt::PointingHandCursor);
    m_jumpBottomButton->setText(QStringLiteral("↓"));
    m_jumpBottomButton->setToolTip(tr("Scroll to bottom"));
    m_jumpBottomButton->setFixedSize(32, 32);
    m_jumpBottomButton->hide();
    connect(m_jumpBottomButton, &QToolButton::clicked, this, [this] { scrollToBottomIfNeeded(true); });

    TouchScroll::install(this);

    m_windowSyncTimer = new QTimer(this);
    m_windowSyncTimer->setSingleShot(true);
    m_windowSyncTimer->setInterval(16);
    connect(m_windowSyncTimer, &QTimer::timeout, this, &ChatTranscriptView::syncVisibleWindow);
    m_streamPaintTimer = new QTimer(this);
    m_streamPaintTimer->setSingleShot(true);
    m_streamPaintTimer->setInterval(32);
    connect(m_streamPaintTimer, &QTimer::timeout, this, &ChatTranscriptView::flushStreamPaint);
    m_spinnerTimer = new QTimer(this);
    m_spinnerTimer->setInterval(420);
    connect(m_spinnerTimer, &QTimer::timeout, this, &ChatTranscriptView::tickSpinners);

    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatTranscriptView::onScrollValueChanged);
    // Rows are appended before the column is laid out again, so the bottom
    // they should reach only exists once the range grows.
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        if (m_stickToBottom && verticalScrollBar()->value() != max)
            scrollToBottomIfNeeded(false);
    });

    if (ThemeManager *theme = ThemeManager::active())
        connect(theme, &ThemeManager::effectiveThemeChanged, this, &ChatTranscriptView::applyThemeColors);
}

const ChatTranscriptView::Item &ChatTranscriptView::itemAt(int index) const
{
    static const Item none;
    if (index < 0 || index >= m_items.size())
        return none;
    // A sub-agent row's streamed output reaches its payload when read.
    if (m_items.at(index).nestedShellDirty)
        writeBackTaskShell(const_cast<ChatTranscriptView *>(this)->m_items[index]);
    return m_items.at(index);
}

QString ChatTranscriptView::roleAt(int index) const
{
    if (index < 0 || index >= m_items.size())
        return {};
    switch (m_items.at(index).kind) {
    case User:
        return QStringLiteral("user");
    case Assistant:
        return QStringLiteral("assistant");
    case Tool:
        return QStringLiteral("tool");
    case System:
        return QStringLiteral("system");
    case Summary:
        return QStringLiteral("summary");
    case Status:
        return QStringLiteral("status");
    case Thinking:
        return QStringLiteral("thinking");
    case Error:
        return QStringLiteral("error");
    }
    return {};
}

QString ChatTranscriptView::textAt(int index) const
{
    return itemAt(index).text;
}

QString ChatTranscriptView::taskIdAt(int index) const
{
    return itemAt(index).taskId;
}

QString ChatTranscriptView::shellOutputAt(int index) const
{
    const Item &item = itemAt(index);
    return item.holder ? item.holder->property(kShellOutputProperty).toString() : QString();
}

QString ChatTranscriptView::toolCallIdAt(int index) const
{
    return itemAt(index).toolCallId;
}

bool ChatTranscriptView::isRunningAt(int index) const
{
    return itemAt(index).running;
}

bool ChatTranscriptView::isRestorableAt(int index) const
{
    return itemAt(index).checkpointRestorable;
}

QString ChatTranscriptView::turnErrorText() const
{
    if (m_errorIndex >= 0 && m_errorIndex < m_items.size() && m_items.at(m_errorIndex).kind == Error)
        return m_items.at(m_errorIndex).text;
    return {};
}

// ---- Items and holders ----

ChatTranscriptView::Item &ChatTranscriptView::appendHolderItem(Kind kind)
{
    auto *holder = new QWidget(m_column);
    holder->setObjectName(QStringLiteral("chatItemHolder"));
    auto *box = new QVBoxLayout(holder);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    // An empty holder is hidden but keeps its place: painting and scrolling
    // then skip the thousands of rows far from the viewport.
    QSizePolicy policy = holder->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    holder->setSizePolicy(policy);
    // Holders stand at their item's index, so the spacer is normally right
    // after the last one; the search is only the fallback.
    const int expected = int(m_items.size());
    QLayoutItem *slot = m_columnLayout->itemAt(expected);
    int at = slot && slot->widget() == m_tailSpacer ? expected : m_columnLayout->indexOf(m_tailSpacer);
    if (at < 0)
        at = qMax(0, m_columnLayout->count() - 1);
    m_columnLayout->insertWidget(at, holder);
    Item item;
    item.kind = kind;
    item.holder = holder;
    m_items.append(item);
    applyHolderSpacing(int(m_items.size()) - 1);
    return m_items.last();
}

QWidget *ChatTranscriptView::realizeContent(Item &item)
{
    switch (item.kind) {
    case User:
        return makeUserBubble(item);
    case Assistant:
        return item.streaming ? makeAssistantBlock(item.streamText, true) : makeAssistantBlock(item.text, false);
    case Tool:
        return makeToolRow(item);
    case Summary:
        return makeSummary(item.text);
    case Status:
        return makeStatusRow(item);
    case Thinking:
        return makeThinkingRow(item);
    case Error:
        return makeErrorRow(item);
    case System:
        break;
    }
    return makeSystem(item.text);
}

void ChatTranscriptView::applyHolderSpacing(int index)
{
    if (index < 0 || index >= m_items.size())
        return;
    const Item &item = m_items.at(index);
    auto *box = item.holder ? qobject_cast<QVBoxLayout *>(item.holder->layout()) : nullptr;
    if (!box)
        return;
    const Kind prev = index > 0 ? m_items.at(index - 1).kind : User;
    int top = 0;
    int bottom = 0;
    switch (item.kind) {
    case User:
        top = index == 0 ? 4 : 16;
        break;
    case Assistant:
        top = index > 0 && prev == User ? 10 : 8;
        bottom = 2;
        break;
    case Tool:
        top = index > 0 && prev == Tool ? 0 : index > 0 && prev == Assistant ? 6 : 8;
        break;
    case System:
        top = 8;
        break;
    case Summary:
        top = 12;
        bottom = 4;
        break;
    case Status:
        top = 8;
        bottom = 4;
        break;
    case Thinking:
        top = 6;
        bottom = 2;
        break;
    case Error:
        top = 10;
        bottom = 6;
        break;
    }
    box->setContentsMargins(0, top, 0, bottom);
}

void ChatTranscriptView::realize(int index)
{
    if (index < 0 || index >= m_items.size())
        return;
    Item &item = m_items[index];
    if ((item.realized && item.content) || !item.holder)
        return;
    item.holder->setMinimumHeight(0);
    item.holder->setMaximumHeight(QWIDGETSIZE_MAX);
    item.holder->show();
    // The maker may append to the list (it never does today), so the item is
    // looked up again afterwards.
    QWidget *content = realizeContent(item);
    Item &again = m_items[index];
    again.content = content;
    if (content && again.holder->layout()) {
        again.holder->layout()->addWidget(content);
        content->show();
    }
    if (again.kind == Assistant && content)
        again.browser = content->findChild<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
    again.realized = true;
}

// Every maker's append ends here. Building each appended row at once made a
// restored conversation of thousands of rows build every answer browser and
// code card only for the window sync to drop them again; past the always-built
// count a row the window rules would not keep waits as a holder of its known
// or estimated height for the sync, which builds what is near the viewport.
QWidget *ChatTranscriptView::realizeAppended(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    const int count = int(m_items.size());
    const Item &item = m_items.at(index);
    // A new last row seen while following the bottom is built at once so it
    // can fade in.
    const bool fading = m_motionEnabled && m_stickToBottom && index == count - 1;
    const bool now = count <= kAlwaysRealised || item.streaming || item.running || item.kind == Status
                     || item.kind == Error || fading;
    if (now) {
        realize(index);
        QWidget *content = m_items.at(index).content;
        fadeIn(content);
        return content;
    }
    Item &waiting = m_items[index];
    if (waiting.holder && !waiting.content) {
        waiting.realized = false;
        waiting.holder->setFixedHeight(waiting.cachedHeight > 0 ? waiting.cachedHeight : kUnmeasuredHeight);
        waiting.holder->hide();
    }
    scheduleWindowSync();
    return nullptr;
}

void ChatTranscriptView::unrealize(int index)
{
    if (index < 0 || index >= m_items.size())
        return;
    Item &item = m_items[index];
    if (!item.realized || !item.content || !item.holder || item.streaming || item.running || item.kind == Status
        || item.kind == Error)
        return;
    const QMargins margins = item.holder->layout() ? item.holder->layout()->contentsMargins() : QMargins();
    item.cachedHeight = qMax(20, item.content->height() + margins.top() + margins.bottom());
    item.browser = nullptr;
    item.content->hide();
    item.content->deleteLater();
    item.content = nullptr;
    item.holder->setFixedHeight(item.cachedHeight);
    item.holder->hide();
    item.realized = false;
}

void ChatTranscriptView::scheduleWindowSync()
{
    m_windowSyncTimer->start(16);
}

void ChatTranscriptView::syncVisibleWindow()
{
    const int count = int(m_items.size());
    if (count <= kAlwaysRealised) {
        for (int i = 0; i < count; ++i)
            realize(i);
        return;
    }
    const QScrollBar *bar = verticalScrollBar();
    const int top = bar ? bar->value() : 0;
    const int vh = viewport() ? viewport()->height() : 400;
    const int low = top - kWindowMargin;
    const int high = top + vh + kWindowMargin;
    int y = 0;
    int ahead = kAheadBuildsPerTurn;
    bool unfinished = false;
    // Each row shown or hidden would lay the whole column out again; one
    // pass after the walk does for all of them.
    m_columnLayout->setEnabled(false);
    for (int i = 0; i < count; ++i) {
        const Item &item = m_items.at(i);
        int h = item.realized && item.holder ? item.holder->height() : item.cachedHeight;
        if (!(item.realized && item.holder) && item.cachedHeight < 1)
            h = kUnmeasuredHeight;
        const bool keep = item.streaming || item.running || i >= count - kTailRealised || (y + h >= low && high >= y);
        const bool shown = y + h >= top && top + vh >= y;
        if (keep && !item.content && !shown && ahead <= 0) {
            unfinished = true;
        } else if (keep) {
            if (!item.content && !shown)
                --ahead;
            realize(i);
        } else {
            unrealize(i);
        }
        const Item &now = m_items.at(i);
        if (now.realized && now.holder)
            y += qMax(h, now.holder->sizeHint().height());
        else
            y += now.cachedHeight > 0 ? qMax(h, now.cachedHeight) : h;
    }
    m_columnLayout->setEnabled(true);
    m_columnLayout->invalidate();
    if (unfinished)
        m_windowSyncTimer->start(0);
}

void ChatTranscriptView::removeItemAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return;
    QWidget *holder = m_items.at(index).holder;
    if (holder) {
        m_columnLayout->removeWidget(holder);
        holder->hide();
        holder->deleteLater();
    }
    m_items.removeAt(index);
    // The inline editor's row moves like the others: left behind, a later
    // cancel would act on whatever row took its place.
    for (int *remembered : {&m_streamIndex, &m_statusIndex, &m_thinkingIndex, &m_errorIndex, &m_editingIndex}) {
        if (*remembered == index)
            *remembered = -1;
        else if (*remembered > index)
            --*remembered;
    }
}

void ChatTranscriptView::clear()
{
    hideAgentStatus();
    for (const Item &item : std::as_const(m_items)) {
        if (!item.holder)
            continue;
        m_columnLayout->removeWidget(item.holder);
        item.holder->hide();
        item.holder->deleteLater();
    }
    m_items.clear();
    m_thinkingStartedMs = 0;
    m_streamIndex = -1;
    m_statusIndex = -1;
    m_thinkingIndex = -1;
    m_errorIndex = -1;
    // No row is left to edit, nor to pair with checkpoints still being read.
    m_editingIndex = -1;
    ++m_checkpointRefreshGeneration;
    m_statusText.clear();
    m_turnGenerating = false;
    m_tailSpacer->setFixedHeight(0);
    m_spinnerTimer->stop();
    m_streamPaintTimer->stop();
    stopSpinnerPulse();
    updateJumpBottomButton();
}

// ---- Column geometry ----

int ChatTranscriptView::columnPadFor(int width) const
{
    if (width < 400)
        return 8;
    if (width < 640)
        return 12;
    return 16;
}

int ChatTranscriptView::columnWidthFor(int width) const
{
    const int pad2 = 2 * columnPadFor(width);
    if (pad2 >= width)
        return width <= 0 ? 1 : width;
    if (m_columnMaxWidth > 0 && m_columnMaxWidth < width - pad2)
        return m_columnMaxWidth;
    return width - pad2;
}

void ChatTranscriptView::relayoutColumn()
{
    if (m_inRelayout || !m_column || !viewport() || !m_columnLayout || viewport()->width() <= 15)
        return;
    m_inRelayout = true;
    const int w = viewport()->width();
    const int pad = columnPadFor(w);
    const int cw = columnWidthFor(w);
    const int oldWidth = m_columnWidth;
    m_columnWidth = cw;
    const QMargins margins = m_columnLayout->contentsMargins();
    if (margins.left() != pad || margins.right() != pad)
        m_columnLayout->setContentsMargins(pad, 4, pad, 12);
    const bool fill = cw >= w - 2 * pad || m_columnMaxWidth < 1;
    m_innerLayout->setStretch(0, fill ? 0 : 1);
    m_innerLayout->setStretch(1, fill ? 1 : 0);
    m_innerLayout->setStretch(2, fill ? 0 : 1);
    if (fill) {
        m_column->setMinimumWidth(0);
        m_column->setMaximumWidth(QWIDGETSIZE_MAX);
        m_column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    } else if (m_column->width() != cw || m_column->minimumWidth() != cw || m_column->maximumWidth() != cw) {
        m_column->setFixedWidth(cw);
    }
    for (Item &item : m_items) {
        if (cw != oldWidth && !item.content)
            item.cachedHeight = 0;
        if (!item.content)
            continue;
        if (item.kind == User)
            applyUserBubbleMetrics(item.content, m_columnWidth);
        const auto browsers = item.content->findChildren<QTextBrowser *>();
        for (QTextBrowser *browser : browsers)
            fitBrowser(browser);
        if (auto *browser = qobject_cast<QTextBrowser *>(item.content))
            fitBrowser(browser);
        const auto terminals = item.content->findChildren<QPlainTextEdit *>(QStringLiteral("chatToolTerminal"));
        for (QPlainTextEdit *terminal : terminals) {
            if (terminal->isVisible())
                fitTerminal(terminal);
        }
    }
    m_inRelayout = false;
    scheduleWindowSync();
}

void ChatTranscriptView::setColumnMaxWidth(int width)
{
    const int w = qMax(0, width);
    if (w == m_columnMaxWidth)
        return;
    m_columnMaxWidth = w;
    relayoutColumn();
}

void ChatTranscriptView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    relayoutColumn();
    syncTailSpacer();
    updateJumpBottomButton();
}

// ---- Tail spacer and the bottom ----

int ChatTranscriptView::cursorTailSpacerHeight(int viewportHeight)
{
    if (viewportHeight <= 0)
        return 0;
    return qBound(80, qRound(viewportHeight * 0.2), 240);
}

void ChatTranscriptView::syncTailSpacer()
{
    const int target = m_turnGenerating && viewport() ? cursorTailSpacerHeight(viewport()->height()) : 0;
    if (m_tailSpacer->height() != target || m_tailSpacer->minimumHeight() != target)
        m_tailSpacer->setFixedHeight(target);
}

void ChatTranscriptView::setTurnGenerating(bool generating)
{
    if (generating == m_turnGenerating) {
        if (generating)
            syncTailSpacer();
        return;
    }
    m_turnGenerating = generating;
    syncTailSpacer();
    if (generating)
        scrollToBottomIfNeeded(true);
    updateJumpBottomButton();
}

void ChatTranscriptView::onScrollValueChanged(int value)
{
    const QScrollBar *bar = verticalScrollBar();
    m_stickToBottom = value >= bar->maximum() - kStickSlack;
    updateJumpBottomButton();
    scheduleWindowSync();
}

void ChatTranscriptView::scrollToBottomIfNeeded(bool force)
{
    QScrollBar *bar = verticalScrollBar();
    if ((!force && !m_stickToBottom) || !bar)
        return;
    const int max = bar->maximum();
    const int v = bar->value();
    const int distance = max - v;
    if (m_motionEnabled && force && distance >= 13 && distance <= 419) {
        auto *animation = new QPropertyAnimation(bar, "value", bar);
        animation->setDuration(120);
        animation->setStartValue(v);
        animation->setEndValue(max);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        bar->setValue(max);
    }
    m_stickToBottom = true;
    updateJumpBottomButton();
}

void ChatTranscriptView::updateJumpBottomButton()
{
    if (!m_jumpBottomButton || !viewport())
        return;
    const QScrollBar *bar = verticalScrollBar();
    if (m_stickToBottom || !bar) {
        m_jumpBottomButton->hide();
        return;
    }
    if (bar->maximum() <= 0) {
        m_jumpBottomButton->hide();
        return;
    }
    const QRect port = viewport()->geometry();
    const int x = qMax(0, port.x() + (port.width() - m_jumpBottomButton->width()) / 2);
    const int y = qMax(0, port.y() + port.height() - m_jumpBottomButton->height() - 12);
    m_jumpBottomButton->move(x, y);
    m_jumpBottomButton->show();
    m_jumpBottomButton->raise();
}

// ---- Clicks and hover shared by every row ----

bool ChatTranscriptView::eventFilter(QObject *watched, QEvent *event)
{
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget)
        return QScrollArea::eventFilter(watched, event);
    const auto glassRow = [widget] {
        return walkUp(widget, {QLatin1String("chatToolRow"), QLatin1String("chatThinkRow")});
    };
    switch (event->type()) {
    case QEvent::Resize:
        if (widget->objectName() == QLatin1String("chatUserBubble")) {
            if (QWidget *wrap = walkUp(widget, {QLatin1String("chatUserWrap")}))
                positionUserActionOverlay(wrap);
        }
        break;
    case QEvent::Enter:
    case QEvent::HoverEnter:
        if (QWidget *wrap = walkUp(widget, {QLatin1String("chatUserWrap")}))
            setUserActionsVisible(wrap, true);
        if (QWidget *row = glassRow()) {
            row->setProperty("glassHover", true);
            syncGlassChevron(row);
            syncSubagentActions(row);
        }
        break;
    case QEvent::Leave:
    case QEvent::HoverLeave:
        if (QWidget *wrap = walkUp(widget, {QLatin1String("chatUserWrap")})) {
            if (cursorOutside(wrap))
                setUserActionsVisible(wrap, false);
        }
        if (QWidget *row = glassRow()) {
            if (cursorOutside(row)) {
                row->setProperty("glassHover", false);
                syncGlassChevron(row);
                syncSubagentActions(row);
            }
        }
        break;
    case QEvent::MouseButtonRelease: {
        if (walkUp(widget, {QLatin1String("chatToolCancel"), QLatin1String("chatToolOpenChild")}))
            return false;
        const QVariant openPath = widget->property("openPath");
        if (openPath.isValid()) {
            emitFileOpen(openPath.toString());
            return true;
        }
        QWidget *row = glassRow();
        if (!row)
            break;
        if (row->objectName() == QLatin1String("chatToolRow")) {
            const QString child = row->property("childConversationId").toString();
            if ((widget->objectName() == QLatin1String("chatToolVerb")
                 || widget->objectName() == QLatin1String("chatToolDetail"))
                && !child.isEmpty()) {
                emit openChildAgentRequested(child);
                return true;
            }
            QWidget *body = row->findChild<QWidget *>(QStringLiteral("chatToolBody"));
            if (!body)
                return false;
            if (body->isVisible()) {
                setToolExpanded(row, false, true);
                return true;
            }
            if (!row->property("expandable").toBool())
                return false;
            setToolExpanded(row, true, true);
            return true;
        }
        QWidget *body = row->findChild<QWidget *>(QStringLiteral("chatThinkBody"));
        if (!body)
            break;
        const bool expanded = !body->isVisible();
        body->setVisible(expanded);
        if (auto *chevron = row->findChild<QToolButton *>(QStringLiteral("chatThinkChevron")))
            applyChevronIcon(chevron, expanded);
        syncGlassChevron(row);
        return true;
    }
    default:
        break;
    }
    return QScrollArea::eventFilter(watched, event);
}
