#pragma once

#include "core/tools/tooldefinition.h"

#include <QDeadlineTimer>
#include <QObject>

#include <functional>

class QEventLoop;

// A nested event loop on the calling thread that a tool waits in for network
// work: it ends when the caller's condition holds, when its time is up or
// when the call is cancelled, whichever comes first. Whatever the caller
// waits for wakes it through wake(); the call's cancellation token has no
// signal, so it is polled between short turns.
class RivodeNestedWait final : public QObject {
public:
    enum class End { Done, TimedOut, Cancelled };

    // The wait rule of the network tools: with no deadline (or one already
    // passed) `noDeadlineMs`, otherwise the time left, raised to `floorMs`.
    [[nodiscard]] static int budgetMs(const ToolExecutionContext &ctx, int noDeadlineMs, int floorMs);

    // The budget runs from construction and covers every run() of the object.
    RivodeNestedWait(const ToolExecutionContext &ctx, int budgetMs);

    [[nodiscard]] End run(const std::function<bool()> &done);
    void wake();

private:
    const ToolExecutionContext &m_ctx;
    QDeadlineTimer m_deadline;
    QEventLoop *m_loop = nullptr;
};
