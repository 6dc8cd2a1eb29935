#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QString>

// Process-wide agent state per conversation: mode, latest plan, the folder
// (normally the conversation's own git worktree) in which its tools work,
// files touched, branch label and current step. Safe from any thread; every
// operation holds the lock for its own duration only.
class AgentModeStore final {
public:
    [[nodiscard]] static AgentModeStore *instance();

    // Trimmed and lower-cased, "chat" read as "ask".
    [[nodiscard]] static QString normalizeModeId(const QString &id);
    [[nodiscard]] static bool isAllowedModeId(const QString &id);

    // "agent" when the conversation has no stored mode.
    [[nodiscard]] QString mode(const QString &conversationId) const;
    // A blank or unknown mode id stores "agent".
    void setMode(const QString &conversationId, const QString &modeId);

    [[nodiscard]] QString latestPlanPath(const QString &conversationId) const;
    // A blank id or a blank path leaves the stored path as it is.
    void setLatestPlanPath(const QString &conversationId, const QString &path);

    // Kept in ConversationWorkspaces. An empty path removes the entry; an
    // empty id is ignored.
    void setWorkspaceOverride(const QString &conversationId, const QString &path);
    [[nodiscard]] QString workspaceOverride(const QString &conversationId) const;
    // The override of the conversation bound to the calling thread, or empty.
    [[nodiscard]] QString scopedWorkspaceOverride() const;

    [[nodiscard]] QString activeBranch(const QString &conversationId) const;
    // A blank branch keeps the earlier label.
    void setActiveBranch(const QString &conversationId, const QString &branch);

    [[nodiscard]] QString currentStep(const QString &conversationId) const;
    // A blank step erases the entry.
    void setCurrentStep(const QString &conversationId, const QString &step);

    void setWorkspaceRoot(const QString &path);
    [[nodiscard]] QString workspaceRoot() const;

    void setDesignMode(bool on);
    [[nodiscard]] bool designMode() const;

    // Per-conversation state only; the workspace root and the design flag stay.
    void remove(const QString &conversationId);
    void clearAll();

    // "<system_reminder>" texts: the one announcing a switch into modeId, and
    // the standing one of the design flag and the conversation's current mode
    // (empty for agent mode without design mode).
    [[nodiscard]] static QString modeSwitchReminder(const QString &modeId);
    [[nodiscard]] QString systemReminder(const QString &conversationId) const;
    [[nodiscard]] QString planModeGuardrailsXml() const;
    [[nodiscard]] QString debugLogPath(const QString &conversationId) const;
    // The latest plan file as a "<current_plan>" block, read afresh each call:
    // the short form (first 32000 characters, an empty element when the file
    // is missing or blank) and the fuller one (120000, empty then).
    [[nodiscard]] QString currentPlanSidecarXml(const QString &conversationId) const;
    [[nodiscard]] QString currentPlanXml(const QString &conversationId) const;

    // Files the agent changed in a conversation: at most 80 {path, op}
    // entries, oldest first, each path once with its latest kind of change.
    // Paths under the workspace root are stored relative to it, others as given.
    void noteFileTouchFromTool(const QString &conversationId, const QString &toolName, const QJsonObject &arguments,
                               const QJsonObject &resultData);
    void noteFileTouch(const QString &conversationId, const QString &path, const QString &op);
    void setFilesTouched(const QString &conversationId, const QJsonArray &list);
    [[nodiscard]] QJsonArray filesTouched(const QString &conversationId) const;

    AgentModeStore(const AgentModeStore &) = delete;
    AgentModeStore &operator=(const AgentModeStore &) = delete;

private:
    AgentModeStore() = default;

    struct PlanSource {
        QString path;
        QString root;
    };
    [[nodiscard]] PlanSource planSource(const QString &conversationId) const;

    mutable QMutex m_mutex;
    QHash<QString, QString> m_modes;
    QHash<QString, QString> m_latestPlanPaths;
    QHash<QString, QJsonArray> m_filesTouched;
    QHash<QString, QString> m_activeBranches;
    QHash<QString, QString> m_currentSteps;
    QString m_workspaceRoot;
    bool m_designMode = false;
};
