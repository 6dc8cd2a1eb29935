#pragma once

#include "core/tools/tooldefinition.h"

class McpManager;

// The rest of what an MCP server offers besides its tools: its resources, and
// a reload once the user has set up its credentials. Thin layers over the
// MCP manager; each holds only the manager (which may be null).

// Lists the resources the servers announced at their last load.
class ListMcpResourcesTool final : public ITool {
public:
    explicit ListMcpResourcesTool(McpManager *mcpManager);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    McpManager *const m_mcpManager;
};

// Reads one resource of a server by its URI; Stop and the deadline end the wait.
class ReadMcpResourceTool final : public ITool {
public:
    explicit ReadMcpResourceTool(McpManager *mcpManager);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    McpManager *const m_mcpManager;
};

// Reloads every MCP server and reports whether the named one is usable now;
// one that still needs credentials asks the user again.
class McpAuthTool final : public ITool {
public:
    explicit McpAuthTool(McpManager *mcpManager);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    McpManager *const m_mcpManager;
};
