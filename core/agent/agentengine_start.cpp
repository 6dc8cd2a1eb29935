#include "core/agent/agentengine.h"

#include "core/checkpoints/agentcheckpointstore.h"
#include "core/context/modetoolcatalog.h"
#include "core/chat/agentmodestore.h"
#include "core/settings/appsettings.h"
#include "core/app/asyncwork.h"
#include "core/chat/conversationstore.h"
#include "core/hooks/hooksservice.h"
#include "core/permissions/permissionengine.h"
#include "core/prefs/prefruntime.h"
#include "core/tasks/taskmanager.h"
#include "core/workspace/workspaceservice.h"

#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcAgentStart, "vorlex.agent.start")

namespace {

QString trimmedString(const QJsonObject &input, const char *key)
{
    return input.value(QString::fromLatin1(key)).toString().trimmed();
}

QString priorTranscript(const TaskRecord &task)
{
    QString text = task.result.value(QStringLiteral("final_text")).toString();
    if (text.isEmpty())
        text = task.result.value(QStringLiteral("content")).toString();
    return QStringLiteral("<prior_agent_transcript agent_id=\"%1\" status=\"%2\">\nResume from this prior subagent "
                          "result. Continue the delegated work; do not restate the entire history unless needed.\n%3\n"
                          "</prior_agent_transcript>")
        .arg(task.id, taskStatusToString(task.status), text.left(12000));
}

} // namespace

void AgentEngine::start(const QString &taskId, const QJsonObject &input)
{
    // A task whose run is live or being prepared keeps that run; the second
    // start is refused without ending it and without a finish for its id.
    if (m_pendingStarts.contains(taskId) || m_runs.contains(taskId)) {
        qCWarning(lcAgentStart) << "agent_already_running: Agent already running for task" << taskId;
        return;
    }
    if (activeRunCount() >= maxConcurrentRuns()) {
        RunState refused;
        refused.taskId = taskId;
        refused.conversationId = trimmedString(input, "conversation_id");
        refused.providerName = effectiveProviderName(input);
        completeError(refused, QStringLiteral("agent_concurrency_limit"),
                      QStringLiteral("Too many agents running at once (max %1)").arg(maxConcurrentRuns()));
        return;
    }

    RunState run;
    run.taskId = taskId;
    run.prompt = input.value(QStringLiteral("prompt")).toString();
    run.plan = input.value(QStringLiteral("plan")).toArray();
    const QJsonValue maxIterations = input.value(QStringLiteral("max_iterations"));
    run.maxIterations = maxIterations.isDouble() ? qMax(1, maxIterations.toInt(512)) : 512;
    run.providerName = effectiveProviderName(input);
    run.conversationId = trimmedString(input, "conversation_id");
    run.isSubagent = input.value(QStringLiteral("is_subagent")).toBool(false);
    if (!run.isSubagent)
        run.isSubagent = !trimmedString(input, "subagent_type").isEmpty();
    run.parentTaskId = trimmedString(input, "parent_task_id");
    run.parentToolCallId = trimmedString(input, "parent_tool_call_id");
    run.model = trimmedString(input, "model");
    run.selectedModel = trimmedString(input, "selected_model");
    if (run.selectedModel.isEmpty())
        run.selectedModel = run.model;
    const QString wireModel = trimmedString(input, "wire_model");
    if (!wireModel.isEmpty())
        run.model = wireModel;
    run.fast = input.value(QStringLiteral("fast")).toBool(true);
    run.effort = trimmedString(input, "effort");
    run.optimizeFor = trimmedString(input, "optimize_for");
    run.resumeAgentId = trimmedString(input, "resume_agent_id");

    if (run.resumeAgentId == QLatin1String("self")) {
        const QString parent = trimmedString(input, "parent_conversation_id");
        if (!parent.isEmpty())
            run.parentConversationId = parent;
    } else if (!run.resumeAgentId.isEmpty() && m_taskManager) {
        // Only an agent that the new run's parent started may be resumed;
        // another conversation's reads as an unknown id.
        const TaskCaller parent{trimmedString(input, "parent_conversation_id"), trimmedString(input, "parent_task_id")};
        const TaskActionResult prior = m_taskManager->getTask(run.resumeAgentId, parent);
        if (prior.ok)
            run.priorAgentTranscript = priorTranscript(prior.task);
    }

    if (run.model.isEmpty() && run.isSubagent)
        run.model = PrefRuntime::subagentModel().trimmed();
    if (run.model.isEmpty() && PrefRuntime::defaultAgentEnvironment() == QLatin1String("cloud"))
        run.model = PrefRuntime::cloudDefaultModel().trimmed();
    if (run.model.isEmpty() && m_settings)
        run.model = m_settings->aiModel().trimmed();

    // Checked here too: start() is reachable without validateInput().
    const QString workspaceRoot = trimmedString(input, "workspace_root");
    if (!workspaceRoot.isEmpty() && !workspaceRootAllowed(workspaceRoot)) {
        completeError(run, QStringLiteral("workspace_root_not_allowed"),
                      QStringLiteral("workspace_root must be the open workspace or one of its folders"));
        return;
    }

    run.phase = PhaseReady;
    const bool cloud = isCloudProvider(run.providerName);
    // A cloud start marks its turn's checkpoint while it is prepared, off this
    // thread: the conversation's checkpoints may still be loading from disk.
    if (!run.conversationId.isEmpty() && !cloud)
        (void)AgentCheckpointStore::instance()->beginTurn(run.conversationId, taskId);

    for (const QJsonValue &tool : input.value(QStringLiteral("allowed_tools")).toArray())
        run.allowedTools.append(tool.toString());
    run.allowedToolsGiven = !run.allowedTools.isEmpty();
    AgentModeStore *modes = AgentModeStore::instance();
    if (!run.conversationId.isEmpty()) {
        const QString mode = trimmedString(input, "mode");
        if (!mode.isEmpty())
            modes->setMode(run.conversationId, mode);
        if (!workspaceRoot.isEmpty())
            modes->setWorkspaceOverride(run.conversationId, workspaceRoot);
        if (run.allowedTools.isEmpty())
            run.allowedTools = RivodeToolCatalog::hotToolsForMode(modes->mode(run.conversationId));
    }
    if (run.allowedTools.isEmpty())
        run.allowedTools = RivodeToolCatalog::hotToolsForMode(QStringLiteral("agent"));
    run.allowedTools = RivodeEditSurface::applyToAllowlist(run.allowedTools, run.model);

    if (!cloud) {
        commitStart(run);
        return;
    }

    m_pendingStarts.insert(taskId);
    const QString system = input.value(QStringLiteral("system")).toString();
    const QString mode = run.conversationId.isEmpty() ? QStringLiteral("agent") : modes->mode(run.conversationId);
    const bool forceFull = m_assembler.takeForceFullContext();
    bool compact = false;
    if (!run.conversationId.isEmpty()) {
        compact = !forceFull
            && (m_fullContextSent.contains(run.conversationId)
                || (m_conversationStore && m_conversationStore->conversationHasFullModelContext(run.conversationId)));
        m_fullContextSent.insert(run.conversationId);
    }
    const PromptContextDensity density = compact ? PromptContextDensity::Compact : PromptContextDensity::Full;

    const SystemPromptAssembler *assembler = &m_assembler;
    HooksService *hooks = m_hooks;
    const QString conversationId = run.conversationId;
    const QString prompt = run.prompt;
    AsyncWork::run<CloudStartPrep>(
        this,
        [assembler, hooks, system, conversationId, prompt, taskId, mode, density] {
            if (!conversationId.isEmpty())
                (void)AgentCheckpointStore::instance()->beginTurn(conversationId, taskId);
            CloudStartPrep prep;
            prep.prompt = assembler->assemble(system, conversationId, density);
            if (hooks) {
                const QJsonObject payload{{QStringLiteral("conversation_id"), conversationId},
                                          {QStringLiteral("task_id"), taskId},
                                          {QStringLiteral("prompt"), prompt},
                                          {QStringLiteral("mode"), mode}};
                const HooksService::HookResult start = hooks->run(QStringLiteral("sessionStart"), payload, 8000);
                prep.sessionStartRan = true;
                prep.sessionStartAllowed = start.allowed;
                prep.sessionStartMessage = start.reason;
                prep.sessionStartContext = start.output.value(QStringLiteral("additional_context")).toString();
                const HooksService::HookResult submit = hooks->run(QStringLiteral("beforeSubmitPrompt"), payload, 8000);
                prep.promptHookRan = true;
                prep.promptHookAllowed = submit.allowed;
                prep.promptHookMessage = submit.reason;
                prep.promptHookContext = submit.output.value(QStringLiteral("additional_context")).toString();
            }
            return prep;
        },
        [this, run](const CloudStartPrep &prep) { completeCloudStart(run, prep); });
}

void AgentEngine::completeCloudStart(RunState run, const CloudStartPrep &prep)
{
    m_pendingStarts.remove(run.taskId);
    if (m_cancelledStarts.remove(run.taskId)) {
        completeCancelled(run);
        return;
    }
    fillCloudMessages(run, prep.prompt);
    if (prep.sessionStartRan) {
        injectHookContext(run, prep.sessionStartContext);
        if (!prep.sessionStartAllowed) {
            completeError(run, QStringLiteral("hook_denied"),
                          prep.sessionStartMessage.isEmpty() ? QStringLiteral("Blocked by sessionStart hook")
                                                             : prep.sessionStartMessage);
            return;
        }
    }
    if (prep.promptHookRan) {
        injectHookContext(run, prep.promptHookContext);
        if (!prep.promptHookAllowed) {
            completeError(run, QStringLiteral("hook_denied"),
                          prep.promptHookMessage.isEmpty() ? QStringLiteral("Blocked by beforeSubmitPrompt hook")
                                                           : prep.promptHookMessage);
            return;
        }
    }
    commitStart(run);
}

void AgentEngine::injectHookContext(RunState &run, const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || run.messages.isEmpty())
        return;
    for (int i = int(run.messages.size()) - 1; i >= 0; --i) {
        ModelMessage &m = run.messages[i];
        if (m.role != QLatin1String("user"))
            continue;
        m.content += QStringLiteral("\n\n<hook_additional_context>\n") + trimmed
            + QStringLiteral("\n</hook_additional_context>");
        if (m_conversationStore && !run.conversationId.isEmpty() && !run.taskId.isEmpty())
            m_conversationStore->setUserModelContent(run.conversationId, run.taskId, m.content);
        return;
    }
}

void AgentEngine::commitStart(RunState run)
{
    const QString taskId = run.taskId;
    m_runs.insert(taskId, run);
    RunState &stored = m_runs[taskId];

    if (m_permissions && m_settings) {
        // Grants of the permission mode belong to this run alone and are
        // cleared when it completes; grant() would make them process-wide.
        QStringList ids;
        const QString mode = m_settings->agentPermissionMode();
        if (mode == QLatin1String("allow_all")) {
            ids = {QStringLiteral("fs.read"),      QStringLiteral("fs.write"), QStringLiteral("terminal.execute"),
                   QStringLiteral("git.read"),     QStringLiteral("git.write"), QStringLiteral("git.push")};
            if (!PrefRuntime::fileDeletionProtection())
                ids.append(QStringLiteral("fs.delete"));
            if (PrefRuntime::shouldAutoAllowNetwork())
                ids.append(QStringLiteral("network.access"));
        } else if (mode == QLatin1String("allow_safe")) {
            ids = {QStringLiteral("fs.read"), QStringLiteral("git.read")};
            if (PrefRuntime::shouldAutoAllowNetwork())
                ids.append(QStringLiteral("network.access"));
        }
        for (const QString &id : std::as_const(ids))
            m_permissions->grantForTask(id, taskId);
    }

    QString model = stored.model;
    if (model.isEmpty() && m_settings)
        model = m_settings->aiModel();
    publish(QStringLiteral("agent.started"), stored,
            {{QStringLiteral("provider"), stored.providerName},
             {QStringLiteral("max_iterations"), stored.maxIterations},
             {QStringLiteral("plan_steps"), stored.plan.size()},
             {QStringLiteral("model"), model},
             {QStringLiteral("conversation_id"), stored.conversationId},
             {QStringLiteral("message_count"), stored.messages.size()}});
    publishContextUsage(stored);
    QTimer::singleShot(0, Qt::PreciseTimer, this, [this, taskId] { tick(taskId); });
}

void AgentEngine::fillCloudMessages(RunState &run, const AssembledPrompt &prompt)
{
    ModelMessage system;
    system.role = QStringLiteral("system");
    system.content = prompt.system;

    const QString historyId = run.conversationId.isEmpty() ? run.parentConversationId : run.conversationId;
    QList<ModelMessage> history;
    QString summary;
    if (m_conversationStore && !historyId.isEmpty()) {
        history = historyToModelMessages(m_conversationStore->messages(historyId), run.prompt);
        if (const ConversationRecord *record = m_conversationStore->conversation(historyId))
            summary = record->summary;
    }
    if (!run.conversationId.isEmpty() && m_workspace)
        AgentModeStore::instance()->setWorkspaceRoot(m_workspace->root());

    ModelMessage user;
    user.role = QStringLiteral("user");
    const QString modeReminder =
        run.conversationId.isEmpty() ? QString() : AgentModeStore::instance()->systemReminder(run.conversationId);
    user.content = SystemPromptAssembler::buildUserTurnContent(run.prompt, prompt.context, modeReminder);

    if ((m_settings && m_settings->debugPromptAssembly()) || qEnvironmentVariableIsSet("VORLEX_DEBUG_PROMPT")) {
        m_assembler.writeDebugDump(prompt, user.content);
        publish(QStringLiteral("agent.prompt_debug"), run,
                {{QStringLiteral("density"),
                  prompt.density == PromptContextDensity::Compact ? QStringLiteral("compact") : QStringLiteral("full")},
                 {QStringLiteral("path"), QStringLiteral(".vorlex/debug/last-assembled-prompt.md")},
                 {QStringLiteral("system_chars"), prompt.system.size()},
                 {QStringLiteral("context_chars"), prompt.context.size()}});
    }

    const int window = contextWindowTokensForRun(run);
    const int reserved = int(estimateTokens({system, user}));
    QList<ModelMessage> packed = packHistoryForModel(history, summary, window, 8, reserved);
    if (!run.priorAgentTranscript.trimmed().isEmpty()) {
        ModelMessage transcript;
        transcript.role = QStringLiteral("user");
        transcript.content = run.priorAgentTranscript;
        const int at = (!packed.isEmpty() && isPersistedSummaryMessage(packed.first())) ? 1 : 0;
        packed.insert(at, transcript);
    }
    run.messages.clear();
    run.messages.append(system);
    run.messages.append(packed);
    run.messages.append(user);
    run.summaryKeepRecent = 8;
    if (m_conversationStore && !historyId.isEmpty() && !run.taskId.isEmpty())
        m_conversationStore->setUserModelContent(historyId, run.taskId, user.content);
}
