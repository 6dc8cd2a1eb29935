#pragma once

#include <QString>

// Direction of a block of text by its first strong character, so Persian and
// English can mix in one message whatever the application's direction.
namespace TextDirection {
[[nodiscard]] QString htmlBlockAttributes(const QString &text);
[[nodiscard]] bool isRightToLeft(const QString &text);
} // namespace TextDirection

namespace TranscriptMarkdown {
// Three backticks or "~~~" at the start of the trimmed line, else empty.
[[nodiscard]] QString fenceMarker(const QString &line);
// The href a markdown link target becomes.
[[nodiscard]] QString hrefForTarget(const QString &target);
} // namespace TranscriptMarkdown
