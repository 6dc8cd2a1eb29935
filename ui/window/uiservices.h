#pragma once

class AgentEngine;
class AgentSessionService;
class ApiClient;
class AppSettings;
class CodebaseIndex;
class EntitlementStore;
class EventBus;
class FileOperationsService;
class GitService;
class HooksService;
class LocalApiServer;
class LocaleManager;
class LspManager;
class McpManager;
class PendingWritesStore;
class PermissionEngine;
class ProductNotificationStore;
class RetrievalEngine;
class ServiceCore;
class SessionManager;
class SshFsMountService;
class SshPortForwardService;
class SshRemoteFolderService;
class SshSessionService;
class SshTunnelService;
class ShellSessionService;
class TaskManager;
class TerminalExecutor;
class TerminalSessionService;
class UpdateService;
class ThemeManager;
class ToolRegistry;
class WorkspaceService;
struct WindowLaunch;

// The services a widget may use, filled by the application object and handed
// down by the main window. Widgets never reach for the application object, so
// a test can build any widget over the services it needs and leave the rest
// null. Each widget documents which pointers it needs.
struct UiServices {
    AppSettings *settings = nullptr;
    ThemeManager *theme = nullptr;
    LocaleManager *locale = nullptr;
    ApiClient *apiClient = nullptr;
    SessionManager *session = nullptr;
    EventBus *eventBus = nullptr;
    PermissionEngine *permissions = nullptr;
    WorkspaceService *workspace = nullptr;
    FileOperationsService *fileOperations = nullptr;
    PendingWritesStore *pendingWrites = nullptr;
    GitService *git = nullptr;
    LspManager *lsp = nullptr;
    McpManager *mcp = nullptr;
    HooksService *hooks = nullptr;
    CodebaseIndex *codebaseIndex = nullptr;
    RetrievalEngine *retrieval = nullptr;
    TerminalExecutor *terminalExecutor = nullptr;
    TerminalSessionService *terminals = nullptr;
    ShellSessionService *shellSessions = nullptr;
    SshSessionService *sshSessions = nullptr;
    SshTunnelService *sshTunnels = nullptr;
    SshPortForwardService *sshPortForwards = nullptr;
    SshFsMountService *sshFsMounts = nullptr;
    SshRemoteFolderService *sshRemoteFolders = nullptr;
    ToolRegistry *tools = nullptr;
    TaskManager *tasks = nullptr;
    AgentEngine *agent = nullptr;
    AgentSessionService *agentSessions = nullptr;
    LocalApiServer *localApi = nullptr;
    ServiceCore *serviceCore = nullptr;

    // Product announcements.
    ProductNotificationStore *productNotifications = nullptr;
    EntitlementStore *entitlements = nullptr;
    UpdateService *update = nullptr;

    // This process's window launch options; read only.
    const WindowLaunch *windowLaunch = nullptr;
};
