#pragma once

#include "core/tools/fs/fsworkspacetool.h"

// The agent's text-editing file tools.

class FsReplaceTextTool final : public FsWorkspaceTool {
public:
    FsReplaceTextTool(WorkspaceService *workspace, EventBus *bus, PendingWritesStore *pending)
        : FsWorkspaceTool(workspace, bus, pending) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};

// Search-and-replace patches over several files: every patch is matched
// before any file is written. Patches that name one file apply one after the
// other to that file's text, and the files stay locked from their first read
// until the last write.
class FsApplyPatchTool final : public FsWorkspaceTool {
public:
    FsApplyPatchTool(WorkspaceService *workspace, EventBus *bus) : FsWorkspaceTool(workspace, bus, nullptr) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};
