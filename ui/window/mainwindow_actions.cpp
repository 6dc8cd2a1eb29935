// The open, focus and save actions shared by the panels, the shortcuts and
// the command palette; announcement actions and "vorlex:" app URLs.
#include "ui/window/mainwindow.h"

#include "core/app/applog.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "ui/chrome/activitybar.h"
#include "ui/chrome/auxpanel.h"
#include "ui/chrome/bottompanel.h"
#include "ui/chrome/commandpalette.h"
#include "ui/chrome/sidepanel.h"
#include "ui/editor/editorarea.h"
#include "ui/explorer/fileexplorerwidget.h"
#include "ui/explorer/findinfileswidget.h"
#include "ui/git/sourcecontrolwidget.h"
#include "ui/terminal/terminallistwidget.h"

#include <QDesktopServices>
#include <QUrl>

namespace {

// The order of the tests matters: the null check guards the call, and an empty id never reaches
// the service. An id whose session the service no longer returns counts as no session.
bool hasSession(TerminalSessionService *terminals, const QString &id)
{
    return terminals && !id.isEmpty() && terminals->session(id);
}

// "vorlex://x", "vorlex:x", "//x" and "x/?q" all name the route "x".
QString normaliseRoute(const QString &target)
{
    QString route = target.trimmed();
    if (route.startsWith(QLatin1String("vorlex://"), Qt::CaseInsensitive))
        route.remove(0, 9);
    else if (route.startsWith(QLatin1String("vorlex:"), Qt::CaseInsensitive))
        route.remove(0, 7);
    if (route.startsWith(QLatin1String("//")))
        route.remove(0, 2);
    // The query is cut before the trailing slashes. The other way round, "x/?q" would end as "x/"
    // and match no route.
    const qsizetype query = route.indexOf(QLatin1Char('?'));
    if (query >= 0)
        route.truncate(query);
    // The size test stops at one character, so a lone "/" stays as it is instead of becoming
    // empty.
    while (route.size() >= 2 && route.endsWith(QLatin1Char('/')))
        route.chop(1);
    // Lower-casing covers the whole route, so a settings section taken from it is in lower case as
    // well.
    return route.toLower();
}

} // namespace

void MainWindow::newAgent()
{
    selectActivity(AppSettings::Activity::Agents, !isMobileWorkbench());
    editorArea->newAgent();
    // Does nothing outside mobile mode. There the side panel and the editor share one space, so
    // the panel has to close before the agent tab can be seen.
    revealEditorOnMobile();
    updateStatusMessage();
}

void MainWindow::focusAgents()
{
    selectActivity(AppSettings::Activity::Agents, !isMobileWorkbench());
    editorArea->openChat();
    revealEditorOnMobile();
    updateStatusMessage();
}

void MainWindow::openChat()
{
    focusAgents();
}

void MainWindow::openSettings()
{
    // Opens settings without naming a section; the "settings/..." routes in openProductAction()
    // pass one.
    editorArea->openSettings(QString());
    auxPanel->setContext(QStringLiteral("settings"));
    revealEditorOnMobile();
}

void MainWindow::openAbout()
{
    editorArea->openAbout();
    auxPanel->setContext(QStringLiteral("about"));
}

void MainWindow::openWelcome()
{
    editorArea->openWelcome();
    auxPanel->setContext(QStringLiteral("welcome"));
}

void MainWindow::saveCurrentFile()
{
    // A false result leaves the status message as it was.
    if (editorArea->saveCurrentFile())
        updateStatusMessage();
}

void MainWindow::newTerminal()
{
    QString error;
    // Without a terminal service the session is null and the error text stays empty, which leads
    // to the generic message below.
    TerminalSession *session = services.terminals ? services.terminals->create(&error, 80, 24) : nullptr;
    // The activity is selected before the result is checked, so it changes even when no terminal
    // could be started.
    selectActivity(AppSettings::Activity::Terminal, !isMobileWorkbench());
    if (!session) {
        AppLog::instance()->error(error.isEmpty() ? tr("Could not start a terminal.") : error);
        return;
    }
    editorArea->openTerminal(session->id());
    revealEditorOnMobile();
    updateStatusMessage();
}

// Picks a terminal in falling order of preference: the one in the current editor tab, the
// service's active one, the last in the session list, and finally a new one. If the current tab
// has no terminal, the active id has no session and the list holds b and c, then c is opened.
void MainWindow::focusTerminal()
{
    TerminalSessionService *terminals = services.terminals;
    QString id = editorArea->currentTerminalId();
    if (id.isEmpty() && terminals)
        id = terminals->activeId();
    // An id alone is not enough, because a tab can still carry the id of a session that is gone.
    // Such an id is replaced here rather than opened.
    if (!hasSession(terminals, id)) {
        const QList<TerminalSession *> sessions = terminals ? terminals->sessions() : QList<TerminalSession *>();
        // The empty test has to come first, as constLast() must not be called on an empty list. A
        // null last entry also yields an empty id and so leads to a new terminal.
        id = sessions.isEmpty() || !sessions.constLast() ? QString() : sessions.constLast()->id();
    }
    if (id.isEmpty()) {
        // newTerminal() opens its own tab and reveals the editor, so nothing is left to do after
        // it.
        newTerminal();
        return;
    }
    editorArea->openTerminal(id);
    revealEditorOnMobile();
}

void MainWindow::focusSearch()
{
    selectActivity(AppSettings::Activity::Search, !isMobileWorkbench());
    // The query field is in the side panel, so on mobile the panel must be opened.
    // onActivityChosen() does that, the reverse of the revealEditorOnMobile() call in the actions
    // that end in the editor.
    if (isMobileWorkbench())
        onActivityChosen(AppSettings::Activity::Search);
    if (FindInFilesWidget *search = sidePanel->search())
        search->focusQuery();
}

void MainWindow::focusScm()
{
    selectActivity(AppSettings::Activity::SourceControl, !isMobileWorkbench());
    // As in focusSearch(), the target is in the side panel, which mobile mode may have closed.
    if (isMobileWorkbench())
        onActivityChosen(AppSettings::Activity::SourceControl);
    if (SourceControlWidget *scm = sidePanel->sourceControl())
        scm->focusPanel();
}

void MainWindow::focusChanges()
{
    focusScm();
}

void MainWindow::focusProblems()
{
    // Visibility is changed through the setting, and written only if the panel is marked as
    // hidden, so repeated calls cause no further writes.
    if (services.settings && !services.settings->bottomPanelVisible())
        services.settings->setBottomPanelVisible(true);
    bottomPanel->focusProblems();
}

void MainWindow::openCommandPalette()
{
    // The palette is built on first use and then kept. The connections belong inside this block:
    // made on every opening, they would pile up and run each action several times.
    if (!commandPalette) {
        commandPalette = new CommandPalette(this);
        CommandPalette *p = commandPalette;
        connect(p, &CommandPalette::newWindowRequested, this, &MainWindow::newWindow);
        connect(p, &CommandPalette::openFolderRequested, this, &MainWindow::openFolder);
        connect(p, &CommandPalette::openFolderInNewWindowRequested, this, &MainWindow::openFolderInNewWindow);
        connect(p, &CommandPalette::connectToHostRequested, this, &MainWindow::connectToHost);
        connect(p, &CommandPalette::connectToHostInNewWindowRequested, this, &MainWindow::connectToHostInNewWindow);
        connect(p, &CommandPalette::openRemoteFolderRequested, this, [this] { openRemoteFolder(QString()); });
        connect(p, &CommandPalette::forwardPortRequested, this, &MainWindow::openPortForwardDialog);
        connect(p, &CommandPalette::detectListenPortsRequested, this, &MainWindow::detectRemoteListenPorts);
        connect(p, &CommandPalette::killRemoteHostRequested, this, &MainWindow::killRemoteHost);
        connect(p, &CommandPalette::openChatRequested, this, &MainWindow::focusAgents);
        connect(p, &CommandPalette::newAgentRequested, this, &MainWindow::newAgent);
        connect(p, &CommandPalette::hideAgentTabRequested, this, [this] {
            // The id is read when the command fires, not when the palette is built, so it names
            // the tab that is current at that moment. The terminal commands below do the same.
            const QString id = editorArea->currentAgentId();
            if (!id.isEmpty())
                editorArea->hideAgentTab(id);
        });
        connect(p, &CommandPalette::openSettingsRequested, this, &MainWindow::openSettings);
        connect(p, &CommandPalette::openWelcomeRequested, this, &MainWindow::openWelcome);
        connect(p, &CommandPalette::toggleBottomRequested, this, [this] {
            // Flips the stored value instead of the panel itself, so without settings the command
            // has no effect.
            if (services.settings)
                services.settings->setBottomPanelVisible(!services.settings->bottomPanelVisible());
        });
        connect(p, &CommandPalette::togglePrimaryRequested, this, [this] {
            if (services.settings)
                services.settings->setPrimarySideVisible(!services.settings->primarySideVisible());
        });
        connect(p, &CommandPalette::newTerminalRequested, this, &MainWindow::newTerminal);
        connect(p, &CommandPalette::focusTerminalRequested, this, &MainWindow::focusTerminal);
        connect(p, &CommandPalette::hideTerminalTabRequested, this, [this] {
            const QString id = editorArea->currentTerminalId();
            if (!id.isEmpty())
                editorArea->hideTerminalTab(id);
        });
        connect(p, &CommandPalette::killActiveTerminalRequested, this, [this] {
            QString id = editorArea->currentTerminalId();
            // The terminal in the current tab wins; the service's active one is only the fallback.
            // The kill then goes through the side panel's terminal list as a request, and is
            // dropped if there is no list or no id.
            if (id.isEmpty() && services.terminals)
                id = services.terminals->activeId();
            if (TerminalListWidget *list = sidePanel->terminals(); list && !id.isEmpty())
                list->requestKill(id);
        });
        connect(p, &CommandPalette::focusChangesRequested, this, &MainWindow::focusChanges);
        connect(p, &CommandPalette::focusSearchRequested, this, &MainWindow::focusSearch);
        connect(p, &CommandPalette::focusProblemsRequested, this, &MainWindow::focusProblems);
        connect(p, &CommandPalette::focusScmRequested, this, &MainWindow::focusScm);
        connect(p, &CommandPalette::newFileRequested, this, [this] {
            // Passes true in mobile mode too, unlike newAgent() and newTerminal(), since the
            // explorer itself is needed here.
            selectActivity(AppSettings::Activity::Explorer, true);
            if (FileExplorerWidget *explorer = sidePanel->explorer())
                explorer->newFile();
        });
        connect(p, &CommandPalette::newFolderRequested, this, [this] {
            selectActivity(AppSettings::Activity::Explorer, true);
            if (FileExplorerWidget *explorer = sidePanel->explorer())
                explorer->newFolder();
        });
        connect(p, &CommandPalette::revealActiveFileRequested, this, [this] {
            selectActivity(AppSettings::Activity::Explorer, true);
            const QString path = editorArea->currentFilePath();
            // With no file in the current tab the Explorer activity is still selected, but the
            // tree's position and focus are left alone.
            if (FileExplorerWidget *explorer = sidePanel->explorer(); explorer && !path.isEmpty()) {
                explorer->revealPath(path);
                explorer->focusTree();
            }
        });
        connect(p, &CommandPalette::collapseExplorerRequested, this, [this] {
            if (FileExplorerWidget *explorer = sidePanel->explorer())
                explorer->collapseAllFolders();
        });
        // The tab commands use the editor area as receiver or context, so Qt drops these
        // connections when it is destroyed and no lambda runs on a deleted editor.
        connect(p, &CommandPalette::closeTabRequested, editorArea, &EditorArea::closeActiveTab);
        connect(p, &CommandPalette::closeOtherTabsRequested, editorArea, [this] { (void)editorArea->closeOtherTabs(); });
        connect(p, &CommandPalette::closeAllTabsRequested, editorArea, [this] { (void)editorArea->closeAllTabs(); });
        connect(p, &CommandPalette::reopenClosedTabRequested, editorArea, &EditorArea::reopenClosedTab);
        connect(p, &CommandPalette::splitEditorRightRequested, editorArea,
                [this] { editorArea->splitEditor(Qt::Horizontal); });
        connect(p, &CommandPalette::splitEditorDownRequested, editorArea,
                [this] { editorArea->splitEditor(Qt::Vertical); });
    }
    // The palette outlives a change of language, so its texts are refreshed at each opening.
    commandPalette->retranslateUi();
    commandPalette->openCentered();
}

void MainWindow::bringForward()
{
    // Clears only the minimized bit and keeps the others, so a window that was maximized before
    // being minimized comes back maximized.
    if (isMinimized())
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void MainWindow::openProductAction(const QString &kind, const QString &target)
{
    // Runs before the kind is looked at, so an unknown kind or route still raises the window, and
    // does nothing more.
    bringForward();
    const QString k = kind.trimmed().toLower();
    if (k == QLatin1String("url")) {
        // "http:" and "file:" targets, text without a scheme and an https URL without a host are
        // all dropped without a message.
        const QUrl url(target.trimmed(), QUrl::TolerantMode);
        // Announcements come from the network: only a web page is ever opened.
        if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 && !url.host().isEmpty())
            QDesktopServices::openUrl(url);
        return;
    }
    if (k != QLatin1String("app"))
        return;
    const QString route = normaliseRoute(target);
    if (route == QLatin1String("chat") || route == QLatin1String("agents"))
        openChat();
    else if (route == QLatin1String("about"))
        openAbout();
    else if (route == QLatin1String("welcome"))
        openWelcome();
    else if (route == QLatin1String("explorer"))
        onActivityChosen(AppSettings::Activity::Explorer);
    else if (route == QLatin1String("search"))
        focusSearch();
    else if (route == QLatin1String("scm"))
        focusScm();
    else if (route == QLatin1String("terminal"))
        focusTerminal();
    else if (route == QLatin1String("settings"))
        openSettings();
    else if (route.startsWith(QLatin1String("settings/"))) {
        // "settings/" has nine characters, so "settings/editor" passes "editor". At least one
        // character follows the slash, because normaliseRoute() has already turned a bare
        // "settings/" into "settings".
        editorArea->openSettings(route.mid(9));
        auxPanel->setContext(QStringLiteral("settings"));
        revealEditorOnMobile();
    }
}

void MainWindow::handleOpenUrl(const QString &url)
{
    if (!url.startsWith(QLatin1String("vorlex:"), Qt::CaseInsensitive))
        return;
    // Routes need the window's widgets, so URLs that arrive before it is built are queued in order
    // of arrival. They are kept whole, prefix included, in the form this method accepts.
    if (!built) {
        openUrlsBeforeBuild.append(url);
        return;
    }
    bringForward();
    QString rest = url.mid(7);
    if (rest.startsWith(QLatin1String("//")))
        rest.remove(0, 2);
    rest = rest.trimmed();
    if (!rest.isEmpty())
        openProductAction(QStringLiteral("app"), rest);
}
