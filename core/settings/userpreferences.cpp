#include "core/settings/userpreferences.h"

#include "core/settings/allowlistmatcher.h"

#include <QFileInfo>
#include <QRegularExpression>

const PreferenceDef *UserPreferences::find(const QString &id)
{
    for (const PreferenceDef &def : catalog()) {
        if (def.id == id)
            return &def;
    }
    return nullptr;
}

QStringList UserPreferences::idsForTab(const QString &tab)
{
    QStringList ids;
    for (const PreferenceDef &def : catalog()) {
        if (def.tab == tab)
            ids.append(def.id);
    }
    return ids;
}

QStringList UserPreferences::accountIds()
{
    QStringList ids;
    for (const PreferenceDef &def : catalog()) {
        if (def.scope == PreferenceDef::Account)
            ids.append(def.id);
    }
    return ids;
}

QString UserPreferences::resolvedStorageKey(const PreferenceDef &def)
{
    if (!def.storageKey.isEmpty())
        return def.storageKey;
    return (def.scope == PreferenceDef::Account ? QStringLiteral("account/%1") : QStringLiteral("prefs/%1"))
        .arg(def.id);
}

bool UserPreferences::hostMatchesAllowlist(const QString &host, const QList<QString> &allowlist)
{
    return AllowlistMatcher::hostAllowed(host, allowlist);
}

bool UserPreferences::pathMatchesAllowlist(const QString &path, const QList<QString> &globs)
{
    return AllowlistMatcher::pathAllowed(path, globs);
}

bool UserPreferences::matchesGlobList(const QString &path, const QList<QString> &globs)
{
    if (globs.isEmpty())
        return true;
    const QString p = path.trimmed();
    for (const QString &raw : globs) {
        const QString g = raw.trimmed();
        if (g.isEmpty())
            continue;
        if (g == QLatin1String("*") || g == p)
            return true;
        QString pattern = QRegularExpression::escape(g);
        pattern.replace(QLatin1String("\\*"), QLatin1String(".*"));
        pattern.replace(QLatin1String("\\?"), QLatin1String("."));
        const QRegularExpression re(QLatin1Char('^') + pattern + QLatin1Char('$'),
                                    QRegularExpression::CaseInsensitiveOption);
        if (re.match(p).hasMatch() || re.match(QFileInfo(p).fileName()).hasMatch())
            return true;
        if (p.contains(g, Qt::CaseInsensitive))
            return true;
    }
    return false;
}
