#pragma once

#include "core/tools/fs/fsrangetool.h"
#include "core/tools/fs/fstools.h"

class PendingWritesStore;
class WorkspaceService;

// "Read": one file, whole or as a line range, numbered the way the configured
// model expects; images as base64 and trusted skill files straight from disk.
// Workspace text is read by the workspace tools it holds, so their path rules,
// caps and staged text apply. Stateless; one instance serves concurrent calls.
class RivodeReadTool final : public ITool {
public:
    static constexpr qint64 kWholeReadBytes = 2097152;
    static constexpr qint64 kImageBytes = 8388608;
    static constexpr int kMaxFormattedChars = 100000;

    RivodeReadTool(WorkspaceService *workspace, PendingWritesStore *pendingWrites);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    [[nodiscard]] ToolResult readFromEnd(const QJsonObject &forwarded, qint64 offset, qint64 limit,
                                         bool includeLineNumbers, const ToolExecutionContext &ctx);
    [[nodiscard]] ToolResult readSkillFile(const QString &path) const;
    [[nodiscard]] ToolResult readImage(const QString &path) const;

    WorkspaceService *const m_workspace;
    FsReadTool m_readTool;
    FsReadRangeTool m_rangeTool;
};
