#pragma once

#include <QString>

class QFontMetrics;

// A hit's line as a result row shows it: leading and trailing blanks gone,
// tabs as spaces, and the match found again in it.
struct MatchLine {
    QString text;
    // Where the match lies in `text`; -1 when it is not found again.
    int matchStart = -1;
    int matchLength = 0;
};

[[nodiscard]] MatchLine matchLineFor(const QString &line, const QString &query, bool regex, bool caseSensitive);

// The parts of a row that fit `width`: the match stays whole and in view, the
// text before it gives way from the left and the text after it from the right.
struct MatchLineParts {
    QString before;
    QString match;
    QString after;
};

[[nodiscard]] MatchLineParts elideAroundMatch(const MatchLine &line, const QFontMetrics &metrics, int width);
