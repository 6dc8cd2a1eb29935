// Whole agent runs over the real agent tools: a scripted parent delegates
// with Task (foreground, background, two at once, into a git worktree), a
// sub-agent's own Task is refused, and plan and ask mode refuse every tool
// that starts an agent. Children are cloud runs answered by a stand-in model.

#include "core/chat/agentmodestore.h"
#include "core/chat/agentsessionservice.h"
#include "core/git/gitservice.h"
#include "core/tools/rivode/rivodetasktool.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/workspace/conversationworkspace.h"
#include "tests/agent/agentfixture.h"
#include "tests/git/gitfixture.h"
#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QSignalSpy>

#include <utility>
#include <vector>

using namespace AgentTest;

namespace {

// fromJson gives a null document for malformed text, and object() of that is empty, so a mistyped
// args literal reaches the tool as a call without arguments instead of failing here.
QJsonObject obj(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Answers each run by a marker in its prompt, one scripted answer per step;
// a run without answers left finishes with "fallback".
class KeyedProvider final : public IModelProvider {
public:
    QString name() const override { return QStringLiteral("keyed"); }
    // Answers synchronously: done runs before this returns. The prompt picks the script entry,
    // while the joined messages are kept so that a test can look at what a child's model was
    // shown.
    void requestNext(const ModelRequest &request, const std::function<void(const ModelResponse &)> &done) override
    {
        ModelResponse response = answer(QStringLiteral("fallback"));
        {
            // script, prompts and messages share this one lock with add() and with
            // resumeOnlyOwnAgents(), which reads messages from the test body.
            QMutexLocker lock(&mutex);
            prompts.append(request.prompt);
            QStringList said;
            for (const ModelMessage &message : request.messages)
                said.append(message.content);
            messages.append(said.join(QLatin1Char('\n')));
            // Entries are tried in the order they were added, and one that has run out of answers
            // is passed over. CHILD-NEST holds two answers: the child's first request pops the
            // Task call, its second pops "alone".
            for (auto &[marker, answers] : script) {
                if (request.prompt.contains(marker) && !answers.empty()) {
                    response = answers.front();
                    answers.pop_front();
                    break;
                }
            }
        }
        // The lock's block is closed by now. If done leads straight to the run's next request,
        // requestNext is entered again, and QMutex is not recursive, so calling done under the
        // lock would deadlock.
        done(response);
    }

    // The marker is matched as a substring, so it must not occur in the prompt of another child in
    // the same test. Add the answers before starting the run, or the first request gets the
    // fallback.
    void add(const QString &marker, std::deque<ModelResponse> answers)
    {
        QMutexLocker lock(&mutex);
        script.emplace_back(marker, std::move(answers));
    }

    QMutex mutex;
    std::vector<std::pair<QString, std::deque<ModelResponse>>> script;
    QStringList prompts;
    // Each request's messages, joined.
    QStringList messages;
};

// The fixture with the real agent tools in its registry. A test scripts the children through
// keyed, starts a parent with startParent(), waits on settled(), then reads the recorded tasks and
// event payloads.
struct Runs : AgentFixture<> {
    explicit Runs(AppSettings *settings)
        : AgentFixture(true, settings)
    {
        auto keyedProvider = std::make_unique<KeyedProvider>();
        // The raw pointer is taken before the move, because the engine owns the provider
        // afterwards. keyed is for reaching the script and the recorded messages and must not be
        // deleted.
        keyed = keyedProvider.get();
        engine.setCloudProvider(std::move(keyedProvider));
        // The tools get the fixture's own services, so the tasks and conversations they create are
        // the ones the assertions look up.
        RivodeToolDeps deps;
        deps.workspaceService = &workspace;
        deps.eventBus = &bus;
        deps.taskManager = &tasks;
        deps.toolRegistry = &registry;
        deps.gitService = &git;
        deps.agentSessions = &sessions;
        registry.registerTool(std::make_unique<RivodeTaskTool>(&tasks, &workspace, &sessions, &git));
        registerRivodeParityTools(&registry, deps);
        // Write is a FakeTool around the fixture's writeFile, with a schema of path and contents.
        // The child in worktreeInRepository() calls it to show which folder its relative paths
        // land in.
        registry.registerTool(std::make_unique<FakeTool>(
            QStringLiteral("Write"),
            ToolJsonSchema::objectSchema({{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("path"))},
                                          {QStringLiteral("contents"), ToolJsonSchema::stringProp(QStringLiteral("text"))}}),
            writeFile));
        // The one conversation that exists before a test starts a run; worktreeWithoutRepository()
        // counts on there being no other.
        parent = sessions.create(QStringLiteral("parent"));
    }

    // A scripted parent run in the parent conversation, or in `conversation`; its task id.
    QString startParent(const QJsonArray &plan, const QString &mode = {}, const QString &conversation = {})
    {
        // The "scripted" provider takes the parent's steps from `plan`, so the parent uses up none
        // of the KeyedProvider's answers. allowed_tools names each tool the mode rows try, so a
        // refusal there comes from the mode and not from this list.
        QJsonObject input{{QStringLiteral("provider"), QStringLiteral("scripted")},
                          {QStringLiteral("prompt"), QStringLiteral("go")},
                          {QStringLiteral("conversation_id"), conversation.isEmpty() ? parent : conversation},
                          {QStringLiteral("plan"), plan},
                          {QStringLiteral("allowed_tools"),
                           QJsonArray{QStringLiteral("Task"), QStringLiteral("CreateAgent"), QStringLiteral("CreateTask"),
                                      QStringLiteral("SendToTask"), QStringLiteral("SendToAgent"),
                                      QStringLiteral("GetAgentStatus")}}};
        // Without a mode the key is left out altogether, rather than sent as an empty string.
        if (!mode.isEmpty())
            input.insert(QStringLiteral("mode"), mode);
        TaskCreateRequest request;
        request.type = QStringLiteral("agent");
        request.input = input;
        // The run goes on after createTask returns, so callers wait on settled(). A refused
        // creation is logged and gives an empty id, which the tests check first.
        const TaskCreateResult created = tasks.createTask(request);
        if (!created.ok)
            qWarning() << created.code << created.message;
        return created.ok ? created.task.id : QString();
    }

    bool settled(const QString &id) const
    {
        // Any state but Queued and Running counts, a failed run included, so the status still has
        // to be compared after the wait. An unknown id is never settled and lets the wait run into
        // its timeout.
        const TaskActionResult r = tasks.getTask(id);
        return r.ok && r.task.status != TaskStatus::Queued && r.task.status != TaskStatus::Running;
    }

    // The agent tasks other than `except`.
    QList<TaskRecord> children(const QString &except) const
    {
        QList<TaskRecord> out;
        // Lists at most 100 tasks and does not look at who started them. With two parent runs in
        // one fixture the earlier run and its child are in the result too, so
        // resumeOnlyOwnAgents() filters further.
        for (const TaskRecord &t : tasks.listTasks(100)) {
            if (t.id != except)
                out.append(t);
        }
        return out;
    }

    // The tool results a run's calls ended with, the awaited children's included.
    QList<QJsonObject> finishedTools(const QString &run) const { return payloadsOf(run, QStringLiteral("agent.tool_finished")); }

    // Built from members of the base, which exist by then, and ready before the constructor body
    // hands their addresses to the tools.
    AgentSessionService sessions{&bus, &tasks};
    GitService git{&workspace, &bus};
    KeyedProvider *keyed = nullptr;
    QString parent;
};

QJsonObject taskStep(const QJsonObject &input)
{
    // One entry of a parent's plan. It stands alone as a step, or beside others in a step's
    // "tool_calls" array, as in twoTasksInOneStep().
    return {{QStringLiteral("tool"), QStringLiteral("Task")}, {QStringLiteral("input"), input}};
}

QJsonObject taskArgs(const QString &prompt, bool background = false)
{
    // The prompt must carry the marker that KeyedProvider looks for. Tests insert further keys,
    // such as environment or resume, into the returned object.
    return {{QStringLiteral("description"), QStringLiteral("Delegate")},
            {QStringLiteral("prompt"), prompt},
            {QStringLiteral("subagent_type"), QStringLiteral("generalPurpose")},
            {QStringLiteral("run_in_background"), background}};
}

QString dump(const QList<QJsonObject> &payloads)
{
    // Text for failure messages; an empty list prints as [], which tells a missing event from one
    // with the wrong content.
    QJsonArray all;
    for (const QJsonObject &p : payloads)
        all.append(p);
    return QString::fromUtf8(QJsonDocument(all).toJson(QJsonDocument::Compact));
}

} // namespace

class TestRivodeAgentRuns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void foregroundChildAnswersTheCall();
    void backgroundChildIsAnnounced();
    void twoTasksInOneStep();
    void subagentTaskRefused();
    void startersRefusedByMode_data();
    void startersRefusedByMode();
    void worktreeInRepository();
    void worktreeWithoutRepository();
    void resumeOnlyOwnAgents_data();
    void resumeOnlyOwnAgents();

private:
    // Made anew by init() and dropped by cleanup(). Each Runs is local to its test function and so
    // is gone before the settings it was given.
    std::unique_ptr<AppSettings> m_settings;
};

void TestRivodeAgentRuns::initTestCase()
{
    GitFixture::isolateGit();
}

void TestRivodeAgentRuns::init()
{
    // Modes are kept per conversation in a process-wide store. Cleared here, before each test and
    // each data row, so that a row in plan or ask mode leaves nothing to the next.
    AgentModeStore::instance()->clearAll();
    m_settings = std::make_unique<AppSettings>();
    // Both preferences are set for each test, so nothing saved earlier decides how a child starts.
    // The worktree tests ask for their environment in the call itself.
    m_settings->setPreference(QStringLiteral("subagent_model"), QString());
    m_settings->setPreference(QStringLiteral("default_agent_environment"), QStringLiteral("local"));
    QVERIFY(m_settings->setAccessToken(QStringLiteral("test-token")));
}

void TestRivodeAgentRuns::cleanup()
{
    m_settings.reset();
}

void TestRivodeAgentRuns::foregroundChildAnswersTheCall()
{
    Runs f(m_settings.get());
    QVERIFY(f.ok);
    f.keyed->add(QStringLiteral("CHILD-A"), {answer(QStringLiteral("the parser lives in src/parse.cpp"))});
    const QString run = f.startParent({taskStep(taskArgs(QStringLiteral("CHILD-A find the parser")))});
    QVERIFY(!run.isEmpty());
    // QTRY keeps the event loop running while it polls, with 20 seconds as the limit. It returns
    // as soon as the condition holds.
    QTRY_VERIFY_WITH_TIMEOUT(f.settled(run), 20000);
    QCOMPARE(f.tasks.getTask(run).task.status, TaskStatus::Completed);

    const QList<TaskRecord> children = f.children(run);
    // No separate wait for the child: the parent awaited it, so once the parent is settled the
    // child must be as well.
    QCOMPARE(children.size(), 1);
    const TaskRecord child = children.first();
    QCOMPARE(child.status, TaskStatus::Completed);
    QCOMPARE(child.input.value(QStringLiteral("parent_task_id")).toString(), run);
    QCOMPARE(child.input.value(QStringLiteral("parent_conversation_id")).toString(), f.parent);
    // Compared as a JSON value, so a missing key or the text "true" fails. The background test
    // checks the opposite, that the key is absent.
    QCOMPARE(child.input.value(QStringLiteral("awaited_by_parent")), QJsonValue(true));

    // The parent waited and took the child's final text as the call's result.
    const QList<QJsonObject> waits = f.payloadsOf(run, QStringLiteral("agent.waiting_tool"));
    QCOMPARE(waits.size(), 1);
    QCOMPARE(waits.first().value(QStringLiteral("child_task_id")).toString(), child.id);
    QCOMPARE(waits.first().value(QStringLiteral("child_conversation_id")).toString(),
             child.input.value(QStringLiteral("conversation_id")).toString());
    // A run can record several finished payloads, so the one with the child's outcome is found by
    // its child_settled flag, not by position.
    QJsonObject settledCall;
    for (const QJsonObject &p : f.finishedTools(run)) {
        if (p.value(QStringLiteral("child_settled")).toBool())
            settledCall = p;
    }
    QVERIFY2(!settledCall.isEmpty(), qPrintable(dump(f.finishedTools(run))));
    QVERIFY(settledCall.value(QStringLiteral("ok")).toBool());
    QCOMPARE(settledCall.value(QStringLiteral("data")).toObject().value(QStringLiteral("final_text")).toString(),
             QStringLiteral("the parser lives in src/parse.cpp"));
    // The answer already reached the parent as the call's result. A queued notification as well
    // would tell the parent conversation the same thing twice.
    QVERIFY(f.tasks.takeBackgroundAgentNotifications(f.parent).isEmpty());

    // The child's conversation holds the seed and its answer; nothing is bound any more.
    const QString conversation = child.input.value(QStringLiteral("conversation_id")).toString();
    // The binding between task and conversation may be dropped a little after the status changes,
    // hence a wait of its own. The transcript is read only after that.
    QTRY_VERIFY_WITH_TIMEOUT(f.sessions.conversationForTask(child.id).isEmpty(), 10000);
    QCOMPARE(f.sessions.store().transcriptText(conversation),
             QStringLiteral("You: CHILD-A find the parser\nAgent: the parser lives in src/parse.cpp"));
}

void TestRivodeAgentRuns::backgroundChildIsAnnounced()
{
    Runs f(m_settings.get());
    QVERIFY(f.ok);
    f.keyed->add(QStringLiteral("CHILD-BG"), {answer(QStringLiteral("background work done"))});
    const QString run = f.startParent({taskStep(taskArgs(QStringLiteral("CHILD-BG tidy up"), true))});
    QVERIFY(!run.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(f.settled(run), 20000);
    QCOMPARE(f.tasks.getTask(run).task.status, TaskStatus::Completed);
    // A background call does not hold the parent up, so no waiting event may be recorded for it.
    QVERIFY(f.payloadsOf(run, QStringLiteral("agent.waiting_tool")).isEmpty());

    const QList<TaskRecord> children = f.children(run);
    QCOMPARE(children.size(), 1);
    const QString child = children.first().id;
    QVERIFY(!children.first().input.contains(QStringLiteral("awaited_by_parent")));
    // The parent may finish first here, so the child needs its own wait.
    QTRY_VERIFY_WITH_TIMEOUT(f.settled(child), 20000);
    // The announcement can follow the status change, so its payload is waited for too before
    // first() is used on the list.
    QTRY_COMPARE_WITH_TIMEOUT(f.payloadsOf(child, QStringLiteral("agent.background_task_completed")).size(), 1, 10000);
    const QJsonObject notice = f.payloadsOf(child, QStringLiteral("agent.background_task_completed")).first();
    QCOMPARE(notice.value(QStringLiteral("agent_id")).toString(), child);
    QCOMPARE(notice.value(QStringLiteral("parent_conversation_id")).toString(), f.parent);
    QCOMPARE(notice.value(QStringLiteral("status")).toString(), QStringLiteral("completed"));
    // A child that settles while the parent still runs is handed to that
    // run at its next step; otherwise it waits for the conversation's next turn.
    int handedToRun = 0;
    for (const QJsonObject &p : f.payloadsOf(run, QStringLiteral("agent.job_notification")))
        handedToRun += p.value(QStringLiteral("completed_agents")).toInt();
    // Taking the notifications empties the queue, so it is read once and kept.
    const QList<BackgroundAgentNotification> queued = f.tasks.takeBackgroundAgentNotifications(f.parent);
    // The child must be announced by exactly one of the two routes: 1 queued and 0 handed over, or
    // 0 and 1. A sum of 0 would be a lost announcement, 2 a double one.
    QCOMPARE(queued.size() + handedToRun, 1);
    if (!queued.isEmpty())
        QCOMPARE(queued.first().summary, QStringLiteral("background work done"));
}

void TestRivodeAgentRuns::twoTasksInOneStep()
{
    Runs f(m_settings.get());
    QVERIFY(f.ok);
    f.keyed->add(QStringLiteral("CHILD-ONE"), {answer(QStringLiteral("one"))});
    f.keyed->add(QStringLiteral("CHILD-TWO"), {answer(QStringLiteral("two"))});
    // Both calls sit in one "tool_calls" array, which makes them a single step. The same two
    // entries placed side by side in the plan would be two steps.
    const QJsonArray batch{taskStep(taskArgs(QStringLiteral("CHILD-ONE"))), taskStep(taskArgs(QStringLiteral("CHILD-TWO")))};
    const QString run = f.startParent({QJsonObject{{QStringLiteral("tool_calls"), batch}}});
    QVERIFY(!run.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(f.settled(run), 20000);
    QCOMPARE(f.tasks.getTask(run).task.status, TaskStatus::Completed);

    const QList<QJsonObject> parallel = f.payloadsOf(run, QStringLiteral("agent.tools_parallel"));
    QCOMPARE(parallel.size(), 1);
    QCOMPARE(parallel.first().value(QStringLiteral("batch_size")).toInt(), 2);
    const QList<TaskRecord> children = f.children(run);
    QCOMPARE(children.size(), 2);
    // A set, so two children sharing one conversation would leave it with size 1 and fail the
    // count below.
    QSet<QString> conversations;
    for (const TaskRecord &child : children) {
        QCOMPARE(child.status, TaskStatus::Completed);
        conversations.insert(child.input.value(QStringLiteral("conversation_id")).toString());
    }
    QCOMPARE(conversations.size(), 2);
    QStringList answers;
    for (const QJsonObject &p : f.finishedTools(run)) {
        if (p.value(QStringLiteral("child_settled")).toBool())
            answers.append(p.value(QStringLiteral("data")).toObject().value(QStringLiteral("final_text")).toString());
    }
    // Either child may finish first, so the answers are sorted before they are compared.
    answers.sort();
    QCOMPARE(answers, QStringList({QStringLiteral("one"), QStringLiteral("two")}));
}

void TestRivodeAgentRuns::subagentTaskRefused()
{
    Runs f(m_settings.get());
    QVERIFY(f.ok);
    // The child's first step tries to delegate; its second is reached only if the refusal comes
    // back as a tool result instead of ending the run.
    f.keyed->add(QStringLiteral("CHILD-NEST"),
                 {toolCall(QStringLiteral("Task"), taskArgs(QStringLiteral("GRANDCHILD"))), answer(QStringLiteral("alone"))});
    const QString run = f.startParent({taskStep(taskArgs(QStringLiteral("CHILD-NEST try to delegate")))});
    QVERIFY(!run.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(f.settled(run), 20000);
    const QList<TaskRecord> children = f.children(run);
    // children() lists each task but the parent, so a grandchild that had been started after all
    // would make this 2.
    QCOMPARE(children.size(), 1);
    const QList<QJsonObject> refused = f.finishedTools(children.first().id);
    QCOMPARE(refused.size(), 1);
    QCOMPARE(refused.first().value(QStringLiteral("error_code")).toString(), QStringLiteral("subagent_nested_blocked"));
    QCOMPARE(children.first().status, TaskStatus::Completed);
    // "alone" is the second scripted answer. "fallback" here would mean that the script was not
    // followed as written.
    QCOMPARE(children.first().result.value(QStringLiteral("final")).toString(), QStringLiteral("alone"));
}

void TestRivodeAgentRuns::startersRefusedByMode_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<bool>("blocked");
    // The arguments are complete for each tool, so that a row turns on the mode and not on missing
    // input. No prompt has a script entry: a child that does start ends with "fallback".
    const QByteArray task = R"({"description":"d","prompt":"CHILD-MODE","subagent_type":"generalPurpose"})";
    const QByteArray create = R"({"title":"t","description":"d","prompt":"CHILD-MODE"})";
    const QByteArray send = R"({"agent_id":"someone","prompt":"more"})";
    for (const char *mode : {"plan", "ask"}) {
        QTest::addRow("%s mode refuses Task", mode) << mode << "Task" << task << true;
        QTest::addRow("%s mode refuses CreateAgent", mode) << mode << "CreateAgent" << create << true;
        QTest::addRow("%s mode refuses CreateTask", mode) << mode << "CreateTask" << create << true;
        QTest::addRow("%s mode refuses SendToTask", mode) << mode << "SendToTask" << send << true;
        QTest::addRow("%s mode refuses SendToAgent", mode) << mode << "SendToAgent" << send << true;
        // This tool only asks after an agent, so both modes let it through. It may still fail
        // because "someone" is unknown; the row just rules out mode_blocked.
        QTest::addRow("%s mode lets GetAgentStatus ask", mode)
            << mode << "GetAgentStatus" << QByteArray(R"({"agent_id":"someone"})") << false;
    }
    // The counter-case: the same CreateAgent arguments do start a child in agent mode, which pins
    // the refusals above on the mode.
    QTest::newRow("agent mode starts CreateAgent") << "agent" << "CreateAgent" << create << false;
}

void TestRivodeAgentRuns::startersRefusedByMode()
{
    QFETCH(QString, mode);
    QFETCH(QString, tool);
    QFETCH(QByteArray, args);
    QFETCH(bool, blocked);
    Runs f(m_settings.get());
    QVERIFY(f.ok);
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    const QString run = f.startParent(
        {QJsonObject{{QStringLiteral("tool"), tool}, {QStringLiteral("input"), obj(args)}}}, mode);
    QVERIFY(!run.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(f.settled(run), 20000);
    const QList<QJsonObject> calls = f.finishedTools(run);
    QVERIFY(!calls.isEmpty());
    // Two booleans are compared, so an unblocked row passes with no error or with any code other
    // than mode_blocked.
    QCOMPARE(calls.first().value(QStringLiteral("error_code")).toString() == QLatin1String("mode_blocked"), blocked);
    // GetAgentStatus is not blocked either but starts nothing, so a child is expected in the
    // CreateAgent row of agent mode alone.
    const bool started = tool == QLatin1String("CreateAgent") && !blocked;
    QCOMPARE(f.children(run).size(), started ? 1 : 0);
}

void TestRivodeAgentRuns::worktreeInRepository()
{
    // Declared before the fixture, so the repositories are released after it, while nothing has
    // the work folder open any longer.
    const std::unique_ptr<GitFixture::Repos> repos = GitFixture::makeRepos();
    QVERIFY(repos);
    Runs f(m_settings.get());
    QVERIFY(f.workspace.open(repos->work).ok);
    // The path is relative on purpose: where the file ends up depends on the workspace root the
    // child was given, which is what the test is after.
    f.keyed->add(QStringLiteral("CHILD-WT"),
                 {toolCall(QStringLiteral("Write"), {{QStringLiteral("path"), QStringLiteral("made-by-child.txt")},
                                                     {QStringLiteral("contents"), QStringLiteral("isolated")}}),
                  answer(QStringLiteral("wrote it"))});
    QJsonObject args = taskArgs(QStringLiteral("CHILD-WT write a file"));
    args.insert(QStringLiteral("environment"), QStringLiteral("worktree"));
    const QString run = f.startParent({taskStep(args)});
    QVERIFY(!run.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(f.settled(run), 30000);
    QCOMPARE(f.tasks.getTask(run).task.status, TaskStatus::Completed);

    const QList<TaskRecord> children = f.children(run);
    QCOMPARE(children.size(), 1);
    const TaskRecord child = children.first();
    QCOMPARE(child.status, TaskStatus::Completed);
    const QString path = child.input.value(QStringLiteral("workspace_root")).toString();
    QCOMPARE(child.input.value(QStringLiteral("working_directory")).toString(), path);
    QCOMPARE(child.input.value(QStringLiteral("environment")).toString(), QStringLiteral("worktree"));
    const QString worktrees = QDir::cleanPath(QDir(repos->work).filePath(QStringLiteral(".vorlex/worktrees")));
    // The added slash makes this a match on a whole folder name; a sibling such as
    // .vorlex/worktrees-old would pass without it.
    QVERIFY2(path.startsWith(worktrees + QLatin1Char('/')), qPrintable(path));
    const QString name = QFileInfo(path).fileName();
    // Eight hex digits, a dash and three more make 12 characters, as in 0a1b2c3d-4e5. The same
    // name, after "vorlex/agent-", is the worktree's branch.
    QCOMPARE(name.size(), 12);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{3}$")).match(name).hasMatch());
    const GitFixture::Run branch =
        GitFixture::git(repos->work, {QStringLiteral("branch"), QStringLiteral("--list"), QStringLiteral("vorlex/agent-") + name});
    // git branch --list also succeeds when no branch matches, so the output has to be searched for
    // the name as well.
    QVERIFY(branch.ok);
    QVERIFY2(branch.out.contains(QStringLiteral("vorlex/agent-") + name), qPrintable(branch.out));

    // The child worked in its worktree, not in the parent's checkout.
    QCOMPARE(GitFixture::readFile(QDir(path).filePath(QStringLiteral("made-by-child.txt"))), QByteArray("isolated"));
    QVERIFY(!QFileInfo::exists(QDir(repos->work).filePath(QStringLiteral("made-by-child.txt"))));
    const QString conversation = child.input.value(QStringLiteral("conversation_id")).toString();
    // The child's conversation stays mapped to its worktree after the run has ended, so a later
    // turn in it would work there too.
    QCOMPARE(ConversationWorkspaces::instance()->overrideFor(conversation), path);
}

void TestRivodeAgentRuns::worktreeWithoutRepository()
{
    Runs f(m_settings.get());
    QVERIFY(f.ok);
    // The fixture's workspace is not a repository. No answers are scripted, since no child may
    // start; one that did would end with "fallback" and be counted below.
    QJsonObject args = taskArgs(QStringLiteral("CHILD-NOWT"));
    args.insert(QStringLiteral("environment"), QStringLiteral("worktree"));
    const QString run = f.startParent({taskStep(args)});
    QVERIFY(!run.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(f.settled(run), 20000);
    const QList<QJsonObject> calls = f.finishedTools(run);
    QVERIFY(!calls.isEmpty());
    QCOMPARE(calls.first().value(QStringLiteral("error_code")).toString(), QStringLiteral("worktree_failed"));
    QVERIFY(!calls.first().value(QStringLiteral("error_message")).toString().isEmpty());
    QVERIFY(f.children(run).isEmpty());
    // The one session is the parent's: the failed call must not leave a conversation behind for a
    // child that never ran.
    QCOMPARE(f.sessions.sessions().size(), 1);
}

// A child that resumes an agent starts from that agent's result only when
// the agent is its parent conversation's; another conversation's agent is
// ignored as an unknown id is, and nothing of it reaches the model.
void TestRivodeAgentRuns::resumeOnlyOwnAgents_data()
{
    QTest::addColumn<QString>("resumedFrom");
    QTest::addColumn<bool>("seeded");
    QTest::newRow("another conversation's agent: the child starts fresh") << "other" << false;
    QTest::newRow("own: this conversation's agent, from a later run") << "same" << true;
}

void TestRivodeAgentRuns::resumeOnlyOwnAgents()
{
    QFETCH(QString, resumedFrom);
    QFETCH(bool, seeded);
    Runs f(m_settings.get());
    QVERIFY(f.ok);
    f.keyed->add(QStringLiteral("CHILD-FIRST"), {answer(QStringLiteral("the key is under the mat"))});
    const QString first = f.startParent({taskStep(taskArgs(QStringLiteral("CHILD-FIRST find the key")))});
    QVERIFY(!first.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(f.settled(first), 20000);
    const QList<TaskRecord> earlier = f.children(first);
    QCOMPARE(earlier.size(), 1);
    QCOMPARE(earlier.first().status, TaskStatus::Completed);
    // An agent is addressed by the id of its task.
    const QString agent = earlier.first().id;

    // The first agent belongs to f.parent in both rows. What changes is the conversation whose run
    // tries to resume it.
    const QString conversation =
        resumedFrom == QLatin1String("other") ? f.sessions.create(QStringLiteral("other")) : f.parent;
    // The agent's own conversation is the active one in both rows. If ownership were judged by the
    // active conversation instead of the calling run's, the "other" row would be seeded and fail.
    f.sessions.setActiveId(f.parent);
    QJsonObject args = taskArgs(QStringLiteral("CHILD-SECOND carry on"));
    args.insert(QStringLiteral("resume"), agent);
    f.keyed->add(QStringLiteral("CHILD-SECOND"), {answer(QStringLiteral("carried on"))});
    const QString second = f.startParent({taskStep(args)}, {}, conversation);
    QVERIFY(!second.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(f.settled(second), 20000);
    QCOMPARE(f.tasks.getTask(second).task.status, TaskStatus::Completed);

    // The call was accepted either way, and named the id it was given.
    const QList<TaskRecord> children = f.children(second);
    TaskRecord child;
    // The list also holds the first run and its child, so the new child is picked by the parent it
    // records.
    for (const TaskRecord &t : children) {
        if (t.input.value(QStringLiteral("parent_task_id")).toString() == second)
            child = t;
    }
    QVERIFY(!child.id.isEmpty());
    QCOMPARE(child.status, TaskStatus::Completed);
    QCOMPARE(child.input.value(QStringLiteral("resume_agent_id")).toString(), args.value(QStringLiteral("resume")).toString());

    QString asked;
    {
        // Collects each request that mentions the second child's marker, under the provider's
        // lock, since the messages belong to the provider.
        QMutexLocker lock(&f.keyed->mutex);
        for (const QString &said : std::as_const(f.keyed->messages)) {
            if (said.contains(QLatin1String("CHILD-SECOND")))
                asked += said;
        }
    }
    // Without this check the "other" row would pass on an empty text, which contains neither the
    // transcript nor the agent's id.
    QVERIFY(!asked.isEmpty());
    QCOMPARE(asked.contains(QLatin1String("<prior_agent_transcript")), seeded);
    // Not even the agent's id or its status reaches another conversation's child.
    QCOMPARE(asked.contains(agent), seeded);
    if (seeded)
        QVERIFY(asked.contains(QStringLiteral("<prior_agent_transcript agent_id=\"%1\" status=\"completed\">").arg(agent)));
}

VORLEX_TEST_MAIN(TestRivodeAgentRuns)
#include "tst_rivodeagentruns.moc"
