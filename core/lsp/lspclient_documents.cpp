/*
 * Tells the server about open documents and turns the diagnostics it publishes into records. The
 * sync methods build JSON-RPC notifications, which carry no id, and pass them to writeMessage with
 * the document's uri, so that a waiting frame can be matched to its document. In the other
 * direction handleDiagnostics resolves the uri through pathFromUri and emits the converted list.
 */
#include "core/lsp/lspclient.h"

#include <QFileInfo>
#include <QUrl>

void LspClient::didOpen(const QString &uri, const QString &languageId, const QString &text, int version)
{
    // Nothing is kept for later, so a document opened before the client is ready has to be opened
    // again afterwards.
    if (!m_ready)
        return;
    writeMessage({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                  {QStringLiteral("method"), QStringLiteral("textDocument/didOpen")},
                  {QStringLiteral("params"),
                   QJsonObject{{QStringLiteral("textDocument"), QJsonObject{{QStringLiteral("uri"), uri},
                                                                            {QStringLiteral("languageId"), languageId},
                                                                            {QStringLiteral("version"), version},
                                                                            {QStringLiteral("text"), text}}}}}},
                 uri);
}

void LspClient::didChange(const QString &uri, const QString &text, int version)
{
    if (!m_ready)
        return;
    // A change without a range replaces the entire document in the protocol. The frame is marked
    // as whole text (true), so a later one may take its place in the queue; open and close leave
    // the mark at false.
    writeMessage({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                  {QStringLiteral("method"), QStringLiteral("textDocument/didChange")},
                  {QStringLiteral("params"),
                   QJsonObject{{QStringLiteral("textDocument"),
                                QJsonObject{{QStringLiteral("uri"), uri}, {QStringLiteral("version"), version}}},
                               {QStringLiteral("contentChanges"),
                                QJsonArray{QJsonObject{{QStringLiteral("text"), text}}}}}}},
                 uri, true);
}

void LspClient::didClose(const QString &uri)
{
    if (!m_ready)
        return;
    writeMessage({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                  {QStringLiteral("method"), QStringLiteral("textDocument/didClose")},
                  {QStringLiteral("params"),
                   QJsonObject{{QStringLiteral("textDocument"), QJsonObject{{QStringLiteral("uri"), uri}}}}}},
                 uri);
}

QString LspClient::pathFromUri(const QString &uri)
{
    const QUrl url(uri, QUrl::StrictMode);
    if (!url.isValid())
        return uri;
    // Empty for a scheme other than file, such as untitled:a.
    const QString local = url.toLocalFile();
    if (local.isEmpty())
        return {};
    return QFileInfo(local).absoluteFilePath();
}

void LspClient::handleDiagnostics(const QJsonObject &params)
{
    const QString uri = params.value(QLatin1String("uri")).toString();
    const QString path = pathFromUri(uri);
    const QJsonArray items = params.value(QLatin1String("diagnostics")).toArray();
    QList<LspDiagnostic> list;
    list.reserve(items.size());
    for (const QJsonValue &item : items) {
        const QJsonObject object = item.toObject();
        const QJsonObject range = object.value(QLatin1String("range")).toObject();
        const QJsonObject start = range.value(QLatin1String("start")).toObject();
        const QJsonObject end = range.value(QLatin1String("end")).toObject();
        LspDiagnostic d;
        d.absolutePath = path;
        d.message = object.value(QLatin1String("message")).toString();
        // The source is optional in the protocol; the server's name stands in for it.
        const QJsonValue source = object.value(QLatin1String("source"));
        d.source = source.isString() ? source.toString() : m_serverName;
        d.severity = object.value(QLatin1String("severity")).toInt(1);
        d.line = start.value(QLatin1String("line")).toInt(0) + 1;
        d.column = start.value(QLatin1String("character")).toInt(0) + 1;
        d.endLine = end.value(QLatin1String("line")).toInt(0) + 1;
        d.endColumn = end.value(QLatin1String("character")).toInt(0) + 1;
        list.append(d);
    }
    // Emitted for an empty list too, which is how a server withdraws a document's earlier
    // diagnostics.
    emit diagnosticsPublished(uri, list);
}
