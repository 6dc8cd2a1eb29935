/*
 * Checks the ignore-rule matcher by comparing its answers with git, with ripgrep, with its own
 * compiled expressions and with fixed tables. The data-driven tests take rows of rule text and
 * paths from a companion function, build a matcher from the rules and ask it about each path.
 * Where another tool judges, the same tree is first written to a temporary folder, so that folders
 * and files really exist when kinds are looked up. Loading is tested separately: which files are
 * read, how far, in what order of precedence, and what is reported when one cannot be opened. The
 * helpers at the top write files, question git and feed a matcher folder by folder, parents before
 * children.
 */
#include "core/workspace/ignorematcher.h"
#include "core/app/filebackendpaths.h"
#include "core/search/workspacesearch.h"
#include "core/workspace/memoryfilebackend.h"
#include "tests/support/namebytes.h"
#include "tests/support/takendescriptors.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQueue>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <sys/stat.h>

namespace {
// Creates the parent folders first, then replaces the file's content. The result is true only if
// the whole text was accepted. The file is closed when the function returns, so a caller can let
// another process read it right away.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A trailing slash in a probe only marks it as a folder. It is removed before the path is handed
// to git or the matcher, so both are asked about the same spelling: "build/" becomes "build".
QString stripSlash(const QString &probe)
{
    return probe.endsWith(QLatin1Char('/')) ? probe.chopped(1) : probe;
}

// Probes that git reports as ignored, asked of `git check-ignore` in a fresh repository.
QSet<QString> gitIgnored(const QString &repo, const QStringList &probes, QString *error)
{
    QProcess git;
    git.setWorkingDirectory(repo);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Keeps the machine's system-wide git configuration out of the answer.
    env.insert(QStringLiteral("GIT_CONFIG_NOSYSTEM"), QStringLiteral("1"));
    git.setProcessEnvironment(env);
    // With --no-index the rules alone decide, whether or not a path is tracked. With -z paths are
    // separated by NUL on both sides, so names holding blanks, backslashes or non-ASCII characters
    // come back unquoted and can be compared as they are.
    git.start(QStringLiteral("git"), {QStringLiteral("check-ignore"), QStringLiteral("--no-index"),
                                      QStringLiteral("--stdin"), QStringLiteral("-z")});
    QByteArray input;
    for (const QString &probe : probes)
        input += stripSlash(probe).toUtf8() + '\0';
    git.write(input);
    // git reads its list of paths until end of input, so the channel has to be closed before
    // waiting for the process to finish.
    git.closeWriteChannel();
    // check-ignore exits with 0 when some path is ignored and with 1 when none is; both are
    // answers. Only higher codes are failures.
    if (!git.waitForFinished(30000) || git.exitCode() > 1) {
        *error = QString::fromUtf8(git.readAllStandardError());
        return {};
    }
    QSet<QString> ignored;
    // Each path in the output ends with a NUL, so the split leaves an empty piece at the end,
    // which must not enter the set.
    for (const QByteArray &path : git.readAllStandardOutput().split('\0')) {
        if (!path.isEmpty())
            ignored.insert(QString::fromUtf8(path));
    }
    return ignored;
}

// Feeds the matcher the way a walker does: each folder's files when it is entered,
// and no folder below one the rules already exclude.
void ingestLikeAWalker(IgnoreMatcher &matcher, const QString &root)
{
    QQueue<QString> queue;
    // The empty relative path stands for the root itself.
    queue.enqueue(QString());
    while (!queue.isEmpty()) {
        const QString rel = queue.dequeue();
        const QString abs = rel.isEmpty() ? root : root + QLatin1Char('/') + rel;
        // A folder's rules have to be in the matcher before its subfolders are judged below,
        // because they can exclude those. The queue also makes parents come before children, so
        // deeper rules are added later and can override the ones above.
        matcher.ingestDirectory(abs, rel);
        // Folders starting with a dot are listed too, since they can hold ignore files of their
        // own; .git is left out by name below.
        const QStringList dirs = QDir(abs).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
        for (const QString &name : dirs) {
            const QString child = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
            if (name != QLatin1String(".git") && !matcher.ignoresDirectory(child))
                queue.enqueue(child);
        }
    }
}
}

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name without the ending, which then runs once for each row and reads its columns with
// QFETCH.
class TestIgnore : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sameAnswersAsGit_data();
    void sameAnswersAsGit();
    void posixPath_data();
    void posixPath();
    void globToRegex_data();
    void globToRegex();
    void compileLines_data();
    void compileLines();
    void defaults_data();
    void defaults();
    void hierarchicalLoading();
    void symlinkedIgnoreFilesCanBeSkipped();
    void backendReadsAreCapped();
    void copiesDoNotShareNewRules();
    void pipesAreNotRead();
    void fastMatchingAgreesWithExpressions_data();
    void fastMatchingAgreesWithExpressions();
    void manyWildcardsOnLongPaths_data();
    void manyWildcardsOnLongPaths();
    void hugeLocalFilesAreReadInPart();
    void nameBytesMatchedAsRgMatches_data();
    void nameBytesMatchedAsRgMatches();
    void rulesUnreadForWantOfDescriptors_data();
    void rulesUnreadForWantOfDescriptors();

private:
    // Set once in initTestCase, before the other tests run. Tests that need git as a judge skip
    // themselves when it is false instead of failing.
    bool m_haveGit = false;
};

void TestIgnore::initTestCase()
{
    // Pins the number of built-in patterns. backendReadsAreCapped counts on the same number to
    // show that a file added no rule, so the two have to change together.
    QCOMPARE(IgnoreMatcher::defaultPatterns().size(), 82);
    m_haveGit = runProgram(QStringLiteral("git"), {QStringLiteral("--version")}).exitCode == 0;
}

// An entry of ignoreFiles is "path=text", written below the repository root. A probe ending in a
// slash is made as a folder, others as files. The probes listed in differs are those where the
// matcher is expected to answer the opposite of git.
void TestIgnore::sameAnswersAsGit_data()
{
    QTest::addColumn<QStringList>("ignoreFiles");
    QTest::addColumn<QStringList>("probes");
    QTest::addColumn<QStringList>("differs");

    // "logs/" is there because *.log must match the whole name, and "x.log/inner.txt" because a
    // matched folder takes its content with it.
    QTest::newRow("name at any depth")
        << QStringList{".gitignore=*.log"}
        << QStringList{"a.log", "d/b.log", "d/e/c.log", "a.txt", "logs/", "x.log/", "x.log/inner.txt"}
        << QStringList{};
    QTest::newRow("negation re-includes") << QStringList{".gitignore=*.log\n!keep.log"}
                                          << QStringList{"keep.log", "d/keep.log", "other.log"} << QStringList{};
    QTest::newRow("later rule wins over negation")
        << QStringList{".gitignore=!keep.log\n*.log"} << QStringList{"keep.log", "d/keep.log"} << QStringList{};
    QTest::newRow("leading slash anchors at the root")
        << QStringList{".gitignore=/build"} << QStringList{"build/", "build/x.c", "src/build/", "src/build/y.c"}
        << QStringList{};
    QTest::newRow("inner slash anchors at the root")
        << QStringList{".gitignore=doc/api"} << QStringList{"doc/api/", "doc/api/x.md", "x/doc/api/", "x/doc/api/y.md"}
        << QStringList{};
    // "lib/build" is created as a plain file, so a rule ending in a slash must leave it alone,
    // while "sub/build/" is a folder and matches at any depth.
    QTest::newRow("directory-only rule")
        << QStringList{".gitignore=build/"}
        << QStringList{"build/", "build/x", "sub/build/", "sub/build/y", "lib/build"} << QStringList{};
    QTest::newRow("double star between folders")
        << QStringList{".gitignore=src/**/gen"}
        << QStringList{"src/gen/", "src/gen/f", "src/a/gen/", "src/a/b/gen/g", "x/src/gen/", "x/src/gen/h"}
        << QStringList{};
    QTest::newRow("leading double star")
        << QStringList{".gitignore=**/cache"} << QStringList{"cache/", "cache/c", "a/b/cache/", "a/b/cache/d", "cachex"}
        << QStringList{};
    // The rule covers what lies inside logs, not the folder itself, so "logs/" is kept while
    // "logs/a.txt" is ignored. The slash in the middle anchors it, which keeps "x/logs/c.txt".
    QTest::newRow("trailing double star") << QStringList{".gitignore=logs/**"}
                                          << QStringList{"logs/", "logs/a.txt", "logs/d/b.txt", "x/logs/c.txt"}
                                          << QStringList{};
    // In web/.gitignore, "dist" applies at any depth below web and "/only-here" directly in web
    // only. "dist/" and "b.tmp" at the root, and "x/web/dist/", lie outside its reach.
    QTest::newRow("nested ignore file is scoped to its folder")
        << QStringList{"web/.gitignore=dist\n/only-here\n*.tmp"}
        << QStringList{"web/dist/", "web/a/dist/", "x/web/dist/", "dist/", "web/only-here", "web/a/only-here",
                       "web/a/b.tmp", "b.tmp"}
        << QStringList{};
    // The rule in keep is read after the root's, and the last matching rule decides: "a.gen" is
    // ignored, "keep/deep/c.gen" is kept.
    QTest::newRow("nested negation overrides the root")
        << QStringList{".gitignore=*.gen", "keep/.gitignore=!*.gen"}
        << QStringList{"a.gen", "keep/b.gen", "keep/deep/c.gen"} << QStringList{};
    // The wildcard needs exactly one character: "ab.txt" has one too many and ".txt" has none.
    QTest::newRow("single-character wildcard") << QStringList{".gitignore=?.txt"}
                                               << QStringList{"a.txt", "ab.txt", "d/b.txt", ".txt"} << QStringList{};
    // "d1/d2/x" is not matched, since the star would have to cross a slash, and "e/d1/x" is not,
    // since the slash in the rule anchors it.
    QTest::newRow("star stays inside one folder")
        << QStringList{".gitignore=d*/x"} << QStringList{"d1/x", "d1/d2/x", "e/d1/x"} << QStringList{};
    QTest::newRow("comments, blank lines and CRLF")
        << QStringList{".gitignore=# comment\r\n\r\n*.o\r\n*.a\r\n"} << QStringList{"a.o", "b.a", "c.c"}
        << QStringList{};
    // A hash starts a comment only as the first character of the line. After the bang it belongs
    // to the name, so "#notes" is re-included and "xnotes" stays ignored.
    QTest::newRow("negated name starting with a hash")
        << QStringList{".gitignore=*notes\n!#notes"} << QStringList{"#notes", "xnotes"} << QStringList{};
    QTest::newRow("negated directory-only rule")
        << QStringList{".gitignore=build/\n!build/"} << QStringList{"build/", "build/f"} << QStringList{};
    QTest::newRow("trailing blanks dropped") << QStringList{".gitignore=*.tmp   "} << QStringList{"x.tmp"}
                                             << QStringList{};
    QTest::newRow("case-sensitive") << QStringList{".gitignore=*.png"} << QStringList{"a.png", "LOGO.PNG"}
                                    << QStringList{};
    // These characters take two UTF-16 units each in a QString. The two faces share their first
    // unit and differ only in the second, so a comparison of half a character would confuse
    // "😀.txt" with "😁.txt".
    QTest::newRow("characters outside the basic plane")
        << QStringList{".gitignore=😀.txt\nlogs-🎉/\n*-𝔘"}
        << QStringList{"😀.txt", "d/😀.txt", "😁.txt", "logs-🎉/", "logs-🎉/a", "x-𝔘", "x-U"} << QStringList{};

    // "!logs" comes last and its expression also covers paths below logs, yet "logs/a.log" must
    // stay ignored because *.log names the file itself. Letting the last matching expression win
    // without regard to this would keep it.
    QTest::newRow("negated folder rule leaves its files to the rules naming them")
        << QStringList{".gitignore=*.log\n!logs", "d/.gitignore=!cache"}
        << QStringList{"logs/", "logs/a.log", "logs/b.txt", "d/cache/", "d/cache/c.log", "d/cache/e.txt"}
        << QStringList{};
    // git does not look below a folder it has excluded, so it reports "build/keep.txt" as ignored
    // in spite of the later rule. The matcher, asked about that path directly, follows the rule
    // and keeps it.
    QTest::newRow("file re-included below an excluded folder (differs from git)")
        << QStringList{".gitignore=build/\n!build/keep.txt"}
        << QStringList{"build/", "build/keep.txt", "build/other.txt"} << QStringList{"build/keep.txt"};
    QTest::newRow("backslash escapes a leading hash and bang")
        << QStringList{".gitignore=\\#notes\n\\!important"} << QStringList{"#notes", "!important", "notes"}
        << QStringList{};
    // The four lines in the file are st\*r, q\?, \[a] and \a\b. An escaped ordinary letter is just
    // that letter, so the last one matches "ab" and not "a".
    QTest::newRow("escaped wildcards are literal")
        << QStringList{".gitignore=st\\*r\nq\\?\n\\[a]\n\\a\\b"}
        << QStringList{"st*r", "stxr", "q?", "qz", "[a]", "a", "ab"} << QStringList{};
    QTest::newRow("bracket class of two characters")
        << QStringList{".gitignore=*.[oa]"} << QStringList{"x.o", "d/y.a", "z.c", "w.oa", "[oa]"} << QStringList{};
    QTest::newRow("negated bracket classes, with ! and with ^")
        << QStringList{".gitignore=[!a]x\n[^b]y"} << QStringList{"ax", "bx", "]x", "ay", "by", "xx/"}
        << QStringList{};
    // In [a-c-e] the range a-c is complete when the second dash comes, so that dash is an ordinary
    // member: "-5" and "e5" match while "d5" does not.
    QTest::newRow("ranges, a dash at either end, a range backwards")
        << QStringList{".gitignore=[a-c]1\n[a-]2\n[-a]3\n[z-a]4\n[a-c-e]5"}
        << QStringList{"b1", "d1", "a2", "-2", "b2", "-3", "z4", "a4", "-5", "e5", "d5"} << QStringList{};
    // A closing bracket directly after the opening one, or after the negation mark, is a member of
    // the class and does not end it: []]x matches "]x" and [!]]y matches "ay".
    QTest::newRow("bracket first in a class, escapes in a class")
        << QStringList{".gitignore=[]]x\n[!]]y\n[\\]]z\n[\\a-c]w"}
        << QStringList{"]x", "ax", "]y", "ay", "]z", "az", "bw", "dw"} << QStringList{};
    QTest::newRow("named classes")
        << QStringList{".gitignore=[[:digit:]]d\n[[:upper:][:punct:]]u\n[![:alpha:]]n"}
        << QStringList{"1d", "ad", "Au", "-u", "au", "5n", "an"} << QStringList{};
    QTest::newRow("an open \"[:\" in a class holds the colon and the bracket")
        << QStringList{".gitignore=q[[:a]x\nq[[:]y"} << QStringList{"q:x", "q[x", "qax", "qbx", "q:y", "q[y", "qay"}
        << QStringList{};
    QTest::newRow("a wildcard or a class stands for one byte of a name, not one character")
        << QStringList{".gitignore=?y\n[!a]z\n??w\nq[\xC3\xA9]\nr[\xC3\xA9][\xC3\xA9]"}
        << QStringList{"\xC3\xA9y", "ey", "\xC3\xA9z", "ez", "\xC3\xA9w", "ew", "q\xC3\xA9", "qe", "r\xC3\xA9"}
        << QStringList{};
    QTest::newRow("a leading slash makes a trailing double star cross folders")
        << QStringList{".gitignore=[!]]a\n!/**", "d/.gitignore=e*\n!/e**"}
        << QStringList{"fa", "d/fa", "d/ex/", "d/ex/ea", "d/ex/b"} << QStringList{};
    QTest::newRow("a class never matches a slash")
        << QStringList{".gitignore=g[/]h\ni[!a]j"} << QStringList{"g/h", "i/j", "ixj"} << QStringList{};
    QTest::newRow("class in a rule anchored by a slash in the middle")
        << QStringList{".gitignore=[a-c]/x"} << QStringList{"a/x", "d/x", "b/c/x", "e/a/x"} << QStringList{};
    QTest::newRow("rules that match nothing: dangling backslash, open class, unknown name")
        << QStringList{".gitignore=tr\\\nk[a\nl[]\n[[:foo:]]y\n!"}
        << QStringList{"tr", "k[a", "ka", "l[]", "l", "fy", "!"} << QStringList{};
    // In the first line the blank after the backslash is kept and the one behind it dropped, so
    // "sp " matches and "sp  " does not. In the second the two plain blanks stand before an
    // escaped one and are therefore kept, giving a name with three.
    QTest::newRow("trailing blanks dropped unless escaped; tabs kept")
        << QStringList{".gitignore=sp\\  \nc  \\ \ntab\t"}
        << QStringList{"sp ", "sp  ", "sp", "c   ", "c  ", "tab\t", "tab"} << QStringList{};
    QTest::newRow("leading blanks kept, also before a hash")
        << QStringList{".gitignore=  lead\n #hash"} << QStringList{"  lead", "lead", " #hash", "#hash"}
        << QStringList{};
    QTest::newRow("double star inside a name stays in one folder")
        << QStringList{".gitignore=a**b\np/**q"} << QStringList{"axb", "a/x/b", "p/q", "p/xq", "p/x/q"}
        << QStringList{};
    QTest::newRow("double star before a slash, after other text or not, stands for any folders")
        << QStringList{".gitignore=r**/s\nh***/i\n/**/k\n*/**/m\nq/**/**/t\nd/a**"}
        << QStringList{"r/s", "r/t/s", "rs/s", "rs", "x/r/s", "h/i", "h/x/i", "hx/y/i", "hi", "k", "a/k", "m",
                       "a/m", "a/b/m", "q/t", "q/a/t", "q/a/b/t", "d/a/x/y", "d/ab/c", "d/b/a"}
        << QStringList{};
    // git compares a rule's leading literal text apart, so only there, at
    // the start or after a "/" is "**/" any folders; after a wildcard or an
    // escape it is "*".
    QTest::newRow("double star after a wildcard or an escape is a star")
        << QStringList{".gitignore=*a**/b\n\\e**/f\ng/a**/h", "s/.gitignore=k**/m\n?n**/o"}
        << QStringList{"ab", "ac/b", "xa/y/b", "ef", "e/f", "e/x/f", "g/ah", "g/a/x/h", "s/km", "s/k/x/m", "s/xno",
                       "s/xn/o", "s/xn/y/o"}
        << QStringList{};
    // On POSIX a backslash in a name is a byte of it, never a separator.
    QTest::newRow("names holding a backslash, and rules naming them")
        << QStringList{".gitignore=a\\\\b\nc\\d\nbuild/\n/lead\nx\\\\y/\ntail\\\\"}
        << QStringList{"a\\b", "ab", "c\\d", "cd", "build\\o", "\\lead", "x\\y/", "x\\y/z", "xy/z", "tail\\"}
        << QStringList{};
    // The folder an ignore file lies in is literal text, even when its name looks like a pattern.
    // Rules read in "w[i]" must not reach "wi", nor those in "w*" reach "wz".
    QTest::newRow("ignore file in a folder named like a class")
        << QStringList{"w[i]/.gitignore=*.log\n/x", "w*/.gitignore=y"}
        << QStringList{"w[i]/a.log", "wi/a.log", "w[i]/x", "wi/x", "w*/y", "wz/y"} << QStringList{};
}

void TestIgnore::sameAnswersAsGit()
{
    QFETCH(QStringList, ignoreFiles);
    QFETCH(QStringList, probes);
    QFETCH(QStringList, differs);
    if (!m_haveGit)
        QSKIP("git is not installed");

    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/ignore-XXXXXX"));
    const QString root = temp.path();
    // check-ignore works only inside a repository.
    QVERIFY(runProgram(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), root}).exitCode == 0);
    for (const QString &entry : ignoreFiles) {
        // Only the first equals sign separates path and text, so the rules themselves may contain
        // more.
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        QVERIFY(writeFile(root + QLatin1Char('/') + entry.left(eq), entry.mid(eq + 1).toUtf8()));
    }
    for (const QString &probe : probes) {
        const QString abs = root + QLatin1Char('/') + stripSlash(probe);
        // A probe without a slash may already be a folder made by an earlier one: after "rs/s" is
        // written, "rs" exists as a folder and writing a file there would fail.
        if (probe.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(abs));
        else if (!QFileInfo(abs).isDir())
            QVERIFY(writeFile(abs, "x"));
    }

    QString error;
    const QSet<QString> byGit = gitIgnored(root, probes, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // Starts without the built-in patterns, which git does not know and which would make the
    // answers differ.
    IgnoreMatcher matcher;
    ingestLikeAWalker(matcher, root);
    for (const QString &probe : probes) {
        const QString path = stripSlash(probe);
        // The kind comes from the disk and not from the probe's slash, so the matcher is told the
        // same kind that git finds.
        const bool ours = matcher.ignores(path, QFileInfo(root + QLatin1Char('/') + path).isDir());
        const bool git = byGit.contains(path);
        // A listed difference is asserted as the opposite answer, so a row also fails if the
        // matcher comes to agree with git there.
        const bool expected = differs.contains(probe) ? !git : git;
        if (ours != expected)
            QFAIL(qPrintable(QStringLiteral("%1: ours %2, git %3").arg(probe).arg(ours).arg(git)));
    }
}

void TestIgnore::posixPath_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << "" << "";
    QTest::newRow("dot") << "." << "";
    QTest::newRow("slash") << "/" << "";
#ifdef Q_OS_WIN
    QTest::newRow("lone backslash") << "\\" << "";
    QTest::newRow("backslashes") << "a\\b\\c.o" << "a/b/c.o";
#else
    // A byte of a name, as git and rg read it.
    QTest::newRow("lone backslash") << "\\" << "\\";
    QTest::newRow("backslashes") << "a\\b\\c.o" << "a\\b\\c.o";
    QTest::newRow("leading backslash") << "\\x" << "\\x";
#endif
    // Only what stands at the front is removed. Doubled slashes, dot parts and a trailing slash
    // further on are left as they are, as the next row shows.
    QTest::newRow("every leading slash") << "//x" << "x";
    QTest::newRow("rest untouched") << "a//b/./../c/" << "a//b/./../c/";
    QTest::newRow("leading current folder, as a primary-root @extra folder is shown") << "./@extra/x.cpp"
                                                                                    << "@extra/x.cpp";
}

void TestIgnore::posixPath()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(IgnoreMatcher::posixPath(input), expected);
    // An input that comes out empty names the root itself, and the root must not be ignored even
    // by a rule that matches every name.
    IgnoreMatcher everything;
    everything.addPattern(QStringLiteral("*"));
    if (expected.isEmpty())
        QVERIFY(!everything.ignores(input, true));
}

void TestIgnore::globToRegex_data()
{
    QTest::addColumn<QString>("glob");
    QTest::addColumn<QString>("regex");
    QTest::newRow("extension") << "*.log" << "^(?:.*/)?[^/]*\\.log(?:/.*)?$";
    QTest::newRow("anchored") << "/build" << "^build(?:/.*)?$";
    QTest::newRow("inner slash") << "a/b?" << "^a/b[^/](?:/.*)?$";
    QTest::newRow("double star folder") << "a/**/b" << "^a/(?:.*/)?b(?:/.*)?$";
    QTest::newRow("double star in a name") << "a**b" << "^(?:.*/)?a[^/]*b(?:/.*)?$";
    QTest::newRow("double star after text before a slash") << "a**/b" << "^a(?:.*/)?b(?:/.*)?$";
    QTest::newRow("double star after a star before a slash") << "*a**/b" << "^[^/]*a[^/]*/b(?:/.*)?$";
    // The lookahead (?!/) stands before a class so that no range in it can take a slash. Members
    // are written as hexadecimal code points, x being 78 and z being 7a, so none of them can be
    // read as expression syntax.
    QTest::newRow("bracket class") << "[x-z]+" << "^(?:.*/)?(?!/)[\\x{78}-\\x{7a}]\\+(?:/.*)?$";
    // A negated class gets the slash added to what it excludes. A single member is written as a
    // range from itself to itself.
    QTest::newRow("negated class") << "[!a]" << "^(?:.*/)?[^/\\x{61}-\\x{61}](?:/.*)?$";
    QTest::newRow("escaped specials are literal") << "\\[x\\]\\*" << "^(?:.*/)?\\[x\\]\\*(?:/.*)?$";
    // An empty expression is how a glob that can match nothing is reported.
    QTest::newRow("open class matches nothing") << "[x" << "";
    // One backslash goes before the whole character. Escaping each of its two UTF-16 units would
    // split the pair.
    QTest::newRow("emoji is one escaped character") << "😀.txt" << "^(?:.*/)?\\😀\\.txt(?:/.*)?$";
}

void TestIgnore::globToRegex()
{
    QFETCH(QString, glob);
    QFETCH(QString, regex);
    QCOMPARE(IgnoreMatcher::globToRegex(glob), regex);
}

// The base column is the folder the rule was read in, relative to the root and empty for the root.
// It goes in front of the expression, so "/dist" read in web becomes ^web/dist.
void TestIgnore::compileLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("negated");
    QTest::addColumn<bool>("directoryOnly");
    QTest::addColumn<QString>("regex");
    QTest::newRow("blank") << "   " << "" << false << false << false << "";
    QTest::newRow("hash after blanks is a name") << "   # note" << "" << true << false << false
                                                 << "^(?:.*/)?\\ \\ \\ \\#\\ note(?:/.*)?$";
    QTest::newRow("comment") << "# note" << "" << false << false << false << "";
    // The bang and the closing slash become flags and leave the expression, which is the same as
    // for a plain "out". Whoever uses the expression therefore has to look at both flags as well.
    QTest::newRow("negated directory") << "!out/" << "" << true << true << true << "^(?:.*/)?out(?:/.*)?$";
    QTest::newRow("anchored in a folder") << "/dist" << "web" << true << false << false << "^web/dist(?:/.*)?$";
    QTest::newRow("name in a folder") << "*.log" << "web" << true << false << false
                                      << "^web/(?:.*/)?[^/]*\\.log(?:/.*)?$";
    QTest::newRow("path in a folder") << "a/b" << "web" << true << false << false << "^web/a/b(?:/.*)?$";
}

void TestIgnore::compileLines()
{
    QFETCH(QString, line);
    QFETCH(QString, base);
    QFETCH(bool, valid);
    QFETCH(bool, negated);
    QFETCH(bool, directoryOnly);
    QFETCH(QString, regex);
    const IgnoreMatcher::Rule rule = IgnoreMatcher::compile(line, base);
    QCOMPARE(rule.valid, valid);
    // For a blank line or a comment nothing but the missing validity is checked; the other columns
    // of such rows are fillers.
    if (!valid)
        return;
    // The rule keeps its line as written, with the bang and the slash that the expression no
    // longer shows.
    QCOMPARE(rule.pattern, line);
    QCOMPARE(rule.negated, negated);
    QCOMPARE(rule.directoryOnly, directoryOnly);
    QCOMPARE(rule.regex.pattern(), regex);
}

void TestIgnore::defaults_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("isDir");
    QTest::addColumn<bool>("ignored");
    QTest::newRow("root") << "" << true << false;
    // The answer is the same on every platform: the path is one name where a backslash is an
    // ordinary byte and three parts where it separates, and both end in ".o".
    QTest::newRow("object file with backslashes") << "a\\b\\c.o" << false << true;
    QTest::newRow("image") << "img/logo.png" << false << true;
    QTest::newRow("image in capitals") << "img/LOGO.PNG" << false << false;
    QTest::newRow("DS_Store file") << ".DS_Store" << false << false;
    // The same name as in the row before, with the opposite answer: this built-in rule applies to
    // folders only.
    QTest::newRow("DS_Store folder") << ".DS_Store" << true << true;
    QTest::newRow("eslintcache file") << ".eslintcache" << false << false;
    // The built-in rule is the bare name without a wildcard, so a folder with something in front
    // of it is kept.
    QTest::newRow("named egg-info folder") << "pkg.egg-info" << true << false;
    QTest::newRow("bare egg-info folder") << ".egg-info" << true << true;
    QTest::newRow("env file deep") << "sub/.env" << false << true;
    QTest::newRow("env variant") << "a/.env.local" << false << true;
    QTest::newRow("lock by extension") << "deps/x.lock" << false << true;
    QTest::newRow("own index folder at the root") << ".vorlex/index" << true << true;
    // The slash inside the pattern anchors it at the root, so the same two folders deeper down are
    // not covered.
    QTest::newRow("own index folder deeper") << "sub/.vorlex/index" << true << false;
    QTest::newRow("file inside node_modules") << "a/node_modules/p/i.js" << false << true;
    QTest::newRow("file named build") << "src/build" << false << false;
    QTest::newRow("plain source") << "src/main.cpp" << false << false;
}

void TestIgnore::defaults()
{
    QFETCH(QString, path);
    QFETCH(bool, isDir);
    QFETCH(bool, ignored);
    // An empty root names no workspace folder; the rows list what the built-in patterns are
    // expected to answer on their own.
    const IgnoreMatcher matcher = IgnoreMatcher::loadFromWorkspace(QString());
    QCOMPARE(matcher.ignores(path, isDir), ignored);
}

void TestIgnore::hierarchicalLoading()
{
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/tiers-XXXXXX"));
    const QString top = temp.path() + QStringLiteral("/top");
    const QString ws = top + QStringLiteral("/mid/ws");
    // The suffixes tell which file a rule came from. "*.both" is excluded in mid and re-included
    // in top, and "x.mid" is excluded in mid and re-included in ws, so the answers show whose rule
    // wins.
    QVERIFY(writeFile(top + QStringLiteral("/.vorlexignore"), "*.top\n!*.both\n"));
    QVERIFY(writeFile(top + QStringLiteral("/mid/.zazodurazizi"), "*.mid\n*.both\n"));
    QVERIFY(writeFile(top + QStringLiteral("/mid/.gitignore"), "*.never\n"));
    QVERIFY(writeFile(ws + QStringLiteral("/.gitignore"), "*.ws\n!x.mid\n"));
    // A repository: only there is a .gitignore read.
    QVERIFY(QDir().mkpath(ws + QStringLiteral("/.git")));

    IgnoreMatcher::LoadOptions options;
    options.extraPatterns = {QStringLiteral("*.extra")};
    // Loaded without the folders above, so only the rules in ws and the extra pattern count next
    // to the built-in ones; "x.mid" and "x.top" must be kept.
    const IgnoreMatcher flat = IgnoreMatcher::loadFromWorkspace(ws, options);
    options.hierarchical = true;
    const IgnoreMatcher tiers = IgnoreMatcher::loadFromWorkspace(ws, options);

    QVERIFY(flat.ignores(QStringLiteral("a.ws"), false));
    QVERIFY(flat.ignores(QStringLiteral("a.extra"), false));
    QVERIFY(!flat.ignores(QStringLiteral("x.mid"), false));
    QVERIFY(!flat.ignores(QStringLiteral("x.top"), false));
    // The rule from mid beats "!x.mid" in the workspace's own .gitignore.
    QVERIFY(tiers.ignores(QStringLiteral("x.mid"), false));
    QVERIFY(tiers.ignores(QStringLiteral("d/x.top"), false));
    // The farther folder wins over the nearer one: top's "!*.both" overrides mid's "*.both".
    QVERIFY(!tiers.ignores(QStringLiteral("x.both"), false));
    // The .gitignore in mid must have no effect, as the .git folder lies further down, in ws.
    QVERIFY(!tiers.ignores(QStringLiteral("x.never"), false));
    QVERIFY(tiers.ignores(QStringLiteral("a.ws"), false));
}

void TestIgnore::symlinkedIgnoreFilesCanBeSkipped()
{
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/linked-XXXXXX"));
    const QString ws = temp.path() + QStringLiteral("/ws");
    QVERIFY(writeFile(temp.path() + QStringLiteral("/shared-rules"), "*.linked\n"));
    QVERIFY(QDir().mkpath(ws));
    // The link's target lies outside the workspace. By default its rules apply; with
    // skipSymlinkedIgnoreFiles set the link is passed over and "a.linked" is kept.
    QVERIFY(QFile::link(temp.path() + QStringLiteral("/shared-rules"), ws + QStringLiteral("/.vorlexignore")));
    IgnoreMatcher::LoadOptions options;
    QVERIFY(IgnoreMatcher::loadFromWorkspace(ws, options).ignores(QStringLiteral("a.linked"), false));
    options.skipSymlinkedIgnoreFiles = true;
    QVERIFY(!IgnoreMatcher::loadFromWorkspace(ws, options).ignores(QStringLiteral("a.linked"), false));
}

void TestIgnore::backendReadsAreCapped()
{
    QByteArray text;
    // Each padding line is 50 bytes long, so the loop stops after 6144 lines at exactly 307200
    // bytes and the last rule starts there. The padding consists of comments, which add no rules
    // to the count below.
    while (text.size() < 300 * 1024)
        text += "# padding line to push the last rule past the cap\n";
    text += "*.late\n";
    MemoryFileBackend backend;
    QVERIFY(backend.write(QStringLiteral("/ws/.gitignore"), text, IFileBackend::WriteMode::Truncate).ok);
    // Makes /ws a repository, so that its .gitignore counts. Without it the late rule would be
    // missing for another reason than the cap.
    QVERIFY(backend.write(QStringLiteral("/ws/.git/HEAD"), "ref: refs/heads/main\n", IFileBackend::WriteMode::Truncate).ok);
    QVERIFY(backend.write(QStringLiteral("/ws/sub/.zozudivuvoruvazivudo"), "*.sub\n", IFileBackend::WriteMode::Truncate).ok);

    IgnoreMatcher viaBackend = IgnoreMatcher::loadFromWorkspace(&backend, QStringLiteral("/ws"), {});
    // Just the built-in patterns: nothing behind the cap became a rule.
    QCOMPARE(viaBackend.rules().size(), 82);
    QVERIFY(!viaBackend.ignores(QStringLiteral("a.late"), false));
    // Rules added after loading are bound to the folder given as the last argument, so "*.sub"
    // applies below sub and not at the root.
    viaBackend.ingestDirectory(&backend, QStringLiteral("/ws/sub"), QStringLiteral("sub"));
    QVERIFY(viaBackend.ignores(QStringLiteral("sub/x/a.sub"), false));
    QVERIFY(!viaBackend.ignores(QStringLiteral("a.sub"), false));

    // The same text read from the local disk applies to its last line. The bound for local files
    // is a larger one, tested in hugeLocalFilesAreReadInPart.
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/cap-XXXXXX"));
    QVERIFY(writeFile(temp.path() + QStringLiteral("/.gitignore"), text));
    QVERIFY(QDir().mkpath(temp.path() + QStringLiteral("/.git")));
    QVERIFY(IgnoreMatcher::loadFromWorkspace(temp.path()).ignores(QStringLiteral("a.late"), false));
}

void TestIgnore::copiesDoNotShareNewRules()
{
    IgnoreMatcher original;
    original.addPatterns({QStringLiteral("*.a"), QString(), QStringLiteral("# c")});
    // The empty entry and the comment leave no rule behind.
    QCOMPARE(original.rules().size(), 1);
    IgnoreMatcher copy = original;
    // Adding to the copy must not change the matcher it was copied from. "*.a" is added a second
    // time to show that a repeated rule changes no answer.
    copy.addFileText(QStringLiteral("*.b\n*.a\n"), QString());
    QVERIFY(copy.ignores(QStringLiteral("x.b"), false));
    QVERIFY(!original.ignores(QStringLiteral("x.b"), false));
    QCOMPARE(copy.ignores(QStringLiteral("x.a"), false), original.ignores(QStringLiteral("x.a"), false));
    QVERIFY(!IgnoreMatcher().ignores(QStringLiteral("anything"), false));
}

// Reading a pipe blocks until someone writes to it: ignore files are read
// only when they are regular files.
void TestIgnore::pipesAreNotRead()
{
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/pipe-XXXXXX"));
    const QString root = temp.path();
    // One line ends in CRLF and the other in LF. The carriage return must not stay in the rule, or
    // "*.a" would no longer match "x.a".
    QVERIFY(writeFile(root + QStringLiteral("/.vorlexignore"), "*.a\r\n*.b\n"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/sub")));
    QCOMPARE(::mkfifo(QFile::encodeName(root + QStringLiteral("/.gitignore")).constData(), 0600), 0);
    QCOMPARE(::mkfifo(QFile::encodeName(root + QStringLiteral("/sub/.gitignore")).constData(), 0600), 0);
    IgnoreMatcher matcher = IgnoreMatcher::loadFromWorkspace(root);
    matcher.ingestDirectory(root + QStringLiteral("/sub"), QStringLiteral("sub"));
    QVERIFY(matcher.ignores(QStringLiteral("x.a"), false));
    QVERIFY(matcher.ignores(QStringLiteral("x.b"), false));
    QVERIFY(!matcher.ignores(QStringLiteral("x.c"), false));
}

// Rules are made by joining random entries of ruleAtoms and names come from nameAtoms. The bases
// are folders the rules are said to come from; those such as "x*" and "[a]" check that a base is
// taken literally.
void TestIgnore::fastMatchingAgreesWithExpressions_data()
{
    QTest::addColumn<QStringList>("ruleAtoms");
    QTest::addColumn<QStringList>("nameAtoms");
    QTest::addColumn<QStringList>("bases");
    QTest::newRow("plain names and stars")
        << QStringList{"a", "b", ".", "*", "?", "/", "**", "**/", "ab"}
        << QStringList{"a", "b", "ab", "a.b", "ba", ".a", "b."} << QStringList{"", "a", "a/b"};
    // Line breaks are a place where the two ways could part: by default a dot in an expression
    // does not match one, and a dollar sign also matches before one at the very end.
    QTest::newRow("line breaks, wide characters and special characters")
        << QStringList{"a", "*", "?", "/", "**", "\u00e9", "\U0001D11E", "[", "+", "\\"}
        << QStringList{"a", "a\nb", "\n", "\u00e9", "\U0001D11E", "a\U0001D11E", "[a", "+", "a\\"}
        << QStringList{"", "a", "x*", "a?"};
    QTest::newRow("classes and escapes")
        << QStringList{"a", "*", "/", "**", "[a]", "[!a]", "[a-b]", "[]a]", "[[:alpha:]]", "\\*", "\\[", "\\",
                       "[", "]", "\\U0001D11E", "[\\U0001D11E]"}
        << QStringList{"a", "b", "]", "[", "*", "ab", "[a]", "\\U0001D11E", "a\\U0001D11E"}
        << QStringList{"", "a", "x*", "[a]"};
}

// Rules and paths drawn from small alphabets, so that most rules match some
// of the paths: the matcher's own matching answers as the expressions do.
void TestIgnore::fastMatchingAgreesWithExpressions()
{
    QFETCH(QStringList, ruleAtoms);
    QFETCH(QStringList, nameAtoms);
    QFETCH(QStringList, bases);
    // The last row spells the wide character as a backslash, a U and eight digits. This turns such
    // text into the character itself before any rule or name is drawn.
    const auto unescape = [](QStringList atoms) {
        for (QString &atom : atoms) {
            atom.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
            atom.replace(QStringLiteral("\\u00e9"), QStringLiteral("\u00e9"));
            atom.replace(QStringLiteral("\\U0001D11E"), QString::fromUcs4(U"\U0001D11E"));
            atom.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
        }
        return atoms;
    };
    ruleAtoms = unescape(ruleAtoms);
    nameAtoms = unescape(nameAtoms);
    // A fixed seed gives the same draws on each run, so a failure can be repeated.
    QRandomGenerator random(20);
    const auto pick = [&](const QStringList &atoms) { return atoms.at(random.bounded(int(atoms.size()))); };
    int compared = 0;
    int ignoredSeen = 0;
    for (int round = 0; round < 400; ++round) {
        IgnoreMatcher matcher;
        const int ruleCount = 1 + random.bounded(3);
        QStringList lines;
        // One to three rules of one to five pieces; about a quarter start with a bang and about a
        // quarter get a closing slash, so that rules overriding each other and folder-only rules
        // turn up often.
        for (int r = 0; r < ruleCount; ++r) {
            QString line = random.bounded(4) == 0 ? QStringLiteral("!") : QString();
            const int length = 1 + random.bounded(5);
            for (int i = 0; i < length; ++i)
                line += pick(ruleAtoms);
            if (random.bounded(4) == 0)
                line += QLatin1Char('/');
            lines.append(line);
            // Each line is added as a file of its own with its own base, so one matcher mixes
            // rules from several folders.
            matcher.addFileText(line, pick(bases));
        }
        for (int p = 0; p < 60; ++p) {
            QStringList segments;
            const int depth = 1 + random.bounded(4);
            // The first segment is, about half of the time, the first folder of some base.
            // Otherwise few paths would lie where rules with a base can reach them.
            for (int i = 0; i < depth; ++i)
                segments.append(i == 0 && random.bounded(2) == 0 ? pick(bases).section(QLatin1Char('/'), 0, 0)
                                                                 : pick(nameAtoms));
            // An empty base gives an empty segment. Left in, it would put a slash in front of the
            // path; when nothing else was drawn, the path is empty and stands for the root.
            segments.removeAll(QString());
            const QString path = segments.join(QLatin1Char('/'));
            for (const bool isDir : {false, true}) {
                const bool expected = matcher.ignoresByExpression(path, isDir);
                QVERIFY2(matcher.ignores(path, isDir) == expected,
                         qPrintable(QStringLiteral("rules %1, path %2, folder %3")
                                        .arg(lines.join(QLatin1String(" | ")), path)
                                        .arg(isDir)));
                ++compared;
                ignoredSeen += expected ? 1 : 0;
            }
        }
    }
    // The draw must exercise both answers.
    QVERIFY(ignoredSeen > compared / 20);
    // 400 rounds of 60 paths, each asked as file and as folder, make 48000 comparisons. A
    // twentieth is 2400, so more than 2400 and fewer than 45600 must be ignored; with nearly
    // uniform answers the two ways could agree by accident.
    QVERIFY(ignoredSeen < compared - compared / 20);
}

void TestIgnore::manyWildcardsOnLongPaths_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("path");
    const QString as(4000, QLatin1Char('a'));
    // Most rows pair a path that matches with one that fails only at its end. Failing is the
    // expensive case: five a's can be placed among 4000 in about 8.5 × 10^15 ways, and a search
    // that backtracks over them all would have to reject each one.
    QTest::newRow("double stars, no c at the end") << "**a**a**a**a**a**c" << QStringLiteral("c/") + as;
    QTest::newRow("double stars, c at the end") << "**a**a**a**a**a**c" << as + QStringLiteral("/c");
    QTest::newRow("stars, no c at the end") << "*a*a*a*a*a*c" << as;
    QTest::newRow("stars, c at the end") << "*a*a*a*a*a*c" << as + QLatin1Char('c');
    QTest::newRow("stars across folders") << "a*a*a*/*a*a*c" << as + QLatin1Char('/') + as + QLatin1Char('b');
    // Sixty folders of fifty a's and a last name that is not x: the wildcards inside names and
    // those across folders both have many places to stop.
    QTest::newRow("folders, deep") << "**/a*a*a*a*/**/x" << (as.left(50) + QLatin1Char('/')).repeated(60) + 'y';
}

// Each wildcard may stop at any of thousands of places: the matching must
// not try every combination of them (it would not end), and still answer as
// the expression does.
void TestIgnore::manyWildcardsOnLongPaths()
{
    QFETCH(QString, rule);
    QFETCH(QString, path);
    IgnoreMatcher matcher;
    matcher.addPattern(rule);
    // The negated folder-only twin of the rule makes the result depend on the kind as well: for a
    // folder it has the last word, for a file it does not apply.
    matcher.addPattern(QStringLiteral("!") + rule + QLatin1Char('/'));
    for (const bool isDir : {false, true})
        QCOMPARE(matcher.ignores(path, isDir), matcher.ignoresByExpression(path, isDir));
}

// Past its bound, a local ignore file is not read: rules there do not apply.
void TestIgnore::hugeLocalFilesAreReadInPart()
{
    QByteArray text = "*.early\n";
    const QByteArray padding = QByteArray(1023, '#') + '\n';
    // The padding lines are comments of 1024 bytes. The loop ends at 17825800 bytes, and only then
    // comes the last rule, while "*.early" stands at the very start. So the file must be cut off
    // at the bound, not rejected as a whole.
    while (text.size() < 17 * 1024 * 1024)
        text += padding;
    text += "*.late\n";
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/huge-XXXXXX"));
    QVERIFY(writeFile(temp.path() + QStringLiteral("/.gitignore"), text));
    QVERIFY(QDir().mkpath(temp.path() + QStringLiteral("/.git")));
    const IgnoreMatcher matcher = IgnoreMatcher::loadFromWorkspace(temp.path());
    QVERIFY(matcher.ignores(QStringLiteral("a.early"), false));
    QVERIFY(!matcher.ignores(QStringLiteral("a.late"), false));
}

void TestIgnore::nameBytesMatchedAsRgMatches_data()
{
    // Below a repository's root: "path=text" or an empty file's path, in bytes.
    QTest::addColumn<QList<QByteArray>>("tree");
    // git keeps the same files; where it does not, rg decides.
    QTest::addColumn<bool>("gitAgrees");
    // The rule in the file is \\x*, a literal backslash followed by x. It must match the name that
    // really consists of those characters and not the name whose first byte is 0xff, although that
    // byte could be written as \xff.
    QTest::newRow("backslash and x against byte 0xff")
        << QList<QByteArray>{".gitignore=\\\\x*\n", "\xff.txt", "\\xff.txt", "a.txt"} << true;
    QTest::newRow("the escape's hex digit against byte 0xff")
        << QList<QByteArray>{".gitignore=*f*\n", "\xff.txt", "f.txt", "a.txt"} << true;
    // "a?.txt" takes the single byte 0xff and the letter b, but keeps the accented name, whose
    // letter is two bytes long.
    QTest::newRow("question mark takes one byte, not a character")
        << QList<QByteArray>{".gitignore=a?.txt\n", "a\xff.txt", "a\xc3\xa9.txt", "ab.txt"} << true;
    // If an undecodable byte were replaced by a question mark, this rule would wrongly match the
    // first two names.
    QTest::newRow("literal question mark against byte 0xff")
        << QList<QByteArray>{".gitignore=\\?.txt\n", "\xff.txt", "\xfe.txt", "?.txt", "a.txt"} << true;
    QTest::newRow("class written in UTF-8 takes one byte of a name")
        << QList<QByteArray>{".gitignore=[\xc3\xa9].txt\n", "\xc3.txt", "\xa9.txt", "\xc3\xa9.txt", "e.txt"} << true;
    QTest::newRow("star across bytes of a folder not UTF-8")
        << QList<QByteArray>{".gitignore=d*/\n", "d\xff/f.txt", "e/f.txt"} << true;
    QTest::newRow("rules of a folder not UTF-8")
        << QList<QByteArray>{"d\xff/.gitignore=/f.txt\n", "d\xff/f.txt", "d\xff/g.txt", "f.txt"} << true;
    // rg drops the rules from the undecodable line on, so "a.txt" is ignored and "b.txt" is kept.
    // The last name is the replacement character in UTF-8, which a careless decoding of the bad
    // line would turn into a match.
    QTest::newRow(".gitignore ends at a line that is not UTF-8")
        << QList<QByteArray>{".gitignore=a.txt\n\xff.txt\nb.txt\n", "a.txt", "b.txt", "\xff.txt", "\xef\xbf\xbd.txt"}
        << false;
    // git does not read .ignore files, so its list differs from rg's here.
    QTest::newRow(".ignore ends at a line that is not UTF-8")
        << QList<QByteArray>{".ignore=a.txt\nb\xff\nb.txt\n", "a.txt", "b.txt", "b\xff"} << false;
}

// A name is matched by its bytes, held as decodedNameBytes holds them; the
// bytes of its escaped form match nothing. rg decides, git mostly agrees.
void TestIgnore::nameBytesMatchedAsRgMatches()
{
    QFETCH(QList<QByteArray>, tree);
    QFETCH(bool, gitAgrees);
    if (!m_haveGit || findRipgrepBinary().isEmpty())
        QSKIP("git or ripgrep is not installed");
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/ignore-XXXXXX"));
    const QString root = temp.path() + QStringLiteral("/repo");
    // Names that are not UTF-8 are beyond QDir's removal.
    const auto removeTree = qScopeGuard([&] { (void)runProgram(QStringLiteral("rm"), {QStringLiteral("-rf"), root}); });
    QCOMPARE(runProgram(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), root}).exitCode, 0);
    // Starts with the empty path, the root, so that the root's rules are added before those of any
    // folder.
    QList<QByteArray> folders{QByteArray()};
    QList<QByteArray> files;
    for (const QByteArray &entry : tree) {
        const qsizetype eq = entry.indexOf('=');
        const QByteArray path = eq < 0 ? entry : entry.left(eq);
        QVERIFY(writeFileBytes(root, path, eq < 0 ? QByteArray() : entry.mid(eq + 1)));
        const qsizetype slash = path.lastIndexOf('/');
        if (slash > 0 && !folders.contains(path.left(slash)))
            folders << path.left(slash);
        // rg leaves out names starting with a dot unless told otherwise, so the ignore files
        // themselves are not among the files to compare.
        if (!path.split('/').last().startsWith('.'))
            files << path;
    }
    // The files are judged in this order and the kept ones compared with rg's list as a whole, so
    // order matters and not only content.
    std::sort(files.begin(), files.end());
    // Keeps a user's rg configuration and ignore files above the repository out of the result.
    // Names are separated by NUL, the one byte besides the slash that a name cannot hold.
    const QList<QByteArray> byRg = filesListedBy(
        findRipgrepBinary(), {QStringLiteral("--files"), QStringLiteral("--no-config"), QStringLiteral("--no-ignore-parent"),
                              QStringLiteral("-0")},
        root, QByteArray());
    // Nothing was added to the index, so listing the untracked files minus the excluded ones gives
    // what git keeps.
    const QList<QByteArray> byGit = filesListedBy(
        QStringLiteral("git"), {QStringLiteral("ls-files"), QStringLiteral("-o"), QStringLiteral("--exclude-standard"),
                                QStringLiteral("-z")},
        root, QByteArray());
    // The rows where git differs are checked for differing, so a row marked wrongly does not pass
    // unnoticed.
    if (gitAgrees)
        QCOMPARE(byGit, byRg);
    else
        QVERIFY(byGit != byRg);

    IgnoreMatcher matcher;
    for (const QByteArray &folder : std::as_const(folders)) {
        // Folder and file names go through the same decoding, so a rule's base and the paths below
        // it stay comparable even for bytes that are not UTF-8.
        const QString relative = decodedNameBytes(folder);
        matcher.ingestDirectory(relative.isEmpty() ? root : root + QLatin1Char('/') + relative, relative);
    }
    QList<QByteArray> kept;
    for (const QByteArray &file : std::as_const(files)) {
        if (!matcher.ignores(decodedNameBytes(file), false))
            kept << file;
    }
    QCOMPARE(kept, byRg);
}

// The load column chooses the way the rules are read, and file the name of the ignore file that
// cannot be opened. The cases cover a folder ingested with and without a list of its files, a
// whole workspace, and a single file.
void TestIgnore::rulesUnreadForWantOfDescriptors_data()
{
    QTest::addColumn<QString>("load");
    QTest::addColumn<QString>("file");
    QTest::newRow("folder's .gitignore looked for") << "ingest" << ".gitignore";
    QTest::newRow("folder's .ignore listed") << "ingest listed" << ".ignore";
    QTest::newRow("workspace root's .rgignore") << "workspace" << ".rgignore";
    QTest::newRow("workspace root's .gitignore") << "workspace" << ".gitignore";
    QTest::newRow("one file added") << "add file" << ".ignore";
}

// An ignore file that cannot be opened for want of descriptors leaves its
// rules out: the matcher says so, which a search turns into an error rather
// than an answer listing what they drop.
void TestIgnore::rulesUnreadForWantOfDescriptors()
{
    QFETCH(QString, load);
    QFETCH(QString, file);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    const bool inFolder = load != QLatin1String("workspace");
    const QString folder = inFolder ? root + QStringLiteral("/sub") : root;
    // The .git folder makes a .gitignore count, so that its rules are missing for want of
    // descriptors and for no other reason.
    QVERIFY(QDir().mkpath(root + QStringLiteral("/.git")) && QDir().mkpath(folder));
    QFile rules(folder + QLatin1Char('/') + file);
    QVERIFY(rules.open(QIODevice::WriteOnly) && rules.write("drop.txt\n") > 0);
    // Closing writes out the text and gives the descriptor back before the rest are taken.
    rules.close();
    const QString dropped = inFolder ? QStringLiteral("sub/drop.txt") : QStringLiteral("drop.txt");
    // Builds a new matcher on each call, so that the starved load and the later one differ only in
    // the descriptors available.
    const auto loaded = [&] {
        IgnoreMatcher matcher;
        if (load == QLatin1String("ingest"))
            matcher.ingestDirectory(folder, QStringLiteral("sub"));
        else if (load == QLatin1String("ingest listed"))
            matcher.ingestDirectory(folder, QStringLiteral("sub"), {file});
        else if (load == QLatin1String("workspace"))
            matcher = IgnoreMatcher::loadFromWorkspace(root);
        else
            matcher.addFile(rules.fileName(), QStringLiteral("sub"));
        return matcher;
    };
    // Declared outside the block so that it outlives the taken descriptors. They are given back at
    // the closing brace, and the checks then run under normal conditions.
    IgnoreMatcher starved;
    {
        const TakenDescriptors taken;
        QVERIFY(taken.full());
        starved = loaded();
    }
    // EMFILE is the error for a process that has reached its own limit of open files.
    QCOMPARE(starved.resourceError(), EMFILE);
    QVERIFY(!starved.ignores(dropped, false));
    QCOMPARE(IgnoreMatcher::resourceErrorText(starved.resourceError()), QStringLiteral("too many open files"));
    // The same load with descriptors at hand reports no error and applies the rule, which shows
    // that the file itself was in order.
    const IgnoreMatcher read = loaded();
    QCOMPARE(read.resourceError(), 0);
    QVERIFY(read.ignores(dropped, false));
}

// The .moc file included below holds the code that moc generates for a Q_OBJECT class declared in
// a source file; it has to come after the class.
VORLEX_TEST_MAIN(TestIgnore)
#include "tst_ignore.moc"
