/*
 * Stacks transcript rows in one column, where a row is either a live layout item or a plain gap of
 * known height. Edits to the rows keep m_live, the sorted indexes of the live rows, in step and
 * then go through gapsChanged, which drops the cached sums and heights. Height queries and
 * setGeometry rebuild those caches on demand through measureLive and sumGaps, so both work from
 * the same numbers. Qt's item indexes count live rows only, while the row methods count held
 * places too.
 */
#include "ui/transcript/chatcolumnlayout.h"

#include <QWidget>

#include <algorithm>

namespace {

// Sums run in 64 bits and are cut to Qt's largest widget size here, since thousands of rows can
// add up to more than a widget may measure.
int clampHeight(qint64 height)
{
    return int(std::clamp<qint64>(height, 0, QWIDGETSIZE_MAX));
}

} // namespace

ChatColumnLayout::ChatColumnLayout(QWidget *parent)
    : QLayout(parent)
{
}

ChatColumnLayout::~ChatColumnLayout()
{
    for (const Row &row : std::as_const(m_rows))
        delete row.item;
}

void ChatColumnLayout::gapsChanged()
{
    m_gapsSummed = false;
    invalidate();
}

void ChatColumnLayout::insertHeldPlace(int index, int height)
{
    // An index outside the column appends instead of failing.
    if (index < 0 || index > m_rows.size())
        index = int(m_rows.size());
    m_rows.insert(index, Row{nullptr, qMax(0, height)});
    // Live rows from the new place on move down by one: with live rows 1 and 4, an insert at 2
    // leaves 1 and 5.
    for (int &live : m_live) {
        if (live >= index)
            ++live;
    }
    gapsChanged();
}

void ChatColumnLayout::holdPlace(int index, int height)
{
    if (index < 0 || index >= m_rows.size())
        return;
    height = qMax(0, height);
    Row &row = m_rows[index];
    if (!row.item && row.gap == height)
        return;
    if (row.item) {
        // Only the layout item goes; the widget stays with its parent, and hiding or deleting it
        // is up to the caller.
        delete row.item;
        row.item = nullptr;
        m_live.removeAt(std::lower_bound(m_live.begin(), m_live.end(), index) - m_live.begin());
    }
    row.gap = height;
    gapsChanged();
}

void ChatColumnLayout::putWidget(int index, QWidget *widget)
{
    if (index < 0 || index >= m_rows.size() || !widget)
        return;
    Row &row = m_rows[index];
    if (row.item && row.item->widget() == widget)
        return;
    // This has to come before the row takes its item: Qt gives the widget its new parent here and
    // removes it from a layout that already manages it.
    addChildWidget(widget);
    if (row.item) {
        delete row.item;
    } else {
        m_live.insert(std::lower_bound(m_live.begin(), m_live.end(), index) - m_live.begin(), index);
    }
    row.item = new QWidgetItemV2(widget);
    // The held height stands in as the measurement until the next pass, so a takeAt before then
    // leaves a gap of the same size.
    row.measured = row.gap;
    row.gap = 0;
    gapsChanged();
}

QLayoutItem *ChatColumnLayout::removeRow(int index)
{
    if (index < 0 || index >= m_rows.size())
        return nullptr;
    QLayoutItem *item = m_rows.takeAt(index).item;
    if (item)
        m_live.removeAt(std::lower_bound(m_live.begin(), m_live.end(), index) - m_live.begin());
    for (int &live : m_live) {
        if (live > index)
            --live;
    }
    gapsChanged();
    return item;
}

int ChatColumnLayout::rowCount() const
{
    return int(m_rows.size());
}

bool ChatColumnLayout::isHeldPlace(int index) const
{
    return index >= 0 && index < m_rows.size() && !m_rows.at(index).item;
}

int ChatColumnLayout::heightAt(int index, int width) const
{
    if (index < 0 || index >= m_rows.size())
        return -1;
    const Row &row = m_rows.at(index);
    return row.item ? liveHeight(row.item, width) : row.gap;
}

void ChatColumnLayout::addItem(QLayoutItem *item)
{
    m_rows.append(Row{item, 0});
    // The new row has the highest index, so appending keeps m_live sorted for the binary searches.
    m_live.append(int(m_rows.size()) - 1);
    gapsChanged();
}

int ChatColumnLayout::count() const
{
    return int(m_live.size());
}

QLayoutItem *ChatColumnLayout::itemAt(int index) const
{
    return index >= 0 && index < m_live.size() ? m_rows.at(m_live.at(index)).item : nullptr;
}

QLayoutItem *ChatColumnLayout::takeAt(int index)
{
    if (index < 0 || index >= m_live.size())
        return nullptr;
    const int rowIndex = m_live.takeAt(index);
    Row &row = m_rows[rowIndex];
    QLayoutItem *item = std::exchange(row.item, nullptr);
    // The rows below stay where they were until the caller decides.
    row.gap = row.measured;
    gapsChanged();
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

int ChatColumnLayout::liveHeight(const QLayoutItem *item, int width) const
{
    if (item->isEmpty())
        return -1;
    if (const QWidget *widget = const_cast<QLayoutItem *>(item)->widget()) {
        // A widget of fixed height answers at once, which spares asking it for a height at this
        // width.
        const int min = widget->minimumHeight();
        if (min == widget->maximumHeight())
            return min;
    }
    const int height = item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
    return qMax(0, height);
}

void ChatColumnLayout::measureLive(int innerWidth) const
{
    // invalidate resets the stored width, so a widget that changed is measured again even when the
    // width is the same.
    if (m_liveWidth == innerWidth && m_liveHeights.size() == m_live.size())
        return;
    m_liveHeights.resize(m_live.size());
    for (int k = 0, n = int(m_live.size()); k < n; ++k) {
        const Row &row = m_rows.at(m_live.at(k));
        m_liveHeights[k] = liveHeight(row.item, innerWidth);
        // A row that takes no room keeps its -1 in m_liveHeights but is remembered as 0, for a gap
        // cannot be negative.
        row.measured = qMax(0, m_liveHeights.at(k));
    }
    m_liveWidth = innerWidth;
}

void ChatColumnLayout::sumGaps() const
{
    if (m_gapsSummed && m_gapsBefore.size() == m_rows.size() + 1)
        return;
    const qint64 gap = qMax(0, spacing());
    // The extra last entry is the total. With spacing 8 and rows held 100, live 40, held 60, the
    // entries are 0, 108, 108 and 176.
    m_gapsBefore.resize(m_rows.size() + 1);
    qint64 sum = 0;
    for (int i = 0, n = int(m_rows.size()); i < n; ++i) {
        m_gapsBefore[i] = sum;
        const Row &row = m_rows.at(i);
        if (!row.item)
            sum += row.gap + gap;
    }
    m_gapsBefore[m_rows.size()] = sum;
    m_gapsSummed = true;
}

int ChatColumnLayout::stackHeight(int innerWidth) const
{
    measureLive(innerWidth);
    sumGaps();
    const qint64 gap = qMax(0, spacing());
    qint64 total = m_gapsBefore.last();
    bool any = m_live.size() < m_rows.size();
    for (const int h : std::as_const(m_liveHeights)) {
        if (h < 0)
            continue;
        total += h + gap;
        any = true;
    }
    // Every counted row added a spacing after itself, so the last one comes off: the rows of the
    // sumGaps example give 176 + 48 - 8 = 216.
    return clampHeight(any ? total - gap : 0);
}

int ChatColumnLayout::heightForWidth(int width) const
{
    if (width != m_cachedWidth) {
        const QMargins m = contentsMargins();
        m_cachedHeight = clampHeight(qint64(stackHeight(qMax(0, width - m.left() - m.right()))) + m.top() + m.bottom());
        m_cachedWidth = width;
    }
    return m_cachedHeight;
}

// Only rows that show can ask for width; held places have none.
void ChatColumnLayout::measureWidths() const
{
    if (m_widthsKnown)
        return;
    int hint = 0;
    int minimum = 0;
    for (const int index : m_live) {
        QLayoutItem *item = m_rows.at(index).item;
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
    // Once laid out, the height is given for the real width; before that, the preferred width has
    // to serve.
    const int width = geometry().width() > 0 ? geometry().width() : m_hintWidth;
    return {m_hintWidth, heightForWidth(width)};
}

QSize ChatColumnLayout::minimumSize() const
{
    measureWidths();
    const QMargins m = contentsMargins();
    // The minimum height is the margins alone, so a long history does not force its parent to be
    // as tall.
    return {m_minimumWidth, m.top() + m.bottom()};
}

void ChatColumnLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    measureLive(inner.width());
    sumGaps();
    const qint64 gap = qMax(0, spacing());
    qint64 liveAbove = 0;
    for (int k = 0, n = int(m_live.size()); k < n; ++k) {
        const int h = m_liveHeights.at(k);
        if (h < 0)
            continue;
        const int index = m_live.at(k);
        // A live row starts below the gaps before it and the live rows above it; in the sumGaps
        // example that is 108 + 0.
        const QRect place(inner.x(), clampHeight(inner.y() + m_gapsBefore.at(index) + liveAbove), inner.width(), h);
        liveAbove += h + gap;
        // Moving a widget that is already in place still costs events.
        QLayoutItem *item = m_rows.at(index).item;
        QWidget *widget = item->widget();
        if (!widget || widget->geometry() != place)
            item->setGeometry(place);
    }
}

void ChatColumnLayout::invalidate()
{
    // The gap sums stay, as only gapsChanged drops them: a widget that resizes costs no new walk
    // over the held places.
    m_cachedWidth = -1;
    m_liveWidth = -1;
    m_widthsKnown = false;
    QLayout::invalidate();
}
