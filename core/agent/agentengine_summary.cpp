/*
 * Shortens a long run's message history by asking the model for a summary and putting it in place
 * of the older messages. maybeStartBackgroundSummarization weighs the token estimate against the
 * context window, renders the older messages as a transcript and sends it with the fixed prompts.
 * The answer arrives later in onSummarizeResponse, which finds the run again by task id, applies
 * and stores the summary or counts a failure, and schedules the next tick. Counters on RunState
 * carry the decision from call to call, and the summarizing flag keeps a second request from
 * starting while one is open.
 */
#include "core/agent/agentengine.h"

#include "core/chat/conversationstore.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>

namespace {

// Ceiling for the whole transcript, counted in QString characters, not tokens. It is soft: the
// user's queries are kept even past it.
constexpr qint64 kTranscriptCharLimit = 3200000;
// Cap for one tool result or for the JSON arguments of one call. Ordinary message text and
// reasoning are not cut by it.
constexpr qsizetype kMessageTextLimit = 100000;
constexpr int kFailuresBeforeStop = 3;
constexpr int kSummariesPerRun = 4;

// Token budget for the plain shrink that stands in for a summary. A window of 200000 gives 170000,
// which is below the 180000 where summarizing starts, so a history shrunk to it has room to grow.
// Small windows still get 1024.
int fallbackShrinkBudget(int window)
{
    return qMax(1024, int(window * 0.85));
}

// Must be sent after the transcript, because it speaks of "the text above". Its statement that the
// system prompt is gone relies on buildSummarizerTranscript skipping system messages.
const char kRequestPrompt[] = R"(The text above is the conversation so far, rendered as a transcript: the earlier user messages, the assistant's messages and the tool calls it made with their results, each shown in its tags. The system prompt has been removed, and the contents of every tag are rendered exactly as they appeared in the conversation.

Your task is to write a detailed summary of this conversation. Pay close attention to the user's explicit requests and to the assistant's previous actions. The summary will be given to another assistant that continues the task from where it stopped, so it must contain everything that assistant needs to carry on without asking again. Write the summary as a plain account of the work; never mention that it is a summary, that the conversation was summarized, or that a summarization was requested.

The summary must be thorough in technical detail: record code patterns, architectural decisions, conventions of the code base and the reasons given for each choice, so that the work can continue in the same spirit.

Before you write the summary, think it through. Go over the conversation in chronological order and, for each part of it, identify:
- the user's explicit requests and intents;
- the assistant's approach to each request;
- key decisions, technical concepts and code patterns;
- specific details such as file names, full code snippets, function signatures and file edits;
- errors that occurred and how they were fixed;
- feedback from the user, especially where the user asked for something to be done differently.
When you are done, check the result for technical accuracy and completeness, and correct anything that is missing or wrong.

Your summary must contain the following sections, numbered as shown:

1. Primary Request and Intent: all of the user's explicit requests and intents, in detail.
2. Key Technical Concepts: the important technical concepts, technologies and frameworks discussed.
3. Files and Code Sections: the files and code sections that were examined, modified or created. Pay special attention to the most recent messages, include full code snippets where they matter, and say for each file why it is important.
4. Errors and fixes: every error that came up and how it was fixed, including any user feedback about it.
5. Problem Solving: the problems that were solved and any troubleshooting still going on.
6. All user messages: every message from the user that is not a tool result and not the prompt or result of a sub-agent. These are essential for understanding the user's feedback and changing intent.
7. Pending Tasks: the tasks the user explicitly asked for that are not done yet.
8. Current Work: precisely what was being worked on immediately before this request, with the file names and code snippets involved, paying special attention to the most recent user and assistant messages.
9. Optional Next Step: the next step to take, only when it is directly in line with the user's most recent explicit request and with the work that was in progress. Do not start on requests that are tangential or already finished without confirming with the user first. When there is a next step, include verbatim quotes from the most recent conversation that show exactly which task was being worked on and where the work stopped, so that nothing drifts in the interpretation of the task.

Here is an example of how your output should be structured:

<example>
Summary:
1. Primary Request and Intent:
   [Detailed description]

2. Key Technical Concepts:
   - [Concept 1]
   - [Concept 2]
   - [...]

3. Files and Code Sections:
   - [File Name 1]
      - [Why this file is important]
      - [Summary of the changes made to this file, if any]
      - [Important code snippet]
   - [File Name 2]
      - [Important code snippet]
   - [...]

4. Errors and fixes:
   - [Description of error 1]:
      - [How it was fixed]
      - [User feedback on the error, if any]
   - [...]

5. Problem Solving:
   [Description of solved problems and ongoing troubleshooting]

6. All user messages:
   - [Detailed non tool-result user message]
   - [...]

7. Pending Tasks:
   - [Task 1]
   - [Task 2]
   - [...]

8. Current Work:
   [Precise description of the current work]

9. Optional Next Step:
   [Optional next step to take]
</example>

Please provide your summary based on the conversation so far, following this structure and ensuring precision and thoroughness in your response.)";

} // namespace

// The tag named here must match the one maybeStartBackgroundSummarization wraps around the request
// prompt. Renaming one side alone leaves the model looking for instructions it cannot find.
QString AgentEngine::rivodeSummarizerSystemPrompt()
{
    return QStringLiteral("You are an intelligent assistant, tasked with summarizing the following conversation. You "
                          "MUST follow the instructions given in the <summarization_request> tags and summarize the "
                          "conversation. This summary will be provided to another AI assistant to continue the task at "
                          "hand, so you should align the summary with the task in the conversation.");
}

QString AgentEngine::rivodeSummarizerRequestPrompt()
{
    return QString::fromUtf8(kRequestPrompt);
}

// Renders one message without its role, which the caller puts in front. A tool result becomes one
// block headed by its call id; any other message gives its reasoning, then its text, then its tool
// calls, one part per line. A message with none of these gives an empty string.
QString AgentEngine::formatMessageForSummarizer(const ModelMessage &message)
{
    if (message.role == QLatin1String("tool")) {
        const QString header = QStringLiteral("[Tool result] %1")
                                   .arg(message.toolCallId.isEmpty() ? QStringLiteral("tool") : message.toolCallId);
        if (message.content.size() <= kMessageTextLimit)
            return header + QLatin1Char(' ') + message.content;
        // The note carries the full length: a result of 150000 characters shows its first 100000
        // and then "150000 total chars".
        return header + QLatin1Char(' ') + message.content.left(kMessageTextLimit)
            + QStringLiteral("\n[... truncated, %1 total chars]").arg(message.content.size());
    }
    QStringList parts;
    if (!message.reasoningContent.trimmed().isEmpty())
        parts.append(QStringLiteral("[Thinking] %1").arg(message.reasoningContent));
    if (!message.content.isEmpty())
        parts.append(message.content);
    for (const ModelToolCall &call : message.toolCalls) {
        const QString json = QString::fromUtf8(QJsonDocument(call.arguments).toJson(QJsonDocument::Compact));
        const QString head = QStringLiteral("[Tool call] %1").arg(call.name);
        if (json.size() > kMessageTextLimit)
            // Concatenated: a chained arg() would also fill "%1" found inside the arguments.
            parts.append(head + QLatin1Char(' ') + json.left(kMessageTextLimit)
                         + QStringLiteral("\n[... truncated, %1 total chars]").arg(json.size()));
        else
            parts.append(head + QLatin1Char(' ') + json);
    }
    return parts.join(QLatin1Char('\n'));
}

// Walks the messages from the oldest, leaving out the last keepRecent. A negative keepRecent
// counts as 0, and a maxChars of 0 or less means no limit. The result is empty when nothing but
// system messages lies before the kept tail.
QString AgentEngine::buildSummarizerTranscript(const QList<ModelMessage> &messages, int keepRecent, qint64 maxChars)
{
    const qsizetype n = messages.size() - qMax(keepRecent, 0);
    if (n <= 0)
        return {};
    static const QRegularExpression userQuery(QStringLiteral("<user_query>[\\s\\S]*?</user_query>"));
    QStringList lines;
    qint64 total = 0;
    int omitted = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const ModelMessage &message = messages.at(i);
        if (message.role == QLatin1String("system"))
            continue;
        QString line = message.role + QStringLiteral(": ") + formatMessageForSummarizer(message);
        // Judged message by message: after a long one is dropped, a shorter later one may still
        // fit. That is why the notice says omissions can be anywhere.
        const bool overLimit = maxChars > 0 && total + line.size() > maxChars;
        if (message.content.contains(QLatin1String("<user_query>")) || isPersistedSummaryMessage(message)) {
            // The user's own words survive the size limit; only the rest is cut.
            if (overLimit) {
                QString reduced;
                // Past the limit only the tagged queries of the message are kept, whatever their
                // length. With no complete pair of tags, as can happen with an earlier summary,
                // the line is cut to the room left, which may be nothing.
                auto it = userQuery.globalMatch(line);
                bool matched = false;
                while (it.hasNext()) {
                    reduced += it.next().captured(0) + QLatin1Char('\n');
                    matched = true;
                }
                if (!matched)
                    reduced = line.left(qMax<qint64>(0, maxChars - total));
                lines.append(reduced);
                total += reduced.size();
            } else {
                lines.append(line);
                // The 2 accounts for the blank line that join puts between entries.
                total += line.size() + 2;
            }
        } else if (overLimit) {
            ++omitted;
        } else {
            lines.append(line);
            total += line.size() + 2;
        }
    }
    if (lines.isEmpty())
        return {};
    QString out;
    if (omitted > 0)
        out = QStringLiteral("[%1 message(s) omitted due to size limits; omitted content may appear anywhere in the "
                             "conversation. See transcript file for full history.]\n\n")
                  .arg(omitted);
    return out + lines.join(QStringLiteral("\n\n"));
}

// Returns true when a request was sent, whose answer goes to onSummarizeResponse. False means none
// was sent, though the messages may have been shrunk or the deferral and tail values changed on
// the way.
bool AgentEngine::maybeStartBackgroundSummarization(RunState &run)
{
    if (run.summarizing || !isCloudProvider(run.providerName))
        return false;
    const int window = contextWindowTokensForRun(run);
    const int estimate = estimatePayloadTokens(run);
    // With a window of 200000, soft is 180000 and hard is 184000. Below soft nothing starts unless
    // it was requested; from hard on, a repeated summary picks its tail by a different rule.
    const int soft = int(window * 0.9);
    const int hard = int(window * 0.92);
    const int K = run.summaryKeepRecent;

    bool forced = false;
    // The branches are tested in order of priority. A success resets the counter, so this one
    // means three failures in a row, after which only an explicit request gets through.
    if (run.summaryFailures >= kFailuresBeforeStop) {
        if (!run.summarizeRequested)
            return false;
        forced = true;
    } else if (run.summaryFailures >= 1 && run.summaryDeferrals <= 1) {
        // After a failure two calls are passed over: deferrals goes from 0 to 1 to 2, and the
        // third call falls through to the tests below. An explicit request skips the pause.
        if (!run.summarizeRequested) {
            run.summaryDeferrals += 1;
            return false;
        }
        forced = true;
    } else if (run.summariesApplied >= kSummariesPerRun) {
        // The run has used up its summaries, so a nearly full window is now met by shrinking the
        // messages without the model.
        if (!run.summarizeRequested) {
            if (estimate >= soft)
                shrinkMessagesToTokenBudget(run.messages, fallbackShrinkBudget(window), true);
            return false;
        }
        forced = true;
    } else if (run.summarizeRequested) {
        forced = true;
    } else if (estimate < soft) {
        return false;
    }

    int keep = 0;
    if (forced) {
        // A forced run accepts a stored tail of 1 to 4 and takes 4 for any other value, 0
        // included.
        keep = (K >= 1 && K <= 4) ? K : 4;
        if (run.lastSummaryTokens >= 0 && estimate >= hard) {
            run.summaryKeepRecent = 2;
            keep = 2;
        }
    } else {
        // A negative lastSummaryTokens means this run has not been summarized yet, so there is no
        // growth to measure.
        if (run.lastSummaryTokens < 0) {
            keep = K > 0 ? K : 8;
        } else if (estimate < hard) {
            // Between soft and hard the history must have grown by 5% of the window since the last
            // summary, 10000 tokens for a window of 200000. Without this, a history that stays
            // large after a summary would be summarized again at once.
            if (estimate - run.lastSummaryTokens < qMax(1, int(window * 0.05)))
                return false;
            keep = K > 0 ? K : 8;
        } else {
            // Each pass at the hard limit shortens the tail: 12 becomes 6, then 3, then 2, where
            // it stays. An unset tail starts at 4. The value is stored because
            // applyConversationSummary reads it when the answer comes.
            keep = K <= 0 ? 4 : (K <= 5 ? 2 : K / 2);
            run.summaryKeepRecent = keep;
        }
        // At least three messages must lie before the tail, so a tail of 8 needs 11 messages.
        if (run.messages.size() < keep + 3)
            return false;
    }

    IModelProvider *provider = providerByName(run.providerName);
    if (!provider)
        return false;
    const QString transcript = buildSummarizerTranscript(run.messages, keep, kTranscriptCharLimit);
    if (transcript.trimmed().isEmpty()) {
        // A requested summary with nothing to send falls back to a shrink. Clearing the flag keeps
        // the same request from coming round on the next call.
        if (run.summarizeRequested) {
            shrinkMessagesToTokenBudget(run.messages, fallbackShrinkBudget(window), true);
            run.summarizeRequested = false;
        }
        return false;
    }

    ModelRequest request;
    request.runId = run.taskId + QStringLiteral(":summarize");
    request.model = run.model;
    request.selectedModel = run.selectedModel;
    request.fast = run.fast;
    request.effort = run.effort;
    request.optimizeFor = run.optimizeFor;
    request.maxIterations = 1;
    ModelMessage system;
    system.role = QStringLiteral("system");
    system.content = rivodeSummarizerSystemPrompt();
    ModelMessage user;
    user.role = QStringLiteral("user");
    user.content = transcript + QStringLiteral("\n\n<summarization_request>\n") + rivodeSummarizerRequestPrompt()
        + QStringLiteral("\n</summarization_request>");
    request.messages = {system, user};

    // The run's state is settled before the provider is asked, so the answer finds summarizing set
    // and a number from awaitModel to be matched against.
    run.summarizing = true;
    run.summarizeRequested = false;
    const int awaited = awaitModel(run);
    publishContextUsage(run);
    publish(QStringLiteral("agent.summarization"), run,
            {{QStringLiteral("phase"), QStringLiteral("start")},
             {QStringLiteral("est_tokens"), estimate},
             {QStringLiteral("max_tokens"), window},
             {QStringLiteral("percent"), window < 1 ? 0.0 : estimate * 100.0 / window},
             {QStringLiteral("chars"), estimateMessagesChars(run.messages)}});

    const QString taskId = run.taskId;
    // Holds the task id and not the run, which may be gone by the time the answer arrives.
    provider->requestNext(request, [this, taskId, awaited](const ModelResponse &response) {
        onSummarizeResponse(taskId, awaited, response);
    });
    return true;
}

void AgentEngine::onSummarizeResponse(const QString &taskId, int awaited, const ModelResponse &response)
{
    RunState *found = liveRun(taskId);
    if (!found)
        return;
    RunState &run = *found;
    // When the answer is not accepted for this number, the run is left as it is, summarizing
    // included.
    if (!takeModelAnswer(run, awaited, "summary"))
        return;
    run.summarizing = false;
    if (run.cancelled) {
        completeCancelled(run);
        return;
    }
    const QString trimmed = response.text.trimmed();
    // Blank text counts as a failure even when the response is ok: applyConversationSummary would
    // ignore it, and a success would be recorded with nothing applied.
    if (response.ok && !trimmed.isEmpty()) {
        applyConversationSummary(run, trimmed);
        run.summariesApplied += 1;
        run.summaryFailures = 0;
        run.summaryDeferrals = 0;
        // Measure the summarised list itself: the provider's last prompt-token
        // report describes the history before the summary and must not count.
        run.lastSummaryTokens = 0;
        run.lastSummaryTokens = estimatePayloadTokens(run);
        publishContextUsage(run);
        const int window = contextWindowTokensForRun(run);
        publish(QStringLiteral("agent.summarization"), run,
                {{QStringLiteral("phase"), QStringLiteral("applied")},
                 {QStringLiteral("summary_chars"), response.text.size()},
                 {QStringLiteral("est_tokens"), run.lastSummaryTokens},
                 {QStringLiteral("max_tokens"), window},
                 {QStringLiteral("percent"), window <= 0 ? 0.0 : run.lastSummaryTokens * 100.0 / window},
                 {QStringLiteral("chars"), estimateMessagesChars(run.messages)}});
    } else {
        publish(QStringLiteral("agent.summarization"), run,
                {{QStringLiteral("phase"), QStringLiteral("failed")}, {QStringLiteral("error"), response.errorMessage}});
        publishContextUsage(run);
        run.summaryFailures += 1;
        // Starts the two-call pause afresh before the next automatic attempt.
        run.summaryDeferrals = 0;
    }
    scheduleTick(run);
}

// Reads the tail length at answer time, with the same default of 8 as the automatic path, and
// stores the summary once the messages are replaced.
void AgentEngine::applyConversationSummary(RunState &run, const QString &summary)
{
    if (run.messages.isEmpty() || summary.trimmed().isEmpty())
        return;
    const int K = run.summaryKeepRecent;
    run.messages = applySummaryToMessages(run.messages, summary, K > 0 ? K : 8);
    persistConversationSummary(run, summary);
}

// Without a store or a conversation id the summary lives in the run's messages only. The store's
// result is ignored, so a failed save does not stop the run.
void AgentEngine::persistConversationSummary(const RunState &run, const QString &summary)
{
    if (!m_conversationStore || run.conversationId.isEmpty() || summary.trimmed().isEmpty())
        return;
    (void)m_conversationStore->setSummary(run.conversationId, summary);
}
