#include "core/search/workspacesearch.h"
#include "core/search/workspacesearch_p.h"

#include <QRegularExpression>

namespace {

// A glob that no expression answers: the callers report it as invalid.
QRegularExpression invalidGlob()
{
    return QRegularExpression(QStringLiteral("("));
}

qsizetype codePointUnits(const QString &text, qsizetype i)
{
    return text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate() ? 2 : 1;
}

char32_t codePointAt(const QString &text, qsizetype i)
{
    return codePointUnits(text, i) == 2 ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1)) : text.at(i).unicode();
}

QString classMember(char32_t c)
{
    return QStringLiteral("\\x{%1}").arg(uint(c), 0, 16);
}

// The class starting at text[i] == '[' as an expression; `end` is set past
// its "]". A first "]" (after any "!" or "^") is a member; "a-z" a range.
std::optional<QString> globClass(const QString &text, qsizetype i, qsizetype *end)
{
    qsizetype j = i + 1;
    bool negated = false;
    if (j < text.size() && (text.at(j) == QLatin1Char('!') || text.at(j) == QLatin1Char('^'))) {
        negated = true;
        ++j;
    }
    QList<char32_t> members;
    bool first = true;
    while (j < text.size() && (first || text.at(j) != QLatin1Char(']'))) {
        members.append(codePointAt(text, j));
        j += codePointUnits(text, j);
        first = false;
    }
    if (j >= text.size())
        return std::nullopt;
    *end = j + 1;
    // A negated class never matches a separator, as "?" never does.
    QString out = negated ? QStringLiteral("[^/") : QStringLiteral("[");
    for (qsizetype k = 0; k < members.size(); ++k) {
        if (k + 2 < members.size() && members.at(k + 1) == U'-') {
            if (members.at(k) > members.at(k + 2))
                return std::nullopt;
            out += classMember(members.at(k)) + QLatin1Char('-') + classMember(members.at(k + 2));
            k += 2;
        } else {
            out += classMember(members.at(k));
        }
    }
    return out + QLatin1Char(']');
}

} // namespace

QRegularExpression WorkspaceSearch::globRegex(const QString &glob)
{
    const QString text = QString(glob).replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString pattern = QStringLiteral("^");
    bool inAlternatives = false;
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (text.mid(i, 3) == QLatin1String("**/")) {
            pattern += QStringLiteral("(?:.*/)?");
            i += 3;
        } else if (text.mid(i, 2) == QLatin1String("**")) {
            pattern += QStringLiteral(".*");
            i += 2;
        } else if (c == QLatin1Char('*')) {
            pattern += QStringLiteral("[^/]*");
            ++i;
        } else if (c == QLatin1Char('?')) {
            pattern += QStringLiteral("[^/]");
            ++i;
        } else if (c == QLatin1Char('[')) {
            qsizetype end = i;
            const std::optional<QString> members = globClass(text, i, &end);
            if (!members)
                return invalidGlob();
            pattern += *members;
            i = end;
        } else if (c == QLatin1Char('{')) {
            // ripgrep refuses nested alternatives, and an unclosed "{".
            if (inAlternatives)
                return invalidGlob();
            inAlternatives = true;
            pattern += QStringLiteral("(?:");
            ++i;
        } else if (c == QLatin1Char('}') && inAlternatives) {
            inAlternatives = false;
            pattern += QLatin1Char(')');
            ++i;
        } else if (c == QLatin1Char(',') && inAlternatives) {
            pattern += QLatin1Char('|');
            ++i;
        } else {
            // Per code point: each half of a surrogate pair escaped alone
            // makes the whole expression invalid.
            const qsizetype units = codePointUnits(text, i);
            pattern += QRegularExpression::escape(QStringView(text).mid(i, units));
            i += units;
        }
    }
    if (inAlternatives)
        return invalidGlob();
    // "$" would also match before a line break that ends a name, which ripgrep's
    // glob never takes: "*.txt" names no "a.txt\n".
    pattern += QStringLiteral("\\z");
#ifdef Q_OS_WIN
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption);
#else
    return QRegularExpression(pattern);
#endif
}

namespace SearchDetail {
QString globRequiredText(const QString &glob)
{
    const QString text = QString(glob).replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString longest;
    QString run;
    bool inAlternatives = false;
    const auto endRun = [&] {
        if (run.size() > longest.size())
            longest = run;
        run.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('[')) {
            endRun();
            // "**/" may stand for nothing, its slash too.
            if (QStringView(text).sliced(i).startsWith(QLatin1String("**/")))
                i += 2;
            else if (QStringView(text).sliced(i).startsWith(QLatin1String("**")))
                i += 1;
            // A class ends at its own "]", which may come first within it.
            if (c == QLatin1Char('[')) {
                qsizetype end = i;
                if (!globClass(text, i, &end))
                    return {};
                i = end - 1;
            }
        } else if (c == QLatin1Char('{') && !inAlternatives) {
            endRun();
            inAlternatives = true;
        } else if (inAlternatives) {
            if (c == QLatin1Char('}'))
                inAlternatives = false;
        } else {
            run += c;
        }
    }
    endRun();
    return longest;
}
} // namespace SearchDetail

namespace {
// `wider`: a glob ripgrep matches at least on every path the given one
// matches, for a caller that judges each listed path again.
std::optional<QString> ripgrepGlobText(const QString &glob, bool wider)
{
#ifdef Q_OS_WIN
    Q_UNUSED(glob);
    Q_UNUSED(wider);
    return std::nullopt;
#else
    if (!WorkspaceSearch::globRegex(glob).isValid())
        return std::nullopt;
    const QString text = QString(glob).replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString out;
    bool inAlternatives = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('*') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('*')) {
            // ripgrep reads "**" as any folders only as a whole segment.
            const bool startsSegment = i == 0 || text.at(i - 1) == QLatin1Char('/');
            const bool endsSegment = i + 2 == text.size() || text.at(i + 2) == QLatin1Char('/');
            if (!startsSegment || !endsSegment)
                return std::nullopt;
            out += QStringLiteral("**");
            ++i;
        } else if (c == QLatin1Char('[')) {
            qsizetype end = i;
            (void)globClass(text, i, &end);
            const QString members = text.mid(i, end - i);
            // ripgrep's class holding "/" makes it match the whole path only,
            // its negated class matches "/" and neither takes a character
            // past ASCII as one.
            const bool negated = members.at(1) == QLatin1Char('!') || members.at(1) == QLatin1Char('^');
            if (negated || members.contains(QLatin1Char('/'))
                || std::any_of(members.begin(), members.end(), [](QChar m) { return m.unicode() > 0x7f; }))
                return std::nullopt;
            out += members;
            i = end - 1;
        } else if (c == QLatin1Char('{')) {
            inAlternatives = true;
            out += c;
        } else if (inAlternatives && (c == QLatin1Char(',') || c == QLatin1Char('}'))
                   && (text.at(i - 1) == QLatin1Char('{') || text.at(i - 1) == QLatin1Char(','))) {
            // ripgrep drops an empty alternative.
            return std::nullopt;
        } else if (c == QLatin1Char('}')) {
            // ripgrep drops a "}" that closes nothing; here it is literal.
            out += inAlternatives ? QStringLiteral("}") : QStringLiteral("\\}");
            inAlternatives = false;
        } else if (c == QLatin1Char('/') && inAlternatives) {
            // An alternative without "/" matches a name here, never in ripgrep.
            return std::nullopt;
        } else if (c == QLatin1Char('?') || (wider && c == QLatin1Char('*'))) {
            // ripgrep's "?" takes one byte, never a letter past ASCII; its "*"
            // takes the bytes of any letters. Wildcards side by side are one.
            if (!wider)
                return std::nullopt;
            if (!out.endsWith(QLatin1Char('*')))
                out += QLatin1Char('*');
        } else if (c == QLatin1Char('!') && i == 0) {
            // A leading "!" would make ripgrep leave the files out.
            out += QStringLiteral("\\!");
        } else {
            out += c;
        }
    }
    return out;
#endif
}
} // namespace

std::optional<QString> ripgrepIncludeGlob(const QString &glob)
{
    return ripgrepGlobText(glob, false);
}

std::optional<QString> ripgrepWiderGlob(const QString &glob)
{
    return ripgrepGlobText(glob, true);
}
