#include "ui/transcript/textplacemap.h"

#include <algorithm>
#include <vector>

TextPlaceMap::TextPlaceMap(const QString &before, const QString &after, Moves moves)
    : m_before(before.size())
{
    const auto mismatch = std::mismatch(before.cbegin(), before.cend(), after.cbegin(), after.cend());
    m_common = mismatch.first - before.cbegin();
    const qsizetype n = before.size() - m_common;
    const qsizetype m = after.size() - m_common;
    m_rest = QList<qsizetype>(n, -1);
    // In a text that only grew at its end, a character keeps its place or
    // moves back past characters that went (a mark, a link's address): it
    // never lands in the words that came after, where the same letters
    // would take it to a twin.
    const qsizetype behind = moves == Moves::Back ? qMin(kBehind, n) : n;
    const qsizetype ahead = moves == Moves::Back ? kAhead : m;
    const qsizetype band = behind + ahead + 1;
    if (n == 0 || m == 0 || n * band > kMostPairs)
        return;
    const QChar *x = before.constData() + m_common;
    const QChar *y = after.constData() + m_common;
    // lcs(i, j): the most characters of x from i and y from j that match in
    // order, walking only within the band. Lengths fit in 16 bits: n is
    // bounded by the pairs.
    std::vector<quint16> lcs(size_t(n * band), 0);
    const auto at = [&](qsizetype i, qsizetype j) -> int {
        if (i >= n || j >= m)
            return 0;
        const qsizetype d = j - i;
        if (d < -behind || d > ahead)
            return -1;
        return lcs[size_t(i * band + d + behind)];
    };
    for (qsizetype i = n - 1; i >= 0; --i) {
        for (qsizetype j = qMin(m - 1, i + ahead); j >= qMax<qsizetype>(0, i - behind); --j) {
            const int cell = x[i] == y[j] ? at(i + 1, j + 1) + 1 : std::max({at(i + 1, j), at(i, j + 1), 0});
            lcs[size_t(i * band + j - i + behind)] = quint16(cell);
        }
    }
    // Walked from the start, each character takes its earliest place.
    for (qsizetype i = 0, j = 0; i < n && j < m;) {
        if (x[i] == y[j]) {
            m_rest[i] = m_common + j;
            ++i;
            ++j;
        } else if (at(i + 1, j) >= at(i, j + 1)) {
            // A character that went is passed before a new one: the rest
            // keeps its earliest places.
            ++i;
        } else {
            ++j;
        }
    }
    // Stray letters matched across what went are not the user's: only runs
    // that stayed together count, or all of the changed text.
    for (qsizetype i = 0; i < n;) {
        qsizetype e = i + 1;
        while (m_rest[i] >= 0 && e < n && m_rest[e] == m_rest[e - 1] + 1)
            ++e;
        if (m_rest[i] >= 0 && e - i < kShortestRun && e - i < n)
            std::fill(m_rest.begin() + i, m_rest.begin() + e, qsizetype(-1));
        i = e;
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
