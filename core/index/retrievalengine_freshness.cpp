/*
 * Decides whether indexed files and kept folder listings still match the disk. Reads leave a stamp
 * per file, and a pool check compares those stamps with the disk and notes each difference as a
 * pending change. When that check ends with every stamped folder watched, the watches are trusted,
 * and their count of entries serves as an epoch under which a search walk or a list of skipped
 * folders can be reused. Trust ends on a lost event, a changed root or a revocation, and
 * m_armSerial turns away results begun before the revocation. m_stateLock guards the trust data
 * and what is kept under it, m_lock the stamps.
 */
#include "core/index/retrievalengine.h"

#include "core/app/filebackendpaths.h"

#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QReadLocker>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#endif

// ---- Freshness ------------------------------------------------------------

std::optional<RetrievalEngine::FileStamp> RetrievalEngine::localStamp(const QString &absPath)
{
#ifdef Q_OS_LINUX
    struct stat st {};
    if (::stat(nameBytesOf(absPath).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // Times are whole nanoseconds: 5 s and 20 ns become 5000000020. The link flag is set when the
    // file has more than one name.
    return FileStamp{absPath, qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     st.st_nlink > 1, quint64(st.st_ino),
                     qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
#else
    const QFileInfo info(absPath);
    if (!info.isFile())
        return std::nullopt;
    // Milliseconds are scaled to the unit of the other branch, so 1234 ms becomes 1234000000. The
    // link flag, inode and change time keep their defaults here.
    return FileStamp{absPath, info.size(), info.lastModified().toMSecsSinceEpoch() * 1000000};
#endif
}

std::optional<RetrievalEngine::FileStamp> RetrievalEngine::stampOf(const QString &absPath) const
{
    WorkspaceService *workspace = m_workspace.load();
    const std::shared_ptr<IFileBackend> backend = workspace ? workspace->sharedFileBackend() : nullptr;
    // A remote path gets no stamp, since a local stat would describe a file of this machine. With
    // no workspace or no backend the path is taken as local.
    return backend && backend->isRemote() ? std::nullopt : localStamp(absPath);
}

// The stamp is taken before the read: a write during the read leaves it stale.
QByteArray RetrievalEngine::readStampedLocked(const QString &indexPath, const QString &absPath)
{
    const std::optional<FileStamp> stamp = stampOf(absPath);
    const QByteArray bytes = readWorkspaceFile(absPath, kMaxFileBytes);
    // Without a new stamp the old one must go too, or it would vouch for bytes other than those
    // just read.
    if (stamp)
        m_d.stamps.insert(indexPath, *stamp);
    else
        m_d.stamps.remove(indexPath);
    return bytes;
}

QSet<QString> RetrievalEngine::staleStampedPaths(const QHash<QString, FileStamp> &stamps) const
{
    QSet<QString> stale;
    auto *self = const_cast<RetrievalEngine *>(this);
    for (auto it = stamps.cbegin(); it != stamps.cend(); ++it) {
        // A file that is gone or no longer regular gives nullopt, which never equals a held stamp,
        // so it counts as stale as well.
        if (localStamp(it->absPath) != std::optional<FileStamp>(*it)) {
            stale.insert(it.key());
            self->notePendingAnyThread(it->absPath);
        }
    }
    return stale;
}

void RetrievalEngine::notePendingAnyThread(const QString &absPath)
{
    // From another thread the path is put in m_pendingChanges here, before noteFileChanged is
    // called. Paths whose relative form starts with ".." are left out of that set.
    if (QThread::currentThread() != thread()) {
        WorkspaceService *workspace = m_workspace.load();
        if (workspace && workspace->isOpen() && !relFromAbs(absPath).startsWith(QLatin1String(".."))) {
            QMutexLocker state(&m_stateLock);
            m_pendingChanges.insert(absPath);
        }
    }
    noteFileChanged(absPath);
}

void RetrievalEngine::revokeWatchTrust()
{
    QMutexLocker state(&m_stateLock);
    // Work begun under the old serial is refused when it ends: a check started with 4 finds 5 and
    // grants no trust, and a walk listed under 4 is not kept.
    ++m_armSerial;
    m_watchTrusted.store(false);
    m_searchWalk.reset();
    m_unwatchedWalkFolders.clear();
    m_skippedFolders.reset();
}

// Device and inode of each root: a root moved away with a folder put in its
// place keeps no watch of the new one.
QByteArray RetrievalEngine::rootIdentity() const
{
    WorkspaceService *workspace = m_workspace.load();
    if (!workspace || !workspace->isOpen())
        return {};
    QByteArray out;
    for (const QString &root : workspace->allRoots()) {
#ifdef Q_OS_LINUX
        struct stat st {};
        // One root that cannot be read empties the whole identity, and checkStampsOnPool grants no
        // trust on an empty one.
        if (::stat(nameBytesOf(root).constData(), &st) != 0)
            return {};
        // Device 8 with inode 42 gives "8:42/"; the separators keep the numbers of neighbouring
        // roots apart.
        out += QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino)) + '/';
#else
        out += nameBytesOf(root) + '/';
#endif
    }
    return out;
}

// Files read by a walk before their folder was watched may have been written
// unseen in between. After the check, a write is seen by the watches alone,
// unless a folder of a stamped file is not watched.
void RetrievalEngine::checkStampsOnPool(int serial, bool armFailed)
{
    // The losses are counted before any stamp is compared, so an event lost during the check makes
    // the later count differ and trustedWatchEpoch refuses.
    const quint64 losses = m_writeWatcher.sync().losses;
    m_lossesAtCheck = losses;
    (void)QtConcurrent::run(&m_rebuildPool, [this, serial, armFailed, losses] {
        QHash<QString, FileStamp> stamps;
        {
            QReadLocker lock(&m_lock);
            // Copied so that the stats of all files run without holding m_lock.
            stamps = m_d.stamps;
        }
        (void)staleStampedPaths(stamps);
        // Stale files do not stand in the way of trust, as they are already noted as changes; only
        // a failed arming or an unwatched folder does.
        bool covered = !armFailed;
        QSet<QString> dirs;
        for (auto it = stamps.cbegin(); covered && it != stamps.cend(); ++it) {
            // "/w/src/a.cpp" gives "/w/src", and the set spares asking the watcher twice about one
            // folder.
            const QString dir = it->absPath.left(it->absPath.lastIndexOf(QLatin1Char('/')));
            if (!dirs.contains(dir)) {
                covered = m_writeWatcher.watches(dir);
                dirs.insert(dir);
            }
        }
        const QByteArray roots = rootIdentity();
        QMutexLocker state(&m_stateLock);
        // The serial is compared and trust set under one hold of the lock that revokeWatchTrust
        // takes. A revocation thus comes either before, and the serial differs, or after, and
        // clears the flag.
        if (covered && !roots.isEmpty() && m_armSerial.load() == serial) {
            m_trustLosses = losses;
            m_trustRoots = roots;
            m_watchTrusted.store(true);
        }
    });
}

std::optional<quint64> RetrievalEngine::trustedWatchEpoch() const
{
    if (!m_watchTrusted.load())
        return std::nullopt;
    const CloseWriteWatcher::Counts counts = m_writeWatcher.sync();
    const QByteArray roots = rootIdentity();
    QMutexLocker state(&m_stateLock);
    // Trust is looked at again because it may have been revoked while the watcher synced and the
    // roots were read.
    if (!m_watchTrusted.load() || counts.losses != m_trustLosses || roots != m_trustRoots)
        return std::nullopt;
    return counts.entries;
}

std::shared_ptr<const RetrievalEngine::SearchWalk> RetrievalEngine::searchWalk(const QString &key, quint64 epoch) const
{
    QMutexLocker state(&m_stateLock);
    if (m_searchWalk && m_searchWalk->key == key && m_searchWalk->epoch == epoch)
        return m_searchWalk;
    return {};
}

// Unlike searchWalk, this also returns a walk of another epoch, whose own epoch can be passed to
// foldersChangedSince.
std::shared_ptr<const RetrievalEngine::SearchWalk> RetrievalEngine::searchWalkToUpdate(const QString &key) const
{
    QMutexLocker state(&m_stateLock);
    if (m_searchWalk && m_searchWalk->key == key)
        return m_searchWalk;
    return {};
}

void RetrievalEngine::keepSearchWalk(std::shared_ptr<const SearchWalk> walk, const QStringList &dirs) const
{
    // A single unwatched folder rules out the whole walk: a change there would not raise the
    // epoch, and the walk would go on being served.
    for (const QString &dir : dirs) {
        if (!m_writeWatcher.watches(dir))
            return;
    }
    QMutexLocker state(&m_stateLock);
    // Watches set while it listed may have come after a folder was listed,
    // and a file made in between is in no count.
    if (m_watchTrusted.load() && walk->armSerial == m_armSerial.load()
        && (!m_searchWalk || m_searchWalk->key != walk->key || m_searchWalk->epoch <= walk->epoch))
        m_searchWalk = std::move(walk);
}

void RetrievalEngine::noteUnwatchedWalkFolder(const QString &key, int armSerial, quint64 epoch,
                                              const QString &folder) const
{
    // Few keys are searched between two changes; past these the oldest goes.
    constexpr qsizetype kMostNoted = 16;
    QMutexLocker state(&m_stateLock);
    if (armSerial != m_armSerial.load())
        return;
    // Those of another key, or of a count or arming gone by, are of no more use.
    m_unwatchedWalkFolders.removeIf([&](const UnwatchedWalkFolder &noted) {
        // Dropping the key's earlier note leaves at most one per key, which searchWalkUnkeepable
        // relies on when it takes the first match.
        return noted.key == key || noted.armSerial != armSerial || noted.epoch < epoch;
    });
    if (m_unwatchedWalkFolders.size() >= kMostNoted)
        m_unwatchedWalkFolders.removeFirst();
    m_unwatchedWalkFolders.append(UnwatchedWalkFolder{key, armSerial, epoch, folder});
}

// True means that keeping a walk for this key and epoch failed on a folder that is still not
// watched. Once the folder is watched the answer is false, so keeping can be tried again.
bool RetrievalEngine::searchWalkUnkeepable(const QString &key, quint64 epoch) const
{
    QString folder;
    {
        QMutexLocker state(&m_stateLock);
        const auto noted = std::find_if(m_unwatchedWalkFolders.cbegin(), m_unwatchedWalkFolders.cend(),
                                        [&](const UnwatchedWalkFolder &each) { return each.key == key; });
        if (noted == m_unwatchedWalkFolders.cend() || noted->armSerial != m_armSerial.load() || noted->epoch != epoch)
            return false;
        // Copied out so that the watcher is asked after m_stateLock is released.
        folder = noted->folder;
    }
    return !m_writeWatcher.watches(folder);
}

std::optional<QSet<QString>> RetrievalEngine::foldersChangedSince(quint64 epoch) const
{
    return m_writeWatcher.foldersChangedSince(epoch);
}

bool RetrievalEngine::writeWatches(const QString &dir) const
{
    return m_writeWatcher.watches(dir);
}

std::optional<QStringList> RetrievalEngine::skippedFolders(const QString &key, quint64 epoch) const
{
    QMutexLocker state(&m_stateLock);
    // A kept empty list is an answer of its own; nullopt says that nothing is kept for this key
    // and epoch.
    if (m_skippedFolders && m_skippedFolders->key == key && m_skippedFolders->epoch == epoch)
        return m_skippedFolders->folders;
    return std::nullopt;
}

std::optional<RetrievalEngine::SkippedFolders> RetrievalEngine::skippedFoldersToUpdate(const QString &key) const
{
    QMutexLocker state(&m_stateLock);
    if (m_skippedFolders && m_skippedFolders->key == key)
        return m_skippedFolders;
    return std::nullopt;
}

void RetrievalEngine::keepSkippedFolders(SkippedFolders kept) const
{
    for (auto it = kept.subfolders.cbegin(); it != kept.subfolders.cend(); ++it) {
        if (!m_writeWatcher.watches(it.key()))
            return;
    }
    // Listed while an entry changed: the change's count is past `epoch`, so
    // the next query lists the folder changed again.
    QMutexLocker state(&m_stateLock);
    // With epoch 12 kept, a late result of epoch 11 for the same key is dropped, while 12, 13 or
    // another key replaces it.
    if (m_watchTrusted.load() && kept.armSerial == m_armSerial.load()
        && (!m_skippedFolders || m_skippedFolders->key != kept.key || m_skippedFolders->epoch <= kept.epoch))
        m_skippedFolders = std::move(kept);
}
