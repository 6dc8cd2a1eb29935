#include "core/ssh/sshsessionservice.h"

#include "core/app/applog.h"
#include "core/app/standardstreams.h"
#include "core/events/eventbus.h"
#include "core/ssh/sshcommand.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshcredentialstore.h"

#include <QMutex>
#include <QThread>

#include <algorithm>

#include <utility>

// What a worker holds of the service: a pointer the destructor clears under
// the lock, so a worker posts only to a living service; posted calls that
// have not run yet go with the service.
struct SshSessionService::Guard {
    QMutex mutex;
    SshSessionService *service = nullptr;

    template <typename F>
    void post(F &&call)
    {
        QMutexLocker locker(&mutex);
        if (service)
            QMetaObject::invokeMethod(service, std::forward<F>(call), Qt::QueuedConnection);
    }
};

namespace {

QString displayName(const SshHostConfig &target)
{
    return target.alias.isEmpty() ? target.hostName : target.alias;
}

QJsonObject targetPayload(const SshHostConfig &target)
{
    return {{QStringLiteral("alias"), target.alias},
            {QStringLiteral("hostName"), target.hostName},
            {QStringLiteral("port"), target.port}};
}

template <typename Work>
void runOnWorker(Work &&work)
{
    StandardStreams::openMissing();
    QThread *thread = QThread::create(std::forward<Work>(work));
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

} // namespace

SshSessionService::SshSessionService(EventBus *bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_guard(std::make_shared<Guard>())
{
    m_guard->service = this;
    qRegisterMetaType<SshExecResult>();
    qRegisterMetaType<SshHostInstallResult>();
    qRegisterMetaType<SshHostKillResult>();
}

SshSessionService::~SshSessionService()
{
    QMutexLocker locker(&m_guard->mutex);
    m_guard->service = nullptr;
}

QString SshSessionService::sshBinary()
{
    return SshCommand::findSshBinary();
}

SshHostPlatform::Kind SshSessionService::remotePlatform() const
{
    return m_hostRuntime.platform != SshHostPlatform::Unknown ? m_hostRuntime.platform
                                                               : SshHostPlatform::detect(m_lastUname);
}

bool SshSessionService::hasHostRuntime() const
{
    return m_hostRuntime.ok && m_hostRuntime.port != 0 && !m_hostRuntime.token.isEmpty();
}

QStringList SshSessionService::configuredHostAliases()
{
    return SshConfig::loadUserConfig().literalHostAliases();
}

SshHostConfig SshSessionService::resolveTarget(const QString &target)
{
    // ssh decides where it connects; the own reader only where ssh cannot say.
    const SshHostConfig bySsh = SshCommand::resolveWithSsh(target);
    if (bySsh.resolvedBySsh)
        return bySsh;
    return SshConfig::loadUserConfig().resolve(target);
}

QStringList SshSessionService::unknownHostNames(const SshHostConfig &target)
{
    QStringList names;
    QList<SshHostConfig> chain{target};
    chain += target.jumpHops;
    for (const SshHostConfig &hop : std::as_const(chain)) {
        const QString host = SshConfig::endpointHost(hop);
        if (host.isEmpty())
            continue;
        // As ssh looks a key up: under HostKeyAlias (without the port) when
        // one is set, in the known-hosts files ssh reads for the host.
        const bool aliased = !hop.hostKeyAlias.trimmed().isEmpty();
        const QString name = aliased ? hop.hostKeyAlias.trimmed() : host;
        const int port = aliased ? 22 : SshConfig::endpointPort(hop);
        // The user's files and the system's, as ssh named them (ssh -G), or
        // ssh's defaults for a target it did not resolve.
        QStringList files = hop.knownHostsFiles.isEmpty() ? QStringList{QString()} : hop.knownHostsFiles;
        files += hop.resolvedBySsh ? hop.globalKnownHostsFiles
                                   : QStringList{QStringLiteral("/etc/ssh/ssh_known_hosts"),
                                                 QStringLiteral("/etc/ssh/ssh_known_hosts2")};
        if (std::any_of(files.cbegin(), files.cend(),
                        [&](const QString &file) { return SshCommand::knownHostsContains(name, port, file); }))
            continue;
        const QString display = SshConfig::hopDisplay(hop);
        if (!names.contains(display))
            names << display;
    }
    return names;
}

bool SshSessionService::isHostKnown(const SshHostConfig &target)
{
    return unknownHostNames(target).isEmpty();
}

void SshSessionService::publish(const QString &topic, const QJsonObject &payload)
{
    if (m_bus)
        m_bus->publish(topic, QString(), payload);
}

void SshSessionService::publishConnecting(const SshHostConfig &target)
{
    QJsonObject payload = targetPayload(target);
    const QString jump = SshConfig::jumpLabel(target);
    if (!jump.isEmpty())
        payload.insert(QStringLiteral("proxyJump"), jump);
    publish(QStringLiteral("ssh.connecting"), payload);
}

SshExecResult SshSessionService::sshMissing(const SshHostConfig &target)
{
    SshExecResult result;
    result.exitCode = -1;
    result.errorCode = QStringLiteral("ssh_missing");
    result.message = QStringLiteral("OpenSSH client (ssh) was not found.");
    QJsonObject payload = targetPayload(target);
    payload.insert(QStringLiteral("code"), result.errorCode);
    payload.insert(QStringLiteral("message"), result.message);
    publish(QStringLiteral("ssh.error"), payload);
    AppLog::instance()->error(result.message);
    return result;
}

void SshSessionService::connectToAsync(const SshHostConfig &target, bool acceptNew)
{
    if (m_connecting)
        return;
    publishConnecting(target);
    if (sshBinary().isEmpty()) {
        emit connectFinished(sshMissing(target));
        return;
    }
    clearHostRuntime();
    m_acceptNew = acceptNew;
    m_connecting = true;
    runOnWorker([guard = m_guard, target, acceptNew] {
        const SshExecResult result = SshSession::echoUname(target, acceptNew, 45000);
        guard->post([guard, target, result] {
            if (SshSessionService *service = guard->service)
                service->finishAsyncConnect(target, result);
        });
    });
}

void SshSessionService::finishAsyncConnect(const SshHostConfig &target, const SshExecResult &result)
{
    m_connecting = false;
    emit connectFinished(finishConnect(target, result));
}

SshExecResult SshSessionService::finishConnect(const SshHostConfig &target, const SshExecResult &result)
{
    QJsonObject payload = targetPayload(target);
    if (result.ok) {
        // Another target makes a new session: a host being prepared for the
        // old one is not this one's.
        if (!m_connected
            || SshCredentialStore::identityFor(m_currentHost) != SshCredentialStore::identityFor(target))
            ++m_session;
        m_connected = true;
        m_currentHost = target;
        m_lastUname = SshHostPlatform::unameFromIdentity(result.output);
        m_lastShell = SshHostPlatform::shellFromIdentity(result.output, remotePlatform());
        payload.insert(QStringLiteral("uname"), m_lastUname);
        payload.insert(QStringLiteral("shell"), m_lastShell);
        publish(QStringLiteral("ssh.connected"), payload);
        AppLog::instance()->info(QStringLiteral("SSH connected: %1 (%2)").arg(displayName(target), result.output));
    } else {
        payload.insert(QStringLiteral("code"), result.errorCode);
        payload.insert(QStringLiteral("message"), result.message);
        publish(QStringLiteral("ssh.error"), payload);
        AppLog::instance()->error(QStringLiteral("SSH connect failed: %1").arg(result.message));
    }
    return result;
}

SshExecResult SshSessionService::connectTo(const SshHostConfig &target, bool acceptNew)
{
    publishConnecting(target);
    if (sshBinary().isEmpty())
        return sshMissing(target);
    m_acceptNew = acceptNew;
    return finishConnect(target, SshSession::echoUname(target, acceptNew, 45000));
}

SshExecResult SshSessionService::connectTo(const QString &target, bool acceptNew)
{
    const SshHostConfig record = resolveTarget(target);
    if (!record.alias.trimmed().isEmpty() || !record.hostName.trimmed().isEmpty())
        return connectTo(record, acceptNew);
    SshExecResult result;
    result.exitCode = -1;
    result.errorCode = QStringLiteral("invalid_target");
    result.message = QStringLiteral("SSH host is empty.");
    publish(QStringLiteral("ssh.error"),
            {{QStringLiteral("code"), result.errorCode}, {QStringLiteral("message"), result.message}});
    return result;
}

void SshSessionService::disconnectFromHost()
{
    if (!m_connected)
        return;
    const QJsonObject payload{{QStringLiteral("alias"), m_currentHost.alias},
                              {QStringLiteral("hostName"), m_currentHost.hostName}};
    m_connected = false;
    ++m_session;
    m_currentHost = SshHostConfig();
    m_lastUname.clear();
    m_lastShell.clear();
    clearHostRuntime();
    m_acceptNew = false;
    publish(QStringLiteral("ssh.disconnected"), payload);
    AppLog::instance()->info(QStringLiteral("SSH disconnected"));
    emit disconnected();
}

SshHostInstall::Progress SshSessionService::progressForwarder() const
{
    return [guard = m_guard](const QString &line) {
        guard->post([guard, line] {
            if (SshSessionService *service = guard->service)
                emit service->remoteLog(line);
        });
    };
}

void SshSessionService::prepareHostAsync(bool restart)
{
    if (!m_connected || m_preparing || m_killing)
        return;
    clearHostRuntime();
    m_preparing = true;
    const SshHostConfig target = m_currentHost;
    const bool acceptNew = m_acceptNew;
    const QString uname = m_lastUname;
    const quint64 session = m_session;
    emit remoteLog(restart ? QStringLiteral("Restarting Vorlex host with a new connection token…")
                           : QStringLiteral("Preparing Vorlex host on %1…").arg(displayName(target)));
    runOnWorker([guard = m_guard, progress = progressForwarder(), target, acceptNew, uname, restart, session,
                 before = m_beforePrepare] {
        if (before)
            before();
        const SshHostInstallResult result = SshHostInstall::prepare(target, acceptNew, uname, progress, restart);
        guard->post([guard, session, result] {
            if (SshSessionService *service = guard->service)
                service->finishPrepareHost(session, result);
        });
    });
}

void SshSessionService::finishPrepareHost(quint64 session, const SshHostInstallResult &result)
{
    m_preparing = false;
    if (session != m_session) {
        // The window would open a tunnel to the new target with the old
        // host's port and token.
        SshHostInstallResult stale;
        stale.code = QStringLiteral("session_changed");
        stale.message = QStringLiteral("The SSH session changed while the host was being prepared.");
        stale.version = result.version;
        stale.platform = result.platform;
        emit hostPrepareFinished(stale);
        return;
    }
    m_hostRuntime = result;
    emit hostPrepareFinished(result);
}

void SshSessionService::killRemoteHostAsync()
{
    if (!m_connected || m_killing || m_preparing)
        return;
    m_killing = true;
    const SshHostConfig target = m_currentHost;
    const bool acceptNew = m_acceptNew;
    const SshHostPlatform::Kind platform = remotePlatform();
    const quint64 session = m_session;
    emit remoteLog(QStringLiteral("Kill Remote Host: stopping Vorlex host on %1…").arg(displayName(target)));
    runOnWorker([guard = m_guard, progress = progressForwarder(), target, acceptNew, platform, session] {
        SshHostKillResult result = SshHostInstall::kill(target, acceptNew, platform, progress);
        // The record of the machine the kill ran on; here, since the keyring may keep a caller waiting.
        if (result.ok)
            result.recordKept =
                !SshCredentialStore::removeHostSession(SshCredentialStore::identityFor(target), &result.keyringIssue);
        guard->post([guard, session, target, result] {
            if (SshSessionService *service = guard->service)
                service->finishKillHost(session, target, result);
        });
    });
}

void SshSessionService::finishKillHost(quint64 session, const SshHostConfig &target, const SshHostKillResult &result)
{
    m_killing = false;
    if (result.ok) {
        // The event is of the machine the kill ran on (its record went on the
        // worker), and the runtime is forgotten only while that is still the session.
        if (session == m_session)
            clearHostRuntime();
        publish(QStringLiteral("ssh.host.killed"), targetPayload(target));
        AppLog::instance()->info(QStringLiteral("Remote Vorlex host was killed"));
        if (result.recordKept)
            AppLog::instance()->warn(
                QStringLiteral("The session record of the killed host could not be removed from the secure store. %1")
                    .arg(result.keyringIssue)
                    .trimmed());
    }
    emit hostKillFinished(result);
}
