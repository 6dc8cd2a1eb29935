#include "core/prefruntime.h"

#include "core/appsettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {
bool insideOrEqual(const QString &path, const QString &folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return false;
    if (path == folder)
        return true;
    return path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

// Every existing component resolved, a dangling link at the end followed to
// where it points; missing components kept. Empty for a link loop.
QString resolveLinks(const QString &absolutePath)
{
    QStringList pending = QDir::cleanPath(absolutePath).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString resolved = QStringLiteral("/");
    int hops = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("..")) {
            resolved = QFileInfo(resolved).path();
            continue;
        }
        const QString candidate = QDir::cleanPath(resolved + QLatin1Char('/') + part);
        const QFileInfo info(candidate);
        if (!info.isSymLink()) {
            resolved = candidate;
            continue;
        }
        if (++hops > 40)
            return {};
        const QString target = QFile::symLinkTarget(candidate);
        if (target.isEmpty())
            return {};
        resolved = QStringLiteral("/");
        pending = target.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
    }
    return resolved;
}

// Inside the folder by name and after resolving links; with a container, the
// folder itself must also resolve inside the resolved container.
bool insideResolved(const QString &path, const QString &folder, const QString &container = QString())
{
    if (!insideOrEqual(path, folder))
        return false;
    const QString realFolder = resolveLinks(folder);
    if (realFolder.isEmpty())
        return false;
    if (!container.isEmpty() && !insideOrEqual(realFolder, resolveLinks(container)))
        return false;
    return insideOrEqual(resolveLinks(path), realFolder);
}

bool isTrustedSkillFile(const QString &path, const QString &workspaceRoot)
{
    if (QFileInfo(path).fileName().compare(QLatin1String("SKILL.md"), Qt::CaseInsensitive) != 0)
        return false;
    // The user's own skills folders may link elsewhere by the user's choice.
    const QString home = QDir::cleanPath(QDir::homePath());
    for (const char *folder : {"/.vorlex/skills", "/.rivode/skills"}) {
        if (home != QLatin1String("/") && insideOrEqual(path, home + QLatin1String(folder)))
            return true;
        if (!workspaceRoot.isEmpty() && insideResolved(path, workspaceRoot + QLatin1String(folder), workspaceRoot))
            return true;
    }
    return QCoreApplication::instance()
        && insideResolved(path, QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/skills")));
}
}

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

bool PrefRuntime::isAgentRuntimePath(const QString &path, const QString &workspaceRoot)
{
    if (path.trimmed().isEmpty())
        return false;
    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(path));
    if (!QDir::isAbsolutePath(cleaned))
        return false;
    const QString root =
        workspaceRoot.trimmed().isEmpty() ? QString() : QDir::cleanPath(QDir::fromNativeSeparators(workspaceRoot));
    if (isTrustedSkillFile(cleaned, root))
        return true;
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!appData.isEmpty() && insideResolved(cleaned, QDir::cleanPath(appData + QStringLiteral("/terminals"))))
        return true;
    return !root.isEmpty() && QDir::isAbsolutePath(root)
        && insideResolved(cleaned, root + QStringLiteral("/.vorlex/tool-output"), root);
}
