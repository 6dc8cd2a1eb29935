#pragma once

#include "core/prefs/commandcoverage.h"
#include "core/tools/toolresult.h"

#include <QFlags>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>

class LspManager;

// What a tool does besides reading, as its definition declares it. The mode
// policy judges every tool by these, whatever its name. Required permissions
// do not stand in for them: a tool may hold "fs.write" for its own files
// (a plan under .vorlex/plans) and still be fit for plan mode.
enum class ToolEffect : unsigned {
    WritesFiles = 0x1,
    RunsCommands = 0x2,
    ReachesNetwork = 0x4,
};
Q_DECLARE_FLAGS(ToolEffects, ToolEffect)
Q_DECLARE_OPERATORS_FOR_FLAGS(ToolEffects)

struct ToolDefinition {
    QString name;
    QString description;
    int version = 1;
    QString category;
    QJsonObject inputSchema;
    QJsonObject outputSchema;
    QStringList requiredPermissions;
    QStringList capabilities;
    QStringList requiredWorkspaceCapabilities;
    int defaultTimeoutMs = 30000;
    bool supportsCancellation = false;
    // Not part of the JSON form.
    ToolEffects effects;

    [[nodiscard]] QJsonObject toJson() const;
    [[nodiscard]] QJsonObject openaiFunction() const;
};

// Shared between whoever may cancel and the running tool; set once, never reset.
class CancellationToken final {
public:
    void requestCancel() { m_cancelled.store(true, std::memory_order_relaxed); }
    [[nodiscard]] bool isCancelled() const { return m_cancelled.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_cancelled{false};
};

using CancellationTokenPtr = std::shared_ptr<CancellationToken>;

struct ToolExecutionContext {
    QString requestId;
    QString toolName;
    int toolVersion = 1;
    QString workspaceRoot;
    QString conversationId;
    CancellationTokenPtr cancelToken;
    qint64 deadlineMs = 0;
    // The user answered an ask for this very call; set only by the pipeline
    // from ToolInvokeOptions, never from the arguments.
    bool userApproved = false;
    // The run the call belongs to, and the command whose "terminal.execute"
    // the user's answer approved: the call runs it only when it is its exact
    // command, and work the call hands on is judged by the same decision.
    QString taskId;
    QString approvedCommand;
    // The call passed only because its command reads: it runs without the
    // shell state an earlier command left behind (PATH, aliases, functions).
    bool passedAsReadOnly = false;
    // The permissions the user's answer approved for this call, and the
    // call's id in its run: a call handed on under another name carries them.
    QStringList approvedPermissions;
    QString toolCallId;
    // From ToolInvokeOptions: the caller takes the whole result.
    bool wholeResult = false;
    // A host's client the call works for: its folder, bound to the calling
    // thread, and its own language servers. A client's call never falls back
    // to the servers of the host's own folder.
    QString clientRoot;
    // From ToolInvokeOptions: the client itself, kept with the tasks the call
    // makes so that they are its own and not every client's of its folder.
    QString client;
    LspManager *lsp = nullptr;
    // From ToolInvokeOptions: the bytes of a write, in place of `content`.
    QByteArray contentBytes;

    [[nodiscard]] bool isCancelled() const;
    [[nodiscard]] bool isTimedOut() const;
    [[nodiscard]] qint64 remainingMs() const;
};

// The command line a call runs and what it runs with: the folder it starts
// in and its variables and standard input.
struct ToolShellCall {
    QString command;
    QString workingDirectory;
    CommandExtras extras;
};

class ITool {
public:
    virtual ~ITool() = default;
    [[nodiscard]] virtual ToolDefinition definition() const = 0;
    [[nodiscard]] virtual ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) = 0;
    // The command line this call runs, read from the arguments by the same
    // code execute() reads them with; none for a tool that runs no command
    // line of its own. The permission gate judges a call by this alone.
    [[nodiscard]] virtual std::optional<ToolShellCall> shellCall(const QJsonObject &args) const
    {
        Q_UNUSED(args);
        return std::nullopt;
    }
    // The MCP server this call reaches, read as execute() reads it; empty
    // for a call that reaches none. Such a call is judged by the MCP rule.
    [[nodiscard]] virtual QString mcpServer(const QJsonObject &args) const
    {
        Q_UNUSED(args);
        return {};
    }
};

// Polls cancellation, then the deadline; fills *result (when given) with the matching failure.
[[nodiscard]] bool toolShouldAbort(const ToolExecutionContext &ctx, ToolResult *result);

[[nodiscard]] QString foldToolName(const QString &name);
[[nodiscard]] bool toolNamesEquivalent(const QString &a, const QString &b);
[[nodiscard]] bool toolNameInList(const QStringList &names, const QString &name);

[[nodiscard]] bool jsonFlagTrue(const QJsonObject &object, const QString &key);
[[nodiscard]] bool jsonFlagTrue(const QJsonObject &object, const QStringList &keys);
[[nodiscard]] QString jsonStringValue(const QJsonObject &object, const QStringList &keys);
[[nodiscard]] bool isHostUserApproved(const QJsonObject &args);
