// The shell tools inside agent runs: questions answered and dismissed, an
// alias call the user approves once, and a Stop that ends a long wait.
#include "core/prefs/prefruntime.h"
#include "core/app/asyncwork.h"
#include "core/shell/shellsessionservice.h"
#include "core/tools/rivode/rivodetools.h"
#include "tests/agent/agentfixture.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QThreadPool>

using namespace AgentTest;

namespace {

// Drives an agent engine with scripted model answers through the registered shell tools and checks
// what the run does around a permission question or a Stop. A test queues its answers on the
// provider, starts a task, and polls the recorded events until the engine waits. It then resolves
// the ask, or cancels, and reads the outcome from the finished signal, the event payloads and
// files in the workspace. The base supplies the services; this struct adds the shell sessions and
// registers the tools. Command grants are state of the whole process, so they are cleared on both
// ends of a fixture's life.
struct Fixture : AgentFixture<> {
    Fixture()
    {
        // The pointers stay borrowed: what they name belongs to this fixture or its base, so the
        // tools must not be invoked after it is gone.
        RivodeToolDeps deps;
        deps.workspaceService = &workspace;
        deps.eventBus = &bus;
        deps.shellSessions = &sessions;
        deps.taskManager = &tasks;
        deps.permissionEngine = &permissions;
        deps.toolRegistry = &registry;
        registerRivodeTools(&registry, deps);
        PrefRuntime::clearSmartCommandSessionGrants();
    }
    // Waits up to ten seconds for pool work before the members go, because a task still running
    // could use the sessions, which are destroyed ahead of the base's services.
    ~Fixture()
    {
        (void)AsyncWork::pool()->waitForDone(10000);
        PrefRuntime::clearSmartCommandSessionGrants();
    }

    // The conversation id set here is the one under which aliasCallApprovedOnce later looks up the
    // remembered folder. A new test that calls another tool has to add it to the allowed list.
    QJsonObject input() const
    {
        return {{QStringLiteral("provider"), QStringLiteral("vorlex")},
                {QStringLiteral("prompt"), QStringLiteral("go")},
                {QStringLiteral("conversation_id"), QStringLiteral("conv-1")},
                {QStringLiteral("allowed_tools"),
                 QJsonArray{QStringLiteral("Shell"), QStringLiteral("Await"), QStringLiteral("AskQuestion"),
                            QStringLiteral("PiBash")}}};
    }

    // Counts from zero and gives an empty string while the task has fewer than nth + 1 asks, so a
    // QTRY macro can poll it. With one ask recorded, nth 0 gives its id and nth 1 gives an empty
    // string.
    QString waitingAsk(const QString &taskId, int nth) const
    {
        const QList<QJsonObject> asks = payloadsOf(taskId, QStringLiteral("agent.waiting_permission"));
        return asks.size() > nth ? asks.at(nth).value(QStringLiteral("ask_id")).toString() : QString();
    }

    // Looks at the last request alone, which carries the tool results sent back to the model. At
    // least one request must have been made, since back() has no meaning on an empty container.
    QList<ModelMessage> toolMessages() const
    {
        QList<ModelMessage> out;
        for (const ModelMessage &m : provider->requests.back().messages) {
            if (m.role == QLatin1String("tool"))
                out.append(m);
        }
        return out;
    }

    // Built after the base, so the terminal and the bus it points to already exist, and destroyed
    // before them.
    ShellSessionService sessions{&terminal, nullptr, &bus};
};

} // namespace

// Qt Test runs the private slots in this order and uses a slot ending in _data to fill the table
// of its namesake. Each test builds its own fixture, so no services carry over from row to row.
class TestRivodeShellAgent final : public QObject {
    Q_OBJECT
private slots:
    void question_data();
    void question();
    void aliasCallApprovedOnce();
    void approvalHoldsForItsFolderOnly();
    void stopDuringLongWait_data();
    void stopDuringLongWait();
};

void TestRivodeShellAgent::question_data()
{
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QJsonObject>("payload");
    // A piece of the tool message to look for. The answered row is written as compact JSON, so a
    // space after the colon would break the match.
    QTest::addColumn<QString>("expected");
    QTest::newRow("answered") << true << QJsonObject{{QStringLiteral("answers"), QJsonArray{QStringLiteral("blue")}}}
                              << "\"answers\":[\"blue\"]";
    QTest::newRow("dismissed") << false << QJsonObject() << "User dismissed the question";
}

void TestRivodeShellAgent::question()
{
    QFETCH(bool, allowed);
    QFETCH(QJsonObject, payload);
    QFETCH(QString, expected);
    Fixture f;
    QVERIFY(f.ok);
    const QJsonArray questions{QJsonObject{
        {QStringLiteral("id"), QStringLiteral("colour")},
        {QStringLiteral("prompt"), QStringLiteral("Colour?")},
        {QStringLiteral("options"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("r")},
                                                           {QStringLiteral("label"), QStringLiteral("Red")}},
                                               QJsonObject{{QStringLiteral("id"), QStringLiteral("b")},
                                                           {QStringLiteral("label"), QStringLiteral("Blue")}}}}}};
    // Two answers are needed: the first makes the tool call, the second ends the run once the
    // tool's result has gone back to the model.
    f.provider->answers.push_back(calls({call(QStringLiteral("q"), QStringLiteral("AskQuestion"),
                                              {{QStringLiteral("questions"), questions},
                                               {QStringLiteral("title"), QStringLiteral("Pick")}})}));
    f.provider->answers.push_back(answer(QStringLiteral("done")));
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("Q"), f.input());
    QTRY_VERIFY(!f.waitingAsk(QStringLiteral("Q"), 0).isEmpty());
    // Taking the first ask relies on the wait above, as first() must not be called on an empty
    // list.
    const PermissionAsk ask = f.permissions.pendingAsks().first();
    QCOMPARE(ask.permission, QStringLiteral("agent.ask_question"));
    QCOMPARE(ask.context.value(QStringLiteral("questions")).toArray(), questions);
    QCOMPARE(ask.context.value(QStringLiteral("title")).toString(), QStringLiteral("Pick"));
    QCOMPARE(ask.context.value(QStringLiteral("interaction")).toString(), QStringLiteral("ask_question"));

    QVERIFY(f.permissions.resolveAsk(f.waitingAsk(QStringLiteral("Q"), 0), allowed, nullptr, nullptr, payload));
    QTRY_COMPARE(finished.size(), 1);
    const QList<ModelMessage> messages = f.toolMessages();
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().content.contains(expected), qPrintable(messages.first().content));
    // Dismissing makes the tool fail with question_denied, yet the run itself still finishes, as
    // the wait for the signal above holds for both rows.
    const QJsonObject done = f.payloadsOf(QStringLiteral("Q"), QStringLiteral("agent.tool_finished")).last();
    QCOMPARE(done.value(QStringLiteral("ok")).toBool(), allowed);
    if (!allowed)
        QCOMPARE(done.value(QStringLiteral("error_code")).toString(), QStringLiteral("question_denied"));
}

void TestRivodeShellAgent::aliasCallApprovedOnce()
{
    Fixture f;
    QVERIFY(f.ok);
    const QString reason = QStringLiteral("Auto-review: shell command requires approval before running.");
    f.provider->answers.push_back(calls({call(QStringLiteral("b1"), QStringLiteral("PiBash"),
                                              {{QStringLiteral("command"), QStringLiteral("touch approved.txt")},
                                               {QStringLiteral("request_smart_mode_approval"), true},
                                               {QStringLiteral("smart_mode_block_reason"), reason}})}));
    f.provider->answers.push_back(answer(QStringLiteral("done")));
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("B"), f.input());
    QTRY_VERIFY(!f.waitingAsk(QStringLiteral("B"), 0).isEmpty());
    QCOMPARE(f.permissions.pendingAsks().first().context.value(QStringLiteral("command")).toString(),
             QStringLiteral("touch approved.txt"));
    QVERIFY(f.permissions.resolveAsk(f.waitingAsk(QStringLiteral("B"), 0), true, nullptr, nullptr));
    // Waits for either outcome, so that a second ask shows up at once in the count below instead
    // of as a timeout.
    QTRY_VERIFY_WITH_TIMEOUT(finished.size() == 1 || !f.waitingAsk(QStringLiteral("B"), 1).isEmpty(), 10000);
    // The one answer lets the command through the alias and its target.
    QCOMPARE(f.payloadsOf(QStringLiteral("B"), QStringLiteral("agent.waiting_permission")).size(), 1);
    QTRY_COMPARE(finished.size(), 1);
    // The second argument of the signal tells success: true here, false after the Stop in
    // stopDuringLongWait.
    QVERIFY(finished.first().at(1).toBool());
    QVERIFY(QFile::exists(QDir(f.workspace.root()).filePath(QStringLiteral("approved.txt"))));
    // The forwarded call kept its conversation: the folder is remembered for it.
    QCOMPARE(f.sessions.conversationCwd(QStringLiteral("conv-1")), f.workspace.root());
}

// The card names the folder, and the engine keys the answer on it: the same
// command in another folder is asked for again.
void TestRivodeShellAgent::approvalHoldsForItsFolderOnly()
{
    Fixture f;
    QVERIFY(f.ok);
    const QDir root(f.workspace.root());
    for (const char *folder : {"a", "b"}) {
        QVERIFY(root.mkpath(QLatin1String(folder)));
        QFile script(root.filePath(QStringLiteral("%1/run.sh").arg(QLatin1String(folder))));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Each script leaves a mark of its own in the folder it runs in: for "a" the line is
        // "touch a_ran", giving a/a_ran. The file closes at the end of each pass, so its bytes are
        // on disk before the run starts.
        script.write(QByteArray("touch ") + folder + "_ran\n");
    }
    const QString reason = QStringLiteral("Auto-review: shell command requires approval before running.");
    // The command text is the same for both calls, which leaves the folder as the one thing that
    // can tell the approvals apart.
    const auto shellIn = [&](const char *id, const char *folder) {
        return call(QLatin1String(id), QStringLiteral("Shell"),
                    {{QStringLiteral("command"), QStringLiteral("sh run.sh")},
                     {QStringLiteral("working_directory"), root.filePath(QLatin1String(folder))},
                     {QStringLiteral("request_smart_mode_approval"), true},
                     {QStringLiteral("smart_mode_block_reason"), reason}});
    };
    f.provider->answers.push_back(calls({shellIn("s1", "a")}));
    f.provider->answers.push_back(calls({shellIn("s2", "b")}));
    f.provider->answers.push_back(answer(QStringLiteral("done")));
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("F"), f.input());
    QTRY_VERIFY(!f.waitingAsk(QStringLiteral("F"), 0).isEmpty());
    QCOMPARE(f.permissions.pendingAsks().first().context.value(QStringLiteral("working_directory")).toString(),
             root.filePath(QStringLiteral("a")));
    QVERIFY(f.permissions.resolveAsk(f.waitingAsk(QStringLiteral("F"), 0), true, nullptr, nullptr));
    // The second ask can come only after the first call has ended, so a/a_ran can be checked right
    // after this without another wait.
    QTRY_VERIFY_WITH_TIMEOUT(!f.waitingAsk(QStringLiteral("F"), 1).isEmpty(), 15000);
    QVERIFY(QFile::exists(root.filePath(QStringLiteral("a/a_ran"))));
    QVERIFY(!QFile::exists(root.filePath(QStringLiteral("b/b_ran"))));
    QCOMPARE(f.permissions.pendingAsks().first().context.value(QStringLiteral("working_directory")).toString(),
             root.filePath(QStringLiteral("b")));
    QVERIFY(f.permissions.resolveAsk(f.waitingAsk(QStringLiteral("F"), 1), false, nullptr, nullptr));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
    // Checked again after the refusal: the look before the answer proves that asking ran nothing,
    // this one that refusing ran nothing.
    QVERIFY(!QFile::exists(root.filePath(QStringLiteral("b/b_ran"))));
}

void TestRivodeShellAgent::stopDuringLongWait_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::newRow("Shell blocking on a long command")
        << "Shell" << QJsonObject{{QStringLiteral("command"), QStringLiteral("sleep 30")},
                                  {QStringLiteral("block_until_ms"), 60000}};
    // Left alone, this wait takes 60 seconds and the sleep in the other row 30, both well past the
    // limits of the test, so passing depends on the cancel.
    QTest::newRow("Await sleeping") << "Await" << QJsonObject{{QStringLiteral("block_until_ms"), 60000}};
}

void TestRivodeShellAgent::stopDuringLongWait()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    Fixture f;
    QVERIFY(f.ok);
    // Must follow the fixture, whose constructor clears the grants. It lets the Shell row start
    // without an ask; the Await row runs no command.
    PrefRuntime::grantSmartCommandSession(QStringLiteral("sleep 30"));
    f.provider->answers.push_back(calls({call(QStringLiteral("w1"), tool, args)}));
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("S"), f.input());
    // Cancelling before this event could stop the run ahead of the wait, and the test would then
    // say nothing about ending one.
    QTRY_VERIFY_WITH_TIMEOUT(!f.payloadsOf(QStringLiteral("agent.await_waiting")).isEmpty(), 10000);
    QElapsedTimer timer;
    timer.start();
    f.engine.cancel(QStringLiteral("S"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
    // Tighter than the 15 seconds allowed above, so a stop that takes 12 seconds still gets its
    // signal counted but fails here with a clear message.
    QVERIFY2(timer.elapsed() < 10000, "the wait ended with the run");
    QVERIFY(!finished.first().at(1).toBool());
    QVERIFY(!f.payloadsOf(QStringLiteral("S"), QStringLiteral("agent.cancelled")).isEmpty());
}

VORLEX_TEST_MAIN(TestRivodeShellAgent)
#include "tst_rivodeshellagent.moc"
