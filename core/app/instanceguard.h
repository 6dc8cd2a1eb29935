#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// Routes "vorlex:" URLs from newly started processes to the window process
// that listened most recently. One UTF-8 URL per connection.
class InstanceGuard final : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kBaseName = "VorlexGuiOpenUrl";

    explicit InstanceGuard(QObject *parent = nullptr);
    ~InstanceGuard() override;

    bool listen();
    [[nodiscard]] bool isListening() const { return m_server != nullptr; }
    [[nodiscard]] static bool forwardOpenUrl(const QString &url);

    // Full socket path: the user's runtime folder when it is private, else a
    // per-user name in the temporary folder.
    [[nodiscard]] static QString serverName();

signals:
    void openUrlReceived(const QString &url);

private:
    void acceptPending();
    void finishConnection(QLocalSocket *socket);

    QLocalServer *m_server = nullptr;
};
