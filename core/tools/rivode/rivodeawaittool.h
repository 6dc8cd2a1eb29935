#pragma once

#include "core/tools/tooldefinition.h"

class EventBus;
class ShellSessionService;
class TaskManager;

// Waits on what the model started earlier: an agent task of the task manager
// (polled until it ends), a background shell session (until it exits, its
// output matches a pattern, or the wait runs out), or nothing (a sleep). A
// wait of 0 checks the status at once. Stateless.
class RivodeAwaitTool final : public ITool {
public:
    RivodeAwaitTool(ShellSessionService *shellSessions, TaskManager *taskManager, EventBus *bus);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    ShellSessionService *const m_shellSessions;
    TaskManager *const m_taskManager;
    EventBus *const m_bus;
};
