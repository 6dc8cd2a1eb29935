/*
 * Waits for an agent task or a shell session to end, or for a given time to pass. execute() first
 * looks the id up as a task and, if it is one, polls its record until it ends, the wait runs out
 * or the call is stopped. An id that is not one of the caller's tasks goes on to the shell session
 * service, which does its own waiting. Task lookups are carried to the task manager's thread by
 * findTask(), and a stopped call ends through stoppedResult().
 */
#include "core/tools/rivode/rivodeawaittool.h"

#include "core/events/eventbus.h"
#include "core/shell/shellsessionservice.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/rivode/rivodeagentsupport.h"
#include "core/tools/rivode/rivodeshelltool.h"
#include "core/tools/rivode/rivodetools.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace {

constexpr int kDefaultWaitMs = 30000;
// Longest pause between two looks at a task, so its end is noticed about this much late at worst,
// plus the time of the lookup.
constexpr int kPollStepMs = 150;
// How often a caller waiting for a lookup checks whether its own call was stopped.
constexpr int kHandOverPollMs = 50;

// The requested wait in milliseconds, still signed. 1500.9 gives 1500 and -0.5 gives 0; a missing
// key or a value that is not a number, such as the string "500", gives the default of 30000.
int waitOf(const QJsonObject &args)
{
    const QString key = QStringLiteral("block_until_ms");
    if (!args.contains(key))
        return kDefaultWaitMs;
    const QJsonValue value = args.value(key);
    if (!value.isDouble())
        return kDefaultWaitMs;
    const double number = std::trunc(value.toDouble());
    // Must come before the range checks: comparisons with NaN are false, so it would slip through
    // both to the cast.
    if (std::isnan(number))
        return kDefaultWaitMs;
    // Converting a double outside int's range is undefined, so such values are pinned to the
    // nearest limit first; 1e12 becomes the largest int.
    if (number >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (number <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(number);
}

bool hasEnded(TaskStatus status)
{
    return status == TaskStatus::Completed || status == TaskStatus::Failed || status == TaskStatus::Cancelled;
}

// One lookup carried to the task manager's thread, whose table it reads. The
// caller gives up when its call is stopped, so a busy or finished thread
// never holds it for ever.
struct Lookup {
    // Held by the task manager's thread for the whole lookup, so a caller that gives up either
    // gets in before the lookup starts or waits until its result is stored.
    QMutex mutex;
    bool abandoned = false;
    TaskActionResult result;
    QSemaphore ready;
};

// The caller's task as the task manager holds it now; nothing when there is
// none or it is another conversation's, and `stopped` set when the call was
// stopped before the answer came.
std::optional<TaskRecord> findTask(TaskManager *tasks, const QString &id, const ToolExecutionContext &ctx,
                                   bool *stopped)
{
    *stopped = false;
    const TaskCaller caller = RivodeAgents::callerOf(ctx);
    TaskActionResult found;
    // A queued call to the current thread could not run while this function blocks on the
    // semaphore, so here the lookup is made directly.
    if (QThread::currentThread() == tasks->thread()) {
        found = tasks->getTask(id, caller);
    } else {
        // Shared ownership, because the queued call may run after the caller has given up and
        // returned.
        auto lookup = std::make_shared<Lookup>();
        QMetaObject::invokeMethod(
            tasks,
            [tasks, id, caller, lookup] {
                QMutexLocker lock(&lookup->mutex);
                if (lookup->abandoned)
                    return;
                lookup->result = tasks->getTask(id, caller);
                lookup->ready.release();
            },
            Qt::QueuedConnection);
        while (!lookup->ready.tryAcquire(1, kHandOverPollMs)) {
            // Lateness counts here as well as cancellation, with no grace after the deadline.
            if (!ctx.isCancelled() && !ctx.isTimedOut())
                continue;
            QMutexLocker lock(&lookup->mutex);
            // The answer may have arrived between the timed-out acquire and the lock; it is then
            // used rather than thrown away.
            if (lookup->ready.tryAcquire(1))
                break;
            lookup->abandoned = true;
            *stopped = true;
            return std::nullopt;
        }
        // The semaphore was released after the result was written, so it is complete here and no
        // longer changes.
        found = lookup->result;
    }
    if (!found.ok)
        return std::nullopt;
    return found.task;
}

// The answer for a stopped call. toolShouldAbort() supplies it if the context reports a stop;
// otherwise a plain cancellation is returned, so the result is always a failure.
ToolResult stoppedResult(const ToolExecutionContext &ctx)
{
    ToolResult result;
    if (!toolShouldAbort(ctx, &result))
        result = ToolResult::fail(499, QStringLiteral("cancelled"), QStringLiteral("Tool execution was cancelled"));
    return result;
}

} // namespace

RivodeAwaitTool::RivodeAwaitTool(ShellSessionService *shellSessions, TaskManager *taskManager, EventBus *bus)
    : m_shellSessions(shellSessions)
    , m_taskManager(taskManager)
    , m_bus(bus)
{
}

ToolDefinition RivodeAwaitTool::definition() const
{
    return baseDef(QStringLiteral("AWAIT"), {}, {}, QStringLiteral("terminal"), 7140000, true);
}

ToolResult RivodeAwaitTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult result;
    if (toolShouldAbort(ctx, &result))
        return result;
    // "task_id" wins when both are given; "shell_id" counts only if the first is missing, blank or
    // not a string.
    QString id = args.value(QStringLiteral("task_id")).toString().trimmed();
    if (id.isEmpty())
        id = args.value(QStringLiteral("shell_id")).toString().trimmed();
    const QString pattern = args.value(QStringLiteral("pattern")).toString();
    int wait = waitOf(args);
    // With an id a wait of zero is a valid request for the present state; without one there would
    // be nothing to look at or wait for.
    if (wait <= 0 && id.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                QStringLiteral("Must pass a task id or wait for a nonzero duration."));
    // A negative wait with an id becomes 0, a single look. A positive one is cut to the time left:
    // 30000 with 12000 ms remaining becomes 12000. The lower bound of 1 keeps a call that is just
    // out of time from turning into a single look.
    wait = std::max(wait, 0);
    // A call with a deadline (a forwarded one, say) waits no longer than it may run.
    if (wait >= 1 && ctx.deadlineMs > 0)
        wait = int(std::clamp<qint64>(ctx.remainingMs(), 1, wait));

    // Published after the cut above, so listeners see the time this call will really wait. It goes
    // out before the id is looked up, so an unknown id is announced too.
    if (m_bus)
        m_bus->publish(QStringLiteral("agent.await_waiting"), ctx.requestId,
                       {{QStringLiteral("task_id"), id},
                        {QStringLiteral("block_until_ms"), wait},
                        {QStringLiteral("pattern"), pattern},
                        {QStringLiteral("tool"), QStringLiteral("Await")},
                        {QStringLiteral("started_at_ms"), QDateTime::currentMSecsSinceEpoch()}});

    // An id that is no task of the caller's falls through to the shell sessions below, so both
    // kinds share one argument.
    if (!id.isEmpty() && m_taskManager) {
        bool stopped = false;
        std::optional<TaskRecord> task = findTask(m_taskManager, id, ctx, &stopped);
        if (stopped)
            return stoppedResult(ctx);
        if (task) {
            // A pattern is matched against shell output, so for a task it is refused outright
            // instead of being ignored.
            if (!pattern.trimmed().isEmpty())
                return ToolResult::fail(400, QStringLiteral("regex_unsupported"),
                                        QStringLiteral("Regex awaiting is not available for subagents. Run Await "
                                                       "without pattern, or await a shell task id instead."));
            // Reports the record just found without waiting, whatever its state.
            if (wait == 0)
                return ToolResult::success({{QStringLiteral("task_id"), id},
                                            {QStringLiteral("status"), taskStatusToString(task->status)},
                                            {QStringLiteral("complete"), hasEnded(task->status)},
                                            {QStringLiteral("still_running"),
                                             task->status == TaskStatus::Queued || task->status == TaskStatus::Running},
                                            {QStringLiteral("wake_reason"), QStringLiteral("status")},
                                            {QStringLiteral("task"), task->toJson()}});
            QElapsedTimer started;
            started.start();
            const QDeadlineTimer deadline(wait);
            // Each pass looks the task up afresh, checks whether it has ended, then whether the
            // run was cancelled, and only then pauses. A task that had already ended is thus
            // reported without any pause.
            while (!deadline.hasExpired()) {
                task = findTask(m_taskManager, id, ctx, &stopped);
                if (stopped)
                    return stoppedResult(ctx);
                // The record is gone or no longer in the caller's reach, so further waiting could
                // not show its end.
                if (!task)
                    break;
                // Comes before the cancellation check, so a finished task is still reported when
                // the run is cancelled at the same moment.
                if (hasEnded(task->status))
                    return ToolResult::success({{QStringLiteral("task_id"), id},
                                                {QStringLiteral("status"), taskStatusToString(task->status)},
                                                {QStringLiteral("complete"), true},
                                                {QStringLiteral("still_running"), false},
                                                {QStringLiteral("wake_reason"), QStringLiteral("exit")},
                                                {QStringLiteral("runtime_ms"), started.elapsed()},
                                                {QStringLiteral("task"), task->toJson()}});
                // A stopped run ends the wait at the next step.
                if (ctx.isCancelled())
                    return stoppedResult(ctx);
                // A local event loop pauses this call while events for its thread are still
                // delivered; a plain sleep on the task manager's thread would keep queued work
                // there from running.
                QEventLoop loop;
                // With 5000 ms left the pause is 150 ms, with 40 ms left it is 40. At least 1 ms
                // is used because the deadline may pass between the loop's check and this line.
                QTimer::singleShot(int(std::min<qint64>(kPollStepMs, std::max<qint64>(deadline.remainingTime(), 1))),
                                   &loop, &QEventLoop::quit);
                loop.exec();
            }
            // Looks once more so that the reported status is not the one from before the last
            // pause; "unknown" stands for a record that can no longer be found.
            task = findTask(m_taskManager, id, ctx, &stopped);
            if (stopped)
                return stoppedResult(ctx);
            return ToolResult::success(
                {{QStringLiteral("task_id"), id},
                 {QStringLiteral("status"), task ? taskStatusToString(task->status) : QStringLiteral("unknown")},
                 {QStringLiteral("complete"), false},
                 {QStringLiteral("still_running"), true},
                 {QStringLiteral("wake_reason"), QStringLiteral("timeout")},
                 {QStringLiteral("runtime_ms"), started.elapsed()}});
        }
    }

    if (!m_shellSessions)
        return ToolResult::fail(500, QStringLiteral("await_unavailable"), QStringLiteral("Shell session service missing"));
    // One answer for both an unknown session and another conversation's, so the caller cannot tell
    // from it that the id exists elsewhere.
    const ToolResult notFound =
        ToolResult::fail(404, QStringLiteral("not_found"), QStringLiteral("No shell/task with that id"));
    // Another conversation's session answers as an unknown id; once past
    // this check the id is the caller's for good.
    if (!id.isEmpty() && m_shellSessions->snapshot(id, ctx.conversationId, ctx.taskId).id.isEmpty())
        return notFound;
    // An empty id gets here without the ownership check, but only with a wait above zero. The
    // callback lets the wait notice a cancelled run.
    const ShellAwaitOutcome outcome =
        m_shellSessions->awaitSession(id, pattern, wait, [&ctx] { return ctx.isCancelled(); });
    // Still possible after the check above, as the session may have gone in between.
    if (outcome.wakeReason == QLatin1String("not_found"))
        return notFound;
    if (outcome.wakeReason == QLatin1String("invalid"))
        return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                QStringLiteral("Must pass a task id or wait for a nonzero duration."));
    QJsonObject data = ShellSessionService::awaitResultJson(outcome);
    // Cut for the model as Shell's answer is: the whole output is in the
    // output file.
    data.insert(QStringLiteral("stdout"), outcome.session.stdoutText);
    data.insert(QStringLiteral("stderr"), outcome.session.stderrText);
    RivodeShell::compactRecordOutput(&data, outcome.session);
    // The output gathered so far goes along with the failure, so a cancelled wait does not lose
    // it.
    if (ctx.isCancelled()) {
        result = stoppedResult(ctx);
        result.data = data;
        return result;
    }
    return ToolResult::success(data);
}
