#pragma once

#include "core/tools/fs/fsglobtool.h"

class PendingWritesStore;
class WorkspaceService;

// "Glob": workspace files whose paths match a glob, through the workspace glob
// tool it holds; an unanchored pattern matches at any depth. Stateless.
class RivodeGlobTool final : public ITool {
public:
    RivodeGlobTool(WorkspaceService *workspace, PendingWritesStore *pendingWrites)
        : m_globTool(workspace, pendingWrites) {}

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    FsGlobTool m_globTool;
};
