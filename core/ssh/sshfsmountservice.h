#pragma once

#include "core/ssh/sshcommand.h"

#include "core/ssh/sshhostconfig.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <functional>
#include <memory>

class EventBus;
class QProcess;

struct SshFsMount {
    QString mountPoint;
    QString remotePath;
    QString authority;
    bool running = false;
};

struct SshFsMountResult {
    bool ok = false;
    SshFsMount mount;
    QString errorCode;
    QString message;
};
Q_DECLARE_METATYPE(SshFsMountResult)

// Remote folders on local folders through the external sshfs program. Mount
// and unmount return at once: sshfs is watched through its signals for a
// moment before a mount counts, and an unmount stops sshfs and runs
// fusermount the same way; only the destructor waits for its children.
// The points a program may have mounted are written down while it runs, so
// that the next start finds the mounts of one that crashed (sshfs outlives
// it) and unmounts them; a point something is mounted at is refused.
class SshFsMountService final : public QObject {
    Q_OBJECT
public:
    explicit SshFsMountService(EventBus *bus, QObject *parent = nullptr);
    ~SshFsMountService() override;

    [[nodiscard]] static QStringList candidateBinaries();
    // The same over a given probe, form and VORLEX_SSHFS_BINARY value: on
    // Windows SSHFS-Win's fixed places come before the search path.
    [[nodiscard]] static QStringList candidateBinaries(const ProgramProbe &probe, ProgramForm form,
                                                       const QString &configured);
    [[nodiscard]] static QString findSshfsBinary();
    [[nodiscard]] static bool isAvailable();
    // The sshfs arguments for a target, a remote path and a mount point.
    [[nodiscard]] static QStringList buildArgs(const SshHostConfig &target, const QString &remotePath,
                                               const QString &mountPoint, bool acceptNewHostKey);

    // Starts a mount; its result comes by mountFinished with the returned id,
    // also for a request refused at once.
    quint64 mountAsync(const SshHostConfig &target, const QString &remotePath, const QString &mountPoint,
                       bool acceptNewHostKey);
    // False when nothing is mounted there. The mount leaves the list at once;
    // "ssh.sshfs.unmounted" and changed() follow once fusermount is done.
    bool unmount(const QString &mountPoint);
    void unmountAll();
    [[nodiscard]] QList<SshFsMount> mounts() const;
    [[nodiscard]] bool hasMounts() const { return !m_entries.isEmpty(); }
    // A mount is being tried, an unmount is still running, or the mounts of
    // an earlier run are still being cleared.
    [[nodiscard]] bool isBusy() const { return !m_pending.isEmpty() || !m_closing.isEmpty() || m_sweeping; }
    // How long sshfs must keep running before a mount counts; a test that
    // holds sshfs back sets it past its own waits.
    void setHoldForTesting(int ms) { m_holdMs = ms; }

signals:
    void mountFinished(quint64 id, const SshFsMountResult &result);
    void changed();

private:
    struct Entry {
        SshFsMount mount;
        QProcess *process = nullptr;
        quint64 id = 0;
        // The point as written down (links resolved); empty until it is.
        QString recordedPoint;
    };
    struct Record;
    struct Prepared;
    void startSshfs(quint64 id, const Prepared &prepared, const QString &sshfs, const SshHostConfig &target,
                    bool acceptNewHostKey);
    void forget(const QString &recordedPoint);
    void publish(const QString &type, const QJsonObject &payload);
    void refuse(quint64 id, const SshFsMountResult &result);
    void settleMount(quint64 id, bool held);
    void close(const Entry &entry, int graceMs, const std::function<void()> &done);
    [[nodiscard]] bool pointInUse(const QString &cleanPoint) const;

    EventBus *m_bus = nullptr;
    int m_holdMs;
    QList<Entry> m_entries;
    QList<Entry> m_pending;
    QStringList m_closing;
    quint64 m_lastId = 0;
    bool m_sweeping = false;
    // Touched only by the jobs of m_diskPool, one at a time.
    std::shared_ptr<Record> m_record;
    // One thread: the record's writes and the checks before a mount happen
    // in the order they were asked for. Declared last, gone first.
    QThreadPool m_diskPool;
};
