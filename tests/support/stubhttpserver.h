#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QQueue>
#include <QString>

#include <functional>

class QSslConfiguration;
class QTcpServer;
class QTcpSocket;

// One request as the stand-in server received it.
struct StubHttpRequest {
    QByteArray method;
    QString path;  // without the query
    QString query; // after "?", undecoded
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body; // de-chunked when sent chunked

    // First header of that name, compared without regard to case.
    [[nodiscard]] QByteArray header(const QByteArray &name) const;
    [[nodiscard]] bool hasHeader(const QByteArray &name) const;
};

// A scripted answer.
struct StubHttpResponse {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers;
    int delayMs = 0;          // answer only after this long
    bool neverAnswer = false; // keep the connection open and silent (a time-out for the client)
    bool dropConnection = false; // close the connection without any answer
    // Send the head and `body` as the first chunk, then hold the answer open;
    // the test writes more with streamWrite and ends it with streamEnd or streamCut.
    bool stream = false;

    [[nodiscard]] static StubHttpResponse json(int status, const QByteArray &body = "{}");
};
Q_DECLARE_METATYPE(StubHttpResponse)

// Local stand-in for an HTTP peer: listens on 127.0.0.1 on an ephemeral port,
// answers per method and path from a script and records every request.
// HTTP/1.1 with keep-alive; request bodies by Content-Length or chunked.
class StubHttpServer final : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<StubHttpResponse(const StubHttpRequest &)>;

    explicit StubHttpServer(QObject *parent = nullptr);
    ~StubHttpServer() override;

    [[nodiscard]] bool listen();
    // The same over TLS with the given certificate and key.
    [[nodiscard]] bool listenTls(const QSslConfiguration &configuration);
    [[nodiscard]] quint16 port() const;
    // "http://127.0.0.1:<port>" ("https://" after listenTls), without a trailing slash.
    [[nodiscard]] QString baseUrl() const;

    // Standing answer for a method and path.
    void setResponse(const QByteArray &method, const QString &path, const StubHttpResponse &response);
    // One-shot answers, used in order before the standing answer.
    void enqueueResponse(const QByteArray &method, const QString &path, const StubHttpResponse &response);
    // Computed answer; takes precedence over the standing answer.
    void setHandler(const QByteArray &method, const QString &path, Handler handler);
    // Answer for any request that matches nothing (404 by default).
    void setFallback(const StubHttpResponse &response) { m_fallback = response; }

    // Held-open answers, numbered from 1 in the order they opened.
    bool streamWrite(int streamId, const QByteArray &data);
    // The closing chunk: a clean end of the answer.
    void streamEnd(int streamId);
    // Closes the connection in the middle of the answer.
    void streamCut(int streamId);
    [[nodiscard]] int streamCount() const { return m_streamCount; }
    [[nodiscard]] bool streamOpen(int streamId) const;
    // Bytes written to a held-open answer that the peer has not taken yet
    // (-1 once it is gone): a pump writes more only while this is small.
    [[nodiscard]] qint64 streamBacklog(int streamId) const;

    // Closes every connection not in the middle of an answer, as a server
    // does with idle keep-alive connections.
    void closeIdleConnections();
    // Connections accepted so far.
    [[nodiscard]] int connectionsAccepted() const { return m_accepted; }

    [[nodiscard]] QList<StubHttpRequest> requests() const { return m_requests; }
    [[nodiscard]] int requestCount() const { return int(m_requests.size()); }
    void clearRequests() { m_requests.clear(); }

signals:
    void requestReceived(const StubHttpRequest &request);
    void streamOpened(int streamId, const StubHttpRequest &request);

private:
    struct Connection {
        QByteArray buffer;
        bool busy = false;
    };

    void onNewConnection();
    void processBuffer(QTcpSocket *socket);
    [[nodiscard]] StubHttpResponse responseFor(const StubHttpRequest &request);
    void sendResponse(QTcpSocket *socket, const StubHttpResponse &response, bool closeAfter);
    void openStream(QTcpSocket *socket, const StubHttpResponse &response, const StubHttpRequest &request);

    static QString routeKey(const QByteArray &method, const QString &path);

    QTcpServer *m_server;
    bool m_tls = false;
    QHash<QTcpSocket *, Connection> m_connections;
    QHash<QString, StubHttpResponse> m_standing;
    QHash<QString, QQueue<StubHttpResponse>> m_queued;
    QHash<QString, Handler> m_handlers;
    StubHttpResponse m_fallback = StubHttpResponse::json(404, R"({"detail":"not found"})");
    QList<StubHttpRequest> m_requests;
    QHash<int, QPointer<QTcpSocket>> m_streams;
    int m_streamCount = 0;
    int m_accepted = 0;
};
