#pragma once

#include "core/tools/fs/fsglobtool.h"
#include "core/tools/search/searchtools.h"

class WorkspaceService;

// "Grep": file contents by regular expression, answered the way ripgrep
// prints them (matching lines with context, files with matches, or counts),
// with paging over the whole ordered list; an empty pattern with a glob or type lists files instead. The
// search and the listing are the workspace tools it holds. Stateless; one
// instance serves concurrent calls.
class RivodeGrepTool final : public ITool {
public:
    // Entries (lines, files or counts) one answer lists; the totals count
    // the whole search.
    static constexpr int kDefaultPage = 200;
    static constexpr int kMaxSearchResults = 2000;
    static constexpr qint64 kContextReadBytes = 524288;
    // Lines of context on either side of a hit; more would let one call
    // build millions of entries.
    static constexpr int kMaxContextLines = 1000;

    explicit RivodeGrepTool(WorkspaceService *workspace);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    [[nodiscard]] ToolResult enumerateFiles(const QJsonObject &args, const QString &glob,
                                            const ToolExecutionContext &ctx);
    [[nodiscard]] QJsonArray withContext(const QJsonArray &hits, int before, int after) const;

    WorkspaceService *const m_workspace;
    SearchGrepTool m_searchTool;
    FsGlobTool m_globTool;
};
