// The MCP side of the dynamic tools over real servers: the reference server
// on standard streams and over HTTP, and the python stand-in that fails with
// 401 or never gets ready. Every call goes through ToolRegistry::invoke.
#include "core/chat/agentmodestore.h"
#include "core/events/eventbus.h"
#include "core/mcp/mcpmanager.h"
#include "core/permissions/permissionengine.h"
#include "core/settings/appsettings.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolregistry.h"
#include "tests/mcp/mcptestsupport.h"
#include "tests/support/testenv.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QtConcurrent/QtConcurrent>

namespace {

const QString kCall = QStringLiteral("CallDynamicTool");

QJsonObject stdioEntry(const QString &mode)
{
    return {{"command", McpTest::python()}, {"args", QJsonArray{McpTest::standin("standin_stdio.py"), mode}}};
}

// Puts the tool's arguments in the nested "arguments" object. The row that tests arguments at the
// top level builds its call by hand instead.
QJsonObject dynamicCall(const QString &ns, const QString &tool, const QJsonObject &arguments = {})
{
    return {{"namespace", ns}, {"toolName", tool}, {"arguments", arguments}};
}

} // namespace

// All tests share one set of servers, one McpManager and one registry, set up in initTestCase().
// init() only puts three preferences back, so a test that changes anything else, such as a
// conversation's mode or the network setting, has to restore it itself.
class TestRivodeMcpTools final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void listsAndDescribesServers();
    void protectionIsDecidedFirst_data();
    void protectionIsDecidedFirst();
    void callDynamicTool_data();
    void callDynamicTool();
    void mcpAuth_data();
    void mcpAuth();
    void resources_data();
    void resources();
    void stopAndDeadlineEndAHungCall_data();
    void stopAndDeadlineEndAHungCall();

private:
    // The single way into the tools for these tests. With default options a call carries no
    // conversation id, approval or cancel token of its own.
    ToolResult invoke(const QString &tool, const QJsonObject &args, ToolInvokeOptions options = {})
    {
        return m_registry->invoke(tool, args, options);
    }

    QProcess m_http;
    // Members are destroyed in reverse order, so the registry goes before the manager, the
    // permission engine and the bus it was given as raw pointers. Keep the order when adding a
    // member.
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<EventBus> m_bus;
    std::unique_ptr<PermissionEngine> m_permissions;
    std::unique_ptr<McpManager> m_mcp;
    std::unique_ptr<ToolRegistry> m_registry;
};

void TestRivodeMcpTools::initTestCase()
{
    // A failure here ends the run before any test starts, since Qt Test skips the test functions
    // when initTestCase() fails.
    QVERIFY2(QFileInfo(McpTest::everything()).isExecutable(), "run scripts/deps.sh to install the reference server");
    const quint16 port = McpTest::startEverythingHttp(m_http, QStringLiteral("streamableHttp"));
    QVERIFY(port != 0);
    // Written before the manager is created and reloaded, so that the reload finds these servers.
    // The port of the HTTP server is known only now. The "rivode" entry takes the name of a
    // built-in namespace on purpose, for listsAndDescribesServers().
    McpTest::writeFile(McpManager::userConfigPath(),
                       QJsonDocument(QJsonObject{
                                         {"mcpServers",
                                          QJsonObject{{"everything", QJsonObject{{"command", McpTest::everything()},
                                                                                 {"args", QJsonArray{"stdio"}}}},
                                                      {"web", QJsonObject{{"url", QStringLiteral("http://127.0.0.1:%1/mcp")
                                                                                          .arg(port)}}},
                                                      {"auth", stdioEntry("auth")},
                                                      {"broken", stdioEntry("exit")},
                                                      {"rivode", stdioEntry("lines")}}}})
                           .toJson());
    m_settings = std::make_unique<AppSettings>();
    m_bus = std::make_unique<EventBus>();
    m_permissions = std::make_unique<PermissionEngine>(m_bus.get());
    // Stays in force for the whole suite. protectionIsDecidedFirst() relies on it to show that
    // this grant alone does not let an MCP call through.
    m_permissions->grant(QStringLiteral("network.access"), QStringLiteral("session"));
    m_mcp = std::make_unique<McpManager>(nullptr);
    m_registry = std::make_unique<ToolRegistry>(m_permissions.get(), m_bus.get(), nullptr);
    RivodeToolDeps deps;
    deps.eventBus = m_bus.get();
    deps.permissionEngine = m_permissions.get();
    deps.toolRegistry = m_registry.get();
    deps.mcpManager = m_mcp.get();
    // The deps hold plain pointers, so this class keeps ownership and has to keep the objects
    // alive as long as the registered tools.
    registerRivodeTools(m_registry.get(), deps);
    // The spy has to exist before reload() is called, or a quick finish could be missed. The long
    // wait leaves time for servers that never get ready.
    QSignalSpy finished(m_mcp.get(), &McpManager::reloadFinished);
    m_mcp->reload();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
}

void TestRivodeMcpTools::cleanupTestCase()
{
    // The registry goes first because its tools were set up with a pointer to the manager. The
    // HTTP server is stopped last, once its client is gone.
    m_registry.reset();
    m_mcp.reset();
    McpTest::stopProcess(m_http);
}

void TestRivodeMcpTools::init()
{
    // Preferences outlast a test, so they are put back before every row; a row that failed halfway
    // cannot pass its allowlist on to the next one.
    m_settings->setPreference(QStringLiteral("mcp_allowlist"), QStringList());
    m_settings->setPreference(QStringLiteral("wait_for_mcp_auth"), true);
    // The tool's own mechanics; the protection has a test of its own.
    m_settings->setPreference(QStringLiteral("mcp_tools_protection"), false);
}

void TestRivodeMcpTools::protectionIsDecidedFirst_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("allowlist");
    QTest::addColumn<QString>("networkSetting");
    QTest::addColumn<bool>("runs");
    // The suite's engine holds a session grant of network.access, and the
    // network setting allows: neither stands in for the MCP rule.
    QTest::newRow("agent mode, not allowlisted, network allowed") << "agent" << QStringList() << "allow" << false;
    QTest::newRow("agent mode, not allowlisted, default network") << "agent" << QStringList() << "" << false;
    // A list that is not empty but names only "web" helps "everything" no more than an empty one.
    QTest::newRow("agent mode, another server allowlisted") << "agent" << QStringList{"web"} << "allow" << false;
    // Allowlist entries may hold wildcards: "every*" covers "everything". The call runs with no
    // network setting at all.
    QTest::newRow("agent mode, allowlisted") << "agent" << QStringList{"every*"} << "" << true;
    // Being on the allowlist is enough in agent mode only; in ask and plan mode the same entry
    // still leads to a refusal.
    QTest::newRow("ask mode, allowlisted") << "ask" << QStringList{"everything"} << "allow" << false;
    QTest::newRow("plan mode, allowlisted") << "plan" << QStringList{"everything"} << "allow" << false;
}

void TestRivodeMcpTools::protectionIsDecidedFirst()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, allowlist);
    QFETCH(QString, networkSetting);
    QFETCH(bool, runs);
    // init() has just switched the protection off, so it has to be switched on here.
    m_settings->setPreference(QStringLiteral("mcp_tools_protection"), true);
    m_settings->setPreference(QStringLiteral("mcp_allowlist"), allowlist);
    m_settings->setPreference(QStringLiteral("auto_run_network_access"), networkSetting);
    const QString conversation = QStringLiteral("conv-protection");
    // The mode is stored under the conversation id, so the call below must carry the same id for
    // the row's mode to count.
    AgentModeStore::instance()->setMode(conversation, mode);
    ToolInvokeOptions options;
    options.conversationId = conversation;
    const ToolResult r = invoke(kCall, dynamicCall("everything", "echo", {{"message", "protected call"}}), options);
    // Restored before the first check, because a failing QCOMPARE returns at once and would leave
    // the mode and the network setting to later tests. init() resets neither.
    AgentModeStore::instance()->setMode(conversation, QStringLiteral("agent"));
    m_settings->setPreference(QStringLiteral("auto_run_network_access"), QString());
    QCOMPARE(r.ok, runs);
    if (runs) {
        QVERIFY(McpTest::textOf(r.data).contains(QStringLiteral("protected call")));
        return;
    }
    // Refused before the server saw it: an ask, shown or reviewed.
    QCOMPARE(r.status, 403);
    // Either code is accepted: the call may be held back as a question to the user or by the smart
    // mode.
    QVERIFY2(r.errorCode == QLatin1String("permission_requires_ask") || r.errorCode == QLatin1String("smart_mode_blocked"),
             qPrintable(r.errorCode));
    QVERIFY(!McpTest::textOf(r.data).contains(QStringLiteral("protected call")));

    // The user's answer to this call runs it, where the user's allowlist
    // leaves the server to be asked about.
    if (!allowlist.isEmpty() && !allowlist.contains(QStringLiteral("everything")))
        return;
    // Reached by the rows with an empty allowlist and by the ask and plan rows, which name
    // "everything" in full. The row that lists only "web" has returned above.
    ToolInvokeOptions approved = options;
    approved.userApproved = true;
    approved.approvedPermissions = {QStringLiteral("network.access")};
    // The mode went back to agent after the first call, so it is set again; otherwise the ask and
    // plan rows would repeat the check in the wrong mode.
    AgentModeStore::instance()->setMode(conversation, mode);
    const ToolResult answered =
        invoke(kCall, dynamicCall("everything", "echo", {{"message", "protected call"}}), approved);
    AgentModeStore::instance()->setMode(conversation, QStringLiteral("agent"));
    QVERIFY2(answered.ok, qPrintable(answered.errorMessage));
    QVERIFY(McpTest::textOf(answered.data).contains(QStringLiteral("protected call")));
}

void TestRivodeMcpTools::listsAndDescribesServers()
{
    ToolResult r = invoke(QStringLiteral("GetMcpTools"), {});
    QVERIFY(r.ok);
    QStringList names;
    for (const QJsonValue &entry : r.data.value(QStringLiteral("namespaces")).toArray())
        names.append(entry.toObject().value(QStringLiteral("namespace")).toString());
    // Order matters here: the built-in namespaces come first, ahead of the configured servers.
    QCOMPARE(names.mid(0, 2), (QStringList{"rivode", "zoveva-vav-izuruve"}));
    // A server configured as "rivode" never stands for the built-in namespace.
    QCOMPARE(names.count(QStringLiteral("rivode")), 1);
    // Servers that need authentication or never start are listed too, so the model can see that
    // they exist.
    for (const char *server : {"everything", "web", "auth", "broken"})
        QVERIFY2(names.contains(QLatin1String(server)), server);
    const QJsonObject status = r.data.value(QStringLiteral("namespaceStatus")).toObject();
    QCOMPARE(status.value(QStringLiteral("everything")).toString(), QStringLiteral("ready"));
    QCOMPARE(status.value(QStringLiteral("auth")).toString(), QStringLiteral("needsAuth"));
    QCOMPARE(status.value(QStringLiteral("rivode")).toString(), QStringLiteral("ready"));

    // A pattern naming the server lists it even when no tool matches.
    r = invoke(QStringLiteral("GetMcpTools"), {{"pattern", "^everything$"}});
    QJsonObject entry = r.data.value(QStringLiteral("namespaces")).toArray().first().toObject();
    QCOMPARE(entry.value(QStringLiteral("namespace")).toString(), QStringLiteral("everything"));
    // The pattern filters tools as well as servers. No tool is called "everything", so the entry
    // is there with a count of 0.
    QCOMPARE(entry.value(QStringLiteral("toolCount")).toInt(), 0);

    r = invoke(QStringLiteral("GetDynamicTools"), {{"namespace", "web"}});
    entry = r.data.value(QStringLiteral("namespaces")).toArray().first().toObject();
    QVERIFY(entry.value(QStringLiteral("toolCount")).toInt() > 0);
    // Asking for one namespace returns its tools with their input schemas, not just a count.
    QVERIFY(entry.value(QStringLiteral("tools")).toArray().first().toObject().contains(QStringLiteral("inputSchema")));

    // Spaces around the namespace are trimmed. Naming a tool changes the shape of the answer: the
    // tool's fields stand at the top level, without a namespaces list.
    r = invoke(QStringLiteral("GetMcpTools"), {{"namespace", " everything "}, {"toolName", "echo"}});
    QVERIFY(r.ok);
    QCOMPARE(r.data.value(QStringLiteral("toolName")).toString(), QStringLiteral("echo"));
    QVERIFY(r.data.value(QStringLiteral("inputSchema")).toObject().contains(QStringLiteral("properties")));
    // Tool names are matched by exact case, so "Echo" does not find "echo".
    r = invoke(QStringLiteral("GetMcpTools"), {{"namespace", "everything"}, {"toolName", "Echo"}});
    QCOMPARE(r.errorMessage, QStringLiteral("Unknown tool Echo in namespace everything"));
}

void TestRivodeMcpTools::callDynamicTool_data()
{
    QTest::addColumn<QStringList>("allowlist");
    QTest::addColumn<bool>("wait");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QJsonObject>("data");

    const QJsonObject echo{{"message", "hello there"}};
    QTest::newRow("standard streams") << QStringList() << true << dynamicCall("everything", "echo", echo) << 200 << ""
                                      << "" << QJsonObject{{"ok", true}};
    // The nested object is there but empty, and the message stands beside it. The echo can only
    // return the text if top-level keys are passed on as arguments as well.
    QTest::newRow("HTTP, arguments at the top level")
        << QStringList() << true
        << QJsonObject{{"namespace", "web"}, {"toolName", "echo"}, {"arguments", QJsonObject()}, {"message", "hello there"}}
        << 200 << "" << "" << QJsonObject{{"ok", true}};
    // This refusal comes with the protection switched off, so the allowlist is a check of its own,
    // with its own code.
    QTest::newRow("outside the allowlist") << QStringList{"web"} << true << dynamicCall("everything", "echo", echo) << 403
                                           << "mcp_not_allowlisted" << "MCP namespace is outside the allowlist."
                                           << QJsonObject();
    QTest::newRow("inside the allowlist") << QStringList{"every*"} << true << dynamicCall("everything", "echo", echo)
                                          << 200 << "" << "" << QJsonObject{{"ok", true}};
    // The data lists every key the result may have, because callDynamicTool() also compares the
    // number of keys for this code.
    QTest::newRow("server needs authentication")
        << QStringList() << true << dynamicCall("auth", "echo") << 403 << "permission_requires_ask"
        << "HTTP 401 Unauthorized"
        << QJsonObject{{"permission", "network.access"},
                       {"interaction", "mcp_auth"},
                       {"title", "MCP authentication required"},
                       {"namespace", "auth"},
                       {"server", "auth"},
                       {"mcp_tool", "echo"},
                       {"status", "needsAuth"},
                       {"message", "Authenticate this MCP namespace in Settings, then retry the tool."},
                       {"error", "HTTP 401 Unauthorized"}};
    // Eight keys instead of the nine above: there is no "error", since this server has not
    // answered with a 401. While waiting is on, it is still reported as needsAuth.
    QTest::newRow("waiting for a server that is not ready")
        << QStringList() << true << dynamicCall("broken", "echo") << 403 << "permission_requires_ask"
        << "Waiting for MCP authentication/ready state."
        << QJsonObject{{"permission", "network.access"},
                       {"interaction", "mcp_auth"},
                       {"title", "MCP authentication required"},
                       {"namespace", "broken"},
                       {"server", "broken"},
                       {"mcp_tool", "echo"},
                       {"status", "needsAuth"},
                       {"message", QStringLiteral("MCP namespace is not ready \u2014 open Settings \u2192 MCP to authenticate.")}};
    // Same server as above; only the wait preference differs. Without waiting, the user is not
    // asked and the call fails with 502.
    QTest::newRow("not waiting: the server's failure") << QStringList() << false << dynamicCall("broken", "echo") << 502
                                                       << "mcp_call_failed" << "MCP namespace not ready: broken"
                                                       << QJsonObject();
    QTest::newRow("not waiting: no such server") << QStringList() << false << dynamicCall("nowhere", "echo") << 502
                                                 << "mcp_call_failed" << "MCP namespace not ready: nowhere"
                                                 << QJsonObject();
    // While waiting, an unknown name gets the same answer as a server that is not ready. The data
    // is left empty, so only status, code and message are checked.
    QTest::newRow("waiting: no such server") << QStringList() << true << dynamicCall("nowhere", "echo") << 403
                                             << "permission_requires_ask"
                                             << "Waiting for MCP authentication/ready state." << QJsonObject();
    // The call reached the server and came back, which is what the 200 stands for. The failure
    // itself is carried by isError inside the result.
    QTest::newRow("a tool error inside the server's result is a success")
        << QStringList() << true << dynamicCall("everything", "no-such-tool") << 200 << "" << "" << QJsonObject{{"ok", true}};
}

void TestRivodeMcpTools::callDynamicTool()
{
    QFETCH(QStringList, allowlist);
    QFETCH(bool, wait);
    QFETCH(QJsonObject, args);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QJsonObject, data);
    m_settings->setPreference(QStringLiteral("mcp_allowlist"), allowlist);
    m_settings->setPreference(QStringLiteral("wait_for_mcp_auth"), wait);
    ToolInvokeOptions options;
    // An easily recognised id, so that the check on the echoed text can tell whether it was passed
    // on to the server.
    options.conversationId = QStringLiteral("conv-mcp");
    const ToolResult r = invoke(kCall, args, options);
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
    // An empty message in a row means that it is not compared, not that it has to be empty.
    if (!message.isEmpty())
        QCOMPARE(r.errorMessage, message);
    if (status == 200 && args.value(QStringLiteral("toolName")).toString() == QLatin1String("no-such-tool")) {
        QVERIFY(r.data.value(QStringLiteral("result")).toObject().value(QStringLiteral("isError")).toBool());
    } else if (status == 200) {
        QVERIFY(McpTest::textOf(r.data).contains(QStringLiteral("hello there")));
        // The run's hidden ids stay in the system: the server sees the model's arguments only.
        QVERIFY(!McpTest::textOf(r.data).contains(QStringLiteral("conv-mcp")));
    }
    // Checks only the keys the row names, so extra keys in a successful result do no harm.
    for (auto it = data.constBegin(); it != data.constEnd(); ++it)
        QCOMPARE(r.data.value(it.key()), it.value());
    // With every expected key found above, an equal count means there are no others. This holds
    // the data of an ask to exactly the listed keys.
    if (code == QLatin1String("permission_requires_ask") && !data.isEmpty())
        QCOMPARE(r.data.size(), data.size());
}

void TestRivodeMcpTools::mcpAuth_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    const QString retry = QStringLiteral("Open Settings \u2192 MCP, set credentials/env for this server, then retry McpAuth");
    // McpAuth reloads the servers, so this success also shows that a working server comes back
    // after a reload.
    QTest::newRow("ready after the reload") << "McpAuth" << QJsonObject{{"namespace", "everything"}} << 200 << "" << "";
    // The server can be named by "server" as well as by "namespace"; the rows use both.
    QTest::newRow("still needs authentication") << "McpAuth" << QJsonObject{{"server", "auth"}} << 403
                                                << "permission_requires_ask" << retry;
    // The empty message leaves the wording open for a server that fails to start; the unknown
    // server below has a fixed one.
    QTest::newRow("never gets ready") << "McpAuth" << QJsonObject{{"namespace", "broken"}} << 401 << "mcp_auth_failed" << "";
    QTest::newRow("no such server") << "McpAuth" << QJsonObject{{"namespace", "nope"}} << 401 << "mcp_auth_failed"
                                    << "server_not_found";
    // A number is not accepted as a name. It is treated like a missing one and refused as invalid
    // input.
    QTest::newRow("no server named") << "McpAuth" << QJsonObject{{"namespace", 5}} << 400 << "invalid_input"
                                     << "namespace/server is required";
    // The arguments name no server, so the redirect has to fill in the namespace "auth" for the
    // 403 to appear.
    QTest::newRow("CallDynamicTool's redirect takes the namespace")
        << kCall << dynamicCall("auth", "mcp_auth") << 403 << "permission_requires_ask" << retry;
    // The namespace is "auth" but the arguments say "everything". The 200 shows that the server
    // given wins; with the namespace the answer would be the 403 above.
    QTest::newRow("CallDynamicTool's redirect keeps a server given")
        << kCall << dynamicCall("auth", "McpAuth", {{"server", "everything"}}) << 200 << "" << "";
    // Only the known spellings are redirected. "MCPAUTH" goes to the server like any other tool,
    // and the 200 wraps the server's own reply about it.
    QTest::newRow("another letter case is an ordinary MCP tool")
        << kCall << dynamicCall("everything", "MCPAUTH") << 200 << "" << "";
}

void TestRivodeMcpTools::mcpAuth()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, message);
    const ToolResult r = invoke(tool, args);
    QCOMPARE(r.status, status);
    QCOMPARE(r.errorCode, code);
    if (!message.isEmpty())
        QCOMPARE(r.errorMessage, message);
    // A 200 has two meanings here: the server's reply, which names the tool it was asked for, or
    // McpAuth's report that the server is ready.
    if (status == 200 && tool == kCall && args.value(QStringLiteral("toolName")).toString() == QLatin1String("MCPAUTH"))
        QVERIFY(McpTest::textOf(r.data).contains(QStringLiteral("MCPAUTH")));
    else if (status == 200)
        QCOMPARE(r.data.value(QStringLiteral("message")).toString(), QStringLiteral("MCP server ready after auth/reload"));
    // Compared as a JSON value, because toBool() would also read a missing key as false.
    if (status == 401)
        QCOMPARE(r.data.value(QStringLiteral("ok")), QJsonValue(false));
    // Both rows with this code are about "auth", the second one by way of CallDynamicTool, so the
    // fixed names hold for either.
    if (code == QLatin1String("permission_requires_ask")) {
        QCOMPARE(r.data.value(QStringLiteral("interaction")).toString(), QStringLiteral("mcp_auth"));
        QCOMPARE(r.data.value(QStringLiteral("server")).toString(), QStringLiteral("auth"));
        QCOMPARE(r.data.value(QStringLiteral("error")).toString(), QStringLiteral("HTTP 401 Unauthorized"));
    }
    // Every reload ends with the servers back.
    QTRY_VERIFY_WITH_TIMEOUT(!m_mcp->isReloading(), 60000);
}

void TestRivodeMcpTools::resources_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonValue>("ok");
    QTest::addColumn<QString>("error");
    QTest::newRow("every server's") << "ListMcpResources" << QJsonObject() << 200 << QJsonValue(true) << "";
    // An unknown server does not fail the call: the status stays 200, and the problem is told by
    // ok and error in the data.
    QTest::newRow("no such server") << "ListMcpResources" << QJsonObject{{"server", "nope"}} << 200 << QJsonValue(false)
                                    << "server_not_found";
    // A namespace that is not text is passed over in favour of server, and the call is not
    // refused.
    QTest::newRow("namespace not text: server used") << "ListMcpResources"
                                                     << QJsonObject{{"namespace", 3}, {"server", "everything"}} << 200
                                                     << QJsonValue(true) << "";
    // Which uris exist is known only once the server has been asked, so @FIRST@ stands for the
    // first one that resources() finds.
    QTest::newRow("read") << "ReadMcpResource" << QJsonObject{{"namespace", "everything"}, {"uri", "@FIRST@"}} << 200
                          << QJsonValue(true) << "";
    QTest::newRow("read by the alias") << "FetchMcpResource" << QJsonObject{{"server", "everything"}, {"uri", "@FIRST@"}}
                                       << 200 << QJsonValue(true) << "";
    QTest::newRow("read over HTTP") << "ReadMcpResource" << QJsonObject{{"namespace", "web"}, {"uri", "@FIRST@"}} << 200
                                    << QJsonValue(false) << "server_not_found";
    // The null ok is never compared, since resources() returns early for any status other than
    // 200.
    QTest::newRow("empty uri") << "ReadMcpResource" << QJsonObject{{"namespace", "everything"}, {"uri", ""}} << 400
                               << QJsonValue() << "";
}

void TestRivodeMcpTools::resources()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, args);
    QFETCH(int, status);
    QFETCH(QJsonValue, ok);
    QFETCH(QString, error);
    // Listed again for every row, as the source of the first uri and as the smallest size the
    // listing of all servers may have.
    const QJsonArray listed =
        invoke(QStringLiteral("ListMcpResources"), {{"namespace", "everything"}}).data.value(QStringLiteral("resources")).toArray();
    QVERIFY(!listed.isEmpty());
    const QString first = listed.first().toObject().value(QStringLiteral("uri")).toString();
    if (args.value(QStringLiteral("uri")).toString() == QLatin1String("@FIRST@"))
        args.insert(QStringLiteral("uri"), first);
    const ToolResult r = invoke(tool, args);
    QCOMPARE(r.status, status);
    // Only the row with the empty uri gets here, so one fixed message is enough.
    if (status != 200) {
        QCOMPARE(r.errorMessage, QStringLiteral("namespace/server and uri are required"));
        return;
    }
    QCOMPARE(r.data.value(QStringLiteral("ok")), ok);
    QCOMPARE(r.data.value(QStringLiteral("error")).toString(), error);
    if (tool != QLatin1String("ListMcpResources") && ok.toBool()) {
        QCOMPARE(r.data.value(QStringLiteral("uri")).toString(), first);
        QVERIFY(!r.data.value(QStringLiteral("contents")).toArray().isEmpty());
    }
    // Without arguments the listing spans the servers, so it holds at least as many entries as
    // "everything" alone and names no single server.
    if (tool == QLatin1String("ListMcpResources") && ok.toBool() && args.isEmpty()) {
        QVERIFY(r.data.value(QStringLiteral("resources")).toArray().size() >= listed.size());
        QVERIFY(!r.data.contains(QStringLiteral("server")));
    }
}

void TestRivodeMcpTools::stopAndDeadlineEndAHungCall_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("stop");
    QTest::newRow("Stop, standard streams") << "everything" << true;
    QTest::newRow("Stop, HTTP") << "web" << true;
    QTest::newRow("deadline, standard streams") << "everything" << false;
    QTest::newRow("deadline, HTTP") << "web" << false;
}

void TestRivodeMcpTools::stopAndDeadlineEndAHungCall()
{
    QFETCH(QString, server);
    QFETCH(bool, stop);
    ToolInvokeOptions options;
    options.cancelToken = std::make_shared<CancellationToken>();
    // The id differs from row to row, for example "hung-web-1" for Stop over HTTP. The search
    // below goes through the bus history from its beginning, so a shared id would find an earlier
    // row's event.
    options.requestId = QStringLiteral("hung-%1-%2").arg(server).arg(stop);
    // The deadline rows end after 800 ms, far below the operation's duration. The Stop rows pass 0
    // and are ended through the token.
    options.timeoutMs = stop ? 0 : 800;
    const QJsonObject args = dynamicCall(server, QStringLiteral("trigger-long-running-operation"),
                                         {{"duration", 40}, {"steps", 1}});
    QElapsedTimer timer;
    timer.start();
    // invoke() blocks until the call ends, so it runs on a pool thread while this one waits and
    // can request the stop. The options are copied, but the copy shares the same cancel token.
    auto future = QtConcurrent::run([this, args, options] { return invoke(kCall, args, options); });
    if (stop) {
        // Looks for the start event of this very call; the request id appears on the bus as the
        // task id.
        const auto started = [this, &options] {
            for (const BusEvent &e : m_bus->eventsAfter(0, EventBus::kHistoryLimit)) {
                if (e.taskId == options.requestId && e.type == QLatin1String("tool.started"))
                    return true;
            }
            return false;
        };
        // Stop has to reach a call that is already running. Requested earlier, it could end the
        // call before it began and prove nothing about a hung server.
        QTRY_VERIFY_WITH_TIMEOUT(started(), 10000);
        options.cancelToken->requestCancel();
    }
    QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 15000);
    // The operation is asked to take 40 seconds, so ending within 10 means the wait was broken off
    // and not answered.
    QVERIFY2(timer.elapsed() < 10000, "the wait ended long before the server's answer");
    const ToolResult r = future.result();
    // The two ways of ending stay apart: 499 for a stop by the user, 408 for a deadline.
    QCOMPARE(r.status, stop ? 499 : 408);
    // The server still answers the next call with its own answer; the late one is dropped.
    timer.restart();
    // Goes to the same server while its long operation may still be running. The text "after"
    // shows that this answer belongs to this call.
    const ToolResult echo = invoke(kCall, dynamicCall(server, QStringLiteral("echo"), {{"message", "after"}}));
    QVERIFY2(echo.ok, qPrintable(echo.errorMessage));
    QVERIFY(McpTest::textOf(echo.data).contains(QStringLiteral("after")));
    // The abandoned operation must not hold up the next call: waiting for it to finish would go
    // past this limit.
    QVERIFY(timer.elapsed() < 10000);
}

VORLEX_TEST_MAIN(TestRivodeMcpTools)
#include "tst_rivodemcptools.moc"
