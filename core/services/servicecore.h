#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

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
    bool operator==(const LocalApiRuntimeInfo &) const = default;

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
    bool operator==(const LocalRuntimeStatus &) const = default;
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
    [[nodiscard]] LspManager *lsp() const { return m_lsp; }

    void setRuntimeMode(const QString &mode);
    [[nodiscard]] QString runtimeMode() const { return m_runtimeMode; }

    [[nodiscard]] LocalRuntimeStatus status() const;
    // status().toJson() as a compact document, for answers read often.
    [[nodiscard]] QByteArray statusJson() const;

private:
    struct Catalogue {
        quint64 generation = 0;
        bool valid = false;
        QJsonArray json;
        QByteArray bytes;
    };
    // The document less the AI settings and the catalogue, ending before its
    // closing brace, for the snapshot it was written from.
    struct StatusHead {
        bool valid = false;
        LocalRuntimeStatus status;
        QByteArray bytes;
    };
    // What the secret store's folder looked like; `settled` when its last
    // change is old enough that no later change can share its time stamps.
    struct SecretsStamp {
        bool settled = false;
        bool exists = false;
        quint64 device = 0;
        quint64 inode = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        [[nodiscard]] bool sameAs(const SecretsStamp &other) const
        {
            return exists == other.exists && device == other.device && inode == other.inode
                && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
        }
    };
    // The whole document, kept while its three parts are the same data.
    struct StatusDocument {
        QByteArray head;
        QByteArray ai;
        QByteArray tools;
        QByteArray bytes;
    };
    struct AiDocument {
        bool valid = false;
        quint64 revision = 0;
        SecretsStamp secrets;
        QByteArray bytes;
    };
    [[nodiscard]] static SecretsStamp secretsStamp();
    // Without the tool catalogue and the AI settings when `full` is false.
    [[nodiscard]] LocalRuntimeStatus snapshot(bool full) const;
    // The tool catalogue is most of the status and changes only with the
    // registry, so it is built again only when the registry moved.
    [[nodiscard]] Catalogue catalogue() const;
    // The AI settings as compact JSON, built again when the settings signal a
    // change or the secret store may have changed.
    [[nodiscard]] QByteArray aiDocument() const;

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
    mutable QMutex m_cacheMutex;
    mutable Catalogue m_catalogue;
    mutable AiDocument m_ai;
    mutable StatusHead m_head;
    mutable StatusDocument m_document;
    std::atomic<quint64> m_settingsRevision{0};
};
