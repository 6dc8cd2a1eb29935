#include "core/tools/toolregistry.h"

#include "core/workspace/agentwritescope.h"
#include "core/workspace/conversationworkspace.h"
#include "core/workspace/runtimeoutput.h"
#include "core/app/applog.h"
#include "core/chat/agentmodestore.h"
#include "core/crash/crashreporter.h"
#include "core/events/eventbus.h"
#include "core/localapiclient/localapiclient.h"
#include "core/permissions/permissionengine.h"
#include "core/prefs/commandcoverage.h"
#include "core/prefs/prefruntime.h"
#include "core/shell/commandpolicy.h"
#include "core/app/threadshard.h"
#include "core/tools/toolarguments.h"
#include "core/tools/tooljsonschema.h"
#include "core/tools/toolresulttext.h"
#include "core/workspace/workspacecapabilities.h"
#include "core/workspace/workspaceservice.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QMutexLocker>
#include <QUuid>

#include <QRandomGenerator>

#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <random>

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString argString(const QJsonObject &args, const QString &key)
{
    return args.value(key).toString();
}

const QString kGitDirPermission = QStringLiteral("fs.write_git");

// The paths a file tool's arguments name (targets, sources, destinations)
// and those in the file headers of a patch it carries.
QStringList namedPaths(const QJsonObject &args)
{
    QStringList paths;
    static const char *const keys[] = {"path",     "target_notebook", "to",      "dest",   "destination",
                                       "new_path", "target",          "source",  "from",   "old_path", "target_file",
                                       "file_path", "filename",       "directory", "folder"};
    for (const char *key : keys) {
        const QJsonValue v = args.value(QLatin1String(key));
        if (v.isString())
            paths.append(v.toString());
    }
    for (const QJsonValue &v : args.value(QStringLiteral("paths")).toArray())
        paths.append(v.toString());
    for (const QJsonValue &v : args.value(QStringLiteral("patches")).toArray())
        paths.append(v.toObject().value(QStringLiteral("path")).toString());
    static const QStringList headers{QStringLiteral("*** Update File:"), QStringLiteral("*** Add File:"),
                                     QStringLiteral("*** Delete File:"), QStringLiteral("*** Move to:"),
                                     QStringLiteral("--- "),             QStringLiteral("+++ "),
                                     QStringLiteral("rename from "),     QStringLiteral("rename to "),
                                     QStringLiteral("copy to "),         QStringLiteral("diff --git ")};
    for (const char *key : {"patch", "input", "diff"}) {
        const QString text = args.value(QLatin1String(key)).toString();
        for (const QString &raw : text.split(QLatin1Char('\n'))) {
            const QString line = raw.trimmed();
            for (const QString &header : headers) {
                if (line.startsWith(header)) {
                    paths += line.mid(header.size()).trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
                    break;
                }
            }
        }
    }
    paths.removeAll(QString());
    return paths;
}

// The first named path that is, or through links lands, inside a .git
// folder; empty when there is none.
QString gitDirPath(const QJsonObject &args, const WorkspaceService *workspace)
{
    for (const QString &path : namedPaths(args)) {
        if (AgentWriteScope::insideGitDir(path))
            return path;
        if (!workspace)
            continue;
        const PathResolveResult resolved = workspace->resolvePath(path, PathAccess::Read);
        if (resolved.ok && AgentWriteScope::insideGitFolder(resolved.absolutePath))
            return path;
    }
    return QString();
}

void insertIfNotEmpty(QJsonObject *object, const QString &key, const QString &value)
{
    if (!value.isEmpty())
        object->insert(key, value);
}

// Hook commands run on the calling thread: the hooks service is safe to use
// from any thread, and a worker must never park the GUI thread on child processes.
HooksService::HookResult runHooks(HooksService *hooks, const QString &event, const QJsonObject &payload)
{
    if (!hooks)
        return {};
    return hooks->run(event, payload, ToolRegistry::kHookTimeoutMs);
}

// Names beginning with '_' belong to the pipeline: approval and scope.
// The values stay shared with the caller's object: a large string argument is
// not copied.
QJsonObject withoutReservedArguments(const QJsonObject &arguments)
{
    // Keys are kept in ascending UTF-16 order, so those beginning with '_'
    // follow one another from the first key not below "_": a search for it
    // reads a few keys, not all of them, and they go by position.
    const auto keyAt = [&arguments](qsizetype index) { return (arguments.constBegin() + index).key(); };
    qsizetype low = 0;
    qsizetype high = arguments.size();
    while (low < high) {
        const qsizetype middle = low + (high - low) / 2;
        if (keyAt(middle) < QLatin1String("_"))
            low = middle + 1;
        else
            high = middle;
    }
    qsizetype end = low;
    while (end < arguments.size() && keyAt(end).startsWith(QLatin1Char('_')))
        ++end;
    if (end == low)
        return arguments;
    // Each erase moves the keys after it: past a few, the object is built
    // anew from the rest instead, so a flood of reserved names costs no
    // more than reading them.
    constexpr qsizetype kEraseAtMost = 64;
    if (end - low > kEraseAtMost) {
        QJsonObject kept;
        qsizetype index = 0;
        for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it, ++index) {
            if (index < low || index >= end)
                kept.insert(it.key(), it.value());
        }
        return kept;
    }
    QJsonObject out = arguments;
    auto it = out.begin() + low;
    for (qsizetype i = low; i < end; ++i)
        it = out.erase(it);
    return out;
}

// A random (version 4) id without a hardware random instruction per call,
// which costs microseconds on some machines: a per-thread generator seeded
// once from the system source.
QString newRequestId()
{
    thread_local std::mt19937_64 generator = [] {
        std::seed_seq seed{QRandomGenerator::system()->generate(), QRandomGenerator::system()->generate(),
                           QRandomGenerator::system()->generate(), QRandomGenerator::system()->generate()};
        return std::mt19937_64(seed);
    }();
    std::array<quint8, 16> bytes{};
    const quint64 high = generator();
    const quint64 low = generator();
    std::memcpy(bytes.data(), &high, 8);
    std::memcpy(bytes.data() + 8, &low, 8);
    bytes[6] = quint8((bytes[6] & 0x0f) | 0x40);
    bytes[8] = quint8((bytes[8] & 0x3f) | 0x80);
    // Written as QUuid writes it without braces: 8-4-4-4-12 lower-case hex digits.
    static constexpr char kDigits[] = "0123456789abcdef";
    QString id(36, Qt::Uninitialized);
    QChar *out = id.data();
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *out++ = QLatin1Char('-');
        *out++ = QLatin1Char(kDigits[bytes[i] >> 4]);
        *out++ = QLatin1Char(kDigits[bytes[i] & 0xf]);
    }
    return id;
}

int forwardWaitMs(int timeoutMs)
{
    return timeoutMs >= 1 ? qMax(8000, timeoutMs + 2000) : 20000;
}

} // namespace

ToolResult ToolRegistry::invoke(const QString &name, const QJsonObject &arguments)
{
    return invoke(name, arguments, ToolInvokeOptions());
}

int ToolRegistry::addActive(const std::pair<QString, QString> &key, const ActiveInvocation &invocation)
{
    const int index = threadShardIndex(kActiveShards);
    ActiveShard &shard = m_active[index];
    QMutexLocker lock(&shard.mutex);
    shard.calls.insert(key, invocation);
    return index;
}

void ToolRegistry::removeActive(int shard, const std::pair<QString, QString> &key, const CancellationTokenPtr &token)
{
    QMutexLocker lock(&m_active[shard].mutex);
    auto &calls = m_active[shard].calls;
    for (auto it = calls.find(key); it != calls.end() && it.key() == key; ++it) {
        if (it->cancelToken == token) {
            calls.erase(it);
            return;
        }
    }
}

ToolResult ToolRegistry::invoke(const QString &name, const QJsonObject &arguments, const ToolInvokeOptions &options)
{
    const qint64 startedMs = nowMs();
    const int inputBytes = jsonByteSize(arguments);
    // Approval and scope travel only in the options; reserved arguments are
    // dropped wherever the call came from (a model, a forwarded call, another tool).
    // Nested values too: a tool may hand an element of a list on as a call of its own.
    const QJsonObject given = ToolArguments::withoutEngineKeys(withoutReservedArguments(arguments));

    CallSettings settings;
    const std::shared_ptr<const CallTarget> target = resolve(name, &settings);
    if (!target) {
        CrashReporter::noteContext(QStringLiteral("tool"), name.left(64));
        CrashReporter::noteOwnContext(QStringLiteral("tool_phase"), QStringLiteral("invoke"));
        ToolResult result = ToolResult::fail(404, QStringLiteral("tool_not_found"),
                                             QStringLiteral("Unknown tool: %1").arg(name));
        result.metadata.requestId = options.requestId;
        result.metadata.tool = name;
        result.metadata.inputBytes = inputBytes;
        result.metadata.durationMs = qMax<qint64>(0, nowMs() - startedMs);
        result.metadata.lifecycle = ToolLifecycle::Failed;
        m_metrics.record(name, ToolLifecycle::Failed, result.metadata.durationMs);
        return result;
    }

    const ToolPtr &tool = target->tool;
    const ToolDefinition &def = target->definition;
    CrashReporter::noteOwnContext(QStringLiteral("tool"), def.name.left(64));
    CrashReporter::noteOwnContext(QStringLiteral("tool_phase"), QStringLiteral("invoke"));
    // A run of a host's client works in the client's folder, whichever
    // thread its call comes from.
    std::optional<ConversationWorkspaceScope> runScope;
    if (ConversationWorkspaceScope::clientRoot().isEmpty()) {
        if (const QString root = ConversationWorkspaces::instance()->taskClientRoot(options.taskId); !root.isEmpty())
            runScope.emplace(ConversationWorkspaceScope::currentConversationId(), root);
    }
    ToolExecutionContext ctx;
    ctx.requestId = options.requestId.trimmed();
    if (ctx.requestId.isEmpty())
        ctx.requestId = newRequestId();
    ctx.toolName = def.name;
    ctx.toolVersion = def.version;
    ctx.conversationId = options.conversationId.trimmed();
    ctx.cancelToken = options.cancelToken ? options.cancelToken : std::make_shared<CancellationToken>();
    ctx.userApproved = options.userApproved;
    if (options.userApproved)
        ctx.approvedPermissions = options.approvedPermissions;
    ctx.toolCallId = options.toolCallId.trimmed();
    ctx.wholeResult = options.wholeResult;
    ctx.clientRoot = ConversationWorkspaceScope::clientRoot();
    ctx.client = options.client;
    ctx.lsp = options.lsp;
    ctx.contentBytes = options.contentBytes;
    const ConversationWorkspaceScope conversationScope(ctx.conversationId);
    // Every tool of the call sees only this conversation's logs and spills.
    const RuntimeOutput::CallerScope outputScope(ctx.conversationId);
    HooksService *hooks = settings.hooks;
    WorkspaceService *workspace = settings.workspace;
    // A remote host that stops during the call replaces the backend the tool
    // reads through; held here, it goes only once the call is done.
    const std::shared_ptr<IFileBackend> backendHold = workspace ? workspace->sharedFileBackend() : nullptr;
    ctx.workspaceRoot = workspace ? workspace->root() : QString();
    const std::pair<QString, QString> activeKey{ctx.client, ctx.requestId};
    const int activeShard = addActive(activeKey, ActiveInvocation{def.name, ctx.cancelToken});
    const int effectiveTimeout = options.timeoutMs >= 0 ? options.timeoutMs : def.defaultTimeoutMs;
    ctx.deadlineMs = effectiveTimeout > 0 ? startedMs + effectiveTimeout : 0;

    auto finishWith = [&](ToolResult result, ToolLifecycle lifecycle) {
        removeActive(activeShard, activeKey, ctx.cancelToken);
        return finish(std::move(result), def, ctx, startedMs, inputBytes, lifecycle);
    };

    ToolResult result;
    if (toolShouldAbort(ctx, &result)) {
        const ToolLifecycle lifecycle = result.metadata.lifecycle;
        return finishWith(std::move(result), lifecycle);
    }

    // Unwrapping never brings reserved names back: merged keys beginning
    // with '_' are skipped.
    // What the tool will act on is what every check below judges; a call
    // that can be read two ways is run by no one.
    QString ambiguity;
    QJsonObject normalised = normalizeToolArguments(def.name, given, &ambiguity);
    if (!ambiguity.isEmpty())
        return finishWith(ToolResult::fail(400, QStringLiteral("ambiguous_arguments"), ambiguity),
                          ToolLifecycle::Failed);
    if (!target->inputChecker.accepts(normalised)) {
        const ToolError invalid = ToolJsonSchema::validate(def.inputSchema, normalised);
        if (!invalid.code.isEmpty())
            return finishWith(ToolResult::fail(400, invalid), ToolLifecycle::Failed);
    }
    ctx.taskId = options.taskId.trimmed();
    insertIfNotEmpty(&normalised, QStringLiteral("_conversation_id"), ctx.conversationId);
    insertIfNotEmpty(&normalised, QStringLiteral("_task_id"), ctx.taskId);
    insertIfNotEmpty(&normalised, QStringLiteral("_tool_call_id"), options.toolCallId.trimmed());
    // The command the user's answer approved, also for a call that only hands
    // it on (a dynamic call of Shell): whoever runs a command compares it exactly.
    if (options.userApproved && options.approvedPermissions.contains(QStringLiteral("terminal.execute")))
        ctx.approvedCommand = options.approvedCommand;

    if (m_permissions) {
        const PermissionScope scope{ctx.conversationId, ctx.taskId};
        // Judged by what the tool will run and where it goes, as the tool reads its arguments.
        const std::optional<ToolShellCall> shell = tool->shellCall(normalised);
        const QString mcpServer = tool->mcpServer(normalised);
        for (const QString &permission : def.requiredPermissions) {
            if (permissionApproved(options, permission, shell))
                continue;
            const PermissionCheckResult check = m_permissions->check(permission, scope);
            // A call to an MCP server is decided by the MCP rule first: no
            // network grant or setting stands in for it. An explicit deny holds.
            if (permission == QLatin1String("network.access") && !mcpServer.isEmpty()) {
                if (check.decision != PermissionCatalog::Deny && mcpCallPasses(mcpServer, ctx.conversationId))
                    continue;
                const QString reason = check.decision == PermissionCatalog::Deny ? check.reason
                                                                                 : QStringLiteral("requires_ask");
                return finishWith(permissionRefusal(def, normalised, permission, reason, shell),
                                  ToolLifecycle::Failed);
            }
            if (check.allowed)
                continue;
            // Policies may stand in for the user's answer, never overrule an explicit deny.
            bool readOnly = false;
            QString outsidePath;
            if (check.decision == PermissionCatalog::Ask
                && refusedPermissionPasses(def, permission, normalised, shell, ctx.workspaceRoot, workspace, &readOnly,
                                           &outsidePath)) {
                // A read-only or allow-listed command passed here: the task it
                // becomes holds the same decision and must not ask again.
                if (permission == QLatin1String("terminal.execute") && shell) {
                    ctx.approvedCommand = approvalKey(shell->command, shell->workingDirectory);
                    ctx.passedAsReadOnly = readOnly;
                }
                continue;
            }
            return finishWith(permissionRefusal(def, normalised, permission, check.reason, shell, outsidePath),
                              ToolLifecycle::Failed);
        }
    }

    // A write inside a .git folder is asked for on its own: no write grant
    // or approval covers it. The file gate refuses what this misses.
    const bool writesFiles = def.effects.testFlag(ToolEffect::WritesFiles)
        || def.requiredPermissions.contains(QStringLiteral("fs.write"))
        || def.requiredPermissions.contains(QStringLiteral("fs.delete"));
    bool gitDirApproved = permissionApproved(options, kGitDirPermission, std::nullopt);
    if (!gitDirApproved && m_permissions)
        gitDirApproved = m_permissions->check(kGitDirPermission, PermissionScope{ctx.conversationId, ctx.taskId}).allowed;
    if (writesFiles && !gitDirApproved) {
        if (const QString path = gitDirPath(normalised, workspace); !path.isEmpty())
            return finishWith(gitDirRefusal(def, path), ToolLifecycle::Failed);
    }

    for (const QString &capability : def.requiredWorkspaceCapabilities) {
        if (WorkspaceCapabilities::parseName(capability) && workspace && workspace->hasCapability(capability))
            continue;
        const ToolError error = makeToolError(
            QStringLiteral("capability_unavailable"),
            QStringLiteral("Workspace does not provide capability '%1'").arg(capability),
            QStringLiteral("unavailable"), QJsonObject{{QStringLiteral("capability"), capability}}, false);
        return finishWith(ToolResult::fail(503, error), ToolLifecycle::Failed);
    }

    if (toolShouldAbort(ctx, &result)) {
        const ToolLifecycle lifecycle = result.metadata.lifecycle;
        return finishWith(std::move(result), lifecycle);
    }

    if (m_bus)
        m_bus->publish(QStringLiteral("tool.started"), ctx.requestId,
                       eventPayload(def.name, normalised, ctx.requestId, inputBytes));
    if (AppLog *log = AppLog::instance(); log->isListened())
        log->info(QStringLiteral("tool start name=%1 request=%2 input_bytes=%3")
                      .arg(def.name, ctx.requestId)
                      .arg(inputBytes));

    QJsonObject hookContext;
    if (hooks) {
        const HooksService::HookResult before =
            runHooks(hooks, HooksService::beforeEventForTool(def.name),
                     QJsonObject{{QStringLiteral("tool_name"), def.name},
                                 {QStringLiteral("tool_input"), normalised},
                                 {QStringLiteral("request_id"), ctx.requestId}});
        if (!before.allowed) {
            const QString message = before.reason.isEmpty() ? QStringLiteral("Blocked by hook") : before.reason;
            return finishWith(ToolResult::fail(403, QStringLiteral("hook_denied"), message), ToolLifecycle::Failed);
        }
        hookContext = before.output;
    }

    if (settings.remote) {
        // A host further on reads its content from the arguments.
        if (!ctx.contentBytes.isNull())
            normalised.insert(QStringLiteral("content"), QString::fromUtf8(ctx.contentBytes));
        result = invokeOnHost(name, normalised, options, ctx.requestId);
    } else {
        try {
            const AgentWriteScope writeScope(gitDirApproved);
            result = tool->execute(normalised, ctx);
        } catch (const std::exception &e) {
            result = ToolResult::fail(500, QStringLiteral("execution_error"), QString::fromUtf8(e.what()));
        } catch (...) {
            result = ToolResult::fail(500, QStringLiteral("execution_error"),
                                      QStringLiteral("Tool execution threw an unknown exception"));
        }
    }

    if (!result.ok && result.errorCode == QLatin1String(AgentWriteScope::kRefusalCode)) {
        const QString path = namedPaths(normalised).value(0);
        return finishWith(gitDirRefusal(def, path), ToolLifecycle::Failed);
    }

    if (hooks) {
        const HooksService::HookResult after =
            runHooks(hooks, HooksService::afterEventForTool(def.name),
                     QJsonObject{{QStringLiteral("tool_name"), def.name},
                                 {QStringLiteral("tool_input"), given},
                                 {QStringLiteral("ok"), result.ok},
                                 {QStringLiteral("error_code"), result.errorCode},
                                 {QStringLiteral("request_id"), ctx.requestId}});
        for (auto it = after.output.constBegin(); it != after.output.constEnd(); ++it)
            hookContext.insert(it.key(), it.value());
    }
    if (!hookContext.isEmpty()) {
        if (hookContext.contains(QStringLiteral("additional_context")))
            result.data.insert(QStringLiteral("hook_additional_context"),
                               hookContext.value(QStringLiteral("additional_context")));
        result.data.insert(QStringLiteral("hook_context"), hookContext);
    }

    if (ctx.isCancelled()) {
        if (!result.ok)
            return finishWith(std::move(result), ToolLifecycle::Cancelled);
        if (result.errorCode == QLatin1String("cancelled"))
            return finishWith(ToolResult::fail(499, makeToolError(QStringLiteral("cancelled"),
                                                                  QStringLiteral("Tool execution was cancelled"),
                                                                  QStringLiteral("cancelled"), {}, false)),
                              ToolLifecycle::Cancelled);
        return finishWith(std::move(result), ToolLifecycle::Completed);
    }
    if (ctx.isTimedOut() && !result.ok) {
        if (result.errorCode == QLatin1String("timed_out") || result.error.category == QLatin1String("timeout"))
            return finishWith(std::move(result), ToolLifecycle::TimedOut);
        if (def.supportsCancellation)
            return finishWith(ToolResult::fail(408, makeToolError(QStringLiteral("timed_out"),
                                                                  QStringLiteral("Tool execution timed out"),
                                                                  QStringLiteral("timeout"), {}, true)),
                              ToolLifecycle::TimedOut);
    }
    const ToolLifecycle lifecycle = result.ok ? ToolLifecycle::Completed : ToolLifecycle::Failed;
    return finishWith(std::move(result), lifecycle);
}

bool ToolRegistry::permissionApproved(const ToolInvokeOptions &options, const QString &permission,
                                      const std::optional<ToolShellCall> &shell)
{
    if (!options.userApproved || !options.approvedPermissions.contains(permission))
        return false;
    // An answer about one command in one folder never runs another.
    if (permission != QLatin1String("terminal.execute"))
        return true;
    const QString key = shell ? approvalKey(shell->command, shell->workingDirectory) : QString();
    return key == options.approvedCommand;
}

bool ToolRegistry::mcpCallPasses(const QString &server, const QString &conversationId)
{
    // Ask and plan mode change nothing unasked: a tool of a server may
    // write or send anything, and none says it does not.
    const QString mode = AgentModeStore::instance()->mode(conversationId);
    if (mode == QLatin1String("ask") || mode == QLatin1String("chat") || mode == QLatin1String("plan"))
        return false;
    // With the protection off the server's tools run; the tool itself still
    // refuses a server outside the user's allowlist.
    if (!PrefRuntime::mcpToolsProtection())
        return true;
    return PrefRuntime::shouldAutoAllowMcp(server);
}

bool ToolRegistry::refusedPermissionPasses(const ToolDefinition &definition, const QString &permission,
                                           const QJsonObject &arguments, const std::optional<ToolShellCall> &shell,
                                           const QString &workspaceRoot, const WorkspaceService *workspace,
                                           bool *readOnly, QString *outsidePath) const
{
    *readOnly = false;
    if (permission == QLatin1String("network.access")) {
        if (PrefRuntime::shouldAutoAllowNetwork())
            return true;
        if (definition.name == QLatin1String("WEB_SEARCH") && PrefRuntime::autoAcceptWebSearch())
            return true;
        return false;
    }
    if (permission == QLatin1String("terminal.execute")) {
        // A tool without a command line of its own (it writes to a running
        // shell, it drives the desktop) has nothing a grant or the read-only
        // check could judge: it asks.
        if (!shell)
            return false;
        // Coverage is judged on shell words: control operators, substitutions,
        // redirections and line breaks never ride on an approved prefix.
        // Variables and standard input of the call change what the command
        // does (BASH_ENV, GIT_CONFIG_*, a script read by "sh"): such a call
        // passes only by a grant made for exactly those, and nothing reads only.
        if (!shell->extras.isEmpty())
            return PrefRuntime::smartCommandAllowed(shell->command, shell->extras);
        if (PrefRuntime::smartCommandAllowed(shell->command))
            return true;
        // The folder is judged too (a repository's own configuration); a call
        // that names none starts where the tool puts it, which is not known here.
        QString folder;
        if (QDir::isAbsolutePath(shell->workingDirectory))
            folder = QDir::cleanPath(shell->workingDirectory);
        else if (!shell->workingDirectory.isEmpty() && !workspaceRoot.isEmpty())
            folder = QDir::cleanPath(QDir(workspaceRoot).absoluteFilePath(shell->workingDirectory));
        // Every file it reads lies where the file tools read; relative names
        // start where the call runs, the workspace root when it names no folder.
        const CommandPolicy::ReadablePath readable = [workspace](const QString &path) {
            if (!workspace)
                return false;
            // A name under a missing folder inside names nothing to read.
            const PathResolveResult resolved = workspace->resolvePath(path, PathAccess::Read);
            return resolved.ok || resolved.code == QLatin1String("path_not_found");
        };
        // Every conversation's logs and spills are files a command can read.
        *readOnly = CommandPolicy::isReadOnlyCommand(shell->command, folder,
                                                     folder.isEmpty() ? QDir::cleanPath(workspaceRoot) : folder,
                                                     readable, outsidePath)
            && !RuntimeOutput::CallerView().commandReaches(shell->command, folder.isEmpty() ? workspaceRoot : folder,
                                                           workspaceRoot);
        return *readOnly;
    }
    Q_UNUSED(arguments);
    return false;
}

ToolResult ToolRegistry::permissionRefusal(const ToolDefinition &definition, const QJsonObject &arguments,
                                           const QString &permission, const QString &reason,
                                           const std::optional<ToolShellCall> &shell,
                                           const QString &outsidePath) const
{
    const QString code = reason == QLatin1String("requires_ask") ? QStringLiteral("permission_requires_ask")
                                                                 : QStringLiteral("permission_denied");
    QJsonObject details{{QStringLiteral("permission"), permission}, {QStringLiteral("reason"), reason}};
    if (permission == QLatin1String("terminal.execute") || definition.name == QLatin1String("Shell")) {
        details.insert(QStringLiteral("interaction"), QStringLiteral("smart_mode"));
        details.insert(QStringLiteral("smart_mode_block_reason"),
                       QStringLiteral("Auto-review: shell command requires approval before running."));
        // What the tool runs, never a field it ignores: a tool without a
        // command line of its own shows none (the card shows its input).
        details.insert(QStringLiteral("command"), shell ? shell->command : QString());
        details.insert(QStringLiteral("description"), argString(arguments, QStringLiteral("description")));
        details.insert(QStringLiteral("title"), QStringLiteral("Shell needs approval"));
        // A command that would run unasked but reads outside the workspace
        // says where, as the card's title.
        if (!outsidePath.isEmpty()) {
            details.insert(QStringLiteral("outside_path"), outsidePath);
            details.insert(QStringLiteral("title"),
                           QStringLiteral("Shell reads outside the workspace: %1").arg(outsidePath));
        }
        if (shell) {
            // The folder decides which files the command reads (a Makefile);
            // the approval is keyed on it too.
            insertIfNotEmpty(&details, QStringLiteral("working_directory"), shell->workingDirectory);
            details.insert(QStringLiteral("approval_key"), approvalKey(shell->command, shell->workingDirectory));
            // Shown to the user as they are, secrets too: an approval covers what runs.
            shell->extras.insertInto(&details);
        }
    } else if (permission == QLatin1String("network.access")) {
        details.insert(QStringLiteral("interaction"), QStringLiteral("network"));
        details.insert(QStringLiteral("smart_mode_block_reason"),
                       QStringLiteral("Auto-review: network access requires approval before running."));
        details.insert(QStringLiteral("title"), QStringLiteral("Network access"));
        insertIfNotEmpty(&details, QStringLiteral("url"), argString(arguments, QStringLiteral("url")));
        insertIfNotEmpty(&details, QStringLiteral("search_term"), argString(arguments, QStringLiteral("search_term")));
        insertIfNotEmpty(&details, QStringLiteral("namespace"), argString(arguments, QStringLiteral("namespace")));
        insertIfNotEmpty(&details, QStringLiteral("mcp_tool"), argString(arguments, QStringLiteral("toolName")));
        details.insert(QStringLiteral("description"), argString(arguments, QStringLiteral("description")));
    } else if (permission == QLatin1String("fs.write") || permission == QLatin1String("fs.delete")) {
        const bool write = permission == QLatin1String("fs.write");
        details.insert(QStringLiteral("interaction"), write ? QStringLiteral("fs_write") : QStringLiteral("fs_delete"));
        details.insert(QStringLiteral("title"), write ? QStringLiteral("Write file?") : QStringLiteral("Delete file?"));
        QString path = argString(arguments, QStringLiteral("path"));
        if (path.isEmpty())
            path = arguments.value(QStringLiteral("patches")).toArray().at(0).toObject().value(QStringLiteral("path"))
                       .toString();
        insertIfNotEmpty(&details, QStringLiteral("path"), path);
    } else if (permission == QLatin1String("git.push")) {
        details.insert(QStringLiteral("interaction"), QStringLiteral("git_push"));
        details.insert(QStringLiteral("title"), QStringLiteral("Git push?"));
        insertIfNotEmpty(&details, QStringLiteral("remote"), argString(arguments, QStringLiteral("remote")));
        const QJsonValue branch = arguments.value(QStringLiteral("branch"));
        insertIfNotEmpty(&details, QStringLiteral("branch"),
                         branch.isString() ? branch.toString() : argString(arguments, QStringLiteral("refspec")));
    }

    const QString blockReason = details.value(QStringLiteral("smart_mode_block_reason")).toString();
    const QString message = !blockReason.isEmpty()
        ? blockReason
        : QStringLiteral("Permission '%1' is not allowed (%2)").arg(permission, reason);
    if (code == QLatin1String("permission_requires_ask") && !blockReason.isEmpty()
        && (permission == QLatin1String("terminal.execute") || permission == QLatin1String("network.access"))
        && !wantsSmartModeNativeCard(arguments, blockReason))
        return autoReviewHiddenBlockResult(definition.name, blockReason, details);
    return ToolResult::fail(403, makeToolError(code, message, QStringLiteral("permission"), details, false));
}

ToolResult ToolRegistry::gitDirRefusal(const ToolDefinition &definition, const QString &path)
{
    const QJsonObject details{{QStringLiteral("permission"), kGitDirPermission},
                              {QStringLiteral("reason"), QStringLiteral("requires_ask")},
                              {QStringLiteral("interaction"), QStringLiteral("fs_write_git")},
                              {QStringLiteral("title"), QStringLiteral("Write inside .git?")},
                              {QStringLiteral("path"), path},
                              {QStringLiteral("tool"), definition.name}};
    return ToolResult::fail(403, makeToolError(QStringLiteral("permission_requires_ask"),
                                               QStringLiteral("Permission '%1' is not allowed (requires_ask): git "
                                                              "may run what is written inside a .git folder")
                                                   .arg(kGitDirPermission),
                                               QStringLiteral("permission"), details, false));
}

ToolResult ToolRegistry::invokeOnHost(const QString &name, const QJsonObject &arguments,
                                      const ToolInvokeOptions &options, const QString &requestId)
{
    QString host;
    quint16 port = 0;
    QString token;
    {
        QMutexLocker lock(&m_mutex);
        host = m_remoteHost;
        port = m_remotePort;
        token = m_remoteToken;
    }
    QJsonObject body{{QStringLiteral("name"), name},
                     {QStringLiteral("input"), arguments},
                     {QStringLiteral("request_id"), requestId}};
    if (options.timeoutMs >= 1)
        body.insert(QStringLiteral("timeout_ms"), options.timeoutMs);
    // The user's answer and the call's scope travel beside the input, never
    // inside it: the host drops reserved arguments like any outside input.
    if (options.userApproved) {
        body.insert(QStringLiteral("user_approved"), true);
        if (!options.approvedPermissions.isEmpty())
            body.insert(QStringLiteral("approved_permissions"), QJsonArray::fromStringList(options.approvedPermissions));
        insertIfNotEmpty(&body, QStringLiteral("approved_command"), options.approvedCommand);
    }
    insertIfNotEmpty(&body, QStringLiteral("conversation_id"), options.conversationId.trimmed());
    insertIfNotEmpty(&body, QStringLiteral("task_id"), options.taskId.trimmed());
    const LocalApiResponse response = LocalApiClient::request(host, port, token, "POST",
                                                              QStringLiteral("/v1/tools/invoke"), body,
                                                              forwardWaitMs(options.timeoutMs));
    if (response.ok)
        return ToolResult::success(response.json, response.status < 1 ? 200 : response.status);

    QString code;
    QString message;
    if (response.error == QLatin1String("tunnel_unreached") || response.error == QLatin1String("request_failed")
        || response.status == 0) {
        code = QStringLiteral("host_unreachable");
        message = QStringLiteral("Disconnected from host.");
    } else {
        code = response.error.isEmpty() ? QStringLiteral("host_tool_failed") : response.error;
        message = response.message.isEmpty() ? QStringLiteral("Host tool request failed.") : response.message;
    }
    ToolResult result = ToolResult::fail(response.status < 1 ? 503 : response.status, code, message);
    const QJsonObject error = response.json.value(QStringLiteral("error")).toObject();
    if (error.contains(QStringLiteral("details"))) {
        result.error.details = error.value(QStringLiteral("details")).toObject();
        result.syncErrorFields();
    }
    if (error.contains(QStringLiteral("category")))
        result.error.category = error.value(QStringLiteral("category")).toString();
    return result;
}

bool ToolRegistry::cancel(const QString &requestId, const QString &client)
{
    const std::pair<QString, QString> key{client, requestId.trimmed()};
    bool found = false;
    bool remote = false;
    QString host;
    quint16 port = 0;
    QString token;
    for (ActiveShard &shard : m_active) {
        QMutexLocker lock(&shard.mutex);
        for (auto it = shard.calls.constFind(key); it != shard.calls.constEnd() && it.key() == key; ++it) {
            if (it->cancelToken)
                it->cancelToken->requestCancel();
            found = true;
        }
    }
    {
        QMutexLocker lock(&m_mutex);
        if (m_remotePort != 0 && !m_remoteToken.isEmpty() && !requestId.trimmed().isEmpty()) {
            remote = true;
            host = m_remoteHost;
            port = m_remotePort;
            token = m_remoteToken;
        }
    }
    if (!remote)
        return found;
    const LocalApiResponse response =
        LocalApiClient::request(host, port, token, "POST", QStringLiteral("/v1/tools/cancel"),
                                QJsonObject{{QStringLiteral("request_id"), requestId}}, 3000);
    return found || response.ok;
}
