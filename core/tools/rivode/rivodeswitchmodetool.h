#pragma once

#include "core/tools/tooldefinition.h"

class PermissionEngine;

// Moves the calling conversation into another agent mode. Without the
// preference "auto_approve_mode_transitions" and without a grant of
// "agent.switch_mode" it answers with an ask, and the agent engine switches
// once the user agrees. A switch into debug mode hands out the conversation's
// log file and makes its folder, owner-only.
class RivodeSwitchModeTool final : public ITool {
public:
    explicit RivodeSwitchModeTool(PermissionEngine *permissions);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    PermissionEngine *const m_permissions;
};
