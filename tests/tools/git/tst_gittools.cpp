/*
 * Checks the six git tools in three ways: by the definitions the registry reports, by execute()
 * called on a tool directly, and by whole calls through the registry or an engine run. Direct
 * calls skip the registry's schema check, so they reach the argument handling of the tools
 * themselves. Rows that need a repository build their own, so no row sees the commits or staged
 * files of another. What a call claims is compared with git run straight on the clone and its bare
 * upstream. The program also serves as git's askpass helper, and the entry point sorts that case
 * out before any test starts.
 */
#include "core/tools/git/gittools.h"
#include "core/tools/toolregistry.h"
#include "core/permissions/permissionengine.h"
#include "tests/agent/agentfixture.h"
#include "tests/git/githttpserver.h"
#include "tests/git/gitfixture.h"
#include "tests/support/testenv.h"

#include <QDateTime>
#include <QDir>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QProcess>
#include <QtConcurrent/QtConcurrentRun>

// The agent's git tools on real repositories with a local bare upstream (and
// a loopback HTTP upstream that asks for credentials), called through the
// registry from a pool thread while this thread runs its loop, and held by
// the mode policy in scripted engine runs.

using namespace GitFixture;

namespace {

// definitions() compares this list, sorted, with the names the registry reports, so its order is
// free, but a tool added to or dropped from registerGitTools() must be changed here too.
const QStringList kToolNames{QStringLiteral("git.status"), QStringLiteral("git.log"),    QStringLiteral("git.diff"),
                             QStringLiteral("git.stage"),  QStringLiteral("git.commit"), QStringLiteral("git.push")};

// The registry takes ownership of the tools, while the service is passed as a bare pointer and
// stays with the caller. A null service is accepted here, which definitions() uses because it
// reads the definitions and invokes nothing.
void registerGitTools(ToolRegistry &registry, GitService *git)
{
    registry.registerTool(std::make_unique<GitStatusTool>(git));
    registry.registerTool(std::make_unique<GitLogTool>(git));
    registry.registerTool(std::make_unique<GitDiffTool>(git));
    registry.registerTool(std::make_unique<GitStageTool>(git));
    registry.registerTool(std::make_unique<GitCommitTool>(git));
    registry.registerTool(std::make_unique<GitPushTool>(git));
}

// A clone with its bare upstream, its git service, and the six tools in a
// registry whose permissions are granted for the session.
QString madeFolder(const Repos &repos, const QString &folder)
{
    // An empty folder name yields the clone itself, for which mkpath() has nothing to do. A named
    // folder is created before the service is built on it.
    const QString path = folder.isEmpty() ? repos.work : repos.work + QLatin1Char('/') + folder;
    QDir().mkpath(path);
    return path;
}

struct Tools {
    // The workspace is the clone, or the folder of it named.
    explicit Tools(const QString &folder = QString())
        : repos(makeRepos())
        , svc(std::make_unique<Service>(madeFolder(*repos, folder)))
    {
        registerGitTools(registry, &svc->git);
        // All three permissions are granted up front, so a refusal seen by a test comes from the
        // schema, the tool, the workspace or git and not from a missing grant.
        for (const char *id : {"git.read", "git.write", "git.push"})
            permissions.grant(QString::fromLatin1(id), QStringLiteral("session"));
    }

    // Counts from the top of the clone, also when the workspace is a subfolder of it: with
    // Tools("sub"), the file in the workspace is work("sub/in.txt").
    [[nodiscard]] QString work(const QString &name) const { return repos->work + QLatin1Char('/') + name; }
    // The file name becomes the commit's subject, and the log and upstream checks recognise
    // commits by it. This runs git directly and not through the service, so a test that relies on
    // the service's snapshot refreshes it afterwards.
    void commitFile(const QString &name, const QByteArray &bytes)
    {
        writeFile(work(name), bytes);
        git(repos->work, {"add", name});
        git(repos->work, {"commit", "-q", "-m", name});
    }

    // Through the registry on a pool thread while this thread runs its loop.
    ToolResult invoke(const QString &name, const QJsonObject &args, int timeoutMs = -1)
    {
        ToolInvokeOptions options;
        options.timeoutMs = timeoutMs;
        // The name, arguments and options are copied into the task, but the registry is reached
        // through this, so the object has to stay alive until the future has finished.
        QFuture<ToolResult> future =
            QtConcurrent::run([this, name, args, options] { return registry.invoke(name, args, options); });
        // The macro leaves its function with a plain return when the time is up, which does not
        // compile in a function that returns a value. The lambda gives it a void function to
        // leave. Control then goes on below, so the future is tested again, because result() on an
        // unfinished one would block this thread and the loop the service needs.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 60000); }();
        return future.isFinished() ? future.result() : ToolResult();
    }

    // Members are built in this order and destroyed in reverse. The registry with its tools goes
    // first, then the permissions, then the service and bus they point to, and the clone on disk
    // last.
    std::unique_ptr<Repos> repos;
    std::unique_ptr<Service> svc;
    PermissionEngine permissions{&svc->bus};
    ToolRegistry registry{&permissions, &svc->bus, &svc->workspace};
};

// Each context gets a fresh token, so cancelling one call does not touch the next. A negative
// offset gives a deadline already passed, and 0 leaves the deadline at its default.
ToolExecutionContext contextFor(qint64 fromNowMs = 30000)
{
    ToolExecutionContext ctx;
    ctx.cancelToken = std::make_shared<CancellationToken>();
    if (fromNowMs != 0)
        ctx.deadlineMs = QDateTime::currentMSecsSinceEpoch() + fromNowMs;
    return ctx;
}

QString describe(const ToolResult &r)
{
    // The three texts go in with a single arg() call, which does not look for place markers in
    // what it has just inserted. Chained calls would damage a message or JSON that itself contains
    // something like %3.
    return QStringLiteral("%1 %2 %3 %4")
        .arg(r.status)
        .arg(r.errorCode, r.errorMessage, QString::fromUtf8(QJsonDocument(r.data).toJson(QJsonDocument::Compact)));
}

// Dropping empty parts removes the piece after the final newline: "a\nb\n" gives two entries and
// empty output gives none, so the size can be used as a line count.
QStringList lines(const QString &text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Reads the index from git itself, as an independent check of what the service reports. Git lists
// the names in path order, so expected lists are written sorted.
QStringList stagedNames(const QString &repo)
{
    return lines(git(repo, {"diff", "--cached", "--name-only"}).out);
}

} // namespace

// Qt Test runs initTestCase() once before the other slots, and runs a slot that has a partner
// ending in _data once for each row of that partner.
class TestGitTools : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void definitions_data();
    void definitions();
    void logThroughTheRegistry_data();
    void logThroughTheRegistry();
    void logCountIsClampedWhenCalledDirectly_data();
    void logCountIsClampedWhenCalledDirectly();
    void diff_data();
    void diff();
    void diffPathsOfASubfolderWorkspace_data();
    void diffPathsOfASubfolderWorkspace();
    void statusWithoutWorkspaceAnswersAtOnce();
    void missingServiceAndAbortedCalls();
    void stageArgumentsWhenCalledDirectly();
    void writes_data();
    void writes();
    void pushParkedForCredentialsOutlivesTheCall();
    void cancelledWhileTheJobWaits();
    void modePolicyInAScriptedRun_data();
    void modePolicyInAScriptedRun();
};

void TestGitTools::initTestCase()
{
    isolateGit();
    // The loopback server takes pushes; no credential helper, so git asks
    // this program, which refuses (see main).
    qputenv("GIT_CONFIG_COUNT", "3");
    // Git reads the pairs numbered 0 up to the count minus one and fails if one is missing. A
    // count of 3 with index 2 set here therefore relies on pairs 0 and 1 being in the environment
    // already, so isolateGit() has to come first.
    qputenv("GIT_CONFIG_KEY_2", "http.receivepack");
    qputenv("GIT_CONFIG_VALUE_2", "true");
}

void TestGitTools::definitions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("permission");
    QTest::addColumn<QString>("capability");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("effects");
    // Expected value of the schema's additionalProperties: true where undeclared arguments are let
    // through, false for git.commit alone.
    QTest::addColumn<bool>("open");
    const int writes = int(ToolEffect::WritesFiles);
    const int runs = int(ToolEffect::RunsCommands);
    const int network = int(ToolEffect::ReachesNetwork);
    QTest::newRow("status") << "git.status" << "git.read" << "read" << 25000 << 0 << true;
    QTest::newRow("log") << "git.log" << "git.read" << "read" << 30000 << 0 << true;
    QTest::newRow("diff") << "git.diff" << "git.read" << "read" << 30000 << 0 << true;
    QTest::newRow("stage") << "git.stage" << "git.write" << "write" << 30000 << writes << true;
    QTest::newRow("commit") << "git.commit" << "git.write" << "write" << 30000 << (writes | runs) << false;
    QTest::newRow("push") << "git.push" << "git.push" << "write" << 120000 << (runs | network) << true;
}

void TestGitTools::definitions()
{
    QFETCH(QString, name);
    QFETCH(int, effects);
    QFETCH(bool, open);
    EventBus bus;
    ToolRegistry registry(nullptr, &bus, nullptr);
    registerGitTools(registry, nullptr);
    QStringList names = registry.canonicalToolNames();
    names.sort();
    QStringList expected = kToolNames;
    expected.sort();
    QCOMPARE(names, expected);
    const ToolDefinition d = registry.definition(name);
    QCOMPARE(d.name, name);
    QCOMPARE(d.version, 1);
    QCOMPARE(d.category, QStringLiteral("git"));
    // QTEST looks up the expected value by its column name, which is why some columns are not
    // fetched above. Joining the list with commas also catches an extra entry, since two
    // permissions would read as "git.read,git.write".
    QTEST(d.requiredPermissions.join(u','), "permission");
    QTEST(d.capabilities.join(u','), "capability");
    QCOMPARE(d.requiredWorkspaceCapabilities, QStringList{QStringLiteral("git")});
    QTEST(d.defaultTimeoutMs, "timeoutMs");
    // A cancelled call does return early, but the git job it queued still runs to its end, as
    // cancelledWhileTheJobWaits() shows.
    QVERIFY(!d.supportsCancellation);
    QVERIFY(d.outputSchema.isEmpty());
    QCOMPARE(int(d.effects.toInt()), effects);
    // A missing key reads as false here, so a schema that lost the key would fail in the five rows
    // that expect true.
    QCOMPARE(d.inputSchema.value(QStringLiteral("additionalProperties")).toBool(), open);
    QCOMPARE(d.inputSchema.contains(QStringLiteral("required")), name == QLatin1String("git.commit"));
}

void TestGitTools::logThroughTheRegistry_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("subjects");
    QTest::newRow("no arguments: all, newest first")
        << QJsonObject{} << 200 << "" << QStringList{"c.txt", "b.txt", "a.txt", "first"};
    QTest::newRow("count") << QJsonObject{{"max_count", 2}} << 200 << "" << QStringList{"c.txt", "b.txt"};
    // The history is first, a, b, c, so HEAD~3 is "first" and HEAD~1 is b. A range leaves out its
    // start and keeps its end, which gives b and a. The blanks around it must be trimmed before
    // git sees it.
    QTest::newRow("range with blanks") << QJsonObject{{"range", "  HEAD~3..HEAD~1 "}} << 200 << ""
                                       << QStringList{"b.txt", "a.txt"};
    // An empty code in a refused row means that the error code is not compared, just the status.
    QTest::newRow("count of the wrong type refused by the schema")
        << QJsonObject{{"max_count", "2"}} << 400 << "" << QStringList{};
    QTest::newRow("range naming no revision") << QJsonObject{{"range", "nosuch"}} << 400 << "git_failed"
                                              << QStringList{};
    // Git would take this as an option and write the log to a file, so the row expects a refusal,
    // and the test also checks that no such file appeared in the clone.
    QTest::newRow("option as range") << QJsonObject{{"range", "--output=leak.txt"}} << 400 << "invalid_input"
                                     << QStringList{};
    // The check for a leading dash has to work on the trimmed text, or the blanks would hide the
    // option from it.
    QTest::newRow("option after blanks") << QJsonObject{{"range", "  -p"}} << 400 << "invalid_input" << QStringList{};
    // Process arguments end at the first NUL, so git would see a plain "HEAD" while the caller had
    // asked for something else.
    QTest::newRow("NUL in range") << QJsonObject{{"range", QStringLiteral("HEAD") + QChar(0) + "--output=leak.txt"}} << 400
                                  << "invalid_input" << QStringList{};
    // The schema refuses this count before the tool runs. The clamp inside the tool is reached by
    // the direct call in logCountIsClampedWhenCalledDirectly().
    QTest::newRow("count above the schema's bound") << QJsonObject{{"max_count", 500}} << 400 << "" << QStringList{};
}

void TestGitTools::logThroughTheRegistry()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, code);
    QFETCH(QStringList, subjects);
    Tools t;
    QVERIFY(t.svc->git.isRepo());
    // These three commits sit on top of the "first" commit that the clone starts with, so a log
    // without limits has four entries.
    t.commitFile("a.txt", "a\n");
    t.commitFile("b.txt", "b\n");
    t.commitFile("c.txt", "c\n");
    const ToolResult r = t.invoke("git.log", args);
    QTEST(r.status, "status");
    if (r.status != 200) {
        if (!code.isEmpty())
            QCOMPARE(r.errorCode, code);
        if (code == QLatin1String("git_failed"))
            QVERIFY2(r.errorMessage.contains(QLatin1String("nosuch")), qPrintable(r.errorMessage));
        QVERIFY(!QFileInfo::exists(t.work("leak.txt")));
        return;
    }
    QVERIFY2(r.ok, qPrintable(describe(r)));
    QVERIFY(r.data.value("ok").toBool());
    const QString log = r.data.value("log").toString();
    QVERIFY(log.endsWith(QLatin1Char('\n')));
    QStringList got;
    const QString head = git(t.repos->work, {"rev-parse", "HEAD"}).out.trimmed();
    for (const QString &line : lines(log)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        // Each line has five fields parted by tabs: the full hash, its abbreviation, the subject,
        // the author, and a last one whose content is not checked. A subject holding a tab would
        // break this count.
        QCOMPARE(fields.size(), 5);
        QCOMPARE(fields.at(0).size(), 40);
        QVERIFY(fields.at(0).startsWith(fields.at(1)));
        QCOMPARE(fields.at(3), QStringLiteral("Test Author"));
        got.append(fields.at(2));
    }
    QCOMPARE(got, subjects);
    if (args.isEmpty())
        QVERIFY(log.startsWith(head));
}

void TestGitTools::logCountIsClampedWhenCalledDirectly_data()
{
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("listed");
    QTest::newRow("zero lists one") << 0 << 1;
    QTest::newRow("negative lists one") << -7 << 1;
    QTest::newRow("500 lists 100") << 500 << 100;
}

void TestGitTools::logCountIsClampedWhenCalledDirectly()
{
    QFETCH(int, asked);
    QFETCH(int, listed);
    Tools t;
    // With the clone's first commit this makes 106, more than the cap of 100. With fewer than 100
    // commits the row asking for 500 could not tell a clamp from a short history.
    for (int i = 0; i < 105; ++i)
        git(t.repos->work, {"commit", "-q", "--allow-empty", "-m", QString::number(i)});
    GitLogTool tool(&t.svc->git);
    // Calls the tool without the registry, whose schema would answer 500 with status 400 before
    // the clamp was reached.
    const ToolResult r = tool.execute({{"max_count", asked}}, contextFor());
    QVERIFY2(r.ok, qPrintable(describe(r)));
    QCOMPARE(int(lines(r.data.value("log").toString()).size()), listed);
}

void TestGitTools::diff_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("files");
    // Without "staged" the diff is between the index and the working tree. README.md is staged and
    // not touched since, so it is missing here.
    QTest::newRow("working tree") << QJsonObject{} << 200 << QStringList{"a.txt", "b.txt"};
    // Here the index is compared with HEAD. Git sorts names by byte value, so the capital R puts
    // README.md before b.txt.
    QTest::newRow("staged") << QJsonObject{{"staged", true}} << 200 << QStringList{"README.md", "b.txt"};
    // Blanks at the ends belong to the name: beside b.txt, "  b.txt " is another file.
    QTest::newRow("staged, blanks at the ends of the path name another file")
        << QJsonObject{{"staged", true}, {"path", "  b.txt "}} << 200 << QStringList{};
    QTest::newRow("staged, path") << QJsonObject{{"staged", true}, {"path", "b.txt"}} << 200 << QStringList{"b.txt"};
    QTest::newRow("path not changed") << QJsonObject{{"path", "README.md"}} << 200 << QStringList{};
    QTest::newRow("staged of the wrong type refused by the schema") << QJsonObject{{"staged", "yes"}} << 400
                                                                    << QStringList{};
    // Taken as a path, the text matches no changed file, so the answer is a success with an empty
    // diff and no file is written.
    QTest::newRow("option-like path stays a path") << QJsonObject{{"path", "--output=leak.txt"}} << 200
                                                   << QStringList{};
    QTest::newRow("path leading out") << QJsonObject{{"path", "../upstream.git/HEAD"}} << 400 << QStringList{};
    QTest::newRow("NUL in path") << QJsonObject{{"path", QStringLiteral("a.txt") + QChar(0) + "b"}} << 400
                                 << QStringList{};
}

void TestGitTools::diff()
{
    QFETCH(QJsonObject, args);
    QFETCH(int, status);
    QFETCH(QStringList, files);
    Tools t;
    t.commitFile("a.txt", "a\n");
    t.commitFile("b.txt", "b\n");
    // b staged and changed again; a changed; README staged.
    writeFile(t.work("b.txt"), "b2\n");
    writeFile(t.work("README.md"), "changed\n");
    git(t.repos->work, {"add", "b.txt", "README.md"});
    // Writing b.txt again after the add gives it three contents: "b" in HEAD, "b2" in the index
    // and "b3" on disk. That is why it shows up in both the plain and the staged diff.
    writeFile(t.work("b.txt"), "b3\n");
    writeFile(t.work("a.txt"), "a2\n");
    const ToolResult r = t.invoke("git.diff", args);
    QCOMPARE(r.status, status);
    if (status != 200) {
        // The 400 may come from the schema, the tool or git, so any code beginning with "invalid"
        // is accepted besides git_failed.
        QVERIFY2(r.errorCode == QLatin1String("git_failed") || r.errorCode == QLatin1String("invalid_input")
                     || r.errorCode.startsWith(QLatin1String("invalid")),
                 qPrintable(describe(r)));
        QVERIFY(!QFileInfo::exists(t.work("leak.txt")));
        return;
    }
    const QString diffText = r.data.value("diff").toString();
    QStringList got;
    for (const QString &line : lines(diffText)) {
        // Split at blanks, "diff --git a/b.txt b/b.txt" has "a/b.txt" as part 2, and dropping two
        // characters leaves "b.txt". This holds for names without blanks.
        if (line.startsWith(QLatin1String("diff --git a/")))
            got.append(line.section(QLatin1Char(' '), 2, 2).mid(2));
    }
    QCOMPARE(got, files);
    // Looks for the start of a terminal colour sequence, since the diff is handed on as plain
    // text.
    QVERIFY(!diffText.contains(QLatin1String("\x1b[")));
    QVERIFY(!QFileInfo::exists(t.work("leak.txt")));
}

void TestGitTools::diffPathsOfASubfolderWorkspace_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("shown");
    // %W is the repository's top, one folder above the workspace.
    QTest::newRow("path climbing out") << "../top.txt" << 400 << "";
    // In git a pathspec starting with ":/" or ":(top)" counts from the repository's top and not
    // from the current folder, so it can leave the workspace without containing "..".
    QTest::newRow(":/ pathspec leading out") << ":/top.txt" << 400 << "";
    QTest::newRow(":(top) pathspec leading out") << ":(top)top.txt" << 400 << "";
    QTest::newRow("absolute path outside") << "%W/top.txt" << 400 << "";
    QTest::newRow("path inside") << "in.txt" << 200 << "+INSIDE changed";
    QTest::newRow(":/ pathspec inside") << ":/sub/in.txt" << 200 << "+INSIDE changed";
    // The path is judged by where it ends up: this one steps above the workspace but lands in it
    // again, so it is allowed.
    QTest::newRow("path climbing back in") << "../sub/in.txt" << 200 << "+INSIDE changed";
}

// A workspace opened on a folder of a repository: git would show the
// changes of files beside that folder.
void TestGitTools::diffPathsOfASubfolderWorkspace()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, shown);
    Tools t(QStringLiteral("sub"));
    // The content serves as a marker. The test searches the whole result for it, error message and
    // data included, so a leak shows wherever it turns up.
    t.commitFile("top.txt", "TOPSECRET\n");
    t.commitFile("sub/in.txt", "INSIDE\n");
    writeFile(t.work("top.txt"), "TOPSECRET changed\n");
    writeFile(t.work("sub/in.txt"), "INSIDE changed\n");
    // The clone's location is not known while the rows are built, so the placeholder is filled in
    // here.
    path.replace(QLatin1String("%W"), t.repos->work);
    const ToolResult r = t.invoke("git.diff", {{"path", path}});
    QCOMPARE(r.status, status);
    QVERIFY2(!describe(r).contains(QLatin1String("TOPSECRET")), qPrintable(describe(r)));
    if (status != 200) {
        QCOMPARE(r.errorCode, QStringLiteral("git_failed"));
        QVERIFY2(r.errorMessage.contains(QLatin1String("outside the workspace")), qPrintable(r.errorMessage));
        return;
    }
    QVERIFY2(r.data.value("diff").toString().contains(shown), qPrintable(describe(r)));
}

void TestGitTools::statusWithoutWorkspaceAnswersAtOnce()
{
    EventBus bus;
    WorkspaceService workspace(&bus);
    GitService git(&workspace, &bus);
    GitStatusTool tool(&git);
    const ToolResult r = tool.execute({}, contextFor());
    QVERIFY2(r.ok, qPrintable(describe(r)));
    QCOMPARE(r.status, 200);
    QVERIFY(r.data.value("ok").toBool());
    // The default of true makes a missing key fail the comparison, where a plain toBool() would
    // read it as the expected false.
    QCOMPARE(r.data.value("workspace_open").toBool(true), false);
    // Through the registry the workspace's git capability is missing.
    Tools t;
    // The definitions require the "git" workspace capability, so with the workspace closed the
    // registry answers 503, although the tool called directly answers 200.
    t.svc->workspace.close();
    const ToolResult viaRegistry = t.invoke("git.status", {});
    QCOMPARE(viaRegistry.status, 503);
    QCOMPARE(viaRegistry.errorCode, QStringLiteral("capability_unavailable"));
}

void TestGitTools::missingServiceAndAbortedCalls()
{
    const QList<std::shared_ptr<ITool>> tools{
        std::make_shared<GitStatusTool>(nullptr), std::make_shared<GitLogTool>(nullptr),
        std::make_shared<GitDiffTool>(nullptr),   std::make_shared<GitStageTool>(nullptr),
        std::make_shared<GitCommitTool>(nullptr), std::make_shared<GitPushTool>(nullptr)};
    // One set of arguments satisfies both git.commit and git.stage, so a 400 for bad input cannot
    // take the place of the answers expected below.
    const QJsonObject args{{"message", "m"}, {"all", true}};
    for (const auto &tool : tools) {
        const ToolResult missing = tool->execute(args, contextFor());
        QCOMPARE(missing.status, 500);
        QCOMPARE(missing.errorCode, QStringLiteral("git_unavailable"));
        QCOMPARE(missing.errorMessage, QStringLiteral("Git service missing"));
        ToolExecutionContext cancelled = contextFor();
        cancelled.cancelToken->requestCancel();
        // Cancellation and a passed deadline are reported even though the service is missing, so
        // these checks have to come before the one for the service. The 408 is for a call that
        // starts too late; one that runs out of time while its job is under way gets 504, as in
        // pushParkedForCredentialsOutlivesTheCall().
        QCOMPARE(tool->execute(args, cancelled).status, 499);
        QCOMPARE(tool->execute(args, contextFor(-1)).status, 408);
    }
}

void TestGitTools::stageArgumentsWhenCalledDirectly()
{
    Tools t;
    GitStageTool tool(&t.svc->git);
    // None of these entries can be used as a path: empty, blank, a number, null and an object. The
    // tool must treat such a list as if no paths were given.
    const QJsonArray noPaths{"", "  ", 7, QJsonValue(), QJsonObject{{"path", "a.txt"}}};
    // Types are not converted either: a lone string is not a list of paths, and the string "true"
    // does not count as all=true.
    for (const QJsonObject &args : {QJsonObject{{"paths", noPaths}}, QJsonObject{{"paths", "a.txt"}},
                                    QJsonObject{{"all", "true"}}, QJsonObject{}}) {
        const ToolResult r = tool.execute(args, contextFor());
        QCOMPARE(r.status, 400);
        QCOMPARE(r.errorCode, QStringLiteral("invalid_input"));
        QCOMPARE(r.errorMessage, QStringLiteral("Provide paths[] or all=true"));
    }
    GitCommitTool commit(&t.svc->git);
    for (const QJsonObject &args : {QJsonObject{{"message", 5}}, QJsonObject{{"message", QString(" \n\t")}}}) {
        const ToolResult r = commit.execute(args, contextFor());
        QCOMPARE(r.errorCode, QStringLiteral("invalid_input"));
        QCOMPARE(r.errorMessage, QStringLiteral("message is required"));
    }
    // Cut at the NUL, the message would read "ok" and the rest would be lost without a word, so
    // the whole message is refused.
    const ToolResult nul = commit.execute({{"message", QStringLiteral("ok") + QChar(0) + "hidden"}}, contextFor());
    QCOMPARE(nul.errorCode, QStringLiteral("invalid_input"));
    // One commit is what the clone started with, so none of the refused calls created another.
    QCOMPARE(git(t.repos->work, {"rev-list", "--count", "HEAD"}).out.trimmed(), QStringLiteral("1"));
}

void TestGitTools::writes_data()
{
    // The scene names the state that writes() prepares. The message column is a part of the
    // expected error text, and upstreamHead is the subject of the last commit on the upstream's
    // main after the call.
    QTest::addColumn<QString>("scene");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("upstreamHead");

    // The empty entry is dropped but the repeated one stays in the reported list, so "staged"
    // comes back with three names while the index holds two files.
    QTest::newRow("stage paths, duplicates kept")
        << "edits" << "git.stage" << QJsonObject{{"paths", QJsonArray{"a.txt", "b.txt", "a.txt", ""}}} << 200
        << "" << "first";
    QTest::newRow("stage of a name with a blank at its start, beside the name without it")
        << "edits" << "git.stage" << QJsonObject{{"paths", QJsonArray{" a.txt"}}} << 400
        << "pathspec ' a.txt' did not match" << "first";
    QTest::newRow("stage all beats paths")
        << "edits" << "git.stage" << QJsonObject{{"all", true}, {"paths", QJsonArray{"a.txt"}}} << 200 << ""
        << "first";
    QTest::newRow("stage with only blanks")
        << "edits" << "git.stage" << QJsonObject{{"paths", QJsonArray{"", "  "}}} << 400
        << "Provide paths[] or all=true" << "first";
    QTest::newRow("stage of a path git does not know")
        << "edits" << "git.stage" << QJsonObject{{"paths", QJsonArray{"nosuch.txt"}}} << 400 << "nosuch.txt"
        << "first";
    // Read as an option, -A would stage everything. The row expects git to complain of an unknown
    // path, and the test then finds the index empty.
    QTest::newRow("stage of an option-like path")
        << "edits" << "git.stage" << QJsonObject{{"paths", QJsonArray{"-A"}}} << 400 << "-A" << "first";
    // This refusal is expected under the code git_failed, unlike a NUL in a commit message or a
    // log range, which gives invalid_input.
    QTest::newRow("stage of a path with NUL")
        << "edits" << "git.stage" << QJsonObject{{"paths", QJsonArray{QStringLiteral("a.txt") + QChar(0)}}} << 400
        << "NUL" << "first";
    QTest::newRow("commit trims its message")
        << "staged" << "git.commit" << QJsonObject{{"message", "  Add a  \n"}} << 200 << "" << "first";
    // Nothing is staged here and stage_all is not given, yet the commit is expected to succeed and
    // leave the tree with no changes: with an empty index it takes everything. It must also find
    // the edits for itself, because the service's snapshot does not show them yet.
    QTest::newRow("commit right after an unseen edit")
        << "unseen edit" << "git.commit" << QJsonObject{{"message", "late"}} << 200 << "" << "first";
    QTest::newRow("commit with stage_all")
        << "edits" << "git.commit" << QJsonObject{{"message", "all"}, {"stage_all", true}} << 200 << "" << "first";
    QTest::newRow("commit blank message") << "edits" << "git.commit" << QJsonObject{{"message", " \t"}} << 400
                                          << "message is required" << "first";
    QTest::newRow("commit with nothing to commit")
        << "clean" << "git.commit" << QJsonObject{{"message", "empty"}} << 400 << "There are no changes to commit."
        << "first";
    QTest::newRow("commit during a merge conflict")
        << "conflict" << "git.commit" << QJsonObject{{"message", "merge"}, {"stage_all", true}} << 400
        << "Resolve merge conflicts before committing." << "first";
    QTest::newRow("push") << "ahead" << "git.push" << QJsonObject{} << 200 << "" << "local.txt";
    // Another clone has pushed first, so the upstream refuses this push and its last commit stays
    // "theirs".
    QTest::newRow("push rejected by the upstream")
        << "diverged" << "git.push" << QJsonObject{} << 400 << "rejected" << "theirs";
}

void TestGitTools::writes()
{
    QFETCH(QString, scene);
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(int, status);
    QFETCH(QString, message);
    Tools t;
    const QString work = t.repos->work;
    if (scene == QLatin1String("edits") || scene == QLatin1String("staged") || scene == QLatin1String("unseen edit")) {
        writeFile(t.work("a.txt"), "a\n");
        writeFile(t.work("b.txt"), "b\n");
        if (scene == QLatin1String("staged"))
            git(work, {"add", "a.txt"});
    } else if (scene == QLatin1String("conflict")) {
        // Both branches change the same line of README.md, so the merge stops in a conflict and
        // leaves it unresolved for the commit to meet.
        git(work, {"checkout", "-q", "-b", "side"});
        t.commitFile("README.md", "side\n");
        git(work, {"checkout", "-q", "main"});
        t.commitFile("README.md", "main\n");
        // The editor is set to the command "true", which exits at once, so git cannot sit waiting
        // for someone to write a merge message.
        git(work, {"-c", "core.editor=true", "merge", "-q", "side"});
    } else if (scene == QLatin1String("ahead") || scene == QLatin1String("diverged")) {
        t.commitFile("local.txt", "l\n");
        if (scene == QLatin1String("diverged")) {
            // The second clone's push moves the upstream on without the clone under test having
            // fetched it, so the two histories part.
            writeFile(t.repos->other + QStringLiteral("/theirs.txt"), "t\n");
            git(t.repos->other, {"add", "theirs.txt"});
            git(t.repos->other, {"commit", "-q", "-m", "theirs"});
            git(t.repos->other, {"push", "-q"});
        }
    }
    // Every scene but the unseen edit is in the service's snapshot.
    if (scene != QLatin1String("unseen edit"))
        QVERIFY(t.svc->refreshNow());
    else
        QVERIFY(t.svc->git.snapshot().unstaged.isEmpty() && t.svc->git.snapshot().untracked.isEmpty());
    // Taken before the call, so that a refused call can be shown to have made no commit.
    const QString headBefore = git(work, {"rev-parse", "HEAD"}).out.trimmed();

    const ToolResult r = t.invoke(tool, args);
    QVERIFY2(r.status == status, qPrintable(describe(r)));
    // The service may still be at work after the answer has come, so the repository is inspected
    // once it is idle.
    QTRY_VERIFY_WITH_TIMEOUT(!t.svc->git.isBusy(), 20000);
    const QString head = git(work, {"rev-parse", "HEAD"}).out.trimmed();
    // Checked for refused calls as well: the upstream must move in the push row and stay as it was
    // in the others.
    QTEST(git(t.repos->bare, {"log", "-1", "--format=%s", "main"}).out.trimmed(), "upstreamHead");
    if (status != 200) {
        QVERIFY(!r.ok);
        // The expected code is derived from the message column: texts starting with "Provide" or
        // "message" mean invalid_input and any other means git_failed, so "rejected" expects
        // git_failed. A new row has to fit this split.
        QCOMPARE(r.errorCode,
                 QString::fromLatin1(message.startsWith(QLatin1String("Provide")) || message.startsWith(QLatin1String("message"))
                                         ? "invalid_input"
                                         : "git_failed"));
        QVERIFY2(r.errorMessage.contains(message), qPrintable(r.errorMessage));
        QCOMPARE(head, headBefore);
        if (tool == QLatin1String("git.stage"))
            QVERIFY(stagedNames(work).isEmpty());
        return;
    }
    QVERIFY(r.ok);
    QVERIFY(r.data.value("ok").toBool());
    // The data carry a snapshot taken after the job had ended.
    if (tool == QLatin1String("git.stage")) {
        QCOMPARE(stagedNames(work), (QStringList{"a.txt", "b.txt"}));
        if (args.value("all").toBool())
            QCOMPARE(r.data.value("staged").toString(), QStringLiteral("all"));
        else
            QCOMPARE(r.data.value("staged").toArray(), (QJsonArray{"a.txt", "b.txt", "a.txt"}));
        QCOMPARE(t.svc->git.snapshot().staged.size(), 2);
    } else if (tool == QLatin1String("git.commit")) {
        QVERIFY(head != headBefore);
        const QString subject = git(work, {"log", "-1", "--format=%s"}).out.trimmed();
        QCOMPARE(subject, args.value("message").toString().trimmed());
        QCOMPARE(r.data.value("message").toString(), subject);
        QVERIFY(r.data.value("committed").toBool());
        const QJsonObject snapshot = r.data.value("snapshot").toObject();
        // The newest entry of the returned snapshot has to be the new HEAD, which a snapshot taken
        // before the commit could not contain.
        QCOMPARE(snapshot.value("recent").toArray().first().toObject().value("hash").toString(), head);
        // Porcelain status prints one line for each changed or untracked file. In the "staged"
        // scene just a.txt was added, so b.txt stays behind as the one line; the other commits
        // leave nothing.
        const QStringList left = lines(git(work, {"status", "--porcelain"}).out);
        QCOMPARE(left.size(), scene == QLatin1String("staged") ? 1 : 0);
    } else {
        QVERIFY(r.data.value("pushed").toBool());
        // The default of -1 makes a missing "ahead" fail, where 0 would pass as an upstream that
        // is level.
        QCOMPARE(r.data.value("snapshot").toObject().value("ahead").toInt(-1), 0);
        QCOMPARE(git(t.repos->bare, {"rev-parse", "main"}).out.trimmed(), head);
    }
}

void TestGitTools::pushParkedForCredentialsOutlivesTheCall()
{
    auto repos = makeRepos();
    GitHttpServer server(repos->temp.path(), QStringLiteral("alice"), QStringLiteral("s3cret"));
    QVERIFY(server.listen());
    server.serve(QStringLiteral("upstream.git"));
    // The remote is changed before the service is created and refreshed, so the service works with
    // the HTTP address from the start.
    git(repos->work, {"remote", "set-url", "origin", server.urlOf("upstream.git")});
    writeFile(repos->work + QStringLiteral("/a.txt"), "a\n");
    git(repos->work, {"add", "a.txt"});
    git(repos->work, {"commit", "-q", "-m", "a"});
    Service svc(repos->work);
    QVERIFY(svc.refreshNow());
    EventBus bus;
    PermissionEngine permissions(&bus);
    permissions.grant(QStringLiteral("git.push"), QStringLiteral("session"));
    ToolRegistry registry(&permissions, &bus, &svc.workspace);
    registerGitTools(registry, &svc.git);
    // Someone to ask, who never answers: the push waits for credentials.
    QSignalSpy asked(&svc.git, &GitService::authenticationRequired);
    Reports reports;
    reports.attach(svc.git);

    ToolInvokeOptions options;
    // Long enough for the push to reach the server and be asked for credentials, which the checks
    // below rely on, and far below the tool's default of 120000 ms, so the call runs out of time
    // while the question is still open.
    options.timeoutMs = 4000;
    QFuture<ToolResult> future =
        QtConcurrent::run([&registry, options] { return registry.invoke(QStringLiteral("git.push"), {}, options); });
    QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 30000);
    const ToolResult r = future.result();
    QCOMPARE(asked.size(), 1);
    QVERIFY(svc.git.isAuthPending());
    QVERIFY2(r.status == 504, qPrintable(describe(r)));
    QCOMPARE(r.errorCode, QStringLiteral("timeout"));
    QVERIFY2(r.errorMessage.contains(QLatin1String("goes on")), qPrintable(r.errorMessage));
    // The call has timed out but its job has not: no end has been reported while the question
    // stands.
    QVERIFY(reports.finished.isEmpty());

    // The answer comes after the call has gone: the job ends without it.
    svc.git.cancelAuthentication();
    // Compared without turning the loop first, so cancelAuthentication() has to report the job's
    // end before it returns. Exactly one report is expected, although the call that started the
    // job is long gone.
    QCOMPARE(reports.finished.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!svc.git.isBusy(), 20000);
    QCOMPARE(git(repos->bare, {"log", "-1", "--format=%s", "main"}).out.trimmed(), QStringLiteral("first"));
}

void TestGitTools::cancelledWhileTheJobWaits()
{
    Tools t;
    // A commit ahead in the queue reads its message from a pipe no one
    // writes yet, and holds the queue until the test writes it.
    QTemporaryDir fifoDir;
    const QString fifo = fifoDir.filePath(QStringLiteral("message"));
    // Opening a named pipe for reading blocks until someone opens it for writing, which lets the
    // test decide when git can go on. The command has to exist on the machine running the test.
    QCOMPARE(QProcess::execute(QStringLiteral("mkfifo"), {fifo}), 0);
    GitService::Job blocker;
    // The job may commit without changes because a.txt is not staged when it runs. It takes just
    // its message from the pipe, so the staging that follows is left as the single change to the
    // index.
    blocker.args = GitService::quotedGitBaseArgs() << "commit" << "--allow-empty" << "-F" << fifo;
    bool blockerEnded = false;
    blocker.onFinished = [&](bool, const QString &, const QString &) { blockerEnded = true; };
    t.svc->git.enqueue(blocker);
    writeFile(t.work("a.txt"), "a\n");

    // Called on the git service's own thread: the cancel comes from the
    // call's local loop, so only once the staging has been queued.
    ToolInvokeOptions options;
    options.cancelToken = std::make_shared<CancellationToken>();
    // A timer of 0 fires when an event loop next runs on this thread, and the next one to run is
    // the loop inside the call below. The token is copied into the lambda, so both sides hold the
    // same one.
    QTimer::singleShot(0, this, [token = options.cancelToken] { token->requestCancel(); });
    const ToolResult r = t.registry.invoke(QStringLiteral("git.stage"), {{"paths", QJsonArray{"a.txt"}}}, options);
    QVERIFY2(r.status == 499, qPrintable(describe(r)));
    QCOMPARE(r.errorCode, QStringLiteral("cancelled"));
    QVERIFY(r.errorMessage.contains(QLatin1String("goes on")));
    // The staging is still waiting behind the blocked commit, so nothing can have reached the
    // index yet.
    QVERIFY(stagedNames(t.repos->work).isEmpty());
    {
        // Leaving this block closes the file, which flushes the text and gives git the end of its
        // input. With the pipe still open, git would go on waiting for more of the message.
        QFile writer(fifo);
        QVERIFY(writer.open(QIODevice::WriteOnly));
        writer.write("held\n");
    }
    QTRY_VERIFY_WITH_TIMEOUT(blockerEnded, 20000);
    // The cancelled call did not withdraw its job: once the commit ahead has ended, the queue goes
    // on and a.txt is staged after all.
    QTRY_COMPARE_WITH_TIMEOUT(stagedNames(t.repos->work), QStringList{"a.txt"}, 20000);
}

void TestGitTools::modePolicyInAScriptedRun_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("step");
    QTest::addColumn<QString>("code");
    const QByteArray stage = R"({"tool":"git.stage","input":{"paths":["a.txt"]}})";
    const QByteArray commit = R"({"tool":"git.commit","input":{"message":"m","stage_all":true}})";
    const QByteArray push = R"({"tool":"git.push","input":{}})";
    const QByteArray status = R"({"tool":"git.status","input":{}})";
    // Both modes are held to the same four rows: the three tools that change something are
    // blocked, and git.status, with its empty code, passes.
    for (const char *mode : {"ask", "plan"}) {
        const QString m = QString::fromLatin1(mode);
        QTest::addRow("%s: stage", mode) << m << stage << "mode_blocked";
        QTest::addRow("%s: commit", mode) << m << commit << "mode_blocked";
        QTest::addRow("%s: push", mode) << m << push << "mode_blocked";
        QTest::addRow("%s: status", mode) << m << status << "";
    }
    // A markdown "path" beside the paths must not stand for what is staged.
    QTest::newRow("plan: stage with a markdown path beside its paths")
        << "plan" << QByteArray(R"({"tool":"git.stage","input":{"paths":["a.txt"],"path":"notes.md"}})") << "mode_blocked";
    QTest::newRow("agent: stage") << "agent" << stage << "";
}

void TestGitTools::modePolicyInAScriptedRun()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, step);
    QFETCH(QString, code);
    AgentTest::AgentFixture<> f;
    QVERIFY(f.ok);
    const QString root = f.dir.path();
    // This repository has no upstream, and it starts with one commit and an untracked a.txt, so a
    // stage or commit that slipped through would show in the checks at the end.
    git(root, {"init", "-q"});
    writeFile(root + QStringLiteral("/README.md"), "r\n");
    git(root, {"add", "README.md"});
    git(root, {"commit", "-q", "-m", "first"});
    writeFile(root + QStringLiteral("/a.txt"), "a\n");
    GitService gitService(&f.workspace, &f.bus);
    QVERIFY(gitService.refreshBlocking(20000));
    registerGitTools(f.registry, &gitService);
    // The row's name makes each conversation different, so grants made for one row do not apply to
    // another.
    const QString conversation = QStringLiteral("conv-git-") + QString::fromLatin1(QTest::currentDataTag());
    // With these permissions granted, a blocked write or push is down to the mode and not to a
    // missing grant.
    for (const char *id : {"git.write", "git.push"})
        QVERIFY(f.permissions.grantForConversation(QString::fromLatin1(id), conversation));

    const QJsonObject parsed = QJsonDocument::fromJson(step).object();
    // The step is the whole plan, and its tool is also the one allowed tool, so the list of
    // allowed tools cannot be what refuses it.
    QJsonObject input{{"provider", "scripted"},
                      {"prompt", "do it"},
                      {"plan", QJsonArray{parsed}},
                      {"conversation_id", conversation},
                      {"mode", mode},
                      {"allowed_tools", QJsonArray{parsed.value("tool")}}};
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("g1"), input);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
    // The signal's second argument is the success flag and its third the result. A result without
    // an error code reads as an empty string, which matches the rows expecting success.
    const QString got = finished.first().at(2).toJsonObject().value(QStringLiteral("error_code")).toString();
    if (code == QLatin1String("*"))
        QVERIFY2(!got.isEmpty(), "the call must not pass");
    else
        QCOMPARE(got, code);
    QCOMPARE(finished.first().at(1).toBool(), code.isEmpty());
    // Just the agent row may leave a.txt staged. In the other modes the index has to stay empty,
    // whatever the engine reported.
    QCOMPARE(stagedNames(root), mode == QLatin1String("agent") ? QStringList{"a.txt"} : QStringList{});
    QCOMPARE(git(root, {"rev-list", "--count", "HEAD"}).out.trimmed(), QStringLiteral("1"));
    // The service is a local of this test, so the test waits for it to be idle before the function
    // ends and destroys it.
    QTRY_VERIFY_WITH_TIMEOUT(!gitService.isBusy(), 20000);
}

// Started by git as its askpass program: refuse, as a user who cancels.
VORLEX_TEST_ENTRY
{
    if (!qEnvironmentVariableIsEmpty("VORLEX_GIT_ASKPASS"))
        return 1;
    TestEnv::isolate();
    QCoreApplication app(argc, argv);
    TestGitTools tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_gittools.moc"
