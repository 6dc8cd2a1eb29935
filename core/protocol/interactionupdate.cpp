/*
 * Translates the events of a model turn between JSON and InteractionUpdate, breaks a whole
 * OpenAI-style completion into the same events, and builds the outgoing request body. A stream
 * line goes through fromNdjsonLine to fromJson, which settles the type, unwraps a nested event
 * where there is one, and then reads the fields, some of them with a second key to fall back on.
 * Tool arguments from both incoming paths pass through decodeArguments and there take one
 * canonical form. Calls share only constant tables, so they may come in any order.
 */
#include "core/protocol/interactionupdate.h"

#include "core/settings/modelselection.h"
#include "core/tools/toolarguments.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// The position in this table is the numeric value of InteractionUpdate::Kind: index 7 is
// "tool_call_completed" and ToolCallCompleted is 7. A kind added or moved in one must be added or
// moved in the other, or events are read and written under the wrong name.
constexpr const char *kKindNames[] = {
    "unknown",          "text_delta",        "thinking_delta", "thinking_completed", "partial_tool_call",
    "tool_call_started", "tool_call_delta",  "tool_call_completed", "token_delta",    "heartbeat",
    "turn_ended",       "step_started",      "step_completed", "error",
};
constexpr int kKindCount = int(sizeof(kKindNames) / sizeof(kKindNames[0]));

// Arguments come as an object or as JSON text inside a string. Any other type, null and undefined
// included, gives an empty object.
QJsonObject decodeArguments(const QJsonValue &value)
{
    if (value.isObject())
        return ToolArguments::canonicalize(value.toObject());
    if (value.isString())
        return ToolArguments::canonicalize(ToolArguments::decodeJsonText(value.toString()));
    return {};
}

// Blank strings and empty objects count as missing, so that functionArgumentsValue goes on to its
// next key. An empty array, 0 and false still count as present.
bool isPresent(const QJsonValue &value)
{
    if (value.isUndefined() || value.isNull())
        return false;
    if (value.isString())
        return !value.toString().trimmed().isEmpty();
    if (value.isObject())
        return !value.toObject().isEmpty();
    return true;
}

// A value of another type reads as an empty string and is not converted: a numeric id of 7 gives
// "", not "7".
QString stringOf(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

} // namespace

namespace InteractionUpdateCodec {

QString kindToString(InteractionUpdate::Kind kind)
{
    const int index = int(kind);
    if (index < 0 || index >= kKindCount)
        return QStringLiteral("unknown");
    return QString::fromLatin1(kKindNames[index]);
}

InteractionUpdate::Kind kindFromString(const QString &name)
{
    const QString key = name.trimmed().toLower();
    // Starts past "unknown", which is the answer for an unmatched name anyway.
    for (int i = 1; i < kKindCount; ++i) {
        if (key == QLatin1String(kKindNames[i]))
            return InteractionUpdate::Kind(i);
    }
    return InteractionUpdate::Unknown;
}

QJsonObject toJson(const InteractionUpdate &update)
{
    // Starting from the source object carries unknown keys through; the typed fields then
    // overwrite their own keys. An empty field is not written, so a value under that key in `raw`
    // stays as it was.
    QJsonObject out = update.raw;
    out.insert(QStringLiteral("type"), kindToString(update.kind));
    if (!update.text.isEmpty())
        out.insert(QStringLiteral("text"), update.text);
    if (!update.thinking.isEmpty())
        out.insert(QStringLiteral("thinking"), update.thinking);
    if (!update.toolCallId.isEmpty())
        out.insert(QStringLiteral("tool_call_id"), update.toolCallId);
    if (!update.toolName.isEmpty())
        out.insert(QStringLiteral("tool_name"), update.toolName);
    if (!update.arguments.isEmpty())
        out.insert(QStringLiteral("arguments"), update.arguments);
    if (!update.result.isEmpty())
        out.insert(QStringLiteral("result"), update.result);
    out.insert(QStringLiteral("tool_ok"), update.toolOk);
    // One count other than zero writes both, so 12 in and 0 out gives an explicit "output_tokens"
    // of 0.
    if (update.inputTokens != 0 || update.outputTokens != 0) {
        out.insert(QStringLiteral("input_tokens"), update.inputTokens);
        out.insert(QStringLiteral("output_tokens"), update.outputTokens);
    }
    if (!update.errorCode.isEmpty())
        out.insert(QStringLiteral("error_code"), update.errorCode);
    if (!update.errorMessage.isEmpty())
        out.insert(QStringLiteral("error_message"), update.errorMessage);
    return out;
}

InteractionUpdate fromJson(const QJsonObject &object)
{
    InteractionUpdate update;
    update.raw = object;
    QString type = stringOf(object, QStringLiteral("type"));
    // Without a type, the key around the event names it: {"text_delta":{"text":"hi"}} is read
    // again as {"text":"hi","type":"text_delta"}. If several such keys are there, the first in the
    // list wins, not the first in the object.
    if (type.isEmpty()) {
        static const char *const wrappers[] = {"text_delta",  "thinking_delta", "tool_call_started", "tool_call_completed",
                                               "token_delta", "turn_ended",     "heartbeat",         "error"};
        for (const char *wrapper : wrappers) {
            const QString key = QString::fromLatin1(wrapper);
            if (!object.contains(key))
                continue;
            const QJsonValue inner = object.value(key);
            if (inner.isObject() && !inner.toObject().isEmpty()) {
                QJsonObject copy = inner.toObject();
                // The inserted type replaces any inner one and is never empty, so the nested call
                // cannot unwrap again and the recursion ends after one level. Keys beside the
                // wrapper are dropped, and `raw` becomes this copy.
                copy.insert(QStringLiteral("type"), key);
                return fromJson(copy);
            }
            // A wrapper with nothing usable inside still tells the kind: {"heartbeat":{}} becomes
            // a Heartbeat, with its fields read from the outer object.
            type = key;
            break;
        }
    }
    update.kind = kindFromString(type);

    const QJsonValue text = object.value(QStringLiteral("text"));
    // An empty "text" string still wins over "delta"; only a missing or non-string one falls back.
    // The call id, tool name and error message below choose their second key in the same way.
    update.text = text.isString() ? text.toString() : stringOf(object, QStringLiteral("delta"));
    update.thinking = stringOf(object, QStringLiteral("thinking"));
    update.toolCallId = object.value(QStringLiteral("tool_call_id")).isString()
        ? stringOf(object, QStringLiteral("tool_call_id"))
        : stringOf(object, QStringLiteral("id"));
    update.toolName = object.value(QStringLiteral("tool_name")).isString() ? stringOf(object, QStringLiteral("tool_name"))
                                                                           : stringOf(object, QStringLiteral("name"));
    const QJsonValue arguments = object.value(QStringLiteral("arguments"));
    // Stricter than the string fields: blank or empty arguments also give way, so
    // {"arguments":{},"input":{"path":"a"}} takes its arguments from "input".
    const bool argumentsUsable = !arguments.isUndefined() && !arguments.isNull()
        && !(arguments.isString() && arguments.toString().trimmed().isEmpty())
        && !(arguments.isObject() && arguments.toObject().isEmpty());
    update.arguments = decodeArguments(argumentsUsable ? arguments : object.value(QStringLiteral("input")));
    update.result = stringOf(object, QStringLiteral("result"));
    const QJsonValue ok = object.value(QStringLiteral("tool_ok"));
    // A missing or non-boolean flag counts as success, as the struct's default does.
    update.toolOk = ok.isBool() ? ok.toBool() : true;
    const QJsonValue input = object.value(QStringLiteral("input_tokens"));
    const QJsonValue output = object.value(QStringLiteral("output_tokens"));
    // toInt also gives 0 for a number with a fraction or outside the int range.
    update.inputTokens = input.isDouble() ? input.toInt() : 0;
    update.outputTokens = output.isDouble() ? output.toInt() : 0;
    update.errorCode = stringOf(object, QStringLiteral("error_code"));
    update.errorMessage = object.value(QStringLiteral("error_message")).isString()
        ? stringOf(object, QStringLiteral("error_message"))
        : stringOf(object, QStringLiteral("message"));
    return update;
}

InteractionUpdate fromNdjsonLine(const QByteArray &line)
{
    QByteArray data = line.trimmed();
    if (data.isEmpty())
        return {};
    // Drops the field name of a server-sent event, with or without a space after the colon. Other
    // event lines, such as "event: x", are no JSON and come back as Unknown.
    if (data.startsWith("data:"))
        data = data.mid(5).trimmed();
    // This end marker is not valid JSON, so it must be caught before parsing, or the end of the
    // turn would be lost as an Unknown update.
    if (data == "[DONE]") {
        InteractionUpdate end;
        end.kind = InteractionUpdate::TurnEnded;
        return end;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    if (!doc.isObject())
        return {};
    return fromJson(doc.object());
}

// Replays a finished answer in the order a stream would use: text, tool calls, token counts, end.
// TurnEnded comes last on every path, after the error too, so a consumer can rely on it.
QList<InteractionUpdate> fromOpenAiCompletion(const QJsonObject &completion)
{
    QList<InteractionUpdate> out;
    InteractionUpdate end;
    end.kind = InteractionUpdate::TurnEnded;
    const QJsonArray choices = completion.value(QStringLiteral("choices")).toArray();
    // toArray gives an empty array for a missing or wrongly typed value too, so those take this
    // path as well.
    if (choices.isEmpty()) {
        InteractionUpdate error;
        error.kind = InteractionUpdate::Error;
        error.errorCode = QStringLiteral("empty_completion");
        error.errorMessage = QStringLiteral("No choices in completion");
        return {error, end};
    }
    // Only the first choice is used. If it has no message, the lookups below find nothing and no
    // text or tool call is added.
    const QJsonObject message = choices.first().toObject().value(QStringLiteral("message")).toObject();
    const QString content = stringOf(message, QStringLiteral("content"));
    if (!content.isEmpty()) {
        InteractionUpdate text;
        text.kind = InteractionUpdate::TextDelta;
        text.text = content;
        out.append(text);
    }
    const QJsonArray calls = message.value(QStringLiteral("tool_calls")).toArray();
    for (const QJsonValue &entry : calls) {
        const QJsonObject call = entry.toObject();
        const QJsonObject function = call.value(QStringLiteral("function")).toObject();
        InteractionUpdate started;
        started.kind = InteractionUpdate::ToolCallStarted;
        started.toolCallId = call.value(QStringLiteral("id")).toString();
        started.toolName = function.value(QStringLiteral("name")).toString();
        // The started event already holds the complete arguments; no delta or completed event
        // follows for the call.
        started.arguments = decodeArguments(ToolArguments::functionArgumentsValue(call, function));
        out.append(started);
    }
    const QJsonObject usage = completion.value(QStringLiteral("usage")).toObject();
    if (!usage.isEmpty()) {
        InteractionUpdate tokens;
        tokens.kind = InteractionUpdate::TokenDelta;
        tokens.inputTokens = usage.value(QStringLiteral("prompt_tokens")).toInt();
        tokens.outputTokens = usage.value(QStringLiteral("completion_tokens")).toInt();
        out.append(tokens);
    }
    out.append(end);
    return out;
}

// Builds the body in this protocol's own shape. Role and content are written for each message even
// when empty, while the tool keys appear only when they have a value.
QJsonObject clientRequestFromModel(const ModelRequest &request, const QString &wireModel)
{
    QJsonArray messages;
    for (const ModelMessage &message : request.messages) {
        QJsonObject m{{QStringLiteral("role"), message.role}, {QStringLiteral("content"), message.content}};
        if (!message.toolCallId.isEmpty())
            m.insert(QStringLiteral("tool_call_id"), message.toolCallId);
        if (!message.toolCalls.isEmpty()) {
            QJsonArray calls;
            for (const ModelToolCall &call : message.toolCalls) {
                // Calls are flat here: name and arguments sit beside the id, with the arguments as
                // an object, not as text under a "function" key as in the OpenAI form.
                calls.append(QJsonObject{{QStringLiteral("id"), call.id},
                                         {QStringLiteral("name"), call.name},
                                         {QStringLiteral("arguments"), call.arguments}});
            }
            m.insert(QStringLiteral("tool_calls"), calls);
        }
        messages.append(m);
    }
    QJsonObject body{{QStringLiteral("protocol"), QStringLiteral("agent.v1")},
                     {QStringLiteral("messages"), messages},
                     {QStringLiteral("tools"), request.tools},
                     {QStringLiteral("allowed_tools"), QJsonArray::fromStringList(request.allowedTools)},
                     {QStringLiteral("max_iterations"), request.maxIterations}};
    // Without a selected model, the wire model stands in for it, so both arguments are then the
    // same name.
    ModelSelection::applyWireFields(&body, wireModel,
                                    request.selectedModel.isEmpty() ? wireModel : request.selectedModel, request.fast,
                                    request.effort, request.optimizeFor);
    return body;
}

} // namespace InteractionUpdateCodec

namespace ToolArguments {

QJsonObject canonicalize(QJsonObject arguments)
{
    // Unwrapping comes first, so that the removals act on the object that is returned and not on a
    // wrapper around it.
    QJsonObject out = unwrapNestedArguments(std::move(arguments));
    out.remove(QStringLiteral("raw"));
    out.remove(QStringLiteral("_partial"));
    out.remove(QStringLiteral("_partial_field"));
    return out;
}

QJsonValue functionArgumentsValue(const QJsonObject &toolCall, const QJsonObject &function)
{
    static const QString keys[] = {QStringLiteral("arguments"), QStringLiteral("input"), QStringLiteral("parameters")};
    // The function object is searched through all three keys before the call itself. With a blank
    // "arguments" in the function and a filled "input" on the call, the result is that "input".
    for (const QJsonObject *source : {&function, &toolCall}) {
        for (const QString &key : keys) {
            const QJsonValue value = source->value(key);
            if (isPresent(value))
                return value;
        }
    }
    // Nothing was present, so this may be undefined, null or blank; decodeArguments turns the
    // first two into an empty object.
    return function.value(QStringLiteral("arguments"));
}

} // namespace ToolArguments
