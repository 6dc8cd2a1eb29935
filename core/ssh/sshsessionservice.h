#pragma once

#include "core/ssh/sshhostconfig.h"
#include "core/ssh/sshhostinstall.h"
#include "core/ssh/sshsession.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class EventBus;

// The one SSH connection of the workbench: the current target, what its
// identity probe said, and the agent host prepared there. Each connect
// probe, host preparation and host kill runs on a worker thread of its own;
// results come back by queued calls and only this thread changes the state.
class SshSessionService final : public QObject {
    Q_OBJECT
public:
    explicit SshSessionService(EventBus *bus, QObject *parent = nullptr);
    ~SshSessionService() override;

    [[nodiscard]] static QString sshBinary();
    [[nodiscard]] bool isConnected() const { return m_connected; }
    [[nodiscard]] bool isConnecting() const { return m_connecting; }
    [[nodiscard]] bool isPreparingHost() const { return m_preparing; }
    [[nodiscard]] bool isKillingHost() const { return m_killing; }
    [[nodiscard]] bool acceptNewHostKey() const { return m_acceptNew; }
    [[nodiscard]] SshHostConfig currentHost() const { return m_currentHost; }
    [[nodiscard]] QString lastUname() const { return m_lastUname; }
    [[nodiscard]] QString lastRemoteShell() const { return m_lastShell; }
    [[nodiscard]] SshHostPlatform::Kind remotePlatform() const;
    [[nodiscard]] SshHostInstallResult hostRuntime() const { return m_hostRuntime; }
    [[nodiscard]] bool hasHostRuntime() const;

    [[nodiscard]] static QStringList configuredHostAliases();
    [[nodiscard]] static SshHostConfig resolveTarget(const QString &target);
    [[nodiscard]] static QStringList unknownHostNames(const SshHostConfig &target);
    [[nodiscard]] static bool isHostKnown(const SshHostConfig &target);

    void connectToAsync(const SshHostConfig &target, bool acceptNew);
    SshExecResult connectTo(const SshHostConfig &target, bool acceptNew);
    SshExecResult connectTo(const QString &target, bool acceptNew);
    void disconnectFromHost();
    void prepareHostAsync(bool restart);
    void killRemoteHostAsync();
    // Runs on the preparing thread before the preparation: a test holds it there.
    void setBeforePrepareForTesting(std::function<void()> hook) { m_beforePrepare = std::move(hook); }

    void publish(const QString &topic, const QJsonObject &payload);
    void publishConnecting(const SshHostConfig &target);

signals:
    void connectFinished(const SshExecResult &result);
    void hostPrepareFinished(const SshHostInstallResult &result);
    void hostKillFinished(const SshHostKillResult &result);
    void remoteLog(const QString &line);
    void disconnected();

private:
    struct Guard;

    void finishAsyncConnect(const SshHostConfig &target, const SshExecResult &result);
    SshExecResult finishConnect(const SshHostConfig &target, const SshExecResult &result);
    void finishPrepareHost(quint64 session, const SshHostInstallResult &result);
    void finishKillHost(quint64 session, const SshHostConfig &target, const SshHostKillResult &result);
    void clearHostRuntime() { m_hostRuntime = SshHostInstallResult(); }
    SshHostInstall::Progress progressForwarder() const;
    SshExecResult sshMissing(const SshHostConfig &target);

    EventBus *m_bus = nullptr;
    bool m_connected = false;
    bool m_connecting = false;
    bool m_preparing = false;
    bool m_killing = false;
    bool m_acceptNew = false;
    SshHostConfig m_currentHost;
    QString m_lastUname;
    QString m_lastShell;
    SshHostInstallResult m_hostRuntime;
    // Counts the sessions: a disconnect or a connect to another target
    // starts a new one, and a preparation of an earlier one is not kept.
    quint64 m_session = 0;
    std::shared_ptr<Guard> m_guard;
    std::function<void()> m_beforePrepare;
};
