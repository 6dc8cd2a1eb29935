#include "core/localapiclient/localapiclient.h"

#include "core/app/standardstreams.h"
#include "core/localapiclient/jsontext.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMessageAuthenticationCode>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <vector>

#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace {

constexpr qint64 kIdleLimitMs = 60000;
constexpr int kMaxIdlePerKey = 4;
constexpr int kDefaultTimeoutMs = 15000;

LocalApiResponse failure(int status, const QString &code, const QString &message)
{
    LocalApiResponse r;
    r.status = status;
    r.error = code;
    r.message = message;
    return r;
}

constexpr qint64 kFenced = -1;
const QString kTunnelDown = QStringLiteral("tunnel_down");

// Every name a connect resolves to this machine's loopback, the unspecified
// addresses included.
bool isLoopbackName(const QString &host)
{
    const QHostAddress address(host);
    return host.isEmpty() || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || address.isLoopback() || address == QHostAddress(QHostAddress::AnyIPv4)
        || address == QHostAddress(QHostAddress::AnyIPv6);
}

// The tunnels' loopback ports: kFenced, or the pid of the ssh that owns one.
class PortGuards final {
public:
    static PortGuards &instance()
    {
        static auto *guards = new PortGuards;
        return *guards;
    }

    void set(quint16 port, qint64 state)
    {
        QMutexLocker lock(&m_mutex);
        m_state.insert(port, state);
    }

    // 0 for a port no tunnel named, or not on loopback.
    qint64 stateOf(const QString &host, quint16 port)
    {
        if (!isLoopbackName(host))
            return 0;
        QMutexLocker lock(&m_mutex);
        return m_state.value(port, 0);
    }

    void setProofKey(quint16 port, const QString &key)
    {
        QMutexLocker lock(&m_mutex);
        if (key.isEmpty())
            m_proofKeys.remove(port);
        else
            m_proofKeys.insert(port, key);
    }

    QString proofKeyOf(const QString &host, quint16 port)
    {
        if (!isLoopbackName(host))
            return {};
        QMutexLocker lock(&m_mutex);
        return m_proofKeys.value(port);
    }

    int addListener(std::function<void(quint16)> listener)
    {
        QMutexLocker lock(&m_listenerMutex);
        m_listeners.insert(++m_lastListener, std::move(listener));
        return m_lastListener;
    }

    void removeListener(int id)
    {
        QMutexLocker lock(&m_listenerMutex);
        m_listeners.remove(id);
    }

    // Under the lock: a listener is not removed (nor its owner gone) while it runs.
    void tell(quint16 port)
    {
        QMutexLocker lock(&m_listenerMutex);
        for (const auto &listener : std::as_const(m_listeners))
            listener(port);
    }

private:
    QMutex m_mutex;
    QHash<quint16, qint64> m_state;
    QHash<quint16, QString> m_proofKeys;
    QRecursiveMutex m_listenerMutex;
    QHash<int, std::function<void(quint16)>> m_listeners;
    int m_lastListener = 0;
};

struct IdleSocket {
    QString host;
    quint16 port = 0;
    // The ssh that held the port when the socket connected, 0 for none.
    qint64 owner = 0;
    // The key its far end proved it holds, empty for none asked.
    QString proofKey;
    QTcpSocket *socket = nullptr;
    QThread *thread = nullptr;
    qint64 lastUsedMs = 0;
};

// Discarded at process exit without closing its sockets: they belong to
// threads that may be gone by then.
class LocalApiSocketPool final {
public:
    static LocalApiSocketPool &instance()
    {
        static auto *pool = new LocalApiSocketPool;
        return *pool;
    }

    QTcpSocket *acquire(const QString &host, quint16 port, qint64 owner, const QString &proofKey)
    {
        QMutexLocker lock(&m_mutex);
        pruneLocked(QDateTime::currentMSecsSinceEpoch());
        QThread *const self = QThread::currentThread();
        for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
            if (it->host == host && it->port == port && it->owner == owner && it->proofKey == proofKey && it->socket
                && it->thread == self) {
                QTcpSocket *socket = it->socket;
                m_idle.erase(it);
                return socket;
            }
        }
        return nullptr;
    }

    void release(QTcpSocket *socket, const QString &host, quint16 port, qint64 owner, const QString &proofKey,
                 bool keepAlive)
    {
        if (!socket)
            return;
        if (keepAlive && socket->state() == QAbstractSocket::ConnectedState) {
            QMutexLocker lock(&m_mutex);
            pruneLocked(QDateTime::currentMSecsSinceEpoch());
            if (countLocked(host, port) < kMaxIdlePerKey) {
                m_idle.push_back({host, port, owner, proofKey, socket, QThread::currentThread(),
                                  QDateTime::currentMSecsSinceEpoch()});
                return;
            }
        }
        close(socket);
    }

    int idleCount(const QString &host, quint16 port)
    {
        QMutexLocker lock(&m_mutex);
        return countLocked(host, port);
    }

    static void close(QTcpSocket *socket)
    {
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->waitForDisconnected(200);
        delete socket;
    }

private:
    int countLocked(const QString &host, quint16 port) const
    {
        QThread *const self = QThread::currentThread();
        return int(std::count_if(m_idle.cbegin(), m_idle.cend(), [&](const IdleSocket &e) {
            return e.host == host && e.port == port && e.thread == self;
        }));
    }

    // Only the calling thread's entries: a socket may not be touched by
    // another thread while its own runs.
    void pruneLocked(qint64 now)
    {
        QThread *const self = QThread::currentThread();
        for (qsizetype i = qsizetype(m_idle.size()) - 1; i >= 0; --i) {
            IdleSocket &e = m_idle[size_t(i)];
            if (e.thread != self)
                continue;
            if (e.socket && e.socket->state() == QAbstractSocket::ConnectedState && now - e.lastUsedMs <= kIdleLimitMs)
                continue;
            if (e.socket) {
                e.socket->disconnectFromHost();
                delete e.socket;
            }
            m_idle.erase(m_idle.begin() + i);
        }
    }

    QMutex m_mutex;
    std::vector<IdleSocket> m_idle;
};

struct ParsedHttpResponse {
    bool valid = false;
    bool complete = false;
    int status = 0;
    qint64 contentLength = -1;
    bool chunked = false;
    bool closeConnection = true;
    QByteArray body;
};

QByteArray dechunk(const QByteArray &data, bool *complete)
{
    QByteArray out;
    qsizetype pos = 0;
    *complete = false;
    while (true) {
        const qsizetype lineEnd = data.indexOf("\r\n", pos);
        if (lineEnd < 0)
            return out;
        bool ok = false;
        const qsizetype size = data.mid(pos, lineEnd - pos).split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            return out;
        if (size == 0) {
            *complete = true;
            return out;
        }
        const qsizetype start = lineEnd + 2;
        if (data.size() < start + size + 2)
            return out;
        out.append(data.mid(start, size));
        pos = start + size + 2;
    }
}

ParsedHttpResponse parseHttpResponse(const QByteArray &buffer)
{
    ParsedHttpResponse parsed;
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return parsed;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> statusParts = lines.first().trimmed().split(' ');
    if (statusParts.size() < 2 || !statusParts.first().startsWith("HTTP/1."))
        return parsed;
    bool ok = false;
    parsed.status = statusParts.at(1).toInt(&ok);
    if (!ok)
        return parsed;
    parsed.valid = true;
    parsed.closeConnection = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed().toLower();
        if (name == "content-length") {
            bool lengthOk = false;
            parsed.contentLength = qMax<qint64>(0, value.toLongLong(&lengthOk));
            if (!lengthOk)
                parsed.contentLength = 0;
        } else if (name == "connection") {
            if (value.contains("close"))
                parsed.closeConnection = true;
            if (value.contains("keep-alive"))
                parsed.closeConnection = false;
        } else if (name == "transfer-encoding" && value.contains("chunked")) {
            parsed.chunked = true;
        }
    }
    const QByteArray rest = buffer.mid(headerEnd + 4);
    if (parsed.status == 204 || parsed.status == 304) {
        parsed.complete = true;
    } else if (parsed.chunked) {
        parsed.body = dechunk(rest, &parsed.complete);
    } else if (parsed.contentLength >= 0) {
        parsed.complete = rest.size() >= parsed.contentLength;
        parsed.body = rest.left(parsed.contentLength);
    } else {
        parsed.body = rest;
    }
    return parsed;
}

QJsonValue stripSecretsValue(const QJsonValue &value);

const QStringList &secretKeys()
{
    static const QStringList keys = {QStringLiteral("token"), QStringLiteral("connection_token"),
                                     QStringLiteral("password"), QStringLiteral("passphrase")};
    return keys;
}

// Looked for before anything is copied: a large listing holds none, and
// rebuilding it would cost more than reading it.
bool holdsSecretKey(const QJsonValue &value)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (secretKeys().contains(it.key(), Qt::CaseInsensitive) || holdsSecretKey(it.value()))
                return true;
        }
        return false;
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &element : array) {
            if (holdsSecretKey(element))
                return true;
        }
    }
    return false;
}

QJsonObject stripSecretsObject(const QJsonObject &object)
{
    const QStringList &secretKeys = ::secretKeys();
    QJsonObject out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (secretKeys.contains(it.key(), Qt::CaseInsensitive))
            continue;
        out.insert(it.key(), stripSecretsValue(it.value()));
    }
    return out;
}

QJsonValue stripSecretsValue(const QJsonValue &value)
{
    if (value.isObject())
        return stripSecretsObject(value.toObject());
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue &element : value.toArray())
            out.append(stripSecretsValue(element));
        return out;
    }
    return value;
}

// A pooled socket the host closed while it sat idle only learns of it once
// events are processed; an idle socket with bytes waiting is out of step.
bool stillUsable(QTcpSocket *socket)
{
    if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0)
        socket->waitForReadyRead(0);
    return socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0;
}

enum class Outcome { Answered, WriteFailed, NoAnswer };

struct Attempt {
    Outcome outcome = Outcome::NoAnswer;
    ParsedHttpResponse parsed;
    bool anyByte = false;
    // The peer answered before the whole request went: the rest is unsent
    // and the socket is not used again.
    bool cutShort = false;
};

// What the system still holds of the request for the peer (-1: not known).
// A large request's tail waits there once Qt's own buffer is empty, and goes
// out only as fast as the link takes it.
qint64 queuedInSystem(const QTcpSocket *socket)
{
#ifdef Q_OS_LINUX
    int queued = 0;
    if (ioctl(int(socket->socketDescriptor()), SIOCOUTQ, &queued) == 0)
        return queued;
#else
    Q_UNUSED(socket);
#endif
    return -1;
}

Attempt exchange(QTcpSocket *socket, const QByteArray &bytes, int timeoutMs, const QByteArray &body = {})
{
    Attempt attempt;
    // The body goes as its own array: the socket keeps a reference to it
    // rather than a copy.
    if (socket->write(bytes) != bytes.size() || (!body.isEmpty() && socket->write(body) != body.size())) {
        attempt.outcome = Outcome::WriteFailed;
        return attempt;
    }
    // A large request over a slow link takes as long as it takes: the time
    // allowed runs from the last progress, not from the first byte.
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    qint64 unsent = socket->bytesToWrite();
    while (unsent > 0) {
        const qint64 left = timeoutMs - sinceProgress.elapsed();
        const bool wrote = left > 0 && socket->waitForBytesWritten(int(qMax<qint64>(1, left)));
        // An answer while the request still goes is the host's refusal of
        // it (a request too large): read, not lost in a broken pipe.
        if (socket->bytesAvailable() > 0) {
            attempt.cutShort = true;
            break;
        }
        if (!wrote) {
            attempt.outcome = Outcome::WriteFailed;
            return attempt;
        }
        if (socket->bytesToWrite() < unsent)
            sinceProgress.restart();
        unsent = socket->bytesToWrite();
    }

    // The request's tail leaving the system's buffer is progress too: the
    // time allowed for the answer runs from the last of it.
    QElapsedTimer timer;
    timer.start();
    qint64 queued = queuedInSystem(socket);
    QByteArray buffer;
    bool closedByPeer = false;
    ParsedHttpResponse parsed;
    // Once the head gives the length, the answer is read whole before it is
    // parsed again: parsing at each read would copy a large body each time.
    qsizetype whole = -1;
    while (true) {
        if (queued > 0) {
            const qint64 now = queuedInSystem(socket);
            if (now >= 0 && now < queued)
                timer.restart();
            queued = now;
        }
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0)
            break;
        const qint64 wait = queued > 0 ? qMin<qint64>(left, 50) : left;
        if (socket->bytesAvailable() > 0 || socket->waitForReadyRead(int(qMax<qint64>(1, wait)))) {
            buffer += socket->readAll();
            if (whole < 0 || buffer.size() >= whole) {
                parsed = parseHttpResponse(buffer);
                if (parsed.valid && parsed.complete)
                    break;
                if (parsed.valid && !parsed.chunked && parsed.contentLength >= 0 && whole < 0) {
                    whole = buffer.indexOf("\r\n\r\n") + 4 + qsizetype(parsed.contentLength);
                    // Room ahead only for what an answer may sensibly be.
                    buffer.reserve(qMin<qsizetype>(whole, qsizetype(64) << 20));
                }
            }
            if (socket->state() == QAbstractSocket::UnconnectedState) {
                buffer += socket->readAll();
                parsed = parseHttpResponse(buffer);
                closedByPeer = true;
                break;
            }
            continue;
        }
        if (socket->state() != QAbstractSocket::UnconnectedState)
            continue;
        buffer += socket->readAll();
        closedByPeer = true;
        break;
    }
    buffer += socket->readAll();
    attempt.anyByte = !buffer.isEmpty();
    parsed = parseHttpResponse(buffer);
    // Without a length or chunks the body ends when the peer closes.
    if (parsed.valid && !parsed.complete && !parsed.chunked && parsed.contentLength < 0 && closedByPeer) {
        parsed.complete = true;
        parsed.closeConnection = true;
    }
    if (attempt.cutShort)
        parsed.closeConnection = true;
    attempt.parsed = parsed;
    attempt.outcome = parsed.valid && parsed.complete ? Outcome::Answered : Outcome::NoAnswer;
    return attempt;
}

enum class Proof { Proved, OtherKey, Refuted, TimedOut };

// On a fresh socket, before any byte with a token: the far end answers a new
// challenge with the digest only a holder of the key can make. A peer that
// answers wrong or closes without an answer is not the host.
Proof proveHost(QTcpSocket *socket, const QString &host, quint16 port, const QString &key, int timeoutMs)
{
    const QByteArray challenge = LocalApiClient::newChallenge();
    const Attempt attempt = exchange(socket, LocalApiClient::proofRequest(challenge, host, port), timeoutMs);
    if (attempt.outcome == Outcome::Answered) {
        if (attempt.parsed.status != 200 || attempt.parsed.closeConnection)
            return Proof::Refuted;
        switch (LocalApiClient::readProofAnswer(attempt.parsed.body, key, challenge)) {
        case LocalApiClient::ProofAnswer::Proved:
            return Proof::Proved;
        case LocalApiClient::ProofAnswer::OtherKey:
            return Proof::OtherKey;
        default:
            return Proof::Refuted;
        }
    }
    const bool gone = attempt.anyByte || socket->state() != QAbstractSocket::ConnectedState;
    return gone ? Proof::Refuted : Proof::TimedOut;
}

QJsonObject errorObject(const QJsonObject &json)
{
    return json.value(QStringLiteral("error")).toObject();
}

} // namespace

LocalApiResponse LocalApiClient::request(const QString &host, quint16 port, const QString &token,
                                         const QByteArray &method, const QString &path, const QJsonObject &body,
                                         int timeoutMs)
{
    return requestJsonText(host, port, token, method, path,
                           body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact),
                           timeoutMs);
}

LocalApiResponse LocalApiClient::requestJsonText(const QString &host, quint16 port, const QString &token,
                                                 const QByteArray &method, const QString &path,
                                                 const QByteArray &payload, int timeoutMs)
{
    return send(host, port, token, method, path, payload, timeoutMs, false);
}

LocalApiResponse LocalApiClient::requestBody(const QString &host, quint16 port, const QString &token,
                                            const QByteArray &method, const QString &path, int timeoutMs)
{
    return send(host, port, token, method, path, {}, timeoutMs, true);
}

LocalApiResponse LocalApiClient::send(const QString &hostIn, quint16 port, const QString &token,
                                      const QByteArray &method, const QString &path, const QByteArray &payload,
                                      int timeoutMs, bool rawSuccess)
{
    if (port == 0)
        return failure(0, QStringLiteral("invalid_port"), QStringLiteral("Local API port is missing."));
    // The path goes into the request line as it is: a space or a control
    // character there would end it and start other lines.
    const bool pathFits = path.startsWith(QLatin1Char('/')) && std::none_of(path.cbegin(), path.cend(), [](QChar c) {
        return c.unicode() <= 0x20 || c.unicode() == 0x7f;
    });
    if (!pathFits)
        return failure(0, QStringLiteral("invalid_path"), QStringLiteral("Invalid Local API path."));
    const bool tokenFits = std::none_of(token.cbegin(), token.cend(), [](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7f;
    });
    if (!tokenFits)
        return failure(0, QStringLiteral("invalid_token"), QStringLiteral("Invalid host connection token."));
    QString host = hostIn.trimmed();
    if (host.isEmpty())
        host = QStringLiteral("127.0.0.1");
    const qint64 owner = PortGuards::instance().stateOf(host, port);
    if (owner == kFenced)
        return failure(0, kTunnelDown, QStringLiteral("The SSH tunnel to the host is down."));
    // A tunnel listens on IPv4 loopback only; another name could reach
    // another user's listener on ::1.
    const QString peer = owner > 0 ? QStringLiteral("127.0.0.1") : host;
    const QString proofKey = PortGuards::instance().proofKeyOf(host, port);
    if (timeoutMs <= 0)
        timeoutMs = kDefaultTimeoutMs;

    QByteArray bytes;
    bytes.reserve(512);
    bytes += method + ' ' + path.toUtf8() + " HTTP/1.1\r\n";
    // An IPv6 address is bracketed, or its port would read as part of it.
    const QByteArray hostName = host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))
        ? '[' + host.toUtf8() + ']'
        : host.toUtf8();
    bytes += "Host: " + hostName + ':' + QByteArray::number(port) + "\r\n";
    if (!token.isEmpty()) {
        bytes += "Authorization: Bearer " + token.toUtf8() + "\r\n";
        bytes += "x-vorlex-token: " + token.toUtf8() + "\r\n";
    }
    bytes += "Content-Type: application/json\r\n";
    bytes += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n";
    bytes += "Connection: keep-alive\r\n\r\n";

    LocalApiSocketPool &pool = LocalApiSocketPool::instance();
    // A GET may be sent again when a reused socket fails before any answer
    // byte; a POST may already have run on the host.
    const bool repeatable = method == "GET";
    Attempt attempt;
    QTcpSocket *socket = nullptr;
    for (int round = 0; round < 2; ++round) {
        socket = pool.acquire(peer, port, owner, proofKey);
        while (socket && !stillUsable(socket)) {
            LocalApiSocketPool::close(socket);
            socket = pool.acquire(peer, port, owner, proofKey);
        }
        const bool reused = socket != nullptr;
        if (!socket) {
            // Kept in the pool: never on a missing standard number.
            StandardStreams::openMissing();
            socket = new QTcpSocket;
            socket->connectToHost(peer, port);
            if (!socket->waitForConnected(timeoutMs)) {
                delete socket;
                return failure(0, QStringLiteral("tunnel_unreached"),
                               QStringLiteral("Could not reach forwarded Local API."));
            }
            // The ssh may have died before the connect and another user
            // taken the port: the listener must still be the forward's own.
            const bool trusted = PortGuards::instance().stateOf(host, port) == owner
                && (owner == 0 || listenerOwnedBy(owner, port));
            if (!trusted) {
                socket->abort();
                delete socket;
                return failure(0, kTunnelDown, QStringLiteral("The forwarded port is not held by the SSH tunnel."));
            }
            if (!proofKey.isEmpty()) {
                const Proof proof = proveHost(socket, peer, port, proofKey, qMin(timeoutMs, kProofTimeoutMs));
                if (proof != Proof::Proved) {
                    socket->abort();
                    delete socket;
                    // Silence within the proof's deadline is a lost host too.
                    hostUnproved(port);
                    // Told as a refused token, which it is, though never sent.
                    if (proof == Proof::OtherKey)
                        return failure(0, QStringLiteral("token_required"),
                                       QStringLiteral("Host connection token was rejected."));
                    return failure(0, QStringLiteral("host_unproved"),
                                   QStringLiteral("The remote host did not prove that it holds the connection token."));
                }
            }
        }
        attempt = exchange(socket, bytes, timeoutMs, payload);
        const bool retry = reused && repeatable && attempt.outcome != Outcome::Answered && !attempt.anyByte
            && socket->state() != QAbstractSocket::ConnectedState;
        if (!retry)
            break;
        pool.release(socket, peer, port, owner, proofKey, false);
        socket = nullptr;
    }
    if (attempt.outcome == Outcome::WriteFailed) {
        pool.release(socket, peer, port, owner, proofKey, false);
        return failure(0, QStringLiteral("request_failed"), QStringLiteral("Local API request write failed."));
    }
    // The rest of a request the host refused is dropped, not sent on close.
    if (attempt.cutShort)
        socket->abort();
    const ParsedHttpResponse &parsed = attempt.parsed;
    const bool usable = attempt.outcome == Outcome::Answered;
    pool.release(socket, peer, port, owner, proofKey, usable && !parsed.closeConnection);
    if (!usable)
        return failure(0, QStringLiteral("request_failed"),
                       QStringLiteral("Local API returned an invalid HTTP response."));

    LocalApiResponse r;
    r.status = parsed.status;
    if (rawSuccess && r.status >= 200 && r.status < 300) {
        r.ok = true;
        r.body = parsed.body;
        return r;
    }
    // A file's content in a read comes as one long string.
    QJsonObject answer;
    const bool isObject = JsonText::parseObject(parsed.body, &answer);
    if (isObject)
        r.json = stripSecrets(answer);
    const QString code = errorObject(r.json).value(QStringLiteral("code")).toString();
    const QString message = errorObject(r.json).value(QStringLiteral("message")).toString();
    if (r.status == 401) {
        r.error = code.isEmpty() ? QStringLiteral("token_required") : code;
        r.message = QStringLiteral("Host connection token was rejected.");
        return r;
    }
    if (r.status >= 200 && r.status < 300) {
        if (r.status == 204 || isObject) {
            r.ok = true;
            return r;
        }
        r.error = QStringLiteral("request_failed");
        r.message = QStringLiteral("Local API returned a non-JSON body.");
        return r;
    }
    r.error = code.isEmpty() ? QStringLiteral("request_failed") : code;
    r.message = message.isEmpty() ? QStringLiteral("Local API request failed (HTTP %1).").arg(r.status) : message;
    return r;
}

LocalApiHandshake LocalApiClient::getStatus(const QString &host, quint16 port, const QString &token, int timeoutMs)
{
    const LocalApiResponse response = request(host, port, token, "GET", QStringLiteral("/v1/status"), {}, timeoutMs);
    LocalApiHandshake h;
    h.ok = response.ok;
    h.status = response.status;
    h.error = response.error;
    h.message = response.message;
    h.json = response.json;
    h.mode = response.json.value(QStringLiteral("mode")).toString();
    if (!h.ok && h.error == QLatin1String("request_failed") && h.status != 0 && h.status != 401) {
        h.error = QStringLiteral("handshake_failed");
        if (h.message.isEmpty() || h.message.contains(QLatin1String("HTTP")))
            h.message = QStringLiteral("Local API handshake failed (HTTP %1).").arg(h.status);
    }
    return h;
}

QJsonObject LocalApiClient::stripSecrets(const QJsonObject &object)
{
    return holdsSecretKey(object) ? stripSecretsObject(object) : object;
}

int LocalApiClient::idleSocketCount(const QString &host, quint16 port)
{
    return LocalApiSocketPool::instance().idleCount(host, port);
}

void LocalApiClient::guardPort(quint16 port, qint64 ownerPid)
{
    if (port != 0 && ownerPid > 0)
        PortGuards::instance().set(port, ownerPid);
}

void LocalApiClient::fencePort(quint16 port)
{
    if (port != 0)
        PortGuards::instance().set(port, kFenced);
}

bool LocalApiClient::isFenced(const QString &host, quint16 port)
{
    return PortGuards::instance().stateOf(host.trimmed(), port) == kFenced;
}

bool LocalApiClient::isGuarded(const QString &host, quint16 port)
{
    return PortGuards::instance().stateOf(host.trimmed(), port) > 0;
}

bool LocalApiClient::ownerHoldsPort(const QString &host, quint16 port)
{
    const qint64 owner = PortGuards::instance().stateOf(host.trimmed(), port);
    return owner == 0 || (owner > 0 && listenerOwnedBy(owner, port));
}

bool LocalApiClient::listenerOwnedBy(qint64 pid, quint16 port)
{
    if (pid <= 0 || port == 0)
        return false;
    // Listening sockets on the port, by inode, from the kernel's tables.
    QSet<QByteArray> listeners;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        (void)file.readLine();
        const QByteArray wantedPort = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() < 10 || fields.at(3) != "0A")
                continue;
            const QList<QByteArray> local = fields.at(1).split(':');
            if (local.size() != 2 || local.at(1) != wantedPort)
                continue;
            const QByteArray address = local.at(0);
            const bool loopbackOrAny = address == "0100007F" || address == "00000000"
                || address == QByteArray(32, '0') || address == "0000000000000000FFFF00000100007F"
                || address == "00000000000000000000000001000000";
            if (loopbackOrAny)
                listeners.insert(fields.at(9));
        }
    }
    if (listeners.isEmpty())
        return false;
    QSet<QByteArray> held;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &name : fds.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files | QDir::Dirs)) {
        const QByteArray target = QFile::encodeName(QFile::symLinkTarget(fds.filePath(name)));
        const QByteArray link = target.mid(target.lastIndexOf('/') + 1);
        if (link.startsWith("socket:[") && link.endsWith(']'))
            held.insert(link.mid(8, link.size() - 9));
    }
    for (const QByteArray &inode : std::as_const(listeners)) {
        if (!held.contains(inode))
            return false;
    }
    return true;
}

void LocalApiClient::requireHostProof(quint16 port, const QString &connectionToken)
{
    if (port != 0)
        PortGuards::instance().setProofKey(port, connectionToken.trimmed());
}

QString LocalApiClient::hostProofKey(const QString &host, quint16 port)
{
    return PortGuards::instance().proofKeyOf(host.trimmed(), port);
}

QByteArray LocalApiClient::hostProof(const QString &connectionToken, const QByteArray &challenge)
{
    return QMessageAuthenticationCode::hash("vorlex-host-proof\n" + challenge, connectionToken.toUtf8(),
                                            QCryptographicHash::Sha256)
        .toHex();
}

QByteArray LocalApiClient::newChallenge()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), int(bytes.size() / 4));
    return bytes.toHex();
}

QByteArray LocalApiClient::proofRequest(const QByteArray &challenge, const QString &host, quint16 port)
{
    const QByteArray hostName = host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))
        ? '[' + host.toUtf8() + ']'
        : host.toUtf8();
    return "GET " + QByteArray(kProofPath.data(), kProofPath.size()) + " HTTP/1.1\r\nHost: " + hostName + ':'
        + QByteArray::number(port) + "\r\n" + QByteArray(kChallengeHeader.data(), kChallengeHeader.size()) + ": "
        + challenge + "\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
}

LocalApiClient::ProofAnswer LocalApiClient::readProofAnswer(const QByteArray &received, const QString &connectionToken,
                                                            const QByteArray &challenge, qsizetype *consumed)
{
    // A bare body (the blocking client's parsed answer) or a whole answer.
    QByteArray body = received;
    if (received.startsWith("HTTP/")) {
        const ParsedHttpResponse parsed = parseHttpResponse(received);
        if (!parsed.valid || !parsed.complete) {
            const qsizetype headEnd = received.indexOf("\r\n\r\n");
            // A head without a length cannot be told complete: no host answers so.
            if (parsed.valid && headEnd >= 0 && parsed.contentLength < 0 && !parsed.chunked)
                return ProofAnswer::Refuted;
            return received.size() > 65536 ? ProofAnswer::Refuted : ProofAnswer::Incomplete;
        }
        if (parsed.status != 200 || parsed.chunked || parsed.closeConnection)
            return ProofAnswer::Refuted;
        if (consumed)
            *consumed = received.indexOf("\r\n\r\n") + 4 + parsed.contentLength;
        body = parsed.body;
    }
    const QByteArray proof = QJsonDocument::fromJson(body).object().value(QStringLiteral("proof")).toString().toLatin1();
    const QByteArray expected = hostProof(connectionToken, challenge);
    const bool wellFormed = proof.size() == expected.size() && std::all_of(proof.cbegin(), proof.cend(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!wellFormed)
        return ProofAnswer::Refuted;
    char diff = 0;
    for (qsizetype i = 0; i < proof.size(); ++i)
        diff |= char(proof.at(i) ^ expected.at(i));
    return diff == 0 && !connectionToken.isEmpty() ? ProofAnswer::Proved : ProofAnswer::OtherKey;
}

void LocalApiClient::hostUnproved(quint16 port)
{
    if (port == 0)
        return;
    // A port no ssh holds is no tunnel's: each new connection proves anew.
    if (PortGuards::instance().stateOf(QStringLiteral("127.0.0.1"), port) > 0)
        fencePort(port);
    PortGuards::instance().tell(port);
}

int LocalApiClient::addHostLostListener(std::function<void(quint16)> listener)
{
    return PortGuards::instance().addListener(std::move(listener));
}

void LocalApiClient::removeHostLostListener(int id)
{
    PortGuards::instance().removeListener(id);
}
