#include "core/tools/shell/terminalexecutetool.h"

#include "core/tasks/taskmanager.h"
#include "core/tools/tooljsonschema.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>

#include <memory>

namespace {
constexpr int kHandOverPollMs = 50;

// One createTask call carried to the task manager's thread. The caller may
// give up (cancelled, past its deadline) only while the call has not run, so
// a task is never created behind the back of a call that reported failure.
struct HandOver {
    QMutex mutex;
    bool abandoned = false;
    bool done = false;
    TaskCreateResult result;
    QSemaphore ready;
};
}

ToolDefinition TerminalExecuteTool::definition() const
{
    ToolDefinition d;
    d.name = QStringLiteral("terminal.execute");
    d.description = QStringLiteral("Run a shell command asynchronously inside the workspace (returns task_id)");
    d.version = 1;
    d.category = QStringLiteral("terminal");
    QJsonObject env{{QStringLiteral("type"), QStringLiteral("object")},
                    {QStringLiteral("description"),
                     QStringLiteral("Environment variable overrides merged with the process environment")},
                    {QStringLiteral("additionalProperties"), ToolJsonSchema::stringProp(QString())}};
    d.inputSchema = ToolJsonSchema::objectSchema(
        {
            {QStringLiteral("command"), ToolJsonSchema::stringProp(QStringLiteral("Shell command to run"))},
            {QStringLiteral("cwd"),
             ToolJsonSchema::stringProp(QStringLiteral("Working directory inside the workspace. Default: ."))},
            {QStringLiteral("timeout_ms"),
             ToolJsonSchema::integerProp(QStringLiteral("Child process timeout in milliseconds"), 100, kMaxTimeoutMs,
                                         true)},
            {QStringLiteral("stdin"),
             ToolJsonSchema::stringProp(QStringLiteral("Bytes written to the child stdin before close"))},
            {QStringLiteral("env"), env},
            {QStringLiteral("allow_prefixes"),
             ToolJsonSchema::arrayProp(ToolJsonSchema::stringProp(QString()),
                                       QStringLiteral("Optional allowlist: command must start with one prefix"))},
        },
        {QStringLiteral("command")}, true);
    d.outputSchema = QJsonObject();
    d.requiredPermissions = {QStringLiteral("terminal.execute")};
    d.effects = ToolEffect::RunsCommands;
    d.capabilities = {QStringLiteral("execute")};
    d.defaultTimeoutMs = 5000;
    d.supportsCancellation = false;
    return d;
}

std::optional<ToolShellCall> TerminalExecuteTool::shellCall(const QJsonObject &args) const
{
    ToolShellCall call;
    call.command = args.value(QStringLiteral("command")).toString();
    const QJsonValue cwd = args.value(QStringLiteral("cwd"));
    call.workingDirectory = cwd.isString() ? cwd.toString() : QString();
    call.extras = CommandExtras::fromArguments(args);
    return call;
}

ToolResult TerminalExecuteTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult stopped;
    if (toolShouldAbort(ctx, &stopped))
        return stopped;
    if (!m_tasks)
        return ToolResult::fail(500, QStringLiteral("terminal_unavailable"),
                                QStringLiteral("Task manager unavailable"));

    TaskCreateRequest request;
    request.type = QStringLiteral("terminal");
    request.input = args;
    request.conversationId = ctx.conversationId;
    request.taskId = ctx.taskId;
    request.approvedCommand = ctx.approvedCommand;
    // The manager's thread has no client bound: the call's folder goes along.
    request.clientRoot = ctx.clientRoot;
    request.client = ctx.client;
    if (!args.contains(QStringLiteral("timeout_ms"))) {
        const qint64 remaining = ctx.remainingMs();
        if (ctx.deadlineMs > 0 && remaining > 0)
            request.input.insert(QStringLiteral("timeout_ms"), int(qMin<qint64>(remaining, kMaxTimeoutMs)));
    }

    TaskCreateResult created;
    if (QThread::currentThread() == m_tasks->thread()) {
        created = m_tasks->createTask(request);
    } else {
        // The task manager's table belongs to its own thread.
        auto handOver = std::make_shared<HandOver>();
        QMetaObject::invokeMethod(m_tasks, [tasks = m_tasks, request, handOver] {
            QMutexLocker lock(&handOver->mutex);
            if (handOver->abandoned)
                return;
            handOver->result = tasks->createTask(request);
            handOver->done = true;
            handOver->ready.release();
        }, Qt::QueuedConnection);
        while (!handOver->ready.tryAcquire(1, kHandOverPollMs)) {
            if (!ctx.isCancelled() && !ctx.isTimedOut())
                continue;
            QMutexLocker lock(&handOver->mutex);
            if (handOver->done)
                break;
            handOver->abandoned = true;
            lock.unlock();
            (void)toolShouldAbort(ctx, &stopped);
            return stopped;
        }
        QMutexLocker lock(&handOver->mutex);
        created = handOver->result;
    }

    if (!created.ok)
        return ToolResult::fail(created.code.startsWith(QLatin1String("permission_")) ? 403 : 400, created.code,
                                created.message);
    QJsonObject data = created.task.toJson();
    data.insert(QStringLiteral("accepted"), true);
    data.insert(QStringLiteral("task_id"), created.task.id);
    return ToolResult::success(data, 202);
}
