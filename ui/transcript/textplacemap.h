#pragma once

#include <QList>
#include <QString>

#include <utility>

// Where each character of a text went in the text that replaced it: the
// longest run both start with stays, and after it the most characters that
// still follow in the same order near where they stood. Meant for a text
// that grew at its end and was rendered again near it: a common end is not
// looked for, as the same words ending two paragraphs would take a place in
// the wrong one.
class TextPlaceMap final {
public:
    // Back: `after` only grew at its end, so no character moved on past
    // where it stood; Anywhere: it was written anew.
    enum class Moves { Back, Anywhere };
    TextPlaceMap(const QString &before, const QString &after, Moves moves = Moves::Back);

    // The place in the new text of the character at `at`, or -1 if it went.
    [[nodiscard]] qsizetype placeOf(qsizetype at) const;
    // The characters [from, to) as they stand in the new text: from the
    // first still there to the last; empty (from == to) when none is.
    [[nodiscard]] std::pair<qsizetype, qsizetype> rangeOf(qsizetype from, qsizetype to) const;
    // A caret at `at`: after the last character before it still there.
    [[nodiscard]] qsizetype caretOf(qsizetype at) const;

private:
    // Past this many pairs of characters looked at, the rest is not
    // aligned: what follows the common start is taken as gone.
    static constexpr qsizetype kMostPairs = 8'000'000;
    // How far back a character may move past characters that went, how far
    // on it may move, and the fewest that count when matched apart.
    static constexpr qsizetype kBehind = 256;
    static constexpr qsizetype kAhead = 2;
    static constexpr qsizetype kShortestRun = 3;

    qsizetype m_before = 0;
    qsizetype m_common = 0;
    // For each character after the common start, its place after it, or -1.
    QList<qsizetype> m_rest;
};
