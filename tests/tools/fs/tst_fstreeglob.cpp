#include "core/search/workspacesearch.h"
#include "core/app/asyncwork.h"
#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"
#include "core/tools/fs/fsglobtool.h"
#include "core/tools/fs/fstreetool.h"
#include "core/tools/fs/fswriteatomictool.h"
#include "tests/support/namebytes.h"
#include "tests/support/takendescriptors.h"
#include "tests/support/testenv.h"
#include "tests/tools/fs/fstoolfixture.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Set only for a child run of this program, to the file the child writes its JSON answer to. A
// test that finds it set makes its one call, writes the answer and returns; a test that finds it
// empty is the parent and does the checking.
const char kChildOut[] = "VORLEX_GLOB_CHILD_OUT";
const char kChildRg[] = "VORLEX_GLOB_CHILD_RG";

// The .txt files real rg lists below `root` by its own rules, sorted; none
// where rg did not end.
std::optional<QStringList> txtFilesByRipgrep(const QString &root)
{
    // Running in root makes the listed paths relative to it, as the tool's answers are. The
    // --no-config option matters because RIPGREP_CONFIG_PATH is set for this whole program and the
    // child process inherits it.
    QProcess rg;
    rg.setWorkingDirectory(root);
    rg.start(findRipgrepBinary(), {QStringLiteral("--files"), QStringLiteral("--no-config")});
    // False after 30 seconds and also where rg could not be started. Returning nullopt keeps that
    // apart from an empty list, which is a proper answer for a tree whose .txt files are all
    // ignored.
    if (!rg.waitForFinished(30000))
        return std::nullopt;
    QStringList byRg;
    // Paths are split at line breaks, so this helper suits trees whose names hold none. Tests with
    // such names run rg themselves and ask for a zero byte after each path.
    for (const QByteArray &line : rg.readAllStandardOutput().split('\n')) {
        // A leading "./" is cut off so that "./n/keep.txt" compares equal to the tool's
        // "n/keep.txt".
        if (line.endsWith(".txt"))
            byRg << QString::fromUtf8(line.startsWith("./") ? line.mid(2) : line);
    }
    byRg.sort();
    return byRg;
}

// Names come in the order of the answer, so comparing the list also checks the tree's order. A
// node without "children", or the empty object childNamed gives for an unknown name, yields an
// empty list.
QStringList childNames(const QJsonObject &node)
{
    QStringList names;
    for (const QJsonValue &child : node.value(QStringLiteral("children")).toArray())
        names << child.toObject().value(QStringLiteral("name")).toString();
    return names;
}

// An unknown name gives an empty object rather than a failure. Lookups can therefore be chained:
// with depth 0 there is no "a", and childNames(childNamed(tree, "a")) is simply empty, which is
// what that row expects.
QJsonObject childNamed(const QJsonObject &node, const QString &name)
{
    for (const QJsonValue &child : node.value(QStringLiteral("children")).toArray()) {
        if (child.toObject().value(QStringLiteral("name")).toString() == name)
            return child.toObject();
    }
    return {};
}

// The .txt files among `files` that git keeps: each asked of the innermost
// of `repositories` that holds it, through its own `git status --ignored`.
QStringList keptByGit(const QString &root, const QStringList &repositories, const QStringList &files)
{
    // Takes the entries in the form the data rows use and answers in sorted order, so the result
    // can be compared directly with a row's expected list.
    QStringList kept;
    for (const QString &entry : files) {
        // An entry may carry the file's text after "=": "n/.gitignore=drop*" becomes
        // "n/.gitignore", which the next check passes over since it is no .txt file. Link entries
        // are passed over by the same check.
        const QString file = entry.section(QLatin1Char('='), 0, 0);
        if (!file.endsWith(QLatin1String(".txt")))
            continue;
        QString owner;
        // Picks the longest repository path that is a folder prefix of the file. The added slash
        // keeps "in" from claiming "inner/x.txt", and ">=" lets the root, written as an empty
        // string, match while owner is still empty. With repositories "" and "in", "in/drop.txt"
        // goes to "in" and "drop.txt" to the root.
        for (const QString &repository : repositories) {
            if ((repository.isEmpty() || file.startsWith(repository + QLatin1Char('/'))) && repository.size() >= owner.size())
                owner = repository;
        }
        // The pathspec has to be relative to the folder git runs in. For owner "in",
        // "in/sub/drop.txt" loses its first three characters, the name and the slash, and becomes
        // "sub/drop.txt".
        const QString inside = owner.isEmpty() ? file : file.mid(owner.size() + 1);
        QProcess git;
        git.setWorkingDirectory(owner.isEmpty() ? root : root + QLatin1Char('/') + owner);
        // Literal: a pathspec would read a backslash in a name as an escape.
        git.start(QStringLiteral("git"), {QStringLiteral("status"), QStringLiteral("--porcelain"),
                                          QStringLiteral("--ignored"), QStringLiteral("-uall"), QStringLiteral("--"),
                                          QStringLiteral(":(literal)") + inside});
        // This text equals no row's expected list, so a git that hangs or does not start fails the
        // comparison and shows the cause, instead of looking like a repository that keeps nothing.
        if (!git.waitForFinished(30000))
            return {QStringLiteral("git did not answer")};
        const QString out = QString::fromUtf8(git.readAllStandardOutput());
        if (out.startsWith(QLatin1String("?? ")))
            kept << file;
    }
    kept.sort();
    return kept;
}

// Keeps the order of the answer. Tests about order compare this list as it is; tests about the set
// of files use sortedPaths.
QStringList answerPaths(const QJsonObject &data)
{
    QStringList paths;
    for (const QJsonValue &match : data.value(QStringLiteral("matches")).toArray())
        paths << match.toObject().value(QStringLiteral("path")).toString();
    return paths;
}

// For comparisons where the order is not the subject. Expected lists compared with it must be
// written in QString's own sort order, where "B.CPP" comes before "a.cpp".
QStringList sortedPaths(const QJsonObject &data)
{
    QStringList paths = answerPaths(data);
    paths.sort();
    return paths;
}

// One fs.glob call answered by the ripgrep engine and by the walk, which
// asking for folders too sends it through; each answer's paths in its order.
struct EngineAnswers {
    ToolResult listed;
    ToolResult walked;
    // These two keep the order in which the tool answered, so comparing them checks order as well
    // as content. A test that cares only about the set sorts a copy.
    QStringList listedPaths;
    QStringList walkedPaths;
};

// Fails the test unless both answer ok. `run` calls the tool; through the
// registry by default.
void globByBothEngines(const QJsonObject &args, EngineAnswers &answers,
                       const std::function<ToolResult(const QJsonObject &)> &run = {})
{
    // An std::function left empty converts to false, so the default argument selects the call
    // through the registry.
    const auto glob = [&](const QJsonObject &callArgs) {
        return run ? run(callArgs) : call(QStringLiteral("fs.glob"), callArgs);
    };
    answers.listed = glob(args);
    // A failing check leaves only this helper, not the test that called it. Callers therefore ask
    // QTest::currentTestFailed() right after the call and return, or they would go on with answers
    // that were not filled in.
    QVERIFY2(answers.listed.ok, qPrintable(answers.listed.errorMessage));
    QJsonObject walkArgs = args;
    walkArgs.insert(QStringLiteral("include_directories"), true);
    answers.walked = glob(walkArgs);
    QVERIFY2(answers.walked.ok, qPrintable(answers.walked.errorMessage));
    answers.listedPaths = answerPaths(answers.listed.data);
    answers.walkedPaths = answerPaths(answers.walked.data);
}

}

// Qt Test runs init() before and cleanup() after each data row, so a row depends on no files left
// by an earlier one. QObject has to stay the first base for moc. The fixture is inherited
// privately: its helpers and paths, such as ws(), call(), m_root and m_base, serve the test
// methods alone.
class TestFsTreeGlob : public QObject, private FsToolFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void catalogue();
    void treeDepth_data();
    void treeDepth();
    void treeEntryLimitIsGlobal_data();
    void treeEntryLimitIsGlobal();
    void treeOrderHiddenAndFlags();
    void treeLinks();
    void treeFailures_data();
    void treeFailures();
    void globSameWithAndWithoutRipgrep_data();
    void globSameWithAndWithoutRipgrep();
    void ripgrepEngineAnswers_data();
    void ripgrepEngineAnswers();
    void globDirectoriesAndFailures();
    void globStagedWrites();
    void globFailsWhenRulesCannotBeRead_data();
    void globFailsWhenRulesCannotBeRead();
    void starvedGlobFailsOrAnswersRight_data();
    void starvedGlobFailsOrAnswersRight();
    void globLeavesNothingBehind_data();
    void globLeavesNothingBehind();
    void walkKeepsDepthFirstOrder_data();
    void walkKeepsDepthFirstOrder();
    void ripgrepListsInTheWalksOrder();
    void ripgrepOutputOverManyBlocks_data();
    void ignoreFilesReadAlikeByBothEngines_data();
    void ignoreFilesReadAlikeByBothEngines();
    void ignoreFilesMadeBetweenCallsRead_data();
    void ignoreFilesMadeBetweenCallsRead();
    void ignoreFilesReadAfterFolderMovedWhileProbed_data();
    void ignoreFilesReadAfterFolderMovedWhileProbed();
    void ripgrepOutputOverManyBlocks();
    void lineBreakFoldersListedByBothEngines_data();
    void lineBreakFoldersListedByBothEngines();
    void randomRulesListedAsGitAndRgList_data();
    void randomRulesListedAsGitAndRgList();
    void globalExcludesAnchoredAtTheRepository();
    void walkPassesAPipeNamedLikeAnIgnoreFile();
    void awkwardTreesListedAsRgLists_data();
    void awkwardTreesListedAsRgLists();
    void awkwardNamesAndRootsListedAlikeByBothEngines_data();
    void awkwardNamesAndRootsListedAlikeByBothEngines();
    void namesNotUtf8JudgedByTheirBytes_data();
    void namesNotUtf8JudgedByTheirBytes();
    void patternTakesBytesOfNamesNotUtf8_data();
    void patternTakesBytesOfNamesNotUtf8();
    void walkDoesNotFollowAParentSwappedForALink_data();
    void walkDoesNotFollowAParentSwappedForALink();
    void writeAtomic_data();
    void writeAtomic();
    void writeAtomicRefusals();
    void writeAtomicFailureKeepsOldFile();
    void abortBeforeWork_data();
    void abortBeforeWork();
    void ripgrepAnswersAsTheWalkAroundItsCap_data();
    void ripgrepAnswersAsTheWalkAroundItsCap();
    void ripgrepCallsAnswerAndLetGoWithTheWorkPoolBusy_data();
    void ripgrepCallsAnswerAndLetGoWithTheWorkPoolBusy();
    void ripgrepCutAtItsCapOnceTheLastFolderIsRead();

private:
    void buildGlobTree();
    // Two ignore files, each leaving out one file beside one kept.
    void buildRulesTree();
    // Folders of matches whose paths sort otherwise by bytes than in the walk.
    void buildNamesThatSortApart(int folders, int perFolder);
    // Reports failure by its return value, since it can run on one of the glob's reader threads.
    // The caller on the test's own thread turns false into a failed check.
    [[nodiscard]] bool changeTree(const QString &entry, const QHash<QString, timespec> &times) const;
    // Shared by two tests. The one that changes the tree only between calls passes an empty
    // `probed` and an empty `whileProbed`, and then the hook has nothing to change.
    void globAfterChanges(const QStringList &files, const QString &probed, const QStringList &whileProbed,
                          const QStringList &changes, const QStringList &expected);
};

void TestFsTreeGlob::buildRulesTree()
{
    writeFile(ws(".ignore"), "top-drop.txt\n");
    writeFile(ws("top-drop.txt"));
    writeFile(ws("top-keep.txt"));
    writeFile(ws("sub/.ignore"), "drop.txt\n");
    writeFile(ws("sub/drop.txt"));
    writeFile(ws("sub/keep.txt"));
}

void TestFsTreeGlob::initTestCase()
{
    grantPermissions({"fs.read", "fs.write"});
}

void TestFsTreeGlob::init()
{
    openWorkspace();
}

void TestFsTreeGlob::cleanup()
{
    closeWorkspace();
    // The home folder outlives a single row, unlike the workspace. A .gitconfig left here would
    // make git and the engines apply one row's core.excludesFile to the rows after it. Most rows
    // write neither file, so a remove that finds nothing is ignored.
    QFile::remove(TestEnv::home() + QStringLiteral("/ripgreprc"));
    QFile::remove(TestEnv::home() + QStringLiteral("/.gitconfig"));
}

void TestFsTreeGlob::catalogue()
{
    for (const char *name : {"fs.tree", "fs.glob", "fs.write_atomic"})
        QVERIFY2(app()->toolRegistry()->contains(QString::fromLatin1(name)), name);
    const ToolDefinition d = app()->toolRegistry()->definition(QStringLiteral("fs.write_atomic"));
    // Compares the whole array, so an added, dropped or reordered required argument fails here.
    // The "contents" argument that writeAtomic also sends is not among the required ones.
    QCOMPARE(d.inputSchema.value(QStringLiteral("required")).toArray(),
             (QJsonArray{QStringLiteral("path"), QStringLiteral("content")}));
    QVERIFY(d.supportsCancellation);
    QCOMPARE(app()->toolRegistry()->definition(QStringLiteral("fs.tree")).defaultTimeoutMs, 20000);
}

// root: dirs "a" (a/deep/x.txt, a/y.txt) and "b" (b/z.txt), file "top.txt".
void TestFsTreeGlob::treeDepth_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<QStringList>("rootChildren");
    QTest::addColumn<QStringList>("aChildren");
    QTest::addColumn<QStringList>("bChildren");
    QTest::addColumn<int>("entries");
    QTest::addColumn<bool>("truncated");

    // The root's own entries are not counted as shown, so entries is 0, yet the answer is marked
    // truncated because the root does hold something.
    QTest::newRow("depth 0 shows the root alone") << 0 << QStringList() << QStringList() << QStringList() << 0 << true;
    QTest::newRow("depth cut in the first branch keeps the root's other entries")
        << 1 << QStringList{"a", "b", "top.txt"} << QStringList() << QStringList() << 3 << true;
    // Depth 2 shows a, b, top.txt, a/deep, a/y.txt and b/z.txt, six entries. The seventh,
    // a/deep/x.txt, lies one level further down, so the answer is still marked truncated; the last
    // row reaches it and is not.
    QTest::newRow("depth cut below a still lists b")
        << 2 << QStringList{"a", "b", "top.txt"} << QStringList{"deep", "y.txt"} << QStringList{"z.txt"} << 6 << true;
    QTest::newRow("deep enough") << 8 << QStringList{"a", "b", "top.txt"} << QStringList{"deep", "y.txt"}
                                 << QStringList{"z.txt"} << 7 << false;
}

void TestFsTreeGlob::treeDepth()
{
    QFETCH(int, depth);
    QFETCH(QStringList, rootChildren);
    QFETCH(QStringList, aChildren);
    QFETCH(QStringList, bChildren);
    QFETCH(int, entries);
    QFETCH(bool, truncated);
    writeFile(ws("a/deep/x.txt"));
    writeFile(ws("a/y.txt"));
    writeFile(ws("b/z.txt"));
    writeFile(ws("top.txt"));

    const ToolResult r = call(QStringLiteral("fs.tree"), {{QStringLiteral("max_depth"), depth}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonObject tree = r.data.value(QStringLiteral("tree")).toObject();
    QCOMPARE(childNames(tree), rootChildren);
    QCOMPARE(childNames(childNamed(tree, QStringLiteral("a"))), aChildren);
    QCOMPARE(childNames(childNamed(tree, QStringLiteral("b"))), bChildren);
    QCOMPARE(r.data.value(QStringLiteral("entry_count")).toInt(), entries);
    QCOMPARE(r.data.value(QStringLiteral("truncated")).toBool(), truncated);
    // The flag is given twice, in the data and in the metadata, and the two must agree. The reason
    // is present only in a cut answer, which is why its mere presence is compared with the flag.
    QCOMPARE(r.metadata.truncated, truncated);
    QCOMPARE(r.data.contains(QStringLiteral("truncated_reason")), truncated);
    if (truncated)
        QCOMPARE(r.data.value(QStringLiteral("truncated_reason")).toString(), QStringLiteral("max_depth"));
    QCOMPARE(tree.value(QStringLiteral("path")).toString(), QString());
    // Below depth 2 y.txt is not in the tree, the lookup ends in an empty object and its path is
    // an empty string. From depth 2 on the path is relative to the workspace, not to the folder
    // that holds it.
    QCOMPARE(childNamed(childNamed(tree, QStringLiteral("a")), QStringLiteral("y.txt")).value(QStringLiteral("path")).toString(),
             depth >= 2 ? QStringLiteral("a/y.txt") : QString());
}

void TestFsTreeGlob::treeEntryLimitIsGlobal_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<QStringList>("rootChildren");
    QTest::addColumn<int>("entries");
    QTest::addColumn<QString>("reason");

    // The count runs depth first through the whole tree. With a limit of 2 it is used up by a and
    // a/deep, so b does not appear at the root; a count that went level by level would have shown
    // a and b.
    QTest::newRow("limit inside the first branch ends the whole walk")
        << 2 << QStringList{"a"} << 2 << QStringLiteral("max_entries");
    // The tree has exactly seven entries, so a limit of 7 is reached but leaves nothing out and
    // gives no reason. With 6 the walk has shown a, a/deep, a/deep/x.txt, a/y.txt, b and b/z.txt,
    // and top.txt is the entry left off.
    QTest::newRow("limit reached at the root's last entry") << 7 << QStringList{"a", "b", "top.txt"} << 7 << QString();
    QTest::newRow("limit reached one entry early")
        << 6 << QStringList{"a", "b"} << 6 << QStringLiteral("max_entries");
}

void TestFsTreeGlob::treeEntryLimitIsGlobal()
{
    QFETCH(int, limit);
    QFETCH(QStringList, rootChildren);
    QFETCH(int, entries);
    QFETCH(QString, reason);
    writeFile(ws("a/deep/x.txt"));
    writeFile(ws("a/y.txt"));
    writeFile(ws("b/z.txt"));
    writeFile(ws("top.txt"));

    const ToolResult r = call(QStringLiteral("fs.tree"), {{QStringLiteral("max_entries"), limit}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(childNames(r.data.value(QStringLiteral("tree")).toObject()), rootChildren);
    QCOMPARE(r.data.value(QStringLiteral("entry_count")).toInt(), entries);
    // An empty reason in the row stands for an answer that was not cut, so the one column gives
    // both the expected flag and the expected text.
    QCOMPARE(r.data.value(QStringLiteral("truncated")).toBool(), !reason.isEmpty());
    QCOMPARE(r.data.value(QStringLiteral("truncated_reason")).toString(), reason);
}

void TestFsTreeGlob::treeOrderHiddenAndFlags()
{
    writeFile(ws("a.txt"));
    writeFile(ws("B.txt"));
    writeFile(ws("c/in.txt"));
    writeFile(ws("Z/in.txt"));
    writeFile(ws(".hidden.txt"));
    writeFile(ws(".git/config"));
    writeFile(ws("only-hidden/.x"));

    ToolResult r = call(QStringLiteral("fs.tree"), {{QStringLiteral("max_depth"), 1}});
    QVERIFY(r.ok);
    // Folders first, each group in case-sensitive name order; hidden entries
    // neither shown nor counted, and a folder holding only them cuts nothing.
    QCOMPARE(childNames(r.data.value(QStringLiteral("tree")).toObject()),
             (QStringList{"Z", "c", "only-hidden", "B.txt", "a.txt"}));
    QCOMPARE(r.data.value(QStringLiteral("entry_count")).toInt(), 5);

    // Without folders only the root's own files are left; c/in.txt and Z/in.txt are not lifted up
    // to the root. Leaving folders out on request is also no truncation.
    r = call(QStringLiteral("fs.tree"), {{QStringLiteral("include_directories"), false}});
    QCOMPARE(childNames(r.data.value(QStringLiteral("tree")).toObject()), (QStringList{"B.txt", "a.txt"}));
    QCOMPARE(r.data.value(QStringLiteral("truncated")).toBool(), false);
    // Folders are still entered, but c then has no children because its only entry is a file.
    r = call(QStringLiteral("fs.tree"), {{QStringLiteral("include_files"), false}});
    const QJsonObject tree = r.data.value(QStringLiteral("tree")).toObject();
    QCOMPARE(childNames(tree), (QStringList{"Z", "c", "only-hidden"}));
    QCOMPARE(childNames(childNamed(tree, QStringLiteral("c"))), QStringList());
}

void TestFsTreeGlob::treeLinks()
{
    writeFile(m_base + QStringLiteral("/outside/secret.txt"));
    writeFile(ws("src/main.cpp"));
    // One link to a folder outside, one to a file outside and one to a folder inside the
    // workspace. The first two must say that they leave the workspace; the third must not, though
    // it too is shown without its content.
    QVERIFY(QFile::link(m_base + QStringLiteral("/outside"), ws("out-dir")));
    QVERIFY(QFile::link(m_base + QStringLiteral("/outside/secret.txt"), ws("out-file")));
    QVERIFY(QFile::link(ws("src"), ws("in-dir")));

    ToolResult r = call(QStringLiteral("fs.tree"), {});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonObject tree = r.data.value(QStringLiteral("tree")).toObject();
    // A link that leads out is still shown by name, but carries no children and no size, since
    // either would tell something about the target.
    for (const char *name : {"out-dir", "out-file"}) {
        const QJsonObject node = childNamed(tree, QString::fromLatin1(name));
        QVERIFY2(node.value(QStringLiteral("escaped_workspace")).toBool(), name);
        QCOMPARE(node.value(QStringLiteral("children")).toArray(), QJsonArray());
        QVERIFY(!node.contains(QStringLiteral("size")));
    }
    // A link to a folder inside is not marked as escaped, but is not entered either. The files of
    // src thus appear once, under src, and a link pointing back up the tree could not make the
    // walk go round.
    const QJsonObject inDir = childNamed(tree, QStringLiteral("in-dir"));
    QCOMPARE(inDir.value(QStringLiteral("escaped_workspace")).toBool(), false);
    QCOMPARE(inDir.value(QStringLiteral("children")).toArray(), QJsonArray());
    QCOMPARE(childNames(childNamed(tree, QStringLiteral("src"))), QStringList{"main.cpp"});
    // Searches the whole tree as text, so the name of the outside file must not turn up in any
    // field of any node, not merely not as a child.
    QVERIFY(!QJsonDocument(tree).toJson().contains("secret.txt"));
    // Leaving a link unentered is the rule for links, not a cut, so the answer counts as complete.
    QCOMPARE(r.data.value(QStringLiteral("truncated")).toBool(), false);
}

void TestFsTreeGlob::treeFailures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");

    // A path that is a file answers 404, while paths that leave the workspace answer 400. The file
    // out/sub/s.txt does exist behind the link, so that row cannot fail merely because there is
    // nothing to find.
    QTest::newRow("file is no directory") << QStringLiteral("f.txt") << 404 << QStringLiteral("not_a_directory");
    QTest::newRow("link leading out") << QStringLiteral("out") << 400 << QStringLiteral("path_outside_workspace");
    QTest::newRow("through a link leading out") << QStringLiteral("out/sub") << 400 << QStringLiteral("path_outside_workspace");
    QTest::newRow("parent of the root") << QStringLiteral("..") << 400 << QStringLiteral("path_outside_workspace");
    // The folder is registered as an extra folder and fs.glob does search it, but fs.tree covers
    // the workspace root alone and refuses its name.
    QTest::newRow("extra folder") << QStringLiteral("@extra/extra") << 400 << QStringLiteral("path_outside_workspace");
}

void TestFsTreeGlob::treeFailures()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, code);
    writeFile(ws("f.txt"));
    writeFile(m_base + QStringLiteral("/outside/sub/s.txt"));
    QVERIFY(QFile::link(m_base + QStringLiteral("/outside"), ws("out")));
    writeFile(m_base + QStringLiteral("/extra/e.txt"));
    QVERIFY(app()->workspaceService()->addExtraFolder(m_base + QStringLiteral("/extra")));
    const ToolResult r = call(QStringLiteral("fs.tree"), {{QStringLiteral("path"), path}});
    QVERIFY(!r.ok);
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
}

// One tree for both glob engines: ignore files at two levels, skip-named and
// hidden folders, links in and out, names that look like options or glob syntax.
void TestFsTreeGlob::buildGlobTree()
{
    // A backslash before "[" names the folder "top[1]"; "[1]" alone is a class, as git reads it.
    writeFile(ws(".gitignore"), "*.log\n!keep.log\ntopout/\ntopkeep/\ntop\\[1]/\n");
    writeFile(ws("a.cpp"));
    writeFile(ws("B.CPP"));
    writeFile(ws("-n.cpp"));
    writeFile(ws("--files.cpp"));
    writeFile(ws("[ab].txt"));
    writeFile(ws("a.txt"));
    writeFile(ws("!bang.txt"));
    writeFile(ws(".hidden.cpp"));
    writeFile(ws(".secret/x.cpp"));
    writeFile(ws("src/main.cpp"));
    writeFile(ws("src/util/helper.cpp"));
    writeFile(ws("src/util/helper.h"));
    // A second ignore file below the root's. It drops src/gen, while src/skip.log and src/keep.log
    // are decided by the root's "*.log" and "!keep.log".
    writeFile(ws("src/.gitignore"), "gen/\n");
    writeFile(ws("src/gen/out.cpp"));
    writeFile(ws("src/skip.log"));
    writeFile(ws("src/keep.log"));
    // Three folders with names that are treated apart: node_modules stays out even as the search
    // path, coverage is left out of a wide search but listed when it is the search path, and Build
    // with a capital letter is searched like any other.
    writeFile(ws("node_modules/dep/index.cpp"));
    writeFile(ws("Build/obj.cpp"));
    writeFile(ws("coverage/lcov.cpp"));
    writeFile(ws("docs/.vorlexignore"), "draft*\n");
    writeFile(ws("docs/draft1.md"));
    writeFile(ws("docs/final.md"));
    writeFile(m_base + QStringLiteral("/outside/leak.cpp"));
    QVERIFY(QFile::link(m_base + QStringLiteral("/outside"), ws("outlink")));
    QVERIFY(QFile::link(m_base + QStringLiteral("/outside/leak.cpp"), ws("filelink.cpp")));
    QVERIFY(QFile::link(ws("src"), ws("inlink")));
    // Rules ripgrep would read otherwise than the walk: negations, also across
    // ignore-file kinds, nested files, ignore files only ripgrep knows and a
    // user's global git excludes and ripgrep config. Folders, since a file the
    // pattern names is listed by ripgrep whatever its ignore files say.
    // Ignored top-level folders, one taken back by another kind of ignore file.
    writeFile(ws(".vorlexignore"), "!topkeep/\n");
    writeFile(ws("topout/a.rs"));
    writeFile(ws("topkeep/a.rs"));
    writeFile(ws("top[1]/a.rs"));
    // Later and deeper rules win. Here "*.rs" drops drop.rs and "!keep*.rs" takes keep1.rs back.
    // In rules/deep "!drop2.rs" takes drop2.rs back, but "sub/" still drops deep/sub. In
    // rules/mixed the other kind of ignore file takes both out/ and keep2.rs back, while rules/out
    // stays dropped by "out/".
    writeFile(ws("rules/.gitignore"), "*.rs\n!keep*.rs\nout/\n");
    writeFile(ws("rules/drop.rs"));
    writeFile(ws("rules/keep1.rs"));
    writeFile(ws("rules/out/a.rs"));
    writeFile(ws("rules/deep/.gitignore"), "!drop2.rs\nsub/\n");
    writeFile(ws("rules/deep/drop2.rs"));
    writeFile(ws("rules/deep/sub/x.rs"));
    writeFile(ws("rules/mixed/.vorlexignore"), "!out/\n!keep*\n");
    writeFile(ws("rules/mixed/out/keep2.rs"));
    writeFile(ws("plain/.ignore"), "dotdir/\n");
    writeFile(ws("plain/.rgignore"), "rgdir/\n");
    writeFile(ws("plain/dotdir/a.rs"));
    writeFile(ws("plain/rgdir/a.rs"));
    // Writing this file also makes the .git folder, which marks the workspace as a repository.
    // Without one the .gitignore files above would have no effect.
    writeFile(ws(".git/info/exclude"), "exdir/\n");
    writeFile(ws("plain/exdir/a.rs"));
    const QString home = TestEnv::home();
    // git reads this from the home folder, so globaldir is left out through the file named here.
    // Naming a file also replaces the default excludes file, which is why xdgdir stays in the
    // answer.
    writeFile(home + QStringLiteral("/.gitconfig"),
              "[core]\n\texcludesFile = " + QFile::encodeName(home) + "/global-excludes\n");
    writeFile(home + QStringLiteral("/global-excludes"), "globaldir/\n");
    writeFile(qEnvironmentVariable("XDG_CONFIG_HOME", home + QStringLiteral("/.config")) + QStringLiteral("/git/ignore"),
              "xdgdir/\n");
    // RIPGREP_CONFIG_PATH names this file for the whole program. If an engine let rg read it,
    // plain/confdir would vanish from the answer, and the rows expect it there.
    writeFile(home + QStringLiteral("/ripgreprc"), "--glob=!confdir/\n");
    writeFile(ws("plain/globaldir/a.rs"));
    writeFile(ws("plain/xdgdir/a.rs"));
    writeFile(ws("plain/confdir/a.rs"));
    writeFile(ws("plain/.hidden.rs"));
    writeFile(ws("plain/.hid/x.rs"));
    writeFile(ws("plain/Node_Modules/x.rs"));
    writeFile(ws("plain/BUILD/y.rs"));
    writeFile(ws("plain/new\nline.rs"));
    writeFile(ws("plain/tab\tand\x01control.rs"));
    writeFile(ws(QStringLiteral("memo/note") + QString::fromUtf8("\xF0\x9F\x93\x9D") + QStringLiteral(".md")));
    writeFile(ws(QStringLiteral("memo/caf") + QChar(0xE9) + QStringLiteral(".md")));
    writeFile(m_base + QStringLiteral("/outside/leak.rs"));
    QVERIFY(QFile::link(m_base + QStringLiteral("/outside"), ws("plain/outlink")));
    writeFile(m_base + QStringLiteral("/extra/lib.cpp"));
    writeFile(m_base + QStringLiteral("/extra/deep/er/lib.hx"));
    writeFile(m_base + QStringLiteral("/extra/deep/er/skip.hx"));
    // An anchored rule in a folder below the extra root. It drops deep/er/skip.hx only if the rule
    // is read relative to deep, the folder of its own file, and not to the extra root or the
    // workspace.
    writeFile(m_base + QStringLiteral("/extra/deep/.ignore"), "/er/skip.hx\n");
    QString error;
    QVERIFY2(app()->workspaceService()->addExtraFolder(m_base + QStringLiteral("/extra"), &error), qPrintable(error));
}

void TestFsTreeGlob::globSameWithAndWithoutRipgrep_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("path");
    // Zero means that no max_results is sent and the tool's own default applies.
    QTest::addColumn<int>("maxResults");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("truncated");

    // "Build" is not "build": it is searched, as ripgrep searches it.
    const QStringList allCpp{"--files.cpp", "-n.cpp", "@extra/extra/lib.cpp", "B.CPP", "Build/obj.cpp", "a.cpp",
                             "src/main.cpp", "src/util/helper.cpp"};
    QTest::newRow("every cpp below every root") << "**/*.cpp" << "" << 0 << allCpp << false;
    QTest::newRow("first level only, letter case folded")
        << "*.cpp" << "." << 0 << QStringList{"--files.cpp", "-n.cpp", "@extra/extra/lib.cpp", "B.CPP", "a.cpp"} << false;
    QTest::newRow("upper-case pattern") << "*.CPP" << "." << 0
                                        << QStringList{"--files.cpp", "-n.cpp", "@extra/extra/lib.cpp", "B.CPP", "a.cpp"}
                                        << false;
    // A pattern without a slash looks at the first level of the search path, so "*.cpp" below src
    // finds src/main.cpp and leaves out src/util/helper.cpp. Answered paths still start at the
    // workspace root, not at the search path.
    QTest::newRow("search path below the root") << "*.cpp" << "src" << 0 << QStringList{"src/main.cpp"} << false;
    QTest::newRow("folder pattern below a search path") << "util/*.h" << "src" << 0 << QStringList{"src/util/helper.h"}
                                                        << false;
    // Being named as the search path does not lift the default ignore rules. The rows that follow
    // show the contrast: a skip-named, a hidden and a .gitignore-dropped folder are searched when
    // asked for by name.
    QTest::newRow("search path in a folder the default rules ignore") << "**/*.cpp" << "node_modules" << 0
                                                     << QStringList() << false;
    QTest::newRow("search path in a skip-named folder") << "*" << "coverage" << 0 << QStringList{"coverage/lcov.cpp"}
                                                        << false;
    QTest::newRow("search path in a hidden folder") << "*" << ".secret" << 0 << QStringList{".secret/x.cpp"} << false;
    QTest::newRow("search path in an ignored folder") << "*" << "src/gen" << 0 << QStringList{"src/gen/out.cpp"}
                                                      << false;
    QTest::newRow("folder in the pattern") << "src/**/*.h" << "" << 0 << QStringList{"src/util/helper.h"} << false;
    QTest::newRow("backslash separator") << "src\\*.cpp" << "" << 0 << QStringList{"src/main.cpp"} << false;
    // "[ab].txt" is a class and finds a.txt, not the file really called "[ab].txt". That name
    // needs its opening bracket in a class of its own, "[[]ab].txt", as the next row has it.
    QTest::newRow("brackets a class") << "[ab].txt" << "" << 0 << QStringList{"a.txt"} << false;
    QTest::newRow("bracket as a class of its own") << "[[]ab].txt" << "" << 0 << QStringList{"[ab].txt"} << false;
    QTest::newRow("alternatives at any depth") << "**/*.{h,cpp}" << "" << 0
                                               << QStringList(allCpp) + QStringList{"src/util/helper.h"} << false;
    QTest::newRow("class, letter case folded") << "[ab]*.cpp" << "." << 0 << QStringList{"B.CPP", "a.cpp"} << false;
    QTest::newRow("negated range, letter case folded")
        << "[!a-c]*.cpp" << "." << 0 << QStringList{"--files.cpp", "-n.cpp", "@extra/extra/lib.cpp"} << false;
    QTest::newRow("leading bang is literal") << "!bang.txt" << "" << 0 << QStringList{"!bang.txt"} << false;
    QTest::newRow("pattern that looks like an option") << "--files*" << "" << 0 << QStringList{"--files.cpp"} << false;
    QTest::newRow("short option lookalike") << "-n.cpp" << "" << 0 << QStringList{"-n.cpp"} << false;
    QTest::newRow("ignore rules with negation") << "**/*.log" << "" << 0 << QStringList{"src/keep.log"} << false;
    QTest::newRow("nested ignore file") << "docs/*" << "" << 0 << QStringList{"docs/final.md"} << false;
    QTest::newRow("double star inside a segment") << "src**.cpp" << "" << 0
                                                  << QStringList{"src/main.cpp", "src/util/helper.cpp"} << false;
    QTest::newRow("search path in the extra folder") << "*" << "@extra/extra" << 0
                                                     << QStringList{"@extra/extra/lib.cpp"} << false;
    // Folders below the extra folder are named, and their rules scoped, from its name.
    QTest::newRow("rules of a folder deep in the extra folder") << "**/*.hx" << "@extra/extra" << 0
                                                                << QStringList{"@extra/extra/deep/er/lib.hx"} << false;
    QTest::newRow("rules of a folder deep in the extra folder, all roots searched")
        << "**/*.hx" << "" << 0 << QStringList{"@extra/extra/deep/er/lib.hx"} << false;
    // .ignore, .rgignore, git's exclude and the excludes file ~/.gitconfig
    // names hold, as ripgrep reads them; the default excludes file does not
    // when a config names another, and a ripgrep config never counts.
    QTest::newRow("ignore files ripgrep reads")
        << "**/*.rs" << "" << 0
        << QStringList{"plain/BUILD/y.rs", "plain/Node_Modules/x.rs", "plain/confdir/a.rs",
                       "plain/new\nline.rs", "plain/tab\tand\x01control.rs", "plain/xdgdir/a.rs",
                       "rules/deep/drop2.rs", "rules/keep1.rs", "rules/mixed/out/keep2.rs", "topkeep/a.rs"}
        << false;
    QTest::newRow("nested rules from a search path below them") << "**/*.rs" << "rules/deep" << 0
                                                                << QStringList{"rules/deep/drop2.rs"} << false;
    // A memo emoji, two UTF-16 units.
    const QString memo = QString::fromUtf8("\xF0\x9F\x93\x9D");
    QTest::newRow("character outside the basic plane") << "*" + memo + ".md" << "memo" << 0
                                                       << QStringList{"memo/note" + memo + ".md"} << false;
    // ripgrep's "?" takes one byte: it is handed a wider glob and each file it
    // lists is judged by the pattern.
    QTest::newRow("one-character wildcard over a letter of two bytes")
        << "caf?.md" << "memo" << 0 << QStringList{QStringLiteral("memo/caf") + QChar(0xE9) + QStringLiteral(".md")}
        << false;
    QTest::newRow("one-character wildcard over a character outside the basic plane")
        << "note?.md" << "memo" << 0 << QStringList{"memo/note" + memo + ".md"} << false;
    QTest::newRow("one-character wildcards beside stars") << "**/?eep*?.rs" << "" << 0
                                                          << QStringList{"rules/keep1.rs", "rules/mixed/out/keep2.rs"}
                                                          << false;
    QTest::newRow("one-character wildcards in alternatives") << "a.{tx?,c?p}" << "" << 0
                                                             << QStringList{"a.cpp", "a.txt"} << false;
    QTest::newRow("one-character wildcard that matches nothing") << "??.md" << "memo" << 0 << QStringList() << false;
    QTest::newRow("line break in a name") << "*line.rs" << "plain" << 0 << QStringList{"plain/new\nline.rs"} << false;
    // The workspace and the extra folder together hold eight matching files. A cap of 8 is reached
    // without leaving anything out and so is not truncated; a cap of 7 is. The expected list of
    // the cut row stays empty because only the number of files is checked there.
    QTest::newRow("exactly at the cap") << "**/*.cpp" << "" << 8 << allCpp << false;
    QTest::newRow("one over the cap") << "**/*.cpp" << "" << 7 << QStringList() << true;
}

void TestFsTreeGlob::globSameWithAndWithoutRipgrep()
{
    QFETCH(QString, pattern);
    QFETCH(QString, path);
    QFETCH(int, maxResults);
    QFETCH(QStringList, expected);
    QFETCH(bool, truncated);
    const QString childOut = qEnvironmentVariable(kChildOut);
    // Only the parent skips. The child of the "none" case finds no ripgrep by design and must
    // still run, since that is where the walk has to answer alone.
    if (childOut.isEmpty() && findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    if (!childOut.isEmpty())
        QCOMPARE(findRipgrepBinary(), qEnvironmentVariable(kChildRg));
    buildGlobTree();

    QJsonObject args{{QStringLiteral("pattern"), pattern}, {QStringLiteral("path"), path}};
    if (maxResults > 0)
        args.insert(QStringLiteral("max_results"), maxResults);
    const ToolResult r = call(QStringLiteral("fs.glob"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The child makes the same call on a tree of its own and hands over the raw data. It compares
    // nothing, so the parent applies one and the same check to its own answer and to the answers
    // of the children.
    if (!childOut.isEmpty()) {
        QFile out(childOut);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QJsonDocument(r.data).toJson());
        return;
    }

    // A failing comparison leaves only this lambda; it is recorded all the same and the test ends
    // as failed. Which files make up a cut answer is not fixed, so there the count alone is
    // compared.
    const auto check = [&](const QJsonObject &data) {
        QCOMPARE(data.value(QStringLiteral("truncated")).toBool(), truncated);
        if (truncated)
            QCOMPARE(data.value(QStringLiteral("count")).toInt(), maxResults);
        else
            QCOMPARE(sortedPaths(data), expected);
        QCOMPARE(data.value(QStringLiteral("count")).toInt(), data.value(QStringLiteral("matches")).toArray().size());
    };
    check(r.data);
    QCOMPARE(r.metadata.truncated, truncated);

    // The same case in children whose search path holds no ripgrep, one that
    // crashes or refuses its options, one that wraps the real one, and one
    // killed after part of its list, a path cut in two: the walk answers alike.
    const QByteArray realRg = QFile::encodeName(findRipgrepBinary());
    const QByteArray head = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("head")));
    QVERIFY(!head.isEmpty());
    const QList<QPair<const char *, QByteArray>> standIns{
        {"none", QByteArray()},
        {"crashing", "#!/bin/sh\nkill -SEGV $$\n"},
        {"refusing", "#!/bin/sh\necho 'unknown option' >&2\nexit 2\n"},
        {"wrapping", "#!/bin/sh\nexec '" + realRg + "' \"$@\"\n"},
        {"killed mid-list", "#!/bin/sh\n'" + realRg + "' \"$@\" | '" + head + "' -c 45\nkill -KILL $$\n"},
    };
    for (const auto &[label, script] : standIns) {
        QTemporaryDir tools;
        QVERIFY(tools.isValid());
        QString expectedRg;
        if (!script.isEmpty()) {
            expectedRg = tools.filePath(QStringLiteral("rg"));
            writeFile(expectedRg, script);
            QVERIFY(QFile::setPermissions(expectedRg, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        const QString outFile = tools.filePath(QStringLiteral("result.json"));
        // Starts from an empty environment rather than the system's, so neither the user's PATH
        // nor other variables can lead the child to a real rg.
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), tools.path());
        env.insert(QString::fromLatin1(kChildOut), outFile);
        env.insert(QString::fromLatin1(kChildRg), expectedRg);
        const ProcessRun run =
            runProgram(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("globSameWithAndWithoutRipgrep:%1").arg(QString::fromUtf8(QTest::currentDataTag()))},
                       env, 60000);
        QVERIFY2(run.exitCode == 0, (QByteArray(label) + '\n' + run.out).constData());
        const QJsonObject walked = QJsonDocument::fromJson(readAll(outFile)).object();
        // Exit code 0 does not prove that the call was made. An answer file that is missing, empty
        // or no JSON gives an empty object here.
        QVERIFY2(!walked.isEmpty(), label);
        check(walked);
    }
}

void TestFsTreeGlob::ripgrepEngineAnswers_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("option lookalike") << "--files*" << QStringList{"--files.cpp"};
    QTest::newRow("bang") << "!bang.txt" << QStringList{"!bang.txt"};
    QTest::newRow("brackets a class") << "[ab].txt" << QStringList{"a.txt"};
    QTest::newRow("bracket as a class of its own") << "[[]ab].txt" << QStringList{"[ab].txt"};
    QTest::newRow("alternatives") << "a.{txt,cpp}" << QStringList{"a.cpp", "a.txt"};
    QTest::newRow("alternatives below a folder") << "src/**/*.{h,cpp}"
                                                 << QStringList{"src/main.cpp", "src/util/helper.cpp", "src/util/helper.h"};
    QTest::newRow("one-character wildcards") << "**/?eep*?.rs"
                                             << QStringList{"rules/keep1.rs", "rules/mixed/out/keep2.rs"};
    QTest::newRow("one-character wildcard past ASCII")
        << "**/caf?.md" << QStringList{QStringLiteral("memo/caf") + QChar(0xE9) + QStringLiteral(".md")};
    QTest::newRow("links and ignored folders left out") << "**/*.cpp"
                                                        << QStringList{"--files.cpp", "-n.cpp", "B.CPP",
                                                                       "Build/obj.cpp", "a.cpp", "src/main.cpp",
                                                                       "src/util/helper.cpp"};
}

void TestFsTreeGlob::ripgrepEngineAnswers()
{
    QFETCH(QString, pattern);
    QFETCH(QStringList, expected);
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    buildGlobTree();
    // Fills the request by hand and calls the ripgrep engine directly. Through fs.glob a ripgrep
    // that could not be used would go unnoticed, since the walk gives the same paths; here it
    // shows as an empty optional.
    FsGlob::Search search;
    search.regex = FsGlob::globRegex(pattern);
    search.workspaceRoot = m_root;
    // The workspace is the only root given, so the extra folder's lib.cpp is missing from the
    // expected lists, unlike in the rows of the test before.
    search.workspaceRoots = {m_root};
    search.searchRoots = {m_root};
    search.matcher = IgnoreMatcher::loadFromWorkspace(m_root);
    // A pattern without a slash looks at the first level only: "a.{txt,cpp}" finds a.cpp and a.txt
    // and does not go down into src.
    search.recursive = pattern.contains(QLatin1Char('/'));
    const std::optional<ToolResult> listed = FsGlob::tryGlobWithRipgrep(search, pattern, ToolExecutionContext());
    QVERIFY(listed.has_value());
    QVERIFY(listed->ok);
    QCOMPARE(sortedPaths(listed->data), expected);
}

void TestFsTreeGlob::globDirectoriesAndFailures()
{
    buildGlobTree();
    ToolResult r = call(QStringLiteral("fs.glob"), {{QStringLiteral("pattern"), QStringLiteral("**/util")},
                                                    {QStringLiteral("include_directories"), true},
                                                    {QStringLiteral("include_files"), false}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonArray matches = r.data.value(QStringLiteral("matches")).toArray();
    // The tree has a link to src at the top level. Finding src/util once, and not a second time
    // below inlink, shows that linked folders are not entered.
    QCOMPARE(matches.size(), 1);
    QCOMPARE(matches.at(0).toObject().value(QStringLiteral("path")).toString(), QStringLiteral("src/util"));
    QCOMPARE(matches.at(0).toObject().value(QStringLiteral("type")).toString(), QStringLiteral("dir"));

    struct Failure {
        QJsonObject args;
        int status;
        const char *code;
    };
    // Each row names the status and the code together: a pattern that is blank or has an unclosed
    // brace or bracket is invalid input, a search path that is no folder is 404, and one that
    // leaves the workspace is 400.
    const QList<Failure> failures{
        {{{QStringLiteral("pattern"), QStringLiteral("   ")}}, 400, "invalid_input"},
        // A name holding "{" is matched as "[{]", as ripgrep asks.
        {{{QStringLiteral("pattern"), QStringLiteral("a{b.txt")}}, 400, "invalid_input"},
        {{{QStringLiteral("pattern"), QStringLiteral("[ab.txt")}}, 400, "invalid_input"},
        {{{QStringLiteral("pattern"), QStringLiteral("*")}, {QStringLiteral("path"), QStringLiteral("a.cpp")}}, 404,
         "not_a_directory"},
        // Blanks around the root's name make another name, which no folder has.
        {{{QStringLiteral("pattern"), QStringLiteral("*")}, {QStringLiteral("path"), QStringLiteral("  .  ")}}, 404,
         "not_a_directory"},
        {{{QStringLiteral("pattern"), QStringLiteral("*")}, {QStringLiteral("path"), QStringLiteral("outlink")}}, 400,
         "path_outside_workspace"},
        {{{QStringLiteral("pattern"), QStringLiteral("*")}, {QStringLiteral("path"), QStringLiteral("..")}}, 400,
         "path_outside_workspace"},
    };
    for (const Failure &failure : failures) {
        r = call(QStringLiteral("fs.glob"), failure.args);
        QCOMPARE(r.status, failure.status);
        QCOMPARE(r.errorCode, QString::fromLatin1(failure.code));
    }
}

void TestFsTreeGlob::walkKeepsDepthFirstOrder_data()
{
    QTest::addColumn<int>("maxResults");
    QTest::newRow("every match") << 0;
    // Each folder gives five matches: itself, a, a/deep, b.cpp and c.txt. After seven folders and
    // 35 matches, two more are f07 and f07/a, so the cut falls between a folder and its subfolder,
    // where readers on several threads could most easily get the order wrong.
    QTest::newRow("cap inside a deep folder") << 37;
}

// Enough folders that the built-in walk reads them on several threads: its
// matches still come in the order of one depth-first walk by name, and the
// cap cuts that order.
void TestFsTreeGlob::walkKeepsDepthFirstOrder()
{
    QFETCH(int, maxResults);
    QStringList expected;
    for (int i = 0; i < 40; ++i) {
        const QString folder = QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'));
        writeFile(ws(folder + QStringLiteral("/b.cpp")));
        // Dropped by the .ignore written below, so a/deep is listed but looks empty. It makes the
        // walk go three levels down and carry a rule from the folder above with it.
        writeFile(ws(folder + QStringLiteral("/a/deep/c.cpp")));
        writeFile(ws(folder + QStringLiteral("/c.txt")));
        writeFile(ws(folder + QStringLiteral("/.ignore")), "c.cpp\n");
        // Exactly four entries per folder, in walk order. The code further down relies on that
        // number when it takes them out again four at a time.
        expected << QStringLiteral("d:") + folder << QStringLiteral("d:") + folder + QStringLiteral("/a")
                 << QStringLiteral("d:") + folder + QStringLiteral("/a/deep") << folder + QStringLiteral("/b.cpp");
    }
    QJsonObject args{{QStringLiteral("pattern"), QStringLiteral("**/*")},
                     {QStringLiteral("include_directories"), true},
                     {QStringLiteral("max_results"), maxResults > 0 ? maxResults : 10000}};
    const ToolResult r = call(QStringLiteral("fs.glob"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QStringList paths;
    for (const QJsonValue &match : r.data.value(QStringLiteral("matches")).toArray()) {
        const QJsonObject object = match.toObject();
        // Marks folders with "d:", so an entry reported with the wrong type fails the comparison
        // even if its path is right.
        const QString tag = object.value(QStringLiteral("type")).toString() == QLatin1String("dir") ? "d:" : "";
        paths.append(tag + object.value(QStringLiteral("path")).toString());
    }
    // The extra folder is no part of this tree.
    paths.removeIf([](const QString &path) { return path.contains(QLatin1String("@extra")); });
    QStringList txt;
    for (int i = 0; i < 40; ++i)
        txt << QStringLiteral("f%1/c.txt").arg(i, 2, 10, QLatin1Char('0'));
    // c.txt sorts after b.cpp in each folder.
    QStringList order;
    // Puts the fifth entry of each folder behind its four others. For i = 2 that is expected[8] to
    // expected[11] followed by f02/c.txt.
    for (int i = 0; i < 40; ++i)
        order << expected.mid(4 * i, 4) << txt.at(i);
    if (maxResults > 0) {
        QCOMPARE(paths, order.mid(0, maxResults));
        QVERIFY(r.data.value(QStringLiteral("truncated")).toBool());
    } else {
        QCOMPARE(paths, order);
        QVERIFY(!r.data.value(QStringLiteral("truncated")).toBool());
    }
}

// Reading a pipe blocks until someone writes to it.
// ripgrep's threads list files in the order they come upon them; the answer
// is put into the walk's order, the same on every call. A folder whose name
// goes on past another's ("a-b" beside "a") sorts after it, though "-" sorts
// before the separator.
void TestFsTreeGlob::ripgrepListsInTheWalksOrder()
{
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    QStringList expected;
    for (int i = 0; i < 30; ++i) {
        const QString folder = QStringLiteral("o%1").arg(i, 2, 10, QLatin1Char('0'));
        // These names stand in the expected order already: compared folder by folder, "a" comes
        // before "a-b", then "a.cpp", then "b". Compared as whole strings, "a-b/x.cpp" and "a.cpp"
        // would both come before "a/y.cpp", since "-" and "." sort before the slash.
        for (const char *name : {"/a/y.cpp", "/a-b/x.cpp", "/a.cpp", "/b/deep/z.cpp"}) {
            writeFile(ws(folder + QString::fromLatin1(name)));
            expected << folder + QString::fromLatin1(name);
        }
    }
    // Several rounds, because an order that depended on the timing of rg's threads could come out
    // right once by chance.
    for (int round = 0; round < 3; ++round) {
        const ToolResult r = call(QStringLiteral("fs.glob"), {{QStringLiteral("pattern"), QStringLiteral("**/*.cpp")},
                                                              {QStringLiteral("max_results"), 10000}});
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        QStringList paths;
        for (const QJsonValue &match : r.data.value(QStringLiteral("matches")).toArray())
            paths << match.toObject().value(QStringLiteral("path")).toString();
        paths.removeIf([](const QString &path) { return path.contains(QLatin1String("@extra")); });
        QCOMPARE(paths, expected);
    }
}

void TestFsTreeGlob::lineBreakFoldersListedByBothEngines_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("every file") << "**/*.txt"
                                << QStringList{"a\nb/c\nd/e/w.txt", "a\nb/c\nd/y.txt", "a\nb/x.txt",
                                               "p/q\nr/s.txt", "plain/t.txt"};
    QTest::newRow("a name at any depth") << "**/y.txt" << QStringList{"a\nb/c\nd/y.txt"};
    QTest::newRow("a name below one folder with a line break") << "**/s.txt" << QStringList{"p/q\nr/s.txt"};
    // The pattern also matches drop-x.txt in the same folder. It is missing from the expected list
    // because of the .ignore inside the folder with the line break, so the row checks that such a
    // folder's rules are found and applied.
    QTest::newRow("in a folder named with a line break, beside an ignored file") << "**/*x.txt"
                                                                               << QStringList{"a\nb/x.txt"};
}

// A folder whose name holds a line break: rg's own glob never crosses one,
// and the ripgrep engine lists what the walk lists (the files on disk) all
// the same, with the rules of an ignore file inside such a folder.
void TestFsTreeGlob::lineBreakFoldersListedByBothEngines()
{
    QFETCH(QString, pattern);
    QFETCH(QStringList, expected);
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    for (const char *file :
         {"a\nb/x.txt", "a\nb/drop-x.txt", "a\nb/c\nd/y.txt", "a\nb/c\nd/e/w.txt", "p/q\nr/s.txt", "plain/t.txt"})
        writeFile(ws(QString::fromUtf8(file)));
    writeFile(ws(QStringLiteral("a\nb/.ignore")), "drop*\n");
    const auto paths = [](QStringList out) {
        out.removeIf([](const QString &path) { return path.contains(QLatin1String("@extra")); });
        out.sort();
        return out;
    };
    EngineAnswers both;
    globByBothEngines({{QStringLiteral("pattern"), pattern}}, both);
    if (QTest::currentTestFailed())
        return;
    // The walk was asked for folders as well. Whatever it names beyond the .txt files is taken out
    // before comparing, while the ripgrep answer is compared without this filter.
    QStringList walkedFiles = paths(both.walkedPaths);
    walkedFiles.removeIf([&](const QString &path) { return !path.endsWith(QLatin1String(".txt")); });
    QCOMPARE(walkedFiles, expected);
    QCOMPARE(paths(both.listedPaths), expected);
}

namespace {
// A random ignore rule over the names randomTree makes, from git's syntax:
// classes, escapes, double stars, anchors, negation, blanks at the end.
QString randomRule(QRandomGenerator &random, const QStringList &names)
{
    // The rule is put together from draws of the row's generator. Adding, removing or moving a
    // piece, or changing the order of the draws, gives every seed another tree and other rules, so
    // a seed noted for a special case would no longer produce it.
    static const QStringList pieces{"a", "b", "f", "t", ".", "*", "?", "**", "/", "[ab]", "[!a]", "[^b]", "[a-c]",
                                    "[]a]", "[[:alpha:]]", "[[:digit:]]", "[[:space:]]", "\\*", "\\[", "\\ ", "\\!",
                                    "\\#", " ", "\xC3\xA9", "A", "1", "[a-]", "[\\]]", "[!]]", "**/", "/**"};
    QString rule;
    // One rule in four is negated, and one in four starts with a slash, which anchors it to the
    // folder of its file. Both can happen together and give "!/".
    if (random.bounded(4) == 0)
        rule += QLatin1Char('!');
    if (random.bounded(4) == 0)
        rule += QLatin1Char('/');
    // One to four parts. About a third of them are whole names from the tree, so that a fair
    // number of rules hit something; parts made of syntax alone would mostly match nothing.
    const int count = 1 + random.bounded(4);
    for (int i = 0; i < count; ++i) {
        if (random.bounded(3) == 0)
            rule += names.at(random.bounded(names.size()));
        else
            rule += pieces.at(random.bounded(pieces.size()));
    }
    if (random.bounded(4) == 0)
        rule += QLatin1Char('/');
    // Blanks at the end of a rule are dropped unless a backslash stands before them, and a tab is
    // treated apart from a blank. Three of the seven ends are empty, so plain rules remain common.
    static const QStringList ends{"", "", "", " ", "  ", "\\ ", "\t"};
    return rule + ends.at(random.bounded(ends.size()));
}

QByteArray randomRuleFile(QRandomGenerator &random, const QStringList &names)
{
    QStringList rules;
    // One to six rules per file. One file in four uses CRLF line ends and one in eight starts with
    // a byte order mark, since the readers differ in what they do with either.
    const int count = 1 + random.bounded(6);
    for (int i = 0; i < count; ++i)
        rules << randomRule(random, names);
    const QByteArray end = random.bounded(4) == 0 ? "\r\n" : "\n";
    QByteArray text = random.bounded(8) == 0 ? "\xEF\xBB\xBF" : "";
    for (const QString &rule : rules)
        text += rule.toUtf8() + end;
    return text;
}
}

void TestFsTreeGlob::randomRulesListedAsGitAndRgList_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<bool>("gitFiles");
    // Added to the names the tree and rules are made of.
    QTest::addColumn<QStringList>("moreNames");
    // VORLEX_IGNORE_SEEDS sets how many seeds are run and VORLEX_IGNORE_FIRST_SEED where they
    // start, for longer runs or to repeat one case. With neither set, the seeds are 0 to 23 and
    // the extra one added below.
    const int count = qEnvironmentVariableIsSet("VORLEX_IGNORE_SEEDS") ? qEnvironmentVariableIntValue("VORLEX_IGNORE_SEEDS") : 24;
    const quint32 first = quint32(qEnvironmentVariableIntValue("VORLEX_IGNORE_FIRST_SEED"));
    QList<quint32> seeds;
    for (quint32 seed = first; seed < first + quint32(count); ++seed)
        seeds << seed;
    // A global excludes file anchored in a nested repository.
    if (!qEnvironmentVariableIsSet("VORLEX_IGNORE_SEEDS"))
        seeds << 234;
    for (const quint32 seed : std::as_const(seeds)) {
        QTest::newRow(qPrintable(QStringLiteral("git's files, seed %1").arg(seed))) << seed << true << QStringList{};
        QTest::newRow(qPrintable(QStringLiteral("rg's files, seed %1").arg(seed))) << seed << false << QStringList{};
    }
    // On POSIX a backslash is a byte of a name; in a rule it escapes.
    const QStringList backslashes{"a\\b", "\\a", "b\\"};
    // At most twelve seeds are run again with backslash names. The added names change what the
    // generator picks, so the same seed number gives a different tree here than in the plain rows.
    for (quint32 seed = first; seed < first + quint32(std::min(count, 12)); ++seed) {
        QTest::newRow(qPrintable(QStringLiteral("git's files, names with a backslash, seed %1").arg(seed)))
            << seed << true << backslashes;
        QTest::newRow(qPrintable(QStringLiteral("rg's files, names with a backslash, seed %1").arg(seed)))
            << seed << false << backslashes;
    }
}

// Random trees and rules: both engines list what real git lists of git's
// files, and what real rg lists of .ignore and .rgignore.
void TestFsTreeGlob::randomRulesListedAsGitAndRgList()
{
    QFETCH(quint32, seed);
    QFETCH(bool, gitFiles);
    QFETCH(QStringList, moreNames);
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    // The only source of chance in the test. The tree, the repositories and all the rules follow
    // from the seed, so a failing row can be repeated by its name.
    QRandomGenerator random(seed);
    const QStringList names = QStringList{"a", "b", "ab", "f", "fa", "f.t", "a b", "a ", " a", "[a]", "*", "?b", "#a",
                                          "!a", "\xC3\xA9", "A", "1"}
        + moreNames;
    // The empty string is the workspace root and stays at index 0, which the code that picks a
    // nested repository relies on.
    QStringList folders{QString()};
    QStringList files;
    // Six tries, not six folders: a path that is there already, or one whose parent is three
    // levels deep, is passed over. A parent "a/b" has one slash and may still get a child, "a/b/f"
    // has two and may not.
    for (int i = 0; i < 6; ++i) {
        const QString parent = folders.at(random.bounded(folders.size()));
        const QString &name = names.at(random.bounded(names.size()));
        const QString path = parent.isEmpty() ? name : parent + QLatin1Char('/') + name;
        if (!folders.contains(path) && parent.count(QLatin1Char('/')) < 2)
            folders << path;
    }
    for (const QString &folder : std::as_const(folders)) {
        // Each name becomes a file in each folder with a chance of one in three, unless a folder
        // already has that path. The same names therefore recur at several depths, where anchored
        // and unanchored rules differ.
        for (const QString &name : names) {
            const QString path = folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
            if (random.bounded(3) == 0 && !folders.contains(path))
                files << path;
        }
    }
    for (const QString &file : std::as_const(files))
        writeFile(ws(file));
    QStringList repositories{QString()};
    if (gitFiles) {
        QCOMPARE(runProgram(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), m_root}).exitCode, 0);
        // One tree in three gets a second repository in a folder below the root. Its index starts
        // at 1 so that the root is not chosen again.
        if (folders.size() > 1 && random.bounded(3) == 0) {
            const QString inner = folders.at(1 + random.bounded(folders.size() - 1));
            QCOMPARE(runProgram(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), ws(inner)}).exitCode, 0);
            repositories << inner;
        }
        for (const QString &folder : std::as_const(folders)) {
            if (random.bounded(2) == 0)
                writeFile(ws(folder.isEmpty() ? QStringLiteral(".gitignore") : folder + QStringLiteral("/.gitignore")),
                          randomRuleFile(random, names));
        }
        if (random.bounded(3) == 0)
            writeFile(ws(QStringLiteral(".git/info/exclude")), randomRuleFile(random, names));
        if (random.bounded(4) == 0) {
            // Kept beside the workspace and not in it, so it is not listed as a file of the tree.
            // The .gitconfig that names it is removed again in cleanup().
            const QString global = m_base + QStringLiteral("/global-excludes");
            writeFile(global, randomRuleFile(random, names));
            writeFile(TestEnv::home() + QStringLiteral("/.gitconfig"), "[core]\n\texcludesFile = " + global.toUtf8() + '\n');
        }
    } else {
        for (const QString &folder : std::as_const(folders)) {
            for (const char *name : {".ignore", ".rgignore"}) {
                if (random.bounded(3) == 0)
                    writeFile(ws(folder.isEmpty() ? QLatin1String(name) : folder + QLatin1Char('/') + QLatin1String(name)),
                              randomRuleFile(random, names));
            }
        }
    }
    // Collected only for the warning printed when a list differs. It reads back what was really
    // written, so the message shows the rules as the engines met them.
    QStringList ruleFiles;
    for (const QString &folder : std::as_const(folders)) {
        for (const char *name : {".gitignore", ".ignore", ".rgignore"}) {
            const QString path = folder.isEmpty() ? QLatin1String(name) : folder + QLatin1Char('/') + QLatin1String(name);
            QFile f(ws(path));
            if (f.open(QIODevice::ReadOnly))
                ruleFiles << path + QStringLiteral(" = ") + QString::fromUtf8(f.readAll()).replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        }
    }
    QFile globalFile(m_base + QStringLiteral("/global-excludes"));
    if (globalFile.open(QIODevice::ReadOnly))
        ruleFiles << QStringLiteral("excludesFile = ") + QString::fromUtf8(globalFile.readAll()).replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    QFile ex(ws(QStringLiteral(".git/info/exclude")));
    if (ex.open(QIODevice::ReadOnly))
        ruleFiles << QStringLiteral("exclude = ") + QString::fromUtf8(ex.readAll()).replace(QLatin1Char('\n'), QStringLiteral("\\n"));

    QStringList expected;
    if (gitFiles) {
        // Each repository's own listing, a nested one's files when the outer one lists it.
        for (const QString &repository : std::as_const(repositories)) {
            // Nothing is ever added to these repositories, so the untracked files git lists with
            // its standard excludes are the files that are not ignored. The -z option ends names
            // with a zero byte and keeps git from quoting unusual ones.
            QProcess git;
            git.setWorkingDirectory(repository.isEmpty() ? m_root : ws(repository));
            git.start(QStringLiteral("git"), {QStringLiteral("ls-files"), QStringLiteral("-o"),
                                              QStringLiteral("--exclude-standard"), QStringLiteral("-z")});
            QVERIFY(git.waitForFinished(30000));
            for (const QByteArray &name : git.readAllStandardOutput().split('\0')) {
                const QString path = QString::fromUtf8(name);
                // The split leaves an empty piece after the last zero byte. An entry that ends in
                // a slash is a nested repository, which git shows as one folder; its files come
                // from the round that runs inside it.
                if (path.isEmpty() || path.endsWith(QLatin1Char('/')))
                    continue;
                expected << (repository.isEmpty() ? path : repository + QLatin1Char('/') + path);
            }
        }
        if (repositories.size() > 1) {
            QProcess git;
            git.setWorkingDirectory(m_root);
            git.start(QStringLiteral("git"), {QStringLiteral("status"), QStringLiteral("--porcelain"), QStringLiteral("--ignored"),
                                              QStringLiteral("-uall"), QStringLiteral("-z")});
            QVERIFY(git.waitForFinished(30000));
            const QString inner = repositories.at(1);
            // The outer repository shows a nested one as a folder entry, untracked or ignored.
            const bool listed = git.readAllStandardOutput().split('\0').contains(QByteArray("?? ") + inner.toUtf8() + '/');
            if (!listed)
                expected.removeIf([&](const QString &path) { return path.startsWith(inner + QLatin1Char('/')); });
        }
    } else {
        // With --no-ignore-parent, rules in folders above the workspace have no say, and -0 keeps
        // names with unusual characters whole.
        QProcess rg;
        rg.setWorkingDirectory(m_root);
        rg.start(findRipgrepBinary(), {QStringLiteral("--files"), QStringLiteral("--no-config"),
                                       QStringLiteral("--no-ignore-parent"), QStringLiteral("-0")});
        QVERIFY(rg.waitForFinished(30000));
        for (const QByteArray &name : rg.readAllStandardOutput().split('\0')) {
            if (!name.isEmpty())
                expected << QString::fromUtf8(name.startsWith("./") ? name.mid(2) : name);
        }
    }
    // Hidden names are not listed by the engines (nor by rg).
    expected.removeIf([](const QString &path) {
        // git lists its own .gitignore files as untracked, so they have to go before the
        // comparison. The first test finds a hidden name at the root, the second one at any depth:
        // "a/.ignore" holds "/.".
        return path.startsWith(QLatin1Char('.')) || path.contains(QLatin1String("/."));
    });
    expected.sort();
    const auto paths = [&](const QStringList &answer) {
        QStringList out;
        // Both patterns match folders too, which the walk was asked to include. Looking the path
        // up on disk leaves only files, without relying on the type the tool gave.
        for (const QString &path : answer) {
            if (!path.contains(QLatin1String("@extra")) && QFileInfo(ws(path)).isFile())
                out << path;
        }
        out.sort();
        return out;
    };
    // Two spellings of every path, which rg is given in different forms.
    EngineAnswers both;
    globByBothEngines({{QStringLiteral("pattern"), seed % 2 ? QStringLiteral("**/*") : QStringLiteral("**")}}, both);
    if (QTest::currentTestFailed())
        return;
    const QStringList listed = both.listedPaths;
    const QStringList walked = both.walkedPaths;
    const QString context = ruleFiles.join(QStringLiteral(" | "));
    // QCOMPARE stops at the first difference. This prints both engines' extra and missing files
    // together with the rules, so a failing seed can be understood from the log.
    if (paths(listed) != expected || paths(walked) != expected) {
        const QSet<QString> want(expected.begin(), expected.end());
        const QStringList rgList = paths(listed), walkList = paths(walked);
        const QSet<QString> rgSet(rgList.begin(), rgList.end()), walkSet(walkList.begin(), walkList.end());
        qWarning().noquote() << "rules:" << context << "\nrepos:" << repositories << "\nrg-engine extra:" << (rgSet - want).values()
                             << "missing:" << (want - rgSet).values() << "\nwalk extra:" << (walkSet - want).values()
                             << "missing:" << (want - walkSet).values();
    }
    QCOMPARE(paths(listed), expected);
    QCOMPARE(paths(walked), expected);
}

// A workspace below its repository's folder: git anchors the rules of
// core.excludesFile at the repository, not at the workspace.
void TestFsTreeGlob::globalExcludesAnchoredAtTheRepository()
{
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    // The repository is the folder above the workspace, m_base, and the workspace itself has no
    // .git.
    QCOMPARE(runProgram(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), m_base}).exitCode, 0);
    const QString global = m_base + QStringLiteral("/global-excludes");
    // Anchored at the repository, "/drop.txt" means a file beside the workspace and leaves
    // ws/drop.txt alone, while "/ws/gone.txt" does drop a file. Anchored at the workspace it would
    // be the other way round: drop.txt gone and gone.txt kept.
    writeFile(global, "/drop.txt\n/ws/gone.txt\n");
    writeFile(TestEnv::home() + QStringLiteral("/.gitconfig"), "[core]\n\texcludesFile = " + global.toUtf8() + '\n');
    for (const char *name : {"drop.txt", "gone.txt", "keep.txt"})
        writeFile(ws(QLatin1String(name)));
    QProcess git;
    git.setWorkingDirectory(m_root);
    git.start(QStringLiteral("git"), {QStringLiteral("ls-files"), QStringLiteral("-o"), QStringLiteral("--exclude-standard")});
    QVERIFY(git.waitForFinished(30000));
    // Real git is asked first, so the list expected of both engines rests on what git does with
    // these very files and not just on the reasoning above.
    QCOMPARE(QString::fromUtf8(git.readAllStandardOutput()), QStringLiteral("drop.txt\nkeep.txt\n"));
    EngineAnswers both;
    globByBothEngines({{QStringLiteral("pattern"), QStringLiteral("**/*.txt")}}, both);
    if (QTest::currentTestFailed())
        return;
    const QStringList expected{"drop.txt", "keep.txt"};
    QCOMPARE(sortedPaths(both.listed.data), expected);
    QCOMPARE(sortedPaths(both.walked.data), expected);
}

void TestFsTreeGlob::ripgrepOutputOverManyBlocks_data()
{
    QTest::addColumn<int>("maxResults");
    QTest::newRow("every match") << 0;
    // The tree holds 2400 matching files, so a cap of 1500 is reached after a large part of the
    // list has been read but well before its end.
    QTest::newRow("cap in a later block") << 1500;
}

// ripgrep writes its list in blocks, not a path at a time: a path cut
// between two blocks, a line break inside a name and the folders' own ignore
// files give the walk's answer, in its order, and real rg's set of names.
void TestFsTreeGlob::ripgrepOutputOverManyBlocks()
{
    QFETCH(int, maxResults);
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    // A plain path is 108 bytes long: "d00/", "00-", 97 letters and ".txt". The 2400 files come to
    // more than 250 KB, several times what a pipe usually holds on Linux, so the reader must get
    // the list in many pieces and some paths are cut between two.
    const QString longPart(97, QLatin1Char('n'));
    for (int i = 0; i < 40; ++i) {
        const QString folder = QStringLiteral("d%1/").arg(i, 2, 10, QLatin1Char('0'));
        writeFile(ws(folder + QStringLiteral(".ignore")), "*drop*\n");
        for (int f = 0; f < 60; ++f) {
            const QString stem = QStringLiteral("%1-%2").arg(f, 2, 10, QLatin1Char('0')).arg(longPart);
            // Every seventh name, from 0 to 56, holds a line break, nine in each folder. Where
            // lines were taken for paths, the piece "break.txt" would look like a file of its own
            // that matches the pattern.
            writeFile(ws(folder + stem + (f % 7 == 0 ? QStringLiteral("\nbreak.txt") : QStringLiteral(".txt"))));
            // Twelve more files per folder that match the pattern but are dropped by the folder's
            // .ignore. They must neither appear nor use up part of the cap.
            if (f % 5 == 0)
                writeFile(ws(folder + stem + QStringLiteral("-drop.txt")));
        }
        // A line break that ends the name: "*.txt" names no such file.
        writeFile(ws(folder + QStringLiteral("ends-in-a-break.txt\n")));
    }
    const QJsonObject args{{QStringLiteral("pattern"), QStringLiteral("**/*.txt")},
                           {QStringLiteral("max_results"), maxResults > 0 ? maxResults : 10000}};
    const auto paths = [](const QJsonObject &data) {
        QStringList out;
        for (const QJsonValue &match : data.value(QStringLiteral("matches")).toArray())
            out << match.toObject().value(QStringLiteral("path")).toString();
        out.removeIf([](const QString &path) { return path.contains(QLatin1String("@extra")); });
        return out;
    };
    // The tool itself: through the registry an answer this long is put in a
    // file. The walk finds no folder named *.txt.
    FsGlobTool tool(app()->workspaceService(), nullptr);
    EngineAnswers both;
    // Passes its own way of calling, so both answers come straight from this tool object and can
    // be compared in memory.
    globByBothEngines(args, both, [&](const QJsonObject &callArgs) { return tool.execute(callArgs, ToolExecutionContext()); });
    if (QTest::currentTestFailed())
        return;
    const ToolResult &listed = both.listed;
    const ToolResult &walked = both.walked;
    QCOMPARE(listed.data.value(QStringLiteral("truncated")).toBool(), maxResults > 0);
    if (maxResults > 0) {
        // A call cut at its cap names the files ripgrep came upon first.
        QCOMPARE(listed.data.value(QStringLiteral("count")).toInt(), maxResults);
        // The full list comes from the walk with a cap no count here reaches. Each path of the cut
        // answer must be in it, so a path put together wrongly from two pieces would be found.
        QJsonObject walkArgs = args;
        walkArgs.insert(QStringLiteral("include_directories"), true);
        walkArgs.insert(QStringLiteral("max_results"), 10000);
        const QStringList all = paths(tool.execute(walkArgs, ToolExecutionContext()).data);
        for (const QString &path : paths(listed.data))
            QVERIFY2(all.contains(path), qPrintable(path));
        return;
    }
    QCOMPARE(paths(listed.data), paths(walked.data));
    // Forty folders with sixty matches each. The dropped files and the file whose name ends in a
    // line break are not among them.
    QCOMPARE(paths(listed.data).size(), 40 * 60);
    // A glob given to rg overrides its ignore files: it lists all, and the
    // names are picked here.
    QProcess rg;
    rg.setWorkingDirectory(m_root);
    rg.start(findRipgrepBinary(), {QStringLiteral("--files"), QStringLiteral("--null"), QStringLiteral("--no-config")});
    QVERIFY(rg.waitForFinished(30000));
    QStringList byRg;
    for (const QByteArray &name : rg.readAllStandardOutput().split('\0')) {
        if (name.endsWith(".txt"))
            byRg << QString::fromUtf8(name.startsWith("./") ? name.mid(2) : name);
    }
    byRg.sort();
    QStringList ours = paths(listed.data);
    ours.sort();
    QCOMPARE(ours, byRg);
}

void TestFsTreeGlob::ignoreFilesReadAlikeByBothEngines_data()
{
    // Files to write ("path=text"; "path->target" makes a link), the .txt
    // files the answer names, and whether real rg, which knows only some of
    // the names, lists the same.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("rgAgrees");
    // Folders made repositories by real git, which then lists the same.
    QTest::addColumn<QStringList>("repositories");

    const QStringList plain{"n/keep.txt", "n/drop.txt"};
    for (const char *name : {".ignore", ".rgignore", ".vorlexignore", ".zazodurazizi", ".zozudivuvoruvazivudo"}) {
        const QString file = QStringLiteral("n/") + QLatin1String(name);
        // Says whether rg itself knows the name. For the other names the engines are compared with
        // each other and with the row, but not with a plain rg run, which would list drop.txt.
        const bool known = qstrcmp(name, ".ignore") == 0 || qstrcmp(name, ".rgignore") == 0;
        QTest::newRow(qPrintable(QStringLiteral("ignore file %1").arg(QLatin1String(name))))
            << (QStringList(plain) << file + QStringLiteral("=drop*")) << QStringList{"n/keep.txt"} << known << QStringList{};
    }
    // A .git folder with a HEAD file is enough to count as a repository here. The row after it has
    // the same .gitignore without one, and there drop.txt stays in the list.
    QTest::newRow("ignore file .gitignore in a repository")
        << (QStringList(plain) << ".git/HEAD=ref: refs/heads/main" << "n/.gitignore=drop*")
        << QStringList{"n/keep.txt"} << true << QStringList{};
    QTest::newRow("ignore file .gitignore outside a repository")
        << (QStringList(plain) << "n/.gitignore=drop*") << QStringList{"n/drop.txt", "n/keep.txt"} << true << QStringList{};
    QTest::newRow("git's exclude of a repository below the root")
        << QStringList{"r/.git/HEAD=ref: refs/heads/main", "r/.git/info/exclude=drop*", "r/keep.txt", "r/drop.txt"}
        << QStringList{"r/keep.txt"} << true << QStringList{};
    // An .ignore file is read through a link, unlike a .gitignore, which has a row of its own
    // further down. The three rows after this one put a link to a folder, a dangling link and a
    // folder in its place; each counts as no ignore file at all.
    QTest::newRow("ignore file that is a link")
        << (QStringList(plain) << "rules/shared=drop*" << "n/.ignore->../rules/shared")
        << QStringList{"n/keep.txt"} << true << QStringList{};
    QTest::newRow("ignore file that is a link to a folder")
        << (QStringList(plain) << "rules/shared/x=drop*" << "n/.ignore->../rules/shared")
        << QStringList{"n/drop.txt", "n/keep.txt"} << true << QStringList{};
    QTest::newRow("ignore file that is a dangling link")
        << (QStringList(plain) << "n/.ignore->../nowhere") << QStringList{"n/drop.txt", "n/keep.txt"} << true << QStringList{};
    QTest::newRow("ignore file that is a folder")
        << (QStringList(plain) << "n/.ignore/drop=drop*") << QStringList{"n/drop.txt", "n/keep.txt"} << true << QStringList{};
    QTest::newRow("linked folder holding an ignore file is not entered")
        << QStringList{"real/.ignore=drop*", "real/drop.txt", "real/keep.txt", "n->real"}
        << QStringList{"real/keep.txt"} << true << QStringList{};
    QTest::newRow("ignore file in a folder with no match of its own")
        << QStringList{"n/.ignore=deep/", "n/deep/a.txt", "n/other/b.txt"} << QStringList{"n/other/b.txt"} << true << QStringList{};
    QTest::newRow("hidden folder holding an ignore file")
        << QStringList{".hid/.ignore=!*", ".hid/a.txt", "n/.ignore=a.txt", "n/a.txt", "n/b.txt"}
        << QStringList{"n/b.txt"} << true << QStringList{};
    // The root drops the folder gone/ itself, so it is not entered and the "!keep.txt" inside it
    // has no effect. A rule can take a file back only below a folder that is still visited.
    QTest::newRow("ignored folder holding an ignore file that takes a file back")
        << QStringList{".ignore=gone/", "gone/.ignore=!keep.txt", "gone/keep.txt", "kept.txt"}
        << QStringList{"kept.txt"} << true << QStringList{};
    // These folder names are glob syntax themselves. If a folder's name were put unescaped into a
    // rule made from its ignore file, "we[i]rd" would stand for "weird" and drop.txt would stay.
    QTest::newRow("ignore file in a folder named like a glob")
        << QStringList{"we[i]rd/.ignore=drop*", "we[i]rd/drop.txt", "we[i]rd/keep.txt", "we{a,b}/.ignore=drop*",
                       "we{a,b}/drop.txt", "we{a,b}/keep.txt"}
        << QStringList{"we[i]rd/keep.txt", "we{a,b}/keep.txt"} << true << QStringList{};
    // The innermost rule that matches decides. The root drops all .txt files, a/ takes them back
    // for itself and what is below, and a/b drops drop.txt again, so top.txt and a/b/drop.txt are
    // the two that go.
    QTest::newRow("rules of three levels, a file taken back below")
        << QStringList{".ignore=*.txt", "a/.ignore=!*.txt", "a/b/.ignore=drop*", "top.txt", "a/x.txt",
                       "a/b/drop.txt", "a/b/keep.txt"}
        << QStringList{"a/b/keep.txt", "a/x.txt"} << true << QStringList{};
    // Rule by rule: "x[0-9].txt" drops x1.txt, "[!k]b.txt" drops ab.txt and leaves kb.txt, the
    // escaped "#" names a file instead of starting a comment, and "[A-Z]p.txt" drops Up.txt but
    // not up.txt, so letter case counts.
    QTest::newRow("bracket classes and escapes in a repository's .gitignore")
        << QStringList{".gitignore=x[0-9].txt\n[!k]b.txt\n\\#n.txt\n[A-Z]p.txt", "x1.txt", "xa.txt",
                       "ab.txt", "kb.txt", "#n.txt", "n.txt", "Up.txt", "up.txt"}
        << QStringList{"kb.txt", "n.txt", "up.txt", "xa.txt"} << true << QStringList{""};
    // git drops a byte order mark at the start of a .gitignore; ripgrep keeps
    // it in the first rule of .ignore and .rgignore (and of .gitignore: rg differs).
    QTest::newRow("byte order mark: dropped in .gitignore, kept in .ignore")
        << QStringList{"n/.gitignore=\xEF\xBB\xBF" "drop*", "m/.ignore=\xEF\xBB\xBF" "drop*", "n/drop.txt", "n/keep.txt",
                       "m/drop.txt", "m/keep.txt"}
        << QStringList{"m/drop.txt", "m/keep.txt", "n/keep.txt"} << false << QStringList{""};
    // A negated rule naming a folder keeps the folder; what is in it still
    // meets the rules naming it, whichever folder holds them.
    QTest::newRow("negated folder rule leaves its files to the rules naming them")
        << QStringList{".gitignore=*.log.txt\n!logs", "d/.gitignore=!cache", "logs/a.log.txt", "logs/b.txt",
                       "d/cache/c.log.txt", "d/cache/e.txt"}
        << QStringList{"d/cache/e.txt", "logs/b.txt"} << true << QStringList{""};
    QTest::newRow("negated folder rule of .ignore under a .gitignore rule of its files")
        << QStringList{".gitignore=*.tmp.txt", "w/.ignore=!t", "w/t/a.tmp.txt", "w/t/b.txt"}
        << QStringList{"w/t/b.txt"} << true << QStringList{""};
    // The mark becomes part of the first rule, which then names no file here, so drop.txt stays.
    // The second line is not touched by it and drops also.txt.
    QTest::newRow("byte order mark kept in .rgignore")
        << QStringList{"n/.rgignore=\xEF\xBB\xBF" "drop*\nalso*", "n/drop.txt", "n/also.txt", "n/keep.txt"}
        << QStringList{"n/drop.txt", "n/keep.txt"} << true << QStringList{};
    QTest::newRow("bracket classes in .ignore")
        << QStringList{"d/.ignore=*.[ab].txt\n[]]*", "d/x.a.txt", "d/x.b.txt", "d/x.c.txt", "d/].txt"}
        << QStringList{"d/x.c.txt"} << true << QStringList{};
    // Four files go. "x[!a]y.txt" takes x/y.txt and xby.txt, "[a-c-e]5.txt" takes e5.txt, and
    // "[[:alpha:]]n.txt" takes "a]n.txt", because the class ends at the first closing bracket. The
    // reversed range drops nothing, and "[\]]z.txt" is a class of one backslash followed by
    // "]z.txt", so "]z.txt" stays.
    QTest::newRow(".ignore classes as rg reads them: a negated one takes a slash, no escapes, no names")
        << QStringList{"d/.ignore=x[!a]y.txt\n[a-c-e]5.txt\n[z-a]4.txt\n[\\]]z.txt\n[[:alpha:]]n.txt", "d/x/y.txt",
                       "d/xby.txt", "d/xay.txt", "d/e5.txt", "d/f5.txt", "d/z4.txt", "d/]z.txt", "d/an.txt", "d/a]n.txt"}
        << QStringList{"d/]z.txt", "d/an.txt", "d/f5.txt", "d/xay.txt", "d/z4.txt"} << true << QStringList{};
    QTest::newRow(".rgignore braces, trailing tabs and double stars as rg reads them")
        << QStringList{"d/.rgignore=*.{c,h}.txt\nt1.txt\t\nh***/i.txt", "d/a.c.txt", "d/a.h.txt",
                       "d/a.{c,h}.txt", "d/t1.txt", "d/h/x/i.txt", "d/hx/i.txt"}
        << QStringList{"d/a.{c,h}.txt", "d/h/x/i.txt"} << true << QStringList{};
    // In d the lone "!" comes after "*.txt" and takes a.txt back. In e the rule stands for folders
    // only, so b.txt stays and the folder f goes with its file.
    QTest::newRow(".ignore: a lone ! takes all back, a lone **/ names every folder")
        << QStringList{"d/.ignore=*.txt\n!", "e/.ignore=/**//", "d/a.txt", "e/b.txt", "e/f/c.txt"}
        << QStringList{"d/a.txt", "e/b.txt"} << true << QStringList{};
    QTest::newRow(".ignore: a wildcard or a class stands for one byte of a name")
        << QStringList{"d/.ignore=?y.txt\nq[\xC3\xA9].txt\n??w.txt", "d/\xC3\xA9y.txt", "d/ey.txt", "d/q\xC3\xA9.txt",
                       "d/\xC3\xA9w.txt"}
        << QStringList{"d/q\xC3\xA9.txt", "d/\xC3\xA9y.txt"} << true << QStringList{};
    // Inside in/ only its own "own*" counts. The outer "drop*" and even "in/gone.txt", which names
    // the file by its path, stop at the nested repository, so in/drop.txt and in/gone.txt stay
    // while both own.txt files go.
    QTest::newRow("repository nested below another takes its own .gitignore, not the outer one's")
        << QStringList{".gitignore=drop*\nin/gone.txt", "in/.gitignore=own*", "drop.txt", "keep.txt", "in/drop.txt",
                       "in/own.txt", "in/sub/drop.txt", "in/sub/own.txt", "in/gone.txt"}
        << QStringList{"in/drop.txt", "in/gone.txt", "in/sub/drop.txt", "keep.txt"} << true
        << QStringList{"", "in"};
    QTest::newRow("outer exclude file stops at a nested repository")
        << QStringList{".git/info/exclude=drop*", "drop.txt", "keep.txt", "in/drop.txt", "in/keep.txt"}
        << QStringList{"in/drop.txt", "in/keep.txt", "keep.txt"} << true << QStringList{"", "in"};
    // On POSIX a backslash is a byte of a name, as git and rg read it.
    QTest::newRow("names with a backslash: first, inside, after a skipped folder's name, ending a folder's, in a folder's")
        << QStringList{"\\lead.txt", "a\\b.txt", "build\\out.txt", "keep.txt", "x\\y/c.txt", "z\\/d.txt"}
        << QStringList{"\\lead.txt", "a\\b.txt", "build\\out.txt", "keep.txt", "x\\y/c.txt", "z\\/d.txt"} << true
        << QStringList{""};
    // In the file the first rule reads a, two backslashes, b.txt and so names the file with one
    // backslash. The second has a single backslash that merely escapes the d and names cd.txt.
    // What stays is ab.txt and the file with the backslash between c and d.
    QTest::newRow(".gitignore naming a backslash: escaped it is one, alone it escapes the next")
        << QStringList{".gitignore=a\\\\b.txt\nc\\d.txt", "a\\b.txt", "ab.txt", "c\\d.txt", "cd.txt"}
        << QStringList{"ab.txt", "c\\d.txt"} << true << QStringList{""};
    QTest::newRow(".ignore in a folder named with a backslash, naming a file with one")
        << QStringList{"w\\v/.ignore=a\\\\b.txt", "w\\v/a\\b.txt", "w\\v/ab.txt", "w\\v/keep\\.txt"}
        << QStringList{"w\\v/ab.txt", "w\\v/keep\\.txt"} << true << QStringList{};
    // git reads no .gitignore through a link (rg does: git's rules hold for it).
    QTest::newRow(".gitignore that is a link is not read, at the root or below")
        << QStringList{"rules/shared=drop*", ".gitignore->rules/shared", "n/.gitignore->../rules/shared", "drop.txt",
                       "keep.txt", "n/drop.txt"}
        << QStringList{"drop.txt", "keep.txt", "n/drop.txt"} << false << QStringList{""};
    // Escapes in a rule stand for the plain character: "*x.txt" and "!b.txt" go, yx.txt and b.txt
    // stay. Four backslashes in a rule name two in a file, so the name with one stays. The escaped
    // blank at the end belongs to the name, so sp.txt without a blank stays. The rules ending in a
    // slash drop the folders whose names hold a backslash and leave d/ and ef/.
    QTest::newRow(".gitignore escapes: \\*, \\!, a trailing \\ blank, doubled backslashes, a folder ending in one")
        << QStringList{".gitignore=\\*x.txt\n\\!b.txt\nd\\\\/\na\\\\\\\\b.txt\nsp.txt\\ \ne\\\\f/", "*x.txt", "yx.txt",
                       "!b.txt", "b.txt", "d\\/a.txt", "d/a.txt", "a\\\\b.txt", "a\\b.txt", "sp.txt", "e\\f/g.txt",
                       "ef/g.txt", "\\\\/h.txt"}
        << QStringList{"\\\\/h.txt", "a\\b.txt", "b.txt", "d/a.txt", "ef/g.txt", "sp.txt", "yx.txt"} << true
        << QStringList{""};
    // The slash at the end only says that a folder is meant and is taken off first. The first rule
    // is then left with a lone backslash at its end and drops nothing. The second ends in an
    // escaped backslash and drops the folder of that name, while g/ stays.
    QTest::newRow(".gitignore: a backslash before the last slash leaves it ending the rule")
        << QStringList{".gitignore=d\\/\ng\\\\/", "d/a.txt", "g\\/c.txt", "g/e.txt"}
        << QStringList{"d/a.txt", "g/e.txt"} << true << QStringList{""};
    QTest::newRow(".ignore escapes: \\*, \\!, \\#, a trailing \\ blank, doubled backslashes, a folder ending in one")
        << QStringList{"n/.ignore=\\*x.txt\n\\!b.txt\n\\#h.txt\nd\\\\/\na\\\\\\\\b.txt\nsp.txt\\ \ne\\\\f/", "n/*x.txt",
                       "n/yx.txt", "n/!b.txt", "n/b.txt", "n/#h.txt", "n/h.txt", "n/d\\/a.txt", "n/d/a.txt",
                       "n/a\\\\b.txt", "n/a\\b.txt", "n/sp.txt", "n/e\\f/g.txt", "n/ef/g.txt"}
        << QStringList{"n/a\\b.txt", "n/b.txt", "n/d/a.txt", "n/ef/g.txt", "n/h.txt", "n/sp.txt", "n/yx.txt"} << true
        << QStringList{};
    QTest::newRow(".ignore: a backslash before the last slash leaves it ending the rule")
        << QStringList{"n/.ignore=f\\/\ng\\\\/", "n/f/b.txt", "n/g\\/c.txt", "n/g/e.txt"}
        << QStringList{"n/f/b.txt", "n/g/e.txt"} << true << QStringList{};
    // A .git file, as worktrees and submodules have, marks a repository even though the folder it
    // names does not exist. The outer "drop*" therefore stops at in/ and drops only the file at
    // the root.
    QTest::newRow("nested repository whose .git is a file")
        << QStringList{".git/HEAD=ref: refs/heads/main", "in/.git=gitdir: /nowhere", ".gitignore=drop*", "in/drop.txt",
                       "drop.txt"}
        << QStringList{"in/drop.txt"} << true << QStringList{};
    QTest::newRow("dangling .git link makes no nested repository")
        << QStringList{".git/HEAD=ref: refs/heads/main", "in/.git->nowhere", ".gitignore=drop*", "in/drop.txt",
                       "in/keep.txt"}
        << QStringList{"in/keep.txt"} << true << QStringList{};
    // The nested repository's exclude file is found through the link and drops in/drop.txt. The
    // outer "keep*" does not reach into it, so in/keep.txt stays.
    QTest::newRow("nested repository whose .git is a link to a folder, its exclude file read through it")
        << QStringList{".git/HEAD=ref: refs/heads/main", "in/.git->../.store", ".store/info/exclude=drop*",
                       ".gitignore=keep*", "in/drop.txt", "in/keep.txt", "in/k.txt"}
        << QStringList{"in/k.txt", "in/keep.txt"} << true << QStringList{};
    // A nested repository ends the reach of git's rules only. The outer .ignore and .rgignore
    // still drop in/drop.txt and in/gone.txt, while the outer .gitignore no longer drops
    // in/vcs.txt.
    QTest::newRow(".ignore and .rgignore carry into a nested repository")
        << QStringList{".git/HEAD=ref: refs/heads/main", "in/.git/HEAD=ref: refs/heads/main", ".ignore=drop*",
                       ".rgignore=gone*", ".gitignore=vcs*", "in/drop.txt", "in/gone.txt", "in/vcs.txt", "in/keep.txt"}
        << QStringList{"in/keep.txt", "in/vcs.txt"} << true << QStringList{};
}

// Each kind of ignore file where the engines could read a folder otherwise:
// the ripgrep engine, the walk and, for the names it knows, real rg agree.
void TestFsTreeGlob::ignoreFilesReadAlikeByBothEngines()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, expected);
    QFETCH(bool, rgAgrees);
    QFETCH(QStringList, repositories);
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    // Repositories are made before the files, since a row's files may replace what git init has
    // put into .git, such as info/exclude. The empty name stands for the workspace itself.
    for (const QString &repository : repositories) {
        QVERIFY(QDir().mkpath(ws(repository)));
        QCOMPARE(runProgram(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), ws(repository)}).exitCode,
                 0);
    }
    for (const QString &file : files) {
        // The marker found first in this order decides the kind of entry.
        // "n/.ignore->../rules/shared" becomes a link with that text as its target, resolved from
        // the folder n; "n/.ignore=drop*" becomes a file holding the rule and a line break;
        // "n/keep.txt" alone a plain file.
        const qsizetype link = file.indexOf(QLatin1String("->"));
        const qsizetype text = file.indexOf(QLatin1Char('='));
        if (link > 0) {
            const QString path = ws(file.left(link));
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QVERIFY(QFile::link(file.mid(link + 2), path));
        } else if (text > 0) {
            writeFile(ws(file.left(text)), file.mid(text + 1).toUtf8() + '\n');
        } else {
            writeFile(ws(file));
        }
    }
    EngineAnswers both;
    globByBothEngines({{QStringLiteral("pattern"), QStringLiteral("**/*.txt")}}, both);
    if (QTest::currentTestFailed())
        return;
    // Compared without sorting, so the rows must list their files in walk order. The lists from
    // git and rg further down are sorted by name and compared with the same row, so a new row
    // needs names for which both orders agree.
    QCOMPARE(both.listedPaths, expected);
    QCOMPARE(both.walkedPaths, expected);
    // Only rows that had git make the repositories can be asked of git. The others write a bare
    // HEAD file, which the engines take for a repository but git would not answer for.
    if (!repositories.isEmpty())
        QCOMPARE(keptByGit(m_root, repositories, files), expected);
    if (!rgAgrees)
        return;
    // A glob given to rg would override its ignore files: the names are picked here.
    const std::optional<QStringList> listed = txtFilesByRipgrep(m_root);
    QVERIFY(listed);
    const QStringList &byRg = *listed;
    QCOMPARE(byRg, expected);
}

void TestFsTreeGlob::ignoreFilesMadeBetweenCallsRead_data()
{
    // Files before the first call, the changes made after it (both as
    // changeTree reads them) and the .txt files the second call names, as
    // real rg lists them.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QStringList>("expected");
    const QStringList plain{".git/HEAD=ref: refs/heads/main", "n/keep.txt", "n/drop.txt"};
    QTest::newRow("ignore file made in a folder that had none")
        << plain << QStringList{"n/.ignore=drop*"} << QStringList{"n/keep.txt"};
    QTest::newRow("ignore file made in a folder above, which had none")
        << QStringList{".git/HEAD=ref: refs/heads/main", "n/sub/keep.txt", "n/sub/drop.txt"}
        << QStringList{"n/.rgignore=drop*"} << QStringList{"n/sub/keep.txt"};
    QTest::newRow(".gitignore made in a folder that had none")
        << plain << QStringList{"n/.gitignore=drop*"} << QStringList{"n/keep.txt"};
    QTest::newRow("link named like an ignore file made in a folder that had none")
        << (QStringList(plain) << "rules/shared=drop*") << QStringList{"n/.ignore->../rules/shared"}
        << QStringList{"n/keep.txt"};
    QTest::newRow("ignore file renamed into a folder that had none")
        << (QStringList(plain) << "rules/.ignore=drop*") << QStringList{"rules/.ignore=>n/.ignore"}
        << QStringList{"n/keep.txt"};
    // The path n is the same before and after, but another folder stands there, now with an
    // .ignore. What was learned about the old n must go with it: gone/ still has no rules and
    // lists drop.txt, while n/ drops it.
    QTest::newRow("folder swapped for one of the same name holding an ignore file")
        << (QStringList(plain) << "m/.ignore=drop*" << "m/drop.txt" << "m/keep.txt")
        << QStringList{"n=>gone", "m=>n"} << QStringList{"gone/drop.txt", "gone/keep.txt", "n/keep.txt"};
    QTest::newRow("repository made in a folder that had none")
        << (QStringList(plain) << ".gitignore=drop*") << QStringList{"n/.git/HEAD=ref: refs/heads/main"}
        << QStringList{"n/drop.txt", "n/keep.txt"};
    // A hard link gives an existing file a second name. The file's content and modification time
    // stay old, so the only sign of a new ignore file is the change to the folder.
    QTest::newRow("ignore file hard-linked into a folder that had none")
        << (QStringList(plain) << "rules/shared=drop*") << QStringList{"n/.ignore<-rules/shared"}
        << QStringList{"n/keep.txt"};
    // Modification times can be set back by a program; the status change time cannot. A check that
    // looked at the modification time alone would take n for unchanged and miss the new .ignore.
    QTest::newRow("ignore file made, then the folder's times set back")
        << plain << QStringList{"n/.ignore=drop*", "n@"} << QStringList{"n/keep.txt"};
    // The new folder has the old name and may even get the number of the removed one from the file
    // system, so neither is enough to tell that it is another folder.
    QTest::newRow("folder removed and made anew holding an ignore file")
        << plain << QStringList{"-n/keep.txt", "-n/drop.txt", "-n", "n/.ignore=drop*", "n/keep.txt", "n/drop.txt"}
        << QStringList{"n/keep.txt"};
    QTest::newRow("worktree's .git file made in a folder that had none")
        << (QStringList(plain) << ".gitignore=drop*") << QStringList{"n/.git=gitdir: ../.store"}
        << QStringList{"n/drop.txt", "n/keep.txt"};
    // The link n/.git is there from the start but leads nowhere, so n is no repository at the
    // first call. Making .store changes that without touching n at all: the outer "drop*" then
    // stops at n, and both of its files are listed.
    QTest::newRow("dangling .git link whose folder is made")
        << (QStringList(plain) << ".gitignore=drop*" << "n/.git->../.store")
        << QStringList{".store/HEAD=ref: refs/heads/main"} << QStringList{"n/drop.txt", "n/keep.txt"};
}

// One entry of the rows below: "path=text" a file ("path" alone one of
// "x"), "path->target" a link, "path<-existing" a hard link, "from=>to" a
// rename, "-path" a removal, "folder@" the folder's times set back to those
// `times` holds for it. Called on a reader thread too: no QTest macros.
bool TestFsTreeGlob::changeTree(const QString &entry, const QHash<QString, timespec> &times) const
{
    // The markers share characters: the "=" of a plain text entry is also the start of "=>". The
    // order of the checks below therefore matters, and the rename is handled before anything is
    // cut at "=".
    const qsizetype rename = entry.indexOf(QLatin1String("=>"));
    const qsizetype hardLink = entry.indexOf(QLatin1String("<-"));
    const qsizetype link = entry.indexOf(QLatin1String("->"));
    const qsizetype text = entry.indexOf(QLatin1Char('='));
    // A link to a folder also counts as a folder for isDir(), hence the second test: in the row
    // with "-x" the link itself has to go, not the folder behind it. rmdir removes empty folders
    // only, so a row must remove the files first.
    if (entry.startsWith(QLatin1Char('-'))) {
        const QFileInfo info(ws(entry.mid(1)));
        return info.isDir() && !info.isSymLink() ? QDir().rmdir(info.filePath()) : QFile::remove(info.filePath());
    }
    if (entry.endsWith(QLatin1Char('@'))) {
        const auto found = times.constFind(entry.chopped(1));
        const timespec set[2] = {*found, *found};
        return found != times.constEnd()
            && ::utimensat(AT_FDCWD, QFile::encodeName(ws(found.key())).constData(), set, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (rename > 0)
        return QDir().rename(ws(entry.left(rename)), ws(entry.mid(rename + 2)));
    // The existing file stands on the right of the marker and the new name on the left, in the
    // same order as for "->".
    if (hardLink > 0) {
        return ::link(QFile::encodeName(ws(entry.mid(hardLink + 2))).constData(),
                      QFile::encodeName(ws(entry.left(hardLink))).constData())
            == 0;
    }
    // The path ends at the marker, or is the whole entry where there is none. Missing parent
    // folders are made, so "n/.git/HEAD=..." creates n/.git as well.
    const QString path = ws(entry.left(link > 0 ? link : text > 0 ? text : entry.size()));
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    if (link > 0)
        return QFile::link(entry.mid(link + 2), path);
    QFile file(path);
    // An existing file is emptied and written anew. A false from any step reaches the caller,
    // which fails the test for that entry.
    return file.open(QIODevice::WriteOnly)
        && file.write(text > 0 ? entry.mid(text + 1).toUtf8() + '\n' : QByteArray("x\n")) >= 0;
}

// Makes `files`, lets the folders settle, globs once (making `whileProbed`
// just before the engine probes folder `probed` for its ignore files), makes
// `changes`, and checks that both engines and real rg then list `expected`.
void TestFsTreeGlob::globAfterChanges(const QStringList &files, const QString &probed,
                                      const QStringList &whileProbed, const QStringList &changes,
                                      const QStringList &expected)
{
    // A skip raised in a helper leaves only the helper. Both callers have nothing after this call,
    // so the row ends there as skipped.
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    for (const QString &file : files)
        QVERIFY2(changeTree(file, {}), qPrintable(file));
    // Folders count as settled soon, and all of these have: the first call
    // keeps that they hold no ignore file.
    FsGlob::setSettledFolderAgeForTests(20);
    // Both settings are global to the process. The guard puts them back on every way out,
    // including a failed check further down, so that later rows run with the usual settled age and
    // without this hook.
    const auto restore = qScopeGuard([] {
        FsGlob::setBeforeFolderReadForTests({});
        FsGlob::setSettledFolderAgeForTests(2000);
    });
    // Maps each folder below the root, by its relative path, to the time the caller picks through
    // the member pointer. Hidden folders such as .git are included. Links are looked at
    // themselves, not their targets, because of lstat.
    const auto folderTimes = [&](timespec stat::*time) {
        QHash<QString, timespec> times;
        for (QDirIterator it(m_root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
             it.hasNext();) {
            const QString path = it.next();
            struct stat st;
            if (::lstat(QFile::encodeName(path).constData(), &st) == 0)
                times.insert(QDir(m_root).relativeFilePath(path), st.*time);
        }
        return times;
    };
    // The newest status change among all folders, in milliseconds: seconds times 1000 plus
    // nanoseconds divided by a million.
    qint64 made = 0;
    for (const timespec &changed : folderTimes(&stat::st_ctim))
        made = std::max(made, qint64(changed.tv_sec) * 1000 + changed.tv_nsec / 1000000);
    // Waits until the clock is more than 100 ms past that change, so the folders are old enough to
    // count as settled and the first call may keep what it learns. Without the wait the second
    // call would read everything anew and the rows would prove nothing.
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentMSecsSinceEpoch() > made + 100, 10000);
    // Holds -1 until the hook has run, then the number of changes that succeeded. It is atomic
    // because the hook is called on the glob's reader threads.
    std::atomic<int> probedChanges{-1};
    FsGlob::setBeforeFolderReadForTests([&](const QString &belowRoot) {
        int none = -1;
        // The exchange from -1 to 0 succeeds for one caller only, so the changes are made once
        // even if several threads come here or the folder is probed again. On failure the exchange
        // writes the value it saw into `none`, which is why that is a fresh local each time.
        if (belowRoot == probed && probedChanges.compare_exchange_strong(none, 0)) {
            int made = 0;
            for (const QString &change : whileProbed)
                made += changeTree(change, {}) ? 1 : 0;
            probedChanges = made;
        }
    });
    const QJsonObject args{{QStringLiteral("pattern"), QStringLiteral("**/*.txt")}};
    const ToolResult first = call(QStringLiteral("fs.glob"), args);
    // Taken out before the second part, so the calls that follow run on a tree that no longer
    // changes.
    FsGlob::setBeforeFolderReadForTests({});
    // A tree changed under it may fail the first call; the next is on a still one.
    QVERIFY2(first.ok || !whileProbed.isEmpty(), qPrintable(first.errorMessage));
    // Shows that the engine did come to the folder and that every change worked. Without it a row
    // whose hook never ran would pass as an ordinary call.
    if (!probed.isEmpty())
        QCOMPARE(probedChanges.load(), int(whileProbed.size()));
    // The folders' times as the first call found them, which "folder@" sets back.
    const QHash<QString, timespec> times = folderTimes(&stat::st_mtim);
    for (const QString &change : changes)
        QVERIFY2(changeTree(change, times), qPrintable(change));
    // These are the calls under test. Whatever the first one kept about the folders must now give
    // way to what is on disk; the ripgrep answer, the walk's and rg's own are all held against the
    // same list.
    EngineAnswers both;
    globByBothEngines(args, both);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(both.listedPaths, expected);
    QCOMPARE(both.walkedPaths, expected);
    const std::optional<QStringList> listed = txtFilesByRipgrep(m_root);
    QVERIFY(listed);
    const QStringList &byRg = *listed;
    QCOMPARE(byRg, expected);
}

// A folder an earlier call found without ignore files, then changed: the
// next call reads what it holds now, as real rg does.
void TestFsTreeGlob::ignoreFilesMadeBetweenCallsRead()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, changes);
    QFETCH(QStringList, expected);
    globAfterChanges(files, QString(), {}, changes, expected);
}

void TestFsTreeGlob::ignoreFilesReadAfterFolderMovedWhileProbed_data()
{
    // As ignoreFilesMadeBetweenCallsRead's, with the changes made just before
    // the first call probes folder `probed`, and those after it.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("probed");
    QTest::addColumn<QStringList>("whileProbed");
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QStringList>("expected");
    const QStringList two{".git/HEAD=ref: refs/heads/main", "x/n/.ignore=drop*", "x/n/keep.txt", "x/n/drop.txt",
                          "y/n/other.txt"};
    // While x/n is probed, the folder at that path is really y/n, which has no ignore file. Then
    // the folders are moved back. If the finding "no ignore file" were kept for x/n, the next call
    // would list x/n/drop.txt, whose rule has been there from the start.
    QTest::newRow("parent swapped for another and back around the probe of a folder holding an ignore file")
        << two << "x/n" << QStringList{"x=>x-away", "y=>x"} << QStringList{"x=>y", "x-away=>x"}
        << QStringList{"x/n/keep.txt", "y/n/other.txt"};
    // The same with a link standing at x during the probe. Following it leads to y/n and to the
    // same wrong finding, though the folder x/n itself was not touched.
    QTest::newRow("parent swapped for a link and back around the probe of a folder holding an ignore file")
        << two << "x/n" << QStringList{"x=>x-away", "x->y"} << QStringList{"-x", "x-away=>x"}
        << QStringList{"x/n/keep.txt", "y/n/other.txt"};
}

void TestFsTreeGlob::ignoreFilesReadAfterFolderMovedWhileProbed()
{
    QFETCH(QStringList, files);
    QFETCH(QString, probed);
    QFETCH(QStringList, whileProbed);
    QFETCH(QStringList, changes);
    QFETCH(QStringList, expected);
    globAfterChanges(files, probed, whileProbed, changes, expected);
}

void TestFsTreeGlob::awkwardTreesListedAsRgLists_data()
{
    // Folders of 200-byte names down to `depth`, the deepest one's name
    // `lastLength` bytes, each of the `withFiles` levels holding keep.txt,
    // drop.txt and an .ignore of "drop*"; `pipes` are fifos made at the
    // deepest such level once rg has listed the tree (rg blocks on one).
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("lastLength");
    QTest::addColumn<QList<int>>("withFiles");
    QTest::addColumn<QStringList>("pipes");
    // rg names what it opens "./" and the path from the root: two bytes
    // less room than the engines have, which read by the folder's handle.
    QTest::addColumn<bool>("rgOpensLess");
    QTest::newRow("ignore files that are pipes, beside a repository's marker")
        << 1 << 200 << QList<int>{1} << QStringList{".gitignore", ".rgignore", ".vorlexignore", ".git"} << false;
    // Twenty names of 200 bytes with 19 slashes make 4019 bytes from the root, which is below the
    // 4096 of PATH_MAX; with the workspace's own path in front it is longer than that.
    QTest::newRow("folder whose whole path passes PATH_MAX, its relative one not")
        << 20 << 200 << QList<int>{19, 20} << QStringList{} << false;
    // From the root the folder at level 18 has a path of 3617 bytes, the one at level 22 has 4421
    // and the one at level 24 has 4823. Only the first can be opened by such a path, so rg lists
    // that one's files and the engines must stop there too.
    QTest::newRow("folders deeper than rg can list")
        << 24 << 200 << QList<int>{18, 22, 24} << QStringList{} << false;
    // 21 levels: the deepest folder's path from the root is 4020 bytes and
    // its own name's; only it holds files.
    QTest::newRow("folder of a 4085-byte path: its .ignore's path as rg names it just fits")
        << 21 << 65 << QList<int>{21} << QStringList{} << false;
    // Counted with the closing zero byte, PATH_MAX leaves room for 4095 bytes. The folder's 4086
    // plus 8 for "/.ignore" are 4094 and fit; with rg's "./" they are 4096 and do not. One byte
    // less in the row before makes 4095 and fits both ways.
    QTest::newRow("folder of a 4086-byte path: its .ignore's path fits only without rg's ./")
        << 21 << 66 << QList<int>{21} << QStringList{} << true;
    // The last length at which the ignore file's path still fits without the "./": 4087 and 8 make
    // exactly 4095.
    QTest::newRow("folder of a 4087-byte path: its .ignore's path fits only without rg's ./")
        << 21 << 67 << QList<int>{21} << QStringList{} << true;
    // With "/.ignore" the path is 4098 bytes, too long even without "./". The folder itself opens,
    // and the engines can still read its rules because they go by the opened folder and not by the
    // whole path.
    QTest::newRow("folder of a 4090-byte path: the folder opens, its .ignore's path is past PATH_MAX")
        << 21 << 70 << QList<int>{21} << QStringList{} << true;
    // The folder's path with "./" in front is 4095 bytes, the longest that can be opened. One more
    // byte and rg would not list the folder at all.
    QTest::newRow("folder of a 4093-byte path: the last rg opens, its .ignore's path is past PATH_MAX")
        << 21 << 73 << QList<int>{21} << QStringList{} << true;
}

// What rg cannot open it does not list; what it lists, under its rules, the
// engines list too.
void TestFsTreeGlob::awkwardTreesListedAsRgLists()
{
    QFETCH(int, depth);
    QFETCH(int, lastLength);
    QFETCH(QList<int>, withFiles);
    QFETCH(QStringList, pipes);
    QFETCH(bool, rgOpensLess);
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    // A tree past PATH_MAX is beyond QDir's removal.
    const auto removeTree = qScopeGuard([&] { (void)runProgram(QStringLiteral("rm"), {QStringLiteral("-rf"), m_root}); });
    // The tree is built through folder handles, one level at a time, since a path past PATH_MAX
    // cannot be given to a single call. fd is the folder of the current level; the next one is
    // opened before the current one is closed.
    int fd = ::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    BeneathFs::Fd pipeFolder;
    for (int level = 1; level <= depth; ++level) {
        const QByteArray name(level == depth ? lastLength : 200, 'd');
        QCOMPARE(::mkdirat(fd, name.constData(), 0755), 0);
        const int below = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = below;
        QVERIFY(fd >= 0);
        if (!withFiles.contains(level))
            continue;
        for (const char *file : {"keep.txt", "drop.txt", ".ignore"}) {
            const int made = ::openat(fd, file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            QVERIFY(made >= 0);
            if (qstrcmp(file, ".ignore") == 0)
                QCOMPARE(::write(made, "drop*\n", 6), ssize_t(6));
            ::close(made);
        }
        // Keeps a handle of its own on the deepest folder with files. fd moves on or is closed
        // after the loop, and the pipes are made in this folder only after rg has run.
        if (level == withFiles.last())
            pipeFolder = BeneathFs::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
    ::close(fd);
    const std::optional<QStringList> listed = txtFilesByRipgrep(m_root);
    QVERIFY(listed);
    const QStringList &byRg = *listed;
    // An empty list would make the comparison with an equally empty answer pass without saying
    // anything.
    QVERIFY(!byRg.isEmpty());
    for (const QString &pipe : pipes)
        QCOMPARE(::mkfifoat(pipeFolder.get(), QFile::encodeName(pipe).constData(), 0600), 0);
    EngineAnswers both;
    globByBothEngines({{QStringLiteral("pattern"), QStringLiteral("**/*.txt")}}, both);
    if (QTest::currentTestFailed())
        return;
    // The engines have to agree in every row, also in those where rg itself is expected to differ.
    QCOMPARE(both.listedPaths, both.walkedPaths);
    // Applies to the next comparison only and lets the test go on. If rg some day did read these
    // files the comparison would pass, Qt Test would report that as an unexpected pass, and the
    // row would have to be changed.
    if (rgOpensLess)
        QEXPECT_FAIL("", "rg reads no ignore file whose path, named from ./, passes PATH_MAX", Continue);
    QCOMPARE(both.listedPaths, byRg);
}

void TestFsTreeGlob::awkwardNamesAndRootsListedAlikeByBothEngines_data()
{
    // Paths from the temp folder: "ws/" is the workspace. `rules` pairs an
    // ignore file's path with its text; `extraRoots` are added in order.
    // With extra roots or links and no `expected`, only the engines are compared.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("rules");
    QTest::addColumn<QStringList>("extraRoots");
    // "link -> target", both from the temp folder.
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("expected");

    // The same word spelled with one composed letter and with an "e" followed by a combining
    // accent. They look alike but are different names, and each gets its own folder and its own
    // rule.
    const QString nfc = QStringLiteral("caf") + QChar(0xE9);
    const QString nfd = QStringLiteral("cafe") + QChar(0x301);
    const QStringList names{"a b/c d/e f/x.txt", "trail /in /x.txt", "-dash/--x/-y/x.txt", ".../..../x.txt",
                            "back\\slash/sub\\b/x.txt", "new\nline/sub/x.txt", nfc + "/" + nfc + "/x.txt",
                            nfd + "/" + nfd + "/x.txt", "Case/sub/x.txt", "case/sub/x.txt", "p/q/r/s/t/x.txt"};
    QStringList files;
    for (const QString &name : names)
        files << "ws/" + name << "ws/" + name.left(name.lastIndexOf('/')) + "/drop.txt";
    // Each folder's own rule names its drop.txt by the folder's whole path.
    QStringList rules{"ws/.ignore", ""};
    // A rule cannot name a folder whose name holds a line break; a hidden one is left out.
    QStringList sorted = names;
    sorted.removeAll(".../..../x.txt");
    for (const QString &name : names) {
        const QString folder = name.left(name.lastIndexOf('/'));
        // The rule file gets one anchored rule per folder. A backslash in the folder's name is
        // doubled, since a single one would escape the next character. Where no rule can be
        // written, the drop.txt of that folder stays and so belongs in the expected list.
        if (folder.contains('\n'))
            sorted << folder + "/drop.txt";
        else
            rules[1] += "/" + QString(folder).replace('\\', "\\\\") + "/drop.txt\n";
    }
    sorted.sort();
    QTest::newRow("awkward folder names, whole workspace")
        << files << rules << QStringList() << QStringList() << "" << sorted;
    QTest::newRow("awkward folder names, search path '.'")
        << files << rules << QStringList() << QStringList() << "." << sorted;
    QTest::newRow("search path with a trailing slash")
        << files << rules << QStringList() << QStringList() << "a b/" << QStringList{"a b/c d/e f/x.txt"};
    QTest::newRow("search path with './' and a double slash")
        << files << rules << QStringList() << QStringList() << "./a b//c d" << QStringList{"a b/c d/e f/x.txt"};
    QTest::newRow("search path through '..'")
        << files << rules << QStringList() << QStringList() << "a b/../p/q" << QStringList{"p/q/r/s/t/x.txt"};
    QTest::newRow("search path that ends in a blank")
        << files << rules << QStringList() << QStringList() << "trail " << QStringList{"trail /in /x.txt"};

    // A root inside the workspace or inside another root, listed after it or first.
    QTest::newRow("extra root inside the workspace, two folders deep")
        << QStringList{"ws/in/root/deep/er/x.txt", "ws/in/root/deep/er/drop.txt", "ws/in/other/deep/x.txt",
                       "ws/in/other/deep/drop.txt"}
        << QStringList{"ws/in/.ignore", "root/deep/er/x.txt\n/other/deep/drop.txt\n", "ws/in/root/deep/.ignore",
                       "/er/drop.txt\n"}
        << QStringList{"ws/in/root"} << QStringList() << "" << QStringList();
    // Where roots nest, a file can be reached through both. No list is given, so the row asks only
    // that both engines name the same files in the same order with the same fields.
    QTest::newRow("extra root inside another, both searched")
        << QStringList{"x1/a/b/x.txt", "x1/a/b/drop.txt", "x1/x2/c/d/x.txt", "x1/x2/c/d/drop.txt"}
        << QStringList{"x1/a/.ignore", "/b/drop.txt\n", "x1/x2/c/.ignore", "/d/drop.txt\n"}
        << QStringList{"x1", "x1/x2"} << QStringList() << "" << QStringList();
    // Only x1 is searched, yet the files below x1/x2 are answered under the name of the inner
    // root, "@extra/x2". The rule in its folder c still drops drop.txt there.
    QTest::newRow("inner extra root listed first")
        << QStringList{"x1/a/b/x.txt", "x1/x2/c/d/x.txt", "x1/x2/c/d/drop.txt"}
        << QStringList{"x1/x2/c/.ignore", "/d/drop.txt\n"} << QStringList{"x1/x2", "x1"} << QStringList()
        << "@extra/x1"
        << QStringList{"@extra/x1/a/b/x.txt", "@extra/x2/c/d/x.txt"};
    QTest::newRow("two extra roots of one name")
        << QStringList{"p/lib/a/b/x.txt", "p/lib/a/b/drop.txt", "q/lib/a/b/y.txt", "q/lib/a/b/drop.txt"}
        << QStringList{"p/lib/a/.ignore", "/b/drop.txt\n", "q/lib/a/.ignore", "/b/drop.txt\n"}
        << QStringList{"p/lib", "q/lib"} << QStringList() << "" << QStringList();
    // A real workspace folder is called "@extra" here. Its files are answered with "./" in front,
    // so that the path cannot be mistaken for one in an extra root.
    QTest::newRow("workspace folder named like an extra root")
        << QStringList{"ws/@extra/a/b/x.txt", "ws/@extra/a/b/drop.txt"}
        << QStringList{"ws/@extra/a/.ignore", "/b/drop.txt\n"} << QStringList() << QStringList() << ""
        << QStringList{"./@extra/a/b/x.txt"};
    // Below repo/ its own .gitignore decides: "/s/t/drop.txt" drops one file and "u/" the folder
    // with the other. The rule in the workspace's .gitignore names x.txt by its full path but does
    // not reach into the repository, so x.txt stays.
    QTest::newRow("rules of a nested repository")
        << QStringList{"ws/repo/.git/HEAD", "ws/repo/s/t/x.txt", "ws/repo/s/t/drop.txt", "ws/repo/s/t/u/drop.txt"}
        << QStringList{"ws/repo/.gitignore", "/s/t/drop.txt\nu/\n", "ws/.gitignore", "repo/s/t/x.txt\n"}
        << QStringList() << QStringList() << "" << QStringList{"repo/s/t/x.txt"};
    QTest::newRow("search path that is a link to a folder")
        << files << rules << QStringList() << QStringList{"ws/lnk -> ws/a b"} << "lnk" << QStringList();
    QTest::newRow("search path below a linked folder")
        << files << rules << QStringList() << QStringList{"ws/lnk -> ws/a b"} << "lnk/c d" << QStringList();
}

// Both engines list the same files in the same order with the same fields,
// whatever the folders are called and however the roots nest.
void TestFsTreeGlob::awkwardNamesAndRootsListedAlikeByBothEngines()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, rules);
    QFETCH(QStringList, extraRoots);
    QFETCH(QStringList, links);
    QFETCH(QString, path);
    QFETCH(QStringList, expected);
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    for (const QString &file : files)
        writeFile(m_base + QLatin1Char('/') + file);
    for (const QString &link : links) {
        const qsizetype arrow = link.indexOf(QLatin1String(" -> "));
        QVERIFY(QFile::link(m_base + QLatin1Char('/') + link.mid(arrow + 4), m_base + QLatin1Char('/') + link.left(arrow)));
    }
    // Taken in pairs of path and text. Rules are written after the files and links, so a row can
    // put them into any folder made above.
    for (qsizetype i = 0; i + 1 < rules.size(); i += 2)
        writeFile(m_base + QLatin1Char('/') + rules.at(i), rules.at(i + 1).toUtf8());
    for (const QString &root : extraRoots) {
        QString error;
        QVERIFY2(app()->workspaceService()->addExtraFolder(m_base + QLatin1Char('/') + root, &error),
                 qPrintable(error));
    }
    EngineAnswers both;
    globByBothEngines({{QStringLiteral("pattern"), QStringLiteral("**/*.txt")}, {QStringLiteral("path"), path}},
                      both);
    if (QTest::currentTestFailed())
        return;
    // An empty expected list has two meanings. In a row with extra roots or links it means that no
    // list is given; in any other row it really says that nothing may be found.
    if (!expected.isEmpty() || (extraRoots.isEmpty() && links.isEmpty())) {
        QStringList listed = both.listedPaths;
        listed.sort();
        QCOMPARE(listed, expected);
    }
    QCOMPARE(both.listedPaths, both.walkedPaths);
    // Compares the whole match objects, not just their paths, so a type or any other field that
    // one engine fills in differently is found as well.
    QCOMPARE(both.listed.data.value(QStringLiteral("matches")), both.walked.data.value(QStringLiteral("matches")));
    QCOMPARE(both.listed.data.value(QStringLiteral("unlisted_names")),
             both.walked.data.value(QStringLiteral("unlisted_names")));
    // Searched by its absolute path, the same answer.
    if (!path.isEmpty() && !path.startsWith(QLatin1Char('@'))) {
        // cleanPath takes out "..", "./" and double slashes, so "a b/../p/q" is asked for as the
        // absolute path of p/q. Paths starting with "@" name extra roots and have no such form.
        EngineAnswers absolute;
        globByBothEngines({{QStringLiteral("pattern"), QStringLiteral("**/*.txt")},
                           {QStringLiteral("path"), QDir::cleanPath(ws(path))}},
                          absolute);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(absolute.listedPaths, both.listedPaths);
        QCOMPARE(absolute.walkedPaths, both.walkedPaths);
    }
}

void TestFsTreeGlob::walkPassesAPipeNamedLikeAnIgnoreFile()
{
    writeFile(ws("sub/kept.txt"));
    // Opening a pipe for reading waits for a writer, and none ever comes. A walk that opened it as
    // an ignore file would hang here, so simply getting an answer is the main point.
    QCOMPARE(::mkfifo(QFile::encodeName(ws("sub/.vorlexignore")).constData(), 0600), 0);
    const ToolResult r = call(QStringLiteral("fs.glob"), {{QStringLiteral("pattern"), QStringLiteral("**/*.txt")},
                                                          {QStringLiteral("include_directories"), true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(sortedPaths(r.data), QStringList{"sub/kept.txt"});
}

void TestFsTreeGlob::namesNotUtf8JudgedByTheirBytes_data()
{
    // Below the workspace, a repository: "path=text" or a path alone (an
    // empty file), in bytes.
    QTest::addColumn<QList<QByteArray>>("tree");
    // git keeps the same files; where it does not, rg decides.
    QTest::addColumn<bool>("gitAgrees");
    // In the file the rule is two backslashes, x and a star: names that begin with a real
    // backslash and an x. It must drop the file whose name is spelled that way and leave the one
    // named by the byte 0xff, even though the answer shows that byte in an escaped form.
    QTest::newRow("rule for a backslash and x, file named by byte 0xff")
        << QList<QByteArray>{".gitignore=\\\\x*\n", "\xff.txt", "\\xff.txt", "plain.txt"} << true;
    // The literal is split after \xff because the b would otherwise be read as one more hex digit.
    // The rule looks for the letters "ff": off.txt goes, while names with the byte 0xff stay,
    // though their escaped form contains those letters.
    QTest::newRow("rule of the hex digits of an escape")
        << QList<QByteArray>{".gitignore=*ff*\n", "\xff.txt", "a\xff" "b.txt", "off.txt"} << true;
    QTest::newRow("class holding a backslash")
        << QList<QByteArray>{".gitignore=[\\\\]*\n", "\xff.txt", "\\b.txt", "c.txt"} << true;
    QTest::newRow("question mark takes one byte that is not UTF-8")
        << QList<QByteArray>{".gitignore=?.txt\n", "\xff.txt", "\xc3.txt", "ab.txt"} << true;
    // git does not read .ignore files, so its list is longer than rg's by the dropped file. That
    // is why the flag is false here and in the other .ignore rows.
    QTest::newRow("two question marks take two such bytes, in .ignore")
        << QList<QByteArray>{".ignore=??.txt\n", "\xff\xfe.txt", "\xff.txt", "ab.txt"} << false;
    QTest::newRow("negated class takes such a byte")
        << QList<QByteArray>{".gitignore=[!a].txt\n", "\xff.txt", "a.txt", "b\xff.txt"} << true;
    // The first rule drops all three files. The second takes back names with exactly one byte
    // between "a" and "b.txt", which is the file with 0xff; ab.txt has none and stays dropped.
    QTest::newRow("star and question mark around such a byte")
        << QList<QByteArray>{".gitignore=*?b.txt\n!a?b.txt\n", "a\xff" "b.txt", "x\xff" "b.txt", "ab.txt"} << true;
    QTest::newRow("file in a folder not UTF-8")
        << QList<QByteArray>{"d\xff/f.txt", "e.txt"} << true;
    QTest::newRow("folder not UTF-8 ignored through a question mark")
        << QList<QByteArray>{".gitignore=d?/\n", "d\xff/f.txt", "e.txt"} << true;
    QTest::newRow("rule naming a folder's escaped form")
        << QList<QByteArray>{".gitignore=d\\\\xff/\n", "d\xff/f.txt", "d\\xff/f.txt"} << true;
    QTest::newRow("folder not UTF-8 holding its own .gitignore")
        << QList<QByteArray>{"d\xff/.gitignore=drop.txt\n", "d\xff/drop.txt", "d\xff/keep.txt", "drop.txt"} << true;
    QTest::newRow("folder not UTF-8 holding its own .ignore, anchored")
        << QList<QByteArray>{"d\xff/.ignore=/sub/\n", "d\xff/sub/x.txt", "d\xff/x.txt", "sub/x.txt"} << false;
    QTest::newRow("double star into a folder not UTF-8, below another")
        << QList<QByteArray>{".gitignore=**/e/drop.txt\n", "d\xff/e/drop.txt", "d\xff/e/keep.txt", "a/d\xfe/f.txt"}
        << true;
    // git and rg differ on a rule file with such a line, and rg's list is the one the engines are
    // held to. The file named U+FFFD is there to show whether the bad byte had been turned into
    // that character and then matched it.
    QTest::newRow("rule file with a line that is not UTF-8")
        << QList<QByteArray>{".gitignore=a.txt\n\xff.txt\nb.txt\n", "a.txt", "b.txt", "\xff.txt", "\xef\xbf\xbd.txt"}
        << false;
    QTest::newRow("rule file whose first line is not UTF-8")
        << QList<QByteArray>{".gitignore=\xff*\nb.txt\n", "b.txt", "\xff.txt", "\xef\xbf\xbd.txt"} << false;
    QTest::newRow("run of three bytes 0x80-0x82 against three question marks")
        << QList<QByteArray>{".gitignore=???.txt\n", "\x80\x81\x82.txt", "\x80\x81.txt", "abcd.txt"} << true;
    QTest::newRow("overlong slash C0 AF is two bytes")
        << QList<QByteArray>{".gitignore=??.txt\n", "\xc0\xaf.txt", "\xc0.txt", "abc.txt"} << true;
    QTest::newRow("encoded surrogate ED A0 80 is three bytes")
        << QList<QByteArray>{".gitignore=???.txt\n", "\xed\xa0\x80.txt", "\xed\xa0.txt", "ab.txt"} << true;
    QTest::newRow("folder whose name ends in a truncated sequence")
        << QList<QByteArray>{".gitignore=d?" "?/\n", "d\xe2\x82/f.txt", "d\xe2/f.txt", "e.txt"} << true;
    QTest::newRow("literal escape text beside the real byte, file and folder")
        << QList<QByteArray>{"\\xff.txt", "\xff.txt", "d\xff/\\xff.txt", "d\xff/\xff.txt", "d\\xff/\xff.txt"} << true;
    QTest::newRow("lone backslash in names beside a byte")
        << QList<QByteArray>{".gitignore=\\\\\n", "d\\/\xff.txt", "\\.txt", "\xff\\.txt"} << true;
    // U+FFFD is what a decoder puts in place of a bad byte, but as a real name it has three bytes.
    // "?.txt" takes one byte, so it drops the file named 0xff and leaves this one. An engine that
    // matched decoded names would treat both the same.
    QTest::newRow("U+FFFD named literally is three bytes, not one")
        << QList<QByteArray>{".gitignore=?.txt\n", "\xef\xbf\xbd.txt", "\xff.txt"} << true;
    QTest::newRow("rule of U+FFFD hides only the real U+FFFD")
        << QList<QByteArray>{".gitignore=\xef\xbf\xbd.txt\n", "\xef\xbf\xbd.txt", "\xff.txt"} << true;
    // Three ways to write the same letter: composed, as "e" with a combining accent, and as the
    // single Latin-1 byte. The rule is compared byte by byte and drops only the composed one.
    QTest::newRow("composed rule beside decomposed and byte names")
        << QList<QByteArray>{".gitignore=\xc3\xa9.txt\n", "e\xcc\x81.txt", "\xc3\xa9.txt", "\xff.txt", "\xe9.txt"} << true;
    QTest::newRow("decomposed rule beside composed and Latin-1 names")
        << QList<QByteArray>{".gitignore=e\xcc\x81.txt\n", "e\xcc\x81.txt", "\xc3\xa9.txt", "\xe9.txt"} << true;
    QTest::newRow("byte order mark then a line that is not UTF-8, .gitignore")
        << QList<QByteArray>{".gitignore=\xef\xbb\xbf" "c.txt\n\xff\nb.txt\n", "a.txt", "b.txt"} << false;
    QTest::newRow("name starting with a byte order mark beside the same name without")
        << QList<QByteArray>{".gitignore=a.txt\n", "\xef\xbb\xbf" "a.txt", "a.txt", "b.txt"} << true;
    QTest::newRow("name starting with a byte order mark, a question mark before it")
        << QList<QByteArray>{".ignore=?a.txt\n", "\xef\xbb\xbf" "a.txt", "xa.txt", "b.txt"} << false;
    QTest::newRow("folder starting with a byte order mark beside the same folder without")
        << QList<QByteArray>{".gitignore=d/\n", "\xef\xbb\xbf" "d/f.txt", "d/f.txt", "e/\xef\xbb\xbf" "d/f.txt"} << true;
    QTest::newRow("byte order mark inside a name not UTF-8")
        << QList<QByteArray>{".gitignore=a?.txt\n", "a\xef\xbb\xbf\xff.txt", "a\xff.txt"} << true;
    QTest::newRow("byte order mark starting a name not UTF-8")
        << QList<QByteArray>{".gitignore=?.txt\n", "\xef\xbb\xbf\xff.txt", "\xff.txt"} << true;
    QTest::newRow("byte order mark then a line that is not UTF-8, .ignore")
        << QList<QByteArray>{".ignore=\xef\xbb\xbf" "a.txt\n\xff\nb.txt\n", "a.txt", "b.txt", "\xef\xbb\xbf" "a.txt"}
        << false;
    QTest::newRow("CRLF rule file with a line that is not UTF-8")
        << QList<QByteArray>{".gitignore=a.txt\r\n\xff.txt\r\nb.txt\r\n", "a.txt", "b.txt", "\xff.txt"} << false;
    QTest::newRow("CRLF rule file whose bad byte stands before the CR")
        << QList<QByteArray>{".gitignore=a.txt\xff\r\nb.txt\r\n", "a.txt", "b.txt"} << false;
    QTest::newRow("last line not UTF-8 and without a newline")
        << QList<QByteArray>{".gitignore=a.txt\nb.txt\xff", "a.txt", "b.txt"} << true;
    QTest::newRow("negated rule takes back a byte name")
        << QList<QByteArray>{".gitignore=*.txt\n!?.txt\n", "\xff.txt", "a.txt", "ab.txt", "\xff\xfe.txt"} << true;
    QTest::newRow("negated folder rule takes back a byte-named folder")
        << QList<QByteArray>{".gitignore=*/\n!d?/\n", "d\xff/f.txt", "de/f.txt", "dee/f.txt"} << true;
    QTest::newRow("folder-only rule on a byte-named folder beside such a file")
        << QList<QByteArray>{".gitignore=?.txt/\n", "\xff.txt/a.txt", "\xfe.txt"} << true;
    QTest::newRow("anchored rule across two byte-named folders")
        << QList<QByteArray>{".gitignore=/?/?/f.txt\n", "\xff/\xfe/f.txt", "\xff/\xfe/g.txt", "a/\xff/\xfe/f.txt"} << true;
    QTest::newRow("question mark then double star across two byte-named folders")
        << QList<QByteArray>{".gitignore=?/**/f.txt\n", "\xff/\xfe/f.txt", "\xff/f.txt", "a/\xff/\xfe/f.txt", "ab/f.txt"}
        << true;
    QTest::newRow("leading double star then a byte-named folder")
        << QList<QByteArray>{".gitignore=**/?/f.txt\n", "\xff/\xfe/f.txt", "x\xff/f.txt", "a/\xff/f.txt"} << true;
    QTest::newRow("ASCII range leaves byte 0xff")
        << QList<QByteArray>{".gitignore=[\x01-\x7f].txt\n", "\xff.txt", "a.txt"} << true;
    // Read as bytes the class is a range from "a" to 0xC3 and the single byte 0xBF. It drops a.txt
    // and the file named 0xC3, but not the one named 0xff, which a range up to the character
    // U+00FF might have been thought to include.
    QTest::newRow("range up to a UTF-8 character is a range of bytes")
        << QList<QByteArray>{".gitignore=[a-\xc3\xbf].txt\n", "\xff.txt", "a.txt", "\xc3.txt"} << true;
    QTest::newRow("hidden names holding such bytes")
        << QList<QByteArray>{".\xff.txt", ".d\xff/f.txt", "d\xff/.g.txt", "d\xff/.e\xfe/f.txt", "k.txt"} << true;
    QTest::newRow("byte-named folder whose .gitignore has a line not UTF-8")
        << QList<QByteArray>{"d\xff/.gitignore=a.txt\n\xfe\nb.txt\n", "d\xff/a.txt", "d\xff/b.txt"} << false;
}

// Names are bytes: both engines judge a name that is not UTF-8 by its bytes
// and apply the rules of a folder so named, as rg does; what rg lists of
// such names both name in unlisted_names, in the escaped form they show.
void TestFsTreeGlob::namesNotUtf8JudgedByTheirBytes()
{
    QFETCH(QList<QByteArray>, tree);
    QFETCH(bool, gitAgrees);
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    // Names that are not UTF-8 are beyond QDir's removal.
    const auto removeTree = qScopeGuard([&] { (void)runProgram(QStringLiteral("rm"), {QStringLiteral("-rf"), m_root}); });
    QCOMPARE(runProgram(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), m_root}).exitCode, 0);
    for (const QByteArray &entry : tree) {
        // Only the first "=" splits an entry, so a rule may hold one itself. Paths and texts stay
        // byte arrays all the way to the disk, since a QString could not carry these names
        // unchanged.
        const qsizetype eq = entry.indexOf('=');
        QVERIFY(writeFileBytes(m_root, eq < 0 ? entry : entry.left(eq), eq < 0 ? QByteArray() : entry.mid(eq + 1)));
    }
    const QList<QByteArray> byRg = filesListedBy(
        findRipgrepBinary(), {QStringLiteral("--files"), QStringLiteral("--no-config"), QStringLiteral("--no-ignore-parent"),
                              QStringLiteral("-0")},
        m_root, ".txt");
    const QList<QByteArray> byGit = filesListedBy(
        QStringLiteral("git"), {QStringLiteral("ls-files"), QStringLiteral("-o"), QStringLiteral("--exclude-standard"),
                                QStringLiteral("-z")},
        m_root, ".txt");
    // The false rows must really differ. If git and rg came to agree on one of them, or a row were
    // given the wrong flag, this fails instead of passing unnoticed.
    if (gitAgrees)
        QCOMPARE(byGit, byRg);
    else
        QVERIFY(byGit != byRg);
    QStringList named;
    QStringList unlisted;
    // Sorts rg's files into the two places the tool answers in: names that are valid UTF-8 belong
    // among the matches, the others in unlisted_names in their escaped form.
    for (const QByteArray &file : byRg) {
        // QString::fromUtf8 would drop a byte order mark starting a name.
        if (QByteArrayView(file).isValidUtf8())
            named << QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom).decode(file);
        else
            unlisted << escapedNameBytes(file);
    }
    named.sort();
    unlisted.sort();
    // A row for which rg listed nothing would compare empty lists and prove nothing.
    QVERIFY(!unlisted.isEmpty() || !named.isEmpty());
    EngineAnswers both;
    globByBothEngines({{QStringLiteral("pattern"), QStringLiteral("**/*.txt")}}, both);
    if (QTest::currentTestFailed())
        return;
    // Both engines are held to rg's list one after the other. The comparison after the loop also
    // asks for the same order of the unlisted names.
    for (const ToolResult *answer : {&both.listed, &both.walked}) {
        QStringList paths = answerPaths(answer->data);
        paths.sort();
        QCOMPARE(paths, named);
        QStringList names;
        for (const QJsonValue &name : answer->data.value(QStringLiteral("unlisted_names")).toArray())
            names << name.toString();
        names.sort();
        QCOMPARE(names, unlisted);
    }
    QCOMPARE(both.listed.data.value(QStringLiteral("unlisted_names")),
             both.walked.data.value(QStringLiteral("unlisted_names")));
}

void TestFsTreeGlob::patternTakesBytesOfNamesNotUtf8_data()
{
    // Empty files below the workspace, in bytes; names outside ASCII are
    // not UTF-8, where a pattern's "?" and "*" take bytes as rg's glob does.
    QTest::addColumn<QList<QByteArray>>("tree");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("question mark takes byte 0xff")
        << QList<QByteArray>{"\xff.txt", "a.txt", "ab.txt", "\xff\xfe.txt"} << QStringLiteral("?.txt");
    QTest::newRow("two question marks take two such bytes")
        << QList<QByteArray>{"\xff.txt", "ab.txt", "\xff\xfe.txt", "\x80\x81\x82.txt"} << QStringLiteral("??.txt");
    QTest::newRow("overlong C0 AF takes two question marks")
        << QList<QByteArray>{"\xc0\xaf.txt", "\xc0.txt", "abc.txt"} << QStringLiteral("??.txt");
    QTest::newRow("encoded surrogate takes three question marks")
        << QList<QByteArray>{"\xed\xa0\x80.txt", "\xed\xa0.txt", "abc.txt"} << QStringLiteral("???.txt");
    // The pattern asks for two letters "f". It takes off.txt but not the file named by the byte
    // 0xff, whose escaped form would contain them.
    QTest::newRow("star does not take the hex digits of an escape")
        << QList<QByteArray>{"\xff.txt", "off.txt", "x\xfe.txt"} << QStringLiteral("*ff*");
    QTest::newRow("star and question mark around such a byte")
        << QList<QByteArray>{"a\xff" "b.txt", "ab.txt", "a\xff\xfe" "c.txt"} << QStringLiteral("a?b.txt");
    QTest::newRow("question mark for a byte-named folder")
        << QList<QByteArray>{"d\xff/x.txt", "de/x.txt", "dee/x.txt", "d\xff\xfe/x.txt"} << QStringLiteral("d?/*.txt");
    QTest::newRow("double star then a question mark across two byte-named folders")
        << QList<QByteArray>{"\xff/\xfe/f.txt", "a/\xff/f.txt", "ab/f.txt", "x\xff/f.txt"}
        << QStringLiteral("**/?/f.txt");
}

// The pattern itself takes a byte of a name that is not UTF-8 where rg's
// glob takes one; what matches is named by its bytes in unlisted_names.
void TestFsTreeGlob::patternTakesBytesOfNamesNotUtf8()
{
    QFETCH(QList<QByteArray>, tree);
    QFETCH(QString, pattern);
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    const auto removeTree = qScopeGuard([&] { (void)runProgram(QStringLiteral("rm"), {QStringLiteral("-rf"), m_root}); });
    for (const QByteArray &file : tree)
        QVERIFY(writeFileBytes(m_root, file, QByteArray()));
    // Here the glob is handed to rg on purpose, as its reading of the pattern is what is tested.
    // That such a glob overrides ignore files does not matter, since these trees hold none.
    QStringList rgArgs{QStringLiteral("--files"), QStringLiteral("--no-config"), QStringLiteral("-0"),
                       QStringLiteral("-g"), pattern};
    // Without a slash or "**" the tool looks at the first level only.
    if (!pattern.contains(QLatin1Char('/')) && !pattern.contains(QStringLiteral("**")))
        rgArgs << QStringLiteral("--max-depth") << QStringLiteral("1");
    const QList<QByteArray> byRg = filesListedBy(findRipgrepBinary(), rgArgs, m_root, QByteArray());
    QStringList named;
    QStringList unlisted;
    for (const QByteArray &file : byRg)
        (QByteArrayView(file).isValidUtf8() ? named : unlisted) << escapedNameBytes(file);
    named.sort();
    unlisted.sort();
    QVERIFY(!unlisted.isEmpty() || !named.isEmpty());
    EngineAnswers both;
    globByBothEngines({{QStringLiteral("pattern"), pattern}}, both);
    if (QTest::currentTestFailed())
        return;
    for (const ToolResult *answer : {&both.listed, &both.walked}) {
        QStringList paths = answerPaths(answer->data);
        paths.sort();
        QCOMPARE(paths, named);
        QStringList names;
        for (const QJsonValue &name : answer->data.value(QStringLiteral("unlisted_names")).toArray())
            names << name.toString();
        names.sort();
        QCOMPARE(names, unlisted);
    }
}

void TestFsTreeGlob::walkDoesNotFollowAParentSwappedForALink_data()
{
    // Runs the test with the kernel's openat2 and with the replacement that opens a path one part
    // after another, as both have to refuse the link.
    QTest::addColumn<bool>("withoutOpenat2");
    QTest::newRow("openat2") << false;
    QTest::newRow("component walk") << true;
}

// A folder already read is replaced by a link leading out to a folder that
// holds the same names just before its subfolder is read: nothing from
// outside is listed.
void TestFsTreeGlob::walkDoesNotFollowAParentSwappedForALink()
{
    QFETCH(bool, withoutOpenat2);
    writeFile(ws("a/b/inner.txt"));
    writeFile(m_base + QStringLiteral("/outside/b/secret.txt"));
    BeneathFs::setOpenat2Disabled(withoutOpenat2);
    bool swapped = false;
    // Called just before a folder is read. When a/b is due, a has already been read and b is known
    // as its subfolder; then a is moved out of the workspace and a link to the outside folder
    // takes its place. That folder has a b of its own, so following the link would find
    // secret.txt.
    FsGlob::setBeforeFolderReadForTests([&](const QString &belowRoot) {
        if (belowRoot == QLatin1String("a/b") && !swapped) {
            // Becomes true only when both the rename and the link have worked, and then keeps the
            // swap from being tried again. The link's target is relative to the workspace root,
            // where the link stands.
            swapped = QDir().rename(ws("a"), m_base + QStringLiteral("/a-moved"))
                && QFile::link(QStringLiteral("../outside"), ws("a"));
        }
    });
    const auto restore = qScopeGuard([] {
        FsGlob::setBeforeFolderReadForTests({});
        BeneathFs::setOpenat2Disabled(false);
    });
    const ToolResult r = call(QStringLiteral("fs.glob"), {{QStringLiteral("pattern"), QStringLiteral("**/*")},
                                                          {QStringLiteral("include_directories"), true}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // Without this a walk that never came to a/b would pass, because nothing from outside would be
    // listed either.
    QVERIFY(swapped);
    QStringList paths = sortedPaths(r.data);
    paths.removeIf([](const QString &path) { return path.contains(QLatin1String("@extra")); });
    // The names a and a/b were found before the swap and stay in the answer. Nothing below them is
    // listed, neither secret.txt nor inner.txt, which has moved away with its folder.
    QCOMPARE(paths, (QStringList{"a", "a/b"}));
}

void TestFsTreeGlob::globFailsWhenRulesCannotBeRead_data()
{
    // Asking for folders too sends a call through the walk.
    QTest::addColumn<bool>("walk");
    // The folder whose read starts with descriptors taken; none: the whole call.
    QTest::addColumn<QString>("starvedAt");
    // Descriptors left free: the ripgrep engine opens a folder, then its rules.
    QTest::addColumn<int>("spare");
    // With one descriptor left the folder sub can be opened and takes it, so its .ignore cannot
    // be. With none left, as in the next row, the folder itself already fails.
    QTest::newRow("ripgrep engine, a folder's .ignore not opened") << false << "sub" << 1;
    QTest::newRow("ripgrep engine, a folder not opened for its rules") << false << "sub" << 0;
    QTest::newRow("walk, a folder not opened") << true << "sub" << 0;
    // An empty folder name means that the descriptors are taken before the call starts, so it
    // fails at the first file it wants to open, the rules of the root.
    QTest::newRow("ripgrep engine, the root's .ignore not opened") << false << "" << 0;
    QTest::newRow("walk, the root's .ignore not opened") << true << "" << 0;
    // The root's rules are read one file at a time; ripgrep needs more to start.
    QTest::newRow("ripgrep not started, the walk's search root not opened") << false << "" << 1;
}

// Out of descriptors, an ignore file or its folder cannot be read: the call
// fails and says why, never answering as if the rules were not there.
void TestFsTreeGlob::globFailsWhenRulesCannotBeRead()
{
    QFETCH(bool, walk);
    QFETCH(QString, starvedAt);
    QFETCH(int, spare);
    buildRulesTree();
    QJsonObject args{{QStringLiteral("pattern"), QStringLiteral("**/*.txt")}};
    if (walk)
        args.insert(QStringLiteral("include_directories"), true);
    const auto kept = [](const ToolResult &r) {
        QStringList paths = sortedPaths(r.data);
        paths.removeIf([](const QString &path) { return path.contains(QLatin1String("@extra")); });
        return paths;
    };
    // The answer with descriptors to spare comes first. It proves that the rules hold in this tree
    // and is what the last call has to return to.
    const ToolResult right = call(QStringLiteral("fs.glob"), args);
    QVERIFY2(right.ok, qPrintable(right.errorMessage));
    QCOMPARE(kept(right), (QStringList{"sub/keep.txt", "top-keep.txt"}));

    // An optional, so that the hook can take the descriptors in the middle of the call and the
    // test can give them back at a moment of its choosing.
    std::optional<TakenDescriptors> taken;
    bool starved = false;
    FsGlob::setBeforeFolderReadForTests([&](const QString &belowRoot) {
        // Starves the call once, at the chosen folder. `starved` records that the descriptors were
        // in fact taken, so that a hook that was never reached cannot pass for a proper failure.
        if (!starvedAt.isEmpty() && belowRoot == starvedAt && !starved) {
            taken.emplace(spare);
            starved = taken->full();
        }
    });
    const auto restore = qScopeGuard([] { FsGlob::setBeforeFolderReadForTests({}); });
    if (starvedAt.isEmpty()) {
        taken.emplace(spare);
        starved = taken->full();
    }
    const ToolResult r = call(QStringLiteral("fs.glob"), args);
    // Given back before anything is checked, since printing a failure and the last call below need
    // descriptors of their own.
    taken.reset();
    QVERIFY(starved);
    // The paths are put into the message: an answer that came back ok with a drop file in it shows
    // at once that a rule file had been passed over.
    QVERIFY2(!r.ok, qPrintable(kept(r).join(QLatin1Char(' '))));
    QCOMPARE(r.errorCode, QStringLiteral("search_failed"));
    QVERIFY2(r.errorMessage.contains(QLatin1String("too many open files")), qPrintable(r.errorMessage));
    // Right again once descriptors are free.
    QCOMPARE(kept(call(QStringLiteral("fs.glob"), args)), kept(right));
}

void TestFsTreeGlob::starvedGlobFailsOrAnswersRight_data()
{
    // Asking for folders too sends a call through the walk.
    QTest::addColumn<bool>("walk");
    // Descriptors left free for the whole call.
    QTest::addColumn<int>("spare");
    // Each number of free descriptors lets the call get a little further before it runs out, so
    // the rows together hit the different points at which an opening can fail. With the higher
    // numbers it may well succeed.
    for (int spare = 1; spare <= 24; ++spare) {
        QTest::addRow("ripgrep engine, %d descriptors free", spare) << false << spare;
        QTest::addRow("walk, %d descriptors free", spare) << true << spare;
    }
}

// Out of descriptors anywhere in a call over two roots (one run ended, the
// next one starting), no Qt thread may start: its event dispatcher needs a
// descriptor, and without one GLib ends the program. The call fails and
// says why, or answers as it does with descriptors to spare.
void TestFsTreeGlob::starvedGlobFailsOrAnswersRight()
{
    QFETCH(bool, walk);
    QFETCH(int, spare);
    buildRulesTree();
    writeFile(ws("sub/deeper/keep.txt"));
    QJsonObject args{{QStringLiteral("pattern"), QStringLiteral("**/*.txt")}};
    if (walk)
        args.insert(QStringLiteral("include_directories"), true);
    const ToolResult right = call(QStringLiteral("fs.glob"), args);
    QVERIFY2(right.ok, qPrintable(right.errorMessage));
    QVERIFY(sortedPaths(right.data).contains(QStringLiteral("sub/deeper/keep.txt")));
    ToolResult starved;
    {
        // Lives in a block of its own, so the descriptors are free again before the answer is
        // checked.
        const TakenDescriptors taken(spare);
        QVERIFY(taken.full());
        starved = call(QStringLiteral("fs.glob"), args);
    }
    // Either outcome is right, but an ok answer must be complete. A shorter list would mean that a
    // folder or a root which could not be opened had been passed over in silence.
    if (starved.ok) {
        QCOMPARE(sortedPaths(starved.data), sortedPaths(right.data));
    } else {
        QCOMPARE(starved.errorCode, QStringLiteral("search_failed"));
        QVERIFY2(starved.errorMessage.contains(QLatin1String("too many open files")), qPrintable(starved.errorMessage));
    }
    QCOMPARE(sortedPaths(call(QStringLiteral("fs.glob"), args).data), sortedPaths(right.data));
}

namespace {
// The ripgrep children of this process, by pid.
QStringList ripgrepChildren()
{
    QStringList pids;
    // Linux lists children under the thread that started them, and ripgrep may be started from any
    // thread, so the threads of this process are all gone through.
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(QStringLiteral("/proc/self/task/") + task + QStringLiteral("/children"));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QString &pid : QString::fromLatin1(children.readAll()).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            QFile command(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
            // Told apart from other children by the "--files" in its command line. A process that
            // has ended between the two reads can no longer be opened and is left out, which is
            // right, since it does not run any more.
            if (command.open(QIODevice::ReadOnly) && command.readAll().contains("--files"))
                pids << pid;
        }
    }
    return pids;
}
}

void TestFsTreeGlob::globLeavesNothingBehind_data()
{
    QTest::addColumn<QString>("outcome");
    QTest::newRow("finished") << "finished";
    QTest::newRow("stopped at its cap") << "stopped";
    QTest::newRow("cancelled while ripgrep runs") << "cancelled";
    // The tests below compare these strings: "finished" changes nothing in the call, "starved"
    // takes all but one descriptor for the whole call, and both names ending in "rules unread"
    // take the last one just when the folder sub is read.
    QTest::newRow("the whole call with one descriptor free") << "starved";
    QTest::newRow("rules unread") << "rules unread";
    QTest::newRow("walk, rules unread") << "walk rules unread";
}

// Many calls, each ending the same way, leave no descriptor open and no
// ripgrep running once the work they handed on is done.
void TestFsTreeGlob::globLeavesNothingBehind()
{
    QFETCH(QString, outcome);
    for (int i = 0; i < 30; ++i)
        writeFile(ws(QStringLiteral("d%1/f.txt").arg(i)));
    writeFile(ws("sub/.ignore"), "drop.txt\n");
    writeFile(ws("sub/keep.txt"));
    QJsonObject args{{QStringLiteral("pattern"), QStringLiteral("**/*.txt")}};
    if (outcome == QLatin1String("stopped"))
        args.insert(QStringLiteral("max_results"), 3);
    if (outcome == QLatin1String("walk rules unread"))
        args.insert(QStringLiteral("include_directories"), true);
    const ToolResult right = call(QStringLiteral("fs.glob"), args);
    QVERIFY2(right.ok, qPrintable(right.errorMessage));
    std::optional<TakenDescriptors> taken;
    // Rules a call read before may be kept, and then no folder is read.
    bool starvedNow = false;
    int starvedCalls = 0;
    CancellationTokenPtr token;
    // Acts at the folder sub alone, which holds the only .ignore of this tree. Depending on the
    // outcome it takes every descriptor or cancels the running call through its token; for the
    // other outcomes it does nothing.
    FsGlob::setBeforeFolderReadForTests([&](const QString &belowRoot) {
        if (belowRoot != QLatin1String("sub"))
            return;
        if (outcome.endsWith(QLatin1String("rules unread")) && !taken)
            starvedNow = taken.emplace(0).full();
        if (outcome == QLatin1String("cancelled") && token)
            token->requestCancel();
    });
    const auto restore = qScopeGuard([] { FsGlob::setBeforeFolderReadForTests({}); });
    // One call with everything made fresh: a new token, since a cancelled one stays cancelled, and
    // no starving noted yet. The descriptors are given back before it returns, so the counting
    // afterwards sees only what the call itself has left.
    const auto once = [&] {
        ToolInvokeOptions options;
        token = std::make_shared<CancellationToken>();
        options.cancelToken = token;
        starvedNow = false;
        if (outcome == QLatin1String("starved"))
            starvedNow = taken.emplace(1).full();
        // Called through the registry's own invoke because the cancel token has to be passed along
        // in the options.
        const ToolResult r = app()->toolRegistry()->invoke(QStringLiteral("fs.glob"), args, options);
        taken.reset();
        return r;
    };
    (void)once();
    // The first call is not measured. It may start threads and open things that stay for good, so
    // the count is taken after it, once its ripgrep has gone.
    QTRY_COMPARE_WITH_TIMEOUT(ripgrepChildren(), QStringList(), 20000);
    const int before = openFileDescriptors();
    // With forty calls a single descriptor lost per call would leave the count forty higher, far
    // outside anything that changes by chance.
    for (int i = 0; i < 40; ++i) {
        const ToolResult r = once();
        // Another thread may let a descriptor go just after all were taken:
        // a starved call fails and says why, or answers right.
        if (starvedNow) {
            ++starvedCalls;
            if (r.ok)
                QCOMPARE(sortedPaths(r.data), sortedPaths(right.data));
            else
                QVERIFY2(r.errorMessage.contains(QLatin1String("too many open files")), qPrintable(r.errorMessage));
        }
    }
    // A starved call that found its rules already kept reads no folder and proves nothing, so at
    // least one call must really have met the shortage.
    if (outcome == QLatin1String("starved") || outcome.endsWith(QLatin1String("unread")))
        QVERIFY(starvedCalls > 0);
    QTRY_COMPARE_WITH_TIMEOUT(ripgrepChildren(), QStringList(), 20000);
    // Tried again for up to 20 seconds, because readers may still let go of their folders shortly
    // after the call has answered.
    QTRY_COMPARE_WITH_TIMEOUT(openFileDescriptors(), before, 20000);
}

void TestFsTreeGlob::globStagedWrites()
{
    writeFile(ws("on-disk.txt"));
    PendingWritesStore *pending = app()->pendingWrites();
    // Three staged writes: a new file in a folder that does not exist on disk, a change to a file
    // that does, and a new file outside the workspace, which has no path relative to it and must
    // not be listed.
    pending->stage({ws("deep/staged.txt"), QStringLiteral("deep/staged.txt"), QString(), QStringLiteral("s"), true,
                    QString(), {}});
    pending->stage({ws("on-disk.txt"), QStringLiteral("on-disk.txt"), QStringLiteral("x"), QStringLiteral("y"), false,
                    QString(), {}});
    pending->stage({m_base + QStringLiteral("/elsewhere.txt"), QString(), QString(), QStringLiteral("e"), true,
                    QString(), {}});

    FsGlobTool withStore(app()->workspaceService(), pending);
    const ToolResult r = withStore.execute({{QStringLiteral("pattern"), QStringLiteral("*.txt")}}, ToolExecutionContext());
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The file that is both on disk and staged appears once, and the check below expects it not to
    // be marked as staged. Only the file that exists nowhere but in the store is.
    QCOMPARE(sortedPaths(r.data), (QStringList{"deep/staged.txt", "on-disk.txt"}));
    for (const QJsonValue &match : r.data.value(QStringLiteral("matches")).toArray()) {
        const QJsonObject object = match.toObject();
        QCOMPARE(object.value(QStringLiteral("staged")).toBool(),
                 object.value(QStringLiteral("path")).toString() == QLatin1String("deep/staged.txt"));
    }
    // The registered instance has no store: staged files are not listed.
    const ToolResult registered = call(QStringLiteral("fs.glob"), {{QStringLiteral("pattern"), QStringLiteral("*.txt")}});
    QCOMPARE(sortedPaths(registered.data), QStringList{"on-disk.txt"});
}

void TestFsTreeGlob::writeAtomic_data()
{
    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("replaced");

    const QJsonObject path{{QStringLiteral("path"), QStringLiteral("dir/f.txt")}};
    // Adds a row's arguments to the fixed path. A later key of the same name would replace an
    // earlier one.
    auto with = [&](std::initializer_list<QPair<QString, QJsonValue>> extra) {
        QJsonObject args = path;
        for (const auto &[key, value] : extra)
            args.insert(key, value);
        return args;
    };
    QTest::newRow("creates file") << QByteArray() << with({{"content", "hello"}}) << QByteArray("hello") << false;
    QTest::newRow("overwrites") << QByteArray("old old old") << with({{"content", "new"}}) << QByteArray("new") << true;
    // An empty "content" gives way to "contents" when that is sent too, and so does one that is no
    // string. Where only an empty "content" is sent, as in a later row, it is meant and the file
    // becomes empty.
    QTest::newRow("contents when content is empty")
        << QByteArray() << with({{"content", ""}, {"contents", "abc"}}) << QByteArray("abc") << false;
    QTest::newRow("content wins over contents")
        << QByteArray() << with({{"content", "one"}, {"contents", "two"}}) << QByteArray("one") << false;
    QTest::newRow("accented letter is two bytes") << QByteArray() << with({{"content", QStringLiteral("\u00e9")}})
                                                  << QByteArray("\xC3\xA9") << false;
    QTest::newRow("contents when content is no string")
        << QByteArray() << with({{"content", 5}, {"contents", "abc"}}) << QByteArray("abc") << false;
    QTest::newRow("empty content empties the file")
        << QByteArray("old") << with({{"content", ""}}) << QByteArray() << true;
    // Large texts go from the arguments to the file in pieces.
    const QString large = QString(5 << 20, QLatin1Char('l')) + QStringLiteral("\"\\\n\u00e9\u20ac\U0001F600");
    // Five times 2 to the 20th letters are 5242880 bytes. The seven UTF-16 units behind them add
    // 12 bytes: three of one byte, then letters of two, three and four bytes. The quote, the
    // backslash and the line break also need escaping in JSON, so a length taken from the wrong
    // form would show.
    QTest::newRow("large text, not ASCII") << QByteArray("old") << with({{"content", large}}) << large.toUtf8()
                                           << true;
    QTest::newRow("apply false still writes at once")
        << QByteArray("before") << with({{"content", "after"}, {"apply", false}}) << QByteArray("after") << true;
}

void TestFsTreeGlob::writeAtomic()
{
    QFETCH(QByteArray, existing);
    QFETCH(QJsonObject, args);
    QFETCH(QByteArray, expected);
    QFETCH(bool, replaced);
    QVERIFY(QDir().mkpath(ws("dir")));
    // An empty `existing` means that no file is made beforehand, so the call creates it and the
    // row expects replaced to be false.
    if (!existing.isEmpty())
        writeFile(ws("dir/f.txt"), existing);
    // With automatic applying off, writes can be staged for approval. This tool must write at once
    // all the same, hence the checks for an empty store and no staged event. The setting is put
    // back before the first check, because a failing check leaves the function.
    app()->settings()->setAgentAutoApplyWrites(false);
    const qint64 after = app()->eventBus()->latestSeq();
    const ToolResult r = call(QStringLiteral("fs.write_atomic"), args);
    app()->settings()->setAgentAutoApplyWrites(true);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(readAll(ws("dir/f.txt")), expected);
    // Counts bytes, not characters: the accented letter alone gives 2.
    QCOMPARE(r.data.value(QStringLiteral("bytes_written")).toInteger(), expected.size());
    QCOMPARE(r.data.value(QStringLiteral("replaced")).toBool(), replaced);
    QCOMPARE(r.data.value(QStringLiteral("created")).toBool(), !replaced);
    QCOMPARE(r.data.value(QStringLiteral("path")).toString(), QStringLiteral("dir/f.txt"));
    QVERIFY(app()->pendingWrites()->all().isEmpty());
    // Looks only at events after the number noted before the call. Exactly one is expected, so a
    // write that announced itself twice would fail.
    const QList<BusEvent> written = eventsOfType(QStringLiteral("workspace.file_written"), after);
    QCOMPARE(written.size(), 1);
    QCOMPARE(written.first().payload.value(QStringLiteral("created")).toBool(), !replaced);
    QCOMPARE(written.first().payload.value(QStringLiteral("atomic")).toBool(), true);
    QVERIFY(eventsOfType(QStringLiteral("workspace.file_staged"), after).isEmpty());
}

void TestFsTreeGlob::writeAtomicRefusals()
{
    QVERIFY(QDir().mkpath(ws("folder")));
    writeFile(m_base + QStringLiteral("/outside/t.txt"), "outside");
    QVERIFY(QFile::link(m_base + QStringLiteral("/outside/t.txt"), ws("out-file")));
    QVERIFY(QFile::link(m_base + QStringLiteral("/outside"), ws("out-dir")));
    writeFile(m_base + QStringLiteral("/extra/e.txt"), "extra");
    QVERIFY(app()->workspaceService()->addExtraFolder(m_base + QStringLiteral("/extra")));

    const qint64 after = app()->eventBus()->latestSeq();
    // The last row goes through the name of a registered extra folder. fs.glob answers with such
    // paths, but this tool writes below the workspace root only.
    const QList<QPair<QString, QString>> cases{
        {QStringLiteral("folder"), QStringLiteral("is_directory")},
        {QStringLiteral("out-file"), QStringLiteral("path_outside_workspace")},
        {QStringLiteral("out-dir/t.txt"), QStringLiteral("path_outside_workspace")},
        {QStringLiteral("@extra/extra/e.txt"), QStringLiteral("path_outside_workspace")},
    };
    for (const auto &[path, code] : cases) {
        const ToolResult r = call(QStringLiteral("fs.write_atomic"),
                                  {{QStringLiteral("path"), path}, {QStringLiteral("content"), QStringLiteral("pwned")}});
        QVERIFY2(!r.ok, qPrintable(path));
        QCOMPARE(r.errorCode, code);
    }
    // A file its user may not write, as an editor would refuse it.
    writeFile(ws("locked.txt"), "locked");
    // Putting a new file in the old one's place by a rename asks only for write permission on the
    // folder, which is given here. The refusal therefore has to come from looking at the file's
    // own permissions.
    QVERIFY(QFile::setPermissions(ws("locked.txt"), QFile::ReadOwner | QFile::ReadGroup));
    const ToolResult locked = call(QStringLiteral("fs.write_atomic"), {{QStringLiteral("path"), QStringLiteral("locked.txt")},
                                                                       {QStringLiteral("content"), QStringLiteral("pwned")}});
    QVERIFY(!locked.ok);
    QCOMPARE(locked.errorCode, QStringLiteral("permission_denied"));
    // The refusals must also have left everything as it was: the files inside and outside are read
    // back, and no written event may have been sent for any of the calls.
    QCOMPARE(readAll(ws("locked.txt")), QByteArray("locked"));
    QCOMPARE(readAll(m_base + QStringLiteral("/outside/t.txt")), QByteArray("outside"));
    QCOMPARE(readAll(m_base + QStringLiteral("/extra/e.txt")), QByteArray("extra"));
    QVERIFY(eventsOfType(QStringLiteral("workspace.file_written"), after).isEmpty());
}

void TestFsTreeGlob::writeAtomicFailureKeepsOldFile()
{
    const QByteArray old(64 * 1024, 'o');
    writeFile(ws("keep.txt"), old);
    const qint64 after = app()->eventBus()->latestSeq();
    ToolResult r;
    // The call runs under a limit on the size of files, so writing the 8192 new bytes fails part
    // of the way through. The old file is eight times as large, so a file that had been cut or
    // partly overwritten could not be mistaken for it.
    callUnderFileSizeLimit(QStringLiteral("fs.write_atomic"),
                           {{QStringLiteral("path"), QStringLiteral("keep.txt")},
                            {QStringLiteral("content"), QString(8192, QLatin1Char('n'))}},
                           &r);
    QCOMPARE(r.status, 500);
    QVERIFY(!r.errorCode.isEmpty());
    QCOMPARE(readAll(ws("keep.txt")), old);
    // Hidden files are listed too, so a temporary file left behind by the failed write would show
    // up here.
    QCOMPARE(QDir(m_root).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("keep.txt")});
    QVERIFY(eventsOfType(QStringLiteral("workspace.file_written"), after).isEmpty());
}

void TestFsTreeGlob::abortBeforeWork_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<int>("status");

    // Each tool is run once with a token that is cancelled already, answered by 499, and once with
    // a deadline that has passed, answered by 408.
    for (const char *tool : {"fs.tree", "fs.glob", "fs.write_atomic"}) {
        QTest::addRow("%s cancelled", tool) << QString::fromLatin1(tool) << true << 499;
        QTest::addRow("%s past its deadline", tool) << QString::fromLatin1(tool) << false << 408;
    }
}

void TestFsTreeGlob::abortBeforeWork()
{
    QFETCH(QString, tool);
    QFETCH(bool, cancel);
    QFETCH(int, status);
    writeFile(ws("a/b.txt"));
    ToolExecutionContext ctx;
    if (cancel) {
        ctx.cancelToken = std::make_shared<CancellationToken>();
        ctx.cancelToken->requestCancel();
    } else {
        ctx.deadlineMs = 1;
    }
    // The tool is made here and run directly, so the cancelled or expired context reaches its own
    // check and is not dealt with earlier by the registry.
    std::unique_ptr<ITool> instance;
    if (tool == QLatin1String("fs.tree"))
        instance = std::make_unique<FsTreeTool>(app()->workspaceService());
    else if (tool == QLatin1String("fs.glob"))
        instance = std::make_unique<FsGlobTool>(app()->workspaceService(), app()->pendingWrites());
    else
        instance = std::make_unique<FsWriteAtomicTool>(app()->workspaceService(), app()->eventBus());
    // One set of arguments serves all three tools. They are good enough for the write to succeed,
    // so the missing new.txt at the end shows that the tool stopped before doing any work.
    const ToolResult r = instance->execute({{QStringLiteral("path"), QStringLiteral("new.txt")},
                                            {QStringLiteral("pattern"), QStringLiteral("**")},
                                            {QStringLiteral("content"), QStringLiteral("x")}},
                                           ctx);
    QCOMPARE(r.status, status);
    QVERIFY(r.data.isEmpty());
    QVERIFY(!QFile::exists(ws("new.txt")));
}

// ripgrep's config variable names the file a glob tree writes. It is set
// before the application's threads start: changing the environment while a
// thread reads it (the bus library does) can crash the program.
VORLEX_TEST_ENTRY
{
    TestEnv::isolate();
    qputenv("RIPGREP_CONFIG_PATH", QFile::encodeName(TestEnv::home() + QStringLiteral("/ripgreprc")));
    VorlexApp app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestFsTreeGlob tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_fstreeglob.moc"

void TestFsTreeGlob::buildNamesThatSortApart(int folders, int perFolder)
{
    // Case-only twins, '-' and '.' that sort before '/' by bytes, and names
    // whose UTF-16 order is not their code points' order.
    static const QStringList folderForms{QStringLiteral("d%1"), QStringLiteral("d%1-x"), QStringLiteral("d%1.x"),
                                         QStringLiteral("D%1"), QStringLiteral("d%1\u00e9")};
    // In UTF-16 the emoji starts with a surrogate, 0xD83D, and sorts before the ligature U+FB01;
    // by code point or by UTF-8 bytes it sorts after it. An engine that ordered bytes where the
    // walk orders QStrings would swap the two.
    static const QStringList fileForms{QStringLiteral("k%1.txt"),         QStringLiteral("K%1.txt"),
                                       QStringLiteral("k%1-a.txt"),       QStringLiteral("k%1.a.txt"),
                                       QStringLiteral("k%1\u00e9.txt"),   QStringLiteral("k%1\ufb01.txt"),
                                       QStringLiteral("k%1\U0001F600.txt")};
    for (int d = 0; d < folders; ++d) {
        // The remainder picks the form and the quotient the number, so no two folders share a
        // name. Folder 7 takes form 2 with number 1 and becomes "d001.x". Files work alike with
        // seven forms: file 9 is "k0001-a.txt".
        const QString folder = folderForms.at(d % folderForms.size()).arg(d / folderForms.size(), 3, 10, QLatin1Char('0'));
        for (int f = 0; f < perFolder; ++f)
            writeFile(ws(folder + QLatin1Char('/') + fileForms.at(f % fileForms.size()).arg(f / fileForms.size(), 4, 10, QLatin1Char('0'))));
    }
}

void TestFsTreeGlob::ripgrepAnswersAsTheWalkAroundItsCap_data()
{
    QTest::addColumn<int>("folders");
    QTest::addColumn<int>("perFolder");
    QTest::addColumn<int>("cap");
    // A cap equal to the number of matches leaves nothing out, so this answer must not be called
    // truncated, while one below must. An engine that stopped as soon as the cap was full, without
    // looking for one more file, could not tell the two apart.
    QTest::newRow("one folder, cap exactly every match") << 1 << 1100 << 1100;
    QTest::newRow("one folder, cap one above every match") << 1 << 1100 << 1101;
    QTest::newRow("one folder, cap one below every match") << 1 << 1100 << 1099;
    // The caps and counts below lie around multiples of 512, the size of a sorted run: 1024 is two
    // runs, 3584 seven and 4096 eight. One more or one less than these is where joining the runs
    // could lose or repeat a file.
    QTest::newRow("one folder, cap at a sorted run's edge") << 1 << 1100 << 512;
    QTest::newRow("one folder, cap one past a sorted run") << 1 << 1100 << 513;
    QTest::newRow("one folder, cap inside the second run") << 1 << 1100 << 700;
    QTest::newRow("two full runs exactly") << 1 << 1024 << 1024;
    QTest::newRow("one file per folder, cap exactly every match") << 1030 << 1 << 1030;
    QTest::newRow("one file per folder, cap one below") << 1030 << 1 << 1029;
    QTest::newRow("one file per folder, cap at a run's edge") << 1030 << 1 << 512;
    QTest::newRow("a few files per folder, runs across folders") << 150 << 7 << 1050;
    // Counts around the sorted runs' size, uncut, and cuts in the last run.
    QTest::newRow("no match at all") << 0 << 0 << 10;
    QTest::newRow("one match") << 1 << 1 << 10;
    for (const int count : {511, 512, 513, 1023, 1024, 1025, 1536, 4097}) {
        const QByteArray one = QByteArray::number(count) + " matches in one folder, uncut";
        QTest::newRow(one.constData()) << 1 << count << 5000;
    }
    QTest::newRow("1536 matches, three per folder, uncut") << 512 << 3 << 5000;
    QTest::newRow("4097 matches, one per folder, uncut") << 4097 << 1 << 5000;
    QTest::newRow("4097 matches, cap inside the last run") << 1 << 4097 << 4000;
    QTest::newRow("4097 matches, cap at the end of the last whole run") << 1 << 4097 << 4096;
    QTest::newRow("4097 matches, cap at the end of the seventh run") << 1 << 4097 << 3584;
    // 205 folders with five files each are 1025 matches, so a cap of 1024 leaves out a single file
    // and falls exactly on the end of the second run, with the runs reaching across folders.
    QTest::newRow("1025 matches over folders, cap at the second run's end") << 205 << 5 << 1024;
}

// The ripgrep engine and the walk give the same count and truncation at,
// below and above the cap; uncut, the same paths in the same order, and
// rg's own set of names; cut, files of the whole answer in the walk's order.
void TestFsTreeGlob::ripgrepAnswersAsTheWalkAroundItsCap()
{
    QFETCH(int, folders);
    QFETCH(int, perFolder);
    QFETCH(int, cap);
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    buildNamesThatSortApart(folders, perFolder);
    const int total = folders * perFolder;
    FsGlobTool tool(app()->workspaceService(), nullptr);
    const auto glob = [&](const QJsonObject &callArgs) { return tool.execute(callArgs, ToolExecutionContext()); };
    const QJsonObject args{{QStringLiteral("pattern"), QStringLiteral("**/*.txt")}, {QStringLiteral("max_results"), cap}};
    EngineAnswers both;
    globByBothEngines(args, both, glob);
    if (QTest::currentTestFailed())
        return;
    // Strictly less: 150 folders with seven files are 1050 matches, and with a cap of 1050 the
    // answer is whole.
    const bool cut = cap < total;
    QCOMPARE(both.listed.data.value(QStringLiteral("truncated")).toBool(), cut);
    QCOMPARE(both.walked.data.value(QStringLiteral("truncated")).toBool(), cut);
    QCOMPARE(both.listedPaths.size(), std::min(cap, total));
    QCOMPARE(both.listed.data.value(QStringLiteral("count")).toInt(), std::min(cap, total));
    QCOMPARE(both.walkedPaths.size(), std::min(cap, total));
    // The names here are unusual but valid UTF-8, so none of them may end up in unlisted_names.
    QVERIFY(!both.listed.data.contains(QStringLiteral("unlisted_names")));
    if (!cut) {
        QCOMPARE(both.listedPaths, both.walkedPaths);
        QProcess rg;
        rg.setWorkingDirectory(m_root);
        // No ignore file exists in this tree, so rg lists every file, and the result can be
        // compared with the engines' as a plain set.
        rg.start(findRipgrepBinary(), {QStringLiteral("--files"), QStringLiteral("--null"), QStringLiteral("--no-config")});
        QVERIFY(rg.waitForFinished(30000));
        QStringList byRg;
        for (const QByteArray &name : rg.readAllStandardOutput().split('\0')) {
            if (name.endsWith(".txt"))
                byRg << QString::fromUtf8(name.startsWith("./") ? name.mid(2) : name);
        }
        byRg.sort();
        QStringList ours = both.listedPaths;
        ours.sort();
        QCOMPARE(ours, byRg);
        return;
    }
    // Asks the walk for everything, with the cap at the exact total, to learn its order. A cut
    // ripgrep answer may hold other files than a cut walk, so the two cut answers are not compared
    // directly.
    QJsonObject allArgs = args;
    allArgs.insert(QStringLiteral("include_directories"), true);
    allArgs.insert(QStringLiteral("max_results"), total);
    QStringList inWalkOrder = answerPaths(glob(allArgs).data);
    QCOMPARE(inWalkOrder.size(), total);
    const QSet<QString> picked(both.listedPaths.cbegin(), both.listedPaths.cend());
    // A set drops repeated paths, so a size equal to the cap shows that no file was named twice.
    QCOMPARE(picked.size(), cap);
    // What remains of the walk's full list are the files ripgrep's answer picked, in walk order.
    // The answer must equal it, so its files come from the whole list and stand in the right
    // order.
    inWalkOrder.removeIf([&](const QString &path) { return !picked.contains(path); });
    QCOMPARE(both.listedPaths, inWalkOrder);
}

// A call is cut at its cap once the ignore files of the folder of the file
// past the cap are read, while ripgrep still lists files in that folder,
// not only once it ends. The stand-in goes on listing only once that
// folder's ignore file has been opened, and gives up after 20 s.
void TestFsTreeGlob::ripgrepCutAtItsCapOnceTheLastFolderIsRead()
{
    const QString childOut = qEnvironmentVariable(kChildOut);
    if (!childOut.isEmpty()) {
        QCOMPARE(findRipgrepBinary(), qEnvironmentVariable(kChildRg));
        writeFile(ws(QStringLiteral("a/b/c/d/f0.txt")));
        writeFile(ws(QStringLiteral("a/b/c/d/.ignore")), "# none\n");
        writeFile(ws(QStringLiteral("a/b/c/e/.ignore")), "# none\n");
        FsGlobTool tool(app()->workspaceService(), nullptr);
        const ToolResult r = tool.execute({{QStringLiteral("pattern"), QStringLiteral("**/*.txt")},
                                           {QStringLiteral("max_results"), 101}},
                                          ToolExecutionContext());
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        QFile out(childOut);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QJsonDocument(r.data).toJson());
        return;
    }
    // Also skips where the number of processors is not known, as the function then returns 0.
    if (std::thread::hardware_concurrency() < 2)
        QSKIP("One processor: the ignore files are read on the calling thread only.");
    // The system's own: a shim on the search path may need more than the
    // child's environment holds.
    const QByteArray python = QFile::encodeName(
        QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin"), QStringLiteral("/bin")}));
    if (python.isEmpty())
        QSKIP("python3 is not installed");
    QTemporaryDir tools;
    QVERIFY(tools.isValid());
    const QString gaveUp = tools.filePath(QStringLiteral("gave-up"));
    // Four folders queued at once start the readers; a hundred files in the
    // last of them keep the call below its cap. Once the readers have opened
    // its ignore file, as inotify reports, one folder more.
    const QByteArray script = "#!" + python + "\n"
        "import ctypes, os, select, sys\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "def opened(folder):\n"
        "    watch = libc.inotify_init1(os.O_CLOEXEC)\n"
        "    assert libc.inotify_add_watch(watch, folder, 0x20) >= 0\n"
        "    return watch\n"
        "first, last = opened(b'a/b/c/d'), opened(b'a/b/c/e')\n"
        "def put(*paths):\n"
        "    sys.stdout.buffer.write(b''.join(p.encode() + b'\\0' for p in paths))\n"
        "    sys.stdout.buffer.flush()\n"
        "put('a/b/c/d/f0.txt', *['a/b/c/d/g%d.txt' % i for i in range(100)])\n"
        "select.select([first], [], [], 20)\n"
        "put('a/b/c/e/h0.txt', 'a/b/c/e/h1.txt')\n"
        "if not select.select([last], [], [], 20)[0]:\n"
        "    open('" + QFile::encodeName(gaveUp) + "', 'w').close()\n"
        "while True:\n"
        "    put('a/b/c/e/k.txt')\n";
    // The script sets up both watches before it names any path, so no opening can slip by unseen.
    // At the end it lists the same file without stopping, so a call that waited for ripgrep to
    // finish would run into the parent's 60 second limit instead of answering.
    const QString rg = tools.filePath(QStringLiteral("rg"));
    writeFile(rg, script);
    QVERIFY(QFile::setPermissions(rg, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString outFile = tools.filePath(QStringLiteral("result.json"));
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), tools.path());
    env.insert(QString::fromLatin1(kChildOut), outFile);
    env.insert(QString::fromLatin1(kChildRg), rg);
    const ProcessRun run = runProgram(QCoreApplication::applicationFilePath(),
                                      {QStringLiteral("ripgrepCutAtItsCapOnceTheLastFolderIsRead")}, env, 60000);
    QVERIFY2(run.exitCode == 0, run.out.constData());
    const QJsonObject answer = QJsonDocument::fromJson(readAll(outFile)).object();
    QVERIFY(!QFileInfo::exists(gaveUp));
    QCOMPARE(answer.value(QStringLiteral("truncated")).toBool(), true);
    // The cut leaves 101 files, all from the first folder, and the answer starts with f0.txt,
    // which sorts before the g files.
    QCOMPARE(answer.value(QStringLiteral("count")).toInt(), 101);
    QCOMPARE(answerPaths(answer).first(), QStringLiteral("a/b/c/d/f0.txt"));
}

void TestFsTreeGlob::ripgrepCallsAnswerAndLetGoWithTheWorkPoolBusy_data()
{
    QTest::addColumn<bool>("poolFull");
    QTest::addColumn<int>("threads");
    // Crosses the two conditions: whether the work pool can lend a thread, and whether calls run
    // side by side. Zero help from the pool together with four callers is the hardest case.
    QTest::newRow("pool idle, one caller") << false << 1;
    QTest::newRow("pool idle, callers on four threads") << false << 4;
    QTest::newRow("every pool thread held, one caller") << true << 1;
    QTest::newRow("every pool thread held, callers on four threads") << true << 4;
}

// Calls from several threads answer as one call alone does, also while
// every thread of the work pool is held by long work; once they have
// answered, no readers of theirs are left holding the workspace open.
void TestFsTreeGlob::ripgrepCallsAnswerAndLetGoWithTheWorkPoolBusy()
{
    QFETCH(bool, poolFull);
    QFETCH(int, threads);
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    buildNamesThatSortApart(200, 12);
    FsGlobTool tool(app()->workspaceService(), nullptr);
    const QJsonObject args{{QStringLiteral("pattern"), QStringLiteral("**/*.txt")}, {QStringLiteral("max_results"), 5000}};
    // One call with nothing else going on gives the answer all later ones are compared with. It is
    // itself checked against the walk and against 200 folders with 12 files each, 2400 in all.
    EngineAnswers alone;
    globByBothEngines(args, alone, [&](const QJsonObject &callArgs) { return tool.execute(callArgs, ToolExecutionContext()); });
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(alone.listedPaths, alone.walkedPaths);
    QCOMPARE(alone.listedPaths.size(), 200 * 12);
    // What is left of earlier calls goes first.
    QThreadPool *work = AsyncWork::pool();
    QVERIFY(work->waitForDone(30000));
    // Each call's readers hold the search root open until they end; Qt's own
    // handles and threads come and go with its pools' threads.
    const auto handlesInside = [&] {
        // Each entry here is a link to what the descriptor has open. Those that lead below the
        // test's own folder are counted; the slash after m_base keeps a folder whose name merely
        // starts alike from counting.
        const QDir fds(QStringLiteral("/proc/self/fd"));
        const QStringList open = fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        return std::count_if(open.cbegin(), open.cend(), [&](const QString &fd) {
            return QFile::symLinkTarget(fds.filePath(fd)).startsWith(m_base + QLatin1Char('/'));
        });
    };
    // Nothing may be open before the calls start, or the same count after them could not show that
    // they have let go.
    QCOMPARE(handlesInside(), qsizetype(0));

    // Both semaphores are shared with the tasks that hold the pool's threads. Each task has its
    // own reference, so they stay valid even if the test returns early while a task is still
    // waiting.
    auto held = std::make_shared<QSemaphore>();
    auto started = std::make_shared<QSemaphore>();
    // One task for each thread the pool may have. With the pool left idle this is 0, and then the
    // release and the acquire below do nothing and succeed at once.
    const int holders = poolFull ? work->maxThreadCount() : 0;
    for (int i = 0; i < holders; ++i)
        work->start([held, started] {
            started->release();
            held->acquire();
        });
    // Frees the held threads on every way out. A failed check that left them waiting would block
    // the work pool for the rest of the program.
    const auto letGo = qScopeGuard([&] { held->release(holders); });
    // Waits until every task has really started, so that the pool has no free thread when the
    // calls begin and not merely a full queue.
    QVERIFY(started->tryAcquire(holders, 30000));

    // The callers get a pool of their own. In the work pool they would only queue behind the tasks
    // that hold it.
    auto callers = std::make_unique<QThreadPool>();
    callers->setMaxThreadCount(threads);
    QList<QFuture<QStringList>> answers;
    // Three calls per thread, so four threads make twelve, and a thread starts its next call while
    // the others are still in theirs. All of them use one tool object, which has to stand that.
    for (int i = 0; i < threads * 3; ++i)
        answers << QtConcurrent::run(callers.get(), [&] { return answerPaths(tool.execute(args, ToolExecutionContext()).data); });
    // The calls must finish although the work pool has no thread to lend, so an engine that waited
    // for one would run into this limit. It also ensures that no call still uses the tool and the
    // arguments, which the tasks hold by reference.
    QVERIFY(callers->waitForDone(60000));
    for (const QFuture<QStringList> &answer : answers)
        QCOMPARE(answer.result(), alone.listedPaths);
    // Checked while the work pool is still held in the full rows, since the guard runs only at the
    // end. Readers that were queued there and kept the search root open until their turn would
    // therefore be seen.
    QTRY_COMPARE_WITH_TIMEOUT(handlesInside(), qsizetype(0), 10000);
}
