// The local API while the keyring hangs: the status, the AI configuration
// (read and stored) and the web search through the tool route answer, and the
// thread that serves them, which is the GUI thread when the window serves the
// API, keeps answering. The account is signed in for real against a stand-in
// backend before the keyring stops answering.

#include "core/account/apiclient.h"
#include "core/account/sessionmanager.h"
#include "core/app/asyncwork.h"
#include "core/events/eventbus.h"
#include "core/localapi/localapiserver.h"
#include "core/permissions/permissionengine.h"
#include "core/services/servicecore.h"
#include "core/settings/appsettings.h"
#include "core/settings/securestore.h"
#include "core/shell/terminalexecutor.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/rivode/rivodewebtools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"
#include "tests/localapi/localapifixture.h"
#include "tests/support/guiticker.h"
#include "tests/support/silentkeyring.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testtls.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

using SilentKeyring::kGuiGapLimitMs;

// Takes the sign-in page the session manager opens instead of a browser.
class PageCatcher final : public QObject {
    Q_OBJECT
public:
    int opened = 0;
public slots:
    void open(const QUrl &) { ++opened; }
};

class TestLocalApiKeyring final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void servedWhileTheKeyringHangs_data();
    void servedWhileTheKeyringHangs();

private:
    // Sends the request on a connection of its own and waits for its answer
    // with the server's thread free to run.
    [[nodiscard]] HttpAnswer ask(const QByteArray &method, const QByteArray &target, const QByteArray &body = {});

    QTemporaryDir m_tlsDir;
    StubHttpServer m_backend;
    StubHttpServer m_brave;
    StubHttpServer m_ddg;
    PageCatcher m_pages;
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<SessionManager> m_session;
    std::unique_ptr<EventBus> m_bus;
    std::unique_ptr<PermissionEngine> m_permissions;
    std::unique_ptr<WorkspaceService> m_workspace;
    std::unique_ptr<TerminalExecutor> m_terminal;
    std::unique_ptr<ToolRegistry> m_tools;
    std::unique_ptr<TaskManager> m_tasks;
    std::unique_ptr<LocalApiServer> m_server;
    std::unique_ptr<ServiceCore> m_core;
    std::unique_ptr<SilentKeyring::SilentSecrets> m_silent;
};

void TestLocalApiKeyring::initTestCase()
{
    if (SilentKeyring::sharedBus().address().isEmpty())
        QSKIP("dbus-daemon missing (scripts/deps.sh installs it)");
    SilentKeyring::shortenCallTimeout();
    QVERIFY(m_tlsDir.isValid());
    const TestTls tls = TestTls::make(m_tlsDir.path());
    QVERIFY2(tls.ok, qPrintable(tls.error));
    tls.trustInThisProcess();
    QVERIFY(m_brave.listenTls(tls.serverConfiguration));
    QVERIFY(m_ddg.listenTls(tls.serverConfiguration));
    QVERIFY(m_backend.listen());
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_pages, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_pages, "open");

    m_settings = std::make_unique<AppSettings>();
    m_settings->setCustomApiBaseUrlEnabled(true);
    m_settings->setApiBaseUrl(m_backend.baseUrl());
    m_settings->setWebSearchHost(QStringLiteral("brave"), QStringLiteral("127.0.0.1:%1").arg(m_brave.port()));
    m_settings->setWebSearchHost(QStringLiteral("ddg"), QStringLiteral("127.0.0.1:%1").arg(m_ddg.port()));
    m_settings->setPreference(QStringLiteral("web_search_tool_enabled"), true);
    // Stored while nobody holds the keyring's name: the store answers at once.
    QVERIFY(m_settings->setByokGoogleApiKey(QStringLiteral("g-key")));
    QVERIFY(m_settings->setWebSearchApiKey(QStringLiteral("search-key")));

    // A real sign-in through the browser flow against the stand-in backend.
    m_backend.setResponse("POST", QStringLiteral("/api/v1/auth/desktop/poll"),
                          StubHttpResponse::json(200, R"({"access_token":"tok-1","refresh_token":"ref-1",)"
                                                      R"("expires_in":3600,"user":{"id":7,"email":"u@example.com"}})"));
    m_backend.setResponse("GET", QStringLiteral("/api/v1/auth/me"),
                          StubHttpResponse::json(200, R"({"id":7,"email":"u@example.com","full_name":"U"})"));
    m_api = std::make_unique<ApiClient>(m_settings.get());
    m_session = std::make_unique<SessionManager>(m_settings.get(), m_api.get());
    QSignalSpy succeeded(m_session.get(), &SessionManager::authSucceeded);
    m_session->startBrowserLogin(QStringLiteral("login"));
    QTRY_COMPARE_WITH_TIMEOUT(succeeded.size(), 1, 30000);
    QCOMPARE(m_pages.opened, 1);
    QTRY_VERIFY_WITH_TIMEOUT(m_session->isLoggedIn() && !m_session->isBusy(), 10000);

    m_silent = std::make_unique<SilentKeyring::SilentSecrets>(SilentKeyring::sharedBus().address());
    QVERIFY(m_silent->start());

    // The server and its services start while the keyring hangs: their first
    // read of the stored keys waits on it too.
    m_bus = std::make_unique<EventBus>();
    m_permissions = std::make_unique<PermissionEngine>(m_bus.get());
    QVERIFY(m_permissions->grant(QStringLiteral("network.access"), QStringLiteral("session")));
    m_workspace = std::make_unique<WorkspaceService>(m_bus.get());
    m_terminal = std::make_unique<TerminalExecutor>(m_bus.get());
    m_tools = std::make_unique<ToolRegistry>(m_permissions.get(), m_bus.get(), m_workspace.get());
    QVERIFY(m_tools->registerTool(std::make_unique<RivodeWebSearchTool>(m_settings.get())));
    m_tasks = std::make_unique<TaskManager>(m_bus.get(), m_permissions.get(), m_workspace.get(), m_terminal.get());
    m_server = std::make_unique<LocalApiServer>();
    m_core = std::make_unique<ServiceCore>(m_settings.get(), m_session.get(), m_server.get(), m_bus.get(),
                                           m_tasks.get(), m_workspace.get(), m_permissions.get(), m_tools.get(),
                                           nullptr, nullptr, nullptr);
    m_server->setConnectionToken(kToken);
    m_server->setServiceCore(m_core.get());
    QVERIFY(m_server->start(QStringLiteral("127.0.0.1"), 0));
}

void TestLocalApiKeyring::cleanupTestCase()
{
    if (m_server)
        m_server->stop();
    // Work still out may wait on the keyring: it ends before the name goes.
    AsyncWork::pool()->waitForDone();
    m_server.reset();
    m_core.reset();
    m_tasks.reset();
    m_tools.reset();
    m_session.reset();
    m_api.reset();
    m_silent.reset();
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

HttpAnswer TestLocalApiKeyring::ask(const QByteArray &method, const QByteArray &target, const QByteArray &body)
{
    RawClient client(m_server->port());
    if (!client.waitConnected())
        return {};
    client.send(method + ' ' + target + " HTTP/1.1\r\nHost: x\r\nx-vorlex-token: " + kToken.toUtf8()
                + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                + "\r\nConnection: close\r\n\r\n" + body);
    // A store that waits on the keyring costs a few call time-outs.
    if (!QTest::qWaitFor([&client] { return !parseAnswers(client.received).isEmpty(); }, 60000))
        return {};
    return parseAnswers(client.received).constFirst();
}

void TestLocalApiKeyring::servedWhileTheKeyringHangs_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    // Where the answer's AI document is: "ai" in the status, "" for the whole answer.
    QTest::addColumn<QString>("document");
    QTest::addColumn<bool>("openAiKey");
    // The error code of a refused call; empty where the call must succeed.
    QTest::addColumn<QString>("refused");

    // First: no read of the stored keys is out yet, so the keyring must hear
    // nothing from the search.
    QTest::newRow("web search that needs no key") << QByteArray("POST") << QByteArray("/v1/tools/invoke")
                                                  << QByteArray(R"({"name":"WebSearch","input":{"search_term":"ddg"}})")
                                                  << "" << false << QString();
    QTest::newRow("web search with its key") << QByteArray("POST") << QByteArray("/v1/tools/invoke")
                                             << QByteArray(R"({"name":"WebSearch","input":{"search_term":"brave"}})")
                                             << "" << false << QString();
    QTest::newRow("status") << QByteArray("GET") << QByteArray("/v1/status") << QByteArray() << "ai" << false << QString();
    QTest::newRow("AI configuration read") << QByteArray("GET") << QByteArray("/v1/ai/config") << QByteArray()
                                           << "" << false << QString();
    QTest::newRow("AI configuration stores a provider key")
        << QByteArray("PUT") << QByteArray("/v1/ai/config")
        << QByteArray(R"({"timeout_ms":90000,"byok":{"openai":{"api_key":"sk-new"}}})") << "" << true << QString();
    QTest::newRow("status after the store") << QByteArray("GET") << QByteArray("/v1/status") << QByteArray() << "ai"
                                            << true << QString();
    QTest::newRow("AI configuration removes the provider key")
        << QByteArray("POST") << QByteArray("/v1/ai/config") << QByteArray(R"({"byok":{"openai":{"api_key":""}}})")
        << "" << false << QStringLiteral("secret_store_failed");
}

void TestLocalApiKeyring::servedWhileTheKeyringHangs()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(QString, document);
    QFETCH(bool, openAiKey);
    QFETCH(QString, refused);

    const bool search = target == "/v1/tools/invoke";
    const bool brave = body.contains("brave");
    if (search) {
        m_settings->setWebSearchProvider(brave ? QStringLiteral("brave") : QStringLiteral("ddg"));
        StubHttpResponse page;
        page.body = "<div><a rel=\"nofollow\" class=\"result__a\" href=\"https://d.example/1\">D1</a></div>";
        page.contentType = "text/html; charset=utf-8";
        m_ddg.setResponse("POST", QStringLiteral("/html/"), page);
        m_brave.setResponse("GET", QStringLiteral("/res/v1/web/search"),
                            StubHttpResponse::json(200, R"({"web":{"results":[{"title":"B1","url":"https://b/1",)"
                                                        R"("description":"d1"}]}})"));
    }
    // The first read of the stored keys, begun while the keyring hung, is in.
    QTRY_VERIFY_WITH_TIMEOUT(m_core->providerKeysLoaded(), 30000);
    m_brave.clearRequests();
    m_ddg.clearRequests();
    const int calls = m_silent->calls();
    GuiTicker ticker;
    const HttpAnswer answer = ask(method, target, body);
    QVERIFY2(ticker.longestGapMs() < kGuiGapLimitMs, qPrintable(QString::number(ticker.longestGapMs())));
    const QJsonObject json = QJsonDocument::fromJson(answer.body).object();
    if (!refused.isEmpty()) {
        // The hung keyring may still hold the key: the removal is not reported done.
        QVERIFY2(answer.status == 400, answer.head.constData() + QByteArray("\n") + answer.body);
        QCOMPARE(json.value("error").toObject().value("code").toString(), refused);
        return;
    }
    QVERIFY2(answer.status == 200, answer.head.constData() + QByteArray("\n") + answer.body);

    if (search) {
        QCOMPARE(json.value("provider").toString(), brave ? QStringLiteral("brave") : QStringLiteral("ddg"));
        if (brave) {
            // Read on the tool's thread, through the keyring's time-out.
            QCOMPARE(m_brave.requestCount(), 1);
            QCOMPARE(m_brave.requests().constFirst().header("X-Subscription-Token"), QByteArray("search-key"));
        } else {
            QCOMPARE(m_ddg.requestCount(), 1);
            QCOMPARE(m_silent->calls(), calls);
        }
        return;
    }
    const QJsonObject ai = document.isEmpty() ? json : json.value(document).toObject();
    // From the session's memory and the keys' presence as stored.
    QCOMPARE(ai.value("signed_in").toBool(), true);
    const QJsonObject byok = ai.value("byok").toObject();
    QCOMPARE(byok.value("google").toObject().value("has_key").toBool(), true);
    QCOMPARE(byok.value("anthropic").toObject().value("has_key").toBool(), false);
    QCOMPARE(byok.value("openai").toObject().value("has_key").toBool(), openAiKey);
    QVERIFY(!answer.body.contains("g-key"));
    QVERIFY(!answer.body.contains("sk-new"));
    if (document == QLatin1String("ai"))
        QCOMPARE(json.value("auth").toObject().value("signed_in").toBool(), true);
    if (method == "PUT")
        QCOMPARE(m_settings->aiTimeoutMs(), 90000);
}

// The bus is the session bus before the application first reaches one.
VORLEX_TEST_ENTRY
{
    TestEnv::isolate();
    (void)SilentKeyring::sharedBus().start(TestEnv::root() + QStringLiteral("/localapi-keyring-bus.conf"));
    QGuiApplication app(argc, argv);
    TestLocalApiKeyring tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_localapikeyring.moc"
