#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>

struct LocalApiResponse {
    bool ok = false;
    int status = 0; // 0 when no reply came
    QString error;
    QString message;
    QJsonObject json; // the body without secrets; empty unless a JSON object
    QByteArray body;  // a success's body as it came, for requestBody only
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
    // A request without a body whose success is taken as the bytes the host
    // sent (`body`; `json` stays empty): the caller reads a large answer
    // in its own form. A failure is read as for request.
    [[nodiscard]] static LocalApiResponse requestBody(const QString &host, quint16 port, const QString &token,
                                                      const QByteArray &method, const QString &path, int timeoutMs);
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

    // A tunnel's port whose far end must prove, on every new connection and
    // before any byte with a token, that it holds `connectionToken`: a
    // fresh challenge answered with a keyed digest. Whatever listens at the
    // far end (another user who bound the host's freed port) cannot.
    static void requireHostProof(quint16 port, const QString &connectionToken);
    [[nodiscard]] static QString hostProofKey(const QString &host, quint16 port);
    // The digest a host answers `challenge` with.
    [[nodiscard]] static QByteArray hostProof(const QString &connectionToken, const QByteArray &challenge);
    [[nodiscard]] static QByteArray newChallenge();
    // The request that carries `challenge`; it carries no token.
    [[nodiscard]] static QByteArray proofRequest(const QByteArray &challenge, const QString &host, quint16 port);
    // OtherKey: a digest of the right form made with another key (a host
    // that does not hold this token, or one that claims to be such a host).
    enum class ProofAnswer { Incomplete, Proved, OtherKey, Refuted };
    // Reads the answer to proofRequest from the bytes received so far.
    [[nodiscard]] static ProofAnswer readProofAnswer(const QByteArray &received, const QString &connectionToken,
                                                     const QByteArray &challenge, qsizetype *consumed = nullptr);
    // The far end of `port` failed a proof: a tunnel's port is fenced, and
    // every listener told, on the thread that saw it.
    static void hostUnproved(quint16 port);
    [[nodiscard]] static int addHostLostListener(std::function<void(quint16 port)> listener);
    static void removeHostLostListener(int id);
    // The largest request a host takes for a file write (its whole JSON).
    static constexpr qsizetype kHostFileWriteRequestLimit = 6 * qsizetype(33554432) + 262144;
    static constexpr QLatin1StringView kProofPath{"/v1/host/proof"};
    // How long a new connection's far end has to answer the proof: a peer
    // silent that long is not the host (a listener that took a freed port).
    static constexpr int kProofTimeoutMs = 15000;
    static constexpr QLatin1StringView kChallengeHeader{"x-vorlex-challenge"};

private:
    [[nodiscard]] static LocalApiResponse send(const QString &host, quint16 port, const QString &token,
                                               const QByteArray &method, const QString &path,
                                               const QByteArray &payload, int timeoutMs, bool rawSuccess);
};
