/*
 * Sends editor requests such as hover, definition, completion and call hierarchy to a language
 * server and hands back parsed results. Each Checked method moves to the manager's thread and then
 * asks either the remote host by JSON POST, where it has such a branch, or a local client obtained
 * from beginRequest. Its callback gets a result and an error text, and an empty text means
 * success. The plain methods wrap the Checked ones and drop that text. Positions are one-based
 * here and in the JSON sent to the host, and become zero-based when handed to a local client.
 */
#include "core/lsp/lspclient.h"
#include "core/lsp/lspmanager.h"
#include "core/lsp/lspmanagerthread.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>

namespace {

constexpr int kRemoteRequestTimeoutMs = 15000;

// The body posted here has the shape that LspManager::invokeRequest reads: a "method" name plus
// its arguments.
const QString kRequestRoute = QStringLiteral("/v1/lsp/request");

// From one-based to the protocol's zero-based numbers: 1 gives 0 and 12 gives 11. A 0 or a
// negative input also gives 0, so no negative position is sent.
int wire(int oneBased)
{
    return qMax(0, oneBased - 1);
}

// Line and column go out one-based. Passing them through wire() here would shift them twice, as
// the receiving side converts them itself.
QJsonObject positionBody(const char *method, const QString &path, int line, int column)
{
    return {{QStringLiteral("method"), QString::fromLatin1(method)},
            {QStringLiteral("path"), path},
            {QStringLiteral("line"), line},
            {QStringLiteral("column"), column}};
}

// Why a request got no answer, from the client's error object: its own
// reason (timed out, exited, stopped) or the server's error.
QString failureText(const QJsonObject &error)
{
    const QString message = error.value(QLatin1String("message")).toString();
    const int code = error.value(QLatin1String("code")).toInt();
    // The words "timed out" must stay in this text: invokeRequest searches for them to choose the
    // lsp_timeout code.
    if (message == QLatin1String("timed_out"))
        return QStringLiteral("the language server did not answer in time (timed out)");
    if (message.isEmpty())
        return QStringLiteral("the language server answered with error %1").arg(code);
    // Code 5 with "bad position" gives "the language server answered with error 5: bad position".
    // A message without a code, or one that starts with "language server", is passed on unchanged.
    // The code is filled in before the message, so a "%1" inside the message is not replaced.
    return code != 0 && !message.startsWith(QLatin1String("language server"))
        ? QStringLiteral("the language server answered with error %1: %2").arg(code).arg(message)
        : message;
}

// A response handler that keeps the failure: the parsed result, or the
// empty one and the reason.
template <typename Reply, typename Result>
LspResponseCallback parsedOrFailed(const Reply &reply, Result (*parse)(const QJsonValue &))
{
    // The error object alone decides. A null result without an error goes to the parser and counts
    // as success. The parser is a plain function pointer, so one that needs a manager object
    // cannot be used here.
    return [reply, parse](const QJsonValue &result, const QJsonObject &error) {
        if (error.isEmpty())
            reply(parse(result), QString());
        else
            reply(Result{}, failureText(error));
    };
}

// A host's answer: ok, or the reason it gives.
QString remoteFailure(const QJsonObject &reply)
{
    // A reply without "ok" counts as success; the default of true matters for that.
    if (reply.value(QLatin1String("ok")).toBool(true))
        return QString();
    const QString error = reply.value(QLatin1String("error")).toString();
    return error.isEmpty() ? QStringLiteral("the agent host's language server request failed") : error;
}

// Wraps a locations callback for remotePostAsync. A failed reply normally has no "locations", so
// the callback gets an empty list along with the reason.
LspManager::ReplyCallback locationsReply(const LspManager::LocationsReply &callback)
{
    return [callback](const QJsonObject &reply) {
        callback(LspManager::locationsFromJson(reply.value(QLatin1String("locations")).toArray()), remoteFailure(reply));
    };
}

// Reported whenever beginRequest returns null, whichever of its conditions was the cause.
const QString kNoReadyServer = QStringLiteral("no ready language server has this document open");

// Expects zero-based values, so callers apply wire() first.
QJsonObject rangeAt(int line, int character)
{
    return {{QStringLiteral("line"), line}, {QStringLiteral("character"), character}};
}

} // namespace

// Finds the local client for an open document and prepares it for a request. Returns null, with
// uri untouched, if an endpoint is set, the document is not open, or its language has no ready
// client. Methods with a remote branch must therefore test for the endpoint before calling this.
LspClient *LspManager::beginRequest(const QString &path, QString *uri)
{
    if (hasRemoteEndpoint())
        return nullptr;
    // Open documents are keyed by canonical path, so different spellings of a path must be reduced
    // to it before the lookup.
    const QString key = canonicalDocPath(path);
    const auto it = m_openDocs.constFind(key);
    if (it == m_openDocs.cend())
        return nullptr;
    LspClient *client = clientForLanguage(it->languageId);
    if (!client || !client->isReady())
        return nullptr;
    *uri = it->uri;
    // Has to come before the caller's request: with an edit still pending, the server would
    // resolve the position against older text.
    flushPendingChange(key);
    return client;
}

// An empty hover can mean that nothing is there or that the request failed; callers who must tell
// these apart use the Checked form. With a null callback nothing is sent.
void LspManager::requestHover(const QString &path, int line, int column, const HoverCallback &callback)
{
    if (callback)
        requestHoverChecked(path, line, column,
                            [callback](const LspHoverInfo &hover, const QString &) { callback(hover); });
}

void LspManager::requestDefinition(const QString &path, int line, int column, const LocationsCallback &callback)
{
    if (callback)
        requestDefinitionChecked(path, line, column,
                                 [callback](const QList<LspLocation> &found, const QString &) { callback(found); });
}

void LspManager::requestReferences(const QString &path, int line, int column, const LocationsCallback &callback)
{
    if (callback)
        requestReferencesChecked(path, line, column,
                                 [callback](const QList<LspLocation> &found, const QString &) { callback(found); });
}

void LspManager::requestHoverChecked(const QString &path, int line, int column, const HoverReply &callback)
{
    // The null test comes first, so an empty callback is not posted to the other thread. After a
    // successful post this pass ends and the posted copy does the work.
    if (!callback || postIfForeign(this, [=, this] { requestHoverChecked(path, line, column, callback); }))
        return;
    if (hasRemoteEndpoint()) {
        remotePostAsync(kRequestRoute, positionBody("hover", canonicalDocPath(path), line, column),
                        kRemoteRequestTimeoutMs, [callback](const QJsonObject &reply) {
                            // On failure the "hover" key is normally missing, which yields a hover
                            // built from an empty object plus the reason.
                            callback(hoverFromJson(reply.value(QLatin1String("hover")).toObject()), remoteFailure(reply));
                        });
        return;
    }
    QString uri;
    if (LspClient *client = beginRequest(path, &uri))
        client->hover(uri, wire(line), wire(column), parsedOrFailed(callback, &parseHoverResult));
    else
        callback({}, kNoReadyServer);
}

void LspManager::requestDefinitionChecked(const QString &path, int line, int column, const LocationsReply &callback)
{
    if (!callback || postIfForeign(this, [=, this] { requestDefinitionChecked(path, line, column, callback); }))
        return;
    if (hasRemoteEndpoint()) {
        // The host gets the canonical path, the same form that keys the open documents here.
        remotePostAsync(kRequestRoute, positionBody("definition", canonicalDocPath(path), line, column),
                        kRemoteRequestTimeoutMs, locationsReply(callback));
        return;
    }
    QString uri;
    if (LspClient *client = beginRequest(path, &uri))
        client->definition(uri, wire(line), wire(column), parsedOrFailed(callback, &parseLocationsResult));
    else
        callback({}, kNoReadyServer);
}

void LspManager::requestReferencesChecked(const QString &path, int line, int column, const LocationsReply &callback)
{
    if (!callback || postIfForeign(this, [=, this] { requestReferencesChecked(path, line, column, callback); }))
        return;
    if (hasRemoteEndpoint()) {
        remotePostAsync(kRequestRoute, positionBody("references", canonicalDocPath(path), line, column),
                        kRemoteRequestTimeoutMs, locationsReply(callback));
        return;
    }
    QString uri;
    if (LspClient *client = beginRequest(path, &uri))
        client->references(uri, wire(line), wire(column), parsedOrFailed(callback, &parseLocationsResult));
    else
        callback({}, kNoReadyServer);
}

void LspManager::requestCompletion(const QString &path, int line, int column, const CompletionCallback &callback)
{
    if (callback)
        requestCompletionChecked(path, line, column,
                                 [callback](const QList<LspCompletionItem> &items, const QString &) { callback(items); });
}

void LspManager::requestSignatureHelp(const QString &path, int line, int column, const SignatureCallback &callback)
{
    if (callback)
        requestSignatureHelpChecked(path, line, column,
                                    [callback](const LspSignatureHelp &help, const QString &) { callback(help); });
}

void LspManager::requestCodeActions(const QString &path, int line, int column, const CodeActionsCallback &callback)
{
    if (callback)
        requestCodeActionsChecked(path, line, column,
                                  [callback](const QList<LspCodeAction> &actions, const QString &) { callback(actions); });
}

void LspManager::requestCompletionChecked(const QString &path, int line, int column, const CompletionReply &callback)
{
    if (!callback || postIfForeign(this, [=, this] { requestCompletionChecked(path, line, column, callback); }))
        return;
    QString uri;
    if (LspClient *client = beginRequest(path, &uri))
        client->completion(uri, wire(line), wire(column), parsedOrFailed(callback, &parseCompletionResult));
    else
        callback({}, kNoReadyServer);
}

void LspManager::requestSignatureHelpChecked(const QString &path, int line, int column, const SignatureReply &callback)
{
    if (!callback || postIfForeign(this, [=, this] { requestSignatureHelpChecked(path, line, column, callback); }))
        return;
    QString uri;
    if (LspClient *client = beginRequest(path, &uri))
        client->signatureHelp(uri, wire(line), wire(column), parsedOrFailed(callback, &parseSignatureHelpResult));
    else
        callback({}, kNoReadyServer);
}

// Sends the diagnostics at the cursor's line along with the request, since servers base their
// quick fixes on them.
void LspManager::requestCodeActionsChecked(const QString &path, int line, int column, const CodeActionsReply &callback)
{
    if (!callback || postIfForeign(this, [=, this] { requestCodeActionsChecked(path, line, column, callback); }))
        return;
    QJsonArray context;
    for (const LspDiagnostic &d : diagnosticsFor(path)) {
        if (d.line > line || d.endLine < line)
            continue;
        context.append(QJsonObject{
            {QStringLiteral("range"), QJsonObject{{QStringLiteral("start"), rangeAt(wire(d.line), wire(d.column))},
                                                  {QStringLiteral("end"), rangeAt(wire(d.endLine), wire(d.endColumn))}}},
            {QStringLiteral("message"), d.message},
            {QStringLiteral("severity"), d.severity},
            {QStringLiteral("source"), d.source},
        });
    }
    QString uri;
    // Start and end are the same point, so the request covers the cursor and not a selection.
    if (LspClient *client = beginRequest(path, &uri))
        client->codeAction(uri, wire(line), wire(column), wire(line), wire(column), context,
                           parsedOrFailed(callback, &parseCodeActionsResult));
    else
        callback({}, kNoReadyServer);
}

void LspManager::requestDocumentSymbols(const QString &path, const DocumentSymbolsCallback &callback)
{
    if (callback)
        requestDocumentSymbolsChecked(
            path, [callback](const QList<LspDocumentSymbol> &found, const QString &) { callback(found); });
}

void LspManager::requestWorkspaceSymbols(const QString &query, const WorkspaceSymbolsCallback &callback)
{
    if (callback)
        requestWorkspaceSymbolsChecked(
            query, [callback](const QList<LspWorkspaceSymbol> &found, const QString &) { callback(found); });
}

void LspManager::requestDocumentSymbolsChecked(const QString &path, const DocumentSymbolsReply &callback)
{
    if (!callback || postIfForeign(this, [=, this] { requestDocumentSymbolsChecked(path, callback); }))
        return;
    if (hasRemoteEndpoint()) {
        const QJsonObject body{{QStringLiteral("method"), QStringLiteral("documentSymbols")},
                               {QStringLiteral("path"), canonicalDocPath(path)}};
        remotePostAsync(kRequestRoute, body, kRemoteRequestTimeoutMs, [callback](const QJsonObject &reply) {
            callback(symbolsFromJson(reply.value(QLatin1String("symbols")).toArray()), remoteFailure(reply));
        });
        return;
    }
    QString uri;
    if (LspClient *client = beginRequest(path, &uri))
        client->documentSymbol(uri, parsedOrFailed(callback, &parseDocumentSymbolsResult));
    else
        callback({}, kNoReadyServer);
}

// Searches by name without a document, so beginRequest cannot pick the client and no pending edit
// is flushed.
void LspManager::requestWorkspaceSymbolsChecked(const QString &query, const WorkspaceSymbolsReply &callback)
{
    if (!callback || postIfForeign(this, [=, this] { requestWorkspaceSymbolsChecked(query, callback); }))
        return;
    if (hasRemoteEndpoint()) {
        const QJsonObject body{{QStringLiteral("method"), QStringLiteral("workspaceSymbol")},
                               {QStringLiteral("query"), query}};
        remotePostAsync(kRequestRoute, body, kRemoteRequestTimeoutMs, [callback](const QJsonObject &reply) {
            QList<LspWorkspaceSymbol> symbols;
            for (const QJsonValue &element : reply.value(QLatin1String("symbols")).toArray()) {
                const QJsonObject object = element.toObject();
                LspWorkspaceSymbol symbol;
                symbol.name = object.value(QLatin1String("name")).toString();
                // The host puts an absolute path under this key when it has no relative one, so
                // this field can hold either.
                symbol.relativePath = object.value(QLatin1String("path")).toString();
                symbol.kind = object.value(QLatin1String("kind")).toInt(0);
                symbol.line = object.value(QLatin1String("line")).toInt(1);
                // The reply carries no column, so the start of the line is used.
                symbol.column = 1;
                symbols.append(symbol);
            }
            callback(symbols, remoteFailure(reply));
        });
        return;
    }
    // The first ready client in map order gets the query; the others are not asked, even if they
    // serve another language.
    LspClient *ready = nullptr;
    for (LspClient *client : std::as_const(m_clients)) {
        if (client && client->isReady()) {
            ready = client;
            break;
        }
    }
    if (!ready) {
        callback({}, QStringLiteral("no language server is ready"));
        return;
    }
    // Parsing goes through the manager, which may be destroyed before the server answers. The
    // guarded pointer is then null and the callback still gets a reason.
    const QPointer<LspManager> self(this);
    ready->workspaceSymbol(query, [self, callback](const QJsonValue &result, const QJsonObject &error) {
        if (!self)
            callback({}, QStringLiteral("the language servers were shut down"));
        else if (error.isEmpty())
            callback(self->parseWorkspaceSymbolsResult(result), QString());
        else
            callback({}, failureText(error));
    });
}

void LspManager::requestCallHierarchy(const QString &path, int line, int column, bool incoming,
                                      const LocationsCallback &callback)
{
    if (callback)
        requestCallHierarchyChecked(path, line, column, incoming,
                                    [callback](const QList<LspLocation> &found, const QString &) { callback(found); });
}

// Works in two steps: the server first resolves the position to a call hierarchy item, then that
// item is sent back to ask for its callers or callees. A failure in either step reaches the
// callback with its reason.
void LspManager::requestCallHierarchyChecked(const QString &path, int line, int column, bool incoming,
                                             const LocationsReply &callback)
{
    if (!callback
        || postIfForeign(this, [=, this] { requestCallHierarchyChecked(path, line, column, incoming, callback); }))
        return;
    QString uri;
    LspClient *client = beginRequest(path, &uri);
    if (!client) {
        callback({}, kNoReadyServer);
        return;
    }
    // The client may be gone when the first answer arrives, and the second request needs it.
    const QPointer<LspClient> guard(client);
    client->prepareCallHierarchy(
        uri, wire(line), wire(column),
        [guard, incoming, callback](const QJsonValue &result, const QJsonObject &error) {
            if (!error.isEmpty()) {
                callback({}, failureText(error));
                return;
            }
            const QJsonArray items = result.toArray();
            // Nothing there to ask about: an answer, of no calls.
            if (!result.isArray() || items.isEmpty()) {
                callback({}, QString());
                return;
            }
            if (!guard) {
                callback({}, QStringLiteral("the language server exited"));
                return;
            }
            // If the server offers several items for the position, the first one is followed.
            const QJsonObject item = items.first().toObject();
            // Kept for outgoing calls, where the call sites lie in this item's own document.
            const QString preparedUri = item.value(QLatin1String("uri")).toString();
            auto onCalls = [incoming, preparedUri, callback](const QJsonValue &calls, const QJsonObject &callsError) {
                QList<LspLocation> out;
                if (!callsError.isEmpty()) {
                    callback(out, failureText(callsError));
                    return;
                }
                // A null answer means no calls and is reported as success with an empty list.
                if (!calls.isArray()) {
                    callback(out, QString());
                    return;
                }
                for (const QJsonValue &element : calls.toArray()) {
                    const QJsonObject entry = element.toObject();
                    // The other end of the call: the caller under "from" for incoming calls, the
                    // callee under "to" for outgoing ones.
                    const QJsonObject peer =
                        entry.value(QLatin1String(incoming ? "from" : "to")).toObject();
                    // In the protocol these ranges always lie in the caller's document. For
                    // incoming calls that is the peer's file; for outgoing calls it is the
                    // prepared item's file, so range and uri must be chosen together.
                    const QJsonArray ranges = entry.value(QLatin1String("fromRanges")).toArray();
                    QJsonObject range;
                    QString uri;
                    if (!ranges.isEmpty()) {
                        // One location per peer: a function that calls the item three times
                        // appears once, at the first range listed.
                        range = ranges.first().toObject();
                        uri = incoming ? peer.value(QLatin1String("uri")).toString() : preparedUri;
                    } else {
                        // Without call sites the location points at the peer itself, at its name
                        // if given and otherwise at its whole range.
                        range = peer.value(QLatin1String("selectionRange")).toObject();
                        if (range.isEmpty())
                            range = peer.value(QLatin1String("range")).toObject();
                        uri = peer.value(QLatin1String("uri")).toString();
                    }
                    const QJsonObject start = range.value(QLatin1String("start")).toObject();
                    const QJsonObject end = range.value(QLatin1String("end")).toObject();
                    LspLocation location;
                    location.uri = uri;
                    location.absolutePath = uri.isEmpty() ? QString() : pathFromUri(uri);
                    // Back to one-based: a protocol line of 9 becomes 10, and a missing value
                    // becomes 1.
                    location.line = start.value(QLatin1String("line")).toInt(0) + 1;
                    location.column = start.value(QLatin1String("character")).toInt(0) + 1;
                    location.endLine = end.value(QLatin1String("line")).toInt(0) + 1;
                    location.endColumn = end.value(QLatin1String("character")).toInt(0) + 1;
                    // An entry whose uri is missing or gives no path cannot be opened, so it is
                    // left out.
                    if (!location.absolutePath.isEmpty())
                        out.append(location);
                }
                callback(out, QString());
            };
            if (incoming)
                guard->incomingCalls(item, onCalls);
            else
                guard->outgoingCalls(item, onCalls);
        });
}
