#include "core/services/servicecore.h"

#include "core/tools/toolregistry.h"

#include "core/app/asyncwork.h"
#include "core/settings/appsettings.h"
#include "core/settings/securestore.h"
#include "core/events/eventbus.h"
#include "core/services/localapiendpoint.h"
#include "core/account/sessionmanager.h"
#include "core/tasks/taskmanager.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QThread>

#ifdef Q_OS_UNIX
#include <sys/stat.h>

#include <cerrno>
#endif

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
    if (!m_settings)
        return;
    // Direct: a setter on another thread must not leave the old document in
    // use until this thread's event loop comes round.
    const auto moved = [this] { m_settingsRevision.fetch_add(1, std::memory_order_acq_rel); };
    connect(m_settings, &AppSettings::aiSettingsChanged, this, moved, Qt::DirectConnection);
    connect(m_settings, &AppSettings::sessionChanged, this, moved, Qt::DirectConnection);
    connect(m_settings, &AppSettings::apiBaseUrlChanged, this, moved, Qt::DirectConnection);
    connect(m_settings, &AppSettings::customApiBaseUrlEnabledChanged, this, moved, Qt::DirectConnection);
    connect(m_settings, &AppSettings::preferenceChanged, this, moved, Qt::DirectConnection);
    // Direct as well: the local API's own store answers with the new document.
    connect(m_settings, &AppSettings::providerKeyStored, this, &ServiceCore::noteProviderKey, Qt::DirectConnection);
    readProviderKeys();
}

void ServiceCore::setRuntimeMode(const QString &mode)
{
    const QString word = mode.trimmed().toLower();
    if (word == QLatin1String("headless") || word == QLatin1String("host"))
        m_runtimeMode = word;
    else
        m_runtimeMode = QStringLiteral("ui");
}

ServiceCore::Catalogue ServiceCore::catalogue() const
{
    if (!m_tools)
        return {};
    // The generation is read before the catalogue is built: a change in
    // between leaves a newer catalogue under an older number, built again
    // on the next call, never an older one under the newer number.
    const quint64 generation = m_tools->generation();
    {
        QMutexLocker lock(&m_cacheMutex);
        if (m_catalogue.valid && m_catalogue.generation == generation)
            return m_catalogue;
    }
    Catalogue fresh;
    fresh.generation = generation;
    fresh.valid = true;
    fresh.json = m_tools->catalogJson();
    fresh.bytes = QJsonDocument(fresh.json).toJson(QJsonDocument::Compact);
    QMutexLocker lock(&m_cacheMutex);
    m_catalogue = fresh;
    return fresh;
}

ServiceCore::SecretsStamp ServiceCore::secretsStamp()
{
    // Secrets are stored by renaming a new file into their folder and removed
    // by unlinking it, so any change moves the folder's times; another
    // process may do either without a signal here. Time stamps are coarse:
    // a change within a second of the check may share them and is not trusted.
    SecretsStamp stamp;
#ifdef Q_OS_UNIX
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    struct stat st;
    if (::stat(QFile::encodeName(SecureStore::folder()).constData(), &st) != 0) {
        // Absent: making it is a change of the stamp.
        stamp.settled = errno == ENOENT;
        return stamp;
    }
    stamp.exists = true;
    stamp.device = quint64(st.st_dev);
    stamp.inode = quint64(st.st_ino);
    stamp.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stamp.settled = nowMs - qMax(stamp.modifiedNs, stamp.changedNs) / 1000000 > 1000;
#endif
    return stamp;
}

bool ServiceCore::signedIn() const
{
    return m_session && m_session->hasAccessToken();
}

bool ServiceCore::providerKeysLoaded() const
{
    QMutexLocker lock(&m_cacheMutex);
    return m_keys.loaded;
}

void ServiceCore::noteProviderKey(const QString &provider, bool present)
{
    {
        QMutexLocker lock(&m_cacheMutex);
        ++m_keys.serial;
        if (provider == QLatin1String("openai"))
            m_keys.keys.openAi = present;
        else if (provider == QLatin1String("anthropic"))
            m_keys.keys.anthropic = present;
        else if (provider == QLatin1String("google"))
            m_keys.keys.google = present;
    }
    m_settingsRevision.fetch_add(1, std::memory_order_acq_rel);
}

void ServiceCore::readProviderKeys() const
{
    auto *self = const_cast<ServiceCore *>(this);
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(self, [self] { self->readProviderKeys(); }, Qt::QueuedConnection);
        return;
    }
    quint64 serial = 0;
    {
        QMutexLocker lock(&m_cacheMutex);
        if (m_keys.reading)
            return;
        m_keys.reading = true;
        serial = m_keys.serial;
    }
    // The stamp is taken before the read: a change during it is seen by the next request.
    AsyncWork::run<std::pair<SecretsStamp, AppSettings::ProviderKeys>>(
        self, [] { return std::make_pair(secretsStamp(), AppSettings::storedProviderKeys()); },
        [self, serial](const std::pair<SecretsStamp, AppSettings::ProviderKeys> &read) {
            bool again = false;
            {
                QMutexLocker lock(&self->m_cacheMutex);
                self->m_keys.reading = false;
                // A store made here meanwhile may not be in what was read.
                again = self->m_keys.serial != serial;
                if (!again) {
                    self->m_keys.keys = read.second;
                    self->m_keys.readAt = read.first;
                    self->m_keys.loaded = true;
                }
            }
            self->m_settingsRevision.fetch_add(1, std::memory_order_acq_rel);
            if (again)
                self->readProviderKeys();
        });
}

AppSettings::ProviderKeys ServiceCore::providerKeys() const
{
    // Another process (or a file put in place) changes the secret store by
    // renaming into or unlinking from its folder.
    const SecretsStamp now = secretsStamp();
    bool stale = false;
    AppSettings::ProviderKeys keys;
    {
        QMutexLocker lock(&m_cacheMutex);
        keys = m_keys.keys;
        stale = m_keys.loaded && (!m_keys.readAt.settled || !m_keys.readAt.sameAs(now));
    }
    if (stale)
        readProviderKeys();
    return keys;
}

QJsonObject ServiceCore::aiConfig() const
{
    return m_settings ? m_settings->aiConfigJson(providerKeys(), signedIn()) : QJsonObject();
}

QByteArray ServiceCore::aiDocument() const
{
    if (!m_settings)
        return QByteArrayLiteral("{}");
    // All read before the document is built, as for the catalogue.
    const quint64 revision = m_settingsRevision.load(std::memory_order_acquire);
    const AppSettings::ProviderKeys keys = providerKeys();
    const bool session = signedIn();
    {
        QMutexLocker lock(&m_cacheMutex);
        if (m_ai.valid && m_ai.revision == revision && m_ai.keys == keys && m_ai.signedIn == session)
            return m_ai.bytes;
    }
    AiDocument fresh;
    fresh.valid = true;
    fresh.revision = revision;
    fresh.keys = keys;
    fresh.signedIn = session;
    fresh.bytes = QJsonDocument(m_settings->aiConfigJson(keys, session)).toJson(QJsonDocument::Compact);
    QMutexLocker lock(&m_cacheMutex);
    m_ai = fresh;
    return fresh.bytes;
}

LocalRuntimeStatus ServiceCore::status() const
{
    return snapshot(true);
}

QByteArray ServiceCore::statusJson() const
{
    // The rest of the document is small, but writing JSON costs more than
    // comparing the values it is written from.
    const LocalRuntimeStatus s = snapshot(false);
    QByteArray head;
    {
        QMutexLocker lock(&m_cacheMutex);
        if (m_head.valid && m_head.status == s)
            head = m_head.bytes;
    }
    if (head.isEmpty()) {
        QJsonObject object = s.toJson();
        object.remove(QStringLiteral("ai"));
        object.remove(QStringLiteral("tools"));
        head = QJsonDocument(object).toJson(QJsonDocument::Compact);
        head.chop(1);
        QMutexLocker lock(&m_cacheMutex);
        m_head = StatusHead{true, s, head};
    }
    const QByteArray ai = aiDocument();
    const QByteArray tools = m_tools ? catalogue().bytes : QByteArrayLiteral("[]");
    // Joining the parts copies the whole catalogue: shared with the last
    // answer while no part was built again.
    {
        QMutexLocker lock(&m_cacheMutex);
        if (!m_document.bytes.isEmpty() && m_document.head.isSharedWith(head) && m_document.ai.isSharedWith(ai)
            && m_document.tools.isSharedWith(tools))
            return m_document.bytes;
    }
    QByteArray out;
    out.reserve(head.size() + ai.size() + tools.size() + 20);
    out.append(head).append(",\"ai\":").append(ai).append(",\"tools\":").append(tools).append('}');
    QMutexLocker lock(&m_cacheMutex);
    m_document = StatusDocument{head, ai, tools, out};
    return out;
}

LocalRuntimeStatus ServiceCore::snapshot(bool full) const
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
    if (m_tools && full)
        s.tools = catalogue().json;
    if (m_settings && full)
        s.ai = m_settings->aiConfigJson(AppSettings::storedProviderKeys(), signedIn());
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
