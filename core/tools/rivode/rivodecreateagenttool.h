#pragma once

#include "core/tools/tooldefinition.h"

class AgentSessionService;
class TaskManager;

// Starts an independent background agent: a top-level agent task with a
// conversation of its own (fresh, or a full copy of the one `fork` names),
// leaving the caller's conversation active. The caller never waits for it.
// Stateless; any thread.
class CreateAgentTool final : public ITool {
public:
    CreateAgentTool(TaskManager *taskManager, AgentSessionService *sessions);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    TaskManager *const m_taskManager;
    AgentSessionService *const m_sessions;
};
