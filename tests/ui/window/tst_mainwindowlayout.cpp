/*
 * Drives a real main window through a range of sizes and checks which mode it picks, which panels
 * stay visible, how the splitters divide the space and what reaches the settings. Each test sets
 * the stored settings it needs, builds a fresh window rig and then resizes it or emits the signals
 * of its bars and panels. The settings belong to the application and outlive a window, so they are
 * reset before every test, while the rig is dropped after it. Layout changes may finish later than
 * the call that causes them, so size, timer and animation checks poll with a ten second limit.
 */
#include "windowrig.h"

#include "core/update/updateservice.h"
#include "tests/support/testshots.h"

#include <QSignalSpy>

namespace {

AppSettings *settings()
{
    return app()->settings();
}

// Succeeds only when the window reports exactly the requested size. A size that the window or the
// platform refuses runs into the timeout and returns false, so callers wrap the call in QVERIFY.
bool resizeTo(MainWindow *w, int width, int height)
{
    w->resize(width, height);
    return QTest::qWaitFor([w, width, height] { return w->width() == width && w->height() == height; }, 10000);
}

// Finds the timer by its 400 ms interval alone and returns the first match, or null when there is
// none. Changing that interval in the window breaks this lookup, and a second child timer with the
// same interval would make it ambiguous.
QTimer *persistTimer(MainWindow *w)
{
    const QList<QTimer *> timers = w->findChildren<QTimer *>();
    for (QTimer *timer : timers) {
        if (timer->interval() == 400)
            return timer;
    }
    return nullptr;
}

} // namespace

class TestMainWindowLayout : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void compactFollowsTheWidth();
    void compactBottomPanelByHeight_data();
    void compactBottomPanelByHeight();
    void mobileDrawer();
    void mobileTogglesLeaveSettings();
    void desktopSplitterSizes();
    void splitterPersistence_data();
    void splitterPersistence();
    void windowRestoration_data();
    void windowRestoration();
    void animationKeepsOnlyTheLastRequest();
    void rightToLeft();
    void pictures();

private:
    void build(int width = 1180, int height = 760);
    WindowRig m_rig;
};

void TestMainWindowLayout::initTestCase()
{
    // The automatic update check must never reach the real release feed.
    app()->updateService()->setForgeOriginForTesting(QStringLiteral("http://127.0.0.1:9"));
    app()->bootstrap();
}

// Runs before every test function and before each data row, so a preference set by one row cannot
// leak into the next.
void TestMainWindowLayout::init()
{
    resetWorkbenchSettings();
}

// Qt Test calls this even when a test stops at a failed check. The layout direction is
// application-wide, so restoring it here keeps a failing right-to-left test from mirroring the
// tests that follow.
void TestMainWindowLayout::cleanup()
{
    m_rig = WindowRig();
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

// Settings that should shape the first layout must be set before this call. The old rig is
// released first, so the previous window is gone before the new one is created.
void TestMainWindowLayout::build(int width, int height)
{
    m_rig = WindowRig();
    m_rig.build();
    QVERIFY(m_rig.show());
    QVERIFY(resizeTo(m_rig.window.get(), width, height));
}

void TestMainWindowLayout::compactFollowsTheWidth()
{
    settings()->setAuxiliarySideVisible(true);
    build();
    MainWindow *w = m_rig.window.get();
    QCOMPARE(w->currentWorkbenchMode(), WorkbenchLayout::Desktop);
    QVERIFY(!m_rig.auxPanel->isHidden());

    // At 700 the auxiliary panel is hidden by the width alone. It comes back at 730 without
    // another request, so the narrow layout must not forget that it was wanted.
    QVERIFY(resizeTo(w, 700, 760));
    QCOMPARE(w->currentWorkbenchMode(), WorkbenchLayout::Compact);
    QCOMPARE(w->property("workbenchMode").toString(), QStringLiteral("compact"));
    QVERIFY(m_rig.auxPanel->isHidden());
    QVERIFY(!m_rig.auxiliaryToggle()->isChecked());

    QVERIFY(resizeTo(w, 730, 760));
    QCOMPARE(w->currentWorkbenchMode(), WorkbenchLayout::Compact);
    QVERIFY(!m_rig.auxPanel->isHidden());
    // 935 and 940 bracket the switch: the first is still Compact, the second already Desktop.
    QVERIFY(resizeTo(w, 935, 760));
    QCOMPARE(w->currentWorkbenchMode(), WorkbenchLayout::Compact);
    QVERIFY(resizeTo(w, 940, 760));
    QCOMPARE(w->currentWorkbenchMode(), WorkbenchLayout::Desktop);
    QVERIFY(!m_rig.auxPanel->isHidden());
    QCOMPARE(m_rig.workbenchSplitter->sizes().at(2), 280);
}

void TestMainWindowLayout::compactBottomPanelByHeight_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("shown");
    // The two rows sit on either side of the limit, so moving it by a single pixel fails one of
    // them.
    QTest::newRow("559 high hides it") << 559 << false;
    QTest::newRow("560 high keeps it") << 560 << true;
}

void TestMainWindowLayout::compactBottomPanelByHeight()
{
    QFETCH(int, height);
    QFETCH(bool, shown);
    settings()->setBottomPanelVisible(true);
    build();
    QVERIFY(!m_rig.bottomPanel->isHidden());
    QVERIFY(resizeTo(m_rig.window.get(), 700, height));
    QCOMPARE(m_rig.window->currentWorkbenchMode(), WorkbenchLayout::Compact);
    QCOMPARE(!m_rig.bottomPanel->isHidden(), shown);
    // Within the mode a height change does not look at the bottom panel again.
    QVERIFY(resizeTo(m_rig.window.get(), 710, shown ? 500 : 700));
    // The second height lies across the limit from the first: the shown row goes from 560 down to
    // 500, the hidden row from 559 up to 700. Both must keep the state chosen on entering Compact.
    QCOMPARE(!m_rig.bottomPanel->isHidden(), shown);
}

void TestMainWindowLayout::mobileDrawer()
{
    settings()->setAuxiliarySideVisible(true);
    settings()->setBottomPanelVisible(true);
    build();
    MainWindow *w = m_rig.window.get();
    QWidget *workbenchRoot = w->findChild<QWidget *>(QStringLiteral("workbenchRoot"));
    QCOMPARE(m_rig.activityBar->parentWidget(), workbenchRoot);

    // One step to Mobile moves the activity bar to another parent, below the workbench, and closes
    // every panel. In the workbench splitter, index 0 is the side panel, 1 the centre and 2 the
    // auxiliary panel.
    QVERIFY(resizeTo(w, 599, 760));
    QCOMPARE(w->currentWorkbenchMode(), WorkbenchLayout::Mobile);
    QCOMPARE(m_rig.activityBar->parentWidget(), w->findChild<QWidget *>(QStringLiteral("centralRoot")));
    QVERIFY(m_rig.activityBar->y() > workbenchRoot->y());
    QVERIFY(w->statusBar()->isHidden());
    QVERIFY(m_rig.auxPanel->isHidden());
    QVERIFY(m_rig.bottomPanel->isHidden());
    QVERIFY(m_rig.sidePanel->isHidden());
    QCOMPARE(m_rig.workbenchSplitter->sizes().at(0), 0);

    emit m_rig.activityBar->activityChosen(AppSettings::Activity::Search);
    QVERIFY(!m_rig.sidePanel->isHidden());
    // The side panel is shown at once, but the centre gives up its width later, hence the wait.
    // The drawer then has nearly all of the 599 pixels.
    QTRY_COMPARE_WITH_TIMEOUT(m_rig.workbenchSplitter->sizes().at(1), 0, 10000);
    QVERIFY(m_rig.workbenchSplitter->sizes().at(0) > 500);

    // Opening something in the editor closes the drawer again.
    emit m_rig.sidePanel->fileActivated(QStringLiteral("/tmp/x.txt"));
    QVERIFY(m_rig.sidePanel->isHidden());
    QCOMPARE(m_rig.workbenchSplitter->sizes().at(0), 0);

    // Back to a wide window: the panels return as they were stored.
    QVERIFY(resizeTo(w, 1180, 760));
    QCOMPARE(w->currentWorkbenchMode(), WorkbenchLayout::Desktop);
    QCOMPARE(m_rig.activityBar->parentWidget(), workbenchRoot);
    QVERIFY(!m_rig.auxPanel->isHidden());
    QVERIFY(!m_rig.bottomPanel->isHidden());
    QVERIFY(!w->statusBar()->isHidden());
}

// Relies on the reset leaving the auxiliary and bottom panels off and the primary side on. Mobile
// toggles must not write to the settings: closing the drawer would otherwise also remove the side
// bar from the next wide window.
void TestMainWindowLayout::mobileTogglesLeaveSettings()
{
    build(480, 760);
    QCOMPARE(m_rig.window->currentWorkbenchMode(), WorkbenchLayout::Mobile);
    emit m_rig.topBar->auxiliarySideToggled(true);
    emit m_rig.topBar->bottomPanelToggled(true);
    QVERIFY(!settings()->auxiliarySideVisible());
    QVERIFY(!settings()->bottomPanelVisible());
    QVERIFY(m_rig.auxPanel->isHidden());
    emit m_rig.topBar->primarySideToggled(true);
    QVERIFY(!m_rig.sidePanel->isHidden());
    emit m_rig.topBar->primarySideToggled(false);
    QVERIFY(m_rig.sidePanel->isHidden());
    QVERIFY(settings()->primarySideVisible());
}

void TestMainWindowLayout::desktopSplitterSizes()
{
    settings()->setBottomPanelVisible(true);
    build(1180, 760);
    MainWindow *w = m_rig.window.get();
    QVERIFY(resizeTo(w, 1000, 700));
    // Through Compact and back, so the Desktop sizes are computed for this window.
    QVERIFY(resizeTo(w, 700, 700));
    QVERIFY(resizeTo(w, 1000, 700));
    QCOMPARE(w->currentWorkbenchMode(), WorkbenchLayout::Desktop);
    // The side bar keeps its width, the hidden auxiliary panel none; the
    // centre takes the rest of the splitter.
    const QList<int> sizes = m_rig.workbenchSplitter->sizes();
    QCOMPARE(sizes.at(0), 260);
    QCOMPARE(sizes.at(2), 0);
    // Only one handle is subtracted, because the handle beside a hidden splitter widget takes no
    // space.
    QCOMPARE(sizes.at(1), m_rig.workbenchSplitter->width() - 260 - m_rig.workbenchSplitter->handleWidth());
    QCOMPARE(m_rig.centerSplitter->sizes().at(1), 180);
}

void TestMainWindowLayout::splitterPersistence_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("stored");
    QTest::newRow("remember stores the dragged width") << "remember" << 333;
    QTest::newRow("default stores nothing") << "default" << 400;
}

void TestMainWindowLayout::splitterPersistence()
{
    QFETCH(QString, layout);
    QFETCH(int, stored);
    settings()->setPrimarySideWidth(400);
    settings()->setPreference(QStringLiteral("window_layout"), layout);
    build();
    QTimer *timer = persistTimer(m_rig.window.get());
    QVERIFY(timer);
    // Building the window may itself start the timer. Waiting for it to go idle ensures that the
    // active timer seen below comes from the simulated drag.
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), 10000);
    QCOMPARE(m_rig.workbenchSplitter->sizes().at(0), layout == QLatin1String("default") ? 260 : 400);
    QList<int> sizes = m_rig.workbenchSplitter->sizes();
    // The centre absorbs the difference so that the total stays the same: from 400 it gains 67,
    // from 260 it loses 73.
    sizes[1] += sizes[0] - 333;
    sizes[0] = 333;
    m_rig.workbenchSplitter->setSizes(sizes);
    // setSizes() does not emit splitterMoved, so the signal a real drag would send is emitted by
    // hand.
    emit m_rig.workbenchSplitter->splitterMoved(333, 1);
    QVERIFY(timer->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), 10000);
    QCOMPARE(settings()->primarySideWidth(), stored);
    // A mode change brings the default widths back under "default".
    QVERIFY(resizeTo(m_rig.window.get(), 700, 760));
    QVERIFY(resizeTo(m_rig.window.get(), 1180, 760));
    QCOMPARE(m_rig.workbenchSplitter->sizes().at(0), layout == QLatin1String("default") ? 260 : stored);
}

void TestMainWindowLayout::windowRestoration_data()
{
    QTest::addColumn<QString>("restoration");
    QTest::addColumn<QSize>("next");
    QTest::newRow("remember restores the size") << "remember" << QSize(1000, 700);
    QTest::newRow("empty stores nothing") << "empty" << QSize(1180, 760);
}

void TestMainWindowLayout::windowRestoration()
{
    QFETCH(QString, restoration);
    QFETCH(QSize, next);
    settings()->setPreference(QStringLiteral("window_restoration"), restoration);
    build(1000, 700);
    // Closing is the step that stores the geometry, so the check on the settings has to come after
    // it.
    QVERIFY(m_rig.window->close());
    QCOMPARE(settings()->windowGeometry().isEmpty(), restoration == QLatin1String("empty"));
    // The second window is built but neither shown nor resized, so its size comes from restoration
    // alone: 1000 by 700 when remembered, otherwise the default 1180 by 760.
    m_rig = WindowRig();
    m_rig.build();
    QCOMPARE(m_rig.window->size(), next);
}

void TestMainWindowLayout::animationKeepsOnlyTheLastRequest()
{
    build();
    QVERIFY(!m_rig.sidePanel->isHidden());
    QPropertyAnimation *animation = nullptr;
    const QList<QPropertyAnimation *> animations = m_rig.window->findChildren<QPropertyAnimation *>();
    for (QPropertyAnimation *candidate : animations) {
        if (candidate->targetObject() == m_rig.sidePanel)
            animation = candidate;
    }
    QVERIFY(animation);
    // No events are processed between the two calls, so the show arrives while the hide is still
    // pending and has to replace it.
    m_rig.window->setPrimarySideVisible(false);
    m_rig.window->setPrimarySideVisible(true);
    QCOMPARE(animation->state(), QAbstractAnimation::Running);
    QTRY_COMPARE_WITH_TIMEOUT(animation->state(), QAbstractAnimation::Stopped, 10000);
    // The hide's handler would have hidden the panel at the end of the show.
    QVERIFY(!m_rig.sidePanel->isHidden());
    // A width limit left over from the animation would keep the panel from being dragged wider.
    QCOMPARE(m_rig.sidePanel->maximumWidth(), QWIDGETSIZE_MAX);

    // A panel without a width yet is hidden from the width it is meant to have.
    settings()->setPrimarySideVisible(false);
    // This hide is requested through the settings and must run on the same animation object.
    QCOMPARE(animation->startValue().toInt(), m_rig.sidePanel->width() > 0 ? m_rig.sidePanel->width() : 260);
    QTRY_VERIFY_WITH_TIMEOUT(m_rig.sidePanel->isHidden(), 10000);
}

void TestMainWindowLayout::rightToLeft()
{
    QApplication::setLayoutDirection(Qt::RightToLeft);
    settings()->setAuxiliarySideVisible(true);
    build();
    MainWindow *w = m_rig.window.get();
    // The compared widgets have different parents, so their positions are mapped to window
    // coordinates first.
    const auto xIn = [w](QWidget *child) { return child->mapTo(w, QPoint(0, 0)).x(); };
    QVERIFY(xIn(m_rig.activityBar) > xIn(m_rig.sidePanel));
    QVERIFY(xIn(m_rig.sidePanel) > xIn(m_rig.editor));
    QVERIFY(xIn(m_rig.editor) > xIn(m_rig.auxPanel));
    // The top bar is exempt from mirroring, which keeps the close button in the right half of the
    // window.
    QCOMPARE(m_rig.topBar->layoutDirection(), Qt::LeftToRight);
    auto *close = m_rig.topBar->findChild<QWidget *>(QStringLiteral("windowCloseButton"));
    QVERIFY(close);
    QVERIFY(close->mapTo(w, QPoint(0, 0)).x() > w->width() / 2);
    QVERIFY(TestShots::save(w, QStringLiteral("window"), QStringLiteral("desktop-rtl")));
}

void TestMainWindowLayout::pictures()
{
    settings()->setAuxiliarySideVisible(true);
    settings()->setBottomPanelVisible(true);
    build();
    // The workbench as a user works in it: the sign-in prompt skipped, no
    // restore under way.
    MainWindow *w = m_rig.window.get();
    // Looks the overlay up on each call, so one that does not exist, or no longer exists, counts
    // as not shown.
    const auto shown = [w](const char *name) {
        auto *overlay = w->findChild<QWidget *>(QLatin1String(name));
        return overlay && overlay->isVisible();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!shown("restoreOverlay"), 10000);
    // Gives a prompt that follows the restore overlay the chance to appear before it is looked
    // for.
    QCoreApplication::processEvents();
    if (shown("signInPromptOverlay"))
        QTest::mouseClick(w->findChild<QPushButton *>(QStringLiteral("signInPromptSkip")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!shown("signInPromptOverlay"), 10000);
    QVERIFY(TestShots::save(m_rig.window.get(), QStringLiteral("window"), QStringLiteral("desktop")));
    QVERIFY(resizeTo(m_rig.window.get(), 760, 700));
    QVERIFY(TestShots::save(m_rig.window.get(), QStringLiteral("window"), QStringLiteral("compact")));
    QVERIFY(resizeTo(m_rig.window.get(), 420, 760));
    QVERIFY(TestShots::save(m_rig.window.get(), QStringLiteral("window"), QStringLiteral("mobile")));
    emit m_rig.activityBar->activityChosen(AppSettings::Activity::Explorer);
    // The drawer is pictured once it has slid open.
    QTRY_VERIFY_WITH_TIMEOUT(m_rig.sidePanel->isVisible() && m_rig.sidePanel->width() >= 200, 10000);
    QVERIFY(TestShots::save(m_rig.window.get(), QStringLiteral("window"), QStringLiteral("mobile-drawer")));
}

// The class declares Q_OBJECT in a source file, so its moc code has to be included here, after the
// class definition.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestMainWindowLayout)
#include "tst_mainwindowlayout.moc"
