/*
 * Drives the two search tools over a small tree of known files and compares status, error code and
 * hits with tables of expected values. initTestCase() builds the tree and the services once, and
 * the tests after it share them. Calls go through invokeOnPool() where the registry's checks
 * belong to the test, and straight to execute() where the tool has to cope by itself.
 * withoutRipgrep() and the parent's side of cancelDuringSearch() start this same program again
 * through runChild(), and mode() tells a process which part it plays.
 */
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/tools/search/searchtools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/processes.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

// The search tools through the registry, called from a pool thread while this
// thread runs its loop. The rows run here with ripgrep and again in a child
// process without it on PATH (the built-in walk; ripgrep's location is kept
// for the life of a process). A third child finds a stand-in "rg" that never
// answers, so that a cancel lands while the search runs.

namespace {

// Text that is not a valid JSON object gives an empty object and no error, so a typo in a row
// shows up as a call without arguments.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// "path:line" of every hit, sorted; "path" alone for file hits.
QStringList hitsOf(const ToolResult &result)
{
    // The hits are sorted as text, so a row does not depend on the order in which the search found
    // them. A hit {"path": "src/util.h", "line": 1} becomes "src/util.h:1". Rows must list their
    // expected hits in the same text order.
    QStringList out;
    for (const QJsonValue &value : result.data.value(QStringLiteral("matches")).toArray()) {
        const QJsonObject hit = value.toObject();
        out << (hit.contains(QStringLiteral("line"))
                    ? QStringLiteral("%1:%2").arg(hit.value(QStringLiteral("path")).toString())
                          .arg(hit.value(QStringLiteral("line")).toInt())
                    : hit.value(QStringLiteral("path")).toString());
    }
    out.sort();
    return out;
}

} // namespace

// The slots run in the order they are declared, and one object with one set of services serves
// them all. The services are declared from the bus up to the registry, so they are destroyed the
// other way round and none outlives something it was given a pointer to. The temporary folder goes
// last.
class TestSearchTools : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void rows_data();
    void rows();
    void hitShapes();
    void truncation_data();
    void truncation();
    void directCallArguments_data();
    void directCallArguments();
    void abortBeforeSearch_data();
    void abortBeforeSearch();
    void noWorkspace();
    void definitions();
    void withoutRipgrep();
    void cancelDuringSearch_data();
    void cancelDuringSearch();

private:
    [[nodiscard]] static QString mode() { return qEnvironmentVariable("VORLEX_SEARCHTOOLS_MODE"); }
    [[nodiscard]] ToolResult invokeOnPool(const QString &name, const QJsonObject &args,
                                          const ToolInvokeOptions &options = {});
    // With no script the child's PATH leads to an empty folder, so no "rg" can be found there.
    [[nodiscard]] ProcessRun runChild(const QString &childMode, const QStringList &testArgs,
                                      const QString &rgScript = {});

    QTemporaryDir m_dir;
    QString m_root;
    QString m_outside;
    QString m_extra;
    std::unique_ptr<EventBus> m_bus;
    std::unique_ptr<PermissionEngine> m_permissions;
    std::unique_ptr<WorkspaceService> m_workspace;
    std::unique_ptr<ToolRegistry> m_registry;
};

void TestSearchTools::initTestCase()
{
    // The temporary folder may itself be reached through a link. Resolving it first keeps the root
    // free of links, so that link_out is the one link the tests deal with.
    const QString base = QFileInfo(m_dir.path()).canonicalFilePath();
    m_root = base + QStringLiteral("/ws");
    m_outside = base + QStringLiteral("/outside");
    m_extra = base + QStringLiteral("/extra");
    // The spelling matters: "needle()" in lower case stands in main.cpp alone and "Needle" with a
    // capital in util.h alone, which is how the rows tell case and literal matching apart. In
    // readme.txt the first line holds "--files" and the second "-e", so the line number shows
    // which of the two was found.
    writeFile(m_root + QStringLiteral("/src/main.cpp"), "int main() { return needle(); }\n");
    writeFile(m_root + QStringLiteral("/src/util.h"), "// Needle here\n");
    writeFile(m_root + QStringLiteral("/docs/readme.txt"), "--files needle\n-e option-like\n");
    // Makes f00.txt to f29.txt with one matching line each, so 30 is both the number of files and
    // the number of hits. The truncation rows count on it.
    for (int i = 0; i < 30; ++i)
        writeFile(m_root + QStringLiteral("/many/f%1.txt").arg(i, 2, 10, QLatin1Char('0')), "needle\n");
    // This folder lies beside the root and is not part of the workspace. Its text must not turn up
    // in a result, whether asked for through link_out or through "..".
    writeFile(m_outside + QStringLiteral("/secret.txt"), "needle outside\n");
    writeFile(m_extra + QStringLiteral("/notes.txt"), "needle extra\n");
    QVERIFY(QFile::link(m_outside, m_root + QStringLiteral("/link_out")));

    // The order is fixed by the pointers: the bus comes first, the registry needs the three before
    // it, and the tools need the workspace. The root is opened before the extra folder is added to
    // it.
    m_bus = std::make_unique<EventBus>();
    m_permissions = std::make_unique<PermissionEngine>(m_bus.get());
    m_workspace = std::make_unique<WorkspaceService>(m_bus.get());
    QVERIFY(m_workspace->open(m_root).ok);
    QVERIFY(m_workspace->addExtraFolder(m_extra));
    m_registry = std::make_unique<ToolRegistry>(m_permissions.get(), m_bus.get(), m_workspace.get());
    QVERIFY(m_registry->registerTool(std::make_unique<SearchGrepTool>(m_workspace.get())));
    QVERIFY(m_registry->registerTool(std::make_unique<SearchFilesTool>(m_workspace.get())));
}

// The worker gets its own copies of the name, arguments and options, and the registry as a plain
// pointer, so nothing it uses lies in this function's frame.
ToolResult TestSearchTools::invokeOnPool(const QString &name, const QJsonObject &args, const ToolInvokeOptions &options)
{
    ToolRegistry *registry = m_registry.get();
    QFuture<ToolResult> future = QtConcurrent::run([=] { return registry->invoke(name, args, options); });
    // The QTRY macro leaves its function with a bare return when it fails, which a function
    // returning a ToolResult cannot do, hence the lambda around it. The return ends just the
    // lambda, so the next line has to ask again: result() on an unfinished future would block for
    // good.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 30000); }();
    return future.isFinished() ? future.result() : ToolResult::fail(500, QStringLiteral("test_hang"), QString());
}

// Runs this same test program once more and waits for it, up to two minutes. The folder that PATH
// names is removed when this function returns, so it has to last until runProgram() is done.
ProcessRun TestSearchTools::runChild(const QString &childMode, const QStringList &testArgs, const QString &rgScript)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("VORLEX_SEARCHTOOLS_MODE"), childMode);
    QTemporaryDir bin;
    if (!rgScript.isEmpty()) {
        writeFile(bin.path() + QStringLiteral("/rg"), rgScript.toUtf8());
        // A PATH lookup takes a file for a program only if it may be executed, so without this the
        // child would fall back to searching without "rg".
        QFile::setPermissions(bin.path() + QStringLiteral("/rg"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    env.insert(QStringLiteral("PATH"), bin.path());
    return runProgram(QCoreApplication::applicationFilePath(), testArgs, env, 120000);
}

// A failing row gives its error code and no hits, a passing one an empty code. The hits are
// written the way hitsOf() builds them, with a line number for search.grep and without one for
// search.files.
void TestSearchTools::rows_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("hits");

    const QStringList none;
    QTest::newRow("literal, case-insensitive by default")
        << "search.grep" << json(R"j({"query": "NEEDLE", "path": "src"})j") << 200 << "" << QStringList{"src/main.cpp:1", "src/util.h:1"};
    QTest::newRow("case-sensitive")
        << "search.grep" << json(R"j({"query": "Needle", "path": "src", "case_sensitive": true})j") << 200 << "" << QStringList{"src/util.h:1"};
    // The raw string holds JSON, so "\\(" reaches the tool as "\(", a literal bracket. That leaves
    // out util.h, where no bracket follows the word.
    QTest::newRow("regular expression")
        << "search.grep" << json(R"j({"query": "ne+dle\\(", "path": "src", "regex": true})j") << 200 << "" << QStringList{"src/main.cpp:1"};
    // Read as a regular expression, "()" would be an empty group and the query would match
    // "Needle" in util.h too. That util.h is missing from the hits shows the text was taken as it
    // stands.
    QTest::newRow("regex characters are text without regex")
        << "search.grep" << json(R"j({"query": "needle()", "path": "src"})j") << 200 << "" << QStringList{"src/main.cpp:1"};
    QTest::newRow("option-like query is text")
        << "search.grep" << json(R"j({"query": "--files", "path": "docs"})j") << 200 << "" << QStringList{"docs/readme.txt:1"};
    QTest::newRow("option-like query -e is text")
        << "search.grep" << json(R"j({"query": "-e", "path": "docs"})j") << 200 << "" << QStringList{"docs/readme.txt:2"};
    // No path is given, so the whole workspace is searched and the glob alone keeps out main.cpp,
    // the 30 files in many and the extra folder.
    QTest::newRow("include glob")
        << "search.grep" << json(R"j({"query": "needle", "include": "**/*.h"})j") << 200 << "" << QStringList{"src/util.h:1"};
    QTest::newRow("a file searched alone")
        << "search.grep" << json(R"j({"query": "needle", "path": "src/util.h"})j") << 200 << "" << QStringList{"src/util.h:1"};
    // Finding nothing is a success with a count of 0, not an error.
    QTest::newRow("nothing found")
        << "search.grep" << json(R"j({"query": "qqqzzzabsent"})j") << 200 << "" << none;
    QTest::newRow("missing search path")
        << "search.grep" << json(R"j({"query": "needle", "path": "gone"})j") << 404 << "not_found" << none;
    // The name is looked up like any other and does not exist. Were it passed on as an option, the
    // answer would not be a 404.
    QTest::newRow("option-like search path")
        << "search.grep" << json(R"j({"query": "needle", "path": "--files"})j") << 404 << "not_found" << none;
    // By its name link_out lies inside the root, but it leads to the folder beside it. The check
    // must therefore judge where a path ends up, not how it is spelled.
    QTest::newRow("link leading out")
        << "search.grep" << json(R"j({"query": "needle", "path": "link_out"})j") << 400 << "path_outside_workspace" << none;
    QTest::newRow("parent of the root")
        << "search.grep" << json(R"j({"query": "needle", "path": "../outside"})j") << 400 << "path_outside_workspace" << none;
    // The length 6 keeps the part behind the NUL. Without it the string would end there and the
    // row would search plain "src" and succeed.
    QTest::newRow("NUL in the search path")
        << "search.grep" << QJsonObject{{"query", "needle"}, {"path", QString::fromUtf8("src\0/x", 6)}} << 400 << "invalid_path" << none;
    QTest::newRow("invalid regular expression")
        << "search.grep" << json(R"j({"query": "(", "regex": true})j") << 400 << "invalid_regex" << none;
    // An empty query is present, so it gets another code than the missing one in the next row.
    QTest::newRow("empty query")
        << "search.grep" << json(R"j({"query": ""})j") << 400 << "invalid_input" << none;
    QTest::newRow("query missing: schema")
        << "search.grep" << json(R"j({"path": "src"})j") << 400 << "missing_field" << none;
    QTest::newRow("unknown argument: schema")
        << "search.grep" << json(R"j({"query": "x", "max_file_bytes": 1})j") << 400 << "unexpected_field" << none;
    // Through the registry 2001 is refused, not cut down. directCallArguments() covers limits that
    // reach a tool without this check.
    QTest::newRow("max_results above the schema's bound")
        << "search.grep" << json(R"j({"query": "x", "max_results": 2001})j") << 400 << "invalid_input" << none;
    // A pattern without a slash also matches below the root, here in src.
    QTest::newRow("files by glob")
        << "search.files" << json(R"j({"pattern": "*.h"})j") << 200 << "" << QStringList{"src/util.h"};
    QTest::newRow("files below a folder")
        << "search.files" << json(R"j({"pattern": "**/*.cpp", "path": "src"})j") << 200 << "" << QStringList{"src/main.cpp"};
    QTest::newRow("files: blank pattern")
        << "search.files" << json(R"j({"pattern": "  "})j") << 400 << "invalid_input" << none;
    // search.files needs a folder to start from, so a missing root and a root that is a file share
    // one code. search.grep differs on both: it answers not_found for the first and searches the
    // second.
    QTest::newRow("files: missing root")
        << "search.files" << json(R"j({"pattern": "*", "path": "gone"})j") << 404 << "not_a_directory" << none;
    QTest::newRow("files: root is a file")
        << "search.files" << json(R"j({"pattern": "*", "path": "src/util.h"})j") << 404 << "not_a_directory" << none;
    QTest::newRow("files: link leading out")
        << "search.files" << json(R"j({"pattern": "*", "path": "link_out"})j") << 400 << "path_outside_workspace" << none;
}

void TestSearchTools::rows()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QStringList, hits);
    const ToolResult result = invokeOnPool(tool, args);
    // The message prints what came back, since a bare failed comparison would not say which error
    // the tool reported.
    QVERIFY2(result.status == status && result.errorCode == code,
             qPrintable(QStringLiteral("%1 %2 %3").arg(result.status).arg(result.errorCode, result.errorMessage)));
    QCOMPARE(result.ok, status == 200);
    if (result.ok) {
        QCOMPARE(hitsOf(result), hits);
        QCOMPARE(result.data.value(QStringLiteral("count")).toInt(), hits.size());
        // The rows that succeed have at most two hits, so none of them may come near a limit.
        QCOMPARE(result.data.value(QStringLiteral("truncated")).toBool(), false);
    }
}

void TestSearchTools::hitShapes()
{
    // The query also hits "Needle" in util.h, so taking the first match relies on main.cpp being
    // reported before it.
    const ToolResult grep = invokeOnPool(QStringLiteral("search.grep"), json(R"j({"query": "needle", "path": "src"})j"));
    QVERIFY(grep.ok);
    const QJsonObject hit = grep.data.value(QStringLiteral("matches")).toArray().first().toObject();
    QCOMPARE(hit.value(QStringLiteral("path")).toString(), QStringLiteral("src/main.cpp"));
    QCOMPARE(hit.value(QStringLiteral("name")).toString(), QStringLiteral("main.cpp"));
    QCOMPARE(hit.value(QStringLiteral("type")).toString(), QStringLiteral("file"));
    QCOMPARE(hit.value(QStringLiteral("line")).toInt(), 1);
    // The snippet is the whole line without its line break.
    QCOMPARE(hit.value(QStringLiteral("snippet")).toString(), QStringLiteral("int main() { return needle(); }"));
    QVERIFY(grep.data.contains(QStringLiteral("files_scanned")));

    const ToolResult files = invokeOnPool(QStringLiteral("search.files"), json(R"j({"pattern": "*.cpp"})j"));
    QVERIFY(files.ok);
    const QJsonObject file = files.data.value(QStringLiteral("matches")).toArray().first().toObject();
    // QJsonObject returns its keys in alphabetical order, so the list is written that way. The
    // missing "line" is what hitsOf() goes by to tell a file hit from a text hit.
    QCOMPARE(file.keys(), (QStringList{"name", "path", "type"}));

    // The extra workspace folder is searched with the root.
    const ToolResult extra = invokeOnPool(QStringLiteral("search.grep"), json(R"j({"query": "needle extra"})j"));
    QVERIFY(extra.ok);
    QCOMPARE(extra.data.value(QStringLiteral("count")).toInt(), 1);
    // The extra folder lies beside the root, so a path made relative to the root would read
    // "../extra/notes.txt". The hit must name the file in some other way.
    QVERIFY(!hitsOf(extra).first().contains(QLatin1String("..")));
}

// The folder many gives 30 hits for either tool. A limit of 3 therefore returns 3 and reports that
// more was left, while 31 is not reached and returns all 30. The last row gives no limit and shows
// that the default has room for 30.
void TestSearchTools::truncation_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("truncated");
    QTest::newRow("grep at its limit") << "search.grep" << json(R"j({"query": "needle", "path": "many", "max_results": 3})j") << 3 << true;
    QTest::newRow("grep below its limit") << "search.grep" << json(R"j({"query": "needle", "path": "many", "max_results": 31})j") << 30 << false;
    QTest::newRow("files at their limit") << "search.files" << json(R"j({"pattern": "*.txt", "path": "many", "max_results": 5})j") << 5 << true;
    QTest::newRow("files below their limit") << "search.files" << json(R"j({"pattern": "*.txt", "path": "many"})j") << 30 << false;
}

void TestSearchTools::truncation()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(int, count);
    QFETCH(bool, truncated);
    const ToolResult result = invokeOnPool(tool, args);
    QVERIFY(result.ok);
    QCOMPARE(result.status, 200);
    QCOMPARE(result.data.value(QStringLiteral("count")).toInt(), count);
    QCOMPARE(result.data.value(QStringLiteral("matches")).toArray().size(), count);
    QCOMPARE(result.data.value(QStringLiteral("truncated")).toBool(), truncated);
    // The flag is reported twice, in the data and in the metadata, and the two must agree.
    QCOMPARE(result.metadata.truncated, truncated);
}

// The Grep tool calls execute() itself: no schema stands in front of it.
void TestSearchTools::directCallArguments_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("truncated");
    // Each wrong value would change the outcome if it were used. With "yes" read as true,
    // "needle()" would match as a regular expression in dozens of lines; as plain text it stands
    // in main.cpp alone, whatever the path.
    QTest::newRow("wrong types take the defaults")
        << "search.grep" << json(R"j({"query": "needle()", "path": 7, "regex": "yes", "max_results": "1"})j") << 1 << false;
    // 2.5 is neither cut to 2 nor rounded to 3: a number that is not whole counts as not given,
    // and all 30 hits come back.
    QTest::newRow("a fractional limit takes the default")
        << "search.grep" << json(R"j({"query": "needle", "path": "many", "max_results": 2.5})j") << 30 << false;
    QTest::newRow("grep limit 0 is 1") << "search.grep" << json(R"j({"query": "needle", "path": "many", "max_results": 0})j") << 1 << true;
    // 1e12 does not fit an int. The row makes sure that it does not wrap round into a small or
    // negative limit, which would cut the hits short.
    QTest::newRow("grep limit past int") << "search.grep" << json(R"j({"query": "needle", "path": "many", "max_results": 1e12})j") << 30 << false;
    QTest::newRow("negative grep limit is 1") << "search.grep" << json(R"j({"query": "needle", "path": "many", "max_results": -5})j") << 1 << true;
    QTest::newRow("files limit 0 is 1") << "search.files" << json(R"j({"pattern": "*.txt", "path": "many", "max_results": 0})j") << 1 << true;
    QTest::newRow("files limit 5000") << "search.files" << json(R"j({"pattern": "*.txt", "path": "many", "max_results": 5000})j") << 30 << false;
}

void TestSearchTools::directCallArguments()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(int, count);
    QFETCH(bool, truncated);
    // The context carries a token that nobody cancels and no deadline of its own, so nothing but
    // the arguments decides the result.
    ToolExecutionContext ctx;
    ctx.cancelToken = std::make_shared<CancellationToken>();
    const ToolResult result = tool == QLatin1String("search.grep") ? SearchGrepTool(m_workspace.get()).execute(args, ctx)
                                                                   : SearchFilesTool(m_workspace.get()).execute(args, ctx);
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data.value(QStringLiteral("count")).toInt(), count);
    QCOMPARE(result.data.value(QStringLiteral("truncated")).toBool(), truncated);
}

void TestSearchTools::abortBeforeSearch_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("cancelled") << true << 499 << "cancelled" << "Tool execution was cancelled";
    QTest::newRow("past the deadline") << false << 408 << "timed_out" << "Tool execution timed out";
}

// Both tools must look at the token and the deadline before they search. The deadline is set one
// millisecond into the past, so it has run out by the time execute() is called.
void TestSearchTools::abortBeforeSearch()
{
    QFETCH(bool, cancel);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, message);
    ToolExecutionContext ctx;
    ctx.cancelToken = std::make_shared<CancellationToken>();
    if (cancel)
        ctx.cancelToken->requestCancel();
    else
        ctx.deadlineMs = QDateTime::currentMSecsSinceEpoch() - 1;
    // An initializer list hands out its elements as const, so unique_ptrs could not be moved out
    // of it. It holds plain pointers instead, and each round takes ownership of its tool at once.
    for (ITool *tool : std::initializer_list<ITool *>{new SearchGrepTool(m_workspace.get()),
                                                       new SearchFilesTool(m_workspace.get())}) {
        const std::unique_ptr<ITool> owned(tool);
        // One object serves both tools: search.grep reads the query, search.files the pattern. The
        // field a tool does not know does no harm here, because no schema is checked on a direct
        // call.
        const ToolResult result = tool->execute(json(R"j({"query": "needle", "pattern": "*"})j"), ctx);
        QCOMPARE(result.status, status);
        QCOMPARE(result.errorCode, code);
        QCOMPARE(result.errorMessage, message);
    }
}

// Covers the two ways to be without a workspace, no service at all and a service in which nothing
// was opened. Both must give the same error instead of searching somewhere else.
void TestSearchTools::noWorkspace()
{
    ToolExecutionContext ctx;
    WorkspaceService closed(nullptr);
    for (ITool *tool : std::initializer_list<ITool *>{new SearchGrepTool(nullptr), new SearchFilesTool(&closed)}) {
        const std::unique_ptr<ITool> owned(tool);
        const ToolResult result = tool->execute(json(R"j({"query": "needle", "pattern": "*"})j"), ctx);
        QCOMPARE(result.status, 400);
        QCOMPARE(result.errorCode, QStringLiteral("workspace_required"));
    }
}

void TestSearchTools::definitions()
{
    for (const QString &name : {QStringLiteral("search.grep"), QStringLiteral("search.files")}) {
        const ToolDefinition d = m_registry->definition(name);
        QCOMPARE(d.name, name);
        // Empty effects state that a search changes nothing and runs no commands on the user's
        // behalf.
        QCOMPARE(d.effects, ToolEffects());
        QCOMPARE(d.requiredPermissions, QStringList{"fs.read"});
        QCOMPARE(d.requiredWorkspaceCapabilities, QStringList{"search"});
        QVERIFY(d.supportsCancellation);
    }
    // The workspace must offer search.
    WorkspaceService noSearch(nullptr);
    // The second service opens the same root and differs from the shared one in its declared
    // capabilities, so the 503 can come from nothing but the missing search capability. It needs a
    // registry of its own, because a registry is tied to one workspace.
    QVERIFY(noSearch.open(m_root).ok);
    noSearch.setDeclaredCapabilities(WorkspaceCapabilities::localDefaults().without(WorkspaceCapability::Search));
    ToolRegistry registry(m_permissions.get(), m_bus.get(), &noSearch);
    QVERIFY(registry.registerTool(std::make_unique<SearchGrepTool>(&noSearch)));
    const ToolResult refused = registry.invoke(QStringLiteral("search.grep"), json(R"j({"query": "needle"})j"));
    QCOMPARE(refused.status, 503);
    QCOMPARE(refused.errorCode, QStringLiteral("capability_unavailable"));
}

void TestSearchTools::withoutRipgrep()
{
    // The child is started without a test name and so runs the whole class, this test included.
    // Without the skip each child would start another one.
    if (!mode().isEmpty())
        QSKIP("runs in the parent");
    // Without ripgrep here the parent's rows would not cover it, and both runs would test the
    // built-in walk.
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("rg")).isEmpty(), "ripgrep is missing: run scripts/deps.sh");
    const ProcessRun run = runChild(QStringLiteral("walk"), {});
    QVERIFY2(run.finished && run.exitCode == 0, run.out.constData());
}

void TestSearchTools::cancelDuringSearch_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<bool>("byDeadline");
    QTest::newRow("grep cancelled") << "search.grep" << false;
    QTest::newRow("grep past its deadline") << "search.grep" << true;
}

void TestSearchTools::cancelDuringSearch()
{
    QFETCH(QString, tool);
    QFETCH(bool, byDeadline);
    if (mode() == QLatin1String("walk"))
        QSKIP("needs the stand-in ripgrep");
    if (mode().isEmpty()) {
        // A stand-in that names itself and never answers.
        const QString pidFile = m_dir.path() + QStringLiteral("/rg-%1.pid").arg(QTest::currentDataTag());
        // "cancelDuringSearch:grep cancelled" is QTest's form for one row of one function, so the
        // child runs that row alone. In the script exec keeps the shell's process id, so the noted
        // number is also that of the sleep. The file is appended to because the deadline row
        // starts the search twice, and sleep has its full path because PATH holds nothing but
        // "rg".
        const ProcessRun run = runChild(QStringLiteral("stall:") + pidFile,
                                        {QStringLiteral("cancelDuringSearch:") + QLatin1String(QTest::currentDataTag())},
                                        QStringLiteral("#!/bin/sh\necho $$ >> '%1'\nexec /bin/sleep 60\n").arg(pidFile));
        QVERIFY2(run.finished && run.exitCode == 0, run.out.constData());
        // Every stand-in was ended with its search.
        const QList<QByteArray> pids = readAll(pidFile).split('\n');
        QVERIFY(pids.size() > 1);
        for (const QByteArray &pid : pids) {
            if (!pid.isEmpty())
                QTRY_VERIFY_WITH_TIMEOUT(processGone(pid.toLongLong()), 10000);
        }
        return;
    }
    // Takes everything behind the first colon, so a path that contains colons stays whole.
    const QString pidFile = mode().section(QLatin1Char(':'), 1);
    const QJsonObject args = tool == QLatin1String("search.grep") ? json(R"j({"query": "needle"})j")
                                                                  : json(R"j({"pattern": "*.txt"})j");
    ToolInvokeOptions options;
    options.requestId = QStringLiteral("stalled");
    options.timeoutMs = 0;
    if (byDeadline) {
        // Long enough for the search to begin; the stand-in never ends it.
        options.timeoutMs = 1500;
    }
    ToolRegistry *registry = m_registry.get();
    QFuture<ToolResult> future = QtConcurrent::run([=] { return registry->invoke(tool, args, options); });
    QTRY_VERIFY_WITH_TIMEOUT(!readAll(pidFile).isEmpty(), 10000);
    if (!byDeadline)
        QVERIFY(m_registry->cancel(options.requestId));
    QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 20000);
    const ToolResult result = future.result();
    if (byDeadline) {
        // The registry names a call that ran out of time as such.
        QCOMPARE(result.status, 408);
        QCOMPARE(result.errorCode, QStringLiteral("timed_out"));
        // The tool itself reports the search's end as cancelled.
        ToolExecutionContext ctx;
        ctx.cancelToken = std::make_shared<CancellationToken>();
        ctx.deadlineMs = QDateTime::currentMSecsSinceEpoch() + 1500;
        const ToolResult direct = SearchGrepTool(m_workspace.get()).execute(args, ctx);
        QCOMPARE(direct.status, 499);
        QCOMPARE(direct.errorCode, QStringLiteral("cancelled"));
        QCOMPARE(direct.errorMessage, QStringLiteral("Cancelled"));
        return;
    }
    QCOMPARE(result.status, 499);
    QCOMPARE(result.errorCode, QStringLiteral("cancelled"));
    // Noticed by the search, not by the check before it.
    QCOMPARE(result.errorMessage, QStringLiteral("Cancelled"));
}

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included below it.
VORLEX_TEST_MAIN(TestSearchTools)
#include "tst_searchtools.moc"
