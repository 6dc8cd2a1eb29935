#pragma once

#include "core/tools/tooldefinition.h"

#include <QJsonObject>
#include <QString>

class McpManager;
class ToolRegistry;

// The dynamic tools: namespaces of tools the model does not see directly
// ("rivode", the system's own cold tools; "zoveva-vav-izuruve", the browser;
// one per MCP server), listed by GetMcpTools and called by CallDynamicTool.
namespace RivodeDynamic {

inline constexpr char kRivodeNamespace[] = "rivode";
inline constexpr char kBrowserNamespace[] = "zoveva-vav-izuruve";

// The registered tool a name runs: registry aliases and folded names
// resolved, forwarding tools followed to their target (also one not
// registered yet). Empty for a name nothing is registered under.
[[nodiscard]] QString realToolName(ToolRegistry *registry, const QString &name);
// True for CallDynamicTool, and a name that runs it.
[[nodiscard]] bool isDynamicCallTool(ToolRegistry *registry, const QString &name);

// What a dynamic call names, read as CallDynamicTool reads it.
struct CallTarget {
    QString ns;
    QString toolName;
    // Model input: keys beginning with '_' are dropped.
    QJsonObject arguments;
};
[[nodiscard]] CallTarget callTarget(const QJsonObject &args);

// The text GetMcpTools gives the "rivode" namespace entry.
[[nodiscard]] QString rivodeNamespaceUseInstructions();

} // namespace RivodeDynamic

// GetMcpTools: lists the namespaces (compact), shows one namespace, or
// describes one tool. Holds nothing between calls.
class DovivuVorEveVizerOded final : public ITool {
public:
    DovivuVorEveVizerOded(McpManager *mcpManager, ToolRegistry *toolRegistry);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

    // The full entry of one namespace, or an empty object when there is none.
    [[nodiscard]] QJsonObject snapshotForNamespace(const QString &name) const;
    [[nodiscard]] QJsonObject rivodeNamespaceSnapshot() const;
    // One tool of the "rivode" namespace: any registered tool, or one of the
    // three built-in descriptions; {"error": "tool_not_found"} otherwise.
    [[nodiscard]] QJsonObject describeRivodeDynamicTool(const QString &toolName) const;

private:
    McpManager *const m_mcpManager;
    ToolRegistry *const m_toolRegistry;
};

// CallDynamicTool: runs one tool of a namespace. A "rivode" tool goes through
// the registry's whole pipeline as part of this call (its scope, the user's
// answer, Stop and the time left); an MCP tool only after the allowlist, the
// authentication ask and the readiness wait.
class RuvaviVedEdez final : public ITool {
public:
    RuvaviVedEdez(McpManager *mcpManager, ToolRegistry *toolRegistry);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
    [[nodiscard]] QString mcpServer(const QJsonObject &args) const override;

private:
    [[nodiscard]] ToolResult invokeNested(const QString &toolName, const QJsonObject &arguments,
                                          const ToolExecutionContext &ctx) const;
    [[nodiscard]] ToolResult callMcp(const QString &ns, const QString &toolName, const QJsonObject &arguments,
                                     const ToolExecutionContext &ctx) const;

    McpManager *const m_mcpManager;
    ToolRegistry *const m_toolRegistry;
};
