#pragma once

#include "core/index/closewritewatcher.h"
#include "core/index/codebaseindex.h"
#include "core/index/codechunker.h"
#include "core/index/indexstorage.h"
#include "core/index/localembeddings.h"
#include "core/index/ngramindex.h"
#include "core/index/workspacesymbolsource.h"
#include "core/workspace/ignorematcher.h"

#include <QFileSystemWatcher>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QReadWriteLock>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class GitService;
class IFileBackend;
struct SearchWalkFolders;
struct FileStat;
class WorkspaceService;

// The searchable picture of the open workspace: an n-gram index of file
// texts, a table of code chunks with hashed embeddings, and the chunk
// documents of the BM25 index. Built in the background on one thread, kept
// per head commit next to the workspace, kept current as files change, and
// queried by hybrid search and content search.
//
// Locks: `m_updateLock` lets one update (a rebuild or a batch of changes) run
// at a time and is taken first. `m_lock` guards the indexes; a batch of
// changes is read and cut into chunks before it takes the lock for writing,
// so it holds it for moments only; a rebuild builds a new index aside and
// takes it only to swap that in. `m_stateLock` guards the pending changes, the walked folders and the
// symbol cache and is only ever taken after `m_lock` (or alone), so the GUI
// thread never waits for a rebuild.
class RetrievalEngine final : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxFiles = 12000;
    static constexpr int kMaxDirectories = 2500;
    static constexpr qint64 kMaxFileBytes = 262144;
    static constexpr int kProgressEvery = 200;
    static constexpr int kDebounceMs = 280;
    static constexpr int kLongDebounceMs = 900;
    static constexpr int kBulkChanges = 24;
    static constexpr int kPumpBatch = 12;
    static constexpr int kPumpIntervalMs = 20;
    static constexpr int kGitTimeoutMs = 4000;
    // How long a query waits for an update to swap its results in before it
    // answers empty; an update holds the write lock for moments only.
    static constexpr int kQueryWaitMs = 5000;
    static inline const QString kHistoryPath = QStringLiteral(".git/HISTORY");

    explicit RetrievalEngine(QObject *parent = nullptr);
    ~RetrievalEngine() override;

    // Set-up: engine's thread.
    void setWorkspace(WorkspaceService *workspace);
    void setCodebaseIndex(CodebaseIndex *index);
    void setLspManager(WorkspaceSymbolSource *source);
    void setGitService(GitService *git);

    // Index life.
    void scheduleRebuild();
    // Builds now, on the caller's thread; from another thread than the
    // engine's, a build already running is waited for until it is swapped
    // in instead, and its index taken.
    void rebuild();
    // Applies the pending changes on the caller's thread, for a query that
    // reads the applied index only.
    void flush();
    // Starts applying the pending changes on the pool at once, for a query
    // that reads the pending files itself (grepNarrowing). Any thread.
    void applyPendingOnPool();
    // Marks the index for saving; saveIndex() writes it once the write lock is released.
    void markSaveDueLocked();
    // Takes shared copies of the index under the read lock and encodes and writes them with no lock held.
    void saveIndex();
    void restoreChunksLocked(IndexStorage::StoredState &stored);
    void dropIndexedPathsLocked();
    // Reads the files of restored chunks that came without their BM25 word
    // counts (an index saved with no BM25 index beside it) for their
    // documents, in batches swapped in under the write lock; stops when a
    // rebuild starts. Chunks restored with their counts are never read.
    void fillRestoredText(int generation);
    // The same for one file whose lines were read anyway; false when they do not fit its chunks.
    bool giveTextLocked(const QString &indexPath, const QByteArray &bytes);
    void dropChunkTextLocked(const QString &indexPath);
    // The lines of a file that still holds the text of `hash`.
    [[nodiscard]] static std::optional<QStringList> readIndexedLines(const QString &absPath, quint64 hash);
    // The bytes of a file that still holds the text of `hash`, in a block of their own size.
    [[nodiscard]] static std::optional<QByteArray> readIndexedBytes(const QString &absPath, quint64 hash);
    // Gives each chunk the file's bytes and its lines' range in them; false when a chunk's lines are not all in the file.
    static bool attachBytes(const QList<CodeChunk *> &chunks, const QByteArray &bytes);
    // Restored files whose chunks hold no text: it is read from the file when a query shows it.
    [[nodiscard]] int textlessFileCount() const;
    // Restored files whose chunks have no BM25 documents yet: none after the fill.
    [[nodiscard]] int doclessFileCount() const;
    // Files read from disk to be indexed since the engine was made (rebuilds,
    // changes and fills); a relaunch with nothing changed reads none.
    [[nodiscard]] int filesReadForIndex() const { return m_indexReads.load(); }
    bool applyFileLocked(const QString &indexPath, const QByteArray &bytes, bool force);
    void removeFileLocked(const QString &indexPath);
    [[nodiscard]] QByteArray readWorkspaceFile(const QString &absPath, qint64 maxBytes) const;

    // Status: any thread, never waiting, but for the count (a query sizes its
    // narrowing by it), which waits as the queries do.
    [[nodiscard]] bool ngramReady() const;
    [[nodiscard]] int indexedFileCount() const;
    [[nodiscard]] IgnoreMatcher ignoreMatcher() const;
    [[nodiscard]] QString relFromAbs(const QString &absPath) const;
    // The index path of a file under one of the roots (empty outside them):
    // the path the workspace shows it under, which is also what hits report.
    [[nodiscard]] static QString indexPathOf(const QString &absPath, const QString &primaryRoot,
                                             const QStringList &roots);
    void publishIndexHint(bool ready);

    [[nodiscard]] static QString indexRoot(const QString &root, const QString &key, bool remote);
    [[nodiscard]] static QString gitHeadSha(const QString &root);
    [[nodiscard]] static QString gitHeadSha(IFileBackend *backend, const QString &root);

    // Workspace symbols.
    void refreshWorkspaceSymbols();
    void setWorkspaceSymbols(const QList<IndexSymbol> &symbols);
    [[nodiscard]] QList<IndexSymbol> workspaceSymbols() const;

    // Change intake.
    void noteFileChanged(const QString &absPath);
    void flushPending();
    void armWatches();
    void fillWatchQueues();
    void pumpWatchMutations();

    // Queries: any thread; each waits up to kQueryWaitMs for an update rather
    // than answer none, which would have a content search read the whole tree.
    [[nodiscard]] QList<CodebaseHit> hybridSearch(const QString &query, int limit,
                                                  const QStringList &pathPrefixes) const;
    [[nodiscard]] std::optional<QSet<QString>> grepCandidates(const QString &pattern, bool isRegex) const;
    [[nodiscard]] QSet<QString> grepOverlayPaths() const;
    // What a content search may skip, read under one hold of the read lock:
    // files the index holds that are not in `readable` (the candidates and the
    // overlay paths) cannot match. No answer when not narrowing, when still
    // held by an update after kQueryWaitMs, or when more than `mostCandidates`
    // (when not negative) may match.
    struct GrepNarrowing {
        QSet<QString> readable;
        // Of `readable`, the files that may no longer hold what the index
        // read (unsaved text, a write not yet applied): they may be binary now.
        QSet<QString> unsure;
        // Shared between queries until the index changes.
        std::shared_ptr<const QSet<QString>> indexed;
    };
    [[nodiscard]] std::optional<GrepNarrowing> grepNarrowing(const QString &pattern, bool isRegex,
                                                             qsizetype mostCandidates = -1) const;
    // GrepNarrowing's `indexed` as the last narrowing shared it, while the
    // index has not changed since; none otherwise. Takes neither the
    // index's lock nor waits on a save: at most on a narrowing making it.
    [[nodiscard]] std::shared_ptr<const QSet<QString>> sharedIndexedPaths() const;

    // The count of entry changes the watches have seen, once they vouch for
    // every change: each folder of the index watched, each file read before
    // its watch checked since, no event dropped, the roots where they were.
    // None while a file must be checked instead. Reports what the kernel
    // holds first, so a write made before the call is pending after it.
    [[nodiscard]] std::optional<quint64> trustedWatchEpoch() const;
    // A search walk's files, kept between queries and brought up to date by
    // the search from the folders whose entries changed.
    struct SearchWalkFile {
        QString absolutePath;
        QString rootRelative;
        QString displayPath;
        QString name;
        // Listed by its folder as a plain file, not a link or a pipe.
        bool regular = false;
        // As WalkEntry's.
        QString heldRelative;

        friend bool operator==(const SearchWalkFile &, const SearchWalkFile &) = default;
    };
    struct SearchWalk {
        QString key;
        quint64 epoch = 0;
        QList<SearchWalkFile> files;
        // The walk folder by folder, as the search reads it again in part.
        std::shared_ptr<const SearchWalkFolders> folders;
        // watchArmSerial() before the walk listed anything.
        int armSerial = -1;
    };
    [[nodiscard]] std::shared_ptr<const SearchWalk> searchWalk(const QString &key, quint64 epoch) const;
    // The walk kept for `key` whatever changed since, to be brought up to date.
    [[nodiscard]] std::shared_ptr<const SearchWalk> searchWalkToUpdate(const QString &key) const;
    // Counts each time the watches are set again. A folder watched after a
    // walk that began under the same count was watched before it was listed.
    [[nodiscard]] int watchArmSerial() const { return m_armSerial.load(); }
    // Kept only when every folder the walk entered is watched with no
    // watches set since it began, and no walk of a later count is kept.
    void keepSearchWalk(std::shared_ptr<const SearchWalk> walk, const QStringList &dirs) const;
    // A folder a walk for `key` entered unwatched under the watches' count
    // `armSerial` and the entry count `epoch`: past the watch cap such a walk
    // is never kept, and one that lists nothing for keeping costs what a
    // search without the index costs.
    void noteUnwatchedWalkFolder(const QString &key, int armSerial, quint64 epoch, const QString &folder) const;
    // Whether a walk for `key` now would enter that folder still unwatched:
    // no watches set and no entry changed since, and the folder not watched.
    [[nodiscard]] bool searchWalkUnkeepable(const QString &key, quint64 epoch) const;
    // The folders whose entries changed since the count `epoch`, as the write
    // watch names them; none when that cannot be told (see CloseWriteWatcher).
    [[nodiscard]] std::optional<QSet<QString>> foldersChangedSince(quint64 epoch) const;
    [[nodiscard]] bool writeWatches(const QString &dir) const;
    // The folders a search by the workspace's rules passes over, kept as the
    // walk is: found by listing every folder, which costs more than a search
    // the index narrows.
    struct SkippedFolders {
        QString key;
        quint64 epoch = 0;
        QStringList folders;
        // Each folder listed to find them, and the names of the folders it
        // held, sorted.
        QHash<QString, QStringList> subfolders;
        // No folder left unlisted for a cap: a change elsewhere changes nothing.
        bool whole = false;
        // As SearchWalk's.
        int armSerial = -1;
    };
    [[nodiscard]] std::optional<QStringList> skippedFolders(const QString &key, quint64 epoch) const;
    // Those kept for `key` whatever changed since, to be brought up to date.
    [[nodiscard]] std::optional<SkippedFolders> skippedFoldersToUpdate(const QString &key) const;
    // Kept only when every folder listed is watched with no watches set since
    // the listing began, and none of a later count is kept.
    void keepSkippedFolders(SkippedFolders kept) const;

    // Tests: what the engine holds and watches.
    [[nodiscard]] int pendingChangeCount() const;
    [[nodiscard]] QStringList watchedPaths() const;
    [[nodiscard]] QList<CodeChunk> chunksOf(const QString &indexPath) const;
    [[nodiscard]] QList<int> chunkIdsOf(const QString &indexPath) const;
    [[nodiscard]] QString headKey() const;
    [[nodiscard]] bool rebuildRunning() const;
    // Files the last rebuild read from disk; a relaunch with nothing changed reads none.
    [[nodiscard]] int filesReadByLastRebuild() const { return m_rebuildReads.load(); }
    // Tests: called inside a rebuild, after the walk, before the new index is swapped in.
    void setRebuildHook(std::function<void()> hook);
    // Tests: called during a save, after the index was encoded, before it is written.
    void setSaveHook(std::function<void()> hook);
    // Tests: called while an update of changed files holds the write lock, after
    // the changes were applied.
    void setUpdateHook(std::function<void()> hook);
    // Tests: called on the query's thread when a query finds the index held by
    // an update, before it waits for it.
    void setQueryWaitHook(std::function<void()> hook);

signals:
    void indexReady(int files);
    void indexProgress(int done, int total);
    // After a batch of changes was applied and stored.
    void changesApplied(int count);

private:
    void onWatchDirectoryChanged(const QString &path);
    void onWatchFileChanged(const QString &path);
    void onWatchFileWritten(const QString &path);
    void onWatchDebounce();
    void onWorkspaceChanged();
    // The file count to announce as ready once saved; none when nothing was built.
    [[nodiscard]] std::optional<int> rebuildLocked();
    [[nodiscard]] QSet<QString> overlayPathsLocked() const;
    // The read lock for a query, waited for up to kQueryWaitMs; false when not had.
    [[nodiscard]] bool lockForQuery() const;
    void startFlushOnPool();
    // flushPending with m_updateLock already held by the caller; lets it go.
    void flushPendingHeld();
    [[nodiscard]] QString readGitHistory(const QString &root, IFileBackend *backend) const;
    [[nodiscard]] QString gitFolder() const;
    [[nodiscard]] bool leadsOutOfRoot(IFileBackend *backend, const QString &absPath, const FileStat &stat) const;
    // Size and modification time of a local file as it was read for the index:
    // a file whose stamp differs now was written since, seen or not.
    struct FileStamp {
        QString absPath;
        qint64 size = -1;
        qint64 mtimeNs = -1;
        // More than one name: a write through another name tells no watch of
        // ours, so each query checks such a file itself. Not part of what the
        // file holds, so not compared.
        bool linked = false;
        // The file itself and its last change of any kind, where known (0, -1
        // where not): a save through a temporary file keeps the size and,
        // copied with its time, the time too, never the inode; a copy over it
        // keeping the time keeps the inode, never the change time.
        quint64 inode = 0;
        qint64 ctimeNs = -1;
        // One rule for the watch and the relaunch: what either side does not
        // know is not compared, so stamps stored without them still hold.
        bool operator==(const FileStamp &other) const
        {
            return absPath == other.absPath && size == other.size && mtimeNs == other.mtimeNs
                && (inode == 0 || other.inode == 0 || inode == other.inode)
                && (ctimeNs < 0 || other.ctimeNs < 0 || ctimeNs == other.ctimeNs);
        }
    };
    struct IndexData {
        IgnoreMatcher ignore;
        NgramIndex ngram;
        LocalEmbeddings embeddings;
        QMap<int, CodeChunk> chunks;
        int nextChunkId = 1;
        QHash<QString, QList<int>> pathChunks;
        QSet<QString> overlayPaths;
        QHash<QString, FileStamp> stamps;
        // Files a rebuild read that hold no text (empty or binary), as they
        // were then: a relaunch passes over them while their stamp holds.
        QHash<QString, FileStamp> skipped;
        // Index paths whose chunks were restored without text.
        QSet<QString> textless;
        // Of those, the ones restored without BM25 word counts either.
        QSet<QString> docless;
        bool indexed = false;
    };
    [[nodiscard]] CodebaseIndex *writeBm25() const { return m_stagingBm25 ? m_stagingBm25 : m_codebaseIndex.load(); }
    // Builds the index aside with no lock held, then swaps it in.
    [[nodiscard]] std::optional<int> rebuildAside();
    // A file read, decoded and cut into chunks with no lock held; applied
    // under the write lock in a moment. No text: the file leaves the index.
    struct PreparedFile {
        QString indexPath;
        std::optional<FileStamp> stamp;
        bool remove = true;
        // The bytes read, which the chunks share.
        QByteArray bytes;
        quint64 hash = 0;
        QList<quint32> grams;
        QList<CodeChunk> chunks;
        QList<LocalEmbeddings::Vector> vectors;
        QList<CodebaseIndex::Doc> docs;
    };
    // The files directly in a changed folder, prepared; the indexed ones
    // under `prefix` that are not `listed` are gone.
    struct PreparedDirectory {
        QString prefix;
        QSet<QString> listed;
        // Folders in it, to be watched when new.
        QStringList folders;
        QList<PreparedFile> files;
    };
    [[nodiscard]] static PreparedFile prepareBytes(const QString &indexPath, const QByteArray &bytes);
    [[nodiscard]] PreparedFile prepareFile(const QString &indexPath, const QString &absPath) const;
    [[nodiscard]] PreparedDirectory prepareDirectory(IFileBackend *backend, IgnoreMatcher *ignore,
                                                     const QString &absDir, const QString &rel) const;
    void applyPreparedLocked(PreparedFile &file);
    // Drops a file's chunks from the chunk table, the vectors and `bm25` (if any).
    void removeChunksLocked(const QString &indexPath, CodebaseIndex *bm25);
    // A file read by a rebuild: applied unless the index holds its text already; true when applied.
    bool applyReadLocked(PreparedFile &file);
    void applyDirectoryLocked(PreparedDirectory &dir);
    [[nodiscard]] static std::optional<FileStamp> localStamp(const QString &absPath);
    [[nodiscard]] std::optional<FileStamp> stampOf(const QString &absPath) const;
    [[nodiscard]] QByteArray readStampedLocked(const QString &indexPath, const QString &absPath);
    // Whether a file's stamp is the one it had when the index read it (an update's thread).
    [[nodiscard]] bool unchangedSinceRead(const QString &indexPath, const FileStamp &stamp) const;
    // The stamped index paths whose files changed since they were read; each
    // is handed to the change intake.
    [[nodiscard]] QSet<QString> staleStampedPaths(const QHash<QString, FileStamp> &stamps) const;
    // Pending at once, from any thread; the quiet time starts on the engine's.
    void notePendingAnyThread(const QString &absPath);
    // Once every folder is watched: files read before their watch are checked,
    // and the watches trusted when nothing escapes them.
    void checkStampsOnPool(int serial, bool armFailed);
    void revokeWatchTrust();
    [[nodiscard]] QByteArray rootIdentity() const;
    void saveOnce();
    [[nodiscard]] static QList<IndexStorage::StoredStamp> storedStamps(const QHash<QString, FileStamp> &stamps,
                                                                        const QHash<QString, FileStamp> &skipped);

    // Set on the engine's thread, read by the pool and callers' threads.
    std::atomic<WorkspaceService *> m_workspace{nullptr};
    std::atomic<CodebaseIndex *> m_codebaseIndex{nullptr};
    std::atomic<GitService *> m_gitService{nullptr};
    QPointer<WorkspaceSymbolSource> m_lspManager;
    QList<QMetaObject::Connection> m_workspaceConnections;

    mutable QReadWriteLock m_lock;
    // What queries read, guarded by m_lock.
    IndexData m_d;
    // Where updates write, under m_updateLock: m_d, or during a rebuild the
    // index it builds aside, swapped in whole under the write lock at its end.
    IndexData *m_w = &m_d;
    CodebaseIndex *m_stagingBm25 = nullptr;
    bool m_stagedSaveDue = false;
    // The live paths of m_ngram, made by the first query after a change;
    // guarded by m_indexedLock under the read lock, dropped under the write lock.
    mutable QMutex m_indexedLock;
    mutable std::shared_ptr<const QSet<QString>> m_indexedPaths;

    mutable QMutex m_stateLock;
    QSet<QString> m_pendingChanges;
    QStringList m_watchDirs;
    QList<IndexSymbol> m_symbols;
    // Taken by a batch of changes and not yet applied: still read by queries.
    QSet<QString> m_flushing;
    // Whether the watches vouch for every change (see trustedWatchEpoch):
    // set and cleared under m_stateLock, read without it.
    std::atomic<bool> m_watchTrusted{false};
    std::atomic<int> m_armSerial{0};
    quint64 m_trustLosses = 0;
    QByteArray m_trustRoots;
    mutable std::shared_ptr<const SearchWalk> m_searchWalk;
    struct UnwatchedWalkFolder {
        QString key;
        int armSerial = -1;
        quint64 epoch = 0;
        QString folder;
    };
    // One per key, as searches of other folders or rules come in turn.
    mutable QList<UnwatchedWalkFolder> m_unwatchedWalkFolders;
    mutable std::optional<SkippedFolders> m_skippedFolders;
    std::function<void()> m_rebuildHook;
    std::function<void()> m_saveHook;
    std::function<void()> m_updateHook;
    // Apart from m_stateLock, which an update takes under the write lock.
    mutable QMutex m_queryWaitHookLock;
    std::function<void()> m_queryWaitHook;

    QMutex m_updateLock;
    // Held by saveIndex alone, before m_lock (for reading), so saves go one at a time.
    QMutex m_saveLock;
    std::atomic<bool> m_saveDue{false};
    // Saves holding shared copies of the index, taken under the read lock.
    std::atomic<int> m_saveHoldsCopies{0};
    // Whether the index answered as ready when last asked or swapped, for a query that meets an update.
    mutable std::atomic<bool> m_lastReady{false};
    // The root the marked index belongs to; guarded by m_lock.
    QString m_saveRoot;

    QTimer m_debounceTimer;
    QTimer m_pumpTimer;
    QStringList m_unwatchQueue;
    QStringList m_watchQueue;
    QFileSystemWatcher m_watcher;
    mutable CloseWriteWatcher m_writeWatcher;
    // Engine's thread: a write watch refused in the last arming.
    bool m_armFailed = false;
    quint64 m_lossesAtCheck = 0;
    bool m_rearmWatches = false;
    bool m_refillWatches = false;

    std::atomic<int> m_generation{0};
    std::atomic<int> m_rebuildReads{0};
    mutable std::atomic<int> m_indexReads{0};
    QFuture<void> m_rebuildFuture;
    QFuture<void> m_flushFuture;
    // Last: destroyed first, so no pool task outlives the members it uses.
    QThreadPool m_rebuildPool;
    // Changes have a pool of their own: a batch is applied while the one
    // before is still being stored.
    QThreadPool m_flushPool;
    // Restored chunks are given their text here, never holding up changes or watches.
    QThreadPool m_fillPool;
    // A build's files are read and prepared here, and what is left of them
    // freed here too; its threads end with the build.
    QThreadPool m_buildPool;
};

[[nodiscard]] QString posixRel(const QString &path);
