#include "core/account/sessionmanager.h"

#include "core/settings/appsettings.h"

SessionManager::SessionManager(AppSettings *settings, ApiClient *api, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_api(api)
{
}

void SessionManager::ensureFreshAccess(const std::function<void(bool)> &done, bool force)
{
    if (!done)
        return;
    if (!m_settings) {
        done(false);
        return;
    }
    // Token refresh is not available yet, so a forced check cannot succeed.
    done(!force && !m_settings->accessToken().trimmed().isEmpty());
}
