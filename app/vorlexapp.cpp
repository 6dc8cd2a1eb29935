/*
 * Builds the application's long-lived services inside one object, wires them to one another and
 * starts them. Construction hands services pointers to ones built earlier; the constructor body
 * then closes the cycles with setters and connects the signals, above all workspaceChanged, which
 * refreshes MCP, hooks, retrieval and git state. Run mode, connection token and bind address are
 * set before bootstrap(), which restores the session, starts the listener unless it is deferred,
 * and restarts the language servers. Tools are registered later, through a loader given to the
 * registry. The destructor stops pooled work while the services still exist.
 */
#include "app/vorlexapp.h"

#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/checkpoints/agentcheckpointstore.h"
#include "core/app/startuptrace.h"
#include "core/context/idecontextstore.h"
#include "core/crash/crashreporter.h"
#include "core/localapi/hostauth.h"
#include "core/tools/lsp/lspdiagnosticstool.h"
#include "core/tools/lsp/lsppositiontools.h"
#include "core/tools/lsp/lspsymboltools.h"
#include "core/tools/search/searchtools.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/shell/terminalexecutetool.h"
#include "core/workspace/agentchangereview.h"
#include "core/tools/fs/fsedittools.h"
#include "core/tools/fs/fsrangetool.h"
#include "core/tools/fs/fsglobtool.h"
#include "core/tools/fs/fsstattool.h"
#include "core/tools/fs/fstools.h"
#include "core/tools/fs/fstreetool.h"
#include "core/tools/fs/fswriteatomictool.h"
#include "core/tools/computeruse/computerusetool.h"
#include "core/tools/git/gittools.h"

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QTimer>

namespace {
// True for the event types that bindRuntimeObservability() keeps out of the log. The match is on
// the whole name, so another type that starts with "agent." is still logged.
bool isAgentStreamType(const QString &type)
{
    // Built once, at the first call, and shared by later ones: the check runs for every published
    // event.
    static const QStringList dropped{
        QStringLiteral("agent.token"),         QStringLiteral("agent.thinking"),
        QStringLiteral("agent.heartbeat"),     QStringLiteral("agent.context_usage"),
        QStringLiteral("agent.tool_partial"),  QStringLiteral("agent.shell_stream"),
        QStringLiteral("agent.subagent_progress"),
    };
    return dropped.contains(type);
}

// Named before the services are built: some take their folders as they are
// built, and some start work on other threads at once (the provider-key read
// looks up its folder). Named only afterwards, they took the executable's
// name, and a name written then changed under a thread reading it.
int &identified(int &argc)
{
    // The base class's argument is evaluated before QApplication's constructor and before the
    // first member, which makes this the earliest point in the construction. The same reference is
    // handed back because Qt needs argc to stay valid as long as the application object lives.
    VorlexApp::setProcessIdentity();
    return argc;
}
}

// Static, and callable with no application object yet: identified() runs it before QApplication
// exists. The values are constants, so a second call writes what is already there.
void VorlexApp::setProcessIdentity()
{
    // Qt derives the default QSettings location and the per-application QStandardPaths folders
    // from these names. Changing one makes the program look in other folders and leaves the
    // existing data behind.
    QCoreApplication::setOrganizationName(QStringLiteral("Vorlex"));
    QCoreApplication::setOrganizationDomain(QStringLiteral(VORLEX_ORG_DOMAIN));
    QCoreApplication::setApplicationName(QStringLiteral("Vorlex"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Vorlex"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VORLEX_VERSION));
}

// The initialisers run in the header's declaration order, whatever the order written here. A
// service whose constructor uses a pointer at once needs that member declared above it; a
// dependency on a later member is set in the body below.
VorlexApp::VorlexApp(int &argc, char **argv)
    : QApplication(identified(argc), argv)
    , m_settings(this)
    , m_themeManager(&m_settings, this)
    , m_localeManager(&m_settings, this)
    , m_apiClient(&m_settings, this)
    , m_sessionManager(&m_settings, &m_apiClient, this)
    , m_entitlements(&m_settings, &m_apiClient, &m_sessionManager, this)
    , m_eventBus(this)
    , m_permissionEngine(&m_eventBus, this)
    , m_workspaceService(&m_eventBus, this)
    , m_fileOperations(&m_workspaceService, &m_eventBus, this)
    , m_pendingWrites(this)
    , m_gitService(&m_workspaceService, &m_eventBus, this)
    , m_lspManager(&m_workspaceService, this)
    , m_lspSymbols(&m_lspManager, this)
    , m_mcpManager(&m_workspaceService, this)
    , m_hooksService(&m_workspaceService, this)
    , m_codebaseIndex(&m_workspaceService, this)
    , m_retrievalEngine(this)
    , m_terminalExecutor(&m_eventBus, this)
    , m_terminalSessions(&m_eventBus, &m_workspaceService, this)
    , m_sshSessions(&m_eventBus, this)
    , m_sshTunnels(&m_eventBus, this)
    , m_sshPortForwards(&m_eventBus, this)
    , m_sshFsMounts(&m_eventBus, this)
    , m_toolRegistry(&m_permissionEngine, &m_eventBus, &m_workspaceService, this)
    , m_sshRemoteFolders(&m_eventBus, &m_sshSessions, &m_sshTunnels, &m_workspaceService, &m_terminalSessions,
                         &m_gitService, &m_lspManager,
                         SshToolEndpoint{[this](const QString &host, quint16 port, const QString &token) {
                                             // The registry is reached through two callbacks, so
                                             // the remote-folder service can point the tools at a
                                             // remote host and back again. The registry is
                                             // declared just before that service and is already
                                             // built when the callbacks are made.
                                             m_toolRegistry.setRemoteEndpoint(host, port, token);
                                         },
                                         [this] { m_toolRegistry.clearRemoteEndpoint(); }},
                         this)
    , m_taskManager(&m_eventBus, &m_permissionEngine, &m_workspaceService, &m_terminalExecutor, this)
    , m_shellSessions(&m_terminalExecutor, &m_taskManager, &m_eventBus, this)
    , m_agentEngine(&m_eventBus, &m_toolRegistry, &m_taskManager, &m_settings, &m_permissionEngine, this)
    , m_agentSessions(&m_eventBus, &m_taskManager, this)
    , m_localApiServer(this)
    , m_serviceCore(&m_settings, &m_sessionManager, &m_localApiServer, &m_eventBus, &m_taskManager,
                    &m_workspaceService, &m_permissionEngine, &m_toolRegistry, &m_terminalSessions, &m_gitService, &m_lspManager, this)
    , m_preferencesSync(&m_settings, &m_apiClient, &m_sessionManager, this)
    , m_notificationHub(&m_settings, &m_eventBus, this)
    , m_productNotifications(&m_settings, &m_apiClient, &m_sessionManager, &m_notificationHub, this)
    , m_updateService(&m_settings, &m_notificationHub, this)
{
    StartupTrace::mark("services built");
    // Again, unchanged: nothing is written while the services' threads run.
    setProcessIdentity();

    // The core takes the server's address in its constructor and the server needs the core, so
    // this half of the cycle can be closed only once both exist.
    m_localApiServer.setServiceCore(&m_serviceCore);
    // The window's conversations are no client's to act for.
    m_localApiServer.setConversationKnown(
        [this](const QString &id) { return m_agentSessions.store().conversation(id) != nullptr; });
    // Back in the foreground: a tunnel that dropped meanwhile is tried again at once.
    connect(this, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // The signal also reports the inactive, hidden and suspended states; those pass without a
        // retry.
        if (state == Qt::ApplicationActive)
            m_sshTunnels.retryIfNeeded();
    });
    // The user's forwards died with the connection; the tunnel's return
    // means the host is reachable again.
    connect(&m_sshTunnels, &SshTunnelService::reconnected, this, [this] {
        // Reconnecting the tunnel does not prove that the SSH session is still there. Without one
        // there is no current host to restore the forwards to, so nothing is done.
        if (m_sshSessions.isConnected())
            m_sshPortForwards.restore(m_sshSessions.currentHost(), m_sshSessions.acceptNewHostKey());
    });
    // Windows retranslate on every applied language.
    connect(&m_localeManager, &LocaleManager::languageApplied, this, &VorlexApp::retranslateRequested);
    // The last field, the written callback, starts empty and is filled in by the next statement,
    // before the set is bound.
    AgentChangeReview::Services review{&m_workspaceService, &m_pendingWrites, &m_eventBus, {}};
    // Passes a file change made through the review on to the checkpoint store, under the
    // conversation it belongs to. The callback captures this, so it must be unbound before the
    // application's members go; the destructor does that.
    review.written = [this](const QString &conversationId, const QString &absolutePath) {
        AgentCheckpointStore::instance()->noteChangeOnDisk(conversationId, &m_workspaceService, absolutePath);
    };
    AgentChangeReview::bind(review);
    m_hooksService.setApprovalStore(m_settings.store());
    m_toolRegistry.setHooksService(&m_hooksService);
    // Another cycle: the engine's constructor takes the task manager, which is therefore built
    // first and learns of the engine here.
    m_taskManager.setAgentEngine(&m_agentEngine);
    m_agentEngine.setWorkspace(&m_workspaceService);
    m_agentEngine.setMcpManager(&m_mcpManager);
    m_agentEngine.setHooksService(&m_hooksService);
    m_agentEngine.setGitService(&m_gitService);
    m_agentEngine.setConversationStore(&m_agentSessions.store());
    m_agentSessions.bindWorkspace(&m_workspaceService);
    m_agentEngine.setShellSessions(&m_shellSessions);
    // The engine is given callbacks rather than the session manager itself. The completion
    // function and the force flag are passed through unchanged, so the session manager alone
    // decides whether a refresh is needed.
    m_agentEngine.setEnsureFreshAccess([this](std::function<void(bool)> done, bool force) {
        m_sessionManager.ensureFreshAccess(done, force);
    });
    m_agentEngine.setAccessTokenCheck([this] { return m_sessionManager.hasAccessToken(); });
    // Both callbacks ask the session manager at the time of the call. After a sign-in, refresh or
    // sign-out the engine's next call therefore gets the current answer, not one taken at
    // start-up.
    m_agentEngine.setSessionTokenSource([this] { return m_sessionManager.accessToken(); },
                                        [this] { return m_sessionManager.hasRefreshToken(); });
    m_agentEngine.setSessionSerialSource([this] { return m_sessionManager.sessionSerial(); });
    connect(&m_sessionManager, &SessionManager::authStateChanged, &m_agentEngine, &AgentEngine::sessionChanged);
    // Nothing in the first frame calls a tool: the catalogue and the hooks
    // are set up after it, or at the first use of the registry if sooner.
    m_toolRegistry.setLoader([this] {
        registerBuiltinTools();
        m_hooksService.reload();
        StartupTrace::mark("tools and hooks set up");
    });
    m_mcpManager.setApprovalStore(m_settings.store());
    connect(&m_mcpManager, &McpManager::workspaceConfigsNeedApproval, this, [this](const QStringList &paths) {
        // Read when the signal arrives, not when it is connected: setHeadless() and setHostMode()
        // can run only after this constructor. With a window nothing is logged here.
        if (!m_headless)
            return;
        for (const QString &path : paths)
            AppLog::instance()->warn(QStringLiteral("workspace MCP servers not approved: %1").arg(path));
    });
    // The workspace root for the prompt is set at once, while the two reloads wait for the event
    // loop. They therefore run after the code that changed the workspace has returned, MCP first
    // and the hooks about 40 ms later.
    connect(&m_workspaceService, &WorkspaceService::workspaceChanged, this, [this] {
        QTimer::singleShot(0, this, [this] { m_mcpManager.reload(); });
        QTimer::singleShot(40, this, [this] { m_hooksService.reload(); });
        // Open-file paths in the prompt are shown relative to the workspace.
        IdeContextStore::instance()->setWorkspaceRoot(m_workspaceService.isOpen() ? m_workspaceService.root()
                                                                                  : QString());
    });
    // Connects a workspaceChanged handler of its own. Qt calls directly connected slots in
    // connection order, so the retrieval handler runs after the one above and before the git one
    // below.
    bindRetrieval();
    bindRuntimeObservability();

    QFont font = QApplication::font();
    if (font.pointSize() > 0)
        font.setPointSize(font.pointSize());
    font.setStyleHint(QFont::SansSerif, QFont::PreferDefault);
    QApplication::setFont(font);

    connect(&m_workspaceService, &WorkspaceService::workspaceChanged, this, [this] {
        // The checks read the workspace when the timer fires, not when the signal came. If folder
        // A is replaced by B within 220 ms, both pending timers see B. A .git that is a file, as
        // in a linked worktree, passes the existence test too.
        QTimer::singleShot(220, this, [this] {
            m_gitService.pruneWorktreesIfDue();
            // An SSH workspace's host seeds its own repository when it opens the folder.
            if (!m_workspaceService.handle().isSsh()
                && QFileInfo::exists(QDir(m_workspaceService.root()).filePath(QStringLiteral(".git"))))
                (void)m_gitService.ensureVorlexCacheGitignore();
        });
    });
    // A settings change goes through the same function as start-up, so one set of rules decides
    // whether the listener runs, and switching it off also stops a running one.
    connect(&m_settings, &AppSettings::localApiSettingsChanged, this, &VorlexApp::startLocalApiIfEnabled);
    // Two preferences alter how the theme is drawn and need it applied again. Without a window
    // there is nothing to redraw.
    connect(&m_settings, &AppSettings::preferenceChanged, this, [this](const QString &id) {
        if (!m_headless && (id == QLatin1String("font_smoothing") || id == QLatin1String("reduce_transparency")))
            m_themeManager.applyCurrentTheme();
    });
    connect(&m_localApiServer, &LocalApiServer::failed, this,
            [](const QString &message) { AppLog::instance()->error(message); });
}

VorlexApp::~VorlexApp()
{
    // The work pool's jobs use the services below (a search reads the
    // workspace and its index): they end before any of them goes, not when
    // the application object is left alone. A job that does not end in the
    // bound (a command an agent runs) is left to the services' own ends, as
    // before, so a quit never hangs on it.
    AsyncWork::stopAndWait(10000);
    // The bound set holds pointers to members and a callback on this object. Members are destroyed
    // after this body ends, so an empty set replaces it here, while they still exist.
    AgentChangeReview::bind({});
}

// Fills a plain set of addresses of this object's members. Nothing is owned or created, so calling
// it again gives the same pointers, and they hold only as long as the application object.
UiServices VorlexApp::uiServices()
{
    UiServices s;
    s.settings = &m_settings;
    s.theme = &m_themeManager;
    s.locale = &m_localeManager;
    s.apiClient = &m_apiClient;
    s.session = &m_sessionManager;
    s.eventBus = &m_eventBus;
    s.permissions = &m_permissionEngine;
    s.workspace = &m_workspaceService;
    s.fileOperations = &m_fileOperations;
    s.pendingWrites = &m_pendingWrites;
    s.git = &m_gitService;
    s.lsp = &m_lspManager;
    s.mcp = &m_mcpManager;
    s.hooks = &m_hooksService;
    s.codebaseIndex = &m_codebaseIndex;
    s.retrieval = &m_retrievalEngine;
    s.terminalExecutor = &m_terminalExecutor;
    s.terminals = &m_terminalSessions;
    s.shellSessions = &m_shellSessions;
    s.sshSessions = &m_sshSessions;
    s.sshTunnels = &m_sshTunnels;
    s.sshPortForwards = &m_sshPortForwards;
    s.sshFsMounts = &m_sshFsMounts;
    s.sshRemoteFolders = &m_sshRemoteFolders;
    s.tools = &m_toolRegistry;
    s.tasks = &m_taskManager;
    s.agent = &m_agentEngine;
    s.agentSessions = &m_agentSessions;
    s.localApi = &m_localApiServer;
    s.serviceCore = &m_serviceCore;

    s.productNotifications = &m_productNotifications;
    s.entitlements = &m_entitlements;
    s.update = &m_updateService;
    // Points at the member itself, so a later setWindowLaunch(), which assigns into that member,
    // is visible through a set handed out earlier.
    s.windowLaunch = &m_windowLaunch;
    return s;
}

VorlexApp *VorlexApp::instance()
{
    // Gives null when no application object exists or when it is of another class, as in a program
    // that creates a plain QApplication.
    return qobject_cast<VorlexApp *>(QCoreApplication::instance());
}

// The engine is built with nothing but a parent, so its index, symbol and git sources are set
// first, before a workspace is given to it or a rebuild is scheduled.
void VorlexApp::bindRetrieval()
{
    m_retrievalEngine.setCodebaseIndex(&m_codebaseIndex);
    m_retrievalEngine.setLspManager(&m_lspSymbols);
    m_retrievalEngine.setGitService(&m_gitService);
    m_workspaceService.setRetrievalEngine(&m_retrievalEngine);
    // The signal connected below reports later changes only; a workspace that is already open is
    // handled here.
    if (m_workspaceService.isOpen()) {
        m_retrievalEngine.setWorkspace(&m_workspaceService);
        m_retrievalEngine.scheduleRebuild();
    }
    connect(&m_workspaceService, &WorkspaceService::workspaceChanged, this, [this] {
        m_codebaseIndex.setWorkspace(&m_workspaceService);
        m_retrievalEngine.setWorkspace(&m_workspaceService);
        // The engine gets the new workspace at once, but the rebuild waits 450 ms, behind the 0,
        // 40 and 220 ms timers that the constructor starts for the same change.
        QTimer::singleShot(450, this, [this] { m_retrievalEngine.scheduleRebuild(); });
    });
}

void VorlexApp::bindRuntimeObservability()
{
    connect(&m_eventBus, &EventBus::eventPublished, this, [](const BusEvent &event) {
        // Tested before any text is formatted, so the frequent streaming events cost one lookup
        // and do not flood the log.
        if (isAgentStreamType(event.type))
            return;
        // The first eight characters are enough to tell tasks apart in the log: "a1b2c3d4e5"
        // becomes " task=a1b2c3d4". Without a task the part is empty and the line ends after the
        // type.
        const QString task = event.taskId.isEmpty() ? QString() : QStringLiteral(" task=") + event.taskId.left(8);
        // Type and task go in through one arg() call, which replaces %2 and %3 together, so a
        // percent sign inside the type is not taken for a placeholder. An example line is "event
        // seq=42 type=task.done task=a1b2c3d4".
        AppLog::instance()->info(QStringLiteral("event seq=%1 type=%2%3").arg(event.seq).arg(event.type, task));
    });
}

// The services handed to the tools are members declared before the registry,
// so they outlive every tool it owns.
void VorlexApp::registerBuiltinTools()
{
    // Each tool is handed over in a unique_ptr, so the registry owns it from here on. The service
    // pointers inside the tools are borrowed.
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new FsListTool(&m_workspaceService)));
    // The read tool and the write tool below share one store of pending writes, the same one the
    // change review is bound to.
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new FsReadTool(&m_workspaceService, &m_pendingWrites)));
    m_toolRegistry.registerTool(
        std::unique_ptr<ITool>(new FsWriteTool(&m_workspaceService, &m_eventBus, &m_pendingWrites)));
    // The tools from here to the delete tool go through the file operations service rather than
    // working on the workspace service directly.
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new FsCreateTool(&m_fileOperations)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new FsMkdirTool(&m_fileOperations)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new FsRenameTool(&m_fileOperations)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new FsCopyTool(&m_fileOperations)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new FsMoveTool(&m_fileOperations)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new FsDeleteTool(&m_fileOperations)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new FsStatTool(&m_workspaceService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new FsTreeTool(&m_workspaceService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new FsGlobTool(&m_workspaceService, nullptr)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new FsReadRangeTool(&m_workspaceService, nullptr)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new FsWriteAtomicTool(&m_workspaceService, &m_eventBus)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new FsApplyPatchTool(&m_workspaceService, &m_eventBus)));
    m_toolRegistry.registerTool(
        std::unique_ptr<ITool>(new FsReplaceTextTool(&m_workspaceService, &m_eventBus, nullptr)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new SearchGrepTool(&m_workspaceService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new SearchFilesTool(&m_workspaceService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new LspDiagnosticsTool(&m_lspManager, &m_workspaceService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new LspHoverTool(&m_lspManager, &m_workspaceService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new LspDefinitionTool(&m_lspManager, &m_workspaceService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new LspReferencesTool(&m_lspManager, &m_workspaceService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new LspDocumentSymbolsTool(&m_lspManager, &m_workspaceService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new LspWorkspaceSymbolsTool(&m_lspManager, &m_workspaceService)));
    // The task manager is declared after the registry; the tool only calls it
    // while the application runs, never from its destructor.
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new TerminalExecuteTool(&m_taskManager)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new GitStatusTool(&m_gitService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new GitLogTool(&m_gitService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new GitDiffTool(&m_gitService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new GitStageTool(&m_gitService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new GitCommitTool(&m_gitService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new GitPushTool(&m_gitService)));
    m_toolRegistry.registerTool(std::unique_ptr<ITool>(new ComputerUseTool));

    // As above, the services declared after the registry are only called
    // while the application runs.
    RivodeToolDeps deps;
    deps.workspaceService = &m_workspaceService;
    deps.eventBus = &m_eventBus;
    deps.pendingWrites = &m_pendingWrites;
    deps.fileOperations = &m_fileOperations;
    deps.lspManager = &m_lspManager;
    deps.shellSessions = &m_shellSessions;
    deps.taskManager = &m_taskManager;
    deps.permissionEngine = &m_permissionEngine;
    deps.settings = &m_settings;
    deps.mcpManager = &m_mcpManager;
    deps.codebaseIndex = &m_codebaseIndex;
    // The registry is passed to tools that it will itself own, so this pointer cannot outlive its
    // target.
    deps.toolRegistry = &m_toolRegistry;
    deps.gitService = &m_gitService;
    deps.agentSessions = &m_agentSessions;
    deps.sessionManager = &m_sessionManager;
    registerRivodeTools(&m_toolRegistry, deps);
}

// Call it before bootstrap(), which reads the flag to choose between update checks and loading the
// tools at once. Switching it on also forces the listener, whatever the two settings say.
void VorlexApp::setHeadless(bool on)
{
    m_headless = on;
    if (on) {
        m_serviceCore.setRuntimeMode(QStringLiteral("headless"));
        m_localApiForced = true;
    } else {
        m_serviceCore.setRuntimeMode(QStringLiteral("ui"));
    }
}

void VorlexApp::setHostMode(bool on)
{
    m_hostMode = on;
    if (!on)
        return;
    // Host mode implies headless, but sets the flags itself rather than calling setHeadless(), and
    // reports its mode as "host".
    m_headless = true;
    m_localApiForced = true;
    m_serviceCore.setRuntimeMode(QStringLiteral("host"));
    m_localApiServer.setTokenFileEnabled(false);
    // A token given earlier is kept. One given after this call replaces the generated one.
    if (m_connectionToken.isEmpty())
        setConnectionToken(HostAuth::generateToken());
    // No window is there to answer a permission request, so these are granted up front with
    // session scope. A permission missing from this list gets no grant here.
    static const char *const grants[] = {"fs.read",   "fs.write", "fs.delete",        "git.read",
                                         "git.write", "git.push", "terminal.session", "terminal.execute"};
    for (const char *id : grants)
        m_permissionEngine.grant(QString::fromLatin1(id), QStringLiteral("session"));
}

void VorlexApp::setConnectionToken(const QString &token)
{
    // Trimming drops a line end that came along with the token: " abc\n" is stored as "abc". Text
    // of blanks alone leaves the token empty, and the next start of the listener then generates
    // one.
    m_connectionToken = token.trimmed();
    m_localApiServer.setConnectionToken(m_connectionToken);
}

// Only stores the values, so it has to run before the listener starts. An empty host or a negative
// port means that the setting is used instead.
void VorlexApp::applyCliBindOverrides(const QString &host, int port)
{
    m_cliBindHost = host.trimmed();
    m_cliBindPort = port;
}

// Decides afresh at each call, in a fixed order: a block wins over everything, then a secondary
// window, then the forced flag or the settings. Each refusal stops the server, so the call also
// ends a listener that is already running.
void VorlexApp::startLocalApiIfEnabled()
{
    if (m_localApiBlocked) {
        m_localApiServer.stop();
        return;
    }
    if (m_windowLaunch.skipLocalApi()) {
        m_localApiServer.stop();
        AppLog::instance()->info(tr("Local API skipped in secondary window"));
        return;
    }
    // One of the three is enough. With the local API setting off and remote control on, the
    // listener still starts.
    if (!m_localApiForced && !m_settings.localApiEnabled()
        && !m_settings.boolPref(QStringLiteral("remote_control_enabled"))) {
        m_localApiServer.stop();
        AppLog::instance()->info(tr("Local API disabled"));
        return;
    }
    QString host = m_cliBindHost.isEmpty() ? m_settings.localApiHost() : m_cliBindHost;
    if (m_hostMode)
        host = QStringLiteral("127.0.0.1");
    // The member starts at -1, which selects the setting. Zero counts as a given port and is
    // passed on as it is.
    const int port = m_cliBindPort >= 0 ? m_cliBindPort : m_settings.localApiPort();
    // Generated once and then kept in the member, so a restart after a settings change keeps the
    // token that clients already have.
    if (m_connectionToken.isEmpty())
        setConnectionToken(HostAuth::generateToken());
    if (!m_localApiServer.start(host, quint16(port)))
        AppLog::instance()->error(tr("Failed to start Local API: %1").arg(m_localApiServer.lastError()));
    else
        StartupTrace::mark("local API started");
}

void VorlexApp::finishStartup()
{
    m_toolRegistry.ensureLoaded();
}

// Run it once the mode, the token and the bind overrides are set, since the steps below read them.
// The session is restored before the preferences are pulled, because the sync works through the
// session manager.
void VorlexApp::bootstrap()
{
    m_sessionManager.restoreSession();
    m_preferencesSync.pullNow();
    if (!m_localApiDeferred)
        startLocalApiIfEnabled();
    m_lspManager.restartForWorkspace();
    if (!m_headless && !m_hostMode)
        m_updateService.startAutomaticChecks();
    // Created at the first call and reused if bootstrap() runs again; until then crashReporter()
    // returns null.
    if (!m_crashReporter)
        m_crashReporter = new CrashReporter(&m_settings, &m_apiClient, &m_sessionManager, this);
    m_crashReporter->start(!m_headless && !m_hostMode);
    // No frame comes: a command or server uses the tools at once.
    if (m_headless)
        finishStartup();
}
