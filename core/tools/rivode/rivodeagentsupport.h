#pragma once

#include "core/tools/tooldefinition.h"

#include <QJsonObject>
#include <QString>

#include <functional>

class AgentSessionService;
class QObject;
class TaskManager;
struct TaskRecord;

// What the agent tools (Task, CreateAgent, SendToTask and the status, stop
// and transcript tools) share: the hand-over to the thread that owns the task
// manager and the session service, and the rule of which agents a run may
// touch.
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

// Whether the calling run started the agent task with this input: it names
// the run's task or the run's conversation as its parent. Both come from the
// scope the engine set, never from the arguments; a call without a scope owns
// nothing.
[[nodiscard]] bool startedByCaller(const QJsonObject &taskInput, const ToolExecutionContext &ctx);

// The conversation an agent task works in: the one bound to it while it
// runs, else the one its input names. Empty when neither. On the owner's
// thread.
[[nodiscard]] QString conversationOfTask(AgentSessionService *sessions, const TaskRecord &task);

} // namespace RivodeAgents
