/*
 * Wires the agent run loop together: it builds the model providers, takes in the services, checks
 * task input, schedules steps, stops runs and publishes their events. Each run is a RunState in
 * m_runs under its task id, and its phase decides what a timer tick or a cancel does with it.
 * Provider signals carry a run id, which is looked up again before anything reaches the event bus.
 * Timers and callbacks likewise hold ids, not references, since a run may be gone by the time they
 * fire. Services may be null, so code that uses them tests them first or falls back.
 */
#include "core/agent/agentengine.h"

#include "core/browser/browserautomation.h"
#include "core/chat/agentmodestore.h"
#include "core/agent/agentv1modelprovider.h"
#include "core/agent/scriptedmodelprovider.h"
#include "core/chat/conversationstore.h"
#include "core/context/contextwatcher.h"
#include "core/settings/appsettings.h"
#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/events/eventbus.h"
#include "core/events/textcut.h"
#include "core/git/gitservice.h"
#include "core/hooks/hooksservice.h"
#include "core/permissions/permissionengine.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <QTimer>

// The services are borrowed pointers that default to null; the providers and the tool pool belong
// to the engine.
AgentEngine::AgentEngine(EventBus *bus, ToolRegistry *registry, TaskManager *taskManager, AppSettings *settings,
                         PermissionEngine *permissions, QObject *parent)
    : AgentTaskRunner(parent)
    , m_bus(bus)
    , m_registry(registry)
    , m_taskManager(taskManager)
    , m_settings(settings)
    , m_permissions(permissions)
    , m_scriptedProvider(std::make_unique<ScriptedModelProvider>())
    , m_toolPool(this)
{
    m_toolPool.setObjectName(QStringLiteral("AgentToolPool"));
    // Keeps the pool between 1 and 8 threads: a machine reporting 16 gets 8, one reporting 2 gets
    // 2.
    m_toolPool.setMaxThreadCount(qBound(1, QThread::idealThreadCount(), 8));
    if (m_permissions)
        connect(m_permissions, &PermissionEngine::askResolved, this, &AgentEngine::onPermissionAskResolved);

    auto cloud = std::make_unique<AgentV1ModelProvider>(settings);
    // Taken before the move at the end of the constructor. Moving the unique_ptr leaves the object
    // where it is, so this pointer and the connections stay valid, but m_agentV1 must be cleared
    // whenever m_cloudProvider is replaced.
    m_agentV1 = cloud.get();
    connect(m_agentV1, &AgentV1ModelProvider::tokenDelta, this, [this](const QString &runId, const QString &delta) {
        publishProviderEvent(runId, QStringLiteral("agent.token"), streamPiece(delta));
    });
    connect(m_agentV1, &AgentV1ModelProvider::thinkingDelta, this, [this](const QString &runId, const QString &delta) {
        publishProviderEvent(runId, QStringLiteral("agent.thinking"), streamPiece(delta));
    });
    connect(m_agentV1, &AgentV1ModelProvider::toolPartial, this,
            [this](const QString &runId, const QString &callId, const QString &tool, const QString &raw) {
                // The arguments go out as the raw string the provider gave; nothing here parses
                // them, so a receiver must not count on valid JSON.
                publishProviderEvent(runId, QStringLiteral("agent.tool_partial"),
                                     {{QStringLiteral("type"), QStringLiteral("partial_tool_call")},
                                      {QStringLiteral("tool_call_id"), callId},
                                      {QStringLiteral("tool"), tool},
                                      {QStringLiteral("arguments_raw"), raw}});
            });
    connect(m_agentV1, &AgentV1ModelProvider::heartbeat, this, [this](const QString &runId) {
        publishProviderEvent(runId, QStringLiteral("agent.heartbeat"), {});
    });
    // Queued: the engine ends the run once the provider's own handling is done.
    connect(m_agentV1, &AgentV1ModelProvider::failedWhileToolsRun, this, &AgentEngine::onStreamFailedWhileWaiting,
            Qt::QueuedConnection);
    m_cloudProvider = std::move(cloud);
}

AgentEngine::~AgentEngine()
{
    // The provider answers waiting steps when it goes; nobody is left to hear.
    if (m_agentV1) {
        // A run can have a second provider session for its summary, under its own id plus
        // ":summarize", so both ids are ended.
        for (auto it = m_runs.cbegin(); it != m_runs.cend(); ++it) {
            m_agentV1->endAgentSession(it.key());
            m_agentV1->endAgentSession(it.key() + QStringLiteral(":summarize"));
        }
    }
    // Cleared before the provider is destroyed, so that the methods testing m_agentV1 find null
    // and not a dangling pointer.
    m_agentV1 = nullptr;
    m_cloudProvider.reset();
    // clear() only drops work that has not started. The wait then gives calls already running up
    // to five seconds to end while the engine's members still exist.
    m_toolPool.clear();
    m_toolPool.waitForDone(5000);
}

void AgentEngine::setWorkspace(WorkspaceService *workspace)
{
    m_workspace = workspace;
    m_assembler.setWorkspace(workspace);
    // The watcher is created and connected once, on the first call; later calls only point it at
    // the new workspace, so one change does not trigger the handler several times.
    if (!m_contextWatcher) {
        m_contextWatcher = new ContextWatcher(this);
        connect(m_contextWatcher, &ContextWatcher::contextChanged, this, [this] {
            m_assembler.invalidateContextCache();
            m_fullContextSent.clear();
        });
    }
    m_contextWatcher->setWorkspace(workspace);
    // A null workspace is passed on as an empty root, which replaces the root of the workspace
    // before it.
    AgentModeStore::instance()->setWorkspaceRoot(workspace ? workspace->root() : QString());
}

void AgentEngine::setMcpManager(McpManager *manager)
{
    m_assembler.setMcpManager(manager);
}

void AgentEngine::setHooksService(HooksService *hooks)
{
    // Kept here as well as in the assembler because the engine itself runs the "sessionEnd" hook.
    m_hooks = hooks;
    m_assembler.setHooksService(hooks);
}

void AgentEngine::setGitService(GitService *git)
{
    m_assembler.setGitService(git);
}

void AgentEngine::setMcpInstructionsSource(SystemPromptAssembler::McpInstructionsSource source)
{
    m_assembler.setMcpInstructionsSource(std::move(source));
}

void AgentEngine::setConversationStore(ConversationStore *store)
{
    // The store being replaced loses its observer, or deletions there would still reach this
    // engine. Setting the same store again skips this, as its observer is simply overwritten
    // below.
    if (m_conversationStore && m_conversationStore != store)
        m_conversationStore->setDeletionObserver({});
    m_conversationStore = store;
    if (store)
        store->setDeletionObserver([engine = QPointer<AgentEngine>(this)](const QString &id) {
            // The store may outlive the engine, hence the QPointer. Without an engine the grants
            // are skipped, but the browser state is still disposed of.
            if (engine && engine->m_permissions)
                engine->m_permissions->clearConversationGrants(id);
            // Its browser tabs, cookies and storage go with it.
            BrowserAutomation::instance()->disposeConversation(id);
        });
}

void AgentEngine::setCloudProvider(std::unique_ptr<IModelProvider> provider)
{
    // The assignment below destroys the built-in provider and its connections with it, so the
    // typed pointer goes first. From then on the session setters, which test m_agentV1, do
    // nothing.
    m_agentV1 = nullptr;
    m_cloudProvider = std::move(provider);
}

void AgentEngine::setEnsureFreshAccess(std::function<void(std::function<void(bool)>, bool)> check)
{
    if (m_agentV1)
        m_agentV1->setEnsureFreshAccess(std::move(check));
}

void AgentEngine::setSessionTokenSource(std::function<QString()> accessToken, std::function<bool()> refreshStored)
{
    if (m_agentV1)
        m_agentV1->setSessionTokenSource(std::move(accessToken), std::move(refreshStored));
}

void AgentEngine::setSessionSerialSource(std::function<quint64()> serial)
{
    if (m_agentV1)
        m_agentV1->setSessionSerialSource(std::move(serial));
}

void AgentEngine::sessionChanged()
{
    if (m_agentV1)
        m_agentV1->endTurnsOfEndedSessions();
}

QJsonObject AgentEngine::streamPiece(const QString &delta)
{
    // Every receiver keeps a bounded part of a long answer (the window its
    // start and end, the history a cut copy), and converting a huge piece
    // for each of them held the GUI thread: the piece is cut once, here, and
    // says how much went. The model's own copy stays whole.
    qsizetype cut = 0;
    QJsonObject payload{{QStringLiteral("delta"), TextCut::middle(delta, EventBus::kHistoryTextLimit, &cut)}};
    // The key is present only when something was cut; a receiver can read its absence as a whole
    // piece.
    if (cut > 0)
        payload.insert(QStringLiteral("cut_characters"), double(cut));
    return payload;
}

void AgentEngine::publishProviderEvent(const QString &runId, const QString &topic, const QJsonObject &payload)
{
    // Steps of a run's summary carry their own run id; their stream is not the run's.
    const auto it = m_runs.constFind(runId);
    // A piece that arrives after its run has left m_runs is dropped here too.
    if (it != m_runs.cend())
        publish(topic, it.value(), payload);
}

bool AgentEngine::isCloudProvider(const QString &providerName)
{
    // Both names lead to the same provider object. The match is exact, so callers pass the
    // trimmed, lower-case form that effectiveProviderName returns.
    return providerName == QLatin1String("vorlex") || providerName == QLatin1String("path_b");
}

// The result is one of "scripted", "vorlex" or "path_b". A known name in the input wins over the
// settings; an empty or unknown one falls through to them. For example " Scripted " gives
// "scripted", while "foo" with the protocol set to "path_b" and a non-scripted provider setting
// gives "path_b".
QString AgentEngine::effectiveProviderName(const QJsonObject &input) const
{
    const QString p = input.value(QStringLiteral("provider")).toString().trimmed().toLower();
    if (p == QLatin1String("scripted") || p == QLatin1String("vorlex") || p == QLatin1String("path_b"))
        return p;
    if (!m_settings)
        return QStringLiteral("vorlex");
    if (m_settings->aiProvider().trimmed().toLower() == QLatin1String("scripted"))
        return QStringLiteral("scripted");
    return m_settings->agentProtocol() == QLatin1String("path_b") ? QStringLiteral("path_b") : QStringLiteral("vorlex");
}

// Any name that is not a cloud one gets the scripted provider. The engine keeps ownership, and the
// cloud pointer is null if setCloudProvider was given null, so callers test the result.
IModelProvider *AgentEngine::providerByName(const QString &name) const
{
    if (isCloudProvider(name))
        return m_cloudProvider.get();
    return m_scriptedProvider.get();
}

bool AgentEngine::workspaceRootAllowed(const QString &path) const
{
    // Without an open workspace each path is refused, agent worktrees included.
    if (!m_workspace || !m_workspace->isOpen())
        return false;
    // Both sides are made absolute and cleaned before they are compared, so "/w/a/../b" matches an
    // open folder "/w/b". The match is on the whole path: "/w/b/sub" does not pass because "/w/b"
    // is open.
    const QString wanted = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList allowed{m_workspace->root()};
    allowed += m_workspace->extraFolders();
    for (const QString &folder : allowed) {
        if (!folder.isEmpty() && QDir::cleanPath(QFileInfo(folder).absoluteFilePath()) == wanted)
            return true;
    }
    return GitService::isAgentWorktree(wanted);
}

bool AgentEngine::validateInput(const QJsonObject &input, QString *code, QString *message) const
{
    // Returns false so that each check can return it directly. Either output may be null, and both
    // stay untouched when the input is accepted.
    auto refuse = [code, message](const QString &c, const QString &m) {
        if (code)
            *code = c;
        if (message)
            *message = m;
        return false;
    };
    // Tested on the raw input, because effectiveProviderName does not know this name and would
    // quietly answer with the provider from the settings.
    if (input.value(QStringLiteral("provider")).toString().trimmed().toLower() == QLatin1String("openai"))
        return refuse(QStringLiteral("byok_removed"),
                      QStringLiteral("Direct OpenAI/BYOK is removed. Use provider=vorlex (cloud) or scripted for tests"));
    const QString root = input.value(QStringLiteral("workspace_root")).toString().trimmed();
    // An empty root is allowed and means no particular folder was asked for; only a given one has
    // to match.
    if (!root.isEmpty() && !workspaceRootAllowed(root))
        return refuse(QStringLiteral("workspace_root_not_allowed"),
                      QStringLiteral("workspace_root must be the open workspace or one of its folders"));
    const QString provider = effectiveProviderName(input);
    if (provider == QLatin1String("scripted")) {
        const QJsonValue plan = input.value(QStringLiteral("plan"));
        if (!plan.isArray() || plan.toArray().isEmpty())
            return refuse(QStringLiteral("plan_required"), QStringLiteral("Scripted agent requires a non-empty input.plan array"));
        // A scripted run is done here: it needs a plan, but no prompt, sign-in or API address.
        return true;
    }
    if (input.value(QStringLiteral("prompt")).toString().trimmed().isEmpty())
        return refuse(QStringLiteral("prompt_required"), QStringLiteral("Cloud agent requires a non-empty prompt"));
    // Missing settings are reported as a missing sign-in, which also keeps the next check from
    // dereferencing null.
    if (!m_settings || !hasAccessToken())
        return refuse(QStringLiteral("auth_required"), QStringLiteral("Sign in to Vorlex to use cloud AI"));
    if (m_settings->apiBaseUrl().trimmed().isEmpty())
        return refuse(QStringLiteral("cloud_api_required"), QStringLiteral("Cloud API base URL is empty"));
    return true;
}

bool AgentEngine::isRunning(const QString &taskId) const
{
    // A task that is still starting has no RunState yet but already counts as running.
    if (m_pendingStarts.contains(taskId))
        return true;
    const auto it = m_runs.constFind(taskId);
    return it != m_runs.constEnd() && it->phase != PhaseFinished;
}

int AgentEngine::activeRunCount() const
{
    return int(m_runs.size() + m_pendingStarts.size());
}

QJsonArray AgentEngine::openaiToolsSchema(const QStringList &names) const
{
    return m_registry ? m_registry->openaiToolsSchema(names) : QJsonArray();
}

bool AgentEngine::hasAccessToken() const
{
    if (m_accessTokenCheck)
        return m_accessTokenCheck();
    return m_settings && !m_settings->accessToken().trimmed().isEmpty();
}

QJsonObject AgentEngine::aiStatusJson() const
{
    if (!m_settings)
        return {{QStringLiteral("mode"), QStringLiteral("cloud")},
                {QStringLiteral("provider"), QStringLiteral("vorlex")},
                {QStringLiteral("signed_in"), false}};
    return {{QStringLiteral("mode"), QStringLiteral("cloud")},
            {QStringLiteral("provider"), m_settings->aiProvider()},
            {QStringLiteral("agent_protocol"), m_settings->agentProtocol()},
            {QStringLiteral("selected_model"), m_settings->aiModel()},
            {QStringLiteral("timeout_ms"), m_settings->aiTimeoutMs()},
            {QStringLiteral("signed_in"), hasAccessToken()},
            {QStringLiteral("cloud_api_base_url"), m_settings->apiBaseUrl()},
            {QStringLiteral("shell_sandbox"), m_settings->shellSandboxLevel()}};
}

void AgentEngine::invalidatePromptContext()
{
    // Does what the watcher's change signal does, for callers that know the context changed, and
    // then has the watcher renew its watches.
    m_assembler.invalidateContextCache();
    m_fullContextSent.clear();
    if (m_contextWatcher)
        m_contextWatcher->refreshWatches();
}

void AgentEngine::scheduleTick(RunState &run, int delayMs)
{
    run.phase = PhaseReady;
    // The timer keeps a copy of the id because the run may be gone when it fires. Even a delay of
    // 0 goes through the event loop, so the caller's reference is not invalidated by a step
    // running inside this call.
    const QString taskId = run.taskId;
    QTimer::singleShot(delayMs, Qt::PreciseTimer, this, [this, taskId] { tick(taskId); });
}

// The pointer leads into the m_runs hash. Adding or removing a run can invalidate it, so look the
// run up again after any call that may re-enter the engine.
AgentEngine::RunState *AgentEngine::liveRun(const QString &taskId)
{
    const auto it = m_runs.find(taskId);
    return it == m_runs.end() || it->phase == PhaseFinished ? nullptr : &it.value();
}

void AgentEngine::tick(const QString &taskId)
{
    RunState *run = liveRun(taskId);
    if (!run)
        return;
    // Comes before the phase test because cancel() only sets the flag on a run in PhaseReady; this
    // tick then ends it instead of asking the model once more.
    if (run->cancelled) {
        completeCancelled(*run);
        return;
    }
    // In any other phase the tick is stale and does nothing.
    if (run->phase == PhaseReady)
        runModelStep(*run);
    else if (run->phase == PhaseWaitingChild)
        pollChild(*run);
}

void AgentEngine::cancel(const QString &taskId)
{
    // There is no RunState to mark while the task is starting, so the request is remembered by id.
    if (m_pendingStarts.contains(taskId)) {
        m_cancelledStarts.insert(taskId);
        return;
    }
    auto it = m_runs.find(taskId);
    if (it == m_runs.end() || it->phase == PhaseFinished)
        return;
    it->cancelled = true;
    // Copied now because cancelling children can re-enter the engine and change the phase; the
    // branches below go by what the run was doing when the stop came.
    const int phase = it->phase;

    QStringList children;
    for (const WaitingChild &child : it->waitingChildren) {
        if (!child.taskId.isEmpty())
            children.append(child.taskId);
    }
    // The single child id is used only when the list of waiting children gave none.
    if (children.isEmpty() && !it->childTaskId.isEmpty())
        children.append(it->childTaskId);
    if (m_taskManager) {
        for (const QString &child : children)
            m_taskManager->cancelTask(child);
        m_taskManager->cancelChildrenOf(taskId);
    }
    // The calls above may have re-entered the engine; look the run up again.
    it = m_runs.find(taskId);
    if (it == m_runs.end())
        return;

    if (phase == PhaseAwaitingModel && it->summarizing) {
        // The summary request runs under its own id; cancel that one and end
        // the run here rather than rely on the provider answering it.
        if (IModelProvider *provider = providerByName(it->providerName))
            provider->cancelRun(taskId + QStringLiteral(":summarize"));
        it = m_runs.find(taskId);
        if (it != m_runs.end() && it->phase != PhaseFinished) {
            it->summarizing = false;
            completeCancelled(*it);
        }
        return;
    }
    if (phase == PhaseAwaitingModel && it->scanningText) {
        // The scan may wait behind stuck work or take long: the run ends
        // now, its result is dropped as a late answer.
        completeCancelled(*it);
        return;
    }
    if (phase == PhaseAwaitingModel) {
        // Unlike the two cases above, the run is not completed here; only the provider's request
        // is cancelled.
        if (IModelProvider *provider = providerByName(it->providerName))
            provider->cancelRun(taskId);
        return;
    }
    if (phase == PhaseWaitingUser) {
        // Resolving the ask can call onPermissionAskResolved before this returns, which is why the
        // run is looked up again afterwards.
        if (m_permissions && !it->pendingAskId.isEmpty())
            m_permissions->resolveAsk(it->pendingAskId, false, nullptr, nullptr, {});
        // The denial normally ends the run through the answer path; an ask
        // that was already gone would leave it waiting for ever.
        it = m_runs.find(taskId);
        if (it != m_runs.end() && it->phase == PhaseWaitingUser) {
            completeCancelled(*it);
            return;
        }
    }
    // Coming from PhaseWaitingUser, this point is reached only if the denial moved the run to
    // another phase or removed it.
    if (phase == PhaseWaitingUser || phase == PhaseRunningTools) {
        it = m_runs.find(taskId);
        if (it == m_runs.end())
            return;
        // Tools are stopped two ways: through the cancellation token and, below, by request id in
        // the registry. The run itself is not completed here.
        if (it->toolCancel)
            it->toolCancel->requestCancel();
        if (m_registry) {
            for (const QString &id : std::as_const(it->activeRequestIds)) {
                if (!id.isEmpty())
                    m_registry->cancel(id);
            }
        }
    }
}

void AgentEngine::onStreamFailedWhileWaiting(const QString &taskId, const QString &code, const QString &message)
{
    RunState *run = liveRun(taskId);
    // Waiting for the model, or about to ask it, the run meets the failure
    // in its own step.
    if (!run || run->cancelled || run->phase == PhaseAwaitingModel || run->phase == PhaseReady
        || run->phase == PhaseNew)
        return;
    // Only running tools, waiting for a child and waiting for the user are left at this point.
    if (retriesModelError(code, message)) {
        // The step after the wait shortens the history or asks for the rest.
        AppLog::instance()->info(QStringLiteral("agent %1: model stream failed while the run waited (%2); its next "
                                                "step retries")
                                     .arg(taskId.left(36), code));
        return;
    }
    // The error must be stored before cancel() is called, since cancel() can complete the run on
    // the spot and the run would then end as merely cancelled.
    run->stopErrorCode = code.isEmpty() ? QStringLiteral("model_error") : code;
    run->stopErrorMessage = message.isEmpty() ? QStringLiteral("Model failed") : message;
    AppLog::instance()->warn(QStringLiteral("agent %1: model stream failed while the run waited (phase %2): %3")
                                 .arg(taskId.left(36))
                                 .arg(run->phase)
                                 .arg(run->stopErrorCode));
    cancel(taskId);
}

void AgentEngine::publish(const QString &topic, const RunState &run, const QJsonObject &payload)
{
    if (!m_bus)
        return;
    QJsonObject p = payload;
    // The iteration and provider overwrite whatever the payload holds, while a phase set by the
    // caller is kept.
    p.insert(QStringLiteral("iteration"), run.iteration);
    p.insert(QStringLiteral("provider"), run.providerName);
    if (!p.contains(QStringLiteral("phase")))
        p.insert(QStringLiteral("phase"), run.phase);
    m_bus->publish(topic, run.taskId, p);
    // Only these topics of a sub-agent are passed on to its parent; streamed pieces such as
    // "agent.token" are not.
    static const QStringList mirrored{QStringLiteral("agent.tool_planned"), QStringLiteral("agent.tool_finished"),
                                      QStringLiteral("agent.iteration"),    QStringLiteral("agent.started"),
                                      QStringLiteral("agent.completed"),    QStringLiteral("agent.failed"),
                                      QStringLiteral("agent.cancelled"),    QStringLiteral("agent.waiting_permission")};
    if (run.isSubagent && !run.parentTaskId.isEmpty() && mirrored.contains(topic))
        mirrorSubagentProgress(run.taskId, topic, p);
}

void AgentEngine::publishContextUsage(const RunState &run)
{
    const qint64 chars = estimateMessagesChars(run.messages);
    const int window = contextWindowTokensForRun(run);
    const int est = estimatePayloadTokens(run);
    // An estimate of 50000 tokens in a window of 200000 gives 25 percent. An unknown window of 0
    // gives 0 rather than a division by zero, and an estimate above the window gives more than
    // 100.
    publish(QStringLiteral("agent.context_usage"), run,
            {{QStringLiteral("est_tokens"), est},
             {QStringLiteral("max_tokens"), window},
             {QStringLiteral("percent"), window > 0 ? est * 100.0 / window : 0.0},
             {QStringLiteral("chars"), chars}});
}

void AgentEngine::fireSessionEndHook(const RunState &run, const QJsonObject &payload, const QString &finalText)
{
    Q_UNUSED(run);
    // Without a command the task would only copy the whole answer into a
    // payload nobody reads, and keep it alive while the pool is busy.
    if (!m_hooks || !m_hooks->registeredEvents().contains(QStringLiteral("sessionEnd")))
        return;
    HooksService *hooks = m_hooks;
    // A payload without "ok" counts as a failure, and the final text is then left out.
    const bool withFinal = payload.value(QStringLiteral("ok")).toBool();
    // The JSON and the text are captured as implicitly shared copies, so the long answer is not
    // duplicated here. The completion callback is empty and the hook's result is discarded: a
    // session's end waits for no answer.
    AsyncWork::run(this, std::function<void()>([hooks, payload, finalText, withFinal] {
                       QJsonObject full = payload;
                       if (withFinal)
                           full.insert(QStringLiteral("final"), finalText);
                       (void)hooks->run(QStringLiteral("sessionEnd"), full, 8000);
                   }),
                   std::function<void()>());
}
