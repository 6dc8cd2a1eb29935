/*
 * Exercises the worktree side of GitService, the seeding of ignore files and the agent engine's
 * check of a workspace root on temporary folders, and compares the outcome with git's own listing,
 * the files on disk and the exact error texts. A typical test builds a repository, opens a service
 * on its work folder, makes a call and then inspects what is left behind. Limits reach the service
 * through preferences, which init() sets and a test may override before its call. Work on the pool
 * is awaited with the event loop kept running. Remote workspaces are played by backends that
 * report themselves as remote, one of them together with a stub HTTP host that answers git
 * commands.
 */
#include "core/agent/agentengine.h"
#include "core/git/gitignoreseed.h"
#include "core/settings/appsettings.h"
#include "tests/git/gitfixture.h"
#include "tests/support/fifogate.h"
#include "tests/support/forwardingbackend.h"
#include "tests/support/guiticker.h"
#include "tests/support/heldremote.h"
#include "tests/support/plantedfile.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

using namespace GitFixture;

namespace {

// Holds its tree in memory, so a path that reaches the local disk by mistake finds nothing there.
class RemoteStandIn final : public ForwardingMemoryBackend {
public:
    using ForwardingMemoryBackend::ForwardingMemoryBackend;
    bool isRemote() const override { return true; }
};

// Another host's disk, here the local one behind the backend interface.
class OtherHostDisk final : public ForwardingBackend<LocalFileBackend> {
public:
    bool isRemote() const override { return true; }
};

// Last prune time of a repository. It lies inside .git, so it never shows up as an untracked file.
QString stampOf(const QString &work)
{
    return work + QStringLiteral("/.git/vorlex-worktree-prune");
}

// The service seeds on the work pool; waits for its answer.
bool seedThrough(GitService &git, QString *error = nullptr)
{
    // Shared: an answer after the wait gave up lands in memory still owned.
    const auto answer = std::make_shared<std::optional<QPair<bool, QString>>>();
    // The callback holds its own reference to the answer, which stays empty until the service
    // reports. An empty optional therefore means "no answer yet", distinct from a reported
    // failure.
    git.ensureVorlexCacheGitignore([answer](bool ok, const QString &why) { *answer = qMakePair(ok, why); });
    // qWaitFor runs the event loop while it waits. A timeout returns false like a failed seed, but
    // leaves the error text untouched.
    if (!QTest::qWaitFor([answer] { return answer->has_value(); }, 20000))
        return false;
    if (error)
        *error = (*answer)->second;
    return (*answer)->first;
}

// The main working tree has a record of its own, so a fresh repository counts 1 and one added
// worktree makes 2. The blank after the word keeps folders such as .vorlex/worktrees from being
// counted.
int listedCount(const QString &work)
{
    return int(git(work, {"worktree", "list", "--porcelain"}).out.count(QStringLiteral("worktree ")));
}

} // namespace

class TestGitWorktrees : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { isolateGit(); }
    void init();
    void sanitizedNames_data();
    void sanitizedNames();
    void createReuseAndAdmit();
    void ordinaryFolderIsRefused();
    void countLimit();
    void sizeCap();
    void createWorktreeReportsOffThread();
    void pruneSchedule_data();
    void pruneSchedule();
    void seeding_data();
    void seeding();
    void seedingLeavesAnUnreadableFileAlone_data();
    void seedingLeavesAnUnreadableFileAlone();
    void seededWorktreeIsNotCommitted();
    void remoteWorkspaceGoesThroughBackendAndHost();
    void sizeWalkKeepsItsBackendThroughARemoteClose_data();
    void sizeWalkKeepsItsBackendThroughARemoteClose();

private:
    // The services under test are not handed this object; the tests change a limit here and the
    // next service call is expected to obey it.
    std::unique_ptr<AppSettings> m_settings;
};

// Qt Test calls this before each test function and again before each data row, so a limit changed
// by one test does not carry over to the next.
void TestGitWorktrees::init()
{
    m_settings = std::make_unique<AppSettings>();
    m_settings->setPreference(QStringLiteral("worktree_max_count"), 4);
    m_settings->setPreference(QStringLiteral("worktrees_global_max_size_gb"), 20);
    m_settings->setPreference(QStringLiteral("worktree_cleanup_interval_hours"), 24);
}

void TestGitWorktrees::sanitizedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sanitized");
    QTest::newRow("blank") << "   " << "agent";
    QTest::newRow("slash and blank runs") << "fix/ the  bug" << "fix-the-bug";
    // The three letters and the blank form one run of refused characters, so they give a single
    // hyphen, not four.
    QTest::newRow("non-ASCII") << "نام x" << "-x";
    QTest::newRow("dots kept") << "v1.2_a-b" << "v1.2_a-b";
    // Dots survive but slashes do not: the result is one folder name, which cannot climb out of
    // the worktrees folder.
    QTest::newRow("traversal") << "../../etc" << "..-..-etc";
    // The NUL is added as a QChar because a plain string literal would end at it. NUL, line feed
    // and tab together become one hyphen.
    QTest::newRow("NUL and controls") << QString("a") + QChar(0) + "\n\tb" << "a-b";
    QTest::newRow("60 chars cut to 48") << QString(60, 'a') << QString(48, 'a');
}

void TestGitWorktrees::sanitizedNames()
{
    QFETCH(QString, name);
    QTEST(GitService::sanitizeWorktreeName(name), "sanitized");
}

// Follows one worktree from creation through admission as a sub-agent root to its reuse. result()
// waits without running the event loop, so the blocking call has to finish without any event being
// handled on this thread.
void TestGitWorktrees::createReuseAndAdmit()
{
    auto repos = makeRepos();
    Service svc(repos->work);
    QString path;
    // From a worker thread, as the sub-agent tool calls it.
    GitRunResult r = QtConcurrent::run([&] { return svc.git.createIsolatedWorktreeBlocking("my task", &path); }).result();
    QVERIFY2(r.ok, qPrintable(r.stderrText));
    QCOMPARE(path, repos->work + "/.vorlex/worktrees/my-task");
    QVERIFY(QFileInfo(path + "/README.md").isFile());
    QCOMPARE(git(path, {"branch", "--show-current"}).out.trimmed(), QStringLiteral("vorlex/agent-my-task"));
    QVERIFY(GitService::isAgentWorktree(path));
    // A trailing slash must not change the verdict, as callers may pass a folder either way.
    QVERIFY(GitService::isAgentWorktree(path + "/"));
    // The right parent folder is not enough: no worktree was ever made under this name.
    QVERIFY(!GitService::isAgentWorktree(repos->work + "/.vorlex/worktrees/other"));
    QVERIFY(!GitService::isAgentWorktree(repos->work));

    // The agent engine admits it as a sub-agent's workspace root; other
    // folders, worktree-like or not, stay refused.
    AgentEngine engine;
    engine.setWorkspace(&svc.workspace);
    // Only the workspace root differs between calls; the rest of the input is a valid scripted
    // plan, so a refusal can be put down to the root.
    const auto admitted = [&engine](const QString &root) {
        QString code;
        const QJsonObject input{{"provider", "scripted"}, {"plan", QJsonArray{QJsonObject{{"text", "x"}}}},
                                {"workspace_root", root}};
        return engine.validateInput(input, &code, nullptr);
    };
    QVERIFY(admitted(path));
    QVERIFY(admitted(repos->work));
    QVERIFY(!admitted(repos->work + "/.vorlex/worktrees/other"));
    QVERIFY(!admitted(repos->temp.path()));

    QString again;
    // "my/task" and "my task" both become "my-task", so the second request meets the worktree of
    // the first. Reuse counts as success, with exit code 0 and the path as standard output.
    r = svc.git.createIsolatedWorktreeBlocking("my/task", &again);
    QVERIFY(r.ok);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(again, path);
    QCOMPARE(r.stdoutText, path);
    // The main tree and my-task: reuse has added no second record.
    QCOMPARE(listedCount(repos->work), 2);
}

// An empty name falls back to "agent", and a plain folder already stands there. The service must
// refuse it instead of handing out a folder that git does not know as a worktree.
void TestGitWorktrees::ordinaryFolderIsRefused()
{
    auto repos = makeRepos();
    QDir().mkpath(repos->work + "/.vorlex/worktrees/agent");
    Service svc(repos->work);
    QString path = "untouched";
    const GitRunResult r = svc.git.createIsolatedWorktreeBlocking("", &path);
    QVERIFY(!r.ok);
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.stderrText, "Path exists but is not a git worktree: " + repos->work + "/.vorlex/worktrees/agent");
    // The output path is written on success only, so a caller's earlier value survives a failure.
    QCOMPARE(path, QStringLiteral("untouched"));
    QVERIFY(!GitService::isAgentWorktree(repos->work + "/.vorlex/worktrees/agent"));
}

void TestGitWorktrees::countLimit()
{
    auto repos = makeRepos();
    Service svc(repos->work);
    m_settings->setPreference(QStringLiteral("worktree_max_count"), 2);
    QVERIFY(svc.git.createIsolatedWorktreeBlocking("one").ok);
    // The main tree counts towards the limit: with a limit of 2 there is room for one added
    // worktree, and "one" has taken it.
    QCOMPARE(svc.git.worktreeCountBlocking(), 2);
    // Checked before the existing folder is looked at.
    GitRunResult r = svc.git.createIsolatedWorktreeBlocking("one");
    QCOMPARE(r.stderrText, QStringLiteral("Worktree limit reached (2)."));
    r = svc.git.createIsolatedWorktreeBlocking("two");
    QCOMPARE(r.stderrText, QStringLiteral("Worktree limit reached (2)."));
    // Zero turns the limit off, so "two" goes through as the third tree.
    m_settings->setPreference(QStringLiteral("worktree_max_count"), 0);
    QVERIFY(svc.git.createIsolatedWorktreeBlocking("two").ok);
    QCOMPARE(listedCount(repos->work), 3);
}

void TestGitWorktrees::sizeCap()
{
    auto repos = makeRepos();
    Service svc(repos->work);
    m_settings->setPreference(QStringLiteral("worktrees_global_max_size_gb"), 1);
    // A sparse file: a gigabyte and a byte of logical size.
    QFile big(repos->work + "/.hidden/big.bin");
    // QFile::open does not create folders, so the parent has to exist first. Its name starts with
    // a dot, so the size walk must look into hidden folders to find the file.
    QDir().mkpath(repos->work + "/.hidden");
    QVERIFY(big.open(QIODevice::WriteOnly));
    // 1 GB is taken as 1 << 30 bytes, so this file alone exceeds the cap by one byte, while using
    // next to no disk space.
    QVERIFY(big.resize((qint64(1) << 30) + 1));
    big.close();
    GitRunResult r = svc.git.createIsolatedWorktreeBlocking("x");
    QCOMPARE(r.stderrText, QStringLiteral("Repository is larger than the worktree size cap (1 GB)."));
    // The refusal comes before anything is created.
    QVERIFY(!QFileInfo::exists(repos->work + "/.vorlex/worktrees/x"));
    // A link to the folder is not followed.
    QVERIFY(big.resize(qint64(1) << 29));
    // The file now has 512 MiB. Followed through both links it would count three times, 1.5 GiB,
    // and break the 1 GB cap; counted once it fits.
    QVERIFY(QFile::link(repos->work + "/.hidden", repos->work + "/linked"));
    QVERIFY(QFile::link(repos->work + "/.hidden", repos->work + "/linked2"));
    r = svc.git.createIsolatedWorktreeBlocking("x");
    QVERIFY2(r.ok, qPrintable(r.stderrText));
    // Zero turns the size cap off, so even 4 GiB passes. The count limit of 4 from init() still
    // holds, and "y" is the third tree.
    m_settings->setPreference(QStringLiteral("worktrees_global_max_size_gb"), 0);
    QVERIFY(big.resize((qint64(4) << 30)));
    QVERIFY(svc.git.createIsolatedWorktreeBlocking("y").ok);
}

void TestGitWorktrees::createWorktreeReportsOffThread()
{
    auto repos = makeRepos();
    // Declared after repos and so destroyed before it: the check started at the end of this test
    // is waited for while the temporary folder still exists.
    Service svc(repos->work);
    Reports reports;
    // Attached before the first call, so that no report can be missed.
    reports.attach(svc.git);
    svc.git.createWorktree(repos->temp.path() + "/side", " side-branch ");
    // The limit checks run on the pool: nothing is reported synchronously.
    QCOMPARE(reports.finished.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 1, 20000);
    // The blanks around the branch name are trimmed, as the branch found in the new tree shows.
    QVERIFY2(reports.finished.first().first, qPrintable(reports.finished.first().second));
    QVERIFY(reports.finished.first().second.startsWith("Created worktree at " + repos->temp.path() + "/side."));
    QCOMPARE(git(repos->temp.path() + "/side", {"branch", "--show-current"}).out.trimmed(),
             QStringLiteral("side-branch"));

    // The main tree and "side" already make 2, so the next request is refused.
    m_settings->setPreference(QStringLiteral("worktree_max_count"), 2);
    svc.git.createWorktree(repos->temp.path() + "/third", QString());
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 2, 20000);
    QCOMPARE(reports.finished.last(), qMakePair(false, QStringLiteral("Worktree limit reached (2).")));
    // Neither may pass for an option of git.
    svc.git.createWorktree(QStringLiteral("--lock"), QString());
    svc.git.createWorktree(repos->temp.path() + "/x", QStringLiteral(" -f"));
    // Both bad inputs are reported before createWorktree returns, so the count is 4 at once with
    // no waiting. Only requests that pass this first look go on to the pool.
    QCOMPARE(reports.finished.size(), 4);
    QCOMPARE(reports.finished.last(),
             qMakePair(false, QStringLiteral("Enter a worktree path and a valid branch name.")));
    // A check still running when the service goes is waited for.
    svc.git.createWorktree(repos->temp.path() + "/late", QString());
}

void TestGitWorktrees::sizeWalkKeepsItsBackendThroughARemoteClose_data()
{
    QTest::addColumn<bool>("fromWindow");
    QTest::newRow("worktree asked for in the window") << true;
    QTest::newRow("isolated worktree made on a worker") << false;
}

// The size cap walks the remote tree off the GUI thread; the remote closing
// mid-walk must not free the backend under it.
void TestGitWorktrees::sizeWalkKeepsItsBackendThroughARemoteClose()
{
    QFETCH(bool, fromWindow);
    // With the count limit off, the size cap of 20 from init() is the check left to run, and it
    // has to list the remote tree.
    m_settings->setPreference(QStringLiteral("worktree_max_count"), 0);
    EventBus bus;
    WorkspaceService workspace(&bus);
    GitService git(&workspace, &bus);
    Reports reports;
    reports.attach(git);
    ReadGate gate;
    // Holds the backend's list call, which is the one the size walk makes, so the workspace can be
    // closed at a known point inside it.
    gate.call = HeldCall::List;
    QVERIFY(openHeldRemote(workspace, &gate, QStringLiteral("a.txt"), "x\n"));

    // Filled in the worker case only; the other case learns its outcome from the reports.
    QFuture<GitRunResult> made;
    if (fromWindow)
        git.createWorktree(QStringLiteral("/home/dev/side"), QString());
    else
        made = QtConcurrent::run([&git] { return git.createIsolatedWorktreeBlocking(QStringLiteral("t")); });
    const HeldClose closed = closeWhileReadHeld(workspace, &gate);
    // Without this the test could pass although no list call was in progress when the workspace
    // closed.
    QVERIFY(closed.entered);
    QVERIFY(!closed.goneDuringRead);
    if (fromWindow) {
        // The check done, the job finds the workspace closed.
        QTRY_VERIFY_WITH_TIMEOUT(reports.finished.contains(qMakePair(false, QStringLiteral("No workspace open."))),
                                 20000);
    } else {
        QVERIFY(!made.result().ok);
    }
    // The walk may prolong the backend's life but not keep it for good: once the held call has
    // returned, the backend has to be destroyed.
    QTRY_VERIFY_WITH_TIMEOUT(gate.backendGone, 10000);
}

void TestGitWorktrees::pruneSchedule_data()
{
    QTest::addColumn<int>("hours");
    QTest::addColumn<QByteArray>("stamp"); // "none", or an age in hours, or text
    QTest::addColumn<bool>("due");
    QTest::newRow("no stamp") << 24 << QByteArray("none") << true;
    QTest::newRow("23 hours ago") << 24 << QByteArray("23") << false;
    // The interval is inclusive: an age of 24 hours is already due.
    QTest::newRow("24 hours ago") << 24 << QByteArray("24") << true;
    // A stamp that cannot be parsed counts as no stamp, so a damaged file cannot stop pruning for
    // ever.
    QTest::newRow("not a date") << 24 << QByteArray("garbage") << true;
    QTest::newRow("disabled") << 0 << QByteArray("none") << false;
}

void TestGitWorktrees::pruneSchedule()
{
    QFETCH(int, hours);
    QFETCH(QByteArray, stamp);
    QFETCH(bool, due);
    auto repos = makeRepos();
    Service svc(repos->work);
    m_settings->setPreference(QStringLiteral("worktree_cleanup_interval_hours"), hours);
    // A stale worktree record: its folder is gone.
    QVERIFY(git(repos->work, {"worktree", "add", "-q", repos->temp.path() + "/gone"}).ok);
    // Deleting the folder behind git's back leaves its record in place, so the listing still shows
    // 2 until a prune brings it down to 1.
    QVERIFY(QDir(repos->temp.path() + "/gone").removeRecursively());
    bool isAge = false;
    // "none" and "garbage" are not numbers and leave isAge false. For an age, five extra seconds
    // are taken off: 24 gives a stamp 86405 seconds old, past the 86400 of the interval, while 23
    // gives 82805, well short of it.
    const int age = stamp.toInt(&isAge);
    QByteArray written;
    if (isAge)
        written = QDateTime::currentDateTimeUtc().addSecs(-qint64(age) * 3600 - 5).toString(Qt::ISODate).toUtf8();
    else if (stamp != "none")
        written = stamp;
    if (!written.isEmpty())
        writeFile(stampOf(repos->work), written);

    // The stamp holds whole seconds, so one written at 12:00:05.9 reads back as 12:00:05. The
    // slack taken here and in the last check keeps that rounding from looking like an old stamp.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    svc.git.pruneWorktreesIfDue();
    QTRY_VERIFY_WITH_TIMEOUT(!svc.git.isBusy(), 20000);
    if (!due) {
        // A run that is not due must not touch the stamp, or the interval would start anew with
        // every call. In the disabled case no stamp was written and none may appear.
        QCOMPARE(readFile(stampOf(repos->work)), written);
        QCOMPARE(listedCount(repos->work), 2);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(listedCount(repos->work), 1, 20000);
    const QByteArray renewed = readFile(stampOf(repos->work));
    // The stamp is in UTC, so a change of time zone does not shift the interval.
    QVERIFY(renewed.endsWith('Z'));
    QVERIFY(!renewed.contains('\n'));
    QVERIFY(QDateTime::fromString(QString::fromUtf8(renewed), Qt::ISODate) >= before.addSecs(-1));
}

void TestGitWorktrees::seeding_data()
{
    const QByteArray marker = GitIgnoreSeed::markerComment().toUtf8();
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("no file") << QByteArray("<none>")
                             << marker + "\n.vorlex/index/\n.vorlex/debug/\n.vorlex/tool-output/\n"
                                         ".vorlex/generated/\n";
    // Entries are compared without surrounding blanks and carriage returns, in any order. As
    // nothing has to be added, the file must stay the same byte for byte, line endings included.
    const QByteArray all = "  .vorlex/worktrees/ \r\n.vorlex/generated/\r\nbuild/\r\n.vorlex/debug/\r\n"
                           ".vorlex/tool-output/\r\n\t.vorlex/index/\r\n";
    QTest::newRow("all present, other order, blanks, CRLF") << all << all;
    // The last line is ended first, then a blank line, the marker and just the two absent entries
    // follow. Without that line feed the block would run into ".vorlex/debug/".
    QTest::newRow("two present, no final line feed")
        << QByteArray(".vorlex/index/\nnode_modules\n.vorlex/debug/")
        << QByteArray(".vorlex/index/\nnode_modules\n.vorlex/debug/\n\n") + marker
               + "\n.vorlex/tool-output/\n.vorlex/generated/\n";
    const QByteArray four = marker + "\n.vorlex/index/\n.vorlex/debug/\n.vorlex/tool-output/\n.vorlex/generated/\n";
    QTest::newRow("the four under the marker: nothing added") << four << four;
    QTest::newRow("leading slash does not count")
        << QByteArray("/.vorlex/index/\n")
        << QByteArray("/.vorlex/index/\n\n") + marker
               + "\n.vorlex/index/\n.vorlex/debug/\n.vorlex/tool-output/\n.vorlex/generated/\n";
}

void TestGitWorktrees::seeding()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    const QString file = dir.filePath(".gitignore");
    if (before != "<none>")
        writeFile(file, before);
    // The local form and the workspace service's (through the backend) agree.
    QVERIFY(GitIgnoreSeed::ensureVorlexCacheIgnored(dir.path()));
    QCOMPARE(readFile(file), after);
    // A second run must find its own entries and add nothing.
    QVERIFY(GitIgnoreSeed::ensureVorlexCacheIgnored(dir.path()));
    QCOMPARE(readFile(file), after);

    // Puts the starting state back, so the service faces the same input as the plain function did.
    if (before != "<none>")
        writeFile(file, before);
    else
        QFile::remove(file);
    // The folder holds no git repository; seeding has to work without one.
    Service svc(dir.path());
    QVERIFY(seedThrough(svc.git));
    QCOMPARE(readFile(file), after);

    QString error;
    QVERIFY(!GitIgnoreSeed::ensureVorlexCacheIgnored(QStringLiteral("  "), &error));
    QCOMPARE(error, QStringLiteral("No workspace."));
}

void TestGitWorktrees::seedingLeavesAnUnreadableFileAlone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    const QString notRegular = QStringLiteral(".gitignore left as it is: not a regular file.");
    QTest::newRow("named pipe no one writes to") << QStringLiteral("fifo") << notRegular;
    // 256 MiB is far above the 4 MiB limit, and being sparse it costs hardly any disk space to
    // plant.
    QTest::newRow("sparse 256 MiB file") << QStringLiteral("sparse")
                                         << QStringLiteral(".gitignore left as it is: larger than 4 MiB.");
    // The link is judged by what it leads to, so it gets the same answer as the pipe itself.
    QTest::newRow("link to a named pipe") << QStringLiteral("fifo link") << notRegular;
    QTest::newRow("folder in place of the file") << QStringLiteral("folder") << notRegular;
}

// Neither the plain seed nor the service's waits on the file, reads it whole
// or writes it; the service's leaves the GUI thread free throughout.
void TestGitWorktrees::seedingLeavesAnUnreadableFileAlone()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);
    auto repos = makeRepos();
    // Opened first: git's own status run would wait on the pipe too.
    Service svc(repos->work);
    const QString file = repos->work + QStringLiteral("/.gitignore");
    QFile::remove(file);
    plantFile(file, kind, QByteArray("build/\n"));
    // Compared again after each of the three seeding attempts, to show that none of them altered
    // the file.
    const QString before = plantedState(file);
    // For the link case the pipe lies beside it under its own name, and that is the one to
    // release.
    const QString pipe = kind == QLatin1String("fifo link") ? file + QStringLiteral(".pipe") : file;
    // A reader stuck on the pipe is let go after the deadline, so a fault fails here instead of hanging.
    FifoReleaser releaser(pipe, 10000);
    // Runs on a worker so that a blocked read cannot stop this thread. The wait of 30 seconds
    // outlasts the releaser's 10, so a stuck reader is freed before the wait gives up.
    QFuture<QPair<bool, QString>> plain = QtConcurrent::run([root = repos->work] {
        QString why;
        const bool ok = GitIgnoreSeed::ensureVorlexCacheIgnored(root, &why);
        return qMakePair(ok, why);
    });
    QVERIFY(QTest::qWaitFor([&plain] { return plain.isFinished(); }, 30000));
    QCOMPARE(plain.result(), qMakePair(false, error));
    QCOMPARE(plantedState(file), before);

    // The same seed through the backend interface, as for a remote workspace, must give the same
    // refusal with the same words.
    OtherHostDisk other;
    other.setRoot(repos->work);
    QFuture<QPair<bool, QString>> remote = QtConcurrent::run([&other, root = repos->work] {
        QString why;
        const bool ok = GitIgnoreSeed::ensureVorlexCacheIgnored(&other, root, &why);
        return qMakePair(ok, why);
    });
    QVERIFY(QTest::qWaitFor([&remote] { return remote.isFinished(); }, 30000));
    QCOMPARE(remote.result(), qMakePair(false, error));
    QCOMPARE(plantedState(file), before);

    GuiTicker ticker;
    QString why;
    QVERIFY(!seedThrough(svc.git, &why));
    QCOMPARE(why, error);
    // The pipe would hold a reader for 10 s; a busy machine holds it less.
    QVERIFY2(ticker.longestGapMs() < 3000, qPrintable(QString::number(ticker.longestGapMs())));
    // Had any attempt hung on the pipe, the releaser would have had to step in.
    QVERIFY(!releaser.released());
    QCOMPARE(plantedState(file), before);
}

void TestGitWorktrees::seededWorktreeIsNotCommitted()
{
    auto repos = makeRepos();
    Service svc(repos->work);
    QVERIFY(svc.git.createIsolatedWorktreeBlocking("t").ok);
    // The worktrees folder keeps itself out of git, the user's file aside.
    QCOMPARE(readFile(repos->work + "/.vorlex/worktrees/.gitignore"), QByteArray("*\n"));
    // The repository's own .gitignore is not seeded yet, so it is the "*" inside the worktrees
    // folder that hides the worktree here.
    QVERIFY(!git(repos->work, {"status", "--porcelain", "--untracked-files=all"}).out.contains(".vorlex/worktrees"));
    QVERIFY(seedThrough(svc.git));
    QVERIFY(!git(repos->work, {"status", "--porcelain", "--untracked-files=all"}).out.contains(".vorlex/"));
    // A commit of everything records no embedded repository.
    QVERIFY(svc.refreshNow());
    Reports reports;
    reports.attach(svc.git);
    svc.git.commitAll("seed");
    // Waits for the report and for the service to fall idle, so the git commands below do not run
    // alongside its own.
    QTRY_VERIFY_WITH_TIMEOUT(!reports.finished.isEmpty() && !svc.git.isBusy(), 20000);
    QVERIFY(reports.finished.first().first);
    // 160000 is the mode git gives an embedded repository in its index.
    QVERIFY(!git(repos->work, {"ls-files", "--stage"}).out.contains("160000"));
    // The empty format drops the commit header, leaving only file names: the seeded file is all
    // that was committed.
    QCOMPARE(git(repos->work, {"show", "--name-only", "--format="}).out.trimmed(), QStringLiteral(".gitignore"));

    // initRepository seeds a new repository.
    QTemporaryDir fresh;
    Service init(fresh.path());
    init.git.initRepository();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(fresh.filePath(".gitignore")), 20000);
    QVERIFY(readFile(fresh.filePath(".gitignore")).endsWith(".vorlex/generated/\n"));
}

void TestGitWorktrees::remoteWorkspaceGoesThroughBackendAndHost()
{
    StubHttpServer host;
    QVERIFY(host.listen());
    QStringList commands;
    // A path that does not exist on this machine, so any local file access would fail or leave a
    // trace that can be checked.
    QString root = QStringLiteral("/srv/no-such-local-folder/p");
    host.setHandler("POST", "/v1/git/run", [&](const StubHttpRequest &request) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        QStringList args;
        for (const QJsonValue &v : body.value("args").toArray())
            args << v.toString();
        // Keeps the command line of each request. No git is run: the handler reports success for
        // every command, and only a listing also names the worktree "kept".
        commands << GitService::gitArgsLine(args);
        QString out = "worktree " + root + "\nHEAD abc\n\n";
        if (args.contains("list"))
            out += "worktree " + root + "/.vorlex/worktrees/kept\nHEAD abc\n";
        return StubHttpResponse::json(
            200, QJsonDocument(QJsonObject{{"ok", true}, {"exit_code", 0}, {"stdout", out}, {"stderr", ""}})
                     .toJson(QJsonDocument::Compact));
    });
    EventBus bus;
    WorkspaceService workspace(&bus);
    GitService service(&workspace, &bus);
    auto *remote = new RemoteStandIn;
    // "kept" has to exist both in the backend's tree and in the host's listing to be taken for a
    // reusable worktree. The plain pointer is kept to look into the tree later and is not deleted
    // here.
    QVERIFY(remote->tree().mkdir(root + "/.vorlex/worktrees/kept", true).ok);
    QVERIFY(workspace.openSsh(WorkspaceHandle{WorkspaceScheme::Ssh, "dev@box", root}, remote).ok);
    service.setRemoteEndpoint(QString(), host.port(), QStringLiteral("tok"));
    m_settings->setPreference(QStringLiteral("worktrees_global_max_size_gb"), 1);

    // The stand-in host answers on this thread: wait without blocking it.
    const auto create = [&](const QString &name, QString *path) {
        QFuture<GitRunResult> f =
            QtConcurrent::run([&service, name, path] { return service.createIsolatedWorktreeBlocking(name, path); });
        (void)QTest::qWaitFor([&f] { return f.isFinished(); }, 20000);
        return f.result();
    };
    QString path;
    GitRunResult r = create("kept", &path);
    QVERIFY2(r.ok, qPrintable(r.stderrText));
    QCOMPARE(path, root + "/.vorlex/worktrees/kept");

    // The listing does not name "new", so this takes the creating path: the parent folder is made
    // through the backend and the worktree by a command sent to the host.
    r = create("new", &path);
    QVERIFY2(r.ok, qPrintable(r.stderrText));
    QVERIFY(remote->tree().isDirectory(root + "/.vorlex/worktrees"));
    QVERIFY(commands.contains("worktree add -B vorlex/agent-new " + root + "/.vorlex/worktrees/new"));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/srv/no-such-local-folder")));

    // The ignore file is written on the host's side; the prune is the host's own.
    QVERIFY(seedThrough(service));
    QVERIFY(remote->tree().read(root + "/.gitignore", 0, -1).data.endsWith(".vorlex/generated/\n"));
    QCOMPARE(remote->tree().read(root + "/.vorlex/worktrees/.gitignore", 0, -1).data, QByteArray("*\n"));
    // Marks where the earlier requests end, so that only those sent by the prune call are
    // searched.
    const int before = host.requestCount();
    service.pruneWorktreesIfDue();
    QTRY_VERIFY_WITH_TIMEOUT(!service.isBusy(), 20000);
    for (const StubHttpRequest &request : host.requests().mid(before))
        QVERIFY(!request.body.contains("prune"));
    service.clearRemoteEndpoint();
}

// The Q_OBJECT class is declared in a .cpp, so the moc output has to be included below it.
VORLEX_TEST_MAIN(TestGitWorktrees)
#include "tst_gitworktrees.moc"
