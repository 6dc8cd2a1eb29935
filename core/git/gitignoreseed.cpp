#include "core/git/gitignoreseed.h"

#include "core/app/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/localfilebackend.h"

namespace GitIgnoreSeed {

namespace {
void setError(QString *error, const char *text)
{
    if (error)
        *error = QString::fromLatin1(text);
}
} // namespace

QString markerComment()
{
    return QStringLiteral("# Vorlex (local caches \u2014 keep rules/skills/agents tracked)");
}

QStringList vorlexCachePatterns()
{
    // Agent worktrees too: untracked, they would be committed by "add -A" as
    // embedded repositories.
    return {QStringLiteral(".vorlex/index/"), QStringLiteral(".vorlex/debug/"), QStringLiteral(".vorlex/tool-output/"),
            QStringLiteral(".vorlex/generated/"), QStringLiteral(".vorlex/worktrees/")};
}

bool gitignoreHasPatterns(const QString &text, const QStringList &patterns)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        line = line.trimmed();
    }
    for (const QString &pattern : patterns) {
        if (!lines.contains(pattern))
            return false;
    }
    return true;
}

QString additionFor(const QString &existing)
{
    const QStringList patterns = vorlexCachePatterns();
    if (gitignoreHasPatterns(existing, patterns))
        return {};
    QString addition;
    if (!existing.isEmpty()) {
        if (!existing.endsWith(QLatin1Char('\n')))
            addition += QLatin1Char('\n');
        addition += QLatin1Char('\n');
    }
    addition += markerComment() + QLatin1Char('\n');
    for (const QString &pattern : patterns) {
        if (!gitignoreHasPatterns(existing, {pattern}))
            addition += pattern + QLatin1Char('\n');
    }
    return addition;
}

bool ensureVorlexCacheIgnored(const QString &root, QString *error)
{
    LocalFileBackend local;
    local.setRoot(root.trimmed());
    return ensureVorlexCacheIgnored(&local, root, error);
}

bool ensureVorlexCacheIgnored(IFileBackend *backend, const QString &root, QString *error)
{
    const QString r = root.trimmed();
    if (r.isEmpty()) {
        setError(error, "No workspace.");
        return false;
    }
    if (!backend)
        return ensureVorlexCacheIgnored(r, error);
    const QString path = fileBackendJoin(r, QStringLiteral(".gitignore"));
    QByteArray existing;
    if (backend->stat(path).exists) {
        const FileIoResult read = backend->read(path, 0, -1);
        if (!read.ok) {
            setError(error, "Could not read .gitignore.");
            return false;
        }
        existing = read.data;
    }
    const QString addition = additionFor(QString::fromUtf8(existing));
    if (addition.isEmpty())
        return true;
    // The bytes already there stay exactly as they were.
    const FileIoResult written =
        backend->write(path, existing + addition.toUtf8(), IFileBackend::WriteMode::Atomic);
    if (!written.ok) {
        setError(error, "Could not write .gitignore.");
        return false;
    }
    return true;
}

} // namespace GitIgnoreSeed
