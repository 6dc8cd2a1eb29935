/*
 * Turns the git service's asynchronous jobs into blocking calls that respect a deadline and
 * cancellation. A write tool passes stopsBeforeStart(), then runJob() starts the job on the
 * service's thread and spins a local event loop until there is an outcome, and failedJob() words
 * one that is not a success. The two sides meet only in a JobWait, kept alive by shared ownership
 * and guarded by its mutex.
 */
#include "core/tools/git/gittoolsupport.h"

#include <QEventLoop>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <limits>
#include <memory>

namespace {

constexpr int kRefreshMs = 20000;
// A cancel raises no event in the waiting loop, so it is noticed at the next poll, about 50 ms
// later at most.
constexpr int kCancelPollMs = 50;

// Shared by the waiting call and the job's completion, which runs on the git
// service's thread and may come long after the call gave up.
struct JobWait {
    QMutex mutex;
    QEventLoop *loop = nullptr; // null once no one waits
    bool done = false;
    bool ok = false;
    QString summary;
};

} // namespace

namespace GitToolSupport {

bool stopsBeforeStart(const ToolExecutionContext &ctx, const GitService *git, ToolResult *result)
{
    // Filled locally first, so *result stays untouched unless the call must stop.
    ToolResult stopped;
    if (toolShouldAbort(ctx, &stopped)) {
        *result = stopped;
        return true;
    }
    if (!git) {
        *result = ToolResult::fail(500, QStringLiteral("git_unavailable"), QStringLiteral("Git service missing"));
        return true;
    }
    return false;
}

int refreshBudgetMs(const ToolExecutionContext &ctx)
{
    // Negative means either no deadline, which gets the full 20 s, or one already past, which gets
    // 0. Otherwise the smaller value wins: 5000 left gives 5000, 60000 left gives 20000.
    const qint64 remaining = ctx.remainingMs();
    if (remaining < 0)
        return ctx.deadlineMs > 0 ? 0 : kRefreshMs;
    return int(qMin<qint64>(remaining, kRefreshMs));
}

JobOutcome runJob(GitService *git, const ToolExecutionContext &ctx, const JobStart &start)
{
    auto wait = std::make_shared<JobWait>();
    const GitService::Completion done = [wait](bool ok, const QString &summary) {
        QMutexLocker lock(&wait->mutex);
        // Should the completion be called twice, the first outcome stands.
        if (wait->done)
            return;
        wait->done = true;
        wait->ok = ok;
        wait->summary = summary;
        // Posting is safe from any thread while the loop lives, and the
        // waiting side clears the pointer under this lock before it goes.
        if (wait->loop)
            QMetaObject::invokeMethod(wait->loop, &QEventLoop::quit, Qt::QueuedConnection);
    };

    QEventLoop loop;
    {
        QMutexLocker lock(&wait->mutex);
        wait->loop = &loop;
    }
    // The job queue belongs to the git service's thread and has no lock.
    if (QThread::currentThread() == git->thread())
        start(git, done);
    else
        QMetaObject::invokeMethod(git, [git, start, done] { start(git, done); }, Qt::QueuedConnection);

    // Without a deadline this timer never starts, and only the completion or a cancel ends the
    // wait. The time left is clamped to what an int can hold; 0 fires as soon as the loop runs.
    QTimer deadline;
    deadline.setSingleShot(true);
    // Qt's default coarse timer may be off by 5% either way. Firing early would spend the single
    // shot while isTimedOut() is still false, leaving the deadline to the poll.
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (ctx.deadlineMs > 0)
        deadline.start(int(qBound(qint64(0), ctx.remainingMs(), qint64(std::numeric_limits<int>::max()))));
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&loop, &ctx] {
        if (ctx.isCancelled() || ctx.isTimedOut())
            loop.quit();
    });
    poll.start(kCancelPollMs);

    for (;;) {
        {
            QMutexLocker lock(&wait->mutex);
            // done is tested first, so a job that finished just as the call was cancelled or ran
            // out of time still reports its real outcome.
            if (wait->done || ctx.isCancelled() || ctx.isTimedOut()) {
                wait->loop = nullptr;
                JobOutcome outcome;
                if (wait->done) {
                    outcome.ok = wait->ok;
                    outcome.summary = wait->summary;
                } else {
                    outcome.state = ctx.isCancelled() ? JobOutcome::State::Cancelled : JobOutcome::State::TimedOut;
                }
                return outcome;
            }
        }
        // A completion that lands between the unlock and this call is not lost: its quit is a
        // queued event, delivered once the loop runs, whereas a direct quit() before exec() would
        // do nothing. Returning from exec() is only a cue to check again.
        loop.exec();
    }
}

ToolResult failedJob(const JobOutcome &outcome, const QString &what)
{
    switch (outcome.state) {
    case JobOutcome::State::Cancelled:
        return ToolResult::fail(
            499, makeToolError(QStringLiteral("cancelled"),
                               QStringLiteral("Tool execution was cancelled; the %1 already handed to git goes on.")
                                   .arg(what),
                               QStringLiteral("cancelled"), {}, false));
    case JobOutcome::State::TimedOut:
        return ToolResult::fail(
            504, makeToolError(QStringLiteral("timeout"),
                               QStringLiteral("The %1 did not finish in time; it goes on in the background (it may be "
                                              "waiting for credentials), and its outcome will show in git.status.")
                                   .arg(what),
                               QStringLiteral("timeout"), {}, false));
    case JobOutcome::State::Finished:
        break;
    }
    // Reached when git ran the job and reported failure. A blank summary is replaced, so "push"
    // gives "The push failed."
    const QString summary = outcome.summary.trimmed();
    return ToolResult::fail(400, QStringLiteral("git_failed"),
                            summary.isEmpty() ? QStringLiteral("The %1 failed.").arg(what) : summary);
}

} // namespace GitToolSupport
