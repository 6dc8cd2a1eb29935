/*
 * Starts, stops and restarts the language servers of the open workspace and keeps the status text
 * that tells how they fare. A workspace change or a server's first failure leads, after a delay,
 * to restartForWorkspace, which shuts everything down, starts servers again and reopens the
 * documents. ensureServers either asks a remote host for its servers and polls it, or starts local
 * clients whose signals come back to the onClient handlers. File suffixes map to a language and
 * languages to a server id, the key under which clients, restart counts and remote servers are
 * looked up.
 */
#include "core/lsp/lspmanager.h"

#include "core/lsp/lspprogram_win.h"

#include "core/lsp/lspclient.h"
#include "core/prefs/prefruntime.h"
#include "core/workspace/workspaceservice.h"

#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

namespace {

constexpr int kSnapshotPollMs = 1500;
constexpr int kDiagnosticsDebounceMs = 120;
constexpr int kWorkspaceChangeDelayMs = 150;
constexpr int kRestartAfterFailureMs = 1500;
constexpr int kEnsureTimeoutMs = 15000;

} // namespace

// Both timers are only set up here; no server starts until a restart is asked for. A null
// workspace is accepted: ensureServers then returns at once.
LspManager::LspManager(WorkspaceService *workspace, QObject *parent)
    : QObject(parent)
    , m_workspace(workspace)
    , m_status{{QT_TR_NOOP("LSP idle"), {}}}
{
    m_snapshotTimer = new QTimer(this);
    m_snapshotTimer->setInterval(kSnapshotPollMs);
    connect(m_snapshotTimer, &QTimer::timeout, this, &LspManager::pollRemoteSnapshot);
    m_diagnosticsTimer = new QTimer(this);
    m_diagnosticsTimer->setSingleShot(true);
    m_diagnosticsTimer->setInterval(kDiagnosticsDebounceMs);
    // Signal to signal: the single-shot timer turns a burst of changes into one
    // diagnosticsChanged.
    connect(m_diagnosticsTimer, &QTimer::timeout, this, &LspManager::diagnosticsChanged);
    if (m_workspace)
        connect(m_workspace, &WorkspaceService::workspaceChanged, this, &LspManager::onWorkspaceChanged);
}

LspManager::~LspManager()
{
    // Emits statusChanged and diagnosticsChanged once more, while the members still exist.
    shutdown();
}

void LspManager::setRestartOnWorkspaceChange(bool restart)
{
    m_restartOnWorkspaceChange = restart;
}

void LspManager::onWorkspaceChanged()
{
    if (!m_restartOnWorkspaceChange)
        return;
    // The flag is tested again when the delay ends, since it may have been switched off in those
    // 150 ms. With this object as context, the call is dropped if the manager is gone by then.
    QTimer::singleShot(kWorkspaceChangeDelayMs, this, [this] {
        if (m_restartOnWorkspaceChange)
            restartForWorkspace();
    });
}

bool LspManager::onOwnThread() const
{
    return QThread::currentThread() == thread();
}

// Only the pointer is kept and it is read again at each statusText call, so the source has to be a
// string literal or live as long.
void LspManager::setStatus(const char *source, const QStringList &args)
{
    setStatusParts({StatusPart{source, args}});
}

void LspManager::setStatusParts(const QList<StatusPart> &parts)
{
    m_status = parts;
    emit statusChanged();
}

QString LspManager::statusText() const
{
    QString text;
    for (const StatusPart &part : m_status) {
        // Such a part may have no arguments at all; value(0) then gives an empty string where
        // at(0) would be out of range.
        if (!part.source) {
            text += part.args.value(0);
            continue;
        }
        // All arguments at once: a reason holding "%2" stays as it is.
        const QString words = tr(part.source);
        // "Starting %1 (missing: %2)…" with clangd and pyright becomes "Starting clangd (missing:
        // pyright)…". Arguments after the second are not used.
        if (part.args.size() >= 2)
            text += words.arg(part.args.at(0), part.args.at(1));
        else if (part.args.size() == 1)
            text += words.arg(part.args.at(0));
        else
            text += words;
    }
    return text;
}

// Looks at the name only, after its last dot and in lower case: "a.b.HPP" gives "cpp". A plain
// ".h" counts as C++, and an unknown suffix gives an empty id, for which there is no server.
QString LspManager::languageIdForPath(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("c"))
        return QStringLiteral("c");
    static const QStringList cpp{QStringLiteral("h"),  QStringLiteral("hh"),  QStringLiteral("hpp"),
                                 QStringLiteral("hxx"), QStringLiteral("cc"), QStringLiteral("cpp"),
                                 QStringLiteral("cxx"), QStringLiteral("ipp")};
    if (cpp.contains(suffix))
        return QStringLiteral("cpp");
    if (suffix == QLatin1String("py") || suffix == QLatin1String("pyw"))
        return QStringLiteral("python");
    return {};
}

// C and C++ share one server and therefore one client. The id "pyright" also stands for
// basedpyright when ensureServers falls back to that program.
QString LspManager::serverIdForLanguage(const QString &languageId)
{
    if (languageId == QLatin1String("c") || languageId == QLatin1String("cpp"))
        return QStringLiteral("clangd");
    if (languageId == QLatin1String("python"))
        return QStringLiteral("pyright");
    return {};
}

QString LspManager::findProgram(const QString &name)
{
#ifdef Q_OS_WIN
    return findProgramAs(name, windowsProgramSuffixes());
#else
    // One empty suffix, so that the loop tries the bare name once; an empty list would find
    // nothing.
    return findProgramAs(name, {QString()});
#endif
}

QString LspManager::findProgramAs(const QString &name, const QStringList &suffixes)
{
    // The order of suffixes outranks the order of directories: a match for the first suffix late
    // in the search path beats one for the second suffix early in it.
    for (const QString &suffix : suffixes) {
        if (const QString found = QStandardPaths::findExecutable(name + suffix); !found.isEmpty())
            return found;
    }
    return {};
}

QStringList LspManager::windowsProgramSuffixes()
{
    QStringList suffixes;
    for (const wchar_t *suffix : kLspProgramSuffixes)
        suffixes.append(QString::fromWCharArray(suffix));
    return suffixes;
}

// The client returned may still be starting, so callers check isReady themselves. An unknown
// language gives the empty id, under which ensureServers stores nothing, hence null.
LspClient *LspManager::clientForLanguage(const QString &languageId) const
{
    return m_clients.value(serverIdForLanguage(languageId), nullptr);
}

bool LspManager::hasAnyReadyClient() const
{
    // With a remote endpoint only the host's server list counts; local clients are not asked.
    if (hasRemoteEndpoint())
        return !m_remoteServers.isEmpty();
    for (const LspClient *client : m_clients) {
        if (client && client->isReady())
            return true;
    }
    return false;
}

bool LspManager::hasReadyClientForPath(const QString &path) const
{
    const QString languageId = languageIdForPath(path);
    if (hasRemoteEndpoint()) {
        const QString serverId = serverIdForLanguage(languageId);
        return !serverId.isEmpty() && m_remoteServers.contains(serverId);
    }
    const LspClient *client = clientForLanguage(languageId);
    return client && client->isReady();
}

void LspManager::restartForWorkspace()
{
    // Copied first because shutdown empties m_openDocs; without the copy there would be nothing to
    // reopen.
    const QHash<QString, OpenDoc> docs = m_openDocs;
    shutdown();
    if (m_workspace && m_workspace->isOpen()) {
        ensureServers();
        // The new clients may not be ready yet; onClientReady sends each server its documents
        // again once it is.
        for (auto it = docs.cbegin(); it != docs.cend(); ++it)
            documentOpened(it.key(), it.value().text, it.value().truncated);
        return;
    }
    setStatus(QT_TR_NOOP("Open a workspace to enable language diagnostics."));
}

// Leaves m_restartAttempts and m_restartReasons alone: they have to outlast the restart that
// follows a failure, or a server that keeps failing would be restarted without end.
void LspManager::shutdown()
{
    m_snapshotTimer->stop();
    m_remoteServers.clear();
    for (QTimer *timer : std::as_const(m_changeTimers)) {
        timer->stop();
        timer->deleteLater();
    }
    m_changeTimers.clear();
    m_openDocs.clear();
    m_diagnosticsByPath.clear();
    m_diagnosticsOrder.clear();
    m_diagnosticsStamp.clear();
    // The map is emptied before any client is stopped, so a handler that runs during stop() finds
    // no half-stopped client in it.
    const QHash<QString, LspClient *> clients = std::exchange(m_clients, {});
    for (LspClient *client : clients) {
        if (!client)
            continue;
        client->stop();
        // Deleted later rather than at once, so that a client is not destroyed while one of its
        // own signals may still be running.
        client->deleteLater();
    }
    // Set after the clients have stopped, so that it replaces any status set on the way.
    setStatus(QT_TR_NOOP("LSP stopped"));
    emit diagnosticsChanged();
}

// The checks run from the general to the special, and the first that fails ends the start with its
// own status; only a missing workspace leaves the status as it was.
void LspManager::ensureServers()
{
    if (!m_workspace || !m_workspace->isOpen())
        return;
    if (!PrefRuntime::enableLsps()) {
        setStatus(QT_TR_NOOP("Language servers are disabled in Settings."));
        return;
    }
    const QString root = m_workspace->root();
    if (PrefRuntime::workspaceLooksLikeGitWorktree(root) && !PrefRuntime::enableLspsWorktrees()) {
        setStatus(QT_TR_NOOP("Language servers are disabled for git worktrees."));
        return;
    }
    if (hasRemoteEndpoint()) {
        if (PrefRuntime::maxRemoteLspWorkspaces() <= 0) {
            setStatus(QT_TR_NOOP("Remote language servers are disabled (workspace cap is 0)."));
            return;
        }
        setStatus(QT_TR_NOOP("Connecting to host language servers…"));
        // The reply is ignored; the snapshot polls below follow the host's state. The first poll
        // is made by hand because the timer fires only after a full interval.
        remotePostAsync(QStringLiteral("/v1/lsp/ensure"), {}, kEnsureTimeoutMs, [](const QJsonObject &) {});
        pollRemoteSnapshot();
        m_snapshotTimer->start();
        return;
    }

    m_snapshotTimer->stop();
    const QString rootUri = fileUri(root);
    QString pyright = findProgram(QStringLiteral("pyright-langserver"));
    if (pyright.isEmpty())
        pyright = findProgram(QStringLiteral("basedpyright-langserver"));
    const QList<Spec> specs{
        {QStringLiteral("clangd"), findProgram(QStringLiteral("clangd")), {}},
        {QStringLiteral("pyright"), pyright, {QStringLiteral("--stdio")}},
    };
    QStringList started;
    QStringList missing;
    for (const Spec &spec : specs) {
        if (spec.program.isEmpty()) {
            missing << spec.id;
            continue;
        }
        const int cap = PrefRuntime::maxLocalLspWorkspaces();
        // m_clients grows with each start, so a cap of 1 with both programs installed starts
        // clangd and lists pyright as missing. That list thus holds servers not found, over the
        // cap or failing to start.
        if (cap < 1 || m_clients.size() >= cap) {
            missing << spec.id;
            continue;
        }
        auto *client = new LspClient(spec.id, this);
        if (m_clientRequestTimeoutMs > 0)
            client->setRequestTimeoutMs(m_clientRequestTimeoutMs);
        // Copied for the lambdas, which run long after the loop's spec is gone.
        const QString id = spec.id;
        connect(client, &LspClient::readyChanged, this, [this, id](bool ready) { onClientReady(id, ready); });
        connect(client, &LspClient::diagnosticsPublished, this,
                [this, id](const QString &uri, const QList<LspDiagnostic> &list) {
                    onClientDiagnostics(id, uri, list);
                });
        connect(client, &LspClient::failed, this, [this, id](const QString &reason) { onClientFailed(id, reason); });
        connect(client, &LspClient::applyEditRequested, this,
                [this, client](const QJsonObject &params, const QJsonValue &requestId) {
                    onApplyEditRequested(client, params, requestId);
                });
        // The signals are connected before this, so that none sent during the start is lost. Only
        // a client that started enters the map.
        if (client->start(spec.program, spec.arguments, root, rootUri)) {
            m_clients.insert(spec.id, client);
            started << spec.id;
        } else {
            client->deleteLater();
            missing << spec.id;
        }
    }
    const QString sep = QStringLiteral(", ");
    if (started.isEmpty())
        setStatus(QT_TR_NOOP("No language servers found on PATH (tried clangd, pyright-langserver). Install them to "
                             "enable Problems diagnostics."));
    else if (!missing.isEmpty())
        setStatus(QT_TR_NOOP("Starting %1 (missing: %2)…"), {started.join(sep), missing.join(sep)});
    else
        setStatus(QT_TR_NOOP("Starting %1…"), {started.join(sep)});
}

// Runs for both directions of the change. The list is built anew from all clients, so a server
// that stops being ready disappears from it while the others stay.
void LspManager::onClientReady(const QString &id, bool ready)
{
    if (ready)
        reOpenDocumentsFor(id);
    QStringList readyIds;
    for (auto it = m_clients.cbegin(); it != m_clients.cend(); ++it) {
        if (it.value() && it.value()->isReady())
            readyIds << it.key();
    }
    if (readyIds.isEmpty()) {
        setStatus(QT_TR_NOOP("Starting language servers…"));
        return;
    }
    // Gives, for example, "LSP ready: clangd (clangd was restarted once: reason)".
    QList<StatusPart> parts{{QT_TR_NOOP("LSP ready: %1"), {readyIds.join(QStringLiteral(", "))}}};
    for (auto it = m_restartReasons.cbegin(); it != m_restartReasons.cend(); ++it)
        parts.append({QT_TR_NOOP(" (%1 was restarted once: %2)"), {it.key(), it.value()}});
    setStatusParts(parts);
}

void LspManager::onClientFailed(const QString &id, const QString &reason)
{
    // The first failure finds 0 and restarts; the second finds 1 and stops here. Removing the
    // reason keeps onClientReady from still reporting the restart beside other servers.
    if (m_restartAttempts.value(id, 0) > 0) {
        m_restartReasons.remove(id);
        setStatus(QT_TR_NOOP("%1 failed again and is not restarted: %2"), {id, reason});
        return;
    }
    setStatus(QT_TR_NOOP("%1 failed: %2 Restarting it once."), {id, reason});
    m_restartAttempts.insert(id, m_restartAttempts.value(id, 0) + 1);
    m_restartReasons.insert(id, reason);
    // Restarts all servers, not just the one that failed. The delay also lets this client's signal
    // handler return before shutdown stops the client.
    QTimer::singleShot(kRestartAfterFailureMs, this, &LspManager::restartForWorkspace);
}

void LspManager::onApplyEditRequested(LspClient *client, const QJsonObject &params, const QJsonValue &requestId)
{
    // The edit finishes later, and a restart may have deleted the client by then; the guard is
    // null in that case and the answer is dropped.
    const QPointer<LspClient> guard(client);
    applyWorkspaceEditAsync(params.value(QLatin1String("edit")).toObject(),
                            [guard, requestId](bool applied, const QString &error, int) {
                                if (guard)
                                    guard->reply(requestId,
                                                 QJsonObject{{QStringLiteral("applied"), applied},
                                                             {QStringLiteral("failureReason"),
                                                              applied ? QString() : error}});
                            });
}
