#include "ui/chat/chatflowlayout.h"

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
    return arrange(QRect(0, 0, width, 0), false);
}

QSize ChatFlowLayout::sizeHint() const
{
    return minimumSize();
}

QSize ChatFlowLayout::minimumSize() const
{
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
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    const bool mirrored = parentWidget() && parentWidget()->layoutDirection() == Qt::RightToLeft;
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    for (QLayoutItem *item : m_items) {
        if (item->widget() && item->widget()->isHidden())
            continue;
        const QSize hint = item->sizeHint();
        int next = x + hint.width() + m_hSpacing;
        if (next - m_hSpacing > area.right() + 1 && lineHeight > 0) {
            x = area.x();
            y += lineHeight + m_vSpacing;
            next = x + hint.width() + m_hSpacing;
            lineHeight = 0;
        }
        if (apply) {
            QRect place(QPoint(x, y), hint);
            if (mirrored)
                place.moveLeft(area.left() + area.right() - place.right());
            item->setGeometry(place);
        }
        x = next;
        lineHeight = qMax(lineHeight, hint.height());
    }
    return y + lineHeight - rect.y() + m.bottom();
}
