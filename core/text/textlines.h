#pragma once

#include <QString>
#include <QStringList>

// A file's text split into lines, each with the break that ended it, so that
// a save can write every line the user left alone with its own break.
struct TextLines {
    QStringList lines;
    // "\n", "\r\n", "\r" or U+2029 for each line; empty for the last one.
    QStringList breaks;

    // The break most lines end with; LF for a file with none.
    [[nodiscard]] QString dominantBreak() const;
    // The lines joined with their breaks: the text they were split from.
    [[nodiscard]] QString joined() const;
};

// Splits at CRLF, LF, lone CR and U+2029. Always one more line than breaks.
[[nodiscard]] TextLines splitTextLines(const QString &text);

// The lines now shown, given the breaks of the loaded lines they came from: a
// line still where it was keeps its break, a line edited in place keeps the
// break of the line it replaced, and lines typed anew take the dominant one.
[[nodiscard]] TextLines rejoinTextLines(const TextLines &loaded, const QStringList &current);
