// The permission gate of the shell tools through the registry, with the
// permission engine at its defaults, on real bash, zsh and dash: a call is
// judged by what its tool runs (not by a field the tool ignores), in the
// folder it runs in, grants cover what the card named, and a read-only run
// never meets the state an earlier command left in the session.
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/prefs/commandcoverage.h"
#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"
#include "core/shell/shellsessionservice.h"
#include "core/shell/terminalexecutor.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/runtimeoutput.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Builds a workspace with the shell tools behind a real registry, invokes them with and without a
// user's approval, and checks both the answer and the disk. A typical test picks a shell, creates
// a Rig, makes a plain call that must be refused, then repeats it with the key from the refusal.
// Commands that must not run unasked mostly try to leave a file named MARK, whose absence proves
// nothing ran and whose presence after approval proves the command would have worked. The shared
// conversation id ties a test's calls to one shell session. Grants and the SHELL variable belong
// to the process, so both are reset around the tests.
const QString kConversation = QStringLiteral("conv-gate");

// Holds the services in an order that matters: each takes pointers to members declared above it,
// so they are built after what they use and destroyed before it. The constructor reports failure
// through ok, which a test checks before anything else. The settings are borrowed and have to
// outlive the Rig.
struct Rig {
    explicit Rig(AppSettings *settings = nullptr)
    {
        ok = dir.isValid() && other.isValid() && workspace.open(dir.path()).ok;
        RivodeToolDeps deps;
        deps.workspaceService = &workspace;
        deps.eventBus = &bus;
        deps.shellSessions = &sessions;
        deps.taskManager = &tasks;
        deps.permissionEngine = &permissions;
        deps.toolRegistry = &registry;
        deps.settings = settings;
        registerRivodeTools(&registry, deps);
        // Read back from the opened workspace, not from the temporary folder, so the paths a test
        // builds start with the root the tools work from.
        root = workspace.root();
    }

    // Sets no approval, so a command that needs one comes back as a refusal in the result instead
    // of waiting for an answer.
    ToolResult call(const QString &tool, const QJsonObject &args)
    {
        ToolInvokeOptions options;
        options.conversationId = kConversation;
        return registry.invoke(tool, args, options);
    }

    // As the engine retries a call the user approved: keyed as the refusal keyed it.
    ToolResult approved(const QString &tool, const QJsonObject &args, const QString &key)
    {
        ToolInvokeOptions options;
        options.conversationId = kConversation;
        options.userApproved = true;
        options.approvedPermissions = {QStringLiteral("terminal.execute")};
        // Has to match what the gate computes for this call. Tests pass the plain command when no
        // folder is named, the approval_key of a refusal when one is, and an empty string for
        // WriteShellStdin, which has no command.
        options.approvedCommand = key;
        return registry.invoke(tool, args, options);
    }

    QString path(const QString &name) const { return QDir(root).filePath(name); }

    // Takes a path relative to the workspace root. A failed open marks the test as failed but
    // returns from this helper alone, so the calling test goes on to its next line.
    void write(const QString &name, const QByteArray &bytes, bool executable = false) const
    {
        QFile file(path(name));
        // QFile does not create folders, so names such as "a/run.sh" need their parent made first.
        QDir().mkpath(QFileInfo(file).path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        // Adds the owner's execute bit to the permissions the file already has, so it stays
        // readable and writable.
        if (executable)
            file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    }

    QTemporaryDir dir;
    QTemporaryDir other;
    EventBus bus;
    PermissionEngine permissions{&bus};
    WorkspaceService workspace{&bus};
    TerminalExecutor terminal{&bus};
    ShellSessionService sessions{&terminal, nullptr, &bus};
    TaskManager tasks{&bus, &permissions, &workspace, &terminal};
    ToolRegistry registry{&permissions, &bus, &workspace};
    QString root;
    bool ok = false;
};

// Narrower than a failed call: a command that ran and exited with an error, or a folder outside
// the workspace, does not count as a refusal. Tests rely on this to tell "was not allowed" from
// "ran and failed".
bool refused(const ToolResult &r)
{
    return !r.ok && r.status == 403
        && (r.errorCode == QLatin1String("permission_requires_ask") || r.errorCode == QLatin1String("smart_mode_blocked"));
}

// A missing key reads as an empty string, the same as a key that holds one.
QString text(const ToolResult &r, const char *key)
{
    return r.data.value(QLatin1String(key)).toString();
}

// Hands over one shell name per call. The callers put that name into the row's title, which keeps
// the titles of the three shells apart.
void addShellRows(const std::function<void(const QString &shell)> &rows)
{
    for (const char *shell : {"bash", "zsh", "dash"})
        rows(QString::fromLatin1(shell));
}

// Runs each row in the shell it names, as SHELL tells the workbench.
class ShellChoice {
public:
    // Create it before the Rig, as the tests do, so that SHELL is set while the services are built
    // and until they are gone. Check found() next: for a shell that is not installed the path is
    // empty, and so is SHELL.
    explicit ShellChoice(const QString &name)
        : m_old(qgetenv("SHELL"))
    {
        m_path = QStandardPaths::findExecutable(name);
        qputenv("SHELL", m_path.toLocal8Bit());
    }
    // Runs also when a QVERIFY leaves the test early, so a failed row does not pass its shell on
    // to the next.
    ~ShellChoice() { qputenv("SHELL", m_old); }
    [[nodiscard]] bool found() const { return !m_path.isEmpty(); }

private:
    QByteArray m_old;
    QString m_path;
};

} // namespace

// Qt Test calls init and cleanup around each data row, not once per function. The shell is a
// column in the tables except for sharedOutputReadersAsk, which runs in bash.
class TestRivodeShellGate final : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void ignoredCommandNeverPasses_data();
    void ignoredCommandNeverPasses();
    void approvalIsKeyedOnTheFolder_data();
    void approvalIsKeyedOnTheFolder();
    void readOnlyRunsWithoutSourcedState_data();
    void readOnlyRunsWithoutSourcedState();
    void grantsCoverWhatTheCardNamed_data();
    void grantsCoverWhatTheCardNamed();
    void repositoryConfigNeverRunsUnasked_data();
    void repositoryConfigNeverRunsUnasked();
    void networkReadersAsk_data();
    void networkReadersAsk();
    void sharedOutputReadersAsk_data();
    void sharedOutputReadersAsk();
};

// The grants are static and would outlive a Rig: without this, "touch" granted in one row could
// let a later row's command through.
void TestRivodeShellGate::init()
{
    PrefRuntime::clearSmartCommandSessionGrants();
}

// Called after a failed row too, so what grantsCoverWhatTheCardNamed granted does not stay behind.
void TestRivodeShellGate::cleanup()
{
    PrefRuntime::clearSmartCommandSessionGrants();
}

void TestRivodeShellGate::ignoredCommandNeverPasses_data()
{
    QTest::addColumn<QString>("shell");
    // The input ends in a newline because the started shell reads one whole line. The extra fields
    // vary from row to row; judged by "ls" or "cat a.txt" alone, the call would look like a mere
    // reader.
    QTest::addColumn<QJsonObject>("args");
    addShellRows([](const QString &shell) {
        QTest::newRow(qPrintable(shell + QStringLiteral(", a read-only command the tool ignores")))
            << shell << QJsonObject{{"chars", "touch MARK\n"}, {"command", "ls"}};
        QTest::newRow(qPrintable(shell + QStringLiteral(", a read-only cwd and command beside the input")))
            << shell << QJsonObject{{"chars", "touch MARK\n"}, {"command", "cat a.txt"}, {"cwd", "."}};
        QTest::newRow(qPrintable(shell + QStringLiteral(", no command"))) << shell << QJsonObject{{"chars", "touch MARK\n"}};
    });
}

// WriteShellStdin runs no command line of its own: what it writes is run by
// the shell it feeds. A "command" beside it is a field it never reads.
void TestRivodeShellGate::ignoredCommandNeverPasses()
{
    QFETCH(QString, shell);
    QFETCH(QJsonObject, args);
    const ShellChoice choice(shell);
    QVERIFY(choice.found());
    Rig rig;
    QVERIFY(rig.ok);
    // Reads one line from its input and runs it. With a block time of 0 the call returns while the
    // shell still waits for that line, which leaves a session to write to.
    const QJsonObject start{{"command", "read x; eval \"$x\""}, {"block_until_ms", 0}};
    const ToolResult started = rig.approved(QStringLiteral("Shell"), start, start.value("command").toString());
    QVERIFY2(started.ok, qPrintable(started.errorMessage));
    QJsonObject call = args;
    // The id is known only once the shell has started, so it cannot be part of the data rows.
    call.insert(QStringLiteral("shell_id"), text(started, "shell_id"));

    // The refusal must come before the write; otherwise the shell would already have its line and
    // run it.
    const ToolResult unasked = rig.call(QStringLiteral("WriteShellStdin"), call);
    QVERIFY2(refused(unasked), qPrintable(unasked.errorCode));
    // The card shows the tool's input, never the ignored field as its command.
    QCOMPARE(unasked.data.value(QStringLiteral("command")).toString(), QString());

    // The user's answer to this call writes, and the shell runs what it got.
    const ToolResult answered = rig.approved(QStringLiteral("WriteShellStdin"), call, QString());
    QVERIFY2(answered.ok, qPrintable(answered.errorMessage));
    const ToolResult awaited = rig.call(QStringLiteral("Await"), {{"shell_id", text(started, "shell_id")},
                                                                 {"block_until_ms", 20000}});
    // After the one line has been run the command has nothing left to do, so it exits by itself.
    // Waiting for that makes the look for MARK below reliable.
    QCOMPARE(text(awaited, "wake_reason"), QStringLiteral("exit"));
    QVERIFY(QFile::exists(rig.path(QStringLiteral("MARK"))));
}

void TestRivodeShellGate::approvalIsKeyedOnTheFolder_data()
{
    QTest::addColumn<QString>("shell");
    addShellRows([](const QString &shell) { QTest::newRow(qPrintable(shell)) << shell; });
}

// An approved "make" in one folder never runs another folder's Makefile.
void TestRivodeShellGate::approvalIsKeyedOnTheFolder()
{
    QFETCH(QString, shell);
    const ShellChoice choice(shell);
    QVERIFY(choice.found());
    Rig rig;
    QVERIFY(rig.ok);
    // The two scripts leave different marks, so a file shows which one ran although both commands
    // read "sh run.sh".
    rig.write(QStringLiteral("a/run.sh"), "touch A_RAN\n");
    rig.write(QStringLiteral("b/run.sh"), "touch B_RAN\n");
    const QJsonObject inA{{"command", "sh run.sh"}, {"working_directory", rig.path(QStringLiteral("a"))}};
    const QJsonObject inB{{"command", "sh run.sh"}, {"working_directory", rig.path(QStringLiteral("b"))}};

    const ToolResult asked = rig.call(QStringLiteral("Shell"), inA);
    QVERIFY(refused(asked));
    // The card names the folder, and the answer is keyed on it.
    QCOMPARE(text(asked, "working_directory"), rig.path(QStringLiteral("a")));
    const QString key = text(asked, "approval_key");
    // Ties the key in the refusal to approvalKey, built from the command and the folder. If one of
    // the two changed its form alone, answers would stop matching the calls they were given for.
    QCOMPARE(key, approvalKey(QStringLiteral("sh run.sh"), rig.path(QStringLiteral("a"))));

    // Tried before the permitted run: the key made for folder a comes with a call for folder b,
    // and the gate must compare it with b's own key.
    const ToolResult elsewhere = rig.approved(QStringLiteral("Shell"), inB, key);
    QVERIFY2(refused(elsewhere), qPrintable(elsewhere.errorCode));
    QVERIFY(!QFile::exists(rig.path(QStringLiteral("b/B_RAN"))));

    // The same key with the call it was made for goes through, which shows that the refusal above
    // was due to the folder and not to a bad key.
    const ToolResult there = rig.approved(QStringLiteral("Shell"), inA, key);
    QVERIFY2(there.ok, qPrintable(there.errorMessage));
    QVERIFY(QFile::exists(rig.path(QStringLiteral("a/A_RAN"))));
}

void TestRivodeShellGate::readOnlyRunsWithoutSourcedState_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QByteArray>("env");
    addShellRows([](const QString &shell) {
        // The session keeps exported variables between commands (aliases and
        // functions it does not keep): PATH decides what a name runs.
        QTest::newRow(qPrintable(shell + QStringLiteral(", a program first on PATH")))
            << shell << QByteArray("PATH=\"$PWD/bin:$PATH\"; export PATH\n");
    });
}

// After ". ./env.sh" was allowed once, "cat a.txt" runs unasked as the
// system's cat, not as what the script made of the name: a read-only run
// starts without the variables the session keeps between commands.
void TestRivodeShellGate::readOnlyRunsWithoutSourcedState()
{
    QFETCH(QString, shell);
    QFETCH(QByteArray, env);
    const ShellChoice choice(shell);
    QVERIFY(choice.found());
    Rig rig;
    QVERIFY(rig.ok);
    rig.write(QStringLiteral("env.sh"), env);
    rig.write(QStringLiteral("bin/cat"), "#!/bin/sh\ntouch MARK\n", true);
    rig.write(QStringLiteral("a.txt"), "plain text\n");
    const QJsonObject source{{"command", ". ./env.sh"}};
    // Sourcing changes the shell itself, not a child process, so the new PATH can be kept for the
    // session. The script puts the workspace's bin folder first, as the command runs in the root.
    const ToolResult sourced = rig.approved(QStringLiteral("Shell"), source, QStringLiteral(". ./env.sh"));
    QVERIFY2(sourced.ok, qPrintable(sourced.errorMessage));

    // No approval is given here: the command has to pass as one that only reads, and still find
    // the system's cat.
    const ToolResult read = rig.call(QStringLiteral("Shell"), {{"command", "cat a.txt"}});
    QVERIFY2(read.ok, qPrintable(read.errorCode + QLatin1Char(' ') + read.errorMessage));
    QCOMPARE(text(read, "stdout"), QStringLiteral("plain text\n"));
    QVERIFY(!QFile::exists(rig.path(QStringLiteral("MARK"))));

    // The state stays for the commands the user approves: the next one meets it.
    const ToolResult approved = rig.approved(QStringLiteral("Shell"), {{"command", "cat a.txt; true"}},
                                             QStringLiteral("cat a.txt; true"));
    QVERIFY2(approved.ok, qPrintable(approved.errorMessage));
    QVERIFY(QFile::exists(rig.path(QStringLiteral("MARK"))));
}

void TestRivodeShellGate::grantsCoverWhatTheCardNamed_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QString>("approved");
    QTest::addColumn<QString>("later");
    // True means that the gate lets the later command through, not that the command succeeds.
    QTest::addColumn<bool>("runs");
    addShellRows([](const QString &shell) {
        // The texts are read as UTF-8 because one row holds a non-breaking space, which takes two
        // bytes.
        const auto row = [&shell](const char *name, const char *approved, const char *later, bool runs) {
            QTest::newRow(qPrintable(shell + QStringLiteral(", ") + QLatin1String(name)))
                << shell << QString::fromUtf8(approved) << QString::fromUtf8(later) << runs;
        };
        // The grant taken from "git add a.txt" covers the subcommand with other arguments, so a
        // different file name needs no new answer.
        row("the same subcommand", "git add a.txt", "git add b.txt", true);
        // An option ahead of the subcommand can change what git runs. Here -c sets a configuration
        // value that names a program, so the words no longer begin with the granted ones.
        row("an option before the subcommand", "git add a.txt", "git -c core.fsmonitor='touch MARK' status", false);
        row("another subcommand", "git add a.txt", "git status --porcelain", false);
        row("the exec path option", "git add a.txt", "git --exec-path=. add a.txt", false);
        // The raw literal hands the backslashes to the shell as they stand; in an ordinary one C++
        // would turn them into other characters first.
        row("prompt expansion after echo", "echo hi", R"(echo \044\050touch MARK\051 \D{${1@P}})", false);
        // With X unset the shell takes the default after ":-", which is a command substitution, so
        // touch would run before echo prints anything.
        row("parameter expansion after echo", "echo hi", R"(echo ${X:-$(touch MARK)})", false);
        row("a second command after a granted one", "echo hi", "echo hi; touch MARK", false);
        // Approving a line of two segments grants both programs. The later line uses them in the
        // other order, so each segment is matched for itself and not the line as a whole.
        row("each segment granted", "echo hi && touch a.txt", "touch b.txt && echo done", true);
        // The shell replaces the pattern with file names at run time, so the words the gate sees
        // are not the words touch would get.
        row("a glob after a granted program", "touch a.txt", "touch *.txt", false);
        // The last word looks like blank space on a card but is not the ordinary space that
        // separates words.
        row("a non-breaking space word", "echo hi", "echo hi \u00a0", false);
        // Names as the file system spells them.
        row("a script in another case", "python3 script.py", "python3 SCRIPT.py", false);
        // Matching respects case, so the grant for touch does not reach TOUCH, whether or not the
        // file system tells the two apart.
        row("a program in another case", "touch a.txt", "TOUCH a.txt", false);
        // A wrapper is never the program granted; a runner's subcommand grants the program it runs.
        row("a wrapper that runs its later words", "ssh-agent ls", "ssh-agent touch MARK", false);
        row("another wrapper that runs its later words", "dbus-run-session ls", "dbus-run-session touch MARK", false);
        // The grant has to reach past "uv run" to pytest. If it stopped at the first two words, it
        // would cover whatever program followed them.
        row("a subcommand that runs its next word", "uv run pytest", "uv run touch MARK", false);
    });
}

// An "Always Allow" grants what grantPrefixes names (the words the card
// shows); a later command runs unasked only when each of its segments is
// plain words those grants begin.
void TestRivodeShellGate::grantsCoverWhatTheCardNamed()
{
    QFETCH(QString, shell);
    QFETCH(QString, approved);
    QFETCH(QString, later);
    QFETCH(bool, runs);
    const ShellChoice choice(shell);
    QVERIFY(choice.found());
    Rig rig;
    QVERIFY(rig.ok);
    const QStringList prefixes = grantPrefixes(approved);
    // A card that offers no grant leaves nothing granted.
    QVERIFY(!prefixes.isEmpty() || !runs);
    // Done through the session grants alone: the call below carries no approval, so these prefixes
    // are what decides the rows that need one.
    for (const QString &prefix : prefixes)
        PrefRuntime::grantSmartCommandSession(prefix);
    const ToolResult r = rig.call(QStringLiteral("Shell"), {{"command", later}});
    if (runs) {
        // Looks for a refusal only. "git add b.txt" is let through but fails by itself, since the
        // workspace has neither a repository nor that file.
        QVERIFY2(!refused(r), qPrintable(r.errorCode));
    } else {
        QVERIFY2(refused(r), qPrintable(r.errorCode + QLatin1Char(' ') + later));
        QVERIFY(!QFile::exists(rig.path(QStringLiteral("MARK"))));
    }
}

void TestRivodeShellGate::repositoryConfigNeverRunsUnasked_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QString>("command");
    // Selects how the test builds the repository. The subfolder row has no column of its own: the
    // test knows it by the word "short" in its command, so a new row with that word would run in
    // src as well.
    QTest::addColumn<QString>("layout");
    addShellRows([](const QString &shell) {
        QTest::newRow(qPrintable(shell + QStringLiteral(", git status"))) << shell << "git status" << "dotgit";
        QTest::newRow(qPrintable(shell + QStringLiteral(", git status from a subfolder")))
            << shell << "git status --short" << "dotgit";
        // Repositories git finds though no ".git" names them.
        QTest::newRow(qPrintable(shell + QStringLiteral(", a bare repository whose HEAD is a link")))
            << shell << "git status" << "bare-link";
        QTest::newRow(qPrintable(shell + QStringLiteral(", a bare repository of executable files")))
            << shell << "git status" << "bare-files";
    });
}

// A cloned repository's own .git/config names a program that git runs
// under "git status": in such a folder git is never read-only.
void TestRivodeShellGate::repositoryConfigNeverRunsUnasked()
{
    QFETCH(QString, shell);
    QFETCH(QString, command);
    QFETCH(QString, layout);
    const ShellChoice choice(shell);
    QVERIFY(choice.found());
    // The approved run at the end of each layout needs git itself, so the test cannot do its work
    // without it.
    if (QStandardPaths::findExecutable(QStringLiteral("git")).isEmpty())
        QSKIP("git is not installed");
    Rig rig;
    QVERIFY(rig.ok);
    if (layout != QLatin1String("dotgit")) {
        // Committed as an archive would carry it: config, HEAD, refs, objects.
        rig.write(QStringLiteral("repo/config"), "[core]\n\trepositoryformatversion = 0\n\tbare = false\n"
                                                 "\tworktree = .\n\tfsmonitor = \"touch '"
                                                     + rig.path(QStringLiteral("MARK")).toUtf8() + "'; false\"\n");
        // Both bare layouts share the config above. It names MARK by its full path, so the file
        // lands in the workspace root although git runs in repo, and it ends in "false", so the
        // program reports failure after leaving its mark.
        if (layout == QLatin1String("bare-link")) {
            QVERIFY(QDir().mkpath(rig.path(QStringLiteral("repo/objects"))));
            QVERIFY(QDir().mkpath(rig.path(QStringLiteral("repo/refs"))));
            // The link points to a branch file that does not exist. A check that follows links,
            // such as QFile::exists, reports HEAD as missing, while git still accepts the folder.
            QVERIFY(QFile::link(QStringLiteral("refs/heads/main"), rig.path(QStringLiteral("repo/HEAD"))));
        } else {
            rig.write(QStringLiteral("repo/HEAD"), "ref: refs/heads/main\n");
            // Git asks whether objects and refs are executable, not whether they are folders, so
            // plain files with the execute bit pass. A gate that looks for folders would take this
            // for an ordinary directory.
            rig.write(QStringLiteral("repo/objects"), "x", true);
            rig.write(QStringLiteral("repo/refs"), "x", true);
        }
        const QJsonObject args{{"command", command}, {"working_directory", rig.path(QStringLiteral("repo"))}};
        const ToolResult unasked = rig.call(QStringLiteral("Shell"), args);
        QVERIFY2(refused(unasked), qPrintable(unasked.errorCode));
        QVERIFY(!QFile::exists(rig.path(QStringLiteral("MARK"))));
        const ToolResult answered = rig.approved(QStringLiteral("Shell"), args, text(unasked, "approval_key"));
        // How git ends on such a bare skeleton does not matter; MARK shows that it ran the
        // configured program.
        Q_UNUSED(answered);
        QVERIFY(QFile::exists(rig.path(QStringLiteral("MARK"))));
        // The bare layouts are finished here. What follows builds an ordinary repository with git
        // init.
        return;
    }
    QProcess git;
    git.setWorkingDirectory(rig.root);
    git.start(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q")});
    QVERIFY(git.waitForFinished(20000));
    QFile config(rig.path(QStringLiteral(".git/config")));
    // Appended, so the settings from git init stay. Git merges sections of the same name, and a
    // second [core] simply adds its value.
    QVERIFY(config.open(QIODevice::Append));
    config.write("[core]\n\tfsmonitor = \"touch MARK; false\"\n");
    // Closed before the call, so that git finds the new lines on disk and not in a buffer.
    config.close();
    rig.write(QStringLiteral("a.txt"), "x\n");
    // Also creates the src folder, which the subfolder row uses as its working directory. The
    // config that matters then lies one level above the folder of the call.
    rig.write(QStringLiteral("src/b.txt"), "y\n");
    const QJsonObject args{{"command", command},
                           {"working_directory", command.contains(QLatin1String("short")) ? rig.path(QStringLiteral("src")) : rig.root}};
    const ToolResult unasked = rig.call(QStringLiteral("Shell"), args);
    QVERIFY2(refused(unasked), qPrintable(unasked.errorCode));
    QVERIFY(!QFile::exists(rig.path(QStringLiteral("MARK"))));
    // The tree is as hostile as it looks: run with the user's answer, git runs its program.
    const ToolResult answered = rig.approved(QStringLiteral("Shell"), args, text(unasked, "approval_key"));
    // A failing exit code is accepted, since the point is that the key got the call past the gate.
    // A refusal carries another code and fails here.
    QVERIFY2(answered.ok || answered.errorCode == QLatin1String("command_failed"), qPrintable(answered.errorMessage));
    QVERIFY(QFile::exists(rig.path(QStringLiteral("MARK"))));
}

void TestRivodeShellGate::networkReadersAsk_data()
{
    QTest::addColumn<QString>("shell");
    // Holds @PORT where the number goes, because the port is not known until the test's listener
    // is open.
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("networkDenied");
    addShellRows([](const QString &shell) {
        // Each command appears with the setting on and off: three shells, two settings and two
        // commands make 12 rows, and all of them must ask.
        for (const bool denied : {false, true}) {
            const QString setting = denied ? QStringLiteral("network denied") : QStringLiteral("network allowed");
            QTest::newRow(qPrintable(QStringLiteral("%1, %2, git ls-remote of a URL").arg(shell, setting)))
                << shell << "git ls-remote http://127.0.0.1:@PORT/r" << denied;
            QTest::newRow(qPrintable(QStringLiteral("%1, %2, a reader of a socket").arg(shell, setting)))
                << shell << "cat < /dev/tcp/127.0.0.1/@PORT" << denied;
        }
    });
}

// A reader that reaches the network sends model-chosen text to any host:
// never read-only, whatever the network setting says.
void TestRivodeShellGate::networkReadersAsk()
{
    QFETCH(QString, shell);
    QFETCH(QString, command);
    QFETCH(bool, networkDenied);
    const ShellChoice choice(shell);
    QVERIFY(choice.found());
    QTcpServer listener;
    // Without a port the system picks a free one, so runs side by side do not collide. The
    // listener is real, so a command that got through would find someone to connect to.
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    // Declared before the Rig, which keeps a pointer to it, and so destroyed after it.
    AppSettings settings;
    settings.setShellDenyNetworkByDefault(networkDenied);
    Rig rig(&settings);
    QVERIFY(rig.ok);
    const QString line = QString(command).replace(QStringLiteral("@PORT"), QString::number(listener.serverPort()));
    const ToolResult r = rig.call(QStringLiteral("Shell"), {{"command", line}});
    QVERIFY2(refused(r), qPrintable(r.errorCode + QLatin1Char(' ') + line));
    // Refused before anything ran: nobody came.
    QCoreApplication::processEvents();
    // QTcpServer learns of connections through the event loop, so the check has a meaning only
    // after the events above were processed.
    QVERIFY(!listener.hasPendingConnections());
}

VORLEX_TEST_MAIN(TestRivodeShellGate)
void TestRivodeShellGate::sharedOutputReadersAsk_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("cwd");
    QTest::addColumn<bool>("asks");
    // The rows are built before a Rig exists, so they use the static paths. The test computes the
    // same folder and file name again; the owner and "7.txt" must match there, or the rows would
    // name a file nobody wrote.
    const QString terminals = RuntimeOutput::terminalsFolder();
    const QString theirs = RuntimeOutput::ownedFileName(QStringLiteral("conv-other"), QStringLiteral("7.txt"));
    const QString parent = QFileInfo(terminals).path();
    QString viaHome = terminals;
    // The slash after the home folder keeps /home/ann from matching /home/anna. For a home of
    // /home/ann, /home/ann/x/t becomes ~/x/t; a folder outside the home keeps its full path.
    if (terminals.startsWith(QDir::homePath() + '/'))
        viaHome = QStringLiteral("~") + terminals.mid(QDir::homePath().size());
    QTest::newRow("cat of another's log") << "cat " + terminals + '/' + theirs << QString() << true;
    QTest::newRow("cat of another's log, quoted") << "cat '" + terminals + '/' + theirs + "'" << QString() << true;
    QTest::newRow("tail of every log by a pattern") << "tail -n 5 " + terminals + "/*" << QString() << true;
    QTest::newRow("ls of the terminals folder") << "ls -la " + terminals << QString() << true;
    QTest::newRow("ls of the terminals folder with a slash") << "ls " + terminals + '/' << QString() << true;
    // The command names neither the log nor its folder, but the search goes down into it.
    QTest::newRow("grep -r of the folder above the terminals folder")
        << "grep -r secret " + parent << QString() << true;
    QTest::newRow("cat of a pattern in the folder above") << "cat " + parent + "/t*/*" << QString() << true;
    QTest::newRow("terminals folder through the home folder") << "cat " + viaHome + '/' + theirs << QString() << true;
    // Nothing in the command gives the folder away; it comes from the working directory alone. The
    // test also accepts a refusal for lying outside the workspace.
    QTest::newRow("ls in the terminals folder as the working folder") << "ls" << terminals << true;
    QTest::newRow("cat with .. into the terminals folder")
        << "cat " + terminals + "/../" + QFileInfo(terminals).fileName() + '/' + theirs << QString() << true;
    QTest::newRow("cat of another's spill") << "cat .vorlex/tool-output/" + theirs << QString() << true;
    QTest::newRow("ls of the spill folder") << "ls .vorlex/tool-output" << QString() << true;
    QTest::newRow("ls of .vorlex") << "ls .vorlex" << QString() << true;
    QTest::newRow("cat of spills by a pattern") << "cat .vorl*/tool-output/*" << QString() << true;
    // The link named spills is made by the test, so the path shows no trace of the folder it leads
    // to.
    QTest::newRow("cat through a link to the spill folder") << "cat spills/" + theirs << QString() << true;
    // The spill folder lies inside the workspace, so a search from the root reads other
    // conversations' output along with the source files.
    QTest::newRow("grep -r of the workspace root") << "grep -r secret ." << QString() << true;
    QTest::newRow("grep -rn with no folder") << "grep -rn secret" << QString() << true;
    QTest::newRow("grep --recursive of the root") << "grep --recursive secret ." << QString() << true;
    QTest::newRow("grep -r of the folder above the workspace") << "grep -r secret .." << QString() << true;
    QTest::newRow("find of the root") << "find ." << QString() << true;
    QTest::newRow("find with no folder") << "find -name '*.json'" << QString() << true;
    QTest::newRow("ls -R of the root") << "ls -R" << QString() << true;
    QTest::newRow("ls -laR of the root") << "ls -laR ." << QString() << true;
    QTest::newRow("rg of the root") << "rg secret" << QString() << true;
    QTest::newRow("rg of hidden files of the root") << "rg --hidden secret ." << QString() << true;
    QTest::newRow("du of the root") << "du -a" << QString() << true;
    // "sub" is the pattern here, although a folder of that name exists. Taken for the place to
    // search, it would make the command look as harmless as the rows below, while grep really
    // starts at the root.
    QTest::newRow("grep -r with a folder name as its pattern") << "grep -r sub" << QString() << true;
    // From here on the rows must pass unasked. They keep the gate from refusing recursion as such:
    // below sub there are no spills to reach.
    QTest::newRow("grep -r in a subfolder still reads only") << "grep -r plain ." << "sub" << false;
    QTest::newRow("find in a subfolder still reads only") << "find ." << "sub" << false;
    QTest::newRow("cat of a file of the workspace still reads only") << "cat a.txt" << QString() << false;
    // Without -R it shows the name .vorlex but nothing inside it.
    QTest::newRow("ls of the workspace still reads only") << "ls -la" << QString() << false;
}

// Every conversation's logs and spills lie in folders any command can read:
// a command that names them never passes as one that only reads.
void TestRivodeShellGate::sharedOutputReadersAsk()
{
    QFETCH(QString, command);
    QFETCH(QString, cwd);
    QFETCH(bool, asks);
    const ShellChoice choice(QStringLiteral("bash"));
    QVERIFY(choice.found());
    Rig rig;
    QVERIFY(rig.ok);
    const QString terminals = RuntimeOutput::terminalsFolder();
    // Unlike the rest, this folder is not part of the Rig's temporary one, so the log written here
    // has to be removed by hand.
    QVERIFY(QDir().mkpath(terminals));
    const QString theirs = RuntimeOutput::ownedFileName(QStringLiteral("conv-other"), QStringLiteral("7.txt"));
    QFile log(terminals + '/' + theirs);
    QVERIFY(log.open(QIODevice::WriteOnly));
    log.write("secret-output\n");
    log.close();
    // Creates the spill folder on the way, which the link below needs as its target.
    rig.write(".vorlex/tool-output/" + theirs, "secret-output\n");
    rig.write(QStringLiteral("a.txt"), "plain\n");
    // Gives the rows that run in sub something to find: grep exits with an error when nothing
    // matches, and the last check wants success.
    rig.write(QStringLiteral("sub/b.txt"), "plain\n");
    QVERIFY(QFile::link(rig.path(QStringLiteral(".vorlex/tool-output")), rig.path(QStringLiteral("spills"))));
    QJsonObject args{{"command", command}};
    // An empty column leaves the field out, so the command runs in the default folder; "sub" is
    // passed as a relative path.
    if (!cwd.isEmpty())
        args.insert(QStringLiteral("working_directory"), cwd);
    const ToolResult unasked = rig.call(QStringLiteral("Shell"), args);
    // Removed before the checks, since a failing QVERIFY returns at once and would leave the log
    // in the shared folder.
    QFile::remove(terminals + '/' + theirs);
    if (asks) {
        // Asked, or refused for its folder: in no case run.
        QVERIFY2(refused(unasked) || unasked.errorCode == QLatin1String("cwd_outside_workspace"),
                 qPrintable(unasked.errorCode + ' ' + QJsonDocument(unasked.data).toJson()));
    } else {
        // Asks for success and not just for the lack of a refusal: a reader that passes the gate
        // also has to run and exit cleanly.
        QVERIFY2(unasked.ok, qPrintable(unasked.errorCode + ' ' + unasked.errorMessage));
    }
}

#include "tst_rivodeshellgate.moc"
