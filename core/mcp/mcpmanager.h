#pragma once

#include "core/hooks/workspacefileapprovals.h"
#include "core/mcp/mcptypes.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <atomic>
#include <functional>

class McpClient;
class McpSseClient;

// What ends a caller's wait for a server before its answer: Stop (polled
// while waiting) and a deadline in milliseconds since the epoch (0 or less:
// none). A call so ended answers "cancelled" or "timed_out" at once; the
// server's late answer is dropped.
struct McpWaitLimits {
    std::function<bool()> stopRequested;
    qint64 deadlineMs = 0;
};
class SettingsFile;
class QThread;
class WorkspaceService;

// Owner of the configured MCP servers. Servers start and are called on one
// thread, "McpIoThread"; queries of any thread answer from snapshots.
//
// A workspace's own mcp.json names programs that would run as soon as the
// folder opens, so it is read only after the user approved its exact bytes.
class McpManager final : public QObject {
    Q_OBJECT
public:
    // A workspace mcp.json skipped because its content is not approved.
    struct PendingApproval {
        QString path;
        QString sha256;
        QStringList commands;
        QStringList urls;
    };

    explicit McpManager(WorkspaceService *workspace, QObject *parent = nullptr);
    ~McpManager() override;

    void setWorkspace(WorkspaceService *workspace);
    // Where approvals are remembered; without a store they last for this run only.
    void setApprovalStore(SettingsFile *store);

    // Configuration.
    [[nodiscard]] static QString userConfigPath();
    [[nodiscard]] static QList<McpServerConfig> parseMcpJsonFile(const QString &path);
    [[nodiscard]] static QList<McpServerConfig> parseMcpJson(const QByteArray &bytes);
    [[nodiscard]] QList<McpServerConfig> loadUserConfigs() const;
    [[nodiscard]] QList<McpServerConfig> loadConfigs(QList<PendingApproval> *pending = nullptr) const;
    bool saveUserConfigs(const QList<McpServerConfig> &configs, QString *errorOut = nullptr);
    // Change or drop one server of the user file; every other entry and every key
    // this program does not know (env, headers) stays as the file has it. A file
    // that is there but does not parse is left alone and reported.
    bool putUserServer(const McpServerConfig &config, QString *errorOut = nullptr);
    bool removeUserServer(const QString &name, QString *errorOut = nullptr);
    [[nodiscard]] static QString fingerprintConfigs(const QList<McpServerConfig> &configs);

    [[nodiscard]] QList<PendingApproval> pendingApprovals() const;
    // Approves the file only when its current content still has the hash the user was shown, then reloads.
    bool approveWorkspaceConfig(const QString &path, const QString &sha256);

    // Lifecycle. The files are read off this object's thread.
    void reload();
    void ensureLoaded();
    [[nodiscard]] bool isReloading() const;
    void waitForReloadFinished(int timeoutMs);
    [[nodiscard]] QList<McpServerSnapshot> snapshots() const;

    // Queries and calls.
    [[nodiscard]] QJsonObject listNamespaces(const QString &pattern) const;
    [[nodiscard]] QJsonObject describeTool(const QString &namespaceName, const QString &toolName) const;
    [[nodiscard]] QJsonObject listResources(const QString &server) const;
    [[nodiscard]] QJsonObject callTool(const QString &namespaceName, const QString &toolName,
                                       const QJsonObject &arguments);
    [[nodiscard]] QJsonObject readResource(const QString &server, const QString &uri);
    [[nodiscard]] QJsonObject callTool(const QString &namespaceName, const QString &toolName,
                                       const QJsonObject &arguments, const McpWaitLimits &limits);
    [[nodiscard]] QJsonObject readResource(const QString &server, const QString &uri, const McpWaitLimits &limits);
    [[nodiscard]] static bool patternMatches(const QString &pattern, const QString &text);

    [[nodiscard]] QString mcpInstructionsXml() const;
    [[nodiscard]] QJsonObject authenticate(const QString &server);

signals:
    void reloadStarted();
    void reloadFinished();
    void snapshotsChanged();
    // Emitted on the manager's thread, when the set of unapproved workspace files changes.
    void workspaceConfigsNeedApproval(const QStringList &paths);
    // A reload found nothing changed and started nothing.
    void reloadSkipped(QPrivateSignal);

private:
    struct WorkerState {
        QThread *thread = nullptr;
        QObject *worker = nullptr;
        QHash<QString, QSharedPointer<McpClient>> stdioClients;
        QHash<QString, QSharedPointer<McpSseClient>> sseClients;
        // Counts IO runs, so a run that a nested one overtook stops early.
        int runEpoch = 0;
        std::atomic_bool shuttingDown{false};
    };

    struct ConfigFiles {
        QList<WorkspaceFileApprovals::Read> user;
        QList<WorkspaceFileApprovals::Read> workspace;
    };
    [[nodiscard]] QStringList workspaceConfigPaths() const;
    [[nodiscard]] static ConfigFiles readConfigFiles(const QStringList &workspacePaths);
    [[nodiscard]] QList<McpServerConfig> configsFrom(const ConfigFiles &files, QList<PendingApproval> *pending) const;

    void notePending(const QList<PendingApproval> &pending);
    void readConfigsForReload();
    void runReloadStep(const ConfigFiles &files);
    void runReloadOnWorker(int generation, const QList<McpServerConfig> &configs, const QString &fingerprint);
    void runOnWorker(int generation, const QList<McpServerConfig> &configs, const QString &fingerprint);
    void finishReload(int generation, const QString &fingerprint, const QList<McpServerSnapshot> &snapshots);
    void applySnapshotCache(const QList<McpServerSnapshot> &snapshots);
    void clearClientsOnWorker();
    using StopCheck = std::function<bool()>;
    [[nodiscard]] QJsonObject callToolOnWorker(const QString &namespaceName, const QString &toolName,
                                               const QJsonObject &arguments, const StopCheck &stop);
    [[nodiscard]] QJsonObject readResourceOnWorker(const QString &server, const QString &uri, const StopCheck &stop);
    [[nodiscard]] bool onWorkerThread() const;
    // Runs `work` on the IO thread, blocking the caller until it is done.
    [[nodiscard]] QJsonObject onWorker(const std::function<QJsonObject()> &work);
    // The same, ending the caller's wait early as `limits` say; `work` is
    // given a check that turns true once the caller has stopped waiting.
    [[nodiscard]] QJsonObject onWorker(std::function<QJsonObject(const StopCheck &)> work, const McpWaitLimits &limits);

    WorkspaceService *m_workspace = nullptr;
    mutable QMutex m_mutex;
    QMap<QString, McpServerSnapshot> m_snapshotCache;
    QString m_appliedFingerprint;
    int m_generation = 0;
    bool m_reloading = false;
    bool m_loaded = false;
    bool m_reloadScheduled = false;
    // A read of the files is out; only the newest one's result is used.
    bool m_reading = false;
    int m_readGeneration = 0;
    bool m_forceReload = false;
    QList<PendingApproval> m_pending;
    WorkspaceFileApprovals m_approvals;
    WorkerState m_workerState;
};
