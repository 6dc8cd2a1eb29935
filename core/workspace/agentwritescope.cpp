#include "core/workspace/agentwritescope.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// 0: no agent call; 1: a call without the approval; 2: with it.
thread_local int t_state = 0;

} // namespace

AgentWriteScope::AgentWriteScope(bool gitDirApproved)
    : m_previous(t_state)
{
    t_state = gitDirApproved ? 2 : 1;
}

AgentWriteScope::~AgentWriteScope()
{
    t_state = m_previous;
}

bool AgentWriteScope::refuses(const QString &path)
{
    return t_state == 1 && insideGitFolder(path);
}

bool AgentWriteScope::insideGitDir(const QString &path)
{
    static const QRegularExpression shortName(QStringLiteral("^git~[0-9]+$"));
    for (QString part : path.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts)) {
        // A stream name (".git::$INDEX_ALLOCATION") and the dots and blanks
        // Windows drops at the end name the folder itself.
        if (const qsizetype colon = part.indexOf(QLatin1Char(':')); colon > 0)
            part.truncate(colon);
        while (part.endsWith(QLatin1Char('.')) || part.endsWith(QLatin1Char(' ')))
            part.chop(1);
        part = part.toLower();
        if (part == QLatin1String(".git") || shortName.match(part).hasMatch())
            return true;
    }
    return false;
}

bool AgentWriteScope::insideGitFolder(const QString &path)
{
    if (insideGitDir(path))
        return true;
    if (!QDir::isAbsolutePath(path))
        return false;
    QString child = QDir::cleanPath(path);
    for (int depth = 0; depth < 256; ++depth) {
        const QString folder = QFileInfo(child).path();
        if (folder == child)
            return false;
        const QString step = QFileInfo(child).fileName();
        // Any kind of entry: git takes a link as HEAD by its text, and refs
        // or objects by their access bits alone.
        const auto has = [&](const char *name) {
            if (step.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return true;
            const QFileInfo entry(folder + QLatin1Char('/') + QLatin1String(name));
            return entry.exists() || entry.isSymLink();
        };
        if (has("HEAD") && ((has("objects") && has("refs")) || has("commondir")))
            return true;
        child = folder;
    }
    return false;
}
