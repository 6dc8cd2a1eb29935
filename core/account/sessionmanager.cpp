#include "core/account/sessionmanager.h"

SessionManager::SessionManager(AppSettings *settings, ApiClient *api, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_api(api)
{
}
