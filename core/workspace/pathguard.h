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

    [[nodiscard]] static bool isReparsePoint(const QFileInfo &info);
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
    [[nodiscard]] static QString relativeUnderRoots(const QString &path, const QString &primaryRoot,
                                                    const QStringList &roots);
    [[nodiscard]] static bool crossesEscapingLink(const QString &path, const QString &root, bool checkLeaf);
};
