#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

struct LocalApiResponse {
    bool ok = false;
    int status = 0; // 0 when no reply came
    QString error;
    QString message;
    QJsonObject json; // the body without secrets; empty unless a JSON object
};

// The answer of "GET /v1/status".
struct LocalApiHandshake {
    bool ok = false;
    int status = 0;
    QString error;
    QString message;
    QString mode;
    QJsonObject json;
};

// Client of an agent host's (tunnelled) local API over pooled keep-alive
// sockets. Blocks the calling thread, so it belongs on worker threads; it
// needs no event loop. A pooled socket is only used by the thread that made it.
class LocalApiClient final {
public:
    LocalApiClient() = delete;

    [[nodiscard]] static LocalApiResponse request(const QString &host, quint16 port, const QString &token,
                                                  const QByteArray &method, const QString &path,
                                                  const QJsonObject &body, int timeoutMs);
    // The same with the body's JSON text as it is; empty for none.
    [[nodiscard]] static LocalApiResponse requestJsonText(const QString &host, quint16 port, const QString &token,
                                                          const QByteArray &method, const QString &path,
                                                          const QByteArray &jsonBody, int timeoutMs);
    [[nodiscard]] static LocalApiHandshake getStatus(const QString &host, quint16 port, const QString &token,
                                                     int timeoutMs);
    // A copy without "token", "connection_token", "password" or "passphrase"
    // members (any letter case, at any depth).
    [[nodiscard]] static QJsonObject stripSecrets(const QJsonObject &object);
    // Idle sockets of the calling thread kept for a host and port (tests).
    [[nodiscard]] static int idleSocketCount(const QString &host, quint16 port);

    // A loopback port a tunnel forwards. Guarded: a new connection to it is
    // used only when `ownerPid` (the forward's own ssh) holds every listener
    // on it, checked after the connect and before a byte is written. Fenced
    // (the forward is starting or gone): every request fails at once with
    // "tunnel_down" and no socket is opened. Ports never named are open.
    static void guardPort(quint16 port, qint64 ownerPid);
    static void fencePort(quint16 port);
    [[nodiscard]] static bool isFenced(const QString &host, quint16 port);
    [[nodiscard]] static bool isGuarded(const QString &host, quint16 port);
    // For a guarded port, whether its owner holds it now; false when fenced,
    // true for a port never named.
    [[nodiscard]] static bool ownerHoldsPort(const QString &host, quint16 port);
    // True when a TCP listener on 127.0.0.1 (or every address) port `port`
    // exists and each such listener is a socket that process `pid` holds.
    [[nodiscard]] static bool listenerOwnedBy(qint64 pid, quint16 port);
};
