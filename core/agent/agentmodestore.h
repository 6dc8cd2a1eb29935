#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QString>

// Process-wide agent state per conversation. Holds the folder (normally the
// conversation's own git worktree) in which that conversation's tools work.
class AgentModeStore final {
public:
    [[nodiscard]] static AgentModeStore *instance();

    // Trimmed and lower-cased, "chat" read as "ask".
    [[nodiscard]] static QString normalizeModeId(const QString &id);
    [[nodiscard]] static bool isAllowedModeId(const QString &id);

    // "agent" when the conversation has no stored mode.
    [[nodiscard]] QString mode(const QString &conversationId) const;
    // False (and nothing stored) for an empty conversation id or an unknown mode.
    bool setMode(const QString &conversationId, const QString &modeId);

    void setWorkspaceRoot(const QString &path);
    [[nodiscard]] QString workspaceRoot() const;

    // An empty path removes the entry; an empty id is ignored.
    void setWorkspaceOverride(const QString &conversationId, const QString &path);
    [[nodiscard]] QString workspaceOverride(const QString &conversationId) const;
    // The override of the conversation bound to the calling thread, or empty.
    [[nodiscard]] QString scopedWorkspaceOverride() const;

    [[nodiscard]] QString latestPlanPath(const QString &conversationId) const;
    void setLatestPlanPath(const QString &conversationId, const QString &path);

    // "<system_reminder>" texts: the one announcing a switch into modeId, and
    // the standing one of the conversation's current mode (empty for agent).
    [[nodiscard]] static QString modeSwitchReminder(const QString &modeId);
    [[nodiscard]] QString systemReminder(const QString &conversationId) const;
    [[nodiscard]] QString debugLogPath(const QString &conversationId) const;

    // Files the agent changed in a conversation: at most 80 {path, op}
    // entries, oldest first, each path once with its latest kind of change.
    void noteFileTouchFromTool(const QString &conversationId, const QString &toolName, const QJsonObject &arguments,
                               const QJsonObject &resultData);
    void noteFileTouch(const QString &conversationId, const QString &path, const QString &op);
    void setFilesTouched(const QString &conversationId, const QJsonArray &list);
    [[nodiscard]] QJsonArray filesTouched(const QString &conversationId) const;

    AgentModeStore(const AgentModeStore &) = delete;
    AgentModeStore &operator=(const AgentModeStore &) = delete;

private:
    AgentModeStore() = default;

    mutable QMutex m_mutex;
    QHash<QString, QString> m_workspaceOverrides;
    QHash<QString, QString> m_modes;
    QString m_workspaceRoot;
    QHash<QString, QString> m_latestPlanPaths;
    QHash<QString, QJsonArray> m_filesTouched;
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
