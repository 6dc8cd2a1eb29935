#include "core/index/retrievalengine.h"

#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"
#include "core/index/indexstorage.h"
#include "core/index/retrievalengine_p.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QDateTime>
#include <QFile>
#include <QReadLocker>
#include <QScopeGuard>
#include <QWriteLocker>
#include <QtConcurrent/QtConcurrentMap>

#include <future>
#include <map>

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
            out.append({it.key(), it->absPath, it->size, racy ? -1 : it->mtimeNs, text, it->inode, it->ctimeNs});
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
        RetrievalEngineInternal::giveBackFreedMemory();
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
    // copies only. While they are held, an update copies what it changes
    // before it takes the write lock (see flushPending); they are let go as
    // soon as they are encoded.
    std::optional<IndexStorage::Snapshot> snapshot;
    {
        // Declared before the copies, so that they are counted until freed.
        bool counted = false;
        const auto letGo = qScopeGuard([&] {
            if (counted)
                m_saveHoldsCopies.fetch_sub(1);
        });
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
            m_saveHoldsCopies.fetch_add(1);
            counted = true;
        }
        // With no BM25 index beside, no counts are kept: a relaunch with one reads the files for them.
        CodebaseIndex::TermSnapshot terms;
        if (m_codebaseIndex.load())
            terms = CodebaseIndex::termSnapshotOf(docs);
        docs = CodebaseIndex::DocsCopy();
        const QString key = ngram.commit.isEmpty() ? gitHeadSha(backend, root) : ngram.commit;
        snapshot = IndexStorage::snapshot(
            IndexStorage::location(root, remote), key, ngram, QByteArray(),
            IndexStorage::encodeState(storedStamps(stamps, skipped), chunks, nextId, embeddings, terms));
    }
    std::function<void()> hook;
    {
        QMutexLocker state(&m_stateLock);
        hook = m_saveHook;
    }
    if (hook)
        hook();
    (void)IndexStorage::persist(*snapshot);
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
    if (absPath.isEmpty())
        return std::nullopt;
    // By the name's bytes, which a name that is not UTF-8 loses in QFile.
    std::optional<QByteArray> read = BeneathFs::readRegularFile(-1, nameBytesOf(absPath), kMaxFileBytes,
                                                                BeneathFs::FollowLinks | BeneathFs::WholeFileOnly);
    if (!read)
        return std::nullopt;
    QByteArray bytes = std::move(*read);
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
