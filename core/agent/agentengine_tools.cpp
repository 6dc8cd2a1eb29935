/*
 * Runs the tool calls of one model answer in batches and feeds the results back into the run.
 * executeToolCalls cleans and queues them; continueToolCalls takes the next group that may run
 * side by side, refuses forbidden calls and starts the rest on the thread pool. Workers share a
 * ToolBatchState and do not touch the run; the last one queues onToolBatchDone, and
 * finishToolBatch turns the results into records, events and messages before the next batch. An
 * ask or a child wait parks the run, and an empty queue schedules a tick.
 */
#include "core/agent/agentengine.h"

#include "core/checkpoints/agentcheckpointstore.h"
#include "core/chat/agentmodestore.h"
#include "core/chat/conversationstore.h"
#include "core/context/modetoolcatalog.h"
#include "core/crash/crashreporter.h"
#include "core/permissions/permissionengine.h"
#include "core/tools/rivode/rivodedynamictools.h"
#include "core/tools/toolarguments.h"
#include "core/tools/toolregistry.h"
#include "core/tools/toolresulttext.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/conversationworkspace.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QTimer>
#include <QUuid>

// One batch as its workers see it, held by shared_ptr so that it lives until the last worker and
// the final callback are done. Everything but results and remaining is filled in before the first
// worker starts and is only read afterwards.
struct AgentEngine::ToolBatchState {
    QList<ModelToolCall> calls;
    QList<ToolResult> results;
    // Guards results and remaining, which the workers change while others are still running.
    QMutex mutex;
    // Workers that have not reported yet. Calls refused before the start have no worker and are
    // not counted.
    int remaining = 0;
    QString taskId;
    QString conversationId;
    bool planMode = false;
};

namespace {

// Plan mode's markdown gate once more, on the files an edit really reaches
// from the run's folder. It reads the disk, so it runs on the tool thread.
bool planEditBlocked(const ModelToolCall &call, const QString &conversationId, const WorkspaceService *workspace,
                     const std::function<ToolEffects(const QString &)> &effectsOf,
                     const std::function<QString(const QString &)> &targetOf, QString *reason)
{
    // Has to stay alive through the check below, so that paths are resolved for this conversation
    // on the pool thread.
    const ConversationWorkspaceScope scope(conversationId);
    return AgentEngine::toolBlockedByMode(QStringLiteral("plan"), call.name, call.arguments, reason, effectsOf,
                                          workspace, targetOf);
}

// Tools that may share a batch with any other tool of this list, without comparing paths. Adding
// one that changes files would let it run at the same time as reads of those files.
const QStringList &safeTools()
{
    static const QStringList list{QStringLiteral("Read"),           QStringLiteral("Grep"),
                                  QStringLiteral("Glob"),           QStringLiteral("Ls"),
                                  QStringLiteral("SemanticSearch"), QStringLiteral("WebSearch"),
                                  QStringLiteral("WebFetch"),       QStringLiteral("ReadLints"),
                                  QStringLiteral("GetMcpTools"),    QStringLiteral("GetDynamicTools"),
                                  QStringLiteral("FetchMcpResource"), QStringLiteral("fs.read"),
                                  QStringLiteral("fs.read_range"),  QStringLiteral("fs.glob"),
                                  QStringLiteral("search.grep")};
    return list;
}

// Tools that may run side by side when their files differ. Membership also marks files as touched
// after a success and makes an ask default to the fs.write permission. A tool added here needs its
// paths found by collectToolPaths, or it runs alone.
const QStringList &writeTools()
{
    static const QStringList list{QStringLiteral("StrReplace"),     QStringLiteral("Write"),
                                  QStringLiteral("Delete"),         QStringLiteral("ApplyPatch"),
                                  QStringLiteral("ApplyAgentDiff"), QStringLiteral("EditNotebook"),
                                  QStringLiteral("fs.replace_text"), QStringLiteral("fs.write"),
                                  QStringLiteral("fs.write_atomic"), QStringLiteral("fs.delete"),
                                  QStringLiteral("fs.apply_patch"), QStringLiteral("PiEdit"),
                                  QStringLiteral("PiWrite"),        QStringLiteral("WriteFile"),
                                  QStringLiteral("DeleteFile")};
    return list;
}

// Events carry the arguments on top of the stored record, which leaves them out.
QJsonObject finishedPayload(const ModelToolCall &call, const ToolResult &result)
{
    QJsonObject payload = AgentEngine::toolCallRecord(call, result);
    payload.insert(QStringLiteral("arguments"), call.arguments);
    return payload;
}

} // namespace

QJsonObject AgentEngine::toolCallRecord(const ModelToolCall &call, const ToolResult &result)
{
    return {{QStringLiteral("tool"), call.name},
            {QStringLiteral("tool_call_id"), call.id},
            {QStringLiteral("ok"), result.ok},
            {QStringLiteral("error_code"), result.errorCode},
            {QStringLiteral("error_message"), result.errorMessage},
            {QStringLiteral("data"), result.data}};
}

// Recognizes a call that reaches a built-in tool through the dynamic wrapper. The result is valid
// only for the wrapper itself, the rivode namespace and a non-empty tool name. When the registry
// knows no real name, the name as written is used, so the checks still have something to compare.
AgentEngine::DynamicRivodeCall AgentEngine::dynamicRivodeCall(const ModelToolCall &call) const
{
    DynamicRivodeCall out;
    if (!RivodeDynamic::isDynamicCallTool(m_registry, call.name))
        return out;
    const RivodeDynamic::CallTarget target = RivodeDynamic::callTarget(call.arguments);
    if (target.ns != QLatin1String(RivodeDynamic::kRivodeNamespace) || target.toolName.isEmpty())
        return out;
    out.valid = true;
    out.toolName = target.toolName;
    out.realName = RivodeDynamic::realToolName(m_registry, target.toolName);
    if (out.realName.isEmpty())
        out.realName = target.toolName;
    return out;
}

// Wraps a direct call in CallDynamicTool when the run's list lacks the tool but offers the
// wrapper, and the tool is registered and in the rivode namespace. With a list of Read and
// CallDynamicTool, a direct call of such a tool X becomes CallDynamicTool with toolName X.
// Unwrapped, continueToolCalls would refuse it as unknown. The id is kept, so the result still
// belongs to the same call.
ModelToolCall AgentEngine::routedColdCall(const RunState &run, const ModelToolCall &call) const
{
    const QString dynamic = QStringLiteral("CallDynamicTool");
    if (run.allowedTools.isEmpty() || toolNameInList(run.allowedTools, call.name)
        || !toolNameInList(run.allowedTools, dynamic) || !m_registry || !m_registry->contains(call.name)
        || !RivodeToolCatalog::rivodeNamespaceTools().contains(call.name))
        return call;
    return {call.id, dynamic,
            QJsonObject{{QStringLiteral("namespace"), QLatin1String(RivodeDynamic::kRivodeNamespace)},
                        {QStringLiteral("toolName"), call.name},
                        {QStringLiteral("arguments"), call.arguments}}};
}

// The reverse of routedColdCall: gives the inner tool with its own arguments under the same id.
// Any other call comes back unchanged.
ModelToolCall AgentEngine::ranCall(const ModelToolCall &call) const
{
    const DynamicRivodeCall nested = dynamicRivodeCall(call);
    if (!nested.valid)
        return call;
    return {call.id, nested.realName, RivodeDynamic::callTarget(call.arguments).arguments};
}

bool AgentEngine::isTaskCall(const ModelToolCall &call) const
{
    return ranCall(call).name.compare(QLatin1String("Task"), Qt::CaseInsensitive) == 0;
}

bool AgentEngine::toolIsReadParallelSafe(const QString &name)
{
    return safeTools().contains(name) || toolNameInList(safeTools(), name);
}

bool AgentEngine::toolIsPathIsolatedWrite(const QString &name)
{
    return writeTools().contains(name) || toolNameInList(writeTools(), name);
}

// Works on the text alone, without reading the disk: "./src/../a.cpp" becomes "a.cpp". The
// touched-file set relies on both sides going through here, as it compares whole strings.
QString AgentEngine::normalizeToolPath(QString path)
{
    path = QDir::fromNativeSeparators(path.trimmed());
    if (path.startsWith(QLatin1String("./")))
        path.remove(0, 2);
    return QDir::cleanPath(path);
}

void AgentEngine::addToolPath(QStringList *list, const QString &path)
{
    if (!list)
        return;
    if (path.trimmed().isEmpty())
        return;
    const QString normalized = normalizeToolPath(path);
    // A bare "." names a folder and not a file that an edit could collide on.
    if (normalized.isEmpty() || normalized == QLatin1String("."))
        return;
    // One call may name the same file in several places, such as a path and a patch header; it is
    // listed once.
    for (const QString &existing : std::as_const(*list)) {
        if (filePathsEqual(existing, normalized))
            return;
    }
    list->append(normalized);
}

// Gathers the files a call names, from single fields, from lists and from patch headers. Missing
// fields read as empty strings and are dropped by addToolPath. An empty list tells
// continueToolCalls that a write cannot be compared with others.
QStringList AgentEngine::collectToolPaths(const ModelToolCall &call)
{
    QStringList paths;
    const QJsonObject &a = call.arguments;
    addToolPath(&paths, a.value(QStringLiteral("path")).toString());
    addToolPath(&paths, a.value(QStringLiteral("target_notebook")).toString());
    for (const QJsonValue &patch : a.value(QStringLiteral("patches")).toArray())
        addToolPath(&paths, patch.toObject().value(QStringLiteral("path")).toString());
    // Entries may be plain strings or objects with a path.
    for (const QJsonValue &file : a.value(QStringLiteral("files")).toArray())
        addToolPath(&paths, file.isString() ? file.toString() : file.toObject().value(QStringLiteral("path")).toString());
    for (const QString &path : patchHeaderPaths(a))
        addToolPath(&paths, path);
    return paths;
}

QStringList AgentEngine::patchHeaderPaths(const QJsonObject &arguments)
{
    QStringList paths;
    // The newline between the two fields keeps a header at the start of "input" on a line of its
    // own.
    const QString text = arguments.value(QStringLiteral("patch")).toString() + QLatin1Char('\n')
        + arguments.value(QStringLiteral("input")).toString();
    static const QStringList markers{QStringLiteral("*** Update File:"), QStringLiteral("*** Add File:"),
                                     QStringLiteral("*** Delete File:")};
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        // Trimming also removes the carriage return of Windows line ends. "*** Add File:
        // src/a.cpp" gives "src/a.cpp", and a header without a path gives nothing.
        const QString line = raw.trimmed();
        for (const QString &marker : markers) {
            if (line.startsWith(marker)) {
                const QString path = line.mid(marker.size()).trimmed();
                if (!path.isEmpty())
                    paths.append(path);
                break;
            }
        }
    }
    return paths;
}

// uiEarly marks the event sent as soon as a worker finishes; handleSingleToolResult publishes
// another without the mark once the result is processed. The hide flag is lifted from the result's
// data to the top level of the payload.
QJsonObject AgentEngine::toolFinishedPayload(const ModelToolCall &call, const ToolResult &result, bool uiEarly)
{
    QJsonObject payload = finishedPayload(call, result);
    if (uiEarly)
        payload.insert(QStringLiteral("ui_early"), true);
    if (result.data.value(QStringLiteral("hide_from_client")).toBool()
        || result.errorCode == QLatin1String("smart_mode_blocked"))
        payload.insert(QStringLiteral("hide_from_client"), true);
    return payload;
}

// Adds the engine's own ids under the reserved names, so it must run after executeToolCalls has
// removed what the model sent there. The call is taken by value, which leaves the queue unchanged.
// Doing it twice, as happens for a deferred ask, just writes the same values again.
ModelToolCall AgentEngine::injectConversationId(const RunState &run, ModelToolCall call) const
{
    if (!run.conversationId.isEmpty())
        call.arguments.insert(QStringLiteral("_conversation_id"), run.conversationId);
    if (!run.taskId.isEmpty())
        call.arguments.insert(QStringLiteral("_task_id"), run.taskId);
    if (!call.id.isEmpty())
        call.arguments.insert(QStringLiteral("_tool_call_id"), call.id);
    return call;
}

void AgentEngine::executeToolCalls(RunState &run, const QList<ModelToolCall> &calls)
{
    // An answer without tool calls is the end of the run, not an empty batch.
    if (calls.isEmpty()) {
        completeOk(run, resolveFinalAssistantText(run, run.finalText));
        return;
    }
    // Reserved names (approval, conversation, task) are the engine's to set:
    // whatever the model sent under them is dropped.
    QList<ModelToolCall> copy = calls;
    for (ModelToolCall &call : copy) {
        // keys() returns a copy of the names, so removing entries inside the loop does not disturb
        // it.
        for (const QString &key : call.arguments.keys()) {
            if (key.startsWith(QLatin1Char('_')))
                call.arguments.remove(key);
        }
        // The service may ask for a cold tool by name (a Task or MCP exec
        // request): it runs as the model is told to reach it.
        call = routedColdCall(run, call);
    }
    run.pendingToolCalls = copy;
    run.nextToolIndex = 0;
    // Touched files are remembered across the batches of one model answer and forgotten with the
    // next.
    run.touchedPaths.clear();
    // Opened before any tool of this turn runs, so that it precedes their edits. A run without a
    // conversation gets none.
    if (!run.conversationId.isEmpty())
        (void)AgentCheckpointStore::instance()->beginTurn(run.conversationId, run.taskId);
    continueToolCalls(run);
}

// Starts one batch per call and is entered again from finishToolBatch until the queue is used up;
// then the run goes back to a tick. Cancellation and child waits are tested first, so neither lets
// another batch start.
void AgentEngine::continueToolCalls(RunState &run)
{
    if (run.cancelled) {
        completeCancelled(run);
        return;
    }
    // A child started in the batch that also opened an ask is waited for
    // once the ask has been answered.
    if (beginChildWait(run))
        return;
    if (run.nextToolIndex >= run.pendingToolCalls.size()) {
        run.pendingToolCalls.clear();
        run.nextToolIndex = 0;
        (void)injectBackgroundJobNotifications(run);
        scheduleTick(run);
        return;
    }

    const int batchStart = run.nextToolIndex;
    QList<ModelToolCall> batch;
    const ModelToolCall first = injectConversationId(run, run.pendingToolCalls.at(run.nextToolIndex++));
    batch.append(first);
    QStringList paths = collectToolPaths(first);
    const bool readSafe = toolIsReadParallelSafe(first.name);
    // A write that names no file cannot be shown to be apart from others, so it runs alone. The
    // same goes for tools in neither list.
    const bool groupable = readSafe || (toolIsPathIsolatedWrite(first.name) && !paths.isEmpty());
    const bool isTask = isTaskCall(first);
    QString batchMode = isTask ? QStringLiteral("task") : (readSafe ? QStringLiteral("read") : QStringLiteral("write"));
    if (isTask || groupable) {
        // Grouping stops at the first call that does not fit, which keeps the order the model
        // asked for. Read a, Read b, Write c, Write d, Write c runs as three batches: both reads,
        // then c with d, then the second write of c.
        while (run.nextToolIndex < run.pendingToolCalls.size()) {
            const ModelToolCall next = injectConversationId(run, run.pendingToolCalls.at(run.nextToolIndex));
            bool fits = false;
            // Task calls are grouped with one another only, whatever files they name.
            if (isTask) {
                fits = isTaskCall(next);
            } else if (readSafe) {
                fits = toolIsReadParallelSafe(next.name);
            } else if (toolIsPathIsolatedWrite(next.name)) {
                const QStringList nextPaths = collectToolPaths(next);
                fits = !nextPaths.isEmpty();
                // One shared file is enough to keep the call out of the batch, since both edits
                // would run at the same time.
                for (const QString &p : nextPaths) {
                    for (const QString &q : std::as_const(paths)) {
                        if (filePathsEqual(p, q))
                            fits = false;
                    }
                }
                // The batch's list grows with each accepted write, so a third one is compared with
                // both before it.
                if (fits)
                    paths += nextPaths;
            }
            if (!fits)
                break;
            batch.append(next);
            ++run.nextToolIndex;
        }
    }

    // Without a conversation there is no stored mode to look up, and the run counts as "agent".
    const QString mode = run.conversationId.isEmpty() ? QStringLiteral("agent")
                                                      : AgentModeStore::instance()->mode(run.conversationId);
    const int total = int(run.pendingToolCalls.size());
    if (batch.size() > 1)
        publish(QStringLiteral("agent.tools_parallel"), run,
                {{QStringLiteral("batch_size"), batch.size()},
                 {QStringLiteral("mode"), batchMode},
                 {QStringLiteral("pending_total"), total},
                 {QStringLiteral("batch_start"), batchStart}});
    // The index counts within the queue and not the batch: with batchStart 3, the second call of
    // the batch is number 4.
    for (int i = 0; i < batch.size(); ++i)
        publish(QStringLiteral("agent.tool_planned"), run,
                {{QStringLiteral("tool"), batch.at(i).name},
                 {QStringLiteral("arguments"), batch.at(i).arguments},
                 {QStringLiteral("tool_call_id"), batch.at(i).id},
                 {QStringLiteral("index"), batchStart + i},
                 {QStringLiteral("total"), total},
                 {QStringLiteral("parallel_batch"), batch.size() > 1},
                 {QStringLiteral("batch_size"), batch.size()}});

    ToolRegistry *tools = m_registry;
    // These lambdas are copied into the workers, so they capture the registry pointer by value and
    // not this frame or the run.
    const auto effectsOf = [tools](const QString &name) {
        return tools ? tools->definition(name).effects : ToolEffects();
    };
    const auto targetOf = [tools](const QString &name) { return RivodeDynamic::realToolName(tools, name); };
    QList<ToolResult> results(batch.size());
    // Runs parallel to batch and results. True means the call was refused here and already has its
    // result, so no worker is started for it.
    QList<bool> settled(batch.size(), false);
    for (int i = 0; i < batch.size(); ++i) {
        const ModelToolCall &call = batch.at(i);
        // A dynamic call of a "rivode" tool is held to the same rules as a
        // direct call of the tool it runs.
        const DynamicRivodeCall nested = dynamicRivodeCall(call);
        QString reason;
        QString unavailable;
        // A direct call is checked by its own name. For a wrapped one the inner tool must be
        // listed as well, either as the model wrote it or under its registered name.
        if (!run.allowedTools.isEmpty() && !toolNameInList(run.allowedTools, call.name))
            unavailable = call.name;
        else if (nested.valid && run.allowedToolsGiven && !toolNameInList(run.allowedTools, nested.toolName)
                 && !toolNameInList(run.allowedTools, nested.realName))
            unavailable = nested.toolName;
        if (run.isSubagent
            && (call.name == QLatin1String("Task") || (nested.valid && nested.realName == QLatin1String("Task")))) {
            results[i] = ToolResult::fail(403, QStringLiteral("subagent_nested_blocked"),
                                          QStringLiteral("Subagents must not spawn additional subagents unless requested."));
            // No workspace is passed here, so this test on the engine's side leaves the disk
            // alone. In plan mode the worker repeats it with the workspace before it runs the
            // tool.
            settled[i] = true;
        } else if (toolBlockedByMode(mode, call.name, call.arguments, &reason, effectsOf, nullptr, targetOf)) {
            results[i] = ToolResult::fail(403, QStringLiteral("mode_blocked"), reason);
            settled[i] = true;
        } else if (!unavailable.isEmpty()) {
            // The same text is given as result_for_model, so the model reads this message for the
            // refused call.
            const QString message = QStringLiteral("Tool '%1' is not available").arg(unavailable);
            results[i] = ToolResult::fail(404, QStringLiteral("unknown_tool"), message);
            results[i].data.insert(QStringLiteral("result_for_model"), message);
            settled[i] = true;
        }
    }

    run.phase = PhaseRunningTools;
    // Each batch gets a fresh token, so a cancelled one cannot stop a later batch.
    run.toolCancel = std::make_shared<CancellationToken>();
    run.activeRequestIds.clear();
    QStringList requestIds;
    for (const ModelToolCall &call : std::as_const(batch)) {
        QString id = call.id.trimmed();
        // Every call needs a request id, so one without an id of its own gets a new UUID. The list
        // stays parallel to batch, refused calls included, which lets the worker loop use the same
        // index.
        if (id.isEmpty())
            id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        requestIds.append(id);
    }
    run.activeRequestIds += requestIds;

    const int unsettled = int(settled.count(false));
    // With every call refused no worker would count down to zero, and onToolBatchDone would not be
    // queued. The batch is finished here directly.
    if (unsettled == 0) {
        finishToolBatch(run.taskId, batch, results);
        return;
    }
    auto state = std::make_shared<ToolBatchState>();
    state->calls = batch;
    state->results = results;
    // Set before the first start, as a worker may finish while others are still being queued. Of
    // three calls with one refused, this is 2.
    state->remaining = unsettled;
    state->taskId = run.taskId;
    state->conversationId = run.conversationId;
    state->planMode = mode == QLatin1String("plan");
    ToolRegistry *registry = m_registry;
    WorkspaceService *workspace = m_workspace;
    // The workers hold their own reference to the token, because the run's one is reset when the
    // batch ends.
    const CancellationTokenPtr token = run.toolCancel;
    for (int i = 0; i < batch.size(); ++i) {
        if (settled.at(i))
            continue;
        const QString requestId = requestIds.at(i);
        m_toolPool.start([this, registry, workspace, effectsOf, targetOf, state, i, token, requestId] {
            // A stack overflow in a tool still leaves a crash report.
            CrashReporter::installSignalStackForThread();
            ToolResult result;
            const ModelToolCall call = state->calls.at(i);
            QString reason;
            if (!registry) {
                result = ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Tool registry missing"));
            } else if (token && token->isCancelled()) {
                // A call may have waited in the pool while the run was cancelled; it is then
                // answered without touching the tool.
                result = ToolResult::fail(499, QStringLiteral("cancelled"), QStringLiteral("Tool cancelled"));
            } else if (state->planMode && workspace && planEditBlocked(call, state->conversationId, workspace,
                                                                       effectsOf, targetOf, &reason)) {
                result = ToolResult::fail(403, QStringLiteral("mode_blocked"), reason);
            } else {
                ToolInvokeOptions options;
                options.requestId = requestId;
                options.timeoutMs = -1;
                options.cancelToken = token;
                options.conversationId = state->conversationId;
                options.taskId = state->taskId;
                options.toolCallId = call.id;
                result = registry->invoke(call.name, call.arguments, options);
            }
            bool last = false;
            {
                // The result is stored and the count lowered under one lock, so exactly one worker
                // sees zero and every result is in place by then.
                QMutexLocker lock(&state->mutex);
                state->results[i] = result;
                last = --state->remaining == 0;
            }
            // An ask has not run yet and a hidden call is not to be shown, so neither gets an
            // early event.
            const bool hidden = result.errorCode == QLatin1String("permission_requires_ask")
                || result.errorCode == QLatin1String("smart_mode_blocked")
                || result.data.value(QStringLiteral("hide_from_client")).toBool();
            const QString taskId = state->taskId;
            if (!hidden)
                QMetaObject::invokeMethod(this, [this, taskId, call, result] { onToolEarlyResult(taskId, call, result); },
                                          Qt::QueuedConnection);
            if (last)
                QMetaObject::invokeMethod(this, [this, state] { onToolBatchDone(state); }, Qt::QueuedConnection);
        });
    }
}

// For display only: nothing is recorded or added to the messages here, which finishToolBatch does
// later. If the run is no longer live, the event is dropped.
void AgentEngine::onToolEarlyResult(const QString &taskId, const ModelToolCall &call, const ToolResult &result)
{
    if (const RunState *run = liveRun(taskId))
        publish(QStringLiteral("agent.tool_finished"), *run, toolFinishedPayload(call, result, true));
}

void AgentEngine::onToolBatchDone(const std::shared_ptr<ToolBatchState> &batch)
{
    // The ids and the token are cleared before finishToolBatch, which may start the next batch and
    // set new ones.
    auto it = m_runs.find(batch->taskId);
    if (it != m_runs.end()) {
        it->activeRequestIds.clear();
        it->toolCancel.reset();
    }
    QList<ToolResult> results;
    {
        QMutexLocker lock(&batch->mutex);
        results = batch->results;
    }
    finishToolBatch(batch->taskId, batch->calls, results);
}

// Handles a batch's results in call order, but puts permission asks last, because opening one
// parks the run and the other results would be left unprocessed. Reached from onToolBatchDone, or
// straight from continueToolCalls when every call was refused.
void AgentEngine::finishToolBatch(const QString &taskId, const QList<ModelToolCall> &calls,
                                  const QList<ToolResult> &results)
{
    RunState *found = liveRun(taskId);
    if (!found)
        return;
    RunState &run = *found;
    if (run.cancelled) {
        publishStoppedResults(run, calls, results);
        completeCancelled(run);
        return;
    }
    int askIndex = -1;
    QList<ModelToolCall> deferred;
    const int n = int(qMin(calls.size(), results.size()));
    for (int i = 0; i < n; ++i) {
        // With A done, B asking, C done, D asking and E still queued, A and C are processed, the
        // queue becomes D, E and the ask for B is opened.
        if (!results.at(i).ok && isPermissionAskError(results.at(i).errorCode)) {
            if (askIndex < 0)
                askIndex = i;
            else
                deferred.append(calls.at(i));
            continue;
        }
        // False means the run has ended or is waiting for the user, so nothing more may be
        // started.
        if (!handleSingleToolResult(run, calls.at(i), results.at(i)))
            return;
    }
    if (askIndex >= 0) {
        if (!deferred.isEmpty()) {
            // Later asks of the batch run again from scratch once the first is answered.
            QList<ModelToolCall> rest = deferred;
            // Deferred asks go before the calls not yet taken, which keeps them ahead of later
            // work. The index returns to 0 because the queue is replaced.
            rest += run.pendingToolCalls.mid(run.nextToolIndex);
            run.pendingToolCalls = rest;
            run.nextToolIndex = 0;
        }
        if (!handleSingleToolResult(run, calls.at(askIndex), results.at(askIndex)))
            return;
    }
    if (beginChildWait(run))
        return;
    continueToolCalls(run);
}

// A permission named by the result wins; the tool name is only a fallback. A tool that matches
// nothing is asked for as terminal.execute.
QString AgentEngine::inferAskPermission(const ModelToolCall &call, const ToolResult &result)
{
    const QString given = result.data.value(QStringLiteral("permission")).toString().trimmed();
    if (!given.isEmpty())
        return given;
    const QString &name = call.name;
    if (toolNamesEquivalent(name, QStringLiteral("Shell")) || toolNamesEquivalent(name, QStringLiteral("Bash")))
        return QStringLiteral("terminal.execute");
    // Tested before the write list, which also holds Delete and would turn it into fs.write.
    if (toolNamesEquivalent(name, QStringLiteral("Delete")))
        return QStringLiteral("fs.delete");
    if (toolIsPathIsolatedWrite(name))
        return QStringLiteral("fs.write");
    static const QStringList network{QStringLiteral("WebFetch"), QStringLiteral("WebSearch"), QStringLiteral("Fetch"),
                                     QStringLiteral("Mcp"),      QStringLiteral("MCP"),       QStringLiteral("CallDynamicTool")};
    for (const QString &tool : network) {
        if (toolNamesEquivalent(name, tool))
            return QStringLiteral("network.access");
    }
    return QStringLiteral("terminal.execute");
}

// Counts each processed call and remembers the last closing text the model sent through one of the
// three messaging tools. final_summary is preferred over message, and a blank text leaves the
// earlier one in place.
void AgentEngine::noteToolForTurnClosing(RunState &run, const ModelToolCall &call)
{
    run.turnToolCount += 1;
    if (call.name != QLatin1String("SendFinalSummary") && call.name != QLatin1String("CommunicateUpdate")
        && call.name != QLatin1String("SendToUser"))
        return;
    QString text = call.arguments.value(QStringLiteral("final_summary")).toString().trimmed();
    if (text.isEmpty())
        text = call.arguments.value(QStringLiteral("message")).toString().trimmed();
    if (!text.isEmpty())
        run.turnClosingText = text;
}

void AgentEngine::recordToolCall(RunState &run, const ModelToolCall &call, const ToolResult &result)
{
    run.toolCalls.append(toolCallRecord(call, result));
    run.toolCallCount += 1;
}

// Parks the run on a user's decision. It returns false on both paths: either the ask is open and
// the run waits, or the ask could not be made and the run has ended with an error.
bool AgentEngine::openPermissionAsk(RunState &run, const ModelToolCall &call, const ToolResult &result)
{
    const QString permission = inferAskPermission(call, result);
    run.pendingToolCall = call;
    run.awaitingAsk = true;
    run.pendingAskIsQuestion = permission == QLatin1String("agent.ask_question") || call.name == QLatin1String("AskQuestion");
    run.pendingAskIsPlanConfirm = false;
    run.pendingAskPermission = permission;

    // The card shows the arguments the tool acts on, not the call as written:
    // a path inside a wrapper is the one the tool edits. A call that reached
    // an ask was read one way by the registry.
    const QJsonObject shownArguments = normalizeToolArguments(call.name, call.arguments, nullptr);
    QJsonObject context{{QStringLiteral("arguments"), shownArguments}, {QStringLiteral("tool_call_id"), call.id}};
    static const QStringList copied{QStringLiteral("questions"), QStringLiteral("title"),
                                    QStringLiteral("interaction"), QStringLiteral("smart_mode_block_reason"),
                                    QStringLiteral("command"), QStringLiteral("description"),
                                    QStringLiteral("env"), QStringLiteral("stdin"),
                                    QStringLiteral("working_directory"), QStringLiteral("approval_key"),
                                    QStringLiteral("target_mode_id"), QStringLiteral("explanation"),
                                    QStringLiteral("url"), QStringLiteral("search_term"),
                                    QStringLiteral("path"), QStringLiteral("remote"),
                                    QStringLiteral("branch"), QStringLiteral("namespace"),
                                    QStringLiteral("mcp_tool"), QStringLiteral("message"),
                                    QStringLiteral("server"), QStringLiteral("status"),
                                    QStringLiteral("error")};
    // What the tool reported goes in first; the loop below only fills gaps from the arguments, so
    // a command given by the result is not replaced by the one in the call.
    for (const QString &key : copied) {
        if (result.data.contains(key))
            context.insert(key, result.data.value(key));
    }
    for (const QString &key : {QStringLiteral("target_mode_id"), QStringLiteral("explanation"),
                               QStringLiteral("command"), QStringLiteral("description")}) {
        const QJsonValue v = shownArguments.value(key);
        if (!context.contains(key) && v.isString() && !v.toString().isEmpty())
            context.insert(key, v);
    }
    run.pendingAskBlockReason = result.data.value(QStringLiteral("smart_mode_block_reason")).toString();
    // What an answer approves: the command in its folder, as the registry keyed it.
    run.pendingAskCommand = context.contains(QStringLiteral("approval_key"))
        ? context.value(QStringLiteral("approval_key")).toString()
        : context.value(QStringLiteral("command")).toString();
    run.pendingAskExtras = CommandExtras::fromArguments(context);
    // A smart-mode ask without a stated reason shows the error message in its place.
    if (run.pendingAskBlockReason.isEmpty()
        && context.value(QStringLiteral("interaction")).toString() == QLatin1String("smart_mode"))
        run.pendingAskBlockReason = result.errorMessage;

    run.pendingAskId = m_permissions->requestAsk(permission, run.taskId, call.name, context, run.conversationId);
    // An empty id means there is no ask that could be answered, so waiting would leave the run
    // stuck. The phase changes only after this test.
    if (run.pendingAskId.isEmpty()) {
        completeError(run, QStringLiteral("ask_failed"), QStringLiteral("Could not create permission ask"));
        return false;
    }
    run.phase = PhaseWaitingUser;
    publish(QStringLiteral("agent.waiting_permission"), run,
            {{QStringLiteral("ask_id"), run.pendingAskId},
             {QStringLiteral("permission"), permission},
             {QStringLiteral("tool"), call.name}});
    return false;
}

// Asks the user to confirm a plan that has already been created, with its result already in the
// messages. Returns false while waiting.
bool AgentEngine::openPlanConfirmation(RunState &run, const ModelToolCall &call, const ToolResult &result)
{
    run.pendingToolCall = call;
    run.pendingAskIsPlanConfirm = true;
    run.awaitingAsk = false;
    run.pendingAskIsQuestion = false;
    run.pendingAskPermission = QStringLiteral("agent.plan_confirm");
    const QString path = result.data.value(QStringLiteral("path")).toString();
    const QJsonObject context{{QStringLiteral("arguments"), call.arguments},
                              {QStringLiteral("tool_call_id"), call.id},
                              {QStringLiteral("path"), path},
                              {QStringLiteral("name"), result.data.value(QStringLiteral("name")).toString()},
                              {QStringLiteral("interaction"), QStringLiteral("plan_confirm")}};
    run.pendingAskId = m_permissions->requestAsk(run.pendingAskPermission, run.taskId, call.name, context,
                                                 run.conversationId);
    // Unlike a permission ask, a failure here does not end the run: the marks are taken back, and
    // true lets it go on as after any finished call.
    if (run.pendingAskId.isEmpty()) {
        run.pendingAskIsPlanConfirm = false;
        run.pendingAskPermission.clear();
        return true;
    }
    run.phase = PhaseWaitingUser;
    publish(QStringLiteral("agent.waiting_permission"), run,
            {{QStringLiteral("ask_id"), run.pendingAskId},
             {QStringLiteral("permission"), run.pendingAskPermission},
             {QStringLiteral("tool"), call.name},
             {QStringLiteral("path"), path}});
    return false;
}

// For a cancelled batch: records and publishes what did run, so the rows started by early events
// get their final one. No tool message is appended, since the run is completed as cancelled right
// after.
void AgentEngine::publishStoppedResults(RunState &run, const QList<ModelToolCall> &calls,
                                        const QList<ToolResult> &results)
{
    const int n = int(qMin(calls.size(), results.size()));
    for (int i = 0; i < n; ++i) {
        const ModelToolCall &call = calls.at(i);
        const ToolResult &result = results.at(i);
        // A sub-agent's row ends with its child; an ask never ran; a hidden
        // call has no row.
        if (isTaskCall(call) || isPermissionAskError(result.errorCode) || isSmartModeHiddenBlock(result.errorCode)
            || result.data.value(QStringLiteral("hide_from_client")).toBool())
            continue;
        recordToolCall(run, call, result);
        publish(QStringLiteral("agent.tool_finished"), run, toolFinishedPayload(call, result, false));
    }
}

// Takes one result to its end: an ask, a block, a failure or a success. True lets the caller go on
// to the next result; false means the run is parked or finished. Recording, event and tool message
// come in that order.
bool AgentEngine::handleSingleToolResult(RunState &run, const ModelToolCall &call, const ToolResult &result)
{
    // Without a permission engine no one can be asked, and the result is treated as an ordinary
    // failure below.
    if (!result.ok && isPermissionAskError(result.errorCode) && m_permissions)
        return openPermissionAsk(run, call, result);

    // A hidden block stays out of the client's view, but the model still gets its tool message and
    // can react to it.
    if (!result.ok && isSmartModeHiddenBlock(result.errorCode)) {
        noteToolForTurnClosing(run, call);
        recordToolCall(run, call, result);
        QJsonObject payload = toolFinishedPayload(call, result, false);
        payload.insert(QStringLiteral("hide_from_client"), true);
        publish(QStringLiteral("agent.tool_finished"), run, payload);
        appendToolMessage(run, call, result);
        return true;
    }

    if (!result.ok) {
        noteToolForTurnClosing(run, call);
        ToolResult r = result;
        if (r.errorCode == QLatin1String("text_not_found")) {
            // If StrReplace changed a.cpp and a second one on a.cpp no longer finds its text, the
            // model is told to read the file again. For a file not touched in this turn the tool's
            // own message stays.
            for (const QString &path : collectToolPaths(call)) {
                if (run.touchedPaths.contains(normalizeToolPath(path))) {
                    const QString hint = QStringLiteral("The file was changed earlier in this turn. Read it again "
                                                        "before StrReplace; do not reuse the previous old_string.");
                    r.errorMessage = hint;
                    // Both fields are set because appendToolMessage sends errorMessage for a
                    // failed StrReplace and builds the content from the whole result for other
                    // tools.
                    r.data.insert(QStringLiteral("result_for_model"), hint);
                    break;
                }
            }
        }
        recordToolCall(run, call, r);
        publish(QStringLiteral("agent.tool_finished"), run, finishedPayload(call, r));
        appendToolMessage(run, call, r);
        // A cloud model has just been given the error as a tool message and can try something
        // else. With any other provider a failed tool ends the run.
        if (isCloudProvider(run.providerName))
            return true;
        completeError(run, r.errorCode.isEmpty() ? QStringLiteral("tool_failed") : r.errorCode,
                      r.errorMessage.isEmpty() ? QStringLiteral("Tool failed") : r.errorMessage);
        return false;
    }

    noteToolForTurnClosing(run, call);
    // What the call did is judged by the tool that ran, also through CallDynamicTool.
    const ModelToolCall ran = ranCall(call);
    if (toolIsPathIsolatedWrite(call.name)) {
        for (const QString &path : collectToolPaths(call)) {
            // Stored in the same normalized form that the text_not_found test looks up.
            const QString normalized = normalizeToolPath(path);
            if (!normalized.isEmpty())
                run.touchedPaths.insert(normalized);
        }
    }
    if (!run.conversationId.isEmpty()) {
        // The store is given the current root before the file touch is noted.
        if (m_workspace)
            AgentModeStore::instance()->setWorkspaceRoot(m_workspace->root());
        AgentModeStore::instance()->noteFileTouchFromTool(run.conversationId, ran.name, ran.arguments, result.data);
    }
    static const QStringList dirtying{QStringLiteral("TodoWrite"), QStringLiteral("SwitchMode"),
                                      QStringLiteral("CreatePlan"), QStringLiteral("Write"),
                                      QStringLiteral("StrReplace"), QStringLiteral("Delete"),
                                      QStringLiteral("ApplyPatch"), QStringLiteral("EditNotebook")};
    // Judged by the inner tool, so a Write made through the wrapper marks the store as well.
    if (m_conversationStore && dirtying.contains(ran.name))
        m_conversationStore->markDirty();

    // When this takes the result over, the record, the event and the tool message below are
    // skipped for now.
    if (noteWaitingChild(run, call, result))
        return true;

    recordToolCall(run, call, result);
    publish(QStringLiteral("agent.tool_finished"), run, finishedPayload(call, result));
    appendToolMessage(run, call, result);

    // Comes after the tool message, so the call already has its answer in the history while the
    // user decides.
    if (ran.name == QLatin1String("CreatePlan")
        && result.data.value(QStringLiteral("awaiting_user_confirmation")).toBool() && m_permissions)
        return openPlanConfirmation(run, call, result);
    return true;
}

// Adds the result to the history as the answer to its call. Runs on other providers keep no tool
// messages and leave at once.
void AgentEngine::appendToolMessage(RunState &run, const ModelToolCall &call, const ToolResult &result)
{
    if (!isCloudProvider(run.providerName))
        return;
    // Works on a copy: the path filled in below helps the model to see what the result is about,
    // without changing the caller's result.
    ToolResult r = result;
    if (!r.data.contains(QStringLiteral("path"))) {
        QString p = call.arguments.value(QStringLiteral("path")).toString();
        if (p.isEmpty())
            p = call.arguments.value(QStringLiteral("target_directory")).toString();
        if (!p.isEmpty())
            r.data.insert(QStringLiteral("path"), p);
    }
    ModelMessage message;
    message.role = QStringLiteral("tool");
    message.toolCallId = call.id;
    // When one of these tools fails, the model gets the plain error text and not the formatted
    // result. An empty error message falls back to the formatted form.
    const bool editTool = toolNamesEquivalent(call.name, QStringLiteral("ApplyPatch"))
        || toolNamesEquivalent(call.name, QStringLiteral("StrReplace"))
        || toolNamesEquivalent(call.name, QStringLiteral("Delete")) || toolNamesEquivalent(call.name, QStringLiteral("Ls"));
    if (!r.ok && !r.errorMessage.isEmpty() && editTool)
        message.content = r.errorMessage;
    else
        message.content = toolResultContentForModel(r);
    run.messages.append(message);
    noteToolLoop(run, call, r);
}
