/*
 * Starts a follow-up to a settled agent by creating a new agent task from the old one's input.
 * Execute reads the id and prompt, then does its lookups and changes in one closure on the owner's
 * thread, and turns the outcome into a result back on the calling thread. Inside the closure the
 * order is look up, refuse if active, copy the input, append the prompt to the conversation,
 * create the task and bind it. The closure reports through local variables, which are read only
 * once it is known to have run.
 */
#include "core/tools/rivode/rivodesendtotasktool.h"

#include "core/chat/agentsessionservice.h"
#include "core/chat/chathistory.h"
#include "core/events/eventbus.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/rivode/rivodeagentsupport.h"
#include "core/tools/rivode/rivodeparitytools.h"
#include "core/tools/tooljsonschema.h"

#include <QJsonArray>

namespace {

// The string under `key`, or under `fallback` when `key` holds no string.
QString stringOr(const QJsonObject &args, const char *key, const char *fallback)
{
    // The fallback depends on type, not on content: an empty agent_id string still wins over a
    // filled task_id, and the call is then refused as incomplete.
    const QJsonValue value = args.value(QString::fromLatin1(key));
    return (value.isString() ? value : args.value(QString::fromLatin1(fallback))).toString().trimmed();
}

} // namespace

SendToTaskTool::SendToTaskTool(TaskManager *taskManager, AgentSessionService *sessions, EventBus *bus)
    : m_taskManager(taskManager)
    , m_sessions(sessions)
    , m_bus(bus)
{
}

ToolDefinition SendToTaskTool::definition() const
{
    ToolDefinition def = simpleDef(
        QStringLiteral("SendToTask"),
        QStringLiteral("Send a prompt to an existing asynchronous agent after it has completed. If the agent is still "
                       "running, the request fails; wait for its completion before sending a follow-up."),
        QStringLiteral("agent"), {}, {}, 5000, false);
    // Replaces the schema simpleDef gave. It lists only the main names; execute also accepts
    // task_id and message in their place.
    def.inputSchema = QJsonObject{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("required"), QJsonArray{QStringLiteral("agent_id"), QStringLiteral("prompt")}},
        {QStringLiteral("properties"),
         QJsonObject{{QStringLiteral("agent_id"),
                      ToolJsonSchema::stringProp(QStringLiteral("Id of the completed asynchronous agent."))},
                     {QStringLiteral("prompt"),
                      ToolJsonSchema::stringProp(
                          QStringLiteral("Follow-up prompt. The agent must already have completed."))}}},
    };
    // Declares the same effects as the tools that start agents, because a follow-up creates an
    // agent task too.
    def.effects = RivodeAgents::kStarterEffects;
    return def;
}

ToolResult SendToTaskTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    if (!m_taskManager)
        return ToolResult::fail(500, QStringLiteral("tasks_unavailable"), QStringLiteral("Task manager missing"));
    const QString agentId = stringOr(args, "agent_id", "task_id");
    const QString prompt = stringOr(args, "prompt", "message");
    if (agentId.isEmpty() || prompt.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("agent_id and prompt are required"));

    AgentSessionService *sessions = m_sessions;
    TaskManager *tasks = m_taskManager;
    // These three carry the outcome out of the closure, which has no return value. The flag is
    // needed because a default ToolResult does not by itself say whether a refusal was written.
    ToolResult refused;
    bool refusedSet = false;
    TaskCreateResult created;
    // The checks, the message and the creation run in one turn of the owner's
    // thread: nothing can start or settle the agent between them.
    const bool ran = RivodeAgents::runOnOwnerThread(RivodeAgents::ownerOf(sessions, tasks), ctx, [&] {
        // The lookup is made in the caller's name. Every failed lookup gives the same not-found
        // answer, so a caller cannot tell an unknown id from one it may not use.
        const TaskActionResult earlier = tasks->getTask(agentId, RivodeAgents::callerOf(ctx));
        if (!earlier.ok) {
            refused = ToolResult::fail(404, QStringLiteral("not_found"), QStringLiteral("Agent not found"));
            refusedSet = true;
            return;
        }
        // Finished, failed and other settled states all pass; only these two are refused, since
        // the agent may still be working on the conversation.
        if (earlier.task.status == TaskStatus::Queued || earlier.task.status == TaskStatus::Running) {
            refused = ToolResult::fail(409, QStringLiteral("agent_still_running"),
                                       QStringLiteral("Agent '%1' is still running. Wait for completion before "
                                                      "sending a follow-up.")
                                           .arg(agentId));
            refusedSet = true;
            return;
        }
        // Starts from a copy of the old input, so settings not overwritten below carry over to the
        // new task while the old task's record stays as it is.
        QJsonObject input = earlier.task.input;
        const QString conversation = input.value(QStringLiteral("conversation_id")).toString();
        const QJsonValue provider = input.value(QStringLiteral("provider"));
        input.insert(QStringLiteral("prompt"), prompt);
        input.insert(QStringLiteral("resume_agent_id"), agentId);
        input.insert(QStringLiteral("is_subagent"), true);
        input.insert(QStringLiteral("run_in_background"), true);
        // A provider that is not a string is replaced by the default; a string is kept even when
        // empty.
        input.insert(QStringLiteral("provider"), provider.isString() ? provider.toString() : QStringLiteral("vorlex"));
        if (!conversation.isEmpty())
            input.insert(QStringLiteral("conversation_id"), conversation);

        // Without a session service or a conversation id the follow-up still runs, just with
        // nothing appended or bound. The extra fields mark the message as sent by this tool and
        // name the agent it continues.
        if (sessions && !conversation.isEmpty()) {
            ChatHistoryMessage message;
            message.role = QStringLiteral("user");
            message.content = prompt;
            message.ts = chatTimestampNow();
            message.extra = {{QStringLiteral("send_to_task"), true}, {QStringLiteral("resume_agent_id"), agentId}};
            sessions->appendMessage(conversation, message);
        }
        TaskCreateRequest request;
        request.type = QStringLiteral("agent");
        request.input = input;
        request.client = ctx.client;
        created = tasks->createTask(request);
        // Binding has to follow creation, as the new task's id exists only then.
        if (created.ok && sessions && !conversation.isEmpty())
            sessions->bindTask(conversation, created.task.id);
    });
    // Must come before the other checks: when the closure did not run, neither refused nor created
    // says anything.
    if (!ran)
        return RivodeAgents::handOverStopped(ctx);
    if (refusedSet)
        return refused;
    if (!created.ok)
        return ToolResult::fail(400, created.code, created.message);

    // Published only after the task exists, under the new task's id; the earlier agent is named in
    // the payload.
    if (m_bus)
        m_bus->publish(QStringLiteral("agent.send_to_task"), created.task.id,
                       {{QStringLiteral("resume_agent_id"), agentId}, {QStringLiteral("prompt"), prompt}});
    // Here agent_id is the new task and resume_agent_id the settled one, so a caller that wants to
    // follow the work must switch to the new id. Status 202 says the work is accepted, not done.
    return ToolResult::success({{QStringLiteral("agent_id"), created.task.id},
                                {QStringLiteral("resume_agent_id"), agentId},
                                {QStringLiteral("status"), taskStatusToString(created.task.status)},
                                {QStringLiteral("background"), true}},
                               202);
}
