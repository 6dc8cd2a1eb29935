#include "core/tools/rivode/rivodecreateagenttool.h"

#include "core/chat/agentsessionservice.h"
#include "core/chat/chathistory.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/rivode/rivodeagentsupport.h"
#include "core/tools/rivode/rivodeparitytools.h"
#include "core/tools/rivode/rivodetooldata.h"

CreateAgentTool::CreateAgentTool(TaskManager *taskManager, AgentSessionService *sessions)
    : m_taskManager(taskManager)
    , m_sessions(sessions)
{
}

ToolDefinition CreateAgentTool::definition() const
{
    const QString key = QStringLiteral("CREATE_TASK");
    ToolDefinition def = simpleDef(QStringLiteral("CreateAgent"), RivodeToolData::description(key),
                                   QStringLiteral("agent"), {}, {}, 5000, false);
    def.inputSchema = RivodeToolData::inputSchema(key);
    def.effects = RivodeAgents::kStarterEffects;
    return def;
}

ToolResult CreateAgentTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    if (!m_taskManager)
        return ToolResult::fail(500, QStringLiteral("tasks_unavailable"), QStringLiteral("Task manager missing"));

    const QString title = args.value(QStringLiteral("title")).toString().trimmed();
    const QString description = args.value(QStringLiteral("description")).toString().trimmed();
    const QJsonValue promptValue = args.value(QStringLiteral("prompt"));
    const QString prompt =
        (promptValue.isString() ? promptValue : args.value(QStringLiteral("message"))).toString().trimmed();
    const auto invalid = [](const char *message) {
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QString::fromLatin1(message));
    };
    if (title.isEmpty())
        return invalid("title is required");
    if (description.isEmpty())
        return invalid("description is required");
    if (prompt.isEmpty())
        return invalid("prompt is required");

    const QString fork = args.value(QStringLiteral("fork")).toString().trimmed();
    // The parent comes from the scope the engine set for this call.
    const QString parentConversation = ctx.conversationId.trimmed();
    const QString parentTask = ctx.taskId.trimmed();

    const QJsonValue provider = args.value(QStringLiteral("provider"));
    QJsonObject input{
        {QStringLiteral("prompt"), prompt},
        {QStringLiteral("provider"), provider.isString() ? provider.toString() : QStringLiteral("vorlex")},
        {QStringLiteral("title"), title},
        {QStringLiteral("description"), description},
        {QStringLiteral("is_subagent"), false},
        {QStringLiteral("run_in_background"), true},
        {QStringLiteral("create_task"), true},
    };
    if (!parentConversation.isEmpty())
        input.insert(QStringLiteral("parent_conversation_id"), parentConversation);
    if (!parentTask.isEmpty())
        input.insert(QStringLiteral("parent_task_id"), parentTask);
    for (const char *key : {"responding_to_message_ids", "attachments"}) {
        const QString name = QString::fromLatin1(key);
        if (args.contains(name))
            input.insert(name, args.value(name));
    }
    if (!fork.isEmpty())
        input.insert(QStringLiteral("fork"), fork);

    TaskCreateRequest request;
    request.type = QStringLiteral("agent");
    request.input = input;
    request.client = ctx.client;

    AgentSessionService *sessions = m_sessions;
    TaskManager *tasks = m_taskManager;
    TaskCreateResult created;
    QString conversation;
    bool forked = false;
    const bool ran = RivodeAgents::runOnOwnerThread(RivodeAgents::ownerOf(sessions, tasks), ctx, [&] {
        if (sessions) {
            const QString previousActive = sessions->activeId();
            if (!fork.isEmpty()) {
                // Only the caller's own conversation or one its agents work
                // in; any other reads as no conversation at all.
                const TaskCaller caller = RivodeAgents::callerOf(ctx);
                const bool reachable = sessions->session(fork)
                    && ((!caller.conversationId.isEmpty() && fork == caller.conversationId)
                        || RivodeAgents::agentWorksIn(sessions, tasks, caller, fork));
                QString source = reachable ? fork : QString();
                if (source.isEmpty()) {
                    // A task id: its conversation, bound while it runs and
                    // named in its input once it has settled.
                    const TaskActionResult task = tasks->getTask(fork, caller);
                    if (task.ok)
                        source = RivodeAgents::conversationOfTask(sessions, task.task);
                }
                if (!source.isEmpty() && sessions->session(source)) {
                    conversation = sessions->fork(source, -1);
                    forked = !conversation.isEmpty();
                    if (forked)
                        (void)sessions->rename(conversation, title);
                }
            }
            if (conversation.isEmpty())
                conversation = sessions->create(title);
            // Making a conversation makes it active; the caller's stays on screen.
            const QString keep = sessions->session(parentConversation) ? parentConversation : previousActive;
            if (!keep.isEmpty() && keep != conversation)
                sessions->setActiveId(keep);
            if (!conversation.isEmpty()) {
                request.input.insert(QStringLiteral("conversation_id"), conversation);
                ChatHistoryMessage seed;
                seed.role = QStringLiteral("user");
                seed.content = prompt;
                seed.ts = chatTimestampNow();
                seed.extra = {{QStringLiteral("create_task_seed"), true},
                              {QStringLiteral("description"), description}};
                sessions->appendMessage(conversation, seed);
            }
        }
        created = tasks->createTask(request);
        if (created.ok && sessions && !conversation.isEmpty())
            sessions->bindTask(conversation, created.task.id);
    });
    if (!ran)
        return RivodeAgents::handOverStopped(ctx);
    if (!created.ok)
        return ToolResult::fail(400, created.code, created.message);

    QJsonObject data{
        {QStringLiteral("agent_id"), created.task.id},
        {QStringLiteral("task_id"), created.task.id},
        {QStringLiteral("title"), title},
        {QStringLiteral("description"), description},
        {QStringLiteral("status"), taskStatusToString(created.task.status)},
        {QStringLiteral("background"), true},
        {QStringLiteral("accepted"), true},
    };
    if (!conversation.isEmpty())
        data.insert(QStringLiteral("conversation_id"), conversation);
    if (!fork.isEmpty()) {
        data.insert(QStringLiteral("fork"), fork);
        data.insert(QStringLiteral("forked"), forked);
    }
    return ToolResult::success(data, 202);
}
