#pragma once

#include <QString>

// Line diff of two texts as unified-diff text, and the line counts of any
// unified diff (ours or git's). Pure functions, callable from any thread.
namespace TextDiff {

[[nodiscard]] QString unified(const QString &path, const QString &before, const QString &after);
[[nodiscard]] int addedLines(const QString &diff);
[[nodiscard]] int removedLines(const QString &diff);

} // namespace TextDiff
