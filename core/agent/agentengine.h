#pragma once

#include "core/prefs/commandcoverage.h"
#include "core/protocol/modeltypes.h"
#include "core/tasks/agenttaskrunner.h"
#include "core/context/systempromptassembler.h"
#include "core/tools/tooldefinition.h"
#include "core/tools/toolresult.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <functional>
#include <memory>

class AppSettings;
class ContextWatcher;
class ConversationStore;
class EventBus;
class GitService;
class HooksService;
class McpManager;
class PermissionEngine;
class ScriptedModelProvider;
class AgentV1ModelProvider;
class TaskManager;
class ShellSessionService;
class ToolRegistry;
class WorkspaceService;
struct ChatHistoryMessage;

// The agent run loop: one run per agent task, driven through model steps and
// tool rounds on the GUI thread; tool calls run on the engine's own pool.
class AgentEngine : public AgentTaskRunner {
    Q_OBJECT
public:
    // Characters of a run's answer its task record keeps (start and end,
    // with a marker between); its result says how many were cut in
    // "final_cut_characters".
    static constexpr qsizetype kKeptAnswerLimit = 1024 * 1024;
    // Characters of an answer from which its scan for tool calls written as
    // text runs on a worker, not on the GUI thread.
    static constexpr qsizetype kTextScanOffThreadChars = 64 * 1024;

    struct WaitingChild {
        QString taskId;
        QString toolCallId;
        QString toolName;
        // The call's own arguments: a dynamic call names the tool it ran there.
        QJsonObject arguments;
    };

    enum Phase : int {
        PhaseNew = 0,
        PhaseReady = 1,
        PhaseAwaitingModel = 2,
        PhaseRunningTools = 3,
        PhaseWaitingChild = 4,
        PhaseWaitingUser = 5,
        PhaseFinished = 6
    };

    struct RunState {
        QString taskId;
        QString prompt;
        QString providerName;
        QString conversationId;
        QString model;
        QString selectedModel;
        bool fast = true;
        QString effort;
        QString optimizeFor;
        QJsonArray plan;
        int toolCallCount = 0;
        int iteration = 0;
        int maxIterations = 512;
        QStringList allowedTools;
        // The allowed list came from the task input (a sub-agent profile, a
        // custom agent, a local API caller), not from the mode's hot list:
        // it also bounds what a dynamic call runs.
        bool allowedToolsGiven = false;
        QJsonArray toolCalls;
        QList<ModelMessage> messages;
        QString finalText;
        int phase = PhaseNew;
        // The model request the run waits for (0: none); every request,
        // step or summary, takes the next number.
        int awaitedRequest = 0;
        int modelRequests = 0;
        bool cancelled = false;
        // The run was stopped because its model stream failed: it ends
        // with that error, not as cancelled.
        QString stopErrorCode;
        QString stopErrorMessage;
        // The awaited answer is one being scanned on a worker for tool calls
        // written as text, not a model request.
        bool scanningText = false;
        QString childTaskId;
        QString childToolName;
        QString childToolCallId;
        QList<AgentEngine::WaitingChild> waitingChildren;
        QString pendingAskId;
        QString pendingAskPermission;
        ModelToolCall pendingToolCall;
        bool awaitingAsk = false;
        bool pendingAskIsQuestion = false;
        bool pendingAskIsPlanConfirm = false;
        QString pendingAskBlockReason;
        QString pendingAskCommand;
        // The variables and input shown beside the command: what an "always" answer is keyed on.
        CommandExtras pendingAskExtras;
        // What the user approved so far for approvedCall, one ask per permission.
        ModelToolCall approvedCall;
        QStringList approvedPermissions;
        QString approvedCommand;
        bool isSubagent = false;
        QString parentTaskId;
        QString parentToolCallId;
        QString resumeAgentId;
        QString parentConversationId;
        QString priorAgentTranscript;
        QList<ModelToolCall> pendingToolCalls;
        int nextToolIndex = 0;
        QStringList activeRequestIds;
        CancellationTokenPtr toolCancel;
        int emptyResponseRetries = 0;
        int streamStallRetries = 0;
        int turnToolCount = 0;
        QString turnClosingText;
        int continuationRetries = 0;
        int inputOverflowRetries = 0;
        bool summarizing = false;
        bool summarizeRequested = false;
        int summaryFailures = 0;
        int summaryDeferrals = 0;
        int summaryKeepRecent = 8;
        int lastSummaryTokens = -1;
        int summariesApplied = 0;
        QJsonObject lastUsage;
        QHash<QString, int> toolLoopCounts;
        QSet<QString> touchedPaths;
    };

    explicit AgentEngine(EventBus *bus = nullptr, ToolRegistry *registry = nullptr, TaskManager *taskManager = nullptr,
                         AppSettings *settings = nullptr, PermissionEngine *permissions = nullptr,
                         QObject *parent = nullptr);
    ~AgentEngine() override;

    void setWorkspace(WorkspaceService *workspace);
    void setMcpManager(McpManager *manager);
    void setHooksService(HooksService *hooks);
    void setGitService(GitService *git);
    // The MCP manager's instructions block (McpManager::mcpInstructionsXml).
    void setMcpInstructionsSource(SystemPromptAssembler::McpInstructionsSource source);
    // Background shells whose completions and output matches reach the model as notices.
    void setShellSessions(ShellSessionService *shellSessions) { m_shellSessions = shellSessions; }
    void setConversationStore(ConversationStore *store);
    // The provider behind "vorlex" and "path_b"; the engine owns it.
    void setCloudProvider(std::unique_ptr<IModelProvider> provider);
    // The session's access-token check, handed to the cloud provider.
    void setEnsureFreshAccess(std::function<void(std::function<void(bool)>, bool)> check);
    // Whether an access token is stored, answered without the secret store;
    // without one the engine reads the store itself.
    void setAccessTokenCheck(std::function<bool()> check) { m_accessTokenCheck = std::move(check); }
    // The session's access token and whether a refresh token is stored, from
    // memory, for the cloud provider (the secret store may wait on the keyring).
    void setSessionTokenSource(std::function<QString()> accessToken, std::function<bool()> refreshStored);
    // The sign-in session in force, moving on whenever one ends: a cloud run
    // belongs to the session it started in.
    void setSessionSerialSource(std::function<quint64()> serial);
    // The sign-in state changed: cloud turns of an ended session end.
    void sessionChanged();

    [[nodiscard]] bool validateInput(const QJsonObject &input, QString *code = nullptr,
                                     QString *message = nullptr) const override;
    void start(const QString &taskId, const QJsonObject &input) override;
    void cancel(const QString &taskId) override;

    [[nodiscard]] bool isRunning(const QString &taskId) const;
    [[nodiscard]] int activeRunCount() const;
    [[nodiscard]] static int maxConcurrentRuns() { return 8; }
    [[nodiscard]] QString effectiveProviderName(const QJsonObject &input) const;
    [[nodiscard]] IModelProvider *providerByName(const QString &name) const;
    [[nodiscard]] QJsonArray openaiToolsSchema(const QStringList &names) const;
    [[nodiscard]] QJsonObject aiStatusJson() const;
    void invalidatePromptContext();
    [[nodiscard]] ContextWatcher *contextWatcher() const { return m_contextWatcher; }

    [[nodiscard]] static bool isCloudProvider(const QString &providerName);

    // Mode tool policy.
    [[nodiscard]] static QStringList modeAllowedTools(const QString &mode);
    [[nodiscard]] static QStringList advertisedToolsForMode(const QString &mode);
    // Judges a tool by its name and by what it does: effectsOf gives a tool's
    // declared effects (every registered tool, whatever its name). With a
    // workspace, plan mode also judges each edited path by the file it really
    // leads to; that reads the disk, so it belongs on a tool thread.
    // A dynamic call of a "rivode" tool is judged as the tool it runs;
    // targetOf gives the registered tool a name really runs (aliases and
    // forwarding tools followed), without it names are taken as written.
    [[nodiscard]] static bool toolBlockedByMode(const QString &mode, const QString &toolName,
                                                const QJsonObject &arguments, QString *reason,
                                                const std::function<ToolEffects(const QString &)> &effectsOf = {},
                                                const WorkspaceService *workspace = nullptr,
                                                const std::function<QString(const QString &)> &targetOf = {});

    // Context budget and history packing.
    [[nodiscard]] static qint64 estimateMessagesChars(const QList<ModelMessage> &messages);
    [[nodiscard]] static qint64 estimateTokens(const QList<ModelMessage> &messages);
    [[nodiscard]] int estimatePayloadTokens(const RunState &run) const;
    [[nodiscard]] static int contextWindowTokensFromUsage(const QJsonObject &usage);
    [[nodiscard]] int contextWindowTokensForRun(const RunState &run) const;
    static void shrinkMessagesToTokenBudget(QList<ModelMessage> &messages, int budgetTokens, bool dropOldest);
    [[nodiscard]] static QList<ModelMessage> takeRecentPreservingToolGroups(const QList<ModelMessage> &messages,
                                                                           int count);
    [[nodiscard]] static QString previousConversationSummaryPrefix();
    [[nodiscard]] static bool isPersistedSummaryMessage(const ModelMessage &message);
    [[nodiscard]] static QList<ModelMessage> applySummaryToMessages(const QList<ModelMessage> &messages,
                                                                   const QString &summary, int keepRecent);
    [[nodiscard]] static QList<ModelMessage> packHistoryForModel(const QList<ModelMessage> &history,
                                                                const QString &summary, int contextWindowTokens,
                                                                int keepRecent, int reservedTokens);
    [[nodiscard]] static QList<ModelMessage> historyToModelMessages(const QList<ChatHistoryMessage> &rows,
                                                                   const QString &currentPrompt);

    // Model step helpers.
    [[nodiscard]] static bool isLikelyInputTokenOverflow(const QString &code, const QString &message);
    // A failed step the run takes again by itself: an input past the
    // context window, or an answer cut at the output limit.
    [[nodiscard]] static bool retriesModelError(const QString &code, const QString &message);
    [[nodiscard]] static QString lengthContinueReminder();

    // Tool call helpers.
    // The tool a dynamic call of the "rivode" namespace names, and the one
    // it really runs; not valid for any other call.
    struct DynamicRivodeCall {
        bool valid = false;
        QString toolName;
        QString realName;
    };
    [[nodiscard]] DynamicRivodeCall dynamicRivodeCall(const ModelToolCall &call) const;
    // A cold tool of the system's own namespace asked for by name, in a run
    // that reaches such tools through CallDynamicTool: the call routed there.
    // Any other call comes back as it is.
    [[nodiscard]] ModelToolCall routedColdCall(const RunState &run, const ModelToolCall &call) const;
    // The call a dynamic call of the "rivode" namespace runs (its tool and
    // arguments); any other call as it is.
    [[nodiscard]] ModelToolCall ranCall(const ModelToolCall &call) const;
    // Task, called directly or through CallDynamicTool.
    [[nodiscard]] bool isTaskCall(const ModelToolCall &call) const;
    [[nodiscard]] static bool toolIsReadParallelSafe(const QString &name);
    [[nodiscard]] static bool toolIsPathIsolatedWrite(const QString &name);
    [[nodiscard]] static QStringList collectToolPaths(const ModelToolCall &call);
    // The files named by "*** Update/Add/Delete File:" lines of a patch argument.
    [[nodiscard]] static QStringList patchHeaderPaths(const QJsonObject &arguments);
    static void addToolPath(QStringList *list, const QString &path);
    [[nodiscard]] static QString normalizeToolPath(QString path);
    [[nodiscard]] static QJsonObject toolFinishedPayload(const ModelToolCall &call, const ToolResult &result,
                                                         bool uiEarly);
    // The step record of a call: tool, id, outcome and result data.
    [[nodiscard]] static QJsonObject toolCallRecord(const ModelToolCall &call, const ToolResult &result);

    // Conversation summarisation.
    [[nodiscard]] static QString buildSummarizerTranscript(const QList<ModelMessage> &messages, int keepRecent,
                                                           qint64 maxChars);
    [[nodiscard]] static QString formatMessageForSummarizer(const ModelMessage &message);
    [[nodiscard]] static QString rivodeSummarizerSystemPrompt();
    [[nodiscard]] static QString rivodeSummarizerRequestPrompt();

    // Reminders and tool-loop nudges.
    [[nodiscard]] static QString classifyEmptyResponseRetryAction(const RunState &run, const ModelResponse &response);
    [[nodiscard]] static QString rivodeEmptyContinueReminder();
    [[nodiscard]] static QString rivodeLengthContinueReminder();
    [[nodiscard]] static QString toolCallLoopSignature(const ModelToolCall &call);
    [[nodiscard]] static QString toolLoopNudgeMarker();
    [[nodiscard]] static QString toolLoopNudgeReminder();
    [[nodiscard]] static QString backgroundAgentNotice(const QString &agentId, const QString &status,
                                                       const QString &subagentType, const QString &description,
                                                       const QString &summary);
    // Sub-agent runs: true while a live run waits for this child task.
    [[nodiscard]] bool waitsForTask(const QString &taskId) const override;
    // Tool result handling.
    [[nodiscard]] static QString inferAskPermission(const ModelToolCall &call, const ToolResult &result);

public slots:
    // An answer to a permission ask, a question, a mode switch or a plan
    // confirmation; resumes the run that waits on askId.
    void onPermissionAskResolved(const QString &askId, const QString &permission, bool allowed);

private:
    struct CloudStartPrep {
        AssembledPrompt prompt;
        bool sessionStartRan = false;
        bool sessionStartAllowed = true;
        QString sessionStartMessage;
        QString sessionStartContext;
        bool promptHookRan = false;
        bool promptHookAllowed = true;
        QString promptHookMessage;
        QString promptHookContext;
    };
    struct ToolBatchState;

    void publish(const QString &topic, const RunState &run, const QJsonObject &payload);
    void publishContextUsage(const RunState &run);
    // The answer goes into the payload as "final" on the hook's worker: a
    // long one is not copied on the GUI thread.
    void fireSessionEndHook(const RunState &run, const QJsonObject &payload, const QString &finalText = QString());
    void scheduleTick(RunState &run, int delayMs = 0);
    void continueAfterLengthCut(RunState &run);
    void tick(const QString &taskId);
    // The run of taskId unless it is gone or already finished.
    [[nodiscard]] RunState *liveRun(const QString &taskId);

    [[nodiscard]] bool workspaceRootAllowed(const QString &path) const;
    void commitStart(RunState run);
    void fillCloudMessages(RunState &run, const AssembledPrompt &prompt);
    void completeCloudStart(RunState run, const CloudStartPrep &prep);
    void injectHookContext(RunState &run, const QString &text);

    void runModelStep(RunState &run);
    void onModelResponse(const QString &taskId, int request, const ModelResponse &response);
    // A successful answer once its tool calls written as text were taken in.
    void actOnModelResponse(RunState &run, const ModelResponse &response);
    // Opens the next model request of the run; its answer carries the number.
    [[nodiscard]] static int awaitModel(RunState &run);
    // A late answer, for a request the run no longer waits for, is logged and dropped.
    [[nodiscard]] static bool takeModelAnswer(RunState &run, int request, const char *kind);
    void appendAssistantMessage(RunState &run, const ModelResponse &response);
    // The answer text merely repeats the model's thinking.
    [[nodiscard]] static bool isThinkingEcho(const QString &text, const QString &thinking);
    [[nodiscard]] static QString resolveFinalAssistantText(const RunState &run, const QString &text);
    void completeOk(RunState &run, const QString &finalText);
    void completeError(RunState &run, const QString &code, const QString &message);
    void completeCancelled(RunState &run);
    // The model stream of a run failed while the run waited on a call or on
    // the user: the wait ends as Stop ends it and the run fails with the error.
    void onStreamFailedWhileWaiting(const QString &taskId, const QString &code, const QString &message);
    void complete(RunState &run, bool ok, const QString &finalText, const QString &code, const QString &message);

    void executeToolCalls(RunState &run, const QList<ModelToolCall> &calls);
    void continueToolCalls(RunState &run);
    void finishToolBatch(const QString &taskId, const QList<ModelToolCall> &calls, const QList<ToolResult> &results);
    // Results of calls that came back after the run was stopped: told to
    // the client as any result, so their rows end and are kept.
    void publishStoppedResults(RunState &run, const QList<ModelToolCall> &calls, const QList<ToolResult> &results);
    void onToolEarlyResult(const QString &taskId, const ModelToolCall &call, const ToolResult &result);
    void onToolBatchDone(const std::shared_ptr<ToolBatchState> &batch);
    [[nodiscard]] ModelToolCall injectConversationId(const RunState &run, ModelToolCall call) const;
    [[nodiscard]] bool handleSingleToolResult(RunState &run, const ModelToolCall &call, const ToolResult &result);
    void appendToolMessage(RunState &run, const ModelToolCall &call, const ToolResult &result);
    void noteToolForTurnClosing(RunState &run, const ModelToolCall &call);
    void recordToolCall(RunState &run, const ModelToolCall &call, const ToolResult &result);
    [[nodiscard]] bool openPermissionAsk(RunState &run, const ModelToolCall &call, const ToolResult &result);
    [[nodiscard]] bool openPlanConfirmation(RunState &run, const ModelToolCall &call, const ToolResult &result);

    [[nodiscard]] bool finishAnsweredAsk(RunState &run, bool allowed);
    void finishAskQuestion(RunState &run, bool allowed);
    void finishSwitchMode(RunState &run, bool allowed);
    void finishPlanConfirm(RunState &run, bool confirmed);
    void retryPendingTool(RunState &run);
    void rejectPendingTool(RunState &run);
    void onRetriedToolDone(const QString &taskId, const ModelToolCall &call, const ToolResult &result);

    [[nodiscard]] bool maybeStartBackgroundSummarization(RunState &run);
    void onSummarizeResponse(const QString &taskId, int request, const ModelResponse &response);
    void applyConversationSummary(RunState &run, const QString &summary);
    void persistConversationSummary(const RunState &run, const QString &summary);

    [[nodiscard]] bool maybeInjectContinuationReminder(RunState &run, const ModelResponse &response);
    static void appendUserMessage(QList<ModelMessage> &messages, const QString &content);
    void injectIncrementalThinkingReminder(RunState &run);
    void stripIncrementalThinkingReminders(RunState &run);
    void noteToolLoop(RunState &run, const ModelToolCall &call, const ToolResult &result);
    void injectToolLoopNudge(RunState &run);
    void stripToolLoopNudges(RunState &run);
    bool injectBackgroundJobNotifications(RunState &run);
    void pollChild(RunState &run);
    void mirrorSubagentProgress(const QString &taskId, const QString &eventType, QJsonObject payload) const;
    [[nodiscard]] bool noteWaitingChild(RunState &run, const ModelToolCall &call, const ToolResult &result);
    [[nodiscard]] bool beginChildWait(RunState &run);
    void settleChild(RunState &run, const WaitingChild &child, const ToolResult &result, const QJsonObject &childJson);

    EventBus *m_bus = nullptr;
    ToolRegistry *m_registry = nullptr;
    TaskManager *m_taskManager = nullptr;
    ShellSessionService *m_shellSessions = nullptr;
    [[nodiscard]] bool hasAccessToken() const;

    AppSettings *m_settings = nullptr;
    std::function<bool()> m_accessTokenCheck;
    PermissionEngine *m_permissions = nullptr;
    WorkspaceService *m_workspace = nullptr;
    ConversationStore *m_conversationStore = nullptr;
    HooksService *m_hooks = nullptr;
    SystemPromptAssembler m_assembler;
    ContextWatcher *m_contextWatcher = nullptr;
    std::unique_ptr<ScriptedModelProvider> m_scriptedProvider;
    std::unique_ptr<IModelProvider> m_cloudProvider;
    // Set while m_cloudProvider is the built-in cloud provider.
    AgentV1ModelProvider *m_agentV1 = nullptr;
    void publishProviderEvent(const QString &runId, const QString &topic, const QJsonObject &payload);
    [[nodiscard]] static QJsonObject streamPiece(const QString &delta);
    QHash<QString, RunState> m_runs;
    QSet<QString> m_pendingStarts;
    QSet<QString> m_cancelledStarts;
    QSet<QString> m_fullContextSent;
    QThreadPool m_toolPool;
};
