#include "core/agent/texttoolcalls.h"

#include "core/tools/toolarguments.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMap>
#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <vector>

namespace TextToolCalls {
namespace {

const QRegularExpression &fencePattern()
{
    static const QRegularExpression re(QStringLiteral("```(?:tool_calls|tool_call)\\b[^\\n]*\\n?"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

// A tag pattern is a head the regex matches and a tail to the tag's '>'
// checked by hand: as one regex, a start with no '>' after it (or a name
// run not followed by one) cost a scan to the end, from every start.
struct TagPattern {
    QRegularExpression head;
    // The tag is the name run, an optional quote, blanks and '>'; else the
    // head ends with a quote and the tag at the first '>' after it.
    bool runThenGt = false;
};

struct TagMatch {
    int start = -1;
    int end = -1;
    QString name;
};

TagPattern tagPattern(const char *head, bool runThenGt)
{
    return {QRegularExpression(QString::fromLatin1(head), QRegularExpression::CaseInsensitiveOption), runThenGt};
}

const TagPattern &invokePattern()
{
    static const TagPattern p = tagPattern(R"(<(?:antml:)?invoke\s+name\s*=\s*["']([^"']+)["'])", false);
    return p;
}

const TagPattern &invokeParameterPattern()
{
    static const TagPattern p = tagPattern(R"(<(?:antml:)?parameter\s+name\s*=\s*["']([^"']+)["'])", false);
    return p;
}

const TagPattern &functionPattern()
{
    static const TagPattern p = tagPattern(R"(<(?:antml:)?function\s*=\s*["']?([^\s>"']+))", true);
    return p;
}

const TagPattern &functionParameterPattern()
{
    static const TagPattern p = tagPattern(R"(<parameter\s*=\s*["']?([^\s>"']+))", true);
    return p;
}

// The blanks of the regex's \s (no Unicode properties).
bool regexBlank(QChar c)
{
    const char16_t u = c.unicode();
    return u == u' ' || (u >= u'\t' && u <= u'\r');
}

// The leftmost tag at or after from, as the whole pattern would find it, in
// a subject already known to be valid UTF-16.
TagMatch tagMatch(const TagPattern &pattern, const QString &subject, int from)
{
    while (from <= subject.size()) {
        const QRegularExpressionMatch m = pattern.head.match(subject, from, QRegularExpression::NormalMatch,
                                                             QRegularExpression::DontCheckSubjectStringMatchOption);
        if (!m.hasMatch())
            return {};
        const int headEnd = int(m.capturedEnd());
        if (!pattern.runThenGt) {
            // No '>' after this head means none after any later head.
            const int gt = int(subject.indexOf(QLatin1Char('>'), headEnd));
            if (gt < 0)
                return {};
            return TagMatch{int(m.capturedStart()), gt + 1, m.captured(1)};
        }
        int i = headEnd;
        if (i < subject.size() && (subject.at(i) == QLatin1Char('"') || subject.at(i) == QLatin1Char('\'')))
            ++i;
        while (i < subject.size() && regexBlank(subject.at(i)))
            ++i;
        if (i < subject.size() && subject.at(i) == QLatin1Char('>'))
            return TagMatch{int(m.capturedStart()), i + 1, m.captured(1)};
        // A start inside this run more than a head's literal before its end
        // has its own run end here too, and fails the same way.
        from = qMax(int(m.capturedStart()) + 1, headEnd - 16);
    }
    return {};
}

// The tags a global match of the whole pattern gives, in order.
class TagMatches {
public:
    TagMatches(const TagPattern &pattern, const QString &text)
        : m_pattern(pattern), m_text(text), m_from(text.isValidUtf16() ? 0 : -1)
    {
    }
    bool next(TagMatch *match)
    {
        if (m_from < 0)
            return false;
        *match = tagMatch(m_pattern, m_text, m_from);
        m_from = match->end;
        return match->start >= 0;
    }

private:
    const TagPattern &m_pattern;
    const QString &m_text;
    int m_from;
};

const QRegularExpression &blankLinePattern()
{
    static const QRegularExpression re(QStringLiteral("\\n{3,}"));
    return re;
}

QString prefixed(const QString &tag)
{
    const QString ns = QStringLiteral("antml") + QLatin1Char(':');
    if (tag.startsWith(QLatin1String("</")))
        return QStringLiteral("</") + ns + tag.mid(2);
    return QStringLiteral("<") + ns + tag.mid(1);
}

int earliestCi(const QString &text, const QStringList &needles, int from, int *matchedLength = nullptr)
{
    // Once one needle is found, the others are only looked for before it:
    // an absent closing form must not cost a scan to the end per block.
    int best = -1;
    for (const QString &needle : needles) {
        const QStringView haystack = best < 0 ? QStringView(text) : QStringView(text).left(best + needle.size());
        const int at = int(haystack.indexOf(needle, qMax(0, from), Qt::CaseInsensitive));
        if (at >= 0 && (best < 0 || at < best)) {
            best = at;
            if (matchedLength)
                *matchedLength = int(needle.size());
        }
    }
    return best;
}

// The earliest needle at or after a growing start. Each needle's own next
// place is looked for again only when the start passed it, so an absent
// needle costs one scan, not one per tag.
class NextNeedle {
public:
    NextNeedle(const QString &text, const QStringList &needles) : m_text(text), m_needles(needles)
    {
        m_from.fill(-1, m_needles.size());
        m_at.fill(-1, m_needles.size());
    }
    int at(int from)
    {
        int best = -1;
        for (int i = 0; i < m_needles.size(); ++i) {
            if (m_from.at(i) < 0 || from < m_from.at(i) || (m_at.at(i) >= 0 && m_at.at(i) < from)) {
                m_at[i] = indexOfCi(m_text, m_needles.at(i), from);
                m_from[i] = from;
            }
            if (m_at.at(i) >= 0 && (best < 0 || m_at.at(i) < best))
                best = m_at.at(i);
        }
        return best;
    }

private:
    const QString &m_text;
    const QStringList m_needles;
    QList<int> m_from;
    QList<int> m_at;
};

// Spans found by an earlier pass, merged, for overlap questions in log time.
class SpanIndex {
public:
    explicit SpanIndex(const QList<Span> &spans) : m_merged(mergeSpans(spans)) {}
    [[nodiscard]] bool overlaps(int start, int end) const
    {
        const auto it = std::upper_bound(m_merged.cbegin(), m_merged.cend(), start,
                                         [](int at, const Span &s) { return at < s.end; });
        return it != m_merged.cend() && it->start < end;
    }

private:
    QList<Span> m_merged;
};

QList<Call> namedCallsOnly(const QList<Call> &calls)
{
    QList<Call> out;
    for (const Call &c : calls) {
        if (!c.name.trimmed().isEmpty())
            out.append(c);
    }
    return out;
}

// The matches of one pattern as a global match from any start sees them,
// in a subject that ends where a body ends. Each search is kept, so the
// bodies of many tags before one close share one walk.
class PatternWalk {
public:
    struct Found {
        int end = 0;
        QString key;
    };
    explicit PatternWalk(const TagPattern &pattern) : m_pattern(pattern) {}
    void reset(const QString &subject)
    {
        m_subject = subject;
        m_leftmost.clear();
        m_matches.clear();
        m_lastLone = -1;
        for (int i = 0; i < m_subject.size(); ++i) {
            const QChar c = m_subject.at(i);
            if (c.isHighSurrogate() && i + 1 < m_subject.size() && m_subject.at(i + 1).isLowSurrogate())
                ++i;
            else if (c.isSurrogate())
                m_lastLone = i;
        }
    }
    // A body the pattern may read: one with a lone surrogate matches
    // nothing, as it did when each body was matched on its own.
    [[nodiscard]] bool readable(int from) const
    {
        return from > m_lastLone && (from >= m_subject.size() || !m_subject.at(from).isLowSurrogate());
    }
    [[nodiscard]] const QString &subject() const { return m_subject; }
    [[nodiscard]] Found found(int at) const { return m_matches.value(at); }
    int leftmost(int from)
    {
        // A search from an earlier start that found nothing before its match
        // answers for every start up to that match.
        auto it = m_leftmost.upperBound(from);
        if (it != m_leftmost.begin()) {
            --it;
            if (it.value() < 0 || it.value() >= from)
                return it.value();
        }
        // The subject was checked once in reset(), not again per search.
        const TagMatch m = tagMatch(m_pattern, m_subject, from);
        const int at = m.start;
        if (at >= 0)
            m_matches.insert(at, Found{m.end, m.name.trimmed()});
        m_leftmost.insert(from, at);
        return at;
    }

private:
    const TagPattern &m_pattern;
    QString m_subject;
    QMap<int, int> m_leftmost;
    QHash<int, Found> m_matches;
    int m_lastLone = -1;
};

// Whether a named match follows a start, kept per match.
class MatchChain {
public:
    explicit MatchChain(const TagPattern &pattern) : m_walk(pattern) {}
    void reset(const QString &subject)
    {
        m_walk.reset(subject);
        m_namedFrom.clear();
    }
    bool namedFrom(int from)
    {
        if (!m_walk.readable(from))
            return false;
        QList<int> path;
        bool named = false;
        int at = m_walk.leftmost(from);
        while (at >= 0) {
            const auto known = m_namedFrom.constFind(at);
            if (known != m_namedFrom.cend()) {
                named = known.value();
                break;
            }
            path.append(at);
            const PatternWalk::Found found = m_walk.found(at);
            if (!found.key.isEmpty()) {
                named = true;
                break;
            }
            at = m_walk.leftmost(found.end);
        }
        for (int p : path)
            m_namedFrom.insert(p, named);
        return named;
    }

private:
    PatternWalk m_walk;
    QHash<int, bool> m_namedFrom;
};

// Every place of any of the needles, for questions from any start.
class NeedlePlaces {
public:
    NeedlePlaces() = default;
    NeedlePlaces(const QString &text, const QStringList &needles)
    {
        for (const QString &needle : needles) {
            for (int at = indexOfCi(text, needle, 0); at >= 0; at = indexOfCi(text, needle, at + 1))
                m_places.append(at);
        }
        std::sort(m_places.begin(), m_places.end());
    }
    [[nodiscard]] int at(int from) const
    {
        const auto it = std::lower_bound(m_places.cbegin(), m_places.cend(), from);
        return it == m_places.cend() ? -1 : *it;
    }

private:
    QList<int> m_places;
};

// The arguments of calls whose bodies run to a shared end: the parameters
// from each start on, the last of each name winning. Each match leads to the
// next one a global match takes, so the matches form a forest and a call's
// parameters are its path to a root; one walk down from each root holds only
// the names of the path it is on, so no match keeps a copy of what follows it.
class ArgumentFold {
public:
    ArgumentFold(const TagPattern &pattern, const QStringList &valueEnds, bool invokeValues)
        : m_walk(pattern), m_valueEndNeedles(valueEnds), m_invokeValues(invokeValues)
    {
    }
    void reset(const QString &subject)
    {
        m_walk.reset(subject);
        m_valueEnds = NeedlePlaces(m_walk.subject(), m_valueEndNeedles);
        m_froms.clear();
    }
    // A call whose body starts at a place; answers() gives them in order.
    void ask(int from) { m_froms.append(from); }
    QList<QJsonObject> answers()
    {
        QHash<int, int> next;
        QHash<int, QList<qsizetype>> askedAt;
        for (qsizetype i = 0; i < m_froms.size(); ++i) {
            if (!m_walk.readable(m_froms.at(i)))
                continue;
            int at = m_walk.leftmost(m_froms.at(i));
            if (at >= 0)
                askedAt[at].append(i);
            while (at >= 0 && !next.contains(at)) {
                const int after = m_walk.leftmost(m_walk.found(at).end);
                next.insert(at, after);
                at = after;
            }
        }
        QHash<int, QList<int>> before;
        QList<int> roots;
        for (auto it = next.cbegin(); it != next.cend(); ++it) {
            if (it.value() < 0)
                roots.append(it.key());
            else
                before[it.value()].append(it.key());
        }
        QList<QJsonObject> out(m_froms.size());
        struct Step {
            int at;
            bool took;
            qsizetype child;
        };
        // Shared with the answers taken from it; changed after, it copies
        // what an answer holds, never more.
        QJsonObject held;
        QList<Step> path;
        const auto enter = [&](int at) {
            const PatternWalk::Found found = m_walk.found(at);
            const int valueEnd = m_valueEnds.at(found.end);
            const bool took = valueEnd >= 0 && !held.contains(found.key);
            if (took)
                held.insert(found.key, value(found.end, valueEnd));
            for (qsizetype asked : askedAt.value(at))
                out[asked] = held;
            path.append(Step{at, took, 0});
        };
        for (int root : roots) {
            enter(root);
            while (!path.isEmpty()) {
                const QList<int> children = before.value(path.last().at);
                if (path.last().child < children.size()) {
                    enter(children.at(path.last().child++));
                    continue;
                }
                if (path.last().took)
                    held.remove(m_walk.found(path.last().at).key);
                path.removeLast();
            }
        }
        return out;
    }

private:
    QJsonValue value(int start, int end) const
    {
        const QString raw = m_walk.subject().mid(start, end - start);
        if (!m_invokeValues)
            return unescapeXml(raw.trimmed());
        QString text = unescapeXml(raw);
        if (text.startsWith(QLatin1Char('\n')))
            text.remove(0, 1);
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        const QJsonObject decoded = ToolArguments::decodeJsonText(text);
        if (!decoded.isEmpty() && text.trimmed().startsWith(QLatin1Char('{')))
            return decoded;
        return text;
    }

    PatternWalk m_walk;
    const QStringList m_valueEndNeedles;
    const bool m_invokeValues;
    NeedlePlaces m_valueEnds;
    QList<int> m_froms;
};

bool jsonAsciiOutsideStrings(QChar c)
{
    const char16_t u = c.unicode();
    return u == u' ' || u == u'\t' || u == u'\n' || u == u'\r' || u == u',' || u == u':' || u == u'-'
           || u == u'+' || u == u'.' || (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z')
           || (u >= u'A' && u <= u'Z');
}

// The bodies of all tags before one close end at the same place; whether
// one of them holds calls is asked of every tag, so each question must cost
// about the part that tag alone adds.
class BlockBodies {
public:
    explicit BlockBodies(const QString &text)
        : m_text(text), m_invokes(invokePattern()), m_functions(functionPattern())
    {
    }

    QList<Call> callsIn(int start, int end)
    {
        if (end != m_end) {
            m_end = end;
            m_regionStart = -1;
            m_last = end - 1;
            while (m_last >= 0 && m_text.at(m_last).isSpace())
                --m_last;
        }
        if (jsonMayParse(start)) {
            const QList<Call> found = parseJsonToolPayload(m_text.mid(start, end - start).trimmed());
            if (!found.isEmpty())
                return found;
        }
        if (m_regionStart < 0 || start < m_regionStart) {
            m_regionStart = start;
            const QString region = m_text.mid(start, end - start);
            m_invokes.reset(region);
            m_functions.reset(region);
        }
        const int from = start - m_regionStart;
        if (!m_invokes.namedFrom(from) && !m_functions.namedFrom(from))
            return {};
        return parseXmlInvokes(m_text.mid(start, end - start));
    }

private:
    // False only where the JSON parser must fail too. A scan alive past a
    // later tag's '>' is inside a string there, and the later tag's scan is
    // outside: the two see every quote the other way round from then on, so
    // at most two scans are alive at any place and the total stays linear.
    bool jsonMayParse(int start) const
    {
        if (m_last < start)
            return false;
        const QChar last = m_text.at(m_last);
        if (last != QLatin1Char('}') && last != QLatin1Char(']'))
            return false;
        int i = start;
        while (i <= m_last && (m_text.at(i).isSpace() || m_text.at(i) == QChar(0xFEFF)))
            ++i;
        if (i > m_last || (m_text.at(i) != QLatin1Char('{') && m_text.at(i) != QLatin1Char('[')))
            return false;
        int depth = 0;
        bool inString = false;
        for (; i <= m_last; ++i) {
            const QChar c = m_text.at(i);
            if (inString) {
                if (c == QLatin1Char('\\'))
                    ++i;
                else if (c == QLatin1Char('"'))
                    inString = false;
                continue;
            }
            if (c == QLatin1Char('"')) {
                inString = true;
            } else if (c == QLatin1Char('{') || c == QLatin1Char('[')) {
                ++depth;
            } else if (c == QLatin1Char('}') || c == QLatin1Char(']')) {
                if (--depth == 0)
                    return i == m_last;
            } else if (!jsonAsciiOutsideStrings(c)) {
                return false;
            }
        }
        return false;
    }

    const QString &m_text;
    MatchChain m_invokes;
    MatchChain m_functions;
    int m_end = -1;
    int m_last = -1;
    int m_regionStart = -1;
};

void taggedBlockScan(const QString &text, const QStringList &openTags, const QStringList &closeTags,
                     QList<Call> *calls, QList<Span> *spans)
{
    // Spans of this pass start before every later tag, and their ends grow:
    // only the last end can overlap a later block.
    const SpanIndex earlier(*spans);
    int passEnd = -1;
    NextNeedle nextOpen(text, openTags);
    NextNeedle nextOpenGt(text, {QStringLiteral(">")});
    NextNeedle nextClose(text, closeTags);
    NextNeedle nextCloseGt(text, {QStringLiteral(">")});
    BlockBodies bodies(text);
    int failedBody = -1;
    int from = 0;
    while (from < text.size()) {
        const int f = nextOpen.at(from);
        if (f < 0)
            return;
        const int gt = nextOpenGt.at(f);
        if (gt < 0)
            return;
        const int bodyStart = gt + 1;
        const int close = nextClose.at(bodyStart);
        const int bodyEnd = close < 0 ? int(text.size()) : close;
        int blockEnd = int(text.size());
        if (close >= 0) {
            const int closeGt = nextCloseGt.at(close);
            if (closeGt >= 0)
                blockEnd = closeGt + 1;
        }
        // Tags inside one open tag share its body: a body that held no call
        // is not read again.
        if (f >= passEnd && bodyStart != failedBody && !earlier.overlaps(f, blockEnd)) {
            const QList<Call> found = bodies.callsIn(bodyStart, bodyEnd);
            if (!found.isEmpty()) {
                calls->append(found);
                spans->append(Span{f, blockEnd});
                passEnd = blockEnd;
            } else {
                failedBody = bodyStart;
            }
        }
        from = f + 1;
    }
}

} // namespace

int skipWs(const QString &text, int pos)
{
    while (pos < text.size() && text.at(pos).isSpace())
        ++pos;
    return pos;
}

int indexOfCi(const QString &text, const QString &needle, int from)
{
    return int(text.indexOf(needle, qMax(0, from), Qt::CaseInsensitive));
}

QList<Span> mergeSpans(QList<Span> spans)
{
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    QList<Span> merged;
    for (const Span &s : spans) {
        if (!merged.isEmpty() && s.start <= merged.last().end)
            merged.last().end = qMax(merged.last().end, s.end);
        else
            merged.append(s);
    }
    return merged;
}

QString unescapeXml(const QString &text)
{
    // One pass, so "&amp;lt;" decodes to "&lt;" and not on to "<".
    static const QRegularExpression entity(QStringLiteral("&(amp|lt|gt|quot|apos);"));
    QString out;
    out.reserve(text.size());
    int last = 0;
    auto it = entity.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        const QStringView name = m.capturedView(1);
        if (name == QLatin1String("amp"))
            out += QLatin1Char('&');
        else if (name == QLatin1String("lt"))
            out += QLatin1Char('<');
        else if (name == QLatin1String("gt"))
            out += QLatin1Char('>');
        else if (name == QLatin1String("quot"))
            out += QLatin1Char('"');
        else
            out += QLatin1Char('\'');
        last = int(m.capturedEnd());
    }
    out += QStringView(text).mid(last);
    return out;
}

int consumeClosingFence(const QString &text, int pos)
{
    const int p = skipWs(text, pos);
    if (QStringView(text).mid(p, 3) != QLatin1String("```"))
        return pos;
    const int nl = text.indexOf(QLatin1Char('\n'), p + 3);
    return nl < 0 ? int(text.size()) : nl + 1;
}

namespace {

// One scan for a value's end in flight: scans in one state at one position
// evolve alike, off by a constant depth, so they share it.
struct ValueScan {
    int depth = 0;
    // Entries by the depth that ends them, in this scan's depth terms.
    std::map<int, std::vector<int>> levels;
    qsizetype entries = 0;
    int lastStrayChar = -1;
    bool live = false;
};

struct ValueEntry {
    int stamp = 0;
    bool strayChar = false;
};

} // namespace

QList<int> jsonValueEnds(const QString &text, const QList<int> &starts, QList<bool> *strayChar)
{
    QList<int> ends(starts.size(), -1);
    QList<ValueEntry> info(starts.size());
    enum { Outside, InString, Escaped };
    ValueScan scans[3];
    const auto merge = [&](ValueScan &into, ValueScan &from, int at) {
        if (from.entries > into.entries)
            std::swap(into, from);
        const int shift = into.depth - from.depth;
        for (auto &[level, ids] : from.levels) {
            std::vector<int> &target = into.levels[level + shift];
            for (int id : ids) {
                ValueEntry &e = info[id];
                e.strayChar = e.strayChar || from.lastStrayChar >= e.stamp;
                e.stamp = at;
                target.push_back(id);
            }
        }
        into.entries += from.entries;
        from = ValueScan{};
    };
    qsizetype next = 0;
    const int n = int(text.size());
    for (int i = 0; i < n; ++i) {
        while (next < starts.size() && starts.at(next) < i)
            ++next;
        while (next < starts.size() && starts.at(next) == i) {
            ValueScan &o = scans[Outside];
            if (!o.live)
                o = ValueScan{0, {}, 0, -1, true};
            o.levels[o.depth].push_back(int(next));
            info[next].stamp = i;
            ++o.entries;
            ++next;
        }
        bool any = false;
        for (const ValueScan &s : scans)
            any = any || s.live;
        if (!any) {
            if (next >= starts.size())
                break;
            i = starts.at(next) - 1;
            continue;
        }
        const QChar c = text.at(i);
        ValueScan after[3];
        // Outside a string.
        if (scans[Outside].live) {
            ValueScan &s = scans[Outside];
            int to = Outside;
            if (c == QLatin1Char('"')) {
                to = InString;
            } else if (c == QLatin1Char('[') || c == QLatin1Char('{')) {
                ++s.depth;
            } else if (c == QLatin1Char(']') || c == QLatin1Char('}')) {
                --s.depth;
                const auto it = s.levels.find(s.depth);
                if (it != s.levels.end()) {
                    for (int id : it->second) {
                        ends[id] = i + 1;
                        if (strayChar)
                            info[id].strayChar = info[id].strayChar || s.lastStrayChar >= info[id].stamp;
                    }
                    s.entries -= qsizetype(it->second.size());
                    s.levels.erase(it);
                }
            } else if (c == QLatin1Char('`') || c == QLatin1Char('\\')) {
                s.lastStrayChar = i;
            }
            if (s.entries > 0)
                after[to] = std::move(s);
        }
        if (scans[InString].live) {
            ValueScan &s = scans[InString];
            const int to = c == QLatin1Char('\\') ? Escaped : c == QLatin1Char('"') ? Outside : InString;
            if (after[to].live)
                merge(after[to], s, i + 1);
            else
                after[to] = std::move(s);
        }
        if (scans[Escaped].live) {
            ValueScan &s = scans[Escaped];
            if (after[InString].live)
                merge(after[InString], s, i + 1);
            else
                after[InString] = std::move(s);
        }
        for (int k = 0; k < 3; ++k)
            scans[k] = std::move(after[k]);
    }
    if (strayChar) {
        strayChar->resize(starts.size());
        for (qsizetype k = 0; k < starts.size(); ++k)
            (*strayChar)[k] = ends.at(k) >= 0 && info.at(k).strayChar;
    }
    return ends;
}

QJsonObject objectFromArgumentsValue(const QJsonValue &value)
{
    if (value.isObject())
        return value.toObject();
    if (value.isString())
        return ToolArguments::decodeJsonText(value.toString());
    if (value.isArray() || value.isBool() || value.isDouble())
        return QJsonObject{{QStringLiteral("value"), value}};
    return {};
}

Call callFromJsonObject(const QJsonObject &o)
{
    Call call;
    call.id = o.value(QStringLiteral("id")).toString();
    if (call.id.isEmpty())
        call.id = o.value(QStringLiteral("tool_call_id")).toString();
    const QJsonObject f = o.value(QStringLiteral("function")).toObject();
    call.name = f.value(QStringLiteral("name")).toString();
    if (call.name.isEmpty())
        call.name = o.value(QStringLiteral("name")).toString();
    if (call.name.isEmpty())
        call.name = o.value(QStringLiteral("tool")).toString();
    QJsonValue args = f.value(QStringLiteral("arguments"));
    if (args.isUndefined() || args.isNull() || (args.isString() && args.toString().trimmed().isEmpty())) {
        for (const char *key : {"arguments", "parameters", "input"}) {
            const QString k = QString::fromLatin1(key);
            if (o.contains(k)) {
                args = o.value(k);
                break;
            }
        }
    }
    call.arguments = objectFromArgumentsValue(args);
    return call;
}

QList<Call> callsFromJsonValue(const QJsonValue &value)
{
    if (value.isArray()) {
        QList<Call> out;
        for (const QJsonValue &element : value.toArray()) {
            const Call c = callFromJsonObject(element.toObject());
            if (!c.name.trimmed().isEmpty())
                out.append(c);
        }
        return out;
    }
    if (value.isObject()) {
        const QJsonObject o = value.toObject();
        const QJsonValue nested = o.value(QStringLiteral("tool_calls"));
        if (nested.isArray())
            return callsFromJsonValue(nested);
        return namedCallsOnly({callFromJsonObject(o)});
    }
    return {};
}

QList<Call> parseJsonToolPayload(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(trimmed.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return {};
    if (doc.isArray())
        return callsFromJsonValue(doc.array());
    if (doc.isObject())
        return callsFromJsonValue(doc.object());
    return {};
}

QList<Call> parseXmlInvokes(const QString &text)
{
    QList<Call> out;
    // Calls left open share the rest of the text as their body: its
    // parameters are read once for all of them, not once per call.
    const auto foldCalls = [&out, &text](const TagPattern &pattern, ArgumentFold *fold, const auto &bodyEndOf) {
        int regionStart = -1;
        int regionEnd = -1;
        // The calls from regionCalls on share the fold's region.
        qsizetype regionCalls = out.size();
        const auto answer = [&] {
            const QList<QJsonObject> arguments = fold->answers();
            for (qsizetype i = 0; i < arguments.size(); ++i)
                out[regionCalls + i].arguments = arguments.at(i);
        };
        TagMatches tags(pattern, text);
        TagMatch m;
        while (tags.next(&m)) {
            const QString name = m.name.trimmed();
            if (name.isEmpty())
                continue;
            const int bodyStart = m.end;
            const int bodyEnd = bodyEndOf(bodyStart);
            if (bodyEnd != regionEnd || bodyStart < regionStart) {
                answer();
                regionCalls = out.size();
                regionStart = bodyStart;
                regionEnd = bodyEnd;
                fold->reset(text.mid(bodyStart, bodyEnd - bodyStart));
            }
            Call call;
            call.name = name;
            fold->ask(bodyStart - regionStart);
            out.append(call);
        }
        answer();
    };

    const QStringList invokeClose{QStringLiteral("</invoke>"), prefixed(QStringLiteral("</invoke>"))};
    const QStringList invokeInnerEnd{QStringLiteral("</invoke"), prefixed(QStringLiteral("</invoke"))};
    const QStringList parameterEnd{QStringLiteral("</parameter"), prefixed(QStringLiteral("</parameter"))};
    ArgumentFold invokeArguments(invokeParameterPattern(), parameterEnd, true);
    NextNeedle nextClose(text, invokeClose);
    NextNeedle nextInnerEnd(text, invokeInnerEnd);
    foldCalls(invokePattern(), &invokeArguments, [&](int innerStart) {
        const int close = nextClose.at(innerStart);
        if (close >= 0 && text.indexOf(QLatin1Char('>'), close) >= 0) {
            const int at = nextInnerEnd.at(innerStart);
            if (at >= 0)
                return at;
        }
        return int(text.size());
    });

    ArgumentFold functionArguments(functionParameterPattern(), {QStringLiteral("</parameter")}, false);
    NextNeedle nextFunctionEnd(text, {QStringLiteral("</function")});
    foldCalls(functionPattern(), &functionArguments, [&](int bodyStart) {
        const int end = nextFunctionEnd.at(bodyStart);
        return end < 0 ? int(text.size()) : end;
    });
    return out;
}

void collectThinking(const QString &text, QString *thinkingOut, QList<Span> *spans)
{
    // The first thought ends at the first close after it. An open with no
    // close after it means no later open has one either. A text with a lone
    // surrogate holds no thought, as when a pattern read it.
    if (!text.isValidUtf16())
        return;
    const QString open = QStringLiteral("<thinking>");
    const QString close = QStringLiteral("</thinking>");
    NextNeedle nextOpen(text, {open, prefixed(open)});
    NextNeedle nextClose(text, {close, prefixed(close)});
    int from = 0;
    while (from < text.size()) {
        const int at = nextOpen.at(from);
        if (at < 0)
            return;
        const int bodyStart =
            at + int(QStringView(text).mid(at).startsWith(open, Qt::CaseInsensitive) ? open.size()
                                                                                      : prefixed(open).size());
        const int end = nextClose.at(bodyStart);
        if (end < 0)
            return;
        const int blockEnd =
            end + int(QStringView(text).mid(end).startsWith(close, Qt::CaseInsensitive) ? close.size()
                                                                                        : prefixed(close).size());
        if (thinkingOut)
            thinkingOut->append(QStringView(text).mid(bodyStart, end - bodyStart));
        if (spans)
            spans->append(Span{at, blockEnd});
        from = blockEnd;
    }
}

QStringList markupOpenNeedles()
{
    return {QStringLiteral("<function_calls"), prefixed(QStringLiteral("<function_calls")),
            QStringLiteral("<tool_call"),      QStringLiteral("<invoke"),
            QStringLiteral("<thinking>"),      prefixed(QStringLiteral("<thinking>")),
            QStringLiteral("```tool_calls"),   QStringLiteral("```tool_call")};
}

int markupStartIndex(const QString &text)
{
    return earliestCi(text, markupOpenNeedles(), 0);
}

Extracted extract(const QString &text)
{
    Extracted ex;
    if (text.isEmpty())
        return ex;
    QList<Span> spans;
    collectThinking(text, &ex.thinking, &spans);

    // Later spans of one pass start after the earlier ones: only the last
    // end can overlap what follows.
    const SpanIndex thoughts(spans);
    // The value ends of all fences come from one pass: one scan per fence
    // read to the end of the text from every fence left open.
    struct Fence {
        int start = 0;
        int end = 0;
        int value = -1;
    };
    QList<Fence> fenceList;
    QList<int> valueStarts;
    auto fences = fencePattern().globalMatch(text);
    while (fences.hasNext()) {
        const QRegularExpressionMatch m = fences.next();
        Fence f{int(m.capturedStart()), int(m.capturedEnd()), -1};
        const int p = skipWs(text, f.end);
        if (p < text.size() && (text.at(p) == QLatin1Char('[') || text.at(p) == QLatin1Char('{'))) {
            f.value = int(valueStarts.size());
            valueStarts.append(p);
        }
        fenceList.append(f);
    }
    QList<bool> strayChar;
    const QList<int> valueEnds = jsonValueEnds(text, valueStarts, &strayChar);
    int fencesEnd = -1;
    for (const Fence &f : std::as_const(fenceList)) {
        const int matchStart = f.start;
        const int matchEnd = f.end;
        if (matchStart < fencesEnd || thoughts.overlaps(matchStart, matchEnd))
            continue;
        const int valueEnd = f.value < 0 ? -1 : valueEnds.at(f.value);
        // A '`' or '\\' outside a string is no JSON: fromJson would refuse
        // the body, so nested fences need not copy and parse theirs.
        if (valueEnd >= 0 && strayChar.at(f.value))
            continue;
        QString body;
        int blockEnd = 0;
        if (valueEnd >= 0) {
            body = text.mid(matchEnd, valueEnd - matchEnd);
            blockEnd = consumeClosingFence(text, valueEnd);
        } else {
            const int close = int(text.indexOf(QLatin1String("```"), matchEnd));
            if (close < 0) {
                body = text.mid(matchEnd);
                blockEnd = int(text.size());
            } else {
                body = text.mid(matchEnd, close - matchEnd);
                blockEnd = consumeClosingFence(text, close);
            }
        }
        const QList<Call> calls = parseJsonToolPayload(body);
        if (!calls.isEmpty()) {
            ex.calls.append(calls);
            spans.append(Span{matchStart, blockEnd});
            fencesEnd = qMax(fencesEnd, blockEnd);
        }
    }

    taggedBlockScan(text, {QStringLiteral("<function_calls"), prefixed(QStringLiteral("<function_calls"))},
                    {QStringLiteral("</function_calls>"), prefixed(QStringLiteral("</function_calls>"))}, &ex.calls,
                    &spans);
    taggedBlockScan(text, {QStringLiteral("<tool_call")},
                    {QStringLiteral("</tool_call>"), QStringLiteral("</tool_calls>")}, &ex.calls, &spans);

    const QList<Call> bare = parseXmlInvokes(text);
    if (!bare.isEmpty() && ex.calls.isEmpty()) {
        const QStringList invokeClose{QStringLiteral("</invoke>"), prefixed(QStringLiteral("</invoke>"))};
        NextNeedle nextClose(text, invokeClose);
        const SpanIndex earlier(spans);
        int invokesEnd = -1;
        TagMatches invokes(invokePattern(), text);
        TagMatch m;
        while (invokes.next(&m)) {
            const int close = nextClose.at(m.end);
            const int gt = close < 0 ? -1 : int(text.indexOf(QLatin1Char('>'), close));
            const int end = gt < 0 ? int(text.size()) : gt + 1;
            const int start = m.start;
            if (start >= invokesEnd && !earlier.overlaps(start, end)) {
                spans.append(Span{start, end});
                invokesEnd = end;
            }
        }
        ex.calls.append(bare);
    }

    QString visible;
    visible.reserve(text.size());
    int cursor = 0;
    for (const Span &s : mergeSpans(spans)) {
        const int start = qBound(0, s.start, int(text.size()));
        const int end = qBound(0, s.end, int(text.size()));
        if (start > cursor)
            visible += QStringView(text).mid(cursor, start - cursor);
        cursor = qMax(cursor, end);
    }
    if (cursor < text.size())
        visible += QStringView(text).mid(cursor);

    int tagLength = 0;
    const int tagAt = earliestCi(visible, {QStringLiteral("<thinking>"), prefixed(QStringLiteral("<thinking>"))}, 0,
                                 &tagLength);
    if (tagAt >= 0) {
        const QString rest = visible.mid(tagAt + tagLength);
        if (markupStartIndex(rest) < 0) {
            ex.thinking += rest;
            visible.truncate(tagAt);
        }
    }

    visible.replace(blankLinePattern(), QStringLiteral("\n\n"));
    ex.text = visible.trimmed();
    return ex;
}

void absorbInto(ModelResponse *response, const QString &taskId)
{
    if (!response || response->text.isEmpty())
        return;
    const Extracted ex = extract(response->text);
    if (!ex.thinking.isEmpty()) {
        if (!response->thinking.isEmpty()) {
            if (!response->thinking.contains(ex.thinking.left(80)))
                response->thinking += ex.thinking;
        } else {
            response->thinking = ex.thinking;
        }
        response->thinkingChars = qMax(response->thinkingChars, int(response->thinking.size()));
    }
    if (response->toolCalls.isEmpty() && !ex.calls.isEmpty()) {
        QString prefix = taskId.left(8).trimmed();
        if (prefix.isEmpty())
            prefix = QStringLiteral("call");
        for (int i = 0; i < ex.calls.size(); ++i) {
            const Call &c = ex.calls.at(i);
            ModelToolCall call;
            call.id = c.id.isEmpty() ? QStringLiteral("text_%1_%2").arg(prefix).arg(i) : c.id;
            call.name = c.name;
            call.arguments = c.arguments;
            response->toolCalls.append(call);
        }
        response->finished = false;
        response->finishReason = QStringLiteral("tool_calls");
    }
    if (!ex.calls.isEmpty() || !(ex.text == response->text.trimmed() && ex.thinking.isEmpty()))
        response->text = ex.text;
}

} // namespace TextToolCalls
