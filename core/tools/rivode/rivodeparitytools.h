#pragma once

#include "core/tools/tooldefinition.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

class ToolRegistry;
struct ToolInvokeOptions;

// The definition of a tool that does not take it from the catalogue: the
// default input schema is an object with no declared properties; a tool with
// arguments replaces it with its own.
[[nodiscard]] ToolDefinition simpleDef(const QString &name, const QString &description, const QString &category,
                                       const QStringList &requiredPermissions,
                                       const QStringList &requiredWorkspaceCapabilities, int defaultTimeoutMs,
                                       bool supportsCancellation);

namespace RivodeParity {

// The hidden conversation id the engine adds to every call, unchanged; empty
// when missing or not a string. Unlike the catalogue tools' reading it never
// falls back to the execution context.
[[nodiscard]] QString conversationIdOf(const QJsonObject &args);

// The options of a registry call that carries on the call `ctx` belongs to:
// its scope, the user's answer, its cancellation and the time it has left,
// so an approved call is not asked again and Stop reaches what it started.
// False, with *aborted filled, when the call is already cancelled or past
// its deadline (the registry would read a spent deadline as none). The
// request id is the caller's to choose.
[[nodiscard]] bool handOnOptions(const ToolExecutionContext &ctx, ToolInvokeOptions *options, ToolResult *aborted);

} // namespace RivodeParity

// A second name for a registered tool: it lists as its target (computed on
// every call, so an alias registered before its target follows it once the
// target arrives) and runs each call through the registry's whole pipeline
// under the target's name. Stateless; callable from any thread.
class ForwardingTool final : public ITool {
public:
    ForwardingTool(ToolRegistry *toolRegistry, QString aliasName, QString targetName, QString ownDescription = {});

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
    // The target's, which runs the call.
    [[nodiscard]] std::optional<ToolShellCall> shellCall(const QJsonObject &args) const override;
    [[nodiscard]] QString mcpServer(const QJsonObject &args) const override;

    [[nodiscard]] QString aliasName() const { return m_aliasName; }
    [[nodiscard]] QString targetName() const { return m_targetName; }

private:
    ToolRegistry *const m_toolRegistry;
    const QString m_aliasName;
    const QString m_targetName;
    const QString m_ownDescription;
};
