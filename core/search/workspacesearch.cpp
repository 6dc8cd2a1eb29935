#include "core/search/workspacesearch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

const QStringList &WorkspaceSearch::defaultSkipDirectoryNames()
{
    static const QStringList names{
        QStringLiteral(".git"),          QStringLiteral(".vorlex"),     QStringLiteral("node_modules"),
        QStringLiteral("build"),         QStringLiteral("dist"),        QStringLiteral(".vs"),
        QStringLiteral("CMakeFiles"),    QStringLiteral("__pycache__"), QStringLiteral(".cache"),
        QStringLiteral(".venv"),         QStringLiteral("venv"),        QStringLiteral(".migrate_venv"),
        QStringLiteral("site-packages"), QStringLiteral(".dart_tool"),  QStringLiteral(".pub-cache"),
        QStringLiteral("Pods"),          QStringLiteral(".gradle"),     QStringLiteral("target"),
        QStringLiteral(".idea"),         QStringLiteral("coverage"),    QStringLiteral(".tox"),
    };
    return names;
}

bool WorkspaceSearch::isDefaultSkipDirectoryName(const QString &name)
{
    static const QSet<QString> folded = [] {
        QSet<QString> set;
        for (const QString &entry : defaultSkipDirectoryNames())
            set.insert(entry.toCaseFolded());
        return set;
    }();
    return folded.contains(name.toCaseFolded());
}

QStringList ripgrepDefaultExcludeGlobs()
{
    QStringList globs;
    for (const QString &name : WorkspaceSearch::defaultSkipDirectoryNames())
        globs.append(QStringLiteral("!**/%1/**").arg(name));
    return globs;
}

QString findRipgrepBinary()
{
    static const QString found = [] {
        const QString appDir = QCoreApplication::applicationDirPath();
        if (!appDir.isEmpty()) {
            for (const char *name : {"/rg.exe", "/rg", "/tools/rg.exe"}) {
                const QString candidate = appDir + QLatin1String(name);
                if (QFileInfo::exists(candidate))
                    return candidate;
            }
        }
        const QString onPath = QStandardPaths::findExecutable(QStringLiteral("rg"));
        if (!onPath.isEmpty())
            return onPath;
        const QString local = qEnvironmentVariable("LOCALAPPDATA");
        if (!local.isEmpty()) {
            const QString candidate = QDir::fromNativeSeparators(local)
                + QStringLiteral("/Programs/rivode/resources/app/node_modules/@vscode/ripgrep/bin/rg.exe");
            if (QFileInfo::exists(candidate))
                return candidate;
        }
        return QString();
    }();
    return found;
}
