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

private:
    AppSettings *m_settings;
    ApiClient *m_api;
};
