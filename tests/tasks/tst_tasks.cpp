/*
 * Checks the task manager from creation to eviction: refusals, status changes, cancellation,
 * replay by key and the notices left by background agents. Creating a task only queues it and its
 * start runs from the event loop, so what a test reads before its first wait is the queued state.
 * Agent tasks run on a recording engine that finishes nothing by itself; the test reports each
 * ending. Outcomes are read from returned records, the taskUpdated signal and the bus events.
 */
#include "core/agent/agentengine.h"
#include "tests/support/testenv.h"
#include "tests/tasks/taskfixture.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

namespace {
// Records what the task manager asks of the agent engine; the test decides
// when and how each run ends.
class RecordingEngine final : public AgentEngine {
public:
    // An empty rejectCode, the default, accepts any input; a test sets it to make creation fail.
    // Both out parameters may be null.
    bool validateInput(const QJsonObject &input, QString *code, QString *message) const override
    {
        Q_UNUSED(input);
        if (rejectCode.isEmpty())
            return true;
        if (code)
            *code = rejectCode;
        if (message)
            *message = rejectMessage;
        return false;
    }
    // Only notes the call. The task then stays running until the test calls end(), and an entry in
    // started is the sign that it has begun.
    void start(const QString &taskId, const QJsonObject &input) override
    {
        started.append(taskId);
        inputs.append(input);
    }
    // Records the request without ending the run, which lets a test look at the time between a
    // cancel and the engine's report.
    void cancel(const QString &taskId) override { cancelled.append(taskId); }

    // Emits the engine's signal from the test itself. The manager has handled it by the time this
    // returns, so the tests check the status right after with a plain QCOMPARE instead of waiting.
    void end(const QString &taskId, bool ok, const QJsonObject &result = {}, const QString &error = {})
    {
        emit finished(taskId, ok, result, error);
    }

    QString rejectCode;
    QString rejectMessage;
    QStringList started;
    QStringList cancelled;
    QList<QJsonObject> inputs;
};

// Hands the engine to the fixture's manager and creates one agent task.
QString createAgent(TaskFixture &f, RecordingEngine &engine, const QJsonObject &input = {{"prompt", "p"}})
{
    // The engine has to be set first, since agent tasks are refused without one. The workspace
    // must be open too; otherwise creation is refused and the id returned is empty.
    f.tasks->setAgentEngine(&engine);
    return f.create(QStringLiteral("agent"), input).task.id;
}

// For an agent task this input meets the conditions for a notice. The condition rows below change
// one key at a time to see which change stops it.
QJsonObject backgroundInput(const QString &conversation)
{
    return QJsonObject{{QStringLiteral("run_in_background"), true},
                       {QStringLiteral("parent_conversation_id"), conversation},
                       {QStringLiteral("description"), QStringLiteral("look around")},
                       {QStringLiteral("subagent_type"), QStringLiteral("explore")}};
}
}

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for its
// namesake. Tests that need a manager build their own fixture, so no task or event carries over
// from one to the next.
class TestTasks : public QObject {
    Q_OBJECT
private slots:
    // Records
    void statusStrings_data();
    void statusStrings();
    void recordJsonForm();
    void statsCountEachStatus();

    // Creation
    void createRefusals_data();
    void createRefusals();
    void typeIsTrimmedAndLowered();
    void echoLifeCycleThroughTheBus();
    void sleepProgress_data();
    void sleepProgress();
    void idempotencyReplaysTheFirstTask();
    void listNewestFirst();

    // Cancellation
    void cancelQueuedTask();
    void cancelRunningSleepAtNextTick();
    void cancelFinishedOrUnknownTask();
    void cancelChildrenOnlyLiveDirectChildren();

    // Eviction
    void evictionSparesLiveTasksAndUnreadChildren();
    void tableGrowsWhileEverythingIsLive();

    // Agent runner
    void agentEndings_data();
    void agentEndings();
    void agentCancelWaitsForTheEngine();
    void agentWithoutEngineAtStartFails();
    void replacedEngineIsNoLongerHeard();
    void firstReportWins();

    // Background notices
    void backgroundNoticeConditions_data();
    void backgroundNoticeConditions();
    void backgroundNoticeSummaries_data();
    void backgroundNoticeSummaries();
    void takingNoticesPerConversation();
};

// Each row holds two separate checks: status to text, and parsed to parsedStatus. The plain
// numbers also fix the order of the enum, so a value inserted in the middle fails here.
void TestTasks::statusStrings_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("parsed");
    QTest::addColumn<int>("parsedStatus");
    QTest::newRow("queued") << 0 << "queued" << "queued" << 0;
    QTest::newRow("running") << 1 << "running" << "running" << 1;
    QTest::newRow("completed") << 2 << "completed" << "completed" << 2;
    QTest::newRow("failed") << 3 << "failed" << "failed" << 3;
    QTest::newRow("cancelled") << 4 << "cancelled" << "cancelled" << 4;
    // Parsing is case-sensitive: "Running" is unknown text and falls back to 0, queued, just as
    // the status 7 falls back when turned into text.
    QTest::newRow("out of range gives queued") << 7 << "queued" << "Running" << 0;
    QTest::newRow("empty text gives queued") << -1 << "queued" << "" << 0;
}

void TestTasks::statusStrings()
{
    QFETCH(int, status);
    QFETCH(QString, text);
    QFETCH(QString, parsed);
    QFETCH(int, parsedStatus);
    QCOMPARE(taskStatusToString(TaskStatus(status)), text);
    QCOMPARE(int(taskStatusFromString(parsed)), parsedStatus);
}

void TestTasks::recordJsonForm()
{
    TaskRecord record;
    record.id = QStringLiteral("0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d");
    record.type = QStringLiteral("echo");
    record.updatedAtMs = 1700000000123;
    QJsonObject json = record.toJson();
    // The exact count makes an added or dropped key fail the test.
    QCOMPARE(json.size(), 11);
    // isNull() is false for an absent key, so error and idempotency_key must be present with a
    // JSON null. An empty request_id, by contrast, stays an empty string.
    QVERIFY(json.value(QStringLiteral("error")).isNull());
    QVERIFY(json.value(QStringLiteral("idempotency_key")).isNull());
    QCOMPARE(json.value(QStringLiteral("request_id")), QJsonValue(QString()));
    // createdAtMs was left at its default of 0, hence the epoch. The 1700000000123 ms set above
    // give the next time, with the last three digits as .123 and the zone as UTC.
    QCOMPARE(json.value(QStringLiteral("created_at")).toString(), QStringLiteral("1970-01-01T00:00:00.000Z"));
    QCOMPARE(json.value(QStringLiteral("updated_at")).toString(), QStringLiteral("2023-11-14T22:13:20.123Z"));
    QCOMPARE(json.value(QStringLiteral("status")).toString(), QStringLiteral("queued"));
    QCOMPARE(json.value(QStringLiteral("cancel_requested")), QJsonValue(false));

    record.error = QStringLiteral("boom");
    record.idempotencyKey = QStringLiteral("k1");
    record.status = TaskStatus::Failed;
    json = record.toJson();
    QCOMPARE(json.value(QStringLiteral("error")).toString(), QStringLiteral("boom"));
    QCOMPARE(json.value(QStringLiteral("idempotency_key")).toString(), QStringLiteral("k1"));
    QCOMPARE(json.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
}

void TestTasks::statsCountEachStatus()
{
    const QJsonObject zeros = TaskStats().toJson();
    QCOMPARE(zeros.keys(), (QStringList{"cancelled", "completed", "failed", "queued", "running", "total"}));
    // The fallback of -1 tells a count of 0 from a value that is not a number.
    for (const QJsonValue &v : zeros)
        QCOMPARE(v.toInt(-1), 0);

    TaskFixture f;
    QVERIFY(f.openWorkspace());
    RecordingEngine engine;
    f.tasks->setAgentEngine(&engine);
    // A minute of sleep outlasts the test, so this task holds the running state until it is
    // cancelled at the end.
    const QString running = f.create(QStringLiteral("sleep"), {{"ms", 60000}}).task.id;
    const QString completed = f.create(QStringLiteral("echo")).task.id;
    const QString failed = f.create(QStringLiteral("agent")).task.id;
    const QString cancelled = f.create(QStringLiteral("sleep")).task.id;
    // The loop has not turned since creation, so this task goes from queued to cancelled without
    // ever running.
    f.tasks->cancelTask(cancelled);
    QTRY_COMPARE(f.statusOf(completed), QStringLiteral("completed"));
    QTRY_VERIFY(engine.started.contains(failed));
    engine.end(failed, false, {}, QStringLiteral("no"));
    // Created last and read without another wait, so its start step has not run and it still
    // counts as queued.
    const QString queued = f.create(QStringLiteral("echo")).task.id;

    const TaskStats s = f.tasks->stats();
    QCOMPARE(f.statusOf(running), QStringLiteral("running"));
    QCOMPARE(f.statusOf(queued), QStringLiteral("queued"));
    QCOMPARE(s.toJson(), (QJsonObject{{"queued", 1}, {"running", 1}, {"completed", 1}, {"failed", 1},
                                      {"cancelled", 1}, {"total", 5}}));
    f.tasks->cancelTask(running);
}

// Each row leaves one thing missing or wrong and grants the rest, so the code it expects can have
// only that cause.
void TestTasks::createRefusals_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QJsonObject>("input");
    QTest::addColumn<bool>("withEngine");
    QTest::addColumn<bool>("withTerminal");
    QTest::addColumn<bool>("openWorkspace");
    QTest::addColumn<bool>("grantTerminal");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");

    const QJsonObject command{{"command", "true"}};
    QTest::newRow("unknown type shell") << "shell" << QJsonObject() << true << true << true << true
                                        << "unsupported_task_type" << "Supported types: echo, sleep, terminal, agent";
    QTest::newRow("agent without engine") << "agent" << QJsonObject() << false << true << true << true
                                          << "agent_unavailable" << "Agent runtime is not configured";
    QTest::newRow("agent without workspace") << "agent" << QJsonObject() << true << true << false << true
                                             << "workspace_required" << "Open a workspace before running agent tasks";
    // The reject key is read by the test function, which then sets up the engine's refusal; the
    // engine itself ignores the input.
    QTest::newRow("agent input refused by engine") << "agent" << QJsonObject{{"reject", true}} << true << true << true
                                                   << true << "prompt_required"
                                                   << "Cloud agent requires a non-empty prompt";
    QTest::newRow("terminal without executor") << "terminal" << command << true << false << true << true
                                               << "terminal_unavailable" << "Terminal runtime is not configured";
    QTest::newRow("terminal permission asks") << "terminal" << command << true << true << true << false
                                              << "permission_requires_ask"
                                              << "Permission 'terminal.execute' is not allowed (requires_ask)";
    QTest::newRow("terminal without workspace") << "terminal" << command << true << true << false << true
                                                << "workspace_required"
                                                << "Open a workspace before running terminal commands";
    // Blanks alone count as no command, with the same answer as a missing key.
    QTest::newRow("terminal command of blanks") << "terminal" << QJsonObject{{"command", "   "}} << true << true
                                                << true << true << "invalid_input" << "command is required";
    QTest::newRow("terminal command missing") << "terminal" << QJsonObject() << true << true << true << true
                                              << "invalid_input" << "command is required";
    // Two levels up from the temporary folder is outside the workspace, so the cwd alone causes
    // the refusal; the command is the one the other rows use.
    QTest::newRow("terminal cwd leading out") << "terminal" << QJsonObject{{"command", "true"}, {"cwd", "../.."}}
                                              << true << true << true << true << "path_outside_workspace"
                                              << "Path escapes the workspace root";
}

void TestTasks::createRefusals()
{
    QFETCH(QString, type);
    QFETCH(QJsonObject, input);
    QFETCH(bool, withEngine);
    QFETCH(bool, withTerminal);
    QFETCH(bool, openWorkspace);
    QFETCH(bool, grantTerminal);
    QFETCH(QString, code);
    QFETCH(QString, message);

    TaskFixture f(withTerminal);
    RecordingEngine engine;
    if (input.value(QStringLiteral("reject")).toBool()) {
        engine.rejectCode = QStringLiteral("prompt_required");
        engine.rejectMessage = QStringLiteral("Cloud agent requires a non-empty prompt");
    }
    if (withEngine)
        f.tasks->setAgentEngine(&engine);
    if (openWorkspace)
        QVERIFY(f.openWorkspace());
    if (grantTerminal)
        QVERIFY(f.permissions.grant(QStringLiteral("terminal.execute"), QStringLiteral("session")));
    // Taken after the set-up, so that any events from opening the workspace or granting the
    // permission are not counted against the refusal.
    const qint64 before = f.bus.latestSeq();
    QSignalSpy updated(f.tasks.get(), &TaskManager::taskUpdated);

    const TaskCreateResult r = f.create(type, input);
    QVERIFY(!r.ok);
    QVERIFY(!r.replayed);
    QCOMPARE(r.code, code);
    QCOMPARE(r.message, message);
    // The empty id, the empty table, the unmoved sequence number and the silent signal together
    // show that a refused request leaves nothing behind.
    QVERIFY(r.task.id.isEmpty());
    QCOMPARE(f.tasks->stats().total, 0);
    QCOMPARE(f.bus.latestSeq(), before);
    QCOMPARE(updated.count(), 0);
}

void TestTasks::typeIsTrimmedAndLowered()
{
    TaskFixture f;
    const TaskCreateResult echo = f.create(QStringLiteral("  Echo "));
    QVERIFY(echo.ok);
    QCOMPARE(echo.task.type, QStringLiteral("echo"));
    // 36 characters is a UUID written without braces: 32 hex digits and 4 hyphens. The request id
    // is generated separately when the caller gives none.
    QCOMPARE(echo.task.id.size(), 36);
    QCOMPARE(echo.task.requestId.size(), 36);
    QVERIFY(echo.task.requestId != echo.task.id);
    QVERIFY(f.create(QStringLiteral("SLEEP"), {{"ms", 0}}).ok);

    TaskCreateRequest request;
    request.type = QStringLiteral("echo");
    request.requestId = QStringLiteral("req-7");
    // A request id that the caller supplies is kept as given.
    QCOMPARE(f.tasks->createTask(request).task.requestId, QStringLiteral("req-7"));
}

void TestTasks::echoLifeCycleThroughTheBus()
{
    TaskFixture f;
    QSignalSpy updated(f.tasks.get(), &TaskManager::taskUpdated);
    const QJsonObject input{{"text", "hi"}, {"n", 3}};
    const TaskCreateResult r = f.create(QStringLiteral("echo"), input);
    QVERIFY(r.ok);
    QCOMPARE(r.task.status, TaskStatus::Queued);
    // The loop has not turned since the create call, so only the creation is on the bus. A manager
    // that started tasks inside createTask() would fail here.
    QCOMPARE(f.typesOf(r.task.id), QStringList{"task.created"});
    QCOMPARE(f.eventsOf(r.task.id).first().payload,
             (QJsonObject{{"status", "queued"}, {"type", "echo"}}));

    // One turn of the loop starts and finishes it.
    QTRY_COMPARE(updated.count(), 3);
    // Index 0 is the signal for the queued record. Each signal carries the record as it was then,
    // so the running state can still be checked although the task has finished by now.
    QCOMPARE(updated.at(1).first().value<TaskRecord>().status, TaskStatus::Running);
    QCOMPARE(updated.at(2).first().value<TaskRecord>().status, TaskStatus::Completed);
    QCOMPARE(f.typesOf(r.task.id), (QStringList{"task.created", "task.started", "task.completed"}));

    const QJsonObject result{{"echo", input}, {"message", "ok"}};
    const BusEvent done = f.eventsOf(r.task.id, QStringLiteral("task.completed")).first();
    // Whole payloads are compared, so an extra key fails as well. The ending carries the result,
    // while the creation event above has status and type alone.
    QCOMPARE(done.payload, (QJsonObject{{"status", "completed"}, {"type", "echo"}, {"result", result}}));
    const TaskRecord stored = f.record(r.task.id);
    QCOMPARE(stored.result, result);
    QVERIFY(stored.error.isEmpty());
    QVERIFY(stored.updatedAtMs >= stored.createdAtMs);
}

// The percents fit ticks of 100 ms: the tick count is the time divided by 100, rounded up and at
// least 1, and tick i of n reports 100 * i / n cut to a whole number. For 300 ms, n is 3 and the
// ticks give 33, 66 and 100; for 150 ms, n is 2 and they give 50 and 100.
void TestTasks::sleepProgress_data()
{
    QTest::addColumn<QJsonObject>("input");
    QTest::addColumn<QList<int>>("percents");
    QTest::newRow("300 ms in three ticks") << QJsonObject{{"ms", 300}} << QList<int>{33, 66, 100};
    QTest::newRow("150 ms rounds up to two ticks") << QJsonObject{{"ms", 150}} << QList<int>{50, 100};
    QTest::newRow("zero runs one tick") << QJsonObject{{"ms", 0}} << QList<int>{100};
    QTest::newRow("50 ms runs one tick") << QJsonObject{{"ms", 50}} << QList<int>{100};
    QTest::newRow("negative runs one tick") << QJsonObject{{"ms", -20}} << QList<int>{100};
    // 2.5 is not a whole number, so 1500 ms is used instead, which makes 15 ticks: 100 / 15 is cut
    // to 6, 200 / 15 to 13, and so on up to 100.
    QTest::newRow("fraction falls back to 1500")
        << QJsonObject{{"ms", 2.5}} << QList<int>{6, 13, 20, 26, 33, 40, 46, 53, 60, 66, 73, 80, 86, 93, 100};
}

void TestTasks::sleepProgress()
{
    QFETCH(QJsonObject, input);
    QFETCH(QList<int>, percents);
    TaskFixture f;
    const QString id = f.create(QStringLiteral("sleep"), input).task.id;
    QTRY_COMPARE_WITH_TIMEOUT(f.statusOf(id), QStringLiteral("completed"), 10000);
    QList<int> seen;
    // Progress is read from the bus history after the end, so the test cannot miss a tick by
    // looking too late.
    for (const BusEvent &e : f.eventsOf(id, QStringLiteral("task.progress")))
        seen.append(e.payload.value(QStringLiteral("percent")).toInt());
    QCOMPARE(seen, percents);
    QCOMPARE(f.record(id).result, (QJsonObject{{"slept", true}, {"percent", 100}}));
    QCOMPARE(f.typesOf(id).last(), QStringLiteral("task.completed"));
}

void TestTasks::idempotencyReplaysTheFirstTask()
{
    TaskFixture f;
    const TaskCreateResult first = f.create(QStringLiteral("echo"), {{"a", 1}}, QStringLiteral("key-1"));
    QVERIFY(first.ok && !first.replayed);
    // Waiting for the end makes the replay below easy to tell apart: it returns the record as it
    // stands by then, completed, and not the queued record of the first answer.
    QTRY_COMPARE(f.statusOf(first.task.id), QStringLiteral("completed"));

    // Only the key counts: another type and input still replay.
    const qint64 before = f.bus.latestSeq();
    const TaskCreateResult again = f.create(QStringLiteral("sleep"), {{"ms", 5}}, QStringLiteral("key-1"));
    QVERIFY(again.ok);
    QVERIFY(again.replayed);
    QCOMPARE(again.task.id, first.task.id);
    QCOMPARE(again.task.status, TaskStatus::Completed);
    // A replay publishes nothing and adds no task to the table.
    QCOMPARE(f.bus.latestSeq(), before);
    QCOMPARE(f.tasks->stats().total, 1);

    const TaskCreateResult other = f.create(QStringLiteral("echo"), {}, QStringLiteral("key-2"));
    QVERIFY(other.ok && !other.replayed);
    QVERIFY(other.task.id != first.task.id);
}

void TestTasks::listNewestFirst()
{
    TaskFixture f;
    // The three may be created within the same millisecond, so the order has to come from the
    // order of creation and not from the timestamps.
    const QString a = f.create(QStringLiteral("echo")).task.id;
    const QString b = f.create(QStringLiteral("echo")).task.id;
    const QString c = f.create(QStringLiteral("echo")).task.id;
    // A limit of zero or less gives an empty list, not the whole table.
    QVERIFY(f.tasks->listTasks(0).isEmpty());
    QVERIFY(f.tasks->listTasks(-3).isEmpty());
    const QList<TaskRecord> two = f.tasks->listTasks(2);
    QCOMPARE(two.size(), 2);
    QCOMPARE(two.at(0).id, c);
    QCOMPARE(two.at(1).id, b);
    // A limit above the number of tasks returns what there is, with the oldest at the end.
    QCOMPARE(f.tasks->listTasks(10).last().id, a);
}

void TestTasks::cancelQueuedTask()
{
    TaskFixture f;
    const QString id = f.create(QStringLiteral("sleep"), {{"ms", 200}}).task.id;
    // The task has not started, so there is nothing to wind down: the call itself ends it, and the
    // returned record is already cancelled.
    const TaskActionResult r = f.tasks->cancelTask(id);
    QVERIFY(r.ok);
    QCOMPARE(r.task.status, TaskStatus::Cancelled);
    QVERIFY(r.task.cancelRequested);
    QCOMPARE(f.typesOf(id), (QStringList{"task.created", "task.cancelled"}));
    QCOMPARE(f.eventsOf(id, QStringLiteral("task.cancelled")).first().payload,
             (QJsonObject{{"status", "cancelled"}, {"type", "sleep"}}));

    // Its start step on the next turn finds it ended and does nothing.
    const QString later = f.create(QStringLiteral("echo")).task.id;
    // The echo's start step is queued behind that of the cancelled task, so once the echo has
    // completed, the earlier step has had its turn. Without this wait the check below would run
    // too soon to prove anything.
    QTRY_COMPARE(f.statusOf(later), QStringLiteral("completed"));
    QCOMPARE(f.typesOf(id), (QStringList{"task.created", "task.cancelled"}));
}

void TestTasks::cancelRunningSleepAtNextTick()
{
    TaskFixture f;
    const QString id = f.create(QStringLiteral("sleep"), {{"ms", 60000}}).task.id;
    // The first progress event proves that the sleep is under way; a cancel before that could
    // still meet a queued task and end it at once.
    QTRY_VERIFY(!f.eventsOf(id, QStringLiteral("task.progress")).isEmpty());

    const TaskActionResult r = f.tasks->cancelTask(id);
    QVERIFY(r.ok);
    // For a running sleep the call only sets cancelRequested. The status still reads running and
    // no ending is on the bus until the next tick sees the flag.
    QCOMPARE(r.task.status, TaskStatus::Running);
    QVERIFY(r.task.cancelRequested);
    QVERIFY(f.eventsOf(id, QStringLiteral("task.cancelled")).isEmpty());
    const int progressBefore = int(f.eventsOf(id, QStringLiteral("task.progress")).size());

    QTRY_COMPARE(f.statusOf(id), QStringLiteral("cancelled"));
    // The tick that sees the request ends the task without reporting progress first, so the count
    // does not move.
    QCOMPARE(f.eventsOf(id, QStringLiteral("task.progress")).size(), progressBefore);
    QCOMPARE(f.typesOf(id).last(), QStringLiteral("task.cancelled"));
}

void TestTasks::cancelFinishedOrUnknownTask()
{
    TaskFixture f;
    const QString id = f.create(QStringLiteral("echo")).task.id;
    QTRY_COMPARE(f.statusOf(id), QStringLiteral("completed"));
    const TaskRecord before = f.record(id);
    const qint64 seq = f.bus.latestSeq();

    const TaskActionResult r = f.tasks->cancelTask(id);
    // Cancelling a finished task succeeds but does nothing: the status, the flag, the update time
    // and the bus all stay as they were. A caller that loses the race with the task's end
    // therefore gets no error.
    QVERIFY(r.ok);
    QCOMPARE(r.task.status, TaskStatus::Completed);
    QVERIFY(!r.task.cancelRequested);
    QCOMPARE(r.task.updatedAtMs, before.updatedAtMs);
    QCOMPARE(f.bus.latestSeq(), seq);

    for (const TaskActionResult &missing : {f.tasks->cancelTask(QStringLiteral("nope")),
                                             f.tasks->getTask(QStringLiteral("nope"))}) {
        QVERIFY(!missing.ok);
        QCOMPARE(missing.code, QStringLiteral("task_not_found"));
        QCOMPARE(missing.message, QStringLiteral("Task not found"));
    }
}

void TestTasks::cancelChildrenOnlyLiveDirectChildren()
{
    TaskFixture f;
    // No task has this id. Children are matched by the text of parent_task_id alone, so the parent
    // need not be in the table.
    const QString parent = QStringLiteral("parent-1");
    const QString a = f.create(QStringLiteral("sleep"), {{"ms", 60000}, {"parent_task_id", parent}}).task.id;
    // Blanks are trimmed both from the stored id and from the argument passed below, so this is a
    // child of parent-1 too. Case still counts, which leaves out PARENT-1.
    const QString b = f.create(QStringLiteral("sleep"), {{"ms", 60000}, {"parent_task_id", " parent-1 "}}).task.id;
    const QString done = f.create(QStringLiteral("echo"), {{"parent_task_id", parent}}).task.id;
    const QString otherCase = f.create(QStringLiteral("sleep"), {{"ms", 60000}, {"parent_task_id", "PARENT-1"}}).task.id;
    const QString grandchild = f.create(QStringLiteral("sleep"), {{"ms", 60000}, {"parent_task_id", a}}).task.id;
    QTRY_COMPARE(f.statusOf(done), QStringLiteral("completed"));
    QTRY_COMPARE(f.statusOf(a), QStringLiteral("running"));

    // An id of blanks is empty once trimmed and cancels nothing.
    QCOMPARE(f.tasks->cancelChildrenOf(QStringLiteral("   ")), 0);
    // Only a and b count: done has ended, otherCase differs in case, and the grandchild names a as
    // its parent. Cancelling a does not pass down, so the grandchild is still running below.
    QCOMPARE(f.tasks->cancelChildrenOf(QStringLiteral(" parent-1")), 2);
    QTRY_COMPARE(f.statusOf(a), QStringLiteral("cancelled"));
    QTRY_COMPARE(f.statusOf(b), QStringLiteral("cancelled"));
    QCOMPARE(f.statusOf(done), QStringLiteral("completed"));
    QCOMPARE(f.statusOf(otherCase), QStringLiteral("running"));
    QCOMPARE(f.statusOf(grandchild), QStringLiteral("running"));
    // The children are now all ended, so the same call finds nothing left to cancel.
    QCOMPARE(f.tasks->cancelChildrenOf(parent), 0);

    f.tasks->cancelTask(otherCase);
    f.tasks->cancelTask(grandchild);
}

void TestTasks::evictionSparesLiveTasksAndUnreadChildren()
{
    TaskFixture f;
    // These four cover the cases for eviction: two live tasks, a finished child whose parent is
    // live, and a finished task that nothing holds. Of the two finished ones the child is older,
    // so age alone would pick it first.
    const QString live = f.create(QStringLiteral("sleep"), {{"ms", 60000}}, QStringLiteral("live-key")).task.id;
    const QString parent = f.create(QStringLiteral("sleep"), {{"ms", 60000}}).task.id;
    const QString child = f.create(QStringLiteral("echo"), {{"parent_task_id", parent}}, QStringLiteral("child-key")).task.id;
    const QString oldest = f.create(QStringLiteral("echo"), {}, QStringLiteral("old-key")).task.id;
    QTRY_COMPARE(f.statusOf(child), QStringLiteral("completed"));
    QTRY_COMPARE(f.statusOf(oldest), QStringLiteral("completed"));

    QStringList fillers;
    // Four tasks exist already, so 496 fillers bring the table to its limit of 500 without going
    // over it. The wait below then expects 498 completed: all but live and parent.
    for (int i = 0; i < TaskManager::kTableLimit - 4; ++i)
        fillers.append(f.create(QStringLiteral("echo")).task.id);
    QCOMPARE(f.tasks->stats().total, TaskManager::kTableLimit);
    QTRY_COMPARE(f.tasks->stats().completed, TaskManager::kTableLimit - 2);

    // The 501st task pushes out the oldest task that nothing needs.
    const QString newest = f.create(QStringLiteral("echo")).task.id;
    QCOMPARE(f.tasks->stats().total, TaskManager::kTableLimit);
    QCOMPARE(f.statusOf(oldest), QStringLiteral("missing"));
    QCOMPARE(f.statusOf(live), QStringLiteral("running"));
    QCOMPARE(f.statusOf(parent), QStringLiteral("running"));
    // The child is kept as long as its parent is live, although it has finished and is older than
    // the task that was evicted.
    QCOMPARE(f.statusOf(child), QStringLiteral("completed"));
    QCOMPARE(f.statusOf(fillers.first()), QStringLiteral("completed"));
    QCOMPARE(f.statusOf(newest), QStringLiteral("queued"));

    // Keys of kept tasks still replay; the evicted task's key is free again.
    QVERIFY(f.create(QStringLiteral("echo"), {}, QStringLiteral("live-key")).replayed);
    QVERIFY(f.create(QStringLiteral("echo"), {}, QStringLiteral("child-key")).replayed);
    // This is a new task and not a replay, so one more has to go: the first filler, now the oldest
    // task that nothing holds.
    const TaskCreateResult reused = f.create(QStringLiteral("echo"), {}, QStringLiteral("old-key"));
    QVERIFY(reused.ok && !reused.replayed);
    QVERIFY(reused.task.id != oldest);
    QCOMPARE(f.statusOf(fillers.first()), QStringLiteral("missing"));

    // Once its parent has ended, the child is just another finished task.
    f.tasks->cancelTask(parent);
    QTRY_COMPARE(f.statusOf(parent), QStringLiteral("cancelled"));
    f.tasks->cancelTask(live);
    QTRY_COMPARE(f.statusOf(live), QStringLiteral("cancelled"));
    // Eviction follows the order of creation, not of ending: live was cancelled after parent but
    // created before it, so it leaves first, then parent, then child. Each of these calls pushes
    // out one task.
    f.create(QStringLiteral("echo"));
    QCOMPARE(f.statusOf(live), QStringLiteral("missing"));
    f.create(QStringLiteral("echo"));
    QCOMPARE(f.statusOf(parent), QStringLiteral("missing"));
    f.create(QStringLiteral("echo"));
    QCOMPARE(f.statusOf(child), QStringLiteral("missing"));
    // The key went with the child, so this creates a task again and pushes out another; the total
    // stays at 500.
    QVERIFY(!f.create(QStringLiteral("echo"), {}, QStringLiteral("child-key")).replayed);
    QCOMPARE(f.tasks->stats().total, TaskManager::kTableLimit);
}

void TestTasks::tableGrowsWhileEverythingIsLive()
{
    TaskFixture f;
    QStringList ids;
    // The loop does not turn in this test, so all 501 tasks stay queued. A queued task is live and
    // may not be evicted, so the table goes over its limit instead.
    for (int i = 0; i < TaskManager::kTableLimit + 1; ++i)
        ids.append(f.create(QStringLiteral("sleep"), {{"ms", 60000}}).task.id);
    QCOMPARE(f.tasks->stats().total, TaskManager::kTableLimit + 1);
    QCOMPARE(f.tasks->stats().queued, TaskManager::kTableLimit + 1);
    QCOMPARE(f.statusOf(ids.first()), QStringLiteral("queued"));

    for (const QString &id : std::as_const(ids))
        f.tasks->cancelTask(id);
    // Cancelling alone evicts nothing: all 501 are still counted. The table is cut back when the
    // next task is created.
    QCOMPARE(f.tasks->stats().cancelled, TaskManager::kTableLimit + 1);
    f.create(QStringLiteral("echo"));
    // The new task makes 502, so two have to go, the oldest first, to get back to 500. That is why
    // the tasks at 0 and 1 are missing and the one at 2 is kept.
    QCOMPARE(f.tasks->stats().total, TaskManager::kTableLimit);
    QCOMPARE(f.statusOf(ids.at(0)), QStringLiteral("missing"));
    QCOMPARE(f.statusOf(ids.at(1)), QStringLiteral("missing"));
    QCOMPARE(f.statusOf(ids.at(2)), QStringLiteral("cancelled"));
}

void TestTasks::agentEndings_data()
{
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QJsonObject>("result");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("taskError");
    QTest::addColumn<QString>("event");

    const QJsonObject finalText{{"ok", true}, {"final_text", "done"}};
    const QJsonObject failure{{"ok", false}, {"cancelled", false}, {"error_code", "x"}, {"error_message", "boom"}};
    QTest::newRow("success completes with the result") << true << finalText << "" << "completed" << ""
                                                       << "task.completed";
    QTest::newRow("failure keeps the result and error") << false << failure << "boom" << "failed" << "boom"
                                                        << "task.failed";
    // An empty error text is replaced by a fixed one, so that the failed task still says
    // something.
    QTest::newRow("failure without text") << false << failure << "" << "failed" << "Agent failed" << "task.failed";
    // The cancelled flag in the result makes the difference here: with the flag false, as in the
    // failure rows, ok = false means failed. The error text is dropped and the result is kept.
    QTest::newRow("cancelled run") << false << QJsonObject{{"ok", false}, {"cancelled", true}} << "Run cancelled"
                                   << "cancelled" << "" << "task.cancelled";
}

void TestTasks::agentEndings()
{
    QFETCH(bool, ok);
    QFETCH(QJsonObject, result);
    QFETCH(QString, error);
    QFETCH(QString, status);
    QFETCH(QString, taskError);
    QFETCH(QString, event);

    TaskFixture f;
    QVERIFY(f.openWorkspace());
    RecordingEngine engine;
    f.tasks->setAgentEngine(&engine);
    const QJsonObject input{{"prompt", "hello"}, {"max_iterations", 512}};
    const QString id = f.create(QStringLiteral("Agent"), input).task.id;
    QTRY_COMPARE(engine.started, QStringList{id});
    // The engine gets the input unchanged, including keys beyond the prompt.
    QCOMPARE(engine.inputs.first(), input);
    QCOMPARE(f.statusOf(id), QStringLiteral("running"));

    engine.end(id, ok, result, error);
    QCOMPARE(f.statusOf(id), status);
    const TaskRecord record = f.record(id);
    QCOMPARE(record.result, result);
    QCOMPARE(record.error, taskError);
    QCOMPARE(f.typesOf(id), (QStringList{"task.created", "task.started", event}));
}

void TestTasks::agentCancelWaitsForTheEngine()
{
    TaskFixture f;
    QVERIFY(f.openWorkspace());
    RecordingEngine engine;
    const QString id = createAgent(f, engine);
    QTRY_COMPARE(engine.started.size(), 1);
    QSignalSpy updated(f.tasks.get(), &TaskManager::taskUpdated);

    const TaskActionResult r = f.tasks->cancelTask(id);
    // The engine is told within the call, but the task stays running until the engine reports,
    // since the run may need time to stop.
    QCOMPARE(engine.cancelled, QStringList{id});
    QCOMPARE(r.task.status, TaskStatus::Running);
    QVERIFY(r.task.cancelRequested);
    // The changed flag is signalled once, yet nothing goes on the bus, so listeners there hear
    // only of the ending.
    QCOMPARE(updated.count(), 1);
    QCOMPARE(f.typesOf(id), (QStringList{"task.created", "task.started"}));

    // A run that still reports success after the request counts as cancelled.
    engine.end(id, true, {{"final_text", "late"}});
    QCOMPARE(f.statusOf(id), QStringLiteral("cancelled"));
    QCOMPARE(f.record(id).result, (QJsonObject{{"final_text", "late"}}));
}

void TestTasks::agentWithoutEngineAtStartFails()
{
    TaskFixture f;
    QVERIFY(f.openWorkspace());
    RecordingEngine engine;
    const QString id = createAgent(f, engine);
    // Creation found an engine; taking it away before the loop turns means that the start step
    // finds none. By then the task exists, so it ends as failed where a create call would have
    // been refused.
    f.tasks->setAgentEngine(nullptr);
    QTRY_COMPARE(f.statusOf(id), QStringLiteral("failed"));
    QCOMPARE(f.record(id).error, QStringLiteral("Agent runtime unavailable"));
    QVERIFY(engine.started.isEmpty());
}

void TestTasks::replacedEngineIsNoLongerHeard()
{
    TaskFixture f;
    QVERIFY(f.openWorkspace());
    RecordingEngine first;
    RecordingEngine second;
    f.tasks->setAgentEngine(&first);
    // The repeat is deliberate: a second connection left over from it could let the replaced
    // engine still be heard below.
    f.tasks->setAgentEngine(&first);
    const QString id = f.create(QStringLiteral("agent"), {{"prompt", "p"}}).task.id;
    QTRY_COMPARE(first.started.size(), 1);
    f.tasks->setAgentEngine(&second);

    // The first engine started this task, but its report no longer reaches the manager. The second
    // never started it, yet its report ends it, because a report is matched to a task by id.
    first.end(id, true);
    QCOMPARE(f.statusOf(id), QStringLiteral("running"));
    second.end(id, true, {{"final_text", "x"}});
    QCOMPARE(f.statusOf(id), QStringLiteral("completed"));
    QCOMPARE(f.eventsOf(id, QStringLiteral("task.completed")).size(), 1);
}

void TestTasks::firstReportWins()
{
    TaskFixture f;
    QVERIFY(f.openWorkspace());
    RecordingEngine engine;
    const QString id = createAgent(f, engine);
    QTRY_COMPARE(engine.started.size(), 1);
    engine.end(id, false, {}, QStringLiteral("first"));
    // The task has already ended, so this report changes nothing: the status and error stay, and
    // no second ending is published.
    engine.end(id, true, {{"final_text", "second"}});
    QCOMPARE(f.statusOf(id), QStringLiteral("failed"));
    QCOMPARE(f.record(id).error, QStringLiteral("first"));
    QCOMPARE(f.typesOf(id), (QStringList{"task.created", "task.started", "task.failed"}));
}

void TestTasks::backgroundNoticeConditions_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QJsonObject>("input");
    QTest::addColumn<bool>("noticed");
    const QJsonObject base = backgroundInput(QStringLiteral("conv-1"));
    QJsonObject awaited = base;
    awaited.insert(QStringLiteral("awaited_by_parent"), true);
    QJsonObject notAwaited = base;
    notAwaited.insert(QStringLiteral("awaited_by_parent"), false);
    QJsonObject foreground = base;
    // This is a string and not a boolean: only a JSON true puts the task in the background.
    foreground.insert(QStringLiteral("run_in_background"), QStringLiteral("true"));
    QJsonObject noConversation = base;
    noConversation.insert(QStringLiteral("parent_conversation_id"), QStringLiteral("   "));
    QTest::newRow("background agent") << "agent" << base << true;
    QTest::newRow("not awaited explicitly") << "agent" << notAwaited << true;
    QTest::newRow("awaited by parent") << "agent" << awaited << false;
    QTest::newRow("background as text is not background") << "agent" << foreground << false;
    QTest::newRow("blank conversation") << "agent" << noConversation << false;
    // The input is that of the first row, so the type alone rules out the notice.
    QTest::newRow("echo task") << "echo" << base << false;
}

void TestTasks::backgroundNoticeConditions()
{
    QFETCH(QString, type);
    QFETCH(QJsonObject, input);
    QFETCH(bool, noticed);
    TaskFixture f;
    QVERIFY(f.openWorkspace());
    RecordingEngine engine;
    f.tasks->setAgentEngine(&engine);
    const QString id = f.create(type, input).task.id;
    // An echo completes by itself while an agent waits for end(), so the wait accepts either sign.
    QTRY_VERIFY(f.statusOf(id) == QLatin1String("completed") || engine.started.contains(id));
    if (type == QLatin1String("agent"))
        engine.end(id, true, {{"final_text", "found it"}});
    QCOMPARE(f.statusOf(id), QStringLiteral("completed"));
    // An empty conversation id takes the notices of all conversations, so one filed under an
    // unexpected id would be found as well.
    QCOMPARE(f.tasks->takeBackgroundAgentNotifications({}).size(), noticed ? 1 : 0);
    QCOMPARE(f.eventsOf(id, QStringLiteral("agent.background_task_completed")).size(), noticed ? 1 : 0);
}

void TestTasks::backgroundNoticeSummaries_data()
{
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QJsonObject>("result");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("summary");
    // Both texts are longer than their limits, so the cut shows: 2500 characters become 2000 and
    // 3000 become 1000. The first row also has a content key, which shows that final_text is
    // preferred when both are there.
    const QString longText(2500, QLatin1Char('a'));
    const QString longError(3000, QLatin1Char('e'));
    QTest::newRow("completed with final text cut to 2000")
        << true << QJsonObject{{"final_text", longText}, {"content", "c"}} << "" << "completed" << longText.left(2000);
    QTest::newRow("completed falls back to content") << true << QJsonObject{{"content", "from content"}} << ""
                                                     << "completed" << "from content";
    QTest::newRow("failed error cut to 1000") << false << QJsonObject() << longError << "failed" << longError.left(1000);
    // A cancelled run has both a final text and an error here, and neither is used.
    QTest::newRow("cancelled has no summary") << false << QJsonObject{{"cancelled", true}, {"final_text", "x"}}
                                              << "stop" << "cancelled" << "";
}

void TestTasks::backgroundNoticeSummaries()
{
    QFETCH(bool, ok);
    QFETCH(QJsonObject, result);
    QFETCH(QString, error);
    QFETCH(QString, status);
    QFETCH(QString, summary);
    TaskFixture f;
    QVERIFY(f.openWorkspace());
    RecordingEngine engine;
    // The blanks around the id are trimmed, so the event and the notice both carry conv-9, and the
    // notice can be taken under that name.
    const QString id = createAgent(f, engine, backgroundInput(QStringLiteral(" conv-9 ")));
    QTRY_COMPARE(engine.started.size(), 1);
    engine.end(id, ok, result, error);
    QCOMPARE(f.statusOf(id), status);

    // The notice is announced before the task's own ending.
    const QStringList types = f.typesOf(id);
    // The first two events are the creation and the start, so mid(2) leaves what the ending
    // published. A listener that acts on the task's ending has therefore already heard of the
    // notice.
    QCOMPARE(types.mid(2), (QStringList{"agent.background_task_completed", "task." + status}));
    // The event names the agent and its conversation but has no description or summary; those come
    // with the notice taken below.
    QCOMPARE(f.eventsOf(id, QStringLiteral("agent.background_task_completed")).first().payload,
             (QJsonObject{{"agent_id", id}, {"parent_conversation_id", "conv-9"}, {"status", status},
                          {"subagent_type", "explore"}}));

    const QList<BackgroundAgentNotification> notices = f.tasks->takeBackgroundAgentNotifications(QStringLiteral("conv-9"));
    QCOMPARE(notices.size(), 1);
    const BackgroundAgentNotification &n = notices.first();
    QCOMPARE(n.agentId, id);
    QCOMPARE(n.parentConversationId, QStringLiteral("conv-9"));
    QCOMPARE(n.status, status);
    QCOMPARE(n.description, QStringLiteral("look around"));
    QCOMPARE(n.subagentType, QStringLiteral("explore"));
    QCOMPARE(n.summary, summary);
}

void TestTasks::takingNoticesPerConversation()
{
    TaskFixture f;
    QVERIFY(f.openWorkspace());
    RecordingEngine engine;
    f.tasks->setAgentEngine(&engine);
    // Two of the four runs belong to a, with b in between, so the test covers both picking by
    // conversation and keeping the order.
    const QStringList conversations{"a", "b", "a", "c"};
    QStringList ids;
    for (const QString &c : conversations)
        ids.append(f.create(QStringLiteral("agent"), backgroundInput(c)).task.id);
    // All four runs are started before one of them ends, so agent tasks do not wait for each other
    // here.
    QTRY_COMPARE(engine.started.size(), 4);
    for (const QString &id : std::as_const(ids))
        engine.end(id, true, {{"final_text", id}});

    // Taking also removes: the second call for a finds nothing, while the notices of b and c stay
    // until they are taken.
    const QList<BackgroundAgentNotification> forA = f.tasks->takeBackgroundAgentNotifications(QStringLiteral("a"));
    QCOMPARE(forA.size(), 2);
    QCOMPARE(forA.at(0).agentId, ids.at(0));
    QCOMPARE(forA.at(1).agentId, ids.at(2));
    QVERIFY(f.tasks->takeBackgroundAgentNotifications(QStringLiteral("a")).isEmpty());
    QVERIFY(f.tasks->takeBackgroundAgentNotifications(QStringLiteral("A")).isEmpty());

    // The empty id collects what is left, in the order in which the runs ended, and leaves nothing
    // for another call.
    const QList<BackgroundAgentNotification> rest = f.tasks->takeBackgroundAgentNotifications({});
    QCOMPARE(rest.size(), 2);
    QCOMPARE(rest.at(0).agentId, ids.at(1));
    QCOMPARE(rest.at(1).agentId, ids.at(3));
    QVERIFY(f.tasks->takeBackgroundAgentNotifications({}).isEmpty());
}

// The .moc include has to follow the class: TestTasks has Q_OBJECT but is declared in a .cpp file,
// so its generated meta-object code must be compiled as part of that file.
VORLEX_TEST_MAIN(TestTasks)
#include "tst_tasks.moc"
