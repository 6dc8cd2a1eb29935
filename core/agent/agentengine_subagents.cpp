/*
 * Lets a parent run wait for the child tasks its tool calls started, and passes child events up to
 * the parent. noteWaitingChild records accepted children, beginChildWait parks the run, and timed
 * ticks lead to pollChild, which asks the task manager for each child's state. Settled children
 * are written back as tool results, and when none is left running the parent continues.
 * waitingChildren holds the full set, while the single child fields mirror its first entry and
 * must be kept in step with it.
 */
#include "core/agent/agentengine.h"

#include "core/events/eventbus.h"
#include "core/tasks/taskmanager.h"

#include <QTimer>

namespace {

// Milliseconds before the first look at the children; later looks follow every kChildPollMs.
constexpr int kFirstChildPollMs = 100;
constexpr int kChildPollMs = 150;
// Characters of a child's answer copied into final_text for the parent.
constexpr int kChildFinalTextLimit = 8000;

QString childCancelledMessage()
{
    return QStringLiteral("Subagent was stopped. You may launch another Task, do the work yourself with tools, or "
                          "continue without that result.");
}

// Any other status keeps the parent polling.
bool isSettled(TaskStatus status)
{
    return status == TaskStatus::Completed || status == TaskStatus::Failed || status == TaskStatus::Cancelled;
}

// Builds the data the parent receives for an ended child. Steps, text and duration are added only
// when there is something to tell, so readers must allow for missing keys.
QJsonObject settledChildData(const TaskRecord &record)
{
    QJsonObject data = record.toJson();
    data.insert(QStringLiteral("task_id"), record.id);
    data.insert(QStringLiteral("agent_id"), record.id);
    const QJsonArray steps = record.result.value(QStringLiteral("steps")).toArray();
    if (!steps.isEmpty())
        data.insert(QStringLiteral("conversation_steps"), steps);
    // A string under "final" is preferred, and "final_text" is read when there is none. Both are
    // cut to the same limit.
    const QJsonValue final = record.result.value(QStringLiteral("final"));
    const QString finalText = (final.isString() ? final.toString()
                                                : record.result.value(QStringLiteral("final_text")).toString())
                                  .left(kChildFinalTextLimit);
    if (!finalText.isEmpty())
        data.insert(QStringLiteral("final_text"), finalText);
    const qint64 duration = record.updatedAtMs - record.createdAtMs;
    if (duration > 0)
        data.insert(QStringLiteral("duration_ms"), duration);
    return data;
}

// Expects a settled record: whatever is neither Completed nor Failed is reported as cancelled by
// the user.
ToolResult settledChildResult(const TaskRecord &record)
{
    QJsonObject data = settledChildData(record);
    if (record.status == TaskStatus::Completed)
        return ToolResult::success(data);
    ToolResult result;
    if (record.status == TaskStatus::Failed) {
        result = ToolResult::fail(200, QStringLiteral("child_failed"), record.error);
    } else {
        data.insert(QStringLiteral("cancelled_by_user"), true);
        result = ToolResult::fail(200, QStringLiteral("child_cancelled"), childCancelledMessage());
    }
    // Set after the branches, because each of them assigns a fresh result that would overwrite the
    // data.
    result.data = data;
    return result;
}

} // namespace

// Tells whether some unfinished run still waits for this task. An empty id matches nothing, which
// matters because childTaskId is empty in runs without a child.
bool AgentEngine::waitsForTask(const QString &taskId) const
{
    if (taskId.isEmpty())
        return false;
    for (const RunState &run : m_runs) {
        if (run.phase == PhaseFinished)
            continue;
        if (run.childTaskId == taskId)
            return true;
        // The single field covers just one child, so the rest have to be looked up in the list.
        for (const WaitingChild &child : run.waitingChildren) {
            if (child.taskId == taskId)
                return true;
        }
    }
    return false;
}

// Returns true if the call started a child the run must wait for. Failed calls, calls not
// accepted, those without a task id and background tasks return false and leave the run untouched.
bool AgentEngine::noteWaitingChild(RunState &run, const ModelToolCall &call, const ToolResult &result)
{
    const QJsonObject &data = result.data;
    if (!result.ok || !data.value(QStringLiteral("accepted")).toBool() || !data.contains(QStringLiteral("task_id"))
        || data.value(QStringLiteral("background")).toBool())
        return false;

    const WaitingChild child{data.value(QStringLiteral("task_id")).toString(), call.id, call.name, call.arguments};
    run.waitingChildren.append(child);
    // Later children join the list but do not replace the first one in the single fields.
    if (run.childTaskId.isEmpty()) {
        run.childTaskId = child.taskId;
        run.childToolName = child.toolName;
        run.childToolCallId = child.toolCallId;
    }
    // Recorded now, while the child is still working; settleChild later finds this record by its
    // call id and adds the outcome.
    recordToolCall(run, call, result);

    const QJsonValue childConversation = data.value(QStringLiteral("child_conversation_id"));
    publish(QStringLiteral("agent.waiting_tool"), run,
            {{QStringLiteral("child_task_id"), child.taskId},
             {QStringLiteral("child_conversation_id"),
              childConversation.isString() ? childConversation.toString()
                                           : data.value(QStringLiteral("conversation_id")).toString()},
             {QStringLiteral("tool"), call.name},
             {QStringLiteral("tool_call_id"), call.id},
             {QStringLiteral("arguments"), call.arguments},
             {QStringLiteral("data"), data},
             {QStringLiteral("accepted"), true}});
    return true;
}

// False means there is nothing to wait for and no timer was started. Otherwise the run changes
// phase and sleeps until the tick.
bool AgentEngine::beginChildWait(RunState &run)
{
    if (run.waitingChildren.isEmpty())
        return false;
    run.phase = PhaseWaitingChild;
    if (run.childTaskId.isEmpty()) {
        const WaitingChild &first = run.waitingChildren.constFirst();
        run.childTaskId = first.taskId;
        run.childToolCallId = first.toolCallId;
        run.childToolName = first.toolName;
    }
    // The timer holds the id and not the run, which may have ended before it fires.
    const QString taskId = run.taskId;
    QTimer::singleShot(kFirstChildPollMs, Qt::PreciseTimer, this, [this, taskId] { tick(taskId); });
    return true;
}

// Delivers a child's outcome in three places: the recorded tool call, the message history and the
// agent.tool_finished event.
void AgentEngine::settleChild(RunState &run, const WaitingChild &child, const ToolResult &result,
                              const QJsonObject &childJson)
{
    qsizetype index = -1;
    // Searches from the newest record back, so a repeated call id hits the latest one. Without an
    // id the last record is taken. If nothing matches, index stays -1 and only the record update
    // is skipped.
    if (child.toolCallId.isEmpty()) {
        index = run.toolCalls.size() - 1;
    } else {
        for (qsizetype i = run.toolCalls.size() - 1; i >= 0; --i) {
            if (run.toolCalls.at(i).toObject().value(QStringLiteral("tool_call_id")).toString() == child.toolCallId) {
                index = i;
                break;
            }
        }
    }
    if (index >= 0) {
        QJsonObject record = run.toolCalls.at(index).toObject();
        if (!childJson.isEmpty())
            record.insert(QStringLiteral("child_task"), childJson);
        record.insert(QStringLiteral("ok"), result.ok);
        if (!result.ok) {
            record.insert(QStringLiteral("error_code"), result.errorCode);
            record.insert(QStringLiteral("error_message"), result.errorMessage);
        }
        run.toolCalls.replace(index, record);
    }

    // The call is rebuilt without arguments; the event gets them from the child entry below.
    const ModelToolCall call{child.toolCallId, child.toolName.isEmpty() ? QStringLiteral("Task") : child.toolName,
                             QJsonObject()};
    appendToolMessage(run, call, result);
    QJsonObject payload = toolCallRecord(call, result);
    payload.insert(QStringLiteral("arguments"), child.arguments);
    payload.insert(QStringLiteral("child_settled"), true);
    publish(QStringLiteral("agent.tool_finished"), run, payload);
}

// Looks at each waiting child once, settles those that ended, then either continues the run or
// sets the next timer. Without a task manager or any child to ask for, the run fails with
// child_missing.
void AgentEngine::pollChild(RunState &run)
{
    if (!m_taskManager) {
        completeError(run, QStringLiteral("child_missing"), QStringLiteral("Missing child task"));
        return;
    }
    // Restores the list from the single fields when only those are set.
    if (run.waitingChildren.isEmpty() && !run.childTaskId.isEmpty())
        run.waitingChildren.append(WaitingChild{run.childTaskId, run.childToolCallId, run.childToolName, {}});
    if (run.waitingChildren.isEmpty()) {
        completeError(run, QStringLiteral("child_missing"), QStringLiteral("Missing child task"));
        return;
    }

    QList<WaitingChild> still;
    bool running = false;
    // A copy, since the run's list is reassigned inside the loop while child still refers to an
    // element.
    const QList<WaitingChild> children = run.waitingChildren;
    for (qsizetype i = 0; i < children.size(); ++i) {
        const WaitingChild &child = children.at(i);
        // Ending here: the children not looked at yet are still waited for.
        const QList<WaitingChild> unsettled = still + children.mid(i + 1);
        const TaskActionResult found = m_taskManager->getTask(child.taskId);
        if (!found.ok) {
            // The call that started a vanished child still gets its answer, so
            // the step record and the history show why the run ended.
            ToolResult gone = ToolResult::fail(404, found.code, found.message);
            gone.data = {{QStringLiteral("task_id"), child.taskId}, {QStringLiteral("agent_id"), child.taskId}};
            settleChild(run, child, gone, QJsonObject());
            // Stored before the run ends, because complete cancels whatever is left in this list.
            run.waitingChildren = unsettled;
            completeError(run, found.code, found.message);
            return;
        }
        const TaskRecord &record = found.task;
        if (!isSettled(record.status)) {
            still.append(child);
            running = true;
            continue;
        }
        settleChild(run, child, settledChildResult(record), record.toJson());
        // Outside the cloud provider a failed child ends the parent. Cloud runs go on, with the
        // failure in the history as a tool result. A cancelled child ends neither.
        if (record.status == TaskStatus::Failed && !isCloudProvider(run.providerName)) {
            // With children A, B and C, where A still runs and B failed, still holds A and the
            // remainder holds C, so A and C are cancelled along with the run.
            run.waitingChildren = unsettled;
            completeError(run, QStringLiteral("child_failed"),
                          record.error.isEmpty() ? QStringLiteral("Child tool task failed") : record.error);
            return;
        }
    }

    run.waitingChildren = still;
    // Moves the single fields to the first child still running, or clears them, so that
    // waitsForTask does not match a settled one.
    if (still.isEmpty()) {
        run.childTaskId.clear();
        run.childToolName.clear();
        run.childToolCallId.clear();
    } else {
        run.childTaskId = still.constFirst().taskId;
        run.childToolName = still.constFirst().toolName;
        run.childToolCallId = still.constFirst().toolCallId;
    }

    // The reminder follows the last child's tool message, so the model reads all results before
    // being asked to go on.
    if (!running) {
        appendUserMessage(run.messages, SystemPromptAssembler::taskSettledSummaryReminder());
        publish(QStringLiteral("agent.continuation"), run, {{QStringLiteral("reason"), QStringLiteral("task_settled_summary")}});
        continueToolCalls(run);
        return;
    }
    const QString taskId = run.taskId;
    QTimer::singleShot(kChildPollMs, Qt::PreciseTimer, this, [this, taskId] { tick(taskId); });
}

// Republishes a subagent's event under its parent's task id. Runs that are unknown, not subagents
// or without a parent are skipped. The payload is taken by value, so the added keys do not reach
// the caller's object.
void AgentEngine::mirrorSubagentProgress(const QString &taskId, const QString &eventType, QJsonObject payload) const
{
    if (!m_bus || taskId.isEmpty())
        return;
    const auto it = m_runs.constFind(taskId);
    if (it == m_runs.constEnd() || !it->isSubagent || it->parentTaskId.isEmpty())
        return;
    payload.insert(QStringLiteral("child_task_id"), taskId);
    payload.insert(QStringLiteral("parent_event"), eventType);
    if (!it->parentToolCallId.isEmpty())
        payload.insert(QStringLiteral("parent_tool_call_id"), it->parentToolCallId);
    // A conversation id already in the payload is kept; the child's own id merely fills the gap.
    if (!payload.contains(QStringLiteral("conversation_id")) && !it->conversationId.isEmpty())
        payload.insert(QStringLiteral("conversation_id"), it->conversationId);
    m_bus->publish(QStringLiteral("agent.subagent_progress"), it->parentTaskId, payload);
}
