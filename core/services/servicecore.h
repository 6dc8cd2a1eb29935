#pragma once

#include <QObject>
#include <QString>

class AppSettings;
class EventBus;
class LocalApiServer;
class PermissionEngine;

// Facade of service pointers for the local API and the headless runner.
class ServiceCore final : public QObject {
    Q_OBJECT
public:
    ServiceCore(AppSettings *settings, LocalApiServer *localApi, EventBus *bus, PermissionEngine *permissions,
                QObject *parent = nullptr);

    [[nodiscard]] AppSettings *settings() const { return m_settings; }
    [[nodiscard]] LocalApiServer *localApi() const { return m_localApi; }
    [[nodiscard]] EventBus *eventBus() const { return m_bus; }
    [[nodiscard]] PermissionEngine *permissions() const { return m_permissions; }

    void setRuntimeMode(const QString &mode) { m_runtimeMode = mode; }
    [[nodiscard]] QString runtimeMode() const { return m_runtimeMode; }

private:
    AppSettings *m_settings;
    LocalApiServer *m_localApi;
    EventBus *m_bus;
    PermissionEngine *m_permissions;
    QString m_runtimeMode = QStringLiteral("ui");
};
