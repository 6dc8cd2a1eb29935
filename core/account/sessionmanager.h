#pragma once

#include <QObject>

#include <functional>

class ApiClient;
class AppSettings;

// The user's account session. The tokens themselves live in the settings
// store's secure entries; this object holds only the operation in progress.
class SessionManager final : public QObject {
    Q_OBJECT
public:
    SessionManager(AppSettings *settings, ApiClient *api, QObject *parent = nullptr);

    // Only a restored or completed sign-in sets this; a stored token alone
    // is not a signed-in user.
    [[nodiscard]] bool isLoggedIn() const { return m_loggedIn; }

    // Calls done(ok) once: ok when an access token is there to use. With
    // force set a stored token is not enough; a new one must be fetched.
    void ensureFreshAccess(const std::function<void(bool)> &done, bool force);

private:
    AppSettings *m_settings;
    ApiClient *m_api;
    bool m_loggedIn = false;
};
