/*
 * Checks RivodeLs, which turns a folder tree into an indented text listing. Some tests build
 * DirNode trees by hand and call formatTree, extensionSummary or ignoreGlobMatches directly; the
 * others run RivodeLs::list over a backend, either a memory tree or real files in a temporary
 * folder. Expected answers are mostly compared as whole strings, so spacing, order, ellipses and
 * closing notes are all part of what is pinned down. The expected order relies on the collation
 * locale, which the entry point sets before the application object exists.
 */
#include "core/tools/rivode/rivodels.h"
#include "core/workspace/localfilebackend.h"
#include "tests/support/forwardingbackend.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QProcess>
#include <QTest>

namespace {

// Expected when the answer leaves entries out: after a failed root listing, a spent time budget,
// the file limit or a cut at the character budget. Folders left unlisted by the listing limit do
// not bring it; see foldersPastListingLimit.
const QString kN1 = QStringLiteral(
    "target_directory is too large (either too many children or their names are too long). Immediate children were "
    "truncated. Try doing more specific search or use terminal tool.");
// Goes with answers that contain an extension summary line. When it meets the note above, the two
// become a list under a single "Note:".
const QString kN2 = QStringLiteral("File extension counts do not include files ignored by .gitignore.");
// Starts with its own blank line because it is appended after the other note, not merged into the
// "Note:" list.
const QString kTimedOut = QStringLiteral("\n\nNote: The operation timed out after 5 seconds. The result is incomplete.");

// Builds a node the way a finished walk would leave it: fileCount and extCounts cover the whole
// subtree, not just the folder's own files. Children are complete before their parent is built, so
// adding up one level is enough. For demoTree, img has 1 file, src has 3 + 1 = 4, and the root has
// 2 + 4 = 6.
RivodeLs::DirNode dir(const QString &name, const QStringList &files, const QList<RivodeLs::DirNode> &dirs = {})
{
    RivodeLs::DirNode node;
    // The path is the same for nested nodes, so img gets /srv/demo/img although it lies in src.
    // Tests that care about the root's path overwrite it.
    node.path = QStringLiteral("/srv/demo/") + name;
    node.name = name;
    for (const QString &file : files) {
        node.files.append(RivodeLs::FileNode{file});
        const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
        // A dot counts only with text on both sides. "main.cpp" gives ".cpp", while ".bashrc" (dot
        // at 0), "name." (dot at the end) and "x" (lastIndexOf gives -1) fall under the empty key.
        node.extCounts[dot > 0 && dot < file.size() - 1 ? file.mid(dot) : QString()] += 1;
        ++node.fileCount;
    }
    for (const RivodeLs::DirNode &child : dirs) {
        node.dirs.append(child);
        node.fileCount += child.fileCount;
        for (auto it = child.extCounts.cbegin(); it != child.extCounts.cend(); ++it)
            node.extCounts[it.key()] += it.value();
    }
    return node;
}

// The tree of the documented example.
RivodeLs::DirNode demoTree()
{
    RivodeLs::DirNode root = dir(QStringLiteral("demo"), {QStringLiteral("notes.txt"), QStringLiteral("build.sh")},
                                 {dir(QStringLiteral("src"),
                                      {QStringLiteral("main.cpp"), QStringLiteral("app.h"), QStringLiteral("app.cpp")},
                                      {dir(QStringLiteral("img"), {QStringLiteral("logo.png")})}),
                                  dir(QStringLiteral("docs"), {})});
    // Without this the path would be /srv/demo/demo, as dir() appends the name.
    root.path = QStringLiteral("/srv/demo");
    return root;
}

// A memory tree whose listings can be made to fail or to take long.
class FakeBackend final : public ForwardingMemoryBackend {
public:
    // Compared as an exact string, so it must be spelled as the walk asks for it, without a
    // trailing slash.
    QString failingPath;
    // The least time in milliseconds a listing takes; it has to be passed, not just reached.
    int listingMs = 0;

    QList<FileListEntry> list(const QString &path, const FileListOptions &options,
                              FileIoResult *result) const override
    {
        if (path == failingPath) {
            if (result)
                *result = FileIoResult::failure(QStringLiteral("io_error"), QStringLiteral("broken"));
            return {};
        }
        QElapsedTimer slow;
        slow.start();
        // Spins instead of sleeping. The comparison includes equality, so even 0 waits until the
        // clock shows 1 ms, and 3 waits until it shows 4. A test that makes many listings through
        // this backend pays that for each one.
        while (slow.elapsed() <= listingMs) {
        }
        return ForwardingMemoryBackend::list(path, options, result);
    }
};

// A trailing slash asks for a folder, anything else for a one-byte file. QVERIFY returns only from
// this helper: a failure marks the test as failed, but the calling test runs on.
void addFiles(FakeBackend &backend, const QStringList &paths)
{
    for (const QString &path : paths) {
        if (path.endsWith(QLatin1Char('/')))
            QVERIFY(backend.mkdir(path, true).ok);
        else
            QVERIFY(backend.write(path, QByteArray("x"), IFileBackend::WriteMode::Truncate).ok);
    }
}

// The time budget is a full minute so that a slow machine does not turn an unrelated test into a
// timeout. Tests about limits lower one value and keep the rest.
RivodeLs::Options options(int chars = 10000)
{
    RivodeLs::Options o;
    o.timeBudgetMs = 60000;
    o.maxOutputChars = chars;
    return o;
}

// The local disk, where one folder is swapped for a link leading out just
// before it is listed.
class SwappingBackend final : public ForwardingBackend<LocalFileBackend> {
public:
    // Must equal the path the walk asks for, character by character; otherwise the swap never
    // happens.
    QString victim;
    QString outside;
    // Mutable because list() is const. It also lets the test prove that the swap took place.
    mutable bool swapped = false;

    QList<FileListEntry> list(const QString &path, const FileListOptions &options,
                              FileIoResult *result) const override
    {
        // The parent has been listed by now and has reported the victim as an ordinary folder, so
        // this is the gap between looking at an entry and opening it. The flag is set first and
        // keeps a second listing from renaming the link as well.
        if (path == victim && !swapped) {
            swapped = true;
            QDir().rename(victim, victim + QStringLiteral(".old"));
            QFile::link(outside, victim);
        }
        return ForwardingBackend<LocalFileBackend>::list(path, options, result);
    }
};

// Takes the existing place first and the new name second, as QFile::link does. The target need not
// exist, which folderLinkLeadingOut uses for its dangling link.
bool makeLink(const QString &target, const QString &link)
{
    return QFile::link(target, link);
}

} // namespace

// QTest runs the private slots in the order declared here, and a slot with a partner ending in
// _data once per row of it. A new test has to be declared here to run at all.
class TestRivodeLs final : public QObject {
    Q_OBJECT
private slots:
    void collationIsFixed();
    void exampleInThreeSettings_data();
    void exampleInThreeSettings();
    void extensionSummaryOrder_data();
    void extensionSummaryOrder();
    void backslashRoot();
    void incompleteFolders();
    void namesByCollation();
    void globs_data();
    void globs();
    void failures_data();
    void failures();
    void emptyFolders_data();
    void emptyFolders();
    void dotEntriesAreNamed_data();
    void dotEntriesAreNamed();
    void failingRootListing();
    void expiredBudget();
    void characterBudget();
    void summaryPassCarriesNoteTwo();
    void bothNotesAndTimeOut();
    void flatFolderPastFileLimit();
    void foldersPastListingLimit();
    void ignoreGlobsOnDisk();
    void workspaceIgnoreRules();
    void folderLinkLeadingOut();
    void linkLoop();
    void folderSwappedForLinkMidWalk();
};

// Guards the order the other tests expect, and is declared first so that a missing locale shows up
// before the tree comparisons fail. By code unit the result would be reversed, as "Z" is 90 and
// "a" is 97.
void TestRivodeLs::collationIsFixed()
{
    QVERIFY(QString::localeAwareCompare(QStringLiteral("alpha"), QStringLiteral("Zeta")) < 0);
}

void TestRivodeLs::exampleInThreeSettings_data()
{
    // The types streamed into a row must match these columns in order. QTest stores a plain string
    // literal as a QString, so the expected texts need no wrapping.
    QTest::addColumn<bool>("summaries");
    QTest::addColumn<int>("depth");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("summaryShown");
    QTest::newRow("summaries on, no depth limit")
        << true << -1
        << "/srv/demo/\n  - build.sh\n  - docs/\n  - notes.txt\n  - src/\n    - app.cpp\n    - app.h\n    - img/\n"
           "      - logo.png\n    - main.cpp\n"
        << false;
    // Depth 0 prints the root's entries and opens none of them. src holds 4 files counting img, so
    // it gets a summary line; docs holds none, so there is nothing to count and it gets the
    // ellipsis even with summaries on.
    QTest::newRow("summaries on, depth 0")
        << true << 0
        << "/srv/demo/\n  - build.sh\n  - docs/...\n  - notes.txt\n  - src/\n    [4 files in subtree: 2 *.cpp, 1 *.h, "
           "1 *.png]\n"
        << true;
    QTest::newRow("summaries off, depth 0")
        << false << 0 << "/srv/demo/\n  - build.sh\n  - docs/...\n  - notes.txt\n  - src/...\n" << false;
    // The root's folders are depth 1, so src is opened and img inside it is closed. An opened
    // empty folder such as docs prints as a bare name, without an ellipsis.
    QTest::newRow("depth 1 expands only the root's folders")
        << false << 1 << "/srv/demo/\n  - build.sh\n  - docs/\n  - notes.txt\n  - src/\n    - app.cpp\n    - app.h\n"
                         "    - img/...\n    - main.cpp\n"
        << false;
}

void TestRivodeLs::exampleInThreeSettings()
{
    QFETCH(bool, summaries);
    QFETCH(int, depth);
    QFETCH(QString, expected);
    QFETCH(bool, summaryShown);
    bool shown = false;
    QCOMPARE(RivodeLs::formatTree(demoTree(), summaries, depth, &shown), expected);
    QCOMPARE(shown, summaryShown);
}

void TestRivodeLs::extensionSummaryOrder_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("expected");
    // Pairs go by count, highest first, then by extension. The 2s of b, c and d tie, so b and c
    // take the two places left after a, and d becomes the ellipsis although its count is the same.
    QTest::newRow("fourth pair left out")
        << QStringList{"1.a", "2.a", "3.a", "4.a", "5.a", "1.c", "2.c", "1.b", "2.b", "1.d", "2.d"}
        << "5 *.a, 2 *.b, 2 *.c, ...";
    QTest::newRow("three pairs, no ellipsis") << QStringList{"a.x", "b.y", "c.z"} << "1 *.x, 1 *.y, 1 *.z";
    // With equal counts the extension decides by code unit, unlike file names, which follow the
    // collation. The empty key sorts before any other and prints as "no-ext".
    QTest::newRow("capitals before small letters, empty first")
        << QStringList{"a.c", "b.C", "Makefile"} << "1 *no-ext, 1 *.C, 1 *.c";
    QTest::newRow("dot at either end counts as none") << QStringList{".bashrc", "name.", "x"} << "3 *no-ext";
}

void TestRivodeLs::extensionSummaryOrder()
{
    QFETCH(QStringList, files);
    QFETCH(QString, expected);
    QCOMPARE(RivodeLs::extensionSummary(dir(QStringLiteral("d"), files)), expected);
}

// The separator for the whole tree comes from the root's path: src keeps the slash path dir() gave
// it and still prints with a backslash.
void TestRivodeLs::backslashRoot()
{
    RivodeLs::DirNode root = dir(QStringLiteral("demo"), {QStringLiteral("a.txt")},
                                 {dir(QStringLiteral("src"), {QStringLiteral("b.txt")})});
    root.path = QStringLiteral("C:\\srv\\demo");
    bool shown = false;
    QCOMPARE(RivodeLs::formatTree(root, true, -1, &shown),
             QStringLiteral("C:\\srv\\demo\\\n  - a.txt\n  - src\\\n    - b.txt\n"));
    // A root that already ends in its separator gets no second one; the same holds for "/" below.
    root.path = QStringLiteral("C:\\");
    QCOMPARE(RivodeLs::formatTree(root, false, 0, &shown), QStringLiteral("C:\\\n  - a.txt\n  - src\\...\n"));
    root.path = QStringLiteral("/");
    QCOMPARE(RivodeLs::formatTree(root, false, 0, &shown), QStringLiteral("/\n  - a.txt\n  - src/...\n"));
}

// A folder whose walk was cut short must not look finished. With summaries on, it shows the counts
// gathered so far, or an ellipsis if there are none; with summaries off, it is an ellipsis in both
// cases.
void TestRivodeLs::incompleteFolders()
{
    RivodeLs::DirNode counted = dir(QStringLiteral("counted"), {QStringLiteral("one.rs")});
    counted.complete = false;
    RivodeLs::DirNode empty = dir(QStringLiteral("empty"), {});
    empty.complete = false;
    RivodeLs::DirNode root = dir(QStringLiteral("demo"), {}, {counted, empty});
    root.path = QStringLiteral("/r");
    bool shown = false;
    QCOMPARE(RivodeLs::formatTree(root, true, -1, &shown),
             QStringLiteral("/r/\n  - counted/\n    [1 file in subtree: 1 *.rs]\n  - empty/...\n"));
    QVERIFY(shown);
    // Reset so that the last check holds whether or not formatTree clears the flag itself.
    shown = false;
    QCOMPARE(RivodeLs::formatTree(root, false, -1, &shown), QStringLiteral("/r/\n  - counted/...\n  - empty/...\n"));
    QVERIFY(!shown);
}

void TestRivodeLs::namesByCollation()
{
    // The names are chosen to separate the two orders: by code unit they would come out as Alpha,
    // Zeta.txt, _x, beta.txt.
    RivodeLs::DirNode root = dir(QStringLiteral("demo"), {QStringLiteral("Zeta.txt"), QStringLiteral("beta.txt")},
                                 {dir(QStringLiteral("Alpha"), {}), dir(QStringLiteral("_x"), {})});
    root.path = QStringLiteral("/r");
    bool shown = false;
    // By code unit "Zeta.txt" and "Alpha" would come before "beta.txt"; files and folders mix.
    QCOMPARE(RivodeLs::formatTree(root, false, 0, &shown),
             QStringLiteral("/r/\n  - _x/...\n  - Alpha/...\n  - beta.txt\n  - Zeta.txt\n"));
}

// The paths are relative to the listed folder. A glob may match from the start of the path or
// after any slash, so one without a slash works at every depth.
void TestRivodeLs::globs_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("glob");
    QTest::addColumn<bool>("matches");
    QTest::newRow("bare name at the top") << "node_modules" << "node_modules" << true;
    QTest::newRow("bare name at depth") << "a/b/node_modules" << "node_modules" << true;
    QTest::newRow("star suffix at the top") << "a.log" << "*.log" << true;
    QTest::newRow("star suffix at depth") << "logs/b.log" << "*.log" << true;
    QTest::newRow("folder glob at the top") << "src/a.cpp" << "src/*.cpp" << true;
    QTest::newRow("folder glob at depth") << "lib/src/a.cpp" << "src/*.cpp" << true;
    QTest::newRow("star stops at a slash") << "src/x/a.cpp" << "src/*.cpp" << false;
    // The folder itself matches, not just what lies in it, so it disappears from the listing
    // instead of staying as an empty entry.
    QTest::newRow("trailing double star covers the folder") << "build" << "build/**" << true;
    QTest::newRow("trailing double star covers the inside") << "x/build/o/a.o" << "build/**" << true;
    QTest::newRow("star matches everything") << "a/b" << "*" << true;
    QTest::newRow("double star matches everything") << "a/b/c" << "**" << true;
    QTest::newRow("question mark is one character") << "ab" << "a?" << true;
    QTest::newRow("question mark not a slash") << "a/" << "a?" << false;
    QTest::newRow("surrounding spaces trimmed") << "a.log" << "  *.log  " << true;
    QTest::newRow("blank glob") << "a.log" << "   " << false;
    QTest::newRow("empty path") << "" << "*" << false;
    // Unlike in ignore files, a leading slash does not tie the glob to the top, and a trailing
    // slash does not mean folders only. Relative paths carry neither, so such globs match nothing.
    QTest::newRow("leading slash matches nothing") << "a.log" << "/a.log" << false;
    QTest::newRow("trailing slash matches nothing") << "build" << "build/" << false;
    QTest::newRow("case-sensitive") << "a.log" << "*.LOG" << false;
    QTest::newRow("brackets are literal") << "a1" << "a[0-9]" << false;
    QTest::newRow("brackets match themselves") << "a[0-9]" << "a[0-9]" << true;
    QTest::newRow("braces are literal") << "a.ts" << "*.{ts,js}" << false;
    QTest::newRow("dot is literal") << "axlog" << "a.log" << false;
    // There is no negation: the bang is part of the name and does not bring back something an
    // earlier glob left out.
    QTest::newRow("bang is literal") << "!keep" << "!keep" << true;
    // A memo emoji, two UTF-16 units.
    const QString memo = QString::fromUtf8("\xF0\x9F\x93\x9D");
    // Both rows check that a surrogate pair gets through the translation of the glob whole, once
    // as literal text and once behind a star.
    QTest::newRow("character outside the basic plane") << "docs/" + memo + ".md" << memo + ".md" << true;
    QTest::newRow("star before a character outside the basic plane") << "a" + memo << "*" + memo << true;
}

void TestRivodeLs::globs()
{
    QFETCH(QString, path);
    QFETCH(QString, glob);
    QFETCH(bool, matches);
    QCOMPARE(RivodeLs::ignoreGlobMatches(path, glob), matches);
}

void TestRivodeLs::failures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("nullBackend");
    QTest::addColumn<QString>("error");
    // Without a backend, or with a path that is blank after trimming, there is no path worth
    // naming, so the error is a fixed text. The other two rows name the path.
    QTest::newRow("null backend") << "/srv/demo" << true << "Path is not a directory";
    QTest::newRow("blank path") << "   " << false << "Path is not a directory";
    QTest::newRow("missing path") << "/srv/none" << false << "/srv/none does not exist";
    QTest::newRow("a file") << "/srv/demo/a.txt" << false << "/srv/demo/a.txt is not a directory";
}

void TestRivodeLs::failures()
{
    QFETCH(QString, path);
    QFETCH(bool, nullBackend);
    QFETCH(QString, error);
    FakeBackend backend;
    addFiles(backend, {QStringLiteral("/srv/demo/a.txt")});
    const RivodeLs::Result result = RivodeLs::list(nullBackend ? nullptr : &backend, path, options());
    QVERIFY(!result.ok);
    QCOMPARE(result.error, error);
    QVERIFY(result.text.isEmpty());
}

// A folder whose entries are all left out by globs answers exactly like an empty one, with no note
// about the ignored names.
void TestRivodeLs::emptyFolders_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("globs");
    QTest::newRow("nothing in it") << QStringList() << QStringList();
    QTest::newRow("only ignored names") << QStringList{"/srv/demo/a.tmp1", "/srv/demo/gen/"}
                                        << QStringList{"*.tmp1", "gen"};
}

void TestRivodeLs::emptyFolders()
{
    QFETCH(QStringList, entries);
    QFETCH(QStringList, globs);
    FakeBackend backend;
    // The folder comes first in the list so that it exists even in the row without entries.
    addFiles(backend, QStringList{QStringLiteral("/srv/demo/")} + entries);
    RivodeLs::Options o = options();
    o.ignoreGlobs = globs;
    // Asked for with a trailing slash, which must not be doubled in the answer's first line.
    const RivodeLs::Result result = RivodeLs::list(&backend, QStringLiteral("/srv/demo/"), o);
    QVERIFY(result.ok);
    QCOMPARE(result.text, QStringLiteral("/srv/demo/\n... no children found ..."));
    QVERIFY(!result.truncated);
    QVERIFY(!result.timedOut);
}

// What `ls -A` lists of each folder is in the answer: as an entry, or, for a
// name beginning with ".", in the folder's note.
void TestRivodeLs::dotEntriesAreNamed_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::newRow("only dot names") << QStringList{".env", ".git/HEAD"};
    QTest::newRow("dot names beside others") << QStringList{".env", "a.txt", "src/.keep", "src/b.cpp"};
    QTest::newRow("a dot folder in a subfolder") << QStringList{"sub/.cache/x", "sub/y.txt"};
}

void TestRivodeLs::dotEntriesAreNamed()
{
    QFETCH(QStringList, files);
    QTemporaryDir temp;
    const QString root = temp.path();
    for (const QString &file : std::as_const(files))
        writeFile(root + QLatin1Char('/') + file);
    LocalFileBackend backend;
    backend.setRoot(root);
    const RivodeLs::Result result = RivodeLs::list(&backend, root, options());
    QVERIFY(result.ok);
    QVERIFY2(!result.text.contains(QLatin1String("no children found")), qPrintable(result.text));
    // Every folder's entries as ls -A gives them.
    QStringList folders{root};
    for (const QString &file : std::as_const(files)) {
        const QString folder = QFileInfo(root + QLatin1Char('/') + file).absolutePath();
        if (!folders.contains(folder) && !folder.contains(QLatin1String("/.")))
            folders << folder;
    }
    for (const QString &folder : std::as_const(folders)) {
        QProcess ls;
        // The -p option puts a slash after folder names, as the tree does, so "src/" is looked for
        // as "- src/". Each name comes on its own line because the output is not a terminal.
        ls.start(QStringLiteral("ls"), {QStringLiteral("-A"), QStringLiteral("-p"), folder});
        QVERIFY(ls.waitForFinished(10000));
        const QStringList names = QString::fromUtf8(ls.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!names.isEmpty());
        for (const QString &name : names) {
            // Dot names stand in a note and not as entries, so they are looked for without the
            // dash. The search covers the whole answer, not the part belonging to this folder.
            const QString shown = name.startsWith(QLatin1Char('.')) ? name : QStringLiteral("- ") + name;
            QVERIFY2(result.text.contains(shown), qPrintable(name + QStringLiteral(" missing from\n") + result.text));
        }
    }
}

// The folder exists and only reading it fails, so the call still succeeds: the answer is the
// heading, an ellipsis and the note. truncated stays false because that flag is about the
// character budget.
void TestRivodeLs::failingRootListing()
{
    FakeBackend backend;
    addFiles(backend, {QStringLiteral("/srv/demo/a.txt")});
    backend.failingPath = QStringLiteral("/srv/demo");
    const RivodeLs::Result result = RivodeLs::list(&backend, QStringLiteral("/srv/demo"), options());
    QVERIFY(result.ok);
    QCOMPARE(result.text, QStringLiteral("/srv/demo/\n    ...\n\nNote: ") + kN1);
    QVERIFY(!result.truncated);
}

void TestRivodeLs::expiredBudget()
{
    FakeBackend backend;
    addFiles(backend, {QStringLiteral("/srv/demo/a.txt"), QStringLiteral("/srv/demo/sub/b.txt")});
    // With a budget of 0, a listing of more than 3 ms is sure to end too late, however fast the
    // machine. Even a.txt, which that listing returned, is then missing from the answer.
    backend.listingMs = 3;
    RivodeLs::Options o = options();
    o.timeBudgetMs = 0;
    const RivodeLs::Result result = RivodeLs::list(&backend, QStringLiteral("/srv/demo"), o);
    QVERIFY(result.ok);
    QVERIFY(result.timedOut);
    QCOMPARE(result.text, QStringLiteral("/srv/demo/\n    ...\n\nNote: ") + kN1 + kTimedOut);
}

void TestRivodeLs::characterBudget()
{
    FakeBackend backend;
    const QString longName = QStringLiteral("n").repeated(80) + QStringLiteral(".txt");
    addFiles(backend, {QStringLiteral("/srv/demo/") + longName, QStringLiteral("/srv/demo/b.txt")});
    RivodeLs::Options o = options(0);
    const RivodeLs::Result cutInLine = RivodeLs::list(&backend, QStringLiteral("/srv/demo"), o);
    QVERIFY(cutInLine.truncated);
    // The cut at 32 characters falls back to the last line feed before it.
    QCOMPARE(cutInLine.text, QStringLiteral("/srv/demo/\n  - b.txt\n    ...\n\nNote: ") + kN1);

    FakeBackend deep;
    // The path has 41 characters, so there is no line feed in the first 32 to go back to. The cut
    // stays in the middle of the heading, and the ellipsis follows on the same line.
    const QString root = QStringLiteral("/") + QStringLiteral("r").repeated(40);
    addFiles(deep, {root + QStringLiteral("/a.txt")});
    const RivodeLs::Result midLine = RivodeLs::list(&deep, root, o);
    QVERIFY(midLine.truncated);
    QCOMPARE(midLine.text, root.left(32) + QStringLiteral("    ...\n\nNote: ") + kN1);
}

// Shows the order in which shorter forms are tried: the full tree, then folders with summaries,
// then bare folder names. None of them counts as truncated.
void TestRivodeLs::summaryPassCarriesNoteTwo()
{
    FakeBackend backend;
    QStringList paths{QStringLiteral("/srv/demo/top.txt")};
    for (int i = 0; i < 40; ++i)
        paths.append(QStringLiteral("/srv/demo/src/file%1.cpp").arg(i));
    addFiles(backend, paths);
    // The full tree needs 702 characters. The form with a summary line needs 68, or 140 with its
    // note, and so fits into 200.
    const RivodeLs::Result summary = RivodeLs::list(&backend, QStringLiteral("/srv/demo"), options(200));
    QVERIFY(summary.ok);
    QVERIFY(!summary.truncated);
    QCOMPARE(summary.text, QStringLiteral("/srv/demo/\n  - src/\n    [40 files in subtree: 40 *.cpp]\n  - top.txt\n"
                                          "\nNote: ") + kN2);

    // Now 68 characters are too many, but the plain form needs just 35. It shows no counts, so the
    // note about them is gone too.
    const RivodeLs::Result plain = RivodeLs::list(&backend, QStringLiteral("/srv/demo"), options(40));
    QCOMPARE(plain.text, QStringLiteral("/srv/demo/\n  - src/...\n  - top.txt\n"));
}

void TestRivodeLs::bothNotesAndTimeOut()
{
    // Folder a takes every file the walk may take, so a stays incomplete with
    // its counts and the root's own file comes past the limit.
    FakeBackend backend;
    QStringList paths{QStringLiteral("/srv/demo/z.txt")};
    // The bound is inclusive and makes 12001 files, one more than the walk takes; the summary
    // therefore says 12000. The ellipsis at the end stands for the missing z.txt.
    for (int i = 0; i <= 12000; ++i)
        paths.append(QStringLiteral("/srv/demo/a/f%1.rs").arg(i));
    addFiles(backend, paths);
    const RivodeLs::Result result = RivodeLs::list(&backend, QStringLiteral("/srv/demo"), options());
    QVERIFY(result.ok);
    QVERIFY(!result.truncated);
    QCOMPARE(result.text, QStringLiteral("/srv/demo/\n  - a/\n    [12000 files in subtree: 12000 *.rs]\n    ...\n"
                                         "\nNote:\n - ") + kN1 + QStringLiteral("\n - ") + kN2);
}

void TestRivodeLs::flatFolderPastFileLimit()
{
    QTemporaryDir temp;
    const QString root = temp.path();
    for (int i = 0; i <= 12000; ++i) {
        // Padding to five digits makes the sorted order the numeric one, so the file dropped is
        // known to be f12000.
        QFile file(root + QStringLiteral("/f%1").arg(i, 5, 10, QLatin1Char('0')));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    LocalFileBackend backend;
    backend.setRoot(root);
    // A budget this large rules out a cut by characters, which leaves the file limit as the only
    // cause of the ellipsis.
    RivodeLs::Result result = RivodeLs::list(&backend, root, options(10000000));
    QVERIFY(result.ok);
    QVERIFY(!result.truncated);
    QVERIFY(result.text.contains(QStringLiteral("  - f11999\n")));
    QVERIFY(!result.text.contains(QStringLiteral("f12000")));
    QCOMPARE(result.text.count(QStringLiteral("  - f")), 12000);
    QVERIFY(result.text.endsWith(QStringLiteral("  - f11999\n    ...\n\nNote: ") + kN1));

    // The same folder needs about 132000 characters (12000 lines of 11), and with no subfolders to
    // close, the shorter forms save nothing. Only the cut remains.
    result = RivodeLs::list(&backend, root, options());
    QVERIFY(result.truncated);
    QVERIFY(result.text.endsWith(QStringLiteral("\n    ...\n\nNote: ") + kN1));
    // The position of the ellipsis is the length of the text kept, so this checks the budget. The
    // ellipsis and the note come on top of it.
    QVERIFY(result.text.indexOf(QStringLiteral("    ...\n")) <= 10000);
}

void TestRivodeLs::foldersPastListingLimit()
{
    QTemporaryDir temp;
    const QString root = temp.path();
    for (int i = 0; i <= 4000; ++i)
        QVERIFY(QDir().mkdir(root + QStringLiteral("/d%1").arg(i, 4, 10, QLatin1Char('0'))));
    LocalFileBackend backend;
    backend.setRoot(root);
    const RivodeLs::Result result = RivodeLs::list(&backend, root, options(10000000));
    QVERIFY(result.ok);
    // The root and d0000 to d3998 use up the 4000 listings.
    QVERIFY(result.text.contains(QStringLiteral("  - d3998/\n")));
    // These two were never opened, so they end in an ellipsis, while the empty folders before them
    // end in a bare slash. That marks them well enough that no note is added.
    QVERIFY(result.text.contains(QStringLiteral("  - d3999/...\n  - d4000/...\n")));
    QVERIFY(!result.text.contains(QStringLiteral("Note")));
}

void TestRivodeLs::ignoreGlobsOnDisk()
{
    QTemporaryDir temp;
    const QString root = temp.path();
    writeFile(root + QStringLiteral("/src/a.cpp"));
    writeFile(root + QStringLiteral("/src/x/b.cpp"));
    writeFile(root + QStringLiteral("/keep.txt"));
    writeFile(root + QStringLiteral("/gen/out/c.txt"));
    LocalFileBackend backend;
    backend.setRoot(root);
    RivodeLs::Options o = options();
    // The first glob drops src/a.cpp but keeps src/x/b.cpp, as its star stops at a slash. The
    // second drops gen together with everything below it.
    o.ignoreGlobs = QStringList{QStringLiteral("src/*.cpp"), QStringLiteral("gen/**")};
    RivodeLs::Result result = RivodeLs::list(&backend, root, o);
    QCOMPARE(result.text, root + QStringLiteral("/\n  - keep.txt\n  - src/\n    - x/\n      - b.cpp\n"));
    // Globs match below the listed folder, not below the workspace.
    result = RivodeLs::list(&backend, root + QStringLiteral("/src"), o);
    QCOMPARE(result.text, root + QStringLiteral("/src/\n  - a.cpp\n  - x/\n    - b.cpp\n"));
}

void TestRivodeLs::workspaceIgnoreRules()
{
    QTemporaryDir temp;
    const QString root = temp.path();
    // .ignore: a .gitignore counts only in a repository, as ripgrep reads it.
    writeFile(root + QStringLiteral("/.ignore"), "*.log\nsecret/\n/top-only.txt\n");
    writeFile(root + QStringLiteral("/a.log"));
    writeFile(root + QStringLiteral("/a.txt"));
    writeFile(root + QStringLiteral("/top-only.txt"));
    writeFile(root + QStringLiteral("/secret/key.txt"));
    writeFile(root + QStringLiteral("/sub/.ignore"), "local.txt\n");
    writeFile(root + QStringLiteral("/sub/local.txt"));
    writeFile(root + QStringLiteral("/sub/top-only.txt"));
    writeFile(root + QStringLiteral("/sub/deep/b.log"));
    writeFile(root + QStringLiteral("/sub/deep/local.txt"));
    writeFile(root + QStringLiteral("/sub/deep/c.txt"));
    LocalFileBackend backend;
    backend.setRoot(root);
    RivodeLs::Result result = RivodeLs::list(&backend, root, options());
    const QString dotNote = QStringLiteral("[1 entry not shown (names beginning with \".\"): .ignore]\n");
    // The note on dot names closes its folder at the indent of that folder's entries: sub's note
    // at four spaces, then the root's at two.
    QCOMPARE(result.text, root + QStringLiteral("/\n  - a.txt\n  - sub/\n    - deep/\n      - c.txt\n"
                                                 "    - top-only.txt\n    ")
                              + dotNote + QStringLiteral("  ") + dotNote);
    // Listing a subfolder keeps the rules of the folders above it.
    result = RivodeLs::list(&backend, root + QStringLiteral("/sub/deep"), options());
    QCOMPARE(result.text, root + QStringLiteral("/sub/deep/\n  - c.txt\n"));
    // A folder asked for by name is listed although the rules leave it out.
    result = RivodeLs::list(&backend, root + QStringLiteral("/secret"), options());
    QCOMPARE(result.text, root + QStringLiteral("/secret/\n  - key.txt\n"));
    // The summary line counts what the rules keep.
    result = RivodeLs::list(&backend, root, options());
    // One character less than the full tree needs forces the form with summaries. sub then counts
    // top-only.txt and deep/c.txt; the ignored files and .ignore itself are not in the number.
    result = RivodeLs::list(&backend, root, options(int(result.text.size()) - 1));
    QVERIFY(result.text.contains(QStringLiteral("[2 files in subtree: 2 *.txt]")));
    QVERIFY(result.text.endsWith(kN2));
}

void TestRivodeLs::folderLinkLeadingOut()
{
    QTemporaryDir workspace;
    QTemporaryDir outside;
    const QString root = workspace.path();
    writeFile(outside.path() + QStringLiteral("/private.txt"));
    writeFile(root + QStringLiteral("/shared/inside.txt"));
    writeFile(root + QStringLiteral("/extra/more.txt"));
    QVERIFY(makeLink(outside.path(), root + QStringLiteral("/elsewhere")));
    QVERIFY(makeLink(root + QStringLiteral("/shared"), root + QStringLiteral("/alias")));
    QVERIFY(makeLink(root + QStringLiteral("/gone"), root + QStringLiteral("/dangling")));
    LocalFileBackend backend;
    backend.setRoot(root);

    RivodeLs::Result result = RivodeLs::list(&backend, root, options());
    QVERIFY(result.ok);
    QVERIFY(!result.text.contains(QStringLiteral("private.txt")));
    // A dangling link is neither folder nor file: it stands as a file.
    QCOMPARE(result.text, root + QStringLiteral("/\n  - alias/\n    - inside.txt\n  - dangling\n  - elsewhere/...\n"
                                                 "  - extra/\n    - more.txt\n  - shared/\n    - inside.txt\n"));

    // A link into another workspace root is walked when that root is named.
    RivodeLs::Options o = options();
    o.workspaceRoots = QStringList{root, outside.path()};
    result = RivodeLs::list(&backend, root, o);
    QVERIFY(result.text.contains(QStringLiteral("  - elsewhere/\n    - private.txt\n")));
    // The named root may also be narrower than the backend's own root.
    o.workspaceRoots = QStringList{root + QStringLiteral("/extra")};
    result = RivodeLs::list(&backend, root + QStringLiteral("/extra"), o);
    QCOMPARE(result.text, root + QStringLiteral("/extra/\n  - more.txt\n"));
}

void TestRivodeLs::linkLoop()
{
    QTemporaryDir workspace;
    const QString root = workspace.path();
    writeFile(root + QStringLiteral("/a/file.txt"));
    // loop leads to the folder that holds it and up to the one above that, so both targets are
    // already open on the way down. Walking them would never end by itself; they are named and
    // closed with an ellipsis.
    QVERIFY(makeLink(root + QStringLiteral("/a"), root + QStringLiteral("/a/loop")));
    QVERIFY(makeLink(root, root + QStringLiteral("/a/up")));
    LocalFileBackend backend;
    backend.setRoot(root);
    const RivodeLs::Result result = RivodeLs::list(&backend, root, options());
    QVERIFY(result.ok);
    QCOMPARE(result.text, root + QStringLiteral("/\n  - a/\n    - file.txt\n    - loop/...\n    - up/...\n"));
}

void TestRivodeLs::folderSwappedForLinkMidWalk()
{
    QTemporaryDir workspace;
    QTemporaryDir outside;
    const QString root = workspace.path();
    writeFile(outside.path() + QStringLiteral("/private.txt"));
    writeFile(root + QStringLiteral("/sub/mine.txt"));
    SwappingBackend backend;
    backend.setRoot(root);
    backend.victim = root + QStringLiteral("/sub");
    backend.outside = outside.path();
    const RivodeLs::Result result = RivodeLs::list(&backend, root, options());
    // Checked first, because without a swap the check for private.txt would pass without testing
    // anything.
    QVERIFY(backend.swapped);
    QVERIFY(!result.text.contains(QStringLiteral("private.txt")));
    // The folder is named, as the root's listing had reported it, but stays closed. sub.old is
    // absent because it came into being after that listing.
    QCOMPARE(result.text, root + QStringLiteral("/\n  - sub/...\n"));
}

// The body relies on argc and argv, which the macro has to provide. The variable is set ahead of
// the application object because Qt takes its locale from the environment, and LC_ALL overrides
// the other locale variables.
VORLEX_TEST_ENTRY
{
    // Names are sorted by the locale's collation: fix it for the expected texts.
    qputenv("LC_ALL", "en_US.UTF-8");
    TestEnv::isolate();
    QCoreApplication app(argc, argv);
    TestRivodeLs tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_rivodels.moc"
