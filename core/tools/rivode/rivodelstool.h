#pragma once

#include "core/tools/tooldefinition.h"

class WorkspaceService;

// "Ls": a workspace folder as an indented tree with per-folder extension
// counts, within a fixed time budget and output size (the directory lister
// does the walking). Stateless; one instance serves concurrent calls.
class RivodeLsTool final : public ITool {
public:
    static constexpr int kTimeBudgetMs = 5000;
    static constexpr int kMaxOutputChars = 10000;

    explicit RivodeLsTool(WorkspaceService *workspace) : m_workspace(workspace) {}

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
};
