#pragma once

#include "core/tools/tooldefinition.h"

class EventBus;
class PendingWritesStore;
class WorkspaceService;

// The agent's text-editing file tools. Stateless; one instance serves
// concurrent calls.

class FsReplaceTextTool final : public ITool {
public:
    FsReplaceTextTool(WorkspaceService *workspace, EventBus *bus, PendingWritesStore *pending)
        : m_workspace(workspace), m_bus(bus), m_pending(pending) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
    EventBus *const m_bus;
    PendingWritesStore *const m_pending;
};

// Search-and-replace patches over several files: every patch is matched
// before any file is written. Patches that name one file apply one after the
// other to that file's text, and the files stay locked from their first read
// until the last write.
class FsApplyPatchTool final : public ITool {
public:
    FsApplyPatchTool(WorkspaceService *workspace, EventBus *bus) : m_workspace(workspace), m_bus(bus) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
    EventBus *const m_bus;
};
