#include "core/index/retrievalengine.h"

#include "core/prefs/prefruntime.h"
#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"
#include "core/index/indexstorage.h"
#include "core/workspace/filetreewalk.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QWriteLocker>
#include <QtConcurrent/QtConcurrentRun>

#include <mutex>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#endif

namespace {
QString normalizedWatchPath(const QString &path)
{
    return QDir::fromNativeSeparators(QDir::cleanPath(path));
}

// A link's target outside the root, judged as the tree walk judges it.
bool linkTargetOutside(const QString &canonicalTarget, const QString &root)
{
    const QString cleanedRoot = QDir::cleanPath(root);
    if (filePathInsideRoot(canonicalTarget, cleanedRoot))
        return false;
    const QString canonicalRoot = QFileInfo(cleanedRoot).canonicalFilePath();
    return canonicalRoot.isEmpty() || !filePathInsideRoot(canonicalTarget, canonicalRoot);
}

// By the folder's own bytes: QFileInfo would look at another name.
bool isLocalFolder(const QString &dir)
{
#ifdef Q_OS_LINUX
    struct stat st {};
    return ::stat(nameBytesOf(dir).constData(), &st) == 0 && S_ISDIR(st.st_mode);
#else
    return QFileInfo(dir).isDir();
#endif
}
} // namespace

void RetrievalEngine::onWatchDirectoryChanged(const QString &path)
{
    noteFileChanged(path);
}

void RetrievalEngine::onWatchFileChanged(const QString &path)
{
    noteFileChanged(path);
}

// Only names the index could hold: a write to anything else (a log, a save's
// temporary file, the index's own files) would only churn the batch.
// Any thread: a query drains the watch where it runs.
void RetrievalEngine::onWatchFileWritten(const QString &path)
{
    if (CodebaseIndex::isIndexableFile(path))
        notePendingAnyThread(path);
}

void RetrievalEngine::noteFileChanged(const QString &absPath)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, absPath] { noteFileChanged(absPath); }, Qt::QueuedConnection);
        return;
    }
    WorkspaceService *workspace = m_workspace.load();
    if (!workspace || !workspace->isOpen())
        return;
    const QString p = posixRel(QDir::cleanPath(absPath));
    QString tail;
    bool hasTail = false;
    const qsizetype at = p.lastIndexOf(QLatin1String("/.git/"));
    if (at >= 0) {
        tail = p.mid(at + 6);
        hasTail = true;
    } else if (p.endsWith(QLatin1String(".git/HEAD"), Qt::CaseInsensitive)) {
        tail = QStringLiteral("HEAD");
        hasTail = true;
    }
    if (hasTail
        && (tail.compare(QLatin1String("HEAD"), Qt::CaseInsensitive) == 0
            || tail.endsWith(QLatin1String("/HEAD"), Qt::CaseInsensitive)
            || tail.compare(QLatin1String("packed-refs"), Qt::CaseInsensitive) == 0
            || tail.startsWith(QLatin1String("refs/"), Qt::CaseInsensitive)
            || tail.contains(QLatin1String("/refs/"), Qt::CaseInsensitive))) {
        scheduleRebuild();
        return;
    }
    if (relFromAbs(absPath).startsWith(QLatin1String("..")))
        return;
    qsizetype pending = 0;
    bool known = false;
    {
        QMutexLocker state(&m_stateLock);
        known = m_pendingChanges.contains(absPath);
        m_pendingChanges.insert(absPath);
        pending = m_pendingChanges.size();
    }
    // A file that keeps being written (a log) would put the quiet time off
    // for good: a file already pending leaves a running timer as it is.
    if (!known || !m_debounceTimer.isActive())
        m_debounceTimer.start(pending < kBulkChanges ? kDebounceMs : kLongDebounceMs);
}

void RetrievalEngine::onWatchDebounce()
{
    qsizetype pending = 0;
    {
        QMutexLocker state(&m_stateLock);
        pending = m_pendingChanges.size();
    }
    if (pending >= kBulkChanges) {
        // The changes dropped are no longer read by a query as pending: until
        // the rebuild, each query checks every file's stamp instead, as the
        // rebuild has it do once it begins.
        revokeWatchTrust();
        {
            QMutexLocker state(&m_stateLock);
            m_pendingChanges.clear();
        }
        m_rearmWatches = true;
        scheduleRebuild();
        return;
    }
    if (rebuildRunning()) {
        m_rearmWatches = true;
        m_debounceTimer.start(kLongDebounceMs);
        return;
    }
    // Changes that arrived during a rebuild may postdate its read of the
    // file, so they are applied like any others.
    if (pending >= 1)
        startFlushOnPool();
    // A watch lost (a folder moved or removed) or refused since the last
    // check: the watches are set again, or every query checks each file.
    if (m_writeWatcher.sync().losses != m_lossesAtCheck)
        m_rearmWatches = true;
    if (m_rearmWatches) {
        m_rearmWatches = false;
        armWatches();
    }
}

void RetrievalEngine::startFlushOnPool()
{
    QFuture<void> future = QtConcurrent::run(&m_flushPool, [this] {
        flushPending();
        saveIndex();
    });
    QMutexLocker state(&m_stateLock);
    m_flushFuture = future;
}

void RetrievalEngine::flush()
{
    // Held from the try on: let go in between, a rebuild taking it would
    // have this query wait for the whole build.
    if (!m_updateLock.tryLock())
        return;
    flushPendingHeld();
    // The caller is a query: the index is written on the flush pool, never on its thread.
    if (m_saveDue.load())
        (void)QtConcurrent::run(&m_flushPool, [this] { saveIndex(); });
}

void RetrievalEngine::applyPendingOnPool()
{
    if (pendingChangeCount() == 0 || rebuildRunning())
        return;
    startFlushOnPool();
}

int RetrievalEngine::pendingChangeCount() const
{
    QMutexLocker state(&m_stateLock);
    return int(m_pendingChanges.size());
}

bool RetrievalEngine::leadsOutOfRoot(IFileBackend *backend, const QString &absPath, const FileStat &stat) const
{
    WorkspaceService *workspace = m_workspace.load();
    const QString owner = workspace ? PathGuard::owningRoot(absPath, workspace->allRoots()) : QString();
    if (owner.isEmpty())
        return true;
    if (!backend || !backend->isRemote())
        return PathGuard::crossesEscapingLink(absPath, owner, true);
    return stat.isSymlink && linkTargetOutside(stat.canonicalPath, owner);
}

// Everything is read and cut into chunks before the write lock is taken; the
// lock is held only to swap the results in, so queries wait for moments.
void RetrievalEngine::flushPending()
{
    m_updateLock.lock();
    flushPendingHeld();
}

void RetrievalEngine::flushPendingHeld()
{
    std::unique_lock<QMutex> update(m_updateLock, std::adopt_lock);
    QSet<QString> taken;
    {
        QMutexLocker state(&m_stateLock);
        taken.swap(m_pendingChanges);
        m_flushing = taken;
    }
    const auto doneFlushing = [this] {
        QMutexLocker state(&m_stateLock);
        m_flushing.clear();
    };
    WorkspaceService *workspace = m_workspace.load();
    if (taken.isEmpty() || !workspace || !workspace->isOpen()) {
        doneFlushing();
        return;
    }
    const QString root = workspace->root();
    const QStringList roots = workspace->allRoots();

    IgnoreMatcher ignore = PrefRuntime::loadWorkspaceIgnore(workspace);
    const std::shared_ptr<IFileBackend> held = workspace->sharedFileBackend();
    IFileBackend *backend = held.get();
    QList<PreparedFile> files;
    QList<PreparedDirectory> dirs;
    for (const QString &absPath : std::as_const(taken)) {
        const QString rel = indexPathOf(absPath, root, roots);
        if (rel.startsWith(QLatin1String("..")) || PathGuard::owningRoot(absPath, roots).isEmpty())
            continue;
        FileStat stat;
        if (backend) {
            stat = backend->stat(absPath);
        } else {
            const QFileInfo info(absPath);
            stat.exists = info.exists();
            stat.isFile = info.isFile();
            stat.isDir = info.isDir();
            stat.size = info.size();
        }
        if (stat.isDir) {
            if (backend && !leadsOutOfRoot(backend, absPath, stat))
                dirs.append(prepareDirectory(backend, &ignore, absPath, rel));
            continue;
        }
        if (rel.isEmpty())
            continue;
        if (stat.exists && stat.isFile && stat.size <= kMaxFileBytes && CodebaseIndex::isIndexableFile(rel)
            && !ignore.ignores(rel, false) && !leadsOutOfRoot(backend, absPath, stat)) {
            files.append(prepareFile(rel, absPath));
        } else {
            PreparedFile gone;
            gone.indexPath = rel;
            files.append(std::move(gone));
        }
    }

    struct Unshared {
        NgramIndex ngram;
        QMap<int, CodeChunk> chunks;
        LocalEmbeddings embeddings;
        QHash<QString, FileStamp> stamps;
        QHash<QString, FileStamp> skipped;
    };
    // Holds what the save shares once swapped out, let go with no lock held.
    std::optional<Unshared> unshared;

    {
        QReadLocker read(&m_lock);
        // A save still holding shared copies would have the writes below copy
        // each table whole under the write lock, every query waiting: they are
        // copied here instead. Only an update writes them, and this one holds
        // m_updateLock, so they stay as taken until swapped in.
        if (m_saveHoldsCopies.load() > 0)
            unshared = Unshared{m_d.ngram, m_d.chunks, m_d.embeddings, m_d.stamps, m_d.skipped};
    }
    if (unshared) {
        unshared->ngram.detach();
        unshared->chunks.detach();
        unshared->embeddings.detach();
        unshared->stamps.detach();
        unshared->skipped.detach();
        if (CodebaseIndex *bm25 = m_codebaseIndex.load())
            bm25->detachDocs();
    }
    std::function<void()> updateHook;
    {
        QMutexLocker state(&m_stateLock);
        updateHook = m_updateHook;
    }
    QWriteLocker lock(&m_lock);
    if (unshared) {
        std::swap(m_d.ngram, unshared->ngram);
        std::swap(m_d.chunks, unshared->chunks);
        std::swap(m_d.embeddings, unshared->embeddings);
        std::swap(m_d.stamps, unshared->stamps);
        std::swap(m_d.skipped, unshared->skipped);
    }
    m_d.ignore = std::move(ignore);
    for (PreparedFile &file : files)
        applyPreparedLocked(file);
    for (PreparedDirectory &dir : dirs)
        applyDirectoryLocked(dir);
    if (CodebaseIndex *bm25 = m_codebaseIndex.load())
        bm25->finalizeAfterIncremental();
    markSaveDueLocked();
    doneFlushing();
    if (updateHook)
        updateHook();
    lock.unlock();
    unshared.reset();
    // A folder made since the walk is watched too, so what is written in it is seen.
    QStringList newFolders;
    {
        QMutexLocker state(&m_stateLock);
        for (const PreparedDirectory &dir : std::as_const(dirs)) {
            for (const QString &folder : dir.folders) {
                const QString normal = normalizedWatchPath(folder);
                if (m_watchDirs.size() < kMaxDirectories && !m_watchDirs.contains(normal)) {
                    m_watchDirs.append(normal);
                    newFolders.append(normal);
                }
            }
        }
    }
    // Watched first, then listed: a file made in between is seen either way.
    if (!newFolders.isEmpty()) {
        QMetaObject::invokeMethod(
            this,
            [this, newFolders] {
                armWatches();
                for (const QString &folder : newFolders)
                    noteFileChanged(folder);
            },
            Qt::QueuedConnection);
    }
    update.unlock();
    emit changesApplied(int(taken.size()));
}

// The files directly in a changed folder: each indexable one re-applied,
// each indexed one that is gone removed. Sub-folders are not entered.
RetrievalEngine::PreparedDirectory RetrievalEngine::prepareDirectory(IFileBackend *backend, IgnoreMatcher *ignore,
                                                                      const QString &absDir, const QString &rel) const
{
    WorkspaceService *workspace = m_workspace.load();
    const QString owner = workspace ? PathGuard::owningRoot(absDir, workspace->allRoots()) : QString();
    ignore->ingestDirectory(backend, absDir, rel);
    PreparedDirectory dir;
    dir.prefix = rel.isEmpty() ? QString() : rel + QLatin1Char('/');
    for (const FileListEntry &entry : backend->list(absDir, {true, false})) {
        if (entry.name.isEmpty())
            continue;
        const QString child = dir.prefix + entry.name;
        if (entry.isDir && !entry.isSymlink && !entry.isHidden && !entry.name.startsWith(QLatin1Char('.'))
            && !ignore->ignoresDirectory(child) && !FileTreeWalk::hardSkipDirectoryName(entry.name))
            dir.folders.append(entry.path.isEmpty() ? fileBackendJoin(absDir, entry.name) : entry.path);
        if (!entry.isFile)
            continue;
        if (entry.isSymlink && linkTargetOutside(entry.canonicalPath, owner))
            continue;
        dir.listed.insert(child);
        if (!CodebaseIndex::isIndexableFile(child) || ignore->ignores(child, false) || entry.size > kMaxFileBytes)
            continue;
        const QString path = entry.path.isEmpty() ? fileBackendJoin(absDir, entry.name) : entry.path;
        const std::optional<FileStamp> stamp = stampOf(path);
        // A folder's event (a save through a temporary file beside the file)
        // names no file: one whose size and time are as read holds what the
        // index holds, and is not read again.
        if (stamp && unchangedSinceRead(child, *stamp))
            continue;
        m_indexReads.fetch_add(1, std::memory_order_relaxed);
        const QByteArray bytes = readWorkspaceFile(path, kMaxFileBytes);
        // An unreadable or emptied file is left as it stood; one no longer text leaves.
        if (bytes.isEmpty() || bytes.size() > kMaxFileBytes)
            continue;
        PreparedFile file = prepareBytes(child, bytes);
        file.stamp = stamp;
        dir.files.append(std::move(file));
    }
    return dir;
}

bool RetrievalEngine::unchangedSinceRead(const QString &indexPath, const FileStamp &stamp) const
{
    QReadLocker lock(&m_lock);
    if (const auto text = m_d.stamps.constFind(indexPath); text != m_d.stamps.cend())
        return *text == stamp && m_d.ngram.containsPath(indexPath);
    const auto none = m_d.skipped.constFind(indexPath);
    return none != m_d.skipped.cend() && *none == stamp;
}

void RetrievalEngine::applyDirectoryLocked(PreparedDirectory &dir)
{
    for (PreparedFile &file : dir.files)
        applyPreparedLocked(file);
    QSet<QString> indexed(m_d.pathChunks.keyBegin(), m_d.pathChunks.keyEnd());
    for (const QString &path : m_d.ngram.livePaths())
        indexed.insert(path);
    QList<PreparedFile> gone;
    for (const QString &path : std::as_const(indexed)) {
        if (path == kHistoryPath || !path.startsWith(dir.prefix) || dir.listed.contains(path))
            continue;
        if (path.indexOf(QLatin1Char('/'), dir.prefix.size()) >= 0)
            continue;
        PreparedFile file;
        file.indexPath = path;
        gone.append(std::move(file));
    }
    for (const PreparedFile &file : gone)
        removeFileLocked(file.indexPath);
}

// ---- Watching -------------------------------------------------------------

QString RetrievalEngine::gitFolder() const
{
    WorkspaceService *workspace = m_workspace.load();
    if (!workspace || !workspace->isOpen())
        return {};
    const QString root = workspace->root();
    const QString gitPath = QDir(root).filePath(QStringLiteral(".git"));
    const QFileInfo info(gitPath);
    if (info.isDir())
        return gitPath;
    const std::optional<QByteArray> bytes =
        BeneathFs::readRegularFile(-1, nameBytesOf(gitPath), IndexStorage::kMaxGitFileBytes, BeneathFs::WholeFileOnly);
    if (!bytes)
        return {};
    const qsizetype end = bytes->indexOf('\n');
    const QString line = QString::fromUtf8(end < 0 ? *bytes : bytes->left(end)).trimmed();
    if (!line.startsWith(QLatin1String("gitdir:")))
        return {};
    const QString named = line.mid(7).trimmed();
    return named.isEmpty() ? QString() : QDir::cleanPath(QDir(root).filePath(named));
}

void RetrievalEngine::armWatches()
{
    WorkspaceService *workspace = m_workspace.load();
    if (workspace && workspace->isOpen()) {
        IFileBackend *backend = workspace->fileBackend();
        if (workspace->handle().isSsh() || (backend && backend->isRemote()))
            return;
    }
    if (m_unwatchQueue.isEmpty() && m_watchQueue.isEmpty() && !m_pumpTimer.isActive()) {
        fillWatchQueues();
        pumpWatchMutations();
    } else {
        m_refillWatches = true;
    }
}

void RetrievalEngine::fillWatchQueues()
{
    revokeWatchTrust();
    m_armFailed = false;
    m_unwatchQueue.clear();
    m_watchQueue.clear();
    QStringList dirs;
    {
        QMutexLocker state(&m_stateLock);
        dirs = m_watchDirs;
    }
    QStringList wantedDirs;
    QSet<QString> wantedDirSet;
    QStringList wantedFiles;
    QSet<QString> wantedFileSet;
    for (const QString &dir : std::as_const(dirs)) {
        if (wantedDirs.size() >= kMaxDirectories)
            break;
        if (!isLocalFolder(dir))
            continue;
        const QString normal = normalizedWatchPath(dir);
        if (!wantedDirSet.contains(normal)) {
            wantedDirSet.insert(normal);
            wantedDirs.append(normal);
        }
    }
    const QString git = gitFolder();
    if (!git.isEmpty()) {
        const QString heads = QDir(git).filePath(QStringLiteral("refs/heads"));
        if (QFileInfo(heads).isDir() && !wantedDirSet.contains(normalizedWatchPath(heads))) {
            wantedDirSet.insert(normalizedWatchPath(heads));
            wantedDirs.append(normalizedWatchPath(heads));
        }
        for (const QString &name : {QStringLiteral("HEAD"), QStringLiteral("packed-refs")}) {
            const QString file = QDir(git).filePath(name);
            if (QFileInfo(file).isFile()) {
                wantedFileSet.insert(normalizedWatchPath(file));
                wantedFiles.append(normalizedWatchPath(file));
            }
        }
    }
    QSet<QString> watched;
    const QStringList current = m_watcher.directories() + m_watcher.files();
    for (const QString &path : current) {
        const QString normal = normalizedWatchPath(path);
        watched.insert(normal);
        if (!wantedDirSet.contains(normal) && !wantedFileSet.contains(normal))
            m_unwatchQueue.append(path);
    }
    // QFileSystemWatcher encodes a name lossily and would watch another
    // folder, or none: the write watch reports such a folder's entries.
    for (const QString &path : std::as_const(wantedDirs) + wantedFiles) {
        if (!watched.contains(path) && !nameHoldsRawBytes(path))
            m_watchQueue.append(path);
    }
    // The write watch is set whole at once (a watch costs microseconds), so a
    // save made just after a walk is seen, and the check of the files read
    // before their watch starts now rather than after the paced folder watch.
    for (const QString &path : m_writeWatcher.directories()) {
        if (!wantedDirSet.contains(path))
            m_writeWatcher.removeDirectory(path);
    }
    for (const QString &path : std::as_const(wantedDirs)) {
        if (!m_writeWatcher.addDirectory(path))
            m_armFailed = true;
    }
    checkStampsOnPool(m_armSerial.load(), m_armFailed);
}

void RetrievalEngine::pumpWatchMutations()
{
    if (!m_unwatchQueue.isEmpty()) {
        const QStringList batch = m_unwatchQueue.mid(0, kPumpBatch);
        m_unwatchQueue.remove(0, batch.size());
        (void)m_watcher.removePaths(batch);
        m_pumpTimer.start(kPumpIntervalMs);
        return;
    }
    if (!m_watchQueue.isEmpty()) {
        const QStringList batch = m_watchQueue.mid(0, kPumpBatch);
        m_watchQueue.remove(0, batch.size());
        (void)m_watcher.addPaths(batch);
        m_pumpTimer.start(kPumpIntervalMs);
        return;
    }
    if (m_refillWatches) {
        m_refillWatches = false;
        fillWatchQueues();
        if (!m_unwatchQueue.isEmpty() || !m_watchQueue.isEmpty())
            m_pumpTimer.start(kPumpIntervalMs);
    }
}

QStringList RetrievalEngine::watchedPaths() const
{
    return m_watcher.directories() + m_watcher.files();
}

QSet<QString> RetrievalEngine::overlayPathsLocked() const
{
    QSet<QString> result = m_d.overlayPaths;
    WorkspaceService *workspace = m_workspace.load();
    if (workspace && workspace->isOpen()) {
        const QString root = workspace->root();
        const QStringList roots = workspace->allRoots();
        QMutexLocker state(&m_stateLock);
        for (const QString &path : m_pendingChanges + m_flushing) {
            const QString rel = indexPathOf(path, root, roots);
            if (!rel.isEmpty() && !rel.startsWith(QLatin1String("..")))
                result.insert(rel);
        }
    }
    return result;
}

QSet<QString> RetrievalEngine::grepOverlayPaths() const
{
    if (!lockForQuery())
        return {};
    QSet<QString> result = overlayPathsLocked();
    m_lock.unlock();
    return result;
}

std::shared_ptr<const QSet<QString>> RetrievalEngine::sharedIndexedPaths() const
{
    QMutexLocker indexed(&m_indexedLock);
    return m_indexedPaths;
}

std::optional<RetrievalEngine::GrepNarrowing> RetrievalEngine::grepNarrowing(const QString &pattern, bool isRegex,
                                                                             qsizetype mostCandidates) const
{
    // Before the lock: writes the watch holds become pending, and read.
    // While the watches vouch for every write, only a file with another name
    // (a hard link, written where no watch of ours looks) is checked here;
    // else every stamped file is.
    const bool trusted = trustedWatchEpoch().has_value();
    if (!lockForQuery())
        return std::nullopt;
    std::optional<GrepNarrowing> result;
    QHash<QString, FileStamp> stamps;
    if (m_d.indexed && !m_d.ngram.entries().isEmpty()) {
        if (std::optional<QSet<QString>> candidates = m_d.ngram.candidatePaths(pattern, isRegex, mostCandidates)) {
            if (trusted) {
                for (auto it = m_d.stamps.cbegin(); it != m_d.stamps.cend(); ++it) {
                    if (it->linked)
                        stamps.insert(it.key(), *it);
                }
            } else {
                stamps = m_d.stamps;
            }
            GrepNarrowing narrowing;
            narrowing.readable = std::move(*candidates);
            narrowing.unsure = overlayPathsLocked();
            narrowing.readable.unite(narrowing.unsure);
            QMutexLocker indexed(&m_indexedLock);
            if (!m_indexedPaths) {
                auto paths = std::make_shared<QSet<QString>>();
                paths->reserve(m_d.ngram.entries().size());
                for (const NgramIndex::FileEntry &entry : m_d.ngram.entries()) {
                    if (!entry.removed)
                        paths->insert(entry.path);
                }
                m_indexedPaths = std::move(paths);
            }
            narrowing.indexed = m_indexedPaths;
            result = std::move(narrowing);
        }
    }
    m_lock.unlock();
    // A file written since it was read may hold text its index entry lacks:
    // it is read, not ruled out, until the change is applied.
    if (result) {
        const QSet<QString> stale = staleStampedPaths(stamps);
        result->readable.unite(stale);
        result->unsure.unite(stale);
    }
    return result;
}
