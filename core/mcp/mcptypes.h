#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// One tool announced by an MCP server in its tool list.
struct McpToolInfo {
    QString name;
    QString description;
    QJsonObject inputSchema;
};

// One resource announced by an MCP server in its resource list.
struct McpResourceInfo {
    QString uri;
    QString name;
    QString description;
    QString mimeType;
};

// One server entry of an mcp.json file.
struct McpServerConfig {
    QString name;
    QString command;
    QStringList args;
    QJsonObject env;
    QString url;
    QString transport;
};

// A configured server's current state as the manager publishes it.
struct McpServerSnapshot {
    QString name;
    QString serverName;
    QString instructions;
    QString status;
    QString error;
    QList<McpToolInfo> tools;
    QList<McpResourceInfo> resources;
    bool needsAuth = false;
};

namespace McpProtocol {
inline constexpr char kVersion[] = "2024-11-05";

[[nodiscard]] QJsonObject request(int id, const QString &method, const QJsonObject &params);
[[nodiscard]] QJsonObject notification(const QString &method, const QJsonObject &params);
[[nodiscard]] QJsonObject initializeParams();
[[nodiscard]] QList<McpToolInfo> readTools(const QJsonArray &array);
[[nodiscard]] QList<McpResourceInfo> readResources(const QJsonArray &array);
// The "message" of a JSON-RPC error object, else "MCP error".
[[nodiscard]] QString errorText(const QJsonValue &error);
[[nodiscard]] QJsonObject toolCallParams(const QString &name, const QJsonObject &arguments);
// What a tool call hands its caller: ok with the result as received, or the error text.
[[nodiscard]] QJsonObject callOutcome(bool ok, const QJsonObject &result, const QString &error);
// Whether a message answers the request `id`; an id that is not an integer counts as 0.
[[nodiscard]] bool answers(const QJsonObject &message, int id);
}
