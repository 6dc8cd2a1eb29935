/*
 * Builds the frameless main window and wires its panels to the application's services. The build
 * may wait: a cover is shown first, and buildWindow() then runs once, in a set order of language
 * and theme, widgets, connections, texts, layout and geometry. The built flag marks when the
 * panels exist, and the show, change and close handlers do little before it. Opening the workspace
 * is a further step, queued by the first paint that eventFilter() sees or by a timer. Later work
 * arrives as signals from the services and as window events.
 */
#include "ui/window/mainwindow.h"

#include "core/account/productnotificationstore.h"
#include "core/account/sessionmanager.h"
#include "core/app/applog.h"
#include "core/app/startuptrace.h"
#include "core/chat/agentsessionservice.h"
#include "core/hooks/hooksservice.h"
#include "core/lsp/lspmanager.h"
#include "core/mcp/mcpmanager.h"
#include "core/permissions/permissionengine.h"
#include "core/ssh/sshfsmountservice.h"
#include "core/ssh/sshportforwardservice.h"
#include "core/ssh/sshremotefolderservice.h"
#include "core/ssh/sshtunnelservice.h"
#include "ui/account/authdialog.h"
#include "ui/account/signinpromptoverlay.h"
#include "ui/chat/chatpage.h"
#include "ui/chat/permissionaskcontroller.h"
#include "ui/chrome/activitybar.h"
#include "ui/chrome/auxpanel.h"
#include "ui/chrome/bottompanel.h"
#include "ui/chrome/commandpalette.h"
#include "ui/chrome/sidepanel.h"
#include "ui/chrome/topbar.h"
#include "ui/editor/editorarea.h"
#include "ui/theme/brandmark.h"
#include "ui/theme/localemanager.h"
#include "ui/theme/thememanager.h"
#include "ui/window/startupcover.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

// With Build::AtOnce the panels exist when the constructor returns. Otherwise only the cover does,
// and nothing may count on the panels until built is set.
MainWindow::MainWindow(const UiServices &services, QWidget *parent, Build build)
    : QMainWindow(parent)
    , services(services)
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    if (build == Build::AtOnce) {
        buildWindow();
        return;
    }
    // The cover stands where the window will, at its restored size, so
    // the panels fill in without the window moving.
    startedWithCover = true;
    applyStartSize();
    restoreWindowGeometry();
    setWindowTitle(QStringLiteral("Vorlex"));
    auto *cover = new StartupCover(services.theme, services.settings, this);
    setCentralWidget(cover);
    // Queued, so the panels are built once that frame is flushed.
    connect(cover, &StartupCover::painted, this, [this] {
        QTimer::singleShot(0, this, [this] {
            StartupTrace::mark("first frame");
            buildWindow();
        });
    });
    // A window not painted by then (never shown, or hidden) is built all the same.
    QTimer::singleShot(kStartupLaunchLatestMs, this, &MainWindow::buildWindow);
}

void MainWindow::buildWindow()
{
    // The cover's paint and the fallback timer both lead here; the first one builds and later
    // calls return. buildStarted is set at the start and built only after buildUi(), so a call
    // during the build returns too.
    if (buildStarted)
        return;
    buildStarted = true;
    if (startedWithCover) {
        // Done before buildUi(), so the panels are created under the chosen language and theme. A
        // LanguageChange event that arrives meanwhile is not acted on by changeEvent(), as built
        // is still false.
        if (services.locale)
            services.locale->applyCurrentLanguage();
        if (services.theme)
            services.theme->applyCurrentTheme();
        StartupTrace::mark("language and theme applied");
    }
    // Its central widget replaces the cover, which goes with the next turn.
    buildUi();
    // From here on the panels and status bar widgets exist, which retranslateUi(), showEvent(),
    // changeEvent() and closeEvent() rely on. It must be set before the retranslateUi() call
    // below, which would otherwise return at once and leave the texts unset.
    built = true;
    if (startedWithCover && startRestoresLocalFolder())
        raiseStartVeil();
    StartupTrace::mark("window: panels built");
    bindServices();
    bindWorkbench();
    StartupTrace::mark("window: panels wired");
    retranslateUi();
    StartupTrace::mark("window: texts set");
    restoreWorkbenchLayout();
    StartupTrace::mark("window: layout restored");
    restoreWindowGeometry();
    syncWindowChrome();
    // The session's signal reports later changes only, so the starting state is passed in by hand;
    // with no session service it counts as signed out.
    onAuthStateChanged(services.session && services.session->isLoggedIn());
    AppLog::instance()->info(QStringLiteral("Vorlex workbench ready"));
    // Shown before the panels stood, the window fits them to its size now.
    if (isVisible())
        syncWorkbenchMode();
    // The workspace is opened once the first frame is on screen, so the
    // window stands before the open's work; a window not painted by then
    // (never shown, or hidden) opens it after a while all the same.
    QTimer::singleShot(kStartupLaunchLatestMs, this, [this] { queueStartupLaunch(false); });
    // The loop walks its own copy, and the waiting list is already empty if handling a URL touches
    // it.
    const QStringList urls = std::exchange(openUrlsBeforeBuild, {});
    for (const QString &url : urls)
        handleOpenUrl(url);
}

MainWindow::~MainWindow()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

// Creates the widget tree; most texts follow in retranslateUi(). The top bar sits over a row of
// activity bar and horizontal splitter; that splitter holds the side panel, the centre and the
// right panel, and the centre is itself a vertical splitter with the editor over the bottom panel.
// Parents own their children, so nothing here is deleted by hand.
void MainWindow::buildUi()
{
    centralRoot = new QWidget(this);
    centralRoot->setObjectName(QStringLiteral("centralRoot"));
    centralLayout = new QVBoxLayout(centralRoot);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->setSpacing(0);
    setCentralWidget(centralRoot);

    topBar = new TopBar(services, centralRoot);
    centralLayout->addWidget(topBar);
    StartupTrace::mark("window: top bar");

    workbenchRoot = new QWidget(centralRoot);
    workbenchRoot->setObjectName(QStringLiteral("workbenchRoot"));
    workbenchRootLayout = new QHBoxLayout(workbenchRoot);
    workbenchRootLayout->setContentsMargins(0, 0, 0, 0);
    workbenchRootLayout->setSpacing(0);

    activityBar = new ActivityBar(services, workbenchRoot);

    workbenchSplitter = new QSplitter(Qt::Horizontal, workbenchRoot);
    workbenchSplitter->setObjectName(QStringLiteral("workbenchSplitter"));
    workbenchSplitter->setChildrenCollapsible(false);
    workbenchSplitter->setHandleWidth(4);

    StartupTrace::mark("window: activity bar");
    sidePanel = new SidePanel(services, workbenchSplitter);
    StartupTrace::mark("window: side panel");

    auto *centerHost = new QWidget(workbenchSplitter);
    centerHost->setObjectName(QStringLiteral("centerHost"));
    auto *centerLayout = new QVBoxLayout(centerHost);
    centerLayout->setContentsMargins(0, 0, 0, 0);
    centerLayout->setSpacing(0);

    centerSplitter = new QSplitter(Qt::Vertical, centerHost);
    centerSplitter->setObjectName(QStringLiteral("centerSplitter"));
    centerSplitter->setChildrenCollapsible(false);
    centerSplitter->setHandleWidth(4);
    editorArea = new EditorArea(services, centerSplitter);
    StartupTrace::mark("window: editor area");
    bottomPanel = new BottomPanel(centerSplitter);
    StartupTrace::mark("window: bottom panel");
    centerSplitter->addWidget(editorArea);
    centerSplitter->addWidget(bottomPanel);
    // When the window's height changes, the editor takes the difference and the bottom panel keeps
    // its height where it can. The outer splitter does the same for width in favour of the centre.
    centerSplitter->setStretchFactor(0, 1);
    centerSplitter->setStretchFactor(1, 0);
    centerLayout->addWidget(centerSplitter);
    centerHostLayout = centerLayout;

    auxPanel = new AuxPanel(workbenchSplitter);
    StartupTrace::mark("window: right panel");
    workbenchSplitter->addWidget(sidePanel);
    workbenchSplitter->addWidget(centerHost);
    workbenchSplitter->addWidget(auxPanel);
    workbenchSplitter->setStretchFactor(0, 0);
    workbenchSplitter->setStretchFactor(1, 1);
    workbenchSplitter->setStretchFactor(2, 0);

    workbenchRootLayout->addWidget(activityBar, 0);
    workbenchRootLayout->addWidget(workbenchSplitter, 1);
    centralLayout->addWidget(workbenchRoot, 1);

    // The window stays in view, dimmed; the text sits on a card of its own
    // so it never runs over the buttons beneath, at any width.
    restoreOverlay = new QWidget(centralRoot);
    // The overlay is a child of centralRoot but in none of its layouts, so it can cover the
    // panels; its geometry has to be set by hand.
    restoreOverlay->setObjectName(QStringLiteral("restoreOverlay"));
    restoreOverlay->setAttribute(Qt::WA_StyledBackground);
    auto *overlayLayout = new QVBoxLayout(restoreOverlay);
    overlayLayout->setContentsMargins(24, 24, 24, 24);
    auto *overlayRow = new QHBoxLayout;
    overlayRow->setContentsMargins(0, 0, 0, 0);
    overlayLayout->addStretch(1);
    overlayLayout->addLayout(overlayRow);
    overlayLayout->addStretch(1);
    auto *overlayCard = new QWidget(restoreOverlay);
    overlayCard->setObjectName(QStringLiteral("restoreOverlayCard"));
    overlayCard->setAttribute(Qt::WA_StyledBackground);
    // The equal stretches around the card keep it centred, and past 420 pixels the label wraps
    // instead of the card growing.
    overlayCard->setMaximumWidth(420);
    overlayCard->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    overlayRow->addStretch(1);
    overlayRow->addWidget(overlayCard);
    overlayRow->addStretch(1);
    auto *cardLayout = new QVBoxLayout(overlayCard);
    cardLayout->setContentsMargins(24, 16, 24, 16);
    restoreOverlayLabel = new QLabel(overlayCard);
    restoreOverlayLabel->setObjectName(QStringLiteral("mutedLabel"));
    restoreOverlayLabel->setAlignment(Qt::AlignCenter);
    restoreOverlayLabel->setWordWrap(true);
    cardLayout->addWidget(restoreOverlayLabel);
    restoreOverlay->hide();

    QStatusBar *bar = statusBar();
    bar->setSizeGripEnabled(false);
    // These buttons take no focus, so clicking one leaves the keyboard focus where it was, in an
    // editor for example.
    const auto statusButton = [bar](const QString &name) {
        auto *button = new QToolButton(bar);
        button->setObjectName(name);
        button->setAutoRaise(true);
        button->setFocusPolicy(Qt::NoFocus);
        return button;
    };
    remoteStatusButton = statusButton(QStringLiteral("remoteStatusButton"));
    remoteStatusButton->setCursor(Qt::PointingHandCursor);
    bar->addWidget(remoteStatusButton, 0);
    statusMessageLabel = new QLabel(bar);
    statusMessageLabel->setObjectName(QStringLiteral("statusMessageLabel"));
    // It names files and branches: a name is never markup.
    statusMessageLabel->setTextFormat(Qt::PlainText);
    statusMessageLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    statusMessageLabel->setMinimumWidth(0);
    statusMessageLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    statusMessageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bar->addWidget(statusMessageLabel, 1);
    updateStatusButton = statusButton(QStringLiteral("updateStatusButton"));
    updateStatusButton->setCursor(Qt::PointingHandCursor);
    updateStatusButton->hide();
    bar->addPermanentWidget(updateStatusButton);
    primarySideToggle = statusButton(QStringLiteral("statusToggleButton"));
    auxiliarySideToggle = statusButton(QStringLiteral("statusToggleButton"));
    bottomPanelToggle = statusButton(QStringLiteral("statusToggleButton"));
    for (QToolButton *toggle : {primarySideToggle, auxiliarySideToggle, bottomPanelToggle})
        toggle->setCheckable(true);
    bar->addPermanentWidget(primarySideToggle);
    bar->addPermanentWidget(bottomPanelToggle);
    bar->addPermanentWidget(auxiliarySideToggle);

    // A splitter does not give a pane more than its maximum width, so moving that limit slides the
    // panel open or shut.
    sidePanelAnimation = new QPropertyAnimation(sidePanel, "maximumWidth", this);
    sidePanelAnimation->setDuration(160);
    auxPanelAnimation = new QPropertyAnimation(auxPanel, "maximumWidth", this);
    auxPanelAnimation->setDuration(160);

    // Each start() begins the 400 ms wait again, so a quick run of changes leads to one save after
    // the last of them.
    splitterPersistTimer = new QTimer(this);
    splitterPersistTimer->setSingleShot(true);
    splitterPersistTimer->setInterval(400);
    connect(splitterPersistTimer, &QTimer::timeout, this, [this] {
        persistSplitterSizes();
        persistWindowGeometry();
    });
    diagnosticsRefreshTimer = new QTimer(this);
    diagnosticsRefreshTimer->setSingleShot(true);
    diagnosticsRefreshTimer->setInterval(120);
    statusRestoreTimer = new QTimer(this);
    statusRestoreTimer->setSingleShot(true);
    statusRestoreTimer->setInterval(4000);
    connect(statusRestoreTimer, &QTimer::timeout, this, &MainWindow::updateStatusMessage);

    // A cover already stands at the window's size.
    if (!startedWithCover)
        applyStartSize();
}

void MainWindow::applyStartSize()
{
    resize(1180, 760);
    setMinimumSize(WorkbenchLayout::minimumWindowSize());
}

// Connects services to the window and is to run once, after buildUi(): it reaches for topBar,
// activityBar, sidePanel and remoteStatusButton, and a second run would double the connections.
// Where a service is tested and absent, its connections are left out.
void MainWindow::bindServices()
{
    AppSettings *settings = services.settings;
    if (SessionManager *session = services.session) {
        connect(session, &SessionManager::authStateChanged, this, &MainWindow::onAuthStateChanged);
        connect(session, &SessionManager::authBusyChanged, this, &MainWindow::onAuthBusyChanged);
        connect(session, &SessionManager::authError, this, &MainWindow::onAuthError);
        connect(session, &SessionManager::authSucceeded, this, &MainWindow::onAuthSucceeded);
    }
    if (ProductNotificationStore *store = services.productNotifications) {
        connect(store, &ProductNotificationStore::changed, this, &MainWindow::refreshProductBanner);
        connect(store, &ProductNotificationStore::actionRequested, this, &MainWindow::openProductAction);
    }
    if (SessionManager *session = services.session) {
        connect(session, &SessionManager::sessionExpired, this, [this] {
            QMessageBox::information(this, tr("Authentication"),
                                     tr("Your session expired. Sign in again to keep using cloud models."),
                                     QMessageBox::Ok);
        });
        connect(session, &SessionManager::connectivityIssue, this, [](const QString &message) {
            AppLog::instance()->warn(message.isEmpty() ? QStringLiteral("No internet connection") : message);
        });
    }
    if (settings) {
        // Wraps a visibility slot so that it ignores the setting while a layout is being restored
        // or the window is in mobile mode. The member pointer is captured by value, since the
        // inner function outlives this call and lives on in the connection.
        const auto guarded = [this](void (MainWindow::*slot)(bool)) {
            return [this, slot](bool visible) {
                if (restoringLayout || workbenchMode == WorkbenchLayout::Mobile)
                    return;
                (this->*slot)(visible);
            };
        };
        connect(settings, &AppSettings::primarySideVisibleChanged, this,
                guarded(&MainWindow::setPrimarySideVisible));
        connect(settings, &AppSettings::auxiliarySideVisibleChanged, this,
                guarded(&MainWindow::setAuxiliarySideVisible));
        connect(settings, &AppSettings::bottomPanelVisibleChanged, this,
                guarded(&MainWindow::setBottomPanelVisible));
        connect(settings, &AppSettings::statusBarVisibleChanged, this, [this](bool visible) {
            statusBar()->setVisible(visible);
            topBar->setStatusBarVisible(visible);
        });
        connect(settings, &AppSettings::preferenceChanged, this, &MainWindow::onPreferenceChanged);
        connect(settings, &AppSettings::apiBaseUrlChanged, this, [this](const QString &url) {
            sidePanel->retranslateUi();
            AppLog::instance()->info(tr("API base URL set to %1").arg(url));
        });
        connect(settings, &AppSettings::themeModeChanged, this, [](AppSettings::ThemeMode mode) {
            AppLog::instance()->info(QStringLiteral("Theme mode -> %1").arg(AppSettings::themeModeToString(mode)));
        });
    }

    permissionAskController = new PermissionAskController(services.permissions, this, this);
    permissionAskController->setInlineHandler([this](const PermissionAsk &ask) { return showInlinePermissionAsk(ask); });

    if (AgentSessionService *agents = services.agentSessions) {
        connect(agents, &AgentSessionService::runningCountChanged, activityBar, &ActivityBar::setAgentsBadge);
        // The signal tells of later changes only; agents already running are counted here.
        activityBar->setAgentsBadge(agents->runningCount());
    }

    bindSshServices();
    connect(remoteStatusButton, &QToolButton::clicked, this, &MainWindow::showRemoteStatusMenu);

    // Either service may raise the question; askWorkspaceApprovals() then reads the pending lists
    // of both.
    if (services.hooks)
        connect(services.hooks, &HooksService::workspaceHooksNeedApproval, this, &MainWindow::askWorkspaceApprovals);
    if (services.mcp)
        connect(services.mcp, &McpManager::workspaceConfigsNeedApproval, this, &MainWindow::askWorkspaceApprovals);
    if (services.workspace) {
        // A declined file is asked again on the next workspace open.
        connect(services.workspace, &WorkspaceService::workspaceChanged, this, [this] { declinedApprovals.clear(); });
    }
}

void MainWindow::onPreferenceChanged(const QString &id)
{
    static const QStringList chrome{QStringLiteral("window_layout"),       QStringLiteral("title_bar_visible"),
                                    QStringLiteral("status_bar_visible"),  QStringLiteral("reduce_transparency"),
                                    QStringLiteral("pinned_title_actions"), QStringLiteral("auto_hide_editor_when_empty"),
                                    QStringLiteral("font_smoothing")};
    // Ids in the list refresh the window chrome; font smoothing and transparency also need the
    // theme applied again. The function then returns, so an id added to the list never reaches the
    // check below.
    if (chrome.contains(id)) {
        syncWindowChrome();
        if ((id == QLatin1String("font_smoothing") || id == QLatin1String("reduce_transparency")) && services.theme)
            services.theme->applyCurrentTheme();
        return;
    }
    if (id == QLatin1String("product_announcements"))
        refreshProductBanner();
}

// Returns true only if a chat page accepted the question; false covers a missing service, a task
// with no conversation, and a page that could not be opened or declined.
bool MainWindow::showInlinePermissionAsk(const PermissionAsk &ask)
{
    AgentSessionService *agents = services.agentSessions;
    if (!agents || !editorArea)
        return false;
    QString id = agents->conversationForTask(ask.taskId);
    if (id.isEmpty())
        return false;
    // A sub-agent's question is shown in its parent's page. One level is followed: a parent that
    // is itself a sub-agent is taken as it is.
    const ConversationRecord *record = agents->store().conversation(id);
    if (record && record->isSubagent && !record->parentConversationId.isEmpty())
        id = record->parentConversationId;
    if (ChatPage *page = editorArea->agentPage(id))
        return page->presentPermissionAsk(ask);
    editorArea->openAgent(id);
    ChatPage *page = editorArea->agentPage(id);
    return page && page->presentPermissionAsk(ask);
}

// Gathers the hooks files and MCP configurations awaiting consent, then asks about each one in
// turn with a modal box. Two sets keep a file from being asked twice: approvalsAsked holds those
// whose box is open now, declinedApprovals those already answered, yes or no, until the workspace
// changes.
void MainWindow::askWorkspaceApprovals()
{
    struct Ask {
        bool mcp = false;
        QString path;
        QString sha256;
        QStringList lines;
    };
    // Copied out of both services first, because their lists may change while a box is open.
    QList<Ask> asks;
    if (services.hooks) {
        const QList<HooksService::PendingApproval> pending = services.hooks->pendingApprovals();
        for (const HooksService::PendingApproval &p : pending)
            asks.append({false, p.path, p.sha256, p.commands});
    }
    if (services.mcp) {
        const QList<McpManager::PendingApproval> pending = services.mcp->pendingApprovals();
        for (const McpManager::PendingApproval &p : pending)
            asks.append({true, p.path, p.sha256, p.commands + p.urls});
    }
    // A list read for the folder open before stays until the new folder's
    // files are read: only files of the open folder are asked about.
    const QString root = services.workspace && services.workspace->isOpen()
        ? QDir::cleanPath(services.workspace->root()) + QLatin1Char('/')
        : QString();
    for (const Ask &ask : std::as_const(asks)) {
        // The slash at the end of root matters: with "/work/app/" the file "/work/app/x.json"
        // passes and "/work/app2/x.json" does not. Without an open folder root is empty and
        // nothing is asked.
        if (root.isEmpty() || !QDir::cleanPath(ask.path).startsWith(root))
            continue;
        // The hash is part of the key, so a file whose content changed counts as new and is asked
        // about even after an earlier answer.
        const QString key = ask.path + QLatin1Char('\n') + ask.sha256;
        // The question runs a nested loop: a second signal must not ask the same file again.
        if (declinedApprovals.contains(key) || approvalsAsked.contains(key))
            continue;
        approvalsAsked.insert(key);
        const QString intro = ask.mcp ? tr("This workspace's MCP configuration starts these programs and connects "
                                           "to these addresses:")
                                      : tr("This workspace's hooks file runs these commands around agent tool calls:");
        QStringList shown;
        for (const QString &line : ask.lines)
            shown << QStringLiteral("  ") + line;
        if (shown.isEmpty())
            shown << tr("  (none)");
        const QString text = tr("%1\n\n%2\n\n%3\n\nRun them? Only allow this if you trust this folder.")
                                 .arg(QDir::toNativeSeparators(ask.path), intro, shown.join(QLatin1Char('\n')));
        QMessageBox box(QMessageBox::Warning,
                        ask.mcp ? tr("Approve workspace MCP servers") : tr("Approve workspace hooks"), text,
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setObjectName(QStringLiteral("workspaceApprovalBox"));
        // Enter and Escape both mean No, so approval takes a deliberate Yes.
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        // The text holds paths and commands from the workspace; as plain text, markup in them is
        // shown literally instead of being rendered.
        box.setTextFormat(Qt::PlainText);
        // exec() returns only when the box is answered, while signals go on being delivered; the
        // key sits in approvalsAsked for just that time.
        const bool yes = box.exec() == QMessageBox::Yes;
        approvalsAsked.remove(key);
        // Answered content is not asked again until the next open, also when a
        // list read before the answer arrives after it.
        declinedApprovals.insert(key);
        if (!yes)
            continue;
        // The hash is the one shown: a file changed since is refused and asked again.
        const bool approved = ask.mcp ? services.mcp && services.mcp->approveWorkspaceConfig(ask.path, ask.sha256)
                                      : services.hooks && services.hooks->approveWorkspaceHooks(ask.path, ask.sha256);
        if (!approved)
            AppLog::instance()->warn(tr("%1 changed before it was approved; it stays off.").arg(ask.path));
    }
}

// Runs in the build and again on each LanguageChange. Texts that depend on state, such as the
// badge, the remote button and the banner, are redone through their own update functions, so they
// show the current values in the new language.
void MainWindow::retranslateUi()
{
    // The build sets the texts itself.
    if (!built)
        return;
    setWindowTitle(QStringLiteral("Vorlex"));
    topBar->retranslateUi();
    activityBar->retranslateUi();
    sidePanel->retranslateUi();
    editorArea->retranslateUi();
    auxPanel->retranslateUi();
    bottomPanel->retranslateUi();
    // The Problems status is the language servers' words, read anew.
    if (services.lsp)
        bottomPanel->setProblemsStatus(services.lsp->statusText());
    primarySideToggle->setText(QString(QChar(0x25E7)));
    primarySideToggle->setToolTip(tr("Toggle Primary Side Bar"));
    auxiliarySideToggle->setText(QString(QChar(0x25E8)));
    auxiliarySideToggle->setToolTip(tr("Toggle Auxiliary Panel"));
    bottomPanelToggle->setText(QString(QChar(0x25EB)));
    updateBottomToggleBadge(bottomUnreadCount);
    updateRemoteStatusButton();
    syncUpdateUi();
    if (authDialog)
        authDialog->retranslateUi();
    if (signInPrompt)
        signInPrompt->retranslateUi();
    if (commandPalette)
        commandPalette->retranslateUi();
    refreshProductBanner();
    updateStatusMessage();
}

// Queued from the first paint, it runs once that frame is flushed.
void MainWindow::queueStartupLaunch(bool painted)
{
    // The first caller wins, whether it is the paint seen by eventFilter() or the timer from
    // buildWindow(); the flag is set before queuing, so the workspace is opened once.
    if (startupLaunchQueued)
        return;
    startupLaunchQueued = true;
    QTimer::singleShot(0, this, [this, painted] {
        if (painted)
            StartupTrace::mark(startedWithCover ? "window complete" : "first frame");
        // Drawn at every size, it is not in a frameless window's frame: the
        // task bar shows it a moment later.
        setWindowIcon(BrandMark::windowIcon());
        emit startupFrameShown();
        applyStartupLaunch();
        // Asked once the window stands and the launch opened its folder.
        QTimer::singleShot(0, this, &MainWindow::askWorkspaceApprovals);
    });
}

// Sees events of other objects as well as the window's own, for three jobs: keeping the start veil
// over the editor, spotting the first paint and fitting dialogs to the screen. It consumes
// nothing; each event goes on to the base class.
bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (startVeil && watched == editorArea) {
        if (event->type() == QEvent::Resize)
            startVeil->setGeometry(editorArea->rect());
        // A page made meanwhile (the welcome page, a tab) stays beneath it.
        else if (event->type() == QEvent::ChildAdded)
            startVeil->raise();
    }
    // The first paint of a widget in this window triggers the launch. The flag is tested first, so
    // later paints, which are many, cost a single check.
    if (!startupLaunchQueued && event->type() == QEvent::Paint && watched->isWidgetType()
        && static_cast<QWidget *>(watched)->window() == this)
        queueStartupLaunch(true);
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto *widget = static_cast<QWidget *>(watched);
        if (widget->isWindow() && qobject_cast<QDialog *>(widget))
            WorkbenchLayout::fitToScreen(widget, 12);
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Until this is set, changeEvent() does not save geometry, so state changes before the first
    // show can't overwrite the stored one.
    windowShown = true;
    if (built)
        syncWorkbenchMode();
}

void MainWindow::changeEvent(QEvent *event)
{
    if (!built) {
        QMainWindow::changeEvent(event);
        return;
    }
    if (event->type() == QEvent::WindowStateChange) {
        syncWindowChrome();
        if (windowShown)
            persistWindowGeometry();
    } else if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow() && services.sshTunnels)
            services.sshTunnels->retryIfNeeded();
    } else if (event->type() == QEvent::LanguageChange) {
        retranslateUi();
    }
    QMainWindow::changeEvent(event);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Closed before its panels stood, the window has nothing of its own to keep.
    if (!built) {
        QMainWindow::closeEvent(event);
        return;
    }
    // Unsaved editors are asked first; keeping one cancels the whole close.
    if (editorArea && !editorArea->confirmCloseDirtyPages()) {
        // Nothing has been unmounted, stopped or saved at this point, so a cancelled close leaves
        // the window working as before.
        event->ignore();
        return;
    }
    // The host process and the tunnel stay: another window may still use them.
    if (services.sshFsMounts)
        services.sshFsMounts->unmountAll();
    if (services.sshPortForwards)
        services.sshPortForwards->stopAll();
    if (services.sshRemoteFolders)
        services.sshRemoteFolders->closeRemote();
    // Saved directly, since splitterPersistTimer may still be waiting when the window goes.
    persistWindowGeometry();
    persistSplitterSizes();
    QMainWindow::closeEvent(event);
}

// Answers Windows' hit test, which asks what part of a window lies under the pointer; a frameless
// window has no borders or title of its own, so the answers here make it resizable and movable.
// The checks run in order: controls in the top bar, then the resize edges, then the rest of the
// bar as caption. Other messages and platforms go to the base class.
bool MainWindow::nativeEvent(const QByteArray &eventType, void *message, qintptr *result)
{
#ifdef Q_OS_WIN
    if (eventType == "windows_generic_MSG" || eventType == "windows_dispatcher_MSG") {
        const MSG *msg = static_cast<const MSG *>(message);
        if (msg->message == WM_NCHITTEST) {
            // QCursor::pos() is in Qt's logical pixels, like width() and mapFromGlobal(), whereas
            // the message carries physical ones; on a scaled screen mixing them would shift the
            // edges.
            const QPoint pos = mapFromGlobal(QCursor::pos());
            const int x = pos.x();
            const int y = pos.y();
            const int w = width();
            const int h = height();
            // Left empty when the top bar is missing or hidden. An empty rectangle contains no
            // point, so the tests below then fail before topBar is used.
            QRect caption;
            if (topBar && topBar->isVisible())
                caption = QRect(topBar->mapTo(this, QPoint(0, 0)), topBar->size());
            // Controls come first, so a button lying within 6 pixels of the window's edge can
            // still be clicked.
            if (caption.contains(pos) && topBar->isInteractiveAt(topBar->mapFrom(this, pos))) {
                *result = HTCLIENT;
                return true;
            }
            // A maximised window has no edges to drag. At width 1180 the left band is x up to 6
            // and the right one x from 1174. Corners are tested before sides, because a point such
            // as (3, 4) is in both left and top and must give HTTOPLEFT.
            if (!isMaximized()) {
                const bool left = x <= 6;
                const bool right = x >= w - 6;
                const bool top = y <= 6;
                const bool bottom = y >= h - 6;
                long code = 0;
                if (top && left)
                    code = HTTOPLEFT;
                else if (top && right)
                    code = HTTOPRIGHT;
                else if (bottom && left)
                    code = HTBOTTOMLEFT;
                else if (bottom && right)
                    code = HTBOTTOMRIGHT;
                else if (left)
                    code = HTLEFT;
                else if (right)
                    code = HTRIGHT;
                else if (top)
                    code = HTTOP;
                else if (bottom)
                    code = HTBOTTOM;
                if (code) {
                    *result = code;
                    return true;
                }
            }
            // Windows treats this area as a title bar: it drags the window, and a double click
            // maximises or restores it.
            if (caption.contains(pos)) {
                *result = HTCAPTION;
                return true;
            }
        }
    }
#endif
    return QMainWindow::nativeEvent(eventType, message, result);
}
