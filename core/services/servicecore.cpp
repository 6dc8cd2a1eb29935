#include "core/services/servicecore.h"

ServiceCore::ServiceCore(AppSettings *settings, LocalApiServer *localApi, EventBus *bus,
                         PermissionEngine *permissions, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_localApi(localApi)
    , m_bus(bus)
    , m_permissions(permissions)
{
}
