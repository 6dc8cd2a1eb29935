// The agent tools one call at a time: Task, CreateAgent, SendToTask,
// GetAgentStatus, StopAgent and ReadAgentTranscript over a real task manager
// and session service, with agent runs the test starts and settles itself.

#include "core/chat/agentmodestore.h"
#include "core/chat/agentsessionservice.h"
#include "core/context/subagentprompts.h"
#include "core/events/eventbus.h"
#include "core/git/gitservice.h"
#include "core/permissions/permissionengine.h"
#include "core/settings/appsettings.h"
#include "core/shell/shellsessionservice.h"
#include "core/shell/terminalexecutor.h"
#include "core/tasks/agenttaskrunner.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/rivode/rivodeawaittool.h"
#include "core/tools/rivode/rivodetasktool.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <memory>

namespace {

// Parses a JSON literal into an object. Malformed text, or a top-level array, gives an empty
// object and no error, so literals in the test rows have to be valid: an empty expected object
// makes a key-by-key comparison loop run zero times.
QJsonObject obj(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Renders a value for a failure message. Only objects come out: toObject() turns a string, number
// or bool into an empty object, printed as {}. That is why taskInput() wraps the single value it
// reports in an object under its key.
QString text(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// Agent runs the test drives: a start is recorded, a run ends when the test
// settles it or, once cancelled, on the next turn of the event loop.
class HeldRunner final : public AgentTaskRunner {
public:
    // Accepts any input, so a refusal seen in a test comes from the tool, the registry or the task
    // manager and not from the runner.
    bool validateInput(const QJsonObject &, QString *, QString *) const override { return true; }
    // Does nothing but note the id. The task then stays running until settle(), a directly emitted
    // finished() or a cancel ends it, which gives the tests as long as they need to look at a
    // running agent.
    void start(const QString &taskId, const QJsonObject &) override { started.append(taskId); }
    void cancel(const QString &taskId) override
    {
        // The end is reported from a zero timer and not from inside cancel(). Until the event loop
        // turns, the task still reads running with its cancel flag set, and statusAcrossStop() and
        // the running row of stopAgent() check that state. Passing this as the timer's context
        // drops the callback if the runner is destroyed first.
        QTimer::singleShot(0, this, [this, taskId] {
            emit finished(taskId, false, {{QStringLiteral("cancelled"), true}}, QStringLiteral("Agent cancelled"));
        });
    }
    bool waitsForTask(const QString &) const override { return false; }

    // Ends a run successfully. The signal is emitted on the caller's stack, and tests on the main
    // thread read the task as completed on the very next line. The text travels as "final" in the
    // result and shows up as the agent's reply in its conversation.
    void settle(const QString &taskId, const QString &finalText)
    {
        emit finished(taskId, true, {{QStringLiteral("final"), finalText}}, QString());
    }

    // Ids in start order. Nothing is removed when a run ends, so containing an id means the task
    // was started at some time, not that it is still running.
    QStringList started;
};

// The scope an agent run gives each of its calls.
struct Scope {
    QString conversation;
    QString task;
    // A scope braced from just a conversation and a task keeps this default, since aggregate
    // initialisation uses member initialisers for what is left out. taskInput() expects it back as
    // parent_tool_call_id.
    QString toolCall = QStringLiteral("tc-1");
};

// One test's set of services, built afresh so no task or conversation carries over. Members are
// declared in dependency order: the bus first, because the services below it take its address, and
// sessions after tasks, so the session service is destroyed before the manager it points to.
// Without sessions, parent and other stay empty; without an open workspace, the task manager
// refuses to create tasks.
struct Rig {
    explicit Rig(bool withSessions = true, bool openWorkspace = true)
    {
        // The workspace is opened only if the temporary directory could be made. With
        // openWorkspace false, ok speaks for the directory alone. A constructor cannot use QVERIFY
        // to end the test, so the tests check this flag themselves.
        ok = dir.isValid() && (!openWorkspace || workspace.open(dir.path()).ok);
        tasks.setAgentEngine(&runner);
        // Has to exist before the tools are registered: they are given the raw pointer from
        // sessions.get(), which is null for a rig without sessions and would stay null if the
        // service were made later.
        if (withSessions)
            sessions = std::make_unique<AgentSessionService>(&bus, &tasks);
        RivodeToolDeps deps;
        deps.workspaceService = &workspace;
        deps.eventBus = &bus;
        deps.taskManager = &tasks;
        deps.toolRegistry = &registry;
        deps.gitService = &git;
        deps.agentSessions = sessions.get();
        // Task and Await are registered one by one; the other agent tools come from
        // registerRivodeParityTools(). Both ways hand over the same manager, workspace and
        // sessions, so an agent started by Task is visible to StopAgent or SendToTask.
        registry.registerTool(std::make_unique<RivodeTaskTool>(&tasks, &workspace, sessions.get(), &git));
        registry.registerTool(std::make_unique<RivodeAwaitTool>(&shells, &tasks, &bus));
        registerRivodeParityTools(&registry, deps);
        if (sessions) {
            parent = sessions->create(QStringLiteral("parent"));
            other = sessions->create(QStringLiteral("other"));
            // Gives the tests a known active conversation. Those that start an agent compare
            // activeId() with parent afterwards to show that the new conversation did not take
            // over the screen.
            sessions->setActiveId(parent);
        }
    }

    // Goes through the registry, so aliases are resolved and the arguments meet the tool's schema.
    // Tests that need input the schema would refuse call execute() on the tool with contextOf().
    // No cancel token is set here; cancelledBeforeTheOwnerAnswers() fills its own options for that
    // reason.
    ToolResult call(const QString &tool, const QJsonObject &args, const Scope &scope)
    {
        ToolInvokeOptions options;
        options.conversationId = scope.conversation;
        options.taskId = scope.task;
        options.toolCallId = scope.toolCall;
        return registry.invoke(tool, args, options);
    }

    // A call from the parent conversation's run "run-1".
    ToolResult call(const QString &tool, const QJsonObject &args) { return call(tool, args, mine()); }

    // The run "run-1" is only a label: no task with that id exists. It ends up as parent_task_id
    // in the input of agents started under this scope, and later calls are matched against it.
    Scope mine() const { return {parent, QStringLiteral("run-1")}; }
    // Differs from mine() in both the conversation and the run, so neither id can make one of the
    // parent's agents count as this caller's own.
    Scope theirs() const { return {other, QStringLiteral("run-9")}; }

    // A foreground Task child of the parent run; its id.
    QString child(const QString &prompt = QStringLiteral("look around"), bool background = false)
    {
        // Returns an empty string when the call is refused, and running() on that waits its full
        // ten seconds before failing. On return the child is still queued, because nothing here
        // turns the event loop; call running() before relying on a started agent.
        const ToolResult r = call(QStringLiteral("Task"),
                                  {{QStringLiteral("description"), QStringLiteral("Look")},
                                   {QStringLiteral("prompt"), prompt},
                                   {QStringLiteral("subagent_type"), QStringLiteral("explore")},
                                   {QStringLiteral("run_in_background"), background}});
        return r.ok ? r.data.value(QStringLiteral("task_id")).toString() : QString();
    }

    // The waiting is what makes it happen: qWaitFor turns the event loop, and the task manager
    // starts queued tasks from there. The result is false after 10000 ms, so wrap the call in
    // QVERIFY.
    bool running(const QString &id) { return QTest::qWaitFor([&] { return runner.started.contains(id); }, 10000); }

    // Does not look at the result's ok flag, so use it for ids known to exist; status() is the one
    // that tells an unknown id apart.
    TaskRecord task(const QString &id) const { return tasks.getTask(id).task; }
    // An unknown id reads "missing", which no real status comparison expects, so a failed
    // comparison shows that the task was not there.
    QString status(const QString &id) const
    {
        const TaskActionResult r = tasks.getTask(id);
        return r.ok ? taskStatusToString(r.task.status) : QStringLiteral("missing");
    }
    // The record belongs to the session service, and the pointer is null for an unknown id or a
    // rig without sessions. Read what is needed before the next call that changes conversations:
    // createAgentFork() copies the message count out before it forks.
    const ConversationRecord *conversation(const QString &id) const
    {
        return sessions ? sessions->session(id) : nullptr;
    }

    QTemporaryDir dir;
    EventBus bus;
    PermissionEngine permissions{&bus};
    WorkspaceService workspace{&bus};
    ToolRegistry registry{&permissions, &bus, &workspace};
    TaskManager tasks{&bus, &permissions, &workspace, nullptr};
    HeldRunner runner;
    GitService git{&workspace, &bus};
    TerminalExecutor terminal{&bus};
    ShellSessionService shells{&terminal, nullptr, &bus};
    std::unique_ptr<AgentSessionService> sessions;
    QString parent;
    QString other;
    bool ok = false;
};

// Context for calling execute() directly, past the registry and its schema check. The token is
// fresh and not cancelled. A default Scope gives empty conversation and task ids, which stands for
// a call made outside any agent run, though its tool call id is still "tc-1".
ToolExecutionContext contextOf(const Scope &scope)
{
    ToolExecutionContext ctx;
    ctx.conversationId = scope.conversation;
    ctx.taskId = scope.task;
    ctx.toolCallId = scope.toolCall;
    ctx.cancelToken = std::make_shared<CancellationToken>();
    return ctx;
}

} // namespace

// Qt Test runs the private slots in declaration order and feeds each function the rows of its
// _data twin. init() and cleanup() surround every row, so settings start the same each time, and
// tests that need services build their own Rig.
class TestRivodeAgentTools : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void definitions();
    void taskInput_data();
    void taskInput();
    void taskConversation();
    void taskTitles_data();
    void taskTitles();
    void taskEnvironment_data();
    void taskEnvironment();
    void taskInterrupt_data();
    void taskInterrupt();
    void taskWithoutSessionsOrManager();

    void agentIds_data();
    void agentIds();
    void stopAgent_data();
    void stopAgent();
    void statusAcrossStop();
    void transcriptFollowsTheAgent();
    void onlyOwnAgents_data();
    void onlyOwnAgents();
    void foreignIdsAnswerAsUnknown_data();
    void foreignIdsAnswerAsUnknown();

    void createAgentInput_data();
    void createAgentInput();
    void createAgentRefusals_data();
    void createAgentRefusals();
    void createAgentFork_data();
    void createAgentFork();
    void createAgentAliasesAndNoSessions();

    void sendToTaskChain();
    void sendToTaskAfterCreateAgent();
    void sendToTaskRefusals_data();
    void sendToTaskRefusals();
    void sendToTaskFallbackKeysAndNoConversation();

    void callsFromPoolThreads();
    void cancelledBeforeTheOwnerAnswers();

private:
    // Rig is never given this object. Tests change a preference through it and then see the effect
    // in what the tools do, so the preference has to be set before the tool is called.
    std::unique_ptr<AppSettings> m_settings;
};

void TestRivodeAgentTools::init()
{
    // Both preferences are put back for every row because rows change them: taskInput() stores
    // "pref-model" and taskEnvironment() stores "cloud", and either would alter the children of a
    // later test. The mode store is one instance for the whole process and is emptied for the same
    // reason.
    m_settings = std::make_unique<AppSettings>();
    m_settings->setPreference(QStringLiteral("subagent_model"), QString());
    m_settings->setPreference(QStringLiteral("default_agent_environment"), QStringLiteral("local"));
    AgentModeStore::instance()->clearAll();
}

void TestRivodeAgentTools::cleanup()
{
    // Destroys the settings object before the next init() builds one. Assigning over it there
    // would construct the new object while the old one was still alive.
    m_settings.reset();
}

void TestRivodeAgentTools::definitions()
{
    Rig rig;
    // Starting or continuing an agent declares the effects the agent itself may have, not just
    // those of queuing a task. The tools that only look at or stop an agent declare none.
    const ToolEffects starts = ToolEffects(ToolEffect::WritesFiles) | ToolEffect::RunsCommands | ToolEffect::ReachesNetwork;
    // The list mixes tool names and aliases, since a lookup by alias has to report the same
    // effects as one by the real name.
    for (const char *name : {"Task", "CreateAgent", "CreateTask", "create-agent", "SendToTask", "SendToAgent"})
        QVERIFY2(rig.registry.definition(QString::fromLatin1(name)).effects == starts, name);
    for (const char *name : {"GetAgentStatus", "StopAgent", "ReadAgentTranscript"}) {
        const ToolDefinition def = rig.registry.definition(QString::fromLatin1(name));
        // The name is checked along with the effects because an empty set of effects alone would
        // not show that the lookup found the right tool.
        QCOMPARE(def.name, QString::fromLatin1(name));
        QVERIFY2(def.effects == ToolEffects(), name);
        QCOMPARE(def.category, QStringLiteral("agent"));
        QCOMPARE(def.defaultTimeoutMs, 30000);
    }
    QCOMPARE(rig.registry.definition(QStringLiteral("CreateTask")).name, QStringLiteral("CreateAgent"));
    // Task answers as soon as the child is queued, so this limit covers starting the agent and not
    // the agent's own run.
    QCOMPARE(rig.registry.definition(QStringLiteral("Task")).defaultTimeoutMs, 5000);
    // Arrays compare in order, so swapping the two required names in the schema would fail here
    // too.
    QCOMPARE(rig.registry.definition(QStringLiteral("SendToTask")).inputSchema.value(QStringLiteral("required")).toArray(),
             QJsonArray({QStringLiteral("agent_id"), QStringLiteral("prompt")}));
}

// The child's input as read back from the created task.
void TestRivodeAgentTools::taskInput_data()
{
    // The expected object is a subset: its keys must match and other keys in the child's input are
    // not looked at. What must be missing is listed in absent. "@P" stands for the parent
    // conversation's id, which is known only once the row's Rig exists, so taskInput() fills it
    // in.
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("preferredModel");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");

    // Keys a plain local call leaves out entirely. An empty string or null under one of these
    // names would fail, because the check is contains() and not the value.
    const QStringList noExtras{QStringLiteral("resume_agent_id"), QStringLiteral("model"),
                               QStringLiteral("workspace_root"), QStringLiteral("working_directory"),
                               QStringLiteral("environment")};
    QTest::newRow("foreground general purpose: the scope's ids become the parent ids")
        << QByteArray(R"({"description":"Fix bug","prompt":"do it","subagent_type":"generalPurpose"})") << QString()
        << QByteArray(R"({"provider":"vorlex","is_subagent":true,"run_in_background":false,"awaited_by_parent":true,
                          "parent_conversation_id":"@P","parent_task_id":"run-1","parent_tool_call_id":"tc-1",
                          "description":"Fix bug","subagent_type":"generalPurpose","max_iterations":20})")
        << (noExtras + QStringList{QStringLiteral("allowed_tools")});
    // The flag is left out for a background child and not stored as false, so the row lists it
    // under absent. The foreground row above expects it to be true.
    QTest::newRow("background: nobody awaits it")
        << QByteArray(R"({"description":"Bg","prompt":"p","subagent_type":"generalPurpose","run_in_background":true})")
        << QString() << QByteArray(R"({"run_in_background":true})")
        << QStringList{QStringLiteral("awaited_by_parent")};
    QTest::newRow("explore: its tools and step limit")
        << QByteArray(R"({"description":"Scan","prompt":"p","subagent_type":"explore"})") << QString()
        << QByteArray(R"({"subagent_type":"explore","max_iterations":12,
                          "allowed_tools":["Read","Grep","Glob","SemanticSearch","Ls","ReadLints","TodoWrite","Await"]})")
        << noExtras;
    // The id is trimmed, " abc " becoming "abc", and it need not name an existing task for the
    // call to be accepted. Compare agentIds_data(), where spaces around an agent_id are kept and
    // make the lookup fail.
    QTest::newRow("resume travels as resume_agent_id")
        << QByteArray(R"({"description":"R","prompt":"p","subagent_type":"debug","resume":" abc "})") << QString()
        << QByteArray(R"({"resume_agent_id":"abc","subagent_type":"debug"})") << QStringList();
    QTest::newRow("model given: passed on, the preference unread")
        << QByteArray(R"({"description":"M","prompt":"p","subagent_type":"explore","model":"fast-1"})")
        << QStringLiteral("pref-model") << QByteArray(R"({"model":"fast-1"})") << QStringList();
    // Presence decides, not content. With "model":"" and the preference "pref-model" the child
    // gets "", while leaving the key out, as in the next row, gives it "pref-model". With neither
    // there is no model key at all.
    QTest::newRow("model given empty: passed on empty")
        << QByteArray(R"({"description":"M","prompt":"p","subagent_type":"explore","model":""})")
        << QStringLiteral("pref-model") << QByteArray(R"({"model":""})") << QStringList();
    QTest::newRow("model absent: the sub-agent model preference")
        << QByteArray(R"({"description":"M","prompt":"p","subagent_type":"explore"})") << QStringLiteral("pref-model")
        << QByteArray(R"({"model":"pref-model"})") << QStringList();
    QTest::newRow("model absent, no preference: no model")
        << QByteArray(R"({"description":"M","prompt":"p","subagent_type":"explore"})") << QString() << QByteArray("{}")
        << QStringList{QStringLiteral("model")};
    // The parent ids come from the call's options and not from its arguments. A caller that writes
    // "_conversation_id":"forged" still gets a child whose parent is the real conversation, on
    // which the ownership checks of the other tools depend.
    QTest::newRow("reserved arguments a caller sends are dropped")
        << QByteArray(R"({"description":"X","prompt":"p","subagent_type":"explore","_conversation_id":"forged",
                          "_task_id":"forged","_tool_call_id":"forged"})")
        << QString()
        << QByteArray(R"({"parent_conversation_id":"@P","parent_task_id":"run-1","parent_tool_call_id":"tc-1"})")
        << QStringList();
    // The input records the profile that was used, so "nonesuch" is stored as "generalPurpose",
    // with that profile's 20 iterations and no allowed_tools.
    QTest::newRow("unknown type: the general-purpose profile")
        << QByteArray(R"({"description":"U","prompt":"p","subagent_type":"nonesuch"})") << QString()
        << QByteArray(R"({"subagent_type":"generalPurpose","max_iterations":20})")
        << QStringList{QStringLiteral("allowed_tools")};
}

void TestRivodeAgentTools::taskInput()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, preferredModel);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    // Replaces the empty value init() stored. Only rows with a preferred model differ from it.
    m_settings->setPreference(QStringLiteral("subagent_model"), preferredModel);
    Rig rig;
    QVERIFY(rig.ok);
    const QJsonObject given = obj(args);
    const ToolResult r = rig.call(QStringLiteral("Task"), given);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // 202 means accepted and queued: the child has not run yet when the call returns.
    QCOMPARE(r.status, 202);
    const QString id = r.data.value(QStringLiteral("task_id")).toString();
    // An agent's id is its task's id. The tests use the two keys interchangeably, and the other
    // tools look agents up by this value.
    QCOMPARE(r.data.value(QStringLiteral("agent_id")).toString(), id);
    QVERIFY(r.data.value(QStringLiteral("accepted")).toBool());
    // A missing run_in_background reads as false from toBool(), which matches the tool's default
    // of a foreground child.
    QCOMPARE(r.data.value(QStringLiteral("background")).toBool(),
             given.value(QStringLiteral("run_in_background")).toBool());
    QCOMPARE(r.data.value(QStringLiteral("environment")).toString(), QStringLiteral("local"));

    const QJsonObject input = rig.task(id).input;
    QByteArray want = expected;
    // Works on a copy of the fetched column and has to come before parsing, since the placeholder
    // sits inside a JSON string.
    want.replace("@P", rig.parent.toUtf8());
    const QJsonObject wanted = obj(want);
    // QJsonValue equality includes the type, so a key missing from the input is undefined and does
    // not pass for an expected false, empty string or zero.
    for (auto it = wanted.begin(); it != wanted.end(); ++it)
        QVERIFY2(input.value(it.key()) == it.value(), qPrintable(it.key() + QStringLiteral(": ") + text(QJsonObject{{it.key(), input.value(it.key())}})));
    for (const QString &key : absent)
        QVERIFY2(!input.contains(key), qPrintable(key));

    // The profile's role text leads the prompt; the seed keeps the bare prompt.
    const SubagentPrompts::Profile profile = SubagentPrompts::profileFor(
        given.value(QStringLiteral("subagent_type")).toString(), rig.workspace.root());
    // profileFor() is given the type as the caller wrote it, so the unknown-type row goes through
    // the same fallback here as in the tool. The child's prompt is the role text, a blank line,
    // then the caller's prompt, for example "do it".
    QCOMPARE(input.value(QStringLiteral("prompt")).toString(),
             profile.systemPrompt + QStringLiteral("\n\n") + given.value(QStringLiteral("prompt")).toString());
    QCOMPARE(r.data.value(QStringLiteral("tools_override")).toArray(), QJsonArray::fromStringList(profile.tools));
    QCOMPARE(input.value(QStringLiteral("conversation_id")).toString(),
             r.data.value(QStringLiteral("child_conversation_id")).toString());
}

void TestRivodeAgentTools::taskConversation()
{
    Rig rig;
    QVERIFY(rig.ok);
    // Nothing below turns the event loop, so the conversation, its first message and its link to
    // the task all have to exist by the time the call returns, before the agent starts.
    const ToolResult r = rig.call(QStringLiteral("Task"), obj(R"({"description":"Find the parser","prompt":"  where is it?",
                                                                  "subagent_type":"explore"})"));
    QVERIFY(r.ok);
    const QString id = r.data.value(QStringLiteral("task_id")).toString();
    const QString child = r.data.value(QStringLiteral("conversation_id")).toString();
    QVERIFY(!child.isEmpty());
    QCOMPARE(r.data.value(QStringLiteral("child_conversation_id")).toString(), child);
    const ConversationRecord *record = rig.conversation(child);
    QVERIFY(record);
    QCOMPARE(record->title, QStringLiteral("explore \u00B7 Find the parser"));
    QVERIFY(record->isSubagent);
    QCOMPARE(record->parentConversationId, rig.parent);
    QCOMPARE(record->messages.size(), 1);
    const ChatHistoryMessage seed = record->messages.first();
    QCOMPARE(seed.role, QStringLiteral("user"));
    // The leading blanks survive in the seed: Task stores the prompt as sent, where CreateAgent
    // trims it first.
    QCOMPARE(seed.content, QStringLiteral("  where is it?"));
    // The trailing Z marks the timestamp as UTC in ISO 8601 form.
    QVERIFY(seed.ts.endsWith(QLatin1Char('Z')));
    QCOMPARE(seed.extra.value(QStringLiteral("subagent_seed")).toBool(), true);
    QCOMPARE(seed.extra.value(QStringLiteral("subagent_type")).toString(), QStringLiteral("explore"));
    QCOMPARE(seed.extra.value(QStringLiteral("description")).toString(), QStringLiteral("Find the parser"));
    // The link from task to conversation holds while the agent lives. transcriptFollowsTheAgent()
    // shows it disappearing after the run settles.
    QCOMPARE(rig.sessions->conversationForTask(id), child);
    // The parent stays on screen.
    QCOMPARE(rig.sessions->activeId(), rig.parent);
}

void TestRivodeAgentTools::taskTitles_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("title");
    QTest::newRow("type in front of a description without it") << "find files" << "explore" << "explore \u00B7 find files";
    QTest::newRow("a description naming the type, any case") << "Explore the tree" << "explore" << "Explore the tree";
    QTest::newRow("empty description") << "" << "explore" << "Subagent \u00B7 explore";
    // Blanks count as an empty description, and with no type either only the bare word is left,
    // without a dangling separator.
    QTest::newRow("blank description, no type") << "   " << "" << "Subagent";
    QTest::newRow("description trimmed") << "  fix it  " << "generalPurpose" << "generalPurpose \u00B7 fix it";
}

void TestRivodeAgentTools::taskTitles()
{
    QFETCH(QString, description);
    QFETCH(QString, type);
    QFETCH(QString, title);
    // A static function without services or stored state, so this test needs no Rig.
    QCOMPARE(RivodeTaskTool::childTitle(description, type), title);
}

// environment: null for an absent argument; called on the tool itself, below
// the schema's enum.
void TestRivodeAgentTools::taskEnvironment_data()
{
    QTest::addColumn<QJsonValue>("environment");
    QTest::addColumn<QString>("preference");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("outcome");
    const QJsonValue absent;
    // The preference store keeps only its own values (local, last_used, cloud).
    QTest::newRow("absent: preference local") << absent << "local" << "explore" << "local";
    QTest::newRow("absent: preference cloud") << absent << "cloud" << "explore" << "cloud_unavailable";
    QTest::newRow("absent: preference last_used") << absent << "last_used" << "explore" << "cloud_unavailable";
    // A string of blanks counts as no choice, so the stored preference applies, here cloud, which
    // is refused.
    QTest::newRow("blank: the preference decides") << QJsonValue("  ") << "cloud" << "explore" << "cloud_unavailable";
    // The value is matched without regard to case. The rig's workspace is a plain temporary
    // directory and not a git repository, so making the worktree fails.
    QTest::newRow("Worktree, mixed case, no repository") << QJsonValue("Worktree") << "local" << "explore"
                                                         << "worktree_failed";
    QTest::newRow("Cloud, mixed case") << QJsonValue("Cloud") << "local" << "explore" << "cloud_unavailable";
    // The preference is cloud on purpose. Had "moon" been treated as missing, the outcome would be
    // cloud_unavailable; "local" shows that an unrecognised value does not fall through to the
    // preference.
    QTest::newRow("an unknown value runs locally") << QJsonValue("moon") << "cloud" << "explore" << "local";
    QTest::newRow("local beats the preference") << QJsonValue("local") << "cloud" << "explore" << "local";
    // The type outranks even an explicit "local" argument, which is visible because the call fails
    // on the worktree and does not run locally.
    QTest::newRow("best-of-n-runner always wants a worktree") << QJsonValue("local") << "local" << "best-of-n-runner"
                                                              << "worktree_failed";
}

void TestRivodeAgentTools::taskEnvironment()
{
    QFETCH(QJsonValue, environment);
    QFETCH(QString, preference);
    QFETCH(QString, type);
    QFETCH(QString, outcome);
    m_settings->setPreference(QStringLiteral("default_agent_environment"), preference);
    Rig rig;
    QVERIFY(rig.ok);
    // A second instance of the tool next to the registered one. It shares the rig's manager and
    // sessions, so whatever it creates can be read back through rig.task().
    RivodeTaskTool tool(&rig.tasks, &rig.workspace, rig.sessions.get(), &rig.git);
    QJsonObject args{{QStringLiteral("prompt"), QStringLiteral("p")},
                     {QStringLiteral("description"), QStringLiteral("d")},
                     {QStringLiteral("subagent_type"), type}};
    if (!environment.isUndefined())
        args.insert(QStringLiteral("environment"), environment);
    const ToolResult r = tool.execute(args, contextOf(rig.mine()));
    if (outcome == QLatin1String("local")) {
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        QCOMPARE(r.data.value(QStringLiteral("environment")).toString(), QStringLiteral("local"));
        // Local is reported in the answer but not written into the child's input, the same as in
        // taskInput(), where environment is among the keys that must be absent.
        QVERIFY(!rig.task(r.data.value(QStringLiteral("task_id")).toString()).input.contains(QStringLiteral("environment")));
        return;
    }
    QVERIFY(!r.ok);
    QCOMPARE(r.status, 400);
    QCOMPARE(r.errorCode, outcome);
    if (outcome == QLatin1String("worktree_failed"))
        QVERIFY2(r.errorMessage.contains(QLatin1String("git"), Qt::CaseInsensitive), qPrintable(r.errorMessage));
    // A refused environment has to be found out before the task is created, otherwise a child
    // would be left behind that nobody was told about.
    QVERIFY(rig.tasks.listTasks(10).isEmpty());
    // Accepts a missing folder or an empty one: a failed attempt may leave the containing folder,
    // but no half-made worktree inside it.
    QVERIFY(!QFileInfo::exists(QDir(rig.dir.path()).filePath(QStringLiteral(".vorlex/worktrees"))) ||
            QDir(QDir(rig.dir.path()).filePath(QStringLiteral(".vorlex/worktrees"))).isEmpty());
}

void TestRivodeAgentTools::taskInterrupt_data()
{
    // "@T" stands for the id of an agent that is already running. A cancel needs three things
    // together: interrupt set, resume naming a real agent, and that agent belonging to the caller.
    // Each row after the first takes one of them away.
    QTest::addColumn<QString>("resume");
    QTest::addColumn<bool>("interrupt");
    QTest::addColumn<bool>("fromOtherConversation");
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("interrupt a running agent of this run") << "@T" << true << false << true;
    QTest::newRow("resume without interrupt cancels nothing") << "@T" << false << false << false;
    QTest::newRow("interrupt with self cancels nothing") << "self" << true << false << false;
    QTest::newRow("another conversation's agent is left alone") << "@T" << true << true << false;
}

void TestRivodeAgentTools::taskInterrupt()
{
    QFETCH(QString, resume);
    QFETCH(bool, interrupt);
    QFETCH(bool, fromOtherConversation);
    QFETCH(bool, cancelled);
    Rig rig;
    QVERIFY(rig.ok);
    const QString target = rig.child();
    // The target has to be running, so that a cancel leaves a request that is still pending when
    // it is checked. A queued agent would be cancelled at once.
    QVERIFY(rig.running(target));
    if (resume == QLatin1String("@T"))
        resume = target;
    // The prompt is empty: the call fails after the interrupt.
    RivodeTaskTool tool(&rig.tasks, &rig.workspace, rig.sessions.get(), &rig.git);
    // A blank prompt makes every row fail the same way, so no new child appears and the interrupt
    // is the only effect left to see. It also pins the order: the interrupt is handled before the
    // prompt is checked.
    const ToolResult r = tool.execute({{QStringLiteral("resume"), resume},
                                       {QStringLiteral("interrupt"), interrupt},
                                       {QStringLiteral("prompt"), QStringLiteral("  ")}},
                                      contextOf(fromOtherConversation ? rig.theirs() : rig.mine()));
    QCOMPARE(r.errorCode, QStringLiteral("invalid_input"));
    QCOMPARE(r.errorMessage, QStringLiteral("prompt is required"));
    // Read before the event loop turns again, so it shows that the request was made during the
    // call itself. The status follows later, once the runner's timer fires.
    QCOMPARE(rig.task(target).cancelRequested, cancelled);
    if (cancelled)
        QTRY_COMPARE_WITH_TIMEOUT(rig.status(target), QStringLiteral("cancelled"), 10000);
}

void TestRivodeAgentTools::taskWithoutSessionsOrManager()
{
    Rig rig(false);
    QVERIFY(rig.ok);
    // The scope is written out because this rig has no sessions, so mine() would carry an empty
    // conversation id.
    const ToolResult r = rig.call(QStringLiteral("Task"), obj(R"({"description":"d","prompt":"p","subagent_type":"explore"})"),
                                  {QStringLiteral("c-1"), QStringLiteral("run-1")});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // Without a session service the conversation keys are left out altogether, both from the
    // answer and from the child's input, and the agent still starts.
    QVERIFY(!r.data.contains(QStringLiteral("conversation_id")));
    QVERIFY(!r.data.contains(QStringLiteral("child_conversation_id")));
    QVERIFY(!rig.task(r.data.value(QStringLiteral("task_id")).toString()).input.contains(QStringLiteral("conversation_id")));

    RivodeTaskTool none(nullptr, &rig.workspace, nullptr, &rig.git);
    // A missing task manager is a fault of the setup, not of the arguments, hence 500 and not 400.
    const ToolResult missing = none.execute(obj(R"({"prompt":"p"})"), contextOf({}));
    QCOMPARE(missing.status, 500);
    QCOMPARE(missing.errorCode, QStringLiteral("tasks_unavailable"));
    // Git is needed only when a worktree is asked for, so its absence is reported only for such a
    // call.
    RivodeTaskTool noGit(&rig.tasks, &rig.workspace, nullptr, nullptr);
    const ToolResult git = noGit.execute(obj(R"({"prompt":"p","environment":"worktree"})"), contextOf({}));
    QCOMPARE(git.status, 500);
    QCOMPARE(git.errorCode, QStringLiteral("git_unavailable"));

    // Creation refused by the task manager: no workspace open.
    Rig closed(true, false);
    // The task manager's own refusal is handed on with its code, so a caller learns that a
    // workspace has to be opened first.
    const ToolResult refused = closed.call(QStringLiteral("Task"), obj(R"({"description":"d","prompt":"p","subagent_type":"explore"})"));
    QCOMPARE(refused.status, 400);
    QCOMPARE(refused.errorCode, QStringLiteral("workspace_required"));
}

void TestRivodeAgentTools::agentIds_data()
{
    // An empty code marks a row that has to succeed. "@T" is replaced by the id of a running
    // agent.
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("code");
    // The three tools read their id the same way: agent_id if the key is present, whatever it
    // holds, and task_id only if it is not. {"agent_id":"","task_id":"@T"} therefore fails,
    // although task_id names a real agent.
    for (const char *tool : {"GetAgentStatus", "StopAgent", "ReadAgentTranscript"}) {
        QTest::addRow("%s: task_id when agent_id is absent", tool) << tool << QByteArray(R"({"task_id":"@T"})") << "";
        QTest::addRow("%s: an empty agent_id fails even beside task_id", tool)
            << tool << QByteArray(R"({"agent_id":"","task_id":"@T"})") << "invalid_input";
        QTest::addRow("%s: no id at all", tool) << tool << QByteArray("{}") << "invalid_input";
    }
    // " @T " with its spaces is looked up literally and matches no task. It counts as an unknown
    // id and not as invalid input, since it is not empty.
    QTest::newRow("GetAgentStatus: spaces around the id are kept") << "GetAgentStatus" << QByteArray(R"({"agent_id":" @T "})")
                                                                    << "task_not_found";
    QTest::newRow("StopAgent: spaces around the id are kept") << "StopAgent" << QByteArray(R"({"agent_id":" @T "})")
                                                               << "task_not_found";
    QTest::newRow("GetAgentStatus: unknown id") << "GetAgentStatus" << QByteArray(R"({"agent_id":"nope"})")
                                                << "task_not_found";
    // Reading a transcript reports not_found where the status and stop tools report
    // task_not_found. Callers that tell the cases apart by code have to know both.
    QTest::newRow("ReadAgentTranscript: unknown id") << "ReadAgentTranscript" << QByteArray(R"({"agent_id":"nope"})")
                                                     << "not_found";
}

void TestRivodeAgentTools::agentIds()
{
    QFETCH(QString, tool);
    QFETCH(QByteArray, args);
    QFETCH(QString, code);
    Rig rig;
    QVERIFY(rig.ok);
    const QString target = rig.child();
    QVERIFY(rig.running(target));
    args.replace("@T", target.toUtf8());
    const ToolResult r = rig.call(tool, obj(args));
    if (code.isEmpty()) {
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        QCOMPARE(r.data.value(QStringLiteral("agent_id")).toString(), target);
        return;
    }
    QVERIFY(!r.ok);
    QCOMPARE(r.errorCode, code);
    // The message names agent_id even when the caller could have used task_id.
    if (code == QLatin1String("invalid_input"))
        QCOMPARE(r.errorMessage, QStringLiteral("agent_id is required"));
}

void TestRivodeAgentTools::stopAgent_data()
{
    // Three moments of one agent: the state it is brought to before the stop, the status StopAgent
    // answers with, and the status it settles in. Only the running row has the last two differ,
    // because a running agent ends when its runner says so.
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("settled");
    QTest::newRow("queued: cancelled at once") << "queued" << "cancelled" << "cancelled";
    QTest::newRow("running: still running, settles cancelled") << "running" << "running" << "cancelled";
    QTest::newRow("finished: its final status, unchanged") << "finished" << "completed" << "completed";
}

void TestRivodeAgentTools::stopAgent()
{
    QFETCH(QString, state);
    QFETCH(QString, answer);
    QFETCH(QString, settled);
    Rig rig;
    QVERIFY(rig.ok);
    // No event-loop turn between creation and the stop: still queued.
    const QString id = rig.child();
    QCOMPARE(rig.status(id), QStringLiteral("queued"));
    // The finished row passes through running as well, since only a started agent can be settled.
    if (state != QLatin1String("queued"))
        QVERIFY(rig.running(id));
    if (state == QLatin1String("finished")) {
        rig.runner.settle(id, QStringLiteral("all done"));
        QCOMPARE(rig.status(id), QStringLiteral("completed"));
    }
    const ToolResult r = rig.call(QStringLiteral("StopAgent"), {{QStringLiteral("agent_id"), id}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("agent_id")).toString(), id);
    QCOMPARE(r.data.value(QStringLiteral("status")).toString(), answer);
    QTRY_COMPARE_WITH_TIMEOUT(rig.status(id), settled, 10000);
    // A task cancelled in the queue must not reach the runner.
    if (state == QLatin1String("queued"))
        QVERIFY(!rig.runner.started.contains(id));
    // A late stop has to leave the outcome alone: both the completed status and the final text are
    // still those of the finished run.
    if (state == QLatin1String("finished"))
        QCOMPARE(rig.task(id).result.value(QStringLiteral("final")).toString(), QStringLiteral("all done"));
}

void TestRivodeAgentTools::statusAcrossStop()
{
    Rig rig;
    QVERIFY(rig.ok);
    const QString id = rig.child();
    QVERIFY(rig.running(id));
    const QJsonObject ask{{QStringLiteral("agent_id"), id}};
    ToolResult r = rig.call(QStringLiteral("GetAgentStatus"), ask);
    QVERIFY(r.ok);
    QCOMPARE(r.data.value(QStringLiteral("status")).toString(), QStringLiteral("running"));
    QCOMPARE(r.data.value(QStringLiteral("cancel_requested")).toBool(), false);

    // After the stop the status alone cannot tell a caller that anything happened, as it still
    // says running. cancel_requested is what changes, and the status becomes cancelled only when
    // the runner reports the end.
    QVERIFY(rig.call(QStringLiteral("StopAgent"), ask).ok);
    r = rig.call(QStringLiteral("GetAgentStatus"), ask);
    QCOMPARE(r.data.value(QStringLiteral("status")).toString(), QStringLiteral("running"));
    QCOMPARE(r.data.value(QStringLiteral("cancel_requested")).toBool(), true);

    QTRY_COMPARE_WITH_TIMEOUT(rig.status(id), QStringLiteral("cancelled"), 10000);
    r = rig.call(QStringLiteral("GetAgentStatus"), ask);
    QCOMPARE(r.data.value(QStringLiteral("status")).toString(), QStringLiteral("cancelled"));
    QCOMPARE(r.data.value(QStringLiteral("error")).toString(), rig.task(id).error);
    // The result is an object even for a cancelled agent, so a reader does not need to handle a
    // missing one.
    QVERIFY(r.data.value(QStringLiteral("result")).isObject());
}

// A settled agent's binding is gone; its transcript is still found.
void TestRivodeAgentTools::transcriptFollowsTheAgent()
{
    Rig rig;
    QVERIFY(rig.ok);
    const QString id = rig.child(QStringLiteral("map the modules"));
    // Taken from the task's input and not from the session service's link, because the link goes
    // away when the agent settles and the input stays.
    const QString conversation = rig.task(id).input.value(QStringLiteral("conversation_id")).toString();
    QVERIFY(rig.running(id));
    const QJsonObject ask{{QStringLiteral("agent_id"), id}};

    ToolResult r = rig.call(QStringLiteral("ReadAgentTranscript"), ask);
    QVERIFY(r.ok);
    QCOMPARE(r.data.value(QStringLiteral("conversation_id")).toString(), conversation);
    // User messages read "You:" and the agent's "Agent:". The text comes from the seed, so the
    // role text that leads the child's prompt does not appear here.
    QCOMPARE(r.data.value(QStringLiteral("transcript")).toString(), QStringLiteral("You: map the modules"));
    QCOMPARE(r.data.value(QStringLiteral("status")).toString(), QStringLiteral("running"));

    rig.runner.settle(id, QStringLiteral("three modules"));
    // The settled agent's link is dropped after the run ends, so the test waits for that. Reading
    // earlier could succeed through the link and prove nothing about the path without it.
    QTRY_VERIFY_WITH_TIMEOUT(rig.sessions->conversationForTask(id).isEmpty(), 10000);
    r = rig.call(QStringLiteral("ReadAgentTranscript"), ask);
    QVERIFY(r.ok);
    QCOMPARE(r.data.value(QStringLiteral("conversation_id")).toString(), conversation);
    QCOMPARE(r.data.value(QStringLiteral("transcript")).toString(),
             QStringLiteral("You: map the modules\nAgent: three modules"));
    QCOMPARE(r.data.value(QStringLiteral("status")).toString(), QStringLiteral("completed"));

    // The child's conversation id reads the same, without a status.
    r = rig.call(QStringLiteral("ReadAgentTranscript"), {{QStringLiteral("agent_id"), conversation}});
    QVERIFY(r.ok);
    QCOMPARE(r.data.value(QStringLiteral("conversation_id")).toString(), conversation);
    QVERIFY(r.data.value(QStringLiteral("transcript")).toString().endsWith(QLatin1String("Agent: three modules")));
    QVERIFY(!r.data.contains(QStringLiteral("status")));
}

// Another conversation's run, or a call without a run, finds no agent of
// this run; a later run of the same conversation, or the same run without a
// conversation, does.
void TestRivodeAgentTools::onlyOwnAgents_data()
{
    // An agent belongs to a caller that shares its parent conversation or its parent run. "later"
    // matches by conversation although the run is now "run-2"; "run" matches by "run-1" although
    // the conversation is empty. "child" fails because the agent's own ids are not those of its
    // parent, and "none" has no ids to match.
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("caller");
    QTest::addColumn<bool>("found");
    for (const char *tool : {"GetAgentStatus", "StopAgent", "ReadAgentTranscript", "SendToTask"}) {
        QTest::addRow("%s from another conversation's run", tool) << tool << "other" << false;
        QTest::addRow("%s without a run", tool) << tool << "none" << false;
        QTest::addRow("%s from the agent itself", tool) << tool << "child" << false;
        QTest::addRow("%s from a later run of the same conversation", tool) << tool << "later" << true;
        QTest::addRow("%s from the same run without its conversation", tool) << tool << "run" << true;
    }
}

void TestRivodeAgentTools::onlyOwnAgents()
{
    QFETCH(QString, tool);
    QFETCH(QString, caller);
    QFETCH(bool, found);
    Rig rig;
    QVERIFY(rig.ok);
    const QString id = rig.child();
    QVERIFY(rig.running(id));
    // Settled first because SendToTask refuses a running agent with agent_still_running, which
    // would hide the ownership result. The other three tools accept a finished agent as well.
    rig.runner.settle(id, QStringLiteral("finished"));
    const QString childConversation = rig.task(id).input.value(QStringLiteral("conversation_id")).toString();
    // Stays as it is for the "none" caller: empty conversation and run.
    Scope scope;
    if (caller == QLatin1String("other"))
        scope = rig.theirs();
    else if (caller == QLatin1String("child"))
        scope = {childConversation, id};
    else if (caller == QLatin1String("later"))
        scope = {rig.parent, QStringLiteral("run-2")};
    else if (caller == QLatin1String("run"))
        scope = {QString(), QStringLiteral("run-1")};
    // Counted before the call so that a refused SendToTask can be shown to have created no
    // follow-up task.
    const int before = rig.tasks.listTasks(100).size();
    // One set of arguments serves all four tools; the prompt matters only to SendToTask.
    const ToolResult r = rig.call(tool, {{QStringLiteral("agent_id"), id}, {QStringLiteral("prompt"), QStringLiteral("more")}},
                                  scope);
    QCOMPARE(r.ok, found);
    if (!found) {
        QCOMPARE(r.errorCode, tool == QLatin1String("GetAgentStatus") || tool == QLatin1String("StopAgent")
                                  ? QStringLiteral("task_not_found")
                                  : QStringLiteral("not_found"));
        QCOMPARE(rig.tasks.listTasks(100).size(), before);
        // The two messages are the seed and the reply "finished". A follow-up that got as far as
        // the conversation before being refused would have added a third.
        QCOMPARE(rig.conversation(childConversation)->messages.size(), 2);
        // Nor may the conversation id stand in for the task id.
        if (tool == QLatin1String("ReadAgentTranscript"))
            QVERIFY(!rig.call(tool, {{QStringLiteral("agent_id"), childConversation}}, scope).ok);
    }
}

// Await and CreateAgent's fork given an agent, or a conversation, that the
// parent conversation's run started: from anywhere else the answer is the
// one an id nobody ever had gets.
void TestRivodeAgentTools::foreignIdsAnswerAsUnknown_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("caller");
    // "@ID" is filled in twice per row, once with the real target and once with an invented id. A
    // wait of 0 ms only asks for the state, while 20000 lets Await block.
    const QByteArray status = R"({"task_id":"@ID","block_until_ms":0})";
    const QByteArray wait = R"({"task_id":"@ID","block_until_ms":20000})";
    // Await takes shells as well as tasks, so an agent's id is also tried under the shell
    // argument.
    const QByteArray asShell = R"({"shell_id":"@ID","block_until_ms":0})";
    const QByteArray fork = R"({"title":"Copy","description":"d","prompt":"go on","fork":"@ID"})";
    QTest::newRow("Await: status of another conversation's running agent") << "Await" << status << "running" << "other";
    QTest::newRow("Await: wait on another conversation's settled agent") << "Await" << wait << "settled" << "other";
    QTest::newRow("Await: another conversation's agent under shell_id") << "Await" << asShell << "running" << "other";
    QTest::newRow("Await: an agent's status from a call without a run") << "Await" << status << "running" << "none";
    QTest::newRow("CreateAgent: fork another conversation's agent by its id") << "CreateAgent" << fork << "running"
                                                                             << "other";
    QTest::newRow("CreateAgent: fork another conversation's settled agent") << "CreateAgent" << fork << "settled"
                                                                           << "other";
    QTest::newRow("CreateAgent: fork another conversation's agent's conversation")
        << "CreateAgent" << fork << "agent conversation" << "other";
    QTest::newRow("CreateAgent: fork another conversation itself") << "CreateAgent" << fork << "parent conversation"
                                                                  << "other";
    QTest::newRow("CreateAgent: fork a conversation from a call without a run")
        << "CreateAgent" << fork << "parent conversation" << "none";
    // The two "own" rows are the counterpart: the same arguments from a rightful caller have to
    // work, otherwise a tool that refused everybody would pass the rows above.
    QTest::newRow("own: Await on this conversation's settled agent from a later run") << "Await" << wait << "settled"
                                                                                     << "later";
    QTest::newRow("own: CreateAgent forks the caller's own conversation")
        << "CreateAgent" << fork << "parent conversation" << "mine";
}

void TestRivodeAgentTools::foreignIdsAnswerAsUnknown()
{
    QFETCH(QString, tool);
    QFETCH(QByteArray, args);
    QFETCH(QString, target);
    QFETCH(QString, caller);
    Rig rig;
    QVERIFY(rig.ok);
    // Puts a message into the parent conversation. Without it, forking the caller's own
    // conversation would have nothing to copy, and the check for more than one message could not
    // hold.
    ChatHistoryMessage said;
    said.role = QStringLiteral("user");
    said.content = QStringLiteral("the plan is secret");
    said.ts = chatTimestampNow();
    rig.sessions->appendMessage(rig.parent, said);
    const QString agent = rig.child(QStringLiteral("read the secret plan"));
    QVERIFY(rig.running(agent));
    const QString agentConversation = rig.task(agent).input.value(QStringLiteral("conversation_id")).toString();
    if (target == QLatin1String("settled"))
        rig.runner.settle(agent, QStringLiteral("the plan is in vault.txt"));
    QString id = agent;
    if (target == QLatin1String("agent conversation"))
        id = agentConversation;
    else if (target == QLatin1String("parent conversation"))
        id = rig.parent;

    // The default suits the "other" caller, which therefore needs no branch below.
    Scope scope = rig.theirs();
    if (caller == QLatin1String("none"))
        scope = {};
    else if (caller == QLatin1String("mine"))
        scope = rig.mine();
    else if (caller == QLatin1String("later"))
        scope = {rig.parent, QStringLiteral("run-2")};
    const bool own = caller == QLatin1String("mine") || caller == QLatin1String("later");

    // Fills the row's template anew for each id and keeps the scope, so the two answers compared
    // later differ only in the id that was asked for.
    const auto ask = [&](const QString &value) {
        QByteArray filled = args;
        filled.replace("@ID", value.toUtf8());
        return rig.call(tool, obj(filled), scope);
    };
    // How many messages the conversation a fork made holds: more than the
    // seed only when another conversation was copied into it.
    const auto forkedMessages = [&](const ToolResult &r) {
        // Gives -1 when the conversation does not exist, so a fork that made nothing cannot be
        // mistaken for one that made an empty conversation.
        const ConversationRecord *made = rig.conversation(r.data.value(QStringLiteral("conversation_id")).toString());
        return made ? int(made->messages.size()) : -1;
    };
    const ToolResult r = ask(id);
    if (own) {
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        if (tool == QLatin1String("Await")) {
            QCOMPARE(r.data.value(QStringLiteral("task")).toObject().value(QStringLiteral("id")).toString(), agent);
        } else {
            QVERIFY(r.data.value(QStringLiteral("forked")).toBool());
            QVERIFY(forkedMessages(r) > 1);
        }
        return;
    }

    // The yardstick: the same call from the same caller with an id that was never issued. Status,
    // code and message have to agree, so that the answer does not reveal that the foreign id
    // exists.
    const ToolResult unknown = ask(QStringLiteral("no-such-id"));
    QCOMPARE(r.ok, unknown.ok);
    QCOMPARE(r.status, unknown.status);
    QCOMPARE(r.errorCode, unknown.errorCode);
    QCOMPARE(r.errorMessage, unknown.errorMessage);
    if (tool == QLatin1String("Await")) {
        QVERIFY(!r.ok);
        QCOMPARE(r.errorCode, QStringLiteral("not_found"));
        // Await's whole payload can be compared because it creates nothing. CreateAgent's cannot,
        // since each call returns ids of its own, so below only the fork flag and the
        // conversation's contents are checked.
        QCOMPARE(r.data, unknown.data);
        return;
    }
    // A foreign or unknown fork is no error: the agent starts in a fresh conversation that holds
    // just its own prompt, and forked says false.
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("forked")), QJsonValue(false));
    QCOMPARE(r.data.value(QStringLiteral("forked")), unknown.data.value(QStringLiteral("forked")));
    QCOMPARE(forkedMessages(r), 1);
    QCOMPARE(forkedMessages(unknown), 1);
    // Needs no null check, since the count of 1 above already shows that the record exists.
    const ConversationRecord *made = rig.conversation(r.data.value(QStringLiteral("conversation_id")).toString());
    QCOMPARE(made->messages.first().content, QStringLiteral("go on"));
}

void TestRivodeAgentTools::createAgentInput_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("absent");
    // Title, description and prompt are trimmed. The agent is not a sub-agent and nobody awaits
    // it, yet the parent ids are recorded, and they are what lets this run stop it or send it
    // follow-ups later.
    QTest::newRow("plain: a top-level background agent of this run")
        << QByteArray(R"({"title":" Docs sweep ","description":" tidy docs ","prompt":" fix the docs "})")
        << QByteArray(R"({"prompt":"fix the docs","provider":"vorlex","title":"Docs sweep","description":"tidy docs",
                          "is_subagent":false,"run_in_background":true,"create_task":true,
                          "parent_conversation_id":"@P","parent_task_id":"run-1"})")
        << QStringList{QStringLiteral("fork"), QStringLiteral("responding_to_message_ids"), QStringLiteral("attachments"),
                       QStringLiteral("subagent_type"), QStringLiteral("awaited_by_parent")};
    QTest::newRow("message ids and attachments pass unchanged")
        << QByteArray(R"({"title":"T","description":"D","prompt":"P","responding_to_message_ids":["m1","m2"],
                          "attachments":["a.png"]})")
        << QByteArray(R"({"responding_to_message_ids":["m1","m2"],"attachments":["a.png"]})") << QStringList();
    // Without this argument the provider is "vorlex", as the first row shows.
    QTest::newRow("a provider given as text is kept")
        << QByteArray(R"({"title":"T","description":"D","prompt":"P","provider":"path_b"})")
        << QByteArray(R"({"provider":"path_b"})") << QStringList();
}

void TestRivodeAgentTools::createAgentInput()
{
    QFETCH(QByteArray, args);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, absent);
    Rig rig;
    QVERIFY(rig.ok);
    const ToolResult r = rig.call(QStringLiteral("CreateAgent"), obj(args));
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.status, 202);
    const QString id = r.data.value(QStringLiteral("task_id")).toString();
    QCOMPARE(r.data.value(QStringLiteral("agent_id")).toString(), id);
    // Still queued, because the event loop has not turned since the call.
    QCOMPARE(r.data.value(QStringLiteral("status")).toString(), QStringLiteral("queued"));
    QVERIFY(r.data.value(QStringLiteral("background")).toBool());
    QVERIFY(r.data.value(QStringLiteral("accepted")).toBool());
    const QJsonObject input = rig.task(id).input;
    QByteArray want = expected;
    want.replace("@P", rig.parent.toUtf8());
    const QJsonObject wanted = obj(want);
    for (auto it = wanted.begin(); it != wanted.end(); ++it)
        QVERIFY2(input.value(it.key()) == it.value(), qPrintable(it.key()));
    for (const QString &key : absent)
        QVERIFY2(!input.contains(key), qPrintable(key));

    const QString conversation = r.data.value(QStringLiteral("conversation_id")).toString();
    QCOMPARE(input.value(QStringLiteral("conversation_id")).toString(), conversation);
    const ConversationRecord *record = rig.conversation(conversation);
    QVERIFY(record);
    QVERIFY(!record->isSubagent);
    QCOMPARE(record->title, input.value(QStringLiteral("title")).toString());
    // The conversation holds one message, and it equals the trimmed prompt in the input. Task
    // differs in both respects: its child's prompt carries the role text and its seed keeps the
    // blanks.
    QCOMPARE(record->messages.size(), 1);
    QCOMPARE(record->messages.first().content, input.value(QStringLiteral("prompt")).toString());
    QVERIFY(record->messages.first().extra.value(QStringLiteral("create_task_seed")).toBool());
    QCOMPARE(record->messages.first().extra.value(QStringLiteral("description")).toString(),
             input.value(QStringLiteral("description")).toString());
    QCOMPARE(rig.sessions->conversationForTask(id), conversation);
    QCOMPARE(rig.sessions->activeId(), rig.parent);
}

void TestRivodeAgentTools::createAgentRefusals_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("message");
    // All three fields are blank and only the title is reported, which fixes the order of the
    // checks: title, description, prompt. An empty message marks a row that has to succeed.
    QTest::newRow("blank title first") << QByteArray(R"({"title":" ","description":" ","prompt":" "})") << "title is required";
    QTest::newRow("then blank description") << QByteArray(R"({"title":"T","description":" ","prompt":" "})")
                                            << "description is required";
    // The prompt is a string, though a blank one, so it is the value used and message is not
    // consulted. Only when prompt is missing or not a string does message take over, trimmed, as
    // in the next row where " hi " becomes "hi".
    QTest::newRow("a prompt of blanks wins over message") << QByteArray(R"({"title":"T","description":"D","prompt":"  ",
                                                                           "message":"hello"})")
                                                          << "prompt is required";
    QTest::newRow("message when prompt is no string") << QByteArray(R"({"title":"T","description":"D","message":" hi "})")
                                                      << "";
}

void TestRivodeAgentTools::createAgentRefusals()
{
    QFETCH(QByteArray, args);
    QFETCH(QString, message);
    Rig rig;
    QVERIFY(rig.ok);
    // The tool itself, below the schema's check.
    const ToolResult r = rig.registry.find(QStringLiteral("CreateAgent"))->execute(obj(args), contextOf(rig.mine()));
    if (message.isEmpty()) {
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        QCOMPARE(rig.task(r.data.value(QStringLiteral("task_id")).toString()).input.value(QStringLiteral("prompt")).toString(),
                 QStringLiteral("hi"));
        return;
    }
    QCOMPARE(r.status, 400);
    QCOMPARE(r.errorCode, QStringLiteral("invalid_input"));
    QCOMPARE(r.errorMessage, message);
    // The checks come before creation, so a refusal leaves no task behind.
    QVERIFY(rig.tasks.listTasks(10).isEmpty());
}

void TestRivodeAgentTools::createAgentFork_data()
{
    QTest::addColumn<QString>("fork");
    QTest::addColumn<bool>("forked");
    QTest::newRow("a running agent's id: its conversation") << "running" << true;
    QTest::newRow("a settled agent's id: its conversation still") << "settled" << true;
    QTest::newRow("a conversation id") << "conversation" << true;
    QTest::newRow("an unknown id: a fresh conversation, not forked") << "unknown" << false;
}

void TestRivodeAgentTools::createAgentFork()
{
    QFETCH(QString, fork);
    QFETCH(bool, forked);
    Rig rig;
    QVERIFY(rig.ok);
    const QString id = rig.child(QStringLiteral("trace the bug"));
    QVERIFY(rig.running(id));
    const QString source = rig.task(id).input.value(QStringLiteral("conversation_id")).toString();
    QString value = QStringLiteral("no-such-id");
    if (fork == QLatin1String("running") || fork == QLatin1String("settled"))
        value = id;
    else if (fork == QLatin1String("conversation"))
        value = source;
    // Waiting for the link to vanish forces the tool to find a settled agent's conversation by
    // another way than the live link.
    if (fork == QLatin1String("settled")) {
        rig.runner.settle(id, QStringLiteral("found it"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.sessions->conversationForTask(id).isEmpty(), 10000);
    }
    // Counted before the fork, as the expected size depends on it: one message for a running
    // agent, two once it has replied. The fork then holds two or three with its new prompt, and an
    // unknown id gives just one.
    const int sourceMessages = int(rig.conversation(source)->messages.size());

    const ToolResult r = rig.call(QStringLiteral("CreateAgent"), {{QStringLiteral("title"), QStringLiteral("Second look")},
                                                                 {QStringLiteral("description"), QStringLiteral("again")},
                                                                 {QStringLiteral("prompt"), QStringLiteral("retry")},
                                                                 {QStringLiteral("fork"), value}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The value is echoed here, and stored in the input below, even when it matched nothing, so
    // forked is the key that says whether a copy was made.
    QCOMPARE(r.data.value(QStringLiteral("fork")).toString(), value);
    QCOMPARE(r.data.value(QStringLiteral("forked")).toBool(), forked);
    const QString made = r.data.value(QStringLiteral("conversation_id")).toString();
    // A fork has to be a conversation of its own; writing into the source would mix two agents'
    // messages.
    QVERIFY(!made.isEmpty() && made != source);
    const ConversationRecord *record = rig.conversation(made);
    QVERIFY(record);
    QCOMPARE(record->title, QStringLiteral("Second look"));
    QCOMPARE(int(record->messages.size()), forked ? sourceMessages + 1 : 1);
    if (forked)
        QCOMPARE(record->messages.first().content, QStringLiteral("trace the bug"));
    QCOMPARE(record->messages.last().content, QStringLiteral("retry"));
    QCOMPARE(rig.task(r.data.value(QStringLiteral("task_id")).toString()).input.value(QStringLiteral("fork")).toString(), value);
    QCOMPARE(rig.sessions->activeId(), rig.parent);
}

void TestRivodeAgentTools::createAgentAliasesAndNoSessions()
{
    Rig rig;
    QVERIFY(rig.ok);
    for (const char *name : {"CreateTask", "create-agent"}) {
        const ToolResult r = rig.call(QString::fromLatin1(name), obj(R"({"title":"T","description":"D","prompt":"P"})"));
        QVERIFY2(r.ok, name);
        // create_task is in CreateAgent's input and shows that the alias led to that tool.
        QCOMPARE(rig.task(r.data.value(QStringLiteral("task_id")).toString()).input.value(QStringLiteral("create_task")),
                 QJsonValue(true));
    }
    Rig bare(false);
    const ToolResult r = bare.call(QStringLiteral("CreateAgent"),
                                   obj(R"({"title":"T","description":"D","prompt":"P","fork":"anything"})"),
                                   {QStringLiteral("c-1"), QStringLiteral("run-1")});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(!r.data.contains(QStringLiteral("conversation_id")));
    // Compared as a JSON value and not through toBool(), because a missing key would also read as
    // false. The answer has to say forked: false even when there are no sessions to fork from.
    QCOMPARE(r.data.value(QStringLiteral("forked")), QJsonValue(false));
    const QJsonObject input = bare.task(r.data.value(QStringLiteral("task_id")).toString()).input;
    QVERIFY(!input.contains(QStringLiteral("conversation_id")));
    QCOMPARE(input.value(QStringLiteral("parent_conversation_id")).toString(), QStringLiteral("c-1"));
}

// Follow-ups continue in the child's conversation, each a task of its own.
void TestRivodeAgentTools::sendToTaskChain()
{
    Rig rig;
    QVERIFY(rig.ok);
    // Attached before the first call, as a signal spy records only what is emitted after it is
    // made.
    QSignalSpy events(&rig.bus, &EventBus::eventPublished);
    const QString first = rig.child(QStringLiteral("count files"));
    QVERIFY(rig.running(first));
    const QJsonObject firstInput = rig.task(first).input;
    const QString conversation = firstInput.value(QStringLiteral("conversation_id")).toString();

    // Refused while the first run lasts: both agents would otherwise write to one conversation at
    // the same time. The message carries the id so the caller knows which agent to wait for.
    ToolResult r = rig.call(QStringLiteral("SendToTask"), {{QStringLiteral("agent_id"), first},
                                                          {QStringLiteral("prompt"), QStringLiteral("and dirs")}});
    QCOMPARE(r.status, 409);
    QCOMPARE(r.errorCode, QStringLiteral("agent_still_running"));
    QCOMPARE(r.errorMessage, QStringLiteral("Agent '%1' is still running. Wait for completion before sending a "
                                            "follow-up.").arg(first));

    rig.runner.settle(first, QStringLiteral("12 files"));
    r = rig.call(QStringLiteral("SendToTask"), {{QStringLiteral("agent_id"), first},
                                               {QStringLiteral("prompt"), QStringLiteral(" and dirs ")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.status, 202);
    const QString second = r.data.value(QStringLiteral("agent_id")).toString();
    QCOMPARE(r.data.value(QStringLiteral("resume_agent_id")).toString(), first);
    QCOMPARE(r.data.value(QStringLiteral("status")).toString(), QStringLiteral("queued"));
    QVERIFY(r.data.value(QStringLiteral("background")).toBool());
    // Task and CreateAgent answer with an accepted flag; a follow-up does not.
    QVERIFY(!r.data.contains(QStringLiteral("accepted")));

    // The whole input is compared, so a follow-up is the previous input with exactly these three
    // keys set. Type, allowed tools, step limit and parent ids carry over. The prompt is the bare
    // trimmed text "and dirs", without the role text the first prompt began with.
    QJsonObject expected = firstInput;
    expected.insert(QStringLiteral("prompt"), QStringLiteral("and dirs"));
    expected.insert(QStringLiteral("resume_agent_id"), first);
    expected.insert(QStringLiteral("run_in_background"), true);
    QCOMPARE(rig.task(second).input, expected);
    QCOMPARE(rig.sessions->conversationForTask(second), conversation);
    const ChatHistoryMessage asked = rig.conversation(conversation)->messages.last();
    QCOMPARE(asked.content, QStringLiteral("and dirs"));
    QVERIFY(asked.extra.value(QStringLiteral("send_to_task")).toBool());
    QCOMPARE(asked.extra.value(QStringLiteral("resume_agent_id")).toString(), first);
    bool announced = false;
    // Each spy entry is the signal's argument list, with the event as its first item. The flag is
    // needed because the checks inside run only if such an event turns up.
    for (const QList<QVariant> &e : events) {
        const BusEvent event = e.first().value<BusEvent>();
        if (event.type == QLatin1String("agent.send_to_task")) {
            QCOMPARE(event.taskId, second);
            QCOMPARE(event.payload, QJsonObject({{QStringLiteral("resume_agent_id"), first},
                                                 {QStringLiteral("prompt"), QStringLiteral("and dirs")}}));
            announced = true;
        }
    }
    QVERIFY(announced);

    // While the follow-up runs its id reads the shared conversation.
    QVERIFY(rig.running(second));
    r = rig.call(QStringLiteral("ReadAgentTranscript"), {{QStringLiteral("agent_id"), second}});
    QCOMPARE(r.data.value(QStringLiteral("transcript")).toString(),
             QStringLiteral("You: count files\nAgent: 12 files\nYou: and dirs"));

    // A follow-up of the follow-up, again in the same conversation.
    rig.runner.settle(second, QStringLiteral("3 dirs"));
    r = rig.call(QStringLiteral("SendToTask"), {{QStringLiteral("agent_id"), second},
                                               {QStringLiteral("prompt"), QStringLiteral("and links")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString third = r.data.value(QStringLiteral("agent_id")).toString();
    // The chain points at the agent just addressed, not at the first one, while the conversation
    // stays the same throughout.
    QCOMPARE(rig.task(third).input.value(QStringLiteral("resume_agent_id")).toString(), second);
    QCOMPARE(rig.task(third).input.value(QStringLiteral("conversation_id")).toString(), conversation);
    // Inherited from the foreground first run, although the follow-ups themselves run in the
    // background.
    QCOMPARE(rig.task(third).input.value(QStringLiteral("awaited_by_parent")), QJsonValue(true));
    // The five messages are "count files", "12 files", "and dirs", "3 dirs" and "and links".
    QCOMPARE(rig.conversation(conversation)->messages.size(), 5);
}

void TestRivodeAgentTools::sendToTaskAfterCreateAgent()
{
    Rig rig;
    QVERIFY(rig.ok);
    ToolResult r = rig.call(QStringLiteral("CreateAgent"), obj(R"({"title":"Docs","description":"tidy","prompt":"go"})"));
    const QString first = r.data.value(QStringLiteral("task_id")).toString();
    QVERIFY(rig.running(first));
    rig.runner.settle(first, QStringLiteral("done"));
    r = rig.call(QStringLiteral("SendToTask"), {{QStringLiteral("agent_id"), first}, {QStringLiteral("prompt"), QStringLiteral("more")}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonObject input = rig.task(r.data.value(QStringLiteral("agent_id")).toString()).input;
    // CreateAgent stored false here. The follow-up turns it to true while keeping the title,
    // description and provider of the agent it continues.
    QCOMPARE(input.value(QStringLiteral("is_subagent")), QJsonValue(true));
    QCOMPARE(input.value(QStringLiteral("title")).toString(), QStringLiteral("Docs"));
    QCOMPARE(input.value(QStringLiteral("description")).toString(), QStringLiteral("tidy"));
    QCOMPARE(input.value(QStringLiteral("provider")).toString(), QStringLiteral("vorlex"));
}

void TestRivodeAgentTools::sendToTaskRefusals_data()
{
    // An empty code goes with an accepted follow-up. Any ended agent can be continued, whether it
    // completed, failed or was cancelled; a queued one counts as still running.
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::newRow("queued") << "queued" << 409 << "agent_still_running";
    QTest::newRow("failed: accepted") << "failed" << 202 << "";
    QTest::newRow("cancelled: accepted") << "cancelled" << 202 << "";
    QTest::newRow("unknown id") << "unknown" << 404 << "not_found";
}

void TestRivodeAgentTools::sendToTaskRefusals()
{
    QFETCH(QString, state);
    QFETCH(int, status);
    QFETCH(QString, code);
    Rig rig;
    QVERIFY(rig.ok);
    QString id = rig.child();
    if (state == QLatin1String("failed")) {
        QVERIFY(rig.running(id));
        // Emitted directly because settle() reports success only.
        emit rig.runner.finished(id, false, {}, QStringLiteral("broke"));
    } else if (state == QLatin1String("cancelled")) {
        // The agent is still queued, so the stop cancels it at once and the follow-up can be sent
        // without waiting.
        QVERIFY(rig.call(QStringLiteral("StopAgent"), {{QStringLiteral("agent_id"), id}}).ok);
    } else if (state == QLatin1String("unknown")) {
        id = QStringLiteral("nope");
    }
    const ToolResult r = rig.call(QStringLiteral("SendToTask"), {{QStringLiteral("agent_id"), id},
                                                                {QStringLiteral("prompt"), QStringLiteral("again")}});
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
}

void TestRivodeAgentTools::sendToTaskFallbackKeysAndNoConversation()
{
    Rig rig;
    QVERIFY(rig.ok);
    const std::shared_ptr<ITool> tool = rig.registry.find(QStringLiteral("SendToTask"));
    QVERIFY(tool);
    const ToolExecutionContext ctx = contextOf(rig.mine());
    // Ids and prompts made of blanks are treated as missing, and one message covers both fields.
    QCOMPARE(tool->execute(obj(R"({"agent_id":"  ","prompt":"x"})"), ctx).errorCode, QStringLiteral("invalid_input"));
    QCOMPARE(tool->execute(obj(R"({"agent_id":"a","prompt":"  "})"), ctx).errorMessage,
             QStringLiteral("agent_id and prompt are required"));

    // An agent of this run whose input names no conversation.
    TaskCreateRequest request;
    // Created through the manager and not through Task, because Task gives a child a conversation
    // whenever sessions exist. The parent run alone makes it this caller's agent.
    request.type = QStringLiteral("agent");
    request.input = {{QStringLiteral("prompt"), QStringLiteral("p")},
                     {QStringLiteral("parent_task_id"), QStringLiteral("run-1")}};
    const QString id = rig.tasks.createTask(request).task.id;
    QVERIFY(rig.running(id));
    rig.runner.settle(id, QStringLiteral("ok"));
    const int conversations = int(rig.sessions->sessions().size());
    // task_id and message stand in for agent_id and prompt. The schema requires the latter two, so
    // this form is tried on the tool itself and not through the registry.
    const ToolResult r = tool->execute({{QStringLiteral("task_id"), id}, {QStringLiteral("message"), QStringLiteral("next")}}, ctx);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString next = r.data.value(QStringLiteral("agent_id")).toString();
    QCOMPARE(rig.task(next).input.value(QStringLiteral("prompt")).toString(), QStringLiteral("next"));
    QVERIFY(!rig.task(next).input.contains(QStringLiteral("conversation_id")));
    // With no conversation to continue, the follow-up runs without one: none is created and
    // nothing is linked to it.
    QCOMPARE(rig.sessions->sessions().size(), conversations);
    QVERIFY(rig.sessions->conversationForTask(next).isEmpty());
}

// Calls from the agent tool pool while the task manager and the session
// service keep working on their own thread.
void TestRivodeAgentTools::callsFromPoolThreads()
{
    Rig rig;
    QVERIFY(rig.ok);
    // Declared after the rig, so it is destroyed first: its destructor waits for running calls,
    // which still use the rig. Six threads for 24 calls keep several of them in flight at once.
    QThreadPool pool;
    pool.setMaxThreadCount(6);
    const int kCalls = 24;
    QList<QFuture<ToolResult>> starts;
    for (int i = 0; i < kCalls; ++i) {
        const QString tool = i % 2 ? QStringLiteral("CreateAgent") : QStringLiteral("Task");
        // Holds the arguments of both tools, so Task and CreateAgent calls can alternate without
        // separate sets.
        const QJsonObject args{{QStringLiteral("title"), QStringLiteral("t%1").arg(i)},
                               {QStringLiteral("description"), QStringLiteral("d%1").arg(i)},
                               {QStringLiteral("prompt"), QStringLiteral("p%1").arg(i)},
                               {QStringLiteral("subagent_type"), QStringLiteral("explore")},
                               {QStringLiteral("run_in_background"), true}};
        // The tool name and arguments are captured by value, since the loop's variables are gone
        // before the call runs. The rig is shared by reference, which is the point of the test.
        starts.append(QtConcurrent::run(&pool, [&rig, tool, args] { return rig.call(tool, args); }));
    }
    // Meanwhile the owner's thread starts the agents made so far.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(starts.cbegin(), starts.cend(), [](const QFuture<ToolResult> &f) { return f.isFinished(); }),
                             20000);
    QStringList ids;
    for (const QFuture<ToolResult> &f : starts) {
        const ToolResult r = f.result();
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        ids.append(r.data.value(QStringLiteral("task_id")).toString());
        QCOMPARE(rig.sessions->conversationForTask(ids.last()), r.data.value(QStringLiteral("conversation_id")).toString());
    }
    // A set drops duplicates, so the count shows that no two concurrent calls were given the same
    // task id.
    QCOMPARE(QSet<QString>(ids.cbegin(), ids.cend()).size(), kCalls);

    // Status, transcript and stop of each, again from the pool.
    QList<QFuture<bool>> checks;
    for (const QString &id : ids) {
        checks.append(QtConcurrent::run(&pool, [&rig, id] {
            const QJsonObject ask{{QStringLiteral("agent_id"), id}};
            // The order matters: && stops at the first failure, and the agent is stopped last,
            // after its status and transcript were read. The prompts run from "p0" to "p23", so
            // "You: p" fits every transcript.
            return rig.call(QStringLiteral("GetAgentStatus"), ask).ok
                && rig.call(QStringLiteral("ReadAgentTranscript"), ask).data.value(QStringLiteral("transcript")).toString().startsWith(QLatin1String("You: p"))
                && rig.call(QStringLiteral("StopAgent"), ask).ok;
        }));
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(checks.cbegin(), checks.cend(), [](const QFuture<bool> &f) { return f.isFinished(); }),
                             20000);
    for (const QFuture<bool> &f : checks)
        QVERIFY(f.result());
    // Some agents may still be queued when stopped and others running, so the end is awaited and
    // not read once.
    for (const QString &id : ids)
        QTRY_COMPARE_WITH_TIMEOUT(rig.status(id), QStringLiteral("cancelled"), 10000);
}

// A call stopped while the owner's thread is busy makes nothing, even once
// that thread comes back.
void TestRivodeAgentTools::cancelledBeforeTheOwnerAnswers()
{
    Rig rig;
    QVERIFY(rig.ok);
    // Filled in by hand because Rig::call() offers no way to pass a cancel token. The copy
    // captured below shares the same token through its shared pointer, so a cancel made here
    // reaches the call.
    ToolInvokeOptions options;
    options.conversationId = rig.parent;
    options.taskId = QStringLiteral("run-1");
    options.cancelToken = std::make_shared<CancellationToken>();
    QFuture<ToolResult> call = QtConcurrent::run([&rig, options] {
        return rig.registry.invoke(QStringLiteral("CreateAgent"),
                                   obj(R"({"title":"T","description":"D","prompt":"P"})"), options);
    });
    // This thread serves no event until the call has given up: it waits for
    // the call to begin without turning its event loop.
    const auto begun = [&rig] {
        // Reads the bus's stored history, which works without an event loop turn on this thread.
        for (const BusEvent &e : rig.bus.eventsAfter(0, EventBus::kHistoryLimit)) {
            if (e.type == QLatin1String("tool.started"))
                return true;
        }
        return false;
    };
    QDeadlineTimer deadline(10000);
    // Yields and does not use qWait, which would process events and let the call be answered
    // before it is cancelled. The deadline keeps a call that never starts from hanging the test.
    while (!begun() && !deadline.hasExpired())
        QThread::yieldCurrentThread();
    QVERIFY(begun());
    // Comes after the call has begun, so it is one in progress that is cut short and not one
    // refused at the door.
    options.cancelToken->requestCancel();
    // Blocks without processing events, so the call can end only by noticing the cancel and not by
    // getting its answer.
    call.waitForFinished();
    QCOMPARE(call.result().errorCode, QStringLiteral("cancelled"));
    // Now the owner's thread gets its turn: work the call had queued for it runs here, and a
    // second pass serves whatever the first one posted. Neither may create the agent after the
    // call was reported cancelled.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(rig.tasks.listTasks(10).isEmpty());
    // The two sessions are the rig's own parent and other conversations.
    QCOMPARE(rig.sessions->sessions().size(), 2);
}

VORLEX_TEST_MAIN(TestRivodeAgentTools)
#include "tst_rivodeagenttools.moc"
