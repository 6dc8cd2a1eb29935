/*
 * Carries account-scope preference changes between AppSettings and the backend in both directions.
 * A local change puts its id, not its value, into m_pending and restarts a timer; when that fires,
 * pushDue() reads the current values and sends them. Replies to reads and writes both end in
 * onFinished(), which strikes off what was written and merges the rest into the settings.
 * m_applyingRemote marks that merge, so the signals it causes are not taken for local changes.
 * m_pendingUserId ties the waiting ids to one account.
 */
#include "core/account/preferencessync.h"

#include "core/account/apiclient.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "core/settings/userpreferences.h"

#include <QTimer>

PreferencesSync::PreferencesSync(AppSettings *settings, ApiClient *api, SessionManager *session, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_api(api)
    , m_session(session)
    , m_pushTimer(new QTimer(this))
{
    m_pushTimer->setObjectName(QStringLiteral("preferencesPushTimer"));
    m_pushTimer->setSingleShot(true);
    m_pushTimer->setInterval(kPushDelayMs);
    connect(m_pushTimer, &QTimer::timeout, this, &PreferencesSync::pushDue);
    if (session)
        connect(session, &SessionManager::authStateChanged, this, &PreferencesSync::onAuthStateChanged);
    if (settings) {
        connect(settings, &AppSettings::preferenceChanged, this, &PreferencesSync::onLocalPreferenceChanged);
        // The AI settings have their own signal without an id, so it is passed on as a change of
        // this one preference.
        connect(settings, &AppSettings::aiSettingsChanged, this,
                [this] { onLocalPreferenceChanged(QStringLiteral("default_model")); });
    }
    if (api)
        connect(api, &ApiClient::preferencesFinished, this, &PreferencesSync::onFinished);
}

bool PreferencesSync::signedIn() const
{
    return m_session && m_session->isLoggedIn();
}

void PreferencesSync::pullNow()
{
    // withToken() reads m_settings without a check, so its callers must have tested it, as here.
    if (!signedIn() || !m_settings || !m_api)
        return;
    withToken([this](const QString &token) { m_api->fetchPreferences(token); });
}

void PreferencesSync::withToken(const std::function<void(const QString &)> &use)
{
    // From the session's memory once the stored session is read, never the
    // keyring; sent at once, so the client stamps it with the session in force.
    if (!m_session)
        return;
    // The user is noted now and compared when the callback runs, so a request prepared for one
    // account is not sent with another's token.
    const int user = m_settings->userId();
    m_session->whenSessionLoaded(this, [this, user, use] {
        // The session and settings are guarded pointers that turn null when their objects are
        // destroyed, hence the repeated checks inside the callback.
        const QString token = m_session ? m_session->accessToken() : QString();
        if (token.isEmpty() || !signedIn() || !m_settings || m_settings->userId() != user)
            return;
        use(token);
    });
}

void PreferencesSync::onAuthStateChanged(bool isSignedIn)
{
    // Signing out leaves m_pending alone: if the same user returns, the answer to this pull sends
    // the waiting changes; another user's arrival drops them.
    if (isSignedIn)
        pullNow();
}

void PreferencesSync::onLocalPreferenceChanged(const QString &id)
{
    // mergeAccountPrefs() reports its changes through the same signal; without this check, values
    // just received would be queued for sending back.
    if (m_applyingRemote)
        return;
    const PreferenceDef *def = UserPreferences::find(id);
    if (!def || def->scope != PreferenceDef::Account)
        return;
    if (!signedIn())
        return;
    // Must come before m_pendingUserId is overwritten below, or ids left by the previous account
    // would pass as the new one's.
    dropPendingOfOtherUser();
    if (!m_pending.contains(id))
        m_pending.append(id);
    m_pendingUserId = m_settings ? m_settings->userId() : 0;
    // Starting a running timer restarts it: changes at 0 and 500 ms lead to one push at 1300 ms.
    m_pushTimer->start();
}

void PreferencesSync::dropPendingOfOtherUser()
{
    if (!m_pending.isEmpty() && m_settings && m_settings->userId() != m_pendingUserId)
        m_pending.clear();
}

void PreferencesSync::flush()
{
    // Stopped first, so the timer does not fire a second push for the same changes. The request
    // goes out asynchronously; nothing here waits for its answer.
    m_pushTimer->stop();
    pushDue();
}

void PreferencesSync::pushDue()
{
    if (m_pending.isEmpty() || !signedIn() || !m_settings || !m_api)
        return;
    dropPendingOfOtherUser();
    // Values are read at push time, so an id changed three times is sent once with its last value.
    const QJsonObject payload = m_settings->accountPrefsPayload();
    QJsonObject request;
    QStringList kept;
    for (const QString &id : std::as_const(m_pending)) {
        if (payload.contains(id)) {
            request.insert(id, payload.value(id));
            kept.append(id);
        }
    }
    // An id the payload cannot carry could never be written; waiting on it would be forever.
    m_pending = kept;
    if (!request.isEmpty())
        withToken([this, request](const QString &token) { m_api->patchPreferences(token, request); });
}

void PreferencesSync::onFinished(const PreferencesResult &result)
{
    // A failure changes nothing and starts no retry. The ids wait for the next local change,
    // flush() or successful read.
    if (!result.ok || !m_settings)
        return;
    const bool write = !result.sent.isEmpty();
    if (write) {
        // Written: an id whose value has not moved on since it was sent.
        const QJsonObject current = m_settings->accountPrefsPayload();
        for (auto it = result.sent.begin(); it != result.sent.end(); ++it) {
            // If 1 was sent and the user has since chosen 2, the values differ and the id stays
            // pending for another push.
            if (current.value(it.key()) == it.value())
                m_pending.removeAll(it.key());
        }
    }
    dropPendingOfOtherUser();
    QJsonObject incoming = result.preferences;
    // For an id still pending the local value is newer than the reply's, so merging the reply
    // would undo the user's change.
    for (const QString &id : std::as_const(m_pending))
        incoming.remove(id);
    if (!incoming.isEmpty()) {
        m_applyingRemote = true;
        m_settings->mergeAccountPrefs(incoming);
        m_applyingRemote = false;
    }
    // A read is the moment to send again what an earlier write failed to carry.
    if (!write && !m_pending.isEmpty() && !m_pushTimer->isActive())
        pushDue();
}
