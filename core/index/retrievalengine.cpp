#include "core/index/retrievalengine.h"

#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"
#include "core/git/gitisolation.h"
#include "core/git/gitservice.h"
#include "core/index/indexstorage.h"
#include "core/prefs/prefruntime.h"
#include "core/workspace/filetreewalk.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QReadLocker>
#include <QThread>
#include <QWriteLocker>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <future>
#include <map>

#ifdef Q_OS_LINUX
#include <malloc.h>
#include <sys/stat.h>
#endif

namespace {

// Bulk index work (a build, a relaunch, a save's encoded copy) frees its
// passing data on the cores that made it, where the heap keeps it for their
// next use: an idle window would go on holding it.
void giveBackFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// A copy in a block of the calling thread's own heap.
QString ownCopy(const QString &text)
{
    // A literal has no block to copy from.
    return text.capacity() > 0 ? QString(text.constData(), text.size()) : text;
}

} // namespace

QString posixRel(const QString &path)
{
    QString out = path;
    // Only Windows separates with a backslash; elsewhere it is a name's character.
#ifdef Q_OS_WIN
    out.replace(QLatin1Char('\\'), QLatin1Char('/'));
#endif
    if (out == QLatin1String("."))
        out.clear();
    return out;
}

void RetrievalEngine::fixHeapTrimThreshold()
{
#if defined(__GLIBC__)
    (void)mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

RetrievalEngine::RetrievalEngine(QObject *parent)
    : QObject(parent)
{
    m_rebuildPool.setObjectName(QStringLiteral("RetrievalRebuildPool"));
    m_rebuildPool.setMaxThreadCount(1);
    m_flushPool.setObjectName(QStringLiteral("RetrievalFlushPool"));
    m_flushPool.setMaxThreadCount(2);
    m_fillPool.setObjectName(QStringLiteral("RetrievalFillPool"));
    m_fillPool.setMaxThreadCount(1);
    m_buildPool.setObjectName(QStringLiteral("RetrievalBuildPool"));
    m_debounceTimer.setSingleShot(true);
    m_debounceTimer.setInterval(kDebounceMs);
    connect(&m_debounceTimer, &QTimer::timeout, this, &RetrievalEngine::onWatchDebounce);
    m_pumpTimer.setSingleShot(true);
    connect(&m_pumpTimer, &QTimer::timeout, this, &RetrievalEngine::pumpWatchMutations);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &RetrievalEngine::onWatchDirectoryChanged);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &RetrievalEngine::onWatchFileChanged);
    // Direct: a query that drains the watch on its own thread finds the write pending when it reads.
    connect(&m_writeWatcher, &CloseWriteWatcher::fileWritten, this, &RetrievalEngine::onWatchFileWritten,
            Qt::DirectConnection);
    connect(&m_writeWatcher, &CloseWriteWatcher::overflowed, this, &RetrievalEngine::scheduleRebuild,
            Qt::QueuedConnection);
}

RetrievalEngine::~RetrievalEngine()
{
    ++m_generation;
    m_debounceTimer.stop();
    m_pumpTimer.stop();
    m_unwatchQueue.clear();
    m_watchQueue.clear();
    m_rebuildPool.clear();
    m_flushPool.clear();
    m_fillPool.clear();
    m_buildPool.clear();
    m_rebuildPool.waitForDone();
    m_flushPool.waitForDone();
    m_fillPool.waitForDone();
    m_buildPool.waitForDone();
}

void RetrievalEngine::setWorkspace(WorkspaceService *workspace)
{
    WorkspaceService *previous = m_workspace.load();
    if (previous == workspace)
        return;
    for (const QMetaObject::Connection &connection : std::as_const(m_workspaceConnections))
        disconnect(connection);
    m_workspaceConnections.clear();
    if (previous && previous->fileBackend())
        disconnect(previous->fileBackend(), nullptr, this, nullptr);
    m_workspace.store(workspace);
    if (workspace) {
        m_workspaceConnections.append(
            connect(workspace, &WorkspaceService::workspaceChanged, this, &RetrievalEngine::onWorkspaceChanged));
        if (IFileBackend *backend = workspace->fileBackend())
            connect(backend, &IFileBackend::entryChanged, this, &RetrievalEngine::noteFileChanged,
                    Qt::UniqueConnection);
    }
    publishIndexHint(false);
}

void RetrievalEngine::onWorkspaceChanged()
{
    QTimer::singleShot(500, this, [this] {
        WorkspaceService *workspace = m_workspace.load();
        if (workspace && workspace->isOpen())
            scheduleRebuild();
    });
    WorkspaceService *workspace = m_workspace.load();
    if (IFileBackend *backend = workspace ? workspace->fileBackend() : nullptr)
        connect(backend, &IFileBackend::entryChanged, this, &RetrievalEngine::noteFileChanged, Qt::UniqueConnection);
}

void RetrievalEngine::setCodebaseIndex(CodebaseIndex *index)
{
    m_codebaseIndex.store(index);
}

void RetrievalEngine::setGitService(GitService *git)
{
    m_gitService.store(git);
}

void RetrievalEngine::setLspManager(WorkspaceSymbolSource *source)
{
    if (m_lspManager == source)
        return;
    if (m_lspManager)
        disconnect(m_lspManager, nullptr, this, nullptr);
    m_lspManager = source;
    if (source)
        connect(source, &WorkspaceSymbolSource::statusChanged, this, &RetrievalEngine::refreshWorkspaceSymbols);
}

void RetrievalEngine::setRebuildHook(std::function<void()> hook)
{
    QMutexLocker state(&m_stateLock);
    m_rebuildHook = std::move(hook);
}

void RetrievalEngine::setSaveHook(std::function<void()> hook)
{
    QMutexLocker state(&m_stateLock);
    m_saveHook = std::move(hook);
}

// ---- Index life -----------------------------------------------------------

void RetrievalEngine::scheduleRebuild()
{
    const int generation = ++m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            if (m_generation.load() != generation)
                return;
            QFuture<void> future = QtConcurrent::run(&m_rebuildPool, [this, generation] {
                if (m_generation.load() != generation)
                    return;
                std::optional<int> ready;
                {
                    QMutexLocker update(&m_updateLock);
                    ready = rebuildAside();
                }
                saveIndex();
                if (ready)
                    emit indexReady(*ready);
                (void)QtConcurrent::run(&m_fillPool, [this, generation] { fillRestoredText(generation); });
                QMetaObject::invokeMethod(
                    this,
                    [this, generation] {
                        if (m_generation.load() != generation)
                            return;
                        m_rearmWatches = true;
                        m_debounceTimer.start(kLongDebounceMs);
                        refreshWorkspaceSymbols();
                    },
                    Qt::QueuedConnection);
            });
            QMutexLocker state(&m_stateLock);
            m_rebuildFuture = future;
        },
        Qt::QueuedConnection);
}

void RetrievalEngine::rebuild()
{
    ++m_generation;
    QFuture<void> running;
    {
        QMutexLocker state(&m_stateLock);
        running = m_rebuildFuture;
    }
    running.waitForFinished();
    std::optional<int> ready;
    {
        QMutexLocker update(&m_updateLock);
        ready = rebuildAside();
    }
    saveIndex();
    if (ready)
        emit indexReady(*ready);
    const int generation = m_generation.load();
    (void)QtConcurrent::run(&m_fillPool, [this, generation] { fillRestoredText(generation); });
    if (QThread::currentThread() == thread()) {
        armWatches();
        refreshWorkspaceSymbols();
    } else {
        QMetaObject::invokeMethod(
            this,
            [this] {
                armWatches();
                refreshWorkspaceSymbols();
            },
            Qt::QueuedConnection);
    }
}

bool RetrievalEngine::rebuildRunning() const
{
    QMutexLocker state(&m_stateLock);
    return m_rebuildFuture.isRunning();
}

std::optional<int> RetrievalEngine::rebuildLocked()
{
    m_saveDue.store(false);
    m_w->indexed = false;
    m_w->ngram.clear();
    dropIndexedPathsLocked();
    m_w->embeddings.clear();
    m_w->chunks.clear();
    m_w->pathChunks.clear();
    m_w->nextChunkId = 1;
    m_w->overlayPaths.clear();
    m_w->stamps.clear();
    m_w->skipped.clear();
    m_w->textless.clear();
    m_w->docless.clear();
    revokeWatchTrust();
    {
        QMutexLocker state(&m_stateLock);
        m_pendingChanges.clear();
        m_watchDirs.clear();
    }
    CodebaseIndex *bm25 = writeBm25();
    if (bm25)
        bm25->clearDocs();

    WorkspaceService *workspace = m_workspace.load();
    if (!workspace || !workspace->isOpen())
        return std::nullopt;
    const QString root = workspace->root();
    if (!PrefRuntime::indexingEnabled() || PrefRuntime::repoBlockedByTeamPatterns(root))
        return std::nullopt;
    m_w->ignore = PrefRuntime::loadWorkspaceIgnore(workspace);
    // Held for the whole rebuild: a backend swapped out meanwhile is deleted
    // only once this walk lets go of it.
    const std::shared_ptr<IFileBackend> held = workspace->sharedFileBackend();
    IFileBackend *backend = held.get();
    const QString key = gitHeadSha(backend, root);
    m_w->ngram.commit = key;
    const bool remote = backend && backend->isRemote();
    const QString dir = indexRoot(root, key, remote);
    // Before the index is loaded: starting git from a process holding a large
    // index costs seconds (its memory map is copied for the child).
    const QString history =
        PrefRuntime::gitHistoryIndexingEnabled() ? readGitHistory(root, backend).trimmed() : QString();
    // The files of a root in walk order, as the walk found them; read and
    // prepared a window at a time.
    struct Walked {
        QString indexPath;
        QString absPath;
        bool known = false;
        // Known as a file with no text.
        bool skip = false;
        bool escapes = false;
        // As the walk found it, for what a stored stamp does not keep.
        bool linked = false;
        quint64 inode = 0;
        std::optional<FileStamp> now = std::nullopt;
    };
    struct RootWalk {
        QList<Walked> files;
        QStringList dirs;
    };
    // A local read answers the size itself (it reads one byte past the most):
    // a stat per file in the walk would only repeat it.
    const FileTreeWalk::Options options{kMaxFiles, kMaxDirectories, true, remote};
    const QStringList roots = workspace->allRoots();
    const auto walkOne = [&](const QString &walkRoot) {
        RootWalk out;
        const QString rootName = PathGuard::rootDisplayName(walkRoot, root, roots);
        FileTreeWalk::walkEach(backend, walkRoot, &m_w->ignore, options, [&](const FileTreeWalk::Entry &entry) {
            if (entry.isDir) {
                if (out.dirs.size() < kMaxDirectories)
                    out.dirs.append(entry.absolutePath);
                return true;
            }
            if (!entry.isFile || !CodebaseIndex::isIndexableFile(entry.relativePath) || entry.size > kMaxFileBytes)
                return true;
            out.files.append({PathGuard::displayPath(rootName, entry.relativePath), entry.absolutePath});
            return true;
        });
        // The stats and link checks of every file, on every core.
        if (!remote) {
            QtConcurrent::blockingMap(&m_buildPool, out.files, [&walkRoot](Walked &file) {
                // The walk judged links when it listed; one swapped in since must not lead the read out.
                file.escapes = PathGuard::crossesEscapingLink(file.absPath, walkRoot, true);
                file.now = file.escapes ? std::nullopt : localStamp(file.absPath);
            });
        }
        return out;
    };
    // A local tree is walked and stated beside the load: neither needs what
    // is stored. A remote backend answers one call at a time.
    std::future<QList<RootWalk>> walkedAhead;
    if (!remote) {
        walkedAhead = std::async(std::launch::async, [&roots, &walkOne] {
            QList<RootWalk> all;
            for (const QString &walkRoot : roots)
                all.append(walkOne(walkRoot));
            return all;
        });
    }
    // The n-gram index is loaded on another core while the chunks are restored here.
    NgramIndex loadedNgram;
    // Its own thread, not the shared pool: the load maps over the pool itself,
    // and a pool task waiting on its own pool deadlocks on two cores.
    std::future<bool> ngramLoad = std::async(std::launch::async, [&loadedNgram, dir] { return loadedNgram.load(dir); });
    std::optional<IndexStorage::StoredState> stored;
    // In the workspace, where a pipe would hold the open for good.
    if (const std::optional<QByteArray> state = IndexStorage::readStateFile(QDir(dir).filePath(IndexStorage::kStateFile)))
        stored = IndexStorage::decodeState(*state);
    if (stored)
        restoreChunksLocked(*stored);
    const bool loaded = ngramLoad.get();
    m_w->ngram = std::move(loadedNgram);
    m_w->ngram.commit = key;
    // Chunks without their n-gram index, or an n-gram index without its
    // chunks (an older or damaged file), are built afresh.
    if (loaded != stored.has_value()) {
        m_w->ngram.clear();
        m_w->ngram.commit = key;
        m_w->embeddings.clear();
        m_w->chunks.clear();
        m_w->pathChunks.clear();
        m_w->textless.clear();
        m_w->docless.clear();
        if (CodebaseIndex *bm25Restored = writeBm25())
            bm25Restored->clearDocs();
        m_w->nextChunkId = 1;
    } else if (stored) {
        for (const IndexStorage::StoredStamp &stamp : std::as_const(stored->stamps)) {
            if (!stamp.text)
                m_w->skipped.insert(stamp.indexPath, FileStamp{stamp.absPath, stamp.size, stamp.mtimeNs});
            else if (m_w->pathChunks.contains(stamp.indexPath) && m_w->ngram.containsPath(stamp.indexPath))
                m_w->stamps.insert(stamp.indexPath, FileStamp{stamp.absPath, stamp.size, stamp.mtimeNs});
        }
    }
    // Given back on the pool: nothing below needs it, and its many small
    // blocks take long to free.
    if (stored)
        (void)QtConcurrent::run(&m_buildPool, [spent = std::make_shared<IndexStorage::StoredState>(std::move(*stored))] {});
    stored.reset();
    // The staging index is not queried until it is swapped in: the grams of
    // the files read go into its lists at once at the end, on every core.
    m_w->ngram.setDeferred(true);
    // Nothing stored, a file read or one dropped: the index is stored again.
    bool changed = !loaded || m_w->ngram.fileCount() == 0;
    int reads = 0;

    QSet<QString> seen;
    // The files with no text this walk met, as stamped now.
    QHash<QString, FileStamp> skipped;
    QStringList watchDirs;
    int count = 0;
    QList<RootWalk> ahead = walkedAhead.valid() ? walkedAhead.get() : QList<RootWalk>();
    for (qsizetype r = 0; r < roots.size(); ++r) {
        const QString &walkRoot = roots.at(r);
        if (count >= kMaxFiles)
            break;
        if (watchDirs.size() < kMaxDirectories)
            watchDirs.append(walkRoot);
        RootWalk taken = remote ? walkOne(walkRoot) : std::move(ahead[r]);
        for (const QString &folder : std::as_const(taken.dirs)) {
            if (watchDirs.size() < kMaxDirectories)
                watchDirs.append(folder);
        }
        QList<Walked> &walked = taken.files;
        if (!remote) {
            for (Walked &file : walked) {
                // A file with the size and time it had when it was read holds what the index holds.
                const FileStamp *known = nullptr;
                if (const auto text = m_w->stamps.constFind(file.indexPath); text != m_w->stamps.cend()) {
                    known = &*text;
                } else if (const auto none = m_w->skipped.constFind(file.indexPath); none != m_w->skipped.cend()) {
                    known = &*none;
                    file.skip = true;
                }
                file.linked = file.now && file.now->linked;
                file.inode = file.now ? file.now->inode : 0;
                file.known = !file.escapes && known && known->mtimeNs >= 0 && known->absPath == file.absPath
                    && file.now == std::optional<FileStamp>(*known);
                file.skip = file.skip && file.known;
            }
            walked.removeIf([](const Walked &file) { return file.escapes; });
        }
        // Each file is read, cut and embedded on every core, a window at a
        // time, the next window while this one is applied in walk order.
        constexpr qsizetype kWindow = 256;
        struct Window {
            qsizetype from = 0;
            QList<PreparedFile> prepared;
            QList<qsizetype> toRead;
            QFuture<void> done;
        };
        const auto startWindow = [&](qsizetype from) {
            auto window = std::make_unique<Window>();
            window->from = from;
            const qsizetype to = std::min(walked.size(), from + kWindow);
            window->prepared.resize(to - from);
            for (qsizetype i = from; i < to; ++i) {
                if (!walked.at(i).known)
                    window->toRead.append(i - from);
            }
            Window *w = window.get();
            const auto prepare = [this, w, &walked](qsizetype slot) {
                const Walked &file = walked.at(w->from + slot);
                w->prepared[slot] = prepareFile(file.indexPath, file.absPath);
            };
            // A remote backend answers one call at a time.
            if (remote)
                std::for_each(w->toRead.cbegin(), w->toRead.cend(), prepare);
            else
                w->done = QtConcurrent::map(&m_buildPool, w->toRead, prepare);
            return window;
        };
        std::unique_ptr<Window> next = walked.isEmpty() ? nullptr : startWindow(0);
        while (next && count < kMaxFiles) {
            std::unique_ptr<Window> window = std::move(next);
            window->done.waitForFinished();
            const qsizetype from = window->from;
            const qsizetype to = std::min(walked.size(), from + kWindow);
            QList<PreparedFile> &prepared = window->prepared;
            if (to < walked.size())
                next = startWindow(to);
            for (qsizetype i = from; i < to && count < kMaxFiles; ++i) {
                const Walked &entry = walked.at(i);
                // A file with no text leaves the file cap to text ones.
                if (entry.skip) {
                    skipped.insert(entry.indexPath, m_w->skipped.value(entry.indexPath));
                    continue;
                }
                if (!entry.known) {
                    PreparedFile &file = prepared[i - from];
                    ++reads;
                    // Only what the index holds is stored again: a binary file read at every
                    // relaunch must not make each relaunch write the whole index.
                    const auto before = m_w->stamps.constFind(entry.indexPath);
                    if (before == m_w->stamps.cend() || !file.stamp || !(*before == *file.stamp))
                        changed = changed || !file.remove || m_w->pathChunks.contains(entry.indexPath);
                    // Binary files leave the file cap to text ones.
                    if (file.remove) {
                        if (m_w->pathChunks.contains(entry.indexPath) || m_w->ngram.containsPath(entry.indexPath)) {
                            removeFileLocked(entry.indexPath);
                            changed = true;
                        }
                        m_w->stamps.remove(entry.indexPath);
                        if (file.stamp)
                            skipped.insert(entry.indexPath, *file.stamp);
                        continue;
                    }
                    if (file.stamp)
                        m_w->stamps.insert(entry.indexPath, *file.stamp);
                    else
                        m_w->stamps.remove(entry.indexPath);
                    changed = applyReadLocked(file) || changed;
                    // Applied in turn, so the tree's text is never held at once.
                    if (!remote)
                        dropChunkTextLocked(entry.indexPath);
                } else if (const auto stamp = m_w->stamps.find(entry.indexPath); stamp != m_w->stamps.end()) {
                    // A stored stamp does not say how many names its file has, nor which file it is.
                    stamp->linked = entry.linked;
                    stamp->inode = entry.inode;
                }
                seen.insert(entry.indexPath);
                ++count;
                if (count % kProgressEvery == 0)
                    emit indexProgress(count, kMaxFiles);
            }
            // What the index did not keep of the window is freed where it was made (see applyPreparedLocked).
            if (!remote)
                (void)QtConcurrent::run(&m_buildPool, [spent = std::shared_ptr<Window>(window.release())] {});
        }
        // Past the file cap the window read ahead is not applied.
        if (next)
            next->done.waitForFinished();
    }
    m_rebuildReads.store(reads);
    // Once stored, a file with no text is not read again while it stays as it is.
    if (!remote) {
        changed = changed || skipped != m_w->skipped;
        m_w->skipped = std::move(skipped);
    }
    {
        QMutexLocker state(&m_stateLock);
        m_watchDirs = watchDirs;
    }
    std::function<void()> hook;
    {
        QMutexLocker state(&m_stateLock);
        hook = m_rebuildHook;
    }
    if (hook)
        hook();

    const QStringList known = m_w->pathChunks.keys();
    for (const QString &path : known) {
        if (!seen.contains(path) && path != kHistoryPath) {
            removeFileLocked(path);
            changed = true;
        }
    }
    // Paths the stored n-gram index knew but the stored chunks did not.
    for (const QString &path : m_w->ngram.livePaths()) {
        if (!seen.contains(path) && path != kHistoryPath) {
            removeFileLocked(path);
            changed = true;
        }
    }

    if (!history.isEmpty()) {
        changed = applyFileLocked(kHistoryPath, history.toUtf8(), false) || changed;
        seen.insert(kHistoryPath);
    }
    if (!seen.contains(kHistoryPath) && m_w->pathChunks.contains(kHistoryPath)) {
        removeFileLocked(kHistoryPath);
        changed = true;
    }

    m_w->ngram.commitDeferred(&m_buildPool);
    m_stagedSaveDue = changed;
    m_w->overlayPaths.clear();
    m_w->indexed = m_w->ngram.fileCount() > 0 || !m_w->chunks.isEmpty();
    if (bm25)
        bm25->finalizeAfterIncremental();
    return m_w->ngram.fileCount();
}

// Queries go on answering from the index before until the new one is swapped in.
std::optional<int> RetrievalEngine::rebuildAside()
{
    IndexData staging;
    CodebaseIndex *bm25 = m_codebaseIndex.load();
    CodebaseIndex stagingBm25(nullptr);
    m_w = &staging;
    m_stagingBm25 = bm25 ? &stagingBm25 : nullptr;
    m_stagedSaveDue = false;
    const std::optional<int> ready = rebuildLocked();
    m_w = &m_d;
    m_stagingBm25 = nullptr;
    {
        QWriteLocker lock(&m_lock);
        std::swap(m_d, staging);
        if (bm25)
            bm25->takeDocs(stagingBm25);
        dropIndexedPathsLocked();
        if (m_stagedSaveDue)
            markSaveDueLocked();
        publishIndexHint(m_d.indexed);
    }
    // The index before is freed here, with no lock held.
    staging = IndexData();
    stagingBm25.clearDocs();
    // The build's threads end here, and their heaps' caches of freed blocks
    // with them: only then is all it freed given back.
    m_buildPool.waitForDone();
    giveBackFreedMemory();
    return ready;
}

QString RetrievalEngine::readGitHistory(const QString &root, IFileBackend *backend) const
{
    const QStringList args{QStringLiteral("log"), QStringLiteral("-n"),
                           PrefRuntime::includeCommitsWithFiles() ? QStringLiteral("80") : QStringLiteral("30"),
                           QStringLiteral("--pretty=format:%h %s")};
    GitService *git = m_gitService.load();
    if (git && (git->hasRemoteEndpoint() || (backend && backend->isRemote()))) {
        const GitRunResult run = git->runSync(args, kGitTimeoutMs);
        return run.ok ? run.stdoutText : QString();
    }
    if (backend && backend->isRemote())
        return {};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (GitIsolation::prepare(root, args, &env, kGitTimeoutMs) != GitIsolation::Readiness::Ready)
        return {};
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(root);
    process.start(QStringLiteral("git"), GitIsolation::withoutDiffPrograms(args));
    if (!process.waitForStarted(kGitTimeoutMs)) {
        process.kill();
        return {};
    }
    if (!process.waitForFinished(kGitTimeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return {};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

bool RetrievalEngine::applyFileLocked(const QString &indexPath, const QByteArray &bytes, bool force)
{
    if (!CodebaseIndex::isTextContent(bytes)) {
        removeFileLocked(indexPath);
        return true;
    }
    if (!force && m_w->pathChunks.contains(indexPath)) {
        const QString text = QString::fromUtf8(bytes);
        const quint64 hash = NgramIndex::hashText(text);
        // Restored chunks get their text from these bytes when they are the same, and keep their ids.
        if (m_w->ngram.contentHashOf(indexPath) == hash
            && (!m_w->textless.contains(indexPath) || giveTextLocked(indexPath, bytes)))
            return false;
    }
    PreparedFile file = prepareBytes(indexPath, bytes);
    // The caller's read left the stamp; the apply would drop it otherwise.
    if (const auto stamp = m_w->stamps.constFind(indexPath); stamp != m_w->stamps.cend())
        file.stamp = *stamp;
    applyPreparedLocked(file);
    return true;
}

bool RetrievalEngine::applyReadLocked(PreparedFile &file)
{
    // The same text keeps its chunks and their ids; restored ones get their text from it.
    if (m_w->pathChunks.contains(file.indexPath) && m_w->ngram.contentHashOf(file.indexPath) == file.hash
        && (!m_w->textless.contains(file.indexPath) || giveTextLocked(file.indexPath, file.bytes)))
        return false;
    applyPreparedLocked(file);
    return true;
}

bool RetrievalEngine::attachBytes(const QList<CodeChunk *> &chunks, const QByteArray &bytes)
{
    QList<qsizetype> starts{0};
    for (qsizetype at = bytes.indexOf('\n'); at >= 0; at = bytes.indexOf('\n', at + 1))
        starts.append(at + 1);
    const qsizetype lines = starts.size();
    for (const CodeChunk *chunk : chunks) {
        if (chunk->startLine < 1 || chunk->endLine > lines || chunk->endLine < chunk->startLine)
            return false;
    }
    // Lines end at a newline byte, which no multibyte sequence holds: each
    // range decodes as its lines do within the whole text.
    for (CodeChunk *chunk : chunks) {
        const qsizetype from = starts.at(chunk->startLine - 1);
        const qsizetype to = chunk->endLine < lines ? starts.at(chunk->endLine) - 1 : bytes.size();
        chunk->utf8 = bytes;
        chunk->utf8From = from;
        chunk->utf8Size = to - from;
    }
    return true;
}

std::optional<QList<quint32>> RetrievalEngine::heldGramsLocked(const QString &indexPath) const
{
    // With every file's grams kept, the n-gram index drops a file's own list itself.
    if (m_w->ngram.fileGramsKnown())
        return std::nullopt;
    const quint64 hash = m_w->ngram.contentHashOf(indexPath);
    const QList<int> ids = m_w->pathChunks.value(indexPath);
    if (hash == 0)
        return std::nullopt;
    const auto chunk = ids.isEmpty() ? m_w->chunks.cend() : m_w->chunks.constFind(ids.first());
    if (chunk != m_w->chunks.cend() && !chunk->utf8.isEmpty()) {
        const QString text = QString::fromUtf8(chunk->utf8);
        if (NgramIndex::hashText(text) == hash)
            return NgramIndex::ngramsOf(text);
    }
    return m_w->ngram.gramsOfFile(indexPath);
}

RetrievalEngine::PreparedFile RetrievalEngine::prepareBytes(const QString &indexPath, const QByteArray &bytes)
{
    PreparedFile file;
    file.indexPath = indexPath;
    if (bytes.isEmpty() || bytes.size() > kMaxFileBytes || !CodebaseIndex::isTextContent(bytes))
        return file;
    file.remove = false;
    // A read leaves room for the largest file; the chunks hold these bytes.
    file.bytes = bytes;
    file.bytes.squeeze();
    const QString text = QString::fromUtf8(file.bytes);
    file.hash = NgramIndex::hashText(text);
    file.grams = NgramIndex::ngramsOf(text);
    file.chunks = CodeChunker::chunkFile(indexPath, text);
    file.vectors.reserve(file.chunks.size());
    file.docs.reserve(file.chunks.size());
    QList<CodeChunk *> chunks;
    for (CodeChunk &chunk : file.chunks) {
        file.vectors.append(LocalEmbeddings::embedChunk(chunk));
        chunks.append(&chunk);
    }
    if (!attachBytes(chunks, file.bytes)) {
        for (CodeChunk &chunk : file.chunks)
            chunk.utf8 = compactUtf8(chunk.text);
    }
    // The documents' snippets share the bytes the chunks hold.
    for (CodeChunk &chunk : file.chunks) {
        file.docs.append(CodebaseIndex::docFor(chunk));
        chunk.text = QString();
    }
    return file;
}

// The stamp is taken before the read: a write during the read leaves it stale.
RetrievalEngine::PreparedFile RetrievalEngine::prepareFile(const QString &indexPath, const QString &absPath) const
{
    const std::optional<FileStamp> stamp = stampOf(absPath);
    m_indexReads.fetch_add(1, std::memory_order_relaxed);
    PreparedFile file = prepareBytes(indexPath, readWorkspaceFile(absPath, kMaxFileBytes));
    file.stamp = stamp;
    return file;
}

void RetrievalEngine::applyPreparedLocked(PreparedFile &file)
{
    const QString &indexPath = file.indexPath;
    if (file.remove) {
        removeFileLocked(indexPath, file.held);
        return;
    }
    if (file.stamp)
        m_w->stamps.insert(indexPath, *file.stamp);
    else
        m_w->stamps.remove(indexPath);
    // A file of a folder no watch covers (made since the watches were set) may change unseen.
    if (file.stamp && m_watchTrusted.load()
        && !m_writeWatcher.watches(file.stamp->absPath.left(file.stamp->absPath.lastIndexOf(QLatin1Char('/'))))) {
        revokeWatchTrust();
        QMetaObject::invokeMethod(this, [this] { armWatches(); }, Qt::QueuedConnection);
    }
    const std::optional<QList<quint32>> held = file.held ? file.held : heldGramsLocked(indexPath);
    m_w->textless.remove(indexPath);
    m_w->docless.remove(indexPath);
    m_w->skipped.remove(indexPath);
    CodebaseIndex *bm25 = writeBm25();
    const QList<int> old = m_w->pathChunks.take(indexPath);
    for (const int id : old) {
        m_w->embeddings.removeChunk(id);
        m_w->chunks.remove(id);
        if (bm25)
            bm25->removeChunk(id);
    }
    if (!m_w->ngram.containsPath(indexPath))
        dropIndexedPathsLocked();
    // What the index keeps of a file prepared on another core is copied
    // here, and the prepared file is left whole for its own core to free. A
    // small block kept in that core's heap pins the page around it among the
    // blocks the preparing freed; and this thread's cache of freed blocks
    // would hand that heap's blocks to the copies if it freed them here.
    m_w->ngram.upsertGrams(indexPath, file.hash, QList<quint32>(file.grams.cbegin(), file.grams.cend()),
                           held ? &*held : nullptr);
    QList<int> ids;
    ids.reserve(file.chunks.size());
    for (qsizetype i = 0; i < file.chunks.size(); ++i) {
        const int id = m_w->nextChunkId++;
        CodeChunk chunk = file.chunks.at(i);
        chunk.symbol = ownCopy(chunk.symbol);
        chunk.kind = ownCopy(chunk.kind);
        chunk.language = ownCopy(chunk.language);
        m_w->chunks.insert(id, chunk);
        m_w->embeddings.upsertVector(id, file.vectors.at(i));
        if (bm25 && i < file.docs.size()) {
            CodebaseIndex::Doc doc = file.docs.at(i);
            doc.symbol = chunk.symbol;
            doc.kind = chunk.kind;
            bm25->upsertDoc(id, std::move(doc));
        }
        ids.append(id);
    }
    m_w->pathChunks.insert(indexPath, ids);
    m_w->overlayPaths.insert(indexPath);
}

void RetrievalEngine::removeFileLocked(const QString &indexPath, const std::optional<QList<quint32>> &given)
{
    if (m_w->ngram.containsPath(indexPath))
        dropIndexedPathsLocked();
    const std::optional<QList<quint32>> held = given ? given : heldGramsLocked(indexPath);
    m_w->ngram.removeFile(indexPath, held ? &*held : nullptr);
    m_w->stamps.remove(indexPath);
    m_w->skipped.remove(indexPath);
    m_w->overlayPaths.remove(indexPath);
    m_w->textless.remove(indexPath);
    m_w->docless.remove(indexPath);
    CodebaseIndex *bm25 = writeBm25();
    const QList<int> ids = m_w->pathChunks.take(indexPath);
    for (const int id : ids) {
        m_w->embeddings.removeChunk(id);
        m_w->chunks.remove(id);
        if (bm25)
            bm25->removeChunk(id);
    }
}

QByteArray RetrievalEngine::readWorkspaceFile(const QString &absPath, qint64 maxBytes) const
{
    WorkspaceService *workspace = m_workspace.load();
    if (const std::shared_ptr<IFileBackend> backend = workspace ? workspace->sharedFileBackend() : nullptr) {
        const FileIoResult read = backend->read(absPath, 0, maxBytes + 1);
        return read.ok ? read.data : QByteArray();
    }
    QFile file(absPath);
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxBytes)
        return {};
    return file.read(maxBytes + 1);
}

std::optional<RetrievalEngine::FileStamp> RetrievalEngine::localStamp(const QString &absPath)
{
#ifdef Q_OS_LINUX
    struct stat st {};
    if (::stat(QFile::encodeName(absPath).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileStamp{absPath, qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     st.st_nlink > 1, quint64(st.st_ino)};
#else
    const QFileInfo info(absPath);
    if (!info.isFile())
        return std::nullopt;
    return FileStamp{absPath, info.size(), info.lastModified().toMSecsSinceEpoch() * 1000000};
#endif
}

std::optional<RetrievalEngine::FileStamp> RetrievalEngine::stampOf(const QString &absPath) const
{
    WorkspaceService *workspace = m_workspace.load();
    const std::shared_ptr<IFileBackend> backend = workspace ? workspace->sharedFileBackend() : nullptr;
    return backend && backend->isRemote() ? std::nullopt : localStamp(absPath);
}

// The stamp is taken before the read: a write during the read leaves it stale.
QByteArray RetrievalEngine::readStampedLocked(const QString &indexPath, const QString &absPath)
{
    const std::optional<FileStamp> stamp = stampOf(absPath);
    const QByteArray bytes = readWorkspaceFile(absPath, kMaxFileBytes);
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
        if (localStamp(it->absPath) != std::optional<FileStamp>(*it)) {
            stale.insert(it.key());
            self->notePendingAnyThread(it->absPath);
        }
    }
    return stale;
}

void RetrievalEngine::notePendingAnyThread(const QString &absPath)
{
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
    ++m_armSerial;
    m_watchTrusted.store(false);
    m_searchWalk.reset();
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
        if (::stat(QFile::encodeName(root).constData(), &st) != 0)
            return {};
        out += QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino)) + '/';
#else
        out += QFile::encodeName(root) + '/';
#endif
    }
    return out;
}

// Files read by a walk before their folder was watched may have been written
// unseen in between. After the check, a write is seen by the watches alone,
// unless a folder of a stamped file is not watched.
void RetrievalEngine::checkStampsOnPool(int serial, bool armFailed)
{
    const quint64 losses = m_writeWatcher.sync().losses;
    m_lossesAtCheck = losses;
    (void)QtConcurrent::run(&m_rebuildPool, [this, serial, armFailed, losses] {
        QHash<QString, FileStamp> stamps;
        {
            QReadLocker lock(&m_lock);
            stamps = m_d.stamps;
        }
        (void)staleStampedPaths(stamps);
        bool covered = !armFailed;
        QSet<QString> dirs;
        for (auto it = stamps.cbegin(); covered && it != stamps.cend(); ++it) {
            const QString dir = it->absPath.left(it->absPath.lastIndexOf(QLatin1Char('/')));
            if (!dirs.contains(dir)) {
                covered = m_writeWatcher.watches(dir);
                dirs.insert(dir);
            }
        }
        const QByteArray roots = rootIdentity();
        QMutexLocker state(&m_stateLock);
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

void RetrievalEngine::keepSearchWalk(std::shared_ptr<const SearchWalk> walk, const QStringList &dirs) const
{
    for (const QString &dir : dirs) {
        if (!m_writeWatcher.watches(dir))
            return;
    }
    QMutexLocker state(&m_stateLock);
    if (m_watchTrusted.load())
        m_searchWalk = std::move(walk);
}

// ---- Storage --------------------------------------------------------------

QString RetrievalEngine::indexRoot(const QString &root, const QString &key, bool remote)
{
    return IndexStorage::indexFolder(root, key, remote);
}

QString RetrievalEngine::gitHeadSha(const QString &root)
{
    return IndexStorage::headKey(root);
}

QString RetrievalEngine::gitHeadSha(IFileBackend *backend, const QString &root)
{
    return IndexStorage::headKey(backend, root);
}

void RetrievalEngine::markSaveDueLocked()
{
    WorkspaceService *workspace = m_workspace.load();
    if (!workspace || !workspace->isOpen())
        return;
    m_saveRoot = workspace->root();
    m_saveDue.store(true);
}

// A file written within the clock's coarse tick of its read may change again
// with no change to its stamp: its stamp is stored as not to be trusted.
QList<IndexStorage::StoredStamp> RetrievalEngine::storedStamps(const QHash<QString, FileStamp> &stamps,
                                                                const QHash<QString, FileStamp> &skipped)
{
    constexpr qint64 kRacyNs = 2'000'000'000;
    const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1'000'000;
    QList<IndexStorage::StoredStamp> out;
    out.reserve(stamps.size() + skipped.size());
    for (const bool text : {true, false}) {
        const QHash<QString, FileStamp> &from = text ? stamps : skipped;
        for (auto it = from.cbegin(); it != from.cend(); ++it) {
            const bool racy = it->mtimeNs > now - kRacyNs;
            out.append({it.key(), it->absPath, it->size, racy ? -1 : it->mtimeNs, text});
        }
    }
    return out;
}

// A save under the write lock held every query off for its whole length;
// a later change marks the index again, so no change is left unsaved.
// A save already running stores the marked index after its own, so a batch of
// changes never waits for the one before to be written.
void RetrievalEngine::saveIndex()
{
    while (m_saveDue.load()) {
        if (!m_saveLock.tryLock())
            return;
        while (m_saveDue.exchange(false))
            saveOnce();
        m_saveLock.unlock();
        // The encoded copy is as large as the index on disk.
        giveBackFreedMemory();
    }
}

void RetrievalEngine::saveOnce()
{
    WorkspaceService *workspace = m_workspace.load();
    if (!workspace || !workspace->isOpen())
        return;
    const QString root = workspace->root();
    const std::shared_ptr<IFileBackend> held = workspace->sharedFileBackend();
    IFileBackend *backend = held.get();
    const bool remote = backend && backend->isRemote();
    // Shared copies taken under the read lock and encoded with no lock held:
    // an update waiting to write, and every query behind it, waits for the
    // copies only, and pays for what it changes while the encoding runs.
    NgramIndex ngram;
    QMap<int, CodeChunk> chunks;
    LocalEmbeddings embeddings;
    QHash<QString, FileStamp> stamps;
    QHash<QString, FileStamp> skipped;
    CodebaseIndex::DocsCopy docs;
    int nextId = 1;
    {
        QReadLocker lock(&m_lock);
        // The index of a workspace closed since is not written into the next one.
        if (m_saveRoot != root)
            return;
        ngram = m_d.ngram;
        chunks = m_d.chunks;
        embeddings = m_d.embeddings;
        stamps = m_d.stamps;
        skipped = m_d.skipped;
        nextId = m_d.nextChunkId;
        if (CodebaseIndex *bm25 = m_codebaseIndex.load())
            docs = bm25->docsCopy();
    }
    // With no BM25 index beside, no counts are kept: a relaunch with one reads the files for them.
    CodebaseIndex::TermSnapshot terms;
    if (m_codebaseIndex.load())
        terms = CodebaseIndex::termSnapshotOf(docs);
    docs = CodebaseIndex::DocsCopy();
    const QString key = ngram.commit.isEmpty() ? gitHeadSha(backend, root) : ngram.commit;
    const IndexStorage::Snapshot snapshot =
        IndexStorage::snapshot(IndexStorage::location(root, remote), key, ngram, QByteArray(),
                               IndexStorage::encodeState(storedStamps(stamps, skipped), chunks, nextId, embeddings, terms));
    std::function<void()> hook;
    {
        QMutexLocker state(&m_stateLock);
        hook = m_saveHook;
    }
    if (hook)
        hook();
    (void)IndexStorage::persist(snapshot);
}

// Chunks come back as line ranges with their vectors and BM25 word counts,
// and hold no text: a query reads the lines it shows from the file. Only a
// chunk stored without counts has its file read for them (fillRestoredText).
void RetrievalEngine::restoreChunksLocked(IndexStorage::StoredState &stored)
{
    m_w->nextChunkId = stored.nextId;
    if (stored.vectors.size() != stored.chunks.size() || stored.terms.size() != stored.chunks.size())
        return;
    // The BM25 documents and the vectors are restored on other cores while
    // the chunks are restored here; each touches only its own fields of `stored`.
    // Never shared here, so the writes below move nothing the other threads read.
    stored.chunks.detach();
    std::future<void> vectorsRestored = std::async(std::launch::async, [this, &stored] {
        m_w->embeddings.reserve(stored.chunks.size());
        for (qsizetype i = 0; i < stored.chunks.size(); ++i)
            m_w->embeddings.upsertPacked(stored.chunks.at(i).first, stored.vectors.at(i));
    });
    CodebaseIndex *bm25 = writeBm25();
    std::future<void> docsRestored;
    if (bm25) {
        constexpr qsizetype kSlice = 8192;
        QList<qsizetype> slices;
        for (qsizetype from = 0; from < stored.chunks.size(); from += kSlice)
            slices.append(from);
        QList<CodebaseIndex::Doc> docs(stored.chunks.size());
        QtConcurrent::blockingMap(slices, [&stored, &docs](qsizetype from) {
            for (qsizetype i = from; i < std::min(stored.chunks.size(), from + kSlice); ++i) {
                CodebaseIndex::TermCounts &counts = stored.terms[i];
                if (counts.length < 0)
                    continue;
                const auto &[id, chunk] = stored.chunks.at(i);
                CodebaseIndex::Doc &doc = docs[i];
                doc.chunkId = id;
                doc.path = chunk.path;
                doc.symbol = chunk.symbol;
                doc.kind = chunk.kind;
                doc.startLine = chunk.startLine;
                doc.endLine = chunk.endLine;
                doc.length = counts.length;
                doc.terms = std::move(counts.terms);
            }
        });
        docs.removeIf([](const CodebaseIndex::Doc &doc) { return doc.chunkId < 0; });
        // Its own thread for the same reason as the n-gram load above.
        docsRestored = std::async(std::launch::async, [bm25, words = stored.words, docs = std::move(docs)]() mutable {
            bm25->restoreDocs(words, std::move(docs));
        });
    }
    // Built aside and moved in whole: the table's own insert copies each chunk.
    std::map<int, CodeChunk> table;
    // A file's chunks are stored together: its language and list are looked up once.
    QString path;
    QString language;
    QList<int> *ids = nullptr;
    for (qsizetype i = 0; i < stored.chunks.size(); ++i) {
        auto &[id, chunk] = stored.chunks[i];
        if (!ids || chunk.path != path) {
            path = chunk.path;
            language = CodeChunker::languageForPath(path);
            ids = &m_w->pathChunks[path];
            m_w->textless.insert(path);
        }
        chunk.language = language;
        ids->append(id);
        if (bm25 && stored.terms.at(i).length < 0)
            m_w->docless.insert(path);
        const int chunkId = id;
        // Ascending ids: each goes at the end.
        table.insert_or_assign(table.end(), chunkId, std::move(chunk));
        // Ids stored beyond next_id would be given out twice.
        m_w->nextChunkId = std::max(m_w->nextChunkId, chunkId + 1);
    }
    if (m_w->chunks.isEmpty()) {
        m_w->chunks = QMap<int, CodeChunk>(std::move(table));
    } else {
        for (auto &[chunkId, chunk] : table)
            m_w->chunks.insert(chunkId, chunk);
    }
    vectorsRestored.wait();
    if (docsRestored.valid())
        docsRestored.wait();
}

namespace {
// A restored file's chunks, given their text again from the file when it
// still holds what was indexed.
struct TextFill {
    QString indexPath;
    QString absPath;
    quint64 hash = 0;
    QList<int> ids;
    QList<CodeChunk> chunks;
    QList<CodebaseIndex::Doc> docs;
    bool same = false;
};

void fillFromFile(TextFill &fill)
{
    const std::optional<QByteArray> read = RetrievalEngine::readIndexedBytes(fill.absPath, fill.hash);
    if (!read)
        return;
    QList<CodeChunk *> chunks;
    for (CodeChunk &chunk : fill.chunks)
        chunks.append(&chunk);
    if (!RetrievalEngine::attachBytes(chunks, *read))
        return;
    fill.docs.reserve(fill.chunks.size());
    for (const CodeChunk &chunk : std::as_const(fill.chunks))
        fill.docs.append(CodebaseIndex::docFor(chunk));
    fill.same = true;
}
} // namespace

std::optional<QByteArray> RetrievalEngine::readIndexedBytes(const QString &absPath, quint64 hash)
{
    QFile file(absPath);
    if (absPath.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes)
        return std::nullopt;
    QByteArray bytes = file.read(kMaxFileBytes + 1);
    if (NgramIndex::hashText(QString::fromUtf8(bytes)) != hash)
        return std::nullopt;
    bytes.squeeze();
    return bytes;
}

std::optional<QStringList> RetrievalEngine::readIndexedLines(const QString &absPath, quint64 hash)
{
    const std::optional<QByteArray> bytes = readIndexedBytes(absPath, hash);
    if (!bytes)
        return std::nullopt;
    return QString::fromUtf8(*bytes).split(QLatin1Char('\n'));
}

void RetrievalEngine::dropIndexedPathsLocked()
{
    QMutexLocker indexed(&m_indexedLock);
    m_indexedPaths.reset();
}

bool RetrievalEngine::giveTextLocked(const QString &indexPath, const QByteArray &bytes)
{
    const QList<int> ids = m_w->pathChunks.value(indexPath);
    QList<CodeChunk *> chunks;
    for (const int id : ids)
        chunks.append(&m_w->chunks[id]);
    QByteArray held = bytes;
    held.squeeze();
    if (!attachBytes(chunks, held))
        return false;
    CodebaseIndex *bm25 = writeBm25();
    for (qsizetype i = 0; bm25 && i < ids.size(); ++i)
        bm25->upsertDoc(ids.at(i), CodebaseIndex::docFor(*chunks.at(i)));
    m_w->textless.remove(indexPath);
    m_w->docless.remove(indexPath);
    return true;
}

// A built index holds what a relaunch restores: a file's chunks with their
// counts and vectors, not its text (all of them as large as the tree); a hit
// reads its lines from the file while that holds what was indexed. Text no
// file backs (the history) stays.
void RetrievalEngine::dropChunkTextLocked(const QString &indexPath)
{
    const auto ids = m_w->pathChunks.constFind(indexPath);
    if (ids == m_w->pathChunks.cend() || m_w->textless.contains(indexPath)
        || m_w->stamps.value(indexPath).absPath.isEmpty())
        return;
    for (const int id : *ids) {
        const auto chunk = m_w->chunks.find(id);
        if (chunk == m_w->chunks.end())
            continue;
        chunk->text = QString();
        chunk->utf8 = QByteArray();
        chunk->utf8From = 0;
        chunk->utf8Size = -1;
    }
    if (CodebaseIndex *bm25 = writeBm25())
        bm25->dropSnippets(*ids);
    m_w->textless.insert(indexPath);
}

int RetrievalEngine::textlessFileCount() const
{
    QReadLocker lock(&m_lock);
    return int(m_d.textless.size());
}

int RetrievalEngine::doclessFileCount() const
{
    QReadLocker lock(&m_lock);
    return int(m_d.docless.size());
}

void RetrievalEngine::fillRestoredText(int generation)
{
    constexpr qsizetype kBatch = 256;
    // No grams are kept per file: a change works out the grams of the text the
    // chunks hold, and one of a file not yet given its text looks into each list.
    QList<TextFill> fills;
    {
        QReadLocker lock(&m_lock);
        fills.reserve(m_d.docless.size());
        for (const QString &path : std::as_const(m_d.docless)) {
            TextFill fill;
            fill.indexPath = path;
            fill.absPath = m_d.stamps.value(path).absPath;
            fill.hash = m_d.ngram.contentHashOf(path);
            fill.ids = m_d.pathChunks.value(path);
            for (const int id : std::as_const(fill.ids))
                fill.chunks.append(m_d.chunks.value(id));
            fills.append(std::move(fill));
        }
    }
    // Path order: files of one folder are read together.
    std::sort(fills.begin(), fills.end(), [](const TextFill &a, const TextFill &b) { return a.absPath < b.absPath; });
    CodebaseIndex *bm25 = m_codebaseIndex.load();
    bool filled = false;
    for (qsizetype from = 0; from < fills.size(); from += kBatch) {
        if (m_generation.load() != generation)
            return;
        QList<TextFill> batch = fills.mid(from, kBatch);
        QtConcurrent::blockingMap(batch, [this](TextFill &fill) {
            if (!fill.absPath.isEmpty() && fill.hash != 0) {
                m_indexReads.fetch_add(1, std::memory_order_relaxed);
                fillFromFile(fill);
            }
        });
        QStringList changed;
        // A few files per hold of the write lock: queries wait for moments only.
        constexpr qsizetype kSlice = 32;
        for (qsizetype at = 0; at < batch.size(); at += kSlice) {
            QWriteLocker lock(&m_lock);
            if (m_generation.load() != generation)
                return;
            for (qsizetype k = at; k < std::min(batch.size(), at + kSlice); ++k) {
                TextFill &fill = batch[k];
                // Changed since: read again by the change it is, which gives it text.
                if (!m_d.docless.contains(fill.indexPath) || m_d.ngram.contentHashOf(fill.indexPath) != fill.hash
                    || m_d.pathChunks.value(fill.indexPath) != fill.ids)
                    continue;
                if (!fill.same) {
                    if (!fill.absPath.isEmpty())
                        changed.append(fill.absPath);
                    continue;
                }
                // The counts are what the fill is for: the chunks stay without text, as a build leaves them.
                for (qsizetype i = 0; bm25 && i < fill.ids.size(); ++i) {
                    CodebaseIndex::Doc &doc = fill.docs[i];
                    doc.snippet = QByteArray();
                    doc.snippetFrom = 0;
                    doc.snippetSize = -1;
                    bm25->upsertDoc(fill.ids.at(i), std::move(doc));
                }
                m_d.docless.remove(fill.indexPath);
                filled = true;
            }
            // Stored with their counts, so the next relaunch reads none of them.
            if (filled)
                markSaveDueLocked();
            if (bm25 && from + kBatch >= fills.size() && at + kSlice >= batch.size())
                bm25->finalizeAfterIncremental();
        }
        for (const QString &path : std::as_const(changed))
            notePendingAnyThread(path);
    }
    saveIndex();
}

// ---- Status ---------------------------------------------------------------

bool RetrievalEngine::ngramReady() const
{
    if (!m_lock.tryLockForRead())
        return false;
    const bool ready = m_d.indexed && !m_d.ngram.entries().isEmpty();
    m_lock.unlock();
    return ready;
}

int RetrievalEngine::indexedFileCount() const
{
    if (!m_lock.tryLockForRead())
        return 0;
    const int count = m_d.ngram.fileCount();
    m_lock.unlock();
    return count;
}

IgnoreMatcher RetrievalEngine::ignoreMatcher() const
{
    if (m_lock.tryLockForRead()) {
        IgnoreMatcher copy = m_d.ignore;
        m_lock.unlock();
        return copy;
    }
    WorkspaceService *workspace = m_workspace.load();
    if (workspace && workspace->isOpen())
        return PrefRuntime::loadWorkspaceIgnore(workspace);
    return IgnoreMatcher::withDefaults();
}

QString RetrievalEngine::relFromAbs(const QString &absPath) const
{
    WorkspaceService *workspace = m_workspace.load();
    if (!workspace || !workspace->isOpen())
        return {};
    return posixRel(PathGuard::relativeUnderRoots(absPath, workspace->root(), workspace->allRoots()));
}

QString RetrievalEngine::indexPathOf(const QString &absPath, const QString &primaryRoot, const QStringList &roots)
{
    const QStringList searched = roots.isEmpty() ? QStringList{primaryRoot} : roots;
    const QString owner = PathGuard::owningRoot(absPath, searched);
    if (owner.isEmpty())
        return {};
    QString relative = posixRel(fileBackendRelative(owner, PathGuard::normalize(absPath)));
    return PathGuard::displayPath(PathGuard::rootDisplayName(owner, primaryRoot, searched), relative);
}

void RetrievalEngine::publishIndexHint(bool ready)
{
    WorkspaceService *workspace = m_workspace.load();
    if (!workspace)
        return;
    CodebaseIndexHint hint;
    hint.published = true;
    hint.ready = ready;
    hint.fileCount = ready ? m_d.ngram.fileCount() : 0;
    workspace->setCodebaseIndexHint(hint);
}

QString RetrievalEngine::headKey() const
{
    QReadLocker lock(&m_lock);
    return m_d.ngram.commit;
}

QList<CodeChunk> RetrievalEngine::chunksOf(const QString &indexPath) const
{
    QReadLocker lock(&m_lock);
    QList<CodeChunk> out;
    // A restored file's chunks hold no text: it is the file's while that still holds what was indexed.
    std::optional<QStringList> lines;
    if (m_d.textless.contains(indexPath))
        lines = readIndexedLines(m_d.stamps.value(indexPath).absPath, m_d.ngram.contentHashOf(indexPath));
    for (const int id : m_d.pathChunks.value(indexPath)) {
        CodeChunk chunk = m_d.chunks.value(id);
        chunk.text = chunk.fullText();
        if (chunk.text.isEmpty() && lines && chunk.startLine >= 1 && chunk.endLine <= lines->size())
            chunk.text = lines->mid(chunk.startLine - 1, chunk.endLine - chunk.startLine + 1).join(QLatin1Char('\n'));
        chunk.utf8 = QByteArray();
        out.append(chunk);
    }
    return out;
}

QList<int> RetrievalEngine::chunkIdsOf(const QString &indexPath) const
{
    QReadLocker lock(&m_lock);
    return m_d.pathChunks.value(indexPath);
}

// ---- Workspace symbols ----------------------------------------------------

void RetrievalEngine::refreshWorkspaceSymbols()
{
    if (!m_lspManager)
        return;
    QPointer<RetrievalEngine> self(this);
    m_lspManager->requestWorkspaceSymbols(QString(), [self](const QList<IndexSymbol> &symbols) {
        if (self)
            self->setWorkspaceSymbols(symbols);
    });
}

void RetrievalEngine::setWorkspaceSymbols(const QList<IndexSymbol> &symbols)
{
    QMutexLocker state(&m_stateLock);
    m_symbols = symbols;
}

QList<IndexSymbol> RetrievalEngine::workspaceSymbols() const
{
    QMutexLocker state(&m_stateLock);
    return m_symbols;
}
