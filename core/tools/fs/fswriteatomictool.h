#pragma once

#include "core/tools/fs/fsworkspacetool.h"

// Replaces or creates one workspace file at once, through a save file, so the
// target changes only after the new content is completely written. Never
// staged for review.
class FsWriteAtomicTool final : public FsWorkspaceTool {
public:
    FsWriteAtomicTool(WorkspaceService *workspace, EventBus *bus) : FsWorkspaceTool(workspace, bus, nullptr) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};
