#include "core/agent/agentmodestore.h"

#include <QDir>
#include <QMutexLocker>

namespace {
thread_local QString t_conversationId;
}

AgentModeStore *AgentModeStore::instance()
{
    static AgentModeStore store;
    return &store;
}

void AgentModeStore::setWorkspaceOverride(const QString &conversationId, const QString &path)
{
    const QString id = conversationId.trimmed();
    if (id.isEmpty())
        return;
    const QString trimmed = path.trimmed();
    QMutexLocker lock(&m_mutex);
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
    return workspaceOverride(t_conversationId);
}

ConversationWorkspaceScope::ConversationWorkspaceScope(const QString &conversationId)
    : m_previous(t_conversationId)
{
    t_conversationId = conversationId.trimmed();
}

ConversationWorkspaceScope::~ConversationWorkspaceScope()
{
    t_conversationId = m_previous;
}

QString ConversationWorkspaceScope::currentConversationId()
{
    return t_conversationId;
}
