// User bubbles: the right-aligned messages with their hover actions (edit
// and resend, restore the files, fork), the inline editor and the rules that
// decide which message may restore a checkpoint.
#include "ui/transcript/chattranscriptview.h"

#include "core/app/asyncwork.h"
#include "core/checkpoints/agentcheckpointstore.h"
#include "ui/theme/brandpalette.h"
#include "ui/transcript/wrappedlabel.h"

#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <functional>

namespace {

const QString kWrap = QStringLiteral("chatUserWrap");

// Finds a part of a row by object name anywhere below the wrap, so no pointers to the parts have
// to be kept in step with the row. The result is null for a null wrap, a missing part or a part of
// another type. That is an ordinary outcome, since the editor and its bar do not exist before a
// first edit, so test it before use.
template <typename T>
T *child(QWidget *wrap, const char *name)
{
    return wrap ? wrap->findChild<T *>(QLatin1String(name)) : nullptr;
}

using Draw = std::function<void(QPainter &, const QRectF &)>;

// The same pen and box as the other painted row icons.
QIcon tintedIcon(const QColor &colour, const Draw &draw)
{
    QPixmap pixmap(16, 16);
    // A fresh pixmap holds undefined pixels, so it has to be cleared before anything is drawn.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    // The box runs from 1.5 to 14.5 in a 16 pixel square, which leaves room for half of the 1.5
    // pixel pen where a stroke touches the box.
    draw(painter, QRectF(1.5, 1.5, 13, 13));
    // The painter has to let go of the pixmap before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

// Every bubble shows the same three icons: each is painted once per colour.
QIcon cachedIcon(int shape, const QColor &colour, const Draw &draw)
{
    // The cache has no lock and holds pixmaps, so icons must be asked for on the GUI thread. The
    // key is the shape number with the colour: 0, 1 and 2 are taken below, and a new icon that
    // reused one of them would get the other icon's picture. `draw` runs just on a miss, so a
    // colour it captures must be the one passed as `colour`.
    static QHash<QPair<int, QRgb>, QIcon> cache;
    const QPair<int, QRgb> key(shape, colour.rgba());
    auto found = cache.constFind(key);
    if (found == cache.constEnd())
        found = cache.insert(key, tintedIcon(colour, draw));
    return *found;
}

QIcon iconEdit(const QColor &colour)
{
    // Points are given as fractions of the box: with x = 1.5 and w = 13, x + 0.18 * w lands at
    // 3.84.
    return cachedIcon(0, colour, [](QPainter &p, const QRectF &r) {
        const qreal x = r.x(), y = r.y(), w = r.width(), h = r.height();
        QPainterPath path;
        path.moveTo(x + 0.18 * w, y + 0.78 * h);
        path.lineTo(x + 0.22 * w, y + 0.58 * h);
        path.lineTo(x + 0.82 * w, y + 0.18 * h);
        path.lineTo(x + 0.72 * w, y + 0.32 * h);
        path.lineTo(x + 0.32 * w, y + 0.82 * h);
        path.closeSubpath();
        p.drawPath(path);
        p.drawLine(QPointF(x + 0.14 * w, y + 0.86 * h), QPointF(x + 0.36 * w, y + 0.86 * h));
    });
}

QIcon iconRestore(const QColor &colour)
{
    return cachedIcon(1, colour, [colour](QPainter &p, const QRectF &r) {
        const QPointF c(r.x() + 0.55 * r.width(), r.y() + 0.5 * r.height());
        const qreal radius = 0.32 * r.width();
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. This
        // arc starts at 40 degrees and ends at 260, with a radius of 0.32 * 13 = 4.16 pixels.
        p.drawArc(QRectF(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius), 40 * 16, 220 * 16);
        // The arrow head is a filled shape without an outline, so the colour has to move from the
        // pen to the brush; that is why the lambda captures it.
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        const QPointF head[3] = {{c.x() - 0.15 * radius, c.y() - 0.95 * radius},
                                 {c.x() - 0.55 * radius, c.y() - 0.45 * radius},
                                 {c.x() + 0.25 * radius, c.y() - 0.55 * radius}};
        p.drawPolygon(head, 3);
    });
}

QIcon iconFork(const QColor &colour)
{
    return cachedIcon(2, colour, [colour](QPainter &p, const QRectF &r) {
        const qreal x = r.x(), y = r.y(), w = r.width(), h = r.height();
        p.drawLine(QPointF(x + 0.32 * w, y + 0.84 * h), QPointF(x + 0.32 * w, y + 0.16 * h));
        QPainterPath branch;
        branch.moveTo(x + 0.32 * w, y + 0.5 * h);
        branch.cubicTo(x + 0.32 * w, y + 0.38 * h, x + 0.7 * w, y + 0.4 * h, x + 0.8 * w, y + 0.3 * h);
        p.drawPath(branch);
        // The lines need the pen and the three dots need the brush, so the lines are drawn before
        // the switch.
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        const qreal dot = 0.12 * w;
        for (const QPointF &at : {QPointF(x + 0.32 * w, y + 0.84 * h), QPointF(x + 0.32 * w, y + 0.16 * h),
                                  QPointF(x + 0.8 * w, y + 0.3 * h)})
            p.drawEllipse(at, dot, dot);
    });
}

// The text colour is written into the markup from the palette in force now, so a bubble takes a
// new colour when its html is made again. Both values go in through one arg call, so a "%1" typed
// in the message is not taken for a marker. Trimming affects what is shown, not the row's stored
// text.
QString bubbleHtml(const QString &text)
{
    return QStringLiteral("<div style=\"color:%1;\">%2</div>")
        .arg(BrandPalette::current().textBody.name(), ChatTranscriptView::userMarkdownToHtml(text.trimmed()));
}

QString restoreTip()
{
    return ChatTranscriptView::tr(
        "Restore Checkpoint \u2014 revert files to their state before this message (keeps chat history)");
}

// The fixed size makes the overlay's width predictable: three shown buttons of 26 and two gaps of
// 2 give 82 pixels, the figure fitBubbleText works with. Hidden buttons drop out of the layout's
// hint and make it narrower.
QToolButton *actionButton(QWidget *parent, const QString &objectName, const QIcon &icon, const QString &tip)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIcon(icon);
    button->setIconSize(QSize(16, 16));
    button->setFixedSize(26, 26);
    button->setText(QString());
    button->setToolTip(tip);
    return button;
}

QToolButton *textButton(QWidget *parent, const QString &objectName, const QString &text)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setText(text);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoRaise(true);
    return button;
}

} // namespace

// The hover actions sit in the bubble's bottom corner, this far from its
// side and bottom edges.
constexpr int kActionsSide = 8;
constexpr int kActionsBottom = 6;
// The padding between the bubble's edge and its text, at the sides and at the top and bottom. The
// layout margins and the arithmetic in fitBubbleText both use these values and have to agree.
constexpr int kBubbleSide = 10;
constexpr int kBubbleEnd = 8;
// This minimum includes the side padding, so the text itself gets at least 150 - 2 * 10 = 130
// pixels.
constexpr int kBubbleMinimum = 150;

// How a bubble's text sits: the width it takes, its own up to the column's
// allowance; whether its last line runs right to left (the actions then go
// to the other corner); whether that line leaves the actions no room, so that
// they need a line of their own below the text.
struct BubbleTextFit {
    int width = 0;
    bool lastLineRightToLeft = false;
    bool actionsBelow = false;
};

struct LastLine {
    int width = 0;
    bool rightToLeft = false;
};

// Lays the document out at the given width and measures its last line. It walks back from the end
// past blocks that have no laid-out line, and returns zero and left to right when none has one.
// The document keeps the new width afterwards, so results for an earlier width must be held by the
// caller.
LastLine lastLineOf(QTextDocument &doc, int width)
{
    doc.setTextWidth(width);
    for (QTextBlock block = doc.lastBlock(); block.isValid(); block = block.previous()) {
        const QTextLayout *layout = block.layout();
        if (!layout || layout->lineCount() == 0)
            continue;
        const QTextLine line = layout->lineAt(layout->lineCount() - 1);
        return {int(std::ceil(line.naturalTextWidth())), block.textDirection() == Qt::RightToLeft};
    }
    return {};
}

// Measures the label's html in a document of its own and picks the narrowest width that suits both
// text and actions. With actions 82 wide, the last line may be at most width - 84 long. A single
// line of 180 first gets a width of 181, which fails because 180 > 97. The width then tried is 180
// + 84 = 264, which fits if the allowance reaches that far; otherwise the width stays 181 and the
// actions go below.
BubbleTextFit fitBubbleText(const QLabel *label, int allowance, int actionsWidth)
{
    QTextDocument doc;
    // The document must match the label: its default margin would add to the measured width, and
    // its default font could give other line lengths.
    doc.setDocumentMargin(0);
    doc.setDefaultFont(label->font());
    doc.setHtml(label->text());
    const int floor = kBubbleMinimum - 2 * kBubbleSide;
    BubbleTextFit fit;
    // The extra pixel keeps a line that just fills the width from wrapping through rounding. The
    // upper bound is raised to the floor because qBound needs its minimum not to exceed its
    // maximum, which a small allowance would break.
    fit.width = qBound(floor, int(std::ceil(doc.idealWidth())) + 1, qMax(floor, allowance));
    if (actionsWidth <= 0)
        return fit;
    // The actions start this far from the text's near edge.
    const auto fits = [actionsWidth](int width, int last) {
        // In bubble coordinates the text starts at kBubbleSide and the actions start at the
        // bubble's width less kActionsSide and their own width. The last 4 is the least gap
        // between the two.
        return last <= width + 2 * kBubbleSide - kActionsSide - actionsWidth - kBubbleSide - 4;
    };
    LastLine last = lastLineOf(doc, fit.width);
    if (!fits(fit.width, last.width)) {
        // This is `fits` solved for the width. Since the test has just failed, the result is
        // greater than fit.width.
        const int wider = last.width + actionsWidth + kActionsSide + 4 - kBubbleSide;
        if (wider <= allowance) {
            // A wider text wraps elsewhere, and its last line may become longer than before, so
            // the new width is accepted just when the line measured at that width fits. Otherwise
            // `last` keeps describing the old width, which the two results below rely on.
            const LastLine again = lastLineOf(doc, wider);
            if (fits(wider, again.width)) {
                fit.width = wider;
                last = again;
            }
        }
    }
    fit.lastLineRightToLeft = last.rightToLeft;
    fit.actionsBelow = !fits(fit.width, last.width);
    return fit;
}

// ---- Rows ----

QWidget *ChatTranscriptView::makeUserBubble(Item &item)
{
    // The tree is wrap, row, bubble, label. The actions are a child of the bubble but in none of
    // its layouts, so positionUserActionOverlay has to place them by hand, and room for them comes
    // from the text width or the bottom margin.
    const BrandPalette palette = BrandPalette::current();
    auto *wrap = new QWidget(buildParent(m_inner));
    wrap->setObjectName(kWrap);
    wrap->setAttribute(Qt::WA_Hover);
    wrap->setProperty("taskId", item.taskId);
    wrap->setProperty("hovered", false);
    auto *wrapBox = new QVBoxLayout(wrap);
    wrapBox->setSpacing(4);

    auto *row = new QWidget(wrap);
    row->setObjectName(QStringLiteral("chatUserRow"));
    auto *rowBox = new QHBoxLayout(row);
    rowBox->setContentsMargins(0, 0, 0, 0);
    rowBox->setSpacing(0);
    rowBox->addStretch(1);
    wrapBox->addWidget(row, 0, Qt::AlignRight);

    auto *bubble = new QFrame(row);
    bubble->setObjectName(QStringLiteral("chatUserBubble"));
    bubble->setAttribute(Qt::WA_StyledBackground);
    // Maximum lets the bubble shrink but not grow past its hint, so a short message does not fill
    // the column.
    bubble->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Minimum);
    bubble->setMinimumWidth(kBubbleMinimum);
    auto *bubbleBox = new QVBoxLayout(bubble);
    bubbleBox->setContentsMargins(kBubbleSide, kBubbleEnd, kBubbleSide, kBubbleEnd);
    bubbleBox->setSpacing(6);
    rowBox->addWidget(bubble, 0, Qt::AlignRight | Qt::AlignTop);

    auto *label = new WrappedLabel(bubble);
    label->setObjectName(QStringLiteral("chatUserText"));
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    label->setOpenExternalLinks(false);
    QPalette labelPalette = label->palette();
    // All three groups are set, or the text would change colour when the window loses focus or the
    // label is disabled.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        labelPalette.setColor(group, QPalette::WindowText, palette.textBody);
        labelPalette.setColor(group, QPalette::Text, palette.textBody);
        labelPalette.setColor(group, QPalette::Base, palette.surface);
    }
    label->setPalette(labelPalette);
    label->setText(bubbleHtml(item.text));
    bubbleBox->addWidget(label);

    auto *actions = new QWidget(wrap);
    actions->setObjectName(QStringLiteral("chatUserActions"));
    actions->setAttribute(Qt::WA_StyledBackground);
    auto *actionsBox = new QHBoxLayout(actions);
    actionsBox->setContentsMargins(0, 0, 0, 0);
    actionsBox->setSpacing(2);
    QToolButton *edit = actionButton(actions, QStringLiteral("chatUserEditBtn"), iconEdit(palette.textSecondary),
                                     tr("Edit message \u2014 restore files to this point and resend"));
    QToolButton *restore =
        actionButton(actions, QStringLiteral("chatRestoreCheckpoint"), iconRestore(palette.textSecondary), restoreTip());
    QToolButton *fork = actionButton(actions, QStringLiteral("chatUserForkBtn"), iconFork(palette.textSecondary),
                                     tr("Fork chat \u2014 open a new conversation with history up to this message"));
    actionsBox->addWidget(edit);
    actionsBox->addWidget(restore);
    actionsBox->addWidget(fork);
    actions->setParent(bubble);
    actions->raise();
    // The overlay starts transparent and lets the mouse through to the text beneath. Hovering
    // changes opacity, not visibility: hidden in the Qt sense is kept for rows that may not offer
    // actions now, and setUserActionsVisible tests it.
    setWidgetOpacity(actions, 0.0);
    actions->setAttribute(Qt::WA_TransparentForMouseEvents, true);

    // The task id is read when clicked: a re-bound row needs no rebuild.
    QWidget *w = wrap;
    const auto taskOf = [w] { return w->property("taskId").toString(); };
    // The row is looked up at each click because m_items can grow or lose rows, after which a
    // captured Item reference would dangle. The captured wrap is good for as long as the buttons,
    // which are its descendants.
    const auto rowOf = [this, taskOf]() -> Item * {
        const int index = findUserItemIndexByTaskId(taskOf());
        return index < 0 ? nullptr : &m_items[index];
    };
    connect(edit, &QToolButton::clicked, this, [this, rowOf] {
        if (Item *row = rowOf())
            beginInlineEdit(*row);
    });
    connect(restore, &QToolButton::clicked, this, [this, taskOf] {
        const QString taskId = taskOf();
        if (!taskId.isEmpty())
            emit restoreCheckpointRequested(taskId);
    });
    connect(fork, &QToolButton::clicked, this, [this, taskOf] {
        const QString taskId = taskOf();
        if (!taskId.isEmpty())
            emit forkFromUserMessageRequested(taskId);
    });
    installUserHoverFilters(wrap);
    // The rules read the row's content: it is this wrap until realise stores it.
    QWidget *previous = item.content;
    item.content = wrap;
    updateUserCheckpointUi(item);
    item.content = previous;
    // This has to follow updateUserCheckpointUi, which decides which buttons are hidden and so how
    // wide the overlay's hint is when the text is fitted.
    applyUserBubbleMetrics(wrap, m_columnWidth);
    wrap->setProperty("checkpointRestorable", item.checkpointRestorable);
    if (!item.restoreCheckpointId.isEmpty())
        wrap->setProperty("restoreCheckpointId", item.restoreCheckpointId);
    return wrap;
}

void ChatTranscriptView::appendUserMessage(const QString &text, const QString &taskId)
{
    Item &item = appendHolderItem(User);
    item.text = text;
    item.taskId = taskId;
    // An empty id settles the answer without asking the store. The flag belongs to the item, so a
    // row with no widgets yet still gets the right buttons when makeUserBubble runs.
    item.checkpointRestorable = !taskId.isEmpty() && AgentCheckpointStore::instance()->canRestoreTask(taskId);
    const int index = int(m_items.size()) - 1;
    if (realizeAppended(index))
        updateUserCheckpointUi(m_items[index]);
    scheduleWindowSync();
    scrollToBottomIfNeeded(true);
}

void ChatTranscriptView::appendUserMessage(std::function<QString()> words, const QString &taskId)
{
    // Calling an empty std::function throws, so it is refused before a row is added.
    if (!words)
        return;
    appendUserMessage(words(), taskId);
    // The other overload has just appended the row, so it is the last one. `words` is moved after
    // its call, as a moved-from function may be empty.
    m_items.last().words = std::move(words);
}

void ChatTranscriptView::appendBubble(const QString &role, const QString &author, const QString &text)
{
    // Any role other than "user" makes an assistant row. A user row added this way has no task id,
    // so its edit, restore and fork buttons stay hidden.
    Q_UNUSED(author);
    if (role == QLatin1String("user")) {
        appendUserMessage(text, QString());
        return;
    }
    Item &item = appendHolderItem(Assistant);
    item.text = text;
    const int index = int(m_items.size()) - 1;
    realizeAppended(index);
    scheduleWindowSync();
    scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::appendAgentBubble(std::function<QString()> words)
{
    if (!words)
        return;
    Item &item = appendHolderItem(Assistant);
    // `item` refers into m_items, so `words` must not add or remove rows while it runs.
    item.text = words();
    item.words = std::move(words);
    realizeAppended(int(m_items.size()) - 1);
    scheduleWindowSync();
    scrollToBottomIfNeeded(false);
}

// ---- Metrics and the overlay ----

void ChatTranscriptView::applyUserBubbleMetrics(QWidget *wrap, int width)
{
    if (!wrap)
        return;
    // The free space beside the bubble is 32 pixels up to a column of 560, then 40% of what
    // exceeds 480, and from 960 on 20% of the column. A column of 600 gives 48 and a text
    // allowance of 600 - 48 - 24 = 528; a column of 1000 gives min(208, 200) = 200 and an
    // allowance of 776.
    int inset = 32;
    if (width > 480)
        inset = qMax(32, qMin(int((width - 480) * 0.4), int(width * 0.2)));
    if (QLayout *layout = wrap->layout()) {
        // Qt mirrors the AlignRight of the row in a right-to-left layout but not the contents
        // margins, so the side that stays free is chosen here.
        if (wrap->layoutDirection() == Qt::RightToLeft)
            layout->setContentsMargins(0, 0, inset, 0);
        else
            layout->setContentsMargins(inset, 0, 0, 0);
    }
    const int textWidth = qMax(150, width - inset - 24);
    auto *bubble = child<QFrame>(wrap, "chatUserBubble");
    auto *actions = child<QWidget>(wrap, "chatUserActions");
    if (auto *label = child<QLabel>(wrap, "chatUserText")) {
        label->setMaximumWidth(textWidth);
        // A wrapping label hints a narrow width of its own: the text takes
        // its natural width up to the allowance, with room for the actions.
        const bool withActions = actions && !wrap->property("taskId").toString().isEmpty();
        const BubbleTextFit fit = fitBubbleText(label, textWidth, withActions ? actions->sizeHint().width() : 0);
        label->setMinimumWidth(fit.width);
        if (bubble) {
            // Left on the bubble for positionUserActionOverlay, which also runs on hover, when no
            // fit is at hand.
            bubble->setProperty("actionsAtStart", fit.lastLineRightToLeft);
            // actionsBelow can be true just when a width for the actions was passed, so `actions`
            // is not null in that branch. With a hint 26 high the bottom margin becomes 26 + 6 + 2
            // = 34 in place of 8.
            bubble->layout()->setContentsMargins(
                kBubbleSide, kBubbleEnd, kBubbleSide,
                fit.actionsBelow ? actions->sizeHint().height() + kActionsBottom + 2 : kBubbleEnd);
        }
    }
    if (auto *editor = child<QPlainTextEdit>(wrap, "chatUserEdit"))
        editor->setMaximumWidth(textWidth);
    positionUserActionOverlay(wrap);
}

void ChatTranscriptView::positionUserActionOverlay(QWidget *wrap)
{
    auto *bubble = child<QFrame>(wrap, "chatUserBubble");
    auto *actions = child<QWidget>(wrap, "chatUserActions");
    if (!bubble || !actions)
        return;
    if (actions->parentWidget() != bubble)
        actions->setParent(bubble);
    // Works from the bubble's present size, so it has to run again after the bubble changes; the
    // metrics and each hover change do that. A bubble of 300 by 60 with actions of 82 by 26 puts
    // them at x = 210, y = 28, or at x = 8 when the last line runs right to left. The minimums of
    // 6 and 4 keep the corner inside a bubble that is still too small.
    const QSize hint = actions->sizeHint();
    const int x = bubble->property("actionsAtStart").toBool() ? kActionsSide
                                                               : qMax(6, bubble->width() - hint.width() - kActionsSide);
    actions->setGeometry(x, qMax(4, bubble->height() - hint.height() - kActionsBottom), hint.width(), hint.height());
    actions->raise();
}

void ChatTranscriptView::setUserActionsVisible(QWidget *wrap, bool visible)
{
    if (!wrap)
        return;
    // Stored before the overlay is looked at, so updateUserCheckpointUi can read the hover state
    // and apply it again after changing the buttons.
    wrap->setProperty("hovered", visible);
    auto *actions = child<QWidget>(wrap, "chatUserActions");
    if (!actions)
        return;
    // isHidden tells whether the overlay itself was hidden, not whether it is on screen, so the
    // answer also holds while a parent is not shown.
    const bool shown = visible && !actions->isHidden();
    setWidgetOpacity(actions, shown ? 1.0 : 0.0);
    // A transparent widget still takes clicks, so without this an unseen button could be pressed
    // while selecting text.
    actions->setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    positionUserActionOverlay(wrap);
}

void ChatTranscriptView::installUserHoverFilters(QWidget *wrap)
{
    if (!wrap)
        return;
    // Reaches just the widgets that exist now, so it must be called again when parts are added, as
    // ensureInlineEditor does. Repeating it is harmless: Qt moves a filter that is already
    // installed instead of adding it twice.
    wrap->installEventFilter(this);
    for (QWidget *widget : wrap->findChildren<QWidget *>())
        widget->installEventFilter(this);
}

// ---- Checkpoint rules ----

void ChatTranscriptView::retranslateUserBubble(Item &item)
{
    QWidget *wrap = item.kind == User ? item.content : nullptr;
    if (!wrap)
        return;
    if (auto *edit = child<QToolButton>(wrap, "chatUserEditBtn"))
        edit->setToolTip(tr("Edit message \u2014 restore files to this point and resend"));
    if (auto *fork = child<QToolButton>(wrap, "chatUserForkBtn"))
        fork->setToolTip(tr("Fork chat \u2014 open a new conversation with history up to this message"));
    if (auto *cancel = child<QToolButton>(wrap, "chatUserCancelEdit"))
        cancel->setText(tr("Cancel"));
    if (auto *send = child<QToolButton>(wrap, "chatUserSendEdit"))
        send->setText(tr("Send"));
    // The restore button's tip depends on whether it is enabled, so it is chosen there instead of
    // being set with the others.
    updateUserCheckpointUi(item);
}

void ChatTranscriptView::updateUserCheckpointUi(Item &item)
{
    QWidget *wrap = item.kind == User ? item.content : nullptr;
    if (!wrap)
        return;
    wrap->setProperty("taskId", item.taskId);
    wrap->setProperty("checkpointRestorable", item.checkpointRestorable);
    // A task id decides whether the buttons are shown, and checkpoints being on decides whether
    // they can be used; restore also needs the row's own flag. A row with an id while checkpoints
    // are off therefore shows three disabled buttons.
    const bool hasTask = !item.taskId.isEmpty();
    const bool active = m_checkpointsEnabled && hasTask;
    if (auto *restore = child<QToolButton>(wrap, "chatRestoreCheckpoint")) {
        const bool enabled = item.checkpointRestorable && active;
        restore->setVisible(hasTask);
        restore->setEnabled(enabled);
        restore->setToolTip(enabled ? restoreTip() : tr("No file changes to restore for this message yet"));
    }
    for (const char *name : {"chatUserEditBtn", "chatUserForkBtn"}) {
        if (auto *button = child<QToolButton>(wrap, name)) {
            button->setVisible(hasTask);
            button->setEnabled(active);
        }
    }
    auto *actions = child<QWidget>(wrap, "chatUserActions");
    if (actions) {
        auto *editor = child<QPlainTextEdit>(wrap, "chatUserEdit");
        // The overlay stays away while the editor is open, so a refresh arriving during an edit
        // does not lay the buttons over the text being typed.
        actions->setVisible(hasTask && (!editor || editor->isHidden()));
    }
    setUserActionsVisible(wrap, wrap->property("hovered").toBool() && actions && !actions->isHidden());
}

int ChatTranscriptView::findUserItemIndexByTaskId(const QString &taskId) const
{
    // Rows without a task share the empty id, so it must match none of them. If two rows had the
    // same id, the earlier one would be returned.
    if (taskId.isEmpty())
        return -1;
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        if (m_items.at(i).kind == User && m_items.at(i).taskId == taskId)
            return int(i);
    }
    return -1;
}

bool ChatTranscriptView::rebindUserTaskId(const QString &oldTaskId, const QString &newTaskId)
{
    const int index = findUserItemIndexByTaskId(oldTaskId);
    if (index < 0 || newTaskId.isEmpty())
        return false;
    Item &item = m_items[index];
    // Just the id changes here. The restorable flag and the checkpoint id still come from the old
    // task until markUserTaskRestorable or a refresh replaces them.
    item.taskId = newTaskId;
    if (item.content)
        item.content->setProperty("taskId", newTaskId);
    updateUserCheckpointUi(item);
    return true;
}

void ChatTranscriptView::markUserTaskRestorable(const QString &taskId, bool restorable)
{
    const int index = findUserItemIndexByTaskId(taskId);
    if (index < 0)
        return;
    m_items[index].checkpointRestorable = restorable;
    updateUserCheckpointUi(m_items[index]);
}

QString ChatTranscriptView::restoreCheckpointIdForTask(const QString &taskId) const
{
    const int index = findUserItemIndexByTaskId(taskId);
    // An empty result means either that no row has this task or that its row has no checkpoint.
    return index < 0 ? QString() : m_items.at(index).restoreCheckpointId;
}

namespace {

// What one user row may restore, in row order.
struct RowCheckpoint {
    QString checkpointId;
    bool restorable = false;
};

// Pairs each user row (by its task, else by its place) with a checkpoint of
// the conversation. Loads the store's file when it is not loaded yet.
QList<RowCheckpoint> rowCheckpoints(const QString &conversationId, const QStringList &taskIds)
{
    // Runs off the GUI thread, so it works on the values passed in and touches neither rows nor
    // widgets. The result has one entry for each task id, in the same order, which
    // refreshCheckpointAffordances relies on.
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    if (!conversationId.isEmpty())
        store->ensureConversationLoaded(conversationId);
    const QList<AgentCheckpoint> checkpoints = store->checkpointsForConversation(conversationId);
    const qsizetype count = checkpoints.size();
    // Entry i is true when checkpoint i or a later one recorded files. It is filled from the end
    // in one pass: files in just the middle one of three give true, true, false.
    QList<bool> laterHasFiles(count, false);
    bool seen = false;
    for (qsizetype i = count - 1; i >= 0; --i) {
        seen = seen || !checkpoints.at(i).files.isEmpty();
        laterHasFiles[i] = seen;
    }
    QList<RowCheckpoint> rows;
    rows.reserve(taskIds.size());
    for (qsizetype j = 0; j < taskIds.size(); ++j) {
        const QString &taskId = taskIds.at(j);
        const bool hasTask = !taskId.isEmpty();
        QString candidate;
        if (hasTask)
            candidate = store->resolveChainStartId(conversationId, taskId);
        // Without a checkpoint found by task, the row takes the one at its own place, which
        // assumes that user rows and checkpoints run in the same order.
        if (candidate.isEmpty() && j < count)
            candidate = checkpoints.at(j).id;
        RowCheckpoint row;
        if (!candidate.isEmpty() && store->canRestore(candidate)) {
            row = {candidate, hasTask};
        } else if (j < count && laterHasFiles.at(j)) {
            // The row's own checkpoint cannot be restored, but files were recorded at its place or
            // later, so going back to this message still has something to undo. A row without a
            // task stays not restorable even so.
            row = {candidate.isEmpty() ? checkpoints.at(j).id : candidate, hasTask};
        } else {
            row = {candidate, false};
        }
        rows.append(row);
    }
    return rows;
}

} // namespace

// The store's file may still have to be read: the pairing runs on the pool,
// and only the answer to the latest request is applied.
void ChatTranscriptView::refreshCheckpointAffordances(const QString &conversationId)
{
    const quint64 generation = ++m_checkpointRefreshGeneration;
    // The ids are copied here because the worker must not read m_items. The same copy later shows
    // which rows still carry the task they were asked about.
    QStringList taskIds;
    for (const Item &item : std::as_const(m_items)) {
        if (item.kind == User)
            taskIds << item.taskId;
    }
    AsyncWork::run<QList<RowCheckpoint>>(
        this, [conversationId, taskIds] { return rowCheckpoints(conversationId, taskIds); },
        [this, generation, taskIds](const QList<RowCheckpoint> &rows) {
            if (generation != m_checkpointRefreshGeneration)
                return;
            // Counts user rows just as the request did, so it also advances past a row whose id no
            // longer matches; otherwise later rows would get a neighbour's answer.
            qsizetype j = 0;
            for (Item &item : m_items) {
                if (item.kind != User)
                    continue;
                // User rows added since the request have no answer and keep their values.
                if (j >= rows.size())
                    break;
                // A row rebound to another task since the request keeps what it has.
                if (item.taskId == taskIds.at(j)) {
                    item.restoreCheckpointId = rows.at(j).checkpointId;
                    item.checkpointRestorable = rows.at(j).restorable;
                    if (item.content)
                        item.content->setProperty("restoreCheckpointId", item.restoreCheckpointId);
                    updateUserCheckpointUi(item);
                }
                ++j;
            }
            emit checkpointAffordancesRefreshed();
        });
}

void ChatTranscriptView::setCheckpointsEnabled(bool enabled)
{
    // An open edit ends unsent, since beginInlineEdit refuses to start one while checkpoints are
    // off.
    if (!enabled)
        cancelUserEdit();
    m_checkpointsEnabled = enabled;
    for (Item &item : m_items) {
        if (item.kind != User)
            continue;
        updateUserCheckpointUi(item);
        // Disabled buttons would otherwise stay in view on a row the mouse is over. A row without
        // widgets is passed as null, which the callee accepts.
        if (!enabled)
            setUserActionsVisible(item.content, false);
    }
}

// ---- Inline edit ----

// The editor and its bar are made on the first edit: most messages are
// never edited, and a long history builds its bubbles as it scrolls.
QPlainTextEdit *ChatTranscriptView::ensureInlineEditor(QWidget *wrap)
{
    if (auto *editor = child<QPlainTextEdit>(wrap, "chatUserEdit"))
        return editor;
    auto *bubble = child<QFrame>(wrap, "chatUserBubble");
    auto *bubbleBox = bubble ? qobject_cast<QVBoxLayout *>(bubble->layout()) : nullptr;
    if (!bubbleBox)
        return nullptr;
    auto *editor = new QPlainTextEdit(bubble);
    editor->setObjectName(QStringLiteral("chatUserEdit"));
    // The field shows the message's words and no label of its own.
    editor->setAccessibleName(tr("Edit message"));
    editor->setTabChangesFocus(true);
    editor->setFixedHeight(72);
    // Hidden from the start, because other methods take an editor that is not hidden as an edit in
    // progress.
    editor->hide();
    bubbleBox->addWidget(editor);

    auto *bar = new QWidget(bubble);
    bar->setObjectName(QStringLiteral("chatUserEditBar"));
    auto *barBox = new QHBoxLayout(bar);
    barBox->setContentsMargins(0, 0, 0, 0);
    barBox->setSpacing(6);
    barBox->addStretch(1);
    QToolButton *cancel = textButton(bar, QStringLiteral("chatUserCancelEdit"), tr("Cancel"));
    QToolButton *send = textButton(bar, QStringLiteral("chatUserSendEdit"), tr("Send"));
    barBox->addWidget(cancel);
    barBox->addWidget(send);
    bar->hide();
    bubbleBox->addWidget(bar);

    // Finds the row by the id on the wrap at click time, so the buttons still reach it after
    // rebindUserTaskId has changed the id during the edit.
    const auto rowOf = [this, wrap]() -> Item * {
        const int index = findUserItemIndexByTaskId(wrap->property("taskId").toString());
        return index < 0 ? nullptr : &m_items[index];
    };
    connect(cancel, &QToolButton::clicked, this, [rowOf, this] {
        if (Item *row = rowOf())
            finishInlineEdit(*row, false);
    });
    connect(send, &QToolButton::clicked, this, [rowOf, this] {
        if (Item *row = rowOf())
            finishInlineEdit(*row, true);
    });
    // The editor, the bar and its buttons were not there when makeUserBubble installed the
    // filters. The metrics then give the new editor its greatest width.
    installUserHoverFilters(wrap);
    applyUserBubbleMetrics(wrap, m_columnWidth);
    return editor;
}

void ChatTranscriptView::beginInlineEdit(Item &item)
{
    if (item.kind != User || !item.content || item.taskId.isEmpty() || !m_checkpointsEnabled)
        return;
    // The index is taken from the address, so `item` must be an element of m_items and not a copy.
    const qsizetype at = &item - m_items.constData();
    if (at < 0 || at >= m_items.size())
        return;
    // Ending another edit moves no row, so the index stays good.
    cancelUserEdit();
    // Set after cancelUserEdit, which resets the index to -1.
    m_editingIndex = int(at);
    Item &row = m_items[at];
    auto *label = child<QLabel>(row.content, "chatUserText");
    auto *editor = ensureInlineEditor(row.content);
    auto *bar = child<QWidget>(row.content, "chatUserEditBar");
    if (!label || !editor || !bar)
        return;
    // The editor gets the stored text, not the label's html, so the user edits the message as it
    // was written.
    editor->setPlainText(row.text);
    label->hide();
    editor->show();
    bar->show();
    if (auto *actions = child<QWidget>(row.content, "chatUserActions"))
        actions->hide();
    editor->setFocus(Qt::OtherFocusReason);
    editor->selectAll();
}

void ChatTranscriptView::finishInlineEdit(Item &item, bool send)
{
    if (item.kind != User || !item.content)
        return;
    auto *label = child<QLabel>(item.content, "chatUserText");
    auto *editor = child<QPlainTextEdit>(item.content, "chatUserEdit");
    auto *bar = child<QWidget>(item.content, "chatUserEditBar");
    if (!label || !editor || !bar)
        return;
    // Ends the edit for both buttons. The label comes back in either case, and an empty or blank
    // text is handled as a cancel even when `send` is true.
    const QString newText = editor->toPlainText().trimmed();
    label->show();
    editor->hide();
    bar->hide();
    // Cleared before the signal goes out, so a slot that calls truncateAfterUserTask finds no edit
    // left to cancel.
    m_editingIndex = -1;
    // Has to follow the hiding of the editor, as the overlay comes back just when the editor is
    // hidden.
    updateUserCheckpointUi(item);
    if (send && !newText.isEmpty() && !item.taskId.isEmpty()) {
        // A copy: the slot adds rows, which moves `item` and its id.
        const QString taskId = item.taskId;
        emit editUserMessageRequested(taskId, newText);
        return;
    }
    // Builds the label again from the stored text and refits the bubble; what was typed is dropped
    // and the item's text is unchanged.
    label->setText(bubbleHtml(item.text));
    applyUserBubbleMetrics(item.content, m_columnWidth);
}

void ChatTranscriptView::cancelUserEdit()
{
    // finishInlineEdit resets the index itself; one that no longer points at a row is simply
    // cleared.
    if (m_editingIndex >= 0 && m_editingIndex < m_items.size())
        finishInlineEdit(m_items[m_editingIndex], false);
    else
        m_editingIndex = -1;
}

// ---- Re-texting and truncation ----

bool ChatTranscriptView::truncateAfterUserTask(const QString &taskId)
{
    const int index = findUserItemIndexByTaskId(taskId);
    if (index < 0)
        return false;
    // Done while all rows are still in place, since the edited row may be among those removed.
    // Ending the edit moves no row, so `index` stays good.
    cancelUserEdit();
    hideAgentStatus();
    hideTurnError();
    // An answer kept above whose end waits for its paints is finished by
    // them: dropped, it stayed half made and streaming.
    if (!m_streamFinal || m_streamIndex < 0 || m_streamIndex >= index) {
        // The stream state survives just when an end is pending for a row above the cut. For a cut
        // at row 6, a pending stream in row 3 is kept, while one in row 8 is cleared because its
        // row is about to go.
        m_streamIndex = -1;
        m_streamFinal.reset();
        m_waitingStreams.clear();
    }
    m_thinkingIndex = -1;
    // Going from the end keeps the indexes still to be visited valid. The row of the task itself
    // stays.
    for (int i = int(m_items.size()) - 1; i > index; --i)
        removeItemAt(i);
    return true;
}

bool ChatTranscriptView::updateUserMessageText(const QString &taskId, const QString &text)
{
    const int index = findUserItemIndexByTaskId(taskId);
    if (index < 0)
        return false;
    Item &item = m_items[index];
    // The item is updated even when the row has no widgets; makeUserBubble reads the text from
    // there.
    item.text = text;
    if (QWidget *wrap = item.content) {
        if (auto *label = child<QLabel>(wrap, "chatUserText")) {
            label->setText(bubbleHtml(text));
            label->show();
            applyUserBubbleMetrics(wrap, m_columnWidth);
        }
        bool wasEditing = false;
        if (auto *editor = child<QPlainTextEdit>(wrap, "chatUserEdit")) {
            // Read before the editor is hidden, or the edit in progress could no longer be told.
            wasEditing = !editor->isHidden();
            editor->hide();
        }
        if (auto *bar = child<QWidget>(wrap, "chatUserEditBar"))
            bar->hide();
        // The edit this row had is over: the overlay comes back and a later
        // cancel must not act on the row.
        if (wasEditing) {
            if (m_editingIndex == index)
                m_editingIndex = -1;
            updateUserCheckpointUi(item);
        }
    }
    return true;
}
