#include "core/ssh/sshtunnelservice.h"

#include "core/app/applog.h"
#include "core/events/eventbus.h"
#include "core/ssh/sshconfig.h"

#include <array>

namespace {
constexpr int kStartTimeoutMs = 20000;
constexpr std::array<int, 8> kDelays{1000, 2000, 5000, 8000, 12000, 20000, 30000, 30000};
const QString kLoopback = QStringLiteral("127.0.0.1");
}

SshTunnelService::SshTunnelService(EventBus *bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_tunnel(new SshTunnel(this))
{
    qRegisterMetaType<SshTunnelHandshake>();
    m_reconnectTimer.setSingleShot(true);
}

SshTunnelService::~SshTunnelService() = default;

quint16 SshTunnelService::remotePort() const
{
    return m_tunnelRemotePort != 0 ? m_tunnelRemotePort : m_tunnel->remotePort();
}

bool SshTunnelService::canReuse(const SshHostConfig &currentHost, quint16 currentRemotePort,
                                const QString &currentToken, const SshHostConfig &wantedHost,
                                quint16 wantedRemotePort, const QString &wantedToken)
{
    return !wantedToken.trimmed().isEmpty() && currentToken == wantedToken && currentRemotePort != 0
        && currentRemotePort == wantedRemotePort && SshConfig::sameEndpoint(currentHost, wantedHost);
}

bool SshTunnelService::isStaleToken(const QString &code)
{
    return code == QLatin1String("token_required");
}

int SshTunnelService::reconnectDelayMs(int attempt)
{
    return kDelays.at(size_t(qBound(0, attempt, int(kDelays.size()) - 1)));
}

QJsonObject SshTunnelService::targetPayload(const SshHostConfig &host)
{
    return {{QStringLiteral("alias"), host.alias},
            {QStringLiteral("hostName"), host.hostName},
            {QStringLiteral("port"), host.port}};
}

void SshTunnelService::publish(const QString &type, const QJsonObject &payload)
{
    if (m_bus)
        m_bus->publish(type, QString(), LocalApiClient::stripSecrets(payload));
}

void SshTunnelService::adopt(const SshHostConfig &host, quint16 remotePort, const QString &token)
{
    m_targetHost = host;
    m_tunnelToken = token;
    m_tunnelRemotePort = remotePort;
    m_autoReconnect = true;
    m_closedByUser = false;
}

void SshTunnelService::takeStatus(SshTunnelHandshake *handshake, const LocalApiHandshake &reply)
{
    handshake->mode = reply.mode;
    handshake->status = reply.json;
    if (!reply.ok) {
        handshake->errorCode = reply.error;
        handshake->message = reply.message;
    }
}

SshTunnelHandshake SshTunnelService::open(const SshHostConfig &host, quint16 remotePort, const QString &token,
                                          quint16 localPort, bool acceptNewHostKey)
{
    SshTunnelHandshake result;
    result.remotePort = remotePort;
    m_acceptNewHostKey = acceptNewHostKey;
    QJsonObject payload = targetPayload(host);
    payload.insert(QStringLiteral("remotePort"), remotePort);
    publish(QStringLiteral("ssh.tunnel.opening"), payload);
    const auto failed = [&](bool withPort) {
        QJsonObject p = payload;
        p.insert(QStringLiteral("code"), result.errorCode);
        p.insert(QStringLiteral("message"), result.message);
        if (withPort)
            p.insert(QStringLiteral("localPort"), result.localPort);
        publish(QStringLiteral("ssh.tunnel.error"), p);
    };
    if (token.trimmed().isEmpty()) {
        result.errorCode = QStringLiteral("token_required");
        result.message = QStringLiteral("tunnel requires --connection-token");
        failed(false);
        AppLog::instance()->error(result.message);
        return result;
    }

    if (m_tunnel->isRunning() && canReuse(m_targetHost, this->remotePort(), m_tunnelToken, host, remotePort, token)) {
        const quint16 port = m_tunnel->localPort();
        const LocalApiHandshake reply = LocalApiClient::getStatus(kLoopback, port, token, kStatusTimeoutMs);
        result.localPort = port;
        takeStatus(&result, reply);
        if (reply.ok) {
            result.ok = true;
            adopt(host, remotePort, token);
            return result;
        }
        if (isStaleToken(reply.error)) {
            m_autoReconnect = false;
            m_reconnectTimer.stop();
            failed(true);
            AppLog::instance()->error(QStringLiteral("SSH tunnel handshake failed: %1").arg(result.message));
            return result;
        }
        result.errorCode.clear();
        result.message.clear();
    }

    m_tunnel->stop();
    const SshTunnelStartResult started = m_tunnel->start(
        host, remotePort, localPort, m_acceptNewHostKey, SshCommand::effectiveTimeoutMs(host, kStartTimeoutMs));
    result.localPort = started.localPort;
    if (!started.ok) {
        result.errorCode = started.errorCode;
        result.message = started.message;
        failed(true);
        AppLog::instance()->error(QStringLiteral("SSH tunnel failed: %1").arg(result.message));
        return result;
    }
    result.localPort = m_tunnel->localPort();
    const LocalApiHandshake reply = LocalApiClient::getStatus(kLoopback, result.localPort, token, kStatusTimeoutMs);
    takeStatus(&result, reply);
    if (reply.ok) {
        adopt(host, remotePort, token);
        m_reconnectAttempt = 0;
        m_reconnectTimer.stop();
        QJsonObject ready = payload;
        ready.insert(QStringLiteral("localPort"), result.localPort);
        ready.insert(QStringLiteral("mode"), result.mode);
        publish(QStringLiteral("ssh.tunnel.ready"), ready);
        AppLog::instance()->info(
            QStringLiteral("SSH tunnel listening on 127.0.0.1:%1 (token required)").arg(result.localPort));
        result.ok = true;
        return result;
    }
    failed(true);
    AppLog::instance()->error(QStringLiteral("SSH tunnel handshake failed: %1").arg(result.message));
    m_tunnel->stop();
    if (isStaleToken(result.errorCode)) {
        m_autoReconnect = false;
        m_reconnectTimer.stop();
    }
    return result;
}

void SshTunnelService::closeTunnel()
{
    m_autoReconnect = false;
    m_closedByUser = true;
    m_reconnectActive = false;
    m_reconnectAttempt = 0;
    m_reconnectTimer.stop();
    const bool remembered = !m_targetHost.alias.isEmpty() || !m_targetHost.hostName.isEmpty()
        || !m_tunnelToken.isEmpty();
    if (m_tunnel->isRunning() || remembered) {
        QJsonObject payload = targetPayload(m_targetHost);
        payload.insert(QStringLiteral("localPort"), m_tunnel->localPort());
        m_tunnel->stop();
        m_targetHost = SshHostConfig();
        m_tunnelToken.clear();
        m_tunnelRemotePort = 0;
        publish(QStringLiteral("ssh.tunnel.closed"), payload);
        return;
    }
    m_tunnel->stop();
    m_tunnelRemotePort = 0;
}
