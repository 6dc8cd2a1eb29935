#pragma once

#include "core/ssh/sshcommand.h"
#include "core/ssh/sshhostconfig.h"

#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>

class QProcess;

// The outcome of starting one forward.
struct SshTunnelStartResult {
    bool ok = false;
    quint16 localPort = 0;
    quint16 remotePort = 0;
    QString errorCode;
    QString message;
};

Q_DECLARE_METATYPE(SshTunnelStartResult)

// One OpenSSH client process that only forwards one port ("-N"). A start
// blocks its caller (processing events meanwhile) until the forward can be
// used or fails; a later exit nobody asked for is signalled once. A local
// forward's port is guarded for the local API client from the moment this
// child is seen owning it, and fenced from its spawn until then and from its
// exit or stop on.
class SshTunnel final : public QObject {
    Q_OBJECT
public:
    explicit SshTunnel(QObject *parent = nullptr);
    ~SshTunnel() override;

    SshTunnelStartResult start(const SshHostConfig &host, quint16 remotePort, quint16 localPort,
                               bool acceptNewHostKey, int timeoutMs);
    SshTunnelStartResult startForward(const SshHostConfig &host, SshCommand::ForwardMode mode, quint16 remotePort,
                                      quint16 localPort, bool acceptNewHostKey, int timeoutMs);
    // Returns at once; the outcome comes once through listenFinished (maybe
    // before this returns). A stop while it probes ends it without a signal.
    void startForwardAsync(const SshHostConfig &host, SshCommand::ForwardMode mode, quint16 remotePort,
                           quint16 localPort, bool acceptNewHostKey, int timeoutMs);
    void stop();

    [[nodiscard]] bool isRunning() const;
    // The ssh child has ended, though its end may not be handled yet (it
    // comes through the event loop): what fails through the forward meanwhile
    // is the drop, not the far end.
    [[nodiscard]] bool hasEnded() const;
    [[nodiscard]] quint16 localPort() const { return m_localPort; }
    [[nodiscard]] quint16 remotePort() const { return m_remotePort; }
    [[nodiscard]] SshCommand::ForwardMode mode() const { return m_mode; }

    [[nodiscard]] static quint16 allocateLoopbackPort();
    // Test seam: with VORLEX_TEST_TUNNEL_DIRECT=1 no ssh is started and a
    // local forward is the remote port itself on this machine (an agent host
    // on loopback), so the code above the forward runs without an SSH server.
    [[nodiscard]] static bool directSeamActive();

signals:
    void unexpectedExit();
    void listenFinished(const SshTunnelStartResult &result);

private:
    SshTunnelStartResult spawnProcess(const SshHostConfig &host, SshCommand::ForwardMode mode, quint16 remotePort,
                                      quint16 localPort, bool acceptNewHostKey);
    [[nodiscard]] bool waitUntilListening(int timeoutMs);
    SshTunnelStartResult failFromProcess(const QString &fallback);
    void bindUnexpectedExit();
    // A local forward's port takes requests only while its ssh holds it.
    void fence();
    void reap();
    void onListenTick();
    void finishListen(const SshTunnelStartResult &result);
    void failListen(const QString &code, const QString &message);

    QProcess *m_process = nullptr;
    QTimer *m_listenTimer = nullptr;
    QElapsedTimer m_listenClock;
    int m_listenDeadlineMs = 20000;
    bool m_probing = false;
    quint16 m_localPort = 0;
    quint16 m_remotePort = 0;
    SshCommand::ForwardMode m_mode = SshCommand::Local;
    bool m_stopped = false;
    bool m_direct = false;
    qint64 m_generation = 0;
};
