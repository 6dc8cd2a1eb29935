#include "core/index/retrievalengine.h"

#include "core/app/standardstreams.h"
#include "core/git/gitisolation.h"
#include "core/git/gitservice.h"
#include "core/index/indexstorage.h"
#include "core/index/retrievalengine_p.h"
#include "core/prefs/prefruntime.h"
#include "core/workspace/filetreewalk.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QWriteLocker>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <future>

namespace {

// A copy in a block of the calling thread's own heap.
QString ownCopy(const QString &text)
{
    // A literal has no block to copy from.
    return text.capacity() > 0 ? QString(text.constData(), text.size()) : text;
}

} // namespace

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
    // A query's thread asking for an index while the first build runs takes
    // that build once it is swapped in: waiting for the whole run would wait
    // for its save too, then build again.
    // The same when that build was swapped in before this call came: it is
    // then saving, and its index is the one asked for.
    if (QThread::currentThread() != thread() && rebuildRunning()) {
        if (!ngramReady()) {
            QMutexLocker update(&m_updateLock);
        }
        if (ngramReady())
            return;
    }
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
        qint64 ctimeNs = -1;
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
                m_w->skipped.insert(stamp.indexPath,
                                    FileStamp{stamp.absPath, stamp.size, stamp.mtimeNs, false, stamp.inode, stamp.ctimeNs});
            else if (m_w->pathChunks.contains(stamp.indexPath) && m_w->ngram.containsPath(stamp.indexPath))
                m_w->stamps.insert(stamp.indexPath,
                                   FileStamp{stamp.absPath, stamp.size, stamp.mtimeNs, false, stamp.inode, stamp.ctimeNs});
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
                // A file with the size and time it had when it was read, and the
                // same inode and change time where stored, holds what the index holds.
                const FileStamp *known = nullptr;
                if (const auto text = m_w->stamps.constFind(file.indexPath); text != m_w->stamps.cend()) {
                    known = &*text;
                } else if (const auto none = m_w->skipped.constFind(file.indexPath); none != m_w->skipped.cend()) {
                    known = &*none;
                    file.skip = true;
                }
                file.linked = file.now && file.now->linked;
                file.inode = file.now ? file.now->inode : 0;
                file.ctimeNs = file.now ? file.now->ctimeNs : -1;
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
                    // As for a text file below: a stamp of an older version gains its file's ids.
                    FileStamp kept = m_w->skipped.value(entry.indexPath);
                    kept.inode = entry.inode;
                    kept.ctimeNs = entry.ctimeNs;
                    skipped.insert(entry.indexPath, kept);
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
                    // A stored stamp does not say how many names its file has, nor,
                    // stored by an older version, which file it is.
                    stamp->linked = entry.linked;
                    stamp->inode = entry.inode;
                    stamp->ctimeNs = entry.ctimeNs;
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
    RetrievalEngineInternal::giveBackFreedMemory();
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
    QStringList command = args;
    if (GitIsolation::prepare(root, &command, &env, kGitTimeoutMs) != GitIsolation::Readiness::Ready)
        return {};
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(root);
    StandardStreams::openMissing();
    process.start(QStringLiteral("git"), command);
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
        removeFileLocked(indexPath);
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
    m_w->textless.remove(indexPath);
    m_w->docless.remove(indexPath);
    m_w->skipped.remove(indexPath);
    CodebaseIndex *bm25 = writeBm25();
    removeChunksLocked(indexPath, bm25);
    if (!m_w->ngram.containsPath(indexPath))
        dropIndexedPathsLocked();
    // What the index keeps of a file prepared on another core is copied
    // here, and the prepared file is left whole for its own core to free. A
    // small block kept in that core's heap pins the page around it among the
    // blocks the preparing freed; and this thread's cache of freed blocks
    // would hand that heap's blocks to the copies if it freed them here.
    m_w->ngram.upsertGrams(indexPath, file.hash, QList<quint32>(file.grams.cbegin(), file.grams.cend()));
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

void RetrievalEngine::removeFileLocked(const QString &indexPath)
{
    if (m_w->ngram.containsPath(indexPath))
        dropIndexedPathsLocked();
    m_w->ngram.removeFile(indexPath);
    m_w->stamps.remove(indexPath);
    m_w->skipped.remove(indexPath);
    m_w->overlayPaths.remove(indexPath);
    m_w->textless.remove(indexPath);
    m_w->docless.remove(indexPath);
    removeChunksLocked(indexPath, writeBm25());
}

void RetrievalEngine::removeChunksLocked(const QString &indexPath, CodebaseIndex *bm25)
{
    for (const int id : m_w->pathChunks.take(indexPath)) {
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
