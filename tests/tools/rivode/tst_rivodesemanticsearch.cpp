/*
 * Runs SemanticSearch over a four-file workspace and checks which source answers: the hybrid
 * engine, the BM25 index or a plain keyword search. The "engine" field of the answer names the
 * source, and the other fields are checked to fit it. Each data row builds its own SearchRig, so
 * no index state passes from one row to the next. Further tests cover the limits set by target
 * directories and the requests that are refused.
 */
#include "core/index/codebaseindex.h"
#include "core/index/retrievalengine.h"
#include "tests/support/testenv.h"
#include "tests/tools/rivode/rivodetoolrig.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTest>

using namespace RivodeTest;

namespace {

// A workspace of a few source files, searched through the registry with the
// sources the row asks for: the hybrid engine (with its BM25 index), the BM25
// index alone, or neither.
struct SearchRig : Rig {
    // Writes the files first, then wires the engine if asked for, and registers the tool last. Any
    // value other than "hybrid" or "none" gives BM25 alone.
    explicit SearchRig(const QString &sources)
    {
        writeAll(path(QStringLiteral("src/parser.cpp")),
                 "// Parses the configuration file into settings.\n"
                 "int parseConfiguration(const char *text) {\n  return tokenizeConfiguration(text);\n}\n");
        writeAll(path(QStringLiteral("src/render.cpp")), "void renderWidgetTree() { /* paint every widget */ }\n");
        // Only this file holds "@@##", a query of bare punctuation that the ranked sources find
        // nothing for, which forces the keyword search.
        writeAll(path(QStringLiteral("lib/util.py")), "def helper_marker():\n    return 'odd @@## token'\n");
        // Shares the word "Configuration" with src/parser.cpp, so the directory tests have a match
        // in two folders.
        writeAll(path(QStringLiteral("docs/notes.md")), "Configuration notes and parseConfiguration usage.\n");
        // The engine gets its index and workspace before the workspace is told about it, so it is
        // never attached half set up.
        if (sources == QLatin1String("hybrid")) {
            engine = std::make_unique<RetrievalEngine>();
            engine->setCodebaseIndex(&bm25);
            engine->setWorkspace(&workspace);
            workspace.setRetrievalEngine(engine.get());
        }
        // In hybrid mode the tool holds the BM25 index as well as reaching the engine through the
        // workspace. That lets a row show that an engine without hits leads to the keyword search
        // and not to BM25.
        registry.registerTool(std::make_unique<RivodeSemanticSearchTool>(
            &workspace, sources == QLatin1String("none") ? nullptr : &bm25));
    }
    // The workspace holds a plain pointer to the engine and, as part of the base, outlives it.
    // This body runs before the members are destroyed, so the pointer is cleared while the engine
    // still exists.
    ~SearchRig() { workspace.setRetrievalEngine(nullptr); }

    // Declared before the engine, which points to it: members are destroyed in reverse order, so
    // the engine goes first.
    CodebaseIndex bm25{&workspace};
    // Null unless the sources are "hybrid"; sources() also reads it as the sign of whether engine
    // figures are expected.
    std::unique_ptr<RetrievalEngine> engine;
};

// Keeps the order of the answer and repeats a path for each of its chunks; directories() removes
// the repeats itself.
QStringList pathsOf(const QJsonArray &chunks)
{
    QStringList out;
    for (const QJsonValue &chunk : chunks)
        out.append(chunk.toObject().value(QStringLiteral("path")).toString());
    return out;
}

} // namespace

class TestRivodeSemanticSearch : public QObject {
    Q_OBJECT
private slots:
    void sources_data();
    void sources();
    void directories_data();
    void directories();
    void refusals_data();
    void refusals();
};

void TestRivodeSemanticSearch::sources_data()
{
    QTest::addColumn<QString>("sources");
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("expectedPath");
    QTest::newRow("the hybrid engine answers, its index built on first use")
        << QStringLiteral("hybrid") << QByteArray(R"({"query":"parseConfiguration","explanation":"why"})")
        << QStringLiteral("hybrid_bm25_embed") << QStringLiteral("src/parser.cpp");
    QTest::newRow("without an engine the BM25 index answers")
        << QStringLiteral("bm25") << QByteArray(R"({"query":"renderWidgetTree"})") << QStringLiteral("bm25_local_index")
        << QStringLiteral("src/render.cpp");
    // The file spells it helper_marker, so this row also shows that the keyword search ignores
    // case.
    QTest::newRow("without an index the keyword search answers")
        << QStringLiteral("none") << QByteArray(R"({"query":"HELPER_marker"})") << QStringLiteral("grep_fallback")
        << QStringLiteral("lib/util.py");
    QTest::newRow("nothing ranked by the engine: keyword search, not BM25")
        << QStringLiteral("hybrid") << QByteArray(R"({"query":"@@##"})") << QStringLiteral("grep_fallback")
        << QStringLiteral("lib/util.py");
    QTest::newRow("nothing ranked by BM25: keyword search")
        << QStringLiteral("bm25") << QByteArray(R"({"query":"@@##"})") << QStringLiteral("grep_fallback")
        << QStringLiteral("lib/util.py");
    // A query of spaces counts as absent. The text in pattern occurs only in src/render.cpp, so a
    // hit there proves that pattern was used.
    QTest::newRow("a blank query gives way to pattern")
        << QStringLiteral("none") << QByteArray(R"({"query":"  ","pattern":" paint every "})")
        << QStringLiteral("grep_fallback") << QStringLiteral("src/render.cpp");
    // An empty expected path means that no chunks may come back.
    QTest::newRow("no hit anywhere") << QStringLiteral("hybrid") << QByteArray(R"({"query":"zzqqxxnothing"})")
                                     << QStringLiteral("grep_fallback") << QString();
}

void TestRivodeSemanticSearch::sources()
{
    QFETCH(QString, sources);
    QFETCH(QByteArray, args);
    QFETCH(QString, engine);
    QFETCH(QString, expectedPath);
    SearchRig rig(sources);
    QVERIFY(rig.ok);
    const ToolResult result = rig.call(QStringLiteral("SemanticSearch"), object(args));
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    const QJsonObject data = result.data;
    QCOMPARE(data.value(QStringLiteral("engine")).toString(), engine);
    const QJsonArray chunks = data.value(QStringLiteral("chunks")).toArray();
    QCOMPARE(data.value(QStringLiteral("count")).toInt(), chunks.size());
    // The explanation is handed back unchanged. Where a row gives none, both sides read as an
    // empty string.
    QCOMPARE(data.value(QStringLiteral("explanation")).toString(),
             object(args).value(QStringLiteral("explanation")).toString());
    if (expectedPath.isEmpty()) {
        QVERIFY(chunks.isEmpty());
        QCOMPARE(data.value(QStringLiteral("note")).toString(),
                 QStringLiteral("No semantic or keyword hits; try a more specific query or path."));
    } else {
        // Checks for presence, not first place, as other files can match too: parseConfiguration
        // also stands in docs/notes.md.
        QVERIFY2(pathsOf(chunks).contains(expectedPath), qPrintable(pathsOf(chunks).join(QLatin1Char(','))));
    }

    // The empty object only keeps the row without hits from reading a first chunk that is not
    // there.
    const QJsonObject first = chunks.isEmpty() ? QJsonObject() : chunks.first().toObject();
    if (engine == QLatin1String("grep_fallback")) {
        if (!expectedPath.isEmpty()) {
            QCOMPARE(data.value(QStringLiteral("note")).toString(),
                     QStringLiteral("Returned keyword matches; hybrid index had no ranked hits."));
            // A keyword hit is a single line, so its range starts and ends on the same one; it
            // carries no score or symbol either.
            QCOMPARE(first.value(QStringLiteral("start_line")), first.value(QStringLiteral("end_line")));
            QVERIFY(!first.contains(QStringLiteral("score")));
            QVERIFY(!first.contains(QStringLiteral("symbol")));
        }
        // The engine's figures, even when it had nothing ranked; none without one.
        QCOMPARE(data.value(QStringLiteral("documents_indexed")).toInt(), rig.engine ? 4 : 0);
        // The BM25 row that falls back also has a null engine, so it expects 0 documents and not
        // ready, although an index was there to be asked.
        QCOMPARE(data.value(QStringLiteral("index_ready")).toBool(), bool(rig.engine));
    } else {
        // A ranked answer has no note, and its chunks may span several lines, so the end may lie
        // beyond the start.
        QVERIFY(!data.contains(QStringLiteral("note")));
        QVERIFY(first.contains(QStringLiteral("score")));
        QVERIFY(first.value(QStringLiteral("end_line")).toInt() >= first.value(QStringLiteral("start_line")).toInt());
        QVERIFY(data.value(QStringLiteral("index_ready")).toBool());
        QVERIFY(data.value(QStringLiteral("documents_indexed")).toInt() > 0);
    }
}

void TestRivodeSemanticSearch::directories_data()
{
    QTest::addColumn<QString>("sources");
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<QStringList>("paths");
    // A blank entry between two folders is dropped.
    QTest::newRow("hybrid: the first and third folders")
        << QStringLiteral("hybrid") << QByteArray(R"({"query":"Configuration","target_directories":["docs"," ","src"]})")
        << QStringList{QStringLiteral("docs/notes.md"), QStringLiteral("src/parser.cpp")};
    // Here the blank entry is an empty string, where the hybrid row uses a space; both are
    // dropped, and src still counts.
    QTest::newRow("BM25: the first and third folders")
        << QStringLiteral("bm25") << QByteArray(R"({"query":"Configuration","target_directories":["docs","","src"]})")
        << QStringList{QStringLiteral("docs/notes.md"), QStringLiteral("src/parser.cpp")};
    // src/parser.cpp contains the word too, but src is not the first folder, so only the file in
    // docs is expected.
    QTest::newRow("keyword search: the first folder only")
        << QStringLiteral("none") << QByteArray(R"({"query":"Configuration","target_directories":["docs"," ","src"]})")
        << QStringList{QStringLiteral("docs/notes.md")};
}

void TestRivodeSemanticSearch::directories()
{
    QFETCH(QString, sources);
    QFETCH(QByteArray, args);
    QFETCH(QStringList, paths);
    SearchRig rig(sources);
    QVERIFY(rig.ok);
    const ToolResult result = rig.call(QStringLiteral("SemanticSearch"), object(args));
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QStringList found = pathsOf(result.data.value(QStringLiteral("chunks")).toArray());
    // A file may supply several chunks and the ranking sets their order. Removing repeats and
    // sorting leaves just the set of files, which the expected lists give in sorted order.
    found.removeDuplicates();
    found.sort();
    QCOMPARE(found, paths);
}

void TestRivodeSemanticSearch::refusals_data()
{
    QTest::addColumn<QByteArray>("args");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    // Blank text counts as missing under either name, so the request fails with 400 before any
    // search.
    QTest::newRow("no query under any name") << QByteArray(R"({"query":" ","q":""})") << false << 400
                                             << QStringLiteral("invalid_input");
    // An empty code in a row means that the error code is not compared, only the status.
    QTest::newRow("the keyword search refuses a folder outside")
        << QByteArray(R"({"query":"x","target_directories":["../.."]})") << false << 400 << QString();
    QTest::newRow("a missing folder") << QByteArray(R"({"query":"x","target_directories":["nowhere"]})") << false
                                      << 400 << QString();
    // The query is valid, so the 499 can come only from the token, which is cancelled before
    // execute() is called.
    QTest::newRow("cancelled before it starts") << QByteArray(R"({"query":"x"})") << true << 499
                                                << QStringLiteral("cancelled");
}

void TestRivodeSemanticSearch::refusals()
{
    QFETCH(QByteArray, args);
    QFETCH(bool, cancelled);
    QFETCH(int, status);
    QFETCH(QString, code);
    SearchRig rig(QStringLiteral("none"));
    QVERIFY(rig.ok);
    // Built apart from the registered tool and executed directly, so that the test can pass its
    // own context with the cancel token. The null index leaves only the keyword search.
    RivodeSemanticSearchTool tool(&rig.workspace, nullptr);
    ToolExecutionContext ctx;
    ctx.cancelToken = std::make_shared<CancellationToken>();
    if (cancelled)
        ctx.cancelToken->requestCancel();
    const ToolResult result = tool.execute(object(args), ctx);
    QVERIFY(!result.ok);
    QCOMPARE(result.status, status);
    if (!code.isEmpty())
        QCOMPARE(result.errorCode, code);
    if (code == QLatin1String("invalid_input"))
        QCOMPARE(result.errorMessage, QStringLiteral("query is required for SemanticSearch (also accepts pattern). "
                                                     "Do not confuse with Grep, which requires pattern."));
    // Does not depend on the row: without a workspace even a valid query ends in a 500, unlike the
    // 400 given for bad input.
    const ToolResult orphan = RivodeSemanticSearchTool(nullptr, nullptr).execute(object(R"({"query":"x"})"),
                                                                                  ToolExecutionContext());
    QCOMPARE(orphan.status, 500);
    QCOMPARE(orphan.errorMessage, QStringLiteral("Workspace missing"));
}

VORLEX_TEST_MAIN(TestRivodeSemanticSearch)
#include "tst_rivodesemanticsearch.moc"
