/*
 * Blocks its caller while the thread goes on handling events. Each round tests the condition, then
 * cancellation, then the time left, and runs a fresh local loop for at most 50 ms; wake() quits
 * that loop so the next test comes at once.
 */
#include "core/tools/rivode/rivodenestedwait.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {
// How often a cancellation is noticed while nothing else happens.
constexpr qint64 kCancelPollMs = 50;
} // namespace

int RivodeNestedWait::budgetMs(const ToolExecutionContext &ctx, int noDeadlineMs, int floorMs)
{
    const qint64 remaining = ctx.remainingMs();
    if (remaining <= 0)
        return noDeadlineMs;
    // With a floor of 1000, 300 ms left becomes 1000 and 5000 stays 5000.
    return static_cast<int>(std::clamp<qint64>(remaining, floorMs, std::numeric_limits<int>::max()));
}

// A negative budget becomes 0, since QDeadlineTimer reads -1 as never expiring.
RivodeNestedWait::RivodeNestedWait(const ToolExecutionContext &ctx, int budgetMs)
    : m_ctx(ctx)
    , m_deadline(std::max(budgetMs, 0))
{
}

RivodeNestedWait::End RivodeNestedWait::run(const std::function<bool()> &done)
{
    for (;;) {
        // Tested first, so work that finishes just as time runs out still counts as Done.
        if (done())
            return End::Done;
        if (m_ctx.isCancelled())
            return End::Cancelled;
        const qint64 left = m_deadline.remainingTime();
        if (left == 0)
            return End::TimedOut;
        QEventLoop loop;
        QTimer slice;
        slice.setSingleShot(true);
        connect(&slice, &QTimer::timeout, &loop, &QEventLoop::quit);
        slice.start(static_cast<int>(std::min(left, kCancelPollMs)));
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }
}

void RivodeNestedWait::wake()
{
    if (m_loop)
        m_loop->quit();
}
