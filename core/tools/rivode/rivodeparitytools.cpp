/*
 * Builds basic tool definitions, reads the hidden conversation id and lets one tool call continue
 * as another through the registry. A forwarding tool keeps only names: it looks its target up each
 * time it is listed, questioned or run. To run, it first turns the execution context into invoke
 * options, which also stops a call that is already over, and then invokes the target with the
 * arguments unchanged.
 */
#include "core/tools/rivode/rivodeparitytools.h"

#include "core/tools/toolregistry.h"

#include <QJsonValue>

#include <algorithm>
#include <limits>

ToolDefinition simpleDef(const QString &name, const QString &description, const QString &category,
                         const QStringList &requiredPermissions, const QStringList &requiredWorkspaceCapabilities,
                         int defaultTimeoutMs, bool supportsCancellation)
{
    ToolDefinition def;
    def.name = name;
    def.description = description;
    def.version = 1;
    def.category = category;
    def.inputSchema = QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                                  {QStringLiteral("properties"), QJsonObject()}};
    def.outputSchema = QJsonObject();
    def.requiredPermissions = requiredPermissions;
    def.requiredWorkspaceCapabilities = requiredWorkspaceCapabilities;
    def.defaultTimeoutMs = defaultTimeoutMs;
    def.supportsCancellation = supportsCancellation;
    return def;
}

namespace RivodeParity {

QString conversationIdOf(const QJsonObject &args)
{
    const QJsonValue value = args.value(QStringLiteral("_conversation_id"));
    return value.isString() ? value.toString() : QString();
}

bool handOnOptions(const ToolExecutionContext &ctx, ToolInvokeOptions *options, ToolResult *aborted)
{
    // The registry reads a time-out of 0 as none and a negative one as the
    // target's default: an outer call without a deadline hands on none, and a
    // call already past its deadline (or cancelled) ends here as it would there.
    if (toolShouldAbort(ctx, aborted))
        return false;
    options->cancelToken = ctx.cancelToken;
    options->conversationId = ctx.conversationId;
    options->taskId = ctx.taskId;
    options->toolCallId = ctx.toolCallId;
    options->userApproved = ctx.userApproved;
    options->approvedPermissions = ctx.approvedPermissions;
    options->approvedCommand = ctx.approvedCommand;
    options->lsp = ctx.lsp;
    // No deadline gives 0, and 1500 ms left gives 1500. If the deadline passes between the check
    // above and this line, the lower bound of 1 still hands on a real time-out, not a 0 or a
    // negative value.
    options->timeoutMs = ctx.deadlineMs <= 0
        ? 0
        : static_cast<int>(std::clamp<qint64>(ctx.remainingMs(), 1, std::numeric_limits<int>::max()));
    return true;
}

} // namespace RivodeParity

ForwardingTool::ForwardingTool(ToolRegistry *toolRegistry, QString aliasName, QString targetName,
                               QString ownDescription)
    : m_toolRegistry(toolRegistry)
    , m_aliasName(std::move(aliasName))
    , m_targetName(std::move(targetName))
    , m_ownDescription(std::move(ownDescription))
{
}

ToolDefinition ForwardingTool::definition() const
{
    ToolDefinition def;
    def.inputSchema = QJsonObject();
    def.outputSchema = QJsonObject();
    def.defaultTimeoutMs = 30000;
    // Replaces the whole definition, fallbacks included, so the 30000 ms set above stays only
    // while the target is absent. A target that gives no positive time-out gets 60000 below.
    if (m_toolRegistry && m_toolRegistry->contains(m_targetName))
        def = m_toolRegistry->definition(m_targetName);
    def.name = m_aliasName;
    if (!m_ownDescription.isEmpty())
        def.description = m_ownDescription;
    else if (def.description.isEmpty())
        def.description = QStringLiteral("Alias for %1").arg(m_targetName);
    if (def.version <= 0)
        def.version = 1;
    if (def.category.isEmpty())
        def.category = QStringLiteral("alias");
    if (def.defaultTimeoutMs <= 0)
        def.defaultTimeoutMs = 60000;
    // Set whatever the target declares, since execute() checks for cancellation itself and hands
    // the token on.
    def.supportsCancellation = true;
    return def;
}

std::optional<ToolShellCall> ForwardingTool::shellCall(const QJsonObject &args) const
{
    const ToolRegistry::ToolPtr target = m_toolRegistry ? m_toolRegistry->find(m_targetName) : nullptr;
    // A target that forwards again is not followed: such a call asks.
    if (!target || dynamic_cast<const ForwardingTool *>(target.get()))
        return std::nullopt;
    return target->shellCall(args);
}

QString ForwardingTool::mcpServer(const QJsonObject &args) const
{
    const ToolRegistry::ToolPtr target = m_toolRegistry ? m_toolRegistry->find(m_targetName) : nullptr;
    // Stops at a forwarding target as shellCall() does. Two aliases that name each other would
    // otherwise ask back and forth without end.
    if (!target || dynamic_cast<const ForwardingTool *>(target.get()))
        return {};
    return target->mcpServer(args);
}

ToolResult ForwardingTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    if (!m_toolRegistry)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Tool registry missing"));
    // The same call under another name: its scope and the user's answer go
    // with it, or an approved alias call would be asked again without end.
    ToolInvokeOptions options;
    ToolResult aborted;
    if (!RivodeParity::handOnOptions(ctx, &options, &aborted))
        return aborted;
    // handOnOptions() leaves this field to its caller; an alias keeps the outer id because it is
    // still the same request.
    options.requestId = ctx.requestId;
    return m_toolRegistry->invoke(m_targetName, args, options);
}
