/*
 * Reduces a message or a JSON tool call to one line of plain words. A text that is wholly JSON is
 * swapped for its tool name or its words, and these go through proseLine again. Other text passes
 * through fixed stages: tagged blocks go first, then fenced code, then the marks that open a line,
 * then inline marks on the rejoined lines, and last the blanks are folded. The first line of
 * fenced code travels alongside as the fallback for a text without prose.
 */
#include "core/text/proseline.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace {

// The name a JSON tool call goes by, in any of the shapes models write.
QString toolNameOf(const QJsonObject &object)
{
    // A blank or non-string value falls through to the next key, so {"name": " ", "tool": "read"}
    // gives "read".
    for (const char *key : {"name", "tool", "tool_name"}) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isString() && !value.toString().trimmed().isEmpty())
            return value.toString().trimmed();
    }
    const QJsonValue function = object.value(QLatin1String("function"));
    if (function.isObject())
        return toolNameOf(function.toObject());
    // A list of calls is named by its first entry; the rest do not show.
    for (const char *key : {"tool_calls", "calls"}) {
        const QJsonValue calls = object.value(QLatin1String(key));
        if (calls.isArray() && !calls.toArray().isEmpty() && calls.toArray().first().isObject())
            return toolNameOf(calls.toArray().first().toObject());
    }
    return QString();
}

// Text a JSON value stands for in a preview: the tool it calls, or the words
// of a message-shaped object. Empty for data with neither.
QString jsonProse(const QJsonValue &value)
{
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return array.isEmpty() ? QString() : jsonProse(array.first());
    }
    if (!value.isObject())
        return value.isString() ? value.toString() : QString();
    const QJsonObject object = value.toObject();
    // The tool name is tried before the words, so an object with both "name" and "content" shows
    // as a call. The parentheses also tell dropFences that it got a call.
    const QString tool = toolNameOf(object);
    if (!tool.isEmpty())
        return QLatin1Char('(') + tool + QLatin1Char(')');
    for (const char *key : {"text", "message", "content", "summary"}) {
        const QJsonValue words = object.value(QLatin1String(key));
        if (words.isString())
            return words.toString();
    }
    return QString();
}

// A block of text that is wholly one JSON object or array, or null.
bool parseJson(const QString &text, QJsonValue *out)
{
    // Most texts are no JSON: told by their first mark, without a copy.
    const auto first = std::find_if(text.cbegin(), text.cend(), [](QChar c) { return !c.isSpace(); });
    if (first == text.cend() || (*first != QLatin1Char('{') && *first != QLatin1Char('[')))
        return false;
    const QString trimmed = text.trimmed();
    if (!(trimmed.startsWith(QLatin1Char('{')) || trimmed.startsWith(QLatin1Char('['))))
        return false;
    QJsonParseError error;
    // Anything after the closing brace fails the parse, so an object followed by a sentence is
    // treated as prose.
    const QJsonDocument doc = QJsonDocument::fromJson(trimmed.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return false;
    *out = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    return true;
}

QString dropToolMarkup(QString text)
{
    if (!text.contains(QLatin1Char('<')))
        return text;
    // Calls and thinking written inline as tags carry nothing a reader of a row wants.
    static const QRegularExpression blocks(
        QStringLiteral("<(?:\\w+:)?(tool_call|function_calls|invoke|thinking|think)\\b[^>]*>.*?(</(?:\\w+:)?\\1>|$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    // A block without its closing tag runs to the end of the text, as in a message still being
    // written. The space keeps neighbours apart: "a<think>x</think>b" becomes "a b".
    text.replace(blocks, QStringLiteral(" "));
    return text;
}

// Fenced code is left out; a fence holding a tool call is named by it.
QString dropFences(const QString &text, QString *firstCodeLine)
{
    QStringList kept;
    QStringList fence;
    QString marker;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QString bare = line.trimmed();
        const bool isFence = bare.startsWith(QLatin1String("```")) || bare.startsWith(QLatin1String("~~~"));
        if (marker.isEmpty()) {
            if (isFence) {
                // The kind of fence is remembered, so a "~~~" line inside a "```" block is code
                // and does not close it.
                marker = bare.left(3);
                fence.clear();
            } else {
                kept.append(line);
            }
            continue;
        }
        if (isFence && bare.startsWith(marker)) {
            const QString body = fence.join(QLatin1Char('\n'));
            QJsonValue json;
            if (parseJson(body, &json)) {
                const QString named = jsonProse(json);
                if (named.startsWith(QLatin1Char('(')))
                    kept.append(named);
            }
            marker.clear();
            continue;
        }
        fence.append(line);
        // Set once, by the first non-blank code line of any fence. A fence that is never closed
        // still supplies it, though its lines are left out of the prose.
        if (firstCodeLine->isEmpty() && !bare.isEmpty())
            *firstCodeLine = bare;
    }
    return kept.join(QLatin1Char('\n'));
}

// Mirrors \w in the patterns below, which covers ASCII alone without the Unicode option. A letter
// such as "é" before an underscore must therefore not count as a word character here.
bool isAsciiWordChar(QChar c)
{
    return c.unicode() < 0x80 && (c.isLetterOrNumber() || c == QLatin1Char('_'));
}

// Whether a line may start with a mark the patterns below take: a line whose
// first character past ASCII blanks is some other ASCII character starts with none.
bool mayHoldLineMarks(const QString &line)
{
    for (const QChar c : line) {
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\v')
            || c == QLatin1Char('\f') || c == QLatin1Char('\r'))
            continue;
        // Characters past ASCII go on to the full check because trimmed() in stripLineMarks also
        // drops Unicode blanks: a no-break space may stand before a table's "|".
        return c.unicode() >= 0x80 || c.isDigit() || QStringView(u"#>-*+_|:").contains(c);
    }
    return false;
}

// Whether any inline pattern below can match: each needs one of these marks
// (an emphasis by underscores, one not preceded by a word character).
bool mayHoldInlineMarks(const QString &text)
{
    for (const char16_t mark : {u'[', u'<', u'`', u'*', u'\\'}) {
        if (text.contains(QChar(mark)))
            return true;
    }
    if (text.contains(QLatin1String("~~")) || text.contains(QLatin1String("__")))
        return true;
    // "snake_case" gets past this loop without a hit, while "_word_" is caught at its first
    // underscore.
    for (qsizetype at = text.indexOf(QLatin1Char('_')); at >= 0; at = text.indexOf(QLatin1Char('_'), at + 1)) {
        if (at == 0 || !isAsciiWordChar(text.at(at - 1)))
            return true;
    }
    return false;
}

QString stripLineMarks(const QString &line)
{
    if (!mayHoldLineMarks(line))
        return line;
    static const QRegularExpression heading(QStringLiteral("^\\s{0,3}#{1,6}\\s+"));
    static const QRegularExpression closingHashes(QStringLiteral("\\s+#+\\s*$"));
    static const QRegularExpression quote(QStringLiteral("^\\s*(>\\s?)+"));
    static const QRegularExpression bullet(QStringLiteral("^\\s*([-*+]|\\d{1,9}[.)])\\s+(\\[[ xX]\\]\\s+)?"));
    static const QRegularExpression rule(QStringLiteral("^\\s*([-*_]\\s*){3,}$"));
    static const QRegularExpression tableRule(QStringLiteral("^\\s*\\|?\\s*:?-{3,}:?\\s*(\\|\\s*:?-{3,}:?\\s*)*\\|?\\s*$"));
    // Rules are tested before bullets are removed, or "- - -" would lose its first dash as a
    // bullet and leave "- -" behind. The empty result makes proseLine drop the line.
    if (rule.match(line).hasMatch() || tableRule.match(line).hasMatch())
        return QString();
    QString out = line;
    // Closing hashes go from headings alone: "## Title ##" becomes "Title", but a plain line
    // ending in " #" keeps it.
    if (heading.match(out).hasMatch()) {
        out.remove(heading);
        out.remove(closingHashes);
    }
    // The quote mark must go first, since the bullet pattern is tied to the start of the line: ">
    // - [x] done" becomes "- [x] done", then "done".
    out.remove(quote);
    out.remove(bullet);
    // Pipes become blanks just in lines that open with one, so "a | b" in a sentence keeps its
    // pipe.
    if (out.trimmed().startsWith(QLatin1Char('|')))
        out.replace(QLatin1Char('|'), QLatin1Char(' '));
    return out;
}

QString stripInlineMarks(QString text)
{
    if (!mayHoldInlineMarks(text))
        return text;
    static const QRegularExpression image(QStringLiteral("!\\[([^\\]]*)\\]\\([^)]*\\)"));
    static const QRegularExpression link(QStringLiteral("\\[([^\\]]+)\\]\\([^)]*\\)"));
    static const QRegularExpression refLink(QStringLiteral("\\[([^\\]]+)\\]\\[[^\\]]*\\]"));
    static const QRegularExpression autoLink(QStringLiteral("<((?:https?|mailto|file):[^>\\s]+)>"));
    static const QRegularExpression code(QStringLiteral("(`+)(.+?)\\1"));
    static const QRegularExpression strong(QStringLiteral("(\\*\\*|__)(?=\\S)(.+?)(?<=\\S)\\1"));
    static const QRegularExpression strike(QStringLiteral("~~(?=\\S)(.+?)(?<=\\S)~~"));
    static const QRegularExpression emStar(QStringLiteral("(?<![\\w*])\\*(?=\\S)([^*]+?)(?<=\\S)\\*(?![\\w*])"));
    static const QRegularExpression emUnder(QStringLiteral("(?<![\\w_])_(?=\\S)([^_]+?)(?<=\\S)_(?![\\w_])"));
    static const QRegularExpression escape(QStringLiteral("\\\\([\\\\`*_{}\\[\\]()#+\\-.!|>~])"));
    // Escaped marks and code spans are shown as written: they wait in
    // private-use characters, unless the text itself has some.
    static const QRegularExpression privateUse(QStringLiteral("[\\x{E000}-\\x{F8FF}]"));
    const bool roomForSpans = !text.contains(privateUse);
    if (!roomForSpans)
        text.remove(QLatin1Char('`'));
    QStringList spans;
    QString out = text;
    // Swaps each match for one placeholder, 0xE000 plus its index in `spans`, and stores the
    // captured words there. The index runs on across both calls, so no two placeholders clash.
    const auto protect = [&spans](const QString &in, const QRegularExpression &pattern, int group) {
        QString kept;
        qsizetype from = 0;
        for (auto it = pattern.globalMatch(in); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            kept += in.mid(from, m.capturedStart() - from);
            kept += QChar(0xE000 + int(spans.size()));
            spans.append(m.captured(group).trimmed());
            from = m.capturedEnd();
        }
        return kept + in.mid(from);
    };
    // Escapes are taken before code spans so that an escaped backtick cannot open or close one.
    if (roomForSpans)
        out = protect(protect(text, escape, 1), code, 2);
    // Images come before links, whose pattern would also match inside "![alt](url)" and leave the
    // "!" standing.
    out.replace(image, QStringLiteral("\\1"));
    out.replace(link, QStringLiteral("\\1"));
    out.replace(refLink, QStringLiteral("\\1"));
    out.replace(autoLink, QStringLiteral("\\1"));
    // Strong goes before single emphasis: "***a***" becomes "*a*" here and "a" at emStar.
    out.replace(strong, QStringLiteral("\\2"));
    out.replace(strike, QStringLiteral("\\1"));
    out.replace(emStar, QStringLiteral("\\1"));
    out.replace(emUnder, QStringLiteral("\\1"));
    // Restored from last to first because a code span may hold the placeholder of an earlier
    // escape. For "`a\*b`", span 1 brings back placeholder 0, which the next round turns into "*".
    for (qsizetype i = spans.size() - 1; i >= 0; --i)
        out.replace(QChar(0xE000 + int(i)), spans.at(i));
    return out;
}

} // namespace

QString proseLine(const QString &text)
{
    QJsonValue json;
    // The words found may be Markdown or JSON themselves, hence the second pass. It ends because
    // words taken out of JSON are shorter than the JSON around them. Data with no words gives an
    // empty line.
    if (parseJson(text, &json))
        return proseLine(jsonProse(json));
    QString firstCodeLine;
    const QString prose = dropFences(dropToolMarkup(text), &firstCodeLine);
    QStringList lines;
    for (const QString &line : prose.split(QLatin1Char('\n'))) {
        const QString plain = stripLineMarks(line);
        if (!plain.trimmed().isEmpty())
            lines.append(plain);
    }
    // Inline marks are stripped after joining, so a link whose words wrap onto the next line is
    // still matched. simplified() then turns the line feeds into single spaces.
    const QString joined = stripInlineMarks(lines.join(QLatin1Char('\n'))).simplified();
    return joined.isEmpty() ? firstCodeLine.simplified() : joined;
}
