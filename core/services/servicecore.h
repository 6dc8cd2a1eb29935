#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

class AppSettings;
class EventBus;
class GitService;
class LocalApiEndpoint;
class LspManager;
class PermissionEngine;
class SessionManager;
class TaskManager;
class TerminalSessionService;
class ToolRegistry;
class WorkspaceService;

struct LocalApiRuntimeInfo {
    bool enabled = false;
    bool listening = false;
    bool tokenRequired = false;
    QString host;
    qint32 port = 0;

    [[nodiscard]] QString baseUrl() const;
    [[nodiscard]] QJsonObject toJson() const;

    // "http://host:port", an IPv6 address in brackets; empty without a host or port.
    [[nodiscard]] static QString baseUrlFor(const QString &host, qint32 port);
};

// One snapshot of the running system. Holds no secret: neither the
// connection token nor any key.
struct LocalRuntimeStatus {
    QString name = QStringLiteral("Vorlex");
    QString version;
    QString mode = QStringLiteral("ui");
    LocalApiRuntimeInfo localApi;
    bool signedIn = false;
    QString cloudApiBaseUrl;
    QJsonObject tasks;
    QJsonObject workspace;
    QJsonArray tools;
    QJsonObject ai;
    qint64 latestSeq = 0;
    bool websocketAvailable = false;
    QString websocketPath = QStringLiteral("/v1/events");
    qint32 websocketClients = 0;

    [[nodiscard]] QJsonObject toJson() const;
};

// Facade of service pointers for the local API and the headless runner.
// Services not part of this build are null and reported as unavailable.
class ServiceCore final : public QObject {
    Q_OBJECT
public:
    ServiceCore(AppSettings *settings, SessionManager *session, LocalApiEndpoint *localApi, EventBus *bus,
                TaskManager *tasks, WorkspaceService *workspace, PermissionEngine *permissions, ToolRegistry *tools,
                TerminalSessionService *terminals, GitService *git, LspManager *lsp, QObject *parent = nullptr);

    [[nodiscard]] AppSettings *settings() const { return m_settings; }
    [[nodiscard]] SessionManager *authSession() const { return m_session; }
    [[nodiscard]] LocalApiEndpoint *localApi() const { return m_localApi; }
    [[nodiscard]] EventBus *eventBus() const { return m_bus; }
    [[nodiscard]] TaskManager *tasks() const { return m_tasks; }
    [[nodiscard]] WorkspaceService *workspace() const { return m_workspace; }
    [[nodiscard]] PermissionEngine *permissions() const { return m_permissions; }
    [[nodiscard]] ToolRegistry *tools() const { return m_tools; }
    [[nodiscard]] TerminalSessionService *terminals() const { return m_terminals; }
    [[nodiscard]] GitService *git() const { return m_git; }

    void setRuntimeMode(const QString &mode);
    [[nodiscard]] QString runtimeMode() const { return m_runtimeMode; }

    [[nodiscard]] LocalRuntimeStatus status() const;

private:
    AppSettings *const m_settings;
    SessionManager *const m_session;
    LocalApiEndpoint *const m_localApi;
    EventBus *const m_bus;
    TaskManager *const m_tasks;
    WorkspaceService *const m_workspace;
    PermissionEngine *const m_permissions;
    ToolRegistry *const m_tools;
    TerminalSessionService *const m_terminals;
    GitService *const m_git;
    LspManager *const m_lsp;
    QString m_runtimeMode = QStringLiteral("ui");
};
