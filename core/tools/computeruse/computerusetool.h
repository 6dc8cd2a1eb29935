#pragma once

#include "core/tools/tooldefinition.h"

// The agent's "ComputerUse" tool: one ordered list of screen actions per
// call, run in the locked browser tab while one is locked, else on the X11
// desktop.
class ComputerUseTool final : public ITool {
public:
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};
