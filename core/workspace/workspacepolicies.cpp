// The preference policies that need the workspace's paths and types: declared
// with the others in PrefRuntime, defined here so that the preferences stay
// below the workspace.
#include "core/prefs/prefruntime.h"

#include "core/app/filebackendpaths.h"
#include "core/settings/userpreferences.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/ignorematcher.h"
#include "core/workspace/skillroots.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

bool insideOrEqual(const QString &path, const QString &folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return false;
    if (path.compare(folder, kLocalPathCase) == 0)
        return true;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix, kLocalPathCase);
}

// The path with every link resolved, for paths whose tail may not exist yet.
// A link at any level (a dangling one included) is followed, so a link that
// leads out of a folder cannot pass for a path inside it.
QString resolveLinks(QString path, int depth = 0)
{
    if (depth > 40 || path.isEmpty())
        return {};
    QStringList tail;
    for (;;) {
        const QFileInfo info(path);
        if (info.isSymLink()) {
            const QString target = info.symLinkTarget();
            if (target.isEmpty())
                return {};
            const QString rest = tail.isEmpty() ? QString() : QLatin1Char('/') + tail.join(QLatin1Char('/'));
            return resolveLinks(QDir::cleanPath(target + rest), depth + 1);
        }
        if (info.exists()) {
            const QString canonical = info.canonicalFilePath();
            if (canonical.isEmpty())
                return {};
            return tail.isEmpty() ? canonical : QDir::cleanPath(canonical + QLatin1Char('/') + tail.join(QLatin1Char('/')));
        }
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            return {};
        tail.prepend(path.mid(slash + 1));
        path = slash == 0 ? QStringLiteral("/") : path.left(slash);
        if (slash == 0 && tail.first().isEmpty())
            return {};
    }
}

// Inside the folder by name and after resolving links; with a container, the
// folder itself must resolve inside the container too.
bool insideResolved(const QString &path, const QString &folder, const QString &container = QString())
{
    if (!insideOrEqual(path, folder))
        return false;
    const QString realFolder = resolveLinks(folder);
    if (realFolder.isEmpty())
        return false;
    if (!container.isEmpty()) {
        const QString realContainer = resolveLinks(container);
        if (!insideOrEqual(realFolder, realContainer))
            return false;
    }
    return insideOrEqual(resolveLinks(path), realFolder);
}

} // namespace

bool PrefRuntime::isAgentRuntimePath(const QString &path, const QString &workspaceRoot)
{
    if (path.trimmed().isEmpty())
        return false;
    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(path));
    if (!QDir::isAbsolutePath(cleaned))
        return false;
    const QString root = workspaceRoot.trimmed().isEmpty()
        ? QString()
        : QDir::cleanPath(QDir::fromNativeSeparators(workspaceRoot));

    // One list of skill roots and one rule, shared with the skills scan.
    if (SkillRoots::trustedRoot(cleaned, root, nullptr))
        return true;

    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!appData.isEmpty() && insideResolved(cleaned, QDir::cleanPath(appData + QStringLiteral("/terminals"))))
        return true;

    if (!root.isEmpty() && QDir::isAbsolutePath(root)
        && insideResolved(cleaned, root + QStringLiteral("/.vorlex/tool-output"), root))
        return true;
    return false;
}

bool PrefRuntime::pathAllowedForRead(const QString &path, WorkspaceService *workspace)
{
    const QStringList list = readAllowlist();
    if (list.isEmpty())
        return true;
    QString candidate = path;
    if (workspace && workspace->isOpen()) {
        const PathResolveResult resolved = workspace->resolvePath(path, PathAccess::Read);
        if (resolved.ok)
            candidate = resolved.relativePath;
    }
    return UserPreferences::pathMatchesAllowlist(candidate, list);
}

IgnoreLoadOptions PrefRuntime::ignoreLoadOptions()
{
    IgnoreLoadOptions options;
    options.extraPatterns = globalIgnorePatterns();
    options.hierarchical = hierarchicalIgnore();
    options.skipSymlinkedIgnoreFiles = ignoreSymlinkIgnoreFiles();
    return options;
}

IgnoreMatcher PrefRuntime::loadWorkspaceIgnore(const QString &root)
{
    return IgnoreMatcher::loadFromWorkspace(root, ignoreLoadOptions());
}

IgnoreMatcher PrefRuntime::loadWorkspaceIgnore(WorkspaceService *workspace)
{
    if (!workspace || !workspace->isOpen()) {
        IgnoreMatcher matcher = IgnoreMatcher::withDefaults();
        matcher.addPatterns(globalIgnorePatterns());
        return matcher;
    }
    const QString root = workspace->root();
    // Held for the reads, which run on worker threads too: a backend swapped
    // out meanwhile (a remote host going away) is deleted only after them.
    const std::shared_ptr<IFileBackend> backend = workspace->sharedFileBackend();
    if (!backend || (!backend->isRemote() && !workspace->handle().isSsh()))
        return loadWorkspaceIgnore(root);
    return IgnoreMatcher::loadFromWorkspace(backend.get(), root, ignoreLoadOptions());
}
