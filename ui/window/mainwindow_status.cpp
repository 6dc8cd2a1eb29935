// The status line, the output toggle's unread badge, the announcement banner,
// the sign-in prompt and account dialog, and the update button.
#include "ui/window/mainwindow.h"

#include "core/account/productnotificationstore.h"
#include "core/account/sessionmanager.h"
#include "core/app/applog.h"
#include "core/app/filebackendpaths.h"
#include "core/ssh/sshportforwardservice.h"
#include "core/ssh/sshremotefolderservice.h"
#include "core/ssh/sshsessionservice.h"
#include "core/ssh/sshtunnelservice.h"
#include "core/update/updateservice.h"
#include "ui/account/authdialog.h"
#include "ui/account/productbanner.h"
#include "ui/account/signinpromptoverlay.h"
#include "ui/chrome/activitybar.h"
#include "ui/chrome/sidepanel.h"
#include "ui/chrome/topbar.h"
#include "ui/editor/editorarea.h"
#include "ui/git/sourcecontrolwidget.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QToolButton>

// Keeps the window's status line, unread badge, announcement banner, sign-in card, account dialog
// and update button in step with the services behind them. Service pointers may be null, so the
// methods test them before use and fall back to an empty or hidden state. The banner, card and
// dialog are built by their ensure methods on first need and then reused through members. A change
// of login state arrives in onAuthStateChanged(), which passes it to the bars and editor area and
// then refreshes the status line and banner. Update state is read afresh in syncUpdateUi(), after
// a command as well as on the service's signals.
void MainWindow::updateStatusMessage()
{
    QStringList parts;
    WorkspaceService *workspace = services.workspace;
    const bool open = workspace && workspace->isOpen();
    // The handle is asked for only while a workspace is open; otherwise a default one stands in,
    // and the branches below test open before using it.
    const WorkspaceHandle handle = open ? workspace->handle() : WorkspaceHandle();
    // A remote workspace shows its whole URI, a local one just its last folder name. cleanPath()
    // drops a trailing slash first: without it, fileName() of "/work/demo/" would be empty instead
    // of "demo".
    if (open && handle.isSsh())
        parts << tr("Remote: %1").arg(handle.uri());
    else if (open)
        parts << tr("Workspace: %1").arg(shownName(QFileInfo(QDir::cleanPath(workspace->root())).fileName()));
    else {
        // The connection phase is shown only while no workspace is open; once a folder is open,
        // its name takes this place.
        switch (remotePhase()) {
        case RemotePhase::Connecting:
            parts << tr("Connecting to SSH host…");
            break;
        case RemotePhase::StoppingHost:
            parts << tr("Stopping remote Vorlex host…");
            break;
        case RemotePhase::InstallingHost:
            parts << tr("Installing Vorlex host…");
            break;
        case RemotePhase::Reconnecting:
            parts << tr("SSH: reconnecting…");
            break;
        case RemotePhase::Connected:
            parts << tr("SSH: %1").arg(sshHostLabel());
            break;
        case RemotePhase::Local:
            parts << tr("No workspace");
            break;
        }
    }

    if (services.sshPortForwards && services.sshPortForwards->runningCount() > 0)
        parts << tr("Ports: %1").arg(services.sshPortForwards->runningCount());
    // The branch is read from the source control panel, so without that panel the line carries no
    // branch.
    if (SourceControlWidget *scm = sidePanel ? sidePanel->sourceControl() : nullptr) {
        const QString branch = scm->branchLabel();
        if (!branch.isEmpty())
            parts << branch;
    }
    const QString file = editorArea ? editorArea->currentFilePath() : QString();
    if (!file.isEmpty())
        parts << shownName(QFileInfo(file).fileName());
    if (services.session && services.session->isLoggedIn())
        parts << tr("Signed in as %1").arg(services.session->displayName());
    else
        parts << tr("Not signed in");

    // Parts that have nothing to say are left out rather than shown blank, for example "Workspace:
    // demo · main · a.cpp · Not signed in".
    if (statusMessageLabel)
        statusMessageLabel->setText(parts.join(QStringLiteral("  \u00B7  ")));
    updateRemoteStatusButton();
}

void MainWindow::updateBottomToggleBadge(int count)
{
    // The count is stored before the button is checked, and a negative count becomes 0.
    bottomUnreadCount = qMax(0, count);
    if (!bottomPanelToggle)
        return;
    // Without settings the panel counts as hidden, so unread lines still raise the badge.
    const bool shown = services.settings && services.settings->bottomPanelVisible();
    const QString glyph(QChar(0x25EB));
    // While the panel is visible the badge is suppressed, but bottomUnreadCount keeps its value.
    if (bottomUnreadCount == 0 || shown) {
        bottomPanelToggle->setText(glyph);
        bottomPanelToggle->setToolTip(tr("Toggle Output Panel"));
        return;
    }
    // The button text is capped to stay narrow: 99 shows as "99" and 100 as "99+". The tooltip
    // gives the exact number.
    bottomPanelToggle->setText(bottomUnreadCount > 99 ? glyph + QStringLiteral(" 99+")
                                                      : glyph + QLatin1Char(' ') + QString::number(bottomUnreadCount));
    // The count goes in as tr()'s third argument so that translations can pick the right plural
    // form for %n.
    bottomPanelToggle->setToolTip(tr("Toggle Output Panel (%n unread)", nullptr, bottomUnreadCount));
}

// The banner and the sign-in card are built when first shown: most starts
// show neither, and built hidden they were still styled before the first frame.
ProductBanner *MainWindow::ensureProductBanner()
{
    // Gives back the existing banner, or null when there is neither a banner nor a layout to put
    // one in, so callers must test the result.
    if (productBanner || !centerHostLayout)
        return productBanner;
    productBanner = new ProductBanner(services, centerHostLayout->parentWidget());
    // An explicit hide() before the insertion keeps the layout from showing the new child by
    // itself when its parent is already visible.
    productBanner->hide();
    centerHostLayout->insertWidget(0, productBanner);
    // These connections are made once, together with the banner; repeating them on later calls
    // would deliver each click twice.
    if (ProductNotificationStore *store = services.productNotifications) {
        connect(productBanner, &ProductBanner::actionClicked, store, &ProductNotificationStore::activate);
        connect(productBanner, &ProductBanner::dismissed, store, &ProductNotificationStore::dismiss);
    }
    return productBanner;
}

SignInPromptOverlay *MainWindow::ensureSignInPrompt()
{
    if (signInPrompt || !centralRoot)
        return signInPrompt;
    // The card is a child of the central widget and joins no layout, so maybeShowSignInPrompt()
    // has to size it by hand.
    signInPrompt = new SignInPromptOverlay(centralRoot);
    signInPrompt->hide();
    // The card is hidden before the dialog opens, because openLogin() and openRegister() leave it
    // alone.
    connect(signInPrompt, &SignInPromptOverlay::signInRequested, this, [this] {
        hideSignInPrompt();
        openLogin();
    });
    connect(signInPrompt, &SignInPromptOverlay::registerRequested, this, [this] {
        hideSignInPrompt();
        openRegister();
    });
    connect(signInPrompt, &SignInPromptOverlay::skipped, this, &MainWindow::skipSignInPrompt);
    return signInPrompt;
}

void MainWindow::refreshProductBanner()
{
    ProductNotificationStore *store = services.productNotifications;
    // Announcements are for signed-in users: with no store, no session or no login an empty item
    // is used, which leads to the hiding branch.
    const ProductInboxItem item =
        store && services.session && services.session->isLoggedIn() ? store->bannerItem() : ProductInboxItem();
    // An id of zero or less means there is nothing to show. The banner is then hidden if it
    // exists, but not built for the purpose.
    if (item.id <= 0) {
        if (productBanner)
            productBanner->hide();
        return;
    }
    if (!ensureProductBanner())
        return;
    // An action counts only with a type other than "none" and a payload that isn't blank; a
    // payload of spaces is treated as no action.
    const bool hasAction =
        item.action_type != QLatin1String("none") && !item.action_payload.trimmed().isEmpty();
    productBanner->setContent(item.id, item.title, item.body, hasAction);
    productBanner->show();
    // The item is marked as shown only after show(), so a refresh that returns early leaves it
    // unmarked.
    store->markBannerShown(item.id);
}

void MainWindow::maybeShowSignInPrompt()
{
    if (!centralRoot || !services.settings)
        return;
    // Either a login or an earlier skip keeps the card away, and a card already on screen is taken
    // down.
    if ((services.session && services.session->isLoggedIn()) || services.settings->authPromptSkipped()) {
        if (signInPrompt)
            signInPrompt->hide();
        return;
    }
    if (!ensureSignInPrompt())
        return;
    // The size is taken anew at each showing, then raise() puts the card above its siblings so
    // that it covers them.
    signInPrompt->setGeometry(centralRoot->rect());
    signInPrompt->show();
    signInPrompt->raise();
    signInPrompt->setFocus();
}

void MainWindow::hideSignInPrompt()
{
    if (signInPrompt)
        signInPrompt->hide();
}

void MainWindow::skipSignInPrompt()
{
    // This is the flag maybeShowSignInPrompt() tests, so later calls to it don't bring the card
    // back.
    if (services.settings)
        services.settings->setAuthPromptSkipped(true);
    hideSignInPrompt();
}

AuthDialog *MainWindow::ensureAuthDialog(int mode)
{
    // Anything other than Register is treated as sign-in.
    const auto dialogMode = mode == AuthDialog::Register ? AuthDialog::Register : AuthDialog::SignIn;
    // One dialog serves both modes and lives as long as the window, its parent. The session is
    // connected only here, so reopening the dialog doesn't stack up connections.
    if (!authDialog) {
        authDialog = new AuthDialog(dialogMode, this);
        if (SessionManager *session = services.session) {
            connect(authDialog, &AuthDialog::browserAuthRequested, session, &SessionManager::startBrowserLogin);
            // Escape or closing the dialog emits rejected() and cancels the pending browser login.
            // accept(), used on success, doesn't emit it.
            connect(authDialog, &QDialog::rejected, session, &SessionManager::cancelBrowserLogin);
            connect(session, &SessionManager::browserLoginUrlReady, authDialog, &AuthDialog::setLoginUrl);
        }
    }
    // Set on reuse too, since the mode given to the constructor holds only for the first request.
    authDialog->setMode(dialogMode);
    authDialog->retranslateUi();
    return authDialog;
}

void MainWindow::openLogin()
{
    AuthDialog *dialog = ensureAuthDialog(AuthDialog::SignIn);
    // The dialog is reused, so what an earlier attempt left behind is cleared before it is shown.
    dialog->clearError();
    dialog->clearSecrets();
    // open() returns at once, unlike exec(), so the browser login below starts while the dialog is
    // up.
    dialog->open();
    dialog->setMode(AuthDialog::SignIn);
    dialog->startBrowserAuth();
}

void MainWindow::openRegister()
{
    AuthDialog *dialog = ensureAuthDialog(AuthDialog::Register);
    dialog->clearError();
    dialog->clearSecrets();
    dialog->open();
    dialog->setMode(AuthDialog::Register);
    dialog->startBrowserAuth();
}

void MainWindow::logout()
{
    if (services.session)
        services.session->logout();
}

void MainWindow::onAuthBusyChanged(bool busy)
{
    if (authDialog)
        authDialog->setBusy(busy);
}

void MainWindow::onAuthError(const QString &message)
{
    AppLog::instance()->error(message);
    // The message goes into the dialog if the user is looking at it; otherwise a message box
    // carries it. It is logged in both cases.
    if (authDialog && authDialog->isVisible()) {
        authDialog->setError(message);
        return;
    }
    QMessageBox::warning(this, tr("Authentication"), message, QMessageBox::Ok);
}

void MainWindow::onAuthSucceeded()
{
    AppLog::instance()->info(tr("Authentication succeeded"));
    if (authDialog) {
        // The dialog object survives accept(), so secrets are cleared here rather than left until
        // the next opening.
        authDialog->clearSecrets();
        authDialog->accept();
    }
}

void MainWindow::onAuthStateChanged(bool signedIn)
{
    const QString name = services.session ? services.session->displayName() : QString();
    const QString email = services.settings ? services.settings->userEmail() : QString();
    topBar->setLoggedIn(signedIn, name);
    activityBar->setLoggedIn(signedIn, name, email);
    editorArea->setLoggedIn(signedIn, name, email);
    // The status line and the banner ask the session itself and don't receive signedIn, so the
    // session must already hold its new state when this runs.
    updateStatusMessage();
    if (signedIn) {
        AppLog::instance()->info(tr("Signed in as %1").arg(name));
        refreshProductBanner();
        hideSignInPrompt();
        // A successful login also counts as having dealt with the prompt, so signing out later
        // doesn't bring the card back.
        if (services.settings)
            services.settings->setAuthPromptSkipped(true);
        return;
    }
    AppLog::instance()->info(tr("Signed out"));
    refreshProductBanner();
}

void MainWindow::syncUpdateUi()
{
    UpdateService *update = services.update;
    // With no update service the button is hidden and the top bar's update action is left as it
    // was.
    if (!update) {
        updateStatusButton->hide();
        return;
    }
    const bool canRestart = update->canRestartToUpdate();
    topBar->setUpdateActionLabel(update->menuLabel(), canRestart);
    updateStatusButton->setText(tr("Restart to Update"));
    updateStatusButton->setToolTip(tr("Vorlex %1 is ready. Click to quit and install.").arg(update->availableVersion()));
    updateStatusButton->setVisible(canRestart);
}

void MainWindow::checkForUpdates()
{
    if (UpdateService *update = services.update) {
        // One command covers two steps: when an update is already known to be available it is
        // downloaded, otherwise a check is started.
        if (update->state() == UpdateService::Available)
            update->downloadUpdate();
        else
            update->checkForUpdates(true);
    }
    // Reflects the state right after the request; later changes arrive through the signals
    // connected in bindWorkbench().
    syncUpdateUi();
}

void MainWindow::restartToUpdate()
{
    UpdateService *update = services.update;
    // Tested again here because the request can come from the top bar as well as from the status
    // button.
    if (!update || !update->canRestartToUpdate())
        return;
    // The installer quits the program: unsaved editors are asked about first,
    // as a close would, and keeping one starts nothing.
    if (editorArea && !editorArea->confirmCloseDirtyPages())
        return;
    update->restartToUpdate();
}
