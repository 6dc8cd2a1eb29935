/*
 * Drives one model step of an agent run, from sending the request to ending the run. runModelStep
 * numbers a request through awaitModel and hands it to the provider, and the callback leads to
 * onModelResponse, which sorts cancels, errors and usable answers. Usable answers reach
 * actOnModelResponse, directly or after a text scan on a worker, and there the run calls tools,
 * takes another step or completes. The phase and the awaited request number in RunState decide
 * whether an answer still counts. Endings meet in complete, which removes the run, so no caller
 * may touch its RunState afterwards.
 */
#include "core/agent/agentengine.h"

#include "core/agent/agentv1modelprovider.h"

#include "core/agent/texttoolcalls.h"
#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/events/textcut.h"
#include "core/permissions/permissionengine.h"
#include "core/prefs/prefruntime.h"
#include "core/tasks/taskmanager.h"

#include <memory>

// True when the answer merely repeats the thinking, ignoring outer whitespace: "Done.\n" echoes "
// Done.". Two blank texts do not count as an echo. Callers then treat the answer as empty.
bool AgentEngine::isThinkingEcho(const QString &text, const QString &thinking)
{
    // Views, not trimmed copies: the answer may be tens of megabytes.
    const QStringView t = QStringView(text).trimmed();
    const QStringView th = QStringView(thinking).trimmed();
    return !t.isEmpty() && !th.isEmpty() && t == th;
}

QString AgentEngine::lengthContinueReminder()
{
    return QStringLiteral("<system_reminder>Your response was cut off because it exceeded the output token limit. "
                          "Please break your work into smaller pieces. Continue from where you left off.</system_reminder>");
}

// Guesses from provider wording whether the prompt was too large. The code and message are matched
// by lowercase substring, so the code "context_length_exceeded" is caught by "context_length".
bool AgentEngine::isLikelyInputTokenOverflow(const QString &code, const QString &message)
{
    const QString c = code.toLower();
    const QString m = message.toLower();
    // Tested first because the remedies differ: "output token" complaints are answered by
    // continuing the reply, while input overflow shrinks the history. This wins even when the code
    // names a context limit.
    if (m.contains(QLatin1String("output token")))
        return false;
    for (const char *needle : {"context_length", "context_window", "prompt_too_long", "input_token"}) {
        if (c.contains(QLatin1String(needle)))
            return true;
    }
    for (const char *needle : {"context_length_exceeded", "prompt is too long", "prompt too long", "input is too long",
                               "maximum context length", "too many tokens", "context window", "request too large",
                               "reduce the length of the messages"}) {
        if (m.contains(QLatin1String(needle)))
            return true;
    }
    return false;
}

// Matches the error texts for which onModelResponse may try again. It sees neither the finish
// reason nor the retry counters, so true means the error is of a retryable kind, not that another
// attempt is left.
bool AgentEngine::retriesModelError(const QString &code, const QString &message)
{
    return isLikelyInputTokenOverflow(code, message) || message.contains(QLatin1String("max tokens"), Qt::CaseInsensitive)
        || message.contains(QLatin1String("output token"), Qt::CaseInsensitive);
}

void AgentEngine::runModelStep(RunState &run)
{
    // Checked before the counter grows: with maxIterations 3, steps 1 to 3 run and the fourth call
    // ends the run with max_iterations.
    if (run.iteration >= run.maxIterations) {
        completeError(run, QStringLiteral("max_iterations"),
                      QStringLiteral("Reached maximum number of steps before turn ended (possible looping?) maxSteps=%1")
                          .arg(run.maxIterations));
        return;
    }
    (void)injectBackgroundJobNotifications(run);
    // A true result leaves before the counter grows, so this detour does not use up an iteration.
    if (maybeStartBackgroundSummarization(run))
        return;
    publishContextUsage(run);
    run.iteration += 1;
    // For runs not on the cloud provider, from the second step on, and not while an empty answer
    // is being retried.
    if (!isCloudProvider(run.providerName) && run.iteration > 1 && run.emptyResponseRetries == 0)
        injectIncrementalThinkingReminder(run);
    // Loop counts grow only where tool results enter the history, so the
    // nudge is tried for every run and acts where those counts exist.
    injectToolLoopNudge(run);
    publish(QStringLiteral("agent.iteration"), run, {});

    IModelProvider *provider = providerByName(run.providerName);
    if (!provider) {
        completeError(run, QStringLiteral("provider_missing"), QStringLiteral("Model provider missing"));
        return;
    }
    ModelRequest request;
    request.prompt = run.prompt;
    request.messages = run.messages;
    request.plan = run.plan;
    // Zero-based, while iteration has already been raised: the first step sends 0.
    request.stepIndex = qMax(0, run.iteration - 1);
    request.allowedTools = run.allowedTools;
    request.maxIterations = run.maxIterations;
    request.runId = run.taskId;
    request.conversationId = run.conversationId;
    request.model = run.model;
    request.fast = run.fast;
    request.effort = run.effort;
    request.optimizeFor = run.optimizeFor;
    request.selectedModel = run.selectedModel.isEmpty() ? run.model : run.selectedModel;
    request.agentEnv = m_assembler.agentEnvJson();
    // The number must be drawn before requestNext. A callback running inside that call would
    // otherwise find no matching request and its answer would be dropped.
    const int awaited = awaitModel(run);

    // The callback may run before requestNext returns; it finds the run again
    // by id, and nothing here touches the run after the call.
    const QString taskId = run.taskId;
    provider->requestNext(request, [this, taskId, awaited](const ModelResponse &response) {
        onModelResponse(taskId, awaited, response);
    });
}

// Opens a wait and returns its number. Model requests and text scans share the counter, so
// starting a new wait makes any answer to the earlier one stale.
int AgentEngine::awaitModel(RunState &run)
{
    run.phase = PhaseAwaitingModel;
    run.awaitedRequest = ++run.modelRequests;
    return run.awaitedRequest;
}

// Lets an answer through once, and only if the run is still waiting for exactly that request. If
// request 4 was replaced by 5, a late answer to 4 is logged and dropped without changing the run.
bool AgentEngine::takeModelAnswer(RunState &run, int request, const char *kind)
{
    if (run.phase != PhaseAwaitingModel || run.awaitedRequest != request) {
        AppLog::instance()->warn(QStringLiteral("agent %1: dropped a late %2 answer (request %3, phase %4)")
                                     .arg(run.taskId.left(36), QLatin1String(kind))
                                     .arg(request)
                                     .arg(run.phase));
        return false;
    }
    // Clearing the number makes a second delivery of the same answer fail the check above. The
    // phase stays as it is; whoever handles the answer moves it on.
    run.awaitedRequest = 0;
    return true;
}

// The run is looked up by id because it may have ended while the request was out, in which case
// the answer is ignored.
void AgentEngine::onModelResponse(const QString &taskId, int awaited, const ModelResponse &incoming)
{
    RunState *found = liveRun(taskId);
    if (!found)
        return;
    RunState &run = *found;
    if (!takeModelAnswer(run, awaited, "model"))
        return;
    // Comes before the ok test, so that a cancelled request ends as a cancel and does not enter
    // the retry paths below.
    if (run.cancelled || incoming.errorCode == QLatin1String("cancelled")) {
        completeCancelled(run);
        return;
    }

    if (!incoming.ok) {
        if (!incoming.usage.isEmpty())
            run.lastUsage = incoming.usage;
        // Overflows climb a ladder: the first and second ask for a summary, the third trims the
        // messages directly, and the fourth ends the run with the provider's error.
        if (isLikelyInputTokenOverflow(incoming.errorCode, incoming.errorMessage)) {
            run.inputOverflowRetries += 1;
            publish(QStringLiteral("agent.continuation"), run,
                    {{QStringLiteral("reason"), QStringLiteral("input_token_limit")},
                     {QStringLiteral("retries"), run.inputOverflowRetries}});
            if (run.inputOverflowRetries <= 2) {
                run.summarizeRequested = true;
                scheduleTick(run);
            } else if (run.inputOverflowRetries == 3) {
                // Aims at 85 percent of the window to leave headroom: 200000 tokens give 170000.
                // The floor of 1024 applies to tiny windows, where 1000 would give 850.
                const int budget = qMax(1024, int(contextWindowTokensForRun(run) * 0.85));
                shrinkMessagesToTokenBudget(run.messages, budget, true);
                // Withdraws the request set by the earlier retries, so the next tick is not asked
                // for another summary after the trimming.
                run.summarizeRequested = false;
                scheduleTick(run);
            } else {
                completeError(run, incoming.errorCode.isEmpty() ? QStringLiteral("context_length") : incoming.errorCode,
                              incoming.errorMessage.isEmpty() ? QStringLiteral("Prompt too large") : incoming.errorMessage);
            }
            return;
        }
        // Unlike retriesModelError, this also accepts the finish reason "length", whatever the
        // message says.
        const bool cutForLength = incoming.finishReason == QLatin1String("length")
            || incoming.errorMessage.contains(QLatin1String("max tokens"), Qt::CaseInsensitive)
            || incoming.errorMessage.contains(QLatin1String("output token"), Qt::CaseInsensitive);
        // A counter of 0 or 1 allows a continuation; from 2 on the same error falls through and
        // ends the run.
        if (cutForLength && run.continuationRetries <= 1) {
            continueAfterLengthCut(run);
            scheduleTick(run);
            return;
        }
        completeError(run, incoming.errorCode.isEmpty() ? QStringLiteral("model_error") : incoming.errorCode,
                      incoming.errorMessage.isEmpty() ? QStringLiteral("Model failed") : incoming.errorMessage);
        return;
    }

    if (incoming.text.size() >= kTextScanOffThreadChars) {
        // The run waits for the scan as for the model; a cancel in the
        // meantime ends it at once.
        const int scan = awaitModel(run);
        // Marks that the wait is for the scan, not the provider. It is cleared when the matching
        // scan result is accepted.
        run.scanningText = true;
        // The scanned answer comes back in a holder the handler empties, so
        // that its last copy, tens of megabytes, is freed on the pool and
        // not on this thread.
        auto scanned = std::make_shared<ModelResponse>();
        // The first function scans on the pool and the second handles the result. The answer is
        // captured by value because the caller's reference may be dead by then, and the run by id
        // because it may end during the scan.
        AsyncWork::run(
            this,
            std::function<void()>([incoming, taskId, scanned] {
                *scanned = incoming;
                TextToolCalls::absorbInto(scanned.get(), taskId);
            }),
            std::function<void()>([this, taskId, scan, scanned] {
                ModelResponse response = std::move(*scanned);
                RunState *back = liveRun(taskId);
                // The same gate as for the model, with the scan's own number. If the run is gone
                // or has moved on, the result is discarded but still passed to the pool below for
                // freeing.
                if (back && takeModelAnswer(*back, scan, "text tool call scan")) {
                    back->scanningText = false;
                    if (back->cancelled)
                        completeCancelled(*back);
                    else
                        actOnModelResponse(*back, response);
                }
                AsyncWork::pool()->start([gone = std::move(response)] { Q_UNUSED(gone); });
            }));
        return;
    }
    // Short answers are scanned in place, on a copy because the incoming response is const. The
    // scan comes before acting, since it may turn text into tool calls.
    ModelResponse response = incoming;
    TextToolCalls::absorbInto(&response, taskId);
    actOnModelResponse(run, response);
}

// Takes an answer whose text has already been scanned. It records usage and the step summary, then
// picks one way on: retry, tools, another step for background news, or completion.
void AgentEngine::actOnModelResponse(RunState &run, const ModelResponse &response)
{
    const QString taskId = run.taskId;
    // Usage is replaced by the newest report, except that billable_credits is added up when both
    // values are positive: 3 before and 2 now leave 5. An answer without usage keeps the old
    // report.
    if (!response.usage.isEmpty()) {
        const double before = run.lastUsage.value(QStringLiteral("billable_credits")).toDouble(0);
        run.lastUsage = response.usage;
        const double now = run.lastUsage.value(QStringLiteral("billable_credits")).toDouble(0);
        if (before > 0 && now > 0)
            run.lastUsage.insert(QStringLiteral("billable_credits"), before + now);
    }
    run.finalText = isThinkingEcho(response.text, response.thinking) ? QString() : response.text;
    // The answer reached the receivers as it streamed; this step's summary
    // carries a bounded copy of it.
    qsizetype contentCut = 0;
    QJsonObject step{{QStringLiteral("content"), TextCut::middle(response.text, kKeptAnswerLimit, &contentCut)},
                     {QStringLiteral("tool_calls"), response.toolCalls.size()},
                     {QStringLiteral("iteration"), run.iteration},
                     {QStringLiteral("finished"), response.finished},
                     {QStringLiteral("finish_reason"), response.finishReason}};
    if (contentCut > 0)
        step.insert(QStringLiteral("content_cut_characters"), double(contentCut));
    publish(QStringLiteral("agent.model"), run, step);
    PrefRuntime::writeAgentTrace(taskId, QStringLiteral("model"),
                                 QJsonDocument(QJsonObject{{QStringLiteral("ok"), response.ok},
                                                           {QStringLiteral("content"), response.text.left(8000)},
                                                           {QStringLiteral("tool_calls"), response.toolCalls.size()},
                                                           {QStringLiteral("iteration"), run.iteration},
                                                           {QStringLiteral("finish_reason"), response.finishReason},
                                                           {QStringLiteral("error"), response.errorMessage}})
                                     .toJson(QJsonDocument::Compact));

    // Empty answers, stalled streams and answers cut at the output limit ask
    // for another step before anything of this response is acted on.
    if (maybeInjectContinuationReminder(run, response)) {
        scheduleTick(run);
        return;
    }

    // Reached only with an answer that needs no retry, so these two counters measure failures in a
    // row and not failures over the whole run.
    run.emptyResponseRetries = 0;
    run.streamStallRetries = 0;

    // Tool calls run only while the response is unfinished. The assistant message goes into the
    // history first, because the tool results that follow refer to the calls it carries.
    if (!response.finished && !response.toolCalls.isEmpty()) {
        appendAssistantMessage(run, response);
        executeToolCalls(run, response.toolCalls);
        return;
    }
    const QString visible = isThinkingEcho(response.text, response.thinking) ? QString() : response.text;
    // Stored before the notifications below, so that if they prolong the run the model finds its
    // own answer ahead of them. An echo of the thinking is blank here and is not stored.
    if (isCloudProvider(run.providerName) && !visible.isEmpty()) {
        ModelMessage answer;
        answer.role = QStringLiteral("assistant");
        answer.content = visible;
        answer.reasoningContent = response.thinking;
        run.messages.append(answer);
    }
    // News from background jobs keeps the run alive for another step instead of closing it with
    // this answer.
    if (injectBackgroundJobNotifications(run)) {
        scheduleTick(run);
        return;
    }
    completeOk(run, resolveFinalAssistantText(run, visible));
}

// Keeps text, tool calls and thinking together in one message. Runs on other providers get no
// assistant entry here.
void AgentEngine::appendAssistantMessage(RunState &run, const ModelResponse &response)
{
    if (!isCloudProvider(run.providerName))
        return;
    ModelMessage message;
    message.role = QStringLiteral("assistant");
    message.content = response.text;
    message.toolCalls = response.toolCalls;
    message.reasoningContent = response.thinking;
    run.messages.append(message);
}

// Picks the closing text: a non-blank answer unchanged, else the trimmed turnClosingText, else the
// blank answer itself. So "  " with " Done " stored yields "Done".
QString AgentEngine::resolveFinalAssistantText(const RunState &run, const QString &text)
{
    if (!QStringView(text).trimmed().isEmpty())
        return text;
    if (!run.turnClosingText.trimmed().isEmpty())
        return run.turnClosingText.trimmed();
    return text;
}

void AgentEngine::completeOk(RunState &run, const QString &finalText)
{
    complete(run, true, finalText, QString(), QString());
}

void AgentEngine::completeError(RunState &run, const QString &code, const QString &message)
{
    complete(run, false, QString(), code, message);
}

// A stop that carries its own error code is reported under that code, which complete treats as a
// failure unless the code is "cancelled". A plain cancel uses the default code.
void AgentEngine::completeCancelled(RunState &run)
{
    if (!run.stopErrorCode.isEmpty()) {
        // Copies: the run is gone before its end is told.
        const QString code = run.stopErrorCode;
        const QString message = run.stopErrorMessage;
        completeError(run, code, message);
        return;
    }
    completeError(run, QStringLiteral("cancelled"), QStringLiteral("Agent cancelled"));
}

// Ends a run once, whatever the outcome. The message is still read after the run has been erased,
// so callers must not pass a reference into the run itself.
void AgentEngine::complete(RunState &run, bool ok, const QString &finalText, const QString &code,
                           const QString &message)
{
    // Set before the hook and the events go out, so an attempt to end the same run again from one
    // of them does nothing.
    if (run.phase == PhaseFinished)
        return;
    run.phase = PhaseFinished;
    const bool cancelled = !ok && code == QLatin1String("cancelled");

    QJsonObject hookPayload{{QStringLiteral("conversation_id"), run.conversationId},
                            {QStringLiteral("task_id"), run.taskId},
                            {QStringLiteral("ok"), ok}};
    QJsonObject result{{QStringLiteral("provider"), run.providerName},
                       {QStringLiteral("iterations"), run.iteration},
                       {QStringLiteral("steps"), run.toolCalls},
                       {QStringLiteral("prompt"), run.prompt}};
    if (ok) {
        // The task keeps a bounded answer; the stream and the conversation
        // carried the whole one.
        qsizetype cut = 0;
        result.insert(QStringLiteral("final"), TextCut::middle(finalText, kKeptAnswerLimit, &cut));
        if (cut > 0)
            result.insert(QStringLiteral("final_cut_characters"), double(cut));
        result.insert(QStringLiteral("vorlex"), run.lastUsage);
    } else {
        hookPayload.insert(QStringLiteral("cancelled"), cancelled);
        hookPayload.insert(QStringLiteral("error_code"), code);
        hookPayload.insert(QStringLiteral("error_message"), message);
        result.insert(QStringLiteral("error_code"), code);
        result.insert(QStringLiteral("error_message"), message);
    }
    // The hook and the event both read the run, so they must come before it is erased.
    fireSessionEndHook(run, hookPayload, ok ? finalText : QString());
    publish(ok ? QStringLiteral("agent.completed")
               : (cancelled ? QStringLiteral("agent.cancelled") : QStringLiteral("agent.failed")),
            run, result);

    // A copy, because erasing the run destroys its own id while the cleanup below still needs it.
    const QString taskId = run.taskId;
    // Two sessions are closed, the run's own and the one whose id has the ":summarize" suffix.
    if (m_agentV1 && isCloudProvider(run.providerName)) {
        m_agentV1->endAgentSession(taskId);
        m_agentV1->endAgentSession(taskId + QStringLiteral(":summarize"));
    }
    // Children the run still waits for would work on with nobody to read
    // their results once it has failed.
    QStringList orphans;
    // Gathered now because the list dies with the run. The cancelling waits until after the erase,
    // when waitsForTask no longer finds this run as a waiting parent.
    if (!ok) {
        for (const WaitingChild &child : std::as_const(run.waitingChildren)) {
            if (!child.taskId.isEmpty())
                orphans.append(child.taskId);
        }
    }
    // A refused start never entered the table; its record must not remove a
    // live run stored under the same id.
    auto it = m_runs.find(taskId);
    if (it != m_runs.end() && &it.value() == &run)
        m_runs.erase(it);
    if (m_permissions)
        m_permissions->clearTaskGrants(taskId);
    if (m_taskManager) {
        for (const QString &child : std::as_const(orphans))
            (void)m_taskManager->cancelTask(child);
    }
    // Emitted last, so receivers see the run removed, its grants cleared and its children told to
    // stop.
    emit finished(taskId, ok, result, ok ? QString() : message);
}
