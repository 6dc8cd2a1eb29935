#include "ui/transcript/chatcolumnlayout.h"

#include <QWidget>

ChatColumnLayout::ChatColumnLayout(QWidget *parent)
    : QLayout(parent)
{
}

ChatColumnLayout::~ChatColumnLayout()
{
    qDeleteAll(m_items);
}

void ChatColumnLayout::insertHeldPlace(int index, int height)
{
    if (index < 0 || index > m_items.size())
        index = int(m_items.size());
    height = qMax(0, height);
    m_items.insert(index, new QSpacerItem(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed));
    m_gaps.insert(index, height);
    invalidate();
}

void ChatColumnLayout::holdPlace(int index, int height)
{
    if (index < 0 || index >= m_items.size())
        return;
    height = qMax(0, height);
    if (m_gaps.at(index) == height)
        return;
    QLayoutItem *&slot = m_items[index];
    if (QSpacerItem *gap = slot->spacerItem()) {
        gap->changeSize(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed);
    } else {
        delete slot;
        slot = new QSpacerItem(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed);
    }
    m_gaps[index] = height;
    invalidate();
}

void ChatColumnLayout::putWidget(int index, QWidget *widget)
{
    if (index < 0 || index >= m_items.size() || !widget)
        return;
    QLayoutItem *&slot = m_items[index];
    if (slot->widget() == widget)
        return;
    addChildWidget(widget);
    delete slot;
    slot = new QWidgetItemV2(widget);
    m_gaps[index] = -1;
    invalidate();
}

bool ChatColumnLayout::isHeldPlace(int index) const
{
    return index >= 0 && index < m_gaps.size() && m_gaps.at(index) >= 0;
}

int ChatColumnLayout::heightAt(int index, int width) const
{
    return index >= 0 && index < m_items.size() ? itemHeight(index, width) : -1;
}

void ChatColumnLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
    m_gaps.append(-1);
    invalidate();
}

int ChatColumnLayout::count() const
{
    return int(m_items.size());
}

QLayoutItem *ChatColumnLayout::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem *ChatColumnLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    QLayoutItem *item = m_items.takeAt(index);
    m_gaps.removeAt(index);
    invalidate();
    return item;
}

Qt::Orientations ChatColumnLayout::expandingDirections() const
{
    return Qt::Vertical;
}

bool ChatColumnLayout::hasHeightForWidth() const
{
    return true;
}

int ChatColumnLayout::itemHeight(int index, int width) const
{
    const int gap = m_gaps.at(index);
    if (gap >= 0)
        return gap;
    QLayoutItem *item = m_items.at(index);
    if (item->isEmpty())
        return -1;
    if (QWidget *widget = item->widget()) {
        const int min = widget->minimumHeight();
        if (min == widget->maximumHeight())
            return min;
    }
    const int height = item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
    return qMax(0, height);
}

int ChatColumnLayout::stackHeight(int innerWidth) const
{
    const int gap = qMax(0, spacing());
    int total = 0;
    bool first = true;
    for (int i = 0, n = int(m_items.size()); i < n; ++i) {
        const int h = itemHeight(i, innerWidth);
        if (h < 0)
            continue;
        total += first ? h : h + gap;
        first = false;
    }
    return total;
}

int ChatColumnLayout::heightForWidth(int width) const
{
    if (width != m_cachedWidth) {
        const QMargins m = contentsMargins();
        m_cachedHeight = stackHeight(qMax(0, width - m.left() - m.right())) + m.top() + m.bottom();
        m_cachedWidth = width;
    }
    return m_cachedHeight;
}

// Only items that show can ask for width; held places have none.
void ChatColumnLayout::measureWidths() const
{
    if (m_widthsKnown)
        return;
    int hint = 0;
    int minimum = 0;
    for (int i = 0, n = int(m_items.size()); i < n; ++i) {
        if (m_gaps.at(i) >= 0)
            continue;
        QLayoutItem *item = m_items.at(i);
        QWidget *widget = item->widget();
        if (item->isEmpty() || (widget && widget->isHidden()))
            continue;
        hint = qMax(hint, item->sizeHint().width());
        minimum = qMax(minimum, item->minimumSize().width());
    }
    const QMargins m = contentsMargins();
    m_hintWidth = hint + m.left() + m.right();
    m_minimumWidth = minimum + m.left() + m.right();
    m_widthsKnown = true;
}

QSize ChatColumnLayout::sizeHint() const
{
    measureWidths();
    const int width = geometry().width() > 0 ? geometry().width() : m_hintWidth;
    return {m_hintWidth, heightForWidth(width)};
}

QSize ChatColumnLayout::minimumSize() const
{
    measureWidths();
    const QMargins m = contentsMargins();
    return {m_minimumWidth, m.top() + m.bottom()};
}

void ChatColumnLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    const int gap = qMax(0, spacing());
    int y = inner.y();
    bool first = true;
    for (int i = 0, n = int(m_items.size()); i < n; ++i) {
        const int h = itemHeight(i, inner.width());
        if (h < 0)
            continue;
        if (!first)
            y += gap;
        first = false;
        if (m_gaps.at(i) < 0) {
            const QRect place(inner.x(), y, inner.width(), h);
            // Moving a widget that is already in place still costs events.
            QLayoutItem *item = m_items.at(i);
            QWidget *widget = item->widget();
            if (!widget || widget->geometry() != place)
                item->setGeometry(place);
        }
        y += h;
    }
}

void ChatColumnLayout::invalidate()
{
    m_cachedWidth = -1;
    m_widthsKnown = false;
    QLayout::invalidate();
}
