#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <memory>

class WsConn;

// The browser's DevTools pipe: one stream socket whose far end the browser
// holds as fds 3 and 4 (--remote-debugging-pipe), carrying JSON messages
// each ended by a NUL byte. Unlike a debugging port, no other local user can
// reach it. Messages of attached tabs carry their "sessionId"; the pipe files
// each incoming message with the connection registered for its session.
// Blocking waits only; used on one thread.
class CdpPipe final {
public:
    // Takes ownership of `fd` (non-blocking, close-on-exec is up to the caller).
    explicit CdpPipe(int fd);
    ~CdpPipe();
    CdpPipe(const CdpPipe &) = delete;
    CdpPipe &operator=(const CdpPipe &) = delete;

    [[nodiscard]] bool isOpen() const { return m_fd >= 0; }
    // Writes one message and its NUL; false (and the pipe closed) when the
    // peer is gone or the write does not finish within `timeoutMs`.
    bool write(const QJsonObject &message, int timeoutMs);
    // Waits at most `waitMs` (when positive) for data, reads what is there,
    // and files every complete message. End of stream closes the pipe and
    // every connection on it.
    void pump(int waitMs);

    void attach(const QString &sessionId, WsConn *conn);
    void detach(const QString &sessionId, WsConn *conn);

private:
    void close();
    void file(const QByteArray &text);

    int m_fd = -1;
    QByteArray m_buffer;
    qsizetype m_scanned = 0;
    QHash<QString, WsConn *> m_sessions;
};

// The DevTools connection of one tab (or, with an empty session id, of the
// browser itself): its own command ids, the replies not yet taken and the
// latest events, over the shared pipe.
class WsConn final {
public:
    WsConn(std::shared_ptr<CdpPipe> pipe, const QString &sessionId);
    ~WsConn();
    WsConn(const WsConn &) = delete;
    WsConn &operator=(const WsConn &) = delete;

    // The reply with the matching id, or a local error object.
    [[nodiscard]] QJsonObject send(const QString &method, const QJsonObject &params, int timeoutMs);
    void pump(int waitMs);

    [[nodiscard]] QString sessionId() const { return m_sessionId; }

    bool open = true;
    int nextId = 1;
    QHash<int, QJsonObject> responses;
    QJsonArray events;

private:
    friend class CdpPipe;
    void receive(const QJsonObject &message);

    std::shared_ptr<CdpPipe> m_pipe;
    QString m_sessionId;
};

// A failure in the shape of a DevTools error reply.
[[nodiscard]] QJsonObject cdpLocalError(const QString &message);
// The reply's "result", or an empty object for an error reply.
[[nodiscard]] QJsonObject cdpResult(const QJsonObject &reply);
// The reply's error message, "CDP command failed" when it has none.
[[nodiscard]] QString cdpError(const QJsonObject &reply);
