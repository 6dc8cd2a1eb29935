/*
 * Decides whether local paths stay inside a workspace root once links are followed, and builds the
 * names they are shown by. Paths are normalized before they are compared; a link is resolved to
 * where it really leads, and that target is tested against the root. A target that cannot be found
 * counts as outside. For display, the owning root is looked up first, then its name is put before
 * the relative path.
 */
#include "core/workspace/pathguard.h"

#include "core/app/filebackendpaths.h"
#include "core/workspace/localfilebackend.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include <algorithm>

#ifdef Q_OS_WIN
#include "core/workspace/filesystem_win.h"
#endif

bool PathGuard::isReparsePoint(const QFileInfo &info)
{
#ifdef Q_OS_WIN
    return WinFileSystem::isReparsePoint(windowsLongNativePath(info.absoluteFilePath()).toStdWString());
#else
    Q_UNUSED(info);
    return false;
#endif
}

QString PathGuard::winFinalPath(const QFileInfo &info)
{
#ifdef Q_OS_WIN
    const std::wstring final = WinFileSystem::finalPath(windowsLongNativePath(info.absoluteFilePath()).toStdWString());
    return final.empty() ? QString() : filePathNormalize(QString::fromStdWString(final));
#else
    Q_UNUSED(info);
    return {};
#endif
}

bool PathGuard::isLink(const QFileInfo &info)
{
    return info.isSymLink() || info.isJunction() || isReparsePoint(info);
}

bool PathGuard::pathInsideRoot(const QString &path, const QString &root)
{
    return filePathInsideRoot(path, root);
}

QString PathGuard::normalize(const QString &path)
{
    if (path.isEmpty())
        return {};
    return filePathNormalize(path);
}

QString PathGuard::resolveExistingCanonical(const QString &path)
{
    if (path.isEmpty())
        return {};
    // QFileInfo would look up another name for one that is not UTF-8.
    if (nameHoldsRawBytes(path) && QDir::isAbsolutePath(path))
        return LocalFileBackend::resolveLinks(normalize(path), true);
    const QFileInfo info(path);
    // Checked first: a link loop has a canonical path of its own name.
    if (info.exists()) {
        const QString canonical = info.canonicalFilePath();
        if (!canonical.isEmpty())
            return QDir::cleanPath(canonical);
    }
    // A missing entry may still sit below a link: name where it would really be.
    return LocalFileBackend::resolveLinks(normalize(info.absoluteFilePath()), true);
}

// Tries the junction target, then the symlink target, then the system's final path, then Qt's
// canonical path. The first two return at once, even when resolving their target gives an empty
// string.
QString PathGuard::linkTargetCanonical(const QFileInfo &info)
{
    if (info.isJunction() && !info.junctionTarget().isEmpty())
        return resolveExistingCanonical(info.junctionTarget());
    if (info.isSymLink() && !info.symLinkTarget().isEmpty())
        return resolveExistingCanonical(info.symLinkTarget());
    // A reparse point Qt has no target for: where Windows itself leads.
    if (const QString final = winFinalPath(info); !final.isEmpty())
        return final;
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QString() : QDir::cleanPath(canonical);
}

bool PathGuard::linkEscapesWorkspace(const QFileInfo &info, const QString &root)
{
    if (!isLink(info))
        return false;
    const QString target = linkTargetCanonical(info);
    // A dangling link is not the empty case: its missing target is still resolved as a path, so
    // one that points at a missing name inside the root does not count as escaping.
    return target.isEmpty() || !filePathInsideRoot(target, root);
}

QString PathGuard::owningRoot(const QString &path, const QStringList &roots)
{
    if (path.isEmpty())
        return {};
    const QString normalized = normalize(path);
    // The first match in list order wins, not the deepest: with "/w" before "/w/sub", the file
    // "/w/sub/a" belongs to "/w". The answer is the normalized root, not the string in the list.
    for (const QString &root : roots) {
        const QString candidate = normalize(root);
        if (!candidate.isEmpty() && filePathInsideRoot(normalized, candidate))
            return candidate;
    }
    return {};
}

bool PathGuard::pathInsideAnyRoot(const QString &path, const QStringList &roots)
{
    return !owningRoot(path, roots).isEmpty();
}

// With primary root "/w" and extra root "/lib", "/w/src/a.c" becomes "src/a.c" and "/lib/a.c"
// becomes "@extra/lib/a.c". An empty answer has two meanings: the path is under no searched root,
// or it is the primary root itself.
QString PathGuard::relativeUnderRoots(const QString &path, const QString &primaryRoot, const QStringList &roots)
{
    const QString normalized = normalize(path);
    // The primary root is searched only if `roots` names it or is empty.
    const QStringList searched = roots.isEmpty() ? QStringList{primaryRoot} : roots;
    const QString owner = owningRoot(normalized, searched);
    if (owner.isEmpty())
        return {};
    QString relative = fileBackendRelative(owner, normalized);
#ifdef Q_OS_WIN
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
#endif
    // The root itself is relative to itself as "."; cleared, it is shown by the root's name alone,
    // without a trailing "/.".
    if (relative == QLatin1String("."))
        relative.clear();
    return displayPath(rootDisplayName(owner, primaryRoot, searched), relative);
}

QString PathGuard::rootDisplayName(const QString &root, const QString &primaryRoot, const QStringList &roots)
{
    const QString own = normalize(root);
    const QString primary = normalize(primaryRoot);
    if (!primary.isEmpty() && filePathsEqual(own, primary))
        return {};
    const QString name = fileBackendName(own);
    // Only a different extra root counts, so a root listed twice does not clash with itself, and
    // the primary root never clashes because it has no prefix. Case is ignored: "/a/Lib" and
    // "/b/lib" both get a hash.
    const bool shared = std::any_of(roots.cbegin(), roots.cend(), [&](const QString &other) {
        const QString normal = normalize(other);
        return !filePathsEqual(normal, own) && !filePathsEqual(normal, primary)
            && fileBackendName(normal).compare(name, Qt::CaseInsensitive) == 0;
    });
    if (!shared)
        return QStringLiteral("@extra/%1").arg(name);
    // Hashes the root's own path rather than using its place in the list, so reordering the roots
    // does not change the name. Eight hex digits are kept.
    const QByteArray digest = QCryptographicHash::hash(own.toUtf8(), QCryptographicHash::Sha1).toHex();
    return QStringLiteral("@extra/%1-%2").arg(name, QString::fromLatin1(digest.left(8)));
}

QString PathGuard::displayPath(const QString &rootName, const QString &relative)
{
    if (rootName.isEmpty()) {
        // The whole first folder name has to match: "@extra/a" becomes "./@extra/a", while
        // "@extras/a" stays as it is.
        if (relative == QLatin1String("@extra") || relative.startsWith(QLatin1String("@extra/")))
            return QStringLiteral("./") + relative;
        return relative;
    }
    if (relative.isEmpty())
        return rootName;
    return rootName + QLatin1Char('/') + relative;
}

// Walks down from the root one component at a time and stops at the first link that leads out. For
// root "/w" and path "/w/a/b" it tests "/w/a", then "/w/a/b" only if `checkLeaf` is set. The root
// itself is not tested. An empty path or root answers false, a path outside the root true.
bool PathGuard::crossesEscapingLink(const QString &path, const QString &root, bool checkLeaf)
{
    if (path.isEmpty() || root.isEmpty())
        return false;
    const QString normalizedPath = normalize(path);
    const QString normalizedRoot = normalize(root);
    if (!filePathInsideRoot(normalizedPath, normalizedRoot))
        return true;
    QString relative = fileBackendRelative(normalizedRoot, normalizedPath);
    // Elsewhere a backslash is a character of a name.
#ifdef Q_OS_WIN
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
#endif
    if (relative == QLatin1String("..") || relative.startsWith(QLatin1String("../")))
        return true;
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current = normalizedRoot;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // A root of "/" already ends in the separator; joining it the usual way would give "//a".
        current = current == QLatin1String("/") ? QLatin1Char('/') + parts.at(i)
                                                 : current + QLatin1Char('/') + parts.at(i);
        if (!checkLeaf && i == parts.size() - 1)
            break;
#ifdef Q_OS_UNIX
        // For such a name lstat is asked with the real bytes, and the target is judged as
        // linkEscapesWorkspace would. Since `current` only grows, everything below such a folder
        // takes this branch too.
        if (nameHoldsRawBytes(current)) {
            struct stat st;
            if (::lstat(nameBytesOf(current).constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
                const QString target = LocalFileBackend::resolveLinks(current, true);
                if (target.isEmpty() || !filePathInsideRoot(target, normalizedRoot))
                    return true;
            }
            continue;
        }
#endif
        const QFileInfo info(current);
        // A link that stays inside the root does not end the walk: the next component is looked up
        // through it, so a second link behind it is tested as well.
        if (isLink(info) && linkEscapesWorkspace(info, normalizedRoot))
            return true;
    }
    return false;
}
