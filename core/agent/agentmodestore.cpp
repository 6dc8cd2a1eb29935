/*
 * Keeps each conversation's mode and workspace override in one process-wide store, whose maps are
 * shared between threads under a mutex. Ids are trimmed on both write and read, so the keys match.
 * A scope object marks the conversation the current thread works for, and the store uses that mark
 * to find an override without being handed an id.
 */
#include "core/agent/agentmodestore.h"

#include <QDir>
#include <QMutexLocker>

namespace {
// Needs no lock, but a new thread starts with an empty id and must open its own scope.
thread_local QString t_conversationId;
}

AgentModeStore *AgentModeStore::instance()
{
    static AgentModeStore store;
    return &store;
}

QString AgentModeStore::normalizeModeId(const QString &id)
{
    const QString m = id.trimmed().toLower();
    return m == QLatin1String("chat") ? QStringLiteral("ask") : m;
}

bool AgentModeStore::isAllowedModeId(const QString &id)
{
    static const QStringList allowed{QStringLiteral("agent"), QStringLiteral("debug"), QStringLiteral("plan"),
                                     QStringLiteral("ask"), QStringLiteral("multitask")};
    return allowed.contains(normalizeModeId(id));
}

QString AgentModeStore::mode(const QString &conversationId) const
{
    QMutexLocker lock(&m_mutex);
    // An id with no stored mode reads as agent.
    return m_modes.value(conversationId.trimmed(), QStringLiteral("agent"));
}

bool AgentModeStore::setMode(const QString &conversationId, const QString &modeId)
{
    const QString id = conversationId.trimmed();
    // A refused call leaves the earlier mode in place. " Chat " passes and is stored as ask.
    if (id.isEmpty() || !isAllowedModeId(modeId))
        return false;
    QMutexLocker lock(&m_mutex);
    m_modes.insert(id, normalizeModeId(modeId));
    return true;
}

void AgentModeStore::setWorkspaceRoot(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    m_workspaceRoot = path.trimmed();
}

QString AgentModeStore::workspaceRoot() const
{
    QMutexLocker lock(&m_mutex);
    return m_workspaceRoot;
}

void AgentModeStore::setWorkspaceOverride(const QString &conversationId, const QString &path)
{
    const QString id = conversationId.trimmed();
    if (id.isEmpty())
        return;
    const QString trimmed = path.trimmed();
    QMutexLocker lock(&m_mutex);
    // A blank path clears the override.
    if (trimmed.isEmpty())
        m_workspaceOverrides.remove(id);
    else
        m_workspaceOverrides.insert(id, QDir::cleanPath(QDir::fromNativeSeparators(trimmed)));
}

QString AgentModeStore::workspaceOverride(const QString &conversationId) const
{
    const QString id = conversationId.trimmed();
    if (id.isEmpty())
        return {};
    QMutexLocker lock(&m_mutex);
    return m_workspaceOverrides.value(id);
}

QString AgentModeStore::scopedWorkspaceOverride() const
{
    // Outside a scope this is empty, with no fallback to m_workspaceRoot.
    return workspaceOverride(t_conversationId);
}

ConversationWorkspaceScope::ConversationWorkspaceScope(const QString &conversationId)
    : m_previous(t_conversationId)
{
    t_conversationId = conversationId.trimmed();
}

ConversationWorkspaceScope::~ConversationWorkspaceScope()
{
    // Lets scopes nest: closing B inside A brings back A. They must end in reverse order, on the
    // thread that opened them.
    t_conversationId = m_previous;
}

QString ConversationWorkspaceScope::currentConversationId()
{
    return t_conversationId;
}
