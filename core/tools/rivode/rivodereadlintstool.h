#pragma once

#include "core/tools/lsp/lspdiagnosticstool.h"

class LspManager;
class WorkspaceService;

// "ReadLints": the language servers' diagnostics of several paths merged into
// one list, or of the whole workspace, through the diagnostics tool it holds.
// Stateless; one instance serves concurrent calls.
class RivodeReadLintsTool final : public ITool {
public:
    RivodeReadLintsTool(LspManager *lspManager, WorkspaceService *workspace)
        : m_diagnosticsTool(lspManager, workspace) {}

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    LspDiagnosticsTool m_diagnosticsTool;
};
