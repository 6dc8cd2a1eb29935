#include "core/agent/agentengine.h"

#include "core/chat/chathistory.h"
#include "core/context/systempromptassembler.h"
#include "core/tools/toolresulttext.h"

#include <QJsonDocument>

#include <vector>

namespace {

QJsonObject withoutHiddenKeys(const QJsonObject &arguments)
{
    QJsonObject out;
    for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it) {
        if (!it.key().startsWith(QLatin1Char('_')))
            out.insert(it.key(), it.value());
    }
    return out;
}

bool isHiddenToolRow(const ChatHistoryMessage &row)
{
    return row.role == QLatin1String("tool")
        && row.extra.value(QStringLiteral("payload")).toObject().value(QStringLiteral("ui_early")).toBool();
}

} // namespace

qint64 AgentEngine::estimateMessagesChars(const QList<ModelMessage> &messages)
{
    qint64 chars = 0;
    for (const ModelMessage &m : messages) {
        chars += m.content.size() + m.toolCallId.size() + m.reasoningContent.size();
        for (const ModelToolCall &call : m.toolCalls) {
            chars += call.name.size();
            chars += QString::fromUtf8(QJsonDocument(call.arguments).toJson(QJsonDocument::Compact)).size();
        }
    }
    return chars;
}

qint64 AgentEngine::estimateTokens(const QList<ModelMessage> &messages)
{
    return (estimateMessagesChars(messages) + 3) / 4;
}

int AgentEngine::estimatePayloadTokens(const RunState &run) const
{
    int est = int(estimateTokens(run.messages));
    if (isCloudProvider(run.providerName))
        est += int(QJsonDocument(openaiToolsSchema(run.allowedTools)).toJson(QJsonDocument::Compact).size() / 4);
    const QJsonValue promptTokens = run.lastUsage.value(QStringLiteral("prompt_tokens"));
    const int reported = promptTokens.isDouble() ? promptTokens.toInt() : 0;
    if (est < reported && run.lastSummaryTokens < 0)
        return reported;
    return est;
}

int AgentEngine::contextWindowTokensFromUsage(const QJsonObject &usage)
{
    for (const char *key : {"context_window", "context_window_tokens", "max_prompt_tokens", "max_input_tokens",
                            "window_tokens"}) {
        const QJsonValue v = usage.value(QString::fromLatin1(key));
        const int value = v.isDouble() ? v.toInt() : 0;
        if (value >= 8000)
            return value;
    }
    return 200000;
}

int AgentEngine::contextWindowTokensForRun(const RunState &run) const
{
    return contextWindowTokensFromUsage(run.lastUsage);
}

QList<ModelMessage> AgentEngine::takeRecentPreservingToolGroups(const QList<ModelMessage> &messages, int count)
{
    if (count < 1 || count >= messages.size())
        return messages;
    qsizetype start = messages.size() - count;
    while (start > 0 && messages.at(start).role == QLatin1String("tool"))
        --start;
    return messages.mid(start);
}

QString AgentEngine::previousConversationSummaryPrefix()
{
    return QStringLiteral("[Previous conversation summary]:");
}

bool AgentEngine::isPersistedSummaryMessage(const ModelMessage &message)
{
    return message.role == QLatin1String("user") && message.content.startsWith(previousConversationSummaryPrefix());
}

QList<ModelMessage> AgentEngine::applySummaryToMessages(const QList<ModelMessage> &messages, const QString &summary,
                                                       int keepRecent)
{
    const QString trimmed = summary.trimmed();
    if (trimmed.isEmpty())
        return messages;
    QList<ModelMessage> head;
    qsizetype i = 0;
    while (i < messages.size() && messages.at(i).role == QLatin1String("system"))
        head.append(messages.at(i++));
    QList<ModelMessage> rest;
    for (; i < messages.size(); ++i) {
        if (!isPersistedSummaryMessage(messages.at(i)))
            rest.append(messages.at(i));
    }
    ModelMessage summaryMessage;
    summaryMessage.role = QStringLiteral("user");
    summaryMessage.content = previousConversationSummaryPrefix() + QLatin1Char('\n') + trimmed;
    head.append(summaryMessage);
    head.append(takeRecentPreservingToolGroups(rest, qMax(keepRecent, 1)));
    return head;
}

void AgentEngine::shrinkMessagesToTokenBudget(QList<ModelMessage> &messages, int budgetTokens, bool dropOldest)
{
    if (budgetTokens <= 0 || messages.isEmpty())
        return;
    // Keep a running estimate instead of recounting the whole list per drop,
    // so long histories shrink in linear time.
    qint64 chars = estimateMessagesChars(messages);
    auto tokens = [&chars] { return (chars + 3) / 4; };
    if (dropOldest && tokens() > budgetTokens) {
        // Dropping happens at the front of a possibly huge list; unlink from a
        // doubly linked index list and compact once instead of shifting the
        // whole list per dropped message.
        const qsizetype n = messages.size();
        std::vector<qsizetype> next(n), prev(n);
        for (qsizetype i = 0; i < n; ++i) {
            next[i] = i + 1;
            prev[i] = i - 1;
        }
        qsizetype head = 0;
        qsizetype tail = n - 1;
        qsizetype live = n;
        std::vector<bool> dropped(n, false);
        auto unlink = [&](qsizetype i) {
            if (prev[i] >= 0)
                next[prev[i]] = next[i];
            else
                head = next[i];
            if (next[i] < n)
                prev[next[i]] = prev[i];
            else
                tail = prev[i];
            dropped[i] = true;
            --live;
            chars -= estimateMessagesChars({messages.at(i)});
        };
        while (tokens() > budgetTokens) {
            if (live < 3)
                break;
            qsizetype candidate = head;
            while (candidate < n && messages.at(candidate).role == QLatin1String("system"))
                candidate = next[candidate];
            if (candidate < n && isPersistedSummaryMessage(messages.at(candidate)))
                candidate = next[candidate];
            if (candidate >= n || candidate == tail)
                break;
            const bool withCalls = messages.at(candidate).role == QLatin1String("assistant")
                && !messages.at(candidate).toolCalls.isEmpty();
            qsizetype after = next[candidate];
            unlink(candidate);
            while (withCalls && after < n && messages.at(after).role == QLatin1String("tool")) {
                const qsizetype following = next[after];
                unlink(after);
                after = following;
            }
        }
        if (live < n) {
            QList<ModelMessage> kept;
            kept.reserve(live);
            for (qsizetype i = 0; i < n; ++i) {
                if (!dropped[i])
                    kept.append(std::move(messages[i]));
            }
            messages = std::move(kept);
        }
    }
    int limit = 8000;
    while (tokens() > budgetTokens && limit >= 400) {
        bool cut = false;
        for (ModelMessage &m : messages) {
            if (m.role != QLatin1String("tool") || m.content.size() <= limit)
                continue;
            const qsizetype before = m.content.size();
            m.content = m.content.left(limit) + QStringLiteral("\n[... truncated, %1 total chars]").arg(before);
            chars += m.content.size() - before;
            cut = true;
        }
        if (!cut)
            break;
        limit /= 2;
    }
}

QList<ModelMessage> AgentEngine::packHistoryForModel(const QList<ModelMessage> &history, const QString &summary,
                                                    int contextWindowTokens, int keepRecent, int reservedTokens)
{
    int budget = (contextWindowTokens <= 0 ? 170000 : int(contextWindowTokens * 0.85)) - qMax(reservedTokens, 0);
    if (budget < 1024)
        budget = 1024;
    QList<ModelMessage> result = history;
    const bool withSummary = !summary.trimmed().isEmpty();
    if (withSummary)
        result = applySummaryToMessages(result, summary.trimmed(), keepRecent);
    if (estimateTokens(result) > budget)
        shrinkMessagesToTokenBudget(result, budget, withSummary);
    return result;
}

QList<ModelMessage> AgentEngine::historyToModelMessages(const QList<ChatHistoryMessage> &input,
                                                       const QString &currentPrompt)
{
    QList<ChatHistoryMessage> rows = input;
    if (!rows.isEmpty() && rows.last().role == QLatin1String("user") && rows.last().content == currentPrompt)
        rows.removeLast();

    QList<ModelMessage> out;
    qsizetype i = 0;
    while (i < rows.size()) {
        const ChatHistoryMessage &row = rows.at(i);
        const QString r = row.role.trimmed().toLower();
        if (r == QLatin1String("system")
            || ((row.role == QLatin1String("agent") || row.role == QLatin1String("assistant"))
                && row.content.trimmed() == QLatin1String("(cancelled)"))
            || isHiddenToolRow(row)) {
            ++i;
            continue;
        }
        if (r == QLatin1String("user") || r == QLatin1String("agent") || r == QLatin1String("assistant")) {
            ModelMessage m;
            if (r == QLatin1String("user")) {
                m.role = QStringLiteral("user");
                const QString modelContent = row.extra.value(QStringLiteral("model_content")).toString();
                m.content = modelContent.trimmed().isEmpty() ? SystemPromptAssembler::wrapUserQuery(row.content)
                                                             : modelContent;
            } else {
                m.role = QStringLiteral("assistant");
                m.content = row.content;
                m.reasoningContent = row.extra.value(QStringLiteral("reasoning_content")).toString();
                for (const QJsonValue &value : row.extra.value(QStringLiteral("tool_calls")).toArray()) {
                    const QJsonObject o = value.toObject();
                    ModelToolCall call;
                    call.id = o.value(QStringLiteral("id")).toString();
                    call.name = o.value(QStringLiteral("name")).toString();
                    call.arguments = withoutHiddenKeys(o.value(QStringLiteral("arguments")).toObject());
                    if (!call.name.isEmpty())
                        m.toolCalls.append(call);
                }
            }
            if (!m.content.trimmed().isEmpty() || !m.toolCalls.isEmpty() || !m.reasoningContent.trimmed().isEmpty())
                out.append(m);
            ++i;
            continue;
        }
        if (r == QLatin1String("tool")) {
            QList<ChatHistoryMessage> group;
            while (i < rows.size()) {
                const ChatHistoryMessage &g = rows.at(i);
                if (isHiddenToolRow(g)) {
                    ++i;
                    continue;
                }
                if (g.role.trimmed().toLower() != QLatin1String("tool"))
                    break;
                group.append(g);
                ++i;
            }
            if (group.isEmpty())
                continue;
            const QString firstReasoning = group.first().extra.value(QStringLiteral("reasoning_content")).toString();
            if (!out.isEmpty() && out.last().role == QLatin1String("assistant") && !out.last().toolCalls.isEmpty()) {
                if (out.last().reasoningContent.isEmpty() && !firstReasoning.isEmpty())
                    out.last().reasoningContent = firstReasoning;
            } else {
                ModelMessage made;
                made.role = QStringLiteral("assistant");
                made.reasoningContent = firstReasoning;
                for (const ChatHistoryMessage &g : std::as_const(group)) {
                    const QJsonObject payload = g.extra.value(QStringLiteral("payload")).toObject();
                    ModelToolCall call;
                    call.id = payload.value(QStringLiteral("tool_call_id")).toString();
                    call.name = payload.value(QStringLiteral("tool")).toString();
                    if (call.name.isEmpty())
                        call.name = g.content;
                    call.arguments = withoutHiddenKeys(payload.value(QStringLiteral("arguments")).toObject());
                    if (!call.id.isEmpty() || !call.name.isEmpty())
                        made.toolCalls.append(call);
                }
                if (!made.toolCalls.isEmpty())
                    out.append(made);
            }
            for (const ChatHistoryMessage &g : std::as_const(group)) {
                const QJsonObject payload = g.extra.value(QStringLiteral("payload")).toObject();
                ModelMessage m;
                m.role = QStringLiteral("tool");
                m.toolCallId = payload.value(QStringLiteral("tool_call_id")).toString();
                m.content = toolFinishedPayloadContentForModel(payload);
                if (m.content.trimmed().isEmpty())
                    m.content = g.content;
                if (!m.content.trimmed().isEmpty())
                    out.append(m);
            }
            continue;
        }
        ++i;
    }
    return out;
}
