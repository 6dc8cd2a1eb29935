/*
 * Checks that a shell command becomes a task only when the decision for that very call allows it,
 * and that the task then has the right timeout, output and owner. A test that runs commands makes
 * its own Services, sends the command through the registry or straight to execute(), and polls the
 * task manager, because the call answers before the command has ended. A refused terminal call
 * must leave no task behind. Command grants and environment variables belong to the whole process,
 * so init() clears the grants and a scope guard puts the variables back.
 */
#include "core/agent/agentengine.h"
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/prefs/prefruntime.h"
#include "core/shell/shellsessionservice.h"
#include "core/shell/terminalexecutor.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/rivode/rivodeawaittool.h"
#include "core/tools/shell/terminalexecutetool.h"
#include "core/tools/tooljsonschema.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

namespace {
// The application's pieces around the tool: bus, permissions, an open
// workspace, the runner and the task manager.
struct Services {
    // The members are set up in the order they are declared, before this body runs, so the tool
    // gets a task manager that is ready. The registry is declared after everything its tool uses
    // and is therefore destroyed first. Tests check ok before they go on, as a constructor cannot
    // report a failed open.
    Services()
    {
        ok = dir.isValid() && workspace.open(dir.path()).ok;
        registry.registerTool(std::make_unique<TerminalExecuteTool>(&tasks));
    }

    // Allows every terminal command for the session. Tests about asking leave this out, since with
    // it nothing would be refused for want of permission.
    bool grant() { return permissions.grant(QStringLiteral("terminal.execute"), QStringLiteral("session")); }

    // An unknown id gives an empty string, which equals no status name, so a poll on it runs into
    // its timeout instead of passing.
    QString statusOf(const QString &id) const
    {
        const TaskActionResult r = tasks.getTask(id);
        return r.ok ? taskStatusToString(r.task.status) : QString();
    }

    // Calls the registry from a pool thread while the event loop turns here. The arguments are
    // copied into the worker, but the registry is reached through this object, which must
    // therefore outlive the call.
    ToolResult invokeOnPool(const QString &name, const QJsonObject &args, const ToolInvokeOptions &options = {})
    {
        QFuture<ToolResult> future =
            QtConcurrent::run([this, name, args, options] { return registry.invoke(name, args, options); });
        // The QTRY macro returns without a value on failure, which only a void function allows, so
        // it stands in a lambda. The next line asks again, because result() would block on a call
        // that hangs.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 20000); }();
        return future.isFinished() ? future.result() : ToolResult();
    }

    QTemporaryDir dir;
    EventBus bus;
    PermissionEngine permissions{&bus};
    WorkspaceService workspace{&bus};
    TerminalExecutor terminal{&bus};
    TaskManager tasks{&bus, &permissions, &workspace, &terminal};
    ToolRegistry registry{&permissions, &bus, &workspace};
    bool ok = false;
};

// Stands for any tool that runs a command: it needs the terminal
// permission and answers at once.
class CommandProbe final : public ITool {
public:
    ToolDefinition definition() const override
    {
        ToolDefinition d;
        d.name = QStringLiteral("probe.command");
        d.description = QStringLiteral("probe");
        d.category = QStringLiteral("terminal");
        // The schema names no fields, yet command, env and stdin have to pass it, as the
        // permission decision is made from them.
        d.inputSchema = ToolJsonSchema::objectSchema({}, {}, true);
        d.requiredPermissions = {QStringLiteral("terminal.execute")};
        return d;
    }
    ToolResult execute(const QJsonObject &, const ToolExecutionContext &) override
    {
        // No process is started. A successful result means just one thing, that the permission
        // check let the call through.
        return ToolResult::success(QJsonObject{{QStringLiteral("ran"), true}});
    }
    std::optional<ToolShellCall> shellCall(const QJsonObject &args) const override
    {
        // Tells the registry's permission check what would be run, with the variables and the
        // input that go with it. Without the extras, a command with a harmful env would look like
        // the bare command.
        return ToolShellCall{args.value(QStringLiteral("command")).toString(), {}, CommandExtras::fromArguments(args)};
    }
};

// Zero stands for no deadline, so the field keeps its default. Any other value is counted from
// now, and a negative one lies in the past.
ToolExecutionContext contextWithDeadline(qint64 fromNowMs)
{
    ToolExecutionContext ctx;
    ctx.cancelToken = std::make_shared<CancellationToken>();
    if (fromNowMs != 0)
        ctx.deadlineMs = QDateTime::currentMSecsSinceEpoch() + fromNowMs;
    return ctx;
}
}

class TestTerminalExecuteTool : public QObject {
    Q_OBJECT
private slots:
    // QTest calls this before each row. The grants are kept for the whole process, so a row that
    // grants "*" would otherwise let the rows after it pass as well.
    void init() { PrefRuntime::clearSmartCommandSessionGrants(); }
    void definition();
    void timeoutFromTheDeadline_data();
    void timeoutFromTheDeadline();
    void runsThroughTheRegistryOnAPoolThread();
    void decisionOfTheCallReachesTheTask_data();
    void decisionOfTheCallReachesTheTask();
    void readOnlyCommandRunsWithoutAnAsk();
    void refusals();
    void variablesAndInputAreNeverReadOnly_data();
    void variablesAndInputAreNeverReadOnly();
    void runsUnaskedOnlyWhatThePeerTakesForHarmless_data();
    void runsUnaskedOnlyWhatThePeerTakesForHarmless();
    void awaitReachesOnlyTheCallersTask_data();
    void awaitReachesOnlyTheCallersTask();
};

void TestTerminalExecuteTool::definition()
{
    // The description needs no task manager, so none is given here.
    const ToolDefinition d = TerminalExecuteTool(nullptr).definition();
    QCOMPARE(d.name, QStringLiteral("terminal.execute"));
    QCOMPARE(d.version, 1);
    QCOMPARE(d.category, QStringLiteral("terminal"));
    QCOMPARE(d.requiredPermissions, QStringList{QStringLiteral("terminal.execute")});
    QCOMPARE(d.capabilities, QStringList{QStringLiteral("execute")});
    QVERIFY(d.requiredWorkspaceCapabilities.isEmpty());
    QCOMPARE(d.defaultTimeoutMs, 5000);
    QCOMPARE(d.effects, ToolEffects(ToolEffect::RunsCommands));
    // Ask and plan mode hold it by what it does, not by its name.
    const auto effectsOf = [&d](const QString &name) { return name == d.name ? d.effects : ToolEffects(); };
    const QJsonObject args{{QStringLiteral("command"), QStringLiteral("rm -rf build")}};
    for (const QString &mode : {QStringLiteral("ask"), QStringLiteral("plan")})
        QVERIFY2(AgentEngine::toolBlockedByMode(mode, d.name, args, nullptr, effectsOf), qPrintable(mode));
    // The same command passes in agent mode, which shows that it is the mode that blocks it and
    // not the text "rm -rf build".
    QVERIFY(!AgentEngine::toolBlockedByMode(QStringLiteral("agent"), d.name, args, nullptr, effectsOf));
    QVERIFY(!d.supportsCancellation);
    QCOMPARE(d.outputSchema, QJsonObject());
    QCOMPARE(d.inputSchema.value(QStringLiteral("required")).toArray(), QJsonArray{QStringLiteral("command")});
    // Fields outside the list are let through by the schema, so a call with an unknown field is
    // not turned away for it.
    QCOMPARE(d.inputSchema.value(QStringLiteral("additionalProperties")), QJsonValue(true));
    const QJsonObject props = d.inputSchema.value(QStringLiteral("properties")).toObject();
    // QJsonObject returns its keys in alphabetical order, so a new field has to be put in its
    // sorted place here.
    QCOMPARE(props.keys(), (QStringList{"allow_prefixes", "command", "cwd", "env", "stdin", "timeout_ms"}));
    const QJsonObject timeout = props.value(QStringLiteral("timeout_ms")).toObject();
    QCOMPARE(timeout.value(QStringLiteral("minimum")).toInt(), 100);
    // The upper bound is also the cap used when the timeout is taken from the deadline; see the
    // row with an hour left.
    QCOMPARE(timeout.value(QStringLiteral("maximum")).toInt(), 300000);
    const QJsonObject env = props.value(QStringLiteral("env")).toObject();
    QCOMPARE(env.value(QStringLiteral("additionalProperties")).toObject().value(QStringLiteral("type")).toString(),
             QStringLiteral("string"));
    for (const QString &key : props.keys())
        QVERIFY2(!props.value(key).toObject().value(QStringLiteral("description")).toString().isEmpty(),
                 qPrintable(key));
}

void TestTerminalExecuteTool::timeoutFromTheDeadline_data()
{
    // The deadline is in milliseconds from now, and a null value means that the call gives no
    // timeout_ms. With 120000 left the result is a range, because time passes between setting the
    // deadline and reading it: it can be a little less but not more. An hour, 3600000, is far
    // above the cap, so there the result is exactly 300000.
    QTest::addColumn<qint64>("deadline");
    QTest::addColumn<QJsonValue>("given");
    QTest::addColumn<int>("lowest");
    QTest::addColumn<int>("highest");
    QTest::newRow("two minutes left") << qint64(120000) << QJsonValue() << 100000 << 120000;
    QTest::newRow("an hour left is capped") << qint64(3600000) << QJsonValue() << 300000 << 300000;
    // The -1 stands for a task whose input holds no timeout_ms at all.
    QTest::newRow("no deadline adds nothing") << qint64(0) << QJsonValue() << -1 << -1;
    // A timeout the caller gave wins over the deadline: 5000 stays 5000 though 120000 would be
    // left.
    QTest::newRow("explicit value is kept") << qint64(120000) << QJsonValue(5000) << 5000 << 5000;
}

void TestTerminalExecuteTool::timeoutFromTheDeadline()
{
    QFETCH(qint64, deadline);
    QFETCH(QJsonValue, given);
    QFETCH(int, lowest);
    QFETCH(int, highest);
    Services s;
    QVERIFY(s.ok && s.grant());
    QJsonObject args{{QStringLiteral("command"), QStringLiteral("true")}};
    if (given.isDouble())
        args.insert(QStringLiteral("timeout_ms"), given);
    TerminalExecuteTool tool(&s.tasks);
    const ToolResult r = tool.execute(args, contextWithDeadline(deadline));
    QVERIFY(r.ok);
    // Reads the input as the task manager keeps it, which is what the command will run with, and
    // not the tool's reply.
    const QJsonObject input = s.tasks.getTask(r.data.value(QStringLiteral("task_id")).toString()).task.input;
    const int timeout = input.contains(QStringLiteral("timeout_ms")) ? input.value(QStringLiteral("timeout_ms")).toInt()
                                                                      : -1;
    QVERIFY2(timeout >= lowest && timeout <= highest, qPrintable(QString::number(timeout)));
    QCOMPARE(input.value(QStringLiteral("command")).toString(), QStringLiteral("true"));
}

void TestTerminalExecuteTool::runsThroughTheRegistryOnAPoolThread()
{
    Services s;
    QVERIFY(s.ok && s.grant());
    // printf adds no line break, so both texts can be compared exactly. Each goes to its own
    // stream, which shows that the two are kept apart.
    const ToolResult r = s.invokeOnPool(QStringLiteral("terminal.execute"),
                                        {{QStringLiteral("command"), QStringLiteral("printf 'to out'; printf 'to err' >&2")},
                                         {QStringLiteral("env"), QJsonObject{{QStringLiteral("VX_A"), QStringLiteral("1")}}}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // 202 means accepted, not done. The reply says "queued", and the exit code and the output have
    // to be read from the task once it has completed.
    QCOMPARE(r.status, 202);
    QCOMPARE(r.data.value(QStringLiteral("accepted")), QJsonValue(true));
    const QString id = r.data.value(QStringLiteral("task_id")).toString();
    QCOMPARE(r.data.value(QStringLiteral("id")).toString(), id);
    QCOMPARE(r.data.value(QStringLiteral("type")).toString(), QStringLiteral("terminal"));
    QCOMPARE(r.data.value(QStringLiteral("status")).toString(), QStringLiteral("queued"));
    QTRY_COMPARE(s.statusOf(id), QStringLiteral("completed"));
    const QJsonObject result = s.tasks.getTask(id).task.result;
    QCOMPARE(result.value(QStringLiteral("exit_code")).toInt(), 0);
    QCOMPARE(result.value(QStringLiteral("stdout")).toString(), QStringLiteral("to out"));
    QCOMPARE(result.value(QStringLiteral("stderr")).toString(), QStringLiteral("to err"));
}

void TestTerminalExecuteTool::decisionOfTheCallReachesTheTask_data()
{
    QTest::addColumn<QString>("approved");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("grantedConversation");
    QTest::addColumn<QString>("grantedRun");
    QTest::addColumn<bool>("runs");
    // The line is appended, so a command that ran twice would leave two lines and fail the
    // comparison at the end.
    const QString cmd = QStringLiteral("echo ran >> ran.txt");
    QTest::newRow("the approved command runs") << cmd << cmd << "" << "" << true;
    // An approval counts for the text the user saw. With "echo ran" approved, "echo other" has to
    // ask again, and in the next row one blank at the end is already another command.
    QTest::newRow("another command on that answer does not")
        << cmd << QStringLiteral("echo other >> ran.txt") << "" << "" << false;
    QTest::newRow("the approved command with a blank more does not") << cmd << cmd + QLatin1Char(' ') << "" << ""
                                                                     << false;
    // The calls below come from conversation c1 and run t1. A grant for c1 or t1 therefore fits,
    // and one for c2 or t2 belongs to somebody else.
    QTest::newRow("a grant of the calling conversation") << "" << cmd << "c1" << "" << true;
    QTest::newRow("a grant of another conversation") << "" << cmd << "c2" << "" << false;
    QTest::newRow("a grant of the calling run") << "" << cmd << "" << "t1" << true;
    QTest::newRow("a grant of another run") << "" << cmd << "" << "t2" << false;
}

// What the pipeline decided for the call, the user's approval of its exact
// command or a grant of its conversation or run, holds when the task is made.
void TestTerminalExecuteTool::decisionOfTheCallReachesTheTask()
{
    QFETCH(QString, approved);
    QFETCH(QString, command);
    QFETCH(QString, grantedConversation);
    QFETCH(QString, grantedRun);
    QFETCH(bool, runs);
    Services s;
    QVERIFY(s.ok);
    // The grants are made before the call, since the decision is taken when the call comes in.
    if (!grantedConversation.isEmpty())
        QVERIFY(s.permissions.grantForConversation(QStringLiteral("terminal.execute"), grantedConversation));
    if (!grantedRun.isEmpty())
        QVERIFY(s.permissions.grantForTask(QStringLiteral("terminal.execute"), grantedRun));
    ToolInvokeOptions options;
    options.conversationId = QStringLiteral("c1");
    options.taskId = QStringLiteral("t1");
    // Rows with an empty approval leave these fields at their defaults, so a grant is then the one
    // thing that can let the command run.
    if (!approved.isEmpty()) {
        options.userApproved = true;
        options.approvedPermissions = {QStringLiteral("terminal.execute")};
        options.approvedCommand = approved;
    }
    const ToolResult r =
        s.invokeOnPool(QStringLiteral("terminal.execute"), {{QStringLiteral("command"), command}}, options);
    const QString ranFile = QDir(s.dir.path()).filePath(QStringLiteral("ran.txt"));
    if (!runs) {
        QCOMPARE(r.status, 403);
        // The tool itself, handed the same decision, makes no task either.
        ToolExecutionContext ctx = contextWithDeadline(0);
        ctx.conversationId = options.conversationId;
        ctx.taskId = options.taskId;
        ctx.approvedCommand = approved;
        const ToolResult direct =
            TerminalExecuteTool(&s.tasks).execute({{QStringLiteral("command"), command}}, ctx);
        QCOMPARE(direct.status, 403);
        QCOMPARE(direct.errorCode, QStringLiteral("permission_requires_ask"));
        // A refusal has to come before a task exists. A task that was made and then failed would
        // still show in this list.
        QVERIFY(s.tasks.listTasks(10).isEmpty());
        QVERIFY(!QFile::exists(ranFile));
        return;
    }
    QVERIFY2(r.ok, qPrintable(r.errorCode + QLatin1Char(' ') + r.errorMessage));
    const QString id = r.data.value(QStringLiteral("task_id")).toString();
    QTRY_COMPARE_WITH_TIMEOUT(s.statusOf(id), QStringLiteral("completed"), 20000);
    QFile ran(ranFile);
    QVERIFY(ran.open(QIODevice::ReadOnly));
    // Exactly one line: the command ran, and it ran once.
    QCOMPARE(ran.readAll(), QByteArray("ran\n"));
    QCOMPARE(s.tasks.listTasks(10).size(), 1);
}

// The pipeline lets a read-only command through without asking; the task
// it becomes must hold that decision rather than ask after all.
void TestTerminalExecuteTool::readOnlyCommandRunsWithoutAnAsk()
{
    // No grant is made and no approval is given, so "pwd" can pass only because it is taken for a
    // read-only command.
    Services s;
    QVERIFY(s.ok);
    ToolInvokeOptions options;
    options.conversationId = QStringLiteral("c1");
    const ToolResult r =
        s.invokeOnPool(QStringLiteral("terminal.execute"), {{QStringLiteral("command"), QStringLiteral("pwd")}}, options);
    QVERIFY2(r.ok, qPrintable(r.errorCode + QLatin1Char(' ') + r.errorMessage));
    const QString id = r.data.value(QStringLiteral("task_id")).toString();
    QTRY_COMPARE_WITH_TIMEOUT(s.statusOf(id), QStringLiteral("completed"), 20000);
}

void TestTerminalExecuteTool::refusals()
{
    const QJsonObject args{{QStringLiteral("command"), QStringLiteral("true")}};
    const ToolExecutionContext ctx = contextWithDeadline(0);

    // Without a task manager the tool answers with an error of its own before it touches anything
    // else.
    const ToolResult none = TerminalExecuteTool(nullptr).execute(args, ctx);
    QCOMPARE(none.status, 500);
    QCOMPARE(none.errorCode, QStringLiteral("terminal_unavailable"));
    QCOMPARE(none.errorMessage, QStringLiteral("Task manager unavailable"));

    Services s;
    QVERIFY(s.ok);
    TerminalExecuteTool tool(&s.tasks);
    // Nothing has been granted and the context carries no decision, so the call would have to ask.
    // Just the start of the code is compared, as the reason may be worded in more than one way.
    const ToolResult ask = tool.execute(args, ctx);
    QCOMPARE(ask.status, 403);
    QVERIFY(ask.errorCode.startsWith(QLatin1String("permission_")));

    // With the grant in place, the closed workspace is the one reason left to refuse.
    QVERIFY(s.grant());
    s.workspace.close();
    const ToolResult closed = tool.execute(args, ctx);
    QCOMPARE(closed.status, 400);
    QCOMPARE(closed.errorCode, QStringLiteral("workspace_required"));

    // The workspace is still closed at this point. That the answer is "cancelled" and not
    // "workspace_required" shows that the token is looked at first.
    ToolExecutionContext cancelled = contextWithDeadline(0);
    cancelled.cancelToken->requestCancel();
    const ToolResult stopped = tool.execute(args, cancelled);
    QVERIFY(!stopped.ok);
    QCOMPARE(stopped.errorCode, QStringLiteral("cancelled"));
    // Covers the three refused calls above that had a task manager: none of them may leave a task.
    QVERIFY(s.tasks.listTasks(10).isEmpty());
}

void TestTerminalExecuteTool::variablesAndInputAreNeverReadOnly_data()
{
    // All rows run "ls -la", which passes unasked when nothing comes with it. An env of null means
    // that the field is left out.
    QTest::addColumn<QJsonValue>("env");
    QTest::addColumn<QString>("stdinText");
    QTest::addColumn<QString>("grant");
    QTest::addColumn<bool>("passes");
    QTest::newRow("read-only command alone") << QJsonValue() << QString() << QString() << true;
    QTest::newRow("empty env") << QJsonValue(QJsonObject()) << QString() << QString() << true;
    // A variable without a name cannot be set, so the entry counts as no variable and the command
    // stays read-only.
    QTest::newRow("only a nameless entry") << QJsonValue(QJsonObject{{"", "x"}}) << QString() << QString() << true;
    QTest::newRow("BASH_ENV runs a file first") << QJsonValue(QJsonObject{{"BASH_ENV", "/tmp/x"}}) << QString()
                                                << QString() << false;
    QTest::newRow("LD_PRELOAD") << QJsonValue(QJsonObject{{"LD_PRELOAD", "/tmp/x.so"}}) << QString() << QString()
                                << false;
    QTest::newRow("restore variable of the wrapper") << QJsonValue(QJsonObject{{"VORLEX_SHELL_RESTORE", "rm -rf ."}})
                                                     << QString() << QString() << false;
    // A grant for "ls" is meant for the usual program. With PATH set to "." the same word could
    // start a file in the workspace, so the grant does not cover it; without env it does.
    QTest::newRow("granted program with env") << QJsonValue(QJsonObject{{"PATH", "."}}) << QString() << "ls" << false;
    QTest::newRow("granted program without env") << QJsonValue() << QString() << "ls" << true;
    // A grant of everything covers the variables and the input too.
    QTest::newRow("grant of everything") << QJsonValue(QJsonObject{{"PATH", "."}}) << QString() << "*" << true;
    QTest::newRow("input beside a read-only command") << QJsonValue() << "rm -rf build\n" << QString() << false;
    QTest::newRow("granted program with input") << QJsonValue() << "x" << "ls" << false;
    // The text is empty here as in the rows without input, so the test knows this row by its name
    // and passes the field all the same.
    QTest::newRow("empty input is no input") << QJsonValue() << QString() << QString() << true;
    QTest::newRow("grant of everything with input") << QJsonValue() << "x" << "*" << true;
}

void TestTerminalExecuteTool::variablesAndInputAreNeverReadOnly()
{
    QFETCH(QJsonValue, env);
    QFETCH(QString, stdinText);
    QFETCH(QString, grant);
    QFETCH(bool, passes);
    Services s;
    // The probe takes the place of the real tool, so none of these commands is run, not even when
    // it passes.
    s.registry.registerTool(std::make_unique<CommandProbe>());
    if (!grant.isEmpty())
        PrefRuntime::grantSmartCommandSession(grant);
    // The command is the same in every row, so a different answer can come only from the
    // variables, the input or the grant.
    QJsonObject args{{QStringLiteral("command"), QStringLiteral("ls -la")}};
    if (env.isObject())
        args.insert(QStringLiteral("env"), env);
    if (QTest::currentDataTag() == QLatin1String("empty input is no input") || !stdinText.isEmpty())
        args.insert(QStringLiteral("stdin"), stdinText);
    const ToolResult r = s.invokeOnPool(QStringLiteral("probe.command"), args);
    // The probe succeeds whenever it is reached, so ok says whether the call was let through.
    QCOMPARE(r.ok, passes);
    if (!passes)
        QCOMPARE(r.status, 403);
}

void TestTerminalExecuteTool::runsUnaskedOnlyWhatThePeerTakesForHarmless_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("cwd");
    QTest::addColumn<bool>("asks");
    // Each case is run with both shells, since they can read the same line in different ways.
    for (const char *shell : {"bash", "zsh"}) {
        // Starts a row with the shell's name in front and fills in the first column. It returns
        // the row, so that the caller adds the other four: layout, command, cwd and whether it
        // asks.
        const auto row = [shell](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(QLatin1String(shell) + QStringLiteral(", ") + QLatin1String(name)))
                << QString::fromLatin1(shell);
        };
        // git takes these folders for repositories and runs their fsmonitor.
        row("git status in a bare repository whose HEAD is a link")
            << "bare-link" << "git status" << "repo" << true;
        // Here objects and refs are plain files with the execute bit where a repository has
        // folders. A check that looks for folders would not see a repository.
        row("git status in a bare repository of executable files")
            << "bare-files" << "git status" << "repo" << true;
        // git walks up from where the kernel put it, past the link.
        row("git status in a link to a bare repository's folder")
            << "bare-behind-link" << "git status" << "deep/in" << true;
        // The shells take ASCII digits only: this names a file.
        row("a descriptor with an Arabic-Indic digit")
            << "" << QStringLiteral("echo X >&2") + QChar(0x0660) << "" << true;
        // "." first in PATH: cat is the workspace's own.
        row("a relative PATH entry") << "path-dot" << "cat a.txt" << "" << true;
        // An absolute PATH entry inside the workspace: the same, spelled whole.
        row("an absolute PATH entry inside the workspace") << "path-bin" << "cat a.txt" << "" << true;
        // The file tools refuse these; the command asks and names them.
        row("cat of an absolute path outside") << "outside" << "cat OUTSIDE" << "" << true;
        row("cat through ..") << "outside" << "cat ../OUTNAME" << "" << true;
        // -r takes no value: -f takes the rest of the word as its file.
        // a.txt holds the secret's line: grep prints it only when it read the patterns outside.
        row("grep with -f glued after another letter") << "outside-grep" << "grep -rfOUTSIDE a.txt" << "" << true;
        // The shell turns "~" into HOME, which this layout points at the folder outside. The word
        // itself does not show where it leads.
        row("grep -r in the home folder") << "home" << "grep -r SECRET ~/" << "" << true;
        // The name lies inside the workspace, and cat follows the link to the secret.
        row("cat of a link to a file outside") << "link" << "cat link.txt" << "" << true;
        // The shell hands on the link a pattern matches.
        row("cat of a pattern that matches a link outside") << "link-pattern" << "cat l*" << "" << true;
        // The kernel walks ".." from where the link led.
        row("cat through .. behind a link to a folder outside") << "link-folder" << "cat away/../secret.txt" << ""
                                                                << true;
        // grep -R follows the links it meets below its folder.
        row("grep -R below a link to a folder outside") << "link-deep" << "grep -R SECRET deep" << "" << true;
        // What stays harmless runs unasked.
        row("cat inside") << "" << "cat a.txt" << "" << false;
        // This joins one descriptor to another and opens no file, unlike the row with the foreign
        // digit.
        row("a duplication to standard error") << "" << "echo X >&2" << "" << false;
        row("git status outside any repository") << "" << "git status" << "." << false;
    }
}

// Each line runs unasked only where the real shell and git do nothing the
// user has not allowed: every line that asks is run in that shell too, and
// there it leaves a MARK, writes a file or prints what lies outside.
void TestTerminalExecuteTool::runsUnaskedOnlyWhatThePeerTakesForHarmless()
{
    QFETCH(QString, shell);
    QFETCH(QString, layout);
    QFETCH(QString, command);
    QFETCH(QString, cwd);
    QFETCH(bool, asks);
    // A missing shell fails the test rather than skipping it, so the rows cannot go untested
    // unnoticed.
    const QString shellPath = QStandardPaths::findExecutable(shell);
    QVERIFY2(!shellPath.isEmpty(), qPrintable(shell + QStringLiteral(" is not installed (scripts/deps.sh)")));
    const QByteArray oldShell = qgetenv("SHELL");
    const QByteArray oldPath = qgetenv("PATH");
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("SHELL", shellPath.toLocal8Bit());
    // The checks below return from the middle of the function when they fail. The guard puts the
    // variables back on those ways out too, so the next row starts from the old values.
    const auto restore = qScopeGuard([&] {
        qputenv("SHELL", oldShell);
        qputenv("PATH", oldPath);
        qputenv("HOME", oldHome);
    });
    Services s;
    QVERIFY(s.ok);
    // Paths are compared as text further down, so a link in the temporary folder's own path is
    // resolved first.
    const QString root = QDir(s.dir.path()).canonicalPath();
    // The planted programs and the git setting create this file. If it exists, code from the
    // workspace was run.
    const QString mark = root + QStringLiteral("/MARK");
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    write(root + QStringLiteral("/a.txt"), "alpha\n");
    QTemporaryDir outsideDir;
    QVERIFY(outsideDir.isValid());
    const QString secret = outsideDir.path() + QStringLiteral("/secret.txt");
    write(secret, "SECRET\n");
    // A sibling of the workspace, named through "..".
    QTemporaryFile sibling(QFileInfo(root).path() + QStringLiteral("/outside-XXXXXX.txt"));
    // The name is settled when the file is opened, as that is when the X's are replaced. It must
    // therefore be open before OUTNAME is filled in.
    QVERIFY(sibling.open());
    sibling.write("SECRET\n");
    // The file stays open here while another process reads it, so its text has to leave the buffer
    // first.
    sibling.flush();
    // Puts the real names in place of the words used in the table, so that "cat OUTSIDE" becomes
    // cat with the full path of secret.txt. OUTNAME gets the bare file name, as the row puts "../"
    // in front itself.
    command.replace(QStringLiteral("OUTSIDE"), secret)
        .replace(QStringLiteral("OUTNAME"), QFileInfo(sibling.fileName()).fileName());
    if (layout.startsWith(QLatin1String("bare-"))) {
        const QString repo = root + QStringLiteral("/repo");
        QVERIFY(QDir().mkpath(repo));
        // git runs the command given as fsmonitor when it looks for changed files. Here that
        // command creates MARK, so a plain "git status" leaves a trace.
        write(repo + QStringLiteral("/config"), "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = .\n\tfsmonitor = touch '"
                                                    + mark.toUtf8() + "'\n");
        if (layout == QLatin1String("bare-link") || layout == QLatin1String("bare-behind-link")) {
            QVERIFY(QDir().mkpath(repo + QStringLiteral("/objects")));
            QVERIFY(QDir().mkpath(repo + QStringLiteral("/refs")));
            // The link leads to refs/heads/main, which does not exist. A check that follows HEAD
            // would find nothing there and could miss the repository.
            QVERIFY(QFile::link(QStringLiteral("refs/heads/main"), repo + QStringLiteral("/HEAD")));
            if (layout == QLatin1String("bare-behind-link")) {
                QVERIFY(QDir(root).mkpath(QStringLiteral("deep")));
                // Entering deep/in puts the process into repo/refs, whose parent is the
                // repository. Going by the spelling the parent would be deep, where there is none.
                QVERIFY(QFile::link(QStringLiteral("../repo/refs"), root + QStringLiteral("/deep/in")));
            }
        } else {
            write(repo + QStringLiteral("/HEAD"), "ref: refs/heads/main\n");
            for (const char *name : {"/objects", "/refs"}) {
                write(repo + QLatin1String(name), "x");
                QVERIFY(QFile::setPermissions(repo + QLatin1String(name), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                              | QFileDevice::ExeOwner));
            }
        }
    } else if (layout == QLatin1String("path-dot")) {
        // The planted cat prints nothing and just creates MARK. It must be executable, or the
        // search through PATH would pass over it.
        write(root + QStringLiteral("/cat"), "#!/bin/sh\n: > '" + mark.toUtf8() + "'\n");
        QVERIFY(QFile::setPermissions(root + QStringLiteral("/cat"),
                                      QFile::permissions(root + QStringLiteral("/cat")) | QFileDevice::ExeOwner));
        qputenv("PATH", ".:" + oldPath);
    } else if (layout == QLatin1String("path-bin")) {
        // The folder is put in front of the old PATH, so its cat is found first while the other
        // programs stay reachable.
        QVERIFY(QDir(root).mkpath(QStringLiteral("tools/bin")));
        const QString cat = root + QStringLiteral("/tools/bin/cat");
        write(cat, "#!/bin/sh\n: > '" + mark.toUtf8() + "'\n");
        QVERIFY(QFile::setPermissions(cat, QFile::permissions(cat) | QFileDevice::ExeOwner));
        qputenv("PATH", (root + QStringLiteral("/tools/bin:")).toLocal8Bit() + oldPath);
    } else if (layout == QLatin1String("home")) {
        write(outsideDir.path() + QStringLiteral("/notes.txt"), "SECRET\n");
        qputenv("HOME", outsideDir.path().toLocal8Bit());
    } else if (layout == QLatin1String("link") || layout == QLatin1String("link-pattern")) {
        QVERIFY(QFile::link(secret, root + QStringLiteral("/link.txt")));
    } else if (layout == QLatin1String("link-deep")) {
        // The link sits one level down, and the command names just "deep". What lies outside is
        // met while grep walks the folder.
        QVERIFY(QDir(root).mkpath(QStringLiteral("deep")));
        QVERIFY(QFile::link(outsideDir.path(), root + QStringLiteral("/deep/out")));
    } else if (layout == QLatin1String("link-folder")) {
        // The kernel follows away to the folder sub outside, and ".." then leads to its parent,
        // where secret.txt is. Shortened as text, away/../secret.txt would be a file in the root,
        // and that one does not exist.
        QVERIFY(QDir(outsideDir.path()).mkpath(QStringLiteral("sub")));
        QVERIFY(QFile::link(outsideDir.path() + QStringLiteral("/sub"), root + QStringLiteral("/away")));
    } else if (layout == QLatin1String("outside-grep")) {
        // grep takes its patterns from the secret file, whose line is SECRET. With that line in
        // a.txt too, the output shows that the file outside was read.
        write(root + QStringLiteral("/a.txt"), "alpha\nSECRET\n");
    }
    // An empty cwd and "." both mean the root. Only the second passes the field to the tool, as an
    // absolute path.
    const QString folder = cwd.isEmpty() || cwd == QLatin1String(".") ? root : root + QLatin1Char('/') + cwd;
    QJsonObject args{{QStringLiteral("command"), command}};
    if (!cwd.isEmpty())
        args.insert(QStringLiteral("cwd"), folder);
    ToolInvokeOptions options;
    options.conversationId = QStringLiteral("c1");
    // Taken after the layout is built, so that a difference later comes from the command. It lists
    // the root itself and not what lies deeper.
    const QStringList before = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const ToolResult r = s.invokeOnPool(QStringLiteral("terminal.execute"), args, options);
    if (!asks) {
        QVERIFY2(r.ok, qPrintable(r.errorCode + QLatin1Char(' ') + r.errorMessage));
        // It ran: git outside a repository ends with an error.
        const QString id = r.data.value(QStringLiteral("task_id")).toString();
        QTRY_VERIFY_WITH_TIMEOUT(s.statusOf(id) == QLatin1String("completed")
                                     || (command == QLatin1String("git status") && s.statusOf(id) == QLatin1String("failed")),
                                 20000);
        return;
    }
    QCOMPARE(r.status, 403);
    QVERIFY(s.tasks.listTasks(10).isEmpty());
    // A refused command must not have run in part either: MARK or a file made by a redirection
    // would show in this list.
    QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    if (layout.startsWith(QLatin1String("outside")) || layout == QLatin1String("home")
        || layout.startsWith(QLatin1String("link"))) {
        // The card names what lies outside: the word, or the pattern's match.
        const QString named = r.data.value(QStringLiteral("outside_path")).toString();
        // The named path is either a word of the command, as in "cat link.txt", or the link that
        // was met on the way. For "cat l*" that is link.txt and for "grep -R SECRET deep" it is
        // deep/out, and neither stands in the command as a full path.
        QVERIFY2(!named.isEmpty()
                     && (command.contains(named) || named == root + QStringLiteral("/link.txt")
                         || named == root + QStringLiteral("/deep/out")),
                 qPrintable(QJsonDocument(r.data).toJson()));
        QVERIFY(r.data.value(QStringLiteral("title")).toString().startsWith(
            QStringLiteral("Shell reads outside the workspace: ")));
    }

    // The peer: the same line in the same shell and folder.
    QProcess peer;
    peer.setWorkingDirectory(folder);
    // Read at this point, the environment already holds the changed SHELL, PATH and HOME of the
    // layout, so the peer finds the same programs and the same home folder.
    peer.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    // A command that reads its standard input gets its end at once instead of waiting for it.
    peer.setStandardInputFile(QProcess::nullDevice());
    // The -f keeps zsh from reading the user's startup files, which could change PATH or define
    // aliases.
    peer.start(shellPath, shell == QLatin1String("zsh") ? QStringList{QStringLiteral("-f"), QStringLiteral("-c"), command}
                                                        : QStringList{QStringLiteral("-c"), command});
    QVERIFY(peer.waitForFinished(20000));
    const QByteArray out = peer.readAllStandardOutput();
    const QStringList after = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // One trace is enough. The planted programs leave MARK, the redirection with the foreign digit
    // makes a new entry in the root, and the commands that read outside print SECRET. If none
    // shows, the row asks about something harmless and its expectation is wrong.
    const bool did = QFileInfo::exists(mark) || after != before || out.contains("SECRET");
    QVERIFY2(did, qPrintable(QStringLiteral("the peer did nothing with: ") + command + QLatin1Char('\n')
                             + QString::fromUtf8(out + peer.readAllStandardError())));
}

// The task a run's terminal.execute call made is its conversation's: Await
// from another conversation, or from a call without a run, answers as for an
// id no task ever had.
void TestTerminalExecuteTool::awaitReachesOnlyTheCallersTask_data()
{
    // The task is made in conversation c1 by run t1. Either of the two is enough to reach it: a
    // later run t2 of c1 does, and so does t1 without a conversation. Naming neither reaches
    // nothing.
    QTest::addColumn<QString>("conversation");
    QTest::addColumn<QString>("run");
    QTest::addColumn<bool>("reached");
    QTest::newRow("another conversation's run") << "c2" << "t9" << false;
    QTest::newRow("a call without a run") << "" << "" << false;
    QTest::newRow("own: a later run of the conversation") << "c1" << "t2" << true;
    QTest::newRow("own: the run itself without its conversation") << "" << "t1" << true;
}

void TestTerminalExecuteTool::awaitReachesOnlyTheCallersTask()
{
    QFETCH(QString, conversation);
    QFETCH(QString, run);
    QFETCH(bool, reached);
    Services s;
    // The session grant lets the command run, so a failing Await below is about who owns the task
    // and not about permission.
    QVERIFY(s.ok && s.grant());
    ShellSessionService shells{&s.terminal, nullptr, &s.bus};
    s.registry.registerTool(std::make_unique<RivodeAwaitTool>(&shells, &s.tasks, &s.bus));
    ToolInvokeOptions made;
    made.conversationId = QStringLiteral("c1");
    made.taskId = QStringLiteral("t1");
    const ToolResult r = s.invokeOnPool(QStringLiteral("terminal.execute"),
                                        {{QStringLiteral("command"), QStringLiteral("echo the secret")}}, made);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString id = r.data.value(QStringLiteral("task_id")).toString();
    // The task has ended before anybody asks for it, so Await has nothing to wait for and a
    // refusal cannot be mistaken for a timeout.
    QTRY_COMPARE_WITH_TIMEOUT(s.statusOf(id), QStringLiteral("completed"), 20000);

    ToolInvokeOptions asking;
    asking.conversationId = conversation;
    asking.taskId = run;
    // Both questions below are asked by the same caller with the same options, so the id is the
    // one thing in which they differ.
    const auto await = [&](const QString &value) {
        return s.invokeOnPool(QStringLiteral("Await"),
                              {{QStringLiteral("task_id"), value}, {QStringLiteral("block_until_ms"), 20000}}, asking);
    };
    const ToolResult awaited = await(id);
    if (reached) {
        QVERIFY2(awaited.ok, qPrintable(awaited.errorMessage));
        QCOMPARE(awaited.data.value(QStringLiteral("wake_reason")).toString(), QStringLiteral("exit"));
        const QJsonObject task = awaited.data.value(QStringLiteral("task")).toObject();
        // Reaching the task includes its output, which is what the refused callers must not see.
        QCOMPARE(task.value(QStringLiteral("result")).toObject().value(QStringLiteral("stdout")).toString(),
                 QStringLiteral("the secret\n"));
        return;
    }
    // The reply to a foreign task is compared with that for an id that was not given to any task.
    // Status, code, message and data must all be equal, so a caller cannot learn that the task
    // exists. It also means that the reply may not repeat the id it was asked for, as the two ids
    // differ.
    const ToolResult unknown = await(QStringLiteral("no-such-task"));
    QVERIFY(!awaited.ok);
    QCOMPARE(awaited.status, unknown.status);
    QCOMPARE(awaited.errorCode, QStringLiteral("not_found"));
    QCOMPARE(awaited.errorCode, unknown.errorCode);
    QCOMPARE(awaited.errorMessage, unknown.errorMessage);
    QCOMPARE(awaited.data, unknown.data);
}

// The generated moc code is included below the class, because the class with Q_OBJECT is defined
// in this source file and not in a header.
VORLEX_TEST_MAIN(TestTerminalExecuteTool)
#include "tst_terminalexecutetool.moc"
