#include "core/index/ngramindex.h"

#include <QRegularExpression>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <array>
#include <numeric>

namespace {
constexpr quint64 kFnvOffset = 0xCBF29CE484222325ULL;
constexpr quint64 kFnvPrime = 0x100000001B3ULL;

// A file's grams run to twice its length: a radix sort of four byte passes
// costs a fraction of a comparison sort there.
void sortUnique(QList<quint32> &grams)
{
    constexpr qsizetype kRadixFrom = 2048;
    if (grams.size() < kRadixFrom) {
        std::sort(grams.begin(), grams.end());
    } else {
        QList<quint32> spare(grams.size());
        quint32 *from = grams.data();
        quint32 *to = spare.data();
        const qsizetype n = grams.size();
        for (int shift = 0; shift < 32; shift += 8) {
            std::array<qsizetype, 257> starts{};
            for (qsizetype i = 0; i < n; ++i)
                ++starts[((from[i] >> shift) & 0xFF) + 1];
            for (int b = 0; b < 256; ++b)
                starts[b + 1] += starts[b];
            for (qsizetype i = 0; i < n; ++i)
                to[starts[(from[i] >> shift) & 0xFF]++] = from[i];
            std::swap(from, to);
        }
        // Four passes: the sorted run is back in `grams`.
    }
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    // Held until the build's end: the room reserved for every position (twice
    // the text's length) would be several times what is left after unique.
    grams.squeeze();
}

bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Walks a regular expression and collects the literal runs that every match
// must contain. Anything it cannot be sure of makes the whole answer empty
// (no narrowing): a wrong run would silently hide files from a search.
class LiteralWalker {
public:
    explicit LiteralWalker(const QString &pattern)
        : m_p(pattern)
    {
    }

    QStringList run()
    {
        while (m_i < m_p.size() && !m_failed)
            step();
        if (m_failed || !m_groupStarts.isEmpty())
            return {};
        flush();
        return m_runs;
    }

private:
    void flush()
    {
        if (!m_run.isEmpty())
            m_runs.append(m_run);
        m_run.clear();
    }

    void fail() { m_failed = true; }

    // The item before an optional quantifier need not occur: drop it.
    void dropLastItem()
    {
        if (m_lastWasGroup) {
            m_runs.resize(m_lastGroupStart);
            m_run.clear();
            return;
        }
        if (!m_run.isEmpty()) {
            m_run.chop(1);
            if (!m_run.isEmpty() && m_run.back().isHighSurrogate())
                m_run.chop(1);
        }
        flush();
    }

    // `{n}`, `{n,}`, `{n,m}` or `{,m}` at m_i; answers its length, 0 when it is not one.
    qsizetype braceQuantifierLength() const
    {
        qsizetype j = m_i + 1;
        bool digits = false;
        bool comma = false;
        for (; j < m_p.size(); ++j) {
            const QChar c = m_p.at(j);
            if (isAsciiDigit(c))
                digits = true;
            else if (c == QLatin1Char(',') && !comma)
                comma = true;
            else if (c == QLatin1Char('}'))
                return digits ? j - m_i + 1 : 0;
            else
                return 0;
        }
        return 0;
    }

    void skipClass()
    {
        // m_i is just past '['.
        if (m_i < m_p.size() && m_p.at(m_i) == QLatin1Char('^'))
            ++m_i;
        if (m_i < m_p.size() && m_p.at(m_i) == QLatin1Char(']'))
            ++m_i;
        while (m_i < m_p.size()) {
            const QChar c = m_p.at(m_i);
            if (c == QLatin1Char('\\')) {
                const QChar next = m_i + 1 < m_p.size() ? m_p.at(m_i + 1) : QChar();
                if (next == QLatin1Char('Q') || next == QLatin1Char('E'))
                    return fail();
                m_i += 2;
            } else if (c == QLatin1Char('[') && m_i + 1 < m_p.size() && m_p.at(m_i + 1) == QLatin1Char(':')) {
                const qsizetype end = m_p.indexOf(QLatin1String(":]"), m_i + 2);
                if (end < 0)
                    return fail();
                m_i = end + 2;
            } else if (c == QLatin1Char(']')) {
                ++m_i;
                return;
            } else {
                ++m_i;
            }
        }
        fail();
    }

    void openGroup()
    {
        // m_i is just past '('.
        if (m_i < m_p.size() && m_p.at(m_i) == QLatin1Char('*'))
            return fail();
        if (m_i < m_p.size() && m_p.at(m_i) == QLatin1Char('?')) {
            const QStringView rest = QStringView(m_p).mid(m_i);
            if (rest.startsWith(u"?:")) {
                m_i += 2;
            } else if ((rest.startsWith(u"?<") && !rest.startsWith(u"?<=") && !rest.startsWith(u"?<!"))
                       || rest.startsWith(u"?P<") || rest.startsWith(u"?'")) {
                const QChar close = rest.startsWith(u"?'") ? QLatin1Char('\'') : QLatin1Char('>');
                const qsizetype end = m_p.indexOf(close, m_i + 2);
                if (end < 0)
                    return fail();
                for (qsizetype j = m_i + (rest.startsWith(u"?P<") ? 3 : 2); j < end; ++j) {
                    if (!(m_p.at(j).isLetterOrNumber() || m_p.at(j) == QLatin1Char('_')))
                        return fail();
                }
                m_i = end + 1;
            } else {
                // Inline options, lookarounds, comments, recursion, conditionals.
                return fail();
            }
        }
        m_groupStarts.append(m_runs.size());
    }

    void step()
    {
        const QChar c = m_p.at(m_i);
        const bool afterGroup = m_lastWasGroup;
        m_lastWasGroup = false;
        switch (c.unicode()) {
        case '\\': {
            if (m_i + 1 >= m_p.size())
                return fail();
            const QChar e = m_p.at(m_i + 1);
            m_i += 2;
            if (QStringView(u"bBdDsSwW").contains(e)) {
                flush();
                return;
            }
            // Only ASCII letters and digits make an escape special; any other
            // character after a backslash stands for itself.
            if (e.unicode() < 0x80 && e.isLetterOrNumber())
                return fail();
            m_run.append(e);
            if (e.isHighSurrogate() && m_i < m_p.size())
                m_run.append(m_p.at(m_i++));
            return;
        }
        case '|':
            return fail();
        case '[':
            flush();
            ++m_i;
            return skipClass();
        case '(':
            flush();
            ++m_i;
            return openGroup();
        case ')':
            flush();
            ++m_i;
            if (m_groupStarts.isEmpty())
                return fail();
            m_lastGroupStart = m_groupStarts.takeLast();
            m_lastWasGroup = true;
            return;
        case '?':
        case '*':
            ++m_i;
            m_lastWasGroup = afterGroup;
            dropLastItem();
            m_lastWasGroup = false;
            return;
        case '{': {
            const qsizetype length = braceQuantifierLength();
            if (length == 0)
                return fail();
            m_i += length;
            m_lastWasGroup = afterGroup;
            dropLastItem();
            m_lastWasGroup = false;
            return;
        }
        case '.':
        case '^':
        case '$':
        case '+':
        case ']':
        case '}':
            flush();
            ++m_i;
            return;
        default:
            m_run.append(c);
            ++m_i;
            return;
        }
    }

    const QString &m_p;
    qsizetype m_i = 0;
    QString m_run;
    QStringList m_runs;
    QList<qsizetype> m_groupStarts;
    qsizetype m_lastGroupStart = 0;
    bool m_lastWasGroup = false;
    bool m_failed = false;
};
} // namespace

quint64 NgramIndex::hashBytes(const char *data, qsizetype size)
{
    quint64 h = kFnvOffset;
    for (qsizetype i = 0; i < size; ++i) {
        h ^= quint8(data[i]);
        h *= kFnvPrime;
    }
    return h;
}

quint64 NgramIndex::hashText(const QString &text)
{
    quint64 h = kFnvOffset;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        h ^= quint8(unit & 0xFF);
        h *= kFnvPrime;
        h ^= quint8(unit >> 8);
        h *= kFnvPrime;
    }
    return h != 0 ? h : 1;
}

quint32 NgramIndex::pack3(char16_t a, char16_t b, char16_t c)
{
    return (quint32(a) * 0x4E67C6A7u) ^ (quint32(b) << 11) ^ quint32(c);
}

quint32 NgramIndex::pack4(char16_t a, char16_t b, char16_t c, char16_t d)
{
    return ((pack3(a, b, c) * 0x01000193u) ^ quint32(d)) + 0x80000000u;
}

QList<quint32> NgramIndex::ngramsOf(const QString &text)
{
    const QString folded = text.toCaseFolded();
    const qsizetype n = folded.size();
    QList<quint32> grams;
    if (n < 3)
        return grams;
    grams.reserve(2 * n - 5);
    const char16_t *f = reinterpret_cast<const char16_t *>(folded.constData());
    for (qsizetype i = 3; i <= n; ++i) {
        grams.append(pack3(f[i - 3], f[i - 2], f[i - 1]));
        if (i < n)
            grams.append(pack4(f[i - 3], f[i - 2], f[i - 1], f[i]));
    }
    sortUnique(grams);
    return grams;
}

QStringList NgramIndex::extractLiterals(const QString &pattern, bool isRegex)
{
    if (!isRegex) {
        const QString trimmed = pattern.trimmed();
        return trimmed.isEmpty() ? QStringList() : QStringList{trimmed};
    }
    // A pattern the engine rejects finds nothing; do not guess at its structure.
    if (!QRegularExpression(pattern).isValid())
        return {};
    return LiteralWalker(pattern).run();
}

QList<quint32> NgramIndex::queryGrams(const QString &pattern, bool isRegex)
{
    QList<quint32> grams;
    for (const QString &run : extractLiterals(pattern, isRegex)) {
        const QString folded = run.toCaseFolded();
        const char16_t *f = reinterpret_cast<const char16_t *>(folded.constData());
        const qsizetype n = folded.size();
        if (n == 3)
            grams.append(pack3(f[0], f[1], f[2]));
        for (qsizetype i = 0; n >= 4 && i + 4 <= n; ++i)
            grams.append(pack4(f[i], f[i + 1], f[i + 2], f[i + 3]));
    }
    sortUnique(grams);
    return grams;
}

int NgramIndex::fileCount() const
{
    return int(std::count_if(m_files.cbegin(), m_files.cend(), [](const FileEntry &e) { return !e.removed; }));
}

quint64 NgramIndex::contentHashOf(const QString &path) const
{
    const auto it = m_pathToId.constFind(path);
    if (it == m_pathToId.cend())
        return 0;
    const FileEntry &entry = m_files.at(*it);
    return entry.removed ? 0 : entry.contentHash;
}

QStringList NgramIndex::livePaths() const
{
    QStringList paths;
    for (const FileEntry &entry : m_files) {
        if (!entry.removed && !entry.path.isEmpty())
            paths.append(entry.path);
    }
    return paths;
}

QSet<qint32> NgramIndex::filesForGrams(const QList<quint32> &grams) const
{
    // The shortest lists first: the rest are only walked for what is left.
    QList<const QList<qint32> *> lists;
    lists.reserve(grams.size());
    for (const quint32 gram : grams) {
        const auto it = m_postings.constFind(gram);
        if (it == m_postings.cend())
            return {};
        lists.append(&*it);
    }
    if (lists.isEmpty())
        return {};
    std::sort(lists.begin(), lists.end(), [](const auto *a, const auto *b) { return a->size() < b->size(); });
    // Every list holds its ids ascending.
    QList<qint32> left = *lists.first();
    for (qsizetype i = 1; i < lists.size() && !left.isEmpty(); ++i) {
        const QList<qint32> &list = *lists.at(i);
        QList<qint32> kept;
        auto from = list.cbegin();
        for (const qint32 id : std::as_const(left)) {
            from = std::lower_bound(from, list.cend(), id);
            if (from == list.cend())
                break;
            if (*from == id)
                kept.append(id);
        }
        left = std::move(kept);
    }
    QSet<qint32> result;
    result.reserve(left.size());
    for (const qint32 id : std::as_const(left)) {
        if (id >= 0 && id < m_files.size() && !m_files.at(id).removed)
            result.insert(id);
    }
    return result;
}

QList<quint32> NgramIndex::gramsOfFile(const QString &path) const
{
    const auto found = m_pathToId.constFind(path);
    if (found == m_pathToId.cend() || m_files.at(*found).removed)
        return {};
    const qint32 id = *found;
    if (m_fileGramsKnown && id < m_fileGrams.size())
        return m_fileGrams.at(id);
    QList<quint32> grams;
    for (auto it = m_postings.cbegin(); it != m_postings.cend(); ++it) {
        const QList<qint32> &list = it.value();
        if (list.isEmpty() || list.constFirst() > id || list.constLast() < id)
            continue;
        if (std::binary_search(list.cbegin(), list.cend(), id))
            grams.append(it.key());
    }
    return grams;
}

std::optional<QSet<QString>> NgramIndex::candidatePaths(const QString &pattern, bool isRegex) const
{
    const QList<quint32> grams = queryGrams(pattern, isRegex);
    if (grams.isEmpty())
        return std::nullopt;
    QSet<QString> paths;
    for (const qint32 id : filesForGrams(grams))
        paths.insert(m_files.at(id).path);
    return paths;
}

int NgramIndex::ensureFile(const QString &path)
{
    const auto it = m_pathToId.constFind(path);
    if (it != m_pathToId.cend())
        return *it;
    const qint32 id = qint32(m_files.size());
    m_files.append(FileEntry{path, 0, false});
    if (m_fileGramsKnown)
        m_fileGrams.append(QList<quint32>());
    m_pathToId.insert(path, id);
    return id;
}

void NgramIndex::upsertFile(const QString &path, const QString &text)
{
    const quint64 h = hashText(text);
    if (contentHashOf(path) == h)
        return;
    upsertGrams(path, h, ngramsOf(text));
}

void NgramIndex::upsertGrams(const QString &path, quint64 hash, QList<quint32> grams, const QList<quint32> *held)
{
    ++m_changes;
    const qint32 id = ensureFile(path);
    FileEntry &entry = m_files[id];
    if (!entry.removed && entry.contentHash == hash && hash != 0)
        return;
    dropFileGrams(id, held);
    entry.removed = false;
    entry.contentHash = hash;
    if (m_deferring) {
        if (m_fileGramsKnown)
            m_fileGrams[id] = grams;
        m_deferred.insert(id, std::move(grams));
        return;
    }
    // A file new since a load leaves the lists unknown: they are worked out from the postings when first needed.
    if (!m_fileGramsKnown) {
        for (const quint32 gram : std::as_const(grams))
            insertId(gram, id);
        return;
    }
    for (const quint32 gram : std::as_const(grams))
        insertId(gram, id);
    m_fileGrams[id] = std::move(grams);
}

void NgramIndex::insertId(quint32 gram, qint32 id)
{
    QList<qint32> &list = m_postings[gram];
    // A cold build gives out ids in order: the append is the usual case.
    if (list.isEmpty() || list.constLast() < id) {
        list.append(id);
    } else {
        const auto at = std::lower_bound(list.begin(), list.end(), id);
        if (*at != id)
            list.insert(at, id);
    }
}

// Every file's grams in one pass over every list.
QList<QList<quint32>> NgramIndex::fileGramsOf(const PostingLists &postings, qsizetype files)
{
    QList<qsizetype> sizes(files, 0);
    for (const QList<qint32> &list : postings) {
        for (const qint32 id : list)
            ++sizes[id];
    }
    QList<QList<quint32>> fileGrams(files);
    for (qsizetype i = 0; i < files; ++i)
        fileGrams[i].reserve(sizes.at(i));
    for (auto it = postings.cbegin(); it != postings.cend(); ++it) {
        for (const qint32 id : it.value())
            fileGrams[id].append(it.key());
    }
    return fileGrams;
}

void NgramIndex::adoptFileGrams(QList<QList<quint32>> fileGrams, quint64 atChange)
{
    if (m_fileGramsKnown || atChange != m_changes || fileGrams.size() != m_files.size())
        return;
    m_fileGrams = std::move(fileGrams);
    m_fileGramsKnown = true;
}

void NgramIndex::removeFile(const QString &path, const QList<quint32> *held)
{
    ++m_changes;
    const auto it = m_pathToId.constFind(path);
    if (it == m_pathToId.cend())
        return;
    const qint32 id = *it;
    FileEntry &entry = m_files[id];
    dropFileGrams(id, held);
    entry.removed = true;
    entry.contentHash = 0;
}

void NgramIndex::dropFileGrams(qint32 id, const QList<quint32> *held)
{
    if (id < 0 || id >= m_files.size() || m_files.at(id).removed || m_files.at(id).contentHash == 0)
        return;
    // Grams held aside were never put in the lists.
    if (m_deferred.remove(id)) {
        if (m_fileGramsKnown && id < m_fileGrams.size())
            m_fileGrams[id].clear();
        return;
    }
    // Grams not yet worked out after a load: one look into each list costs far
    // less than working out every file's, so a change saved just after a
    // relaunch is swapped in at once.
    if (!m_fileGramsKnown && held) {
        for (const quint32 gram : *held) {
            const auto it = m_postings.find(gram);
            if (it == m_postings.end())
                continue;
            const auto at = std::lower_bound(it->begin(), it->end(), id);
            if (at != it->end() && *at == id)
                it->erase(at);
            if (it->isEmpty())
                m_postings.erase(it);
        }
        return;
    }
    if (!m_fileGramsKnown) {
        const auto dropFrom = [id](PostingLists &postings) {
            for (auto it = postings.begin(); it != postings.end();) {
                const auto at = std::lower_bound(it->cbegin(), it->cend(), id);
                if (at == it->cend() || *at != id) {
                    ++it;
                    continue;
                }
                it->remove(at - it->cbegin());
                it = it->isEmpty() ? postings.erase(it) : std::next(it);
            }
        };
        dropFrom(m_postings);
        return;
    }
    if (id >= m_fileGrams.size())
        return;
    for (const quint32 gram : std::as_const(m_fileGrams.at(id))) {
        const auto it = m_postings.find(gram);
        if (it == m_postings.end())
            continue;
        const auto at = std::lower_bound(it->begin(), it->end(), id);
        if (at != it->end() && *at == id)
            it->erase(at);
        if (it->isEmpty())
            m_postings.erase(it);
    }
    m_fileGrams[id].clear();
}


void NgramIndex::setDeferred(bool deferred)
{
    m_deferring = deferred;
    if (deferred) {
        m_fileGrams = QList<QList<quint32>>();
        m_fileGramsKnown = false;
    }
}

// Each core takes the grams of one share of the gram space, for every file
// in id order, into lists of its own; those are moved into the table, or
// merged with a list it holds.
void NgramIndex::commitDeferred()
{
    m_deferring = false;
    if (m_deferred.isEmpty())
        return;
    QList<qint32> ids = m_deferred.keys();
    std::sort(ids.begin(), ids.end());
    QList<const QList<quint32> *> grams;
    grams.reserve(ids.size());
    for (const qint32 id : std::as_const(ids))
        grams.append(&*m_deferred.constFind(id));
    QList<PostingLists> built(std::clamp(QThread::idealThreadCount(), 1, 16));
    const int shares = int(built.size());
    QList<int> order(shares);
    std::iota(order.begin(), order.end(), 0);
    const auto shareOf = [shares](quint32 gram) { return int((quint64(gram * 0x9E3779B1u) * quint64(shares)) >> 32); };
    QtConcurrent::blockingMap(order, [&](int share) {
        PostingLists &lists = built[share];
        for (qsizetype i = 0; i < ids.size(); ++i) {
            const qint32 id = ids.at(i);
            for (const quint32 gram : *grams.at(i)) {
                if (shareOf(gram) != share)
                    continue;
                // A file of the index before keeps its lower id: it goes in its place.
                QList<qint32> &list = lists[gram];
                if (list.isEmpty() || list.constLast() < id)
                    list.append(id);
                else
                    list.insert(std::lower_bound(list.begin(), list.end(), id), id);
            }
        }
    });
    m_deferred.clear();
    ++m_changes;
    // Appends leave room at the end of most lists.
    QtConcurrent::blockingMap(built, [](PostingLists &lists) {
        for (QList<qint32> &list : lists)
            list.squeeze();
    });
    // Room for every list at once: growing the table doubles it for a while.
    qsizetype lists = m_postings.size();
    for (const PostingLists &share : std::as_const(built))
        lists += share.size();
    m_postings.reserve(lists);
    for (PostingLists &lists : built) {
        for (auto it = lists.begin(); it != lists.end(); ++it) {
            auto held = m_postings.find(it.key());
            if (held == m_postings.end()) {
                m_postings.insert(it.key(), std::move(it.value()));
            } else if (held->isEmpty() || held->constLast() < it->constFirst()) {
                held->append(*it);
            } else {
                QList<qint32> merged;
                merged.reserve(held->size() + it->size());
                std::merge(held->cbegin(), held->cend(), it->cbegin(), it->cend(), std::back_inserter(merged));
                merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
                *held = std::move(merged);
            }
        }
        lists = {};
    }
}

void NgramIndex::clear()
{
    m_deferred.clear();
    m_files.clear();
    m_pathToId.clear();
    m_postings.clear();
    m_fileGrams.clear();
    m_fileGramsKnown = true;
    ++m_changes;
}
