#include "core/context/skillsprovider.h"

#include "core/prefs/prefruntime.h"

#include <QFileInfo>

// Only a SKILL.md inside one of the known skills folders; the folder policy
// lives with the other runtime paths.
bool SkillsProvider::isTrustedSkillPath(const QString &path)
{
    if (QFileInfo(path).fileName() != QLatin1String("SKILL.md"))
        return false;
    return PrefRuntime::isAgentRuntimePath(path);
}
