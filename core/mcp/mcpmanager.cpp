/*
 * Reads the configuration files, starts the servers they name on one IO thread and publishes the
 * outcome as snapshots. reload() queues a read, which runs on the pool; runReloadStep then
 * compares fingerprints and, if needed, sends the configs to runOnWorker. Its results come back
 * through finishReload on the manager's thread. m_mutex guards the flags and the snapshot cache,
 * while the client tables are used on the IO thread until it has ended. Counters for reads,
 * reloads and worker runs let overtaken work be recognised and dropped.
 */
#include "core/mcp/mcpmanager.h"

#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/app/standardstreams.h"
#include "core/mcp/mcpclient.h"
#include "core/mcp/mcpsseclient.h"

#include <QEventLoop>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

namespace {
// A plain substring test on the lower-cased text: "HTTP 401" matches, and so does any message with
// "auth" inside a longer word.
bool mentionsAuth(const QString &error)
{
    const QString lower = error.toLower();
    return lower.contains(QLatin1String("auth")) || lower.contains(QLatin1String("unauthorized"))
        || lower.contains(QLatin1String("401")) || lower.contains(QLatin1String("403"));
}
}

McpManager::McpManager(WorkspaceService *workspace, QObject *parent)
    : QObject(parent)
    , m_workspace(workspace)
    , m_approvals(QStringLiteral("mcp/approvedFiles"))
{
    // The thread's event dispatcher opens a descriptor at start.
    StandardStreams::openMissing();
    m_workerState.thread = new QThread;
    m_workerState.thread->setObjectName(QStringLiteral("McpIoThread"));
    // Created without a parent, because moveToThread refuses an object that has one. Functions
    // queued to it run in the IO thread's event loop.
    m_workerState.worker = new QObject;
    m_workerState.worker->moveToThread(m_workerState.thread);
    m_workerState.thread->start(QThread::InheritPriority);
}

McpManager::~McpManager()
{
    ++m_generation;
    // Set before the cleanup is queued, so a run waiting in a nested event loop finds it when it
    // resumes and starts no further server.
    m_workerState.shuttingDown = true;
    QThread *thread = m_workerState.thread;
    // The clients are released on the thread they were created on. The blocking call would
    // deadlock if the manager were destroyed from the IO thread itself.
    if (m_workerState.worker && thread->isRunning())
        QMetaObject::invokeMethod(m_workerState.worker, [this] { clearClientsOnWorker(); },
                                  Qt::BlockingQueuedConnection);
    thread->quit();
    if (!thread->wait(15000)) {
        // A client still blocked in a long call: the thread must not be destroyed
        // while it runs, so it and its objects are left to the process's end.
        AppLog::instance()->warn(QStringLiteral("MCP thread still busy at shutdown"));
        return;
    }
    delete m_workerState.worker;
    m_workerState.worker = nullptr;
    m_workerState.stdioClients.clear();
    m_workerState.sseClients.clear();
    delete thread;
}

bool McpManager::onWorkerThread() const
{
    return QThread::currentThread() == m_workerState.thread;
}

void McpManager::setWorkspace(WorkspaceService *workspace)
{
    QMutexLocker lock(&m_mutex);
    m_workspace = workspace;
}

void McpManager::setApprovalStore(SettingsFile *store)
{
    m_approvals.setStore(store);
}

QList<McpManager::PendingApproval> McpManager::pendingApprovals() const
{
    // Asks loadConfigs afresh instead of returning m_pending, so the answer does not depend on
    // when the last reload ran.
    QList<PendingApproval> pending;
    (void)loadConfigs(&pending);
    return pending;
}

bool McpManager::approveWorkspaceConfig(const QString &path, const QString &sha256)
{
    const QList<PendingApproval> pending = pendingApprovals();
    const bool shown = std::any_of(pending.cbegin(), pending.cend(), [&](const PendingApproval &p) {
        return p.path == path && p.sha256 == sha256;
    });
    if (!shown || !m_approvals.approve(path, sha256))
        return false;
    reload();
    return true;
}

void McpManager::notePending(const QList<PendingApproval> &pending)
{
    // The paths are collected under the lock but the signal goes out after it is released: a
    // directly connected slot that calls back into the manager would deadlock on the non-recursive
    // mutex.
    QStringList paths;
    bool changed = false;
    {
        QMutexLocker lock(&m_mutex);
        changed = pending.size() != m_pending.size();
        for (qsizetype i = 0; !changed && i < pending.size(); ++i)
            changed = pending.at(i).path != m_pending.at(i).path || pending.at(i).sha256 != m_pending.at(i).sha256;
        // An empty set is stored too, without a signal. If a file goes from pending to approved
        // and later becomes pending again, it is therefore announced again.
        m_pending = pending;
        for (const PendingApproval &p : pending)
            paths << p.path;
    }
    // Told once per new set of files awaiting approval, not on every reload.
    if (changed && !paths.isEmpty())
        emit workspaceConfigsNeedApproval(paths);
}

void McpManager::reload()
{
    {
        QMutexLocker lock(&m_mutex);
        // Requests made before the queued read begins collapse into one: ten calls in a row cause
        // a single read.
        if (m_reloadScheduled)
            return;
        m_reloadScheduled = true;
    }
    QMetaObject::invokeMethod(this, &McpManager::readConfigsForReload, Qt::QueuedConnection);
}

void McpManager::readConfigsForReload()
{
    int generation = 0;
    {
        QMutexLocker lock(&m_mutex);
        // A reload asked for from now on reads again, so it sees the files as they are then.
        m_reloadScheduled = false;
        // Changed under the same lock that clears m_reloadScheduled, so waitForReloadFinished
        // cannot see a moment between the two in which nothing seems to be going on.
        m_reading = true;
        generation = ++m_readGeneration;
    }
    const QStringList workspacePaths = workspaceConfigPaths();
    // Workspace files are whatever the repository holds: read on the pool, not here.
    AsyncWork::run<ConfigFiles>(
        this, [workspacePaths] { return readConfigFiles(workspacePaths); },
        [this, generation](const ConfigFiles &files) {
            {
                QMutexLocker lock(&m_mutex);
                // With reads 1 and 2 both out, the result of read 1 finds 2 here and is dropped.
                // m_reading stays true until read 2 delivers.
                if (generation != m_readGeneration)
                    return;
                m_reading = false;
            }
            runReloadStep(files);
        });
}

void McpManager::ensureLoaded()
{
    {
        // The lock ends with this block because reload() takes the same mutex.
        QMutexLocker lock(&m_mutex);
        if (m_loaded || m_reloading || m_reloadScheduled || m_reading)
            return;
    }
    reload();
}

bool McpManager::isReloading() const
{
    QMutexLocker lock(&m_mutex);
    // True only while servers are being started; the earlier stage of reading files does not
    // count.
    return m_reloading;
}

void McpManager::runReloadStep(const ConfigFiles &files)
{
    for (const QList<WorkspaceFileApprovals::Read> &group : {files.user, files.workspace}) {
        for (const WorkspaceFileApprovals::Read &file : group) {
            if (!file.error.isEmpty())
                AppLog::instance()->warn(
                    QStringLiteral("MCP configuration not read: %1: %2").arg(file.path, file.error));
        }
    }
    QList<PendingApproval> pending;
    const QList<McpServerConfig> configs = configsFrom(files, &pending);
    const QString fp = fingerprintConfigs(configs);
    notePending(pending);
    bool skip = false;
    {
        QMutexLocker lock(&m_mutex);
        // Unchanged configs are skipped only when no reload is running, since m_appliedFingerprint
        // describes the last finished one and not the one in progress. m_forceReload overrides the
        // skip for one pass.
        skip = !m_forceReload && m_loaded && fp == m_appliedFingerprint && !m_reloading;
        m_forceReload = false;
    }
    if (skip) {
        // No reloadFinished follows a skipped reload, so this signal is what releases
        // waitForReloadFinished.
        emit reloadSkipped(QPrivateSignal());
        return;
    }
    const int generation = ++m_generation;
    QList<McpServerSnapshot> starting;
    for (const McpServerConfig &config : configs) {
        McpServerSnapshot snapshot;
        snapshot.name = config.name;
        snapshot.serverName = config.name;
        snapshot.status = QStringLiteral("starting");
        starting.append(snapshot);
    }
    {
        QMutexLocker lock(&m_mutex);
        m_reloading = true;
        // Cleared and refilled under one lock, so a reader sees either the old servers or the
        // complete new list marked "starting".
        m_snapshotCache.clear();
        for (const McpServerSnapshot &snapshot : std::as_const(starting))
            m_snapshotCache.insert(snapshot.name, snapshot);
    }
    emit reloadStarted();
    emit snapshotsChanged();
    runReloadOnWorker(generation, configs, fp);
}

void McpManager::runReloadOnWorker(int generation, const QList<McpServerConfig> &configs, const QString &fingerprint)
{
    if (!m_workerState.worker)
        return;
    QMetaObject::invokeMethod(
        m_workerState.worker, [this, generation, configs, fingerprint] { runOnWorker(generation, configs, fingerprint); },
        Qt::QueuedConnection);
}

void McpManager::clearClientsOnWorker()
{
    // Tells a run suspended in a nested event loop that its tables now belong to someone else.
    // Dropping the last reference to an McpClient also stops its process, which can take a few
    // seconds.
    ++m_workerState.runEpoch;
    m_workerState.stdioClients.clear();
    m_workerState.sseClients.clear();
}

namespace {
// Chosen for clients other than McpClient, for which the exact overload below wins. Their
// snapshots keep an empty resource list.
template<typename Client>
void copyResources(const Client &, McpServerSnapshot *)
{
}

void copyResources(const McpClient &client, McpServerSnapshot *snapshot)
{
    snapshot->resources = client.resources();
}

// Starts one client and fills the snapshot from it; a failed client is dropped.
template<typename Client>
QSharedPointer<Client> startClient(const McpServerConfig &config, int timeoutMs, McpServerSnapshot *snapshot)
{
    QSharedPointer<Client> client(new Client(config));
    if (!client->start(timeoutMs)) {
        snapshot->status = QStringLiteral("error");
        snapshot->error = client->lastError();
        return {};
    }
    snapshot->status = QStringLiteral("ready");
    snapshot->instructions = client->instructions();
    snapshot->tools = client->tools();
    copyResources(*client, snapshot);
    return client;
}
}

void McpManager::runOnWorker(int generation, const QList<McpServerConfig> &configs, const QString &fingerprint)
{
    if (m_workerState.shuttingDown)
        return;
    // The old servers are stopped before new ones start. The epoch is read after this call,
    // because the call itself advances it.
    clearClientsOnWorker();
    const int epoch = m_workerState.runEpoch;
    // An HTTP start waits in a nested event loop, where a newer run or the
    // shutdown may run; this run then stops and leaves the clients to them.
    auto overtaken = [this, epoch] { return m_workerState.shuttingDown || m_workerState.runEpoch != epoch; };
    QList<McpServerSnapshot> results;
    for (const McpServerConfig &config : configs) {
        McpServerSnapshot snapshot;
        snapshot.name = config.name;
        snapshot.serverName = config.name;
        // A url decides on its own: an entry that has one goes to McpSseClient whatever its
        // transport says.
        if (config.transport == QLatin1String("sse") || !config.url.isEmpty()) {
            const auto client = startClient<McpSseClient>(config, 15000, &snapshot);
            // Tested before the insert, or this run would put its client into the tables of the
            // newer run. On return the local pointer releases the client.
            if (overtaken())
                return;
            if (client)
                m_workerState.sseClients.insert(config.name, client);
        } else {
            const auto client = startClient<McpClient>(config, 12000, &snapshot);
            if (overtaken())
                return;
            if (client)
                m_workerState.stdioClients.insert(config.name, client);
            else if (mentionsAuth(snapshot.error)) {
                // Only a process-based server gets this status. It replaces "error", while the
                // error text stays in the snapshot.
                snapshot.needsAuth = true;
                snapshot.status = QStringLiteral("needsAuth");
            }
        }
        results.append(snapshot);
    }
    // Servers start one after another and are reported together, so one slow server delays the
    // results of all.
    QMetaObject::invokeMethod(
        this, [this, generation, fingerprint, results] { finishReload(generation, fingerprint, results); },
        Qt::QueuedConnection);
}

void McpManager::finishReload(int generation, const QString &fingerprint, const QList<McpServerSnapshot> &snapshots)
{
    // If run 3 ends after reload 4 has begun, 3 differs from 4 and its results are dropped.
    // m_reloading stays true until run 4 reports.
    if (generation != m_generation)
        return;
    // The cache is filled before m_reloading is cleared, so whoever sees the reload as over also
    // finds its results.
    applySnapshotCache(snapshots);
    {
        QMutexLocker lock(&m_mutex);
        // Recorded even when some servers failed, so a later reload of unchanged files is skipped
        // and does not retry them.
        m_appliedFingerprint = fingerprint;
        m_loaded = true;
        m_reloading = false;
    }
    emit reloadFinished();
    emit snapshotsChanged();
}

void McpManager::applySnapshotCache(const QList<McpServerSnapshot> &snapshots)
{
    QMutexLocker lock(&m_mutex);
    m_snapshotCache.clear();
    // Keyed by name: of two snapshots with the same name, the later one stays.
    for (const McpServerSnapshot &snapshot : snapshots)
        m_snapshotCache.insert(snapshot.name, snapshot);
}

// Returns at the first finish, skip or timeout without saying which, so callers must look at the
// state themselves. The nested event loop keeps handling the calling thread's other events
// meanwhile.
void McpManager::waitForReloadFinished(int timeoutMs)
{
    auto settled = [this] {
        QMutexLocker lock(&m_mutex);
        return !m_reloadScheduled && !m_reading && !m_reloading;
    };
    if (settled())
        return;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &McpManager::reloadFinished, &loop, &QEventLoop::quit);
    connect(this, &McpManager::reloadSkipped, &loop, &QEventLoop::quit);
    // Short limits are raised to one second: 200 waits up to 1000 ms.
    timer.start(qMax(timeoutMs, 1000));
    // The reload may have ended between the check and the connection.
    if (settled())
        return;
    loop.exec();
}

QList<McpServerSnapshot> McpManager::snapshots() const
{
    QMutexLocker lock(&m_mutex);
    // A copy, ordered by server name because the cache is a QMap; later reloads do not change it.
    return m_snapshotCache.values();
}
