/*
 * Takes the user's answer to an ask and gets the waiting agent run moving again. The answer is
 * matched to its run by ask id and then goes one of three ways: it is itself the outcome, it turns
 * the call into a failed result, or it lets the call run once more. A repeated call runs as an
 * asynchronous job, and its result comes back through onRetriedToolDone. What is being asked and
 * what has been approved so far lives in the RunState, so each path reads the pending fields it
 * needs before clearing them. Unless the run was cancelled or cannot be retried, control ends up
 * in continueToolCalls or in a further ask.
 */
#include "core/agent/agentengine.h"

#include "core/chat/agentmodestore.h"
#include "core/app/asyncwork.h"
#include "core/crash/crashreporter.h"
#include "core/app/ownerfolder.h"
#include "core/permissions/permissionengine.h"
#include "core/prefs/prefruntime.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace {

// Approvals belong to one exact call. The same id with different arguments counts as another call,
// so nothing approved earlier carries over to it.
bool sameToolCall(const ModelToolCall &a, const ModelToolCall &b)
{
    return a.id == b.id && a.name == b.name && a.arguments == b.arguments;
}

} // namespace

// The order of the checks matters. Cancellation wins over any answer, and asks whose answer is the
// result come before the refusal test, because a dismissed question or a rejected plan has its own
// outcome and must not end in rejectPendingTool.
void AgentEngine::onPermissionAskResolved(const QString &askId, const QString &permission, bool allowed)
{
    // Noted before the lookup, so the crash context shows the answer even when no run matches it.
    CrashReporter::noteContext(QStringLiteral("permission_ask"), askId.left(36));
    CrashReporter::noteContext(QStringLiteral("permission"), permission.left(64));
    CrashReporter::noteContext(QStringLiteral("permission_allowed"), allowed ? QStringLiteral("1") : QStringLiteral("0"));

    // The phase is tested along with the id, so a run that has already moved on is not resumed by
    // a late answer.
    RunState *found = nullptr;
    for (auto it = m_runs.begin(); it != m_runs.end(); ++it) {
        if (it->phase == PhaseWaitingUser && it->pendingAskId == askId) {
            found = &it.value();
            break;
        }
    }
    // An empty id would equal the cleared pendingAskId of a run, so it never counts as a match.
    if (!found || askId.isEmpty())
        return;
    RunState &run = *found;
    CrashReporter::noteContext(QStringLiteral("task_id"), run.taskId.left(36));
    CrashReporter::noteContext(QStringLiteral("pending_tool"), run.pendingToolCall.name.left(64));

    if (run.cancelled) {
        completeCancelled(run);
        return;
    }
    if (finishAnsweredAsk(run, allowed))
        return;
    if (!allowed) {
        rejectPendingTool(run);
        return;
    }
    if (m_permissions) {
        // Only an explicit "always allow" leaves a rule behind; it covers whole
        // words of simple commands, with the variables and input that were
        // shown (see PrefRuntime::smartCommandAllowed).
        const QJsonObject payload = m_permissions->takeResolutionPayload(askId);
        // The prefixes can come as a list, as a single value or as both. A missing single value
        // reads as an empty string and is dropped below: a list of two prefixes without the single
        // key gives three entries and two grants.
        QStringList prefixes;
        for (const QJsonValue &value : payload.value(QStringLiteral("smart_always_prefixes")).toArray())
            prefixes.append(value.toString());
        prefixes.append(payload.value(QStringLiteral("smart_always_prefix")).toString());
        for (const QString &prefix : std::as_const(prefixes)) {
            if (!prefix.trimmed().isEmpty())
                PrefRuntime::grantSmartCommandSession(prefix, run.pendingAskExtras);
        }
    }
    // Must come after the grants, because the retry clears the pendingAskExtras they use.
    retryPendingTool(run);
}

// Asks whose answer is the call's result: nothing is run again.
bool AgentEngine::finishAnsweredAsk(RunState &run, bool allowed)
{
    // A true return means the run has already been continued, so the caller must leave it alone.
    if (run.pendingAskIsQuestion) {
        finishAskQuestion(run, allowed);
        return true;
    }
    if (run.pendingAskIsPlanConfirm || run.pendingAskPermission == QLatin1String("agent.plan_confirm")) {
        finishPlanConfirm(run, allowed);
        return true;
    }
    // The tool name is enough by itself: a SwitchMode call is settled here whatever permission was
    // asked about, and so is not invoked again by the retry.
    if (run.pendingAskPermission == QLatin1String("agent.switch_mode")
        || run.pendingToolCall.name == QLatin1String("SwitchMode")) {
        finishSwitchMode(run, allowed);
        return true;
    }
    return false;
}

// A refusal does not end the run. It becomes an ordinary failed tool result that the model reads
// before it goes on.
void AgentEngine::rejectPendingTool(RunState &run)
{
    const ModelToolCall call = run.pendingToolCall;
    // The user said no, whatever review sent the call to the user: told as
    // the review's block, the model would take it as an invitation to ask again.
    const QString message = QStringLiteral("Rejected: User rejected this tool call");
    ToolResult result = ToolResult::fail(403, QStringLiteral("permission_denied"), message);
    // Built while the pending fields are still filled. Only the command text before the first null
    // character is reported; a command without one is reported whole.
    result.data = QJsonObject{{QStringLiteral("permission"), run.pendingAskPermission},
                              {QStringLiteral("rejected"), true},
                              {QStringLiteral("command"), run.pendingAskCommand.section(QChar(0), 0, 0)},
                              {QStringLiteral("result_for_model"), message}};
    run.awaitingAsk = false;
    run.pendingAskBlockReason.clear();
    run.pendingAskCommand.clear();
    run.pendingAskExtras = {};
    run.pendingAskId.clear();
    run.pendingAskPermission.clear();

    noteToolForTurnClosing(run, call);
    recordToolCall(run, call, result);
    appendToolMessage(run, call, result);
    publish(QStringLiteral("agent.tool_finished"), run, toolFinishedPayload(call, result, false));
    continueToolCalls(run);
}

// An answer becomes a successful result and a dismissal a failed one, so the model gets a result
// for its call either way.
void AgentEngine::finishAskQuestion(RunState &run, bool allowed)
{
    const ModelToolCall call = run.pendingToolCall;
    // Kept aside because the field is cleared below, while the payload is still fetched by this
    // id.
    const QString askId = run.pendingAskId;
    run.awaitingAsk = false;
    run.pendingAskIsQuestion = false;
    run.pendingAskId.clear();
    run.pendingAskPermission.clear();

    ToolResult result;
    if (allowed) {
        const QJsonObject payload = m_permissions ? m_permissions->takeResolutionPayload(askId) : QJsonObject();
        QJsonObject data{{QStringLiteral("answered"), true}, {QStringLiteral("payload"), payload}};
        // The answers are placed beside the payload as well as inside it: a payload with "answers"
        // gives data with the keys answered, payload and answers. Without that key only the first
        // two are present.
        if (payload.contains(QStringLiteral("answers")))
            data.insert(QStringLiteral("answers"), payload.value(QStringLiteral("answers")));
        result = ToolResult::success(data);
    } else {
        result = ToolResult::fail(403, QStringLiteral("question_denied"), QStringLiteral("User dismissed the question"));
    }
    // Has to come before the publish, which sends the last entry of run.toolCalls as this call's
    // record.
    recordToolCall(run, call, result);
    publish(QStringLiteral("agent.tool_finished"), run, run.toolCalls.last().toObject());
    appendToolMessage(run, call, result);
    continueToolCalls(run);
}

// A missing target is reported as such even if the user said yes. Otherwise the mode changes only
// when the user allowed it and the target is not refused.
void AgentEngine::finishSwitchMode(RunState &run, bool allowed)
{
    const ModelToolCall call = run.pendingToolCall;
    run.awaitingAsk = false;
    run.pendingAskId.clear();
    run.pendingAskPermission.clear();

    QString target = call.arguments.value(QStringLiteral("target_mode_id")).toString().trimmed();
    // This test and the next look at the id as the model wrote it, so they do not depend on what
    // normalizing makes of an empty or unknown one.
    const bool missing = target.isEmpty();
    // Matched in any letter case: "Cloud" is refused even when the user allowed the switch, and no
    // mode is set.
    const bool refused = target.compare(QLatin1String("background"), Qt::CaseInsensitive) == 0
        || target.compare(QLatin1String("cloud"), Qt::CaseInsensitive) == 0
        || (!missing && !AgentModeStore::isAllowedModeId(target));
    target = AgentModeStore::normalizeModeId(target);
    const QString explanation = call.arguments.value(QStringLiteral("explanation")).toString();

    ToolResult result;
    if (missing) {
        // Nothing to switch to: saying "switched" would leave the model
        // believing in a mode the conversation is not in.
        const QString message = QStringLiteral("SwitchMode needs a target_mode_id");
        result = ToolResult::fail(400, QStringLiteral("missing_target_mode"), message);
        result.data = QJsonObject{{QStringLiteral("target_mode_id"), target},
                                  {QStringLiteral("explanation"), explanation},
                                  {QStringLiteral("result_for_model"), message}};
    } else if (allowed && !refused) {
        const QString conversation = run.conversationId;
        AgentModeStore *store = AgentModeStore::instance();
        if (!conversation.isEmpty())
            (void)store->setMode(conversation, target);
        QJsonObject data{{QStringLiteral("target_mode_id"), target},
                         {QStringLiteral("explanation"), explanation},
                         {QStringLiteral("switched"), true},
                         {QStringLiteral("system_reminder"), AgentModeStore::modeSwitchReminder(target)}};
        if (target == QLatin1String("debug") && !conversation.isEmpty()) {
            // The store needs the root before it is asked for the log path, since the path is
            // built on it.
            if (m_workspace)
                store->setWorkspaceRoot(m_workspace->root());
            const QString logPath = store->debugLogPath(conversation);
            data.insert(QStringLiteral("debug_log_path"), logPath);
            // Without a workspace root the path is relative; never create it
            // under whatever folder the process happens to run in.
            if (QFileInfo(logPath).isAbsolute()) {
                // The log will hold the program's runtime output: owner-only.
                (void)makeOwnerOnlyFolder(QFileInfo(logPath).absolutePath(),
                                          m_workspace ? m_workspace->root() : QString());
            }
            // Replaces the general reminder inserted above under the same key with the one for
            // this conversation.
            data.insert(QStringLiteral("system_reminder"), store->systemReminder(conversation));
        }
        result = ToolResult::success(data);
    } else {
        result = ToolResult::fail(403, QStringLiteral("mode_switch_rejected"), QStringLiteral("User rejected the mode switch"));
        result.data = QJsonObject{
            {QStringLiteral("rejected"), true},
            {QStringLiteral("target_mode_id"), target},
            {QStringLiteral("explanation"), explanation},
            {QStringLiteral("hint"), QStringLiteral("Continue in the current mode. Do not retry SwitchMode for the same "
                                                    "target unless the user explicitly asks to change modes.")}};
    }

    noteToolForTurnClosing(run, call);
    recordToolCall(run, call, result);
    publish(QStringLiteral("agent.tool_finished"), run, toolFinishedPayload(call, result, false));
    appendToolMessage(run, call, result);
    continueToolCalls(run);
}

// Unlike the other answers, this one adds no tool result. The decision reaches the model as a user
// message in the run's history, and then the run continues.
void AgentEngine::finishPlanConfirm(RunState &run, bool confirmed)
{
    run.pendingAskIsPlanConfirm = false;
    run.awaitingAsk = false;
    run.pendingAskId.clear();
    run.pendingAskPermission.clear();

    QString path;
    QString name;
    // Searched from the end so that the newest plan wins: with plan A, an edit and then plan B
    // recorded, B is taken. The search stops there even if that record has no path.
    for (qsizetype i = run.toolCalls.size() - 1; i >= 0; --i) {
        const QJsonObject record = run.toolCalls.at(i).toObject();
        if (record.value(QStringLiteral("tool")).toString() != QLatin1String("CreatePlan"))
            continue;
        const QJsonObject data = record.value(QStringLiteral("data")).toObject();
        path = data.value(QStringLiteral("path")).toString();
        name = data.value(QStringLiteral("name")).toString();
        break;
    }
    // Covers both a run without a CreatePlan record and a record without a path. The name is not
    // looked up again and may stay empty.
    if (path.isEmpty())
        path = AgentModeStore::instance()->latestPlanPath(run.conversationId);

    if (confirmed) {
        // The message below tells the model it is in agent mode, so the stored mode is changed
        // first.
        if (!run.conversationId.isEmpty())
            (void)AgentModeStore::instance()->setMode(run.conversationId, QStringLiteral("agent"));
        // With no known path the sentence closes right after "plan"; with plans/a.md it reads "the
        // plan at `plans/a.md`".
        const QString where = path.isEmpty() ? QString() : QStringLiteral(" at `%1`").arg(path);
        appendUserMessage(run.messages,
                          QStringLiteral("<system_reminder>\nThe user confirmed the plan%1. You are now in agent mode. "
                                         "Implement the plan and its todos: make the necessary code changes, verify "
                                         "with a small budget, and end with a user-visible summary. Do not rewrite the "
                                         "plan unless blocked.\n</system_reminder>")
                              .arg(where));
        publish(QStringLiteral("agent.continuation"), run,
                {{QStringLiteral("reason"), QStringLiteral("plan_confirmed")},
                 {QStringLiteral("path"), path},
                 {QStringLiteral("name"), name}});
    } else {
        // The stored mode is left as it is; only the message tells the model to stay in plan mode.
        appendUserMessage(run.messages,
                          QStringLiteral("<system_reminder>\nThe user rejected executing the plan for now. Stay in plan "
                                         "mode: refine the plan markdown if they ask, or wait for further direction. Do "
                                         "not start implementation edits unless they explicitly ask to build.\n"
                                         "</system_reminder>"));
        publish(QStringLiteral("agent.continuation"), run,
                {{QStringLiteral("reason"), QStringLiteral("plan_rejected")}, {QStringLiteral("path"), path}});
    }
    continueToolCalls(run);
}

// Turns the pending call into an approved one and starts it again without blocking. It needs an
// ask that is still open; otherwise the run ends with an error instead of repeating an old call.
void AgentEngine::retryPendingTool(RunState &run)
{
    if (!run.awaitingAsk) {
        completeError(run, QStringLiteral("pending_tool_missing"), QStringLiteral("No pending tool to retry"));
        return;
    }
    // Checked here too, so that an ask whose answer is the result never starts a tool, even if
    // this method is entered directly.
    if (finishAnsweredAsk(run, true))
        return;
    ModelToolCall call = run.pendingToolCall;
    // The answer approves the one permission asked about (and a command, the
    // one shown); other permissions of the call are asked for in turn.
    if (!sameToolCall(run.approvedCall, call)) {
        run.approvedCall = call;
        run.approvedPermissions.clear();
        run.approvedCommand.clear();
    }
    // Approvals for one call add up. If the first answer allows A and the retry then stops at B,
    // the second answer makes the list A and B, so A is not lost on the next try.
    if (!run.approvedPermissions.contains(run.pendingAskPermission))
        run.approvedPermissions.append(run.pendingAskPermission);
    // An answer about another permission leaves a command approved earlier for the same call in
    // place.
    if (run.pendingAskPermission == QLatin1String("terminal.execute"))
        run.approvedCommand = run.pendingAskCommand;
    const QStringList approvedPermissions = run.approvedPermissions;
    const QString approvedCommand = run.approvedCommand;
    // The answer approves this one call. No session rule is derived from its
    // command: a text prefix would also approve longer commands that merely
    // begin the same way.
    run.pendingAskBlockReason.clear();
    // Cleared only now that the permission and command have been taken over into the approvals.
    run.pendingAskCommand.clear();
    run.pendingAskExtras = {};
    run.awaitingAsk = false;
    run.pendingAskId.clear();
    run.pendingAskPermission.clear();
    // Leaves the waiting phase, so a second answer to the same ask finds no run.
    run.phase = PhaseRunningTools;
    call = injectConversationId(run, call);

    CrashReporter::noteContext(QStringLiteral("task_id"), run.taskId.left(36));
    CrashReporter::noteContext(QStringLiteral("tool"), call.name.left(64));
    CrashReporter::noteContext(QStringLiteral("tool_phase"), QStringLiteral("retry_after_allow"));

    const CancellationTokenPtr token = std::make_shared<CancellationToken>();
    // The run and the job share this token, so cancelling it through the run reaches the job. Each
    // retry gets a fresh one, untouched by an earlier cancellation.
    run.toolCancel = token;
    QString requestId = call.id.trimmed();
    // A call without an id still needs a name for its request, so one is generated. The tool call
    // id passed on below stays as the model gave it.
    if (requestId.isEmpty())
        requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    run.activeRequestIds = QStringList{requestId};

    // The job works on copies and never on the run, which may have changed or gone by the time it
    // finishes. The registry is captured as a plain pointer and has to outlive the job.
    ToolRegistry *registry = m_registry;
    const QString taskId = run.taskId;
    const QString conversationId = run.conversationId;
    AsyncWork::run<ToolResult>(
        this,
        [registry, call, token, requestId, taskId, conversationId, approvedPermissions, approvedCommand]() -> ToolResult {
            if (!registry)
                return ToolResult::fail(500, QStringLiteral("tools_missing"), QStringLiteral("Tool registry unavailable"));
            // A cancellation that comes before the job gets going keeps the tool from being
            // invoked at all.
            if (token->isCancelled())
                return ToolResult::fail(499, QStringLiteral("cancelled"), QStringLiteral("Tool cancelled"));
            ToolInvokeOptions options;
            options.requestId = requestId;
            options.timeoutMs = -1;
            options.cancelToken = token;
            options.userApproved = true;
            options.approvedPermissions = approvedPermissions;
            options.approvedCommand = approvedCommand;
            options.conversationId = conversationId;
            options.taskId = taskId;
            options.toolCallId = call.id;
            return registry->invoke(call.name, call.arguments, options);
        },
        [this, taskId, call](const ToolResult &result) { onRetriedToolDone(taskId, call, result); });
}

// The run is looked up again by task id, and the result is dropped if it is no longer live.
void AgentEngine::onRetriedToolDone(const QString &taskId, const ModelToolCall &call, const ToolResult &result)
{
    RunState *found = liveRun(taskId);
    if (!found)
        return;
    RunState &run = *found;
    // The request is over whatever its outcome, so its id and token go before the cancelled case
    // is handled.
    run.activeRequestIds.clear();
    run.toolCancel.reset();
    // The tool may have finished although the run was stopped meanwhile, so its result is still
    // published before the run is closed.
    if (run.cancelled) {
        publishStoppedResults(run, {call}, {result});
        completeCancelled(run);
        return;
    }
    // The approvals are kept only when the call stopped at another permission ask, since the next
    // answer adds to them. Success or any other failure settles the call and ends them.
    if (result.ok || !isPermissionAskError(result.errorCode)) {
        run.approvedCall = {};
        run.approvedPermissions.clear();
        run.approvedCommand.clear();
    }
    // On false the run is not continued from here and stays in the state handleSingleToolResult
    // left it in.
    if (handleSingleToolResult(run, call, result))
        continueToolCalls(run);
}
