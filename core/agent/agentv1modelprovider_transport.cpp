#include "core/agent/agentv1modelprovider.h"

#include "core/account/apiclient.h"
#include "core/app/asyncwork.h"
#include "core/app/environmentproxy.h"
#include "core/app/replyreadahead.h"
#include "core/app/standardstreams.h"
#include "core/prefs/prefruntime.h"
#include "core/protocol/agentv1codec.h"
#include "core/protocol/connectframing.h"
#include "core/protocol/protowire.h"
#include "core/settings/appsettings.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QTimer>
#include <QUuid>

namespace {

constexpr char kRunPath[] = "/api/v1/agent.v1.AgentService/RunSSE";
constexpr char kAppendPath[] = "/api/v1/aiserver.v1.BidiService/BidiAppend";
constexpr char kRunIdProperty[] = "agentRunId";
constexpr int kHeartbeatMs = 4000;
constexpr int kFreshRetryPauseMs = 1000;
constexpr char kAnswerBytesProperty[] = "answerBytes";
// What Qt's network thread may read of the stream ahead of the provider.
constexpr qint64 kStreamReadAheadBytes = 4 * 1024 * 1024;

QString signInMessage()
{
    return QStringLiteral("Sign in to Vorlex to use cloud AI");
}

QString untrustedUrlMessage()
{
    return QStringLiteral("HTTPS is required for remote vorlex-server addresses. Loopback HTTP is allowed.");
}

int httpStatus(const QNetworkReply *reply)
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

QByteArray clientOs()
{
    const QString kernel = QSysInfo::kernelType();
    if (kernel.contains(QLatin1String("win"), Qt::CaseInsensitive))
        return "win32";
    if (kernel.contains(QLatin1String("darwin"), Qt::CaseInsensitive)
        || kernel.contains(QLatin1String("mac"), Qt::CaseInsensitive))
        return "darwin";
    return "linux";
}

} // namespace

void AgentV1ModelProvider::applyVorlexConnectHeaders(QNetworkRequest *request, const QString &accessToken,
                                                     const QString &runId, const QString &model,
                                                     const ApiClient::Credentials &own)
{
    if (!request)
        return;
    request->setRawHeader("Connect-Protocol-Version", "1");
    // An address that may not receive them gets no credentials at all.
    ApiClient::Credentials account;
    account.accessToken = accessToken;
    (void)ApiClient::applyCredentials(*request, account);
    request->setRawHeader("X-Vorlex-Agent-Run-Id", runId.toUtf8());
    request->setRawHeader("X-Vorlex-Model", model.toUtf8());
    request->setRawHeader("X-Vorlex-Client-Os", clientOs());
    request->setRawHeader("X-Vorlex-Client-Os-Version", QSysInfo::kernelVersion().toUtf8());
    request->setRawHeader("X-Vorlex-Client-Arch", QSysInfo::currentCpuArchitecture().toUtf8());
    if (!own.byokProvider.isEmpty())
        (void)ApiClient::applyCredentials(*request, own);
}

QString AgentV1ModelProvider::accessToken() const
{
    if (m_accessTokenSource)
        return m_accessTokenSource().trimmed();
    return m_settings ? m_settings->accessToken().trimmed() : QString();
}

bool AgentV1ModelProvider::refreshTokenStored() const
{
    if (m_refreshStoredSource)
        return m_refreshStoredSource();
    return m_settings && !m_settings->refreshToken().trimmed().isEmpty();
}

int AgentV1ModelProvider::idleBudgetMs() const
{
    return m_settings ? qMax(1000, m_settings->aiTimeoutMs()) : 180000;
}

QNetworkReply *AgentV1ModelProvider::postForTurn(const TurnPtr &turn, const char *path, const QByteArray &contentType,
                                                bool streaming, const QByteArray &body)
{
    // The token is read at every post: it must still be the turn's session's.
    if (!sessionStillCurrent(turn))
        return nullptr;
    const QString base = m_settings->apiBaseUrl().trimmed();
    // The bearer token and the user's own provider key go only where the
    // account client would send them.
    if (!AppSettings::isTrustedApiUrl(base)) {
        failTurn(turn, QStringLiteral("cloud_api_required"), untrustedUrlMessage());
        return nullptr;
    }
    QNetworkRequest request(QUrl(base + QString::fromLatin1(path), QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    request.setRawHeader("Accept", contentType);
    applyVorlexConnectHeaders(&request, accessToken(), turn->runId, turn->model, turn->own);
    // The stream lasts as long as the turn; the idle timer watches it instead.
    if (streaming)
        request.setTransferTimeout(0);
    PrefRuntime::applyHttp(&request, streaming);
    // Qt's network thread and the kept connections open descriptors.
    StandardStreams::openMissing();
    QNetworkReply *reply = m_network->post(request, body);
    reply->setProperty(kRunIdProperty, turn->runId);
    return reply;
}

void AgentV1ModelProvider::startAuthenticated(const TurnPtr &turn)
{
    if (!turn)
        return;
    if (!m_settings) {
        failTurn(turn, QStringLiteral("ai_settings_missing"), QStringLiteral("AI settings unavailable"));
        return;
    }
    // With the session's check, the tokens may still be on their way from the store.
    if (!m_ensureFreshAccess && accessToken().isEmpty() && !refreshTokenStored()) {
        failTurn(turn, QStringLiteral("auth_required"), signInMessage());
        return;
    }
    const QString base = m_settings->apiBaseUrl().trimmed();
    if (base.isEmpty()) {
        failTurn(turn, QStringLiteral("cloud_api_required"), QStringLiteral("Cloud API base URL is empty"));
        return;
    }
    if (!AppSettings::isTrustedApiUrl(base)) {
        failTurn(turn, QStringLiteral("cloud_api_required"), untrustedUrlMessage());
        return;
    }
    if (m_ensureFreshAccess) {
        turn->authPending = true;
        const std::weak_ptr<LiveTurn> asking = turn;
        m_ensureFreshAccess(
            [this, guard = QPointer<AgentV1ModelProvider>(this), asking](bool ok) {
                if (!guard)
                    return;
                const TurnPtr turn = asking.lock();
                if (!turn || turn->closed || m_turns.value(turn->runId) != turn)
                    return;
                turn->authPending = false;
                if (ok && !accessToken().isEmpty()) {
                    openWithOwnKey(turn);
                    return;
                }
                if (m_settings->userId() <= 0 && !refreshTokenStored())
                    failTurn(turn, QStringLiteral("auth_required"), signInMessage());
                else
                    failTurn(turn, QStringLiteral("model_network_error"),
                             QStringLiteral("No internet connection. Reconnect and retry."));
            },
            false);
        return;
    }
    if (!accessToken().isEmpty())
        openWithOwnKey(turn);
    else
        failTurn(turn, QStringLiteral("auth_required"), signInMessage());
}

void AgentV1ModelProvider::openWithOwnKey(const TurnPtr &turn)
{
    // The user's own provider key is a secret-store read: once a turn, off the GUI thread.
    const QString provider = turn->ownKeyRead ? QString() : m_settings->byokEnabledProviderForModel(turn->model);
    if (provider.isEmpty()) {
        openRunSse(turn);
        return;
    }
    turn->authPending = true;
    AppSettings *settings = m_settings;
    const std::weak_ptr<LiveTurn> asking = turn;
    AsyncWork::run<QString>(
        this, [settings, provider] { return settings->byokApiKeyForProvider(provider); },
        [this, asking, provider](const QString &key) {
            const TurnPtr turn = asking.lock();
            if (!turn || turn->closed || m_turns.value(turn->runId) != turn)
                return;
            turn->authPending = false;
            turn->ownKeyRead = true;
            if (!key.isEmpty()) {
                turn->own.byokProvider = provider;
                turn->own.byokApiKey = key;
                turn->own.byokBaseUrl = m_settings->byokBaseUrlForProvider(provider);
            }
            openRunSse(turn);
        });
}

bool AgentV1ModelProvider::tryAuthRefreshAndRetry(const TurnPtr &turn, const QString &errorCode,
                                                  const QByteArray &refusedAppend)
{
    Q_UNUSED(errorCode)
    if (!turn || turn->authRetried || !m_ensureFreshAccess)
        return false;
    turn->authRetried = true;
    // A refused stream is dropped before the check, so nothing of it reaches
    // the turn meanwhile; a refused append keeps the stream.
    if (refusedAppend.isEmpty())
        closeRunSse(turn.get());
    const std::weak_ptr<LiveTurn> asking = turn;
    m_ensureFreshAccess(
        [this, guard = QPointer<AgentV1ModelProvider>(this), asking, refusedAppend](bool ok) {
            if (!guard)
                return;
            const TurnPtr turn = asking.lock();
            if (!turn || turn->closed || m_turns.value(turn->runId) != turn)
                return;
            if (!ok) {
                failTurn(turn, QStringLiteral("auth_required"), signInMessage());
                return;
            }
            if (!refusedAppend.isEmpty()) {
                // Same session id and sequence number: the service sees no gap.
                postAppend(turn, refusedAppend);
                return;
            }
            closeRunSse(turn.get());
            reopenRunSse(turn);
        },
        true);
    return true;
}

void AgentV1ModelProvider::reopenRunSse(const TurnPtr &turn)
{
    turn->appendSeq = 0;
    turn->bidiRequestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Bodies wrapped for the old session mean nothing to the new one.
    turn->appendQueue.clear();
    turn->appendQueueBytes = 0;
    turn->appendInFlight.clear();
    turn->runRequestSent = false;
    openRunSse(turn);
}

void AgentV1ModelProvider::openRunSse(const TurnPtr &turn)
{
    if (!turn || turn->closed || !m_settings)
        return;
    QNetworkReply *reply = postForTurn(turn, kRunPath, QByteArrayLiteral("application/connect+proto"), true,
                                       AgentV1Codec::encodeRunSseBody(turn->bidiRequestId));
    if (!reply)
        return;
    turn->runReply = reply;
    boundReadAhead(reply, kStreamReadAheadBytes);
    turn->receiveBuffer.clear();
    turn->sawEndOfStream = false;
    turn->sinceProgress.start();

    if (!turn->idleTimer) {
        turn->idleTimer = new QTimer(this);
        turn->idleTimer->setSingleShot(true);
        const QString runId = turn->runId;
        connect(turn->idleTimer, &QTimer::timeout, this, [this, runId] {
            const TurnPtr turn = m_turns.value(runId);
            if (!turn || turn->closed)
                return;
            const qint64 quiet = turn->sinceProgress.isValid() ? turn->sinceProgress.elapsed() : idleBudgetMs();
            if (turn->awaitingToolResults || quiet < idleBudgetMs()) {
                turn->idleTimer->start(turn->awaitingToolResults ? idleBudgetMs() : int(idleBudgetMs() - quiet));
                return;
            }
            failQuietTurn(turn);
        });
    }
    armIdleTimeout(turn);
    armHeartbeat(turn);

    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onRunReadyRead(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onRunFinished(reply); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { onRunHeaders(reply); });

    const ModelRequest &req = turn->request;
    turn->pendingRunRequest = AgentV1Codec::encodeAgentClientRunRequest(AgentV1Codec::encodeAgentRunRequest(
        AgentV1Codec::latestUserText(req), turn->model,
        turn->conversationId.isEmpty() ? turn->runId : turn->conversationId, turn->runId,
        AgentV1Codec::encodeConversationHistory(req)));
}

void AgentV1ModelProvider::failQuietTurn(const TurnPtr &turn)
{
    // Silence is never an answer: with nothing received the service did not
    // answer; with some text the answer stopped short and must not pass for
    // a finished one.
    const int seconds = idleBudgetMs() / 1000;
    if (const QString proxy = EnvironmentProxy::failureText(turn->runReply); !proxy.isEmpty()) {
        failTurn(turn, QStringLiteral("model_proxy_error"), proxy);
        return;
    }
    if (turn->text.isEmpty() && turn->thinkingChars == 0) {
        failTurn(turn, QStringLiteral("model_network_error"),
                 QStringLiteral("The model service sent no answer for %1 s").arg(seconds));
        return;
    }
    failTurn(turn, QStringLiteral("model_network_error"),
             QStringLiteral("The model service went quiet for %1 s in the middle of its answer; the answer is cut off")
                 .arg(seconds));
}

void AgentV1ModelProvider::queueRunRequestOnce(const TurnPtr &turn)
{
    if (turn->runRequestSent)
        return;
    turn->runRequestSent = true;
    if (!turn->pendingRunRequest.isEmpty()) {
        const QByteArray message = turn->pendingRunRequest;
        turn->pendingRunRequest.clear();
        appendClientMessage(turn, message);
    }
}

void AgentV1ModelProvider::onRunHeaders(QNetworkReply *reply)
{
    const TurnPtr turn = turnForReply(reply);
    if (!turn || turn->closed || turn->runRequestSent || turn->runReply != reply)
        return;
    const int status = httpStatus(reply);
    if (status == 401) {
        // Drop the refused reply now: its body and end must neither fail the
        // turn nor carry the run request to the refused session.
        (void)tryAuthRefreshAndRetry(turn, QStringLiteral("auth_required"));
        return;
    }
    if (status > 0 && (status < 200 || status > 299))
        return;
    queueRunRequestOnce(turn);
}

void AgentV1ModelProvider::onRunReadyRead(QNetworkReply *reply)
{
    const TurnPtr turn = turnForReply(reply);
    if (!turn || turn->closed || turn->runReply != reply)
        return;
    const int status = httpStatus(reply);
    if (status == 401 && !turn->authRetried && m_ensureFreshAccess)
        return; // the headers handler starts the retry
    if (!turn->runRequestSent && !turn->pendingRunRequest.isEmpty() && (status == 0 || (status >= 200 && status <= 299)))
        queueRunRequestOnce(turn);
    // While a large frame is taken apart the rest waits in the bounded reply.
    if (turn->parsingOffThread)
        return;
    // A slice at a time, so that a service sending without pause leaves the
    // thread time for everything else; the rest waits in the bounded reply.
    // Within a frame whose size the header gave, no further than its end:
    // the whole frame then moves to its reader without a copy.
    qint64 want = kStreamSliceBytes;
    const QByteArray &held = turn->receiveBuffer;
    if (held.size() >= 5 && !ConnectFraming::looksLikeHttpJson(held)) {
        const auto *p = reinterpret_cast<const uchar *>(held.constData());
        const qint64 total = 5 + (qint64(p[1]) << 24 | qint64(p[2]) << 16 | qint64(p[3]) << 8 | qint64(p[4]));
        if (total > held.size() && total <= 5 + (qint64(32) << 20)) {
            if (turn->receiveBuffer.capacity() < total)
                turn->receiveBuffer.reserve(total);
            want = qMin(want, total - held.size());
        }
    }
    turn->receiveBuffer += reply->read(want);
    consumeBuffer(turn, false);
    if (turn->closed || turn->runReply != reply || reply->bytesAvailable() <= 0 || turn->readScheduled)
        return;
    turn->readScheduled = true;
    const std::weak_ptr<LiveTurn> asking = turn;
    QTimer::singleShot(0, this, [this, asking, guarded = QPointer<QNetworkReply>(reply)] {
        const TurnPtr turn = asking.lock();
        if (!turn)
            return;
        turn->readScheduled = false;
        if (guarded && turn->runReply == guarded.data())
            onRunReadyRead(guarded.data());
    });
}

void AgentV1ModelProvider::onRunFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    const TurnPtr turn = turnForReply(reply);
    if (!turn)
        return;
    if (turn->runReply == reply)
        turn->runReply = nullptr;
    else if (turn->runReply)
        return; // a reply of an earlier opening
    if (turn->closed)
        return;
    const int status = httpStatus(reply);
    if (status == 401 && tryAuthRefreshAndRetry(turn, QStringLiteral("auth_required")))
        return;
    if (!turn->runRequestSent && turn->receiveBuffer.isEmpty() && retryOnFreshConnection(turn, reply, true))
        return;
    if (failWithoutAnswer(turn, reply, QStringLiteral("model_network_error")))
        return;
    // Without its end-of-stream envelope, or after a network error, the
    // stream was cut off: the text so far is not a finished answer.
    const bool clean = reply->error() == QNetworkReply::NoError;
    if (turn->parsingOffThread) {
        // The rest is read once the frame being taken apart is in.
        turn->receiveBuffer += reply->readAll();
        turn->endPending = true;
        turn->endClean = clean;
        turn->endStatus = status;
        return;
    }
    turn->receiveBuffer += reply->readAll();
    consumeBuffer(turn, true);
    if (turn->closed || turn->parsingOffThread) {
        if (turn->parsingOffThread) {
            turn->endPending = true;
            turn->endClean = clean;
            turn->endStatus = status;
        }
        return;
    }
    finishEndedStream(turn, clean, status);
}

void AgentV1ModelProvider::finishEndedStream(const TurnPtr &turn, bool cleanTransfer, int status)
{
    if (status == 501) {
        failTurn(turn, QStringLiteral("agent_runtime_pending"),
                 QStringLiteral("AgentRuntime is not available for this model yet"));
        return;
    }
    if (turn->awaitingToolResults) {
        loseConnection(turn, QStringLiteral("model_network_error"),
                       QStringLiteral("RunSSE closed while tools were running"));
        return;
    }
    if (!turn->roundToolCalls.isEmpty()) {
        flushRoundTools(turn);
        return;
    }
    const bool clean = cleanTransfer && turn->sawEndOfStream;
    if (!turn->text.isEmpty() && clean) {
        finishTurn(turn, collected(*turn, QString()));
        return;
    }
    const QString rest = QString::fromUtf8(turn->receiveBuffer).left(400);
    failTurn(turn, QStringLiteral("model_network_error"),
             rest.isEmpty() ? QStringLiteral("RunSSE closed without turn_ended") : rest);
}

bool AgentV1ModelProvider::failWithoutAnswer(const TurnPtr &turn, QNetworkReply *reply, const QString &timeoutCode)
{
    // The account client's words for each cause: a certificate, a refused
    // redirect, a time-out, a failed handshake.
    if (const QString unpacked = unpackProblem(reply); !unpacked.isEmpty()) {
        failTurnForGood(turn, QStringLiteral("model_output_too_large"),
                        QStringLiteral("The model service's answer %1; the turn was ended").arg(unpacked));
        return true;
    }
    const QString text = ApiClient::failureText(reply);
    if (text.isEmpty())
        return false;
    QString code = QStringLiteral("model_tls_error");
    if (!EnvironmentProxy::failureText(reply).isEmpty())
        code = QStringLiteral("model_proxy_error");
    else if (!ApiClient::refusedRedirectText(reply).isEmpty())
        code = QStringLiteral("redirect_refused");
    else if (reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError)
        code = ApiClient::endedText(reply).isEmpty() ? timeoutCode : QStringLiteral("model_tls_error");
    // A fault of the connection: a new turn may well get through.
    loseConnection(turn, code, text);
    return true;
}

bool AgentV1ModelProvider::retryOnFreshConnection(const TurnPtr &turn, QNetworkReply *reply, bool stream)
{
    // Only a request that got no answer at all, because the connection was
    // closed or refused: a pooled keep-alive connection to a service that has
    // since gone away, or the service coming back up on its port.
    const QNetworkReply::NetworkError error = reply->error();
    if (httpStatus(reply) != 0 || reply->bytesAvailable() > 0
        || (error != QNetworkReply::RemoteHostClosedError && error != QNetworkReply::ConnectionRefusedError))
        return false;
    bool &retried = stream ? turn->streamRetriedFresh : turn->appendRetriedFresh;
    if (retried)
        return false;
    retried = true;
    // Every pooled connection to the service is as dead as this one.
    m_network->clearConnectionCache();
    const QByteArray body = turn->appendInFlight;
    if (stream)
        closeRunSse(turn.get());
    const std::weak_ptr<LiveTurn> asking = turn;
    QTimer::singleShot(kFreshRetryPauseMs, this, [this, asking, stream, body] {
        const TurnPtr turn = asking.lock();
        if (!turn || turn->closed || m_turns.value(turn->runId) != turn)
            return;
        if (!stream) {
            // Same session id and sequence number: the service sees no gap.
            if (!turn->appendReply && turn->appendInFlight == body)
                postAppend(turn, body);
            return;
        }
        if (turn->runReply)
            return;
        reopenRunSse(turn);
    });
    return true;
}

void AgentV1ModelProvider::appendClientMessage(const TurnPtr &turn, const QByteArray &clientMessage)
{
    if (!turn || turn->closed)
        return;
    const QByteArray body = AgentV1Codec::encodeBidiAppend(turn->bidiRequestId, turn->appendSeq, clientMessage);
    // A service that asks faster than its answers can be posted would grow
    // the queue without end.
    if (!turn->appendQueue.isEmpty()
        && (turn->appendQueue.size() >= kMaxQueuedAppends
            || turn->appendQueueBytes + body.size() > kMaxQueuedAppendBytes)) {
        failTurnForGood(turn, QStringLiteral("model_append_backlog"),
                 QStringLiteral("The model service asked for more answers than could be sent (%1 waiting); the turn "
                                "was ended")
                     .arg(turn->appendQueue.size()));
        return;
    }
    turn->appendQueue.append(body);
    turn->appendQueueBytes += body.size();
    ++turn->appendSeq;
    pumpAppendQueue(turn);
}

void AgentV1ModelProvider::pumpAppendQueue(const TurnPtr &turn)
{
    if (!turn || turn->closed || turn->appendQueue.isEmpty() || turn->appendReply || !turn->appendInFlight.isEmpty()
        || !m_settings)
        return;
    const QByteArray body = turn->appendQueue.takeFirst();
    turn->appendQueueBytes -= body.size();
    postAppend(turn, body);
}

void AgentV1ModelProvider::postAppend(const TurnPtr &turn, const QByteArray &body)
{
    QNetworkReply *reply = postForTurn(turn, kAppendPath, QByteArrayLiteral("application/proto"), false, body);
    if (!reply)
        return;
    turn->appendReply = reply;
    turn->appendInFlight = body;
    // The answer means nothing to the client: it is read away as it comes,
    // and one that goes on past its bound ends the turn.
    boundReadAhead(reply, kMaxAppendAnswerBytes);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { drainAppendAnswer(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onAppendFinished(reply); });
}

bool AgentV1ModelProvider::drainAppendAnswer(QNetworkReply *reply)
{
    const qint64 taken = reply->property(kAnswerBytesProperty).toLongLong() + reply->skip(reply->bytesAvailable());
    reply->setProperty(kAnswerBytesProperty, taken);
    if (taken <= kMaxAppendAnswerBytes)
        return true;
    const TurnPtr turn = turnForReply(reply);
    if (turn && turn->appendReply == reply)
        failTurnForGood(turn, QStringLiteral("model_append_answer_too_large"),
                 QStringLiteral("The model service answered a client message with more than %1 KiB; the turn was ended")
                     .arg(kMaxAppendAnswerBytes / 1024));
    return false;
}

void AgentV1ModelProvider::onAppendFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    const TurnPtr turn = turnForReply(reply);
    if (!turn || turn->appendReply != reply)
        return;
    if (!drainAppendAnswer(reply))
        return;
    turn->appendReply = nullptr;
    if (turn->closed)
        return;
    const int status = httpStatus(reply);
    if (reply->error() == QNetworkReply::NoError || (status >= 200 && status <= 299)) {
        turn->appendInFlight.clear();
        pumpAppendQueue(turn);
        return;
    }
    if (status == 401 && tryAuthRefreshAndRetry(turn, QStringLiteral("auth_required"), turn->appendInFlight))
        return;
    if (retryOnFreshConnection(turn, reply, false))
        return;
    turn->appendInFlight.clear();
    if (failWithoutAnswer(turn, reply, QStringLiteral("rivode_bidi_append_failed")))
        return;
    // The stream itself may be well: a new turn gets another append session.
    loseConnection(turn, QStringLiteral("rivode_bidi_append_failed"), QStringLiteral("BidiAppend failed (%1)").arg(status));
}

void AgentV1ModelProvider::armHeartbeat(const TurnPtr &turn)
{
    if (!turn || turn->closed)
        return;
    if (!turn->heartbeatTimer) {
        turn->heartbeatTimer = new QTimer(this);
        turn->heartbeatTimer->setInterval(kHeartbeatMs);
        const QString runId = turn->runId;
        connect(turn->heartbeatTimer, &QTimer::timeout, this, [this, runId] {
            const TurnPtr turn = m_turns.value(runId);
            if (!turn || turn->closed || !turn->runRequestSent)
                return;
            if (turn->appendReply || !turn->appendQueue.isEmpty() || !turn->appendInFlight.isEmpty())
                return;
            appendClientMessage(turn, ProtoWire::encodeMessage(7, QByteArray()));
        });
    }
    turn->heartbeatTimer->start();
}

void AgentV1ModelProvider::armIdleTimeout(const TurnPtr &turn)
{
    if (!turn || turn->closed || !turn->idleTimer || !m_settings)
        return;
    // Every caller has just restarted the progress clock; a running timer
    // checks it when it fires, which spares a timer restart per delta.
    if (!turn->idleTimer->isActive())
        turn->idleTimer->start(idleBudgetMs());
}

void AgentV1ModelProvider::stopTimers(LiveTurn *turn)
{
    if (!turn)
        return;
    if (turn->idleTimer)
        turn->idleTimer->stop();
    if (turn->heartbeatTimer)
        turn->heartbeatTimer->stop();
}

void AgentV1ModelProvider::closeRunSse(LiveTurn *turn)
{
    if (!turn)
        return;
    QNetworkReply *run = turn->runReply;
    QNetworkReply *append = turn->appendReply;
    turn->runReply = nullptr;
    turn->appendReply = nullptr;
    turn->appendInFlight.clear();
    for (QNetworkReply *reply : {run, append}) {
        if (!reply)
            continue;
        disconnect(reply, nullptr, this, nullptr);
        // Aborting from inside one of the reply's own signals upsets it; the
        // handlers are gone already, so a later abort changes nothing here.
        QPointer<QNetworkReply> guarded(reply);
        QTimer::singleShot(0, this, [guarded] {
            if (guarded) {
                guarded->abort();
                guarded->deleteLater();
            }
        });
    }
}

AgentV1ModelProvider::TurnPtr AgentV1ModelProvider::turnForReply(QNetworkReply *reply) const
{
    if (!reply)
        return {};
    return m_turns.value(reply->property(kRunIdProperty).toString());
}
