/*
 * Declares tools that each pair a definition() with an execute() taking JSON arguments and the
 * call's context. Listing, reading and writing go through the workspace service; reading and
 * writing also get the pending-writes store, and writing alone gets the event bus. The tools
 * stamped out by the macro hold only the file operations service. Nothing here deletes the
 * pointers it is given, so the services must outlive the tools.
 */
#pragma once

#include "core/tools/tooldefinition.h"

class EventBus;
class FileOperationsService;
class PendingWritesStore;
class WorkspaceService;

// The agent's workspace file tools: listing, reading, writing and the
// explorer's file operations. Stateless; one instance serves concurrent calls.

class FsListTool final : public ITool {
public:
    explicit FsListTool(WorkspaceService *workspace) : m_workspace(workspace) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    // The pointer is const, so concurrent calls can read it without a lock. The service behind it
    // is not const, and calls into it get no locking from this class.
    WorkspaceService *const m_workspace;
};

class FsReadTool final : public ITool {
public:
    FsReadTool(WorkspaceService *workspace, PendingWritesStore *pending) : m_workspace(workspace), m_pending(pending) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
    PendingWritesStore *const m_pending;
};

class FsWriteTool final : public ITool {
public:
    FsWriteTool(WorkspaceService *workspace, EventBus *bus, PendingWritesStore *pending)
        : m_workspace(workspace), m_bus(bus), m_pending(pending) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
    EventBus *const m_bus;
    PendingWritesStore *const m_pending;
};

// Only the declarations are generated: each name still needs its own definition() and execute()
// written out of class. Every line but the last must end in a backslash, and a // comment inside
// would swallow the rest of the class, because lines are joined before comments are removed.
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

// No semicolon follows these lines, since the macro body already ends the class with one.
VORLEX_FS_OPERATION_TOOL(FsCreateTool)
VORLEX_FS_OPERATION_TOOL(FsMkdirTool)
VORLEX_FS_OPERATION_TOOL(FsRenameTool)
VORLEX_FS_OPERATION_TOOL(FsCopyTool)
VORLEX_FS_OPERATION_TOOL(FsMoveTool)
VORLEX_FS_OPERATION_TOOL(FsDeleteTool)

#undef VORLEX_FS_OPERATION_TOOL
