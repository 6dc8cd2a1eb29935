#pragma once

#include "core/tools/tooldefinition.h"

class ShellSessionService;

// Sends text, exactly as given, to the standard input of a shell session
// left running in the background (to answer a prompt, say). Stateless.
class WriteShellStdinTool final : public ITool {
public:
    explicit WriteShellStdinTool(ShellSessionService *shellSessions);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    ShellSessionService *const m_shellSessions;
};
