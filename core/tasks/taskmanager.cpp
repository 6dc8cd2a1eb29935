#include "core/tasks/taskmanager.h"

#include "core/prefs/commandcoverage.h"

#include "core/tasks/agenttaskrunner.h"
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/shell/terminalexecutor.h"
#include "core/workspace/conversationworkspace.h"
#include "core/workspace/workspaceservice.h"

#include <QDateTime>
#include <QDir>
#include <QTimer>
#include <QUuid>

namespace {
QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A key is looked up within its caller's own keys; a NUL never ends a
// caller's name early, as no root holds one.
QString idempotencyIndexKey(const QString &scope, const QString &key)
{
    return scope.isEmpty() ? key : scope + QChar(u'\0') + QChar(u'\0') + key;
}

TaskCreateResult refused(const QString &code, const QString &message)
{
    TaskCreateResult r;
    r.code = code;
    r.message = message;
    return r;
}

TaskActionResult notFound()
{
    TaskActionResult r;
    r.code = QStringLiteral("task_not_found");
    r.message = QStringLiteral("Task not found");
    return r;
}

TaskActionResult found(const TaskRecord &record)
{
    TaskActionResult r;
    r.ok = true;
    r.task = record;
    return r;
}

QString parentTaskId(const TaskRecord &record)
{
    return record.input.value(QStringLiteral("parent_task_id")).toString().trimmed();
}
}

TaskManager::TaskManager(EventBus *bus, PermissionEngine *permissions, WorkspaceService *workspace,
                         TerminalExecutor *terminal, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_permissions(permissions)
    , m_workspace(workspace)
    , m_terminal(terminal)
{
    qRegisterMetaType<TaskRecord>();
    if (m_terminal) {
        connect(m_terminal, &TerminalExecutor::output, this, &TaskManager::onTerminalOutput);
        connect(m_terminal, &TerminalExecutor::finished, this, &TaskManager::onTerminalFinished);
        connect(m_terminal, &TerminalExecutor::outputTruncated, this,
                [this](const QString &taskId) { m_truncatedOutputs.insert(taskId); });
    }
}

void TaskManager::setAgentEngine(AgentTaskRunner *engine)
{
    if (m_agent == engine)
        return;
    if (m_agent)
        disconnect(m_agent, nullptr, this, nullptr);
    m_agent = engine;
    if (m_agent)
        connect(m_agent, &AgentTaskRunner::finished, this, &TaskManager::onAgentFinished);
}

TaskCreateResult TaskManager::createTask(const TaskCreateRequest &request)
{
    // A client's task, or one started by a client's run, works in that
    // client's folder and is judged by its grants, here and when it runs.
    QString clientRoot = request.clientRoot.isEmpty()
        ? ConversationWorkspaces::instance()->clientRootFor(request.taskId)
        : QDir::cleanPath(request.clientRoot);
    const ConversationWorkspaceScope clientScope(ConversationWorkspaceScope::currentConversationId(), clientRoot);
    const QString type = request.type.trimmed().toLower();
    if (type != QLatin1String("echo") && type != QLatin1String("sleep") && type != QLatin1String("terminal")
        && type != QLatin1String("agent"))
        return refused(QStringLiteral("unsupported_task_type"),
                       QStringLiteral("Supported types: echo, sleep, terminal, agent"));

    if (type == QLatin1String("agent")) {
        if (!m_agent || !m_workspace)
            return refused(QStringLiteral("agent_unavailable"), QStringLiteral("Agent runtime is not configured"));
        if (!m_workspace->isOpen())
            return refused(QStringLiteral("workspace_required"),
                           QStringLiteral("Open a workspace before running agent tasks"));
        QString code;
        QString message;
        if (!m_agent->validateInput(request.input, &code, &message))
            return refused(code, message);
    } else if (type == QLatin1String("terminal")) {
        if (!m_permissions || !m_workspace || !m_terminal)
            return refused(QStringLiteral("terminal_unavailable"),
                           QStringLiteral("Terminal runtime is not configured"));
        // The user's "once" records no grant: the approval of this exact
        // command is what lets the task run.
        const QJsonValue givenCwd = request.input.value(QStringLiteral("cwd"));
        const bool approved = !request.approvedCommand.isEmpty()
            && approvalKey(request.input.value(QStringLiteral("command")).toString(),
                           givenCwd.isString() ? givenCwd.toString() : QString())
                == request.approvedCommand;
        if (!approved) {
            const PermissionCheckResult check = m_permissions->check(
                QStringLiteral("terminal.execute"), PermissionScope{request.conversationId, request.taskId});
            if (!check.allowed)
                return refused(check.reason == QLatin1String("requires_ask")
                                   ? QStringLiteral("permission_requires_ask")
                                   : QStringLiteral("permission_denied"),
                               QStringLiteral("Permission 'terminal.execute' is not allowed (%1)").arg(check.reason));
        }
        if (!m_workspace->isOpen())
            return refused(QStringLiteral("workspace_required"),
                           QStringLiteral("Open a workspace before running terminal commands"));
        if (request.input.value(QStringLiteral("command")).toString().trimmed().isEmpty())
            return refused(QStringLiteral("invalid_input"), QStringLiteral("command is required"));
        const QJsonValue cwd = request.input.value(QStringLiteral("cwd"));
        const PathResolveResult resolved = m_workspace->resolvePath(
            cwd.isString() ? cwd.toString() : QStringLiteral("."), PathAccess::Write);
        if (!resolved.ok)
            return refused(resolved.code, resolved.message);
    }

    if (!request.idempotencyKey.isEmpty()) {
        const auto known = m_idempotencyIndex.constFind(idempotencyIndexKey(request.idempotencyScope, request.idempotencyKey));
        if (known != m_idempotencyIndex.constEnd()) {
            const auto task = m_tasks.constFind(known.value());
            if (task != m_tasks.constEnd()) {
                TaskCreateResult r;
                r.ok = true;
                r.replayed = true;
                r.task = task.value();
                return r;
            }
        }
    }

    TaskRecord record;
    record.id = newUuid();
    record.type = type;
    record.status = TaskStatus::Queued;
    record.input = request.input;
    record.requestId = request.requestId.isEmpty() ? newUuid() : request.requestId;
    record.idempotencyKey = request.idempotencyKey;
    record.idempotencyScope = request.idempotencyScope;
    record.creatorConversationId = request.conversationId.trimmed();
    record.creatorTaskId = request.taskId.trimmed();
    record.client = request.client;
    record.createdAtMs = QDateTime::currentMSecsSinceEpoch();
    record.updatedAtMs = record.createdAtMs;

    m_tasks.insert(record.id, record);
    m_taskOrder.append(record.id);
    ConversationWorkspaces::instance()->setTaskClientRoot(record.id, clientRoot);
    if (!record.idempotencyKey.isEmpty())
        m_idempotencyIndex.insert(idempotencyIndexKey(record.idempotencyScope, record.idempotencyKey), record.id);
    evictFinished();

    publish(QStringLiteral("task.created"), record);
    emit taskUpdated(record);
    scheduleExecution(record.id);

    TaskCreateResult r;
    r.ok = true;
    r.task = record;
    return r;
}

// A finished task is still needed while the parent that started it runs: the
// parent reads its result, cancels through it and may replay its key. A run
// that waits for a task reads it by id alone, whatever its input says.
bool TaskManager::stillNeeded(const TaskRecord &record) const
{
    if (!isTerminalStatus(record.status))
        return true;
    if (m_agent && m_agent->waitsForTask(record.id))
        return true;
    const QString parent = parentTaskId(record);
    if (parent.isEmpty())
        return false;
    const auto it = m_tasks.constFind(parent);
    return it != m_tasks.constEnd() && !isTerminalStatus(it->status);
}

// Drops the oldest tasks that nothing needs any more until the table is back
// at its limit; while every task is live the table grows past it instead.
void TaskManager::evictFinished()
{
    int index = 0;
    while (m_taskOrder.size() > kTableLimit && index < m_taskOrder.size()) {
        const QString id = m_taskOrder.at(index);
        const auto it = m_tasks.constFind(id);
        if (it != m_tasks.constEnd() && stillNeeded(it.value())) {
            ++index;
            continue;
        }
        if (it != m_tasks.constEnd()) {
            const QString key = idempotencyIndexKey(it->idempotencyScope, it->idempotencyKey);
            if (!it->idempotencyKey.isEmpty() && m_idempotencyIndex.value(key) == id)
                m_idempotencyIndex.remove(key);
            m_tasks.erase(it);
        }
        m_taskOrder.removeAt(index);
        ConversationWorkspaces::instance()->setTaskClientRoot(id, QString());
        m_stdoutBuffers.remove(id);
        m_stderrBuffers.remove(id);
    }
}

TaskActionResult TaskManager::getTask(const QString &id) const
{
    const auto it = m_tasks.constFind(id);
    return it == m_tasks.constEnd() ? notFound() : found(it.value());
}

QList<TaskRecord> TaskManager::listTasks(int limit) const
{
    QList<TaskRecord> out;
    for (auto it = m_taskOrder.crbegin(); it != m_taskOrder.crend() && out.size() < limit; ++it) {
        const auto task = m_tasks.constFind(*it);
        if (task != m_tasks.constEnd())
            out.append(task.value());
    }
    return out;
}

TaskActionResult TaskManager::getTask(const QString &id, const TaskCaller &caller) const
{
    const auto it = m_tasks.constFind(id);
    return it == m_tasks.constEnd() || !caller.started(it.value()) ? notFound() : found(it.value());
}

QList<TaskRecord> TaskManager::listTasks(int limit, const TaskCaller &caller) const
{
    QList<TaskRecord> out;
    for (auto it = m_taskOrder.crbegin(); it != m_taskOrder.crend() && out.size() < limit; ++it) {
        const auto task = m_tasks.constFind(*it);
        if (task != m_tasks.constEnd() && caller.started(task.value()))
            out.append(task.value());
    }
    return out;
}

TaskActionResult TaskManager::cancelTask(const QString &id, const TaskCaller &caller)
{
    if (!getTask(id, caller).ok)
        return notFound();
    return cancelTask(id);
}

TaskActionResult TaskManager::cancelTask(const QString &id)
{
    TaskRecord *record = mutableTask(id);
    if (!record)
        return notFound();
    if (isTerminalStatus(record->status))
        return found(*record);

    record->cancelRequested = true;
    touch(*record);
    if (record->status == TaskStatus::Queued) {
        finishCancelled(id);
        return getTask(id);
    }

    const QString type = record->type;
    if (type == QLatin1String("terminal") && m_terminal)
        m_terminal->cancel(id);
    else if (type == QLatin1String("agent") && m_agent)
        m_agent->cancel(id);

    // The runner may have reported already, or its handlers changed the table.
    const TaskActionResult current = getTask(id);
    if (current.ok)
        emit taskUpdated(current.task);
    return current;
}

int TaskManager::cancelChildrenOf(const QString &parentId)
{
    const QString parent = parentId.trimmed();
    if (parent.isEmpty())
        return 0;
    QStringList children;
    for (auto it = m_tasks.constBegin(); it != m_tasks.constEnd(); ++it) {
        if (!isTerminalStatus(it->status) && parentTaskId(it.value()) == parent)
            children.append(it.key());
    }
    for (const QString &child : std::as_const(children))
        cancelTask(child);
    return int(children.size());
}

TaskStats TaskManager::stats() const
{
    TaskStats s;
    for (const TaskRecord &record : m_tasks) {
        switch (record.status) {
        case TaskStatus::Queued:
            ++s.queued;
            break;
        case TaskStatus::Running:
            ++s.running;
            break;
        case TaskStatus::Completed:
            ++s.completed;
            break;
        case TaskStatus::Failed:
            ++s.failed;
            break;
        case TaskStatus::Cancelled:
            ++s.cancelled;
            break;
        }
    }
    s.total = int(m_tasks.size());
    return s;
}

void TaskManager::publish(const QString &type, const TaskRecord &record, const QJsonObject &payload)
{
    if (!m_bus)
        return;
    QJsonObject body = payload;
    body.insert(QStringLiteral("status"), taskStatusToString(record.status));
    body.insert(QStringLiteral("type"), record.type);
    m_bus->publish(type, record.id, body);
}

TaskRecord *TaskManager::mutableTask(const QString &id)
{
    const auto it = m_tasks.find(id);
    return it == m_tasks.end() ? nullptr : &it.value();
}

void TaskManager::touch(TaskRecord &record)
{
    record.updatedAtMs = QDateTime::currentMSecsSinceEpoch();
}

void TaskManager::setStatus(TaskRecord &record, TaskStatus status)
{
    record.status = status;
    touch(record);
}

bool TaskManager::isTerminalStatus(TaskStatus status)
{
    return status == TaskStatus::Completed || status == TaskStatus::Failed || status == TaskStatus::Cancelled;
}

void TaskManager::finishCompleted(const QString &id, const QJsonObject &result)
{
    TaskRecord *record = mutableTask(id);
    if (!record || isTerminalStatus(record->status))
        return;
    record->result = result;
    record->error.clear();
    setStatus(*record, TaskStatus::Completed);
    const TaskRecord copy = *record;
    maybeEnqueueBackgroundNotification(copy, QStringLiteral("completed"));
    publish(QStringLiteral("task.completed"), copy, QJsonObject{{QStringLiteral("result"), result}});
    emit taskUpdated(copy);
}

void TaskManager::finishFailed(const QString &id, const QString &error)
{
    TaskRecord *record = mutableTask(id);
    if (!record || isTerminalStatus(record->status))
        return;
    record->error = error;
    setStatus(*record, TaskStatus::Failed);
    const TaskRecord copy = *record;
    maybeEnqueueBackgroundNotification(copy, QStringLiteral("failed"));
    publish(QStringLiteral("task.failed"), copy, QJsonObject{{QStringLiteral("error"), error}});
    emit taskUpdated(copy);
}

void TaskManager::finishCancelled(const QString &id)
{
    TaskRecord *record = mutableTask(id);
    if (!record || isTerminalStatus(record->status))
        return;
    record->cancelRequested = true;
    setStatus(*record, TaskStatus::Cancelled);
    const TaskRecord copy = *record;
    maybeEnqueueBackgroundNotification(copy, QStringLiteral("cancelled"));
    publish(QStringLiteral("task.cancelled"), copy);
    emit taskUpdated(copy);
}

void TaskManager::scheduleExecution(const QString &id)
{
    QTimer::singleShot(0, this, [this, id] { startTask(id); });
}

void TaskManager::startTask(const QString &id)
{
    TaskRecord *record = mutableTask(id);
    if (!record || isTerminalStatus(record->status))
        return;
    if (record->cancelRequested) {
        finishCancelled(id);
        return;
    }
    setStatus(*record, TaskStatus::Running);
    const TaskRecord copy = *record;
    publish(QStringLiteral("task.started"), copy);
    emit taskUpdated(copy);

    if (copy.type == QLatin1String("echo"))
        runEcho(id);
    else if (copy.type == QLatin1String("sleep"))
        runSleep(id);
    else if (copy.type == QLatin1String("terminal"))
        runTerminal(id);
    else if (copy.type == QLatin1String("agent"))
        runAgent(id);
}
