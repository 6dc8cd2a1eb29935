#include "core/prefruntime.h"

#include "core/appsettings.h"
#include "core/context/skillsprovider.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

AppSettings *PrefRuntime::settings()
{
    return AppSettings::live();
}

bool PrefRuntime::externalFileProtection()
{
    AppSettings *s = settings();
    if (!s)
        return true;
    // Account-scope preference whose catalogue default is on; until the catalogue
    // exists the default is given here so that an unset value never lifts the bound.
    return s->store()->value(QStringLiteral("account/external_file_protection"), true).toBool();
}

bool PrefRuntime::isAgentRuntimePath(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QString cleaned = QDir::cleanPath(path);
    if (SkillsProvider::isTrustedSkillPath(cleaned) || SkillsProvider::isTrustedSkillPath(path))
        return true;
    const Qt::CaseSensitivity ci = Qt::CaseInsensitive;
    const QString appData = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    if (!appData.isEmpty()) {
        const QString terminals = appData + QStringLiteral("/terminals");
        if (cleaned.compare(terminals, ci) == 0 || cleaned.startsWith(terminals + QLatin1Char('/'), ci))
            return true;
        const bool inAppData = cleaned.startsWith(appData + QLatin1Char('/'), ci);
        if (inAppData
            && (cleaned.contains(QStringLiteral("/terminals/"), ci) || cleaned.endsWith(QStringLiteral("/terminals"), ci)))
            return true;
    }
    if (cleaned.contains(QStringLiteral("/.vorlex/tool-output/"), ci))
        return true;
    return cleaned.contains(QStringLiteral("/terminals/"), ci) && cleaned.endsWith(QStringLiteral(".txt"), ci);
}
