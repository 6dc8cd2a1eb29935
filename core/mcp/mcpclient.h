#pragma once

#include "core/mcp/mcptypes.h"

#include <QByteArray>
#include <QObject>

#include <functional>

class QProcess;

// An MCP server run as a child process, speaking JSON-RPC over its standard
// streams. Every call blocks the calling thread; all calls must come from the
// thread that called start().
class McpClient final : public QObject {
    Q_OBJECT
public:
    // The most one message (a line or a framed body) may hold.
    static constexpr qsizetype kMaxMessageBytes = qsizetype(16) << 20;

    explicit McpClient(const McpServerConfig &config, QObject *parent = nullptr);
    ~McpClient() override;

    bool start(int timeoutMs);
    void stop();

    [[nodiscard]] bool isReady() const { return m_ready; }
    [[nodiscard]] QString lastError() const { return m_lastError; }
    [[nodiscard]] QString instructions() const { return m_instructions; }
    [[nodiscard]] QList<McpToolInfo> tools() const { return m_tools; }
    [[nodiscard]] QList<McpResourceInfo> resources() const { return m_resources; }

    // `shouldStop`, polled while waiting, gives up the wait; a late answer is
    // skipped by the next request, which waits for its own id.
    [[nodiscard]] QJsonObject callTool(const QString &name, const QJsonObject &arguments, int timeoutMs,
                                       const std::function<bool()> &shouldStop = {});
    [[nodiscard]] QJsonObject readResource(const QString &uri, int timeoutMs, const std::function<bool()> &shouldStop = {});
    [[nodiscard]] QJsonObject listResources(int timeoutMs);

private:
    bool writeMessage(const QJsonObject &message);
    void drainStdout();
    bool readMessage(QJsonObject *message, int timeoutMs, const std::function<bool()> &shouldStop = {});
    bool sendRequest(const QString &method, const QJsonObject &params, QJsonObject *result, int timeoutMs,
                     const std::function<bool()> &shouldStop = {});
    // One message cut from the buffer: 1 taken, 0 a line or block dropped, -1 nothing complete yet,
    // -2 a message larger than kMaxMessageBytes.
    int takeBuffered(QJsonObject *message, bool *failed);
    [[nodiscard]] bool running() const;

    McpServerConfig m_config;
    QProcess *m_process = nullptr;
    QByteArray m_buffer;
    qsizetype m_lineScan = 0;
    int m_nextId = 1;
    bool m_ready = false;
    QString m_lastError;
    QString m_instructions;
    QList<McpToolInfo> m_tools;
    QList<McpResourceInfo> m_resources;
};
