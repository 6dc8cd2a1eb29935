// Layout modes by window width, panel visibility and the stored geometry.
#include "ui/window/mainwindow.h"

#include "ui/chrome/activitybar.h"
#include "ui/chrome/auxpanel.h"
#include "ui/chrome/bottompanel.h"
#include "ui/chrome/sidepanel.h"
#include "ui/chrome/topbar.h"
#include "ui/account/signinpromptoverlay.h"
#include "ui/editor/editorarea.h"

#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
// Qt's own default maximum, used to lift a width cap from a panel.
constexpr int kQtMaxWidth = QWIDGETSIZE_MAX;
}

bool MainWindow::defaultWindowLayout() const
{
    // Without settings this is false, so callers that need the settings must test the pointer
    // themselves.
    return services.settings && services.settings->stringPref(QStringLiteral("window_layout")) == QLatin1String("default");
}

int MainWindow::settingsPrimaryWidth() const
{
    // The default layout ignores the stored width without erasing it: persistSplitterSizes() does
    // not write in that layout, so the user's width is there again once the preference changes.
    if (!services.settings || defaultWindowLayout())
        return 260;
    return services.settings->primarySideWidth();
}

int MainWindow::settingsAuxiliaryWidth() const
{
    if (!services.settings || defaultWindowLayout())
        return 280;
    return services.settings->auxiliarySideWidth();
}

// Switches the window between Desktop, Compact and Mobile. It runs on every resize once the window
// is built, so an unchanged mode takes a short path; force makes the full pass run anyway. The
// early return on null widgets lets it be called before they exist.
void MainWindow::applyWorkbenchMode(WorkbenchLayout::Mode mode, bool force)
{
    if (!activityBar || !workbenchSplitter || !sidePanel || !auxPanel || !bottomPanel)
        return;
    const WorkbenchLayout::Mode previous = workbenchMode;
    if (!force && mode == previous) {
        // Even in the same mode some parts depend on the width: the mobile splitter must fill the
        // new width, and the compact auxiliary panel comes and goes at 728. At 727 it is hidden;
        // at 728 it shows if it was visible in Desktop mode.
        if (mode == WorkbenchLayout::Mobile) {
            applyMobileSplitter();
        } else if (mode == WorkbenchLayout::Compact) {
            const bool wanted = desktopAuxiliarySideVisible && width() >= 728;
            if (wanted != auxPanel->isVisible()) {
                auxPanel->setVisible(wanted);
                syncPanelToggleUi();
            }
        }
        return;
    }

    // Set before any panel is touched, because syncPanelToggleUi() and the visibility setters read
    // the mode from here.
    workbenchMode = mode;
    setProperty("workbenchMode", WorkbenchLayout::modeName(mode));
    // Changing a dynamic property does not restyle a widget by itself. Unpolish and polish make
    // style sheet rules that test workbenchMode apply again.
    style()->unpolish(this);
    style()->polish(this);

    AppSettings *settings = services.settings;
    // Remembers the desktop choices only when leaving Desktop. Going on from Compact to Mobile
    // keeps the first snapshot, so the way back restores what the user had on the desktop.
    if (previous == WorkbenchLayout::Desktop && mode != WorkbenchLayout::Desktop && settings) {
        desktopPrimarySideVisible = settings->primarySideVisible();
        desktopAuxiliarySideVisible = settings->auxiliarySideVisible();
        desktopBottomPanelVisible = settings->bottomPanelVisible();
        desktopStatusBarVisible = settings->statusBarVisible();
    }

    const bool mobile = mode == WorkbenchLayout::Mobile;
    topBar->setCompact(mobile);
    relocateActivityBar(mobile);
    activityBar->setBarOrientation(mobile ? Qt::Horizontal : Qt::Vertical);
    switch (mode) {
    case WorkbenchLayout::Desktop:
        sidePanel->setMinimumWidth(200);
        auxPanel->setMinimumWidth(280);
        bottomPanel->setMinimumHeight(120);
        workbenchSplitter->setHandleWidth(4);
        workbenchSplitter->setChildrenCollapsible(false);
        centerSplitter->setHandleWidth(4);
        centerSplitter->setChildrenCollapsible(false);
        break;
    case WorkbenchLayout::Compact:
        sidePanel->setMinimumWidth(160);
        auxPanel->setMinimumWidth(200);
        bottomPanel->setMinimumHeight(120);
        workbenchSplitter->setHandleWidth(8);
        workbenchSplitter->setChildrenCollapsible(false);
        centerSplitter->setHandleWidth(8);
        centerSplitter->setChildrenCollapsible(false);
        break;
    case WorkbenchLayout::Mobile:
        // Zero minimums and collapsible children let applyMobileSplitter() give the full width to
        // one pane; the minimums of the other modes would get in the way on a narrow window.
        sidePanel->setMinimumWidth(0);
        auxPanel->setMinimumWidth(0);
        bottomPanel->setMinimumHeight(0);
        workbenchSplitter->setHandleWidth(1);
        workbenchSplitter->setChildrenCollapsible(true);
        centerSplitter->setHandleWidth(8);
        centerSplitter->setChildrenCollapsible(true);
        break;
    }

    // An animation stopped halfway does not emit finished(), so the handler that lifts the width
    // cap never runs. The caps are lifted here, or a panel could stay stuck at a partial width.
    sidePanelAnimation->stop();
    auxPanelAnimation->stop();
    sidePanel->setMaximumWidth(kQtMaxWidth);
    auxPanel->setMaximumWidth(kQtMaxWidth);

    bool statusVisible = false;
    if (mobile) {
        auxPanel->hide();
        bottomPanel->hide();
        statusBar()->hide();
        applyMobileSplitter();
    } else {
        // Coming from Desktop, or on a forced pass within it, the settings are current. Coming
        // from Compact or Mobile, the remembered desktop values are used instead.
        const bool fromDesktop = previous == WorkbenchLayout::Desktop;
        statusVisible = settings ? settings->statusBarVisible() : true;
        statusBar()->setVisible(statusVisible);
        const bool primary = fromDesktop && settings ? settings->primarySideVisible() : desktopPrimarySideVisible;
        const bool auxiliary = fromDesktop && settings ? settings->auxiliarySideVisible() : desktopAuxiliarySideVisible;
        const bool bottom = fromDesktop && settings ? settings->bottomPanelVisible() : desktopBottomPanelVisible;
        sidePanel->setVisible(primary);
        if (mode == WorkbenchLayout::Compact) {
            // In Compact the panels also need room: at 800 by 500 the auxiliary panel may show,
            // but the bottom panel stays hidden. The stored preference is not changed by this.
            auxPanel->setVisible(auxiliary && width() >= 728);
            bottomPanel->setVisible(bottom && height() >= 560);
        } else {
            auxPanel->setVisible(auxiliary);
            bottomPanel->setVisible(bottom);
            const int primaryWidth = primary ? settingsPrimaryWidth() : 0;
            const int auxiliaryWidth = auxiliary ? settingsAuxiliaryWidth() : 0;
            // A width of 1200 with panels of 260 and 280 leaves 1200 - 48 - 260 - 280 = 612 for
            // the centre. At 700 the result would be 112, so 320 is used, and QSplitter scales the
            // sizes to the space it has.
            const int centre = qMax(320, width() - 48 - primaryWidth - auxiliaryWidth);
            workbenchSplitter->setSizes({primaryWidth, centre, auxiliaryWidth});
            if (bottom) {
                const int bottomHeight = settings ? settings->bottomPanelHeight() : 180;
                // A height of 900 and a bottom panel of 180 give 900 - 80 - 180 = 640 for the
                // editor.
                centerSplitter->setSizes({qMax(240, height() - 80 - bottomHeight), bottomHeight});
            }
        }
    }
    topBar->setStatusBarVisible(statusVisible);
    syncPanelToggleUi();
}

void MainWindow::syncWorkbenchMode()
{
    // The current mode goes in along with the width, so the choice can take both into account.
    applyWorkbenchMode(WorkbenchLayout::modeForWidth(width(), workbenchMode), false);
}

void MainWindow::restoreWorkbenchLayout()
{
    AppSettings *settings = services.settings;
    // While this is set, splitter sizes are not persisted and side panels switch without
    // animation, so the steps below cannot overwrite the stored widths they are applying.
    restoringLayout = true;
    const AppSettings::Activity activity = settings ? settings->activeActivity() : AppSettings::Activity::Explorer;
    activityBar->setCurrentActivity(activity);
    sidePanel->setActivity(activity);

    const int primaryWidth = settingsPrimaryWidth();
    const int auxiliaryWidth = settingsAuxiliaryWidth();
    // A width of 1000 with panels of 260 and 280 leaves 412, which the lower limit raises to 420.
    workbenchSplitter->setSizes({primaryWidth, qMax(420, width() - 48 - primaryWidth - auxiliaryWidth), auxiliaryWidth});
    const int bottomHeight = settings ? settings->bottomPanelHeight() : 180;
    centerSplitter->setSizes({qMax(320, height() - 80 - bottomHeight), bottomHeight});

    sidePanel->setVisible(settings ? settings->primarySideVisible() : true);
    auxPanel->setVisible(settings ? settings->auxiliarySideVisible() : false);
    bottomPanel->setVisible(settings ? settings->bottomPanelVisible() : false);
    const bool statusVisible = settings ? settings->statusBarVisible() : true;
    statusBar()->setVisible(statusVisible);
    topBar->setStatusBarVisible(statusVisible);
    syncPanelToggleUi();
    auxPanel->setContext(editorArea->currentPageId());
    restoringLayout = false;
    // Forced, because the mode may equal the current one and the short path would then skip
    // minimum widths, handle widths and the place of the activity bar. The restoring flag is
    // already cleared by now.
    applyWorkbenchMode(WorkbenchLayout::modeForWidth(width(), workbenchMode), true);
}

void MainWindow::persistSplitterSizes()
{
    AppSettings *settings = services.settings;
    // Only Desktop sizes are the user's own choice. The other modes impose their own limits, and
    // saving those sizes would spoil the desktop layout.
    if (!settings || restoringLayout || workbenchMode != WorkbenchLayout::Desktop || defaultWindowLayout())
        return;
    const QList<int> sizes = workbenchSplitter->sizes();
    if (sizes.size() > 2) {
        // A hidden splitter child has size 0, and storing that would lose the width to reopen
        // with. The same holds for the other two panels.
        if (sidePanel->isVisible() && sizes.at(0) > 0)
            settings->setPrimarySideWidth(sizes.at(0));
        if (auxPanel->isVisible() && sizes.at(2) > 0)
            settings->setAuxiliarySideWidth(sizes.at(2));
    }
    const QList<int> centre = centerSplitter->sizes();
    if (centre.size() > 1 && bottomPanel->isVisible() && centre.at(1) > 0)
        settings->setBottomPanelHeight(centre.at(1));
}

void MainWindow::schedulePersistSplitterSizes()
{
    // Starting a running QTimer restarts it, so a stream of splitter or resize events keeps
    // pushing the write back.
    if (!restoringLayout)
        splitterPersistTimer->start();
}

// Opens or closes a side panel by moving its width cap between 0 and the target. Each request
// stops the running animation and drops its handlers; otherwise closing and quickly reopening a
// panel would end with the old handler hiding it.
void MainWindow::animateSidePanel(QWidget *panel, bool show, int width, bool primary)
{
    QPropertyAnimation *animation = primary ? sidePanelAnimation : auxPanelAnimation;
    animation->stop();
    // Only the latest request's finish handler may run.
    disconnect(animation, &QPropertyAnimation::finished, nullptr, nullptr);
    if (show) {
        // The cap is set to 0 before the panel is shown, so it does not flash at full width ahead
        // of the first step.
        panel->setMaximumWidth(0);
        panel->setVisible(true);
        animation->setStartValue(0);
        animation->setEndValue(width);
        // Lifting the cap at the end lets the user drag the panel wider than the animated width.
        connect(animation, &QPropertyAnimation::finished, panel, [panel] { panel->setMaximumWidth(kQtMaxWidth); });
    } else {
        // Closing starts from the width on screen. A panel caught at 120 while opening to 260
        // shrinks from 120 instead of jumping to 260 first.
        const int start = panel->width() > 0 && panel->isVisible() ? panel->width() : width;
        panel->setMaximumWidth(start);
        animation->setStartValue(start);
        animation->setEndValue(0);
        connect(animation, &QPropertyAnimation::finished, panel, [panel] {
            // Hidden before the cap is lifted; in the other order the panel could spring back to
            // its full width for a moment.
            panel->hide();
            panel->setMaximumWidth(kQtMaxWidth);
        });
    }
    animation->start();
}

void MainWindow::setPrimarySideVisible(bool visible)
{
    // Mobile mode tracks the panel in its own flag, so opening and closing it there leaves the
    // desktop preference alone.
    if (workbenchMode == WorkbenchLayout::Mobile) {
        mobileSidePanelOpen = visible;
        sidePanel->setVisible(visible);
        applyMobileSplitter();
    } else if (restoringLayout) {
        sidePanel->setVisible(visible);
    } else {
        animateSidePanel(sidePanel, visible, settingsPrimaryWidth(), true);
    }
    syncPanelToggleUi();
}

void MainWindow::setAuxiliarySideVisible(bool visible)
{
    // The auxiliary panel has no place in mobile mode, so the request is ignored there whatever
    // its value.
    if (workbenchMode == WorkbenchLayout::Mobile)
        auxPanel->hide();
    else if (restoringLayout)
        auxPanel->setVisible(visible);
    else
        animateSidePanel(auxPanel, visible, settingsAuxiliaryWidth(), false);
    syncPanelToggleUi();
}

void MainWindow::setBottomPanelVisible(bool visible)
{
    if (workbenchMode == WorkbenchLayout::Mobile) {
        bottomPanel->hide();
    } else {
        bottomPanel->setVisible(visible);
        if (visible) {
            const int bottomHeight = services.settings ? services.settings->bottomPanelHeight() : 180;
            // The height is applied after showing, since a hidden child takes no space in the
            // splitter. With 700 available and a panel of 180 the editor gets 520, and never less
            // than 240 is asked for.
            centerSplitter->setSizes({qMax(240, centerSplitter->height() - bottomHeight), bottomHeight});
            bottomPanel->notifyPanelShown();
        }
    }
    updateBottomToggleBadge(bottomUnreadCount);
    syncPanelToggleUi();
}

void MainWindow::syncPanelToggleUi()
{
    const bool mobile = workbenchMode == WorkbenchLayout::Mobile;
    // Outside mobile the setting is read, not the widget: a closing panel is not hidden until its
    // animation ends, and the toggle would lag behind.
    const bool primary = mobile ? mobileSidePanelOpen && !sidePanel->isHidden()
                                : (services.settings ? services.settings->primarySideVisible() : !sidePanel->isHidden());
    // isHidden() reports the panel's own state. isVisible() would also be false while the window
    // itself is not yet shown.
    const bool auxiliary = !mobile && !auxPanel->isHidden();
    const bool bottom = !mobile && !bottomPanel->isHidden();
    const auto setChecked = [](QToolButton *toggle, bool checked) {
        // Without the blocker setChecked() would emit toggled(), and a mere display update could
        // pass for a user's action.
        const QSignalBlocker blocker(toggle);
        toggle->setChecked(checked);
    };
    setChecked(primarySideToggle, primary);
    setChecked(auxiliarySideToggle, auxiliary);
    setChecked(bottomPanelToggle, bottom);
    topBar->setPrimarySideVisible(primary);
    topBar->setAuxiliarySideVisible(auxiliary);
    topBar->setBottomPanelVisible(bottom);
}

void MainWindow::relocateActivityBar(bool bottom)
{
    // Returns when the bar is already in place, so repeated mode passes do not move it again.
    if (!activityBar || !centralLayout || !workbenchRootLayout || bottom == activityBarAtBottom)
        return;
    activityBarAtBottom = bottom;
    if (bottom) {
        // The bar leaves its old layout before it gets a new parent, so that only one layout
        // manages it.
        workbenchRootLayout->removeWidget(activityBar);
        activityBar->setParent(centralRoot);
        centralLayout->addWidget(activityBar);
    } else {
        centralLayout->removeWidget(activityBar);
        activityBar->setParent(workbenchRoot);
        workbenchRootLayout->insertWidget(0, activityBar);
    }
    // setParent() hides a widget, so the bar has to be shown again after each move.
    activityBar->show();
}

void MainWindow::applyMobileSplitter()
{
    if (!workbenchSplitter || !sidePanel || !auxPanel)
        return;
    auxPanel->hide();
    // At least 1, so the sizes are not all zero before the splitter has been laid out.
    const int w = qMax(1, workbenchSplitter->width());
    // Exactly one pane gets the full width: the side panel when it is open, otherwise the centre.
    // Callers must set mobileSidePanelOpen first.
    if (mobileSidePanelOpen) {
        sidePanel->setMaximumWidth(kQtMaxWidth);
        sidePanel->show();
        workbenchSplitter->setSizes({w, 0, 0});
    } else {
        sidePanel->hide();
        workbenchSplitter->setSizes({0, w, 0});
    }
}

bool MainWindow::isMobileWorkbench() const
{
    return workbenchMode == WorkbenchLayout::Mobile;
}

void MainWindow::revealEditorOnMobile()
{
    if (!isMobileWorkbench())
        return;
    // Cleared before the splitter is applied, which would otherwise show the side panel again.
    mobileSidePanelOpen = false;
    sidePanel->hide();
    applyMobileSplitter();
    syncPanelToggleUi();
}

void MainWindow::onActivityChosen(AppSettings::Activity activity)
{
    AppSettings *settings = services.settings;
    if (settings)
        settings->setActiveActivity(activity);
    sidePanel->setActivity(activity);
    if (isMobileWorkbench()) {
        mobileSidePanelOpen = true;
        sidePanel->show();
        applyMobileSplitter();
        // Outside mobile the panel is opened through its setting, and only if that says hidden, so
        // choosing another activity does not restart the opening animation.
        syncPanelToggleUi();
    } else if (settings && !settings->primarySideVisible()) {
        settings->setPrimarySideVisible(true);
    }
    if (activity == AppSettings::Activity::Explorer)
        updateStatusMessage();
}

void MainWindow::onActivityToggledOff(AppSettings::Activity activity)
{
    Q_UNUSED(activity);
    AppSettings *settings = services.settings;
    const AppSettings::Activity stored = settings ? settings->activeActivity() : AppSettings::Activity::Explorer;
    if (isMobileWorkbench()) {
        // Mobile flips its own flag and returns early, so the stored visibility used by the other
        // modes stays untouched.
        mobileSidePanelOpen = !mobileSidePanelOpen;
        sidePanel->setVisible(mobileSidePanelOpen);
        applyMobileSplitter();
        activityBar->setCurrentActivity(stored);
        syncPanelToggleUi();
        return;
    }
    if (settings)
        settings->setPrimarySideVisible(!settings->primarySideVisible());
    // Puts the stored activity back on the bar: only the panel is toggled, and the selected
    // activity remains the same.
    activityBar->setCurrentActivity(stored);
}

void MainWindow::persistWindowGeometry()
{
    AppSettings *settings = services.settings;
    // Before the window has been shown its geometry is not yet the user's, and saving it would
    // replace the stored one. The "empty" preference turns off both saving and restoring.
    if (!windowShown || !settings || settings->stringPref(QStringLiteral("window_restoration")) == QLatin1String("empty"))
        return;
    settings->setWindowGeometry(saveGeometry());
}

void MainWindow::restoreWindowGeometry()
{
    AppSettings *settings = services.settings;
    if (!settings || settings->stringPref(QStringLiteral("window_restoration")) == QLatin1String("empty"))
        return;
    const QByteArray geometry = settings->windowGeometry();
    // An empty array means nothing is stored, and the window keeps the geometry it has.
    if (!geometry.isEmpty())
        restoreGeometry(geometry);
}

void MainWindow::syncWindowChrome()
{
    if (topBar)
        topBar->setMaximized(isMaximized());
    AppSettings *settings = services.settings;
    if (!settings) {
        if (topBar) {
            topBar->show();
            topBar->setPinnedTitleActions(true);
        }
        syncNewAgentShortcut();
        return;
    }
    topBar->setVisible(settings->boolPref(QStringLiteral("title_bar_visible")));
    topBar->setPinnedTitleActions(settings->boolPref(QStringLiteral("pinned_title_actions")));
    if (settings->boolPref(QStringLiteral("reduce_transparency"))) {
        setAttribute(Qt::WA_TranslucentBackground, false);
        sidePanel->setAutoFillBackground(true);
        auxPanel->setAutoFillBackground(true);
    }
    // Comes last because it depends on whether the top bar was just shown or hidden.
    syncNewAgentShortcut();
}

void MainWindow::syncNewAgentShortcut()
{
    if (!newAgentShortcut)
        return;
    // The top bar's New Agent entry has the same keys; two live owners make
    // Qt call the keys ambiguous and neither fires.
    const bool pinned = services.settings ? services.settings->boolPref(QStringLiteral("pinned_title_actions")) : true;
    // With a visible bar and pinned actions the bar's entry owns the keys and this shortcut is
    // off. If the bar is hidden or the actions are not pinned, the shortcut takes over.
    newAgentShortcut->setEnabled(topBar->isHidden() || !pinned);
}

void MainWindow::toggleMaximizeWindow()
{
    if (isMaximized())
        showNormal();
    else
        showMaximized();
    syncWindowChrome();
}

void MainWindow::minimizeWindow()
{
    showMinimized();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    // Resize events can arrive while the window is still being built, before the widgets used
    // below exist.
    if (!built)
        return;
    // The overlays cover the central area and are resized by hand here. Hidden ones are skipped.
    if (restoreOverlay && restoreOverlay->isVisible())
        restoreOverlay->setGeometry(centralRoot->rect());
    if (signInPrompt && signInPrompt->isVisible())
        signInPrompt->setGeometry(centralRoot->rect());
    syncWorkbenchMode();
    // Sizes set before the window is first shown do not come from the user, so they are not
    // scheduled for saving.
    if (windowShown)
        schedulePersistSplitterSizes();
}
