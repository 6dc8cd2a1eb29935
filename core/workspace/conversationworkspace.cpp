#include "core/workspace/conversationworkspace.h"

#include <QDir>
#include <QMutexLocker>

namespace {
thread_local QString t_conversationId;
}

ConversationWorkspaces *ConversationWorkspaces::instance()
{
    static ConversationWorkspaces store;
    return &store;
}

void ConversationWorkspaces::setOverride(const QString &conversationId, const QString &path)
{
    const QString id = conversationId.trimmed();
    if (id.isEmpty())
        return;
    const QString trimmed = path.trimmed();
    QMutexLocker lock(&m_mutex);
    if (trimmed.isEmpty())
        m_overrides.remove(id);
    else
        m_overrides.insert(id, QDir::cleanPath(QDir::fromNativeSeparators(trimmed)));
}

QString ConversationWorkspaces::overrideFor(const QString &conversationId) const
{
    const QString id = conversationId.trimmed();
    if (id.isEmpty())
        return {};
    QMutexLocker lock(&m_mutex);
    return m_overrides.value(id);
}

QString ConversationWorkspaces::scopedOverride() const
{
    return overrideFor(t_conversationId);
}

void ConversationWorkspaces::remove(const QString &conversationId)
{
    QMutexLocker lock(&m_mutex);
    m_overrides.remove(conversationId);
}

void ConversationWorkspaces::clearAll()
{
    QMutexLocker lock(&m_mutex);
    m_overrides.clear();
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
