/*
 * Drives real agent runs whose tool calls start child agent tasks, and checks how a parent waits
 * for those children, records their results and reacts when they fail, vanish or are cancelled.
 * The fixture's fake tools split the work: one creates a child through the task manager and
 * answers 202 with its id, another blocks that child on a named gate. A test starts a parent,
 * polls until events or statuses show the wanted state, opens gates to decide when children end,
 * then reads the bus, the task table and the finished signal. Tool handlers run on pool threads
 * but create tasks on the task manager's thread, so the test thread must keep its event loop
 * turning while a child is being made.
 */
#include "core/context/systempromptassembler.h"
#include "tests/agent/agentfixture.h"
#include "tests/support/testenv.h"
#include "tests/support/toolgates.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QSet>
#include <QSignalSpy>
#include <QTimer>
#include <QWaitCondition>

using namespace AgentTest;

namespace {

// Answers starts whose input carries "canned" at once with that result, so a
// test can shape a child's task result exactly; every other start is real.
class Engine final : public AgentEngine {
public:
    using AgentEngine::AgentEngine;
    // A canned run never reaches the base class, so the plan in its input is not executed and no
    // gate is waited on.
    void start(const QString &taskId, const QJsonObject &input) override
    {
        // A missing key gives an undefined value, which is no object, so ordinary starts fall
        // through to the real engine. An empty object still counts as canned.
        const QJsonValue canned = input.value(QStringLiteral("canned"));
        if (canned.isObject()) {
            const QJsonObject result = canned.toObject();
            // The zero timer delivers the signal from the event loop, after start() has returned,
            // so the caller never sees a run finish while still starting it. The id and result are
            // captured by value because the arguments are gone by then, and using the engine as
            // context drops the call if the engine is destroyed first.
            QTimer::singleShot(0, this, [this, taskId, result] { emit finished(taskId, true, result, QString()); });
            return;
        }
        AgentEngine::start(taskId, input);
    }
};

// Gate names tie a test together: the test passes a name to Task, the child's Hold call waits on
// it, and childByGate leads from it to the child's id. Two children of one test therefore need
// different names, or the later one replaces the earlier in the map.
struct Fixture : AgentFixture<Engine> {
    Fixture()
        : AgentFixture(true)
    {
        // Each held child occupies a pool thread until its gate opens; two
        // children must be able to wait side by side even on a one-core machine.
        if (auto *pool = engine.findChild<QThreadPool *>(QStringLiteral("AgentToolPool")))
            pool->setMaxThreadCount(4);
        // The one step of each child's plan. It keeps the child running for as long as the test
        // wants, and the fail flag then decides how the child ends.
        registry.registerTool(std::make_unique<FakeTool>(
            QStringLiteral("Hold"),
            ToolJsonSchema::objectSchema({{QStringLiteral("gate"), ToolJsonSchema::stringProp(QStringLiteral("gate"))},
                                          {QStringLiteral("fail"), ToolJsonSchema::booleanProp(QStringLiteral("fail"))}}),
            [this](const QJsonObject &args, const ToolExecutionContext &ctx) {
                // A false return means the wait was given up, not that the gate opened. It is
                // handled before the fail flag is read, so a cancelled child with fail set does
                // not report "boom".
                if (!gates.pass(args.value(QStringLiteral("gate")).toString(), ctx))
                    return ToolResult::fail(499, QStringLiteral("cancelled"), QStringLiteral("Tool cancelled"));
                if (args.value(QStringLiteral("fail")).toBool())
                    return ToolResult::fail(500, QStringLiteral("boom"), QStringLiteral("child broke"));
                return ToolResult::success({{QStringLiteral("held"), true}});
            }));

        // Starts the child on the parent's behalf. startChild() also reads _task_id and
        // _tool_call_id, which are not in this schema and which no test passes. With ask set the
        // handler runs twice: the first call returns the permission request, and the call after
        // approval sees userApproved and succeeds.
        registry.registerTool(std::make_unique<FakeTool>(
            QStringLiteral("Task"),
            ToolJsonSchema::objectSchema(
                {{QStringLiteral("description"), ToolJsonSchema::stringProp(QStringLiteral("description"))},
                 {QStringLiteral("gate"), ToolJsonSchema::stringProp(QStringLiteral("gate"))},
                 {QStringLiteral("fail"), ToolJsonSchema::booleanProp(QStringLiteral("fail"))},
                 {QStringLiteral("unlinked"), ToolJsonSchema::booleanProp(QStringLiteral("unlinked"))},
                 {QStringLiteral("ghost"), ToolJsonSchema::booleanProp(QStringLiteral("ghost"))},
                 {QStringLiteral("conversation"), ToolJsonSchema::stringProp(QStringLiteral("conversation"))},
                 {QStringLiteral("canned"), ToolJsonSchema::stringProp(QStringLiteral("canned"))},
                 {QStringLiteral("ask"), ToolJsonSchema::booleanProp(QStringLiteral("ask"))}}),
            [this](const QJsonObject &args, const ToolExecutionContext &ctx) {
                // Starts no child: asks the user first, then answers plainly.
                if (args.value(QStringLiteral("ask")).toBool())
                    return ctx.userApproved ? ToolResult::success({{QStringLiteral("approved"), true}})
                                            : askResult(QStringLiteral("terminal.execute"));
                return startChild(args);
            }));
    }

    // The body runs before the gates and the base with its engine are destroyed, so a handler
    // still blocked on a gate can return and give up its pool thread during teardown.
    ~Fixture() { gates.openAll(); }

    // Reports a started child it never made, so no task manager knows it.
    void registerSpawn()
    {
        // The background value is passed through as given. When the caller leaves it out, the
        // undefined value puts no such key into the result, and the engine treats the call as one
        // to wait for.
        registry.registerTool(std::make_unique<FakeTool>(
            QStringLiteral("Spawn"),
            ToolJsonSchema::objectSchema(
                {{QStringLiteral("background"), ToolJsonSchema::booleanProp(QStringLiteral("background"))}}),
            [](const QJsonObject &args, const ToolExecutionContext &) {
                return ToolResult::success({{QStringLiteral("accepted"), true},
                                            {QStringLiteral("task_id"), QStringLiteral("elsewhere")},
                                            {QStringLiteral("background"), args.value(QStringLiteral("background"))}},
                                           202);
            }));
    }

    // Runs on the tool pool: the task manager is reached on its own thread.
    ToolResult startChild(const QJsonObject &args)
    {
        // Returns before any task is created, so the id "ghost" leads nowhere and childByGate gets
        // no entry.
        if (args.value(QStringLiteral("ghost")).toBool())
            return ToolResult::success({{QStringLiteral("accepted"), true}, {QStringLiteral("task_id"), QStringLiteral("ghost")}},
                                       202);
        // The conversions fill in defaults: a missing gate becomes an empty name and a missing
        // fail becomes false.
        const QJsonObject hold{{QStringLiteral("gate"), args.value(QStringLiteral("gate")).toString()},
                               {QStringLiteral("fail"), args.value(QStringLiteral("fail")).toBool()}};
        // The child is itself a scripted agent with a plan of a single Hold call, which is why the
        // tests expect one step and a final text that speaks of 1 steps.
        QJsonObject input{{QStringLiteral("provider"), QStringLiteral("scripted")},
                          {QStringLiteral("is_subagent"), true},
                          {QStringLiteral("allowed_tools"), toolList()},
                          {QStringLiteral("plan"),
                           QJsonArray{QJsonObject{{QStringLiteral("tool"), QStringLiteral("Hold")},
                                                  {QStringLiteral("input"), hold}}}}};
        // Without these two ids the child does not know its parent. The parent still learns the
        // child's id from the 202 result below and waits for it as usual.
        if (!args.value(QStringLiteral("unlinked")).toBool()) {
            input.insert(QStringLiteral("parent_task_id"), args.value(QStringLiteral("_task_id")));
            input.insert(QStringLiteral("parent_tool_call_id"), args.value(QStringLiteral("_tool_call_id")));
        }
        const QString conversation = args.value(QStringLiteral("conversation")).toString();
        if (!conversation.isEmpty())
            input.insert(QStringLiteral("conversation_id"), conversation);
        // The result travels as JSON text because the tool's schema declares this argument as a
        // string; here it is turned back into the object that Engine::start() looks for.
        const QString canned = args.value(QStringLiteral("canned")).toString();
        if (!canned.isEmpty())
            input.insert(QStringLiteral("canned"), QJsonDocument::fromJson(canned.toUtf8()).object());
        TaskCreateResult created;
        // The pool thread sleeps until the lambda has run on the task manager's thread, which is
        // what makes capturing the local result by reference valid. Calling this from the task
        // manager's own thread would deadlock, and so would a test thread that blocks without
        // running its event loop.
        QMetaObject::invokeMethod(
            &tasks,
            [this, &created, input] {
                TaskCreateRequest request;
                request.type = QStringLiteral("agent");
                request.input = input;
                created = tasks.createTask(request);
            },
            Qt::BlockingQueuedConnection);
        // A refused creation becomes a failed tool call carrying the manager's own code and
        // message, and leaves the map untouched.
        if (!created.ok)
            return ToolResult::fail(500, created.code, created.message);
        {
            // The entry is written before the 202 result is returned, so once the parent has
            // announced that it waits for this call, child() already knows the id.
            QMutexLocker lock(&childMutex);
            childByGate.insert(args.value(QStringLiteral("gate")).toString(), created.task.id);
        }
        return ToolResult::success({{QStringLiteral("accepted"), true},
                                    {QStringLiteral("task_id"), created.task.id},
                                    {QStringLiteral("background"), false}},
                                   202);
    }

    // Gives an empty string until the child has been created, so tests either poll on it or first
    // wait for the parent's waiting notice.
    QString child(const QString &gate)
    {
        QMutexLocker lock(&childMutex);
        return childByGate.value(gate);
    }

    // Puts all calls into the tool_calls of one plan entry, so they form a single batch whose
    // children can run side by side. Returns an empty id if the task was refused.
    QString startScripted(const QJsonArray &calls)
    {
        TaskCreateRequest request;
        request.type = QStringLiteral("agent");
        request.input = {{QStringLiteral("provider"), QStringLiteral("scripted")},
                         {QStringLiteral("allowed_tools"), toolList()},
                         {QStringLiteral("plan"), QJsonArray{QJsonObject{{QStringLiteral("tool_calls"), calls}}}}};
        const TaskCreateResult created = tasks.createTask(request);
        return created.ok ? created.task.id : QString();
    }

    // Parents and children share this list. It names Spawn even in tests that do not call
    // registerSpawn() and so have no such tool.
    static QJsonArray toolList() { return {QStringLiteral("Task"), QStringLiteral("Hold"), QStringLiteral("Spawn")}; }

    static QJsonObject taskEntry(const QJsonObject &input)
    {
        return {{QStringLiteral("tool"), QStringLiteral("Task")}, {QStringLiteral("input"), input}};
    }

    // An id the table does not hold reads as "missing", which lets a test check eviction like any
    // other status.
    QString statusOf(const QString &id) const
    {
        const TaskActionResult r = tasks.getTask(id);
        return r.ok ? taskStatusToString(r.task.status) : QStringLiteral("missing");
    }

    // One Task call can publish several tool_finished events, such as an early notice when the
    // child is accepted. This keeps just those that carry a child's outcome, in the order
    // payloadsOf() returns them.
    QList<QJsonObject> settledOf(const QString &taskId) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &p : payloadsOf(taskId, QStringLiteral("agent.tool_finished"))) {
            if (p.value(QStringLiteral("child_settled")).toBool())
                out.append(p);
        }
        return out;
    }

    // The finished signal of one run among those of its children.
    static QList<QVariant> endOf(const QSignalSpy &finished, const QString &taskId)
    {
        // The arguments are the task id, the success flag, the result and the error text, in that
        // order.
        for (const QList<QVariant> &args : finished) {
            if (args.at(0).toString() == taskId)
                return args;
        }
        // Empty while the run has not ended, so callers check for a size of 4 before they index
        // into it.
        return {};
    }

    // Reads the result stored in the task table, so it suits runs created as tasks. Tests that
    // start a parent directly on the engine take the steps from the finished signal instead.
    QJsonArray stepsOf(const QString &taskId) const
    {
        return tasks.getTask(taskId).task.result.value(QStringLiteral("steps")).toArray();
    }

    Gates gates;
    // Guards childByGate, which pool threads fill while the test thread reads it.
    QMutex childMutex;
    QHash<QString, QString> childByGate;
};

// Input for a Task call whose child waits on the gate; fail matters only once that gate is opened.
QJsonObject held(const QString &gate, bool fail = false)
{
    return {{QStringLiteral("gate"), gate}, {QStringLiteral("fail"), fail}};
}

} // namespace

// Each test builds its own fixture, so tasks, events and gates do not carry over and gate names
// may be reused between tests.
class TestSubagents : public QObject {
    Q_OBJECT
private slots:
    void childrenSettleAsTheyFinish_data();
    void childrenSettleAsTheyFinish();
    void settledChildData_data();
    void settledChildData();
    void failedChild_data();
    void failedChild();
    void cancelledChildAnswersItsCall();
    void cancellingParentCancelsChildren();
    void failedParentStopsTheChildrenItWaitedFor();
    void progressIsMirroredToTheParent_data();
    void progressIsMirroredToTheParent();
    void vanishedChildFailsItsCall();
    void waitedChildSurvivesEviction();
    void childBesideAnAskIsWaitedForAfterTheAnswer();
    void backgroundChildIsNotWaitedFor();
    void backgroundAgentLeavesItsAnswer();
    void waitWithoutTaskManagerFails();
};

// The calls are made in the order a, b in both rows. The second row makes the order of finishing
// differ from the order of calling, which tells the two apart in the checks.
void TestSubagents::childrenSettleAsTheyFinish_data()
{
    QTest::addColumn<QStringList>("releaseOrder");
    QTest::newRow("short child first") << QStringList{"a", "b"};
    QTest::newRow("second child finishes before the first") << QStringList{"b", "a"};
}

void TestSubagents::childrenSettleAsTheyFinish()
{
    QFETCH(QStringList, releaseOrder);
    Fixture f;
    QVERIFY(f.ok);
    const QString parent = f.startScripted({Fixture::taskEntry(held("a")), Fixture::taskEntry(held("b"))});
    QVERIFY(!parent.isEmpty());
    // Two waiting notices mean both calls have returned their child's id, so child() can be used
    // for a and b from here on.
    QTRY_COMPARE(f.payloadsOf(parent, QStringLiteral("agent.waiting_tool")).size(), 2);
    // Only the early notices of the two calls; their results come with the children.
    for (const QJsonObject &p : f.payloadsOf(parent, QStringLiteral("agent.tool_finished")))
        QVERIFY(p.value(QStringLiteral("ui_early")).toBool());
    // Both children must be running before a gate opens; otherwise the test would also pass if
    // they ran one after the other.
    QTRY_COMPARE(f.statusOf(f.child("a")), QStringLiteral("running"));
    QTRY_COMPARE(f.statusOf(f.child("b")), QStringLiteral("running"));

    f.gates.open(releaseOrder.at(0));
    QTRY_COMPARE(f.settledOf(parent).size(), 1);
    const QJsonObject first = f.settledOf(parent).first();
    QCOMPARE(first.value(QStringLiteral("data")).toObject().value(QStringLiteral("task_id")).toString(),
             f.child(releaseOrder.at(0)));
    // One settled child is not enough to go on: the parent keeps running, the other child is
    // undisturbed and no continuation has been announced.
    QVERIFY(f.engine.isRunning(parent));
    QCOMPARE(f.statusOf(f.child(releaseOrder.at(1))), QStringLiteral("running"));
    QVERIFY(f.payloadsOf(parent, QStringLiteral("agent.continuation")).isEmpty());

    f.gates.open(releaseOrder.at(1));
    QTRY_COMPARE(f.statusOf(parent), QStringLiteral("completed"));
    const QList<QJsonObject> settled = f.settledOf(parent);
    QCOMPARE(settled.size(), 2);
    QCOMPARE(settled.at(1).value(QStringLiteral("data")).toObject().value(QStringLiteral("task_id")).toString(),
             f.child(releaseOrder.at(1)));
    // The batch yields one continuation after the last child, not one for each child.
    const QList<QJsonObject> continuations = f.payloadsOf(parent, QStringLiteral("agent.continuation"));
    QCOMPARE(continuations.size(), 1);
    QCOMPARE(continuations.first().value(QStringLiteral("reason")).toString(), QStringLiteral("task_settled_summary"));

    // Step records stay in call order, each with its own child.
    const QJsonArray steps = f.stepsOf(parent);
    QCOMPARE(steps.size(), 2);
    // With the release order b, a the settled events name b and then a, yet steps.at(0) still
    // belongs to a, so the expected child depends on the index and not on releaseOrder.
    for (int i = 0; i < 2; ++i) {
        const QJsonObject step = steps.at(i).toObject();
        QVERIFY(step.value(QStringLiteral("ok")).toBool());
        QCOMPARE(step.value(QStringLiteral("child_task")).toObject().value(QStringLiteral("id")).toString(),
                 f.child(i == 0 ? QStringLiteral("a") : QStringLiteral("b")));
        QCOMPARE(step.value(QStringLiteral("child_task")).toObject().value(QStringLiteral("status")).toString(),
                 QStringLiteral("completed"));
    }
    // A settled event carries the child's own answer too: its id again as agent_id, its final text
    // and its single step.
    const QJsonObject data = settled.at(0).value(QStringLiteral("data")).toObject();
    QCOMPARE(data.value(QStringLiteral("agent_id")).toString(), f.child(releaseOrder.at(0)));
    QCOMPARE(data.value(QStringLiteral("final_text")).toString(), QStringLiteral("Scripted plan completed (1 steps)."));
    QCOMPARE(data.value(QStringLiteral("conversation_steps")).toArray().size(), 1);
}

void TestSubagents::settledChildData_data()
{
    QTest::addColumn<QJsonObject>("result");
    QTest::addColumn<QString>("finalText");
    QTest::addColumn<bool>("hasSteps");
    // The content of the step does not matter to the checks, only that the array is not empty.
    const QJsonArray oneStep{QJsonObject{{QStringLiteral("tool"), QStringLiteral("Read")}}};
    QTest::newRow("final string wins") << QJsonObject{{"final", "from final"}, {"final_text", "other"}, {"steps", oneStep}}
                                       << "from final" << true;
    // The number 5 is not a string, so final_text is used. The steps array is present but empty,
    // and conversation_steps is then expected to be left out.
    QTest::newRow("final as a number falls back to final_text")
        << QJsonObject{{"final", 5}, {"final_text", "from final_text"}, {"steps", QJsonArray()}} << "from final_text"
        << false;
    // From 9000 characters the first 8000 remain in the text given to the parent.
    QTest::newRow("long final is cut") << QJsonObject{{"final", QString(9000, QLatin1Char('x'))}}
                                       << QString(8000, QLatin1Char('x')) << false;
    // An empty string is still a string, so it wins over final_text and "ignored" must not show
    // up.
    QTest::newRow("empty final leaves no text") << QJsonObject{{"final", ""}, {"final_text", "ignored"}} << "" << false;
}

void TestSubagents::settledChildData()
{
    QFETCH(QJsonObject, result);
    QFETCH(QString, finalText);
    QFETCH(bool, hasSteps);
    Fixture f;
    QVERIFY(f.ok);
    // The object is packed into text to fit the Task argument. Gate "c" is never opened, because a
    // canned child ends without calling Hold.
    const QString canned = QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Compact));
    const QString parent = f.startScripted({Fixture::taskEntry({{"gate", "c"}, {"canned", canned}})});
    QTRY_COMPARE(f.statusOf(parent), QStringLiteral("completed"));
    QCOMPARE(f.settledOf(parent).size(), 1);
    const QJsonObject data = f.settledOf(parent).first().value(QStringLiteral("data")).toObject();
    QCOMPARE(data.value(QStringLiteral("final_text")).toString(), finalText);
    // When there is no text the key itself must be absent; comparing values alone would not show
    // this, since a missing key also reads as an empty string.
    QCOMPARE(data.contains(QStringLiteral("final_text")), !finalText.isEmpty());
    QCOMPARE(data.contains(QStringLiteral("conversation_steps")), hasSteps);
    // The raw result is passed on whole, even in the row where the final text is cut to 8000
    // characters.
    QCOMPARE(data.value(QStringLiteral("result")).toObject(), result);
    // The duration is optional, but if it is given it must be above zero.
    if (data.contains(QStringLiteral("duration_ms")))
        QVERIFY(data.value(QStringLiteral("duration_ms")).toInteger() > 0);
}

// The same failing child is put under two kinds of parent: one following a fixed plan, the other
// led by a model that can react to the error.
void TestSubagents::failedChild_data()
{
    QTest::addColumn<bool>("cloud");
    QTest::newRow("scripted parent ends with the child's error") << false;
    QTest::newRow("cloud parent reads the failure and goes on") << true;
}

void TestSubagents::failedChild()
{
    QFETCH(bool, cloud);
    Fixture f;
    QVERIFY(f.ok);
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    QString parent;
    if (cloud) {
        parent = QStringLiteral("cloud-parent");
        // The answers are queued before the run starts and used one per model turn: first the Task
        // call, then the closing text once the failure has been reported back.
        f.provider->answers.push_back(calls({call(QStringLiteral("call-1"), QStringLiteral("Task"), held("bad", true))}));
        f.provider->answers.push_back(answer(QStringLiteral("The child failed.")));
        f.engine.start(parent, {{QStringLiteral("provider"), QStringLiteral("vorlex")},
                                {QStringLiteral("allowed_tools"), Fixture::toolList()},
                                {QStringLiteral("prompt"), QStringLiteral("delegate")}});
    } else {
        parent = f.startScripted({Fixture::taskEntry(held("bad", true))});
    }
    QTRY_VERIFY(!f.child(QStringLiteral("bad")).isEmpty());
    f.gates.open(QStringLiteral("bad"));
    // Both runs must be over before anything is compared, since the parent's end and the child's
    // end are separate events.
    QTRY_VERIFY(!f.engine.isRunning(parent) && !f.engine.isRunning(f.child(QStringLiteral("bad"))));
    QCOMPARE(f.statusOf(f.child(QStringLiteral("bad"))), QStringLiteral("failed"));

    QCOMPARE(f.settledOf(parent).size(), 1);
    const QJsonObject settled = f.settledOf(parent).first();
    QVERIFY(!settled.value(QStringLiteral("ok")).toBool());
    // The parent sees the general code child_failed instead of the tool's own "boom", while the
    // message "child broke" comes through unchanged.
    QCOMPARE(settled.value(QStringLiteral("error_code")).toString(), QStringLiteral("child_failed"));
    QCOMPARE(settled.value(QStringLiteral("error_message")).toString(), QStringLiteral("child broke"));

    const QList<QVariant> parentEnd = Fixture::endOf(finished, parent);
    // Also catches a parent that never emitted finished, for which endOf() returns an empty list.
    QCOMPARE(parentEnd.size(), 4);
    const QJsonObject step = parentEnd.at(2).toJsonObject().value(QStringLiteral("steps")).toArray().first().toObject();
    QVERIFY(!step.value(QStringLiteral("ok")).toBool());
    QCOMPARE(step.value(QStringLiteral("error_code")).toString(), QStringLiteral("child_failed"));
    if (cloud) {
        QVERIFY(parentEnd.at(1).toBool());
        // Exactly two requests: the one that led to the Task call and the one made after the child
        // had settled.
        QCOMPARE(f.provider->requests.size(), size_t(2));
        const QList<ModelMessage> &messages = f.provider->requests.at(1).messages;
        QCOMPARE(messages.last().content, SystemPromptAssembler::taskSettledSummaryReminder());
        // The reminder is the last message, so the tool message answering call-1 sits just before
        // it. It must hold the error text, as that is how the model learns of the failure.
        const ModelMessage &toolMessage = messages.at(messages.size() - 2);
        QCOMPARE(toolMessage.role, QStringLiteral("tool"));
        QCOMPARE(toolMessage.toolCallId, QStringLiteral("call-1"));
        QVERIFY(toolMessage.content.contains(QLatin1String("child broke")));
    } else {
        // A scripted parent has no model to react, so the child's failure becomes its own and the
        // child's message becomes its error.
        QVERIFY(!parentEnd.at(1).toBool());
        QCOMPARE(parentEnd.at(3).toString(), QStringLiteral("child broke"));
        QCOMPARE(parentEnd.at(2).toJsonObject().value(QStringLiteral("error_code")).toString(),
                 QStringLiteral("child_failed"));
        QCOMPARE(f.statusOf(parent), QStringLiteral("failed"));
    }
}

void TestSubagents::cancelledChildAnswersItsCall()
{
    Fixture f;
    QVERIFY(f.ok);
    const QString parent = f.startScripted({Fixture::taskEntry(held("stop"))});
    QTRY_COMPARE(f.statusOf(f.child(QStringLiteral("stop"))), QStringLiteral("running"));
    // The child is cancelled only after the parent has begun to wait, so the cancellation reaches
    // the parent as the outcome of a waited call.
    QTRY_COMPARE(f.payloadsOf(parent, QStringLiteral("agent.waiting_tool")).size(), 1);
    (void)f.tasks.cancelTask(f.child(QStringLiteral("stop")));

    // A cancelled child is no failure: the parent records it and goes on.
    QTRY_COMPARE(f.statusOf(parent), QStringLiteral("completed"));
    QCOMPARE(f.statusOf(f.child(QStringLiteral("stop"))), QStringLiteral("cancelled"));
    const QJsonObject settled = f.settledOf(parent).first();
    QVERIFY(!settled.value(QStringLiteral("ok")).toBool());
    QCOMPARE(settled.value(QStringLiteral("error_code")).toString(), QStringLiteral("child_cancelled"));
    QCOMPARE(settled.value(QStringLiteral("error_message")).toString(),
             QStringLiteral("Subagent was stopped. You may launch another Task, do the work yourself with tools, or "
                            "continue without that result."));
    // Stopping the child through cancelTask() is reported as a stop by the user, next to the
    // child_cancelled code.
    QVERIFY(settled.value(QStringLiteral("data")).toObject().value(QStringLiteral("cancelled_by_user")).toBool());
    // The step is kept as not ok although the parent as a whole completes.
    QCOMPARE(f.stepsOf(parent).first().toObject().value(QStringLiteral("error_code")).toString(),
             QStringLiteral("child_cancelled"));
}

void TestSubagents::cancellingParentCancelsChildren()
{
    Fixture f;
    QVERIFY(f.ok);
    const QString parent = f.startScripted({Fixture::taskEntry(held("x")), Fixture::taskEntry(held("y"))});
    QTRY_COMPARE(f.payloadsOf(parent, QStringLiteral("agent.waiting_tool")).size(), 2);
    // Both children are held at closed gates, so they can end only if the parent's cancellation is
    // passed on to them.
    QTRY_COMPARE(f.statusOf(f.child(QStringLiteral("x"))), QStringLiteral("running"));
    QTRY_COMPARE(f.statusOf(f.child(QStringLiteral("y"))), QStringLiteral("running"));

    (void)f.tasks.cancelTask(parent);
    QTRY_COMPARE(f.statusOf(parent), QStringLiteral("cancelled"));
    QTRY_COMPARE(f.statusOf(f.child(QStringLiteral("x"))), QStringLiteral("cancelled"));
    QTRY_COMPARE(f.statusOf(f.child(QStringLiteral("y"))), QStringLiteral("cancelled"));
    QTRY_COMPARE(f.engine.activeRunCount(), 0);
    // The parent announces its cancellation once, and children ended along with it are not
    // reported as settled, because nobody is left waiting for them.
    QCOMPARE(f.payloadsOf(parent, QStringLiteral("agent.cancelled")).size(), 1);
    QVERIFY(f.settledOf(parent).isEmpty());
}

void TestSubagents::failedParentStopsTheChildrenItWaitedFor()
{
    Fixture f;
    QVERIFY(f.ok);
    // The gate "slow" is never opened, so that child can stop during the test only by being
    // cancelled when its sibling's failure ends the parent.
    const QString parent = f.startScripted({Fixture::taskEntry(held("bad", true)), Fixture::taskEntry(held("slow"))});
    QTRY_COMPARE(f.payloadsOf(parent, QStringLiteral("agent.waiting_tool")).size(), 2);
    QTRY_COMPARE(f.statusOf(f.child(QStringLiteral("slow"))), QStringLiteral("running"));

    f.gates.open(QStringLiteral("bad"));
    QTRY_COMPARE(f.statusOf(parent), QStringLiteral("failed"));
    QTRY_COMPARE(f.statusOf(f.child(QStringLiteral("slow"))), QStringLiteral("cancelled"));
    QTRY_COMPARE(f.engine.activeRunCount(), 0);
}

// The conversation row shows that a child with its own conversation id is still mirrored to the
// parent, with that id in the copies.
void TestSubagents::progressIsMirroredToTheParent_data()
{
    QTest::addColumn<bool>("linked");
    QTest::addColumn<QString>("conversation");
    QTest::newRow("child linked to its parent") << true << QString();
    QTest::newRow("child in its own conversation") << true << QStringLiteral("child-conv");
    QTest::newRow("child without a parent task id") << false << QString();
}

void TestSubagents::progressIsMirroredToTheParent()
{
    QFETCH(bool, linked);
    QFETCH(QString, conversation);
    Fixture f;
    QVERIFY(f.ok);
    QJsonObject args{{"gate", "m"}, {"unlinked", !linked}};
    if (!conversation.isEmpty())
        args.insert(QStringLiteral("conversation"), conversation);
    const QString parent = f.startScripted({Fixture::taskEntry(args)});
    // The id is needed later to tell the child's own events from the copies published under the
    // parent.
    QTRY_VERIFY(!f.child(QStringLiteral("m")).isEmpty());
    const QString child = f.child(QStringLiteral("m"));
    f.gates.open(QStringLiteral("m"));
    QTRY_COMPARE(f.statusOf(parent), QStringLiteral("completed"));

    QStringList mirrored;
    QStringList childTopics;
    // Walks the bus history once and fills two lists in bus order: the copies published for the
    // parent, and the child's own agent topics they should match.
    for (const BusEvent &e : f.bus.eventsAfter(0, EventBus::kHistoryLimit)) {
        if (e.type == QLatin1String("agent.subagent_progress")) {
            QCOMPARE(e.taskId, parent);
            QCOMPARE(e.payload.value(QStringLiteral("child_task_id")).toString(), child);
            mirrored.append(e.payload.value(QStringLiteral("parent_event")).toString());
        } else if (e.taskId == child && e.type.startsWith(QLatin1String("agent."))) {
            childTopics.append(e.type);
        }
    }
    // The parent waited for this child and completed, yet without the parent's id in its input
    // nothing was mirrored.
    if (!linked) {
        QVERIFY(mirrored.isEmpty());
        return;
    }
    // Child topics outside this set are expected to stay with the child.
    static const QSet<QString> forwarded{"agent.tool_planned", "agent.tool_finished", "agent.iteration",
                                         "agent.started",      "agent.completed",     "agent.failed",
                                         "agent.cancelled",    "agent.waiting_permission"};
    QStringList expected;
    for (const QString &topic : std::as_const(childTopics)) {
        if (forwarded.contains(topic))
            expected.append(topic);
    }
    // Compares order and repeats as well as content. The two checks that follow make sure the
    // lists did not match merely by being empty.
    QCOMPARE(mirrored, expected);
    QVERIFY(mirrored.contains(QStringLiteral("agent.started")));
    QVERIFY(mirrored.contains(QStringLiteral("agent.completed")));

    // Both lists hold the parent's progress events in the same order, so a position found in
    // mirrored is also valid in the payload list. This picks the first planned tool call.
    const QJsonObject planned = f.payloadsOf(parent, QStringLiteral("agent.subagent_progress")).at(
        int(mirrored.indexOf(QStringLiteral("agent.tool_planned"))));
    // The copy must name the parent's call that started the child, the same id as in the parent's
    // own step record.
    const QString parentCall = f.stepsOf(parent).first().toObject().value(QStringLiteral("tool_call_id")).toString();
    QCOMPARE(planned.value(QStringLiteral("parent_tool_call_id")).toString(), parentCall);
    QCOMPARE(planned.value(QStringLiteral("tool")).toString(), QStringLiteral("Hold"));
    QCOMPARE(planned.value(QStringLiteral("provider")).toString(), QStringLiteral("scripted"));
    QVERIFY(planned.contains(QStringLiteral("iteration")));
    QCOMPARE(planned.value(QStringLiteral("conversation_id")).toString(), conversation);
    // A missing key would also read as an empty string in the line above, so its absence is
    // checked separately.
    QCOMPARE(planned.contains(QStringLiteral("conversation_id")), !conversation.isEmpty());
}

void TestSubagents::vanishedChildFailsItsCall()
{
    Fixture f;
    QVERIFY(f.ok);
    // The Task call reports an accepted child that no task stands behind, so the wait itself must
    // notice that the id is unknown.
    const QString parent = f.startScripted({Fixture::taskEntry({{"ghost", true}})});
    QTRY_COMPARE(f.statusOf(parent), QStringLiteral("failed"));
    QCOMPARE(f.tasks.getTask(parent).task.error, QStringLiteral("Task not found"));
    QCOMPARE(f.tasks.getTask(parent).task.result.value(QStringLiteral("error_code")).toString(),
             QStringLiteral("task_not_found"));
    const QJsonObject step = f.stepsOf(parent).first().toObject();
    QVERIFY(!step.value(QStringLiteral("ok")).toBool());
    QCOMPARE(step.value(QStringLiteral("error_code")).toString(), QStringLiteral("task_not_found"));
    // There was no task record to copy into the step, but the settled event still names the id
    // that the tool reported.
    QVERIFY(!step.contains(QStringLiteral("child_task")));
    const QList<QJsonObject> settled = f.settledOf(parent);
    QCOMPARE(settled.size(), 1);
    QCOMPARE(settled.first().value(QStringLiteral("data")).toObject().value(QStringLiteral("task_id")).toString(),
             QStringLiteral("ghost"));
}

void TestSubagents::waitedChildSurvivesEviction()
{
    Fixture f;
    QVERIFY(f.ok);
    // An unlinked child: only the parent's wait keeps it in the table.
    const QString parent = f.startScripted({Fixture::taskEntry({{"gate", "e"}, {"unlinked", true}})});
    QTRY_COMPARE(f.payloadsOf(parent, QStringLiteral("agent.waiting_tool")).size(), 1);
    const QString child = f.child(QStringLiteral("e"));

    QStringList fillers;
    // The count starts at the tasks already present, the parent and its child, so the fillers
    // bring the table to its limit without going over it.
    for (int i = int(f.tasks.stats().total); i < TaskManager::kTableLimit; ++i) {
        TaskCreateRequest request;
        request.type = QStringLiteral("echo");
        fillers.append(f.tasks.createTask(request).task.id);
    }
    // The fillers have to be finished before the extra task arrives, so that there are ended tasks
    // which can make room for it.
    QTRY_COMPARE(f.tasks.stats().completed, int(fillers.size()));
    QCOMPARE(f.tasks.stats().total, TaskManager::kTableLimit);

    // The moment the child ends, before the parent's next poll, task 501 arrives.
    QString extra;
    // Creating the task from within the notification puts it ahead of the parent's next look at
    // the child. The check on the child's id ignores updates of other tasks, and the check on
    // extra prevents a second creation.
    connect(&f.tasks, &TaskManager::taskUpdated, &f.tasks, [&](const TaskRecord &record) {
        if (record.id == child && record.status == TaskStatus::Completed && extra.isEmpty()) {
            TaskCreateRequest request;
            request.type = QStringLiteral("echo");
            extra = f.tasks.createTask(request).task.id;
        }
    });
    f.gates.open(QStringLiteral("e"));
    QTRY_VERIFY(!extra.isEmpty());
    QCOMPARE(f.statusOf(child), QStringLiteral("completed"));
    // The table was full, so one finished task had to go. The first filler went, while the child,
    // finished as well, stayed because its result had not been collected yet.
    QCOMPARE(f.statusOf(fillers.first()), QStringLiteral("missing"));

    QTRY_COMPARE(f.statusOf(parent), QStringLiteral("completed"));
    QCOMPARE(f.settledOf(parent).size(), 1);
    QVERIFY(f.settledOf(parent).first().value(QStringLiteral("ok")).toBool());
}

void TestSubagents::childBesideAnAskIsWaitedForAfterTheAnswer()
{
    Fixture f;
    QVERIFY(f.ok);
    const QString parent = QStringLiteral("ask-parent");
    // One model turn makes both calls: c-child starts a child held at gate w, and c-ask needs the
    // user's permission. The second answer serves the turn after both are settled.
    f.provider->answers.push_back(calls({call(QStringLiteral("c-child"), QStringLiteral("Task"), held(QStringLiteral("w"))),
                                         call(QStringLiteral("c-ask"), QStringLiteral("Task"), {{"ask", true}})}));
    f.provider->answers.push_back(answer(QStringLiteral("done")));
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(parent, {{QStringLiteral("provider"), QStringLiteral("vorlex")},
                            {QStringLiteral("allowed_tools"), Fixture::toolList()},
                            {QStringLiteral("prompt"), QStringLiteral("delegate")}});

    // The ask comes first; the child of the same batch is already noted as waited for.
    QTRY_COMPARE(f.payloadsOf(parent, QStringLiteral("agent.waiting_permission")).size(), 1);
    const QJsonObject asking = f.payloadsOf(parent, QStringLiteral("agent.waiting_permission")).first();
    QCOMPARE(asking.value(QStringLiteral("phase")).toInt(), int(AgentEngine::PhaseWaitingUser));
    QCOMPARE(asking.value(QStringLiteral("permission")).toString(), QStringLiteral("terminal.execute"));
    const QString child = f.child(QStringLiteral("w"));
    QVERIFY(!child.isEmpty());
    const QList<QJsonObject> waiting = f.payloadsOf(parent, QStringLiteral("agent.waiting_tool"));
    QCOMPARE(waiting.size(), 1);
    QCOMPARE(waiting.first().value(QStringLiteral("tool_call_id")).toString(), QStringLiteral("c-child"));
    QCOMPARE(waiting.first().value(QStringLiteral("child_task_id")).toString(), child);
    // While the question is open the model is not asked again.
    QCOMPARE(f.provider->requests.size(), size_t(1));

    // Approval makes the engine run the c-ask call again, this time with userApproved set.
    QVERIFY(f.permissions.resolveAsk(asking.value(QStringLiteral("ask_id")).toString(), true, nullptr, nullptr));
    // Selects by call id, since the c-child call publishes tool_finished events of its own for the
    // same parent.
    auto approvedResults = [&f, &parent] {
        QList<QJsonObject> out;
        for (const QJsonObject &p : f.payloadsOf(parent, QStringLiteral("agent.tool_finished"))) {
            if (p.value(QStringLiteral("tool_call_id")).toString() == QLatin1String("c-ask"))
                out.append(p);
        }
        return out;
    };
    QTRY_COMPARE(approvedResults().size(), 1);
    QVERIFY(approvedResults().first().value(QStringLiteral("ok")).toBool());
    QVERIFY(approvedResults().first().value(QStringLiteral("data")).toObject().value(QStringLiteral("approved")).toBool());
    // Answering the question settles that call alone; the child still holds at its gate and the
    // parent now waits for it.
    QCOMPARE(f.statusOf(child), QStringLiteral("running"));
    QVERIFY(f.engine.isRunning(parent));
    QVERIFY(f.settledOf(parent).isEmpty());

    f.gates.open(QStringLiteral("w"));
    QTRY_VERIFY(!f.engine.isRunning(parent));
    const QList<QVariant> parentEnd = Fixture::endOf(finished, parent);
    QCOMPARE(parentEnd.size(), 4);
    QVERIFY(parentEnd.at(1).toBool());

    // The child's result reached the parent while it waited, before its next model step.
    const QList<QJsonObject> settled = f.settledOf(parent);
    QCOMPARE(settled.size(), 1);
    QCOMPARE(settled.first().value(QStringLiteral("tool_call_id")).toString(), QStringLiteral("c-child"));
    // The phase shows that the parent had moved on from waiting for the user, as seen in the
    // question above, to waiting for the child.
    QCOMPARE(settled.first().value(QStringLiteral("phase")).toInt(), int(AgentEngine::PhaseWaitingChild));
    QVERIFY(settled.first().value(QStringLiteral("ok")).toBool());
    QCOMPARE(settled.first().value(QStringLiteral("data")).toObject().value(QStringLiteral("task_id")).toString(), child);
    QCOMPARE(f.provider->requests.size(), size_t(2));
    QStringList toolMessages;
    for (const ModelMessage &m : f.provider->requests.at(1).messages) {
        if (m.role == QLatin1String("tool"))
            toolMessages.append(m.toolCallId);
    }
    // Tool messages follow the order in which results came in, so c-ask stands before c-child
    // although it was called second.
    QCOMPARE(toolMessages, (QStringList{QStringLiteral("c-ask"), QStringLiteral("c-child")}));
    QCOMPARE(f.provider->requests.at(1).messages.last().content, SystemPromptAssembler::taskSettledSummaryReminder());

    // Step records, unlike the messages, keep the call order: index 0 is the child's call and
    // index 1 the approved one.
    const QJsonArray steps = parentEnd.at(2).toJsonObject().value(QStringLiteral("steps")).toArray();
    QCOMPARE(steps.size(), 2);
    QCOMPARE(steps.at(0).toObject().value(QStringLiteral("child_task")).toObject().value(QStringLiteral("status")).toString(),
             QStringLiteral("completed"));
    QVERIFY(steps.at(1).toObject().value(QStringLiteral("ok")).toBool());
}

void TestSubagents::backgroundChildIsNotWaitedFor()
{
    Fixture f;
    QVERIFY(f.ok);
    f.registerSpawn();
    TaskCreateRequest request;
    request.type = QStringLiteral("agent");
    request.input = {{QStringLiteral("provider"), QStringLiteral("scripted")},
                     {QStringLiteral("allowed_tools"), Fixture::toolList()},
                     {QStringLiteral("plan"), QJsonArray{QJsonObject{{QStringLiteral("tool"), QStringLiteral("Spawn")},
                                                                {QStringLiteral("input"), QJsonObject{{"background", true}}}}}}};
    // The reported id "elsewhere" belongs to no task, so waiting for it would fail the parent just
    // as the ghost child does. Completing shows that the background flag kept the parent from
    // waiting.
    const QString parent = f.tasks.createTask(request).task.id;
    QTRY_COMPARE(f.statusOf(parent), QStringLiteral("completed"));
    QVERIFY(f.payloadsOf(parent, QStringLiteral("agent.waiting_tool")).isEmpty());
    QVERIFY(f.payloadsOf(parent, QStringLiteral("agent.continuation")).isEmpty());
}

void TestSubagents::backgroundAgentLeavesItsAnswer()
{
    Fixture f;
    QVERIFY(f.ok);
    TaskCreateRequest request;
    request.type = QStringLiteral("agent");
    // The conversation id is given with spaces around it but looked up below without them, so it
    // has to be trimmed on the way. No parent run exists here; the answer is left for the
    // conversation.
    request.input = {{QStringLiteral("provider"), QStringLiteral("scripted")},
                     {QStringLiteral("allowed_tools"), Fixture::toolList()},
                     {QStringLiteral("run_in_background"), true},
                     {QStringLiteral("parent_conversation_id"), QStringLiteral(" conv-1 ")},
                     {QStringLiteral("subagent_type"), QStringLiteral("explore")},
                     {QStringLiteral("plan"),
                      QJsonArray{QJsonObject{{QStringLiteral("tool"), QStringLiteral("Hold")},
                                             {QStringLiteral("input"), held(QStringLiteral("bg"))}}}}};
    const QString id = f.tasks.createTask(request).task.id;
    QTRY_COMPARE(f.statusOf(id), QStringLiteral("running"));
    // Nothing may be handed out while the agent is still held at its gate.
    QVERIFY(f.tasks.takeBackgroundAgentNotifications(QStringLiteral("conv-1")).isEmpty());
    f.gates.open(QStringLiteral("bg"));
    QTRY_COMPARE(f.statusOf(id), QStringLiteral("completed"));

    // The notice carries what the conversation needs without reading the task: the agent's id, its
    // type, its status and its final text as the summary.
    const QList<BackgroundAgentNotification> notices = f.tasks.takeBackgroundAgentNotifications(QStringLiteral("conv-1"));
    QCOMPARE(notices.size(), 1);
    QCOMPARE(notices.first().agentId, id);
    QCOMPARE(notices.first().status, QStringLiteral("completed"));
    QCOMPARE(notices.first().subagentType, QStringLiteral("explore"));
    QCOMPARE(notices.first().summary, QStringLiteral("Scripted plan completed (1 steps)."));
    QStringList order;
    for (const BusEvent &e : f.bus.eventsAfter(0, EventBus::kHistoryLimit)) {
        if (e.taskId == id && (e.type == QLatin1String("agent.background_task_completed") || e.type.startsWith(QLatin1String("task."))))
            order.append(e.type);
    }
    // The background notice comes before task.completed, so whoever reacts to the completion finds
    // the notice already published. Other agent events of the run are filtered out above.
    QCOMPARE(order, (QStringList{"task.created", "task.started", "agent.background_task_completed", "task.completed"}));
}

void TestSubagents::waitWithoutTaskManagerFails()
{
    Fixture f;
    QVERIFY(f.ok);
    f.registerSpawn();
    // A second engine with no task manager attached. It shares the fixture's bus and registry, so
    // it finds the Spawn tool and its events can be read through payloadsOf().
    AgentEngine solo(&f.bus, &f.registry, nullptr, nullptr, &f.permissions);
    solo.setWorkspace(&f.workspace);
    QSignalSpy finished(&solo, &AgentEngine::finished);
    // The plan gives Spawn no input, so the result has no background key and the engine tries to
    // wait for the child.
    solo.start(QStringLiteral("solo"),
               {{QStringLiteral("provider"), QStringLiteral("scripted")},
                {QStringLiteral("allowed_tools"), Fixture::toolList()},
                {QStringLiteral("plan"), QJsonArray{QJsonObject{{QStringLiteral("tool"), QStringLiteral("Spawn")}}}}});
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(!finished.first().at(1).toBool());
    // Differs from the ghost child's task_not_found: there a task manager was asked and did not
    // know the id, here there is none to ask.
    QCOMPARE(finished.first().at(2).toJsonObject().value(QStringLiteral("error_code")).toString(),
             QStringLiteral("child_missing"));
    QCOMPARE(finished.first().at(3).toString(), QStringLiteral("Missing child task"));
    // The waiting notice is still published once, although the wait cannot succeed.
    QCOMPARE(f.payloadsOf(QStringLiteral("solo"), QStringLiteral("agent.waiting_tool")).size(), 1);
}

VORLEX_TEST_MAIN(TestSubagents)
#include "tst_subagents.moc"
