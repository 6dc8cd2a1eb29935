#pragma once

#include "core/app/workspacehandle.h"
#include "core/ssh/sshhostconfig.h"
#include "core/workspace/workspaceservice.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

class EventBus;
class GitService;
class LspManager;
class RemoteEventBridge;
class SshSessionService;
class SshTunnelService;
class TerminalSessionService;

struct SshRemoteFolderRequest {
    SshHostConfig hostConfig;
    QString target;
    QString remotePath;
    quint16 remotePort = 0;
    QString connectionToken;
    quint16 localPort = 0;
    bool acceptNewHostKey = false;
};

// Where the tools' remote endpoint is set: the tool registry sits above this
// area, so the application object hands in its two operations.
struct SshToolEndpoint {
    std::function<void(const QString &host, quint16 port, const QString &token)> set;
    std::function<void()> clear;
};

// A folder on a remote machine as the one open workspace: the tunnel to the
// agent host there, the host told to open the folder, and the workspace,
// terminals, git, language servers, tools and host events bound to the
// tunnel; all of it taken down again by closeRemote.
class SshRemoteFolderService final : public QObject {
    Q_OBJECT
public:
    SshRemoteFolderService(EventBus *bus, SshSessionService *sessions, SshTunnelService *tunnels,
                           WorkspaceService *workspace, TerminalSessionService *terminals, GitService *git,
                           LspManager *lsp, SshToolEndpoint tools, QObject *parent = nullptr);
    ~SshRemoteFolderService() override;

    // Returns at once; exactly one openFinished follows (maybe before it returns).
    void openAsync(const SshRemoteFolderRequest &request);
    // Blocking: tunnel, host request and the switch of the workspace.
    WorkspaceOpenResult open(const SshRemoteFolderRequest &request);
    WorkspaceOpenResult openUri(const QString &uri, quint16 remotePort, const QString &connectionToken,
                                quint16 localPort, bool acceptNewHostKey);
    void closeRemote();
    // Moves the open folder to another tunnel port or host run. Returns at
    // once; retargetFinished follows unless a later retarget or a close
    // comes first.
    bool retargetTunneledApi(quint16 localPort, const QString &connectionToken);

    [[nodiscard]] bool isRemoteOpen() const;
    [[nodiscard]] static QString authorityFor(const SshHostConfig &host);
    [[nodiscard]] static WorkspaceHandle buildHandle(const SshHostConfig &host, const QString &remotePath);
    [[nodiscard]] static QJsonObject targetPayload(const SshHostConfig &host);
    [[nodiscard]] RemoteEventBridge *eventBridge() const { return m_eventBridge; }

    static constexpr int kHostRequestTimeoutMs = 15000;

signals:
    void openFinished(const WorkspaceOpenResult &result);
    void retargetFinished(bool ok, const QString &message);

private:
    void publish(const QString &type, const QJsonObject &payload);
    [[nodiscard]] SshHostConfig resolveHost(const SshRemoteFolderRequest &request) const;
    WorkspaceOpenResult applyOpenedFolder(const WorkspaceHandle &handle, quint16 localPort, const QString &token);
    void bindRemoteEndpoints(quint16 localPort, const QString &token);
    void bindRetargeted(quint16 localPort, const QString &token);
    void bindAgentEnvironment();
    void startEventBridge(quint16 localPort, const QString &token);
    [[nodiscard]] bool reusesTunnel(const SshHostConfig &host, const SshRemoteFolderRequest &request) const;
    [[nodiscard]] QJsonObject openingPayload(const SshHostConfig &host, const SshRemoteFolderRequest &request,
                                             const WorkspaceHandle &handle) const;

    EventBus *m_bus = nullptr;
    SshSessionService *m_sessions = nullptr;
    SshTunnelService *m_tunnels = nullptr;
    WorkspaceService *m_workspace = nullptr;
    TerminalSessionService *m_terminals = nullptr;
    GitService *m_git = nullptr;
    LspManager *m_lsp = nullptr;
    SshToolEndpoint m_tools;
    RemoteEventBridge *m_eventBridge = nullptr;
    bool m_openInProgress = false;
    // The host's token for this client's folder, and the connection token
    // it was made with: a tunnel made again to the same host run keeps it.
    QString m_clientToken;
    QString m_clientTokenOf;
    quint64 m_retargetRun = 0;
};
