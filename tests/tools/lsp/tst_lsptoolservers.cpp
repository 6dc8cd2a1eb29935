#include "core/events/eventbus.h"
#include "core/index/retrievalengine.h"
#include "core/lsp/lspmanager.h"
#include "core/permissions/permissionengine.h"
#include "core/tools/lsp/lspdiagnosticstool.h"
#include "core/tools/lsp/lsppositiontools.h"
#include "core/tools/lsp/lspsymboltools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <csignal>
#include <sys/types.h>

// The language-server tools over the real servers: Debian's clangd on a small
// C++ project with a compilation database, and the pinned pyright on a small
// package, called through the registry from a pool thread. A missing server
// fails.

namespace {

constexpr int kServerWaitMs = 90000;

const char kShapesH[] = "#pragma once\n"
                        "#include <string>\n"
                        "class Shape {\n"
                        "public:\n"
                        "    int area() const;\n"
                        "    std::string label() const;\n"
                        "};\n";
const char kMainCpp[] = "#include \"shapes.h\"\n"
                        "int twice(int v) { return v + v; }\n"
                        "int main() {\n"
                        "    std::string s;\n"
                        "    return twice(int(s.size()));\n"
                        "}\n";

QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}


// A small C++ project with its compilation database, in `proj` below `dir`; its root.
QString writeClangdProject(const QString &dir)
{
    const QString root = QFileInfo(dir).canonicalFilePath() + QStringLiteral("/proj");
    writeFile(root + "/include/shapes.h", kShapesH);
    writeFile(root + "/src/main.cpp", kMainCpp);
    const QJsonArray database{QJsonObject{{"directory", root},
                                          {"file", "src/main.cpp"},
                                          {"command", "c++ -std=c++17 -Iinclude -c src/main.cpp"}}};
    writeFile(root + "/compile_commands.json", QJsonDocument(database).toJson());
    return root;
}

// Starts the workspace's servers with clangd alone on PATH (no node, so no
// other server), then gives the tools node back.
void startWithClangdAlone(LspManager &manager)
{
    qputenv("PATH", "/usr/bin:/bin");
    manager.setRestartOnWorkspaceChange(false);
    manager.restartForWorkspace();
    qputenv("PATH", QByteArray(LSP_NODE_BIN) + ":/usr/bin:/bin");
}

} // namespace

class TestLspToolServers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void clangd();
    void stoppedOrExitedServerAnswersAsError();
    void symbolRequestsOfAFailedServerAreErrors_data();
    void symbolRequestsOfAFailedServerAreErrors();
    void editorRequestsOfAFailedServerAreErrors_data();
    void editorRequestsOfAFailedServerAreErrors();
    void pyright();

private:
    [[nodiscard]] static ToolResult invokeOnPool(ToolRegistry *registry, const QString &name, const QJsonObject &args);
    static void registerTools(ToolRegistry *registry, LspManager *manager, WorkspaceService *workspace);

    QByteArray m_path;
};

void TestLspToolServers::initTestCase()
{
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1-test"));
    m_path = qgetenv("PATH");
    qputenv("PATH", QByteArray(LSP_NODE_BIN) + ":/usr/bin:/bin");
    QVERIFY2(!LspManager::findProgram("clangd").isEmpty(), "clangd is missing: run scripts/deps.sh");
    QVERIFY2(!LspManager::findProgram("pyright-langserver").isEmpty(), "pyright is missing: run scripts/deps.sh");
}

void TestLspToolServers::cleanupTestCase()
{
    qputenv("PATH", m_path);
}

ToolResult TestLspToolServers::invokeOnPool(ToolRegistry *registry, const QString &name, const QJsonObject &args)
{
    ToolInvokeOptions options;
    options.timeoutMs = 60000;
    QFuture<ToolResult> future = QtConcurrent::run([=] { return registry->invoke(name, args, options); });
    [&] { QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), kServerWaitMs); }();
    return future.isFinished() ? future.result() : ToolResult::fail(500, QStringLiteral("test_hang"), QString());
}

void TestLspToolServers::registerTools(ToolRegistry *registry, LspManager *manager, WorkspaceService *workspace)
{
    registry->registerTool(std::make_unique<LspDiagnosticsTool>(manager, workspace));
    registry->registerTool(std::make_unique<LspHoverTool>(manager, workspace));
    registry->registerTool(std::make_unique<LspDefinitionTool>(manager, workspace));
    registry->registerTool(std::make_unique<LspReferencesTool>(manager, workspace));
    registry->registerTool(std::make_unique<LspDocumentSymbolsTool>(manager, workspace));
    registry->registerTool(std::make_unique<LspWorkspaceSymbolsTool>(manager, workspace));
}

void TestLspToolServers::clangd()
{
    QTemporaryDir dir;
    const QString root = writeClangdProject(dir.path());

    // clangd alone, so that it answers the workspace symbols.
    EventBus bus;
    PermissionEngine permissions(&bus);
    WorkspaceService workspace(&bus);
    QVERIFY(workspace.open(root).ok);
    RetrievalEngine engine;
    workspace.setRetrievalEngine(&engine);
    LspManager manager(&workspace);
    startWithClangdAlone(manager);
    QTRY_VERIFY_WITH_TIMEOUT(manager.hasReadyClientForPath(root + "/src/main.cpp"), kServerWaitMs);
    ToolRegistry registry(&permissions, &bus, &workspace);
    registerTools(&registry, &manager, &workspace);

    // Into a system header: shown relative to the root.
    const ToolResult definition =
        invokeOnPool(&registry, "lsp.definition", json(R"j({"path": "src/main.cpp", "line": 4, "column": 10})j"));
    QVERIFY2(definition.ok, qPrintable(definition.errorMessage));
    const QString header = definition.data.value("locations").toArray().first().toObject().value("path").toString();
    QVERIFY2(header.startsWith(QLatin1String("../")) && header.contains(QLatin1String("usr/")), qPrintable(header));

    // A class with its methods: one top-level entry.
    const ToolResult symbols = invokeOnPool(&registry, "lsp.document_symbols", json(R"j({"path": "include/shapes.h"})j"));
    QVERIFY2(symbols.ok, qPrintable(symbols.errorMessage));
    QCOMPARE(symbols.data.value("count").toInt(), 1);
    const QJsonObject shape = symbols.data.value("symbols").toArray().first().toObject();
    QCOMPARE(shape.value("name").toString(), QStringLiteral("Shape"));
    QStringList methods;
    for (const QJsonValue &child : shape.value("children").toArray())
        methods << child.toObject().value("name").toString();
    QCOMPARE(methods, (QStringList{"area", "label"}));
    QTRY_VERIFY_WITH_TIMEOUT(!manager.isDocumentOpen(root + "/include/shapes.h"), 10000);

    const ToolResult hover =
        invokeOnPool(&registry, "lsp.hover", json(R"j({"path": "src/main.cpp", "line": 5, "column": 12})j"));
    QVERIFY(hover.ok);
    QVERIFY2(hover.data.value("contents").toString().contains("twice"), qPrintable(hover.data.value("contents").toString()));

    // The server's workspace symbols, once its background index has run.
    QDeadlineTimer deadline(kServerWaitMs);
    QString found;
    while (found.isEmpty() && !deadline.hasExpired()) {
        const ToolResult result = invokeOnPool(&registry, "lsp.workspace_symbols", json(R"j({"query": "twice"})j"));
        QVERIFY(result.ok);
        QVERIFY(!result.data.contains("source"));
        for (const QJsonValue &value : result.data.value("symbols").toArray()) {
            if (value.toObject().value("name").toString() == QLatin1String("twice"))
                found = value.toObject().value("path").toString();
        }
    }
    QCOMPARE(found, QStringLiteral("src/main.cpp"));

    // Nothing from the server: the cache, filtered by the query, without "source".
    engine.setWorkspaceSymbols({IndexSymbol{"zqxCachedThing", "", root + "/src/main.cpp", "src/main.cpp", 12, 9, 2}});
    const ToolResult cached = invokeOnPool(&registry, "lsp.workspace_symbols", json(R"j({"query": "ZQXCACHED"})j"));
    QVERIFY(cached.ok);
    QVERIFY(!cached.data.contains("source"));
    QCOMPARE(cached.data.value("count").toInt(), 1);
    QCOMPARE(cached.data.value("symbols").toArray().first().toObject().value("line").toInt(), 9);
    manager.shutdown();
}

namespace {
struct ProcessStat {
    QByteArray name;
    char state = 0;
    pid_t parent = 0;
    // Clock ticks after boot: with the number, it tells one process from a
    // later one that got the number.
    QByteArray started;
};

bool readStat(pid_t pid, ProcessStat *out)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype open = line.indexOf('(');
    const qsizetype close = line.lastIndexOf(')');
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (open < 0 || close < open || fields.size() < 20 || fields.at(0).isEmpty())
        return false;
    out->name = line.mid(open + 1, close - open - 1);
    out->state = fields.at(0).at(0);
    out->parent = pid_t(fields.at(1).toInt());
    out->started = fields.at(19);
    return true;
}

bool endedState(char state)
{
    return state == 'Z' || state == 'X';
}

// The clangd this test program started: one of its own descendants that
// still runs. An ended one lingers unreaped while a thread of it waits for
// the processor, which its background indexer gets last on a busy machine.
pid_t ownClangd()
{
    const pid_t self = pid_t(QCoreApplication::applicationPid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        ProcessStat stat;
        if (!number || !readStat(pid, &stat) || !stat.name.startsWith("clangd") || endedState(stat.state))
            continue;
        pid_t parent = stat.parent;
        for (int hops = 0; parent > 1 && hops < 16; ++hops) {
            if (parent == self)
                return pid;
            ProcessStat up;
            if (!readStat(parent, &up))
                break;
            parent = up.parent;
        }
    }
    return 0;
}

// A server the test stopped with SIGSTOP, known by its number and its start
// time: once it is reaped, its number may be another process's.
struct StoppedServer {
    pid_t pid = 0;
    QByteArray started;

    // Whether the process has ended: gone, ended but not reaped, or its
    // number now another's.
    [[nodiscard]] bool ended() const
    {
        ProcessStat stat;
        return !readStat(pid, &stat) || stat.started != started || endedState(stat.state);
    }

    // Only to the process itself. A child of ours is reaped only on this
    // thread, so it cannot go between the look and the signal.
    void resume() const
    {
        if (!ended())
            (void)::kill(pid, SIGCONT);
    }

    // What a request answered while the server was stopped, judged by the
    // rule: a time-out, since a stopped server does not answer. A stopped
    // process neither answers nor exits on its own, but something other than
    // this test may end it; once it has ended, the request failed or found no
    // ready server. Empty when the answer keeps the rule, else what broke it.
    [[nodiscard]] QString faultIn(const QString &code, const QString &message) const
    {
        if (code == QLatin1String("lsp_timeout") && message.contains(QLatin1String("timed out")))
            return {};
        const bool gone = ended();
        if (gone && (code == QLatin1String("lsp_request_failed") || code == QLatin1String("lsp_unavailable")))
            return {};
        return QStringLiteral("%1 (%2) while the stopped server's process %3")
            .arg(code, message, gone ? QStringLiteral("had ended") : QStringLiteral("still ran"));
    }
};

// Stops the clangd this test program started.
StoppedServer stopOwnClangd()
{
    StoppedServer server;
    server.pid = ownClangd();
    ProcessStat stat;
    if (server.pid <= 0 || !readStat(server.pid, &stat) || ::kill(server.pid, SIGSTOP) != 0)
        return {};
    server.started = stat.started;
    return server;
}
} // namespace

// A server that stops answering (SIGSTOP) or exits during a request: the
// tools answer with an error that says which, never an empty success.
void TestLspToolServers::stoppedOrExitedServerAnswersAsError()
{
    QTemporaryDir dir;
    const QString root = writeClangdProject(dir.path());
    EventBus bus;
    PermissionEngine permissions(&bus);
    WorkspaceService workspace(&bus);
    QVERIFY(workspace.open(root).ok);
    LspManager manager(&workspace);
    manager.setClientRequestTimeoutForTesting(10000);
    startWithClangdAlone(manager);
    QTRY_VERIFY_WITH_TIMEOUT(manager.hasReadyClientForPath(root + "/src/main.cpp"), kServerWaitMs);
    ToolRegistry registry(&permissions, &bus, &workspace);
    registerTools(&registry, &manager, &workspace);
    const QJsonObject at = json(R"j({"path": "src/main.cpp", "line": 5, "column": 12})j");
    QVERIFY2(invokeOnPool(&registry, "lsp.definition", at).ok, "the running server answers");

    const StoppedServer server = stopOwnClangd();
    QVERIFY(server.pid > 0);
    const ToolResult stopped = invokeOnPool(&registry, "lsp.definition", at);
    QVERIFY(!stopped.ok);
    const QString fault = server.faultIn(stopped.errorCode, stopped.errorMessage);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // Each later call fails too: timed out, or refused once the client gave the server up as unresponsive.
    for (const char *tool : {"lsp.hover", "lsp.references"}) {
        const ToolResult again = invokeOnPool(&registry, QString::fromLatin1(tool), at);
        QVERIFY2(!again.ok, tool);
        QVERIFY2(again.errorCode == QLatin1String("lsp_timeout") || again.errorCode == QLatin1String("lsp_unavailable"),
                 qPrintable(again.errorCode));
    }
    // Given up as unresponsive, the client may have ended it already.
    server.resume();
    QTRY_VERIFY_WITH_TIMEOUT(ownClangd() != server.pid, kServerWaitMs);

    // A new server that exits with a request on its way.
    qputenv("PATH", "/usr/bin:/bin");
    manager.restartForWorkspace();
    qputenv("PATH", QByteArray(LSP_NODE_BIN) + ":/usr/bin:/bin");
    QTRY_VERIFY_WITH_TIMEOUT(manager.hasReadyClientForPath(root + "/src/main.cpp"), kServerWaitMs);
    const pid_t second = ownClangd();
    QVERIFY(second > 0);
    QCOMPARE(::kill(second, SIGSTOP), 0);
    QFuture<ToolResult> pending = QtConcurrent::run([&] {
        ToolInvokeOptions options;
        options.timeoutMs = 60000;
        return registry.invoke(QStringLiteral("lsp.definition"), at, options);
    });
    QCOMPARE(::kill(second, SIGKILL), 0);
    QTRY_VERIFY_WITH_TIMEOUT(pending.isFinished(), kServerWaitMs);
    const ToolResult exited = pending.result();
    QVERIFY(!exited.ok);
    QVERIFY2(exited.errorCode.startsWith(QLatin1String("lsp_")), qPrintable(exited.errorCode));
    const ToolResult after = invokeOnPool(&registry, "lsp.hover", at);
    QVERIFY(!after.ok);
    manager.shutdown();
}

void TestLspToolServers::symbolRequestsOfAFailedServerAreErrors_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<bool>("killed");
    const QJsonObject document{{"path", "src/main.cpp"}};
    const QJsonObject query{{"query", "Shape"}};
    QTest::newRow("document symbols of a stopped server") << "lsp.document_symbols" << document << false;
    QTest::newRow("workspace symbols of a stopped server") << "lsp.workspace_symbols" << query << false;
    QTest::newRow("document symbols of a server killed mid-request") << "lsp.document_symbols" << document << true;
    QTest::newRow("workspace symbols of a server killed mid-request") << "lsp.workspace_symbols" << query << true;
}

// A symbols request the server never answered is an error saying why, not
// an empty list of symbols.
void TestLspToolServers::symbolRequestsOfAFailedServerAreErrors()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(bool, killed);
    QTemporaryDir dir;
    const QString root = writeClangdProject(dir.path());
    EventBus bus;
    PermissionEngine permissions(&bus);
    WorkspaceService workspace(&bus);
    QVERIFY(workspace.open(root).ok);
    LspManager manager(&workspace);
    manager.setClientRequestTimeoutForTesting(10000);
    startWithClangdAlone(manager);
    QTRY_VERIFY_WITH_TIMEOUT(manager.hasReadyClientForPath(root + "/src/main.cpp"), kServerWaitMs);
    ToolRegistry registry(&permissions, &bus, &workspace);
    registerTools(&registry, &manager, &workspace);
    QVERIFY2(invokeOnPool(&registry, tool, args).ok, "the running server answers");

    const StoppedServer server = stopOwnClangd();
    QVERIFY(server.pid > 0);
    QFuture<ToolResult> pending = QtConcurrent::run([&] {
        ToolInvokeOptions options;
        options.timeoutMs = 60000;
        return registry.invoke(tool, args, options);
    });
    if (killed)
        QCOMPARE(::kill(server.pid, SIGKILL), 0);
    QTRY_VERIFY_WITH_TIMEOUT(pending.isFinished(), kServerWaitMs);
    const ToolResult failed = pending.result();
    QVERIFY2(!failed.ok, qPrintable(QJsonDocument(failed.data).toJson()));
    if (killed) {
        QVERIFY2(failed.errorCode.startsWith(QLatin1String("lsp_")), qPrintable(failed.errorCode));
    } else {
        const QString fault = server.faultIn(failed.errorCode, failed.errorMessage);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        server.resume();
    }
    manager.shutdown();
}

void TestLspToolServers::editorRequestsOfAFailedServerAreErrors_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("killed");
    for (const bool killed : {false, true}) {
        const char *how = killed ? "killed mid-request" : "stopped";
        QTest::addRow("completion, server %s", how) << "completion" << 5 << 14 << killed;
        QTest::addRow("signature help, server %s", how) << "signatureHelp" << 5 << 18 << killed;
        QTest::addRow("code actions, server %s", how) << "codeActions" << 4 << 17 << killed;
        QTest::addRow("incoming calls, server %s", how) << "incomingCalls" << 2 << 6 << killed;
    }
    // This clangd has no outgoing calls: its own error is the answer, not an empty list.
    QTest::newRow("outgoing calls the server does not offer") << "outgoingCalls" << 3 << 6 << false;
}

// The requests the editor makes, asked through the host's request route: a
// server that never answered is an error with its code, not "nothing found".
void TestLspToolServers::editorRequestsOfAFailedServerAreErrors()
{
    QFETCH(QString, method);
    QFETCH(int, line);
    QFETCH(int, column);
    QFETCH(bool, killed);
    QTemporaryDir dir;
    const QString root = writeClangdProject(dir.path());
    EventBus bus;
    WorkspaceService workspace(&bus);
    QVERIFY(workspace.open(root).ok);
    LspManager manager(&workspace);
    manager.setClientRequestTimeoutForTesting(10000);
    startWithClangdAlone(manager);
    const QString path = root + "/src/main.cpp";
    QTRY_VERIFY_WITH_TIMEOUT(manager.hasReadyClientForPath(path), kServerWaitMs);
    manager.documentOpened(path, QString::fromLatin1(kMainCpp));
    const QJsonObject request{{"method", method}, {"path", path}, {"line", line}, {"column", column}};
    const auto ask = [&] {
        auto reply = std::make_shared<QJsonObject>();
        manager.invokeRequest(request, 60000, [reply](const QJsonObject &answer) { *reply = answer; });
        return reply;
    };
    const std::shared_ptr<QJsonObject> running = ask();
    QTRY_VERIFY_WITH_TIMEOUT(!running->isEmpty(), kServerWaitMs);
    if (method == QLatin1String("outgoingCalls") && !running->value("ok").toBool()) {
        QCOMPARE(running->value("code").toString(), QStringLiteral("lsp_request_failed"));
        QVERIFY2(running->value("error").toString().contains(QLatin1String("-32601")),
                 QJsonDocument(*running).toJson().constData());
        manager.shutdown();
        return;
    }
    QVERIFY2(running->value("ok").toBool(), QJsonDocument(*running).toJson().constData());

    const StoppedServer server = stopOwnClangd();
    QVERIFY(server.pid > 0);
    const std::shared_ptr<QJsonObject> failed = ask();
    if (killed)
        QCOMPARE(::kill(server.pid, SIGKILL), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!failed->isEmpty(), kServerWaitMs);
    QVERIFY2(!failed->value("ok").toBool(true), QJsonDocument(*failed).toJson().constData());
    if (killed) {
        QVERIFY2(failed->value("code").toString().startsWith(QLatin1String("lsp_")),
                 QJsonDocument(*failed).toJson().constData());
    } else {
        const QString fault = server.faultIn(failed->value("code").toString(), failed->value("error").toString());
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        server.resume();
    }
    manager.shutdown();
}

void TestLspToolServers::pyright()
{
    QTemporaryDir dir;
    const QString root = QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("/pkgroot");
    writeFile(root + "/pkg/__init__.py", "");
    writeFile(root + "/pkg/shapes.py",
              "class Box:\n    def area(self, w: int, h: int) -> int:\n        return w * h\n\n"
              "    def label(self) -> str:\n        return 'box'\n");
    writeFile(root + "/pkg/use.py", "from pkg.shapes import Box\n\n\ndef total() -> int:\n    return Box().area(1, 2)\n");

    EventBus bus;
    PermissionEngine permissions(&bus);
    WorkspaceService workspace(&bus);
    QVERIFY(workspace.open(root).ok);
    LspManager manager(&workspace);
    manager.setRestartOnWorkspaceChange(false);
    manager.restartForWorkspace();
    QTRY_VERIFY_WITH_TIMEOUT(manager.hasReadyClientForPath(root + "/pkg/use.py"), kServerWaitMs);
    ToolRegistry registry(&permissions, &bus, &workspace);
    registerTools(&registry, &manager, &workspace);

    const ToolResult hover = invokeOnPool(&registry, "lsp.hover", json(R"j({"path": "pkg/use.py", "line": 5, "column": 18})j"));
    QVERIFY2(hover.ok, qPrintable(hover.errorMessage));
    QVERIFY2(hover.data.value("contents").toString().contains("area"), qPrintable(hover.data.value("contents").toString()));

    const ToolResult definition =
        invokeOnPool(&registry, "lsp.definition", json(R"j({"path": "pkg/use.py", "line": 5, "column": 18})j"));
    QVERIFY(definition.ok);
    QCOMPARE(definition.data.value("locations").toArray().first().toObject().value("path").toString(),
             QStringLiteral("pkg/shapes.py"));
    QCOMPARE(definition.data.value("locations").toArray().first().toObject().value("line").toInt(), 2);

    const ToolResult symbols = invokeOnPool(&registry, "lsp.document_symbols", json(R"j({"path": "pkg/shapes.py"})j"));
    QVERIFY(symbols.ok);
    QCOMPARE(symbols.data.value("count").toInt(), 1);
    QCOMPARE(symbols.data.value("symbols").toArray().first().toObject().value("children").toArray().size(), 2);

    // An editor's document stays open through a query. The symbols query's
    // own close reaches the manager's thread after its answer: wait for it.
    QTRY_VERIFY_WITH_TIMEOUT(!manager.isDocumentOpen(root + "/pkg/shapes.py"), 10000);
    manager.documentOpened(root + "/pkg/shapes.py", QString::fromUtf8(readAll(root + "/pkg/shapes.py")));
    QVERIFY(invokeOnPool(&registry, "lsp.references", json(R"j({"path": "pkg/shapes.py", "line": 2, "column": 9})j")).ok);
    QVERIFY(manager.isDocumentOpen(root + "/pkg/shapes.py"));
    QTRY_VERIFY_WITH_TIMEOUT(!manager.isDocumentOpen(root + "/pkg/use.py"), 10000);
    manager.shutdown();
}

VORLEX_TEST_MAIN(TestLspToolServers)
#include "tst_lsptoolservers.moc"
