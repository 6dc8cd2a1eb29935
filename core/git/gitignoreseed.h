#pragma once

#include <QString>
#include <QStringList>

class IFileBackend;

// Keeps the workspace's local cache folders out of git: appends them under a
// marker comment to the root's .gitignore, once.
namespace GitIgnoreSeed {

// An ignore file larger than this is not one to append to.
inline constexpr qint64 kMaxGitignoreBytes = qint64(4) << 20;

[[nodiscard]] QString markerComment();
[[nodiscard]] QStringList vorlexCachePatterns();
// True when every pattern is a whole (trimmed) line of the text.
[[nodiscard]] bool gitignoreHasPatterns(const QString &text, const QStringList &patterns);
// What to append to an ignore file holding `existing`; empty when nothing is missing.
[[nodiscard]] QString additionFor(const QString &existing);
// Appends what is missing to a regular .gitignore of at most
// kMaxGitignoreBytes, or writes a new one; anything else there (a pipe, a
// link, a folder, a larger file) is never waited on nor rewritten, and the
// answer is false with the reason in `error`. Blocks on the disk: any thread
// but the GUI thread. On the local disk.
bool ensureVorlexCacheIgnored(const QString &root, QString *error = nullptr);
// Through a file backend (the workspace may live on a remote host).
bool ensureVorlexCacheIgnored(IFileBackend *backend, const QString &root, QString *error = nullptr);
// Makes git pass over a folder of the program's own (agent worktrees, which
// "add -A" would record as embedded repositories) with an ignore file of its
// own inside it, so that the user's .gitignore is not written for it. True
// when the folder's ignore file is there. Blocks on the disk.
bool ignoreWholeFolder(IFileBackend *backend, const QString &folder);

} // namespace GitIgnoreSeed
