#pragma once

#include "core/localapiclient/localapiclient.h"
#include "core/ssh/sshhostconfig.h"
#include "core/ssh/sshtunnel.h"

#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class EventBus;

// The result of one tunnel open.
struct SshTunnelHandshake {
    bool ok = false;
    quint16 localPort = 0;
    quint16 remotePort = 0;
    QString errorCode;
    QString message;
    QString mode;
    QJsonObject status;
};

Q_DECLARE_METATYPE(SshTunnelHandshake)

// The one SSH local forward to an agent host's local API: opened (or the
// running one reused), proved with a status request carrying the connection
// token, remembered for the services that then talk to the host, announced
// on the bus and closed again.
class SshTunnelService final : public QObject {
    Q_OBJECT
public:
    explicit SshTunnelService(EventBus *bus, QObject *parent = nullptr);
    ~SshTunnelService() override;

    // Blocks until the forward listens and the host accepted the token, or failed.
    SshTunnelHandshake open(const SshHostConfig &host, quint16 remotePort, const QString &token, quint16 localPort,
                            bool acceptNewHostKey);
    // One openFinished per call; a call that closeTunnel interrupts ends at
    // once with "tunnel_closed".
    void openAsync(const SshHostConfig &host, quint16 remotePort, const QString &token, quint16 localPort,
                   bool acceptNewHostKey);
    void closeTunnel();
    void retryIfNeeded();
    [[nodiscard]] bool isReconnecting() const { return m_reconnectActive && !m_tunnel->isRunning(); }
    // Test seam: the reconnect delays in percent of their real length.
    void setReconnectDelayPercent(int percent) { m_delayPercent = qMax(0, percent); }

    [[nodiscard]] bool isOpen() const { return m_tunnel->isRunning(); }
    [[nodiscard]] quint16 localPort() const { return m_tunnel->localPort(); }
    [[nodiscard]] quint16 remotePort() const;
    [[nodiscard]] SshHostConfig currentHost() const { return m_targetHost; }
    [[nodiscard]] QString connectionToken() const { return m_tunnelToken; }

    [[nodiscard]] static bool canReuse(const SshHostConfig &currentHost, quint16 currentRemotePort,
                                       const QString &currentToken, const SshHostConfig &wantedHost,
                                       quint16 wantedRemotePort, const QString &wantedToken);
    [[nodiscard]] static bool isStaleToken(const QString &code);
    [[nodiscard]] static int reconnectDelayMs(int attempt);

    static constexpr int kStatusTimeoutMs = 5000;
    [[nodiscard]] static bool isHostUnproved(const QString &code) { return code == QLatin1String("host_unproved"); }

signals:
    void dropped();
    void reconnecting(int attempt);
    void reconnected(quint16 localPort);
    void reconnectFailed(const QString &code, const QString &message);
    void openFinished(const SshTunnelHandshake &result);
    // Whatever answers at the tunnel's far end failed to prove it is the
    // host (it ended, or another user holds its port now): the tunnel is
    // closed and nothing more is sent; a host must be prepared anew.
    void hostLost();

private:
    using Completion = std::function<void(const SshTunnelHandshake &)>;

    void startOpen(const SshHostConfig &host, quint16 remotePort, const QString &token, quint16 localPort,
                   bool acceptNewHostKey, Completion done);
    void handshakeAfterListen(const SshTunnelStartResult &started, const SshHostConfig &host, quint16 remotePort,
                              const QString &token, quint64 generation);
    void finishOpen(const SshTunnelHandshake &result);
    void onTunnelUnexpectedExit();
    void onHostUnproved(quint16 port);
    void loseHost();
    void onReconnectTimer();
    void scheduleReconnect();
    void publish(const QString &type, const QJsonObject &payload);
    [[nodiscard]] static QJsonObject targetPayload(const SshHostConfig &host);
    void adopt(const SshHostConfig &host, quint16 remotePort, const QString &token);
    static void takeStatus(SshTunnelHandshake *handshake, const LocalApiHandshake &reply);

    EventBus *m_bus = nullptr;
    SshTunnel *m_tunnel = nullptr;
    QTimer m_reconnectTimer;
    SshHostConfig m_targetHost;
    QString m_tunnelToken;
    quint16 m_tunnelRemotePort = 0;
    bool m_acceptNewHostKey = false;
    bool m_autoReconnect = false;
    bool m_closedByUser = true;
    bool m_reconnectActive = false;
    int m_reconnectAttempt = 0;
    bool m_openInProgress = false;
    // Raised by closeTunnel: late steps of an interrupted open see it changed.
    quint64 m_generation = 0;
    Completion m_pending;
    int m_delayPercent = 100;
    int m_lostListener = 0;
};
