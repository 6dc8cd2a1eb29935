#include "core/protocol/agentv1codec.h"
#include "core/protocol/connectframing.h"
#include "core/protocol/protowire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

using namespace ProtoWire;

namespace AgentV1Codec {

namespace {

constexpr int kHistoryLimit = 48;
constexpr qsizetype kUserContentLimit = 200000;
constexpr qsizetype kOtherContentLimit = 60000;
constexpr qsizetype kReasoningLimit = 20000;
constexpr qsizetype kRuleContentLimit = 24000;
constexpr qsizetype kGitStatusLimit = 10000;

const QString kToolLoopNudge = QStringLiteral("<!-- vorlex-tool-loop-nudge -->");
const QString kIncrementalThinking = QStringLiteral("<!-- vorlex-incremental-thinking -->");

QString normalisedRole(const QString &role)
{
    return role.trimmed().toLower();
}

QString truncated(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    return text.left(limit) + QStringLiteral("\n\u2026[truncated]");
}

QJsonObject historyObject(const ModelMessage &message, const QString &role)
{
    QJsonObject object;
    object.insert(QLatin1String("role"), role);
    if (!message.content.isEmpty()) {
        const qsizetype limit = role == QLatin1String("user") ? kUserContentLimit : kOtherContentLimit;
        object.insert(QLatin1String("content"), truncated(message.content, limit));
    }
    if (!message.toolCallId.isEmpty())
        object.insert(QLatin1String("tool_call_id"), message.toolCallId);
    if (!message.reasoningContent.isEmpty())
        object.insert(QLatin1String("reasoning_content"), truncated(message.reasoningContent, kReasoningLimit));
    if (!message.toolCalls.isEmpty()) {
        QJsonArray calls;
        for (const ModelToolCall &call : message.toolCalls) {
            const QJsonObject function{
                {QLatin1String("name"), call.name},
                {QLatin1String("arguments"),
                 QString::fromUtf8(QJsonDocument(call.arguments).toJson(QJsonDocument::Compact))}};
            calls.append(QJsonObject{{QLatin1String("id"), call.id},
                                     {QLatin1String("type"), QStringLiteral("function")},
                                     {QLatin1String("function"), function}});
        }
        object.insert(QLatin1String("tool_calls"), calls);
    }
    return object;
}

// The engine's own nudges and bare reminders are not what the user asked.
bool isPassedOverUserText(const QString &content)
{
    if (content.isEmpty() || content.contains(kToolLoopNudge) || content.contains(kIncrementalThinking))
        return true;
    return content.startsWith(QLatin1String("<system_reminder>")) && !content.contains(QLatin1String("<user_query>"))
           && !content.contains(QLatin1String("Please continue"))
           && !content.contains(QLatin1String("continue from where you left off"));
}

QString harnessText(const QList<ModelMessage> &messages)
{
    const QString open = QStringLiteral("<agent_harness");
    const QString close = QStringLiteral("</agent_harness>");
    for (const ModelMessage &message : messages) {
        if (normalisedRole(message.role) != QLatin1String("system"))
            continue;
        const qsizetype p = message.content.indexOf(open);
        if (p < 0)
            continue;
        const qsizetype q = message.content.indexOf(close, p + open.size());
        if (q < 0)
            continue;
        return message.content.mid(p, q + close.size() - p).trimmed();
    }
    return {};
}

QByteArray emptyMessage(int field)
{
    return encodeMessage(field, QByteArray());
}

QByteArray encodeEnv(const QJsonObject &env)
{
    const auto str = [&env](const char *key) { return env.value(QLatin1String(key)).toString(); };
    const QString projectFolder = str("project_folder");
    QByteArray out;
    if (const QString v = str("os_version"); !v.isEmpty())
        out += encodeString(1, v);
    const QJsonArray workspacePaths = env.value(QLatin1String("workspace_paths")).toArray();
    if (workspacePaths.isEmpty()) {
        if (!projectFolder.isEmpty())
            out += encodeString(2, projectFolder);
    } else {
        for (const QJsonValue &path : workspacePaths) {
            if (const QString p = path.toString(); !p.isEmpty())
                out += encodeString(2, p);
        }
    }
    if (const QString v = str("shell"); !v.isEmpty())
        out += encodeString(3, v);
    out += encodeBool(5, env.value(QLatin1String("sandbox_enabled")).toBool());
    if (const QString v = str("terminals_folder"); !v.isEmpty())
        out += encodeString(7, v);
    const QString timeZone = str("time_zone");
    out += encodeString(10, timeZone.isEmpty() ? QStringLiteral("UTC") : timeZone);
    if (!projectFolder.isEmpty())
        out += encodeString(11, projectFolder);
    if (const QString v = str("agent_transcripts_folder"); !v.isEmpty())
        out += encodeString(12, v);
    out += encodeBool(20, env.value(QLatin1String("is_working_dir_home_dir")).toBool());
    const QString cwd = str("process_working_directory");
    if (!cwd.isEmpty())
        out += encodeString(21, cwd);
    else if (!projectFolder.isEmpty())
        out += encodeString(21, projectFolder);
    return out;
}

QByteArray encodeRule(const QJsonObject &rule, bool requestable)
{
    QByteArray out = encodeString(1, rule.value(QLatin1String("full_path")).toString());
    const QString content = rule.value(QLatin1String("content")).toString();
    if (!content.isEmpty())
        out += encodeString(2, content.left(kRuleContentLimit));
    QByteArray type;
    const QJsonArray globs = rule.value(QLatin1String("globs")).toArray();
    if (requestable && !globs.isEmpty()) {
        QByteArray list;
        for (const QJsonValue &glob : globs)
            list += encodeString(1, glob.toString());
        type = encodeMessage(2, list);
    } else if (requestable) {
        type = encodeMessage(3, encodeString(1, rule.value(QLatin1String("description")).toString()));
    } else {
        type = emptyMessage(1);
    }
    out += encodeMessage(3, type);
    return out;
}

QByteArray encodeSkill(const QJsonObject &skill)
{
    QByteArray out = encodeString(1, skill.value(QLatin1String("full_path")).toString());
    if (const QString d = skill.value(QLatin1String("description")).toString(); !d.isEmpty())
        out += encodeString(3, d);
    if (skill.value(QLatin1String("disable_model_invocation")).toBool())
        out += encodeBool(8, true);
    for (const QJsonValue &glob : skill.value(QLatin1String("globs")).toArray()) {
        if (const QString g = glob.toString(); !g.isEmpty())
            out += encodeString(13, g);
    }
    return out;
}

QByteArray encodeGitRepo(const QJsonObject &repo)
{
    QByteArray out = encodeString(1, repo.value(QLatin1String("path")).toString());
    if (const QString s = repo.value(QLatin1String("status")).toString(); !s.isEmpty())
        out += encodeString(2, s.left(kGitStatusLimit));
    if (const QString b = repo.value(QLatin1String("branch_name")).toString(); !b.isEmpty())
        out += encodeString(3, b);
    if (const QString r = repo.value(QLatin1String("remote_url")).toString(); !r.isEmpty())
        out += encodeString(4, r);
    return out;
}

} // namespace

QByteArray encodeBidiRequestId(const QString &requestId)
{
    return encodeString(1, requestId);
}

QByteArray encodeRunSseBody(const QString &requestId)
{
    return ConnectFraming::encode(encodeBidiRequestId(requestId), false);
}

QByteArray encodeBidiAppend(const QString &requestId, int seqno, const QByteArray &clientMessage)
{
    // Hex digits are ASCII, so the bytes are already the string's UTF-8 form.
    return encodeBytes(1, clientMessage.toHex()) + encodeMessage(2, encodeBidiRequestId(requestId))
           + encodeInt64(3, seqno);
}

QByteArray encodeAgentClientRunRequest(const QByteArray &runRequest)
{
    return encodeMessage(1, runRequest);
}

QByteArray encodeAgentClientExec(const QByteArray &execClientMessage)
{
    return encodeMessage(2, execClientMessage);
}

QByteArray encodeAgentRunRequest(const QString &userText, const QString &model, const QString &conversationId,
                                 const QString &runId, const QByteArray &historyBlob)
{
    const QString messageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QByteArray userMessage = encodeString(1, userText) + encodeString(2, messageId) + encodeInt64(4, 1);
    const QString m = model.trimmed().isEmpty() ? QStringLiteral("rivode-2.5") : model.trimmed();

    QByteArray tail = encodeMessage(2, encodeMessage(1, encodeMessage(1, userMessage)));
    tail += encodeMessage(3, encodeString(1, m) + encodeString(3, m) + encodeString(4, m) + encodeString(5, m));
    if (!conversationId.isEmpty())
        tail += encodeString(5, conversationId);
    if (!runId.isEmpty())
        tail += encodeString(25, runId);
    // The history is most of the bytes: copy it once.
    const QByteArray head = encodeKey(1, LengthDelimited) + encodeVarint(quint64(historyBlob.size()));
    QByteArray out;
    out.reserve(head.size() + historyBlob.size() + tail.size());
    out += head;
    out += historyBlob;
    out += tail;
    return out;
}

QByteArray encodeConversationHistory(const ModelRequest &request)
{
    const QList<ModelMessage> &messages = request.messages;
    qsizetype end = messages.size();
    if (end == 0)
        return {};
    // The newest user message travels as the run request's user text.
    if (normalisedRole(messages.last().role) == QLatin1String("user")) {
        if (end == 1)
            return {};
        --end;
    }
    qsizetype begin = 0;
    while (begin < end && normalisedRole(messages.at(begin).role) == QLatin1String("system"))
        ++begin;
    if (begin == end)
        return {};
    begin = qMax(begin, end - kHistoryLimit);

    QJsonArray array;
    for (qsizetype i = begin; i < end; ++i) {
        const ModelMessage &message = messages.at(i);
        const QString role = normalisedRole(message.role);
        if (role.isEmpty())
            continue;
        const QJsonObject object = historyObject(message, role);
        if (object.contains(QLatin1String("content")) || object.contains(QLatin1String("tool_calls"))
            || object.contains(QLatin1String("tool_call_id")))
            array.append(object);
    }
    if (array.isEmpty())
        return {};
    return QByteArray(kHistoryMarker) + QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QString latestUserText(const ModelRequest &request)
{
    const QString harness = harnessText(request.messages);
    for (auto it = request.messages.crbegin(); it != request.messages.crend(); ++it) {
        if (normalisedRole(it->role) != QLatin1String("user"))
            continue;
        const QString content = it->content.trimmed();
        if (isPassedOverUserText(content))
            continue;
        if (!harness.isEmpty() && !content.contains(QLatin1String("<agent_harness")))
            return harness + QLatin1String("\n\n") + content;
        return content;
    }
    const QString prompt = request.prompt.trimmed();
    return prompt.isEmpty() ? QStringLiteral("Continue.") : prompt;
}

QList<ModelMessage> trailingToolMessages(const ModelRequest &request)
{
    const QList<ModelMessage> &messages = request.messages;
    qsizetype last = messages.size() - 1;
    for (; last >= 0; --last) {
        const ModelMessage &m = messages.at(last);
        const QString role = normalisedRole(m.role);
        if (role == QLatin1String("user")
            && (m.content.contains(QLatin1String("<!-- vorlex-tool-loop-nudge -->"))
                || m.content.contains(QLatin1String("<!-- vorlex-incremental-thinking -->"))
                || m.content.contains(QLatin1String("<system_reminder>"))
                || m.content.contains(QLatin1String("<system_notification>"))))
            continue;
        if (role == QLatin1String("assistant") && m.content.trimmed().isEmpty() && m.toolCalls.isEmpty())
            continue;
        break;
    }
    if (last < 0 || normalisedRole(messages.at(last).role) != QLatin1String("tool"))
        return {};
    qsizetype first = last;
    while (first > 0 && normalisedRole(messages.at(first - 1).role) == QLatin1String("tool"))
        --first;
    return messages.mid(first, last - first + 1);
}

bool lastMessageIsTool(const ModelRequest &request)
{
    return !trailingToolMessages(request).isEmpty();
}

QByteArray encodeAgentClientKv(qint64 kvId, const QString &op, const QByteArray &value)
{
    QByteArray kv = encodeInt64(1, kvId);
    if (op == QLatin1String("get"))
        kv += encodeMessage(2, value.isEmpty() ? QByteArray() : encodeBytes(1, value));
    else
        kv += emptyMessage(3);
    return encodeMessage(3, kv);
}

QByteArray encodeAgentClientInteractionResponse(qint64 queryId, int queryKind)
{
    const int field = queryKind > 0 ? queryKind : 2;
    QByteArray body;
    if (field == 3)
        body = encodeMessage(1, encodeMessage(3, encodeString(1, QStringLiteral("auto-skip"))));
    else if (field == 7)
        body = encodeMessage(1, emptyMessage(1));
    else
        body = emptyMessage(1);
    return encodeMessage(6, encodeInt64(1, queryId) + encodeMessage(field, body));
}

QByteArray encodeAllowlistTrue(int resultField, qint64 execId, const QString &toolCallId)
{
    return encodeInt64(1, execId) + encodeString(15, toolCallId) + encodeMessage(resultField, encodeBool(1, true));
}

QByteArray encodeRequestContextResult(const QJsonObject &env)
{
    // Only an empty folder means "no workspace": a workspace may really be at
    // "/workspace", as it often is in containers.
    const QString projectFolder = env.value(QLatin1String("project_folder")).toString().trimmed();
    if (projectFolder.isEmpty())
        return {};

    QByteArray context = encodeMessage(4, encodeEnv(env));
    for (const QJsonValue &value : env.value(QLatin1String("rules")).toArray()) {
        const QJsonObject rule = value.toObject();
        if (rule.value(QLatin1String("full_path")).toString().isEmpty()
            && rule.value(QLatin1String("content")).toString().isEmpty())
            continue;
        const bool requestable = rule.value(QLatin1String("kind")).toString() == QLatin1String("requestable");
        context += encodeMessage(requestable ? 37 : 2, encodeRule(rule, requestable));
    }
    for (const QJsonValue &value : env.value(QLatin1String("agent_skills")).toArray()) {
        const QJsonObject skill = value.toObject();
        if (!skill.value(QLatin1String("full_path")).toString().isEmpty())
            context += encodeMessage(29, encodeSkill(skill));
    }
    const QJsonObject gitRepo = env.value(QLatin1String("git_repo")).toObject();
    if (!gitRepo.value(QLatin1String("path")).toString().isEmpty())
        context += encodeMessage(11, encodeGitRepo(gitRepo));
    const QJsonValue layoutValue = env.value(QLatin1String("project_folder_layout"));
    const QString layout = layoutValue.isString() ? layoutValue.toString() : projectFolder;
    if (!layout.isEmpty())
        context += encodeMessage(13, encodeString(1, layout) + encodeBool(4, false) + encodeInt64(6, 0));
    for (const int flag : {33, 36, 39, 40, 41, 42, 43, 44, 45, 17, 24, 35, 32})
        context += encodeBool(flag, true);
    return encodeMessage(1, encodeMessage(1, context));
}

} // namespace AgentV1Codec
