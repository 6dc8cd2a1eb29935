/*
 * Builds and reads the JSON-RPC 2.0 messages of MCP in functions that keep no state. A client
 * wraps its parameters with request or notification, uses answers to find the message that belongs
 * to its request, and turns the content into tool, resource or outcome values. Malformed input
 * gives defaults or skipped entries, not errors.
 */
#include "core/mcp/mcptypes.h"

namespace McpProtocol {

QJsonObject request(int id, const QString &method, const QJsonObject &params)
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("method"), method},
                       {QStringLiteral("params"), params}};
}

// Carries no id, which in JSON-RPC means that no answer is expected.
QJsonObject notification(const QString &method, const QJsonObject &params)
{
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                       {QStringLiteral("method"), method},
                       {QStringLiteral("params"), params}};
}

// The empty capabilities object tells the server that this client offers no optional features.
QJsonObject initializeParams()
{
    return QJsonObject{
        {QStringLiteral("protocolVersion"), QString::fromLatin1(kVersion)},
        {QStringLiteral("capabilities"), QJsonObject()},
        {QStringLiteral("clientInfo"),
         QJsonObject{{QStringLiteral("name"), QStringLiteral("vorlex")}, {QStringLiteral("version"), QStringLiteral("0.1")}}},
    };
}

QList<McpToolInfo> readTools(const QJsonArray &array)
{
    QList<McpToolInfo> tools;
    for (const QJsonValue &value : array) {
        const QJsonObject entry = value.toObject();
        McpToolInfo tool;
        tool.name = entry.value(QStringLiteral("name")).toString();
        // Tools are called by name, so one without a name is of no use.
        if (tool.name.isEmpty())
            continue;
        tool.description = entry.value(QStringLiteral("description")).toString();
        tool.inputSchema = entry.value(QStringLiteral("inputSchema")).toObject();
        tools.append(tool);
    }
    return tools;
}

QList<McpResourceInfo> readResources(const QJsonArray &array)
{
    QList<McpResourceInfo> resources;
    for (const QJsonValue &value : array) {
        const QJsonObject entry = value.toObject();
        McpResourceInfo resource;
        resource.uri = entry.value(QStringLiteral("uri")).toString();
        // A resource is read by its uri; the other fields may be empty.
        if (resource.uri.isEmpty())
            continue;
        resource.name = entry.value(QStringLiteral("name")).toString();
        resource.description = entry.value(QStringLiteral("description")).toString();
        resource.mimeType = entry.value(QStringLiteral("mimeType")).toString();
        resources.append(resource);
    }
    return resources;
}

QString errorText(const QJsonValue &error)
{
    // An error that is no object, or whose message is no string, gets the general text.
    const QJsonValue message = error.toObject().value(QStringLiteral("message"));
    return message.isString() ? message.toString() : QStringLiteral("MCP error");
}

QJsonObject toolCallParams(const QString &name, const QJsonObject &arguments)
{
    return QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("arguments"), arguments}};
}

QJsonObject callOutcome(bool ok, const QJsonObject &result, const QString &error)
{
    if (!ok)
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("result"), result}};
}

// JSON numbers are doubles, so the id must be a whole number: 7.0 answers request 7. A fraction
// such as 7.5, or the string "7", counts as 0, which matches no request as long as ids are not
// zero.
bool answers(const QJsonObject &message, int id)
{
    const auto found = message.constFind(QStringLiteral("id"));
    if (found == message.constEnd())
        return false;
    const QJsonValue value = *found;
    const double number = value.toDouble();
    const int asInt = value.isDouble() && number == double(qint64(number)) ? int(qint64(number)) : 0;
    return asInt == id;
}

}
