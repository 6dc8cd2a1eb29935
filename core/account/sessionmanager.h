#pragma once

#include <QObject>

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

private:
    AppSettings *m_settings;
    ApiClient *m_api;
    bool m_loggedIn = false;
};
