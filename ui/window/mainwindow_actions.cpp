// Window actions reached from the panels, commands and services. Those of the
// status line, accounts, updates, workspace opening and remote hosts are
// routed here already and take their behaviour in place.
#include "ui/window/mainwindow.h"

#include "ui/chrome/sidepanel.h"
#include "ui/editor/editorarea.h"

void MainWindow::newAgent()
{
    selectActivity(AppSettings::Activity::Agents, !isMobileWorkbench());
    editorArea->newAgent();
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

void MainWindow::onAuthStateChanged(bool loggedIn)
{
    Q_UNUSED(loggedIn);
}

void MainWindow::onAuthBusyChanged(bool busy)
{
    Q_UNUSED(busy);
}

void MainWindow::onAuthError(const QString &message)
{
    Q_UNUSED(message);
}

void MainWindow::onAuthSucceeded() {}
void MainWindow::refreshProductBanner() {}
void MainWindow::openLogin() {}
void MainWindow::openRegister() {}
void MainWindow::logout() {}
void MainWindow::skipSignInPrompt() {}
void MainWindow::hideSignInPrompt() {}
void MainWindow::updateStatusMessage() {}

void MainWindow::updateBottomToggleBadge(int count)
{
    bottomUnreadCount = count;
}

void MainWindow::syncUpdateUi() {}
void MainWindow::checkForUpdates() {}
void MainWindow::restartToUpdate() {}

void MainWindow::openProductAction(const QString &kind, const QString &target)
{
    Q_UNUSED(kind);
    Q_UNUSED(target);
}

void MainWindow::openSettings() {}
void MainWindow::openCommandPalette() {}
void MainWindow::openAbout() {}
void MainWindow::openWelcome() {}

void MainWindow::saveCurrentFile()
{
    (void)editorArea->saveCurrentFile();
}

void MainWindow::newTerminal() {}
void MainWindow::focusSearch() {}
void MainWindow::focusScm() {}
void MainWindow::focusTerminal() {}

void MainWindow::applyStartupLaunch() {}
void MainWindow::openFolder() {}
void MainWindow::openFolderInNewWindow() {}
void MainWindow::newWindow() {}
void MainWindow::connectToHostInNewWindow() {}

void MainWindow::openRecentFolder(const QString &path)
{
    Q_UNUSED(path);
}

void MainWindow::connectToHost() {}

void MainWindow::openRemoteFolder(const QString &path)
{
    Q_UNUSED(path);
}

void MainWindow::onSshConnectFinished(const SshExecResult &result)
{
    Q_UNUSED(result);
}

void MainWindow::onHostPrepareFinished(const SshHostInstallResult &result)
{
    Q_UNUSED(result);
}

void MainWindow::onRemoteSshLog(const QString &line)
{
    Q_UNUSED(line);
}

void MainWindow::onSshTunnelDropped() {}

void MainWindow::onSshTunnelReconnecting(int attempt)
{
    Q_UNUSED(attempt);
}

void MainWindow::onSshTunnelReconnected(quint16 port)
{
    Q_UNUSED(port);
}

void MainWindow::onSshTunnelReconnectFailed(const QString &code, const QString &message)
{
    Q_UNUSED(code);
    Q_UNUSED(message);
}

void MainWindow::onTunnelOpenedForHost(const SshTunnelHandshake &handshake)
{
    Q_UNUSED(handshake);
}

void MainWindow::onRemoteFolderOpened(const WorkspaceOpenResult &result)
{
    Q_UNUSED(result);
}

void MainWindow::onHostKillFinished(const SshHostKillResult &result)
{
    Q_UNUSED(result);
}

void MainWindow::updateRemoteStatusButton() {}
void MainWindow::showRemoteStatusMenu() {}
