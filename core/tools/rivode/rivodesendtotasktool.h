#pragma once

#include "core/tools/tooldefinition.h"

class AgentSessionService;
class EventBus;
class TaskManager;

// Continues an agent that has settled with a follow-up prompt: a new agent
// task that carries on the earlier one's input and conversation, seeded with
// its final text. An agent still queued or running is refused, and so is one
// the calling run did not start. Stateless; any thread.
class SendToTaskTool final : public ITool {
public:
    SendToTaskTool(TaskManager *taskManager, AgentSessionService *sessions, EventBus *bus);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    TaskManager *const m_taskManager;
    AgentSessionService *const m_sessions;
    EventBus *const m_bus;
};
