#include "core/search/workspacesearch.h"
#include "tests/index/indextestutil.h"
#include "tests/search/searchfixture.h"
#include "tests/support/testenv.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {
const QStringList kLangSuffixes{"rs", "go", "java", "rb", "pm", "kt", "swift", "cs", "tcc", "inc", "td", "def", "proto"};
}

// The same rows run three ways: through ripgrep here, and through the
// built-in walk and index modes in a child process without ripgrep on PATH
// (its location is cached for the life of a process).
class TestGrep : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void rows_data();
    void rows();
    void errors_data();
    void errors();
    void cancelStopsAtOnce();
    void ripgrepLimitCountsOnlyShownHits();
    void scanLimitTruncatesOneBeyond();
    void indexModeLeavesRuledOutFilesUnread();
    void scanEnginesAgree_data();
    void scanEnginesAgree();

private:
    [[nodiscard]] QString mode() const { return qEnvironmentVariable("VORLEX_GREP_MODE"); }
    [[nodiscard]] bool child() const { return !mode().isEmpty(); }

    QTemporaryDir m_root;
    QTemporaryDir m_extra;
    QTemporaryDir m_outside;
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
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/unicode/words.txt"),
                                     "café au lait\na naïve plan\nnaïveé\nmeasured ٣٤٥\nÄPFEL\nÄpfelchen\n"));
    QVERIFY(SearchFixture::writeFile(m_extra.path() + QStringLiteral("/notes/extra.txt"), "needle\n"));
    QVERIFY(m_rig.workspace.open(m_root.path()).ok);
    QVERIFY(m_rig.workspace.addExtraFolder(m_extra.path()));
    m_extraName = QFileInfo(m_extra.path()).fileName();
    if (!child()) {
        if (findRipgrepBinary().isEmpty())
            QSKIP("ripgrep is not installed");
        return;
    }
    QVERIFY(findRipgrepBinary().isEmpty());
    // A pipe named like a text file: opening it for reading would wait for a writer.
    QCOMPARE(::mkfifo(QFile::encodeName(m_root.path() + QStringLiteral("/src/pipe.txt")).constData(), 0600), 0);
    if (mode() == QLatin1String("index")) {
        m_rig.attach();
        m_rig.engine->rebuild();
        QVERIFY(m_rig.engine->ngramReady());
    }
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
    QTest::newRow("workspace, ignore rules and skip folders in any case") << "." << "needle" << false << false << ""
                                                                          << all;
    QTest::newRow("case-sensitive literal") << "" << "Needle" << false << true << ""
                                            << QStringList{"src/util.h:1:// Needle in a header"};
    QTest::newRow("regular expression") << "/" << "ne+dle\\(" << true << false << ""
                                        << QStringList{"src/main.cpp:3:    return needle();"};
    QTest::newRow("spaces searched literally") << "." << "  " << false << false << ""
                                               << QStringList{"src/main.cpp:3:    return needle();"};
    QTest::newRow("folder") << "src" << "needle" << false << false << ""
                            << QStringList{all.at(0), all.at(1), all.at(2)};
    // ripgrep searches a named folder with --no-ignore; the scan keeps the rules.
    QTest::newRow("ignored folder named, ripgrep only") << "ignored" << "needle" << false << false << ""
                                                        << QStringList{"ignored/skipped.cpp:1:needle"};
    QTest::newRow("ignored file named") << "sub/secret.txt" << "needle" << false << false << ""
                                        << QStringList{"sub/secret.txt:1:needle"};
    QTest::newRow("file inside a skip folder") << "Node_Modules/pkg.js" << "needle" << false << false << ""
                                               << QStringList{"Node_Modules/pkg.js:1:needle"};
    QTest::newRow("file name found below the root") << "LEAF.py" << "needle" << false << false << ""
                                                    << QStringList{all.at(2)};
    QTest::newRow("tail of a real path") << "more/leaf.py" << "needle" << false << false << ""
                                         << QStringList{all.at(2)};
    QTest::newRow("glob as path") << "*.txt" << "needle" << false << false << ""
                                  << QStringList{all.at(3), all.at(5), all.at(6)};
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
    grep.path = path;
    grep.regex = regex;
    grep.case_sensitive = caseSensitive;
    grep.include_glob = include;
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
    QVERIFY2(outcome.ok, qPrintable(outcome.error_code + QLatin1Char(' ') + outcome.error_message));
    QSet<QString> want;
    if (!child() || !QString::fromLatin1(QTest::currentDataTag()).endsWith(QLatin1String("ripgrep only"))) {
        for (const QString &entry : expected)
            want.insert(QString(entry).replace(QStringLiteral("EXTRA"), m_extraName));
    }
    QCOMPARE(SearchFixture::hitSet(outcome), want);
    QCOMPARE(outcome.count, int(want.size()));
    QVERIFY(!outcome.truncated);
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

void TestGrep::ripgrepLimitCountsOnlyShownHits()
{
    if (child())
        QSKIP("ripgrep row");
    // Sixty hidden hits under vxmany/ crowd ripgrep's output; the limit
    // counts only the hits that survive the ignore rules.
    for (int limit : {1, 3, 7}) {
        WorkspaceGrepQuery grep;
        grep.query = QStringLiteral("needle");
        grep.max_results = limit;
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
        QVERIFY(outcome.ok);
        QCOMPARE(outcome.count, limit);
        QCOMPARE(int(outcome.matches.size()), limit);
        // ripgrep reports a cut as soon as the limit is reached.
        QVERIFY(outcome.truncated);
        for (const WorkspaceSearchHit &hit : outcome.matches)
            QVERIFY2(!hit.path.startsWith(QLatin1String("vxmany/")), qPrintable(hit.path));
    }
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
    if (!child())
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
    if (!child())
        QSKIP("built-in scan row");
    WorkspaceGrepQuery grep;
    grep.query = QStringLiteral("qqqzzzabsent");
    grep.path = QStringLiteral("src");
    const WorkspaceSearchOutcome outcome = WorkspaceSearch(&m_rig.workspace).grep(grep, {});
    QVERIFY(outcome.ok);
    QCOMPARE(outcome.count, 0);
    // The three sources under src are indexed and cannot hold the text.
    QCOMPARE(outcome.files_scanned, mode() == QLatin1String("index") ? 0 : 3);
}

void TestGrep::scanEnginesAgree_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("walk") << "walk";
    QTest::newRow("index") << "index";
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
    env.insert(QStringLiteral("PATH"), bin.path());
    const ProcessRun run = runProgram(QCoreApplication::applicationFilePath(), {}, env, 120000);
    QVERIFY2(run.finished && run.exitCode == 0, run.out.constData());
}

VORLEX_TEST_MAIN(TestGrep)
#include "tst_grep.moc"
