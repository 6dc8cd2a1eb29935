#pragma once

#include <QString>
#include <QStringList>

class IFileBackend;

// Keeps the workspace's local cache folders (and agent worktrees) out of git:
// appends them under a marker comment to the root's .gitignore, once.
namespace GitIgnoreSeed {

[[nodiscard]] QString markerComment();
[[nodiscard]] QStringList vorlexCachePatterns();
// True when every pattern is a whole (trimmed) line of the text.
[[nodiscard]] bool gitignoreHasPatterns(const QString &text, const QStringList &patterns);
// What to append to an ignore file holding `existing`; empty when nothing is missing.
[[nodiscard]] QString additionFor(const QString &existing);
// On the local disk.
bool ensureVorlexCacheIgnored(const QString &root, QString *error = nullptr);
// Through a file backend (the workspace may live on a remote host).
bool ensureVorlexCacheIgnored(IFileBackend *backend, const QString &root, QString *error = nullptr);

} // namespace GitIgnoreSeed
