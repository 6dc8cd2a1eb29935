// The follow-up queue of the chat page: prompts sent while a turn runs wait
// as rows above the composer, are sent now, edited or removed, and one goes
// after each completed turn. Turns run against the stand-in model service.

#include "core/chat/conversationstore.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/chat/chatpagerig.h"
#include "core/workspace/agentchangereview.h"
#include "ui/transcript/chattranscriptview.h"

#include <QScopeGuard>
#include <QElapsedTimer>
#include <QLabel>
#include <QToolButton>

using namespace ChatRig;

namespace {

// Collects the rows still held by the list's layout and sorts them by their queueIndex property,
// so position i here stands for the prompt at index i of queuedPrompts(). Callers fetch the list
// again after each change instead of keeping row pointers, since a rebuild may put other widgets
// in place of the old ones.
QList<QWidget *> queueRows(ChatPage *page)
{
    // Rows of an earlier rebuild wait for their deletion outside the layout.
    QLayout *layout = page->findChild<QWidget *>(QStringLiteral("chatQueueList"))->layout();
    QList<QWidget *> rows;
    for (QWidget *w : page->findChildren<QWidget *>(QStringLiteral("chatQueueItem"))) {
        // QLayout::indexOf() gives -1 for a widget the layout doesn't hold, which drops rows that
        // were taken out but are still children of the page. Without this test the size checks
        // could count a removed row.
        if (layout->indexOf(w) >= 0)
            rows << w;
    }
    // findChildren() follows the object tree, whose order says nothing about the order on screen,
    // so the rows are put in queue order by their own index.
    std::sort(rows.begin(), rows.end(),
              [](QWidget *a, QWidget *b) { return a->property("queueIndex").toInt() < b->property("queueIndex").toInt(); });
    return rows;
}

// Finds one of a row's buttons by its tooltip, because the buttons share one object name. The
// match is on the text as shown: a test that runs in another language has to pass the translated
// tooltip. Hidden buttons are found too, so a test that cares whether the button can be seen
// checks that itself. Gives null when no tooltip matches.
QToolButton *rowAction(QWidget *row, const QString &tip)
{
    for (auto *button : row->findChildren<QToolButton *>(QStringLiteral("chatQueueItemAction"))) {
        if (button->toolTip() == tip)
            return button;
    }
    return nullptr;
}

// Queues a prompt on a busy page by typing it and pressing Return.
void queue(ChatPage *page, const QString &text)
{
    // Goes through the composer rather than enqueueFollowUp(), so what the composer adds is
    // covered as well: attached files are put in front of the words, and the preference for
    // messages sent during a turn decides where the prompt lands.
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    prompt->setFocus();
    QTest::keyClicks(prompt, text);
    QTest::keyClick(prompt, Qt::Key_Return);
}

} // namespace

// Qt Test runs each slot once, or once per row of its _data slot, with init() before and cleanup()
// after every run. The application, the rig and the workspace are shared by all runs; the page and
// the conversation are new for each. A test that changes a shared setting must therefore have it
// put back, by cleanup() or by a guard of its own.
class TestChatQueue final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void queuedWhileBusyGoesAfterTheTurn();
    void stoppedTurnHandsOverToTheHead_data();
    void stoppedTurnHandsOverToTheHead();
    void sendNowWhileIdleStartsAtOnce();
    void failedStartKeepsThePrompt();
    void editKeepsTheComposedContext();
    void editingKeys_data();
    void editingKeys();
    void removingAboveTheEditKeepsIt();
    void actionsShowOnHover();
    void blankPromptsAreNotQueued();
    void twentyQueuedEachReachableAndRemovable_data();
    void twentyQueuedEachReachableAndRemovable();
    void pictures();
    void longPromptsShowWhole_data();
    void longPromptsShowWhole();
    void keyboardAloneReachesEachQueuedPrompt();
    void editOutlivesTheQueueMoving_data();
    void editOutlivesTheQueueMoving();
    void removedFromTheKeysTheFocusStaysInTheQueue_data();
    void removedFromTheKeysTheFocusStaysInTheQueue();

private:
    // Sends a prompt and returns the id of its task, or an empty string when no task started or
    // the page isn't busy. Callers check for the empty string first: on an idle page the prompts
    // that follow would start turns instead of waiting.
    QString startBusy(ChatPage *page, const QString &text);

    // Declared before the rig, so it is destroyed after it: the directory holding the workspace
    // outlives the object that works in it.
    QTemporaryDir m_dir;
    Rig m_rig;
    // Id of the conversation init() made for the current run.
    QString m_conversation;
};

void TestChatQueue::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The path is resolved before "/ws" is added because canonicalFilePath() returns an empty
    // string for a path that doesn't exist yet. Resolving it removes symbolic links, which some
    // platforms have in their temporary directory, so paths built from the root keep one spelling.
    const QString root = QFileInfo(m_dir.path()).canonicalFilePath() + QStringLiteral("/ws");
    QVERIFY(QDir().mkpath(root));
    // A failed QVERIFY returns from the function, so the rig isn't started on a half-made
    // workspace. The repository gets no commit, and notes.md, written next, stays untracked.
    QVERIFY(git(root, {"init", "-q", "-b", "main"}));
    writeFile(root + QStringLiteral("/notes.md"), "notes\n");
    m_rig.start(root);
}

void TestChatQueue::cleanupTestCase()
{
    m_rig.stop();
}

// A new conversation per run keeps the runs apart: the count of stored user messages in
// queuedWhileBusyGoesAfterTheTurn() starts from zero, and no task bound by an earlier run is in
// the way.
void TestChatQueue::init()
{
    m_conversation = app()->agentSessions()->create(QStringLiteral("Queue"));
    QVERIFY(!m_conversation.isEmpty());
}

// Qt Test calls this after a failed run too, when the test returned early and left its turn
// running, its preferences set or the session signed out. Each of the three is dealt with here, so
// that one failure doesn't spread to the runs after it.
void TestChatQueue::cleanup()
{
    app()->agentSessions()->cancelAllRunning();
    for (const char *id : {"queue_message_default_behavior", "queue_manual_send_behavior"})
        app()->settings()->setPreference(QLatin1String(id), QVariant());
    // failedStartKeepsThePrompt() signs out and may fail before it signs in again; the later tests
    // need a session to start their turns.
    if (!app()->sessionManager()->isLoggedIn())
        m_rig.signIn();
}

QString TestChatQueue::startBusy(ChatPage *page, const QString &text)
{
    // Both conditions matter: a task id alone would also come back for a turn that had already
    // ended, and then the page would no longer queue.
    const QString task = m_rig.send(page, text);
    if (task.isEmpty() || !page->isBusy())
        return {};
    return task;
}

void TestChatQueue::queuedWhileBusyGoesAfterTheTurn()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    // The number the next stream will get, read before the prompt is sent. After 4 streams the
    // first turn is stream 5 and the one that follows it stream 6. Read after the send, the count
    // might already include the new stream and be one too high.
    const int stream = m_rig.streams() + 1;
    const QString first = startBusy(page.get(), QStringLiteral("first job"));
    QVERIFY(!first.isEmpty());
    queue(page.get(), QStringLiteral("second job"));
    queue(page.get(), QStringLiteral("third job"));
    QCOMPARE(page->queuedPrompts(), (QStringList{QStringLiteral("second job"), QStringLiteral("third job")}));
    auto *strip = page->findChild<QWidget *>(QStringLiteral("chatQueueStrip"));
    QVERIFY(!strip->isHidden());
    QList<QWidget *> rows = queueRows(page.get());
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(0)->findChild<QLabel *>(QStringLiteral("chatQueueItemText"))->text(), QStringLiteral("second job"));
    QCOMPARE(rows.at(0)->findChild<QLabel *>(QStringLiteral("chatQueueItemIndicator"))->text(), QStringLiteral("\u25CB"));
    QVERIFY(page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"))->toPlainText().isEmpty());

    // One prompt leaves the queue per completed turn.
    m_rig.endTurn(stream, first);
    // Being busy isn't enough, since the page is still busy with the first turn until it closes.
    // The changed task id shows that another turn has taken over.
    QTRY_VERIFY_WITH_TIMEOUT(page->isBusy() && page->activeTaskId() != first, 10000);
    const QString second = page->activeTaskId();
    QCOMPARE(m_rig.promptOf(second), QStringLiteral("second job"));
    QCOMPARE(page->queuedPrompts(), QStringList{QStringLiteral("third job")});
    QCOMPARE(queueRows(page.get()).size(), 1);
    // The page can be busy before its request has reached the model service, so the stream is
    // awaited before endTurn() is asked to finish it.
    QVERIFY(m_rig.waitForStream(stream + 1));
    m_rig.endTurn(stream + 1, second);
    QTRY_VERIFY_WITH_TIMEOUT(page->isBusy() && page->activeTaskId() != second, 10000);
    QCOMPARE(m_rig.promptOf(page->activeTaskId()), QStringLiteral("third job"));
    QVERIFY(page->queuedPrompts().isEmpty());
    // The queue itself is already empty; the strip follows with the refresh of the rows, which may
    // come a little later, so its hiding is polled.
    QTRY_VERIFY_WITH_TIMEOUT(strip->isHidden(), 10000);
    // The stored conversation holds the queued prompts as user messages.
    int users = 0;
    // Each comparison adds 0 or 1, so answers and other roles don't count. The three are the first
    // prompt, which was sent directly, and the two that went through the queue: a queued prompt
    // must be stored once, neither lost nor doubled.
    for (const ChatHistoryMessage &m : app()->agentSessions()->store().messages(m_conversation))
        users += m.role == QLatin1String("user");
    QCOMPARE(users, 3);
}

void TestChatQueue::stoppedTurnHandsOverToTheHead_data()
{
    // "button" means a click on the row's action. The other values are themselves the value given
    // to queue_message_default_behavior, so a new preference value can be covered by adding a row.
    QTest::addColumn<QString>("how");
    QTest::newRow("Send now on the third row") << "button";
    // The user chose that a new message interrupts the running turn.
    QTest::newRow("interrupt preference") << "interrupt";
    QTest::newRow("send_now preference") << "send_now";
}

// The stopped turn closes long after 400 ms: the queue must still go on.
void TestChatQueue::stoppedTurnHandsOverToTheHead()
{
    QFETCH(QString, how);
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    const QString running = startBusy(page.get(), QStringLiteral("long job"));
    QVERIFY(!running.isEmpty());
    queue(page.get(), QStringLiteral("one"));
    queue(page.get(), QStringLiteral("two"));
    queue(page.get(), QStringLiteral("three"));
    AgentSessionService *sessions = app()->agentSessions();
    // The stop request reaches no task, so the running turn goes on for now.
    sessions->bindTask(m_conversation, QStringLiteral("slow-to-stop"));
    // The page still follows the real task, while the conversation now names an id that belongs to
    // none. That gap is what keeps the turn alive after it was asked to stop, until the end of
    // this test closes it by hand.
    if (how == QLatin1String("button")) {
        QList<QWidget *> rows = queueRows(page.get());
        QCOMPARE(rows.size(), 3);
        QToolButton *now = rowAction(rows.at(2), QStringLiteral("Send now"));
        QVERIFY(now);
        QCOMPARE(now->text(), QStringLiteral("\u2191"));
        QTest::mouseClick(now, Qt::LeftButton);
        // The third prompt moves from index 2 to 0 and the others keep their order behind it. It
        // stays in the queue for now, because the running turn hasn't closed.
        QCOMPARE(page->queuedPrompts(),
                 (QStringList{QStringLiteral("three"), QStringLiteral("one"), QStringLiteral("two")}));
        // The prompts change within the click but the rows are refreshed later, so the rows are
        // fetched anew on each try until the head shows the moved prompt.
        QTRY_COMPARE_WITH_TIMEOUT(queueRows(page.get()).at(0)->findChild<QLabel *>(QStringLiteral("chatQueueItemText"))->text(),
                     QStringLiteral("three"), 10000);
    } else {
        // The preference is set after the first three prompts were queued, so they wait in the
        // usual way and just the next one is treated as interrupting: it goes to the head instead
        // of the end.
        app()->settings()->setPreference(QStringLiteral("queue_message_default_behavior"), how);
        queue(page.get(), QStringLiteral("three"));
        QCOMPARE(page->queuedPrompts().first(), QStringLiteral("three"));
    }
    // Well past the 400 ms the page first waits.
    QElapsedTimer waited;
    // The wait is a polled condition rather than a sleep, so events keep running and the page's
    // own timers can fire during it. With a plain sleep the page would have had no chance to give
    // up or to start something too early.
    waited.start();
    QTRY_VERIFY_WITH_TIMEOUT(waited.elapsed() > 1200, 10000);
    // After the wait the same turn is still running: the page neither dropped it nor started the
    // head beside it. What starts the head below is thus the close of the turn.
    QVERIFY(page->isBusy());
    QCOMPARE(page->activeTaskId(), running);
    // Counted before the turn is closed, so that the next number belongs to the turn that takes
    // over.
    const int streams = m_rig.streams();
    // The made-up binding has to go first, because a conversation bound to a task counts as
    // running and its prompts would go on waiting. Then the real task is cancelled by its id,
    // which is the late close of the turn.
    sessions->clearTask(m_conversation);
    QVERIFY(app()->taskManager()->cancelTask(running).ok);
    QTRY_VERIFY_WITH_TIMEOUT(page->isBusy() && page->activeTaskId() != running, 10000);
    QCOMPARE(m_rig.promptOf(page->activeTaskId()), QStringLiteral("three"));
    // QStringList::startsWith() compares the first entry. The preference rows queued "three" a
    // second time, so what lies further back differs between the data rows; the new head is "one"
    // in all of them.
    QVERIFY(page->queuedPrompts().startsWith(QStringLiteral("one")));
    QVERIFY(m_rig.waitForStream(streams + 1));
}

void TestChatQueue::sendNowWhileIdleStartsAtOnce()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    // Prompts wait on an idle page while the conversation runs elsewhere.
    app()->agentSessions()->bindTask(m_conversation, QStringLiteral("elsewhere"));
    // The page runs no turn of its own, yet the typed prompt waits, since the conversation is
    // bound to another task. Clearing that binding afterwards doesn't start the prompt within the
    // call, which leaves an idle page with a filled queue.
    queue(page.get(), QStringLiteral("a"));
    app()->agentSessions()->clearTask(m_conversation);
    QVERIFY(!page->isBusy());
    // The arguments are the prompt to send, the text to show for it, and whether it goes to the
    // front. With an empty second argument the prompt itself is shown.
    page->enqueueFollowUp(QStringLiteral("b"), QString(), false);
    QCOMPARE(page->queuedPrompts(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // Sent from index 1, past the prompt ahead of it. The turn starts within the call, so the
    // checks below need no waiting, and "a" stays queued.
    page->sendQueuedNow(1);
    QVERIFY(page->isBusy());
    QCOMPARE(m_rig.promptOf(page->activeTaskId()), QStringLiteral("b"));
    QCOMPARE(page->queuedPrompts(), QStringList{QStringLiteral("a")});
    // Out of range does nothing.
    page->sendQueuedNow(5);
    page->sendQueuedNow(-1);
    QCOMPARE(page->queuedPrompts(), QStringList{QStringLiteral("a")});
}

void TestChatQueue::failedStartKeepsThePrompt()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    const QString running = startBusy(page.get(), QStringLiteral("first"));
    QVERIFY(!running.isEmpty());
    queue(page.get(), QStringLiteral("waiting"));
    queue(page.get(), QStringLiteral("behind"));
    // Signed out while the turn runs: the turn ends with its session, and
    // the next start is refused.
    app()->sessionManager()->logout();
    // Three waits in the order of the effects: the session ends, then the task fails, then the
    // page goes idle. Looking at the queue before the last of them could pass simply because the
    // page hadn't yet tried to go on.
    QTRY_VERIFY_WITH_TIMEOUT(!app()->sessionManager()->isLoggedIn(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(app()->taskManager()->getTask(running).task.status, TaskStatus::Failed, 10000);
    // The error code tells this failure from others: the turn has to fail because its session
    // ended, or the test would be about a different path.
    QCOMPARE(app()->taskManager()->getTask(running).task.result.value(QStringLiteral("error_code")).toString(),
             QStringLiteral("session_ended"));
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
    // A start that is refused must not use up the head, nor move on to the prompt behind it. Both
    // lists are compared because the prompts and their shown texts have to stay in step, index by
    // index.
    QCOMPARE(page->queuedPrompts(), (QStringList{QStringLiteral("waiting"), QStringLiteral("behind")}));
    QCOMPARE(page->queuedDisplays(), (QStringList{QStringLiteral("waiting"), QStringLiteral("behind")}));
    QCOMPARE(queueRows(page.get()).size(), 2);
    m_rig.signIn();
    // The prompt that couldn't start is still at index 0 and whole, so sending it again works as
    // it would for one never tried.
    page->sendQueuedNow(0);
    QVERIFY(page->isBusy());
    QCOMPARE(m_rig.promptOf(page->activeTaskId()), QStringLiteral("waiting"));
}

void TestChatQueue::editKeepsTheComposedContext()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    QVERIFY(!startBusy(page.get(), QStringLiteral("busy")).isEmpty());
    // The file is attached before the prompt is typed, so it belongs to that prompt: the queue
    // stores the context block and the words together, while the row shows the words.
    page->attachFile(m_rig.ws(QStringLiteral("notes.md")));
    queue(page.get(), QStringLiteral("explain this"));
    QTRY_COMPARE_WITH_TIMEOUT(page->queuedPrompts().size(), 1, 10000);
    const QString composed = page->queuedPrompts().first();
    QVERIFY(composed.startsWith(QStringLiteral("Context files:\n- @file notes.md\n")));
    QVERIFY(composed.endsWith(QStringLiteral("explain this")));
    // Cuts the 12 characters of "explain this" off the end. What is left is the context block with
    // whatever separates it from the words, so the comparison after the edit doesn't depend on the
    // exact separator.
    const QString context = composed.chopped(QStringLiteral("explain this").size());

    // A double click on the row loads its words into the composer.
    QWidget *row = queueRows(page.get()).first();
    QTest::mouseDClick(row, Qt::LeftButton);
    QCOMPARE(page->editingQueuedIndex(), 0);
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    QCOMPARE(prompt->toPlainText(), QStringLiteral("explain this"));
    // The mark is read from freshly fetched rows, since it appears with the refresh after the
    // double click and not necessarily on the widget that was clicked.
    QTRY_VERIFY_WITH_TIMEOUT(queueRows(page.get()).first()->property("editing").toBool(), 10000);
    // Typing over a full selection replaces the loaded words; without it the new ones would be
    // added to them.
    prompt->selectAll();
    QTest::keyClicks(prompt, QStringLiteral("summarise it"));
    QTest::keyClick(prompt, Qt::Key_Return);
    // Saved, not sent: the context block stays in front of the new words.
    QCOMPARE(page->editingQueuedIndex(), -1);
    QCOMPARE(page->queuedPrompts(), QStringList{context + QStringLiteral("summarise it")});
    QCOMPARE(page->queuedDisplays(), QStringList{QStringLiteral("summarise it")});
    QVERIFY(prompt->toPlainText().isEmpty());
    QCOMPARE(queueRows(page.get()).first()->findChild<QLabel *>(QStringLiteral("chatQueueItemText"))->text(),
             QStringLiteral("summarise it"));

    // An edit emptied removes the prompt.
    page->beginEditQueuedAt(0);
    // For a new message an empty composer has nothing to send, but while a row is being edited
    // Return saves the edit, and saving nothing takes the prompt out of the queue.
    prompt->clear();
    QTest::keyClick(prompt, Qt::Key_Return);
    QVERIFY(page->queuedPrompts().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(page->findChild<QWidget *>(QStringLiteral("chatQueueStrip"))->isHidden(), 10000);
}

void TestChatQueue::editingKeys_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Escape abandons the edit") << "escape";
    QTest::newRow("the Edit action loads the row") << "edit button";
}

void TestChatQueue::editingKeys()
{
    QFETCH(QString, how);
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    QVERIFY(!startBusy(page.get(), QStringLiteral("busy")).isEmpty());
    queue(page.get(), QStringLiteral("alpha"));
    queue(page.get(), QStringLiteral("beta"));
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    // The second row is used so that an edit that loaded the head by mistake would show "alpha"
    // and fail.
    QWidget *row = queueRows(page.get()).at(1);
    if (how == QLatin1String("escape")) {
        QTest::mouseDClick(row, Qt::LeftButton);
        QCOMPARE(prompt->toPlainText(), QStringLiteral("beta"));
        QTest::keyClick(prompt, Qt::Key_Escape);
        // Escape clears the composer and leaves the queue untouched: both prompts are still there
        // with their old words, and the row loses its mark with the next refresh.
        QCOMPARE(page->editingQueuedIndex(), -1);
        QVERIFY(prompt->toPlainText().isEmpty());
        QCOMPARE(page->queuedPrompts(), (QStringList{QStringLiteral("alpha"), QStringLiteral("beta")}));
        QTRY_VERIFY_WITH_TIMEOUT(!queueRows(page.get()).at(1)->property("editing").toBool(), 10000);
    } else {
        QToolButton *edit = rowAction(row, QStringLiteral("Edit queued message"));
        QVERIFY(edit);
        QCOMPARE(edit->text(), QStringLiteral("\u270E"));
        QTest::mouseClick(edit, Qt::LeftButton);
        QCOMPARE(page->editingQueuedIndex(), 1);
        QCOMPARE(prompt->toPlainText(), QStringLiteral("beta"));
        // A widget gets the keyboard focus just in an active window. Where the platform gives the
        // test none, the focus can't be checked, and the second condition lets the test pass.
        QTRY_VERIFY_WITH_TIMEOUT(prompt->hasFocus() || !QApplication::activeWindow(), 10000);
    }
}

void TestChatQueue::removingAboveTheEditKeepsIt()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    QVERIFY(!startBusy(page.get(), QStringLiteral("busy")).isEmpty());
    for (const char *text : {"a", "b", "c"})
        queue(page.get(), QLatin1String(text));
    // The edit is at index 2, on "c". Removing index 0 shifts the prompts down by one, so the edit
    // has to follow to index 1. Left at 2 it would point past the end, and saving couldn't reach
    // its prompt.
    page->beginEditQueuedAt(2);
    QToolButton *remove = rowAction(queueRows(page.get()).at(0), QStringLiteral("Remove from queue"));
    QVERIFY(remove);
    QCOMPARE(remove->text(), QStringLiteral("\u00D7"));
    QTest::mouseClick(remove, Qt::LeftButton);
    QCOMPARE(page->queuedPrompts(), (QStringList{QStringLiteral("b"), QStringLiteral("c")}));
    QCOMPARE(page->editingQueuedIndex(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(queueRows(page.get()).at(1)->property("editing").toBool(), 10000);
    // Removing the edited row ends the edit; the composer keeps its text.
    page->removeQueuedAt(1);
    QCOMPARE(page->editingQueuedIndex(), -1);
    QCOMPARE(page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"))->toPlainText(), QStringLiteral("c"));
}

void TestChatQueue::actionsShowOnHover()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    QVERIFY(!startBusy(page.get(), QStringLiteral("busy")).isEmpty());
    queue(page.get(), QStringLiteral("hover me"));
    queue(page.get(), QStringLiteral("and me"));
    QWidget *row = queueRows(page.get()).at(0);
    auto *actions = row->findChild<QWidget *>(QStringLiteral("chatQueueItemActions"));
    QVERIFY(actions->isHidden());
    // The events are sent to the row directly, so the outcome doesn't depend on where the real
    // pointer is. isHidden() asks whether the widget itself was hidden, whatever the state of its
    // parents, which isVisible() would mix in.
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(row, &enter);
    QVERIFY(!actions->isHidden());
    QEvent hoverLeave(QEvent::HoverLeave);
    QCoreApplication::sendEvent(row, &hoverLeave);
    QVERIFY(actions->isHidden());
    // A row being edited keeps its actions whatever the pointer does.
    page->beginEditQueuedAt(1);
    // Fetched after the edit began, and its actions are out without any pointer event. The leave
    // event that hid the first row's actions must have no effect on this one.
    QWidget *edited = queueRows(page.get()).at(1);
    auto *editedActions = edited->findChild<QWidget *>(QStringLiteral("chatQueueItemActions"));
    QVERIFY(!editedActions->isHidden());
    QCoreApplication::sendEvent(edited, &hoverLeave);
    QVERIFY(!editedActions->isHidden());
}

void TestChatQueue::blankPromptsAreNotQueued()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    // White space counts as blank even when a text to show is given, and asking for the front
    // makes no difference either. The strip stays hidden, as no row was made.
    page->enqueueFollowUp(QStringLiteral("  \n\t"), QStringLiteral("shown"), false);
    page->enqueueFollowUp(QString(), QString(), true);
    QVERIFY(page->queuedPrompts().isEmpty());
    QVERIFY(page->findChild<QWidget *>(QStringLiteral("chatQueueStrip"))->isHidden());
    // A long queue keeps every prompt, in order.
    QVERIFY(!startBusy(page.get(), QStringLiteral("busy")).isEmpty());
    QStringList expected;
    // The 200 prompts are added in one go, without returning to the event loop, so the order can't
    // depend on a refresh between two of them. Their shown texts are left empty and must come out
    // equal to the prompts.
    for (int i = 0; i < 200; ++i) {
        page->enqueueFollowUp(QStringLiteral("p%1").arg(i), QString(), false);
        expected << QStringLiteral("p%1").arg(i);
    }
    QCOMPARE(page->queuedPrompts(), expected);
    QCOMPARE(page->queuedDisplays(), expected);
}

// Twenty prompts in the queue: the strip scrolls, every row keeps its whole
// height, and each one, scrolled to, shows whole and goes with its remove
// button.
void TestChatQueue::twentyQueuedEachReachableAndRemovable_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("language");
    QTest::newRow("twenty, left to right") << 20 << "en";
    QTest::newRow("twenty, right to left") << 20 << "fa_IR";
    QTest::newRow("two hundred") << 200 << "en";
}

void TestChatQueue::twentyQueuedEachReachableAndRemovable()
{
    QFETCH(int, count);
    QFETCH(QString, language);
    app()->settings()->setLanguage(language);
    // Put back by a guard because a failed check returns early and would leave later tests in the
    // other language. Declared before the page, it runs after the page is destroyed.
    const auto english = qScopeGuard([] { app()->settings()->setLanguage(QStringLiteral("en")); });
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    QVERIFY(!startBusy(page.get(), QStringLiteral("busy")).isEmpty());
    for (int i = 0; i < count; ++i)
        page->enqueueFollowUp(QStringLiteral("queued prompt number %1").arg(i), QString(), false);
    auto *strip = qobject_cast<QScrollArea *>(page->findChild<QWidget *>(QStringLiteral("chatQueueStrip")));
    QVERIFY(strip);
    // Rows are made by a later refresh, so both the strip and the full number of rows are awaited
    // before anything is measured.
    QTRY_VERIFY_WITH_TIMEOUT(strip->isVisible() && queueRows(page.get()).size() == count, 10000);
    QVERIFY(strip->height() <= 92);
    // A maximum above 0 means that the content is taller than the port. Together with the height
    // limit it shows that a long queue scrolls instead of pushing the composer away.
    QTRY_VERIFY_WITH_TIMEOUT(strip->verticalScrollBar()->maximum() > 0, 10000);
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"),
                            QStringLiteral("queue-%1-%2").arg(count).arg(language)));
    for (int left = count; left > 0; --left) {
        // From the bottom up, the last row first, then the ones above it.
        const int i = left % 2 ? left - 1 : left / 2;
        QWidget *row = queueRows(page.get()).at(i);
        // A layout short of room squeezes its rows below their size hint. The wait gives it time
        // to settle after the previous removal.
        QTRY_VERIFY2_WITH_TIMEOUT(row->height() >= row->sizeHint().height(), qPrintable(QString::number(i)), 10000);
        strip->ensureWidgetVisible(row, 0, 0);
        // visibleRegion() is clipped by the scroll area's port, so it equals the row's rectangle
        // just when no part of the row is cut off.
        QTRY_COMPARE_WITH_TIMEOUT(row->visibleRegion().boundingRect(), row->rect(), 10000);
        auto *text = row->findChild<QLabel *>(QStringLiteral("chatQueueItemText"));
        // Copied before the click, since the row may be gone afterwards. The numbers make the
        // texts distinct, and QStringList::contains() compares whole entries, so "number 1" isn't
        // taken for "number 10".
        const QString prompt = text->text();
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(row, &enter);
        // The tooltip is looked up in the ChatPage translation context because one data row runs
        // in Persian, where the English text would match no button.
        QToolButton *remove
            = rowAction(row, QCoreApplication::translate("ChatPage", "Remove from queue"));
        QVERIFY(remove);
        QTRY_VERIFY_WITH_TIMEOUT(remove->isVisible() && !remove->visibleRegion().isEmpty(), 10000);
        QTest::mouseClick(remove, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page->queuedPrompts().size(), left - 1, 10000);
        QVERIFY(!page->queuedPrompts().contains(prompt));
    }
    QTRY_VERIFY_WITH_TIMEOUT(strip->isHidden(), 10000);
}

void TestChatQueue::pictures()
{
    for (const QString &language : {QStringLiteral("en"), QStringLiteral("fa_IR")}) {
        app()->settings()->setLanguage(language);
        auto page = m_rig.newPage(m_conversation, 560);
        QVERIFY(page);
        QVERIFY(!startBusy(page.get(), QStringLiteral("busy")).isEmpty());
        page->enqueueFollowUp(QStringLiteral("Write the tests for the parser"), QString(), false);
        // Here the shown text differs from the prompt, and this row is the one put into editing,
        // so the picture has both a label of its own and the mark.
        page->enqueueFollowUp(QStringLiteral("review"), QStringLiteral("Commit review"), false);
        page->enqueueFollowUp(QStringLiteral("Then update the changelog"), QString(), false);
        page->beginEditQueuedAt(1);
        QTRY_VERIFY_WITH_TIMEOUT(queueRows(page.get()).at(1)->property("editing").toBool(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(queueRows(page.get()).at(2)->isVisible(), 10000);
        QCOMPARE(page->layoutDirection(), language == QLatin1String("fa_IR") ? Qt::RightToLeft : Qt::LeftToRight);
        QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"),
                                language == QLatin1String("en") ? QStringLiteral("queue-row-in-edit")
                                                                : QStringLiteral("queue-row-in-edit-rtl")));
        // Both passes use the same conversation, so the turn is stopped and the page seen idle
        // before the next page starts a turn there.
        app()->agentSessions()->cancelAllRunning();
        QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
    }
    app()->settings()->setLanguage(QStringLiteral("en"));
}

// Queued prompts longer than a line: each row, scrolled to, shows all of its
// prompt (or says that more is hidden), and keeps its actions in view.
void TestChatQueue::longPromptsShowWhole_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("language");
    QStringList lines;
    for (int i = 1; i <= 12; ++i)
        lines << QStringLiteral("line %1 of the plan").arg(i);
    QTest::newRow("twelve lines") << lines.join(QLatin1Char('\n')) << "en";
    QTest::newRow("one long paragraph")
        << QStringLiteral("Refactor the parser so that every rule reports where it failed, ").repeated(12) << "en";
    // A text without blanks offers no ordinary place to break a line. It is the case in which a
    // label could ask for more width than the strip has and push the buttons out of view.
    QTest::newRow("a long address without a blank")
        << QStringLiteral("see https://example.com/") + QStringLiteral("a-very-long-path-segment/").repeated(16) << "en";
    QTest::newRow("Persian lines, right to left")
        << QStringLiteral("\u0627\u06cc\u0646 \u062e\u0637 \u0631\u0627 \u0628\u0627\u0632\u0646\u0648\u06cc\u0633\u06cc \u06a9\u0646\n").repeated(8)
        << "fa_IR";
}

void TestChatQueue::longPromptsShowWhole()
{
    QFETCH(QString, text);
    QFETCH(QString, language);
    app()->settings()->setLanguage(language);
    const auto english = qScopeGuard([] { app()->settings()->setLanguage(QStringLiteral("en")); });
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    QVERIFY(!startBusy(page.get(), QStringLiteral("busy")).isEmpty());
    // The long prompt sits between two short ones, so it has to scroll into view with neighbours
    // on both sides.
    page->enqueueFollowUp(QStringLiteral("short one"), QString(), false);
    page->enqueueFollowUp(text, QString(), false);
    page->enqueueFollowUp(QStringLiteral("short two"), QString(), false);
    auto *strip = qobject_cast<QScrollArea *>(page->findChild<QWidget *>(QStringLiteral("chatQueueStrip")));
    QVERIFY(strip);
    QTRY_VERIFY_WITH_TIMEOUT(strip->isVisible() && queueRows(page.get()).size() == 3, 10000);
    QWidget *row = queueRows(page.get()).at(1);
    auto *label = row->findChild<QLabel *>(QStringLiteral("chatQueueItemText"));
    QVERIFY(label);
    strip->ensureWidgetVisible(row, 0, 0);
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(row, &enter);

    // Its actions lie inside the strip's port.
    QToolButton *remove = rowAction(row, QCoreApplication::translate("ChatPage", "Remove from queue"));
    QVERIFY(remove);
    QTRY_VERIFY_WITH_TIMEOUT(remove->isVisible(), 10000);
    // Scrolls again on each call and then maps the button's corner into the port's coordinates.
    // The row can still change its height while the layout settles, and a position from one
    // earlier scroll would be out of date.
    const auto buttonInPort = [&] {
        strip->ensureWidgetVisible(row, 0, 0);
        return QRect(remove->mapTo(strip->viewport(), QPoint(0, 0)), remove->size());
    };
    QTRY_VERIFY2_WITH_TIMEOUT(strip->viewport()->rect().contains(buttonInPort()),
                              qPrintable(QStringLiteral("strip %1, port %2, row %3, text %4, button at %5")
                                             .arg(strip->height()).arg(strip->viewport()->height()).arg(row->height())
                                             .arg(label->height()).arg(buttonInPort().y())),
                              10000);
    const QRect port = strip->viewport()->rect();
    const QRect button = buttonInPort();
    // Checked once more with the final numbers, so that a failure reports the position and size of
    // the button next to the width of the port.
    QVERIFY2(port.contains(button), qPrintable(QStringLiteral("remove at %1,%2 %3x%4, the strip's port %5 wide")
                                                   .arg(button.x()).arg(button.y()).arg(button.width())
                                                   .arg(button.height()).arg(port.width())));
    // The row is no wider than the strip, and its words fit its height or
    // end in a sign that more is hidden.
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("queue-long-") + tag));
    QVERIFY2(row->width() <= port.width(), qPrintable(QStringLiteral("%1 > %2").arg(row->width()).arg(port.width())));
    // Asks the label how tall its text is at the width it really has. If that is 200 px and the
    // label has 60, the text isn't whole, and it must then end in the ellipsis character U+2026. A
    // text cut off without that sign fails.
    const int needed = label->heightForWidth(label->contentsRect().width());
    const bool whole = needed <= label->contentsRect().height();
    const bool saysMore = label->text().endsWith(QChar(0x2026));
    QVERIFY2(whole || saysMore, qPrintable(QStringLiteral("the prompt needs %1 px, shows %2, ends [%3]")
                                               .arg(needed).arg(label->contentsRect().height())
                                               .arg(label->text().right(20))));
}

// With the keyboard alone, from the composer: Tab reaches each queued
// prompt's actions, and the Edit and Remove actions work from the keys.
void TestChatQueue::keyboardAloneReachesEachQueuedPrompt()
{
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    QVERIFY(!startBusy(page.get(), QStringLiteral("busy")).isEmpty());
    for (const char *text : {"alpha", "beta", "gamma"})
        queue(page.get(), QLatin1String(text));
    QTRY_COMPARE_WITH_TIMEOUT(page->queuedPrompts().size(), 3, 10000);
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    // Keys go to the active window, as a user's do.
    page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(page.get(), 10000));
    prompt->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(prompt->hasFocus(), 10000);
    QStringList reached;
    QWidget *edit = nullptr;
    // Tab is tried first and Shift+Tab second, so the test doesn't fix on which side of the
    // composer the queue comes. Each direction has 60 steps at most, which ends the search when
    // focus goes round without meeting an Edit action.
    for (const Qt::KeyboardModifier direction : {Qt::NoModifier, Qt::ShiftModifier}) {
        if (edit)
            break;
        prompt->setFocus();
        for (int step = 0; step < 60 && !edit; ++step) {
            QWidget *focus = QApplication::focusWidget();
            // The key goes to the widget that has the focus at this step, as it would for a user;
            // sent to the composer each time, it would not move on from where the last step
            // arrived.
            QTest::keyClick(focus ? focus : page.get(), direction ? Qt::Key_Backtab : Qt::Key_Tab, direction);
            focus = QApplication::focusWidget();
            if (!focus)
                break;
            // Kept for the failure message, which then lists the stops that were reached. Focus
            // can go round more than once, hence the removal of duplicates below.
            reached << focus->objectName() + QLatin1Char('/') + focus->toolTip();
            if (focus->objectName() == QLatin1String("chatQueueItemAction")
                && focus->toolTip() == QLatin1String("Edit queued message"))
                edit = focus;
        }
    }
    reached.removeDuplicates();
    QVERIFY2(edit, qPrintable(reached.join(QStringLiteral(", "))));
    QTRY_VERIFY_WITH_TIMEOUT(edit->isVisible() && edit->hasFocus(), 10000);
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("queue-keyboard-on-edit")));
    // A prompt queued meanwhile refills the rows: the focus stays where it is.
    page->enqueueFollowUp(QStringLiteral("delta"), QString(), false);
    QTRY_COMPARE_WITH_TIMEOUT(queueRows(page.get()).size(), 4, 10000);
    QCoreApplication::processEvents();
    // The same button is looked at through the pointer taken earlier, so the refill has to keep
    // the row's widgets in use. Replacing them would throw a keyboard user out of the queue
    // whenever a prompt arrives.
    QVERIFY(edit->isVisible() && edit->hasFocus());
    page->removeQueuedAt(3);
    QTest::keyClick(edit, Qt::Key_Space);
    // Any row will do: which Edit action was reached first depends on the direction in which the
    // focus came.
    QVERIFY(page->editingQueuedIndex() >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(prompt->hasFocus() || !QApplication::activeWindow(), 10000);
    QTest::keyClick(prompt, Qt::Key_Escape);
    QCOMPARE(page->editingQueuedIndex(), -1);
    // Back up from the composer to the last row; Delete removes its prompt.
    prompt->setFocus();
    QWidget *row = nullptr;
    // Going backwards the focus passes the last row's actions before it gets to the row itself, so
    // several steps are needed; the first widget with a row's name ends the search.
    for (int step = 0; step < 20 && !row; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        if (QApplication::focusWidget() && QApplication::focusWidget()->objectName() == QLatin1String("chatQueueItem"))
            row = QApplication::focusWidget();
    }
    QVERIFY(row);
    // In the order shown, from the strip to the composer under it.
    QStringList chain;
    // One strip, three rows with four stops each (the row and its three actions) and the composer:
    // 14 entries.
    QStringList expected{QStringLiteral("chatQueueStrip")};
    for (const char *n : {"0", "1", "2"})
        expected << QStringLiteral("row ") + QLatin1String(n) << QStringLiteral("Send now")
                 << QStringLiteral("Edit queued message") << QStringLiteral("Remove from queue");
    expected << QStringLiteral("chatPrompt");
    QWidget *w = page->findChild<QWidget *>(QStringLiteral("chatQueueStrip"));
    // Qt's focus chain is a ring without an end, so the walk stops once it has as many entries as
    // expected.
    for (; w && chain.size() < expected.size(); w = w->nextInFocusChain()) {
        // Rows past the queue wait hidden for their deletion.
        QWidget *rowOf = w;
        while (rowOf && rowOf->objectName() != QLatin1String("chatQueueItem"))
            rowOf = rowOf->parentWidget();
        // Skips widgets that Tab doesn't stop at and those inside a hidden row. The visibility of
        // the buttons isn't asked, because a row hides its actions while it has neither pointer
        // nor focus, and they still have their place in the chain.
        if (!(w->focusPolicy() & Qt::TabFocus) || (rowOf && rowOf->isHidden()))
            continue;
        chain << (w->objectName() == QLatin1String("chatQueueItem")
                      ? QStringLiteral("row ") + w->property("queueIndex").toString()
                  : w->objectName() == QLatin1String("chatQueueItemAction") ? w->toolTip()
                                                                             : w->objectName());
    }
    QCOMPARE(chain, expected);
    QCOMPARE(row->property("queueIndex").toInt(), 2);
    auto *actions = row->findChild<QWidget *>(QStringLiteral("chatQueueItemActions"));
    // No pointer event was sent to this row: the focus alone has to bring out its actions, or they
    // couldn't be reached from the keys.
    QTRY_VERIFY_WITH_TIMEOUT(actions->isVisible(), 10000);
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("queue-keyboard-on-row")));
    QTest::keyClick(row, Qt::Key_Delete);
    QCOMPARE(page->queuedPrompts(), (QStringList{QStringLiteral("alpha"), QStringLiteral("beta")}));
}

// A prompt being edited in the composer stays tied to its row while the
// queue moves under it: the turn's end sends another, a prompt is queued in
// front or sent from the queue. Saved, the edit replaces its own prompt; it
// is never sent as it was before the edit, nor queued a second time.
void TestChatQueue::editOutlivesTheQueueMoving_data()
{
    QTest::addColumn<QStringList>("queued");
    QTest::addColumn<int>("edited");
    QTest::addColumn<QString>("meanwhile");
    // The prompt the page started meanwhile, empty for none.
    QTest::addColumn<QString>("sent");
    // The queue expected right after the edit is saved. Each test row gives the queue, the edited
    // index, what happens before saving, the prompt started by then or by the save, and this
    // result.
    QTest::addColumn<QStringList>("after");
    const QStringList two{QStringLiteral("alpha"), QStringLiteral("beta")};
    QTest::newRow("the row above goes at the turn's end")
        << two << 1 << "turn ends" << "alpha" << QStringList{QStringLiteral("beta, edited")};
    // The head is being edited, so the turn's end passes over it and sends "beta" from behind it.
    // "alpha" stays and takes its new words when saved.
    QTest::newRow("the edited row is next: the one behind it goes")
        << two << 0 << "turn ends" << "beta" << QStringList{QStringLiteral("alpha, edited")};
    // The held back prompt is the whole queue, so the turn's end starts nothing and the page goes
    // idle. Saving then sends the prompt at once, in its edited form, and leaves the queue empty.
    QTest::newRow("the edited row alone goes once saved")
        << QStringList{QStringLiteral("alpha")} << 0 << "turn ends" << "alpha, edited" << QStringList{};
    QTest::newRow("a prompt queued in front")
        << two << 1 << "queued in front" << ""
        << QStringList{QStringLiteral("front"), QStringLiteral("alpha"), QStringLiteral("beta, edited")};
    QTest::newRow("a prompt queued behind")
        << two << 0 << "queued behind" << ""
        << QStringList{QStringLiteral("alpha, edited"), QStringLiteral("beta"), QStringLiteral("behind")};
    QTest::newRow("another row moved to the head by Send now")
        << QStringList{QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma")} << 0 << "send now 2"
        << "" << QStringList{QStringLiteral("gamma"), QStringLiteral("alpha, edited"), QStringLiteral("beta")};
}

void TestChatQueue::editOutlivesTheQueueMoving()
{
    QFETCH(QStringList, queued);
    QFETCH(int, edited);
    QFETCH(QString, meanwhile);
    QFETCH(QString, sent);
    QFETCH(QStringList, after);
    // With this value Send now moves the row to the head and lets the running turn go on, which
    // the "send now 2" case relies on: nothing is started and the moved prompt is still queued at
    // the end.
    app()->settings()->setPreference(QStringLiteral("queue_manual_send_behavior"), QStringLiteral("queue"));
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    const int stream = m_rig.streams() + 1;
    const QString first = startBusy(page.get(), QStringLiteral("busy"));
    QVERIFY(!first.isEmpty());
    for (const QString &text : queued)
        queue(page.get(), text);
    QCOMPARE(page->queuedPrompts(), queued);
    auto *prompt = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    QTest::mouseDClick(queueRows(page.get()).at(edited), Qt::LeftButton);
    QCOMPARE(page->editingQueuedIndex(), edited);
    QCOMPARE(prompt->toPlainText(), queued.at(edited));
    // The keys add to the loaded words, so "beta" becomes "beta, edited" in the composer while the
    // queue still holds "beta".
    QTest::keyClicks(prompt, QStringLiteral(", edited"));
    const QString editedText = queued.at(edited) + QStringLiteral(", edited");
    if (meanwhile == QLatin1String("turn ends")) {
        m_rig.endTurn(stream, first);
        // The id changes either to that of a new task or to none, so this wait fits both outcomes;
        // the next one tells them apart. An idle page is expected just when the prompt to be sent
        // is the edited one.
        QTRY_VERIFY_WITH_TIMEOUT(page->activeTaskId() != first, 10000);
        // A turn starts with another prompt, or none while only the edited
        // one waits.
        QTRY_VERIFY_WITH_TIMEOUT(page->isBusy() == (sent != editedText), 10000);
        if (sent != editedText)
            QCOMPARE(m_rig.promptOf(page->activeTaskId()), sent);
    } else if (meanwhile == QLatin1String("queued in front")) {
        page->enqueueFollowUp(QStringLiteral("front"), QString(), true);
    } else if (meanwhile == QLatin1String("queued behind")) {
        page->enqueueFollowUp(QStringLiteral("behind"), QString(), false);
    } else {
        QToolButton *now = rowAction(queueRows(page.get()).at(2), QStringLiteral("Send now"));
        QVERIFY(now);
        QTest::mouseClick(now, Qt::LeftButton);
    }
    // The composer still edits its row, marked as such.
    QCOMPARE(prompt->toPlainText(), editedText);
    // The index may have moved, but the prompt there must be the one being edited, still in its
    // old words because nothing is saved yet. With "front" put before them, for example, the edit
    // of "beta" goes from index 1 to 2.
    const int at = page->editingQueuedIndex();
    QVERIFY2(at >= 0 && page->queuedPrompts().value(at) == queued.at(edited),
             qPrintable(QStringLiteral("editing %1 of [%2]").arg(at).arg(page->queuedPrompts().join(QLatin1Char('|')))));
    // value() gives a null pointer past the end of the list, so a try made while the rows are
    // being refreshed fails quietly and is repeated, where at() would abort.
    QTRY_VERIFY_WITH_TIMEOUT(queueRows(page.get()).value(at) && queueRows(page.get()).at(at)->property("editing").toBool(),
                             10000);
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"),
                            QStringLiteral("queue-edit-kept-")
                                + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))
                                      .remove(QLatin1Char(':')).remove(QLatin1Char('\''))));
    // Taken before Return, so that a turn started by the save can be told from what the page had
    // before. It is compared in the one case where saving sends the prompt.
    const QString running = page->activeTaskId();
    QTest::keyClick(prompt, Qt::Key_Return);
    QCOMPARE(page->editingQueuedIndex(), -1);
    QVERIFY(prompt->toPlainText().isEmpty());
    QCOMPARE(page->queuedPrompts(), after);
    if (sent == editedText) {
        QTRY_VERIFY_WITH_TIMEOUT(page->isBusy() && page->activeTaskId() != running, 10000);
        QCOMPARE(m_rig.promptOf(page->activeTaskId()), editedText);
    }
}

void TestChatQueue::removedFromTheKeysTheFocusStaysInTheQueue_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("removed");
    // The row's Remove action pressed by Space, else Delete on the row.
    QTest::addColumn<bool>("action");
    QTest::newRow("Delete on the first row") << 3 << 0 << false;
    QTest::newRow("Delete on the last row") << 3 << 2 << false;
    QTest::newRow("Delete on the only row") << 1 << 0 << false;
    QTest::newRow("Remove by Space on the first row") << 3 << 0 << true;
    QTest::newRow("Remove by Space on the last row") << 3 << 2 << true;
    QTest::newRow("Remove by Space on the only row") << 1 << 0 << true;
}

// A prompt removed from the keys leaves the focus on the row that takes its
// place (the one above when it was the last), on the same part of it, so the
// next key goes on through the queue; with none left, on the composer. Never
// on whatever Qt finds next, such as the review strip's Undo All.
void TestChatQueue::removedFromTheKeysTheFocusStaysInTheQueue()
{
    QFETCH(int, count);
    QFETCH(int, removed);
    QFETCH(bool, action);
    auto page = m_rig.newPage(m_conversation);
    QVERIFY(page);
    page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(page.get(), 10000));
    QVERIFY(!startBusy(page.get(), QStringLiteral("busy")).isEmpty());
    // A change waits for review, its strip in the focus chain.
    FileChangeRecord change;
    change.path = QStringLiteral("notes.md");
    change.absolutePath = m_rig.ws(QStringLiteral("notes.md"));
    change.before = QStringLiteral("notes\n");
    change.after = QStringLiteral("notes, changed\n");
    change.conversationId = m_conversation;
    page->upsertReviewChange(change);
    QTRY_VERIFY_WITH_TIMEOUT(page->findChild<QPushButton *>(QStringLiteral("chatReviewUndoAll"))->isVisible(), 10000);
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts << QStringLiteral("queued %1").arg(i);
    for (const QString &text : texts)
        queue(page.get(), text);
    QTRY_COMPARE_WITH_TIMEOUT(queueRows(page.get()).size(), count, 10000);
    QWidget *row = queueRows(page.get()).at(removed);
    QWidget *target = action ? rowAction(row, QStringLiteral("Remove from queue")) : row;
    QVERIFY(target);
    if (action) {
        // A row's actions are hidden until it is hovered or focused, and a hidden widget can't
        // hold the focus. So the row is focused first, and its Remove button once that is visible.
        row->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY_WITH_TIMEOUT(target->isVisible(), 10000);
    }
    target->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), target, 10000);
    QTest::keyClick(target, action ? Qt::Key_Space : Qt::Key_Delete);
    texts.removeAt(removed);
    QCOMPARE(page->queuedPrompts(), texts);
    // Lets the posted refresh of the rows run, so that the focus is judged on the rows as they are
    // after the removal and not on those about to go.
    QCoreApplication::processEvents();
    // Names a widget for the failure message by object name, tooltip and the row it lies in,
    // climbing the parents to find that row.
    const auto describe = [](QWidget *w) {
        if (!w)
            return QStringLiteral("nothing");
        QWidget *rowOf = w;
        while (rowOf && rowOf->objectName() != QLatin1String("chatQueueItem"))
            rowOf = rowOf->parentWidget();
        return w->objectName() + QLatin1Char('/') + w->toolTip()
               + (rowOf ? QStringLiteral(" of row %1").arg(rowOf->property("queueIndex").toInt()) : QString());
    };
    QWidget *expected = page->findChild<QPlainTextEdit *>(QStringLiteral("chatPrompt"));
    if (!texts.isEmpty()) {
        // The row that moved up has the removed index; when the last one went, the index is held
        // to the new last. Of three rows, removing 0 gives min(0, 1) = 0 and removing 2 gives
        // min(2, 1) = 1. The cast is there because qMin() needs both arguments of one type.
        QWidget *next = queueRows(page.get()).at(qMin(removed, int(texts.size()) - 1));
        expected = action ? rowAction(next, QStringLiteral("Remove from queue")) : next;
    }
    QTRY_VERIFY2_WITH_TIMEOUT(QApplication::focusWidget() == expected,
                              qPrintable(QStringLiteral("focus on %1, not %2")
                                             .arg(describe(QApplication::focusWidget()), describe(expected))),
                              10000);
    // The focused part must be in sight too: on a Remove button this shows that the row taking
    // over has brought out its actions.
    QTRY_VERIFY_WITH_TIMEOUT(expected->isVisible(), 10000);
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"),
                            QStringLiteral("queue-removed-focus-")
                                + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))));
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestChatQueue)
#include "tst_chatqueue.moc"
