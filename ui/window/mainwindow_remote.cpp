// The window's side of a remote host: connect, prepare the agent host, tunnel
// to it, open a folder there and keep it working through drops; and the
// remote status button with its menu of forwards, SSHFS and host stop.
#include "ui/window/mainwindow.h"

#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/app/workspacehandle.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshcredentialstore.h"
#include "core/ssh/sshfsmountservice.h"
#include "core/ssh/sshportforwardservice.h"
#include "core/ssh/sshremotefolderservice.h"
#include "core/ssh/sshsessionservice.h"
#include "core/ssh/sshtunnelservice.h"
#include "ui/chrome/bottompanel.h"
#include "ui/ssh/connecthostdialog.h"
#include "ui/ssh/portforwarddialog.h"
#include "ui/ssh/remotefolderpickerdialog.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QStyle>
#include <QThreadPool>
#include <QToolButton>
#include <QUrl>

namespace {

const QString kTokenRequired = QStringLiteral("token_required");

// The worker's answer travels back to the GUI thread as one value, because AsyncWork::run hands
// over a single result. The error text is read only when ports is empty, so a list with ports in
// it wins over any message beside it.
struct DetectedPorts {
    QList<quint16> ports;
    QString error;
};

} // namespace

// Each service pointer is tested on its own, so a window given only some of the services still
// hears from those. Call it once per window: these are plain connects, so a second call would make
// each slot run twice per signal. The window is the receiver throughout, so Qt drops the
// connections when it is destroyed.
void MainWindow::bindSshServices()
{
    if (SshSessionService *ssh = services.sshSessions) {
        connect(ssh, &SshSessionService::connectFinished, this, &MainWindow::onSshConnectFinished);
        connect(ssh, &SshSessionService::hostPrepareFinished, this, &MainWindow::onHostPrepareFinished);
        connect(ssh, &SshSessionService::hostKillFinished, this, &MainWindow::onHostKillFinished);
        connect(ssh, &SshSessionService::remoteLog, this, &MainWindow::onRemoteSshLog);
        connect(ssh, &SshSessionService::disconnected, this, [this] {
            updateRemoteStatusButton();
            updateStatusMessage();
        });
    }
    if (SshTunnelService *tunnels = services.sshTunnels) {
        connect(tunnels, &SshTunnelService::dropped, this, &MainWindow::onSshTunnelDropped);
        connect(tunnels, &SshTunnelService::reconnecting, this, &MainWindow::onSshTunnelReconnecting);
        connect(tunnels, &SshTunnelService::reconnected, this, &MainWindow::onSshTunnelReconnected);
        connect(tunnels, &SshTunnelService::reconnectFailed, this, &MainWindow::onSshTunnelReconnectFailed);
        connect(tunnels, &SshTunnelService::openFinished, this, &MainWindow::onTunnelOpenedForHost);
        connect(tunnels, &SshTunnelService::hostLost, this, &MainWindow::onSshTunnelHostLost);
    }
    if (services.sshRemoteFolders) {
        connect(services.sshRemoteFolders, &SshRemoteFolderService::openFinished, this,
                &MainWindow::onRemoteFolderOpened);
        connect(services.sshRemoteFolders, &SshRemoteFolderService::retargetFinished, this,
                &MainWindow::onRemoteFolderRetargeted);
    }
    if (services.sshPortForwards)
        connect(services.sshPortForwards, &SshPortForwardService::changed, this, &MainWindow::updateStatusMessage);
    if (services.sshFsMounts)
        connect(services.sshFsMounts, &SshFsMountService::mountFinished, this, &MainWindow::onSshfsMountFinished);
}

// Remote messages reach the application log and the Remote panel through here, both the service's
// remoteLog lines and this window's own progress notes. Redaction comes first so that both places
// get the redacted text. A line that is blank, or blank once redacted, is dropped.
void MainWindow::onRemoteSshLog(const QString &line)
{
    const QString text = SshHostInstall::redactSecrets(line);
    if (text.trimmed().isEmpty())
        return;
    AppLog::instance()->info(QStringLiteral("Remote SSH: %1").arg(text));
    if (bottomPanel)
        bottomPanel->appendRemote(text);
}

void MainWindow::reportRemoteFailure(const QString &title, const QString &text)
{
    QMessageBox::warning(this, title, text, QMessageBox::Ok);
}

// Starts the connect chain: the dialog, resolveTarget on a worker, connectToResolvedHost, a
// keyring write or removal if a password was typed, confirmUnknownHost, then beginSshConnect.
// After that the chain continues in onSshConnectFinished, onHostPrepareFinished and
// onTunnelOpenedForHost. Nothing in the chain blocks the window except its dialogs.
void MainWindow::connectToHost()
{
    SshSessionService *ssh = services.sshSessions;
    if (!ssh)
        return;
    // Three states count as busy. hostKeyCheckPending covers the waits before the service is asked
    // to connect, sshConnectPending covers a connect this window started, and isConnecting() is
    // the service's own word, which also holds for a connect begun elsewhere.
    if (sshConnectPending || hostKeyCheckPending || ssh->isConnecting()) {
        QMessageBox::information(this, tr("Connect to Host"), tr("A connection is already in progress."),
                                 QMessageBox::Ok);
        return;
    }
    // A target given at window launch wins over the last one used. With a launch target of "dev"
    // and a last target of "box" the dialog starts with "dev"; a launch target of blanks counts as
    // none and gives "box".
    QString initial = services.windowLaunch ? services.windowLaunch->connectHostTarget : QString();
    if (initial.trimmed().isEmpty() && services.settings)
        initial = services.settings->lastSshTarget();
    ConnectHostDialog dialog(SshSessionService::configuredHostAliases(), initial, this);
    if (dialog.exec() != QDialog::Accepted || dialog.target().isEmpty())
        return;
    // These are copied out of the dialog because the callback below runs after this function has
    // returned and the dialog, a local object, is gone.
    const QString target = dialog.target();
    const QString password = dialog.password();
    const bool remember = dialog.rememberPassword();
    // ssh resolves the target (ssh -G, a child process): off the GUI thread,
    // shown as connecting meanwhile.
    hostKeyCheckPending = true;
    updateStatusMessage();
    AsyncWork::run<SshHostConfig>(
        this, [target] { return SshSessionService::resolveTarget(target); },
        [this, target, password, remember](const SshHostConfig &host) {
            // Cleared before the next step, which raises it again if it has to wait itself. When
            // connectToResolvedHost stops at one of its checks the flag is then already down, and
            // the user can try to connect again.
            hostKeyCheckPending = false;
            connectToResolvedHost(target, host, password, remember);
        });
}

// Runs on the GUI thread once the target is resolved. Both checks come before the target is saved,
// so one that resolved to nothing does not become the default offered next time. With a password
// the keyring work is put ahead of the host check; without one the host check starts at once.
void MainWindow::connectToResolvedHost(const QString &target, const SshHostConfig &host, const QString &password,
                                       bool remember)
{
    // Either name is enough to go on: an empty alias with the host name "box" passes, and only two
    // blank names are turned away.
    if (host.alias.trimmed().isEmpty() && host.hostName.trimmed().isEmpty()) {
        QMessageBox::warning(this, tr("Connect to Host"), tr("Enter a host alias or user@host:port."),
                             QMessageBox::Ok);
        return;
    }
    if (SshSessionService::sshBinary().isEmpty()) {
        QMessageBox::warning(this, tr("Connect to Host"),
                             tr("OpenSSH client (ssh) was not found. Install system OpenSSH and try again."),
                             QMessageBox::Ok);
        return;
    }
    if (services.settings)
        services.settings->setLastSshTarget(target);
    // Shared by the paths with and without a password. pendingRemotePath is read when the answer
    // comes, not when this lambda is made, so it is the folder waiting at that moment. An empty
    // path means connecting without opening a folder. Refusing the host keys starts no connection.
    const auto confirm = [this, host] {
        confirmUnknownHost(host, [this, host](bool accepted, bool acceptNew) {
            if (accepted)
                beginSshConnect(host, acceptNew, pendingRemotePath);
        });
    };
    if (password.isEmpty()) {
        confirm();
        return;
    }
    // The identity is worked out once, so the session secret and the keyring entry are filed under
    // the same key. The session secret is set before the queue is used, which lets the connect go
    // on with the typed password even if the keyring fails.
    const QString identity = SshCredentialStore::identityFor(host);
    SshCredentialStore::setSessionSecret(identity, password);
    // The keyring answers before the connect goes on, shown as connecting meanwhile.
    hostKeyCheckPending = true;
    updateStatusMessage();
    // The password typed is used for this connection whatever the store says.
    queueSshSecretWork(
        [identity, password, remember](QString *issue) {
            // Leaving "remember" off does more than skip the write: it removes a password stored
            // earlier under this identity.
            return remember ? SshCredentialStore::writePassword(identity, password, issue)
                            : SshCredentialStore::removePassword(identity, issue);
        },
        [this, confirm, identity, remember](bool stored, const QString &issue) {
            // This has to drop before confirm() is called. confirmUnknownHost raises the same flag
            // for its own lookup and returns while that is still running, so clearing it
            // afterwards would make the window look idle in the middle of the lookup.
            hostKeyCheckPending = false;
            if (!stored)
                reportSshPasswordNotStored(remember, identity, issue);
            confirm();
        });
}

// Runs work on the queue's thread and hands its result to then, back with the window. The work
// therefore must not touch widgets or window members; callers capture copies of what it needs. An
// empty then is allowed and means that nobody wants the outcome.
void MainWindow::queueSshSecretWork(const std::function<bool(QString *)> &work,
                                    const std::function<void(bool, const QString &)> &then)
{
    // One thread: a removal asked after a write lands after it. The queue is the
    // window's child, so closing the window waits for what is queued rather than losing it.
    if (!sshSecretQueue) {
        sshSecretQueue = new QThreadPool(this);
        sshSecretQueue->setMaxThreadCount(1);
    }
    using Outcome = std::pair<bool, QString>;
    AsyncWork::runOn<Outcome>(
        sshSecretQueue, this,
        [work] {
            Outcome outcome;
            // The pair exists before the call, so work can write its reason straight into the
            // second half while its return value fills the first. A failed write that sets
            // "locked" arrives at then as false and "locked".
            outcome.first = work(&outcome.second);
            return outcome;
        },
        [then](const Outcome &outcome) {
            if (then)
                then(outcome.first, outcome.second);
        });
}

// A keyring failure is told in the log and not in a dialog, so it does not hold up a connection
// that works without the keyring. The saving flag picks the wording for a failed write or a failed
// removal, and the store's own reason is added when it gave one. The password itself is not passed
// in.
void MainWindow::reportSshPasswordNotStored(bool saving, const QString &identity, const QString &keyringIssue)
{
    const QString text = saving ? tr("The SSH password for %1 could not be saved.").arg(identity)
                                : tr("The saved SSH password for %1 could not be removed.").arg(identity);
    onRemoteSshLog(keyringIssue.isEmpty() ? text : text + QLatin1Char(' ') + keyringIssue);
}

// The lookup uses the same single-thread queue as writes and removals, so its answer takes in
// those asked for earlier. Meanwhile the window counts as connecting, and connectToHost refuses to
// start a second attempt.
void MainWindow::lookUpSavedSshPassword(const SshHostConfig &host, const std::function<void(bool)> &then)
{
    hostKeyCheckPending = true;
    updateStatusMessage();
    queueSshSecretWork([host](QString *) { return SshCredentialStore::hasPassword(host); },
                       [this, then](bool saved, const QString &) {
                           // The flag and the status are settled before then is called, because
                           // then may start the next step and raise the flag for itself.
                           hostKeyCheckPending = false;
                           updateStatusMessage();
                           then(saved);
                       });
}

// The callback gets two values, accepted and acceptNew. Hosts that are all known give true and
// false, Yes gives true and true, and No gives false and false. New keys are thus accepted only
// after the user has seen the names they belong to.
void MainWindow::confirmUnknownHost(const SshHostConfig &host, const std::function<void(bool, bool)> &answer)
{
    // The known_hosts lookup runs ssh-keygen once per hop: off the GUI thread,
    // shown as connecting meanwhile, and dropped with the window.
    hostKeyCheckPending = true;
    updateStatusMessage();
    AsyncWork::run<QStringList>(
        this, [host] { return SshSessionService::unknownHostNames(host); },
        [this, answer](const QStringList &unknown) {
            hostKeyCheckPending = false;
            updateStatusMessage();
            if (unknown.isEmpty()) {
                answer(true, false);
                return;
            }
            QMessageBox box(QMessageBox::Question, tr("Unknown SSH host"),
                            tr("The authenticity of these SSH hosts cannot be established because they are not in "
                               "known_hosts:\n\n%1\n\nConnect and add the host keys? Changed keys are never "
                               "overwritten.")
                                .arg(unknown.join(QLatin1Char('\n'))),
                            QMessageBox::Yes | QMessageBox::No, this);
            // The host names come from the configuration or from what was typed. Left to its
            // default, the box would guess the format and could render a name that looks like
            // markup.
            box.setTextFormat(Qt::PlainText);
            // Enter and Escape both mean No, so host keys are added only when Yes is picked on
            // purpose.
            box.setDefaultButton(QMessageBox::No);
            box.setEscapeButton(QMessageBox::No);
            const bool accepted = box.exec() == QMessageBox::Yes;
            answer(accepted, accepted);
        });
}

// Records what the later slots need, then starts the connect. sshConnectPending must be set before
// connectToAsync, because onSshConnectFinished ignores a result while it is false. sshHost is kept
// so that a rejected password can be forgotten for the right host. Clearing hostTokenRotated gives
// the new connection its own single restart for a rejected token.
void MainWindow::beginSshConnect(const SshHostConfig &host, bool acceptNew, const QString &remotePath)
{
    pendingRemotePath = remotePath;
    sshHost = host;
    sshTargetLabel = host.alias.isEmpty() ? host.hostName : host.alias;
    sshConnectPending = true;
    hostTokenRotated = false;
    updateStatusMessage();
    if (services.sshSessions)
        services.sshSessions->connectToAsync(host, acceptNew);
}

// Success leads straight on to preparing the agent host, whose answer comes to
// onHostPrepareFinished. Failure ends the chain here and clears the label, the waiting folder and
// the restore mark, so none of them leaks into the next attempt.
void MainWindow::onSshConnectFinished(const SshExecResult &result)
{
    // Only the answer to a connection this window started is its business.
    if (!sshConnectPending)
        return;
    sshConnectPending = false;
    updateStatusMessage();
    SshSessionService *ssh = services.sshSessions;
    if (result.ok) {
        onRemoteSshLog(tr("Authenticated to %1").arg(sshHostLabel()));
        const QString jump = ssh ? SshConfig::jumpLabel(ssh->currentHost()) : QString();
        if (!jump.isEmpty())
            onRemoteSshLog(tr("Reached through jump host: %1").arg(jump));
        if (!result.output.trimmed().isEmpty())
            onRemoteSshLog(result.output.trimmed());
        // False asks for an ordinary prepare, which may reuse a host that is already running. True
        // is passed where a new host process is wanted, as in rotateHostTokenIfNeeded.
        if (ssh)
            ssh->prepareHostAsync(false);
        // A second refresh is needed because the call above may have moved the phase from
        // connected to installing.
        updateStatusMessage();
        return;
    }
    QString text = result.message;
    if (result.errorCode == QLatin1String("host_key_changed")) {
        text = tr("Remote host identification has changed. The stored host key was not overwritten.\n\n%1")
                   .arg(result.message);
    } else if (result.errorCode == QLatin1String("auth_failed")) {
        // The removal is queued and may fail: its outcome is told in the remote log, not here.
        forgetSshPassword(sshHost);
        text = tr("SSH authentication failed. Enter the password again.");
    }
    // Read before the flag is cleared below, since it decides how the failure is told: a restore
    // that fails only leaves a log line, while a connect the user asked for gets a dialog.
    const bool restoring = restoringRemoteWorkspace;
    sshTargetLabel.clear();
    pendingRemotePath.clear();
    restoringRemoteWorkspace = false;
    if (restoring)
        onRemoteSshLog(text);
    else
        reportRemoteFailure(tr("Connect to Host"), text);
}

// Answers the first prepare after a connect as well as those started for a rejected token or a
// lost host. The next step is the same each time: open a tunnel with the port and token of this
// result. An earlier pair must not be reused, because a restarted host may have new ones.
void MainWindow::onHostPrepareFinished(const SshHostInstallResult &result)
{
    SshSessionService *ssh = services.sshSessions;
    if (result.ok) {
        if (result.reusedRunning)
            onRemoteSshLog(tr("Reusing the Vorlex host already running on the server…"));
        else if (result.versionReplaced)
            onRemoteSshLog(tr("Updated remote Vorlex host to client version %1…").arg(result.version));
        else
            onRemoteSshLog(tr("Opening SSH tunnel to the host Local API…"));
        setRestoringOverlayVisible(true, tr("Opening SSH tunnel…"));
        // Raised before openAsync, because onTunnelOpenedForHost ignores a tunnel answer while
        // this is false.
        awaitingHostTunnel = true;
        if (services.sshTunnels && ssh)
            services.sshTunnels->openAsync(ssh->currentHost(), result.port, result.token, 0, ssh->acceptNewHostKey());
        updateStatusMessage();
        return;
    }
    onRemoteSshLog(tr("Host install failed: %1").arg(result.message));
    updateStatusMessage();
    // Preparing can still end in auth_failed although the connect itself went through, so the
    // stored password is dropped here as well. The message goes to the user in the dialog below.
    if (result.code == QLatin1String("auth_failed") && ssh)
        forgetSshPassword(ssh->currentHost());
    pendingRemotePath.clear();
    restoringRemoteWorkspace = false;
    reportRemoteFailure(tr("Connect to Host"),
                        tr("SSH authenticated, but Vorlex host could not be installed or started.\n\n%1")
                            .arg(result.message));
}

// A tunnel that opens has three uses: point an already open remote folder at it, open the folder
// that was waiting, or just report that the host is ready. A failure goes to onSshTunnelHostLost
// if the host could not prove itself, to a host restart if the token is stale, and to the user
// otherwise.
void MainWindow::onTunnelOpenedForHost(const SshTunnelHandshake &handshake)
{
    if (!awaitingHostTunnel)
        return;
    awaitingHostTunnel = false;
    SshRemoteFolderService *folders = services.sshRemoteFolders;
    // A working tunnel ends the recovery round, so the next lost host is again tried without a
    // restart first.
    if (handshake.ok)
        lostHostPrepared = false;
    // The host that answered is not the one prepared: onSshTunnelHostLost
    // finds the one running now.
    if (!handshake.ok && SshTunnelService::isHostUnproved(handshake.errorCode) && (!lostHostPrepared || !hostTokenRotated))
        return;
    // An unproved host gets this far only when both recovery steps of onSshTunnelHostLost are used
    // up: the plain prepare, marked by lostHostPrepared, and the restart, marked by
    // hostTokenRotated. While either mark is still off, the method has already returned and left
    // the overlay up for the next step. With both set, the failure is reported below.
    if (handshake.ok) {
        // A folder that stayed open through the drop is not opened again. It is only given the new
        // local port and token.
        if (folders && folders->isRemoteOpen()) {
            hostTokenRotated = false;
            // Said when the host has opened this client's folder again.
            awaitingRetarget = applyTunnelToOpenWorkspace(
                handshake.localPort, services.sshTunnels ? services.sshTunnels->connectionToken() : QString());
            // False means no retarget was started and no answer will come, so the overlay has to
            // be taken down here. Otherwise onRemoteFolderRetargeted takes it down.
            if (!awaitingRetarget) {
                setRestoringOverlayVisible(false);
                updateStatusMessage();
            }
        } else if (pendingRemotePath.isEmpty()) {
            hostTokenRotated = false;
            setRestoringOverlayVisible(false);
            onRemoteSshLog(tr("Connected. Use Open Remote Folder to pick a directory on the host."));
            updateStatusMessage();
        } else {
            // A host restarted for a rejected token keeps that mark through the
            // folder open: refusing the token again there is reported, not
            // answered with one more restart.
            const QString path = pendingRemotePath;
            // The copy above is needed because the member is cleared first and the callee takes
            // its path by reference. openRemoteFolderFromPicker then sets the member again for the
            // time the open is running.
            pendingRemotePath.clear();
            restoringRemoteWorkspace = false;
            openRemoteFolderFromPicker(path);
        }
        return;
    }
    setRestoringOverlayVisible(false);
    if (rotateHostTokenIfNeeded(handshake.errorCode))
        return;
    onRemoteSshLog(tr("Tunnel failed: %1").arg(handshake.message));
    updateStatusMessage();
    if (handshake.errorCode == QLatin1String("auth_failed") && services.sshSessions)
        forgetSshPassword(services.sshSessions->currentHost());
    pendingRemotePath.clear();
    restoringRemoteWorkspace = false;
    reportRemoteFailure(tr("Connect to Host"), handshake.message);
}

// True means a host restart is under way: the caller must return without reporting and leave
// pendingRemotePath alone, since the coming tunnel will use it. False leaves the failure to the
// caller. If opening "/srv/app" is refused for its token, the host is restarted and the same path
// is opened again; refused once more, hostTokenRotated is already set, so the result is false and
// the user is told.
bool MainWindow::rotateHostTokenIfNeeded(const QString &code)
{
    SshSessionService *ssh = services.sshSessions;
    if (!SshTunnelService::isStaleToken(code) || hostTokenRotated || !ssh || !ssh->isConnected()
        || ssh->isPreparingHost())
        return false;
    hostTokenRotated = true;
    onRemoteSshLog(tr("Host rejected the connection token. Starting a new host process…"));
    updateStatusMessage();
    ssh->prepareHostAsync(true);
    return true;
}

// The result says whether a retarget was started, not whether it worked; that comes later in
// onRemoteFolderRetargeted. Port 0 or a blank token would point the open folder at nothing, so
// both are refused. Callers pass an empty token when there is no tunnel service, which ends here
// as well.
bool MainWindow::applyTunnelToOpenWorkspace(quint16 localPort, const QString &token)
{
    if (localPort == 0 || token.trimmed().isEmpty() || !services.sshRemoteFolders)
        return false;
    return services.sshRemoteFolders->retargetTunneledApi(localPort, token);
}

// An empty result means there is nothing to open, whatever the reason, and the user has already
// been told or has cancelled. That includes answering Yes to connecting: connectToHost returns
// long before the connection is up, so the user picks a folder afterwards.
QString MainWindow::pickRemoteFolderPath(const QString &hint)
{
    SshSessionService *ssh = services.sshSessions;
    if (!ssh || !ssh->isConnected()) {
        QMessageBox box(QMessageBox::Question, tr("Open Remote Folder"),
                        tr("Connect to an SSH host first, then pick a folder on that machine.\n\nConnect now?"),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::Yes);
        if (box.exec() == QMessageBox::Yes)
            connectToHost();
        return {};
    }
    if (ssh->isPreparingHost()) {
        QMessageBox::information(this, tr("Open Remote Folder"),
                                 tr("Vorlex host is still installing. Watch the Remote SSH panel."), QMessageBox::Ok);
        return {};
    }
    // A running host is not enough. The open request takes its local port from the tunnel, so the
    // tunnel must be up before a folder is chosen.
    if (!ssh->hasHostRuntime() || !services.sshTunnels || !services.sshTunnels->isOpen()) {
        QMessageBox::warning(this, tr("Open Remote Folder"),
                             tr("The remote Vorlex host is not ready. Reconnect to the host and check Remote SSH."),
                             QMessageBox::Ok);
        return {};
    }
    QString start;
    // The hint sets the starting folder only if it parses as an SSH handle. A blank hint or a
    // local folder leaves start empty, so a path of this machine is not looked up on the remote
    // one.
    const WorkspaceHandle handle = WorkspaceHandle::parse(hint.trimmed());
    if (!hint.trimmed().isEmpty() && handle.isSsh())
        start = handle.path;
    // The picker's listing function holds copies and no pointer to the session. It keeps listing
    // the same host, in the same platform's way, even if the session changes while the dialog is
    // open.
    const SshHostConfig host = ssh->currentHost();
    const bool acceptNew = ssh->acceptNewHostKey();
    const SshHostPlatform::Kind platform = ssh->remotePlatform();
    RemoteFolderPickerDialog picker(sshHostLabel(), start, [host, acceptNew, platform](const QString &path) {
        return SshHostInstall::listDirectories(host, path, acceptNew, platform);
    }, this);
    if (picker.exec() != QDialog::Accepted)
        return {};
    return picker.selectedPath();
}

void MainWindow::openRemoteFolder(const QString &hint)
{
    const QString path = pickRemoteFolderPath(hint);
    if (!path.isEmpty())
        openRemoteFolderFromPicker(path);
}

// Used for a folder just picked and for one that waited for the tunnel. It expects a prepared host
// and an open tunnel: the remote port and token come from the host's runtime, the local port from
// the tunnel.
void MainWindow::openRemoteFolderFromPicker(const QString &path)
{
    SshSessionService *ssh = services.sshSessions;
    if (!ssh || !services.sshRemoteFolders)
        return;
    const SshHostInstallResult runtime = ssh->hostRuntime();
    SshRemoteFolderRequest request;
    request.hostConfig = ssh->currentHost();
    request.target = SshConfig::connectAuthority(request.hostConfig);
    request.remotePath = path;
    request.remotePort = runtime.port;
    request.connectionToken = runtime.token;
    request.localPort = services.sshTunnels ? services.sshTunnels->localPort() : 0;
    request.acceptNewHostKey = ssh->acceptNewHostKey();
    setRestoringOverlayVisible(true, tr("Opening remote folder…"));
    onRemoteSshLog(tr("Opening remote folder…"));
    // Kept until onRemoteFolderOpened has a final answer. If the host rejects the token, the
    // restart leads back to onTunnelOpenedForHost, which finds the path here and opens it again.
    pendingRemotePath = path;
    services.sshRemoteFolders->openAsync(request);
}

void MainWindow::onRemoteFolderOpened(const WorkspaceOpenResult &result)
{
    setRestoringOverlayVisible(false);
    if (result.ok) {
        applyOpenedWorkspace(result);
        pendingRemotePath.clear();
        // The host has accepted the token, so a rejection later on is entitled to a restart of its
        // own.
        hostTokenRotated = false;
        return;
    }
    if (rotateHostTokenIfNeeded(result.code))
        return;
    // This answer ends quietly: no dialog is shown, and pendingRemotePath stays as it is.
    if (result.code == QLatin1String("busy"))
        return;
    QString text = result.message;
    if (result.code == QLatin1String("host_key_changed"))
        text = tr("Remote host identification has changed. The stored host key was not overwritten.\n\n%1")
                   .arg(result.message);
    pendingRemotePath.clear();
    reportRemoteFailure(tr("Open Remote Folder"), text);
}

// Speaks only for the retarget that onTunnelOpenedForHost is waiting for. onSshTunnelReconnected
// starts one too but does not set awaitingRetarget; it logs its own line at once, and the answer
// to its retarget is ignored here.
void MainWindow::onRemoteFolderRetargeted(bool ok, const QString &message)
{
    if (!awaitingRetarget)
        return;
    awaitingRetarget = false;
    setRestoringOverlayVisible(false);
    if (ok)
        onRemoteSshLog(tr("Reconnected to the Vorlex host."));
    else
        onRemoteSshLog(tr("Tunnel failed: %1").arg(message));
    updateStatusMessage();
}

void MainWindow::onSshTunnelDropped()
{
    onRemoteSshLog(tr("SSH tunnel dropped. Reconnecting…"));
    updateStatusMessage();
}

void MainWindow::onSshTunnelReconnecting(int attempt)
{
    Q_UNUSED(attempt);
    updateStatusMessage();
}

// The tunnel may have come back on another local port, so an open folder is moved to the port
// given here. The result is not checked, and nothing waits for the retarget. The restart mark is
// cleared, so a token rejected after this can be answered with a new host process again.
void MainWindow::onSshTunnelReconnected(quint16 port)
{
    applyTunnelToOpenWorkspace(port, services.sshTunnels ? services.sshTunnels->connectionToken() : QString());
    hostTokenRotated = false;
    onRemoteSshLog(tr("SSH tunnel reconnected."));
    updateStatusMessage();
}

// Each call takes at most one recovery step. The first loss prepares the host without a restart;
// if no tunnel opens and the host is lost again, it is restarted; a third loss only adds the log
// lines above. A tunnel that opens resets lostHostPrepared in onTunnelOpenedForHost, and the
// sequence starts over.
void MainWindow::onSshTunnelHostLost()
{
    SshSessionService *ssh = services.sshSessions;
    onRemoteSshLog(tr("The remote Vorlex host is gone. Connecting to the host running there now…"));
    updateStatusMessage();
    // A prepare already running will open a new tunnel when it finishes, so a second one is not
    // started. During a kill, preparing would bring back the host that is being stopped.
    if (!ssh || !ssh->isConnected() || ssh->isPreparingHost() || ssh->isKillingHost())
        return;
    // First without a restart: a host another window started is taken as it
    // is. A host that still cannot prove the token it printed is restarted once.
    if (!lostHostPrepared) {
        lostHostPrepared = true;
        setRestoringOverlayVisible(true, tr("Reconnecting to the remote host…"));
        ssh->prepareHostAsync(false);
    } else if (!hostTokenRotated) {
        hostTokenRotated = true;
        onRemoteSshLog(tr("Host rejected the connection token. Starting a new host process…"));
        setRestoringOverlayVisible(true, tr("Reconnecting to the remote host…"));
        ssh->prepareHostAsync(true);
    }
}

// A stale token is answered with a host restart, which brings its own tunnel. Other codes end in
// the log without a dialog, and nothing is closed here.
void MainWindow::onSshTunnelReconnectFailed(const QString &code, const QString &message)
{
    if (rotateHostTokenIfNeeded(code))
        return;
    onRemoteSshLog(tr("SSH tunnel reconnect failed: %1").arg(SshHostInstall::redactSecrets(message)));
    updateStatusMessage();
}

// The session secret goes at once, so a new attempt cannot pick up the rejected password, while
// the keyring removal waits its turn in the queue. If the same password was queued for saving when
// the connect began, that write lands first and is then removed.
void MainWindow::forgetSshPassword(const SshHostConfig &host)
{
    SshCredentialStore::clearSessionSecret();
    const QString identity = SshCredentialStore::identityFor(host);
    queueSshSecretWork([identity](QString *issue) { return SshCredentialStore::removePassword(identity, issue); },
                       [this, identity](bool removed, const QString &issue) {
                           if (!removed)
                               reportSshPasswordNotStored(false, identity, issue);
                       });
}

// Takes the first name that is filled in: the alias, then user@host, then the label kept by
// beginSshConnect, then the bare host name. With no alias, user "dev", host "box" and the jump
// label "gate" it gives "dev@box via gate"; with the alias "prod" and no jump host it gives just
// "prod".
QString MainWindow::sshHostLabel() const
{
    const SshHostConfig host = services.sshSessions ? services.sshSessions->currentHost() : SshHostConfig();
    QString base;
    if (!host.alias.trimmed().isEmpty())
        base = host.alias.trimmed();
    else if (!host.user.trimmed().isEmpty() && !host.hostName.trimmed().isEmpty())
        base = host.user.trimmed() + QLatin1Char('@') + host.hostName.trimmed();
    else if (!sshTargetLabel.isEmpty())
        base = sshTargetLabel;
    else
        base = host.hostName;
    const QString jump = SshConfig::jumpLabel(host);
    return jump.isEmpty() ? base : tr("%1 via %2").arg(base, jump);
}

// The first match wins, so the order matters. The host is killed and prepared while the session is
// connected; testing isConnected() earlier would hide both phases, and a reconnecting tunnel too.
// The waits before a connect count as Connecting, although the service has not been asked for
// anything yet.
MainWindow::RemotePhase MainWindow::remotePhase() const
{
    SshSessionService *ssh = services.sshSessions;
    SshTunnelService *tunnels = services.sshTunnels;
    if (sshConnectPending || hostKeyCheckPending || (ssh && ssh->isConnecting()))
        return RemotePhase::Connecting;
    if (ssh && ssh->isKillingHost())
        return RemotePhase::StoppingHost;
    if (ssh && ssh->isPreparingHost())
        return RemotePhase::InstallingHost;
    if (tunnels && tunnels->isReconnecting())
        return RemotePhase::Reconnecting;
    if (ssh && ssh->isConnected())
        return RemotePhase::Connected;
    return RemotePhase::Local;
}

void MainWindow::updateRemoteStatusButton()
{
    if (!remoteStatusButton)
        return;
    // The four busy phases share this state and differ only in text and tip. Connected and Local
    // replace it.
    QString state = QStringLiteral("connecting");
    QString text;
    QString tip;
    switch (remotePhase()) {
    case RemotePhase::Connecting:
        text = tr("SSH: connecting…");
        tip = tr("Authenticating to the SSH host…");
        break;
    case RemotePhase::StoppingHost:
        text = tr("SSH: stopping host…");
        tip = tr("Stopping the Vorlex host process on the remote machine.");
        break;
    case RemotePhase::InstallingHost:
        text = tr("SSH: installing host…");
        tip = tr("Installing and starting Vorlex host on the remote machine. Details are in Remote SSH.");
        break;
    case RemotePhase::Reconnecting:
        text = tr("SSH: reconnecting…");
        tip = tr("The SSH tunnel dropped. Reconnecting to the host Local API…");
        break;
    case RemotePhase::Connected:
        state = QStringLiteral("connected");
        text = tr("SSH: %1").arg(sshHostLabel());
        tip = tr("Connected to %1. Click for remote commands.").arg(sshHostLabel());
        break;
    case RemotePhase::Local:
        state = QStringLiteral("local");
        text = tr("Local");
        tip = tr("This window is using the local machine. Click to connect to an SSH host.");
        break;
    }
    remoteStatusButton->setText(text);
    remoteStatusButton->setToolTip(tip);
    remoteStatusButton->setProperty("sshState", state);
    // Qt does not apply style sheet rules again when a dynamic property they select on changes.
    // Unpolishing and polishing makes the new sshState show, so this must follow setProperty.
    remoteStatusButton->style()->unpolish(remoteStatusButton);
    remoteStatusButton->style()->polish(remoteStatusButton);
}

// The menu is built anew each time it is opened, so its entries match the connection, mounts and
// forwards of that moment. Without a session it offers nothing but connecting.
void MainWindow::showRemoteStatusMenu()
{
    SshSessionService *ssh = services.sshSessions;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("remoteStatusMenu"));
    if (!ssh || !ssh->isConnected()) {
        menu.addAction(tr("Connect to Host…"), this, &MainWindow::connectToHost);
    } else {
        menu.addAction(tr("Open Remote Folder…"), this, [this] { openRemoteFolder(QString()); });
        menu.addAction(tr("Forward a Port…"), this, &MainWindow::openPortForwardDialog);
        menu.addAction(tr("Detect Listen Ports…"), this, &MainWindow::detectRemoteListenPorts);
        if (SshFsMountService::isAvailable()) {
            // One mount is tried at a time.
            menu.addAction(tr("Mount with SSHFS…"), this, &MainWindow::mountRemoteWithSshfs)
                ->setEnabled(sshfsMountRequest == 0);
            if (services.sshFsMounts && services.sshFsMounts->hasMounts())
                menu.addAction(tr("Unmount SSHFS"), services.sshFsMounts, &SshFsMountService::unmountAll);
        }
        const QList<SshPortForward> forwards =
            services.sshPortForwards ? services.sshPortForwards->forwards() : QList<SshPortForward>();
        if (!forwards.isEmpty()) {
            QMenu *ports = menu.addMenu(tr("Forwarded Ports"));
            for (const SshPortForward &forward : forwards) {
                QMenu *entry = ports->addMenu(forward.running ? tr("%1 → 127.0.0.1:%2")
                                                                    .arg(forward.remotePort)
                                                                    .arg(forward.localPort)
                                                              : tr("%1 (stopped)").arg(forward.remotePort));
                // The ports are copied because the actions fire inside menu.exec, after this loop
                // and the list that forward refers to are gone. A stopped forward, or one without
                // a local port, gets no browser entry but can still be removed by its remote port.
                const quint16 local = forward.localPort;
                const quint16 remote = forward.remotePort;
                if (forward.running && local != 0)
                    entry->addAction(tr("Open in Browser"), this, [this, local] { openForwardedInBrowser(local); });
                entry->addAction(tr("Stop"), this, [this, remote] {
                    if (services.sshPortForwards)
                        services.sshPortForwards->stop(remote);
                });
            }
        }
        // The setting is changed along with the window, so the stored choice agrees with what is
        // on screen. The panel is made visible before its remote page is selected.
        menu.addAction(tr("Show Remote SSH Log"), this, [this] {
            if (services.settings)
                services.settings->setBottomPanelVisible(true);
            setBottomPanelVisible(true);
            bottomPanel->showRemote();
        });
        menu.addSeparator();
        menu.addAction(tr("Close Remote Connection"), this, &MainWindow::disconnectSshHost);
        menu.addAction(tr("Kill Remote Host…"), this, &MainWindow::killRemoteHost);
    }
    // The menu opens upwards from the button. With the button's top at 900 and a menu 200 high it
    // starts at 700 and ends where the button begins.
    const QPoint corner = remoteStatusButton->mapToGlobal(QPoint(0, 0));
    menu.exec(corner - QPoint(0, menu.sizeHint().height()));
}

void MainWindow::openPortForwardDialog()
{
    if (!services.sshSessions || !services.sshSessions->isConnected()) {
        QMessageBox::information(this, tr("Forward a Port"), tr("Connect to an SSH host first."), QMessageBox::Ok);
        return;
    }
    PortForwardDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const auto mode = static_cast<SshCommand::ForwardMode>(dialog.mode());
    // A remote forward needs a port on this machine to deliver to, so 0 has no meaning there. The
    // other modes may pass 0 on, as detectRemoteListenPorts does for local forwards, and the port
    // really used is read back from the result.
    if (mode == SshCommand::Remote && dialog.localPort() == 0) {
        QMessageBox::warning(this, tr("Forward a Port"), tr("Remote forward requires a local target port."),
                             QMessageBox::Ok);
        return;
    }
    startPortForward(mode, dialog.remotePort(), dialog.localPort(), false);
}

// The start is a direct call whose result is ready on return, and a failure is shown here, so
// callers have nothing to check. The last argument is the tunnel's remote port, the same value
// that detectRemoteListenPorts passes as hostApiPort, or 0 without a tunnel service.
void MainWindow::startPortForward(SshCommand::ForwardMode mode, quint16 remotePort, quint16 localPort,
                                  bool autoDetected)
{
    SshSessionService *ssh = services.sshSessions;
    if (!ssh || !services.sshPortForwards)
        return;
    const SshPortForwardResult result = services.sshPortForwards->start(
        ssh->currentHost(), mode, remotePort, localPort, ssh->acceptNewHostKey(), QString(), autoDetected,
        services.sshTunnels ? services.sshTunnels->remotePort() : quint16(0));
    if (!result.ok) {
        QMessageBox::warning(this, tr("Forward a Port"), result.message, QMessageBox::Ok);
        return;
    }
    updateStatusMessage();
    // The messages take their ports from the started forward and not from the arguments, since a
    // request with local port 0 does not yet know which port it gets. A local forward that reports
    // no local port is not logged.
    const SshPortForward &forward = result.forward;
    if (mode == SshCommand::Local) {
        if (forward.localPort != 0)
            onRemoteSshLog(
                tr("Forwarded remote :%1 → http://127.0.0.1:%2").arg(forward.remotePort).arg(forward.localPort));
    } else if (mode == SshCommand::Remote) {
        onRemoteSshLog(tr("Remote forward host :%1 → laptop :%2").arg(forward.remotePort).arg(forward.localPort));
    } else {
        onRemoteSshLog(tr("SOCKS proxy on 127.0.0.1:%1").arg(forward.localPort));
    }
}

void MainWindow::startPortForward(quint16 remotePort, quint16 localPort, bool autoDetected)
{
    startPortForward(SshCommand::Local, remotePort, localPort, autoDetected);
}

// Looks for listening ports on the host, lets the user choose and forwards the chosen ones. The
// search runs on a worker; the dialogs and the forwards come in the callback on the GUI thread.
void MainWindow::detectRemoteListenPorts()
{
    SshSessionService *ssh = services.sshSessions;
    if (!ssh || !ssh->isConnected() || !services.sshPortForwards) {
        QMessageBox::information(this, tr("Detect Listen Ports"), tr("Connect to an SSH host first."),
                                 QMessageBox::Ok);
        return;
    }
    // The ssh run may take its whole time limit: it stays off the GUI thread,
    // and a second request meanwhile is dropped.
    if (detectingPorts)
        return;
    detectingPorts = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // What is needed from the session and the tunnel is read here, on the GUI thread. The worker
    // gets copies, and the only service it calls is the port forward service, which has to outlive
    // the run.
    const SshHostConfig host = ssh->currentHost();
    const bool acceptNew = ssh->acceptNewHostKey();
    const quint16 hostApiPort = services.sshTunnels ? services.sshTunnels->remotePort() : quint16(0);
    const SshPortForwardService *forwards = services.sshPortForwards;
    AsyncWork::run<DetectedPorts>(
        this,
        [forwards, host, acceptNew, hostApiPort] {
            DetectedPorts found;
            found.ports = forwards->detectRemotePorts(host, acceptNew, hostApiPort, &found.error);
            return found;
        },
        [this](const DetectedPorts &found) {
            // Taken back before a dialog can open, otherwise the user would answer it under a wait
            // cursor. It pairs with the one setOverrideCursor above; detectingPorts keeps a second
            // request from stacking another.
            QApplication::restoreOverrideCursor();
            detectingPorts = false;
            if (found.ports.isEmpty()) {
                QMessageBox::information(this, tr("Detect Listen Ports"),
                                         found.error.isEmpty()
                                             ? tr("No forwardable listen ports were found on the remote host.")
                                             : found.error,
                                         QMessageBox::Ok);
                return;
            }
            DetectPortsDialog dialog(found.ports, this);
            if (dialog.exec() != QDialog::Accepted)
                return;
            const QList<quint16> chosen = dialog.selectedPorts();
            // Each port is started by itself, with 0 for the local port. If 3000 and 8080 are
            // chosen and 3000 fails, its warning is shown and 8080 is still tried.
            for (quint16 port : chosen)
                startPortForward(SshCommand::Local, port, 0, true);
        });
}

void MainWindow::openForwardedInBrowser(quint16 localPort)
{
    if (localPort != 0)
        QDesktopServices::openUrl(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(localPort)));
}

void MainWindow::mountRemoteWithSshfs()
{
    SshSessionService *ssh = services.sshSessions;
    if (!ssh || !ssh->isConnected() || !services.sshFsMounts) {
        QMessageBox::information(this, tr("Mount with SSHFS"), tr("Connect to an SSH host first."), QMessageBox::Ok);
        return;
    }
    if (!SshFsMountService::isAvailable()) {
        QMessageBox::information(
            this, tr("Mount with SSHFS"),
            tr("SSHFS was not found. Install SSHFS-Win / WinFsp or set VORLEX_SSHFS_BINARY.\n\nThe Vorlex remote "
               "workbench does not require SSHFS — explorer, terminal, and Git still run through the host Local API."),
            QMessageBox::Ok);
        return;
    }
    // Used unless an SSH folder is open. An open local folder, or an SSH handle with an empty
    // path, leaves it in place.
    QString remote = QStringLiteral("/home");
    if (services.workspace && services.workspace->isOpen()) {
        const WorkspaceHandle handle = services.workspace->handle();
        if (handle.isSsh() && !handle.path.isEmpty())
            remote = handle.path;
    }
    const QString mountPoint = QFileDialog::getExistingDirectory(
        this, tr("Choose empty folder for SSHFS mount"), QString(),
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // The running mount is tested after the folder dialog and not before it, because another mount
    // may have been started while the dialog was open.
    if (mountPoint.isEmpty() || sshfsMountRequest != 0)
        return;
    onRemoteSshLog(tr("Mounting %1 with SSHFS…").arg(remote));
    // The id links the later answer to this request, and 0 stands for no mount in progress. While
    // it is not 0, the menu entry is disabled.
    sshfsMountRequest =
        services.sshFsMounts->mountAsync(ssh->currentHost(), remote, mountPoint, ssh->acceptNewHostKey());
}

// An answer with another id is not for this window's request and is left alone. The id is cleared
// before the result is looked at, so a failed mount can be tried again as well.
void MainWindow::onSshfsMountFinished(quint64 id, const SshFsMountResult &result)
{
    if (id != sshfsMountRequest)
        return;
    sshfsMountRequest = 0;
    if (!result.ok) {
        QMessageBox::warning(this, tr("Mount with SSHFS"), result.message, QMessageBox::Ok);
        return;
    }
    onRemoteSshLog(tr("SSHFS mounted %1 at %2 (optional side mount; workbench still uses host API)")
                       .arg(result.mount.remotePath, result.mount.mountPoint));
}

// Closes what talks to the host but leaves the SSH session up, as killRemoteHost still needs it to
// stop the host. The remote folder is closed before the tunnel that its requests go through.
void MainWindow::closeHostClients()
{
    if (services.sshPortForwards)
        services.sshPortForwards->stopAll();
    if (services.sshRemoteFolders)
        services.sshRemoteFolders->closeRemote();
    if (services.sshTunnels)
        services.sshTunnels->closeTunnel();
}

// Works from the outside in: mounts, then forwards, folder and tunnel, and the session last. The
// host process is not touched, so a later connect may find it running and reuse it.
void MainWindow::disconnectSshHost()
{
    if (services.sshFsMounts)
        services.sshFsMounts->unmountAll();
    closeHostClients();
    if (services.sshSessions)
        services.sshSessions->disconnectFromHost();
    hostTokenRotated = false;
    onRemoteSshLog(tr("Disconnected. The remote Vorlex host was left running."));
    updateStatusMessage();
}

void MainWindow::killRemoteHost()
{
    SshSessionService *ssh = services.sshSessions;
    if (!ssh || !ssh->isConnected()) {
        QMessageBox::information(this, tr("Kill Remote Host"), tr("Connect to an SSH host first."), QMessageBox::Ok);
        return;
    }
    // A second request during a kill is ignored, and so is one during a prepare, which would
    // otherwise be starting the host while this stops it.
    if (ssh->isKillingHost() || ssh->isPreparingHost())
        return;
    QMessageBox box(QMessageBox::Question, tr("Kill Remote Host"),
                    tr("Stop the Vorlex host process on %1?\n\nClose Remote Connection leaves the host running so you "
                       "can reconnect. Kill Remote Host ends the leftover server on the remote machine.")
                        .arg(sshHostLabel()),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes)
        return;
    // Override cursors stack in Qt, so each one set needs its own restore. The flag keeps it to
    // one, which onHostKillFinished takes back.
    if (!killCursorShown) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        killCursorShown = true;
    }
    // The clients go before the host: nothing is sent to its port once it is
    // free for another user to take.
    closeHostClients();
    ssh->killRemoteHostAsync();
    updateStatusMessage();
}

// On success the session is closed too and the window goes back to local. On failure the session
// stays connected, so the kill can be tried again, but the forwards, folder and tunnel were
// already closed by killRemoteHost.
void MainWindow::onHostKillFinished(const SshHostKillResult &result)
{
    // The flag guards the restore, so a finished kill for which this window set no cursor does not
    // take away one set for something else.
    if (killCursorShown) {
        QApplication::restoreOverrideCursor();
        killCursorShown = false;
    }
    if (result.ok) {
        // The clients were closed when the kill was asked for, but the session stayed connected
        // meanwhile and a new forward could have been started. They are closed again before the
        // session goes.
        if (services.sshPortForwards)
            services.sshPortForwards->stopAll();
        if (services.sshRemoteFolders)
            services.sshRemoteFolders->closeRemote();
        if (services.sshTunnels)
            services.sshTunnels->closeTunnel();
        if (services.sshSessions)
            services.sshSessions->disconnectFromHost();
        hostTokenRotated = false;
        onRemoteSshLog(tr("Remote Vorlex host was killed. Leftover versions were removed."));
        // The host is gone, so this still counts as success. The record left behind is only
        // mentioned in the log.
        if (result.recordKept) {
            // The reason says where the record is: a keyring or a file.
            const QString text = tr("The host's connection record could not be removed.");
            onRemoteSshLog(result.keyringIssue.isEmpty() ? text : text + QLatin1Char(' ') + result.keyringIssue);
        }
    } else {
        QMessageBox::warning(this, tr("Kill Remote Host"),
                             result.message.isEmpty() ? tr("Unable to stop the remote Vorlex host.") : result.message,
                             QMessageBox::Ok);
    }
    updateStatusMessage();
}
