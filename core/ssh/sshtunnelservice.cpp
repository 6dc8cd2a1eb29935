#include "core/ssh/sshtunnelservice.h"

#include "core/app/applog.h"
#include "core/app/asyncwork.h"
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
    connect(&m_reconnectTimer, &QTimer::timeout, this, &SshTunnelService::onReconnectTimer);
    connect(m_tunnel, &SshTunnel::unexpectedExit, this, &SshTunnelService::onTunnelUnexpectedExit);
    // Told on whatever thread a request failed the proof; this object stays
    // alive while it is told (the listener's removal waits for it).
    m_lostListener = LocalApiClient::addHostLostListener([this](quint16 port) {
        QMetaObject::invokeMethod(this, [this, port] { onHostUnproved(port); }, Qt::QueuedConnection);
    });
}

SshTunnelService::~SshTunnelService()
{
    LocalApiClient::removeHostLostListener(m_lostListener);
}

void SshTunnelService::onHostUnproved(quint16 port)
{
    // A forward whose ssh just ended answers nothing: that is the drop, which
    // the tunnel's end reports and reconnects, not a far end that failed.
    if (port == 0 || port != m_tunnel->localPort() || !m_tunnel->isRunning() || m_tunnel->hasEnded()
        || m_closedByUser)
        return;
    QJsonObject payload = targetPayload(m_targetHost);
    payload.insert(QStringLiteral("localPort"), port);
    payload.insert(QStringLiteral("code"), QStringLiteral("host_unproved"));
    payload.insert(QStringLiteral("message"), QStringLiteral("The remote host did not prove that it holds the connection token."));
    publish(QStringLiteral("ssh.tunnel.error"), payload);
    AppLog::instance()->error(QStringLiteral("SSH tunnel: the far end is not the host; tunnel closed."));
    m_tunnel->stop();
    loseHost();
}

void SshTunnelService::loseHost()
{
    // The old host's port and token lead nowhere now: no retry takes them.
    m_tunnelRemotePort = 0;
    m_tunnelToken.clear();
    m_autoReconnect = false;
    m_reconnectActive = false;
    m_reconnectTimer.stop();
    emit hostLost();
}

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
        LocalApiClient::requireHostProof(port, token);
        const LocalApiHandshake reply = LocalApiClient::getStatus(kLoopback, port, token, kStatusTimeoutMs);
        result.localPort = port;
        takeStatus(&result, reply);
        if (reply.ok) {
            result.ok = true;
            adopt(host, remotePort, token);
            return result;
        }
        if (isHostUnproved(reply.error)) {
            m_tunnel->stop();
            failed(true);
            loseHost();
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
    LocalApiClient::requireHostProof(result.localPort, token);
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
    if (isHostUnproved(result.errorCode))
        loseHost();
    return result;
}

void SshTunnelService::openAsync(const SshHostConfig &host, quint16 remotePort, const QString &token,
                                 quint16 localPort, bool acceptNewHostKey)
{
    startOpen(host, remotePort, token, localPort, acceptNewHostKey, {});
}

void SshTunnelService::startOpen(const SshHostConfig &host, quint16 remotePort, const QString &token,
                                 quint16 localPort, bool acceptNewHostKey, Completion done)
{
    m_acceptNewHostKey = acceptNewHostKey;
    SshTunnelHandshake h;
    h.remotePort = remotePort;
    QJsonObject payload = targetPayload(host);
    payload.insert(QStringLiteral("remotePort"), remotePort);
    publish(QStringLiteral("ssh.tunnel.opening"), payload);
    const auto answer = [this, &done](const SshTunnelHandshake &result) {
        if (done)
            done(result);
        emit openFinished(result);
    };
    if (token.trimmed().isEmpty()) {
        h.errorCode = QStringLiteral("token_required");
        h.message = QStringLiteral("tunnel requires --connection-token");
        QJsonObject p = payload;
        p.insert(QStringLiteral("code"), h.errorCode);
        p.insert(QStringLiteral("message"), h.message);
        publish(QStringLiteral("ssh.tunnel.error"), p);
        AppLog::instance()->error(h.message);
        answer(h);
        return;
    }
    if (m_openInProgress) {
        h.errorCode = QStringLiteral("busy");
        h.message = QStringLiteral("SSH tunnel is already opening.");
        answer(h);
        return;
    }
    m_openInProgress = true;
    m_pending = std::move(done);
    const quint64 generation = m_generation;
    const int timeout = SshCommand::effectiveTimeoutMs(host, kStartTimeoutMs);
    const auto startFresh = [this, host, remotePort, token, generation, timeout](quint16 port) {
        connect(
            m_tunnel, &SshTunnel::listenFinished, this,
            [this, host, remotePort, token, generation](const SshTunnelStartResult &started) {
                handshakeAfterListen(started, host, remotePort, token, generation);
            },
            Qt::SingleShotConnection);
        m_tunnel->startForwardAsync(host, SshCommand::Local, remotePort, port, m_acceptNewHostKey, timeout);
    };
    if (m_tunnel->isRunning() && canReuse(m_targetHost, this->remotePort(), m_tunnelToken, host, remotePort, token)) {
        const quint16 port = m_tunnel->localPort();
        LocalApiClient::requireHostProof(port, token);
        AsyncWork::run<LocalApiHandshake>(
            this, [port, token] { return LocalApiClient::getStatus(kLoopback, port, token, kStatusTimeoutMs); },
            [this, host, remotePort, token, port, payload, generation, startFresh](const LocalApiHandshake &reply) {
                if (generation != m_generation)
                    return;
                SshTunnelHandshake r;
                r.localPort = port;
                r.remotePort = remotePort;
                takeStatus(&r, reply);
                if (reply.ok) {
                    adopt(host, remotePort, token);
                    r.ok = true;
                    finishOpen(r);
                } else if (isHostUnproved(reply.error)) {
                    m_tunnel->stop();
                    finishOpen(r);
                    if (generation == m_generation)
                        loseHost();
                } else if (isStaleToken(reply.error)) {
                    m_autoReconnect = false;
                    m_reconnectTimer.stop();
                    QJsonObject p = payload;
                    p.insert(QStringLiteral("code"), r.errorCode);
                    p.insert(QStringLiteral("message"), r.message);
                    p.insert(QStringLiteral("localPort"), port);
                    publish(QStringLiteral("ssh.tunnel.error"), p);
                    finishOpen(r);
                } else {
                    m_tunnel->stop();
                    startFresh(0);
                }
            });
        return;
    }
    startFresh(localPort);
}

void SshTunnelService::handshakeAfterListen(const SshTunnelStartResult &started, const SshHostConfig &host,
                                            quint16 remotePort, const QString &token, quint64 generation)
{
    if (generation != m_generation)
        return;
    QJsonObject payload = targetPayload(host);
    payload.insert(QStringLiteral("remotePort"), remotePort);
    SshTunnelHandshake h;
    h.remotePort = remotePort;
    h.localPort = started.localPort;
    if (!started.ok) {
        h.errorCode = started.errorCode;
        h.message = started.message;
        payload.insert(QStringLiteral("code"), h.errorCode);
        payload.insert(QStringLiteral("message"), h.message);
        payload.insert(QStringLiteral("localPort"), h.localPort);
        publish(QStringLiteral("ssh.tunnel.error"), payload);
        AppLog::instance()->error(QStringLiteral("SSH tunnel failed: %1").arg(h.message));
        finishOpen(h);
        return;
    }
    const quint16 port = m_tunnel->localPort();
    LocalApiClient::requireHostProof(port, token);
    AsyncWork::run<LocalApiHandshake>(
        this, [port, token] { return LocalApiClient::getStatus(kLoopback, port, token, kStatusTimeoutMs); },
        [this, host, remotePort, token, port, payload, generation](const LocalApiHandshake &reply) {
            if (generation != m_generation)
                return;
            SshTunnelHandshake r;
            r.localPort = port;
            r.remotePort = remotePort;
            takeStatus(&r, reply);
            QJsonObject p = payload;
            p.insert(QStringLiteral("localPort"), port);
            if (reply.ok) {
                adopt(host, remotePort, token);
                m_reconnectAttempt = 0;
                m_reconnectTimer.stop();
                p.insert(QStringLiteral("mode"), r.mode);
                publish(QStringLiteral("ssh.tunnel.ready"), p);
                AppLog::instance()->info(
                    QStringLiteral("SSH tunnel listening on 127.0.0.1:%1 (token required)").arg(port));
                r.ok = true;
                finishOpen(r);
                return;
            }
            p.insert(QStringLiteral("code"), r.errorCode);
            p.insert(QStringLiteral("message"), r.message);
            publish(QStringLiteral("ssh.tunnel.error"), p);
            AppLog::instance()->error(QStringLiteral("SSH tunnel handshake failed: %1").arg(r.message));
            m_tunnel->stop();
            if (isStaleToken(r.errorCode)) {
                m_autoReconnect = false;
                m_reconnectTimer.stop();
            }
            finishOpen(r);
            if (isHostUnproved(r.errorCode) && generation == m_generation)
                loseHost();
        });
}

void SshTunnelService::finishOpen(const SshTunnelHandshake &result)
{
    m_openInProgress = false;
    const Completion done = std::exchange(m_pending, {});
    if (done)
        done(result);
    emit openFinished(result);
}

void SshTunnelService::retryIfNeeded()
{
    if (m_closedByUser || m_tunnelToken.isEmpty() || m_tunnelRemotePort == 0 || m_tunnel->isRunning())
        return;
    m_autoReconnect = true;
    m_reconnectAttempt = 0;
    m_reconnectActive = true;
    emit reconnecting(0);
    m_reconnectTimer.stop();
    m_reconnectTimer.start(0);
}

void SshTunnelService::onTunnelUnexpectedExit()
{
    if (m_closedByUser || !m_autoReconnect)
        return;
    m_reconnectActive = true;
    QJsonObject payload = targetPayload(m_targetHost);
    payload.insert(QStringLiteral("remotePort"), m_tunnelRemotePort);
    publish(QStringLiteral("ssh.tunnel.dropped"), payload);
    AppLog::instance()->warn(QStringLiteral("SSH tunnel dropped; reconnecting\u2026"));
    emit dropped();
    emit reconnecting(m_reconnectAttempt + 1);
    scheduleReconnect();
}

void SshTunnelService::scheduleReconnect()
{
    if (!m_autoReconnect || m_closedByUser)
        return;
    if (m_reconnectAttempt <= 7) {
        m_reconnectActive = true;
        m_reconnectTimer.start(reconnectDelayMs(m_reconnectAttempt) * m_delayPercent / 100);
        return;
    }
    m_reconnectActive = false;
    const QString message = QStringLiteral("SSH tunnel could not be re-established.");
    QJsonObject payload = targetPayload(m_targetHost);
    payload.insert(QStringLiteral("code"), QStringLiteral("reconnect_failed"));
    payload.insert(QStringLiteral("message"), message);
    publish(QStringLiteral("ssh.tunnel.reconnect_failed"), payload);
    AppLog::instance()->error(message);
    emit reconnectFailed(QStringLiteral("reconnect_failed"), message);
}

void SshTunnelService::onReconnectTimer()
{
    if (m_closedByUser || !m_autoReconnect || m_tunnelToken.isEmpty() || m_tunnelRemotePort == 0
        || m_tunnel->isRunning()) {
        m_reconnectActive = false;
        return;
    }
    m_reconnectActive = true;
    ++m_reconnectAttempt;
    emit reconnecting(m_reconnectAttempt);
    QJsonObject payload = targetPayload(m_targetHost);
    payload.insert(QStringLiteral("attempt"), m_reconnectAttempt);
    publish(QStringLiteral("ssh.tunnel.reconnecting"), payload);
    // This attempt takes its own call's answer only, never another caller's;
    // a close in between drops it.
    const quint64 generation = m_generation;
    startOpen(m_targetHost, m_tunnelRemotePort, m_tunnelToken, 0, m_acceptNewHostKey,
              [this, generation](const SshTunnelHandshake &h) {
                  if (generation != m_generation)
                      return;
                  if (h.ok) {
                      m_reconnectActive = false;
                      m_reconnectAttempt = 0;
                      emit reconnected(h.localPort);
                  } else if (isStaleToken(h.errorCode)) {
                      m_reconnectActive = false;
                      m_autoReconnect = false;
                      emit reconnectFailed(h.errorCode, h.message);
                  } else {
                      scheduleReconnect();
                  }
              });
}

void SshTunnelService::closeTunnel()
{
    ++m_generation;
    m_autoReconnect = false;
    m_closedByUser = true;
    m_reconnectActive = false;
    m_reconnectAttempt = 0;
    m_reconnectTimer.stop();
    if (m_openInProgress) {
        // The interrupted open ends now, once, and its late steps see the
        // new generation and do nothing.
        m_openInProgress = false;
        SshTunnelHandshake closed;
        closed.remotePort = m_tunnelRemotePort;
        closed.errorCode = QStringLiteral("tunnel_closed");
        closed.message = QStringLiteral("SSH tunnel was closed.");
        m_pending = {};
        emit openFinished(closed);
    }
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
