#include "core/agent/agentengine.h"
#include "core/shell/shellsessionservice.h"

#include "core/tasks/taskmanager.h"
#include "core/tools/tooldefinition.h"

#include <QDir>

namespace {

QString argumentText(const QJsonObject &arguments, const QString &key)
{
    const QJsonValue v = arguments.value(key);
    if (v.isString())
        return v.toString();
    if (v.isBool())
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    if (v.isDouble()) {
        const double d = v.toDouble();
        const qint64 whole = qint64(d);
        return QString::number(double(whole) == d ? whole : 0);
    }
    return {};
}

void removeMarkedUserMessages(QList<ModelMessage> &messages, const QString &marker)
{
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const ModelMessage &m = messages.at(i);
        if (m.role == QLatin1String("user") && m.content.contains(marker))
            messages.removeAt(i);
    }
}

} // namespace

void AgentEngine::appendUserMessage(QList<ModelMessage> &messages, const QString &content)
{
    ModelMessage m;
    m.role = QStringLiteral("user");
    m.content = content;
    messages.append(m);
}

QString AgentEngine::rivodeEmptyContinueReminder()
{
    return QStringLiteral("<system_reminder>Please continue. Respond to the user or make tool calls.</system_reminder>");
}

QString AgentEngine::rivodeLengthContinueReminder()
{
    return lengthContinueReminder();
}

QString AgentEngine::toolLoopNudgeMarker()
{
    return QStringLiteral("<!-- vorlex-tool-loop-nudge -->");
}

QString AgentEngine::toolLoopNudgeReminder()
{
    return QStringLiteral(
               "<system_reminder>\n%1\nYou already ran the same tool with the same arguments several times in this turn.\n"
               "- Do not repeat that identical tool call (Read/Grep/Shell/StrReplace/Write included).\n"
               "- A successful StrReplace that inserts after a unique tag can still match again; if the tool says the "
               "edit is already present, Read the file and stop.\n"
               "- Overflow/blob_ref files are pretty-printed JSON, not source. Prefer Grep, or Read the Shell "
               "output_file_path (plain terminal log) with offset/limit.\n"
               "- Do not paginate a one-line JSON blob as if it were a huge text file.\n"
               "- Use evidence already in this turn and write a user-visible final answer, or take a genuinely "
               "different next action.\n"
               "If you cannot make progress, ask the user for guidance.\n"
               "This reminder is not a new user_query.\n</system_reminder>")
        .arg(toolLoopNudgeMarker());
}

QString AgentEngine::backgroundAgentNotice(const QString &agentId, const QString &status, const QString &subagentType,
                                           const QString &description, const QString &summary)
{
    return QStringLiteral("<system_notification>\nBackground agent completed (unawaited).\nagent_id: %1\nstatus: %2\n"
                          "subagent_type: %3\ndescription: %4\nsummary:\n%5\n</system_notification>")
        .arg(agentId, status, subagentType, description.left(200), summary.left(2000));
}

QString AgentEngine::classifyEmptyResponseRetryAction(const RunState &run, const ModelResponse &response)
{
    if (!run.messages.isEmpty()) {
        const QString &role = run.messages.last().role;
        if (role == QLatin1String("tool"))
            return QStringLiteral("retry_tool_result");
        if (role == QLatin1String("user"))
            return QStringLiteral("retry_user_msg");
    }
    return response.thinkingChars >= 1 ? QStringLiteral("retry_thinking_only") : QStringLiteral("fallthrough");
}

bool AgentEngine::maybeInjectContinuationReminder(RunState &run, const ModelResponse &response)
{
    const bool empty = response.toolCalls.isEmpty()
        && (QStringView(response.text).trimmed().isEmpty() || isThinkingEcho(response.text, response.thinking));
    const QString topic = QStringLiteral("agent.continuation");
    if (empty && response.finishReason == QLatin1String("stall")) {
        if (run.streamStallRetries > 2) {
            publish(topic, run,
                    {{QStringLiteral("reason"), QStringLiteral("stream_stalled")},
                     {QStringLiteral("turn_budget_exhausted"), true},
                     {QStringLiteral("retries"), run.streamStallRetries}});
            return false;
        }
        run.streamStallRetries += 1;
        publish(topic, run,
                {{QStringLiteral("reason"), QStringLiteral("stream_stalled")},
                 {QStringLiteral("thinking_chars"), response.thinkingChars},
                 {QStringLiteral("retries"), run.streamStallRetries}});
        return true;
    }
    if (empty) {
        if (run.emptyResponseRetries > 2) {
            publish(topic, run,
                    {{QStringLiteral("reason"), QStringLiteral("empty_response")},
                     {QStringLiteral("retry_action"), classifyEmptyResponseRetryAction(run, response)},
                     {QStringLiteral("thinking_chars"), response.thinkingChars},
                     {QStringLiteral("turn_budget_exhausted"), true},
                     {QStringLiteral("retries"), run.emptyResponseRetries}});
            return false;
        }
        run.emptyResponseRetries += 1;
        const QString action = classifyEmptyResponseRetryAction(run, response);
        if (action == QLatin1String("fallthrough")) {
            run.emptyResponseRetries -= 1;
            publish(topic, run,
                    {{QStringLiteral("reason"), QStringLiteral("empty_response")},
                     {QStringLiteral("retry_action"), action},
                     {QStringLiteral("thinking_chars"), response.thinkingChars},
                     {QStringLiteral("did_not_retry"), true}});
            return false;
        }
        stripIncrementalThinkingReminders(run);
        if (!isCloudProvider(run.providerName) && !response.thinking.trimmed().isEmpty()) {
            const bool repeated = !run.messages.isEmpty() && run.messages.last().role == QLatin1String("assistant")
                && run.messages.last().reasoningContent == response.thinking && run.messages.last().toolCalls.isEmpty();
            if (!repeated) {
                ModelMessage thought;
                thought.role = QStringLiteral("assistant");
                thought.reasoningContent = response.thinking;
                run.messages.append(thought);
            }
        }
        appendUserMessage(run.messages, rivodeEmptyContinueReminder());
        publish(topic, run,
                {{QStringLiteral("reason"), QStringLiteral("empty_response")},
                 {QStringLiteral("retry_action"), action},
                 {QStringLiteral("thinking_chars"), response.thinkingChars},
                 {QStringLiteral("retries"), run.emptyResponseRetries}});
        return true;
    }
    if (response.finishReason == QLatin1String("length") && run.continuationRetries <= 1) {
        if (isCloudProvider(run.providerName) && !response.text.isEmpty()) {
            ModelMessage partial;
            partial.role = QStringLiteral("assistant");
            partial.content = response.text;
            partial.reasoningContent = response.thinking;
            run.messages.append(partial);
        }
        continueAfterLengthCut(run);
        return true;
    }
    return false;
}

// An answer cut at the output limit: ask the model to go on where it stopped.
void AgentEngine::continueAfterLengthCut(RunState &run)
{
    run.continuationRetries += 1;
    appendUserMessage(run.messages, lengthContinueReminder());
    publish(QStringLiteral("agent.continuation"), run,
            {{QStringLiteral("reason"), QStringLiteral("output_token_limit")},
             {QStringLiteral("retries"), run.continuationRetries}});
}

void AgentEngine::injectIncrementalThinkingReminder(RunState &run)
{
    // At most one such reminder stays in the history.
    stripIncrementalThinkingReminders(run);
    appendUserMessage(run.messages, SystemPromptAssembler::incrementalThinkingReminder(run.prompt, run.iteration));
}

void AgentEngine::stripIncrementalThinkingReminders(RunState &run)
{
    removeMarkedUserMessages(run.messages, SystemPromptAssembler::incrementalThinkingMarker());
}

QString AgentEngine::toolCallLoopSignature(const ModelToolCall &call)
{
    const QJsonObject &args = call.arguments;
    QString path = argumentText(args, QStringLiteral("path"));
    if (path.isEmpty())
        path = argumentText(args, QStringLiteral("file_path"));
    path = QDir::fromNativeSeparators(path);
    const QString name = foldToolName(call.name);
    if (path.contains(QLatin1String("/.vorlex/tool-output/"), Qt::CaseInsensitive)
        || path.startsWith(QLatin1String(".vorlex/tool-output/")))
        return name + QLatin1Char('\n') + path;
    QStringList lines{name, path};
    const auto cut = [&args](const char *key, int limit) {
        return argumentText(args, QString::fromLatin1(key)).left(limit);
    };
    lines << cut("command", 240) << cut("pattern", 240) << cut("query", 240)
          << argumentText(args, QStringLiteral("offset")) << argumentText(args, QStringLiteral("limit"))
          << argumentText(args, QStringLiteral("start")) << cut("old_string", 240) << cut("new_string", 240)
          << cut("old_text", 240) << cut("new_text", 240) << cut("contents", 80);
    return lines.join(QLatin1Char('\n'));
}

void AgentEngine::noteToolLoop(RunState &run, const ModelToolCall &call, const ToolResult &result)
{
    Q_UNUSED(result);
    const QString signature = toolCallLoopSignature(call);
    if (signature.trimmed().isEmpty())
        return;
    run.toolLoopCounts[signature] += 1;
}

void AgentEngine::injectToolLoopNudge(RunState &run)
{
    int most = 0;
    for (auto it = run.toolLoopCounts.constBegin(); it != run.toolLoopCounts.constEnd(); ++it)
        most = qMax(most, it.value());
    if (most < 3)
        return;
    stripToolLoopNudges(run);
    appendUserMessage(run.messages, toolLoopNudgeReminder());
}

void AgentEngine::stripToolLoopNudges(RunState &run)
{
    removeMarkedUserMessages(run.messages, toolLoopNudgeMarker());
}

bool AgentEngine::injectBackgroundJobNotifications(RunState &run)
{
    QStringList notices;
    int shells = 0;
    int matches = 0;
    int agents = 0;
    if (m_shellSessions) {
        for (const ShellSessionRecord &record : m_shellSessions->takeCompletionNotifications(run.conversationId)) {
            notices.append(QStringLiteral("<system_notification>\nBackground shell completed (unawaited).\nshell_id: "
                                          "%1\nexit_code: %2\noutput_file_path: %3\ncommand: %4\n"
                                          "</system_notification>")
                               .arg(record.id, QString::number(record.exitCode), record.outputFilePath,
                                    record.command.left(200)));
            ++shells;
        }
        for (const QJsonObject &match : m_shellSessions->takeOutputNotifications(run.conversationId)) {
            notices.append(QStringLiteral("<system_notification>\nShell output matched notify_on_output.\nshell_id: "
                                          "%1\nreason: %2\nmatch: %3\noutput_file_path: %4\n</system_notification>")
                               .arg(match.value(QStringLiteral("shell_id")).toString(),
                                    match.value(QStringLiteral("reason")).toString(),
                                    match.value(QStringLiteral("match")).toString(),
                                    match.value(QStringLiteral("output_file_path")).toString()));
            ++matches;
        }
    }
    if (m_taskManager && !run.conversationId.isEmpty()) {
        const QList<BackgroundAgentNotification> taken =
            m_taskManager->takeBackgroundAgentNotifications(run.conversationId);
        for (const BackgroundAgentNotification &n : taken) {
            notices.append(backgroundAgentNotice(n.agentId, n.status, n.subagentType, n.description, n.summary));
            ++agents;
        }
    }
    if (notices.isEmpty())
        return false;
    appendUserMessage(run.messages, notices.join(QLatin1Char('\n')));
    publish(QStringLiteral("agent.job_notification"), run,
            {{QStringLiteral("completed_shells"), shells},
             {QStringLiteral("output_matches"), matches},
             {QStringLiteral("completed_agents"), agents}});
    return true;
}
