#include "core/tools/rivode/rivodetasktool.h"

#include "core/chat/agentmodestore.h"
#include "core/chat/agentsessionservice.h"
#include "core/chat/chathistory.h"
#include "core/context/subagentprompts.h"
#include "core/git/gitservice.h"
#include "core/prefs/prefruntime.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/rivode/rivodeagentsupport.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/workspace/runtimeoutput.h"
#include "core/workspace/workspaceservice.h"

#include <QJsonArray>
#include <QUuid>

namespace {

const QString kWorktree = QStringLiteral("worktree");

bool stillRunning(TaskStatus status)
{
    return status == TaskStatus::Queued || status == TaskStatus::Running;
}

} // namespace

RivodeTaskTool::RivodeTaskTool(TaskManager *taskManager, WorkspaceService *workspace, AgentSessionService *sessions,
                               GitService *git)
    : m_taskManager(taskManager)
    , m_workspace(workspace)
    , m_sessions(sessions)
    , m_git(git)
{
}

ToolDefinition RivodeTaskTool::definition() const
{
    ToolDefinition def = baseDef(QStringLiteral("TASK"), {}, {}, QStringLiteral("agent"), 5000, false);
    def.effects = RivodeAgents::kStarterEffects;
    return def;
}

QString RivodeTaskTool::childTitle(const QString &description, const QString &type)
{
    const QString separator = QStringLiteral(" \u00B7 ");
    const QString title = description.trimmed();
    if (title.isEmpty())
        return type.isEmpty() ? QStringLiteral("Subagent") : QStringLiteral("Subagent") + separator + type;
    if (!type.isEmpty() && !title.contains(type, Qt::CaseInsensitive))
        return type + separator + title;
    return title;
}

ToolResult RivodeTaskTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    if (!m_taskManager)
        return ToolResult::fail(500, QStringLiteral("tasks_unavailable"), QStringLiteral("Task manager missing"));
    QObject *owner = RivodeAgents::ownerOf(m_sessions, m_taskManager);

    QString environment = args.value(QStringLiteral("environment")).toString().trimmed().toLower();
    if (environment.isEmpty())
        environment = PrefRuntime::defaultAgentEnvironment().trimmed().toLower();
    if (environment == QLatin1String("cloud") || environment == QLatin1String("last_used"))
        return ToolResult::fail(400, QStringLiteral("cloud_unavailable"),
                                QStringLiteral("Cloud subagents are not available. Use environment=local or "
                                               "environment=worktree (isolated git worktree)."));
    bool useWorktree = environment == kWorktree;

    const QString resume = args.value(QStringLiteral("resume")).toString().trimmed();
    if (args.value(QStringLiteral("interrupt")).toBool() && !resume.isEmpty() && resume != QLatin1String("self")) {
        // Only an agent this run started may be interrupted; the outcome is
        // not reported either way.
        TaskManager *tasks = m_taskManager;
        (void)RivodeAgents::runOnOwnerThread(owner, ctx, [tasks, &resume, &ctx] {
            const TaskCaller caller = RivodeAgents::callerOf(ctx);
            const TaskActionResult found = tasks->getTask(resume, caller);
            if (found.ok && stillRunning(found.task.status))
                (void)tasks->cancelTask(resume, caller);
        });
    }

    const QString prompt = args.value(QStringLiteral("prompt")).toString();
    const QString description = args.value(QStringLiteral("description")).toString();
    if (prompt.trimmed().isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("prompt is required"));

    const QString subagentType = args.value(QStringLiteral("subagent_type")).toString();
    const QString workspaceRoot = m_workspace && m_workspace->isOpen() ? m_workspace->root() : QString();
    const SubagentPrompts::Profile profile = SubagentPrompts::profileFor(subagentType, workspaceRoot);

    if (profile.type.compare(QLatin1String("best-of-n-runner"), Qt::CaseInsensitive) == 0)
        useWorktree = true;
    environment = useWorktree ? kWorktree : QStringLiteral("local");

    const QString effectivePrompt =
        profile.systemPrompt.trimmed().isEmpty() ? prompt : profile.systemPrompt + QStringLiteral("\n\n") + prompt;
    const bool background = args.value(QStringLiteral("run_in_background")).toBool();

    QJsonObject input{
        {QStringLiteral("prompt"), effectivePrompt},
        {QStringLiteral("provider"), QStringLiteral("vorlex")},
        {QStringLiteral("max_iterations"), profile.maxIterations},
        {QStringLiteral("subagent_type"), profile.type},
        {QStringLiteral("description"), description.isEmpty() ? profile.description : description},
        {QStringLiteral("is_subagent"), true},
        {QStringLiteral("run_in_background"), background},
    };
    if (!resume.isEmpty())
        input.insert(QStringLiteral("resume_agent_id"), resume);
    if (!profile.tools.isEmpty())
        input.insert(QStringLiteral("allowed_tools"), QJsonArray::fromStringList(profile.tools));
    if (args.contains(QStringLiteral("model"))) {
        input.insert(QStringLiteral("model"), args.value(QStringLiteral("model")));
    } else {
        const QString preferred = PrefRuntime::subagentModel();
        if (!preferred.isEmpty())
            input.insert(QStringLiteral("model"), preferred);
    }
    // The parent's ids come from the scope the engine set for this call.
    const QString parentConversation = ctx.conversationId.trimmed();
    if (!parentConversation.isEmpty())
        input.insert(QStringLiteral("parent_conversation_id"), parentConversation);
    if (!ctx.taskId.trimmed().isEmpty())
        input.insert(QStringLiteral("parent_task_id"), ctx.taskId.trimmed());
    if (!ctx.toolCallId.trimmed().isEmpty())
        input.insert(QStringLiteral("parent_tool_call_id"), ctx.toolCallId.trimmed());
    if (!background)
        input.insert(QStringLiteral("awaited_by_parent"), true);

    QString worktreePath;
    if (useWorktree) {
        if (!m_git)
            return ToolResult::fail(500, QStringLiteral("git_unavailable"),
                                    QStringLiteral("Git service missing; cannot create a worktree."));
        const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).left(12);
        const GitRunResult made = m_git->createIsolatedWorktreeBlocking(name, &worktreePath);
        if (!made.ok || worktreePath.isEmpty()) {
            const QString error = made.stderrText.trimmed();
            return ToolResult::fail(400, QStringLiteral("worktree_failed"),
                                    error.isEmpty()
                                        ? QStringLiteral("Failed to create an isolated git worktree. Open a git "
                                                         "repository and retry with environment=worktree.")
                                        : error);
        }
        input.insert(QStringLiteral("workspace_root"), worktreePath);
        input.insert(QStringLiteral("working_directory"), worktreePath);
        input.insert(QStringLiteral("environment"), kWorktree);
    }

    TaskCreateRequest request;
    request.type = QStringLiteral("agent");
    request.input = input;
    request.client = ctx.client;

    TaskCreateResult created;
    QString childConversation;
    AgentSessionService *sessions = m_sessions;
    TaskManager *tasks = m_taskManager;
    const bool ran = RivodeAgents::runOnOwnerThread(owner, ctx, [&] {
        if (sessions) {
            childConversation =
                sessions->createSubagent(parentConversation, childTitle(description, profile.type));
        }
        if (!childConversation.isEmpty()) {
            request.input.insert(QStringLiteral("conversation_id"), childConversation);
            RuntimeOutput::shareParentsOutput(childConversation, parentConversation);
            if (!worktreePath.isEmpty())
                AgentModeStore::instance()->setWorkspaceOverride(childConversation, worktreePath);
            ChatHistoryMessage seed;
            seed.role = QStringLiteral("user");
            seed.content = prompt;
            seed.ts = chatTimestampNow();
            seed.extra = {{QStringLiteral("subagent_seed"), true},
                          {QStringLiteral("subagent_type"), profile.type},
                          {QStringLiteral("description"), description}};
            sessions->appendMessage(childConversation, seed);
        }
        created = tasks->createTask(request);
        if (created.ok && sessions && !childConversation.isEmpty())
            sessions->bindTask(childConversation, created.task.id);
    });
    if (!ran)
        return RivodeAgents::handOverStopped(ctx);
    if (!created.ok)
        return ToolResult::fail(400, created.code, created.message);

    QJsonObject data{
        {QStringLiteral("agent_id"), created.task.id},
        {QStringLiteral("task_id"), created.task.id},
        {QStringLiteral("description"), description},
        {QStringLiteral("subagent_type"), profile.type},
        {QStringLiteral("tools_override"), QJsonArray::fromStringList(profile.tools)},
        {QStringLiteral("background"), background},
        {QStringLiteral("custom_agent"), profile.customAgent},
        {QStringLiteral("environment"), environment},
        {QStringLiteral("accepted"), true},
    };
    if (!worktreePath.isEmpty()) {
        data.insert(QStringLiteral("workspace_root"), worktreePath);
        data.insert(QStringLiteral("worktree"), true);
    }
    if (!childConversation.isEmpty()) {
        data.insert(QStringLiteral("conversation_id"), childConversation);
        data.insert(QStringLiteral("child_conversation_id"), childConversation);
    }
    if (!resume.isEmpty())
        data.insert(QStringLiteral("resume_agent_id"), resume);
    return ToolResult::success(data, 202);
}
