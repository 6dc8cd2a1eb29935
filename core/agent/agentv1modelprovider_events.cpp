/*
 * Takes the server stream apart and acts on what it says. consumeBuffer pops frames from
 * receiveBuffer and handleEvent sorts the parsed events: text goes to the turn and out as signals,
 * requests the client can answer alone are answered through appendClientMessage, and tool requests
 * gather into a round. flushRoundTools gives that round to the engine through the turn's callback,
 * and sendToolResults carries the results back on the run's next step. A large frame is parsed on
 * a worker while parsingOffThread holds back everything behind it, so events keep their order.
 * Handlers can end the turn, so closed is tested again after them.
 */
#include "core/agent/agentv1modelprovider.h"

#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/protocol/agentv1codec.h"
#include "core/protocol/connectframing.h"
#include "core/protocol/protowire.h"

#include <QJsonDocument>
#include <QTimer>
#include <QUuid>

namespace {

// Kinds that do not restart the progress clock. A kind missing from this list, from isHousekeeping
// and from isEmptyDelta counts as progress, so a new keep-alive kind has to be added here.
bool isQuietKind(const QString &kind)
{
    return kind == QLatin1String("heartbeat") || kind == QLatin1String("checkpoint")
        || kind == QLatin1String("exec_control") || kind == QLatin1String("interaction_other")
        || kind == QLatin1String("ignored");
}

// Requests the client answers alone say nothing of the model's progress: a
// service sending only those without end would hold the turn past every budget.
bool isHousekeeping(const AgentV1ServerEvent &event)
{
    const QString &kind = event.kind;
    if (kind == QLatin1String("kv_set") || kind == QLatin1String("kv_get")
        || kind == QLatin1String("interaction_query"))
        return true;
    // The precheck is matched by its ending, so it covers a whole family of kinds. Other exec
    // requests are tool calls and do count as progress.
    return kind == QLatin1String("exec")
        && (event.execKind == QLatin1String("RequestContext") || event.execKind.endsWith(QLatin1String("AllowlistPrecheck")));
}

QString mibText(qint64 bytes)
{
    // Only whole mebibytes are shortened, so a limit is never rounded in a message: 1048576 gives
    // "1 MiB", 1572864 gives "1572864 bytes".
    return bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0 ? QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024))
                                                              : QStringLiteral("%1 bytes").arg(bytes);
}

// Only content moves the progress clock: an empty delta says as little of
// the model's progress as a heartbeat does.
bool isEmptyDelta(const AgentV1ServerEvent &event)
{
    return (event.kind == QLatin1String("text_delta") || event.kind == QLatin1String("thinking_delta"))
        && event.text.isEmpty();
}

} // namespace

// A false return leaves the buffer untouched for the ordinary path in consumeBuffer. After true
// the caller must stop, as the callback carries on with the rest.
bool AgentV1ModelProvider::parseLargeFrameOffThread(const TurnPtr &turn, bool final)
{
    const QByteArray &held = turn->receiveBuffer;
    if (held.size() < 5 || uchar(held.at(0)) != 0 || ConnectFraming::looksLikeHttpJson(held))
        return false;
    const auto *p = reinterpret_cast<const uchar *>(held.constData());
    // The length is big-endian after one flag byte. The header 00 00 10 00 00 gives 1048576 bytes
    // of payload and a total of 1048581, the smallest frame that goes to the worker.
    const qint64 length = qint64(p[1]) << 24 | qint64(p[2]) << 16 | qint64(p[3]) << 8 | qint64(p[4]);
    const qint64 total = 5 + length;
    // A frame that is not all here yet, or is longer than 32 MiB, is left to tryPop.
    if (length < kOffThreadFrameBytes || length > (qint64(32) << 20) || held.size() < total)
        return false;
    // The frame moves to the worker whole; only bytes after it are copied.
    QByteArray frameBytes;
    if (held.size() == total) {
        frameBytes = std::move(turn->receiveBuffer);
        turn->receiveBuffer = QByteArray();
    } else {
        frameBytes = held.left(total);
        turn->receiveBuffer.remove(0, total);
    }
    turn->parsingOffThread = true;
    // Held weakly, so a worker still busy does not keep an ended turn alive.
    const std::weak_ptr<LiveTurn> asking = turn;
    AsyncWork::run<AgentV1ServerEvent>(
        this,
        [bytes = std::move(frameBytes)]() mutable {
            QByteArray payload;
            (void)ConnectFraming::tryPop(bytes, &payload, nullptr, nullptr);
            bytes = QByteArray();
            return AgentV1Codec::parseServerMessage(payload);
        },
        [this, asking, final](const AgentV1ServerEvent &event) {
            const TurnPtr turn = asking.lock();
            if (!turn)
                return;
            turn->parsingOffThread = false;
            // The turn may have ended, or its run id may have passed to another turn, while the
            // worker was busy.
            if (turn->closed || m_turns.value(turn->runId) != turn)
                return;
            // This frame comes before everything now in the buffer, so its event is handled first
            // and the buffered frames after it.
            handleEvent(turn, event);
            const bool ended = turn->endPending;
            consumeBuffer(turn, final || ended);
            // The buffer may have held another large frame. endPending then stays set, and the
            // callback of that frame deals with the end.
            if (turn->closed || turn->parsingOffThread)
                return;
            if (ended) {
                turn->endPending = false;
                finishEndedStream(turn, turn->endClean, turn->endStatus);
                return;
            }
            // Nothing was read while the worker ran. Bytes that were already announced may bring
            // no further signal, so they are fetched here.
            if (turn->runReply && turn->runReply->bytesAvailable() > 0)
                onRunReadyRead(turn->runReply);
        });
    return true;
}

// final says that no more bytes will come, which turns a partly received frame from something to
// wait for into an error.
void AgentV1ModelProvider::consumeBuffer(const TurnPtr &turn, bool final)
{
    if (!turn || turn->closed || turn->parsingOffThread)
        return;
    while (!turn->closed) {
        if (parseLargeFrameOffThread(turn, final))
            return;
        QByteArray payload;
        bool endOfStream = false;
        QString errorText;
        const qint64 taken = ConnectFraming::tryPop(turn->receiveBuffer, &payload, &endOfStream, &errorText);
        // Zero means that the front frame is incomplete. It stays in the buffer until more data
        // arrives.
        if (taken == 0) {
            if (final && !turn->receiveBuffer.isEmpty()) {
                const QString message = ConnectFraming::incompleteError(turn->receiveBuffer);
                AppLog::instance()->warn(QStringLiteral("connect envelope: %1 header=%2")
                                 .arg(message, ConnectFraming::headerPreview(turn->receiveBuffer)));
                // The connection ended inside a frame.
                loseConnection(turn, QStringLiteral("rivode_bad_frame"), message);
            }
            return;
        }
        // After a malformed frame there is no telling where the next one begins, so the turn ends
        // instead of skipping ahead.
        if (taken < 0) {
            const QString message = errorText.isEmpty() ? QStringLiteral("Invalid Connect frame") : errorText;
            AppLog::instance()->warn(QStringLiteral("connect envelope: %1 header=%2")
                             .arg(message, ConnectFraming::headerPreview(turn->receiveBuffer)));
            failTurn(turn, QStringLiteral("rivode_bad_frame"), message);
            return;
        }
        // A frame that was popped correctly can still carry an error text; it ends the turn before
        // the end-of-stream flag is looked at.
        if (!errorText.isEmpty()) {
            failTurn(turn, QStringLiteral("rivode_connect_trailer"), errorText);
            return;
        }
        if (endOfStream) {
            turn->sawEndOfStream = true;
            return;
        }
        if (payload.isEmpty())
            continue;
        handleEvent(turn, AgentV1Codec::parseServerMessage(payload));
    }
}

void AgentV1ModelProvider::handleEvent(const TurnPtr &turn, const AgentV1ServerEvent &event)
{
    if (!isQuietKind(event.kind) && !isHousekeeping(event) && !isEmptyDelta(event)) {
        turn->sinceProgress.restart();
        armIdleTimeout(turn);
    } else if (!turn->awaitingToolResults) {
        // A turn that has produced nothing yet is not ended here. Once there was text, thinking or
        // a tool round, the first quiet event past the budget ends it: after "Hi" and then only
        // heartbeats, the clock still counts from "Hi".
        const bool produced = !turn->text.isEmpty() || turn->thinkingChars > 0 || turn->hadToolRound;
        if (turn->sinceProgress.isValid() && turn->sinceProgress.elapsed() > stallBudgetMs() && produced) {
            failQuietTurn(turn);
            return;
        }
    }

    const QString &kind = event.kind;
    if (kind == QLatin1String("text_delta")) {
        if (!event.text.isEmpty()) {
            if (failOversizedText(turn, event.text.size()))
                return;
            // Shared, not copied, when it is the first text of the round.
            if (turn->text.isEmpty())
                turn->text = event.text;
            else
                turn->text += event.text;
            emit tokenDelta(turn->runId, event.text);
        }
    } else if (kind == QLatin1String("thinking_delta")) {
        if (!event.text.isEmpty()) {
            if (failOversizedText(turn, event.text.size()))
                return;
            turn->thinking += event.text;
            turn->thinkingChars += int(event.text.size());
            emit thinkingDelta(turn->runId, event.text);
        }
    } else if (kind == QLatin1String("heartbeat")) {
        emit heartbeat(turn->runId);
    } else if (kind == QLatin1String("kv_set")) {
        // A set with an empty key stores nothing but is still acknowledged. A refused value has
        // ended the turn, so no acknowledgement follows.
        if (!event.kvKey.isEmpty() && !storeKeyValue(turn, event.kvKey, event.kvValue))
            return;
        appendClientMessage(turn, AgentV1Codec::encodeAgentClientKv(event.kvId, QStringLiteral("set"), QByteArray()));
    } else if (kind == QLatin1String("kv_get")) {
        // Values left from another sign-in session read as empty, even before the store has been
        // cleared.
        const QByteArray value = m_kvSession == turn->session ? m_kvStore.value(event.kvKey) : QByteArray();
        appendClientMessage(turn, AgentV1Codec::encodeAgentClientKv(event.kvId, QStringLiteral("get"), value));
    } else if (kind == QLatin1String("interaction_query")) {
        appendClientMessage(turn, AgentV1Codec::encodeAgentClientInteractionResponse(event.queryId, event.queryKind));
    } else if (kind == QLatin1String("exec")) {
        autoHandleOrQueue(turn, event);
    } else if (kind == QLatin1String("turn_ended")) {
        // Holds only the text since the last tool round, because flushRoundTools hands over and
        // clears the earlier part.
        ModelResponse response = collected(*turn, QStringLiteral("stop"));
        response.usage = QJsonObject{{QStringLiteral("prompt_tokens"), event.promptTokens},
                                     {QStringLiteral("completion_tokens"), event.completionTokens}};
        finishTurn(turn, response);
    }
}

// Both bounds are tested before the insert, so a refused value leaves the store and m_kvBytes in
// step.
bool AgentV1ModelProvider::storeKeyValue(const TurnPtr &turn, const QByteArray &key, const QByteArray &value)
{
    // The store holds the values of one sign-in session only.
    if (m_kvSession != turn->session) {
        m_kvStore.clear();
        m_kvBytes = 0;
        m_kvSession = turn->session;
    }
    const qint64 entry = qint64(key.size()) + value.size();
    if (entry > kKvEntryCapBytes) {
        failTurnForGood(turn, QStringLiteral("model_state_too_large"),
                 QStringLiteral("The model service stored %1 bytes under one key, past the %2 kept for a key; the "
                                "turn was ended")
                     .arg(entry)
                     .arg(mibText(kKvEntryCapBytes)));
        return false;
    }
    const auto old = m_kvStore.constFind(key);
    // Replacing a key gives back its old share first. With a 10-byte key whose value grows from
    // 100 to 300 bytes, freed is 174 and entry 310, so the total rises by 200.
    const qint64 freed = old == m_kvStore.cend() ? 0 : kKvEntryOverheadBytes + key.size() + old->size();
    const qint64 after = m_kvBytes - freed + kKvEntryOverheadBytes + entry;
    if (after > kKvTotalCapBytes) {
        failTurnForGood(turn, QStringLiteral("model_state_too_large"),
                 QStringLiteral("The model service's stored state grew past %1; the turn was ended")
                     .arg(mibText(kKvTotalCapBytes)));
        return false;
    }
    m_kvStore.insert(key, value);
    m_kvBytes = after;
    return true;
}

// Text and thinking count together, two bytes a character: the default 64 MiB allows 33554432
// characters, and reaching that number exactly is still accepted. Since flushRoundTools empties
// both, the cap applies to each round anew.
bool AgentV1ModelProvider::failOversizedText(const TurnPtr &turn, qsizetype incoming)
{
    // Checked before the text grows, so the buffers never grow past the cap.
    const qint64 held = (qint64(turn->text.size()) + turn->thinking.size() + incoming) * qint64(sizeof(QChar));
    if (held <= m_textCapBytes)
        return false;
    // A service that never ends its answer would grow the turn until memory
    // runs out; what it sent so far is no answer either.
    const qint64 mib = m_textCapBytes / (1024 * 1024);
    turn->text.clear();
    turn->thinking.clear();
    turn->receiveBuffer.clear();
    // The number is rounded down to whole mebibytes; a cap below one is given in bytes instead.
    failTurnForGood(turn, QStringLiteral("model_output_too_large"),
             mib > 0 ? QStringLiteral("The model's answer grew past %1 MiB; the turn was ended").arg(mib)
                     : QStringLiteral("The model's answer grew past %1 bytes; the turn was ended").arg(m_textCapBytes));
    return true;
}

void AgentV1ModelProvider::autoHandleOrQueue(const TurnPtr &turn, const AgentV1ServerEvent &event)
{
    if (!turn)
        return;
    if (event.execKind == QLatin1String("RequestContext")) {
        // Built from the environment sent with the latest request. With an empty result there is
        // nothing to answer with, so the turn fails rather than leave the service waiting.
        const QByteArray result = AgentV1Codec::encodeRequestContextResult(turn->agentEnv);
        if (result.isEmpty()) {
            failTurn(turn, QStringLiteral("rivode_request_context_env_missing"),
                     QStringLiteral("Client workspace env was not provided; cannot answer RequestContext."));
            return;
        }
        // The exec id and call id are echoed so that the service can match the answer to its
        // request.
        const QByteArray message = ProtoWire::encodeInt64(1, event.execId) + ProtoWire::encodeString(15, event.toolCallId)
            + ProtoWire::encodeMessage(10, result);
        appendClientMessage(turn, AgentV1Codec::encodeAgentClientExec(message));
        return;
    }
    if (event.execKind.endsWith(QLatin1String("AllowlistPrecheck"))) {
        appendClientMessage(turn, AgentV1Codec::encodeAgentClientExec(AgentV1Codec::encodeAllowlistTrue(
                                      AgentV1Codec::resultFieldForKind(event.execKind), event.execId, event.toolCallId)));
        return;
    }
    // With 256 held, the next call ends the turn. Both containers are tested because they differ:
    // a repeated call id overwrites its entry in the hash but still lengthens the list, while a
    // flush empties the list and leaves the hash.
    if (turn->pendingExecs.size() >= kMaxPendingExecs || turn->roundToolCalls.size() >= kMaxPendingExecs) {
        failTurnForGood(turn, QStringLiteral("model_too_many_calls"),
                 QStringLiteral("The model service asked for more than %1 tool calls at once; the turn was ended")
                     .arg(kMaxPendingExecs));
        return;
    }
    AgentV1PendingExec pending;
    pending.execId = event.execId;
    // Requests without a call id may share an exec id too (often 0): a made-up
    // id must still name one call, in this round and in the history.
    pending.toolCallId = event.toolCallId.isEmpty()
        ? QStringLiteral("exec_%1_%2").arg(event.execId).arg(QUuid::createUuid().toString(QUuid::Id128).left(12))
        : event.toolCallId;
    pending.execKind = event.execKind;
    pending.args = event.args;
    // Kept beyond the flush, as sendToolResults needs the exec id and kind to encode the result.
    turn->pendingExecs.insert(pending.toolCallId, pending);

    ModelToolCall call;
    call.id = pending.toolCallId;
    // The MCP tool name takes precedence over the exec kind, and "LS" is the one kind that is
    // respelled for the engine.
    if (!event.mcpToolName.isEmpty())
        call.name = event.mcpToolName;
    else if (event.execKind == QLatin1String("LS"))
        call.name = QStringLiteral("Ls");
    else
        call.name = event.execKind;
    call.arguments = event.args;
    turn->roundToolCalls.append(call);
    emit toolPartial(turn->runId, call.id, call.name,
                     QString::fromUtf8(QJsonDocument(call.arguments).toJson(QJsonDocument::Compact)));

    // Calls of one batch of stream data go out as one round.
    if (turn->flushScheduled)
        return;
    turn->flushScheduled = true;
    const std::weak_ptr<LiveTurn> asking = turn;
    // A zero timer fires once control is back in the event loop, so calls handled in the same pass
    // join this round: three exec frames in one read make one response with three calls.
    QTimer::singleShot(0, this, [this, asking] {
        const TurnPtr turn = asking.lock();
        if (!turn)
            return;
        // Cleared before the flush, so that a call arriving later can schedule a round of its own.
        turn->flushScheduled = false;
        if (m_turns.value(turn->runId) == turn)
            flushRoundTools(turn);
    });
}

void AgentV1ModelProvider::flushRoundTools(const TurnPtr &turn)
{
    // While the engine is still working on a round, new calls stay in the list; requestNext
    // flushes them after it has sent the results.
    if (!turn || turn->closed || turn->roundToolCalls.isEmpty() || turn->awaitingToolResults)
        return;
    turn->awaitingToolResults = true;
    turn->hadToolRound = true;
    // The model is not expected to speak while tools run, however long they take.
    if (turn->idleTimer)
        turn->idleTimer->stop();
    ModelResponse response;
    response.ok = true;
    response.finished = false;
    response.text = turn->text;
    response.thinking = turn->thinking;
    response.thinkingChars = turn->thinkingChars;
    response.toolCalls = turn->roundToolCalls;
    response.finishReason = QStringLiteral("tool_calls");
    // The response has its copies by now. Emptying the turn before the callback lets the next
    // round start from nothing.
    turn->roundToolCalls.clear();
    turn->text.clear();
    turn->thinking.clear();
    turn->thinkingChars = 0;
    // Taken out before the call because the callback may go straight into requestNext, which
    // installs a new one; clearing it afterwards would erase that. An empty done together with
    // awaitingToolResults is also how failTurn knows that nobody waits.
    DoneFn done = std::move(turn->done);
    turn->done = nullptr;
    if (done)
        done(response);
}

// Sends one client message for each trailing tool message. The request it answers is looked up by
// call id, then by an id inside the stored arguments, and at last rebuilt from the history.
void AgentV1ModelProvider::sendToolResults(const TurnPtr &turn, const ModelRequest &request)
{
    const QList<ModelMessage> results = AgentV1Codec::trailingToolMessages(request);
    for (const ModelMessage &message : results) {
        // Sending the previous result can have ended the turn.
        if (turn->closed)
            return;
        const QString id = message.toolCallId;
        AgentV1PendingExec pending;
        bool found = false;
        if (turn->pendingExecs.contains(id)) {
            pending = turn->pendingExecs.value(id);
            found = true;
        } else {
            for (auto it = turn->pendingExecs.cbegin(); it != turn->pendingExecs.cend(); ++it) {
                const QString direct = it->args.value(QStringLiteral("tool_call_id")).toString();
                // An entry without "tool_call_id" is passed over, even if it has "_tool_call_id".
                if (direct.isEmpty())
                    continue;
                if (direct == id || it->args.value(QStringLiteral("_tool_call_id")).toString() == id) {
                    pending = it.value();
                    found = true;
                    break;
                }
            }
        }
        // No stored request fits, so one is made up with exec id 0, and with the name and
        // arguments the assistant's call had. "Read" remains when no call there has this id.
        if (!found) {
            pending.execId = 0;
            pending.toolCallId = id;
            pending.execKind = QStringLiteral("Read");
            // Searches from the end and stops at the newest assistant message, whether or not it
            // holds the call.
            for (qsizetype i = request.messages.size() - 1; i >= 0; --i) {
                const ModelMessage &m = request.messages.at(i);
                if (m.role.trimmed().toLower() != QLatin1String("assistant"))
                    continue;
                for (const ModelToolCall &call : m.toolCalls) {
                    if (call.id == id) {
                        pending.execKind = call.name;
                        pending.args = call.arguments;
                        break;
                    }
                }
                break;
            }
        }
        appendClientMessage(turn, AgentV1Codec::encodeAgentClientExec(
                                      AgentV1Codec::encodeExecClientMessage(pending, message.content)));
        // The two ids differ when the match came through the arguments: a result for "b" can
        // belong to the entry stored as "a". An entry left behind would keep counting towards
        // kMaxPendingExecs.
        turn->pendingExecs.remove(pending.toolCallId);
        turn->pendingExecs.remove(id);
    }
}
