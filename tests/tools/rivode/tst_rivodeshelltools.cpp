// The shell tools through the registry on real bash in temp workspaces:
// Shell, Await, WriteShellStdin, with ApplyAgentDiff and AskQuestion.
#include "core/agent/agentengine.h"
#include "core/events/eventbus.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"
#include "core/shell/shellsessionservice.h"
#include "core/shell/terminalexecutor.h"
#include "core/tasks/agenttaskrunner.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/fs/fsrangetool.h"
#include "core/tools/rivode/rivodeparitytools.h"
#include "core/tools/rivode/rivodeshelltool.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

namespace {

// Turns a JSON literal into a tool's arguments. QJsonDocument::fromJson reports bad JSON by
// returning a null document, whose object() is empty, so a typo in a literal shows up as a call
// without arguments, not as a parse error. In the raw strings below, a backslash escape is read by
// JSON first: \n in a command becomes a real newline before bash sees it.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// The text the model's cut puts between the head and the tail it keeps, written out here in full
// so that a change of wording fails the comparisons. Its length grows with the digits of the
// count, so a test that works back from a cut text's size has to subtract marker(n).size() for the
// very n shown.
QString marker(int omitted)
{
    return QStringLiteral("\n... [%1 chars omitted; full log at output_file_path \u2014 Read/Grep that plain-text file "
                          "with offset/limit] ...\n")
        .arg(omitted);
}

// Runs "agent" tasks only when the test says they end.
class ScriptedRunner final : public AgentTaskRunner {
public:
    // Any input will do: the tests using this runner are about waiting on a task, so no "agent"
    // task may be turned away for its input.
    bool validateInput(const QJsonObject &, QString *, QString *) const override { return true; }
    void start(const QString &taskId, const QJsonObject &) override { started.append(taskId); }
    void cancel(const QString &) override {}
    bool waitsForTask(const QString &) const override { return false; }
    // Stands for the end of an agent's run: it emits finished with success, a result holding
    // "final", and an empty last argument. start() just notes the id, so a task stays running
    // until a test calls this.
    void finish(const QString &taskId) { emit finished(taskId, true, {{QStringLiteral("final"), QStringLiteral("ok")}}, {}); }

    QStringList started;
};

// A workspace with every agent-protocol tool registered over real services.
struct Rig {
    // The order of the members below is the order of construction: the bus comes first among the
    // services because the others take its address, and the runner stands before the task manager
    // that is pointed at it. Destruction runs the other way, so the registry and its tools go
    // before the services they hold pointers to, and the two temporary folders go last.
    explicit Rig(AppSettings *settings = nullptr)
    {
        // A constructor can't use QVERIFY to stop the test, so the outcome is kept here for the
        // test to check. The order in the condition matters: the workspace is opened only when
        // both temporary folders exist.
        ok = dir.isValid() && outside.isValid() && workspace.open(dir.path()).ok;
        tasks.setAgentEngine(&runner);
        RivodeToolDeps deps;
        deps.workspaceService = &workspace;
        deps.eventBus = &bus;
        deps.shellSessions = &sessions;
        deps.taskManager = &tasks;
        // Null unless the test hands in its own AppSettings; the tests of review and denial pass
        // one so that the tools registered here judge by the settings they changed.
        deps.settings = settings;
        deps.toolRegistry = &registry;
        registerRivodeTools(&registry, deps);
        // Read from the service after it opened the folder, not from dir.path(), so that expected
        // paths are spelled as the workspace spells them. Tests compare these strings literally
        // with the output of pwd and with the "cwd" of a result.
        root = workspace.root();
    }

    // The plain route: the options carry no approval and, unless the test names one, no
    // conversation. What comes back is therefore what the model would get for a call nobody has
    // answered for.
    ToolResult call(const QString &tool, const QJsonObject &args, const QString &conversation = {})
    {
        ToolInvokeOptions options;
        options.conversationId = conversation;
        return registry.invoke(tool, args, options);
    }

    // A call of the run `task` in `conversation`, as the engine scopes it.
    ToolResult scoped(const QString &tool, const QJsonObject &args, const QString &conversation, const QString &task)
    {
        ToolInvokeOptions options;
        options.conversationId = conversation;
        options.taskId = task;
        return registry.invoke(tool, args, options);
    }

    // Repeats a call the way it looks after the user said yes. The approval travels in the
    // options, apart from the arguments, and is tied to one command: approvedCommand is the key of
    // the command together with its folder, so the same answer does not fit another command or the
    // same one elsewhere.
    ToolResult approved(const QString &tool, const QJsonObject &args)
    {
        ToolInvokeOptions options;
        options.userApproved = true;
        options.approvedPermissions = {QStringLiteral("terminal.execute")};
        // As the engine keys an answer: the command in the folder it names.
        QString folder = args.value(QStringLiteral("working_directory")).toString();
        // "cwd" counts only when working_directory is empty or absent. With neither, the folder
        // stays empty and the key is made for a command that names no folder.
        if (folder.isEmpty())
            folder = args.value(QStringLiteral("cwd")).toString();
        options.approvedCommand = approvalKey(args.value(QStringLiteral("command")).toString(), folder);
        return registry.invoke(tool, args, options);
    }

    // Counts in the bus's history, not from a live subscription, so a test can ask afterwards what
    // a call published. The count covers the whole life of the rig up to the history limit; a test
    // that has made earlier calls has to take the number before and compare, as
    // aliasesRunAsTheirTargets does.
    int eventsOf(const QString &type) const
    {
        int count = 0;
        for (const BusEvent &e : bus.eventsAfter(0, EventBus::kHistoryLimit))
            count += e.type == type ? 1 : 0;
        return count;
    }

    // The events are walked in the order the bus returns them and a later match replaces an
    // earlier one. With no match the result is an empty object, whose fields read as "" or 0, so a
    // comparison with a non-empty value also proves that the event was there.
    QJsonObject lastEvent(const QString &type) const
    {
        QJsonObject last;
        for (const BusEvent &e : bus.eventsAfter(0, EventBus::kHistoryLimit)) {
            if (e.type == type)
                last = e.payload;
        }
        return last;
    }

    QTemporaryDir dir;
    QTemporaryDir outside;
    EventBus bus;
    WorkspaceService workspace{&bus};
    TerminalExecutor terminal{&bus};
    ShellSessionService sessions{&terminal, nullptr, &bus};
    ScriptedRunner runner;
    TaskManager tasks{&bus, nullptr, &workspace, &terminal};
    ToolRegistry registry{nullptr, &bus, &workspace};
    QString root;
    bool ok = false;
};

// A missing key and a value that is no string both read as "", so comparing with "" does not prove
// the key is present. Where that matters a test gives toString a default of its own, as
// askQuestion does for "title".
QString text(const ToolResult &r, const char *key)
{
    return r.data.value(QLatin1String(key)).toString();
}

} // namespace

// Qt Test runs each private slot as a test, once for each row its _data slot adds, with init and
// cleanup around every row. QVERIFY and QCOMPARE return from the function they stand in when they
// fail, which is why several tests below undo what they changed outside the rig before their first
// check.
class TestRivodeShellTools final : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void definitions_data();
    void definitions();
    void foreground();
    void waits_data();
    void waits();
    void blockTimeRunsOnInBackground();
    void cdLines_data();
    void cdLines();
    void backgroundEndFolderOutsideIsNotUsed();
    void workingDirectory_data();
    void workingDirectory();
    void exitTwoIsCommandFailed();
    void compaction_data();
    void compaction();
    void longOutputReachesTheModelCut();
    void wideCharactersAtTheModelCut();
    void modelCutCarriesColours_data();
    void modelCutCarriesColours();
    void floodSpillsToTheOutputFile_data();
    void floodSpillsToTheOutputFile();
    void floodLogReachedByEveryReadTool_data();
    void floodLogReachedByEveryReadTool();
    void readToolsStayOutOfOtherFiles_data();
    void readToolsStayOutOfOtherFiles();
    void awaitCutsAFloodAsShellDoes();
    void hiddenBlockThenApprovedRetry();
    void approvalRunsOneCommandOnly_data();
    void approvalRunsOneCommandOnly();
    void permissionWordsFromTheModel_data();
    void permissionWordsFromTheModel();
    void awaitShell_data();
    void awaitShell();
    void awaitRefusals_data();
    void awaitRefusals();
    void awaitAgentTask();
    void writeStdin_data();
    void writeStdin();
    void shellIdsStayInTheirConversation_data();
    void shellIdsStayInTheirConversation();
    void applyAgentDiff_data();
    void applyAgentDiff();
    void agentDiffInPlanMode_data();
    void agentDiffInPlanMode();
    void askQuestion();
    void aliasesRunAsTheirTargets();
};

// Session grants are reached through static functions of PrefRuntime, so they outlive a Rig and
// its settings. Without this, the grant hiddenBlockThenApprovedRetry makes for "touch made.txt"
// could let a later test's touch command run without review. Cleanup does the same, so nothing is
// left whichever test ends the run.
void TestRivodeShellTools::init()
{
    PrefRuntime::clearSmartCommandSessionGrants();
}

void TestRivodeShellTools::cleanup()
{
    PrefRuntime::clearSmartCommandSessionGrants();
}

// The contract the registry shows for each tool. Effects and permissions are what other code
// judges a tool by, so they are spelled out here instead of being read from the tools. 7140000 ms
// is 119 minutes, shared by Shell, Await and their aliases, since those calls may block for a long
// time.
void TestRivodeShellTools::definitions_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<int>("effects");
    QTest::addColumn<QStringList>("permissions");
    QTest::addColumn<int>("timeoutMs");
    const QStringList run{QStringLiteral("terminal.execute")};
    const int runs = int(ToolEffect::RunsCommands);
    const int writes = int(ToolEffect::WritesFiles);
    QTest::newRow("Shell runs commands") << "Shell" << runs << run << 7140000;
    QTest::newRow("Await does nothing") << "Await" << 0 << QStringList() << 7140000;
    QTest::newRow("AskQuestion does nothing") << "AskQuestion" << 0 << QStringList() << 5000;
    QTest::newRow("WriteShellStdin runs commands") << "WriteShellStdin" << runs << run << 10000;
    QTest::newRow("ApplyAgentDiff writes files") << "ApplyAgentDiff" << writes << QStringList{"fs.write"} << 30000;
    QTest::newRow("PiBash as Shell") << "PiBash" << runs << run << 7140000;
    QTest::newRow("MiniSweAgentBash as Shell") << "MiniSweAgentBash" << runs << run << 7140000;
    QTest::newRow("AwaitShell as Await") << "AwaitShell" << 0 << QStringList() << 7140000;
}

void TestRivodeShellTools::definitions()
{
    QFETCH(QString, tool);
    QFETCH(int, effects);
    QFETCH(QStringList, permissions);
    QFETCH(int, timeoutMs);
    Rig rig;
    const ToolDefinition def = rig.registry.definition(tool);
    // An alias is listed under its own name, with the effects, permissions and timeout of the tool
    // it stands for. Were the name the target's, the three alias rows would fail here.
    QCOMPARE(def.name, tool);
    QCOMPARE(int(def.effects), effects);
    QCOMPARE(def.requiredPermissions, permissions);
    QCOMPARE(def.defaultTimeoutMs, timeoutMs);
}

void TestRivodeShellTools::foreground()
{
    Rig rig;
    QVERIFY(rig.ok);
    // JSON turns the \n into a real newline inside bash's single quotes, and printf adds none at
    // the end. The expected stdout is therefore "a\nb" with no final newline, while echo gives
    // stderr one. The two streams have to arrive apart.
    const ToolResult r = rig.call(QStringLiteral("Shell"),
                                  obj(R"({"command":"printf 'a\nb'; echo oops >&2","description":"two lines"})"));
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.status, 200);
    QCOMPARE(text(r, "stdout"), QStringLiteral("a\nb"));
    QCOMPARE(text(r, "stderr"), QStringLiteral("oops\n"));
    // The default of -1 makes a missing exit code fail; with a plain toInt() an absent key would
    // pass as 0. The same form is used wherever 0 is expected below.
    QCOMPARE(r.data.value(QStringLiteral("exit_code")).toInt(-1), 0);
    QCOMPARE(text(r, "cwd"), rig.root);
    QCOMPARE(text(r, "description"), QStringLiteral("two lines"));
    QCOMPARE(text(r, "task_id"), text(r, "shell_id"));
    QVERIFY(!r.data.contains(QStringLiteral("background")));
    QVERIFY(r.data.value(QStringLiteral("pid")).toInteger() > 0);
    QVERIFY(readAll(text(r, "output_file_path")).contains("a\nb"));
    // A call that blocks announces it on the bus with the time it is going to wait. No
    // block_until_ms was given, so 30000 is the default wait.
    const QJsonObject waiting = rig.lastEvent(QStringLiteral("agent.await_waiting"));
    QCOMPARE(waiting.value(QStringLiteral("tool")).toString(), QStringLiteral("Shell"));
    QCOMPARE(waiting.value(QStringLiteral("block_until_ms")).toInt(), 30000);
}

// "published" is the block time the agent.await_waiting event has to carry, and 0 means that no
// such event may appear. Rows without a command get a short sleep from the test, so a blocking row
// ends well inside its wait and the block time can be read from the event without waiting it out.
void TestRivodeShellTools::waits_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<bool>("background");
    QTest::addColumn<int>("published");
    QTest::newRow("0 starts in the background") << QByteArray(R"({"block_until_ms":0})") << false << true << 0;
    QTest::newRow("below 0 starts in the background") << QByteArray(R"({"block_until_ms":-5})") << false << true << 0;
    QTest::newRow("is_background true") << QByteArray(R"({"is_background":true})") << false << true << 0;
    QTest::newRow("is_background false") << QByteArray(R"({"is_background":false})") << false << false << 30000;
    QTest::newRow("timeout read without block_until_ms") << QByteArray(R"({"timeout":15000})") << false << false << 15000;
    // The two values pull apart on purpose: had the timeout of 0 been used, the command would have
    // gone to the background and published nothing. Blocking with 12000 shows that block_until_ms
    // decides alone.
    QTest::newRow("timeout ignored beside block_until_ms")
        << QByteArray(R"({"block_until_ms":12000,"timeout":0})") << false << false << 12000;
    // With the legacy preference on, 0 and is_background both block for up to 120000, where the
    // rows above start in the background. A negative number is then the one value among these rows
    // that still means background.
    QTest::newRow("legacy: 0 blocks up to 120000") << QByteArray(R"({"block_until_ms":0})") << true << false << 120000;
    QTest::newRow("legacy: below 0 stays in the background") << QByteArray(R"({"block_until_ms":-1})") << true << true
                                                             << 0;
    QTest::newRow("legacy: is_background blocks up to 120000") << QByteArray(R"({"is_background":true})") << true
                                                               << false << 120000;
    // The commands merely print the word, and in capitals: the cap is decided from the command's
    // text, whatever its case, not from what the command does. The wait asked for is 60000 and the
    // published one 8000, though echo itself ends at once.
    QTest::newRow("pause caps the wait at 8000") << QByteArray(R"({"block_until_ms":60000,"command":"echo PAUSE"})")
                                                 << false << false << 8000;
    QTest::newRow("set /p caps the wait") << QByteArray(R"({"block_until_ms":60000,"command":"echo SET /P x"})")
                                          << false << false << 8000;
}

void TestRivodeShellTools::waits()
{
    QFETCH(QByteArray, args);
    QFETCH(bool, legacy);
    QFETCH(bool, background);
    QFETCH(int, published);
    // The rig is built without this settings object, so the preference has to reach the tool
    // through state that outlives the object. That is why it is set for every row, also when the
    // value is false, and put back after the call.
    AppSettings settings;
    settings.setPreference(QStringLiteral("legacy_terminal_tool"), legacy);
    Rig rig;
    QJsonObject arguments = QJsonDocument::fromJson(args).object();
    if (!arguments.contains(QStringLiteral("command")))
        arguments.insert(QStringLiteral("command"), QStringLiteral("sleep 0.2; echo done"));
    const ToolResult r = rig.call(QStringLiteral("Shell"), arguments);
    // Put back before the first check, since a failing check leaves the function at once and would
    // let the legacy behaviour run on into the next rows.
    settings.setPreference(QStringLiteral("legacy_terminal_tool"), false);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("background")).toBool(), background);
    QCOMPARE(r.data.value(QStringLiteral("still_running")).toBool(), background);
    QCOMPARE(rig.eventsOf(QStringLiteral("agent.await_waiting")), published ? 1 : 0);
    if (published)
        QCOMPARE(rig.lastEvent(QStringLiteral("agent.await_waiting")).value(QStringLiteral("block_until_ms")).toInt(),
                 published);
    if (background) {
        QCOMPARE(text(r, "terminals_folder"), rig.sessions.terminalsFolder());
        const QString id = text(r, "shell_id");
        // The call returned while the command was still sleeping. Waiting for its end keeps it
        // from running on into the teardown of the rig, and then shows that "backgrounded" stays
        // set in the record of a session that has finished.
        QTRY_VERIFY_WITH_TIMEOUT(rig.sessions.snapshot(id).finished, 10000);
        QVERIFY(rig.sessions.snapshot(id).backgrounded);
    } else {
        QCOMPARE(r.data.value(QStringLiteral("exit_code")).toInt(-1), 0);
    }
}

// A block time that runs out does not stop the command: the call returns what there is after 300
// ms, and the same session runs on. The bound of 1800 ms lies below the command's sleep of 2 s, so
// a call that waited for the end would break it. The session's record later holds both lines,
// which shows that the output went on being collected after the call had returned.
void TestRivodeShellTools::blockTimeRunsOnInBackground()
{
    Rig rig;
    QElapsedTimer timer;
    timer.start();
    const ToolResult r = rig.call(QStringLiteral("Shell"), obj(R"({"command":"echo early; sleep 2; echo late",
                                                                  "block_until_ms":300})"));
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(timer.elapsed() < 1800);
    QVERIFY(r.data.value(QStringLiteral("background")).toBool());
    QCOMPARE(text(r, "stdout"), QStringLiteral("early\n"));
    const QString id = text(r, "shell_id");
    QTRY_VERIFY_WITH_TIMEOUT(rig.sessions.snapshot(id).finished, 10000);
    QCOMPARE(rig.sessions.snapshot(id).stdoutText, QStringLiteral("early\nlate\n"));
}

// Whether a command moves its conversation's folder is judged by where the shell ended up, not by
// the look of the line: "cd sub && pwd" moves it and "cdx sub" does not. An end folder outside the
// workspace, by path or through a link, leaves the root in place.
void TestRivodeShellTools::cdLines_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("folder"); // relative to the root; "" for the root itself
    QTest::newRow("quoted folder with a space") << "cd \"my dir\"" << "my dir";
    QTest::newRow("single-quoted folder") << "cd 'my dir'" << "my dir";
    // The C++ string holds a real tab here, which bash takes for a blank like any other.
    QTest::newRow("tab after cd") << "cd\tsub" << "sub";
    QTest::newRow("cd that exits 1 stores nothing") << "cd missing" << "";
    QTest::newRow("cd out of the roots stores nothing") << "cd .." << "";
    QTest::newRow("cd to an absolute folder outside") << "cd /" << "";
    QTest::newRow("cd into a link leading out") << "cd out" << "";
    QTest::newRow("cdx is no cd") << "cdx sub" << "";
    QTest::newRow("cd then a command keeps the end folder") << "cd sub && pwd" << "sub";
    QTest::newRow("cd chain ending inside") << "cd sub; cd ../my\\ dir" << "my dir";
    // From the root, "cd sub" and then "cd ../.." goes up past sub and the root to the root's
    // parent. The first step was allowed, but the last folder counts, so nothing is stored, not
    // even sub.
    QTest::newRow("cd chain ending outside") << "cd sub; cd ../.." << "";
    // Bash runs each part of a pipeline in a subshell, so this cd changes the folder of the
    // subshell and the shell itself ends where it began.
    QTest::newRow("cd piped") << "cd sub | cat" << "";
    QTest::newRow("cd home is outside") << "cd ~" << "";
}

void TestRivodeShellTools::cdLines()
{
    QFETCH(QString, command);
    QFETCH(QString, folder);
    Rig rig;
    QVERIFY(rig.ok);
    QVERIFY(QDir(rig.root).mkpath(QStringLiteral("my dir")));
    QVERIFY(QDir(rig.root).mkpath(QStringLiteral("sub")));
    // The link "out" lies inside the root by name and leads to the rig's other temporary folder.
    // Every row gets it, so a row that uses it differs from the others in its command alone.
    QVERIFY(QFile::link(rig.outside.path(), QDir(rig.root).filePath(QStringLiteral("out"))));
    const QString conversation = QStringLiteral("conv-cd");
    const QString expected = folder.isEmpty() ? rig.root : QDir(rig.root).filePath(folder);

    const ToolResult r = rig.call(QStringLiteral("Shell"), {{QStringLiteral("command"), command}}, conversation);
    // This holds also for rows whose command fails, such as "cd missing": a command that ran and
    // exited with an error is still an ok result.
    QVERIFY(r.ok);
    // The same folder is checked in three places: the answer to the model, the service's memory
    // for the conversation, and, below, the place where the next command really starts. Any two
    // could agree while the third was wrong.
    QCOMPARE(text(r, "cwd"), expected);
    QCOMPARE(rig.sessions.conversationCwd(conversation), expected);
    // The next command of the conversation starts there.
    const ToolResult next = rig.call(QStringLiteral("Shell"), obj(R"({"command":"pwd"})"), conversation);
    QVERIFY(next.ok);
    QCOMPARE(text(next, "stdout"), expected + QLatin1Char('\n'));
}

void TestRivodeShellTools::backgroundEndFolderOutsideIsNotUsed()
{
    Rig rig;
    const QString conversation = QStringLiteral("conv-bg");
    const ToolResult started = rig.call(QStringLiteral("Shell"), obj(R"({"command":"sleep 0.2; cd /","block_until_ms":0})"),
                                        conversation);
    QVERIFY(started.ok);
    // The end folder of a background command becomes known when the command ends, so the test has
    // to wait for that before it looks at the conversation's folder.
    QTRY_VERIFY_WITH_TIMEOUT(rig.sessions.snapshot(text(started, "shell_id")).finished, 10000);
    // The session remembered where it ended; the next command still starts inside.
    QCOMPARE(rig.sessions.conversationCwd(conversation), QStringLiteral("/"));
    const ToolResult next = rig.call(QStringLiteral("Shell"), obj(R"({"command":"pwd"})"), conversation);
    QVERIFY2(next.ok, qPrintable(next.errorMessage));
    QCOMPARE(text(next, "stdout"), rig.root + QLatin1Char('\n'));
    // The call that followed replaced the remembered "/" with the root, so the folder outside does
    // not linger and affect a third command.
    QCOMPARE(rig.sessions.conversationCwd(conversation), rig.root);
}

// "expected" is a folder relative to the root, "" for the root itself, or the word "refused". The
// refusals cover a path that climbs out, a link that leads out, an absolute path and a sibling of
// the root. "sub/../sub" is accepted because the place it leads to counts, not the dots in it.
void TestRivodeShellTools::workingDirectory_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("permissions");
    QTest::addColumn<QString>("expected"); // relative to the root, or "refused"
    QTest::newRow("relative folder") << "sub" << "" << "sub";
    QTest::newRow("cwd key") << "" << "" << "";
    QTest::newRow("parent folder") << "../outside" << "" << "refused";
    QTest::newRow("dot-dot back inside") << "sub/../sub" << "" << "sub";
    QTest::newRow("link leading out") << "out" << "" << "refused";
    // Naming full_network in required_permissions has no effect on the confinement: the folder is
    // refused with the same 403 as without it.
    QTest::newRow("full_network keeps the confinement") << "/" << "full_network" << "refused";
    QTest::newRow("root in other letters on a case-sensitive system") << "UPPER" << "" << "refused";
}

void TestRivodeShellTools::workingDirectory()
{
    QFETCH(QString, directory);
    QFETCH(QString, permissions);
    QFETCH(QString, expected);
    Rig rig;
    QVERIFY(QDir(rig.root).mkpath(QStringLiteral("sub")));
    QVERIFY(QFile::link(rig.outside.path(), QDir(rig.root).filePath(QStringLiteral("out"))));
    QString dir = directory;
    if (dir == QLatin1String("UPPER")) {
        // A sibling whose name differs from the root's only in letter case.
        dir = QFileInfo(rig.root).absolutePath() + QLatin1Char('/') + QFileInfo(rig.root).fileName().toUpper();
        QVERIFY(QDir().mkpath(dir));
    }
    QJsonObject args{{QStringLiteral("command"), QStringLiteral("pwd")}};
    // This row has no directory in its data and is known by its tag. It sends "cwd" in place of
    // working_directory, and "sub/.." comes back to the root, which is the expected "".
    if (QTest::currentDataTag() == QLatin1String("cwd key"))
        args.insert(QStringLiteral("cwd"), QStringLiteral("sub/.."));
    else
        args.insert(QStringLiteral("working_directory"), dir);
    if (!permissions.isEmpty())
        args.insert(QStringLiteral("required_permissions"), QJsonArray{permissions});
    const ToolResult r = rig.call(QStringLiteral("Shell"), args);
    // Only the capitals row changed dir, so only that row has made a folder beside the root. It
    // lies outside the rig's temporary folders, which would not remove it, and it goes before the
    // checks because a failing one returns.
    if (dir != directory)
        QDir(dir).removeRecursively();
    if (expected == QLatin1String("refused")) {
        QVERIFY(!r.ok);
        QCOMPARE(r.status, 403);
        QCOMPARE(r.errorCode, QStringLiteral("cwd_outside_workspace"));
        QCOMPARE(r.errorMessage, QStringLiteral("working_directory must stay inside a workspace root"));
        return;
    }
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString where = expected.isEmpty() ? rig.root : QDir(rig.root).filePath(expected);
    QCOMPARE(text(r, "stdout"), where + QLatin1Char('\n'));
    QCOMPARE(text(r, "cwd"), where);
}

// A command that ran and failed is an ok result with status 200, and its exit code is in the data.
// The same arguments go through the registry and then to the tool itself, to show on which level
// the name "command_failed" can be seen.
void TestRivodeShellTools::exitTwoIsCommandFailed()
{
    Rig rig;
    const QJsonObject args = obj(R"({"command":"echo partial; exit 2"})");
    const ToolResult piped = rig.call(QStringLiteral("Shell"), args);
    QVERIFY(piped.ok);
    QCOMPARE(piped.status, 200);
    QCOMPARE(piped.data.value(QStringLiteral("exit_code")).toInt(), 2);
    QCOMPARE(text(piped, "stdout"), QStringLiteral("partial\n"));

    // The tool names the failure; the pipeline keeps only the data of an ok result.
    RivodeShellTool tool(&rig.sessions, &rig.workspace, nullptr, nullptr);
    // Calling the tool without the registry leaves the test to build the context itself, including
    // the cancel token.
    ToolExecutionContext ctx;
    ctx.cancelToken = std::make_shared<CancellationToken>();
    const ToolResult direct = tool.execute(args, ctx);
    QVERIFY(direct.ok);
    QCOMPARE(direct.status, 200);
    QCOMPARE(direct.errorCode, QStringLiteral("command_failed"));
    QCOMPARE(direct.errorMessage, QStringLiteral("Command exited with code 2"));
    QCOMPARE(direct.data.value(QStringLiteral("exit_code")).toInt(), 2);
    // The count pins the set of fields in a result. A field added to or dropped from the tool's
    // answer fails here, even when no other check names it.
    QCOMPARE(direct.data.keys().size(), 11);
}

// The two streams share 24576 characters. A cut stream keeps about two thirds of its share as its
// head and the rest as its tail: alone, 16384 and 8192. Of 30000 characters that leaves 30000 -
// 24576 = 5424 out, the run of "m" between the "h" and the "t".
void TestRivodeShellTools::compaction_data()
{
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<QString>("expectedOut");
    QTest::addColumn<QString>("expectedErr");
    const QString o30 = QString(16384, QLatin1Char('h')) + QString(5424, QLatin1Char('m')) + QString(8192, QLatin1Char('t'));
    QTest::newRow("30000 of stdout alone") << o30 << QString()
                                           << QString(16384, QLatin1Char('h')) + marker(5424) + QString(8192, QLatin1Char('t'))
                                           << QString();
    // 10000 + 15000 is 424 more than 24576. The shorter stream stays whole, and stderr gets what
    // it leaves, 24576 - 10000 = 14576: a head of 9717, two thirds rounded down, and a tail of
    // 4859. The 424 left out are the "m" in the middle.
    const QString e15 = QString(9717, QLatin1Char('h')) + QString(424, QLatin1Char('m')) + QString(4859, QLatin1Char('t'));
    QTest::newRow("10000 of stdout beside 15000 of stderr")
        << QString(10000, QLatin1Char('o')) << e15 << QString(10000, QLatin1Char('o'))
        << QString(9717, QLatin1Char('h')) + marker(424) + QString(4859, QLatin1Char('t'));
    // 20000 + 4576 is exactly 24576, the largest output that passes uncut. One character more
    // would bring in a marker, the flags and the hint.
    QTest::newRow("24576 in all stays whole") << QString(20000, QLatin1Char('o')) << QString(4576, QLatin1Char('e'))
                                              << QString(20000, QLatin1Char('o')) << QString(4576, QLatin1Char('e'));
    const QString pair = QStringLiteral("\U0001F600");
    // A surrogate pair across the head's end moves the cut before it.
    const QString straddling = QString(16383, QLatin1Char('h')) + pair + QString(13615, QLatin1Char('t'));
    QTest::newRow("emoji across the cut is kept whole")
        << straddling << QString()
        << QString(16383, QLatin1Char('h')) + marker(5425) + QString(8192, QLatin1Char('t')) << QString();
}

void TestRivodeShellTools::compaction()
{
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QString, expectedOut);
    QFETCH(QString, expectedErr);
    QJsonObject data{{QStringLiteral("stdout"), out},
                     {QStringLiteral("stderr"), err},
                     {QStringLiteral("output_file_path"), QStringLiteral("/x/log.txt")}};
    // Works on the object in place. The path given is of no file, so the cut has to be made from
    // the data alone.
    RivodeShell::compactShellOutputForModel(&data);
    QCOMPARE(data.value(QStringLiteral("stdout")).toString(), expectedOut);
    QCOMPARE(data.value(QStringLiteral("stderr")).toString(), expectedErr);
    // Whether the row is a cut is worked out from its own columns. The flags are read with toBool,
    // which gives false for a missing key as well, so an uncut result may leave them out; the hint
    // must really be absent then.
    const bool cut = out != expectedOut || err != expectedErr;
    QCOMPARE(data.value(QStringLiteral("stdout_truncated")).toBool(), cut);
    QCOMPARE(data.value(QStringLiteral("output_truncated")).toBool(), cut);
    QCOMPARE(data.contains(QStringLiteral("hint")), cut);
}

void TestRivodeShellTools::longOutputReachesTheModelCut()
{
    Rig rig;
    // The raw string's \\0 is \0 after JSON, which tr reads as the zero byte, so the zeros become
    // letters. That makes 30012 characters, of which 30012 - 24576 = 5436 are left out. The tail
    // of 8192 is then the last 8180 "a" and the 12 "z", which shows that it is taken from the very
    // end.
    const ToolResult r = rig.call(QStringLiteral("Shell"),
                                  obj(R"({"command":"head -c 30000 /dev/zero | tr '\\0' a; head -c 12 /dev/zero | tr '\\0' z"})"));
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(text(r, "stdout"), QString(16384, QLatin1Char('a')) + marker(5436)
                                    + QString(8180, QLatin1Char('a')) + QString(12, QLatin1Char('z')));
    QVERIFY(r.data.value(QStringLiteral("stdout_truncated")).toBool());
    QCOMPARE(text(r, "hint"), QStringLiteral("Stdout/stderr truncated for the model wire. Read/Grep output_file_path "
                                             "(plain text), not a JSON blob."));
    // The file keeps all of it.
    QVERIFY(readAll(text(r, "output_file_path")).contains(QByteArray(30000, 'a') + QByteArray(12, 'z')));
}

// Both of the model's cuts fall inside a character of two UTF-16 units:
// each keeps it whole, on one side, and the text around is the output's own.
void TestRivodeShellTools::wideCharactersAtTheModelCut()
{
    Rig rig;
    // A line is a, é, €, an emoji and a newline: 6 UTF-16 units, since the emoji takes two, and 11
    // bytes in UTF-8. Six thousand lines are 36000 units. The head's end at 16384 is 4 units into
    // a line, as is the tail's start at 36000 - 8192 = 27808, and both are the middle of the
    // emoji.
    const ToolResult r = rig.call(
        QStringLiteral("Shell"),
        obj(R"({"command":"i=0; while [ $i -lt 6000 ]; do printf 'a\\303\\251\\342\\202\\254\\360\\237\\230\\200\\n'; i=$((i+1)); done"})"));
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString all = QString::fromUtf8(QByteArray("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n").repeated(6000));
    const QString shown = text(r, "stdout");
    bool found = false;
    // Each cut may move by one unit, so four texts are compared, with the marker's count following
    // the two sizes. The round trip through UTF-8 below then settles it: half a pair does not
    // survive it, so a head of 16384 or a tail of 8192 would fail there.
    for (const qsizetype head : {16383, 16384}) {
        for (const qsizetype tail : {8191, 8192})
            found = found || shown == all.left(head) + marker(all.size() - head - tail) + all.right(tail);
    }
    QVERIFY2(found, qPrintable(shown.mid(16370, 30)));
    QCOMPARE(QString::fromUtf8(shown.toUtf8()), shown);
    QVERIFY(readAll(text(r, "output_file_path")).contains(all.toUtf8()));
}

// "carry" is the colour sequence that must follow the marker, "" for none. It starts with 0, a
// reset, and then names what is in force, so that the tail does not depend on what the head left
// set.
void TestRivodeShellTools::modelCutCarriesColours_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("carry");
    // seq 1 60000 writes 348,894 characters, past memory's head of 256 K;
    // seq 1 150000 writes 1,038,894, past memory's tail.
    QTest::newRow("red set in what the model's cut left out")
        << QStringLiteral("seq 1 4000; printf '\\033[31m'; seq 1 4000") << QStringLiteral("\x1b[0;31m");
    QTest::newRow("red set in what memory left out")
        << QStringLiteral("seq 1 60000; printf '\\033[1;31m'; seq 1 150000") << QStringLiteral("\x1b[0;1;31m");
    // Red is set and later undone by 39, the default foreground, both in the dropped part. The
    // colours have to be followed to the cut: carrying the last colour seen would paint the tail
    // red.
    QTest::newRow("red set and cleared in what memory left out")
        << QStringLiteral("seq 1 60000; printf '\\033[31m'; seq 1 1000; printf '\\033[39m'; seq 1 150000") << QString();
    // The head the model sees turns the blue background on, and the sequence that ends it is in
    // the part left out. The tail must therefore open with a bare reset, or it would show as blue.
    QTest::newRow("blue set in the head, cleared in what memory left out")
        << QStringLiteral("printf '\\033[44m'; seq 1 60000; printf '\\033[m'; seq 1 150000") << QStringLiteral("\x1b[0m");
    // Bold is still on when the tail begins and the shown head has already switched it on, so the
    // text reads right without a carried sequence.
    QTest::newRow("bold set in the head holds: nothing to carry")
        << QStringLiteral("printf '\\033[1m'; seq 1 200000") << QString();
}

// The model's cut begins its tail in the colours all the output before it
// left, as a terminal that drew the whole output does, also when memory had
// already dropped the part that set them.
void TestRivodeShellTools::modelCutCarriesColours()
{
    QFETCH(QString, command);
    QFETCH(QString, carry);
    Rig rig;
    QVERIFY(rig.ok);
    const ToolResult r = rig.call(QStringLiteral("Shell"), {{QStringLiteral("command"), command}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString out = text(r, "stdout");
    // The group takes a colour sequence only when it stands right after the marker's newline. It
    // is optional, so captured(1) is "" when the tail starts with plain text, and that is what the
    // rows with nothing to carry compare with.
    static const QRegularExpression cut(QStringLiteral("chars omitted; full log at output_file_path \u2014 Read/Grep that "
                                                       "plain-text file with offset/limit\\] \\.\\.\\.\\n(\x1b\\[[0-9;]*m)?"));
    const QRegularExpressionMatch m = cut.match(out);
    QVERIFY2(m.hasMatch(), qPrintable(out.left(200)));
    QCOMPARE(m.captured(1), carry);
}

namespace {
// The bytes `yes 'flood line' | head -c N` writes from `from` on.
QByteArray floodSlice(qint64 from, qint64 length)
{
    static const QByteArray line("flood line\n");
    QByteArray out;
    out.reserve(length);
    for (qint64 i = from; i < from + length; ++i)
        out.append(line.at(i % line.size()));
    return out;
}

// A failed seek gives an empty array, which then fails the comparison with the expected bytes,
// where reading on would have returned bytes from some other place.
QByteArray readAt(QFile &file, qint64 at, qint64 length)
{
    return file.seek(at) ? file.read(length) : QByteArray();
}
}

void TestRivodeShellTools::floodSpillsToTheOutputFile_data()
{
    QTest::addColumn<qint64>("cap"); // 0: the service's own
    QTest::addColumn<qint64>("floodBytes");
    QTest::newRow("100 MB flood ends in its marker line") << qint64(0) << qint64(100000000);
    QTest::newRow("flood past the cap stops there and says so") << qint64(4194304) << qint64(8000000);
    QTest::newRow("cap before memory fills marks the cut") << qint64(65536) << qint64(200000);
}

void TestRivodeShellTools::floodSpillsToTheOutputFile()
{
    QFETCH(qint64, cap);
    QFETCH(qint64, floodBytes);
    Rig rig;
    QVERIFY(rig.ok);
    rig.sessions.setOutputCap(cap);
    const QByteArray end("END-OF-FLOOD\n");
    const qint64 total = floodBytes + end.size();
    // What the log should hold: the whole output, or as much as the cap lets through. Every
    // expected size and slice below starts from this number. In the second row it is 4194304 of
    // 8000013, so the closing END-OF-FLOOD line is dropped.
    const qint64 kept = std::min(total, cap > 0 ? cap : ShellSessionService::kOutputCapBytes);
    const bool capped = kept < total;
    // The output seen as one stretch of bytes: the flood, then the closing line. For 100000000
    // bytes of flood the last 8192 start at 99991821, which takes 8179 bytes from the flood and
    // all 13 of the closing line. When the stretch ends inside the flood the second part is not
    // added.
    const auto slice = [&](qint64 from, qint64 length) {
        QByteArray out = floodSlice(from, std::max<qint64>(0, std::min(length, floodBytes - from)));
        if (from + length > floodBytes)
            out += end.left(from + length - std::max(from, floodBytes));
        return out;
    };
    const QJsonObject args{
        {QStringLiteral("command"),
         QStringLiteral("yes 'flood line' | head -c %1; echo END-OF-FLOOD").arg(floodBytes)},
        {QStringLiteral("block_until_ms"), 120000}};
    const ToolResult r = rig.call(QStringLiteral("Shell"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value(QStringLiteral("exit_code")).toInt(-1), 0);

    // The model gets the head and the tail, told how much lies between.
    const QString expected = QString::fromLatin1(slice(0, 16384)) + marker(int(kept - 24576))
        + QString::fromLatin1(slice(kept - 8192, 8192));
    QCOMPARE(text(r, "stdout"), expected);
    QCOMPARE(r.data.value(QStringLiteral("output_truncated")), QJsonValue(true));
    QCOMPARE(r.data.value(QStringLiteral("stdout_truncated")), QJsonValue(true));
    // Only a capped log makes the hint speak of the file stopping, because only then does reading
    // the file fail to give the model the rest.
    QCOMPARE(text(r, "hint").contains(QLatin1String("the output file stops there")), capped);
    // Memory holds the ends only, whatever the flood.
    const ShellSessionRecord record = rig.sessions.snapshot(text(r, "shell_id"));
    // The tail may reach twice its size, so the bound leaves room for that.
    QVERIFY(record.stdoutText.size()
            <= ShellSessionService::kCaptureHeadChars + 2 * ShellSessionService::kCaptureTailChars);
    qint64 toBus = 0;
    // What went out as terminal.output events is limited too. Without that, a flood of 100 MB
    // would also pass through the bus and its history, though memory and the log were kept in
    // bounds.
    for (const BusEvent &e : rig.bus.eventsAfter(0, EventBus::kHistoryLimit))
        toBus += e.type == QLatin1String("terminal.output")
            ? e.payload.value(QStringLiteral("chunk")).toString().size() : 0;
    QVERIFY2(toBus <= 2 * TerminalExecutor::kOutputCap, qPrintable(QString::number(toBus)));

    // The file has every byte up to the cap, then the cap's line, then the footer.
    QFile file(text(r, "output_file_path"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The mask takes in Qt's permission bits for the group and for others, and none of them may be
    // set: the log can hold whatever a command printed, so it is the owner's alone.
    QCOMPARE(file.permissions() & 0x0077, QFileDevice::Permissions());
    const QByteArray head = readAt(file, 0, 4096);
    // The header stands between two lines of "---". The opening one is at the very start with no
    // newline before it, so this search finds the closing one, and the body begins 5 bytes on,
    // after the newline, the dashes and their newline.
    const qsizetype headerEnd = head.indexOf("\n---\n");
    QVERIFY(headerEnd > 0);
    const qint64 bodyStart = headerEnd + 5;
    QVERIFY(!head.contains("running_for_ms"));
    QByteArray tailOfBody = slice(kept - 100, 100);
    if (capped) {
        // The cap can fall inside a line: 4194304 is 4 past a multiple of 11, so the kept part
        // ends in "floo". The notice then needs a newline before it to stand on a line of its own,
        // and none is added when the kept part already ends in one.
        if (!tailOfBody.endsWith('\n'))
            tailOfBody += '\n';
        tailOfBody += QByteArray("[output truncated: the command wrote more than %1 bytes; the rest was dropped]\n")
                          .replace("%1", QByteArray::number(kept));
    }
    // The footer is looked for in the last 400 bytes only, so the test does not have to read 100
    // MB. The last occurrence counts, and the text right before it must be the end of the body.
    const QByteArray footer("---\nexit_code: 0\nelapsed_ms: ");
    const QByteArray last = readAt(file, file.size() - 400, 400);
    const qsizetype footerAt = last.lastIndexOf(footer);
    QVERIFY2(footerAt > 0, last.constData());
    QVERIFY2(last.left(footerAt).endsWith(tailOfBody), last.constData());
    // The body's length, worked out from the footer's place in the file. Beyond the kept bytes
    // there may be just what the cap's notice added, tailOfBody without its first 100. Together
    // with the reads at the start and the middle this shows that the stretch memory dropped is in
    // the file.
    const qint64 bodyBytes = file.size() - 400 + footerAt - bodyStart;
    QCOMPARE(bodyBytes, kept + (tailOfBody.size() - 100));
    QCOMPARE(readAt(file, bodyStart, 4096), slice(0, 4096));
    QCOMPARE(readAt(file, bodyStart + kept / 2, 4096), slice(kept / 2, 4096));
    QCOMPARE(last.contains("END-OF-FLOOD"), !capped);
}

// Goes through the review of one command in order: blocked out of the user's sight, asked about
// when the model requests it, run on the user's answer. The file made.txt tells at each step
// whether the command ran, so the order of the steps matters.
void TestRivodeShellTools::hiddenBlockThenApprovedRetry()
{
    AppSettings settings;
    settings.setAgentPermissionMode(QStringLiteral("allow_all"));
    settings.setPreference(QStringLiteral("terminal_ai_checks"), true);
    Rig rig(&settings);
    const QString reason = QStringLiteral("Auto-review: shell command requires approval before running.");
    QJsonObject args{{QStringLiteral("command"), QStringLiteral("touch made.txt")}};
    const QString made = QDir(rig.root).filePath(QStringLiteral("made.txt"));

    const ToolResult hidden = rig.call(QStringLiteral("Shell"), args);
    QCOMPARE(hidden.errorCode, QStringLiteral("smart_mode_blocked"));
    QCOMPARE(hidden.status, 403);
    QVERIFY(hidden.data.value(QStringLiteral("hide_from_client")).toBool());
    QVERIFY(text(hidden, "result_for_model").startsWith(QStringLiteral("Rejected: ") + reason));
    QCOMPARE(text(hidden, "command"), QStringLiteral("touch made.txt"));

    // Approval never rides in the arguments.
    QJsonObject faked = args;
    // The arguments come from the model, so a flag in them that claims approval must change
    // nothing. Approval counts in the invoke options alone, where Rig::approved puts it.
    faked.insert(QStringLiteral("_host_user_approved"), true);
    QCOMPARE(rig.call(QStringLiteral("Shell"), faked).errorCode, QStringLiteral("smart_mode_blocked"));

    // The model's way to ask: the same command, the request flag and the reason of the block it
    // was given. This turns the hidden block into a question for the user, but still runs nothing.
    QJsonObject card = args;
    card.insert(QStringLiteral("request_smart_mode_approval"), true);
    card.insert(QStringLiteral("smart_mode_block_reason"), QStringLiteral("Rejected: ") + reason);
    const ToolResult asked = rig.call(QStringLiteral("Shell"), card);
    QCOMPARE(asked.errorCode, QStringLiteral("permission_requires_ask"));
    QCOMPARE(text(asked, "permission"), QStringLiteral("terminal.execute"));
    QCOMPARE(text(asked, "title"), QStringLiteral("Shell needs approval"));
    QVERIFY(!QFile::exists(made));

    const ToolResult ran = rig.approved(QStringLiteral("Shell"), card);
    QVERIFY2(ran.ok, qPrintable(ran.errorMessage));
    QVERIFY(QFile::exists(made));
    // The line begins with the command just approved and goes on to delete the file. It is
    // blocked, and the file that is still there proves that neither half ran.
    QCOMPARE(rig.call(QStringLiteral("Shell"), obj(R"({"command":"touch made.txt; rm made.txt"})")).errorCode,
             QStringLiteral("smart_mode_blocked"));
    QVERIFY(QFile::exists(made));
    // A session grant the user made covers the commands it names.
    PrefRuntime::grantSmartCommandSession(QStringLiteral("touch made.txt"));
    QVERIFY(rig.call(QStringLiteral("Shell"), obj(R"({"command":"touch made.txt other.txt"})")).ok);
    // A read-only command needs no review.
    QVERIFY(rig.call(QStringLiteral("Shell"), obj(R"({"command":"ls"})")).ok);
    // The policy's own refusal.
    settings.setShellExtraDenyPatterns({QStringLiteral("shred")});
    const ToolResult denied = rig.call(QStringLiteral("Shell"), obj(R"({"command":"shred made.txt"})"));
    QCOMPARE(denied.errorCode, QStringLiteral("smart_mode_blocked"));
    QCOMPARE(denied.errorMessage, QStringLiteral("Command matched a denied dangerous pattern."));
    settings.setShellExtraDenyPatterns({});
    settings.setPreference(QStringLiteral("terminal_ai_checks"), false);
    settings.setAgentPermissionMode(QStringLiteral("allow_safe"));
}

// "touch " is 6 characters, the name 113 and the space 1, which makes 120. Two commands with this
// head differ only after it, so an approval compared by its first 120 characters would take one
// for the other.
void TestRivodeShellTools::approvalRunsOneCommandOnly_data()
{
    // A file name that makes "touch <name> " exactly 120 characters long.
    const QString name = QStringLiteral("n").repeated(113);
    const QString head = QStringLiteral("touch ") + name + QLatin1Char(' ');
    QTest::addColumn<QString>("approvedCommand");
    QTest::addColumn<QString>("next");
    QTest::addColumn<QString>("nextMakes");
    QTest::newRow("the same command again") << QStringLiteral("touch a.txt") << QStringLiteral("touch a.txt")
                                            << QStringLiteral("a.txt");
    QTest::newRow("a longer command the approved one begins")
        << QStringLiteral("touch a.txt") << QStringLiteral("touch a.txt b.txt") << QStringLiteral("b.txt");
    QTest::newRow("another command sharing the first 120 characters")
        << head + QStringLiteral("a.txt") << head + QStringLiteral("b.txt") << QStringLiteral("b.txt");
    QTest::newRow("the 120 characters alone") << head + QStringLiteral("a.txt") << head.trimmed() << name;
}

// The user's answer runs the command it was asked about, once; it leaves no
// grant by which the model's next commands skip the review.
void TestRivodeShellTools::approvalRunsOneCommandOnly()
{
    QFETCH(QString, approvedCommand);
    QFETCH(QString, next);
    QFETCH(QString, nextMakes);
    AppSettings settings;
    settings.setAgentPermissionMode(QStringLiteral("allow_all"));
    settings.setPreference(QStringLiteral("terminal_ai_checks"), true);
    Rig rig(&settings);
    QVERIFY(rig.ok);
    const QJsonObject card{{QStringLiteral("request_smart_mode_approval"), true},
                           {QStringLiteral("smart_mode_block_reason"),
                            QStringLiteral("Rejected: Auto-review: shell command requires approval before running.")}};
    QJsonObject first = card;
    first.insert(QStringLiteral("command"), approvedCommand);
    QCOMPARE(rig.call(QStringLiteral("Shell"), first).errorCode, QStringLiteral("permission_requires_ask"));
    const ToolResult ran = rig.approved(QStringLiteral("Shell"), first);
    QVERIFY2(ran.ok, qPrintable(ran.errorMessage));
    QCOMPARE(ran.data.value(QStringLiteral("exit_code")).toInt(), 0);
    const QString made = QDir(rig.root).filePath(nextMakes);
    // The approved run may have made this very file, as in the first row, or not, as in those that
    // expect b.txt. Either way it must be gone now, or its absence after the second call would say
    // nothing about whether that call ran.
    QVERIFY(QFile::remove(made) || !QFile::exists(made));

    QJsonObject second = card;
    second.insert(QStringLiteral("command"), next);
    const ToolResult asked = rig.call(QStringLiteral("Shell"), second);
    // The second call carries the request flag too, so being asked again is the right outcome,
    // also for the identical command: the earlier answer was used up by the run it allowed.
    QCOMPARE(asked.errorCode, QStringLiteral("permission_requires_ask"));
    QCOMPARE(asked.status, 403);
    QCOMPARE(text(asked, "command"), next);
    QVERIFY(!QFile::exists(made));
    // Looks at the grants directly. The ask above could come from another rule while a grant had
    // quietly been stored for later commands.
    QVERIFY(!PrefRuntime::smartCommandAllowed(next));
    settings.setPreference(QStringLiteral("terminal_ai_checks"), false);
    settings.setAgentPermissionMode(QStringLiteral("allow_safe"));
}

// "asked" is the word the question must name, or "" when there is none; "unasked" then says how
// the call ends without one. With both words given, "all" is named although it comes second. Where
// the network is allowed, full_network has nothing to lift and the command simply runs.
void TestRivodeShellTools::permissionWordsFromTheModel_data()
{
    QTest::addColumn<QJsonValue>("permissions");
    QTest::addColumn<bool>("networkDenied");
    QTest::addColumn<QString>("asked"); // the word the ask names, "" when the call is not asked
    QTest::addColumn<QString>("unasked"); // "runs", or the error code of a call that neither asks nor runs
    const QString all = QStringLiteral("all");
    const QString network = QStringLiteral("full_network");
    QTest::newRow("full_network where the network is denied") << QJsonValue(QJsonArray{network}) << true << network
                                                              << "";
    QTest::newRow("all") << QJsonValue(QJsonArray{all}) << true << all << "";
    QTest::newRow("both") << QJsonValue(QJsonArray{network, all}) << true << all << "";
    QTest::newRow("all where the network is allowed") << QJsonValue(QJsonArray{all}) << false << all << "";
    QTest::newRow("full_network where the network is allowed lifts nothing")
        << QJsonValue(QJsonArray{network}) << false << "" << "runs";
    QTest::newRow("unknown word") << QJsonValue(QJsonArray{QStringLiteral("network")}) << true << ""
                                  << "invalid_enum";
    QTest::newRow("empty list keeps the denial") << QJsonValue(QJsonArray{}) << true << "" << "smart_mode_blocked";
}

// What the model asks for in required_permissions is lifted only by the
// user's answer: the network denial as much as the confinement and review.
void TestRivodeShellTools::permissionWordsFromTheModel()
{
    QFETCH(QJsonValue, permissions);
    QFETCH(bool, networkDenied);
    QFETCH(QString, asked);
    QFETCH(QString, unasked);
    AppSettings settings;
    settings.setShellDenyNetworkByDefault(networkDenied);
    Rig rig(&settings);
    // "ping" makes the line look like a network command; echo only prints it.
    const QJsonObject args{{QStringLiteral("command"), QStringLiteral("echo ping; pwd")},
                           {QStringLiteral("working_directory"), asked == QLatin1String("all") ? rig.outside.path()
                                                                                               : rig.root},
                           {QStringLiteral("required_permissions"), permissions}};
    const QString ran = QStringLiteral("ping\n") + args.value(QStringLiteral("working_directory")).toString()
        + QLatin1Char('\n');
    const ToolResult first = rig.call(QStringLiteral("Shell"), args);
    if (asked.isEmpty()) {
        if (unasked == QLatin1String("runs")) {
            QVERIFY2(first.ok, qPrintable(first.errorCode + QLatin1Char(' ') + first.errorMessage));
            QCOMPARE(text(first, "stdout"), ran);
        } else {
            QVERIFY(!first.ok);
            QCOMPARE(first.errorCode, unasked);
            // A call that waits on a command publishes this event, so a count of 0 shows that the
            // refusal came before anything was started.
            QCOMPARE(rig.eventsOf(QStringLiteral("agent.await_waiting")), 0);
        }
        return;
    }
    QVERIFY(!first.ok);
    QCOMPARE(first.status, 403);
    QCOMPARE(first.errorCode, QStringLiteral("permission_requires_ask"));
    QCOMPARE(text(first, "interaction"), QStringLiteral("smart_mode"));
    QCOMPARE(text(first, "command"), QStringLiteral("echo ping; pwd"));
    QVERIFY2(text(first, "smart_mode_block_reason").contains(QStringLiteral("\"%1\"").arg(asked)),
             qPrintable(text(first, "smart_mode_block_reason")));
    QCOMPARE(rig.eventsOf(QStringLiteral("agent.await_waiting")), 0);

    // An answer about another command does not lift it.
    ToolInvokeOptions other;
    other.userApproved = true;
    other.approvedPermissions = {QStringLiteral("terminal.execute")};
    // Everything else about this answer is right: the user said yes and the permission is the one
    // asked for. Just the command differs, so the refusal comes from the command's key.
    other.approvedCommand = QStringLiteral("ls");
    QCOMPARE(rig.registry.invoke(QStringLiteral("Shell"), args, other).errorCode,
             QStringLiteral("permission_requires_ask"));

    const ToolResult approved = rig.approved(QStringLiteral("Shell"), args);
    QVERIFY2(approved.ok, qPrintable(approved.errorCode + QLatin1Char(' ') + approved.errorMessage));
    QCOMPARE(text(approved, "stdout"), ran);
}

void TestRivodeShellTools::floodLogReachedByEveryReadTool_data()
{
    // "@" stands for the log's path, "#" for the number of its last body line.
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("Read by offset and limit")
        << "Read" << QByteArray(R"({"path":"@","offset":6,"limit":2,"include_line_numbers":false})") << "content"
        << "flood line\nflood line";
    // Counted from the end, line -5 is the last line of the output: the four after it are the
    // footer. The number is shown as it was asked for, padded to the width of other line numbers.
    QTest::newRow("Read from the end") << "Read" << QByteArray(R"({"path":"@","offset":-5,"limit":1})") << "content"
                                       << "    -5|fEND-OF-FLOOD";
    QTest::newRow("fs.read_range by line") << "fs.read_range"
                                           << QByteArray(R"({"path":"@","unit":"line","start":6,"end":6})")
                                           << "content" << "flood line";
    QTest::newRow("fs.read_range by byte") << "fs.read_range"
                                           << QByteArray(R"({"path":"@","unit":"byte","start":0,"end":4})")
                                           << "content" << "---\n";
    QTest::newRow("Grep the log") << "Grep" << QByteArray(R"({"pattern":"END-OF-FLOOD","path":"@"})")
                                  << "result_for_model"
                                  << "@\n  4:last_command: yes 'flood line' | head -c 100000000; echo END-OF-FLOOD\n"
                                     "  #:fEND-OF-FLOOD";
    // The anchored pattern matches whole flood lines only: 100000000 / 11 gives 9090909, with one
    // byte over. The header's quoted command and the joined last line don't count.
    QTest::newRow("Grep counts in the log") << "Grep"
                                            << QByteArray(R"({"pattern":"^flood line$","path":"@","output_mode":"count"})")
                                            << "result_for_model" << "@:9090909";
}

void TestRivodeShellTools::floodLogReachedByEveryReadTool()
{
    QFETCH(QString, tool);
    QFETCH(QByteArray, args);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    // One flood for every row: the log of a 100 MB command.
    static std::unique_ptr<Rig> rig;
    static QString log;
    constexpr qint64 flood = 100000000;
    if (!rig) {
        rig = std::make_unique<Rig>();
        QVERIFY(rig->ok);
        rig->registry.registerTool(std::make_unique<FsReadRangeTool>(&rig->workspace, nullptr));
        const ToolResult r = rig->call(
            QStringLiteral("Shell"),
            QJsonObject{{QStringLiteral("command"),
                         QStringLiteral("yes 'flood line' | head -c %1; echo END-OF-FLOOD").arg(flood)},
                        {QStringLiteral("block_until_ms"), 120000}},
            QStringLiteral("conv-flood"));
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        log = text(r, "output_file_path");
        // The log lies outside the workspace, so the reads below succeed because it is a log of
        // this conversation, not because its path is inside the root.
        QVERIFY(!log.startsWith(rig->root));
        QVERIFY(QFileInfo(log).size() > flood);
    }
    // Five header lines, the whole flood lines, then the one the flood's cut ends.
    const QString lastLine = QString::number(5 + flood / 11 + 1);
    // The log is its conversation's alone: a call for no conversation sees none.
    const QJsonObject call = QJsonDocument::fromJson(args.replace("@", log.toUtf8())).object();
    const ToolResult r = rig->call(tool, call, QStringLiteral("conv-flood"));
    QVERIFY2(r.ok, qPrintable(r.errorCode + QLatin1Char(' ') + r.errorMessage));
    const QString got = text(r, key.toUtf8().constData());
    QString want = expected;
    want.replace(QLatin1Char('@'), log).replace(QLatin1Char('#'), lastLine);
    QVERIFY2(got.contains(want), qPrintable(got.left(2000)));
}

// The other side of the test above: being able to read logs outside the workspace must not open
// other files there. Each read runs against the file itself and against a link in the logs' folder
// that leads to it.
void TestRivodeShellTools::readToolsStayOutOfOtherFiles_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<bool>("throughLink");
    const QByteArray read(R"({"path":"@"})");
    const QByteArray ranged(R"({"path":"@","offset":1,"limit":1})");
    const QByteArray range(R"({"path":"@","unit":"line","start":1,"end":1})");
    const QByteArray grep(R"({"pattern":"secret","path":"@"})");
    for (const bool link : {false, true}) {
        const char *where = link ? "through a link in the terminals folder" : "outside the workspace";
        QTest::addRow("Read whole, %s", where) << "Read" << read << link;
        QTest::addRow("Read ranged, %s", where) << "Read" << ranged << link;
        QTest::addRow("fs.read_range, %s", where) << "fs.read_range" << range << link;
        QTest::addRow("Grep, %s", where) << "Grep" << grep << link;
    }
}

void TestRivodeShellTools::readToolsStayOutOfOtherFiles()
{
    QFETCH(QString, tool);
    QFETCH(QByteArray, args);
    QFETCH(bool, throughLink);
    Rig rig;
    QVERIFY(rig.ok);
    rig.registry.registerTool(std::make_unique<FsReadRangeTool>(&rig.workspace, nullptr));
    const QString secret = QDir(rig.outside.path()).filePath(QStringLiteral("secret.txt"));
    writeFile(secret, "secret line\n");
    QString path = secret;
    if (throughLink) {
        // Named like a log, leading to another file.
        path = QDir(rig.sessions.terminalsFolder()).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces)
                                                              + QStringLiteral(".txt"));
        QVERIFY(QFile::link(secret, path));
    }
    const ToolResult r = rig.call(tool, QJsonDocument::fromJson(args.replace("@", path.toUtf8())).object());
    // The link is removed ahead of the checks, which return when they fail. The target stays, as
    // the rig's temporary folder takes it away.
    if (throughLink)
        QFile::remove(path);
    QVERIFY2(!r.ok, qPrintable(r.data.value(QStringLiteral("content")).toString()
                               + r.data.value(QStringLiteral("result_for_model")).toString()));
    // The whole answer is searched, not just the field a tool normally fills, so the file's text
    // can't slip out in a message or a match list either.
    QVERIFY(!QJsonDocument(r.data).toJson().contains("secret line"));
}

// Await has to shape a long output by the same rules as Shell, or a command started in the
// background would be a way around the model's limit.
void TestRivodeShellTools::awaitCutsAFloodAsShellDoes()
{
    Rig rig;
    QVERIFY(rig.ok);
    const ToolResult started = rig.call(
        QStringLiteral("Shell"),
        obj(R"({"command":"yes 'flood line' | head -c 30000000; echo END-OF-FLOOD","block_until_ms":0})"));
    QVERIFY2(started.ok, qPrintable(started.errorMessage));
    const ToolResult r = rig.call(QStringLiteral("Await"), QJsonObject{{QStringLiteral("shell_id"), text(started, "shell_id")},
                                                                       {QStringLiteral("block_until_ms"), 120000}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(text(r, "wake_reason"), QStringLiteral("exit"));
    const QString out = text(r, "stdout");
    QVERIFY2(out.size() <= RivodeShell::kModelOutputBudget + marker(30000000).size(), qPrintable(QString::number(out.size())));
    QVERIFY(out.startsWith(QStringLiteral("flood line\nflood line\n")));
    // 30000000 is 8 past a multiple of 11, so the flood breaks off after "flood li" and the
    // closing line follows directly.
    QVERIFY2(out.endsWith(QStringLiteral("flood liEND-OF-FLOOD\n")), qPrintable(out.right(100)));
    // The marker counts all that lies between the head and the tail.
    const QRegularExpressionMatch omitted =
        QRegularExpression(QStringLiteral("\\.\\.\\. \\[(\\d+) chars omitted")).match(out);
    QVERIFY(omitted.hasMatch());
    const int between = omitted.captured(1).toInt();
    // Takes the marker off the text and adds the characters it says are missing. That must give
    // the whole output, 30000000 and the 13 of the closing line. It holds for any split between
    // head and tail, so a colour or surrogate rule that moved a cut would not break it.
    QCOMPARE(out.size() - marker(between).size() + between, qsizetype(30000013));
    QCOMPARE(r.data.value(QStringLiteral("output_truncated")), QJsonValue(true));
    QVERIFY(text(r, "hint").contains(QLatin1String("output_file_path")));
    QVERIFY(readAll(text(r, "output_file_path")).contains("flood liEND-OF-FLOOD\n"));
}

// "complete" says whether the wait got what it was for, not whether the command has ended: the
// pattern row is complete while its command still sleeps. A timeout and a status check are not. An
// empty command means that Await gets no id and serves as a plain sleep.
void TestRivodeShellTools::awaitShell_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("await");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("complete");
    QTest::newRow("exit") << "sleep 0.3; echo done" << QByteArray(R"({"block_until_ms":20000})") << "exit" << true;
    QTest::newRow("pattern") << "echo ready; sleep 5" << QByteArray(R"({"pattern":"^rea.y$","block_until_ms":20000})")
                             << "pattern" << true;
    QTest::newRow("timeout") << "sleep 5" << QByteArray(R"({"block_until_ms":300})") << "timeout" << false;
    QTest::newRow("status at 0") << "sleep 5" << QByteArray(R"({"block_until_ms":0})") << "status" << false;
    QTest::newRow("below 0 is a status check") << "sleep 5" << QByteArray(R"({"block_until_ms":-20})") << "status"
                                               << false;
    QTest::newRow("sleep without an id") << "" << QByteArray(R"({"block_until_ms":200})") << "sleep_complete" << true;
    // "alias" is no argument of the tool. The test takes it out before the call and uses it to
    // choose the tool's name.
    QTest::newRow("alias AwaitShell") << "sleep 0.3; echo done" << QByteArray(R"({"block_until_ms":20000,"alias":true})")
                                      << "exit" << true;
}

void TestRivodeShellTools::awaitShell()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, await);
    QFETCH(QString, reason);
    QFETCH(bool, complete);
    Rig rig;
    QString id;
    if (!command.isEmpty()) {
        const ToolResult started = rig.call(QStringLiteral("Shell"), {{QStringLiteral("command"), command},
                                                                      {QStringLiteral("block_until_ms"), 0}});
        QVERIFY(started.ok);
        id = text(started, "shell_id");
    }
    QJsonObject args = QJsonDocument::fromJson(await).object();
    const bool alias = args.take(QStringLiteral("alias")).toBool();
    if (!id.isEmpty())
        args.insert(QStringLiteral("shell_id"), id);
    const ToolResult r = rig.call(alias ? QStringLiteral("AwaitShell") : QStringLiteral("Await"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(text(r, "wake_reason"), reason);
    QCOMPARE(r.data.value(QStringLiteral("complete")).toBool(), complete);
    QCOMPARE(text(r, "shell_id"), id);
    const QJsonObject waiting = rig.lastEvent(QStringLiteral("agent.await_waiting"));
    // Also for the alias: the event names the tool that does the waiting, so a listener needs to
    // know one name only. Without an id, the event's task_id reads as "".
    QCOMPARE(waiting.value(QStringLiteral("tool")).toString(), QStringLiteral("Await"));
    QCOMPARE(waiting.value(QStringLiteral("task_id")).toString(), id);
    if (reason == QLatin1String("exit")) {
        QCOMPARE(r.data.value(QStringLiteral("exit_code")).toInt(-1), 0);
        QCOMPARE(text(r, "stdout"), QStringLiteral("done\n"));
    }
    // The text that matched is returned, not the pattern. "^rea.y$" has to match one line of the
    // output, since the anchors stand for the ends of a line.
    if (reason == QLatin1String("pattern"))
        QCOMPARE(text(r, "regex_match"), QStringLiteral("ready"));
}

// "published" tells the two kinds of refusal apart. With no id and no time there is nothing to
// wait for and the call ends before it announces a wait; ids of blanks count as none. An unknown
// id is found out later, after the event has gone out.
void TestRivodeShellTools::awaitRefusals_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("published");
    QTest::newRow("no id and 0") << QByteArray(R"({"block_until_ms":0})") << 400 << "invalid_input" << 0;
    QTest::newRow("no id and below 0") << QByteArray(R"({"block_until_ms":-1})") << 400 << "invalid_input" << 0;
    QTest::newRow("blank ids and 0") << QByteArray(R"({"task_id":"  ","shell_id":" ","block_until_ms":0})") << 400
                                     << "invalid_input" << 0;
    QTest::newRow("unknown id") << QByteArray(R"({"shell_id":"nope","block_until_ms":0})") << 404 << "not_found" << 1;
}

void TestRivodeShellTools::awaitRefusals()
{
    QFETCH(QByteArray, args);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(int, published);
    Rig rig;
    const ToolResult r = rig.call(QStringLiteral("Await"), QJsonDocument::fromJson(args).object());
    QVERIFY(!r.ok);
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
    QCOMPARE(rig.eventsOf(QStringLiteral("agent.await_waiting")), published);
}

void TestRivodeShellTools::awaitAgentTask()
{
    Rig rig;
    QVERIFY(rig.ok);
    TaskCreateRequest request;
    request.type = QStringLiteral("agent");
    // An agent the conversation "c-1" started.
    const QString mine = QStringLiteral("c-1");
    request.input = obj(R"({"prompt":"work","parent_conversation_id":"c-1"})");
    const TaskCreateResult created = rig.tasks.createTask(request);
    QVERIFY2(created.ok, qPrintable(created.message));
    const QString id = created.task.id;
    // The task manager hands the task to the runner through the event loop or at once; the macro
    // runs the loop until the id appears. From then on the task stays running until the test calls
    // finish.
    QTRY_COMPARE(rig.runner.started, QStringList{id});

    const ToolResult regex = rig.call(QStringLiteral("Await"), {{QStringLiteral("task_id"), id},
                                                                {QStringLiteral("pattern"), QStringLiteral("x")},
                                                                {QStringLiteral("block_until_ms"), 0}},
                                      mine);
    // An agent's task has no stream of output lines to search, and a pattern is refused outright,
    // although the block time of 0 asks for no waiting.
    QCOMPARE(regex.errorCode, QStringLiteral("regex_unsupported"));
    // task_id wins over shell_id.
    const ToolResult status = rig.call(QStringLiteral("Await"), {{QStringLiteral("task_id"), id},
                                                                 {QStringLiteral("shell_id"), QStringLiteral("nope")},
                                                                 {QStringLiteral("block_until_ms"), 0}},
                                       mine);
    QVERIFY(status.ok);
    QCOMPARE(text(status, "wake_reason"), QStringLiteral("status"));
    QCOMPARE(text(status, "status"), QStringLiteral("running"));
    QVERIFY(status.data.value(QStringLiteral("still_running")).toBool());
    QCOMPARE(status.data.value(QStringLiteral("task")).toObject().value(QStringLiteral("id")).toString(), id);

    // Waited on from a pool thread while the task manager's own thread ends the task.
    const auto awaitOnPool = [&rig, id, mine](int wait) {
        return QtConcurrent::run([&rig, id, mine, wait] {
            return rig.call(QStringLiteral("Await"), {{QStringLiteral("task_id"), id},
                                                      {QStringLiteral("block_until_ms"), wait}},
                            mine);
        });
    };
    QFuture<ToolResult> timedOut = awaitOnPool(300);
    QTRY_VERIFY_WITH_TIMEOUT(timedOut.isFinished(), 10000);
    QCOMPARE(text(timedOut.result(), "wake_reason"), QStringLiteral("timeout"));
    // After a timeout the answer leaves the task's record out; the status check above and the
    // finished wait below carry it.
    QVERIFY(!timedOut.result().data.contains(QStringLiteral("task")));

    QElapsedTimer timer;
    timer.start();
    QFuture<ToolResult> waiting = awaitOnPool(30000);
    qint64 finishedAt = 0;
    // With the runner as its context the timer fires on the runner's thread, which is this one,
    // while QTRY_VERIFY runs the loop. The locals it captures by reference are still alive then,
    // because the test does not go on until the wait is over.
    QTimer::singleShot(400, &rig.runner, [&] {
        rig.runner.finish(id);
        finishedAt = timer.elapsed();
    });
    QTRY_VERIFY_WITH_TIMEOUT(waiting.isFinished(), 10000);
    const ToolResult done = waiting.result();
    QVERIFY(done.ok);
    QCOMPARE(text(done, "wake_reason"), QStringLiteral("exit"));
    QCOMPARE(text(done, "status"), QStringLiteral("completed"));
    QCOMPARE(done.data.value(QStringLiteral("task")).toObject().value(QStringLiteral("status")).toString(),
             QStringLiteral("completed"));
    QVERIFY(finishedAt > 0);
    // The wait was allowed 30 s. Returning within 2 s of the task's end shows that the end itself
    // woke it, where a wait that ran to its limit would have come back much later.
    QVERIFY2(timer.elapsed() - finishedAt < 2000, "the end of the task woke the wait");
}

void TestRivodeShellTools::writeStdin_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("echoed");
    QTest::addColumn<int>("bytes");
    // 14 characters but 18 bytes in UTF-8: é and ö take two each and the check mark three. A count
    // of characters in bytes_written would therefore be seen.
    const QString accented = QStringLiteral("h\u00e9llo w\u00f6rld \u2713\n");
    QTest::newRow("non-ASCII counts bytes") << QJsonObject{{QStringLiteral("chars"), accented}} << accented
                                            << int(accented.toUtf8().size());
    QTest::newRow("chars wins over input") << QJsonObject{{QStringLiteral("chars"), QStringLiteral("a\n")},
                                                          {QStringLiteral("input"), QStringLiteral("b\n")}}
                                           << "a\n" << 2;
    QTest::newRow("input when chars is empty") << QJsonObject{{QStringLiteral("chars"), QString()},
                                                              {QStringLiteral("input"), QStringLiteral("b\n")}}
                                               << "b\n" << 2;
}

void TestRivodeShellTools::writeStdin()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, echoed);
    QFETCH(int, bytes);
    Rig rig;
    // The command reads one line, prints it and ends. What comes back on stdout is thus just what
    // reached its input, and the newline in each row is what lets it end.
    const ToolResult started = rig.call(QStringLiteral("Shell"), obj(R"({"command":"read x; echo \"$x\"","block_until_ms":0})"));
    QVERIFY(started.ok);
    const QString id = text(started, "shell_id");
    QJsonObject call = args;
    // Blanks around the id are dropped, and the answer gives the bare id, which is what the
    // comparison below checks.
    call.insert(QStringLiteral("shell_id"), QStringLiteral("  ") + id + QStringLiteral(" "));
    const ToolResult written = rig.call(QStringLiteral("WriteShellStdin"), call);
    QVERIFY2(written.ok, qPrintable(written.errorMessage));
    QCOMPARE(text(written, "shell_id"), id);
    QCOMPARE(written.data.value(QStringLiteral("bytes_written")).toInt(), bytes);
    const ToolResult awaited = rig.call(QStringLiteral("Await"), {{QStringLiteral("shell_id"), id},
                                                                  {QStringLiteral("block_until_ms"), 20000}});
    QCOMPARE(text(awaited, "wake_reason"), QStringLiteral("exit"));
    QCOMPARE(text(awaited, "stdout"), echoed);

    // The session has ended; ids that name nothing.
    const ToolResult late = rig.call(QStringLiteral("WriteShellStdin"), call);
    QCOMPARE(late.errorCode, QStringLiteral("write_failed"));
    QCOMPARE(late.errorMessage, QStringLiteral("Shell session already completed"));
    const ToolResult unknown = rig.call(QStringLiteral("WriteShellStdin"), obj(R"({"shell_id":"nope","chars":"x"})"));
    QCOMPARE(unknown.errorMessage, QStringLiteral("Unknown shell_id"));
    const ToolResult blank = rig.call(QStringLiteral("WriteShellStdin"), obj(R"({"shell_id":"   ","chars":"x"})"));
    QCOMPARE(blank.status, 400);
    QCOMPARE(blank.errorMessage, QStringLiteral("shell_id is required"));
}

// A background session started by the run "run-1" of the conversation "c-1"
// (or by a run of no conversation): Await and WriteShellStdin from anywhere
// else answer as for an id no session ever had, and the session gets nothing.
void TestRivodeShellTools::shellIdsStayInTheirConversation_data()
{
    QTest::addColumn<QString>("startedIn");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("conversation");
    QTest::addColumn<QString>("task");
    QTest::addColumn<bool>("reached");
    // "@ID" is filled in by the test once the session exists. The pattern form looks for text the
    // command has already printed, so a call that got through would wake at once and give itself
    // away.
    const QByteArray status = R"({"shell_id":"@ID","block_until_ms":0})";
    const QByteArray asTask = R"({"task_id":"@ID","block_until_ms":0})";
    const QByteArray pattern = R"({"shell_id":"@ID","pattern":"waiting","block_until_ms":300})";
    const QByteArray write = R"({"shell_id":"@ID","chars":"stolen\n"})";
    QTest::newRow("Await from another conversation") << "c-1" << "Await" << status << "c-2" << "run-9" << false;
    QTest::newRow("Await by task_id from another conversation") << "c-1" << "Await" << asTask << "c-2" << "run-9"
                                                                << false;
    QTest::newRow("Await on a pattern from another conversation") << "c-1" << "Await" << pattern << "c-2" << "run-9"
                                                                  << false;
    // The run's id is right and the conversation missing. A session started in a conversation
    // belongs to the conversation, so knowing the run is not enough.
    QTest::newRow("Await from the same run outside its conversation") << "c-1" << "Await" << status << "" << "run-1"
                                                                      << false;
    QTest::newRow("Await from a call without a conversation") << "c-1" << "Await" << status << "" << "" << false;
    QTest::newRow("WriteShellStdin from another conversation") << "c-1" << "WriteShellStdin" << write << "c-2"
                                                               << "run-9" << false;
    QTest::newRow("WriteShellStdin from a call without a conversation") << "c-1" << "WriteShellStdin" << write << ""
                                                                        << "" << false;
    QTest::newRow("a conversation-less run's session: Await from another such run")
        << "" << "Await" << status << "" << "run-2" << false;
    QTest::newRow("a conversation-less run's session: WriteShellStdin from another such run")
        << "" << "WriteShellStdin" << write << "" << "run-2" << false;
    QTest::newRow("a conversation-less run's session: Await from a conversation")
        << "" << "Await" << status << "c-2" << "run-1" << false;
    // A later run of the same conversation may use the session: the run's id matters only for
    // sessions that were started without a conversation.
    QTest::newRow("own: Await from a later run of the conversation") << "c-1" << "Await" << status << "c-1" << "run-2"
                                                                     << true;
    QTest::newRow("own: WriteShellStdin from the conversation") << "c-1" << "WriteShellStdin" << write << "c-1"
                                                                << "run-1" << true;
    QTest::newRow("own: a conversation-less run's session from that run") << "" << "Await" << status << "" << "run-1"
                                                                          << true;
}

void TestRivodeShellTools::shellIdsStayInTheirConversation()
{
    QFETCH(QString, startedIn);
    QFETCH(QString, tool);
    QFETCH(QByteArray, args);
    QFETCH(QString, conversation);
    QFETCH(QString, task);
    QFETCH(bool, reached);
    Rig rig;
    QVERIFY(rig.ok);
    const QString owner = QStringLiteral("run-1");
    const ToolResult started = rig.scoped(
        QStringLiteral("Shell"), obj(R"({"command":"echo waiting; read x; echo \"got $x\"","block_until_ms":0})"),
        startedIn, owner);
    QVERIFY2(started.ok, qPrintable(started.errorMessage));
    const QString id = text(started, "shell_id");
    QVERIFY(!id.isEmpty());
    // Waits until the command has printed its line and is about to read. Otherwise the pattern row
    // could fail to find the text merely because it was too early, and would prove nothing.
    QTRY_VERIFY_WITH_TIMEOUT(rig.sessions.snapshot(id).stdoutText.contains(QLatin1String("waiting")), 20000);

    const auto ask = [&](const QString &value) {
        QByteArray filled = args;
        filled.replace("@ID", value.toUtf8());
        return rig.scoped(tool, QJsonDocument::fromJson(filled).object(), conversation, task);
    };
    const ToolResult r = ask(id);
    if (reached) {
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        QCOMPARE(text(r, "shell_id"), id);
    } else {
        // The same question with an id that names no session, asked from the same place. Status,
        // code, message and data must all be equal, so an answer does not even reveal that the
        // other conversation's session exists.
        const ToolResult unknown = ask(QStringLiteral("nope"));
        QVERIFY(!r.ok);
        QCOMPARE(r.status, unknown.status);
        QCOMPARE(r.errorCode, unknown.errorCode);
        QCOMPARE(r.errorMessage, unknown.errorMessage);
        QCOMPARE(r.data, unknown.data);
    }

    // Unless the row's own line ended it, the owner ends the session; only
    // the owner's line reached the command.
    const bool wroteFirst = reached && tool == QLatin1String("WriteShellStdin");
    if (!wroteFirst) {
        const ToolResult bye = rig.scoped(
            QStringLiteral("WriteShellStdin"),
            {{QStringLiteral("shell_id"), id}, {QStringLiteral("chars"), QStringLiteral("bye\n")}}, startedIn, owner);
        QVERIFY2(bye.ok, qPrintable(bye.errorMessage));
    }
    const ToolResult done = rig.scoped(QStringLiteral("Await"),
                                       {{QStringLiteral("shell_id"), id}, {QStringLiteral("block_until_ms"), 20000}},
                                       startedIn, owner);
    QCOMPARE(text(done, "wake_reason"), QStringLiteral("exit"));
    // The final output is the proof: the command prints the one line it read. In the refused write
    // rows it says "bye", so "stolen" did not reach it even though a refusal could have hidden a
    // write that went through.
    QCOMPARE(text(done, "stdout"), wroteFirst ? QStringLiteral("waiting\ngot stolen\n") : QStringLiteral("waiting\ngot bye\n"));
}

// An empty code or message in a row means that it is not compared. The content column is checked
// in every row: a refused call must leave the file as it was.
void TestRivodeShellTools::applyAgentDiff_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("diff as a list")
        << QByteArray(R"({"agent_id":"a1","diff":[{"path":"src/a.cpp","old_text":"int x = 1;","new_text":"int x = 2;"}]})")
        << 200 << "" << "" << QByteArray("int x = 2;\n");
    QTest::newRow("diff as an object holding patches")
        << QByteArray(R"({"agent_id":"a1","diff":{"summary":"s","patches":[{"path":"src/a.cpp","old_text":"int x = 1;","new_text":"int x = 3;"}]}})")
        << 200 << "" << "" << QByteArray("int x = 3;\n");
    QTest::newRow("patches themselves")
        << QByteArray(R"({"agent_id":"a1","patches":[{"path":"src/a.cpp","old_text":"int x = 1;","new_text":"int x = 4;"}]})")
        << 200 << "" << "" << QByteArray("int x = 4;\n");
    // The id is trimmed before it goes into the message, so "  a1 " is reported as 'a1'. With no
    // patches in the call there is nothing pending to apply for it.
    QTest::newRow("only the agent id") << QByteArray(R"({"agent_id":"  a1 "})") << 404 << "agent_diff_not_found"
                                       << "No pending file diff found for agent_id 'a1'." << QByteArray("int x = 1;\n");
    QTest::newRow("blank agent id") << QByteArray(R"({"agent_id":"   "})") << 400 << "invalid_input"
                                    << "agent_id is required" << QByteArray("int x = 1;\n");
    // The key "patches" decides by being there, even when its list is empty. The diff beside it
    // would have applied, so the unchanged file shows that it was not used.
    QTest::newRow("empty patches do not fall back to diff")
        << QByteArray(R"({"agent_id":"a1","patches":[],"diff":[{"path":"src/a.cpp","old_text":"int x = 1;","new_text":"int x = 5;"}]})")
        << 404 << "agent_diff_not_found" << "No pending file diff found for agent_id 'a1'." << QByteArray("int x = 1;\n");
    QTest::newRow("no agent id is refused by the schema") << QByteArray(R"({"diff":[]})") << 400 << "" << ""
                                                          << QByteArray("int x = 1;\n");
}

void TestRivodeShellTools::applyAgentDiff()
{
    QFETCH(QByteArray, args);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QByteArray, content);
    Rig rig;
    const QString file = QDir(rig.root).filePath(QStringLiteral("src/a.cpp"));
    writeFile(file, "int x = 1;\n");
    const ToolResult r = rig.call(QStringLiteral("ApplyAgentDiff"), QJsonDocument::fromJson(args).object());
    QCOMPARE(r.status, status);
    QCOMPARE(r.ok, status == 200);
    if (!code.isEmpty())
        QCOMPARE(r.errorCode, code);
    if (!message.isEmpty())
        QCOMPARE(r.errorMessage, message);
    QCOMPARE(readAll(file), content);
    if (r.ok) {
        QCOMPARE(r.data.value(QStringLiteral("patches_applied")).toInt(), 1);
        QCOMPARE(r.data.value(QStringLiteral("files_changed")).toArray().size(), 1);
        QCOMPARE(r.metadata.tool, QStringLiteral("ApplyAgentDiff"));
        // One event for the one file written, so whoever follows the workspace hears of the change
        // as of any other write.
        QCOMPARE(rig.eventsOf(QStringLiteral("workspace.file_written")), 1);
    }
}

// In plan mode a diff may touch markdown files only, and the paths have to be found in both shapes
// the arguments can take. A single other file blocks the call, also when a note comes before it.
void TestRivodeShellTools::agentDiffInPlanMode_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<bool>("declared"); // judged with the registry's effects too
    QTest::addColumn<bool>("blocked");
    QTest::newRow("list shape with a .cpp file")
        << QByteArray(R"({"agent_id":"a","diff":[{"path":"src/a.cpp","old_text":"a","new_text":"b"}]})") << false << true;
    QTest::newRow("object shape with a .cpp file")
        << QByteArray(R"({"agent_id":"a","diff":{"patches":[{"path":"src/a.cpp","old_text":"a","new_text":"b"}]}})")
        << false << true;
    QTest::newRow("list shape with a plan note")
        << QByteArray(R"({"agent_id":"a","diff":[{"path":"notes/plan.md","old_text":"a","new_text":"b"}]})") << true
        << false;
    QTest::newRow("a .cpp file behind a note")
        << QByteArray(R"({"agent_id":"a","diff":[{"path":"plan.md","old_text":"a","new_text":"b"},{"path":"a.cpp","old_text":"a","new_text":"b"}]})")
        << true << true;
}

void TestRivodeShellTools::agentDiffInPlanMode()
{
    QFETCH(QByteArray, args);
    QFETCH(bool, declared);
    QFETCH(bool, blocked);
    Rig rig;
    // Stands for the lookup of a tool's effects. Without "declared" it reports none, so those rows
    // show that the block comes from the paths in the arguments and not from the tool being known
    // to write files.
    const auto effectsOf = [&rig, declared](const QString &name) {
        return declared ? rig.registry.definition(name).effects : ToolEffects();
    };
    QString reason;
    // A static check on the name and the arguments. The tool itself is not run, so the files in
    // the rows need not exist.
    QCOMPARE(AgentEngine::toolBlockedByMode(QStringLiteral("plan"), QStringLiteral("ApplyAgentDiff"),
                                            QJsonDocument::fromJson(args).object(), &reason, effectsOf),
             blocked);
    if (blocked)
        QCOMPARE(reason, QStringLiteral("Plan mode may only edit markdown files. Switch to agent mode to edit code."));
}

// The tool can't answer by itself: it is refused with the code that makes the caller ask the user,
// and the data holds what is needed to show the question and to repeat the call, including the
// arguments.
void TestRivodeShellTools::askQuestion()
{
    Rig rig;
    const QJsonObject args = obj(R"({"questions":[{"id":"q","prompt":"Colour?","options":[{"id":"r","label":"Red"},{"id":"b","label":"Blue"}]}]})");
    const ToolResult first = rig.call(QStringLiteral("AskQuestion"), args);
    QVERIFY(!first.ok);
    QCOMPARE(first.status, 403);
    QCOMPARE(first.errorCode, QStringLiteral("permission_requires_ask"));
    QCOMPARE(first.errorMessage, QStringLiteral("User question requires an answer"));
    QCOMPARE(text(first, "permission"), QStringLiteral("agent.ask_question"));
    QCOMPARE(text(first, "interaction"), QStringLiteral("ask_question"));
    // The default tells an empty title from an absent one: a missing key would read as "missing"
    // and fail. The key has to be there with "".
    QCOMPARE(first.data.value(QStringLiteral("title")).toString(QStringLiteral("missing")), QString());
    QCOMPARE(first.data.value(QStringLiteral("questions")).toArray(), args.value(QStringLiteral("questions")).toArray());
    QCOMPARE(first.data.value(QStringLiteral("arguments")).toObject().value(QStringLiteral("questions")),
             args.value(QStringLiteral("questions")));
    const ToolResult second = rig.call(QStringLiteral("AskQuestion"), args);
    // The same arguments give the same data a second time, so nothing in it may depend on the
    // call, such as a fresh id or a time.
    QCOMPARE(second.data, first.data);
    // The catalogue's schema wants two options at least.
    const ToolResult one = rig.call(QStringLiteral("AskQuestion"),
                                    obj(R"({"questions":[{"id":"q","prompt":"?","options":[{"id":"r","label":"Red"}]}]})"));
    QCOMPARE(one.status, 400);
}

void TestRivodeShellTools::aliasesRunAsTheirTargets()
{
    Rig rig;
    // "PiBash" lists and runs as Shell; a deadline shorter than the block time ends the wait.
    QElapsedTimer timer;
    timer.start();
    ToolInvokeOptions options;
    // The call's own deadline is shorter than the block time asked for. The wait is cut to fit,
    // which the published time shows, and the call still ends as an ok result with the command
    // running on, not as a timeout.
    options.timeoutMs = 1500;
    const ToolResult r = rig.registry.invoke(QStringLiteral("PiBash"),
                                             obj(R"({"command":"sleep 20","block_until_ms":60000})"), options);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QVERIFY(r.data.value(QStringLiteral("background")).toBool());
    QVERIFY(timer.elapsed() < 8000);
    QVERIFY(rig.lastEvent(QStringLiteral("agent.await_waiting")).value(QStringLiteral("block_until_ms")).toInt() <= 1500);

    // Past its deadline, an alias ends before its target runs.
    ForwardingTool alias(&rig.registry, QStringLiteral("PiBash"), QStringLiteral("Shell"));
    ToolExecutionContext late;
    late.cancelToken = std::make_shared<CancellationToken>();
    late.deadlineMs = QDateTime::currentMSecsSinceEpoch() - 1;
    const int before = rig.eventsOf(QStringLiteral("agent.await_waiting"));
    const ToolResult expired = alias.execute(obj(R"({"command":"touch late.txt"})"), late);
    QCOMPARE(expired.status, 408);
    QCOMPARE(expired.errorCode, QStringLiteral("timed_out"));
    QCOMPARE(rig.eventsOf(QStringLiteral("agent.await_waiting")), before);
    QVERIFY(!QFile::exists(QDir(rig.root).filePath(QStringLiteral("late.txt"))));
}

VORLEX_TEST_MAIN(TestRivodeShellTools)
#include "tst_rivodeshelltools.moc"
