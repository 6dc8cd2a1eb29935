#include "core/agent/texttoolcalls.h"

#include "core/tools/toolarguments.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

#include <algorithm>

namespace TextToolCalls {
namespace {

const QRegularExpression &thinkingPattern()
{
    static const QRegularExpression re(QStringLiteral("<(?:antml:)?thinking>([\\s\\S]*?)</(?:antml:)?thinking>"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &fencePattern()
{
    static const QRegularExpression re(QStringLiteral("```(?:tool_calls|tool_call)\\b[^\\n]*\\n?"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &invokePattern()
{
    static const QRegularExpression re(QStringLiteral("<(?:antml:)?invoke\\s+name\\s*=\\s*[\"']([^\"']+)[\"'][^>]*>"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &invokeParameterPattern()
{
    static const QRegularExpression re(
        QStringLiteral("<(?:antml:)?parameter\\s+name\\s*=\\s*[\"']([^\"']+)[\"'][^>]*>"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &functionPattern()
{
    static const QRegularExpression re(QStringLiteral("<(?:antml:)?function\\s*=\\s*[\"']?([^\\s>\"']+)[\"']?\\s*>"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &functionParameterPattern()
{
    static const QRegularExpression re(QStringLiteral("<parameter\\s*=\\s*[\"']?([^\\s>\"']+)[\"']?\\s*>"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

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

// The earliest needle at or after a growing start, looked for again only when
// the start passed it: an absent closing tag costs one scan, not one per tag.
class NextNeedle {
public:
    NextNeedle(const QString &text, const QStringList &needles) : m_text(text), m_needles(needles) {}
    int at(int from)
    {
        if (m_from < 0 || from < m_from || (m_at >= 0 && m_at < from)) {
            m_at = earliestCi(m_text, m_needles, from);
            m_from = from;
        }
        return m_at;
    }

private:
    const QString &m_text;
    const QStringList m_needles;
    int m_from = -1;
    int m_at = -1;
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

void taggedBlockScan(const QString &text, const QStringList &openTags, const QStringList &closeTags,
                     QList<Call> *calls, QList<Span> *spans)
{
    NextNeedle nextClose(text, closeTags);
    int from = 0;
    while (from < text.size()) {
        const int f = earliestCi(text, openTags, from);
        if (f < 0)
            return;
        const int gt = text.indexOf(QLatin1Char('>'), f);
        if (gt < 0)
            return;
        const int bodyStart = gt + 1;
        const int close = nextClose.at(bodyStart);
        const int bodyEnd = close < 0 ? int(text.size()) : close;
        int blockEnd = int(text.size());
        if (close >= 0) {
            const int closeGt = text.indexOf(QLatin1Char('>'), close);
            if (closeGt >= 0)
                blockEnd = closeGt + 1;
        }
        if (!spanOverlaps(*spans, f, blockEnd)) {
            const QString body = text.mid(bodyStart, bodyEnd - bodyStart);
            QList<Call> found = parseJsonToolPayload(body.trimmed());
            if (found.isEmpty())
                found = parseXmlInvokes(body);
            if (!found.isEmpty()) {
                calls->append(found);
                spans->append(Span{f, blockEnd});
            }
        }
        from = qMax(from, f) + 1;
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

bool spanOverlaps(const QList<Span> &spans, int start, int end)
{
    return std::any_of(spans.cbegin(), spans.cend(),
                       [start, end](const Span &s) { return s.start < end && start < s.end; });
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

int closeTagEnd(const QString &text, int from, const QStringList &closeTags)
{
    const int at = earliestCi(text, closeTags, from);
    if (at < 0)
        return -1;
    const int gt = text.indexOf(QLatin1Char('>'), at);
    return gt < 0 ? -1 : gt + 1;
}

int consumeClosingFence(const QString &text, int pos)
{
    const int p = skipWs(text, pos);
    if (QStringView(text).mid(p, 3) != QLatin1String("```"))
        return pos;
    const int nl = text.indexOf(QLatin1Char('\n'), p + 3);
    return nl < 0 ? int(text.size()) : nl + 1;
}

int jsonValueEnd(const QString &text, int from)
{
    int depth = 0;
    bool inString = false;
    for (int i = from; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (inString) {
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == QLatin1Char('"'))
                inString = false;
            continue;
        }
        if (c == QLatin1Char('"')) {
            inString = true;
        } else if (c == QLatin1Char('[') || c == QLatin1Char('{')) {
            ++depth;
        } else if (c == QLatin1Char(']') || c == QLatin1Char('}')) {
            --depth;
            if (depth == 0)
                return i + 1;
        }
    }
    return -1;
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
    const QStringList invokeClose{QStringLiteral("</invoke>"), prefixed(QStringLiteral("</invoke>"))};
    const QStringList invokeInnerEnd{QStringLiteral("</invoke"), prefixed(QStringLiteral("</invoke"))};
    const QStringList parameterEnd{QStringLiteral("</parameter"), prefixed(QStringLiteral("</parameter"))};

    NextNeedle nextClose(text, invokeClose);
    NextNeedle nextInnerEnd(text, invokeInnerEnd);
    auto invokes = invokePattern().globalMatch(text);
    while (invokes.hasNext()) {
        const QRegularExpressionMatch m = invokes.next();
        const QString name = m.captured(1).trimmed();
        if (name.isEmpty())
            continue;
        const int innerStart = int(m.capturedEnd());
        int innerEnd = int(text.size());
        const int close = nextClose.at(innerStart);
        if (close >= 0 && text.indexOf(QLatin1Char('>'), close) >= 0) {
            const int at = nextInnerEnd.at(innerStart);
            if (at >= 0)
                innerEnd = at;
        }
        const QString inner = text.mid(innerStart, innerEnd - innerStart);
        Call call;
        call.name = name;
        NextNeedle nextParameterEnd(inner, parameterEnd);
        auto params = invokeParameterPattern().globalMatch(inner);
        while (params.hasNext()) {
            const QRegularExpressionMatch p = params.next();
            const QString key = p.captured(1).trimmed();
            const int valueStart = int(p.capturedEnd());
            const int valueEnd = nextParameterEnd.at(valueStart);
            if (valueEnd < 0)
                continue;
            QString value = unescapeXml(inner.mid(valueStart, valueEnd - valueStart));
            if (value.startsWith(QLatin1Char('\n')))
                value.remove(0, 1);
            if (value.endsWith(QLatin1Char('\n')))
                value.chop(1);
            const QJsonObject decoded = ToolArguments::decodeJsonText(value);
            if (!decoded.isEmpty() && value.trimmed().startsWith(QLatin1Char('{')))
                call.arguments.insert(key, decoded);
            else
                call.arguments.insert(key, value);
        }
        out.append(call);
    }

    NextNeedle nextFunctionEnd(text, {QStringLiteral("</function")});
    auto functions = functionPattern().globalMatch(text);
    while (functions.hasNext()) {
        const QRegularExpressionMatch m = functions.next();
        const QString name = m.captured(1).trimmed();
        if (name.isEmpty())
            continue;
        const int bodyStart = int(m.capturedEnd());
        int bodyEnd = nextFunctionEnd.at(bodyStart);
        if (bodyEnd < 0)
            bodyEnd = int(text.size());
        const QString body = text.mid(bodyStart, bodyEnd - bodyStart);
        Call call;
        call.name = name;
        NextNeedle nextParameterEnd(body, {QStringLiteral("</parameter")});
        auto params = functionParameterPattern().globalMatch(body);
        while (params.hasNext()) {
            const QRegularExpressionMatch p = params.next();
            const QString key = p.captured(1).trimmed();
            const int valueStart = int(p.capturedEnd());
            const int valueEnd = nextParameterEnd.at(valueStart);
            if (valueEnd < 0)
                continue;
            call.arguments.insert(key, unescapeXml(body.mid(valueStart, valueEnd - valueStart).trimmed()));
        }
        out.append(call);
    }
    return out;
}

void collectThinking(const QString &text, QString *thinkingOut, QList<Span> *spans)
{
    auto it = thinkingPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (thinkingOut)
            thinkingOut->append(m.captured(1));
        if (spans)
            spans->append(Span{int(m.capturedStart()), int(m.capturedEnd())});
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

    auto fences = fencePattern().globalMatch(text);
    while (fences.hasNext()) {
        const QRegularExpressionMatch m = fences.next();
        const int matchStart = int(m.capturedStart());
        const int matchEnd = int(m.capturedEnd());
        if (spanOverlaps(spans, matchStart, matchEnd))
            continue;
        const int p = skipWs(text, matchEnd);
        int valueEnd = -1;
        if (p < text.size() && (text.at(p) == QLatin1Char('[') || text.at(p) == QLatin1Char('{')))
            valueEnd = jsonValueEnd(text, p);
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
        auto invokes = invokePattern().globalMatch(text);
        while (invokes.hasNext()) {
            const QRegularExpressionMatch m = invokes.next();
            const int close = nextClose.at(int(m.capturedEnd()));
            const int gt = close < 0 ? -1 : int(text.indexOf(QLatin1Char('>'), close));
            const int end = gt < 0 ? int(text.size()) : gt + 1;
            if (!spanOverlaps(spans, int(m.capturedStart()), end))
                spans.append(Span{int(m.capturedStart()), end});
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

    const int plain = indexOfCi(visible, QStringLiteral("<thinking>"), 0);
    const int pref = indexOfCi(visible, prefixed(QStringLiteral("<thinking>")), 0);
    int tagAt = -1;
    int tagLength = 0;
    if (plain >= 0 && (pref < 0 || plain <= pref)) {
        tagAt = plain;
        tagLength = 10;
    } else if (pref >= 0) {
        tagAt = pref;
        tagLength = 16;
    }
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
