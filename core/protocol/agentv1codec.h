#pragma once

#include "core/protocol/modeltypes.h"
#include "core/protocol/agentv1pendingexec.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// One decoded server message of the agent protocol.
struct AgentV1ServerEvent {
    // "text_delta", "thinking_delta", "turn_ended", "heartbeat",
    // "interaction_other", "exec", "checkpoint", "exec_control", "kv_get",
    // "kv_set", "interaction_query" or "ignored".
    QString kind;
    QString text;
    qint32 promptTokens = 0;
    qint32 completionTokens = 0;
    qint64 queryId = 0;
    qint32 queryKind = 0;
    qint64 kvId = 0;
    QByteArray kvKey;
    QByteArray kvValue;
    qint64 execId = 0;
    QString toolCallId;
    QString execKind;
    QString mcpToolName;
    qint32 execField = 0;
    QJsonObject args;
};

// The messages of the agent protocol, built and read by hand over ProtoWire.
// Every function is pure and reentrant; decoders never fail.
namespace AgentV1Codec {

// Client messages.
[[nodiscard]] QByteArray encodeBidiRequestId(const QString &requestId);
[[nodiscard]] QByteArray encodeRunSseBody(const QString &requestId);
[[nodiscard]] QByteArray encodeBidiAppend(const QString &requestId, int seqno, const QByteArray &clientMessage);
[[nodiscard]] QByteArray encodeAgentClientRunRequest(const QByteArray &runRequest);
[[nodiscard]] QByteArray encodeAgentClientExec(const QByteArray &execClientMessage);
[[nodiscard]] QByteArray encodeAgentRunRequest(const QString &userText, const QString &model,
                                               const QString &conversationId, const QString &runId,
                                               const QByteArray &historyBlob);
// "VRLXHIST1" and the compact JSON of the conversation before the newest user
// message; empty when there is nothing to send.
[[nodiscard]] QByteArray encodeConversationHistory(const ModelRequest &request);
[[nodiscard]] QString latestUserText(const ModelRequest &request);
// `op` "get" answers a read with `value`; any other op acknowledges a store.
[[nodiscard]] QByteArray encodeAgentClientKv(qint64 kvId, const QString &op, const QByteArray &value);
[[nodiscard]] QByteArray encodeAgentClientInteractionResponse(qint64 queryId, int queryKind);
[[nodiscard]] QByteArray encodeAllowlistTrue(int resultField, qint64 execId, const QString &toolCallId);
// The workspace context for the service's RequestContext query, from the
// agent environment record; empty when the record names no project folder.
[[nodiscard]] QByteArray encodeRequestContextResult(const QJsonObject &env);

// The unbroken run of tool results that ends the conversation, passing over
// reminder messages and empty assistant messages behind it.
[[nodiscard]] QList<ModelMessage> trailingToolMessages(const ModelRequest &request);
[[nodiscard]] bool lastMessageIsTool(const ModelRequest &request);

// Server messages.
[[nodiscard]] AgentV1ServerEvent parseServerMessage(const QByteArray &message);

// Exec results.
[[nodiscard]] int resultFieldForKind(const QString &kind);
[[nodiscard]] QByteArray encodeExecClientMessage(const AgentV1PendingExec &pending, const QString &resultText);

inline constexpr char kHistoryMarker[] = "VRLXHIST1";

} // namespace AgentV1Codec
