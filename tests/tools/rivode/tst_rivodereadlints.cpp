/*
 * Writes a two-file C++ project, lets clangd report its errors once, and then checks how ReadLints
 * answers for several paths, for the whole workspace and for a path that fails. The setup starts
 * the server and waits for the full set of diagnostics. The test functions only read that shared
 * state, so their order does not matter. Cleanup stops the server, closes the workspace and
 * restores PATH.
 */
#include "core/lsp/lspmanager.h"
#include "core/tools/rivode/rivodereadlintstool.h"
#include "tests/support/testenv.h"
#include "tests/tools/fs/fstoolfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

// ReadLints over the real clangd (Debian's, on PATH; scripts/deps.sh installs
// it) on a small C++ project with errors in two files.

namespace {

// An upper bound only: the wait that uses it ends as soon as the diagnostics are there.
constexpr int kServerWaitMs = 90000;

// Each undeclared name is one error: two here and three in kTwo. The expected lists below rest on
// these counts, so a changed snippet means changed expectations.
const QByteArray kOne = "int main()\n{\n    first_missing();\n    second_missing();\n    return 0;\n}\n";
const QByteArray kTwo = "int helper()\n{\n    return one_missing + two_missing + three_missing;\n}\n";

// Gives one entry per diagnostic, in the order of the answer and with repeats kept, so one list
// comparison checks both the order of files and the number of errors in each.
QStringList paths(const ToolResult &r)
{
    QStringList out;
    for (const QJsonValue &d : r.data.value(QStringLiteral("diagnostics")).toArray())
        out << d.toObject().value(QStringLiteral("path")).toString();
    return out;
}

} // namespace

// QObject has to stay the first base, because moc requires that under multiple inheritance.
class TestRivodeReadLints final : public QObject, private FsToolFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void severalPathsMerged_data();
    void severalPathsMerged();
    void wholeWorkspace_data();
    void wholeWorkspace();
    void failingPathEndsTheCall_data();
    void failingPathEndsTheCall();

private:
    // The PATH found at start, put back by cleanupTestCase().
    QByteArray m_path;
};

void TestRivodeReadLints::initTestCase()
{
    m_path = qgetenv("PATH");
    // clangd alone: no other server's diagnostics in the answers.
    qputenv("PATH", "/usr/bin:/bin");
    QVERIFY2(!LspManager::findProgram(QStringLiteral("clangd")).isEmpty(), "clangd is missing: run scripts/deps.sh");
    grantPermissions({"fs.read"});

    openWorkspace();
    writeFile(ws("src/one.cpp"), kOne);
    writeFile(ws("src/two.cpp"), kTwo);
    QJsonArray database;
    for (const char *file : {"src/one.cpp", "src/two.cpp"}) {
        // The relative "file" is resolved against "directory", so m_root must be the folder that
        // holds src.
        database.append(QJsonObject{{"directory", m_root},
                                    {"file", QString::fromLatin1(file)},
                                    {"command", QStringLiteral("c++ -std=c++17 -c %1").arg(QLatin1String(file))}});
    }
    // Written before the restart below, so that the compile commands are on disk when the server
    // starts.
    writeFile(ws("compile_commands.json"), QJsonDocument(database).toJson());

    LspManager *manager = app()->lspManager();
    manager->restartForWorkspace();
    manager->documentOpened(ws("src/one.cpp"), QString::fromUtf8(kOne));
    manager->documentOpened(ws("src/two.cpp"), QString::fromUtf8(kTwo));
    // Diagnostics arrive asynchronously, and the tests compare exact counts. Without this wait, a
    // call could see only one file's errors or none.
    QTRY_VERIFY_WITH_TIMEOUT(manager->diagnosticsFor(ws("src/one.cpp")).size() == 2
                                 && manager->diagnosticsFor(ws("src/two.cpp")).size() == 3,
                             kServerWaitMs);
}

void TestRivodeReadLints::cleanupTestCase()
{
    app()->lspManager()->shutdown();
    closeWorkspace();
    qputenv("PATH", m_path);
}

void TestRivodeReadLints::severalPathsMerged_data()
{
    QTest::addColumn<QJsonArray>("paths");
    QTest::addColumn<QStringList>("expected");
    const QString one = QStringLiteral("src/one.cpp");
    const QString two = QStringLiteral("src/two.cpp");
    QTest::newRow("two files in order") << QJsonArray{"src/one.cpp", "src/two.cpp"}
                                        << QStringList{one, one, two, two, two};
    QTest::newRow("reverse order") << QJsonArray{"src/two.cpp", "src/one.cpp"} << QStringList{two, two, two, one, one};
    // Repeated paths are not folded together: src/one.cpp has two errors, so naming it twice gives
    // four entries.
    QTest::newRow("same path twice") << QJsonArray{"src/one.cpp", "src/one.cpp"} << QStringList{one, one, one, one};
    // The placeholder becomes m_root in the test, yet the expected entries are relative: an
    // absolute argument still yields workspace-relative paths.
    QTest::newRow("absolute path") << QJsonArray{"@ROOT@/src/two.cpp"} << QStringList{two, two, two};
}

void TestRivodeReadLints::severalPathsMerged()
{
    QFETCH(QJsonArray, paths);
    QFETCH(QStringList, expected);
    for (qsizetype i = 0; i < paths.size(); ++i)
        paths[i] = paths.at(i).toString().replace(QStringLiteral("@ROOT@"), m_root);
    const ToolResult r = call(QStringLiteral("ReadLints"), {{"paths", paths}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The :: is needed because the fetched variable named paths hides the helper function.
    QCOMPARE(::paths(r), expected);
    QCOMPARE(r.data.value("count").toInt(), expected.size());
    // Only the merged list and its length: the readiness of one path would mislead for several.
    QCOMPARE(r.data.keys(), (QStringList{"count", "diagnostics"}));
    const QJsonObject first = r.data.value("diagnostics").toArray().first().toObject();
    QVERIFY(first.value("line").toInt() >= 1);
    QVERIFY(!first.value("message").toString().isEmpty());
}

void TestRivodeReadLints::wholeWorkspace_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::newRow("paths absent") << QJsonObject{};
    QTest::newRow("paths empty") << QJsonObject{{"paths", QJsonArray{}}};
}

void TestRivodeReadLints::wholeWorkspace()
{
    QFETCH(QJsonObject, args);
    const ToolResult r = call(QStringLiteral("ReadLints"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QStringList found = ::paths(r);
    // Sorted because the order of files in a whole-workspace answer is not part of what is
    // checked.
    found.sort();
    QCOMPARE(found, (QStringList{"src/one.cpp", "src/one.cpp", "src/two.cpp", "src/two.cpp", "src/two.cpp"}));
    QCOMPARE(r.data.value("count").toInt(), 5);
    // The diagnostics tool's own answer, readiness and status included.
    QVERIFY(r.data.contains("lsp_ready"));
    QVERIFY(r.data.contains("status"));

    // Past the registry's check, a value that is no array counts as none.
    RivodeReadLintsTool tool(app()->lspManager(), app()->workspaceService());
    // Executed directly, without going through call(). The string names a file with two errors,
    // yet the count is five, the whole workspace's.
    const ToolResult loose = tool.execute({{"paths", "src/one.cpp"}}, ToolExecutionContext());
    QVERIFY2(loose.ok, qPrintable(loose.errorMessage));
    QCOMPARE(loose.data.value("count").toInt(), 5);
}

void TestRivodeReadLints::failingPathEndsTheCall_data()
{
    QTest::addColumn<QJsonArray>("paths");
    // In both rows the good path comes first, so the failure has to win over diagnostics that
    // src/one.cpp could already have supplied.
    QTest::newRow("second path outside the workspace") << QJsonArray{"src/one.cpp", "../elsewhere.cpp"};
    QTest::newRow("second path missing") << QJsonArray{"src/one.cpp", "src/nothere.cpp"};
}

void TestRivodeReadLints::failingPathEndsTheCall()
{
    QFETCH(QJsonArray, paths);
    // The bad path alone sets the reference. The mixed call must fail with the same status and
    // code, and must not hand back a partial list.
    const ToolResult alone = call(QStringLiteral("ReadLints"), {{"paths", QJsonArray{paths.last()}}});
    QVERIFY(!alone.ok);
    const ToolResult r = call(QStringLiteral("ReadLints"), {{"paths", paths}});
    QVERIFY(!r.ok);
    QCOMPARE(r.status, alone.status);
    QCOMPARE(r.errorCode, alone.errorCode);
    QVERIFY(!r.data.contains("diagnostics"));
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestRivodeReadLints)
#include "tst_rivodereadlints.moc"
