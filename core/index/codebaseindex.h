#pragma once

#include "core/index/codechunker.h"

#include <QByteArrayView>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>

class WorkspaceService;

// One ranked chunk of a codebase search.
struct CodebaseHit {
    QString path;
    int startLine = 1;
    int endLine = 1;
    QString snippet;
    double score = 0;
    QString symbol;
    QString kind;
    int chunkId = -1;
};

// BM25 ranking over code chunks. Filled chunk by chunk by the retrieval
// engine, or by its own rebuild from the workspace. Every member below the
// workspace pointer is guarded by one non-recursive mutex; signals are
// emitted with it held, so a direct receiver must not call back in.
class CodebaseIndex final : public QObject {
    Q_OBJECT
public:
    struct Doc {
        int chunkId = -1;
        QString path;
        QString symbol;
        QString kind;
        // Shown as the hit's snippet, cut to its first lines, as UTF-8: the chunk's whole
        // text, shared with it (the file's bytes and the chunk's range in them), for a
        // document the engine feeds; only those lines for one of rebuild().
        QByteArray snippet;
        qsizetype snippetFrom = 0;
        qsizetype snippetSize = -1;
        // The words counted by docFor; a document the index holds keeps them
        // as `terms` instead, by number, a small part of the memory.
        QHash<QString, int> termFreq;
        // (word number, count), ascending by number.
        QList<QPair<int, int>> terms;
        int length = 0;
        int startLine = 1;
        int endLine = 1;
        bool removed = false;
    };

    // What a document counts, kept between runs so that a relaunch needs no
    // file's text: its length and (word number, count) pairs, the numbers
    // into a word table.
    struct TermCounts {
        int length = 0;
        QList<QPair<int, int>> terms;
    };
    struct TermSnapshot {
        QStringList words;
        QHash<int, TermCounts> byChunk;
        // Taken from an index: a chunk with no document in it holds no word.
        bool taken = false;
    };

    explicit CodebaseIndex(WorkspaceService *workspace, QObject *parent = nullptr);

    void setWorkspace(WorkspaceService *workspace);
    [[nodiscard]] bool isReady() const { return m_ready.load(); }
    [[nodiscard]] int documentCount() const;

    void clearDocs();
    // Takes the documents of `other`, which gets these in their place.
    void takeDocs(CodebaseIndex &other);
    void upsertChunk(int chunkId, const CodeChunk &chunk);
    // A chunk's document worked out with no lock held, and stored under `chunkId`.
    [[nodiscard]] static Doc docFor(const CodeChunk &chunk);
    void upsertDoc(int chunkId, Doc doc);
    // Copies the documents and word numbers a docsCopy() still shares, so the next change writes in place.
    void detachDocs();
    void removeChunk(int chunkId);
    // The documents of these chunks keep their counts and let go of their
    // text: the owner reads a hit's lines from its file.
    void dropSnippets(const QList<int> &chunkIds);
    // Shared copies of the documents and word numbers, taken in a moment:
    // a save takes them under its owner's lock and works out the counts
    // (termSnapshotOf) after it lets go.
    struct DocsCopy {
        QList<Doc> docs;
        QHash<QString, int> termIds;
        qsizetype termCount = 0;
    };
    [[nodiscard]] DocsCopy docsCopy() const;
    // The counts of every live document of a chunk; the word lists are shared, not copied.
    [[nodiscard]] static TermSnapshot termSnapshotOf(const DocsCopy &copy);
    [[nodiscard]] TermSnapshot termSnapshot() const { return termSnapshotOf(docsCopy()); }
    // Documents with the counts of an earlier termSnapshot() (their `terms`
    // numbered into `words`) and no snippet: the owner reads it from the file.
    void restoreDocs(const QStringList &words, QList<Doc> docs);
    void finalizeAfterIncremental();
    void rebuild(int maxFiles, int maxBytes);

    [[nodiscard]] QList<CodebaseHit> search(const QString &query, int limit, const QStringList &pathPrefixes) const;
    [[nodiscard]] QJsonArray searchJson(const QString &query, int limit, const QStringList &pathPrefixes) const;

    [[nodiscard]] static QStringList tokenize(const QString &text);
    [[nodiscard]] static bool isIndexableFile(const QString &path);
    // The one rule for text shared by the indexes and the built-in search, as
    // ripgrep tells it: a NUL byte in the head marks a binary file. A UTF-16
    // byte order mark first marks text none of them reads as such (ripgrep
    // does): not text here either, even with no zero byte in its head.
    static constexpr qsizetype kTextSniffBytes = 8192;
    [[nodiscard]] static bool isTextContent(QByteArrayView bytes);
    [[nodiscard]] static bool startsAsUtf16(QByteArrayView bytes);

signals:
    void indexReady(int documents);
    void indexProgress(int done, int total);

private:
    void indexFile(const QString &path, const QByteArray &bytes);
    void addDoc(Doc doc);
    void dropDocAt(int index);
    void recomputeAvgDl();
    void clearLocked();
    [[nodiscard]] int liveCountLocked() const;
    void indexRoot(WorkspaceService *workspace, const QString &root, const QString &rootName, int maxFiles,
                   int maxBytes, int *counter);

    std::atomic<WorkspaceService *> m_workspace{nullptr};
    mutable QMutex m_lock;
    QList<Doc> m_docs;
    // Each word's number, and the documents holding it by number, ascending.
    QHash<QString, int> m_termIds;
    QList<QList<int>> m_termPostings;
    QHash<int, int> m_chunkToDoc;
    std::atomic<bool> m_ready{false};
    double m_avgDl = 1.0;
};
