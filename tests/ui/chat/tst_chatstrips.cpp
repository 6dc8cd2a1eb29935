// The strips above the composer and the page's smaller duties on a real
// application: the plan strip and its Build actions, the to-do strip, canvas
// files, the overflow menu, the debug log (also with a planted link), the
// empty pane with its chips, citations, composer prefill and commit review.

#include "core/chat/agentmodestore.h"
#include "core/app/asyncwork.h"
#include "core/chat/todostore.h"
#include "core/context/idecontextstore.h"
#include "tests/browser/browseraccess.h"
#include "tests/support/guiticker.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/chat/chatpagerig.h"
#include "ui/transcript/chattranscriptview.h"

#include <QClipboard>
#include <QComboBox>
#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QSemaphore>
#include <QThreadPool>
#include <QToolButton>

#include <thread>

using namespace ChatRig;

namespace {

// Exercises a chat page in a running application, with a temporary repository as workspace and a
// test model service answering its turns. A typical test makes a new session, seeds the stores
// keyed by its id, builds a page over it, then clicks widgets found by object name, emits signals
// or publishes events and compares what the page shows, stores or sends. The application, its
// settings, the mode store and the repository are shared by the whole run, so tests that change
// such state put it back at their end. Effects that pass through background work are awaited with
// timed checks, while the others are compared right after the call. Tests that send a prompt end
// or cancel that turn before they return.
QStringList menuTexts(QMenu *menu, QStringList *disabled = nullptr)
{
    QStringList out;
    for (QAction *action : menu->actions()) {
        if (action->isSeparator())
            continue;
        out << action->text();
        if (disabled && !action->isEnabled())
            *disabled << action->text();
    }
    return out;
}

// Finds an entry by its exact shown text, so the lookup depends on the interface language. Without
// a match it returns null, and the callers here use the result directly; with duplicate texts the
// first one wins.
QAction *menuAction(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

// Qt Test runs the private slots in the order declared, and a slot whose name ends in _data
// supplies the rows for its namesake. pictures() stands last and switches the language, so a
// failure halfway through it cannot upset the English texts the other tests compare.
class TestChatStrips final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void planStrip_data();
    void planStrip();
    void buildWhenIdleSendsThePlanPrompt();
    void buildInParallelLeavesAskOpen();
    void todoStrip_data();
    void todoStrip();
    void canvasFiles_data();
    void canvasFiles();
    void overflowMenu();
    void designToggleDoesNotWaitForTheBrowser();
    void debugLogCreatedAndWatched();
    void debugLogNotMadeThroughPlantedLink_data();
    void debugLogNotMadeThroughPlantedLink();
    void emptyStateAndChips();
    void chipPrompts_data();
    void chipPrompts();
    void citations_data();
    void citations();
    void prefillReachesOnlyTheActivePage();
    void commitReview_data();
    void commitReview();
    void pictures();

private:
    // Each call gives a new session id, so the mode, plan path and to-do list stored under it do
    // not come from an earlier test or data row.
    QString fresh(const QString &title) { return app()->agentSessions()->create(title); }
    QString menuOf(ChatPage *page, QStringList *disabled = nullptr);

    // The repository is the workspace root that relative paths resolve against. The temporary
    // folders are deleted with the fixture, after m_service, because members are destroyed in
    // reverse order of declaration.
    QTemporaryDir m_repo;
    QTemporaryDir m_upstream;
    // Lies outside the workspace and serves as the target of the links planted in
    // debugLogNotMadeThroughPlantedLink().
    QTemporaryDir m_outside;
    // Shared by the whole run. Its opened list keeps growing, so tests note the size first and
    // compare against that number plus one.
    ModelServiceTest::ModelService m_service;
};

// The order matters: the backend starts on a repository that exists, and sign-in and credits need
// the running service. A check that fails here makes Qt Test skip the test functions.
void TestChatStrips::initTestCase()
{
    QVERIFY(m_repo.isValid() && m_upstream.isValid() && m_outside.isValid());
    QVERIFY(makeRepo(m_repo.path(), m_upstream.path()));
    QVERIFY(startBackend(m_service, m_repo.path()));
    // debugLogPath() answers with a path below this root, which debugLogCreatedAndWatched() relies
    // on.
    AgentModeStore::instance()->setWorkspaceRoot(m_repo.path());
    QVERIFY(signIn());
    QVERIFY(setCredits(m_service, "pro", 100, 100, EntitlementsInfo::Ok));
}

void TestChatStrips::cleanupTestCase()
{
    app()->agentSessions()->cancelAllRunning();
}

// A failed check leaves its test function at once, before the lines that would have ended its
// turn. Cancelling here keeps such a turn from running on into the next test or data row.
void TestChatStrips::init()
{
    app()->agentSessions()->cancelAllRunning();
}

// Emits aboutToShow by hand, the signal a real opening would send, so entries prepared at that
// moment match the page's present state without a popup on screen. Texts come back joined with a
// bar, in menu order. Names are appended to the disabled list, so a caller that reuses one must
// clear it first.
QString TestChatStrips::menuOf(ChatPage *page, QStringList *disabled)
{
    auto *button = page->findChild<QToolButton *>(QStringLiteral("chatOverflowButton"));
    QMenu *menu = button->findChild<QMenu *>();
    emit menu->aboutToShow();
    return menuTexts(menu, disabled).join(QLatin1Char('|'));
}

void TestChatStrips::planStrip_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("title");
    // Only the last suffix is dropped for the title: auth-refactor.plan.md becomes
    // auth-refactor.plan.
    QTest::newRow("plan mode") << "plan" << "plans/auth-refactor.plan.md" << true << "auth-refactor.plan";
    // The strip needs both plan mode and a path; this row lacks the first and the next row the
    // second.
    QTest::newRow("agent mode, not armed") << "agent" << "plans/auth-refactor.plan.md" << false << "";
    QTest::newRow("no plan") << "plan" << "" << false << "";
    // Taking the suffix off .md leaves nothing, so the title falls back to a fixed text.
    QTest::newRow("name without base") << "plan" << "plans/.md" << true << "Plan ready";
}

void TestChatStrips::planStrip()
{
    QFETCH(QString, mode);
    QFETCH(QString, path);
    QFETCH(bool, shown);
    QFETCH(QString, title);
    const QString id = fresh("Plan strip");
    // Mode and path are stored before the page exists, so this covers how a new page sets itself
    // up from the stores and not how it follows a later change.
    AgentModeStore::instance()->setMode(id, mode);
    AgentModeStore::instance()->setLatestPlanPath(id, path);
    auto page = newPage(id);
    QVERIFY(page);
    auto *strip = page->findChild<QWidget *>(QStringLiteral("chatPlanStrip"));
    QCOMPARE(strip->isVisible(), shown);
    if (!shown)
        return;
    QCOMPARE(page->findChild<QLabel *>(QStringLiteral("chatPlanTitle"))->text(), title);
    const auto buttons = strip->findChildren<QPushButton *>();
    QStringList visible;
    // Hidden buttons are found too, so only the visible ones are collected before the comparison.
    for (QPushButton *b : buttons) {
        if (b->isVisible())
            visible << b->text();
    }
    QCOMPARE(visible, QStringList{"Build"});
    // Build is the one action on the strip itself; opening the plan and building in parallel are
    // reached through the menu, which gains these two entries when a plan is there.
    QCOMPARE(menuOf(page.get()), QStringLiteral("Design Mode|Open plan|Build in Parallel|Restore Checkpoint|Revert "
                                                 "all agent changes"));
    QSignalSpy opened(page.get(), &ChatPage::openCitationRequested);
    page->openLatestPlan();
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened.first().at(0).toString(), QDir(m_repo.path()).filePath(path));
    QCOMPARE(opened.first().at(1).toInt(), 1);
}

// One click on Build must switch the mode, hide the strip and start a turn. The page, the store
// and the busy flag are compared right after the click, while the stream to the service opens
// later and is waited for.
void TestChatStrips::buildWhenIdleSendsThePlanPrompt()
{
    const QString id = fresh("Build plan");
    AgentModeStore::instance()->setMode(id, QStringLiteral("plan"));
    AgentModeStore::instance()->setLatestPlanPath(id, QStringLiteral("plans/p.plan.md"));
    auto page = newPage(id);
    QVERIFY(page);
    // Earlier tests have opened streams on the same service, so only the growth from this number
    // tells that this click sent one prompt.
    const int streams = int(m_service.opened.size());
    QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("primaryButton")), Qt::LeftButton);
    QCOMPARE(page->currentModeId(), QStringLiteral("agent"));
    QCOMPARE(AgentModeStore::instance()->mode(id), QStringLiteral("agent"));
    QVERIFY(page->findChild<QWidget *>(QStringLiteral("chatPlanStrip"))->isHidden());
    QVERIFY(page->isBusy());
    QTRY_COMPARE_WITH_TIMEOUT(int(m_service.opened.size()), streams + 1, 10000);
    const auto *record = app()->agentSessions()->session(id);
    QVERIFY(record && !record->messages.isEmpty());
    // The prompt is the first message of a session that was new, so nothing else can stand before
    // it. Only its opening is compared, which leaves the rest of the wording free to change.
    QVERIFY(record->messages.first().content.startsWith(
        QLatin1String("The user confirmed the plan at `plans/p.plan.md`. You are now in agent mode.")));
    // Taken after the new stream has opened, the count stands for the latest stream; with the
    // active task id it ends the turn just started.
    QVERIFY(endCloudTurn(m_service, int(m_service.opened.size()), page->activeTaskId()));
}

// Starts a parallel build while a question to the user is open. The mode must change and the
// prompt must go out, yet the question has to remain the active one, not answered or dismissed by
// the build.
void TestChatStrips::buildInParallelLeavesAskOpen()
{
    const QString id = fresh("Parallel plan");
    AgentModeStore::instance()->setLatestPlanPath(id, QStringLiteral("plans/wide.plan.md"));
    auto page = newPage(id);
    QVERIFY(page);
    // The question concerns confirming a plan, the kind a build could most easily be taken to
    // answer.
    PermissionAsk ask;
    ask.id = QStringLiteral("ask-parallel");
    ask.permission = QStringLiteral("agent.plan_confirm");
    page->presentPermissionAsk(ask);
    const int streams = int(m_service.opened.size());
    // Called by name through the meta-object system, so renaming the slot still compiles and shows
    // up only when the checks below fail.
    QMetaObject::invokeMethod(page.get(), "buildLatestPlanInParallel");
    QCOMPARE(page->currentModeId(), QStringLiteral("multitask"));
    QCOMPARE(AgentModeStore::instance()->mode(id), QStringLiteral("multitask"));
    QCOMPARE(page->activeAskId(), QStringLiteral("ask-parallel"));
    QTRY_COMPARE_WITH_TIMEOUT(int(m_service.opened.size()), streams + 1, 10000);
    const QString sent = app()->agentSessions()->session(id)->messages.first().content;
    QVERIFY(sent.startsWith(QLatin1String("The user confirmed the plan at `plans/wide.plan.md` and chose Build in "
                                          "Parallel. You are now in multitask mode.\nBy clicking Build in Parallel")));
    QVERIFY(sent.endsWith(QLatin1String("\n- Do not rewrite the plan unless blocked.")));
    // Nine line breaks mean ten lines. With the start and end compared above, this notices a line
    // added or dropped in the middle without repeating the whole prompt.
    QCOMPARE(sent.count(QLatin1Char('\n')), 9);
    QVERIFY(endCloudTurn(m_service, int(m_service.opened.size()), page->activeTaskId()));
}

void TestChatStrips::todoStrip_data()
{
    QTest::addColumn<QStringList>("statuses");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QList<bool>>("done");
    // Completed and cancelled items both count as done for their row, but the title counts
    // completed ones only: of four items two are flagged done and the title still says 1/4.
    QTest::newRow("four states") << QStringList{"completed", "cancelled", "in_progress", "pending"}
                                 << "Todos · 1/4"
                                 << QStringList{"\u2713  item 0", "\u2013  item 1", "\u25CF  item 2", "\u25CB  item 3"}
                                 << QList<bool>{true, true, false, false};
    QTest::newRow("empty list hides") << QStringList{} << "" << QStringList{} << QList<bool>{};
}

void TestChatStrips::todoStrip()
{
    QFETCH(QStringList, statuses);
    QFETCH(QString, title);
    QFETCH(QStringList, rows);
    QFETCH(QList<bool>, done);
    const QString id = fresh("Todos");
    // Item texts are made from the index, so item 2 in the expected rows is the third status. The
    // list is written before the page is built, as with the plan path.
    QJsonArray items;
    for (int i = 0; i < statuses.size(); ++i)
        items.append(QJsonObject{{"id", QString::number(i)}, {"status", statuses.at(i)},
                                 {"content", QStringLiteral("item %1").arg(i)}});
    (void)TodoStore::instance()->write(id, items, false);
    auto page = newPage(id);
    QVERIFY(page);
    auto *strip = page->findChild<QWidget *>(QStringLiteral("chatTodoStrip"));
    // An empty list hides the whole strip, and the test ends there because no title or rows are
    // left to compare.
    QCOMPARE(strip->isVisible(), !rows.isEmpty());
    if (rows.isEmpty())
        return;
    QCOMPARE(page->findChild<QLabel *>(QStringLiteral("chatTodoTitle"))->text(), title);
    const auto labels = page->findChildren<QLabel *>(QStringLiteral("chatTodoItem"));
    QStringList shown;
    QList<bool> flags;
    for (QLabel *label : labels) {
        shown << label->text();
        // The done flag is a property of the label, apart from the mark in its text, so both are
        // gathered and compared in order.
        flags << label->property("done").toBool();
    }
    QCOMPARE(shown, rows);
    QCOMPARE(flags, done);
    auto *list = page->findChild<QWidget *>(QStringLiteral("chatTodoList"));
    // The rows exist while the list is folded, which is why their texts could be read above. One
    // click on the toggle unfolds it.
    QVERIFY(list->isHidden());
    QTest::mouseClick(page->findChild<QToolButton *>(QStringLiteral("chatTodoToggle")), Qt::LeftButton);
    QVERIFY(list->isVisible());
}

void TestChatStrips::canvasFiles_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("opened");
    // The ending is matched without regard to case, and the path keeps its own spelling when it is
    // passed on.
    QTest::newRow("mixed case canvas") << "ui/App.Canvas.TSX" << "ui/App.Canvas.TSX";
    QTest::newRow("absolute canvas") << "/tmp/x.canvas.tsx" << "/tmp/x.canvas.tsx";
    // A .tsx file without the canvas part is left alone, and the empty second column stands for
    // that.
    QTest::newRow("plain tsx") << "ui/App.tsx" << "";
}

// A canvas path must lead to an open request, a file-applied signal and one summary row in the
// transcript. A path of another kind must cause none of them, which the early branch checks.
void TestChatStrips::canvasFiles()
{
    QFETCH(QString, path);
    QFETCH(QString, opened);
    auto page = newPage(fresh("Canvas"));
    QVERIFY(page);
    QSignalSpy open(page.get(), &ChatPage::openCitationRequested);
    QSignalSpy applied(page.get(), &ChatPage::fileAppliedRequested);
    page->maybeOpenCanvasFile(path);
    auto *view = page->findChild<ChatTranscriptView *>();
    if (opened.isEmpty()) {
        QVERIFY(open.isEmpty() && applied.isEmpty());
        QCOMPARE(view->itemCount(), 0);
        return;
    }
    // QDir::filePath() returns an absolute path unchanged, so one expression serves both rows:
    // ui/App.Canvas.TSX gets the repository in front, while /tmp/x.canvas.tsx stays as it is.
    const QString expected = QDir(m_repo.path()).filePath(opened);
    QCOMPARE(open.size(), 1);
    QCOMPARE(open.first().at(0).toString(), expected);
    QCOMPARE(applied.first().at(0).toString(), expected);
    // Summary rows keep their text as escaped markup.
    QCOMPARE(view->textAt(view->itemCount() - 1),
             QStringLiteral("<span class=\"sum\">%1</span>")
                 .arg(QStringLiteral("Canvas ready · %1 — opened as visual panel beside the editor")
                          .arg(QFileInfo(expected).fileName())
                          .toHtmlEscaped()));
}

// Follows one page through idle, busy and cancelled, reading the menu in each state, then switches
// Design Mode from the menu and back.
void TestChatStrips::overflowMenu()
{
    const QString id = fresh("Overflow");
    auto page = newPage(id);
    QVERIFY(page);
    QStringList disabled;
    // Without a plan path the two plan entries are absent. The restore entries are listed but
    // disabled, as nothing has been changed yet in this session.
    QCOMPARE(menuOf(page.get(), &disabled), QStringLiteral("Design Mode|Restore Checkpoint|Revert all agent changes"));
    QCOMPARE(disabled, (QStringList{"Restore Checkpoint", "Revert all agent changes"}));
    // A busy page offers no Continue and keeps both restore entries off.
    const QString taskId = sendCloudPrompt(m_service, page.get(), QStringLiteral("go"));
    QVERIFY(!taskId.isEmpty());
    // menuOf() appends to the list, so without this the two names from the idle state would be
    // counted again and the size would be four.
    disabled.clear();
    QCOMPARE(menuOf(page.get(), &disabled), QStringLiteral("Design Mode|Restore Checkpoint|Revert all agent changes"));
    QCOMPARE(disabled.size(), 2);
    page->cancelActive();
    // Cancelling finishes in the background, and the offer to resume is awaited on its own because
    // being idle does not yet prove that it has been made.
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(page->resumeOffered(), 10000);
    QVERIFY(menuOf(page.get()).contains(QLatin1String("Continue")));
    // Design Mode goes through the toolbar button when there is one.
    auto *button = page->findChild<QToolButton *>(QStringLiteral("chatOverflowButton"));
    QMenu *menu = button->findChild<QMenu *>();
    const bool before = AgentModeStore::instance()->designMode();
    menuAction(menu, QStringLiteral("Design Mode"))->trigger();
    QCOMPARE(AgentModeStore::instance()->designMode(), !before);
    // Store and toolbar button must agree after the menu action, or the button would show the
    // opposite of the mode in force.
    QCOMPARE(page->findChild<QToolButton *>(QStringLiteral("chatDesignButton"))->isChecked(), !before);
    // The menu is brought up to date again and the entry looked up anew, so no action pointer is
    // kept across a refresh. The second trigger restores the mode, which is not tied to a session.
    emit menu->aboutToShow();
    menuAction(menu, QStringLiteral("Design Mode"))->trigger();
    QCOMPARE(AgentModeStore::instance()->designMode(), before);
}

// Clicks the design button while the browser's thread is blocked. The mode store has to change at
// once and the event loop has to keep running; the browser itself takes over the new mode after
// its thread is let go.
void TestChatStrips::designToggleDoesNotWaitForTheBrowser()
{
    const QString id = fresh("Design busy");
    auto page = newPage(id);
    QVERIFY(page);
    auto *design = page->findChild<QToolButton *>(QStringLiteral("chatDesignButton"));
    QVERIFY(design);
    // Read from the browser, but compared with the mode store further down, so the test counts on
    // the two agreeing at the start.
    const bool before = BrowserAutomation::instance()->designMode();
    // The browser's thread is held for seconds, as by a page whose dialog
    // nobody answers.
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    // The first semaphore reports that the browser's thread is really occupied, and the second
    // lets it go. Both are captured by reference, so they must outlive the holder thread.
    QSemaphore busy;
    QSemaphore release;
    std::thread holder([d, &busy, &release] {
        d->blocking([&busy, &release] {
            // The wait is limited to 12 seconds, so the browser's thread comes free by itself even
            // if nobody releases it.
            busy.release();
            (void)release.tryAcquire(1, 12000);
        });
    });
    // Without this wait the click could arrive before the thread is held and prove nothing. The
    // ticker is created afterwards, so the time spent here does not count as a gap.
    busy.acquire();
    const GuiTicker ticker;
    QTest::mouseClick(design, Qt::LeftButton);
    QCOMPARE(AgentModeStore::instance()->designMode(), !before);
    // Ten ticks while the thread is still held show that the event loop is running and did not
    // merely return from the click.
    QTRY_VERIFY_WITH_TIMEOUT(ticker.ticks() >= 10, 10000);
    // Read before the release, so it covers only the time the browser was held. A click that
    // waited for the browser would stall for up to the 12000 ms of the hold, far above the 2000 ms
    // allowed below.
    const qint64 gap = ticker.longestGapMs();
    release.release();
    holder.join();
    QVERIFY2(gap < 2000, qPrintable(QString::number(gap)));
    // Applied once the thread is free, before anything asked after it.
    QCOMPARE(BrowserAutomation::instance()->designMode(), !before);
    // The second click puts the mode back, this time with the browser free to answer.
    QTest::mouseClick(design, Qt::LeftButton);
    QCOMPARE(BrowserAutomation::instance()->designMode(), before);
}

// Follows the log through its life: created and watched on entering debug mode, deleted and
// written again, opened in the editor, and let go on leaving the mode.
void TestChatStrips::debugLogCreatedAndWatched()
{
    const QString id = fresh("Debug run");
    auto page = newPage(id);
    QVERIFY(page);
    const QString log = AgentModeStore::instance()->debugLogPath(id);
    QVERIFY(log.startsWith(m_repo.path()));
    QVERIFY(!QFileInfo::exists(log));
    auto *combo = page->findChild<QComboBox *>(QStringLiteral("chatModeCombo"));
    // The entry is chosen by its data and not by its position or label, so reordering or
    // translating the modes does not matter.
    combo->setCurrentIndex(combo->findData(QStringLiteral("debug")));
    auto *strip = page->findChild<QWidget *>(QStringLiteral("chatDebugStrip"));
    QVERIFY(strip->isVisible());
    QCOMPARE(page->findChild<QLabel *>(QStringLiteral("chatDebugTitle"))->toolTip(), log);
    // The strip appears at once, but the file is made in the background. A watched path is the
    // sign that the file is there, so it is read only after this wait.
    QTRY_COMPARE_WITH_TIMEOUT(page->watchedDebugLogPath(), log, 10000);
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("# Vorlex debug session log\n"));
    file.close();
    auto *watcher = page->findChild<QFileSystemWatcher *>();
    QVERIFY(watcher->files().contains(log));
    // Deleted and made again: watched again after the next refresh.
    QVERIFY(QFile::remove(log));
    // QFileSystemWatcher stops watching a file once it has been removed and does not take it up
    // again when the name returns, so the page has to add it anew.
    QTRY_VERIFY_WITH_TIMEOUT(!watcher->files().contains(log), 10000);
    writeFile(log, "# again\n");
    QMetaObject::invokeMethod(page.get(), "refreshDebugLogTail");
    QVERIFY(watcher->files().contains(log));
    // Open log asks the editor for the file.
    QSignalSpy opened(page.get(), &ChatPage::openCitationRequested);
    QMetaObject::invokeMethod(page.get(), "openDebugLog");
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 10000);
    QCOMPARE(opened.first().at(0).toString(), log);
    // Back to Agent: hidden, steps cleared, no longer watched.
    combo->setCurrentIndex(combo->findData(QStringLiteral("agent")));
    QVERIFY(strip->isHidden());
    QVERIFY(page->findChild<QLabel *>(QStringLiteral("chatDebugSteps"))->text().isEmpty());
    QVERIFY(!watcher->files().contains(log));
    QVERIFY(page->watchedDebugLogPath().isEmpty());
    // Removes the folder so that later tests find the repository without it.
    QDir(QDir(m_repo.path()).filePath(".vorlex")).removeRecursively();
}

void TestChatStrips::debugLogNotMadeThroughPlantedLink_data()
{
    QTest::addColumn<QString>("link");
    // The link can sit at either level of the log's folder: the first row replaces the top folder,
    // the second only the one inside it.
    QTest::newRow(".vorlex leads out") << ".vorlex";
    QTest::newRow(".vorlex/debug leads out") << ".vorlex/debug";
}

// With a link in the log's path that leads out of the workspace, debug mode must still show its
// strip but create nothing behind the link and watch no file.
void TestChatStrips::debugLogNotMadeThroughPlantedLink()
{
    QFETCH(QString, link);
    const QDir root(m_repo.path());
    // A leftover of this name may be a real folder or a link. The recursive removal deals with the
    // folder, and the plain removal on the next line with a link.
    QDir(root.filePath(".vorlex")).removeRecursively();
    QFile::remove(root.filePath(".vorlex"));
    // Emptied and made again, so anything found in it at the end was put there during this row.
    QDir(m_outside.path()).removeRecursively();
    QVERIFY(QDir().mkpath(m_outside.path()));
    // For .vorlex/debug the parent .vorlex must be a real folder before the link can be placed in
    // it; for .vorlex the parent is the repository itself.
    if (link != QLatin1String(".vorlex"))
        QVERIFY(root.mkpath(QFileInfo(link).path()));
    QVERIFY(QFile::link(m_outside.path(), root.filePath(link)));
    const QString id = fresh("Planted");
    auto page = newPage(id);
    QVERIFY(page);
    auto *combo = page->findChild<QComboBox *>(QStringLiteral("chatModeCombo"));
    combo->setCurrentIndex(combo->findData(QStringLiteral("debug")));
    QVERIFY(page->findChild<QWidget *>(QStringLiteral("chatDebugStrip"))->isVisible());
    // Open log waits for the same backend work, so its answer marks the end.
    QSignalSpy opened(page.get(), &ChatPage::openCitationRequested);
    QMetaObject::invokeMethod(page.get(), "openDebugLog");
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 10000);
    // Gives calls still queued for the page a chance to run, since the checks that follow expect
    // that nothing happened and would pass too early.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    // Hidden entries are listed as well, because a name that starts with a dot would otherwise go
    // unnoticed.
    QCOMPARE(QDir(m_outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList{});
    QVERIFY(page->watchedDebugLogPath().isEmpty());
    combo->setCurrentIndex(combo->findData(QStringLiteral("agent")));
    // The link goes first, so the recursive removal below works on the repository's own folder and
    // does not pass through the link into the outside one.
    QFile::remove(root.filePath(link));
    QDir(root.filePath(".vorlex")).removeRecursively();
}

// A session without messages shows the pane and its chips in place of the transcript. The test
// hides them by preference, brings them back, and then adds a first row, which has to swap the two
// views.
void TestChatStrips::emptyStateAndChips()
{
    auto page = newPage(fresh("Empty"));
    QVERIFY(page);
    auto *pane = page->findChild<QWidget *>(QStringLiteral("chatEmptyPane"));
    auto *chips = page->findChild<QWidget *>(QStringLiteral("chatEmptyChips"));
    auto *view = page->findChild<ChatTranscriptView *>();
    // Checked once it settles: in a run of fifteen at once the transcript
    // was still shown when the page came back.
    QTRY_VERIFY_WITH_TIMEOUT(pane->isVisible() && chips->isVisible() && !view->isVisible(), 10000);
    const auto buttons = chips->findChildren<QPushButton *>(QStringLiteral("chatEmptyChip"));
    QCOMPARE(buttons.size(), 3);
    QCOMPARE(buttons.at(0)->text(), QStringLiteral("Explain this folder"));
    // A chip fills the composer and sends nothing.
    QTest::mouseClick(buttons.at(1), Qt::LeftButton);
    // The chip's label is short; the full prompt is kept in a property, and that text is what
    // reaches the composer.
    QCOMPARE(prompt(page.get())->toPlainText(), buttons.at(1)->property("prompt").toString());
    QVERIFY(!page->isBusy());
    // Tips off: neither pane nor chips.
    app()->settings()->setPreference(QStringLiteral("show_empty_state_tips"), false);
    QVERIFY(!pane->isVisible());
    QVERIFY(!chips->isVisible());
    // An invalid QVariant takes the stored value away, and the tips show again, on the open page
    // and for later tests.
    app()->settings()->setPreference(QStringLiteral("show_empty_state_tips"), QVariant());
    QVERIFY(pane->isVisible());
    // The first row swaps pane and transcript.
    page->appendLine(QStringLiteral("hello"));
    QVERIFY(!pane->isVisible());
    QVERIFY(view->isVisible());
}

void TestChatStrips::chipPrompts_data()
{
    QTest::addColumn<QString>("focused");
    QTest::addColumn<QStringList>("prompts");
    // The repository has a generated folder name, so the expected prompts are put together at run
    // time from its last path component.
    const QString where = QFileInfo(m_repo.path()).fileName();
    // A file below the workspace is named by its relative path, src/cart.ts, so the prompt does
    // not carry the full path.
    QTest::newRow("focused file in the workspace")
        << QDir(m_repo.path()).filePath("src/cart.ts")
        << QStringList{QStringLiteral("Explain the structure of %1, focusing on src/cart.ts and what I should know "
                                      "before editing it.")
                           .arg(where),
                       QStringLiteral("Scan %1 for likely bugs near src/cart.ts and propose fixes.").arg(where),
                       QStringLiteral("Add tests for the most important untested behavior around src/cart.ts in %1.")
                           .arg(where)};
    // No relative path makes sense for a file elsewhere, so of /elsewhere/deep/cart.ts only
    // cart.ts is used.
    QTest::newRow("focused file outside gives its name")
        << QStringLiteral("/elsewhere/deep/cart.ts")
        << QStringList{QStringLiteral("Explain the structure of %1, focusing on cart.ts and what I should know before "
                                      "editing it.")
                           .arg(where),
                       QStringLiteral("Scan %1 for likely bugs near cart.ts and propose fixes.").arg(where),
                       QStringLiteral("Add tests for the most important untested behavior around cart.ts in %1.")
                           .arg(where)};
    QTest::newRow("no focused file")
        << QString()
        << QStringList{QStringLiteral("Explain the structure of %1 and what I should know before editing.").arg(where),
                       QStringLiteral("Scan %1 for likely bugs and propose fixes.").arg(where),
                       QStringLiteral("Add tests for the most important untested behavior in %1.").arg(where)};
}

void TestChatStrips::chipPrompts()
{
    QFETCH(QString, focused);
    QFETCH(QStringList, prompts);
    // Set before the page is built, because the chips' prompts are read straight after that.
    IdeContextStore::instance()->setCurrentFile(focused, 1);
    auto page = newPage(fresh("Chips"));
    QVERIFY(page);
    QStringList shown;
    for (QPushButton *chip : page->findChildren<QPushButton *>(QStringLiteral("chatEmptyChip")))
        shown << chip->property("prompt").toString();
    // Lists are compared element by element, so the order of the chips is checked along with their
    // wording.
    QCOMPARE(shown, prompts);
    // The focused file belongs to the whole application, so it is cleared before the next row or
    // test.
    IdeContextStore::instance()->setCurrentFile(QString(), 0);
}

// An empty path marks a row in which no open request may come, and an empty clipboard column one
// in which the clipboard must stay untouched.
void TestChatStrips::citations_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("clipboard");
    const QString root = m_repo.path();
    // Lines count from 1, so 0 is raised to 1. Text that is no number gives 1 as well.
    QTest::newRow("file link line 0") << "vorlex://file?path=src/a.cpp&line=0" << root + "/src/a.cpp" << 1 << "";
    QTest::newRow("file link line 42") << "vorlex://file?path=src/a.cpp&line=42" << root + "/src/a.cpp" << 42 << "";
    QTest::newRow("file link line abc") << "vorlex://file?path=src/a.cpp&line=abc" << root + "/src/a.cpp" << 1 << "";
    QTest::newRow("file link line too big")
        << "vorlex://file?path=src/a.cpp&line=99999999999" << root + "/src/a.cpp" << 1 << "";
    // Percent codes are decoded before the path is joined to the root: %2F gives the slash and %20
    // the space.
    QTest::newRow("encoded path") << "vorlex://file?path=src%2Fmy%20file.cpp&line=3" << root + "/src/my file.cpp" << 3
                                  << "";
    QTest::newRow("empty path") << "vorlex://file?line=3" << "" << 0 << "";
    QTest::newRow("copy") << "vorlex://copy?text=hello%20world" << "" << 0 << "hello world";
    QTest::newRow("other vorlex host") << "vorlex://settings?x=1" << "" << 0 << "";
    QTest::newRow("file url") << QUrl::fromLocalFile("/tmp/x.cpp").toString() << "/tmp/x.cpp" << 1 << "";
    // Parsed as a URL, C: is a scheme, and QUrl turns schemes into lower case. This is why the
    // path comes back with a small drive letter.
    QTest::newRow("drive letter") << "C:/src/a.cpp" << "c:/src/a.cpp" << 1 << "";
    QTest::newRow("bare relative path") << "src/b.cpp" << root + "/src/b.cpp" << 1 << "";
    QTest::newRow("web link") << "https://example.com/a.cpp" << "" << 0 << "";
}

// Emits the transcript's link signal directly, so the page's handling is tested without having to
// render and hit a link.
void TestChatStrips::citations()
{
    QFETCH(QString, url);
    QFETCH(QString, path);
    QFETCH(int, line);
    QFETCH(QString, clipboard);
    auto page = newPage(fresh("Citations"));
    QVERIFY(page);
    // A known text makes an untouched clipboard recognisable, whatever it held before.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QSignalSpy opened(page.get(), &ChatPage::openCitationRequested);
    emit page->findChild<ChatTranscriptView *>()->citationClicked(QUrl(url));
    if (path.isEmpty()) {
        // To show that no request comes, background work is first allowed to finish and the events
        // it posted are delivered. Checking straight away would pass even if a request were still
        // on its way.
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        QCoreApplication::sendPostedEvents();
        QVERIFY(opened.isEmpty());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 10000);
        QCOMPARE(opened.first().at(0).toString(), path);
        QCOMPARE(opened.first().at(1).toInt(), line);
    }
    QCOMPARE(QGuiApplication::clipboard()->text(), clipboard.isEmpty() ? QStringLiteral("before") : clipboard);
}

// Two pages listen for the same event, and only the one whose session is active may take the text.
// The other must keep its draft and stay idle.
void TestChatStrips::prefillReachesOnlyTheActivePage()
{
    const QString active = fresh("Active");
    const QString other = fresh("Other");
    auto activePage = newPage(active);
    auto otherPage = newPage(other);
    QVERIFY(activePage && otherPage);
    QTest::keyClicks(prompt(otherPage.get()), QStringLiteral("my own draft"));
    // Being active and being viewed are separate: the active session receives the prefill even
    // though the next step leaves no session viewed.
    app()->agentSessions()->setActiveId(active);
    // The editor that publishes it is the current tab: no chat is on screen.
    app()->agentSessions()->setViewingId(QString());
    // Counted before the event is published, so exactly one new stream shows that a single page
    // sent the text.
    const int streams = int(m_service.opened.size());
    publish("composer.prefill", QString(), {{"text", "Explain this selection"}, {"auto_send", true}});
    QCOMPARE(prompt(otherPage.get())->toPlainText(), QStringLiteral("my own draft"));
    QTRY_VERIFY_WITH_TIMEOUT(activePage->isBusy(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(int(m_service.opened.size()), streams + 1, 10000);
    QVERIFY(!otherPage->isBusy());
    QCOMPARE(app()->agentSessions()->session(active)->messages.first().content,
             QStringLiteral("Explain this selection"));
    // Without auto_send the text only waits in the composer; an empty text is ignored.
    publish("composer.prefill", QString(), {{"text", ""}});
    QVERIFY(prompt(activePage.get())->toPlainText().isEmpty());
    QVERIFY(endCloudTurn(m_service, int(m_service.opened.size()), activePage->activeTaskId()));
    // The first turn has to be over, or the last check could not tell its busy state from one
    // caused by the new text.
    QTRY_VERIFY_WITH_TIMEOUT(!activePage->isBusy(), 10000);
    publish("composer.prefill", QString(), {{"text", "Just fill"}});
    QCOMPARE(prompt(activePage.get())->toPlainText(), QStringLiteral("Just fill"));
    QVERIFY(!activePage->isBusy());
}

// A review is queued only if the preference is on and the committing page's chat is the one on
// screen. The first and last rows each lack one of these conditions.
void TestChatStrips::commitReview_data()
{
    QTest::addColumn<bool>("review");
    QTest::addColumn<bool>("viewing");
    QTest::addColumn<QString>("approach");
    QTest::addColumn<QString>("queued");
    QTest::newRow("defaults queue nothing") << false << true << "" << "";
    // With no approach stored the prompt says quick, with untracked files included and submodules
    // left out.
    QTest::newRow("review on with defaults")
        << true << true << ""
        << "Review the latest git commit. Approach: quick. Include untracked: yes. Include submodules: no.";
    QTest::newRow("thorough") << true << true << "thorough"
                              << "Review the latest git commit. Approach: thorough. Include untracked: yes. Include "
                                 "submodules: no.";
    QTest::newRow("another chat on screen") << true << false << "" << "";
}

// Publishes a finished commit while a turn is running and reads the page's queue right afterwards.
void TestChatStrips::commitReview()
{
    QFETCH(bool, review);
    QFETCH(bool, viewing);
    QFETCH(QString, approach);
    QFETCH(QString, queued);
    const QString id = fresh("Commit");
    auto page = newPage(id);
    QVERIFY(page);
    // A running turn keeps the review in the queue.
    const QString taskId = sendCloudPrompt(m_service, page.get(), QStringLiteral("busy"));
    QVERIFY(!taskId.isEmpty());
    app()->settings()->setPreference(QStringLiteral("start_agent_review_on_commit"), review);
    // Left unset when empty, so that the row covers the default and not a stored empty value.
    if (!approach.isEmpty())
        app()->settings()->setPreference(QStringLiteral("review_approach"), approach);
    app()->agentSessions()->setViewingId(viewing ? id : QStringLiteral("someone-else"));
    publish("git.commit_completed", QString(), {});
    QCOMPARE(page->queuedPrompts(), queued.isEmpty() ? QStringList{} : QStringList{queued});
    // Preferences are shared by the application, so both are cleared before the next row;
    // otherwise thorough would carry over into a row that expects the default.
    for (const char *pref : {"start_agent_review_on_commit", "review_approach"})
        app()->settings()->setPreference(QLatin1String(pref), QVariant());
    app()->agentSessions()->setViewingId(QString());
    page->cancelActive();
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
}

// Saves pictures of both page states, first in English and then in a right-to-left language. Plan
// mode, a plan path and a to-do list together bring up both strips in one picture.
void TestChatStrips::pictures()
{
    const QString id = fresh("Pictures");
    AgentModeStore::instance()->setMode(id, QStringLiteral("plan"));
    AgentModeStore::instance()->setLatestPlanPath(id, QStringLiteral("plans/auth-refactor.plan.md"));
    QJsonArray items;
    const QStringList statuses{"completed", "in_progress", "pending"};
    const QStringList texts{"Read the session code", "Move tokens to the keychain", "Write the migration"};
    for (int i = 0; i < 3; ++i)
        items.append(QJsonObject{{"id", QString::number(i)}, {"status", statuses.at(i)}, {"content", texts.at(i)}});
    (void)TodoStore::instance()->write(id, items, false);
    auto page = newPage(id, 720);
    QVERIFY(page);
    // The list starts folded, so it is opened to have its rows in the picture. The event round
    // after it lets the layout settle before saving.
    QTest::mouseClick(page->findChild<QToolButton *>(QStringLiteral("chatTodoToggle")), Qt::LeftButton);
    QCoreApplication::processEvents();
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("plan-and-todo-strips")));
    auto empty = newPage(fresh("Empty pictures"), 720);
    QVERIFY(TestShots::save(empty.get(), QStringLiteral("chat"), QStringLiteral("empty-with-chips")));

    app()->settings()->setLanguage(QStringLiteral("fa_IR"));
    // The change of direction arrives after the language is set, so the pages are translated and
    // saved only once it has taken effect.
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::layoutDirection(), Qt::RightToLeft, 10000);
    page->retranslateUi();
    empty->retranslateUi();
    QCoreApplication::processEvents();
    // Only a difference from the English text is asked for, so the translation may be reworded
    // freely. One completed item out of three gives the English 1/3.
    QVERIFY(page->findChild<QLabel *>(QStringLiteral("chatTodoTitle"))->text() != QStringLiteral("Todos · 1/3"));
    QVERIFY(empty->findChild<QPushButton *>(QStringLiteral("chatEmptyChip"))->text()
            != QStringLiteral("Explain this folder"));
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("plan-and-todo-strips-rtl")));
    QVERIFY(TestShots::save(empty.get(), QStringLiteral("chat"), QStringLiteral("empty-with-chips-rtl")));
    // Goes back to English and waits for the direction to follow, as both apply to the whole
    // application.
    app()->settings()->setLanguage(QStringLiteral("en"));
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::layoutDirection(), Qt::LeftToRight, 10000);
}

// Supplies the program's entry point, with the application class the tests run in. The include
// after it is needed because a class with Q_OBJECT is defined in a source file and not in a
// header.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestChatStrips)
#include "tst_chatstrips.moc"
