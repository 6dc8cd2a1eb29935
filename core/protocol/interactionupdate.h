#pragma once

#include "core/protocol/modeltypes.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

// One event of a model turn in its JSON form.
struct InteractionUpdate {
    enum Kind {
        Unknown = 0,
        TextDelta,
        ThinkingDelta,
        ThinkingCompleted,
        PartialToolCall,
        ToolCallStarted,
        ToolCallDelta,
        ToolCallCompleted,
        TokenDelta,
        Heartbeat,
        TurnEnded,
        StepStarted,
        StepCompleted,
        Error,
    };

    Kind kind = Unknown;
    QString text;
    QString thinking;
    QString toolCallId;
    QString toolName;
    QJsonObject arguments;
    QString result;
    bool toolOk = true;
    int inputTokens = 0;
    int outputTokens = 0;
    QString errorCode;
    QString errorMessage;
    // The object the update was read from; unknown keys travel through.
    QJsonObject raw;
};

// Stateless; safe on any thread. Bad input gives empty values.
namespace InteractionUpdateCodec {

[[nodiscard]] QString kindToString(InteractionUpdate::Kind kind);
[[nodiscard]] InteractionUpdate::Kind kindFromString(const QString &name);
[[nodiscard]] QJsonObject toJson(const InteractionUpdate &update);
[[nodiscard]] InteractionUpdate fromJson(const QJsonObject &object);
// One NDJSON or server-sent-event line.
[[nodiscard]] InteractionUpdate fromNdjsonLine(const QByteArray &line);
[[nodiscard]] QList<InteractionUpdate> fromOpenAiCompletion(const QJsonObject &completion);
[[nodiscard]] QJsonObject clientRequestFromModel(const ModelRequest &request, const QString &wireModel);

} // namespace InteractionUpdateCodec

namespace ToolArguments {

// Unwrapped, without the bookkeeping keys "raw", "_partial" and "_partial_field".
[[nodiscard]] QJsonObject canonicalize(QJsonObject arguments);
// The first present arguments value of an OpenAI-style tool call.
[[nodiscard]] QJsonValue functionArgumentsValue(const QJsonObject &toolCall, const QJsonObject &function);

} // namespace ToolArguments
