#include "core/settings/appsettings.h"
#include "tests/git/gitfixture.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using namespace GitFixture;

namespace {

using Outcome = QPair<bool, QString>;

QString headMessage(const QString &dir)
{
    return git(dir, {"log", "-1", "--format=%B"}).out.trimmed();
}

// Two branches that both change one file, merged into a conflict.
void conflictedMerge(const QString &work, const QByteArray &kind)
{
    git(work, {"checkout", "-q", "-b", "theirs"});
    if (kind == "UU") {
        writeFile(work + "/README.md", "theirs\n");
    } else if (kind == "AA") {
        writeFile(work + "/both.txt", "theirs\n");
        git(work, {"add", "both.txt"});
    } else { // DD: a file renamed two ways
        git(work, {"mv", "README.md", "theirs.md"});
    }
    git(work, {"commit", "-q", "-am", "theirs"});
    git(work, {"checkout", "-q", "main"});
    if (kind == "UU") {
        writeFile(work + "/README.md", "ours\n");
    } else if (kind == "AA") {
        writeFile(work + "/both.txt", "ours\n");
        git(work, {"add", "both.txt"});
    } else {
        git(work, {"mv", "README.md", "ours.md"});
    }
    git(work, {"commit", "-q", "-am", "ours"});
    QProcess merge;
    merge.setWorkingDirectory(work);
    merge.start("git", {"merge", "theirs"});
    merge.waitForFinished(30000);
}

} // namespace

class TestGitOps : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void stageWithCompletion();
    void commitChains();
    void commitRefusals();
    void conflictsFromRealMerges_data();
    void conflictsFromRealMerges();
    void pushAheadAndRefusedPull();
    void renameListedWithFromPath();
    void discardSparesIgnoredAndNestedRepositories();
    void discardInSubfolderWorkspace();
    void discardFailureReported();
    void pathsAreNotPatterns_data();
    void pathsAreNotPatterns();
    void undecodableNamesRefused_data();
    void undecodableNamesRefused();
    void discardRemovingNothingFails_data();
    void discardRemovingNothingFails();
    void branches();
    void ignorePath();
    void diffsAndInit();
    void hostileArguments();
    void noWorkspace();

private:
    AppSettings *m_settings = nullptr;
};

void TestGitOps::initTestCase()
{
    isolateGit();
    m_settings = new AppSettings(this);
}

void TestGitOps::stageWithCompletion()
{
    auto repos = makeRepos();
    for (const char *name : {"a b.txt", "ü.txt", "c.txt"})
        writeFile(repos->work + '/' + QString::fromUtf8(name), "x\n");
    Service svc(repos->work);
    Reports reports;
    reports.attach(svc.git);
    svc.git.stage({"a b.txt", "ü.txt", "c.txt"}, reports.completion());
    QTRY_COMPARE_WITH_TIMEOUT(reports.completions.size(), 1, 10000);
    QCOMPARE(reports.completions.first(), Outcome(true, "Staged 3 file(s)."));
    QCOMPARE(reports.finished, reports.completions);
    QTRY_COMPARE_WITH_TIMEOUT(svc.git.snapshot().staged.size(), 3, 10000);

    svc.git.stage({}, reports.completion());
    QCOMPARE(reports.completions.size(), 2);
    QVERIFY(!reports.completions.last().first);
    QCOMPARE(reports.finished.size(), 1);

    writeFile(repos->work + "/README.md", "edited\n");
    svc.git.stageAll(reports.completion());
    QTRY_COMPARE_WITH_TIMEOUT(reports.completions.size(), 3, 10000);
    QCOMPARE(reports.completions.last(), Outcome(true, "Staged all changes."));

    svc.git.stage({"no-such-file"}, reports.completion());
    QTRY_COMPARE_WITH_TIMEOUT(reports.completions.size(), 4, 10000);
    QVERIFY(!reports.completions.last().first);
    QVERIFY(reports.completions.last().second.contains("no-such-file"));
    QCOMPARE(reports.finished.last(), reports.completions.last());
}

void TestGitOps::commitChains()
{
    auto repos = makeRepos();
    writeFile(repos->work + "/new.txt", "n\n");
    Service svc(repos->work);
    QVERIFY(svc.refreshNow());
    Reports reports;
    reports.attach(svc.git);

    // Nothing staged, one untracked file: staging runs first, then the commit.
    m_settings->setPreference("commit_attribution", "coauthor");
    svc.git.commit("  add new  ", reports.completion());
    QTRY_COMPARE_WITH_TIMEOUT(reports.completions.size(), 1, 10000);
    QCOMPARE(reports.completions.first().first, true);
    QVERIFY(reports.completions.first().second.startsWith("Committed."));
    QCOMPARE(reports.finished, reports.completions);
    QCOMPARE(headMessage(repos->work), QStringLiteral("add new\n\nCo-authored-by: Vorlex <agent@vorlex.app>"));

    // Staged and unstaged changes: only the staged part is committed.
    QVERIFY(svc.refreshNow());
    writeFile(repos->work + "/README.md", "one\n");
    git(repos->work, {"add", "README.md"});
    writeFile(repos->work + "/new.txt", "two\n");
    QVERIFY(svc.refreshNow());
    m_settings->setPreference("commit_attribution", "none");
    svc.git.commit("partial", reports.completion());
    QTRY_COMPARE_WITH_TIMEOUT(reports.completions.size(), 2, 10000);
    QCOMPARE(headMessage(repos->work), QStringLiteral("partial"));
    QTRY_COMPARE_WITH_TIMEOUT(svc.git.snapshot().unstaged.size(), 1, 10000);

    m_settings->setPreference("commit_attribution", "vorlex");
    svc.git.commitAll("all of it", reports.completion());
    QTRY_COMPARE_WITH_TIMEOUT(reports.completions.size(), 3, 10000);
    QVERIFY(reports.completions.last().first);
    QCOMPARE(headMessage(repos->work), QStringLiteral("all of it\n\nMade-with: Vorlex"));
    QCOMPARE(reports.finished, reports.completions);
    m_settings->setPreference("commit_attribution", "coauthor");

    // Commit and push on a branch without upstream publishes it.
    git(repos->work, {"checkout", "-q", "-b", "topic"});
    writeFile(repos->work + "/topic.txt", "t\n");
    QVERIFY(svc.refreshNow());
    const qsizetype before = reports.finished.size();
    svc.git.commitAndPush("topic work");
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), before + 2, 20000);
    QCOMPARE(reports.finished.at(before), Outcome(true, "Committed."));
    QVERIFY(reports.finished.at(before + 1).second.startsWith("Published branch to origin."));
    QVERIFY(git(repos->bare, {"rev-parse", "--verify", "topic"}).ok);
}

void TestGitOps::commitRefusals()
{
    auto repos = makeRepos();
    Service svc(repos->work);
    QVERIFY(svc.refreshNow());
    Reports reports;
    reports.attach(svc.git);
    svc.git.commit("   ", reports.completion());
    QCOMPARE(reports.completions.last(), Outcome(false, "There are no changes to commit."));
    writeFile(repos->work + "/x.txt", "x\n");
    QVERIFY(svc.refreshNow());
    svc.git.commit("   ", reports.completion());
    QCOMPARE(reports.completions.last(), Outcome(false, "Enter a commit message."));
    svc.git.commitAll("", reports.completion());
    QCOMPARE(reports.completions.last(), Outcome(false, "Enter a commit message."));
    QCOMPARE(reports.completions.size(), 3);
    QCOMPARE(reports.finished, reports.completions);
    svc.git.createBranch("  ", false);
    QCOMPARE(reports.finished.last(), Outcome(false, "Enter a branch name."));
    svc.git.amend("x");
    QTRY_VERIFY_WITH_TIMEOUT(!svc.git.isBusy(), 10000);
    QVERIFY(reports.finished.last().first); // recent lists the first commit
}

void TestGitOps::conflictsFromRealMerges_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QStringList>("codes");
    QTest::newRow("both modified") << QByteArray("UU") << QStringList{"UU"};
    QTest::newRow("both added") << QByteArray("AA") << QStringList{"AA"};
    QTest::newRow("both deleted in a rename clash") << QByteArray("DD") << QStringList{"AU", "DD", "UA"};
}

void TestGitOps::conflictsFromRealMerges()
{
    QFETCH(QByteArray, kind);
    QFETCH(QStringList, codes);
    auto repos = makeRepos();
    conflictedMerge(repos->work, kind);
    Service svc(repos->work);
    QVERIFY(svc.refreshNow());
    const GitSnapshot s = svc.git.snapshot();
    QStringList got;
    for (const GitFileEntry &e : s.conflicts) {
        QVERIFY(e.conflict);
        got << QString(e.indexStatus) + e.worktreeStatus;
    }
    got.sort();
    QCOMPARE(got, codes);
    QVERIFY(s.staged.isEmpty() || kind != "UU");

    Reports reports;
    reports.attach(svc.git);
    svc.git.commit("merge", reports.completion());
    QCOMPARE(reports.completions.last(), Outcome(false, "Resolve merge conflicts before committing."));
    svc.git.commitAndPush("merge");
    if (s.staged.isEmpty() && s.unstaged.isEmpty() && s.untracked.isEmpty())
        QCOMPARE(reports.finished.last(), Outcome(false, "There are no changes to commit."));
    else
        QCOMPARE(reports.finished.last(), Outcome(false, "Resolve merge conflicts before committing."));
}

void TestGitOps::pushAheadAndRefusedPull()
{
    auto repos = makeRepos();
    Service svc(repos->work);
    Reports reports;
    reports.attach(svc.git);
    writeFile(repos->work + "/local.txt", "l\n");
    git(repos->work, {"add", "local.txt"});
    git(repos->work, {"commit", "-q", "-m", "local"});
    QVERIFY(svc.refreshNow());
    QCOMPARE(svc.git.snapshot().ahead, 1);
    svc.git.push(reports.completion());
    QTRY_COMPARE_WITH_TIMEOUT(reports.completions.size(), 1, 20000);
    QVERIFY(reports.completions.first().first);
    QVERIFY(reports.completions.first().second.startsWith("Push completed."));
    QTRY_COMPARE_WITH_TIMEOUT(svc.git.snapshot().ahead, 0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!svc.git.isBusy(), 10000);

    // Diverge: a commit on each side; a fast-forward-only pull refuses.
    writeFile(repos->other + "/remote.txt", "r\n");
    git(repos->other, {"pull", "-q"});
    git(repos->other, {"add", "remote.txt"});
    git(repos->other, {"commit", "-q", "-m", "remote"});
    git(repos->other, {"push", "-q"});
    writeFile(repos->work + "/local2.txt", "l\n");
    git(repos->work, {"add", "local2.txt"});
    git(repos->work, {"commit", "-q", "-m", "local2"});
    svc.git.fetch();
    QTRY_VERIFY_WITH_TIMEOUT(svc.git.snapshot().behind == 1 && svc.git.snapshot().ahead == 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!svc.git.isBusy(), 10000);
    const qsizetype before = reports.finished.size();
    svc.git.pull();
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), before + 1, 20000);
    QVERIFY(!reports.finished.last().first);
    QVERIFY(!reports.finished.last().second.isEmpty());
    svc.git.push(reports.completion());
    QTRY_COMPARE_WITH_TIMEOUT(reports.completions.size(), 2, 20000);
    QVERIFY(!reports.completions.last().first);
    QCOMPARE(reports.finished.last(), reports.completions.last());
}

void TestGitOps::renameListedWithFromPath()
{
    auto repos = makeRepos();
    git(repos->work, {"mv", "README.md", "دلیل.md"});
    Service svc(repos->work);
    QVERIFY(svc.refreshNow());
    const GitSnapshot s = svc.git.snapshot();
    QCOMPARE(s.staged.size(), 1);
    QCOMPARE(s.staged.first().indexStatus, QLatin1Char('R'));
    QCOMPARE(s.staged.first().path, QStringLiteral("دلیل.md"));
    QCOMPARE(s.staged.first().fromPath, QStringLiteral("README.md"));
}

void TestGitOps::discardSparesIgnoredAndNestedRepositories()
{
    auto repos = makeRepos();
    const QString w = repos->work;
    writeFile(w + "/.gitignore", "*.log\n");
    git(w, {"add", ".gitignore"});
    git(w, {"commit", "-q", "-m", "ignore"});
    writeFile(w + "/README.md", "dirty\n");
    writeFile(w + "/scratch.txt", "s\n");
    writeFile(w + "/out/keep.log", "ignored\n");
    writeFile(w + "/out/gen.txt", "g\n");
    writeFile(w + "/nested/file.txt", "n\n");
    git(w + "/nested", {"init", "-q"});
    Service svc(w);
    QVERIFY(svc.refreshNow());
    QStringList paths;
    for (const GitFileEntry &e : svc.git.snapshot().untracked)
        paths << e.path;
    paths.sort();
    QCOMPARE(paths, (QStringList{"nested/", "out/", "scratch.txt"}));
    Reports reports;
    reports.attach(svc.git);
    svc.git.discard(paths + QStringList{"README.md"});
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 1, 20000);
    QVERIFY(reports.finished.first().first);
    QVERIFY(reports.finished.first().second.startsWith("Discarded 4 file(s)."));
    QVERIFY(!QFileInfo::exists(w + "/scratch.txt"));
    QVERIFY(!QFileInfo::exists(w + "/out/gen.txt"));
    QVERIFY(QFileInfo::exists(w + "/out/keep.log"));
    QVERIFY(QFileInfo::exists(w + "/nested/file.txt"));
    QCOMPARE(readFile(w + "/README.md"), QByteArray("hello\n"));

    // A path the snapshot does not list as untracked is never cleaned.
    writeFile(w + "/unlisted.txt", "u\n");
    svc.git.discard({"unlisted.txt"});
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 2, 20000);
    QVERIFY(!reports.finished.last().first);
    QVERIFY(QFileInfo::exists(w + "/unlisted.txt"));
}

void TestGitOps::discardInSubfolderWorkspace()
{
    auto repos = makeRepos();
    const QString w = repos->work;
    writeFile(w + "/sub/tracked.txt", "t\n");
    git(w, {"add", "."});
    git(w, {"commit", "-q", "-m", "sub"});
    writeFile(w + "/sub/tracked.txt", "changed\n");
    writeFile(w + "/sub/new.txt", "n\n");
    Service svc(w + "/sub");
    QVERIFY(svc.refreshNow());
    const GitSnapshot s = svc.git.snapshot();
    QCOMPARE(s.unstaged.size(), 1);
    QCOMPARE(s.unstaged.first().path, QStringLiteral("sub/tracked.txt"));
    Reports reports;
    reports.attach(svc.git);
    svc.git.stage({s.unstaged.first().path}, reports.completion());
    QTRY_COMPARE_WITH_TIMEOUT(reports.completions.size(), 1, 10000);
    QVERIFY(reports.completions.first().first);
    QTRY_COMPARE_WITH_TIMEOUT(svc.git.snapshot().staged.size(), 1, 10000);
    QVERIFY(svc.refreshNow());
    svc.git.discard({svc.git.snapshot().untracked.first().path});
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 2, 10000);
    QVERIFY(reports.finished.last().first);
    QVERIFY(!QFileInfo::exists(w + "/sub/new.txt"));
}

void TestGitOps::discardFailureReported()
{
    QTemporaryDir dir;
    Service svc(dir.path());
    // A git that lists one untracked file and refuses to clean it.
    StubGit stub("case \"$5\" in\n"
                 "rev-parse) pwd ;;\n"
                 "status) printf '## main\\000?? junk.txt\\000' ;;\n"
                 "--literal-pathspecs) [ \"$6\" = clean ] && { echo 'clean refused' >&2; exit 1; } ;;\n"
                 "esac\n");
    QVERIFY(svc.refreshNow());
    QCOMPARE(svc.git.snapshot().untracked.size(), 1);
    Reports reports;
    reports.attach(svc.git);
    svc.git.discard({"junk.txt"});
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 1, 10000);
    QCOMPARE(reports.finished.first(), Outcome(false, "clean refused"));
}

// Every file below starts as "u?.txt", "u*", "u1.txt" and "u2.txt"; an
// operation on one of the first two must leave the others alone.
void TestGitOps::pathsAreNotPatterns_data()
{
    QTest::addColumn<QString>("state"); // untracked, added or changed
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("after"); // status lines, or for diff the files it names
    QTest::newRow("discard untracked star") << "untracked" << "discard" << "u*"
                                            << QStringList{"?? u1.txt", "?? u2.txt", "?? u?.txt"};
    QTest::newRow("discard changed question mark") << "changed" << "discard" << "u?.txt"
                                                   << QStringList{" M u*", " M u1.txt", " M u2.txt"};
    QTest::newRow("stage untracked question mark")
        << "untracked" << "stage" << "u?.txt" << QStringList{"?? u*", "?? u1.txt", "?? u2.txt", "A  u?.txt"};
    QTest::newRow("unstage added question mark")
        << "added" << "unstage" << "u?.txt" << QStringList{"?? u?.txt", "A  u*", "A  u1.txt", "A  u2.txt"};
    QTest::newRow("diff changed question mark") << "changed" << "diff" << "u?.txt" << QStringList{"u?.txt"};
}

void TestGitOps::pathsAreNotPatterns()
{
    QFETCH(QString, state);
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(QStringList, after);
    auto repos = makeRepos();
    const QString w = repos->work;
    const QStringList names{"u?.txt", "u*", "u1.txt", "u2.txt"};
    for (const QString &name : names)
        writeFile(w + '/' + name, "one\n");
    if (state != QLatin1String("untracked"))
        git(w, {"add", "-A"});
    if (state == QLatin1String("changed")) {
        git(w, {"commit", "-q", "-m", "u"});
        for (const QString &name : names)
            writeFile(w + '/' + name, "two\n");
    }
    Service svc(w);
    QVERIFY(svc.refreshNow());
    Reports reports;
    reports.attach(svc.git);
    QStringList got;
    if (op == QLatin1String("diff")) {
        bool done = false;
        svc.git.requestDiff(path, GitDiffKind::WorkingTree, [&](bool ok, const QString &out, const QString &) {
            QVERIFY(ok);
            for (const QString &line : out.split('\n')) {
                if (line.startsWith("+++ b/"))
                    got << line.mid(6);
            }
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
    } else {
        if (op == QLatin1String("discard"))
            svc.git.discard({path});
        else if (op == QLatin1String("stage"))
            svc.git.stage({path});
        else
            svc.git.unstage({path});
        QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 1, 10000);
        QVERIFY2(reports.finished.first().first, qPrintable(reports.finished.first().second));
        const QString status = git(w, {"-c", "core.quotepath=false", "status", "--porcelain", "-z"}).out;
        got = status.split(QChar(0), Qt::SkipEmptyParts);
    }
    got.sort();
    QCOMPARE(got, after);
}

namespace {

// A file whose name is a byte that is not UTF-8; QFile cannot spell it.
bool writeRawName(const QString &dir, const QByteArray &name, const QByteArray &bytes)
{
    const QByteArray path = QFile::encodeName(dir) + '/' + name;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    return ok;
}

QByteArray readRawName(const QString &dir, const QByteArray &name)
{
    const QByteArray path = QFile::encodeName(dir) + '/' + name;
    const int fd = ::open(path.constData(), O_RDONLY);
    if (fd < 0)
        return "(missing)";
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return QByteArray(buffer, int(qMax<ssize_t>(n, 0)));
}

} // namespace

void TestGitOps::undecodableNamesRefused_data()
{
    QTest::addColumn<bool>("tracked");
    QTest::newRow("untracked") << false;
    QTest::newRow("tracked and changed") << true;
}

void TestGitOps::undecodableNamesRefused()
{
    QFETCH(bool, tracked);
    auto repos = makeRepos();
    const QString w = repos->work;
    const QByteArray name("bad\xff.txt");
    // Qt cannot name it, so the folder's own clean-up would leave it behind.
    const auto removeRaw = qScopeGuard([&] { ::unlink((QFile::encodeName(w) + '/' + name).constData()); });
    QVERIFY(writeRawName(w, name, "one\n"));
    if (tracked) {
        git(w, {"add", "-A"});
        git(w, {"commit", "-q", "-m", "raw"});
        QVERIFY(writeRawName(w, name, "two\n"));
    }
    Service svc(w);
    QVERIFY(svc.refreshNow());
    const GitSnapshot s = svc.git.snapshot();
    const QList<GitFileEntry> &list = tracked ? s.unstaged : s.untracked;
    QCOMPARE(list.size(), 1);
    const GitFileEntry entry = list.first();
    QVERIFY(!entry.actionable);
    const QJsonArray published = svc.git.snapshotJson().value(tracked ? "unstaged" : "untracked").toArray();
    QCOMPARE(published.first().toObject().value("actionable").toBool(true), false);

    Reports reports;
    reports.attach(svc.git);
    svc.git.discard({entry.path});
    svc.git.stage({entry.path});
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 2, 10000);
    for (const Outcome &o : std::as_const(reports.finished)) {
        QVERIFY(!o.first);
        QVERIFY2(o.second.contains("not valid UTF-8"), qPrintable(o.second));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!svc.git.isBusy(), 10000);
    QCOMPARE(readRawName(w, name), tracked ? QByteArray("two\n") : QByteArray("one\n"));
    QVERIFY(git(w, {"diff", "--cached", "--name-only"}).out.isEmpty());
}

void TestGitOps::discardRemovingNothingFails_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("file gone since the refresh") << "gone";
    QTest::newRow("nested repository") << "nested";
}

void TestGitOps::discardRemovingNothingFails()
{
    QFETCH(QString, kind);
    auto repos = makeRepos();
    const QString w = repos->work;
    const QString path = kind == QLatin1String("gone") ? QStringLiteral("gone.txt") : QStringLiteral("nested/");
    if (kind == QLatin1String("gone")) {
        writeFile(w + "/gone.txt", "g\n");
    } else {
        writeFile(w + "/nested/file.txt", "n\n");
        git(w + "/nested", {"init", "-q"});
    }
    Service svc(w);
    QVERIFY(svc.refreshNow());
    QCOMPARE(svc.git.snapshot().untracked.size(), 1);
    QCOMPARE(svc.git.snapshot().untracked.first().path, path);
    if (kind == QLatin1String("gone"))
        QVERIFY(QFile::remove(w + "/gone.txt"));
    Reports reports;
    reports.attach(svc.git);
    svc.git.discard({path});
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 1, 10000);
    QVERIFY(!reports.finished.first().first);
    QVERIFY2(reports.finished.first().second.startsWith("Nothing was removed"),
             qPrintable(reports.finished.first().second));
    if (kind == QLatin1String("nested"))
        QVERIFY(QFileInfo::exists(w + "/nested/file.txt"));
}

void TestGitOps::branches()
{
    auto repos = makeRepos();
    git(repos->other, {"checkout", "-q", "-b", "remote-only"});
    git(repos->other, {"push", "-q", "origin", "remote-only"});
    git(repos->work, {"fetch", "-q"});
    Service svc(repos->work);
    QVERIFY(svc.refreshNow());
    Reports reports;
    reports.attach(svc.git);
    svc.git.checkout("  origin/remote-only ");
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 1, 10000);
    QVERIFY(reports.finished.first().second.startsWith("Checked out remote-only from remote."));
    QTRY_COMPARE_WITH_TIMEOUT(svc.git.snapshot().branch, QStringLiteral("remote-only"), 10000);

    svc.git.createBranch("idea", true);
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 3, 10000);
    QCOMPARE(reports.finished.at(1).second, QStringLiteral("Created branch vorlex/idea."));
    QVERIFY(reports.finished.at(2).second.startsWith("Checked out vorlex/idea."));
    QTRY_COMPARE_WITH_TIMEOUT(svc.git.snapshot().branch, QStringLiteral("vorlex/idea"), 10000);
    svc.git.checkout("main");
    QTRY_COMPARE_WITH_TIMEOUT(svc.git.snapshot().branch, QStringLiteral("main"), 10000);
}

void TestGitOps::ignorePath()
{
    auto repos = makeRepos();
    const QString w = repos->work;
    writeFile(w + "/.gitignore", "build/\n  *.tmp  ");
    Service svc(w);
    Reports reports;
    reports.attach(svc.git);
    svc.git.ignorePath(" out/ ");
    QCOMPARE(reports.finished.last(), Outcome(true, "Added out/ to .gitignore."));
    QCOMPARE(readFile(w + "/.gitignore"), QByteArray("build/\n  *.tmp  \nout/\n"));
    svc.git.ignorePath("out/");
    QCOMPARE(reports.finished.last(), Outcome(true, "out/ is already ignored."));
    svc.git.ignorePath("*.tmp");
    QCOMPARE(reports.finished.last(), Outcome(true, "*.tmp is already ignored."));

    // A .gitignore that cannot be written is reported, not passed off as done.
    QFile::remove(w + "/.gitignore");
    QDir().mkpath(w + "/.gitignore");
    svc.git.ignorePath("x");
    QVERIFY(!reports.finished.last().first);
    QVERIFY(reports.finished.last().second.startsWith("Could not write .gitignore."));
}

void TestGitOps::diffsAndInit()
{
    auto repos = makeRepos();
    writeFile(repos->work + "/README.md", "hello\nmore\n");
    git(repos->work, {"add", "README.md"});
    Service svc(repos->work);
    QList<std::tuple<bool, QString, QString>> got;
    const auto collect = [&](bool ok, const QString &out, const QString &err) { got.append({ok, out, err}); };
    svc.git.requestDiff("  ", GitDiffKind::Staged, collect);
    QCOMPARE(got.size(), 1);
    QCOMPARE(std::get<2>(got.first()), QStringLiteral("Missing path."));
    svc.git.requestDiff("README.md", GitDiffKind::Staged, collect);
    svc.git.requestDiff("README.md", GitDiffKind::WorkingTree, collect);
    svc.git.requestCommitShow("HEAD", collect);
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), 4, 10000);
    QVERIFY(std::get<1>(got.at(1)).contains("\n+more\n"));
    QVERIFY(std::get<1>(got.at(2)).isEmpty());
    QVERIFY(std::get<1>(got.at(3)).contains("first"));

    QTemporaryDir fresh;
    Service empty(fresh.path());
    Reports reports;
    reports.attach(empty.git);
    empty.git.initRepository();
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), 1, 10000);
    QVERIFY(reports.finished.first().second.startsWith("Initialized empty Git repository."));
    QTRY_VERIFY_WITH_TIMEOUT(empty.git.snapshot().isRepo, 10000);
}

void TestGitOps::hostileArguments()
{
    auto repos = makeRepos();
    const QString w = repos->work;
    writeFile(w + "/README.md", "dirty\n");
    Service svc(w);
    QVERIFY(svc.refreshNow());
    Reports reports;
    reports.attach(svc.git);

    // "-f" would be read as checkout's force option and throw the change away.
    svc.git.checkout(" -f ");
    QCOMPARE(reports.finished.last(), Outcome(false, "-f is not a valid branch name."));
    QVERIFY(!svc.git.isBusy());

    const QString target = repos->temp.filePath("written-by-show");
    QString error;
    svc.git.requestCommitShow("--output=" + target, [&](bool ok, const QString &, const QString &err) {
        error = ok ? QString() : err;
    });
    QVERIFY(error.endsWith("is not a valid commit."));

    const QString withNul = QStringLiteral("README.md") + QChar(0) + QStringLiteral("x");
    svc.git.stage({withNul}, reports.completion());
    QCOMPARE(reports.completions.last(), Outcome(false, "A path holds a NUL character."));
    svc.git.discard({withNul});
    QCOMPARE(reports.finished.last(), Outcome(false, "A path holds a NUL character."));

    svc.git.ignorePath("build/\n!secret");
    QCOMPARE(reports.finished.last(), Outcome(false, "An ignore entry must be a single line."));
    QVERIFY(!QFileInfo::exists(w + "/.gitignore"));

    // A file's name given as a branch must not restore the file.
    const qsizetype before = reports.finished.size();
    svc.git.checkout("README.md");
    QTRY_COMPARE_WITH_TIMEOUT(reports.finished.size(), before + 1, 10000);
    QVERIFY(!reports.finished.last().first);

    QTRY_VERIFY_WITH_TIMEOUT(!svc.git.isBusy(), 10000);
    QCOMPARE(readFile(w + "/README.md"), QByteArray("dirty\n"));
    QVERIFY(!QFileInfo::exists(target));
}

void TestGitOps::noWorkspace()
{
    Service svc{QString()};
    Reports reports;
    reports.attach(svc.git);
    svc.git.stage({"a"}, reports.completion());
    svc.git.push(reports.completion());
    QCOMPARE(reports.completions, (QList<Outcome>{{false, "No workspace open."}, {false, "No workspace open."}}));
    svc.git.commit("m", reports.completion());
    QCOMPARE(reports.completions.size(), 3);
    svc.git.discard({"a"});
    svc.git.ignorePath("a");
    QCOMPARE(reports.finished.size(), 3);
}

VORLEX_TEST_MAIN(TestGitOps)
#include "tst_gitops.moc"
