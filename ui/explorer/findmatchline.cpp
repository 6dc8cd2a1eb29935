#include "ui/explorer/findmatchline.h"

#include <QFontMetrics>
#include <QRegularExpression>

namespace {
const QChar kEllipsis(0x2026);

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QChar(0x00A0) || c == QChar(0xFEFF);
}
} // namespace

MatchLine matchLineFor(const QString &line, const QString &query, bool regex, bool caseSensitive)
{
    qsizetype from = 0;
    qsizetype to = line.size();
    while (from < to && isBlank(line.at(from)))
        ++from;
    while (to > from && (isBlank(line.at(to - 1)) || line.at(to - 1) == QLatin1Char('\r')))
        --to;
    MatchLine out;
    out.text = line.mid(from, to - from);
    out.text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    if (query.isEmpty())
        return out;
    const QRegularExpression pattern(regex ? query : QRegularExpression::escape(query),
                                     caseSensitive ? QRegularExpression::NoPatternOption
                                                   : QRegularExpression::CaseInsensitiveOption);
    // Found in the whole line, so that a pattern anchored at its start or
    // needing the blanks still matches where the search found it.
    const QRegularExpressionMatch m = pattern.match(line);
    if (!m.hasMatch() || m.capturedLength() == 0)
        return out;
    const qsizetype start = std::max(m.capturedStart(), from);
    const qsizetype end = std::min(m.capturedEnd(), to);
    if (end <= start)
        return out;
    out.matchStart = int(start - from);
    out.matchLength = int(end - start);
    return out;
}

MatchLineParts elideAroundMatch(const MatchLine &line, const QFontMetrics &metrics, int width)
{
    MatchLineParts parts;
    if (line.matchStart < 0) {
        parts.before = metrics.elidedText(line.text, Qt::ElideRight, width);
        return parts;
    }
    QString before = line.text.left(line.matchStart);
    parts.match = line.text.mid(line.matchStart, line.matchLength);
    QString after = line.text.mid(line.matchStart + line.matchLength);
    const int matchWidth = metrics.horizontalAdvance(parts.match);
    if (matchWidth >= width) {
        parts.match = metrics.elidedText(parts.match, Qt::ElideRight, width);
        return parts;
    }
    // Room after the match for a little of what follows, then the rest
    // goes to what comes before it.
    const int afterWant = std::min(metrics.horizontalAdvance(after), (width - matchWidth) / 3);
    const int beforeRoom = width - matchWidth - afterWant;
    // No row is wider than this many of the narrowest characters.
    const int fits = width / std::max(1, metrics.horizontalAdvance(QLatin1Char('i'))) + 2;
    before = before.right(fits);
    if (!before.isEmpty() && before.at(0).isLowSurrogate())
        before.remove(0, 1);
    const bool afterCut = after.size() > fits;
    after = after.left(fits);
    if (!after.isEmpty() && after.back().isHighSurrogate())
        after.chop(1);
    if (metrics.horizontalAdvance(before) > beforeRoom || before.size() < line.matchStart) {
        while (!before.isEmpty() && metrics.horizontalAdvance(QString(kEllipsis) + before) > beforeRoom)
            before.remove(0, before.size() > 1 && before.at(0).isHighSurrogate() ? 2 : 1);
        before.prepend(kEllipsis);
        if (metrics.horizontalAdvance(before) > beforeRoom)
            before.clear();
    }
    parts.before = before;
    const int afterRoom = width - matchWidth - metrics.horizontalAdvance(parts.before);
    parts.after = metrics.elidedText(after, Qt::ElideRight, std::max(0, afterRoom));
    if (afterCut && parts.after == after) {
        // What was cut off beforehand still shows as cut.
        while (!after.isEmpty() && metrics.horizontalAdvance(after + kEllipsis) > afterRoom)
            after.chop(after.size() > 1 && after.back().isLowSurrogate() ? 2 : 1);
        parts.after = metrics.horizontalAdvance(after + kEllipsis) <= afterRoom ? after + kEllipsis : after;
    }
    return parts;
}
