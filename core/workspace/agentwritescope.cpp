#include "core/workspace/agentwritescope.h"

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
    return t_state == 1 && insideGitDir(path);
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
