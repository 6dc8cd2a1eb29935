#pragma once

#include <QString>

// String-level path arithmetic on backend paths ("/" separators), shared by
// the local, in-memory and remote backends and their callers. Nothing here
// resolves links; containment is lexical.

// Case of local path comparisons: Windows' file systems ignore it.
#ifdef Q_OS_WIN
inline constexpr Qt::CaseSensitivity kLocalPathCase = Qt::CaseInsensitive;
#else
inline constexpr Qt::CaseSensitivity kLocalPathCase = Qt::CaseSensitive;
#endif

[[nodiscard]] bool filePathsEqual(const QString &a, const QString &b);
[[nodiscard]] QString fileBackendJoin(const QString &base, const QString &relative);
[[nodiscard]] QString fileBackendParent(const QString &path);
[[nodiscard]] QString fileBackendName(const QString &path);
[[nodiscard]] bool filePathInsideRoot(const QString &path, const QString &root);
[[nodiscard]] QString fileBackendRelative(const QString &root, const QString &path);
// Whether the path holds a NUL: system calls would see the name cut there,
// a different path from the one that was checked.
[[nodiscard]] bool filePathHasNul(const QString &path);
// A typed or listed path without the blanks before it. Blanks after it stay:
// on Unix they may end a folder's name.
[[nodiscard]] QString withoutLeadingBlanks(const QString &path);
