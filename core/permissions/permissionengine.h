#pragma once

#include <QHash>
#include <QJsonArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

class EventBus;

class PermissionCatalog final {
public:
    enum Decision { Allow = 0, Deny = 1, Ask = 2 };

    [[nodiscard]] static const QStringList &allPermissionIds();
    [[nodiscard]] static Decision defaultDecision(const QString &id);
    [[nodiscard]] static QString decisionToString(Decision decision);
};

struct PermissionCheckResult {
    bool allowed = false;
    PermissionCatalog::Decision decision = PermissionCatalog::Ask;
    QString reason;
};

// Decides whether a guarded operation may run now and keeps the session grants.
class PermissionEngine : public QObject {
    Q_OBJECT
public:
    explicit PermissionEngine(EventBus *bus, QObject *parent = nullptr);

    [[nodiscard]] static PermissionCatalog::Decision decisionFromString(const QString &text);

    [[nodiscard]] PermissionCheckResult check(const QString &id) const;
    [[nodiscard]] QJsonArray snapshot() const;
    bool grant(const QString &id, const QString &scope);

signals:
    void permissionsChanged();

private:
    EventBus *m_bus = nullptr;
    mutable QMutex m_mutex;
    QHash<QString, PermissionCatalog::Decision> m_sessionGrants;
};
