// The chat page and a cloud turn through the real engine while the keyring
// hangs: the start's profile check renames the user, the page loads its model
// list and the turn gets its token from the session's memory, a sign-in
// stores the next token off the GUI thread, a turn with the user's own
// provider key reads it off the GUI thread, and the GUI thread keeps
// answering throughout.

#include "core/account/apiclient.h"
#include "core/app/asyncwork.h"
#include "core/settings/modelcatalog.h"
#include "core/protocol/protowire.h"
#include "tests/support/guiticker.h"
#include "tests/support/silentkeyring.h"
#include "tests/support/testenv.h"
#include "tests/ui/chat/chatpagerig.h"

using namespace ChatRig;

using SilentKeyring::kGuiGapLimitMs;

class TestChatKeyring final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void firstSubagentNeverWaitsOnTheKeyring();
    void pageAndTurnNeverWaitOnTheKeyring();

private:
    [[nodiscard]] QByteArray lastBearerOf(const QString &path) const;
    // Sends a prompt on the page and ends its turn; the RunSSE's bearer.
    [[nodiscard]] QByteArray runTurn(ChatPage *page, const QString &text);

    QTemporaryDir m_dir;
    ModelServiceTest::ModelService m_service;
    QList<StubHttpRequest> m_requests;
    QString m_conversation;
    std::unique_ptr<SilentKeyring::SilentSecrets> m_silent;
};

void TestChatKeyring::initTestCase()
{
    if (SilentKeyring::sharedBus().address().isEmpty())
        QSKIP("dbus-daemon missing (scripts/deps.sh installs it)");
    SilentKeyring::shortenCallTimeout();
    QVERIFY(m_dir.isValid());
    const QString root = QFileInfo(m_dir.path()).canonicalFilePath() + QStringLiteral("/ws");
    QVERIFY(QDir().mkpath(root));
    writeFile(root + QStringLiteral("/README.md"), "hello\n");
    connect(&m_service.server, &StubHttpServer::requestReceived, this,
            [this](const StubHttpRequest &r) { m_requests.append(r); });
    QVERIFY(startBackend(m_service, root));
    m_service.server.setResponse("GET", QStringLiteral("/api/v1/models"),
                                 json(200, R"([{"id":"m-one","display_name":"Model One"}])"));
    app()->settings()->setAgentPermissionMode(QStringLiteral("allow_all"));
    m_conversation = app()->agentSessions()->create(QStringLiteral("Keyring"));
    // Stored while nobody holds the keyring's name: the store answers at once.
    QVERIFY(signIn());
    QVERIFY(app()->settings()->setByokOpenAiApiKey(QStringLiteral("sk-own")));
    QTRY_VERIFY_WITH_TIMEOUT(app()->sessionManager()->sessionLoaded(), 10000);
    m_silent = std::make_unique<SilentKeyring::SilentSecrets>(SilentKeyring::sharedBus().address());
    QVERIFY(m_silent->start());
}

void TestChatKeyring::cleanupTestCase()
{
    app()->agentSessions()->cancelAllRunning();
    app()->workspaceService()->close();
    // Work still out may wait on the keyring: it ends before the name goes.
    AsyncWork::pool()->waitForDone();
    m_silent.reset();
}

QByteArray TestChatKeyring::lastBearerOf(const QString &path) const
{
    for (auto it = m_requests.crbegin(); it != m_requests.crend(); ++it) {
        if (it->path == path)
            return it->header("Authorization");
    }
    return {};
}

QByteArray TestChatKeyring::runTurn(ChatPage *page, const QString &text)
{
    const int stream = int(m_service.opened.size()) + 1;
    const QString taskId = sendCloudPrompt(m_service, page, text);
    if (taskId.isEmpty() || !endCloudTurn(m_service, stream, taskId))
        return {};
    return m_service.runs.value(stream - 1).header("Authorization");
}

// The first sub-agent of a fresh home starts, reads a file and finishes
// while the keyring hangs: the GUI thread keeps answering throughout.
void TestChatKeyring::firstSubagentNeverWaitsOnTheKeyring()
{
    using namespace ModelServiceTest;
    GuiTicker ticker;
    auto page = newPage(m_conversation);
    QVERIFY(page);
    const int stream = int(m_service.opened.size()) + 1;
    const QString task = sendCloudPrompt(m_service, page.get(), QStringLiteral("delegate"));
    QVERIFY(!task.isEmpty());
    const int results = int(m_service.appendsOf(QStringLiteral("exec")).size());
    QVERIFY(m_service.send(stream, frame(ChatJourney::dynamicCall(1, QStringLiteral("k1"), QStringLiteral("Task"),
                                                                  {{"description", "Read the readme"},
                                                                   {"prompt", "Read README.md and report."},
                                                                   {"subagent_type", "generalPurpose"}}))));
    QTRY_VERIFY_WITH_TIMEOUT(int(m_service.opened.size()) >= stream + 1, 30000);
    const int child = stream + 1;
    QVERIFY(m_service.send(child, frame(exec(1, 7, ProtoWire::encodeString(1, QStringLiteral("README.md")),
                                             QStringLiteral("c1")))));
    QTRY_VERIFY_WITH_TIMEOUT(int(m_service.appendsOf(QStringLiteral("exec")).size()) >= results + 1, 30000);
    QVERIFY(m_service.send(child, frame(text(QStringLiteral("It says hello."))) + frame(turnEnded(5, 1))));
    m_service.finish(child);
    QTRY_VERIFY_WITH_TIMEOUT(int(m_service.appendsOf(QStringLiteral("exec")).size()) >= results + 2, 30000);
    QVERIFY(endCloudTurn(m_service, stream, task));
    QVERIFY2(ticker.longestGapMs() < kGuiGapLimitMs, qPrintable(QString::number(ticker.longestGapMs())));
}

void TestChatKeyring::pageAndTurnNeverWaitOnTheKeyring()
{
    GuiTicker ticker;
    // The start's profile check renames the user: only the profile changed,
    // and the tokens are not read again.
    m_service.server.setResponse("GET", QStringLiteral("/api/v1/auth/me"),
                                 json(200, R"({"id":7,"email":"u@example.com","full_name":"Renamed"})"));
    app()->sessionManager()->restoreSession();
    QTRY_COMPARE_WITH_TIMEOUT(app()->sessionManager()->displayName(), QStringLiteral("Renamed"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!app()->sessionManager()->isBusy(), 30000);
    const int asked = int(m_requests.size());
    auto page = newPage(m_conversation);
    QVERIFY(page);
    const auto modelsAsked = [&] {
        int n = 0;
        for (int i = asked; i < m_requests.size(); ++i)
            n += m_requests.at(i).path == QLatin1String("/api/v1/models") ? 1 : 0;
        return n;
    };
    QTRY_VERIFY_WITH_TIMEOUT(modelsAsked() >= 1, 10000);
    QCOMPARE(lastBearerOf(QStringLiteral("/api/v1/models")), QByteArray("Bearer tok-1"));
    QTRY_COMPARE_WITH_TIMEOUT(ModelCatalog::instance()->models().size(), 1, 10000);
    QCOMPARE(runTurn(page.get(), QStringLiteral("first")), QByteArray("Bearer tok-1"));

    // The next sign-in is stored while the keyring hangs (the clearing of the
    // session before it and the store wait their call time-outs off the GUI
    // thread); the page asks for its models again and the next turn goes with
    // the new token.
    const int callsBefore = m_silent->calls();
    QSignalSpy succeeded(app()->sessionManager(), &SessionManager::authSucceeded);
    const int beforeSignIn = modelsAsked();
    m_service.server.setResponse("POST", QStringLiteral("/api/v1/auth/challenge"),
                                 json(200, R"({"challenge_id":"c1","nonce":"n","difficulty":8})"));
    m_service.server.setResponse("POST", QStringLiteral("/api/v1/auth/login"),
                                 json(200, R"({"access_token":"tok-2","refresh_token":"ref-2","expires_in":3600,)"
                                           R"("user":{"id":7,"email":"u@example.com"}})"));
    app()->sessionManager()->login(QStringLiteral("u@example.com"), QStringLiteral("pw"), QString());
    QTRY_COMPARE_WITH_TIMEOUT(succeeded.size(), 1, 90000);
    QVERIFY(m_silent->calls() > callsBefore);
    QVERIFY(app()->sessionManager()->isLoggedIn());
    // The sign-out of the first session before it may ask once more on its own.
    QTRY_VERIFY_WITH_TIMEOUT(modelsAsked() > beforeSignIn, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(lastBearerOf(QStringLiteral("/api/v1/models")), QByteArray("Bearer tok-2"), 10000);
    QCOMPARE(runTurn(page.get(), QStringLiteral("second")), QByteArray("Bearer tok-2"));

    // With the user's own provider key on, the turn reads it off the GUI
    // thread and sends it with the stream; kept in its fallback file, it
    // costs no call to the hung keyring.
    app()->settings()->setByokOpenAiEnabled(true);
    const int keyCalls = m_silent->calls();
    QCOMPARE(runTurn(page.get(), QStringLiteral("third")), QByteArray("Bearer tok-2"));
    QCOMPARE(m_silent->calls(), keyCalls);
    QCOMPARE(m_service.runs.constLast().header("X-Vorlex-Byok-Api-Key"), QByteArray("sk-own"));
    app()->settings()->setByokOpenAiEnabled(false);

    QVERIFY2(ticker.longestGapMs() < kGuiGapLimitMs, qPrintable(QString::number(ticker.longestGapMs())));
}

// The bus is the session bus before the application first reaches one.
VORLEX_TEST_ENTRY
{
    TestEnv::isolate();
    (void)SilentKeyring::sharedBus().start(TestEnv::root() + QStringLiteral("/chat-keyring-bus.conf"));
    VorlexApp app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestChatKeyring tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_chatkeyring.moc"
