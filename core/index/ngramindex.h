#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <optional>

class QThreadPool;

// Inverted index of the trigrams and 4-grams of case-folded file texts. For a
// literal or regular expression it names the indexed files that can hold a
// match, or answers no set when it cannot narrow. No lock of its own: the
// owner serialises mutations against queries.
class NgramIndex final {
public:
    struct FileEntry {
        QString path;
        quint64 contentHash = 0;
        bool removed = false;
    };

    using PostingLists = QHash<quint32, QList<qint32>>;
    // A gram's ids, ascending; valid until the next change.
    struct Ids {
        const qint32 *first = nullptr;
        const qint32 *last = nullptr;
        [[nodiscard]] const qint32 *begin() const { return first; }
        [[nodiscard]] const qint32 *end() const { return last; }
        [[nodiscard]] qsizetype size() const { return last - first; }
        [[nodiscard]] bool isEmpty() const { return first == last; }
    };

    // The commit the owner built the index at; written to and read from metadata.json.
    QString commit;

    // FNV-1a 64: the same in every process, so stored hashes stay comparable.
    [[nodiscard]] static quint64 hashBytes(const char *data, qsizetype size);
    // Of the UTF-16 code units, little-endian; never 0 (0 means "not indexed").
    [[nodiscard]] static quint64 hashText(const QString &text);
    [[nodiscard]] static quint32 pack3(char16_t a, char16_t b, char16_t c);
    [[nodiscard]] static quint32 pack4(char16_t a, char16_t b, char16_t c, char16_t d);
    [[nodiscard]] static QList<quint32> ngramsOf(const QString &text);
    // Runs of text that every match holds; empty when the pattern cannot be narrowed.
    [[nodiscard]] static QStringList extractLiterals(const QString &pattern, bool isRegex);
    [[nodiscard]] static QList<quint32> queryGrams(const QString &pattern, bool isRegex);

    [[nodiscard]] int fileCount() const;
    [[nodiscard]] quint64 contentHashOf(const QString &path) const;
    [[nodiscard]] bool containsPath(const QString &path) const { return contentHashOf(path) != 0; }
    [[nodiscard]] QStringList livePaths() const;
    [[nodiscard]] QSet<qint32> filesForGrams(const QList<quint32> &grams) const;
    // The same, ascending; nothing when more than `most` (when not negative)
    // live files hold every gram.
    [[nodiscard]] std::optional<QList<qint32>> idsForGrams(const QList<quint32> &grams, qsizetype most) const;
    // Nothing when the pattern holds no gram, or more files than `most` (when
    // not negative) may hold it.
    [[nodiscard]] std::optional<QSet<QString>> candidatePaths(const QString &pattern, bool isRegex,
                                                              qsizetype most = -1) const;

    // A removed entry with no path is retired or free: no file, and left out of what is saved.
    [[nodiscard]] const QList<FileEntry> &entries() const { return m_files; }
    // A copy of every list, keyed by gram, with no removed file's id: for tests and tools, not for queries.
    [[nodiscard]] PostingLists postingLists() const;
    // Calls visit(gram, Ids) for every gram in some list, grams ascending. The
    // ids may include retired ones (their entries are removed) until the next
    // compaction.
    template<typename Visit> void forEachList(Visit &&visit) const;
    [[nodiscard]] qsizetype gramCount() const;
    // At least the ids and the lists forEachList visits, with no pass over them: to size a buffer.
    [[nodiscard]] qsizetype idsBound() const;
    [[nodiscard]] qsizetype listsBound() const { return m_grams.size() + m_overlay.size(); }
    // Whether some list still holds ids of retired entries.
    [[nodiscard]] bool holdsRetired() const { return !m_retired.isEmpty(); }
    // Lists a change wrote to or a pass over the lists visited, since the index was made.
    [[nodiscard]] quint64 listsTouched() const { return m_listsTouched; }

    int ensureFile(const QString &path);
    // A change costs the file's own grams. The index keeps the grams of the
    // files it put in the lists since the last compaction and drops those; a
    // file's older grams (packed by a build, a load or a compaction) are not
    // kept, as they would cost what the lists cost: its id is retired (its
    // entry removed, which queries leave out) and the file takes a fresh one.
    // Retired ids leave the lists at the next compaction.
    void upsertFile(const QString &path, const QString &text);
    // The same with the hash and grams worked out beforehand (ngramsOf), away from the owner's lock.
    void upsertGrams(const QString &path, quint64 hash, QList<quint32> grams);
    void removeFile(const QString &path);
    void clear();
    // Copies every table it still shares with a copy of it (a save's), so
    // the changes after it write in place.
    void detach();

    // While deferring, the grams of upserted files are held aside instead of
    // put in the lists one by one; commitDeferred() puts them into lists of
    // their own on every core and those into the table. Only the file table
    // may be asked meanwhile (a rebuild's index, which no query sees until it
    // is committed).
    void setDeferred(bool deferred);
    [[nodiscard]] bool deferring() const { return m_deferring; }
    // On `pool`'s threads, or the shared pool's when none is given.
    void commitDeferred(QThreadPool *pool = nullptr);
    // Folds the changes since the last compaction into the packed lists and drops retired ids from them.
    void compact();

    [[nodiscard]] bool save(const QString &dir) const;
    [[nodiscard]] bool load(const QString &dir);

private:
    // Ids put in or taken out of a gram's packed list since the last compaction, each ascending.
    struct Change {
        QList<qint32> added;
        QList<qint32> removed;
    };
    [[nodiscard]] Ids packedIds(qsizetype at) const;
    [[nodiscard]] Ids packedIdsOf(quint32 gram) const;
    [[nodiscard]] static QList<qint32> applied(Ids packed, const Change &change);
    void insertId(quint32 gram, qint32 id);
    void removeId(quint32 gram, qint32 id);
    void setIdListed(quint32 gram, qint32 id, bool listed);
    void compactWhenLarge();
    // The id that takes `path`'s new grams, its old ones gone from the lists or retired.
    qint32 dropOldGrams(const QString &path, qsizetype retiredPostings);
    void retire(qint32 id, qsizetype postings);
    // Drops retired ids from the packed lists in place; they become free.
    void dropRetiredIds();

    QList<FileEntry> m_files;
    QHash<QString, qint32> m_pathToId;
    // The lists as of the last compaction, packed: grams ascending, the ids of
    // m_grams[i] ascending at m_ids[m_starts[i] .. m_starts[i + 1]). One list
    // each in a table cost as much again as the ids themselves.
    QList<quint32> m_grams;
    QList<quint32> m_starts;
    QList<qint32> m_ids;
    QHash<quint32, Change> m_overlay;
    // The grams of the ids put in the lists since the last compaction: what
    // the overlay holds, so a file changed again drops its own.
    QHash<qint32, QList<quint32>> m_recent;
    // Ids whose postings wait in the packed lists for the next compaction,
    // and an estimate of how many postings they hold.
    QList<qint32> m_retired;
    qsizetype m_retiredPostings = 0;
    // Ids in no list, taken by the next new file.
    QList<qint32> m_free;
    quint64 m_listsTouched = 0;
    bool m_deferring = false;
    // Grams held aside by id, not yet in the lists.
    QHash<qint32, QList<quint32>> m_deferred;
};

template<typename Visit> void NgramIndex::forEachList(Visit &&visit) const
{
    QList<quint32> changed = m_overlay.keys();
    std::sort(changed.begin(), changed.end());
    qsizetype g = 0;
    qsizetype c = 0;
    while (g < m_grams.size() || c < changed.size()) {
        if (c == changed.size() || (g < m_grams.size() && m_grams.at(g) < changed.at(c))) {
            visit(m_grams.at(g), packedIds(g));
            ++g;
            continue;
        }
        const quint32 gram = changed.at(c++);
        Ids packed;
        if (g < m_grams.size() && m_grams.at(g) == gram)
            packed = packedIds(g++);
        const QList<qint32> ids = applied(packed, *m_overlay.constFind(gram));
        if (!ids.isEmpty())
            visit(gram, Ids{ids.constData(), ids.constData() + ids.size()});
    }
}
