#pragma once

#include <QString>

namespace RivodeStrReplace {

// Cuts an error message for the model to at most `maxChars` characters
// (never fewer than 80), on a line boundary when one lies in the second half,
// and marks the cut with a line feed and an ellipsis.
[[nodiscard]] QString clipErrorMessage(const QString &message, int maxChars);

// The did-you-mean hint of a failed replacement: empty, the too-large
// sentence, or a numbered excerpt of the file. Both arguments are in
// line-feed form; a non-empty hint begins with a space.
[[nodiscard]] QString fuzzyMatchHint(const QString &oldString, const QString &text);

// True when the configured model expects "L%1:" line numbers.
[[nodiscard]] bool modelUsesLNumbering();

} // namespace RivodeStrReplace
