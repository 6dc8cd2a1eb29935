#pragma once

#include <QString>
#include <QStringList>

class QFileInfo;

// Checks on local paths found while walking a workspace: is this a link, does
// it lead out of the root, which root owns it and how is it shown. Stateless;
// touches the disk only through file information queries.
class PathGuard final {
public:
    PathGuard() = delete;

    // Windows: the entry carries the reparse-point attribute (a junction, a
    // link, or one Qt has no name for). Elsewhere always false.
    [[nodiscard]] static bool isReparsePoint(const QFileInfo &info);
    // Windows: the entry's final path through a handle, normalized; empty
    // when it cannot be opened. Elsewhere always empty.
    [[nodiscard]] static QString winFinalPath(const QFileInfo &info);
    [[nodiscard]] static bool isLink(const QFileInfo &info);
    [[nodiscard]] static bool pathInsideRoot(const QString &path, const QString &root);
    [[nodiscard]] static QString normalize(const QString &path);
    // The canonical path of an existing entry; for a missing one the absolute
    // path with every existing component on the way resolved. Empty for a
    // link loop.
    [[nodiscard]] static QString resolveExistingCanonical(const QString &path);
    [[nodiscard]] static QString linkTargetCanonical(const QFileInfo &info);
    [[nodiscard]] static bool linkEscapesWorkspace(const QFileInfo &info, const QString &root);
    [[nodiscard]] static QString owningRoot(const QString &path, const QStringList &roots);
    [[nodiscard]] static bool pathInsideAnyRoot(const QString &path, const QStringList &roots);
    // How a root's files are named to the user and the tools: nothing before
    // the primary root's, "@extra/<folder name>" before an extra root's, with
    // a short hash of the root's path when another extra root has the same
    // folder name. Stable while the roots stay, and one name per root.
    [[nodiscard]] static QString rootDisplayName(const QString &root, const QString &primaryRoot,
                                                 const QStringList &roots);
    // `relative` under a root named `rootName`. A primary-root path that
    // begins with a folder named "@extra" is written "./@extra/..." so that it
    // never reads as an extra root's.
    [[nodiscard]] static QString displayPath(const QString &rootName, const QString &relative);
    [[nodiscard]] static QString relativeUnderRoots(const QString &path, const QString &primaryRoot,
                                                    const QStringList &roots);
    [[nodiscard]] static bool crossesEscapingLink(const QString &path, const QString &root, bool checkLeaf);
};
