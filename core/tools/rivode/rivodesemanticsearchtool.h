#pragma once

#include "core/tools/tooldefinition.h"

class CodebaseIndex;
class WorkspaceService;

// Finds code by meaning: the workspace's hybrid retrieval engine first, else
// the BM25 codebase index, else a plain keyword search, and says which
// answered. No index is ever needed for an answer. Blocks the calling thread
// (a synchronous index build may run on it).
class RivodeSemanticSearchTool final : public ITool {
public:
    static constexpr int kIndexHits = 25;
    static constexpr int kKeywordHits = 40;
    static constexpr int kReadyPollMs = 25;
    static constexpr int kReadyPolls = 40;

    RivodeSemanticSearchTool(WorkspaceService *workspace, CodebaseIndex *codebaseIndex);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    [[nodiscard]] ToolResult keywordSearch(const QString &query, const QStringList &directories,
                                           const QString &explanation, const ToolExecutionContext &ctx) const;

    WorkspaceService *const m_workspace;
    CodebaseIndex *const m_codebaseIndex;
};
