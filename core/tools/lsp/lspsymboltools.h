#pragma once

#include "core/lsp/lsprecords.h"
#include "core/tools/tooldefinition.h"

#include <QJsonArray>

class LspManager;
class WorkspaceService;

// "lsp.document_symbols": the symbol tree of one file.
class LspDocumentSymbolsTool final : public ITool {
public:
    LspDocumentSymbolsTool(LspManager *manager, WorkspaceService *workspace)
        : m_manager(manager), m_workspace(workspace) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    LspManager *const m_manager;
    WorkspaceService *const m_workspace;
};

// "lsp.workspace_symbols": symbols by name from any ready server, else from
// the retrieval engine's cached copy.
class LspWorkspaceSymbolsTool final : public ITool {
public:
    LspWorkspaceSymbolsTool(LspManager *manager, WorkspaceService *workspace)
        : m_manager(manager), m_workspace(workspace) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    LspManager *const m_manager;
    WorkspaceService *const m_workspace;
};

namespace LspTools {

[[nodiscard]] QJsonObject symbolJson(const LspDocumentSymbol &symbol);
// The symbols whose names hold `query` in any letter case; all for an empty query.
[[nodiscard]] QJsonArray workspaceSymbolsJson(const QList<LspWorkspaceSymbol> &symbols, const QString &query);
// The retrieval engine's cached symbols; empty without a workspace or engine.
[[nodiscard]] QList<LspWorkspaceSymbol> cachedWorkspaceSymbols(WorkspaceService *workspace);

} // namespace LspTools
