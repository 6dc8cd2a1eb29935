#pragma once

#include "core/account/authresult.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>

class ApiClient;
class AppSettings;
class QTimer;

// The user's account session: restores and checks it at start-up, signs in
// through the browser or by password after a proof-of-work challenge, keeps
// the access token fresh (one refresh at a time) and signs out. The tokens
// live in the settings store's secure entries; this object holds the
// operation in progress and, so that nothing on the GUI thread waits on the
// keyring, the stored access token and whose session it is: read once off
// the GUI thread, then kept by its own sign-in, refresh and sign-out.
class SessionManager final : public QObject {
    Q_OBJECT
public:
    SessionManager(AppSettings *settings, ApiClient *api, QObject *parent = nullptr);
    ~SessionManager() override;

    // Signed in: an access token (not blank) and a user id above 0 are stored.
    // Answered from memory; any thread.
    [[nodiscard]] bool isLoggedIn() const;
    [[nodiscard]] bool hasPersistedSession() const { return isLoggedIn(); }
    [[nodiscard]] QString displayName() const;
    [[nodiscard]] AuthUser currentUser() const;
    [[nodiscard]] QUrl browserLoginUrl() const { return m_browserUrl; }
    [[nodiscard]] bool accessTokenLooksValid() const;
    // A non-blank access token is stored. Answered from memory; any thread.
    [[nodiscard]] bool hasAccessToken() const { return m_hasAccessToken.load(); }
    // The stored access token, trimmed; empty while signed out and until
    // sessionLoaded(). Answered from memory; any thread.
    [[nodiscard]] QString accessToken() const;
    // A refresh token is stored, as far as sessionLoaded() tells. Any thread.
    [[nodiscard]] bool hasRefreshToken() const { return m_hasRefreshToken.load(); }
    // The stored session has been read (and no change of it made elsewhere is
    // still being read again).
    [[nodiscard]] bool sessionLoaded() const { return m_loadedSerial == m_cacheSerial; }
    // Calls then() once sessionLoaded(), at once when it is; not when the
    // context is gone by then. GUI thread.
    void whenSessionLoaded(QObject *context, std::function<void()> then);
    [[nodiscard]] bool isBusy() const { return m_busy; }
    // Moves on whenever a session ends (sign-out, revocation, a sign-in over
    // a stored session): what was started under one value belongs to that
    // session. GUI thread.
    [[nodiscard]] quint64 sessionSerial() const { return m_sessionGeneration; }

    void restoreSession();
    void startBrowserLogin(const QString &mode);
    void cancelBrowserLogin();
    void login(const QString &email, const QString &password, const QString &captchaAnswer);
    void registerUser(const QString &email, const QString &password, const QString &fullName, const QString &phone,
                      const QString &captchaAnswer);
    void prepareChallenge(const QString &purpose);
    void logout();

    // Calls done(ok) once, at once or after a refresh: ok when the caller may
    // go on with the stored access token. With force set a refresh is made
    // whenever a refresh token is stored, also for a token that looks valid.
    void ensureFreshAccess(const std::function<void(bool)> &done, bool force);

    // The `exp` of a token's payload in milliseconds since the epoch; 0 when none.
    [[nodiscard]] static qint64 jwtExpiryMs(const QString &token);

    // Milliseconds since the epoch; tests move the clock of the browser sign-in
    // deadline and of the access token's staleness.
    void setClock(std::function<qint64()> clock);

signals:
    void authStateChanged(bool signedIn);
    void authBusyChanged(bool busy);
    void authError(const QString &message);
    void authSucceeded();
    void sessionExpired();
    void browserLoginUrlReady(const QUrl &url);
    void connectivityIssue(const QString &message);
    void challengeReady(const QPixmap &captcha, bool captchaRequired);

private:
    enum PendingOp { None = 0, PasswordLogin = 1, Registration = 2, Restore = 3, Browser = 4 };

    void onLoginFinished(const AuthResult &result);
    void onRegisterFinished(const AuthResult &result);
    void onMeFinished(const AuthResult &result);
    void onChallengeFinished(const ChallengeResult &result);
    void onRefreshFinished(const AuthResult &result);
    void onDesktopAuthPollFinished(const AuthResult &result);
    void pollStep();

    void setBusy(bool busy);
    [[nodiscard]] bool ensureTrustedUrl();
    void startPasswordFlow(int op, const QString &purpose);
    void submitPendingWithChallenge();
    void finishAuthFailure(const AuthResult &result);
    void finishCredentialAnswer(const AuthResult &result);
    void wipePendingSecrets();
    void endPasswordFlow();
    void beginBrowserPoll();
    void stopBrowserPoll();
    [[nodiscard]] QUrl buildBrowserLoginUrl(const QString &mode) const;
    // Sends the refresh with a refresh token read off the GUI thread.
    void sendRefresh(const QString &refreshToken);
    // What a freshness ask does once the stored refresh token is read.
    void answerFreshAsks(const QString &refreshToken, quint64 generation);
    void notifyEnsureFreshWaiters(bool ok);
    void handleConnectivityFailure(const QString &context, const AuthResult &result);
    void revokeLocalSession(const QString &reason);
    // Ends the session for this object and the client: answers to requests
    // sent with its credentials are dropped and a refresh in flight is over.
    void endApiSession();
    // Ends the stored session as a sign-out does: the store cleared, the
    // server told, every waiter answered.
    void endStoredSession();
    [[nodiscard]] static bool isConnectivityFailure(const AuthResult &result);
    [[nodiscard]] static bool isDefinitiveAuthFailure(const AuthResult &result);
    [[nodiscard]] qint64 now() const;
    // True when the answer belongs to a request sent before the session it
    // was meant for ended.
    [[nodiscard]] static bool answerIsStale(QQueue<quint64> &sent, quint64 current);
    // Reads the stored user again after a change of the profile.
    void reloadUserCache();
    // Ends the session of `before` when the stored user is another now.
    void endSessionIfUserChanged(int before);
    // Reads the stored session again after a change of the tokens made on this thread.
    void reloadSessionCache();
    // The same with the tokens read off the GUI thread: at start and after a
    // change made on another thread.
    void loadSessionCache();
    // Reads the stored token off the GUI thread into memory.
    void readStoredToken();
    void reloadUser();
    void cacheToken(const QString &token, const QString &refreshToken);
    [[nodiscard]] static QByteArray refreshDigest(const QString &refreshToken);
    // A refresh answered for another account than the session's.
    [[nodiscard]] bool answersForAnotherAccount(const AuthResult &result) const;
    // Ends the session as a sign-out does, then takes the answer's as a new one.
    void takeSessionOfAnotherAccount(const AuthResult &result);
    // What waited for the read of the stored session goes on.
    void markCacheLoaded();
    // Stores the answer's session off the GUI thread; `then` gets whether it was stored.
    void applyAuthResult(const AuthResult &result, bool fromRefresh, std::function<void(bool)> then);
    // Clears the stored session off the GUI thread; `then` gets the tokens it held.
    void clearStoredSession(std::function<void(const QString &, const QString &)> then = {});

    // Secure-store work (the keyring may take seconds to answer, or never)
    // runs off the GUI thread one job at a time, in the order asked, so that
    // clearing a session never overtakes storing the one before it.
    struct SecretJobResult {
        bool ok = true;
        QString access;
        QString refresh;
        QString keyringIssue;
    };
    struct SecretJob {
        std::function<SecretJobResult()> work;
        std::function<void(const SecretJobResult &)> done;
    };
    void queueSecretJob(std::function<SecretJobResult()> work, std::function<void(const SecretJobResult &)> done);
    void runNextSecretJob();

    AppSettings *m_settings;
    ApiClient *m_api;
    bool m_busy = false;
    bool m_refreshInFlight = false;
    int m_pendingOp = None;
    QString m_pendingPurpose;
    QString m_pendingEmail;
    QString m_pendingPassword;
    QString m_pendingFullName;
    QString m_pendingPhone;
    QString m_pendingCaptcha;
    QString m_heldChallengeId;
    QByteArray m_heldNonce;
    int m_heldDifficulty = 16;
    QList<std::function<void(bool)>> m_freshWaiters;
    // Freshness asks waiting for one read of the refresh token, in the order asked.
    struct FreshAsk {
        std::function<void(bool)> done;
        bool force = false;
    };
    QList<FreshAsk> m_freshAsks;
    bool m_readingRefreshToken = false;
    // The refresh token of the refresh in flight: an answer carrying only a
    // new access token keeps it without another secret-store read.
    QString m_sentRefreshToken;
    // The refresh token sent is not the one the session was last known
    // with: another process of this account changed the store.
    bool m_sentRefreshForeign = false;
    // The session the refresh in flight was sent for.
    quint64 m_refreshSession = 0;
    // SHA-256 of the session's refresh token as last read or stored.
    QByteArray m_refreshDigest;
    QTimer *m_browserPollTimer;
    QString m_browserUuid;
    QString m_browserVerifier;
    QUrl m_browserUrl;
    int m_browserPollIntervalMs = 1000;
    qint64 m_browserDeadlineMs = 0;
    std::function<qint64()> m_clock;

    // Ended by logout or a revocation: token reads of before are dropped (the
    // client drops the answers of the requests).
    quint64 m_sessionGeneration = 0;
    // Ended by logout: login and registration answers of before are dropped.
    quint64 m_signOutGeneration = 0;
    QQueue<quint64> m_sentLogin;
    QQueue<quint64> m_sentRegister;
    // The proof-of-work search of the password flow in progress.
    quint64 m_flowSerial = 0;
    std::shared_ptr<std::atomic_bool> m_solveCancel;

    // The stored session as last read (the secret store is a D-Bus round trip).
    std::atomic_bool m_signedIn = false;
    std::atomic_bool m_hasAccessToken = false;
    std::atomic_bool m_hasRefreshToken = false;
    qint64 m_accessTokenClaimedExpiryMs = 0;
    AuthUser m_user;
    QQueue<SecretJob> m_secretJobs;
    bool m_secretJobRunning = false;
    mutable QMutex m_tokenLock;
    QString m_accessToken;
    // Moves on with every change of the session: a read asked before one is
    // stale. The memory tells the session of m_loadedSerial.
    quint64 m_cacheSerial = 0;
    quint64 m_loadedSerial = 0;
    bool m_restoreWhenLoaded = false;
    struct LoadWaiter {
        QPointer<QObject> context;
        std::function<void()> then;
    };
    QList<LoadWaiter> m_loadWaiters;
};
