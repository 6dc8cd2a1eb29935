#include "core/text/codexapplypatch.h"

#include "core/text/rivodestrreplace.h"
#include "core/text/workspacetext.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace CodexApplyPatch {

namespace {

const QString kBeginPatch = QStringLiteral("*** Begin Patch");
const QString kEndPatch = QStringLiteral("*** End Patch");
const QString kEndOfFile = QStringLiteral("*** End of File");
const QString kPatchToken = QStringLiteral("PATCH");

// The one exception of the component; `apply` turns it into a result.
class PatchParseError final : public std::runtime_error {
public:
    explicit PatchParseError(const QString &message)
        : std::runtime_error(message.toStdString())
        , m_message(message)
    {
    }
    [[nodiscard]] const QString &message() const { return m_message; }

private:
    QString m_message;
};

struct Chunk {
    int position = 0;
    QStringList removedLines;
    QStringList addedLines;
};

struct Section {
    QStringList context;
    QList<Chunk> chunks;
    int endIndex = 0;
    bool endOfFile = false;
};

const QRegularExpression &headerPattern()
{
    static const QRegularExpression kHeader(QStringLiteral("^\\*\\*\\* (?:Add|Update) File: (.+)$"));
    return kHeader;
}

const QHash<char16_t, char16_t> &charMap()
{
    static const QHash<char16_t, char16_t> kMap = {
        {u'\u2010', u'-'}, {u'\u2011', u'-'}, {u'\u2012', u'-'}, {u'\u2013', u'-'},
        {u'\u2014', u'-'}, {u'\u2212', u'-'}, {u'\u201C', u'"'}, {u'\u201D', u'"'},
        {u'\u201E', u'"'}, {u'\u00AB', u'"'}, {u'\u00BB', u'"'}, {u'\u2018', u'\''},
        {u'\u2019', u'\''}, {u'\u201B', u'\''}, {u'\u00A0', u' '}, {u'\u202F', u' '},
    };
    return kMap;
}

QString fuzzNormalize(const QString &s)
{
    // Below U+0300 no character composes or decomposes, so most lines skip
    // the normalisation and, without a mapped character, the copy.
    const auto &map = charMap();
    bool simple = true;
    bool mapped = false;
    for (const QChar c : s) {
        if (c.unicode() >= 0x300) {
            simple = false;
            break;
        }
        // No character below U+00A0 is mapped.
        mapped = mapped || (c.unicode() >= 0xA0 && map.contains(c.unicode()));
    }
    if (simple && !mapped)
        return s;
    QString out = simple ? s : s.normalized(QString::NormalizationForm_C);
    for (QChar &c : out) {
        const auto it = map.constFind(c.unicode());
        if (it != map.constEnd())
            c = QChar(it.value());
    }
    return out;
}

QString trimEnd(const QString &s)
{
    qsizetype end = s.size();
    while (end > 0 && s.at(end - 1).isSpace())
        --end;
    return s.left(end);
}

QString wrapParserError(bool newFile, const QString &message)
{
    if (newFile) {
        return QStringLiteral("There was an error applying the patch, and it was NOT applied. Make sure to follow "
                              "the patch format and add `+` to the beginning of each line.\n\n%1")
            .arg(message);
    }
    return QStringLiteral("There was an error applying the patch, and it was NOT applied. Read the file before "
                          "trying again as the user may have changed the file since you last read it.\n\n%1")
        .arg(message);
}

// Markers count with trailing blanks, which models often leave behind.
bool isSectionEnd(const QString &line)
{
    if (line.startsWith(QLatin1String("@@")) || line.startsWith(kEndPatch))
        return true;
    const QString marker = trimEnd(line);
    return marker == kEndOfFile || marker == QLatin1String("***");
}

Section parseHunkLines(const QStringList &lines, int start)
{
    enum class Mode { Keep, Add, Delete };
    Section section;
    Mode mode = Mode::Keep;
    QStringList removed;
    QStringList added;
    auto emitChunk = [&]() {
        if (removed.isEmpty() && added.isEmpty())
            return;
        section.chunks.append({int(section.context.size() - removed.size()), removed, added});
        removed.clear();
        added.clear();
    };

    int i = start;
    for (; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (isSectionEnd(line))
            break;
        if (line.startsWith(QLatin1String("***"))) {
            if (line.startsWith(QLatin1String("*** Delete File:"))) {
                throw PatchParseError(QStringLiteral(
                    "Delete File is not supported for apply_patch. Please use the delete_file tool instead. Be very "
                    "careful deleting files that have existing code from the user; ask the user for confirmation "
                    "first!"));
            }
            throw PatchParseError(QStringLiteral("Unexpected line found in update hunk: '%1'. Every line should "
                                                 "start with ' ' (context line), '+' (added line), or '-' "
                                                 "(removed line)")
                                      .arg(line));
        }
        const Mode previous = mode;
        QString text = line;
        if (line.startsWith(QLatin1Char('+'))) {
            mode = Mode::Add;
            text = line.mid(1);
        } else if (line.startsWith(QLatin1Char('-'))) {
            mode = Mode::Delete;
            text = line.mid(1);
        } else {
            mode = Mode::Keep;
            if (line.startsWith(QLatin1Char(' ')))
                text = line.mid(1);
        }
        if (mode == Mode::Keep && previous != Mode::Keep)
            emitChunk();
        if (mode == Mode::Delete) {
            removed << text;
            section.context << text;
        } else if (mode == Mode::Add) {
            added << text;
        } else {
            section.context << text;
        }
    }
    emitChunk();
    if (i < lines.size() && trimEnd(lines.at(i)) == kEndOfFile) {
        section.endOfFile = true;
        ++i;
    }
    section.endIndex = i;
    return section;
}

// The file's lines with their three normalised forms, each made at most once
// per call, and per form an index of where each value occurs, so that every
// section and anchor searches forward from its start without normalising the
// lines before it again.
class FileLines final {
public:
    // Raw: the lines as they stand, looked up past the lines near the start.
    enum Pass { Exact = 0, TrimmedEnd = 1, Trimmed = 2, Raw = 3 };

    // `content` must outlive the object: its lines are views into it.
    explicit FileLines(const QString &content)
        : m_content(content)
        , m_starts(lineStarts(content))
        // A final line break ends the last line; the empty piece after it is
        // no line of its own.
        , m_endLine(int(m_starts.size()) - (content.isEmpty() || content.endsWith(QLatin1Char('\n')) ? 1 : 0))
        , m_endsWithBreak(content.endsWith(QLatin1Char('\n')))
    {
    }

    // Where each line begins, as QString::split('\n') cuts the text.
    static QList<qsizetype> lineStarts(QStringView content)
    {
        QList<qsizetype> starts;
        starts.reserve(content.size() / 32 + 1);
        starts.append(0);
        for (qsizetype at = content.indexOf(QLatin1Char('\n')); at >= 0; at = content.indexOf(QLatin1Char('\n'), at + 1))
            starts.append(at + 1);
        return starts;
    }

    [[nodiscard]] qsizetype lineCount() const { return m_starts.size(); }
    [[nodiscard]] QStringView line(qsizetype i) const
    {
        const qsizetype end = i + 1 < m_starts.size() ? m_starts.at(i + 1) - 1 : m_content.size();
        return m_content.sliced(m_starts.at(i), end - m_starts.at(i));
    }

    [[nodiscard]] int endLine() const { return m_endLine; }
    // Where each line begins; the object is done with after this.
    [[nodiscard]] QList<qsizetype> takeStarts() { return std::move(m_starts); }
    [[nodiscard]] bool endsWithBreak() const { return m_endsWithBreak; }

    // The first line at or after `start` where the context lies, or -1.
    int find(const QStringList &context, int start)
    {
        if (context.isEmpty())
            return start;
        const qsizetype count = context.size();
        const qsizetype fileCount = lineCount();
        if (count > fileCount)
            return -1;
        start = std::max(0, start);
        // The lines as they stand first: an exact window needs no index of
        // the relaxed forms, which costs a pass over the whole file.
        if (const int at = findUnchanged(context, start); at >= 0)
            return at;
        // Each line is normalised once; the trimmed forms are cut from it.
        QStringList exact;
        exact.reserve(count);
        for (const QString &line : context)
            exact << normalize(Exact, line);
        if (const int at = findInPass(Exact, exact, start); at >= 0)
            return at;
        for (int pass = TrimmedEnd; pass <= Trimmed; ++pass) {
            QStringList wanted;
            wanted.reserve(count);
            for (const QString &line : std::as_const(exact))
                wanted << trimmedForm(pass, line);
            if (const int at = findInPass(pass, wanted, start); at >= 0)
                return at;
        }
        return -1;
    }

    // The first window at or after `start` whose forms in `pass` are `wanted`, or -1.
    int findInPass(int pass, const QStringList &wanted, int start)
    {
        const qsizetype count = wanted.size();
        const qsizetype fileCount = lineCount();
        // Windows are tried through the context line with the fewest
        // places left in the file: keyed on a common first line such as
        // "}", a pass that fails (tabs against spaces) would try every
        // one of its places up to the end of the file, for each section.
        // The lines as they stand, once the first relaxed form is indexed,
        // are looked up through it: each of their places is one of its places.
        const bool viaExact = pass == Raw && !m_indexed[Raw] && m_indexed[Exact];
        qsizetype key = 0;
        QList<int>::const_iterator from;
        QList<int>::const_iterator to;
        for (qsizetype j = 0; j < count; ++j) {
            const QList<int> &places =
                viaExact ? positions(Exact, normalize(Exact, wanted.at(j))) : positions(pass, wanted.at(j));
            const auto first = std::lower_bound(places.cbegin(), places.cend(), start + int(j));
            if (j == 0 || places.cend() - first < to - from) {
                key = j;
                from = first;
                to = places.cend();
            }
            if (from == to)
                break;
        }
        if (from == to)
            return -1;
        // When every line of the context is common, a pass that fails
        // would try each of its places to the end of the file, for every
        // section: past a few places, the windows of this length are
        // looked up by their hash instead.
        if (to - from > kScanBudget)
            return findWindow(pass, wanted, start);
        for (auto it = from; it != to && *it - key + count <= fileCount; ++it) {
            const qsizetype at = *it - key;
            if (windowMatches(pass, wanted, at, viaExact ? -1 : key))
                return int(at);
        }
        return -1;
    }

    // The first line at or after `start` that is `value` as it stands, or -1.
    int firstUnchangedFrom(const QString &value, int start) const
    {
        for (qsizetype i = std::max(0, start); i < lineCount(); ++i) {
            if (line(i) == value)
                return int(i);
        }
        return -1;
    }

    // The first line at or after `start` whose form equals `value`, or -1.
    int firstFrom(int pass, const QString &value, int start)
    {
        const QList<int> &found = positions(pass, value);
        const auto it = std::lower_bound(found.cbegin(), found.cend(), start);
        return it == found.cend() ? -1 : *it;
    }

    static QString normalize(int pass, const QString &s)
    {
        return pass == Raw ? s : trimmedForm(pass, fuzzNormalize(s));
    }

    // A trimming pass's form of a line from its Exact form: normalising
    // neither makes nor removes a blank, so trimming before or after it
    // gives the same text.
    static QString trimmedForm(int pass, const QString &exact)
    {
        switch (pass) {
        case TrimmedEnd:
            return trimEnd(exact);
        case Trimmed:
            return exact.trimmed();
        default:
            return exact;
        }
    }

private:
    static constexpr qsizetype kScanBudget = 32;
    static constexpr qsizetype kNearLines = 256;
    // How many times the file's line count the plain searches may compare.
    static constexpr qsizetype kScanFileTimes = 4;
    static constexpr quint64 kHashBase = 0x9E3779B97F4A7C15ULL;

    // The first window at or after `start` whose lines are the context's as
    // they stand, or -1.
    int findUnchanged(const QStringList &context, int start)
    {
        const qsizetype count = context.size();
        const auto matchesAt = [&](qsizetype at, qsizetype skip) {
            for (qsizetype j = 0; j < count; ++j) {
                if (j != skip && line(at + j) != context.at(j))
                    return false;
            }
            return true;
        };
        // Once an index of the file exists, it answers in a few look-ups
        // what a walk over the next lines would compare one by one.
        if (m_indexed[Raw] || m_indexed[Exact])
            return findInPass(Raw, context, start);
        // Near the start, line by line: one section of a file needs no index.
        const qsizetype nearEnd = std::min<qsizetype>(lineCount() - count + 1, qsizetype(start) + kNearLines);
        for (qsizetype at = start; at < nearEnd; ++at) {
            if (line(at) == context.constFirst() && matchesAt(at, 0))
                return int(at);
        }
        if (nearEnd >= lineCount() - count + 1)
            return -1;
        // Farther, line by line while this patch's searches have compared no
        // more than a few times the file's lines: a patch of a few sections
        // then never pays for an index of the whole file.
        const qsizetype budget = kScanFileTimes * lineCount();
        if (!m_indexed[Raw] && m_rawCompared < budget) {
            const qsizetype last = lineCount() - count;
            qsizetype at = nearEnd;
            for (; at <= last && m_rawCompared < budget; ++at) {
                ++m_rawCompared;
                if (line(at) != context.constFirst())
                    continue;
                m_rawCompared += count - 1;
                if (matchesAt(at, 0))
                    return int(at);
            }
            if (at > last)
                return -1;
            // The rest through the index, as below.
            return findInPass(Raw, context, int(at));
        }
        // Then through the index of the lines as they stand: a section that
        // is not in the file as it stands (spaces against tabs) must not
        // read the rest of the file, for every section of the patch.
        return findInPass(Raw, context, int(nearEnd));
    }

    bool windowMatches(int pass, const QStringList &wanted, qsizetype at, qsizetype skip)
    {
        for (qsizetype j = 0; j < wanted.size(); ++j) {
            if (j == skip)
                continue;
            if (pass == Raw ? line(at + j) != wanted.at(j) : form(pass, at + j) != wanted.at(j))
                return false;
        }
        return true;
    }

    // The first window at or after `start` whose forms are `wanted`, or -1.
    int findWindow(int pass, const QStringList &wanted, int start)
    {
        indexPass(pass);
        const qsizetype count = wanted.size();
        quint64 hash = 0;
        for (const QString &line : wanted) {
            const auto id = m_ids[pass].constFind(line);
            if (id == m_ids[pass].cend())
                return -1;
            hash = hash * kHashBase + *id;
        }
        const QHash<quint64, QList<int>> &windows = windowIndex(pass, count);
        const auto found = windows.constFind(hash);
        if (found == windows.cend())
            return -1;
        for (auto it = std::lower_bound(found->cbegin(), found->cend(), start); it != found->cend(); ++it) {
            if (windowMatches(pass, wanted, *it, -1))
                return *it;
        }
        return -1;
    }

    // Where each window of `count` lines starts, by the hash of its forms'
    // ids; made once per pass and length.
    const QHash<quint64, QList<int>> &windowIndex(int pass, qsizetype count)
    {
        const quint64 key = (quint64(pass) << 32) | quint64(count);
        auto it = m_windows.find(key);
        if (it != m_windows.end())
            return *it;
        indexPass(pass);
        QHash<quint64, QList<int>> windows;
        const qsizetype n = lineCount();
        if (count <= n) {
            const QList<quint64> &ids = m_lineIds[pass];
            quint64 power = 1;
            for (qsizetype j = 1; j < count; ++j)
                power *= kHashBase;
            quint64 hash = 0;
            for (qsizetype j = 0; j < count; ++j)
                hash = hash * kHashBase + ids.at(j);
            for (qsizetype at = 0;; ++at) {
                windows[hash].append(int(at));
                if (at + count >= n)
                    break;
                hash = (hash - ids.at(at) * power) * kHashBase + ids.at(at + count);
            }
        }
        return *m_windows.insert(key, std::move(windows));
    }

    const QString &form(int pass, qsizetype i)
    {
        indexPass(pass);
        return m_forms[pass].at(i);
    }

    const QList<int> &positions(int pass, const QString &value)
    {
        static const QList<int> kNone;
        indexPass(pass);
        const auto it = m_positions[pass].constFind(value);
        return it == m_positions[pass].constEnd() ? kNone : it.value();
    }

    void indexPass(int pass)
    {
        if (m_indexed[pass])
            return;
        // The trimming passes cut their forms from the Exact ones: each line
        // is normalised once per file.
        if (pass == TrimmedEnd || pass == Trimmed)
            indexPass(Exact);
        m_indexed[pass] = true;
        QStringList &forms = m_forms[pass];
        forms.reserve(lineCount());
        QList<quint64> &lineIds = m_lineIds[pass];
        lineIds.reserve(lineCount());
        QHash<QString, quint64> &ids = m_ids[pass];
        for (int i = 0; i < lineCount(); ++i) {
            forms << (pass == TrimmedEnd || pass == Trimmed ? trimmedForm(pass, m_forms[Exact].at(i))
                                                            : normalize(pass, line(i).toString()));
            m_positions[pass][forms.constLast()].append(i);
            // Ids from 1, so that no form hashes as nothing.
            lineIds << *ids.insert(forms.constLast(), ids.value(forms.constLast(), quint64(ids.size()) + 1));
        }
    }

    QStringView m_content;
    QList<qsizetype> m_starts;
    int m_endLine = 0;
    bool m_endsWithBreak = false;
    std::array<QStringList, 4> m_forms;
    std::array<QHash<QString, QList<int>>, 4> m_positions;
    std::array<bool, 4> m_indexed{};
    std::array<QHash<QString, quint64>, 4> m_ids;
    std::array<QList<quint64>, 4> m_lineIds;
    QHash<quint64, QHash<quint64, QList<int>>> m_windows;
    // Lines compared by the plain searches so far.
    qsizetype m_rawCompared = 0;
};

class Parser final {
public:
    Parser(QStringList lines, int index)
        : m_lines(std::move(lines))
        , m_index(index)
    {
    }

    // `starts` receives where each line of the content begins.
    QList<Chunk> parseUpdateFile(const QString &content, QList<qsizetype> *starts)
    {
        FileLines file(content);
        int fileIndex = 0;
        QList<Chunk> chunks;
        while (true) {
            if (m_index >= m_lines.size() || m_lines.at(m_index).startsWith(kEndPatch)
                || trimEnd(m_lines.at(m_index)) == kEndOfFile) {
                checkNothingFollows();
                *starts = file.takeStarts();
                return chunks;
            }
            const int passStart = m_index;
            QString anchor;
            if (trimEnd(m_lines.at(m_index)) == QLatin1String("@@")) {
                ++m_index;
            } else {
                if (m_lines.at(m_index).startsWith(QLatin1String("@@ "))) {
                    anchor = m_lines.at(m_index).mid(3);
                    ++m_index;
                }
                if (anchor.isEmpty() && fileIndex != 0)
                    throw expectedMarker(lineAt(m_index));
            }
            if (!anchor.trimmed().isEmpty())
                fileIndex = moveToAnchor(file, fileIndex, anchor);

            const Section section = parseHunkLines(m_lines, m_index);
            if (section.endIndex == passStart)
                throw expectedMarker(lineAt(passStart));

            int found = -1;
            if (section.endOfFile) {
                found = file.find(section.context, std::max(0, file.endLine() - int(section.context.size())));
                if (found < 0)
                    found = file.find(section.context, fileIndex);
            } else {
                found = file.find(section.context, fileIndex);
            }
            if (found < 0)
                throw PatchParseError(QStringLiteral("Failed to find context:\n%1").arg(section.context.join(u'\n')));
            for (Chunk chunk : section.chunks) {
                chunk.position += found;
                // The empty piece after the final break is no line of the
                // file; taking it away strips that break.
                if (file.endsWithBreak() && chunk.position + chunk.removedLines.size() > file.endLine()) {
                    throw PatchParseError(QStringLiteral("The section removes the empty end after the file's final "
                                                         "line break (below line %1), which would strip that break. "
                                                         "Remove only lines that hold text or end in a line break.")
                                              .arg(file.endLine()));
                }
                chunks << chunk;
            }
            fileIndex = found + int(section.context.size());
            m_index = section.endIndex;
        }
    }

    // What each chunk did to the line-feed form of the content, in ascending
    // order, so that the breaks around it are kept. `starts` are where the
    // content's lines begin, followed by the content's size plus one: offsets
    // as if every line, the last one too, ended in a break; the break after
    // the last line never exists, so none is kept there.
    static QList<RivodeStrReplace::LineBreaks::Splice> splicesOf(const QList<Chunk> &ascending,
                                                               const QList<qsizetype> &starts)
    {
        const int lineCount = int(starts.size()) - 1;
        QList<RivodeStrReplace::LineBreaks::Splice> splices;
        splices.reserve(ascending.size());
        int cursor = 0;
        for (const Chunk &chunk : ascending) {
            // A section found again at the end of the file may start inside
            // an earlier one; splicing both would duplicate or drop lines.
            if (chunk.position < cursor || chunk.position > lineCount) {
                throw PatchParseError(QStringLiteral("Patch sections overlap near line %1 of the file. Merge them "
                                                     "into one section and try again.")
                                          .arg(chunk.position + 1));
            }
            cursor = chunk.position + int(chunk.removedLines.size());
            qsizetype length = 0;
            for (const QString &line : chunk.addedLines)
                length += line.size() + 1;
            qsizetype right = starts.at(std::min(cursor, lineCount));
            // Lines put in place of others take their breaks (LineBreaks::splice);
            // past the last line of the file there is none to take.
            if (!chunk.addedLines.isEmpty() && !chunk.removedLines.isEmpty() && cursor >= lineCount) {
                --right;
                --length;
            }
            splices.append({starts.at(chunk.position), right, length});
        }
        return splices;
    }

    // The chunks made in `content` itself: a few (a small change of a large
    // text no one else holds) in place, last first, so that only what
    // follows each moves; many in one pass that copies each span once, so
    // that the cost stays linear in the file and the patch.
    // `starts` as for splicesOf.
    static void applyInPlace(QString &content, const QList<Chunk> &ascending, const QList<qsizetype> &starts)
    {
        struct Piece {
            qsizetype from = 0;
            qsizetype to = 0;
            QString with;
        };
        const int lineCount = int(starts.size()) - 1;
        const qsizetype size = content.size();
        QList<Piece> pieces;
        pieces.reserve(ascending.size());
        for (const Chunk &chunk : ascending) {
            const int end = chunk.position + int(chunk.removedLines.size());
            Piece piece;
            if (end < lineCount) {
                // Whole lines with their breaks.
                piece.from = starts.at(chunk.position);
                piece.to = starts.at(end);
                for (const QString &line : chunk.addedLines)
                    piece.with += line + QLatin1Char('\n');
            } else if (chunk.position < lineCount) {
                // Through the last line, which has no break after it.
                piece.from = starts.at(chunk.position);
                piece.to = size;
                piece.with = chunk.addedLines.join(QLatin1Char('\n'));
                if (chunk.addedLines.isEmpty() && piece.from > 0)
                    --piece.from;
            } else {
                // After the last line.
                piece.from = piece.to = size;
                for (const QString &line : chunk.addedLines)
                    piece.with += QLatin1Char('\n') + line;
            }
            pieces.append(std::move(piece));
        }
        constexpr qsizetype kInPlaceMost = 4;
        bool disjoint = true;
        qsizetype grown = 0;
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            disjoint = disjoint && (i == 0 || pieces.at(i).from >= pieces.at(i - 1).to);
            grown += pieces.at(i).with.size() - (pieces.at(i).to - pieces.at(i).from);
        }
        if (pieces.size() <= kInPlaceMost || !disjoint) {
            for (auto it = pieces.crbegin(); it != pieces.crend(); ++it)
                content.replace(it->from, it->to - it->from, it->with);
            return;
        }
        QString out;
        out.reserve(size + grown);
        qsizetype at = 0;
        for (const Piece &piece : std::as_const(pieces)) {
            out += QStringView(content).sliced(at, piece.from - at);
            out += piece.with;
            at = piece.to;
        }
        out += QStringView(content).sliced(at);
        content = std::move(out);
    }

    // The lines between chunks are copied as spans of the content.
    static QString applyPatch(const QString &content, const QList<Chunk> &chunks, const QList<qsizetype> &starts)
    {
        const int lineCount = int(starts.size()) - 1;
        QString out;
        qsizetype grown = 0;
        for (const Chunk &chunk : std::as_const(chunks)) {
            for (const QString &line : chunk.addedLines)
                grown += line.size() + 1;
        }
        out.reserve(content.size() + grown);
        bool first = true;
        // Lines [from, to) of the content, each after a line feed but the very first.
        const auto copyLines = [&](int from, int to) {
            if (from >= to)
                return;
            if (!first)
                out += QLatin1Char('\n');
            out += QStringView(content).sliced(starts.at(from), starts.at(to) - 1 - starts.at(from));
            first = false;
        };
        const auto addLine = [&](const QString &line) {
            if (!first)
                out += QLatin1Char('\n');
            out += line;
            first = false;
        };
        int cursor = 0;
        for (const Chunk &chunk : chunks) {
            copyLines(cursor, chunk.position);
            for (const QString &line : chunk.addedLines)
                addLine(line);
            cursor = chunk.position + int(chunk.removedLines.size());
        }
        copyLines(cursor, lineCount);
        return out;
    }

private:
    [[nodiscard]] QString lineAt(int i) const { return i < m_lines.size() ? m_lines.at(i) : QString(); }

    static PatchParseError expectedMarker(const QString &line)
    {
        return PatchParseError(
            QStringLiteral("Expected update hunk to start with a @@ context marker, got: '%1'").arg(line));
    }

    // Sections left after the end would be dropped while the call succeeds.
    void checkNothingFollows() const
    {
        for (int i = m_index; i < m_lines.size(); ++i) {
            const QString marker = trimEnd(m_lines.at(i));
            if (marker.isEmpty() || marker.startsWith(kEndPatch) || marker == kEndOfFile)
                continue;
            throw PatchParseError(QStringLiteral("Unexpected line found after the end of the patch: '%1'. Put every "
                                                 "section before the one *** End Patch line.")
                                      .arg(m_lines.at(i)));
        }
    }

    // Anchors follow the file's order: one named only before `fileIndex`
    // would otherwise be skipped and the section land under the wrong one.
    static int moveToAnchor(FileLines &file, int fileIndex, const QString &anchor)
    {
        int found = file.firstUnchangedFrom(anchor, fileIndex);
        if (found < 0)
            found = file.firstFrom(FileLines::Exact, FileLines::normalize(FileLines::Exact, anchor), fileIndex);
        if (found < 0)
            found = file.firstFrom(FileLines::Trimmed, FileLines::normalize(FileLines::Trimmed, anchor), fileIndex);
        if (found < 0) {
            throw PatchParseError(QStringLiteral("Failed to find the @@ anchor line '%1' at or after line %2 of the "
                                                 "file. Anchors must name lines in file order, each below the "
                                                 "previous section.")
                                      .arg(anchor)
                                      .arg(fileIndex + 1));
        }
        return found + 1;
    }

    QStringList m_lines;
    int m_index = 0;
};

} // namespace

QString toLf(const QString &text)
{
    return RivodeStrReplace::toLineFeeds(text);
}

QString joinWithEol(const QString &text, const QString &eol)
{
    if (eol.isEmpty() || eol == QLatin1String("\n"))
        return text;
    QString out = text;
    out.replace(QLatin1Char('\n'), eol);
    return out;
}

QString extractPath(const QString &text)
{
    QStringList lines = toLf(text).split(QLatin1Char('\n'));
    lines.removeLast();
    for (const QString &line : std::as_const(lines)) {
        // The name is what follows "File: ", blanks at its ends included, as
        // a name given in any other argument; blanks alone name nothing.
        const QRegularExpressionMatch match = headerPattern().match(line);
        if (!match.hasMatch())
            continue;
        const QString path = match.captured(1);
        if (!path.trimmed().isEmpty())
            return path;
    }
    return QString();
}

Result apply(const QString &patch, QString currentText)
{
    Result result;
    const QString text = toLf(patch.trimmed());
    result.path = extractPath(text);
    if (result.path.isEmpty()) {
        result.error = QStringLiteral("Missing *** Add/Update File header.");
        result.errorSummary = QStringLiteral("Invalid patch provided");
        return result;
    }

    QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.constFirst().contains(kPatchToken))
        lines.removeFirst();
    if (!lines.isEmpty() && lines.constLast().contains(kPatchToken))
        lines.removeLast();
    if (lines.size() < 2 || !lines.constFirst().startsWith(kBeginPatch) || !lines.constLast().startsWith(kEndPatch)) {
        result.error = QStringLiteral(
            "Invalid patch format. Your diff must begin with *** Begin Patch and end with *** End Patch.");
        result.errorSummary = QStringLiteral("Invalid patch format");
        return result;
    }

    const QString &header = lines.at(1);
    result.addFile = header.startsWith(QLatin1String("*** Add File"));
    if (header.startsWith(QLatin1String("*** Update File")) || result.addFile)
        lines.removeAt(1);

    // Adding over an existing file would silently keep its old text below
    // the new lines.
    if (result.addFile && !currentText.isEmpty()) {
        result.error = QStringLiteral("There was an error applying the patch, and it was NOT applied. The file %1 "
                                      "already exists and is not empty; *** Add File only creates new files. Use "
                                      "*** Update File to change it.")
                           .arg(result.path);
        result.errorSummary = QStringLiteral("Invalid patch provided");
        return result;
    }

    // Sections match the line-feed form; every break outside them goes back
    // as the file had it, as in every other edit.
    const bool wasEmpty = currentText.isEmpty();
    QString content;
    RivodeStrReplace::LineBreaks breaks(currentText, &content);
    // Given up by the caller, the text is now held by `content` alone.
    currentText = QString();
    try {
        Parser parser(lines, 1);
        QList<qsizetype> starts;
        QList<Chunk> chunks = parser.parseUpdateFile(content, &starts);
        std::stable_sort(chunks.begin(), chunks.end(),
                         [](const Chunk &a, const Chunk &b) { return a.position < b.position; });
        starts << content.size() + 1;
        result.unchanged = chunks.isEmpty();
        const QList<RivodeStrReplace::LineBreaks::Splice> splices = Parser::splicesOf(chunks, starts);
        if (breaks.uniform()) {
            // No break to follow: the edit needs no copy of the text before it.
            Parser::applyInPlace(content, chunks, starts);
            result.newContent = breaks.restore(content);
        } else {
            const QString edited = Parser::applyPatch(content, chunks, starts);
            breaks.splice(splices, content, edited);
            result.newContent = breaks.restore(edited);
        }
    } catch (const PatchParseError &error) {
        result.newContent.clear();
        result.error = wrapParserError(wasEmpty || result.addFile, error.message());
        result.errorSummary = QStringLiteral("Invalid patch provided");
        return result;
    }
    result.ok = true;
    if (result.unchanged) {
        result.message = QStringLiteral("No changes to the file were made.");
    } else if (wasEmpty && result.addFile) {
        result.created = true;
        result.message = QStringLiteral("Success. Updated the following files:\nA %1").arg(result.path);
    } else {
        result.message = QStringLiteral("The file %1 has been updated.").arg(result.path);
    }
    return result;
}

} // namespace CodexApplyPatch
