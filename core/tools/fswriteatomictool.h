#pragma once

#include "core/tools/tooldefinition.h"

class EventBus;
class WorkspaceService;

// Replaces or creates one workspace file at once, through a save file, so the
// target changes only after the new content is completely written. Never
// staged for review.
class FsWriteAtomicTool final : public ITool {
public:
    FsWriteAtomicTool(WorkspaceService *workspace, EventBus *bus) : m_workspace(workspace), m_bus(bus) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
    EventBus *const m_bus;
};
