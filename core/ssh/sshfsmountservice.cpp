#include "core/ssh/sshfsmountservice.h"

#include "core/app/applog.h"
#include "core/app/filebackendpaths.h"
#include "core/events/eventbus.h"
#include "core/localapiclient/localapiclient.h"
#include "core/ssh/sshcommand.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshsession.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

namespace {
constexpr int kStartMs = 5000;
constexpr int kHoldMs = 1500;
constexpr int kMessageLimit = 400;

// sshfs splits -o values at commas; a backslash keeps one in the value.
QString optionValue(QString value)
{
    value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    value.replace(QLatin1Char(','), QStringLiteral("\\,"));
    return value;
}

QString cleanedMountPoint(const QString &mountPoint)
{
    return QDir::cleanPath(QFileInfo(mountPoint.trimmed()).absoluteFilePath());
}
}

SshFsMountService::SshFsMountService(EventBus *bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
}

SshFsMountService::~SshFsMountService()
{
    unmountAll();
}

QStringList SshFsMountService::candidateBinaries()
{
    QStringList list;
    const QString configured = qEnvironmentVariable("VORLEX_SSHFS_BINARY").trimmed();
    if (!configured.isEmpty())
        list << configured;
    const QString found = QStandardPaths::findExecutable(QStringLiteral("sshfs"));
    if (!found.isEmpty())
        list << found;
    return list;
}

QString SshFsMountService::findSshfsBinary()
{
    for (const QString &candidate : candidateBinaries()) {
        const QFileInfo info(candidate);
        if (info.exists() && info.isFile())
            return info.absoluteFilePath();
    }
    return {};
}

bool SshFsMountService::isAvailable()
{
    return !findSshfsBinary().isEmpty();
}

QStringList SshFsMountService::buildArgs(const SshHostConfig &target, const QString &remotePath,
                                         const QString &mountPoint, bool acceptNewHostKey)
{
    // "-f": the process is the mount, so a failure is seen instead of a
    // daemon that went away after looking mounted.
    QStringList args{SshCommand::destination(target) + QLatin1Char(':') + withoutLeadingBlanks(remotePath),
                     cleanedMountPoint(mountPoint), QStringLiteral("-f"), QStringLiteral("-o"),
                     QStringLiteral("reconnect"), QStringLiteral("-o"),
                     QStringLiteral("ssh_command=%1").arg(optionValue(SshCommand::findSshBinary()))};
    // The host the session reached: its keys and its way through jump hosts.
    const auto option = [&args](const QString &text) { args << QStringLiteral("-o") << text; };
    option(QStringLiteral("StrictHostKeyChecking=%1")
               .arg(acceptNewHostKey ? QStringLiteral("accept-new") : QStringLiteral("yes")));
    for (const QString &identity : target.identityFiles)
        option(QStringLiteral("IdentityFile=%1").arg(optionValue(SshConfig::expandUserPath(identity))));
    if (target.identitiesOnly)
        option(QStringLiteral("IdentitiesOnly=yes"));
    if (!target.proxyJump.trimmed().isEmpty() && !SshConfig::isProxyNone(target.proxyJump))
        option(QStringLiteral("ProxyJump=%1").arg(optionValue(target.proxyJump.trimmed())));
    else if (!target.proxyCommand.trimmed().isEmpty() && !SshConfig::isProxyNone(target.proxyCommand))
        option(QStringLiteral("ProxyCommand=%1").arg(optionValue(target.proxyCommand.trimmed())));
    if (target.port > 0 && target.port != 22)
        args << QStringLiteral("-p") << QString::number(target.port);
    return args;
}

SshFsMountResult SshFsMountService::mount(const SshHostConfig &target, const QString &remotePath,
                                          const QString &mountPoint, bool acceptNewHostKey)
{
    SshFsMountResult result;
    result.mount.mountPoint = mountPoint.trimmed();
    result.mount.remotePath = remotePath.trimmed();
    result.mount.authority = SshConfig::connectAuthority(target);
    const auto fail = [&result](const QString &code, const QString &message) {
        result.errorCode = code;
        result.message = message;
        return result;
    };
    const QString sshfs = findSshfsBinary();
    if (sshfs.isEmpty())
        return fail(QStringLiteral("sshfs_missing"),
                    tr("SSHFS was not found. Install SSHFS-Win / WinFsp (Windows) or sshfs, or set "
                       "VORLEX_SSHFS_BINARY. The remote workbench does not require SSHFS."));
    if (result.mount.mountPoint.isEmpty() || result.mount.remotePath.isEmpty())
        return fail(QStringLiteral("invalid_mount"), tr("Mount point and remote path are required."));
    const QString point = cleanedMountPoint(result.mount.mountPoint);
    for (const Entry &entry : std::as_const(m_entries)) {
        if (cleanedMountPoint(entry.mount.mountPoint) == point)
            return fail(QStringLiteral("already_mounted"), tr("That mount point is already in use."));
    }
    if (!SshCommand::isSafeTarget(target))
        return fail(QStringLiteral("invalid_target"), tr("SSH target is not usable."));
    QDir().mkpath(point);

    auto *process = new QProcess(this);
    SshCommand::configureHiddenProcess(process);
    process->setProgram(sshfs);
    process->setArguments(buildArgs(target, result.mount.remotePath, point, acceptNewHostKey));
    process->setProcessEnvironment(SshSession::sshAskpassEnvironment(target));
    process->start(QIODevice::ReadWrite);
    if (!process->waitForStarted(kStartMs)) {
        process->deleteLater();
        return fail(QStringLiteral("sshfs_start_failed"), tr("Unable to start SSHFS."));
    }
    // In the foreground sshfs runs as long as the mount does: an end inside
    // the wait is a failed mount, whatever its exit status.
    if (process->waitForFinished(kHoldMs) || process->state() == QProcess::NotRunning) {
        const QString error = QString::fromUtf8(process->readAllStandardError()).trimmed().left(kMessageLimit);
        process->deleteLater();
        return fail(QStringLiteral("sshfs_failed"), error.isEmpty() ? tr("SSHFS mount failed.") : error);
    }
    result.mount.running = true;
    result.ok = true;
    m_entries.append({result.mount, process});
    publish(QStringLiteral("ssh.sshfs.mounted"), {{QStringLiteral("mountPoint"), result.mount.mountPoint},
                                                  {QStringLiteral("remotePath"), result.mount.remotePath},
                                                  {QStringLiteral("authority"), result.mount.authority}});
    AppLog::instance()->info(QStringLiteral("SSHFS mounted %1:%2 at %3 (optional; workbench still uses host API)")
                                 .arg(result.mount.authority, result.mount.remotePath, result.mount.mountPoint));
    emit changed();
    return result;
}

void SshFsMountService::stopProcess(QProcess *process, int firstWaitMs)
{
    if (!process)
        return;
    process->disconnect(this);
    process->terminate();
    if (!process->waitForFinished(firstWaitMs)) {
        process->kill();
        process->waitForFinished(1000);
    }
    process->deleteLater();
}

void SshFsMountService::runFusermount(const QString &mountPoint)
{
    QProcess fusermount;
    fusermount.start(QStringLiteral("fusermount"), {QStringLiteral("-u"), cleanedMountPoint(mountPoint)});
    if (fusermount.waitForStarted(5000))
        fusermount.waitForFinished(10000);
}

bool SshFsMountService::unmount(const QString &mountPoint)
{
    const QString point = cleanedMountPoint(mountPoint);
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (cleanedMountPoint(m_entries.at(i).mount.mountPoint) != point)
            continue;
        const Entry entry = m_entries.takeAt(i);
        stopProcess(entry.process, 2000);
        runFusermount(entry.mount.mountPoint);
        publish(QStringLiteral("ssh.sshfs.unmounted"), {{QStringLiteral("mountPoint"), entry.mount.mountPoint},
                                                        {QStringLiteral("remotePath"), entry.mount.remotePath}});
        emit changed();
        return true;
    }
    return false;
}

void SshFsMountService::unmountAll()
{
    const QList<Entry> entries = std::exchange(m_entries, {});
    for (const Entry &entry : entries) {
        stopProcess(entry.process, 1500);
        runFusermount(entry.mount.mountPoint);
        publish(QStringLiteral("ssh.sshfs.unmounted"), {{QStringLiteral("mountPoint"), entry.mount.mountPoint},
                                                        {QStringLiteral("remotePath"), entry.mount.remotePath}});
    }
    if (!entries.isEmpty())
        emit changed();
}

QList<SshFsMount> SshFsMountService::mounts() const
{
    QList<SshFsMount> list;
    for (const Entry &entry : m_entries) {
        SshFsMount mount = entry.mount;
        mount.running = entry.process && entry.process->state() != QProcess::NotRunning;
        list << mount;
    }
    return list;
}

void SshFsMountService::publish(const QString &type, const QJsonObject &payload)
{
    if (m_bus)
        m_bus->publish(type, QString(), LocalApiClient::stripSecrets(payload));
}
