/*
 * Drives the workbench's git service through everyday operations in repositories that name
 * programs of their own, then looks for the mark files such programs leave. A missing mark proves
 * nothing alone, so the tests also check that the operation did its work, and several let plain
 * git do the same thing to show that the program is live. Plain git's turn must stay apart from
 * the service's check, because its marks land in the same folder. Two helpers turn the service's
 * callbacks into return values by running the event loop. The environment belongs to the whole
 * process, so a test that sets GIT_CONFIG_GLOBAL restores it.
 */
#include "tests/git/gitfixture.h"
#include "tests/support/hostilerepo.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

using namespace GitFixture;

// The workbench's own git in a tree whose .git/config and hooks name
// programs: every operation does its work and runs none of them.
class TestGitIsolation : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this once before the first test function, so the setup is in place for every
    // git the tests start.
    void initTestCase() { isolateGit(); }
    // A slot ending in _data builds the rows, and Qt Test then calls the slot of the same name
    // without the suffix once for each row.
    void operationsRunNoRepositoryProgram_data();
    void operationsRunNoRepositoryProgram();
    void usersOwnCredentialHelperStays();
    void helpStartsNoViewer_data();
    void helpStartsNoViewer();
    void partialCloneReadsFetchNothing_data();
    void partialCloneReadsFetchNothing();
    void mergeOursPopsAsPlainGitDoes();
    void commitSignsWithoutTheRepositorysKeyCommand();
    void pushSendsEachUrlWhatPlainGitSends();
    void pushRunsNoFilterOfTheTreeItUpdates_data();
    void pushRunsNoFilterOfTheTreeItUpdates();
};

namespace {

// Waits for a queued operation's completion.
QPair<bool, QString> waitFor(GitService &git, const std::function<void(GitService::Completion)> &start)
{
    // Stays empty until the completion arrives, which keeps "not finished yet" apart from
    // "finished and failed".
    std::optional<QPair<bool, QString>> outcome;
    start([&](bool ok, const QString &summary) { outcome = qMakePair(ok, summary); });
    // Bounds the wait at 60 seconds, so an operation that never completes fails its test instead
    // of hanging the run.
    QDeadlineTimer deadline(60000);
    // qWait keeps the event loop turning while it waits; a plain sleep would block the thread and
    // hold up whatever needs the loop. A completion that is called at once skips the loop
    // altogether.
    while (!outcome && !deadline.hasExpired())
        QTest::qWait(20);
    // A timeout looks like an ordinary failure to the caller, with "no completion" as the text a
    // failing check prints.
    return outcome.value_or(qMakePair(false, QStringLiteral("no completion")));
}

// Waits as waitFor does, but for the three-argument diff callback. The second member is the diff
// on success and the error text on failure, so a caller can print it either way.
QPair<bool, QString> diffOf(GitService &git, const QString &path, GitDiffKind kind)
{
    std::optional<QPair<bool, QString>> outcome;
    git.requestDiff(path, kind, [&](bool ok, const QString &out, const QString &err) {
        outcome = qMakePair(ok, ok ? out : err);
    });
    QDeadlineTimer deadline(60000);
    while (!outcome && !deadline.hasExpired())
        QTest::qWait(20);
    return outcome.value_or(qMakePair(false, QStringLiteral("no completion")));
}

} // namespace

void TestGitIsolation::operationsRunNoRepositoryProgram_data()
{
    QTest::addColumn<QString>("op");
    // Each name selects a branch of the test below. "open and refresh" has none on purpose: the
    // refreshes around the branches are its whole operation. Any other name without a branch would
    // pass in the same way without testing its operation, so a new row needs a branch that spells
    // it identically.
    for (const char *op : {"remote program refused", "open and refresh", "working tree diff", "staged diff", "stage", "commit", "fetch",
                           "pull", "push", "log with patches", "blame", "show", "agent worktree",
                           "credential approve", "add -p", "stash pop with a merge"})
        QTest::newRow(op) << QString::fromLatin1(op);
}

void TestGitIsolation::operationsRunNoRepositoryProgram()
{
    QFETCH(QString, op);
    // These three have to succeed against origin, so their repository is built with false. The
    // others pass true, and "remote program refused" depends on that: it expects the refusal that
    // a configured remote program brings.
    const bool reachesRemote = op == QLatin1String("fetch") || op == QLatin1String("pull") || op == QLatin1String("push");
    HostileRepo repo(!reachesRemote);
    repo.forget();
    Service svc(repo.work);
    QVERIFY(svc.refreshNow());
    // Guards against an empty pass: if the service did not see a repository here, the absence of
    // marks would say nothing about the operations.
    QVERIFY(svc.git.snapshot().isRepo);
    GitService &git = svc.git;
    // What the operation must have done, so that no mark means no program.
    if (op == QLatin1String("remote program refused")) {
        // git takes the repository's upload-pack before any later value.
        const GitRunResult r = git.runSync({QStringLiteral("fetch"), QStringLiteral("origin")}, 30000);
        QVERIFY(!r.ok);
        QCOMPARE(r.stderrText,
                 QStringLiteral("The repository's configuration names a program to run for a remote; git was not run."));
        // The queued push has to be refused with the same words as the direct fetch, so both ways
        // into the service are covered.
        const auto pushed = waitFor(git, [&](auto done) { git.push(done); });
        QCOMPARE(pushed.second, r.stderrText);
    } else if (op == QLatin1String("working tree diff")) {
        // The committed a.txt holds "one" and the working copy adds "two", so "+two" shows that a
        // real diff was made.
        const auto [ok, out] = diffOf(git, QStringLiteral("a.txt"), GitDiffKind::WorkingTree);
        QVERIFY2(ok && out.contains(QLatin1String("+two")), qPrintable(out));
    } else if (op == QLatin1String("staged diff")) {
        // A staged diff compares the index with HEAD, so without this step it would be empty and
        // "+two" could not appear.
        QVERIFY(waitFor(git, [&](auto done) { git.stage({QStringLiteral("a.txt")}, done); }).first);
        const auto [ok, out] = diffOf(git, QStringLiteral("a.txt"), GitDiffKind::Staged);
        QVERIFY2(ok && out.contains(QLatin1String("+two")), qPrintable(out));
    } else if (op == QLatin1String("stage")) {
        QVERIFY(waitFor(git, [&](auto done) { git.stageAll(done); }).first);
        // Asks the index itself which files differ from HEAD, rather than relying on the
        // completion's success flag alone.
        QVERIFY(git.runSync({QStringLiteral("diff"), QStringLiteral("--cached"), QStringLiteral("--name-only")}, 30000)
                    .stdoutText.contains(QLatin1String("a.txt")));
    } else if (op == QLatin1String("commit")) {
        const auto outcome = waitFor(git, [&](auto done) { git.commitAll(QStringLiteral("second"), done); });
        QVERIFY2(outcome.first, qPrintable(outcome.second));
        // Reads the subject back from the newest commit; a commit that was reported but not made
        // would show the older subject.
        QCOMPARE(git.runSync({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s")}, 30000)
                     .stdoutText.trimmed(),
                 QStringLiteral("second"));
    } else if (op == QLatin1String("fetch")) {
        // The other remotes fail to connect; origin is fetched.
        GitFixture::git(repo.work, {"push", "-q", "origin", "main:other"});
        // Plain git has just run inside the hostile tree, so whatever it set off there must be
        // forgotten before the service is judged.
        repo.forget();
        // fetch() is called without a completion, so its end is seen through the signal. The spy
        // must exist before the call, or an early signal could be missed.
        QSignalSpy finished(&git, &GitService::operationFinished);
        git.fetch();
        QVERIFY(finished.wait(60000));
        QVERIFY(git.runSync({QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("origin/other")},
                            30000)
                    .ok);
    } else if (op == QLatin1String("pull")) {
        // A commit upstream, of a file without attributes.
        const QString other = repo.temp.path() + QStringLiteral("/other");
        // The upstream commit is made in a separate clone. Cloning does not copy a repository's
        // config, so this setup stays clear of the settings in repo.work.
        GitFixture::git(repo.temp.path(), {"clone", "-q", repo.upstream, other});
        writeFile(other + QStringLiteral("/c.md"), "c\n");
        GitFixture::git(other, {"add", "c.md"});
        GitFixture::git(other, {"commit", "-q", "-m", "upstream"});
        GitFixture::git(other, {"push", "-q", "origin", "main"});
        QSignalSpy finished(&git, &GitService::operationFinished);
        git.pull();
        QVERIFY(finished.wait(60000));
        // The signal's first argument is the success flag and the second its text, which is
        // printed when the pull fails.
        QVERIFY2(finished.first().at(0).toBool(), qPrintable(finished.first().at(1).toString()));
        QVERIFY(QFileInfo::exists(repo.work + QStringLiteral("/c.md")));
    } else if (op == QLatin1String("push")) {
        // The upstream is a path: git's local transport starts its
        // receive-pack, which runs that repository's hooks, without the
        // settings this git was given.
        const QStringList remoteHooks{"pre-receive", "update", "post-receive", "post-update",
                                      "reference-transaction", "push-to-checkout", "proc-receive"};
        // Every script leaves a mark named after its hook: "update" leaves "remote-update". A
        // failing check therefore names the hooks that ran.
        for (const QString &hook : remoteHooks) {
            const QString path = repo.upstream + QStringLiteral("/hooks/") + hook;
            HostileRepo::write(path, "#!/bin/sh\n: > '" + repo.marks + "/remote-" + hook + "'\n");
            // Git skips a hook file that is not executable, so without this bit the check for no
            // marks would pass for the wrong reason.
            QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        }
        // A repository's own config outranks the user's, so this folder is used even if a
        // user-level core.hooksPath points elsewhere.
        GitFixture::git(repo.upstream, {"config", "core.hooksPath", repo.upstream + QStringLiteral("/hooks")});
        QVERIFY(waitFor(git, [&](auto done) { git.commitAll(QStringLiteral("second"), done); }).first);
        const auto outcome = waitFor(git, [&](auto done) { git.push(done); });
        QVERIFY2(outcome.first, qPrintable(outcome.second));
        QCOMPARE(GitFixture::git(repo.upstream, {"log", "-1", "--format=%s", "main"}).out.trimmed(),
                 QStringLiteral("second"));
        // The check for no marks has to come before the plain push below, which leaves marks in
        // the same folder.
        QVERIFY(svc.refreshNow());
        QVERIFY2(repo.ran().isEmpty(), qPrintable(repo.ran().join(QLatin1Char(' '))));
        // Plain git runs them: the hooks are real (from a clone of its own,
        // apart from the service's refreshes).
        const QString oracle = repo.temp.path() + QStringLiteral("/oracle");
        QVERIFY(GitFixture::git(repo.temp.path(), {"clone", "-q", repo.upstream, oracle}).ok);
        // The empty commit gives the push something to update. With nothing new to send,
        // post-receive would not run and the proof would fail.
        QVERIFY(GitFixture::git(oracle, {"commit", "-q", "--allow-empty", "-m", "third"}).ok);
        QVERIFY(GitFixture::git(oracle, {"push", "-q", "origin", "HEAD:main"}).ok);
        QVERIFY2(repo.ran().contains(QStringLiteral("remote-post-receive")), qPrintable(repo.ran().join(u' ')));
        // Leaves early because plain git's marks are now present, and the shared check at the end
        // of the function would count them against the service.
        return;
    } else if (op == QLatin1String("log with patches")) {
        const GitRunResult r = git.runSync({QStringLiteral("log"), QStringLiteral("-p")}, 30000);
        QVERIFY2(r.ok && r.stdoutText.contains(QLatin1String("+one")), qPrintable(r.stderrText));
    } else if (op == QLatin1String("blame")) {
        const GitRunResult r = git.runSync({QStringLiteral("blame"), QStringLiteral("a.txt")}, 30000);
        // Blame without a revision covers the working copy, so the line "two" is listed although
        // it was never committed.
        QVERIFY2(r.ok && r.stdoutText.contains(QLatin1String("two")), qPrintable(r.stderrText));
    } else if (op == QLatin1String("show")) {
        // runExact is a second way into the service besides runSync, and takes text for the
        // command's standard input as its second argument; show needs none.
        const GitRunResult r = git.runExact({QStringLiteral("show"), QStringLiteral("HEAD")}, QString(), 30000);
        QVERIFY2(r.ok && r.stdoutText.contains(QLatin1String("+one")), qPrintable(r.stderrText));
    } else if (op == QLatin1String("agent worktree")) {
        QString path;
        const GitRunResult r = git.createIsolatedWorktreeBlocking(QStringLiteral("probe"), &path);
        QVERIFY2(r.ok, qPrintable(r.stderrText));
        // The new worktree is checked out from the commit, so it holds "one" without the
        // uncommitted "two". An exact match also rules out content altered on the way by a filter.
        QCOMPARE(readFile(path + QStringLiteral("/a.txt")), QByteArray("one\n"));
    } else if (op == QLatin1String("credential approve")) {
        // Approve reads a credential from standard input up to the blank line and hands it to each
        // configured helper, so a helper named by the repository would get its chance here.
        const GitRunResult r = git.runExact({QStringLiteral("credential"), QStringLiteral("approve")},
                                            QStringLiteral("protocol=https\nhost=example.invalid\nusername=u\n"
                                                           "password=p\n\n"),
                                            30000);
        QVERIFY2(r.ok, qPrintable(r.stderrText));
    } else if (op == QLatin1String("add -p")) {
        // The two "y" lines answer the prompts for hunks. The check looks for the hunk in the
        // output, which shows that the interactive diff was really produced.
        const GitRunResult r = git.runExact({QStringLiteral("add"), QStringLiteral("-p")}, QStringLiteral("y\ny\n"), 30000);
        QVERIFY2(r.stdoutText.contains(QLatin1String("+two")), qPrintable(r.stdoutText + r.stderrText));
    } else if (op == QLatin1String("stash pop with a merge")) {
        // Stashing puts a.txt back to "one" and sets the "two" line aside. The commit that follows
        // then adds "three" in the same place, which sets up the conflict.
        QVERIFY(git.runSync({QStringLiteral("stash")}, 30000).ok);
        writeFile(repo.work + QStringLiteral("/a.txt"), "one\nthree\n");
        QVERIFY(git.runSync({QStringLiteral("commit"), QStringLiteral("-a"), QStringLiteral("-m"),
                             QStringLiteral("third")}, 30000).ok);
        // Both sides changed a.txt: the merge driver's turn.
        const GitRunResult r = git.runSync({QStringLiteral("stash"), QStringLiteral("pop")}, 30000);
        // Failure is the expected result. From the base "one", our side added "three" and the
        // stash added "two" after the same line, so the built-in merge reports a conflict and pop
        // exits with an error.
        QVERIFY2(!r.ok, qPrintable(r.stdoutText + r.stderrText));
    }
    // One more refresh after the operation, so that a program set off by reading the changed state
    // would leave its mark before the check.
    QVERIFY(svc.refreshNow());
    QVERIFY2(repo.ran().isEmpty(), qPrintable(repo.ran().join(QLatin1Char(' '))));
}

// The counterpart to the tests above: a helper from the user's own configuration must still run,
// while those of the repository stay silent. Switching off all credential helpers would fail here.
void TestGitIsolation::usersOwnCredentialHelperStays()
{
    HostileRepo repo;
    QTemporaryDir home;
    const QString own = home.path() + QStringLiteral("/own-helper");
    HostileRepo::write(own, "#!/bin/sh\n: > '" + home.path() + "/own-ran'\n");
    QFile::setPermissions(own, QFile::permissions(own) | QFileDevice::ExeOwner);
    const QString global = home.path() + QStringLiteral("/gitconfig");
    // Git runs a helper given as an absolute path as it stands, whereas a bare name would be
    // looked up as a git credential- command.
    HostileRepo::write(global, "[credential]\n\thelper = " + own + "\n");
    // Kept as a byte array because a null value, meaning the variable was not set, must be told
    // apart from an empty one when it is put back.
    const QByteArray before = qgetenv("GIT_CONFIG_GLOBAL");
    qputenv("GIT_CONFIG_GLOBAL", global.toLocal8Bit());
    Service svc(repo.work);
    const GitRunResult r = svc.git.runExact({QStringLiteral("credential"), QStringLiteral("approve")},
                                            QStringLiteral("protocol=https\nhost=example.invalid\nusername=u\n"
                                                           "password=p\n\n"),
                                            30000);
    // The environment is restored before the first check, since a failing QVERIFY returns from the
    // function at once and would leave the temporary path set for later tests.
    if (before.isNull())
        qunsetenv("GIT_CONFIG_GLOBAL");
    else
        qputenv("GIT_CONFIG_GLOBAL", before);
    QVERIFY2(r.ok, qPrintable(r.stderrText));
    // The helper's mark proves that the credential reached it; the success of the command alone
    // would not.
    QVERIFY(QFileInfo::exists(home.path() + QStringLiteral("/own-ran")));
    QVERIFY2(repo.ran().isEmpty(), qPrintable(repo.ran().join(QLatin1Char(' '))));
}

void TestGitIsolation::helpStartsNoViewer_data()
{
    // Rows with "runs" false ask for a manual page, which git shows through a viewer that
    // configuration can choose. The listing rows print their text themselves and must keep
    // working, so refusing "help" outright would be too broad.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("runs");
    QTest::newRow("help -m log") << QStringList{"help", "-m", "log"} << false;
    QTest::newRow("help log") << QStringList{"help", "log"} << false;
    QTest::newRow("help --web log") << QStringList{"help", "--web", "log"} << false;
    QTest::newRow("log --help") << QStringList{"log", "--help"} << false;
    QTest::newRow("--help before the command") << QStringList{"--help", "log"} << false;
    QTest::newRow("--help abbreviated") << QStringList{"status", "--hel"} << false;
    QTest::newRow("help -a lists") << QStringList{"help", "-a"} << true;
    QTest::newRow("help -g lists") << QStringList{"help", "-g"} << true;
}

void TestGitIsolation::helpStartsNoViewer()
{
    QFETCH(QStringList, args);
    QFETCH(bool, runs);
    HostileRepo repo;
    repo.forget();
    Service svc(repo.work);
    const GitRunResult r = svc.git.runExact(args, QString(), 30000);
    // A row that may run must also print something; one that may not must carry the service's own
    // refusal text, which tells it from a failure inside git.
    if (runs)
        QVERIFY2(r.ok && !r.stdoutText.isEmpty(), qPrintable(r.stderrText));
    else
        QCOMPARE(r.stderrText, QStringLiteral("Rejected git arguments."));
    QVERIFY2(repo.ran().isEmpty(), qPrintable(repo.ran().join(QLatin1Char(' '))));
}

void TestGitIsolation::partialCloneReadsFetchNothing_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("working tree diff") << QStringList{"diff"};
    QTest::newRow("log with patches") << QStringList{"log", "-p"};
    QTest::newRow("show") << QStringList{"show", "HEAD"};
    QTest::newRow("blame") << QStringList{"blame", "HEAD", "--", "a.txt"};
    QTest::newRow("cat-file") << QStringList{"cat-file", "-p", "HEAD:a.txt"};
}

// A partial clone fetches a missing object on its own, through the
// upload-pack its config names for the promisor remote: the workbench's
// reads fetch nothing.
void TestGitIsolation::partialCloneReadsFetchNothing()
{
    QFETCH(QStringList, args);
    QTemporaryDir temp;
    const QString root = QDir(temp.path()).canonicalPath();
    const QString up = root + QStringLiteral("/up.git");
    const QString seed = root + QStringLiteral("/seed");
    const QString work = root + QStringLiteral("/work");
    const QString marks = root + QStringLiteral("/marks");
    QVERIFY(QDir().mkpath(marks));
    QVERIFY(GitFixture::git(root, {"init", "-q", "--bare", up}).ok);
    // Without allowFilter the upstream would not honour the blob filter of the clone below. The
    // second setting lets a client ask for a single object by its id, as a later fetch of a
    // missing blob does.
    GitFixture::git(up, {"config", "uploadpack.allowFilter", "true"});
    GitFixture::git(up, {"config", "uploadpack.allowAnySHA1InWant", "true"});
    QVERIFY(GitFixture::git(root, {"clone", "-q", up, seed}).ok);
    writeFile(seed + QStringLiteral("/a.txt"), "one\n");
    GitFixture::git(seed, {"add", "a.txt"});
    GitFixture::git(seed, {"commit", "-q", "-m", "first"});
    QVERIFY(GitFixture::git(seed, {"push", "-q", "origin", "HEAD:main"}).ok);
    QVERIFY(GitFixture::git(root, {"clone", "-q", "--filter=blob:none", "--no-checkout", "file://" + up, work}).ok);
    // Fills the index from HEAD without writing files. a.txt then counts as deleted in the working
    // tree, so even a plain diff needs the missing blob to show its content.
    QVERIFY(GitFixture::git(work, {"reset", "-q"}).ok);
    const QString program = root + QStringLiteral("/upload-pack");
    // After leaving its mark the script becomes the real upload-pack with the same arguments, so
    // plain git's fetch at the end can succeed through it.
    HostileRepo::write(program, "#!/bin/sh\n: > '" + marks + "/upload-pack'\nexec git-upload-pack \"$@\"\n");
    QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);
    // Set only now, after the clone and the reset, so that the setup itself cannot go through the
    // marking program.
    GitFixture::git(work, {"config", "remote.origin.uploadpack", program});
    // Reads the folder afresh at each call, so the same lambda serves before, during and after the
    // run.
    const auto ran = [&] { return QDir(marks).entryList(QDir::Files); };
    QVERIFY(ran().isEmpty());

    {
        // The result of the read is dropped because it may well fail without the blob; only the
        // marks count. The block ends the service before plain git takes its turn.
        Service svc(work);
        QVERIFY(svc.refreshNow());
        (void)svc.git.runSync(args, 30000);
        QVERIFY(svc.refreshNow());
    }
    QVERIFY2(ran().isEmpty(), qPrintable(ran().join(u' ')));
    // Plain git fetches the object through that program.
    GitFixture::git(work, QStringList{"-c", "core.fsmonitor=false"} + args);
    // Shows that these arguments do need the missing blob, so the silence above was no accident.
    // This has to come last: once plain git has fetched the object, a read would find it locally.
    QVERIFY(ran().contains(QStringLiteral("upload-pack")));
}

// merge=ours as users set it up (merge.ours.driver = true): plain git pops
// the stash keeping our side, and so does the workbench's git.
void TestGitIsolation::mergeOursPopsAsPlainGitDoes()
{
    QTemporaryDir temp;
    const QString root = QDir(temp.path()).canonicalPath();
    // Builds a merge in which both sides changed the file: the base is "1", the stash holds
    // "2-stashed" and the newest commit "3-ours". The driver "true" exits with success and leaves
    // our version alone, so pop yields "3-ours"; without a driver it would be a conflict.
    const auto makeRepo = [&](const QString &work) {
        GitFixture::git(root, {"init", "-q", work});
        GitFixture::git(work, {"config", "merge.ours.driver", "true"});
        writeFile(work + QStringLiteral("/.gitattributes"), "version.txt merge=ours\n");
        writeFile(work + QStringLiteral("/version.txt"), "1\n");
        GitFixture::git(work, {"add", "-A"});
        GitFixture::git(work, {"commit", "-q", "-m", "base"});
        writeFile(work + QStringLiteral("/version.txt"), "2-stashed\n");
        GitFixture::git(work, {"stash", "-q"});
        writeFile(work + QStringLiteral("/version.txt"), "3-ours\n");
        GitFixture::git(work, {"commit", "-q", "-am", "ours"});
    };
    const QString plain = root + QStringLiteral("/plain");
    const QString ours = root + QStringLiteral("/ours");
    // Two identical repositories are needed because a successful pop uses up the stash, so one
    // could not serve both runs.
    makeRepo(plain);
    makeRepo(ours);
    const GitFixture::Run expected = GitFixture::git(plain, {"stash", "pop"});
    QVERIFY2(expected.ok, qPrintable(expected.err));
    Service svc(ours);
    const GitRunResult popped = svc.git.runSync({QStringLiteral("stash"), QStringLiteral("pop")}, 30000);
    QVERIFY2(popped.ok, qPrintable(popped.stdoutText + popped.stderrText));
    // Compares with plain git's result instead of a fixed text, so the test holds the service to
    // whatever git itself does.
    QCOMPARE(readFile(ours + QStringLiteral("/version.txt")), readFile(plain + QStringLiteral("/version.txt")));
}

// The repository names the program that picks the ssh signing key: plain
// git runs it; the workbench's git signs with git's documented default
// instead (the first key of the user's ssh agent) and runs nothing of it.
void TestGitIsolation::commitSignsWithoutTheRepositorysKeyCommand()
{
    for (const char *tool : {"ssh-agent", "ssh-add", "ssh-keygen"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP("OpenSSH's client tools are not installed");
    }
    QTemporaryDir temp;
    const QString root = QDir(temp.path()).canonicalPath();
    const QString key = root + QStringLiteral("/key");
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", key});
    QVERIFY(keygen.waitForFinished(30000) && keygen.exitCode() == 0);
    const QString socket = root + QStringLiteral("/agent.sock");
    QProcess agent;
    // -D keeps the agent in the foreground as a child of this process, so it can be killed at the
    // end, and -a puts its socket at a path known beforehand.
    agent.start(QStringLiteral("ssh-agent"), {QStringLiteral("-D"), QStringLiteral("-a"), socket});
    QVERIFY(agent.waitForStarted(10000));
    // A started process has not necessarily bound its socket yet, so ssh-add must not run until
    // the file is there.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 10000);
    const QByteArray oldSock = qgetenv("SSH_AUTH_SOCK");
    const QByteArray oldGlobal = qgetenv("GIT_CONFIG_GLOBAL");
    qputenv("SSH_AUTH_SOCK", socket.toLocal8Bit());
    // The user's own settings: sign every commit with ssh, no key named.
    const QString global = root + QStringLiteral("/gitconfig");
    HostileRepo::write(global, "[gpg]\n\tformat = ssh\n[commit]\n\tgpgSign = true\n");
    qputenv("GIT_CONFIG_GLOBAL", global.toLocal8Bit());
    // Runs on every way out, including the early return of a failing check. It is declared after
    // the agent and so is destroyed first, while the agent it stops still exists.
    const auto restore = qScopeGuard([&] {
        qputenv("SSH_AUTH_SOCK", oldSock);
        if (oldGlobal.isNull())
            qunsetenv("GIT_CONFIG_GLOBAL");
        else
            qputenv("GIT_CONFIG_GLOBAL", oldGlobal);
        agent.kill();
        agent.waitForFinished(10000);
    });
    QProcess add;
    // This is the only key the new agent is given, so it is also the first one git finds there
    // when no signing key is configured.
    add.start(QStringLiteral("ssh-add"), {QStringLiteral("-q"), key});
    QVERIFY(add.waitForFinished(30000) && add.exitCode() == 0);

    const QString marks = root + QStringLiteral("/marks");
    QVERIFY(QDir().mkpath(marks));
    const QString command = root + QStringLiteral("/key-command");
    // Prints the public key in the "key::" form git accepts for a literal key, for example
    // "key::ssh-ed25519 ..." on one line. Plain git can therefore really sign with it, after the
    // mark is left.
    HostileRepo::write(command, "#!/bin/sh\n: > '" + marks + "/key-command'\nprintf 'key::%s\\n' \"$(cat '" + key
                                    + ".pub')\"\n");
    QFile::setPermissions(command, QFile::permissions(command) | QFileDevice::ExeOwner);
    const auto makeRepo = [&](const QString &work) {
        GitFixture::git(root, {"init", "-q", work});
        GitFixture::git(work, {"config", "gpg.ssh.defaultKeyCommand", command});
        writeFile(work + QStringLiteral("/a.txt"), "one\n");
    };
    const QString plain = root + QStringLiteral("/plain");
    const QString ours = root + QStringLiteral("/ours");
    makeRepo(plain);
    makeRepo(ours);
    GitFixture::git(plain, {"add", "a.txt"});
    // Plain git goes first here, to show that the command is called and gives a usable key. Its
    // mark is then removed, so one found later can only come from the service.
    QVERIFY(GitFixture::git(plain, {"commit", "-q", "-m", "signed"}).ok);
    QVERIFY(GitFixture::git(plain, {"cat-file", "commit", "HEAD"}).out.contains(QLatin1String("BEGIN SSH SIGNATURE")));
    QVERIFY(QFileInfo::exists(marks + QStringLiteral("/key-command")));
    QFile::remove(marks + QStringLiteral("/key-command"));

    Service svc(ours);
    const auto outcome = waitFor(svc.git, [&](auto done) { svc.git.commitAll(QStringLiteral("signed"), done); });
    QVERIFY2(outcome.first, qPrintable(outcome.second));
    // The signature is looked for in the raw commit object: a service that avoided the command by
    // not signing at all would fail here.
    QVERIFY(GitFixture::git(ours, {"cat-file", "commit", "HEAD"}).out.contains(QLatin1String("BEGIN SSH SIGNATURE")));
    QVERIFY2(QDir(marks).entryList(QDir::Files).isEmpty(), qPrintable(QDir(marks).entryList(QDir::Files).join(u' ')));
}

VORLEX_TEST_MAIN(TestGitIsolation)
// A remote with local and ssh push URLs: each local path is pushed to with
// its hooks unrun, and the ssh server is sent exactly the command plain git
// sends it (a server that runs git for its users takes no other).
void TestGitIsolation::pushSendsEachUrlWhatPlainGitSends()
{
    // False, as for the other pushes that have to go through: a configured remote program would
    // have the push refused.
    HostileRepo repo(false);
    const QString root = QFileInfo(repo.upstream).path();
    const QString second = root + QStringLiteral("/second.git");
    QVERIFY(GitFixture::git(root, {"init", "-q", "--bare", second}).ok);
    for (const QString &bare : {repo.upstream, second}) {
        // The base name keeps the two repositories' marks apart: post-receive in second.git leaves
        // "second-post-receive".
        const QString name = QFileInfo(bare).baseName();
        for (const char *hook : {"pre-receive", "update", "post-receive", "post-update", "reference-transaction"}) {
            const QString path = bare + QStringLiteral("/hooks/") + QLatin1String(hook);
            HostileRepo::write(path, "#!/bin/sh\n: > '" + repo.marks + "/" + name + "-" + QLatin1String(hook) + "'\n");
            QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        }
    }
    // The ssh server: it logs the command it is sent and, as a server that
    // runs git for its users does, runs only git's own pack programs.
    const QString server = root + QStringLiteral("/server");
    QVERIFY(GitFixture::git(root, {"init", "-q", "--bare", server + QStringLiteral("/served.git")}).ok);
    const QString log = root + QStringLiteral("/ssh.log");
    const QString ssh = root + QStringLiteral("/fake-ssh");
    // The empty loop leaves the last argument in "last", which is the command meant for the
    // server. For host:served.git that is git-receive-pack 'served.git': it matches the first
    // pattern, is logged and then run inside the server folder, where the relative name resolves.
    // Anything else is logged as refused and fails.
    HostileRepo::write(ssh, "#!/bin/sh\nfor last; do :; done\n"
                            "case \"$last\" in\n"
                            "  \"git-receive-pack '\"*\"'\"|\"git-upload-pack '\"*\"'\")"
                            " printf '%s\\n' \"$last\" >> '" + log + "'; cd '" + server + "' && exec sh -c \"$last\";;\n"
                            "  *) printf 'refused: %s\\n' \"$last\" >> '" + log + "'; exit 1;;\nesac\n");
    QFile::setPermissions(ssh, QFile::permissions(ssh) | QFileDevice::ExeOwner);
    const QByteArray oldSsh = qgetenv("GIT_SSH_COMMAND");
    qputenv("GIT_SSH_COMMAND", ssh.toLocal8Bit());
    const auto restore = qScopeGuard([&] {
        if (oldSsh.isEmpty())
            qunsetenv("GIT_SSH_COMMAND");
        else
            qputenv("GIT_SSH_COMMAND", oldSsh);
    });
    // Once a remote has push URLs, git pushes to those and no longer to its fetch URL, so the
    // upstream has to be listed as well.
    const auto pushUrls = [&](const QString &clone) {
        for (const QString &url : {repo.upstream, second, QStringLiteral("host:served.git")})
            QVERIFY(GitFixture::git(clone, {"config", "--add", "remote.origin.pushurl", url}).ok);
    };
    pushUrls(repo.work);
    const auto sent = [&log] {
        QStringList lines = QString::fromUtf8(readFile(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Git may first probe an ssh program whose kind it does not know, which logs a line such
        // as "refused: host" and is dropped here. A refused pack command still contains "pack", so
        // it stays and breaks the comparison.
        lines.removeIf([](const QString &line) { return !line.contains(QLatin1String("pack")); });
        return lines;
    };

    Service svc(repo.work);
    QVERIFY(svc.refreshNow());
    GitService &git = svc.git;
    QVERIFY(waitFor(git, [&](auto done) { git.commitAll(QStringLiteral("second"), done); }).first);
    // Clears the marks after the setup and the commit, so that those found below belong to the
    // push alone.
    repo.forget();
    const auto outcome = waitFor(git, [&](auto done) { git.push(done); });
    QVERIFY2(outcome.first, qPrintable(outcome.second + QLatin1Char('\n') + QString::fromUtf8(readFile(log))));
    // All three repositories must have the new commit; skipping a URL would also leave no marks.
    for (const QString &bare : {repo.upstream, second, server + QStringLiteral("/served.git")})
        QCOMPARE(GitFixture::git(bare, {"log", "-1", "--format=%s", "main"}).out.trimmed(), QStringLiteral("second"));
    QVERIFY2(repo.ran().isEmpty(), qPrintable(repo.ran().join(QLatin1Char(' '))));
    // Taken before the log is deleted, since the lambda reads the file anew at each call and plain
    // git is about to write its own.
    const QStringList ours = sent();

    // Plain git, from a clone of its own with the same URLs.
    QFile::remove(log);
    const QString oracle = root + QStringLiteral("/oracle");
    QVERIFY(GitFixture::git(root, {"clone", "-q", repo.upstream, oracle}).ok);
    pushUrls(oracle);
    // A new commit on top of "second" gives each URL something to update, which is what makes the
    // receiving hooks run.
    QVERIFY(GitFixture::git(oracle, {"commit", "-q", "--allow-empty", "-m", "third"}).ok);
    QVERIFY(GitFixture::git(oracle, {"push", "-q", "origin", "HEAD:main"}).ok);
    QCOMPARE(ours, sent());
    // The comparison with plain git would also hold if both lists were empty, so the exact command
    // is checked as well.
    QCOMPARE(ours, QStringList{QStringLiteral("git-receive-pack 'served.git'")});
    // Its local pushes run the hooks the workbench's left unrun.
    QVERIFY2(repo.ran().contains(QStringLiteral("second-post-receive")), qPrintable(repo.ran().join(u' ')));
    QVERIFY2(repo.ran().contains(QStringLiteral("upstream-post-receive")), qPrintable(repo.ran().join(u' ')));
}

void TestGitIsolation::pushRunsNoFilterOfTheTreeItUpdates_data()
{
    // The folder is where the receiving repository really lies, while the url is how the pushing
    // side names it, and the two may differ. "pushed" says whether the service's push should
    // succeed or be turned down.
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("pushed");
    QTest::addColumn<bool>("bareFirst"); // a plain bare repository's URL first, and push.recurseSubmodules
    QTest::newRow("a filter of a plain name") << "z" << "target" << "target" << true << false;
    // git -c ends the key at the first "=": the pair names another key.
    QTest::newRow("a filter whose name holds an equals sign") << "a=b" << "target" << "target" << false << false;
    // receive-pack enters target.git/.git; nothing is at "target".
    QTest::newRow("a URL git completes with .git") << "z" << "target.git" << "target" << true << false;
    QTest::newRow("a URL naming the work tree of a repository") << "z" << "target" << "target/" << true << false;
    // Submodule recursion keeps the rewrite off: one receive-pack serves
    // both URLs and must neutralise the second repository's filters too.
    QTest::newRow("the second of two local URLs under submodule recursion")
        << "z" << "target" << "target" << true << true;
    // git decodes a file URL's path: "t%61rget" is "target".
    QTest::newRow("a file URL with an encoded letter under submodule recursion")
        << "z" << "target" << "file://@/t%61rget" << true << true;
    QTest::newRow("a file URL on localhost under submodule recursion")
        << "z" << "target" << "file://localhost@/target" << true << true;
}

// A repository on this machine that updates its checked-out branch on a
// push (receive.denyCurrentBranch=updateInstead) writes the pushed files
// through its own smudge filter: plain git runs it, the workbench's push
// runs none of it, or does not push.
void TestGitIsolation::pushRunsNoFilterOfTheTreeItUpdates()
{
    QFETCH(QString, filter);
    QFETCH(QString, folder);
    QFETCH(QString, url);
    QFETCH(bool, pushed);
    QFETCH(bool, bareFirst);
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = QDir(dir.path()).canonicalPath();
    const QString target = root + QLatin1Char('/') + folder;
    const QString mark = root + QStringLiteral("/MARK");
    QVERIFY(GitFixture::git(root, {"init", "-q", "-b", "main", target}).ok);
    // The empty commit gives main a first state to clone, and its subject "first" later shows that
    // a push did not arrive. With no files in it, the setup has nothing to filter.
    QVERIFY(GitFixture::git(target, {"commit", "-q", "--allow-empty", "-m", "first"}).ok);
    QVERIFY(GitFixture::git(target, {"config", "receive.denyCurrentBranch", "updateInstead"}).ok);
    // The key and value are separate arguments, so a name with "=" is stored whole: "a=b" gives
    // filter.a=b.smudge. The filter leaves its mark and then passes the content on through cat. It
    // lives in the target's config, which the clone below does not copy.
    QVERIFY(GitFixture::git(target, {"config", QStringLiteral("filter.%1.smudge").arg(filter),
                                     QStringLiteral("sh -c \": > '%1'; cat\"").arg(mark)})
                .ok);
    const QString work = root + QStringLiteral("/work");
    QVERIFY(GitFixture::git(root, {"clone", "-q", target, work}).ok);
    if (url.contains(QLatin1Char('@')))
        url.replace(QLatin1Char('@'), root);
    else
        url = root + QLatin1Char('/') + url;
    QVERIFY(GitFixture::git(work, {"remote", "set-url", "origin", url}).ok);
    if (bareFirst) {
        QVERIFY(GitFixture::git(root, {"init", "-q", "--bare", root + QStringLiteral("/first.git")}).ok);
        QVERIFY(GitFixture::git(work, {"config", "--add", "remote.origin.pushurl", root + QStringLiteral("/first.git")}).ok);
        // The real target is added second, after the bare repository, so a service that looked
        // only at the first push URL would miss its filter.
        QVERIFY(GitFixture::git(work, {"config", "--add", "remote.origin.pushurl", url}).ok);
        QVERIFY(GitFixture::git(work, {"config", "push.recurseSubmodules", "check"}).ok);
    }
    // The attributes travel with the commit: the push brings them to the target, where they select
    // the filter its own config defines. In this clone the filter has no definition, so adding the
    // files runs nothing.
    HostileRepo::write(work + QStringLiteral("/.gitattributes"), "* filter=" + filter.toUtf8() + "\n");
    HostileRepo::write(work + QStringLiteral("/f.txt"), "one\n");
    QVERIFY(GitFixture::git(work, {"add", "."}).ok);
    QVERIFY(GitFixture::git(work, {"commit", "-q", "-m", "second"}).ok);

    {
        // The block ends the service before the marks are read and before plain git pushes from
        // the same clone.
        Service svc(work);
        QVERIFY(svc.refreshNow());
        const auto outcome = waitFor(svc.git, [&](auto done) { svc.git.push(done); });
        QCOMPARE(outcome.first, pushed);
    }
    // Holds for both kinds of row: a push that is turned down must not have run the filter either.
    QVERIFY2(!QFileInfo::exists(mark), qPrintable(filter));
    // Checks the target itself: its newest subject is "second" after a push and still "first"
    // after a refusal, so the reported result has to match what happened.
    QCOMPARE(GitFixture::git(target, {"log", "-1", "--format=%s"}).out.trimmed(),
             pushed ? QStringLiteral("second") : QStringLiteral("first"));

    // Plain git runs the filter on the same push.
    HostileRepo::write(work + QStringLiteral("/f.txt"), "two\n");
    QVERIFY(GitFixture::git(work, {"commit", "-q", "-am", "third"}).ok);
    QVERIFY(GitFixture::git(work, {"push", "-q", "origin", "HEAD"}).ok);
    // The mark now exists, so the filter was live and able to run all along, and its absence after
    // the service's push means something.
    QVERIFY(QFileInfo::exists(mark));
}

#include "tst_gitisolation.moc"
