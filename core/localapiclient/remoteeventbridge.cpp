#include "core/localapiclient/remoteeventbridge.h"

#include "core/app/asyncwork.h"
#include "core/app/standardstreams.h"
#include "core/events/eventbus.h"
#include "core/localapiclient/localapiclient.h"
#include "core/localapiclient/wsframe.h"

#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <array>

namespace {
constexpr std::array<int, 6> kDelays{500, 1000, 2000, 4000, 8000, 15000};
constexpr int kPingIntervalMs = 20000;
}

RemoteEventBridge::RemoteEventBridge(EventBus *bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_reconnectTimer(new QTimer(this))
    , m_pingTimer(new QTimer(this))
{
    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer, &QTimer::timeout, this, &RemoteEventBridge::connectSocket);
    m_pingTimer->setInterval(kPingIntervalMs);
    connect(m_pingTimer, &QTimer::timeout, this, &RemoteEventBridge::sendPing);
}

RemoteEventBridge::~RemoteEventBridge()
{
    stop();
}

void RemoteEventBridge::start(const QString &host, quint16 port, const QString &token)
{
    const QString trimmed = host.trimmed();
    m_host = trimmed.isEmpty() ? QStringLiteral("127.0.0.1") : trimmed;
    m_port = port;
    // A tunnel that moved still leads to the same host run: asking from 0
    // again would replay its old agent events as new.
    if (!m_started || token != m_token)
        m_cursor = 0;
    m_token = token;
    m_started = true;
    m_stopped = false;
    m_attempts = 0;
    connectSocket();
}

void RemoteEventBridge::stop()
{
    m_stopped = true;
    m_reconnectTimer->stop();
    m_pingTimer->stop();
    if (m_socket) {
        m_socket->disconnect(this);
        if (m_upgraded)
            m_socket->write(WsFrame::encodeClient(WsFrame::Close, {}));
        m_socket->disconnectFromHost();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_upgraded = false;
    m_buffer.clear();
}

void RemoteEventBridge::connectSocket()
{
    if (m_stopped || m_port == 0)
        return;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_upgraded = false;
    m_upgradeSent = false;
    m_challenge.clear();
    m_buffer.clear();
    // The tunnel is down: the old port may be another user's by now. A new
    // tunnel starts the bridge again on its own port.
    if (LocalApiClient::isFenced(m_host, m_port)) {
        m_reconnectTimer->stop();
        return;
    }
    StandardStreams::openMissing();
    m_socket = new QTcpSocket(this);
    connect(m_socket, &QTcpSocket::connected, this, &RemoteEventBridge::onConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &RemoteEventBridge::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &RemoteEventBridge::onDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this] {
        if (!m_upgraded)
            scheduleReconnect();
    });
    // A tunnel listens on IPv4 loopback only.
    m_socket->connectToHost(LocalApiClient::isGuarded(m_host, m_port) ? QStringLiteral("127.0.0.1") : m_host,
                            m_port);
}

void RemoteEventBridge::onConnected()
{
    if (!LocalApiClient::isGuarded(m_host, m_port) && !LocalApiClient::isFenced(m_host, m_port)) {
        sendProofOrUpgrade();
        return;
    }
    // The ssh may have died before the connect and another user taken the
    // port: its listener must still be the forward's own before the token goes.
    const QPointer<QTcpSocket> socket = m_socket;
    const QString host = m_host;
    const quint16 port = m_port;
    AsyncWork::run<bool>(
        this, [host, port] { return LocalApiClient::ownerHoldsPort(host, port); },
        [this, socket, host, port](const bool &owned) {
            if (!socket || socket != m_socket || host != m_host || port != m_port)
                return;
            if (owned && socket->state() == QAbstractSocket::ConnectedState) {
                sendProofOrUpgrade();
                return;
            }
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
            m_socket = nullptr;
            scheduleReconnect();
        });
}

void RemoteEventBridge::onDisconnected()
{
    const bool was = std::exchange(m_upgraded, false);
    m_pingTimer->stop();
    if (was)
        emit disconnected();
    scheduleReconnect();
}

void RemoteEventBridge::scheduleReconnect()
{
    if (m_stopped || m_reconnectTimer->isActive() || LocalApiClient::isFenced(m_host, m_port))
        return;
    const int n = std::clamp(m_attempts, 0, int(kDelays.size()) - 1);
    ++m_attempts;
    m_reconnectTimer->start(kDelays[size_t(n)]);
}

void RemoteEventBridge::sendProofOrUpgrade()
{
    if (!m_socket)
        return;
    m_proofKey = LocalApiClient::hostProofKey(m_host, m_port);
    if (m_proofKey.isEmpty()) {
        sendUpgrade();
        return;
    }
    m_challenge = LocalApiClient::newChallenge();
    m_socket->write(LocalApiClient::proofRequest(m_challenge, m_host, m_port));
    // A far end that never answers is not the host either; the timer ends
    // with the socket.
    QTcpSocket *socket = m_socket;
    QTimer::singleShot(LocalApiClient::kProofTimeoutMs, socket, [this, socket] {
        if (m_socket != socket || m_upgradeSent || m_challenge.isEmpty())
            return;
        const quint16 port = m_port;
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
        m_challenge.clear();
        m_buffer.clear();
        LocalApiClient::hostUnproved(port);
    });
}

void RemoteEventBridge::sendUpgrade()
{
    if (!m_socket)
        return;
    const QByteArray key = QUuid::createUuid().toRfc4122().toBase64();
    QByteArray request = "GET /v1/events?after=" + QByteArray::number(m_cursor);
    if (!m_watcher.isEmpty())
        request += "&watcher=" + QUrl::toPercentEncoding(m_watcher);
    request += " HTTP/1.1\r\n";
    // An IPv6 address is bracketed, or its port would read as part of it.
    const QByteArray hostName = m_host.contains(QLatin1Char(':')) && !m_host.startsWith(QLatin1Char('['))
        ? '[' + m_host.toUtf8() + ']'
        : m_host.toUtf8();
    request += "Host: " + hostName + ':' + QByteArray::number(m_port) + "\r\n";
    request += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\n";
    // A line break in the token would add header lines: such a token is not sent.
    const bool tokenFits = std::none_of(m_token.cbegin(), m_token.cend(),
                                        [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
    if (!m_token.isEmpty() && tokenFits) {
        request += "Authorization: Bearer " + m_token.toUtf8() + "\r\n";
        request += "x-vorlex-token: " + m_token.toUtf8() + "\r\n";
    }
    request += "\r\n";
    m_upgradeSent = true;
    m_socket->write(request);
}

void RemoteEventBridge::onReadyRead()
{
    if (!m_socket)
        return;
    // Bytes before our request are no answer to it; a peer not yet proved
    // the tunnel's own is not read at all.
    if (!m_upgradeSent && m_challenge.isEmpty()) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
        scheduleReconnect();
        return;
    }
    m_buffer += m_socket->readAll();
    if (!m_upgradeSent) {
        qsizetype used = 0;
        const LocalApiClient::ProofAnswer proof =
            LocalApiClient::readProofAnswer(m_buffer, m_proofKey, m_challenge, &used);
        if (proof == LocalApiClient::ProofAnswer::Incomplete)
            return;
        if (proof != LocalApiClient::ProofAnswer::Proved) {
            // Not the host: nothing more goes there, and whoever holds the
            // tunnel learns of it.
            const quint16 port = m_port;
            m_socket->disconnect(this);
            m_socket->abort();
            m_socket->deleteLater();
            m_socket = nullptr;
            m_challenge.clear();
            m_buffer.clear();
            LocalApiClient::hostUnproved(port);
            return;
        }
        m_buffer.remove(0, used);
        m_challenge.clear();
        // Bytes beyond the proof came unasked.
        if (!m_buffer.isEmpty()) {
            m_socket->disconnect(this);
            m_socket->abort();
            m_socket->deleteLater();
            m_socket = nullptr;
            scheduleReconnect();
            return;
        }
        sendUpgrade();
        return;
    }
    if (!m_upgraded) {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = m_buffer.left(end);
        m_buffer.remove(0, end + 4);
        if (!head.startsWith("HTTP/1.1 101") && !head.startsWith("HTTP/1.0 101")) {
            m_socket->disconnect(this);
            m_socket->disconnectFromHost();
            scheduleReconnect();
            return;
        }
        m_upgraded = true;
        m_attempts = 0;
        m_pingTimer->start();
        emit connected();
    }
    while (m_socket) {
        std::optional<WsFrame::DecodedFrame> frame = WsFrame::tryDecode(m_buffer);
        if (!frame)
            return;
        switch (frame->opcode) {
        case WsFrame::Text:
        case WsFrame::Binary:
            handleFramePayload(frame->payload);
            break;
        case WsFrame::Close:
            m_socket->write(WsFrame::encodeClient(WsFrame::Close, frame->payload));
            m_socket->disconnectFromHost();
            return;
        case WsFrame::Ping:
            m_socket->write(WsFrame::encodeClient(WsFrame::Pong, frame->payload));
            break;
        default:
            break;
        }
    }
}

void RemoteEventBridge::handleFramePayload(const QByteArray &payload)
{
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    if (!doc.isObject())
        return;
    const QJsonObject event = doc.object();
    const QString type = event.value(QStringLiteral("type")).toString();
    const QString taskId = event.value(QStringLiteral("task_id")).toString();
    const QJsonObject body = event.value(QStringLiteral("payload")).toObject();
    const qint64 seq = event.value(QStringLiteral("seq")).toInteger();
    if (seq > m_cursor)
        m_cursor = seq;
    if (type.isEmpty())
        return;
    emit hostEvent(type, taskId, body, seq);
    // A file change is not: the file backend takes it from hostEvent and the
    // workspace tells the bus, once, as it does for a polled change.
    if (m_bus && (type == QLatin1String("terminal.output") || type.startsWith(QLatin1String("agent."))))
        m_bus->publish(type, taskId, body);
}

void RemoteEventBridge::sendPing()
{
    if (m_socket && m_upgraded)
        m_socket->write(WsFrame::encodeClient(WsFrame::Ping, {}));
}
