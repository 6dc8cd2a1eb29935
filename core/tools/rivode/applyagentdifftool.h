#pragma once

#include "core/tools/fs/fsedittools.h"
#include "core/tools/tooldefinition.h"

class EventBus;
class WorkspaceService;

// Takes a finished sub-agent's file changes into the parent's workspace: the
// patches travel in the call (under "patches", or under "diff" as a list or
// an object holding one) and are applied exactly as fs.apply_patch applies them.
class ApplyAgentDiffTool final : public ITool {
public:
    ApplyAgentDiffTool(WorkspaceService *workspace, EventBus *bus);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    FsApplyPatchTool m_patchTool;
};
