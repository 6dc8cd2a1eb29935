#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <atomic>

// The folder in which each conversation's tools work when it is not the
// workspace root (normally the conversation's own git worktree). Process-wide
// and safe from any thread; the agent's mode store keeps it in step.
class ConversationWorkspaces final {
public:
    [[nodiscard]] static ConversationWorkspaces *instance();

    // An empty path removes the entry; an empty id is ignored.
    void setOverride(const QString &conversationId, const QString &path);
    [[nodiscard]] QString overrideFor(const QString &conversationId) const;
    // The override of the conversation bound to the calling thread, or empty.
    [[nodiscard]] QString scopedOverride() const;

    void remove(const QString &conversationId);
    void clearAll();

    // The folder of the host's client a run works for: its tool calls, asks
    // and grants are that client's wherever they run. Empty removes it.
    void setTaskClientRoot(const QString &taskId, const QString &root);
    [[nodiscard]] QString taskClientRoot(const QString &taskId) const;
    // The client root bound to the calling thread, else the run's.
    [[nodiscard]] QString clientRootFor(const QString &taskId) const;

    ConversationWorkspaces(const ConversationWorkspaces &) = delete;
    ConversationWorkspaces &operator=(const ConversationWorkspaces &) = delete;

private:
    ConversationWorkspaces() = default;

    mutable QMutex m_mutex;
    QHash<QString, QString> m_overrides;
    QHash<QString, QString> m_taskClientRoots;
    // Read without the lock: a program with no client never takes it.
    std::atomic<qsizetype> m_taskClientRootCount{0};
};

// Binds a conversation id to the current thread for the scope's lifetime; the
// previous binding comes back on destruction, so scopes nest. A host serving
// several clients also binds the root a client's request names: the calling
// thread's tools then work in that folder as the workspace, whatever folder
// the host has open itself.
class ConversationWorkspaceScope final {
public:
    explicit ConversationWorkspaceScope(const QString &conversationId);
    ConversationWorkspaceScope(const QString &conversationId, const QString &clientRoot);
    ~ConversationWorkspaceScope();

    [[nodiscard]] static QString currentConversationId();
    // The root a client's request bound to the calling thread, or empty.
    [[nodiscard]] static QString clientRoot();

    ConversationWorkspaceScope(const ConversationWorkspaceScope &) = delete;
    ConversationWorkspaceScope &operator=(const ConversationWorkspaceScope &) = delete;

private:
    QString m_previous;
    QString m_previousRoot;
};
