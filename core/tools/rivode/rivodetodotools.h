#pragma once

#include "core/tools/tooldefinition.h"

// The conversation's structured to-do list, kept in the process-wide
// TodoStore. Both tools hold nothing and run on the invoking thread.

// Replaces the list, or merges items into it by id.
class RivodeTodoWriteTool final : public ITool {
public:
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};

// Reads the list back, whole or the one item of a given id.
class ReadTodosTool final : public ITool {
public:
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};
