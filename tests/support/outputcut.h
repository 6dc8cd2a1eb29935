#pragma once

#include "core/events/textcut.h"

#include <QRegularExpression>
#include <QString>

// What a row kept of a command's output, read back against the whole output:
// its start, the model's cut line with the count of characters left out, and
// its end, each found where the output has it.
namespace OutputCut {

struct Read {
    QString head;
    // The colour sequence the end begins with: the colours the cut part left.
    QString carry;
    QString tail;
    qsizetype cut = -1; // -1: no cut line
};

// The parts of `kept`; at most one cut line stands in it.
[[nodiscard]] inline Read readKept(const QString &kept)
{
    static const QRegularExpression line(QStringLiteral(
        "\\n?\\.\\.\\. \\[(\\d+) chars omitted; full log at output_file_path \u2014 Read/Grep that plain-text file "
        "with offset/limit\\] \\.\\.\\.\\n(\x1b\\[0(?:;\\d+)*m)?"));
    Read read;
    const QRegularExpressionMatch m = line.match(kept);
    if (!m.hasMatch()) {
        read.head = kept;
        return read;
    }
    read.head = kept.left(m.capturedStart());
    read.carry = m.captured(2);
    read.tail = kept.mid(m.capturedEnd());
    read.cut = m.captured(1).toLongLong();
    return read;
}

// Empty when `kept` is `all` as the rule keeps it: whole when it fits;
// else its start up to a line break, one cut line whose count is exactly
// what went, the colours the cut part left, then its end from a whole line
// (only a last line longer than `tailLimit` starts inside), neither cut
// inside a colour sequence or a surrogate pair; otherwise what is wrong.
[[nodiscard]] inline QString fault(const QString &kept, const QString &all, qsizetype headLimit, qsizetype tailLimit)
{
    const Read read = readKept(kept);
    if (all.size() <= headLimit + tailLimit)
        return kept == all ? QString() : QStringLiteral("fits, yet not kept whole");
    if (read.cut < 0)
        return QStringLiteral("no cut line");
    if (kept.count(QStringLiteral("chars omitted")) != 1 + all.count(QStringLiteral("chars omitted")))
        return QStringLiteral("more than one cut line");
    if (!all.startsWith(read.head))
        return QStringLiteral("the start is not the output's start");
    if (!all.endsWith(read.tail))
        return QStringLiteral("the end is not the output's end");
    if (read.head.size() + read.cut + read.tail.size() != all.size())
        return QStringLiteral("count %1, but %2 went").arg(read.cut).arg(all.size() - read.head.size() - read.tail.size());
    if (read.head.size() > headLimit || read.tail.size() > tailLimit + TextCut::kLongestSequence)
        return QStringLiteral("keeps %1 + %2").arg(read.head.size()).arg(read.tail.size());
    const qsizetype tailFrom = all.size() - read.tail.size();
    const qsizetype wholeHead = TextCut::lineStartBefore(all, headLimit);
    if (wholeHead > 0 && read.head.size() != wholeHead)
        return QStringLiteral("the start ends at %1, its last line break at %2").arg(read.head.size()).arg(wholeHead);
    const qsizetype lastEnd = all.size() - (all.endsWith(u'\n') ? 1 : 0);
    const bool longLast = TextCut::lineStartBefore(all, lastEnd) < 0
                          || lastEnd - TextCut::lineStartBefore(all, lastEnd) >= tailLimit;
    const QChar before = all.at(tailFrom - 1);
    const bool lineStart = before == u'\n' || (before == u'\r' && all.at(tailFrom) != u'\n');
    if (!longLast && !lineStart)
        return QStringLiteral("the end starts inside a line: [%1]").arg(read.tail.left(40));
    if (read.tail.size() < (longLast ? tailLimit - 1 : tailLimit / 2))
        return QStringLiteral("the end keeps only %1").arg(read.tail.size());
    if (read.tail.isEmpty() || read.tail.at(0).isLowSurrogate() || (!read.head.isEmpty() && read.head.back().isHighSurrogate()))
        return QStringLiteral("a surrogate pair is split");
    if (TextCut::splitSequenceAt(all, tailFrom) >= 0 || TextCut::splitSequenceAt(all, read.head.size()) >= 0)
        return QStringLiteral("a colour sequence is split");
    return QString();
}

} // namespace OutputCut
