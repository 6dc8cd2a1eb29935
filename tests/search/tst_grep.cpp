#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"
#include "core/search/ripgrepprocess.h"
#include "core/search/workspacesearch.h"
#include "core/workspace/pathguard.h"
#include "tests/index/indextestutil.h"
#include "tests/search/searchfixture.h"
#include "tests/support/namebytes.h"
#include "tests/support/takendescriptors.h"
#include "tests/support/testenv.h"

#include <QDirIterator>
#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <ctime>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The rig opened on `root`, its index built and its watches vouching for
// the tree: what a search that may use the index needs first.
bool openIndexed(IndexTest::Rig &rig, const QString &root)
{
    if (!rig.open(root))
        return false;
    rig.engine->rebuild();
    return rig.engine->ngramReady()
        && QTest::qWaitFor([&rig] { return rig.engine->trustedWatchEpoch().has_value(); }, 20000);
}

// Twenty files, `word` in src/f7.cpp alone, and `word` again in a file whose
// name is not UTF-8: only ripgrep can list that one, so a walk meeting it
// gives up on naming files. Returns that file's path, empty on failure.
QByteArray writeGiveUpTree(const QString &root, const QByteArray &word)
{
    for (int i = 0; i < 20; ++i) {
        if (!SearchFixture::writeFile(root + QStringLiteral("/src/f%1.cpp").arg(i),
                                      i == 7 ? "int " + word + "();\n" : QByteArray("int other();\n")))
            return {};
    }
    const QByteArray odd = QFile::encodeName(root) + "/src/odd\xff.txt";
    const QByteArray line = word + '\n';
    const int fd = ::open(odd.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool wrote = fd >= 0 && ::write(fd, line.constData(), size_t(line.size())) == line.size();
    if (fd >= 0)
        ::close(fd);
    return wrote ? odd : QByteArray();
}

// A search's summary, one line to compare.
QString answerSummary(const WorkspaceSearchOutcome &outcome)
{
    return QStringLiteral("ok %1 truncated %2 count %3 files %4 lines %5")
        .arg(outcome.ok)
        .arg(outcome.truncated)
        .arg(outcome.count)
        .arg(outcome.total_files)
        .arg(outcome.total_matches);
}

// A search's answer as lines to compare: each hit as "path:line:snippet",
// its count in place of the line unless lines are listed, then the summary.
QStringList answerEntries(const WorkspaceSearchOutcome &outcome, bool listLines = true)
{
    QStringList got;
    for (const WorkspaceSearchHit &hit : outcome.matches)
        got.append(hit.path + QLatin1Char(':') + QString::number(listLines ? hit.line : hit.count) + QLatin1Char(':')
                   + hit.snippet);
    got.append(answerSummary(outcome));
    return got;
}

const QStringList kLangSuffixes{"rs", "go", "java", "rb", "pm", "kt", "swift", "cs", "tcc", "inc", "td", "def", "proto"};
// Files under cut/many, each with three hits: more than the threads scan
// at once, so a limit falls inside a batch of files read together.
constexpr int kOrderFiles = 300;

// What the tests' ripgrep wrapper logs while this lives: each run's
// arguments, one a line.
class RipgrepRunLog {
public:
    RipgrepRunLog()
        : m_path(m_dir.filePath(QStringLiteral("rg.log")))
    {
        qputenv("VORLEX_TEST_RG_LOG", QFile::encodeName(m_path));
    }
    ~RipgrepRunLog() { qunsetenv("VORLEX_TEST_RG_LOG"); }
    RipgrepRunLog(const RipgrepRunLog &) = delete;
    RipgrepRunLog &operator=(const RipgrepRunLog &) = delete;

    void clear() const { QFile::remove(m_path); }
    [[nodiscard]] QByteArrayList lines() const
    {
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll().split('\n') : QByteArrayList();
    }
    // Whether a run was given `root` itself to walk rather than files.
    [[nodiscard]] bool walked(const QString &root) const
    {
        const QByteArray name = QFile::encodeName(root);
        const QByteArrayList all = lines();
        return all.contains(name) || all.contains(name + '/');
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
};

// A git repository below a temporary folder, holding files named in bytes;
// QDir cannot remove names that are not UTF-8, so it unlinks them itself.
struct ByteNamedRepo {
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath() + QStringLiteral("/repo");
    QList<QByteArray> files;

    [[nodiscard]] bool make(const QList<QByteArray> &names, const QByteArray &text)
    {
        files = names;
        if (runProgram(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), root}).exitCode != 0)
            return false;
        return std::all_of(files.cbegin(), files.cend(),
                           [&](const QByteArray &file) { return writeFileBytes(root, file, text); });
    }
    ~ByteNamedRepo()
    {
        for (const QByteArray &file : std::as_const(files))
            (void)::unlink((QFile::encodeName(root) + '/' + file).constData());
    }
};
}

// The same rows run four ways: through ripgrep here, through the built-in
// walk and index modes in a child process without ripgrep on PATH (its
// location is cached for the life of a process), and through ripgrep named
// only the files the index could not rule out, in a child with the index
// ready and its watches trusted.
class TestGrep : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void rows_data();
    void rows();
    void errors_data();
    void errors();
    void cancelStopsAtOnce();
    void rulesNotReadFailTheSearch_data();
    void rulesNotReadFailTheSearch();
    void starvedSearchFailsOrAnswersRight_data();
    void starvedSearchFailsOrAnswersRight();
    void starvedFirstSearchOfAProcess_data();
    void starvedFirstSearchOfAProcess();
    void oneOpenFailingFailsOrAnswersRight_data();
    void oneOpenFailingFailsOrAnswersRight();
    void ripgrepOutOfDescriptorsFailsOrAnswersRight_data();
    void ripgrepOutOfDescriptorsFailsOrAnswersRight();
    void unreadableFileSkippedAsRipgrepSkipsIt_data();
    void unreadableFileSkippedAsRipgrepSkipsIt();
    void searchesLeaveNothingBehind_data();
    void searchesLeaveNothingBehind();
    void scanEndedRightBeforeExit_data();
    void scanEndedRightBeforeExit();
    void searchesAtOnceAnswerAlike_data();
    void searchesAtOnceAnswerAlike();
    void ripgrepLimitCountsOnlyShownHits();
    void ripgrepHitsInPathOrder();
    void scanLimitTruncatesOneBeyond();
    void indexModeLeavesRuledOutFilesUnread();
    void trustedWatchesSeeEachChange_data();
    void trustedWatchesSeeEachChange();
    void keptWalkAnswersAsAFreshWalk_data();
    void keptWalkAnswersAsAFreshWalk();
    void limitCutsTheWholeListInWalkOrder_data();
    void limitCutsTheWholeListInWalkOrder();
    void pipeNeverOpened_data();
    void pipeNeverOpened();
    void parentSwappedForALinkMidWalk_data();
    void parentSwappedForALinkMidWalk();
    void namedFileSwappedForALinkMidSearch();
    void scanEnginesAgree_data();
    void scanEnginesAgree();
    void sameNamedRootsKeepTheirFiles();
    void skippedFoldersAsTheWalkSkipsThem_data();
    void skippedFoldersAsTheWalkSkipsThem();
    void ignoreFileChangedInAFolderSearchedBefore_data();
    void ignoreFileChangedInAFolderSearchedBefore();
    void hitsMatchRipgrepAfterTreeChanges_data();
    void hitsMatchRipgrepAfterTreeChanges();
    void searchMeetingAnUpdateReadsOnlyWhatChanged_data();
    void searchMeetingAnUpdateReadsOnlyWhatChanged();
    void searchAfterManyChangesAtOnceAnswersAsRipgrep_data();
    void searchAfterManyChangesAtOnceAnswersAsRipgrep();
    void givingUpHoldsForOneTreeAndScope();
    void manyUnheldFilesAfterAChange_data();
    void manyUnheldFilesAfterAChange();
    void givingUpFollowsIgnoreEdits();
    void namedTextPastTheCapIsReadOnce();
    void skippedFoldersFollowTreeChanges_data();
    void skippedFoldersFollowTreeChanges();
    void searchFollowsPermissionsAndMounts_data();
    void searchFollowsPermissionsAndMounts();
    void commonWordAnswersAsWithoutTheIndex_data();
    void commonWordAnswersAsWithoutTheIndex();
    void namedFilesAnswerAsRipgrepWalks_data();
    void namedFilesAnswerAsRipgrepWalks();
    void namedFileWithNulPastItsHead_data();
    void namedFileWithNulPastItsHead();
    void filesOfEveryKindAnswerAsRipgrepWalks_data();
    void filesOfEveryKindAnswerAsRipgrepWalks();
    void ignoreRulesChangedBetweenQueries_data();
    void ignoreRulesChangedBetweenQueries();
    void namesNotUtf8JudgedByTheirBytes_data();
    void namesNotUtf8JudgedByTheirBytes();
    void findPatternTakesBytesOfNamesNotUtf8_data();
    void findPatternTakesBytesOfNamesNotUtf8();
    void namesKeepTheirBytesInEveryOutput_data();
    void namesKeepTheirBytesInEveryOutput();

private:
    [[nodiscard]] QString mode() const { return qEnvironmentVariable("VORLEX_GREP_MODE"); }
    [[nodiscard]] bool child() const { return !mode().isEmpty(); }
    [[nodiscard]] bool ripgrepMode() const { return !child() || mode() == QLatin1String("ripgrep-index"); }
    // A ripgrep on the path that is killed after part of its output: the
    // answers are the walk's.
    [[nodiscard]] bool killedRipgrep() const { return mode() == QLatin1String("ripgrep-killed"); }
    // A ripgrep on the path run with as few descriptors as the test asks.
    [[nodiscard]] bool starvedRipgrep() const { return mode() == QLatin1String("ripgrep-starved"); }
    // Index mode, checking each file or trusting the watches set since.
    [[nodiscard]] bool indexMode() const
    {
        return mode() == QLatin1String("index") || watched();
    }
    [[nodiscard]] bool watched() const
    {
        return mode() == QLatin1String("watched") || mode() == QLatin1String("ripgrep-index");
    }

    QTemporaryDir m_root;
    QTemporaryDir m_extra;
    QTemporaryDir m_outside;
    // Two extra roots both named "lib".
    QTemporaryDir m_sameA;
    QTemporaryDir m_sameB;
    // Extra roots below a folder named like a skipped one, and named so.
    QTemporaryDir m_skipParent;
    IndexTest::Rig m_rig;
    QString m_extraName;
};

void TestGrep::initTestCase()
{
    QVERIFY(SearchFixture::build(m_root.path(), m_outside.path()));
    for (const QString &suffix : kLangSuffixes) {
        QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/langs/f.") + suffix,
                                         "langword_" + suffix.toUtf8() + '\n'));
    }
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/langs/NOTES"), "langword_nosuffix\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/langs/blob.rs"),
                                     QByteArray("langword_blob\n\0\x01\x02\n", 18)));
    // Larger than the index holds: a text file, and a binary one with the word past its NUL.
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/bulk/big.txt"),
                                     QByteArray("filler line\n").repeated(25000) + "bulkword at the end\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/bulk/big.dat"),
                                     QByteArray("\0\x01\x02\n", 4) + QByteArray("filler line\n").repeated(25000)
                                         + "bulkword in a binary file\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/bulk/small.dat"),
                                     QByteArray("\0\x01\x02\nbulkword in a small binary file\n", 36)));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/unicode/words.txt"),
                                     "café au lait\na naïve plan\nnaïveé\nmeasured ٣٤٥\nÄPFEL\nÄpfelchen\n"));
    QVERIFY(SearchFixture::writeFile(m_extra.path() + QStringLiteral("/notes/extra.txt"), "needle\n"));
    for (const QString &name : {QStringLiteral("a.h"), QStringLiteral("b.cpp"), QStringLiteral("c.c"),
                                QStringLiteral("a1.txt"), QStringLiteral("b1.txt"), QStringLiteral("c1.txt"),
                                QStringLiteral("\u00e9.h")})
        QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/globs/") + name, "globword\n"));
    for (const QString &name : {QStringLiteral("x.h"), QStringLiteral("y.cpp"), QStringLiteral("z.c"),
                                QStringLiteral("a2.txt"), QStringLiteral("c2.txt")})
        QVERIFY(SearchFixture::writeFile(m_extra.path() + QStringLiteral("/globs/") + name, "globword\n"));
    // Letters that only Unicode case folding matches to ASCII ones, and
    // accented capitals: their bytes differ from the query's.
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/folding/kelvin.txt"),
                                     "\u212Aelvin scale\nplain line\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/folding/longs.txt"), "mi\u017F\u017Fion\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/folding/caps.txt"), "LE CAF\u00C9 NOIR\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/odd/new\nline.txt"), "oddword\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/odd/ctl\x01.txt"), "oddword\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/cut/z.txt"), "cutword one\n"));
    for (int i = 0; i < kOrderFiles; ++i) {
        const QString name = QStringLiteral("/cut/many/f%1.txt").arg(i, 3, 10, QLatin1Char('0'));
        QVERIFY(SearchFixture::writeFile(m_root.path() + name, "cutword one\nother\ncutword two\nCutWord three\n"));
    }
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/escapes/quoted.txt"),
                                     "say \"hi\" \\ \\\" \t\x01\x1f\x7f \u00e9 \U0001F600 \\u0041 escword\n"));
    QVERIFY(m_rig.workspace.open(m_root.path()).ok);
    QVERIFY(m_rig.workspace.addExtraFolder(m_extra.path()));
    m_extraName = QFileInfo(m_extra.path()).fileName();
    QVERIFY(SearchFixture::writeFile(m_sameA.path() + QStringLiteral("/lib/x.cpp"), "int rootword_a;\n"));
    QVERIFY(SearchFixture::writeFile(m_sameB.path() + QStringLiteral("/lib/x.cpp"), "int rootword_b;\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/@extra/lib/x.cpp"), "int rootword_primary;\n"));
    QVERIFY(m_rig.workspace.addExtraFolder(m_sameA.path() + QStringLiteral("/lib")));
    QVERIFY(m_rig.workspace.addExtraFolder(m_sameB.path() + QStringLiteral("/lib")));
    const auto skipFile = [&](const QString &path, const QByteArray &words) {
        return SearchFixture::writeFile(path, "skipword " + words + '\n');
    };
    QVERIFY(skipFile(m_root.path() + QStringLiteral("/node_modules/top.txt"), "at the top"));
    QVERIFY(skipFile(m_root.path() + QStringLiteral("/skipcases/a/b/build/deep.txt"), "deep down"));
    QVERIFY(skipFile(m_root.path() + QStringLiteral("/skipcases/Target/case.txt"), "other letter case"));
    QVERIFY(skipFile(m_root.path() + QStringLiteral("/skipcases/files/build"), "a file named build"));
    QVERIFY(skipFile(m_root.path() + QStringLiteral("/skipcases/files/dist"), "a file named dist"));
    QVERIFY(skipFile(m_root.path() + QStringLiteral("/skipcases/keep/kept.txt"), "kept"));
    QVERIFY(skipFile(m_root.path() + QStringLiteral("/skipcases/keep/.dot.txt"), "hidden"));
    // Ignored by the root's "*.log".
    QVERIFY(skipFile(m_root.path() + QStringLiteral("/skipcases/logs/x.log"), "ignored above"));
    // Ignored by the folder between: the walk from "skipcases/logs" never read that rule.
    QVERIFY(skipFile(m_root.path() + QStringLiteral("/skipcases/logs/y.tmpx"), "ignored by the folder above"));
    // A cloned repository's own ignore file asks for the folders back.
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/skipcases/.gitignore"),
                                     "!node_modules/\n!build/\n*.tmpx\n"));
    QVERIFY(skipFile(m_root.path() + QStringLiteral("/skipcases/node_modules/back.txt"), "negated"));
    QVERIFY(skipFile(m_root.path() + QStringLiteral("/skipnamed/node_modules/top.txt"), "named"));
    QVERIFY(skipFile(m_root.path() + QStringLiteral("/skipnamed/node_modules/pkg/inner.txt"), "named, inside"));
    QVERIFY(skipFile(m_skipParent.path() + QStringLiteral("/build/proj/found.txt"), "extra root below build"));
    QVERIFY(skipFile(m_skipParent.path() + QStringLiteral("/build/proj/src/s.txt"), "extra root's own folder"));
    QVERIFY(skipFile(m_skipParent.path() + QStringLiteral("/coverage/c.txt"), "extra root named coverage"));
    // Ignore files ripgrep reads beside .gitignore: every engine leaves out what they name.
    const auto ruleFile = [&](const QString &name, const QByteArray &words) {
        return SearchFixture::writeFile(m_root.path() + QStringLiteral("/rgrules/") + name, "ruleword " + words + '\n');
    };
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/rgrules/.ignore"), "dot.txt\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/.git/info/exclude"),
                                     "rgrules/excluded.txt\nrgrules/dangling/excluded.txt\n"));
    const QString excludes = TestEnv::home() + QStringLiteral("/global-excludes");
    QVERIFY(SearchFixture::writeFile(excludes, "global.txt\n"));
    QVERIFY(SearchFixture::writeFile(TestEnv::home() + QStringLiteral("/.gitconfig"),
                                     "[core]\n\texcludesFile = " + QFile::encodeName(excludes) + '\n'));
    QVERIFY(ruleFile(QStringLiteral("dot.txt"), "in .ignore"));
    QVERIFY(ruleFile(QStringLiteral("excluded.txt"), "in git's exclude"));
    QVERIFY(ruleFile(QStringLiteral("global.txt"), "in the global excludes"));
    QVERIFY(ruleFile(QStringLiteral("kept.txt"), "named by none"));
    // A dangling ".git" makes no nested repository: git's exclude still reaches below it.
    QVERIFY(ruleFile(QStringLiteral("dangling/excluded.txt"), "below a dangling .git"));
    QVERIFY(QFile::link(QStringLiteral("nowhere"), m_root.path() + QStringLiteral("/rgrules/dangling/.git")));
    QVERIFY(m_rig.workspace.addExtraFolder(m_skipParent.path() + QStringLiteral("/build/proj")));
    QVERIFY(m_rig.workspace.addExtraFolder(m_skipParent.path() + QStringLiteral("/coverage")));
    if (!child()) {
        if (findRipgrepBinary().isEmpty())
            QSKIP("ripgrep is not installed");
        return;
    }
    QCOMPARE(findRipgrepBinary().isEmpty(), !ripgrepMode() && !killedRipgrep() && !starvedRipgrep());
    // A pipe named like a text file: opening it for reading would wait for a writer.
    QCOMPARE(::mkfifo(QFile::encodeName(m_root.path() + QStringLiteral("/src/pipe.txt")).constData(), 0600), 0);
    if (indexMode()) {
        m_rig.attach();
        m_rig.engine->rebuild();
        QVERIFY(m_rig.engine->ngramReady());
    }
    if (watched())
        QTRY_VERIFY_WITH_TIMEOUT(m_rig.engine->trustedWatchEpoch().has_value(), 20000);
    // The files the index leaves go to ripgrep in parts of two, as they would
    // in parts of hundreds on many cores.
    if (mode() == QLatin1String("ripgrep-index"))
        setRipgrepPartsForTesting(2, 16);
}

void TestGrep::rows_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("regex");
    QTest::addColumn<bool>("caseSensitive");
    QTest::addColumn<QString>("include");
    QTest::addColumn<QStringList>("expected"); // path:line:snippet

    const QStringList all{"src/main.cpp:3:    return needle();", "src/util.h:1:// Needle in a header",
                          "src/deep/more/leaf.py:2:print('needle')", "sub/keep.txt:1:needle kept",
                          "Makefile:2:\techo needle", "crlf.txt:2:needle crlf", "@extra/EXTRA/notes/extra.txt:1:needle"};
    // "BUILD" and "Node_Modules" are not the skipped "build" and "node_modules": searched, as ripgrep searches them.
    const QStringList otherCase{"BUILD/out.txt:1:needle", "Node_Modules/pkg.js:1:needle"};
    QTest::newRow("workspace, ignore rules, skip folders by their exact names") << "." << "needle" << false << false
                                                                               << "" << all + otherCase;
    // As ripgrep: each engine leaves out what they name.
    QTest::newRow("ignore files ripgrep reads: .ignore, git's exclude and global excludes")
        << "." << "ruleword" << false << false << "" << QStringList{"rgrules/kept.txt:1:ruleword named by none"};
    QTest::newRow("case-sensitive literal") << "" << "Needle" << false << true << ""
                                            << QStringList{"src/util.h:1:// Needle in a header"};
    QTest::newRow("regular expression") << "/" << "ne+dle\\(" << true << false << ""
                                        << QStringList{"src/main.cpp:3:    return needle();"};
    QTest::newRow("spaces searched literally") << "." << "  " << false << false << ""
                                               << QStringList{"src/main.cpp:3:    return needle();"};
    // Quotes, back slashes, controls and characters past the BMP, which
    // ripgrep's records escape or carry raw.
    QTest::newRow("escaped snippet") << "." << "escword" << false << false << ""
                                     << QStringList{QStringLiteral("escapes/quoted.txt:1:say \"hi\" \\ \\\" \t\x01\x1f\x7f "
                                                                   "\u00e9 \U0001F600 \\u0041 escword")};
    QTest::newRow("folder") << "src" << "needle" << false << false << ""
                            << QStringList{all.at(0), all.at(1), all.at(2)};
    // A named folder is searched whole by every engine, as ripgrep's
    // --no-ignore searches it.
    QTest::newRow("ignored folder named") << "ignored" << "needle" << false << false << ""
                                          << QStringList{"ignored/skipped.cpp:1:needle"};
    // A folder named is searched by the rules the whole workspace is, as ripgrep searches it.
    QTest::newRow("folder named: its ignore files hold") << "sub" << "needle" << false << false << ""
                                                         << QStringList{"sub/keep.txt:1:needle kept"};
    // The include glob is matched below the root, whichever folder is searched.
    QTest::newRow("folder named, include glob from the root") << "src" << "needle" << false << false << "src/deep/**"
                                                              << QStringList{all.at(2)};
    QTest::newRow("include glob below an extra root") << "." << "needle" << false << false << "notes/**"
                                                      << QStringList{all.at(6)};
    // ripgrep searches a file it is named whatever its globs say.
    QTest::newRow("file named, include glob leaving it out") << "sub/secret.txt" << "needle" << false << false << "*.py"
                                                             << QStringList{};
    QTest::newRow("file name found below the root, include glob from the root")
        << "LEAF.py" << "needle" << false << false << "src/deep/**" << QStringList{all.at(2)};
    // ripgrep's glob syntax, whichever engine runs and wherever the file is.
    const auto globHits = [](const QStringList &paths) {
        QStringList hits;
        for (const QString &path : paths)
            hits.append(path + QStringLiteral(":1:globword"));
        return hits;
    };
    const QString e = QStringLiteral("\u00e9.h");
    QTest::newRow("alternatives in the include glob, every root")
        << "." << "globword" << false << false << "*.{h,cpp}"
        << globHits({"globs/a.h", "globs/b.cpp", "globs/" + e, "@extra/EXTRA/globs/x.h", "@extra/EXTRA/globs/y.cpp"});
    QTest::newRow("class in the include glob, every root")
        << "." << "globword" << false << false << "[ab]*.txt"
        << globHits({"globs/a1.txt", "globs/b1.txt", "@extra/EXTRA/globs/a2.txt"});
    QTest::newRow("alternatives after a folder, every root")
        << "." << "globword" << false << false << "globs/*.{h,cpp}"
        << globHits({"globs/a.h", "globs/b.cpp", "globs/" + e, "@extra/EXTRA/globs/x.h", "@extra/EXTRA/globs/y.cpp"});
    QTest::newRow("class after a folder, every root") << "." << "globword" << false << false << "globs/[ab]*.txt"
                                                     << globHits({"globs/a1.txt", "globs/b1.txt", "@extra/EXTRA/globs/a2.txt"});
    QTest::newRow("alternatives holding folders") << "." << "globword" << false << false << "{globs/a.h,**/z.c}"
                                                 << globHits({"globs/a.h", "@extra/EXTRA/globs/z.c"});
    QTest::newRow("file named, alternatives taking it") << "globs/b.cpp" << "globword" << false << false << "*.{h,cpp}"
                                                        << globHits({"globs/b.cpp"});
    QTest::newRow("file named, alternatives leaving it out") << "globs/c.c" << "globword" << false << false
                                                             << "*.{h,cpp}" << QStringList{};
    QTest::newRow("file named, class taking it") << "globs/b1.txt" << "globword" << false << false << "[ab]*.txt"
                                                 << globHits({"globs/b1.txt"});
    QTest::newRow("file of an extra root named, alternatives taking it")
        << "@extra/EXTRA/globs/y.cpp" << "globword" << false << false << "globs/*.{h,cpp}"
        << globHits({"@extra/EXTRA/globs/y.cpp"});
    // ripgrep's own "?" and negated class take one byte: never "\u00e9".
    QTest::newRow("question mark takes a letter past ASCII") << "." << "globword" << false << false << "?.h"
                                                              << globHits({"globs/a.h", "globs/" + e, "@extra/EXTRA/globs/x.h"});
    QTest::newRow("negated class takes a letter past ASCII") << "." << "globword" << false << false << "[!a].h"
                                                              << globHits({"globs/" + e, "@extra/EXTRA/globs/x.h"});
    // Read literally, never as ripgrep's exclusion or its dropped brace.
    QTest::newRow("leading bang in the include glob literal") << "." << "globword" << false << false << "!*.h"
                                                              << QStringList{};
    QTest::newRow("stray closing brace in the include glob literal") << "." << "globword" << false << false << "c}.c"
                                                                     << QStringList{};
    QTest::newRow("ignored file named") << "sub/secret.txt" << "needle" << false << false << ""
                                        << QStringList{"sub/secret.txt:1:needle"};
    QTest::newRow("file inside a skip folder") << "Node_Modules/pkg.js" << "needle" << false << false << ""
                                               << QStringList{"Node_Modules/pkg.js:1:needle"};
    QTest::newRow("file name found below the root") << "LEAF.py" << "needle" << false << false << ""
                                                    << QStringList{all.at(2)};
    QTest::newRow("tail of a real path") << "more/leaf.py" << "needle" << false << false << ""
                                         << QStringList{all.at(2)};
    QTest::newRow("glob as path") << "*.txt" << "needle" << false << false << ""
                                  << QStringList{all.at(3), all.at(5), all.at(6), otherCase.at(0)};
    QTest::newRow("include glob") << "." << "needle" << false << false << "src/**"
                                  << QStringList{all.at(0), all.at(1), all.at(2)};
    // Text is told by the bytes, never by the suffix.
    for (const QString &suffix : kLangSuffixes) {
        const QString word = QStringLiteral("langword_") + suffix;
        QTest::addRow("text file with suffix .%s read", qPrintable(suffix))
            << "langs" << word << false << false << "" << QStringList{QStringLiteral("langs/f.%1:1:%2").arg(suffix, word)};
    }
    QTest::newRow("file with no suffix read") << "langs" << "langword_nosuffix" << false << false << ""
                                              << QStringList{"langs/NOTES:1:langword_nosuffix"};
    QTest::newRow("binary file with a NUL skipped") << "langs" << "langword_blob" << false << false << ""
                                                    << QStringList{};
    QTest::newRow("whole workspace: binary files skipped, a text file past the index's size read")
        << "." << "bulkword" << false << false << "" << QStringList{"bulk/big.txt:25001:bulkword at the end"};
    // Expressions take Unicode classes and case, as ripgrep's do.
    QTest::newRow("word class takes an accented letter") << "unicode" << "caf\\w" << true << true << ""
                                                         << QStringList{"unicode/words.txt:1:café au lait"};
    QTest::newRow("word boundary around accented letters") << "unicode" << "\\bnaïve\\b" << true << true << ""
                                                           << QStringList{"unicode/words.txt:2:a naïve plan"};
    QTest::newRow("digit class takes Arabic-Indic digits") << "unicode" << "\\d\\d\\d" << true << true << ""
                                                           << QStringList{"unicode/words.txt:4:measured ٣٤٥"};
    QTest::newRow("case-insensitive umlaut between word boundaries")
        << "unicode" << "\\bäpfel\\b" << true << false << "" << QStringList{"unicode/words.txt:5:ÄPFEL"};
    QTest::newRow("glob path with include glob") << "*.nothing" << "needle" << false << false << "*.py"
                                                 << QStringList{all.at(2)};
    // The bytes of a file are looked through before it is decoded; these
    // match only once decoded and folded.
    QTest::newRow("Kelvin sign folds to k") << "folding" << "kelvin" << false << false << ""
                                            << QStringList{QStringLiteral("folding/kelvin.txt:1:\u212Aelvin scale")};
    QTest::newRow("long s folds to s") << "folding" << "MISSION" << false << false << ""
                                       << QStringList{QStringLiteral("folding/longs.txt:1:mi\u017F\u017Fion")};
    QTest::newRow("Kelvin sign in an expression") << "folding" << "kel.in" << true << false << ""
                                                  << QStringList{QStringLiteral("folding/kelvin.txt:1:\u212Aelvin scale")};
    QTest::newRow("accented capitals for a lower-case query") << "folding" << "café" << false << false << ""
                                                             << QStringList{QStringLiteral("folding/caps.txt:1:LE CAF\u00C9 NOIR")};
    QTest::newRow("accented query, case kept") << "folding" << "CAFÉ" << false << true << ""
                                               << QStringList{QStringLiteral("folding/caps.txt:1:LE CAF\u00C9 NOIR")};
    QTest::newRow("case kept, no folding") << "folding" << "kelvin" << false << true << "" << QStringList{};
    QTest::newRow("names with a newline and a control character")
        << "odd" << "oddword" << false << false << ""
        << QStringList{QStringLiteral("odd/new\nline.txt:1:oddword"), QStringLiteral("odd/ctl\x01.txt:1:oddword")};
    QTest::newRow("names with a newline and a control character, whole workspace")
        << "." << "oddword" << false << false << ""
        << QStringList{QStringLiteral("odd/new\nline.txt:1:oddword"), QStringLiteral("odd/ctl\x01.txt:1:oddword")};
}

void TestGrep::rows()
{
    QFETCH(QString, path);
    QFETCH(QString, query);
    QFETCH(bool, regex);
    QFETCH(bool, caseSensitive);
    QFETCH(QString, include);
    QFETCH(QStringList, expected);
    WorkspaceGrepQuery grep;
    grep.query = query;
    grep.path = QString(path).replace(QStringLiteral("EXTRA"), m_extraName);
    grep.regex = regex;
    grep.case_sensitive = caseSensitive;
    grep.include_glob = include;
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
    QVERIFY2(outcome.ok, qPrintable(outcome.error_code + QLatin1Char(' ') + outcome.error_message));
    QSet<QString> want;
    for (const QString &entry : expected)
        want.insert(QString(entry).replace(QStringLiteral("EXTRA"), m_extraName));
    QCOMPARE(SearchFixture::hitSet(outcome), want);
    QCOMPARE(outcome.count, int(want.size()));
    QVERIFY(!outcome.truncated);
    // The files and their counts agree with the lines.
    QHash<QString, int> perFile;
    for (const WorkspaceSearchHit &hit : outcome.matches)
        ++perFile[hit.path];
    for (const WorkspaceGrepOutput output : {WorkspaceGrepOutput::Files, WorkspaceGrepOutput::Counts}) {
        grep.output = output;
        const WorkspaceSearchOutcome listed = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
        QVERIFY2(listed.ok, qPrintable(listed.error_code + QLatin1Char(' ') + listed.error_message));
        QHash<QString, int> got;
        for (const WorkspaceSearchHit &hit : listed.matches)
            got.insert(hit.path, output == WorkspaceGrepOutput::Counts ? hit.count : perFile.value(hit.path));
        QCOMPARE(got, perFile);
        QCOMPARE(listed.total_files, int(perFile.size()));
    }
}

void TestGrep::errors_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("regex");
    QTest::addColumn<QString>("include");
    QTest::addColumn<QString>("code");
    QTest::newRow("empty query") << "." << "" << false << "" << "invalid_input";
    QTest::newRow("bad expression in both engines") << "." << "needle(" << true << "" << "invalid_regex";
    QTest::newRow("missing path") << "no/such/file.cpp" << "needle" << false << "" << "path_not_found";
    QTest::newRow("folder link leading out") << "outdir" << "needle" << false << "" << "path_outside_workspace";
    QTest::newRow("file link leading out") << "link_out.zz" << "needle" << false << "" << "path_outside_workspace";
    QTest::newRow("climbs above the root") << "../../etc/passwd" << "root" << false << "" << "";
    QTest::newRow("include glob with an unclosed brace") << "." << "globword" << false << "a{b.txt" << "invalid_input";
    QTest::newRow("include glob with an unclosed bracket") << "." << "globword" << false << "[ab.txt" << "invalid_input";
    QTest::newRow("glob as path with an unclosed brace") << "*.{h" << "globword" << false << "" << "invalid_input";
    QTest::newRow("include glob with nested alternatives") << "." << "globword" << false << "*.{h,{c,cpp}}"
                                                           << "invalid_input";
}

void TestGrep::errors()
{
    QFETCH(QString, path);
    QFETCH(QString, query);
    QFETCH(bool, regex);
    QFETCH(QString, include);
    QFETCH(QString, code);
    WorkspaceGrepQuery grep;
    grep.query = query;
    grep.path = path;
    grep.regex = regex;
    grep.include_glob = include;
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
    QVERIFY(!outcome.ok);
    QVERIFY(outcome.matches.isEmpty());
    QVERIFY(!outcome.error_code.isEmpty());
    if (!code.isEmpty())
        QCOMPARE(outcome.error_code, code);
    if (!include.isEmpty() || path.contains(QLatin1Char('{')))
        QCOMPARE(outcome.error_message, QStringLiteral("Invalid include glob"));
}

void TestGrep::cancelStopsAtOnce()
{
    WorkspaceGrepQuery grep;
    grep.query = QStringLiteral("needle");
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, [] { return true; });
    QVERIFY(!outcome.ok);
    QVERIFY(outcome.cancelled);
    QCOMPARE(outcome.error_code, QStringLiteral("cancelled"));
    QCOMPARE(outcome.count, 0);
}

void TestGrep::rulesNotReadFailTheSearch_data()
{
    QTest::addColumn<bool>("find");
    // Searched: the workspace, or a folder named inside a skipped one, walked whole.
    QTest::addColumn<QString>("path");
    // Descriptors left free.
    QTest::addColumn<int>("spare");
    QTest::newRow("grep, the root's ignore files not opened") << false << QString() << 0;
    QTest::newRow("find, the root's ignore files not opened") << true << QString() << 0;
    QTest::newRow("grep in a skipped folder, no descriptor left") << false << "node_modules" << 0;
    QTest::newRow("grep in a skipped folder, its listing not opened") << false << "node_modules" << 1;
}

// Out of descriptors, the root's ignore files or a folder searched whole
// cannot be read: the search fails and says why, never answering as if they
// held no rules or no files. Each row fails before the search would start a
// thread: a Qt thread started out of descriptors ends the program (its event
// dispatcher cannot be made).
void TestGrep::rulesNotReadFailTheSearch()
{
    QFETCH(bool, find);
    QFETCH(QString, path);
    QFETCH(int, spare);
    WorkspaceGrepQuery grep;
    grep.query = path.isEmpty() ? QStringLiteral("needle") : QStringLiteral("skipword");
    grep.path = path;
    const WorkspaceFileQuery files{QStringLiteral("**/*.txt"), {}, 100};
    const auto search = [&] {
        WorkspaceSearch searcher(&m_rig.workspace);
        return find ? searcher.findFiles(files, {}) : searcher.grep(grep, {});
    };
    const WorkspaceSearchOutcome right = search();
    QVERIFY(right.ok && right.count > 0);
    WorkspaceSearchOutcome starved;
    {
        const TakenDescriptors taken(spare);
        QVERIFY(taken.full());
        starved = search();
    }
    QVERIFY2(!starved.ok, qPrintable(QString::number(starved.count)));
    QVERIFY(starved.matches.isEmpty());
    QCOMPARE(starved.error_code, QStringLiteral("search_failed"));
    QVERIFY2(starved.error_message.contains(QLatin1String("too many open files")), qPrintable(starved.error_message));
    const WorkspaceSearchOutcome again = search();
    QCOMPARE(again.count, right.count);
}

namespace {
// Whether every thread but this one has a name of its own. A Qt thread takes
// its name just after making its event dispatcher; the search's own threads
// name themselves as they start, and others end with their work.
bool threadsStarted()
{
    const auto nameOf = [](const QString &task) {
        QFile comm(QStringLiteral("/proc/self/task/") + task + QStringLiteral("/comm"));
        return comm.open(QIODevice::ReadOnly) ? comm.readAll() : QByteArray();
    };
    const QByteArray program = nameOf(QString::number(::getpid()));
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (task != QString::number(::getpid()) && nameOf(task) == program)
            return false;
    }
    return true;
}

// The query of a starved search's row: a word in a few files, or the counts
// of the lines in many.
WorkspaceGrepQuery starvedRowQuery(const QString &search)
{
    WorkspaceGrepQuery grep;
    grep.query = QStringLiteral("needle");
    if (search == QLatin1String("grep counts of many files")) {
        grep.query = QStringLiteral("cutword");
        grep.output = WorkspaceGrepOutput::Counts;
        grep.max_results = kOrderFiles + 10;
    }
    return grep;
}

// A search's hits as "path:line:count", sorted: the walk that answers when
// ripgrep cannot start lists in its own order.
QStringList hitsInOrder(const WorkspaceSearchOutcome &outcome)
{
    QStringList listed;
    for (const WorkspaceSearchHit &hit : outcome.matches)
        listed << hit.path + QLatin1Char(':') + QString::number(hit.line) + QLatin1Char(':') + QString::number(hit.count);
    listed.sort();
    return listed;
}

// A search that ran short of descriptors failed and said so, or answered
// as the same search with descriptors to spare does.
void failedOrAnsweredRight(const WorkspaceSearchOutcome &got, const WorkspaceSearchOutcome &right)
{
    if (got.ok) {
        QCOMPARE(hitsInOrder(got), hitsInOrder(right));
        return;
    }
    QVERIFY(got.matches.isEmpty());
    QCOMPARE(got.error_code, QStringLiteral("search_failed"));
    QVERIFY2(got.error_message.contains(QLatin1String("too many open files")), qPrintable(got.error_message));
}
}

void TestGrep::starvedSearchFailsOrAnswersRight_data()
{
    // "counts of many files": the lines in the 300 files of one folder, more
    // files than the search reads itself, so ripgrep is named those the index
    // leaves, in parts. "of a type": ripgrep's types are asked for once.
    // "after a change": a file written and noted by the index, not yet applied.
    // "after an edit": a file the index holds, written over in place and
    // noted: the index is unsure of it, so a narrowed search opens it to tell
    // whether it is text, and must not take an open that failed for "binary".
    QTest::addColumn<QString>("search");
    // Descriptors left free: enough for the root's rules, not always for the rest.
    QTest::addColumn<int>("spare");
    for (int spare = 1; spare <= 8; ++spare) {
        for (const char *search :
             {"grep", "find", "grep counts of many files", "grep of a type", "grep after a change", "grep after an edit"})
            QTest::addRow("%s, %d descriptors free", search, spare) << QString::fromLatin1(search) << spare;
    }
    // The changes are handed on before any folder is read.
    QTest::newRow("grep after a change, no descriptor free") << "grep after a change" << 0;
    QTest::newRow("grep after an edit, no descriptor free") << "grep after an edit" << 0;
}

// Out of descriptors past the root's rules, the folders below are still read
// on threads: none may be a Qt thread (its event dispatcher needs a
// descriptor, and without one GLib ends the program). The search then fails
// and says why, or answers as it does with descriptors to spare.
void TestGrep::starvedSearchFailsOrAnswersRight()
{
    QFETCH(QString, search);
    QFETCH(int, spare);
    const bool find = search == QLatin1String("find");
    WorkspaceGrepQuery grep = starvedRowQuery(search);
    if (search == QLatin1String("grep of a type")) {
        if (!ripgrepMode())
            QSKIP("the built-in scan knows no file types");
        grep.type = QStringLiteral("cpp");
    }
    const QString changed = m_root.path() + QStringLiteral("/src/changed.txt");
    const auto removeChanged = qScopeGuard([&] { QFile::remove(changed); });
    if (search == QLatin1String("grep after a change")) {
        if (!indexMode())
            QSKIP("the index applies the changes noted");
        grep.query = QStringLiteral("pendingword");
        // No thread started before (the index's own work) still making its
        // event dispatcher when the descriptors go.
        QTRY_VERIFY_WITH_TIMEOUT(threadsStarted(), 20000);
        QVERIFY(SearchFixture::writeFile(changed, "pendingword\n"));
        // Noted here, with no event handled: nothing the index starts for it
        // is still starting when the descriptors are taken.
        m_rig.engine->noteFileChanged(changed);
        QVERIFY(m_rig.engine->pendingChangeCount() > 0);
    }
    const WorkspaceFileQuery files{QStringLiteral("**/*.txt"), {}, 100};
    const auto once = [&] {
        WorkspaceSearch searcher(&m_rig.workspace);
        return find ? searcher.findFiles(files, {}) : searcher.grep(grep, {});
    };
    if (search == QLatin1String("grep after an edit")) {
        if (!indexMode())
            QSKIP("the index applies the changes noted");
        grep.query = QStringLiteral("editedword");
        QVERIFY(SearchFixture::writeFile(changed, "nothing yet\n"));
        m_rig.engine->noteFileChanged(changed);
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.engine->pendingChangeCount(), 0, 20000);
        // Held by the index and listed by the walk kept for the searches.
        QVERIFY(once().ok);
        QTRY_VERIFY_WITH_TIMEOUT(threadsStarted(), 20000);
        QVERIFY(SearchFixture::writeFile(changed, "editedword\n"));
        m_rig.engine->noteFileChanged(changed);
        QVERIFY(m_rig.engine->pendingChangeCount() > 0);
    }
    // Starved first: the first search of a process (starvedFirstSearchOfAProcess)
    // finds none of the threads the searches before would have left idle.
    WorkspaceSearchOutcome starved;
    {
        const TakenDescriptors taken(spare);
        QVERIFY(taken.full());
        starved = once();
    }
    const WorkspaceSearchOutcome right = once();
    QVERIFY(right.ok && right.count > 0);
    failedOrAnsweredRight(starved, right);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(hitsInOrder(once()), hitsInOrder(right));
    // Types asked for while starved are asked again, not kept as none.
    if (search == QLatin1String("grep of a type")) {
        grep.type = QStringLiteral("nosuchtype");
        QCOMPARE(once().error_code, QStringLiteral("invalid_input"));
    }
}

void TestGrep::starvedFirstSearchOfAProcess_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("row");
    const std::map<std::string_view, std::set<std::string_view>> searches{
        {"walk", {"grep", "grep counts of many files"}},
        {"index", {"grep after a change"}},
        {"ripgrep-index", {"grep", "grep counts of many files", "grep of a type", "grep after a change", "grep after an edit"}}};
    for (const char *engine : {"walk", "index", "ripgrep-index"}) {
        for (int spare = 0; spare <= 8; ++spare) {
            for (const char *search :
                 {"grep", "grep counts of many files", "grep of a type", "grep after a change", "grep after an edit"}) {
                if (!searches.at(engine).count(search)
                    || (spare == 0 && !std::string_view(search).starts_with("grep after a")))
                    continue;
                const QString row = spare == 0 ? QStringLiteral("%1, no descriptor free").arg(QLatin1String(search))
                                               : QStringLiteral("%1, %2 descriptors free").arg(QLatin1String(search)).arg(spare);
                QTest::addRow("%s, %s", engine, qPrintable(row)) << QString::fromLatin1(engine) << row;
            }
        }
    }
}

// A row of starvedSearchFailsOrAnswersRight as the first search of a child:
// no thread a search starts has been started before, so a Qt one would have
// to make its event dispatcher then (the part runs of a named list, the
// scan's helpers), and GLib would end the program.
void TestGrep::starvedFirstSearchOfAProcess()
{
    if (child())
        QSKIP("runs in the parent");
    QFETCH(QString, engine);
    QFETCH(QString, row);
    QTemporaryDir bin;
    QVERIFY(QFile::link(QStandardPaths::findExecutable(QStringLiteral("git")), bin.path() + QStringLiteral("/git")));
    if (engine == QLatin1String("ripgrep-index")) {
        if (findRipgrepBinary().isEmpty())
            QSKIP("ripgrep is not installed");
        QVERIFY(QFile::link(findRipgrepBinary(), bin.path() + QStringLiteral("/rg")));
    }
    QProcessEnvironment env;
    env.insert(QStringLiteral("VORLEX_GREP_MODE"), engine);
    env.insert(QStringLiteral("PATH"), bin.path());
    const ProcessRun run = runProgram(QCoreApplication::applicationFilePath(),
                                      {QStringLiteral("starvedSearchFailsOrAnswersRight:") + row}, env, 120000);
    QVERIFY2(run.finished && run.exitCode == 0, childFailures(run).constData());
    QVERIFY2(run.out.contains("PASS   : TestGrep::starvedSearchFailsOrAnswersRight("), childFailures(run).constData());
}

void TestGrep::oneOpenFailingFailsOrAnswersRight_data()
{
    // "after a change": a file written and noted, not yet applied; "after an
    // edit": one the index holds, written over in place and noted, so the
    // index is unsure of it. A narrowed search opens either to tell whether
    // it is text.
    QTest::addColumn<QString>("search");
    // The end of the path whose next open fails for want of descriptors;
    // "<root>" stands for the workspace's folder.
    QTest::addColumn<QString>("failed");
    QTest::newRow("grep, a file with a hit") << "grep" << "/src/main.cpp";
    QTest::newRow("grep, a folder with a hit") << "grep" << "/src/deep/more";
    QTest::newRow("grep, the workspace folder") << "grep" << "<root>";
    QTest::newRow("grep, the root's ignore file") << "grep" << "<root>/.gitignore";
    QTest::newRow("grep, a folder's ignore file") << "grep" << "/sub/.gitignore";
    QTest::newRow("grep, ripgrep's start") << "grep" << "/rg";
    QTest::newRow("find, a folder with a hit") << "find" << "/sub";
    QTest::newRow("find, ripgrep's start") << "find" << "/rg";
    QTest::newRow("grep counts of many files, one of them") << "grep counts of many files" << "/cut/many/f150.txt";
    QTest::newRow("grep counts of many files, their folder") << "grep counts of many files" << "/cut/many";
    QTest::newRow("grep after a change, the changed file") << "grep after a change" << "/src/changed.txt";
    QTest::newRow("grep after a change, ripgrep's start") << "grep after a change" << "/rg";
    QTest::newRow("grep after an edit, the edited file") << "grep after an edit" << "/src/changed.txt";
    QTest::newRow("grep after an edit, its folder") << "grep after an edit" << "/src";
}

// One open on the search's way fails as it would for want of descriptors:
// the search fails and says why, or answers as it does when nothing fails;
// it never answers ok with a hit or a file missing. The search after it
// answers right.
void TestGrep::oneOpenFailingFailsOrAnswersRight()
{
    QFETCH(QString, search);
    QFETCH(QString, failed);
    const bool find = search == QLatin1String("find");
    WorkspaceGrepQuery grep = starvedRowQuery(search);
    const WorkspaceFileQuery files{QStringLiteral("**/*.txt"), {}, 100};
    const auto once = [&] {
        WorkspaceSearch searcher(&m_rig.workspace);
        return find ? searcher.findFiles(files, {}) : searcher.grep(grep, {});
    };
    const QString changed = m_root.path() + QStringLiteral("/src/changed.txt");
    const auto removeChanged = qScopeGuard([&] {
        QFile::remove(changed);
        if (indexMode())
            m_rig.engine->noteFileChanged(changed);
    });
    if (search.startsWith(QLatin1String("grep after a"))) {
        if (!indexMode())
            QSKIP("the index applies the changes noted");
        grep.query = QStringLiteral("changedword");
        if (search == QLatin1String("grep after an edit")) {
            QVERIFY(SearchFixture::writeFile(changed, "nothing yet\n"));
            m_rig.engine->noteFileChanged(changed);
            QTRY_COMPARE_WITH_TIMEOUT(m_rig.engine->pendingChangeCount(), 0, 20000);
            // Held by the index and listed by the walk kept for the searches.
            QVERIFY(once().ok);
        }
        QVERIFY(SearchFixture::writeFile(changed, "changedword\n"));
        m_rig.engine->noteFileChanged(changed);
        QVERIFY(m_rig.engine->pendingChangeCount() > 0);
    }
    const QString root = QDir(m_root.path()).canonicalPath();
    BeneathFs::failOpenOnceForTesting(QFile::encodeName(QString(failed).replace(QLatin1String("<root>"), root)));
    const auto disarm = qScopeGuard([] { BeneathFs::failOpenOnceForTesting({}); });
    const WorkspaceSearchOutcome got = once();
    const bool met = BeneathFs::openFailedForTesting();
    BeneathFs::failOpenOnceForTesting({});
    const WorkspaceSearchOutcome right = once();
    QVERIFY(right.ok && right.count > 0);
    failedOrAnsweredRight(got, right);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(hitsInOrder(once()), hitsInOrder(right));
    if (!met)
        QSKIP("this engine does not open it on this search");
}

void TestGrep::ripgrepOutOfDescriptorsFailsOrAnswersRight_data()
{
    QTest::addColumn<QString>("search");
    // The most descriptors ripgrep may have open: from too few to read the
    // root to enough for all.
    QTest::addColumn<int>("most");
    for (int most = 4; most <= 12; ++most) {
        for (const char *search : {"grep", "grep counts of many files", "grep of files"})
            QTest::addRow("%s, ripgrep with %d descriptors", search, most) << QString::fromLatin1(search) << most;
    }
}

// ripgrep out of descriptors partway tells of each file it could not read
// and ends with status 2, as for an unreadable file, after the hits of the
// rest: the search fails and says why, or answers as it does when ripgrep
// has descriptors to spare.
void TestGrep::ripgrepOutOfDescriptorsFailsOrAnswersRight()
{
    QFETCH(QString, search);
    QFETCH(int, most);
    if (!child()) {
        const QString rg = findRipgrepBinary();
        if (rg.isEmpty())
            QSKIP("ripgrep is not installed");
        QTemporaryDir bin;
        const QString git = QStandardPaths::findExecutable(QStringLiteral("git"));
        QVERIFY(QFile::link(git, bin.path() + QStringLiteral("/git")));
        QFile wrapper(bin.path() + QStringLiteral("/rg"));
        QVERIFY(wrapper.open(QIODevice::WriteOnly));
        wrapper.write("#!/bin/sh\nif [ -n \"$VORLEX_TEST_RG_FILES\" ]; then\n"
                      "  ulimit -n \"$VORLEX_TEST_RG_FILES\" || exit 99\nfi\n"
                      "exec '" + QFile::encodeName(rg) + "' \"$@\"\n");
        wrapper.close();
        QVERIFY(wrapper.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QProcessEnvironment env;
        env.insert(QStringLiteral("VORLEX_GREP_MODE"), QStringLiteral("ripgrep-starved"));
        env.insert(QStringLiteral("PATH"), bin.path());
        const ProcessRun run = runProgram(QCoreApplication::applicationFilePath(),
                                          {QStringLiteral("ripgrepOutOfDescriptorsFailsOrAnswersRight:")
                                           + QString::fromUtf8(QTest::currentDataTag())},
                                          env, 120000);
        QVERIFY2(run.finished && run.exitCode == 0, childFailures(run).constData());
        QVERIFY2(run.out.contains("PASS   : TestGrep::ripgrepOutOfDescriptorsFailsOrAnswersRight("),
                 childFailures(run).constData());
        return;
    }
    if (!starvedRipgrep())
        QSKIP("runs in its own child");
    WorkspaceGrepQuery grep = starvedRowQuery(search);
    if (search == QLatin1String("grep of files"))
        grep.output = WorkspaceGrepOutput::Files;
    const auto once = [&] { return WorkspaceSearch(&m_rig.workspace).grep(grep, {}); };
    qputenv("VORLEX_TEST_RG_FILES", QByteArray::number(most));
    const auto unlimit = qScopeGuard([] { qunsetenv("VORLEX_TEST_RG_FILES"); });
    const WorkspaceSearchOutcome starved = once();
    qunsetenv("VORLEX_TEST_RG_FILES");
    const WorkspaceSearchOutcome right = once();
    QVERIFY(right.ok && right.count > 0);
    failedOrAnsweredRight(starved, right);
    if (QTest::currentTestFailed())
        return;
}

void TestGrep::unreadableFileSkippedAsRipgrepSkipsIt_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("ripgrep") << "ripgrep-starved";
    QTest::newRow("walk") << "walk";
    QTest::newRow("index") << "index";
    QTest::newRow("ripgrep named the files the index leaves") << "ripgrep-index";
}

// A file its user may not read (not one short of descriptors) is left out as
// ripgrep leaves it out, with the other hits: ripgrep tells of it and ends
// with status 2, which must not fail the search.
void TestGrep::unreadableFileSkippedAsRipgrepSkipsIt()
{
    QFETCH(QString, engine);
    if (!child()) {
        const QString rg = findRipgrepBinary();
        if (rg.isEmpty())
            QSKIP("ripgrep is not installed");
        // Root reads every file whatever its permissions: the child is another user.
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        const bool root = ::geteuid() == 0;
        if (root && setpriv.isEmpty())
            QSKIP("setpriv is not installed to run as another user than root");
        // The other user's temporary folder and programs, outside this one's private root.
        QTemporaryDir other(QStringLiteral("/tmp/vorlex-other-user-XXXXXX"));
        QVERIFY(other.isValid());
        const QString temp = other.path() + QStringLiteral("/tmp");
        const QString bin = other.path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(temp) && QDir().mkpath(bin));
        QVERIFY(QFile::setPermissions(other.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                        | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                        | QFileDevice::ExeOther));
        if (root)
            QCOMPARE(::chown(QFile::encodeName(temp).constData(), 65534, 65534), 0);
        QVERIFY(QFile::link(QStandardPaths::findExecutable(QStringLiteral("git")), bin + QStringLiteral("/git")));
        if (engine.startsWith(QLatin1String("ripgrep")))
            QVERIFY(QFile::link(rg, bin + QStringLiteral("/rg")));
        QProcessEnvironment env;
        env.insert(QStringLiteral("VORLEX_GREP_MODE"), engine);
        env.insert(QStringLiteral("VORLEX_TEST_RG_ORACLE"), rg);
        env.insert(QStringLiteral("PATH"), bin);
        env.insert(QStringLiteral("TMPDIR"), temp);
        env.insert(QStringLiteral("VORLEX_TEST_OTHER_USER"), QStringLiteral("1"));
        const QStringList test{QStringLiteral("unreadableFileSkippedAsRipgrepSkipsIt:")
                               + QString::fromUtf8(QTest::currentDataTag())};
        const ProcessRun run = root
            ? runProgram(setpriv,
                         QStringList{QStringLiteral("--reuid"), QStringLiteral("65534"), QStringLiteral("--regid"),
                                     QStringLiteral("65534"), QStringLiteral("--clear-groups"),
                                     QCoreApplication::applicationFilePath()}
                             + test,
                         env, 120000)
            : runProgram(QCoreApplication::applicationFilePath(), test, env, 120000);
        QVERIFY2(run.finished && run.exitCode == 0, childFailures(run).constData());
        QVERIFY2(run.out.contains("PASS   : TestGrep::unreadableFileSkippedAsRipgrepSkipsIt("),
                 childFailures(run).constData());
        return;
    }
    if (mode() != engine || qEnvironmentVariableIsEmpty("VORLEX_TEST_OTHER_USER"))
        QSKIP("runs in its own child");
    QVERIFY(::geteuid() != 0);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(SearchFixture::git(root, {QStringLiteral("init"), QStringLiteral("-q")}));
    QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/a.txt"), "permword here\n"));
    QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/sub/b.txt"), "permword unreadable\n"));
    QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/sub/c.txt"), "permword after it\n"));
    IndexTest::Rig rig;
    if (indexMode())
        QVERIFY(openIndexed(rig, root));
    else
        QVERIFY(rig.workspace.open(root).ok);
    const QString unreadable = root + QStringLiteral("/sub/b.txt");
    const auto restore = qScopeGuard([&] { QFile::setPermissions(unreadable, QFile::ReadOwner | QFile::WriteOwner); });
    QVERIFY(QFile::setPermissions(unreadable, QFileDevice::Permissions()));
    QFile probe(unreadable);
    QVERIFY(!probe.open(QIODevice::ReadOnly));
    if (indexMode()) {
        rig.engine->noteFileChanged(unreadable);
        QTRY_COMPARE_WITH_TIMEOUT(rig.engine->pendingChangeCount(), 0, 20000);
    }
    // What ripgrep lists, and that it ends in an error.
    QProcess oracle;
    oracle.setWorkingDirectory(root);
    oracle.start(qEnvironmentVariable("VORLEX_TEST_RG_ORACLE"),
                 {QStringLiteral("--no-config"), QStringLiteral("--files-with-matches"), QStringLiteral("permword"),
                  QStringLiteral(".")});
    QVERIFY(oracle.waitForFinished(30000));
    QCOMPARE(oracle.exitCode(), 2);
    QStringList want;
    const QString listed = QString::fromUtf8(oracle.readAllStandardOutput());
    for (const QString &line : listed.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        want.append(QDir::cleanPath(line));
    want.sort();
    QCOMPARE(want, (QStringList{QStringLiteral("a.txt"), QStringLiteral("sub/c.txt")}));
    for (const WorkspaceGrepOutput output : {WorkspaceGrepOutput::Lines, WorkspaceGrepOutput::Files}) {
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("permword");
        grep.output = output;
        const WorkspaceSearchOutcome got = WorkspaceSearch(&rig.workspace).grep(grep, {});
        QVERIFY2(got.ok, qPrintable(got.error_message));
        QStringList paths;
        for (const WorkspaceSearchHit &hit : got.matches)
            paths.append(hit.path);
        paths.sort();
        QCOMPARE(paths, want);
    }
}

namespace {
int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The children of this process, by pid.
QStringList childPids()
{
    QStringList pids;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile listed(QStringLiteral("/proc/self/task/") + task + QStringLiteral("/children"));
        if (listed.open(QIODevice::ReadOnly))
            pids << QString::fromLatin1(listed.readAll()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
    return pids;
}
}

void TestGrep::searchesLeaveNothingBehind_data()
{
    QTest::addColumn<QString>("outcome");
    QTest::newRow("finished") << "finished";
    QTest::newRow("stopped at its limit") << "stopped";
    QTest::newRow("cancelled while it scans") << "cancelled";
    QTest::newRow("find, finished") << "find";
    QTest::newRow("the whole search with three descriptors free") << "starved";
}

// Many searches, each ending the same way, leave no descriptor open, no
// thread running and no child once the threads they started are done.
void TestGrep::searchesLeaveNothingBehind()
{
    QFETCH(QString, outcome);
    WorkspaceGrepQuery grep;
    grep.query = QStringLiteral("cutword");
    grep.max_results = outcome == QLatin1String("stopped") ? 3 : 2000;
    int asked = 0;
    const WorkspaceSearch::CancelCheck cancel = [&] { return outcome == QLatin1String("cancelled") && ++asked > 40; };
    const auto once = [&] {
        asked = 0;
        std::optional<TakenDescriptors> taken;
        if (outcome == QLatin1String("starved"))
            taken.emplace(3);
        WorkspaceSearch searcher(&m_rig.workspace);
        return outcome == QLatin1String("find") ? searcher.findFiles({QStringLiteral("**/*.txt"), {}, 1000}, cancel)
                                                : searcher.grep(grep, cancel);
    };
    (void)once();
    QTRY_COMPARE_WITH_TIMEOUT(childPids(), QStringList(), 20000);
    const int descriptors = openFileDescriptors();
    const int threads = threadCount();
    for (int i = 0; i < 40; ++i) {
        const WorkspaceSearchOutcome got = once();
        if (outcome == QLatin1String("cancelled"))
            QVERIFY(got.cancelled || got.ok);
        else if (outcome != QLatin1String("starved"))
            QVERIFY2(got.ok, qPrintable(got.error_message));
    }
    QTRY_COMPARE_WITH_TIMEOUT(childPids(), QStringList(), 20000);
    // The search's pools keep a few idle threads for the next search (four
    // to read folders, eight to scan at most): a leak grows with the calls.
    QTRY_VERIFY_WITH_TIMEOUT(threadCount() <= threads + 12, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(openFileDescriptors(), descriptors, 20000);
}

void TestGrep::scanEndedRightBeforeExit_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("stopped at its limit") << "stopped";
    QTest::newRow("cancelled after its first files") << "cancelled";
    QTest::newRow("cancelled at once") << "cancelled at once";
}

// A scan's helper threads are not waited for: one still reading a file when
// the search has answered and the program ends at once (its statics going)
// must neither crash nor hold up the end. The built-in scan runs in a child
// that exits right after the search.
void TestGrep::scanEndedRightBeforeExit()
{
    QFETCH(QString, end);
    if (mode() == QLatin1String("walk") && qEnvironmentVariableIsSet("VORLEX_TEST_EXIT_AFTER_SCAN")) {
        const QString folder = m_root.path() + QStringLiteral("/exitscan");
        for (int i = 0; i < 48; ++i) {
            QVERIFY(SearchFixture::writeFile(folder + QStringLiteral("/big%1.txt").arg(i, 2, 10, QLatin1Char('0')),
                                             QByteArray("filler line\n").repeated(40000) + "exitword\n"));
        }
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("exitword");
        grep.path = QStringLiteral("exitscan");
        grep.max_results = end == QLatin1String("stopped") ? 1 : 2000;
        std::atomic_int asked = 0;
        std::atomic_bool told = false;
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, [&] {
            const int n = ++asked;
            const bool stop = end == QLatin1String("cancelled at once") ? n > 1
                : end == QLatin1String("cancelled")                     ? n > 52
                                                                        : false;
            told = told || stop;
            return stop;
        });
        QVERIFY(outcome.ok || outcome.cancelled);
        std::fflush(nullptr);
        // How often the search asks depends on how its threads share the
        // files: on busy cores it can end before the ask that stops it, and
        // then it rightly ends well.
        const bool right = outcome.ok == (end == QLatin1String("stopped")) || (outcome.ok && !told);
        std::exit(right ? 0 : 3);
    }
    if (child())
        QSKIP("runs in the parent");
    QTemporaryDir bin;
    QVERIFY(QFile::link(QStandardPaths::findExecutable(QStringLiteral("git")), bin.path() + QStringLiteral("/git")));
    QProcessEnvironment env;
    env.insert(QStringLiteral("VORLEX_GREP_MODE"), QStringLiteral("walk"));
    env.insert(QStringLiteral("VORLEX_TEST_EXIT_AFTER_SCAN"), QStringLiteral("1"));
    env.insert(QStringLiteral("PATH"), bin.path());
    for (int run = 0; run < 10; ++run) {
        const ProcessRun ran = runProgram(QCoreApplication::applicationFilePath(),
                                          {QStringLiteral("scanEndedRightBeforeExit:") + QString::fromLatin1(QTest::currentDataTag())},
                                          env, 60000);
        // How the child ended, and what it said on either stream, for a run that fails now and then.
        QVERIFY2(ran.finished && ran.exitCode == 0,
                 (QByteArray(ran.finished ? "exit code " : "no end within 60 s, exit code ") + QByteArray::number(ran.exitCode)
                  + "\nout: " + ran.out.right(2000) + "\nerr: " + ran.err.right(2000))
                     .constData());
    }
}

void TestGrep::searchesAtOnceAnswerAlike_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("walk") << "walk";
    QTest::newRow("index") << "index";
}

// Searches on several threads at once share the threads that read folders
// and scan files: each waits for folders judged behind the others' and none
// may hang; those cancelled or stopped mid-walk leave the rest answering as
// one search alone does.
void TestGrep::searchesAtOnceAnswerAlike()
{
    if (child()) {
        if (!qEnvironmentVariableIsSet("VORLEX_TEST_AT_ONCE"))
            QSKIP("runs in the child of its row");
        const QString folder = m_root.path() + QStringLiteral("/atonce");
        for (int i = 0; i < 60; ++i) {
            for (int j = 0; j < 4; ++j) {
                QVERIFY(SearchFixture::writeFile(folder + QStringLiteral("/d%1/e%2/f.txt").arg(i).arg(j),
                                                 "onceword " + QByteArray::number(i * 4 + j) + "\n"));
            }
        }
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("onceword");
        grep.path = QStringLiteral("atonce");
        grep.max_results = 2000;
        const auto lines = [](const WorkspaceSearchOutcome &outcome) {
            QStringList all;
            for (const WorkspaceSearchHit &hit : outcome.matches)
                all.append(hit.path + QLatin1Char(':') + QString::number(hit.line) + QLatin1Char(':') + hit.snippet);
            return all;
        };
        const WorkspaceSearchOutcome alone = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
        QVERIFY2(alone.ok, qPrintable(alone.error_message));
        QCOMPARE(alone.count, 240);
        for (int round = 0; round < 4; ++round) {
            constexpr int kSearches = 9;
            std::vector<WorkspaceSearchOutcome> got(kSearches);
            std::atomic<int> finished{0};
            std::vector<std::thread> threads;
            // A search that hangs is left to the end of the program.
            const auto leave = qScopeGuard([&] {
                for (std::thread &thread : threads) {
                    if (thread.joinable())
                        thread.detach();
                }
            });
            for (int s = 0; s < kSearches; ++s) {
                threads.emplace_back([&, s] {
                    WorkspaceGrepQuery mine = grep;
                    if (s % 3 == 1)
                        mine.max_results = 2;
                    int asked = 0;
                    got[size_t(s)] = WorkspaceSearch(&m_rig.workspace).grep(mine, [&] { return s % 3 == 2 && ++asked > 3 + s; });
                    ++finished;
                });
            }
            QTRY_VERIFY_WITH_TIMEOUT(finished.load() == kSearches, 60000);
            for (std::thread &thread : threads)
                thread.join();
            for (int s = 0; s < kSearches; ++s) {
                const WorkspaceSearchOutcome &outcome = got[size_t(s)];
                if (s % 3 == 2) {
                    QVERIFY2(outcome.cancelled || outcome.ok, qPrintable(outcome.error_message));
                    continue;
                }
                QVERIFY2(outcome.ok, qPrintable(outcome.error_message));
                if (s % 3 == 1)
                    QCOMPARE(lines(outcome), lines(alone).mid(0, 2));
                else
                    QCOMPARE(lines(outcome), lines(alone));
            }
        }
        return;
    }
    QFETCH(QString, engine);
    QTemporaryDir bin;
    QVERIFY(QFile::link(QStandardPaths::findExecutable(QStringLiteral("git")), bin.path() + QStringLiteral("/git")));
    QProcessEnvironment env;
    env.insert(QStringLiteral("VORLEX_GREP_MODE"), engine);
    env.insert(QStringLiteral("VORLEX_TEST_AT_ONCE"), QStringLiteral("1"));
    env.insert(QStringLiteral("PATH"), bin.path());
    const ProcessRun ran = runProgram(QCoreApplication::applicationFilePath(),
                                      {QStringLiteral("searchesAtOnceAnswerAlike:") + QString::fromLatin1(QTest::currentDataTag())},
                                      env, 120000);
    QVERIFY2(ran.finished && ran.exitCode == 0, childFailures(ran).constData());
    QVERIFY2(ran.out.contains("PASS   : TestGrep::searchesAtOnceAnswerAlike("), childFailures(ran).constData());
}

void TestGrep::ripgrepLimitCountsOnlyShownHits()
{
    if (!ripgrepMode())
        QSKIP("ripgrep row");
    // Sixty hidden hits under vxmany/ crowd ripgrep's output; the limit
    // counts only the hits that survive the ignore rules.
    WorkspaceGrepQuery all;
    all.query = QStringLiteral("needle");
    const WorkspaceSearchOutcome whole = WorkspaceSearch(&m_rig.workspace).grep(all, {});
    QVERIFY(whole.ok && !whole.truncated);
    const int shown = whole.count;
    QVERIFY(shown > 3);
    for (int limit : {1, 3, shown}) {
        WorkspaceGrepQuery grep = all;
        grep.max_results = limit;
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
        QVERIFY(outcome.ok);
        QCOMPARE(outcome.count, limit);
        QCOMPARE(int(outcome.matches.size()), limit);
        // Cut only when a hit was left out: a limit the hits just fill is no cut.
        QCOMPARE(outcome.truncated, limit < shown);
        // The first hits of the whole list, in its order.
        for (int i = 0; i < limit; ++i) {
            QCOMPARE(outcome.matches.at(i).path, whole.matches.at(i).path);
            QCOMPARE(outcome.matches.at(i).line, whole.matches.at(i).line);
        }
        for (const WorkspaceSearchHit &hit : outcome.matches)
            QVERIFY2(!hit.path.startsWith(QLatin1String("vxmany/")), qPrintable(hit.path));
    }
}

void TestGrep::ripgrepHitsInPathOrder()
{
    if (!ripgrepMode())
        QSKIP("ripgrep row");
    // Names whose order differs between plain string order, UTF-16 order and
    // the walk's: a folder's files come before "a-b" and "a.txt", a name past
    // the BMP after U+FF21. Many files, so ripgrep's threads finish in any order.
    const QString base = m_root.path() + QStringLiteral("/order/");
    QStringList order{QStringLiteral("A.txt"), QStringLiteral("a/b.txt"), QStringLiteral("a-b.txt"),
                      QStringLiteral("a.txt"), QStringLiteral("ab.txt")};
    for (int i = 0; i < 300; ++i)
        order.append(QStringLiteral("m/d%1/f%2.txt").arg(i % 3).arg(i));
    std::sort(order.begin() + 5, order.end(), [](const QString &a, const QString &b) {
        // Among these names plain order is the walk's.
        return a.toUtf8() < b.toUtf8();
    });
    order << QStringLiteral("\uFF21.txt") << QStringLiteral("\U0001F600.txt");
    QByteArray text;
    for (int line = 1; line <= 20; line += 2)
        text += "orderword " + QByteArray::number(line) + "\nother\n";
    QStringList want;
    for (const QString &name : order) {
        QVERIFY(SearchFixture::writeFile(base + name, text));
        for (int line = 1; line <= 20; line += 2)
            want << QStringLiteral("order/%1:%2").arg(name).arg(line);
    }

    // At the top limit every hit is read at once; at a small one the many
    // hits make the search turn to a run in path order.
    for (int round = 0; round < 5; ++round) {
        for (int limit : {2000, 7}) {
            WorkspaceGrepQuery grep;
            grep.query = QStringLiteral("orderword");
            grep.max_results = limit;
            const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
            QVERIFY(outcome.ok);
            QStringList got;
            for (const WorkspaceSearchHit &hit : outcome.matches)
                got << QStringLiteral("%1:%2").arg(hit.path).arg(hit.line);
            QCOMPARE(got, want.mid(0, limit));
            QVERIFY(outcome.truncated);
        }
    }
    QVERIFY(QDir(base).removeRecursively());
}

void TestGrep::scanLimitTruncatesOneBeyond()
{
    WorkspaceGrepQuery grep;
    grep.query = QStringLiteral("limitword");
    grep.path = QStringLiteral("limits");
    grep.max_file_bytes = SearchFixture::kLimitBytes;
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
    QVERIFY(outcome.ok);
    // ripgrep's own cap is 2 MiB; the scan reads a file of exactly the byte
    // limit and skips one a byte larger.
    QSet<QString> want{QStringLiteral("limits/at.txt")};
    if (ripgrepMode())
        want.insert(QStringLiteral("limits/over.txt"));
    QCOMPARE(SearchFixture::pathSet(outcome), want);
    grep.max_results = 1;
    grep.max_file_bytes = 1 << 20;
    const WorkspaceSearchOutcome limited = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
    QCOMPARE(limited.count, 1);
    QVERIFY(limited.truncated);
}

void TestGrep::indexModeLeavesRuledOutFilesUnread()
{
    if (ripgrepMode())
        QSKIP("built-in scan row");
    WorkspaceGrepQuery grep;
    grep.query = QStringLiteral("qqqzzzabsent");
    grep.path = QStringLiteral("src");
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
    QVERIFY(outcome.ok);
    QCOMPARE(outcome.count, 0);
    // The three sources under src are indexed and cannot hold the text.
    QCOMPARE(outcome.files_scanned, indexMode() ? 0 : 3);
}

// Once the watches are trusted, no file is checked and the walk is kept
// between queries: each change below is searched for at once, with no turn of
// the event loop, right after a query that kept the walk.
void TestGrep::trustedWatchesSeeEachChange_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("rewrite in place keeping the size") << "samesize" << "betaTwoo" << QStringList{"src/a.cpp"};
    QTest::newRow("saved through a temporary file renamed over it") << "rename" << "deltaFour" << QStringList{"src/a.cpp"};
    QTest::newRow("saved through a temporary file while the index's own save is held")
        << "heldsave" << "deltaFour" << QStringList{"src/a.cpp"};
    QTest::newRow("new file") << "create" << "gammaThree" << QStringList{"src/made.cpp"};
    QTest::newRow("new file in a new folder") << "mkdir" << "epsilonFive" << QStringList{"src/fresh/x.cpp"};
    QTest::newRow("file removed") << "remove" << "alphaOne" << QStringList{};
    QTest::newRow("ignore file written in a folder") << "ignore" << "etaIgnored" << QStringList{};
    QTest::newRow("file swapped for a link leading out") << "filelink" << "zetaSecret" << QStringList{};
    QTest::newRow("folder swapped for a link leading out") << "dirlink" << "zetaSecret" << QStringList{};
    QTest::newRow("file written in a folder a link inside names too") << "aliased" << "lambdaAlias"
                                                                      << QStringList{"src/real/r.cpp"};
    QTest::newRow("file written in a folder made after the watches") << "latefolder" << "iotaLate"
                                                                      << QStringList{"src/late/y.cpp"};
    // The query is the newest line the writer has put in the file.
    QTest::newRow("appended by a program that keeps it open") << "heldopen" << QString()
                                                               << QStringList{"src/log"};
    QTest::newRow("written through a hard link outside the workspace") << "hardlink" << "muLinked"
                                                                        << QStringList{"src/b.cpp"};
}

void TestGrep::trustedWatchesSeeEachChange()
{
    if (!watched())
        QSKIP("runs in the children that trust the watches");
    QFETCH(QString, change);
    QFETCH(QString, query);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    QTemporaryDir outside;
    const QString root = QDir(dir.path()).canonicalPath();
    const auto write = [&](const QString &rel, const QByteArray &bytes) {
        return SearchFixture::writeFile(root + QLatin1Char('/') + rel, bytes);
    };
    QVERIFY(write(QStringLiteral("src/a.cpp"), "int alphaOne();\n"));
    QVERIFY(write(QStringLiteral("src/b.cpp"), "int bravo();\n"));
    QVERIFY(write(QStringLiteral("src/ign.cpp"), "int etaIgnored();\n"));
    QVERIFY(write(QStringLiteral("src/deep/c.cpp"), "int charlie();\n"));
    QVERIFY(write(QStringLiteral("src/real/r.cpp"), "int kappaReal();\n"));
    // A second name of a folder: its watch is shared, and must stay the folder's.
    QVERIFY(QFile::link(root + QStringLiteral("/src/real"), root + QStringLiteral("/src/alias")));
    QVERIFY(SearchFixture::writeFile(outside.path() + QStringLiteral("/secret.cpp"), "int zetaSecret();\n"));
    QVERIFY(write(QStringLiteral("src/log"), "log start\n"));
    QCOMPARE(::link(QFile::encodeName(root + QStringLiteral("/src/b.cpp")).constData(),
                    QFile::encodeName(outside.path() + QStringLiteral("/b-link.cpp")).constData()),
             0);
    QProcess writer;
    const auto stopWriter = qScopeGuard([&] {
        writer.kill();
        (void)writer.waitForFinished(10000);
    });
    IndexTest::Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value(), 20000);
    const auto search = [&](const QString &text) {
        WorkspaceGrepQuery grep;
        grep.query = text;
        return WorkspaceSearch(&rig.workspace).grep(grep, {});
    };
    if (change == QLatin1String("latefolder")) {
        // A folder made after the walk: watched once its parent's change is
        // applied, and its files indexed.
        QVERIFY(write(QStringLiteral("src/late/y.cpp"), "int thetaFirst();\n"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->chunkIdsOf(QStringLiteral("src/late/y.cpp")).size() > 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value(), 20000);
    }
    // The index's save of a change, held once it has encoded its copies of
    // the index: the changes after it are applied while that save runs.
    struct Gate {
        QSemaphore open;
        std::atomic<bool> held{false};
    };
    const auto gate = std::make_shared<Gate>();
    const auto releaseSave = qScopeGuard([&] {
        rig.engine->setSaveHook({});
        gate->open.release();
    });
    if (change == QLatin1String("heldsave")) {
        rig.engine->setSaveHook([gate] {
            if (!gate->held.exchange(true))
                gate->open.acquire();
        });
        QVERIFY(write(QStringLiteral("src/deep/c.cpp"), "int charlieSaved();\n"));
        QTRY_VERIFY_WITH_TIMEOUT(gate->held.load(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value(), 20000);
    }
    // The walk is kept by this query.
    QCOMPARE(SearchFixture::pathSet(search(QStringLiteral("bravo"))), QSet<QString>{QStringLiteral("src/b.cpp")});
    QVERIFY(rig.engine->trustedWatchEpoch().has_value());

    if (change == QLatin1String("samesize")) {
        QFile file(root + QStringLiteral("/src/a.cpp"));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write("int betaTwoo();\n"), qint64(16));
        file.close();
    } else if (change == QLatin1String("rename") || change == QLatin1String("heldsave")) {
        QVERIFY(write(QStringLiteral("src/.a.cpp.swp"), "int deltaFour();\n"));
        QVERIFY(::rename(QFile::encodeName(root + QStringLiteral("/src/.a.cpp.swp")).constData(),
                         QFile::encodeName(root + QStringLiteral("/src/a.cpp")).constData())
                == 0);
    } else if (change == QLatin1String("create")) {
        QVERIFY(write(QStringLiteral("src/made.cpp"), "int gammaThree();\n"));
    } else if (change == QLatin1String("mkdir")) {
        QVERIFY(write(QStringLiteral("src/fresh/x.cpp"), "int epsilonFive();\n"));
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(root + QStringLiteral("/src/a.cpp")));
    } else if (change == QLatin1String("ignore")) {
        // Outside a repository: an ignore file ripgrep reads there too.
        QVERIFY(write(QStringLiteral("src/.ignore"), "ign.cpp\n"));
    } else if (change == QLatin1String("filelink")) {
        QVERIFY(QFile::remove(root + QStringLiteral("/src/b.cpp")));
        QVERIFY(QFile::link(outside.path() + QStringLiteral("/secret.cpp"), root + QStringLiteral("/src/b.cpp")));
    } else if (change == QLatin1String("dirlink")) {
        QVERIFY(QDir(root).rename(QStringLiteral("src/deep"), QStringLiteral("gone")));
        QVERIFY(QFile::link(outside.path(), root + QStringLiteral("/src/deep")));
    } else if (change == QLatin1String("aliased")) {
        QVERIFY(write(QStringLiteral("src/real/r.cpp"), "int lambdaAlias();\n"));
    } else if (change == QLatin1String("latefolder")) {
        QVERIFY(write(QStringLiteral("src/late/y.cpp"), "int iotaLate();\n"));
    } else if (change == QLatin1String("hardlink")) {
        QFile file(outside.path() + QStringLiteral("/b-link.cpp"));
        QVERIFY(file.open(QIODevice::Append));
        QVERIFY(file.write("int muLinked();\n") > 0);
        file.close();
    } else if (change == QLatin1String("heldopen")) {
        writer.setWorkingDirectory(root);
        writer.start(QStringLiteral("/bin/sh"),
                     {QStringLiteral("-c"),
                      QStringLiteral("i=0; while :; do i=$((i+1)); echo line $i; sleep 0.1; done >> src/log")});
        QVERIFY(writer.waitForStarted(10000));
        // The newest whole line in the file.
        const auto newest = [&] {
            QFile file(root + QStringLiteral("/src/log"));
            const QList<QByteArray> lines = file.open(QIODevice::ReadOnly) ? file.readAll().split('\n')
                                                                          : QList<QByteArray>{};
            return lines.size() > 2 ? QString::fromLatin1(lines.at(lines.size() - 2)) : QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(newest().startsWith(QLatin1String("line ")), 10000);
        const QString line = newest();
        QTRY_COMPARE_WITH_TIMEOUT(SearchFixture::pathSet(search(line)).values(), expected, 10000);
        QVERIFY(writer.state() == QProcess::Running);
        return;
    }
    const WorkspaceSearchOutcome outcome = search(query);
    QVERIFY(outcome.ok);
    QStringList got = SearchFixture::pathSet(outcome).values();
    got.sort();
    QCOMPARE(got, expected);
    if (change == QLatin1String("heldsave")) {
        // Answered with the save still held; the change is applied beside it all the same.
        QCOMPARE(gate->open.available(), 0);
        const auto holds = [&](const QString &word) {
            return rig.engine->grepCandidates(word, false).value_or(QSet<QString>{}).contains(QStringLiteral("src/a.cpp"));
        };
        QTRY_VERIFY_WITH_TIMEOUT(holds(query) && !holds(QStringLiteral("alphaOne")), 10000);
        QCOMPARE(SearchFixture::pathSet(search(QStringLiteral("charlieSaved"))),
                 QSet<QString>{QStringLiteral("src/deep/c.cpp")});
    }
}

// The walk kept between queries follows each change as a walk made anew
// does: after each step, the same hits in the same order as a search with
// the index set aside, and the same as ripgrep's. Each query comes right
// after its change, with no turn of the event loop.
void TestGrep::keptWalkAnswersAsAFreshWalk_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("file saved through a temporary file in a deep folder") << QStringList{"savedeep"};
    QTest::newRow("saved twice, then saved beside") << QStringList{"savedeep", "savedeep", "savetop"};
    QTest::newRow("new file in a folder") << QStringList{"newfile"};
    QTest::newRow("skipped folder made in a folder saved in") << QStringList{"savedeep", "newskipped", "savedeep"};
    QTest::newRow("new subfolder holding files") << QStringList{"newtree", "newfile"};
    QTest::newRow("file removed") << QStringList{"rmfile"};
    QTest::newRow("folder removed") << QStringList{"rmdir", "newfile"};
    QTest::newRow("folder renamed") << QStringList{"mvdir", "savedeep"};
    QTest::newRow("folder replaced by a file of the same name and back") << QStringList{"dirtofile", "filetodir"};
    QTest::newRow("ignore file written, changed and removed in a subfolder")
        << QStringList{"ignorefile", "ignorenegated", "ignoreremoved"};
    QTest::newRow("ignore file leaving out a folder, then letting it back")
        << QStringList{"ignorefolder", "savedeep", "ignoreremoved"};
    QTest::newRow("ignore file made and removed in a folder below a folder searched")
        << QStringList{"ignoredeep", "savetop", "ignoredeepremoved"};
    QTest::newRow("repository made in a subfolder holding an ignore file") << QStringList{"nestedrepo", "savedeep"};
    QTest::newRow("file that becomes a link") << QStringList{"filetolink", "savetop"};
    QTest::newRow("names with blanks at their ends") << QStringList{"blanks", "savedeep"};
    QTest::newRow("two changes in different folders between two queries") << QStringList{"two"};
    QTest::newRow("change made while a query walks") << QStringList{"during", "savetop"};
    QTest::newRow("ignore file rewritten in place") << QStringList{"ignorefile", "ignoreinplace", "savetop"};
    QTest::newRow("ignore file written and still open") << QStringList{"ignorefile", "ignoreheldopen"};
    QTest::newRow("repository marked by a .git file") << QStringList{"gitfile", "savedeep"};
    QTest::newRow("file moved to another folder") << QStringList{"movefile", "savetop"};
    QTest::newRow("folder made, filled and renamed at once") << QStringList{"mkfillmv", "savedeep"};
    QTest::newRow("link to a folder swapped for another target") << QStringList{"dirlink", "dirlinkswap", "savetop"};
    QTest::newRow("folder removed and made again under its name") << QStringList{"recreate", "savetop"};
    QTest::newRow("more folders changed than are read again") << QStringList{"manyfolders", "savedeep"};
    QTest::newRow("more changes than are remembered") << QStringList{"manychanges", "savedeep"};
    QTest::newRow("changes in skipped folders") << QStringList{"newskipped", "skippedwrite", "savetop"};
    QTest::newRow("names that are not UTF-8") << QStringList{"rawnames", "savedeep", "rawremoved"};
    QTest::newRow("new subfolder filled once watched") << QStringList{"newtree", "settle", "intree", "settle", "treemore"};
    QTest::newRow("folders made, watched, then filled") << QStringList{"manyfolders", "settle", "manyfilled"};
    QTest::newRow("extra root beside the workspace") << QStringList{"extraroot", "inextra", "settle", "inextra", "savedeep"};
    QTest::newRow("two queries on threads while changes arrive") << QStringList{"threads", "settle", "threads"};
    QTest::newRow("folder filled after a whole walk listed it, before its watch")
        << QStringList{"settle", "listedbeforewatch", "savetop"};
    QTest::newRow("folders made and filled while queries run") << QStringList{"burst", "quiet", "burstedit", "burst", "savetop"};
    QTest::newRow("repository's own exclude file written") << QStringList{"exclude", "savetop"};
    QTest::newRow("extra root inside the workspace") << QStringList{"nestedroot", "settle", "innested", "innested"};
    QTest::newRow("relaunch") << QStringList{"savedeep", "relaunch", "settle", "savedeep", "newfile"};
}

void TestGrep::keptWalkAnswersAsAFreshWalk()
{
    if (!watched())
        QSKIP("runs in the children that trust the watches");
    const QString rg = qEnvironmentVariable("VORLEX_TEST_RG_ORACLE");
    QFETCH(QStringList, steps);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const auto path = [&](const QString &rel) { return root + QLatin1Char('/') + rel; };
    const auto write = [&](const QString &rel, const QByteArray &bytes) { return SearchFixture::writeFile(path(rel), bytes); };
    // As an editor saves: a temporary file in the same folder, renamed over.
    int saves = 0;
    const auto save = [&](const QString &rel) {
        const QString temporary = path(rel) + QStringLiteral(".tmp%1").arg(++saves);
        return SearchFixture::writeFile(temporary, "walkword saved " + QByteArray::number(saves) + "\nwalkword\n")
            && ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path(rel)).constData()) == 0;
    };
    QVERIFY(IndexTest::gitOk(root, {QStringLiteral("init"), QStringLiteral("-q")}));
    for (const QString &rel : {QStringLiteral("top.txt"), QStringLiteral("src/a.cpp"), QStringLiteral("src/b.cpp"),
                               QStringLiteral("src/deep/d1/d2/deep.cpp"), QStringLiteral("src/deep/d1/side.cpp"),
                               QStringLiteral("src/lib/x.cpp"), QStringLiteral("src/lib/y.cpp"),
                               QStringLiteral("src/lib/sub/z.cpp"), QStringLiteral("docs/n.txt"),
                               QStringLiteral("docs/more/m.txt"), QStringLiteral("pkg/p.cpp"),
                               QStringLiteral("pkg/build/out.cpp")})
        QVERIFY(write(rel, "walkword in " + rel.toUtf8() + "\n"));
    IndexTest::Rig rig;
    QVERIFY(openIndexed(rig, root));
    const auto search = [&](const WorkspaceSearch::CancelCheck &cancel) {
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("walkword");
        grep.max_results = 5000;
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&rig.workspace).grep(grep, cancel);
        QStringList got{
            QStringLiteral("ok %1 skipped %2").arg(outcome.ok).arg(outcome.skipped_folders.join(QLatin1Char(',')))};
        for (const WorkspaceSearchHit &hit : outcome.matches)
            got.append(hit.path + QLatin1Char(':') + QString::number(hit.line) + QLatin1Char(':') + hit.snippet);
        return got;
    };
    const auto withoutIndex = [&] {
        rig.workspace.setRetrievalEngine(nullptr);
        const QStringList got = search({});
        rig.workspace.setRetrievalEngine(rig.engine.get());
        return got;
    };
    // Less the folders the answer names as skipped for the workspace's own
    // reasons, which ripgrep searches.
    const auto ripgrep = [&](const QStringList &skipped) {
        QProcess process;
        process.setWorkingDirectory(root);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(rg, {QStringLiteral("-n"), QStringLiteral("--no-config"), QStringLiteral("-F"),
                           QStringLiteral("-i"), QStringLiteral("--"), QStringLiteral("walkword"), QStringLiteral(".")});
        if (!process.waitForFinished(30000))
            return QStringList{QStringLiteral("rg hung")};
        QStringList got;
        for (const QString &line :
             QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (std::none_of(skipped.cbegin(), skipped.cend(),
                             [&](const QString &folder) { return line.mid(2).startsWith(folder); }))
                got.append(line.mid(2));
        }
        got.sort();
        return got;
    };
    const auto skippedOf = [](const QStringList &answer) {
        return answer.value(0).section(QStringLiteral(" skipped "), 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
    };
    const auto sortedHits = [](QStringList hits) {
        hits.removeFirst();
        hits.sort();
        return hits;
    };
    // The walk is kept by this query.
    QCOMPARE(search({}), withoutIndex());
    // A root of the workspace besides its own.
    QTemporaryDir extra;
    // An ignore file held open for writing, closed at the end.
    std::unique_ptr<QFile> held;
    // Names rg shows otherwise, or roots it does not search: no rg answer.
    bool raw = false;
    // QTemporaryDir removes no name that is not UTF-8.
    const auto unlinkRaw = qScopeGuard([&] {
        const QByteArray at = QFile::encodeName(root);
        (void)::unlink((at + "/src/lib/\xff-raw.cpp").constData());
        (void)::unlink((at + "/src/\xfe dir/in.cpp").constData());
        (void)::rmdir((at + "/src/\xfe dir").constData());
    });
    const auto apply = [&](const QString &step) -> bool {
        if (step == QLatin1String("savedeep"))
            return save(QStringLiteral("src/deep/d1/d2/deep.cpp"));
        if (step == QLatin1String("savetop"))
            return save(QStringLiteral("top.txt"));
        if (step == QLatin1String("newskipped"))
            return write(QStringLiteral("src/deep/d1/d2/node_modules/m.cpp"), "walkword skipped\n");
        if (step == QLatin1String("newfile"))
            return write(QStringLiteral("src/lib/made.cpp"), "walkword made\n");
        if (step == QLatin1String("newtree")) {
            return write(QStringLiteral("src/lib/fresh/f1.cpp"), "walkword f1\n")
                && write(QStringLiteral("src/lib/fresh/f2.cpp"), "walkword f2\n")
                && write(QStringLiteral("src/lib/fresh/inner/f3.cpp"), "walkword f3\n");
        }
        if (step == QLatin1String("rmfile"))
            return QFile::remove(path(QStringLiteral("src/b.cpp")));
        if (step == QLatin1String("rmdir"))
            return QDir(path(QStringLiteral("src/lib"))).removeRecursively();
        if (step == QLatin1String("mvdir"))
            return QDir(root).rename(QStringLiteral("src/deep"), QStringLiteral("src/moved"))
                && write(QStringLiteral("src/deep/d1/d2/deep.cpp"), "walkword back\n");
        if (step == QLatin1String("dirtofile"))
            return QDir(path(QStringLiteral("docs"))).removeRecursively() && write(QStringLiteral("docs"), "walkword file\n");
        if (step == QLatin1String("filetodir"))
            return QFile::remove(path(QStringLiteral("docs"))) && write(QStringLiteral("docs/n.txt"), "walkword again\n");
        if (step == QLatin1String("ignorefile"))
            return write(QStringLiteral("src/.gitignore"), "x.cpp\n");
        if (step == QLatin1String("ignorenegated"))
            return write(QStringLiteral("src/.gitignore"), "*.cpp\n!x.cpp\n");
        if (step == QLatin1String("ignoreremoved"))
            return QFile::remove(path(QStringLiteral("src/.gitignore")));
        if (step == QLatin1String("ignorefolder"))
            return write(QStringLiteral("src/.gitignore"), "d1/\n");
        if (step == QLatin1String("ignoredeep"))
            return write(QStringLiteral("src/deep/d1/.ignore"), "deep.cpp\n");
        if (step == QLatin1String("ignoredeepremoved"))
            return QFile::remove(path(QStringLiteral("src/deep/d1/.ignore")));
        if (step == QLatin1String("nestedrepo")) {
            // Its ignore file counts once the folder is a repository.
            return write(QStringLiteral("src/lib/.gitignore"), "sub/\n")
                && IndexTest::gitOk(path(QStringLiteral("src/lib")), {QStringLiteral("init"), QStringLiteral("-q")});
        }
        if (step == QLatin1String("filetolink"))
            return QFile::remove(path(QStringLiteral("src/lib/y.cpp")))
                && QFile::link(path(QStringLiteral("src/a.cpp")), path(QStringLiteral("src/lib/y.cpp")));
        if (step == QLatin1String("blanks")) {
            return write(QStringLiteral("src/lib/ lead.cpp"), "walkword lead\n")
                && write(QStringLiteral("src/lib/trail.cpp "), "walkword trail\n")
                && write(QStringLiteral("src/ both /f.cpp"), "walkword both\n");
        }
        if (step == QLatin1String("two"))
            return save(QStringLiteral("docs/more/m.txt")) && write(QStringLiteral("pkg/q.cpp"), "walkword q\n");
        if (step == QLatin1String("ignoreinplace")) {
            // Rewritten through the same file, no entry made or removed.
            QFile file(path(QStringLiteral("src/.gitignore")));
            return file.open(QIODevice::ReadWrite) && file.write("y.cpp\n") == 6;
        }
        if (step == QLatin1String("ignoreheldopen")) {
            held = std::make_unique<QFile>(path(QStringLiteral("src/.gitignore")));
            return held->open(QIODevice::ReadWrite) && held->write("y.cpp\n") == 6 && held->flush();
        }
        if (step == QLatin1String("gitfile"))
            return write(QStringLiteral("src/lib/.gitignore"), "sub/\n") && write(QStringLiteral("src/lib/.git"), "gitdir: nowhere\n");
        if (step == QLatin1String("movefile"))
            return QDir(root).rename(QStringLiteral("src/lib/x.cpp"), QStringLiteral("docs/x.cpp"));
        if (step == QLatin1String("mkfillmv")) {
            return write(QStringLiteral("src/nd/a.cpp"), "walkword nd a\n") && write(QStringLiteral("src/nd/in/b.cpp"), "walkword nd b\n")
                && QDir(root).rename(QStringLiteral("src/nd"), QStringLiteral("src/nr"));
        }
        if (step == QLatin1String("dirlink"))
            return QFile::link(path(QStringLiteral("src/lib")), path(QStringLiteral("src/dl")));
        if (step == QLatin1String("dirlinkswap")) {
            return QFile::link(path(QStringLiteral("docs")), path(QStringLiteral("src/dl.new")))
                && ::rename(QFile::encodeName(path(QStringLiteral("src/dl.new"))).constData(),
                            QFile::encodeName(path(QStringLiteral("src/dl"))).constData()) == 0;
        }
        if (step == QLatin1String("recreate"))
            return QDir(path(QStringLiteral("src/lib"))).removeRecursively() && write(QStringLiteral("src/lib/new.cpp"), "walkword new\n");
        if (step == QLatin1String("manyfolders")) {
            for (int i = 0; i < 70; ++i) {
                if (!QDir(root).mkpath(QStringLiteral("src/many/f%1").arg(i)))
                    return false;
            }
            return write(QStringLiteral("src/many/f3/one.cpp"), "walkword one\n");
        }
        if (step == QLatin1String("manyfilled")) {
            for (int i = 0; i < 70; i += 7) {
                if (!write(QStringLiteral("src/many/f%1/in.cpp").arg(i), "walkword in " + QByteArray::number(i) + "\n"))
                    return false;
            }
            return true;
        }
        if (step == QLatin1String("manychanges")) {
            for (int i = 0; i < 2100; ++i) {
                const QString name = QStringLiteral("docs/churn%1.txt").arg(i);
                if (!write(name, "walkword churn\n") || (i % 500 != 0 && !QFile::remove(path(name))))
                    return false;
            }
            return true;
        }
        if (step == QLatin1String("skippedwrite"))
            return write(QStringLiteral("pkg/build/new.cpp"), "walkword build\n")
                && write(QStringLiteral("src/deep/d1/d2/node_modules/n.cpp"), "walkword nm\n");
        if (step == QLatin1String("rawnames")) {
            raw = true;
            return writeFileBytes(root, "src/lib/\xff-raw.cpp", "walkword raw\n")
                && writeFileBytes(root, "src/\xfe dir/in.cpp", "walkword rawdir\n");
        }
        if (step == QLatin1String("rawremoved"))
            return ::unlink(QByteArray(QFile::encodeName(root) + "/src/lib/\xff-raw.cpp").constData()) == 0;
        if (step == QLatin1String("intree"))
            return write(QStringLiteral("src/lib/fresh/f4.cpp"), "walkword f4\n")
                && write(QStringLiteral("src/lib/fresh/inner/deeper/f5.cpp"), "walkword f5\n");
        if (step == QLatin1String("treemore"))
            return write(QStringLiteral("src/lib/fresh/inner/deeper/f6.cpp"), "walkword f6\n")
                && QFile::remove(path(QStringLiteral("src/lib/fresh/f1.cpp")));
        if (step == QLatin1String("extraroot")) {
            raw = true;
            return SearchFixture::writeFile(extra.path() + QStringLiteral("/x/o.cpp"), "walkword o\n")
                && SearchFixture::writeFile(extra.path() + QStringLiteral("/y/z/p.cpp"), "walkword p\n")
                && rig.workspace.addExtraFolder(extra.path());
        }
        if (step == QLatin1String("inextra")) {
            ++saves;
            return SearchFixture::writeFile(extra.path() + QStringLiteral("/x/o.cpp"), "walkword o " + QByteArray::number(saves) + "\n")
                && SearchFixture::writeFile(extra.path() + QStringLiteral("/y/z/n%1/q.cpp").arg(saves), "walkword q\n");
        }
        if (step == QLatin1String("settle")) {
            // Every folder searched is watched, and the watches trusted again.
            const auto settled = [&] {
                if (!rig.engine->trustedWatchEpoch() || rig.engine->pendingChangeCount() != 0)
                    return false;
                QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    const QString folder = it.next();
                    if (!folder.contains(QLatin1String("/node_modules")) && !folder.contains(QLatin1String("/build"))
                        && !folder.contains(QLatin1String("/.git")) && !rig.engine->writeWatches(folder))
                        return false;
                }
                return true;
            };
            return QTest::qWaitFor(settled, 20000);
        }
        if (step == QLatin1String("relaunch")) {
            rig.restart();
            rig.engine->rebuild();
            return rig.engine->ngramReady();
        }
        if (step == QLatin1String("threads")) {
            // Two queries on threads while files are made and saved; neither
            // may hang or crash, the next query must see every change.
            QFuture<QStringList> one = QtConcurrent::run([&] { return search({}); });
            QFuture<QStringList> two = QtConcurrent::run([&] { return search({}); });
            bool ok = true;
            for (int i = 0; i < 20 && ok; ++i) {
                ok = write(QStringLiteral("src/lib/thr/t%1.cpp").arg(i), "walkword thread\n")
                    && save(QStringLiteral("src/a.cpp"));
            }
            return QTest::qWaitFor([&] { return one.isFinished() && two.isFinished(); }, 30000) && ok && one.result().value(0).startsWith(QLatin1String("ok 1"))
                && two.result().value(0).startsWith(QLatin1String("ok 1"));
        }
        if (step == QLatin1String("listedbeforewatch")) {
            // A folder made just before a whole walk, filled once the walk
            // (and the skipped folders' listing) has listed it and before its
            // watch is set; the watches are set again while the walk goes on.
            // Too many folders besides it for the kept walk to be brought up to date.
            for (int i = 0; i < 70; ++i) {
                if (!QDir(root).mkpath(QStringLiteral("src/zm/f%1").arg(i)))
                    return false;
            }
            if (!QDir(root).mkpath(QStringLiteral("src/zm/zz")))
                return false;
            const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            const auto closeWatch = qScopeGuard([&] { ::close(watch); });
            if (watch < 0 || ::inotify_add_watch(watch, QFile::encodeName(path(QStringLiteral("src/zm/zz"))).constData(),
                                                 IN_CLOSE_NOWRITE) < 0)
                return false;
            int listings = 0;
            bool made = false;
            bool ok = true;
            const WorkspaceSearch::CancelCheck cancel = [&] {
                alignas(inotify_event) char buffer[4096];
                for (ssize_t got; !made && (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
                    for (ssize_t at = 0; at < got;) {
                        const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                        at += ssize_t(sizeof(inotify_event)) + event->len;
                        listings += (event->mask & IN_CLOSE_NOWRITE) ? 1 : 0;
                    }
                }
                if (!made && listings >= 2) {
                    made = true;
                    ok = write(QStringLiteral("src/zm/zz/late.cpp"), "walkword late\n")
                        && QTest::qWaitFor(
                            [&] {
                                return rig.engine->writeWatches(path(QStringLiteral("src/zm/zz")))
                                    && rig.engine->trustedWatchEpoch().has_value();
                            },
                            20000);
                }
                return false;
            };
            const QStringList meanwhile = search(cancel);
            return ok && meanwhile.value(0).startsWith(QLatin1String("ok 1"));
        }
        if (step == QLatin1String("burst")) {
            // Folders made and filled on another thread while queries run
            // and the event loop turns, so that watches are set meanwhile.
            std::atomic<bool> ok{true};
            std::atomic<bool> done{false};
            const QString top = QStringLiteral("src/burst%1").arg(++saves);
            QFuture<void> maker = QtConcurrent::run([&] {
                for (int i = 0; i < 30 && ok; ++i) {
                    for (int j = 0; j < 4 && ok; ++j) {
                        const QString name = top + QStringLiteral("/b%1/in%2/f%3.cpp").arg(i % 6).arg(i).arg(j);
                        ok = ok && write(name, "walkword burst\n");
                    }
                }
                done = true;
            });
            int queries = 0;
            while (!done || queries < 3) {
                ++queries;
                if (!search({}).value(0).startsWith(QLatin1String("ok 1")))
                    ok = false;
                QCoreApplication::processEvents();
            }
            maker.waitForFinished();
            return ok;
        }
        if (step == QLatin1String("quiet")) {
            // The changes applied and the watches trusted; a folder made in a
            // burst may be left unwatched, and its files are then read.
            return QTest::qWaitFor(
                [&] {
                    return rig.engine->trustedWatchEpoch() && rig.engine->pendingChangeCount() == 0
                        && !rig.engine->rebuildRunning();
                },
                20000);
        }
        if (step == QLatin1String("burstedit")) {
            // Each file of the bursts rewritten through itself.
            QDirIterator it(root + QStringLiteral("/src"), {QStringLiteral("f*.cpp")}, QDir::Files,
                            QDirIterator::Subdirectories);
            bool ok = true;
            while (it.hasNext()) {
                QFile file(it.next());
                ok = ok && file.open(QIODevice::ReadWrite) && file.write("walkword EDITED\n") > 0;
            }
            return ok;
        }
        if (step == QLatin1String("exclude"))
            return write(QStringLiteral(".git/info/exclude"), "x.cpp\n");
        if (step == QLatin1String("nestedroot")) {
            raw = true;
            return rig.workspace.addExtraFolder(path(QStringLiteral("src/deep")));
        }
        // Files of one hit each: both roots' copies show alike.
        if (step == QLatin1String("innested"))
            return write(QStringLiteral("src/deep/d1/n%1.cpp").arg(++saves), "walkword nested\n");
        if (step == QLatin1String("during")) {
            // Made while the query walks: that answer may or may not hold
            // them, the next must.
            bool made = false;
            bool ok = true;
            const WorkspaceSearch::CancelCheck cancel = [&] {
                if (!made) {
                    made = true;
                    ok = write(QStringLiteral("src/lib/during.cpp"), "walkword during\n")
                        && write(QStringLiteral("pkg/late/l.cpp"), "walkword late\n")
                        && QFile::remove(path(QStringLiteral("src/a.cpp")));
                }
                return false;
            };
            const QStringList meanwhile = search(cancel);
            return ok && made && meanwhile.value(0).startsWith(QLatin1String("ok 1"));
        }
        return false;
    };
    for (const QString &step : std::as_const(steps)) {
        QVERIFY2(apply(step), qPrintable(step));
        const QStringList got = search({});
        const QStringList want = withoutIndex();
        QCOMPARE(got, want);
        if (!rg.isEmpty() && !raw)
            QCOMPARE(sortedHits(got), ripgrep(skippedOf(got)));
        // Again, from what the query before kept.
        QCOMPARE(search({}), want);
    }
}

void TestGrep::limitCutsTheWholeListInWalkOrder_data()
{
    QTest::addColumn<bool>("regex");
    QTest::addColumn<bool>("caseSensitive");
    QTest::newRow("literal") << false << false;
    QTest::newRow("literal, case kept") << false << true;
    QTest::newRow("expression") << true << false;
}

// The whole list in the engine's order, and each limit cuts it: a file's
// hits in line order, files in the order the engine walks (ripgrep's path
// order; the built-in walk lists a folder's files before its folders').
void TestGrep::limitCutsTheWholeListInWalkOrder()
{
    QFETCH(bool, regex);
    QFETCH(bool, caseSensitive);
    WorkspaceGrepQuery grep;
    grep.query = regex ? QStringLiteral("cut\\w+ (one|two|three)") : QStringLiteral("cutword");
    grep.path = QStringLiteral("cut");
    grep.regex = regex;
    grep.case_sensitive = caseSensitive;
    grep.max_results = 2000;
    const WorkspaceSearchOutcome whole = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
    QVERIFY2(whole.ok, qPrintable(whole.error_code + QLatin1Char(' ') + whole.error_message));
    QVERIFY(!whole.truncated);
    const QList<int> lines = caseSensitive ? QList<int>{1, 3} : QList<int>{1, 3, 4};
    QStringList many;
    for (int i = 0; i < kOrderFiles; ++i) {
        for (int line : lines)
            many.append(QStringLiteral("cut/many/f%1.txt:%2").arg(i, 3, 10, QLatin1Char('0')).arg(line));
    }
    QStringList expected = !ripgrepMode() ? QStringList{QStringLiteral("cut/z.txt:1")} + many
                                   : many + QStringList{QStringLiteral("cut/z.txt:1")};
    QStringList got;
    for (const WorkspaceSearchHit &hit : whole.matches)
        got.append(QStringLiteral("%1:%2").arg(hit.path).arg(hit.line));
    QCOMPARE(got, expected);
    for (int limit : {1, 7, 100, 333, int(expected.size()) - 1, int(expected.size())}) {
        grep.max_results = limit;
        const WorkspaceSearchOutcome cut = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
        QVERIFY(cut.ok);
        QCOMPARE(cut.count, limit);
        QCOMPARE(cut.truncated, limit < expected.size());
        for (int i = 0; i < limit; ++i) {
            QCOMPARE(cut.matches.at(i).path, whole.matches.at(i).path);
            QCOMPARE(cut.matches.at(i).line, whole.matches.at(i).line);
            QCOMPARE(cut.matches.at(i).snippet, whole.matches.at(i).snippet);
        }
        // Files are counted up to the one the limit falls in, however many
        // were read ahead of it.
        const int perFile = int(lines.size());
        if (!ripgrepMode() && limit < expected.size())
            QCOMPARE(cut.files_scanned, 1 + (limit + perFile - 1) / perFile);
    }
}

void TestGrep::pipeNeverOpened_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("walks");
    QTest::newRow("walked") << "." << true;
    QTest::newRow("its folder walked") << "src" << true;
    QTest::newRow("named") << "src/pipe.txt" << false;
}

void TestGrep::pipeNeverOpened()
{
    if (!child())
        QSKIP("built-in scan row");
    const QByteArray pipe = QFile::encodeName(m_root.path() + QStringLiteral("/src/pipe.txt"));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    const auto closer = qScopeGuard([watch] { ::close(watch); });
    QVERIFY(::inotify_add_watch(watch, pipe.constData(), IN_OPEN) >= 0);
    QFETCH(QString, path);
    QFETCH(bool, walks);
    WorkspaceGrepQuery grep;
    grep.query = QStringLiteral("needle");
    grep.path = path;
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
    QVERIFY(outcome.ok || !walks);
    if (walks)
        QVERIFY(outcome.count > 0);
    // Opened without blocking and closed again, a pipe still tells of it.
    char events[4096];
    const ssize_t got = ::read(watch, events, sizeof events);
    QCOMPARE(got, ssize_t(-1));
    QCOMPARE(errno, EAGAIN);
}

// A folder above one already queued is swapped for a link leading out while
// the walk runs: the queued folder's path now names a folder outside, whose
// files must not come back as the workspace's.
void TestGrep::parentSwappedForALinkMidWalk_data()
{
    QTest::addColumn<bool>("withoutOpenat2");
    QTest::newRow("folders opened through no link") << false;
    QTest::newRow("where the open is checked after") << true;
}

void TestGrep::parentSwappedForALinkMidWalk()
{
    if (mode() != QLatin1String("walk"))
        QSKIP("built-in walk row");
    QFETCH(bool, withoutOpenat2);
    BeneathFs::setOpenat2Disabled(withoutOpenat2);
    const auto restore = qScopeGuard([] { BeneathFs::setOpenat2Disabled(false); });
    QTemporaryDir outside;
    QVERIFY(SearchFixture::writeFile(outside.path() + QStringLiteral("/x/b/secret.txt"), "swapword outside\n"));
    // Whichever point of the walk the swap falls on, nothing from outside shows.
    for (int at = 1; at <= 12; ++at) {
        const QString base = m_root.path() + QStringLiteral("/swap%1%2").arg(at).arg(withoutOpenat2 ? "n" : "");
        QVERIFY(SearchFixture::writeFile(base + QStringLiteral("/a/b/inner.txt"), "swapword inside\n"));
        int calls = 0;
        const auto swapAt = [&] {
            if (++calls == at) {
                QDir(base).rename(QStringLiteral("a"), QStringLiteral("a-gone"));
                QFile::link(outside.path() + QStringLiteral("/x"), base + QStringLiteral("/a"));
            }
            return false;
        };
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("swapword");
        grep.path = QStringLiteral("swap%1%2").arg(at).arg(withoutOpenat2 ? "n" : "");
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, swapAt);
        QVERIFY(outcome.ok);
        for (const WorkspaceSearchHit &hit : outcome.matches)
            QVERIFY2(!hit.snippet.contains(QLatin1String("outside")), qPrintable(QString::number(at) + hit.path));
    }
}

// A file ripgrep is named by the index is swapped for a link leading out
// while the search runs, at each point of it in turn: ripgrep would read the
// file the link names, so nothing from outside may come back.
void TestGrep::namedFileSwappedForALinkMidSearch()
{
    if (child())
        QSKIP("runs in the parent, with ripgrep");
    QTemporaryDir dir;
    QTemporaryDir outside;
    const QString root = QDir(dir.path()).canonicalPath();
    const QString file = root + QStringLiteral("/src/s.txt");
    QVERIFY(SearchFixture::writeFile(outside.path() + QStringLiteral("/secret.txt"), "swapword outside\n"));
    QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/src/other.txt"), "nothing here\n"));
    IndexTest::Rig rig;
    QVERIFY(rig.open(root));
    rig.engine->rebuild();
    for (int at = 1; at <= 8; ++at) {
        // Lines alone, lines with totals (their files named again), counts.
        for (const int way : {0, 1, 2}) {
            QFile::remove(file);
            QVERIFY(SearchFixture::writeFile(file, "swapword inside\n"));
            QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value(), 20000);
            WorkspaceGrepQuery grep;
            grep.query = QStringLiteral("swapword");
            grep.output = way == 2 ? WorkspaceGrepOutput::Counts : WorkspaceGrepOutput::Lines;
            grep.totals = way == 1;
            // The walk is kept by this query.
            QCOMPARE(WorkspaceSearch(&rig.workspace).grep(grep, {}).matches.size(), 1);
            int calls = 0;
            const auto swapAt = [&] {
                if (++calls == at) {
                    QFile::remove(file);
                    QFile::link(outside.path() + QStringLiteral("/secret.txt"), file);
                }
                return false;
            };
            const WorkspaceSearchOutcome outcome = WorkspaceSearch(&rig.workspace).grep(grep, swapAt);
            QVERIFY(outcome.ok);
            for (const WorkspaceSearchHit &hit : outcome.matches)
                QVERIFY2(!hit.snippet.contains(QLatin1String("outside")) && hit.count <= 1,
                         qPrintable(QString::number(at) + QLatin1Char(' ') + hit.path + QLatin1Char(' ') + hit.snippet));
        }
    }
}

void TestGrep::scanEnginesAgree_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("walk") << "walk";
    QTest::newRow("index") << "index";
    QTest::newRow("index, watches trusted") << "watched";
    QTest::newRow("ripgrep named the files the index leaves") << "ripgrep-index";
    QTest::newRow("ripgrep killed after part of its output") << "ripgrep-killed";
}

void TestGrep::scanEnginesAgree()
{
    if (child())
        QSKIP("runs in the parent");
    QFETCH(QString, engine);
    QProcessEnvironment env;
    env.insert(QStringLiteral("VORLEX_GREP_MODE"), engine);
    // git alone: the child builds its own fixture.
    QTemporaryDir bin;
    QVERIFY(QFile::link(QStandardPaths::findExecutable(QStringLiteral("git")), bin.path() + QStringLiteral("/git")));
    if (engine == QLatin1String("ripgrep-index")) {
        const QString rg = findRipgrepBinary();
        if (rg.isEmpty())
            QSKIP("ripgrep is not installed");
        // ripgrep itself, noting what each run was named when the child
        // asks it to: one argument a line, then a line of its own.
        QFile wrapper(bin.path() + QStringLiteral("/rg"));
        QVERIFY(wrapper.open(QIODevice::WriteOnly));
        const QByteArray head = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("head")));
        QVERIFY(!head.isEmpty());
        // When asked, its later runs fail, are cut short with the status a
        // shell gives a killed child, or a file is removed before them.
        wrapper.write("#!/bin/sh\nif [ -n \"$VORLEX_TEST_RG_LOG\" ]; then\n"
                      "  printf '%s\\n' \"$@\" '--end of run--' >> \"$VORLEX_TEST_RG_LOG\"\nfi\n"
                      "if [ -n \"$VORLEX_TEST_RG_MARK\" ]; then\n"
                      "  if [ ! -e \"$VORLEX_TEST_RG_MARK\" ]; then : > \"$VORLEX_TEST_RG_MARK\"\n"
                      "  elif [ \"$VORLEX_TEST_RG_THEN\" = fail ]; then echo 'rg: failed' >&2; exit 2\n"
                      "  elif [ \"$VORLEX_TEST_RG_THEN\" = cut ]; then '"
                      + QFile::encodeName(rg) + "' \"$@\" | '" + head + "' -c 4000; exit 137\n"
                      "  else rm -f -- \"$VORLEX_TEST_RG_THEN\"; fi\nfi\nexec '"
                      + QFile::encodeName(rg) + "' \"$@\"\n");
        wrapper.close();
        QVERIFY(wrapper.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    if (engine == QLatin1String("ripgrep-killed")) {
        const QString rg = findRipgrepBinary();
        if (rg.isEmpty())
            QSKIP("ripgrep is not installed");
        const QByteArray head = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("head")));
        QVERIFY(!head.isEmpty());
        // Its type list whole; each search cut short, a record cut in two.
        QFile wrapper(bin.path() + QStringLiteral("/rg"));
        QVERIFY(wrapper.open(QIODevice::WriteOnly));
        wrapper.write("#!/bin/sh\ncase \" $* \" in *' --type-list '*) exec '" + QFile::encodeName(rg)
                      + "' \"$@\";; esac\n'" + QFile::encodeName(rg) + "' \"$@\" | '" + head
                      + "' -c 600\nkill -KILL $$\n");
        wrapper.close();
        QVERIFY(wrapper.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    // The real ripgrep, to hold every engine's answer against.
    env.insert(QStringLiteral("VORLEX_TEST_RG_ORACLE"), findRipgrepBinary());
    env.insert(QStringLiteral("PATH"), bin.path());
    // The child runs the whole table again (over 40 s on a quiet machine): the
    // deadline catches a hang, not a busy machine.
    const ProcessRun run = runProgram(QCoreApplication::applicationFilePath(), {}, env, 600000);
    QVERIFY2(run.finished && run.exitCode == 0, childFailures(run).constData());
}

// Each hit names its own file, whichever engine found it: two extra roots
// share a folder name, and the primary root has a folder named "@extra".
void TestGrep::sameNamedRootsKeepTheirFiles()
{
    WorkspaceGrepQuery grep;
    grep.query = QStringLiteral("rootword_");
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
    QVERIFY2(outcome.ok, qPrintable(outcome.error_message));
    QCOMPARE(outcome.matches.size(), 3);
    QSet<QString> paths;
    QSet<QString> snippets;
    for (const WorkspaceSearchHit &hit : outcome.matches) {
        paths.insert(hit.path);
        snippets.insert(hit.snippet);
        const PathResolveResult resolved = m_rig.workspace.resolvePath(hit.path, PathAccess::Read);
        QVERIFY2(resolved.ok, qPrintable(hit.path + QLatin1Char(' ') + resolved.message));
        QCOMPARE(resolved.relativePath, hit.path);
        QFile file(resolved.absolutePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()).trimmed(), hit.snippet);
        // The name is the root's own: a search scoped to it finds only its file.
        WorkspaceGrepQuery scoped = grep;
        scoped.path = hit.path.section(QLatin1Char('/'), 0, -2);
        const WorkspaceSearchOutcome own = WorkspaceSearch(&m_rig.workspace).grep(scoped, {});
        QVERIFY2(own.ok, qPrintable(scoped.path + QLatin1Char(' ') + own.error_message));
        QCOMPARE(SearchFixture::pathSet(own), QSet<QString>{hit.path});
    }
    QCOMPARE(paths.size(), 3);
    QCOMPARE(snippets, (QSet<QString>{QStringLiteral("int rootword_a;"), QStringLiteral("int rootword_b;"),
                                      QStringLiteral("int rootword_primary;")}));
    QVERIFY(paths.contains(QStringLiteral("./@extra/lib/x.cpp")));
    // The bare folder name names neither of the two roots.
    QVERIFY(!m_rig.workspace.resolvePath(QStringLiteral("@extra/lib/x.cpp"), PathAccess::Read).ok);
}

void TestGrep::skippedFoldersAsTheWalkSkipsThem_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("include");
    QTest::addColumn<QStringList>("expected"); // through ripgrep, the walk and the index alike

    const QStringList kept{"skipcases/files/build", "skipcases/files/dist", "skipcases/keep/kept.txt"};
    const QStringList extras{"@extra/proj/found.txt", "@extra/proj/src/s.txt", "@extra/coverage/c.txt"};
    const QStringList named{"skipnamed/node_modules/top.txt", "skipnamed/node_modules/pkg/inner.txt"};
    // Skipped by the exact name alone: "Target" is searched, as ripgrep searches it.
    const QString otherCase = QStringLiteral("skipcases/Target/case.txt");
    QTest::newRow("workspace: skipped at the top, deep down and negated; other case, files and extra roots kept")
        << "." << "" << kept + extras + QStringList{otherCase};
    QTest::newRow("glob as path") << "skipcases/**" << "" << kept + QStringList{otherCase};
    QTest::newRow("include glob beside the skipped folders") << "." << "*.txt"
                                                             << QStringList{kept.at(2), otherCase} + extras;
    // A glob that walks into a skipped folder searches it, ignored files and all.
    QTest::newRow("glob path into a skipped folder at the top") << "node_modules/**" << ""
                                                                << QStringList{"node_modules/top.txt"};
    QTest::newRow("glob path into skipped folders at any depth")
        << "**/node_modules/**" << ""
        << QStringList{"node_modules/top.txt", "skipcases/node_modules/back.txt"} + named;
    // A skipped folder named is searched whole: its name overrides the rule that left it out.
    QTest::newRow("skipped folder named as the path") << "skipnamed/node_modules" << "" << named;
    // A plain folder named is searched by the rules the whole workspace is, as ripgrep searches a folder it is named.
    QTest::newRow("folder above skipped ones named as the path") << "skipcases" << "" << kept + QStringList{otherCase};
    QTest::newRow("folder named below folders whose ignore files rule out its files")
        << "skipcases/logs" << "" << QStringList{};
    // Matched below each root: the folders above an extra root do not count.
    QTest::newRow("include glob naming a folder above an extra root") << "." << "**/build/**" << QStringList{};
    QTest::newRow("include glob naming an extra root's own folder") << "." << "src/**"
                                                                    << QStringList{"@extra/proj/src/s.txt"};
    QTest::newRow("folder of an extra root named, include glob from that root")
        << "@extra/proj/src" << "src/**" << QStringList{"@extra/proj/src/s.txt"};
}

// Every engine searches the same files: the skipped folders, a glob path
// into them, a named folder and an include glob, in files and lines output.
void TestGrep::skippedFoldersAsTheWalkSkipsThem()
{
    QFETCH(QString, path);
    QFETCH(QString, include);
    QFETCH(QStringList, expected);
    for (const WorkspaceGrepOutput output : {WorkspaceGrepOutput::Files, WorkspaceGrepOutput::Lines}) {
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("skipword");
        grep.path = path;
        grep.include_glob = include;
        grep.output = output;
        grep.totals = true;
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
        QVERIFY2(outcome.ok, qPrintable(outcome.error_code + QLatin1Char(' ') + outcome.error_message));
        QCOMPARE(SearchFixture::pathSet(outcome), QSet<QString>(expected.begin(), expected.end()));
        QCOMPARE(outcome.total_files, int(expected.size()));
    }
}

void TestGrep::ignoreFileChangedInAFolderSearchedBefore_data()
{
    // Names ripgrep does not read itself: only the walk's rules hide the file.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("name");
    QTest::newRow("made") << "made" << ".vorlexignore";
    QTest::newRow("made under another ignore file name") << "made" << ".zozudivuvoruvazivudo";
    QTest::newRow("renamed into place") << "rename" << ".vorlexignore";
    // As an archive's unpacking or a copy that keeps times leaves a folder.
    QTest::newRow("made, then the folder's times set back") << "timesback" << ".vorlexignore";
    QTest::newRow("made in the folder above") << "above" << ".vorlexignore";
}

// What a folder's look-up of ignore file names found is kept for the next
// search only while the folder stays as it was: each change is seen.
void TestGrep::ignoreFileChangedInAFolderSearchedBefore()
{
    if (child())
        QSKIP("ripgrep's hits are judged in the parent");
    QFETCH(QString, change);
    QFETCH(QString, name);
    // Kept at once: the wait below gives each change a later stamp.
    setSettledFolderAgeForTesting(0);
    const auto settled = qScopeGuard([] { setSettledFolderAgeForTesting(3000); });
    // A folder and a word of its own for each row.
    static int row = 0;
    const QByteArray word = "settle" + QByteArray::number(++row) + "word";
    const QString above = m_root.path() + QStringLiteral("/settled/%1").arg(row);
    const QString folder = above + QStringLiteral("/inner");
    QVERIFY(SearchFixture::writeFile(folder + QStringLiteral("/keep.txt"), word + '\n'));
    QVERIFY(SearchFixture::writeFile(folder + QStringLiteral("/drop.tmpq"), word + '\n'));
    const auto found = [&] {
        WorkspaceGrepQuery grep;
        grep.query = QString::fromLatin1(word);
        grep.output = WorkspaceGrepOutput::Files;
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
        QSet<QString> names;
        for (const QString &path : SearchFixture::pathSet(outcome))
            names.insert(path.section(QLatin1Char('/'), -1));
        return names;
    };
    QCOMPARE(found(), (QSet<QString>{"keep.txt", "drop.tmpq"}));
    const QString ruled = change == QLatin1String("above") ? above : folder;
    const QByteArray ruledBytes = QFile::encodeName(ruled);
    struct stat was {};
    QCOMPARE(::stat(ruledBytes.constData(), &was), 0);
    // The coarse clock that stamps changes moves past the folder's stamp.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            return now.tv_sec > was.st_ctim.tv_sec
                || (now.tv_sec == was.st_ctim.tv_sec && now.tv_nsec > was.st_ctim.tv_nsec);
        }(),
        10000);
    const QString target = ruled + QLatin1Char('/') + name;
    if (change == QLatin1String("rename")) {
        const QString part = m_root.path() + QStringLiteral("/settled/ignore.part");
        QVERIFY(SearchFixture::writeFile(part, "*.tmpq\n"));
        QVERIFY(QFile::rename(part, target));
    } else {
        QVERIFY(SearchFixture::writeFile(target, "*.tmpq\n"));
    }
    if (change == QLatin1String("timesback")) {
        const timespec times[2]{was.st_atim, was.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, ruledBytes.constData(), times, 0), 0);
    }
    QCOMPARE(found(), QSet<QString>{"keep.txt"});
}

void TestGrep::hitsMatchRipgrepAfterTreeChanges_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("branch switched under the index") << "branch";
    QTest::newRow("branch switched while closed, then a relaunch") << "branchclosed";
    QTest::newRow("files changed, removed and added while closed, then a relaunch") << "closed";
    QTest::newRow("folder renamed") << "rename";
    QTest::newRow("forty saves through temporary files") << "saves";
    QTest::newRow("branch switched back and forth across relaunches") << "switches";
}

// What index mode lists after a change of many files at once, files and
// lines alike, is what ripgrep lists for the same tree, searched right after
// the change.
void TestGrep::hitsMatchRipgrepAfterTreeChanges()
{
    if (!indexMode())
        QSKIP("runs in the index children");
    // The child's PATH may hide ripgrep; the oracle is the installed one.
    const QString rg = QStandardPaths::findExecutable(QStringLiteral("rg"),
                                                      {QStringLiteral("/usr/bin"), QStringLiteral("/usr/local/bin"),
                                                       QStringLiteral("/bin")});
    if (rg.isEmpty())
        QSKIP("ripgrep is not installed");
    QFETCH(QString, change);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const auto write = [&](const QString &rel, const QByteArray &bytes) {
        return SearchFixture::writeFile(root + QLatin1Char('/') + rel, bytes);
    };
    const auto file = [](int i) { return QStringLiteral("pkg/m%1/f%2.cpp").arg(i % 7).arg(i, 3, 10, QLatin1Char('0')); };
    QVERIFY(IndexTest::gitOk(root, {QStringLiteral("init"), QStringLiteral("-q")}));
    for (int i = 0; i < 120; ++i)
        QVERIFY(write(file(i), "int commonWord" + QByteArray::number(i) + "();\nint onMainOnly();\n"));
    QVERIFY(write(QStringLiteral(".gitignore"), "*.tmp\n"));
    QVERIFY(IndexTest::gitOk(root, {QStringLiteral("add"), QStringLiteral("-A")}));
    QVERIFY(IndexTest::gitOk(root, {QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("main")}));
    QVERIFY(IndexTest::gitOk(root, {QStringLiteral("checkout"), QStringLiteral("-qb"), QStringLiteral("other")}));
    for (int i = 0; i < 120; i += 3)
        QVERIFY(write(file(i), "int commonWord();\nint onOtherOnly();\n"));
    for (int i = 0; i < 120; i += 11)
        QVERIFY(QFile::remove(root + QLatin1Char('/') + file(i)));
    for (int i = 0; i < 10; ++i)
        QVERIFY(write(QStringLiteral("fresh/n%1.cpp").arg(i), "int onOtherOnly();\n"));
    QVERIFY(IndexTest::gitOk(root, {QStringLiteral("add"), QStringLiteral("-A")}));
    QVERIFY(IndexTest::gitOk(root, {QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("other")}));
    QVERIFY(IndexTest::gitOk(root, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("main")}));

    auto rig = std::make_unique<IndexTest::Rig>();
    QVERIFY(rig->open(root));
    const auto ready = [&] {
        rig->engine->rebuild();
        QVERIFY(rig->engine->ngramReady());
        if (watched())
            QTRY_VERIFY_WITH_TIMEOUT(rig->engine->trustedWatchEpoch().has_value(), 20000);
    };
    ready();
    // The files listed, or each line as "path:line:text".
    const auto search = [&](const QString &text, WorkspaceGrepOutput output) {
        WorkspaceGrepQuery grep;
        grep.query = text;
        grep.max_results = 5000;
        grep.output = output;
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&rig->workspace).grep(grep, {});
        if (!outcome.ok || outcome.truncated)
            return QStringList{QStringLiteral("failed or cut")};
        QStringList got;
        for (const WorkspaceSearchHit &hit : outcome.matches) {
            got.append(output == WorkspaceGrepOutput::Files
                           ? hit.path
                           : hit.path + QLatin1Char(':') + QString::number(hit.line) + QLatin1Char(':') + hit.snippet);
        }
        got.sort();
        return got;
    };
    const auto ripgrep = [&](const QString &text, WorkspaceGrepOutput output) {
        QProcess process;
        process.setWorkingDirectory(root);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(rg, {output == WorkspaceGrepOutput::Files ? QStringLiteral("-l") : QStringLiteral("-n"),
                           QStringLiteral("--no-config"), QStringLiteral("-F"), QStringLiteral("-i"),
                           QStringLiteral("--"), text, QStringLiteral(".")});
        QStringList got;
        if (!process.waitForFinished(30000))
            return QStringList{QStringLiteral("rg hung")};
        for (const QString &line : QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            QString entry = line;
            if (entry.startsWith(QLatin1String("./")))
                entry.remove(0, 2);
            got.append(entry);
        }
        got.sort();
        return got;
    };
    const auto outputs = {WorkspaceGrepOutput::Files, WorkspaceGrepOutput::Lines};
    // The walk is kept and the grams are read once before the change.
    for (const WorkspaceGrepOutput output : outputs)
        QCOMPARE(search(QStringLiteral("onMainOnly"), output), ripgrep(QStringLiteral("onMainOnly"), output));

    if (change == QLatin1String("branch")) {
        QVERIFY(IndexTest::gitOk(root, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("other")}));
    } else if (change == QLatin1String("branchclosed") || change == QLatin1String("closed")) {
        rig.reset();
        if (change == QLatin1String("branchclosed")) {
            QVERIFY(IndexTest::gitOk(root, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("other")}));
        } else {
            for (int i = 1; i < 120; i += 4)
                QVERIFY(write(file(i), "int onOtherOnly();\n"));
            for (int i = 2; i < 120; i += 13)
                QVERIFY(QFile::remove(root + QLatin1Char('/') + file(i)));
            QVERIFY(write(QStringLiteral("late/added.cpp"), "int commonWord();\nint onOtherOnly();\n"));
            QVERIFY(write(QStringLiteral("late/skipped.tmp"), "int onOtherOnly();\n"));
        }
        rig = std::make_unique<IndexTest::Rig>();
        QVERIFY(rig->open(root));
        ready();
    } else if (change == QLatin1String("rename")) {
        QVERIFY(QDir(root).rename(QStringLiteral("pkg/m3"), QStringLiteral("pkg/renamed")));
        QVERIFY(write(QStringLiteral("pkg/renamed/f003.cpp"), "int onOtherOnly();\n"));
    } else if (change == QLatin1String("switches")) {
        const auto same = [&] {
            for (const QString &word : {QStringLiteral("onMainOnly"), QStringLiteral("onOtherOnly"), QStringLiteral("commonWord")}) {
                for (const WorkspaceGrepOutput output : outputs)
                    QCOMPARE(search(word, output), ripgrep(word, output));
            }
        };
        const auto relaunch = [&] {
            rig = std::make_unique<IndexTest::Rig>();
            QVERIFY(rig->open(root));
            ready();
        };
        QVERIFY(IndexTest::gitOk(root, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("other")}));
        same();
        rig.reset();
        QVERIFY(IndexTest::gitOk(root, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("main")}));
        relaunch();
        same();
        QVERIFY(IndexTest::gitOk(root, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("other")}));
        same();
        rig.reset();
        relaunch();
        same();
        QVERIFY(IndexTest::gitOk(root, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("main")}));
        same();
        QVERIFY(IndexTest::gitOk(root, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("other")}));
    } else if (change == QLatin1String("saves")) {
        for (int i = 0; i < 120; i += 3) {
            const QString part = root + QStringLiteral("/pkg/.save.part");
            QVERIFY(SearchFixture::writeFile(part, "int onOtherOnly();\n"));
            QVERIFY(::rename(QFile::encodeName(part).constData(), QFile::encodeName(root + QLatin1Char('/') + file(i)).constData()) == 0);
        }
    }
    for (const QString &word : {QStringLiteral("onMainOnly"), QStringLiteral("onOtherOnly"), QStringLiteral("commonWord")}) {
        for (const WorkspaceGrepOutput output : outputs) {
            const QStringList want = ripgrep(word, output);
            QVERIFY(!want.isEmpty() || word == QLatin1String("onMainOnly"));
            QCOMPARE(search(word, output), want);
        }
    }
}

void TestGrep::searchMeetingAnUpdateReadsOnlyWhatChanged_data()
{
    QTest::addColumn<WorkspaceGrepOutput>("output");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("regex");
    QTest::addColumn<QString>("glob");
    // Files holding the word before the change, and files in the tree.
    QTest::addColumn<int>("holders");
    QTest::addColumn<int>("files");
    // Besides the word written into a file: "drop" rewrites the first holder
    // without it, "remove" removes it, "rename" renames the second one, all
    // before the update is held; "late" writes the word into a file the index
    // holds without it while the update is held.
    QTest::addColumn<QString>("change");
    QTest::newRow("literal") << WorkspaceGrepOutput::Lines << "heldUpdateWord" << false << QString() << 3 << 80
                             << QString();
    QTest::newRow("regex") << WorkspaceGrepOutput::Lines << "heldUpdateW.rd" << true << QString() << 3 << 80
                           << QString();
    QTest::newRow("files mode") << WorkspaceGrepOutput::Files << "heldUpdateWord" << false << QString() << 3 << 80
                                << QString();
    QTest::newRow("glob-restricted") << WorkspaceGrepOutput::Lines << "heldUpdateWord" << false << "*.cpp" << 3 << 80
                                     << QString();
    // Past a small share of the tree: the share is told by the count of files
    // the index holds, which an update must not turn into none.
    QTest::newRow("files mode, the word in more files than a small tree's share")
        << WorkspaceGrepOutput::Files << "heldUpdateWord" << false << QString() << 520 << 4300 << QString();
    QTest::newRow("a holder loses the word in the update") << WorkspaceGrepOutput::Lines << "heldUpdateWord" << false
                                                           << QString() << 3 << 80 << "drop";
    QTest::newRow("a holder removed in the update, files mode")
        << WorkspaceGrepOutput::Files << "heldUpdateWord" << false << QString() << 3 << 80 << "remove";
    QTest::newRow("a holder renamed in the update") << WorkspaceGrepOutput::Lines << "heldUpdateWord" << false
                                                    << QString() << 3 << 80 << "rename";
    QTest::newRow("a file given the word while the update is held")
        << WorkspaceGrepOutput::Lines << "heldUpdateWord" << false << QString() << 3 << 80 << "late";
    QTest::newRow("a file given the word while the update is held, files mode, many holders")
        << WorkspaceGrepOutput::Files << "heldUpdateWord" << false << QString() << 520 << 4300 << "late";
}

// A content search made while an update of a changed file holds the index
// waits for it and reads only the files the index cannot rule out, never the
// whole tree, and answers as ripgrep does for the changed tree.
void TestGrep::searchMeetingAnUpdateReadsOnlyWhatChanged()
{
    if (!indexMode())
        QSKIP("runs in the index children");
    const QString rg = qEnvironmentVariable("VORLEX_TEST_RG_ORACLE");
    QVERIFY(!rg.isEmpty());
    QFETCH(WorkspaceGrepOutput, output);
    QFETCH(QString, query);
    QFETCH(bool, regex);
    QFETCH(QString, glob);
    QFETCH(int, holders);
    QFETCH(int, files);
    QFETCH(QString, change);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const auto write = [&](const QString &rel, const QByteArray &bytes) {
        return SearchFixture::writeFile(root + QLatin1Char('/') + rel, bytes);
    };
    const auto file = [](int i) { return QStringLiteral("src/m%1/f%2.cpp").arg(i % 40).arg(i, 4, 10, QLatin1Char('0')); };
    for (int i = 0; i < files; ++i) {
        QVERIFY(write(file(i), i < holders ? "int heldUpdateWord" + QByteArray::number(i) + "();\n"
                                           : "int filler" + QByteArray::number(i) + "();\n"));
    }
    // Left out by the glob row alone.
    QVERIFY(write(QStringLiteral("notes/held.txt"), "heldUpdateWord in notes\n"));
    const QString changed = QStringLiteral("src/changed.cpp");
    QVERIFY(write(changed, "int beforeTheChange();\n"));
    IndexTest::Rig rig;
    QVERIFY(openIndexed(rig, root));

    // The first update after this holds the index until the search waits for
    // it, or is done without waiting.
    const IndexTest::HeldUpdate heldUpdate(rig.engine.get());
    const auto gate = heldUpdate.gate;
    const RipgrepRunLog log;
    if (change == QLatin1String("drop")) {
        QVERIFY(write(file(0), "int noLongerHeld();\n"));
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(root + QLatin1Char('/') + file(0)));
    } else if (change == QLatin1String("rename")) {
        QVERIFY(QFile::rename(root + QLatin1Char('/') + file(1), root + QStringLiteral("/src/m1/renamed.cpp")));
    }
    QVERIFY(write(changed, "int heldUpdateWord();\nint heldUpdateTerm();\n"));
    QTRY_VERIFY_WITH_TIMEOUT(gate->held.load(), 20000);
    if (change == QLatin1String("late"))
        QVERIFY(write(file(holders + 7), "int heldUpdateWordLate();\n"));

    WorkspaceGrepQuery grep;
    grep.query = query;
    grep.regex = regex;
    grep.include_glob = glob;
    grep.output = output;
    grep.max_results = 5000;
    log.clear();
    WorkspaceService *workspace = &rig.workspace;
    QFuture<WorkspaceSearchOutcome> answer = QtConcurrent::run([workspace, grep, gate] {
        WorkspaceSearchOutcome outcome = WorkspaceSearch(workspace).grep(grep, {});
        gate->open.release();
        return outcome;
    });
    QTRY_VERIFY_WITH_TIMEOUT(answer.isFinished(), 30000);
    const WorkspaceSearchOutcome outcome = answer.result();
    QVERIFY2(outcome.ok, qPrintable(outcome.error_message));

    QStringList args{QStringLiteral("--no-config"), QStringLiteral("-i")};
    args << (output == WorkspaceGrepOutput::Files ? QStringLiteral("-l") : QStringLiteral("-n"));
    if (!regex)
        args << QStringLiteral("-F");
    if (!glob.isEmpty())
        args << QStringLiteral("-g") << glob;
    args << QStringLiteral("--") << query << QStringLiteral(".");
    QProcess process;
    process.setWorkingDirectory(root);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(rg, args);
    QVERIFY(process.waitForFinished(30000));
    QStringList want;
    for (const QString &line : QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
        want.append(line.mid(2));
    want.sort();
    QStringList got;
    for (const WorkspaceSearchHit &hit : outcome.matches) {
        got.append(output == WorkspaceGrepOutput::Files
                       ? hit.path
                       : hit.path + u':' + QString::number(hit.line) + u':' + hit.snippet);
    }
    got.sort();
    QCOMPARE(got, want);
    QVERIFY(got.contains(changed) || got.contains(changed + QStringLiteral(":1:int heldUpdateWord();")));

    // Read: the files that held the word, the changed one, the notes; the
    // index holds every file of the tree.
    const int mostRead = holders + 2 + (change == QLatin1String("late") ? 1 : 0);
    if (mode() == QLatin1String("ripgrep-index")) {
        QVERIFY(!log.walked(root));
        int named = 0;
        for (const QByteArray &line : log.lines())
            named += line.startsWith(QFile::encodeName(root) + '/') ? 1 : 0;
        QVERIFY2(named <= mostRead, qPrintable(QString::number(named)));
    } else {
        QVERIFY2(outcome.files_scanned <= mostRead, qPrintable(QString::number(outcome.files_scanned)));
    }
    // The search met the update, not an index already updated.
    QVERIFY(gate->waited.load());
}

void TestGrep::searchAfterManyChangesAtOnceAnswersAsRipgrep_data()
{
    QTest::addColumn<WorkspaceGrepOutput>("output");
    QTest::newRow("files mode") << WorkspaceGrepOutput::Files;
    QTest::newRow("lines") << WorkspaceGrepOutput::Lines;
}

// Many files changed at once (a branch switch, a formatter) are left to a
// rebuild rather than applied one by one. A search made before that rebuild
// begins, here held back by an update of another file, still finds what they
// hold now, as ripgrep does.
void TestGrep::searchAfterManyChangesAtOnceAnswersAsRipgrep()
{
    if (!indexMode())
        QSKIP("runs in the index children");
    const QString rg = qEnvironmentVariable("VORLEX_TEST_RG_ORACLE");
    QVERIFY(!rg.isEmpty());
    QFETCH(WorkspaceGrepOutput, output);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const auto write = [&](const QString &rel, const QByteArray &bytes) {
        return SearchFixture::writeFile(root + QLatin1Char('/') + rel, bytes);
    };
    const auto file = [](int i) { return QStringLiteral("src/m%1/f%2.cpp").arg(i % 40).arg(i, 4, 10, QLatin1Char('0')); };
    for (int i = 0; i < 80; ++i)
        QVERIFY(write(file(i), i < 3 ? "int manyChangedWord();\n" : "int filler();\n"));
    QVERIFY(write(QStringLiteral("src/changed.cpp"), "int before();\n"));
    IndexTest::Rig rig;
    QVERIFY(openIndexed(rig, root));
    // The next update holds the index until the search waits for it.
    const IndexTest::HeldUpdate heldUpdate(rig.engine.get());
    const auto gate = heldUpdate.gate;
    QVERIFY(write(QStringLiteral("src/changed.cpp"), "int after();\n"));
    QTRY_VERIFY_WITH_TIMEOUT(gate->held.load(), 20000);
    const int many = RetrievalEngine::kBulkChanges + 6;
    for (int i = 10; i < 10 + many; ++i)
        QVERIFY(write(file(i), "int filler();\nint manyChangedWord();\n"));
    // Given up as one by one: a rebuild is asked for, waiting behind the update.
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->rebuildRunning() && rig.engine->pendingChangeCount() == 0, 20000);

    WorkspaceGrepQuery grep;
    grep.query = QStringLiteral("manyChangedWord");
    grep.output = output;
    grep.max_results = 1000;
    WorkspaceService *workspace = &rig.workspace;
    QFuture<WorkspaceSearchOutcome> answer = QtConcurrent::run([workspace, grep, gate] {
        WorkspaceSearchOutcome outcome = WorkspaceSearch(workspace).grep(grep, {});
        gate->open.release();
        return outcome;
    });
    QTRY_VERIFY_WITH_TIMEOUT(answer.isFinished(), 30000);
    const WorkspaceSearchOutcome outcome = answer.result();
    QVERIFY2(outcome.ok, qPrintable(outcome.error_message));
    QProcess process;
    process.setWorkingDirectory(root);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(rg, {QStringLiteral("--no-config"), QStringLiteral("-i"),
                       output == WorkspaceGrepOutput::Files ? QStringLiteral("-l") : QStringLiteral("-n"),
                       QStringLiteral("-F"), QStringLiteral("--"), grep.query, QStringLiteral(".")});
    QVERIFY(process.waitForFinished(30000));
    QStringList want;
    for (const QString &line : QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
        want.append(line.mid(2));
    want.sort();
    QCOMPARE(want.size(), 3 + many);
    QStringList got;
    for (const WorkspaceSearchHit &hit : outcome.matches) {
        got.append(output == WorkspaceGrepOutput::Files
                       ? hit.path
                       : hit.path + u':' + QString::number(hit.line) + u':' + hit.snippet);
    }
    got.sort();
    QCOMPARE(got, want);
    // The built-in scan met the update; ripgrep, with no watches vouching for
    // the index, walks the workspace itself and asks the index nothing.
    if (mode() != QLatin1String("ripgrep-index"))
        QVERIFY(gate->waited.load());
    // Let the rebuild end before the workspace goes.
    gate->open.release();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.engine->rebuildRunning(), 20000);
}

void TestGrep::namesNotUtf8JudgedByTheirBytes_data()
{
    // Files holding the word at a repository's root, in bytes, and its .gitignore.
    QTest::addColumn<QByteArray>("rules");
    QTest::addColumn<QList<QByteArray>>("files");
    QTest::newRow("rule for a backslash and x beside byte 0xff")
        << QByteArray("\\\\x*\n") << QList<QByteArray>{"\xff.txt", "\\xff.txt", "a.txt"};
    QTest::newRow("rule of the hex digits of an escape")
        << QByteArray("*f*\n") << QList<QByteArray>{"\xff.txt", "f.txt", "a.txt"};
    QTest::newRow("question mark takes byte 0xff")
        << QByteArray("?.txt\n") << QList<QByteArray>{"\xff.txt", "\xfe\xfd.txt", "ab.txt"};
    QTest::newRow("run of three bytes against three question marks")
        << QByteArray("???.txt\n") << QList<QByteArray>{"\x80\x81\x82.txt", "\x80\x81.txt", "abcd.txt"};
    QTest::newRow("negated rule takes back a byte name")
        << QByteArray("*.txt\n!?.txt\n") << QList<QByteArray>{"\xff.txt", "a.txt", "ab.txt", "\xff\xfe.txt"};
    QTest::newRow("literal escape text and lone backslash beside the real byte")
        << QByteArray() << QList<QByteArray>{"\\xff.txt", "\xff.txt", "\\.txt", "\\\xff.txt"};
    QTest::newRow("overlong slash C0 AF is two bytes")
        << QByteArray("??.txt\n") << QList<QByteArray>{"\xc0\xaf.txt", "\xc0.txt", "abc.txt"};
    QTest::newRow("encoded surrogate ED A0 80 is three bytes")
        << QByteArray("???.txt\n") << QList<QByteArray>{"\xed\xa0\x80.txt", "\xed\xa0.txt", "ab.txt"};
    QTest::newRow("U+FFFD named literally beside byte 0xff")
        << QByteArray("?.txt\n") << QList<QByteArray>{"\xef\xbf\xbd.txt", "\xff.txt", "\xfe\xfd.txt"};
    QTest::newRow("range up to a UTF-8 character is a range of bytes")
        << QByteArray("[a-\xc3\xbf].txt\n") << QList<QByteArray>{"\xff.txt", "a.txt", "\xc3.txt"};
    QTest::newRow("name starting with a byte order mark beside the same name without")
        << QByteArray("a.txt\n") << QList<QByteArray>{"\xef\xbb\xbf" "a.txt", "a.txt", "\xff.txt"};
    QTest::newRow("files in a folder not UTF-8, and in one below it")
        << QByteArray() << QList<QByteArray>{"d\xff/in.txt", "d\xff/sub/deep.txt", "d\xff/\xfe.txt", "a.txt"};
    QTest::newRow("rule for a file inside a folder not UTF-8")
        << QByteArray("in.txt\n") << QList<QByteArray>{"d\xff/in.txt", "d\xff/keep.txt", "a.txt"};
    QTest::newRow("folder not UTF-8 ignored through a question mark")
        << QByteArray("d?/\n") << QList<QByteArray>{"d\xff/in.txt", "e\xfe/x.txt", "a.txt"};
    QTest::newRow("anchored rule below a folder not UTF-8")
        << QByteArray("/d?/sub/\n") << QList<QByteArray>{"d\xff/sub/in.txt", "d\xff/in.txt", "sub/a.txt"};
}

// ripgrep, and the walk where it is missing, judge a name that is not UTF-8
// by its bytes, as git does, and name it by them (\xNN).
void TestGrep::namesNotUtf8JudgedByTheirBytes()
{
    QFETCH(QByteArray, rules);
    QFETCH(QList<QByteArray>, files);
    if (child() && mode() != QLatin1String("walk"))
        QSKIP("runs with ripgrep and with the walk");
    if (!child() && findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    ByteNamedRepo repo;
    QVERIFY(repo.make(files, "bytesword\n"));
    const QString &root = repo.root;
    QVERIFY(writeFileBytes(root, ".gitignore", rules));
    QStringList named;
    QStringList unlisted;
    const QList<QByteArray> byGit = filesListedBy(
        QStringLiteral("git"), {QStringLiteral("ls-files"), QStringLiteral("-o"), QStringLiteral("--exclude-standard"),
                                QStringLiteral("-z")},
        root, ".txt");
    for (const QByteArray &file : byGit) {
        // A name that is UTF-8 is shown as it is, a byte order mark starting it kept.
        if (QByteArrayView(file).isValidUtf8())
            named << QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom).decode(file);
        else
            unlisted << escapedNameBytes(file);
    }
    unlisted.sort();
    QVERIFY(!unlisted.isEmpty());
    IndexTest::Rig rig;
    QVERIFY(rig.open(root));
    WorkspaceGrepQuery grep;
    grep.query = QStringLiteral("bytesword");
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&rig.workspace).grep(grep, {});
    QVERIFY2(outcome.ok, qPrintable(outcome.error_message));
    QStringList paths = SearchFixture::pathSet(outcome).values();
    paths.sort();
    named.sort();
    QCOMPARE(paths, named);
    // Every file holds the word: ripgrep names those it found in, the walk
    // those it could not open to read.
    QStringList names = child() ? outcome.unread_names : outcome.unlisted_names;
    names.sort();
    QCOMPARE(names, unlisted);
}

void TestGrep::findPatternTakesBytesOfNamesNotUtf8_data()
{
    // Files at a repository's root, in bytes; names outside ASCII are not
    // UTF-8, where "?" and "*" take bytes as rg's glob does.
    QTest::addColumn<QList<QByteArray>>("files");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("question mark takes byte 0xff")
        << QList<QByteArray>{"\xff.txt", "a.txt", "ab.txt", "\xff\xfe.txt"} << QStringLiteral("?.txt");
    QTest::newRow("overlong C0 AF takes two question marks")
        << QList<QByteArray>{"\xc0\xaf.txt", "\xc0.txt", "abc.txt"} << QStringLiteral("??.txt");
    QTest::newRow("star does not take the hex digits of an escape")
        << QList<QByteArray>{"\xff.txt", "off.txt", "x\xfe.txt"} << QStringLiteral("*ff*");
    QTest::newRow("star does not take a backslash and x")
        << QList<QByteArray>{"\xff.txt", "\\xff.txt", "a.txt"} << QStringLiteral("*x*");
    QTest::newRow("files inside a folder not UTF-8")
        << QList<QByteArray>{"d\xff/in.txt", "d\xff/sub/deep.txt", "d\xff/in.md", "a.txt"} << QStringLiteral("*.txt");
    QTest::newRow("only a file inside a folder not UTF-8 matches")
        << QList<QByteArray>{"d\xff/in.md", "d\xff/in.txt", "a.txt"} << QStringLiteral("*.md");
}

// Finding files, a name that is not UTF-8 is matched by its bytes and named
// by them (\xNN) in unlisted_names.
void TestGrep::findPatternTakesBytesOfNamesNotUtf8()
{
    QFETCH(QList<QByteArray>, files);
    QFETCH(QString, pattern);
    if (child())
        QSKIP("finding files always walks; ripgrep is the oracle");
    if (findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    ByteNamedRepo repo;
    QVERIFY(repo.make(files, "w\n"));
    const QString &root = repo.root;
    QStringList named;
    QStringList unlisted;
    const QList<QByteArray> byRg = filesListedBy(
        findRipgrepBinary(), {QStringLiteral("--files"), QStringLiteral("--no-config"), QStringLiteral("-0"),
                              QStringLiteral("-g"), pattern},
        root, QByteArray());
    for (const QByteArray &file : byRg) {
        if (QByteArrayView(file).isValidUtf8())
            named << QString::fromUtf8(file);
        else
            unlisted << escapedNameBytes(file);
    }
    QVERIFY(!named.isEmpty() || !unlisted.isEmpty());
    IndexTest::Rig rig;
    QVERIFY(rig.open(root));
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&rig.workspace).findFiles({pattern, QString(), 100}, {});
    QVERIFY2(outcome.ok, qPrintable(outcome.error_message));
    QStringList paths = SearchFixture::pathSet(outcome).values();
    paths.sort();
    named.sort();
    QCOMPARE(paths, named);
    QStringList names = outcome.unlisted_names;
    names.sort();
    unlisted.sort();
    QCOMPARE(names, unlisted);
}

void TestGrep::namesKeepTheirBytesInEveryOutput_data()
{
    QTest::addColumn<QList<QByteArray>>("files");
    // Each file's matching line ends in a byte that is not UTF-8.
    QTest::addColumn<bool>("lineNotUtf8");
    QTest::addColumn<WorkspaceGrepOutput>("output");
    const struct {
        const char *label;
        QList<QByteArray> files;
        bool lineNotUtf8;
    } cases[] = {
        {"byte order mark beside the same name without", {"\xef\xbb\xbf" "a.txt", "a.txt"}, false},
        {"byte order mark beside the same name without, lines not UTF-8", {"\xef\xbb\xbf" "a.txt", "a.txt"}, true},
        {"byte 0xff beside U+FFFD named literally", {"\xff.txt", "\xef\xbf\xbd.txt"}, false},
        {"overlong C0 AF beside two U+FFFD named literally, lines not UTF-8",
         {"\xc0\xaf.txt", "\xef\xbf\xbd\xef\xbf\xbd.txt"}, true},
    };
    const std::pair<const char *, WorkspaceGrepOutput> outputs[] = {
        {"lines", WorkspaceGrepOutput::Lines}, {"files", WorkspaceGrepOutput::Files}, {"counts", WorkspaceGrepOutput::Counts}};
    for (const auto &c : cases) {
        for (const auto &[name, output] : outputs)
            QTest::addRow("%s, %s", c.label, name) << c.files << c.lineNotUtf8 << output;
    }
}

// Every output names a file by its own bytes, the one held form: a byte
// order mark starting a name stays, a name that is not UTF-8 is named by
// \xNN alone. ripgrep and the walk answer alike, and as rg lists.
void TestGrep::namesKeepTheirBytesInEveryOutput()
{
    QFETCH(QList<QByteArray>, files);
    QFETCH(bool, lineNotUtf8);
    QFETCH(WorkspaceGrepOutput, output);
    if (child() && mode() != QLatin1String("walk"))
        QSKIP("runs with ripgrep and with the walk");
    if (!child() && findRipgrepBinary().isEmpty())
        QSKIP("ripgrep is not installed");
    ByteNamedRepo repo;
    QVERIFY(repo.make(files, QByteArray()));
    const QString &root = repo.root;
    QHash<QString, QByteArray> tagOf;
    QStringList named;
    QStringList unlisted;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QByteArray tag = "tag" + QByteArray::number(i) + "end";
        QVERIFY(writeFileBytes(root, files.at(i), "namesword " + tag + (lineNotUtf8 ? " \xff\n" : "\n")));
        if (QByteArrayView(files.at(i)).isValidUtf8()) {
            const QString name = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom)
                                     .decode(files.at(i));
            named << name;
            tagOf.insert(name, tag);
        } else {
            unlisted << escapedNameBytes(files.at(i));
        }
    }
    named.sort();
    unlisted.sort();
    if (!child()) {
        QList<QByteArray> sorted = files;
        std::sort(sorted.begin(), sorted.end());
        QCOMPARE(filesListedBy(findRipgrepBinary(),
                               {QStringLiteral("--no-config"), QStringLiteral("-l0"), QStringLiteral("namesword"),
                                QStringLiteral(".")},
                               root, QByteArray()),
                 sorted);
    }
    IndexTest::Rig rig;
    QVERIFY(rig.open(root));
    WorkspaceGrepQuery grep;
    grep.query = QStringLiteral("namesword");
    grep.output = output;
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&rig.workspace).grep(grep, {});
    QVERIFY2(outcome.ok, qPrintable(outcome.error_message));
    QStringList paths;
    for (const WorkspaceSearchHit &hit : outcome.matches) {
        paths << hit.path;
        QVERIFY2(tagOf.contains(hit.path), qPrintable(shownName(hit.path)));
        if (output == WorkspaceGrepOutput::Lines)
            QVERIFY2(hit.snippet.contains(QString::fromLatin1(tagOf.value(hit.path))), qPrintable(hit.snippet));
        if (output == WorkspaceGrepOutput::Counts)
            QCOMPARE(hit.count, 1);
    }
    paths.sort();
    QCOMPARE(paths, named);
    QStringList names = child() ? outcome.unread_names : outcome.unlisted_names;
    names.sort();
    QCOMPARE(names, unlisted);
}

VORLEX_TEST_MAIN(TestGrep)
// A search whose walk met a name ripgrep alone can list gives up on naming
// files and lets ripgrep walk the tree; the same search on the same tree
// gives up at once. Once the tree changed, or for a search whose include
// glob leaves that name out, the walk decides again and ripgrep is named
// the files the index leaves.
void TestGrep::givingUpHoldsForOneTreeAndScope()
{
    if (mode() != QLatin1String("ripgrep-index"))
        QSKIP("runs in the child that names ripgrep the files the index leaves");
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const QByteArray odd = writeGiveUpTree(root, "rareGiveUpWord");
    QVERIFY(!odd.isEmpty());
    IndexTest::Rig rig;
    QVERIFY(openIndexed(rig, root));

    // Outside the tree: a write in it is a change the watches count.
    const RipgrepRunLog log;
    // Whether ripgrep was named the root (to walk it) rather than files, or
    // not started at all: the search read the few named files itself.
    struct Searched {
        QStringList paths;
        bool walkedRoot = false;
        bool namedFiles = false;
        bool narrowed() const { return !walkedRoot; }
    };
    const auto search = [&](const QString &include) {
        log.clear();
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("rareGiveUpWord");
        grep.include_glob = include;
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&rig.workspace).grep(grep, {});
        Searched got;
        got.paths = outcome.ok ? SearchFixture::pathSet(outcome).values() : QStringList{QStringLiteral("failed")};
        got.paths.sort();
        got.walkedRoot = log.walked(root);
        for (const QByteArray &line : log.lines())
            got.namedFiles = got.namedFiles || line.endsWith("/src/f7.cpp");
        return got;
    };
    const Searched first = search(QString());
    QVERIFY2(first.walkedRoot && !first.namedFiles, qPrintable(first.paths.join(u',')));
    const Searched again = search(QString());
    QVERIFY(again.walkedRoot && !again.namedFiles);
    QCOMPARE(again.paths, first.paths);

    // Another scope: the glob leaves the name out, the walk narrows.
    const Searched cppOnly = search(QStringLiteral("*.cpp"));
    QVERIFY2(cppOnly.narrowed(), qPrintable(cppOnly.paths.join(u',')));
    QCOMPARE(cppOnly.paths, QStringList{QStringLiteral("src/f7.cpp")});

    // Another tree: without the name, the walk narrows again.
    const quint64 before = *rig.engine->trustedWatchEpoch();
    QVERIFY(::unlink(odd.constData()) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().value_or(before) != before, 20000);
    const Searched changed = search(QString());
    QVERIFY2(changed.narrowed(), qPrintable(changed.paths.join(u',')));
    QCOMPARE(changed.paths, QStringList{QStringLiteral("src/f7.cpp")});
}

void TestGrep::manyUnheldFilesAfterAChange_data()
{
    QTest::addColumn<int>("unheld");
    QTest::addColumn<int>("nestedHeld");
    QTest::addColumn<bool>("walks");
    // Binary files removed (or, below 0, added) before the second round.
    QTest::addColumn<int>("changed");
    QTest::addColumn<bool>("walksAfter");
    // Binary files: listed by the walk, held by no index of text.
    QTest::newRow("few the index does not hold: named") << 40 << 0 << false << 0 << false;
    QTest::newRow("more than may be read unheld: ripgrep walks") << 700 << 0 << true << 0 << true;
    // The saved file, until the index has it, is one more read unheld.
    QTest::newRow("one fewer unheld than may be read: named") << 499 << 0 << false << 0 << false;
    QTest::newRow("one more unheld than may be read: ripgrep walks") << 501 << 0 << true << 0 << true;
    // Held text files in a root inside the workspace, listed once per root.
    QTest::newRow("held files listed again by a root inside: named") << 40 << 600 << false << 0 << false;
    QTest::newRow("held files listed again, too many unheld: ripgrep walks") << 501 << 600 << true << 0 << true;
    QTest::newRow("too many unheld, then removed below: named again") << 700 << 0 << true << 250 << false;
    QTest::newRow("few unheld, then more added: ripgrep walks") << 300 << 0 << false << -300 << true;
}

// A tree holding more files the index does not hold than a search may read
// itself lets ripgrep walk it, after a change as before; one holding fewer
// is still narrowed. Either way the answer is that of the search without
// the index.
void TestGrep::manyUnheldFilesAfterAChange()
{
    if (mode() != QLatin1String("ripgrep-index"))
        QSKIP("runs in the child that names ripgrep the files the index leaves");
    QFETCH(int, unheld);
    QFETCH(int, nestedHeld);
    QFETCH(bool, walks);
    QFETCH(int, changed);
    QFETCH(bool, walksAfter);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    for (int i = 0; i < 20; ++i) {
        QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/src/f%1.cpp").arg(i),
                                         i == 7 ? "int unheldRareWord();\n" : QByteArray("int other();\n")));
    }
    for (int i = 0; i < unheld; ++i) {
        QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/bin/b%1.dat").arg(i),
                                         QByteArray("unheldRareWord\0\1\2", 17)));
    }
    for (int i = 0; i < nestedHeld; ++i)
        QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/deep/d%1.cpp").arg(i), "int other();\n"));
    IndexTest::Rig rig;
    QVERIFY(openIndexed(rig, root));
    if (nestedHeld > 0) {
        QVERIFY(rig.workspace.addExtraFolder(root + QStringLiteral("/deep")));
        rig.engine->rebuild();
        QVERIFY(rig.engine->ngramReady());
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value(), 20000);
    }
    const RipgrepRunLog log;
    const auto search = [&] {
        log.clear();
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("unheldRareWord");
        return WorkspaceSearch(&rig.workspace).grep(grep, {});
    };
    for (int round = 0; round < 3; ++round) {
        // A save through a temporary file: a change the watches count.
        const quint64 before = *rig.engine->trustedWatchEpoch();
        for (int i = 0; round == 1 && i < std::abs(changed); ++i) {
            const QString binary = root + QStringLiteral("/bin/b%1.dat").arg(changed > 0 ? i : unheld + i);
            QVERIFY(changed > 0 ? QFile::remove(binary)
                                : SearchFixture::writeFile(binary, QByteArray("unheldRareWord\0\1\2", 17)));
        }
        QSaveFile save(root + QStringLiteral("/src/saved.txt"));
        QVERIFY(save.open(QIODevice::WriteOnly));
        save.write(QByteArray("saved ") + QByteArray::number(round) + '\n');
        QVERIFY(save.commit());
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().value_or(before) != before, 20000);
        for (int again = 0; again < 2; ++again) {
            const WorkspaceSearchOutcome withIndex = search();
            QCOMPARE(log.walked(root), round == 0 ? walks : walksAfter);
            rig.workspace.setRetrievalEngine(nullptr);
            const WorkspaceSearchOutcome without = search();
            rig.workspace.setRetrievalEngine(rig.engine.get());
            QVERIFY(withIndex.ok);
            QCOMPARE(answerEntries(withIndex), answerEntries(without));
            QCOMPARE(answerEntries(withIndex), (QStringList{QStringLiteral("src/f7.cpp:1:int unheldRareWord();"),
                                                            answerSummary(without)}));
            QCOMPARE(withIndex.skipped_folders, without.skipped_folders);
        }
    }
}

// The rules a search read once are those of its own moment: an ignore file
// written after a search gave up is what the next one keeps to.
void TestGrep::givingUpFollowsIgnoreEdits()
{
    if (mode() != QLatin1String("ripgrep-index"))
        QSKIP("runs in the child that names ripgrep the files the index leaves");
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(!writeGiveUpTree(root, "rareEditWord").isEmpty());
    QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/src/extra.txt"), "rareEditWord\n"));
    IndexTest::Rig rig;
    QVERIFY(openIndexed(rig, root));
    const auto search = [&] {
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("rareEditWord");
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&rig.workspace).grep(grep, {});
        QStringList paths = outcome.ok ? SearchFixture::pathSet(outcome).values() : QStringList{QStringLiteral("failed")};
        paths.sort();
        return paths;
    };
    const QStringList first = search();
    QVERIFY2(first.contains(QStringLiteral("src/extra.txt")), qPrintable(first.join(u',')));
    QCOMPARE(search(), first);

    // Written, then removed: each search keeps to the rules on disk.
    const auto waitChange = [&](auto change) {
        const quint64 before = rig.engine->trustedWatchEpoch().value_or(0);
        change();
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().value_or(before) != before, 20000);
    };
    waitChange([&] { QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/.ignore"), "extra*\n")); });
    QStringList kept = first;
    kept.removeAll(QStringLiteral("src/extra.txt"));
    QCOMPARE(search(), kept);
    waitChange([&] { QVERIFY(QFile::remove(root + QStringLiteral("/.ignore"))); });
    QCOMPARE(search(), first);
}

// Named files whose hit lines pass the text a part may hold are read once,
// by the run in path order: reading them first in process would be thrown
// away, as ripgrep's run of the part would stop at the same cap.
void TestGrep::namedTextPastTheCapIsReadOnce()
{
    if (mode() != QLatin1String("ripgrep-index"))
        QSKIP("runs in the child that names ripgrep the files the index leaves");
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    // Each file gives the 1,001 lines a limit of 1,000 reads of it, 8 M
    // characters: five pass the 32 M a part may hold.
    const QByteArray body = ("capword " + QByteArray(8183, 'x') + "\n").repeated(1001);
    for (int i = 0; i < 6; ++i)
        QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/src/big%1.txt").arg(i), body));
    for (int i = 0; i < 20; ++i)
        QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/src/f%1.txt").arg(i), "other\n"));
    IndexTest::Rig rig;
    QVERIFY(openIndexed(rig, root));
    QTemporaryDir logDir;
    const QString log = logDir.filePath(QStringLiteral("rg.log"));
    const auto search = [&] {
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("capword");
        grep.max_results = 1000;
        return answerEntries(WorkspaceSearch(&rig.workspace).grep(grep, {}), true);
    };
    qputenv("VORLEX_TEST_RG_LOG", QFile::encodeName(log));
    const QStringList indexed = search();
    qunsetenv("VORLEX_TEST_RG_LOG");
    rig.workspace.setRetrievalEngine(nullptr);
    QCOMPARE(indexed.join(QLatin1Char('\n')), search().join(QLatin1Char('\n')));
    rig.workspace.setRetrievalEngine(rig.engine.get());
    QCOMPARE(indexed.size(), 1001);
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QList<QByteArrayList> runs{{}};
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line == "--end of run--")
            runs.append(QByteArrayList{});
        else
            runs.last().append(line);
    }
    runs.removeLast();
    // The files were named, not walked, and read by one run in path order.
    QCOMPARE(runs.size(), 1);
    QVERIFY2(runs.first().contains("--sort") && runs.first().contains("--no-mmap"), runs.first().join(' ').constData());
}

#include "tst_grep.moc"

void TestGrep::skippedFoldersFollowTreeChanges_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("skipped folder made in a searched folder") << "make" << QStringList{"lib/node_modules/", "src/build/"};
    QTest::newRow("skipped folder removed") << "remove" << QStringList{};
    QTest::newRow("folder renamed to a skipped name") << "toskipped" << QStringList{"dist/", "src/build/"};
    QTest::newRow("skipped folder renamed to a searched name") << "tokept" << QStringList{};
    QTest::newRow("skipped folder made in a new folder") << "deep" << QStringList{"fresh/deep/target/", "src/build/"};
}

// The skipped folders an answer names, kept between queries while the
// watches vouch for the tree, are those of the tree as it is after a change.
void TestGrep::skippedFoldersFollowTreeChanges()
{
    if (!watched())
        QSKIP("runs in the children whose watches vouch for the tree");
    QFETCH(QString, change);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const auto write = [&](const QString &rel) {
        return SearchFixture::writeFile(root + QLatin1Char('/') + rel, "int skipfollow();\n");
    };
    QVERIFY(write(QStringLiteral("src/a.cpp")));
    QVERIFY(write(QStringLiteral("src/build/b.cpp")));
    QVERIFY(write(QStringLiteral("lib/c.cpp")));
    IndexTest::Rig rig;
    QVERIFY(openIndexed(rig, root));
    const auto skipped = [&] {
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("skipfollow");
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&rig.workspace).grep(grep, {});
        return outcome.ok ? outcome.skipped_folders : QStringList{QStringLiteral("failed")};
    };
    // Twice: the second answer may come from what the first one found.
    QCOMPARE(skipped(), QStringList{QStringLiteral("src/build/")});
    QCOMPARE(skipped(), QStringList{QStringLiteral("src/build/")});
    QDir top(root);
    if (change == QLatin1String("make"))
        QVERIFY(top.mkpath(QStringLiteral("lib/node_modules")));
    else if (change == QLatin1String("remove"))
        QVERIFY(QDir(root + QStringLiteral("/src/build")).removeRecursively());
    else if (change == QLatin1String("toskipped"))
        QVERIFY(top.rename(QStringLiteral("lib"), QStringLiteral("dist")));
    else if (change == QLatin1String("tokept"))
        QVERIFY(top.rename(QStringLiteral("src/build"), QStringLiteral("src/built")));
    else if (change == QLatin1String("deep"))
        QVERIFY(top.mkpath(QStringLiteral("fresh/deep/target")));
    QCOMPARE(skipped(), expected);
    QCOMPARE(skipped(), expected);
}

void TestGrep::searchFollowsPermissionsAndMounts_data()
{
    QTest::addColumn<QString>("change");
    // The folder changed, below the root.
    QTest::addColumn<QString>("place");
    // Its permissions before the index is built, and then in turn.
    QTest::addColumn<QList<int>>("permissions");
    const int open = int(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const int names = int(QFile::ReadOwner);
    QTest::newRow("folder holding a skipped folder made unreadable, then readable again")
        << "chmod" << "lib/deep" << QList<int>{open, 0, open};
    QTest::newRow("unreadable folder holding a skipped folder made readable")
        << "chmod" << "lib/deep" << QList<int>{0, open};
    // Its names still read, its folders no longer entered.
    QTest::newRow("folder above a skipped folder's folder made untraversable, then traversable again")
        << "chmod" << "lib" << QList<int>{open, names, open};
    QTest::newRow("untraversable folder above a skipped folder's folder made traversable")
        << "chmod" << "lib" << QList<int>{names, open};
    QTest::newRow("file made unreadable, then readable again") << "chmod" << "lib/c.cpp" << QList<int>{open, 0, open};
    QTest::newRow("root made untraversable, then traversable again") << "chmod" << "" << QList<int>{open, names, open};
    // Past the changes one batch ties to their folders.
    QTest::newRow("folder and its forty folders made unreadable at once, then readable again")
        << "chmodtree" << "lib/deep" << QList<int>{open, 0, open};
    QTest::newRow("file system mounted over a watched folder, then unmounted") << "mount" << "lib/deep" << QList<int>{};
    QTest::newRow("file system mounted over the root, then unmounted") << "mount" << "" << QList<int>{};
    QTest::newRow("file system mounted outside the root, then unmounted") << "mount" << "@outside" << QList<int>{};
    // The mount table spells a blank, a tab and a backslash as octal escapes.
    QTest::newRow("file system mounted over a watched folder, root named with a blank, a tab and a backslash")
        << "mount" << "lib/deep" << QList<int>{};
    QTest::newRow("folder outside the root bound over a watched folder, then unmounted")
        << "bind" << "lib/deep" << QList<int>{};
    // Unmounted and another bound at once, while the engine reads no event:
    // the new mount may take the old one's number.
    QTest::newRow("folder bound over a watched folder swapped for another at once")
        << "rebind" << "lib/deep" << QList<int>{};
}

// A folder's permissions changed, or a file system mounted over a watched
// folder, give no entry event: the searches that trust the watches still
// answer as ripgrep does, and a mount elsewhere leaves the index alone.
void TestGrep::searchFollowsPermissionsAndMounts()
{
    if (!watched())
        QSKIP("runs in the children whose watches vouch for the tree");
    QFETCH(QString, change);
    QFETCH(QString, place);
    QFETCH(QList<int>, permissions);
    const QString rg = qEnvironmentVariable("VORLEX_TEST_RG_ORACLE");
    QVERIFY(!rg.isEmpty());
    const QStringList systemBins{QStringLiteral("/usr/bin"), QStringLiteral("/bin"), QStringLiteral("/usr/sbin"),
                                 QStringLiteral("/sbin")};
    const auto runs = [&](const QString &name, const QStringList &arguments) {
        const QString program = QStandardPaths::findExecutable(name, systemBins);
        QProcess process;
        if (!program.isEmpty())
            process.start(program, arguments);
        return !program.isEmpty() && process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    };
    if (!change.startsWith(QLatin1String("chmod")) && qEnvironmentVariableIsEmpty("VORLEX_TEST_PRIVATE_MOUNTS")) {
        // Mounted in a mount namespace of a child's own: nothing is left
        // behind, and no other program sees the mounts.
        if (!runs(QStringLiteral("unshare"),
                  {QStringLiteral("-m"), QStandardPaths::findExecutable(QStringLiteral("true"), systemBins)}))
            QSKIP("this user may not make a mount namespace");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VORLEX_TEST_PRIVATE_MOUNTS"), QStringLiteral("1"));
        const ProcessRun run = runProgramWithEnvironment(
            QStandardPaths::findExecutable(QStringLiteral("unshare"), systemBins),
            {QStringLiteral("-m"), QCoreApplication::applicationFilePath(), QStringLiteral("tst_grep"),
             QStringLiteral("searchFollowsPermissionsAndMounts:") + QString::fromUtf8(QTest::currentDataTag())},
            env, 120000);
        QVERIFY2(run.finished && run.exitCode == 0, childFailures(run).constData());
        if (run.out.contains("SKIP"))
            QSKIP(run.out.mid(run.out.indexOf("SKIP")).split('\n').value(0).constData());
        return;
    }
    QTemporaryDir dir;
    QTemporaryDir outside;
    const bool oddName = QByteArray(QTest::currentDataTag()).contains("backslash");
    if (oddName)
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("a b\\c\td")));
    const QString root = QDir(dir.path() + (oddName ? QStringLiteral("/a b\\c\td") : QString())).canonicalPath();
    QVERIFY(!root.isEmpty());
    const auto write = [&](const QString &rel) {
        return SearchFixture::writeFile(root + QLatin1Char('/') + rel, "int permfollow();\n");
    };
    QVERIFY(write(QStringLiteral("src/a.cpp")));
    QVERIFY(write(QStringLiteral("src/build/b.cpp")));
    QVERIFY(write(QStringLiteral("lib/c.cpp")));
    QVERIFY(write(QStringLiteral("lib/deep/d.cpp")));
    QVERIFY(write(QStringLiteral("lib/deep/target/t.cpp")));
    QVERIFY(SearchFixture::writeFile(outside.path() + QStringLiteral("/o.cpp"), "int permfollow();\n"));
    const QString changed = place == QLatin1String("@outside") ? QDir(outside.path()).canonicalPath()
        : place.isEmpty()                                      ? root
                                                               : root + QLatin1Char('/') + place;
    QStringList within;
    if (change == QLatin1String("chmodtree")) {
        for (int i = 0; i < 40; ++i) {
            within.append(changed + QStringLiteral("/f%1").arg(i));
            QVERIFY(write(place + QStringLiteral("/f%1/x.cpp").arg(i)));
        }
    }
    const auto restore = qScopeGuard([&] {
        QFile::setPermissions(changed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        for (const QString &folder : std::as_const(within))
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });
    const int open = int(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const auto setPermissions = [&](int permissions) {
        // The folders within first while they may still be reached.
        if (permissions != open) {
            for (const QString &folder : std::as_const(within))
                (void)QFile::setPermissions(folder, QFile::Permissions(permissions));
        }
        if (!QFile::setPermissions(changed, QFile::Permissions(permissions)))
            return QStringLiteral("permissions not set");
        if (permissions == open) {
            for (const QString &folder : std::as_const(within))
                (void)QFile::setPermissions(folder, QFile::Permissions(permissions));
        }
        // One who reads every folder and file whatever its permissions (root).
        QFile probe(changed);
        if (permissions != open
            && (QFileInfo(changed).isFile() ? probe.open(QIODevice::ReadOnly)
                                            : !QDir(root + QStringLiteral("/lib/deep"))
                                                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                                                   .isEmpty()))
            return QStringLiteral("skip");
        return QString();
    };
    if (!permissions.isEmpty()) {
        bool keepsOut = false;
        for (const int step : permissions)
            keepsOut = keepsOut || setPermissions(step) == QLatin1String("skip");
        QVERIFY(QFile::setPermissions(changed, QFile::Permissions(open)));
        if (keepsOut)
            QSKIP("permissions do not keep this user (root) out of a folder");
        QCOMPARE(setPermissions(permissions.first()), QString());
    }
    IndexTest::Rig rig;
    if (permissions.value(0, open) == open) {
        QVERIFY(openIndexed(rig, root));
        QVERIFY(rig.engine->writeWatches(root + QStringLiteral("/lib")));
    } else {
        // A folder no watch can be set on: the watches do not vouch.
        QVERIFY(rig.open(root));
        rig.engine->rebuild();
        QVERIFY(rig.engine->ngramReady());
    }
    const auto skipped = [&] {
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("permfollow");
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&rig.workspace).grep(grep, {});
        return outcome.ok ? outcome.skipped_folders : QStringList{QStringLiteral("failed")};
    };
    const auto hits = [&] {
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("permfollow");
        QStringList paths;
        for (const WorkspaceSearchHit &hit : WorkspaceSearch(&rig.workspace).grep(grep, {}).matches)
            paths.append(hit.path);
        paths.sort();
        return paths;
    };
    // What ripgrep finds, the skipped folders aside (the search names them
    // and searches them not).
    const auto ripgrepHits = [&] {
        // From the root's parent: the root itself may be closed to entry.
        QProcess process;
        process.setWorkingDirectory(QFileInfo(root).path());
        process.setStandardInputFile(QProcess::nullDevice());
        const QString top = QFileInfo(root).fileName();
        process.start(rg, {QStringLiteral("--no-config"), QStringLiteral("-l"), QStringLiteral("-F"),
                           QStringLiteral("-g"), QStringLiteral("!build/"), QStringLiteral("-g"),
                           QStringLiteral("!target/"), QStringLiteral("--"), QStringLiteral("permfollow"), top});
        QStringList paths;
        if (!process.waitForFinished(30000))
            return QStringList{QStringLiteral("ripgrep hung")};
        for (const QString &line : QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
            paths.append(line.mid(top.size() + 1));
        paths.sort();
        return paths;
    };
    // Twice: the second answer may come from what the first one found; and
    // again with no index.
    const auto answersAsRipgrep = [&](const QStringList &wantSkipped) {
        const QStringList want = ripgrepHits();
        if (skipped() != wantSkipped || skipped() != wantSkipped || hits() != want || hits() != want)
            return QStringLiteral("with the index: %1 | %2, ripgrep: %3, expected skipped %4")
                .arg(skipped().join(u','), hits().join(u','), want.join(u','), wantSkipped.join(u','));
        rig.workspace.setRetrievalEngine(nullptr);
        const QString without = skipped() != wantSkipped || hits() != want
            ? QStringLiteral("without the index: %1 | %2").arg(skipped().join(u','), hits().join(u','))
            : QString();
        rig.workspace.setRetrievalEngine(rig.engine.get());
        return without;
    };
    const QStringList whole{QStringLiteral("lib/deep/target/"), QStringLiteral("src/build/")};
    const QStringList hidden{QStringLiteral("src/build/")};
    if (change.startsWith(QLatin1String("chmod"))) {
        for (qsizetype i = 0; i < permissions.size(); ++i) {
            if (i > 0)
                QCOMPARE(setPermissions(permissions.at(i)), QString());
            QCOMPARE(answersAsRipgrep(permissions.at(i) == open || QFileInfo(changed).isFile() ? whole
                                          : place.isEmpty()                                    ? QStringList{}
                                                                                               : hidden),
                     QString());
        }
        return;
    }
    QCOMPARE(answersAsRipgrep(whole), QString());
    const std::optional<quint64> epoch = rig.engine->trustedWatchEpoch();
    QVERIFY(epoch.has_value());
    const int reads = rig.engine->filesReadForIndex();
    QSignalSpy ready(rig.engine.get(), &RetrievalEngine::indexReady);
    QStringList mountArgs{QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("none"), changed};
    if (change != QLatin1String("mount"))
        mountArgs = {QStringLiteral("--bind"), QDir(outside.path()).canonicalPath(), changed};
    if (!runs(QStringLiteral("mount"), mountArgs))
        QSKIP("this user may not mount a file system");
    bool mounted = true;
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            (void)runs(QStringLiteral("umount"), {changed});
    });
    if (place == QLatin1String("@outside")) {
        // Read once, and nothing dropped: the watches still vouch, no change is counted, nothing is read again.
        QCOMPARE(rig.engine->trustedWatchEpoch(), epoch);
        QCOMPARE(rig.engine->foldersChangedSince(*epoch), std::optional<QSet<QString>>(QSet<QString>{}));
        QCOMPARE(answersAsRipgrep(whole), QString());
        QVERIFY(runs(QStringLiteral("umount"), {changed}));
        mounted = false;
        QCOMPARE(rig.engine->trustedWatchEpoch(), epoch);
        QCOMPARE(answersAsRipgrep(whole), QString());
        QCOMPARE(ready.count(), 0);
        QCOMPARE(rig.engine->filesReadForIndex(), reads);
        return;
    }
    const QStringList mountedSkipped = place.isEmpty() ? QStringList{} : hidden;
    QCOMPARE(answersAsRipgrep(mountedSkipped), QString());
    // Once the watches vouch again, they are those of the mounted folder.
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value() && !rig.engine->rebuildRunning(), 30000);
    if (change == QLatin1String("rebind")) {
        // Kept by the watches that vouch now.
        QCOMPARE(answersAsRipgrep(hidden), QString());
        QTemporaryDir other;
        QVERIFY(SearchFixture::writeFile(other.path() + QStringLiteral("/q.cpp"), "int permfollow();\n"));
        QVERIFY(SearchFixture::writeFile(other.path() + QStringLiteral("/target/r.cpp"), "int permfollow();\n"));
        QVERIFY(runs(QStringLiteral("umount"), {changed}));
        QVERIFY(runs(QStringLiteral("mount"), {QStringLiteral("--bind"), QDir(other.path()).canonicalPath(), changed}));
        QCOMPARE(answersAsRipgrep(whole), QString());
        QVERIFY(hits().contains(QStringLiteral("lib/deep/q.cpp")));
        QVERIFY(runs(QStringLiteral("umount"), {changed}));
        mounted = false;
        return;
    }
    QVERIFY(write(place.isEmpty() ? QStringLiteral("m.cpp") : place + QStringLiteral("/m.cpp")));
    QVERIFY(QDir(changed).mkpath(QStringLiteral("node_modules")));
    QStringList withMade = mountedSkipped;
    withMade.append(place.isEmpty() ? QStringLiteral("node_modules/") : place + QStringLiteral("/node_modules/"));
    withMade.sort();
    QCOMPARE(answersAsRipgrep(withMade), QString());
    QVERIFY(hits().contains(place.isEmpty() ? QStringLiteral("m.cpp") : place + QStringLiteral("/m.cpp")));
    QVERIFY(runs(QStringLiteral("umount"), {changed}));
    mounted = false;
    QCOMPARE(answersAsRipgrep(whole), QString());
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value() && !rig.engine->rebuildRunning(), 30000);
    QVERIFY(QDir(root + QStringLiteral("/lib/deep")).mkpath(QStringLiteral("dist")));
    QStringList withDist = whole;
    withDist.prepend(QStringLiteral("lib/deep/dist/"));
    QCOMPARE(answersAsRipgrep(withDist), QString());
}

void TestGrep::commonWordAnswersAsWithoutTheIndex_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("output");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("totals");
    QTest::addColumn<bool>("cut");
    // Where ripgrep is the engine: whether it walks the tree (1) or is named
    // the files (0); -1 when either may be.
    QTest::addColumn<int>("walks");
    // What changes in the tree once the index is built, applied before the
    // search: "rewrite", "remove", "rename" or "recreate" the first file
    // (which holds every word but the dense one), or "add" one holding them;
    // with " closed", while no engine runs, then a relaunch loads the index.
    QTest::addColumn<QString>("change");
    // Files in the tree: with as few as may be named and one more, the lists'
    // lengths alone tell how many hold a word every file held.
    QTest::addColumn<int>("files");
    const int lines = int(WorkspaceGrepOutput::Lines);
    const int files = int(WorkspaceGrepOutput::Files);
    QTest::newRow("common word past the cap, lines") << "commonword" << lines << 50 << true << true << 1 << QString() << 640;
    QTest::newRow("common word past the cap, files") << "commonword" << files << 50 << true << true << -1 << QString() << 640;
    QTest::newRow("common word within the cap, lines") << "commonword" << lines << 2000 << true << false << -1 << QString() << 640;
    QTest::newRow("rare word, lines") << "rareword" << lines << 50 << true << false << -1 << QString() << 640;
    // Few enough files for the index to name them, more hits than ripgrep's
    // unordered run reads: the run in path order must meet them in path order.
    QTest::newRow("word of half the files, hits past the unordered budget, lines cut")
        << "denseword" << lines << 50 << false << true << -1 << QString() << 640;
    QTest::newRow("word of half the files, cut at the most listed")
        << "denseword" << lines << 2000 << false << true << -1 << QString() << 640;
    QTest::newRow("word of half the files, cut after a few files")
        << "denseword" << lines << 20 << false << true << -1 << QString() << 640;
    // Counted, a search names at most 500 files here: told from the index's
    // lists before its paths are looked up.
    QTest::newRow("word in as many files as may be named, counted")
        << "underword" << lines << 2000 << true << false << 0 << QString() << 640;
    QTest::newRow("word in one file more than may be named, counted")
        << "pastword" << lines << 2000 << true << false << 1 << QString() << 640;
    QTest::newRow("word in one file more than may be named, files counted")
        << "pastword" << files << 50 << true << true << 1 << QString() << 640;
    // Changed since the build, the counts cross the most that may be named:
    // the index's lists and the changes beside them are counted together.
    QTest::newRow("word in one file more than may be named, one rewritten without it since")
        << "pastword" << lines << 2000 << true << false << 0 << "rewrite" << 640;
    QTest::newRow("word in one file more than may be named, one removed since")
        << "pastword" << lines << 2000 << true << false << 0 << "remove" << 640;
    QTest::newRow("word in one file more than may be named, one renamed since")
        << "pastword" << lines << 2000 << true << false << 1 << "rename" << 640;
    QTest::newRow("word in one file more than may be named, one removed and made again since")
        << "pastword" << lines << 2000 << true << false << 1 << "recreate" << 640;
    QTest::newRow("word in as many files as may be named, one more written since")
        << "underword" << lines << 2000 << true << false << 1 << "add" << 640;
    QTest::newRow("word in as many files as may be named, one rewritten without it since")
        << "underword" << lines << 2000 << true << false << 0 << "rewrite" << 640;
    QTest::newRow("word in one file more than may be named, one rewritten without it while closed")
        << "pastword" << lines << 2000 << true << false << 0 << "rewrite closed" << 640;
    QTest::newRow("word in one file more than may be named, one renamed while closed")
        << "pastword" << lines << 2000 << true << false << 1 << "rename closed" << 640;
    QTest::newRow("word in as many files as may be named, one more written while closed")
        << "underword" << lines << 2000 << true << false << 1 << "add closed" << 640;
    QTest::newRow("word in as many files as may be named, one removed while closed")
        << "underword" << lines << 2000 << true << false << 0 << "remove closed" << 640;
    QTest::newRow("word in every file, one more than may be named, one rewritten without it since")
        << "pastword" << lines << 2000 << true << false << 0 << "rewrite" << 501;
    QTest::newRow("word in every file, one more than may be named, one rewritten without it while closed")
        << "pastword" << lines << 2000 << true << false << 0 << "rewrite closed" << 501;
    QTest::newRow("word in every file, one more than may be named, one removed and made again since")
        << "pastword" << lines << 2000 << true << false << 1 << "recreate" << 501;
}

// A word most files hold, or half of them: whether ripgrep walks the tree
// or is named the files, the answer is the one given without the index, cap
// and all.
void TestGrep::commonWordAnswersAsWithoutTheIndex()
{
    if (!watched())
        QSKIP("runs in the children whose watches vouch for the tree");
    QFETCH(QString, word);
    QFETCH(int, output);
    QFETCH(int, limit);
    QFETCH(bool, totals);
    QFETCH(bool, cut);
    QFETCH(int, walks);
    QFETCH(QString, change);
    QFETCH(int, files);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    // More files than the least count the index gives way at.
    for (int i = 0; i < files; ++i) {
        QByteArray text = "int commonword" + QByteArray::number(i) + "();\n"
            + (i % 97 == 0 ? "int rareword();\n" : "") + "// CommonWord again\n"
            + (i < 500 ? "int underword();\n" : "") + (i < 501 ? "int pastword();\n" : "");
        for (int k = 0; i % 2 == 0 && k < 8; ++k)
            text += "int denseword_" + QByteArray::number(i) + '_' + QByteArray::number(k) + ";\n";
        QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/m%1/f%2.cpp").arg(i % 9).arg(i, 3, 10, QLatin1Char('0')),
                                         text));
    }
    IndexTest::Rig rig;
    QVERIFY(openIndexed(rig, root));
    const auto read = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // Waits until the index names the files that hold the word now.
    const auto applied = [&] {
        QSet<QString> holding;
        for (QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QString path = it.next();
            if (read(path).contains(word.toUtf8()))
                holding.insert(path.mid(root.size() + 1));
        }
        return QTest::qWaitFor([&] { return rig.engine->grepCandidates(word, false) == holding; }, 20000)
            && QTest::qWaitFor([&] { return rig.engine->trustedWatchEpoch().has_value(); }, 20000);
    };
    const QString first = root + QStringLiteral("/m0/f000.cpp");
    const QByteArray firstText = read(first);
    const bool closed = change.endsWith(QLatin1String(" closed"));
    if (closed) {
        change.chop(7);
        // What the relaunch loads.
        bool stored = false;
        for (QDirIterator it(root + QStringLiteral("/.vorlex/index"), {QStringLiteral("index.bin")}, QDir::Files,
                             QDirIterator::Subdirectories);
             it.hasNext() && !stored;)
            stored = !it.next().isEmpty();
        QVERIFY(stored);
        rig.workspace.setRetrievalEngine(nullptr);
        rig.engine.reset();
    }
    if (change == QLatin1String("rewrite")) {
        QVERIFY(SearchFixture::writeFile(first, "int commonword0();\n"));
    } else if (change == QLatin1String("remove") || change == QLatin1String("recreate")) {
        QVERIFY(QFile::remove(first));
    } else if (change == QLatin1String("rename")) {
        QVERIFY(QFile::rename(first, root + QStringLiteral("/m0/g000.cpp")));
    } else if (change == QLatin1String("add")) {
        QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/m0/added.cpp"), firstText));
    }
    if (closed) {
        rig.restart();
        rig.engine->rebuild();
        QVERIFY(rig.engine->ngramReady());
    }
    if (!change.isEmpty())
        QVERIFY(applied());
    if (change == QLatin1String("recreate")) {
        QVERIFY(SearchFixture::writeFile(first, firstText));
        QVERIFY(applied());
    }
    const auto search = [&] {
        WorkspaceGrepQuery grep;
        grep.query = word;
        grep.output = WorkspaceGrepOutput(output);
        grep.max_results = limit;
        grep.totals = totals;
        return answerEntries(WorkspaceSearch(&rig.workspace).grep(grep, {}));
    };
    const RipgrepRunLog log;
    const QStringList indexed = search();
    if (mode() == QLatin1String("ripgrep-index") && walks >= 0)
        QCOMPARE(log.walked(root), walks == 1);
    rig.workspace.setRetrievalEngine(nullptr);
    const QStringList plain = search();
    rig.workspace.setRetrievalEngine(rig.engine.get());
    QCOMPARE(indexed, plain);
    // Again: the second answer may come from the walk the first one kept.
    QCOMPARE(search(), plain);
    // The listed entries are ripgrep's first ones walking in path order.
    if (const QString rg = findRipgrepBinary(); !rg.isEmpty()) {
        const bool listFiles = WorkspaceGrepOutput(output) == WorkspaceGrepOutput::Files;
        const ProcessRun run = runProgram(rg, {QStringLiteral("--no-config"), QStringLiteral("--sort"),
                                               QStringLiteral("path"), QStringLiteral("-i"), QStringLiteral("-F"),
                                               listFiles ? QStringLiteral("-l") : QStringLiteral("-n"),
                                               QStringLiteral("--no-heading"), QStringLiteral("-e"), word, root});
        QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
        QStringList want;
        for (const QByteArray &line : run.out.split('\n')) {
            if (line.isEmpty() || want.size() == limit)
                continue;
            const QString entry = QString::fromUtf8(line).mid(root.size() + 1);
            want.append(listFiles ? entry + QStringLiteral(":0:") : entry);
        }
        QCOMPARE(plain.first(plain.size() - 1), want);
    }
    // What the rows hold: hits, and a cut list where the cap is below them.
    QVERIFY(plain.size() > 1);
    QCOMPARE(plain.constLast().contains(QStringLiteral("truncated 1")), cut);
}

void TestGrep::namedFilesAnswerAsRipgrepWalks_data()
{
    // Files below a scratch folder whose "app" is the primary root; each
    // holds two hits naming it. `bulk` holds enough hits to end ripgrep's
    // unordered run, so the run in path order meets the files as named.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("bulk");
    QTest::addColumn<QStringList>("extras");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("include");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("regex");
    QTest::addColumn<bool>("caseSensitive");
    QTest::addColumn<int>("output");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("offset");
    QTest::addColumn<bool>("totals");
    // A file rewritten with more hits once the index is built.
    QTest::addColumn<QString>("changed");
    // What ripgrep does from its second run on: "fail" (an error and no
    // output), "cut" (killed below a shell after part of its output), or a
    // named file to remove first.
    QTest::addColumn<QString>("later");
    const int lines = int(WorkspaceGrepOutput::Lines);
    const int files = int(WorkspaceGrepOutput::Files);
    const int counts = int(WorkspaceGrepOutput::Counts);
    const QStringList names{"app/a/x.txt",   "app/a.txt",     "app/a-b/x.txt",   "app/a_b/x.txt", "app/a.b/x.txt",
                            "app/A/x.txt",   "app/B.txt",     "app/b.txt",       "app/f2.txt",    "app/f10.txt",
                            "app/\u00e9.txt", "app/e.txt",    "app/z\u00e9/x.txt", "app/tail .txt", "app/ lead.txt",
                            "app/~t.txt",    "app/\U0001F600.txt", "app/\uFF21.txt"};
    const QString bulk = QStringLiteral("app/\U0001F600\U0001F600/bulk.txt");
    const QString hit = QStringLiteral("hitword");
    QTest::newRow("names ordered apart by bytes, lines cut past the budget")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 50 << 0
        << false << QString() << QString();
    QTest::newRow("names ordered apart by bytes, offset into the bulk")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 40 << 30
        << false << QString() << QString();
    QTest::newRow("names ordered apart by bytes, lines with totals")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 50 << 5
        << true << QString() << QString();
    QTest::newRow("names ordered apart by bytes, files") << names << bulk << QStringList{} << QString() << QString()
                                                         << hit << false << false << files << 12 << 3 << true
                                                         << QString() << QString();
    QTest::newRow("names ordered apart by bytes, counts without totals")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << counts << 12 << 0
        << false << QString() << QString();
    QTest::newRow("case-sensitive regex, cut") << names << bulk << QStringList{} << QString() << QString()
                                               << "hit[w]ord" << true << true << lines << 10 << 2 << false
                                               << QString() << QString();
    QTest::newRow("include glob, cut") << names << bulk << QStringList{} << QString() << "*.txt" << hit << false
                                       << false << lines << 30 << 0 << false << QString() << QString();
    QTest::newRow("subfolder searched, cut")
        << QStringList{"app/s/a/x.txt", "app/s/a.txt", "app/s/a-b/x.txt", "app/s/A.txt", "app/t/x.txt"}
        << "app/s/\u00e9/bulk.txt" << QStringList{} << "s" << QString() << hit << false << false << lines << 9 << 0
        << false << QString() << QString();
    QTest::newRow("roots one a prefix of the other's path, cut")
        << QStringList{"app/b.txt", "app2/a.txt", "app-x/a.txt", "app/sub/z.txt"} << "app-x/z/bulk.txt"
        << QStringList{"app2", "app-x"} << QString() << QString() << hit << false << false << lines << 12 << 0
        << false << QString() << QString();
    QTest::newRow("roots one a prefix of the other's path, files")
        << QStringList{"app/b.txt", "app2/a.txt", "app-x/a.txt", "app/sub/z.txt"} << "app-x/z/bulk.txt"
        << QStringList{"app2", "app-x"} << QString() << QString() << hit << false << false << files << 20 << 0
        << true << QString() << QString();
    QTest::newRow("roots one a prefix of the other's path, counts")
        << QStringList{"app/b.txt", "app2/a.txt", "app-x/a.txt", "app/sub/z.txt"} << "app-x/z/bulk.txt"
        << QStringList{"app2", "app-x"} << QString() << QString() << hit << false << false << counts << 20 << 1
        << false << QString() << QString();
    QTest::newRow("roots one a prefix of the other's path, lines with totals")
        << QStringList{"app/b.txt", "app2/a.txt", "app-x/a.txt", "app/sub/z.txt"} << "app-x/z/bulk.txt"
        << QStringList{"app2", "app-x"} << QString() << QString() << hit << false << false << lines << 12 << 3
        << true << QString() << QString();
    QTest::newRow("primary root holding a folder named @extra, files")
        << QStringList{"app/@extra/x.txt", "app/-x.txt", "app/.x/x.txt", "app/Z.txt", "app2/a.txt"}
        << "app2/z/bulk.txt" << QStringList{"app2"} << QString() << QString() << hit << false << false << files
        << 20 << 0 << true << QString() << QString();
    QTest::newRow("file changed after the index was built, cut")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 50 << 0
        << false << "app/a.b/x.txt" << QString();
    QTest::newRow("cut at the most listed")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 2000 << 0
        << false << QString() << QString();
    QTest::newRow("cut at the most listed, offset one past")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 2000 << 1
        << false << QString() << QString();
    // 18 files of two hits and the bulk's 2600: 2636 hits.
    QTest::newRow("the most listed ending at the last hit")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 2000 << 636
        << false << QString() << QString();
    QTest::newRow("the most listed ending one hit before the last")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 2000 << 635
        << false << QString() << QString();
    QTest::newRow("the most listed ending one hit before the last, totals")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 2000 << 635
        << true << QString() << QString();
    // Named files are read a part at a time, the first part of four files
    // (eight hits here) for a few hits wanted, the next ones sized from the
    // hits per file read so far.
    QTest::newRow("one past the limit the first part's last hit")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 7 << 0
        << false << QString() << QString();
    QTest::newRow("the limit ending at the first part's last hit")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 8 << 0
        << false << QString() << QString();
    QTest::newRow("limit 1, the first hit") << names << bulk << QStringList{} << QString() << QString() << hit
                                            << false << false << lines << 1 << 0 << false << QString() << QString();
    QTest::newRow("limit 1, offset at the first part's end")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 1 << 8
        << false << QString() << QString();
    QTest::newRow("cut inside the second part") << names << bulk << QStringList{} << QString() << QString() << hit
                                                << false << false << lines << 10 << 2 << false << QString()
        << QString();
    QTest::newRow("offset past the first part") << names << bulk << QStringList{} << QString() << QString() << hit
                                                << false << false << lines << 5 << 10 << false << QString()
        << QString();
    QTest::newRow("limit reached only in the last part")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 40 << 0
        << false << QString() << QString();
    QTest::newRow("limit reached only in the last part, rewritten file in the first")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 40 << 0
        << false << "app/A/x.txt" << QString();
    QTest::newRow("every part read, list not cut") << names << bulk << QStringList{} << QString() << QString() << hit
                                                   << false << false << lines << 50 << 2600 << false << QString()
        << QString();
    QTest::newRow("parts across several roots, cut in the second root")
        << QStringList{"app/b.txt", "app/c.txt", "app/d.txt", "app/e.txt", "app/f.txt", "app2/a.txt",
                       "app2/b.txt", "app-x/a.txt"}
        << "app-x/z/bulk.txt" << QStringList{"app2", "app-x"} << QString() << QString() << hit << false << false
        << lines << 12 << 0 << false << QString() << QString();
    // A root inside the primary one: ripgrep walks its files twice, in the
    // primary root's walk and then in its own.
    const QStringList nested{"app/a.txt", "app/sub/x.txt", "app/sub/y.txt", "app/z.txt"};
    QTest::newRow("extra root inside the primary, lines cut")
        << nested << "app/zz/bulk.txt" << QStringList{"app/sub"} << QString() << QString() << hit << false << false
        << lines << 12 << 0 << false << QString() << QString();
    QTest::newRow("extra root inside the primary, lines reaching its own walk")
        << nested << "app/zz/bulk.txt" << QStringList{"app/sub"} << QString() << QString() << hit << false << false
        << lines << 10 << 2600 << false << QString() << QString();
    QTest::newRow("extra root inside the primary, lines with totals reaching its own walk")
        << nested << "app/zz/bulk.txt" << QStringList{"app/sub"} << QString() << QString() << hit << false << false
        << lines << 10 << 2600 << true << QString() << QString();
    QTest::newRow("extra root inside the primary, files")
        << nested << "app/zz/bulk.txt" << QStringList{"app/sub"} << QString() << QString() << hit << false << false
        << files << 20 << 0 << true << QString() << QString();
    QTest::newRow("extra root inside the primary, counts")
        << nested << "app/zz/bulk.txt" << QStringList{"app/sub"} << QString() << QString() << hit << false << false
        << counts << 20 << 1 << false << QString() << QString();
    for (const QString &glob : {QStringLiteral("sub/*.txt"), QStringLiteral("x.txt"), QStringLiteral("**/sub/**"),
                                QStringLiteral("app/sub/*.txt")}) {
        QTest::addRow("extra root inside the primary, include %s, lines", qPrintable(glob))
            << nested << "app/zz/bulk.txt" << QStringList{"app/sub"} << QString() << glob << hit << false << false
            << lines << 12 << 0 << false << QString() << QString();
        QTest::addRow("extra root inside the primary, include %s, counts", qPrintable(glob))
            << nested << "app/zz/bulk.txt" << QStringList{"app/sub"} << QString() << glob << hit << false << false
            << counts << 20 << 0 << false << QString() << QString();
    }
    const QStringList twoDeep{"app/a.txt", "app/sub/x.txt", "app/sub/deep/y.txt", "app/sub/z.txt", "app/z.txt"};
    QTest::newRow("roots two deep, subfolder searched, lines")
        << twoDeep << "app/zz/bulk.txt" << QStringList{"app/sub", "app/sub/deep"} << "sub" << QString() << hit
        << false << false << lines << 12 << 0 << false << QString() << QString();
    QTest::newRow("roots two deep, files past the first listing")
        << twoDeep << "app/zz/bulk.txt" << QStringList{"app/sub/deep", "app/sub"} << QString() << QString() << hit
        << false << false << files << 3 << 5 << true << QString() << QString();
    QTest::newRow("roots two deep, lines with totals into the last listing")
        << twoDeep << "app/zz/bulk.txt" << QStringList{"app/sub/deep", "app/sub"} << QString() << QString() << hit
        << false << false << lines << 5 << 2609 << true << QString() << QString();
    QTest::newRow("roots two deep, lines into the last listing")
        << twoDeep << "app/zz/bulk.txt" << QStringList{"app/sub/deep", "app/sub"} << QString() << QString() << hit
        << false << false << lines << 5 << 2609 << false << QString() << QString();
    QTest::newRow("parts of names beginning with a dash, cut")
        << QStringList{"app/-a.txt", "app/--b.txt", "app/-c/x.txt", "app/-d.txt", "app/-e.txt", "app/-f.txt"}
        << "app/-z/bulk.txt" << QStringList{} << QString() << QString() << hit << false << false << lines << 11
        << 0 << false << QString() << QString();
    QTest::newRow("a part whose ripgrep fails after the first")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 40 << 0
        << false << QString() << "fail";
    QTest::newRow("a part whose ripgrep is cut short with a shell's status after the first")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 40 << 0
        << false << QString() << "cut";
    QTest::newRow("a file of the second part removed after the first part")
        << names << bulk << QStringList{} << QString() << QString() << hit << false << false << lines << 40 << 0
        << false << QString() << "app/e.txt";
    QTest::newRow("offset past every hit") << names << bulk << QStringList{} << QString() << QString() << hit
                                           << false << false << lines << 50 << 5000 << false << QString() << QString();
    QTest::newRow("case-sensitive, counts") << names << bulk << QStringList{} << QString() << QString() << "HITWORD"
                                            << false << true << counts << 30 << 0 << true << QString() << QString();
}

// Whether the files go to ripgrep named by the index or walked, or the
// built-in scan reads them, a search answers what ripgrep walking in path
// order lists, cut at the same place.
void TestGrep::namedFilesAnswerAsRipgrepWalks()
{
    if (!watched())
        QSKIP("runs in the children whose watches vouch for the tree");
    QFETCH(QStringList, files);
    QFETCH(QString, bulk);
    QFETCH(QStringList, extras);
    QFETCH(QString, path);
    QFETCH(QString, include);
    QFETCH(QString, query);
    QFETCH(bool, regex);
    QFETCH(bool, caseSensitive);
    QFETCH(int, output);
    QFETCH(int, limit);
    QFETCH(int, offset);
    QFETCH(bool, totals);
    QFETCH(QString, changed);
    QFETCH(QString, later);
    const bool listLines = WorkspaceGrepOutput(output) == WorkspaceGrepOutput::Lines;
    const bool listFiles = WorkspaceGrepOutput(output) == WorkspaceGrepOutput::Files;
    QTemporaryDir dir;
    const QString top = QDir(dir.path()).canonicalPath();
    const auto hitsOf = [](const QString &name) {
        return "hitword " + name.toUtf8() + " one\nplain\nHITWORD " + name.toUtf8() + " two\n";
    };
    for (const QString &file : std::as_const(files))
        QVERIFY(SearchFixture::writeFile(top + QLatin1Char('/') + file, hitsOf(file)));
    QByteArray many;
    for (int k = 0; k < 2600; ++k)
        many += "hitword bulk " + QByteArray::number(k) + '\n';
    QVERIFY(SearchFixture::writeFile(top + QLatin1Char('/') + bulk, many));
    // Files without the word, for the index to rule out.
    for (int k = 0; k < 40; ++k)
        QVERIFY(SearchFixture::writeFile(top + QStringLiteral("/app/zfill/f%1.txt").arg(k), "nothing here\n"));
    IndexTest::Rig rig;
    QVERIFY(rig.open(top + QStringLiteral("/app")));
    for (const QString &extra : std::as_const(extras))
        QVERIFY(rig.workspace.addExtraFolder(top + QLatin1Char('/') + extra));
    rig.engine->rebuild();
    QVERIFY(rig.engine->ngramReady());
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value(), 20000);
    if (!changed.isEmpty())
        QVERIFY(SearchFixture::writeFile(top + QLatin1Char('/') + changed, hitsOf(changed).repeated(3)));
    const auto search = [&] {
        WorkspaceGrepQuery grep;
        grep.query = query;
        grep.path = path;
        grep.include_glob = include;
        grep.regex = regex;
        grep.case_sensitive = caseSensitive;
        grep.output = WorkspaceGrepOutput(output);
        grep.max_results = limit;
        grep.offset = offset;
        grep.totals = totals;
        return answerEntries(WorkspaceSearch(&rig.workspace).grep(grep, {}), listLines);
    };
    if (!later.isEmpty()) {
        qputenv("VORLEX_TEST_RG_MARK", QFile::encodeName(top + QStringLiteral("/ripgrep-ran")));
        const bool failing = later == QLatin1String("fail") || later == QLatin1String("cut");
        qputenv("VORLEX_TEST_RG_THEN", failing ? later.toUtf8() : QFile::encodeName(top + QLatin1Char('/') + later));
    }
    const auto unsetLater = qScopeGuard([] {
        qunsetenv("VORLEX_TEST_RG_MARK");
        qunsetenv("VORLEX_TEST_RG_THEN");
    });
    const QStringList indexed = search();
    QCOMPARE(search(), indexed);
    rig.workspace.setRetrievalEngine(nullptr);
    const QStringList plain = search();
    rig.workspace.setRetrievalEngine(rig.engine.get());
    QCOMPARE(indexed, plain);
    // Every ripgrep failing, the built-in scan answered in its walk's order,
    // a whole page of the hits, cut.
    if (later == QLatin1String("fail") || later == QLatin1String("cut")) {
        QVERIFY2(plain.constLast().contains(QStringLiteral("truncated 1 count %1 ").arg(limit)),
                 qPrintable(plain.constLast()));
        return;
    }
    const QString rg = qEnvironmentVariable("VORLEX_TEST_RG_ORACLE");
    // Listing lines as it reads them, the built-in scan keeps its walk's
    // order: a folder's files before its folders' (limitCutsTheWholeListInWalkOrder).
    if (rg.isEmpty() || (!ripgrepMode() && listLines && !totals))
        return;
    const QString primary = rig.workspace.root();
    const QStringList roots =
        path.isEmpty() ? rig.workspace.allRoots() : QStringList{primary + QLatin1Char('/') + path};
    QStringList args{QStringLiteral("--no-config"), QStringLiteral("--sort"), QStringLiteral("path"),
                     QStringLiteral("--no-heading"), QStringLiteral("--with-filename")};
    args << (listLines ? QStringLiteral("-n") : listFiles ? QStringLiteral("-l") : QStringLiteral("-c"));
    if (!caseSensitive)
        args << QStringLiteral("-i");
    if (!regex)
        args << QStringLiteral("-F");
    if (!include.isEmpty())
        args << QStringLiteral("-g") << include;
    args << QStringLiteral("-e") << query << roots;
    // In the primary root, as the search runs it: a glob holding a slash is
    // matched below the folder ripgrep runs in.
    const QString wasCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(primary));
    const ProcessRun run = runProgram(rg, args);
    QVERIFY(QDir::setCurrent(wasCurrent));
    QVERIFY2(run.finished && run.exitCode <= 1, run.err.constData());
    QStringList all;
    for (const QByteArray &line : run.out.split('\n')) {
        if (line.isEmpty())
            continue;
        QString entry = QString::fromUtf8(line);
        const qsizetype cut = listFiles ? entry.size() : entry.indexOf(QLatin1Char(':'));
        const QString shown = PathGuard::relativeUnderRoots(entry.left(cut), primary, rig.workspace.allRoots());
        all.append(shown
                   + (listFiles   ? QStringLiteral(":0:")
                          : listLines ? entry.mid(cut)
                                      : entry.mid(cut) + QLatin1Char(':')));
    }
    const QStringList want = all.mid(offset, limit);
    QCOMPARE(plain.first(plain.size() - 1), want);
    QCOMPARE(plain.constLast().contains(QStringLiteral("truncated 1")), all.size() > offset + limit);
}

void TestGrep::namedFileWithNulPastItsHead_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("offset");
    QTest::addColumn<bool>("totals");
    QTest::addColumn<WorkspaceGrepOutput>("output");
    // The far file's filler some megabytes long.
    QTest::addColumn<bool>("large");
    const auto lines = WorkspaceGrepOutput::Lines;
    QTest::newRow("lines, cut after the binary files") << 9 << 0 << false << lines << false;
    QTest::newRow("lines, every hit") << 200 << 0 << false << lines << false;
    QTest::newRow("lines, offset into the files after them") << 3 << 5 << false << lines << false;
    QTest::newRow("lines with totals, the binary files listed") << 200 << 0 << true << lines << false;
    QTest::newRow("lines with totals, cut before the binary files") << 2 << 0 << true << lines << false;
    QTest::newRow("files, every one") << 200 << 0 << false << WorkspaceGrepOutput::Files << false;
    QTest::newRow("files, cut after the binary files") << 3 << 1 << false << WorkspaceGrepOutput::Files << false;
    QTest::newRow("counts, every file") << 200 << 0 << false << WorkspaceGrepOutput::Counts << false;
    QTest::newRow("files, a large one among them") << 200 << 0 << false << WorkspaceGrepOutput::Files << true;
    QTest::newRow("counts, a large one among them") << 200 << 0 << false << WorkspaceGrepOutput::Counts << true;
}

// A file whose head is text but which holds a NUL further on: ripgrep's walk
// stops reading it at the part holding the NUL, and a search named the files
// the index leaves answers as that walk does.
void TestGrep::namedFileWithNulPastItsHead()
{
    if (!watched())
        QSKIP("runs in the children whose watches vouch for the tree");
    QFETCH(int, limit);
    QFETCH(int, offset);
    QFETCH(bool, totals);
    QFETCH(WorkspaceGrepOutput, output);
    QFETCH(bool, large);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    for (int i = 0; i < 12; ++i)
        QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/f%1.txt").arg(i, 2, 10, QLatin1Char('0')),
                                         "nulword one\nplain\nnulword two\n"));
    // The NUL within ripgrep's first read, and well past it.
    QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/f01b.txt"),
                                     "nulword near\n" + QByteArray(9000, 'x') + QByteArray("\n\0\nnulword after\n", 17)));
    QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/f03b.txt"),
                                     "nulword far\n" + QByteArray("filler\n").repeated(30000)
                                         + QByteArray("\0\nnulword after\n", 16)));
    // Matching only past the NUL, near and far.
    QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/f05b.txt"),
                                     "plain\n" + QByteArray(9000, 'x') + QByteArray("\n\0\nnulword after\n", 17)));
    QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/f07b.txt"),
                                     "plain\n" + QByteArray("filler\n").repeated(large ? 900000 : 30000)
                                         + QByteArray("\0\nnulword after\n", 16)));
    for (int k = 0; k < 40; ++k)
        QVERIFY(SearchFixture::writeFile(root + QStringLiteral("/zfill/f%1.txt").arg(k), "nothing here\n"));
    IndexTest::Rig rig;
    QVERIFY(openIndexed(rig, root));
    const auto search = [&] {
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("nulword");
        grep.max_results = limit;
        grep.offset = offset;
        grep.totals = totals;
        grep.output = output;
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&rig.workspace).grep(grep, {});
        QStringList got;
        for (const WorkspaceSearchHit &hit : outcome.matches) {
            if (output == WorkspaceGrepOutput::Files)
                got.append(hit.path);
            else if (output == WorkspaceGrepOutput::Counts)
                got.append(hit.path + QLatin1Char(':') + QString::number(hit.count));
            else
                got.append(hit.path + QLatin1Char(':') + QString::number(hit.line) + QLatin1Char(':') + hit.snippet);
        }
        got.append(answerSummary(outcome));
        return got;
    };
    const QStringList indexed = search();
    QCOMPARE(search(), indexed);
    rig.workspace.setRetrievalEngine(nullptr);
    const QStringList plain = search();
    rig.workspace.setRetrievalEngine(rig.engine.get());
    QCOMPARE(indexed, plain);
    // ripgrep's count of a file it stopped reading at a NUL is none at all:
    // with totals, its listing is held only against the search without the index.
    const QString rg = qEnvironmentVariable("VORLEX_TEST_RG_ORACLE");
    if (rg.isEmpty() || !ripgrepMode() || totals)
        return;
    const QString outputFlag = output == WorkspaceGrepOutput::Files ? QStringLiteral("-l")
        : output == WorkspaceGrepOutput::Counts                    ? QStringLiteral("-c")
                                                                   : QStringLiteral("-n");
    const ProcessRun run = runProgram(
        rg, {QStringLiteral("--no-config"), QStringLiteral("--sort"), QStringLiteral("path"),
             QStringLiteral("--no-heading"), QStringLiteral("--with-filename"), outputFlag,
             QStringLiteral("-i"), QStringLiteral("-F"), QStringLiteral("-e"), QStringLiteral("nulword"), root});
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    QStringList all;
    for (const QByteArray &line : run.out.split('\n')) {
        // Its note that it stopped reading a file comes among the hits.
        if (line.isEmpty() || line.contains(": WARNING: stopped searching binary file"))
            continue;
        all.append(QString::fromUtf8(line).mid(root.size() + 1));
    }
    QCOMPARE(plain.first(plain.size() - 1), all.mid(offset, limit));
    QCOMPARE(plain.constLast().contains(QStringLiteral("truncated 1")), all.size() > offset + limit);
}

void TestGrep::filesOfEveryKindAnswerAsRipgrepWalks_data()
{
    // Files below a scratch folder whose "app" is the primary root, each with
    // its bytes; extra roots below it, some named through a link.
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<QByteArray>>("bodies");
    QTest::addColumn<QStringList>("extras");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("regex");
    QTest::addColumn<bool>("caseSensitive");
    QTest::addColumn<WorkspaceGrepOutput>("output");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("offset");
    QTest::addColumn<bool>("totals");
    const auto lines = WorkspaceGrepOutput::Lines;
    const auto files = WorkspaceGrepOutput::Files;
    const auto counts = WorkspaceGrepOutput::Counts;
    const QByteArray plain = "hitword one\nplain\nHITWORD two\n";
    const auto utf16 = [](bool little, int fillers = 0) {
        const QString text = QStringLiteral("\uFEFFhitword in utf-16\nplain\n") + QStringLiteral("filler\n").repeated(fillers)
            + QStringLiteral("hitword again\n");
        QByteArray bytes;
        for (const QChar c : text) {
            const char high = char(c.unicode() >> 8);
            const char low = char(c.unicode() & 0xff);
            bytes += little ? QByteArray{&low, 1} + QByteArray{&high, 1} : QByteArray{&high, 1} + QByteArray{&low, 1};
        }
        return bytes;
    };
    // A hit at the start, a NUL at `at`, a hit after it.
    const auto nulAt = [](qsizetype at, qsizetype size = -1) {
        QByteArray bytes = "hitword before\n";
        bytes += QByteArray(at - bytes.size(), 'x');
        bytes += '\0';
        if (size < 0)
            bytes += "\nhitword after\n";
        else
            bytes += QByteArray(size - bytes.size(), 'y');
        return bytes;
    };
    const QStringList some{"app/a.txt", "app/m.txt", "app/z.txt"};
    const QList<QByteArray> someBodies{plain, plain, plain};
    for (const auto &[label, body] : {std::pair{"utf-16le with a byte order mark", utf16(true)},
                                      std::pair{"utf-16be with a byte order mark", utf16(false)},
                                      std::pair{"utf-16le past the head", utf16(true, 2000)},
                                      std::pair{"NUL at 8191", nulAt(8191)}, std::pair{"NUL at 8192", nulAt(8192)},
                                      std::pair{"NUL at 8193", nulAt(8193)},
                                      std::pair{"NUL the last byte past the head", nulAt(9000, 9001)},
                                      std::pair{"NUL the last byte of the head", nulAt(8191, 8192)},
                                      std::pair{"NUL the last byte of 4 MiB", nulAt((4 << 20) - 1, 4 << 20)},
                                      std::pair{"NUL past 64 KiB", nulAt(70000)}}) {
        const QStringList names = some + QStringList{"app/k.txt"};
        const QList<QByteArray> bodies = someBodies + QList<QByteArray>{body};
        for (const auto &[kind, output, totals] : {std::tuple{"lines", lines, false}, std::tuple{"lines with totals", lines, true},
                                                   std::tuple{"files", files, false}, std::tuple{"counts", counts, false}})
            QTest::addRow("%s, %s", label, kind) << names << bodies << QStringList{} << "hitword" << false << false
                                                 << output << 200 << 0 << totals;
    }
    // Counted files past 4 MiB in all.
    QStringList bigNames = some;
    QList<QByteArray> bigBodies = someBodies;
    for (int i = 0; i < 5; ++i) {
        bigNames.append(QStringLiteral("app/big%1.txt").arg(i));
        bigBodies.append("hitword big\n" + QByteArray("filler\n").repeated(130000));
    }
    QTest::newRow("files past 4 MiB in all, no NUL, counts") << bigNames << bigBodies << QStringList{} << "hitword"
                                                            << false << false << counts << 200 << 0 << false;
    bigBodies.last() += QByteArray("\0\nhitword after\n", 16);
    QTest::newRow("files past 4 MiB in all, a NUL in the last, counts") << bigNames << bigBodies << QStringList{}
                                                                      << "hitword" << false << false << counts << 200
                                                                      << 0 << false;
    QTest::newRow("files past 4 MiB in all, a NUL in the last, files") << bigNames << bigBodies << QStringList{}
                                                                     << "hitword" << false << false << files << 200
                                                                     << 0 << false;
    QByteArray exact = "hitword exact\n";
    exact += QByteArray((4 << 20) - exact.size(), 'e');
    QTest::newRow("a file of exactly 4 MiB, counts")
        << QStringList{"app/a.txt", "app/exact.txt"} << QList<QByteArray>{plain, exact} << QStringList{} << "hitword"
        << false << false << counts << 200 << 0 << false;
    // Roots inside roots.
    const QStringList deep{"app/a.txt", "app/s/b.txt", "app/s/d/c.txt", "app/s/d/e/f.txt", "app/s/z.txt",
                           "app/z.txt"};
    const QList<QByteArray> deepBodies(deep.size(), plain);
    for (const auto &[label, extras] :
         {std::pair{"two deep, outer first", QStringList{"app/s", "app/s/d"}},
          std::pair{"two deep, inner first", QStringList{"app/s/d", "app/s"}},
          std::pair{"a link to an inner folder", QStringList{"link=app/s"}},
          std::pair{"three deep", QStringList{"app/s/d/e", "app/s", "app/s/d"}}}) {
        for (const auto &[kind, output, totals, limit, offset] :
             {std::tuple{"lines", lines, false, 200, 0}, std::tuple{"lines cut", lines, false, 5, 9},
              std::tuple{"lines with totals", lines, true, 7, 11}, std::tuple{"files", files, false, 4, 5},
              std::tuple{"counts", counts, false, 200, 0}, std::tuple{"counts offset", counts, false, 3, 6}})
            QTest::addRow("roots %s, %s", label, kind) << deep << deepBodies << extras << "hitword" << false << false
                                                      << output << limit << offset << totals;
    }
    // Blanks ending names, and a folder so named.
    const QStringList blanks{"app/a .txt", "app/a.txt", "app/a /x.txt", "app/a/x.txt", "app/ a.txt", "app/a\t.txt"};
    const QList<QByteArray> blankBodies(blanks.size(), plain);
    for (const auto &[kind, output] : {std::pair{"lines", lines}, std::pair{"files", files}, std::pair{"counts", counts}})
        QTest::addRow("blanks at the ends of names, %s", kind) << blanks << blankBodies << QStringList{"app/a "}
                                                               << "hitword" << false << false << output << 200 << 0
                                                               << false;
    QTest::newRow("regex, case-insensitive, nested roots, counts") << deep << deepBodies << QStringList{"app/s"}
                                                                   << "HIT[w]o.d" << true << false << counts << 200
                                                                   << 0 << false;
    QTest::newRow("regex, case-sensitive, nested roots, lines") << deep << deepBodies << QStringList{"app/s"}
                                                                << "HIT[W]O.D" << true << true << lines << 200 << 0
                                                                << false;
    // Words whose letters fold to others', and regexes whose matches need
    // not hold the literal text they spell.
    const QStringList words{"app/a.txt", "app/b.txt", "app/c.txt", "app/d.txt", "app/e.txt", "app/f.txt",
                            "app/g.txt", "app/h.txt", "app/i.txt"};
    const QList<QByteArray> wordBodies{"hitwrd short\n",       "hitwor cut\n",          "HITWORD loud\n",
                                       "\xce\xbb\xcf\x8c\xce\xb3\xce\xbf\xcf\x82 final\n", "\xc7\x85 title\n",
                                       "\xe1\xba\x9e sharp\n", "\xea\xad\xb0 cherokee\n", "hit\tword tab\n",
                                       "\xe2\x84\xaa" "elvin\n"};
    for (const auto &[label, query, caseSensitive] :
         {std::tuple{"an optional letter", "hitwo?rd", false}, std::tuple{"a repeat of none", "hitword{0}", false},
          std::tuple{"an escaped letter", "hit\\x77ord", false}, std::tuple{"a braced escape", "hit\\x{77}ord", false},
          std::tuple{"an inline case flag", "(?i)hitword", true}, std::tuple{"an inline flag turned off", "(?-i)HITWORD", false},
          std::tuple{"an alternation", "hitwrd|hitwor\\b", false}, std::tuple{"a class of blanks", "hit\\sword", false},
          std::tuple{"final sigma", "\u039b\u038c\u0393\u039f\u03a3", false}, std::tuple{"titlecase", "\u01c4", false},
          std::tuple{"capital sharp s", "\u00df", false}, std::tuple{"cherokee", "\u13a0", false},
          std::tuple{"kelvin", "kelvin", false}}) {
        QTest::addRow("regex, %s, lines", label) << words << wordBodies << QStringList{} << QString::fromUtf8(query)
                                                 << true << caseSensitive << lines << 200 << 0 << false;
        QTest::addRow("regex, %s, counts", label) << words << wordBodies << QStringList{} << QString::fromUtf8(query)
                                                  << true << caseSensitive << counts << 200 << 0 << false;
    }
    // No unit of its text holds a zero byte: the index would take it for
    // UTF-8 text, but ripgrep reads it as UTF-16.
    const QByteArray mountains = "\xff\xfe" + QByteArray("\x71\x5c\x4e\x4e\x71\x5c\x0a\x4e", 8).repeated(4);
    for (const auto &[kind, output] : {std::pair{"lines", lines}, std::pair{"files", files}, std::pair{"counts", counts}})
        QTest::addRow("utf-16 with no zero byte, %s", kind)
            << some + QStringList{"app/k.txt"} << someBodies + QList<QByteArray>{mountains} << QStringList{}
            << QStringLiteral("\u5c71\u4e4e\u5c71\u4e0a") << false << false << output << 200 << 0 << false;
    for (const auto &[label, query] : {std::pair{"final sigma", "\u039b\u038c\u0393\u039f\u03a3"},
                                       std::pair{"titlecase", "\u01c4"}, std::pair{"capital sharp s", "\u00df"},
                                       std::pair{"cherokee", "\u13a0"}, std::pair{"kelvin", "kelvin"}})
        QTest::addRow("literal, %s, files", label) << words << wordBodies << QStringList{} << QString::fromUtf8(query)
                                                   << false << false << files << 200 << 0 << false;
    // "later:": written plain before the index is built, then rewritten
    // with these bytes. "link:": a link to the path its bytes name.
    for (const auto &[label, body] : {std::pair{"a NUL past the head written after the index", nulAt(9000)},
                                      std::pair{"a NUL past 64 KiB written after the index", nulAt(70000)},
                                      std::pair{"a NUL in the head written after the index", nulAt(100)},
                                      std::pair{"UTF-16 written after the index", utf16(true)}}) {
        const QStringList names = some + QStringList{"later:app/k.txt"};
        const QList<QByteArray> bodies = someBodies + QList<QByteArray>{body};
        for (const auto &[kind, output, totals] : {std::tuple{"lines", lines, false}, std::tuple{"lines with totals", lines, true},
                                                   std::tuple{"files", files, false}, std::tuple{"counts", counts, false}})
            QTest::addRow("%s, %s", label, kind) << names << bodies << QStringList{} << "hitword" << false << false
                                                 << output << 200 << 0 << totals;
    }
    // Lines the search may read itself from the files the index names: what
    // ripgrep reads otherwise, files about the caps, folding letters.
    const auto sized = [](qsizetype size) {
        QByteArray bytes = "hitword first\n";
        bytes += QByteArray("filler line\n").repeated((size - bytes.size()) / 12);
        bytes += QByteArray(size - bytes.size() - 13, 'f');
        return bytes + "\nHitword end\n";
    };
    for (const auto &[label, body] :
         {std::pair{"a UTF-8 mark", QByteArray("\xef\xbb\xbfhitword after a mark\nplain\n")},
          std::pair{"a hit on a line that is not UTF-8", QByteArray("plain\nhitword \xff\xc3 bad\nhitword good\n")},
          std::pair{"a replacement character on a hit line", QByteArray("hitword \xef\xbf\xbd kept\n")},
          std::pair{"CRLF lines and a last line with no end", QByteArray("hitword crlf\r\nplain\r\n\rhitword last\r")},
          std::pair{"a line of 100 KiB", QByteArray(100000, 'x') + "hitword" + QByteArray(2000, 'y') + "\n"},
          std::pair{"a hit across 64 KiB", QByteArray("plain\n") + QByteArray(65536 - 9, 'x') + "\nHitWord across\n"},
          std::pair{"hits at 64 KiB and at the end", QByteArray(65535, '\n') + "hitword\n" + QByteArray(70000, '\n') + "hitword"},
          std::pair{"the index's size cap", sized(RetrievalEngine::kMaxFileBytes)},
          std::pair{"one byte past the index's size cap", sized(RetrievalEngine::kMaxFileBytes + 1)},
          std::pair{"8 MiB", sized(8 << 20)}, std::pair{"one byte past 8 MiB", sized((8 << 20) + 1)},
          std::pair{"a Kelvin sign and a long s", QByteArray("hitword \xe2\x84\xaa \xc5\xbf\nplain\n")}}) {
        for (const QString &query : {QStringLiteral("hitword"), QStringLiteral("HITWORD"), QStringLiteral("word")}) {
            for (const bool caseSensitive : {false, true}) {
                QTest::addRow("%s, lines, '%s'%s", label, qPrintable(query), caseSensitive ? ", case-sensitive" : "")
                    << some + QStringList{"app/k.txt"} << someBodies + QList<QByteArray>{body} << QStringList{}
                    << query << false << caseSensitive << lines << 200 << 0 << false;
            }
        }
        QTest::addRow("%s written after the index, lines", label)
            << some + QStringList{"later:app/k.txt"} << someBodies + QList<QByteArray>{body} << QStringList{}
            << "hitword" << false << false << lines << 200 << 0 << false;
    }
    // Found only through the Kelvin sign and the long s in k.txt.
    for (const char *query : {"k", "S"})
        QTest::addRow("a Kelvin sign and a long s, lines, '%s'", query)
            << some + QStringList{"app/k.txt"}
            << someBodies + QList<QByteArray>{"hitword \xe2\x84\xaa \xc5\xbf\nplain\n"} << QStringList{}
            << QString::fromLatin1(query) << false << false << lines << 200 << 0 << false;
    for (const auto &[label, query] : {std::pair{"kelvin", "kelvin"}, std::pair{"a long s", "\xc5\xbf"},
                                       std::pair{"a capital k", "K"}, std::pair{"final sigma", "\u039b\u038c\u0393\u039f\u03a3"}})
        QTest::addRow("literal, %s, lines", label) << words << wordBodies << QStringList{} << QString::fromUtf8(query)
                                                   << false << false << lines << 200 << 0 << false;
    // More named files than one part is read in process for.
    QStringList many;
    for (int i = 0; i < 80; ++i)
        many.append(QStringLiteral("app/f%1.txt").arg(i, 2, 10, QLatin1Char('0')));
    QTest::newRow("80 named files, lines, cut") << many << QList<QByteArray>(many.size(), plain) << QStringList{}
                                                << "hitword" << false << false << lines << 150 << 3 << false;
    // Bodies of k.txt read in process: line ends, long lines, bytes that
    // are not UTF-8 beside a hit, letters with partners past ASCII.
    for (const auto &[label, body] :
         {std::pair{"a hit past column 500", QByteArray(600, 'x') + "hitword far\nplain\n"},
          std::pair{"CR-only line ends", QByteArray("plain\rhitword one\rhitword two\r")},
          std::pair{"only line ends", QByteArray("\n\n\nhitword\n\n\n")},
          std::pair{"hits in the first and last byte", QByteArray("hitword\nplain\nhitword")},
          std::pair{"many hits on a line", QByteArray("hitword hitword hitwordhitword\n").repeated(3)},
          std::pair{"a lone CR before the end", QByteArray("a\rhitword\r\r\n\rhitword\r")},
          std::pair{"Latin-1 on lines without a hit", QByteArray("caf\xe9\nhitword \n\xe9t\xe9\nhitword x\n")},
          std::pair{"a cut sequence before a line end", QByteArray("\xe2\nhitword a\n\xf0\x9f\x98\nhitword b\n\xe2\x84")},
          std::pair{"an overlong form and a surrogate apart", QByteArray("\xc0\xaf\nhitword a\n\xed\xa0\x80\nhitword b\n")},
          std::pair{"an overlong form on a hit line", QByteArray("hitword \xc0\xaf\nhitword b\n")},
          std::pair{"a surrogate on a hit line", QByteArray("hitword \xed\xa0\x80\n")},
          std::pair{"a UTF-8 mark past the start", QByteArray("plain\n\xef\xbb\xbfhitword mid\nhit\xef\xbb\xbfword\n")},
          std::pair{"a UTF-8 mark starting a line that is not UTF-8",
                    QByteArray("plain\n\xef\xbb\xbfhitword \xff\nhitword\n")},
          std::pair{"dotted and dotless i", QByteArray("hitword \xc4\xb0 \xc4\xb1\nH\xc4\xb0TWORD\nh\xc4\xb1tword\n")},
          std::pair{"sharp s, sigma, Cherokee", QByteArray("hitword \xe1\xba\x9e \xc3\x9f \xcf\x82 \xcf\x83 \xea\xad\xb0\n")},
          std::pair{"letters past ASCII in the word", QByteArray("hitwor\xe1\xb8\x8d\nhi\xef\xbd\x94word\nhitword\n")},
          std::pair{"an empty file", QByteArray()}}) {
        for (const bool caseSensitive : {false, true}) {
            QTest::addRow("%s, lines, 'hitword'%s", label, caseSensitive ? ", case-sensitive" : "")
                << some + QStringList{"app/k.txt"} << someBodies + QList<QByteArray>{body} << QStringList{}
                << "hitword" << false << caseSensitive << lines << 200 << 0 << false;
        }
        QTest::addRow("%s, lines, cut", label) << some + QStringList{"app/k.txt"}
                                               << someBodies + QList<QByteArray>{body} << QStringList{} << "hitword"
                                               << false << false << lines << 2 << 1 << false;
    }
    // Literals the reader finds itself, with blanks, marks ripgrep's
    // patterns give a meaning to, and overlapping occurrences.
    const QByteArray marks = "hitword a.b a*b a\\b [x] -e\nhitword axb aab\n hitword \nhitword  two\naaaaa hitword\n";
    for (const char *query : {"a.b", "a*b", "a\\b", "[x]", "-e", " hitword ", "hitword ", "  two", "aaa", "aaaaa",
                              "ITWORD A", "d a.B"}) {
        // The last two are found only ignoring case.
        const bool loud = QByteArray(query).contains("ITWORD") || QByteArray(query).contains('B');
        for (const bool caseSensitive : {false, true}) {
            if (loud && caseSensitive)
                continue;
            QTest::addRow("marks, lines, '%s'%s", query, caseSensitive ? ", case-sensitive" : "")
                << some + QStringList{"app/k.txt"} << someBodies + QList<QByteArray>{marks} << QStringList{}
                << QString::fromLatin1(query) << false << caseSensitive << lines << 200 << 0 << false;
        }
    }
    // Parts read in process hold at most 64 files: a first part of 63, 64 and 65.
    QStringList sparse;
    for (int i = 0; i < 140; ++i)
        sparse.append(QStringLiteral("app/p%1.txt").arg(i, 3, 10, QLatin1Char('0')));
    for (const auto &[label, limit, offset] :
         {std::tuple{"a first part of 63", 1007, 0}, std::tuple{"a first part of 64", 1023, 0},
          std::tuple{"a first part of 65", 1039, 0}, std::tuple{"cut at 70", 5, 70},
          std::tuple{"cut at 63", 2, 63}, std::tuple{"cut at 64", 1, 64}, std::tuple{"cut at 128", 3, 127}}) {
        QTest::addRow("140 named files, %s, lines", label)
            << sparse << QList<QByteArray>(sparse.size(), "plain\nhitword once\n") << QStringList{} << "hitword"
            << false << false << lines << limit << offset << false;
    }
    // Many hits per file, the cap per file and the list's cut across files.
    QStringList dense;
    for (int i = 0; i < 70; ++i)
        dense.append(QStringLiteral("app/d%1.txt").arg(i, 2, 10, QLatin1Char('0')));
    for (const auto &[limit, offset] : {std::pair{10, 0}, std::pair{7, 5}, std::pair{200, 1}, std::pair{3, 297}})
        QTest::addRow("70 files of 5 hits, lines, %d from %d", limit, offset)
            << dense << QList<QByteArray>(dense.size(), QByteArray("hitword\n").repeated(5)) << QStringList{}
            << "hitword" << false << false << lines << limit << offset << false;
    // Extra roots read in process beside the primary one.
    QTest::newRow("an extra root, lines, cut") << deep << deepBodies << QStringList{"app/s/d"} << "HITWORD" << false
                                                << false << lines << 4 << 3 << false;
    // A named file swapped after the index was built: for a link out of the
    // tree, which the walk does not follow, and for a pipe, which no one writes.
    for (const auto &[label, name, body] :
         {std::tuple{"a file replaced by a link out of the tree", "relink:app/k.txt", QByteArray("../outside.txt")},
          std::tuple{"a file replaced by a link to a file in it", "relink:app/k.txt", QByteArray("a.txt")},
          std::tuple{"a file replaced by a pipe", "refifo:app/k.txt", QByteArray()}}) {
        for (const auto &[kind, output] : {std::pair{"lines", lines}, std::pair{"counts", counts}})
            QTest::addRow("%s, %s", label, kind) << some + QStringList{QString::fromLatin1(name)}
                                                 << someBodies + QList<QByteArray>{body} << QStringList{} << "hitword"
                                                 << false << false << output << 200 << 0 << false;
    }
    const QStringList linked = some + QStringList{"link:app/l.txt", "link:app/ld", "link:app/out.txt", "app/s/x.txt"};
    const QList<QByteArray> linkedBodies = someBodies + QList<QByteArray>{"a.txt", "s", "../outside.txt", plain};
    for (const auto &[kind, output] : {std::pair{"lines", lines}, std::pair{"files", files}, std::pair{"counts", counts}})
        QTest::addRow("links to a file, a folder and outside, %s", kind)
            << linked << linkedBodies << QStringList{"app/s"} << "hitword" << false << false << output << 200 << 0
            << false;
}

// Whatever the files hold and however the roots nest, a search answers as
// ripgrep walking the roots in path order, with the index ready or not.
void TestGrep::filesOfEveryKindAnswerAsRipgrepWalks()
{
    if (!watched())
        QSKIP("runs in the children whose watches vouch for the tree");
    QFETCH(QStringList, names);
    QFETCH(QList<QByteArray>, bodies);
    QFETCH(QStringList, extras);
    QFETCH(QString, query);
    QFETCH(bool, regex);
    QFETCH(bool, caseSensitive);
    QFETCH(WorkspaceGrepOutput, output);
    QFETCH(int, limit);
    QFETCH(int, offset);
    QFETCH(bool, totals);
    QTemporaryDir dir;
    const QString top = QDir(dir.path()).canonicalPath();
    const QString later = QStringLiteral("later:");
    const QString link = QStringLiteral("link:");
    // Written plain before the index is built, then replaced by a link to
    // the path its bytes name, or by a pipe.
    const QString relink = QStringLiteral("relink:");
    const QString refifo = QStringLiteral("refifo:");
    QVERIFY(SearchFixture::writeFile(top + QStringLiteral("/outside.txt"), "hitword outside\n"));
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString &name = names.at(i);
        if (name.startsWith(link))
            QVERIFY(QFile::link(QString::fromUtf8(bodies.at(i)), top + QLatin1Char('/') + name.mid(link.size())));
        else if (name.startsWith(later) || name.startsWith(relink) || name.startsWith(refifo))
            QVERIFY(SearchFixture::writeFile(top + QLatin1Char('/') + name.mid(name.indexOf(QLatin1Char(':')) + 1),
                                             "hitword plain\n"));
        else
            QVERIFY(SearchFixture::writeFile(top + QLatin1Char('/') + name, bodies.at(i)));
    }
    for (int k = 0; k < 40; ++k)
        QVERIFY(SearchFixture::writeFile(top + QStringLiteral("/app/zfill/f%1.txt").arg(k), "nothing here\n"));
    IndexTest::Rig rig;
    QVERIFY(rig.open(top + QStringLiteral("/app")));
    for (const QString &extra : std::as_const(extras)) {
        const qsizetype eq = extra.indexOf(QLatin1Char('='));
        if (eq > 0) {
            QVERIFY(QFile::link(top + QLatin1Char('/') + extra.mid(eq + 1), top + QLatin1Char('/') + extra.left(eq)));
            QVERIFY(rig.workspace.addExtraFolder(top + QLatin1Char('/') + extra.left(eq)));
        } else {
            QVERIFY(rig.workspace.addExtraFolder(top + QLatin1Char('/') + extra));
        }
    }
    rig.engine->rebuild();
    QVERIFY(rig.engine->ngramReady());
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value(), 20000);
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString &name = names.at(i);
        const QString path = top + QLatin1Char('/') + name.mid(name.indexOf(QLatin1Char(':')) + 1);
        if (name.startsWith(later))
            QVERIFY(SearchFixture::writeFile(path, bodies.at(i)));
        if (name.startsWith(relink)) {
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::link(QString::fromUtf8(bodies.at(i)), path));
        }
        if (name.startsWith(refifo)) {
            QVERIFY(QFile::remove(path));
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        }
    }
    const bool listLines = output == WorkspaceGrepOutput::Lines;
    const bool listFiles = output == WorkspaceGrepOutput::Files;
    const auto search = [&] {
        WorkspaceGrepQuery grep;
        grep.query = query;
        grep.regex = regex;
        grep.case_sensitive = caseSensitive;
        grep.output = output;
        grep.max_results = limit;
        grep.offset = offset;
        grep.totals = totals;
        return answerEntries(WorkspaceSearch(&rig.workspace).grep(grep, {}), listLines);
    };
    const QStringList indexed = search();
    rig.workspace.setRetrievalEngine(nullptr);
    const QStringList plainAnswer = search();
    rig.workspace.setRetrievalEngine(rig.engine.get());
    // Joined, so that a difference shows the entries.
    QCOMPARE(indexed.join(QLatin1Char('\n')), plainAnswer.join(QLatin1Char('\n')));
    // ripgrep's count of a file it stopped reading at a NUL is none at all:
    // with totals, such a listing is held only against the search without the index.
    const bool holdsNul = std::any_of(bodies.cbegin(), bodies.cend(), [](const QByteArray &body) {
        return !body.startsWith("\xff\xfe") && !body.startsWith("\xfe\xff") && body.contains('\0');
    });
    const QString rg = qEnvironmentVariable("VORLEX_TEST_RG_ORACLE");
    if (rg.isEmpty() || !ripgrepMode() || (totals && holdsNul))
        return;
    const QString primary = rig.workspace.root();
    QStringList args{QStringLiteral("--no-config"), QStringLiteral("--sort"), QStringLiteral("path"),
                     QStringLiteral("--no-heading"), QStringLiteral("--with-filename"), QStringLiteral("--null")};
    args << (listLines ? QStringLiteral("-n") : listFiles ? QStringLiteral("-l") : QStringLiteral("-c"));
    if (!caseSensitive)
        args << QStringLiteral("-i");
    if (!regex)
        args << QStringLiteral("-F");
    args << QStringLiteral("-e") << query << rig.workspace.allRoots();
    const ProcessRun run = runProgram(rg, args);
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    QStringList all;
    // With --null, -l ends each path with a NUL and no line end.
    for (const QByteArray &line : run.out.split(listFiles ? '\0' : '\n')) {
        if (line.isEmpty() || line.contains(": WARNING: stopped searching binary file"))
            continue;
        const qsizetype cut = listFiles ? line.size() : line.indexOf('\0');
        const QString shown = PathGuard::relativeUnderRoots(QString::fromUtf8(line.left(cut)), primary,
                                                            rig.workspace.allRoots());
        QString rest = listFiles ? QString() : QString::fromUtf8(line.mid(cut + 1));
        // A listed line leaves out the "\r" of its CRLF end.
        if (listLines && rest.endsWith(QLatin1Char('\r')))
            rest.chop(1);
        all.append(shown + (listFiles ? QStringLiteral(":0:") : listLines ? QLatin1Char(':') + rest
                                                                      : QLatin1Char(':') + rest + QLatin1Char(':')));
    }
    QCOMPARE(plainAnswer.first(plainAnswer.size() - 1).join(QLatin1Char('\n')), all.mid(offset, limit).join(QLatin1Char('\n')));
    QCOMPARE(plainAnswer.constLast().contains(QStringLiteral("truncated 1")), all.size() > offset + limit);
}

void TestGrep::ignoreRulesChangedBetweenQueries_data()
{
    // The file, its text before (none: no file) and after (none: removed).
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    const QByteArray none;
    QTest::newRow("ignore file made at the root") << ".gitignore" << none << QByteArray("src/\n");
    QTest::newRow("ignore file removed from the root") << ".gitignore" << QByteArray("src/\n") << none;
    QTest::newRow("ignore file at the root rewritten") << ".gitignore" << QByteArray("other/\n")
                                                       << QByteArray("src/\n");
    QTest::newRow("workspace ignore file made at the root") << ".vorlexignore" << none << QByteArray("src/\n");
    QTest::newRow("repository exclude file written") << ".git/info/exclude" << none << QByteArray("src/\n");
    // The excludes file git's global config names, outside the tree.
    QTest::newRow("user's excludes file written") << "~/global-excludes" << QByteArray("global.txt\n")
                                                  << QByteArray("global.txt\nsrc/\n");
}

// A search right after a change of the rules that hide files answers as the
// same search without the index: same hits, same skipped folders named.
void TestGrep::ignoreRulesChangedBetweenQueries()
{
    if (!watched())
        QSKIP("runs in the children whose watches vouch for the tree");
    QFETCH(QString, file);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const auto write = [&](const QString &rel, const QByteArray &bytes) {
        return SearchFixture::writeFile(root + QLatin1Char('/') + rel, bytes);
    };
    const bool home = file.startsWith(QLatin1String("~/"));
    const QString path = home ? TestEnv::home() + file.mid(1) : root + QLatin1Char('/') + file;
    const auto restore = qScopeGuard([&] {
        if (home)
            SearchFixture::writeFile(path, before);
    });
    QVERIFY(IndexTest::gitOk(root, {QStringLiteral("init"), QStringLiteral("-q")}));
    for (int i = 0; i < 40; ++i)
        QVERIFY(write(QStringLiteral("p/f%1.txt").arg(i), i % 4 ? "other\n" : "ruleword here\n"));
    QVERIFY(write(QStringLiteral("build/b.txt"), "ruleword in build\n"));
    QVERIFY(write(QStringLiteral("src/dist/d.txt"), "ruleword in dist\n"));
    QVERIFY(write(QStringLiteral("src/keep/k.txt"), "ruleword kept\n"));
    if (!before.isNull())
        QVERIFY(SearchFixture::writeFile(path, before));
    IndexTest::Rig rig;
    QVERIFY(openIndexed(rig, root));
    const auto search = [&] {
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("ruleword");
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&rig.workspace).grep(grep, {});
        QStringList got;
        for (const WorkspaceSearchHit &hit : outcome.matches)
            got.append(hit.path + QLatin1Char(':') + QString::number(hit.line) + QLatin1Char(':') + hit.snippet);
        got.sort();
        got.append(QStringLiteral("ok %1 skipped %2").arg(outcome.ok).arg(outcome.skipped_folders.join(QLatin1Char(','))));
        return got;
    };
    const auto withoutIndex = [&] {
        rig.workspace.setRetrievalEngine(nullptr);
        const QStringList got = search();
        rig.workspace.setRetrievalEngine(rig.engine.get());
        return got;
    };
    // Twice: the second answer may come from what the first one found.
    QCOMPARE(search(), withoutIndex());
    QCOMPARE(search(), withoutIndex());
    if (after.isNull())
        QVERIFY(QFile::remove(path));
    else
        QVERIFY(SearchFixture::writeFile(path, after));
    const QStringList want = withoutIndex();
    QCOMPARE(want.contains(QStringLiteral("src/keep/k.txt:1:ruleword kept")), after.isNull());
    QCOMPARE(search(), want);
    QCOMPARE(search(), want);
}

