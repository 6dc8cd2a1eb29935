#pragma once

#include "core/tools/fs/fsedittools.h"
#include "core/tools/fs/fstools.h"

#include <QJsonArray>

class EventBus;
class FileOperationsService;
class PendingWritesStore;
class WorkspaceService;

// The agent-protocol tools that change files. Each holds the per-file edit
// lock for the whole edit, records the file's previous content in the
// conversation's checkpoint, and writes at once or stages for review as the
// user's preference says. Stateless: one object serves concurrent calls.

namespace RivodeEdit {
// Creates the missing folders above a file that a call names, relative to
// the workspace root or absolute; the outcome shows in the write that follows.
// Answers the folders it made, outermost first, so an undo can take them away.
QStringList makeParentFolders(WorkspaceService *workspace, const QString &path);
// The note a staged change adds to the text for the model.
[[nodiscard]] QString stagedNote();
} // namespace RivodeEdit

// "Write": a file's whole content.
class RivodeWriteTool final : public ITool {
public:
    RivodeWriteTool(WorkspaceService *workspace, EventBus *bus, PendingWritesStore *pending);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
    FsWriteTool m_write;
};

// "StrReplace": one occurrence of a text, or all of them.
class RivodeStrReplaceTool final : public ITool {
public:
    RivodeStrReplaceTool(WorkspaceService *workspace, EventBus *bus, PendingWritesStore *pending);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
    FsReplaceTextTool m_replace;
};

// "ApplyPatch": one replacement, a list of them, or a "*** Begin Patch" text.
class RivodeApplyPatchTool final : public ITool {
public:
    RivodeApplyPatchTool(WorkspaceService *workspace, EventBus *bus, PendingWritesStore *pending);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    [[nodiscard]] ToolResult single(const QJsonObject &args, const ToolExecutionContext &ctx, const QString &path,
                                    const QString &oldText);
    [[nodiscard]] ToolResult list(const QJsonObject &args, const ToolExecutionContext &ctx);
    [[nodiscard]] ToolResult patchText(const QJsonObject &args, const ToolExecutionContext &ctx);

    WorkspaceService *const m_workspace;
    PendingWritesStore *const m_pending;
    EventBus *const m_bus;
    FsReplaceTextTool m_replace;
};

// "Delete": one regular file, permanently; never a folder or a link.
class RivodeDeleteTool final : public ITool {
public:
    RivodeDeleteTool(WorkspaceService *workspace, FileOperationsService *operations);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
    FsDeleteTool m_delete;
};

// "EditNotebook": inserts a cell of a Jupyter notebook or edits a cell's text.
class RivodeEditNotebookTool final : public ITool {
public:
    RivodeEditNotebookTool(WorkspaceService *workspace, EventBus *bus, PendingWritesStore *pending);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

    // A cell's text as the notebook's line array: split at every line feed,
    // each piece but the last keeping its line feed.
    [[nodiscard]] static QJsonArray sourceLines(const QString &text);

private:
    WorkspaceService *const m_workspace;
    PendingWritesStore *const m_pending;
    FsWriteTool m_write;
};
