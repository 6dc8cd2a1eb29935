/*
 * Checks file finding against a real tree on disk: which paths a glob names, how limits and bad
 * input are answered, and whether results stay the same when an index is at work. The simpler
 * tests share one fixture tree, opened once with an extra root beside it. The tests that change
 * files or need thousands of folders build their own tree and index, take a listing made without
 * the index as the truth, and compare the indexed one to it. Where ripgrep is installed, its own
 * listing serves as a second witness.
 */
#include "core/events/eventbus.h"
#include "core/search/workspacesearch.h"
#include "core/search/workspacesearch_p.h"
#include "core/workspace/workspaceservice.h"
#include "tests/index/indextestutil.h"
#include "tests/search/searchfixture.h"
#include "tests/support/testenv.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

namespace {
// The d-th folder of a tree of many, named so that they sort as made.
QString manyFolderName(int d)
{
    // Padded to four digits, 7 gives "d0007", so text order equals number order up to 9999.
    return QStringLiteral("d%1").arg(d, 4, 10, QLatin1Char('0'));
}

// `folders` folders below `root`, each with a source file and a note.
bool writeManyFolders(const QString &root, int folders)
{
    // Two files a folder, so a tree of 40 folders holds 80 files, half of them with the .cpp
    // suffix.
    for (int d = 0; d < folders; ++d) {
        const QString folder = root + QLatin1Char('/') + manyFolderName(d);
        if (!SearchFixture::writeFile(folder + QStringLiteral("/f.cpp"), "int x;\n")
            || !SearchFixture::writeFile(folder + QStringLiteral("/notes.txt"), "x\n"))
            return false;
    }
    return true;
}
} // namespace

// Each slot ending in _data fills the table of rows for the slot of the same name, which then runs
// once per row. The shared tree is written in initTestCase and only read after that; a test that
// changes entries must make its own folder, or it would disturb the rows of others.
class TestFindFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void globs_data();
    void globs();
    void limits_data();
    void limits();
    void errors_data();
    void errors();
    void globReadAsRipgrepReadsIt_data();
    void globReadAsRipgrepReadsIt();
    void cancelStopsAtOnce();
    void closedWorkspace();
    void keptWalkSeesEachEntryChange_data();
    void keptWalkSeesEachEntryChange();
    void sameFilesWithTheIndexAsWithout_data();
    void sameFilesWithTheIndexAsWithout();
    void walksPastTheCapsInTurnEachKnownUnkept_data();
    void walksPastTheCapsInTurnEachKnownUnkept();
    void findsAtOncePastTheCaps();

private:
    QTemporaryDir m_root;
    QTemporaryDir m_extra;
    QTemporaryDir m_outside;
    // Declared before the service, which is given its address: members are destroyed in reverse
    // order, so the bus outlives the service.
    EventBus m_bus;
    WorkspaceService m_service{&m_bus};
    // The temporary folder's name differs from run to run, so it is read once here and put into
    // the expected paths later.
    QString m_extraName;
};

// Runs once before the other tests. The files are all in place before the workspace is opened, and
// the extra folder is added only to an open workspace; a failure here keeps the other tests from
// running.
void TestFindFiles::initTestCase()
{
    QVERIFY(SearchFixture::build(m_root.path(), m_outside.path()));
    QVERIFY(SearchFixture::writeFile(m_extra.path() + QStringLiteral("/notes/extra.txt"), "needle\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/emoji/a\U0001F600b.md"), "plain\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/brackets/x.md"), "plain\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/brackets/[x].md"), "plain\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/brackets/{x}.md"), "plain\n"));
    // Named as extra roots show: only the one in the primary root needs "./".
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/@extra"), "plain\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/at/@extra"), "plain\n"));
    QVERIFY(m_service.open(m_root.path()).ok);
    QVERIFY(m_service.addExtraFolder(m_extra.path()));
    m_extraName = QFileInfo(m_extra.path()).fileName();
}

// In the expected paths the word EXTRA stands for the extra root's folder name, which is known
// only at run time. The path column holds several spellings of the root, ".", "", "/" and "./", so
// each is also shown to be accepted.
void TestFindFiles::globs_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("expected");
    // Hidden files are missing here, as are sub/secret.txt, sub/vx.txt and the vxmany folder,
    // which the ignore files cover. BUILD/out.txt is present, since its folder differs in letter
    // case from the name on the skip list.
    QTest::newRow("suffix at any depth through the name") << "*.txt" << "."
        << QStringList{"crlf.txt", "nul.txt", "sub/keep.txt", "limits/at.txt", "limits/over.txt",
                       "@extra/EXTRA/notes/extra.txt", "BUILD/out.txt"};
    QTest::newRow("folder slash star only directly inside") << "src/*.h" << "." << QStringList{"src/util.h"};
    QTest::newRow("double star slash at root and depth") << "**/*.py" << "" << QStringList{"src/deep/more/leaf.py"};
    QTest::newRow("double star slash, a name at the root") << "**/Makefile" << "." << QStringList{"Makefile"};
    // Inside a name two stars act as one and do not reach across folders.
    QTest::newRow("double star in a name") << "Make**le" << "." << QStringList{"Makefile"};
    // Nothing is expected, yet the find must still succeed: "?" does not stand for the slash in
    // src/util.h.
    QTest::newRow("question mark never a slash") << "src?util.h" << "/" << QStringList{};
    QTest::newRow("no extension") << "Makefile" << "./" << QStringList{"Makefile"};
    // The link is named by its own path, not by its target's. link_out.zz has the same suffix and
    // is left out because its target lies outside the roots.
    QTest::newRow("link inside found, link outside not") << "*.zz" << "." << QStringList{"link_in.zz"};
    QTest::newRow("class of letters no file holds") << "[ab].txt" << "." << QStringList{};
    QTest::newRow("alternatives at any depth") << "*.{h,cpp}" << "." << QStringList{"src/main.cpp", "src/util.h"};
    QTest::newRow("alternatives, one holding a folder")
        << "{src/*.h,Makefile}" << "." << QStringList{"src/util.h", "Makefile"};
    // The first letters c, n, k and e lie in the range; "at.txt", "over.txt" and "out.txt" begin
    // outside it.
    QTest::newRow("class of first letters") << "[c-n]*.txt" << "."
        << QStringList{"crlf.txt", "nul.txt", "sub/keep.txt", "@extra/EXTRA/notes/extra.txt"};
    QTest::newRow("negated class") << "[!cn]*.txt" << "."
        << QStringList{"sub/keep.txt", "limits/at.txt", "limits/over.txt", "@extra/EXTRA/notes/extra.txt",
                       "BUILD/out.txt"};
    QTest::newRow("class of one letter, not the bracketed name") << "[x].md" << "." << QStringList{"brackets/x.md"};
    // The class "[[]" holds only the opening bracket, and the "]" after the x is then plain text,
    // so the pattern spells the name [x].md.
    QTest::newRow("bracket as a class") << "[[]x].md" << "." << QStringList{"brackets/[x].md"};
    QTest::newRow("brace as a class") << "[{]x}.md" << "." << QStringList{"brackets/{x}.md"};
    // The emoji takes two UTF-16 units, so a matcher that counted units instead of characters
    // could put the "?" on its second half rather than on the "b".
    QTest::newRow("character outside the basic plane")
        << QStringLiteral("a\U0001F600?.md") << "." << QStringList{QStringLiteral("emoji/a\U0001F600b.md")};
    // Paths stay relative to the workspace root, even when the search begins further down.
    QTest::newRow("folder as search path") << "*" << "src/deep" << QStringList{"src/deep/more/leaf.py"};
    // Paths in extra roots begin with "@extra/", so a file of that name in the primary root gets
    // "./" in front to tell them apart. Below "at/" there is nothing to confuse.
    QTest::newRow("a file named like the extra roots' folder")
        << "@extra" << "." << QStringList{"./@extra", "at/@extra"};
}

// Runs one find per row over the shared tree and compares the paths as a set, so the order of
// results is left open here. The empty second argument means that no cancel check is given.
void TestFindFiles::globs()
{
    QFETCH(QString, pattern);
    QFETCH(QString, path);
    QFETCH(QStringList, expected);
    WorkspaceSearch search(&m_service);
    // The limit of 100 lies above the length of every expected list, so no row is cut short.
    const WorkspaceSearchOutcome outcome = search.findFiles({pattern, path, 100}, {});
    QVERIFY2(outcome.ok, qPrintable(outcome.error_message));
    QSet<QString> want;
    for (const QString &entry : expected)
        want.insert(QString(entry).replace(QStringLiteral("EXTRA"), m_extraName));
    QCOMPARE(SearchFixture::pathSet(outcome), want);
    // The set above would hide a path named twice; the count does not.
    QCOMPARE(outcome.count, int(expected.size()));
    // For a find this number counts the files named, not the entries walked: a pattern without
    // matches gives 0 although the tree is full of files.
    QCOMPARE(outcome.files_scanned, int(expected.size()));
    QVERIFY(!outcome.truncated);
    for (const WorkspaceSearchHit &hit : outcome.matches) {
        QCOMPARE(hit.type, QStringLiteral("file"));
        // A find points at a whole file, so its line stays 0.
        QCOMPARE(hit.line, 0);
        QVERIFY(hit.path.endsWith(hit.name));
    }
}

// Limits below 1 are raised to 1 instead of being refused, and a very large one is accepted.
// Truncated means that a further match existed, so a limit that equals the number of matches
// leaves it false.
void TestFindFiles::limits_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("truncated");
    // Two files lie directly in src: main.cpp and util.h.
    QTest::newRow("one below the matches") << 1 << 1 << true;
    QTest::newRow("exactly the matches") << 2 << 2 << false;
    QTest::newRow("zero behaves as one") << 0 << 1 << true;
    QTest::newRow("negative behaves as one") << -5 << 1 << true;
    QTest::newRow("huge behaves as the cap") << 50000 << 2 << false;
}

void TestFindFiles::limits()
{
    QFETCH(int, limit);
    QFETCH(int, count);
    QFETCH(bool, truncated);
    WorkspaceSearch search(&m_service);
    // The star does not cross a slash, so src/deep/more/leaf.py is not counted and the total stays
    // at two.
    const WorkspaceSearchOutcome src = search.findFiles({QStringLiteral("src/*"), QStringLiteral("."), limit}, {});
    QVERIFY(src.ok);
    QCOMPARE(src.count, count);
    QCOMPARE(int(src.matches.size()), count);
    QCOMPARE(src.truncated, truncated);
}

// The code column is the beginning of the expected error code, not the whole of it. An empty one
// accepts any code, as long as there is one.
void TestFindFiles::errors_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("code");
    QTest::newRow("blank pattern") << "   " << "." << "invalid_input";
    QTest::newRow("path is a file") << "*" << "src/main.cpp" << "not_a_directory";
    QTest::newRow("path missing") << "*" << "nowhere" << "not_a_directory";
    QTest::newRow("path climbs out") << "*" << "../.." << "path_outside";
    // The link itself lies inside the root, so the path text looks harmless; only following the
    // link shows that it leads out.
    QTest::newRow("folder link leading out") << "*" << "outdir" << "path_outside";
    // The NUL is added as a character of its own, because a text literal turned into a string from
    // a char pointer would end there.
    QTest::newRow("NUL in path") << "*" << QStringLiteral("src") + QChar(0) + "x" << "";
    // The first pair of braces is complete; the last one opens and never closes, which is enough
    // to refuse the pattern.
    QTest::newRow("unclosed brace") << "{x}.md{" << "." << "invalid_input";
    // A file may bear this name, but the pattern is still an error rather than literal text. The
    // brace has to be written as a class, as in "a[{]b.txt".
    QTest::newRow("brace of a file's own name") << "a{b.txt" << "." << "invalid_input";
    QTest::newRow("unclosed bracket") << "[x.md" << "." << "invalid_input";
    QTest::newRow("nested alternatives") << "*.{h,{cpp,c}}" << "." << "invalid_input";
    QTest::newRow("range running backwards") << "[z-a].md" << "." << "invalid_input";
}

// A refused find must carry no matches and a non-empty code.
void TestFindFiles::errors()
{
    QFETCH(QString, pattern);
    QFETCH(QString, path);
    QFETCH(QString, code);
    WorkspaceSearch search(&m_service);
    const WorkspaceSearchOutcome outcome = search.findFiles({pattern, path, 10}, {});
    QVERIFY(!outcome.ok);
    QVERIFY(outcome.matches.isEmpty());
    // Needed beside the check of the beginning, since every text begins with an empty one and the
    // NUL row would otherwise pass without any code.
    QVERIFY(!outcome.error_code.isEmpty());
    QVERIFY2(outcome.error_code.startsWith(code), qPrintable(outcome.error_code));
}

// Each row is one glob, one path and the answer due for it. The last column is true where ripgrep,
// given the glob as it stands, agrees with that answer; where it is false, the direct comparison
// with ripgrep is left out and only the translated forms are tried.
void TestFindFiles::globReadAsRipgrepReadsIt_data()
{
    QTest::addColumn<QString>("glob");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<bool>("asRipgrep"); // ripgrep gives the same answer
    QTest::newRow("alternative taken") << "*.{h,cpp}" << "src/a.cpp" << true << true;
    QTest::newRow("alternative not taken") << "*.{h,cpp}" << "src/a.c" << false << true;
    QTest::newRow("alternatives with stars and folders") << "{src/**/*.h,*.md}" << "src/x/y/a.h" << true << true;
    // ripgrep 13 drops an empty alternative, and reads a class byte by byte.
    QTest::newRow("empty alternative") << "a{,.bak}.txt" << "a.txt" << true << false;
    // With the row before, this covers both branches of one glob: "a.txt" takes the empty
    // alternative and "a.bak.txt" the other.
    QTest::newRow("empty alternative, the other taken") << "a{,.bak}.txt" << "a.bak.txt" << true << true;
    QTest::newRow("comma outside alternatives literal") << "*,*" << "a,b.txt" << true << true;
    QTest::newRow("class") << "[ab]*.txt" << "b1.txt" << true << true;
    QTest::newRow("class, letter outside") << "[ab]*.txt" << "c1.txt" << false << true;
    QTest::newRow("range") << "[a-c].txt" << "b.txt" << true << true;
    QTest::newRow("range, letter past it") << "[a-c].txt" << "d.txt" << false << true;
    QTest::newRow("negated with !") << "[!a]*.txt" << "b.txt" << true << true;
    QTest::newRow("negated with !, letter left out") << "[!a]*.txt" << "a.txt" << false << true;
    QTest::newRow("negated with ^") << "[^a]*.txt" << "a.txt" << false << true;
    QTest::newRow("dash at the end a member") << "[a-]x" << "-x" << true << true;
    // A "]" right after the opening bracket is a member of the class and does not close it, so
    // "[]]x" reads as the class of "]" followed by x. The same holds after "!", as the next row
    // shows.
    QTest::newRow("closing bracket first a member") << "[]]x" << "]x" << true << true;
    QTest::newRow("negated closing bracket first") << "[!]]x" << "]x" << false << true;
    QTest::newRow("open bracket as a class") << "[[]ab].txt" << "[ab].txt" << true << true;
    QTest::newRow("brace as a class") << "a[{]b.txt" << "a{b.txt" << true << true;
    QTest::newRow("stray closing bracket literal") << "a]b.txt" << "a]b.txt" << true << true;
    // The whole path fails because the star would have to cross "x/", and the bare name "a.h"
    // fails because the pattern asks for "src/".
    QTest::newRow("star within braces never a slash") << "{src/*.h}" << "src/x/a.h" << false << true;
    QTest::newRow("class letter past the basic plane") << QStringLiteral("[\U0001F600]") << QStringLiteral("\U0001F600")
                                                       << true << false;
    QTest::newRow("negated class takes a letter past ASCII") << "[!x].txt" << QStringLiteral("\u00e9.txt") << true
                                                             << false;
    QTest::newRow("question mark takes a letter past ASCII") << "?.txt" << QStringLiteral("\u00e9.txt") << true << false;
    // The character is two UTF-16 units and four UTF-8 bytes, yet one "?" must take it whole.
    QTest::newRow("question mark takes a letter past the basic plane")
        << "?.txt" << QStringLiteral("\U0001F600.txt") << true << false;
    QTest::newRow("question marks beside stars") << "*?x?*.txt" << QStringLiteral("\u00e9x\u00e9.txt") << true
                                                 << false;
    QTest::newRow("question marks in alternatives") << "{?.h,??.c}" << QStringLiteral("\u00e9a.c") << true << false;
    QTest::newRow("question mark below a folder") << "src/**/?.h" << QStringLiteral("src/x/\u00e9.h") << true << false;
    // ripgrep's negated class matches "/"; "?" never does, nor does this.
    QTest::newRow("negated class never a slash") << "sub[!x]q.h" << "sub/q.h" << false << false;
    // "\" is read as "/" (Windows paths), where ripgrep reads an escape.
    QTest::newRow("backslash a separator") << "src\\*.h" << "src/a.h" << true << false;
    // ripgrep drops a "}" that closes nothing.
    QTest::newRow("stray closing brace literal") << "x}.txt" << "x}.txt" << true << false;
    // The other side of the row above: the brace has to be in the name, so a name without it does
    // not match.
    QTest::newRow("stray closing brace not dropped") << "x}.txt" << "x.txt" << false << false;
    // In a regular expression "$" also matches before a final line break, so the expression has to
    // be tied to the true end of the text.
    QTest::newRow("line break ending a name is no part of the match") << "*.txt" << "a.txt\n" << false << true;
}

// Judges each row in up to four ways: by the regular expression, by ripgrep with the glob as
// given, by ripgrep with the translated form, and by ripgrep with the wider form. The first needs
// no program and runs on every machine.
void TestFindFiles::globReadAsRipgrepReadsIt()
{
    QFETCH(QString, glob);
    QFETCH(QString, path);
    QFETCH(bool, matches);
    QFETCH(bool, asRipgrep);
    const QRegularExpression expression = WorkspaceSearch::globRegex(glob);
    // An invalid expression matches nothing and would quietly satisfy every row that expects no
    // match.
    QVERIFY2(expression.isValid(), qPrintable(expression.pattern()));
    const QString name = path.section(QLatin1Char('/'), -1);
    // A glob counts if it fits the whole path or the last name alone. "*.{h,cpp}" fails on
    // "src/a.cpp" because the star stops at the slash, but fits "a.cpp", which is how a pattern
    // without a folder reaches any depth.
    QCOMPARE(expression.match(path).hasMatch() || expression.match(name).hasMatch(), matches);
    // The form handed to ripgrep lists the same, whatever ripgrep reads alone.
    const std::optional<QString> handed = ripgrepIncludeGlob(glob);
    const QString program = QStandardPaths::findExecutable(QStringLiteral("rg"));
    // Skipping ends the row here, after the expression has already been judged.
    if (program.isEmpty())
        QSKIP("ripgrep is not installed");
    // The folder holds one file only, so ripgrep's listing is either that path or empty.
    QTemporaryDir dir;
    QVERIFY(SearchFixture::writeFile(dir.path() + QLatin1Char('/') + path, "x\n"));
    // True when ripgrep lists the file under this glob. Hidden files, ignore rules and the user's
    // configuration are neutralised by the flags, so the glob alone decides. The exit code is not
    // asked for, because ripgrep also reports failure when it simply lists nothing.
    const auto listed = [&](const QString &asGiven) {
        QProcess rg;
        rg.setWorkingDirectory(dir.path());
        rg.start(program, {QStringLiteral("--files"), QStringLiteral("--no-config"), QStringLiteral("--hidden"),
                           QStringLiteral("--no-ignore"), QStringLiteral("-g"), asGiven});
        const bool done = rg.waitForFinished(30000);
        const QString out = QString::fromUtf8(rg.readAllStandardOutput()).trimmed();
        return done && out == path;
    };
    if (asRipgrep)
        QCOMPARE(listed(glob), matches);
    if (handed)
        QCOMPARE(listed(*handed), matches);
    // The wider form, for callers that judge each listed path, loses nothing.
    const std::optional<QString> wider = ripgrepWiderGlob(glob);
    // Where an exact form exists, the wider form must be the same text; a missing one becomes an
    // empty string and fails the comparison.
    if (handed)
        QCOMPARE(wider.value_or(QString()), *handed);
    // Checked in one direction only: the wider form may list files that the glob does not match,
    // but must not drop one that it does.
    if (wider && matches)
        QVERIFY2(listed(*wider), qPrintable(*wider));
}

// The callback asks for a stop from its first call on. The outcome then is a failure marked as
// cancelled, without partial matches, even though "*" would fit many files of the tree.
void TestFindFiles::cancelStopsAtOnce()
{
    WorkspaceSearch search(&m_service);
    const WorkspaceSearchOutcome outcome = search.findFiles({QStringLiteral("*"), {}, 100}, [] { return true; });
    QVERIFY(!outcome.ok);
    QVERIFY(outcome.cancelled);
    QCOMPARE(outcome.error_code, QStringLiteral("cancelled"));
    QVERIFY(outcome.matches.isEmpty());
}

// A search without a workspace service answers with an error code instead of failing hard. For
// grep the order of the checks shows: an empty query is refused for its input first, and only with
// a query set is the missing workspace reported.
void TestFindFiles::closedWorkspace()
{
    WorkspaceSearch none(nullptr);
    QCOMPARE(none.findFiles({QStringLiteral("*"), {}, 1}, {}).error_code, QStringLiteral("workspace_required"));
    WorkspaceGrepQuery query;
    QCOMPARE(none.grep(query, {}).error_code, QStringLiteral("invalid_input"));
    query.query = QStringLiteral("x");
    QCOMPARE(none.grep(query, {}).error_code, QStringLiteral("workspace_required"));
}

// The change column is a keyword that the test turns into one operation on disk; the expected
// column is the full listing afterwards, not just the difference.
void TestFindFiles::keptWalkSeesEachEntryChange_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("expected");
    const QStringList all{"src/a.cpp", "src/b.cpp", "src/deep/c.cpp"};
    QTest::newRow("new file") << "create" << (all + QStringList{"src/made.cpp"});
    QTest::newRow("new file in a new folder") << "mkdir" << (all + QStringList{"src/fresh/x.cpp"});
    QTest::newRow("file removed") << "remove" << QStringList{"src/b.cpp", "src/deep/c.cpp"};
    QTest::newRow("file renamed") << "rename" << QStringList{"src/a.cpp", "src/deep/c.cpp", "src/z.cpp"};
    QTest::newRow("file swapped for a link leading out") << "filelink" << QStringList{"src/a.cpp", "src/deep/c.cpp"};
    // The folder's file stays visible under its new place, moved/c.cpp, while secret.cpp behind
    // the new link must not show up.
    QTest::newRow("folder swapped for a link leading out")
        << "dirlink" << QStringList{"src/a.cpp", "src/b.cpp", "moved/c.cpp"};
}

// While the index's watches vouch for every entry, a find reuses the walk
// before; each change of an entry makes the next find walk again.
void TestFindFiles::keptWalkSeesEachEntryChange()
{
    QFETCH(QString, change);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    QTemporaryDir outside;
    // The temporary folder may be reached through a link; the resolved path is used for writing
    // and for opening alike, so both speak of the same names.
    const QString root = QDir(dir.path()).canonicalPath();
    const auto write = [&](const QString &rel) {
        return SearchFixture::writeFile(root + QLatin1Char('/') + rel, "int x;\n");
    };
    QVERIFY(write(QStringLiteral("src/a.cpp")));
    QVERIFY(write(QStringLiteral("src/b.cpp")));
    QVERIFY(write(QStringLiteral("src/deep/c.cpp")));
    QVERIFY(SearchFixture::writeFile(outside.path() + QStringLiteral("/secret.cpp"), "int s;\n"));
    IndexTest::Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();
    // The index starts to vouch for the tree only after its rebuild; a find made before that could
    // not show the reuse of a walk. The wait keeps the event loop running.
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value(), 20000);
    const auto find = [&] {
        // The search object lives for one call only, so a walk kept between two finds cannot be
        // stored in it.
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&rig.workspace).findFiles({QStringLiteral("**/*.cpp"), {}, 100}, {});
        return SearchFixture::pathSet(outcome);
    };
    const QSet<QString> before{QStringLiteral("src/a.cpp"), QStringLiteral("src/b.cpp"), QStringLiteral("src/deep/c.cpp")};
    QCOMPARE(find(), before);
    // Answered from the kept walk.
    QCOMPARE(find(), before);

    // No branch waits or runs the event loop after its change, so the find at the end has to
    // notice it straight away and must not answer from the kept walk.
    if (change == QLatin1String("create")) {
        QVERIFY(write(QStringLiteral("src/made.cpp")));
    } else if (change == QLatin1String("mkdir")) {
        QVERIFY(write(QStringLiteral("src/fresh/x.cpp")));
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(root + QStringLiteral("/src/a.cpp")));
    } else if (change == QLatin1String("rename")) {
        QVERIFY(QFile::rename(root + QStringLiteral("/src/b.cpp"), root + QStringLiteral("/src/z.cpp")));
    } else if (change == QLatin1String("filelink")) {
        // The file goes first, since a link cannot be made over an existing name.
        QVERIFY(QFile::remove(root + QStringLiteral("/src/b.cpp")));
        QVERIFY(QFile::link(outside.path() + QStringLiteral("/secret.cpp"), root + QStringLiteral("/src/b.cpp")));
    } else if (change == QLatin1String("dirlink")) {
        // The folder is moved out of src and a link takes over its old name, so the path src/deep
        // still exists but leads elsewhere.
        QVERIFY(QDir(root).rename(QStringLiteral("src/deep"), QStringLiteral("moved")));
        QVERIFY(QFile::link(outside.path(), root + QStringLiteral("/src/deep")));
    }
    // The rows list their paths in any order; as a set they compare to what the find returns.
    QSet<QString> want(expected.cbegin(), expected.cend());
    QCOMPARE(find(), want);
}

// An empty change leaves the tree as it is. Rows "within the caps" use 40 folders, all of which
// can be watched; the others have 100 more than the engine's folder cap, so some stay unwatched.
// The limit of 10000 is meant to show the full listing, the limit of 7 a cut one.
void TestFindFiles::sameFilesWithTheIndexAsWithout_data()
{
    QTest::addColumn<int>("folders");
    // Whether the finds wait for the paced folder watch to be set whole.
    QTest::addColumn<bool>("afterPump");
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("limit");
    const int past = RetrievalEngine::kMaxDirectories + 100;
    QTest::newRow("within the caps") << 40 << false << "" << 10000;
    QTest::newRow("within the caps, file made") << 40 << false << "create" << 10000;
    QTest::newRow("within the caps, folder made") << 40 << false << "mkdir" << 10000;
    QTest::newRow("within the caps, file removed") << 40 << false << "remove" << 10000;
    QTest::newRow("past the caps, during the watch pump") << past << false << "" << 10000;
    QTest::newRow("past the caps, after the watch pump") << past << true << "" << 10000;
    QTest::newRow("past the caps, file made in an unwatched folder") << past << false << "unwatched" << 10000;
    QTest::newRow("past the caps, file made in a watched folder") << past << false << "create" << 10000;
    QTest::newRow("past the caps, folder made") << past << false << "mkdir" << 10000;
    QTest::newRow("past the caps, file removed") << past << false << "remove" << 10000;
    QTest::newRow("past the caps, cut by the limit") << past << false << "" << 7;
    QTest::newRow("past the caps, cut by the limit, file made unwatched") << past << false << "unwatched" << 7;
    // Only the letter case of one name changes, from f.cpp to F.cpp, so the number of entries in
    // the folder stays the same.
    QTest::newRow("within the caps, renamed by case") << 40 << false << "case" << 10000;
    QTest::newRow("within the caps, name ending in a blank") << 40 << false << "blank" << 10000;
    QTest::newRow("past the caps, renamed by case in a watched folder") << past << false << "case" << 10000;
    QTest::newRow("past the caps, renamed in an unwatched folder") << past << false << "rename unwatched" << 10000;
    QTest::newRow("past the caps, name ending in a blank unwatched") << past << false << "blank unwatched" << 10000;
}

// With the index ready a find names what a find without it names, in the
// same order, within the watch cap (where the walk is kept between finds)
// and past it (where it cannot be), before and after the tree changes.
void TestFindFiles::sameFilesWithTheIndexAsWithout()
{
    QFETCH(int, folders);
    QFETCH(bool, afterPump);
    QFETCH(QString, change);
    QFETCH(int, limit);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    // Kept in step with the disk by hand: what is written through the helper below is added, and
    // renames and removals must correct it themselves.
    QSet<QString> expected;
    const auto write = [&](const QString &rel) {
        expected.insert(rel);
        return SearchFixture::writeFile(root + QLatin1Char('/') + rel, "int x;\n");
    };
    for (int d = 0; d < folders; ++d) {
        QVERIFY(write(manyFolderName(d) + QStringLiteral("/f.cpp")));
        // Written past the helper on purpose, as this file does not fit "*.cpp" and so must not be
        // expected.
        QVERIFY(SearchFixture::writeFile(root + QLatin1Char('/') + manyFolderName(d) + QStringLiteral("/notes.txt"),
                                         "x\n"));
    }
    IndexTest::Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value(), 60000);
    // Rows without this wait begin while folders may still be being added to the watch; rows with
    // it begin once the number of watched paths has reached the cap.
    if (afterPump)
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->watchedPaths().size() >= RetrievalEngine::kMaxDirectories, 120000);
    const auto find = [&] {
        const WorkspaceSearchOutcome outcome =
            WorkspaceSearch(&rig.workspace).findFiles({QStringLiteral("**/*.cpp"), {}, limit}, {});
        // The first entry sums up the outcome, so one list comparison covers success, cut, count,
        // paths and their order. With a limit of 7 it reads "ok 1 truncated 1 count 7", followed
        // by seven paths.
        QStringList paths{
            QStringLiteral("ok %1 truncated %2 count %3").arg(outcome.ok).arg(outcome.truncated).arg(outcome.count)};
        for (const WorkspaceSearchHit &hit : outcome.matches)
            paths.append(hit.path);
        return paths;
    };
    const auto withoutIndex = [&] {
        // The engine is only detached for this find and then attached again; the rig goes on
        // owning it, so what it has learned of the tree is not lost.
        rig.workspace.setRetrievalEngine(nullptr);
        const QStringList paths = find();
        rig.workspace.setRetrievalEngine(rig.engine.get());
        return paths;
    };
    // Compares two finds with the index to one without it, then checks that plain listing against
    // the disk. Without the second part, both could be wrong in the same way and still agree.
    const auto check = [&] {
        const QStringList plain = withoutIndex();
        // Twice: the second find may take what the first kept.
        QCOMPARE(find(), plain);
        QCOMPARE(find(), plain);
        // Starts at the second entry, because the first is the summary and not a path.
        QSet<QString> named(plain.cbegin() + 1, plain.cend());
        // A limit above the number of files must give every one of them. Otherwise exactly as many
        // as the limit allows are due, all real files, and the outcome must say that it was cut.
        if (limit > expected.size()) {
            QCOMPARE(named, expected);
            // And as ripgrep lists the tree.
            const QString program = QStandardPaths::findExecutable(QStringLiteral("rg"));
            if (!program.isEmpty()) {
                QProcess rg;
                rg.setWorkingDirectory(root);
                rg.start(program, {QStringLiteral("--files"), QStringLiteral("--no-config"), QStringLiteral("-g"),
                                   QStringLiteral("*.cpp")});
                QVERIFY(rg.waitForFinished(30000));
                const QStringList listed =
                    QString::fromUtf8(rg.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
                QCOMPARE(QSet<QString>(listed.cbegin(), listed.cend()), expected);
            }
        } else {
            QCOMPARE(named.size(), limit);
            QVERIFY(plain.constFirst().contains(QStringLiteral("truncated 1")));
            // Subtracting changes the set itself, so this stands last; anything left over would be
            // a path that was never written.
            QVERIFY(named.subtract(expected).isEmpty());
        }
    };
    // The last folder watched as `watched` asks.
    const auto folderWatched = [&](bool watched) {
        // Goes from the end backwards: with 40 folders the first one asked about is d0039. When no
        // folder fits, the empty name returned makes the caller's check fail.
        for (int d = folders - 1; d >= 0; --d) {
            const QString folder = manyFolderName(d);
            if (rig.engine->writeWatches(root + QLatin1Char('/') + folder) == watched)
                return folder;
        }
        return QString();
    };
    check();
    // A failed comparison inside the lambda leaves only the lambda, so the test has to ask for the
    // failure and stop by itself.
    if (QTest::currentTestFailed())
        return;
    if (change == QLatin1String("create") || change == QLatin1String("unwatched")) {
        // In a folder the index could not watch, no event tells of it.
        const QString folder = folderWatched(change == QLatin1String("create"));
        QVERIFY(!folder.isEmpty());
        QVERIFY(write(folder + QStringLiteral("/made.cpp")));
    } else if (change == QLatin1String("case") || change == QLatin1String("rename unwatched")) {
        // Within one folder: no other folder's entries change.
        const QString folder = folderWatched(change == QLatin1String("case"));
        QVERIFY(!folder.isEmpty());
        const QString to = change == QLatin1String("case") ? QStringLiteral("/F.cpp") : QStringLiteral("/g.cpp");
        // The rename does not go through the helper, so the two lines after it move the expected
        // name along.
        QVERIFY(QFile::rename(root + QLatin1Char('/') + folder + QStringLiteral("/f.cpp"),
                              root + QLatin1Char('/') + folder + to));
        expected.remove(folder + QStringLiteral("/f.cpp"));
        expected.insert(folder + to);
    } else if (change.startsWith(QLatin1String("blank"))) {
        // Serves both rows whose keyword begins with "blank"; the exact word picks a watched
        // folder, the longer one an unwatched folder.
        const QString folder = folderWatched(change == QLatin1String("blank"));
        QVERIFY(!folder.isEmpty());
        QVERIFY(write(folder + QStringLiteral("/x.cpp ")));
        // Its name ends in a blank, not in ".cpp".
        expected.remove(folder + QStringLiteral("/x.cpp "));
        // Here the blank lies before the suffix, so the name does end in ".cpp" and stays
        // expected, in contrast to the one before.
        QVERIFY(write(folder + QStringLiteral("/y .cpp")));
    } else if (change == QLatin1String("mkdir")) {
        // Makes two folders at once, one inside the other, so the inner one comes into being below
        // a folder that is itself new.
        QVERIFY(write(QStringLiteral("fresh/deep/x.cpp")));
    } else if (change == QLatin1String("remove")) {
        // The smallest tree has 40 folders, so d0001 is there in every row.
        QVERIFY(QFile::remove(root + QStringLiteral("/d0001/f.cpp")));
        expected.remove(QStringLiteral("d0001/f.cpp"));
    }
    // Right after the change, and once the index took it in.
    check();
    // Without a change there is nothing for the index to take in, and a third round would repeat
    // the first.
    if (QTest::currentTestFailed() || change.isEmpty())
        return;
    // Both conditions are needed: no change left waiting, and the index vouching for the tree
    // again. Only then does the last check see the state after the update rather than the one
    // during it.
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->pendingChangeCount() == 0 && rig.engine->trustedWatchEpoch().has_value(),
                             60000);
    check();
}

// The first three rows each differ from the plain walk in one respect, so each respect is shown to
// count by itself; the last row combines all three.
void TestFindFiles::walksPastTheCapsInTurnEachKnownUnkept_data()
{
    // What the second walk differs by from a walk of the whole tree.
    QTest::addColumn<bool>("belowOnly");
    QTest::addColumn<bool>("everything");
    QTest::addColumn<QString>("rule");
    QTest::newRow("a folder below") << true << false << "";
    QTest::newRow("everything") << false << true << "";
    QTest::newRow("another rule") << false << false << "*.txt";
    QTest::newRow("a folder below, everything, another rule") << true << true << "*.txt";
}

// Past the watch cap, walks that differ (a find of the tree, a search in one
// folder, one of everything) taken in turn are each known as never kept, so
// none lists its files for keeping again; and each names what a walk
// without the index names.
void TestFindFiles::walksPastTheCapsInTurnEachKnownUnkept()
{
    QFETCH(bool, belowOnly);
    QFETCH(bool, everything);
    QFETCH(QString, rule);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const int folders = RetrievalEngine::kMaxDirectories + 100;
    QVERIFY(writeManyFolders(root, folders));
    IndexTest::Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value(), 60000);
    // Until the watch has reached its cap, a folder may lack a watch only for the moment; the
    // search for an unwatched one therefore comes after this wait.
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->watchedPaths().size() >= RetrievalEngine::kMaxDirectories, 120000);
    QString unwatched;
    for (int d = folders - 1; d >= 0 && unwatched.isEmpty(); --d) {
        const QString folder = root + QLatin1Char('/') + manyFolderName(d);
        if (!rig.engine->writeWatches(folder))
            unwatched = folder;
    }
    QVERIFY(!unwatched.isEmpty());
    const QStringList allRoots{root};
    const QStringList whole{root};
    // The narrower walk starts in a folder that the index does not watch, so it too is one that
    // cannot be kept.
    const QStringList other = belowOnly ? QStringList{unwatched} : whole;
    const IgnoreMatcher plainRules;
    IgnoreMatcher otherRules;
    if (!rule.isEmpty())
        otherRules.addPattern(rule);
    // Runs one walk and returns how it ended, followed by the paths in the order visited, so two
    // walks compare as plain lists. Each call works on its own copy of the rules. A null engine
    // gives the walk without an index, and the callback returns true to keep going to the end.
    const auto walk = [&](RetrievalEngine *engine, const QStringList &roots, const IgnoreMatcher &rules, bool all) {
        IgnoreMatcher matcher = rules;
        QStringList named;
        const SearchDetail::WalkEnd end = SearchDetail::walkRootsKept(
            engine, roots, root, allRoots, matcher, all, {}, [&](const SearchDetail::WalkEntry &entry) {
                named.append(entry.displayPath);
                return true;
            });
        named.prepend(QStringLiteral("end %1").arg(int(end)));
        return named;
    };
    // The keys are built from the same roots, rules and flag that the walks are given, as the
    // notes are looked up under them. They must differ, or one note would answer for both walks.
    const QString wholeKey = SearchDetail::searchWalkKey(whole, root, allRoots, plainRules, false);
    const QString otherKey = SearchDetail::searchWalkKey(other, root, allRoots, otherRules, everything);
    QVERIFY(wholeKey != otherKey);
    const QStringList wholePlain = walk(nullptr, whole, plainRules, false);
    const QStringList otherPlain = walk(nullptr, other, otherRules, everything);
    QCOMPARE(walk(rig.engine.get(), whole, plainRules, false), wholePlain);
    QCOMPARE(walk(rig.engine.get(), other, otherRules, everything), otherPlain);
    // Walked in turn; again only when the entry count moved meanwhile (the
    // engine's own saves), as a note holds for one count.
    bool bothNoted = false;
    for (int attempt = 0; attempt < 20 && !bothNoted; ++attempt) {
        // Read before the walks, so the notes can be asked for at the count under which they were
        // meant to be made.
        const std::optional<quint64> epoch = rig.engine->trustedWatchEpoch();
        QVERIFY(epoch);
        // The second round goes over both walks once more; if a note for one pushed out the note
        // for the other, the question after it would show that.
        for (int round = 0; round < 2; ++round) {
            (void)walk(rig.engine.get(), whole, plainRules, false);
            (void)walk(rig.engine.get(), other, otherRules, everything);
        }
        bothNoted = rig.engine->searchWalkUnkeepable(wholeKey, *epoch)
            && rig.engine->searchWalkUnkeepable(otherKey, *epoch);
        // When the count has not moved, the answer stands, good or bad, and trying again would
        // prove nothing new. Only a moved count earns another of the 20 attempts.
        if (rig.engine->trustedWatchEpoch() == epoch)
            break;
    }
    QVERIFY(bothNoted);
    // Being known as never kept must not alter what a walk names, so both are compared once more
    // after the notes exist.
    QCOMPARE(walk(rig.engine.get(), whole, plainRules, false), wholePlain);
    QCOMPARE(walk(rig.engine.get(), other, otherRules, everything), otherPlain);
}

// Past the watch cap, finds of the tree and of one folder at once on other
// threads, each noting its walk as never kept and freeing its half-listing
// while the others walk, name what they name one by one without the index.
void TestFindFiles::findsAtOncePastTheCaps()
{
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const int folders = RetrievalEngine::kMaxDirectories + 100;
    QVERIFY(writeManyFolders(root, folders));
    IndexTest::Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value(), 60000);
    const QString last = manyFolderName(folders - 1);
    const auto find = [&](const QString &path, int limit) {
        const WorkspaceSearchOutcome outcome =
            WorkspaceSearch(&rig.workspace).findFiles({QStringLiteral("**/*"), path, limit}, {});
        QStringList paths{
            QStringLiteral("ok %1 truncated %2 count %3").arg(outcome.ok).arg(outcome.truncated).arg(outcome.count)};
        for (const WorkspaceSearchHit &hit : outcome.matches)
            paths.append(hit.path);
        return paths;
    };
    // Four finds: the tree and its last folder, each in full and each cut. The last folder holds
    // two files, so a limit of 1 does cut it.
    const QList<std::pair<QString, int>> queries{{QString(), 10000}, {last, 10000}, {QString(), 7}, {last, 1}};
    // The reference results are taken one after the other with the engine detached, and it is
    // attached again before the first thread starts, so the setting does not change while finds
    // are running.
    rig.workspace.setRetrievalEngine(nullptr);
    QList<QStringList> plain;
    for (const auto &[path, limit] : queries)
        plain.append(find(path, limit));
    rig.workspace.setRetrievalEngine(rig.engine.get());
    for (int round = 0; round < 3; ++round) {
        QList<QFuture<QStringList>> running;
        // Path and limit are copied into each task, since the loop moves on before the task runs;
        // the find lambda is shared by reference and lives until the test ends.
        for (const auto &[path, limit] : queries)
            running.append(QtConcurrent::run([&find, path, limit] { return find(path, limit); }));
        // Asking for a result waits for its task. Results are compared by position, so the order
        // in which the threads finish does not matter.
        for (qsizetype i = 0; i < running.size(); ++i)
            QCOMPARE(running[i].result(), plain.at(i));
    }
}

// The class with Q_OBJECT is declared in a source file, so the moc output has to be included at
// the end of this same file.
VORLEX_TEST_MAIN(TestFindFiles)
#include "tst_findfiles.moc"
