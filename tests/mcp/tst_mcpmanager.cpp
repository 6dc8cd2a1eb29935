#include "core/app/applog.h"
#include "core/context/systempromptassembler.h"
#include "core/mcp/mcpmanager.h"
#include "core/workspace/workspaceservice.h"
#include "tests/mcp/mcptestsupport.h"
#include "tests/support/plantedfile.h"
#include "tests/support/testenv.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest/QtTest>

#include <sys/stat.h>

using McpTest::textOf;
using McpTest::writeFile;

namespace {
QJsonObject stdioEntry(const QString &mode)
{
    return QJsonObject{{"command", McpTest::python()},
                       {"args", QJsonArray{McpTest::standin("standin_stdio.py"), mode}}};
}

// Replaces the whole file, so a server left out of the new list is gone at the next reload.
void writeConfig(const QString &path, const QJsonObject &servers)
{
    writeFile(path, QJsonDocument(QJsonObject{{"mcpServers", servers}}).toJson());
}

// An unknown name gives a default-built snapshot and no failure here; the caller's comparison has
// to notice it.
McpServerSnapshot snapshotOf(const McpManager &manager, const QString &name)
{
    for (const McpServerSnapshot &s : manager.snapshots())
        if (s.name == name)
            return s;
    return {};
}
}

class TestMcpManager final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void emptyConfigLoadsOnce();
    void reloadsCoalesce();
    void fileChangedWhileStarting();
    void destructionMidRun();
    void statusesAndQueries();
    void referenceServerAndLegacySse();
    void twoThreadsCallAtOnce();
    void reloadAndCallDuringHttpWait();
    void authenticate();
    void workspaceFileNeedsApproval();
    void workspaceFileReadOnlySmallAndRegular_data();
    void workspaceFileReadOnlySmallAndRegular();

private:
    QString userFile() const { return McpManager::userConfigPath(); }
    QProcess m_http;
    quint16 m_port = 0;
};

void TestMcpManager::initTestCase()
{
    m_port = McpTest::startHttpStandin(m_http);
    QVERIFY(m_port != 0);
}

void TestMcpManager::cleanupTestCase()
{
    McpTest::stopProcess(m_http);
}

// Runs before every test function and every data row, so no test sees servers that an earlier one
// configured.
void TestMcpManager::init()
{
    QFile::remove(userFile());
}

// Two calls of ensureLoaded() must lead to one load. After it, neither reload() with an unchanged
// configuration nor another ensureLoaded() may announce a new start.
void TestMcpManager::emptyConfigLoadsOnce()
{
    McpManager manager(nullptr);
    QSignalSpy finished(&manager, &McpManager::reloadFinished);
    manager.ensureLoaded();
    manager.ensureLoaded();
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY(manager.snapshots().isEmpty());
    QSignalSpy started(&manager, &McpManager::reloadStarted);
    manager.reload();
    manager.ensureLoaded();
    // Gives a start that was merely queued the chance to be counted before the check for zero.
    QCoreApplication::processEvents();
    QCOMPARE(started.count(), 0);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas inside would split the macro's arguments.
    QCOMPARE(manager.listNamespaces(QString()),
             (QJsonObject{{"namespaces", QJsonArray()}, {"namespaceStatus", QJsonObject()}}));
    QCOMPARE(manager.describeTool("x", "y"), (QJsonObject{{"error", "namespace_not_found"}}));
    QCOMPARE(manager.listResources(QString()), (QJsonObject{{"ok", true}, {"resources", QJsonArray()}}));
}

// Three reloads in a row must give one start and one finish. While starting, the server is already
// listed, with status "starting" and no tools, and a call is refused at once instead of waiting.
void TestMcpManager::reloadsCoalesce()
{
    writeConfig(userFile(), {{"a", stdioEntry("lines")}});
    McpManager manager(nullptr);
    QSignalSpy started(&manager, &McpManager::reloadStarted);
    QSignalSpy finished(&manager, &McpManager::reloadFinished);
    // The state while starting is read as the start is announced: a fast
    // server can be ready before a poll would look.
    bool reloading = false;
    QJsonObject during;
    QJsonObject call;
    // The answers are only stored here and compared later, because a failed check would leave just
    // this lambda and not the test.
    connect(&manager, &McpManager::reloadStarted, this, [&] {
        reloading = manager.isReloading();
        during = manager.listNamespaces(QString());
        call = manager.callTool("a", "echo", {});
    });
    manager.reload();
    manager.reload();
    manager.reload();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QVERIFY(reloading);
    QCOMPARE(during.value("namespaceStatus").toObject(), (QJsonObject{{"a", "starting"}}));
    QCOMPARE(during.value("namespaces").toArray().first().toObject().value("toolCount").toInt(), 0);
    QCOMPARE(call, (QJsonObject{{"ok", false}, {"error", "MCP servers are still starting"}}));
    QCOMPARE(started.count(), 1);
    QCOMPARE(snapshotOf(manager, "a").status, QStringLiteral("ready"));
}

// A reload with a changed file replaces the run in progress. Two starts but one finish are
// expected, as the replaced run does not report its end, and the final state must hold both
// servers of the newer file.
void TestMcpManager::fileChangedWhileStarting()
{
    writeConfig(userFile(), {{"slow", stdioEntry("slow")}});
    McpManager manager(nullptr);
    QSignalSpy finished(&manager, &McpManager::reloadFinished);
    QSignalSpy started(&manager, &McpManager::reloadStarted);
    manager.reload();
    // The file may change only after the first start was announced. Earlier, both reloads could
    // merge into one run that reads just the new file.
    QTRY_COMPARE(started.count(), 1);
    writeConfig(userFile(), {{"slow", stdioEntry("slow")}, {"second", stdioEntry("lines")}});
    manager.reload();
    QTRY_COMPARE(started.count(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    QCOMPARE(manager.snapshots().size(), 2);
    QCOMPARE(snapshotOf(manager, "second").status, QStringLiteral("ready"));
    QCOMPARE(snapshotOf(manager, "slow").status, QStringLiteral("ready"));
    QVERIFY(!manager.isReloading());
}

// Deleting the manager while two slow servers are starting must neither hang nor crash, and the
// abandoned run must not report a finish.
void TestMcpManager::destructionMidRun()
{
    writeConfig(userFile(), {{"slow", stdioEntry("slow")}, {"b", stdioEntry("slow")}});
    // Created on the heap so that the test can choose the moment of destruction.
    auto *manager = new McpManager(nullptr);
    QSignalSpy finished(manager, &McpManager::reloadFinished);
    QSignalSpy started(manager, &McpManager::reloadStarted);
    manager->reload();
    QTRY_COMPARE(started.count(), 1);
    delete manager;
    // Delivers whatever was still queued when the manager went, so that a late signal would show
    // up in the count.
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 0);
}

// Loads servers with different outcomes in one go and then checks every query against them, so the
// counts below depend on this list. One name holds a quote, an angle bracket and %1, characters
// that could upset the XML or the text substitution.
void TestMcpManager::statusesAndQueries()
{
    writeConfig(userFile(),
                {{"good", stdioEntry("lines")},
                 {"q\"<%1", stdioEntry("lines")},
                 {"auth", stdioEntry("auth")},
                 {"web", QJsonObject{{"url", QStringLiteral("http://127.0.0.1:%1/mcp").arg(m_port)}}},
                 {"web401", QJsonObject{{"url", QStringLiteral("http://127.0.0.1:%1/empty/401").arg(m_port)}}},
                 {"webstdio", QJsonObject{{"url", QStringLiteral("http://127.0.0.1:%1/mcp").arg(m_port)},
                                          {"transport", "stdio"}}}});
    McpManager manager(nullptr);
    QSignalSpy finished(&manager, &McpManager::reloadFinished);
    manager.reload();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);

    QCOMPARE(snapshotOf(manager, "good").status, QStringLiteral("ready"));
    const McpServerSnapshot auth = snapshotOf(manager, "auth");
    QCOMPARE(auth.status, QStringLiteral("needsAuth"));
    QVERIFY(auth.needsAuth);
    QCOMPARE(auth.error, QStringLiteral("HTTP 401 Unauthorized"));
    QCOMPARE(snapshotOf(manager, "web401").status, QStringLiteral("error"));
    QVERIFY(snapshotOf(manager, "web401").error.contains(QLatin1String("401")));
    // The entry has a url and no command, so it becomes ready although its transport says "stdio".
    QCOMPARE(snapshotOf(manager, "webstdio").status, QStringLiteral("ready"));
    QVERIFY(snapshotOf(manager, "web").resources.isEmpty());

    // The filter is a regular expression that ignores case and may match part of a name. "web"
    // therefore finds web, web401 and webstdio, including the one that failed, and the incomplete
    // pattern "(" finds nothing.
    QCOMPARE(manager.listNamespaces("^GOOD$").value("namespaces").toArray().size(), 1);
    QCOMPARE(manager.listNamespaces("web").value("namespaces").toArray().size(), 3);
    QCOMPARE(manager.listNamespaces("Q\"<").value("namespaces").toArray().size(), 1);
    QCOMPARE(manager.listNamespaces("(").value("namespaces").toArray().size(), 0);
    const QJsonObject authEntry = manager.listNamespaces("^auth$").value("namespaces").toArray().first().toObject();
    QVERIFY(authEntry.value("needsAuth").toBool());
    // Tool names, unlike the namespace filter, must match in case.
    QCOMPARE(manager.describeTool("good", "ECHO"), (QJsonObject{{"error", "tool_not_found"}}));
    QCOMPARE(manager.describeTool("good", "echo").value("toolName").toString(), QStringLiteral("echo"));
    QCOMPARE(manager.listResources("good").value("resources").toArray().size(), 1);
    QCOMPARE(manager.listResources("nope"), (QJsonObject{{"ok", false}, {"error", "server_not_found"}}));

    QCOMPARE(textOf(manager.callTool("good", "echo", {{"x", 1}})), QStringLiteral("{\"x\": 1}"));
    QCOMPARE(textOf(manager.callTool("web", "echo", {{"x", 2}})), QStringLiteral("{\"x\": 2}"));
    QCOMPARE(manager.callTool("auth", "echo", {}),
             (QJsonObject{{"ok", false}, {"error", "MCP namespace not ready: auth"}}));
    // The server is ready but offers no resources, as checked above, and reading from it gives the
    // same error as an unknown name.
    QCOMPARE(manager.readResource("web", "mem://a"), (QJsonObject{{"ok", false}, {"error", "server_not_found"}}));
    QCOMPARE(manager.readResource("", "mem://a"),
             (QJsonObject{{"ok", false}, {"error", "server and uri are required"}}));
    QVERIFY(manager.readResource("good", "mem://a").value("ok").toBool());

    // Each server's instructions stand in a block of their own inside one outer element.
    const QString xml = manager.mcpInstructionsXml();
    QVERIFY(xml.startsWith(QStringLiteral("<mcp_instructions>\n")));
    QVERIFY(xml.contains(QStringLiteral("<mcp_server_instructions server=\"good\">\nUse the stand-in wisely.\n"
                                        "</mcp_server_instructions>")));
    QVERIFY(xml.contains(QStringLiteral("server=\"web\">\nHTTP stand-in\n")));
    // Names go in unchanged and are not substituted again.
    QVERIFY(xml.contains(QStringLiteral("<mcp_server_instructions server=\"q\"<%1\">\nUse the stand-in wisely.\n")));
    QVERIFY(xml.endsWith(QStringLiteral("\n</mcp_instructions>")));

    SystemPromptAssembler assembler;
    assembler.setMcpManager(&manager);
    // The instructions are part of the prompt context at full density and are left out of the
    // compact one.
    QVERIFY(assembler.assemble(QString(), QString(), PromptContextDensity::Full).context.contains(xml));
    QVERIFY(!assembler.assemble(QString(), QString(), PromptContextDensity::Compact).context.contains(xml));
}

// The reference server runs twice, over stdio and with the older SSE transport. The second is
// expected to end in "error", and that must not keep the first from becoming ready.
void TestMcpManager::referenceServerAndLegacySse()
{
    QVERIFY2(QFileInfo(McpTest::everything()).isExecutable(), "run scripts/deps.sh to install the reference server");
    QProcess legacy;
    const quint16 port = McpTest::startEverythingHttp(legacy, QStringLiteral("sse"));
    QVERIFY(port != 0);
    writeConfig(userFile(),
                {{"everything", QJsonObject{{"command", McpTest::everything()}, {"args", QJsonArray{"stdio"}}}},
                 {"legacy", QJsonObject{{"url", QStringLiteral("http://127.0.0.1:%1/sse").arg(port)}}}});
    McpManager manager(nullptr);
    QSignalSpy finished(&manager, &McpManager::reloadFinished);
    manager.reload();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    QCOMPARE(snapshotOf(manager, "everything").status, QStringLiteral("ready"));
    QCOMPARE(snapshotOf(manager, "legacy").status, QStringLiteral("error"));
    QVERIFY(manager.mcpInstructionsXml().contains(QStringLiteral("server=\"everything\"")));
    const QJsonObject echo = manager.callTool("everything", "echo", {{"message", "via manager"}});
    QVERIFY(textOf(echo).contains(QStringLiteral("via manager")));
    // value(0) gives an empty entry if the server lists no resources, where plain indexing would
    // run past the end.
    const QString uri = snapshotOf(manager, "everything").resources.value(0).uri;
    QVERIFY(manager.readResource("everything", uri).value("ok").toBool());
    McpTest::stopProcess(legacy);
}

// Both calls go to the same server process at once. Their different arguments show whether each
// caller got its own answer and not the other's.
void TestMcpManager::twoThreadsCallAtOnce()
{
    writeConfig(userFile(), {{"a", stdioEntry("lines")}});
    McpManager manager(nullptr);
    QSignalSpy finished(&manager, &McpManager::reloadFinished);
    manager.reload();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    auto one = QtConcurrent::run([&] { return manager.callTool("a", "echo", {{"t", 1}}); });
    auto two = QtConcurrent::run([&] { return manager.callTool("a", "echo", {{"t", 2}}); });
    // Waiting this way keeps the event loop of this thread running, while result() on an
    // unfinished future would block it.
    QTRY_VERIFY_WITH_TIMEOUT(one.isFinished() && two.isFinished(), 20000);
    QCOMPARE(textOf(one.result()), QStringLiteral("{\"t\": 1}"));
    QCOMPARE(textOf(two.result()), QStringLiteral("{\"t\": 2}"));
}

// Reloads while one slow and one quick HTTP call may be under way. Both calls must return, and the
// server must be usable again afterwards.
void TestMcpManager::reloadAndCallDuringHttpWait()
{
    const QJsonObject web{{"url", QStringLiteral("http://127.0.0.1:%1/mcp").arg(m_port)}};
    writeConfig(userFile(), {{"web", web}});
    McpManager manager(nullptr);
    QSignalSpy finished(&manager, &McpManager::reloadFinished);
    manager.reload();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);

    auto slow = QtConcurrent::run([&] { return manager.callTool("web", "slow", {{"s", 1}}); });
    auto quick = QtConcurrent::run([&] { return manager.callTool("web", "echo", {{"q", 1}}); });
    // The added server makes the configuration differ, so that reload() really starts a new run.
    writeConfig(userFile(), {{"web", web}, {"other", stdioEntry("lines")}});
    manager.reload();
    QTRY_VERIFY_WITH_TIMEOUT(slow.isFinished() && quick.isFinished(), 30000);
    // Only the presence of "ok" is checked, not its value: the reload may overtake a call, so
    // success and an orderly failure are both accepted.
    QVERIFY(slow.result().contains("ok"));
    QVERIFY(quick.result().contains("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 30000);
    QCOMPARE(snapshotOf(manager, "web").status, QStringLiteral("ready"));
    QCOMPARE(snapshotOf(manager, "other").status, QStringLiteral("ready"));
    QCOMPARE(textOf(manager.callTool("web", "echo", {{"z", 1}})), QStringLiteral("{\"z\": 1}"));
}

// authenticate() restarts the servers and returns once the outcome is known. It is called from a
// pool thread so that this thread can go on handling events meanwhile.
void TestMcpManager::authenticate()
{
    writeConfig(userFile(), {{"auth", stdioEntry("auth")}, {"good", stdioEntry("lines")}});
    McpManager manager(nullptr);
    QSignalSpy started(&manager, &McpManager::reloadStarted);
    // A name of blanks is refused before anything restarts, which the count of zero starts
    // confirms.
    QCOMPARE(manager.authenticate("   "),
             (QJsonObject{{"ok", false}, {"error", "server is required"}, {"rejected", false}}));
    QCOMPARE(started.count(), 0);

    auto needs = QtConcurrent::run([&] { return manager.authenticate("auth"); });
    QTRY_VERIFY_WITH_TIMEOUT(needs.isFinished(), 60000);
    const QJsonObject r = needs.result();
    // The restart cannot supply missing credentials, so the server still needs them, and the
    // message tells the user where to set them.
    QCOMPARE(r.value("status").toString(), QStringLiteral("needsAuth"));
    QCOMPARE(r.value("error").toString(), QStringLiteral("HTTP 401 Unauthorized"));
    QCOMPARE(r.value("message").toString(),
             QStringLiteral("Open Settings \u2192 MCP, set credentials/env for this server, then retry McpAuth"));

    // Unchanged configuration: authentication still restarts every server.
    auto ready = QtConcurrent::run([&] { return manager.authenticate("good"); });
    QTRY_VERIFY_WITH_TIMEOUT(ready.isFinished(), 60000);
    QCOMPARE(ready.result().value("message").toString(), QStringLiteral("MCP server ready after auth/reload"));
    // One start for "auth" and one for "good", although the file did not change in between.
    QCOMPARE(started.count(), 2);

    auto missing = QtConcurrent::run([&] { return manager.authenticate("nope"); });
    QTRY_VERIFY_WITH_TIMEOUT(missing.isFinished(), 60000);
    QCOMPARE(missing.result(), (QJsonObject{{"ok", false}, {"error", "server_not_found"}, {"status", "error"}}));
}

// Follows one workspace file through its states: found and waiting, approved and running, changed
// and waiting again. Approval belongs to the exact content, identified by its SHA-256 digest, and
// not to the path.
void TestMcpManager::workspaceFileNeedsApproval()
{
    QTemporaryDir root;
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(root.path()).ok);
    const QString wsFile = root.path() + "/.vorlex/mcp.json";
    writeConfig(wsFile, {{"ws", stdioEntry("lines")}});
    McpManager manager(&ws);
    QSignalSpy need(&manager, &McpManager::workspaceConfigsNeedApproval);
    QSignalSpy finished(&manager, &McpManager::reloadFinished);
    manager.reload();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    // The reload finishes, but nothing from the file has been started; it is only announced and
    // listed as pending.
    QVERIFY(manager.snapshots().isEmpty());
    QCOMPARE(need.count(), 1);
    QCOMPARE(need.first().first().toStringList(), QStringList{wsFile});
    const QList<McpManager::PendingApproval> pending = manager.pendingApprovals();
    QCOMPARE(pending.size(), 1);
    // The pending entry shows the command line that approval would run, the program first and its
    // arguments after a space.
    QVERIFY(pending.first().commands.first().startsWith(McpTest::python() + QLatin1Char(' ')));

    // A string of the right length that is not the digest of the pending content is refused.
    QVERIFY(!manager.approveWorkspaceConfig(wsFile, QString(64, QLatin1Char('0'))));
    QVERIFY(manager.approveWorkspaceConfig(wsFile, pending.first().sha256));
    // The second finish comes without a call of reload() here: approving starts the reload itself.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
    QCOMPARE(snapshotOf(manager, "ws").status, QStringLiteral("ready"));

    // One byte more: the approval no longer holds and the server goes away.
    QFile file(wsFile);
    QVERIFY(file.open(QIODevice::Append));
    // A space after the JSON leaves its meaning unchanged, so the server can go away only because
    // the digest differs.
    file.write(" ");
    file.close();
    manager.reload();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, 20000);
    QVERIFY(manager.snapshots().isEmpty());
    QCOMPARE(manager.pendingApprovals().size(), 1);
    QCOMPARE(manager.callTool("ws", "echo", {}), (QJsonObject{{"ok", false}, {"error", "MCP namespace not ready: ws"}}));
}

// The kind tells plantFile() what to create. The rows use both workspace folders from which a
// configuration is read. An empty error marks the row whose file must be accepted.
void TestMcpManager::workspaceFileReadOnlySmallAndRegular_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("error");
    QTest::newRow("link to /dev/zero") << QStringLiteral("zero") << QStringLiteral("/.vorlex/mcp.json")
                                       << QStringLiteral("not a regular file");
    QTest::newRow("named pipe no one writes to") << QStringLiteral("fifo") << QStringLiteral("/.rivode/mcp.json")
                                                 << QStringLiteral("not a regular file");
    QTest::newRow("regular file over 1 MiB") << QStringLiteral("huge") << QStringLiteral("/.vorlex/mcp.json")
                                             << QStringLiteral("larger than 1 MiB");
    QTest::newRow("normal file loads") << QStringLiteral("normal") << QStringLiteral("/.rivode/mcp.json") << QString();
}

void TestMcpManager::workspaceFileReadOnlySmallAndRegular()
{
    QFETCH(QString, kind);
    QFETCH(QString, relative);
    QFETCH(QString, error);
    QTemporaryDir root;
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(root.path()).ok);
    const QString wsFile = root.path() + relative;
    // The folder has to exist before anything can be planted in it.
    QVERIFY(QDir().mkpath(QFileInfo(wsFile).absolutePath()));
    const QByteArray json =
        QJsonDocument(QJsonObject{{"mcpServers", QJsonObject{{"ws", stdioEntry("lines")}}}}).toJson();
    plantFile(wsFile, kind, json);
    // A check that fails inside plantFile() leaves only that function, so the test has to stop
    // itself.
    if (QTest::currentTestFailed())
        return;

    McpManager manager(&ws);
    QStringList logLines;
    // The connection ends with this object. It is declared after logLines and so destroyed before
    // it, which keeps later log lines, such as those written while the manager shuts down, from
    // reaching a list that is gone.
    QObject sink;
    connect(AppLog::instance(), &AppLog::lineAppended, &sink,
            [&logLines](const QString &, const QString &line) { logLines << line; });
    QSignalSpy need(&manager, &McpManager::workspaceConfigsNeedApproval);
    QSignalSpy finished(&manager, &McpManager::reloadFinished);
    manager.reload();
    // A pipe must not hold the reader until someone writes to it.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    // An accepted file leads to one request for approval, a refused one to none.
    QCOMPARE(need.count(), error.isEmpty() ? 1 : 0);
    // Holds for every row: a refused file defines no servers, and the accepted one still waits for
    // approval.
    QVERIFY(manager.snapshots().isEmpty());
    const QString logged = logLines.join(QLatin1Char('\n'));
    // A refused file must be named in the log together with the reason. The path and the reason
    // are filled in by one arg() call, so a percent sign in the path is not taken for a
    // placeholder.
    if (error.isEmpty())
        QVERIFY2(!logged.contains(QStringLiteral("MCP configuration not read")), qPrintable(logged));
    else
        QVERIFY2(logged.contains(QStringLiteral("MCP configuration not read: %1: %2").arg(wsFile, error)),
                 qPrintable(logged));
}

// As the Q_OBJECT class is defined in this source file, its moc output has to be included below.
VORLEX_TEST_MAIN(TestMcpManager)
#include "tst_mcpmanager.moc"
