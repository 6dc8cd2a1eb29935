/*
 * Starts, resumes and ends the model turns, one per run id in m_turns. requestNext either hands
 * tool results to a turn whose stream is still open or registers a new turn and passes it to
 * startAuthenticated. Endings funnel through failTurnForGood, failTurn, finishTurn and dropTurn,
 * which do nothing on a closed turn, so a waiting callback is answered at most once. While the
 * engine runs tools no callback is waiting; failTurn then goes to loseConnection, which keeps the
 * error in the turn until the run's next requestNext. Runs are tied to the sign-in session they
 * began in.
 */
#include "core/agent/agentv1modelprovider.h"

#include "core/app/applog.h"
#include "core/app/environmentproxy.h"
#include "core/settings/modelselection.h"
#include "core/protocol/agentv1codec.h"
#include "core/settings/appsettings.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUuid>

namespace {

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

// Runs when the last shared pointer goes, which can be well after the turn left m_turns, since
// handlers hold copies.
AgentV1ModelProvider::LiveTurn::~LiveTurn()
{
    // A timer may be the one whose handler released the turn.
    if (idleTimer)
        idleTimer->deleteLater();
    if (heartbeatTimer)
        heartbeatTimer->deleteLater();
}

AgentV1ModelProvider::AgentV1ModelProvider(AppSettings *settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_network(new QNetworkAccessManager(this))
{
    ApiClient::refuseUntrustedCertificates(m_network);
    EnvironmentProxy::applyTo(m_network);
}

AgentV1ModelProvider::~AgentV1ModelProvider()
{
    // Callers still waiting get their "cancelled" answer here. Turns in a tool round survive
    // cancel() with only their stream closed, which is why the map is cleared as well.
    cancel();
    m_turns.clear();
}

QString AgentV1ModelProvider::resolveRunId(const ModelRequest &request) const
{
    const QString id = request.runId.trimmed();
    // A blank id yields a new one on every call, so such a request never finds an existing turn.
    return id.isEmpty() ? newUuid() : id;
}

QString AgentV1ModelProvider::resolveModel(const ModelRequest &request) const
{
    // The request's own choice wins over the settings, separately for the model and for the
    // optimisation target; m_settings may be null.
    QString selection = request.selectedModel.trimmed();
    if (selection.isEmpty() && m_settings)
        selection = m_settings->aiModel().trimmed();
    QString target = request.optimizeFor;
    if (target.trimmed().isEmpty() && m_settings)
        target = m_settings->autoOptimizeFor();
    const QString wire = ModelSelection::effectiveWireModel(request.model, selection, target);
    return wire.isEmpty() ? QString::fromLatin1(ModelSelection::kFallbackWireModel) : wire;
}

void AgentV1ModelProvider::requestNext(const ModelRequest &request, const DoneFn &done)
{
    const QString runId = resolveRunId(request);
    const TurnPtr existing = m_turns.value(runId);
    const quint64 session = currentSession();
    // This check comes before any reuse. A run begun in session 3 and continued in session 4 gets
    // session_ended, and keeps getting it until endAgentSession removes its entry.
    const auto started = m_runSessions.constFind(runId);
    if (started != m_runSessions.cend() && started.value() != session) {
        // Nothing of a run, its tool results least of all, goes out under
        // the session of another sign-in.
        if (existing)
            dropTurn(existing);
        ModelResponse ended;
        ended.errorCode = QStringLiteral("session_ended");
        ended.errorMessage = sessionEndedMessage();
        if (done)
            done(ended);
        return;
    }
    m_runSessions.insert(runId, session);
    if (existing && !existing->closed) {
        // Delivers the error kept while tools ran. The turn is dropped with it, so a further
        // request for this run would open a new turn.
        if (existing->lostForGood && !existing->streamLostCode.isEmpty()) {
            ModelResponse lost;
            lost.errorCode = existing->streamLostCode;
            lost.errorMessage = existing->streamLostMessage;
            dropTurn(existing);
            if (done)
                done(lost);
            return;
        }
        // The turn in flight keeps its own callback; the second caller is refused rather than put
        // in its place.
        if (existing->authPending) {
            ModelResponse busy;
            busy.errorCode = QStringLiteral("model_busy");
            busy.errorMessage = QStringLiteral("A model request is already in flight for this agent");
            if (done)
                done(busy);
            return;
        }
        if (existing->streamLostCode.isEmpty() && existing->runReply) {
            // The callback goes in and the waiting flag goes off before any result is sent: a
            // failure during sending then reaches this caller instead of being kept as one that
            // nobody waits for.
            existing->done = done;
            existing->request = request;
            existing->agentEnv = request.agentEnv;
            existing->awaitingToolResults = false;
            if (AgentV1Codec::lastMessageIsTool(request)) {
                sendToolResults(existing, request);
                if (existing->closed)
                    return;
                // Time spent in tools does not count against the model, so the quiet clock starts
                // over here.
                existing->sinceProgress.restart();
                armIdleTimeout(existing);
                // Calls that arrived while the previous tools ran were held back by
                // flushRoundTools; they go out at once as the next round.
                if (!existing->roundToolCalls.isEmpty())
                    flushRoundTools(existing);
                return;
            }
            existing->roundToolCalls.clear();
        }
        // Reached when the stream is gone without a final loss, or when the request does not end
        // in a tool message. The old turn ends without a callback and a new one takes its run id.
        dropTurn(existing);
    }

    auto turn = std::make_shared<LiveTurn>();
    turn->runId = runId;
    turn->session = session;
    turn->conversationId = request.conversationId.trimmed().isEmpty() ? runId : request.conversationId.trimmed();
    turn->done = done;
    turn->request = request;
    turn->agentEnv = request.agentEnv;
    turn->model = resolveModel(request);
    turn->bidiRequestId = newUuid();
    // Registered before starting, because later steps look the turn up by run id and compare it
    // with the entry.
    m_turns.insert(runId, turn);
    startAuthenticated(turn);
}

// Ends a turn silently: its callback is discarded, not called. Whoever owes an answer must take
// the callback out first, as finishTurn does.
void AgentV1ModelProvider::dropTurn(const TurnPtr &turn)
{
    if (!turn || turn->closed)
        return;
    turn->closed = true;
    stopTimers(turn.get());
    closeRunSse(turn.get());
    turn->done = nullptr;
    const auto it = m_turns.constFind(turn->runId);
    // The run id may already belong to a newer turn, which must stay.
    if (it != m_turns.cend() && it.value() == turn)
        m_turns.remove(turn->runId);
}

void AgentV1ModelProvider::cancelRun(const QString &runId)
{
    const TurnPtr turn = m_turns.value(runId);
    if (turn && !turn->closed)
        failTurn(turn, QStringLiteral("cancelled"), QStringLiteral("Agent cancelled"));
}

void AgentV1ModelProvider::cancel()
{
    // Works on a copy of the keys, since cancelling removes entries and a callback may start
    // another run.
    const QStringList ids = m_turns.keys();
    for (const QString &id : ids)
        cancelRun(id);
}

void AgentV1ModelProvider::endAgentSession(const QString &runId)
{
    m_runSessions.remove(runId);
    const TurnPtr turn = m_turns.value(runId);
    if (turn && !turn->closed)
        dropTurn(turn);
    else if (turn)
        m_turns.remove(runId);
}

QString AgentV1ModelProvider::sessionEndedMessage()
{
    return QStringLiteral("The account this turn started under is no longer signed in; the turn was ended");
}

bool AgentV1ModelProvider::sessionStillCurrent(const TurnPtr &turn)
{
    if (!turn || turn->session == currentSession())
        return true;
    failTurnForGood(turn, QStringLiteral("session_ended"), sessionEndedMessage());
    return false;
}

void AgentV1ModelProvider::endTurnsOfEndedSessions()
{
    const QList<TurnPtr> turns = m_turns.values();
    for (const TurnPtr &turn : turns) {
        if (!turn->closed)
            (void)sessionStillCurrent(turn);
    }
    if (m_kvSession != currentSession()) {
        m_kvStore.clear();
        m_kvBytes = 0;
        m_kvSession = currentSession();
    }
}

ModelResponse AgentV1ModelProvider::collected(const LiveTurn &turn, const QString &finishReason) const
{
    ModelResponse response;
    response.ok = true;
    response.finished = true;
    response.text = turn.text;
    response.thinking = turn.thinking;
    response.thinkingChars = turn.thinkingChars;
    response.finishReason = finishReason;
    return response;
}

void AgentV1ModelProvider::finishTurn(const TurnPtr &turn, const ModelResponse &response)
{
    if (!turn || turn->closed)
        return;
    // Holds the turn through dropTurn, even if the caller's reference is the map's own entry. The
    // callback runs last, so it can call requestNext for the same run and find the id free.
    const TurnPtr keep = turn;
    DoneFn done = std::move(keep->done);
    keep->done = nullptr;
    dropTurn(keep);
    if (done)
        done(response);
}

void AgentV1ModelProvider::failTurn(const TurnPtr &turn, const QString &errorCode, const QString &errorMessage)
{
    if (!turn || turn->closed)
        return;
    if (turn->awaitingToolResults && !turn->done) {
        // Nobody waits: the engine runs tools. The failure is kept for the
        // run's next step, and the engine is told now unless it stopped the
        // run itself.
        const bool told = errorCode != QLatin1String("cancelled");
        // Set before loseConnection, which logs a coming new turn only when the loss is not final.
        // A cancel leaves the flag as it was, so the run may go on with a new turn.
        turn->lostForGood = told || turn->lostForGood;
        loseConnection(turn, errorCode, errorMessage);
        if (told)
            emit failedWhileToolsRun(turn->runId, turn->streamLostCode, turn->streamLostMessage);
        return;
    }
    ModelResponse response;
    response.errorCode = errorCode;
    response.errorMessage = errorMessage;
    finishTurn(turn, response);
}

// The mirror of failTurn: each hands over to the other on the opposite condition, so they cannot
// loop. The turn stays open and in m_turns here.
void AgentV1ModelProvider::loseConnection(const TurnPtr &turn, const QString &errorCode, const QString &errorMessage)
{
    if (!turn || turn->closed)
        return;
    if (!turn->awaitingToolResults || turn->done) {
        failTurn(turn, errorCode, errorMessage);
        return;
    }
    // Must never be empty, as requestNext takes an empty code to mean that the stream is still
    // usable.
    turn->streamLostCode = errorCode.isEmpty() ? QStringLiteral("model_error") : errorCode;
    turn->streamLostMessage =
        errorMessage.isEmpty() ? QStringLiteral("Cloud stream closed while tools were running") : errorMessage;
    stopTimers(turn.get());
    closeRunSse(turn.get());
    if (!turn->lostForGood)
        AppLog::instance()->info(QStringLiteral("agent %1: the model stream ended while tools ran (%2); the next "
                                                "step opens a new turn")
                                     .arg(turn->runId.left(36), turn->streamLostCode));
}

void AgentV1ModelProvider::failTurnForGood(const TurnPtr &turn, const QString &errorCode, const QString &errorMessage)
{
    if (!turn || turn->closed)
        return;
    turn->lostForGood = true;
    failTurn(turn, errorCode, errorMessage);
}
