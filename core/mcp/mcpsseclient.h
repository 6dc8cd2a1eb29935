#pragma once

#include "core/mcp/mcptypes.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QObject>

#include <functional>

// An MCP server reached over HTTP: every JSON-RPC message is one POST whose
// reply carries the answer as JSON or as an event stream. Calls block the
// calling thread in a nested event loop; all calls must come from the thread
// that created the client.
class McpSseClient final : public QObject {
    Q_OBJECT
public:
    // The most of one reply kept while waiting for the answer in it.
    static constexpr qsizetype kMaxReplyBytes = qsizetype(16) << 20;
    // The most of a reply taken in one go: the deadline is checked between pieces.
    static constexpr qint64 kReadPieceBytes = qint64(64) << 10;

    explicit McpSseClient(const McpServerConfig &config, QObject *parent = nullptr);
    ~McpSseClient() override;

    // `timeoutMs` bounds the whole start, every request of it together.
    bool start(int timeoutMs);
    void stop();

    [[nodiscard]] bool isReady() const { return m_ready; }
    [[nodiscard]] QString lastError() const { return m_lastError; }
    [[nodiscard]] QString instructions() const { return m_instructions; }
    [[nodiscard]] QList<McpToolInfo> tools() const { return m_tools; }
    [[nodiscard]] QString sessionId() const { return m_sessionId; }

    // `shouldStop`, polled while waiting, gives up the wait and aborts the request.
    [[nodiscard]] QJsonObject callTool(const QString &name, const QJsonObject &arguments, int timeoutMs,
                                       const std::function<bool()> &shouldStop = {});

    // The object answering `id` in an event-stream body: the data lines of
    // one event are joined with line feeds before parsing.
    [[nodiscard]] static bool answerInEventStream(const QByteArray &body, int id, QJsonObject *answer);

private:
    struct Reply {
        bool finished = false;
        // The answering event came in a stream that the server kept open.
        bool answered = false;
        bool tooLarge = false;
        // Qt refused to unpack the answer past this many bytes.
        QString unpackProblem;
        int status = 0;
        QString errorText;
        // What is left of the body: the events looked at are dropped from it.
        QByteArray body;
        qint64 received = 0;
        QJsonObject answer;
    };
    // `id` is the request's, or negative for a notification.
    Reply post(const QJsonObject &message, int id, const QDeadlineTimer &deadline,
               const std::function<bool()> &shouldStop = {});
    bool postJsonRpc(const QString &method, const QJsonObject &params, QJsonObject *result,
                     const QDeadlineTimer &deadline, const std::function<bool()> &shouldStop = {});
    bool settle(const QJsonObject &answer, QJsonObject *result);

    McpServerConfig m_config;
    QNetworkAccessManager m_network;
    QString m_sessionId;
    int m_nextId = 1;
    bool m_ready = false;
    QString m_lastError;
    QString m_instructions;
    QList<McpToolInfo> m_tools;
};
