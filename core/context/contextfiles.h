#pragma once

#include <QString>

// File helpers shared by the context providers.
namespace ContextFiles {

// What of one file goes into the prompt.
struct FileText {
    QString text;
    // Bytes of the file past the cap, not in `text`.
    qint64 bytesNotShown = 0;
};

// An instruction or rule file goes into every prompt: at most this much of it is read.
inline constexpr qint64 kMaxFileBytes = 64 * 1024;

// The head of the regular file at `path` (links followed), at most `maxBytes`
// bytes decoded as UTF-8 and cut at a whole character, carriage returns kept.
// A pipe or a device is never opened for reading; it reads as empty, as does
// a file that cannot be opened.
[[nodiscard]] FileText readHeadUtf8(const QString &path, qint64 maxBytes = kMaxFileBytes);

// The line that stands where text was cut.
[[nodiscard]] QString truncationMarker(qint64 bytesNotShown);

// True when a workspace file or folder resolves (through links) outside the
// workspace while external-file protection is on: its text would go into the
// prompt, so a link must not carry outside files to the model unasked.
[[nodiscard]] bool leavesWorkspace(const QString &path, const QString &workspaceRoot);

} // namespace ContextFiles
