#include "core/events/eventbus.h"
#include "core/search/workspacesearch.h"
#include "core/workspace/workspaceservice.h"
#include "tests/index/indextestutil.h"
#include "tests/search/searchfixture.h"
#include "tests/support/testenv.h"

#include <QTemporaryDir>
#include <QTest>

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
    void cancelStopsAtOnce();
    void closedWorkspace();
    void keptWalkSeesEachEntryChange_data();
    void keptWalkSeesEachEntryChange();

private:
    QTemporaryDir m_root;
    QTemporaryDir m_extra;
    QTemporaryDir m_outside;
    EventBus m_bus;
    WorkspaceService m_service{&m_bus};
    QString m_extraName;
};

void TestFindFiles::initTestCase()
{
    QVERIFY(SearchFixture::build(m_root.path(), m_outside.path()));
    QVERIFY(SearchFixture::writeFile(m_extra.path() + QStringLiteral("/notes/extra.txt"), "needle\n"));
    QVERIFY(SearchFixture::writeFile(m_root.path() + QStringLiteral("/emoji/a\U0001F600b.md"), "plain\n"));
    QVERIFY(m_service.open(m_root.path()).ok);
    QVERIFY(m_service.addExtraFolder(m_extra.path()));
    m_extraName = QFileInfo(m_extra.path()).fileName();
}

void TestFindFiles::globs_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("suffix at any depth through the name") << "*.txt" << "."
        << QStringList{"crlf.txt", "nul.txt", "sub/keep.txt", "limits/at.txt", "limits/over.txt",
                       "@extra/EXTRA/notes/extra.txt"};
    QTest::newRow("folder slash star only directly inside") << "src/*.h" << "." << QStringList{"src/util.h"};
    QTest::newRow("double star slash at root and depth") << "**/*.py" << "" << QStringList{"src/deep/more/leaf.py"};
    QTest::newRow("question mark never a slash") << "src?util.h" << "/" << QStringList{};
    QTest::newRow("no extension") << "Makefile" << "./" << QStringList{"Makefile"};
    QTest::newRow("link inside found, link outside not") << "*.zz" << "." << QStringList{"link_in.zz"};
    QTest::newRow("brackets are literal") << "[ab].txt" << "." << QStringList{};
    QTest::newRow("character outside the basic plane")
        << QStringLiteral("a\U0001F600?.md") << "." << QStringList{QStringLiteral("emoji/a\U0001F600b.md")};
    QTest::newRow("folder as search path") << "*" << "src/deep" << QStringList{"src/deep/more/leaf.py"};
}

void TestFindFiles::globs()
{
    QFETCH(QString, pattern);
    QFETCH(QString, path);
    QFETCH(QStringList, expected);
    WorkspaceSearch search(&m_service);
    const WorkspaceSearchOutcome outcome = search.findFiles({pattern, path, 100}, {});
    QVERIFY2(outcome.ok, qPrintable(outcome.error_message));
    QSet<QString> want;
    for (const QString &entry : expected)
        want.insert(QString(entry).replace(QStringLiteral("EXTRA"), m_extraName));
    QCOMPARE(SearchFixture::pathSet(outcome), want);
    QCOMPARE(outcome.count, int(expected.size()));
    QCOMPARE(outcome.files_scanned, int(expected.size()));
    QVERIFY(!outcome.truncated);
    for (const WorkspaceSearchHit &hit : outcome.matches) {
        QCOMPARE(hit.type, QStringLiteral("file"));
        QCOMPARE(hit.line, 0);
        QVERIFY(hit.path.endsWith(hit.name));
    }
}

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
    const WorkspaceSearchOutcome src = search.findFiles({QStringLiteral("src/*"), QStringLiteral("."), limit}, {});
    QVERIFY(src.ok);
    QCOMPARE(src.count, count);
    QCOMPARE(int(src.matches.size()), count);
    QCOMPARE(src.truncated, truncated);
}

void TestFindFiles::errors_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("code");
    QTest::newRow("blank pattern") << "   " << "." << "invalid_input";
    QTest::newRow("path is a file") << "*" << "src/main.cpp" << "not_a_directory";
    QTest::newRow("path missing") << "*" << "nowhere" << "not_a_directory";
    QTest::newRow("path climbs out") << "*" << "../.." << "path_outside";
    QTest::newRow("folder link leading out") << "*" << "outdir" << "path_outside";
    QTest::newRow("NUL in path") << "*" << QStringLiteral("src") + QChar(0) + "x" << "";
}

void TestFindFiles::errors()
{
    QFETCH(QString, pattern);
    QFETCH(QString, path);
    QFETCH(QString, code);
    WorkspaceSearch search(&m_service);
    const WorkspaceSearchOutcome outcome = search.findFiles({pattern, path, 10}, {});
    QVERIFY(!outcome.ok);
    QVERIFY(outcome.matches.isEmpty());
    QVERIFY(!outcome.error_code.isEmpty());
    QVERIFY2(outcome.error_code.startsWith(code), qPrintable(outcome.error_code));
}

void TestFindFiles::cancelStopsAtOnce()
{
    WorkspaceSearch search(&m_service);
    const WorkspaceSearchOutcome outcome = search.findFiles({QStringLiteral("*"), {}, 100}, [] { return true; });
    QVERIFY(!outcome.ok);
    QVERIFY(outcome.cancelled);
    QCOMPARE(outcome.error_code, QStringLiteral("cancelled"));
    QVERIFY(outcome.matches.isEmpty());
}

void TestFindFiles::closedWorkspace()
{
    WorkspaceSearch none(nullptr);
    QCOMPARE(none.findFiles({QStringLiteral("*"), {}, 1}, {}).error_code, QStringLiteral("workspace_required"));
    WorkspaceGrepQuery query;
    QCOMPARE(none.grep(query, {}).error_code, QStringLiteral("invalid_input"));
    query.query = QStringLiteral("x");
    QCOMPARE(none.grep(query, {}).error_code, QStringLiteral("workspace_required"));
}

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
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->trustedWatchEpoch().has_value(), 20000);
    const auto find = [&] {
        const WorkspaceSearchOutcome outcome = WorkspaceSearch(&rig.workspace).findFiles({QStringLiteral("**/*.cpp"), {}, 100}, {});
        return SearchFixture::pathSet(outcome);
    };
    const QSet<QString> before{QStringLiteral("src/a.cpp"), QStringLiteral("src/b.cpp"), QStringLiteral("src/deep/c.cpp")};
    QCOMPARE(find(), before);
    // Answered from the kept walk.
    QCOMPARE(find(), before);

    if (change == QLatin1String("create")) {
        QVERIFY(write(QStringLiteral("src/made.cpp")));
    } else if (change == QLatin1String("mkdir")) {
        QVERIFY(write(QStringLiteral("src/fresh/x.cpp")));
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(root + QStringLiteral("/src/a.cpp")));
    } else if (change == QLatin1String("rename")) {
        QVERIFY(QFile::rename(root + QStringLiteral("/src/b.cpp"), root + QStringLiteral("/src/z.cpp")));
    } else if (change == QLatin1String("filelink")) {
        QVERIFY(QFile::remove(root + QStringLiteral("/src/b.cpp")));
        QVERIFY(QFile::link(outside.path() + QStringLiteral("/secret.cpp"), root + QStringLiteral("/src/b.cpp")));
    } else if (change == QLatin1String("dirlink")) {
        QVERIFY(QDir(root).rename(QStringLiteral("src/deep"), QStringLiteral("moved")));
        QVERIFY(QFile::link(outside.path(), root + QStringLiteral("/src/deep")));
    }
    QSet<QString> want(expected.cbegin(), expected.cend());
    QCOMPARE(find(), want);
}

VORLEX_TEST_MAIN(TestFindFiles)
#include "tst_findfiles.moc"
