/*
 * Lets the manager work against a language server host reached over the network, and lets it act
 * as such a host itself. Outbound, edits and requests become JSON POSTs, and a polled snapshot
 * overwrites the status, server list and diagnostics held here. Inbound, invokeRequest turns a
 * JSON request into one of the Checked calls and its result back into JSON, while
 * invokeRequestJson adds a blocking wait around it. The endpoint is host, port and token; a
 * counter that rises whenever it is set or cleared tells a late snapshot reply from a current one.
 */
#include "core/lsp/lspclient.h"
#include "core/lsp/lspmanager.h"
#include "core/lsp/lspmanagerthread.h"

#include "core/app/asyncwork.h"
#include "core/localapiclient/localapiclient.h"
#include "core/workspace/workspaceservice.h"

#include <QEventLoop>
#include <QMutex>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace {

// Floor applied with qMax: a caller's 500 ms becomes 3000, while 15000 stays as given.
constexpr int kMinPostTimeoutMs = 3000;
constexpr int kSnapshotTimeoutMs = 8000;
constexpr int kSyncTimeoutMs = 15000;
constexpr int kMinRunnerWaitMs = 1000;

// Brings every response to one shape with an "ok" key. A failed one keeps just its error text,
// with message preferred over error, and loses its JSON body. A successful transport does not
// overrule the body: a host that sends {"ok": false} still reports a failure.
QJsonObject replyObject(const LocalApiResponse &response)
{
    if (!response.ok) {
        return {{QStringLiteral("ok"), false},
                {QStringLiteral("error"), response.message.isEmpty() ? response.error : response.message}};
    }
    QJsonObject reply = response.json;
    if (!reply.contains(QLatin1String("ok")))
        reply.insert(QStringLiteral("ok"), true);
    return reply;
}

} // namespace

// Port 0 or an empty token is stored as well, but hasRemoteEndpoint() then stays false and
// requests take the local way. The counter rises before the restart, so a poll begun by the
// restart carries the new number and its reply is accepted.
void LspManager::setRemoteEndpoint(const QString &host, quint16 port, const QString &token)
{
    const QString trimmed = host.trimmed();
    m_remoteHost = trimmed.isEmpty() ? QStringLiteral("127.0.0.1") : trimmed;
    m_remotePort = port;
    m_remoteToken = token;
    ++m_endpointGeneration;
    if (m_workspace && m_workspace->isOpen())
        restartForWorkspace();
}

// Unlike setRemoteEndpoint, this does not restart anything. The status and diagnostics of the last
// snapshot stay as they are; of its data only the server list is emptied.
void LspManager::clearRemoteEndpoint()
{
    m_remoteHost.clear();
    m_remoteToken.clear();
    m_remotePort = 0;
    // A poll may still be running. The new number makes its reply stale even when another endpoint
    // is set before it arrives.
    ++m_endpointGeneration;
    m_remoteServers.clear();
    m_snapshotTimer->stop();
}

bool LspManager::hasRemoteEndpoint() const
{
    // The host is not tested, since setRemoteEndpoint fills in a default for a blank one.
    return m_remotePort != 0 && !m_remoteToken.isEmpty();
}

// Blocks the calling thread until the request returns. With no endpoint the result is an empty
// object without an "ok" key, whereas remotePostAsync reports {"ok": false} in that case.
QJsonObject LspManager::remotePost(const QString &route, const QJsonObject &body, int timeoutMs)
{
    if (!hasRemoteEndpoint())
        return {};
    return replyObject(LocalApiClient::request(m_remoteHost, m_remotePort, m_remoteToken, "POST", route, body,
                                               qMax(kMinPostTimeoutMs, timeoutMs)));
}

void LspManager::remotePostAsync(const QString &route, const QJsonObject &body, int timeoutMs,
                                 const ReplyCallback &callback)
{
    if (!callback)
        return;
    if (!hasRemoteEndpoint()) {
        // Runs the callback before this method returns, so callers must be ready for an answer
        // while still inside the call.
        callback({{QStringLiteral("ok"), false}});
        return;
    }
    // Copies for the worker lambda: it must not read the members, which setRemoteEndpoint can
    // change while the request runs.
    const QString host = m_remoteHost;
    const quint16 port = m_remotePort;
    const QString token = m_remoteToken;
    const int timeout = qMax(kMinPostTimeoutMs, timeoutMs);
    AsyncWork::run<LocalApiResponse>(
        this,
        [host, port, token, route, body, timeout] {
            return LocalApiClient::request(host, port, token, "POST", route, body, timeout);
        },
        [callback](const LocalApiResponse &response) { callback(replyObject(response)); });
}

void LspManager::remoteSync(const QString &op, const QString &path, const QString &text, bool textTruncated)
{
    QJsonObject body{{QStringLiteral("op"), op}, {QStringLiteral("path"), path}};
    // A close needs just the path, so the text is left out of the body.
    if (op != QLatin1String("close"))
        body.insert(QStringLiteral("text"), text);
    // The host must not edit on the base of a cut text.
    if (textTruncated)
        body.insert(QStringLiteral("truncated"), true);
    // Nobody waits for the outcome, yet the empty lambda is needed: remotePostAsync returns
    // without sending when the callback is null.
    remotePostAsync(QStringLiteral("/v1/lsp/sync"), body, kSyncTimeoutMs, [](const QJsonObject &) {});
}

void LspManager::pollRemoteSnapshot()
{
    // One poll at a time. A request may take up to 8000 ms, so without the flag a slow host would
    // collect overlapping polls whose replies could land out of order.
    if (!hasRemoteEndpoint() || m_snapshotInFlight)
        return;
    m_snapshotInFlight = true;
    const QString host = m_remoteHost;
    const quint16 port = m_remotePort;
    const QString token = m_remoteToken;
    // Remembers which endpoint was asked. If this is 4 and the endpoint changes during the poll,
    // the member becomes 5 and the reply is dropped.
    const quint64 generation = m_endpointGeneration;
    AsyncWork::run<LocalApiResponse>(
        this,
        [host, port, token] {
            return LocalApiClient::request(host, port, token, "GET", QStringLiteral("/v1/lsp/snapshot"), {},
                                           kSnapshotTimeoutMs);
        },
        [this, generation](const LocalApiResponse &response) {
            // Cleared before the stale check. Were it cleared after, one dropped reply would leave
            // the flag set and stop all later polls.
            m_snapshotInFlight = false;
            if (generation != m_endpointGeneration || !hasRemoteEndpoint())
                return;
            // A failed poll changes just the status, so the last known servers and diagnostics
            // stay visible until a poll succeeds.
            if (response.ok) {
                applySnapshotObject(response.json);
                return;
            }
            if (response.message.isEmpty())
                setStatus(QT_TR_NOOP("Host language servers unreachable."));
            else
                setStatusParts({StatusPart{nullptr, {response.message}}});
        });
}

// Replaces the held state rather than merging into it: a diagnostic absent from the snapshot is
// gone afterwards, and a snapshot without a "servers" or "diagnostics" array empties that part.
// The keys match those written by snapshotJson.
void LspManager::applySnapshotObject(const QJsonObject &snapshot)
{
    const QJsonValue status = snapshot.value(QLatin1String("status"));
    // A missing or non-string status keeps the current one.
    if (status.isString())
        m_status = {StatusPart{nullptr, {status.toString()}}};
    m_remoteServers.clear();
    for (const QJsonValue &server : snapshot.value(QLatin1String("servers")).toArray()) {
        const QString id = server.toString();
        if (!id.isEmpty())
            m_remoteServers.append(id);
    }
    // The three containers describe the same set of diagnostics, so they are cleared together.
    m_diagnosticsByPath.clear();
    m_diagnosticsOrder.clear();
    m_diagnosticsStamp.clear();
    for (const QJsonValue &element : snapshot.value(QLatin1String("diagnostics")).toArray()) {
        const LspDiagnostic diagnostic = diagnosticFromJson(element.toObject());
        // Entries without a path have no key to be filed under and are skipped.
        if (!diagnostic.absolutePath.isEmpty())
            m_diagnosticsByPath[diagnostic.absolutePath].append(diagnostic);
    }
    emit statusChanged();
    emitDiagnosticsDebounced();
}

QJsonObject LspManager::snapshotJson() const
{
    QJsonArray diagnostics;
    for (const LspDiagnostic &diagnostic : allDiagnostics())
        diagnostics.append(diagnosticToJson(diagnostic));
    QJsonArray servers;
    // With an endpoint set, the server names are those the last snapshot brought; otherwise they
    // are the languages whose client is ready, so one that is still starting is not listed.
    if (hasRemoteEndpoint()) {
        for (const QString &id : m_remoteServers)
            servers.append(id);
    } else {
        for (auto it = m_clients.cbegin(); it != m_clients.cend(); ++it) {
            if (it.value() && it.value()->isReady())
                servers.append(it.key());
        }
    }
    return {{QStringLiteral("status"), statusText()},
            {QStringLiteral("diagnostics"), diagnostics},
            {QStringLiteral("servers"), servers}};
}

// Runs one JSON request and calls back once, with "ok" and either a result key or an error. Line
// and column are one-based and default to 1. The callback can run before this returns, for example
// when no server has the document open.
void LspManager::invokeRequest(const QJsonObject &request, int timeoutMs, const ReplyCallback &callback)
{
    // On a foreign thread the whole call is posted again with copied arguments, and this pass
    // ends. The code below thus runs on the manager's thread, which is why the plain bool needs no
    // lock.
    if (!callback || postIfForeign(this, [=, this] { invokeRequest(request, timeoutMs, callback); }))
        return;
    const QString method = request.value(QLatin1String("method")).toString();
    const QString path = request.value(QLatin1String("path")).toString();
    const int line = request.value(QLatin1String("line")).toInt(1);
    const int column = request.value(QLatin1String("column")).toInt(1);

    // Shared by the server's answer and the time-out: the first one answers.
    const auto answered = std::make_shared<bool>(false);
    // The flag is set before the callback runs, so an answer triggered from inside the callback is
    // ignored too.
    auto answer = [answered, callback](const char *key, const QJsonValue &value) {
        if (*answered)
            return;
        *answered = true;
        callback(QJsonObject{{QStringLiteral("ok"), true}, {QString::fromLatin1(key), value}});
    };
    // The client is told why, as a local tool would be.
    auto fail = [answered, callback](const QString &error) {
        if (*answered)
            return;
        *answered = true;
        // Relies on the wording of failureText, which puts "(timed out)" in its text for a
        // time-out. Changing that phrase would turn the code into lsp_request_failed.
        const bool late = error.contains(QLatin1String("timed out"));
        callback(QJsonObject{{QStringLiteral("ok"), false},
                             {QStringLiteral("code"), late ? QStringLiteral("lsp_timeout") : QStringLiteral("lsp_request_failed")},
                             {QStringLiteral("error"), error}});
    };

    if (method == QLatin1String("hover")) {
        requestHoverChecked(path, line, column, [answer, fail](const LspHoverInfo &hover, const QString &error) {
            error.isEmpty() ? answer("hover", hoverToJson(hover)) : fail(error);
        });
    } else if (method == QLatin1String("definition") || method == QLatin1String("references")) {
        // Both methods give a list of locations, so they share one reply handler.
        const LocationsReply reply = [answer, fail](const QList<LspLocation> &list, const QString &error) {
            error.isEmpty() ? answer("locations", locationsToJson(list)) : fail(error);
        };
        if (method == QLatin1String("definition"))
            requestDefinitionChecked(path, line, column, reply);
        else
            requestReferencesChecked(path, line, column, reply);
    } else if (method == QLatin1String("documentSymbols")) {
        requestDocumentSymbolsChecked(path, [answer, fail](const QList<LspDocumentSymbol> &list, const QString &error) {
            error.isEmpty() ? answer("symbols", symbolsToJson(list)) : fail(error);
        });
    } else if (method == QLatin1String("workspaceSymbol")) {
        requestWorkspaceSymbolsChecked(request.value(QLatin1String("query")).toString(),
                                [answer, fail](const QList<LspWorkspaceSymbol> &list, const QString &error) {
                                    if (!error.isEmpty()) {
                                        fail(error);
                                        return;
                                    }
                                    QJsonArray symbols;
                                    for (const LspWorkspaceSymbol &s : list) {
                                        // The path key carries the absolute path when there is no
                                        // relative one, so the receiver may get either form.
                                        symbols.append(QJsonObject{
                                            {QStringLiteral("name"), s.name},
                                            {QStringLiteral("path"),
                                             s.relativePath.isEmpty() ? s.absolutePath : s.relativePath},
                                            {QStringLiteral("kind"), s.kind},
                                            {QStringLiteral("line"), s.line},
                                        });
                                    }
                                    answer("symbols", symbols);
                                });
    } else if (method == QLatin1String("completion")) {
        requestCompletionChecked(path, line, column,
                                 [answer, fail](const QList<LspCompletionItem> &items, const QString &error) {
                                     if (!error.isEmpty())
                                         return fail(error);
                                     QJsonArray list;
                                     for (const LspCompletionItem &item : items)
                                         list.append(QJsonObject{{QStringLiteral("label"), item.label},
                                                                 {QStringLiteral("insert_text"), item.insertText},
                                                                 {QStringLiteral("detail"), item.detail},
                                                                 {QStringLiteral("kind"), item.kind}});
                                     answer("items", list);
                                 });
    } else if (method == QLatin1String("signatureHelp")) {
        requestSignatureHelpChecked(path, line, column, [answer, fail](const LspSignatureHelp &help, const QString &error) {
            if (!error.isEmpty())
                return fail(error);
            // No signature at the position is still a success: the reply has ok true and a null
            // "signature".
            answer("signature", help.valid ? QJsonValue(QJsonObject{{QStringLiteral("label"), help.label},
                                                                    {QStringLiteral("documentation"), help.documentation},
                                                                    {QStringLiteral("active_parameter"),
                                                                     help.activeParameterLabel}})
                                           : QJsonValue());
        });
    } else if (method == QLatin1String("codeActions")) {
        requestCodeActionsChecked(path, line, column,
                                  [answer, fail](const QList<LspCodeAction> &actions, const QString &error) {
                                      if (!error.isEmpty())
                                          return fail(error);
                                      QJsonArray list;
                                      for (const LspCodeAction &action : actions)
                                          list.append(QJsonObject{{QStringLiteral("title"), action.title},
                                                                  {QStringLiteral("kind"), action.kind}});
                                      answer("actions", list);
                                  });
    } else if (method == QLatin1String("incomingCalls") || method == QLatin1String("outgoingCalls")) {
        requestCallHierarchyChecked(path, line, column, method == QLatin1String("incomingCalls"),
                                    [answer, fail](const QList<LspLocation> &list, const QString &error) {
                                        error.isEmpty() ? answer("locations", locationsToJson(list)) : fail(error);
                                    });
    } else {
        // Answers directly and returns before the timer is started, as no request is under way.
        callback(QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("Unsupported LSP method")}});
        return;
    }
    // The handlers above may have answered already, and then no timer is needed.
    if (*answered)
        return;
    // A timeoutMs of 200 waits 1000 ms. The timer is not stopped when the server answers; it fires
    // later, finds the flag set and does nothing. A server answer that comes after the time-out is
    // dropped in the same way.
    QTimer::singleShot(qMax(kMinRunnerWaitMs, timeoutMs), this, [answered, callback] {
        if (*answered)
            return;
        *answered = true;
        callback(QJsonObject{{QStringLiteral("ok"), false},
                             {QStringLiteral("code"), QStringLiteral("lsp_timeout")},
                             {QStringLiteral("error"), QStringLiteral("LSP request timed out")}});
    });
}

// Waits in a local event loop, so the calling thread goes on handling its own events and other
// slots may run before this returns.
QJsonObject LspManager::invokeRequestJson(const QJsonObject &request, int timeoutMs)
{
    // The answer comes on this object's thread; the wait is on the caller's.
    struct Wait {
        QMutex mutex;
        QJsonObject reply;
        bool done = false;
        QPointer<QEventLoop> loop;
    };
    // Shared with the callback, because copies of it, such as the one in the pending timer, can
    // outlive this call.
    const auto wait = std::make_shared<Wait>();
    QEventLoop loop;
    {
        QMutexLocker lock(&wait->mutex);
        wait->loop = &loop;
    }
    invokeRequest(request, timeoutMs, [wait](const QJsonObject &reply) {
        QMutexLocker lock(&wait->mutex);
        wait->reply = reply;
        wait->done = true;
        if (wait->loop)
            QMetaObject::invokeMethod(wait->loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    {
        // The answer may have come during invokeRequest itself, and then there is nothing to wait
        // for.
        QMutexLocker lock(&wait->mutex);
        if (wait->done)
            return wait->reply;
    }
    // An answer that arrives between the check above and this line is not lost: its quit is queued
    // to this thread and handled once the loop runs. A direct quit before exec() would have no
    // effect.
    loop.exec();
    QMutexLocker lock(&wait->mutex);
    wait->loop = nullptr;
    return wait->reply;
}
