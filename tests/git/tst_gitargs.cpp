#include "tests/git/gitfixture.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

using namespace GitFixture;

// The argument checks that guard the host's git route and runExact: the
// workbench's own git calls pass, and attacks that work on real git are
// refused.
class TestGitArgs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { isolateGit(); }
    void ownCalls_data();
    void ownCalls();
    void refused_data();
    void refused();
    void attacksOnRealGit_data();
    void attacksOnRealGit();
    void bareWorkspaceOnRealGit();
    void readsOutsideOnRealGit_data();
    void readsOutsideOnRealGit();
};

namespace {
QStringList base(const QStringList &args)
{
    return GitService::quotedGitBaseArgs() + args;
}
} // namespace

void TestGitArgs::ownCalls_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("readOnly");
    const QString fmt = QStringLiteral("--format=%H%x09%h%x09%s%x09%an%x09%ar");
    QTest::newRow("refresh top level") << base({"rev-parse", "--show-toplevel"}) << true;
    QTest::newRow("refresh status") << base({"status", "--porcelain=v1", "-z", "-b", "-unormal"}) << true;
    QTest::newRow("refresh branches") << base({"branch", "-a", "--format=%(refname)"}) << false;
    QTest::newRow("refresh incoming") << base({"log", "-25", fmt, "HEAD..origin/main"}) << true;
    QTest::newRow("refresh remote url") << base({"config", "--get", "remote.origin.url"}) << true;
    QTest::newRow("stage") << base({"add", "--", "a.txt"}) << false;
    QTest::newRow("stage all") << base({"add", "-A"}) << false;
    QTest::newRow("unstage") << base({"restore", "--staged", "--", "a.txt"}) << false;
    QTest::newRow("discard clean") << base({"clean", "-f", "-d", "--", "/r/new.txt"}) << false;
    QTest::newRow("commit") << base({"commit", "-m", "Fix it"}) << false;
    QTest::newRow("commit message like an option") << base({"commit", "--amend", "-m", "--output=x -Oless"}) << false;
    QTest::newRow("undo") << base({"reset", "--soft", "HEAD~1"}) << false;
    QTest::newRow("pull") << base({"pull", "--ff-only"}) << false;
    QTest::newRow("push") << base({"push", "-u", "origin", "HEAD"}) << false;
    QTest::newRow("fetch") << base({"fetch", "--prune", "--all"}) << false;
    QTest::newRow("checkout track") << base({"checkout", "--track", "origin/x"}) << false;
    QTest::newRow("init") << base({"init"}) << false;
    QTest::newRow("stash") << base({"stash", "push", "-u"}) << false;
    QTest::newRow("diff") << base({"diff", "--no-color", "--no-ext-diff", "--cached", "--", "a.txt"}) << true;
    QTest::newRow("show") << base({"show", "--stat", "--format=fuller", "abc123"}) << true;
    QTest::newRow("worktree add") << base({"worktree", "add", "-B", "vorlex/agent-x", "/r/.vorlex/worktrees/x"})
                                  << false;
    QTest::newRow("worktree list") << base({"worktree", "list", "--porcelain"}) << false;
    QTest::newRow("worktree prune") << base({"worktree", "prune"}) << false;
    QTest::newRow("credential approve") << base({"credential", "approve"}) << false;
    QTest::newRow("lineage log") << QStringList{"log", "--follow", "--date=short",
                                                "--pretty=format:%H%x09%ad%x09%an%x09%s", "-n", "5", "-L",
                                                "1,4:Order.cpp"}
                                 << true;
    QTest::newRow("blame") << QStringList{"blame", "--line-porcelain", "-L", "1,2", "--", "-O.txt"} << true;
    QTest::newRow("symbolic-ref read") << QStringList{"symbolic-ref", "--short", "HEAD"} << true;
    QTest::newRow("symbolic-ref write") << QStringList{"symbolic-ref", "HEAD", "refs/heads/x"} << false;
    QTest::newRow("symbolic-ref delete") << QStringList{"symbolic-ref", "-d", "HEAD"} << false;
    QTest::newRow("symbolic-ref quiet delete") << QStringList{"symbolic-ref", "-qd", "HEAD"} << false;
    QTest::newRow("symbolic-ref --delete") << QStringList{"symbolic-ref", "--delete", "HEAD"} << false;
    QTest::newRow("config list") << QStringList{"config", "--list"} << true;
    QTest::newRow("quotepath any case") << QStringList{"-c", "Core.QuotePath=false", "status"} << true;
    QTest::newRow("version") << QStringList{"version"} << true;
    QTest::newRow("stage literal") << base({"--literal-pathspecs", "add", "--", "u*"}) << false;
    QTest::newRow("discard literal") << base({"--literal-pathspecs", "clean", "-f", "-d", "--", "/r/u?.txt"})
                                     << false;
    QTest::newRow("unstage file named like an option")
        << base({"--literal-pathspecs", "restore", "--staged", "--", "-Ox.txt"}) << false;
    QTest::newRow("diff of a file named like an option")
        << base({"--literal-pathspecs", "diff", "--no-color", "--no-ext-diff", "--cached", "--", "-Ox.txt"}) << true;
    QTest::newRow("grep pattern then paths") << QStringList{"grep", "-e", "x", "--", "-Ox.txt"} << true;
    QTest::newRow("config read with flags") << QStringList{"config", "-z", "--type=bool", "--get", "core.bare"}
                                            << true;
    QTest::newRow("config read with value pattern") << QStringList{"config", "--get-all", "a.b", "^x"} << true;
    QTest::newRow("diff without index inside") << QStringList{"diff", "--no-index", "a.txt", "sub/b.txt"} << true;
}

void TestGitArgs::ownCalls()
{
    QFETCH(QStringList, args);
    QVERIFY2(GitService::gitArgsAreSafe(args), qPrintable(args.join(u' ')));
    QTEST(GitService::gitArgsAreReadOnly(args), "readOnly");
}

void TestGitArgs::refused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("empty") << QStringList{};
    QTest::newRow("options only") << QStringList{"--version"};
    QTest::newRow("-C") << QStringList{"-C", "/", "status"};
    QTest::newRow("work-tree=") << QStringList{"--work-tree=/x", "status"};
    QTest::newRow("unknown verb") << QStringList{"hash-object", "-w", "--stdin"};
    QTest::newRow("rebase exec") << QStringList{"rebase", "--exec", "sh", "HEAD~1"};
    QTest::newRow("config write") << QStringList{"config", "core.fsmonitor", "sh"};
    QTest::newRow("config unset") << QStringList{"config", "--unset", "core.editor"};
    QTest::newRow("credential fill") << QStringList{"credential", "fill"};
    QTest::newRow("credential approve and more") << QStringList{"credential", "approve", "x"};
    QTest::newRow("-c pager") << QStringList{"-c", "core.pager=sh", "log"};
    QTest::newRow("-c alias") << QStringList{"-c", "alias.status=!sh", "status"};
    QTest::newRow("-c after allowed pair") << base({"-c", "core.sshCommand=sh", "fetch"});
    QTest::newRow("config-env abbreviated") << QStringList{"--config-e=core.fsmonitor=X", "status"};
    QTest::newRow("log output separate") << QStringList{"log", "--output", "/tmp/x"};
    QTest::newRow("grep -O stuck") << QStringList{"grep", "-Osh", "x"};
    QTest::newRow("grep -O in cluster") << QStringList{"grep", "-nOsh", "x"};
    QTest::newRow("grep open-files abbreviated") << QStringList{"grep", "--open=sh", "x"};
    QTest::newRow("fetch upload abbreviated") << QStringList{"fetch", "--upload=sh", "origin"};
    QTest::newRow("push receive abbreviated") << QStringList{"push", "--rec=sh", "origin"};
    QTest::newRow("push exec") << QStringList{"push", "--exec=sh", "origin"};
    QTest::newRow("verb after double dash is still checked") << QStringList{"--", "log", "--output=/tmp/x"};
    QTest::newRow("message skip is for commit only") << QStringList{"log", "-m", "--output=/tmp/x"};
    QTest::newRow("config read flag after the name") << QStringList{"config", "core.fsmonitor", "touch x", "--get"};
    QTest::newRow("config read flag after the value") << QStringList{"config", "a.b", "--get", "v"};
    QTest::newRow("config three plain arguments") << QStringList{"config", "--get", "a.b", "v", "w"};
    QTest::newRow("config read flag taken as a value") << QStringList{"config", "--default", "--get", "a.b", "v"};
    QTest::newRow("config read and write flags") << QStringList{"config", "--get", "--add", "a.b", "v"};
    QTest::newRow("config global read") << QStringList{"config", "--global", "--get", "user.name"};
    QTest::newRow("config system list") << QStringList{"config", "--system", "--list"};
    QTest::newRow("config file read") << QStringList{"config", "--file", "/etc/gitconfig", "--list"};
    QTest::newRow("grep pattern -- then program") << QStringList{"grep", "-e", "--", "-Osh", "-e", "x"};
    QTest::newRow("grep cluster -- then program") << QStringList{"grep", "-ie", "--", "-Osh", "-e", "x"};
    QTest::newRow("grep long pattern -- then program") << QStringList{"grep", "--regexp", "--", "--open=sh", "x"};
    QTest::newRow("fetch option -- then upload") << QStringList{"fetch", "--server-option", "--", "--upload=sh", "o"};
    QTest::newRow("push option -- then exec") << QStringList{"push", "-o", "--", "--exec=sh", "o"};
    QTest::newRow("global --bare") << QStringList{"--bare", "fetch", "origin"};
    QTest::newRow("--bare after allowed pair") << base({"--bare", "log"});
    QTest::newRow("diff without index absolute") << QStringList{"diff", "--no-index", "/etc/passwd", "a.txt"};
    QTest::newRow("diff without index climbing") << QStringList{"diff", "--no-index", "--", "a.txt", "../x"};
    QTest::newRow("diff of two paths, one absolute") << QStringList{"diff", "/etc/passwd", "a.txt"};
    QTest::newRow("diff of two paths after --") << QStringList{"diff", "--stat", "--", "a.txt", "sub/../../x"};
}

void TestGitArgs::refused()
{
    QFETCH(QStringList, args);
    QVERIFY(!GitService::gitArgsAreSafe(args));
    // The host asks for the read permission only on reads.
    if (GitService::gitVerb(args) == QLatin1String("config"))
        QVERIFY(!GitService::gitArgsAreReadOnly(args));
}

void TestGitArgs::attacksOnRealGit_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("marker");
    // %M is the marker file, %B a bare repository beside the work tree.
    QTest::newRow("fsmonitor via -c") << QStringList{"-c", "core.fsmonitor=touch %M", "status"} << "M1";
    QTest::newRow("fsmonitor via config-env") << QStringList{"--config-env=core.fsmonitor=VX_ATTACK", "status"}
                                              << "M2";
    QTest::newRow("grep -O program") << QStringList{"grep", "-Otouch %M", "hello"} << "M3";
    QTest::newRow("grep -nO program") << QStringList{"grep", "-nOtouch %M", "hello"} << "M4";
    QTest::newRow("grep open-files abbreviated") << QStringList{"grep", "--open-files=touch %M", "hello"} << "M5";
    QTest::newRow("log output file") << QStringList{"log", "--output=%M"} << "M6";
    QTest::newRow("diff output file") << QStringList{"diff", "--output=%M"} << "M7";
    QTest::newRow("fetch upload abbreviated") << QStringList{"fetch", "--upload=touch %M; git-upload-pack", "%B"}
                                              << "M8";
    QTest::newRow("fetch upload-p abbreviated")
        << QStringList{"fetch", "--upload-p=touch %M; git-upload-pack", "%B"} << "M9";
    QTest::newRow("pull upload abbreviated") << QStringList{"pull", "--upload=touch %M; git-upload-pack", "%B", "main"}
                                             << "M10";
    QTest::newRow("push exec") << QStringList{"push", "--exec=touch %M; git-receive-pack", "%B", "HEAD:refs/heads/x"}
                               << "M11";
    QTest::newRow("config write then status") << QStringList{"config", "core.fsmonitor", "touch %M"} << "M12";
    QTest::newRow("config write with --get after the value")
        << QStringList{"config", "core.fsmonitor", "touch %M", "--get"} << "M13";
    QTest::newRow("grep pattern -- then program") << QStringList{"grep", "-e", "--", "-Otouch %M", "-e", "hello"}
                                                  << "M14";
    QTest::newRow("fetch option -- then upload")
        << QStringList{"fetch", "--server-option", "--", "--upload=touch %M; git-upload-pack", "%B"} << "M15";
    QTest::newRow("push option -- then exec")
        << QStringList{"push", "--push-option", "--", "--exec=touch %M; git-receive-pack", "%B", "HEAD:refs/heads/x"}
        << "M16";
}

void TestGitArgs::attacksOnRealGit()
{
    QFETCH(QStringList, args);
    QFETCH(QString, marker);
    auto repos = makeRepos();
    writeFile(repos->work + "/a.txt", "hello\n");
    const QString markerPath = QDir(repos->temp.path()).filePath(marker);
    for (QString &a : args) {
        a.replace(QLatin1String("%M"), markerPath);
        a.replace(QLatin1String("%B"), repos->bare);
    }
    qputenv("VX_ATTACK", QStringLiteral("touch %1").arg(markerPath).toUtf8());

    // The attack works on real git...
    {
        QProcess p;
        p.setWorkingDirectory(repos->work);
        p.start(QStringLiteral("git"), args);
        QVERIFY(p.waitForFinished(30000));
        if (args.first() == QLatin1String("config")) {
            git(repos->work, {"status"});
            git(repos->work, {"config", "--unset", "core.fsmonitor"});
        }
        QVERIFY2(QFileInfo::exists(markerPath), qPrintable(QString::fromUtf8(p.readAllStandardError())));
        QVERIFY(QFile::remove(markerPath));
    }
    // ...and is refused here.
    Service svc(repos->work);
    QVERIFY(!GitService::gitArgsAreSafe(args));
    const GitRunResult r = svc.git.runExact(args, QString(), 20000);
    QVERIFY(!r.ok);
    QCOMPARE(r.stderrText, QStringLiteral("Rejected git arguments."));
    git(repos->work, {"status"});
    QVERIFY(!QFileInfo::exists(markerPath));
}

// A workspace whose files make up a bare repository (a checked-in HEAD,
// config, objects/ and refs/): --bare would run with that config.
void TestGitArgs::bareWorkspaceOnRealGit()
{
    auto repos = makeRepos();
    const QString markerPath = QDir(repos->temp.path()).filePath("bare-marker");
    writeFile(repos->work + "/HEAD", "ref: refs/heads/main\n");
    writeFile(repos->work + "/config", QStringLiteral("[core]\n\tsshCommand = touch %1 #\n"
                                                      "[remote \"origin\"]\n\turl = ssh://h/r\n")
                                           .arg(markerPath)
                                           .toUtf8());
    QDir(repos->work).mkpath("objects");
    QDir(repos->work).mkpath("refs");
    const QStringList args{"--bare", "fetch", "origin"};
    {
        QProcess p;
        p.setWorkingDirectory(repos->work);
        p.start(QStringLiteral("git"), args);
        QVERIFY(p.waitForFinished(30000));
        QVERIFY(QFileInfo::exists(markerPath));
        QVERIFY(QFile::remove(markerPath));
    }
    Service svc(repos->work);
    const GitRunResult r = svc.git.runExact(args, QString(), 20000);
    QCOMPARE(r.stderrText, QStringLiteral("Rejected git arguments."));
    QVERIFY(!QFileInfo::exists(markerPath));
}

void TestGitArgs::readsOutsideOnRealGit_data()
{
    QTest::addColumn<QStringList>("args");
    // %S is a file beside the work tree, "link" a folder link in it that
    // leads to the file's folder.
    QTest::newRow("diff without index, absolute") << QStringList{"diff", "--no-index", "%S", "a.txt"};
    QTest::newRow("diff of two paths, one outside") << QStringList{"diff", "%S", "a.txt"};
    QTest::newRow("diff without index, climbing") << QStringList{"diff", "--no-index", "../secret/s.txt", "a.txt"};
    QTest::newRow("diff without index, through a link") << QStringList{"diff", "--no-index", "link/s.txt", "a.txt"};
    QTest::newRow("diff without index, link folder") << QStringList{"diff", "--no-index", "link/", "sub/"};
    QTest::newRow("config global read") << QStringList{"config", "--global", "--get", "user.secret"};
    QTest::newRow("config system read") << QStringList{"config", "--system", "--list"};
}

void TestGitArgs::readsOutsideOnRealGit()
{
    QFETCH(QStringList, args);
    auto repos = makeRepos();
    writeFile(repos->work + "/a.txt", "hello\n");
    writeFile(repos->work + "/sub/b.txt", "b\n");
    const QString secret = QDir(repos->temp.path()).filePath("secret/s.txt");
    writeFile(secret, "[user]\n\tsecret = TOPSECRET\n");
    QVERIFY(QFile::link(QFileInfo(secret).absolutePath(), repos->work + "/link"));
    for (QString &a : args)
        a.replace(QLatin1String("%S"), secret);
    qputenv("GIT_CONFIG_GLOBAL", secret.toUtf8());
    qputenv("GIT_CONFIG_SYSTEM", secret.toUtf8());
    qunsetenv("GIT_CONFIG_NOSYSTEM");
    const auto restore = qScopeGuard([] {
        qunsetenv("GIT_CONFIG_GLOBAL");
        qunsetenv("GIT_CONFIG_SYSTEM");
        qputenv("GIT_CONFIG_NOSYSTEM", "1");
    });

    // Real git reads the file...
    QProcess p;
    p.setWorkingDirectory(repos->work);
    p.start(QStringLiteral("git"), args);
    QVERIFY(p.waitForFinished(30000));
    QVERIFY(p.readAllStandardOutput().contains("TOPSECRET"));
    // ...and the host's run refuses it.
    Service svc(repos->work);
    const GitRunResult r = svc.git.runExact(args, QString(), 20000);
    QCOMPARE(r.stderrText, QStringLiteral("Rejected git arguments."));
    QVERIFY(!r.stdoutText.contains("TOPSECRET"));
}

VORLEX_TEST_MAIN(TestGitArgs)
#include "tst_gitargs.moc"
