/*
 * Flows items into lines, breaking when the next one no longer fits. Measuring and placing share
 * one routine, arrange: heightForWidth runs it without touching the items, and setGeometry runs it
 * to move them. Both therefore break lines by the same rule, and a change to that rule belongs in
 * arrange alone. The layout owns its items from addItem until takeAt hands them back.
 */
#include "ui/chat/chatflowlayout.h"

#include <QStyle>
#include <QWidget>

ChatFlowLayout::ChatFlowLayout(QWidget *parent, int margin, int hSpacing, int vSpacing)
    : QLayout(parent)
    , m_hSpacing(hSpacing)
    , m_vSpacing(vSpacing)
{
    setContentsMargins(margin, margin, margin, margin);
}

ChatFlowLayout::~ChatFlowLayout()
{
    // takeAt returns null once the list is empty, which ends the loop. Deleting a layout item does
    // not delete the widget it wraps.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void ChatFlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
}

int ChatFlowLayout::count() const
{
    return int(m_items.size());
}

QLayoutItem *ChatFlowLayout::itemAt(int index) const
{
    // value() gives null for an index out of range, which Qt relies on when it walks a layout's
    // items.
    return m_items.value(index);
}

QLayoutItem *ChatFlowLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    return m_items.takeAt(index);
}

Qt::Orientations ChatFlowLayout::expandingDirections() const
{
    return {};
}

bool ChatFlowLayout::hasHeightForWidth() const
{
    return true;
}

int ChatFlowLayout::heightForWidth(int width) const
{
    // The zero height does not matter, because arrange takes only the position and width from the
    // rectangle.
    return arrange(QRect(0, 0, width, 0), false);
}

QSize ChatFlowLayout::sizeHint() const
{
    // The hint describes a single unwrapped line. Two visible items 40 and 30 wide with a gap of 4
    // ask for 74 plus the margins; a hidden widget adds neither width nor gap.
    int h = resolvedSpacing(true);
    if (h < 0)
        h = 6;
    int width = 0;
    int height = 0;
    int counted = 0;
    for (const QLayoutItem *item : m_items) {
        if (item->widget() && item->widget()->isHidden())
            continue;
        const QSize hint = item->sizeHint();
        width += hint.width() + (counted > 0 ? h : 0);
        height = qMax(height, hint.height());
        ++counted;
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

int ChatFlowLayout::resolvedSpacing(bool horizontal) const
{
    const int own = horizontal ? m_hSpacing : m_vSpacing;
    if (own >= 0)
        return own;
    QObject *owner = parent();
    if (!owner)
        return -1;
    if (owner->isWidgetType()) {
        auto *widget = static_cast<QWidget *>(owner);
        return widget->style()->pixelMetric(horizontal ? QStyle::PM_LayoutHorizontalSpacing
                                                       : QStyle::PM_LayoutVerticalSpacing,
                                            nullptr, widget);
    }
    // The parent of a layout is either a widget or another layout, so after the check above this
    // cast holds.
    return static_cast<QLayout *>(owner)->spacing();
}

QSize ChatFlowLayout::minimumSize() const
{
    // The largest single item is enough, since wrapping can give each item its own line.
    QSize size;
    for (const QLayoutItem *item : m_items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void ChatFlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int ChatFlowLayout::arrange(const QRect &rect, bool apply) const
{
    const QMargins m = contentsMargins();
    const int left = rect.x() + m.left();
    const int right = rect.right() - m.right();
    const bool mirrored = parentWidget() && parentWidget()->layoutDirection() == Qt::RightToLeft;
    int x = left;
    int y = rect.y() + m.top();
    int lineHeight = 0;
    for (QLayoutItem *item : m_items) {
        const int hSpace = resolvedSpacing(true);
        const int vSpace = resolvedSpacing(false);
        // A measuring pass counts hidden chips too, so the height it reports
        // may hold a line the real pass leaves empty.
        if (apply && item->widget() && item->widget()->isHidden())
            continue;
        const QSize hint = item->sizeHint();
        int next = x + hint.width() + hSpace;
        // The first item of a line stays there even when it is too wide, which avoids an empty
        // line. right is the last usable column, hence the + 1: in a width of 100 with gaps of 4,
        // two items of 48 end at exactly 100 and share a line, while a third wraps.
        if (x > left && x + hint.width() > right + 1) {
            x = left;
            y += lineHeight + vSpace;
            next = left + hint.width() + hSpace;
            lineHeight = 0;
        }
        if (apply) {
            QRect place(QPoint(x, y), hint);
            // Reflects the item within the margins. With left 0 and right 99, an item covering 0
            // to 39 moves to 60 to 99.
            if (mirrored)
                place.moveLeft(left + right - place.right());
            item->setGeometry(place);
        }
        x = next;
        lineHeight = qMax(lineHeight, hint.height());
    }
    // Subtracting the starting y makes the result a pure height, margins included, wherever the
    // rectangle lies.
    return y + lineHeight - rect.y() + m.bottom();
}
