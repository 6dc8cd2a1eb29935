#pragma once

#include "core/tools/tooldefinition.h"

class WorkspaceService;

// Ends a planning phase: writes the plan as a new markdown file under the
// workspace's .vorlex/plans, records it as the conversation's latest plan,
// moves a conversation in agent mode to plan mode and stores the plan's
// to-dos. The agent engine then asks the user to confirm the plan.
class RivodeCreatePlanTool final : public ITool {
public:
    // Longest plan name kept in the file name, in characters.
    static constexpr int kMaxNameLength = 100;
    // Numbered names tried when the time-stamped one is taken.
    static constexpr int kMaxNameAttempts = 100;

    explicit RivodeCreatePlanTool(WorkspaceService *workspace);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
};
