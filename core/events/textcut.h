#pragma once

#include <QString>
#include <QStringView>

#include <utility>

// Long texts kept in memory are cut in the middle: their start and their end
// stay, with a marker in between that says how much went.
namespace TextCut {

// How many characters, its ESC included, an escape sequence may run before
// its final byte is read and still count as one. A terminal keeps one open
// whatever its length; the bound only stops a sequence that never ends from
// holding output back forever. Real ones stay far below it: xterm reads 30
// parameters at most, a few hundred characters even with true colours. It is
// the terminal screen's limit on a sequence's parameters too.
inline constexpr qsizetype kLongestSequence = 4096;

// Where a colour sequence that a cut at `at` would split begins (an escape,
// or one with "[" and parameters only before `at`, at most kLongestSequence
// characters back), or -1. Every cut of coloured output, and every chunk end
// held for the next chunk, asks this.
[[nodiscard]] inline qsizetype splitSequenceAt(const QString &text, qsizetype at)
{
    // The scan stops at the first character no sequence holds, so the bound
    // only limits a run of parameters.
    for (qsizetype k = at - 1; k >= 0 && at - k <= kLongestSequence; --k) {
        const char16_t c = text.at(k).unicode();
        if (c == u'\x1b') {
            if (k + 1 == at)
                return k;
            return text.at(k + 1) == u'[' ? k : -1;
        }
        // Only a sequence's parameters may lie between its "[" and `at`.
        if (c < 0x20 || c > 0x3f) {
            if (c != u'[' || k == 0 || text.at(k - 1) != u'\x1b')
                return -1;
        }
    }
    return -1;
}

inline QString marker(qsizetype cut)
{
    return QStringLiteral("\n[… %1 characters cut]\n").arg(cut);
}

// At most `keep` characters of `text` besides the marker: half from its start,
// half from its end, never splitting a surrogate pair. Nor a colour sequence
// of terminal output: the start ends before it and the end starts at its
// escape, which keeps up to kLongestSequence more. `cut` receives the number
// of characters left out.
inline QString middle(const QString &text, qsizetype keep, qsizetype *cut = nullptr)
{
    if (keep < 0)
        keep = 0;
    if (text.size() <= keep) {
        if (cut)
            *cut = 0;
        return text;
    }
    qsizetype head = keep / 2;
    qsizetype tail = keep - head;
    if (head > 0 && text.at(head - 1).isHighSurrogate())
        --head;
    if (tail > 0 && text.at(text.size() - tail).isLowSurrogate())
        --tail;
    if (const qsizetype split = splitSequenceAt(text, head); split >= 0)
        head = split;
    if (const qsizetype split = tail > 0 ? splitSequenceAt(text, text.size() - tail) : -1; split > head)
        tail = text.size() - split;
    const qsizetype gone = text.size() - head - tail;
    if (cut)
        *cut = gone;
    const QString mark = marker(gone);
    QString out;
    out.reserve(head + mark.size() + tail);
    out.append(QStringView(text).left(head));
    out.append(mark);
    out.append(QStringView(text).right(tail));
    return out;
}

// A text that grows piece by piece and keeps at most its first `headLimit`
// and its newest `tailLimit` characters, counting what went between.
class Kept {
public:
    Kept(qsizetype headLimit, qsizetype tailLimit)
        : m_headLimit(headLimit)
        , m_tailLimit(tailLimit)
    {
    }

    // Adds `piece`; answers how many of its first characters joined the start.
    qsizetype append(QStringView piece)
    {
        qsizetype take = qMin(qMax<qsizetype>(0, m_headLimit - m_head.size()), piece.size());
        // A surrogate pair stays whole, in the start or out of it.
        if (take > 0 && take < piece.size() && piece.at(take - 1).isHighSurrogate())
            --take;
        if (take == piece.size() && m_tail.isEmpty()) {
            m_head.append(piece);
            return take;
        }
        if (m_tail.isEmpty() && m_cut == 0)
            m_head.append(piece.left(take));
        else
            take = 0;
        const QStringView rest = piece.mid(take);
        if (rest.size() >= m_tailLimit) {
            qsizetype from = rest.size() - m_tailLimit;
            if (from < rest.size() && rest.at(from).isLowSurrogate())
                ++from;
            m_cut += m_tail.size() + from;
            m_tail = rest.mid(from).toString();
        } else {
            qsizetype drop = qMax<qsizetype>(0, m_tail.size() + rest.size() - m_tailLimit);
            if (drop > 0 && drop < m_tail.size() && m_tail.at(drop).isLowSurrogate())
                ++drop;
            m_cut += drop;
            QString tail;
            tail.reserve(m_tail.size() - drop + rest.size());
            tail.append(QStringView(m_tail).mid(drop));
            tail.append(rest);
            m_tail = std::move(tail);
        }
        return take;
    }

    // The start, then a marker when anything was cut, then the end.
    [[nodiscard]] QString text() const
    {
        if (m_cut == 0)
            return m_head + m_tail;
        return m_head + marker(m_cut) + m_tail;
    }
    [[nodiscard]] qsizetype cut() const { return m_cut; }
    // Characters the sender already left out of the pieces.
    void addCut(qsizetype cut)
    {
        if (cut > 0)
            m_cut += cut;
    }
    [[nodiscard]] bool isEmpty() const { return m_head.isEmpty() && m_tail.isEmpty(); }
    // Past the start: what comes now reaches only the end.
    [[nodiscard]] bool pastHead() const { return !m_tail.isEmpty() || m_cut > 0; }
    void clear()
    {
        m_head.clear();
        m_tail.clear();
        m_cut = 0;
    }

private:
    qsizetype m_headLimit;
    qsizetype m_tailLimit;
    QString m_head;
    QString m_tail;
    qsizetype m_cut = 0;
};

} // namespace TextCut
