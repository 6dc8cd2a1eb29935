/*
 * Runs FileTreeWalk over small trees and checks the order of entries, the file and folder limits,
 * the skipped names, the ignore rules, the treatment of links and the handling of names that are
 * not UTF-8. Many cases describe a tree as a list of strings, let WalkTree build it on disk or in
 * memory, and compare the walk with a literal list. Cases about links, pipes and byte names build
 * their own temporary folder, because they depend on the real file system. Rows and test functions
 * are tied by column names and types, so both must change together. The last case has no literal
 * expectation: it compares the walk with what the installed ripgrep lists.
 */
#include "core/workspace/ignorematcher.h"
#include "core/app/filebackendpaths.h"
#include "core/search/workspacesearch.h"
#include "core/app/beneathfs.h"
#include "core/workspace/filetreewalk.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/memoryfilebackend.h"
#include "tests/support/namebytes.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

#include <sys/stat.h>

namespace {
// The constructor below compares a kind with kLocal alone, so a string other than this one builds
// a memory tree.
const QString kLocal = QStringLiteral("local");
const QString kMemory = QStringLiteral("memory");

// The same tree in either backend. Names ending in "/" are folders; "name=text" sets content.
struct WalkTree {
    // Stays null for a memory tree. For a local one it owns the folder and removes it when
    // destroyed. It is declared before the backend and so destroyed after it, which keeps the
    // folder on disk for as long as the backend lives.
    std::unique_ptr<QTemporaryDir> temp;
    std::unique_ptr<IFileBackend> backend;
    // Has no slash at the end; paths are made by adding "/" and the entry.
    QString root;

    // Entries are created in the order given, and the first form that fits wins: a trailing slash,
    // then "->", then "=". A link does not create its parent folder, so an entry that does must
    // come before it, as "d/keep.txt" comes before "d/.gitignore->../rules".
    WalkTree(const QString &kind, const QStringList &entries)
    {
        if (kind == kLocal) {
            // The X's are replaced with a unique suffix. The canonical path then resolves links in
            // the temporary location itself, so that absolute paths can be compared as text.
            temp = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/walk-XXXXXX"));
            root = QDir(temp->path()).canonicalPath() + QStringLiteral("/ws");
            backend = std::make_unique<LocalFileBackend>();
        } else {
            root = QStringLiteral("/ws");
            backend = std::make_unique<MemoryFileBackend>();
        }
        (void)backend->mkdir(root, true);
        // A repository: only there is a .gitignore read, as ripgrep reads it.
        (void)backend->mkdir(root + QStringLiteral("/.git"), true);
        backend->setRoot(root);
        for (const QString &entry : entries) {
            if (entry.endsWith(QLatin1Char('/'))) {
                (void)backend->mkdir(root + QLatin1Char('/') + entry, true);
                continue;
            }
            // "name->target" makes a link (a local tree only).
            const qsizetype arrow = entry.indexOf(QLatin1String("->"));
            // Above zero rather than at least zero, because a link needs a name before the arrow.
            // The target is stored as written, so a relative one counts from the folder of the
            // link: "d/.gitignore->../rules" leads to "rules" in the root.
            if (arrow > 0) {
                (void)QFile::link(entry.mid(arrow + 2), root + QLatin1Char('/') + entry.left(arrow));
                continue;
            }
            // The first "=" splits name from content, so a name cannot contain one while the
            // content can. "a.txt=" makes an empty file, and "a.txt" alone makes one holding the
            // single byte "x".
            const qsizetype eq = entry.indexOf(QLatin1Char('='));
            const QString name = eq < 0 ? entry : entry.left(eq);
            // A backslash followed by "n" in the entry becomes a real newline, which lets one
            // entry hold several rules: "gen/\n*.log\n" is written as two lines.
            const QByteArray text = eq < 0 ? QByteArray("x") : entry.mid(eq + 1).toUtf8().replace("\\n", "\n");
            (void)backend->write(root + QLatin1Char('/') + name, text, IFileBackend::WriteMode::Truncate);
        }
    }

    QList<FileTreeWalk::Entry> walk(const FileTreeWalk::Options &options, IgnoreMatcher *matcher = nullptr) const
    {
        return FileTreeWalk::walk(backend.get(), root, matcher, options);
    }
};

// "d:" marks a folder, "l:" a link listed without being entered.
QStringList describe(const QList<FileTreeWalk::Entry> &entries)
{
    QStringList out;
    for (const FileTreeWalk::Entry &entry : entries) {
        // The link test comes first because a link that is not entered has neither isDir nor
        // isFile set and would otherwise look like a plain file. A link that is entered gets "d:"
        // like a real folder.
        const QString tag = entry.isSymlink ? QStringLiteral("l:") : entry.isDir ? QStringLiteral("d:") : QString();
        out.append(tag + entry.relativePath);
    }
    return out;
}

// Fields not set here keep their defaults. The size checks in breadthFirstOrder rely on that for
// sizes; wideTreeKeepsOneOrder sets the field itself.
FileTreeWalk::Options options(int maxFiles, int maxDirectories, bool hidden)
{
    FileTreeWalk::Options o;
    o.maxFiles = maxFiles;
    o.maxDirectories = maxDirectories;
    o.includeHidden = hidden;
    return o;
}

// Listed out of name order, so a walk that returned entries in order of creation would fail. The
// expected lists of breadthFirstOrder and limits are both written for this tree.
const QStringList kSmallTree{"b.txt=bb", "a.txt=a", "src/main.cpp=int", "src/lib/x.h", "docs/r.md"};
}

// Qt Test calls the private slots in the order declared. A slot ending in "_data" fills a table
// first, and the slot without that ending then runs once for each row. The class has no fields, so
// nothing is carried from one test to the next through it.
class TestTreeWalk : public QObject {
    Q_OBJECT
private slots:
    void nothingToWalk();
    void breadthFirstOrder_data();
    void breadthFirstOrder();
    void limits_data();
    void limits();
    void wideTreeKeepsOneOrder_data();
    void wideTreeKeepsOneOrder();
    void handedOverOneByOne_data();
    void handedOverOneByOne();
    void hardSkipAndHidden_data();
    void hardSkipAndHidden();
    void ignoreRulesAndNestedFiles_data();
    void ignoreRulesAndNestedFiles();
    void rulesStayInTheirFolder_data();
    void rulesStayInTheirFolder();
    void linksLeadingOutAreNotEntered();
    void swappedFolderIsNotFollowed_data();
    void swappedFolderIsNotFollowed();
    void pipeNamedLikeAnIgnoreFileIsNotRead();
    void linkLoopIsBounded();
    void hardSkipNames_data();
    void hardSkipNames();
    void namesNotUtf8JudgedAsRgJudges_data();
    void namesNotUtf8JudgedAsRgJudges();
};

// The tree has files, so an empty result can only come from the argument under test: no backend, a
// root of blanks, a limit of zero or negative limits. A folder limit of zero lists nothing at all,
// because the root itself counts as a folder to read.
void TestTreeWalk::nothingToWalk()
{
    WalkTree tree(kMemory, kSmallTree);
    QVERIFY(FileTreeWalk::walk(nullptr, tree.root, nullptr, options(10, 10, false)).isEmpty());
    QVERIFY(FileTreeWalk::walk(tree.backend.get(), QStringLiteral("  "), nullptr, options(10, 10, false)).isEmpty());
    QVERIFY(tree.walk(options(0, 10, false)).isEmpty());
    QVERIFY(tree.walk(options(10, 0, false)).isEmpty());
    QVERIFY(tree.walk(options(-1, -1, false)).isEmpty());
}

void TestTreeWalk::breadthFirstOrder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("expected");
    // Entries of one folder stay together, and a deeper level starts only when the level above is
    // done. The two kinds differ in the first level alone: inside src, "lib" comes before
    // "main.cpp" both as a folder and by name.
    QTest::newRow("local: folders before files")
        << kLocal
        << QStringList{"d:docs", "d:src", "a.txt", "b.txt", "docs/r.md", "d:src/lib", "src/main.cpp", "src/lib/x.h"};
    QTest::newRow("memory: names without regard to kind")
        << kMemory
        << QStringList{"a.txt", "b.txt", "d:docs", "d:src", "docs/r.md", "d:src/lib", "src/main.cpp", "src/lib/x.h"};
}

void TestTreeWalk::breadthFirstOrder()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, expected);
    WalkTree tree(kind, kSmallTree);
    const QList<FileTreeWalk::Entry> entries = tree.walk(options(100, 100, false));
    QCOMPARE(describe(entries), expected);
    // Checks what callers may rely on for an entry: a relative path without a leading slash, and
    // an absolute path that is exactly the root, a slash and that relative path.
    for (const FileTreeWalk::Entry &entry : entries) {
        QVERIFY(!entry.relativePath.startsWith(QLatin1Char('/')));
        QCOMPARE(entry.absolutePath, tree.root + QLatin1Char('/') + entry.relativePath);
        // Holds because this tree has no links; an entry is then either a file or a folder. A link
        // that is not entered is neither, as linksLeadingOutAreNotEntered shows.
        QCOMPARE(entry.isDir, !entry.isFile);
        if (entry.relativePath == QLatin1String("b.txt"))
            QCOMPARE(entry.size, 2);
        if (entry.isDir)
            QCOMPARE(entry.size, 0);
    }
}

void TestTreeWalk::limits_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("maxFiles");
    QTest::addColumn<int>("maxDirectories");
    QTest::addColumn<QStringList>("expected");
    // The folder limit counts folders read, not folders listed, and the root is the first. With 1,
    // docs and src are still listed but their contents are not; with 2, the root and docs are
    // read, which adds docs/r.md.
    QTest::newRow("local: one directory lists only the root")
        << kLocal << 100 << 1 << QStringList{"d:docs", "d:src", "a.txt", "b.txt"};
    // The file limit counts files only and ends the walk at the file that reaches it. Locally the
    // folders come first, so docs and src are already listed before a.txt; in memory a.txt is the
    // very first entry and the list ends there.
    QTest::newRow("local: one file ends the walk") << kLocal << 1 << 100 << QStringList{"d:docs", "d:src", "a.txt"};
    QTest::newRow("local: two directories") << kLocal << 100 << 2
                                            << QStringList{"d:docs", "d:src", "a.txt", "b.txt", "docs/r.md"};
    QTest::newRow("memory: one file ends the walk") << kMemory << 1 << 100 << QStringList{"a.txt"};
    // The folders between the files do not count: a.txt and b.txt are two, docs and src pass, and
    // docs/r.md is the third.
    QTest::newRow("memory: three files") << kMemory << 3 << 100
                                         << QStringList{"a.txt", "b.txt", "d:docs", "d:src", "docs/r.md"};
}

void TestTreeWalk::limits()
{
    QFETCH(QString, kind);
    QFETCH(int, maxFiles);
    QFETCH(int, maxDirectories);
    QFETCH(QStringList, expected);
    WalkTree tree(kind, kSmallTree);
    QCOMPARE(describe(tree.walk(options(maxFiles, maxDirectories, false))), expected);
}

void TestTreeWalk::wideTreeKeepsOneOrder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("maxDirectories");
    QTest::addColumn<bool>("sizes");
    QTest::newRow("local: every folder") << kLocal << 1000 << true;
    QTest::newRow("local: every folder, no sizes") << kLocal << 1000 << false;
    // The tree has 81 folders with the root, so 1000 never limits the walk. With 23, the root and
    // 22 of the 40 top folders are read, which ends the walk partway through the first level.
    QTest::newRow("local: folder limit inside a batch") << kLocal << 23 << true;
    QTest::newRow("memory: every folder") << kMemory << 1000 << true;
    QTest::newRow("memory: folder limit inside a batch") << kMemory << 23 << true;
}

// Enough folders that they are listed on several threads; the order must
// still be that of one breadth-first walk.
void TestTreeWalk::wideTreeKeepsOneOrder()
{
    QFETCH(QString, kind);
    QFETCH(int, maxDirectories);
    QFETCH(bool, sizes);
    const int count = 40;
    QStringList entries;
    QStringList level1;
    QStringList level2;
    QStringList level3;
    for (int i = 0; i < count; ++i) {
        // Two digits with a leading zero make the order by name equal the order by number; without
        // them "f10" would sort before "f2" and the expected lists would be wrong.
        const QString folder = QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'));
        entries << folder + QStringLiteral("/a.txt=abc") << folder + QStringLiteral("/s/b.txt");
        level1 << QStringLiteral("d:") + folder;
        // Two entries are stored for each folder, the file at 2 * i and the subfolder at 2 * i +
        // 1, so the loop below can take them in either order.
        level2 << folder + QStringLiteral("/a.txt") << QStringLiteral("d:") + folder + QStringLiteral("/s");
        level3 << folder + QStringLiteral("/s/b.txt");
    }
    WalkTree tree(kind, entries);
    FileTreeWalk::Options o = options(100000, maxDirectories, false);
    o.sizes = sizes;
    const QList<FileTreeWalk::Entry> walked = tree.walk(o);
    QStringList expected = level1;
    // Folders come first in a local listing; the memory backend sorts by name alone.
    for (int i = 0; i < count && i + 1 < maxDirectories; ++i) {
        if (kind == kLocal)
            expected << level2.at(2 * i + 1) << level2.at(2 * i);
        else
            expected << level2.at(2 * i) << level2.at(2 * i + 1);
    }
    // The root and all 40 top folders are read before the first "s" folder, hence count + i + 1.
    // With a limit of 23 even i = 0 gives 41, so nothing from this level is expected; with 1000
    // all 40 files are.
    for (int i = 0; i < count && count + i + 1 < maxDirectories; ++i)
        expected << level3.at(i);
    QCOMPARE(describe(walked), expected);
    for (const FileTreeWalk::Entry &entry : walked) {
        // A row without sizes checks the order alone and makes no claim about what the size field
        // then holds.
        if (sizes && entry.relativePath.endsWith(QLatin1String("a.txt")))
            QCOMPARE(entry.size, 3);
    }
}

void TestTreeWalk::handedOverOneByOne_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("stopAfter");
    // A count never equals -1, so the visitor never stops the walk.
    QTest::newRow("local: whole tree") << kLocal << -1;
    QTest::newRow("local: stopped inside the first level") << kLocal << 7;
    // The first 200 entries are the top folders, so 7 stops among them and 300 stops at the
    // hundredth "s" folder of the next level.
    QTest::newRow("local: stopped deep") << kLocal << 300;
    QTest::newRow("memory: stopped deep") << kMemory << 300;
}

// More folders than are read ahead: the entries come as the list has them,
// and a visitor that stops ends the walk there.
void TestTreeWalk::handedOverOneByOne()
{
    QFETCH(QString, kind);
    QFETCH(int, stopAfter);
    QStringList entries;
    for (int i = 0; i < 200; ++i)
        entries << QStringLiteral("f%1/s/a.txt").arg(i, 3, 10, QLatin1Char('0'));
    WalkTree tree(kind, entries);
    const FileTreeWalk::Options o = options(100000, 100000, false);
    // The list from walk is the reference here, so this test shows that walkEach agrees with it.
    // The order itself is checked by the tests above.
    const QStringList whole = describe(tree.walk(o));
    // 200 top folders, 200 "s" folders and 200 files. This also ensures that a stop after 300
    // really falls inside the list.
    QCOMPARE(whole.size(), 600);
    QList<FileTreeWalk::Entry> handed;
    FileTreeWalk::walkEach(tree.backend.get(), tree.root, nullptr, o, [&](FileTreeWalk::Entry &entry) {
        handed.append(entry);
        // Returns false at the entry that brings the count to stopAfter, so that entry is still
        // part of the result. A walk that ignored the answer would hand over more, and the lists
        // would differ in length.
        return handed.size() != stopAfter;
    });
    QCOMPARE(describe(handed), stopAfter < 0 ? whole : whole.mid(0, stopAfter));
}

void TestTreeWalk::hardSkipAndHidden_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<QStringList>("expected");
    for (const QString &kind : {kLocal, kMemory}) {
        // "node_modules" is expected because it is a file in this tree: the skipped names apply to
        // folders only.
        QTest::addRow("%s: hidden left out", qPrintable(kind))
            << kind << false << QStringList{"node_modules", "src/m.js"};
        QTest::addRow("%s: hidden listed, .git still skipped", qPrintable(kind))
            << kind << true << QStringList{".config/c", ".env", "node_modules", "src/m.js"};
    }
}

void TestTreeWalk::hardSkipAndHidden()
{
    QFETCH(QString, kind);
    QFETCH(bool, hidden);
    QFETCH(QStringList, expected);
    // "Node_Modules" is a folder and "node_modules" a file, so the local tree needs a file system
    // that tells upper from lower case. The folders CMakeFiles, __PYCACHE__ and .vorlex must stay
    // out in both rows, which shows that case does not matter and that listing hidden entries does
    // not bring a skipped folder back.
    WalkTree tree(kind, {"Node_Modules/pkg/index.js", "node_modules", "CMakeFiles/x.o", ".git/HEAD", ".env",
                         ".config/c", "src/m.js", "src/__PYCACHE__/m.pyc", "src/.vorlex/index/a"});
    QStringList files;
    for (const FileTreeWalk::Entry &entry : tree.walk(options(100, 100, hidden))) {
        if (entry.isFile)
            files.append(entry.relativePath);
    }
    files.sort();
    QCOMPARE(files, expected);
}

void TestTreeWalk::ignoreRulesAndNestedFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("local") << kLocal;
    QTest::newRow("memory") << kMemory;
}

void TestTreeWalk::ignoreRulesAndNestedFiles()
{
    QFETCH(QString, kind);
    // The rule "gen/" keeps the walk out of the folder, so "!gen/keep.txt" cannot bring the file
    // back. "/pub" is anchored to web: web/pub goes, web/src/pub stays. "*.scratch" also holds
    // only below web, so other/a.scratch stays. No rule file here names build or logo.png, yet
    // both are expected to be left out with this matcher.
    WalkTree tree(kind, {".gitignore=gen/\\n!gen/keep.txt\\n*.log\\n", "web/.vorlexignore=/pub\\n*.scratch\\n",
                         "gen/keep.txt", "gen/out.c", "a.log", "main.c", "web/pub/app.js", "web/src/pub/x.js",
                         "web/src/a.scratch", "other/a.scratch", "other/pub/y.js", "build/out.bin", "logo.png"});
    IgnoreMatcher matcher = IgnoreMatcher::loadFromWorkspace(tree.backend.get(), tree.root, {});
    QStringList files;
    QStringList dirs;
    // The tree has no links, so whatever is not a file is a folder.
    for (const FileTreeWalk::Entry &entry : tree.walk(options(100, 100, false), &matcher))
        (entry.isFile ? files : dirs).append(entry.relativePath);
    files.sort();
    dirs.sort();
    QCOMPARE(files, (QStringList{"main.c", "other/a.scratch", "other/pub/y.js", "web/src/pub/x.js"}));
    QCOMPARE(dirs, (QStringList{"other", "other/pub", "web", "web/src", "web/src/pub"}));
}

void TestTreeWalk::rulesStayInTheirFolder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QStringList>("expected");
    for (const QString &kind : {kLocal, kMemory}) {
        // The folder names "a*" and "b?" must be taken literally when their rules are tied to
        // them. Read as globs they would also reach "ab" and "bc", and ab/x and bc/z would be
        // lost.
        QTest::addRow("%s: folder named like a glob keeps its rules", qPrintable(kind))
            << kind << QStringList{"a*/.gitignore=x\\n", "a*/x", "a*/y", "ab/x", "b?/.gitignore=z\\n", "bc/z"}
            << QStringList{"a*/y", "ab/x", "bc/z"};
        // The root rule hides keep.gen everywhere. The negation in d takes it back for d and the
        // folders below, while the files in the root and in e stay hidden.
        QTest::addRow("%s: negation in a deeper folder", qPrintable(kind))
            << kind << QStringList{".gitignore=*.gen\\n", "d/.gitignore=!keep.gen\\n", "d/keep.gen", "d/e/keep.gen",
                                   "keep.gen", "e/keep.gen"}
            << QStringList{"d/e/keep.gen", "d/keep.gen"};
    }
#ifdef Q_OS_WIN
    QTest::newRow("local: backslash in a name reads as a separator")
        << kLocal << QStringList{".gitignore=a/\\n", "a\\b.txt", "c.txt"} << QStringList{"c.txt"};
#else
    QTest::newRow("local: backslash is a byte of a name, as git reads it")
        << kLocal << QStringList{".gitignore=a/\\n", "a\\b.txt", "c.txt"} << QStringList{"a\\b.txt", "c.txt"};
    // git reads no .gitignore through a link, though the link is listed.
    QTest::newRow("local: .gitignore that is a link is not read")
        << kLocal << QStringList{"rules=drop*\\n", "d/keep.txt", "d/drop.txt", "d/.gitignore->../rules"}
        << QStringList{"d/drop.txt", "d/keep.txt", "rules"};
#endif
}

// Many folders, so that they run on several threads: rules of one folder
// reach only the folders below it, whatever order the threads take.
void TestTreeWalk::rulesStayInTheirFolder()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, tree);
    QFETCH(QStringList, expected);
    // These files fill up the tree and are filtered out of the result below, so a row must not use
    // names starting with "pad". They do count toward the limits of 100 files and 100 folders, so
    // a larger number here needs larger limits there.
    for (int i = 0; i < 30; ++i)
        tree << QStringLiteral("pad%1/p.txt").arg(i);
    WalkTree walkTree(kind, tree);
    // No rules are loaded from the workspace beforehand, unlike in ignoreRulesAndNestedFiles. The
    // .gitignore rules expected here come from the files the walk meets on its way.
    IgnoreMatcher matcher;
    QStringList files;
    for (const FileTreeWalk::Entry &entry : walkTree.walk(options(100, 100, false), &matcher)) {
        if (entry.isFile && !entry.relativePath.startsWith(QLatin1String("pad")))
            files.append(entry.relativePath);
    }
    files.sort();
    QCOMPARE(files, expected);
}

void TestTreeWalk::linksLeadingOutAreNotEntered()
{
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/links-XXXXXX"));
    const QString base = QDir(temp.path()).canonicalPath();
    const QString ws = base + QStringLiteral("/ws");
    QVERIFY(QDir().mkpath(ws + QStringLiteral("/real")));
    QVERIFY(QDir().mkpath(base + QStringLiteral("/outside/dir")));
    for (const QString &file : {base + "/outside/dir/private.txt", base + "/outside/secret.txt", ws + "/real/r.txt"}) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // One link leads out by a relative path, one by an absolute path, and the third stays inside
    // the workspace. Where the target lies decides whether a link is entered, not how it is
    // written.
    QVERIFY(QFile::link(QStringLiteral("../outside/dir"), ws + QStringLiteral("/outdir")));
    QVERIFY(QFile::link(base + QStringLiteral("/outside/secret.txt"), ws + QStringLiteral("/outfile")));
    QVERIFY(QFile::link(ws + QStringLiteral("/real"), ws + QStringLiteral("/indir")));

    LocalFileBackend backend;
    backend.setRoot(ws);
    const QList<FileTreeWalk::Entry> entries = FileTreeWalk::walk(&backend, ws, nullptr, options(100, 100, false));
    // The link to a folder outside is placed among the folders and the link to a file outside
    // after them, though both are listed as links. The file r.txt appears twice, once through
    // indir and once through real.
    QCOMPARE(describe(entries),
             (QStringList{"d:indir", "l:outdir", "d:real", "l:outfile", "indir/r.txt", "real/r.txt"}));
    for (const FileTreeWalk::Entry &entry : entries) {
        if (entry.isSymlink)
            QVERIFY(!entry.isDir && !entry.isFile && entry.size == 0);
    }
}

void TestTreeWalk::swappedFolderIsNotFollowed_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("outside");
    QTest::addColumn<QString>("swap");
    QTest::addColumn<bool>("withoutOpenat2");
    QTest::addColumn<QStringList>("expected");
    // The folder is replaced by a link leading out after its parent was read
    // and before it is read itself.
    QTest::newRow("folder itself") << "sub" << "outside" << "sub" << false << QStringList{"sub"};
    // A folder already read is replaced by a link to a folder that holds the
    // same names, before its subfolder is read: the subfolder is not reached
    // through the link, whose last component is no link at all.
    QTest::newRow("parent, openat2") << "a/b" << "outside/b" << "a" << false << QStringList{"a", "a/b"};
    // The same swap with openat2 switched off, so that the other way of opening a folder below the
    // root is held to the same result.
    QTest::newRow("parent, component walk") << "a/b" << "outside/b" << "a" << true << QStringList{"a", "a/b"};
}

// The swap happens when the walk hands over the deepest folder.
void TestTreeWalk::swappedFolderIsNotFollowed()
{
    QFETCH(QString, folder);
    QFETCH(QString, outside);
    QFETCH(QString, swap);
    QFETCH(bool, withoutOpenat2);
    QFETCH(QStringList, expected);
    BeneathFs::setOpenat2Disabled(withoutOpenat2);
    // The switch outlives this call, and a failing QVERIFY or QCOMPARE returns from the function
    // early. The guard turns openat2 back on along either path, so later rows and tests are not
    // affected.
    const auto restore = qScopeGuard([] { BeneathFs::setOpenat2Disabled(false); });
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/swap-XXXXXX"));
    const QString base = QDir(temp.path()).canonicalPath();
    const QString ws = base + QStringLiteral("/ws");
    QVERIFY(QDir().mkpath(ws + "/" + folder));
    QVERIFY(QDir().mkpath(base + "/" + outside));
    for (const QString &file : {ws + "/" + folder + "/inner.txt", base + "/" + outside + "/secret.txt"}) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    LocalFileBackend backend;
    backend.setRoot(ws);
    QStringList seen;
    bool swapped = false;
    // The visitor form is needed here: it runs while the walk is under way, after the folder was
    // listed and before it is read. By the time walk returned a list it would be too late to swap
    // anything.
    FileTreeWalk::walkEach(&backend, ws, nullptr, options(100, 100, false), [&](FileTreeWalk::Entry &entry) {
        seen.append(entry.relativePath);
        if (entry.relativePath == folder) {
            // For the "a" rows, ws/a moves to a-moved beside the workspace and a link to outside
            // takes its place, so the path ws/a/b now leads to outside/b. The link is made only if
            // the move worked, and the flag is set only if both did.
            swapped = QDir().rename(ws + "/" + swap, base + "/" + swap + "-moved")
                && QFile::link(base + QStringLiteral("/outside"), ws + "/" + swap);
        }
        return true;
    });
    // Without a swap the list below would say nothing about links. This also catches a row whose
    // folder is never handed over.
    QVERIFY(swapped);
    QCOMPARE(seen, expected);
}

// Reading a pipe blocks until someone writes to it: the walk, hidden entries
// included, must pass one named like an ignore file by.
void TestTreeWalk::pipeNamedLikeAnIgnoreFileIsNotRead()
{
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/pipe-XXXXXX"));
    const QString ws = QDir(temp.path()).canonicalPath();
    QVERIFY(QDir().mkpath(ws + QStringLiteral("/sub")));
    QFile file(ws + QStringLiteral("/sub/kept.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // mkfifo returns 0 on success. Nothing ever opens the pipe for writing, so a walk that tried
    // to read it would hang here rather than fail a comparison.
    QCOMPARE(::mkfifo(QFile::encodeName(ws + QStringLiteral("/sub/.gitignore")).constData(), 0600), 0);
    LocalFileBackend backend;
    backend.setRoot(ws);
    IgnoreMatcher matcher;
    QStringList files;
    // With hidden entries included the pipe itself comes up in the walk, and the filter below
    // requires that it is not reported as a file.
    for (const FileTreeWalk::Entry &entry : FileTreeWalk::walk(&backend, ws, &matcher, options(100, 100, true))) {
        if (entry.isFile)
            files.append(entry.relativePath);
    }
    QCOMPARE(files, QStringList{"sub/kept.txt"});
}

void TestTreeWalk::linkLoopIsBounded()
{
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/loop-XXXXXX"));
    const QString ws = QDir(temp.path()).canonicalPath();
    QVERIFY(QDir().mkpath(ws + QStringLiteral("/a")));
    QVERIFY(QFile::link(ws + QStringLiteral("/a"), ws + QStringLiteral("/a/again")));
    LocalFileBackend backend;
    // The link leads back to its own parent inside the workspace, so it is entered and offers
    // itself again one level deeper without end. Only the folder limit stops this: the root, "a"
    // and five levels of "again" are the seven folders read. Each lists one entry, so the last has
    // "again" six times.
    const QList<FileTreeWalk::Entry> entries = FileTreeWalk::walk(&backend, ws, nullptr, options(100, 7, false));
    QCOMPARE(entries.size(), 7);
    QCOMPARE(entries.last().relativePath, QStringLiteral("a/again/again/again/again/again/again"));
}

void TestTreeWalk::hardSkipNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("skipped");
    QTest::newRow("git") << ".git" << true;
    QTest::newRow("mixed case node_modules") << "Node_Modules" << true;
    QTest::newRow("upper-case cmake files") << "CMAKEFILES" << true;
    QTest::newRow("own folder") << ".vorlex" << true;
    QTest::newRow("pub cache") << ".pub-cache" << true;
    // The whole name must match, in upper or lower case. "build" is not among these names;
    // ignoreRulesAndNestedFiles expects it to be left out when a matcher is used.
    QTest::newRow("build is left to the rules") << "build" << false;
    QTest::newRow("prefix only") << "node_modules2" << false;
}

void TestTreeWalk::hardSkipNames()
{
    QFETCH(QString, name);
    QFETCH(bool, skipped);
    QCOMPARE(FileTreeWalk::hardSkipDirectoryName(name), skipped);
}

// The rows hold only input, since ripgrep supplies the expected list at run time. At least one
// file must remain listed in each row, or the test fails on an empty result. Some literals are
// split in two because a hex escape takes in the hex digits that follow: "\xbf" directly before
// "a.txt" would swallow the "a".
void TestTreeWalk::namesNotUtf8JudgedAsRgJudges_data()
{
    // Below a repository's root: "path=text" or an empty file's path, in bytes.
    QTest::addColumn<QList<QByteArray>>("tree");
    // The rule reads as a backslash, an "x" and anything after. One name is the single byte 0xff,
    // the other the four characters of its escape text; they must not be confused, even if a byte
    // is carried as such text inside the program.
    QTest::newRow("rule for a backslash and x beside byte 0xff")
        << QList<QByteArray>{".gitignore=\\\\x*\n", "\xff.txt", "\\xff.txt", "a.txt"};
    QTest::newRow("question mark takes byte 0xff")
        << QList<QByteArray>{".gitignore=?.txt\n", "\xff.txt", "ab.txt"};
    QTest::newRow("class of escape characters")
        << QList<QByteArray>{".gitignore=[\\\\x]*\n", "\xff.txt", "x.txt", "a.txt"};
    QTest::newRow("folder not UTF-8 holding its own rules")
        << QList<QByteArray>{"d\xff/.gitignore=drop.txt\n", "d\xff/drop.txt", "d\xff/keep.txt", "drop.txt"};
    QTest::newRow("folder not UTF-8 ignored through a question mark")
        << QList<QByteArray>{".gitignore=d?/\n", "d\xff/f.txt", "e.txt"};
    QTest::newRow("literal question mark beside byte 0xff")
        << QList<QByteArray>{".gitignore=\\?.txt\n", "\xff.txt", "?.txt", "a.txt"};
    // The rule before the bad line counts and the one after it does not. The name with U+FFFD is
    // there because a bad byte decoded with replacement would turn into that character and match
    // it by mistake.
    QTest::newRow("rule file ends at a line that is not UTF-8")
        << QList<QByteArray>{".gitignore=a.txt\n\xff.txt\nb.txt\n", "a.txt", "b.txt", "\xff.txt", "\xef\xbf\xbd.txt"};
    QTest::newRow("run of three bytes 0x80-0x82 against three question marks")
        << QList<QByteArray>{".gitignore=???.txt\n", "\x80\x81\x82.txt", "\x80\x81.txt", "abcd.txt"};
    // A lax decoder would read C0 AF as a slash and so as a separator between folders. Taken as
    // bytes it fills two question marks, while C0 alone fills one.
    QTest::newRow("overlong slash C0 AF is two bytes")
        << QList<QByteArray>{".gitignore=??.txt\n", "\xc0\xaf.txt", "\xc0.txt", "abc.txt"};
    QTest::newRow("encoded surrogate ED A0 80 is three bytes")
        << QList<QByteArray>{".gitignore=???.txt\n", "\xed\xa0\x80.txt", "\xed\xa0.txt", "ab.txt"};
    QTest::newRow("folder whose name ends in a truncated sequence")
        << QList<QByteArray>{".gitignore=d?" "?/\n", "d\xe2\x82/f.txt", "d\xe2/f.txt", "e.txt"};
    QTest::newRow("literal escape text beside the real byte, file and folder")
        << QList<QByteArray>{"\\xff.txt", "\xff.txt", "d\xff/\\xff.txt", "d\xff/\xff.txt", "d\\xff/\xff.txt"};
    QTest::newRow("lone backslash in names beside a byte")
        << QList<QByteArray>{".gitignore=\\\\\n", "d\\/\xff.txt", "\\.txt", "\xff\\.txt"};
    QTest::newRow("U+FFFD named literally is three bytes, not one")
        << QList<QByteArray>{".gitignore=?.txt\n", "\xef\xbf\xbd.txt", "\xff.txt"};
    QTest::newRow("rule of U+FFFD hides only the real U+FFFD")
        << QList<QByteArray>{".gitignore=\xef\xbf\xbd.txt\n", "\xef\xbf\xbd.txt", "\xff.txt"};
    // The composed letter is C3 A9, the decomposed one is "e" followed by CC 81, and E9 is the
    // same letter in Latin-1. They look alike but are different bytes, so the name must not be
    // normalised on its way to the matcher.
    QTest::newRow("composed rule beside decomposed and byte names")
        << QList<QByteArray>{".gitignore=\xc3\xa9.txt\n", "e\xcc\x81.txt", "\xc3\xa9.txt", "\xff.txt", "\xe9.txt"};
    QTest::newRow("decomposed rule beside composed and Latin-1 names")
        << QList<QByteArray>{".gitignore=e\xcc\x81.txt\n", "e\xcc\x81.txt", "\xc3\xa9.txt", "\xe9.txt"};
    QTest::newRow("byte order mark then a line that is not UTF-8, .gitignore")
        << QList<QByteArray>{".gitignore=\xef\xbb\xbf" "c.txt\n\xff\nb.txt\n", "a.txt", "b.txt"};
    QTest::newRow("name starting with a byte order mark beside the same name without")
        << QList<QByteArray>{".gitignore=a.txt\n", "\xef\xbb\xbf" "a.txt", "a.txt", "b.txt"};
    QTest::newRow("name starting with a byte order mark, a question mark before it")
        << QList<QByteArray>{".ignore=?a.txt\n", "\xef\xbb\xbf" "a.txt", "xa.txt", "b.txt"};
    QTest::newRow("folder starting with a byte order mark beside the same folder without")
        << QList<QByteArray>{".gitignore=d/\n", "\xef\xbb\xbf" "d/f.txt", "d/f.txt", "e/\xef\xbb\xbf" "d/f.txt"};
    QTest::newRow("byte order mark inside a name not UTF-8")
        << QList<QByteArray>{".gitignore=a?.txt\n", "a\xef\xbb\xbf\xff.txt", "a\xff.txt"};
    QTest::newRow("byte order mark starting a name not UTF-8")
        << QList<QByteArray>{".gitignore=?.txt\n", "\xef\xbb\xbf\xff.txt", "\xff.txt"};
    QTest::newRow("byte order mark then a line that is not UTF-8, .ignore")
        << QList<QByteArray>{".ignore=\xef\xbb\xbf" "a.txt\n\xff\nb.txt\n", "a.txt", "b.txt", "\xef\xbb\xbf" "a.txt"};
    QTest::newRow("CRLF rule file with a line that is not UTF-8")
        << QList<QByteArray>{".gitignore=a.txt\r\n\xff.txt\r\nb.txt\r\n", "a.txt", "b.txt", "\xff.txt"};
    // The bad byte is in the first line, so no rule comes before it.
    QTest::newRow("CRLF rule file whose bad byte stands before the CR")
        << QList<QByteArray>{".gitignore=a.txt\xff\r\nb.txt\r\n", "a.txt", "b.txt"};
    QTest::newRow("last line not UTF-8 and without a newline")
        << QList<QByteArray>{".gitignore=a.txt\nb.txt\xff", "a.txt", "b.txt"};
    // The first rule hides all four names and the second takes back those with one unit before
    // ".txt". The byte 0xff counts as one, like "a"; "ab" and the pair FF FE count as two.
    QTest::newRow("negated rule takes back a byte name")
        << QList<QByteArray>{".gitignore=*.txt\n!?.txt\n", "\xff.txt", "a.txt", "ab.txt", "\xff\xfe.txt"};
    QTest::newRow("negated folder rule takes back a byte-named folder")
        << QList<QByteArray>{".gitignore=*/\n!d?/\n", "d\xff/f.txt", "de/f.txt", "dee/f.txt"};
    // The slash at the end limits the rule to folders: the folder named with 0xff fits it, while
    // the file named with 0xfe has the same shape but is no folder.
    QTest::newRow("folder-only rule on a byte-named folder beside such a file")
        << QList<QByteArray>{".gitignore=?.txt/\n", "\xff.txt/a.txt", "\xfe.txt"};
    // The leading slash ties the rule to the root, so the same two folders one level down, below
    // "a", do not fit.
    QTest::newRow("anchored rule across two byte-named folders")
        << QList<QByteArray>{".gitignore=/?/?/f.txt\n", "\xff/\xfe/f.txt", "\xff/\xfe/g.txt", "a/\xff/\xfe/f.txt"};
    QTest::newRow("question mark then double star across two byte-named folders")
        << QList<QByteArray>{".gitignore=?/**/f.txt\n", "\xff/\xfe/f.txt", "\xff/f.txt", "a/\xff/\xfe/f.txt", "ab/f.txt"};
    QTest::newRow("leading double star then a byte-named folder")
        << QList<QByteArray>{".gitignore=**/?/f.txt\n", "\xff/\xfe/f.txt", "x\xff/f.txt", "a/\xff/f.txt"};
    QTest::newRow("ASCII range leaves byte 0xff")
        << QList<QByteArray>{".gitignore=[\x01-\x7f].txt\n", "\xff.txt", "a.txt"};
    // Read as bytes, the class is the range from "a" to C3 plus the byte BF, so C3 is inside and
    // FF is not. Read as characters, the range would end at U+00FF instead.
    QTest::newRow("range up to a UTF-8 character is a range of bytes")
        << QList<QByteArray>{".gitignore=[a-\xc3\xbf].txt\n", "\xff.txt", "a.txt", "\xc3.txt"};
    QTest::newRow("byte-named folder whose .gitignore has a line not UTF-8")
        << QList<QByteArray>{"d\xff/.gitignore=a.txt\n\xfe\nb.txt\n", "d\xff/a.txt", "d\xff/b.txt"};
}

// The walk judges a name that is not UTF-8 by its bytes and enters a folder
// so named under its own rules, as rg does.
void TestTreeWalk::namesNotUtf8JudgedAsRgJudges()
{
    QFETCH(QList<QByteArray>, tree);
    // Ripgrep is the only source of the expected list, so without it the row is skipped rather
    // than passed.
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/walk-XXXXXX"));
    const QString root = QDir(temp.path()).canonicalPath() + QStringLiteral("/ws");
    // Names that are not UTF-8 are beyond QDir's removal.
    const auto removeTree = qScopeGuard([&] { (void)runProgram(QStringLiteral("rm"), {QStringLiteral("-rf"), root}); });
    QVERIFY(QDir().mkpath(root + QStringLiteral("/.git")));
    for (const QByteArray &entry : tree) {
        // Splits at the first "=" like WalkTree, but on raw bytes: newlines are real ones in the
        // rows, and an entry without "=" makes an empty file. WalkTree takes QString entries,
        // which could not carry these names unchanged.
        const qsizetype eq = entry.indexOf('=');
        QVERIFY(writeFileBytes(root, eq < 0 ? entry : entry.left(eq), eq < 0 ? QByteArray() : entry.mid(eq + 1)));
    }
    // "--no-config" and "--no-ignore-parent" keep settings and ignore files of the machine out of
    // the result. With "-0" the names end in a zero byte, so unusual bytes in them cannot be taken
    // for a separator. Ripgrep leaves hidden files out by default, which matches the false passed
    // to options below.
    const QList<QByteArray> byRg = filesListedBy(
        findRipgrepBinary(), {QStringLiteral("--files"), QStringLiteral("--no-config"), QStringLiteral("--no-ignore-parent"),
                              QStringLiteral("-0")},
        root, QByteArray());
    // Two empty lists would compare as equal, so a ripgrep run that failed to list anything must
    // not count as agreement.
    QVERIFY(!byRg.isEmpty());
    LocalFileBackend backend;
    backend.setRoot(root);
    IgnoreMatcher matcher;
    QList<QByteArray> walked;
    for (const FileTreeWalk::Entry &entry : FileTreeWalk::walk(&backend, root, &matcher, options(100, 100, false))) {
        // The path is turned back into the bytes on disk, since that is the form in which ripgrep
        // prints it.
        if (entry.isFile)
            walked << nameBytesOf(entry.relativePath);
    }
    // QByteArray compares byte by byte, which is a different order from that of the walk. Only
    // this list is sorted here, so filesListedBy has to return its own in the same byte order.
    std::sort(walked.begin(), walked.end());
    QCOMPARE(walked, byRg);
}

VORLEX_TEST_MAIN(TestTreeWalk)
#include "tst_treewalk.moc"
