/*
 * Answers questions about MCP servers and passes calls on to them. Listings read m_snapshotCache
 * under m_mutex and do not contact a server, while tool calls and resource reads hop to the
 * worker's thread, where the client maps are looked up. Two onWorker overloads make that hop: one
 * blocks until the work is done, the other also watches a deadline and a stop request and may
 * return while the work still runs. authenticate forces a reload and then judges the server by its
 * new snapshot. Failures come back as JSON with an error text.
 */
#include "core/mcp/mcpmanager.h"

#include "core/mcp/mcpclient.h"
#include "core/mcp/mcpsseclient.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QWaitCondition>

#include <atomic>
#include <memory>

namespace {
QJsonObject failure(const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

// Each resource carries its server's name, so lists from several servers can be joined and still
// be told apart.
QJsonArray resourcesJson(const McpServerSnapshot &snapshot)
{
    QJsonArray out;
    for (const McpResourceInfo &r : snapshot.resources)
        out.append(QJsonObject{{QStringLiteral("server"), snapshot.name},
                               {QStringLiteral("uri"), r.uri},
                               {QStringLiteral("name"), r.name},
                               {QStringLiteral("description"), r.description},
                               {QStringLiteral("mimeType"), r.mimeType}});
    return out;
}
}

// An empty pattern matches everything. The expression is not anchored, so "git" also finds
// "my-GitHub".
bool McpManager::patternMatches(const QString &pattern, const QString &text)
{
    if (pattern.isEmpty())
        return true;
    const QRegularExpression re(pattern, QRegularExpression::CaseInsensitiveOption);
    if (re.isValid())
        return re.match(text).hasMatch();
    // Text that is no valid expression, such as "git(", is searched for literally instead of
    // matching nothing.
    return text.contains(pattern, Qt::CaseInsensitive);
}

QJsonObject McpManager::listNamespaces(const QString &pattern) const
{
    QJsonArray namespaces;
    QJsonObject status;
    // Held for the whole loop, because the snapshots are read in place and not copied.
    QMutexLocker lock(&m_mutex);
    for (const McpServerSnapshot &s : m_snapshotCache) {
        // A server is left out only when neither its configured name nor the name in serverName
        // matches.
        if (!patternMatches(pattern, s.name) && !patternMatches(pattern, s.serverName))
            continue;
        QJsonArray tools;
        for (const McpToolInfo &t : s.tools)
            tools.append(QJsonObject{{QStringLiteral("name"), t.name},
                                     {QStringLiteral("description"), t.description},
                                     {QStringLiteral("inputSchema"), t.inputSchema}});
        namespaces.append(QJsonObject{
            {QStringLiteral("namespace"), s.name},
            {QStringLiteral("serverName"), s.serverName},
            {QStringLiteral("status"), s.status},
            {QStringLiteral("needsAuth"), s.needsAuth || s.status == QLatin1String("needsAuth")},
            {QStringLiteral("error"), s.error},
            {QStringLiteral("toolCount"), int(s.tools.size())},
            {QStringLiteral("tools"), tools},
        });
        status.insert(s.name, s.status);
    }
    return QJsonObject{{QStringLiteral("namespaces"), namespaces}, {QStringLiteral("namespaceStatus"), status}};
}

QJsonObject McpManager::describeTool(const QString &namespaceName, const QString &toolName) const
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_snapshotCache.constFind(namespaceName);
    // A snapshot with an empty name counts as missing, just as an absent key does.
    if (found == m_snapshotCache.constEnd() || found->name.isEmpty())
        return QJsonObject{{QStringLiteral("error"), QStringLiteral("namespace_not_found")}};
    for (const McpToolInfo &t : found->tools) {
        // The name must match exactly, case included, unlike the patterns of listNamespaces.
        if (t.name == toolName)
            return QJsonObject{{QStringLiteral("namespace"), namespaceName},
                               {QStringLiteral("toolName"), t.name},
                               {QStringLiteral("description"), t.description},
                               {QStringLiteral("inputSchema"), t.inputSchema}};
    }
    return QJsonObject{{QStringLiteral("error"), QStringLiteral("tool_not_found")}};
}

QJsonObject McpManager::listResources(const QString &server) const
{
    QMutexLocker lock(&m_mutex);
    // No server given means all of them. Servers without resources add nothing, so the answer can
    // be ok with an empty list.
    if (server.isEmpty()) {
        QJsonArray all;
        for (const McpServerSnapshot &s : m_snapshotCache)
            for (const QJsonValue &r : resourcesJson(s))
                all.append(r);
        return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("resources"), all}};
    }
    const auto found = m_snapshotCache.constFind(server);
    if (found == m_snapshotCache.constEnd() || found->name.isEmpty())
        return failure(QStringLiteral("server_not_found"));
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("server"), server},
                       {QStringLiteral("resources"), resourcesJson(*found)}};
}

// Blocks the caller until work has returned on the worker's thread. That is why work may capture
// the caller's locals by reference.
QJsonObject McpManager::onWorker(const std::function<QJsonObject()> &work)
{
    // On the IO thread a blocking hop would wait for itself.
    if (!m_workerState.worker || onWorkerThread())
        return failure(QStringLiteral("MCP runtime unavailable"));
    QJsonObject result;
    QMetaObject::invokeMethod(m_workerState.worker, [&] { result = work(); }, Qt::BlockingQueuedConnection);
    return result;
}

// The caller may return before work has run, so work is moved into the queued call and must own
// what it uses. limits is read only on the calling thread, so a reference is enough for it.
QJsonObject McpManager::onWorker(std::function<QJsonObject(const StopCheck &)> work, const McpWaitLimits &limits)
{
    if (!m_workerState.worker || onWorkerThread())
        return failure(QStringLiteral("MCP runtime unavailable"));
    // Shared with the IO thread, which may finish long after the caller left.
    struct Pending {
        QMutex mutex;
        QWaitCondition answered;
        bool finished = false;
        QJsonObject result;
        // Atomic because the work asks for it without taking the mutex.
        std::atomic_bool abandoned{false};
    };
    const auto pending = std::make_shared<Pending>();
    // Captures the shared pointer by value, so Pending lives as long as anyone can still ask.
    // Relaxed order is enough, as the flag guards no other data.
    const StopCheck stop = [pending] { return pending->abandoned.load(std::memory_order_relaxed); };
    QMetaObject::invokeMethod(
        m_workerState.worker,
        [pending, stop, work = std::move(work)] {
            // The caller gave up while this was still queued, so the work is not begun at all.
            if (stop())
                return;
            // Runs without the mutex; otherwise the caller could not get it back after a wait to
            // look at its deadline and stop request.
            const QJsonObject result = work(stop);
            QMutexLocker lock(&pending->mutex);
            // Result and flag change under one lock, so a caller that sees finished also sees the
            // result.
            pending->result = result;
            pending->finished = true;
            pending->answered.wakeAll();
        },
        Qt::QueuedConnection);

    // Taken before finished is tested. wait() releases it while sleeping, so an answer cannot slip
    // in between the test and the wait unnoticed.
    QMutexLocker lock(&pending->mutex);
    while (!pending->finished) {
        const bool cancelled = limits.stopRequested && limits.stopRequested();
        // deadlineMs is a point in time in milliseconds since the epoch; zero or less means no
        // deadline, and the constant 50 then never runs out. With a deadline 120 ms away the waits
        // are about 50, 50 and 20 ms, and then the call has timed out.
        const qint64 left = limits.deadlineMs > 0 ? limits.deadlineMs - QDateTime::currentMSecsSinceEpoch() : 50;
        if (cancelled || left <= 0) {
            // Tells the work to stop. If it finishes all the same, its result goes away with the
            // last share of Pending.
            pending->abandoned.store(true, std::memory_order_relaxed);
            // When a stop request and the deadline come together, the answer says cancelled.
            return cancelled ? QJsonObject{{QStringLiteral("ok"), false},
                                           {QStringLiteral("error"), QStringLiteral("MCP request cancelled")},
                                           {QStringLiteral("cancelled"), true}}
                             : QJsonObject{{QStringLiteral("ok"), false},
                                           {QStringLiteral("error"), QStringLiteral("MCP request timed out")},
                                           {QStringLiteral("timed_out"), true}};
        }
        // Stop has no signal of its own: it is looked at every 50 ms.
        pending->answered.wait(&pending->mutex, QDeadlineTimer(qMin<qint64>(left, 50)));
    }
    return pending->result;
}

QJsonObject McpManager::callTool(const QString &namespaceName, const QString &toolName, const QJsonObject &arguments)
{
    // Turned away at once instead of queueing behind the reload.
    if (isReloading())
        return failure(QStringLiteral("MCP servers are still starting"));
    // The empty stop check means there is nothing to poll; this call ends by the client's own time
    // limit.
    return onWorker([&] { return callToolOnWorker(namespaceName, toolName, arguments, {}); });
}

QJsonObject McpManager::callTool(const QString &namespaceName, const QString &toolName, const QJsonObject &arguments,
                                 const McpWaitLimits &limits)
{
    if (isReloading())
        return failure(QStringLiteral("MCP servers are still starting"));
    // Names and arguments are captured by copy, because the work can outlive this call.
    return onWorker(
        [this, namespaceName, toolName, arguments](const StopCheck &stop) {
            return callToolOnWorker(namespaceName, toolName, arguments, stop);
        },
        limits);
}

// Runs on the worker's thread. The stdio clients are asked first, so a name present in both maps
// goes to the stdio one.
QJsonObject McpManager::callToolOnWorker(const QString &namespaceName, const QString &toolName,
                                         const QJsonObject &arguments, const StopCheck &stop)
{
    // Held by copy: a reload nested in an HTTP call's wait must not destroy the client under it.
    if (const QSharedPointer<McpClient> client = m_workerState.stdioClients.value(namespaceName)) {
        if (!client->isReady())
            return failure(QStringLiteral("MCP namespace not ready: %1").arg(namespaceName));
        // The 60000 ms are the client's own limit; a caller's shorter deadline reaches it through
        // stop.
        return client->callTool(toolName, arguments, 60000, stop);
    }
    if (const QSharedPointer<McpSseClient> client = m_workerState.sseClients.value(namespaceName)) {
        if (!client->isReady())
            return failure(QStringLiteral("MCP SSE namespace not ready: %1").arg(namespaceName));
        return client->callTool(toolName, arguments, 60000, stop);
    }
    return failure(QStringLiteral("MCP namespace not ready: %1").arg(namespaceName));
}

QJsonObject McpManager::readResource(const QString &server, const QString &uri)
{
    if (server.isEmpty() || uri.isEmpty())
        return failure(QStringLiteral("server and uri are required"));
    if (isReloading())
        return failure(QStringLiteral("MCP servers are still starting"));
    // Capturing server and uri by reference works because this overload waits for the end of the
    // work.
    return onWorker([&] { return readResourceOnWorker(server, uri, {}); });
}

QJsonObject McpManager::readResource(const QString &server, const QString &uri, const McpWaitLimits &limits)
{
    if (server.isEmpty() || uri.isEmpty())
        return failure(QStringLiteral("server and uri are required"));
    if (isReloading())
        return failure(QStringLiteral("MCP servers are still starting"));
    return onWorker([this, server, uri](const StopCheck &stop) { return readResourceOnWorker(server, uri, stop); },
                    limits);
}

QJsonObject McpManager::readResourceOnWorker(const QString &server, const QString &uri, const StopCheck &stop)
{
    // The shared pointer keeps the client alive for the length of the read, even if the map lets
    // go of it meanwhile.
    const QSharedPointer<McpClient> client = m_workerState.stdioClients.value(server);
    if (!client)
        return failure(QStringLiteral("server_not_found"));
    if (!client->isReady())
        return failure(QStringLiteral("server_not_ready"));
    return client->readResource(uri, 30000, stop);
}

// Servers with blank instructions are left out. If none remain the result is empty, so the caller
// gets no hollow wrapper.
QString McpManager::mcpInstructionsXml() const
{
    QStringList entries;
    {
        QMutexLocker lock(&m_mutex);
        for (const McpServerSnapshot &s : m_snapshotCache) {
            const QString text = s.instructions.trimmed();
            if (text.isEmpty())
                continue;
            // The two-argument arg() fills both places in one pass, so a "%2" inside a server name
            // stays as it is.
            entries << QStringLiteral("<mcp_server_instructions server=\"%1\">\n%2\n</mcp_server_instructions>")
                           .arg(s.name, text);
        }
    }
    if (entries.isEmpty())
        return QString();
    return QStringLiteral("<mcp_instructions>\n") + entries.join(QLatin1Char('\n'))
        + QStringLiteral("\n</mcp_instructions>");
}

// Opens no login of its own: it reloads the servers, so that changed credentials can take effect,
// and reports how the named one came out.
QJsonObject McpManager::authenticate(const QString &server)
{
    if (server.trimmed().isEmpty())
        return QJsonObject{{QStringLiteral("ok"), false},
                           {QStringLiteral("error"), QStringLiteral("server is required")},
                           {QStringLiteral("rejected"), false}};
    {
        // Both fields change together, before reload() is called. The block ends the lock first,
        // so m_mutex is not held during the reload and the wait.
        QMutexLocker lock(&m_mutex);
        m_forceReload = true;
        m_appliedFingerprint.clear();
    }
    reload();
    waitForReloadFinished(60000);

    McpServerSnapshot snapshot;
    {
        QMutexLocker lock(&m_mutex);
        // Copied so the lock can go. An unknown server gives a default snapshot, whose empty name
        // is tested next.
        snapshot = m_snapshotCache.value(server);
    }
    if (snapshot.name.isEmpty())
        return QJsonObject{{QStringLiteral("ok"), false},
                           {QStringLiteral("error"), QStringLiteral("server_not_found")},
                           {QStringLiteral("status"), QStringLiteral("error")}};
    if (snapshot.status == QLatin1String("ready"))
        return QJsonObject{{QStringLiteral("ok"), true},
                           {QStringLiteral("server"), server},
                           {QStringLiteral("status"), QStringLiteral("ready")},
                           {QStringLiteral("message"), QStringLiteral("MCP server ready after auth/reload")}};
    if (snapshot.needsAuth || snapshot.status == QLatin1String("needsAuth"))
        return QJsonObject{
            {QStringLiteral("ok"), false},
            {QStringLiteral("server"), server},
            {QStringLiteral("status"), QStringLiteral("needsAuth")},
            {QStringLiteral("error"), snapshot.error},
            {QStringLiteral("message"),
             QStringLiteral("Open Settings \u2192 MCP, set credentials/env for this server, then retry McpAuth")}};
    // Any other status is passed on as it stands, together with the snapshot's error.
    return QJsonObject{{QStringLiteral("ok"), false},
                       {QStringLiteral("server"), server},
                       {QStringLiteral("status"), snapshot.status},
                       {QStringLiteral("error"), snapshot.error}};
}
