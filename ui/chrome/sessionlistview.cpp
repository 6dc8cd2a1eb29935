/*
 * Draws a session list without a widget per row and gives mouse events the meaning they would have
 * on a real row. For each index the delegate fills a hidden template row, called a stamp, lays it
 * out and renders it; the view asks the same delegate where the trailing button lies, so painting
 * and hit-testing share one geometry. The view keeps the hovered row, which the delegate reads
 * back while painting. Measured heights are cached until the style, font or layout direction
 * changes. One real widget can stand over a spacer row and is placed again whenever the view
 * updates its geometries.
 */
#include "ui/chrome/sessionlistview.h"

#include "ui/chrome/sessionlistrow.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QToolTip>

namespace {

// The gaps of the old row layout: 8 px each side, 4 px between items.
constexpr int kSideMargin = 8;
constexpr int kItemGap = 4;

// A hidden widget lays its children out only when shown or rendered: the
// part rectangles are asked for in between.
void layOut(QWidget *w)
{
    // A layout that counts itself up to date does nothing in activate(), so it is invalidated
    // first. The parent goes before its children, since their sizes come from its layout.
    if (QLayout *layout = w->layout()) {
        layout->invalidate();
        layout->activate();
    }
    for (QObject *child : w->children()) {
        auto *cw = qobject_cast<QWidget *>(child);
        if (cw && !cw->isWindow() && !cw->isHidden())
            layOut(cw);
    }
}

// Takes the largest of the three because sizeHint() does not count a minimum set by hand: a row
// whose layout asks for 44 but has a minimum height of 52 yields 52.
int heightOf(const QWidget *w)
{
    return std::max({w->sizeHint().height(), w->minimumSizeHint().height(), w->minimumHeight()});
}

void setTextIfChanged(QLabel *label, const QString &text)
{
    if (label->text() != text)
        label->setText(text);
}

// An index without the role, even an invalid one, reads as 0, which is Session. Callers that need
// a real row must check isValid() themselves.
SessionRows::Kind kindOf(const QModelIndex &index)
{
    return SessionRows::Kind(index.data(SessionRows::KindRole).toInt());
}

} // namespace

// The stamp parent is also the delegate's parent, so it owns the delegate as well as the stamps
// and the header label.
SessionRowDelegate::SessionRowDelegate(const QString &prefix, const QString &headerName, StatusFactory factory,
                                       StatusFill fill, QWidget *stampParent)
    : QStyledItemDelegate(stampParent)
    , m_prefix(prefix)
    , m_headerName(headerName)
    , m_factory(std::move(factory))
    , m_fill(std::move(fill))
    , m_stampParent(stampParent)
{
}

// Gives the cached row for a style name or makes it on first use. Stamps are kept for the
// delegate's whole life, so their number grows with the distinct names the model supplies, not
// with its rows.
SessionListRow *SessionRowDelegate::stamp(const QString &rowName) const
{
    if (SessionListRow *row = m_stamps.value(rowName))
        return row;
    // One stamp per style name: a name change re-polishes the whole row.
    QWidget *status = m_factory ? m_factory() : nullptr;
    // The id stays empty because one stamp stands in for many sessions; the ids in signals come
    // from the model through the view.
    auto *row = new SessionListRow(QString(), m_prefix, status, m_stampParent);
    m_status.insert(row, status);
    row->setObjectName(rowName);
    row->hide();
    // Polishing applies the style sheet's fonts and padding now, so that a hidden row can be
    // measured correctly.
    row->ensurePolished();
    m_stamps.insert(rowName, row);
    return row;
}

// Sets both heights to -1, meaning not measured, so the next sizeHint() measures again. The view
// must also be told to lay out its items, as changeEvent() does.
void SessionRowDelegate::invalidateSizes() const
{
    m_rowHeight = -1;
    m_headerHeight = -1;
}

QRect SessionRowDelegate::contentRect(const QRect &itemRect, SessionRows::Kind kind)
{
    Q_UNUSED(kind);
    // An item at (0, 0) sized 200 by 56 has its content at (8, 0) sized 184 by 52. The height
    // taken off here is what sizeHint() adds.
    return itemRect.adjusted(kSideMargin, 0, -kSideMargin, -kItemGap);
}

// The stamp still holds the values of the last index drawn with it, so each field is written
// again, empty ones included. The returned row is valid for this index only until the next call
// with the same style name.
SessionListRow *SessionRowDelegate::stampFor(const QModelIndex &index, QSize size, bool hovered,
                                             bool trailingHovered) const
{
    const QString rowName = index.data(SessionRows::RowNameRole).toString();
    SessionListRow *row = stamp(rowName.isEmpty() ? m_prefix + QStringLiteral("Row") : rowName);
    setTextIfChanged(row->title(), index.data(Qt::DisplayRole).toString());
    setTextIfChanged(row->subtitle(), index.data(SessionRows::SubtitleRole).toString());
    const QString chip = index.data(SessionRows::ChipRole).toString();
    setTextIfChanged(row->chip(), chip);
    row->chip()->setVisible(!chip.isEmpty());
    const bool unread = index.data(SessionRows::UnreadRole).toBool();
    if (unread)
        row->unread()->setFixedSize(6, 6);
    row->unread()->setVisible(unread);
    const bool marker = index.data(SessionRows::MarkerRole).toBool();
    row->accent()->setVisible(marker);
    row->trailing()->setText(index.data(SessionRows::TrailingRole).toString());
    if (m_fill) {
        if (QWidget *status = m_status.value(row))
            m_fill(status, index);
    }
    // Style sheets take their hover state from this attribute. The hidden stamp never gets the
    // pointer itself, so the flag is set by hand, also to clear it after a hovered row.
    row->setAttribute(Qt::WA_UnderMouse, hovered);
    row->trailing()->setAttribute(Qt::WA_UnderMouse, trailingHovered);
    if (row->size() != size)
        row->setGeometry(QRect(QPoint(), size));
    layOut(row);
    return row;
}

void SessionRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const SessionRows::Kind kind = kindOf(index);
    const QRect content = contentRect(option.rect, kind);
    // A spacer row stays blank, as the view's own widget lies over it.
    if (kind == SessionRows::Spacer || content.isEmpty())
        return;
    QWidget *stampWidget = nullptr;
    if (kind == SessionRows::Header) {
        if (!m_header) {
            m_header = new QLabel(m_stampParent);
            m_header->setObjectName(m_headerName);
            m_header->setTextFormat(Qt::PlainText);
            m_header->setAttribute(Qt::WA_StyledBackground);
            m_header->hide();
        }
        setTextIfChanged(m_header, index.data(Qt::DisplayRole).toString());
        if (m_header->size() != content.size())
            m_header->setGeometry(QRect(QPoint(), content.size()));
        stampWidget = m_header;
    } else {
        // Without a SessionListView behind the option the row is painted as not hovered.
        const auto *view = qobject_cast<const SessionListView *>(option.widget);
        stampWidget = stampFor(index, content.size(), view && view->isHovered(index),
                               view && view->isTrailingHovered(index));
    }
    painter->save();
    // DrawChildren alone leaves out DrawWindowBackground, so the stamp is not first filled with
    // the window's background.
    stampWidget->render(painter, painter->deviceTransform().map(content.topLeft()), QRegion(), QWidget::DrawChildren);
    painter->restore();
}

QSize SessionRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const int width = option.rect.width() > 0 ? option.rect.width() : 200;
    switch (kindOf(index)) {
    case SessionRows::Header:
        // The header is measured once, on a temporary label that bears the header's object name so
        // that the same style rules match it.
        if (m_headerHeight < 0) {
            QLabel probe(m_stampParent);
            probe.setObjectName(m_headerName);
            probe.setText(QStringLiteral("Ag"));
            probe.hide();
            probe.ensurePolished();
            m_headerHeight = heightOf(&probe);
        }
        return {width, m_headerHeight + kItemGap};
    case SessionRows::Spacer: {
        // The spacer's height is not cached but follows its widget's current hints; with no widget
        // only the gap of 4 is left.
        const auto *view = qobject_cast<const SessionListView *>(option.widget);
        const QWidget *spacer = view ? view->spacerWidget() : nullptr;
        return {width, (spacer ? heightOf(spacer) : 0) + kItemGap};
    }
    case SessionRows::Session:
        break;
    }
    // All session rows share one height, measured on the plain <prefix>Row stamp with both text
    // lines filled. A style name that needs more room does not get it. A measured 52 gives an item
    // of 56.
    if (m_rowHeight < 0) {
        SessionListRow *row = stamp(m_prefix + QStringLiteral("Row"));
        row->title()->setText(QStringLiteral("Ag"));
        row->subtitle()->setText(QStringLiteral("Ag"));
        layOut(row);
        m_rowHeight = heightOf(row);
    }
    return {width, m_rowHeight + kItemGap};
}

QRect SessionRowDelegate::trailingRect(const QRect &content, const QModelIndex &index) const
{
    return partRect(content, index, m_prefix + QStringLiteral("Close"));
}

// Fills and lays out the stamp for this index before measuring, since the chip, badge and texts
// shift the parts. A hidden or unknown part gives a null rectangle, and an empty name gives the
// whole content.
QRect SessionRowDelegate::partRect(const QRect &content, const QModelIndex &index, const QString &part) const
{
    if (!index.isValid() || kindOf(index) != SessionRows::Session || content.isEmpty())
        return {};
    SessionListRow *row = stampFor(index, content.size(), false, false);
    if (part.isEmpty())
        return content;
    auto *w = row->findChild<QWidget *>(part);
    if (!w || w->isHidden())
        return {};
    // The part's place in the row is moved to where the row stands: a button at (160, 7) in
    // content at (8, 56) lands at (168, 63).
    return QRect(content.topLeft() + w->mapTo(row, QPoint(0, 0)), w->size());
}

SessionListView::SessionListView(QWidget *parent)
    : QListView(parent)
{
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // Without tracking, move events would come only while a button is held, and hover would not
    // work.
    setMouseTracking(true);
    // Headers, spacers and sessions differ in height, so the view must ask for each item's size.
    setUniformItemSizes(false);
    setFocusPolicy(Qt::NoFocus);
    verticalScrollBar()->setSingleStep(20);
}

// setItemDelegate() takes no ownership. The typed pointer is kept for trailingRect() and
// invalidateSizes().
void SessionListView::setRowDelegate(SessionRowDelegate *delegate)
{
    m_delegate = delegate;
    setItemDelegate(delegate);
}

QModelIndex SessionListView::indexOfId(const QString &id) const
{
    // An empty id never matches, so a row without an id cannot be found by accident. Otherwise the
    // first match in model order wins.
    if (!model() || id.isEmpty())
        return {};
    for (int i = 0, n = model()->rowCount(); i < n; ++i) {
        const QModelIndex index = model()->index(i, 0);
        if (index.data(SessionRows::IdRole).toString() == id)
            return index;
    }
    return {};
}

QRect SessionListView::rowRect(const QModelIndex &index) const
{
    if (!index.isValid())
        return {};
    return SessionRowDelegate::contentRect(visualRect(index), kindOf(index));
}

QString SessionListView::hoveredId() const
{
    // The persistent index turns invalid when its row is removed, and the id is then empty.
    return m_hover.isValid() ? m_hover.data(SessionRows::IdRole).toString() : QString();
}

QModelIndex SessionListView::sessionAt(const QPoint &pos) const
{
    const QModelIndex index = indexAt(pos);
    // indexAt() also hits the margins and the gap below a row. In an item 56 high, the last 4
    // pixels belong to no session.
    if (!index.isValid() || kindOf(index) != SessionRows::Session || !rowRect(index).contains(pos))
        return {};
    return index;
}

bool SessionListView::onTrailing(const QModelIndex &index, const QPoint &pos) const
{
    return m_delegate && index.isValid() && m_delegate->trailingRect(rowRect(index), index).contains(pos);
}

// Acts only on a change. Moving on or off the trailing button within one row repaints it without a
// signal; a change of row repaints both and emits left before hovered, so a listener drops the old
// preview before it schedules the new one.
void SessionListView::setHover(const QModelIndex &index, bool trailing)
{
    const QPersistentModelIndex old = m_hover;
    if (old == index) {
        if (trailing != m_hoverTrailing) {
            m_hoverTrailing = trailing;
            viewport()->update(visualRect(index));
        }
        return;
    }
    // Read before m_hover is overwritten, as hoveredId() looks there.
    const QString oldId = hoveredId();
    m_hover = index;
    m_hoverTrailing = trailing;
    if (old.isValid())
        viewport()->update(visualRect(old));
    if (!oldId.isEmpty())
        emit left(oldId);
    if (index.isValid()) {
        viewport()->update(visualRect(index));
        emit hovered(index.data(SessionRows::IdRole).toString());
    }
}

void SessionListView::mousePressEvent(QMouseEvent *event)
{
    // Rows are not selected: the list shows its own state.
    event->accept();
}

void SessionListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The release that follows a double click still reaches mouseReleaseEvent(), so it activates
    // the row a second time.
    event->accept();
}

void SessionListView::mouseReleaseEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = sessionAt(pos);
    if (!index.isValid()) {
        event->ignore();
        return;
    }
    // The id is copied out before any signal, because a slot may change the model and make the
    // index stale.
    const QString id = index.data(SessionRows::IdRole).toString();
    if (event->button() == Qt::LeftButton) {
        event->accept();
        if (onTrailing(index, pos))
            emit trailingClicked(id);
        else
            emit activated(id);
        return;
    }
    if (event->button() == Qt::MiddleButton) {
        event->accept();
        emit middleClicked(id);
        return;
    }
    event->ignore();
}

void SessionListView::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = sessionAt(pos);
    setHover(index, index.isValid() && onTrailing(index, pos));
    event->accept();
}

void SessionListView::leaveEvent(QEvent *event)
{
    setHover({}, false);
    QListView::leaveEvent(event);
}

bool SessionListView::viewportEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Leave:
        // The pointer can leave the viewport for the scroll bar while still inside the view. When
        // leaveEvent() follows, setHover() finds nothing changed and returns.
        setHover({}, false);
        break;
    case QEvent::ToolTip: {
        auto *help = static_cast<QHelpEvent *>(event);
        const QModelIndex index = sessionAt(help->pos());
        const QString tip = index.isValid() && onTrailing(index, help->pos())
            ? index.data(SessionRows::TrailingTipRole).toString()
            : QString();
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport());
        // Handled here in each case, so the base class does not show a tooltip of its own; only
        // the trailing button has one.
        return true;
    }
    default:
        break;
    }
    return QListView::viewportEvent(event);
}

void SessionListView::changeEvent(QEvent *event)
{
    // A new theme or font changes the rows' heights.
    if (m_delegate
        && (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange
            || event->type() == QEvent::LayoutDirectionChange)) {
        // Both steps are needed: the delegate drops its cached heights, and the view then asks for
        // the sizes again.
        m_delegate->invalidateSizes();
        scheduleDelayedItemsLayout();
    }
    QListView::changeEvent(event);
}

void SessionListView::contextMenuEvent(QContextMenuEvent *event)
{
    const QModelIndex index = sessionAt(event->pos());
    if (!index.isValid()) {
        event->ignore();
        return;
    }
    event->accept();
    emit menuRequested(index.data(SessionRows::IdRole).toString(), event->globalPos());
}

void SessionListView::setSpacerWidget(const QString &id, QWidget *widget)
{
    m_spacerId = id;
    m_spacerWidget = widget;
    // As a child of the viewport the widget shares the coordinates of rowRect() and is clipped
    // with the rows. setParent() hides a widget, so showing it is left to the caller.
    if (widget && widget->parentWidget() != viewport())
        widget->setParent(viewport());
    placeSpacerWidget();
}

void SessionListView::placeSpacerWidget()
{
    if (!m_spacerWidget)
        return;
    // Most layouts leave the spacer's row where it was: no search then.
    if (!m_spacerIndex.isValid() || m_spacerIndex.data(SessionRows::IdRole).toString() != m_spacerId)
        m_spacerIndex = indexOfId(m_spacerId);
    const QModelIndex index = m_spacerIndex;
    if (!index.isValid()) {
        // With no spacer row the widget is moved out of sight instead of hidden, which leaves its
        // visibility as the caller set it.
        m_spacerWidget->move(-10000, -10000);
        return;
    }
    // At its own width on the leading side, as a button in a column stands.
    const QRect row = rowRect(index);
    // In a right-to-left layout alignedRect() turns AlignLeft into the right edge. In a row 184
    // wide, a hint of 90 gives 90 and a hint of 250 is cut to 184.
    const QRect rect = QStyle::alignedRect(layoutDirection(), Qt::AlignLeft | Qt::AlignVCenter,
                                           QSize(std::min(m_spacerWidget->sizeHint().width(), row.width()), row.height()), row);
    if (m_spacerWidget->geometry() != rect)
        m_spacerWidget->setGeometry(rect);
}

void SessionListView::updateGeometries()
{
    // The base class goes first, so that the spacer is placed by the updated geometry.
    QListView::updateGeometries();
    placeSpacerWidget();
}
