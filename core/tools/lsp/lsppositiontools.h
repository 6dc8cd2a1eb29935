#pragma once

#include "core/lsp/lsprecords.h"
#include "core/tools/tooldefinition.h"

class LspManager;
class WorkspaceService;

// The tools that ask about one position in one file: "lsp.hover",
// "lsp.definition" and "lsp.references". Stateless.
class LspHoverTool final : public ITool {
public:
    LspHoverTool(LspManager *manager, WorkspaceService *workspace) : m_manager(manager), m_workspace(workspace) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    LspManager *const m_manager;
    WorkspaceService *const m_workspace;
};

class LspDefinitionTool final : public ITool {
public:
    LspDefinitionTool(LspManager *manager, WorkspaceService *workspace) : m_manager(manager), m_workspace(workspace) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    LspManager *const m_manager;
    WorkspaceService *const m_workspace;
};

class LspReferencesTool final : public ITool {
public:
    LspReferencesTool(LspManager *manager, WorkspaceService *workspace) : m_manager(manager), m_workspace(workspace) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    LspManager *const m_manager;
    WorkspaceService *const m_workspace;
};

namespace LspTools {

[[nodiscard]] ToolDefinition positionToolDefinition(const QString &name, const QString &description);
// A location with its path relative to `root` ("../" for a file outside it);
// the absolute path when no root is given.
[[nodiscard]] QJsonObject locationJson(const LspLocation &location, const QString &root);

} // namespace LspTools
