#pragma once

#include "core/tools/tooldefinition.h"

class LspManager;
class WorkspaceService;

// "lsp.diagnostics": the diagnostics the manager holds, for one file or the
// whole workspace; never waits for a server. The ReadLints tool holds one of
// its own and calls execute() directly.
class LspDiagnosticsTool final : public ITool {
public:
    LspDiagnosticsTool(LspManager *manager, WorkspaceService *workspace) : m_manager(manager), m_workspace(workspace) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    LspManager *const m_manager;
    WorkspaceService *const m_workspace;
};
