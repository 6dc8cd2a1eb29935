#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;
class ServiceCore;

// Loopback HTTP/1.1 server of the local API. Every request must carry the
// connection token.
class LocalApiServer : public QObject {
    Q_OBJECT
public:
    explicit LocalApiServer(QObject *parent = nullptr);
    ~LocalApiServer() override;

    void setServiceCore(ServiceCore *core) { m_core = core; }
    void setConnectionToken(const QString &token);
    [[nodiscard]] bool requiresConnectionToken() const { return !m_token.isEmpty(); }

    bool start(const QString &host, quint16 port);
    void stop();

    [[nodiscard]] bool isListening() const;
    [[nodiscard]] QString host() const { return m_boundHost; }
    [[nodiscard]] quint16 port() const;
    [[nodiscard]] QString lastError() const { return m_lastError; }
    [[nodiscard]] int websocketClientCount() const { return 0; }

signals:
    void listeningChanged(bool listening);
    void failed(const QString &message);

private:
    void acceptConnections();
    void readRequest(QTcpSocket *socket);
    void fail(const QString &message);

    ServiceCore *m_core = nullptr;
    QTcpServer *m_server = nullptr;
    QString m_token;
    QString m_boundHost;
    QString m_lastError;
};
