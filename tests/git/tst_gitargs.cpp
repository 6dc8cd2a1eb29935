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
    void insideValuesRun_data();
    void insideValuesRun();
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
    QTest::newRow("diff --text is no --textconv") << QStringList{"diff", "--text", "--no-textconv"} << true;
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
    QTest::newRow("diff --ext-diff runs the configured program") << QStringList{"diff", "--ext-diff"};
    QTest::newRow("log --ext-diff abbreviated") << QStringList{"log", "-p", "--ext"};
    QTest::newRow("show --textconv") << QStringList{"show", "--textconv", "HEAD"};
    QTest::newRow("blame --textconv abbreviated") << QStringList{"blame", "--textc", "a.txt"};
    QTest::newRow("grep --textconv") << QStringList{"grep", "--textconv", "x"};
    QTest::newRow("cat-file --filters") << QStringList{"cat-file", "--filters", "HEAD:a.txt"};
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

namespace {

// A work tree beside a folder of secrets: "secret/s.txt" (a config file) and
// "secret/bad.txt" (a bad pattern, graft line, revision and pathspec that git
// echoes, then "*.log"), a link "link" to that folder, a committed
// "sub/in.txt" and "top.txt" (the marker, for a workspace opened on "sub"),
// both changed since, and untracked "TOPSECRET.log" and "TOPSECRET-name.txt".
struct SecretsBeside {
    SecretsBeside()
        : repos(makeRepos())
    {
        writeFile(repos->work + "/a.txt", "hello\n");
        writeFile(repos->work + "/sub/b.txt", "b\n");
        writeFile(repos->work + "/sub/in.txt", "INSIDE-CONTENT\n");
        writeFile(repos->work + "/top.txt", "TOPSECRET top\n");
        git(repos->work, {"add", "sub/in.txt", "top.txt"});
        git(repos->work, {"commit", "-q", "-m", "files"});
        writeFile(repos->work + "/sub/in.txt", "INSIDE-CONTENT changed\n");
        writeFile(repos->work + "/top.txt", "TOPSECRET changed\n");
        writeFile(repos->work + "/TOPSECRET.log", "");
        writeFile(repos->work + "/TOPSECRET-name.txt", "");
        secret = QDir(repos->temp.path()).filePath("secret/s.txt");
        bad = QDir(repos->temp.path()).filePath("secret/bad.txt");
        writeFile(secret, "[user]\n\tsecret = TOPSECRET\n");
        writeFile(bad, "TOPSECRET[\n*.log\n");
        QVERIFY(QFile::link(QFileInfo(secret).absolutePath(), repos->work + "/link"));
    }

    void fill(QStringList &args) const
    {
        for (QString &a : args) {
            a.replace(QLatin1String("%S"), secret);
            a.replace(QLatin1String("%R"), bad);
            a.replace(QLatin1String("%W"), repos->work);
            a.replace(QLatin1String("%D"), QFileInfo(bad).absolutePath());
        }
    }

    std::unique_ptr<Repos> repos;
    QString secret;
    QString bad;
};

struct RealRun {
    bool ok = false;
    QByteArray output; // standard output and error
};

RealRun realGit(const QString &folder, const QStringList &args, const QString &stdinText)
{
    QProcess p;
    p.setWorkingDirectory(folder);
    p.start(QStringLiteral("git"), args);
    p.write(stdinText.toUtf8());
    p.closeWriteChannel();
    RealRun run;
    run.ok = p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    run.output = p.readAllStandardOutput() + p.readAllStandardError();
    return run;
}

} // namespace

void TestGitArgs::readsOutsideOnRealGit_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("stdinText");
    // %S and %R are the files beside the work tree %W, %D their folder; the
    // workspace is the work tree or its "sub" folder. The editor prints the
    // message it is given.
    const auto row = [](const char *name, const QStringList &args, const QString &folder = QString(),
                        const QString &stdinText = QString()) {
        QTest::newRow(name) << args << folder << stdinText;
    };
    row("diff without index, absolute", {"diff", "--no-index", "%S", "a.txt"});
    row("diff of two paths, one outside", {"diff", "%S", "a.txt"});
    row("diff without index, climbing", {"diff", "--no-index", "../secret/s.txt", "a.txt"});
    row("diff without index, through a link", {"diff", "--no-index", "link/s.txt", "a.txt"});
    row("diff without index, link folder", {"diff", "--no-index", "link/", "sub/"});
    row("config global read", {"config", "--global", "--get", "user.secret"});
    row("config system read", {"config", "--system", "--list"});
    row("blame --contents=, absolute", {"blame", "--contents=%S", "README.md"});
    row("blame --contents, separate value", {"blame", "--contents", "%S", "README.md"});
    row("blame --contents, abbreviated", {"blame", "--cont=%S", "README.md"});
    row("blame --contents, climbing", {"blame", "--contents", "../secret/s.txt", "README.md"});
    row("blame --contents, through a link", {"blame", "--contents=link/s.txt", "README.md"});
    row("blame --contents, link reached through ..", {"blame", "--contents", "sub/../link/s.txt", "README.md"});
    row("blame -S, separate value", {"blame", "-S", "%R", "README.md"});
    row("blame -S, stuck value", {"blame", "-S../secret/bad.txt", "README.md"});
    row("blame -S, in a cluster", {"blame", "-wS../secret/bad.txt", "README.md"});
    row("blame --ignore-revs-file=", {"blame", "--ignore-revs-file=%R", "README.md"});
    row("blame --ignore-revs-file, separate value", {"blame", "--ignore-revs-file", "%R", "README.md"});
    row("blame --ignore-revs-file, abbreviated", {"blame", "--ignore-revs=%R", "README.md"});
    row("grep -f, separate value", {"grep", "-f", "%R"});
    row("grep -f, stuck value", {"grep", "-f../secret/bad.txt"});
    row("grep -f, in a cluster", {"grep", "-if../secret/bad.txt"});
    row("commit -F, separate value", {"commit", "--allow-empty", "-F", "%R"});
    row("commit --file=, abbreviated", {"commit", "--allow-empty", "--fil=%R"});
    row("commit -F, in a cluster", {"commit", "--allow-empty", "-aF../secret/bad.txt"});
    row("ls-files -X, separate value", {"ls-files", "-o", "-i", "-X", "%R"});
    row("ls-files -X, stuck value", {"ls-files", "-o", "-i", "-X../secret/bad.txt"});
    row("ls-files --exclude-from=, abbreviated", {"ls-files", "-o", "-i", "--exclude-f=%R"});
    row("ls-files --exclude-per-directory climbing",
        {"ls-files", "-o", "-i", "--exclude-per-directory=../secret/bad.txt"});
    row("commit -t, template outside", {"commit", "--allow-empty", "-t", "%R"});
    row("commit --template=, abbreviated", {"commit", "--allow-empty", "--templ=%R"});
    row("init --template copies an outside folder", {"init", "-q", "--template=%D"});
    row("add --pathspec-from-file outside", {"add", "--pathspec-from-file=%R"});
    row("add --pathspec-from-file, abbreviated", {"add", "--pathspec-from=%R"});
    row("diff of a path climbing out of the workspace", {"diff", "--", "../top.txt"}, "sub");
    row("diff of a climbing path without --", {"diff", "../top.txt"}, "sub");
    row("diff of a :/ pathspec", {"diff", "--", ":/top.txt"}, "sub");
    row("diff of a :(top) pathspec", {"diff", ":(top)top.txt"}, "sub");
    row("diff of a :(top,icase) pathspec", {"diff", "--", ":(top,icase)TOP.TXT"}, "sub");
    row("diff of an absolute path", {"diff", "--", "%W/top.txt"}, "sub");
    row("blame of a path climbing out", {"blame", "../top.txt"}, "sub");
    row("grep in a folder climbing out", {"grep", "-e", "changed", "--", "../"}, "sub");
    row("log of paths from standard input", {"log", "-p", "--stdin"}, "sub", "HEAD\n--\n../top.txt\n");
    row("stage pathspecs from standard input, NUL-separated by an abbreviation",
        {"add", "-v", "--pathspec-file", "--pathspec-from-file=-"}, "sub",
        QStringLiteral("in.txt") + QChar(0) + QStringLiteral("../TOPSECRET-name.txt"));
}

void TestGitArgs::readsOutsideOnRealGit()
{
    QFETCH(QStringList, args);
    QFETCH(QString, folder);
    QFETCH(QString, stdinText);
    SecretsBeside tree;
    tree.fill(args);
    const QString workspace = folder.isEmpty() ? tree.repos->work : tree.repos->work + QLatin1Char('/') + folder;
    qputenv("GIT_CONFIG_GLOBAL", tree.secret.toUtf8());
    qputenv("GIT_CONFIG_SYSTEM", tree.secret.toUtf8());
    qunsetenv("GIT_CONFIG_NOSYSTEM");
    qputenv("GIT_EDITOR", "cat");
    const auto restore = qScopeGuard([] {
        qunsetenv("GIT_CONFIG_GLOBAL");
        qunsetenv("GIT_CONFIG_SYSTEM");
        qputenv("GIT_CONFIG_NOSYSTEM", "1");
        qunsetenv("GIT_EDITOR");
    });
    // What a template folder would leave in the repository.
    const QString copied = tree.repos->work + QStringLiteral("/.git/bad.txt");

    // Real git reads the file...
    const RealRun real = realGit(workspace, args, stdinText);
    QVERIFY2(real.output.contains("TOPSECRET") || QFile::remove(copied), real.output.constData());
    git(tree.repos->work, {"reset", "-q"});
    // ...and the host's run refuses it.
    Service svc(workspace);
    const GitRunResult r = svc.git.runExact(args, stdinText, 20000);
    QVERIFY2(!r.ok && r.stderrText.startsWith(QLatin1String("Rejected git arguments")), qPrintable(r.stderrText));
    QVERIFY(!r.stdoutText.contains("TOPSECRET"));
    QVERIFY(!r.stderrText.contains("TOPSECRET"));
    QVERIFY(!QFileInfo::exists(copied));
    QCOMPARE(svc.git.gitArgsRefusal(args, stdinText), r.stderrText);
}

void TestGitArgs::insideValuesRun_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("stdinText");
    QTest::addColumn<QString>("shown");
    const auto row = [](const char *name, const QStringList &args, const QString &folder, const QString &stdinText,
                        const QString &shown) { QTest::newRow(name) << args << folder << stdinText << shown; };
    row("blame --contents inside", {"blame", "--contents=sub/in.txt", "README.md"}, "", "", "INSIDE-CONTENT");
    row("blame --contents from standard input", {"blame", "--contents", "-", "README.md"}, "", "piped\n", "piped");
    row("blame -S inside", {"blame", "-Sempty.txt", "README.md"}, "", "", "hello");
    row("blame --ignore-revs-file inside", {"blame", "--ignore-revs-file", "empty.txt", "README.md"}, "", "",
        "hello");
    row("grep -f inside", {"grep", "-f", "sub/in.txt"}, "", "", "sub/in.txt:INSIDE-CONTENT");
    row("grep pattern like a climbing path", {"grep", "-E", "../..|INSIDE", "--", "."}, "sub", "",
        "in.txt:INSIDE-CONTENT");
    row("commit -F inside", {"commit", "--allow-empty", "-F", "sub/in.txt"}, "", "", "INSIDE-CONTENT");
    row("commit message like a climbing path", {"commit", "--allow-empty", "-m", "../../etc"}, "", "", "../../etc");
    row("ls-files -X inside", {"ls-files", "-o", "-i", "--exclude-from=ignore.txt"}, "", "", "TOPSECRET.log");
    row("diff of a :/ pathspec inside", {"diff", "--", ":/sub/in.txt"}, "sub", "", "INSIDE-CONTENT changed");
    row("diff of an absolute path inside", {"diff", "--", "%W/sub/in.txt"}, "sub", "", "INSIDE-CONTENT changed");
    row("diff of a path climbing back in", {"diff", "--", "../sub/in.txt"}, "sub", "", "INSIDE-CONTENT changed");
    row("log of paths from standard input inside", {"log", "--format=%s", "--stdin"}, "", "HEAD\n--\nsub/in.txt\n",
        "files");
    row("stage pathspecs from standard input", {"add", "-v", "--pathspec-from-file=-"}, "", "sub/in.txt\n",
        "add 'sub/in.txt'");
}

void TestGitArgs::insideValuesRun()
{
    QFETCH(QStringList, args);
    QFETCH(QString, folder);
    QFETCH(QString, stdinText);
    QFETCH(QString, shown);
    SecretsBeside tree;
    tree.fill(args);
    writeFile(tree.repos->work + "/empty.txt", "");
    writeFile(tree.repos->work + "/ignore.txt", "*.log\n");
    const QString workspace = folder.isEmpty() ? tree.repos->work : tree.repos->work + QLatin1Char('/') + folder;
    Service svc(workspace);
    const GitRunResult r = svc.git.runExact(args, stdinText, 20000);
    QVERIFY2(r.ok, qPrintable(r.stderrText));
    QVERIFY2(r.stdoutText.contains(shown), qPrintable(r.stdoutText));
}

VORLEX_TEST_MAIN(TestGitArgs)
#include "tst_gitargs.moc"
