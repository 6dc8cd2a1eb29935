/*
 * Checks the message tools from call to bus event: what a call returns, which task its event is
 * filed under and what the payload holds. Tests that need events attach a Subscriber to the Rig's
 * bus before the call, then wait for the events and compare them with the result.
 * CommunicateUpdate has further effects: it records the trimmed step in the process-wide
 * AgentModeStore and, when called from a task, publishes progress under the parent found in the
 * task table. That lookup is also run from worker threads, where the answer depends on the owning
 * thread running its event loop.
 */
#include "core/chat/agentmodestore.h"
#include "core/tools/rivode/rivodemessagetools.h"
#include "tests/support/testenv.h"
#include "tests/tools/rivode/rivodetoolrig.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTest>
#include <QThread>

using namespace RivodeTest;

namespace {

// Every event the bus hands its subscribers, in order.
struct Subscriber {
    explicit Subscriber(EventBus *bus)
    {
        // The context object ties the connection to this Subscriber's lifetime and thread: an
        // event published from a worker thread is queued and arrives only once this thread runs
        // its event loop. The lambda holds this, so a Subscriber has to stay where it was built.
        QObject::connect(bus, &EventBus::eventPublished, &context,
                         [this](const BusEvent &event) {
                             // Types without the agent. prefix are dropped here, so other traffic
                             // on the bus cannot disturb the counts the tests make.
                             if (event.type.startsWith(QLatin1String("agent.")))
                                 events.append(event);
                         });
    }
    // Keeps arrival order, so first() and last() on the answer mean the earliest and the latest
    // event of that type.
    QList<BusEvent> ofType(const QString &type) const
    {
        QList<BusEvent> out;
        for (const BusEvent &event : events) {
            if (event.type == type)
                out.append(event);
        }
        return out;
    }
    QObject context;
    QList<BusEvent> events;
};

// Gives the new task's id, or an empty string when the manager refuses it. A parent link is made
// only through the input, by its parent_task_id key.
QString createTask(TaskManager &tasks, const QJsonObject &input)
{
    TaskCreateRequest request;
    request.type = QStringLiteral("echo");
    request.input = input;
    const TaskCreateResult created = tasks.createTask(request);
    return created.ok ? created.task.id : QString();
}

} // namespace

// Tests build their own Rig, so bus, registry and tasks start fresh; only the mode store outlives
// a test.
class TestRivodeMessageTools : public QObject {
    Q_OBJECT
private slots:
    void init();
    void publishedEvents_data();
    void publishedEvents();
    void publishDefinitions();
    void publishWithoutBus();
    void communicateUpdate_data();
    void communicateUpdate();
    void emptyStepKeepsTheRecordedOne();
    void parentFoundFromAToolThread();
    void parentLookupGivesUpWhenCancelled();
};

void TestRivodeMessageTools::init()
{
    // The store is a singleton and the communicateUpdate rows share the conversation conv-u, so a
    // step left by one row could make the next pass without recording anything.
    AgentModeStore::instance()->clearAll();
}

// The rows differ in the task_id argument: absent, a string, an empty string, a number. Only a
// string replaces the conversation id as the event's task.
void TestRivodeMessageTools::publishedEvents_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("eventTask");
    QTest::newRow("summary under the conversation, not the hidden task id")
        << QStringLiteral("SendFinalSummary") << QByteArray(R"({"final_summary":"Done: two files."})")
        << QStringLiteral("agent.final_summary") << QStringLiteral("conv-m");
    QTest::newRow("a task_id argument names the event's task")
        << QStringLiteral("SendToUser") << QByteArray(R"({"message":"Look","task_id":"other-task"})")
        << QStringLiteral("agent.send_to_user") << QStringLiteral("other-task");
    // Present but empty is not the same as absent: the event gets an empty task, not conv-m.
    QTest::newRow("an empty task_id is used as it is")
        << QStringLiteral("SendToUser") << QByteArray(R"({"message":"Look","task_id":""})")
        << QStringLiteral("agent.send_to_user") << QString();
    // The number 12 is ignored when the event's task is chosen, yet it stays in the payload as it
    // was sent.
    QTest::newRow("a task_id that is no string falls back to the conversation")
        << QStringLiteral("SendMessage") << QByteArray(R"({"to":"agent-2","body":{"k":1},"task_id":12})")
        << QStringLiteral("agent.send_message") << QStringLiteral("conv-m");
}

void TestRivodeMessageTools::publishedEvents()
{
    QFETCH(QString, tool);
    QFETCH(QByteArray, args);
    QFETCH(QString, type);
    QFETCH(QString, eventTask);
    Rig rig;
    QVERIFY(rig.ok);
    // Attached before the call, since an event published earlier would not be replayed to it.
    Subscriber subscriber(&rig.bus);
    const ToolResult result = rig.call(tool, object(args), QStringLiteral("conv-m"), QStringLiteral("task-m"));
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    // Polls while running the event loop, so an event that arrives late still counts, and a second
    // one already there fails the comparison.
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.ofType(type).size(), 1, 10000);
    const BusEvent event = subscriber.ofType(type).first();
    QCOMPARE(event.taskId, eventTask);
    // The payload is the caller's arguments unchanged plus three underscored keys. The running
    // task shows up only as _task_id: for the summary row the event is filed under conv-m while
    // _task_id says task-m.
    QJsonObject expected = object(args);
    expected.insert(QStringLiteral("_conversation_id"), QStringLiteral("conv-m"));
    expected.insert(QStringLiteral("_task_id"), QStringLiteral("task-m"));
    expected.insert(QStringLiteral("_tool_call_id"), QStringLiteral("tc-1"));
    QCOMPARE(event.payload, expected);
    // The seq in the answer has to be that of the event delivered, so a caller can match the two.
    QCOMPARE(result.data, (QJsonObject{{QStringLiteral("seq"), event.seq},
                                       {QStringLiteral("type"), type},
                                       {QStringLiteral("accepted"), true}}));
}

// Pins what the registry offers a model for these tools, then shows that the schema is enforced
// before a tool runs.
void TestRivodeMessageTools::publishDefinitions()
{
    Rig rig;
    const ToolDefinition summary = rig.registry.definition(QStringLiteral("SendFinalSummary"));
    // Pins the length of the text in UTF-16 units: an edit to the description that changes its
    // length has to change this number too.
    QCOMPARE(summary.description.size(), 371);
    QCOMPARE(summary.inputSchema.value(QStringLiteral("required")).toArray(),
             QJsonArray{QStringLiteral("final_summary")});
    QVERIFY(summary.inputSchema.value(QStringLiteral("properties")).toObject().contains(QStringLiteral("final_summary")));
    QCOMPARE(rig.registry.definition(QStringLiteral("SendToUser")).inputSchema.value(QStringLiteral("required")).toArray(),
             QJsonArray{QStringLiteral("message")});
    // No properties are named and none required, which is why the SendMessage row above can pass
    // to, body and task_id freely.
    QCOMPARE(rig.registry.definition(QStringLiteral("SendMessage")).inputSchema,
             object(R"({"type":"object","properties":{}})"));
    const ToolDefinition update = rig.registry.definition(QStringLiteral("CommunicateUpdate"));
    // QJsonObject gives its keys sorted, so the expected list is alphabetical and not in the order
    // of declaration.
    QCOMPARE(update.inputSchema.value(QStringLiteral("properties")).toObject().keys(),
             (QStringList{QStringLiteral("completed_subtitle"), QStringLiteral("current_step"),
                          QStringLiteral("final_summary")}));
    // With nothing required, a call holding only final_summary is valid;
    // emptyStepKeepsTheRecordedOne relies on that.
    QVERIFY(!update.inputSchema.contains(QStringLiteral("required")));

    // The schema holds: a summary without its text never reaches the bus.
    Subscriber subscriber(&rig.bus);
    const ToolResult refused = rig.call(QStringLiteral("SendFinalSummary"), QJsonObject{}, QStringLiteral("c"));
    QCOMPARE(refused.status, 400);
    // Gives a wrongly queued event its chance to arrive before its absence is asserted.
    QCoreApplication::processEvents();
    QVERIFY(subscriber.ofType(QStringLiteral("agent.final_summary")).isEmpty());
}

void TestRivodeMessageTools::publishWithoutBus()
{
    // Built and executed directly, not through a Rig, because a Rig brings a bus of its own.
    const std::unique_ptr<EventPublishTool> tool = makeSendToUserTool(nullptr);
    const ToolResult result = tool->execute(object(R"({"message":"x"})"), ToolExecutionContext());
    QCOMPARE(result.status, 500);
    QCOMPARE(result.errorCode, QStringLiteral("unavailable"));
    QCOMPARE(result.errorMessage, QStringLiteral("Event bus missing"));

    // CommunicateUpdate still records and answers.
    CommunicateUpdateTool update(nullptr, nullptr);
    ToolExecutionContext ctx;
    ctx.conversationId = QStringLiteral("no-bus");
    // The _task_id makes this look like a call from a run, so the missing task manager has to be
    // tolerated as well as the missing bus.
    const ToolResult ok = update.execute(object(R"({"current_step":"Reading","_task_id":"t"})"), ctx);
    QVERIFY(ok.ok);
    QCOMPARE(AgentModeStore::instance()->currentStep(QStringLiteral("no-bus")), QStringLiteral("Reading"));
}

// Each row names a caller by a key that the test turns into a real task id; progressTask is the
// key of the task the progress event should be filed under.
void TestRivodeMessageTools::communicateUpdate_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("caller");
    QTest::addColumn<bool>("progress");
    QTest::addColumn<QString>("progressTask");
    QTest::newRow("outside a run: the update alone, under the conversation")
        << QStringLiteral("CommunicateUpdate") << QString() << false << QString();
    QTest::newRow("a top-level run: progress under its own task")
        << QStringLiteral("CommunicateUpdate") << QStringLiteral("top") << true << QStringLiteral("top");
    QTest::newRow("a sub-agent: progress under its parent")
        << QStringLiteral("CommunicateUpdate") << QStringLiteral("child") << true << QStringLiteral("parent");
    QTest::newRow("through the old name: progress under the parent")
        << QStringLiteral("UpdateCurrentStep") << QStringLiteral("child") << true << QStringLiteral("parent");
    // With no record to read a parent from, the caller's own id is used, the same outcome as for a
    // task that has no parent.
    QTest::newRow("a task the manager does not know: progress under the caller")
        << QStringLiteral("CommunicateUpdate") << QStringLiteral("ghost") << true << QStringLiteral("ghost");
}

void TestRivodeMessageTools::communicateUpdate()
{
    QFETCH(QString, tool);
    QFETCH(QString, caller);
    QFETCH(bool, progress);
    QFETCH(QString, progressTask);
    Rig rig;
    QVERIFY(rig.ok);
    const QString parent = createTask(rig.tasks, {});
    QVERIFY(!parent.isEmpty());
    // The child's parent_task_id carries a leading space on purpose: progress must still be filed
    // under the bare parent id, so the lookup has to trim it.
    QHash<QString, QString> ids{{QStringLiteral("parent"), parent},
                                {QStringLiteral("top"), createTask(rig.tasks, {})},
                                {QStringLiteral("child"),
                                 createTask(rig.tasks, {{QStringLiteral("parent_task_id"), QStringLiteral(" ") + parent}})},
                                {QStringLiteral("ghost"), QStringLiteral("no-such-task")}};
    // The empty caller of the first row is no key in the hash, so value() gives an empty id, which
    // stands for a call outside a run.
    const QString callerId = ids.value(caller);
    Subscriber subscriber(&rig.bus);

    // The padding tells the two forms of the step apart: the answer, the store and the progress
    // line hold it trimmed, while the update event repeats the argument with its spaces.
    const QJsonObject args{{QStringLiteral("current_step"), QStringLiteral("  Reading the parser  ")},
                           {QStringLiteral("completed_subtitle"), QStringLiteral("read")}};
    const ToolResult result = rig.call(tool, args, QStringLiteral("conv-u"), callerId);
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data, (QJsonObject{{QStringLiteral("current_step"), QStringLiteral("Reading the parser")},
                                       {QStringLiteral("recorded"), true},
                                       {QStringLiteral("conversation_id"), QStringLiteral("conv-u")}}));
    QCOMPARE(AgentModeStore::instance()->currentStep(QStringLiteral("conv-u")), QStringLiteral("Reading the parser"));

    QTRY_COMPARE_WITH_TIMEOUT(subscriber.ofType(QStringLiteral("agent.communicate_update")).size(), 1, 10000);
    const BusEvent update = subscriber.ofType(QStringLiteral("agent.communicate_update")).first();
    // The update is filed under the calling task, not its parent; only without a task does the
    // conversation id take its place.
    QCOMPARE(update.taskId, callerId.isEmpty() ? QStringLiteral("conv-u") : callerId);
    QCOMPARE(update.payload.value(QStringLiteral("current_step")).toString(), QStringLiteral("  Reading the parser  "));
    QCOMPARE(update.payload.value(QStringLiteral("_conversation_id")).toString(), QStringLiteral("conv-u"));
    QCOMPARE(update.payload.value(QStringLiteral("_task_id")).toString(), callerId);

    if (!progress) {
        // The update has already arrived here; one more turn of the event loop lets a stray
        // progress event show itself.
        QCoreApplication::processEvents();
        QVERIFY(subscriber.ofType(QStringLiteral("agent.subagent_progress")).isEmpty());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.ofType(QStringLiteral("agent.subagent_progress")).size(), 1, 10000);
    const BusEvent step = subscriber.ofType(QStringLiteral("agent.subagent_progress")).first();
    QCOMPARE(step.taskId, ids.value(progressTask));
    // This is the caller even when it has no parent: for the top row the event's task and
    // child_task_id are the same id.
    QCOMPARE(step.payload.value(QStringLiteral("child_task_id")).toString(), callerId);
    QCOMPARE(step.payload.value(QStringLiteral("parent_event")).toString(), QStringLiteral("agent.communicate_update"));
    // A call through UpdateCurrentStep reports the current name as well, so listeners need to know
    // only one.
    QCOMPARE(step.payload.value(QStringLiteral("tool")).toString(), QStringLiteral("CommunicateUpdate"));
    QCOMPARE(step.payload.value(QStringLiteral("conversation_id")).toString(), QStringLiteral("conv-u"));
    QCOMPARE(step.payload.value(QStringLiteral("line")).toString(), QStringLiteral("Reading the parser"));
    QCOMPARE(step.payload.value(QStringLiteral("completed_subtitle")).toString(), QStringLiteral("read"));
    QCOMPARE(step.payload.value(QStringLiteral("_tool_call_id")).toString(), QStringLiteral("tc-1"));
}

// A call without a step must not wipe the recorded one. The two calls share a conversation and
// differ in whether current_step is given.
void TestRivodeMessageTools::emptyStepKeepsTheRecordedOne()
{
    Rig rig;
    QVERIFY(rig.ok);
    const QString task = createTask(rig.tasks, {});
    Subscriber subscriber(&rig.bus);
    QVERIFY(rig.call(QStringLiteral("CommunicateUpdate"), object(R"({"current_step":"Writing tests"})"),
                     QStringLiteral("conv-e"), task)
                .ok);
    const ToolResult empty = rig.call(QStringLiteral("CommunicateUpdate"), object(R"({"final_summary":"all done"})"),
                                      QStringLiteral("conv-e"), task);
    QVERIFY(empty.ok);
    // The answer reports the step of this call, which is empty, while the store still holds the
    // earlier one.
    QCOMPARE(empty.data.value(QStringLiteral("current_step")).toString(), QString());
    QCOMPARE(AgentModeStore::instance()->currentStep(QStringLiteral("conv-e")), QStringLiteral("Writing tests"));
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.ofType(QStringLiteral("agent.subagent_progress")).size(), 2, 10000);
    // The key is left out altogether, not sent empty, so a listener can tell no new line from a
    // blank one.
    QVERIFY(!subscriber.ofType(QStringLiteral("agent.subagent_progress")).last().payload.contains(QStringLiteral("line")));
    QCOMPARE(subscriber.ofType(QStringLiteral("agent.communicate_update")).size(), 2);
}

// Tools run on the agent's pool; the task table belongs to the GUI thread.
void TestRivodeMessageTools::parentFoundFromAToolThread()
{
    Rig rig;
    QVERIFY(rig.ok);
    const QString parent = createTask(rig.tasks, {});
    const QString child = createTask(rig.tasks, {{QStringLiteral("parent_task_id"), parent}});
    Subscriber subscriber(&rig.bus);
    ToolResult result;
    std::atomic<bool> done{false};
    std::unique_ptr<QThread> worker(QThread::create([&] {
        result = rig.call(QStringLiteral("UpdateCurrentStep"), object(R"({"current_step":"Pooled"})"),
                          QStringLiteral("conv-t"), child);
        done = true;
    }));
    worker->start();
    // Waiting this way keeps the event loop turning, which the worker's parent lookup needs for
    // its answer; a plain wait() here would block it.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);
    // Joined before result is read, so the worker has finished with the variables it captured by
    // reference.
    QVERIFY(worker->wait(10000));
    QVERIFY(result.ok);
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.ofType(QStringLiteral("agent.subagent_progress")).size(), 1, 10000);
    QCOMPARE(subscriber.ofType(QStringLiteral("agent.subagent_progress")).first().taskId, parent);
}

// A GUI thread that never answers (busy, or waiting for the tool itself)
// costs the parent link, not a hung tool thread.
void TestRivodeMessageTools::parentLookupGivesUpWhenCancelled()
{
    Rig rig;
    QVERIFY(rig.ok);
    const QString parent = createTask(rig.tasks, {});
    const QString child = createTask(rig.tasks, {{QStringLiteral("parent_task_id"), parent}});
    ToolExecutionContext ctx;
    ctx.cancelToken = std::make_shared<CancellationToken>();
    // Cancelled before the worker starts, so the lookup meets a cancelled token from the outset.
    ctx.cancelToken->requestCancel();
    // A value the lookup would not give, so the empty string compared below must have been written
    // by it.
    QString found = QStringLiteral("unset");
    std::unique_ptr<QThread> worker(QThread::create(
        [&] { found = CommunicateUpdateTool::parentTaskId(&rig.tasks, child, ctx, 60000); }));
    worker->start();
    // This thread does not run its event loop meanwhile.
    QVERIFY(worker->wait(10000));
    QCOMPARE(found, QString());
    // Answered once the GUI thread is free again.
    QCOMPARE(CommunicateUpdateTool::parentTaskId(&rig.tasks, child, ToolExecutionContext()), parent);
}

VORLEX_TEST_MAIN(TestRivodeMessageTools)
#include "tst_rivodemessagetools.moc"
