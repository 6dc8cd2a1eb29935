#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

// Process-wide agent state per conversation. Holds the folder (normally the
// conversation's own git worktree) in which that conversation's tools work.
class AgentModeStore final {
public:
    [[nodiscard]] static AgentModeStore *instance();

    // An empty path removes the entry; an empty id is ignored.
    void setWorkspaceOverride(const QString &conversationId, const QString &path);
    [[nodiscard]] QString workspaceOverride(const QString &conversationId) const;
    // The override of the conversation bound to the calling thread, or empty.
    [[nodiscard]] QString scopedWorkspaceOverride() const;

    AgentModeStore(const AgentModeStore &) = delete;
    AgentModeStore &operator=(const AgentModeStore &) = delete;

private:
    AgentModeStore() = default;

    mutable QMutex m_mutex;
    QHash<QString, QString> m_workspaceOverrides;
};

// Binds a conversation id to the current thread for the scope's lifetime; the
// previous binding comes back on destruction, so scopes nest.
class ConversationWorkspaceScope final {
public:
    explicit ConversationWorkspaceScope(const QString &conversationId);
    ~ConversationWorkspaceScope();

    [[nodiscard]] static QString currentConversationId();

    ConversationWorkspaceScope(const ConversationWorkspaceScope &) = delete;
    ConversationWorkspaceScope &operator=(const ConversationWorkspaceScope &) = delete;

private:
    QString m_previous;
};
