#include "core/context/contextfiles.h"

#include "core/prefs/prefruntime.h"
#include "core/workspace/pathguard.h"

#include <QFile>

namespace ContextFiles {

QString readAllUtf8(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

bool leavesWorkspace(const QString &path, const QString &workspaceRoot)
{
    if (!PrefRuntime::externalFileProtection())
        return false;
    const QString realRoot = PathGuard::resolveExistingCanonical(workspaceRoot);
    const QString realPath = PathGuard::resolveExistingCanonical(path);
    if (realRoot.isEmpty() || realPath.isEmpty())
        return true;
    return !PathGuard::pathInsideRoot(realPath, realRoot);
}

} // namespace ContextFiles
