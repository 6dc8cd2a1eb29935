/*
 * Checks the pieces around the agent loop without a live model: the scripted provider, the scan
 * that turns tool markup in answer text into calls, the mode gate, message packing, and the stores
 * and reminders beside them. Most tests are tables, where a _data slot lists rows and the slot of
 * the same name fetches one row per run. The text scan is judged against a plain reference scan in
 * OldTextScanRule, on hand-made rows and on seeded random texts, by comparing one string per
 * result. The mode gate gets its knowledge of file tools from real tool definitions, looked up
 * through fileToolEffects. Tests that could run very long put the scan on a pool thread and poll
 * it with a time limit. The mode store is a process-wide instance, so its test sets a temporary
 * root and clears it at the end.
 */
#include "core/agent/agentengine.h"
#include "core/chat/agentmodestore.h"
#include "core/context/modetoolcatalog.h"
#include "core/agent/scriptedmodelprovider.h"
#include "core/agent/texttoolcalls.h"
#include "core/chat/chathistory.h"
#include "core/context/systempromptassembler.h"
#include "core/events/eventbus.h"
#include "core/tools/fs/fsedittools.h"
#include "core/tools/fs/fsglobtool.h"
#include "core/tools/fs/fsrangetool.h"
#include "core/tools/fs/fsstattool.h"
#include "core/tools/fs/fstools.h"
#include "core/tools/fs/fstreetool.h"
#include "core/tools/fs/fswriteatomictool.h"
#include "core/tools/toolarguments.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/heldremote.h"
#include "tests/support/processmemory.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

#include <malloc.h>

namespace {

// The definitions of every file tool the application registers.
QList<ToolDefinition> fileToolDefinitions()
{
    // The tools are built with null services because they are used for nothing but definition().
    // The unique_ptrs free them on return, and the definitions leave by value.
    std::vector<std::unique_ptr<ITool>> tools;
    tools.push_back(std::make_unique<FsListTool>(nullptr));
    tools.push_back(std::make_unique<FsReadTool>(nullptr, nullptr));
    tools.push_back(std::make_unique<FsWriteTool>(nullptr, nullptr, nullptr));
    tools.push_back(std::make_unique<FsCreateTool>(nullptr));
    tools.push_back(std::make_unique<FsMkdirTool>(nullptr));
    tools.push_back(std::make_unique<FsRenameTool>(nullptr));
    tools.push_back(std::make_unique<FsCopyTool>(nullptr));
    tools.push_back(std::make_unique<FsMoveTool>(nullptr));
    tools.push_back(std::make_unique<FsDeleteTool>(nullptr));
    tools.push_back(std::make_unique<FsStatTool>(nullptr));
    tools.push_back(std::make_unique<FsTreeTool>(nullptr));
    tools.push_back(std::make_unique<FsGlobTool>(nullptr, nullptr));
    tools.push_back(std::make_unique<FsReadRangeTool>(nullptr, nullptr));
    tools.push_back(std::make_unique<FsWriteAtomicTool>(nullptr, nullptr));
    tools.push_back(std::make_unique<FsApplyPatchTool>(nullptr, nullptr));
    tools.push_back(std::make_unique<FsReplaceTextTool>(nullptr, nullptr, nullptr));
    // The list keeps the order above. fileToolsDeclareWhatTheyDo pins its length at 16, so a tool
    // added here needs that count raised as well.
    QList<ToolDefinition> out;
    for (const auto &tool : tools)
        out.append(tool->definition());
    return out;
}

// Callback handed to AgentEngine::toolBlockedByMode so the gate can learn what a file tool does.
// The name must match a definition exactly, including its case.
ToolEffects fileToolEffects(const QString &name)
{
    // Built on the first call and kept for the whole run. The language makes this initialization
    // thread-safe, which planModeGateOutlivesAClosedRemote needs, since it calls in from a pool
    // thread.
    static const QList<ToolDefinition> definitions = fileToolDefinitions();
    for (const ToolDefinition &d : definitions) {
        if (d.name == name)
            return d.effects;
    }
    // An unknown name, including model-facing names such as Write if no definition has that name,
    // gives an empty set of effects rather than an error.
    return {};
}


// Malformed JSON, or JSON that is not an array, comes out as an empty array, so a typing slip in a
// plan row shows up as the plan_required outcome.
QJsonArray planOf(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).array();
}

// Sets role and content and leaves the other fields at their defaults, so a message made here has
// no tool calls and no call id.
ModelMessage msg(const QString &role, const QString &content)
{
    ModelMessage m;
    m.role = role;
    m.content = content;
    return m;
}

// An assistant message with empty content and the given number of Read calls without arguments.
// Ids count from zero, so two calls get c0 and c1.
ModelMessage assistantWithCalls(int calls)
{
    ModelMessage m = msg(QStringLiteral("assistant"), QString());
    for (int i = 0; i < calls; ++i)
        m.toolCalls.append(ModelToolCall{QStringLiteral("c%1").arg(i), QStringLiteral("Read"), {}});
    return m;
}

// Puts the namespace prefix right after the opening bracket, or after bracket and slash for a
// close tag. The prefix with its colon adds 6 characters, so the 10-character thinking tag becomes
// 16 long. Partial tags without the final bracket work too, and the scan below relies on that.
QString prefixedTag(const QString &tag)
{
    const QString ns = QStringLiteral("antml") + QLatin1Char(':');
    return tag.startsWith(QLatin1String("</")) ? QStringLiteral("</") + ns + tag.mid(2)
                                               : QStringLiteral("<") + ns + tag.mid(1);
}

// The scan's rule as it stood while it was slow: each tag's body read to its
// close, thoughts found by a lazy pattern. The fast scan must give the same.
namespace OldTextScanRule {

using TextToolCalls::Call;
using TextToolCalls::Span;

// The value scan as it was, one call per start.
int jsonValueEnd(const QString &text, int from)
{
    // Finds one past the closer that brings the depth back to zero, so a start at 0 on "[1]" gives
    // 3. Both bracket kinds share one counter and are not matched to each other. The test for zero
    // happens at closers alone, so a start on a closer first goes negative and can still end at a
    // later balanced closer.
    int depth = 0;
    bool inString = false;
    for (int i = from; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (inString) {
            // Steps over the escaped character, so an escaped quote does not end the string. If
            // the backslash is the last character, the index runs past the end, the loop stops and
            // the result is -1.
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == QLatin1Char('"'))
                inString = false;
            continue;
        }
        // Brackets count outside strings only. A backslash out here has no meaning to the scan.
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
    // The value never closes before the text ends. Callers must test for -1 before using the
    // result as a length.
    return -1;
}

// Spans are half-open, so neighbours that merely touch do not overlap: 0 to 5 and 5 to 9 are
// apart, while 0 to 5 and 4 to 9 collide.
bool overlaps(const QList<Span> &spans, int start, int end)
{
    return std::any_of(spans.cbegin(), spans.cend(),
                       [start, end](const Span &s) { return s.start < end && start < s.end; });
}

// First position at or after from where any needle stands, ignoring case, or -1 if none does. A
// negative from is raised to 0, since indexOf would otherwise count it from the end of the text.
int earliest(const QString &text, const QStringList &needles, int from)
{
    int best = -1;
    for (const QString &needle : needles) {
        const int at = int(text.indexOf(needle, qMax(0, from), Qt::CaseInsensitive));
        if (at >= 0 && (best < 0 || at < best))
            best = at;
    }
    return best;
}

// Reads calls in two passes, first the invoke form and then the function form, so the result is
// ordered by form and not strictly by position. Each opening tag is handled by itself: one that is
// never closed has a body reaching to the end of the text, which can take in the parameters of
// later calls.
QList<Call> xmlInvokes(const QString &text)
{
    // The name must be quoted and hold at least one character, and other attributes may follow up
    // to the closing bracket. A head without that bracket is no match and gives no call.
    static const QRegularExpression invoke(QStringLiteral("<(?:antml:)?invoke\\s+name\\s*=\\s*[\"']([^\"']+)[\"'][^>]*>"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression invokeParameter(
        QStringLiteral("<(?:antml:)?parameter\\s+name\\s*=\\s*[\"']([^\"']+)[\"'][^>]*>"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression function(
        QStringLiteral("<(?:antml:)?function\\s*=\\s*[\"']?([^\\s>\"']+)[\"']?\\s*>"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression functionParameter(QStringLiteral("<parameter\\s*=\\s*[\"']?([^\\s>\"']+)[\"']?\\s*>"),
                                                      QRegularExpression::CaseInsensitiveOption);
    // The closing bracket is left out on purpose of the search, so a close tag with blanks before
    // its bracket still ends a value.
    const QStringList parameterEnd{QStringLiteral("</parameter"), prefixedTag(QStringLiteral("</parameter"))};
    QList<Call> out;
    auto invokes = invoke.globalMatch(text);
    while (invokes.hasNext()) {
        const QRegularExpressionMatch m = invokes.next();
        const QString name = m.captured(1).trimmed();
        // The pattern accepts a name made of blanks, which trims to nothing. Such a call is
        // dropped, but the match has already used up the text to its closing bracket.
        if (name.isEmpty())
            continue;
        const int innerStart = int(m.capturedEnd());
        // Without a close tag the body is the whole rest of the text.
        int innerEnd = int(text.size());
        const int close =
            earliest(text, {QStringLiteral("</invoke>"), prefixedTag(QStringLiteral("</invoke>"))}, innerStart);
        // A complete close tag must follow somewhere before the body is cut at all. The cut itself
        // then goes to the first close head, with or without its bracket, which may stand earlier
        // than the complete tag.
        if (close >= 0 && text.indexOf(QLatin1Char('>'), close) >= 0) {
            const int at =
                earliest(text, {QStringLiteral("</invoke"), prefixedTag(QStringLiteral("</invoke"))}, innerStart);
            if (at >= 0)
                innerEnd = at;
        }
        const QString inner = text.mid(innerStart, innerEnd - innerStart);
        Call call;
        call.name = name;
        // The search runs inside the cut body, so a parameter behind this call's close tag is not
        // credited to it.
        auto params = invokeParameter.globalMatch(inner);
        while (params.hasNext()) {
            const QRegularExpressionMatch p = params.next();
            const int valueStart = int(p.capturedEnd());
            const int valueEnd = earliest(inner, parameterEnd, valueStart);
            // A parameter that is not closed within the body is left out, and the call itself is
            // kept.
            if (valueEnd < 0)
                continue;
            // Entities are decoded before the value is tested for JSON, since quotes may arrive
            // escaped. After that one newline at each end goes, while other white space stays
            // because it can be part of file contents.
            QString value = TextToolCalls::unescapeXml(inner.mid(valueStart, valueEnd - valueStart));
            if (value.startsWith(QLatin1Char('\n')))
                value.remove(0, 1);
            if (value.endsWith(QLatin1Char('\n')))
                value.chop(1);
            const QJsonObject decoded = ToolArguments::decodeJsonText(value);
            // A value becomes an object only if it starts with a brace and decodes to something
            // non-empty. The text "{}" therefore stays a string. Inserting under a name already
            // present replaces the value, so the last parameter of a name wins.
            if (!decoded.isEmpty() && value.trimmed().startsWith(QLatin1Char('{')))
                call.arguments.insert(p.captured(1).trimmed(), decoded);
            else
                call.arguments.insert(p.captured(1).trimmed(), value);
        }
        // Appended even without arguments, so an open invoke with unclosed parameters still counts
        // as a call.
        out.append(call);
    }
    auto functions = function.globalMatch(text);
    while (functions.hasNext()) {
        const QRegularExpressionMatch m = functions.next();
        const QString name = m.captured(1).trimmed();
        if (name.isEmpty())
            continue;
        const int bodyStart = int(m.capturedEnd());
        // The needle is a bare prefix, so the close tag of a function_calls block ends a function
        // body as well.
        int bodyEnd = earliest(text, {QStringLiteral("</function")}, bodyStart);
        if (bodyEnd < 0)
            bodyEnd = int(text.size());
        const QString body = text.mid(bodyStart, bodyEnd - bodyStart);
        Call call;
        call.name = name;
        auto params = functionParameter.globalMatch(body);
        while (params.hasNext()) {
            const QRegularExpressionMatch p = params.next();
            const int valueStart = int(p.capturedEnd());
            const int valueEnd = earliest(body, {QStringLiteral("</parameter")}, valueStart);
            if (valueEnd < 0)
                continue;
            // Unlike the invoke form, the value is trimmed on both sides, before decoding, and is
            // stored as a string even if it looks like JSON.
            call.arguments.insert(p.captured(1).trimmed(),
                                  TextToolCalls::unescapeXml(body.mid(valueStart, valueEnd - valueStart).trimmed()));
        }
        out.append(call);
    }
    return out;
}

// Claims blocks of one tag family. Calls and spans are shared by all passes of extract and only
// grow, so a pass run earlier has first claim on the text. A block that yields no call claims
// nothing and stays visible to the user.
void blocks(const QString &text, const QStringList &openTags, const QStringList &closeTags, QList<Call> *calls,
            QList<Span> *spans)
{
    int from = 0;
    while (from < text.size()) {
        const int f = earliest(text, openTags, from);
        if (f < 0)
            return;
        const int gt = int(text.indexOf(QLatin1Char('>'), f));
        // If no bracket follows this head, none follows a later one either, so the pass can end
        // here.
        if (gt < 0)
            return;
        const int bodyStart = gt + 1;
        const int close = earliest(text, closeTags, bodyStart);
        const int bodyEnd = close < 0 ? int(text.size()) : close;
        // A block that is never closed reaches to the end of the text, both for its body and for
        // what is cut from the visible answer.
        int blockEnd = int(text.size());
        if (close >= 0) {
            const int closeGt = int(text.indexOf(QLatin1Char('>'), close));
            if (closeGt >= 0)
                blockEnd = closeGt + 1;
        }
        // Text already taken by a thought, a fence or an earlier block is not read again. This is
        // what keeps a call written inside a thought from being run.
        if (!overlaps(*spans, f, blockEnd)) {
            const QString body = text.mid(bodyStart, bodyEnd - bodyStart);
            // The body is tried as JSON first. Only if that names no call is it searched for
            // invoke and function tags.
            QList<Call> found = TextToolCalls::parseJsonToolPayload(body.trimmed());
            if (found.isEmpty())
                found = xmlInvokes(body);
            if (!found.isEmpty()) {
                calls->append(found);
                spans->append(Span{f, blockEnd});
            }
        }
        // Moves on by one character and not to the block's end, so a tag nested in a rejected
        // block gets its own try. Tags inside an accepted block are met too, and fall out through
        // the overlap test.
        from = f + 1;
    }
}

// Reference result for the comparison tests. The order of steps decides who owns a piece of text:
// closed thoughts, then fences, then function_calls blocks, then tool_call blocks, then bare
// invokes. What no one claimed becomes the visible text, and an unclosed thought at its end is
// split off last.
TextToolCalls::Extracted extract(const QString &text)
{
    TextToolCalls::Extracted ex;
    if (text.isEmpty())
        return ex;
    QList<Span> spans;
    // The lazy group ends at the first close tag, so with a second open inside, the inner open tag
    // is part of the thought and the second close tag stays in the text. An open without any close
    // does not match here and is dealt with near the end.
    static const QRegularExpression thought(QStringLiteral("<(?:antml:)?thinking>([\\s\\S]*?)</(?:antml:)?thinking>"),
                                            QRegularExpression::CaseInsensitiveOption);
    auto it = thought.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // Several thoughts are joined without a separator.
        ex.thinking.append(m.captured(1));
        spans.append(Span{int(m.capturedStart()), int(m.capturedEnd())});
    }
    // The rest of the fence's own line belongs to the match, so the payload is expected from the
    // next line on.
    static const QRegularExpression fence(QStringLiteral("```(?:tool_calls|tool_call)\\b[^\\n]*\\n?"),
                                          QRegularExpression::CaseInsensitiveOption);
    auto fences = fence.globalMatch(text);
    while (fences.hasNext()) {
        const QRegularExpressionMatch m = fences.next();
        const int matchStart = int(m.capturedStart());
        const int matchEnd = int(m.capturedEnd());
        if (overlaps(spans, matchStart, matchEnd))
            continue;
        // Only white space may stand between the fence line and a JSON value. If something else
        // comes first, the body is cut at the next fence instead.
        const int p = TextToolCalls::skipWs(text, matchEnd);
        int valueEnd = -1;
        if (p < text.size() && (text.at(p) == QLatin1Char('[') || text.at(p) == QLatin1Char('{')))
            valueEnd = jsonValueEnd(text, p);
        QString body;
        int blockEnd = 0;
        // With a closed JSON value its own end decides, not the next run of backticks, so
        // backticks inside a JSON string do not cut the payload short.
        if (valueEnd >= 0) {
            body = text.mid(matchEnd, valueEnd - matchEnd);
            blockEnd = TextToolCalls::consumeClosingFence(text, valueEnd);
        } else {
            // Reached for text that is not JSON and for a value that never closes. The body then
            // ends at the next three backticks, or at the end of the text.
            const int close = int(text.indexOf(QLatin1String("```"), matchEnd));
            body = close < 0 ? text.mid(matchEnd) : text.mid(matchEnd, close - matchEnd);
            blockEnd = close < 0 ? int(text.size()) : TextToolCalls::consumeClosingFence(text, close);
        }
        const QList<Call> calls = TextToolCalls::parseJsonToolPayload(body);
        // A fence that gives no call keeps its place in the visible answer, as an ordinary code
        // block would.
        if (!calls.isEmpty()) {
            ex.calls.append(calls);
            spans.append(Span{matchStart, blockEnd});
        }
    }
    // Must run before the tool_call pass, because the first pass to get a call out of a stretch of
    // text claims it.
    blocks(text, {QStringLiteral("<function_calls"), prefixedTag(QStringLiteral("<function_calls"))},
           {QStringLiteral("</function_calls>"), prefixedTag(QStringLiteral("</function_calls>"))}, &ex.calls,
           &spans);
    // The open needle has no bracket, so it finds the plural tag as well, and both close forms end
    // the block.
    blocks(text, {QStringLiteral("<tool_call")}, {QStringLiteral("</tool_call>"), QStringLiteral("</tool_calls>")},
           &ex.calls, &spans);
    const QList<Call> bare = xmlInvokes(text);
    // Tags outside a block count only if no earlier step found a call. The loop gives spans to the
    // invoke form alone, so calls in the function form are reported while their markup stays in
    // the text.
    if (!bare.isEmpty() && ex.calls.isEmpty()) {
        static const QRegularExpression invoke(
            QStringLiteral("<(?:antml:)?invoke\\s+name\\s*=\\s*[\"']([^\"']+)[\"'][^>]*>"),
            QRegularExpression::CaseInsensitiveOption);
        auto invokes = invoke.globalMatch(text);
        while (invokes.hasNext()) {
            const QRegularExpressionMatch m = invokes.next();
            const int close = earliest(text, {QStringLiteral("</invoke>"), prefixedTag(QStringLiteral("</invoke>"))},
                                       int(m.capturedEnd()));
            const int gt = close < 0 ? -1 : int(text.indexOf(QLatin1Char('>'), close));
            const int end = gt < 0 ? int(text.size()) : gt + 1;
            // An invoke inside an already claimed stretch adds no second span, which keeps the
            // text cut the same.
            if (!overlaps(spans, int(m.capturedStart()), end))
                spans.append(Span{int(m.capturedStart()), end});
        }
        ex.calls.append(bare);
    }
    QString visible;
    int cursor = 0;
    // Copies the gaps between the claimed spans. The cursor only moves forward, so a span that
    // ends before it cannot bring text back.
    for (const Span &s : TextToolCalls::mergeSpans(spans)) {
        if (s.start > cursor)
            visible += QStringView(text).mid(cursor, s.start - cursor);
        cursor = qMax(cursor, s.end);
    }
    if (cursor < text.size())
        visible += QStringView(text).mid(cursor);
    // Works on the visible text and not on the input, so an open tag inside a claimed block is not
    // taken for an unfinished thought.
    const int plain = int(visible.indexOf(QStringLiteral("<thinking>"), 0, Qt::CaseInsensitive));
    const int pref = int(visible.indexOf(prefixedTag(QStringLiteral("<thinking>")), 0, Qt::CaseInsensitive));
    int tagAt = -1;
    int tagLength = 0;
    // The earlier of the two spellings is used. The lengths 10 and 16 below are those of the plain
    // and the prefixed tag.
    if (plain >= 0 && (pref < 0 || plain <= pref)) {
        tagAt = plain;
        tagLength = 10;
    } else if (pref >= 0) {
        tagAt = pref;
        tagLength = 16;
    }
    if (tagAt >= 0) {
        const QString rest = visible.mid(tagAt + tagLength);
        // The tail counts as thinking only if no tool markup starts in it. Otherwise tag and tail
        // both stay visible, so an unfinished call is not hidden in the thinking.
        if (TextToolCalls::markupStartIndex(rest) < 0) {
            ex.thinking += rest;
            visible.truncate(tagAt);
        }
    }
    // Cutting a block can leave blank lines from both of its sides together, so runs of three or
    // more newlines shrink to two before the ends are trimmed.
    visible.replace(QRegularExpression(QStringLiteral("\\n{3,}")), QStringLiteral("\n\n"));
    ex.text = visible.trimmed();
    return ex;
}

} // namespace OldTextScanRule

// Calls, ids, arguments, kept text and thinking as one comparable string.
QString scanOutcome(const TextToolCalls::Extracted &ex)
{
    // QJsonObject keeps its keys sorted, so the order in which a scan inserted arguments does not
    // matter here, while the order of the calls does.
    QJsonArray calls;
    for (const TextToolCalls::Call &c : ex.calls)
        calls.append(QJsonObject{{QStringLiteral("id"), c.id}, {QStringLiteral("name"), c.name},
                                 {QStringLiteral("arguments"), c.arguments}});
    return QString::fromUtf8(QJsonDocument(calls).toJson(QJsonDocument::Compact)) + QStringLiteral("\ntext: ")
           + ex.text + QStringLiteral("\nthinking: ") + ex.thinking;
}

} // namespace

// QtTest runs the private slots in the order they are declared. A slot ending in _data is not a
// test but fills the table for the slot it is named after, so the two names must stay in step, and
// a slot defined below has to be declared here to run at all. There is no init or cleanup slot, so
// each test builds its own state.
class TestAgentParts : public QObject {
    Q_OBJECT
private slots:
    void recordDefaults();
    void scriptedSteps_data();
    void scriptedSteps();
    void scriptedBatchGetsFreshIds();

    void textToolCalls_data();
    void textToolCalls();
    void unclosedTagsScanEnds_data();
    void unclosedTagsScanEnds();
    void nestedFencesScanEnds_data();
    void nestedFencesScanEnds();
    void mixedTagsScanAsBefore_data();
    void mixedTagsScanAsBefore();
    void randomTagMixesScanAsBefore();
    void valueEndsAsOneScanEach_data();
    void valueEndsAsOneScanEach();
    void randomValueEndsAsOneScanEach();
    void manyParameterNamesCostTheirSize_data();
    void manyParameterNamesCostTheirSize();
    void xmlEntitiesDecodeOnce();
    void absorbNamesTextCalls();
    void absorbKeepsNativeCalls();

    void hotTools_data();
    void hotTools();
    void modeBlock_data();
    void modeBlock();
    void planModeJudgesWhereLinksLead_data();
    void planModeJudgesWhereLinksLead();
    void planModeGateOutlivesAClosedRemote();
    void fileToolsDeclareWhatTheyDo();
    void editSurface_data();
    void editSurface();

    void overflowDetection_data();
    void overflowDetection();
    void windowFromUsage_data();
    void windowFromUsage();
    void tokenEstimate();
    void recentTailKeepsToolGroups();
    void summaryReplacesOlderSummary();
    void shrinkCutsToolOutputInPasses();
    void shrinkDropsAfterSummary();
    void packBudget_data();
    void packBudget();
    void packLargeHistory();
    void historyRowsToMessages();
    void modeStoreRecords();
    void incrementalThinkingReminder_data();
    void incrementalThinkingReminder();
};

// Pins the values a caller gets by leaving fields alone, so a changed default shows up here before
// it changes how requests behave.
void TestAgentParts::recordDefaults()
{
    const ModelRequest request;
    QCOMPARE(request.maxIterations, 512);
    QVERIFY(request.fast);
    QCOMPARE(request.effort, QStringLiteral("high"));
    QCOMPARE(request.optimizeFor, QStringLiteral("balanced"));
    QCOMPARE(request.stepIndex, 0);
    const ModelResponse response;
    // A response starts as neither ok nor finished, so a path that forgets to fill it in reads as
    // a failure.
    QVERIFY(!response.ok && !response.finished);
    QCOMPARE(response.thinkingChars, 0);
}

void TestAgentParts::scriptedSteps_data()
{
    QTest::addColumn<QByteArray>("plan");
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("finished");
    // Holds what the row expects to read: the response text for a successful step, the code for
    // plan_required, and the message for other errors.
    QTest::addColumn<QString>("codeOrText");
    QTest::addColumn<QStringList>("names");

    // The second step's input is an array and not an object. The step must still run, with empty
    // arguments, which the test checks for this row by name.
    const QByteArray two = R"([{"tool":"Read","input":{"path":"a"}},{"tool":"Write","input":[1]}])";
    QTest::newRow("empty plan") << QByteArray("[]") << 0 << false << false << "plan_required" << QStringList();
    QTest::newRow("first of two") << two << 0 << true << false << "Executing scripted step 1/2" << QStringList{"Read"};
    QTest::newRow("second of two") << two << 1 << true << false << "Executing scripted step 2/2" << QStringList{"Write"};
    // A step index equal to the plan's length is the normal end: ok and finished, with no calls.
    // With two steps that is index 2.
    QTest::newRow("plan used up") << two << 2 << true << true << "Scripted plan completed (2 steps)." << QStringList();
    // The name is blank after trimming and is refused, and the message carries the zero-based
    // place in the plan.
    QTest::newRow("blank tool") << QByteArray(R"([{"tool":"   "}])") << 0 << false << false << "plan[0].tool is required"
                                << QStringList();
    // Trimming serves the blank test alone. The name itself is passed on with its spaces.
    QTest::newRow("name keeps spaces") << QByteArray(R"([{"tool":" Read "}])") << 0 << true << false
                                       << "Executing scripted step 1/1" << QStringList{" Read "};
    QTest::newRow("step not an object") << QByteArray(R"(["Read"])") << 0 << false << false
                                        << "plan[0].tool is required" << QStringList();
    // When a batch is present, the step's own tool name is ignored: X does not appear among the
    // names.
    QTest::newRow("batch of three") << QByteArray(R"([{"tool":"X","tool_calls":[{"tool":"A"},{"tool":"B"},{"tool":"C"}]}])")
                                    << 0 << true << false << "Executing scripted step 1/1 (3 tools)"
                                    << QStringList{"A", "B", "C"};
    // One entry without a tool refuses the whole step, so the valid A before it is not run either.
    QTest::newRow("batch entry without tool") << QByteArray(R"([{"tool_calls":[{"tool":"A"},{"input":{}}]}])") << 0
                                              << false << false << "plan[0].tool_calls entry is missing tool"
                                              << QStringList();
    // An empty batch counts as no batch, and the step's own tool is used.
    QTest::newRow("empty batch falls back") << QByteArray(R"([{"tool":"Read","tool_calls":[]}])") << 0 << true << false
                                            << "Executing scripted step 1/1" << QStringList{"Read"};
}

void TestAgentParts::scriptedSteps()
{
    QFETCH(QByteArray, plan);
    QFETCH(int, step);
    QFETCH(bool, ok);
    QFETCH(bool, finished);
    QFETCH(QString, codeOrText);
    QFETCH(QStringList, names);

    ScriptedModelProvider provider;
    ModelRequest request;
    request.plan = planOf(plan);
    request.stepIndex = step;
    int calls = 0;
    ModelResponse response;
    // The callback writes to locals by reference and is checked right after the call, so the
    // provider has to answer exactly once and before requestNext returns.
    provider.requestNext(request, [&](const ModelResponse &r) {
        ++calls;
        response = r;
    });
    QCOMPARE(calls, 1);
    QCOMPARE(response.ok, ok);
    QCOMPARE(response.finished, finished);
    QCOMPARE(ok ? response.text : (response.errorCode == QLatin1String("plan_required") ? response.errorCode
                                                                                         : response.errorMessage),
             codeOrText);
    QStringList got;
    // Names are gathered for successful rows only, and the failing rows expect an empty list.
    if (ok) {
        for (const ModelToolCall &call : response.toolCalls)
            got.append(call.name);
    }
    QCOMPARE(got, names);
    if (QTest::currentDataTag() == QByteArray("second of two"))
        QVERIFY(response.toolCalls.first().arguments.isEmpty());
}

// Calls in a plan carry no ids, so the provider has to make them, and they must differ within a
// batch or results could not be matched to calls.
void TestAgentParts::scriptedBatchGetsFreshIds()
{
    ScriptedModelProvider provider;
    ModelRequest request;
    request.plan = planOf(R"([{"tool_calls":[{"tool":"A","input":{"x":1}},{"tool":"B"}]}])");
    const ModelResponse r = provider.nextSync(request);
    QCOMPARE(r.toolCalls.size(), 2);
    QVERIFY(!r.toolCalls.at(0).id.isEmpty());
    // QUuid's default text form is wrapped in braces, and the ids must come without them.
    QVERIFY(!r.toolCalls.at(0).id.startsWith(QLatin1Char('{')));
    QVERIFY(r.toolCalls.at(0).id != r.toolCalls.at(1).id);
    QCOMPARE(r.toolCalls.at(0).arguments.value(QStringLiteral("x")).toInt(), 1);
}

void TestAgentParts::textToolCalls_data()
{
    // Each row gives an answer text and the three things the scan must split it into: call names
    // in order, text left for the user, and thinking.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("visible");
    QTest::addColumn<QString>("thinking");

    QTest::newRow("empty") << QString() << QStringList() << QString() << QString();
    QTest::newRow("thinking before answer") << "<thinking>plan it</thinking>The answer." << QStringList()
                                            << "The answer." << "plan it";
    // A thought cut off at the end of the answer still goes to the thinking.
    QTest::newRow("unclosed thinking at end") << "Answer first.\n<thinking>still going" << QStringList()
                                              << "Answer first." << "still going";
    // The tail holds the start of tool markup, so it is neither thinking nor a call and the text
    // stays whole.
    QTest::newRow("unclosed thinking before markup stays")
        << "A\n<thinking>x <tool_call" << QStringList() << "A\n<thinking>x <tool_call" << QString();
    QTest::newRow("fence with json object")
        << "Before\n```tool_call\n{\"name\":\"Read\",\"arguments\":{\"path\":\"a.txt\"}}\n```\nAfter" << QStringList{"Read"}
        << "Before\nAfter" << QString();
    QTest::newRow("fence with non-json body stays") << "```tool_call\nnot json\n```" << QStringList()
                                                    << "```tool_call\nnot json\n```" << QString();
    // The wrapper object is opened up into its entries. The middle one has no name and is dropped,
    // and the last one takes its name from the nested function object.
    QTest::newRow("tool_calls wrapper drops unnamed")
        << "```tool_calls\n{\"tool_calls\":[{\"name\":\"Read\"},{\"arguments\":{}},{\"function\":{\"name\":\"Grep\"}}]}\n```"
        << QStringList{"Read", "Grep"} << QString() << QString();
    // The arguments arrive as a string holding JSON and must be decoded. The two blanks around the
    // cut block both stay, which gives the double space in the visible text.
    QTest::newRow("tool_call block with closing tag")
        << "x <tool_call>{\"name\":\"Glob\",\"arguments\":\"{\\\"pattern\\\":\\\"*.h\\\"}\"}</tool_call> y"
        << QStringList{"Glob"} << "x  y" << QString();
    // An unclosed block is read to the end of the text, and the key tool names the call as name
    // does.
    QTest::newRow("tool_call block without closing tag") << "go <tool_call>{\"tool\":\"Ls\"}" << QStringList{"Ls"}
                                                         << "go" << QString();
    // The thought owns its whole stretch, so the markup inside is kept as thinking and must not
    // run.
    QTest::newRow("markup inside thinking gives no call")
        << "<thinking><tool_call>{\"name\":\"Read\"}</tool_call></thinking>done" << QStringList() << "done"
        << "<tool_call>{\"name\":\"Read\"}</tool_call>";
    QTest::newRow("bare invoke block")
        << "Let me look.\n<invoke name=\"Read\"><parameter name=\"path\">src/a.cpp</parameter></invoke>"
        << QStringList{"Read"} << "Let me look." << QString();
    QTest::newRow("prefixed function_calls block")
        << prefixedTag(QStringLiteral("<function_calls>")) + prefixedTag(QStringLiteral("<invoke name=\"Grep\">"))
               + prefixedTag(QStringLiteral("<parameter name=\"pattern\">")) + "x"
               + prefixedTag(QStringLiteral("</parameter>")) + prefixedTag(QStringLiteral("</invoke>"))
               + prefixedTag(QStringLiteral("</function_calls>")) + "tail"
        << QStringList{"Grep"} << "tail" << QString();
    // The call is found, yet the function markup stays in the visible text, unlike the invoke form
    // two rows above.
    QTest::newRow("function block") << "<function=Shell><parameter=command> ls -la </parameter></function>"
                                    << QStringList{"Shell"}
                                    << "<function=Shell><parameter=command> ls -la </parameter></function>" << QString();
    // Five newlines become two, which leaves one blank line.
    QTest::newRow("blank lines collapse") << "one\n\n\n\n\ntwo" << QStringList() << "one\n\ntwo" << QString();
}

void TestAgentParts::textToolCalls()
{
    QFETCH(QString, text);
    QFETCH(QStringList, names);
    QFETCH(QString, visible);
    QFETCH(QString, thinking);

    const TextToolCalls::Extracted ex = TextToolCalls::extract(text);
    QStringList got;
    for (const TextToolCalls::Call &c : ex.calls)
        got.append(c.name);
    QCOMPARE(got, names);
    QCOMPARE(ex.text, visible);
    QCOMPARE(ex.thinking, thinking);
    // Shows that arguments given as a string were decoded into an object and not stored as text.
    if (QTest::currentDataTag() == QByteArray("tool_call block with closing tag"))
        QCOMPARE(ex.calls.first().arguments.value(QStringLiteral("pattern")).toString(), QStringLiteral("*.h"));
    // The blanks around the command in the row are trimmed away in this form.
    if (QTest::currentDataTag() == QByteArray("function block"))
        QCOMPARE(ex.calls.first().arguments.value(QStringLiteral("command")).toString(), QStringLiteral("ls -la"));
}

void TestAgentParts::unclosedTagsScanEnds_data()
{
    QTest::addColumn<QString>("unit");
    QTest::addColumn<int>("chars");
    // True where each repeat of the unit must count as a call, false where the whole text must
    // come back unchanged.
    QTest::addColumn<bool>("callPerUnit");
    // A model caught in a loop repeats a call it never closes; the scan of
    // such an answer looked for every closing tag from every tag.
    QTest::newRow("invoke with a parameter, neither closed")
        << QStringLiteral("<invoke name=\"Read\"><parameter name=\"path\">x ") << 64 * 1024 << true;
    QTest::newRow("function with a parameter, neither closed") << QStringLiteral("<function=Read><parameter=path>x ")
                                                                << 64 * 1024 << true;
    // Each open tag read the whole rest of the answer as its body.
    QTest::newRow("tool_call opens, 1 Mi chars") << QStringLiteral("<tool_call>x ") << 1024 * 1024 << false;
    // The body starts like JSON but its string and array never end, so each start tempts a scanner
    // to read on to the end of the text.
    QTest::newRow("tool_call opens starting JSON, 1 Mi chars")
        << QStringLiteral("<tool_call>[\"x ") << 1024 * 1024 << false;
    QTest::newRow("function_calls opens, 1 Mi chars") << QStringLiteral("<function_calls>x ") << 1024 * 1024
                                                        << false;
    QTest::newRow("prefixed function_calls opens, 1 Mi chars")
        << prefixedTag(QStringLiteral("<function_calls>")) + QStringLiteral("x ") << 1024 * 1024 << false;
    QTest::newRow("thinking opens, 1 Mi chars") << QStringLiteral("<thinking>x ") << 1024 * 1024 << false;
    QTest::newRow("prefixed thinking opens, 1 Mi chars")
        << prefixedTag(QStringLiteral("<thinking>")) + QStringLiteral("x ") << 1024 * 1024 << false;
    // Tag heads no '>' ends (or whose name run no '>' follows): the tag
    // pattern looked for one to the end of the text from every head.
    QTest::newRow("invoke heads without '>', 1 Mi chars") << QStringLiteral("<invoke name=\"A\"") << 1024 * 1024
                                                           << false;
    QTest::newRow("function heads without a name, 1 Mi chars") << QStringLiteral("<function=") << 1024 * 1024
                                                                << false;
    QTest::newRow("function heads without '>', 1 Mi chars") << QStringLiteral("<function=A") << 1024 * 1024
                                                             << false;
    // Every fence opening a JSON value never closed scanned to the end.
    QTest::newRow("fence opening an object, 1 Mi chars") << QStringLiteral("```tool_call\n{") << 1024 * 1024
                                                           << false;
    QTest::newRow("fence opening a string, 1 Mi chars") << QStringLiteral("```tool_call\n{\"") << 1024 * 1024
                                                         << false;
    // The backslash lands before the next fence's first backtick, so the string state carries over
    // from one unit to the next.
    QTest::newRow("fence opening a string ending in a backslash, 1 Mi chars")
        << QStringLiteral("```tool_calls\n[\"\\") << 1024 * 1024 << false;
}

void TestAgentParts::unclosedTagsScanEnds()
{
    QFETCH(QString, unit);
    QFETCH(int, chars);
    QFETCH(bool, callPerUnit);
    // The size is rounded down to whole units. The invoke unit is 45 characters long, so 65,536
    // characters hold 1,456 copies, and that many calls are expected.
    const int count = int(chars / unit.size());
    const QString text = unit.repeated(count);
    // The lambda owns its copy of the text. On a timeout the test returns while the scan may still
    // be running, and the copy keeps its input alive.
    QFuture<TextToolCalls::Extracted> scan = QtConcurrent::run([text] { return TextToolCalls::extract(text); });
    QTRY_VERIFY_WITH_TIMEOUT(scan.isFinished(), 30000);
    const TextToolCalls::Extracted ex = scan.result();
    if (callPerUnit) {
        // Every call is kept; none has a parameter, as none is closed.
        QCOMPARE(ex.calls.size(), count);
        // The first and the last call are sampled. The last has the shortest body and the first
        // the longest, and neither may pick up a parameter.
        QVERIFY(ex.calls.first().arguments.isEmpty() && ex.calls.last().arguments.isEmpty());
    } else {
        // No tag is closed: nothing is a call or a thought, the text stays.
        QCOMPARE(ex.calls.size(), 0);
        QCOMPARE(ex.thinking, QString());
        // Most units end in a blank, so the comparison trims the input just as the scan trims its
        // result.
        QCOMPARE(ex.text, text.trimmed());
    }
}

void TestAgentParts::nestedFencesScanEnds_data()
{
    // A row's text is all its opens followed by all its closes, so the values nest and end
    // together at the very end.
    QTest::addColumn<QString>("open");
    QTest::addColumn<QString>("close");
    // Each fence's value closes at the end, holding all the later fences:
    // every body was scanned, copied and parsed to its end.
    QTest::newRow("nested objects, 1 Mi chars") << QStringLiteral("```tool_call\n{") << QStringLiteral("}");
    // The escaped quote sits inside a string in each unit, so an error in handling escapes would
    // shift the string state for all the units after it.
    QTest::newRow("nested arrays with strings, 1 Mi chars")
        << QStringLiteral("```tool_calls\n[\"a\\\"\",") << QStringLiteral("]");
    // Every value's scan meets the later ones in a string; all close at once.
    QTest::newRow("values merging in a string, 1 Mi chars")
        << QStringLiteral("```tool_call\n{\\\"") << QStringLiteral("\"}");
}

void TestAgentParts::nestedFencesScanEnds()
{
    QFETCH(QString, open);
    QFETCH(QString, close);
    // One open and one close per level. In the first row that is 14 and 1 characters, so 1,048,576
    // characters give 69,905 levels.
    const int count = int(1024 * 1024 / (open.size() + close.size()));
    const QString text = open.repeated(count) + close.repeated(count);
    QFuture<TextToolCalls::Extracted> scan = QtConcurrent::run([text] { return TextToolCalls::extract(text); });
    QTRY_VERIFY_WITH_TIMEOUT(scan.isFinished(), 30000);
    const TextToolCalls::Extracted ex = scan.result();
    // None of the values names a tool. In the first row the innermost is an empty object, and each
    // outer one holds fence text where JSON allows only a key.
    QCOMPARE(ex.calls.size(), 0);
    QCOMPARE(ex.text, text.trimmed());
}

// Rows where blocks nest, overlap or stay open, so that a faster way of scanning could easily
// choose another owner for some text. No expected result is written down, because the reference
// scan supplies it.
void TestAgentParts::mixedTagsScanAsBefore_data()
{
    QTest::addColumn<QString>("text");
    const QString call = QStringLiteral("<tool_call>{\"name\":\"Read\",\"id\":\"r1\",\"arguments\":{\"path\":\"a\"}}</tool_call>");
    const QString invokes = QStringLiteral("<invoke name=\"Grep\"><parameter name=\"pattern\">x</parameter></invoke>");
    const QString block = QStringLiteral("<function_calls>") + invokes + QStringLiteral("</function_calls>");
    // The first tag's body runs to the shared close tag and begins with junk, so it yields
    // nothing. The second tag then gets its own try and gives the call.
    QTest::newRow("unclosed tool_call before a valid one") << QStringLiteral("a <tool_call>junk ") + call + " b";
    QTest::newRow("unclosed function_calls before a valid one") << QStringLiteral("<function_calls>junk ") + block;
    QTest::newRow("unclosed thinking before a valid call") << QStringLiteral("<thinking>hm ") + call + " tail";
    // The outer body starts with a tag and is not JSON, so the inner tag makes the call. The outer
    // open and the second close stay in the text.
    QTest::newRow("nested tool_call opens")
        << QStringLiteral("<tool_call><tool_call>{\"name\":\"A\"}</tool_call></tool_call>");
    // Here the outer block wins: its body is searched for invokes and holds one, so the inner tag
    // falls inside a claimed span.
    QTest::newRow("nested function_calls opens") << QStringLiteral("<function_calls>") + block
                                                        + QStringLiteral("</function_calls>");
    // The thought is "a", the inner open tag and "b". The letter c, the second close tag and d
    // stay visible.
    QTest::newRow("nested thinking opens") << QStringLiteral("<thinking>a<thinking>b</thinking>c</thinking>d");
    QTest::newRow("close without open")
        << QStringLiteral("</tool_call>{\"name\":\"A\"} text </function_calls></thinking> ") + call;
    QTest::newRow("valid tool_call after 1,000 unclosed tags")
        << QStringLiteral("<tool_call>x ").repeated(1000) + call + QStringLiteral("<tool_call>y");
    QTest::newRow("valid function_calls after 1,000 unclosed tags")
        << QStringLiteral("<function_calls>x ").repeated(1000) + block;
    // One single thought: the first open reaches to the only close, with the other 999 opens as
    // part of its text.
    QTest::newRow("closed thought after 1,000 unclosed opens")
        << QStringLiteral("<thinking>x ").repeated(1000) + QStringLiteral("</thinking>after");
    QTest::newRow("1,000 tags with JSON starts before a call")
        << QStringLiteral("<tool_call>[\"a\", ").repeated(1000) + call;
    // The string holds an open tag. Whether that tag may start a block depends on whether the
    // outer body already gave a call.
    QTest::newRow("JSON string holding a tag")
        << QStringLiteral("<tool_call>[\"<tool_call>[\", {\"name\":\"A\"}]</tool_call>");
    QTest::newRow("inner tag whose body is the JSON")
        << QStringLiteral("<tool_call>\"x<tool_call>[{\"name\":\"B\"}]</tool_call>");
    // The three heads find the same closing bracket and so have the same body. The first makes the
    // call and its span covers the other two.
    QTest::newRow("tags sharing one '>'")
        << QStringLiteral("<tool_call <tool_call <tool_call>{\"name\":\"A\"}</tool_call>");
    // The quoted name itself contains a bracket and a tag, so a tag's end cannot be found by
    // looking for the first bracket alone.
    QTest::newRow("tag inside an invoke's quoted name")
        << QStringLiteral("<tool_call><invoke name=\"<tool_call>x\"></invoke></tool_call>");
    // The blank invoke's match runs to the next bracket and so uses up the inner tool_call head.
    // It gives no call, and the second invoke gives B.
    QTest::newRow("blank invoke name before a named one")
        << QStringLiteral("<tool_call><invoke name=\" \" <tool_call><invoke name=\"B\"></invoke></tool_call>");
    QTest::newRow("plural close form") << QStringLiteral("<tool_call>{\"name\":\"A\"}</tool_calls> x");
    // Trimming takes the no-break space and the em space, but a byte order mark is not white space
    // to Qt and still stands before the brace.
    QTest::newRow("wide spaces and a byte order mark around JSON")
        << QStringLiteral("<tool_call>\u00a0\ufeff{\"name\":\"A\"}\u2003</tool_call>");
    QTest::newRow("JSON with garbage after it") << QStringLiteral("<tool_call>{\"name\":\"A\"} x</tool_call>");
    // The first block holds valid JSON that lists no call. The second mixes an object with invoke
    // tags.
    QTest::newRow("JSON naming nobody, then an invoke")
        << QStringLiteral("<tool_call>[] </tool_call><tool_call>{\"x\":1}") + invokes + QStringLiteral("</tool_call>");
    QTest::newRow("call inside a thought, unclosed open after")
        << QStringLiteral("<thinking>") + call + QStringLiteral("</thinking><tool_call>{\"name\":\"B\"}");
    QTest::newRow("fence then tags") << QStringLiteral("```tool_call\n{\"name\":\"F\"}\n```\n") + call
                                            + QStringLiteral("<function_calls>");
    // The open function_calls block runs to the end and takes both invokes. The tool_call before
    // it then overlaps that span, so it claims nothing and stays as text.
    QTest::newRow("bare invokes after unclosed opens")
        << QStringLiteral("<tool_call>x <function_calls>y ") + invokes + invokes;
    // The thought lies inside the function_calls block, so the block overlaps a claimed span and
    // is skipped, and the invoke counts as a bare one. The thought also pairs a prefixed open with
    // a plain close, and the last tag is in capitals.
    QTest::newRow("prefixed and plain tags mixed")
        << prefixedTag(QStringLiteral("<function_calls>")) + prefixedTag(QStringLiteral("<thinking>")) + "t"
               + QStringLiteral("</thinking>") + invokes + prefixedTag(QStringLiteral("</function_calls>"))
               + QStringLiteral("<THINKING>tail");
    // Neither invoke is closed, so both bodies reach the end. A reads p as 1, q as an object and
    // then p again as 3, and B reads q and p, so both calls end up with the same arguments and p
    // is "3".
    QTest::newRow("unclosed invokes sharing later parameters")
        << QStringLiteral("<invoke name=\"A\"><parameter name=\"p\">1</parameter><invoke name=\"B\">"
                          "<parameter name=\"q\">\n{\"k\":2}\n</parameter><parameter name=\"p\">3</parameter>");
    // The same sharing in the function form: A first gets p as 1 and then 2, and both calls end
    // with p "2" and q "x & y", decoded from the entity.
    QTest::newRow("unclosed functions sharing later parameters")
        << QStringLiteral("<function=A><parameter=p> 1 </parameter><function=B><parameter=p>2</parameter>"
                          "<parameter=q>x &amp; y</parameter>");
    QTest::newRow("unclosed thinking at the end after calls") << call + QStringLiteral("\n<thinking>still");
    // The argument holds a single backtick inside a string, which must not be mistaken for part of
    // a closing fence.
    const QString fenced = QStringLiteral("```tool_call\n{\"name\":\"F\",\"arguments\":{\"p\":\"a`b\"}}\n```\n");
    // The 1,000 opening values never come back to depth zero, so each body is cut at the next
    // fence, and the last one alone is a whole value.
    QTest::newRow("valid fence after 1,000 unclosed fences")
        << QStringLiteral("```tool_call\n{\"a\":[").repeated(1000) + fenced;
    // All 50 values close, but only the innermost is JSON. The outer ones hold a fence where a
    // value should stand.
    QTest::newRow("nested fences closing all at the end")
        << QStringLiteral("```tool_call\n{\"name\":\"N\",\"x\":").repeated(50) + QStringLiteral("1")
               + QStringLiteral("}").repeated(50);
    // Seen from the outer value the second fence lies in a string, while a scan that starts at the
    // second fence begins outside one. The same characters therefore have two readings.
    QTest::newRow("fence inside a string of an earlier fence's value")
        << QStringLiteral("```tool_call\n{\"name\":\"A\",\"s\":\"```tool_call\n{\\\"name\\\":1}\"}\n```");
    QTest::newRow("fence whose value holds a backtick in a string") << fenced + fenced;
}

void TestAgentParts::mixedTagsScanAsBefore()
{
    QFETCH(QString, text);
    // A difference in a call, its id, its arguments, the kept text or the thinking fails the row.
    QCOMPARE(scanOutcome(TextToolCalls::extract(text)), scanOutcome(OldTextScanRule::extract(text)));
}

void TestAgentParts::randomTagMixesScanAsBefore()
{
    // Pieces a hostile or broken answer mixes; a fixed seed keeps it repeatable.
    const QStringList pieces{QStringLiteral("<tool_call>"), QStringLiteral("</tool_call>"), QStringLiteral("<tool_call "),
                             QStringLiteral("</tool_calls>"), QStringLiteral("<function_calls>"),
                             QStringLiteral("</function_calls>"), prefixedTag(QStringLiteral("<function_calls>")),
                             QStringLiteral("<thinking>"), QStringLiteral("</thinking>"),
                             prefixedTag(QStringLiteral("</thinking>")), QStringLiteral("<invoke name=\"A\">"),
                             QStringLiteral("<invoke name=\" \" "), QStringLiteral("</invoke>"),
                             QStringLiteral("<parameter name=\"p\">v</parameter>"), QStringLiteral("<parameter name=\"p\">"),
                             QStringLiteral("<parameter name=\"q\">{\"a\":1}"), QStringLiteral("</parameter>"),
                             QStringLiteral("<parameter=p>"), QStringLiteral("&amp;"), QStringLiteral("<function=F>"),
                             QStringLiteral("</function>"), QStringLiteral("{\"name\":\"J\"}"), QStringLiteral("["),
                             QStringLiteral("]"), QStringLiteral("{"), QStringLiteral("}"), QStringLiteral("\""),
                             QStringLiteral("\\"), QStringLiteral(","), QStringLiteral(">"), QStringLiteral(" "),
                             QStringLiteral("\n"), QStringLiteral("x"), QStringLiteral("```tool_call\n"),
                             QString(QChar(0xD83D)), QString(QChar(0xDE00))};
    // The last two pieces are the halves of one surrogate pair, so a text can hold a whole pair or
    // a lone half.
    QRandomGenerator random(147);
    for (int round = 0; round < 3000; ++round) {
        QString text;
        // Between 1 and 40 pieces per text. Short texts keep the reference scan quick and a
        // failing case readable.
        const int length = 1 + int(random.bounded(40));
        for (int i = 0; i < length; ++i)
            text += pieces.at(int(random.bounded(int(pieces.size()))));
        const QString got = scanOutcome(TextToolCalls::extract(text));
        const QString want = scanOutcome(OldTextScanRule::extract(text));
        // The message carries the whole text and both outcomes, so a failing round can be copied
        // into mixedTagsScanAsBefore_data as a row of its own.
        if (got != want)
            QFAIL(qPrintable(QStringLiteral("text %1\ngot  %2\nwant %3").arg(text, got, want)));
    }
}

void TestAgentParts::valueEndsAsOneScanEach_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("fence inside a string of an earlier value")
        << QStringLiteral("{\"a\":\"```tool_call\n{\"}  {\"b\":1}");
    // An escaped quote leaves its string open, whereas an escaped backslash does not protect the
    // quote after it, which ends the string. The row has both.
    QTest::newRow("escaped quotes") << QStringLiteral("[\"\\\"]\", {\"\\\\\"}] [\"\\\\\"]");
    // Closers before openers take the depth below zero, and the one-pass scan has to give the same
    // ends as a separate count from each start.
    QTest::newRow("closer before any opener") << QStringLiteral("] } {[ ]}} { ] [ [");
    // With 200 opens and 200 closes, a start at i among the opens ends at 400 - i, while a start
    // on a closer has no end.
    QTest::newRow("nested opens closing all at the end") << QStringLiteral("{").repeated(200) + QStringLiteral("}").repeated(200);
    // The escape has nothing after it to skip, so each scan must stop at the end of the text and
    // report -1.
    QTest::newRow("backslash as the last char in a string") << QStringLiteral("[\"[\\");
    QTest::newRow("a closed value after 1,000 unclosed ones")
        << QStringLiteral("[\"x\" {").repeated(1000) + QStringLiteral("[{\"n\":\"`\"}]");
}

void TestAgentParts::valueEndsAsOneScanEach()
{
    QFETCH(QString, text);
    // Every position is a start, including closers, quotes and positions inside strings, where a
    // fresh scan begins outside any string whatever came before. The list is in rising order.
    QList<int> starts;
    for (int i = 0; i < text.size(); ++i)
        starts.append(i);
    QList<bool> backtick;
    // One call answers for all starts, with one end per start in the same order. The flags are
    // collected here and checked in the random test.
    const QList<int> ends = TextToolCalls::jsonValueEnds(text, starts, &backtick);
    QCOMPARE(ends.size(), starts.size());
    for (int k = 0; k < starts.size(); ++k) {
        const int want = OldTextScanRule::jsonValueEnd(text, starts.at(k));
        if (ends.at(k) != want)
            QFAIL(qPrintable(QStringLiteral("start %1: got %2, want %3").arg(starts.at(k)).arg(ends.at(k)).arg(want)));
    }
}

void TestAgentParts::randomValueEndsAsOneScanEach()
{
    // Starts in every scan state, at a fixed seed; a '`' or '\\' outside a
    // string is what fromJson refuses, so the flag must say the same.
    const QStringList pieces{QStringLiteral("```tool_call\n{"), QStringLiteral("["), QStringLiteral("]"),
                             QStringLiteral("{"), QStringLiteral("}"), QStringLiteral("\""), QStringLiteral("\\"),
                             QStringLiteral("\n"), QStringLiteral("x"), QStringLiteral(":"), QStringLiteral(",")};
    QRandomGenerator random(1470);
    for (int round = 0; round < 4000; ++round) {
        QString text;
        const int length = 1 + int(random.bounded(60));
        for (int i = 0; i < length; ++i)
            text += pieces.at(int(random.bounded(int(pieces.size()))));
        QList<int> starts;
        for (int i = 0; i < text.size(); ++i) {
            // Openers are taken three times in four and other positions once in eight, so most
            // starts resemble real values but odd ones turn up too.
            const bool opener = text.at(i) == QLatin1Char('{') || text.at(i) == QLatin1Char('[');
            if (opener ? random.bounded(4) != 0 : random.bounded(8) == 0)
                starts.append(i);
        }
        QList<bool> backtick;
        const QList<int> ends = TextToolCalls::jsonValueEnds(text, starts, &backtick);
        for (int k = 0; k < starts.size(); ++k) {
            const int p = starts.at(k);
            const int want = OldTextScanRule::jsonValueEnd(text, p);
            // The message is filled by chained arg calls with the text first. That works because
            // no piece contains a percent sign that a later call could fill.
            if (ends.at(k) != want)
                QFAIL(qPrintable(QStringLiteral("text %1\nstart %2: got %3, want %4").arg(text).arg(p).arg(ends.at(k)).arg(want)));
            // Checked in one direction and for closed values only: a flagged value must fail to
            // parse. An unflagged value may be broken JSON as well, and that is no failure here.
            if (want >= 0 && backtick.at(k)) {
                QJsonParseError error{};
                QJsonDocument::fromJson(text.mid(p, want - p).toUtf8(), &error);
                if (error.error == QJsonParseError::NoError)
                    QFAIL(qPrintable(QStringLiteral("text %1\nstart %2 flagged yet parses").arg(text).arg(p)));
            }
        }
    }
}

void TestAgentParts::manyParameterNamesCostTheirSize_data()
{
    // The text is the open part, 6,000 numbered copies of the parameter and the close part. The
    // number fills both places marked in the parameter, so name n7 has value v7.
    QTest::addColumn<QString>("open");
    QTest::addColumn<QString>("parameter");
    QTest::addColumn<QString>("close");
    // One call with thousands of names: each parameter kept a copy of all
    // that followed it (6,000 names took over 1 GB).
    const QString invokeParameter = QStringLiteral("<parameter name=\"n%1\">v%1</parameter>");
    QTest::newRow("closed invoke") << QStringLiteral("<invoke name=\"A\">") << invokeParameter
                                   << QStringLiteral("</invoke>");
    // Without a close tag the body runs to the end of the text, and the parameters are still kept
    // because each of them is closed.
    QTest::newRow("invoke left open") << QStringLiteral("<invoke name=\"A\">") << invokeParameter << QString();
    QTest::newRow("invoke in a tool_call block") << QStringLiteral("<tool_call><invoke name=\"A\">") << invokeParameter
                                                 << QStringLiteral("</invoke></tool_call>");
    // Prefixed tags throughout, with the invoke read from a block's body and not from the text as
    // a whole.
    QTest::newRow("prefixed invoke in function_calls")
        << prefixedTag(QStringLiteral("<function_calls>")) + prefixedTag(QStringLiteral("<invoke name=\"A\">"))
        << prefixedTag(QStringLiteral("<parameter name=\"n%1\">")) + QStringLiteral("v%1")
               + prefixedTag(QStringLiteral("</parameter>"))
        << prefixedTag(QStringLiteral("</invoke>")) + prefixedTag(QStringLiteral("</function_calls>"));
    QTest::newRow("function form") << QStringLiteral("<function=A>") << QStringLiteral("<parameter=n%1>v%1</parameter>")
                                   << QStringLiteral("</function>");
}

void TestAgentParts::manyParameterNamesCostTheirSize()
{
    QFETCH(QString, open);
    QFETCH(QString, parameter);
    QFETCH(QString, close);
    // Each name is different. Repeated names would replace each other and the argument count below
    // could not show a loss.
    constexpr int kNames = 6000;
    QString text = open;
    for (int i = 0; i < kNames; ++i)
        text += parameter.arg(i);
    text += close;
    // Memory an earlier row freed goes back first, or its reuse hides a peak.
    malloc_trim(0);
    // Sets the process's high-water mark back, so that VmHWM read later tells about this row and
    // not about an earlier test. The test makes no sense without it and so stops if it fails.
    QVERIFY(ProcessMemory::resetPeak());
    const qint64 before = ProcessMemory::field("VmRSS");
    QFuture<TextToolCalls::Extracted> scan = QtConcurrent::run([text] { return TextToolCalls::extract(text); });
    QTRY_VERIFY_WITH_TIMEOUT(scan.isFinished(), 30000);
    // The highest resident size since the reset, less the size before the scan. It covers the
    // whole process, so the copy of the text and the pool thread count as well.
    const qint64 grown = ProcessMemory::field("VmHWM") - before;
    const TextToolCalls::Extracted ex = scan.result();
    QCOMPARE(ex.calls.size(), 1);
    QCOMPARE(ex.calls.first().arguments.size(), kNames);
    // A name from the middle, so a list cut short or values shifted by one would show.
    QCOMPARE(ex.calls.first().arguments.value(QStringLiteral("n4321")).toString(), QStringLiteral("v4321"));
    // The text is about 250 KB; its calls and a few copies fit many times in this.
    QVERIFY2(grown < 256LL * 1024 * 1024, qPrintable(QStringLiteral("peak grew by %1 MB").arg(grown >> 20)));
}

void TestAgentParts::xmlEntitiesDecodeOnce()
{
    // Decoding in steps with the ampersand first would turn this into a bare bracket. One pass
    // over the text leaves the inner entity as it was written.
    QCOMPARE(TextToolCalls::unescapeXml(QStringLiteral("&amp;lt;")), QStringLiteral("&lt;"));
    QCOMPARE(TextToolCalls::unescapeXml(QStringLiteral("a &lt;b&gt; &quot;c&quot; &apos;d&apos; &amp; e")),
             QStringLiteral("a <b> \"c\" 'd' & e"));
    // The same rule through the whole scan: a file that is meant to contain an entity must keep
    // it, while the singly escaped tag becomes real brackets.
    const QString text = QStringLiteral("<invoke name=\"Write\"><parameter name=\"contents\">if (a &amp;lt; b) "
                                        "&lt;tag&gt;</parameter></invoke>");
    const TextToolCalls::Extracted ex = TextToolCalls::extract(text);
    QCOMPARE(ex.calls.size(), 1);
    QCOMPARE(ex.calls.first().arguments.value(QStringLiteral("contents")).toString(),
             QStringLiteral("if (a &lt; b) <tag>"));
}

// Covers what absorbInto does to a response: calls found in the text become tool calls with ids,
// their markup leaves the text, and the finish state follows.
void TestAgentParts::absorbNamesTextCalls()
{
    ModelResponse r;
    r.ok = true;
    r.finished = true;
    r.text = QStringLiteral("<invoke name=\"Read\"><parameter name=\"path\">a</parameter></invoke>");
    TextToolCalls::absorbInto(&r, QStringLiteral("abcdefghijk"));
    QCOMPARE(r.toolCalls.size(), 1);
    // The id is built from the first 8 characters of the second argument and the call's index, so
    // "abcdefghijk" gives abcdefgh and 0.
    QCOMPARE(r.toolCalls.first().id, QStringLiteral("text_abcdefgh_0"));
    // A response that now has calls to run is no longer the end of the turn, although it came in
    // as finished.
    QVERIFY(!r.finished);
    QCOMPARE(r.finishReason, QStringLiteral("tool_calls"));
    QVERIFY(r.text.isEmpty());

    // The first 8 characters here are all blank, so the word call stands in for them. The second
    // call shows the index counting up.
    ModelResponse blankId;
    blankId.text = r.text = QStringLiteral("```tool_call\n[{\"name\":\"A\"},{\"name\":\"B\"}]\n```");
    TextToolCalls::absorbInto(&blankId, QStringLiteral("        x"));
    QCOMPARE(blankId.toolCalls.at(1).id, QStringLiteral("text_call_1"));

    // The thought in the text is already in the thinking field, and it must not be added a second
    // time. The tag still leaves the text.
    ModelResponse thinking;
    thinking.thinking = QStringLiteral("already known thought");
    thinking.text = QStringLiteral("<thinking>already known thought</thinking>Hi");
    TextToolCalls::absorbInto(&thinking, QStringLiteral("t"));
    QCOMPARE(thinking.thinking, QStringLiteral("already known thought"));
    QCOMPARE(thinking.text, QStringLiteral("Hi"));
    // The count is taken from the final thinking text.
    QCOMPARE(thinking.thinkingChars, thinking.thinking.size());
}

// Calls the provider reported itself win over calls written in the text. The markup is cut from
// the text all the same, but Read is not added.
void TestAgentParts::absorbKeepsNativeCalls()
{
    ModelResponse r;
    r.toolCalls.append(ModelToolCall{QStringLiteral("n1"), QStringLiteral("Grep"), {}});
    r.text = QStringLiteral("Doing it <tool_call>{\"name\":\"Read\"}</tool_call>");
    TextToolCalls::absorbInto(&r, QStringLiteral("task"));
    QCOMPARE(r.toolCalls.size(), 1);
    QCOMPARE(r.toolCalls.first().name, QStringLiteral("Grep"));
    QCOMPARE(r.text, QStringLiteral("Doing it"));
}

void TestAgentParts::hotTools_data()
{
    QTest::addColumn<QString>("mode");
    // The count is the size of the list of directly offered tools. Modes that only read get 6, the
    // others 10, and an unknown or empty mode counts as agent.
    QTest::addColumn<int>("count");
    QTest::newRow("agent") << "agent" << 10;
    QTest::newRow("debug") << "debug" << 10;
    QTest::newRow("empty") << "" << 10;
    QTest::newRow("unknown") << "whatever" << 10;
    QTest::newRow("ask") << "ask" << 6;
    // Blanks and capitals are ignored here, unlike in the mode gate, where a capital Ask is not
    // recognised.
    QTest::newRow("chat with blanks in capitals") << "  CHAT " << 6;
    QTest::newRow("plan in capitals") << "PLAN" << 6;
}

void TestAgentParts::hotTools()
{
    QFETCH(QString, mode);
    QFETCH(int, count);
    QCOMPARE(RivodeToolCatalog::hotToolsForMode(mode).size(), count);
    // The tool that reaches the remaining ones has to be present in each mode, or a short list
    // would cut the others off.
    QVERIFY(RivodeToolCatalog::hotToolsForMode(mode).contains(QStringLiteral("CallDynamicTool")));
}

void TestAgentParts::modeBlock_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("args");
    // The exact refusal text, or an empty string where the call must pass. modeBlock derives the
    // expected verdict from it.
    QTest::addColumn<QString>("reason");

    const QString ask = QStringLiteral("Ask mode blocks mutating tools. Call SwitchMode with target_mode_id=agent first.");
    const QString hard = QStringLiteral("Plan mode blocks Shell/Task. Stay in markdown planning or SwitchMode to agent.");
    const QString md = QStringLiteral("Plan mode may only edit markdown files. Switch to agent mode to edit code.");
    QTest::newRow("ask blocks Write") << "ask" << "Write" << QByteArray("{}") << ask;
    QTest::newRow("chat blocks Shell") << "chat" << "Shell" << QByteArray("{}") << ask;
    // Tool names are compared without case and punctuation, so other spellings do not slip past
    // the gate. The next row shows the same with a dot.
    QTest::newRow("ask folds str_replace") << "ask" << "str_replace" << QByteArray("{}") << ask;
    QTest::newRow("ask folds Str.Replace") << "ask" << "Str.Replace" << QByteArray("{}") << ask;
    QTest::newRow("ask lets Read pass") << "ask" << "Read" << QByteArray("{}") << QString();
    // The mode itself is compared exactly, so callers have to pass it in lower case.
    QTest::newRow("capital Ask blocks nothing") << "Ask" << "Write" << QByteArray("{}") << QString();
    QTest::newRow("plan blocks Task") << "plan" << "Task" << QByteArray("{}") << hard;
    // EditNotebook is refused outright in plan mode, with the Shell and Task message and not the
    // markdown one.
    QTest::newRow("plan blocks EditNotebook") << "plan" << "EditNotebook" << QByteArray("{}") << hard;
    // The file extension is compared without regard to case.
    QTest::newRow("plan Write markdown") << "plan" << "Write" << QByteArray(R"({"path":"docs/PLAN.MD"})") << QString();
    QTest::newRow("plan Write source") << "plan" << "Write" << QByteArray(R"({"path":"src/main.cpp"})") << md;
    // Without a path there is nothing to judge, and the call passes the gate. A file tool in the
    // same state is refused, as the fs.write row below shows.
    QTest::newRow("plan Write without path") << "plan" << "Write" << QByteArray("{}") << QString();
    // The path is also found under another key or, in the next row, inside a nested arguments
    // object. The gate therefore judges the same path however the model wrapped it.
    QTest::newRow("plan Write source under alias key") << "plan" << "Write"
                                                       << QByteArray(R"({"file_path":"src/main.cpp"})") << md;
    QTest::newRow("plan Write source wrapped") << "plan" << "Write"
                                               << QByteArray(R"({"arguments":{"path":"src/main.cpp","contents":"x"}})")
                                               << md;
    // One source file among the patched files is enough to refuse the whole patch.
    QTest::newRow("plan patch adds md and updates source")
        << "plan" << "ApplyPatch"
        << QByteArray(R"({"patch":"*** Begin Patch\n*** Add File: a.md\n+x\n*** Update File: b.cpp\n*** End Patch"})") << md;
    QTest::newRow("plan patch of mdc only") << "plan" << "ApplyPatch"
                                            << QByteArray(R"({"patch":"*** Update File: rules/a.mdc\n"})") << QString();
    // The gate looks through the dynamic call to the inner name and arguments. This holds for the
    // rivode namespace, while the same tool name under another one passes in the next row.
    QTest::newRow("dynamic call judged by inner tool")
        << "ask" << "CallDynamicTool" << QByteArray(R"({"namespace":"rivode","toolName":"Delete","arguments":{"path":"x"}})")
        << ask;
    QTest::newRow("dynamic call into another server") << "ask" << "CallDynamicTool"
                                                      << QByteArray(R"({"namespace":"other","toolName":"Delete"})")
                                                      << QString();
    QTest::newRow("dynamic call without inner name") << "ask" << "CallDynamicTool" << QByteArray("{}") << QString();
    // File tools are judged by the effects they declare. Ask mode refuses every kind of write, so
    // the markdown path does not help.
    QTest::newRow("ask blocks fs.write") << "ask" << "fs.write" << QByteArray(R"({"path":"a.md"})") << ask;
    QTest::newRow("ask blocks fs.delete") << "ask" << "fs.delete" << QByteArray(R"({"path":"a.md"})") << ask;
    QTest::newRow("ask lets fs.read pass") << "ask" << "fs.read" << QByteArray(R"({"path":"a.cpp"})") << QString();
    QTest::newRow("plan fs.replace_text source") << "plan" << "fs.replace_text" << QByteArray(R"({"path":"a.cpp"})") << md;
    QTest::newRow("plan fs.write markdown") << "plan" << "fs.write" << QByteArray(R"({"path":"plan.md"})") << QString();
    QTest::newRow("plan fs.write without path") << "plan" << "fs.write" << QByteArray("{}") << md;
    QTest::newRow("plan fs.apply_patch source")
        << "plan" << "fs.apply_patch" << QByteArray(R"({"patches":[{"path":"a.md"},{"path":"b.cpp"}]})") << md;
    // Both ends of a rename are judged, since a markdown file could otherwise be turned into a
    // source file.
    QTest::newRow("plan fs.rename markdown to source")
        << "plan" << "fs.rename" << QByteArray(R"({"path":"a.md","to":"a.cpp"})") << md;
    QTest::newRow("plan fs.move markdown to markdown")
        << "plan" << "fs.move" << QByteArray(R"({"path":"a.md","dest":"b.md"})") << QString();
    // A folder path has no markdown ending, so making folders is refused in plan mode.
    QTest::newRow("plan fs.mkdir") << "plan" << "fs.mkdir" << QByteArray(R"({"path":"src"})") << md;
    // Glob declares no writes, so its arguments are not examined.
    QTest::newRow("plan fs.glob") << "plan" << "fs.glob" << QByteArray(R"({"pattern":"**"})") << QString();
    QTest::newRow("dynamic call into a file tool")
        << "ask" << "CallDynamicTool" << QByteArray(R"({"namespace":"rivode","toolName":"fs.write","arguments":{"path":"x"}})")
        << ask;
}

void TestAgentParts::planModeJudgesWhereLinksLead_data()
{
    QTest::addColumn<QString>("path");
    // Whether Write must be refused in plan mode. Each name but the last ends in .md, so the rows
    // can tell a check of the name from a check of the target.
    QTest::addColumn<bool>("blocked");
    QTest::newRow("plain markdown file") << "plain.md" << false;
    QTest::newRow("new markdown file") << "new.md" << false;
    // Folders that do not exist yet are no reason to refuse, because the path holds no link.
    QTest::newRow("new markdown in new folders") << "plans/sub/new.md" << false;
    QTest::newRow("markdown name linked to a source file") << "notes.md" << true;
    QTest::newRow("link to a markdown file") << "link.md" << false;
    QTest::newRow("links in a chain ending at a source file") << "chain.md" << true;
    // The target has a markdown name but does not exist. A link that leads nowhere is refused.
    QTest::newRow("dangling link") << "gone.md" << true;
    QTest::newRow("folder link, markdown behind it") << "docs/real.md" << false;
    // Two links in a row: docs leads to src, and inner.md in there leads to x.c.
    QTest::newRow("folder link, a link behind it to a source file") << "docs/inner.md" << true;
    QTest::newRow("folder link, new markdown behind it") << "docs/new.md" << false;
    QTest::newRow("dangling folder link") << "lost/x.md" << true;
    QTest::newRow("source file") << "src/x.c" << true;
}

// A link's name says nothing about what an edit through it changes.
void TestAgentParts::planModeJudgesWhereLinksLead()
{
    QFETCH(QString, path);
    QFETCH(bool, blocked);
    // Each row gets its own folder tree, removed when the test function ends, so no row sees
    // another's files.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    QVERIFY(root.mkpath(QStringLiteral("src")));
    // Empty files are enough, because the gate looks at where a path leads and not at contents.
    for (const char *file : {"src/x.c", "src/real.md", "plain.md"}) {
        QFile f(root.filePath(QString::fromLatin1(file)));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // Each pair is the target and then the link's name. Targets are relative to the folder the
    // link lies in, so x.c behind src/inner.md means src/x.c.
    const QList<QPair<QString, QString>> links{
        {QStringLiteral("x.c"), QStringLiteral("src/inner.md")},
        {QStringLiteral("src/x.c"), QStringLiteral("notes.md")},
        {QStringLiteral("src/real.md"), QStringLiteral("link.md")},
        {QStringLiteral("notes.md"), QStringLiteral("chain.md")},
        {QStringLiteral("missing.md"), QStringLiteral("gone.md")},
        {QStringLiteral("src"), QStringLiteral("docs")},
        {QStringLiteral("nowhere"), QStringLiteral("lost")},
    };
    for (const auto &[target, name] : links) {
        QVERIFY2(QFile::link(target, root.filePath(name)), qPrintable(name));
        // Each link leads where its row says: only the two dangling ones lead nowhere.
        QCOMPARE(QFileInfo::exists(root.filePath(name)), name != QLatin1String("gone.md") && name != QLatin1String("lost"));
    }
    EventBus bus;
    WorkspaceService workspace(&bus);
    // The workspace is opened after the tree is complete, so the links are in place from its first
    // look on.
    QVERIFY(workspace.open(dir.path()).ok);

    QString reason;
    const QJsonObject args{{QStringLiteral("path"), path}};
    // The workspace is passed so that the gate can resolve links. modeBlock leaves it out, and
    // there the path text alone decides.
    QCOMPARE(AgentEngine::toolBlockedByMode(QStringLiteral("plan"), QStringLiteral("Write"), args, &reason,
                                            fileToolEffects, &workspace),
             blocked);
    if (blocked)
        QCOMPARE(reason, QStringLiteral("Plan mode may only edit markdown files. Switch to agent mode to edit code."));
    // A file tool declaring writes is judged the same way.
    QCOMPARE(AgentEngine::toolBlockedByMode(QStringLiteral("plan"), QStringLiteral("fs.write"), args, nullptr,
                                            fileToolEffects, &workspace),
             blocked);
    // Agent mode edits anything.
    QVERIFY(!AgentEngine::toolBlockedByMode(QStringLiteral("agent"), QStringLiteral("Write"), args, nullptr,
                                            fileToolEffects, &workspace));
}

// The plan gate stats an edit's target on the tool thread before the call
// runs; a remote closing meanwhile must not free the backend under it.
void TestAgentParts::planModeGateOutlivesAClosedRemote()
{
    // Stat calls on this workspace's backend can be held at a gate, which lets the test close the
    // remote at a chosen moment.
    HeldWorkspace held(HeldCall::Stat);
    QVERIFY(held.open(QStringLiteral("notes.md"), "# plan\n"));
    WorkspaceService &workspace = held.workspace;
    ReadGate &gate = held.gate;
    // The resolver's own stat goes first; the gate's follows.
    gate.pass = 1;
    // Runs the check on a pool thread, because the held stat blocks it while this thread closes
    // the workspace. The workspace is captured by reference and stays alive because result() is
    // awaited below.
    QFuture<bool> judged = QtConcurrent::run([&workspace] {
        QString reason;
        return AgentEngine::toolBlockedByMode(QStringLiteral("plan"), QStringLiteral("Write"),
                                              {{QStringLiteral("path"), QStringLiteral("notes.md")}}, &reason,
                                              fileToolEffects, &workspace);
    });
    const HeldClose closed = closeWhileReadHeld(workspace, &gate);
    // Waits for the worker. From here on nothing else uses the workspace through the lambda.
    const bool blocked = judged.result();
    // The three checks belong together: the stat was really reached, the backend was still there
    // while it ran, and the markdown path was allowed in the end.
    QVERIFY(closed.entered);
    QVERIFY(!closed.goneDuringRead);
    QVERIFY(!blocked);
    // Holding on to the backend for too long would be a leak, so it has to go soon after the call
    // is over. The check polls because the release need not be immediate.
    QTRY_VERIFY_WITH_TIMEOUT(gate.backendGone, 10000);
}

void TestAgentParts::fileToolsDeclareWhatTheyDo()
{
    const QList<ToolDefinition> definitions = fileToolDefinitions();
    QCOMPARE(definitions.size(), 16);
    for (const ToolDefinition &d : definitions) {
        // A tool that asks for permission to write or delete must also declare that it writes
        // files, since the mode gate looks at effects and not at permissions.
        const bool writes = d.requiredPermissions.contains(QStringLiteral("fs.write"))
            || d.requiredPermissions.contains(QStringLiteral("fs.delete"));
        // Compared for equality in both directions: a reader that claims writes would be refused
        // in ask mode, and a writer that claims none would pass.
        QVERIFY2(d.effects == (writes ? ToolEffects(ToolEffect::WritesFiles) : ToolEffects()), qPrintable(d.name));
        // The effects are for the application's own use and must not appear in the definition's
        // JSON form.
        QVERIFY2(!d.toJson().contains(QStringLiteral("effects")), qPrintable(d.name));
    }
}

void TestAgentParts::modeBlock()
{
    QFETCH(QString, mode);
    QFETCH(QString, tool);
    QFETCH(QByteArray, args);
    QFETCH(QString, reason);
    QString got;
    const bool blocked =
        AgentEngine::toolBlockedByMode(mode, tool, QJsonDocument::fromJson(args).object(), &got, fileToolEffects);
    // A reason in the row means refused, an empty one means passed. The next check also requires
    // the reason to stay untouched when the call passes.
    QCOMPARE(blocked, !reason.isEmpty());
    QCOMPARE(got, reason);
}

void TestAgentParts::editSurface_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QStringList>("left");
    const QStringList all{"Write", "StrReplace", "ApplyPatch", "EditNotebook", "PiWrite", "Read"};
    // The provider prefix and the case of the model name are ignored. This family keeps ApplyPatch
    // and loses Write, StrReplace and PiWrite.
    QTest::newRow("gpt5 with provider prefix") << "openai/GPT5-mini" << QStringList{"ApplyPatch", "EditNotebook", "Read"};
    QTest::newRow("gpt_5 underscore") << "gpt_5" << QStringList{"ApplyPatch", "EditNotebook", "Read"};
    // The reverse choice: only ApplyPatch goes. The last row gives an empty model name the same
    // list.
    QTest::newRow("other family") << "claude-x" << QStringList{"Write", "StrReplace", "EditNotebook", "PiWrite", "Read"};
    // This family loses EditNotebook in addition to ApplyPatch.
    QTest::newRow("gemini-3") << "gemini-3-pro" << QStringList{"Write", "StrReplace", "PiWrite", "Read"};
    QTest::newRow("empty model") << "" << QStringList{"Write", "StrReplace", "EditNotebook", "PiWrite", "Read"};
}

void TestAgentParts::editSurface()
{
    QFETCH(QString, model);
    QFETCH(QStringList, left);
    const QStringList all{"Write", "StrReplace", "ApplyPatch", "EditNotebook", "PiWrite", "Read"};
    QCOMPARE(RivodeEditSurface::applyToAllowlist(all, model), left);
    // Equivalent means the same name in any case, and of the whole name. Both spellings of Write
    // go, while Writes stays.
    QStringList twice{"Write", "write", "Writes"};
    RivodeEditSurface::removeEquivalent(&twice, QStringLiteral("Write"));
    QCOMPARE(twice, QStringList{"Writes"});
}

void TestAgentParts::overflowDetection_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("overflow");
    QTest::newRow("prompt too long any case") << "" << "PROMPT IS TOO LONG for model" << true;
    QTest::newRow("code context_length") << "context_length_exceeded" << "" << true;
    // The message speaks of the output limit, and shortening the input would not help there. It
    // therefore overrules a code that looks like an input overflow.
    QTest::newRow("output token beats code") << "context_length" << "Output Token limit" << false;
    QTest::newRow("request too large") << "x" << "request too large" << true;
    QTest::newRow("plain failure") << "model_error" << "boom" << false;
}

void TestAgentParts::overflowDetection()
{
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(bool, overflow);
    QCOMPARE(AgentEngine::isLikelyInputTokenOverflow(code, message), overflow);
}

void TestAgentParts::windowFromUsage_data()
{
    QTest::addColumn<QByteArray>("usage");
    QTest::addColumn<int>("window");
    // No usable figure in the usage data gives the default of 200,000.
    QTest::newRow("empty") << QByteArray("{}") << 200000;
    // A figure of 4,096 is too small to be believed and is passed over for the next key.
    QTest::newRow("small first, large later") << QByteArray(R"({"context_window":4096,"max_input_tokens":120000})")
                                              << 120000;
    QTest::newRow("only small") << QByteArray(R"({"context_window":4096})") << 200000;
    // The keys are tried in a fixed order and the first believable figure wins, so 9,000 is taken
    // although 50,000 is also present.
    QTest::newRow("first qualifying wins") << QByteArray(R"({"context_window_tokens":9000,"window_tokens":50000})")
                                           << 9000;
}

void TestAgentParts::windowFromUsage()
{
    QFETCH(QByteArray, usage);
    QFETCH(int, window);
    QCOMPARE(AgentEngine::contextWindowTokensFromUsage(QJsonDocument::fromJson(usage).object()), window);
}

void TestAgentParts::tokenEstimate()
{
    // Four characters make one token, rounded up, so 1 and 4 characters give 1 and 5 give 2. The
    // role adds nothing.
    QCOMPARE(AgentEngine::estimateTokens({msg("user", "a")}), 1);
    QCOMPARE(AgentEngine::estimateTokens({msg("user", "abcd")}), 1);
    QCOMPARE(AgentEngine::estimateTokens({msg("user", "abcde")}), 2);
    ModelMessage withCall = msg("assistant", "");
    withCall.toolCalls.append(ModelToolCall{QStringLiteral("id-not-counted"), QStringLiteral("Read"),
                                            QJsonObject{{QStringLiteral("p"), 1}}});
    // The name Read counts 4 and the compact arguments {"p":1} count 7. The call id is left out.
    QCOMPARE(AgentEngine::estimateMessagesChars({withCall}), qint64(4 + 7));
}

void TestAgentParts::recentTailKeepsToolGroups()
{
    const QList<ModelMessage> list{msg("system", "s"), msg("user", "u"), assistantWithCalls(2), msg("tool", "t1"),
                                   msg("tool", "t2"), msg("assistant", "done")};
    // The last two messages would be t2 and done, which would leave a result without its call. The
    // cut moves back to the assistant message with both calls, so four messages remain.
    const QList<ModelMessage> tail = AgentEngine::takeRecentPreservingToolGroups(list, 2);
    QCOMPARE(tail.size(), 4);
    QCOMPARE(tail.first().toolCalls.size(), 2);
    // A limit of zero means no limit, not an empty list.
    QCOMPARE(AgentEngine::takeRecentPreservingToolGroups(list, 0).size(), list.size());
}

void TestAgentParts::summaryReplacesOlderSummary()
{
    QList<ModelMessage> list{msg("system", "s"), msg("user", "a"), msg("assistant", "b"), msg("user", "c")};
    // A summary of blanks changes nothing, so a failed summary cannot wipe the conversation.
    QCOMPARE(AgentEngine::applySummaryToMessages(list, QStringLiteral("  "), 2).size(), list.size());
    // Even with none to keep, three messages remain: the system message, the summary in second
    // place and one more.
    list = AgentEngine::applySummaryToMessages(list, QStringLiteral("first"), 0);
    QCOMPARE(list.size(), 3);
    QCOMPARE(list.at(1).content, QStringLiteral("[Previous conversation summary]:\nfirst"));
    // The new summary must take the old one's place. The limit of 8 is larger than the list, so
    // the old summary would survive if it were treated as an ordinary message.
    list = AgentEngine::applySummaryToMessages(list, QStringLiteral("second"), 8);
    int summaries = 0;
    for (const ModelMessage &m : list)
        summaries += AgentEngine::isPersistedSummaryMessage(m) ? 1 : 0;
    QCOMPARE(summaries, 1);
    QVERIFY(list.at(1).content.endsWith(QLatin1String("second")));
}

void TestAgentParts::shrinkCutsToolOutputInPasses()
{
    QList<ModelMessage> two{msg("user", QString(100, 'u')), msg("tool", QString(20000, 'x'))};
    // 2,100 tokens are 8,400 characters. The first pass cuts the output to 8,000 plus a
    // 35-character marker, which with the 100 others makes 8,135 and fits, so no second pass runs.
    AgentEngine::shrinkMessagesToTokenBudget(two, 2100, true);
    QCOMPARE(two.size(), 2);
    const QString marker1 = QStringLiteral("\n[... truncated, 20000 total chars]");
    QCOMPARE(two.at(1).content, QString(8000, 'x') + marker1);

    QList<ModelMessage> again{msg("user", "u"), msg("tool", QString(20000, 'x'))};
    // 1,100 tokens are 4,400 characters, so 8,035 is still too much and the second pass cuts to
    // 4,000. It works on text that is already cut, so its marker names 8,035 and not 20,000 as the
    // total.
    AgentEngine::shrinkMessagesToTokenBudget(again, 1100, false);
    QCOMPARE(again.at(1).content,
             QString(4000, 'x') + QStringLiteral("\n[... truncated, %1 total chars]").arg(8000 + marker1.size()));
}

void TestAgentParts::shrinkDropsAfterSummary()
{
    // The tool output alone is about 1,000 tokens against a budget of 200, so whole messages have
    // to go.
    QList<ModelMessage> list{msg("system", "s"), msg("user", "[Previous conversation summary]:\nold"),
                             assistantWithCalls(1), msg("tool", QString(4000, 'r')), msg("user", QString(400, 'q')),
                             msg("user", "last")};
    AgentEngine::shrinkMessagesToTokenBudget(list, 200, true);
    // Dropping starts behind the system message and the summary, since the summary stands for
    // everything dropped before it. The newest message stays as well.
    QVERIFY(AgentEngine::isPersistedSummaryMessage(list.at(1)));
    QCOMPARE(list.last().content, QStringLiteral("last"));
    // The call and its result have to leave together. A result left alone would answer a call that
    // is no longer in the list.
    for (const ModelMessage &m : list)
        QVERIFY(m.role != QLatin1String("tool"));
}

void TestAgentParts::packBudget_data()
{
    QTest::addColumn<int>("window");
    QTest::addColumn<int>("reserved");
    QTest::addColumn<int>("budget");
    // The expected budgets agree with 85 percent of the window less the reserve: 170,000 - 10,000
    // = 160,000. The last row has no window and comes out as for 200,000.
    QTest::newRow("default window with reserve") << 200000 << 10000 << 160000;
    // The reserve is larger than the window, so the floor of 1,024 applies and not a negative
    // budget.
    QTest::newRow("tiny window floors at 1024") << 1000 << 5000 << 1024;
    QTest::newRow("no window") << 0 << 0 << 170000;
}

void TestAgentParts::packBudget()
{
    QFETCH(int, window);
    QFETCH(int, reserved);
    QFETCH(int, budget);
    // A tool output just over the budget is cut; one at the budget is not.
    const int chars = budget * 4;
    // With the one-character user message this is 4 * budget - 3 characters, which rounds up to
    // exactly the budget and must not be cut.
    QList<ModelMessage> fits{msg("user", "u"), msg("tool", QString(chars - 4, 'x'))};
    QCOMPARE(AgentEngine::packHistoryForModel(fits, QString(), window, 8, reserved).at(1).content.size(), chars - 4);
    // At the floor the budget is 4,096 characters and 9,000 are used. For the large budgets it is
    // 8 characters over. Either way the result must be shorter than the budget.
    QList<ModelMessage> over{msg("user", "u"), msg("tool", QString(qMax(chars + 8, 9000), 'x'))};
    QVERIFY(AgentEngine::packHistoryForModel(over, QString(), window, 8, reserved).at(1).content.size() < chars);
}

void TestAgentParts::packLargeHistory()
{
    QList<ModelMessage> history;
    // Every third turn is a call with its result, so the 10,000 rounds make 13,333 messages. The
    // last round is a plain assistant message.
    for (int i = 0; i < 10000; ++i) {
        if (i % 3 == 2) {
            history.append(assistantWithCalls(1));
            history.append(msg("tool", QString(600, 'o')));
        } else {
            history.append(msg(i % 2 ? "assistant" : "user", QStringLiteral("turn %1 ").arg(i) + QString(200, 'w')));
        }
    }
    // Without a summary old turns stay; only tool outputs are cut.
    const QList<ModelMessage> noSummary = AgentEngine::packHistoryForModel(history, QString(), 20000, 8, 0);
    QCOMPARE(noSummary.size(), history.size());

    // With a summary the old turns may go, since the recap stands for them.
    const QList<ModelMessage> packed = AgentEngine::packHistoryForModel(history, QStringLiteral("recap"), 200000, 8, 1000);
    QVERIFY(AgentEngine::isPersistedSummaryMessage(packed.first()));
    // The summary, the 8 recent messages and at most one more, for the assistant message that is
    // kept so that a tool result does not stand alone.
    QVERIFY(packed.size() <= 1 + 8 + 1);
    QCOMPARE(packed.last().content, history.last().content);

    QList<ModelMessage> withSystem = history;
    withSystem.prepend(msg("system", "sys"));
    QList<ModelMessage> dropped = withSystem;
    AgentEngine::shrinkMessagesToTokenBudget(dropped, 30000, true);
    // At this size shortening tool outputs is not enough, so turns are dropped from the old end
    // until the estimate fits.
    QVERIFY(AgentEngine::estimateTokens(dropped) <= 30000);
    QCOMPARE(dropped.first().role, QStringLiteral("system"));
    QCOMPARE(dropped.last().content, withSystem.last().content);
    // Right after the system message a tool result would have lost its call, so the cut must not
    // fall between the two.
    QVERIFY(dropped.at(1).role != QLatin1String("tool"));
}

void TestAgentParts::historyRowsToMessages()
{
    auto row = [](const QString &role, const QString &content, const QJsonObject &extra = {}) {
        ChatHistoryMessage m;
        m.role = role;
        m.content = content;
        m.extra = extra;
        return m;
    };
    // The stored record of one finished tool call. The _task_id among its arguments is internal
    // and must not reach the model.
    const QJsonObject payload{{QStringLiteral("tool_call_id"), QStringLiteral("c1")},
                              {QStringLiteral("tool"), QStringLiteral("Read")},
                              {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("path"), QStringLiteral("a")},
                                                                        {QStringLiteral("_task_id"), QStringLiteral("t")}}},
                              {QStringLiteral("ok"), true},
                              {QStringLiteral("data"), QJsonObject{{QStringLiteral("content"), QStringLiteral("file")}}}};
    // Eight rows become five messages. The system row, the cancelled marker, the early tool row
    // and the current prompt fall away, and the one real tool row becomes two messages.
    const QList<ChatHistoryMessage> rows{
        row("system", "ignored"),
        row("user", "first question"),
        row("user", "with model", {{QStringLiteral("model_content"), QStringLiteral("<user_query>\nM\n</user_query>")}}),
        row("assistant", "(cancelled)"),
        row("tool", "Read", {{QStringLiteral("payload"), payload}}),
        row("tool", "early", {{QStringLiteral("payload"), QJsonObject{{QStringLiteral("ui_early"), true}}}}),
        row("agent", "answer"),
        row("user", "current prompt"),
    };
    // The prompt is passed separately so that the last user row with the same text is left out.
    // Otherwise the model would read it twice.
    const QList<ModelMessage> out = AgentEngine::historyToModelMessages(rows, QStringLiteral("current prompt"));
    QCOMPARE(out.size(), 5);
    QCOMPARE(out.at(0).content, QStringLiteral("<user_query>\nfirst question\n</user_query>"));
    // A stored model_content is used as it is and is not wrapped a second time, unlike the plain
    // text in the row before.
    QCOMPARE(out.at(1).content, QStringLiteral("<user_query>\nM\n</user_query>"));
    QCOMPARE(out.at(2).role, QStringLiteral("assistant"));
    // Rebuilt from the tool row's payload: the assistant message with the call comes first and the
    // result follows with the same call id.
    QCOMPARE(out.at(2).toolCalls.size(), 1);
    QVERIFY(!out.at(2).toolCalls.first().arguments.contains(QStringLiteral("_task_id")));
    QCOMPARE(out.at(3).role, QStringLiteral("tool"));
    QCOMPARE(out.at(3).toolCallId, QStringLiteral("c1"));
    QCOMPARE(out.at(4).content, QStringLiteral("answer"));
}

void TestAgentParts::modeStoreRecords()
{
    // The store is shared by the whole process, so the root set here is cleared at the end, before
    // the temporary folder is gone.
    AgentModeStore *store = AgentModeStore::instance();
    QTemporaryDir root;
    store->setWorkspaceRoot(root.path());
    QCOMPARE(AgentModeStore::modeSwitchReminder(QStringLiteral("chat")).size(), 138);
    QVERIFY(AgentModeStore::modeSwitchReminder(QStringLiteral("chat")).contains(QLatin1String("now in chat mode.")));
    // The id is trimmed and each run of other characters becomes one dash, so a slash in it cannot
    // lead into another folder. The two question marks give a single dash.
    QCOMPARE(store->debugLogPath(QStringLiteral(" a/b c?? ")),
             QDir(root.path()).filePath(QStringLiteral(".vorlex/debug/session-a-b-c-.log")));
    // A blank id falls back to the word session, which then appears twice in the name.
    QVERIFY(store->debugLogPath(QStringLiteral("  ")).endsWith(QLatin1String("/session-session.log")));

    const QString id = QStringLiteral("conv-touch");
    // The lower-case tool name records nothing, while StrReplace with an absolute path below the
    // root is recorded relative to it.
    store->noteFileTouchFromTool(id, QStringLiteral("write"), {{QStringLiteral("path"), QStringLiteral("x")}}, {});
    QVERIFY(store->filesTouched(id).isEmpty());
    store->noteFileTouchFromTool(id, QStringLiteral("StrReplace"),
                                 {{QStringLiteral("path"), root.path() + QStringLiteral("/src/a.cpp")}}, {});
    QCOMPARE(store->filesTouched(id).first().toObject().value(QStringLiteral("path")).toString(), QStringLiteral("src/a.cpp"));
    // Runs into the limit of 80 entries. With src/a.cpp, f0 to f79 and /f5 there are 82 touches,
    // so the two oldest go and f1 is first.
    for (int i = 0; i < 80; ++i)
        store->noteFileTouch(id, QStringLiteral("f%1").arg(i), QStringLiteral("ApplyPatch"));
    // Outside the workspace: a new entry of its own, not the workspace file f5.
    store->noteFileTouch(id, QStringLiteral("/f5"), QStringLiteral("delete"));
    const QJsonArray touched = store->filesTouched(id);
    QCOMPARE(touched.size(), 80);
    QCOMPARE(touched.first().toObject().value(QStringLiteral("path")).toString(), QStringLiteral("f1"));
    QCOMPARE(touched.at(4).toObject().value(QStringLiteral("path")).toString(), QStringLiteral("f5"));
    // The entry outside the root keeps its absolute path and its own operation. That f5 still
    // stands at index 4 shows the two were not merged.
    QCOMPARE(touched.last().toObject(), (QJsonObject{{QStringLiteral("path"), QStringLiteral("/f5")},
                                                     {QStringLiteral("op"), QStringLiteral("delete")}}));
    store->setWorkspaceRoot(QString());
}

void TestAgentParts::incrementalThinkingReminder_data()
{
    QTest::addColumn<QString>("prose");
    QTest::addColumn<bool>("persian");
    // Eight letters are compared with seven because the rule changes between them. With 8, the
    // share of all letters decides: 8 of 25 is enough and 8 of 26 is not. With 7, they must
    // outnumber the Latin ones, so 6 pass and 7 do not.
    const QString arabic8 = QString(8, QChar(0x0641));
    const QString arabic7 = QString(7, QChar(0x0641));
    QTest::newRow("english prose") << QStringLiteral("fix the build please") << false;
    QTest::newRow("empty text") << QString() << false;
    // No letters of either kind, which must come out as English without a division by zero.
    QTest::newRow("digits and punctuation only") << QStringLiteral("12 + 3 = 15?") << false;
    QTest::newRow("8 arabic, 16 latin") << arabic8 + QString(16, QLatin1Char('a')) << true;
    QTest::newRow("8 arabic, 17 latin") << arabic8 + QString(17, QLatin1Char('a')) << true;
    QTest::newRow("8 arabic, 18 latin") << arabic8 + QString(18, QLatin1Char('a')) << false;
    QTest::newRow("7 arabic, 7 latin") << arabic7 + QString(7, QLatin1Char('a')) << false;
    QTest::newRow("7 arabic, 6 latin") << arabic7 + QString(6, QLatin1Char('a')) << true;
    // Letters from the presentation forms block count as well, although they lie outside the basic
    // Arabic range.
    QTest::newRow("persian presentation forms") << QString(3, QChar(0xFB8A)) << true;
    // Only plain Latin letters are counted, so the three accented ones do not outweigh the single
    // Arabic one.
    QTest::newRow("accented latin does not count") << QStringLiteral("\u00e9\u00e9\u00e9") + QChar(0x0641) << true;
}

void TestAgentParts::incrementalThinkingReminder()
{
    QFETCH(QString, prose);
    QFETCH(bool, persian);
    const QString marker = SystemPromptAssembler::incrementalThinkingMarker();
    const QString text = SystemPromptAssembler::incrementalThinkingReminder(prose, 12);
    // The marker sits alone on the line after the opening tag, so the engine
    // can find and replace an earlier reminder by the marker alone.
    QVERIFY(text.startsWith(QStringLiteral("<system_reminder>\n") + marker + QLatin1Char('\n')));
    QVERIFY(text.endsWith(QStringLiteral("</system_reminder>")));
    // A second marker would make the search for an earlier reminder ambiguous.
    QCOMPARE(text.count(marker), 1);
    // Both placeholders have to be filled in either language.
    QVERIFY(!text.contains(QLatin1String("%1")) && !text.contains(QLatin1String("%2")));
    if (persian) {
        // The step number is written in Western digits in the Persian text too.
        QVERIFY(text.contains(QStringLiteral("(\u06af\u0627\u0645 12)")));
        // The fixed text loses two placeholders of 2 characters each and gains the marker and the
        // 2 digits of 12. The English branch adds up the same way, so a change to either text
        // means a new number here.
        QCOMPARE(text.size(), 897 - 4 + marker.size() + 2);
    } else {
        QVERIFY(text.contains(QStringLiteral("Continue this turn (step 12)")));
        QCOMPARE(text.size(), 982 - 4 + marker.size() + 2);
    }
}

// The moc include below it is needed because the class with Q_OBJECT is declared in a source file
// and not in a header.
VORLEX_TEST_MAIN(TestAgentParts)
#include "tst_agentparts.moc"
