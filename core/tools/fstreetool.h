#pragma once

#include "core/tools/tooldefinition.h"

class WorkspaceService;

// A bounded, nested listing of one workspace directory. Never leaves the
// workspace root: entries that lead out of it are shown, marked and not entered.
class FsTreeTool final : public ITool {
public:
    explicit FsTreeTool(WorkspaceService *workspace) : m_workspace(workspace) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
};
