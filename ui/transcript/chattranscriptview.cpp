#include "ui/transcript/chattranscriptview.h"

#include "ui/chrome/touchscroll.h"
#include "ui/theme/accessiblenames.h"
#include "ui/theme/thememanager.h"
#include "ui/transcript/chatcolumnlayout.h"
#include "ui/transcript/chatfilechangecard.h"
#include "ui/transcript/toolrowparts.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextBrowser>
#include <QTextTable>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

namespace {

// Rows within this distance of the viewport keep their widgets.
constexpr int kWindowMargin = 700;
// Up to this many rows everything stays built.
constexpr int kAlwaysRealised = 23;
constexpr int kTailRealised = 10;
constexpr int kUnmeasuredHeight = 36;
// A built row is dropped only this much further out than the margin, so a
// small scroll back does not rebuild what was just dropped.
constexpr int kDropSlack = 500;
constexpr int kDropsPerTurn = 1;
// Longer than painting a viewport takes: a shorter wait fell due while the
// scroll's frame was still painting and ran in the same turn.
constexpr int kScrollSyncDelayMs = 5;
// Building rows outside the viewport stops for the turn once this is spent.
constexpr qint64 kTurnBudgetNs = 600'000;
constexpr int kStickSlack = 50;

// A new widget posts itself a polish, which would style all of a row built
// out of sight in whatever next turn comes, a painting one too; the window
// styles the row in steps of its own instead.
void holdPolish(QWidget *root)
{
    QCoreApplication::removePostedEvents(root, QEvent::PolishRequest);
    for (QWidget *widget : root->findChildren<QWidget *>())
        QCoreApplication::removePostedEvents(widget, QEvent::PolishRequest);
}

bool showsTerminal(const QString &tool)
{
    using ChatToolView::Family;
    const Family family = ChatToolView::familyOf(tool);
    return family == Family::Shell || family == Family::Await || family == Family::Task;
}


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

// The scrolled sheet draws all of its background itself, so Qt moves it by
// copying what is on screen and draws only the strip that comes into view;
// a sheet that may show through had the whole view drawn again at each
// step, which a streamed answer takes every frame.
class TranscriptSheet final : public QWidget {
public:
    explicit TranscriptSheet(QWidget *parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        QColor base = palette().color(QPalette::Window);
        base.setAlpha(255);
        painter.fillRect(event->rect(), base);
        QStyleOption option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    }
};

// Over a long history a scroll step or a row built at its real height moves
// the handle by less than a pixel, yet a repaint of the bar cost about as
// much as the rows that came into view: the bar repaints only when what it
// draws changes, and then draws its groove from a kept picture, the style
// drawing only the handle and the arrows. The picture is taken with those
// left out: the pages either side of the handle look alike in every theme
// we ship, and the arrows, which may show the ends reached, are small. The
// groove is the costly part (a gradient and lines the length of the bar,
// which the raster engine hands to worker threads and waits for), so
// reaching an end must not redraw it.
class TranscriptScrollBar final : public QScrollBar {
public:
    using QScrollBar::QScrollBar;

protected:
    void sliderChange(SliderChange change) override
    {
        if ((change == SliderValueChange || change == SliderRangeChange) && m_painted && looks() == m_looks
            && !style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this))
            return;
        QScrollBar::sliderChange(change);
    }

    void paintEvent(QPaintEvent *event) override
    {
        m_looks = looks();
        m_painted = true;
        // Under the mouse the style shows hover and press states only the
        // base class knows.
        if (underMouse() || isSliderDown()) {
            QScrollBar::paintEvent(event);
            return;
        }
        QStyleOptionSlider option;
        initStyleOption(&option);
        option.subControls = QStyle::SC_All;
        const qreal ratio = devicePixelRatioF();
        const BackKey key{size(), ratio, int(option.state), palette().cacheKey(), m_looks.empty};
        const QStyle::SubControls live = QStyle::SC_ScrollBarSlider | QStyle::SC_ScrollBarSubLine
            | QStyle::SC_ScrollBarAddLine | QStyle::SC_ScrollBarFirst | QStyle::SC_ScrollBarLast;
        if (!(key == m_backKey) || m_back.isNull()) {
            QPixmap back((QSizeF(size()) * ratio).toSize());
            back.setDevicePixelRatio(ratio);
            back.fill(Qt::transparent);
            QPainter painter(&back);
            QStyleOptionSlider groove = option;
            groove.subControls = QStyle::SubControls(QStyle::SC_All) & ~live;
            style()->drawComplexControl(QStyle::CC_ScrollBar, &groove, &painter, this);
            painter.end();
            m_back = back;
            m_backKey = key;
        }
        QPainter painter(this);
        painter.drawPixmap(0, 0, m_back);
        option.subControls = live;
        style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
    }

    void changeEvent(QEvent *event) override
    {
        m_painted = false;
        m_back = QPixmap();
        QScrollBar::changeEvent(event);
    }

private:
    struct Looks {
        QRect handle;
        bool atMinimum = false;
        bool atMaximum = false;
        bool empty = false;
        bool operator==(const Looks &) const = default;
    };

    [[nodiscard]] Looks looks() const
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
                value() == minimum(), value() == maximum(), minimum() == maximum()};
    }

    struct BackKey {
        QSize size;
        qreal ratio = 0;
        int state = 0;
        qint64 palette = 0;
        bool empty = false;
        bool operator==(const BackKey &) const = default;
    };

    Looks m_looks;
    bool m_painted = false;
    // The groove without handle and arrows, which only a change of size,
    // state or palette redraws.
    QPixmap m_back;
    BackKey m_backKey;
};

} // namespace

ChatTranscriptView::ChatTranscriptView(QWidget *parent)
    : QScrollArea(parent)
{
    AccessibleNames::install();
    followScreenReaders();
    for (qint64 *kind : m_buildCostNs)
        std::fill(kind, kind + int(BuildStep::Count), 1'000'000);
    setObjectName(QStringLiteral("chatTranscript"));
    // The reader lands on the view itself, which shows no words of its own.
    setAccessibleName(tr("Conversation"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBar(new TranscriptScrollBar(Qt::Vertical, this));
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    m_inner = new TranscriptSheet(this);
    m_inner->setObjectName(QStringLiteral("chatTranscriptInner"));
    m_inner->setMinimumWidth(0);
    m_inner->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    m_inner->setAttribute(Qt::WA_StaticContents);
    m_innerLayout = new QHBoxLayout(m_inner);
    m_innerLayout->setContentsMargins(0, 0, 0, 0);
    m_innerLayout->setSpacing(0);
    m_innerLayout->addStretch(0);

    m_column = new QWidget(m_inner);
    m_column->setObjectName(QStringLiteral("chatTranscriptColumn"));
    m_column->setMinimumWidth(0);
    m_column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_column->setAttribute(Qt::WA_StaticContents);
    // It lies on the sheet, which the theme gives the same background: drawn
    // again, every frame of a stream filled the column twice.
    m_column->setAttribute(Qt::WA_NoSystemBackground);
    m_innerLayout->addWidget(m_column, 1);
    m_innerLayout->addStretch(0);
    m_columnLayout = new ChatColumnLayout(m_column);
    m_columnLayout->setContentsMargins(11, 4, 11, 12);
    m_columnLayout->setSpacing(0);

    m_tailSpacer = new QWidget(m_column);
    m_tailSpacer->setObjectName(QStringLiteral("chatTailSpacer"));
    m_tailSpacer->setFixedHeight(0);
    m_tailSpacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_columnLayout->addWidget(m_tailSpacer);
    m_parking = new QWidget(m_column);
    m_parking->setObjectName(QStringLiteral("chatHeldRows"));
    m_parking->hide();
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
    m_streamPaintTimer->setObjectName(QStringLiteral("chatStreamPaint"));
    m_streamPaintTimer->setSingleShot(true);
    m_streamPaintTimer->setInterval(kStreamPaintMs);
    connect(m_streamPaintTimer, &QTimer::timeout, this, &ChatTranscriptView::flushStreamPaint);
    // A few runs a step: pinning all of a long table at once held the
    // window for the time it took to lay all of it out.
    m_tablePinTimer = new QTimer(this);
    m_tablePinTimer->setObjectName(QStringLiteral("chatTablePins"));
    m_tablePinTimer->setSingleShot(true);
    m_tablePinTimer->setInterval(0);
    connect(m_tablePinTimer, &QTimer::timeout, this, [this] {
        if (m_build.table)
            pinWaitingRuns(m_build.table->document(), QRectF(), 2);
    });
    m_discardTimer = new QTimer(this);
    m_discardTimer->setSingleShot(true);
    m_discardTimer->setInterval(0);
    connect(m_discardTimer, &QTimer::timeout, this, [this] {
        constexpr int kDiscardedPerTurn = 64;
        for (int n = 0; n < kDiscardedPerTurn && !m_discarded.isEmpty(); ++n)
            delete m_discarded.takeLast().data();
        if (!m_discarded.isEmpty())
            m_discardTimer->start();
    });
    m_spinnerTimer = new QTimer(this);
    m_spinnerTimer->setInterval(420);
    connect(m_spinnerTimer, &QTimer::timeout, this, &ChatTranscriptView::tickSpinners);

    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatTranscriptView::onScrollValueChanged);
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { m_heldPlace = -1; });
    // Rows are appended before the column is laid out again, so the bottom
    // they should reach only exists once the range grows.
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        if (m_heldPlace >= 0) {
            if (max >= m_heldPlace)
                verticalScrollBar()->setValue(std::exchange(m_heldPlace, -1));
            return;
        }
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
    return itemAt(index).shellOutput.text();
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
    // A new row waits as a place in the column, held at the height rows of
    // its kind have, until it is built: a restored history of thousands of
    // rows then costs a gap each, and no widget (under the application's
    // style sheet even an empty one costs kilobytes). Places stand at the
    // item's index, the tail spacer after the last one.
    const int estimate = heightEstimate(kind);
    m_columnLayout->insertHeldPlace(int(m_items.size()), estimate);
    Item item;
    item.kind = kind;
    m_items.append(item);
    return m_items.last();
}

// The widget a row is built in: made when the row is first built, parked
// outside the column at the row's held height until it goes in.
QWidget *ChatTranscriptView::ensureHolder(int index)
{
    Item &item = m_items[index];
    if (item.holder)
        return item.holder;
    auto *holder = new QWidget(m_parking);
    holder->setObjectName(QStringLiteral("chatItemHolder"));
    // It draws nothing of its own: a row that grows (a streamed answer, every
    // frame) has only the room it gained drawn, not all of it again.
    holder->setAttribute(Qt::WA_StaticContents);
    holder->hide();
    auto *box = new QVBoxLayout(holder);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    holder->setFixedHeight(qMax(0, m_columnLayout->heightAt(index, rowWidth())));
    item.holder = holder;
    applyHolderSpacing(index);
    return holder;
}

QWidget *ChatTranscriptView::realizeContent(Item &item)
{
    switch (item.kind) {
    case User:
        return makeUserBubble(item);
    case Assistant:
        // Only the open stream fills its block as it comes; a row left
        // streaming by a newer stream shows what it got.
        if (item.streaming && ((m_streamIndex >= 0 && &item == &m_items[m_streamIndex]) || isWaitingStream(item)))
            return makeAssistantBlock(item.streamText, true);
        return makeAssistantBlock(item.streaming ? item.streamText : item.text, false);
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

void ChatTranscriptView::realize(int index, bool onePiece)
{
    if (index < 0 || index >= m_items.size())
        return;
    if (m_items.at(index).realized && m_items.at(index).content)
        return;
    ensureHolder(index);
    Item &item = m_items[index];
    // A finished answer built from the window grows a piece per turn out of
    // sight; the row keeps its place until the block is whole.
    if (onePiece && item.kind == Assistant && !item.streaming) {
        if (!addAnswerPiece(item))
            return;
        if (!item.styled) {
            item.styled = true;
            item.holder->ensurePolished();
            return;
        }
    }
    if (onePiece && item.kind != Assistant && !prepareOutOfSight(index))
        return;
    // Into the layout before the column: taking a widget from a parent with
    // a layout would search that whole layout for it first.
    m_columnLayout->putWidget(index, item.holder);
    item.holder->setMinimumHeight(0);
    item.holder->setMaximumHeight(QWIDGETSIZE_MAX);
    item.holder->show();
    QWidget *content = item.content;
    const bool prepared = content != nullptr;
    // Built in its holder: adding a finished row to it would reparent, and
    // so restyle, every widget the row has.
    const QScopedValueRollback<QWidget *> building(m_buildParent, item.holder);
    if (prepared) {
        // Shown before the window got to its fill: filled now.
        if (item.kind == Tool && !item.filled) {
            item.filled = true;
            fillToolRow(content, item);
        }
        if (item.kind == Tool)
            addLaterCards(content, item);
    } else if (item.partial) {
        completeAnswer(item);
        content = std::exchange(item.partial, nullptr);
    } else {
        content = realizeContent(item);
    }
    // The maker may append to the list (it never does today), so the item is
    // looked up again afterwards.
    Item &again = m_items[index];
    again.content = content;
    if (content && again.holder->layout()) {
        if (!prepared)
            again.holder->layout()->addWidget(content);
        content->show();
    }
    if (again.kind == Assistant && content)
        again.browser = content->findChild<QTextBrowser *>(QStringLiteral("chatAssistantBody"));
    again.realized = true;
    again.warmed = !onePiece;
}

// A row the window builds takes turns of its own, none of them longer than a
// scroll step of a plain list: its widgets made, then styled (the
// application's style sheet matched against each), a tool row's output view
// then made and styled, the row filled, its change cards made and styled
// next, and last shown. Until then its place in the column holds its height. The holder already stands in the column's widget,
// hidden and outside its layout, so nothing is restyled when it goes in, and
// a row updated meanwhile updates the widgets that will be shown.
bool ChatTranscriptView::prepareOutOfSight(int index)
{
    Item &item = m_items[index];
    switch (nextBuildStep(item)) {
    case BuildStep::Make: {
        QWidget *holder = item.holder;
        standAside(holder);
        const QScopedValueRollback<QWidget *> building(m_buildParent, holder);
        QWidget *content = item.kind == Tool ? makeToolRow(item, false) : realizeContent(item);
        Item &again = m_items[index];
        again.content = content;
        again.styled = false;
        again.filled = again.kind != Tool;
        again.realized = false;
        if (content && holder->layout())
            holder->layout()->addWidget(content);
        holdPolish(holder);
        return !content;
    }
    case BuildStep::Style:
        item.styled = true;
        item.holder->ensurePolished();
        item.content->ensurePolished();
        return false;
    case BuildStep::Terminal:
        if (QWidget *terminal = ensureToolTerminal(item.content))
            holdPolish(terminal);
        return false;
    case BuildStep::StyleTerminal:
        ToolRowParts::child<QWidget>(item.content, "chatToolTerminal")->ensurePolished();
        return false;
    case BuildStep::Fill: {
        item.filled = true;
        const QScopedValueRollback<bool> later(m_cardsLater, true);
        fillToolRow(item.content, item);
        return false;
    }
    case BuildStep::Cards:
        if (QWidget *cards = addLaterCards(item.content, item)) {
            holdPolish(cards);
            item.content->setProperty("cardsUnstyled", true);
        }
        return false;
    case BuildStep::StyleCards:
        item.content->setProperty("cardsUnstyled", QVariant());
        if (auto *cards = ToolRowParts::child<QWidget>(item.content, "chatToolCards")) {
            for (QWidget *card : cards->findChildren<ChatFileChangeCard *>(Qt::FindDirectChildrenOnly))
                card->ensurePolished();
        }
        return false;
    case BuildStep::Show:
    case BuildStep::Answer:
    case BuildStep::Warm:
    case BuildStep::Count:
        break;
    }
    return true;
}

ChatTranscriptView::BuildStep ChatTranscriptView::nextBuildStep(const Item &item) const
{
    if (item.realized && item.content && !item.warmed)
        return BuildStep::Warm;
    if (item.kind == Assistant)
        return BuildStep::Answer;
    if (!item.content)
        return BuildStep::Make;
    if (item.realized)
        return BuildStep::Show;
    // Styled parent first: a widget polished before its parent resolves its
    // font against the parent's unstyled one.
    if (!item.styled)
        return BuildStep::Style;
    if (item.kind == Tool && !item.filled) {
        const QWidget *terminal = ToolRowParts::child<QWidget>(item.content, "chatToolTerminal");
        if (!terminal && showsTerminal(item.name))
            return BuildStep::Terminal;
        if (terminal && !terminal->testAttribute(Qt::WA_WState_Polished))
            return BuildStep::StyleTerminal;
    }
    if (!item.filled)
        return BuildStep::Fill;
    if (item.content->property("cardsLater").toBool())
        return BuildStep::Cards;
    if (item.content->property("cardsUnstyled").toBool())
        return BuildStep::StyleCards;
    return BuildStep::Show;
}

// An empty holder moves into the column's widget, hidden and outside its
// layout: what is built in it later is styled there once.
void ChatTranscriptView::standAside(QWidget *holder)
{
    if (holder->parentWidget() != m_column)
        holder->setParent(m_column);
    holder->hide();
}

// A row built out of sight that is not wanted any more, or carries the old
// theme's colours: the window builds it again when it comes near.
void ChatTranscriptView::dropOutOfSight(Item &item)
{
    if (!item.content || item.realized)
        return;
    item.content = nullptr;
    item.browser = nullptr;
    item.styled = false;
    if (QWidget *holder = std::exchange(item.holder, nullptr)) {
        holder->hide();
        holder->deleteLater();
    }
}

// A half-built row and a row built out of sight, both made with what no
// longer holds (words, colours): the window builds them again.
void ChatTranscriptView::dropStale(Item &item)
{
    if (item.partial) {
        item.partial->deleteLater();
        item.partial = nullptr;
        item.pieces.clear();
    }
    dropOutOfSight(item);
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
    if (!waiting.content) {
        waiting.realized = false;
        parkHolder(index, waiting.cachedHeight > 0 ? waiting.cachedHeight : heightEstimate(waiting.kind));
    }
    scheduleWindowSync();
    return nullptr;
}

// A dropped row leaves a gap of its height in the column and its empty
// holder waits, hidden, outside it: the column's own children stay the few
// rows near the viewport, so painting, hit tests and showing a widget never
// walk the whole history.
void ChatTranscriptView::parkHolder(int index, int height)
{
    QWidget *holder = m_items.at(index).holder;
    if (!holder) {
        m_columnLayout->holdPlace(index, height);
        return;
    }
    holder->setFixedHeight(height);
    holder->hide();
    m_columnLayout->holdPlace(index, height);
    // One with a row being built in it stays: moved, all of it is restyled.
    const Item &item = m_items.at(index);
    if (!item.partial && !item.content && holder->parentWidget() != m_parking)
        holder->setParent(m_parking);
}

void ChatTranscriptView::unrealize(int index)
{
    if (index < 0 || index >= m_items.size())
        return;
    Item &item = m_items[index];
    if (item.partial) {
        item.partial->deleteLater();
        item.partial = nullptr;
        item.pieces.clear();
        // A block started out of sight had a holder made for it alone.
        if (!item.content && item.holder) {
            m_items[index].holder->deleteLater();
            m_items[index].holder = nullptr;
            return;
        }
    }
    if (item.content && !item.realized) {
        dropOutOfSight(item);
        return;
    }
    if (!item.realized || !item.content || !item.holder || !droppable(index))
        return;
    const QMargins margins = item.holder->layout() ? item.holder->layout()->contentsMargins() : QMargins();
    item.cachedHeight = qMax(20, item.content->height() + margins.top() + margins.bottom());
    item.browser = nullptr;
    item.content = nullptr;
    item.realized = false;
    // The place keeps the height; the widget goes with its content where it
    // stands: moving a built row to another parent would restyle every
    // widget in it under the application's style sheet only to delete it.
    QWidget *holder = std::exchange(item.holder, nullptr);
    parkHolder(index, item.cachedHeight);
    holder->hide();
    holder->deleteLater();
}

void ChatTranscriptView::scheduleWindowSync()
{
    m_windowSyncTimer->start(16);
}

// Busy rows, the message being edited, the row holding the keyboard focus
// and the answer holding the newest selection stay built: dropping them
// would lose live state, an unsent edit or the selection, or move the focus
// to another row and scroll the view after it.
bool ChatTranscriptView::droppable(int index) const
{
    const Item &item = m_items.at(index);
    if (item.streaming || item.running || item.kind == Status || item.kind == Error || index == m_editingIndex)
        return false;
    const QWidget *focus = QApplication::focusWidget();
    if (focus && item.content && item.content->isAncestorOf(focus))
        return false;
    return !(m_selectedPiece && item.content && item.content->isAncestorOf(m_selectedPiece));
}

void ChatTranscriptView::noteSelection(QWidget *piece, bool selected)
{
    if (selected)
        m_selectedPiece = piece;
    else if (m_selectedPiece == piece)
        m_selectedPiece = nullptr;
}

// One pass of the window: rows in the viewport are built at once, rows
// within the margin nearest first while the turn's budget lasts, and rows
// far past the margin dropped, farthest first, a few per turn. What is left
// waits for the next turn, so a scroll never waits for a whole margin of
// answers to be built or freed.
void ChatTranscriptView::syncVisibleWindow()
{
    const int count = int(m_items.size());
    if (count <= kAlwaysRealised) {
        for (int i = 0; i < count; ++i)
            realize(i);
        return;
    }
    QElapsedTimer clock;
    clock.start();
    const QScrollBar *bar = verticalScrollBar();
    const int top = bar ? bar->value() : 0;
    const int bottom = top + (viewport() ? viewport()->height() : 400);
    const int width = rowWidth();
    struct Row {
        int index;
        int distance;
    };
    QList<Row> ahead;
    QList<Row> away;
    int y = m_columnLayout->contentsMargins().top();
    for (int i = 0; i < count; ++i) {
        Item &item = m_items[i];
        int h = qMax(0, m_columnLayout->heightAt(i, width));
        // A row never built below the viewport waits at the height rows of
        // its kind turned out to have, so building it later hardly moves
        // the scroll range; rows above are left alone, that would move the
        // view.
        if (!item.content && item.cachedHeight < 1 && y > bottom) {
            const int guess = heightEstimate(item.kind);
            if (qAbs(guess - h) > qMax(8, guess / 8)) {
                parkHolder(i, guess);
                h = guess;
            }
        }
        const int distance = y + h < top ? top - (y + h) : y > bottom ? y - bottom : 0;
        const bool pinned = !droppable(i) || i >= count - kTailRealised;
        // A row built in an earlier turn has been laid out since: its
        // height feeds the estimate rows never built wait at.
        if (item.content && item.realized && !item.measured && !pinned) {
            m_measuredHeight[item.kind] += h;
            ++m_measuredRows[item.kind];
            item.measured = true;
        }
        if (!item.content || !item.realized) {
            if (pinned || distance <= kWindowMargin)
                ahead.append({i, distance});
            else if ((item.partial || item.content) && distance > kWindowMargin + kDropSlack)
                away.append({i, distance});
        } else if (!item.warmed && distance > 0 && distance <= kWindowMargin) {
            ahead.append({i, distance});
        } else if (!item.warmed && distance == 0) {
            // In the viewport it gets its first paint there.
            item.warmed = true;
        } else if (!pinned && distance > kWindowMargin + kDropSlack) {
            away.append({i, distance});
        }
        y += h;
    }
    if (ahead.isEmpty() && away.isEmpty())
        return;
    // Each row shown or hidden would lay the column out again; one pass
    // after the sync does for all of them.
    m_columnLayout->setEnabled(false);
    bool unfinished = false;
    bool moved = false;
    // Freeing a far row and building one alternate while both are wanted:
    // a long scroll neither piles up built rows behind it nor pays for both
    // in one turn.
    const bool freeing = !away.isEmpty() && (ahead.isEmpty() || m_freeTurn);
    m_freeTurn = !m_freeTurn;
    if (freeing) {
        std::sort(away.begin(), away.end(), [](const Row &a, const Row &b) { return a.distance > b.distance; });
        for (int k = 0; k < away.size(); ++k) {
            if (k == kDropsPerTurn) {
                unfinished = true;
                break;
            }
            unrealize(away.at(k).index);
            moved = true;
        }
        if (!ahead.isEmpty())
            unfinished = true;
        ahead.clear();
    } else if (!away.isEmpty()) {
        unfinished = true;
    }
    bool built = false;
    std::stable_sort(ahead.begin(), ahead.end(), [](const Row &a, const Row &b) { return a.distance < b.distance; });
    for (const Row &row : std::as_const(ahead)) {
        const Item &next = m_items.at(row.index);
        if (built && clock.nsecsElapsed() + m_buildCostNs[next.kind][int(nextBuildStep(next))] > kTurnBudgetNs) {
            unfinished = true;
            break;
        }
        const bool shown = m_items.at(row.index).realized;
        realizeTimed(row.index);
        moved = moved || shown != m_items.at(row.index).realized;
        built = true;
    }
    m_columnLayout->setEnabled(true);
    // A row built or styled out of sight moves nothing: laying out every
    // built row again for it would cost the turn as much as the row did.
    if (moved)
        m_columnLayout->invalidate();
    // Rows just built have their real heights now: the next pass places the
    // window again with them.
    if (unfinished || built)
        m_windowSyncTimer->start(0);
}

// Builds a row near the viewport, an answer a piece at a time, and keeps a
// running estimate of what a step of its kind costs, which decides how many
// fit in a turn.
void ChatTranscriptView::realizeTimed(int index)
{
    QElapsedTimer clock;
    clock.start();
    const int step = int(nextBuildStep(m_items.at(index)));
    if (step == int(BuildStep::Warm))
        warmRow(index);
    else
        realize(index, true);
    const Item &item = m_items.at(index);
    qint64 &cost = m_buildCostNs[item.kind][step];
    cost = (3 * cost + clock.nsecsElapsed()) / 4;
}

// A row's first paint costs more than later ones: it fills what they reuse
// (its widgets' style rules, text layouts, glyphs). Done here, in a turn of
// its own out of sight, it leaves the scroll that shows the row only the
// plain paint. Only the viewport's height of it nearest the viewport: all
// of a long answer would cost one turn its whole height and an image as tall.
void ChatTranscriptView::warmRow(int index)
{
    Item &item = m_items[index];
    item.warmed = true;
    QWidget *holder = item.holder;
    QWidget *port = viewport();
    if (!holder || !port || holder->size().isEmpty())
        return;
    QRect part = holder->rect();
    part.setHeight(qMin(part.height(), qMax(1, port->height())));
    if (holder->mapTo(port, QPoint()).y() < 0)
        part.moveBottom(holder->rect().bottom());
    const qreal ratio = devicePixelRatioF();
    QImage scratch(part.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    scratch.setDevicePixelRatio(ratio);
    holder->render(&scratch, QPoint(), QRegion(part), QWidget::DrawChildren);
}

int ChatTranscriptView::heightEstimate(Kind kind) const
{
    const int rows = m_measuredRows[kind];
    return rows > 0 ? int(qBound(qint64(20), m_measuredHeight[kind] / rows, qint64(2000))) : kUnmeasuredHeight;
}

void ChatTranscriptView::removeItemAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return;
    delete m_columnLayout->removeRow(index);
    if (QWidget *holder = m_items.at(index).holder) {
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
    m_waitingStreams.removeIf([index](const WaitingStream &waiting) { return waiting.index == index; });
    for (WaitingStream &waiting : m_waitingStreams) {
        if (waiting.index > index)
            --waiting.index;
    }
}

void ChatTranscriptView::clear()
{
    hideAgentStatus();
    for (int i = int(m_items.size()) - 1; i >= 0; --i) {
        delete m_columnLayout->removeRow(i);
        if (QWidget *holder = m_items.at(i).holder) {
            holder->hide();
            holder->deleteLater();
        }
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
    m_streamFinal.reset();
    m_waitingStreams.clear();
    stopSpinnerPulse();
    updateJumpBottomButton();
}

// ---- Column geometry ----

int ChatTranscriptView::rowWidth() const
{
    const QMargins margins = m_columnLayout->contentsMargins();
    const int laidOut = m_column->width() - margins.left() - margins.right();
    return m_column->testAttribute(Qt::WA_Resized) && laidOut > 0 ? laidOut : qMax(1, m_columnWidth);
}

int ChatTranscriptView::rowWidthFor(qsizetype textLength, const QFont &font) const
{
    const int width = rowWidth();
    const int scrolled = scrolledRowWidth();
    if (scrolled <= 0 || width < 32)
        return width;
    // A lower bound of the text's height: its lines at half the average
    // width of a character.
    const QFontMetrics metrics(font);
    const qint64 lines = qint64(textLength) * qMax(1, metrics.averageCharWidth() / 2) / width;
    return lines * metrics.lineSpacing() > viewport()->height() ? scrolled : width;
}

int ChatTranscriptView::scrolledRowWidth() const
{
    const QScrollBar *bar = verticalScrollBar();
    if (!bar || bar->isVisible() || verticalScrollBarPolicy() != Qt::ScrollBarAsNeeded || !viewport()
        || !m_column->testAttribute(Qt::WA_Resized))
        return 0;
    // The column as the transcript's resize lays it out at the narrower view.
    const int w = viewport()->width() - bar->sizeHint().width();
    const int pad = columnPadFor(w);
    const int cw = columnWidthFor(w);
    const bool fill = cw >= w - 2 * pad || m_columnMaxWidth < 1;
    const int scrolled = (fill ? w : cw) - 2 * pad;
    return scrolled > 32 ? scrolled : 0;
}

bool ChatTranscriptView::widthBeforeScrollBar(const QTextBrowser *browser, int width) const
{
    const QTextDocument *doc = browser->document();
    const int scrolled = scrolledRowWidth();
    return scrolled > 0 && width > scrolled && qFuzzyCompare(doc->textWidth(), qreal(proseWidth(scrolled)))
        && doc->documentLayout()->documentSize().height() > viewport()->height();
}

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

void ChatTranscriptView::relayoutColumn(bool all)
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
        // A row fitted at this width with these widgets is as it was: fitted
        // again, an answer of thousands of pieces took longer than a frame
        // at its end or at a resize that kept the width.
        if (!all && item.fitContent == item.content && item.fitWidth == cw)
            continue;
        noteFitted(item);
        const QLayout *box = item.content->layout();
        m_refitPieces += box ? box->count() : 1;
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
            else
                // Out of sight (the view hidden) it is not fitted: the next
                // refit at this width must not pass the row by.
                item.fitContent = nullptr;
        }
    }
    m_inRelayout = false;
    scheduleWindowSync();
}

void ChatTranscriptView::noteFitted(Item &item)
{
    item.fitContent = item.content;
    item.fitWidth = m_columnWidth;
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

// A switch of language removes one catalogue, installs another and then
// turns the direction, each with its own event: the rows are made again once,
// after the last of them.
void ChatTranscriptView::changeEvent(QEvent *event)
{
    QScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        refontAnswersLater();
        return;
    }
    if (event->type() != QEvent::LanguageChange && event->type() != QEvent::LayoutDirectionChange)
        return;
    if (std::exchange(m_retranslatePending, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_retranslatePending = false;
            retranslateRows();
        },
        Qt::QueuedConnection);
}

// An answer's browsers, the open one's kept spare among them, hold the font
// of when they were made; a browser made now takes the new one. Finished
// answers are made again once the font settled, the open one before its next
// paint or then.
void ChatTranscriptView::refontAnswersLater()
{
    if (std::exchange(m_refontPending, true))
        return;
    QMetaObject::invokeMethod(this, [this] { refontAnswers(); }, Qt::QueuedConnection);
}

bool ChatTranscriptView::refontAnswers()
{
    if (!std::exchange(m_refontPending, false))
        return false;
    for (int i = 0; i < m_items.size(); ++i) {
        Item &item = m_items[i];
        if (item.kind != Assistant || i == m_streamIndex)
            continue;
        // Half built, it would go on in the old font; the window starts it again.
        dropStale(item);
        if (item.realized && item.content)
            rebuildAnswerBlock(i);
    }
    if (m_streamIndex < 0 || m_streamIndex >= m_items.size() || !m_items.at(m_streamIndex).streaming
        || !m_items.at(m_streamIndex).content)
        return false;
    rebuildAnswerBlock(m_streamIndex);
    return true;
}

void ChatTranscriptView::retranslateRows()
{
    setAccessibleName(tr("Conversation"));
    // A diff may be a sentence ("No textual differences.") in the old language.
    m_diffCache.clear();
    for (int i = 0; i < m_items.size(); ++i) {
        Item &item = m_items[i];
        if (item.words)
            (item.kind == Thinking ? item.name : item.text) = item.words();
        // Rows half built or built out of sight hold the old words; the
        // window builds them again when they come near.
        dropStale(item);
        if (!item.realized || !item.content)
            continue;
        // An answer is made anew in place, where the user's selection, caret
        // and focus in it are kept, and its cards take the new words and
        // direction.
        if (item.kind == Assistant) {
            rebuildAnswerBlock(i);
            continue;
        }
        if (droppable(i)) {
            unrealize(i);
            realize(i);
            continue;
        }
        // Live rows keep their widgets and take the new words in place.
        if (item.kind == Tool)
            fillToolRow(item.content, item);
        else if (item.kind == Thinking)
            updateThinkingRow(item.content, item);
        else if (item.kind == Status)
            updateStatusRow(item.content, item);
        else if (item.kind == Error)
            updateErrorRow(item.content, item);
        else if (item.kind == User)
            retranslateUserBubble(item);
    }
    if (m_statusIndex >= 0 && m_statusIndex < m_items.size() && m_items.at(m_statusIndex).kind == Status)
        m_statusText = m_items.at(m_statusIndex).text;
    // Rows kept took the new words in place.
    relayoutColumn(true);
    scheduleWindowSync();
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
    if (m_heldPlace < 0)
        m_stickToBottom = value >= bar->maximum() - kStickSlack;
    updateJumpBottomButton();
    // The window follows a moment after the scroll, never in the turn that
    // paints it: building or freeing rows there would make that frame late.
    // Rows ahead were built beforehand, so nothing is missing meanwhile.
    m_windowSyncTimer->start(kScrollSyncDelayMs);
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
    m_heldPlace = -1;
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
    // The scroll area raises its scroll bar's container in turn: raising the
    // button over it on every scroll repainted both each time, though only
    // a sibling the button overlaps has to stay below it.
    const QObjectList &siblings = children();
    const QRect place = m_jumpBottomButton->geometry();
    for (qsizetype i = siblings.indexOf(m_jumpBottomButton) + 1; i < siblings.size(); ++i) {
        const auto *sibling = qobject_cast<const QWidget *>(siblings.at(i));
        if (sibling && !sibling->isHidden() && sibling->geometry().intersects(place)) {
            m_jumpBottomButton->raise();
            break;
        }
    }
}

// ---- Clicks and hover shared by every row ----

bool ChatTranscriptView::eventFilter(QObject *watched, QEvent *event)
{
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget)
        return QScrollArea::eventFilter(watched, event);
    // A tool row's terminal wraps its lines again at a new width or font,
    // whatever brought it: a show after a resize while hidden, a row built
    // again out of sight, a font. It is fitted once it has laid them out,
    // which it does after this filter.
    if (auto *terminal = qobject_cast<QPlainTextEdit *>(widget->parentWidget());
        terminal && widget == terminal->viewport() && terminal->objectName() == QLatin1String("chatToolTerminal")) {
        const auto *resize = event->type() == QEvent::Resize ? static_cast<QResizeEvent *>(event) : nullptr;
        const bool refit = event->type() == QEvent::FontChange
                           || (resize && resize->size().width() != resize->oldSize().width());
        if (refit && !terminal->property("chatFitPending").toBool()) {
            terminal->setProperty("chatFitPending", true);
            QMetaObject::invokeMethod(
                this,
                [this, later = QPointer<QPlainTextEdit>(terminal)] {
                    if (!later)
                        return;
                    later->setProperty("chatFitPending", QVariant());
                    fitTerminal(later);
                },
                Qt::QueuedConnection);
        }
        return false;
    }
    const auto glassRow = [widget] {
        return walkUp(widget, {QLatin1String("chatToolRow"), QLatin1String("chatThinkRow")});
    };
    switch (event->type()) {
    case QEvent::Resize:
        if (widget->property(kRefitOnResize).toBool()) {
            const auto *resize = static_cast<QResizeEvent *>(event);
            auto *browser = qobject_cast<QTextBrowser *>(widget->parentWidget());
            if (browser && resize->size().width() != resize->oldSize().width())
                fitBrowser(browser, resize->size().width());
            break;
        }
        if (widget->objectName() == QLatin1String("chatUserBubble")) {
            if (QWidget *wrap = walkUp(widget, {QLatin1String("chatUserWrap")}))
                positionUserActionOverlay(wrap);
        }
        break;
    case QEvent::FontChange:
        // The theme's font reaches the text after the bubble was sized.
        if (widget->objectName() == QLatin1String("chatUserText")) {
            if (QWidget *wrap = walkUp(widget, {QLatin1String("chatUserWrap")}))
                applyUserBubbleMetrics(wrap, m_columnWidth);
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
            QWidget *toolBody = row->findChild<QWidget *>(QStringLiteral("chatToolBody"));
            if (!toolBody)
                return false;
            // A click that began in the body, on its text or beside it, is
            // the user's in what it shows: only the header folds the row.
            if (widget == row && toolBody->isVisible()
                && toolBody->geometry().contains(static_cast<QMouseEvent *>(event)->position().toPoint()))
                return false;
            if (toolBodyOpen(row)) {
                noteOpened(row, false);
                setToolExpanded(row, false, true);
                return true;
            }
            if (!row->property("expandable").toBool())
                return false;
            noteOpened(row, true);
            setToolExpanded(row, true, true);
            return true;
        }
        QWidget *body = row->findChild<QWidget *>(QStringLiteral("chatThinkBody"));
        if (!body)
            break;
        const bool expanded = !body->isVisible();
        noteOpened(row, expanded);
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

namespace {
// On a read-only text's viewport, whose view is its parent.
class CtrlWheelScrolls final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Wheel)
            return QObject::eventFilter(watched, event);
        auto *wheel = static_cast<QWheelEvent *>(event);
        auto *view = qobject_cast<QAbstractScrollArea *>(parent());
        if (!view || !(wheel->modifiers() & Qt::ControlModifier))
            return false;
        // As QAbstractScrollArea hands a wheel to its bars: one that cannot
        // move leaves it ignored, and the application passes it up.
        const QPoint delta = wheel->angleDelta();
        QScrollBar *bar = qAbs(delta.x()) > qAbs(delta.y()) ? view->horizontalScrollBar() : view->verticalScrollBar();
        wheel->ignore();
        if (bar)
            QCoreApplication::sendEvent(bar, wheel);
        return true;
    }
};
} // namespace

void ChatTranscriptView::scrollOnCtrlWheel(QAbstractScrollArea *view)
{
    view->viewport()->installEventFilter(new CtrlWheelScrolls(view));
}
