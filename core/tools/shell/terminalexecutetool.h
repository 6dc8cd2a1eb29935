#pragma once

#include "core/tools/tooldefinition.h"

class TaskManager;

// The agent tool "terminal.execute": turns its arguments into a terminal task
// and answers at once with the accepted task.
class TerminalExecuteTool final : public ITool {
public:
    static constexpr int kMaxTimeoutMs = 300000;

    explicit TerminalExecuteTool(TaskManager *tasks) : m_tasks(tasks) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
    // The command, its folder, variables and input, as the task runs them.
    [[nodiscard]] std::optional<ToolShellCall> shellCall(const QJsonObject &args) const override;

private:
    TaskManager *m_tasks = nullptr;
};
