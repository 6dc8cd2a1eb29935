// Opening workspaces: the folder dialog, recent entries, the command line,
// the last workspace at start, and further window processes.
#include "ui/window/mainwindow.h"

#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/app/startuptrace.h"
#include "core/app/windowlaunch.h"
#include "core/chat/agentsessionservice.h"
#include "core/app/filebackendpaths.h"
#include "core/app/workspacehandle.h"
#include "core/mcp/mcpmanager.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshcredentialstore.h"
#include "core/ssh/sshremotefolderservice.h"
#include "core/ssh/sshsessionservice.h"
#include "ui/chat/chatpage.h"
#include "ui/transcript/chattranscriptview.h"
#include "ui/chrome/activitybar.h"
#include "ui/chrome/sidepanel.h"
#include "ui/editor/editorarea.h"
#include "ui/theme/brandpalette.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QTimer>

// Folders on this computer go through deferLocalOpen, which opens on a later event-loop turn and
// passes a good result to applyOpenedWorkspace. Remote entries have their target resolved off the
// GUI thread, then pass a saved-password lookup and a host-key question before beginSshConnect.
// hostKeyCheckPending keeps a second lookup from starting, pendingRemotePath and
// restoringRemoteWorkspace carry state across those callbacks, and startFolderOpenPending with
// startSessionsLoad tells the start's veil when to lift. A further window opens nothing here: its
// choice travels in a WindowLaunch to a new process.
bool MainWindow::preferRemoteFolderUi() const
{
    return (services.sshSessions && services.sshSessions->isConnected())
        || (services.sshRemoteFolders && services.sshRemoteFolders->isRemoteOpen());
}

void MainWindow::setRestoringOverlayVisible(bool visible, const QString &text)
{
    // Under the start's veil the folder opens unseen.
    if (!restoreOverlay || (visible && startVeil))
        return;
    // Hiding passes the guard above even while the veil is up, so an overlay shown earlier can
    // still be taken down.
    if (!visible) {
        restoreOverlay->hide();
        return;
    }
    restoreOverlayLabel->setText(text.isEmpty() ? tr("Loading…") : text);
    // Sized on every show, since the central area may have changed size while the overlay was
    // hidden.
    restoreOverlay->setGeometry(0, 0, centralRoot->width(), centralRoot->height());
    restoreOverlay->show();
    restoreOverlay->raise();
}

QString MainWindow::pickLocalFolder()
{
    // With no open workspace the start stays empty, which leaves the dialog's first directory to
    // Qt.
    const QString start = services.workspace && services.workspace->isOpen() ? services.workspace->root() : QString();
    return QFileDialog::getExistingDirectory(this, tr("Open Folder"), start,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

// Returns before anything is opened, so callers learn no result. The zero timer gives the event
// loop a turn, in which the overlay can paint before open() occupies the GUI thread.
void MainWindow::deferLocalOpen(const QString &path)
{
    setRestoringOverlayVisible(true, tr("Opening folder…"));
    QPointer<MainWindow> self(this);
    QTimer::singleShot(0, this, [self, path] {
        if (!self)
            return;
        if (!self->services.workspace) {
            self->setRestoringOverlayVisible(false);
            return;
        }
        const WorkspaceOpenResult result = self->services.workspace->open(path);
        // Cleared whether or not the open succeeded. From here on a starting conversation load
        // counts for the veil.
        self->startFolderOpenPending = false;
        if (!result.ok) {
            // Tried before the message box, which blocks this function until it is answered. With
            // no workspace open there is nothing left to wait for, so the veil goes at once.
            self->liftStartVeilWhenRestored();
            self->setRestoringOverlayVisible(false);
            // Kept by the user's own answer to a save question: nothing to tell.
            if (result.code != QLatin1String("cancelled"))
                QMessageBox::warning(self, tr("Open Folder"), result.message, QMessageBox::Ok);
            return;
        }
        self->applyOpenedWorkspace(result);
        // Hidden a turn later, so the overlay still covers the window while work queued by the
        // open gets its chance to run.
        QTimer::singleShot(0, self, [self] {
            if (self)
                self->setRestoringOverlayVisible(false);
        });
    });
}

// Mirrors the choice of applyStartupLaunch: the folder handed over, else
// the last one, when it is a folder on this computer.
bool MainWindow::startRestoresLocalFolder() const
{
    const WindowLaunch launch = services.windowLaunch ? *services.windowLaunch : WindowLaunch();
    QString entry = launch.openFolder.trimmed();
    if (entry.isEmpty()) {
        // A host to connect to, a launch that skips the restore, missing settings or the "empty"
        // preference all mean that no last folder is taken.
        if (launch.connectHost || launch.skipRestoreLastWorkspace() || !services.settings
            || services.settings->stringPref(QStringLiteral("window_restoration")) == QLatin1String("empty"))
            return false;
        const QStringList recent = services.settings->recentWorkspaces();
        if (recent.isEmpty())
            return false;
        entry = recent.constFirst();
    }
    const WorkspaceHandle handle = WorkspaceHandle::parse(entry);
    // A valid handle settles the answer by itself. The disk is looked at only for a local one, so
    // a remote path that happens to exist here as well does not count.
    if (handle.isValid())
        return handle.isLocal() && QFileInfo(handle.path).isDir();
    // Text that is no valid handle is tried as a plain path, except after "ssh+": a malformed
    // remote entry is still not a local folder.
    return !entry.startsWith(QLatin1String("ssh+")) && QFileInfo(entry).isDir();
}

// Covers the editor area during the start and sets up what decides its end: the pending flag, the
// two load signals and a polling timer. Without an editor area none of this is set up, and
// liftStartVeilWhenRestored returns at once.
void MainWindow::raiseStartVeil()
{
    if (!editorArea)
        return;
    startVeil = new QWidget(editorArea);
    startVeil->setObjectName(QStringLiteral("startVeil"));
    // Opaque, so what stands beneath it is not painted at all.
    startVeil->setAutoFillBackground(true);
    QPalette palette = startVeil->palette();
    palette.setColor(QPalette::Window, BrandPalette::current().background);
    startVeil->setPalette(palette);
    startVeil->setGeometry(editorArea->rect());
    startVeil->show();
    startVeil->raise();
    editorArea->installEventFilter(this);
    startFolderOpenPending = true;
    // Both connections use the veil as their context, so they end when it is destroyed.
    if (AgentSessionService *agents = services.agentSessions) {
        // The conversations that count are the ones loaded after the open.
        connect(agents, &AgentSessionService::sessionsLoadStarted, startVeil, [this] {
            if (!startFolderOpenPending)
                startSessionsLoad = 1;
        });
        // A finish counts only after a counted start. A load begun before the open is ignored at
        // its start, and its finish finds no 1 to turn into 2; the next start sets 1 and its
        // finish sets 2.
        connect(agents, &AgentSessionService::sessionsLoadFinished, startVeil, [this] {
            if (startSessionsLoad == 1)
                startSessionsLoad = 2;
        });
    }
    // Each step of the restore ends on a turn of its own (the folder's open,
    // its conversations' load, the chat's rows), so a short check looks for
    // the end, and gives up on it after a while.
    auto *clock = new QElapsedTimer;
    clock->start();
    startVeilCheck = new QTimer(this);
    startVeilCheck->setInterval(16);
    // Once kStartVeilLatestMs has passed, the check runs as late and lifts the veil whatever is
    // still loading.
    connect(startVeilCheck, &QTimer::timeout, this,
            [this, clock] { liftStartVeilWhenRestored(clock->elapsed() >= kStartVeilLatestMs); });
    connect(startVeilCheck, &QObject::destroyed, this, [clock] { delete clock; });
    startVeilCheck->start();
}

// Called on each timer tick and directly after a failed open. A return before the end leaves the
// veil for the next tick; once it is lifted, the null pointer makes further calls do nothing.
void MainWindow::liftStartVeilWhenRestored(bool late)
{
    if (!startVeil)
        return;
    AgentSessionService *agents = services.agentSessions;
    if (!late) {
        if (startFolderOpenPending)
            return;
        // With no open workspace or no session service there are no conversations to wait for, and
        // the veil lifts straight away.
        if (services.workspace && services.workspace->isOpen() && agents) {
            // The folder's conversations load after it opened.
            if (startSessionsLoad != 2 || agents->isLoading())
                return;
            // A chat the folder had open, when it is the page in front, shows
            // its rows first.
            const QString id = editorArea ? editorArea->currentAgentId() : QString();
            if (!agents->openIds().isEmpty() && !id.isEmpty()) {
                const ChatPage *chat = editorArea->agentPage(id);
                if (!chat || !chat->historyRestored())
                    return;
                const auto *rows = chat->findChild<ChatTranscriptView *>();
                // No rows while the store holds messages means the transcript is not filled yet. A
                // chat with 0 stored messages passes, as its empty view is already complete.
                if (rows && rows->itemCount() == 0 && agents->store().messageCount(id) > 0)
                    return;
            }
        }
    }
    StartupTrace::mark(late ? "restored layout shown (late)" : "restored layout shown");
    startVeil->hide();
    startVeil->deleteLater();
    // Cleared now, though the widget is deleted later: setRestoringOverlayVisible tests this
    // pointer and shows the overlay again from here on.
    startVeil = nullptr;
    if (startVeilCheck) {
        startVeilCheck->stop();
        // This may be running inside the timer's own timeout, so the timer must not be deleted on
        // the spot.
        startVeilCheck->deleteLater();
        startVeilCheck = nullptr;
    }
}

void MainWindow::openFolder()
{
    // A connected host is enough to get the remote picker, even with no remote folder open yet.
    if (preferRemoteFolderUi()) {
        openRemoteFolder(QString());
        return;
    }
    const QString path = pickLocalFolder();
    if (path.isEmpty())
        return;
    // As plain text a folder name could read as a URI; its handle cannot.
    const QString uri = WorkspaceHandle::fromLocalPath(path).uri();
    deferLocalOpen(uri.isEmpty() ? path : uri);
}

// Runs only after a successful open. It puts the workspace in the recent list, whose first entry
// restoreLastWorkspace reads at a later start.
void MainWindow::applyOpenedWorkspace(const WorkspaceOpenResult &result)
{
    selectActivity(AppSettings::Activity::Explorer, true);
    const QString opened = result.uri.isEmpty() ? result.root : result.uri;
    AppSettings *settings = services.settings;
    if (settings) {
        settings->addRecentWorkspace(opened);
        // Extra folders are looked up by the root path, while the recent list above stores the URI
        // when there is one.
        const QStringList extras = settings->extraFoldersForWorkspace(result.root);
        if (!extras.isEmpty()) {
            // The service is held weakly, as it may be gone when the timer fires 400 ms later.
            QPointer<WorkspaceService> workspace(services.workspace);
            QTimer::singleShot(400, this, [workspace, extras] {
                if (workspace)
                    workspace->replaceExtraFolders(extras);
            });
        }
    }
    AppLog::instance()->info(tr("Workspace opened: %1").arg(opened));
    updateStatusMessage();
}

void MainWindow::openRecentFolder(const QString &entry)
{
    if (entry.trimmed().isEmpty())
        return;
    const WorkspaceHandle handle = WorkspaceHandle::parse(entry);
    SshSessionService *ssh = services.sshSessions;
    // The prefix is tested beside the handle because a malformed "ssh+" entry may not parse as
    // ssh, and would otherwise be opened as a local path.
    if (!handle.isSsh() && !entry.trimmed().startsWith(QLatin1String("ssh+"))) {
        // An open remote folder is closed and its host disconnected before the local open is
        // queued. A host connected without an open folder keeps its connection.
        if (services.sshRemoteFolders && services.sshRemoteFolders->isRemoteOpen()) {
            services.sshRemoteFolders->closeRemote();
            if (ssh)
                ssh->disconnectFromHost();
        }
        deferLocalOpen(entry);
        return;
    }
    if (ssh && ssh->isConnected()) {
        openRemoteFolder(entry);
        return;
    }
    // A second request while a host's keys are looked up is dropped.
    if (hostKeyCheckPending)
        return;
    // Set before the lookup starts, and cleared again if the user declines the host's key.
    pendingRemotePath = handle.path;
    if (!ssh) {
        openRemoteFolder(entry);
        return;
    }
    // ssh resolves the target (ssh -G, a child process, which a slow
    // "Match exec" can hold for seconds): off the GUI thread, shown as
    // connecting meanwhile.
    hostKeyCheckPending = true;
    updateStatusMessage();
    AsyncWork::run<SshHostConfig>(
        this, [authority = handle.authority] { return SshSessionService::resolveTarget(authority); },
        [this, handle, entry](const SshHostConfig &host) {
            // Released before the next step, so the flag covers only the lookup and not the
            // questions that follow it.
            hostKeyCheckPending = false;
            updateStatusMessage();
            openRecentResolved(host, handle, entry);
        });
}

// Without an identity, an ssh program or a saved password, the entry goes to openRemoteFolder
// instead. Only a refused host key ends the request altogether.
void MainWindow::openRecentResolved(const SshHostConfig &host, const WorkspaceHandle &handle, const QString &entry)
{
    if (SshCredentialStore::identityFor(host).isEmpty() || SshSessionService::sshBinary().isEmpty()) {
        openRemoteFolder(entry);
        return;
    }
    lookUpSavedSshPassword(host, [this, host, handle, entry](bool saved) {
        if (!saved) {
            openRemoteFolder(entry);
            return;
        }
        confirmUnknownHost(host, [this, host, handle](bool accepted, bool acceptNew) {
            if (!accepted) {
                pendingRemotePath.clear();
                return;
            }
            // Remembered once the key is accepted, before it is known whether the connection
            // succeeds.
            if (services.settings)
                services.settings->setLastSshTarget(handle.authority);
            beginSshConnect(host, acceptNew, handle.path);
        });
    });
}

// Does nothing when a workspace is open or a connection or key lookup is under way, so a restore
// does not compete with a choice already made. Only the newest recent entry is tried; if it fails,
// older ones are not.
void MainWindow::restoreLastWorkspace()
{
    SshSessionService *ssh = services.sshSessions;
    if ((services.workspace && services.workspace->isOpen()) || sshConnectPending || hostKeyCheckPending
        || (ssh && ssh->isConnecting()))
        return;
    const QStringList recent = services.settings ? services.settings->recentWorkspaces() : QStringList();
    if (recent.isEmpty())
        return;
    const WorkspaceHandle handle = WorkspaceHandle::parse(recent.constFirst());
    if (!handle.isValid())
        return;
    restoringRemoteWorkspace = true;
    if (handle.isLocal()) {
        if (QFileInfo(handle.path).isDir()) {
            // This only queues the open, so the flag is already false again when the folder really
            // opens.
            openRecentFolder(handle.uri());
            restoringRemoteWorkspace = false;
        } else {
            restoringRemoteWorkspace = false;
            // A vanished folder is written to the log rather than shown in a dialog, and the start
            // goes on without it.
            onRemoteSshLog(tr("Last folder is no longer on this computer: %1").arg(handle.path));
        }
        return;
    }
    if (!ssh) {
        restoringRemoteWorkspace = false;
        return;
    }
    // As for Open Recent: ssh -G runs off the GUI thread.
    hostKeyCheckPending = true;
    updateStatusMessage();
    AsyncWork::run<SshHostConfig>(
        this, [authority = handle.authority] { return SshSessionService::resolveTarget(authority); },
        [this, handle](const SshHostConfig &host) {
            hostKeyCheckPending = false;
            updateStatusMessage();
            restoreResolved(host, handle);
        });
}

// Unlike openRecentResolved, a missing requirement here opens no remote folder dialog: the restore
// just ends. Each such exit resets restoringRemoteWorkspace.
void MainWindow::restoreResolved(const SshHostConfig &host, const WorkspaceHandle &handle)
{
    // Either name will do: alias "box" with an empty host name passes, two blank names do not.
    if ((host.alias.trimmed().isEmpty() && host.hostName.trimmed().isEmpty()) || SshSessionService::sshBinary().isEmpty()) {
        restoringRemoteWorkspace = false;
        return;
    }
    lookUpSavedSshPassword(host, [this, host, handle](bool saved) {
        if (!saved) {
            restoringRemoteWorkspace = false;
            return;
        }
        // The saved password goes only to hosts whose keys are known, or that the
        // user accepts now; No ends the restore.
        confirmUnknownHost(host, [this, host, handle](bool accepted, bool acceptNew) {
            if (!accepted) {
                restoringRemoteWorkspace = false;
                return;
            }
            onRemoteSshLog(tr("Reopening last remote folder on %1…").arg(handle.authority));
            // restoringRemoteWorkspace is still true here, so the connection starts marked as a
            // restore.
            beginSshConnect(host, acceptNew, handle.path);
        });
    });
}

// The first match wins: a folder handed over, then a host to connect to, then the last workspace.
// A launch with both a folder and connectHost opens the folder and does not call connectToHost.
void MainWindow::applyStartupLaunch()
{
    setRestoringOverlayVisible(true, tr("Restoring workspace…"));
    const WindowLaunch launch = services.windowLaunch ? *services.windowLaunch : WindowLaunch();
    if (!launch.openFolder.trimmed().isEmpty()) {
        openRecentFolder(launch.openFolder);
    } else if (launch.connectHost) {
        connectToHost();
    } else if (!launch.skipRestoreLastWorkspace()) {
        const QString restoration =
            services.settings ? services.settings->stringPref(QStringLiteral("window_restoration")) : QString();
        if (restoration != QLatin1String("empty"))
            restoreLastWorkspace();
    }
    // A local folder chosen above is only queued at this point, so the tabs are restored before it
    // opens.
    editorArea->restoreOpenAgentTabs();
    if (services.mcp)
        services.mcp->ensureLoaded();
    // Queued behind a local open requested above. A remote connection can take longer, and the
    // overlay does not wait for it.
    QTimer::singleShot(0, this, [this] {
        setRestoringOverlayVisible(false);
        maybeShowSignInPrompt();
    });
}

// Only a failure to start the process is reported here. What the new window then does with the
// launch does not come back.
void MainWindow::spawnSecondaryWindow(const WindowLaunch &launch)
{
    QString error;
    if (!WindowLaunch::startDetached(launch, &error))
        QMessageBox::warning(this, tr("New Window"), error, QMessageBox::Ok);
}

void MainWindow::newWindow()
{
    WindowLaunch launch;
    launch.newWindow = true;
    spawnSecondaryWindow(launch);
}

void MainWindow::connectToHostInNewWindow()
{
    WindowLaunch launch;
    launch.newWindow = true;
    launch.connectHost = true;
    spawnSecondaryWindow(launch);
}

void MainWindow::openFolderInNewWindow()
{
    WindowLaunch launch;
    launch.newWindow = true;
    if (preferRemoteFolderUi()) {
        QString path = pickRemoteFolderPath(QString());
        if (path.isEmpty())
            return;
        // A blank at the end is part of the folder's name.
        path = withoutLeadingBlanks(path);
        // A remote path is made absolute: "srv/app" becomes "/srv/app".
        if (!path.startsWith(QLatin1Char('/')))
            path.prepend(QLatin1Char('/'));
        // Built from its parts: the picked path is a name, not URI text, so
        // "%41" stays "%41" in the window that opens it.
        WorkspaceHandle handle;
        handle.scheme = WorkspaceScheme::Ssh;
        // Without a session service the authority stays empty; the validity check below decides
        // before anything is launched.
        handle.authority = services.sshSessions ? SshConfig::connectAuthority(services.sshSessions->currentHost())
                                                : QString();
        // Doubled slashes and dot segments are folded, so "/srv//app/../lib" is handed over as
        // "/srv/lib".
        handle.path = QDir::cleanPath(path);
        if (!handle.isValid()) {
            QMessageBox::warning(this, tr("Open Folder"), tr("Could not build a remote workspace URI for %1.").arg(path),
                                 QMessageBox::Ok);
            return;
        }
        launch.openFolder = handle.uri();
        spawnSecondaryWindow(launch);
        return;
    }
    const QString path = pickLocalFolder();
    if (path.isEmpty())
        return;
    const QString uri = WorkspaceHandle::fromLocalPath(path).uri();
    // The plain path is the fallback when no URI could be formed, as in openFolder.
    launch.openFolder = uri.isEmpty() ? path : uri;
    spawnSecondaryWindow(launch);
}
