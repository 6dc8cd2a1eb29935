#pragma once

#include "core/tools/tooldefinition.h"

class AgentSessionService;
class TaskManager;

// The tools with which a run looks after the agents it started, each
// addressed by its agent (task) id. A run reaches only its own agents: those
// whose input names its task or its conversation as their parent; any other
// id reads as unknown. Every call into the task manager and the session
// service is made on their thread. Stateless; any thread.

// Status, result, error and cancellation flag of an agent.
class GetAgentStatusTool final : public ITool {
public:
    explicit GetAgentStatusTool(TaskManager *taskManager);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    TaskManager *const m_taskManager;
};

// Cancels an agent: a queued one at once, a running one when its run stops.
class StopAgentTool final : public ITool {
public:
    explicit StopAgentTool(TaskManager *taskManager);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    TaskManager *const m_taskManager;
};

// The plain transcript of an agent's conversation, found through the task
// (bound while it runs, named in its input afterwards) or given as the
// conversation id of one of the run's agents.
class ReadAgentTranscriptTool final : public ITool {
public:
    ReadAgentTranscriptTool(TaskManager *taskManager, AgentSessionService *sessions);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    TaskManager *const m_taskManager;
    AgentSessionService *const m_sessions;
};
