#include "core/events/eventbus.h"
#include "core/index/retrievalengine.h"
#include "core/lsp/lspclient.h"
#include "core/permissions/permissionengine.h"
#include "core/tools/lsp/lspdiagnosticstool.h"
#include "core/tools/lsp/lsppositiontools.h"
#include "core/tools/lsp/lspsymboltools.h"
#include "core/tools/lsp/lsptoolhelpers.h"
#include "core/tools/toolregistry.h"
#include "tests/lsp/lspstubbin.h"
#include "tests/support/testenv.h"

#include <QFuture>
#include <QJsonArray>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

// The language-server tools over the manager and stand-in servers (named like
// clangd and pyright), called through the registry from a pool thread while
// this thread, the manager's, runs its loop, and from this thread itself.

namespace {

// Text that doesn't parse gives an empty object, not an error, so a typo in a literal shows up as
// a failed comparison or as missing arguments.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Reduces a message log to the method names that concern one document, in the order the server got
// them. Messages without a textDocument, such as the initialize request, yield an empty uri and
// drop out.
QStringList methodsFor(const QList<QJsonObject> &messages, const QString &uriSuffix)
{
    QStringList out;
    for (const QJsonObject &m : messages) {
        const QString uri = m.value("params").toObject().value("textDocument").toObject().value("uri").toString();
        if (uri.endsWith(uriSuffix))
            out << m.value("method").toString();
    }
    return out;
}

} // namespace

// Qt Test runs the private slots in the order they are declared here, between initTestCase and
// cleanupTestCase. Several slots reuse src/b.cpp and src/e.cpp, so a new slot must leave both
// closed, or the exact open and close sequences checked elsewhere change.
class TestLspTools : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void rows_data();
    void rows();
    void fromManagerThread();
    void documentOpenedForOneQuery();
    void editorDocumentStaysOpen();
    void editorOpensDuringToolQuery();
    void largeFileCutAt2MiB();
    void cancelWhileWaiting();
    void lateAnswerAfterTimeout();
    void diagnostics();
    void diagnosticsWithoutServers();
    void workspaceSymbols();
    void noManager();
    void definitions();

private:
    [[nodiscard]] ToolResult invokeOnPool(const QString &name, const QJsonObject &args,
                                          const ToolInvokeOptions &options = {});
    // The stub root's last directory is expected to be "root", so src/b.cpp becomes
    // "/root/src/b.cpp". Matching on this tail avoids having to build the full file URI of a
    // temporary directory.
    [[nodiscard]] QString uriTail(const QString &relative) const { return QStringLiteral("/root/") + relative; }

    std::unique_ptr<StubServers> m_stubs;
    // Holds the extra and the outside folder. It is a separate temporary directory, so neither of
    // them lies below the workspace root.
    QTemporaryDir m_others;
    QString m_root;
    QString m_extra;
    QString m_outside;
    // The manager and the registry are built with raw pointers to objects declared above them.
    // Members are destroyed in reverse order, so keep both below what they point to.
    std::unique_ptr<EventBus> m_bus;
    std::unique_ptr<PermissionEngine> m_permissions;
    std::unique_ptr<WorkspaceService> m_workspace;
    std::unique_ptr<RetrievalEngine> m_engine;
    std::unique_ptr<LspManager> m_manager;
    std::unique_ptr<ToolRegistry> m_registry;
};

void TestLspTools::initTestCase()
{
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1-test"));
    m_stubs = std::make_unique<StubServers>();
    m_stubs->install(QStringLiteral("clangd"), QStringLiteral("clangd"));
    m_stubs->install(QStringLiteral("pyright-langserver"), QStringLiteral("pyright"));
    // Both base paths are made canonical because a temporary directory may itself be reached
    // through a link. Prefix checks and the relative paths expected in the rows then start from
    // the same real location.
    m_root = QFileInfo(m_stubs->root()).canonicalFilePath();
    const QString others = QFileInfo(m_others.path()).canonicalFilePath();
    m_extra = others + QStringLiteral("/extra");
    m_outside = others + QStringLiteral("/outside");
    writeFile(m_root + "/src/a.cpp", "int a;\nint b;\nint c;\n");
    writeFile(m_root + "/src/b.cpp", "int b;\n");
    writeFile(m_root + "/src/e.cpp", "int e;\n");
    writeFile(m_root + "/notes.txt", "text\n");
    // A directory with a source suffix: the name alone would pick clangd, so the tool has to
    // notice that it isn't a file.
    QDir().mkpath(m_root + "/folder.cpp");
    writeFile(m_extra + "/x.cpp", "int x;\n");
    writeFile(m_outside + "/o.cpp", "int o;\n");
    // The link sits inside the root but its target doesn't, so out_link/o.cpp looks acceptable
    // until links are resolved.
    QVERIFY(QFile::link(m_outside, m_root + "/out_link"));

    m_bus = std::make_unique<EventBus>();
    m_permissions = std::make_unique<PermissionEngine>(m_bus.get());
    m_workspace = std::make_unique<WorkspaceService>(m_bus.get());
    QVERIFY(m_workspace->open(m_root).ok);
    QVERIFY(m_workspace->addExtraFolder(m_extra));
    m_engine = std::make_unique<RetrievalEngine>();
    m_workspace->setRetrievalEngine(m_engine.get());
    m_manager = std::make_unique<LspManager>(m_workspace.get());
    // With restarts on workspace changes switched off, the explicit call below is what starts the
    // servers.
    m_manager->setRestartOnWorkspaceChange(false);
    m_manager->restartForWorkspace();
    // Start-up is asynchronous, so both servers must report ready before any slot runs. x.py is
    // never created: readiness is looked up from the path, and the file need not exist.
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->hasReadyClientForPath(m_root + "/src/a.cpp"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->hasReadyClientForPath(m_root + "/x.py"), 20000);

    m_registry = std::make_unique<ToolRegistry>(m_permissions.get(), m_bus.get(), m_workspace.get());
    // The registry owns the tools, but the tools get only raw pointers to the manager and the
    // workspace.
    LspManager *manager = m_manager.get();
    WorkspaceService *workspace = m_workspace.get();
    QVERIFY(m_registry->registerTool(std::make_unique<LspDiagnosticsTool>(manager, workspace)));
    QVERIFY(m_registry->registerTool(std::make_unique<LspHoverTool>(manager, workspace)));
    QVERIFY(m_registry->registerTool(std::make_unique<LspDefinitionTool>(manager, workspace)));
    QVERIFY(m_registry->registerTool(std::make_unique<LspReferencesTool>(manager, workspace)));
    QVERIFY(m_registry->registerTool(std::make_unique<LspDocumentSymbolsTool>(manager, workspace)));
    QVERIFY(m_registry->registerTool(std::make_unique<LspWorkspaceSymbolsTool>(manager, workspace)));
}

void TestLspTools::cleanupTestCase()
{
    m_registry.reset();
    m_manager.reset();
    m_stubs.reset();
}

// Runs the call on a pool thread while this thread spins its event loop, which the manager needs
// to deliver the answer. A plain wait on the future would block that loop. After 30 seconds
// without a result the caller gets a 500 "test_hang" in place of a blocking result().
ToolResult TestLspTools::invokeOnPool(const QString &name, const QJsonObject &args, const ToolInvokeOptions &options)
{
    ToolRegistry *registry = m_registry.get();
    // Captures by value, so the worker keeps its own name, arguments and options even if the wait
    // below gives up and this function returns.
    QFuture<ToolResult> future = QtConcurrent::run([=] { return registry->invoke(name, args, options); });
    // On failure QTRY_VERIFY executes a bare return, which wouldn't compile in a function that
    // returns a ToolResult. The lambda gives it a void function to leave.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 30000); }();
    return future.isFinished() ? future.result() : ToolResult::fail(500, QStringLiteral("test_hang"), QString());
}

void TestLspTools::rows_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QJsonObject>("data");

    // Placeholder for rows that expect an error: rows() compares data only when the call
    // succeeded.
    const QJsonObject any;
    QTest::newRow("hover, positions 1-based")
        << "lsp.hover" << json(R"j({"path": "src/a.cpp", "line": 3, "column": 5})j") << 200 << ""
        << json(R"j({"contents": "clangd hover 2:4", "valid": true})j");
    QTest::newRow("hover without a column asks at column 1")
        << "lsp.hover" << json(R"j({"path": "src/a.cpp", "line": 2})j") << 200 << ""
        << json(R"j({"contents": "clangd hover 1:0", "valid": true})j");
    QTest::newRow("a path through .. inside the root")
        << "lsp.hover" << json(R"j({"path": "src/../src/a.cpp", "line": 1})j") << 200 << ""
        << json(R"j({"contents": "clangd hover 0:0", "valid": true})j");
    QTest::newRow("definition")
        << "lsp.definition" << json(R"j({"path": "src/a.cpp", "line": 2, "column": 3})j") << 200 << ""
        << json(R"j({"count": 1, "locations": [{"path": "src/a.cpp", "line": 2, "column": 3, "end_line": 2, "end_column": 4}]})j");
    QTest::newRow("references")
        << "lsp.references" << json(R"j({"path": "src/b.cpp", "line": 1, "column": 1})j") << 200 << ""
        << json(R"j({"count": 1, "locations": [{"path": "src/b.cpp", "line": 1, "column": 1, "end_line": 1, "end_column": 2}]})j");
    // The count covers top-level symbols only: "inner" is a child of "sym", so two symbols still
    // give a count of 1.
    QTest::newRow("nested document symbols count the top level")
        << "lsp.document_symbols" << json(R"j({"path": "src/a.cpp"})j") << 200 << ""
        << json(R"j({"count": 1, "symbols": [{"name": "sym", "detail": "", "kind": 12, "line": 1, "column": 5,
                    "end_line": 1, "end_column": 8, "children": [{"name": "inner", "detail": "", "kind": 6, "line": 2,
                    "column": 3, "end_line": 2, "end_column": 8, "children": []}]}]})j");
    // Results name files relative to the main root even when they live in another workspace
    // folder, so the expected path climbs out of the root with "..".
    QTest::newRow("a file in an extra workspace folder")
        << "lsp.definition" << QJsonObject{{"path", m_extra + "/x.cpp"}, {"line", 1}} << 200 << ""
        << QJsonObject{{"count", 1},
                       {"locations", QJsonArray{QJsonObject{{"path", QDir(m_root).relativeFilePath(m_extra + "/x.cpp")},
                                                            {"line", 1}, {"column", 1}, {"end_line", 1}, {"end_column", 2}}}}};
    QTest::newRow("text file has no server")
        << "lsp.hover" << json(R"j({"path": "notes.txt", "line": 1})j") << 503 << "lsp_unavailable" << any;
    QTest::newRow("missing file")
        << "lsp.hover" << json(R"j({"path": "src/gone.cpp", "line": 1})j") << 404 << "not_found" << any;
    QTest::newRow("a directory")
        << "lsp.document_symbols" << json(R"j({"path": "folder.cpp"})j") << 404 << "not_found" << any;
    QTest::newRow("link leading out")
        << "lsp.hover" << json(R"j({"path": "out_link/o.cpp", "line": 1})j") << 400 << "path_outside_workspace" << any;
    QTest::newRow("parent of the root")
        << "lsp.definition" << json(R"j({"path": "../outside/o.cpp", "line": 1})j") << 400 << "path_outside_workspace" << any;
    QTest::newRow("outside by absolute path")
        << "lsp.references" << QJsonObject{{"path", m_outside + "/o.cpp"}, {"line", 1}} << 400 << "path_outside_workspace" << any;
    // The explicit length of 11 keeps the NUL: 9 characters of path, the NUL and the "x". Without
    // it the string would end at src/a.cpp, a valid path.
    QTest::newRow("NUL in the path")
        << "lsp.hover" << QJsonObject{{"path", QString::fromUtf8("src/a.cpp\0x", 11)}, {"line", 1}} << 400 << "invalid_path" << any;
    // Lines start at 1, so 0 is refused as invalid input, with a different code from the path
    // errors above.
    QTest::newRow("line 0: schema")
        << "lsp.hover" << json(R"j({"path": "src/a.cpp", "line": 0})j") << 400 << "invalid_input" << any;
    QTest::newRow("diagnostics: link leading out")
        << "lsp.diagnostics" << json(R"j({"path": "out_link/o.cpp"})j") << 400 << "path_outside_workspace" << any;
}

void TestLspTools::rows()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QJsonObject, data);
    const ToolResult result = invokeOnPool(tool, args);
    // Status and code are checked first, with the error message printed on a mismatch, so a
    // failing row shows what the tool reported.
    QVERIFY2(result.status == status && result.errorCode == code,
             qPrintable(QStringLiteral("%1 %2 %3").arg(result.status).arg(result.errorCode, result.errorMessage)));
    if (result.ok)
        QCOMPARE(result.data, data);
}

// Here the caller occupies the very thread whose loop serves the manager. A tool that merely
// blocked until that loop delivered an answer would hang, so this covers the other way of waiting
// than invokeOnPool.
void TestLspTools::fromManagerThread()
{
    const ToolResult hover = m_registry->invoke(QStringLiteral("lsp.hover"), json(R"j({"path": "src/e.cpp", "line": 1})j"));
    QVERIFY2(hover.ok, qPrintable(hover.errorMessage));
    QCOMPARE(hover.data.value("contents").toString(), QStringLiteral("clangd hover 0:0"));
    const ToolResult symbols = m_registry->invoke(QStringLiteral("lsp.workspace_symbols"), json(R"j({"query": "q"})j"));
    QVERIFY(symbols.ok);
    // Whichever server is ready first answers.
    const QString name = symbols.data.value("symbols").toArray().first().toObject().value("name").toString();
    QVERIFY2(name == QLatin1String("clangd:q") || name == QLatin1String("pyright:q"), qPrintable(name));
    // The close may follow after invoke has returned, hence the wait. editorDocumentStaysOpen uses
    // the same file later and needs it closed at its start.
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->isDocumentOpen(m_root + "/src/e.cpp"), 10000);
}

void TestLspTools::documentOpenedForOneQuery()
{
    // The log grows over the whole run. Its size now marks where this slot's messages begin, and
    // mid(before) cuts off the earlier ones.
    const qsizetype before = m_stubs->messages(QStringLiteral("clangd")).size();
    QVERIFY(invokeOnPool(QStringLiteral("lsp.hover"), json(R"j({"path": "src/b.cpp", "line": 1})j")).ok);
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->isDocumentOpen(m_root + "/src/b.cpp"), 10000);
    // The exact list also rules out a second open or a missing close. It is polled because the
    // server may log a message some time after the client sent it.
    QTRY_VERIFY_WITH_TIMEOUT(methodsFor(m_stubs->messages(QStringLiteral("clangd")).mid(before), uriTail("src/b.cpp"))
                                 == (QStringList{"textDocument/didOpen", "textDocument/hover", "textDocument/didClose"}),
                             10000);
}

void TestLspTools::editorDocumentStaysOpen()
{
    const QString path = m_root + "/src/e.cpp";
    m_manager->documentOpened(path, QStringLiteral("int e;\n"));
    // The open has to be in the log before the mark below is taken; otherwise it could land after
    // the mark and look like an open made by a tool. The last entry is tested because an earlier
    // slot already opened and closed this file.
    QTRY_VERIFY_WITH_TIMEOUT(methodsFor(m_stubs->messages(QStringLiteral("clangd")), uriTail("src/e.cpp"))
                                 .endsWith(QStringLiteral("textDocument/didOpen")),
                             10000);
    const qsizetype before = m_stubs->messages(QStringLiteral("clangd")).size();
    QVERIFY(invokeOnPool(QStringLiteral("lsp.document_symbols"), json(R"j({"path": "src/e.cpp"})j")).ok);
    QVERIFY(invokeOnPool(QStringLiteral("lsp.hover"), json(R"j({"path": "src/e.cpp", "line": 1})j")).ok);
    QVERIFY(m_manager->isDocumentOpen(path));
    // Two tool calls on a document the editor holds add just their own requests: no open before
    // them and no close after them.
    QTRY_COMPARE_WITH_TIMEOUT(methodsFor(m_stubs->messages(QStringLiteral("clangd")).mid(before), uriTail("src/e.cpp")),
                              (QStringList{"textDocument/documentSymbol", "textDocument/hover"}), 10000);
    m_manager->documentClosed(path);
}

// The tool's close comes after an editor opened the same file: the editor's
// document stays open, and the server never sees two opens in a row.
void TestLspTools::editorOpensDuringToolQuery()
{
    const QString path = m_root + "/src/b.cpp";
    const qsizetype before = m_stubs->messages(QStringLiteral("clangd")).size();
    bool openedHere = false;
    QString error;
    // Calls the helpers directly instead of a tool, so that the editor's open can be placed
    // exactly between the tool's open and its release.
    QVERIFY2(LspTools::ensureDocumentOpen(m_manager.get(), m_workspace.get(), path, &openedHere, &error, {}),
             qPrintable(error));
    // The flag reports that this call did the opening, so a release is owed.
    QVERIFY(openedHere);
    m_manager->documentOpened(path, QStringLiteral("int edited;\n"));
    LspTools::releaseDocument(m_manager.get(), path);
    QVERIFY(m_manager->isDocumentOpen(path));
    // The editor's text replaces the tool's through a close and a new open. The release that
    // follows adds no message, so the list ends with the editor's open.
    QTRY_COMPARE_WITH_TIMEOUT(methodsFor(m_stubs->messages(QStringLiteral("clangd")).mid(before), uriTail("src/b.cpp")),
                              (QStringList{"textDocument/didOpen", "textDocument/didClose", "textDocument/didOpen"}),
                              10000);
    m_manager->documentClosed(path);
    QTRY_VERIFY_WITH_TIMEOUT(methodsFor(m_stubs->messages(QStringLiteral("clangd")).mid(before), uriTail("src/b.cpp"))
                                 .endsWith(QStringLiteral("textDocument/didClose")),
                             10000);
}

void TestLspTools::largeFileCutAt2MiB()
{
    // The two bytes of "é" straddle the cut.
    QByteArray bytes(2097151, 'a');
    // With 2097151 bytes of "a" in front, the first byte of "é" is the last one inside the 2 MiB
    // limit of 2097152 and its second byte is the first one outside.
    bytes += "\xc3\xa9";
    bytes += QByteArray(3 * 1024 * 1024 - bytes.size(), 'b');
    writeFile(m_root + "/big.cpp", bytes);
    const qsizetype before = m_stubs->messages(QStringLiteral("clangd")).size();
    QVERIFY(invokeOnPool(QStringLiteral("lsp.hover"), json(R"j({"path": "big.cpp", "line": 1})j")).ok);
    QString text;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // The result says nothing about how much text was sent, so the text is taken from the
            // didOpen message the server received.
            for (const QJsonObject &m : m_stubs->messages(QStringLiteral("clangd"), "textDocument/didOpen")) {
                const QJsonObject doc = m.value("params").toObject().value("textDocument").toObject();
                if (doc.value("uri").toString().endsWith("/big.cpp"))
                    text = doc.value("text").toString();
            }
            return !text.isEmpty();
        }(),
        10000);
    Q_UNUSED(before);
    // The lone first byte of "é" decodes to one replacement character, so 2097151 letters plus
    // that one make 2097152 characters. A limit counted in decoded characters would have kept the
    // "é" itself as the last one.
    QCOMPARE(text.size(), 2097152);
    QCOMPARE(text.back(), QChar(QChar::ReplacementCharacter));
    QVERIFY(!text.contains(QLatin1Char('b')));
}

void TestLspTools::cancelWhileWaiting()
{
    ToolInvokeOptions options;
    options.requestId = QStringLiteral("waiting");
    // The worker gets a copy of the options, but the copied shared pointer still refers to this
    // token, so cancelling it here reaches the running call.
    options.cancelToken = std::make_shared<CancellationToken>();
    ToolRegistry *registry = m_registry.get();
    // Line 99 is never answered.
    QFuture<ToolResult> future = QtConcurrent::run([=] {
        return registry->invoke(QStringLiteral("lsp.hover"), json(R"j({"path": "src/b.cpp", "line": 99})j"), options);
    });
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const QJsonObject &m : m_stubs->messages(QStringLiteral("clangd"), "textDocument/hover")) {
                if (m.value("params").toObject().value("position").toObject().value("line").toInt() == 98)
                    return true;
            }
            return false;
        }(),
        10000);
    options.cancelToken->requestCancel();
    QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 10000);
    QCOMPARE(future.result().status, 499);
    QCOMPARE(future.result().errorCode, QStringLiteral("cancelled"));
    // The document opened for the call is closed.
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->isDocumentOpen(m_root + "/src/b.cpp"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(methodsFor(m_stubs->messages(QStringLiteral("clangd")), uriTail("src/b.cpp")).last(),
                              QStringLiteral("textDocument/didClose"), 10000);
}

void TestLspTools::lateAnswerAfterTimeout()
{
    // The client's own time-out must not answer first.
    m_manager->clientForLanguage(QStringLiteral("cpp"))->setRequestTimeoutMs(120000);
    // No deadline: the wait gives up after its own 15 s. Line 98 is answered
    // only when the next message (the close after the time-out) arrives.
    LspHoverTool tool(m_manager.get(), m_workspace.get());
    // Runs the tool itself rather than going through the registry, with a context that carries a
    // token but sets no deadline. Capturing the tool by reference works because the slot waits for
    // the future before the tool goes out of scope.
    QFuture<ToolResult> future = QtConcurrent::run([&tool] {
        ToolExecutionContext ctx;
        ctx.cancelToken = std::make_shared<CancellationToken>();
        return tool.execute(json(R"j({"path": "src/b.cpp", "line": 98})j"), ctx);
    });
    QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 30000);
    const ToolResult result = future.result();
    QCOMPARE(result.status, 504);
    QCOMPARE(result.errorCode, QStringLiteral("timeout"));
    // The text is checked as well as the code, so that this time-out isn't mistaken for another
    // failure.
    QCOMPARE(result.errorMessage, QStringLiteral("LSP request timed out"));
    // The close went out and brought the late answer, which changed nothing.
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->isDocumentOpen(m_root + "/src/b.cpp"), 10000);
    const ToolResult next = invokeOnPool(QStringLiteral("lsp.hover"), json(R"j({"path": "src/b.cpp", "line": 1})j"));
    QCOMPARE(next.data.value("contents").toString(), QStringLiteral("clangd hover 0:0"));
    QCOMPARE(result.status, 504);
}

void TestLspTools::diagnostics()
{
    const QString path = m_root + "/src/a.cpp";
    m_manager->documentOpened(path, QStringLiteral("int a;\n"));
    // Diagnostics arrive from the server unasked, some time after the open. The tool calls below
    // need them in the manager's cache first.
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->diagnosticsFor(path).isEmpty(), 10000);
    const ToolResult all = invokeOnPool(QStringLiteral("lsp.diagnostics"), QJsonObject());
    QVERIFY(all.ok);
    QCOMPARE(all.data.value("lsp_ready").toBool(), true);
    QCOMPARE(all.data.value("status").toString(), m_manager->statusText());
    const ToolResult one = invokeOnPool(QStringLiteral("lsp.diagnostics"), json(R"j({"path": "src/a.cpp"})j"));
    QVERIFY(one.ok);
    QCOMPARE(one.data.value("count").toInt(), 1);
    QCOMPARE(one.data.value("diagnostics").toArray().first().toObject(),
             json(R"j({"path": "src/a.cpp", "message": "clangd sees v1", "source": "clangd", "severity": 1,
                      "line": 1, "column": 1, "end_line": 1, "end_column": 2})j"));
    QCOMPARE(one.data.value("lsp_ready").toBool(), true);
    // A file gone since its diagnostics were cached.
    writeFile(m_root + "/src/gone_later.cpp", "int g;\n");
    m_manager->documentOpened(m_root + "/src/gone_later.cpp", QStringLiteral("int g;\n"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->diagnosticsFor(m_root + "/src/gone_later.cpp").isEmpty(), 10000);
    // The cached entry remains, but the path is checked against the disk, so the tool answers 404
    // instead of listing diagnostics for a file that no longer exists.
    QVERIFY(QFile::remove(m_root + "/src/gone_later.cpp"));
    const ToolResult gone = invokeOnPool(QStringLiteral("lsp.diagnostics"), json(R"j({"path": "src/gone_later.cpp"})j"));
    QCOMPARE(gone.status, 404);
    m_manager->documentClosed(m_root + "/src/gone_later.cpp");
    m_manager->documentClosed(path);
}

void TestLspTools::diagnosticsWithoutServers()
{
    const QByteArray path = qgetenv("PATH");
    // Servers are searched for on PATH when the manager starts, so an unusable PATH makes the
    // search fail. The old value is put back right after the start, as the environment belongs to
    // the whole process.
    qputenv("PATH", QByteArray("/nonexistent"));
    WorkspaceService workspace(nullptr);
    QVERIFY(workspace.open(m_root).ok);
    LspManager manager(&workspace);
    manager.setRestartOnWorkspaceChange(false);
    manager.restartForWorkspace();
    qputenv("PATH", path);
    QVERIFY(manager.statusText().contains(QLatin1String("No language servers found")));
    LspDiagnosticsTool tool(&manager, &workspace);
    ToolResult result;
    QFuture<ToolResult> future = QtConcurrent::run([&tool] { return tool.execute(QJsonObject(), ToolExecutionContext()); });
    QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 10000);
    result = future.result();
    // Having no server isn't an error for diagnostics: the call succeeds with a count of 0, and
    // lsp_ready tells the caller why the list is empty. The symbol and hover tools below fail
    // instead.
    QVERIFY(result.ok);
    QCOMPARE(result.data.value("lsp_ready").toBool(), false);
    QCOMPARE(result.data.value("count").toInt(), 0);
    // No server ready and nothing cached.
    LspWorkspaceSymbolsTool symbols(&manager, &workspace);
    const ToolResult none = symbols.execute(json(R"j({"query": "x"})j"), ToolExecutionContext());
    QCOMPARE(none.status, 503);
    QCOMPARE(none.errorMessage, QStringLiteral("No language server is ready"));
    // A file whose server is missing.
    LspHoverTool hover(&manager, &workspace);
    QCOMPARE(hover.execute(json(R"j({"path": "src/a.cpp", "line": 1})j"), ToolExecutionContext()).errorMessage,
             QStringLiteral("No ready language server for this file"));
}

void TestLspTools::workspaceSymbols()
{
    IndexSymbol widget{QStringLiteral("WidgetFactory"), QStringLiteral("ui"), m_root + "/src/a.cpp", "src/a.cpp", 5, 3, 1};
    // This symbol has no relative path, so the result further down has to fall back to the
    // absolute one.
    IndexSymbol other{QStringLiteral("parse"), QString(), m_outside + "/o.cpp", QString(), 12, 1, 1};
    m_engine->setWorkspaceSymbols({widget, other});

    // A ready server answers; its list is not filtered again.
    const ToolResult served = invokeOnPool(QStringLiteral("lsp.workspace_symbols"), json(R"j({"query": "Wid"})j"));
    // The index holds WidgetFactory, which also matches "Wid", yet the answer comes from a server:
    // a ready server takes precedence over the cache.
    QVERIFY(served.ok);
    QJsonObject data = served.data;
    QJsonArray list = data.value("symbols").toArray();
    QJsonObject first = list.first().toObject();
    // Either server may have answered, so the prefix is normalised to "clangd:" before comparing.
    // JSON values are copies, which is why the changed object is put back into the list and the
    // list into the data.
    first.insert("name", first.value("name").toString().replace(QLatin1String("pyright:"), QLatin1String("clangd:")));
    list.replace(0, first);
    data.insert("symbols", list);
    QCOMPARE(data, json(R"j({"count": 1, "symbols": [{"name": "clangd:Wid", "container": "", "kind": 12,
                              "path": "/nowhere/x", "line": 3, "column": 1}]})j"));

    // No server ready: the cache, filtered in any letter case.
    WorkspaceService workspace(nullptr);
    QVERIFY(workspace.open(m_root).ok);
    workspace.setRetrievalEngine(m_engine.get());
    // This manager is never started, so it has no ready server and the tool turns to the engine's
    // symbols. The "source" entry in the result marks an answer from there.
    LspManager idle(&workspace);
    LspWorkspaceSymbolsTool tool(&idle, &workspace);
    const ToolResult cached = tool.execute(json(R"j({"query": "widget"})j"), ToolExecutionContext());
    QVERIFY(cached.ok);
    QCOMPARE(cached.data, json(R"j({"count": 1, "source": "index_cache", "symbols": [{"name": "WidgetFactory",
                                     "container": "ui", "kind": 5, "path": "src/a.cpp", "line": 3, "column": 1}]})j"));
    const ToolResult outsider = tool.execute(json(R"j({"query": "PARSE"})j"), ToolExecutionContext());
    QCOMPARE(outsider.data.value("symbols").toArray().first().toObject().value("path").toString(),
             m_outside + "/o.cpp");
    const ToolResult nothing = tool.execute(json(R"j({"query": "zzz"})j"), ToolExecutionContext());
    // No match in the cache gives 503, not an empty success, because without a server the cache
    // can't show that the symbol doesn't exist.
    QCOMPARE(nothing.status, 503);
    QCOMPARE(nothing.errorCode, QStringLiteral("lsp_unavailable"));
    // The engine is shared with the main workspace, so its symbols are cleared again for the slots
    // that follow.
    m_engine->setWorkspaceSymbols({});
}

void TestLspTools::noManager()
{
    // One set of arguments serves all the tools. The workspace symbol search gets no query in it,
    // so the missing manager has to be reported before the arguments are judged.
    const QList<ITool *> tools{new LspDiagnosticsTool(nullptr, m_workspace.get()),
                               new LspHoverTool(nullptr, m_workspace.get()),
                               new LspDefinitionTool(nullptr, m_workspace.get()),
                               new LspReferencesTool(nullptr, m_workspace.get()),
                               new LspDocumentSymbolsTool(nullptr, m_workspace.get()),
                               new LspWorkspaceSymbolsTool(nullptr, m_workspace.get())};
    for (ITool *tool : tools) {
        // Takes over the raw pointer, so each tool is deleted at the end of its pass through the
        // loop.
        const std::unique_ptr<ITool> owned(tool);
        const ToolResult result = tool->execute(json(R"j({"path": "src/a.cpp", "line": 1})j"), ToolExecutionContext());
        QCOMPARE(result.status, 503);
        QCOMPARE(result.errorMessage, QStringLiteral("LSP manager missing"));
    }
    LspHoverTool noWorkspace(m_manager.get(), nullptr);
    const ToolResult result = noWorkspace.execute(json(R"j({"path": "src/a.cpp", "line": 1})j"), ToolExecutionContext());
    QCOMPARE(result.status, 500);
    QCOMPARE(result.errorMessage, QStringLiteral("Workspace missing"));
}

void TestLspTools::definitions()
{
    for (const QString &name : m_registry->toolNames()) {
        const ToolDefinition d = m_registry->definition(name);
        // A default ToolEffects means that the tool declares no effects of its own.
        QCOMPARE(d.effects, ToolEffects());
        QCOMPARE(d.requiredWorkspaceCapabilities, QStringList{"lsp"});
        // The diagnostics tool is the one that doesn't offer cancellation.
        QCOMPARE(d.supportsCancellation, name != QLatin1String("lsp.diagnostics"));
    }
    // The loop would pass on an empty registry, so the number of tools is checked too.
    QCOMPARE(m_registry->toolNames().size(), 6);
}

// The test class is declared in a source file rather than a header, so the moc output has to be
// included below it to supply the code behind Q_OBJECT.
VORLEX_TEST_MAIN(TestLspTools)
#include "tst_lsptools.moc"
