#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Line diff of two texts as unified-diff text, and the line counts of any
// unified diff (ours or git's). Pure functions, callable from any thread.
namespace TextDiff {

[[nodiscard]] QString unified(const QString &path, const QString &before, const QString &after);
// A name as git diff writes it (its prefix included): C-quoted when it holds
// a '"', a '\\' or a control character.
[[nodiscard]] QString quotedGitName(const QString &name);
// A file that is all new, as git diff shows one: its own "diff --git" line,
// then its "new file mode" and "index" lines when given, and, when it holds
// text, one hunk of every line added (of any length); a binary one says so.
[[nodiscard]] QString newFile(const QString &path, const QString &text, const QString &mode = QString(),
                              const QString &index = QString(), bool binary = false);
[[nodiscard]] int addedLines(const QString &diff);
[[nodiscard]] int removedLines(const QString &diff);

// What each line of a unified diff is, by place rather than by prefix:
// inside a hunk sized by its "@@" counts the first character decides, so a
// removed "-- x" (written "--- x") is a removed line, not a file header.
// A diff without any "@@" is a plain listing: after its two file headers
// every line is a line of the listing. The counts above use this walk.
enum class LineRole {
    Outside,   // file headers and anything between hunks
    HunkHeader,
    Added,
    Removed,
    Context,
    NoNewline, // "\ No newline at end of file"
};
[[nodiscard]] QList<LineRole> lineRoles(const QStringList &lines);

} // namespace TextDiff
