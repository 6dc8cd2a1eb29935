#include "core/ssh/sshportforwardservice.h"
#include "core/app/applog.h"
#include "core/events/eventbus.h"
#include "core/localapiclient/localapiclient.h"
#include "core/ssh/sshhostinstall.h"
#include "core/ssh/sshsession.h"
#include "core/ssh/sshtunnel.h"

#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace {
constexpr int kStartTimeoutMs = 20000;
constexpr int kMaxListenerLines = 200;

QString modeName(SshCommand::ForwardMode mode)
{
    switch (mode) {
    case SshCommand::Remote:
        return QStringLiteral("remote");
    case SshCommand::Dynamic:
        return QStringLiteral("dynamic");
    case SshCommand::Local:
        break;
    }
    return QStringLiteral("local");
}
} // namespace

SshPortForwardService::SshPortForwardService(EventBus *bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
}

SshPortForwardService::~SshPortForwardService()
{
    stopAll();
}

SshPortForward SshPortForwardService::forwardOf(const Entry &entry)
{
    SshPortForward f;
    f.mode = entry.mode;
    f.remotePort = entry.remotePort;
    f.localPort = entry.localPort;
    f.label = entry.label;
    f.autoDetected = entry.autoDetected;
    f.running = entry.tunnel && entry.tunnel->isRunning();
    return f;
}

int SshPortForwardService::indexOf(quint16 remotePort) const
{
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i).remotePort == remotePort)
            return i;
    }
    return -1;
}

void SshPortForwardService::release(SshTunnel *tunnel)
{
    if (!tunnel)
        return;
    QObject::disconnect(tunnel, nullptr, this, nullptr);
    tunnel->stop();
    tunnel->deleteLater();
}

void SshPortForwardService::publish(const QString &type, const SshPortForward &forward, const QString &code,
                                    const QString &message)
{
    if (!m_bus)
        return;
    QJsonObject payload{{QStringLiteral("mode"), modeName(forward.mode)},
                        {QStringLiteral("remotePort"), int(forward.remotePort)},
                        {QStringLiteral("localPort"), int(forward.localPort)},
                        {QStringLiteral("label"), forward.label},
                        {QStringLiteral("autoDetected"), forward.autoDetected}};
    if (type == QLatin1String("ssh.port_forward.error")) {
        payload.insert(QStringLiteral("code"), code);
        payload.insert(QStringLiteral("message"), message);
    }
    m_bus->publish(type, QString(), LocalApiClient::stripSecrets(payload));
}

bool SshPortForwardService::isReservedRemotePort(quint16 port, quint16 hostApiRemotePort)
{
    return port == 0 || port == 22 || (hostApiRemotePort != 0 && port == hostApiRemotePort);
}

SshPortForwardResult SshPortForwardService::start(const SshHostConfig &host, quint16 remotePort, quint16 localPort,
                                                  bool acceptNewHostKey, const QString &label, bool autoDetected,
                                                  quint16 hostApiRemotePort)
{
    return start(host, SshCommand::Local, remotePort, localPort, acceptNewHostKey, label, autoDetected,
                 hostApiRemotePort);
}

SshPortForwardResult SshPortForwardService::start(const SshHostConfig &host, SshCommand::ForwardMode mode,
                                                  quint16 remotePort, quint16 localPort, bool acceptNewHostKey,
                                                  const QString &label, bool autoDetected, quint16 hostApiRemotePort)
{
    SshPortForwardResult result;
    result.forward.mode = mode;
    result.forward.remotePort = remotePort;
    result.forward.localPort = localPort;
    result.forward.label = label.trimmed();
    result.forward.autoDetected = autoDetected;
    const bool keyed = mode != SshCommand::Dynamic;
    if (keyed && remotePort == 0) {
        result.errorCode = QStringLiteral("invalid_port");
        result.message = tr("Remote port is required.");
        return result;
    }
    if (keyed && isReservedRemotePort(remotePort, hostApiRemotePort)) {
        result.errorCode = QStringLiteral("reserved_port");
        result.message = tr("That remote port cannot be forwarded.");
        return result;
    }
    SshTunnel *found = nullptr;
    if (keyed) {
        const int at = indexOf(remotePort);
        if (at >= 0) {
            const Entry &entry = m_entries.at(at);
            if (entry.tunnel && entry.tunnel->isRunning() && entry.mode == mode) {
                result.ok = true;
                result.forward = forwardOf(entry);
                return result;
            }
            found = entry.tunnel;
        }
    }

    auto *tunnel = new SshTunnel(this);
    const SshTunnelStartResult started =
        tunnel->startForward(host, mode, remotePort, localPort, acceptNewHostKey,
                             SshCommand::effectiveTimeoutMs(host, kStartTimeoutMs));
    if (!started.ok) {
        release(tunnel);
        result.errorCode = started.errorCode.isEmpty() ? QStringLiteral("forward_failed") : started.errorCode;
        result.message = started.message.isEmpty() ? tr("Unable to forward the remote port.") : started.message;
        publish(QStringLiteral("ssh.port_forward.error"), result.forward, result.errorCode, result.message);
        AppLog::instance()->error(QStringLiteral("SSH port forward failed: %1").arg(result.message));
        return result;
    }

    Entry entry;
    entry.mode = mode;
    entry.remotePort = started.remotePort;
    entry.localPort = started.localPort;
    entry.label = result.forward.label;
    entry.autoDetected = autoDetected;
    entry.tunnel = tunnel;
    // The entry found before the start, if it is still listed (events were
    // handled while ssh logged in), is replaced in its place.
    int at = -1;
    if (keyed) {
        at = indexOf(remotePort);
        if (at >= 0 && m_entries.at(at).tunnel != found)
            at = -1;
    }
    if (at >= 0) {
        SshTunnel *old = m_entries.at(at).tunnel;
        m_entries[at] = entry;
        release(old);
    } else {
        m_entries.append(entry);
    }
    const quint16 remembered = entry.remotePort;
    connect(tunnel, &SshTunnel::unexpectedExit, this, [this, remembered, tunnel] { onDropped(remembered, tunnel); });

    result.ok = true;
    result.forward = forwardOf(entry);
    result.errorCode.clear();
    result.message.clear();
    publish(QStringLiteral("ssh.port_forward.opened"), result.forward);
    if (mode == SshCommand::Dynamic) {
        AppLog::instance()->info(QStringLiteral("SSH SOCKS proxy on 127.0.0.1:%1").arg(entry.localPort));
    } else if (mode == SshCommand::Remote) {
        AppLog::instance()->info(QStringLiteral("SSH remote forward 127.0.0.1:%1 (host) -> 127.0.0.1:%2 (laptop)")
                                     .arg(entry.remotePort)
                                     .arg(entry.localPort));
    } else {
        AppLog::instance()->info(
            QStringLiteral("SSH port forward 127.0.0.1:%1 -> 127.0.0.1:%2").arg(entry.localPort).arg(entry.remotePort));
    }
    emit changed();
    return result;
}

void SshPortForwardService::onDropped(quint16 remotePort, SshTunnel *tunnel)
{
    // Dynamic entries may share a remote port value: find the tunnel's own.
    int at = -1;
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i).tunnel == tunnel && m_entries.at(i).remotePort == remotePort) {
            at = i;
            break;
        }
    }
    if (at < 0)
        return;
    SshPortForward forward = forwardOf(m_entries.at(at));
    forward.running = false;
    publish(QStringLiteral("ssh.port_forward.dropped"), forward);
    AppLog::instance()->warn(QStringLiteral("SSH port forward dropped: remote %1").arg(remotePort));
    emit changed();
}

bool SshPortForwardService::stop(quint16 remotePort)
{
    const int at = indexOf(remotePort);
    if (at < 0)
        return false;
    const Entry entry = m_entries.takeAt(at);
    const SshPortForward forward = forwardOf(entry);
    release(entry.tunnel);
    publish(QStringLiteral("ssh.port_forward.closed"), forward);
    emit changed();
    return true;
}

void SshPortForwardService::stopAll()
{
    if (m_entries.isEmpty())
        return;
    const QList<Entry> entries = std::exchange(m_entries, {});
    for (const Entry &entry : entries) {
        const SshPortForward forward = forwardOf(entry);
        release(entry.tunnel);
        publish(QStringLiteral("ssh.port_forward.closed"), forward);
    }
    emit changed();
}

void SshPortForwardService::restore(const SshHostConfig &host, bool acceptNewHostKey)
{
    if (m_entries.isEmpty())
        return;
    const QList<Entry> entries = m_entries;
    for (const Entry &entry : entries) {
        if (entry.tunnel && entry.tunnel->isRunning())
            continue;
        const SshPortForwardResult restarted = start(host, entry.mode, entry.remotePort, entry.localPort,
                                                     acceptNewHostKey, entry.label, entry.autoDetected, 0);
        // A restarted SOCKS proxy takes the place of its dead entry instead
        // of leaving it listed beside itself.
        if (restarted.ok && entry.mode == SshCommand::Dynamic) {
            const auto dead = std::find_if(m_entries.begin(), m_entries.end(),
                                           [&entry](const Entry &e) { return e.tunnel == entry.tunnel; });
            if (dead != m_entries.end() && m_entries.size() > 1) {
                const qsizetype deadAt = dead - m_entries.begin();
                Entry fresh = m_entries.takeLast();
                SshTunnel *old = m_entries.at(deadAt).tunnel;
                m_entries[deadAt] = fresh;
                release(old);
                emit changed();
            }
        }
    }
}

QList<SshPortForward> SshPortForwardService::forwards() const
{
    QList<SshPortForward> list;
    list.reserve(m_entries.size());
    for (const Entry &entry : m_entries)
        list.append(forwardOf(entry));
    return list;
}

bool SshPortForwardService::isForwarding(quint16 remotePort) const
{
    const int at = indexOf(remotePort);
    return at >= 0 && m_entries.at(at).tunnel && m_entries.at(at).tunnel->isRunning();
}

int SshPortForwardService::runningCount() const
{
    return int(std::count_if(m_entries.cbegin(), m_entries.cend(),
                             [](const Entry &e) { return e.tunnel && e.tunnel->isRunning(); }));
}

QString SshPortForwardService::detectListenersCommand()
{
    return QStringLiteral(
        "ss -lnt 2>/dev/null || netstat -lnt 2>/dev/null || netstat -an 2>/dev/null || cmd /c netstat -an");
}

QList<quint16> SshPortForwardService::detectRemotePorts(const SshHostConfig &host, bool acceptNewHostKey,
                                                        quint16 hostApiRemotePort, QString *error) const
{
    SshArgOptions options;
    options.useControlMaster = SshCommand::controlMasterSupported();
    options.strictHostKeyChecking = acceptNewHostKey ? QStringLiteral("accept-new") : QStringLiteral("yes");
    const int timeoutMs = SshCommand::effectiveTimeoutMs(host, kStartTimeoutMs);
    // Through sh whatever the login shell, and only what follows this run's
    // marker: a login banner's text is never taken for a listener. A Windows
    // shell, where sh is unknown, is asked the old way.
    const QString marker = SshHostInstall::newMarker();
    SshExecResult run = SshSession::exec(
        host,
        SshHostInstall::posixCommand(QStringLiteral("printf '%s\\n' ") + SshHostInstall::shellQuote(marker)
                                     + QStringLiteral("; ss -lnt 2>/dev/null || netstat -lnt 2>/dev/null || netstat -an "
                                                      "2>/dev/null")),
        options, timeoutMs);
    if (run.ok) {
        run.stdoutText = SshHostInstall::afterMarker(run.stdoutText, marker);
        run.stderrText.clear();
    } else if (run.errorCode == QLatin1String("ssh_failed")) {
        run = SshSession::exec(host, detectListenersCommand(), options, timeoutMs);
    }
    if (!run.ok) {
        if (error)
            *error = run.message.isEmpty() ? tr("Unable to list remote listen ports.") : run.message;
        return {};
    }
    return suggestRemotePorts(parseListenerOutput(run.stdoutText + QLatin1Char('\n') + run.stderrText),
                              hostApiRemotePort);
}

QList<SshListenAddress> SshPortForwardService::parseListenerOutput(const QString &text)
{
    static const QRegularExpression lineBreak(QStringLiteral("\r?\n"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QList<SshListenAddress> found;
    const QStringList lines = text.split(lineBreak, Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < lines.size() && i < kMaxListenerLines; ++i) {
        const QString line = lines.at(i).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || !line.toLower().contains(QLatin1String("listen")))
            continue;
        for (const QString &piece : line.split(space, Qt::SkipEmptyParts)) {
            SshListenAddress listener;
            if (!parseAddressPort(piece, &listener.address, &listener.port))
                continue;
            const QString lower = listener.address.toLower();
            listener.loopback = lower == QLatin1String("127.0.0.1") || lower == QLatin1String("localhost")
                || lower == QLatin1String("::1");
            found.append(listener);
            break;
        }
    }
    return found;
}

bool SshPortForwardService::parseAddressPort(const QString &token, QString *address, quint16 *port)
{
    const QString t = token.trimmed();
    if (t.isEmpty())
        return false;
    QString addr;
    QString portText;
    if (t.startsWith(QLatin1Char('['))) {
        const qsizetype close = t.indexOf(QLatin1Char(']'));
        if (close < 2 || close + 2 >= t.size() || t.at(close + 1) != QLatin1Char(':'))
            return false;
        addr = t.mid(1, close - 1);
        portText = t.mid(close + 2);
    } else if (t.startsWith(QLatin1String(":::"))) {
        addr = QStringLiteral("::");
        portText = t.mid(3);
    } else {
        const qsizetype colon = t.lastIndexOf(QLatin1Char(':'));
        if (colon < 1 || colon == t.size() - 1)
            return false;
        addr = t.left(colon);
        portText = t.mid(colon + 1);
    }
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,5}")));
    if (!digits.match(portText).hasMatch())
        return false;
    const int value = portText.toInt();
    if (value < 1 || value > 65535)
        return false;
    if (address)
        *address = addr;
    if (port)
        *port = quint16(value);
    return true;
}

QList<quint16> SshPortForwardService::suggestRemotePorts(const QList<SshListenAddress> &addresses,
                                                         quint16 hostApiRemotePort)
{
    QList<quint16> ports;
    for (const SshListenAddress &a : addresses) {
        if (!isReservedRemotePort(a.port, hostApiRemotePort) && !ports.contains(a.port))
            ports.append(a.port);
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}
