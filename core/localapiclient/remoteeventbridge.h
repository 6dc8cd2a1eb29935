#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

class EventBus;
class QTcpSocket;
class QTimer;

// WebSocket client of an agent host's event stream (through the tunnel):
// announces every host event and republishes agent and terminal output
// events on the local bus. Reconnects with growing delays,
// never to a tunnel port that is fenced (its ssh gone): start() again then.
class RemoteEventBridge final : public QObject {
    Q_OBJECT
public:
    explicit RemoteEventBridge(EventBus *bus, QObject *parent = nullptr);
    ~RemoteEventBridge() override;

    // The same token is the same host run: its events already seen are not
    // asked for again; a new token starts from the host's first event.
    void start(const QString &host, quint16 port, const QString &token);
    void stop();
    // The host frees the watches of this reader (a file backend's watcher
    // id) when its stream closes, as a reader's watches go with it.
    void setWatcher(const QString &watcher) { m_watcher = watcher; }

    [[nodiscard]] bool isUpgraded() const { return m_upgraded; }
    [[nodiscard]] qint64 eventCursor() const { return m_cursor; }

signals:
    void connected();
    void disconnected();
    void hostEvent(const QString &type, const QString &taskId, const QJsonObject &payload, qint64 seq);

private:
    void connectSocket();
    void onConnected();
    // The token goes only to a far end that proved it holds the key first.
    void sendProofOrUpgrade();
    void sendUpgrade();
    void onReadyRead();
    void onDisconnected();
    void handleFramePayload(const QByteArray &payload);
    void sendPing();
    void scheduleReconnect();

    EventBus *m_bus = nullptr;
    QTcpSocket *m_socket = nullptr;
    QTimer *m_reconnectTimer = nullptr;
    QTimer *m_pingTimer = nullptr;
    QString m_host;
    QString m_token;
    QString m_watcher;
    QByteArray m_buffer;
    quint16 m_port = 0;
    int m_attempts = 0;
    bool m_upgraded = false;
    bool m_upgradeSent = false;
    // The challenge sent and its key, until the answer proves them.
    QByteArray m_challenge;
    QString m_proofKey;
    bool m_stopped = true;
    bool m_started = false;
    qint64 m_cursor = 0;
};
