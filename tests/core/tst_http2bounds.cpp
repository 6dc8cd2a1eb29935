/*
 * Points each client in turn at a server whose answer never ends, blocks the GUI thread once data
 * flows, and checks how far resident memory rose meanwhile. The data table picks the client; the
 * test starts an endless peer, puts the front before it, and sets the front's address as the API
 * base URL. The certificates are made once in initTestCase and shared through m_tlsDir. Most
 * clients return after sending their request, so the hold simply follows; the MCP client blocks in
 * start(), so a timer set beforehand triggers its hold.
 */
#include "core/account/apiclient.h"
#include "core/agent/agentv1modelprovider.h"
#include "core/mcp/mcpsseclient.h"
#include "core/settings/appsettings.h"
#include "core/update/updateservice.h"
#include "tests/support/http2front.h"
#include "tests/support/processmemory.h"
#include "tests/support/testenv.h"
#include "tests/support/testtls.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <optional>

// Each client's answer, from a server that prefers HTTP/2 and never stops
// sending, while the GUI thread is held: what the client holds stays within
// its read-ahead bound whatever protocol the server picks.
class TestHttp2Bounds final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void floodWhileTheGuiThreadIsHeld_data();
    void floodWhileTheGuiThreadIsHeld();

private:
    // A member rather than a local, because QTemporaryDir deletes its directory when destroyed and
    // every row hands this path to its front.
    QTemporaryDir m_tlsDir;
};

namespace {

// In bytes: 268435456, which the failure message would show as 268 MB since it divides by 1000000.
// The checks use a strict less-than, so growth equal to the bound fails.
constexpr qint64 kHoldBound = 256LL * 1024 * 1024;

// Holds the GUI thread for 6 s (the network thread is not held); the peak
// resident growth over the hold.
qint64 grownDuringHold()
{
    // Without a fresh peak, VmHWM could still hold an earlier row's maximum. Returning the bound
    // itself makes the caller's check fail instead of passing on a meaningless figure.
    if (!ProcessMemory::resetPeak())
        return kHoldBound;
    const qint64 before = ProcessMemory::field("VmRSS");
    QElapsedTimer held;
    held.start();
    // Spins without running the event loop, so nothing queued for this thread is delivered.
    // Processing events here would let the client drain its data and void the measurement.
    while (held.elapsed() < 6000) {
    }
    return ProcessMemory::field("VmHWM") - before;
}

} // namespace

void TestHttp2Bounds::initTestCase()
{
    QVERIFY(m_tlsDir.isValid());
    const TestTls tls = TestTls::make(m_tlsDir.path());
    QVERIFY2(tls.ok, qPrintable(tls.error));
    tls.trustInThisProcess();
}

void TestHttp2Bounds::floodWhileTheGuiThreadIsHeld_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("http1SseDisabled");
    QTest::newRow("model stream") << QStringLiteral("model") << false;
    QTest::newRow("model stream with HTTP/1.1 SSE disabled") << QStringLiteral("model") << true;
    QTest::newRow("account answer") << QStringLiteral("account") << false;
    QTest::newRow("update feed") << QStringLiteral("update") << false;
    QTest::newRow("MCP event stream") << QStringLiteral("mcp") << false;
}

void TestHttp2Bounds::floodWhileTheGuiThreadIsHeld()
{
    QFETCH(QString, client);
    QFETCH(bool, http1SseDisabled);
    Http2Front front;
    quint16 peerPort = 0;
    // The account and update rows both end at the last choice, and a new client name would too
    // unless it is added here.
    const QString kind = client == QLatin1String("model") ? QStringLiteral("connect")
        : client == QLatin1String("mcp")                  ? QStringLiteral("events")
                                                          : QStringLiteral("blanks");
    // The peer comes first because the front needs its port.
    QVERIFY2(front.startEndlessPeer(QStringLiteral(VORLEX_SUPPORT_DIR "/endlessanswer.py"), kind, &peerPort),
             qPrintable(front.error));
    QVERIFY2(front.start(m_tlsDir.path(), peerPort), qPrintable(front.error));

    AppSettings settings;
    settings.setCustomApiBaseUrlEnabled(true);
    settings.setApiBaseUrl(front.baseUrl());
    QCOMPARE(settings.apiBaseUrl(), front.baseUrl());
    QVERIFY(settings.setAccessToken(QStringLiteral("tok")));
    // Written in every row, false included, so that no row depends on what an earlier one left
    // behind.
    settings.setPreference(QStringLiteral("http_disable_http1_sse"), http1SseDisabled);
    std::unique_ptr<AgentV1ModelProvider> provider;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<UpdateService> updates;
    std::optional<ModelResponse> answer;
    if (client == QLatin1String("mcp")) {
        // The client waits in a loop of its own: the hold comes from inside it,
        // once the notifications flow.
        McpServerConfig config;
        config.name = QStringLiteral("flood");
        config.url = front.baseUrl() + QStringLiteral("/mcp");
        config.transport = QStringLiteral("http");
        McpSseClient mcp(config);
        // Stays -1 until a hold has run, which tells "never held" apart from a growth of zero.
        qint64 grown = -1;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            // Needs 2 MiB sent, and allows a single hold.
            if (grown >= 0 || front.sentMib() < 2)
                return;
            watch.stop();
            grown = grownDuringHold();
        });
        watch.start(20);
        (void)mcp.start(15000);
        QVERIFY2(grown >= 0, "the answer does not flow");
        QVERIFY2(grown < kHoldBound, qPrintable(QStringLiteral("%1 MB held during the hold").arg(grown / 1000000)));
        return;
    }
    if (client == QLatin1String("model")) {
        provider = std::make_unique<AgentV1ModelProvider>(&settings);
        ModelRequest request;
        request.runId = QStringLiteral("run-flood");
        request.model = QStringLiteral("m-one");
        request.messages = {{QStringLiteral("user"), QStringLiteral("hello"), {}, {}, {}}};
        provider->requestNext(request, [&answer](const ModelResponse &r) { answer = r; });
    } else if (client == QLatin1String("account")) {
        api = std::make_unique<ApiClient>(&settings);
        api->fetchMe(QStringLiteral("tok"));
    } else {
        updates = std::make_unique<UpdateService>(&settings, nullptr);
        updates->setForgeOriginForTesting(front.baseUrl());
        updates->checkForUpdates(true);
    }
    // The answer flows before the hold.
    QVERIFY2(front.waitSent(2), "the answer does not flow");

    const qint64 grown = grownDuringHold();
    QVERIFY2(grown < kHoldBound, qPrintable(QStringLiteral("%1 MB held during the hold").arg(grown / 1000000)));
}

VORLEX_TEST_MAIN(TestHttp2Bounds)
#include "tst_http2bounds.moc"
