/*
 * Declares a service that keeps a list of port forwards, each paired with a tunnel object, along
 * with the plain records it hands to callers. Starting, stopping and restoring work on the private
 * list, while callers get value copies without the tunnel pointer. The static functions form a
 * separate path from listener text to addresses to suggested ports and need no instance.
 */
#pragma once

#include "core/ssh/sshcommand.h"
#include "core/ssh/sshhostconfig.h"

#include <QList>
#include <QObject>
#include <QString>

class EventBus;
class SshTunnel;

// A value copy of one forward's state. The running flag is a plain bool, so a copy held by a
// caller does not follow later changes; read the list again after changed().
struct SshPortForward {
    SshCommand::ForwardMode mode = SshCommand::Local;
    quint16 remotePort = 0;
    quint16 localPort = 0;
    QString label;
    bool autoDetected = false;
    bool running = false;
};

// Starts with ok false, so a result returned without being filled in reads as a failure.
struct SshPortForwardResult {
    bool ok = false;
    SshPortForward forward;
    QString errorCode;
    QString message;
};

struct SshListenAddress {
    quint16 port = 0;
    QString address;
    bool loopback = false;
};

// The user's port forwards to the connected host, one ssh process each. A
// forward whose process ends on its own stays listed, not running, so that
// it can be started again after a reconnection.
class SshPortForwardService final : public QObject {
    Q_OBJECT
public:
    explicit SshPortForwardService(EventBus *bus, QObject *parent = nullptr);
    ~SshPortForwardService() override;

    SshPortForwardResult start(const SshHostConfig &host, SshCommand::ForwardMode mode, quint16 remotePort,
                               quint16 localPort, bool acceptNewHostKey, const QString &label, bool autoDetected,
                               quint16 hostApiRemotePort);
    SshPortForwardResult start(const SshHostConfig &host, quint16 remotePort, quint16 localPort,
                               bool acceptNewHostKey, const QString &label, bool autoDetected,
                               quint16 hostApiRemotePort);
    // The remote port alone picks the forward, as in isForwarding and indexOf; neither the mode
    // nor the local port takes part in the lookup.
    bool stop(quint16 remotePort);
    void stopAll();
    void restore(const SshHostConfig &host, bool acceptNewHostKey);

    [[nodiscard]] QList<SshPortForward> forwards() const;
    [[nodiscard]] bool isForwarding(quint16 remotePort) const;
    [[nodiscard]] int runningCount() const;

    [[nodiscard]] QList<quint16> detectRemotePorts(const SshHostConfig &host, bool acceptNewHostKey,
                                                   quint16 hostApiRemotePort, QString *error = nullptr) const;
    [[nodiscard]] static QString detectListenersCommand();
    [[nodiscard]] static QList<SshListenAddress> parseListenerOutput(const QString &text);
    [[nodiscard]] static bool parseAddressPort(const QString &token, QString *address = nullptr,
                                               quint16 *port = nullptr);
    [[nodiscard]] static QList<quint16> suggestRemotePorts(const QList<SshListenAddress> &addresses,
                                                           quint16 hostApiRemotePort);
    [[nodiscard]] static bool isReservedRemotePort(quint16 port, quint16 hostApiRemotePort);

signals:
    void changed();

private:
    // Same data as SshPortForward, but with the tunnel pointer in place of the running flag;
    // forwardOf turns one into the other.
    struct Entry {
        SshCommand::ForwardMode mode = SshCommand::Local;
        quint16 remotePort = 0;
        quint16 localPort = 0;
        QString label;
        bool autoDetected = false;
        // Copying an Entry copies this pointer and not the tunnel, so two copies name the same
        // object.
        SshTunnel *tunnel = nullptr;
    };

    [[nodiscard]] static SshPortForward forwardOf(const Entry &entry);
    [[nodiscard]] int indexOf(quint16 remotePort) const;
    void release(SshTunnel *tunnel);
    // Takes the tunnel as well as the port, since a port number alone cannot tell an old tunnel
    // from a newer one on the same port.
    void onDropped(quint16 remotePort, SshTunnel *tunnel);
    void publish(const QString &type, const SshPortForward &forward, const QString &code = {},
                 const QString &message = {});

    EventBus *m_bus = nullptr;
    QList<Entry> m_entries;
};
