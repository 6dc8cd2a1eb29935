#pragma once

#include <QByteArrayView>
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

// Case of comparisons by the form of the path: a drive path, a network path
// and a relative one ignore it (Windows' file systems, local or on a host),
// a path rooted at a single "/" keeps it.
[[nodiscard]] Qt::CaseSensitivity pathCaseSensitivity(const QString &path);
[[nodiscard]] bool filePathsEqual(const QString &a, const QString &b);
[[nodiscard]] QString fileBackendJoin(const QString &base, const QString &relative);
[[nodiscard]] QString fileBackendParent(const QString &path);
[[nodiscard]] QString fileBackendName(const QString &path);
[[nodiscard]] bool filePathInsideRoot(const QString &path, const QString &root);
[[nodiscard]] QString fileBackendRelative(const QString &root, const QString &path);
// Whether the path holds a NUL: system calls would see the name cut there,
// a different path from the one that was checked.
[[nodiscard]] bool filePathHasNul(const QString &path);
// Whether a name's bytes decode as UTF-8 and encode back to themselves: only
// such a name can be carried in a path string and opened again.
[[nodiscard]] bool nameBytesAreUtf8(QByteArrayView bytes);
// A name's bytes as shown where no path can name it (as rg prints such a
// name): what is UTF-8 decoded, every other byte as \xNN.
[[nodiscard]] QString escapedNameBytes(QByteArrayView bytes);
// The one lossless string form of a name's bytes, the same on every end:
// what is well-formed UTF-8 decodes as such, every other byte b becomes the
// lone low surrogate U+DC00+b, which well-formed UTF-8 never yields.
[[nodiscard]] QString decodedNameBytes(QByteArrayView bytes);
// The exact inverse: such a lone surrogate is its byte again, the rest is
// UTF-8 (a string without one encodes as it always did).
[[nodiscard]] QByteArray nameBytesOf(const QString &name);
// Whether a name or path holds a byte that is not UTF-8 (in the form above):
// Qt's file classes would encode it as U+FFFD, and many JSON readers too.
[[nodiscard]] bool nameHoldsRawBytes(const QString &name);
// A name or path in the form above as a glob's expression matches it: each
// byte that is not UTF-8 one character, none a pattern would spell.
[[nodiscard]] QString patternFormOfName(const QString &name);
// Characters that are invisible or turn the text around them: controls,
// line and paragraph separators and format characters (bidi overrides,
// marks and isolates, zero-width spaces), but for the joiners that Persian
// words and emoji hold.
[[nodiscard]] bool hiddenInName(char32_t c);
// A name or path as shown to a person: raw bytes as \xNN, and so the bytes
// of controls and of invisible or bidirectional format characters; the rest
// as it is.
[[nodiscard]] QString shownName(const QString &name);
// A typed or listed path without the blanks before it. Blanks after it stay:
// on Unix they may end a folder's name.
[[nodiscard]] QString withoutLeadingBlanks(const QString &path);

// Windows path forms, as plain string work so that they read the same on
// every platform. The internal form uses "/"; the long-path prefixes are
// \\?\ and \\?\UNC\ natively, //?/ and //?/UNC/ inside, in either case.

// QDir::cleanPath as Qt's Windows build does it: a backslash read as "/", the
// leading "//" of a network path kept.
[[nodiscard]] QString windowsCleanPath(const QString &path);
// Trimmed, "/" separators, the long-path prefix dropped (a network path
// keeping its "//"), cleaned.
[[nodiscard]] QString windowsPathNormalize(const QString &path);
// A path as Windows hands it back: the native long-path prefix dropped, then
// in internal form and cleaned.
[[nodiscard]] QString windowsNativePathNormalize(const QString &nativePath);
// The native form of a path for the system's wide calls: a drive path (C:/x)
// or a network path (//server/share/x), cleaned, behind its long-path prefix
// so that deep trees stay reachable; any other path (drive-relative C:x,
// rooted /x, relative) in native form without one, since the prefix turns
// off the system's own resolution of such paths.
[[nodiscard]] QString windowsLongNativePath(const QString &path);
// Where a Windows path in internal form starts: "C:/", "//server/share/"
// (its share counts), "/" for a rooted path; empty for a drive-relative or
// relative path.
[[nodiscard]] QString windowsPathRoot(const QString &path);
// The workspace layer's normalizer: windowsPathNormalize in the Windows
// build, QDir::cleanPath elsewhere (where trailing blanks and backslashes
// belong to names).
[[nodiscard]] QString filePathNormalize(const QString &path);
