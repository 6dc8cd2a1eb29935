#include "core/git/gitservice.h"
#include "core/git/gitsnapshot.h"
#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QTest>

// Bytes of a literal that holds NULs.
#define RAW(text) QByteArray(text, sizeof(text) - 1)

class TestGitParse : public QObject {
    Q_OBJECT
private slots:
    void branchHeader_data();
    void branchHeader();
    void statusEntries_data();
    void statusEntries();
    void statusRename();
    void statusUndecodedNames_data();
    void statusUndecodedNames();
    void statusCaps();
    void branchList();
    void commitLog_data();
    void commitLog();
    void defaultJson();
    void publicRemoteUrl_data();
    void publicRemoteUrl();
    void argumentHelpers_data();
    void argumentHelpers();
    void remoteNames_data();
    void remoteNames();
};

void TestGitParse::branchHeader_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("branch");
    QTest::addColumn<QString>("upstream");
    QTest::addColumn<int>("ahead");
    QTest::addColumn<int>("behind");
    // Fields not set keep the values 7/"keep" the snapshot started with.
    QTest::newRow("tracking with counts") << "## main...origin/main [ahead 2, behind 1]" << "main" << "origin/main" << 2 << 1;
    QTest::newRow("no upstream") << "## main" << "main" << "keep" << 7 << 7;
    QTest::newRow("upstream gone") << "## main...origin/main [gone]" << "main" << "origin/main" << 7 << 7;
    QTest::newRow("no commits yet") << "## No commits yet on main" << "main" << "keep" << 7 << 7;
    QTest::newRow("detached head") << "## HEAD (no branch)" << "HEAD (no branch)" << "keep" << 7 << 7;
    QTest::newRow("ahead beyond 32 bits") << "## b...o/b [ahead 99999999999]" << "b" << "o/b" << 0 << 7;
    QTest::newRow("non-ASCII branch") << "## fünf...origin/fünf [behind 3]" << "fünf" << "origin/fünf" << 7 << 3;
}

void TestGitParse::branchHeader()
{
    QFETCH(QString, header);
    GitSnapshot s;
    s.upstream = QStringLiteral("keep");
    s.ahead = 7;
    s.behind = 7;
    GitParse::branchHeader(header, s);
    QTEST(s.branch, "branch");
    QTEST(s.upstream, "upstream");
    QTEST(int(s.ahead), "ahead");
    QTEST(int(s.behind), "behind");
}

void TestGitParse::statusEntries_data()
{
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QString>("lists");
    QTest::newRow("M-") << QByteArray("M ") << "s";
    QTest::newRow("-M") << QByteArray(" M") << "u";
    QTest::newRow("MM") << QByteArray("MM") << "su";
    QTest::newRow("A-") << QByteArray("A ") << "s";
    QTest::newRow("AM") << QByteArray("AM") << "su";
    QTest::newRow("-D") << QByteArray(" D") << "u";
    QTest::newRow("UU") << QByteArray("UU") << "c";
    QTest::newRow("UA") << QByteArray("UA") << "c";
    QTest::newRow("UD") << QByteArray("UD") << "c";
    QTest::newRow("AU") << QByteArray("AU") << "c";
    QTest::newRow("DU") << QByteArray("DU") << "c";
    QTest::newRow("AA") << QByteArray("AA") << "c";
    QTest::newRow("DD") << QByteArray("DD") << "c";
    QTest::newRow("??") << QByteArray("??") << "t";
    QTest::newRow("?- reaches no list") << QByteArray("? ") << "";
}

void TestGitParse::statusEntries()
{
    QFETCH(QByteArray, code);
    QFETCH(QString, lists);
    GitSnapshot s;
    GitParse::status(code + " dir/ä b.txt" + '\0', s, QStringLiteral("/repo"));
    QString got;
    if (!s.staged.isEmpty())
        got += QLatin1Char('s');
    if (!s.unstaged.isEmpty())
        got += QLatin1Char('u');
    if (!s.conflicts.isEmpty())
        got += QLatin1Char('c');
    if (!s.untracked.isEmpty())
        got += QLatin1Char('t');
    QCOMPARE(got, lists);
    for (const auto *list : {&s.staged, &s.unstaged, &s.conflicts, &s.untracked}) {
        for (const GitFileEntry &e : *list) {
            QCOMPARE(e.path, QStringLiteral("dir/ä b.txt"));
            QCOMPARE(e.absolutePath, QStringLiteral("/repo/dir/ä b.txt"));
            QCOMPARE(e.conflict, lists == QLatin1String("c"));
            QCOMPARE(e.untracked, lists == QLatin1String("t"));
        }
    }
}

void TestGitParse::statusRename()
{
    GitSnapshot s;
    GitParse::status(RAW("## main\0R  b.txt\0a.txt\0 M c.txt\0R  last.txt\0"), s, QStringLiteral("/r"));
    QCOMPARE(s.branch, QStringLiteral("main"));
    QCOMPARE(s.staged.size(), 2);
    QCOMPARE(s.staged.at(0).path, QStringLiteral("b.txt"));
    QCOMPARE(s.staged.at(0).fromPath, QStringLiteral("a.txt"));
    QVERIFY(s.staged.at(0).hasFromPath);
    QCOMPARE(s.unstaged.size(), 1);
    QCOMPARE(s.unstaged.at(0).path, QStringLiteral("c.txt"));
    // The rename ending the output keeps an empty from-path: the trailing
    // empty record is consumed as it.
    QCOMPARE(s.staged.at(1).path, QStringLiteral("last.txt"));
    QVERIFY(s.staged.at(1).fromPath.isEmpty());

    GitSnapshot headerOnly;
    GitParse::status(RAW("## HEAD (no branch)\0"), headerOnly, QStringLiteral("/r"));
    QCOMPARE(headerOnly.branch, QStringLiteral("HEAD (no branch)"));
    QVERIFY(headerOnly.upstream.isEmpty());
    QCOMPARE(headerOnly.ahead, 0);
    QVERIFY(headerOnly.staged.isEmpty() && headerOnly.untracked.isEmpty());
}

void TestGitParse::statusUndecodedNames_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<bool>("actionable");
    QTest::newRow("UTF-8 name") << RAW("?? \xc3\xa4.txt\0") << true;
    QTest::newRow("byte that is not UTF-8") << RAW("?? bad\xff.txt\0") << false;
    QTest::newRow("replacement character from a text channel") << RAW("?? bad\xef\xbf\xbd.txt\0") << false;
    QTest::newRow("renamed from a name that is not UTF-8") << RAW("R  good.txt\0bad\xff.txt\0") << false;
}

void TestGitParse::statusUndecodedNames()
{
    QFETCH(QByteArray, output);
    GitSnapshot s;
    GitParse::status(output, s, QStringLiteral("/r"));
    const QList<GitFileEntry> all = s.staged + s.untracked;
    QCOMPARE(all.size(), 1);
    QTEST(all.first().actionable, "actionable");
    QTEST(all.first().toJson().value("actionable").toBool(), "actionable");
}

void TestGitParse::statusCaps()
{
    QByteArray out;
    for (int i = 0; i < 260; ++i)
        out += "?? u" + QByteArray::number(i) + '\0';
    for (int i = 0; i < 410; ++i)
        out += "M  s" + QByteArray::number(i) + '\0';
    out += RAW("MM both\0");
    for (int i = 0; i < 30; ++i)
        out += "UU c" + QByteArray::number(i) + '\0';
    GitSnapshot s;
    GitParse::status(out, s, QStringLiteral("/r"));
    QCOMPARE(s.untracked.size(), 250);
    QCOMPARE(s.untracked.last().path, QStringLiteral("u249"));
    QCOMPARE(s.staged.size(), 400);
    // The staged half of "both" is dropped, its unstaged half kept.
    QCOMPARE(s.unstaged.size(), 1);
    QCOMPARE(s.unstaged.first().path, QStringLiteral("both"));
    QCOMPARE(s.conflicts.size(), 30);
}

void TestGitParse::branchList()
{
    GitSnapshot s;
    GitParse::branchList(QStringLiteral("refs/heads/main\n\n  refs/heads/vorlex/x  \nrefs/remotes/origin/HEAD\n"
                                        "refs/remotes/origin/main\nrefs/tags/v1\n"),
                         s);
    QCOMPARE(s.localBranches, (QStringList{"main", "vorlex/x"}));
    QCOMPARE(s.remoteBranches, (QStringList{"origin/main"}));
}

void TestGitParse::commitLog_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("author");
    const QString hash = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    QTest::newRow("five tab fields") << hash + "\t0123456\tFix it\tAnn\t2 days ago" << "Fix it" << "Ann";
    QTest::newRow("seven tab fields") << hash + "\t0123456\ta\tb\tc\tAnn\tnow" << "a\tb\tc" << "Ann";
    QTest::newRow("unit separated") << hash + "\x1f" "0123456\x1fSub\tject\x1f" "Bob\x1fnow" << "Sub\tject" << "Bob";
    QTest::newRow("six character hash skipped") << "012345\t01\tx\tAnn\tnow" << "" << "";
    QTest::newRow("unexpanded format skipped") << hash + "\t0123456\t%s\tAnn\tnow" << "" << "";
    QTest::newRow("too few fields") << hash + "\t0123456\tx" << "" << "";
}

void TestGitParse::commitLog()
{
    QFETCH(QString, line);
    QFETCH(QString, subject);
    QFETCH(QString, author);
    const QList<GitCommitInfo> commits = GitParse::commitLog(line + QStringLiteral("\n\n"));
    if (subject.isEmpty()) {
        QVERIFY(commits.isEmpty());
        return;
    }
    QCOMPARE(commits.size(), 1);
    QCOMPARE(commits.first().subject, subject);
    QCOMPARE(commits.first().author, author);
    QCOMPARE(commits.first().shortHash, QStringLiteral("0123456"));
}

void TestGitParse::defaultJson()
{
    const QJsonObject json = GitSnapshot().toJson();
    QCOMPARE(json.size(), 19);
    QCOMPARE(json.value("workspace_open").toBool(true), false);
    QCOMPARE(json.value("git_available").toBool(false), true);
    QCOMPARE(json.value("is_repo").toBool(true), false);
    QCOMPARE(json.value("remote_url").toString("x"), QString());
    QCOMPARE(json.value("ahead").toInt(-1), 0);
    QVERIFY(json.value("conflicts").isArray());

    GitSnapshot s;
    GitFileEntry e;
    e.path = QStringLiteral("a");
    s.staged << e;
    const QJsonObject entry = s.toJson().value("staged").toArray().first().toObject();
    QCOMPARE(entry.keys(),
             (QStringList{"absolute_path", "actionable", "conflict", "index", "path", "untracked", "worktree"}));
    QCOMPARE(entry.value("index").toString(), QStringLiteral(" "));
}

void TestGitParse::publicRemoteUrl_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("shown");
    QTest::newRow("token in https") << "https://user:token@host/r" << "https://host/r";
    QTest::newRow("user only") << "http://me@host:8080/r.git" << "http://host:8080/r.git";
    QTest::newRow("at sign inside the token") << "https://u:p@ss@host/r" << "https://host/r";
    QTest::newRow("at sign in the path only") << "https://host/r@v1" << "https://host/r@v1";
    QTest::newRow("upper-case scheme") << "HTTPS://u:t@host/r" << "HTTPS://host/r";
    QTest::newRow("scp-like ssh kept") << "git@host:r.git" << "git@host:r.git";
    QTest::newRow("ssh url kept") << "ssh://git@host/r" << "ssh://git@host/r";
    QTest::newRow("password in an ssh url") << "ssh://me:secret@host:22/r" << "ssh://me@host:22/r";
    QTest::newRow("ssh url with a port kept") << "ssh://host:2222/r" << "ssh://host:2222/r";
    QTest::newRow("local path kept") << "/srv/git/r.git" << "/srv/git/r.git";
}

void TestGitParse::publicRemoteUrl()
{
    QFETCH(QString, raw);
    QFETCH(QString, shown);
    QCOMPARE(gitPublicRemoteUrl(raw), shown);
    GitSnapshot s;
    s.remoteUrl = raw;
    QCOMPARE(s.toJson().value("remote_url").toString(), shown);
}

void TestGitParse::argumentHelpers_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("verb");
    QTest::addColumn<bool>("safe");
    QTest::newRow("base pairs dropped") << QStringList{"-c", "core.quotepath=false", "-c", "color.ui=never", "log", "-1"}
                                        << "log -1" << "log" << true;
    QTest::newRow("trailing -c kept") << QStringList{"status", "-c"} << "status -c" << "status" << true;
    QTest::newRow("option before verb") << QStringList{"--no-color", "diff"} << "--no-color diff" << "diff" << true;
    QTest::newRow("options only") << QStringList{"--version"} << "--version" << "" << false;
    QTest::newRow("-C refused") << QStringList{"-C", "/tmp", "status"} << "-C /tmp status" << "/tmp" << false;
    QTest::newRow("work-tree= refused") << QStringList{"--work-tree=/x", "status"} << "--work-tree=/x status"
                                        << "status" << false;
    QTest::newRow("upload-pack refused") << QStringList{"fetch", "--upload-pack", "x"} << "fetch --upload-pack x"
                                         << "fetch" << false;
    QTest::newRow("empty") << QStringList{} << "" << "" << false;
}

void TestGitParse::argumentHelpers()
{
    QFETCH(QStringList, args);
    QTEST(GitService::gitArgsLine(args), "line");
    QTEST(GitService::gitVerb(args), "verb");
    QTEST(GitService::gitArgsAreSafe(args), "safe");
}

void TestGitParse::remoteNames_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("local");
    QTest::newRow("plain") << "origin/main" << "origin" << "main";
    QTest::newRow("no slash") << "main" << "origin" << "main";
    QTest::newRow("leading slash") << "/main" << "origin" << "main";
    QTest::newRow("only slash last") << "origin/" << "origin" << "origin/";
    QTest::newRow("two slashes") << "up/vorlex/x" << "up" << "vorlex/x";
    QTest::newRow("empty") << "" << "origin" << "";
}

void TestGitParse::remoteNames()
{
    QFETCH(QString, input);
    QTEST(GitService::remoteNameFromUpstream(input), "remote");
    QTEST(GitService::localNameFromRemoteBranch(input), "local");
}

VORLEX_TEST_MAIN(TestGitParse)
#include "tst_gitparse.moc"
