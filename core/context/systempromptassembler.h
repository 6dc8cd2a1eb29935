#pragma once

#include "core/context/envinfoprovider.h"
#include "core/context/gitstatusprovider.h"
#include "core/context/rulesprovider.h"
#include "core/context/skillsprovider.h"
#include "core/context/workspaceidentityprovider.h"

#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>

class GitService;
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
    // The MCP manager's "<mcp_instructions>" block; the owner wires it to
    // McpManager::mcpInstructionsXml. Must be callable from any thread.
    using McpInstructionsSource = std::function<QString()>;

    SystemPromptAssembler() = default;

    void setWorkspace(WorkspaceService *workspace);
    // The MCP manager's instructions block; a null manager switches it off.
    void setMcpManager(McpManager *manager);
    void setGitService(GitService *git);
    void setMcpInstructionsSource(McpInstructionsSource source);
    void setHooksService(HooksService *hooks);
    void setTerminalsFolder(const QString &folder);
    void setAgentTokenLimit(int limit);

    [[nodiscard]] QString workspaceRoot() const;
    void ensureContextLoaded() const;
    [[nodiscard]] RulesSnapshot rulesSnapshot() const;
    [[nodiscard]] SkillsSnapshot skillsSnapshot() const;
    void invalidateContextCache();
    [[nodiscard]] bool takeForceFullContext();

    [[nodiscard]] AssembledPrompt assemble(const QString &baseSystemPrompt, const QString &conversationId,
                                           PromptContextDensity density) const;
    [[nodiscard]] QString buildInitialContextXml(const QString &conversationId) const;
    [[nodiscard]] QString buildOpenFileLintsXml() const;
    [[nodiscard]] QString buildCompactContextNote() const;
    [[nodiscard]] QString buildProjectLayoutXml() const;
    // The run's own system prompt when it brings one, else the product
    // identity and the harness rules.
    [[nodiscard]] QString buildSystemMessage(const QString &baseSystemPrompt) const;
    [[nodiscard]] QStringList buildRivode2CustomRules() const;
    [[nodiscard]] QJsonObject agentEnvJson() const;
    bool writeDebugDump(const AssembledPrompt &prompt, const QString &userTurn) const;

    [[nodiscard]] static QString buildUserTurnContent(const QString &userText, const QString &context,
                                                      const QString &modeReminder);
    [[nodiscard]] static QString userLanguageStyleReminder(const QString &userText);
    [[nodiscard]] static QString wrapUserQuery(const QString &text);
    [[nodiscard]] static QString formatTurnTimestamp();
    [[nodiscard]] static QString incrementalThinkingMarker();
    // English, or Persian when the user wrote in an Arabic script.
    [[nodiscard]] static QString incrementalThinkingReminder(const QString &userText, int step);
    [[nodiscard]] static QString taskSettledSummaryReminder();
    [[nodiscard]] static QString buildConversationStateXml(const QString &conversationId);
    [[nodiscard]] static QString softTaskReminders(const QString &userText);
    [[nodiscard]] static bool isGpt5Model();

    SystemPromptAssembler(const SystemPromptAssembler &) = delete;
    SystemPromptAssembler &operator=(const SystemPromptAssembler &) = delete;

private:
    // Reads the cache, or loads and stores it; hands back what was used.
    void loadContext(RulesSnapshot *rules, SkillsSnapshot *skills) const;
    // The cached identity block, or one read outside the lock and then kept.
    [[nodiscard]] QString workspaceIdentityXml() const;

    EnvInfoProvider m_envInfo;
    GitStatusProvider m_gitStatus;
    RulesProvider m_rulesProvider;
    SkillsProvider m_skillsProvider;
    WorkspaceIdentityProvider m_workspaceIdentity;
    WorkspaceService *m_workspace = nullptr;
    McpInstructionsSource m_mcpInstructions;
    HooksService *m_hooks = nullptr;
    int m_agentTokenLimit = 200000;
    mutable QMutex m_mutex;
    mutable int m_loadsInFlight = 0;
    // Counts invalidations; a load that saw it change while reading its
    // files keeps the cache empty, so an edit made meanwhile is not lost.
    mutable quint64 m_invalidations = 0;
    mutable bool m_contextLoaded = false;
    mutable bool m_forceFullContext = true;
    mutable RulesSnapshot m_rules;
    mutable SkillsSnapshot m_skills;
};
