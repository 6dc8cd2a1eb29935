#pragma once

#include "core/agent/agentengine.h"
#include "core/chat/agentsessionservice.h"
#include "core/account/apiclient.h"
#include "core/settings/appsettings.h"
#include "core/events/eventbus.h"
#include "core/git/gitservice.h"
#include "core/hooks/hooksservice.h"
#include "core/index/codebaseindex.h"
#include "core/index/retrievalengine.h"
#include "core/localapi/localapiserver.h"
#include "core/mcp/mcpmanager.h"
#include "core/lsp/lspmanager.h"
#include "core/lsp/lspsymbolsource.h"
#include "core/permissions/permissionengine.h"
#include "core/services/servicecore.h"
#include "core/tasks/taskmanager.h"
#include "core/shell/shellsessionservice.h"
#include "core/shell/terminalexecutor.h"
#include "core/ssh/sshfsmountservice.h"
#include "core/ssh/sshportforwardservice.h"
#include "core/ssh/sshremotefolderservice.h"
#include "core/ssh/sshsessionservice.h"
#include "core/ssh/sshtunnelservice.h"
#include "core/terminal/terminalsessionservice.h"
#include "core/tools/toolregistry.h"
#include "core/account/entitlementstore.h"
#include "core/account/sessionmanager.h"
#include "core/app/windowlaunch.h"
#include "core/workspace/fileoperationsservice.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"
#include "ui/theme/thememanager.h"
#include "ui/theme/localemanager.h"
#include "core/account/preferencessync.h"
#include "core/account/productnotificationstore.h"
#include "ui/chrome/notificationhub.h"
#include "core/update/updateservice.h"
#include "ui/window/uiservices.h"

#include <QApplication>
#include <QString>

class CrashReporter;

// The application object: owns every long-lived service as a direct member.
// Declaration order is construction order; destruction runs in reverse, so a
// service may use any service declared above it until its own destructor ends.
class VorlexApp final : public QApplication {
    Q_OBJECT
public:
    VorlexApp(int &argc, char **argv);
    ~VorlexApp() override;

    [[nodiscard]] static VorlexApp *instance();
    // The organisation and application names, display name and version.
    // Set before any thread starts: Qt's setters are not thread-safe, and
    // services take their folders by these names as they are built.
    static void setProcessIdentity();

    [[nodiscard]] AppSettings *settings() { return &m_settings; }
    [[nodiscard]] ThemeManager *themeManager() { return &m_themeManager; }
    [[nodiscard]] LocaleManager *localeManager() { return &m_localeManager; }
    [[nodiscard]] ApiClient *apiClient() { return &m_apiClient; }
    [[nodiscard]] SessionManager *sessionManager() { return &m_sessionManager; }
    [[nodiscard]] EntitlementStore *entitlements() { return &m_entitlements; }
    [[nodiscard]] EventBus *eventBus() { return &m_eventBus; }
    [[nodiscard]] PermissionEngine *permissionEngine() { return &m_permissionEngine; }
    [[nodiscard]] WorkspaceService *workspaceService() { return &m_workspaceService; }
    [[nodiscard]] FileOperationsService *fileOperations() { return &m_fileOperations; }
    [[nodiscard]] PendingWritesStore *pendingWrites() { return &m_pendingWrites; }
    [[nodiscard]] GitService *gitService() { return &m_gitService; }
    [[nodiscard]] LspManager *lspManager() { return &m_lspManager; }
    [[nodiscard]] McpManager *mcpManager() { return &m_mcpManager; }
    [[nodiscard]] HooksService *hooksService() { return &m_hooksService; }
    [[nodiscard]] CodebaseIndex *codebaseIndex() { return &m_codebaseIndex; }
    [[nodiscard]] RetrievalEngine *retrievalEngine() { return &m_retrievalEngine; }
    [[nodiscard]] TerminalExecutor *terminalExecutor() { return &m_terminalExecutor; }
    [[nodiscard]] TerminalSessionService *terminalSessions() { return &m_terminalSessions; }
    [[nodiscard]] SshSessionService *sshSessions() { return &m_sshSessions; }
    [[nodiscard]] SshTunnelService *sshTunnels() { return &m_sshTunnels; }
    [[nodiscard]] SshPortForwardService *sshPortForwards() { return &m_sshPortForwards; }
    [[nodiscard]] SshFsMountService *sshFsMounts() { return &m_sshFsMounts; }
    [[nodiscard]] SshRemoteFolderService *sshRemoteFolders() { return &m_sshRemoteFolders; }
    [[nodiscard]] bool preferRemoteFolderUi() const
    {
        return m_sshSessions.isConnected() || m_sshRemoteFolders.isRemoteOpen();
    }
    [[nodiscard]] ShellSessionService *shellSessions() { return &m_shellSessions; }
    [[nodiscard]] ToolRegistry *toolRegistry() { return &m_toolRegistry; }
    [[nodiscard]] TaskManager *taskManager() { return &m_taskManager; }
    [[nodiscard]] AgentEngine *agentEngine() { return &m_agentEngine; }
    [[nodiscard]] AgentSessionService *agentSessions() { return &m_agentSessions; }
    [[nodiscard]] LocalApiServer *localApiServer() { return &m_localApiServer; }
    [[nodiscard]] ServiceCore *serviceCore() { return &m_serviceCore; }
    [[nodiscard]] CrashReporter *crashReporter() const { return m_crashReporter; }

    [[nodiscard]] PreferencesSync *preferencesSync() { return &m_preferencesSync; }
    [[nodiscard]] NotificationHub *notificationHub() { return &m_notificationHub; }
    [[nodiscard]] ProductNotificationStore *productNotifications() { return &m_productNotifications; }
    [[nodiscard]] UpdateService *updateService() { return &m_updateService; }
    // The pointers widgets are built over.
    [[nodiscard]] UiServices uiServices();

    [[nodiscard]] bool isHeadless() const { return m_headless; }
    [[nodiscard]] bool isHostMode() const { return m_hostMode; }
    void setHeadless(bool on);
    void setHostMode(bool on);
    void setConnectionToken(const QString &token);
    [[nodiscard]] QString connectionToken() const { return m_connectionToken; }
    void applyCliBindOverrides(const QString &host, int port);
    void forceLocalApiEnabled(bool on) { m_localApiForced = on; }
    // A one-shot headless command prints its answer and exits: it opens no
    // listener, whatever the settings say.
    void blockLocalApi(bool on) { m_localApiBlocked = on; }
    // A window starts the listener once its first frame is on screen:
    // bootstrap() then leaves it to startLocalApiIfEnabled().
    void deferLocalApiStart(bool on) { m_localApiDeferred = on; }

    void setWindowLaunch(const WindowLaunch &launch) { m_windowLaunch = launch; }
    [[nodiscard]] const WindowLaunch &windowLaunch() const { return m_windowLaunch; }

    void startLocalApiIfEnabled();
    void bootstrap();
    // The set-up the first frame does not wait for; at once in a run without a window.
    void finishStartup();

signals:
    void retranslateRequested();

private:
    void bindRuntimeObservability();
    void registerBuiltinTools();
    void bindRetrieval();

    bool m_headless = false;
    bool m_hostMode = false;
    bool m_localApiForced = false;
    bool m_localApiBlocked = false;
    bool m_localApiDeferred = false;
    WindowLaunch m_windowLaunch;
    QString m_connectionToken;
    QString m_cliBindHost;
    int m_cliBindPort = -1;

    // Member services, in construction order. Services of later areas are
    // inserted at their place in this order as they are built:
    // AppSettings, ThemeManager, LocaleManager, ApiClient, SessionManager,
    // EntitlementStore, EventBus, PermissionEngine, WorkspaceService,
    // FileOperationsService, PendingWritesStore, GitService, LspManager,
    // McpManager, HooksService, CodebaseIndex, RetrievalEngine,
    // TerminalExecutor, TerminalSessionService, SshSessionService,
    // SshTunnelService, SshPortForwardService, SshFsMountService, ToolRegistry,
    // SshRemoteFolderService, TaskManager, ShellSessionService, AgentEngine,
    // AgentSessionService, LocalApiServer, ServiceCore, PreferencesSync,
    // NotificationHub, ProductNotificationStore, UpdateService.
    AppSettings m_settings;
    ThemeManager m_themeManager;
    LocaleManager m_localeManager;
    ApiClient m_apiClient;
    SessionManager m_sessionManager;
    EntitlementStore m_entitlements;
    EventBus m_eventBus;
    PermissionEngine m_permissionEngine;
    WorkspaceService m_workspaceService;
    FileOperationsService m_fileOperations;
    PendingWritesStore m_pendingWrites;
    GitService m_gitService;
    LspManager m_lspManager;
    LspSymbolSource m_lspSymbols;
    McpManager m_mcpManager;
    HooksService m_hooksService;
    CodebaseIndex m_codebaseIndex;
    RetrievalEngine m_retrievalEngine;
    TerminalExecutor m_terminalExecutor;
    TerminalSessionService m_terminalSessions;
    SshSessionService m_sshSessions;
    SshTunnelService m_sshTunnels;
    SshPortForwardService m_sshPortForwards;
    SshFsMountService m_sshFsMounts;
    ToolRegistry m_toolRegistry;
    SshRemoteFolderService m_sshRemoteFolders;
    TaskManager m_taskManager;
    ShellSessionService m_shellSessions;
    AgentEngine m_agentEngine;
    AgentSessionService m_agentSessions;
    LocalApiServer m_localApiServer;
    ServiceCore m_serviceCore;

    PreferencesSync m_preferencesSync;
    NotificationHub m_notificationHub;
    ProductNotificationStore m_productNotifications;
    UpdateService m_updateService;

    CrashReporter *m_crashReporter = nullptr;
};
