/*
 * Runs the built binary for each case and checks what a caller sees: the JSON line on standard
 * output, the exit code and what is left on disk. The headless helper starts the program and
 * parses its output into an Answer, from which the git, file, agent and terminal tests read their
 * fields. initTestCase builds one git repository for the whole run, while init gives every test
 * row a new workspace. The later tests close or redirect standard streams through /bin/sh, or
 * point --output at pipes and stream names, and check where the answer ends up and whether the
 * exit code admits a loss.
 */
#include "tests/git/gitfixture.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

namespace {
// The limit handed to runProgram. agentNeedingApprovalAnswersAtOnce needs it to stay well below
// the 600000 ms it gives the program.
constexpr int kWaitMs = 60000;

struct Answer {
    ProcessRun run;
    // An empty object when the output was not one JSON object. code() and message() then return
    // empty strings, so a comparison with an expected code fails without a crash.
    QJsonObject json;
    QString code() const { return json.value("error").toObject().value("code").toString(); }
    QString message() const { return json.value("error").toObject().value("message").toString(); }
};

// One headless run; its whole standard output must be one JSON line.
Answer headless(const QStringList &args)
{
    Answer answer;
    answer.run = runProgram(vorlexBinary(), QStringList{QStringLiteral("--headless")} + args, {}, kWaitMs);
    // fromJson rejects anything after the first value, so two JSON lines in a row also end up as
    // an empty object.
    answer.json = QJsonDocument::fromJson(answer.run.out).object();
    return answer;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // The marker keeps a missing file apart from an empty one. It is not JSON either, so callers
    // that parse the result get an empty document.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void put(const QString &path, const QByteArray &bytes)
{
    // Creates the parent folders first, so tests can write to paths such as many/x without
    // preparing them. mkpath also succeeds when the folder is already there.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}
}

class TestHeadlessVerbs : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this once before everything else, and init before each row of each test.
    void initTestCase();
    void init();

    void withoutWorkspace_data();
    void withoutWorkspace();
    void gitStatusAndBranchAgree();
    void gitLogAndDiff_data();
    void gitLogAndDiff();
    void gitFailures_data();
    void gitFailures();
    void fsOperations_data();
    void fsOperations();
    void fsCopyOntoExistingKeepsBoth();
    void fsListOfALargeFolderIsPrinted();
    void fsDeleteToTrash();
    void agentPlans_data();
    void agentPlans();
    void agentDefaultPlan();
    void agentTimeoutReportsRunningTask();
    void agentNeedingApprovalAnswersAtOnce();
    void terminalInFreshProcess_data();
    void terminalInFreshProcess();
    void terminalNewRunsInAPty();
    void commandRunsWithStandardStreamsClosed_data();
    void commandRunsWithStandardStreamsClosed();
    void answerThatCannotBeWrittenFails_data();
    void answerThatCannotBeWrittenFails();
    void answerWrittenOnceWhenOutputIsStdout();
    void hostAnnouncedOnStdoutServesBeforeItsOutputPipeIsRead();
    void outputNamingStderrsFileLeavesItsLog_data();
    void outputNamingStderrsFileLeavesItsLog();
    void answerToAMissingStdoutIsDiscardedAsGitDoes_data();
    void answerToAMissingStdoutIsDiscardedAsGitDoes();
    void stoppedHostLeavesNoLiveAnnouncement();
    void answerReachesStdoutPastAnOutputPipeWithoutReader();

private:
    // Shared by the git tests, which expect exactly the commits and changes made in initTestCase.
    // A test that altered it would disturb the ones after it.
    std::unique_ptr<GitFixture::Repos> m_repos;
    // Replacing the pointer in init destroys the previous folder object, which removes that folder
    // with everything a row left in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // One level below m_dir, so that a path such as ../outside.txt leaves the workspace but still
    // lands in the folder that gets removed.
    QString m_ws;
};

void TestHeadlessVerbs::initTestCase()
{
    GitFixture::isolateGit();
    m_repos = GitFixture::makeRepos();
    QVERIFY(m_repos);
    // A second commit, a staged change and a work-tree change.
    GitFixture::writeFile(m_repos->work + QStringLiteral("/src/a b.txt"), "one\n");
    QVERIFY(GitFixture::git(m_repos->work, {"add", "."}).ok);
    QVERIFY(GitFixture::git(m_repos->work, {"commit", "-m", "second commit"}).ok);
    // Changed again after the commit and then staged. The line "+staged" therefore belongs to the
    // staged diff alone, and a work-tree diff of this path is empty.
    GitFixture::writeFile(m_repos->work + QStringLiteral("/src/a b.txt"), "one\nstaged\n");
    QVERIFY(GitFixture::git(m_repos->work, {"add", "src/a b.txt"}).ok);
    // Not added, so this change shows in the plain diff and must be missing from the staged one.
    GitFixture::writeFile(m_repos->work + QStringLiteral("/README.md"), "changed in the work tree\n");
}

void TestHeadlessVerbs::init()
{
    m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/verbs-XXXXXX"));
    // The links are resolved on m_dir, because ws does not exist yet and canonicalPath returns an
    // empty string for a missing path.
    m_ws = QDir(m_dir->path()).canonicalPath() + QStringLiteral("/ws");
    put(m_ws + QStringLiteral("/a.txt"), "alpha\n");
    put(m_ws + QStringLiteral("/dir/b.txt"), "beta\n");
    // A name that looks like an option lies in every workspace. It also counts in
    // fsCopyOntoExistingKeepsBoth, which expects three files.
    put(m_ws + QStringLiteral("/--help"), "option-like\n");
}

void TestHeadlessVerbs::withoutWorkspace_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("git status") << QStringList{"git", "status"};
    QTest::newRow("git diff") << QStringList{"git", "diff"};
    QTest::newRow("fs list") << QStringList{"fs", "list"};
    // An absolute path that exists on the system: the missing workspace has to stop the command
    // before it touches the file.
    QTest::newRow("fs delete") << QStringList{"fs", "delete", "--path", "/etc/hostname"};
    QTest::newRow("agent") << QStringList{"agent", "--prompt", "hi"};
    QTest::newRow("terminal new") << QStringList{"terminal", "new"};
}

void TestHeadlessVerbs::withoutWorkspace()
{
    QFETCH(QStringList, args);
    const Answer a = headless(args);
    QVERIFY(a.run.finished);
    QCOMPARE(a.run.exitCode, 1);
    QCOMPARE(a.run.out.count('\n'), 1);
    QCOMPARE(a.code(), QStringLiteral("workspace_required"));
    QCOMPARE(a.message(), QStringLiteral("Open a workspace first (--workspace or open)"));
    // Says something for the delete row alone, where the file must still be there; for the other
    // rows the second half is true from the start.
    QVERIFY(QFileInfo::exists(QStringLiteral("/etc/hostname")) || !args.contains(QStringLiteral("delete")));
}

void TestHeadlessVerbs::gitStatusAndBranchAgree()
{
    const Answer status = headless({"git", "status", "--workspace", m_repos->work});
    const Answer branch = headless({"git", "branch", "--workspace", m_repos->work});
    QCOMPARE(status.run.exitCode, 0);
    QCOMPARE(branch.run.exitCode, 0);
    QVERIFY(status.json.value("ok").toBool());
    // Alike but for the commits' relative ages, which move between the runs.
    const auto steady = [](QJsonObject snapshot) {
        // QJsonValue::toArray returns a copy, so each list is rebuilt without "when" and put back.
        // A commit that reads "2 seconds ago" in one run and "3 seconds ago" in the next would
        // otherwise make equal snapshots differ.
        for (const QString &key : {QStringLiteral("recent"), QStringLiteral("outgoing"), QStringLiteral("incoming")}) {
            QJsonArray commits;
            for (const QJsonValue &commit : snapshot.value(key).toArray()) {
                QJsonObject c = commit.toObject();
                c.remove(QStringLiteral("when"));
                commits.append(c);
            }
            snapshot.insert(key, commits);
        }
        return snapshot;
    };
    QCOMPARE(steady(status.json), steady(branch.json));
    // Two equally empty answers would pass the comparison above; the changed file must appear,
    // which shows that real state was reported.
    QVERIFY2(QJsonDocument(status.json).toJson().contains("README.md"), status.run.out.constData());
}

void TestHeadlessVerbs::gitLogAndDiff_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("key");
    // Texts the answer must contain, and in the next column texts it must not. An empty list
    // checks nothing.
    QTest::addColumn<QStringList>("holds");
    QTest::addColumn<QStringList>("lacks");
    QTest::newRow("log: newest first, tab-separated")
        << QStringList{"git", "log"} << "log" << QStringList{"\tsecond commit\t"} << QStringList{};
    QTest::newRow("diff of the work tree") << QStringList{"git", "diff"} << "diff"
                                           << QStringList{"+changed in the work tree"} << QStringList{"+staged"};
    QTest::newRow("staged diff of one path with a blank")
        << QStringList{"git", "diff", "--staged", "--path", "src/a b.txt"} << "diff" << QStringList{"+staged"}
        << QStringList{"README.md"};
    QTest::newRow("work-tree diff of an unchanged path")
        << QStringList{"git", "diff", "--path", "src/a b.txt"} << "diff" << QStringList{} << QStringList{"+"};
}

void TestHeadlessVerbs::gitLogAndDiff()
{
    QFETCH(QStringList, args);
    QFETCH(QString, key);
    QFETCH(QStringList, holds);
    QFETCH(QStringList, lacks);
    const Answer a = headless(args + QStringList{"--workspace", m_repos->work});
    QVERIFY2(a.run.exitCode == 0, a.run.out.constData());
    // Both keys used here, diff and log, sort before ok, so the expected list is in the order
    // keys() returns.
    QCOMPARE(a.json.keys(), (QStringList{key, "ok"}));
    const QString text = a.json.value(key).toString();
    for (const QString &part : holds)
        QVERIFY2(text.contains(part), qPrintable(text));
    for (const QString &part : lacks)
        QVERIFY2(!text.contains(part), qPrintable(text));
    // Each commit is one line of five tab-separated fields, the first a full hash of 40
    // characters. SkipEmptyParts drops the empty piece after a final newline, so the two commits
    // count as 2.
    if (key == QLatin1String("log")) {
        const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.first().split(QLatin1Char('\t')).size(), 5);
        QCOMPARE(lines.first().section(QLatin1Char('\t'), 0, 0).size(), 40);
    }
}

void TestHeadlessVerbs::gitFailures_data()
{
    // Chooses the workspace: "empty repo" turns the row's own m_ws into a repository without
    // commits, anything else uses the shared one.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("args");
    // Part of the expected error message; an empty string marks the row that must succeed.
    QTest::addColumn<QString>("messagePart");
    QTest::newRow("log without commits") << "empty repo" << QStringList{"git", "log"} << "does not have any commits";
    QTest::newRow("diff of a path outside the repository")
        << "repo" << QStringList{"git", "diff", "--path", "/etc/hostname"} << "outside the workspace";
    // The value is spelled like git's own --output option. Taken as an option, it would make git
    // write that file.
    QTest::newRow("option-like path stays a path")
        << "repo" << QStringList{"git", "diff", "--path", "--output=/tmp/vorlex-stolen"} << "";
}

void TestHeadlessVerbs::gitFailures()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, args);
    QFETCH(QString, messagePart);
    QString workspace = m_repos->work;
    if (kind == QLatin1String("empty repo")) {
        workspace = m_ws;
        // Initialising is enough: there is no commit yet, so git log has nothing to start from.
        QVERIFY(GitFixture::git(m_ws, {"init", "-q"}).ok);
    }
    const Answer a = headless(args + QStringList{"--workspace", workspace});
    if (messagePart.isEmpty()) {
        // After "--" git takes it as a path: no file written, an empty diff.
        QCOMPARE(a.run.exitCode, 0);
        // The exit code alone would not tell: git could have written the file and still ended with
        // 0.
        QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/vorlex-stolen")));
        return;
    }
    QCOMPARE(a.run.exitCode, 1);
    QCOMPARE(a.code(), QStringLiteral("git_failed"));
    QVERIFY2(a.message().contains(messagePart), qPrintable(a.message()));
}

void TestHeadlessVerbs::fsOperations_data()
{
    QTest::addColumn<QStringList>("args");
    // An empty code expects success, a star accepts any error as long as it has a code, and other
    // text must match exactly.
    QTest::addColumn<QString>("code");
    // Paths relative to the workspace that must be there after the run, and in the next column
    // ones that must not. Failure rows use them too, to show that a refused command changed
    // nothing.
    QTest::addColumn<QString>("exists");
    QTest::addColumn<QString>("gone");
    QTest::newRow("list root") << QStringList{"fs", "list"} << "" << "" << "";
    QTest::newRow("read") << QStringList{"fs", "read", "--path", "a.txt"} << "" << "" << "";
    QTest::newRow("read missing") << QStringList{"fs", "read", "--path", "nope.txt"} << "*" << "" << "";
    QTest::newRow("read outside") << QStringList{"fs", "read", "--path", "/etc/hostname"} << "*" << "" << "";
    QTest::newRow("new") << QStringList{"fs", "new", "--path", "n/new.txt"} << "" << "n/new.txt" << "";
    // The expected a.txt shows only that the file is still there, not that its contents are the
    // same.
    QTest::newRow("new onto existing") << QStringList{"fs", "new", "--path", "a.txt"} << "already_exists" << "a.txt"
                                       << "";
    // Whatever follows --path is a name, even when it is spelled like an option of the program.
    QTest::newRow("new option-like name") << QStringList{"fs", "new", "--path", "--version"} << "" << "--version" << "";
    QTest::newRow("mkdir") << QStringList{"fs", "mkdir", "--path", "m/n"} << "" << "m/n" << "";
    QTest::newRow("rename") << QStringList{"fs", "rename", "--path", "a.txt", "--to", "r.txt"} << "" << "r.txt"
                            << "a.txt";
    QTest::newRow("move into folder") << QStringList{"fs", "move", "--path", "a.txt", "--to", "dir/a.txt"} << ""
                                      << "dir/a.txt" << "a.txt";
    // The refusal is checked on both sides: the source must remain and nothing may appear outside.
    QTest::newRow("move out of the workspace")
        << QStringList{"fs", "move", "--path", "a.txt", "--to", "../escaped.txt"} << "*" << "a.txt" << "../escaped.txt";
    // The source is a folder; b.txt inside the new one shows that its contents were copied along.
    QTest::newRow("copy") << QStringList{"fs", "copy", "--path", "dir", "--to", "dir2"} << "" << "dir2/b.txt" << "";
    // The dot stands for the workspace itself, which may not be deleted even with --permanent.
    QTest::newRow("delete the root") << QStringList{"fs", "delete", "--path", ".", "--permanent"} << "root_protected"
                                     << "a.txt" << "";
    QTest::newRow("delete permanently") << QStringList{"fs", "delete", "--path", "dir", "--permanent"} << "" << ""
                                        << "dir";
    QTest::newRow("delete outside") << QStringList{"fs", "delete", "--path", "../outside.txt", "--permanent"} << "*"
                                    << "../outside.txt" << "";
}

void TestHeadlessVerbs::fsOperations()
{
    QFETCH(QStringList, args);
    QFETCH(QString, code);
    QFETCH(QString, exists);
    QFETCH(QString, gone);
    // Written for every row, so that the delete row has a real target outside the workspace. The
    // last check of this test then confirms that no row changed it.
    put(m_ws + QStringLiteral("/../outside.txt"), "outside\n");
    const Answer a = headless(args + QStringList{"--workspace", m_ws});
    QVERIFY(a.run.finished);
    QCOMPARE(a.run.out.count('\n'), 1);
    if (code.isEmpty()) {
        QVERIFY2(a.run.exitCode == 0, a.run.out.constData());
        QVERIFY(a.json.value("ok").toBool());
    } else {
        QCOMPARE(a.run.exitCode, 1);
        QVERIFY(!a.code().isEmpty());
        // For a star the wording of the code is left open, as long as it is not empty.
        if (code != QLatin1String("*"))
            QCOMPARE(a.code(), code);
    }
    if (!exists.isEmpty())
        QVERIFY2(QFileInfo::exists(m_ws + QLatin1Char('/') + exists), qPrintable(exists));
    if (!gone.isEmpty())
        QVERIFY2(!QFileInfo::exists(m_ws + QLatin1Char('/') + gone), qPrintable(gone));
    // value(1) is the verb after "fs"; it gives an empty string instead of failing when the list
    // is shorter.
    if (args.value(1) == QLatin1String("list")) {
        QStringList names;
        for (const QJsonValue &entry : a.json.value("entries").toArray())
            names << entry.toObject().value("name").toString();
        QVERIFY2(names.contains(QStringLiteral("a.txt")) && names.contains(QStringLiteral("dir")),
                 a.run.out.constData());
    }
    if (args.value(1) == QLatin1String("read") && code.isEmpty())
        QVERIFY2(a.json.value("content").toString().contains(QStringLiteral("alpha")), a.run.out.constData());
    QCOMPARE(readAll(m_ws + QStringLiteral("/../outside.txt")), QByteArray("outside\n"));
}

void TestHeadlessVerbs::fsCopyOntoExistingKeepsBoth()
{
    put(m_ws + QStringLiteral("/c.txt"), "keep me\n");
    const Answer a = headless({"fs", "copy", "--path", "a.txt", "--to", "c.txt", "--workspace", m_ws});
    QCOMPARE(a.run.exitCode, 1);
    QCOMPARE(a.code(), QStringLiteral("already_exists"));
    QCOMPARE(readAll(m_ws + QStringLiteral("/a.txt")), QByteArray("alpha\n"));
    QCOMPARE(readAll(m_ws + QStringLiteral("/c.txt")), QByteArray("keep me\n"));
    // Exactly a.txt, c.txt and --help. A fourth file would mean that the copy was stored under
    // another name; the folder dir is not counted.
    QCOMPARE(QDir(m_ws).entryList(QDir::Files).size(), 3);
}

// A listing too large for a model's context is spilled to a file by the
// tool registry; the command line still prints the listing itself.
void TestHeadlessVerbs::fsListOfALargeFolderIsPrinted()
{
    // Each name has 31 characters, so the 1500 names alone come to 46500 bytes. That puts the
    // listing above the 32768 checked below, whatever else an entry holds.
    constexpr int kFiles = 1500;
    // The width of 4 pads with zeros, so the names run from 0000 to 1499 and all have the same
    // length.
    for (int i = 0; i < kFiles; ++i)
        put(m_ws + QStringLiteral("/many/entry-with-a-long-name-%1.txt").arg(i, 4, 10, QLatin1Char('0')), "x");
    const Answer a = headless({"fs", "list", "--path", "many", "--workspace", m_ws});
    QVERIFY(a.run.finished);
    QCOMPARE(a.run.exitCode, 0);
    QCOMPARE(a.run.out.count('\n'), 1);
    QVERIFY(a.run.out.size() > 32768);
    QVERIFY2(!a.json.contains(QStringLiteral("blob_ref")), a.run.out.left(2000).constData());
    QVERIFY(a.json.value("ok").toBool());
    // A set, so a repeated entry would not count twice: a size of 1500 means that every file was
    // listed.
    QSet<QString> names;
    for (const QJsonValue &entry : a.json.value("entries").toArray())
        names.insert(entry.toObject().value("name").toString());
    QCOMPARE(names.size(), kFiles);
    QVERIFY(names.contains(QStringLiteral("entry-with-a-long-name-0000.txt")));
    QVERIFY(names.contains(QStringLiteral("entry-with-a-long-name-1499.txt")));
}

// Without --permanent the file goes to the trash or stays: never deleted for good.
void TestHeadlessVerbs::fsDeleteToTrash()
{
    const Answer a = headless({"fs", "delete", "--path", "a.txt", "--workspace", m_ws});
    // Either outcome is accepted, but a file that is gone although the command failed, or still
    // there although it succeeded, is judged by the branches below.
    QVERIFY(!QFileInfo::exists(m_ws + QStringLiteral("/a.txt")) || a.run.exitCode == 1);
    if (a.run.exitCode == 0) {
        QVERIFY(a.json.value("to_trash").toBool());
        bool inTrash = false;
        // The pattern allows for a suffix added in the trash, and QDir::Hidden lets the walk enter
        // hidden folders, where a trash commonly lies.
        QDirIterator it(TestEnv::root(), {QStringLiteral("a.txt*")}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString found = it.next();
            // The path alone is not enough: a note about the deleted file can match the name
            // pattern too. Only the original contents prove that the file could be restored.
            if (found.contains(QLatin1String("Trash")) && readAll(found) == "alpha\n")
                inTrash = true;
        }
        QVERIFY(inTrash);
    } else {
        QCOMPARE(a.code(), QStringLiteral("trash_failed"));
        QCOMPARE(readAll(m_ws + QStringLiteral("/a.txt")), QByteArray("alpha\n"));
    }
}

void TestHeadlessVerbs::agentPlans_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("code");
    // The tool expected in the first step of the plan the task reports; it tells which plan was
    // used. Failing rows leave it empty, as the test returns before reading it.
    QTest::addColumn<QString>("planTool");
    const QString read = QStringLiteral(R"([{"tool":"Read","input":{"path":"a.txt"}}])");
    QTest::newRow("scripted plan") << QStringList{"--provider", "scripted", "--plan", read} << 0 << "" << "Read";
    // PLANFILE is filled in by agentPlans, because m_dir changes in init and is not known while
    // the rows are built. "{}" on its own would be an invalid plan, so success shows that the file
    // was used.
    QTest::newRow("plan file wins over plan")
        << QStringList{"--provider", "scripted", "--plan-file", "PLANFILE", "--plan", "{}"} << 0 << "" << "Glob";
    // A single step without the surrounding array is refused, not wrapped.
    QTest::newRow("plan as an object") << QStringList{"--plan", R"({"tool":"Read"})"} << 1 << "invalid_plan" << "";
    QTest::newRow("plan not JSON") << QStringList{"--plan", "[oops"} << 1 << "invalid_plan" << "";
    // A valid --plan stands next to the missing file: the program must report the file instead of
    // falling back to the other plan.
    QTest::newRow("plan file missing") << QStringList{"--plan-file", "/nonexistent/plan.json", "--plan", read} << 1
                                       << "plan_file_unreadable" << "";
    // Without --provider the configured provider runs the plan: the cloud one.
    QTest::newRow("plan without provider") << QStringList{"--plan", read} << 1 << "auth_required" << "";
    QTest::newRow("cloud provider without sign-in") << QStringList{"--provider", "vorlex"} << 1 << "auth_required"
                                                    << "";
    // An empty array is valid JSON but holds no step, so it has a code of its own, apart from
    // invalid_plan.
    QTest::newRow("scripted with an empty plan") << QStringList{"--provider", "scripted", "--plan", "[]"} << 1
                                                 << "plan_required" << "";
}

void TestHeadlessVerbs::agentPlans()
{
    QFETCH(QStringList, extra);
    QFETCH(int, exitCode);
    QFETCH(QString, code);
    QFETCH(QString, planTool);
    const QString planFile = m_dir->path() + QStringLiteral("/plan.json");
    // Holds Glob while the plan on the command line holds Read, so the reported tool shows where
    // the plan came from.
    put(planFile, R"([{"tool":"Glob","input":{"pattern":"*.txt"}}])");
    // Works on the local copy that QFETCH made. Rows without the word stay as they are.
    extra.replaceInStrings(QStringLiteral("PLANFILE"), planFile);
    const Answer a = headless(QStringList{"agent", "--prompt", "read the file", "--workspace", m_ws} + extra);
    QVERIFY(a.run.finished);
    QCOMPARE(a.run.out.count('\n'), 1);
    QVERIFY2(a.run.exitCode == exitCode, a.run.out.constData());
    if (!code.isEmpty()) {
        QCOMPARE(a.code(), code);
        return;
    }
    QVERIFY(a.json.value("ok").toBool());
    const QJsonObject task = a.json.value("task").toObject();
    QCOMPARE(task.value("status").toString(), QStringLiteral("completed"));
    const QJsonObject input = task.value("input").toObject();
    // No option sets this, so 512 is the value the command line uses by default.
    QCOMPARE(input.value("max_iterations").toInt(), 512);
    QCOMPARE(input.value("provider").toString(), QStringLiteral("scripted"));
    QCOMPARE(input.value("plan").toArray().first().toObject().value("tool").toString(), planTool);
}

// The prompt alone: a scripted task with the one-step plan listing the root;
// success exactly when that task completed.
void TestHeadlessVerbs::agentDefaultPlan()
{
    const Answer a = headless({"agent", "--prompt", "look around", "--workspace", m_ws});
    QVERIFY(a.run.finished);
    const QJsonObject task = a.json.value("task").toObject();
    const QJsonObject input = task.value("input").toObject();
    QCOMPARE(input.value("provider").toString(), QStringLiteral("scripted"));
    // Compared as a whole array, so a second step or an extra input field would fail too.
    const QJsonArray plan{QJsonObject{{"tool", "fs.list"}, {"input", QJsonObject{{"path", "."}}}}};
    QCOMPARE(input.value("plan").toArray(), plan);
    // The test does not demand that the task completes; it demands that "ok" and the exit code
    // tell the same story as the task's status.
    const bool completed = task.value("status").toString() == QLatin1String("completed");
    QCOMPARE(a.json.value("ok").toBool(), completed);
    QCOMPARE(a.run.exitCode, completed ? 0 : 1);
}

// A plan the task cannot finish in time: printed as it stands, not cancelled.
void TestHeadlessVerbs::agentTimeoutReportsRunningTask()
{
    // 30 seconds of sleep against a limit of 1500 ms leave a wide margin, so the task cannot have
    // finished when the answer is printed.
    const QString plan = QStringLiteral(R"([{"tool":"Shell","input":{"command":"sleep 30"}}])");
    // The permission is granted up front; otherwise the run could end with approval_required
    // before the time limit matters.
    const Answer a = headless({"agent", "--prompt", "wait", "--provider", "scripted", "--plan", plan, "--timeout-ms",
                               "1500", "--workspace", m_ws, "--permission", "terminal.execute"});
    QVERIFY(a.run.finished);
    QCOMPARE(a.run.exitCode, 1);
    // The default of true makes a missing "ok" fail as well, instead of passing for false.
    QCOMPARE(a.json.value("ok").toBool(true), false);
    const QString status = a.json.value("task").toObject().value("status").toString();
    // Queued is accepted too, since the task may not have started within the limit.
    QVERIFY2(status == QLatin1String("running") || status == QLatin1String("queued"), a.run.out.constData());
    // The process ends at once, not when the command would have.
    QVERIFY(a.run.finished);
}

// No one can approve a step in a headless run: the answer comes at once
// and names the approval, long before the time limit.
void TestHeadlessVerbs::agentNeedingApprovalAnswersAtOnce()
{
    // A step that asks for the approval card, as the model's retry after the review's block does.
    const QString plan = QStringLiteral(
        R"([{"tool":"Shell","input":{"command":"echo approved > ran.txt","request_smart_mode_approval":true,)"
        R"("smart_mode_block_reason":"Auto-review: shell command requires approval before running."}}])");
    // Far past the run's own wait: an answer that waited for it never comes.
    const Answer a = headless({"agent", "--prompt", "run it", "--provider", "scripted", "--plan", plan, "--timeout-ms",
                               "600000", "--workspace", m_ws});
    // The program may wait 600000 ms, but runProgram gives up after 60000. Finishing at all
    // therefore proves that the answer did not wait for the time limit.
    QVERIFY2(a.run.finished, "the run waited for an approval no one can give");
    QCOMPARE(a.run.exitCode, 1);
    QCOMPARE(a.run.out.count('\n'), 1);
    QCOMPARE(a.json.value("ok").toBool(true), false);
    QCOMPARE(a.code(), QStringLiteral("approval_required"));
    const QJsonObject approval = a.json.value("approval").toObject();
    QCOMPARE(approval.value("permission").toString(), QStringLiteral("terminal.execute"));
    QCOMPARE(approval.value("tool").toString(), QStringLiteral("Shell"));
    // The message has to name the exact option, which the second run below then uses.
    QVERIFY2(a.message().contains(QLatin1String("--permission terminal.execute")), qPrintable(a.message()));
    // The command would have created this file, so its absence shows that the step did not run
    // before approval.
    QVERIFY(!QFileInfo::exists(m_ws + QStringLiteral("/ran.txt")));

    // The approval it names is the one that lets the step run.
    const Answer granted = headless({"agent", "--prompt", "run it", "--provider", "scripted", "--plan", plan,
                                     "--workspace", m_ws, "--permission", "terminal.execute"});
    QVERIFY2(granted.run.exitCode == 0, granted.run.out.constData());
    QVERIFY(QFileInfo::exists(m_ws + QStringLiteral("/ran.txt")));
}

void TestHeadlessVerbs::terminalInFreshProcess_data()
{
    // Every run is a new process, so terminals of an earlier one are unknown to it: the list is
    // empty and any id is refused.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("code");
    QTest::newRow("list is empty") << QStringList{"terminal", "list"} << "";
    QTest::newRow("read unknown") << QStringList{"terminal", "read", "--id", "term-1"} << "terminal_not_found";
    QTest::newRow("write unknown") << QStringList{"terminal", "write", "--id", "term-1", "--text", "ls"}
                                   << "terminal_not_found";
    QTest::newRow("close unknown") << QStringList{"terminal", "close", "--id", "term-1"} << "terminal_not_found";
}

void TestHeadlessVerbs::terminalInFreshProcess()
{
    QFETCH(QStringList, args);
    QFETCH(QString, code);
    const Answer a = headless(args);
    QVERIFY(a.run.finished);
    QCOMPARE(a.run.out.count('\n'), 1);
    if (code.isEmpty()) {
        QCOMPARE(a.run.exitCode, 0);
        QCOMPARE(a.json.value("terminals").toArray().size(), 0);
        return;
    }
    QCOMPARE(a.run.exitCode, 1);
    QCOMPARE(a.code(), code);
}

void TestHeadlessVerbs::terminalNewRunsInAPty()
{
    const Answer a = headless({"terminal", "new", "--workspace", m_ws});
    QVERIFY2(a.run.exitCode == 0, a.run.out.constData());
    const QJsonObject terminal = a.json.value("terminal").toObject();
    // The state comes from the answer itself, so it describes the terminal at the moment the line
    // was printed.
    QVERIFY2(terminal.value("state").toString() == QLatin1String("running"), a.run.out.constData());
    QVERIFY(!terminal.value("id").toString().isEmpty());
}

void TestHeadlessVerbs::commandRunsWithStandardStreamsClosed_data()
{
    // Shell syntax appended to the launcher: 0<&- closes standard input and 2>&- standard error.
    // The next column names the same descriptors for the checks.
    QTest::addColumn<QString>("redirections");
    QTest::addColumn<QStringList>("closed");
    QTest::newRow("stdin and stderr closed") << "0<&- 2>&-" << QStringList{"0", "2"};
    QTest::newRow("stdin closed") << "0<&-" << QStringList{"0"};
    QTest::newRow("stderr closed") << "2>&-" << QStringList{"2"};
}

// Started by a launcher that closed its standard streams but the output: a
// step's command still gets its output back, and each stream the program
// lacked is /dev/null, open for its direction and left to children, not a
// descriptor the program opened later.
void TestHeadlessVerbs::commandRunsWithStandardStreamsClosed()
{
    QFETCH(QString, redirections);
    QFETCH(QStringList, closed);
    // The second printf writes no newline, so the stderr field must be exactly fds-err.
    QString command = QStringLiteral("printf 'fds-out\\n'; printf fds-err >&2");
    // $PPID is the parent of the step's shell, here expected to be the program. For each closed
    // descriptor the command prints two lines: the target of the link and the open flags in octal.
    for (const QString &fd : closed)
        command += QStringLiteral("; readlink /proc/$PPID/fd/%1; sed -n 's/^flags:[[:space:]]*//p' /proc/$PPID/fdinfo/%1")
                       .arg(fd);
    const QJsonArray plan{QJsonObject{{"tool", "Shell"}, {"input", QJsonObject{{"command", command}}}}};
    const QStringList args{QStringLiteral("--headless"),
                           "agent",
                           "--prompt",
                           "run it",
                           "--provider",
                           "scripted",
                           "--plan",
                           QString::fromUtf8(QJsonDocument(plan).toJson(QJsonDocument::Compact)),
                           "--workspace",
                           m_ws,
                           "--permission",
                           "terminal.execute"};
    // With sh -c, the first argument after the script becomes $0 and the rest "$@", so blanks and
    // quotes in the plan survive. exec replaces the shell, so the descriptors and the exit code
    // are the program's own.
    const QString launcher = QStringLiteral(R"(exec "$0" "$@" )") + redirections;
    const ProcessRun run =
        runProgram(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), launcher, vorlexBinary()} + args, {},
                   kWaitMs);
    QVERIFY(run.finished);
    QCOMPARE(run.out.count('\n'), 1);
    QVERIFY2(run.exitCode == 0, run.out.constData());
    const QJsonObject step = QJsonDocument::fromJson(run.out)
                                 .object()
                                 .value("task")
                                 .toObject()
                                 .value("result")
                                 .toObject()
                                 .value("steps")
                                 .toArray()
                                 .first()
                                 .toObject();
    QVERIFY2(step.value("ok").toBool(), run.out.constData());
    const QJsonObject data = step.value("data").toObject();
    // The default of -1 keeps a missing exit code from passing as 0.
    QCOMPARE(data.value("exit_code").toInt(-1), 0);
    QCOMPARE(data.value("stderr").toString(), QStringLiteral("fds-err"));
    const QString out = data.value("stdout").toString();
    const QStringList lines = out.split(QLatin1Char('\n'));
    // One line for fds-out, two per closed descriptor and an empty piece after the last newline.
    // With descriptors 0 and 2 closed that is 1 + 4 + 1 = 6.
    QVERIFY2(lines.size() == 2 + 2 * closed.size(), qPrintable(out));
    QCOMPARE(lines.first(), QStringLiteral("fds-out"));
    for (qsizetype i = 0; i < closed.size(); ++i) {
        QCOMPARE(lines.at(1 + 2 * i), QStringLiteral("/dev/null"));
        bool octal = false;
        // Read as octal, as fdinfo prints it: a value ending in 1 means write-only on Linux, one
        // ending in 0 read-only.
        const int flags = lines.at(2 + 2 * i).toInt(&octal, 8);
        QVERIFY2(octal, qPrintable(out));
        QCOMPARE(flags & O_ACCMODE, closed.at(i) == QLatin1String("0") ? O_RDONLY : O_WRONLY);
        // Without close-on-exec the descriptor passes to child processes, so they do not start
        // with a gap at 0 or 2 either.
        QCOMPARE(flags & O_CLOEXEC, 0);
    }
}

void TestHeadlessVerbs::answerThatCannotBeWrittenFails_data()
{
    QTest::addColumn<QStringList>("args");
    // The shell applies redirections from left to right: "1>&5 5>&-" first points stdout at the
    // pipe without a reader, then closes the spare descriptor so that the program does not inherit
    // it.
    QTest::addColumn<QString>("redirection");
    QTest::addColumn<bool>("withOutputFile");
    // False where the message cannot be read: stderr is closed or broken itself, SIGPIPE may end
    // the program before it speaks, or the stdout was missing from the start.
    QTest::addColumn<bool>("messageSeen");
    // Descriptor 5 of the launcher: a pipe whose only reader is gone.
    const QString noReader = QStringLiteral("5>&-");
    // A command that ends after one answer, so these rows isolate the writing of that answer from
    // any serving.
    const QStringList status{QStringLiteral("--headless"), QStringLiteral("status")};
    QTest::newRow("stdout on /dev/full") << status << "1>/dev/full" << true << true;
    // Opens the root folder for reading as descriptor 1; the descriptor is valid, but a write to
    // it fails.
    QTest::newRow("stdout on a directory") << status << "1</" << true << true;
    QTest::newRow("stdout on /dev/full, stderr closed") << status << "1>/dev/full 2>&-" << true << false;
    // Ended by SIGPIPE, as git is, or told: either way not 0, and the file has the answer.
    QTest::newRow("stdout a pipe without a reader") << status << "1>&5 " + noReader << true << false;
    QTest::newRow("stdout on /dev/full, stderr a pipe without a reader")
        << status << "1>/dev/full 2>&5 " + noReader << true << false;
    // The help text is held to the same rule as a JSON answer.
    QTest::newRow("help on /dev/full") << QStringList{QStringLiteral("--help")} << "1>/dev/full" << false << true;
    // The host's only line carries its port and token; nobody can use a host
    // whose line reached no one.
    QTest::newRow("host line on /dev/full")
        << QStringList{QStringLiteral("--host"), QStringLiteral("--api-port"), QStringLiteral("0")} << "1>/dev/full"
        << false << true;
    // Started without stdout and without --output, the line has nowhere to
    // go: the host stops rather than serve unreachable.
    QTest::newRow("host line with stdout closed")
        << QStringList{QStringLiteral("--host"), QStringLiteral("--api-port"), QStringLiteral("0")} << "1>&-" << false
        << false;
    // An --output that names the missing stdout, or a file that cannot be
    // made, is no reader either.
    QTest::newRow("host line with stdout closed and --output naming it")
        << QStringList{QStringLiteral("--host"), QStringLiteral("--api-port"), QStringLiteral("0"),
                       QStringLiteral("--output"), QStringLiteral("/dev/stdout")}
        << "1>&-" << false << false;
    QTest::newRow("host line with stdout closed and an --output file that cannot be made")
        << QStringList{QStringLiteral("--host"), QStringLiteral("--api-port"), QStringLiteral("0"),
                       QStringLiteral("--output"), QStringLiteral("/nonexistent/host.json")}
        << "1>&-" << false << false;
}

// An answer that never reached stdout is not a success, as with git; the
// --output file still gets it.
void TestHeadlessVerbs::answerThatCannotBeWrittenFails()
{
    QFETCH(QStringList, args);
    QFETCH(QString, redirection);
    QFETCH(bool, withOutputFile);
    QFETCH(bool, messageSeen);
    const QString output = m_dir->path() + QStringLiteral("/answer.json");
    // Does not exist yet; the launcher creates it. There descriptor 5 is opened while 4 still
    // holds the reading side, so that open does not block, and closing 4 afterwards leaves 5
    // without a reader.
    const QString fifo = m_dir->path() + QStringLiteral("/fifo");
    if (withOutputFile)
        args << QStringLiteral("--output") << output;
    // The fifo opened for reading and writing, then its reading end closed:
    // a pipe nobody reads, without waiting for a reader to come and go.
    const QString launcher = QStringLiteral(R"(mkfifo "$VORLEX_FIFO" && exec 4<>"$VORLEX_FIFO" 5>"$VORLEX_FIFO" 4<&- && exec "$0" "$@" )")
                             + redirection;
    QProcessEnvironment extra;
    // Passed through the environment and quoted in the script, so the path needs no escaping
    // inside the shell text.
    extra.insert(QStringLiteral("VORLEX_FIFO"), fifo);
    const ProcessRun run =
        runProgram(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), launcher, vorlexBinary()} + args, extra,
                   kWaitMs);
    QVERIFY2(run.finished, "still running with its answer written nowhere");
    // A program ended by a signal is reported as -1, so it passes this check like an ordinary
    // failure code.
    QVERIFY2(run.exitCode != 0, run.err.constData());
    if (messageSeen)
        QVERIFY2(run.err.contains("vorlex: write failure on standard output"),
                 run.exitCode == -1 ? "ended by a signal, nothing said" : run.err.constData());
    // The permission check first drops the bits Qt sets for the current user, which repeat the
    // owner's rights when the owner asks. What remains must be exactly read and write for the
    // owner, mode 0600.
    if (withOutputFile) {
        QVERIFY2(QJsonDocument::fromJson(readAll(output)).isObject(), "the --output file has no answer");
        // It may carry a host token: the owner's alone.
        QCOMPARE(QFile::permissions(output) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

// A host that stopped because its line reached nobody on stdout must not
// leave a file saying it is up, with a port and token that lead nowhere.
void TestHeadlessVerbs::stoppedHostLeavesNoLiveAnnouncement()
{
    const QString output = m_dir->path() + QStringLiteral("/host.json");
    // Here --output is a file that can be written, so unlike the host rows above there is a place
    // where a stale announcement could stay behind.
    const ProcessRun run =
        runProgram(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral(R"(exec "$0" "$@" 1>/dev/full)"), vorlexBinary(),
                    QStringLiteral("--host"), QStringLiteral("--api-port"), QStringLiteral("0"),
                    QStringLiteral("--output"), output},
                   {}, kWaitMs);
    QVERIFY2(run.finished, "still serving");
    QVERIFY(run.exitCode != 0);
    // Several endings pass: no file, a file without JSON, or an object that is not ok and has no
    // token. The first two both parse to an empty object.
    const QJsonObject left = QJsonDocument::fromJson(readAll(output)).object();
    QVERIFY2(!left.value(QStringLiteral("ok")).toBool() && !left.contains(QStringLiteral("token")),
             "the --output file announces a host that is gone");
}

// An --output pipe nobody opens for reading blocks its writer: the answer
// must still have reached stdout, not wait behind it.
void TestHeadlessVerbs::answerReachesStdoutPastAnOutputPipeWithoutReader()
{
    const QString fifo = m_dir->path() + QStringLiteral("/answer.fifo");
    // Created before the start, so the program finds an existing pipe under the --output path
    // instead of making a regular file.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const ProcessRun run = runProgram(
        vorlexBinary(), {QStringLiteral("--headless"), QStringLiteral("status"), QStringLiteral("--output"), fifo}, {},
        20000);
    // Whether the program finished is left open, since it may still be waiting for a reader of the
    // pipe. What it wrote to stdout until then is what counts.
    QVERIFY2(QJsonDocument::fromJson(run.out).isObject(), "no answer on stdout");
}

// --output naming the very stream the answer goes to: the reader of one
// JSON line must not get a second one after it.
void TestHeadlessVerbs::answerWrittenOnceWhenOutputIsStdout()
{
    const ProcessRun run = runProgram(vorlexBinary(),
                                      {QStringLiteral("--headless"), QStringLiteral("status"), QStringLiteral("--output"),
                                       QStringLiteral("/dev/stdout")},
                                      {}, kWaitMs);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // Exactly one newline: a second copy of the answer through /dev/stdout would bring a second
    // one.
    QCOMPARE(run.out.count('\n'), 1);
}

// A host that told stdout it is up, with an --output pipe nobody reads yet:
// the client that read the line can use the port and token it got.
void TestHeadlessVerbs::hostAnnouncedOnStdoutServesBeforeItsOutputPipeIsRead()
{
    const QString fifo = m_dir->path() + QStringLiteral("/host.fifo");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Started directly and not with runProgram, because the test has to talk to the host while it
    // is still running.
    QProcess host;
    // The home folder and the settings file lie in m_dir, so they vanish with the test's folder.
    host.setProcessEnvironment(tracedProgramEnvironment(m_dir->path() + QStringLiteral("/hosthome"),
                                                        m_dir->path() + QStringLiteral("/host.ini")));
    host.start(vorlexBinary(), {QStringLiteral("--host"), QStringLiteral("--api-port"), QStringLiteral("0"),
                                QStringLiteral("--output"), fifo});
    // Runs on every way out, including a failed check. It kills instead of asking, as the host may
    // be stuck opening the pipe that this test never reads.
    const auto stop = qScopeGuard([&host] {
        host.kill();
        host.waitForFinished(10000);
    });
    // Keeps the event loop turning while it waits, so the process output gets collected; a full
    // line must be there before it is parsed.
    QTRY_VERIFY_WITH_TIMEOUT(host.canReadLine(), 20000);
    const QJsonObject line = QJsonDocument::fromJson(host.readLine()).object();
    QVERIFY(line.value(QStringLiteral("ok")).toBool());
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), quint16(line.value(QStringLiteral("port")).toInt()));
    // A connection alone proves little, as the system accepts it for a listening socket even when
    // the program is busy. The request below needs the program to answer.
    QVERIFY(client.waitForConnected(10000));
    // The empty line at the end completes the request; without it the server would go on waiting
    // for headers.
    client.write("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                 + line.value(QStringLiteral("token")).toString().toUtf8() + "\r\nConnection: close\r\n\r\n");
    QVERIFY2(client.waitForReadyRead(10000), "no answer from a host announced as up");
    // The start of the first chunk is enough: the status line comes first, and 200 means that the
    // announced token was accepted.
    QVERIFY(client.readAll().startsWith("HTTP/1.1 200"));
}

void TestHeadlessVerbs::outputNamingStderrsFileLeavesItsLog_data()
{
    QTest::addColumn<QString>("output");
    // Two names for descriptor 2 of the program itself, so both lead to the log that the launcher
    // opened.
    QTest::newRow("/dev/stderr") << "/dev/stderr";
    QTest::newRow("/dev/fd/2") << "/dev/fd/2";
}

// --output naming the file the caller's stderr appends to: the answer may be
// added there, but what the log held before, and its mode, stay.
void TestHeadlessVerbs::outputNamingStderrsFileLeavesItsLog()
{
    QFETCH(QString, output);
    const QString log = m_dir->path() + QStringLiteral("/err.log");
    {
        // The block closes the file, so the earlier line is on disk before the program appends.
        // Mode 0644 gives the check at the end something to lose.
        QFile f(log);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("earlier line\n");
        QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                 | QFileDevice::ReadOther));
    }
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("VORLEX_LOG"), log);
    // 2>> opens the log for appending, as a caller that collects messages over several runs would.
    const ProcessRun run = runProgram(QStringLiteral("/bin/sh"),
                                      {QStringLiteral("-c"), QStringLiteral(R"(exec "$0" "$@" 2>>"$VORLEX_LOG")"),
                                       vorlexBinary(), QStringLiteral("--headless"), QStringLiteral("status"),
                                       QStringLiteral("--output"), output},
                                      extra, kWaitMs);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // Only the beginning is fixed, so the answer may follow the earlier line. An empty or replaced
    // file fails.
    QVERIFY2(readAll(log).startsWith("earlier line\n"), "the caller's log was replaced by the answer");
    // A regular --output file is narrowed to its owner in the tests above. The caller's log must
    // not be, and the read bit for others shows whether it was.
    QVERIFY(QFile::permissions(log) & QFileDevice::ReadOther);
}

void TestHeadlessVerbs::answerToAMissingStdoutIsDiscardedAsGitDoes_data()
{
    // No host among the rows: with stdout closed and no usable --output, a host must fail, as the
    // rows of answerThatCannotBeWrittenFails demand.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("withOutputFile");
    QTest::newRow("status") << QStringList{QStringLiteral("--headless"), QStringLiteral("status")} << false;
    QTest::newRow("status with --output") << QStringList{QStringLiteral("--headless"), QStringLiteral("status")} << true;
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << false;
}

// Started with descriptor 1 closed, the program writes its answer to the
// /dev/null put there and ends 0, as git does with a closed stdout; an
// --output file still gets the answer.
void TestHeadlessVerbs::answerToAMissingStdoutIsDiscardedAsGitDoes()
{
    QFETCH(QStringList, args);
    QFETCH(bool, withOutputFile);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString output = dir.filePath(QStringLiteral("answer.json"));
    if (withOutputFile)
        args << QStringLiteral("--output") << output;
    // Only descriptor 1 is closed; standard error stays open, so the checks below can see any
    // complaint.
    const ProcessRun run = runProgram(
        QStringLiteral("/bin/sh"),
        QStringList{QStringLiteral("-c"), QStringLiteral(R"(exec "$0" "$@" 1>&-)"), vorlexBinary()} + args, {}, kWaitMs);
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // The exit code alone would miss a program that complains and still ends with 0.
    QVERIFY2(!run.err.contains("write failure"), run.err.constData());
    if (withOutputFile)
        QVERIFY2(QJsonDocument::fromJson(readAll(output)).isObject(), "the --output file has no answer");
}

VORLEX_TEST_MAIN(TestHeadlessVerbs)
#include "tst_headlessverbs.moc"
