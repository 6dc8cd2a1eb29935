#pragma once

#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>

class HooksService;
class McpManager;
class WorkspaceService;

enum class PromptContextDensity : int { Full = 0, Compact = 1 };

struct AssembledPrompt {
    QString system;
    QString context;
    QString skillsCatalogStatus;
    int skillsIncludedCount = 0;
    int skillsOmittedCount = 0;
    PromptContextDensity density = PromptContextDensity::Full;
};

// Builds what the model reads at the start of a run besides the history: the
// system message, the context block and the first user turn. assemble() may
// run on a pool thread while the GUI thread goes on.
class SystemPromptAssembler final {
public:
    SystemPromptAssembler() = default;

    void setWorkspace(WorkspaceService *workspace);
    void setMcpManager(McpManager *manager);
    void setHooksService(HooksService *hooks);
    void setTerminalsFolder(const QString &folder);
    void setAgentTokenLimit(int limit);

    [[nodiscard]] QString workspaceRoot() const;
    void invalidateContextCache();
    [[nodiscard]] bool takeForceFullContext();

    [[nodiscard]] AssembledPrompt assemble(const QString &baseSystemPrompt, const QString &conversationId,
                                           PromptContextDensity density) const;
    // The run's own system prompt when it brings one, else the product
    // identity and the harness rules.
    [[nodiscard]] QString buildSystemMessage(const QString &baseSystemPrompt) const;
    [[nodiscard]] QStringList buildRivode2CustomRules() const;
    [[nodiscard]] QString buildUserTurnContent(const QString &userText, const QString &context,
                                               const QString &modeReminder) const;
    [[nodiscard]] QJsonObject agentEnvJson() const;
    bool writeDebugDump(const AssembledPrompt &prompt, const QString &userTurn) const;

    [[nodiscard]] static QString wrapUserQuery(const QString &text);
    [[nodiscard]] static QString formatTurnTimestamp();
    [[nodiscard]] static QString incrementalThinkingMarker();
    // English, or Persian when the user wrote in an Arabic script.
    [[nodiscard]] static QString incrementalThinkingReminder(const QString &userText, int step);
    [[nodiscard]] static QString taskSettledSummaryReminder();

    SystemPromptAssembler(const SystemPromptAssembler &) = delete;
    SystemPromptAssembler &operator=(const SystemPromptAssembler &) = delete;

private:
    WorkspaceService *m_workspace = nullptr;
    McpManager *m_mcpManager = nullptr;
    HooksService *m_hooks = nullptr;
    QString m_terminalsFolder;
    int m_agentTokenLimit = 200000;
    mutable QMutex m_mutex;
    bool m_forceFullContext = true;
};
