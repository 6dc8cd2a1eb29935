/*
 * Drives a main window built by WindowRig against the application's own services, and checks both
 * the stored state and what the widgets show. init makes a new workspace and window for each test
 * and cleanup takes them down, while the services behind app() live on for the whole run; tests
 * therefore use ids of their own or count from a starting value. Many tests emit a widget's signal
 * by hand and look at what the window made of it. One test starts the program binary instead and
 * reads the order of events from its standard error.
 */
#include "windowrig.h"
#include "tests/support/testenv.h"

#include "core/app/applog.h"
#include "core/context/idecontextstore.h"
#include "core/ssh/sshsessionservice.h"
#include "core/terminal/terminalsession.h"
#include "core/update/updateservice.h"
#include "ui/chat/chatpage.h"
#include "ui/editor/codeeditorview.h"
#include "ui/editor/fileeditorwidget.h"
#include "ui/explorer/fileexplorerwidget.h"
#include "ui/explorer/findinfileswidget.h"

#include <QAbstractButton>
#include <QDialog>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QScreen>
#include <QPushButton>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTabWidget>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>

#include <functional>

namespace {

// One case of the hub table: arrange prepares the state, act sends a signal or clicks, effect is
// asked once before act and then repeatedly after it. arrange may be null; act and effect are
// called without a check and must be set.
struct HubRow {
    const char *name;
    std::function<void(WindowRig &)> arrange;
    std::function<void(WindowRig &)> act;
    std::function<bool(WindowRig &)> effect;
    // The row checks that nothing changes.
    bool holdsBefore = false;
};

AppSettings *settings()
{
    return app()->settings();
}

AgentSessionService *agents()
{
    return app()->agentSessions();
}

QString newConversation(const QString &title = QStringLiteral("Talk"))
{
    return agents()->create(title);
}

// The list is built on the first call and then shared, so hub_data can pass a plain index through
// the test table and the closures need no meta type. The closures capture nothing and get the
// current rig as an argument, because the window is a new one for each row.
const QList<HubRow> &hubRows()
{
    static const QList<HubRow> rows{
        {"bottom panel close hides it and stores it hidden",
         [](WindowRig &) { settings()->setBottomPanelVisible(true); },
         [](WindowRig &r) { emit r.bottomPanel->closeRequested(); },
         [](WindowRig &r) { return !settings()->bottomPanelVisible() && r.bottomPanel->isHidden(); }},
        {"auxiliary panel's bottom toggle flips the stored bottom panel", nullptr,
         [](WindowRig &r) { emit r.auxPanel->toggleBottomPanelRequested(); },
         [](WindowRig &r) { return settings()->bottomPanelVisible() && !r.bottomPanel->isHidden(); }},
        {"top bar auxiliary toggle stores it and shows the panel", nullptr,
         [](WindowRig &r) { emit r.topBar->auxiliarySideToggled(true); },
         [](WindowRig &r) { return settings()->auxiliarySideVisible() && !r.auxPanel->isHidden(); }},
        {"top bar status bar toggle hides the status bar", nullptr,
         [](WindowRig &r) { emit r.topBar->statusBarToggled(false); },
         [](WindowRig &r) { return !settings()->statusBarVisible() && r.window->statusBar()->isHidden(); }},
        {"status bar primary toggle hides the side bar", nullptr, [](WindowRig &r) { r.primaryToggle()->click(); },
         [](WindowRig &r) { return !settings()->primarySideVisible() && r.sidePanel->isHidden(); }},
        {"status bar bottom toggle shows the bottom panel", nullptr, [](WindowRig &r) { r.bottomToggle()->click(); },
         [](WindowRig &r) { return settings()->bottomPanelVisible() && !r.bottomPanel->isHidden(); }},
        {"choosing an activity stores it and shows a hidden side bar",
         [](WindowRig &) { settings()->setPrimarySideVisible(false); },
         [](WindowRig &r) { emit r.activityBar->activityChosen(AppSettings::Activity::Search); },
         [](WindowRig &) {
             // The activity alone would not do: arrange hid the side bar, and choosing an activity
             // has to bring it back.
             return settings()->activeActivity() == AppSettings::Activity::Search && settings()->primarySideVisible();
         }},
        {"clicking the current activity hides the side bar", nullptr,
         [](WindowRig &r) { emit r.activityBar->activityToggledOff(AppSettings::Activity::Explorer); },
         [](WindowRig &r) { return !settings()->primarySideVisible() && r.sidePanel->isHidden(); }},
        {"new agent from the side panel opens its chat and the agents view", nullptr,
         [](WindowRig &r) { emit r.sidePanel->newAgentRequested(); },
         [](WindowRig &r) {
             // Three things must follow from one request: a current agent, a page for it, and the
             // switch of the stored activity to Agents.
             return !r.editor->currentAgentId().isEmpty() && r.editor->agentPage(r.editor->currentAgentId())
                 && settings()->activeActivity() == AppSettings::Activity::Agents;
         }},
        {"activating an archived agent unarchives and opens it",
         [](WindowRig &r) {
             const QString id = newConversation();
             agents()->archive(id);
             // The id travels from arrange to act and effect as a dynamic property of the window,
             // which disappears with the window and so cannot leak into the next row.
             r.window->setProperty("rowId", id);
         },
         [](WindowRig &r) { emit r.sidePanel->agentActivated(r.window->property("rowId").toString()); },
         [](WindowRig &r) {
             const QString id = r.window->property("rowId").toString();
             return !agents()->session(id)->archived && r.editor->currentAgentId() == id;
         }},
        {"archiving an agent hides its tab and keeps its page",
         [](WindowRig &r) { r.window->setProperty("rowId", r.editor->openAgent(newConversation())); },
         [](WindowRig &r) { emit r.sidePanel->agentArchiveRequested(r.window->property("rowId").toString()); },
         [](WindowRig &r) {
             const QString id = r.window->property("rowId").toString();
             // Tab and page are separate here: openPageIds lists tabs, under the conversation id
             // with "agent:" in front, while agentPage still finds the page after its tab is
             // hidden.
             return agents()->session(id)->archived && !r.editor->openPageIds().contains(QStringLiteral("agent:") + id)
                 && r.editor->agentPage(id);
         }},
        {"duplicating an agent opens the copy",
         [](WindowRig &r) { r.window->setProperty("rowId", r.editor->openAgent(newConversation())); },
         [](WindowRig &r) { emit r.sidePanel->agentDuplicateRequested(r.window->property("rowId").toString()); },
         [](WindowRig &r) {
             const QString copy = r.editor->currentAgentId();
             // Before act the current agent is the original, so the comparison with rowId makes
             // the effect false until a conversation with another id is current.
             return !copy.isEmpty() && copy != r.window->property("rowId").toString() && agents()->session(copy);
         }},
        {"deleting an agent removes its session and page",
         [](WindowRig &r) { r.window->setProperty("rowId", r.editor->openAgent(newConversation())); },
         [](WindowRig &r) { emit r.sidePanel->agentDeleteRequested(r.window->property("rowId").toString()); },
         [](WindowRig &r) {
             const QString id = r.window->property("rowId").toString();
             // Unlike archiving, deleting has to take the page along with the session and the tab.
             return !agents()->session(id) && !r.editor->agentPage(id) && r.editor->openPageIds().isEmpty();
         }},
        {"renaming an agent renames its session",
         [](WindowRig &r) { r.window->setProperty("rowId", newConversation()); },
         [](WindowRig &r) {
             emit r.sidePanel->agentRenameRequested(r.window->property("rowId").toString(), QStringLiteral("Renamed"));
         },
         [](WindowRig &r) {
             return agents()->session(r.window->property("rowId").toString())->title == QLatin1String("Renamed");
         }},
        {"top bar close tab hides the chat tab", [](WindowRig &r) { r.editor->openAgent(newConversation()); },
         [](WindowRig &r) { emit r.topBar->closeTabRequested(); },
         [](WindowRig &r) { return r.editor->openPageIds().isEmpty(); }},
        {"top bar reopen brings the closed chat tab back",
         [](WindowRig &r) {
             r.window->setProperty("rowId", r.editor->openAgent(newConversation()));
             // With the tab closed there is no longer a current agent of this id, so the effect
             // starts false and only the reopening can make it true.
             r.editor->closeActiveTab();
         },
         [](WindowRig &r) { emit r.topBar->reopenClosedTabRequested(); },
         [](WindowRig &r) { return r.editor->currentAgentId() == r.window->property("rowId").toString(); }},
        {"blank source-control message leaves the status line",
         [](WindowRig &r) { r.statusLabel->setText(QStringLiteral("kept")); },
         [](WindowRig &r) { emit r.sidePanel->scmStatusMessage(QStringLiteral(" \t ")); },
         [](WindowRig &r) { return r.statusLabel->text() == QLatin1String("kept"); }, true},
        {"source-control message is shown untrimmed", nullptr,
         [](WindowRig &r) { emit r.sidePanel->scmStatusMessage(QStringLiteral(" Pushed main ")); },
         [](WindowRig &r) { return r.statusLabel->text() == QLatin1String(" Pushed main "); }},
        {"terminal here that cannot start still shows the terminals",
         [](WindowRig &) { settings()->setPrimarySideVisible(false); },
         [](WindowRig &r) { emit r.sidePanel->openTerminalHereRequested(QStringLiteral("/no/such/folder\n-rf")); },
         [](WindowRig &) {
             // The folder does not exist, so no terminal can be expected; what counts is that the
             // user is taken to the terminals view, even from a hidden side bar.
             return settings()->activeActivity() == AppSettings::Activity::Terminal && settings()->primarySideVisible();
         }},
        {"top bar close closes the window", nullptr, [](WindowRig &r) { emit r.topBar->closeRequested(); },
         [](WindowRig &r) { return !r.window->isVisible(); }},
    };
    return rows;
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void treeAndNames();
    void hub_data();
    void hub();
    void asks_data();
    void asks();
    void askAnsweredOnItsCard();
    void terminalsFeedTheContext();
    void documentsFeedTheContext();
    void busFileEvents_data();
    void busFileEvents();
    void newAgentKeys_data();
    void newAgentKeys();
    void closeAsksDirtyPages_data();
    void closeAsksDirtyPages();
    void dialogsFitTheScreen();
    void openAgentNeedsAKnownConversation_data();
    void openAgentNeedsAKnownConversation();
    void hiddenPanelsKeepWhatCameBeforeTheirViews_data();
    void hiddenPanelsKeepWhatCameBeforeTheirViews();
    void startupFrameShownOnceAfterThePaint();
    void programStartsItsListenerAfterTheFirstFrame();
    void statusLineShowsNamesAsText_data();
    void statusLineShowsNamesAsText();
    void openedFileTakesTheFocus_data();
    void openedFileTakesTheFocus();

private:
    // Declared before the rig, so that plain member destruction also takes the window down before
    // the workspace it shows.
    std::unique_ptr<RigWorkspace> m_workspace;
    // Replaced as a whole by assigning WindowRig() and building again. Pointers taken from an
    // earlier rig must not be used after that.
    WindowRig m_rig;
};

void TestMainWindow::initTestCase()
{
    // The automatic update check must never reach the real release feed.
    app()->updateService()->setForgeOriginForTesting(QStringLiteral("http://127.0.0.1:9"));
    // Comes after the origin is redirected, so that whatever bootstrap starts already sees the
    // loopback address.
    app()->bootstrap();
}

void TestMainWindow::init()
{
    // Settings first, then the workspace, then the window: the window is built from the reset
    // settings with its folder already open.
    resetWorkbenchSettings();
    m_workspace = std::make_unique<RigWorkspace>();
    QVERIFY(m_workspace->open());
    m_rig = WindowRig();
    m_rig.build();
    QVERIFY(m_rig.show());
}

void TestMainWindow::cleanup()
{
    // The window goes first, so it does not react to the closing that follows. The terminals are
    // closed next, because their shells run in the workspace folder, and the folder's owner is
    // released last.
    m_rig = WindowRig();
    app()->terminalSessions()->closeAll();
    app()->workspaceService()->close();
    m_workspace.reset();
}

void TestMainWindow::treeAndNames()
{
    MainWindow *w = m_rig.window.get();
    QCOMPARE(w->objectName(), QStringLiteral("mainWindow"));
    QVERIFY(w->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(w->windowTitle(), QStringLiteral("Vorlex"));
    // Lookups elsewhere depend on these object names; restoreOverlay and statusMessageLabel are
    // searched for by name in the tests below. A missing one is printed as the failure message.
    for (const char *name : {"centralRoot", "workbenchRoot", "centerHost", "restoreOverlay", "remoteStatusButton",
                             "updateStatusButton", "statusMessageLabel"})
        QVERIFY2(w->findChild<QWidget *>(QString::fromLatin1(name)), name);
    // The casts give both sides of QCOMPARE the same type. The side panels are at 0 and 2, which
    // leaves index 1 to the centre.
    QCOMPARE(m_rig.workbenchSplitter->widget(0), static_cast<QWidget *>(m_rig.sidePanel));
    QCOMPARE(m_rig.workbenchSplitter->widget(2), static_cast<QWidget *>(m_rig.auxPanel));
    QCOMPARE(m_rig.centerSplitter->widget(0), static_cast<QWidget *>(m_rig.editor));
    QCOMPARE(m_rig.centerSplitter->widget(1), static_cast<QWidget *>(m_rig.bottomPanel));
    QCOMPARE(m_rig.toggles.size(), 3);
    // U+25E7 is a square with its left half black and U+25E8 one with its right half black, so the
    // glyph tells which side the button toggles.
    QCOMPARE(m_rig.primaryToggle()->text(), QString(QChar(0x25E7)));
    QCOMPARE(m_rig.auxiliaryToggle()->text(), QString(QChar(0x25E8)));
    // Its text may carry the unread count of the hidden output panel.
    QVERIFY(m_rig.bottomToggle()->text().startsWith(QChar(0x25EB)));
    // The bottom toggle stands between the two side toggles.
    QVERIFY(m_rig.primaryToggle()->x() < m_rig.bottomToggle()->x());
    QVERIFY(m_rig.bottomToggle()->x() < m_rig.auxiliaryToggle()->x());
    QCOMPARE(w->property("workbenchMode").toString(), QStringLiteral("desktop"));
}

void TestMainWindow::hub_data()
{
    QTest::addColumn<int>("row");
    for (int i = 0; i < hubRows().size(); ++i)
        QTest::newRow(hubRows().at(i).name) << i;
}

void TestMainWindow::hub()
{
    QFETCH(int, row);
    const HubRow &r = hubRows().at(row);
    if (r.arrange)
        r.arrange(m_rig);
    // Asked before act so that a row cannot pass on a state that was already there. Ordinary rows
    // must answer false here; the blank message row must answer true both here and after act.
    QCOMPARE(r.effect(m_rig), r.holdsBefore);
    r.act(m_rig);
    // Some effects arrive through the event loop, so the question is repeated until it holds or
    // ten seconds have passed.
    QTRY_VERIFY_WITH_TIMEOUT(r.effect(m_rig), 10000);
}

void TestMainWindow::asks_data()
{
    // The word steers asks(): "subagent" and "none" decide what the task is bound to, "twice" and
    // "resolved" add a step after the request, and "own" adds nothing. pageOpen tells whether the
    // parent's page is opened beforehand.
    QTest::addColumn<QString>("owner");
    QTest::addColumn<bool>("pageOpen");
    QTest::newRow("own conversation, page open") << "own" << true;
    QTest::newRow("own conversation, page opened for it") << "own" << false;
    QTest::newRow("sub-agent's ask goes to its parent") << "subagent" << false;
    QTest::newRow("no conversation falls back to the box") << "none" << false;
    QTest::newRow("an id emitted twice shows once") << "twice" << true;
    QTest::newRow("resolved before the next turn shows nothing") << "resolved" << true;
}

void TestMainWindow::asks()
{
    QFETCH(QString, owner);
    QFETCH(bool, pageOpen);
    // An ask names a task, not a conversation. Binding the task to a conversation is what leads
    // the ask to a chat page; a task bound to nothing leads to the message box.
    PermissionEngine *engine = app()->permissionEngine();
    const QString parent = newConversation(QStringLiteral("Parent"));
    QString conversation = parent;
    if (owner == QLatin1String("subagent"))
        conversation = agents()->createSubagent(parent, QStringLiteral("Helper"));
    // The row's name is part of the task id because bindings live in a service that outlasts the
    // window. With one shared id, the "none" row could find the binding of an earlier row and open
    // a page instead of the box.
    const QString task = QStringLiteral("task-%1").arg(QString::fromLatin1(QTest::currentDataTag()));
    if (owner != QLatin1String("none"))
        agents()->bindTask(conversation, task);
    if (pageOpen)
        m_rig.editor->openAgent(parent);

    // Set up before the request, since a modal box blocks in its own event loop and has to be
    // answered from inside it. In the rows that lead to a page it serves as a witness: its count
    // must stay at zero.
    ModalAnswer box([](QMessageBox *b) { b->button(QMessageBox::No)->click(); });
    QSignalSpy resolved(engine, &PermissionEngine::askResolved);
    const QString id = engine->requestAsk(QStringLiteral("terminal.execute"), task, QStringLiteral("Shell"),
                                          QJsonObject{{QStringLiteral("command"), QStringLiteral("make")}});
    // Sends the signal again for the same pending ask. The first pending ask is this one because
    // each row resolves its own before it ends.
    if (owner == QLatin1String("twice"))
        emit engine->askRequested(engine->pendingAsks().constFirst());
    // Resolved without returning to the event loop in between, so the ask is already gone when a
    // display put off to the next turn runs.
    if (owner == QLatin1String("resolved"))
        QVERIFY(engine->resolveAsk(id, false, nullptr, nullptr));

    if (owner == QLatin1String("none")) {
        QTRY_COMPARE_WITH_TIMEOUT(resolved.count(), 1, 10000);
        QCOMPARE(box.count(), 1);
        QVERIFY(box.texts().constFirst().endsWith(QLatin1String("Allow this request?")));
        // The third argument of askResolved is the decision; No in the box must arrive as false.
        QCOMPARE(resolved.at(0).at(2).toBool(), false);
        return;
    }
    ChatPage *page = nullptr;
    if (owner == QLatin1String("resolved")) {
        page = m_rig.editor->agentPage(parent);
        // Proves an absence, so it waits out the full 300 ms and gives a late card the chance to
        // appear. The single resolution counted next is the test's own.
        QVERIFY(!QTest::qWaitFor([page] { return !page->activeAskId().isEmpty(); }, 300));
        QCOMPARE(resolved.count(), 1);
    } else {
        // The assignment belongs in the condition: the page may be created only when the ask
        // arrives, so it is looked up again at each poll and the last find is used afterwards.
        QTRY_VERIFY_WITH_TIMEOUT((page = m_rig.editor->agentPage(parent)) && page->activeAskId() == id, 10000);
        QCOMPARE(m_rig.editor->currentAgentId(), parent);
        // A sub-agent's ask must not open a page for the sub-agent. In the other rows conversation
        // and parent are the same, so an id without a page is asked for and the check holds by
        // itself.
        QVERIFY(!m_rig.editor->agentPage(conversation == parent ? QStringLiteral("-") : conversation));
        QCOMPARE(resolved.count(), 0);
        // Still one in the "twice" row: a repeated signal is no second ask.
        QCOMPARE(engine->pendingAsks().size(), 1);
        // Resolving it here also empties the pending list, on which constFirst in the "twice" row
        // relies.
        QVERIFY(engine->resolveAsk(id, false, nullptr, nullptr));
    }
    QCOMPARE(box.count(), 0);
}

void TestMainWindow::askAnsweredOnItsCard()
{
    PermissionEngine *engine = app()->permissionEngine();
    const QString conversation = newConversation();
    agents()->bindTask(conversation, QStringLiteral("card-task"));
    QSignalSpy resolved(engine, &PermissionEngine::askResolved);
    const QString id =
        engine->requestAsk(QStringLiteral("fs.write"), QStringLiteral("card-task"), QStringLiteral("Write"), {});
    ChatPage *page = nullptr;
    // No page was opened beforehand, so this also waits for the ask to open one for the bound
    // conversation.
    QTRY_VERIFY_WITH_TIMEOUT((page = m_rig.editor->agentPage(conversation)) && page->activeAskId() == id, 10000);
    auto *card = page->findChild<QWidget *>(QStringLiteral("permissionCard"));
    QVERIFY(card && card->isVisible());
    // The answer goes through the card's button and not through resolveAsk, so this covers the way
    // back from the page to the engine. The engine must then report this very id with the decision
    // true.
    card->findChild<QPushButton *>(QStringLiteral("primaryButton"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(resolved.count(), 1, 10000);
    QCOMPARE(resolved.at(0).at(0).toString(), id);
    QCOMPARE(resolved.at(0).at(2).toBool(), true);
}

void TestMainWindow::terminalsFeedTheContext()
{
    // The store is one instance for the whole run. The exact comparison of its terminal ids below
    // works because cleanup closes all terminals after each test.
    IdeContextStore *store = IdeContextStore::instance();
    TerminalSessionService *terminals = app()->terminalSessions();
    QString error;
    TerminalSession *first = terminals->createIn(m_workspace->root(), &error, 80, 24);
    QVERIFY2(first, qPrintable(error));
    TerminalSession *second = terminals->createIn(m_workspace->root(), &error, 80, 24);
    QVERIFY2(second, qPrintable(error));
    QCOMPARE(store->openTerminalIds(), (QStringList{first->id(), second->id()}));
    // Emitted by hand on the editor's behalf: what is tested is the connection from the editor's
    // signal to the store, not the focus handling itself.
    emit m_rig.editor->terminalFocused(second->id());
    QCOMPARE(store->currentTerminalId(), second->id());

    // A terminal receives Enter as a carriage return, so "\r" ends the command line. The store has
    // to report that line as the terminal's last one.
    QVERIFY(terminals->write(first->id(), "echo ctx-marker\r", &error));
    QTRY_VERIFY_WITH_TIMEOUT(store->buildXml().contains(QLatin1String("last=echo ctx-marker")), 15000);

    // Copied while the session is there, because the object must not be used once it has been
    // closed.
    const QString secondId = second->id();
    QVERIFY(terminals->close(secondId));
    QTRY_COMPARE_WITH_TIMEOUT(store->openTerminalIds(), QStringList{first->id()}, 10000);
    // Hiding a tab does not end the terminal, so its id has to stay in the list.
    emit m_rig.editor->terminalTabVisibilityChanged(first->id(), false);
    QCOMPARE(store->openTerminalIds(), QStringList{first->id()});
}

void TestMainWindow::documentsFeedTheContext()
{
    IdeContextStore *store = IdeContextStore::instance();
    const QString a = m_workspace->path(QStringLiteral("a.txt"));
    writeFile(a, "one\ntwo\nthree\n");
    // These signals follow the life of a document: opened, made current, cursor moved, edited,
    // closed. No page is opened in the editor; the signals alone have to keep the store up to
    // date.
    emit m_rig.editor->fileOpened(a, QStringLiteral("one\ntwo\nthree\n"));
    emit m_rig.editor->currentFileChanged(a);
    QCOMPARE(store->currentFile(), a);
    emit m_rig.editor->currentFileCursorChanged(a, 2);
    emit m_rig.editor->fileContentChanged(a, QStringLiteral("1\n2\n3\n4\n5\n"));
    const QList<IdeOpenFile> files = store->openFiles(12);
    QCOMPARE(files.size(), 1);
    QCOMPARE(files.at(0).path, a);
    QCOMPARE(files.at(0).focusedLine, 2);
    // The expected total comes from the store's own counting function, so the test does not fix
    // how the newline at the end is counted.
    QCOMPARE(files.at(0).totalLines, IdeContextStore::countLinesInText(QStringLiteral("1\n2\n3\n4\n5\n")));
    emit m_rig.editor->fileClosed(a);
    QVERIFY(store->openFiles(12).isEmpty());
    // Closing has to reach the language server side too, not only the store.
    QVERIFY(!app()->lspManager()->isDocumentOpen(a));
}

void TestMainWindow::busFileEvents_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QJsonObject>("payload");
    // The text expected in the log, or empty when the event must add no line. Together the rows
    // show that from_accept silences an event, that the staged flag or the staged type selects the
    // wording, and that the absolute path is named only when there is no relative one.
    QTest::addColumn<QString>("logged");
    // No file is written at this path; the event is judged by its payload alone.
    const QString abs = QStringLiteral("/w/a.txt");
    QTest::newRow("write for review") << "workspace.file_written"
                                      << QJsonObject{{"path", "a.txt"}, {"absolute_path", abs}}
                                      << "File change queued for review: a.txt";
    QTest::newRow("staged write") << "workspace.file_written"
                                  << QJsonObject{{"path", "a.txt"}, {"absolute_path", abs}, {"staged", true}}
                                  << "Staged edit queued for review: a.txt";
    QTest::newRow("staged event without a relative path") << "workspace.file_staged"
                                                           << QJsonObject{{"absolute_path", abs}}
                                                           << "Staged edit queued for review: /w/a.txt";
    QTest::newRow("write from an accept adds nothing") << "workspace.file_written"
                                                       << QJsonObject{{"path", "a.txt"}, {"absolute_path", abs},
                                                                      {"from_accept", true}}
                                                       << "";
    QTest::newRow("write without an absolute path is dropped") << "workspace.file_written"
                                                               << QJsonObject{{"path", "a.txt"}} << "";
    QTest::newRow("type compared with its case") << "Workspace.File_Written"
                                                 << QJsonObject{{"path", "a.txt"}, {"absolute_path", abs}} << "";
}

void TestMainWindow::busFileEvents()
{
    QFETCH(QString, type);
    QFETCH(QJsonObject, payload);
    QFETCH(QString, logged);
    QStringList lines;
    // Ends the connection when the function returns, including an early return from a failed
    // check. It is declared after lines and so destroyed before it, which keeps the lambda from
    // appending to a list that is gone.
    QObject context;
    connect(AppLog::instance(), &AppLog::lineAppended, &context,
            [&lines](const QString &, const QString &line) { lines << line; });
    app()->eventBus()->publish(type, QString(), payload);
    // A marker event after it: when it has arrived, so has the event under test.
    app()->eventBus()->publish(QStringLiteral("workspace.file_written"), QString(),
                               QJsonObject{{"path", "marker"}, {"absolute_path", "/m"}});
    QTRY_VERIFY_WITH_TIMEOUT(lines.join(QLatin1Char('\n')).contains(QLatin1String("review: marker")), 10000);
    // The marker's own line matches this filter too. One match therefore means the event added
    // nothing, and two mean the event's line at index 0 followed by the marker's. The staged
    // write, for example, gives "Staged edit queued for review: a.txt" and then the line for
    // "marker".
    const QStringList review = lines.filter(QStringLiteral("queued for review"));
    if (logged.isEmpty()) {
        QCOMPARE(review.size(), 1);
    } else {
        QCOMPARE(review.size(), 2);
        QVERIFY2(review.at(0).contains(logged), qPrintable(review.at(0)));
    }
}

void TestMainWindow::newAgentKeys_data()
{
    QTest::addColumn<bool>("titleBar");
    QTest::addColumn<bool>("pinned");
    QTest::newRow("top bar entry") << true << true;
    QTest::newRow("title actions not pinned") << true << false;
    QTest::newRow("title bar hidden") << false << true;
}

void TestMainWindow::newAgentKeys()
{
    QFETCH(bool, titleBar);
    QFETCH(bool, pinned);
    // Both preferences change after the window is built, so the keys have to work in each
    // combination without a new window.
    settings()->setPreference(QStringLiteral("title_bar_visible"), titleBar);
    settings()->setPreference(QStringLiteral("pinned_title_actions"), pinned);
    m_rig.window->activateWindow();
    // Qt delivers shortcuts only in the active window, so the key press has to wait for
    // activation.
    QVERIFY(QTest::qWaitForWindowActive(m_rig.window.get()));
    m_rig.editor->setFocus();
    // Conversations of earlier tests stay in the service, so only the difference counts.
    const int before = agents()->sessions().size();
    QTest::keyClick(m_rig.window.get(), Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_COMPARE_WITH_TIMEOUT(agents()->sessions().size(), before + 1, 10000);
    QVERIFY(!m_rig.editor->currentAgentId().isEmpty());
    // The retry above returns at the first before + 1. A second handler for the same keys would
    // add another conversation, which shows once the remaining events have run.
    QCoreApplication::processEvents();
    QCOMPARE(agents()->sessions().size(), before + 1);
}

void TestMainWindow::closeAsksDirtyPages_data()
{
    QTest::addColumn<bool>("keep");
    QTest::newRow("No keeps the window and stores nothing") << true;
    QTest::newRow("Yes closes and stores the geometry") << false;
}

void TestMainWindow::closeAsksDirtyPages()
{
    QFETCH(bool, keep);
    const QString id = m_rig.editor->openAgent(newConversation());
    // Makes the page count as dirty without typing into it.
    m_rig.editor->agentPage(id)->setWindowModified(true);
    // The persistence after the first resize has run: what is stored below comes from the close.
    const QList<QTimer *> timers = m_rig.window->findChildren<QTimer *>();
    for (QTimer *timer : timers) {
        // The timer is picked out by its interval of 400 ms. If the window's interval changes,
        // this has to change with it, or a late save could fill the key removed below.
        if (timer->interval() == 400)
            QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), 10000);
    }
    // With the key gone, a geometry found at the end can only have been stored by the close.
    settings()->store()->remove(QStringLiteral("workbench/windowGeometry"));
    ModalAnswer box([keep](QMessageBox *b) { b->button(keep ? QMessageBox::No : QMessageBox::Yes)->click(); });
    // close() returns whether the window accepted. No gives false, a visible window and no stored
    // geometry; Yes gives true, a hidden window and a stored one.
    const bool closed = m_rig.window->close();
    QCOMPARE(box.count(), 1);
    QCOMPARE(closed, !keep);
    QCOMPARE(m_rig.window->isVisible(), keep);
    QCOMPARE(settings()->windowGeometry().isEmpty(), keep);
}

void TestMainWindow::dialogsFitTheScreen()
{
    // The dialog has no parent and is not handed to the window, so the limit has to apply to
    // dialogs across the application.
    QDialog dialog;
    dialog.resize(20000, 20000);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Leaves 12 pixels free on each side: an available width of 1920 allows a dialog at most 1896
    // wide.
    const QRect available = dialog.screen()->availableGeometry().adjusted(12, 12, -12, -12);
    QVERIFY(dialog.width() <= available.width());
    QVERIFY(dialog.height() <= available.height());
    // A plain child widget is left alone.
    QWidget child(m_rig.window.get());
    child.resize(20000, 20);
    child.show();
    QCOMPARE(child.width(), 20000);
}

void TestMainWindow::openAgentNeedsAKnownConversation_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("empty") << QString();
    QTest::newRow("blank") << QStringLiteral(" \t");
    QTest::newRow("unknown") << QStringLiteral("no-such-conversation");
    // The conversation does not exist yet when the rows are made, so "known" is only a mark that
    // the test replaces with the real id and a NUL.
    QTest::newRow("NUL inside a known id") << QStringLiteral("known") + QChar(0);
}

void TestMainWindow::openAgentNeedsAKnownConversation()
{
    QFETCH(QString, id);
    const QString known = newConversation();
    // Up to the NUL this equals a valid id, so a comparison that stops there would accept it. The
    // whole string has to be compared.
    if (id.startsWith(QLatin1String("known")))
        id = known + QChar(0);
    // Watches from before the refused call, so the same spy shows both that the refusal sent
    // nothing and that the two later opens sent one signal.
    QSignalSpy shown(m_rig.editor, &EditorArea::agentTabVisibilityChanged);
    // A refusal is reported as an empty id, and it must leave neither a page nor a tab behind.
    QCOMPARE(m_rig.editor->openAgent(id), QString());
    QVERIFY(!m_rig.editor->agentPage(id));
    QVERIFY(m_rig.editor->openPageIds().isEmpty());
    QCOMPARE(shown.count(), 0);
    // The known one opens once, and a second open only focuses it.
    QCOMPARE(m_rig.editor->openAgent(known), known);
    QCOMPARE(m_rig.editor->openAgent(known), known);
    QCOMPARE(shown.count(), 1);
    QCOMPARE(m_rig.editor->openPageIds(), QStringList{QStringLiteral("agent:") + known});
    // Opening a conversation also makes it the active one in the service.
    QCOMPARE(agents()->activeId(), known);
}

void TestMainWindow::hiddenPanelsKeepWhatCameBeforeTheirViews_data()
{
    // channel selects the branch of the switch in the test, tab is where the lines must show up,
    // lines is how many are sent, and kept is how many the view may still hold. 1500 lines to
    // output with a limit of 1000 leave numbers 501 to 1500.
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("tab");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("kept");
    QTest::newRow("output channel, past its limit") << 0 << int(BottomPanel::OutputTab) << 1500 << 1000;
    QTest::newRow("log channel") << 1 << int(BottomPanel::LogsTab) << 30 << 30;
    QTest::newRow("errors reach output and log") << 2 << int(BottomPanel::OutputTab) << 40 << 40;
    QTest::newRow("remote host log") << 3 << int(BottomPanel::RemoteTab) << 4500 << 4000;
}

// The window is on screen without the bottom and right panels: their views
// are not made; lines sent meanwhile are all in the view made when the panel
// is shown, up to the view's limit.
void TestMainWindow::hiddenPanelsKeepWhatCameBeforeTheirViews()
{
    QFETCH(int, channel);
    QFETCH(int, tab);
    QFETCH(int, lines);
    QFETCH(int, kept);
    BottomPanel *panel = m_rig.bottomPanel;
    QVERIFY(panel->isHidden());
    QVERIFY(m_rig.auxPanel->isHidden());
    QVERIFY(!panel->viewsBuilt());
    // Having no child widgets at all shows that the views are not made yet, rather than made and
    // hidden.
    QVERIFY(panel->findChildren<QWidget *>().isEmpty());
    QVERIFY(m_rig.auxPanel->findChildren<QWidget *>().isEmpty());

    // The log outlives the window, so lines of an earlier row may still turn up. The first six
    // characters of the row's name keep them apart: "early-output-" for the first row,
    // "early-errors-" for the third.
    const QString mark = QStringLiteral("early-%1-").arg(QString::fromLatin1(QTest::currentDataTag()).left(6));
    for (int i = 1; i <= lines; ++i) {
        const QString line = mark + QString::number(i);
        switch (channel) {
        case 0:
            AppLog::instance()->output(line);
            break;
        case 1:
            AppLog::instance()->info(line);
            break;
        case 2:
            AppLog::instance()->error(line);
            break;
        default:
            emit app()->sshSessions()->remoteLog(line);
            break;
        }
    }
    // The batch timer is a child of the panel itself and exists before the views do; it is found
    // by its type.
    QTimer *flush = panel->findChild<QTimer *>();
    QVERIFY(flush);
    // The batch timer runs out without a view to write to: nothing is lost.
    QTRY_VERIFY_WITH_TIMEOUT(!flush->isActive(), 10000);
    QVERIFY(!panel->viewsBuilt());
    // At least, not exactly, because lines logged by other parts of the program count as unread
    // too. For 1500 lines and a limit of 1000 the count must reach 1000.
    QVERIFY(panel->unreadCount() >= qMin(lines, kept));

    settings()->setBottomPanelVisible(true);
    QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible(), 10000);
    QVERIFY(panel->viewsBuilt());
    const auto *console = qobject_cast<QPlainTextEdit *>(panel->tabs()->widget(tab));
    QVERIFY(console);
    const QStringList shown = console->toPlainText().split(QLatin1Char('\n'));
    QStringList ours;
    // Keeps only what follows the mark, so text the log puts in front of a message does not
    // matter: "early-output-1500" becomes "1500".
    for (const QString &line : shown)
        if (line.contains(mark))
            ours << line.mid(line.indexOf(mark) + mark.size());
    // What else the program logs meanwhile (a late error of a service, on a
    // busy machine) counts against the view's limit too: ours are the newest
    // without a gap, and past the limit the view is full and starts with ours.
    QVERIFY(!ours.isEmpty());
    // The last line must be number "lines" and the ones before it must count down without a gap.
    // With 1000 of 1500 left, index 0 is 501 and index 999 is 1500; if three foreign lines took up
    // room, 997 are left and index 0 is 504.
    for (qsizetype i = 0; i < ours.size(); ++i)
        QCOMPARE(ours.at(i), QString::number(lines - ours.size() + 1 + i));
    if (lines > kept) {
        QCOMPARE(shown.size(), kept);
        QVERIFY2(shown.constFirst().contains(mark), qPrintable(shown.constFirst()));
    } else {
        QCOMPARE(ours.size(), lines);
    }
    // An error goes to two views with one call, so the log tab is checked besides the output tab.
    if (channel == 2) {
        const auto *log = qobject_cast<QPlainTextEdit *>(panel->tabs()->widget(BottomPanel::LogsTab));
        QCOMPARE(log->toPlainText().count(mark), kept);
    }
    // The right panel's page is made when it is first shown too.
    settings()->setAuxiliarySideVisible(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_rig.auxPanel->isVisible(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig.auxPanel->findChildren<QPushButton *>().isEmpty(), 10000);
}

// What the start defers (the tray, the window icon) waits for the first
// painted frame: nothing is told while the window is built or before it is
// on screen, and a later paint does not tell it again.
void TestMainWindow::startupFrameShownOnceAfterThePaint()
{
    // The window from init is already on screen and may have sent its signal, so a new one is
    // built and left unshown.
    m_rig = WindowRig();
    m_rig.build();
    MainWindow *w = m_rig.window.get();
    QSignalSpy shown(w, &MainWindow::startupFrameShown);
    // Gives a signal sent too early the chance to arrive before zero is checked.
    QCoreApplication::processEvents();
    QCOMPARE(shown.count(), 0);
    // A window without an icon of its own answers with the application's, so equal cache keys mean
    // that none has been set yet.
    QVERIFY(w->windowIcon().cacheKey() == QApplication::windowIcon().cacheKey());
    QVERIFY(m_rig.show());
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 10000);
    QVERIFY(w->windowIcon().cacheKey() != QApplication::windowIcon().cacheKey());
    QVERIFY(!w->windowIcon().isNull());
    // repaint() paints at once, so further paints have really happened when the count is checked
    // again.
    w->repaint();
    m_rig.editor->repaint();
    QCoreApplication::processEvents();
    QCOMPARE(shown.count(), 1);
}

// The program itself: its local API listener (a port, a token file written
// to disk) opens once the window's first frame is on screen, not before it,
// and it does open, on the port the settings name.
void TestMainWindow::programStartsItsListenerAfterTheFirstFrame()
{
    QTcpServer probe;
    // Port 0 lets the system choose a free port. Closing the probe releases it for the program.
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString ini = home.filePath(QStringLiteral("settings.ini"));
    {
        // QSettings writes its values when it is destroyed, so the inner scope makes sure the file
        // is on disk before the program starts.
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("localApi/enabled"), true);
        settings.setValue(QStringLiteral("localApi/port"), int(port));
    }
    QProcess program;
    program.setProcessEnvironment(tracedProgramEnvironment(home.path(), ini));
    program.start(vorlexBinary(), {});
    QVERIFY(program.waitForStarted(10000));
    QByteArray err;
    // Each read takes what has arrived out of the pipe, so the pieces are collected in err. A
    // program that exits early ends the wait as well, instead of using up the 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT((err += program.readAllStandardError()).contains("local API started")
                                 || program.state() != QProcess::Running,
                             30000);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    // Only remembered here and checked at the end: a check failing at this point would return
    // before the program is shut down and its trace is complete.
    const bool reached = client.waitForConnected(10000);
    client.abort();
    program.terminate();
    // terminate() is a request that may go unanswered; after ten seconds the process is killed so
    // that it does not outlive the test.
    if (!program.waitForFinished(10000)) {
        program.kill();
        program.waitForFinished(10000);
    }
    err += program.readAllStandardError();
    // Positions in the collected output stand for order in time, since the program's trace is one
    // stream. The order wanted is window shown, first frame, listener started.
    const qsizetype frame = err.indexOf("first frame");
    const qsizetype listener = err.indexOf("local API started");
    QVERIFY2(frame >= 0 && listener >= 0, err.constData());
    QVERIFY2(frame < listener, err.constData());
    QVERIFY(err.indexOf("window shown") < frame);
    QCOMPARE(err.count("local API started"), 1);
    QVERIFY(reached);
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestMainWindow)
// The file page the keyboard focus is in, or null.
static FileEditorWidget *focusedFilePage()
{
    // Walks from the focused widget up through its parents. Without a focused widget, or outside a
    // file page, the result is null; it is also null when the focus is inside a page but not on
    // its code view, because typed keys would not reach the text there.
    for (QWidget *w = QApplication::focusWidget(); w; w = w->parentWidget()) {
        if (auto *page = qobject_cast<FileEditorWidget *>(w))
            return qobject_cast<CodeEditorView *>(QApplication::focusWidget()) ? page : nullptr;
    }
    return nullptr;
}

void TestMainWindow::openedFileTakesTheFocus_data()
{
    // The word is read in pieces: "hit" at the start selects the search and anything else the new
    // file, "hit-return" selects the key over the mouse, and "-open" at the end opens a page
    // beforehand. "hit-double-click-same-open" thus opens a.txt first and then double-clicks a hit
    // in that same file.
    QTest::addColumn<QString>("how");
    QTest::newRow("a find-in-files hit, by Return") << QStringLiteral("hit-return");
    QTest::newRow("a find-in-files hit, by double-click") << QStringLiteral("hit-double-click");
    QTest::newRow("a find-in-files hit, by Return, another file open and focused")
        << QStringLiteral("hit-return-other-open");
    QTest::newRow("a find-in-files hit, by double-click, in the file already open")
        << QStringLiteral("hit-double-click-same-open");
    QTest::newRow("the explorer's + new file") << QStringLiteral("new-file");
}

// Typed keys go into the file just opened from the side panel.
void TestMainWindow::openedFileTakesTheFocus()
{
    QFETCH(QString, how);
    writeFile(m_workspace->path(QStringLiteral("a.txt")), "first\nthe needle line\nlast\n");
    // The workbench as a user works in it: the sign-in prompt skipped once
    // before, so it never comes up over the page.
    app()->settings()->setAuthPromptSkipped(true);
    // The setting outlives this test, so it is put back on each way out, failed checks included.
    const auto unskip = qScopeGuard([] { app()->settings()->setAuthPromptSkipped(false); });
    // The window from init was built before the prompt was marked as skipped, so it is replaced by
    // one that starts with the mark.
    m_rig = WindowRig();
    m_rig.build();
    QVERIFY(m_rig.show());
    MainWindow *w = m_rig.window.get();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    // Waits until the overlay is gone, so that it does not cover the page or take part in the
    // focus checks.
    QTRY_VERIFY_WITH_TIMEOUT(!w->findChild<QWidget *>(QStringLiteral("restoreOverlay"))->isVisible(), 10000);
    QString expected;
    if (how.endsWith(QLatin1String("-open"))) {
        // A page already open and typed into before the search.
        const QString before =
            m_workspace->path(how.endsWith(QLatin1String("other-open")) ? QStringLiteral("b.txt") : QStringLiteral("a.txt"));
        // a.txt exists already and must keep its line with the needle; only b.txt is written here,
        // with a text the search does not match.
        if (!QFileInfo::exists(before))
            writeFile(before, "other\nfile\n");
        m_rig.editor->openFile(before);
        m_rig.editor->focusFilePage(before);
        // The page is read-only until its text is loaded, so this waits for a page that could
        // really be typed into.
        QTRY_VERIFY_WITH_TIMEOUT(focusedFilePage() && focusedFilePage()->path() == before
                                     && !focusedFilePage()->isReadOnly(),
                                 20000);
    }
    if (how.startsWith(QLatin1String("hit"))) {
        expected = m_workspace->path(QStringLiteral("a.txt"));
        w->focusSearch();
        auto *search = w->findChild<FindInFilesWidget *>();
        QVERIFY(search);
        auto *query = search->findChild<QLineEdit *>(QStringLiteral("findQuery"));
        QTRY_VERIFY(query->hasFocus());
        QTest::keyClicks(query, QStringLiteral("needle"));
        QTest::keyClick(query, Qt::Key_Return);
        auto *results = search->findChild<QTreeWidget *>(QStringLiteral("findResults"));
        // One file with one hit: the word occurs once in a.txt and not in b.txt, so the first
        // child is the hit in each of these rows.
        QTRY_VERIFY_WITH_TIMEOUT(results->topLevelItemCount() == 1 && results->topLevelItem(0)->childCount() == 1,
                                 20000);
        QTreeWidgetItem *hit = results->topLevelItem(0)->child(0);
        // An item under a collapsed parent has no rectangle, and the click position below is taken
        // from it.
        results->expandAll();
        results->setCurrentItem(hit);
        results->setFocus();
        if (how.startsWith(QLatin1String("hit-return"))) {
            QTest::keyClick(results, Qt::Key_Return);
        } else {
            // The rectangle is in the coordinates of the viewport, so the clicks are sent to the
            // viewport and not to the tree.
            const QPoint at = results->visualItemRect(hit).center();
            QSignalSpy opened(search, &FindInFilesWidget::openFileAt);
            // A double-click is a click and then a second press that Qt
            // reports as a double-click.
            QTest::mouseClick(results->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(results->viewport(), Qt::LeftButton, {}, at);
            QVERIFY(!opened.isEmpty());
        }
    } else {
        expected = m_workspace->path(QStringLiteral("new.txt"));
        // Brings up the explorer by its keys, as its button can only be clicked once it is
        // visible.
        QTest::keySequence(w, QKeySequence(QStringLiteral("Ctrl+Shift+E")));
        auto *explorer = w->findChild<FileExplorerWidget *>();
        QVERIFY(explorer);
        QToolButton *plus = nullptr;
        // The buttons are looked up by a general object name, so the one wanted is told apart by
        // its text.
        for (QToolButton *button : explorer->findChildren<QToolButton *>(QStringLiteral("sidePanelIconButton"))) {
            if (button->text() == QLatin1String("+"))
                plus = button;
        }
        QVERIFY(plus);
        QTRY_VERIFY(plus->isVisible());
        QTest::mouseClick(plus, Qt::LeftButton);
        auto *edit = explorer->findChild<QLineEdit *>(QStringLiteral("explorerCreateEdit"));
        QTRY_VERIFY(edit->hasFocus());
        QTest::keyClicks(edit, QStringLiteral("new.txt"));
        QTest::keyClick(edit, Qt::Key_Return);
    }
    QTRY_VERIFY_WITH_TIMEOUT(focusedFilePage() && focusedFilePage()->path() == expected, 20000);
    // And stays there once the page has loaded.
    FileEditorWidget *page = focusedFilePage();
    // Loading ends after the focus has arrived and could move it. The comparison below is by
    // pointer: the same page, not just the same path, must still have it.
    QTRY_VERIFY_WITH_TIMEOUT(!page->isReadOnly(), 20000);
    QCOMPARE(focusedFilePage(), page);
    // Sent to whatever holds the focus, as a keyboard does, and not to the page, so a misplaced
    // focus makes the next check fail.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("typed"));
    QVERIFY(page->documentText().contains(QLatin1String("typed")));
    // Opening a hit puts the cursor at the start of its line and not at the match, so the typed
    // word stands directly before "the needle line".
    if (how.startsWith(QLatin1String("hit")))
        QVERIFY2(page->documentText().contains(QLatin1String("typedthe needle line")), qPrintable(page->documentText()));
}

void TestMainWindow::statusLineShowsNamesAsText_data()
{
    QTest::addColumn<QString>("name");
    // A name is no markup: "&#8238;" must not become the override it names.
    QTest::newRow("an entity after an escaped bracket") << QStringLiteral("report&lt;&#8238;txt.sh");
    // Read as markup, the tag would vanish from the line and the rest would turn bold.
    QTest::newRow("a name that reads as a tag") << QStringLiteral("<b>bold.txt");
}

// The status line names the open file and the branch as they are spelled.
void TestMainWindow::statusLineShowsNamesAsText()
{
    QFETCH(QString, name);
    const QString path = m_workspace->path(name);
    writeFile(path, "text\n");
    m_rig.editor->openFile(path);
    auto *label = m_rig.window->findChild<QLabel *>(QStringLiteral("statusMessageLabel"));
    QVERIFY(label);
    // This shows only that the label holds the name as spelled; how it is drawn is a separate
    // matter, which the pictures below settle.
    QTRY_VERIFY_WITH_TIMEOUT(label->text().contains(name), 20000);
    // Drawn as the same text in plain form is drawn.
    const QImage shown = label->grab().toImage();
    // A label that had taken its text for markup would be drawn differently once it is forced to
    // plain text, so equal pictures show that it was plain from the start.
    label->setTextFormat(Qt::PlainText);
    QCOMPARE(shown, label->grab().toImage());
}

#include "tst_mainwindow.moc"
