#pragma once

#include "core/account/apiclient.h"
#include "core/protocol/modeltypes.h"
#include "core/protocol/agentv1pendingexec.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class AppSettings;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QTimer;
struct AgentV1ServerEvent;

// The provider named "vorlex": model steps on the backend's model service.
// One live turn per run keeps the server stream open across tool rounds;
// client messages travel on the append channel, one at a time.
class AgentV1ModelProvider final : public QObject, public IModelProvider {
    Q_OBJECT
public:
    using DoneFn = std::function<void(const ModelResponse &)>;
    // check(done, force): calls done(ok) exactly once on this thread.
    using EnsureFreshAccessFn = std::function<void(std::function<void(bool)>, bool)>;

    struct LiveTurn {
        QString runId;
        // The sign-in session the turn started in; it never posts under another.
        quint64 session = 0;
        QString conversationId;
        QString bidiRequestId;
        QString model;
        int appendSeq = 0;
        bool closed = false;
        bool awaitingToolResults = false;
        bool hadToolRound = false;
        bool authRetried = false;
        bool authPending = false;
        // The user's own provider key, read once per turn off the GUI thread.
        bool ownKeyRead = false;
        ApiClient::Credentials own;
        QString streamLostCode;
        QString streamLostMessage;
        QPointer<QNetworkReply> runReply;
        QPointer<QNetworkReply> appendReply;
        QTimer *idleTimer = nullptr;
        QTimer *heartbeatTimer = nullptr;
        QByteArray receiveBuffer;
        QString text;
        QString thinking;
        int thinkingChars = 0;
        QElapsedTimer sinceProgress;
        QList<ModelToolCall> roundToolCalls;
        QHash<QString, AgentV1PendingExec> pendingExecs;
        QList<QByteArray> appendQueue;
        QByteArray pendingRunRequest;
        bool runRequestSent = false;
        DoneFn done;
        ModelRequest request;
        QJsonObject agentEnv;
        // The body of the append in flight, posted again after a token refresh.
        QByteArray appendInFlight;
        // The stream delivered its end-of-stream envelope.
        bool sawEndOfStream = false;
        // The stream, and an append, were sent once more on a fresh connection.
        bool streamRetriedFresh = false;
        bool appendRetriedFresh = false;
        // Bytes of the bodies in appendQueue.
        qint64 appendQueueBytes = 0;
        bool flushScheduled = false;
        // The loss is final: the run's next step gets the error instead of a new turn.
        bool lostForGood = false;
        bool readScheduled = false;
        // A large frame is being taken apart off the GUI thread: nothing
        // more of the stream is read or handled until it is in.
        bool parsingOffThread = false;
        // The stream ended while that happened: its end is handled after.
        bool endPending = false;
        bool endClean = false;
        int endStatus = 0;

        ~LiveTurn();
    };

    explicit AgentV1ModelProvider(AppSettings *settings, QObject *parent = nullptr);
    ~AgentV1ModelProvider() override;

    [[nodiscard]] QString name() const override { return QStringLiteral("vorlex"); }
    [[nodiscard]] int inflightCount() const { return int(m_turns.size()); }
    void setEnsureFreshAccess(EnsureFreshAccessFn fn) { m_ensureFreshAccess = std::move(fn); }
    // The session's access token and whether a refresh token is stored, from
    // memory; without them the store is read.
    void setSessionTokenSource(std::function<QString()> accessToken, std::function<bool()> refreshStored)
    {
        m_accessTokenSource = std::move(accessToken);
        m_refreshStoredSource = std::move(refreshStored);
    }
    // The sign-in session in force: moves on whenever a session ends. A run
    // belongs to the session it started in and is ended when that one ends.
    void setSessionSerialSource(std::function<quint64()> serial) { m_sessionSerialSource = std::move(serial); }
    // Ends the turns whose session has ended; the application calls it on
    // every change of the sign-in state.
    void endTurnsOfEndedSessions();
    static QString sessionEndedMessage();

    void requestNext(const ModelRequest &request, const DoneFn &done) override;
    void cancel() override;
    void cancelRun(const QString &runId) override;
    void endAgentSession(const QString &runId);

    [[nodiscard]] QString resolveRunId(const ModelRequest &request) const;
    [[nodiscard]] QString resolveModel(const ModelRequest &request) const;
    [[nodiscard]] int idleBudgetMs() const;
    [[nodiscard]] int stallBudgetMs() const { return idleBudgetMs(); }
    // The most text and thinking a turn holds, in bytes as held (two a
    // character); a stream that sends more ends the turn. Tests lower it.
    static constexpr qint64 kDefaultTextCapBytes = 64LL * 1024 * 1024;
    void setTextCapBytes(qint64 bytes) { m_textCapBytes = bytes > 0 ? bytes : kDefaultTextCapBytes; }
    // Bounds on what a service can make the client hold; past one the turn ends.
    // The service's key-value state: one key with its value, and all of it.
    static constexpr qint64 kKvEntryCapBytes = 1024 * 1024;
    static constexpr qint64 kKvTotalCapBytes = 16 * 1024 * 1024;
    static constexpr qint64 kKvEntryOverheadBytes = 64;
    // Tool requests waiting for their results.
    static constexpr int kMaxPendingExecs = 256;
    // Client messages waiting for the append channel, by count and by size
    // (one message alone is always taken).
    static constexpr int kMaxQueuedAppends = 1024;
    static constexpr qint64 kMaxQueuedAppendBytes = 64 * 1024 * 1024;
    // The answer to one append (an empty message when all is well).
    static constexpr qint64 kMaxAppendAnswerBytes = 64 * 1024;
    // Stream bytes taken in one pass before the thread gets to other work.
    static constexpr qint64 kStreamSliceBytes = 256 * 1024;
    // A frame this large or larger is taken apart off the GUI thread.
    static constexpr qint64 kOffThreadFrameBytes = 1024 * 1024;

    static void applyVorlexConnectHeaders(QNetworkRequest *request, const QString &accessToken, const QString &runId,
                                          const QString &model, const ApiClient::Credentials &own);

signals:
    void tokenDelta(const QString &agentRunId, const QString &delta);
    void thinkingDelta(const QString &agentRunId, const QString &delta);
    void toolPartial(const QString &agentRunId, const QString &toolCallId, const QString &toolName,
                     const QString &argumentsRaw);
    void heartbeat(const QString &agentRunId);
    // The service failed the turn while the engine ran its tools or waited
    // on the user: nobody waits for an answer, and a new turn would not help.
    void failedWhileToolsRun(const QString &agentRunId, const QString &errorCode, const QString &errorMessage);

private:
    using TurnPtr = std::shared_ptr<LiveTurn>;

    void finishTurn(const TurnPtr &turn, const ModelResponse &response);
    void failTurn(const TurnPtr &turn, const QString &errorCode, const QString &errorMessage);
    // The connection ended with no word from the service: while the engine
    // runs tools only recorded, the run's next step opens a new turn.
    void loseConnection(const TurnPtr &turn, const QString &errorCode, const QString &errorMessage);
    void dropTurn(const TurnPtr &turn);
    // Ends the turn for a fault another turn would meet again (a bound
    // passed, the session ended): also when the engine runs tools, its next
    // step gets the error rather than a fresh turn.
    void failTurnForGood(const TurnPtr &turn, const QString &errorCode, const QString &errorMessage);
    [[nodiscard]] ModelResponse collected(const LiveTurn &turn, const QString &finishReason) const;
    // Ends a turn whose stream stayed quiet past the budget.
    void failQuietTurn(const TurnPtr &turn);

    // Transport.
    // The session's access token, trimmed: from the source when one is set.
    [[nodiscard]] QString accessToken() const;
    [[nodiscard]] bool refreshTokenStored() const;
    [[nodiscard]] quint64 currentSession() const { return m_sessionSerialSource ? m_sessionSerialSource() : 0; }
    // False, with the turn ended, when the turn's session has ended.
    [[nodiscard]] bool sessionStillCurrent(const TurnPtr &turn);
    void startAuthenticated(const TurnPtr &turn);
    [[nodiscard]] bool tryAuthRefreshAndRetry(const TurnPtr &turn, const QString &errorCode,
                                              const QByteArray &refusedAppend = {});
    void openRunSse(const TurnPtr &turn);
    // Opens the stream once the turn holds the user's own provider key, if any.
    void openWithOwnKey(const TurnPtr &turn);
    // The stream again under a new append session.
    void reopenRunSse(const TurnPtr &turn);
    void appendClientMessage(const TurnPtr &turn, const QByteArray &clientMessage);
    void pumpAppendQueue(const TurnPtr &turn);
    void postAppend(const TurnPtr &turn, const QByteArray &body);
    void onAppendFinished(QNetworkReply *reply);
    // Reads away what the append's answer holds; false, with the turn ended,
    // once it passed its bound.
    bool drainAppendAnswer(QNetworkReply *reply);
    void onRunHeaders(QNetworkReply *reply);
    void onRunReadyRead(QNetworkReply *reply);
    void onRunFinished(QNetworkReply *reply);
    void queueRunRequestOnce(const TurnPtr &turn);
    // A request that met a connection the service had closed goes once more,
    // on a fresh connection and after a pause a restarting service needs.
    // False when this turn already did so for that request.
    // Ends the turn when the reply got no HTTP answer for a cause with a
    // text of its own; true then.
    bool failWithoutAnswer(const TurnPtr &turn, QNetworkReply *reply, const QString &timeoutCode);
    [[nodiscard]] bool retryOnFreshConnection(const TurnPtr &turn, QNetworkReply *reply, bool stream);
    void armHeartbeat(const TurnPtr &turn);
    void armIdleTimeout(const TurnPtr &turn);
    void stopTimers(LiveTurn *turn);
    void closeRunSse(LiveTurn *turn);
    [[nodiscard]] TurnPtr turnForReply(QNetworkReply *reply) const;
    // Null when the base URL is refused; the turn has failed then.
    QNetworkReply *postForTurn(const TurnPtr &turn, const char *path, const QByteArray &contentType, bool streaming,
                               const QByteArray &body);

    // Server events and tool rounds.
    void consumeBuffer(const TurnPtr &turn, bool final);
    // Hands the large frame at the front of the buffer to a worker; false
    // when the front is no such frame.
    bool parseLargeFrameOffThread(const TurnPtr &turn, bool final);
    // What the end of the stream decides, once every frame of it is handled.
    void finishEndedStream(const TurnPtr &turn, bool clean, int status);
    void handleEvent(const TurnPtr &turn, const AgentV1ServerEvent &event);
    // Ends the turn when `incoming` more characters would take its text past
    // the cap; true then.
    bool failOversizedText(const TurnPtr &turn, qsizetype incoming);
    // Stores a value the service sent; false, with the turn ended, past a bound.
    [[nodiscard]] bool storeKeyValue(const TurnPtr &turn, const QByteArray &key, const QByteArray &value);
    void autoHandleOrQueue(const TurnPtr &turn, const AgentV1ServerEvent &event);
    void flushRoundTools(const TurnPtr &turn);
    void sendToolResults(const TurnPtr &turn, const ModelRequest &request);

    AppSettings *m_settings;
    EnsureFreshAccessFn m_ensureFreshAccess;
    std::function<QString()> m_accessTokenSource;
    std::function<bool()> m_refreshStoredSource;
    std::function<quint64()> m_sessionSerialSource;
    // The session each run started in, until the engine ends the run.
    QHash<QString, quint64> m_runSessions;
    QNetworkAccessManager *m_network;
    QHash<QString, TurnPtr> m_turns;
    QHash<QByteArray, QByteArray> m_kvStore;
    // The session whose values the store holds: another one starts empty.
    quint64 m_kvSession = 0;
    qint64 m_kvBytes = 0;
    qint64 m_textCapBytes = kDefaultTextCapBytes;
};
