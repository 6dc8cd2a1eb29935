// The running turn as the page shows and stores it: the streamed thinking and
// answer text cut into stored segments, the tool rows, the tally of what the
// turn did, the working status, and the end of the turn.

#include "ui/chat/chatpage.h"

#include "core/account/entitlementstore.h"
#include "core/agent/texttoolcalls.h"
#include "core/chat/agentmodestore.h"
#include "core/lsp/lspmanager.h"
#include "core/settings/appsettings.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/toolarguments.h"
#include "core/tools/toolresulttext.h"
#include "ui/chat/contextusagering.h"
#include "ui/transcript/chaterrormessages.h"
#include "ui/transcript/chattoolviewmodel.h"
#include "ui/transcript/chattranscriptview.h"

#include <QDateTime>
#include <QJsonArray>
#include <QLabel>
#include <QRegularExpression>
#include <QTimer>

namespace {

// Wall-clock milliseconds, on the same scale as the started_at_ms that events carry; the two are
// subtracted from each other in the countdown.
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

qint64 msOf(const QJsonValue &value)
{
    // JSON numbers are doubles, and a time in milliseconds since the epoch is far beyond a 32-bit
    // int, so toInt would not return it. A missing or non-numeric value gives 0, which callers
    // treat as not set.
    return qint64(value.toDouble());
}

// The edits whose file the turn lists, reviews and may open. A notebook edit
// names its notebook under its own key and is left out.
bool changesFiles(const QString &tool)
{
    const ChatToolView::Family family = ChatToolView::familyOf(tool);
    return family == ChatToolView::Family::Delete
           || (family == ChatToolView::Family::Edit
               && tool.compare(QLatin1String("EditNotebook"), Qt::CaseInsensitive) != 0);
}

// The order of the list is the order of preference. An empty result means that no key held a
// value.
QString firstNonEmpty(std::initializer_list<QString> values)
{
    for (const QString &value : values) {
        if (!value.isEmpty())
            return value;
    }
    return {};
}

// A string element, or an object's "path" (else its fallback key).
QString pathOf(const QJsonValue &value, const char *fallback = nullptr)
{
    if (value.isString())
        return value.toString();
    const QJsonObject object = value.toObject();
    QString path = object.value(QStringLiteral("path")).toString();
    if (path.isEmpty() && fallback)
        path = object.value(QLatin1String(fallback)).toString();
    return path;
}

} // namespace

// --- the tally ---

void ChatPage::resetTurnActivity()
{
    // Clears the counts, the reasoning and the list of stored segments together. A leftover count
    // would show up in the next summary, and a leftover segment would make the next turn's equal
    // text look already stored.
    m_exploredPaths.clear();
    m_editedPaths.clear();
    m_activityKind.clear();
    m_turnReasoningText.clear();
    m_turnReasoningKept.clear();
    m_persistedAssistantSegments.clear();
    m_searchCount = 0;
    m_searchedFilesTotal = 0;
    m_editsApplied = 0;
    m_editsFailed = 0;
    m_shellCommandCount = 0;
    m_pendingToolCalls = 0;
    m_toolActivitySeen = false;
    m_summarizing = false;
    // Zero in these two fields means that no timed wait is running, so no countdown is shown.
    m_waitDurationMs = 0;
    m_waitStartedMs = 0;
}

// Runs twice for an ordinary call, once when it is planned and once with its result, so each
// family chooses which of the two it counts. m_activityKind is set for both and selects the words
// showWorkingStatus uses while a call is pending.
void ChatPage::noteTurnActivity(const QString &tool, const QJsonObject &payload, bool isResult)
{
    const QJsonObject args = payload.value(QStringLiteral("arguments")).toObject();
    const QJsonObject data = payload.value(QStringLiteral("data")).toObject();
    if (tool.isEmpty())
        return;
    using ChatToolView::Family;
    const Family family = ChatToolView::familyOf(tool);
    if (family == Family::Explore) {
        m_activityKind = QStringLiteral("explore");
        // Tools name their target under different keys. The arguments win over the result's data,
        // so the planned call and its result normally insert the same path, and the set counts it
        // once.
        const QString path = firstNonEmpty({args.value(QStringLiteral("path")).toString(),
                                            args.value(QStringLiteral("target_directory")).toString(),
                                            args.value(QStringLiteral("file_path")).toString(),
                                            data.value(QStringLiteral("path")).toString()});
        if (!path.isEmpty()) {
            m_exploredPaths.insert(path);
        } else if (isResult) {
            // Reached when neither the arguments nor the data named a path: the files the result
            // lists are then counted instead.
            for (const QJsonValue &file : data.value(QStringLiteral("files")).toArray()) {
                if (const QString p = pathOf(file); !p.isEmpty())
                    m_exploredPaths.insert(p);
            }
            for (const QJsonValue &match : data.value(QStringLiteral("matches")).toArray()) {
                if (const QString p = match.toObject().value(QStringLiteral("path")).toString(); !p.isEmpty())
                    m_exploredPaths.insert(p);
            }
        }
    } else if (family == Family::Search) {
        m_activityKind = QStringLiteral("search");
        // The search is counted when planned and its files when the result arrives; counting both
        // at the result would leave the status without a search while it runs.
        if (!isResult) {
            ++m_searchCount;
            return;
        }
        // A set, because one file can occur under several keys and in many matches: a.cpp once in
        // files and twice in matches counts as 1.
        QSet<QString> paths;
        for (const QJsonValue &file : data.value(QStringLiteral("files")).toArray())
            paths.insert(pathOf(file));
        for (const QJsonValue &match : data.value(QStringLiteral("matches")).toArray())
            paths.insert(match.toObject().value(QStringLiteral("path")).toString());
        for (const QJsonValue &chunk : data.value(QStringLiteral("chunks")).toArray())
            paths.insert(pathOf(chunk.toObject(), "file"));
        // Entries without a path were inserted as an empty string, which must not count as a file.
        paths.remove(QString());
        int count = int(paths.size());
        // With no paths listed, the result's own figure is used, first count and then total. The
        // number is added to a running sum over the turn's searches, unlike the explored paths,
        // which are kept as a set.
        if (count < 1)
            count = data.value(QStringLiteral("count")).toInt();
        if (count < 1)
            count = data.value(QStringLiteral("total")).toInt();
        if (count > 0)
            m_searchedFilesTotal += count;
    } else if (family == Family::Edit || family == Family::Delete) {
        m_activityKind = QStringLiteral("edit");
        if (!isResult)
            return;
        // A result without an ok field counts as a success. Edits and distinct paths are tallied
        // apart, so three edits in two files read as 3 edits and 2 files.
        if (payload.value(QStringLiteral("ok")).toBool(true)) {
            ++m_editsApplied;
            const QString path = firstNonEmpty({args.value(QStringLiteral("path")).toString(),
                                                data.value(QStringLiteral("path")).toString(),
                                                args.value(QStringLiteral("target_notebook")).toString()});
            if (!path.isEmpty())
                m_editedPaths.insert(path);
        } else {
            ++m_editsFailed;
        }
    } else if (family == Family::Shell) {
        m_activityKind = QStringLiteral("shell");
        // Counted once, when it ran: a refused or blocked command never
        // reports success, and an early result is followed by the final one.
        if (isResult && !payload.value(QStringLiteral("ui_early")).toBool()
            && payload.value(QStringLiteral("ok")).toBool(true))
            ++m_shellCommandCount;
    } else if (family == Family::Await) {
        m_activityKind = QStringLiteral("await");
    } else {
        m_activityKind = QStringLiteral("other");
    }
}

// Lists the files the turn changed, one entry per path. finishCompletedTurn uses the list for the
// file summary, the formatting and the review prompt.
void ChatPage::noteTurnFile(const QString &tool, const QJsonObject &payload)
{
    if (!changesFiles(tool))
        return;
    // A failed edit changed nothing: it is not listed, formatted, reviewed or opened.
    if (!payload.value(QStringLiteral("ok")).toBool(true))
        return;
    const QJsonObject args = payload.value(QStringLiteral("arguments")).toObject();
    QString path = args.value(QStringLiteral("path")).toString();
    // Patch calls carry their path inside the first patch. If there is no patches array, at(0)
    // yields an undefined value and the chain ends in an empty string, so the result's data is
    // tried next.
    if (path.isEmpty())
        path = args.value(QStringLiteral("patches")).toArray().at(0).toObject().value(QStringLiteral("path")).toString();
    if (path.isEmpty())
        path = payload.value(QStringLiteral("data")).toObject().value(QStringLiteral("path")).toString();
    if (path.isEmpty())
        return;
    // The first edit of a path keeps its entry and tool name. A later edit of the same file stops
    // here, so maybeOpenCanvasFile is not called for it again.
    for (const QJsonObject &event : std::as_const(m_turnFileEvents)) {
        if (event.value(QStringLiteral("path")).toString() == path)
            return;
    }
    m_turnFileEvents.append(QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("tool"), tool}});
    maybeOpenCanvasFile(path);
}

// Builds the words from the counts alone, so that a live row and a stored one read the same.
// Searched files replace the number of searches where known: 0 files and 3 searches speak of the
// searches, 5 files and 3 searches of the files. No counts give an empty string.
QString ChatPage::activitySummaryWords(const QJsonObject &counts)
{
    const auto count = [&counts](const char *name) { return counts.value(QLatin1String(name)).toInt(); };
    const int explored = count("explored");
    const int searchedFiles = count("searched_files");
    const int searches = count("searches");
    const int edits = count("edits");
    const int commands = count("commands");
    QStringList parts;
    if (explored > 0)
        parts << tr("Explored %n file(s)", nullptr, explored);
    if (searchedFiles > 0)
        parts << tr("Searched %n file(s)", nullptr, searchedFiles);
    else if (searches > 0)
        parts << tr("%n search(es)", nullptr, searches);
    // At least one file is named, since an edit can succeed without its path being known.
    if (edits > 0)
        parts << tr("%n edit(s)", nullptr, edits) + QStringLiteral(" · ")
                     + tr("%n file(s)", nullptr, qMax(1, count("edited_files")));
    if (counts.value(QLatin1String("edit_failed")).toBool())
        parts << tr("Edit attempted");
    if (commands > 0)
        parts << tr("Ran %n command(s)", nullptr, commands);
    return parts.join(QStringLiteral("  \u00B7  "));
}

void ChatPage::flushTurnActivitySummary()
{
    // The counts are the row's, stored beside its words: the words follow
    // the window's language, also when the conversation is reopened.
    const QJsonObject counts{
        {QStringLiteral("explored"), int(m_exploredPaths.size())},
        {QStringLiteral("searched_files"), m_searchedFilesTotal},
        {QStringLiteral("searches"), m_searchCount},
        {QStringLiteral("edits"), m_editsApplied},
        {QStringLiteral("edited_files"), m_editedPaths.isEmpty() ? 1 : int(m_editedPaths.size())},
        {QStringLiteral("edit_failed"), m_editsFailed > 0},
        {QStringLiteral("commands"), m_shellCommandCount},
    };
    const QString line = activitySummaryWords(counts);
    // A turn that used no counted tool gets no row and stores nothing.
    if (line.isEmpty())
        return;
    // The closure holds its own copy of the counts, so the row keeps its figures when the tallies
    // are reset for the next turn.
    m_transcript->appendActivitySummary([counts] { return activitySummaryWords(counts); });
    persistMessage(QStringLiteral("system"), line, m_activeTurnModel, m_activeTaskId,
                   QJsonObject{{QStringLiteral("say"), QStringLiteral("activity")}, {QStringLiteral("say_args"), counts}});
}

void ChatPage::showWorkingStatus()
{
    // Summarizing comes before the busy check and before the tool states, so no later event of the
    // turn can replace this line until m_summarizing is cleared.
    if (m_summarizing) {
        m_transcript->showAgentStatus([] { return tr("Summarizing chat context"); });
        refreshEmptyState();
        return;
    }
    // While answer text is streaming, the text itself shows progress and the status line is
    // hidden. When the page is idle there is nothing to report.
    if (!m_busy || m_assistantStreaming) {
        if (m_assistantStreaming)
            m_transcript->hideAgentStatus();
        return;
    }
    const qint64 now = nowMs();
    // Events that show progress refresh m_lastActivityMs. After 7999 ms without one the normal
    // words still stand; from 8000 ms on they say it is taking longer.
    const bool quiet = now - m_lastActivityMs < 8000;
    const bool waiting = m_waitDurationMs > 0 && m_waitStartedMs > 0;
    // Time still to wait: a 30000 ms wait that began 10000 ms ago leaves 20000. The value is fixed
    // for this call, so the countdown moves on when the method runs again.
    const qint64 left = m_waitDurationMs + m_waitStartedMs - now;
    // What the line says is kept as these facts: its words are made from
    // them in the window's language, again after a change of it.
    const bool retrying = m_retrying;
    const bool asking = !m_activeAskId.isEmpty();
    const int pending = m_pendingToolCalls;
    const bool toolSeen = m_toolActivitySeen;
    const QString kind = m_activityKind;
    // A planned call may not name a path yet, so the running text speaks of at least one file or
    // search instead of zero.
    const int explored = qMax(1, int(m_exploredPaths.size()));
    const int searchedFiles = m_searchedFilesTotal;
    const int searches = qMax(1, m_searchCount);
    // One successful edit is enough to stop the running line from speaking of a failed attempt.
    const bool editFailed = m_editsFailed > 0 && m_editsApplied == 0;
    const qint64 waitDuration = m_waitDurationMs;
    const qint64 waitStarted = m_waitStartedMs;
    // The order of the tests is the priority: retrying, then waiting for approval, then no call
    // pending, and only then the kind of tool at work. With no call pending, the words differ by
    // whether the turn has used a tool yet. The captures are copies, so drawing the line later
    // does not mix in newer state.
    const auto text = [=]() -> QString {
        const QString countdown = ChatTranscriptView::formatWaitingUp(left);
        if (retrying)
            return tr("Retrying");
        if (asking)
            return tr("Waiting for approval");
        if (pending <= 0 && toolSeen)
            return quiet ? tr("Planning next moves") : tr("Taking longer than usual");
        if (pending <= 0)
            return quiet ? tr("Thinking") : tr("Thinking is taking longer than usual");
        if (kind == QLatin1String("explore"))
            return tr("Explored %n file(s)", nullptr, explored);
        if (kind == QLatin1String("search"))
            return searchedFiles > 0 ? tr("Searched %n file(s)", nullptr, searchedFiles)
                                     : tr("%n search(es)", nullptr, searches);
        if (kind == QLatin1String("edit"))
            return editFailed ? tr("Edit attempted") : tr("Editing");
        if (kind == QLatin1String("shell"))
            return waiting ? countdown : tr("Running command");
        if (kind == QLatin1String("await"))
            return waiting ? countdown : tr("Waiting");
        if (waitDuration <= 0)
            return tr("Working");
        if (waitStarted <= 0)
            return tr("Waiting");
        return countdown;
    };
    // The status has one place at a time: the headline of a running thinking block, else the
    // separate line.
    if (m_transcript->isThinkingRunning()) {
        m_transcript->setThinkingHeadline(text);
        m_transcript->hideAgentStatus();
    } else {
        m_transcript->showAgentStatus(text);
    }
    // Waiting on the user the line says the same until the answer: nothing
    // ticks meanwhile, and the answer's own call starts it again.
    if (asking && !retrying)
        m_workingStatusTimer->stop();
    else if (!m_workingStatusTimer->isActive())
        m_workingStatusTimer->start();
    refreshEmptyState();
}

// --- the assistant stream ---

void ChatPage::beginAssistantStream()
{
    // Both buffers start empty, so a new segment does not carry over the text of the one before
    // the last tool call.
    m_assistantStreaming = true;
    m_assistantStreamText.clear();
    m_assistantStreamKept.clear();
    m_transcript->beginAssistantStream(tr("Agent"));
    refreshEmptyState();
}

void ChatPage::appendAssistantDelta(const QString &text, qsizetype cut)
{
    // Past its start a long answer reaches the transcript only when it ends,
    // its start and end with a marker between: each piece costs the window
    // what it keeps of it, whatever its size.
    const qsizetype shown = m_assistantStreamKept.append(text);
    m_assistantStreamKept.addCut(cut);
    // The buffer reports how much of the piece still belongs to the visible beginning. A piece of
    // 50 characters with 20 accepted sends its first 20 to the transcript; with none accepted the
    // transcript gets nothing.
    if (shown == text.size())
        m_transcript->appendAssistantDelta(text);
    else if (shown > 0)
        m_transcript->appendAssistantDelta(text.left(shown));
}

// Turns the streamed text into its final prose and closes the stream. Calling it with no stream
// open changes no text, which lets the failed and cancelled endings call it without asking first.
void ChatPage::endAssistantStream()
{
    if (m_assistantStreaming) {
        // Taken before the clear: the kept buffer, not the transcript, holds the text that is
        // finalized and stored.
        m_assistantStreamText = m_assistantStreamKept.text();
        m_assistantStreamKept.clear();
        // Tool calls and thinking that the model wrote as plain text are taken out here, so
        // neither the transcript nor the stored segment shows them as prose.
        const TextToolCalls::Extracted extracted = TextToolCalls::extract(m_assistantStreamText);
        // Thinking found in the text is used only if the turn has none yet; reasoning that arrived
        // as its own events is not overwritten.
        if (!extracted.thinking.trimmed().isEmpty() && m_turnReasoningText.trimmed().isEmpty())
            m_turnReasoningText = extracted.thinking;
        m_assistantStreamText = extracted.text;
        // A second copy that outlives m_assistantStreamText, which sealAssistantSegment clears.
        // finishCompletedTurn reads the closing prose from here.
        m_lastSegmentProse = extracted.text;
        m_transcript->finalizeAssistantStream(extracted.text);
        maybePresentReproductionSteps(extracted.text);
    }
    m_assistantStreaming = false;
}

// Stores one stretch of answer text and remembers it in m_persistedAssistantSegments. That list is
// how the end of the turn knows which parts of the final answer are stored already.
void ChatPage::persistAssistantSegment(const QString &text)
{
    QJsonObject extra{{QStringLiteral("assistant_segment"), true}};
    if (!m_turnReasoningText.trimmed().isEmpty())
        extra.insert(QStringLiteral("reasoning_content"), m_turnReasoningText);
    persistMessage(QStringLiteral("agent"), text, m_activeTurnModel, m_activeTaskId, extra);
    m_persistedAssistantSegments.append(text);
}

// Closes the text before a tool row. One answer is therefore stored as several segments with the
// tool results between them, in the order the reader saw them.
void ChatPage::sealAssistantSegment()
{
    m_transcript->finishThinking();
    if (m_assistantStreaming) {
        endAssistantStream();
        // Read after endAssistantStream, which has by now replaced the raw stream with the cleaned
        // prose. Blank prose, such as a stream that held nothing but a tool call written as text,
        // is not stored.
        const QString prose = m_assistantStreamText;
        if (!prose.trimmed().isEmpty() && !assistantSegmentAlreadyPersisted(prose.trimmed()))
            persistAssistantSegment(prose);
    }
    m_assistantStreamText.clear();
}

void ChatPage::appendToolCard(const QString &tool, const QJsonObject &payload, bool isResult)
{
    // Sealing comes first so that the text lands above the card, and is stored before the tool's
    // result.
    sealAssistantSegment();
    m_transcript->appendToolCard(tool, payload, isResult);
    refreshEmptyState();
}

bool ChatPage::assistantSegmentAlreadyPersisted(const QString &text) const
{
    const QString wanted = text.trimmed();
    // Blank text is reported as stored, so that callers store no empty message for it.
    if (wanted.isEmpty())
        return true;
    for (const QString &segment : m_persistedAssistantSegments) {
        if (segment.trimmed() == wanted)
            return true;
    }
    return false;
}

// Removes the stored segments from the front of the final answer, in order. With segments "A" and
// "B", the answer "A B C" shrinks to "B C" and then to "C". A segment that is not at the front is
// passed over, so an answer consisting of the last part alone, "C", comes back whole.
QString ChatPage::unpersistedAssistantTail(const QString &full) const
{
    QString rest = full;
    for (const QString &segment : m_persistedAssistantSegments) {
        const QString s = segment.trimmed();
        if (s.isEmpty())
            continue;
        const QString trimmed = rest.trimmed();
        if (trimmed.startsWith(s))
            rest = trimmed.mid(s.size());
    }
    return rest.trimmed();
}

void ChatPage::applyContextUsage(const QJsonObject &payload)
{
    if (!m_contextRing)
        return;
    const int max = payload.value(QStringLiteral("max_tokens")).toInt();
    const int est = payload.value(QStringLiteral("est_tokens")).toInt();
    // A percentage sent by the service wins over a computed one; 42 becomes the fraction 0.42. The
    // token figures are set only if at least one of them is known.
    if (payload.contains(QStringLiteral("percent"))) {
        m_contextRing->setFraction(payload.value(QStringLiteral("percent")).toDouble() / 100.0);
        if (max >= 1 || est >= 1)
            m_contextRing->setTokenStats(est, max < 1 ? 200000 : max);
    } else if (max < 1) {
        // Without a maximum no share can be computed, so the ring stays empty; the estimate is
        // still shown, against a fallback maximum.
        m_contextRing->setFraction(0);
        if (est >= 1)
            m_contextRing->setTokenStats(est, 200000);
    } else {
        // 50000 tokens of 200000 fill a quarter of the ring. The branch above has ruled out a zero
        // maximum, so the division is defined.
        m_contextRing->setFraction(double(est) / double(max));
        m_contextRing->setTokenStats(est, max);
    }
}

void ChatPage::appendMarkdownBlock(const QString &speaker, const QString &markdown)
{
    // The role is recognized by the translated speaker name, so a caller has to pass the same
    // tr("You") for a user bubble; any other name is drawn as the agent.
    m_transcript->appendBubble(speaker == tr("You") ? QStringLiteral("user") : QStringLiteral("agent"), speaker,
                               markdown);
    refreshEmptyState();
}

// --- the events of the own turn ---

void ChatPage::handleTurnEvent(const BusEvent &event)
{
    const QString &type = event.type;
    const QJsonObject &payload = event.payload;
    if (type == QLatin1String("agent.waiting_tool")) {
        onWaitingTool(payload);
        return;
    }
    if (type == QLatin1String("agent.subagent_progress")) {
        onSubagentProgress(payload);
        return;
    }
    if (type == QLatin1String("agent.thinking")) {
        const QString delta = payload.value(QStringLiteral("delta")).toString();
        if (delta.isEmpty())
            return;
        // New output shows that the retried turn is running, so the status stops saying that it is
        // retrying. The other progress events below do the same.
        m_retrying = false;
        m_lastActivityMs = nowMs();
        // Thinking the turn took from its text is kept first.
        if (m_turnReasoningKept.isEmpty() && !m_turnReasoningText.isEmpty())
            m_turnReasoningKept.append(m_turnReasoningText);
        // Read before the append, so that the notice below is added once, at the piece that
        // crosses the limit, and not with each later one.
        const bool wasPastHead = m_turnReasoningKept.pastHead();
        const qsizetype shown = m_turnReasoningKept.append(delta);
        m_turnReasoningKept.addCut(qsizetype(payload.value(QStringLiteral("cut_characters")).toDouble()));
        // Up to the limit the piece is simply appended to the turn's reasoning. Past it the text
        // is taken anew from the buffer, which keeps part of the thinking, so the reasoning stored
        // with messages stays shortened too.
        if (m_turnReasoningKept.pastHead())
            m_turnReasoningText = m_turnReasoningKept.text();
        else
            m_turnReasoningText += delta;
        if (shown > 0)
            m_transcript->appendThinkingDelta(shown == delta.size() ? delta : delta.left(shown));
        if (!wasPastHead && m_turnReasoningKept.pastHead())
            m_transcript->appendThinkingDelta(QLatin1Char('\n')
                                              + tr("[… the rest of the thinking is kept in part and not shown]"));
        showWorkingStatus();
        refreshEmptyState();
    } else if (type == QLatin1String("agent.token")) {
        const QString delta = payload.value(QStringLiteral("delta")).toString();
        if (delta.isEmpty())
            return;
        m_retrying = false;
        m_lastActivityMs = nowMs();
        // The first piece after a tool card, or at the start of the turn, opens a new stream;
        // sealing had closed the one before.
        if (!m_assistantStreaming)
            beginAssistantStream();
        appendAssistantDelta(delta, qsizetype(payload.value(QStringLiteral("cut_characters")).toDouble()));
    } else if (type == QLatin1String("agent.context_usage")) {
        applyContextUsage(payload);
    } else if (type == QLatin1String("agent.summarization")) {
        const QString phase = payload.value(QStringLiteral("phase")).toString();
        // Applied for any phase, before the phase is looked at, so the ring can follow the figures
        // sent with either the start or the end.
        applyContextUsage(payload);
        if (phase == QLatin1String("start")) {
            m_summarizing = true;
            m_lastActivityMs = nowMs();
            m_transcript->showAgentStatus([] { return tr("Summarizing chat context"); });
        } else if (phase == QLatin1String("applied") || phase == QLatin1String("failed")) {
            // Cleared before showWorkingStatus runs below, which would otherwise put the
            // summarizing line straight back.
            m_summarizing = false;
            m_transcript->hideAgentStatus();
            const bool applied = phase == QLatin1String("applied");
            m_transcript->appendActivitySummary(
                [applied] { return applied ? tr("Chat context summarized") : tr("Summarization stopped"); });
            showWorkingStatus();
        }
        refreshEmptyState();
    } else if (type == QLatin1String("agent.iteration")) {
        // From the second round on, the idle words change from thinking to planning the next
        // moves, even if no tool event was seen.
        if (payload.value(QStringLiteral("iteration")).toInt() > 1)
            m_toolActivitySeen = true;
        showWorkingStatus();
    } else if (type == QLatin1String("agent.interaction_update")) {
        const QString kind = payload.value(QStringLiteral("type")).toString();
        if (kind == QLatin1String("thinking_completed")) {
            m_transcript->finishThinking();
        } else if (kind == QLatin1String("heartbeat") || kind == QLatin1String("step_started")) {
            m_lastActivityMs = nowMs();
            showWorkingStatus();
        }
    } else if (type == QLatin1String("agent.await_waiting")) {
        m_waitDurationMs = msOf(payload.value(QStringLiteral("block_until_ms")));
        m_waitStartedMs = msOf(payload.value(QStringLiteral("started_at_ms")));
        // A wait without a start time is counted from now; a start of zero would switch the
        // countdown off.
        if (m_waitStartedMs < 1)
            m_waitStartedMs = nowMs();
        m_activityKind = QStringLiteral("await");
        showWorkingStatus();
    } else if (type == QLatin1String("agent.tool_partial")) {
        // A call whose arguments are still being written. The card is drawn from whatever can be
        // read out of the incomplete JSON and marked partial. The call is not counted as pending
        // and not tallied until agent.tool_planned arrives.
        m_toolActivitySeen = true;
        m_retrying = false;
        m_lastActivityMs = nowMs();
        const QString called = payload.value(QStringLiteral("tool")).toString();
        const ChatToolView::ShownCall shown = ChatToolView::shownCall(
            called, {{QStringLiteral("tool"), called},
                     {QStringLiteral("tool_call_id"), payload.value(QStringLiteral("tool_call_id")).toString()},
                     {QStringLiteral("arguments"),
                      PartialJson::extractToolArgs(payload.value(QStringLiteral("arguments_raw")).toString())},
                     {QStringLiteral("partial"), true}});
        appendToolCard(shown.name, shown.payload, false);
        showWorkingStatus();
    } else if (type == QLatin1String("agent.tool_planned")) {
        // Paired with the decrement at agent.tool_finished. While the count is above zero the
        // status speaks of the tool and not of thinking.
        ++m_pendingToolCalls;
        m_toolActivitySeen = true;
        m_retrying = false;
        m_lastActivityMs = nowMs();
        const ChatToolView::ShownCall shown =
            ChatToolView::shownCall(payload.value(QStringLiteral("tool")).toString(), payload);
        const QString &tool = shown.name;
        const qint64 block =
            msOf(shown.payload.value(QStringLiteral("arguments")).toObject().value(QStringLiteral("block_until_ms")));
        const bool isAwait = tool.compare(QLatin1String("Await"), Qt::CaseInsensitive) == 0;
        // Only a positive block time on Await or Shell starts a countdown here, beginning now. An
        // agent.await_waiting event later replaces both values with its own.
        if (block > 0 && (isAwait || tool.compare(QLatin1String("Shell"), Qt::CaseInsensitive) == 0)) {
            m_waitDurationMs = block;
            m_waitStartedMs = nowMs();
            m_activityKind = isAwait ? QStringLiteral("await") : QStringLiteral("shell");
        }
        noteTurnActivity(tool, shown.payload, false);
        appendToolCard(tool, shown.payload, false);
        showWorkingStatus();
    } else if (type == QLatin1String("agent.tool_finished")) {
        const QString errorCode = payload.value(QStringLiteral("error_code")).toString();
        // This result only says that the user has to be asked. The call is still open, so the
        // method returns before the pending count drops or a result is drawn or stored.
        if (errorCode == QLatin1String("permission_requires_ask")) {
            showWorkingStatus();
            return;
        }
        // Shown as the tool a dynamic call runs; stored as the call was made,
        // which is what the model reads back.
        const QString called = payload.value(QStringLiteral("tool")).toString();
        const ChatToolView::ShownCall shown = ChatToolView::shownCall(called, payload);
        const QString &tool = shown.name;
        const QString callId = payload.value(QStringLiteral("tool_call_id")).toString();
        const QJsonObject data = payload.value(QStringLiteral("data")).toObject();
        const bool early = payload.value(QStringLiteral("ui_early")).toBool();
        // Held at zero, so that a result without a counted plan, or a second result for one call,
        // cannot make the count negative.
        m_pendingToolCalls = qMax(0, m_pendingToolCalls - 1);
        m_retrying = false;
        m_lastActivityMs = nowMs();
        // A hidden result is taken off the transcript but still stored, marked hide_from_client,
        // because the conversation the model reads back needs the outcome of its call.
        if (ChatToolView::isHiddenResult(payload)) {
            m_transcript->hideClientHiddenToolCall(callId, tool);
            if (!early)
                persistMessage(QStringLiteral("tool"), toolFinishedPayloadContentForModel(payload), m_activeTurnModel,
                               m_activeTaskId,
                               {{QStringLiteral("tool"), called},
                                {QStringLiteral("payload"), payload},
                                {QStringLiteral("tool_call_id"), callId},
                                {QStringLiteral("hide_from_client"), true}});
            showWorkingStatus();
            return;
        }
        // The result ends the timed wait; a leftover duration would let the next command show the
        // old countdown.
        m_waitDurationMs = 0;
        m_waitStartedMs = 0;
        // Starting a task is handled entirely by taskStartStep; the card, the tallies and the
        // storing below are skipped for it.
        if (isTaskStartCall(tool, shown.payload)) {
            taskStartStep(shown.payload);
            return;
        }
        appendToolCard(tool, shown.payload, true);
        noteTurnFile(tool, shown.payload);
        noteTurnActivity(tool, shown.payload, true);
        if (tool == QLatin1String("Task"))
            taskResultStep(shown.payload);
        // Built after appendToolCard has handed the result to the transcript, so the merged
        // payload can join it with what the row already had from the planned call.
        QJsonObject extra{{QStringLiteral("tool"), called},
                          {QStringLiteral("payload"),
                           ChatToolView::madeCall(m_transcript->mergedToolPayload(callId, shown.payload))},
                          {QStringLiteral("tool_call_id"), callId}};
        if (!m_turnReasoningText.trimmed().isEmpty())
            extra.insert(QStringLiteral("reasoning_content"), m_turnReasoningText);
        // An early result updates the row and nothing is stored for it. The final result follows
        // and is stored, which leaves one message per call.
        if (!early)
            persistMessage(QStringLiteral("tool"), toolFinishedPayloadContentForModel(payload), m_activeTurnModel,
                           m_activeTaskId, extra);
        if (tool == QLatin1String("TodoWrite") || tool == QLatin1String("CreatePlan"))
            refreshTodoPanel();
        if (tool == QLatin1String("CreatePlan")) {
            const QString path = data.value(QStringLiteral("path")).toString();
            if (!path.isEmpty()) {
                m_latestPlanPath = path;
                // The plan's path is kept with the conversation as well as in the page, so it can
                // be found again by conversation id. Arming the strip comes before
                // refreshPlanPanel, which draws from this state.
                AgentModeStore::instance()->setLatestPlanPath(m_conversationId, path);
                m_planStripArmed = true;
            }
            refreshPlanPanel();
        }
        if (tool == QLatin1String("SwitchMode"))
            syncModeComboFromStore();
        // Comes last, so that the line reflects the lowered pending count and the new tallies.
        showWorkingStatus();
    }
}

// --- reproduction steps of Debug mode ---

void ChatPage::maybePresentReproductionSteps(const QString &text)
{
    // Runs on any finished answer text, so the mode test keeps other modes from treating such a
    // tag as steps.
    if (text.isEmpty() || currentModeId() != QLatin1String("debug"))
        return;
    // Matches across lines and stops at the first closing tag, so with two blocks in a text the
    // first is taken. The static keeps the pattern from being compiled for each answer.
    static const QRegularExpression block(QStringLiteral("<reproduction_steps>\\s*([\\s\\S]*?)\\s*</reproduction_steps>"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = block.match(text);
    if (!match.hasMatch())
        return;
    const QString body = match.captured(1).trimmed();
    if (body.isEmpty())
        return;
    // Strips the list marks the model wrote, as "1.", "2)" or "- ". A bullet needs a space behind
    // it, so a line starting with "-v" keeps its dash.
    static const QRegularExpression marker(QStringLiteral("^(?:\\d+[.)]\\s*|[-*\u2022]\\s+)"));
    QStringList steps;
    for (const QString &raw : body.split(QLatin1Char('\n'))) {
        QString line = raw.trimmed();
        if (!line.isEmpty())
            line.remove(marker);
        line = line.trimmed();
        if (!line.isEmpty())
            steps << line;
    }
    // Lines that are nothing but marks leave no step: a body of "1." ends up here and is shown as
    // it stands instead of being lost.
    if (steps.isEmpty())
        steps << body.simplified();
    QStringList numbered;
    // Numbers are given anew after blank lines were dropped, so "3) Open" followed by "- Save"
    // becomes "1. Open" and "2. Save".
    for (int i = 0; i < steps.size(); ++i)
        numbered << QStringLiteral("%1. %2").arg(i + 1).arg(steps.at(i));
    const QString joined = numbered.join(QLatin1Char('\n'));
    m_transcript->appendActivitySummary([] { return tr("Reproduction steps · run these and share the outcome"); });
    m_transcript->appendSystem(joined);
    m_debugStepsText = joined;
    refreshDebugPanel();
}

// --- the end of a turn ---

void ChatPage::onTaskUpdated()
{
    // The finishing methods clear m_activeTaskId, so a further update after the end of a turn
    // stops here and the turn is not finished twice.
    if (m_activeTaskId.isEmpty() || !m_services.tasks)
        return;
    const TaskActionResult found = m_services.tasks->getTask(m_activeTaskId);
    if (!found.ok)
        return;
    switch (found.task.status) {
    // A task still waiting or running has nothing to close; what it does meanwhile arrives through
    // handleTurnEvent.
    case TaskStatus::Queued:
    case TaskStatus::Running:
        return;
    case TaskStatus::Completed:
        finishCompletedTurn(found.task);
        return;
    case TaskStatus::Failed:
        finishFailedTurn(found.task);
        return;
    case TaskStatus::Cancelled:
        finishCancelledTurn();
        return;
    }
}

// Order matters here: the remaining text and the activity row are stored while the task id and
// model are still set, then the turn's state is cleared, and only then is the next prompt started.
void ChatPage::finishCompletedTurn(const TaskRecord &task)
{
    const QString finalText = task.result.value(QStringLiteral("final")).toString();
    QString text;
    if (m_assistantStreaming) {
        // Stored as the reader saw it: the tool calls and thinking written as text taken out.
        endAssistantStream();
        // endAssistantStream has already put this text into the transcript, so it only has to be
        // stored.
        text = m_lastSegmentProse;
    } else {
        // With no stream open, part of the final answer may already stand above the tool cards.
        // Only the part not yet stored is shown and stored.
        text = unpersistedAssistantTail(finalText);
        if (!text.isEmpty()) {
            appendMarkdownBlock(tr("Agent"), text);
            maybePresentReproductionSteps(text);
        }
    }
    if (!text.trimmed().isEmpty() && !assistantSegmentAlreadyPersisted(text))
        persistAssistantSegment(text);
    flushTurnActivitySummary();

    // Copies of the id and the file list, because both members are cleared below while the
    // summary, formatting and review still need them.
    const QString taskId = m_activeTaskId;
    const QList<QJsonObject> changed = m_turnFileEvents;
    if (!changed.isEmpty())
        m_transcript->appendTurnFileSummary(changed);
    m_turnFileEvents.clear();
    m_assistantStreamText.clear();
    m_persistedAssistantSegments.clear();
    setBusy(false);
    // The user's message is marked restorable only if the turn changed files; otherwise there is
    // nothing to go back to.
    if (!changed.isEmpty() && !taskId.isEmpty())
        m_transcript->markUserTaskRestorable(taskId, true);
    m_transcript->refreshCheckpointAffordances(m_conversationId);
    m_resumeOffered = false;
    m_retrying = false;
    m_activeTaskId.clear();
    m_activeTurnModel.clear();
    refreshTodoPanel();
    refreshCloudCatalog();

    if (AppSettings *settings = m_services.settings) {
        const QJsonObject usage = task.result.value(QStringLiteral("vorlex")).toObject();
        const bool hasRemaining = usage.contains(QStringLiteral("remaining_credits_estimate"));
        const double billable = usage.value(QStringLiteral("billable_credits")).toDouble();
        const double remaining = usage.value(QStringLiteral("remaining_credits_estimate")).toDouble();
        // A missing remainder is passed as -1, so that it is not mistaken for a balance of 0. The
        // billed amount alone is enough to make the call.
        if ((hasRemaining || usage.contains(QStringLiteral("billable_credits"))) && m_services.entitlements)
            m_services.entitlements->applyOptimisticRemaining(hasRemaining ? remaining : -1, billable);
        const QString display = settings->stringPref(QStringLiteral("usage_summary_display"));
        // "never" suppresses the line and "always" shows it even for a turn that cost nothing;
        // with any other setting it appears when credits were billed.
        if (display != QLatin1String("never") && (display == QLatin1String("always") || billable > 0))
            appendLine([billable, remaining] {
                return tr("Usage: %1 credits · remaining ~%2")
                    .arg(QString::number(billable, 'f', 3), QString::number(remaining, 'f', 1));
            });
        if (settings->boolPref(QStringLiteral("auto_format_on_agent_finish")) && m_services.lsp) {
            for (const QJsonObject &file : changed) {
                const QString path = file.value(QStringLiteral("path")).toString();
                // The empty callback means that the outcome of formatting is not reported, and the
                // end of the turn does not wait for it.
                if (!path.isEmpty())
                    m_services.lsp->requestFormatDocument(path, [](bool, const QString &) {});
            }
        }
        // A review that edits files queues no review of its own, or reviews would never end.
        if (settings->boolPref(QStringLiteral("auto_run_review_on_agent_finish")) && !changed.isEmpty()
            && !m_reviewTurn) {
            QStringList paths;
            for (const QJsonObject &file : changed)
                paths << file.value(QStringLiteral("path")).toString();
            // The three values go in through a single arg call. Chained calls would search the
            // text already inserted, so a path containing "%2" would be taken for a placeholder.
            const QString prompt =
                (QLatin1String(kReviewLead) + QStringLiteral("%1). Approach: %2. Include submodules: %3."))
                    .arg(paths.join(QStringLiteral(", ")), settings->stringPref(QStringLiteral("review_approach")),
                         settings->boolPref(QStringLiteral("include_submodules_in_review")) ? QStringLiteral("yes")
                                                                                             : QStringLiteral("no"));
            enqueueFollowUp(prompt, tr("Agent review"), false, QStringLiteral("agent_review"));
        }
        if (settings->boolPref(QStringLiteral("follow_up_suggestions")))
            appendLine([] { return tr("Follow-up: ask me to explain the diff, write tests, or commit the changes."); });
    }
    // Last, once the page is idle and the old turn's fields are cleared, so the next prompt does
    // not inherit them. A review queued just above is in the queue by now.
    drainQueuedPrompt();
}

void ChatPage::finishFailedTurn(const TaskRecord &task)
{
    const QString message = task.error;
    // The failure code may be under either of two keys; error_code wins. It decides between a
    // retry, an error row and a silent end.
    QString code = task.result.value(QStringLiteral("error_code")).toString();
    if (code.isEmpty())
        code = task.result.value(QStringLiteral("code")).toString();
    endAssistantStream();
    m_persistedAssistantSegments.clear();
    // Runs while the task id and model are still set, since the stopped tool rows are stored under
    // them.
    endRunningToolRows();
    // One automatic retry at most, only for errors judged retryable, and only if there is a prompt
    // to send again.
    if (m_autoRetryCount < 1 && isRetryableError(code, message) && !m_lastPrompt.isEmpty()) {
        ++m_autoRetryCount;
        m_retrying = true;
        // Saved because the page is made idle and its task id cleared before the retry. If the
        // retry does not start, the failure message below must still be stored under the failed
        // task and its model.
        const QString failedTaskId = m_activeTaskId;
        const QString failedModel = m_activeTurnModel;
        setBusy(false);
        m_activeTaskId.clear();
        m_retrying = true;
        if (retryLastTurn())
            return;
        // The retry could not start: the failure is shown as any other.
        m_retrying = false;
        m_activeTaskId = failedTaskId;
        m_activeTurnModel = failedModel;
    }
    const QString text = ChatErrorMessages::format(code, message);
    // These two codes get no error row and no stored failure, and neither does an error without
    // words. Such a turn still ends properly in the lines after this block.
    if (!text.trimmed().isEmpty() && code != QLatin1String("permission_requires_ask")
        && code != QLatin1String("smart_mode_blocked")) {
        // The code and the service's words are kept; the row's words come
        // from the catalogue in use whenever it is drawn.
        m_transcript->showTurnError([code, message] { return ChatErrorMessages::format(code, message); },
                                    !m_lastPrompt.isEmpty());
        // The text is what the model reads, for instance "FAILED: timeout no answer" for code
        // "timeout" and message "no answer". The say fields keep the code and message apart, so
        // the row can be worded anew later.
        persistMessage(QStringLiteral("agent"),
                       QStringLiteral("FAILED: %1%2")
                           .arg(code.isEmpty() ? QString() : code + QLatin1Char(' '), message),
                       m_activeTurnModel, m_activeTaskId,
                       QJsonObject{{QStringLiteral("say"), QStringLiteral("failed")},
                                   {QStringLiteral("say_args"),
                                    QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}}});
        setBusy(false);
        m_retrying = false;
        m_resumeOffered = !m_lastPrompt.isEmpty();
        m_activeTaskId.clear();
        m_activeTurnModel.clear();
        // Running the same prompt again cannot help while the allowance is used up, so resuming is
        // not offered and the entitlements are fetched anew.
        if (code == QLatin1String("quota_exceeded") || code == QLatin1String("spend_limit")) {
            if (m_services.entitlements)
                m_services.entitlements->refresh(true);
            m_resumeOffered = false;
        }
        refreshCloudCatalog();
        refreshEmptyState();
        refreshChrome();
        drainAfterStoppedTurn();
        return;
    }
    // The quiet ending: the page becomes idle, offers to resume if there is a prompt, and goes on
    // to what is queued, without a row of its own.
    setBusy(false);
    m_retrying = false;
    m_resumeOffered = !m_lastPrompt.isEmpty();
    m_activeTaskId.clear();
    refreshEmptyState();
    refreshChrome();
    drainAfterStoppedTurn();
}

void ChatPage::endRunningToolRows()
{
    // Tools still running when a turn fails or is cancelled get no result event, so the transcript
    // closes their rows and hands back the payloads. They are stored like finished results, in the
    // form in which the call was made.
    for (const QJsonObject &shown : m_transcript->stopRunningTools()) {
        const QJsonObject made = ChatToolView::madeCall(shown);
        persistMessage(QStringLiteral("tool"), toolFinishedPayloadContentForModel(made), m_activeTurnModel,
                       m_activeTaskId,
                       {{QStringLiteral("tool"), made.value(QStringLiteral("tool")).toString()},
                        {QStringLiteral("payload"), made},
                        {QStringLiteral("tool_call_id"), made.value(QStringLiteral("tool_call_id")).toString()}});
    }
}

void ChatPage::finishCancelledTurn()
{
    // Whatever had been streamed is finalized in the transcript first, so that the stopped line
    // appears below it.
    endAssistantStream();
    m_persistedAssistantSegments.clear();
    endRunningToolRows();
    // One code serves the line shown now and the say field stored with the message, so both lead
    // to the same words.
    const QString stopped = QStringLiteral("stopped");
    appendLine(spokenWords(stopped, {}));
    // The model reads "(cancelled)"; the row is drawn again from its code.
    persistMessage(QStringLiteral("agent"), QStringLiteral("(cancelled)"), m_activeTurnModel, m_activeTaskId,
                   QJsonObject{{QStringLiteral("say"), stopped}});
    setBusy(false);
    // Offered here without looking at the last prompt or at an error code, unlike after a failure.
    m_resumeOffered = true;
    m_activeTaskId.clear();
    m_activeTurnModel.clear();
    refreshChrome();
    drainAfterStoppedTurn();
}
