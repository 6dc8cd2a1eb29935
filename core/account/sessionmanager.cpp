/*
 * Keeps the account session: a copy in memory of the stored user and tokens, the password and
 * browser sign-ins that create it, the refresh that prolongs it and the sign-out that ends it.
 * Stores and clears of the tokens run one at a time as queued secret jobs on the work pool, and
 * their results are applied to memory afterwards. Serials and generations are captured when a job
 * or request starts and compared when it ends, so that answers from an earlier state are dropped.
 * Code that needs the stored session waits through whenSessionLoaded, and code that needs a usable
 * token asks ensureFreshAccess.
 */
#include "core/account/sessionmanager.h"

#include "core/account/apiclient.h"
#include "core/account/proofofwork.h"
#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/settings/appsettings.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

#include <tuple>

namespace {
// An access token counts as stale one minute before its expiry, so that a request begun with it
// does not see it run out on the way.
constexpr int kStaleMarginMs = 60000;
// Twenty minutes from startBrowserLogin, checked when a poll answers that the sign-in is not
// complete yet.
constexpr qint64 kBrowserDeadlineMs = 1200000;
constexpr int kMaxPollIntervalMs = 3000;

// Set while a secret job of the manager runs on a pool thread: the changes it
// makes are known to the manager already and need no read of the store.
thread_local bool t_inSecretJob = false;

// Overwrites the characters before letting go of them; clear() alone would release the buffer
// without touching its content.
void wipe(QString &secret)
{
    secret.fill(QChar(0));
    secret.clear();
}

QString untrustedText()
{
    return SessionManager::tr("HTTPS is required for remote vorlex-server addresses. Loopback HTTP is allowed.");
}
}

SessionManager::SessionManager(AppSettings *settings, ApiClient *api, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_api(api)
    , m_browserPollTimer(new QTimer(this))
{
    m_browserPollTimer->setObjectName(QStringLiteral("browserPollTimer"));
    // Single shot, because the answer to one poll arms the next. A repeating timer would send
    // further polls while one is still unanswered.
    m_browserPollTimer->setSingleShot(true);
    connect(m_browserPollTimer, &QTimer::timeout, this, &SessionManager::pollStep);
    if (m_api) {
        connect(m_api, &ApiClient::loginFinished, this, &SessionManager::onLoginFinished);
        connect(m_api, &ApiClient::registerFinished, this, &SessionManager::onRegisterFinished);
        connect(m_api, &ApiClient::meFinished, this, &SessionManager::onMeFinished);
        connect(m_api, &ApiClient::challengeFinished, this, &SessionManager::onChallengeFinished);
        connect(m_api, &ApiClient::refreshFinished, this, &SessionManager::onRefreshFinished);
        connect(m_api, &ApiClient::desktopAuthPollFinished, this, &SessionManager::onDesktopAuthPollFinished);
    }
    if (m_settings) {
        // The manager's own changes are known to it; one made elsewhere is read
        // again, the tokens only when they changed.
        connect(
            m_settings, &AppSettings::sessionTokensChanged, this,
            [this] {
                // The connection is direct, so this runs on the thread that emitted the signal.
                // That is why a thread-local flag can tell a change made by the manager's own
                // secret job from one made elsewhere.
                if (t_inSecretJob)
                    return;
                // A change made on the manager's thread is read back at once. From another thread
                // the cached members may not be touched, so the reload is queued to the manager's
                // own thread.
                if (QThread::currentThread() == thread())
                    reloadSessionCache();
                else
                    QMetaObject::invokeMethod(this, &SessionManager::loadSessionCache, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        connect(
            m_settings, &AppSettings::sessionChanged, this,
            [this] {
                if (t_inSecretJob)
                    return;
                if (QThread::currentThread() == thread())
                    reloadUserCache();
                else
                    QMetaObject::invokeMethod(this, &SessionManager::reloadUserCache, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
    }
    // Connected first, loaded second: a change of the settings that comes while this first read is
    // under way is noticed and outdates it.
    loadSessionCache();
}

SessionManager::~SessionManager()
{
    // The flag is shared with the search on the pool thread, which may outlive this object; the
    // search holds its own reference and ends at its next check.
    if (m_solveCancel)
        m_solveCancel->store(true);
    wipePendingSecrets();
}

void SessionManager::setClock(std::function<qint64()> clock)
{
    m_clock = std::move(clock);
}

qint64 SessionManager::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

// Pairs answers with requests in the order they were sent: each request queued the sign-out
// generation of its time, and each answer takes the oldest entry. A login sent under generation 3
// and answered after a sign-out raised it to 4 compares 3 with 4 and is stale. The entry is taken
// even then, so that the next answer meets its own.
bool SessionManager::answerIsStale(QQueue<quint64> &sent, quint64 current)
{
    // A request made elsewhere (the settings page's profile fetch) belongs to the current session.
    const quint64 generation = sent.isEmpty() ? current : sent.dequeue();
    return generation != current;
}

void SessionManager::reloadUser()
{
    m_user = AuthUser();
    if (m_settings) {
        m_user.id = m_settings->userId();
        m_user.email = m_settings->userEmail();
        m_user.fullName = m_settings->userFullName();
    }
}

// Compares the user id from before a reload with the one now in memory. From 7 to 7 nothing ends,
// nor from 0 to 9, since nobody was signed in; from 7 to 9 or to 0 the old session ends. Callers
// must have updated m_signedIn before, because the signal carries isLoggedIn().
void SessionManager::endSessionIfUserChanged(int before)
{
    // The store now holds another account's session (a change made
    // elsewhere in this program or by another process of this account):
    // the session of before ends as at a sign-out, its turns with it.
    if (before <= 0 || m_user.id == before)
        return;
    AppLog::instance()->warn(QStringLiteral("Session ended: %1").arg(QStringLiteral("the stored session changed to another account")));
    // Whoever changed the store answers for the client's own requests; the
    // turns and the token reads of before end here.
    ++m_sessionGeneration;
    ++m_signOutGeneration;
    notifyEnsureFreshWaiters(false);
    emit authStateChanged(isLoggedIn());
}

void SessionManager::reloadUserCache()
{
    const int before = m_user.id;
    reloadUser();
    // Only the user was read again, so the flag is worked out anew from the token already known
    // and the new id.
    m_signedIn.store(m_hasAccessToken && m_user.id > 0);
    endSessionIfUserChanged(before);
}

void SessionManager::reloadSessionCache()
{
    // Whoever changed the tokens on this thread has waited on the secure
    // store here already (the program does not: its changes are the secret
    // jobs'); reading them back at once keeps the memory in step with it.
    const quint64 serial = ++m_cacheSerial;
    const int before = m_user.id;
    reloadUser();
    const auto [access, refresh] = m_settings ? m_settings->sessionTokens() : std::pair<QString, QString>();
    cacheToken(access.trimmed(), refresh);
    // This serial now counts as read. A read queued earlier holds a smaller one and drops its
    // result instead of overwriting what was just loaded.
    m_loadedSerial = serial;
    endSessionIfUserChanged(before);
    // Last, so that the waiters it runs find the new user and token in place and the end of the
    // old session already announced.
    markCacheLoaded();
}

// Starts a read of the stored session without waiting for it: the user is taken from the settings
// at once, while the token follows through readStoredToken. Until then accessToken() is empty
// although isLoggedIn() may already be true.
void SessionManager::loadSessionCache()
{
    ++m_cacheSerial;
    const int before = m_user.id;
    reloadUser();
    // Until the token is read, the stored user stands for the session.
    cacheToken(QString(), QString());
    // cacheToken() with an empty token has just set both flags to false, so they have to be set
    // again after it, from the stored user id alone.
    m_hasAccessToken = m_user.id > 0;
    m_signedIn.store(m_hasAccessToken && m_user.id > 0);
    endSessionIfUserChanged(before);
    readStoredToken();
}

// Asks the store for both tokens under the current cache serial, which it does not raise. If the
// read is asked under serial 5 and a sign-in then makes it 6, the result is dropped, and the
// sign-in itself marks 6 as loaded.
void SessionManager::readStoredToken()
{
    const quint64 serial = m_cacheSerial;
    if (!m_settings) {
        m_loadedSerial = serial;
        markCacheLoaded();
        return;
    }
    AppSettings *settings = m_settings;
    // Taking its turn in the queue, the read sees what the stores and clears asked before it have
    // left behind.
    queueSecretJob(
        [settings] {
            SecretJobResult read;
            std::tie(read.access, read.refresh) = settings->sessionTokens();
            return read;
        },
        [this, serial](const SecretJobResult &read) {
            // A change of the session made after the read was asked has the last word.
            if (serial != m_cacheSerial)
                return;
            cacheToken(read.access.trimmed(), read.refresh);
            m_loadedSerial = serial;
            markCacheLoaded();
        });
}

// Runs what was held back until the stored session was known: first a restore asked too early,
// then the waiters in the order they came. It does nothing while a newer read or store is still
// outstanding.
void SessionManager::markCacheLoaded()
{
    if (!sessionLoaded())
        return;
    if (std::exchange(m_restoreWhenLoaded, false))
        restoreSession();
    // The list is emptied before the first waiter runs, so a waiter that registers another one
    // does not change the list being walked.
    const QList<LoadWaiter> waiters = std::exchange(m_loadWaiters, {});
    for (const LoadWaiter &waiter : waiters) {
        if (waiter.context)
            waiter.then();
    }
}

// Runs `then` at once when the session is loaded, otherwise when markCacheLoaded is reached. A
// delayed call is skipped if `context` has been destroyed by then; a null context counts as
// destroyed, so pass a real object.
void SessionManager::whenSessionLoaded(QObject *context, std::function<void()> then)
{
    if (!then)
        return;
    if (sessionLoaded()) {
        then();
        return;
    }
    m_loadWaiters.append({QPointer<QObject>(context), std::move(then)});
}

// Pairs with the lock in cacheToken, so that a caller on another thread copies either the old
// token or the new one, never one in the middle of its assignment.
QString SessionManager::accessToken() const
{
    QMutexLocker lock(&m_tokenLock);
    return m_accessToken;
}

// Lets memory tell refresh tokens apart without keeping the token itself. The text is trimmed
// first, so surrounding blanks make no difference, and a blank token gives an empty digest, which
// stands for none stored.
QByteArray SessionManager::refreshDigest(const QString &refreshToken)
{
    const QString trimmed = refreshToken.trimmed();
    return trimmed.isEmpty() ? QByteArray()
                             : QCryptographicHash::hash(trimmed.toUtf8(), QCryptographicHash::Sha256);
}

// Updates together what memory knows of the two tokens: the access token with its claimed expiry,
// and the refresh token as a digest only. Set m_user before calling, because the signed-in flag
// needs both a token and a user id above 0. The store itself is not touched.
void SessionManager::cacheToken(const QString &token, const QString &refreshToken)
{
    {
        QMutexLocker lock(&m_tokenLock);
        m_accessToken = token;
    }
    m_refreshDigest = refreshDigest(refreshToken);
    const bool refreshStored = !m_refreshDigest.isEmpty();
    m_hasRefreshToken = refreshStored;
    m_hasAccessToken = !token.isEmpty();
    m_accessTokenClaimedExpiryMs = m_hasAccessToken ? jwtExpiryMs(token) : 0;
    m_signedIn.store(m_hasAccessToken && m_user.id > 0);
}

// Runs jobs on the secret store strictly one after another: `work` on a pool thread, then `done`
// with its result, then the next job. A clear asked after a store therefore cannot be overtaken by
// it and leave the tokens behind.
void SessionManager::queueSecretJob(std::function<SecretJobResult()> work,
                                    std::function<void(const SecretJobResult &)> done)
{
    m_secretJobs.enqueue({std::move(work), std::move(done)});
    if (!m_secretJobRunning)
        runNextSecretJob();
}

void SessionManager::runNextSecretJob()
{
    if (m_secretJobs.isEmpty()) {
        m_secretJobRunning = false;
        return;
    }
    m_secretJobRunning = true;
    SecretJob job = m_secretJobs.dequeue();
    auto work = [work = std::move(job.work)] {
        // Set around the work on the pool thread itself, so that the handlers connected in the
        // constructor recognise the signals it causes. It is reset afterwards because the pool
        // uses the thread again for other work.
        t_inSecretJob = true;
        SecretJobResult result = work();
        t_inSecretJob = false;
        return result;
    };
    AsyncWork::run<SecretJobResult>(this, std::move(work), [this, done = std::move(job.done)](const SecretJobResult &r) {
        // `done` may queue another job. The running flag is still set at that point, so the job is
        // only appended, and the call that follows picks it up in its turn.
        done(r);
        runNextSecretJob();
    });
}

// Forgets the session in memory at once and clears the store later, in the job queue. `then`, when
// given, receives the tokens that were stored until then; without it they are not read at all.
void SessionManager::clearStoredSession(std::function<void(const QString &, const QString &)> then)
{
    m_user = AuthUser();
    cacheToken(QString(), QString());
    // Memory already holds the final state, nobody signed in, so it counts as loaded under a new
    // serial. A read of the old tokens still in the queue is outdated by the same step.
    m_loadedSerial = ++m_cacheSerial;
    markCacheLoaded();
    if (!m_settings)
        return;
    AppSettings *settings = m_settings;
    const bool wantTokens = bool(then);
    queueSecretJob(
        [settings, wantTokens] {
            SecretJobResult cleared;
            // The tokens have to be read before clearSession() removes them; the sign-out sent to
            // the server needs them.
            if (wantTokens)
                std::tie(cleared.access, cleared.refresh) = settings->sessionTokens();
            cleared.ok = settings->clearSession(&cleared.keyringIssue);
            return cleared;
        },
        [then](const SecretJobResult &cleared) {
            if (!cleared.ok)
                AppLog::instance()->warn(
                    (tr("Could not remove the sign-in from this computer.") + QLatin1Char(' ') + cleared.keyringIssue)
                        .trimmed());
            else if (!cleared.keyringIssue.isEmpty())
                AppLog::instance()->warn(cleared.keyringIssue);
            // Called even when the clearing failed, so that the server still hears of the
            // sign-out.
            if (then)
                then(cleared.access, cleared.refresh);
        });
}

// Reads an atomic flag rather than the user and token, so it takes no lock. While the stored token
// is being read, a stored user alone makes it true.
bool SessionManager::isLoggedIn() const
{
    return m_signedIn.load();
}

QString SessionManager::displayName() const
{
    const QString name = m_user.fullName.trimmed();
    return name.isEmpty() ? m_user.email : name;
}

AuthUser SessionManager::currentUser() const
{
    AuthUser user;
    user.id = m_user.id;
    user.email = m_user.email;
    user.fullName = m_user.fullName;
    return user;
}

void SessionManager::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit authBusyChanged(busy);
}

// The gate before each request that starts a sign-in: without settings, or with an address the
// settings refuse, it reports the reason through authError and the caller stops.
bool SessionManager::ensureTrustedUrl()
{
    if (m_settings && m_settings->isApiUrlTrusted())
        return true;
    emit authError(untrustedText());
    return false;
}

// --- Restoring and checking the session ------------------------------------

void SessionManager::restoreSession()
{
    // Only noted when the stored session is not read yet; markCacheLoaded then starts the restore,
    // once, however often it was asked.
    if (!sessionLoaded()) {
        m_restoreWhenLoaded = true;
        return;
    }
    // What start-up shows at once comes from the memory of the stored session;
    // the token itself is a secret-store round trip, read off the GUI thread.
    if (!m_settings || !m_hasAccessToken) {
        emit authStateChanged(false);
        return;
    }
    // A stored user is shown as signed in before the server has confirmed it. The answer to the
    // profile request confirms this or takes it back.
    if (m_settings->userId() > 0)
        emit authStateChanged(true);
    setBusy(true);
    m_pendingOp = Restore;
    const quint64 generation = m_sessionGeneration;
    AppSettings *settings = m_settings;
    AsyncWork::run<QString>(
        this, [settings] { return settings->accessToken().trimmed(); },
        [this, generation](const QString &token) {
            // Signed out, or another sign-in began, while the token was read.
            if (generation != m_sessionGeneration || m_pendingOp != Restore)
                return;
            // Memory expected a token but the store has none: signed out, with nothing to send to
            // the server and nothing to clear.
            if (token.isEmpty()) {
                setBusy(false);
                m_pendingOp = None;
                notifyEnsureFreshWaiters(false);
                emit authStateChanged(false);
                return;
            }
            m_api->fetchMe(token);
        });
}

// Takes the profile answer for a restore and for requests made elsewhere. A success stores the
// profile. A failure outside a restore either keeps the session, as for a plain 500, or ends it,
// as for a 401. A failure during a restore is not final yet: the refresh token is tried before the
// session is given up.
void SessionManager::onMeFinished(const AuthResult &result)
{
    if (result.ok || m_pendingOp != Restore) {
        setBusy(false);
        m_pendingOp = None;
        if (!result.ok) {
            if (isConnectivityFailure(result) || !isDefinitiveAuthFailure(result)) {
                handleConnectivityFailure(QStringLiteral("/auth/me"), result);
                notifyEnsureFreshWaiters(hasPersistedSession());
                emit authStateChanged(hasPersistedSession());
            } else {
                revokeLocalSession(QStringLiteral("/auth/me rejected"));
            }
            return;
        }
        // Only the profile is new: the tokens stay as stored, and what is
        // known of them comes from memory, so the usual answer (an unchanged
        // profile) costs no secret-store round trip.
        m_settings->setUserId(result.user.id);
        m_settings->setUserEmail(result.user.email);
        m_settings->setUserFullName(result.user.fullName);
        // A stored expiry has precedence; the token's own claim fills in only when none is stored.
        // accessTokenLooksValid follows the same order.
        if (m_settings->accessTokenExpiresAtMs() <= 0 && m_accessTokenClaimedExpiryMs > 0)
            m_settings->setAccessTokenExpiresAtMs(m_accessTokenClaimedExpiryMs);
        emit authStateChanged(true);
        notifyEnsureFreshWaiters(m_hasAccessToken);
        return;
    }
    // A success status without a usable profile says nothing about the token.
    if (isConnectivityFailure(result) || (result.status >= 200 && result.status <= 299)) {
        handleConnectivityFailure(QStringLiteral("session restore"), result);
        setBusy(false);
        m_pendingOp = None;
        notifyEnsureFreshWaiters(m_hasAccessToken);
        emit authStateChanged(hasPersistedSession());
        return;
    }
    // The answer to the refresh under way settles the restore as well, clearing the pending
    // operation and the busy state, so no second one is sent.
    if (m_refreshInFlight)
        return;
    // The refresh token is a secret-store round trip: read off the GUI thread.
    const quint64 generation = m_sessionGeneration;
    AppSettings *settings = m_settings;
    AsyncWork::run<QString>(
        this, [settings] { return settings->refreshToken().trimmed(); },
        [this, generation, result](const QString &refreshToken) {
            // Signed out, or another sign-in began, while the token was read.
            if (generation != m_sessionGeneration || m_pendingOp != Restore)
                return;
            // Checked again, because a forced ensureFreshAccess may have sent a refresh while this
            // token was being read.
            if (m_refreshInFlight)
                return;
            if (!refreshToken.isEmpty()) {
                sendRefresh(refreshToken);
                return;
            }
            setBusy(false);
            m_pendingOp = None;
            // With no refresh token to fall back on, the profile answer decides: a plain 500 keeps
            // the stored session, a 401 ends it.
            if (!isDefinitiveAuthFailure(result)) {
                handleConnectivityFailure(QStringLiteral("session restore"), result);
                emit authStateChanged(hasPersistedSession());
                notifyEnsureFreshWaiters(hasPersistedSession());
            } else {
                revokeLocalSession(QStringLiteral("restore:/me rejected and no refresh token"));
            }
        });
}

// Status 0 stands for a request that got no HTTP answer at all, so it says nothing about the
// session.
bool SessionManager::isConnectivityFailure(const AuthResult &result)
{
    return !result.ok && result.status == 0;
}

// Decides whether a failure may end the stored session. Either a listed error code, compared
// without case or surrounding blanks, or a status of 401 or 403 is enough: "inactive" with status
// 400 counts, a 503 without a listed code does not. Widening this signs users out on failures that
// may pass.
bool SessionManager::isDefinitiveAuthFailure(const AuthResult &result)
{
    if (result.ok || result.status == 0)
        return false;
    static const QStringList codes{QStringLiteral("invalid_refresh"), QStringLiteral("inactive"),
                                   QStringLiteral("invalid_credentials"), QStringLiteral("auth_required")};
    return codes.contains(result.errorCode.trimmed().toLower()) || result.status == 401 || result.status == 403;
}

// Only reports; the session stays as it is. Server failures that are not definitive arrive here
// too, so the answer's own error text replaces the offline message, unless it is empty or merely
// says that the server could not be reached.
void SessionManager::handleConnectivityFailure(const QString &context, const AuthResult &result)
{
    QString message = context.isEmpty()
        ? QObject::tr("No internet connection. Using the locally saved session.")
        : QObject::tr("No internet connection (%1). Using the locally saved session.").arg(context);
    const QString error = result.error.trimmed();
    if (!error.isEmpty() && !error.contains(QLatin1String("Unable to reach"), Qt::CaseInsensitive))
        message = error;
    AppLog::instance()->warn(message);
    emit connectivityIssue(message);
}

// Cuts off what is still under way for the session: the raised generation makes token reads,
// stores and refresh answers started before it count for nothing. Memory and store are left to the
// caller, since takeSessionOfAnotherAccount must keep the store.
void SessionManager::endApiSession()
{
    ++m_sessionGeneration;
    if (m_api)
        m_api->endSession();
    // The client drops the refresh answer of the ended session: nothing else
    // would end the refresh in flight.
    if (m_refreshInFlight) {
        m_refreshInFlight = false;
        wipe(m_sentRefreshToken);
    }
}

// Ends a session the server has rejected, so unlike endStoredSession it sends no remote sign-out.
// Memory is cleared before the signals, so listeners already find isLoggedIn() false. The sign-out
// generation stays, and with it a login already sent is not taken for stale.
void SessionManager::revokeLocalSession(const QString &reason)
{
    AppLog::instance()->warn(QStringLiteral("Session ended: %1").arg(reason.isEmpty() ? QStringLiteral("auth rejected") : reason));
    endApiSession();
    clearStoredSession();
    notifyEnsureFreshWaiters(false);
    emit sessionExpired();
    emit authStateChanged(false);
}

// --- Password flows ----------------------------------------------------------

void SessionManager::login(const QString &email, const QString &password, const QString &captchaAnswer)
{
    if (!ensureTrustedUrl())
        return;
    // Held in members because nothing can be sent until a challenge has been fetched and solved;
    // submitPendingWithChallenge passes them on and wipes them.
    m_pendingEmail = email.trimmed();
    m_pendingPassword = password;
    m_pendingCaptcha = captchaAnswer.trimmed();
    startPasswordFlow(PasswordLogin, QStringLiteral("login"));
}

void SessionManager::registerUser(const QString &email, const QString &password, const QString &fullName,
                                  const QString &phone, const QString &captchaAnswer)
{
    if (!ensureTrustedUrl())
        return;
    m_pendingEmail = email.trimmed();
    m_pendingPassword = password;
    m_pendingCaptcha = captchaAnswer.trimmed();
    m_pendingFullName = fullName.trimmed();
    m_pendingPhone = phone.trimmed();
    startPasswordFlow(Registration, QStringLiteral("register"));
}

void SessionManager::startPasswordFlow(int op, const QString &purpose)
{
    // A search still running for an earlier attempt is of no use any more.
    ++m_flowSerial;
    if (m_solveCancel)
        m_solveCancel->store(true);
    setBusy(true);
    m_pendingOp = op;
    m_pendingPurpose = purpose;
    // A challenge fetched ahead by prepareChallenge is used at once, and the captcha answer
    // belongs to its picture. Otherwise one is requested, and onChallengeFinished carries the flow
    // on.
    if (!m_heldChallengeId.isEmpty())
        submitPendingWithChallenge();
    else
        m_api->requestChallenge(m_pendingPurpose);
}

// Fetches a challenge ahead of the attempt, so that a form can show its picture. m_pendingOp is
// left alone: with no password flow pending, onChallengeFinished only holds the challenge and
// submits nothing.
void SessionManager::prepareChallenge(const QString &purpose)
{
    if (!ensureTrustedUrl()) {
        emit challengeReady(QPixmap(), false);
        return;
    }
    m_pendingPurpose = purpose;
    m_api->requestChallenge(purpose);
}

void SessionManager::onChallengeFinished(const ChallengeResult &result)
{
    const bool flowPending = m_pendingOp == PasswordLogin || m_pendingOp == Registration;
    if (!result.ok) {
        m_heldChallengeId.clear();
        if (flowPending) {
            setBusy(false);
            emit authError(result.error);
            endPasswordFlow();
        }
        emit challengeReady(QPixmap(), false);
        return;
    }
    m_heldChallengeId = result.challengeId;
    m_heldNonce = result.nonce;
    m_heldDifficulty = result.difficulty;
    QPixmap picture;
    if (!result.captchaPng.isEmpty())
        picture.loadFromData(result.captchaPng, "PNG");
    emit challengeReady(picture, result.captchaRequired);
    if (!flowPending)
        return;
    // The picture has just gone out, but no answer to it was given. The flow ends here while the
    // challenge stays held, so that the next login or registration sends the user's answer with
    // that same challenge.
    if (result.captchaRequired && m_pendingCaptcha.isEmpty()) {
        setBusy(false);
        endPasswordFlow();
        return;
    }
    submitPendingWithChallenge();
}

void SessionManager::submitPendingWithChallenge()
{
    // The search takes seconds at high difficulty: off the GUI thread, and
    // dropped when the flow ended or another began meanwhile.
    if (m_solveCancel)
        m_solveCancel->store(true);
    // One flag for each search, so that cancelling an old search cannot stop a newer one. Shared
    // ownership keeps it alive until both the pool thread and the manager are done with it.
    auto cancel = std::make_shared<std::atomic_bool>(false);
    m_solveCancel = cancel;
    const quint64 flow = m_flowSerial;
    // Copied for the search and its answer: another challenge may replace the held one meanwhile,
    // and a solution is valid only with the id whose nonce it was found for.
    const QString challengeId = m_heldChallengeId;
    const QByteArray nonce = m_heldNonce;
    const int difficulty = m_heldDifficulty;
    AsyncWork::run<qint64>(
        this, [nonce, difficulty, cancel] { return ProofOfWork::solve(nonce, difficulty, ProofOfWork::limitFor(difficulty), cancel.get()); },
        [this, flow, challengeId](const qint64 &solution) {
            if (flow != m_flowSerial || (m_pendingOp != PasswordLogin && m_pendingOp != Registration))
                return;
            m_solveCancel.reset();
            // No usable counter. This covers input the solver refuses as well: for difficulty 30,
            // limitFor() gives -1 and solve() returns -1 without hashing.
            if (solution < 0) {
                setBusy(false);
                emit authError(tr("Could not complete the local security check. Try again."));
                endPasswordFlow();
                return;
            }
            if (m_pendingOp == PasswordLogin) {
                // Queued right before the request, so that the entries stand in the order of the
                // requests, which answerIsStale relies on.
                m_sentLogin.enqueue(m_signOutGeneration);
                m_api->login(m_pendingEmail, m_pendingPassword, challengeId, solution, m_pendingCaptcha);
            } else {
                m_sentRegister.enqueue(m_signOutGeneration);
                m_api->registerUser(m_pendingEmail, m_pendingPassword, m_pendingFullName, m_pendingPhone, challengeId,
                                    solution, m_pendingCaptcha);
            }
            wipePendingSecrets();
        });
}

void SessionManager::onLoginFinished(const AuthResult &result)
{
    if (answerIsStale(m_sentLogin, m_signOutGeneration))
        return;
    finishCredentialAnswer(result);
}

void SessionManager::onRegisterFinished(const AuthResult &result)
{
    if (answerIsStale(m_sentRegister, m_signOutGeneration))
        return;
    finishCredentialAnswer(result);
}

// The server's yes is not yet the end of a sign-in: authSucceeded is emitted only after the tokens
// have been stored. If storing fails, applyAuthResult reports the error itself.
void SessionManager::finishCredentialAnswer(const AuthResult &result)
{
    setBusy(false);
    if (!result.ok) {
        finishAuthFailure(result);
        return;
    }
    applyAuthResult(result, false, [this](bool stored) {
        if (stored)
            emit authSucceeded();
    });
}

// Ends a refused attempt and prepares the next: the challenge sent with it is dropped and a new
// one is requested for the same purpose. The operation is reset first, so the new challenge is
// only held and not submitted with the credentials just wiped.
void SessionManager::finishAuthFailure(const AuthResult &result)
{
    wipePendingSecrets();
    m_heldChallengeId.clear();
    emit authError(result.error);
    m_pendingOp = None;
    ++m_flowSerial;
    if (m_pendingPurpose == QLatin1String("login") || m_pendingPurpose == QLatin1String("register"))
        prepareChallenge(m_pendingPurpose);
}

// Ends the flow by raising its serial, so that a solution already on its way back is ignored even
// if the search missed the cancel flag. The busy state is left to the callers, and the held
// challenge stays usable.
void SessionManager::endPasswordFlow()
{
    ++m_flowSerial;
    if (m_solveCancel) {
        m_solveCancel->store(true);
        m_solveCancel.reset();
    }
    wipePendingSecrets();
    m_pendingOp = None;
}

// Clears the browser verifier along with the password data. Do not call it while a browser sign-in
// is to go on, since pollStep has to send that verifier.
void SessionManager::wipePendingSecrets()
{
    wipe(m_pendingPassword);
    m_pendingCaptcha.clear();
    m_pendingPhone.clear();
    wipe(m_browserVerifier);
}

// Turns a successful answer into the stored session. It fills what a refresh answer left out,
// drops the pending flow, ends a session that a new sign-in replaces, and queues the store. Memory
// and signals follow only when the store has answered, and `then` hears whether the session was
// stored.
void SessionManager::applyAuthResult(const AuthResult &result, bool fromRefresh, std::function<void(bool)> then)
{
    QString refreshToken = result.refreshToken;
    AuthUser user = result.user;
    bool keepStoredRefresh = false;
    if (fromRefresh) {
        // A refresh answer may carry only the new access token: the session's
        // refresh token and user stay.
        if (refreshToken.isEmpty()) {
            refreshToken = m_sentRefreshToken;
            // Neither the answer nor memory has the refresh token. The job then reads it from the
            // store on the pool thread and writes it back with the new access token.
            keepStoredRefresh = refreshToken.isEmpty();
        }
        if (user.id <= 0) {
            user.id = m_settings->userId();
            user.email = m_settings->userEmail();
            user.fullName = m_settings->userFullName();
        }
    }
    wipePendingSecrets();
    m_heldChallengeId.clear();
    m_browserUuid.clear();
    m_browserUrl.clear();
    m_pendingOp = None;
    // A sign-in over a stored session ends that session first, as a sign-out
    // would: nothing sent for it lands in the new one.
    if (!fromRefresh && (m_user.id > 0 || m_hasAccessToken))
        endStoredSession();
    const QString access = result.accessToken;
    const qint64 expiresIn = result.expiresIn;
    // Captured after endStoredSession(), which raises both generations. Captured before it, they
    // would make the callback take this very sign-in for one that has ended.
    const quint64 session = m_sessionGeneration;
    const quint64 signOut = m_signOutGeneration;
    AppSettings *settings = m_settings;
    // Outdates a read of the store asked earlier, which could otherwise put the previous token
    // back into memory.
    const quint64 serial = ++m_cacheSerial;
    queueSecretJob(
        [settings, access, refreshToken, keepStoredRefresh, user] {
            SecretJobResult stored;
            stored.refresh = keepStoredRefresh ? settings->refreshToken() : refreshToken;
            stored.ok =
                settings->setSession(access, stored.refresh, user.id, user.email, user.fullName, &stored.keyringIssue);
            return stored;
        },
        [this, access, user, expiresIn, session, signOut, serial, then](const SecretJobResult &stored) {
            // Signed out, or the session revoked, while it was being stored: the
            // clearing queued after this store has the last word.
            if (session != m_sessionGeneration || signOut != m_signOutGeneration) {
                then(false);
                return;
            }
            // The lifetime named in the answer has precedence over the token's own claim. With
            // neither, no expiry is set here.
            if (expiresIn > 0) {
                m_settings->setAccessTokenExpiresInSeconds(expiresIn);
            } else {
                const qint64 expiry = jwtExpiryMs(access);
                if (expiry > 0)
                    m_settings->setAccessTokenExpiresAtMs(expiry);
            }
            if (!stored.ok) {
                // What the store holds now is known only by reading it.
                if (serial == m_cacheSerial)
                    readStoredToken();
                QString message = tr("Could not save the sign-in on this computer.");
                if (!stored.keyringIssue.isEmpty())
                    message += QLatin1Char(' ') + stored.keyringIssue;
                AppLog::instance()->warn(message);
                emit authError(message);
                emit authStateChanged(isLoggedIn());
                then(false);
                return;
            }
            if (!stored.keyringIssue.isEmpty())
                AppLog::instance()->warn(stored.keyringIssue);
            // A change made elsewhere meanwhile is read again and has the last word.
            if (serial == m_cacheSerial) {
                m_user.id = user.id;
                m_user.email = user.email;
                m_user.fullName = user.fullName;
                cacheToken(access.trimmed(), stored.refresh);
                m_loadedSerial = serial;
                markCacheLoaded();
            }
            emit authStateChanged(true);
            then(true);
        });
}

// --- Token freshness ---------------------------------------------------------

qint64 SessionManager::jwtExpiryMs(const QString &token)
{
    // Takes the expiry from the payload, the second of the dot-separated parts, as milliseconds.
    // An "exp" of 1700000000, as a number or as a string, gives 1700000000000. A token without a
    // second part, without readable JSON or without a positive "exp" gives 0, which callers read
    // as unknown.
    const QStringList parts = token.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() < 2)
        return 0;
    const QByteArray decoded = QByteArray::fromBase64(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding);
    if (decoded.isEmpty())
        return 0;
    const QJsonDocument doc = QJsonDocument::fromJson(decoded);
    if (!doc.isObject())
        return 0;
    const QJsonValue exp = doc.object().value(QLatin1String("exp"));
    qint64 seconds = 0;
    if (exp.isDouble()) {
        seconds = qint64(exp.toDouble());
    } else if (exp.isString()) {
        bool ok = false;
        seconds = exp.toString().toLongLong(&ok, 10);
        if (!ok)
            seconds = 0;
    }
    return seconds > 0 ? seconds * 1000 : 0;
}

bool SessionManager::accessTokenLooksValid() const
{
    if (!m_settings || !m_hasAccessToken)
        return false;
    qint64 expiry = m_settings->accessTokenExpiresAtMs();
    if (expiry <= 0)
        expiry = m_accessTokenClaimedExpiryMs;
    // With no known expiry the token passes as valid, so it is refreshed only when a caller forces
    // it; treating it as stale would refresh on each ask.
    if (expiry <= 0)
        return true;
    // With an expiry of 1000000 the token is valid up to 939999 and stale from 940000 on.
    return now() < expiry - kStaleMarginMs;
}

// Answers through `done`, at once when the token looks valid, otherwise after a refresh. `force`
// skips that check and asks for a new token regardless. `done` may run before this returns, so
// callers must not count on a later call.
void SessionManager::ensureFreshAccess(const std::function<void(bool)> &done, bool force)
{
    if (!done)
        return;
    if (!m_settings) {
        done(false);
        return;
    }
    // Until the stored session is read, nothing tells whether the token is fresh.
    if (!sessionLoaded()) {
        whenSessionLoaded(this, [this, done, force] { ensureFreshAccess(done, force); });
        return;
    }
    if (!force && accessTokenLooksValid()) {
        done(true);
        return;
    }
    if (m_refreshInFlight) {
        // A refresh under way serves forced asks too: they wait for its outcome instead of sending
        // the same refresh token a second time.
        m_freshWaiters.append(done);
        return;
    }
    // Whether a refresh token is stored is a secret-store round trip: one
    // read off the GUI thread answers every ask made meanwhile, in order.
    m_freshAsks.append({done, force});
    if (m_readingRefreshToken)
        return;
    m_readingRefreshToken = true;
    const quint64 generation = m_sessionGeneration;
    AppSettings *settings = m_settings;
    AsyncWork::run<QString>(
        this, [settings] { return settings->refreshToken().trimmed(); },
        [this, generation](const QString &refreshToken) { answerFreshAsks(refreshToken, generation); });
}

// Deals with the asks collected while the refresh token was being read. The first one that needs a
// refresh sends it; those after it find it in flight and just join the waiters.
void SessionManager::answerFreshAsks(const QString &refreshToken, quint64 generation)
{
    m_readingRefreshToken = false;
    // Taken out before any callback runs, so that a callback asking again starts a new read and
    // does not grow the list being walked.
    const QList<FreshAsk> asks = std::exchange(m_freshAsks, {});
    for (const FreshAsk &ask : asks) {
        // The session the token was read for has ended.
        if (generation != m_sessionGeneration) {
            ask.done(false);
            continue;
        }
        if (refreshToken.isEmpty()) {
            // Without a refresh token no new access token can be had. An ordinary ask may still
            // try the present one, even if it looks stale; a forced ask gets no.
            ask.done(!ask.force && m_hasAccessToken);
            continue;
        }
        m_freshWaiters.append(ask.done);
        // During a restore an ordinary ask only waits, because the outcome of the restore notifies
        // the waiters. A forced one does not wait for the profile answer.
        const bool restoreRunning = m_pendingOp == Restore && m_busy;
        if (!m_refreshInFlight && !(restoreRunning && !ask.force))
            sendRefresh(refreshToken);
    }
}

void SessionManager::sendRefresh(const QString &refreshToken)
{
    if (refreshToken.isEmpty()) {
        notifyEnsureFreshWaiters(false);
        return;
    }
    if (m_refreshInFlight)
        return;
    m_refreshInFlight = true;
    // Kept until the answer is handled, since an answer may bring only an access token and leave
    // this one in use.
    m_sentRefreshToken = refreshToken;
    // The token was read from the store just now, while the digest belongs to the session in
    // memory. If they differ, another process has changed the store, and answersForAnotherAccount
    // needs to know.
    m_sentRefreshForeign = refreshDigest(refreshToken) != m_refreshDigest;
    m_refreshSession = m_sessionGeneration;
    m_api->refreshSession(refreshToken);
}

void SessionManager::onRefreshFinished(const AuthResult &result)
{
    m_refreshInFlight = false;
    // Wiped when this answer has been handled, whichever way it goes.
    struct WipeSent {
        QString &token;
        ~WipeSent() { wipe(token); }
    } wipeSent{m_sentRefreshToken};
    // Sent for a session that has ended since: its answer means nothing now.
    if (m_refreshSession != m_sessionGeneration) {
        notifyEnsureFreshWaiters(false);
        return;
    }
    if (result.ok) {
        if (answersForAnotherAccount(result)) {
            takeSessionOfAnotherAccount(result);
            return;
        }
        // Asks made while the new session is stored wait for it with the others.
        m_refreshInFlight = true;
        applyAuthResult(result, true, [this](bool stored) {
            m_refreshInFlight = false;
            m_pendingOp = None;
            setBusy(false);
            if (stored)
                emit authStateChanged(true);
            // The waiters hear only after the store has answered, so that on success they find the
            // new access token and not the one it replaces.
            notifyEnsureFreshWaiters(stored);
        });
        return;
    }
    setBusy(false);
    m_pendingOp = None;
    // Failures that do not settle the matter keep the session stored, yet the waiters hear no:
    // they did not get the fresh token they asked for.
    if (isConnectivityFailure(result) || !isDefinitiveAuthFailure(result)) {
        handleConnectivityFailure(QStringLiteral("token refresh"), result);
        notifyEnsureFreshWaiters(false);
        emit authStateChanged(hasPersistedSession());
    } else {
        revokeLocalSession(QStringLiteral("refresh rejected"));
    }
}

// With user 7 in memory, an answer naming 9 is another account's, and one naming 7 is not,
// whichever token was sent. Only an answer that names nobody is judged by the token.
bool SessionManager::answersForAnotherAccount(const AuthResult &result) const
{
    // The user the answer names decides; an answer that names none speaks
    // for the refresh token sent, which must then be the session's own (the
    // store is shared with the other processes of this account).
    if (result.user.id > 0)
        return m_user.id > 0 && result.user.id != m_user.id;
    return m_sentRefreshForeign;
}

void SessionManager::takeSessionOfAnotherAccount(const AuthResult &result)
{
    AppLog::instance()->warn(QStringLiteral("Session ended: %1").arg(QStringLiteral("token refresh answered for another account")));
    // A copy that can be completed: applyAuthResult falls back on the refresh token sent only for
    // a refresh, and below it is called as for a new sign-in.
    AuthResult taken = result;
    if (taken.refreshToken.isEmpty())
        taken.refreshToken = m_sentRefreshToken;
    // The old session ends first, as at a sign-out: its turns end and its
    // waiters hear no, before anything can read the new account's token.
    // The store is left alone: it holds the new session now.
    endApiSession();
    ++m_signOutGeneration;
    // Memory has to be emptied before applyAuthResult is called. If it still saw a session there,
    // it would run endStoredSession, which clears the store and signs out the very tokens it now
    // holds.
    m_user = AuthUser();
    cacheToken(QString(), QString());
    m_loadedSerial = ++m_cacheSerial;
    m_pendingOp = None;
    setBusy(false);
    emit authStateChanged(false);
    notifyEnsureFreshWaiters(false);
    // Without a name the session is stored with no user id above 0, and restoreSession then asks
    // the server whose it is.
    const bool named = taken.user.id > 0;
    applyAuthResult(taken, false, [this, named](bool stored) {
        // Who the new session is, when the answer did not say.
        if (stored && !named)
            restoreSession();
    });
}

void SessionManager::notifyEnsureFreshWaiters(bool ok)
{
    // Swapped out first, so that a waiter asking for a token again joins a new list and is not
    // answered by this round.
    const QList<std::function<void(bool)>> waiters = std::exchange(m_freshWaiters, {});
    for (const auto &waiter : waiters)
        waiter(ok);
}

// --- Browser sign-in ---------------------------------------------------------

void SessionManager::startBrowserLogin(const QString &mode)
{
    if (!ensureTrustedUrl())
        return;
    // Starts from a clean state: an earlier browser attempt is stopped, with its timer and
    // verifier, before new ones are made.
    cancelBrowserLogin();
    m_browserUuid = QUuid::createUuid().toString(QUuid::Id128);
    QByteArray random(32, Qt::Uninitialized);
    // Filled as eight 32-bit numbers from the system's generator. The 32 bytes become 43
    // characters of unpadded base64url, which need no escaping in a link.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    m_browserVerifier = QString::fromLatin1(
        random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    random.fill('\0');
    const QString chosen = mode.compare(QLatin1String("signup"), Qt::CaseInsensitive) == 0 ? QStringLiteral("signup")
                                                                                          : QStringLiteral("login");
    // The link is built from m_browserUuid and m_browserVerifier, so both must be set by now.
    m_browserUrl = buildBrowserLoginUrl(chosen);
    m_pendingOp = Browser;
    m_pendingPurpose = chosen;
    m_browserPollIntervalMs = 1000;
    m_browserDeadlineMs = now() + kBrowserDeadlineMs;
    setBusy(true);
    emit browserLoginUrlReady(m_browserUrl);
    if (!QDesktopServices::openUrl(m_browserUrl))
        emit authError(tr("Could not open the browser. Copy the link from this window."));
    // A listener of the signals above may have cancelled the sign-in already, hence the check. A
    // browser that did not open is no reason to stop, because the user can still open the link by
    // hand.
    if (m_pendingOp == Browser)
        beginBrowserPoll();
}

QUrl SessionManager::buildBrowserLoginUrl(const QString &mode) const
{
    const QString language = m_settings->language().startsWith(QLatin1String("fa")) ? QStringLiteral("fa")
                                                                                     : QStringLiteral("en");
    QUrl url(m_settings->websiteBaseUrl() + QLatin1Char('/') + language + QStringLiteral("/account/desktop"));
    // The link carries only the SHA-256 of the verifier, in the manner of PKCE; the verifier
    // itself goes out with the polls.
    const QByteArray challenge = QCryptographicHash::hash(m_browserVerifier.toLatin1(), QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("uuid"), m_browserUuid);
    query.addQueryItem(QStringLiteral("challenge"), QString::fromLatin1(challenge));
    query.addQueryItem(QStringLiteral("mode"), mode);
    url.setQuery(query);
    return url;
}

void SessionManager::beginBrowserPoll()
{
    m_browserPollTimer->start(m_browserPollIntervalMs);
}

void SessionManager::stopBrowserPoll()
{
    m_browserPollTimer->stop();
}

void SessionManager::pollStep()
{
    if (m_pendingOp == Browser && !m_browserUuid.isEmpty())
        m_api->pollDesktopAuth(m_browserUuid, m_browserVerifier);
}

void SessionManager::onDesktopAuthPollFinished(const AuthResult &result)
{
    // A poll sent before a cancel may be answered after it, or after another operation has begun;
    // such an answer must not touch the present state.
    if (m_pendingOp != Browser)
        return;
    if (result.ok) {
        stopBrowserPoll();
        setBusy(false);
        applyAuthResult(result, false, [this](bool stored) {
            if (stored)
                emit authSucceeded();
        });
        return;
    }
    const bool rateLimited = result.errorCode == QLatin1String("rate_limited");
    // These answers mean that the user has not finished in the browser yet, so polling goes on
    // until the deadline. A 404 counts as such too.
    if (result.errorCode == QLatin1String("pending") || result.status == 404 || rateLimited) {
        if (now() < m_browserDeadlineMs) {
            qint64 delay = m_browserPollIntervalMs;
            if (rateLimited && result.retryAfter > 0)
                delay = qMax<qint64>(delay, qint64(result.retryAfter) * 1000);
            // Each round lengthens the pause by a fifth: 1000 ms is followed by 1201, then 1442,
            // up to the cap of 3000. The added 1 makes it grow even where rounding down would not.
            m_browserPollIntervalMs = int(qMin<qint64>(qint64(delay * 1.2) + 1, kMaxPollIntervalMs));
            beginBrowserPoll();
        } else {
            cancelBrowserLogin();
            emit authError(tr("Sign-in timed out. Try again from the app."));
        }
        return;
    }
    if (isConnectivityFailure(result)) {
        // A lost connection does not end the browser sign-in: the next poll is armed with the
        // pause unchanged, and the user is told of the trouble.
        beginBrowserPoll();
        handleConnectivityFailure(QStringLiteral("desktop login"), result);
        return;
    }
    stopBrowserPoll();
    setBusy(false);
    m_pendingOp = None;
    emit authError(result.error.isEmpty() ? tr("Desktop sign-in failed. Try again.") : result.error);
}

void SessionManager::cancelBrowserLogin()
{
    stopBrowserPoll();
    m_browserUuid.clear();
    wipe(m_browserVerifier);
    m_browserUrl.clear();
    // Only a browser sign-in is ended here. Callers may call this at any time, and a password flow
    // or a restore keeps its operation and busy state.
    if (m_pendingOp == Browser) {
        m_pendingOp = None;
        setBusy(false);
    }
}

void SessionManager::logout()
{
    cancelBrowserLogin();
    // The browser sign-in is already gone, so what is left is a password flow or a restore.
    // Raising the flow serial stops a login whose challenge is still being solved from being sent
    // after the sign-out.
    if (m_pendingOp != None) {
        endPasswordFlow();
        setBusy(false);
    }
    endStoredSession();
    wipePendingSecrets();
}

// Raises both generations: the session's turns away token reads, stores and refresh answers, the
// sign-out's turns away answers to logins and registrations already sent. Also used by
// applyAuthResult, when a new sign-in replaces a session.
void SessionManager::endStoredSession()
{
    // Answers to requests made for the session that ends here change nothing any more.
    endApiSession();
    ++m_signOutGeneration;
    // The tokens are read and cleared off the GUI thread; the server hears of
    // the sign-out once they are known.
    QPointer<ApiClient> api = m_api;
    // The clearing waits behind stores queued earlier, so the tokens handed over are the last ones
    // stored. The client is held by a QPointer because it may be gone when the job ends.
    clearStoredSession([api](const QString &access, const QString &refresh) {
        if (api && (!access.isEmpty() || !refresh.isEmpty()))
            api->logoutRemote(access, refresh);
    });
    // clearStoredSession() has already emptied memory, so whoever reacts here sees the user signed
    // out, although the store may be cleared only later.
    notifyEnsureFreshWaiters(false);
    emit authStateChanged(false);
}
