#include "core/services/servicecore.h"

#include "core/tools/toolregistry.h"

#include "core/settings/appsettings.h"
#include "core/events/eventbus.h"
#include "core/services/localapiendpoint.h"
#include "core/account/sessionmanager.h"
#include "core/tasks/taskmanager.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>

QString LocalApiRuntimeInfo::baseUrl() const
{
    return baseUrlFor(host, port);
}

QString LocalApiRuntimeInfo::baseUrlFor(const QString &host, qint32 port)
{
    if (host.isEmpty() || port <= 0)
        return {};
    // Without brackets the colons of an IPv6 address run into the port's.
    const bool bracket = host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['));
    return bracket ? QStringLiteral("http://[%1]:%2").arg(host).arg(port)
                   : QStringLiteral("http://%1:%2").arg(host).arg(port);
}

QJsonObject LocalApiRuntimeInfo::toJson() const
{
    return QJsonObject{
        {QStringLiteral("enabled"), enabled},
        {QStringLiteral("listening"), listening},
        {QStringLiteral("token_required"), tokenRequired},
        {QStringLiteral("host"), host},
        {QStringLiteral("port"), port},
        {QStringLiteral("base_url"), baseUrl()},
    };
}

QJsonObject LocalRuntimeStatus::toJson() const
{
    return QJsonObject{
        {QStringLiteral("name"), name},
        {QStringLiteral("version"), version},
        {QStringLiteral("mode"), mode},
        {QStringLiteral("local_api"), localApi.toJson()},
        {QStringLiteral("auth"), QJsonObject{{QStringLiteral("signed_in"), signedIn}}},
        {QStringLiteral("cloud_api"), QJsonObject{{QStringLiteral("base_url"), cloudApiBaseUrl}}},
        {QStringLiteral("workspace"), workspace},
        {QStringLiteral("tasks"), tasks},
        {QStringLiteral("tools"), tools},
        {QStringLiteral("ai"), ai},
        {QStringLiteral("events"),
         QJsonObject{
             {QStringLiteral("latest_seq"), latestSeq},
             {QStringLiteral("polling"), QStringLiteral("GET /v1/events")},
             {QStringLiteral("websocket"), websocketAvailable},
             {QStringLiteral("websocket_path"), websocketPath},
             {QStringLiteral("websocket_clients"), websocketClients},
         }},
    };
}

ServiceCore::ServiceCore(AppSettings *settings, SessionManager *session, LocalApiEndpoint *localApi, EventBus *bus,
                         TaskManager *tasks, WorkspaceService *workspace, PermissionEngine *permissions,
                         ToolRegistry *tools, TerminalSessionService *terminals, GitService *git, LspManager *lsp,
                         QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_session(session)
    , m_localApi(localApi)
    , m_bus(bus)
    , m_tasks(tasks)
    , m_workspace(workspace)
    , m_permissions(permissions)
    , m_tools(tools)
    , m_terminals(terminals)
    , m_git(git)
    , m_lsp(lsp)
{
}

void ServiceCore::setRuntimeMode(const QString &mode)
{
    const QString word = mode.trimmed().toLower();
    if (word == QLatin1String("headless") || word == QLatin1String("host"))
        m_runtimeMode = word;
    else
        m_runtimeMode = QStringLiteral("ui");
}

LocalRuntimeStatus ServiceCore::status() const
{
    LocalRuntimeStatus s;
    s.version = QCoreApplication::applicationVersion();
    s.mode = m_runtimeMode;
    s.signedIn = m_session && m_session->isLoggedIn();
    if (m_settings)
        s.cloudApiBaseUrl = m_settings->apiBaseUrl();
    if (m_tasks)
        s.tasks = m_tasks->stats().toJson();
    if (m_workspace)
        s.workspace = m_workspace->toJson();
    if (m_tools)
        s.tools = m_tools->catalogJson();
    if (m_settings)
        s.ai = m_settings->aiConfigJson(false);
    if (m_bus)
        s.latestSeq = m_bus->latestSeq();

    const bool listening = m_localApi && m_localApi->isListening();
    s.websocketAvailable = listening;
    s.websocketClients = m_localApi ? m_localApi->websocketClientCount() : 0;
    s.localApi.listening = listening;
    s.localApi.enabled = (m_settings && m_settings->localApiEnabled()) || listening;
    s.localApi.host = listening ? m_localApi->host() : (m_settings ? m_settings->localApiHost() : QString());
    s.localApi.port = listening ? qint32(m_localApi->port()) : (m_settings ? m_settings->localApiPort() : 0);
    s.localApi.tokenRequired = m_localApi && m_localApi->requiresConnectionToken();
    return s;
}
