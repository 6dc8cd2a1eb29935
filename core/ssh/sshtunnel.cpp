#include "core/ssh/sshtunnel.h"

#include "core/app/standardstreams.h"
#include "core/localapiclient/localapiclient.h"
#include "core/ssh/sshsession.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#ifdef Q_OS_UNIX
#include <sys/wait.h>
#endif

namespace {
constexpr int kDefaultTimeoutMs = 20000;
constexpr int kProcessStartMs = 5000;
constexpr int kRemoteSettleMs = 2500;
constexpr int kStepMs = 40;
constexpr int kConnectAttemptMs = 30;
constexpr int kKillWaitMs = 2000;
constexpr int kMessageLimit = 400;

SshTunnelStartResult failure(SshTunnelStartResult result, const QString &code, const QString &message)
{
    result.ok = false;
    result.errorCode = code;
    result.message = message;
    return result;
}
}

SshTunnel::SshTunnel(QObject *parent)
    : QObject(parent)
    , m_listenTimer(new QTimer(this))
{
    qRegisterMetaType<SshTunnelStartResult>();
    m_listenTimer->setInterval(kStepMs);
    connect(m_listenTimer, &QTimer::timeout, this, &SshTunnel::onListenTick);
}

SshTunnel::~SshTunnel()
{
    stop();
}

bool SshTunnel::directSeamActive()
{
    return qEnvironmentVariable("VORLEX_TEST_TUNNEL_DIRECT") == QLatin1String("1");
}

quint16 SshTunnel::allocateLoopbackPort()
{
    QTcpServer server;
    StandardStreams::openMissing();
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

bool SshTunnel::hasEnded() const
{
    if (m_direct || !m_process || m_process->state() == QProcess::NotRunning)
        return !m_direct;
#ifdef Q_OS_UNIX
    // Asked without reaping the child: the process object still sees its end.
    siginfo_t info{};
    return ::waitid(P_PID, id_t(m_process->processId()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
#else
    return false;
#endif
}

bool SshTunnel::isRunning() const
{
    if (m_direct)
        return true;
    return m_process && m_process->state() != QProcess::NotRunning;
}

void SshTunnel::stop()
{
    ++m_generation;
    m_stopped = true;
    fence();
    // A proof asked of this forward's far end ends with it.
    if (m_localPort != 0)
        LocalApiClient::requireHostProof(m_localPort, QString());
    reap();
    m_direct = false;
    m_localPort = 0;
    m_remotePort = 0;
}

void SshTunnel::reap()
{
    m_listenTimer->stop();
    m_probing = false;
    if (!m_process)
        return;
    QProcess *process = std::exchange(m_process, nullptr);
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(kKillWaitMs);
    }
    process->deleteLater();
}

SshTunnelStartResult SshTunnel::start(const SshHostConfig &host, quint16 remotePort, quint16 localPort,
                                      bool acceptNewHostKey, int timeoutMs)
{
    return startForward(host, SshCommand::Local, remotePort, localPort, acceptNewHostKey, timeoutMs);
}

SshTunnelStartResult SshTunnel::spawnProcess(const SshHostConfig &host, SshCommand::ForwardMode mode,
                                             quint16 remotePort, quint16 localPort, bool acceptNewHostKey)
{
    stop();
    SshTunnelStartResult result;
    result.remotePort = remotePort;
    m_mode = mode;
    const bool noHost = host.hostName.trimmed().isEmpty() && host.alias.trimmed().isEmpty();
    if (noHost || (remotePort == 0 && mode != SshCommand::Dynamic))
        return failure(result, QStringLiteral("invalid_target"), tr("SSH tunnel target or remote port is missing."));
    if (!SshCommand::isSafeTarget(host))
        return failure(result, QStringLiteral("invalid_target"), tr("SSH target is not usable."));
    if (directSeamActive() && mode == SshCommand::Local) {
        m_direct = true;
        m_localPort = remotePort;
        m_remotePort = remotePort;
        result.localPort = remotePort;
        result.ok = true;
        return result;
    }
    const QString ssh = SshCommand::findSshBinary();
    if (ssh.isEmpty())
        return failure(result, QStringLiteral("ssh_missing"), tr("OpenSSH client (ssh) was not found."));
    const quint16 port = localPort != 0 ? localPort : allocateLoopbackPort();
    if (port == 0)
        return failure(result, QStringLiteral("local_port_failed"),
                       tr("Unable to allocate a loopback port for the SSH tunnel."));
    m_localPort = port;
    m_remotePort = remotePort;
    result.localPort = port;
    // Nobody sends to the port until this child is seen owning it.
    fence();

    SshArgOptions options;
    options.strictHostKeyChecking = acceptNewHostKey ? QStringLiteral("accept-new") : QStringLiteral("yes");
    m_process = new QProcess(this);
    SshCommand::configureHiddenProcess(m_process);
    m_process->setProgram(ssh);
    QStringList args = SshCommand::buildForwardArgs(host, mode, port, remotePort, options);
    // The forward is this child's own, never a shared master's from the
    // user's config: a master would hold the listener (and could fork away).
    args.insert(1, QStringLiteral("-o"));
    args.insert(2, QStringLiteral("ControlMaster=no"));
    args.insert(3, QStringLiteral("-o"));
    args.insert(4, QStringLiteral("ControlPath=none"));
    m_process->setArguments(args);
    m_process->setProcessEnvironment(SshSession::sshAskpassEnvironment(host));
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    StandardStreams::openMissing();
    m_process->start(QIODevice::ReadWrite);
    result.ok = true;
    return result;
}

SshTunnelStartResult SshTunnel::startForward(const SshHostConfig &host, SshCommand::ForwardMode mode,
                                             quint16 remotePort, quint16 localPort, bool acceptNewHostKey,
                                             int timeoutMs)
{
    SshTunnelStartResult result = spawnProcess(host, mode, remotePort, localPort, acceptNewHostKey);
    if (!result.ok)
        return result;
    const int limit = timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs;
    if (m_direct) {
        if (waitUntilListening(limit))
            return result;
        stop();
        return failure(result, QStringLiteral("tunnel_unreached"), tr("Could not reach forwarded Local API."));
    }
    if (!m_process->waitForStarted(kProcessStartMs)) {
        stop();
        return failure(result, QStringLiteral("ssh_missing"), tr("Unable to start OpenSSH client."));
    }
    m_process->closeWriteChannel();
    bool ready = false;
    if (mode == SshCommand::Remote) {
        // Nothing listens here for a remote forward: ssh still running after
        // a settle time is the readiness.
        QElapsedTimer clock;
        clock.start();
        const int settle = qMin(limit, kRemoteSettleMs);
        while (clock.elapsed() < settle && m_process && m_process->state() != QProcess::NotRunning) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, kStepMs);
            m_process->waitForFinished(kStepMs);
        }
        ready = m_process && m_process->state() != QProcess::NotRunning;
    } else {
        ready = waitUntilListening(limit);
    }
    if (!ready)
        return failFromProcess(tr("SSH tunnel timed out."));
    bindUnexpectedExit();
    result.localPort = m_localPort;
    result.remotePort = m_remotePort;
    return result;
}

void SshTunnel::startForwardAsync(const SshHostConfig &host, SshCommand::ForwardMode mode, quint16 remotePort,
                                  quint16 localPort, bool acceptNewHostKey, int timeoutMs)
{
    const SshTunnelStartResult spawned = spawnProcess(host, mode, remotePort, localPort, acceptNewHostKey);
    if (!spawned.ok) {
        emit listenFinished(spawned);
        return;
    }
    if (m_process) {
        m_process->closeWriteChannel();
        connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (m_probing && error == QProcess::FailedToStart)
                failListen(QStringLiteral("ssh_missing"), tr("Unable to start OpenSSH client."));
        });
    }
    m_listenDeadlineMs = timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs;
    m_listenClock.start();
    m_probing = true;
    m_listenTimer->start();
}

void SshTunnel::onListenTick()
{
    if (!m_probing)
        return;
    const qint64 t = m_listenClock.elapsed();
    const bool ended = m_process && m_process->state() == QProcess::NotRunning;
    if (ended && t > 200) {
        m_probing = false;
        m_listenTimer->stop();
        emit listenFinished(failFromProcess(tr("SSH tunnel failed to open.")));
        return;
    }
    if (t >= m_listenDeadlineMs) {
        m_probing = false;
        m_listenTimer->stop();
        emit listenFinished(failFromProcess(tr("SSH tunnel timed out.")));
        return;
    }
    SshTunnelStartResult ok;
    ok.ok = true;
    ok.localPort = m_localPort;
    ok.remotePort = m_remotePort;
    if (m_mode == SshCommand::Remote) {
        if (m_process && !ended && t > 400)
            finishListen(ok);
        return;
    }
    if (m_direct) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_localPort);
        if (probe.waitForConnected(kConnectAttemptMs))
            finishListen(ok);
        return;
    }
    // The listener must be the ssh child's own before anyone connects to it.
    if (m_process && !ended && LocalApiClient::listenerOwnedBy(m_process->processId(), m_localPort)) {
        LocalApiClient::guardPort(m_localPort, m_process->processId());
        finishListen(ok);
    }
}

void SshTunnel::finishListen(const SshTunnelStartResult &result)
{
    if (!m_probing)
        return;
    m_probing = false;
    m_listenTimer->stop();
    bindUnexpectedExit();
    emit listenFinished(result);
}

void SshTunnel::failListen(const QString &code, const QString &message)
{
    SshTunnelStartResult result;
    result.localPort = m_localPort;
    result.remotePort = m_remotePort;
    m_probing = false;
    m_listenTimer->stop();
    stop();
    emit listenFinished(failure(result, code, message));
}

bool SshTunnel::waitUntilListening(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QTcpSocket socket;
    const QPointer<SshTunnel> self(this);
    while (clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, kStepMs);
        if (!self)
            return false;
        if (!m_direct && (!m_process || m_process->state() == QProcess::NotRunning))
            return false;
        // ssh binds only after login: a listener that is not the ssh child's
        // (another local user quick to take the port) must never get the token.
        if (!m_direct && !LocalApiClient::listenerOwnedBy(m_process->processId(), m_localPort)) {
            m_process->waitForFinished(kStepMs);
            continue;
        }
        socket.connectToHost(QHostAddress::LocalHost, m_localPort);
        if (socket.waitForConnected(kConnectAttemptMs)) {
            socket.disconnectFromHost();
            if (socket.state() != QAbstractSocket::UnconnectedState)
                socket.waitForDisconnected(100);
            if (!m_direct)
                LocalApiClient::guardPort(m_localPort, m_process->processId());
            return true;
        }
        socket.abort();
        // A refused connect returns at once: pace the attempts.
        if (m_process)
            m_process->waitForFinished(kStepMs);
        else
            QThread::msleep(kStepMs);
    }
    return false;
}

SshTunnelStartResult SshTunnel::failFromProcess(const QString &fallback)
{
    SshTunnelStartResult result;
    result.localPort = m_localPort;
    result.remotePort = m_remotePort;
    const QString errorText = m_process ? QString::fromUtf8(m_process->readAllStandardError()) : QString();
    QString code = QStringLiteral("timeout");
    if (m_process && m_process->state() == QProcess::NotRunning)
        code = SshSession::classifyError(errorText, m_process->exitCode(), false,
                                         m_process->exitStatus() != QProcess::NormalExit);
    QString message;
    if (code == QLatin1String("timeout"))
        message = fallback;
    else if (code == QLatin1String("host_key_changed"))
        message = tr("Remote host identification has changed. The host key was not overwritten.");
    else
        message = errorText.trimmed().left(kMessageLimit);
    if (message.isEmpty())
        message = tr("SSH tunnel failed to open.");
    stop();
    return failure(result, code, message);
}

void SshTunnel::fence()
{
    if (!m_direct && m_mode == SshCommand::Local)
        LocalApiClient::fencePort(m_localPort);
}

void SshTunnel::bindUnexpectedExit()
{
    if (!m_process)
        return;
    m_stopped = false;
    const qint64 generation = m_generation;
    connect(m_process, &QProcess::finished, this, [this, generation] {
        // At once, not on the later turn that tells of the exit: another
        // user may bind the freed port within milliseconds.
        if (generation == m_generation)
            fence();
        if (m_stopped || generation != m_generation)
            return;
        // Told on a later turn, so a stop in between still silences it.
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (!m_stopped && generation == m_generation)
                    emit unexpectedExit();
            },
            Qt::QueuedConnection);
    });
}
