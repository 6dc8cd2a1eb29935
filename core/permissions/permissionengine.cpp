#include "core/permissions/permissionengine.h"

#include "core/events/eventbus.h"

#include <QJsonObject>

const QStringList &PermissionCatalog::allPermissionIds()
{
    static const QStringList ids{
        QStringLiteral("fs.read"),           QStringLiteral("fs.write"),
        QStringLiteral("fs.delete"),         QStringLiteral("terminal.execute"),
        QStringLiteral("terminal.session"),  QStringLiteral("git.read"),
        QStringLiteral("git.write"),         QStringLiteral("git.push"),
        QStringLiteral("network.access"),    QStringLiteral("package.install"),
        QStringLiteral("process.execute"),   QStringLiteral("localapi.public_status"),
        QStringLiteral("agent.ask_question"), QStringLiteral("agent.switch_mode"),
        QStringLiteral("agent.plan_confirm"),
    };
    return ids;
}

PermissionCatalog::Decision PermissionCatalog::defaultDecision(const QString &id)
{
    if (id == QLatin1String("fs.read") || id == QLatin1String("git.read")
        || id == QLatin1String("localapi.public_status"))
        return Allow;
    return Ask;
}

QString PermissionCatalog::decisionToString(Decision decision)
{
    switch (decision) {
    case Allow:
        return QStringLiteral("allow");
    case Deny:
        return QStringLiteral("deny");
    default:
        return QStringLiteral("ask");
    }
}

PermissionEngine::PermissionEngine(EventBus *bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
}

PermissionCatalog::Decision PermissionEngine::decisionFromString(const QString &text)
{
    if (text == QLatin1String("allow"))
        return PermissionCatalog::Allow;
    if (text == QLatin1String("deny"))
        return PermissionCatalog::Deny;
    return PermissionCatalog::Ask;
}

PermissionCheckResult PermissionEngine::check(const QString &id) const
{
    PermissionCheckResult result;
    if (!PermissionCatalog::allPermissionIds().contains(id)) {
        result.reason = QStringLiteral("unknown_permission");
        return result;
    }
    QMutexLocker lock(&m_mutex);
    const auto grant = m_sessionGrants.constFind(id);
    const bool granted = grant != m_sessionGrants.constEnd();
    result.decision = granted ? grant.value() : PermissionCatalog::defaultDecision(id);
    switch (result.decision) {
    case PermissionCatalog::Allow:
        result.allowed = true;
        result.reason = granted ? QStringLiteral("allowed_by_grant") : QStringLiteral("allowed_by_default");
        break;
    case PermissionCatalog::Deny:
        result.reason = QStringLiteral("denied");
        break;
    default:
        result.reason = QStringLiteral("requires_ask");
        break;
    }
    return result;
}

QJsonArray PermissionEngine::snapshot() const
{
    QJsonArray out;
    for (const QString &id : PermissionCatalog::allPermissionIds()) {
        const PermissionCheckResult c = check(id);
        bool sessionGrant = false;
        {
            QMutexLocker lock(&m_mutex);
            sessionGrant = m_sessionGrants.contains(id);
        }
        out.append(QJsonObject{
            {QStringLiteral("id"), id},
            {QStringLiteral("default"), PermissionCatalog::decisionToString(PermissionCatalog::defaultDecision(id))},
            {QStringLiteral("effective"), PermissionCatalog::decisionToString(c.decision)},
            {QStringLiteral("allowed"), c.allowed},
            {QStringLiteral("reason"), c.reason},
            {QStringLiteral("session_grant"), sessionGrant},
        });
    }
    return out;
}

bool PermissionEngine::grant(const QString &id, const QString &scope)
{
    Q_UNUSED(scope);
    if (!PermissionCatalog::allPermissionIds().contains(id))
        return false;
    {
        QMutexLocker lock(&m_mutex);
        m_sessionGrants.insert(id, PermissionCatalog::Allow);
    }
    if (m_bus)
        m_bus->publish(QStringLiteral("permission.granted"), QString(),
                       QJsonObject{{QStringLiteral("permission"), id}, {QStringLiteral("scope"), QStringLiteral("session")}});
    emit permissionsChanged();
    return true;
}
