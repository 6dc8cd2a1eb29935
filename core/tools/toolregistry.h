#pragma once

#include "core/hooks/hooksservice.h"
#include "core/tools/tooldefinition.h"
#include "core/tools/tooljsonschema.h"
#include "core/tools/toolmetrics.h"
#include "core/tools/toolresult.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <vector>

class EventBus;
class LspManager;
class PermissionEngine;
class WorkspaceService;

struct ToolInvokeOptions {
    QString requestId;
    // Negative: the tool's default; 0: no deadline.
    int timeoutMs = -1;
    CancellationTokenPtr cancelToken;
    // The user approved this very call through an answered ask. Only the agent
    // engine sets it; approval never travels inside the arguments.
    bool userApproved = false;
    // What the user's answers approved for this call: these permissions, and
    // "terminal.execute" only for the command and folder approvedCommand
    // holds (approvalKey). Every other permission the tool requires is still
    // checked.
    QStringList approvedPermissions;
    QString approvedCommand;
    // The scope of the call: the run's conversation, task and tool call. Only
    // the agent engine sets it. Reserved arguments (names beginning with '_')
    // a caller sends are dropped; the tool sees these in their place.
    QString conversationId;
    // The host's client the call is for (opaque; empty for the host's own).
    QString client;
    QString taskId;
    QString toolCallId;
    // The caller takes the whole result itself (a route of the local API):
    // no spill file, and no cap a tool puts on its output for a model.
    bool wholeResult = false;
    // A host's client's own language servers (the local API sets it); the
    // caller keeps them alive until the call returns.
    LspManager *lsp = nullptr;
    // The file's UTF-8 bytes of a write whose request carried them apart
    // from its arguments (the local API's save, which leaves `content`
    // empty): the write tool takes these, so a whole file never becomes text.
    QByteArray contentBytes;
};

// The one catalogue of tools in the process and the pipeline every tool call
// runs through. All members are callable from any thread.
//
// A call forwarded to a remote agent host is a POST of /v1/tools/invoke with
// {"name", "input", "request_id"}, "timeout_ms" when the caller set one,
// "user_approved": true with "approved_permissions" and "approved_command"
// for a call the user approved, and "conversation_id" and "task_id" when set.
class ToolRegistry final : public QObject {
    Q_OBJECT
public:
    struct ActiveInvocation {
        QString toolName;
        CancellationTokenPtr cancelToken;
    };

    using ToolPtr = std::shared_ptr<ITool>;

    static constexpr int kSpillThresholdBytes = 32768;
    static constexpr int kSpillPreviewBytes = 8192;
    static constexpr int kHookTimeoutMs = 8000;

    ToolRegistry(PermissionEngine *permissions, EventBus *bus, WorkspaceService *workspace,
                 QObject *parent = nullptr);
    ~ToolRegistry() override;

    void setWorkspace(WorkspaceService *workspace);
    void setHooksService(HooksService *hooks);

    // Fills the tables on first use: every lookup, call and change waits for
    // it, from any thread, so no caller sees a catalogue being filled. The
    // loader's own registrations run through at once.
    void setLoader(std::function<void()> load);
    void ensureLoaded() const;

    bool registerTool(std::unique_ptr<ITool> tool);
    bool registerAlias(const QString &alias, const QString &canonical);
    bool unregisterTool(const QString &name);

    [[nodiscard]] ToolPtr find(const QString &name) const;
    [[nodiscard]] bool contains(const QString &name) const;
    [[nodiscard]] ToolDefinition definition(const QString &name) const;
    [[nodiscard]] QStringList toolNames() const;
    [[nodiscard]] QStringList canonicalToolNames() const;
    [[nodiscard]] QJsonArray catalogJson() const;
    // Grows with every change of the tables or settings, so a caller may keep
    // what it derived from them until it moves.
    [[nodiscard]] quint64 generation() const { return m_generation.load(std::memory_order_acquire); }
    [[nodiscard]] QJsonArray openaiToolsSchema(const QStringList &names) const;
    void invalidateSchemaCache();
    [[nodiscard]] QJsonObject metricsJson() const;
    [[nodiscard]] static int jsonByteSize(const QJsonObject &object);

    void setRemoteEndpoint(const QString &host, quint16 port, const QString &token);
    void clearRemoteEndpoint();
    [[nodiscard]] bool hasRemoteEndpoint() const;

    [[nodiscard]] ToolResult invoke(const QString &name, const QJsonObject &arguments,
                                    const ToolInvokeOptions &options);
    [[nodiscard]] ToolResult invoke(const QString &name, const QJsonObject &arguments);
    // Cancels the calls `client` made with this request id (the host's own
    // for ""): a request id is its caller's, so another's call of the same
    // id is never touched.
    bool cancel(const QString &requestId, const QString &client = QString());

    [[nodiscard]] static QJsonObject redactedEventPayload(const QString &toolName, const QJsonObject &arguments,
                                                          const QString &requestId);

private:
    // A tool with its definition, built once: definitions do not change while
    // a tool is registered.
    struct CallTarget {
        CallTarget(ToolPtr tool, ToolDefinition definition, ToolJsonSchema::Checker checker)
            : tool(std::move(tool))
            , definition(std::move(definition))
            , inputChecker(std::move(checker))
        {
        }

        ToolPtr tool;
        ToolDefinition definition;
        ToolJsonSchema::Checker inputChecker;
        // Each calling thread's own copy, strings and counts included, so
        // threads calling one tool write no memory in common. They live as
        // long as this target, and no longer than a call that holds one.
        mutable QMutex copiesMutex;
        mutable std::vector<std::shared_ptr<const CallTarget>> copies;
    };
    static constexpr std::size_t kMaxThreadCopies = 64;
    // What a call needs from the registry's settings.
    struct CallSettings {
        WorkspaceService *workspace = nullptr;
        HooksService *hooks = nullptr;
        bool remote = false;
    };
    struct alignas(64) ActiveShard {
        QMutex mutex;
        // By caller and request id; a caller may repeat an id while its
        // first call runs, so each call's entry is told apart by its token.
        QMultiHash<std::pair<QString, QString>, ActiveInvocation> calls;
    };
    static constexpr int kActiveShards = 8;

    [[nodiscard]] ToolPtr findLocked(const QString &name) const;
    [[nodiscard]] std::shared_ptr<const CallTarget> targetFor(const ToolPtr &tool) const;
    [[nodiscard]] static std::shared_ptr<const CallTarget> threadCopy(const std::shared_ptr<const CallTarget> &shared);
    // The tool a call names, found without a shared lock once the calling
    // thread has seen the name since the registry last changed.
    [[nodiscard]] std::shared_ptr<const CallTarget> resolve(const QString &name, CallSettings *settings) const;
    // Under m_mutex: the tables or settings changed.
    void changedLocked() { m_generation.fetch_add(1, std::memory_order_release); }
    [[nodiscard]] static QJsonObject eventPayload(const QString &toolName, const QJsonObject &arguments,
                                                  const QString &requestId, int inputBytes);
    [[nodiscard]] ToolResult invokeOnHost(const QString &name, const QJsonObject &arguments,
                                          const ToolInvokeOptions &options, const QString &requestId);
    [[nodiscard]] ToolResult finish(ToolResult result, const ToolDefinition &definition,
                                    const ToolExecutionContext &context, qint64 startedMs, int inputBytes,
                                    ToolLifecycle lifecycle);
    // The ask for a write inside a .git folder.
    [[nodiscard]] static ToolResult gitDirRefusal(const ToolDefinition &definition, const QString &path);
    [[nodiscard]] ToolResult permissionRefusal(const ToolDefinition &definition, const QJsonObject &arguments,
                                               const QString &permission, const QString &reason,
                                               const std::optional<ToolShellCall> &shell,
                                               const QString &outsidePath = {}) const;
    [[nodiscard]] static bool permissionApproved(const ToolInvokeOptions &options, const QString &permission,
                                                 const std::optional<ToolShellCall> &shell);
    [[nodiscard]] bool refusedPermissionPasses(const ToolDefinition &definition, const QString &permission,
                                               const QJsonObject &arguments,
                                               const std::optional<ToolShellCall> &shell,
                                               const QString &workspaceRoot, const WorkspaceService *workspace,
                                               bool *readOnly, QString *outsidePath) const;
    // The MCP rule: whether a call reaching `server` runs unasked.
    [[nodiscard]] static bool mcpCallPasses(const QString &server, const QString &conversationId);
    void spillOutput(ToolResult *result, const ToolExecutionContext &context) const;
    int addActive(const std::pair<QString, QString> &key, const ActiveInvocation &invocation);
    void removeActive(int shard, const std::pair<QString, QString> &key, const CancellationTokenPtr &token);

    PermissionEngine *m_permissions = nullptr;
    EventBus *m_bus = nullptr;
    WorkspaceService *m_workspace = nullptr;
    HooksService *m_hooks = nullptr;
    QString m_remoteHost;
    quint16 m_remotePort = 0;
    QString m_remoteToken;
    mutable std::recursive_mutex m_loadMutex;
    mutable std::function<void()> m_loader;
    mutable bool m_loading = false;
    mutable std::atomic<bool> m_loaded{true};
    mutable QMutex m_mutex;
    QHash<QString, ToolPtr> m_tools;
    QSet<QString> m_aliases;
    mutable QHash<QString, QJsonArray> m_schemaCache;
    mutable QHash<const ITool *, std::shared_ptr<const CallTarget>> m_targets;
    const quint64 m_id;
    std::atomic<quint64> m_generation{0};
    std::array<ActiveShard, kActiveShards> m_active;
    ToolMetrics m_metrics;
};
