/*
 * Lists the folders that skills are loaded from and decides whether a path is a skill file in one
 * of them. Both answers rest on `roots()`, so a folder added there is listed and admitted
 * together. Admission first judges the path as text, then the real locations for project and
 * built-in roots, and last whether the file exists. Nothing is cached: each call builds the list
 * again.
 */
#include "core/workspace/skillroots.h"

#include "core/app/filebackendpaths.h"
#include "core/workspace/pathguard.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

QString homeFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
}

// Inside `folder` once every link on the way is followed.
bool resolvesInside(const QString &path, const QString &folder)
{
    // Both sides are resolved, because a folder reached through a link would otherwise not be a
    // prefix of the file's real path. Either one failing to resolve counts as outside.
    const QString realFolder = PathGuard::resolveExistingCanonical(folder);
    const QString realPath = PathGuard::resolveExistingCanonical(path);
    return !realFolder.isEmpty() && !realPath.isEmpty() && PathGuard::pathInsideRoot(realPath, realFolder);
}

} // namespace

namespace SkillRoots {

bool projectSkillStaysInside(const QString &file, const QString &skillsRoot, const QString &workspaceRoot)
{
    // The second test alone is not enough: a skills folder that is itself a link out of the
    // workspace would still contain its own files.
    return resolvesInside(skillsRoot, workspaceRoot) && resolvesInside(file, skillsRoot);
}

QList<Root> roots(const QString &workspaceRoot)
{
    QList<Root> roots;
    if (!workspaceRoot.trimmed().isEmpty()) {
        roots.append({projectRoot(workspaceRoot), Origin::Project, true});
        roots.append({QDir(workspaceRoot).filePath(QStringLiteral(".rivode/skills")), Origin::Project, false});
    }
    const QString home = homeFolder();
    if (!home.isEmpty()) {
        roots.append({userRoot(), Origin::User, false});
        roots.append({QDir(home).filePath(QStringLiteral(".rivode/skills")), Origin::User, false});
    }
    roots.append({bundledRoot(), Origin::BuiltIn, true});
    return roots;
}

QString userRoot()
{
    const QString home = homeFolder();
    return home.isEmpty() ? QString() : QDir(home).filePath(QStringLiteral(".vorlex/skills"));
}

QString projectRoot(const QString &workspaceRoot)
{
    if (workspaceRoot.trimmed().isEmpty())
        return {};
    return QDir(workspaceRoot).filePath(QStringLiteral(".vorlex/skills"));
}

QString bundledRoot()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("skills"));
}

bool trustedRoot(const QString &path, const QString &workspaceRoot, Root *found)
{
    if (path.trimmed().isEmpty() || path.contains(QChar(0)))
        return false;
    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(path));
    if (!QDir::isAbsolutePath(cleaned))
        return false;
    const QFileInfo file(cleaned);
    if (file.fileName().compare(kSkillFile, kLocalPathCase) != 0)
        return false;
    // Exactly what the scan reads: <root>/<visible folder>/SKILL.md.
    const QString folder = file.path();
    const QString folderName = QFileInfo(folder).fileName();
    if (folderName.isEmpty() || folderName.startsWith(QLatin1Char('.')))
        return false;
    const QString parent = QFileInfo(folder).path();
    const QString root = workspaceRoot.trimmed().isEmpty()
        ? QString()
        : QDir::cleanPath(QDir::fromNativeSeparators(workspaceRoot));
    for (const Root &candidate : roots(root)) {
        // With the root "/w/.vorlex/skills", "/w/.vorlex/skills/a/SKILL.md" has that root as
        // `parent` and matches; "/w/.vorlex/skills/a/b/SKILL.md" has "/w/.vorlex/skills/a" and
        // does not.
        if (candidate.path.isEmpty() || QDir::cleanPath(candidate.path).compare(parent, kLocalPathCase) != 0)
            continue;
        // User roots skip the link test, so a user's skill may be a link to elsewhere. A failed
        // test goes on to the next root, since the same folder can be listed twice: with the home
        // folder as workspace, it is both a project and a user root.
        if (candidate.origin == Origin::Project) {
            if (!projectSkillStaysInside(cleaned, candidate.path, root))
                continue;
        } else if (candidate.origin == Origin::BuiltIn) {
            if (!resolvesInside(cleaned, candidate.path))
                continue;
        }
        if (!QFileInfo(cleaned).isFile())
            return false;
        if (found)
            *found = candidate;
        return true;
    }
    return false;
}

} // namespace SkillRoots
