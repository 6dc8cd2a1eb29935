#include "ui/transcript/textplacemap.h"

#include <algorithm>
#include <vector>

TextPlaceMap::TextPlaceMap(const QString &before, const QString &after)
    : m_before(before.size())
{
    const auto mismatch = std::mismatch(before.cbegin(), before.cend(), after.cbegin(), after.cend());
    m_common = mismatch.first - before.cbegin();
    const qsizetype n = before.size() - m_common;
    const qsizetype m = after.size() - m_common;
    m_rest = QList<qsizetype>(n, -1);
    if (n == 0 || m == 0 || n * m > kMostPairs)
        return;
    const QChar *x = before.constData() + m_common;
    const QChar *y = after.constData() + m_common;
    // lcs[i][j]: the most characters of x from i and y from j that match in
    // order. Lengths fit in 16 bits: n * m is bounded, so is the shorter.
    const qsizetype width = m + 1;
    std::vector<quint16> lcs(size_t((n + 1) * width), 0);
    for (qsizetype i = n - 1; i >= 0; --i) {
        for (qsizetype j = m - 1; j >= 0; --j) {
            quint16 &cell = lcs[size_t(i * width + j)];
            if (x[i] == y[j])
                cell = quint16(lcs[size_t((i + 1) * width + j + 1)] + 1);
            else
                cell = std::max(lcs[size_t((i + 1) * width + j)], lcs[size_t(i * width + j + 1)]);
        }
    }
    // Walked from the start, each character takes its earliest place.
    for (qsizetype i = 0, j = 0; i < n && j < m;) {
        const quint16 here = lcs[size_t(i * width + j)];
        if (x[i] == y[j] && here == lcs[size_t((i + 1) * width + j + 1)] + 1) {
            m_rest[i] = m_common + j;
            ++i;
            ++j;
        } else if (lcs[size_t((i + 1) * width + j)] >= lcs[size_t(i * width + j + 1)]) {
            // A character that went is passed before a new one: the rest
            // keeps its earliest places.
            ++i;
        } else {
            ++j;
        }
    }
}

qsizetype TextPlaceMap::placeOf(qsizetype at) const
{
    if (at < 0 || at >= m_before)
        return -1;
    return at < m_common ? at : m_rest.at(at - m_common);
}

std::pair<qsizetype, qsizetype> TextPlaceMap::rangeOf(qsizetype from, qsizetype to) const
{
    from = qMax<qsizetype>(from, 0);
    to = qMin(to, m_before);
    qsizetype first = -1;
    for (qsizetype i = from; i < to && first < 0; ++i)
        first = placeOf(i);
    if (first < 0)
        return {0, 0};
    qsizetype last = -1;
    for (qsizetype i = to - 1; i >= from && last < 0; --i)
        last = placeOf(i);
    return {first, last + 1};
}

qsizetype TextPlaceMap::caretOf(qsizetype at) const
{
    for (qsizetype i = qMin(at, m_before) - 1; i >= 0; --i) {
        if (const qsizetype place = placeOf(i); place >= 0)
            return place + 1;
    }
    return 0;
}
