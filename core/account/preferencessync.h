#pragma once

#include "core/account/preferencesresult.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>

class ApiClient;
class AppSettings;
class QTimer;
class SessionManager;

// Keeps the account-scope preferences in step with the backend: pulls them
// at start and at every sign-in report, and pushes local changes 800 ms
// after the last one. A change stays pending until a write carrying its
// current value succeeds, so neither a failed write nor a pull answered in
// the meantime loses it.
class PreferencesSync final : public QObject {
    Q_OBJECT
public:
    static constexpr int kPushDelayMs = 800;

    PreferencesSync(AppSettings *settings, ApiClient *api, SessionManager *session, QObject *parent = nullptr);

    void pullNow();
    void flush();

    // The ids waiting for a successful write, in the order they changed.
    [[nodiscard]] QStringList pendingIds() const { return m_pending; }

private:
    void pushDue();
    void onAuthStateChanged(bool signedIn);
    void onLocalPreferenceChanged(const QString &id);
    void onFinished(const PreferencesResult &result);
    [[nodiscard]] bool signedIn() const;
    // Pending changes of another account than the one signed in now are dropped.
    void dropPendingOfOtherUser();
    // Reads the access token off the GUI thread; `use` runs only if the same user is still signed in.
    void withToken(const std::function<void(const QString &)> &use);

    QPointer<AppSettings> m_settings;
    ApiClient *m_api;
    QPointer<SessionManager> m_session;
    QTimer *m_pushTimer;
    QStringList m_pending;
    int m_pendingUserId = 0;
    bool m_applyingRemote = false;
};
