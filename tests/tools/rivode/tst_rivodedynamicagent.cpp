// CallDynamicTool inside agent runs: a "rivode" call is judged as the tool it
// really runs (plan and ask mode, a browser-use sub-agent's allowed list, the
// sub-agent Task block), an approved nested Shell runs once, and Stop reaches
// a Shell so started.
#include "core/context/subagentprompts.h"
#include "core/app/asyncwork.h"
#include "core/prefs/prefruntime.h"
#include "core/shell/shellsessionservice.h"
#include "core/tools/rivode/rivodetools.h"
#include "tests/agent/agentfixture.h"
#include "tests/support/testenv.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QThreadPool>

using namespace AgentTest;

namespace {

// Puts the rivode tools and a real shell session service on top of the shared agent fixture, so a
// scripted provider answer can lead to a command that truly runs in the workspace. Each test, and
// each data row, builds its own.
struct Fixture : AgentFixture<> {
    // Member initialisers run before this body, so sessions already exists when its address goes
    // into deps. The tools are handed plain pointers to services that the fixture owns.
    Fixture()
    {
        RivodeToolDeps deps;
        deps.workspaceService = &workspace;
        deps.eventBus = &bus;
        deps.shellSessions = &sessions;
        deps.taskManager = &tasks;
        deps.permissionEngine = &permissions;
        deps.toolRegistry = &registry;
        registerRivodeTools(&registry, deps);
        // These two grants keep network and file-write asks out of the runs. The table-driven test
        // never answers an ask, and it ends by checking that none is pending.
        permissions.grant(QStringLiteral("network.access"), QStringLiteral("session"));
        permissions.grant(QStringLiteral("fs.write"), QStringLiteral("session"));
        // Smart command grants are reached through static functions, not through the fixture, so a
        // grant left over from one data row could let a command through in the next. They are
        // cleared here and again in the destructor.
        PrefRuntime::clearSmartCommandSessionGrants();
    }
    // Gives pool workers up to ten seconds to end before the members and the base fixture are
    // destroyed, since a worker may still use them. The result is ignored, so a timeout does not
    // fail the test.
    ~Fixture()
    {
        (void)AsyncWork::pool()->waitForDone(10000);
        PrefRuntime::clearSmartCommandSessionGrants();
    }

    // Builds the input of one run. The conversation id follows the mode: "agent" gives
    // "conv-agent", the id under which the approval test later looks up the shell's directory.
    QJsonObject input(const QString &mode, const QString &subagentType = {}) const
    {
        QJsonObject in{{QStringLiteral("provider"), QStringLiteral("vorlex")},
                       {QStringLiteral("prompt"), QStringLiteral("go")},
                       {QStringLiteral("conversation_id"), QStringLiteral("conv-%1").arg(mode)},
                       {QStringLiteral("mode"), mode}};
        // A sub-agent run takes its allowed list from the real profile of that type, so the
        // browser-use rows test the list the program uses and not a copy kept here.
        if (!subagentType.isEmpty()) {
            in.insert(QStringLiteral("is_subagent"), true);
            in.insert(QStringLiteral("subagent_type"), subagentType);
            in.insert(QStringLiteral("allowed_tools"),
                      QJsonArray::fromStringList(SubagentPrompts::profileFor(subagentType, workspace.root()).tools));
        }
        return in;
    }

    // Scans the finished events of the task and keeps the last one for this call id. An empty
    // object means that the call has not finished, which callers must tell apart from a failed
    // call.
    QJsonObject finishedCall(const QString &taskId, const QString &callId) const
    {
        QJsonObject last;
        for (const QJsonObject &payload : payloadsOf(taskId, QStringLiteral("agent.tool_finished"))) {
            if (payload.value(QStringLiteral("tool_call_id")).toString() == callId)
                last = payload;
        }
        return last;
    }

    // The index counts from zero, so 1 asks for a second permission request. While there are too
    // few asks the result is an empty string, which lets callers poll it.
    QString waitingAsk(const QString &taskId, int nth) const
    {
        const QList<QJsonObject> asks = payloadsOf(taskId, QStringLiteral("agent.waiting_permission"));
        return asks.size() > nth ? asks.at(nth).value(QStringLiteral("ask_id")).toString() : QString();
    }

    QString file(const QString &name) const { return QDir(workspace.root()).filePath(name); }

    // As a member of the derived struct, this is built after the base fixture's terminal and bus
    // and destroyed before them, so the pointers it takes stay valid for its whole life.
    ShellSessionService sessions{&terminal, nullptr, &bus};
};

// Builds the arguments of a dynamic call. The result is itself a plain object, so calls can be
// nested by passing one as the arguments of another, as in rivode("CallDynamicTool",
// rivode("Shell", kTouch)).
QJsonObject dynamicCall(const QString &ns, const QString &tool, const QJsonObject &arguments)
{
    return {{QStringLiteral("namespace"), ns}, {QStringLiteral("toolName"), tool}, {QStringLiteral("arguments"), arguments}};
}

QJsonObject rivode(const QString &tool, const QJsonObject &arguments)
{
    return dynamicCall(QStringLiteral("rivode"), tool, arguments);
}

// Running this command leaves a file behind, so the presence of made.txt tells whether Shell
// really ran, whatever the tool's answer says.
const QJsonObject kTouch{{QStringLiteral("command"), QStringLiteral("touch made.txt")}};

} // namespace

class TestRivodeDynamicAgent final : public QObject {
    Q_OBJECT
private slots:
    void judgedByTheToolThatRuns_data();
    void judgedByTheToolThatRuns();
    void approvedNestedShellRunsOnce();
    void stopDuringNestedShell();
};

// In each row an empty code means that the call must succeed, and an empty message means that the
// text is not compared. The made column says whether made.txt must exist after the run.
void TestRivodeDynamicAgent::judgedByTheToolThatRuns_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("subagent");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("made");

    const QString planBlock = QStringLiteral("Plan mode blocks Shell/Task. Stay in markdown planning or SwitchMode to agent.");
    const QString askBlock =
        QStringLiteral("Ask mode blocks mutating tools. Call SwitchMode with target_mode_id=agent first.");
    const QString self = QStringLiteral("CallDynamicTool cannot call CallDynamicTool; call the target tool directly.");
    // Writes the same made.txt that the Shell rows would create, so one check on that file covers
    // both kinds of row.
    const QJsonObject write{{"path", "made.txt"}, {"contents", "x"}};

    QTest::newRow("plan: Shell") << "plan" << "" << "CallDynamicTool" << rivode("Shell", kTouch) << "mode_blocked"
                                 << planBlock << false;
    QTest::newRow("plan: Shell through a forwarding alias")
        << "plan" << "" << "CallDynamicTool" << rivode("PiBash", kTouch) << "mode_blocked" << planBlock << false;
    QTest::newRow("plan: Shell through the Mcp alias outside")
        << "plan" << "" << "Mcp" << rivode("MiniSweAgentBash", kTouch) << "mode_blocked" << planBlock << false;
    // The same nested arguments come back in an agent-mode row below with "tool_not_allowed". Here
    // the mode's block is expected instead, so the mode must be judged on the innermost tool
    // before the rule against self-calls is applied.
    QTest::newRow("plan: CallDynamicTool inside CallDynamicTool")
        << "plan" << "" << "CallDynamicTool" << rivode("CallDynamicTool", rivode("Shell", kTouch)) << "mode_blocked"
        << planBlock << false;
    QTest::newRow("plan: a dynamic call of the Mcp alias inside")
        << "plan" << "" << "CallDynamicTool" << rivode("Mcp", rivode("PiBash", kTouch)) << "mode_blocked" << planBlock
        << false;
    QTest::newRow("ask: Write") << "ask" << "" << "CallDynamicTool" << rivode("Write", write) << "mode_blocked" << askBlock
                                << false;
    QTest::newRow("ask: Write through a forwarding alias, folded")
        << "ask" << "" << "CallDynamicTool" << rivode("pi_write", write) << "mode_blocked" << askBlock << false;
    QTest::newRow("ask: a tool that changes nothing") << "ask" << "" << "CallDynamicTool"
                                                       << rivode("ReadTodos", {}) << "" << "" << false;
    QTest::newRow("agent: Shell runs") << "agent" << "" << "CallDynamicTool" << rivode("Shell", kTouch) << "" << ""
                                       << true;
    QTest::newRow("agent: CallDynamicTool inside CallDynamicTool")
        << "agent" << "" << "CallDynamicTool" << rivode("CallDynamicTool", rivode("Shell", kTouch)) << "tool_not_allowed"
        << self << false;
    // The sub-agent runs in agent mode, so no mode block applies and the refusal comes from its
    // allowed list. The message names the tool as the model asked for it: the next row expects
    // 'PiBash', not the name of the tool behind it.
    QTest::newRow("browser-use: Shell") << "agent" << "browser-use" << "CallDynamicTool" << rivode("Shell", kTouch)
                                        << "unknown_tool" << "Tool 'Shell' is not available" << false;
    QTest::newRow("browser-use: Shell through a forwarding alias")
        << "agent" << "browser-use" << "CallDynamicTool" << rivode("PiBash", kTouch) << "unknown_tool"
        << "Tool 'PiBash' is not available" << false;
    // Task has an error code of its own for sub-agents, so this row must not end in the
    // "unknown_tool" of the two rows above.
    QTest::newRow("browser-use: Task") << "agent" << "browser-use" << "CallDynamicTool"
                                       << rivode("Task", {{"prompt", "more"}}) << "subagent_nested_blocked"
                                       << "Subagents must not spawn additional subagents unless requested." << false;
    QTest::newRow("browser-use: a listed tool") << "agent" << "browser-use" << "CallDynamicTool"
                                                << rivode("TodoWrite", {{"todos", QJsonArray{QJsonObject{{"id", "1"}, {"content", "a"}, {"status", "pending"}},
                                                                       QJsonObject{{"id", "2"}, {"content", "b"}, {"status", "pending"}}}}}) << "" << "" << false;
    // The browser namespace must get past the sub-agent's list. The expected failure comes from
    // the browser itself, which has no page to show, and not from a refusal.
    QTest::newRow("browser-use: the browser")
        << "agent" << "browser-use" << "CallDynamicTool" << dynamicCall("zoveva-vav-izuruve", "browser_snapshot", {})
        << "browser_unavailable" << "" << false;
}

void TestRivodeDynamicAgent::judgedByTheToolThatRuns()
{
    QFETCH(QString, mode);
    QFETCH(QString, subagent);
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(bool, made);
    Fixture f;
    QVERIFY(f.ok);
    // With the command granted beforehand, Shell has no approval to wait for. A row where made.txt
    // is missing therefore shows a refusal of the call, not an unanswered ask.
    PrefRuntime::grantSmartCommandSession(QStringLiteral("touch made.txt"));
    // The provider is scripted with two turns: the first makes the call under the id d1, the
    // second is plain text that lets the run end.
    f.provider->answers.push_back(calls({call(QStringLiteral("d1"), tool, args)}));
    f.provider->answers.push_back(answer(QStringLiteral("done")));
    // The spy has to be connected before start(), or a run that ends quickly could emit its signal
    // unseen.
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("R"), f.input(mode, subagent));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
    const QJsonObject done = f.finishedCall(QStringLiteral("R"), QStringLiteral("d1"));
    QVERIFY(!done.isEmpty());
    QCOMPARE(done.value(QStringLiteral("error_code")).toString(), code);
    QCOMPARE(done.value(QStringLiteral("ok")).toBool(), code.isEmpty());
    if (!message.isEmpty())
        QCOMPARE(done.value(QStringLiteral("error_message")).toString(), message);
    QTRY_COMPARE_WITH_TIMEOUT(QFile::exists(f.file(QStringLiteral("made.txt"))), made, 10000);
    // A refused call must be turned down outright. A pending ask would mean that the user was
    // asked about a tool the mode or the list already rules out.
    QVERIFY(f.permissions.pendingAsks().isEmpty());
}

void TestRivodeDynamicAgent::approvedNestedShellRunsOnce()
{
    Fixture f;
    QVERIFY(f.ok);
    const QString reason = QStringLiteral("Auto-review: shell command requires approval before running.");
    // The command appends instead of overwriting, so a second run would show: one run leaves
    // "x\n", two would leave "x\nx\n".
    f.provider->answers.push_back(calls({call(QStringLiteral("b1"), QStringLiteral("CallDynamicTool"),
                                              rivode(QStringLiteral("Shell"),
                                                     {{"command", "echo x >> approved.txt"},
                                                      {"request_smart_mode_approval", true},
                                                      {"smart_mode_block_reason", reason}}))}));
    f.provider->answers.push_back(answer(QStringLiteral("done")));
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("B"), f.input(QStringLiteral("agent")));
    QTRY_VERIFY_WITH_TIMEOUT(!f.waitingAsk(QStringLiteral("B"), 0).isEmpty(), 10000);
    // The ask has to show the nested command, since that is what the user approves, and not just
    // the CallDynamicTool around it.
    QCOMPARE(f.permissions.pendingAsks().first().context.value(QStringLiteral("command")).toString(),
             QStringLiteral("echo x >> approved.txt"));
    QVERIFY(f.permissions.resolveAsk(f.waitingAsk(QStringLiteral("B"), 0), true, nullptr, nullptr));
    // Waits for either outcome, the end of the run or a second ask. A second ask then fails the
    // count below at once instead of using up the whole timeout.
    QTRY_VERIFY_WITH_TIMEOUT(finished.size() == 1 || !f.waitingAsk(QStringLiteral("B"), 1).isEmpty(), 15000);
    // One answer lets the command through CallDynamicTool and Shell, once.
    QCOMPARE(f.payloadsOf(QStringLiteral("B"), QStringLiteral("agent.waiting_permission")).size(), 1);
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(finished.first().at(1).toBool());
    QFile out(f.file(QStringLiteral("approved.txt")));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), QByteArray("x\n"));
    // The nested Shell ran in the run's conversation.
    QCOMPARE(f.sessions.conversationCwd(QStringLiteral("conv-agent")), f.workspace.root());
}

void TestRivodeDynamicAgent::stopDuringNestedShell()
{
    Fixture f;
    QVERIFY(f.ok);
    PrefRuntime::grantSmartCommandSession(QStringLiteral("sleep 30"));
    // The command sleeps for 30 seconds and Shell may block for 60, both longer than the 15
    // seconds allowed below, so the run can pass only if the stop cuts the wait short. No second
    // answer is scripted, as a stopped run asks for none.
    f.provider->answers.push_back(calls({call(QStringLiteral("w1"), QStringLiteral("CallDynamicTool"),
                                              rivode(QStringLiteral("Shell"), {{"command", "sleep 30"},
                                                                              {"block_until_ms", 60000}}))}));
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("S"), f.input(QStringLiteral("agent")));
    // Cancelling is held back until Shell reports that it is waiting. An earlier cancel could end
    // the run before the command started and would not test the nested wait.
    QTRY_VERIFY_WITH_TIMEOUT(!f.payloadsOf(QStringLiteral("agent.await_waiting")).isEmpty(), 10000);
    QElapsedTimer timer;
    timer.start();
    f.engine.cancel(QStringLiteral("S"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
    QVERIFY2(timer.elapsed() < 10000, "the nested wait ended with the run");
    // The second argument of finished tells success: true for the approved run in the test above,
    // false for this stopped one.
    QVERIFY(!finished.first().at(1).toBool());
}

VORLEX_TEST_MAIN(TestRivodeDynamicAgent)
#include "tst_rivodedynamicagent.moc"
