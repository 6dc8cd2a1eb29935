// A reopened conversation on a real application: stored conversations
// replayed in batches (also when the page closes midway), a running cloud turn
// picked up again by a new page and followed to its end; and the sub-agent
// events of a running turn on the stand-in model service.

#include "core/chat/chathistory.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "tests/ui/chat/chatpagerig.h"
#include "ui/transcript/chattranscriptview.h"

#include <QDeadlineTimer>
#include <QTimer>
#include <QJsonArray>

using namespace ChatRig;

namespace {

// Leaving out extra stores an empty object, which is how the agent and system rows of
// conversationOf are written.
ChatHistoryMessage message(const QString &role, const QString &content, const QJsonObject &extra = {})
{
    ChatHistoryMessage m;
    m.role = role;
    m.content = content;
    m.extra = extra;
    return m;
}

// n stored messages cycling through the four roles; every tool row shown.
QString conversationOf(int n)
{
    // With n = 25 the rows run from 0 to 24 and the last one is a user row, since 24 % 4 is 0.
    // Each text carries its own index, so a test can tell from a transcript row which stored
    // message it came from.
    const QString id = app()->agentSessions()->create(QStringLiteral("History %1").arg(n));
    for (int i = 0; i < n; ++i) {
        switch (i % 4) {
        case 0:
            // The content and the display text differ on purpose: replayInBatches expects
            // "question 0" in the transcript, so a replay that showed the raw content would fail
            // there.
            app()->agentSessions()->appendMessage(
                id, message("user", QStringLiteral("raw %1").arg(i),
                            {{QStringLiteral("display"), QStringLiteral("question %1").arg(i)}}));
            break;
        case 1:
            app()->agentSessions()->appendMessage(id, message("agent", QStringLiteral("answer %1").arg(i)));
            break;
        case 2:
            // A tool row has empty content; its tool name and call id travel in extra. The id
            // holds the message index, so row 2 is found again as "call-2".
            app()->agentSessions()->appendMessage(
                id, message("tool", QString(),
                            {{QStringLiteral("tool"), QStringLiteral("Read")},
                             {QStringLiteral("payload"),
                              QJsonObject{{QStringLiteral("tool_call_id"), QStringLiteral("call-%1").arg(i)}}}}));
            break;
        default:
            app()->agentSessions()->appendMessage(id, message("system", QStringLiteral("note %1").arg(i)));
            break;
        }
    }
    return id;
}

// Counts the rows instead of stopping at the first, so a test can show that a finished call was
// settled in its existing row and did not add a second one.
int rowsOf(ChatTranscriptView *view, const QString &callId)
{
    int n = 0;
    for (int i = 0; i < view->itemCount(); ++i)
        n += view->toolCallIdAt(i) == callId ? 1 : 0;
    return n;
}

int rowOf(ChatTranscriptView *view, const QString &callId)
{
    for (int i = 0; i < view->itemCount(); ++i) {
        if (view->toolCallIdAt(i) == callId)
            return i;
    }
    // Callers have to handle -1 before using the result as an index; payloadOf does so by
    // returning an empty object.
    return -1;
}

// A missing row and a row with an empty payload look the same here. Tests that depend on the row
// being there compare a value they expect in it, or check rowOf first.
QJsonObject payloadOf(ChatTranscriptView *view, const QString &callId)
{
    const int row = rowOf(view, callId);
    return row < 0 ? QJsonObject() : view->itemAt(row).payload;
}

// Reads as an empty string when the row or the key is missing, so the chained lookups need no
// checks of their own.
QString nestedShellOf(ChatTranscriptView *view, const QString &callId)
{
    return payloadOf(view, callId).value(QStringLiteral("nested_shell_output")).toString();
}

QJsonArray nestedProgressOf(ChatTranscriptView *view, const QString &callId)
{
    return payloadOf(view, callId).value(QStringLiteral("nested_progress")).toArray();
}

} // namespace

// Qt Test runs the private slots in the order they are declared and feeds a test from the slot of
// the same name ending in _data. The helpers below sit outside the slots section so that they are
// not run as tests. All tests share one application and one model service, which is why those that
// start a turn also end it.
class TestChatHistory final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void replayInBatches_data();
    void replayInBatches();
    void emptyStateWaitsForTheReplay_data();
    void emptyStateWaitsForTheReplay();
    void hiddenToolRowsStayHidden_data();
    void hiddenToolRowsStayHidden();
    void pageClosedMidway();
    void runningTurnIsPickedUp();
    void shellStreamOfChildren();
    void progressLines_data();
    void progressLines();
    void waitingTool();
    void progressWithoutChildChangesNothing();
    void finishedTaskCalls_data();
    void finishedTaskCalls();
    void pictures();

private:
    // A page with a cloud turn running; its task id.
    QString runningPage(std::unique_ptr<ChatPage> &page);
    void endTurn(const QString &taskId);

    // Members are destroyed in reverse order, so the service goes before the two directories,
    // which remove themselves from disk in their destructors.
    QTemporaryDir m_repo;
    QTemporaryDir m_upstream;
    ModelServiceTest::ModelService m_service;
};

// The steps build on each other: the repository needs both directories, the backend is started on
// that repository, and the credits are set on the service the backend was started with. If a check
// fails here, Qt Test skips the tests.
void TestChatHistory::initTestCase()
{
    QVERIFY(m_repo.isValid() && m_upstream.isValid());
    QVERIFY(makeRepo(m_repo.path(), m_upstream.path()));
    QVERIFY(startBackend(m_service, m_repo.path()));
    QVERIFY(signIn());
    QVERIFY(setCredits(m_service, "pro", 100, 100, EntitlementsInfo::Ok));
}

void TestChatHistory::cleanupTestCase()
{
    // A failed check returns from its test before the closing endTurn is reached, so a cloud turn
    // can still be running at this point.
    app()->agentSessions()->cancelAllRunning();
}

// Hands the page out through the parameter and returns an empty string if it could not be opened.
// QVERIFY cannot be used here because it returns without a value, so callers check the id
// themselves. The prompt "work" becomes the first transcript row, which runningTurnIsPickedUp
// relies on.
QString TestChatHistory::runningPage(std::unique_ptr<ChatPage> &page)
{
    page = newPage(app()->agentSessions()->create(QStringLiteral("Turn")));
    if (!page)
        return {};
    return sendCloudPrompt(m_service, page.get(), QStringLiteral("work"));
}

// QVERIFY returns from this helper alone: a failure is recorded, but the calling test goes on with
// its next line. The number of opened entries is read at the time of the call, so it includes
// those of earlier tests.
void TestChatHistory::endTurn(const QString &taskId)
{
    QVERIFY(endCloudTurn(m_service, int(m_service.opened.size()), taskId));
}

// The expected counts are the stored rows divided by 24, rounded up: 24 rows take one batch, 25
// take two, and 800 take 34 because 33 batches cover just 792. An empty conversation runs no batch
// at all. A change of the batch size or the storage limit has to be carried over here.
void TestChatHistory::replayInBatches_data()
{
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("batches");
    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("24 in one batch") << 24 << 1;
    QTest::newRow("25 in two") << 25 << 2;
    // The store keeps the newest 800 of them.
    QTest::newRow("2000 stored as 800") << 2000 << 34;
}

// By the batch size of 24, the first row is restored in a single batch and the second needs nine,
// which leaves gaps between batches where the pane could flash up. The new conversation is the
// counter-check in which the pane has to appear.
void TestChatHistory::emptyStateWaitsForTheReplay_data()
{
    QTest::addColumn<int>("messages");
    QTest::newRow("reopened conversation") << 24;
    QTest::newRow("long reopened conversation") << 200;
    QTest::newRow("new conversation") << 0;
}

// The suggestions of an empty chat never show for a conversation whose
// history is still on its way into the transcript.
void TestChatHistory::emptyStateWaitsForTheReplay()
{
    QFETCH(int, messages);
    const QString id = conversationOf(messages);
    // Built directly and not through newPage, which waits for the window: the samples have to
    // start with the very first show.
    auto page = std::make_unique<ChatPage>(app()->uiServices(), id);
    auto *pane = page->findChild<QWidget *>(QStringLiteral("chatEmptyPane"));
    QVERIFY(pane);
    int shown = 0;
    QObject counter;
    // isVisible is false while a parent is hidden, so samples taken before the page is shown add
    // nothing.
    const auto count = [&] { shown += pane->isVisible() ? 1 : 0; };
    // Declared after everything its callback uses, so the timer is destroyed first and no sample
    // can reach a pane or counter that is gone.
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, &counter, count);
    sampler.start(1);
    page->resize(640, 720);
    page->show();
    // The timer fires only while events are processed. The direct calls here, after the window is
    // exposed and after the restore cover moments that could pass between two ticks.
    count();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    count();
    QTRY_VERIFY_WITH_TIMEOUT(page->historyRestored(), 20000);
    count();
    // A count of 0 proves something only if the sampling can see the pane at all; the empty
    // conversation shows that it can.
    if (messages > 0)
        QCOMPARE(shown, 0);
    else
        QVERIFY(shown > 0);
    QCOMPARE(pane->isVisible(), messages == 0);
}

void TestChatHistory::replayInBatches()
{
    QFETCH(int, messages);
    QFETCH(int, batches);
    const QString id = conversationOf(messages);
    auto page = newPage(id);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(page->historyRestored(), 20000);
    // An exact count, so a replay that loads everything at once fails even though the resulting
    // transcript would be right.
    QCOMPARE(page->historyBatchesRun(), batches);
    auto *view = page->findChild<ChatTranscriptView *>();
    const int stored = int(app()->agentSessions()->store().messages(id).size());
    // The store itself is checked before the view, so a changed storage limit shows up here and
    // not as a wrong row count.
    QCOMPARE(stored, qMin(messages, 800));
    QCOMPARE(view->itemCount(), stored);
    QCOMPARE(page->findChild<QWidget *>(QStringLiteral("chatEmptyPane"))->isVisible(), messages == 0);
    QCOMPARE(view->isVisible(), messages > 0);
    if (messages > 0) {
        // Index of the oldest message kept. For 2000 messages it is 2000 - 800 = 1200, so the
        // transcript has to start with "question 1200" and hold "call-1202" in row 2. The role
        // checks work because 1200 is a multiple of four, which makes the first kept row a user
        // row again.
        const int first = messages - stored;
        QCOMPARE(view->roleAt(0), QStringLiteral("user"));
        QCOMPARE(view->textAt(0), QStringLiteral("question %1").arg(first));
        QCOMPARE(view->toolCallIdAt(2), QStringLiteral("call-%1").arg(first + 2));
        // The stored tool row has no result, yet after a replay it must not look like a call still
        // in progress.
        QVERIFY(!view->isRunningAt(2));
    }
    QVERIFY(!page->isBusy());
}

void TestChatHistory::hiddenToolRowsStayHidden_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QJsonObject>("extra");
    QTest::addColumn<int>("rows");
    // Builds the extra object of a Shell row. The entries of more land beside the payload, not
    // inside it, which lets the rows below put the same flag in the payload, on the row itself or
    // in the payload's data.
    const auto shell = [](const QJsonObject &payload, const QJsonObject &more = {}) {
        QJsonObject extra{{QStringLiteral("tool"), QStringLiteral("Shell")}, {QStringLiteral("payload"), payload}};
        for (auto it = more.begin(); it != more.end(); ++it)
            extra.insert(it.key(), it.value());
        return extra;
    };
    const QJsonObject hidden{{QStringLiteral("hide_from_client"), true}};
    QTest::newRow("smart mode block")
        << "tool" << shell({{QStringLiteral("error_code"), QStringLiteral("smart_mode_blocked")}}) << 0;
    QTest::newRow("hidden by the stored payload") << "tool" << shell(hidden) << 0;
    QTest::newRow("hidden by the stored row") << "tool" << shell({}, hidden) << 0;
    QTest::newRow("hidden by the result data, as when it ran")
        << "tool" << shell({{QStringLiteral("data"), hidden}}) << 0;
    QTest::newRow("a blank system line") << "system" << QJsonObject() << 0;
    // Neither tool name nor payload is present. The row is expected to show all the same: what
    // hides a tool row is an explicit mark, not missing data.
    QTest::newRow("a malformed tool row still shows") << "tool" << QJsonObject() << 1;
}

void TestChatHistory::hiddenToolRowsStayHidden()
{
    QFETCH(QString, role);
    QFETCH(QJsonObject, extra);
    QFETCH(int, rows);
    const QString id = app()->agentSessions()->create(QStringLiteral("Hidden rows"));
    // A system row holds only blanks.
    const QString content = role == QLatin1String("system") ? QStringLiteral("   ") : QString();
    app()->agentSessions()->appendMessage(id, message(role, content, extra));
    auto page = newPage(id);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(page->historyRestored(), 10000);
    QCOMPARE(page->findChild<ChatTranscriptView *>()->itemCount(), rows);
}

// The 2000 messages are stored as 800, which makes 34 batches. After the first one there is plenty
// left to replay when the page is destroyed.
void TestChatHistory::pageClosedMidway()
{
    const QString id = conversationOf(2000);
    // Not through newPage: waiting for the window to show runs the event loop
    // long enough on a busy machine for every batch to run.
    auto page = std::make_unique<ChatPage>(app()->uiServices(), id);
    page->resize(640, 720);
    page->show();
    // One pass of the event loop at a time: each batch posts the next, so the
    // page is seen between two batches, never after a timed burst of them. The
    // tick wakes the loop while the stored rows load off the GUI thread.
    QTimer tick;
    tick.start(20);
    // WaitForMoreEvents blocks until something arrives, so the deadline is looked at again only
    // when an event, if need be the tick, wakes the loop.
    const QDeadlineTimer deadline(10000);
    while (page->historyBatchesRun() < 1 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Two separate checks: the first fails if no batch ran in time, the second if the whole replay
    // was already over and closing the page would prove nothing.
    QVERIFY(page->historyBatchesRun() >= 1);
    QVERIFY(!page->historyRestored());
    // The page goes while its next batch is still due. The passes of the event loop that follow
    // give leftover work the chance to run; there is no further check, the test passes by getting
    // through them.
    page.reset();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

void TestChatHistory::runningTurnIsPickedUp()
{
    std::unique_ptr<ChatPage> first;
    const QString taskId = runningPage(first);
    QVERIFY(!taskId.isEmpty());
    // Read before the page is destroyed; the second page is opened on this id.
    const QString id = first->conversationId();
    first.reset();
    // The turn belongs to the session and not to the page, so it has to be running still, under
    // the same task id, with no page open.
    QCOMPARE(app()->agentSessions()->runningTaskId(id), taskId);
    auto page = newPage(id);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(page->historyRestored(), 10000);
    // Restoring the history alone leaves a page idle, as replayInBatches checks. Being busy here
    // shows that the new page found the running turn and took it over.
    QVERIFY(page->isBusy());
    QCOMPARE(page->activeTaskId(), taskId);
    QCOMPARE(page->findChild<ChatTranscriptView *>()->textAt(0), QStringLiteral("work"));
    endTurn(taskId);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
    auto *view = page->findChild<ChatTranscriptView *>();
    // Looks through all rows, so the check does not depend on how many rows the turn added before
    // its answer.
    bool answered = false;
    for (int i = 0; i < view->itemCount(); ++i)
        answered = answered || view->textAt(i).contains(QLatin1String("Done."));
    QVERIFY(answered);
}

// The second argument of publish is the task an event is sent under, while agent_task_id names the
// task whose output it carries; the cases below differ in how these two relate. The checks follow
// publish without waiting, so they rely on the event having been handled when it returns.
void TestChatHistory::shellStreamOfChildren()
{
    std::unique_ptr<ChatPage> page;
    const QString taskId = runningPage(page);
    QVERIFY(!taskId.isEmpty());
    auto *view = page->findChild<ChatTranscriptView *>();
    // Binds child-1 to the row call-task. The Task call planned next has no child yet, which makes
    // it the row that an unknown child's output can go to.
    publish("agent.waiting_tool", taskId,
            {{"tool", "Task"}, {"tool_call_id", "call-task"}, {"child_task_id", "child-1"},
             {"child_conversation_id", "conv-1"}});
    publish("agent.tool_planned", taskId, {{"tool", "Task"}, {"tool_call_id", "call-free"}});
    // A child the page has not seen, carried by the own task: shown (in the
    // newest unbound Task row) and kept.
    publish("agent.shell_stream", taskId, {{"agent_task_id", "child-2"}, {"chunk", "first\n"}});
    QVERIFY(page->childTaskIds().contains("child-2"));
    QCOMPARE(nestedShellOf(view, "call-free"), QStringLiteral("first\n"));
    // Afterwards its own events are taken.
    publish("agent.shell_stream", "child-2", {{"agent_task_id", "child-2"}, {"chunk", "second\n"}});
    QCOMPARE(nestedShellOf(view, "call-free"), QStringLiteral("first\nsecond\n"));
    // A bound child's output shows nested under its own Task row.
    publish("agent.shell_stream", "child-1", {{"agent_task_id", "child-1"}, {"chunk", "from child\n"}});
    QCOMPARE(nestedShellOf(view, "call-task"), QStringLiteral("from child\n"));
    // The other row is compared as well, so output that reached both Task rows would be noticed.
    QCOMPARE(nestedShellOf(view, "call-free"), QStringLiteral("first\nsecond\n"));
    // A stranger's stream is dropped.
    publish("agent.shell_stream", "other-task", {{"agent_task_id", "child-9"}, {"chunk", "no\n"}});
    QVERIFY(!page->childTaskIds().contains("child-9"));
    QCOMPARE(nestedShellOf(view, "call-free"), QStringLiteral("first\nsecond\n"));
    // The own task's command goes to its call's row.
    publish("agent.tool_planned", taskId,
            {{"tool", "Shell"}, {"tool_call_id", "call-sh"}, {"arguments", QJsonObject{{"command", "ls"}}}});
    publish("agent.shell_stream", taskId, {{"agent_task_id", taskId}, {"tool_call_id", "call-sh"}, {"chunk", "a\n"}});
    QCOMPARE(view->shellOutputAt(rowOf(view, "call-sh")), QStringLiteral("a\n"));
    // The own task's stream also carries an agent_task_id. It must not enter the set of children,
    // or its output would be treated like that of a sub-agent.
    QVERIFY(!page->childTaskIds().contains(taskId));
    QCOMPARE(nestedShellOf(view, "call-task"), QStringLiteral("from child\n"));
    endTurn(taskId);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), 10000);
    // The children are forgotten with the turn, and the late chunk below depends on it: child-2
    // was accepted earlier because it was in this set.
    QVERIFY(page->childTaskIds().isEmpty());
    // A former child's stream is dropped once the turn is over.
    publish("agent.shell_stream", "child-2", {{"agent_task_id", "child-2"}, {"chunk", "late\n"}});
    QCOMPARE(nestedShellOf(view, "call-free"), QStringLiteral("first\nsecond\n"));
}

// Each row gives one mirrored event of a child, the progress entry it should leave, and whether
// the child still counts as running afterwards. An empty expected object means that no entry is
// added.
void TestChatHistory::progressLines_data()
{
    QTest::addColumn<QJsonObject>("payload");
    QTest::addColumn<QJsonObject>("expected");
    QTest::addColumn<bool>("stillChild");
    const QString hundred = QString(100, QLatin1Char('d'));
    const QJsonObject base{{"child_task_id", "kid"}, {"parent_tool_call_id", "call-p"}};
    // Puts the event's own fields over a copy of base, so every row names the same child and the
    // same parent call, the one progressLines plans.
    const auto with = [&base](const QJsonObject &more) {
        QJsonObject out = base;
        for (auto it = more.begin(); it != more.end(); ++it)
            out.insert(it.key(), it.value());
        return out;
    };
    // The description wins over the path in the line, while the path is still reported in its own
    // field. Of the 100 letters 63 remain, and the ellipsis brings the detail to 64 characters.
    QTest::newRow("planned call with a long description")
        << with({{"parent_event", "agent.tool_planned"}, {"tool", "Read"},
                 {"arguments", QJsonObject{{"path", "a.cpp"}, {"description", hundred}}}})
        << QJsonObject{{"line", "Read \u00B7 " + QString(63, QLatin1Char('d')) + "\u2026"},
                       {"tool", "Read"}, {"path", "a.cpp"}, {"kind", "explore"}, {"done", false}}
        << true;
    // The raw arguments break off in the middle of the JSON. The pattern is complete and is used;
    // the path "sr" has no closing quote yet, so it is reported as empty and not as a
    // half-finished name.
    QTest::newRow("grep in lower case searches")
        << with({{"parent_event", "agent.tool_partial"}, {"tool", "grep"},
                 {"arguments_raw", R"({"pattern":"TODO","path":"sr)"}})
        << QJsonObject{{"line", "grep \u00B7 TODO"}, {"tool", "grep"}, {"path", ""}, {"kind", "search"},
                       {"done", false}}
        << true;
    QTest::newRow("a read by another name explores")
        << with({{"parent_event", "agent.tool_planned"}, {"tool", "PiRead"}, {"arguments", QJsonObject{{"path", "a.cpp"}}}})
        << QJsonObject{{"line", "PiRead \u00B7 a.cpp"}, {"tool", "PiRead"}, {"path", "a.cpp"}, {"kind", "explore"},
                       {"done", false}}
        << true;
    QTest::newRow("a write through the file tools edits")
        << with({{"parent_event", "agent.tool_planned"}, {"tool", "fs.write"}, {"arguments", QJsonObject{{"path", "b.txt"}}}})
        << QJsonObject{{"line", "fs.write \u00B7 b.txt"}, {"tool", "fs.write"}, {"path", "b.txt"}, {"kind", "edit"},
                       {"done", false}}
        << true;
    // With no arguments there is no detail, so the line is the bare tool name without the
    // separating dot.
    QTest::newRow("an await shows as a shell")
        << with({{"parent_event", "agent.tool_planned"}, {"tool", "Await"}, {"arguments", QJsonObject{}}})
        << QJsonObject{{"line", "Await"}, {"tool", "Await"}, {"path", ""}, {"kind", "shell"}, {"done", false}}
        << true;
    // current_step is the number 5 and not a text, so the line field is used instead, with its
    // blanks trimmed. The entry has no path key at all, unlike the empty path of the await row.
    QTest::newRow("communicate update falls back to line")
        << with({{"parent_event", "agent.communicate_update"}, {"current_step", 5}, {"line", "  step two  "}})
        << QJsonObject{{"line", "step two"}, {"tool", "CommunicateUpdate"}, {"kind", "other"}, {"done", false}}
        << true;
    // A finished call takes its path from the result data. The path stays out of the line, and the
    // entry carries no kind.
    QTest::newRow("finished tool takes the data path")
        << with({{"parent_event", "agent.tool_finished"}, {"tool", "Write"}, {"data", QJsonObject{{"path", "b.txt"}}}})
        << QJsonObject{{"line", "Write"}, {"tool", "Write"}, {"path", "b.txt"}, {"done", true}} << true;
    QTest::newRow("started") << with({{"parent_event", "agent.started"}})
                             << QJsonObject{{"line", "Working"}, {"say", "working"}, {"done", false}} << true;
    QTest::newRow("thinking") << with({{"parent_event", "agent.thinking"}})
                              << QJsonObject{{"line", "Thinking"}, {"say", "thinking"}, {"done", false}} << true;
    QTest::newRow("shell output") << with({{"parent_event", "agent.shell_output"}, {"delta", " ok \n"}})
                                  << QJsonObject{{"line", "Shell \u00B7 ok"}, {"tool", "Shell"}, {"kind", "shell"},
                                                 {"done", false}}
                                  << true;
    QTest::newRow("waiting for permission")
        << with({{"parent_event", "agent.waiting_permission"}, {"tool", "Shell"}, {"permission", "shell.run"}})
        << QJsonObject{{"line", "Waiting for permission \u00B7 Shell \u00B7 shell.run"}, {"tool", "Shell"},
                       {"permission", "shell.run"}, {"say", "waiting_permission"}, {"kind", "other"}, {"done", false}}
        << true;
    QTest::newRow("completed") << with({{"parent_event", "agent.completed"}})
                               << QJsonObject{{"line", "Subagent finished"}, {"say", "finished"}, {"done", true}} << false;
    QTest::newRow("failed") << with({{"parent_event", "agent.failed"}})
                            << QJsonObject{{"line", "Subagent stopped"}, {"say", "stopped"}, {"done", true}} << false;
    // The event leaves no line, but it still binds the child to the parent row and keeps it among
    // the running children.
    QTest::newRow("unknown event adds nothing") << with({{"parent_event", "agent.model"}}) << QJsonObject{} << true;
}

void TestChatHistory::progressLines()
{
    QFETCH(QJsonObject, payload);
    QFETCH(QJsonObject, expected);
    QFETCH(bool, stillChild);
    std::unique_ptr<ChatPage> page;
    const QString taskId = runningPage(page);
    QVERIFY(!taskId.isEmpty());
    // The parent call needs its row first, because the progress event refers to it through
    // parent_tool_call_id.
    publish("agent.tool_planned", taskId, {{"tool", "Task"}, {"tool_call_id", "call-p"}});
    publish("agent.subagent_progress", taskId, payload);
    auto *view = page->findChild<ChatTranscriptView *>();
    // The first mirrored step binds the row of its parent call.
    const QJsonObject row = payloadOf(view, "call-p");
    QCOMPARE(row.value("child_task_id").toString(), QStringLiteral("kid"));
    const QJsonArray progress = nestedProgressOf(view, "call-p");
    QCOMPARE(progress.isEmpty(), expected.isEmpty());
    // The whole object is compared, so a surplus key fails as much as a missing one: an empty path
    // and no path are different results.
    if (!expected.isEmpty())
        QCOMPARE(progress.last().toObject(), expected);
    QCOMPARE(page->childTaskIds().contains("kid"), stillChild);
    const QString event = payload.value("parent_event").toString();
    // An ended child settles its row with its outcome.
    QCOMPARE(view->isRunningAt(rowOf(view, "call-p")), stillChild);
    // A row without data reads as not settled, which is what a child still running should give.
    QCOMPARE(row.value("data").toObject().value("child_settled").toBool(), !stillChild);
    if (!stillChild)
        QCOMPARE(row.value("ok").toBool(), event == QLatin1String("agent.completed"));
    endTurn(taskId);
}

// What decides is the child id, not the tool name: a waiting Shell call without a child adds no
// row, while a call that names a child but no tool gets a running row called "Task".
void TestChatHistory::waitingTool()
{
    std::unique_ptr<ChatPage> page;
    const QString taskId = runningPage(page);
    QVERIFY(!taskId.isEmpty());
    auto *view = page->findChild<ChatTranscriptView *>();
    const int rows = view->itemCount();
    publish("agent.waiting_tool", taskId, {{"tool", "Shell"}, {"tool_call_id", "call-s"}});
    QCOMPARE(view->itemCount(), rows);
    publish("agent.waiting_tool", taskId, {{"tool_call_id", "call-t"}, {"child_task_id", "kid-w"}});
    QCOMPARE(view->itemCount(), rows + 1);
    const int row = rowOf(view, "call-t");
    QVERIFY(row >= 0);
    QVERIFY(view->isRunningAt(row));
    QCOMPARE(view->itemAt(row).name, QStringLiteral("Task"));
    QVERIFY(page->childTaskIds().contains("kid-w"));
    QCOMPARE(payloadOf(view, "call-t").value("child_task_id").toString(), QStringLiteral("kid-w"));
    endTurn(taskId);
}

// The child id is the number 7 and not a string. Such an event must leave no row and no entry in
// the set of children, even though agent.started is an event that otherwise writes a progress
// line.
void TestChatHistory::progressWithoutChildChangesNothing()
{
    std::unique_ptr<ChatPage> page;
    const QString taskId = runningPage(page);
    QVERIFY(!taskId.isEmpty());
    auto *view = page->findChild<ChatTranscriptView *>();
    const int rows = view->itemCount();
    publish("agent.subagent_progress", taskId, {{"parent_event", "agent.started"}, {"child_task_id", 7}});
    QCOMPARE(view->itemCount(), rows);
    QVERIFY(page->childTaskIds().isEmpty());
    endTurn(taskId);
}

// The columns say whether the row still runs, which child it is bound to, whether that child is
// still in the page's set, and whether the row is settled and with what outcome. The child's id
// comes as "id" in the background result and as "task_id" in the settled ones.
void TestChatHistory::finishedTaskCalls_data()
{
    QTest::addColumn<QJsonObject>("finished");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("child");
    QTest::addColumn<bool>("inSet");
    QTest::addColumn<bool>("finalized");
    QTest::addColumn<bool>("ok");
    const QJsonObject settledData{{"task_id", "kid-r"}, {"final_text", "all done"}, {"duration_ms", 1200}};
    QTest::newRow("background child keeps the row running")
        << QJsonObject{{"ok", true}, {"data", QJsonObject{{"accepted", true}, {"background", true}, {"id", "kid-b"},
                                                          {"conversation_id", "conv-b"}}}}
        << true << "kid-b" << true << false << false;
    // The result has no ok field. The final text and duration of a settled child are enough for
    // the row to end as a success.
    QTest::newRow("settled foreground child finishes its row in place")
        << QJsonObject{{"data", settledData}} << false << "kid-r" << false << true << true;
    // The data still says accepted and background, as in the first row, but child_settled beside
    // it takes precedence, so the row ends and the child leaves the set.
    QTest::newRow("background but settled takes the result step")
        << QJsonObject{{"ok", true}, {"child_settled", true},
                       {"data", QJsonObject{{"accepted", true}, {"background", true}, {"task_id", "kid-s"},
                                            {"conversation_steps", 3}}}}
        << false << "kid-s" << false << true << true;
    QTest::newRow("failed child")
        << QJsonObject{{"ok", false}, {"data", QJsonObject{{"task_id", "kid-f"}, {"final_text", "broke"}}}} << false
        << "kid-f" << false << true << false;
    // The row ends without a child. Its settled and ok columns are not compared, because
    // finishedTaskCalls skips those checks when the child is empty.
    QTest::newRow("no child id binds nothing")
        << QJsonObject{{"ok", true}, {"data", QJsonObject{{"final_text", "x"}}}} << false << "" << false << false
        << false;
}

void TestChatHistory::finishedTaskCalls()
{
    QFETCH(QJsonObject, finished);
    QFETCH(bool, running);
    QFETCH(QString, child);
    QFETCH(bool, inSet);
    QFETCH(bool, finalized);
    QFETCH(bool, ok);
    std::unique_ptr<ChatPage> page;
    const QString taskId = runningPage(page);
    QVERIFY(!taskId.isEmpty());
    auto *view = page->findChild<ChatTranscriptView *>();
    publish("agent.tool_planned", taskId,
            {{"tool", "Task"}, {"tool_call_id", "call-x"}, {"arguments", QJsonObject{{"description", "split"}}}});
    // The result gets the same call id as the planned call, so it has to land in that row; a
    // second row for call-x would make rowsOf return 2.
    QJsonObject payload = finished;
    payload.insert("tool", "Task");
    payload.insert("tool_call_id", "call-x");
    publish("agent.tool_finished", taskId, payload);
    QCOMPARE(rowsOf(view, "call-x"), 1);
    QCOMPARE(view->isRunningAt(rowOf(view, "call-x")), running);
    const QJsonObject row = payloadOf(view, "call-x");
    if (!child.isEmpty()) {
        QCOMPARE(row.value("child_task_id").toString(), child);
        QCOMPARE(row.value("data").toObject().value("child_settled").toBool(), finalized);
        if (finalized)
            QCOMPARE(row.value("ok").toBool(), ok);
    }
    QCOMPARE(page->childTaskIds().contains(child), inSet);
    // The size is checked too, because contains alone would miss a wrong id added beside the
    // expected one.
    QCOMPARE(page->childTaskIds().size(), inSet ? 1 : 0);
    // The closing event carries no parent_tool_call_id. The row has to be found through the child
    // id bound to it by the finished event.
    if (running) {
        // The background child ends later: its row ends with it.
        publish("agent.subagent_progress", taskId, {{"child_task_id", child}, {"parent_event", "agent.completed"}});
        QCOMPARE(rowsOf(view, "call-x"), 1);
        QVERIFY(!view->isRunningAt(rowOf(view, "call-x")));
        // Read again, because row holds the payload from before the child ended.
        const QJsonObject settled = payloadOf(view, "call-x");
        QVERIFY(settled.value("data").toObject().value("child_settled").toBool());
        QVERIFY(settled.value("ok").toBool());
    }
    endTurn(taskId);
}

// Brings two states into one picture: call-a still running with its child's shell output, and
// call-b finished with a final text. The only check on the result is that the picture was saved.
void TestChatHistory::pictures()
{
    std::unique_ptr<ChatPage> page;
    const QString taskId = runningPage(page);
    QVERIFY(!taskId.isEmpty());
    page->resize(720, 600);
    publish("agent.tool_planned", taskId,
            {{"tool", "Task"}, {"tool_call_id", "call-a"}, {"arguments", QJsonObject{{"description", "tests"}}}});
    // Has to come before the shell stream below, which is sent under kid-a itself: output of a
    // child the page does not know yet would be dropped, as shellStreamOfChildren shows.
    publish("agent.waiting_tool", taskId, {{"tool", "Task"}, {"tool_call_id", "call-a"}, {"child_task_id", "kid-a"}});
    publish("agent.shell_stream", "kid-a", {{"agent_task_id", "kid-a"}, {"chunk", "ctest: 12 passed\n"}});
    publish("agent.tool_planned", taskId,
            {{"tool", "Task"}, {"tool_call_id", "call-b"}, {"arguments", QJsonObject{{"description", "docs"}}}});
    publish("agent.tool_finished", taskId,
            {{"tool", "Task"}, {"tool_call_id", "call-b"}, {"ok", true},
             {"data", QJsonObject{{"task_id", "kid-b"}, {"final_text", "written"}}}});
    QVERIFY(TestShots::save(page.get(), QStringLiteral("chat"), QStringLiteral("subagent-rows")));
    endTurn(taskId);
}

// The moc file is included after this because the Q_OBJECT class is defined in a source file and
// not in a header.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestChatHistory)
#include "tst_chathistory.moc"
