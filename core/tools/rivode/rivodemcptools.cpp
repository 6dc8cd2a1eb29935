/*
 * Passes MCP requests on to the manager and shapes its answers into tool results. Each execute()
 * answers 501 when there is no manager, and takes the server's name from the arguments through one
 * helper that accepts two keys. The definitions come from one builder, so the tools share their
 * permission and effect and differ in name, description and whether they can be cancelled. Only
 * the resource read looks at the call's token and deadline.
 */
#include "core/tools/rivode/rivodemcptools.h"

#include "core/mcp/mcpmanager.h"
#include "core/tools/rivode/rivodeparitytools.h"

namespace {

ToolResult unavailable()
{
    return ToolResult::fail(501, QStringLiteral("mcp_unavailable"), QStringLiteral("MCP manager unavailable"));
}

// "namespace" when it is text, else "server"; not trimmed.
QString serverName(const QJsonObject &args)
{
    // Only the type is tested, so an empty namespace still wins over server: {"namespace": "",
    // "server": "a"} gives "", which the read and the authentication then refuse.
    const QJsonValue ns = args.value(QStringLiteral("namespace"));
    return ns.isString() ? ns.toString() : args.value(QStringLiteral("server")).toString();
}

// Both texts are taken as Latin-1, so a name or description with characters outside it would come
// out garbled.
ToolDefinition mcpDef(const char *name, const char *description, bool supportsCancellation)
{
    ToolDefinition def = simpleDef(QString::fromLatin1(name), QString::fromLatin1(description), QStringLiteral("mcp"),
                                   {QStringLiteral("network.access")}, {}, 30000, supportsCancellation);
    def.effects = ToolEffect::ReachesNetwork;
    return def;
}

} // namespace

ListMcpResourcesTool::ListMcpResourcesTool(McpManager *mcpManager)
    : m_mcpManager(mcpManager)
{
}

ToolDefinition ListMcpResourcesTool::definition() const
{
    return mcpDef("ListMcpResources", "List MCP resources for a namespace/server.", false);
}

ToolResult ListMcpResourcesTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(ctx);
    if (!m_mcpManager)
        return unavailable();
    // The name may be empty here, unlike in the other two tools, and is handed on as it is.
    return ToolResult::success(m_mcpManager->listResources(serverName(args)), 200);
}

ReadMcpResourceTool::ReadMcpResourceTool(McpManager *mcpManager)
    : m_mcpManager(mcpManager)
{
}

ToolDefinition ReadMcpResourceTool::definition() const
{
    return mcpDef("ReadMcpResource", "Read an MCP resource by namespace and URI.", true);
}

ToolResult ReadMcpResourceTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    if (!m_mcpManager)
        return unavailable();
    const QString server = serverName(args);
    const QString uri = args.value(QStringLiteral("uri")).toString();
    if (server.isEmpty() || uri.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                QStringLiteral("namespace/server and uri are required"));
    ToolResult aborted;
    // Comes after the argument check, so a call without a server or a URI gets its 400 even when
    // it is already cancelled.
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    McpWaitLimits limits;
    // The lambda keeps its own copy of the token pointer and so does not depend on ctx. With no
    // token, stopRequested keeps its default.
    if (const CancellationTokenPtr token = ctx.cancelToken)
        limits.stopRequested = [token] { return token->isCancelled(); };
    limits.deadlineMs = ctx.deadlineMs;
    const QJsonObject reply = m_mcpManager->readResource(server, uri, limits);
    // A read that Stop or the deadline ended: a late answer is dropped.
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    return ToolResult::success(reply, 200);
}

McpAuthTool::McpAuthTool(McpManager *mcpManager)
    : m_mcpManager(mcpManager)
{
}

ToolDefinition McpAuthTool::definition() const
{
    return mcpDef("McpAuth", "Authenticate an MCP namespace/server.", false);
}

// The manager's reply is sorted in a fixed order: status "needsAuth" becomes a 403 that asks for
// permission, a true ok becomes a success, and what is left becomes a 401. As the status is tested
// first, a reply with both "needsAuth" and a true ok still asks.
ToolResult McpAuthTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(ctx);
    if (!m_mcpManager)
        return unavailable();
    const QString server = serverName(args);
    if (server.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("namespace/server is required"));
    const QJsonObject reply = m_mcpManager->authenticate(server);
    if (reply.value(QStringLiteral("status")).toString() == QLatin1String("needsAuth")) {
        const QJsonValue message = reply.value(QStringLiteral("message"));
        // The name goes out under both keys that serverName() reads. When the reply has no
        // message, the one in these details is empty, while the error itself falls back to a fixed
        // sentence.
        const QJsonObject details{{QStringLiteral("permission"), QStringLiteral("network.access")},
                                  {QStringLiteral("interaction"), QStringLiteral("mcp_auth")},
                                  {QStringLiteral("title"), QStringLiteral("MCP authentication required")},
                                  {QStringLiteral("namespace"), server},
                                  {QStringLiteral("server"), server},
                                  {QStringLiteral("status"), QStringLiteral("needsAuth")},
                                  {QStringLiteral("message"), message.toString()},
                                  {QStringLiteral("error"), reply.value(QStringLiteral("error")).toString()}};
        return ToolResult::fail(
            403, makeToolError(QStringLiteral("permission_requires_ask"),
                               message.isString() ? message.toString() : QStringLiteral("MCP server requires authentication"),
                               QStringLiteral("permission"), details, false));
    }
    // An ok that is missing or not a boolean counts as false.
    if (reply.value(QStringLiteral("ok")).toBool(false))
        return ToolResult::success(reply, 200);
    const QJsonValue error = reply.value(QStringLiteral("error"));
    const QJsonValue message = reply.value(QStringLiteral("message"));
    // The text of error goes before that of message, and an empty string counts as text, so the
    // fixed sentence appears only when neither is a string.
    ToolResult failed = ToolResult::fail(401, QStringLiteral("mcp_auth_failed"),
                                         error.isString()     ? error.toString()
                                         : message.isString() ? message.toString()
                                                              : QStringLiteral("MCP authentication failed"));
    // Keeps the manager's whole reply beside the one message picked from it.
    failed.data = reply;
    return failed;
}
