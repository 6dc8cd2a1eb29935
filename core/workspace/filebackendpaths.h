#pragma once

#include <QString>

// String-level path arithmetic on backend paths ("/" separators), shared by
// the local, in-memory and remote backends and their callers. Nothing here
// resolves links; containment is lexical.

[[nodiscard]] bool filePathsEqual(const QString &a, const QString &b);
[[nodiscard]] QString fileBackendJoin(const QString &base, const QString &relative);
[[nodiscard]] QString fileBackendParent(const QString &path);
[[nodiscard]] QString fileBackendName(const QString &path);
[[nodiscard]] bool filePathInsideRoot(const QString &path, const QString &root);
[[nodiscard]] QString fileBackendRelative(const QString &root, const QString &path);
