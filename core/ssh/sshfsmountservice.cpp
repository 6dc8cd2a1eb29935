#include "core/ssh/sshfsmountservice.h"

#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/app/ownerfolder.h"
#include "core/app/standardstreams.h"
#include "core/events/eventbus.h"
#include "core/localapiclient/localapiclient.h"
#include "core/ssh/mountinfo.h"
#include "core/ssh/sshcommand.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshsession.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <memory>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {
constexpr int kHoldMs = 1500;
constexpr int kFusermountMs = 10000;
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

// The start time of a process in clock ticks since boot, which with its pid
// names one run of a program; empty when it is not running (or no /proc).
QByteArray processStartTime(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = file.readAll();
    // The name in parentheses may hold blanks; the fields after it do not.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return {};
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    return fields.value(19);
}

QString recordFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/sshfs-mounts");
}

QStringList readPoints(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList points;
    for (const QJsonValue &value : QJsonDocument::fromJson(file.readAll()).array())
        points << value.toString();
    return points;
}

bool runFusermount(const QString &point)
{
#ifdef Q_OS_WIN
    // SSHFS-Win's mount ended with its process.
    Q_UNUSED(point);
    return true;
#else
    QProcess fusermount;
    StandardStreams::openMissing();
    fusermount.start(QStringLiteral("fusermount"), {QStringLiteral("-u"), QStringLiteral("-z"), point});
    if (!fusermount.waitForStarted(5000))
        return false;
    if (!fusermount.waitForFinished(kFusermountMs)) {
        fusermount.kill();
        fusermount.waitForFinished(1000);
        return false;
    }
    return fusermount.exitStatus() == QProcess::NormalExit && fusermount.exitCode() == 0;
#endif
}

// The records of runs that are over: their sshfs mounts of this user are
// unmounted, and a record goes once none of its mounts is left.
QStringList clearStaleMounts(const QString &folder, const QString &ownName)
{
    QStringList cleared;
    uint uid = 0;
#ifdef Q_OS_UNIX
    uid = ::getuid();
#endif
    const QStringList names = QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        if (name == ownName)
            continue;
        const QStringList owner = name.chopped(5).split(QLatin1Char('-'));
        if (owner.size() == 2 && processStartTime(owner.at(0).toLongLong()) == owner.at(1).toLatin1())
            continue;
        const QString path = folder + QLatin1Char('/') + name;
        const QStringList points = readPoints(path);
        for (const QString &point : MountInfo::sshfsMountsOf(MountInfo::readOwn(), points, uid)) {
            if (runFusermount(point))
                cleared << point;
        }
        if (MountInfo::sshfsMountsOf(MountInfo::readOwn(), points, uid).isEmpty())
            QFile::remove(path);
    }
    return cleared;
}
}

// The points of this run, in its record file; empty of both without /proc.
struct SshFsMountService::Record {
    QString path;
    QStringList points;

    void write()
    {
        if (path.isEmpty())
            return;
        if (points.isEmpty()) {
            QFile::remove(path);
            return;
        }
        if (!makeOwnerOnlyFolder(QFileInfo(path).absolutePath()))
            return;
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(QJsonDocument(QJsonArray::fromStringList(points)).toJson(QJsonDocument::Compact));
        file.commit();
    }
};

struct SshFsMountService::Prepared {
    QString point;
    bool inUse = false;
};

SshFsMountService::SshFsMountService(EventBus *bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_holdMs(kHoldMs)
    , m_record(std::make_shared<Record>())
{
    qRegisterMetaType<SshFsMountResult>();
    m_diskPool.setMaxThreadCount(1);
    m_diskPool.setObjectName(QStringLiteral("SshFsMounts"));
    const QByteArray started = processStartTime(QCoreApplication::applicationPid());
    if (started.isEmpty())
        return;
    const QString folder = recordFolder();
    const QString ownName =
        QStringLiteral("%1-%2.json").arg(QCoreApplication::applicationPid()).arg(QString::fromLatin1(started));
    m_record->path = folder + QLatin1Char('/') + ownName;
    m_sweeping = true;
    AsyncWork::runOn<QStringList>(
        &m_diskPool, this, [folder, ownName] { return clearStaleMounts(folder, ownName); },
        [this](const QStringList &cleared) {
            m_sweeping = false;
            for (const QString &point : cleared)
                AppLog::instance()->info(QStringLiteral("SSHFS mount left by an earlier run unmounted at %1").arg(point));
        });
}

// At exit nothing is left to keep responsive: what still runs is ended here
// and every mount point is cleared before the service goes.
SshFsMountService::~SshFsMountService()
{
    // The sweep and the checks before a mount end first; a point still
    // being checked may be someone else's mount and is left alone.
    m_diskPool.waitForDone();
    QStringList points = m_closing;
    for (const QList<Entry> *list : {&m_entries, &m_pending}) {
        for (const Entry &entry : *list) {
            if (!entry.recordedPoint.isEmpty())
                points << entry.mount.mountPoint;
        }
    }
    for (QProcess *process : findChildren<QProcess *>(Qt::FindDirectChildrenOnly)) {
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(1500)) {
                process->kill();
                process->waitForFinished(1000);
            }
        }
        delete process;
    }
#ifdef Q_OS_WIN
    points.clear();
#endif
    for (const QString &point : std::as_const(points)) {
        QProcess fusermount;
        StandardStreams::openMissing();
        fusermount.start(QStringLiteral("fusermount"), {QStringLiteral("-u"), cleanedMountPoint(point)});
        if (fusermount.waitForStarted(5000))
            fusermount.waitForFinished(10000);
    }
    m_record->points.clear();
    m_record->write();
}

QStringList SshFsMountService::candidateBinaries()
{
    return candidateBinaries(ProgramProbe::system(), SshCommand::buildForm(),
                             qEnvironmentVariable("VORLEX_SSHFS_BINARY"));
}

QStringList SshFsMountService::candidateBinaries(const ProgramProbe &probe, ProgramForm form,
                                                 const QString &configured)
{
    QStringList list;
    if (const QString trimmed = configured.trimmed(); !trimmed.isEmpty())
        list << trimmed;
    if (form == ProgramForm::Windows) {
        list << QStringLiteral("C:/Program Files/SSHFS-Win/bin/sshfs.exe")
             << QStringLiteral("C:/Program Files (x86)/SSHFS-Win/bin/sshfs.exe")
             << QStringLiteral("C:/Program Files/WinFsp/bin/sshfs-win.exe");
    }
    if (const QString found = probe.findOnPath(QStringLiteral("sshfs")); !found.isEmpty())
        list << found;
    if (form == ProgramForm::Windows) {
        if (const QString found = probe.findOnPath(QStringLiteral("sshfs-win")); !found.isEmpty())
            list << found;
    }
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
    // A target ssh resolved: its ssh reads the user's configuration itself.
    if (target.resolvedBySsh) {
        if (target.typedPort > 0)
            args << QStringLiteral("-p") << QString::number(target.typedPort);
        return args;
    }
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

bool SshFsMountService::pointInUse(const QString &cleanPoint) const
{
    for (const QList<Entry> *list : {&m_entries, &m_pending}) {
        for (const Entry &entry : *list) {
            if (cleanedMountPoint(entry.mount.mountPoint) == cleanPoint)
                return true;
        }
    }
    return m_closing.contains(cleanPoint);
}

void SshFsMountService::refuse(quint64 id, const SshFsMountResult &result)
{
    // Queued, so that a caller always has the id before its answer.
    QMetaObject::invokeMethod(this, [this, id, result] { emit mountFinished(id, result); }, Qt::QueuedConnection);
}

quint64 SshFsMountService::mountAsync(const SshHostConfig &target, const QString &remotePath,
                                      const QString &mountPoint, bool acceptNewHostKey)
{
    const quint64 id = ++m_lastId;
    SshFsMountResult result;
    result.mount.mountPoint = mountPoint.trimmed();
    result.mount.remotePath = remotePath.trimmed();
    result.mount.authority = SshConfig::connectAuthority(target);
    const auto fail = [this, id, &result](const QString &code, const QString &message) {
        result.errorCode = code;
        result.message = message;
        refuse(id, result);
        return id;
    };
    const QString sshfs = findSshfsBinary();
    if (sshfs.isEmpty())
        return fail(QStringLiteral("sshfs_missing"),
                    tr("SSHFS was not found. Install SSHFS-Win / WinFsp (Windows) or sshfs, or set "
                       "VORLEX_SSHFS_BINARY. The remote workbench does not require SSHFS."));
    if (result.mount.mountPoint.isEmpty() || result.mount.remotePath.isEmpty())
        return fail(QStringLiteral("invalid_mount"), tr("Mount point and remote path are required."));
    const QString point = cleanedMountPoint(result.mount.mountPoint);
    if (pointInUse(point))
        return fail(QStringLiteral("already_mounted"), tr("That mount point is already in use."));
    if (!SshCommand::isSafeTarget(target))
        return fail(QStringLiteral("invalid_target"), tr("SSH target is not usable."));

    // The point is taken from here on; the folder, the check that nothing is
    // mounted there and the record happen off this thread, before sshfs starts.
    m_pending.append({result.mount, nullptr, id, QString()});
    const std::shared_ptr<Record> record = m_record;
    AsyncWork::runOn<Prepared>(
        &m_diskPool, this,
        [record, point] {
            Prepared prepared;
            QDir().mkpath(point);
            prepared.point = QFileInfo(point).canonicalFilePath();
            if (prepared.point.isEmpty())
                return prepared;
            prepared.inUse = MountInfo::isMountPoint(MountInfo::readOwn(), prepared.point);
            if (!prepared.inUse) {
                record->points << prepared.point;
                record->write();
            }
            return prepared;
        },
        [this, id, sshfs, target, acceptNewHostKey](const Prepared &prepared) {
            startSshfs(id, prepared, sshfs, target, acceptNewHostKey);
        });
    return id;
}

void SshFsMountService::startSshfs(quint64 id, const Prepared &prepared, const QString &sshfs,
                                   const SshHostConfig &target, bool acceptNewHostKey)
{
    const auto it = std::find_if(m_pending.begin(), m_pending.end(), [id](const Entry &e) { return e.id == id; });
    if (it == m_pending.end())
        return;
    if (prepared.point.isEmpty() || prepared.inUse) {
        SshFsMountResult result;
        result.mount = it->mount;
        m_pending.erase(it);
        result.errorCode = prepared.inUse ? QStringLiteral("already_mounted") : QStringLiteral("invalid_mount");
        result.message = prepared.inUse ? tr("That mount point is already in use.")
                                        : tr("The mount point could not be made.");
        emit mountFinished(id, result);
        return;
    }
    it->recordedPoint = prepared.point;
    const QString point = cleanedMountPoint(it->mount.mountPoint);
    auto *process = new QProcess(this);
    SshCommand::configureHiddenProcess(process);
    process->setProgram(sshfs);
    process->setArguments(buildArgs(target, it->mount.remotePath, point, acceptNewHostKey));
    process->setProcessEnvironment(SshSession::sshAskpassEnvironment(target));
    // In the foreground sshfs runs as long as the mount does: an end inside
    // the hold is a failed mount, whatever its exit status.
    auto *hold = new QTimer(process);
    hold->setSingleShot(true);
    hold->setInterval(m_holdMs);
    connect(process, &QProcess::started, hold, qOverload<>(&QTimer::start));
    connect(hold, &QTimer::timeout, this, [this, id] { settleMount(id, true); });
    connect(process, &QProcess::finished, this, [this, id] { settleMount(id, false); });
    connect(process, &QProcess::errorOccurred, this, [this, id](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            settleMount(id, false);
    });
    it->process = process;
    StandardStreams::openMissing();
    process->start(QIODevice::ReadWrite);
}

void SshFsMountService::forget(const QString &recordedPoint)
{
    if (recordedPoint.isEmpty())
        return;
    const std::shared_ptr<Record> record = m_record;
    m_diskPool.start([record, recordedPoint] {
        if (record->points.removeOne(recordedPoint))
            record->write();
    });
}

void SshFsMountService::settleMount(quint64 id, bool held)
{
    const auto it = std::find_if(m_pending.begin(), m_pending.end(), [id](const Entry &e) { return e.id == id; });
    if (it == m_pending.end())
        return;
    Entry entry = *it;
    m_pending.erase(it);
    QProcess *process = entry.process;
    process->disconnect(this);
    if (auto *hold = process->findChild<QTimer *>())
        hold->deleteLater();
    SshFsMountResult result;
    result.mount = entry.mount;
    if (!held || process->state() == QProcess::NotRunning) {
        const bool started = process->error() != QProcess::FailedToStart;
        const QString error = QString::fromUtf8(process->readAllStandardError()).trimmed().left(kMessageLimit);
        process->deleteLater();
        forget(entry.recordedPoint);
        result.errorCode = started ? QStringLiteral("sshfs_failed") : QStringLiteral("sshfs_start_failed");
        result.message = !started            ? tr("Unable to start SSHFS.")
                         : error.isEmpty() ? tr("SSHFS mount failed.")
                                           : error;
        emit mountFinished(id, result);
        return;
    }
    result.mount.running = true;
    result.ok = true;
    m_entries.append({result.mount, process, id, entry.recordedPoint});
    publish(QStringLiteral("ssh.sshfs.mounted"), {{QStringLiteral("mountPoint"), result.mount.mountPoint},
                                                  {QStringLiteral("remotePath"), result.mount.remotePath},
                                                  {QStringLiteral("authority"), result.mount.authority}});
    AppLog::instance()->info(QStringLiteral("SSHFS mounted %1:%2 at %3 (optional; workbench still uses host API)")
                                 .arg(result.mount.authority, result.mount.remotePath, result.mount.mountPoint));
    emit changed();
    emit mountFinished(id, result);
}

// sshfs is asked to stop (killed when it lingers past `graceMs`), then
// fusermount clears the mount point, itself ended after ten seconds.
void SshFsMountService::close(const Entry &entry, int graceMs, const std::function<void()> &done)
{
    const QString point = cleanedMountPoint(entry.mount.mountPoint);
    m_closing << point;
    const auto finish = [this, point, entry, done] {
        m_closing.removeOne(point);
        forget(entry.recordedPoint);
        publish(QStringLiteral("ssh.sshfs.unmounted"), {{QStringLiteral("mountPoint"), entry.mount.mountPoint},
                                                        {QStringLiteral("remotePath"), entry.mount.remotePath}});
        if (done)
            done();
    };
    const auto fusermount = [this, point, finish] {
#ifdef Q_OS_WIN
        // SSHFS-Win's mount ends with its process: nothing is left to clear.
        Q_UNUSED(point);
        finish();
#else
        auto *process = new QProcess(this);
        // A failed start may be followed by no finished(), or by one: the first counts.
        auto once = std::make_shared<bool>(false);
        const auto ended = [process, finish, once] {
            if (std::exchange(*once, true))
                return;
            process->deleteLater();
            finish();
        };
        connect(process, &QProcess::finished, this, ended);
        connect(process, &QProcess::errorOccurred, this, [ended](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                ended();
        });
        QTimer::singleShot(kFusermountMs, process, [process] { process->kill(); });
        StandardStreams::openMissing();
        process->start(QStringLiteral("fusermount"), {QStringLiteral("-u"), point});
#endif
    };
    QProcess *sshfs = entry.process;
    if (!sshfs || sshfs->state() == QProcess::NotRunning) {
        if (sshfs)
            sshfs->deleteLater();
        fusermount();
        return;
    }
    sshfs->disconnect(this);
    connect(sshfs, &QProcess::finished, this, [sshfs, fusermount] {
        sshfs->disconnect();
        sshfs->deleteLater();
        fusermount();
    });
    QTimer::singleShot(graceMs, sshfs, [sshfs] { sshfs->kill(); });
    sshfs->terminate();
}

bool SshFsMountService::unmount(const QString &mountPoint)
{
    const QString point = cleanedMountPoint(mountPoint);
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (cleanedMountPoint(m_entries.at(i).mount.mountPoint) != point)
            continue;
        close(m_entries.takeAt(i), 2000, [this] { emit changed(); });
        return true;
    }
    return false;
}

void SshFsMountService::unmountAll()
{
    const QList<Entry> entries = std::exchange(m_entries, {});
    if (entries.isEmpty())
        return;
    // One changed() once the last of them is done.
    auto left = std::make_shared<qsizetype>(entries.size());
    for (const Entry &entry : entries) {
        close(entry, 1500, [this, left] {
            if (--*left == 0)
                emit changed();
        });
    }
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
