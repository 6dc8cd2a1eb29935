#pragma once

#include "core/tools/tooldefinition.h"

// Puts multiple-choice questions to the user: every call answers at once with
// an ask, which the agent engine turns into a question in the chat; the
// user's answer takes the call's place. Holds nothing.
class RivodeAskQuestionTool final : public ITool {
public:
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};
