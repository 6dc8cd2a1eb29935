#pragma once

#include <QList>
#include <QString>
#include <QStringList>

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
// The lines the block walk reaches with no block open, or only a list the
// line ends: the text from such a line on renders alone as it does after
// the lines before it.
[[nodiscard]] QList<qsizetype> freshLines(const QStringList &lines);
// The characters `added` puts at the end of the rendered `open` text when
// they go on its last line: plain words, where no mark, link, cut or new
// block can start or close, and the line's last word is plain too. Null when
// the text must be rendered again.
[[nodiscard]] QString plainContinuation(const QString &open, const QString &added);
// A line that starts a block other than a list or a table: text from it on
// can be added after a rendered text without joining a list or frame to it.
[[nodiscard]] bool startsFlatBlock(const QString &line);
} // namespace TranscriptMarkdown
