/*
 * Carries work from a tool's thread to the thread that owns the agent services and answers whose
 * agents work in which conversation. runOnOwnerThread() queues the work and polls until it is done
 * or may be given up; the lookups below it read service state directly, so callers run them inside
 * such work.
 */
#include "core/tools/rivode/rivodeagentsupport.h"

#include "core/chat/agentsessionservice.h"
#include "core/tasks/taskmanager.h"

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>

#include <limits>
#include <memory>

namespace RivodeAgents {

namespace {

constexpr int kHandOverPollMs = 50;
// A call whose own work (a git worktree, say) outlasted its deadline still
// gets its turn on the owner's thread, which answers in milliseconds unless
// it is stuck or gone.
constexpr qint64 kHandOverGraceMs = 2000;

// Shared by the waiting caller and the queued call, which may be reached after the caller has
// left. Under the mutex exactly one of the two flags is set first, and the other side then
// respects it.
struct HandOver {
    QMutex mutex;
    bool abandoned = false;
    bool started = false;
    QSemaphore done;
};

} // namespace

QObject *ownerOf(AgentSessionService *sessions, TaskManager *tasks)
{
    if (sessions)
        return sessions;
    return tasks;
}

bool runOnOwnerThread(QObject *owner, const ToolExecutionContext &ctx, const std::function<void()> &work)
{
    if (!owner || QThread::currentThread() == owner->thread()) {
        work();
        return true;
    }
    auto handOver = std::make_shared<HandOver>();
    // `work` refers to the caller's frame: it runs only while the caller
    // waits, and never once the caller has given up.
    const std::function<void()> *job = &work;
    QMetaObject::invokeMethod(
        owner,
        [handOver, job] {
            {
                QMutexLocker lock(&handOver->mutex);
                if (handOver->abandoned)
                    return;
                handOver->started = true;
            }
            (*job)();
            handOver->done.release();
        },
        Qt::QueuedConnection);
    // With the deadline 500 ms away the caller waits 2000 ms from now; with 30000 ms left it waits
    // until the deadline itself. Zero means no time limit, so only cancellation ends the wait.
    const qint64 giveUpAt = ctx.deadlineMs > 0
        ? qMax(ctx.deadlineMs, QDateTime::currentMSecsSinceEpoch() + kHandOverGraceMs)
        : 0;
    while (!handOver->done.tryAcquire(1, kHandOverPollMs)) {
        const bool late = giveUpAt > 0 && QDateTime::currentMSecsSinceEpoch() >= giveUpAt;
        if (!ctx.isCancelled() && !late)
            continue;
        // Once the work has started it is using the caller's frame, so neither cancellation nor
        // lateness may end the wait any more.
        QMutexLocker lock(&handOver->mutex);
        if (handOver->started)
            continue;
        handOver->abandoned = true;
        return false;
    }
    return true;
}

ToolResult handOverStopped(const ToolExecutionContext &ctx)
{
    ToolResult result;
    if (toolShouldAbort(ctx, &result))
        return result;
    return ToolResult::fail(408, QStringLiteral("timed_out"), QStringLiteral("Tool execution timed out"));
}

TaskCaller callerOf(const ToolExecutionContext &ctx)
{
    return {ctx.conversationId.trimmed(), ctx.taskId.trimmed()};
}

bool agentWorksIn(AgentSessionService *sessions, TaskManager *tasks, const TaskCaller &caller,
                  const QString &conversation)
{
    if (!sessions || conversation.isEmpty())
        return false;
    // The check for an empty caller conversation keeps a sub-agent record without a parent from
    // matching a call without a scope.
    const ConversationRecord *record = sessions->session(conversation);
    if (record && record->isSubagent && !caller.conversationId.isEmpty()
        && record->parentConversationId == caller.conversationId)
        return true;
    if (!tasks)
        return false;
    // Asks for the largest possible count so that a limit does not hide an older task.
    for (const TaskRecord &task : tasks->listTasks(std::numeric_limits<int>::max(), caller)) {
        if (conversationOfTask(sessions, task) == conversation)
            return true;
    }
    return false;
}

QString conversationOfTask(AgentSessionService *sessions, const TaskRecord &task)
{
    QString conversation = sessions ? sessions->conversationForTask(task.id) : QString();
    if (conversation.isEmpty())
        conversation = task.input.value(QStringLiteral("conversation_id")).toString().trimmed();
    return conversation;
}

} // namespace RivodeAgents
