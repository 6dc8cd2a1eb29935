#pragma once

#include "core/tools/fs/fsworkspacetool.h"

// A bounded, nested listing of one workspace directory. Never leaves the
// workspace root: entries that lead out of it are shown, marked and not entered.
class FsTreeTool final : public FsWorkspaceTool {
public:
    explicit FsTreeTool(WorkspaceService *workspace) : FsWorkspaceTool(workspace, nullptr, nullptr) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};
