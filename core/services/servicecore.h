#pragma once

#include "core/settings/appsettings.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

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

    // Built afresh, the stored provider keys read from the secure store: it
    // may wait on the keyring, so never on the GUI thread.
    [[nodiscard]] LocalRuntimeStatus status() const;
    // status().toJson() as a compact document, for answers read often: from
    // memory, so it never waits on the keyring. Whether each provider key is
    // stored is read off the GUI thread at start and again when the secret
    // store's folder changes, and follows this process's own stores by
    // signal; until the first read is in, none counts as stored.
    [[nodiscard]] QByteArray statusJson() const;
    // The AI configuration document as statusJson() has it. Any thread.
    [[nodiscard]] QJsonObject aiConfig() const;
    // The first read of the stored provider keys is in.
    [[nodiscard]] bool providerKeysLoaded() const;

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
        AppSettings::ProviderKeys keys;
        bool signedIn = false;
        QByteArray bytes;
    };
    // Whether each provider key is stored, as last read or stored here.
    struct ProviderKeyMemory {
        AppSettings::ProviderKeys keys;
        bool loaded = false;
        bool reading = false;
        // Moves with every store made here: a read begun before one is stale.
        quint64 serial = 0;
        // The secret store's folder when the last read began.
        SecretsStamp readAt;
    };
    [[nodiscard]] static SecretsStamp secretsStamp();
    // Without the tool catalogue and the AI settings when `full` is false.
    [[nodiscard]] LocalRuntimeStatus snapshot(bool full) const;
    // The tool catalogue is most of the status and changes only with the
    // registry, so it is built again only when the registry moved.
    [[nodiscard]] Catalogue catalogue() const;
    // The AI settings as compact JSON, built again when the settings, the
    // keys' presence or the session's sign-in changed.
    [[nodiscard]] QByteArray aiDocument() const;
    // The keys' presence from memory; starts a read off the GUI thread when
    // the secret store's folder moved since the last one.
    [[nodiscard]] AppSettings::ProviderKeys providerKeys() const;
    void readProviderKeys() const;
    void noteProviderKey(const QString &provider, bool present);
    [[nodiscard]] bool signedIn() const;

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
    mutable ProviderKeyMemory m_keys;
    std::atomic<quint64> m_settingsRevision{0};
};
