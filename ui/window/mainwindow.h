#pragma once

#include "core/app/windowlaunch.h"
#include "core/permissions/permissionengine.h"
#include "core/settings/appsettings.h"
#include "core/ssh/sshcommand.h"
#include "core/ssh/sshfsmountservice.h"
#include "core/ssh/sshhostconfig.h"
#include "core/ssh/sshhostinstall.h"
#include "core/ssh/sshsession.h"
#include "core/ssh/sshtunnelservice.h"
#include "core/workspace/workspaceservice.h"
#include "ui/chrome/workbenchlayout.h"
#include "ui/window/uiservices.h"

#include <QMainWindow>
#include <QSet>
#include <QString>

#include <functional>

class QThreadPool;

class ActivityBar;
class AuthDialog;
class AuxPanel;
class BottomPanel;
struct BusEvent;
struct WorkspaceHandle;
class CommandPalette;
class EditorArea;
class PermissionAskController;
class ProductBanner;
class QHBoxLayout;
class QLabel;
class QPropertyAnimation;
class QShortcut;
class QSplitter;
class QTimer;
class QToolButton;
class QVBoxLayout;
class SidePanel;
class SignInPromptOverlay;
class TopBar;

// The workbench window: builds the panels around the editor area, routes the
// panels' requests to each other and to the services, feeds the IDE context
// the agent sees and keeps the layout and geometry. It owns no service.
class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    // When the window is built: at once, or, for the program's start, after
    // a first frame of its bars alone (a `StartupCover`), with the language
    // and the theme applied then, as the panels are built.
    enum class Build { AtOnce, AfterFirstFrame };
    explicit MainWindow(const UiServices &services, QWidget *parent = nullptr, Build build = Build::AtOnce);
    ~MainWindow() override;

    [[nodiscard]] WorkbenchLayout::Mode currentWorkbenchMode() const { return workbenchMode; }

signals:
    // Once, when the first frame is on screen (or, for a window never
    // painted, after a while): what the start can do without waits for it.
    void startupFrameShown();

public slots:
    void handleOpenUrl(const QString &url);
    void retranslateUi();

    // Layout modes, panels and geometry.
    void applyWorkbenchMode(WorkbenchLayout::Mode mode, bool force);
    void syncWorkbenchMode();
    void restoreWorkbenchLayout();
    void persistSplitterSizes();
    void schedulePersistSplitterSizes();
    void animateSidePanel(QWidget *panel, bool show, int width, bool primary);
    void setPrimarySideVisible(bool visible);
    void setAuxiliarySideVisible(bool visible);
    void setBottomPanelVisible(bool visible);
    void syncPanelToggleUi();
    void relocateActivityBar(bool bottom);
    void applyMobileSplitter();
    [[nodiscard]] bool isMobileWorkbench() const;
    void revealEditorOnMobile();
    void onActivityChosen(AppSettings::Activity activity);
    void onActivityToggledOff(AppSettings::Activity activity);
    void persistWindowGeometry();
    void restoreWindowGeometry();
    void syncWindowChrome();
    void toggleMaximizeWindow();
    void minimizeWindow();

    // Status line, account and updates.
    void onAuthStateChanged(bool loggedIn);
    void onAuthBusyChanged(bool busy);
    void onAuthError(const QString &message);
    void onAuthSucceeded();
    void refreshProductBanner();
    ProductBanner *ensureProductBanner();
    SignInPromptOverlay *ensureSignInPrompt();
    void openLogin();
    void openRegister();
    void logout();
    void maybeShowSignInPrompt();
    void skipSignInPrompt();
    void hideSignInPrompt();
    void updateStatusMessage();
    void updateBottomToggleBadge(int count);
    void syncUpdateUi();
    void checkForUpdates();
    void restartToUpdate();

    // Commands and product actions.
    void openProductAction(const QString &kind, const QString &target);
    void openSettings();
    void openChat();
    void newAgent();
    void focusAgents();
    void openCommandPalette();
    void openAbout();
    void openWelcome();
    void saveCurrentFile();
    void newTerminal();
    void focusSearch();
    void focusScm();
    void focusTerminal();
    void focusChanges();
    void focusProblems();

    // Workspace opening and launch.
    void applyStartupLaunch();
    void queueStartupLaunch(bool painted);
    void openFolder();
    void openFolderInNewWindow();
    void newWindow();
    void connectToHostInNewWindow();
    void openRecentFolder(const QString &path);
    void restoreLastWorkspace();
    // The rest of an Open Recent and of the restore at start, once ssh has
    // resolved the target on a worker thread.
    void openRecentResolved(const SshHostConfig &host, const WorkspaceHandle &handle, const QString &entry);
    void restoreResolved(const SshHostConfig &host, const WorkspaceHandle &handle);
    void applyOpenedWorkspace(const WorkspaceOpenResult &result);
    [[nodiscard]] QString pickLocalFolder();
    void spawnSecondaryWindow(const WindowLaunch &launch);
    void setRestoringOverlayVisible(bool visible, const QString &text = QString());

    // Remote hosts.
    void connectToHost();
    // Asks about hosts missing from known_hosts once the lookup is back;
    // `answer(accepted, acceptNew)` runs then, and only while the window lives.
    void confirmUnknownHost(const SshHostConfig &host, const std::function<void(bool, bool)> &answer);
    void beginSshConnect(const SshHostConfig &host, bool acceptNew, const QString &remotePath);
    bool rotateHostTokenIfNeeded(const QString &code);
    bool applyTunnelToOpenWorkspace(quint16 localPort, const QString &token);
    void openRemoteFolder(const QString &path);
    [[nodiscard]] QString pickRemoteFolderPath(const QString &hint);
    void openRemoteFolderFromPicker(const QString &path);
    void forgetSshPassword(const SshHostConfig &host);
    // A saved password is a secret-store round trip: looked up on the window's
    // keyring queue, counted as connecting meanwhile; `then(saved)` runs only
    // while the window lives.
    void lookUpSavedSshPassword(const SshHostConfig &host, const std::function<void(bool)> &then);
    void onSshConnectFinished(const SshExecResult &result);
    void onHostPrepareFinished(const SshHostInstallResult &result);
    void onRemoteSshLog(const QString &line);
    void onSshTunnelDropped();
    void onSshTunnelReconnecting(int attempt);
    void onSshTunnelReconnected(quint16 port);
    void onSshTunnelReconnectFailed(const QString &code, const QString &message);
    void onSshTunnelHostLost();
    void connectToResolvedHost(const QString &target, const SshHostConfig &host, const QString &password,
                               bool remember);
    void onTunnelOpenedForHost(const SshTunnelHandshake &handshake);
    void onRemoteFolderOpened(const WorkspaceOpenResult &result);
    void onRemoteFolderRetargeted(bool ok, const QString &message);
    void onHostKillFinished(const SshHostKillResult &result);
    void updateRemoteStatusButton();
    [[nodiscard]] QString sshHostLabel() const;
    void showRemoteStatusMenu();
    void openPortForwardDialog();
    void startPortForward(SshCommand::ForwardMode mode, quint16 remotePort, quint16 localPort, bool autoDetected);
    void startPortForward(quint16 remotePort, quint16 localPort, bool autoDetected);
    void detectRemoteListenPorts();
    void openForwardedInBrowser(quint16 localPort);
    void mountRemoteWithSshfs();
    void onSshfsMountFinished(quint64 id, const SshFsMountResult &result);
    void disconnectSshHost();
    // The port forwards, the remote folder and the tunnel, in that order.
    void closeHostClients();
    void killRemoteHost();

    // Problems panel, editor marks and the agent's snapshot from the language
    // servers; its timer collapses a burst of notices into one call.
    void refreshDiagnostics();

    // Workspace hooks.json and mcp.json run only once the user approved their content.
    void askWorkspaceApprovals();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool nativeEvent(const QByteArray &eventType, void *message, qintptr *result) override;
    void changeEvent(QEvent *event) override;

private:
    // SSH secret reads, writes and removals run one at a time in the order
    // asked, off the GUI thread; `then` runs after, while the window lives,
    // with the result and what the work said of the keyring.
    void queueSshSecretWork(const std::function<bool(QString *)> &work,
                            const std::function<void(bool, const QString &)> &then = {});
    // Tells in the remote log that a password the user asked to save or to
    // remove is not so.
    void reportSshPasswordNotStored(bool saving, const QString &identity, const QString &keyringIssue);
    void buildWindow();
    // The size before any restored geometry, and the least the layout allows.
    void applyStartSize();
    void buildUi();
    void bindServices();
    void bindWorkbench();
    void bindIdeContext();
    void createShortcuts();
    [[nodiscard]] bool showInlinePermissionAsk(const PermissionAsk &ask);
    void onPreferenceChanged(const QString &id);
    void showExplorer();
    void showTerminals();
    void selectActivity(AppSettings::Activity activity, bool revealSideBar);
    void onOpenTerminalHere(const QString &directory);
    void onDuplicateTerminal(const QString &id);
    void onScmStatusMessage(const QString &text);
    void bindSshServices();
    AuthDialog *ensureAuthDialog(int mode);
    void bringForward();
    void deferLocalOpen(const QString &path);
    [[nodiscard]] bool preferRemoteFolderUi() const;
    void reportRemoteFailure(const QString &title, const QString &text);
    // Where the remote connection stands, for the status line and the remote button.
    enum class RemotePhase { Connecting, StoppingHost, InstallingHost, Reconnecting, Connected, Local };
    [[nodiscard]] RemotePhase remotePhase() const;
    void publishOpenTerminals();
    void trackTerminal(const QString &id);
    void onBusEvent(const BusEvent &event);
    void queueChangeForReview(const QJsonObject &payload, bool staged);
    void syncNewAgentShortcut();
    [[nodiscard]] int settingsPrimaryWidth() const;
    [[nodiscard]] int settingsAuxiliaryWidth() const;
    [[nodiscard]] bool defaultWindowLayout() const;

    UiServices services;

    TopBar *topBar = nullptr;
    ActivityBar *activityBar = nullptr;
    SidePanel *sidePanel = nullptr;
    EditorArea *editorArea = nullptr;
    ProductBanner *productBanner = nullptr;
    AuxPanel *auxPanel = nullptr;
    BottomPanel *bottomPanel = nullptr;
    QSplitter *workbenchSplitter = nullptr;
    QSplitter *centerSplitter = nullptr;
    QWidget *centralRoot = nullptr;
    QWidget *workbenchRoot = nullptr;
    QVBoxLayout *centralLayout = nullptr;
    QVBoxLayout *centerHostLayout = nullptr;
    QHBoxLayout *workbenchRootLayout = nullptr;
    QWidget *restoreOverlay = nullptr;
    QLabel *restoreOverlayLabel = nullptr;
    // A start that restores a local folder: the editor area stays covered in
    // the window's ground from the first frame until the folder is open and
    // its chat shows its rows (or a while has passed), so neither the welcome
    // page nor an empty chat is seen on the way.
    QWidget *startVeil = nullptr;
    QTimer *startVeilCheck = nullptr;
    bool startFolderOpenPending = false;
    // The folder's conversations: 0 before their load after the open, 1
    // loading, 2 loaded.
    int startSessionsLoad = 0;
    static constexpr int kStartVeilLatestMs = 3000;
    [[nodiscard]] bool startRestoresLocalFolder() const;
    void raiseStartVeil();
    // Lifts the veil once the restore is through, or at once when `late`.
    void liftStartVeilWhenRestored(bool late = false);
    QToolButton *primarySideToggle = nullptr;
    QToolButton *auxiliarySideToggle = nullptr;
    QToolButton *bottomPanelToggle = nullptr;
    QToolButton *remoteStatusButton = nullptr;
    QToolButton *updateStatusButton = nullptr;
    QLabel *statusMessageLabel = nullptr;
    QPropertyAnimation *sidePanelAnimation = nullptr;
    QPropertyAnimation *auxPanelAnimation = nullptr;
    QShortcut *newAgentShortcut = nullptr;

    QTimer *splitterPersistTimer = nullptr;
    QTimer *diagnosticsRefreshTimer = nullptr;
    QTimer *statusRestoreTimer = nullptr;
    int bottomUnreadCount = 0;
    AuthDialog *authDialog = nullptr;
    SignInPromptOverlay *signInPrompt = nullptr;
    PermissionAskController *permissionAskController = nullptr;
    CommandPalette *commandPalette = nullptr;
    bool restoringLayout = false;
    bool sshConnectPending = false;
    bool restoringRemoteWorkspace = false;
    bool hostTokenRotated = false;
    // A lost host was prepared anew once since the last working tunnel.
    bool lostHostPrepared = false;
    // A lost host's replacement is opening this client's folder again.
    bool awaitingRetarget = false;
    // A known_hosts or saved-password lookup of a connect runs; it counts as connecting.
    bool hostKeyCheckPending = false;
    QThreadPool *sshSecretQueue = nullptr;
    bool awaitingHostTunnel = false;
    bool activityBarAtBottom = false;
    bool mobileSidePanelOpen = false;
    bool windowShown = false;
    bool startupLaunchQueued = false;
    // Until the panels stand only the cover is in the window; URLs handed
    // over meanwhile wait for them.
    bool buildStarted = false;
    bool built = false;
    bool startedWithCover = false;
    QStringList openUrlsBeforeBuild;
    static constexpr int kStartupLaunchLatestMs = 1500;
    bool desktopPrimarySideVisible = true;
    bool desktopAuxiliarySideVisible = false;
    bool desktopBottomPanelVisible = false;
    bool desktopStatusBarVisible = true;
    WorkbenchLayout::Mode workbenchMode = WorkbenchLayout::Desktop;
    QString sshTargetLabel;
    QString pendingRemotePath;
    SshHostConfig sshHost;
    // Listen-port detection runs off the GUI thread; requests meanwhile are dropped.
    bool detectingPorts = false;
    // The SSHFS mount this window waits for; 0 when none.
    quint64 sshfsMountRequest = 0;
    // The wait cursor of a host kill, restored by its result.
    bool killCursorShown = false;

    // Workspace files the user declined ("path\nsha256"), until the next
    // workspace open; and the ones whose question is open right now.
    QSet<QString> declinedApprovals;
    QSet<QString> approvalsAsked;
};
