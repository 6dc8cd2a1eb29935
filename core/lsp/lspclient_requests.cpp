/*
 * Builds the parameters of the typed requests and sends them with their callback. Small helpers
 * shape the parts that recur, the request methods add their own fields, and all of them end in
 * sendIfReady, which either passes the request on to sendRequest or answers the callback with an
 * error right away. Results are not interpreted here.
 */
#include "core/lsp/lspclient.h"

namespace {

QJsonObject documentId(const QString &uri)
{
    return {{QStringLiteral("uri"), uri}};
}

QJsonObject position(int line, int character)
{
    return {{QStringLiteral("line"), line}, {QStringLiteral("character"), character}};
}

QJsonObject withItem(const QJsonObject &item)
{
    return {{QStringLiteral("item"), item}};
}

} // namespace

QJsonObject LspClient::positionParams(const QString &uri, int line, int character)
{
    return {{QStringLiteral("textDocument"), documentId(uri)}, {QStringLiteral("position"), position(line, character)}};
}

void LspClient::sendIfReady(const QString &method, const QJsonObject &params, const LspResponseCallback &callback)
{
    if (m_ready) {
        sendRequest(method, params, callback);
        return;
    }
    // The callback runs before this method returns, so a caller must have its state set up before
    // making the request. A null result alone is no sign of failure, since a server may also
    // answer null when it finds nothing; the error object tells the two apart.
    if (callback)
        callback(QJsonValue(QJsonValue::Null), QJsonObject{{QStringLiteral("message"), QStringLiteral("not ready")}});
}

void LspClient::completion(const QString &uri, int line, int character, const LspResponseCallback &callback)
{
    QJsonObject params = positionParams(uri, line, character);
    // In the protocol 1 means completion invoked by hand or by typing, not by a trigger character,
    // which would have to be sent along.
    params.insert(QStringLiteral("context"), QJsonObject{{QStringLiteral("triggerKind"), 1}});
    sendIfReady(QStringLiteral("textDocument/completion"), params, callback);
}

void LspClient::hover(const QString &uri, int line, int character, const LspResponseCallback &callback)
{
    sendIfReady(QStringLiteral("textDocument/hover"), positionParams(uri, line, character), callback);
}

void LspClient::definition(const QString &uri, int line, int character, const LspResponseCallback &callback)
{
    sendIfReady(QStringLiteral("textDocument/definition"), positionParams(uri, line, character), callback);
}

void LspClient::references(const QString &uri, int line, int character, const LspResponseCallback &callback)
{
    QJsonObject params = positionParams(uri, line, character);
    // Asks for the declaration among the results, so a symbol that is used nowhere can still yield
    // one location.
    params.insert(QStringLiteral("context"), QJsonObject{{QStringLiteral("includeDeclaration"), true}});
    sendIfReady(QStringLiteral("textDocument/references"), params, callback);
}

void LspClient::rename(const QString &uri, int line, int character, const QString &newName,
                       const LspResponseCallback &callback)
{
    // The answer describes the edits; this call itself changes no document.
    QJsonObject params = positionParams(uri, line, character);
    params.insert(QStringLiteral("newName"), newName);
    sendIfReady(QStringLiteral("textDocument/rename"), params, callback);
}

void LspClient::codeAction(const QString &uri, int startLine, int startCharacter, int endLine, int endCharacter,
                           const QJsonArray &diagnostics, const LspResponseCallback &callback)
{
    // The diagnostics go out as given, so they need the protocol's JSON shape with 0-based ranges,
    // not the 1-based numbers of LspDiagnostic. A kind listed under "only" covers its sub-kinds:
    // refactor also admits refactor.extract.
    const QJsonObject params{
        {QStringLiteral("textDocument"), documentId(uri)},
        {QStringLiteral("range"), QJsonObject{{QStringLiteral("start"), position(startLine, startCharacter)},
                                              {QStringLiteral("end"), position(endLine, endCharacter)}}},
        {QStringLiteral("context"),
         QJsonObject{{QStringLiteral("diagnostics"), diagnostics},
                     {QStringLiteral("only"), QJsonArray{QStringLiteral("quickfix"), QStringLiteral("refactor"),
                                                         QStringLiteral("source")}}}},
    };
    sendIfReady(QStringLiteral("textDocument/codeAction"), params, callback);
}

void LspClient::formatting(const QString &uri, const LspResponseCallback &callback)
{
    // The protocol requires both options. They are fixed here, so the request asks for four spaces
    // per level whatever the document uses.
    const QJsonObject params{
        {QStringLiteral("textDocument"), documentId(uri)},
        {QStringLiteral("options"), QJsonObject{{QStringLiteral("tabSize"), 4}, {QStringLiteral("insertSpaces"), true}}},
    };
    sendIfReady(QStringLiteral("textDocument/formatting"), params, callback);
}

void LspClient::signatureHelp(const QString &uri, int line, int character, const LspResponseCallback &callback)
{
    sendIfReady(QStringLiteral("textDocument/signatureHelp"), positionParams(uri, line, character), callback);
}

void LspClient::executeCommand(const QString &command, const QJsonArray &arguments,
                               const LspResponseCallback &callback)
{
    QJsonObject params{{QStringLiteral("command"), command}};
    // The field is optional in the protocol, so an empty list is left out.
    if (!arguments.isEmpty())
        params.insert(QStringLiteral("arguments"), arguments);
    sendIfReady(QStringLiteral("workspace/executeCommand"), params, callback);
}

// First step of a call hierarchy query: the items in its result are what incomingCalls and
// outgoingCalls take.
void LspClient::prepareCallHierarchy(const QString &uri, int line, int character,
                                     const LspResponseCallback &callback)
{
    sendIfReady(QStringLiteral("textDocument/prepareCallHierarchy"), positionParams(uri, line, character), callback);
}

// Pass the item back as the server gave it, since it may carry a data field the server relies on.
void LspClient::incomingCalls(const QJsonObject &item, const LspResponseCallback &callback)
{
    sendIfReady(QStringLiteral("callHierarchy/incomingCalls"), withItem(item), callback);
}

void LspClient::outgoingCalls(const QJsonObject &item, const LspResponseCallback &callback)
{
    sendIfReady(QStringLiteral("callHierarchy/outgoingCalls"), withItem(item), callback);
}

void LspClient::documentSymbol(const QString &uri, const LspResponseCallback &callback)
{
    sendIfReady(QStringLiteral("textDocument/documentSymbol"), {{QStringLiteral("textDocument"), documentId(uri)}},
                callback);
}

// An empty query is valid in the protocol and asks for all symbols.
void LspClient::workspaceSymbol(const QString &query, const LspResponseCallback &callback)
{
    sendIfReady(QStringLiteral("workspace/symbol"), {{QStringLiteral("query"), query}}, callback);
}
