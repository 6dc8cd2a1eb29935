/*
 * Opens a folder on an SSH host through a tunnel to the host's local API, then points the
 * workspace, terminals, git, language servers and tools at the tunnel's local end. The blocking
 * and the asynchronous open take the same path: check the request, settle the host, build the ssh
 * handle, get a tunnel, post the folder to the host and apply the answer. The answer yields the
 * client token that the endpoints carry from then on, kept beside the connection token it was
 * obtained with. When the tunnel's port changes, a retarget uses that pair to decide whether the
 * host must be asked again. A run counter, raised by successful opens, closes and retargets, lets
 * late retarget answers be dropped.
 */
#include "core/ssh/sshremotefolderservice.h"

#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/events/eventbus.h"
#include "core/git/gitservice.h"
#include "core/localapiclient/localapiclient.h"
#include "core/localapiclient/remoteeventbridge.h"
#include "core/localapiclient/remotefilebackend.h"
#include "core/lsp/lspmanager.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshhostplatform.h"
#include "core/ssh/sshsessionservice.h"
#include "core/ssh/sshtunnelservice.h"
#include "core/terminal/terminalsessionservice.h"

#include <QDir>

namespace {

// The folder as a local URI of the host: a plain path is read there as typed
// text and trimmed, while a folder's name may end in blanks.
QJsonObject hostOpenBody(const QString &path)
{
    // The ssh handle's path goes into a Local handle because the host sees the folder on its own
    // disk: for /srv/app the body carries the local URI of /srv/app, with no authority set.
    WorkspaceHandle folder;
    folder.scheme = WorkspaceScheme::Local;
    folder.path = path;
    // As a client of its own: the host's open folder, which other windows
    // may work in, stays where it is.
    return {{QStringLiteral("uri"), folder.uri()}, {QStringLiteral("client"), true}};
}

// The token this client's requests carry: the host's client token names its
// folder; a host without them shares the connection token's folder.
QString clientTokenOf(const LocalApiResponse &answer, const QString &connectionToken)
{
    // A missing or non-string client_token reads as an empty string here, so an older style of
    // answer and an empty token take the same fallback.
    const QString token = answer.json.value(QStringLiteral("client_token")).toString();
    return token.isEmpty() ? connectionToken : token;
}
// Requests and endpoints use the tunnel's end on this machine, so the address stays fixed and just
// the port varies.
const QString kLoopback = QStringLiteral("127.0.0.1");

// Sets just the code and message; ok, uri and root keep the defaults of the struct.
WorkspaceOpenResult failure(const QString &code, const QString &message)
{
    WorkspaceOpenResult result;
    result.code = code;
    result.message = message;
    return result;
}
}

// The services are stored as given and may be null: an open is refused without sessions, tunnels
// or workspace, while absent terminals, git or lsp are skipped. The event bridge is a child of
// this object and is deleted with it.
SshRemoteFolderService::SshRemoteFolderService(EventBus *bus, SshSessionService *sessions, SshTunnelService *tunnels,
                                               WorkspaceService *workspace, TerminalSessionService *terminals,
                                               GitService *git, LspManager *lsp, SshToolEndpoint tools,
                                               QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_sessions(sessions)
    , m_tunnels(tunnels)
    , m_workspace(workspace)
    , m_terminals(terminals)
    , m_git(git)
    , m_lsp(lsp)
    , m_tools(std::move(tools))
    , m_eventBridge(new RemoteEventBridge(bus, this))
{
    // Registered so that the result can travel as an argument of a queued signal connection.
    qRegisterMetaType<WorkspaceOpenResult>();
}

SshRemoteFolderService::~SshRemoteFolderService() = default;

// False for an open local folder too; closeRemote and retargetTunneledApi use this to leave such a
// workspace alone.
bool SshRemoteFolderService::isRemoteOpen() const
{
    return m_workspace && m_workspace->isOpen() && m_workspace->handle().isSsh();
}

QString SshRemoteFolderService::authorityFor(const SshHostConfig &host)
{
    return SshConfig::connectAuthority(host);
}

// Makes the path clean and absolute before it enters the URI: "srv//app/../web/" is cleaned to
// "srv/web" and becomes "/srv/web".
WorkspaceHandle SshRemoteFolderService::buildHandle(const SshHostConfig &host, const QString &remotePath)
{
    QString path = QDir::cleanPath(withoutLeadingBlanks(remotePath));
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    // Encoded before parsing, so a folder named "%41" or "50%" keeps its name.
    WorkspaceHandle draft;
    draft.scheme = WorkspaceScheme::Ssh;
    draft.authority = authorityFor(host);
    draft.path = path;
    // The default handle stands for a refusal; both opens test isValid() and report invalid_uri.
    if (draft.authority.trimmed().isEmpty())
        return {};
    // Going through uri() and parse() puts the path under the same parsing rules as a URI given to
    // openUri.
    return WorkspaceHandle::parse(draft.uri());
}

// Fields are named one by one, so a field added to SshHostConfig stays out of the events until it
// is added here.
QJsonObject SshRemoteFolderService::targetPayload(const SshHostConfig &host)
{
    return {{QStringLiteral("alias"), host.alias},
            {QStringLiteral("hostName"), host.hostName},
            {QStringLiteral("port"), host.port}};
}

void SshRemoteFolderService::publish(const QString &type, const QJsonObject &payload)
{
    // Events of this class leave through this one call, so stripSecrets sees each payload. Without
    // a bus they are dropped and the work goes on.
    if (m_bus)
        m_bus->publish(type, QString(), LocalApiClient::stripSecrets(payload));
}

SshHostConfig SshRemoteFolderService::resolveHost(const SshRemoteFolderRequest &request) const
{
    SshHostConfig host = request.hostConfig;
    // A config with either a host name or an alias is taken as it is; the target text is resolved
    // when both are blank.
    if (host.hostName.trimmed().isEmpty() && host.alias.trimmed().isEmpty())
        host = SshSessionService::resolveTarget(request.target);
    if (m_sessions && m_sessions->isConnected()) {
        const SshHostConfig current = m_sessions->currentHost();
        const QString target = request.target.trimmed();
        // Lets a short name stand for the connected host with its full settings. If the session's
        // alias is "dev", the target " dev " is trimmed, matches and yields the session's host; an
        // unrelated name keeps its own host unless the endpoints are the same. A blank target
        // means the connected host.
        if (SshConfig::sameEndpoint(current, host) || target.isEmpty() || target == SshConfig::endpointHost(current)
            || target == current.alias.trimmed() || target == SshConfig::connectAuthority(current))
            host = current;
    }
    return host;
}

// Blocks the caller through the tunnel's start and the host's answer. Refusals before the opening
// event publish nothing; after that event, each way out publishes either ready or error, so
// listeners can pair them.
WorkspaceOpenResult SshRemoteFolderService::open(const SshRemoteFolderRequest &request)
{
    if (!m_sessions || !m_tunnels || !m_workspace)
        return failure(QStringLiteral("unavailable"), tr("Remote folder services are not available"));
    if (request.remotePath.trimmed().isEmpty())
        return failure(QStringLiteral("invalid_path"), tr("Remote folder path is required"));
    if (request.remotePort == 0)
        return failure(QStringLiteral("invalid_port"), QStringLiteral("Host Local API --remote-port is required"));
    if (request.connectionToken.trimmed().isEmpty())
        return failure(QStringLiteral("token_required"), QStringLiteral("open requires --connection-token"));
    const SshHostConfig host = resolveHost(request);
    if (host.alias.trimmed().isEmpty() && host.hostName.trimmed().isEmpty())
        return failure(QStringLiteral("invalid_target"), QStringLiteral("SSH host is empty."));
    const WorkspaceHandle handle = buildHandle(host, request.remotePath);
    if (!handle.isValid())
        return failure(QStringLiteral("invalid_uri"), tr("Unable to build SSH workspace URI"));

    const QJsonObject payload = openingPayload(host, request, handle);
    publish(QStringLiteral("ssh.remote_folder.opening"), payload);
    // Captures by reference, which holds because it is called just inside this function. The
    // logged flag is false for a tunnel failure, which is then reported by the event and the
    // result alone.
    const auto failed = [&](const WorkspaceOpenResult &result, bool logged) {
        QJsonObject p = payload;
        p.insert(QStringLiteral("code"), result.code);
        p.insert(QStringLiteral("message"), result.message);
        publish(QStringLiteral("ssh.remote_folder.error"), p);
        if (logged)
            AppLog::instance()->error(QStringLiteral("Remote folder open failed: %1").arg(result.message));
        return result;
    };

    // A tunnel that served before this open stays when the folder is refused.
    const bool reused = reusesTunnel(host, request);
    // The reuse test has to come before this call. Asked afterwards, a new tunnel would match the
    // request as well and would be left open when the folder is refused.
    const SshTunnelHandshake tunnel = m_tunnels->open(host, request.remotePort, request.connectionToken,
                                                      request.localPort, request.acceptNewHostKey);
    if (!tunnel.ok)
        return failed(failure(tunnel.errorCode.isEmpty() ? QStringLiteral("tunnel_failed") : tunnel.errorCode,
                              tunnel.message),
                      false);

    // The port comes from the handshake and not from request.localPort, which is just what the
    // caller asked for. This request carries the connection token, as the client token is first
    // known from its answer.
    const LocalApiResponse answer =
        LocalApiClient::request(kLoopback, tunnel.localPort, request.connectionToken, "POST",
                                QStringLiteral("/v1/projects/open"), hostOpenBody(handle.path),
                                kHostRequestTimeoutMs);
    if (!answer.ok) {
        if (!reused)
            m_tunnels->closeTunnel();
        return failed(failure(answer.error.isEmpty() ? QStringLiteral("workspace_open_failed") : answer.error,
                              answer.message.isEmpty() ? tr("Host could not open the remote folder") : answer.message),
                      true);
    }
    const QString clientToken = clientTokenOf(answer, request.connectionToken);
    const WorkspaceOpenResult opened = applyOpenedFolder(handle, tunnel.localPort, clientToken);
    // Stored once the workspace has accepted the folder, so a refused open leaves the pair of the
    // folder before it in place. The two are set together, since retargetTunneledApi compares one
    // to trust the other.
    if (opened.ok) {
        m_clientToken = clientToken;
        m_clientTokenOf = request.connectionToken;
    }
    if (!opened.ok) {
        if (!reused)
            m_tunnels->closeTunnel();
        return failed(opened, true);
    }
    QJsonObject ready = payload;
    // Inserting an existing key replaces its value, so the uri that was asked for gives way to the
    // one the workspace reports.
    ready.insert(QStringLiteral("localPort"), tunnel.localPort);
    ready.insert(QStringLiteral("uri"), opened.uri);
    ready.insert(QStringLiteral("root"), opened.root);
    publish(QStringLiteral("ssh.remote_folder.ready"), ready);
    AppLog::instance()->info(QStringLiteral("Remote SSH folder opened: %1").arg(opened.uri));
    return opened;
}

// Expects m_tunnels to be set, which both opens check first. Host, remote port and connection
// token of the running tunnel are all compared with the request.
bool SshRemoteFolderService::reusesTunnel(const SshHostConfig &host, const SshRemoteFolderRequest &request) const
{
    return m_tunnels->isOpen()
        && SshTunnelService::canReuse(m_tunnels->currentHost(), m_tunnels->remotePort(), m_tunnels->connectionToken(),
                                      host, request.remotePort, request.connectionToken);
}

QJsonObject SshRemoteFolderService::openingPayload(const SshHostConfig &host, const SshRemoteFolderRequest &request,
                                                   const WorkspaceHandle &handle) const
{
    QJsonObject payload = targetPayload(host);
    payload.insert(QStringLiteral("remotePort"), request.remotePort);
    payload.insert(QStringLiteral("path"), handle.path);
    payload.insert(QStringLiteral("uri"), handle.uri());
    return payload;
}

// Does the steps of open without waiting for the tunnel or the host, and reports through
// openFinished. Refusals emit that signal before this function returns, so a caller must connect
// to it before calling.
void SshRemoteFolderService::openAsync(const SshRemoteFolderRequest &request)
{
    const auto refuse = [this](const QString &code, const QString &message) {
        emit openFinished(failure(code, message));
    };
    // Comes first and leaves the flag alone, as it belongs to the open that is still running.
    if (m_openInProgress)
        return refuse(QStringLiteral("busy"), tr("A remote folder is already opening."));
    if (!m_sessions || !m_tunnels || !m_workspace)
        return refuse(QStringLiteral("unavailable"), tr("Remote folder services are not available"));
    if (request.remotePath.trimmed().isEmpty())
        return refuse(QStringLiteral("invalid_path"), tr("Remote folder path is required"));
    if (request.remotePort == 0 || request.connectionToken.trimmed().isEmpty())
        return refuse(QStringLiteral("token_required"), QStringLiteral("open requires --connection-token"));
    const SshHostConfig host = resolveHost(request);
    const WorkspaceHandle handle = buildHandle(host, request.remotePath);
    if (!handle.isValid())
        return refuse(QStringLiteral("invalid_uri"), tr("Unable to build SSH workspace URI"));
    const QJsonObject payload = openingPayload(host, request, handle);
    publish(QStringLiteral("ssh.remote_folder.opening"), payload);
    // Set after the last early refusal. From here each path has to end in finish, which is where
    // the flag is cleared; a path that skipped it would leave later calls refused as busy.
    m_openInProgress = true;
    const bool reused = reusesTunnel(host, request);
    // Captures by value because it runs after openAsync has returned. The flag is cleared before
    // openFinished is emitted, so a slot may start the next open straight away.
    const auto finish = [this, payload](const WorkspaceOpenResult &result) {
        m_openInProgress = false;
        QJsonObject p = payload;
        if (result.ok) {
            p.insert(QStringLiteral("uri"), result.uri);
            p.insert(QStringLiteral("root"), result.root);
            p.insert(QStringLiteral("localPort"), m_tunnels->localPort());
            publish(QStringLiteral("ssh.remote_folder.ready"), p);
        } else {
            p.insert(QStringLiteral("code"), result.code);
            p.insert(QStringLiteral("message"), result.message);
            publish(QStringLiteral("ssh.remote_folder.error"), p);
        }
        emit openFinished(result);
    };
    // Holds copies of the request and handle, since the tunnel's answer may come when the locals
    // of openAsync are gone.
    const auto continueWith = [this, request, handle, reused, finish](const SshTunnelHandshake &tunnel) {
        if (!tunnel.ok) {
            finish(failure(tunnel.errorCode.isEmpty() ? QStringLiteral("tunnel_failed") : tunnel.errorCode,
                           tunnel.message));
            return;
        }
        const quint16 port = tunnel.localPort;
        const QString token = request.connectionToken;
        const QString path = handle.path;
        // The first function does the blocking request and gets copies of port, token and path,
        // not this object. The second touches the members and the other services once the answer
        // is there.
        AsyncWork::run<LocalApiResponse>(
            this,
            [port, token, path] {
                return LocalApiClient::request(kLoopback, port, token, "POST", QStringLiteral("/v1/projects/open"),
                                               hostOpenBody(path), kHostRequestTimeoutMs);
            },
            [this, handle, port, token, reused, finish](const LocalApiResponse &answer) {
                if (!answer.ok) {
                    if (!reused)
                        m_tunnels->closeTunnel();
                    const WorkspaceOpenResult refused = failure(
                        answer.error.isEmpty() ? QStringLiteral("workspace_open_failed") : answer.error,
                        answer.message.isEmpty() ? tr("Host could not open the remote folder") : answer.message);
                    AppLog::instance()->error(QStringLiteral("Remote folder open failed: %1").arg(refused.message));
                    finish(refused);
                    return;
                }
                const QString clientToken = clientTokenOf(answer, token);
                const WorkspaceOpenResult opened = applyOpenedFolder(handle, port, clientToken);
                // As in open, the token pair changes just for an accepted folder.
                if (opened.ok) {
                    m_clientToken = clientToken;
                    m_clientTokenOf = token;
                }
                if (!opened.ok && !reused)
                    m_tunnels->closeTunnel();
                if (opened.ok)
                    AppLog::instance()->info(QStringLiteral("Remote SSH folder opened: %1").arg(opened.uri));
                finish(opened);
            });
    };
    // A running tunnel has no answer to wait for, so a handshake is filled in from its state and
    // the steps continue at once.
    if (reused) {
        SshTunnelHandshake running;
        running.ok = true;
        running.localPort = m_tunnels->localPort();
        running.remotePort = request.remotePort;
        continueWith(running);
        return;
    }
    // Made before the tunnel's open so an answer given during it is not lost.
    connect(m_tunnels, &SshTunnelService::openFinished, this, continueWith, Qt::SingleShotConnection);
    // The connection above ends after one signal, so the answer for a later tunnel does not run
    // this folder's steps again.
    m_tunnels->openAsync(host, request.remotePort, request.connectionToken, request.localPort,
                         request.acceptNewHostKey);
}

// Splits the URI into a request and takes the blocking path. The authority becomes the target
// text, and hostConfig stays at its default so that resolveHost works from that text: authority
// "dev" with path "/srv/app" asks for that folder on the host "dev".
WorkspaceOpenResult SshRemoteFolderService::openUri(const QString &uri, quint16 remotePort,
                                                    const QString &connectionToken, quint16 localPort,
                                                    bool acceptNewHostKey)
{
    QString code;
    QString message;
    const WorkspaceHandle handle = WorkspaceHandle::parse(uri, &code, &message);
    // Covers a URI that did not parse and one that parsed with another scheme. The fallback texts
    // serve when the parser gave no code or message of its own.
    if (!handle.isSsh())
        return failure(code.isEmpty() ? QStringLiteral("invalid_uri") : code,
                       message.isEmpty() ? QStringLiteral("SSH workspace URI is required") : message);
    SshRemoteFolderRequest request;
    request.target = handle.authority;
    request.remotePath = handle.path;
    request.remotePort = remotePort;
    request.connectionToken = connectionToken;
    request.localPort = localPort;
    request.acceptNewHostKey = acceptNewHostKey;
    return open(request);
}

WorkspaceOpenResult SshRemoteFolderService::applyOpenedFolder(const WorkspaceHandle &handle, quint16 localPort,
                                                              const QString &token)
{
    // Handed to openSsh and not touched or deleted here afterwards, whether the folder is accepted
    // or not.
    auto *backend = new RemoteFileBackend(kLoopback, localPort, token);
    const WorkspaceOpenResult result = m_workspace->openSsh(handle, backend);
    if (result.ok) {
        // A retarget still asking for the folder that was open before is stale.
        ++m_retargetRun;
        // Binding waits for the workspace's consent, so a refused folder leaves the services on
        // the endpoints they had. The event bridge comes after openSsh because it looks up the
        // workspace's current file backend.
        bindRemoteEndpoints(localPort, token);
        startEventBridge(localPort, token);
    }
    return result;
}

// Gives all consumers the same address, port and token, so that they act on the host as one
// client. A consumer added here also needs its clearing step in closeRemote.
void SshRemoteFolderService::bindRemoteEndpoints(quint16 localPort, const QString &token)
{
    if (m_terminals)
        m_terminals->setRemoteEndpoint(kLoopback, localPort, token);
    if (m_git)
        m_git->setRemoteEndpoint(kLoopback, localPort, token);
    if (m_lsp)
        m_lsp->setRemoteEndpoint(kLoopback, localPort, token);
    if (m_tools.set)
        m_tools.set(kLoopback, localPort, token);
    if (m_workspace) {
        m_workspace->setTunneledApiEndpoint(kLoopback, localPort, token);
        bindAgentEnvironment();
    }
}

// Describes the machine where the agent's commands run, using what the SSH session learned about
// the host. Each bind calls it, so a retarget refreshes the values too.
void SshRemoteFolderService::bindAgentEnvironment()
{
    if (!m_workspace || !m_sessions)
        return;
    const SshHostPlatform::Kind platform = m_sessions->remotePlatform();
    const QString shell = m_sessions->lastRemoteShell();
    // The shell reported by the session wins; a name derived from the platform is used when it
    // reported none.
    m_workspace->setAgentExecutionEnvironment(
        SshHostPlatform::agentOsVersion(platform, m_sessions->lastUname()),
        shell.isEmpty() ? SshHostPlatform::agentShellName(platform, QString()) : shell);
}

void SshRemoteFolderService::startEventBridge(quint16 localPort, const QString &token)
{
    if (!m_eventBridge || localPort == 0)
        return;
    if (m_workspace) {
        // The cast gives null for a backend of another kind, which is then left out. The backend
        // follows the bridge before the bridge starts, so it is already listening when the first
        // event comes in.
        if (auto *remote = qobject_cast<RemoteFileBackend *>(m_workspace->fileBackend()))
            remote->followEvents(m_eventBridge);
    }
    m_eventBridge->start(kLoopback, localPort, token);
}

// Can be called with no remote folder open: tokens, endpoints, tunnel and bridge are still reset,
// while the workspace is left as it is and no event or log line is produced.
void SshRemoteFolderService::closeRemote()
{
    // This and the event's payload are read first, because closing the workspace and the tunnel
    // below changes what they are read from.
    const bool wasOpen = isRemoteOpen();
    QJsonObject closed;
    if (m_tunnels) {
        closed = targetPayload(m_tunnels->currentHost());
        closed.insert(QStringLiteral("localPort"), m_tunnels->localPort());
    }
    if (wasOpen && m_workspace)
        m_workspace->close();
    m_clientToken.clear();
    m_clientTokenOf.clear();
    // Makes the answer of a retarget still under way stale, so it cannot bind the endpoints again
    // after they are cleared.
    ++m_retargetRun;
    if (m_terminals)
        m_terminals->clearRemoteEndpoint();
    if (m_git)
        m_git->clearRemoteEndpoint();
    if (m_lsp)
        m_lsp->clearRemoteEndpoint();
    if (m_tools.clear)
        m_tools.clear();
    if (m_workspace)
        m_workspace->clearTunneledApiEndpoint();
    // Closed after the consumers have been told to let go of its port.
    if (m_tunnels)
        m_tunnels->closeTunnel();
    if (m_eventBridge)
        m_eventBridge->stop();
    if (wasOpen) {
        publish(QStringLiteral("ssh.remote_folder.closed"), closed);
        AppLog::instance()->info(QStringLiteral("Remote SSH folder closed"));
    }
}

// True means the retarget was taken on, not that it worked; retargetFinished tells the outcome,
// and on the short path it is emitted before the return. False means that nothing was changed and
// no signal follows.
bool SshRemoteFolderService::retargetTunneledApi(quint16 localPort, const QString &connectionToken)
{
    if (!isRemoteOpen() || localPort == 0 || connectionToken.trimmed().isEmpty())
        return false;
    // Each retarget remembers its own number. With the counter at 4, a first call gets 5 and a
    // second 6; when the first answer arrives, 5 no longer equals 6 and it is dropped without a
    // signal.
    const quint64 run = ++m_retargetRun;
    // The same host run keeps this client's token; another run (a host that
    // another window started after this one's ended) is asked for this
    // client's folder first, off the GUI thread, so the client keeps its own
    // root there. Until it answers the endpoints stay on the lost host's
    // fenced port.
    if (connectionToken == m_clientTokenOf && !m_clientToken.isEmpty()) {
        bindRetargeted(localPort, m_clientToken);
        emit retargetFinished(true, QString());
        return true;
    }
    // Read here and copied into the work, so the request does not reach into the workspace from
    // another thread.
    const QString path = m_workspace ? m_workspace->handle().path : QString();
    AsyncWork::run<LocalApiResponse>(
        this,
        [localPort, connectionToken, path] {
            return LocalApiClient::request(kLoopback, localPort, connectionToken, "POST",
                                           QStringLiteral("/v1/projects/open"), hostOpenBody(path),
                                           kHostRequestTimeoutMs);
        },
        [this, run, localPort, connectionToken](const LocalApiResponse &answer) {
            // A later retarget or a close made this answer stale.
            if (run != m_retargetRun || !isRemoteOpen())
                return;
            if (!answer.ok) {
                // The connection token names the host's own folder, not this
                // client's: nothing is bound to it.
                const QString message =
                    answer.message.isEmpty() ? tr("Host could not open the remote folder") : answer.message;
                AppLog::instance()->error(QStringLiteral("Remote folder reopen failed: %1").arg(message));
                emit retargetFinished(false, message);
                return;
            }
            // Replaces the pair together, so the next retarget with the same connection token
            // takes the short path without asking the host.
            m_clientToken = clientTokenOf(answer, connectionToken);
            m_clientTokenOf = connectionToken;
            bindRetargeted(localPort, m_clientToken);
            emit retargetFinished(true, QString());
        });
    return true;
}

// Moves an open folder to a new port or token without closing it. The workspace keeps its file
// backend, which is given the new endpoint in place, and then the other consumers and the event
// bridge follow.
void SshRemoteFolderService::bindRetargeted(quint16 localPort, const QString &token)
{
    if (m_workspace) {
        if (auto *remote = qobject_cast<RemoteFileBackend *>(m_workspace->fileBackend()))
            remote->setEndpoint(kLoopback, localPort, token);
    }
    bindRemoteEndpoints(localPort, token);
    startEventBridge(localPort, token);
    // Without a tunnel service the event carries just the local port.
    QJsonObject payload = m_tunnels ? targetPayload(m_tunnels->currentHost()) : QJsonObject();
    payload.insert(QStringLiteral("localPort"), localPort);
    publish(QStringLiteral("ssh.remote_folder.retargeted"), payload);
}
