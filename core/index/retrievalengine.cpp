#include "core/index/retrievalengine.h"

#include "core/app/filebackendpaths.h"
#include "core/app/standardstreams.h"
#include "core/index/retrievalengine_p.h"
#include "core/prefs/prefruntime.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QReadLocker>
#include <QSemaphore>

#ifdef Q_OS_LINUX
#include <malloc.h>
#endif

void RetrievalEngineInternal::giveBackFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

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

RetrievalEngine::RetrievalEngine(QObject *parent)
    : QObject(parent)
    // The watch and the pools' threads below keep descriptors.
    , m_watcher((StandardStreams::openMissing(), nullptr))
{
    m_rebuildPool.setObjectName(QStringLiteral("RetrievalRebuildPool"));
    m_rebuildPool.setMaxThreadCount(1);
    m_flushPool.setObjectName(QStringLiteral("RetrievalFlushPool"));
    m_flushPool.setMaxThreadCount(2);
    // Its threads started now and kept: a search hands it work at once, and
    // a Qt thread started then, out of descriptors, could not make its event
    // dispatcher and GLib would end the program.
    m_flushPool.setExpiryTimeout(-1);
    {
        const auto started = std::make_shared<QSemaphore>();
        const auto go = std::make_shared<QSemaphore>();
        for (int i = 0; i < m_flushPool.maxThreadCount(); ++i) {
            m_flushPool.start([started, go] {
                started->release();
                go->acquire();
            });
        }
        // A thread the pool could not make drops its task unannounced: the
        // index goes on without it after a while rather than wait for ever.
        (void)started->tryAcquire(m_flushPool.maxThreadCount(), 5000);
        go->release(m_flushPool.maxThreadCount());
    }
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
    connect(&m_writeWatcher, &CloseWriteWatcher::folderEntriesChanged, this, &RetrievalEngine::notePendingAnyThread,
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
    // Work not begun is dropped: the next launch finds what it would have
    // done by the files' stamps (a rebuild, a fill, changes not taken in yet,
    // which stay pending). A build's own parts run with the build.
    m_rebuildPool.clear();
    m_flushPool.clear();
    m_fillPool.clear();
    m_rebuildPool.waitForDone();
    m_flushPool.waitForDone();
    m_fillPool.waitForDone();
    m_buildPool.waitForDone();
    // A save dropped above, or marked by the work just waited for, is made
    // here, once: changes applied and never stored would be read again by
    // the next launch. It writes through a save file, so a quit cut short
    // leaves the stored index as it was.
    if (m_saveDue.load())
        saveIndex();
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

void RetrievalEngine::setUpdateHook(std::function<void()> hook)
{
    QMutexLocker state(&m_stateLock);
    m_updateHook = std::move(hook);
}

void RetrievalEngine::setQueryWaitHook(std::function<void()> hook)
{
    QMutexLocker held(&m_queryWaitHookLock);
    m_queryWaitHook = std::move(hook);
}

bool RetrievalEngine::lockForQuery() const
{
    if (m_lock.tryLockForRead())
        return true;
    std::function<void()> hook;
    {
        QMutexLocker held(&m_queryWaitHookLock);
        hook = m_queryWaitHook;
    }
    if (hook)
        hook();
    // An update holds the write lock for moments: a query waits for it rather
    // than answer none, which a content search would take as "read everything".
    return m_lock.tryLockForRead(kQueryWaitMs);
}

// ---- Status ---------------------------------------------------------------

bool RetrievalEngine::ngramReady() const
{
    // An update holds the write lock for moments and leaves the index ready
    // as it was: a query told "not ready" then would read the whole tree.
    if (!m_lock.tryLockForRead())
        return m_lastReady.load();
    const bool ready = m_d.indexed && !m_d.ngram.entries().isEmpty();
    m_lastReady.store(ready);
    m_lock.unlock();
    return ready;
}

int RetrievalEngine::indexedFileCount() const
{
    if (!lockForQuery())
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
    m_lastReady.store(ready && !m_d.ngram.entries().isEmpty());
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
