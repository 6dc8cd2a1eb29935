#include "core/app/applog.h"
#include "tests/git/gitfixture.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

using namespace GitFixture;

namespace {

GitService::Job job(const QStringList &args, int timeoutMs = 30000)
{
    GitService::Job j;
    j.args = GitService::quotedGitBaseArgs() + args;
    j.timeoutMs = timeoutMs;
    return j;
}

} // namespace

class TestGitRunner : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { isolateGit(); }
    void snapshotOfRealRepository();
    void workspaceInSubfolder();
    void notARepository();
    void queueOrderAndCoalescedRefresh();
    void refreshBlockingWaitsForLaterRefresh();
    void refreshBlockingFromWorkerThread();
    void summaries_data();
    void summaries();
    void brokenGit_data();
    void brokenGit();
    void runExactLimits();
    void noWorkspace();
    void busEventAndWatcherRefresh();
    void environment();
    void askpassEnvironmentForms_data();
    void askpassEnvironmentForms();
    void remoteEndpointUnreachable();
};

void TestGitRunner::snapshotOfRealRepository()
{
    auto repos = makeRepos();
    // Upstream gains a commit the clone has not got; the clone gains one of its own.
    writeFile(repos->other + "/up.txt", "up\n");
    git(repos->other, {"add", "up.txt"});
    git(repos->other, {"commit", "-q", "-m", "upstream side"});
    git(repos->other, {"push", "-q"});
    git(repos->work, {"fetch", "-q"});
    writeFile(repos->work + "/mine.txt", "mine\n");
    git(repos->work, {"add", "mine.txt"});
    git(repos->work, {"commit", "-q", "-m", "local side"});
    git(repos->work, {"remote", "set-url", "origin", "https://user:secret@127.0.0.1:1/r.git"});
    git(repos->work, {"branch", "feature"});
    // Staged, unstaged, both, untracked; non-ASCII and blanks unquoted.
    writeFile(repos->work + "/README.md", "changed\n");
    writeFile(repos->work + "/نام فایل.txt", "x\n");
    writeFile(repos->work + "/staged.txt", "s\n");
    git(repos->work, {"add", "staged.txt"});
    writeFile(repos->work + "/staged.txt", "s2\n");

    Service svc(repos->work);
    QSignalSpy changed(&svc.git, &GitService::snapshotChanged);
    QVERIFY(svc.refreshNow());
    const GitSnapshot s = svc.git.snapshot();
    QVERIFY(s.workspaceOpen);
    QVERIFY(s.isRepo);
    QCOMPARE(s.branch, QStringLiteral("main"));
    QCOMPARE(s.upstream, QStringLiteral("origin/main"));
    QCOMPARE(s.remote, QStringLiteral("origin"));
    QCOMPARE(s.ahead, 1);
    QCOMPARE(s.behind, 1);
    QCOMPARE(s.incoming.size(), 1);
    QCOMPARE(s.incoming.first().subject, QStringLiteral("upstream side"));
    QCOMPARE(s.outgoing.first().subject, QStringLiteral("local side"));
    QCOMPARE(s.recent.size(), 2);
    QCOMPARE(s.localBranches, (QStringList{"feature", "main"}));
    QCOMPARE(s.remoteBranches, (QStringList{"origin/main"}));
    QCOMPARE(s.staged.size(), 1);
    QCOMPARE(s.staged.first().path, QStringLiteral("staged.txt"));
    QCOMPARE(s.unstaged.size(), 2);
    QCOMPARE(s.untracked.size(), 1);
    QCOMPARE(s.untracked.first().path, QStringLiteral("نام فایل.txt"));
    QCOMPARE(s.untracked.first().absolutePath, repos->work + QStringLiteral("/نام فایل.txt"));
    QCOMPARE(s.remoteUrl, QStringLiteral("https://user:secret@127.0.0.1:1/r.git"));
    QCOMPARE(svc.git.snapshotJson().value("remote_url").toString(), QStringLiteral("https://127.0.0.1:1/r.git"));
    QVERIFY(s.lastError.isEmpty());

    const QStringList targets = svc.git.gitWatchTargets();
    QCOMPARE(targets.size(), 5);
    QCOMPARE(targets.first(), repos->work + QStringLiteral("/.git/HEAD"));
}

void TestGitRunner::workspaceInSubfolder()
{
    auto repos = makeRepos();
    writeFile(repos->work + "/sub/deep/new.txt", "n\n");
    writeFile(repos->work + "/top.txt", "t\n");
    Service svc(repos->work + "/sub");
    QVERIFY(svc.refreshNow());
    const GitSnapshot s = svc.git.snapshot();
    QVERIFY(s.isRepo);
    QCOMPARE(s.topLevel, repos->work);
    QCOMPARE(s.untracked.size(), 2);
    for (const GitFileEntry &e : s.untracked) {
        // "path" stays as git printed it; the absolute path is joined to the top level.
        QVERIFY(QFileInfo::exists(e.absolutePath));
        QCOMPARE(e.absolutePath, repos->work + QLatin1Char('/') + e.path);
    }
    QCOMPARE(svc.git.gitWatchTargets().first(), repos->work + QStringLiteral("/.git/HEAD"));
}

void TestGitRunner::notARepository()
{
    QTemporaryDir dir;
    Service svc(dir.path());
    QSignalSpy changed(&svc.git, &GitService::snapshotChanged);
    QVERIFY(svc.refreshNow());
    QCOMPARE(changed.size(), 1);
    const GitSnapshot s = svc.git.snapshot();
    QVERIFY(s.gitAvailable);
    QVERIFY(!s.isRepo);
    QVERIFY(s.lastError.isEmpty());
    QVERIFY(svc.git.gitWatchTargets().isEmpty());
}

void TestGitRunner::queueOrderAndCoalescedRefresh()
{
    auto repos = makeRepos();
    Service svc(repos->work);
    QVERIFY(svc.refreshNow());
    QStringList order;
    QSignalSpy busy(&svc.git, &GitService::busyChanged);
    connect(&svc.git, &GitService::snapshotChanged, this, [&] { order << "snapshot"; });

    GitService::Job first = job({"rev-parse", "HEAD"});
    first.refreshAfter = true;
    first.onFinished = [&](bool ok, const QString &, const QString &) { order << (ok ? "first" : "first failed"); };
    GitService::Job second = job({"status", "--short"});
    second.onFinished = [&](bool ok, const QString &, const QString &) { order << (ok ? "second" : "second failed"); };
    svc.git.enqueue(first);
    svc.git.enqueue(second);
    for (int i = 0; i < 10; ++i)
        svc.git.refresh();
    QTRY_VERIFY_WITH_TIMEOUT(!svc.git.isBusy(), 20000);
    QCOMPARE(order, (QStringList{"first", "second", "snapshot"}));
    for (int i = 1; i < busy.size(); ++i)
        QVERIFY(busy.at(i).first().toBool() != busy.at(i - 1).first().toBool());
}

void TestGitRunner::refreshBlockingWaitsForLaterRefresh()
{
    auto repos = makeRepos();
    Service svc(repos->work);
    QVERIFY(svc.refreshNow());
    QSignalSpy changed(&svc.git, &GitService::snapshotChanged);
    // A refresh begun before the call publishes first; the call must wait
    // for the one begun after it.
    svc.git.refresh();
    writeFile(repos->work + "/late.txt", "late\n");
    QVERIFY(svc.git.refreshBlocking(20000));
    QCOMPARE(changed.size(), 2);
    QCOMPARE(svc.git.snapshot().untracked.size(), 1);
}

void TestGitRunner::refreshBlockingFromWorkerThread()
{
    auto repos = makeRepos();
    Service svc(repos->work);
    QVERIFY(svc.refreshNow());
    writeFile(repos->work + "/agent.txt", "a\n");
    QFuture<bool> done = QtConcurrent::run([&svc] { return svc.git.refreshBlocking(20000); });
    QTRY_VERIFY_WITH_TIMEOUT(done.isFinished(), 20000);
    QVERIFY(done.result());
    QCOMPARE(svc.git.snapshot().untracked.size(), 1);
    const GitRunResult r = QtConcurrent::run([&svc] { return svc.git.runSync({"rev-parse", "--abbrev-ref", "HEAD"}, 10000); }).result();
    QVERIFY(r.ok);
    QCOMPARE(r.stdoutText.trimmed(), QStringLiteral("main"));
    QCOMPARE(r.exitCode, 0);
}

void TestGitRunner::summaries_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("successMessage");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("summary");
    QTest::newRow("one word on stdout") << QByteArray("printf '  word  \\n'") << "" << true << "word";
    QTest::newRow("message and short stderr") << QByteArray("echo 'note here' >&2") << "Done." << true
                                              << "Done.\nnote here";
    QTest::newRow("message and 240-char stderr") << QByteArray("printf '%0240d' 0 >&2") << "Done." << true << "Done.";
    QTest::newRow("failure without output") << QByteArray("exit 3") << "Done." << false << "git command failed.";
    QTest::newRow("failure with stderr") << QByteArray("echo '  bad thing ' >&2; exit 1") << "" << false << "bad thing";
}

void TestGitRunner::summaries()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, successMessage);
    QFETCH(bool, ok);
    QFETCH(QString, summary);
    QTemporaryDir dir;
    Service svc(dir.path());
    StubGit stub(script);
    Reports reports;
    reports.attach(svc.git);
    QStringList infos;
    connect(AppLog::instance(), &AppLog::lineAppended, this, [&](const QString &channel, const QString &line) {
        if (channel == QLatin1String("log") && line.contains(QLatin1String("git: ")))
            infos << line;
    });
    GitService::Job j = job({"anything"});
    j.successMessage = successMessage;
    j.onReported = reports.completion();
    svc.git.enqueue(j);
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 1, 10000);
    QCOMPARE(reports.finished.first(), qMakePair(ok, summary));
    QCOMPARE(reports.completions, reports.finished);
    if (ok)
        QVERIFY(infos.last().endsWith(QStringLiteral("git: ") + summary.section(u'\n', 0, 0)));
}

void TestGitRunner::brokenGit_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("available");
    // Only the hang waits out its time-out; the others end on their own, so
    // a busy machine gets the whole deadline.
    QTest::addColumn<int>("timeoutMs");
    QTest::newRow("missing git") << QByteArray() << "git is not on PATH." << false << 10000;
    QTest::newRow("hanging git") << QByteArray("exec sleep 30") << "git timed out." << true << 300;
    QTest::newRow("crashing git") << QByteArray("kill -SEGV $$") << "git failed to start." << true << 10000;
}

void TestGitRunner::brokenGit()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, message);
    QFETCH(bool, available);
    QFETCH(int, timeoutMs);
    QTemporaryDir dir;
    Service svc(dir.path());
    StubGit stub(script);
    Reports reports;
    reports.attach(svc.git);
    GitService::Job broken = job({"status"}, timeoutMs);
    broken.onReported = reports.completion();
    svc.git.enqueue(broken);
    // The queue moves on after the broken job; each ends exactly once.
    svc.git.enqueue(job({"status"}, timeoutMs));
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 2, 10000);
    QCOMPARE(reports.finished.first(), qMakePair(false, message));
    QCOMPARE(reports.completions.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!svc.git.isBusy(), 10000);
    QCOMPARE(reports.finished.size(), 2);

    if (script.isEmpty()) {
        QVERIFY(!svc.refreshNow());
        QCOMPARE(svc.git.snapshot().lastError, message);
    }
    QCOMPARE(svc.git.snapshot().gitAvailable, available);
    const GitRunResult r = svc.git.runExact({"status"}, QString(), timeoutMs);
    QVERIFY(!r.ok);
    if (message != QLatin1String("git failed to start."))
        QCOMPARE(r.exitCode, -1);
    if (message == QLatin1String("git timed out."))
        QCOMPARE(r.stderrText, message);
}

void TestGitRunner::runExactLimits()
{
    auto repos = makeRepos();
    Service svc(repos->work);
    GitRunResult r = svc.git.runExact({"-C", "/", "status"}, QString(), 5000);
    QCOMPARE(r.stderrText, QStringLiteral("Rejected git arguments."));
    // Standard input reaches git.
    r = svc.git.runExact({"cat-file", "--batch-check"}, QStringLiteral("HEAD:README.md\n"), 10000);
    QVERIFY(r.ok);
    QCOMPARE(r.stdoutText.trimmed(), QStringLiteral("ce013625030ba8dba906f756967f9e9ca394464a blob 6"));
    // A queued job's standard input reaches git as well.
    QString queuedOut;
    GitService::Job withInput = job({"cat-file", "--batch-check"});
    withInput.stdinText = QStringLiteral("HEAD:README.md\n");
    withInput.onFinished = [&](bool, const QString &out, const QString &) { queuedOut = out.trimmed(); };
    svc.git.enqueue(withInput);
    QTRY_COMPARE_WITH_TIMEOUT(queuedOut, r.stdoutText.trimmed(), 10000);
    r = svc.git.runExact({"rev-parse", "--verify", "nosuchref"}, QString(), 10000);
    QVERIFY(!r.ok);
    QCOMPARE(r.exitCode, 128);
}

void TestGitRunner::noWorkspace()
{
    Service svc{QString()};
    Reports reports;
    reports.attach(svc.git);
    GitService::Job j = job({"status"});
    j.onReported = reports.completion();
    svc.git.enqueue(j);
    QCOMPARE(reports.finished, (QList<QPair<bool, QString>>{{false, "No workspace open."}}));
    QCOMPARE(reports.completions, reports.finished);
    bool called = false;
    GitService::Job withCallback = job({"status"});
    withCallback.onFinished = [&](bool ok, const QString &, const QString &err) {
        called = !ok && err == QLatin1String("No workspace open.");
    };
    svc.git.enqueue(withCallback);
    QVERIFY(called);
    QCOMPARE(svc.git.runSync({"status"}, 1000).stderrText, QStringLiteral("No workspace open."));
    QVERIFY(!svc.git.refreshBlocking(100));
}

void TestGitRunner::busEventAndWatcherRefresh()
{
    auto repos = makeRepos();
    Service svc(repos->work);
    writeFile(repos->work + "/by-agent.txt", "x\n");
    svc.bus.publish(QStringLiteral("workspace.file_written"), QString(), {{"path", "by-agent.txt"}});
    QTRY_COMPARE_WITH_TIMEOUT(svc.git.snapshot().untracked.size(), 1, 10000);

    // A commit made outside moves HEAD and refs: the watch picks it up.
    git(repos->work, {"add", "by-agent.txt"});
    git(repos->work, {"commit", "-q", "-m", "outside"});
    QTRY_COMPARE_WITH_TIMEOUT(svc.git.snapshot().recent.size(), 2, 10000);
    QVERIFY(svc.git.snapshot().untracked.isEmpty());

    svc.workspace.close();
    QVERIFY(!svc.git.snapshot().workspaceOpen);
}

void TestGitRunner::environment()
{
    Service svc{QString()};
    qputenv("GIT_ASKPASS", "/x");
    const QProcessEnvironment quiet = svc.git.gitEnvironment(false);
    QCOMPARE(quiet.value("LC_ALL"), QStringLiteral("C"));
    QCOMPARE(quiet.value("GIT_OPTIONAL_LOCKS"), QStringLiteral("0"));
    QCOMPARE(quiet.value("GIT_TERMINAL_PROMPT"), QStringLiteral("0"));
    QCOMPARE(quiet.value("GCM_INTERACTIVE"), QStringLiteral("never"));
    QVERIFY(!quiet.contains("GIT_ASKPASS"));
    const QProcessEnvironment asking = svc.git.gitEnvironment(true);
    QCOMPARE(asking.value("GIT_ASKPASS"), GitService::askpassProgram());
    QCOMPARE(asking.value("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
    QCOMPARE(asking.value("VORLEX_GIT_ASKPASS"), QStringLiteral("1"));
    QVERIFY(!asking.value("DISPLAY").isEmpty());
    // The prompt of a headless run must get a real window or none, never an
    // invisible one git waits on.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QVERIFY(!svc.git.gitEnvironment(true).contains("QT_QPA_PLATFORM"));
    QCOMPARE(svc.git.gitEnvironment(false).value("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    qunsetenv("GIT_ASKPASS");
}

void TestGitRunner::askpassEnvironmentForms_data()
{
    QTest::addColumn<QStringList>("base");     // NAME=value
    QTest::addColumn<bool>("interactive");
    QTest::addColumn<QString>("askpass");
    QTest::addColumn<QString>("display");      // ":0" on POSIX, empty on Windows
    QTest::addColumn<QStringList>("expected"); // NAME=value, or !NAME for absent
    const QString shortPath = QStringLiteral("C:\\PROGRA~1\\Vorlex\\vorlex.exe");
    QTest::newRow("POSIX prompt fills an empty display")
        << QStringList{} << true << QStringLiteral("/opt/vorlex app/vorlex") << QStringLiteral(":0")
        << QStringList{"GIT_ASKPASS=/opt/vorlex app/vorlex", "SSH_ASKPASS=/opt/vorlex app/vorlex", "DISPLAY=:0",
                       "SSH_ASKPASS_REQUIRE=force", "VORLEX_GIT_ASKPASS=1", "GCM_INTERACTIVE=always"};
    QTest::newRow("POSIX prompt keeps a set display")
        << QStringList{"DISPLAY=:7"} << true << QStringLiteral("/v") << QStringLiteral(":0")
        << QStringList{"DISPLAY=:7"};
    QTest::newRow("Windows prompt gets the short path and no display")
        << QStringList{} << true << shortPath << QString()
        << QStringList{"GIT_ASKPASS=" + shortPath, "SSH_ASKPASS=" + shortPath, "!DISPLAY",
                       "SSH_ASKPASS_REQUIRE=force", "VORLEX_GIT_ASKPASS=1", "GCM_INTERACTIVE=always"};
    QTest::newRow("Windows prompt leaves a set display as it is")
        << QStringList{"DISPLAY=host:1"} << true << shortPath << QString() << QStringList{"DISPLAY=host:1"};
    QTest::newRow("quiet run drops inherited prompt programs")
        << QStringList{"GIT_ASKPASS=/x", "SSH_ASKPASS=/y", "VORLEX_GIT_ASKPASS=1"} << false << QString() << QString()
        << QStringList{"!GIT_ASKPASS", "!SSH_ASKPASS", "!VORLEX_GIT_ASKPASS", "GCM_INTERACTIVE=never", "!DISPLAY"};
    QTest::newRow("inherited prompt programs are replaced")
        << QStringList{"GIT_ASKPASS=/evil", "SSH_ASKPASS=/evil"} << true << shortPath << QString()
        << QStringList{"GIT_ASKPASS=" + shortPath, "SSH_ASKPASS=" + shortPath};
    QTest::newRow("locale, locks and terminal prompt fixed in both modes")
        << QStringList{"LC_ALL=de_DE.UTF-8", "GIT_TERMINAL_PROMPT=1"} << false << QString() << QString()
        << QStringList{"LC_ALL=C", "GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0"};
    QTest::newRow("the prompt never gets the invisible platform")
        << QStringList{"QT_QPA_PLATFORM=offscreen"} << true << shortPath << QString()
        << QStringList{"!QT_QPA_PLATFORM"};
}

void TestGitRunner::askpassEnvironmentForms()
{
    QFETCH(QStringList, base);
    QFETCH(bool, interactive);
    QFETCH(QString, askpass);
    QFETCH(QString, display);
    QFETCH(QStringList, expected);
    QProcessEnvironment env;
    for (const QString &pair : std::as_const(base))
        env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    const QProcessEnvironment out = GitService::gitEnvironmentFrom(env, interactive, askpass, display);
    for (const QString &want : std::as_const(expected)) {
        if (want.startsWith(QLatin1Char('!'))) {
            QVERIFY2(!out.contains(want.mid(1)), qPrintable(want));
            continue;
        }
        const QString name = want.section(QLatin1Char('='), 0, 0);
        QCOMPARE(name + QLatin1Char('=') + out.value(name, QStringLiteral("<unset>")), want);
    }
}

void TestGitRunner::remoteEndpointUnreachable()
{
    auto repos = makeRepos();
    Service svc(repos->work);
    svc.git.setRemoteEndpoint(QString(), 1, QString());
    QVERIFY(!svc.git.hasRemoteEndpoint()); // no token, no endpoint
    QSignalSpy changed(&svc.git, &GitService::snapshotChanged);
    // Port 1 on loopback refuses at once.
    svc.git.setRemoteEndpoint(QStringLiteral("  "), 1, QStringLiteral("token"));
    QVERIFY(svc.git.hasRemoteEndpoint());
    QVERIFY(svc.git.gitWatchTargets().size() == 5);
    QTRY_VERIFY_WITH_TIMEOUT(changed.size() >= 1, 20000);
    GitSnapshot s = svc.git.snapshot();
    QVERIFY(!s.isRepo);
    QVERIFY(s.gitAvailable);
    QCOMPARE(s.lastError, QStringLiteral("Disconnected from host."));
    // Polled instead of watched while the endpoint is set.
    QTRY_VERIFY_WITH_TIMEOUT(changed.size() >= 2, 20000);
    const GitRunResult r = svc.git.runSync({"status"}, 0);
    QCOMPARE(r.stderrText, QStringLiteral("Disconnected from host."));
    QCOMPARE(r.exitCode, -1);

    svc.git.clearRemoteEndpoint();
    QVERIFY(!svc.git.hasRemoteEndpoint());
    QVERIFY(svc.refreshNow());
    QVERIFY(svc.git.snapshot().isRepo);
}

VORLEX_TEST_MAIN(TestGitRunner)
#include "tst_gitrunner.moc"
