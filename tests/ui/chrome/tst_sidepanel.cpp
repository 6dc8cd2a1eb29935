/*
 * Tests a side panel that shows one of five views and passes their requests on as its own signals.
 * Before each test a chain of real services is built, and services() lends them to the panel as
 * raw pointers; afterwards they are released in reverse. The tests switch views with
 * setActivity(), which creates a view on first use, and then check the current page, the keyboard
 * focus or the forwarded signals. Signals are emitted directly on the child views, so no user
 * action is needed for them. Two tests also save pictures, and the last one covers the list row on
 * its own.
 */
#include "core/settings/appsettings.h"
#include "core/chat/agentsessionservice.h"
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/tasks/taskmanager.h"
#include "core/terminal/terminalsessionservice.h"
#include "core/workspace/workspaceservice.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/chat/agentlistwidget.h"
#include "ui/chrome/sessionlistrow.h"
#include "ui/chrome/sidepanel.h"
#include "ui/explorer/fileexplorerwidget.h"
#include "ui/explorer/findinfileswidget.h"
#include "ui/git/sourcecontrolwidget.h"
#include "ui/terminal/terminallistwidget.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QLabel>
#include <QToolButton>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QtTest/QtTest>

namespace {

const QString kArea = QStringLiteral("sidepanel");

// Relies on the panel holding exactly one stacked widget that findChild meets first; a second one
// nested in a view could be picked instead.
QWidget *currentPage(const SidePanel &panel)
{
    return panel.findChild<QStackedWidget *>()->currentWidget();
}

} // namespace

class TestSidePanel final : public QObject {
    Q_OBJECT

private:
    // The test object owns these services and every panel only borrows them. They are declared in
    // the order in which they depend on each other.
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ThemeManager> m_theme;
    std::unique_ptr<EventBus> m_bus;
    std::unique_ptr<WorkspaceService> m_workspace;
    std::unique_ptr<TerminalSessionService> m_terminals;
    std::unique_ptr<PermissionEngine> m_permissions;
    std::unique_ptr<TaskManager> m_tasks;
    std::unique_ptr<AgentSessionService> m_agents;

    // Copies pointers, not services. Each panel is a local of its test, so it is gone before
    // cleanup() frees what it points to.
    UiServices services() const
    {
        UiServices s;
        s.settings = m_settings.get();
        s.theme = m_theme.get();
        s.terminals = m_terminals.get();
        s.permissions = m_permissions.get();
        s.tasks = m_tasks.get();
        s.agentSessions = m_agents.get();
        return s;
    }

private slots:
    void init()
    {
        // Set before any widget exists, so every test starts from left to right whatever ran
        // before it.
        QApplication::setLayoutDirection(Qt::LeftToRight);
        // Stored settings are renewed before they are opened, so no test reads values an earlier
        // one wrote.
        SettingsFixture::fresh();
        m_settings = SettingsFixture::open();
        m_theme = std::make_unique<ThemeManager>(m_settings.get());
        // Applies a fixed theme, so the result doesn't hang on the colour scheme of the desktop.
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
        // Each service takes pointers to earlier ones, so this order can't be changed: the task
        // manager needs bus, permissions and workspace, and the agent service needs the task
        // manager.
        m_bus = std::make_unique<EventBus>();
        m_workspace = std::make_unique<WorkspaceService>(m_bus.get());
        m_terminals = std::make_unique<TerminalSessionService>(m_bus.get(), m_workspace.get());
        m_permissions = std::make_unique<PermissionEngine>(m_bus.get());
        m_tasks = std::make_unique<TaskManager>(m_bus.get(), m_permissions.get(), m_workspace.get(), nullptr);
        m_agents = std::make_unique<AgentSessionService>(m_bus.get(), m_tasks.get());
    }

    void cleanup()
    {
        // Frees the last built first, so no service is left with a pointer to one already deleted.
        // Leaving it to the next init() would replace the settings first, while the old theme
        // manager still pointed to them.
        m_agents.reset();
        m_tasks.reset();
        m_permissions.reset();
        m_terminals.reset();
        m_workspace.reset();
        m_bus.reset();
        m_theme.reset();
        m_settings.reset();
        // cleanup() also runs after a failed test, so a right-to-left test that stops early can't
        // affect the next one.
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }

    void viewsAreMadeOnFirstUse()
    {
        SidePanel panel(services());
        QCOMPARE(panel.objectName(), QStringLiteral("sidePanel"));
        QCOMPARE(panel.minimumWidth(), 200);
        QVERIFY(panel.explorer());
        // Only the explorer exists from the start; the other accessors return null until their
        // activity has been chosen once. Callers must allow for that.
        QVERIFY(!panel.search());
        QVERIFY(!panel.sourceControl());
        QVERIFY(!panel.terminals());
        QVERIFY(!panel.agents());
        QCOMPARE(panel.activity(), AppSettings::Activity::Explorer);
        // The view may sit inside a wrapper page, so the check asks for ancestry and not for the
        // same widget.
        QVERIFY(currentPage(panel)->isAncestorOf(panel.explorer()));

        panel.setActivity(AppSettings::Activity::Terminal);
        QVERIFY(panel.terminals());
        // Opening one view must not create the others along the way.
        QVERIFY(!panel.search());
        QVERIFY(currentPage(panel)->isAncestorOf(panel.terminals()));
        panel.setActivity(AppSettings::Activity::SourceControl);
        QVERIFY(panel.sourceControl());
        QVERIFY(currentPage(panel)->isAncestorOf(panel.sourceControl()));
        QVERIFY(!panel.agents());
        panel.setActivity(AppSettings::Activity::Agents);
        QVERIFY(panel.agents());
        QCOMPARE(panel.activity(), AppSettings::Activity::Agents);
        QVERIFY(currentPage(panel)->isAncestorOf(panel.agents()));
        AgentListWidget *agents = panel.agents();
        panel.setActivity(AppSettings::Activity::Explorer);
        panel.setActivity(AppSettings::Activity::Agents);
        // Coming back must show the same object again. The count below also rules out a second,
        // hidden copy.
        QCOMPARE(panel.agents(), agents);
        QCOMPARE(panel.findChildren<AgentListWidget *>().size(), 1);
    }

    void agentsViewTakesFocus()
    {
        SidePanel panel(services());
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        panel.activateWindow();
        panel.setActivity(AppSettings::Activity::Agents);
        // Focus may land on the view or on one of its children, and it can arrive late, so both
        // are accepted and the check is retried.
        QTRY_VERIFY(panel.agents()->isAncestorOf(QApplication::focusWidget()) || panel.agents()->hasFocus());
    }

    void searchTwiceMakesOneViewAndRefocuses()
    {
        SidePanel panel(services());
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        panel.activateWindow();
        panel.setActivity(AppSettings::Activity::Search);
        FindInFilesWidget *search = panel.search();
        QVERIFY(search);
        auto *query = search->findChild<QLineEdit *>();
        QTRY_VERIFY(query->hasFocus());
        // Gives the query some content, so the selection checked at the end has something to
        // cover.
        query->setText(QStringLiteral("needle"));
        // Focus has to leave the query first, otherwise the second search activation would prove
        // nothing.
        panel.explorer()->setFocus();
        panel.setActivity(AppSettings::Activity::Explorer);
        QVERIFY(!query->hasFocus());
        panel.setActivity(AppSettings::Activity::Search);
        QCOMPARE(panel.search(), search);
        QCOMPARE(panel.findChildren<FindInFilesWidget *>().size(), 1);
        QTRY_VERIFY(query->hasFocus());
        // Returning to the search selects the old query, so typing replaces it at once.
        QCOMPARE(query->selectedText(), QStringLiteral("needle"));
    }

    void outOfRangeShowsExplorer()
    {
        SidePanel panel(services());
        // Leaves the explorer first. It is the starting view, so without this step a call that did
        // nothing would pass as well.
        panel.setActivity(AppSettings::Activity::Search);
        // The cast makes a value that none of the five views has.
        panel.setActivity(AppSettings::Activity(11));
        QCOMPARE(panel.activity(), AppSettings::Activity::Explorer);
        QVERIFY(currentPage(panel)->isAncestorOf(panel.explorer()));
    }

    void openFolderOncePerRequest_data()
    {
        QTest::addColumn<int>("source");
        QTest::newRow("explorer") << 0;
        QTest::newRow("search") << 1;
        QTest::newRow("source control") << 2;
    }

    void openFolderOncePerRequest()
    {
        QFETCH(int, source);
        SidePanel panel(services());
        // Search and source control exist only after their activity was chosen; without these two
        // lines their accessors would return null and the emit below would go through a null
        // pointer.
        panel.setActivity(AppSettings::Activity::Search);
        panel.setActivity(AppSettings::Activity::SourceControl);
        QSignalSpy spy(&panel, &SidePanel::openFolderRequested);
        // Qt signals are public functions, so the test can emit one on the view's behalf.
        if (source == 0)
            emit panel.explorer()->openFolderRequested();
        else if (source == 1)
            emit panel.search()->openFolderRequested();
        else
            emit panel.sourceControl()->openFolderRequested();
        // Three views feed this one panel signal. A count of 2 would mean a view was connected
        // twice, for instance again on a later activation.
        QCOMPARE(spy.count(), 1);
    }

    void requestsAreForwarded()
    {
        SidePanel panel(services());
        // Creates the four lazy views before anything is emitted on them; the explorer is already
        // there.
        panel.setActivity(AppSettings::Activity::Search);
        panel.setActivity(AppSettings::Activity::SourceControl);
        panel.setActivity(AppSettings::Activity::Terminal);
        panel.setActivity(AppSettings::Activity::Agents);

        // Every spy is attached before the first emit, since a spy records only what is sent after
        // it was made.
        QSignalSpy newAgent(&panel, &SidePanel::newAgentRequested);
        QSignalSpy agentActivated(&panel, &SidePanel::agentActivated);
        QSignalSpy agentHide(&panel, &SidePanel::agentHideRequested);
        QSignalSpy archive(&panel, &SidePanel::agentArchiveRequested);
        QSignalSpy unarchive(&panel, &SidePanel::agentUnarchiveRequested);
        QSignalSpy stop(&panel, &SidePanel::agentStopRequested);
        QSignalSpy remove(&panel, &SidePanel::agentDeleteRequested);
        QSignalSpy agentRename(&panel, &SidePanel::agentRenameRequested);
        QSignalSpy agentDuplicate(&panel, &SidePanel::agentDuplicateRequested);
        QSignalSpy recent(&panel, &SidePanel::openRecentFolderRequested);
        QSignalSpy file(&panel, &SidePanel::fileActivated);
        QSignalSpy attach(&panel, &SidePanel::attachFileToChatRequested);
        QSignalSpy here(&panel, &SidePanel::openTerminalHereRequested);
        QSignalSpy at(&panel, &SidePanel::openFileAtRequested);
        QSignalSpy diff(&panel, &SidePanel::openDiffRequested);
        QSignalSpy scmFile(&panel, &SidePanel::scmOpenFileRequested);
        QSignalSpy url(&panel, &SidePanel::scmOpenUrlRequested);
        QSignalSpy badge(&panel, &SidePanel::scmBadgeCountChanged);
        QSignalSpy branch(&panel, &SidePanel::scmBranchLabelChanged);
        QSignalSpy status(&panel, &SidePanel::scmStatusMessage);
        QSignalSpy newTerm(&panel, &SidePanel::newTerminalRequested);
        QSignalSpy activated(&panel, &SidePanel::terminalActivated);
        QSignalSpy closeTerm(&panel, &SidePanel::terminalCloseRequested);
        QSignalSpy hideTerm(&panel, &SidePanel::terminalHideRequested);
        QSignalSpy restart(&panel, &SidePanel::terminalRestartRequested);
        QSignalSpy duplicate(&panel, &SidePanel::terminalDuplicateRequested);
        QSignalSpy rename(&panel, &SidePanel::terminalRenameRequested);

        // A path with a blank, a line break, a dash and a control character, to show that paths
        // pass through unchanged. The hex escape ends at the dot, so it stands for one character.
        const QString odd = QStringLiteral("/tmp/a b\n-c\x01.txt");
        emit panel.explorer()->openRecentFolderRequested(odd);
        emit panel.explorer()->fileActivated(odd);
        emit panel.explorer()->attachFileToChatRequested(odd);
        emit panel.explorer()->openTerminalHereRequested(QStringLiteral("/tmp"));
        // The path goes with a line number, and both have to arrive in this order.
        emit panel.search()->openFileAt(odd, 42);
        DiffDocument doc;
        // Only the path is filled in, because it is the one field compared after the document has
        // travelled through the signal.
        doc.absolutePath = odd;
        emit panel.sourceControl()->openDiffRequested(doc);
        emit panel.sourceControl()->openFileRequested(odd);
        emit panel.sourceControl()->openUrlRequested(QStringLiteral("https://example.com/x"));
        emit panel.sourceControl()->badgeCountChanged(7);
        emit panel.sourceControl()->branchLabelChanged(QStringLiteral("main"));
        emit panel.sourceControl()->statusMessage(QStringLiteral("Pushed"));
        emit panel.terminals()->newTerminalRequested();
        // Every terminal request gets its own id, t1 to t6, so a signal wired to the wrong
        // neighbour shows up as a wrong or empty id.
        emit panel.terminals()->sessionActivated(QStringLiteral("t1"));
        emit panel.terminals()->sessionCloseRequested(QStringLiteral("t2"));
        emit panel.terminals()->sessionHideRequested(QStringLiteral("t3"));
        emit panel.terminals()->sessionRestartRequested(QStringLiteral("t4"));
        emit panel.terminals()->sessionDuplicateRequested(QStringLiteral("t5"));
        emit panel.terminals()->sessionRenameRequested(QStringLiteral("t6"), QStringLiteral("build"));

        emit panel.agents()->newAgentRequested();
        // The same scheme for agents, a1 to a8; the new-agent request has no argument and is only
        // counted.
        emit panel.agents()->sessionActivated(QStringLiteral("a1"));
        emit panel.agents()->sessionHideRequested(QStringLiteral("a2"));
        emit panel.agents()->sessionArchiveRequested(QStringLiteral("a3"));
        emit panel.agents()->sessionUnarchiveRequested(QStringLiteral("a4"));
        emit panel.agents()->sessionStopRequested(QStringLiteral("a5"));
        emit panel.agents()->sessionDeleteRequested(QStringLiteral("a6"));
        // A name that looks like a command-line option must be forwarded as ordinary text.
        emit panel.agents()->sessionRenameRequested(QStringLiteral("a7"), QStringLiteral("--title"));
        emit panel.agents()->sessionDuplicateRequested(QStringLiteral("a8"));
        QCOMPARE(newAgent.count(), 1);
        // value() gives an empty default when nothing was recorded, so a missing signal fails as a
        // mismatch with an empty string and not as an access out of range.
        QCOMPARE(agentActivated.value(0).value(0).toString(), QStringLiteral("a1"));
        QCOMPARE(agentHide.value(0).value(0).toString(), QStringLiteral("a2"));
        QCOMPARE(archive.value(0).value(0).toString(), QStringLiteral("a3"));
        QCOMPARE(unarchive.value(0).value(0).toString(), QStringLiteral("a4"));
        QCOMPARE(stop.value(0).value(0).toString(), QStringLiteral("a5"));
        QCOMPARE(remove.value(0).value(0).toString(), QStringLiteral("a6"));
        QCOMPARE(agentRename.value(0).value(0).toString(), QStringLiteral("a7"));
        QCOMPARE(agentRename.value(0).value(1).toString(), QStringLiteral("--title"));
        QCOMPARE(agentDuplicate.value(0).value(0).toString(), QStringLiteral("a8"));

        QCOMPARE(recent.value(0).value(0).toString(), odd);
        QCOMPARE(file.value(0).value(0).toString(), odd);
        QCOMPARE(attach.value(0).value(0).toString(), odd);
        QCOMPARE(here.value(0).value(0).toString(), QStringLiteral("/tmp"));
        QCOMPARE(at.value(0).value(0).toString(), odd);
        QCOMPARE(at.value(0).value(1).toInt(), 42);
        QCOMPARE(diff.count(), 1);
        // Signal arguments are stored as QVariant, so the document is taken out by its type.
        QCOMPARE(diff.value(0).value(0).value<DiffDocument>().absolutePath, odd);
        QCOMPARE(scmFile.value(0).value(0).toString(), odd);
        QCOMPARE(url.value(0).value(0).toString(), QStringLiteral("https://example.com/x"));
        QCOMPARE(badge.value(0).value(0).toInt(), 7);
        QCOMPARE(branch.value(0).value(0).toString(), QStringLiteral("main"));
        QCOMPARE(status.value(0).value(0).toString(), QStringLiteral("Pushed"));
        QCOMPARE(newTerm.count(), 1);
        QCOMPARE(activated.value(0).value(0).toString(), QStringLiteral("t1"));
        QCOMPARE(closeTerm.value(0).value(0).toString(), QStringLiteral("t2"));
        QCOMPARE(hideTerm.value(0).value(0).toString(), QStringLiteral("t3"));
        QCOMPARE(restart.value(0).value(0).toString(), QStringLiteral("t4"));
        QCOMPARE(duplicate.value(0).value(0).toString(), QStringLiteral("t5"));
        QCOMPARE(rename.value(0).value(0).toString(), QStringLiteral("t6"));
        // The rename signal has the id first and the new name second; both are checked, so swapped
        // arguments would be noticed.
        QCOMPARE(rename.value(0).value(1).toString(), QStringLiteral("build"));
    }

    void languageChangeRefocusesCurrentView()
    {
        SidePanel panel(services());
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        panel.activateWindow();
        panel.setActivity(AppSettings::Activity::Search);
        auto *query = panel.search()->findChild<QLineEdit *>();
        QTRY_VERIFY(query->hasFocus());
        panel.explorer()->setFocusPolicy(Qt::StrongFocus);
        // Moves focus off the query, and the wait below confirms it. Otherwise the last wait could
        // pass without retranslateUi() doing anything.
        panel.explorer()->setFocus();
        QTRY_VERIFY(!query->hasFocus());
        panel.retranslateUi();
        QTRY_VERIFY(query->hasFocus());
        // Retranslating must renew the texts without switching the view.
        QCOMPARE(panel.activity(), AppSettings::Activity::Search);
    }

    void sideViewShots()
    {
        // Two themes times five views give ten pictures, with names such as "side-scm-dark".
        for (const bool dark : {false, true}) {
            m_theme->applyResolvedTheme(dark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light);
            // A new panel for each theme, built after the theme is applied, so its views start out
            // with the right colours.
            SidePanel panel(services());
            panel.resize(280, 480);
            const QString suffix = dark ? QStringLiteral("-dark") : QStringLiteral("-light");
            const std::pair<AppSettings::Activity, QString> views[] = {
                {AppSettings::Activity::Explorer, QStringLiteral("side-explorer")},
                {AppSettings::Activity::Search, QStringLiteral("side-search")},
                {AppSettings::Activity::SourceControl, QStringLiteral("side-scm")},
                {AppSettings::Activity::Terminal, QStringLiteral("side-terminals")},
                {AppSettings::Activity::Agents, QStringLiteral("side-agents")},
            };
            for (const auto &[activity, name] : views) {
                // One panel goes through all the views in turn, so each one after the explorer is
                // created just before its picture is saved.
                panel.setActivity(activity);
                QVERIFY(TestShots::save(&panel, kArea, name + suffix));
            }
        }
    }

    void sidePanelRightToLeft()
    {
        // The direction has to be in place before the panel is built; cleanup() sets it back.
        QApplication::setLayoutDirection(Qt::RightToLeft);
        SidePanel panel(services());
        panel.resize(280, 300);
        panel.setActivity(AppSettings::Activity::Search);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QCOMPARE(panel.search()->layoutDirection(), Qt::RightToLeft);
        // In a mirrored layout the view must still fill the panel from edge to edge.
        QCOMPARE(panel.search()->width(), panel.width());
        QVERIFY(TestShots::save(&panel, kArea, QStringLiteral("side-search-rtl")));
    }

    // The session row both lists use: where the pointer acts decides the intent.
    void sessionRowIntents_data()
    {
        // Object name of the child that gets the click. The row builds these names from the prefix
        // passed to it, so "agentSession" leads to "agentSessionTitle" and "agentSessionClose".
        QTest::addColumn<QString>("part");
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("intent");
        QTest::newRow("left click on the title") << "agentSessionTitle" << int(Qt::LeftButton) << "activated";
        // The status widget comes from the caller, yet a click on it has to count as a click on
        // the row.
        QTest::newRow("left click on the status") << "status" << int(Qt::LeftButton) << "activated";
        QTest::newRow("middle click on the subtitle") << "agentSessionSubtitle" << int(Qt::MiddleButton)
                                                     << "middle";
        QTest::newRow("click on the trailing button") << "agentSessionClose" << int(Qt::LeftButton) << "trailing";
        // An empty intent means that no signal at all is expected.
        QTest::newRow("right click does nothing by itself") << "agentSessionTitle" << int(Qt::RightButton) << "";
    }

    void sessionRowIntents()
    {
        QFETCH(QString, part);
        QFETCH(int, button);
        QFETCH(QString, intent);
        QWidget window;
        // Made without a parent and handed to the row, which takes it in: the lookup by name below
        // finds it among the row's children.
        auto *status = new QWidget;
        status->setObjectName(QStringLiteral("status"));
        status->setFixedSize(14, 14);
        // The window on the stack is the parent, so it deletes the row at the end of the test.
        auto *row = new SessionListRow(QStringLiteral("s-1"), QStringLiteral("agentSession"), status, &window);
        row->title()->setText(QStringLiteral("A title"));
        row->subtitle()->setText(QStringLiteral("A subtitle"));
        row->resize(300, 56);
        window.resize(300, 56);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QStringList seen;
        // All three signals write to one list, so a click that fires two intents, or the wrong
        // one, fails the single comparison below.
        connect(row, &SessionListRow::activated, this, [&](const QString &id) { seen << QStringLiteral("activated ") + id; });
        connect(row, &SessionListRow::middleClicked, this, [&](const QString &id) { seen << QStringLiteral("middle ") + id; });
        connect(row, &SessionListRow::trailingClicked, this, [&](const QString &id) { seen << QStringLiteral("trailing ") + id; });
        auto *target = row->findChild<QWidget *>(part);
        // A changed object name stops the test here, before the click would use a null pointer.
        QVERIFY(target);
        // The click goes to the child and not to the row, so this also checks that the row learns
        // of clicks on its children.
        QTest::mouseClick(target, Qt::MouseButton(button), {}, target->rect().center());
        // For the title row the list must be exactly "activated s-1": the intent, a blank and the
        // id given to the constructor.
        QCOMPARE(seen, intent.isEmpty() ? QStringList() : QStringList{intent + QStringLiteral(" s-1")});
        // The id can also be read as a dynamic property, without knowing the row's type.
        QCOMPARE(row->property("sessionId").toString(), QStringLiteral("s-1"));
    }
};

VORLEX_TEST_GUI_MAIN(TestSidePanel)
#include "tst_sidepanel.moc"
