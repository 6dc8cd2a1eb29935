#pragma once

#include "core/tasks/taskrecord.h"
#include "core/tools/tooldefinition.h"

#include <QJsonObject>
#include <QString>

#include <functional>

class AgentSessionService;
class QObject;
class TaskManager;

// What the agent tools (Task, CreateAgent, SendToTask and the status, stop
// and transcript tools) share: the hand-over to the thread that owns the task
// manager and the session service, the caller of a call for the task
// manager's scoped lookups, and which conversations a run's agents work in.
namespace RivodeAgents {

// What a started agent may do, declared by the tools that start one: the mode
// policy refuses them where the agent itself would be refused.
inline constexpr ToolEffects kStarterEffects =
    ToolEffects(ToolEffect::WritesFiles) | ToolEffect::RunsCommands | ToolEffect::ReachesNetwork;

// The object on whose thread the tools call both services: the session
// service when there is one, else the task manager. Null when both are.
[[nodiscard]] QObject *ownerOf(AgentSessionService *sessions, TaskManager *tasks);

// Runs `work` on `owner`'s thread: inline when the caller is already there,
// otherwise handed over while the caller waits. The caller gives up only
// while the work has not begun (the call was cancelled, or its deadline and a
// grace after it have passed); work once begun runs to its end before this
// returns. False when it gave up and `work` never ran.
[[nodiscard]] bool runOnOwnerThread(QObject *owner, const ToolExecutionContext &ctx,
                                    const std::function<void()> &work);

// The failure of a call that gave up waiting for the owner's thread.
[[nodiscard]] ToolResult handOverStopped(const ToolExecutionContext &ctx);

// The caller the task manager's scoped lookups take: the run's conversation
// and task as the engine set them for the call, never from the arguments. A
// call without a scope reaches no task.
[[nodiscard]] TaskCaller callerOf(const ToolExecutionContext &ctx);

// Whether one of the caller's agents works in `conversation`: a sub-agent
// conversation of the caller's conversation, or the conversation of a task
// the caller started. On the owner's thread.
[[nodiscard]] bool agentWorksIn(AgentSessionService *sessions, TaskManager *tasks, const TaskCaller &caller,
                                const QString &conversation);

// The conversation an agent task works in: the one bound to it while it
// runs, else the one its input names. Empty when neither. On the owner's
// thread.
[[nodiscard]] QString conversationOfTask(AgentSessionService *sessions, const TaskRecord &task);

} // namespace RivodeAgents
