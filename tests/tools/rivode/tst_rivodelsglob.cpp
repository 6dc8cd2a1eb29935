/*
 * Checks the Ls and Glob tools against a small file tree that init() builds afresh for every data
 * row and cleanup() closes again. Some tests go through the fixture's call(), where the registry
 * checks the arguments against the schema first; others build the tool and run execute() directly,
 * to reach argument handling the schema would refuse. Ls is judged mainly by the text in
 * result_for_model, Glob by its matches list, which is sorted before it is compared. The expected
 * values depend on the exact files init() writes.
 */
#include "core/tools/rivode/rivodeglobtool.h"
#include "core/tools/rivode/rivodelstool.h"
#include "tests/support/testenv.h"
#include "tests/tools/fs/fstoolfixture.h"

#include <QJsonArray>
#include <QTest>

namespace {

// Takes entries that are plain strings as well as objects with a path key. Sorting frees the tests
// from the tool's own order, and a result without matches gives an empty list.
QStringList sortedMatches(const ToolResult &r)
{
    QStringList out;
    for (const QJsonValue &v : r.data.value(QStringLiteral("matches")).toArray())
        out.append(v.isObject() ? v.toObject().value(QStringLiteral("path")).toString() : v.toString());
    out.sort();
    return out;
}

} // namespace

class TestRivodeLsGlob final : public QObject, private FsToolFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void lsListsTree();
    void lsDirectoryArgument_data();
    void lsDirectoryArgument();
    void lsIgnoreGlobs_data();
    void lsIgnoreGlobs();
    void lsFailures_data();
    void lsFailures();
    void lsLargeTreeIsCut();
    void lsCancelledBeforeStart();
    void lsWithoutWorkspace();

    void globPatterns_data();
    void globPatterns();
    void globPatternKey();
    void globSearchRoot_data();
    void globSearchRoot();
    void globFailures_data();
    void globFailures();
};

void TestRivodeLsGlob::initTestCase()
{
    // Granted once for the whole class; init() reopens the workspace for each row but does not
    // repeat this.
    grantPermissions({"fs.read"});
}

void TestRivodeLsGlob::init()
{
    openWorkspace();
    writeFile(ws("src/main.cpp"));
    writeFile(ws("src/util.cpp"));
    writeFile(ws("src/util.h"));
    writeFile(ws("src/deep/b/x.cpp"));
    writeFile(ws("docs/readme.md"));
    writeFile(ws("b/top.cpp"));
    writeFile(ws("notes.txt"));
}

void TestRivodeLsGlob::cleanup()
{
    closeWorkspace();
}

void TestRivodeLsGlob::lsListsTree()
{
    const ToolResult r = call(QStringLiteral("Ls"), {{"target_directory", "src"}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value("path").toString(), QStringLiteral("src"));
    // The default of true makes a missing key fail: the tool has to report false itself, here and
    // for truncated.
    QCOMPARE(r.data.value("timed_out").toBool(true), false);
    QCOMPARE(r.data.value("truncated").toBool(true), false);
    const QString text = r.data.value("result_for_model").toString();
    // x.cpp sits two folders below src, in src/deep/b, so finding it shows that the listing
    // descends.
    for (const char *name : {"main.cpp", "util.cpp", "util.h", "deep", "x.cpp"})
        QVERIFY2(text.contains(QLatin1String(name)), qPrintable(text));
    QVERIFY(!text.contains(QLatin1String("readme.md")));
}

void TestRivodeLsGlob::lsDirectoryArgument_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("present");
    // An empty expected path tells the test to ask the workspace service how it writes the root.
    QTest::newRow("no arguments lists the root") << QJsonObject{} << QString() << "notes.txt";
    QTest::newRow("blank target_directory falls back to path")
        << QJsonObject{{"target_directory", "   "}, {"path", "docs"}} << "docs" << "readme.md";
    // The data function runs before init() opens the row's workspace, so the root is put in later,
    // in place of @ABS@.
    QTest::newRow("absolute target_directory") << QJsonObject{{"target_directory", "@ABS@/docs"}} << "docs"
                                               << "readme.md";
}

void TestRivodeLsGlob::lsDirectoryArgument()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, path);
    QFETCH(QString, present);
    if (args.value("target_directory").toString().startsWith(QLatin1String("@ABS@")))
        args.insert("target_directory", args.value("target_directory").toString().replace("@ABS@", m_root));
    // Run directly, because the row without arguments would not get past the registry.
    RivodeLsTool tool(app()->workspaceService());
    const ToolResult r = tool.execute(args, ToolExecutionContext());
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    if (path.isEmpty())
        path = app()->workspaceService()->resolvePath(QStringLiteral("."), PathAccess::Read).relativePath;
    QCOMPARE(r.data.value("path").toString(), path);
    QVERIFY(r.data.value("result_for_model").toString().contains(present));

    // Through the registry the schema wants target_directory.
    if (!args.contains("target_directory")) {
        // Only the row without arguments gets here. The blank target_directory still counts as
        // present, so that row skips this check.
        const ToolResult refused = call(QStringLiteral("Ls"), args);
        QCOMPARE(refused.status, 400);
    }
}

void TestRivodeLsGlob::lsIgnoreGlobs_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<bool>("headerShown");
    // The spaces around the pattern are trimmed and the empty entry has no effect: util.h goes,
    // util.cpp stays.
    QTest::newRow("ignore_globs leaves out") << QJsonObject{{"ignore_globs", QJsonArray{" *.h ", ""}}} << false;
    // The presence of ignore_globs decides, not its content, so the empty array switches off the
    // *.h in ignore.
    QTest::newRow("empty ignore_globs beats ignore")
        << QJsonObject{{"ignore_globs", QJsonArray{}}, {"ignore", QJsonArray{"*.h"}}} << true;
    QTest::newRow("ignore used without ignore_globs") << QJsonObject{{"ignore", QJsonArray{"*.h"}}} << false;
    // A plain string is not read as a single pattern, and it does not bring ignore back into use
    // either.
    QTest::newRow("ignore_globs not an array ignores nothing")
        << QJsonObject{{"ignore_globs", "*.h"}, {"ignore", QJsonArray{"*.h"}}} << true;
}

void TestRivodeLsGlob::lsIgnoreGlobs()
{
    QFETCH(QJsonObject, args);
    QFETCH(bool, headerShown);
    args.insert("target_directory", "src");
    RivodeLsTool tool(app()->workspaceService());
    const ToolResult r = tool.execute(args, ToolExecutionContext());
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString text = r.data.value("result_for_model").toString();
    QCOMPARE(text.contains(QLatin1String("util.h")), headerShown);
    // Guards against a pattern that hides too much, which the header check alone would let pass.
    QVERIFY(text.contains(QLatin1String("util.cpp")));
}

void TestRivodeLsGlob::lsFailures_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    // The code depends on the parent: "nope" is missing from an existing folder, while
    // "nope/deeper" has no parent folder and gives path_not_found. Both are 404.
    QTest::newRow("missing folder") << "nope" << 404 << "not_found";
    QTest::newRow("missing folder in a missing folder") << "nope/deeper" << 404 << "path_not_found";
    QTest::newRow("regular file") << "notes.txt" << 400 << "not_a_directory";
    QTest::newRow("outside the workspace") << "../" << 400 << "path_outside_workspace";
    // The leading dashes must be taken as part of a folder name, so the outcome is the same as for
    // "nope".
    QTest::newRow("option-like name") << "--help" << 404 << "not_found";
}

void TestRivodeLsGlob::lsFailures()
{
    QFETCH(QString, directory);
    QFETCH(int, status);
    QFETCH(QString, code);
    const ToolResult r = call(QStringLiteral("Ls"), {{"target_directory", directory}});
    QVERIFY(!r.ok);
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
    QVERIFY(r.errorMessage.startsWith(QLatin1String("Error listing directory: ")));
    // The model gets the same text as the caller, prefix included, even when the call fails.
    QCOMPARE(r.data.value("result_for_model").toString(), r.errorMessage);
}

void TestRivodeLsGlob::lsLargeTreeIsCut()
{
    // Each name has 52 to 54 characters, so 400 of them come to over 21000, well beyond the 12000
    // checked below.
    for (int f = 0; f < 400; ++f)
        writeFile(ws(QStringLiteral("big/a_rather_long_file_name_that_fills_the_listing_%1.txt").arg(f)));
    const ToolResult r = call(QStringLiteral("Ls"), {{"target_directory", "big"}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value("truncated").toBool(), true);
    QVERIFY(r.data.value("result_for_model").toString().size() < 12000);
}

void TestRivodeLsGlob::lsCancelledBeforeStart()
{
    ToolExecutionContext ctx;
    ctx.cancelToken = std::make_shared<CancellationToken>();
    // Cancelled before execute() starts, so the outcome does not depend on timing.
    ctx.cancelToken->requestCancel();
    RivodeLsTool tool(app()->workspaceService());
    const ToolResult r = tool.execute({{"target_directory", "src"}}, ctx);
    QCOMPARE(r.status, 499);
    QCOMPARE(r.errorCode, QStringLiteral("cancelled"));
}

void TestRivodeLsGlob::lsWithoutWorkspace()
{
    // A null workspace service must end in an ordinary error result with the usual Ls prefix.
    RivodeLsTool tool(nullptr);
    const ToolResult r = tool.execute({{"target_directory", "src"}}, ToolExecutionContext());
    QCOMPARE(r.status, 500);
    QCOMPARE(r.errorCode, QStringLiteral("unavailable"));
    QCOMPARE(r.errorMessage, QStringLiteral("Error listing directory: Workspace missing"));
}

void TestRivodeLsGlob::globPatterns_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("matches");
    // The lists have to be written in sorted order, since they are compared with the output of
    // sortedMatches().
    QTest::newRow("bare pattern at any depth") << "*.cpp"
                                               << QStringList{"b/top.cpp", "src/deep/b/x.cpp", "src/main.cpp",
                                                              "src/util.cpp"};
    // A folder part does not tie the pattern to the root: b/top.cpp matches, and so does the b
    // inside src/deep.
    QTest::newRow("relative folder part at any depth") << "b/*.cpp" << QStringList{"b/top.cpp", "src/deep/b/x.cpp"};
    QTest::newRow("already anchored with **/") << "**/deep/**/*.cpp" << QStringList{"src/deep/b/x.cpp"};
    // Finding nothing is a success with a count of 0, not an error.
    QTest::newRow("no match") << "*.rs" << QStringList{};
}

void TestRivodeLsGlob::globPatterns()
{
    QFETCH(QString, pattern);
    QFETCH(QStringList, matches);
    const ToolResult r = call(QStringLiteral("Glob"), {{"glob_pattern", pattern}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(sortedMatches(r), matches);
    QCOMPARE(r.data.value("count").toInt(), matches.size());
    // Unlike Ls, Glob adds no separate text for the model.
    QVERIFY(!r.data.contains("result_for_model"));
}

void TestRivodeLsGlob::globPatternKey()
{
    // Past the registry, which wants glob_pattern, the pattern key serves too.
    RivodeGlobTool tool(app()->workspaceService(), app()->pendingWrites());
    const ToolResult r = tool.execute({{"pattern", "*.md"}}, ToolExecutionContext());
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(sortedMatches(r), QStringList{QStringLiteral("docs/readme.md")});
}

void TestRivodeLsGlob::globSearchRoot_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QStringList>("matches");
    QTest::newRow("target_directory") << QJsonObject{{"target_directory", "src/deep"}}
                                      << QStringList{"src/deep/b/x.cpp"};
    // With src as the root there would be three matches, so the single b/top.cpp shows which key
    // won.
    QTest::newRow("target_directory beats path")
        << QJsonObject{{"target_directory", "b"}, {"path", "src"}} << QStringList{"b/top.cpp"};
    QTest::newRow("path alone") << QJsonObject{{"path", "b"}} << QStringList{"b/top.cpp"};
}

void TestRivodeLsGlob::globSearchRoot()
{
    QFETCH(QJsonObject, args);
    QFETCH(QStringList, matches);
    // The pattern is the same in every row, so only the search root can change the result. Matches
    // stay relative to the workspace, not to that root.
    args.insert("glob_pattern", "*.cpp");
    const ToolResult r = call(QStringLiteral("Glob"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(sortedMatches(r), matches);
}

void TestRivodeLsGlob::globFailures_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("code");
    QTest::newRow("root outside the workspace") << QJsonObject{{"glob_pattern", "*"}, {"target_directory", "/etc"}}
                                                << "path_outside_workspace";
    // A file as the root is refused, not searched as if it were a folder with one entry.
    QTest::newRow("root is a file") << QJsonObject{{"glob_pattern", "*"}, {"target_directory", "notes.txt"}}
                                    << "not_a_directory";
}

void TestRivodeLsGlob::globFailures()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, code);
    const ToolResult r = call(QStringLiteral("Glob"), args);
    QVERIFY(!r.ok);
    QCOMPARE(r.errorCode, code);
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestRivodeLsGlob)
#include "tst_rivodelsglob.moc"
