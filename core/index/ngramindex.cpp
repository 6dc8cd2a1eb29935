/*
 * Maps hashed three- and four-unit grams of case-folded text to ascending lists of file ids, and
 * uses them to narrow a search to the files that could match. The packed lists live in m_grams,
 * m_starts and m_ids; single edits gather in m_overlay until compact() folds them in, while bulk
 * builds park grams in m_deferred until commitDeferred() merges them. A packed file that changes
 * or goes has its id retired: its postings stay behind, skipped by queries, and the id is reused
 * only after a pass has dropped them. Queries cut required literals out of the pattern, hash them
 * the same way and intersect the lists. The result is a set of candidates, since grams can collide
 * or sit apart in a file.
 */
#include "core/index/ngramindex.h"

#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <array>
#include <numeric>

namespace {
// The standard 64-bit FNV-1a constants, shared by hashBytes and hashText.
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
        // Lowest byte first. Each pass keeps the order of equal bytes, so what the earlier passes
        // sorted survives the later ones.
        for (int shift = 0; shift < 32; shift += 8) {
            // Counts are kept one slot up, so the running sum turns starts[b] into the place of
            // the first value with byte b. For bytes 2, 0, 2 the 0 goes to place 0 and the 2s to
            // places 1 and 2.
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

// QChar::isDigit would also accept the digits of other scripts, which do not form a quantifier.
bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Walks a regular expression and collects the literal runs that every match
// must contain. Anything it cannot be sure of makes the whole answer empty
// (no narrowing): a wrong run would silently hide files from a search.
class LiteralWalker {
public:
    // Keeps a reference, so the pattern must outlive the walker.
    explicit LiteralWalker(const QString &pattern)
        : m_p(pattern)
    {
    }

    // For `foo(bar)?baz+` the answer is `foo` and `baz`: the group's run is collected, then taken
    // back when the `?` is reached. A failure anywhere discards the runs found so far.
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
    // Ends the current run wherever the text on both sides need not touch: `a.b` must give `a` and
    // `b`, not `ab`.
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
        // Drops everything collected since the group opened, runs of nested groups included.
        if (m_lastWasGroup) {
            m_runs.resize(m_lastGroupStart);
            m_run.clear();
            return;
        }
        // With an empty run the item was a class, a dot or an escape that added no text, or the
        // `?` only makes an earlier quantifier lazy; there is nothing to take back. A surrogate
        // pair is one item, so both halves go.
        if (!m_run.isEmpty()) {
            m_run.chop(1);
            if (!m_run.isEmpty() && m_run.back().isHighSurrogate())
                m_run.chop(1);
        }
        // What follows no longer touches what came before: `abc?d` gives `ab` and `d`.
        flush();
    }

    // `{n}`, `{n,}`, `{n,m}` or `{,m}` at m_i; answers its length, 0 when it is not one.
    qsizetype braceQuantifierLength() const
    {
        // At least one digit is required: `{2,3}` answers 5, while `{}` and `{,}` answer 0, which
        // makes step() give up.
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
        // A `]` in first place, also after `^`, belongs to the class and does not close it.
        if (m_i < m_p.size() && m_p.at(m_i) == QLatin1Char(']'))
            ++m_i;
        while (m_i < m_p.size()) {
            const QChar c = m_p.at(m_i);
            if (c == QLatin1Char('\\')) {
                const QChar next = m_i + 1 < m_p.size() ? m_p.at(m_i + 1) : QChar();
                // Quoting changes which `]` closes the class, so the walk gives up rather than
                // lose its place.
                if (next == QLatin1Char('Q') || next == QLatin1Char('E'))
                    return fail();
                m_i += 2;
            } else if (c == QLatin1Char('[') && m_i + 1 < m_p.size() && m_p.at(m_i + 1) == QLatin1Char(':')) {
                // The `]` that ends a name such as `[:alpha:]` must not be taken for the end of
                // the class.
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
                // A named group is walked like a plain one once its name is skipped; the name must
                // not end up in a run.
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
        // Remembers how many runs there were before the group, so that a quantifier after its `)`
        // can cut back to that point.
        m_groupStarts.append(m_runs.size());
    }

    void step()
    {
        const QChar c = m_p.at(m_i);
        // The flag is cleared for each item and put back only for a quantifier, so a group can be
        // dropped only by what directly follows it. In `(ab)+?` the `+` clears it, and the `?`
        // leaves `ab` in place.
        const bool afterGroup = m_lastWasGroup;
        m_lastWasGroup = false;
        switch (c.unicode()) {
        case '\\': {
            if (m_i + 1 >= m_p.size())
                return fail();
            const QChar e = m_p.at(m_i + 1);
            m_i += 2;
            // These stand for a character class or a boundary, not for fixed text, so they only
            // end the run.
            if (QStringView(u"bBdDsSwW").contains(e)) {
                flush();
                return;
            }
            // Only ASCII letters and digits make an escape special; any other
            // character after a backslash stands for itself.
            if (e.unicode() < 0x80 && e.isLetterOrNumber())
                return fail();
            m_run.append(e);
            // Both halves of a surrogate pair go in together, so a following quantifier applies to
            // the whole character.
            if (e.isHighSurrogate() && m_i < m_p.size())
                m_run.append(m_p.at(m_i++));
            return;
        }
        // Neither side of an alternation is required, so even one inside a group ends the whole
        // walk.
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
        // The counts are not looked at: even `{2}` drops the item. That narrows less, but never
        // asks for a run that `{0,3}` would make optional.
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
        // `+` keeps its item, which occurs at least once, but ends the run because repeats may
        // follow: `ab+c` gives `ab` and `c`.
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
    // One entry per open group; any left at the end of the walk void the answer.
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
        // The cast stops a negative char from being sign-extended over the upper bits of the hash.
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
        // Low byte first by arithmetic, so the value does not depend on the machine's byte order.
        h ^= quint8(unit & 0xFF);
        h *= kFnvPrime;
        h ^= quint8(unit >> 8);
        h *= kFnvPrime;
    }
    // 0 is what contentHashOf answers for a path it does not hold, so no text may hash to it.
    return h != 0 ? h : 1;
}

// A hash, not an exact packing: three 16-bit units do not fit in 32 bits. A collision can only add
// a candidate file, never lose one, as long as texts and queries use the same function.
quint32 NgramIndex::pack3(char16_t a, char16_t b, char16_t c)
{
    return (quint32(a) * 0x4E67C6A7u) ^ (quint32(b) << 11) ^ quint32(c);
}

// Shares the 32-bit space with pack3, so grams of both lengths sit in the same sorted lists.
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
    // n - 2 threes and n - 3 fours. `abcd` gives `abc`, `abcd` and `bcd`, which is 2 * 4 - 5 = 3.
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
        // Trimming leaves a part of the pattern, so a text that holds the pattern holds this too.
        const QString trimmed = pattern.trimmed();
        return trimmed.isEmpty() ? QStringList() : QStringList{trimmed};
    }
    // A pattern the engine rejects finds nothing; do not guess at its structure.
    if (!QRegularExpression(pattern).isValid())
        return {};
    return LiteralWalker(pattern).run();
}

// An empty answer means that the pattern gives nothing to narrow by, not that nothing matches.
// Runs shorter than three units add nothing.
QList<quint32> NgramIndex::queryGrams(const QString &pattern, bool isRegex)
{
    QList<quint32> grams;
    for (const QString &run : extractLiterals(pattern, isRegex)) {
        const QString folded = run.toCaseFolded();
        const char16_t *f = reinterpret_cast<const char16_t *>(folded.constData());
        const qsizetype n = folded.size();
        if (n == 3)
            grams.append(pack3(f[0], f[1], f[2]));
        // Longer runs need their fours alone, which are rarer than the threes inside them: `index`
        // asks for `inde` and `ndex`.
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

// m_starts has one entry more than m_grams, so the last list has an end as well. With starts 0, 3,
// 5 the second list is the ids at 3 and 4. The range points into m_ids and is void once that
// changes.
NgramIndex::Ids NgramIndex::packedIds(qsizetype at) const
{
    const qint32 *ids = m_ids.constData();
    return Ids{ids + m_starts.at(at), ids + m_starts.at(at + 1)};
}

// The binary search relies on m_grams ascending; an unknown gram gives an empty range.
NgramIndex::Ids NgramIndex::packedIdsOf(quint32 gram) const
{
    const auto at = std::lower_bound(m_grams.cbegin(), m_grams.cend(), gram);
    if (at == m_grams.cend() || *at != gram)
        return {};
    return packedIds(at - m_grams.cbegin());
}

// Takes `removed` out and merges `added` in. All three inputs ascend, and so does the result: 1,
// 4, 7 without 4 and with 5 gives 1, 5, 7.
QList<qint32> NgramIndex::applied(Ids packed, const Change &change)
{
    QList<qint32> kept;
    kept.reserve(packed.size() - change.removed.size());
    std::set_difference(packed.begin(), packed.end(), change.removed.cbegin(), change.removed.cend(),
                        std::back_inserter(kept));
    if (change.added.isEmpty())
        return kept;
    QList<qint32> ids;
    ids.reserve(kept.size() + change.added.size());
    std::merge(kept.cbegin(), kept.cend(), change.added.cbegin(), change.added.cend(), std::back_inserter(ids));
    return ids;
}

// Walks the lists, because a gram whose files have all been removed may still be listed.
qsizetype NgramIndex::gramCount() const
{
    qsizetype count = 0;
    forEachList([&](quint32, Ids ids) {
        if (std::any_of(ids.begin(), ids.end(), [&](qint32 id) { return !m_files.at(id).removed; }))
            ++count;
    });
    return count;
}

// An upper bound: ids taken out in the overlay and postings of retired files are still counted.
qsizetype NgramIndex::idsBound() const
{
    qsizetype bound = m_ids.size();
    for (const Change &change : m_overlay)
        bound += change.added.size();
    return bound;
}

NgramIndex::PostingLists NgramIndex::postingLists() const
{
    PostingLists lists;
    forEachList([&](quint32 gram, Ids ids) {
        QList<qint32> live;
        std::copy_if(ids.begin(), ids.end(), std::back_inserter(live), [&](qint32 id) { return !m_files.at(id).removed; });
        if (!live.isEmpty())
            lists.insert(gram, std::move(live));
    });
    return lists;
}

QSet<qint32> NgramIndex::filesForGrams(const QList<quint32> &grams) const
{
    // -1 sets no limit, so the missing answer cannot occur here. No grams give an empty set,
    // unlike candidatePaths, which then declines to narrow.
    const std::optional<QList<qint32>> ids = idsForGrams(grams, -1);
    return ids ? QSet<qint32>(ids->cbegin(), ids->cend()) : QSet<qint32>();
}

// No value means that more than `most` live files hold every gram; an empty list means that none
// does. A negative `most` turns the limit off.
std::optional<QList<qint32>> NgramIndex::idsForGrams(const QList<quint32> &grams, qsizetype most) const
{
    // The shortest lists first: the rest are only walked for what is left.
    QList<Ids> lists;
    lists.reserve(grams.size());
    // Lists changed since the last compaction, worked out for this query alone.
    QList<QList<qint32>> changed;
    for (const quint32 gram : grams) {
        Ids ids = packedIdsOf(gram);
        const auto change = m_overlay.constFind(gram);
        if (change != m_overlay.cend()) {
            changed.append(applied(ids, *change));
            // The range points at the inner list's own buffer, which stays where it is when
            // `changed` grows and moves its elements.
            ids = Ids{changed.constLast().constData(), changed.constLast().constData() + changed.constLast().size()};
        }
        // A gram that no file holds settles the query at once.
        if (ids.isEmpty())
            return QList<qint32>();
        lists.append(ids);
    }
    if (lists.isEmpty())
        return QList<qint32>();
    std::sort(lists.begin(), lists.end(), [](const Ids &a, const Ids &b) { return a.size() < b.size(); });
    // Every list holds its ids ascending, each once. A list of a common word
    // leaves out few of the files; whatever the others leave out of the
    // shortest, at least this many live files hold every gram: past `most`,
    // the lists need not be intersected at all.
    const qsizetype files = m_files.size();
    const auto inRange = [files](const Ids &list) {
        return std::lower_bound(list.begin(), list.end(), qint32(files)) - std::lower_bound(list.begin(), list.end(), 0);
    };
    if (most >= 0 && inRange(lists.constFirst()) > most) {
        // Say 100 files, 5 of them removed, lists of 80 and 90 ids, and `most` 50. At least 80 - 5
        // = 75 live files are in the first list, the second leaves out at most 10 more, and 65 is
        // past 50.
        qsizetype fewest = inRange(lists.constFirst())
            - std::count_if(m_files.cbegin(), m_files.cend(), [](const FileEntry &e) { return e.removed; });
        for (qsizetype i = 1; i < lists.size() && fewest > most; ++i)
            fewest -= files - inRange(lists.at(i));
        if (fewest > most)
            return std::nullopt;
    }
    QList<qint32> left(lists.constFirst().begin(), lists.constFirst().end());
    for (qsizetype i = 1; i < lists.size() && !left.isEmpty(); ++i) {
        const Ids list = lists.at(i);
        qsizetype kept = 0;
        const qint32 *from = list.begin();
        for (const qint32 id : std::as_const(left)) {
            // Galloping: lists of close lengths are passed over nearly in
            // step, a long one beside a short one in few steps.
            qsizetype step = 1;
            // Doubles the step until it reaches an id not below the wanted one. From 2, 4, 6, 8,
            // 10, a search for 9 ends with step 8, and only index 4 is left to look at.
            while (step < list.end() - from && from[step - 1] < id)
                step *= 2;
            from = std::lower_bound(from + step / 2, from + std::min(step, qsizetype(list.end() - from)), id);
            // The ids still to come are larger, so none of them can be in this list.
            if (from == list.end())
                break;
            // Written in place: `kept` never passes the id being read.
            if (*from == id)
                left[kept++] = id;
        }
        left.resize(kept);
    }
    qsizetype live = 0;
    // Retired files keep their postings until the next pass over the lists, so removed ids have to
    // be filtered out here.
    for (const qint32 id : std::as_const(left)) {
        if (id >= 0 && id < files && !m_files.at(id).removed)
            left[live++] = id;
    }
    if (most >= 0 && live > most)
        return std::nullopt;
    left.resize(live);
    return left;
}

// No value means the index cannot narrow this search, for want of grams or because of too many
// files. An empty set means no listed file has the grams.
std::optional<QSet<QString>> NgramIndex::candidatePaths(const QString &pattern, bool isRegex, qsizetype most) const
{
    const QList<quint32> grams = queryGrams(pattern, isRegex);
    if (grams.isEmpty())
        return std::nullopt;
    const std::optional<QList<qint32>> ids = idsForGrams(grams, most);
    if (!ids)
        return std::nullopt;
    QSet<QString> paths;
    paths.reserve(ids->size());
    for (const qint32 id : *ids)
        paths.insert(m_files.at(id).path);
    return paths;
}

// The id is an index into m_files. One from m_free has no postings left, so the new file does not
// inherit the old one's grams. A known path keeps its id even while it is marked as removed.
int NgramIndex::ensureFile(const QString &path)
{
    const auto it = m_pathToId.constFind(path);
    if (it != m_pathToId.cend())
        return *it;
    qint32 id = 0;
    if (!m_free.isEmpty()) {
        id = m_free.takeLast();
        m_files[id] = FileEntry{path, 0, false};
    } else {
        id = qint32(m_files.size());
        m_files.append(FileEntry{path, 0, false});
    }
    m_pathToId.insert(path, id);
    return id;
}

void NgramIndex::upsertFile(const QString &path, const QString &text)
{
    const quint64 h = hashText(text);
    // An unknown or removed path answers 0, which hashText never gives, so such a file is always
    // indexed.
    if (contentHashOf(path) == h)
        return;
    upsertGrams(path, h, ngramsOf(text));
}

// Each gram must appear once, as ngramsOf leaves them: commitDeferred counts every entry, and a
// double would list the file twice.
void NgramIndex::upsertGrams(const QString &path, quint64 hash, QList<quint32> grams)
{
    if (const auto found = m_pathToId.constFind(path); found != m_pathToId.cend()) {
        const FileEntry &entry = m_files.at(*found);
        if (!entry.removed && entry.contentHash == hash && hash != 0)
            return;
    }
    // The new text's grams stand for the old one's in the estimate: a change is most often small.
    const qint32 id = dropOldGrams(path, grams.size());
    // Taken only now, since dropOldGrams may grow m_files and would leave an earlier reference
    // dangling.
    FileEntry &entry = m_files[id];
    entry.removed = false;
    entry.contentHash = hash;
    // Until commitDeferred runs, the file is known by path and hash but no query finds it.
    if (m_deferring) {
        m_deferred.insert(id, std::move(grams));
        return;
    }
    for (const quint32 gram : std::as_const(grams))
        insertId(gram, id);
    // Kept so that the next edit of this file can undo exactly these entries. It goes in before
    // the size check because compact() empties m_recent along with the overlay.
    m_recent.insert(id, std::move(grams));
    compactWhenLarge();
}

// Answers an id for the path that the new grams can be put under. What it does depends on where
// the old grams are: held aside they are discarded, in m_recent they are taken out one by one, and
// in both cases the id stays.
qint32 NgramIndex::dropOldGrams(const QString &path, qsizetype retiredPostings)
{
    const auto found = m_pathToId.constFind(path);
    if (found == m_pathToId.cend())
        return ensureFile(path);
    const qint32 id = *found;
    // Grams held aside were never put in the lists.
    if (m_deferred.remove(id))
        return id;
    if (const auto recent = m_recent.find(id); recent != m_recent.end()) {
        for (const quint32 gram : std::as_const(*recent))
            removeId(gram, id);
        m_recent.erase(recent);
        return id;
    }
    const FileEntry &entry = m_files.at(id);
    if (entry.removed || entry.contentHash == 0)
        return id;
    // Once packed, a file's grams are no longer known, and finding them would mean walking every
    // list. The path gets a fresh id instead, and the old postings wait for a later pass.
    retire(id, retiredPostings);
    return ensureFile(path);
}

void NgramIndex::retire(qint32 id, qsizetype postings)
{
    FileEntry &entry = m_files[id];
    // The path is read from the entry, so this has to happen before the entry is overwritten.
    m_pathToId.remove(entry.path);
    entry = FileEntry{QString(), 0, true};
    // Not yet in m_free: the lists still name this id, and a new file under it would seem to hold
    // the old grams.
    m_retired.append(id);
    m_retiredPostings += postings;
}

void NgramIndex::insertId(quint32 gram, qint32 id)
{
    setIdListed(gram, id, true);
}

void NgramIndex::removeId(quint32 gram, qint32 id)
{
    setIdListed(gram, id, false);
}

// Can be repeated without effect. Over a packed list 3, 8, listing 5 records it as added,
// unlisting 8 records it as removed, and listing 8 again erases that record.
void NgramIndex::setIdListed(quint32 gram, qint32 id, bool listed)
{
    ++m_listsTouched;
    const auto change = m_overlay.find(gram);
    const Ids packed = packedIdsOf(gram);
    const bool inPacked = std::binary_search(packed.begin(), packed.end(), id);
    // The overlay records only a difference from the packed list: an id added beside
    // it, or one of its ids taken out.
    const bool differs = listed != inPacked;
    if (change == m_overlay.end()) {
        if (differs)
            (inPacked ? m_overlay[gram].removed : m_overlay[gram].added).append(id);
        return;
    }
    // An id in the packed list can only be recorded as removed, any other only as added, so one of
    // the two lists is enough to look at.
    QList<qint32> &list = inPacked ? change->removed : change->added;
    const auto at = std::lower_bound(list.begin(), list.end(), id);
    const bool recorded = at != list.end() && *at == id;
    if (!differs && recorded)
        list.erase(at);
    else if (differs && !recorded)
        list.insert(at, id);
    // An entry without differences goes, so the overlay's size is the number of lists that really
    // differ; compactWhenLarge decides by it.
    if (change->added.isEmpty() && change->removed.isEmpty())
        m_overlay.erase(change);
}

void NgramIndex::compact()
{
    // With no edits to fold in, the retired ids can be dropped in place, without building a second
    // copy of the lists.
    if (m_overlay.isEmpty()) {
        dropRetiredIds();
        m_recent.clear();
        return;
    }
    // Left empty when nothing is retired, which lets both passes below skip the test per id.
    QList<bool> retired(m_retired.isEmpty() ? 0 : m_files.size(), false);
    for (const qint32 id : std::as_const(m_retired))
        retired[id] = true;
    const auto kept = [&retired](Ids list) {
        return retired.isEmpty() ? list.size()
                                 : qsizetype(std::count_if(list.begin(), list.end(), [&](qint32 id) { return !retired.at(id); }));
    };
    qsizetype grams = 0;
    qsizetype ids = 0;
    // The first pass only counts, so that the second can write into lists of the right size.
    forEachList([&](quint32, Ids list) {
        const qsizetype n = kept(list);
        grams += n > 0 ? 1 : 0;
        ids += n;
    });
    m_listsTouched += quint64(grams);
    QList<quint32> packedGrams;
    QList<quint32> starts;
    QList<qint32> packed(ids);
    packedGrams.reserve(grams);
    starts.reserve(grams + 1);
    qsizetype at = 0;
    forEachList([&](quint32 gram, Ids list) {
        const auto end = retired.isEmpty()
            ? std::copy(list.begin(), list.end(), packed.begin() + at)
            : std::copy_if(list.begin(), list.end(), packed.begin() + at, [&](qint32 id) { return !retired.at(id); });
        // A list with no ids left gets no entry, so its gram disappears from the index.
        if (end == packed.begin() + at)
            return;
        packedGrams.append(gram);
        starts.append(quint32(at));
        at = end - packed.begin();
    });
    if (grams > 0)
        starts.append(quint32(at));
    // Replaced only after both passes, which read from the old arrays. The grams have to arrive in
    // ascending order, since packedIdsOf searches them by halves.
    m_grams = std::move(packedGrams);
    m_starts = std::move(starts);
    m_ids = std::move(packed);
    m_overlay.clear();
    m_recent.clear();
    // No list names these ids any more, so ensureFile may hand them out again.
    m_free.append(m_retired);
    m_retired.clear();
    m_retiredPostings = 0;
}

// A change stays aside until enough have gathered that one pass over the packed lists pays for them.
// Retired ids' postings wait the same way, up to a share of the lists, and
// then leave them in place: that pass is spread over that many files' changes.
void NgramIndex::compactWhenLarge()
{
    constexpr qsizetype kLeastChanged = 1 << 15;
    constexpr qsizetype kLeastRetired = 1 << 20;
    constexpr qsizetype kRetiredShare = 8;
    if (m_deferring)
        return;
    // The overlay must outgrow both 32768 lists and the number of packed ones. Compacting drops
    // retired ids too, hence the `else`. For those the limit is 1048576 postings or an eighth of
    // the ids: with 16 million ids, 2 million.
    if (m_overlay.size() > std::max(kLeastChanged, m_grams.size()))
        compact();
    else if (m_retiredPostings > std::max(kLeastRetired, m_ids.size() / kRetiredShare))
        dropRetiredIds();
}

void NgramIndex::removeFile(const QString &path)
{
    const auto found = m_pathToId.constFind(path);
    if (found == m_pathToId.cend())
        return;
    const qint32 id = *found;
    const FileEntry &entry = m_files.at(id);
    if (!entry.removed && entry.contentHash != 0 && !m_deferred.contains(id) && !m_recent.contains(id)) {
        // The file's own count is not known, so the average stands in: 900000 ids over 300 files
        // makes 3000.
        retire(id, m_ids.size() / std::max<qsizetype>(1, m_files.size()));
        compactWhenLarge();
        return;
    }
    // Every case that gets here keeps its id, so `id` is still right afterwards. The path stays
    // mapped to it, and a later upsert takes it up again.
    dropOldGrams(path, 0);
    FileEntry &kept = m_files[id];
    kept.removed = true;
    kept.contentHash = 0;
    compactWhenLarge();
}

void NgramIndex::setDeferred(bool deferred)
{
    // Switching this off does not list the grams already held aside; commitDeferred does that.
    m_deferring = deferred;
}

// Each core takes one range of the gram space: it counts the files of each
// of its grams, lays their lists out in one buffer in gram order, then puts
// every file's id in its place in id order, so each list ascends. No list of
// its own per gram: those would double the memory at the build's peak.
void NgramIndex::commitDeferred(QThreadPool *pool)
{
    if (!pool)
        pool = QThreadPool::globalInstance();
    m_deferring = false;
    // The old grams of every file changed meanwhile leave the lists in one pass.
    dropRetiredIds();
    if (m_deferred.isEmpty())
        return;
    QList<qint32> ids = m_deferred.keys();
    std::sort(ids.begin(), ids.end());
    QList<const QList<quint32> *> grams;
    grams.reserve(ids.size());
    // Pointers into m_deferred, which must stay unchanged until they are dropped.
    for (const qint32 id : std::as_const(ids))
        grams.append(&*m_deferred.constFind(id));
    struct Share {
        // A gram's count, then where its next id goes.
        QHash<quint32, quint32> at;
        QList<quint32> grams;
        qsizetype ids = 0;
    };
    // Every share reads all the grams and skips those of the others, so more shares also mean more
    // reading in total.
    QList<Share> built(std::clamp(QThread::idealThreadCount(), 1, 16));
    const int shares = int(built.size());
    QList<int> order(shares);
    std::iota(order.begin(), order.end(), 0);
    // By range, so the shares laid end to end ascend.
    const auto shareOf = [shares](quint32 gram) { return int((quint64(gram) * quint64(shares)) >> 32); };
    QtConcurrent::blockingMap(pool, order, [&](int share) {
        Share &mine = built[share];
        for (const QList<quint32> *list : std::as_const(grams)) {
            for (const quint32 gram : *list) {
                if (shareOf(gram) == share)
                    ++mine.at[gram];
            }
        }
        mine.grams = mine.at.keys();
        std::sort(mine.grams.begin(), mine.grams.end());
        for (const quint32 count : std::as_const(mine.at))
            mine.ids += count;
    });
    qsizetype freshGramCount = 0;
    qsizetype freshIdCount = 0;
    QList<qsizetype> gramBase(shares);
    QList<qsizetype> idBase(shares);
    // Running totals tell each share where its part begins: after shares of 3 and 2 grams, the
    // third starts at gram 5.
    for (int share = 0; share < shares; ++share) {
        gramBase[share] = freshGramCount;
        idBase[share] = freshIdCount;
        freshGramCount += built.at(share).grams.size();
        freshIdCount += built.at(share).ids;
    }
    QList<quint32> freshGrams(freshGramCount);
    // Filled with the total, so the closing entry is right without being written later.
    QList<quint32> freshStarts(freshGramCount + 1, quint32(freshIdCount));
    QList<qint32> freshIds(freshIdCount);
    // Each core writes only its own ranges.
    quint32 *const gramOut = freshGrams.data();
    quint32 *const startOut = freshStarts.data();
    qint32 *const idOut = freshIds.data();
    QtConcurrent::blockingMap(pool, order, [&](int share) {
        Share &mine = built[share];
        qsizetype next = idBase.at(share);
        for (qsizetype k = 0; k < mine.grams.size(); ++k) {
            const quint32 gram = mine.grams.at(k);
            gramOut[gramBase.at(share) + k] = gram;
            startOut[gramBase.at(share) + k] = quint32(next);
            // The count gives way to the place of the next id. From place 10, counts of 2 and 3
            // give starts 10 and 12 and leave `next` at 15.
            quint32 &at = mine.at[gram];
            const quint32 count = at;
            at = quint32(next);
            next += count;
        }
        mine.grams = {};
        // Files are visited by ascending id, which leaves every list sorted without a sort.
        for (qsizetype i = 0; i < ids.size(); ++i) {
            const qint32 id = ids.at(i);
            for (const quint32 gram : *grams.at(i)) {
                if (shareOf(gram) == share)
                    idOut[mine.at[gram]++] = id;
            }
        }
        mine.at = {};
    });
    // The build's tables are let go before the merge below allocates its own; the pointers in
    // `grams` go before the lists they point to.
    built = {};
    grams = {};
    m_deferred.clear();
    m_listsTouched += quint64(freshGramCount);
    // An index without grams has no starts at all, not a lone closing entry.
    if (freshGramCount == 0)
        freshStarts.clear();
    // Folds the overlay in first, so that the merge only has to deal with packed lists.
    compact();
    if (m_grams.isEmpty()) {
        m_grams = std::move(freshGrams);
        m_starts = std::move(freshStarts);
        m_ids = std::move(freshIds);
        return;
    }
    // Merged with the packed lists: a file of the index before keeps its lower id, so the two interleave.
    QList<quint32> packedGrams;
    QList<quint32> starts;
    // Room for both sides in full; ids found on both are written once, and the rest is given back
    // at the end.
    QList<qint32> packed(m_ids.size() + freshIdCount);
    packedGrams.reserve(m_grams.size() + freshGramCount);
    starts.reserve(m_grams.size() + freshGramCount + 1);
    qint32 *out = packed.data();
    const qint32 *const outBegin = out;
    const qint32 *const freshBase = freshIds.constData();
    qsizetype g = 0;
    qsizetype f = 0;
    while (g < m_grams.size() || f < freshGramCount) {
        // Both flags hold when the two sides are at the same gram. Held grams 5, 9 and fresh grams
        // 9, 12 give 5 from the held side, 9 from both and 12 from the fresh one.
        const bool takeHeld = f == freshGramCount || (g < m_grams.size() && m_grams.at(g) <= freshGrams.at(f));
        const bool takeFresh = g == m_grams.size() || (f < freshGramCount && freshGrams.at(f) <= m_grams.at(g));
        packedGrams.append(takeHeld ? m_grams.at(g) : freshGrams.at(f));
        starts.append(quint32(out - outBegin));
        const Ids fresh = takeFresh ? Ids{freshBase + freshStarts.at(f), freshBase + freshStarts.at(f + 1)} : Ids{};
        if (takeHeld && takeFresh) {
            const Ids held = packedIds(g);
            qint32 *const from = out;
            out = std::merge(held.begin(), held.end(), fresh.begin(), fresh.end(), out);
            // Merging keeps an id that is in both lists twice, while every list must name a file
            // once.
            out = std::unique(from, out);
        } else if (takeHeld) {
            const Ids held = packedIds(g);
            out = std::copy(held.begin(), held.end(), out);
        } else {
            out = std::copy(fresh.begin(), fresh.end(), out);
        }
        g += takeHeld ? 1 : 0;
        f += takeFresh ? 1 : 0;
    }
    if (!packedGrams.isEmpty())
        starts.append(quint32(out - outBegin));
    freshGrams = {};
    freshStarts = {};
    freshIds = {};
    const qsizetype used = out - outBegin;
    if (used < packed.size()) {
        packed.resize(used);
        packed.squeeze();
    }
    m_grams = std::move(packedGrams);
    m_starts = std::move(starts);
    m_ids = std::move(packed);
}

// The changes since the last compaction never hold a retired id: only files
// whose grams are packed are retired.
void NgramIndex::dropRetiredIds()
{
    if (m_retired.isEmpty())
        return;
    QList<bool> stale(m_files.size(), false);
    for (const qint32 id : std::as_const(m_retired))
        stale[id] = true;
    m_free.append(m_retired);
    m_retired.clear();
    m_retiredPostings = 0;
    m_listsTouched += quint64(m_grams.size());
    QList<quint32> grams;
    QList<quint32> starts;
    grams.reserve(m_grams.size());
    starts.reserve(m_grams.size() + 1);
    // data() first gives m_ids a buffer of its own if a copy still shares it. From there the ids
    // slide down in place: `out` never passes the one being read.
    qint32 *const base = m_ids.data();
    qint32 *out = base;
    for (qsizetype g = 0; g < m_grams.size(); ++g) {
        qint32 *const from = out;
        // Reads the old starts while the new ones are built aside. Lists 1, 4, 7 and 4, 9 without
        // id 4 become 1, 7 and 9, with starts 0, 2, 3.
        for (quint32 i = m_starts.at(g); i < m_starts.at(g + 1); ++i) {
            const qint32 id = base[i];
            if (!stale.at(id))
                *out++ = id;
        }
        if (out == from)
            continue;
        grams.append(m_grams.at(g));
        starts.append(quint32(from - base));
    }
    if (!grams.isEmpty())
        starts.append(quint32(out - base));
    m_ids.resize(out - base);
    m_grams = std::move(grams);
    m_starts = std::move(starts);
}

void NgramIndex::clear()
{
    // Leaves m_deferring and m_listsTouched as they are, so a build that is setting grams aside
    // goes on doing so.
    m_recent.clear();
    m_retired.clear();
    m_retiredPostings = 0;
    m_free.clear();
    m_deferred.clear();
    m_files.clear();
    m_pathToId.clear();
    m_grams.clear();
    m_starts.clear();
    m_ids.clear();
    m_overlay.clear();
}

void NgramIndex::detach()
{
    // Copies the outer containers only; gram lists inside m_recent and m_deferred stay shared
    // until one is written to. A new table has to be added here and in clear().
    m_recent.detach();
    m_retired.detach();
    m_free.detach();
    m_deferred.detach();
    m_files.detach();
    m_pathToId.detach();
    m_grams.detach();
    m_starts.detach();
    m_ids.detach();
    m_overlay.detach();
}
