#include "core/account/apiclient.h"
#include "core/agent/agentv1modelprovider.h"
#include "core/mcp/mcpsseclient.h"
#include "core/settings/appsettings.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/zerobomb.h"

#include <QSignalSpy>
#include <QTest>

#include <optional>

// A gzip answer that unpacks far past what a client keeps ends at once,
// saying so in the client's own words, instead of a bare status, an empty
// cause or a wait for a time-out.
class TestCompressedAnswers final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void bombEndsAtOnce_data();
    void bombEndsAtOnce();

private:
    QString runClient(const QString &client);

    StubHttpServer m_server;
    std::unique_ptr<AppSettings> m_settings;
};

void TestCompressedAnswers::initTestCase()
{
    QVERIFY(m_server.listen());
    m_settings = std::make_unique<AppSettings>();
    m_settings->setCustomApiBaseUrlEnabled(true);
    m_settings->setApiBaseUrl(m_server.baseUrl());
    QVERIFY(m_settings->setAccessToken(QStringLiteral("tok")));
}

QString TestCompressedAnswers::runClient(const QString &client)
{
    if (client == QLatin1String("account")) {
        ApiClient api(m_settings.get());
        QSignalSpy done(&api, &ApiClient::meFinished);
        api.fetchMe(QStringLiteral("tok"));
        if (!done.wait(20000))
            return QStringLiteral("no answer");
        return done.first().first().value<AuthResult>().error;
    }
    if (client == QLatin1String("model")) {
        AgentV1ModelProvider provider(m_settings.get());
        std::optional<ModelResponse> answer;
        ModelRequest request;
        request.runId = QStringLiteral("run-bomb");
        request.model = QStringLiteral("m-one");
        request.messages = {{QStringLiteral("user"), QStringLiteral("hello"), {}, {}, {}}};
        provider.requestNext(request, [&answer](const ModelResponse &r) { answer = r; });
        if (!QTest::qWaitFor([&answer] { return answer.has_value(); }, 20000))
            return QStringLiteral("no answer");
        return answer->errorMessage;
    }
    McpServerConfig config;
    config.name = QStringLiteral("bomb");
    config.url = m_server.baseUrl() + QStringLiteral("/mcp");
    config.transport = QStringLiteral("http");
    McpSseClient mcp(config);
    (void)mcp.start(20000);
    return mcp.lastError();
}

void TestCompressedAnswers::bombEndsAtOnce_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("message");
    QTest::newRow("account answer")
        << QStringLiteral("account") << QStringLiteral("The server's answer expands past 10 MiB when unpacked; it was refused.");
    QTest::newRow("model stream")
        << QStringLiteral("model")
        << QStringLiteral("The model service's answer expands past 10 MiB when unpacked; the turn was ended");
    QTest::newRow("MCP answer") << QStringLiteral("mcp")
                                << QStringLiteral("MCP SSE reply for initialize expands past 10 MiB when unpacked");
}

void TestCompressedAnswers::bombEndsAtOnce()
{
    QFETCH(QString, client);
    QFETCH(QString, message);
    StubHttpResponse bomb;
    bomb.status = 200;
    bomb.contentType = client == QLatin1String("model") ? "application/connect+proto" : "application/json";
    bomb.headers.append({QByteArray("Content-Encoding"), QByteArray("gzip")});
    // About 1 GB unpacked from 6 MB.
    bomb.body = zeroBombBody(4'000'000);
    m_server.setFallback(StubHttpResponse::json(200, ""));
    const QString path = client == QLatin1String("account") ? QStringLiteral("/api/v1/auth/me")
        : client == QLatin1String("model")                  ? QStringLiteral("/api/v1/agent.v1.AgentService/RunSSE")
                                                            : QStringLiteral("/mcp");
    m_server.setResponse(client == QLatin1String("account") ? "GET" : "POST", path, bomb);
    const QString failure = runClient(client);
    QCOMPARE(failure, message);
}

VORLEX_TEST_MAIN(TestCompressedAnswers)
#include "tst_compressedanswers.moc"
