#pragma once

#include "core/git/gitservice.h"
#include "core/tools/tooldefinition.h"

#include <functional>

// What the git tools share: the checks every call begins with, and the wait
// for a job handed to the git service's queue.
namespace GitToolSupport {

// The call's own checks before it touches git: cancelled, past its
// deadline, or no git service. True with *result filled when it must stop.
[[nodiscard]] bool stopsBeforeStart(const ToolExecutionContext &ctx, const GitService *git, ToolResult *result);

// The longest a refresh may take in a call: 20 s, less when the call's
// deadline comes sooner.
[[nodiscard]] int refreshBudgetMs(const ToolExecutionContext &ctx);

struct JobOutcome {
    enum class State { Finished, TimedOut, Cancelled };
    State state = State::Finished;
    bool ok = false;
    QString summary;
};

// Issues a job through `start` (which passes the completion it is given to a
// GitService operation) on the git service's thread, and waits on the
// calling thread in a local loop until the completion arrives, the call's
// deadline passes or the call is cancelled. A job given up on runs on; its
// completion, when it comes, finds no one waiting.
using JobStart = std::function<void(GitService *git, const GitService::Completion &done)>;
[[nodiscard]] JobOutcome runJob(GitService *git, const ToolExecutionContext &ctx, const JobStart &start);

// The tool result of a job that did not report success.
[[nodiscard]] ToolResult failedJob(const JobOutcome &outcome, const QString &what);

} // namespace GitToolSupport
