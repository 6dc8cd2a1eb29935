/*
 * Answers status, stop and transcript requests for the agents a run started. Each execute() checks
 * its service and the id on the calling thread, then makes its lookup through runOnOwnerThread()
 * with the caller taken from the context, and builds the answer from local results afterwards. An
 * id outside the caller's scope is therefore turned down by the lookup itself, not by a check on
 * the arguments.
 */
#include "core/tools/rivode/rivodeagenttools.h"

#include "core/chat/agentsessionservice.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/rivode/rivodeagentsupport.h"
#include "core/tools/rivode/rivodeparitytools.h"

#include <optional>

namespace {

// The three definitions differ only in name and description; limits and category are set here for
// all of them.
ToolDefinition agentToolDef(const QString &name, const QString &description)
{
    return simpleDef(name, description, QStringLiteral("agent"), {}, {}, 30000, false);
}

// `agent_id`, or `task_id` when `agent_id` is not a string; untrimmed.
QString agentIdOf(const QJsonObject &args)
{
    // An empty "agent_id" string still counts as given: with "agent_id" empty and "task_id" set to
    // "t1" the result is empty and the caller answers 400.
    const QJsonValue agent = args.value(QStringLiteral("agent_id"));
    if (agent.isString())
        return agent.toString();
    return args.value(QStringLiteral("task_id")).toString();
}

ToolResult missingId()
{
    return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("agent_id is required"));
}

ToolResult tasksMissing()
{
    return ToolResult::fail(500, QStringLiteral("tasks_unavailable"), QStringLiteral("Task manager missing"));
}

} // namespace

GetAgentStatusTool::GetAgentStatusTool(TaskManager *taskManager)
    : m_taskManager(taskManager)
{
}

ToolDefinition GetAgentStatusTool::definition() const
{
    return agentToolDef(QStringLiteral("GetAgentStatus"), QStringLiteral("Get status for an agent/task id."));
}

ToolResult GetAgentStatusTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    if (!m_taskManager)
        return tasksMissing();
    const QString id = agentIdOf(args);
    if (id.isEmpty())
        return missingId();
    // Filled by reference from the owner's thread. This works because runOnOwnerThread() returns
    // only after the work has finished, or once it can no longer begin.
    TaskActionResult found;
    TaskManager *tasks = m_taskManager;
    if (!RivodeAgents::runOnOwnerThread(tasks, ctx, [&] { found = tasks->getTask(id, RivodeAgents::callerOf(ctx)); }))
        return RivodeAgents::handOverStopped(ctx);
    // A failed lookup is a 404 whatever its code; the manager's own code and message are passed on
    // when it gave them.
    if (!found.ok)
        return ToolResult::fail(404, found.code.isEmpty() ? QStringLiteral("not_found") : found.code,
                                found.message.isEmpty() ? QStringLiteral("Agent not found") : found.message);
    const TaskRecord &task = found.task;
    return ToolResult::success({{QStringLiteral("agent_id"), task.id},
                                {QStringLiteral("status"), taskStatusToString(task.status)},
                                {QStringLiteral("result"), task.result},
                                {QStringLiteral("error"), task.error},
                                {QStringLiteral("cancel_requested"), task.cancelRequested}});
}

StopAgentTool::StopAgentTool(TaskManager *taskManager)
    : m_taskManager(taskManager)
{
}

ToolDefinition StopAgentTool::definition() const
{
    return agentToolDef(QStringLiteral("StopAgent"), QStringLiteral("Cancel a running agent/task."));
}

ToolResult StopAgentTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    if (!m_taskManager)
        return tasksMissing();
    const QString id = agentIdOf(args);
    if (id.isEmpty())
        return missingId();
    // Written by the handed-over work and read only once that work is known to have run; after
    // giving up, the default value would say nothing about the agent.
    TaskActionResult outcome;
    TaskManager *tasks = m_taskManager;
    const bool ran = RivodeAgents::runOnOwnerThread(
        tasks, ctx, [&] { outcome = tasks->cancelTask(id, RivodeAgents::callerOf(ctx)); });
    if (!ran)
        return RivodeAgents::handOverStopped(ctx);
    if (!outcome.ok)
        return ToolResult::fail(400, outcome.code, outcome.message);
    // The id and status come from the record that cancelTask() handed back, so no second lookup is
    // made that could see a later state.
    return ToolResult::success({{QStringLiteral("agent_id"), outcome.task.id},
                                {QStringLiteral("status"), taskStatusToString(outcome.task.status)}});
}

ReadAgentTranscriptTool::ReadAgentTranscriptTool(TaskManager *taskManager, AgentSessionService *sessions)
    : m_taskManager(taskManager)
    , m_sessions(sessions)
{
}

ToolDefinition ReadAgentTranscriptTool::definition() const
{
    return agentToolDef(QStringLiteral("ReadAgentTranscript"), QStringLiteral("Read transcript text for an agent task."));
}

ToolResult ReadAgentTranscriptTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    if (!m_sessions)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Agent session service missing"));
    const QString id = agentIdOf(args);
    if (id.isEmpty())
        return missingId();

    // Both services are used in one piece of work on the session service's thread, which relies on
    // the task manager living on that same thread.
    AgentSessionService *sessions = m_sessions;
    TaskManager *tasks = m_taskManager;
    // Stays false when the work returns early, which separates an unknown id from an agent whose
    // transcript is merely empty.
    bool found = false;
    QString conversation;
    QString transcript;
    // Set only when the id names a task. A conversation id has no single task behind it, so its
    // answer carries no "status" field.
    std::optional<TaskStatus> status;
    const bool ran = RivodeAgents::runOnOwnerThread(sessions, ctx, [&] {
        const TaskCaller caller = RivodeAgents::callerOf(ctx);
        // The id is tried as a task first; only if that fails is it taken for a conversation.
        const TaskActionResult task = tasks ? tasks->getTask(id, caller) : TaskActionResult();
        if (task.ok) {
            status = task.task.status;
            // Once the agent settles its binding is gone; its input still
            // names the conversation it worked in.
            conversation = RivodeAgents::conversationOfTask(sessions, task.task);
            // Neither a binding nor the input named a conversation, so the task's id serves as the
            // conversation id.
            if (conversation.isEmpty())
                conversation = id;
        } else {
            // A conversation id: one of the run's agents must work in it.
            if (!RivodeAgents::agentWorksIn(sessions, tasks, caller, id))
                return;
            conversation = id;
        }
        found = true;
        // Read in the same piece of work as the status, so nothing else queued on the owner's
        // thread runs between the two lookups.
        transcript = sessions->store().transcriptText(conversation);
    });
    // Checked before "found", which is also false when the work never ran; the other order would
    // report a cancelled call as an unknown agent.
    if (!ran)
        return RivodeAgents::handOverStopped(ctx);
    if (!found)
        return ToolResult::fail(404, QStringLiteral("not_found"), QStringLiteral("Agent not found"));
    // "agent_id" repeats the id as given, which may be a conversation id; "conversation_id" names
    // the conversation whose transcript was read.
    QJsonObject data{{QStringLiteral("agent_id"), id},
                     {QStringLiteral("conversation_id"), conversation},
                     {QStringLiteral("transcript"), transcript}};
    if (status)
        data.insert(QStringLiteral("status"), taskStatusToString(*status));
    return ToolResult::success(data);
}
