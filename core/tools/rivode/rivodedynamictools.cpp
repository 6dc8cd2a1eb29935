#include "core/tools/rivode/rivodedynamictools.h"

#include "core/browser/browserautomation.h"
#include "core/context/modetoolcatalog.h"
#include "core/mcp/mcpmanager.h"
#include "core/prefs/prefruntime.h"
#include "core/tools/rivode/rivodegoaltools.h"
#include "core/tools/rivode/rivodeparitytools.h"
#include "core/tools/rivode/rivodetooldata.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolregistry.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace {

const QString kRivode = QString::fromLatin1(RivodeDynamic::kRivodeNamespace);
const QString kBrowser = QString::fromLatin1(RivodeDynamic::kBrowserNamespace);
constexpr int kMaxPattern = 256;
constexpr int kListedDescriptionChars = 200;

QString stringArg(const QJsonObject &args, const QString &key)
{
    const QJsonValue value = args.value(key);
    return value.isString() ? value.toString() : QString();
}

bool mcpPatternMatches(const QString &pattern, const QString &text)
{
    if (pattern.isEmpty())
        return true;
    const QRegularExpression re(pattern, QRegularExpression::CaseInsensitiveOption);
    if (re.isValid())
        return re.match(text).hasMatch();
    return text.contains(pattern, Qt::CaseInsensitive);
}

QJsonObject filterSnapshotTools(QJsonObject entry, const QString &pattern)
{
    QJsonArray kept;
    for (const QJsonValue &value : entry.value(QStringLiteral("tools")).toArray()) {
        QJsonObject tool = value.toObject();
        const QJsonValue nameValue = tool.value(QStringLiteral("name"));
        const QString name = nameValue.isString() ? nameValue.toString() : tool.value(QStringLiteral("tool")).toString();
        QString description = tool.value(QStringLiteral("description")).toString();
        if (!mcpPatternMatches(pattern, name) && !mcpPatternMatches(pattern, description))
            continue;
        if (description.size() > kListedDescriptionChars)
            description = description.left(kListedDescriptionChars) + QStringLiteral("... [truncated]");
        tool.insert(QStringLiteral("description"), description);
        tool.remove(QStringLiteral("inputSchema"));
        kept.append(tool);
    }
    entry.insert(QStringLiteral("tools"), kept);
    entry.insert(QStringLiteral("toolCount"), int(kept.size()));
    return entry;
}

QJsonObject mcpEnvelope(const QJsonArray &namespaces, const QJsonObject &statusMap)
{
    return {{QStringLiteral("namespaces"), namespaces}, {QStringLiteral("namespaceStatus"), statusMap}};
}

// Adds one entry to a listing in compact form, or nothing when the pattern
// matches neither the namespace nor any of its tools.
void addListed(QJsonArray *namespaces, QJsonObject *statusMap, const QJsonObject &entry, const QString &pattern)
{
    if (entry.isEmpty())
        return;
    const QString name = entry.value(QStringLiteral("namespace")).toString();
    const bool matched = mcpPatternMatches(pattern, name)
        || mcpPatternMatches(pattern, entry.value(QStringLiteral("serverName")).toString());
    const QJsonObject compact = filterSnapshotTools(entry, pattern);
    if (!pattern.isEmpty() && compact.value(QStringLiteral("tools")).toArray().isEmpty() && !matched)
        return;
    namespaces->append(compact);
    statusMap->insert(name, compact.value(QStringLiteral("status")));
}

QJsonObject builtinSchema(const QJsonObject &properties, const QString &required)
{
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("required"), QJsonArray{required}},
            {QStringLiteral("properties"), properties}};
}

// Only for names the registry does not hold.
QJsonObject builtinDescription(const QString &name)
{
    const auto entry = [&name](const QString &description, const QJsonObject &schema) {
        return QJsonObject{{QStringLiteral("namespace"), kRivode},
                           {QStringLiteral("toolName"), name},
                           {QStringLiteral("name"), name},
                           {QStringLiteral("description"), description},
                           {QStringLiteral("inputSchema"), schema}};
    };
    if (name == QLatin1String("CreateGoal"))
        return entry(RivodeGoals::createDescription(), RivodeGoals::createSchema());
    if (name == QLatin1String("UpdateGoal"))
        return entry(RivodeGoals::updateDescription(), RivodeGoals::updateSchema());
    if (name == QLatin1String("GenerateImage")) {
        const QJsonObject text{{QStringLiteral("type"), QStringLiteral("string")}};
        return entry(QStringLiteral("Generate an image file from a text description. Only when the user explicitly "
                                    "asks for an image."),
                     builtinSchema({{QStringLiteral("description"), text},
                                    {QStringLiteral("filename"), text},
                                    {QStringLiteral("aspect_ratio"),
                                     QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                                 {QStringLiteral("enum"),
                                                  QJsonArray{QStringLiteral("1:1"), QStringLiteral("4:3"),
                                                             QStringLiteral("3:4"), QStringLiteral("16:9"),
                                                             QStringLiteral("9:16")}}}}},
                                   QStringLiteral("description")));
    }
    return {{QStringLiteral("error"), QStringLiteral("tool_not_found")}};
}

QJsonObject withoutReservedKeys(QJsonObject object)
{
    for (auto it = object.begin(); it != object.end();) {
        if (it.key().startsWith(QLatin1Char('_')))
            it = object.erase(it);
        else
            ++it;
    }
    return object;
}

// The user is asked to authenticate the server; the engine repeats the call
// once allowed, and the repeat is checked again.
ToolResult mcpAuthAsk(const QString &ns, const QString &toolName, const QString &message, const QString &hint,
                      const QString *error)
{
    QJsonObject details{{QStringLiteral("permission"), QStringLiteral("network.access")},
                        {QStringLiteral("interaction"), QStringLiteral("mcp_auth")},
                        {QStringLiteral("title"), QStringLiteral("MCP authentication required")},
                        {QStringLiteral("namespace"), ns},
                        {QStringLiteral("server"), ns},
                        {QStringLiteral("mcp_tool"), toolName},
                        {QStringLiteral("status"), QStringLiteral("needsAuth")},
                        {QStringLiteral("message"), hint}};
    if (error)
        details.insert(QStringLiteral("error"), *error);
    return ToolResult::fail(403, makeToolError(QStringLiteral("permission_requires_ask"), message,
                                               QStringLiteral("permission"), details, false));
}

McpWaitLimits waitLimits(const ToolExecutionContext &ctx)
{
    McpWaitLimits limits;
    if (const CancellationTokenPtr token = ctx.cancelToken)
        limits.stopRequested = [token] { return token->isCancelled(); };
    limits.deadlineMs = ctx.deadlineMs;
    return limits;
}

} // namespace

namespace RivodeDynamic {

QString realToolName(ToolRegistry *registry, const QString &name)
{
    if (!registry)
        return QString();
    QString current = name;
    // Forwarding tools may forward to one another; a loop among them ends here.
    for (int hop = 0; hop < 8; ++hop) {
        const ToolRegistry::ToolPtr tool = registry->find(current);
        if (!tool)
            return hop == 0 ? QString() : current;
        const auto *forwarding = dynamic_cast<const ForwardingTool *>(tool.get());
        if (!forwarding)
            return tool->definition().name;
        current = forwarding->targetName();
    }
    return current;
}

bool isDynamicCallTool(ToolRegistry *registry, const QString &name)
{
    const QString callName = RivodeToolData::modelName(QStringLiteral("MCP"));
    if (toolNamesEquivalent(name, callName))
        return true;
    const QString real = realToolName(registry, name);
    return !real.isEmpty() && toolNamesEquivalent(real, callName);
}

CallTarget callTarget(const QJsonObject &args)
{
    CallTarget target;
    target.ns = stringArg(args, QStringLiteral("namespace"));
    const QJsonValue toolName = args.value(QStringLiteral("toolName"));
    target.toolName = toolName.isString() ? toolName.toString() : args.value(QStringLiteral("name")).toString();
    target.arguments = args.value(QStringLiteral("arguments")).toObject();
    if (target.arguments.isEmpty()) {
        target.arguments = args;
        for (const char *key : {"namespace", "toolName", "tool_name", "name", "arguments", "server_identifier",
                                "tool_call_id", "mcpDetails"})
            target.arguments.remove(QString::fromLatin1(key));
    }
    // Hidden keys belong to the pipeline, not to the model: the nested call
    // gets the outer call's scope from its options instead.
    target.arguments = withoutReservedKeys(target.arguments);
    return target;
}

QString rivodeNamespaceUseInstructions()
{
    return QStringLiteral(
        "Native first-party tools for this session (reserved namespace). These are highly recommended and useful "
        "tools that you should use when the right situation arises. Don't be afraid to look at one if it seems "
        "relevant, even if you don't end up using it. You MUST read the tool schemas before calling them.\n"
        "\n"
        "Here are some crucial instructions:\n"
        "- Await / AwaitShell: Use to sleep and check shell progress. Never sleep using Shell.\n"
        "- ConnectScm: When the user is blocked on connecting to GitHub.\n"
        "- SwitchMode: Switch between modes: Agent and Plan. Proactively consider switching modes for relevant "
        "requests.\n"
        "- Task: Spawn local subagents natively.\n"
        "- TodoWrite: Use this tool to manage complex multi-step tasks.");
}

} // namespace RivodeDynamic

DovivuVorEveVizerOded::DovivuVorEveVizerOded(McpManager *mcpManager, ToolRegistry *toolRegistry)
    : m_mcpManager(mcpManager)
    , m_toolRegistry(toolRegistry)
{
}

ToolDefinition DovivuVorEveVizerOded::definition() const
{
    return baseDef(QStringLiteral("GET_MCP_TOOLS"), {}, {}, QStringLiteral("mcp"), 5000, false);
}

QJsonObject DovivuVorEveVizerOded::describeRivodeDynamicTool(const QString &toolName) const
{
    if (m_toolRegistry && m_toolRegistry->contains(toolName)) {
        const ToolDefinition def = m_toolRegistry->definition(toolName);
        return {{QStringLiteral("namespace"), kRivode},
                {QStringLiteral("toolName"), toolName},
                {QStringLiteral("name"), toolName},
                {QStringLiteral("description"), def.description},
                {QStringLiteral("inputSchema"), def.inputSchema}};
    }
    return builtinDescription(toolName);
}

QJsonObject DovivuVorEveVizerOded::rivodeNamespaceSnapshot() const
{
    QJsonArray tools;
    for (const QString &name : RivodeToolCatalog::rivodeNamespaceTools()) {
        const QJsonObject entry = describeRivodeDynamicTool(name);
        if (entry.value(QStringLiteral("error")).toString() != QLatin1String("tool_not_found"))
            tools.append(entry);
    }
    return {{QStringLiteral("namespace"), kRivode},
            {QStringLiteral("serverName"), kRivode},
            {QStringLiteral("status"), QStringLiteral("ready")},
            {QStringLiteral("needsAuth"), false},
            {QStringLiteral("error"), QString()},
            {QStringLiteral("toolCount"), int(tools.size())},
            {QStringLiteral("tools"), tools},
            {QStringLiteral("namespaceUseInstructions"), RivodeDynamic::rivodeNamespaceUseInstructions()}};
}

QJsonObject DovivuVorEveVizerOded::snapshotForNamespace(const QString &name) const
{
    if (name == kRivode)
        return rivodeNamespaceSnapshot();
    if (name == kBrowser)
        return BrowserAutomation::namespaceSnapshot();
    if (!m_mcpManager)
        return {};
    for (const McpServerSnapshot &server : m_mcpManager->snapshots()) {
        if (server.name != name)
            continue;
        QJsonArray tools;
        for (const McpToolInfo &tool : server.tools)
            tools.append(QJsonObject{{QStringLiteral("name"), tool.name},
                                     {QStringLiteral("description"), tool.description},
                                     {QStringLiteral("inputSchema"), tool.inputSchema}});
        return {{QStringLiteral("namespace"), server.name},
                {QStringLiteral("serverName"), server.serverName},
                {QStringLiteral("status"), server.status},
                {QStringLiteral("needsAuth"), server.needsAuth || server.status == QLatin1String("needsAuth")},
                {QStringLiteral("error"), server.error},
                {QStringLiteral("toolCount"), int(tools.size())},
                {QStringLiteral("tools"), tools}};
    }
    return {};
}

ToolResult DovivuVorEveVizerOded::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(ctx);
    const QString ns = stringArg(args, QStringLiteral("namespace")).trimmed();
    const QString toolName = stringArg(args, QStringLiteral("toolName")).trimmed();
    const QString pattern = stringArg(args, QStringLiteral("pattern"));
    const auto tooLong = [] {
        return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                QStringLiteral("pattern cannot exceed 256 characters."));
    };

    if (!toolName.isEmpty()) {
        if (ns.isEmpty())
            return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                    QStringLiteral("toolName requires namespace to be set."));
        if (pattern.size() > kMaxPattern)
            return tooLong();
        QJsonObject described;
        if (ns == kRivode) {
            described = describeRivodeDynamicTool(toolName);
        } else if (ns == kBrowser) {
            described = BrowserAutomation::describeTool(toolName);
        } else {
            if (!m_mcpManager)
                return ToolResult::fail(501, QStringLiteral("mcp_unavailable"), QStringLiteral("MCP manager unavailable."));
            described = m_mcpManager->describeTool(ns, toolName);
        }
        const QString error = described.value(QStringLiteral("error")).toString();
        if (error == QLatin1String("tool_not_found"))
            return ToolResult::fail(404, QStringLiteral("tool_not_found"),
                                    QStringLiteral("Unknown tool %1 in namespace %2").arg(toolName, ns));
        if (error == QLatin1String("namespace_not_found"))
            return ToolResult::fail(404, QStringLiteral("namespace_not_found"),
                                    QStringLiteral("Unknown MCP namespace: %1").arg(ns));
        return ToolResult::success(described, 200);
    }

    if (pattern.size() > kMaxPattern)
        return tooLong();

    if (!ns.isEmpty()) {
        QJsonObject entry = snapshotForNamespace(ns);
        if (entry.isEmpty())
            return ToolResult::fail(404, QStringLiteral("namespace_not_found"),
                                    QStringLiteral("Unknown namespace: %1").arg(ns));
        if (!pattern.isEmpty())
            entry = filterSnapshotTools(entry, pattern);
        return ToolResult::success(
            mcpEnvelope(QJsonArray{entry}, QJsonObject{{ns, entry.value(QStringLiteral("status"))}}), 200);
    }

    QJsonArray namespaces;
    QJsonObject statusMap;
    addListed(&namespaces, &statusMap, rivodeNamespaceSnapshot(), pattern);
    addListed(&namespaces, &statusMap, BrowserAutomation::namespaceSnapshot(), pattern);
    if (m_mcpManager) {
        const QJsonArray servers = m_mcpManager->listNamespaces(QString()).value(QStringLiteral("namespaces")).toArray();
        for (const QJsonValue &server : servers) {
            const QJsonObject entry = server.toObject();
            const QString name = entry.value(QStringLiteral("namespace")).toString();
            // The built-in entries own these names.
            if (name == kRivode || name == kBrowser)
                continue;
            addListed(&namespaces, &statusMap, entry, pattern);
        }
    }
    return ToolResult::success(mcpEnvelope(namespaces, statusMap), 200);
}

RuvaviVedEdez::RuvaviVedEdez(McpManager *mcpManager, ToolRegistry *toolRegistry)
    : m_mcpManager(mcpManager)
    , m_toolRegistry(toolRegistry)
{
}

ToolDefinition RuvaviVedEdez::definition() const
{
    // Its effect is its target's, judged per call by the mode policy.
    return baseDef(QStringLiteral("MCP"), {QStringLiteral("network.access")}, {}, QStringLiteral("mcp"), 60000, true);
}

ToolResult RuvaviVedEdez::invokeNested(const QString &toolName, const QJsonObject &arguments,
                                       const ToolExecutionContext &ctx) const
{
    ToolInvokeOptions options;
    ToolResult aborted;
    if (!RivodeParity::handOnOptions(ctx, &options, &aborted))
        return aborted;
    return m_toolRegistry->invoke(toolName, arguments, options);
}

QString RuvaviVedEdez::mcpServer(const QJsonObject &args) const
{
    // The same steps as execute() takes to the server.
    const RivodeDynamic::CallTarget target = RivodeDynamic::callTarget(args);
    if (target.ns.isEmpty() || target.toolName.isEmpty())
        return {};
    if ((target.toolName == QLatin1String("mcp_auth") || target.toolName == QLatin1String("McpAuth")) && m_toolRegistry
        && m_toolRegistry->contains(QStringLiteral("McpAuth")))
        return {};
    if (target.ns == kRivode || target.ns == kBrowser)
        return {};
    return target.ns;
}

ToolResult RuvaviVedEdez::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    RivodeDynamic::CallTarget target = RivodeDynamic::callTarget(args);
    if (target.ns.isEmpty() || target.toolName.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("namespace and toolName are required"));

    if (target.toolName == QLatin1String("mcp_auth") || target.toolName == QLatin1String("McpAuth")) {
        if (!target.arguments.contains(QStringLiteral("namespace")) && !target.arguments.contains(QStringLiteral("server")))
            target.arguments.insert(QStringLiteral("namespace"), target.ns);
        if (m_toolRegistry && m_toolRegistry->contains(QStringLiteral("McpAuth")))
            return invokeNested(QStringLiteral("McpAuth"), target.arguments, ctx);
    }

    if (target.ns == kRivode) {
        if (!m_toolRegistry || !m_toolRegistry->contains(target.toolName))
            return ToolResult::fail(404, QStringLiteral("tool_not_found"),
                                    QStringLiteral("Unknown rivode tool: %1").arg(target.toolName));
        // A call of itself would be judged by the policy only one level deep.
        if (RivodeDynamic::isDynamicCallTool(m_toolRegistry, target.toolName))
            return ToolResult::fail(403, QStringLiteral("tool_not_allowed"),
                                    QStringLiteral("CallDynamicTool cannot call %1; call the target tool directly.")
                                        .arg(target.toolName));
        return invokeNested(target.toolName, target.arguments, ctx);
    }

    if (target.ns == kBrowser)
        return BrowserAutomation::instance()->invoke(target.toolName, target.arguments,
                                                     BrowserAgentCall{ctx.conversationId});

    return callMcp(target.ns, target.toolName, target.arguments, ctx);
}

ToolResult RuvaviVedEdez::callMcp(const QString &ns, const QString &toolName, const QJsonObject &arguments,
                                  const ToolExecutionContext &ctx) const
{
    if (!m_mcpManager)
        return ToolResult::fail(501, QStringLiteral("mcp_unavailable"), QStringLiteral("MCP manager unavailable"));
    if (!PrefRuntime::mcpAllowlist().isEmpty() && !PrefRuntime::mcpNamespaceAllowed(ns))
        return ToolResult::fail(403, QStringLiteral("mcp_not_allowlisted"),
                                QStringLiteral("MCP namespace is outside the allowlist."));

    for (const McpServerSnapshot &server : m_mcpManager->snapshots()) {
        if (server.name != ns)
            continue;
        if (server.needsAuth || server.status == QLatin1String("needsAuth"))
            return mcpAuthAsk(ns, toolName,
                              server.error.isEmpty() ? QStringLiteral("MCP server requires authentication") : server.error,
                              QStringLiteral("Authenticate this MCP namespace in Settings, then retry the tool."),
                              &server.error);
        break;
    }

    if (PrefRuntime::waitForMcpAuth()) {
        bool ready = false;
        for (const McpServerSnapshot &server : m_mcpManager->snapshots())
            ready = ready || (server.name == ns && server.status == QLatin1String("ready"));
        if (!ready)
            return mcpAuthAsk(ns, toolName, QStringLiteral("Waiting for MCP authentication/ready state."),
                              QStringLiteral("MCP namespace is not ready \u2014 open Settings \u2192 MCP to authenticate."),
                              nullptr);
    }

    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    const QJsonObject reply = m_mcpManager->callTool(ns, toolName, arguments, waitLimits(ctx));
    // Stop or the deadline ended the wait: whatever the server says later is dropped.
    if (toolShouldAbort(ctx, &aborted))
        return aborted;

    const QJsonValue ok = reply.value(QStringLiteral("ok"));
    if (!ok.isBool() || ok.toBool() || !reply.contains(QStringLiteral("error")))
        return ToolResult::success(reply, 200);
    const QString error = reply.value(QStringLiteral("error")).toString();
    const QString lowered = error.toLower();
    if (lowered.contains(QLatin1String("auth")) || lowered.contains(QLatin1String("unauthorized"))
        || lowered.contains(QLatin1String("401")) || lowered.contains(QLatin1String("403")))
        return mcpAuthAsk(ns, toolName, error, error, &error);
    return ToolResult::fail(502, QStringLiteral("mcp_call_failed"), error);
}
