#include "core/text/rivodestrreplace.h"

#include <QHash>
#include <QStringList>

#include <algorithm>
#include <optional>

namespace RivodeStrReplace {

namespace {

constexpr int kErrorLimit = 900;
constexpr int kSnippetBefore = 8;
constexpr int kSnippetAfter = 11;

bool isBlank(QStringView text)
{
    return text.trimmed().isEmpty();
}

// Whitespace-relaxed matches of a needle whose lines repeat can overlap;
// keep the leftmost of each overlapping group so no splice lands in text
// that another splice produced, and count only those.
QList<TextSpan> dropOverlaps(const QList<TextSpan> &spans)
{
    QList<TextSpan> kept;
    for (const TextSpan &span : spans) {
        if (kept.isEmpty() || span.start >= kept.constLast().end)
            kept << span;
    }
    return kept;
}

QList<TextSpan> relaxedSearch(const QStringList &raw, const QStringList &trimmed, const QList<int> &starts,
                              const QStringList &needle)
{
    QList<TextSpan> spans;
    const int k = int(needle.size());
    const int lineCount = int(raw.size());
    for (int p = 0; p + k <= lineCount; ++p) {
        if (k == 1) {
            if (trimmed.at(p) == needle.at(0))
                spans.append({starts.at(p), int(starts.at(p) + raw.at(p).size())});
            continue;
        }
        const QString &first = needle.at(0);
        if (!trimmed.at(p).endsWith(first))
            continue;
        int start = starts.at(p);
        if (trimmed.at(p) != first) {
            const qsizetype at = raw.at(p).lastIndexOf(first);
            if (at < 0)
                continue;
            start = int(starts.at(p) + at);
        }
        bool middle = true;
        for (int j = 1; j < k - 1 && middle; ++j)
            middle = trimmed.at(p + j) == needle.at(j);
        if (!middle)
            continue;
        const int lastLine = p + k - 1;
        const QString &last = needle.at(k - 1);
        if (!trimmed.at(lastLine).startsWith(last))
            continue;
        int end = int(starts.at(lastLine) + raw.at(lastLine).size());
        if (trimmed.at(lastLine) != last) {
            const qsizetype at = raw.at(lastLine).indexOf(last);
            if (at < 0)
                continue;
            end = int(starts.at(lastLine) + at + last.size());
        }
        spans.append({start, end});
    }
    return spans;
}

QString buildSnippet(const QString &text, int firstEditOffset)
{
    if (text.isEmpty())
        return QString();
    const QStringList lines = text.split(QLatin1Char('\n'));
    const int last = int(lines.size()) - 1;
    int target = last;
    qsizetype offset = 0;
    for (int i = 0; i <= last; ++i) {
        const qsizetype lineEnd = offset + lines.at(i).size();
        if (lineEnd >= firstEditOffset) {
            target = i;
            break;
        }
        offset = lineEnd + 1;
    }
    QString snippet;
    for (int i = std::max(0, target - kSnippetBefore); i <= std::min(target + kSnippetAfter, last); ++i) {
        if (!snippet.isEmpty())
            snippet += QLatin1Char('\n');
        snippet += lines.at(i);
    }
    return snippet;
}

} // namespace

LineBreaks::LineBreaks(const QString &text, QString *lf)
{
    // One search for a character, the fast one, tells most texts apart.
    if (!text.contains(QLatin1Char('\r'))) {
        *lf = text;
        return;
    }
    m_crlf = text.contains(QLatin1String("\r\n"));
    lf->resize(text.size());
    QChar *out = lf->data();
    qsizetype n = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r')) {
            if (i + 1 < size && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            else
                m_odd.append({n, true});
            out[n++] = QLatin1Char('\n');
            continue;
        }
        if (c == QLatin1Char('\n') && m_crlf)
            m_odd.append({n, false});
        out[n++] = c;
    }
    lf->truncate(n);
}

void LineBreaks::splice(const QList<Splice> &ascending, QStringView oldLf, QStringView newLf)
{
    // Every break is the text's own kind: so are those put in.
    if (m_odd.isEmpty())
        return;
    const bool follow = !oldLf.isNull() && !newLf.isNull();
    QList<Break> kept;
    kept.reserve(m_odd.size());
    auto it = m_odd.cbegin();
    qsizetype shift = 0;
    // The kinds of the breaks a splice takes away: a lone CR or LF of the odd
    // ones, or none for the text's own kind.
    QList<std::optional<bool>> taken;
    for (const Splice &splice : ascending) {
        for (; it != m_odd.cend() && it->at < splice.left; ++it)
            kept.append({it->at + shift, it->loneCr});
        taken.clear();
        if (follow) {
            const qsizetype right = std::min(splice.right, oldLf.size());
            for (qsizetype at = oldLf.indexOf(QLatin1Char('\n'), splice.left); at >= 0 && at < right;
                 at = oldLf.indexOf(QLatin1Char('\n'), at + 1)) {
                while (it != m_odd.cend() && it->at < at)
                    ++it;
                const bool odd = it != m_odd.cend() && it->at == at;
                taken.append(odd ? std::optional<bool>(it->loneCr) : std::nullopt);
            }
        }
        while (it != m_odd.cend() && it->at < splice.right)
            ++it;
        if (!taken.isEmpty()) {
            const qsizetype from = splice.left + shift;
            const qsizetype to = std::min(from + splice.length, newLf.size());
            const qsizetype count = from < to ? QStringView(newLf).sliced(from, to - from).count(QLatin1Char('\n')) : 0;
            qsizetype n = 0;
            for (qsizetype at = from < to ? newLf.indexOf(QLatin1Char('\n'), from) : -1; at >= 0 && at < to;
                 at = newLf.indexOf(QLatin1Char('\n'), at + 1), ++n) {
                // The last put in ends where the last taken away did.
                const qsizetype source = n + 1 == count ? taken.size() - 1 : std::min(n, taken.size() - 1);
                if (const std::optional<bool> &kind = taken.at(source))
                    kept.append({at, *kind});
            }
        }
        shift += splice.length - (splice.right - splice.left);
    }
    for (; it != m_odd.cend(); ++it)
        kept.append({it->at + shift, it->loneCr});
    m_odd = kept;
}

bool LineBreaks::hasLoneCr() const
{
    return std::any_of(m_odd.cbegin(), m_odd.cend(), [](const Break &b) { return b.loneCr; });
}

bool LineBreaks::keepsCrlf(const QString &lf, const QList<Splice> &ascending) const
{
    if (!m_crlf)
        return false;
    auto odd = m_odd.cbegin();
    auto splice = ascending.cbegin();
    for (qsizetype at = lf.indexOf(QLatin1Char('\n')); at >= 0; at = lf.indexOf(QLatin1Char('\n'), at + 1)) {
        while (odd != m_odd.cend() && odd->at < at)
            ++odd;
        while (splice != ascending.cend() && splice->right <= at)
            ++splice;
        const bool isOdd = odd != m_odd.cend() && odd->at == at;
        const bool spliced = splice != ascending.cend() && splice->left <= at;
        if (!isOdd && !spliced)
            return true;
    }
    return false;
}

QString LineBreaks::restore(const QString &lf) const
{
    if (m_odd.isEmpty() && !m_crlf)
        return lf;
    QString out;
    out.reserve(lf.size() + (m_crlf ? lf.count(QLatin1Char('\n')) : qsizetype(0)));
    auto odd = m_odd.cbegin();
    qsizetype from = 0;
    for (qsizetype at = lf.indexOf(QLatin1Char('\n')); at >= 0; at = lf.indexOf(QLatin1Char('\n'), at + 1)) {
        out += QStringView(lf).sliced(from, at - from);
        while (odd != m_odd.cend() && odd->at < at)
            ++odd;
        if (odd != m_odd.cend() && odd->at == at)
            out += odd->loneCr ? QLatin1Char('\r') : QLatin1Char('\n');
        else if (m_crlf)
            out += QLatin1String("\r\n");
        else
            out += QLatin1Char('\n');
        from = at + 1;
    }
    out += QStringView(lf).sliced(from);
    return out;
}

QList<TextSpan> findExactSpans(const QString &text, const QString &needle)
{
    QList<TextSpan> spans;
    if (needle.isEmpty())
        return spans;
    qsizetype from = 0;
    while (true) {
        const qsizetype at = text.indexOf(needle, from);
        if (at < 0)
            break;
        spans.append({int(at), int(at + needle.size())});
        from = at + needle.size();
    }
    return spans;
}

QList<TextSpan> findWhitespaceInsensitiveSpans(const QString &text, const QString &needle)
{
    if (needle.isEmpty())
        return {};
    QStringList needleLines = needle.split(QLatin1Char('\n'));
    for (QString &line : needleLines)
        line = line.trimmed();

    const QStringList raw = text.split(QLatin1Char('\n'));
    QStringList trimmed;
    QList<int> starts;
    trimmed.reserve(raw.size());
    starts.reserve(raw.size());
    int offset = 0;
    for (const QString &line : raw) {
        trimmed << line.trimmed();
        starts << offset;
        offset += int(line.size()) + 1;
    }

    QList<TextSpan> spans = relaxedSearch(raw, trimmed, starts, needleLines);
    if (!spans.isEmpty())
        return spans;
    const qsizetype before = needleLines.size();
    while (needleLines.size() > 1 && needleLines.constLast().isEmpty())
        needleLines.removeLast();
    if (needleLines.size() == before)
        return spans;
    return relaxedSearch(raw, trimmed, starts, needleLines);
}

namespace {

// The splices, in ascending order, go to `made` when it is given.
QString spliceSpans(QString text, QList<TextSpan> spans, const QString &replacement,
                    QList<LineBreaks::Splice> *made)
{
    std::sort(spans.begin(), spans.end(), [](const TextSpan &a, const TextSpan &b) { return a.start > b.start; });
    // All edges are worked out on the unchanged text before the first splice,
    // so the text is edited in place instead of copied.
    struct Edge {
        qsizetype left;
        qsizetype right;
    };
    QList<Edge> edges;
    edges.reserve(spans.size());
    // Text at and past `limit` will have been spliced; widening must not reach into it.
    qsizetype limit = text.size();
    for (const TextSpan &span : std::as_const(spans)) {
        qsizetype left = span.start;
        qsizetype right = span.end;
        if (replacement.isEmpty()) {
            const qsizetype lineStart = left > 0 ? text.lastIndexOf(QLatin1Char('\n'), left - 1) + 1 : 0;
            if (isBlank(QStringView(text).sliced(lineStart, left - lineStart)))
                left = lineStart;
            const qsizetype lf = text.indexOf(QLatin1Char('\n'), right);
            if (lf >= 0) {
                // Only a removal of whole lines takes its line break; a
                // trailing part of a line must not join that line to the next.
                if (left == lineStart && isBlank(QStringView(text).sliced(right, lf - right)))
                    right = lf + 1;
            } else if (isBlank(QStringView(text).sliced(right))) {
                right = text.size();
                if (left > 0 && text.at(left - 1) == QLatin1Char('\n'))
                    --left;
            }
        }
        right = std::max(left, std::min(right, limit));
        edges.append({left, right});
        limit = left;
    }
    for (const Edge &edge : std::as_const(edges))
        text.replace(edge.left, edge.right - edge.left, replacement);
    if (made) {
        made->clear();
        made->reserve(edges.size());
        for (auto it = edges.crbegin(); it != edges.crend(); ++it)
            made->append({it->left, it->right, replacement.size()});
    }
    return text;
}

} // namespace

QString applySpansNewestFirst(QString text, QList<TextSpan> spans, const QString &replacement)
{
    return spliceSpans(std::move(text), std::move(spans), replacement, nullptr);
}

namespace {

// Exact search, then the retry for an old string copied with the line break
// of a last line that has none, then the whitespace-relaxed search.
QList<TextSpan> findSpans(const QString &text, const QString &oldLf, bool *relaxed)
{
    *relaxed = false;
    QList<TextSpan> spans = findExactSpans(text, oldLf);
    if (spans.isEmpty() && oldLf.endsWith(QLatin1Char('\n'))) {
        // Only a match that ends the text stands for that last line; one
        // inside the text would cut a line in two.
        const QStringView body = QStringView(oldLf).chopped(1);
        if (!body.isEmpty() && QStringView(text).endsWith(body))
            spans.append({int(text.size() - body.size()), int(text.size())});
    }
    if (spans.isEmpty()) {
        spans = dropOverlaps(findWhitespaceInsensitiveSpans(text, oldLf));
        *relaxed = true;
    }
    return spans;
}

bool refuseStrings(const QString &oldLf, const QString &newLf, Outcome *out)
{
    if (oldLf.isEmpty()) {
        out->status = Outcome::OldEmpty;
        out->message = QStringLiteral("old_string is empty");
        return true;
    }
    if (oldLf == newLf) {
        out->status = Outcome::NoChange;
        out->message = QStringLiteral("old_string and new_string are exactly the same");
        return true;
    }
    return false;
}

// Everything up to the splice, on the line-feed form of a text without its
// mark. On Ok, `spans` and `newLf` say what to splice.
Outcome decide(const QString &text, const QString &oldString, const QString &newString, bool replaceAll,
               int expectedCount, QList<TextSpan> *spans, QString *newLf)
{
    Outcome out;
    const QString givenOld = stripUtf8Bom(oldString);
    const QString givenNew = stripUtf8Bom(newString);
    QString oldLf = toLineFeeds(givenOld);
    *newLf = toLineFeeds(givenNew);
    if (refuseStrings(oldLf, *newLf, &out))
        return out;
    *spans = findSpans(text, oldLf, &out.usedWhitespaceInsensitive);
    if (spans->isEmpty()) {
        // The strings as given come first: a text may carry "12|" or "L3:"
        // of its own. Copied line numbers go only when the given old string
        // is nowhere, and from the new string only when the old lost them.
        const QString strippedOld = stripCopiedLineNumberPrefixes(givenOld);
        if (strippedOld != givenOld) {
            out = Outcome();
            oldLf = toLineFeeds(strippedOld);
            *newLf = toLineFeeds(stripCopiedLineNumberPrefixes(givenNew));
            if (refuseStrings(oldLf, *newLf, &out))
                return out;
            *spans = findSpans(text, oldLf, &out.usedWhitespaceInsensitive);
        }
    }
    out.matches = int(spans->size());

    auto alreadyApplied = [&]() {
        out.status = Outcome::AlreadyApplied;
        out.replacements = 0;
        out.message = QStringLiteral("This edit is already present in the file. Do not retry the same StrReplace; "
                                     "Read the file if you need to confirm.");
        return out;
    };

    if (spans->isEmpty()) {
        if (newLf->size() >= 6 && text.contains(*newLf))
            return alreadyApplied();
        out.status = Outcome::NotFound;
        const QString message = QStringLiteral("The string to replace was not found in the file%1.%2")
                                    .arg(QStringLiteral(" (even after relaxing whitespace)"),
                                         fuzzyMatchHint(oldLf, text));
        out.message = clipErrorMessage(message, kErrorLimit);
        return out;
    }

    const int found = int(spans->size());
    if (expectedCount >= 1) {
        if (found != expectedCount) {
            out.status = Outcome::CountMismatch;
            out.message = QStringLiteral("Found %1 occurrences, expected %2").arg(found).arg(expectedCount);
            return out;
        }
    } else if (!replaceAll) {
        if (found > 1) {
            out.status = Outcome::MultipleMatches;
            out.message = QStringLiteral("The string to replace was found multiple times in the file%1. Use "
                                         "replace_all to replace all occurrences, or include more context to "
                                         "only edit one occurrence.")
                              .arg(out.usedWhitespaceInsensitive ? QStringLiteral(" after relaxing whitespace")
                                                                 : QString());
            return out;
        }
        if (newLf->size() > oldLf.size() && newLf->startsWith(oldLf)) {
            const QStringView tail = QStringView(*newLf).sliced(oldLf.size());
            if (QStringView(text).mid(spans->constFirst().end, tail.size()) == tail)
                return alreadyApplied();
        }
    }

    out.firstEditOffset = spans->constFirst().start;
    for (const TextSpan &span : std::as_const(*spans))
        out.firstEditOffset = std::min(out.firstEditOffset, span.start);
    out.replacements = found;
    out.status = Outcome::Ok;
    return out;
}

} // namespace

Outcome apply(const QString &fileText, const QString &oldString, const QString &newString, bool replaceAll,
              int expectedCount)
{
    const QString cleanText = stripUtf8Bom(fileText);
    QString text;
    LineBreaks breaks(cleanText, &text);
    QList<TextSpan> spans;
    QString newLf;
    Outcome out = decide(text, oldString, newString, replaceAll, expectedCount, &spans, &newLf);
    if (out.status == Outcome::AlreadyApplied)
        out.newText = cleanText;
    if (out.status != Outcome::Ok)
        return out;

    QList<LineBreaks::Splice> made;
    const QString replaced = spliceSpans(text, spans, newLf, &made);
    out.snippet = buildSnippet(replaced, out.firstEditOffset);
    breaks.splice(made, text, replaced);
    out.newText = breaks.restore(replaced);
    return out;
}

namespace {

// Every eighth position of a text, keyed by the hash of the eight characters
// there. A needle of at least 15 characters meets a sampled position within
// its first eight, so looking up eight of its grams finds every occurrence.
class SampledIndex final {
public:
    static constexpr qsizetype kGram = 8;
    static constexpr qsizetype kStride = 8;
    static constexpr qsizetype kShortest = kGram + kStride - 1;

    explicit SampledIndex(QStringView text)
        : m_text(text)
    {
        m_positions.reserve(text.size() / kStride + 1);
        for (qsizetype p = 0; p + kGram <= text.size(); p += kStride)
            m_positions[qHash(text.sliced(p, kGram))].append(int(p));
    }

    // All occurrences of the needle, overlapping ones too, in text order.
    // False when the needle is too short, or so common that looking at each
    // candidate would cost more than `budget` candidates.
    bool find(QStringView needle, qsizetype budget, QList<int> *found) const
    {
        found->clear();
        const qsizetype length = needle.size();
        if (length < kShortest)
            return false;
        // For each alignment, the rarest gram the needle holds there.
        const QList<int> *lists[kStride];
        qsizetype offsets[kStride];
        qsizetype total = 0;
        for (qsizetype r = 0; r < kStride; ++r) {
            lists[r] = nullptr;
            for (qsizetype o = r; o + kGram <= length; o += kStride) {
                const auto it = m_positions.constFind(qHash(needle.sliced(o, kGram)));
                const QList<int> *list = it == m_positions.constEnd() ? &m_none : &it.value();
                if (!lists[r] || list->size() < lists[r]->size()) {
                    lists[r] = list;
                    offsets[r] = o;
                }
            }
            total += lists[r]->size();
        }
        if (total > budget)
            return false;
        for (qsizetype r = 0; r < kStride; ++r) {
            for (const int position : *lists[r]) {
                const qsizetype start = position - offsets[r];
                if (start >= 0 && start + length <= m_text.size() && m_text.sliced(start, length) == needle)
                    found->append(int(start));
            }
        }
        std::sort(found->begin(), found->end());
        return true;
    }

private:
    QStringView m_text;
    QHash<size_t, QList<int>> m_positions;
    const QList<int> m_none;
};

constexpr qsizetype kLongestPlannedOld = 4096;
constexpr QChar kWindowSeparator(0xFFFF);

} // namespace

EditSequence::EditSequence(const QString &fileText)
{
    m_breaks = LineBreaks(stripUtf8Bom(fileText), &m_text);
}

bool EditSequence::expect(const QList<Edit> &edits)
{
    settlePlan();
    m_planned = edits;
    if (planAll())
        return true;
    settlePlan();
    return false;
}

void EditSequence::settlePlan()
{
    const QList<Edit> done = m_planned.mid(0, m_next);
    m_planned.clear();
    m_plannedOutcomes.clear();
    m_plannedText.clear();
    m_plannedBreaks = LineBreaks();
    m_next = 0;
    for (const Edit &edit : done)
        (void)applyNow(edit);
}

// Worked out at once only when repeated calls could not tell the difference:
// each old string is found, as often as expected, in the text as it stands;
// the matches of different edits lie at least the longest old string apart,
// so no edit can lose a match to another; and no old string occurs across the
// text that an earlier edit puts in.
bool EditSequence::planAll()
{
    const qsizetype count = m_planned.size();
    // A lone CR that an edit puts next to a line break makes the two one
    // CRLF for the calls after it: such texts go one by one.
    if (count < 8 || m_text.startsWith(QChar(0xFEFF)) || m_breaks.hasLoneCr())
        return false;
    QStringList olds;
    QStringList news;
    qsizetype longest = 0;
    for (const Edit &edit : std::as_const(m_planned)) {
        const QString oldLf = toLineFeeds(stripUtf8Bom(edit.oldString));
        const QString newLf = toLineFeeds(stripUtf8Bom(edit.newString));
        // Deletions widen to whole lines and a mark at the top would go on
        // the next call: both are left to the one-by-one path.
        if (edit.expectedCount < 1 || oldLf.size() < SampledIndex::kShortest || oldLf.size() > kLongestPlannedOld
            || newLf.isEmpty() || newLf.startsWith(QChar(0xFEFF)) || oldLf == newLf || oldLf.contains(kWindowSeparator))
            return false;
        olds << oldLf;
        news << newLf;
        longest = std::max(longest, oldLf.size());
    }

    struct Splice {
        int start;
        int end;
        int edit;
    };
    const SampledIndex index(m_text);
    const qsizetype budget = std::max<qsizetype>(64, m_text.size() / 64);
    QList<Splice> splices;
    QList<int> found;
    for (qsizetype e = 0; e < count; ++e) {
        if (!index.find(olds.at(e), budget, &found))
            return false;
        int taken = 0;
        qsizetype from = 0;
        for (const int start : std::as_const(found)) {
            if (start < from)
                continue;
            splices.append({start, int(start + olds.at(e).size()), int(e)});
            from = start + olds.at(e).size();
            ++taken;
        }
        if (taken != m_planned.at(e).expectedCount)
            return false;
    }
    std::sort(splices.begin(), splices.end(), [](const Splice &a, const Splice &b) { return a.start < b.start; });
    for (qsizetype i = 1; i < splices.size(); ++i) {
        if (splices.at(i).start - splices.at(i - 1).end < longest)
            return false;
    }

    // The text around each change after it is made, with as much unchanged
    // text on each side as the longest old string could reach.
    struct Window {
        qsizetype offset;
        qsizetype changeStart;
        qsizetype changeEnd;
        int edit;
    };
    QString around;
    QList<Window> windows;
    windows.reserve(splices.size());
    for (const Splice &splice : std::as_const(splices)) {
        const qsizetype left = std::max<qsizetype>(0, splice.start - (longest - 1));
        const qsizetype right = std::min<qsizetype>(m_text.size(), splice.end + (longest - 1));
        const QString &replacement = news.at(splice.edit);
        const qsizetype offset = around.size();
        around += QStringView(m_text).sliced(left, splice.start - left);
        around += replacement;
        around += QStringView(m_text).sliced(splice.end, right - splice.end);
        around += kWindowSeparator;
        windows.append({offset, offset + splice.start - left, offset + splice.start - left + replacement.size(),
                        splice.edit});
        if (around.size() > 4 * m_text.size() + (1 << 20))
            return false;
    }
    const SampledIndex aroundIndex(around);
    const qsizetype aroundBudget = std::max<qsizetype>(64, around.size() / 64);
    for (qsizetype e = 1; e < count; ++e) {
        if (!aroundIndex.find(olds.at(e), aroundBudget, &found))
            return false;
        for (const int at : std::as_const(found)) {
            const auto next = std::upper_bound(windows.cbegin(), windows.cend(), at,
                                               [](int position, const Window &w) { return position < w.offset; });
            const Window &window = *(next - 1);
            if (window.edit < e && at < window.changeEnd && at + olds.at(e).size() > window.changeStart)
                return false;
        }
    }

    QList<LineBreaks::Splice> made;
    made.reserve(splices.size());
    for (const Splice &splice : std::as_const(splices))
        made.append({splice.start, splice.end, news.at(splice.edit).size()});
    // Once the last CRLF is gone, repeated calls put in LF breaks.
    if (m_breaks.crlf() && !m_breaks.keepsCrlf(m_text, made))
        return false;

    QString result;
    result.reserve(m_text.size() + around.size() / 2);
    qsizetype cursor = 0;
    for (const Splice &splice : std::as_const(splices)) {
        result += QStringView(m_text).sliced(cursor, splice.start - cursor);
        result += news.at(splice.edit);
        cursor = splice.end;
    }
    result += QStringView(m_text).sliced(cursor);
    m_plannedText = result;
    m_plannedBreaks = m_breaks;
    m_plannedBreaks.splice(made, m_text, result);
    for (qsizetype e = 0; e < count; ++e) {
        Outcome out;
        out.status = Outcome::Ok;
        out.matches = m_planned.at(e).expectedCount;
        out.replacements = out.matches;
        m_plannedOutcomes.append(out);
    }
    return true;
}

Outcome EditSequence::apply(const QString &oldString, const QString &newString, bool replaceAll, int expectedCount)
{
    const Edit edit{oldString, newString, replaceAll, expectedCount};
    if (m_next < m_planned.size()) {
        const Edit &planned = m_planned.at(m_next);
        if (planned.oldString == oldString && planned.newString == newString && planned.replaceAll == replaceAll
            && planned.expectedCount == expectedCount) {
            const Outcome out = m_plannedOutcomes.at(m_next++);
            if (m_next == m_planned.size()) {
                m_text = m_plannedText;
                m_breaks = m_plannedBreaks;
                m_planned.clear();
                m_plannedOutcomes.clear();
                m_plannedText.clear();
                m_plannedBreaks = LineBreaks();
                m_next = 0;
            }
            return out;
        }
        // A call off the plan: the edits planned so far are made one by one.
        settlePlan();
    }
    return applyNow(edit);
}

Outcome EditSequence::applyNow(const Edit &edit)
{
    // A fresh call drops a mark at the top of the text it is given, so one
    // that the last edit left there goes, but only when this edit is made.
    const bool dropMark = m_edited && m_text.startsWith(QChar(0xFEFF));
    const QString text = dropMark ? m_text.sliced(1) : QString();
    QList<TextSpan> spans;
    QString newLf;
    Outcome out = decide(dropMark ? text : m_text, edit.oldString, edit.newString, edit.replaceAll,
                         edit.expectedCount, &spans, &newLf);
    if (out.status == Outcome::Ok) {
        if (dropMark)
            m_breaks.splice({{0, 1, 0}});
        QList<LineBreaks::Splice> made;
        // The text before the splices tells the kinds of the breaks they take
        // away; with breaks of one kind only, none is needed.
        const QString before = m_breaks.uniform() ? QString() : dropMark ? text : m_text;
        m_text = spliceSpans(dropMark ? text : std::move(m_text), spans, newLf, &made);
        m_breaks.splice(made, before, m_text);
        // What the next call would read afresh: lone CRs that now stand
        // before a line break, or LF breaks once the last CRLF is gone.
        if (m_breaks.hasLoneCr() || (m_breaks.crlf() && !m_breaks.keepsCrlf(m_text)))
            m_breaks = LineBreaks(m_breaks.restore(m_text), &m_text);
        m_edited = true;
    }
    out.firstEditOffset = -1;
    return out;
}

QString EditSequence::text() const
{
    if (m_next > 0) {
        EditSequence settled(*this);
        settled.settlePlan();
        return settled.text();
    }
    return m_breaks.restore(m_text);
}

} // namespace RivodeStrReplace
