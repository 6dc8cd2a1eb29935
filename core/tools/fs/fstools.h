#pragma once

#include "core/tools/fs/fsworkspacetool.h"

class FileOperationsService;

// The agent's workspace file tools: listing, reading, writing and the
// explorer's file operations.

class FsListTool final : public FsWorkspaceTool {
public:
    explicit FsListTool(WorkspaceService *workspace) : FsWorkspaceTool(workspace, nullptr, nullptr) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};

class FsReadTool final : public FsWorkspaceTool {
public:
    FsReadTool(WorkspaceService *workspace, PendingWritesStore *pending) : FsWorkspaceTool(workspace, nullptr, pending) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};

class FsWriteTool final : public FsWorkspaceTool {
public:
    FsWriteTool(WorkspaceService *workspace, EventBus *bus, PendingWritesStore *pending)
        : FsWorkspaceTool(workspace, bus, pending) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};

#define VORLEX_FS_OPERATION_TOOL(Name)                                                                                 \
    class Name final : public ITool {                                                                                  \
    public:                                                                                                            \
        explicit Name(FileOperationsService *operations) : m_operations(operations) {}                                 \
        ToolDefinition definition() const override;                                                                   \
        ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;                         \
                                                                                                                       \
    private:                                                                                                           \
        FileOperationsService *const m_operations;                                                                     \
    };

VORLEX_FS_OPERATION_TOOL(FsCreateTool)
VORLEX_FS_OPERATION_TOOL(FsMkdirTool)
VORLEX_FS_OPERATION_TOOL(FsRenameTool)
VORLEX_FS_OPERATION_TOOL(FsCopyTool)
VORLEX_FS_OPERATION_TOOL(FsMoveTool)
VORLEX_FS_OPERATION_TOOL(FsDeleteTool)

#undef VORLEX_FS_OPERATION_TOOL
