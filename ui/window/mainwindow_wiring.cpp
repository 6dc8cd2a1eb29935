// The routing between the panels, and the IDE context the window feeds.
#include "ui/window/mainwindow.h"

#include "core/account/productnotificationstore.h"
#include "core/app/applog.h"
#include "core/chat/agentsessionservice.h"
#include "core/context/idecontextstore.h"
#include "core/events/eventbus.h"
#include "core/git/gitservice.h"
#include "core/lsp/lspmanager.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "core/update/updateservice.h"
#include "core/workspace/agentchangereview.h"
#include "ui/chat/agentlistwidget.h"
#include "ui/chrome/activitybar.h"
#include "ui/chrome/auxpanel.h"
#include "ui/chrome/bottompanel.h"
#include "ui/chrome/sidepanel.h"
#include "ui/chrome/topbar.h"
#include "ui/editor/editorarea.h"
#include "ui/explorer/fileexplorerwidget.h"
#include "ui/git/sourcecontrolwidget.h"
#include "ui/terminal/terminallistwidget.h"

#include <QApplication>
#include <QDateTime>
#include <QJsonObject>
#include <QLabel>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>

// Connects the panels' signals to the window, the editor area and the services, and feeds the IDE
// context store with what is open. bindWorkbench() needs the bars, panels, splitters and timers
// already built, and must run once, since a second run would double the connections. It ends by
// calling bindIdeContext() and createShortcuts(). Desktop panel visibility is changed by writing
// settings, while mobile toggles act on the side panel directly. Language server signals pass
// through a timer to refreshDiagnostics(), and file events from the bus go through onBusEvent() to
// the open editors or to queueChangeForReview(). Services may be null, and so may the side panel's
// inner widgets, so both are looked up and tested when needed.
void MainWindow::bindWorkbench()
{
    AppSettings *settings = services.settings;

    // Top bar.
    connect(topBar, &TopBar::loginRequested, this, &MainWindow::openLogin);
    connect(topBar, &TopBar::registerRequested, this, &MainWindow::openRegister);
    connect(topBar, &TopBar::settingsRequested, this, &MainWindow::openSettings);
    connect(topBar, &TopBar::chatRequested, this, &MainWindow::newAgent);
    connect(topBar, &TopBar::openFolderRequested, this, &MainWindow::openFolder);
    connect(topBar, &TopBar::openFolderInNewWindowRequested, this, &MainWindow::openFolderInNewWindow);
    connect(topBar, &TopBar::newWindowRequested, this, &MainWindow::newWindow);
    connect(topBar, &TopBar::connectToHostRequested, this, &MainWindow::connectToHost);
    connect(topBar, &TopBar::connectToHostInNewWindowRequested, this, &MainWindow::connectToHostInNewWindow);
    // The signal names no folder, so an empty path is passed on.
    connect(topBar, &TopBar::openRemoteFolderRequested, this, [this] { openRemoteFolder(QString()); });
    connect(topBar, &TopBar::openRecentFolderRequested, this, &MainWindow::openRecentFolder);
    connect(topBar, &TopBar::saveRequested, this, &MainWindow::saveCurrentFile);
    connect(topBar, &TopBar::closeTabRequested, editorArea, &EditorArea::closeActiveTab);
    connect(topBar, &TopBar::closeAllTabsRequested, editorArea, &EditorArea::closeAllTabs);
    connect(topBar, &TopBar::reopenClosedTabRequested, editorArea, &EditorArea::reopenClosedTab);
    connect(topBar, &TopBar::commandPaletteRequested, this, &MainWindow::openCommandPalette);
    connect(topBar, &TopBar::logoutRequested, this, &MainWindow::logout);
    connect(topBar, &TopBar::aboutRequested, this, &MainWindow::openAbout);
    connect(topBar, &TopBar::checkForUpdatesRequested, this, &MainWindow::checkForUpdates);
    connect(topBar, &TopBar::restartToUpdateRequested, this, &MainWindow::restartToUpdate);
    connect(updateStatusButton, &QToolButton::clicked, this, &MainWindow::restartToUpdate);
    if (UpdateService *update = services.update) {
        connect(update, &UpdateService::stateChanged, this, &MainWindow::syncUpdateUi);
        connect(update, &UpdateService::updateReady, this, &MainWindow::syncUpdateUi);
    }
    // The signals above report only changes from now on, so the present state is shown once by
    // hand.
    syncUpdateUi();

    connect(topBar, &TopBar::statusBarToggled, this, [this](bool visible) {
        if (services.settings)
            services.settings->setStatusBarVisible(visible);
    });
    connect(topBar, &TopBar::primarySideToggled, this, [this](bool visible) {
        // In the mobile layout the side panel is shown or hidden directly and remembered in
        // mobileSidePanelOpen. The desktop flag and the saved setting stay as they were, so
        // opening the panel there doesn't alter the desktop preference.
        if (isMobileWorkbench()) {
            mobileSidePanelOpen = visible;
            sidePanel->setVisible(visible);
            applyMobileSplitter();
            syncPanelToggleUi();
            return;
        }
        // The desktop choice is kept apart from the mobile one and saved when settings exist.
        desktopPrimarySideVisible = visible;
        if (services.settings)
            services.settings->setPrimarySideVisible(visible);
    });
    connect(topBar, &TopBar::auxiliarySideToggled, this, [this](bool visible) {
        // The auxiliary and bottom toggles are ignored in the mobile layout, which leaves their
        // desktop values untouched for the return to a wide window.
        if (isMobileWorkbench())
            return;
        desktopAuxiliarySideVisible = visible;
        if (services.settings)
            services.settings->setAuxiliarySideVisible(visible);
    });
    connect(topBar, &TopBar::bottomPanelToggled, this, [this](bool visible) {
        if (isMobileWorkbench())
            return;
        desktopBottomPanelVisible = visible;
        if (services.settings)
            services.settings->setBottomPanelVisible(visible);
    });
    connect(topBar, &TopBar::minimizeRequested, this, &MainWindow::minimizeWindow);
    connect(topBar, &TopBar::maximizeRequested, this, &MainWindow::toggleMaximizeWindow);
    // close() goes through the window's closeEvent(), the same path as closing it from the system.
    connect(topBar, &TopBar::closeRequested, this, &QWidget::close);

    // Activity bar.
    connect(activityBar, &ActivityBar::activityChosen, this, &MainWindow::onActivityChosen);
    connect(activityBar, &ActivityBar::activityToggledOff, this, &MainWindow::onActivityToggledOff);
    connect(activityBar, &ActivityBar::settingsRequested, this, &MainWindow::openSettings);
    connect(activityBar, &ActivityBar::signInRequested, this, &MainWindow::openLogin);
    connect(activityBar, &ActivityBar::registerRequested, this, &MainWindow::openRegister);
    connect(activityBar, &ActivityBar::signOutRequested, this, &MainWindow::logout);
    // Opens settings at a given section, so the auxiliary panel is set to the settings context
    // explicitly.
    connect(activityBar, &ActivityBar::accountSettingsRequested, this, [this] {
        editorArea->openSettings(QStringLiteral("account"));
        auxPanel->setContext(QStringLiteral("settings"));
    });
    connect(activityBar, &ActivityBar::plansSettingsRequested, this, [this] {
        editorArea->openSettings(QStringLiteral("plans"));
        auxPanel->setContext(QStringLiteral("settings"));
    });
    // The store is looked up when the signal arrives, so a missing store makes the click do
    // nothing.
    connect(activityBar, &ActivityBar::productNotificationActivated, this, [this](qint64 id) {
        if (services.productNotifications)
            services.productNotifications->activate(id);
    });
    connect(activityBar, &ActivityBar::productNotificationDismissed, this, [this](qint64 id) {
        if (services.productNotifications)
            services.productNotifications->dismiss(id);
    });

    // Side panel: folders, files, terminals.
    const auto revealAndRefresh = [this] {
        // Shared last step for handlers that put something into the editor: bring the editor into
        // view on mobile, then refresh the status line, which names the current file.
        revealEditorOnMobile();
        updateStatusMessage();
    };
    connect(sidePanel, &SidePanel::openFolderRequested, this, &MainWindow::openFolder);
    connect(sidePanel, &SidePanel::openRecentFolderRequested, this, &MainWindow::openRecentFolder);
    // The helper is captured by value because the local variable is gone once bindWorkbench()
    // returns.
    connect(sidePanel, &SidePanel::fileActivated, this, [this, revealAndRefresh](const QString &path) {
        editorArea->openFile(path);
        // Opened on purpose (Enter, a double-click, a new file): typing goes into it.
        editorArea->focusFilePage(path);
        revealAndRefresh();
    });
    connect(sidePanel, &SidePanel::attachFileToChatRequested, this, [this](const QString &path) {
        // The agents activity is brought up first, then the file is attached.
        focusAgents();
        editorArea->attachFileToAgent(path);
    });
    connect(sidePanel, &SidePanel::openFileAtRequested, this, [this, revealAndRefresh](const QString &path, int line) {
        editorArea->openFileAt(path, qMax(line, 1), 1);
        revealAndRefresh();
    });
    connect(sidePanel, &SidePanel::newTerminalRequested, this, &MainWindow::newTerminal);
    connect(sidePanel, &SidePanel::openTerminalHereRequested, this, &MainWindow::onOpenTerminalHere);
    connect(sidePanel, &SidePanel::terminalActivated, this, [this](const QString &id) {
        editorArea->openTerminal(id);
        revealEditorOnMobile();
    });
    // Closing goes to the terminal service and ends the session, whereas the hide request below
    // goes to the editor area and concerns the tab.
    connect(sidePanel, &SidePanel::terminalCloseRequested, this, [this](const QString &id) {
        if (services.terminals)
            services.terminals->close(id);
    });
    connect(sidePanel, &SidePanel::terminalHideRequested, editorArea, &EditorArea::hideTerminalTab);
    connect(sidePanel, &SidePanel::terminalRestartRequested, this, [this](const QString &id) {
        if (services.terminals)
            services.terminals->restart(id, nullptr);
    });
    connect(sidePanel, &SidePanel::terminalDuplicateRequested, this, &MainWindow::onDuplicateTerminal);
    connect(sidePanel, &SidePanel::terminalRenameRequested, this, [this](const QString &id, const QString &name) {
        if (services.terminals)
            services.terminals->rename(id, name);
    });

    // Side panel: agents.
    connect(sidePanel, &SidePanel::newAgentRequested, this, &MainWindow::newAgent);
    connect(sidePanel, &SidePanel::agentActivated, this, [this](const QString &id) {
        if (AgentSessionService *agents = services.agentSessions) {
            // Opening an archived agent takes it out of the archive first. The record pointer is
            // read before unarchive() and not used after it, since that call may change the stored
            // sessions.
            const ConversationRecord *record = agents->session(id);
            if (record && record->archived)
                agents->unarchive(id);
        }
        editorArea->openAgent(id);
        revealEditorOnMobile();
    });
    connect(sidePanel, &SidePanel::agentHideRequested, editorArea, &EditorArea::hideAgentTab);
    // Archiving also takes the agent's tab away, while agentHideRequested hides the tab without
    // archiving.
    connect(sidePanel, &SidePanel::agentArchiveRequested, this, [this](const QString &id) {
        if (services.agentSessions)
            services.agentSessions->archive(id);
        editorArea->hideAgentTab(id);
    });
    connect(sidePanel, &SidePanel::agentUnarchiveRequested, this, [this](const QString &id) {
        if (services.agentSessions)
            services.agentSessions->unarchive(id);
        editorArea->openAgent(id);
        revealEditorOnMobile();
    });
    connect(sidePanel, &SidePanel::agentStopRequested, this, [this](const QString &id) {
        if (services.agentSessions)
            services.agentSessions->cancel(id);
    });
    connect(sidePanel, &SidePanel::agentDeleteRequested, this, [this](const QString &id) {
        if (services.agentSessions)
            services.agentSessions->remove(id);
    });
    connect(sidePanel, &SidePanel::agentRenameRequested, this, [this](const QString &id, const QString &title) {
        if (services.agentSessions)
            services.agentSessions->rename(id, title);
    });
    connect(sidePanel, &SidePanel::agentDuplicateRequested, this, [this](const QString &id) {
        // duplicate() gives the id of the copy. An empty id, also used when there is no service,
        // means nothing was made, so neither focus nor tabs change.
        const QString copy = services.agentSessions ? services.agentSessions->duplicate(id) : QString();
        if (copy.isEmpty())
            return;
        focusAgents();
        editorArea->openAgent(copy);
    });

    // Tab state mirrored into the side panel's lists, once they exist.
    connect(editorArea, &EditorArea::agentTabVisibilityChanged, this, [this](const QString &id, bool open) {
        // The list may not be built yet, in which case this change isn't passed on.
        if (AgentListWidget *list = sidePanel->agents())
            list->setTabOpen(id, open);
    });
    connect(editorArea, &EditorArea::agentViewingChanged, this, [this](const QString &id) {
        if (AgentListWidget *list = sidePanel->agents())
            list->setViewingSession(id);
    });
    connect(editorArea, &EditorArea::terminalTabVisibilityChanged, this, [this](const QString &id, bool open) {
        if (TerminalListWidget *list = sidePanel->terminals())
            list->setTabOpen(id, open);
    });
    connect(editorArea, &EditorArea::terminalViewingChanged, this, [this](const QString &id) {
        if (TerminalListWidget *list = sidePanel->terminals())
            list->setViewingSession(id);
    });

    // Side panel: source control.
    connect(sidePanel, &SidePanel::openDiffRequested, this, [this, revealAndRefresh](const DiffDocument &document) {
        editorArea->openDiff(document);
        revealAndRefresh();
    });
    // The panel is given functions rather than a list, so it gets the unsaved files and edit
    // serials as they are when it asks, not as they were at wiring time.
    sidePanel->setUnsavedFiles([this] { return editorArea->unsavedFilePaths(); });
    sidePanel->setPageEditSerial([this](const QString &path) { return editorArea->pageEditSerial(path); });
    connect(sidePanel, &SidePanel::scmFileRestored, editorArea, &EditorArea::fileWrittenBack);
    connect(sidePanel, &SidePanel::scmOpenFileRequested, this, [this, revealAndRefresh](const QString &path) {
        editorArea->openFile(path);
        revealAndRefresh();
    });
    connect(sidePanel, &SidePanel::scmOpenUrlRequested, this, [this](const QString &url) {
        editorArea->openExternalUrl(url);
        updateStatusMessage();
    });
    connect(sidePanel, &SidePanel::scmBadgeCountChanged, activityBar, &ActivityBar::setSourceControlBadge);
    connect(sidePanel, &SidePanel::scmBranchLabelChanged, this, &MainWindow::updateStatusMessage);
    connect(sidePanel, &SidePanel::scmStatusMessage, this, &MainWindow::onScmStatusMessage);

    // Editor area requests.
    connect(editorArea, &EditorArea::signInRequested, this, &MainWindow::openLogin);
    connect(editorArea, &EditorArea::registerRequested, this, &MainWindow::openRegister);
    connect(editorArea, &EditorArea::signOutRequested, this, &MainWindow::logout);
    connect(editorArea, &EditorArea::openSettingsRequested, this, &MainWindow::openSettings);
    connect(editorArea, &EditorArea::openChatRequested, this, &MainWindow::newAgent);
    connect(editorArea, &EditorArea::openFolderRequested, this, &MainWindow::openFolder);
    connect(editorArea, &EditorArea::openRecentFolderRequested, this, &MainWindow::openRecentFolder);
    connect(editorArea, &EditorArea::revealInExplorerRequested, this, [this](const QString &path) {
        if (path.isEmpty())
            return;
        // The explorer activity is selected before the widget is fetched, because the side panel
        // may not have built it until then.
        showExplorer();
        if (FileExplorerWidget *explorer = sidePanel->explorer()) {
            explorer->revealPath(path);
            explorer->focusTree();
        }
    });
    connect(editorArea, &EditorArea::currentPageChanged, this, [this](const QString &pageId) {
        // The page id serves as the auxiliary panel's context, so the panel follows the active
        // tab.
        auxPanel->setContext(pageId);
        updateStatusMessage();
    });
    // Builds a slot from a member function of the source control panel, so the six diff signals
    // below share one lookup and null check. closeDiff says whether the diff tab goes away after
    // the call.
    const auto toScm = [this](void (SourceControlWidget::*call)(const QString &), bool closeDiff) {
        return [this, call, closeDiff](const QString &path) {
            // Fetched at the time of the signal, since the panel may not exist when the
            // connections are made.
            if (SourceControlWidget *scm = sidePanel->sourceControl())
                (scm->*call)(path);
            // Accepting or rejecting settles the diff, so its tab is closed, and only after the
            // panel has been called. Staging, unstaging and discarding pass false and leave the
            // tab to the panel's own updates.
            if (closeDiff)
                editorArea->closeDiff(path);
        };
    };
    connect(editorArea, &EditorArea::diffAcceptRequested, this, toScm(&SourceControlWidget::onDiffAccept, true));
    connect(editorArea, &EditorArea::diffRejectRequested, this, toScm(&SourceControlWidget::onDiffReject, true));
    connect(editorArea, &EditorArea::diffStageRequested, this, toScm(&SourceControlWidget::onDiffStage, false));
    connect(editorArea, &EditorArea::diffUnstageRequested, this, toScm(&SourceControlWidget::onDiffUnstage, false));
    connect(editorArea, &EditorArea::diffDiscardRequested, this, toScm(&SourceControlWidget::onDiffDiscard, false));
    // Passes false because this reports a diff that is already closed; asking to close it again
    // would be pointless.
    connect(editorArea, &EditorArea::diffClosed, this, toScm(&SourceControlWidget::forgetDiff, false));
    connect(sidePanel, &SidePanel::gitDiffUpdated, editorArea, &EditorArea::updateDiff);
    connect(editorArea, &EditorArea::navigateRequested, this, [this](const QString &path, int line, int column) {
        editorArea->openFileAt(path, line, column);
        updateStatusMessage();
    });

    // Auxiliary and bottom panels.
    connect(auxPanel, &AuxPanel::openWelcomeRequested, this, &MainWindow::openWelcome);
    connect(auxPanel, &AuxPanel::openSettingsRequested, this, &MainWindow::openSettings);
    connect(auxPanel, &AuxPanel::openAboutRequested, this, &MainWindow::openAbout);
    // Reads the saved visibility and writes its opposite, so the setting decides and not the state
    // of a button.
    connect(auxPanel, &AuxPanel::toggleBottomPanelRequested, this, [this] {
        if (services.settings)
            services.settings->setBottomPanelVisible(!services.settings->bottomPanelVisible());
    });
    connect(bottomPanel, &BottomPanel::closeRequested, this, [this] {
        if (services.settings)
            services.settings->setBottomPanelVisible(false);
    });
    connect(bottomPanel, &BottomPanel::openDiagnosticRequested, this,
            [this](const QString &path, int line, int column) {
                editorArea->openFileAt(path, line, column);
                updateStatusMessage();
            });
    // The window, not the panel, decides how the unread count is shown: the slot suppresses the
    // badge while the panel is visible.
    connect(bottomPanel, &BottomPanel::unreadChanged, this, &MainWindow::updateBottomToggleBadge);

    // The log is shared and independent of this window; giving the window as context ends the
    // connection when the window is destroyed. The "output" channel has its own view, and all
    // other channels go to the log view.
    connect(AppLog::instance(), &AppLog::lineAppended, this, [this](const QString &channel, const QString &line) {
        if (channel == QLatin1String("output"))
            bottomPanel->appendOutput(line);
        else
            bottomPanel->appendLog(line);
    });

    // Splitters and status bar toggles.
    connect(workbenchSplitter, &QSplitter::splitterMoved, this, &MainWindow::schedulePersistSplitterSizes);
    // splitterMoved fires many times during one drag, so both splitters go to a scheduling slot
    // instead of saving on each step.
    connect(centerSplitter, &QSplitter::splitterMoved, this, &MainWindow::schedulePersistSplitterSizes);
    // The status bar toggles write straight to the settings object, so they can be connected only
    // when there is one.
    if (settings) {
        connect(primarySideToggle, &QToolButton::toggled, settings, &AppSettings::setPrimarySideVisible);
        connect(auxiliarySideToggle, &QToolButton::toggled, settings, &AppSettings::setAuxiliarySideVisible);
        connect(bottomPanelToggle, &QToolButton::toggled, settings, &AppSettings::setBottomPanelVisible);
    }

    bindIdeContext();
    createShortcuts();
    // A filter on the application sees events for its objects before they do, including those of
    // child widgets. Qt drops the filter when the window is destroyed.
    qApp->installEventFilter(this);
}

void MainWindow::createShortcuts()
{
    // Takes the slot as auto because each lambda passed in has its own type. The shortcut belongs
    // to the window and is returned so that a caller can keep it.
    const auto add = [this](const char *keys, auto slot) {
        auto *shortcut = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
        // Window context makes the keys work from any focused child of this window, but not while
        // another top-level window is active.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
        return shortcut;
    };
    add("Ctrl+Shift+E", [this] { showExplorer(); });
    add("Ctrl+Shift+F", [this] { focusSearch(); });
    add("Ctrl+Shift+G", [this] { focusScm(); });
    add("Ctrl+Shift+A", [this] { focusAgents(); });
    // Kept in a member, unlike the other shortcuts, and assigned before syncNewAgentShortcut() is
    // called below.
    newAgentShortcut = add("Ctrl+Shift+L", [this] { newAgent(); });
    add("Ctrl+`", [this] { focusTerminal(); });
    add("Ctrl+Shift+`", [this] { newTerminal(); });
    syncNewAgentShortcut();
}

void MainWindow::selectActivity(AppSettings::Activity activity, bool revealSideBar)
{
    // The activity bar, the saved setting and the side panel hold the activity separately, so all
    // three are set together.
    activityBar->setCurrentActivity(activity);
    if (services.settings)
        services.settings->setActiveActivity(activity);
    sidePanel->setActivity(activity);
    // Only ever opens the side bar, and writes the setting only if it is hidden now. With
    // revealSideBar false, a hidden bar stays hidden.
    if (revealSideBar && services.settings && !services.settings->primarySideVisible())
        services.settings->setPrimarySideVisible(true);
}

void MainWindow::showExplorer()
{
    selectActivity(AppSettings::Activity::Explorer, true);
}

void MainWindow::showTerminals()
{
    selectActivity(AppSettings::Activity::Terminal, true);
}

void MainWindow::onOpenTerminalHere(const QString &directory)
{
    QString error;
    TerminalSession *session = services.terminals ? services.terminals->createIn(directory, &error, 80, 24) : nullptr;
    // The terminal list is shown whether or not the start succeeded, so the user ends up in the
    // same place.
    showTerminals();
    if (session) {
        editorArea->openTerminal(session->id());
        revealEditorOnMobile();
        updateStatusMessage();
        return;
    }
    // A missing service leaves the error text empty, as a failure without a message does, so a
    // general sentence is logged instead.
    AppLog::instance()->error(error.isEmpty() ? tr("Could not start a terminal.") : error);
}

void MainWindow::onDuplicateTerminal(const QString &id)
{
    QString error;
    TerminalSession *session = services.terminals ? services.terminals->duplicate(id, &error) : nullptr;
    if (!session) {
        // A failure without a message, such as a missing service, ends quietly here.
        if (!error.isEmpty())
            AppLog::instance()->error(error);
        return;
    }
    // Switches the bar and the panel directly rather than through selectActivity(), so the saved
    // activity isn't rewritten and a hidden side bar isn't opened.
    activityBar->setCurrentActivity(AppSettings::Activity::Terminal);
    sidePanel->setActivity(AppSettings::Activity::Terminal);
    editorArea->openTerminal(session->id());
}

void MainWindow::onScmStatusMessage(const QString &text)
{
    // A blank message is ignored, so it can't wipe the current status line.
    if (text.trimmed().isEmpty())
        return;
    statusMessageLabel->setText(text);
    // The message is temporary. start() on a running timer begins the interval again, so a second
    // message gets its full time on screen.
    statusRestoreTimer->start();
}

// IDE context: the one writer of what the agent is told the user sees.
void MainWindow::bindIdeContext()
{
    IdeContextStore *store = IdeContextStore::instance();
    connect(editorArea, &EditorArea::currentFileChanged, this, [this, store](const QString &path) {
        store->setCurrentFile(path, 1);
        updateStatusMessage();
        FileExplorerWidget *explorer = sidePanel->explorer();
        // The tree follows the editor except while it has the focus, when moving its selection
        // would disturb someone browsing in it.
        if (!path.isEmpty() && explorer && !explorer->treeHasFocus())
            explorer->revealPath(path);
    });
    connect(editorArea, &EditorArea::currentFileCursorChanged, this, [store](const QString &path, int line) {
        // A cursor report without a file is dropped here; clearing the current file is left to
        // currentFileChanged.
        if (!path.isEmpty())
            store->setCurrentFile(path, line);
    });
    connect(editorArea, &EditorArea::terminalFocused, this, [this, store](const QString &id) {
        store->setCurrentTerminal(id);
        // Focus is also a moment to refresh the folder and last command, which may have changed
        // since the terminal was last recorded.
        if (TerminalSession *session = services.terminals ? services.terminals->session(id) : nullptr)
            store->setTerminalMeta(id, session->cwd(), session->lastCommand());
        if (TerminalListWidget *list = sidePanel->terminals())
            list->setActiveSession(id);
    });
    // The slot takes none of the signal's arguments: it rebuilds the list from the terminal
    // service. The connection to the side panel's list in bindWorkbench() is separate, and both
    // run.
    connect(editorArea, &EditorArea::terminalTabVisibilityChanged, this, &MainWindow::publishOpenTerminals);

    connect(editorArea, &EditorArea::fileOpened, this, [this, store](const QString &path, const QString &text) {
        store->fileOpened(path);
        // Lines are counted in the text the editor hands over, so what the store knows matches the
        // page and not the file on disk.
        store->setFileBufferMeta(path, IdeContextStore::countLinesInText(text), -1);
        if (services.lsp)
            services.lsp->documentOpened(path, text);
    });
    // The language server gets the new text on change, without waiting for a save, so its
    // diagnostics can follow unsaved edits.
    connect(editorArea, &EditorArea::fileContentChanged, this, [this, store](const QString &path, const QString &text) {
        store->setFileBufferMeta(path, IdeContextStore::countLinesInText(text), -1);
        if (services.lsp)
            services.lsp->documentChanged(path, text);
    });
    connect(editorArea, &EditorArea::fileSaved, this, [this](const QString &path, const QString &text) {
        if (services.lsp)
            services.lsp->documentSaved(path, text);
        // A save can change the git status. The debounced form is used because several files may
        // be saved in quick succession.
        if (services.git)
            services.git->refreshDebounced(250);
    });
    connect(editorArea, &EditorArea::fileClosed, this, [this, store](const QString &path) {
        store->fileClosed(path);
        if (services.lsp)
            services.lsp->documentClosed(path);
    });
    connect(diagnosticsRefreshTimer, &QTimer::timeout, this, &MainWindow::refreshDiagnostics);

    if (TerminalSessionService *terminals = services.terminals) {
        // A new terminal is tracked first and then published, so its folder and last command are
        // already in the store when its id appears in the open list.
        connect(terminals, &TerminalSessionService::sessionCreated, this, [this](const QString &id) {
            trackTerminal(id);
            publishOpenTerminals();
        });
        connect(terminals, &TerminalSessionService::sessionClosed, this, &MainWindow::publishOpenTerminals);
        // Terminals that already exist announced themselves before this connection was made, so
        // they are tracked here by hand.
        const QList<TerminalSession *> sessions = terminals->sessions();
        for (TerminalSession *session : sessions) {
            if (session)
                trackTerminal(session->id());
        }
        // Published once more at the end, so the store starts with the present list, even an empty
        // one.
        publishOpenTerminals();
    }
    // The workspace root itself has one writer, the application object.
    if (services.workspace)
        connect(services.workspace, &WorkspaceService::workspaceChanged, this, &MainWindow::updateStatusMessage);
    if (LspManager *lsp = services.lsp) {
        // Diagnostics can arrive in quick bursts. Each signal starts the timer again, so the
        // refresh waits until they pause. qOverload<>() picks the start() that takes no interval
        // and uses the timer's own.
        connect(lsp, &LspManager::diagnosticsChanged, diagnosticsRefreshTimer, qOverload<>(&QTimer::start));
        connect(lsp, &LspManager::statusChanged, diagnosticsRefreshTimer, qOverload<>(&QTimer::start));
        // The server has changed these files itself, so open pages are reloaded by force, unlike
        // the bus events, which reload only clean pages.
        connect(lsp, &LspManager::filesMutated, this, [this](const QList<QString> &paths) {
            for (const QString &path : paths)
                editorArea->forceReloadFileIfOpen(path);
        });
        // Shows what the server already knows without waiting for its next signal.
        refreshDiagnostics();
    }
    if (services.eventBus)
        connect(services.eventBus, &EventBus::eventPublished, this, &MainWindow::onBusEvent);
}

// Records a terminal's folder and last command, and keeps them up to date as commands are
// submitted. Call it once per terminal, since each call adds another connection; bindIdeContext()
// does so for existing sessions and for each new one.
void MainWindow::trackTerminal(const QString &id)
{
    TerminalSession *session = services.terminals ? services.terminals->session(id) : nullptr;
    if (!session)
        return;
    IdeContextStore::instance()->setTerminalMeta(id, session->cwd(), session->lastCommand());
    connect(session, &TerminalSession::commandSubmitted, session, [this, id](const QString &command) {
        // The session is looked up again by id for each command, so the folder is the current one.
        // If it isn't found, the command is still recorded, with an empty folder.
        TerminalSession *current = services.terminals ? services.terminals->session(id) : nullptr;
        IdeContextStore::instance()->setTerminalMeta(id, current ? current->cwd() : QString(), command);
    });
}

void MainWindow::publishOpenTerminals()
{
    // The whole list is sent each time, so a closed terminal drops out without a removal call, and
    // no service means an empty list.
    QStringList ids;
    if (services.terminals) {
        const QList<TerminalSession *> sessions = services.terminals->sessions();
        for (TerminalSession *session : sessions) {
            if (session)
                ids << session->id();
        }
    }
    IdeContextStore::instance()->setOpenTerminals(ids);
}

void MainWindow::refreshDiagnostics()
{
    LspManager *lsp = services.lsp;
    if (!lsp)
        return;
    // The first half feeds the visible side: the problems panel gets everything the server
    // reports, and editors get the diagnostics of their own path.
    bottomPanel->setProblemsStatus(lsp->statusText());
    bottomPanel->setProblems(lsp->allDiagnostics());
    const QList<QString> paths = lsp->diagnosticPaths();
    for (const QString &path : paths)
        editorArea->applyDiagnostics(path, lsp->diagnosticsFor(path));

    // The second half feeds the agent's context, which covers the store's open files rather than
    // the whole workspace. The 12 passed to openFiles() limits how many are asked for.
    IdeContextStore *store = IdeContextStore::instance();
    QList<IdeDiagnostic> snapshot;
    const QList<IdeOpenFile> files = store->openFiles(12);
    for (const IdeOpenFile &file : files) {
        const QList<LspDiagnostic> diagnostics = lsp->diagnosticsFor(file.path);
        // One flat list is built across files: two open files with 3 and 0 diagnostics give 3
        // items, each carrying the path of its file.
        for (const LspDiagnostic &d : diagnostics) {
            IdeDiagnostic item;
            item.path = file.path;
            // The store's relative path is preferred; the server's own is used when the store has
            // none.
            item.relativePath = file.relativePath.isEmpty() ? d.relativePath : file.relativePath;
            item.message = d.message;
            item.severity = d.severity;
            item.line = d.line;
            item.column = d.column;
            snapshot.append(item);
        }
    }
    // Replaced even when the list is empty, so problems that have been resolved don't linger in
    // the context.
    store->setDiagnosticsSnapshot(snapshot);
}

void MainWindow::onBusEvent(const BusEvent &event)
{
    // A missing key gives an empty string rather than an error, which is why the branches below
    // check the path before closing or reloading.
    const QString absolutePath = event.payload.value(QStringLiteral("absolute_path")).toString();
    if (event.type == QLatin1String("workspace.file_deleted")) {
        if (!absolutePath.isEmpty())
            editorArea->closeFileIfOpen(absolutePath);
    } else if (event.type == QLatin1String("workspace.file_moved")
               || event.type == QLatin1String("workspace.file_renamed")) {
        // A move and a rename are handled alike: the open page is pointed at the new path instead
        // of being closed and reopened.
        editorArea->retargetOpenFile(absolutePath,
                                     event.payload.value(QStringLiteral("dest_absolute_path")).toString());
    } else if (event.type == QLatin1String("workspace.file_written")) {
        // A write that comes from accepting a change has already been reviewed. Queueing it again
        // would put the same change back in front of the user, so the page is just reloaded, and
        // only if it has no unsaved edits.
        if (event.payload.value(QStringLiteral("from_accept")).toBool()) {
            if (!absolutePath.isEmpty())
                editorArea->reloadFileIfOpenClean(absolutePath);
            return;
        }
        // Any other write goes to review. Without a "staged" key in the payload it counts as not
        // staged.
        queueChangeForReview(event.payload, event.payload.value(QStringLiteral("staged")).toBool());
    } else if (event.type == QLatin1String("workspace.file_staged")) {
        queueChangeForReview(event.payload, true);
    }
}

void MainWindow::queueChangeForReview(const QJsonObject &payload, bool staged)
{
    FileChangeRecord record = FileChangeRecord::fromEditEvent(payload, staged);
    // The id joins the time in milliseconds and the path, so two later edits of one file stay
    // distinct, for example "1700000000000-src/a.cpp".
    record.id = QStringLiteral("%1-%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(record.path);
    // Without an absolute path there is no file to review or reload, so the event is dropped
    // before anything is stored or logged.
    if (record.absolutePath.isEmpty())
        return;
    // Kept in the service too: the panel, built when first shown, starts from them.
    AgentChangeReview::keepForReview(record);
    // If the panel exists it gets the record directly, since it reads the kept ones only when it
    // is built.
    if (SourceControlWidget *scm = sidePanel->sourceControl())
        scm->addChange(record);
    // A staged edit leaves the open page alone. A plain file change reloads it, but a page with
    // unsaved edits keeps them.
    if (!staged)
        editorArea->reloadFileIfOpenClean(record.absolutePath);
    // The log line names the record's path, or the absolute one if that is empty.
    AppLog::instance()->info(QStringLiteral("%1 queued for review: %2")
                                 .arg(staged ? QStringLiteral("Staged edit") : QStringLiteral("File change"),
                                      record.path.isEmpty() ? record.absolutePath : record.path));
}
