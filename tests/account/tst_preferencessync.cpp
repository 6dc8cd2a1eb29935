/*
 * Runs PreferencesSync against a local stub HTTP server and checks which local preference changes
 * reach the account and which account values are let into this machine's settings. A changed
 * preference waits for a push timer and then leaves in a PATCH, while pullNow() leads to a GET
 * whose answer is merged into the settings. Tests judge the outcome by the requests the server
 * recorded, the values in the settings and the ids still pending. Token reads run in a thread pool
 * and answers come through the event loop, so requests are counted after settle() or a QTRY wait.
 */
#include "core/account/apiclient.h"
#include "core/app/asyncwork.h"
#include "core/account/preferencessync.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "core/settings/securestore.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/fifogate.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>
#include <QtTest/QtTest>

#include <atomic>
#include <thread>

#include <sys/stat.h>

namespace {
// Pulls and pushes share this path, so tests tell them apart by the HTTP method.
const QString kPrefs = QStringLiteral("/api/v1/account/preferences");

// Keeps the order of server.requests(), which tests rely on when they take last() as the newest
// write.
QList<StubHttpRequest> calls(const StubHttpServer &server, const QByteArray &method)
{
    QList<StubHttpRequest> out;
    for (const StubHttpRequest &r : server.requests())
        if (r.method == method && r.path == kPrefs)
            out.append(r);
    return out;
}

QJsonObject sentPrefs(const StubHttpRequest &r)
{
    // A body that is not JSON, or has no "preferences" object, gives an empty object, so a
    // comparison with expected values fails instead of crashing.
    return QJsonDocument::fromJson(r.body).object().value(QLatin1String("preferences")).toObject();
}

QByteArray prefsBody(const QJsonObject &prefs)
{
    // Builds the same envelope that sentPrefs() unpacks, which lets a PATCH handler echo a request
    // back as its answer.
    return QJsonDocument(QJsonObject{{QStringLiteral("preferences"), prefs}}).toJson(QJsonDocument::Compact);
}
} // namespace

// QtTest calls init() before and cleanup() after each test function and each data row, so rows do
// not share a server, a settings object or pending ids.
class TestPreferencesSync final : public QObject {
    Q_OBJECT

private:
    // These objects are owned here and handed to one another as raw pointers, so their lifetimes
    // depend on the order in cleanup().
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<SessionManager> m_session;
    std::unique_ptr<StubHttpServer> m_server;
    std::unique_ptr<PreferencesSync> m_sync;

    // Found by object name on each call, because a test may have replaced m_sync. The result is
    // null if no child timer has that name, and the callers use it without a check.
    QTimer *pushTimer() const { return m_sync->findChild<QTimer *>(QStringLiteral("preferencesPushTimer")); }

    // Every push due has gone out and every answer has been handled.
    void settle()
    {
        // The wait spins the event loop, which is what lets the timer fire. Its push may then
        // still be in the thread pool reading the token.
        QTRY_VERIFY_WITH_TIMEOUT(!pushTimer()->isActive(), 10000);
        // The token reads that precede requests have ended and their requests are out.
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        // Delivers what the finished pool jobs posted to this thread. Without it the list of
        // replies below could be empty merely because the requests had not started yet.
        QCoreApplication::processEvents();
        // The timer is checked again because handling an answer can start another push. A reply
        // counts as handled once it is no longer among m_api's children.
        QTRY_VERIFY_WITH_TIMEOUT(!pushTimer()->isActive() && m_api->findChildren<QNetworkReply *>().isEmpty(), 10000);
    }

    void signIn(int userId = 7)
    {
        // Users differ by id alone, as the token is "tok" for each of them. A failure here returns
        // from this helper, not from the test that called it.
        QVERIFY(m_settings->setSession(QStringLiteral("tok"), QStringLiteral("ref"), userId, QStringLiteral("u@x"),
                                       QStringLiteral("U")));
    }

private slots:
    void init()
    {
        SettingsFixture::fresh();
        m_settings = SettingsFixture::open();
        m_server = std::make_unique<StubHttpServer>();
        // The server has to listen before its base URL is taken, and the address is in the
        // settings before the client is built.
        QVERIFY(m_server->listen());
        m_settings->setCustomApiBaseUrlEnabled(true);
        m_settings->setApiBaseUrl(m_server->baseUrl());
        m_api = std::make_unique<ApiClient>(m_settings.get());
        // Shorter than the 10 s waits of the tests, so a stalled request ends before the wait for
        // it does.
        m_api->setTransferTimeoutOverride(3000);
        m_session = std::make_unique<SessionManager>(m_settings.get(), m_api.get());
        m_sync = std::make_unique<PreferencesSync>(m_settings.get(), m_api.get(), m_session.get());
        // A pull that a test does not prepare finds no values to merge.
        m_server->setResponse("GET", kPrefs, StubHttpResponse::json(200, prefsBody({})));
        // Plays an account that accepts each write by answering with the values it was sent.
        m_server->setHandler("PATCH", kPrefs, [](const StubHttpRequest &r) {
            return StubHttpResponse::json(200, prefsBody(sentPrefs(r)));
        });
        // Storing a session sends no request by itself: tests below expect a request count of zero
        // after it, and those that need the pull of a sign-in emit authStateChanged() themselves.
        signIn();
    }

    void cleanup()
    {
        // Users go before what they point to: the sync holds the session, the client and the
        // settings, and the session holds the client and the settings.
        m_sync.reset();
        m_session.reset();
        m_api.reset();
        m_server.reset();
        m_settings.reset();
    }

    void burstGivesOnePatch()
    {
        // The changes below are made without returning to the event loop, so this 800 ms timer
        // cannot fire between them and split the burst.
        QCOMPARE(pushTimer()->interval(), 800);
        QVERIFY(pushTimer()->isSingleShot());
        m_settings->setPreference(QStringLiteral("tips_enabled"), false);
        m_settings->setPreference(QStringLiteral("email_privacy_enabled"), true);
        m_settings->setPreference(QStringLiteral("privacy_mode"), QStringLiteral("no_storage"));
        m_settings->setPreference(QStringLiteral("update_mode"), QStringLiteral("manual")); // local scope
        settle();
        const QList<StubHttpRequest> patches = calls(*m_server, "PATCH");
        QCOMPARE(patches.size(), 1);
        // Four preferences were set and three are expected: update_mode stays out of the body
        // although it changed in the same burst.
        QCOMPARE(sentPrefs(patches.first()),
                 (QJsonObject{{"tips_enabled", false}, {"email_privacy_enabled", true}, {"privacy_mode", "no_storage"}}));
        QCOMPARE(patches.first().header("Authorization"), QByteArray("Bearer tok"));
        QCOMPARE(patches.first().header("Content-Type"), QByteArray("application/json"));
        // A successful answer clears the ids it covers; failedPatchGoesAgain() shows the opposite
        // case.
        QVERIFY(m_sync->pendingIds().isEmpty());
    }

    void localScopeChangeSendsNothing()
    {
        m_settings->setPreference(QStringLiteral("update_mode"), QStringLiteral("manual"));
        QVERIFY(!pushTimer()->isActive());
        QVERIFY(m_sync->pendingIds().isEmpty());
        // Asks for a push without waiting for the timer, to show that there is nothing to send
        // rather than something still waiting.
        m_sync->flush();
        QCOMPARE(m_server->requestCount(), 0);
    }

    void modelChangeCarriesDefaultModel()
    {
        // The model has a setter of its own instead of going through setPreference(), yet the
        // change must reach the account under the key "default_model".
        m_settings->setAiModel(QStringLiteral("model-a"));
        settle();
        const QList<StubHttpRequest> patches = calls(*m_server, "PATCH");
        QCOMPARE(patches.size(), 1);
        QCOMPARE(sentPrefs(patches.first()).value("default_model").toString(), QStringLiteral("model-a"));
    }

    void mergeSendsNothing()
    {
        // Merging writes into the same settings whose changes are pushed. If merged values counted
        // as local changes, each pull would be sent straight back.
        m_server->setResponse("GET", kPrefs,
                              StubHttpResponse::json(200, prefsBody({{"tips_enabled", false}, {"privacy_mode", "off"}})));
        m_sync->pullNow();
        QTRY_COMPARE_WITH_TIMEOUT(m_settings->stringPref(QStringLiteral("privacy_mode")), QStringLiteral("off"), 10000);
        QVERIFY(!m_settings->boolPref(QStringLiteral("tips_enabled")));
        // Gives a push wrongly started by the merge the time to go out, so that the zero below
        // means something.
        settle();
        QCOMPARE(calls(*m_server, "PATCH").size(), 0);
    }

    // The account may hold a protection switched off; this machine keeps its own on.
    void syncNeverLowersAProtection_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("file deletion protection") << "file_deletion_protection";
        QTest::newRow("external file protection") << "external_file_protection";
        QTest::newRow("MCP tools protection") << "mcp_tools_protection";
    }

    void syncNeverLowersAProtection()
    {
        QFETCH(QString, id);
        m_settings->setPreference(id, true);
        // The local value must be pushed and no longer pending before the pull. A pending change
        // is kept whatever the account says, so without this wait the test could pass without the
        // protection rule.
        settle();
        m_server->setResponse("GET", kPrefs,
                              StubHttpResponse::json(200, prefsBody({{id, false}, {"privacy_mode", "off"}})));
        m_sync->pullNow();
        // The other preference of the same answer is the sign that it was merged.
        QTRY_COMPARE_WITH_TIMEOUT(m_settings->stringPref(QStringLiteral("privacy_mode")), QStringLiteral("off"), 10000);
        QVERIFY(m_settings->boolPref(id));
    }

    // A pull follows the account in display and comfort preferences only: it
    // never opens a listener, lifts an ask, allows the network, starts work
    // unasked or removes a block here; it may tighten any of them.
    void pullNeverLowersAGuard_data()
    {
        // Each row sets "local", pulls "pulled" and expects "kept". Where the pull would loosen a
        // guard, "kept" equals "local"; the last three rows tighten and expect the account's value
        // to take effect.
        QTest::addColumn<QString>("id");
        QTest::addColumn<QVariant>("local");
        QTest::addColumn<QJsonValue>("pulled");
        QTest::addColumn<QVariant>("kept");
        const QVariant off(false);
        const QVariant on(true);
        QTest::newRow("remote control switched on") << "remote_control_enabled" << off << QJsonValue(true) << off;
        // Both "deny" and "default" are stricter than "allow", so neither gives way to it.
        QTest::newRow("network access deny to allow")
            << "auto_run_network_access" << QVariant(QStringLiteral("deny")) << QJsonValue("allow")
            << QVariant(QStringLiteral("deny"));
        QTest::newRow("network access default to allow")
            << "auto_run_network_access" << QVariant(QStringLiteral("default")) << QJsonValue("allow")
            << QVariant(QStringLiteral("default"));
        QTest::newRow("third-party configs loaded") << "import_third_party_configs" << off << QJsonValue(true) << off;
        QTest::newRow("mode switches without asking") << "auto_approve_mode_transitions" << off << QJsonValue(true) << off;
        QTest::newRow("web fetch switched on") << "web_fetch_tool_enabled" << off << QJsonValue(true) << off;
        QTest::newRow("web search switched on") << "web_search_tool_enabled" << off << QJsonValue(true) << off;
        QTest::newRow("web search without asking") << "auto_accept_web_search" << off << QJsonValue(true) << off;
        // The polarity is reversed here: true is the guarding value, so it is the pulled false
        // that must be refused.
        QTest::newRow("MCP sign-in wait switched off") << "wait_for_mcp_auth" << on << QJsonValue(false) << on;
        QTest::newRow("repository block list emptied")
            << "team_repo_block_patterns" << QVariant(QStringList{QStringLiteral("secret/**")}) << QJsonValue(QJsonArray())
            << QVariant(QStringList{QStringLiteral("secret/**")});
        QTest::newRow("cloud agents' network opened")
            << "cloud_network_mode" << QVariant(QStringLiteral("allowlist_only")) << QJsonValue("allow_all")
            << QVariant(QStringLiteral("allowlist_only"));
        QTest::newRow("interrupted agents resumed unasked")
            << "continue_interrupted_agents" << off << QJsonValue(true) << off;
        QTest::newRow("review agent started on commit") << "start_agent_review_on_commit" << off << QJsonValue(true) << off;
        QTest::newRow("on-demand spending switched on") << "on_demand_usage" << off << QJsonValue(true) << off;
        // The lower number is the looser one in this row: a pulled 0 must not replace the local
        // limit of 500.
        QTest::newRow("spend limit lifted") << "monthly_spend_limit_cents" << QVariant(500) << QJsonValue(0) << QVariant(500);
        QTest::newRow("agent environment moved off this machine")
            << "default_agent_environment" << QVariant(QStringLiteral("local")) << QJsonValue("cloud")
            << QVariant(QStringLiteral("local"));
        QTest::newRow("block list gains an entry")
            << "team_repo_block_patterns" << QVariant(QStringList{QStringLiteral("a")}) << QJsonValue(QJsonArray{"b"})
            << QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")});
        QTest::newRow("network access tightened to deny")
            << "auto_run_network_access" << QVariant(QStringLiteral("allow")) << QJsonValue("deny")
            << QVariant(QStringLiteral("deny"));
        QTest::newRow("remote control switched off") << "remote_control_enabled" << on << QJsonValue(false) << off;
    }

    void pullNeverLowersAGuard()
    {
        QFETCH(QString, id);
        QFETCH(QVariant, local);
        QFETCH(QJsonValue, pulled);
        QFETCH(QVariant, kept);
        m_settings->setPreference(id, local);
        // Makes sure the starting value was stored as given; otherwise the final comparison could
        // hold for the wrong reason.
        QCOMPARE(m_settings->preference(id), local);
        // As above, the change must have left the pending ids, or the pull would skip it for that
        // reason alone.
        settle();
        m_server->setResponse("GET", kPrefs, StubHttpResponse::json(200, prefsBody({{id, pulled}, {"tips_enabled", false}})));
        m_sync->pullNow();
        // The display preference of the same answer is the sign that it was merged.
        QTRY_VERIFY_WITH_TIMEOUT(!m_settings->boolPref(QStringLiteral("tips_enabled")), 10000);
        QCOMPARE(m_settings->preference(id), kept);
        // The local API listens only while this switch is on.
        if (id == QLatin1String("remote_control_enabled"))
            QCOMPARE(m_settings->localApiEnabled(), kept.toBool());
    }

    void signedOutChangeNeverSent()
    {
        (void)m_settings->clearSession();
        m_settings->setPreference(QStringLiteral("tips_enabled"), false);
        // A change made while signed out is not recorded at all, so there is nothing to send after
        // the sign-in that follows.
        QVERIFY(m_sync->pendingIds().isEmpty());
        signIn();
        // signIn() writes to the settings, so the test raises the session's signal itself. One
        // pull and no push are expected from it.
        emit m_session->authStateChanged(true);
        settle();
        QCOMPARE(calls(*m_server, "GET").size(), 1);
        QCOMPARE(calls(*m_server, "PATCH").size(), 0);
    }

    void unauthorised_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::newRow("pull") << QByteArray("GET");
        QTest::newRow("push") << QByteArray("PATCH");
    }
    void unauthorised()
    {
        QFETCH(QByteArray, method);
        m_server->setHandler(method, kPrefs, [](const StubHttpRequest &) {
            return StubHttpResponse::json(401, R"({"detail":"expired"})");
        });
        // The same signal reports pulls and pushes, so one spy serves both rows. It is created
        // before the call so that no answer is missed.
        QSignalSpy finished(m_api.get(), &ApiClient::preferencesFinished);
        if (method == "GET")
            m_sync->pullNow();
        else
            m_settings->setPreference(QStringLiteral("tips_enabled"), false);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        const auto result = finished.first().first().value<PreferencesResult>();
        QVERIFY(!result.ok);
        QCOMPARE(result.httpStatus, 401);
        // The error text is taken from the "detail" field of the answer's body.
        QCOMPARE(result.error, QStringLiteral("expired"));
        // After the failed pull the preference still has its starting value, true. After the
        // failed push the local change to false stays in place.
        QCOMPARE(m_settings->boolPref(QStringLiteral("tips_enabled")), method == "GET");
    }

    // A failed write keeps its ids; the next pull sends them again, and the
    // pull's own value for them does not overwrite the local change.
    void failedPatchGoesAgain()
    {
        m_server->setHandler("PATCH", kPrefs, [](const StubHttpRequest &) { return StubHttpResponse::json(500, "{}"); });
        m_settings->setPreference(QStringLiteral("tips_enabled"), false);
        settle();
        QCOMPARE(calls(*m_server, "PATCH").size(), 1);
        QCOMPARE(m_sync->pendingIds(), QStringList{"tips_enabled"});

        m_server->setHandler("PATCH", kPrefs, [](const StubHttpRequest &r) {
            return StubHttpResponse::json(200, prefsBody(sentPrefs(r)));
        });
        // The account now says true while the local false is still pending, so the pull has a
        // conflict to resolve.
        m_server->setResponse("GET", kPrefs, StubHttpResponse::json(200, prefsBody({{"tips_enabled", true}})));
        m_sync->pullNow();
        // The failed write still counts, so the total of 2 means one new PATCH, sent without
        // another local change.
        QTRY_COMPARE_WITH_TIMEOUT(calls(*m_server, "PATCH").size(), 2, 10000);
        settle();
        QCOMPARE(sentPrefs(calls(*m_server, "PATCH").last()), (QJsonObject{{"tips_enabled", false}}));
        QVERIFY(!m_settings->boolPref(QStringLiteral("tips_enabled")));
        QVERIFY(m_sync->pendingIds().isEmpty());
    }

    // A pull answered while a change waits for its push keeps the change and
    // still takes the other values.
    void pullWhileChangeWaits()
    {
        m_settings->setPreference(QStringLiteral("tips_enabled"), false);
        // The situation under test: the change has been made but its push has not gone out.
        QVERIFY(pushTimer()->isActive());
        m_server->setResponse("GET", kPrefs, StubHttpResponse::json(200, prefsBody({{"tips_enabled", true},
                                                                                    {"privacy_mode", "off"}})));
        QSignalSpy finished(m_api.get(), &ApiClient::preferencesFinished);
        m_sync->pullNow();
        // This must be the pull's answer, as pushes report through the same signal. The stub
        // therefore has to answer before the 800 ms timer sends the change.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QVERIFY(!m_settings->boolPref(QStringLiteral("tips_enabled")));
        QCOMPARE(m_settings->stringPref(QStringLiteral("privacy_mode")), QStringLiteral("off"));
        settle();
        const QList<StubHttpRequest> patches = calls(*m_server, "PATCH");
        QCOMPARE(patches.size(), 1);
        QCOMPARE(sentPrefs(patches.first()), (QJsonObject{{"tips_enabled", false}}));
    }

    // A value changed again while its write was out stays pending and goes in a write of its own.
    void changeDuringWriteSentAgain()
    {
        StubHttpResponse slowAnswer = StubHttpResponse::json(200, prefsBody({{"tips_enabled", false}}));
        // Longer than the 800 ms push interval, so the second change comes due while the first
        // write is still out, and shorter than the client's 3000 ms limit, so that write does not
        // time out.
        slowAnswer.delayMs = 1500;
        m_server->setHandler("PATCH", kPrefs, [slowAnswer](const StubHttpRequest &r) {
            StubHttpResponse a = slowAnswer;
            a.body = prefsBody(sentPrefs(r));
            return a;
        });
        m_settings->setPreference(QStringLiteral("tips_enabled"), false);
        // Waits until the server holds the first write; a change made any earlier would simply
        // join it.
        QTRY_COMPARE_WITH_TIMEOUT(calls(*m_server, "PATCH").size(), 1, 10000);
        m_settings->setPreference(QStringLiteral("tips_enabled"), true);
        settle();
        // The second write may start only after the first answer, so its arrival is waited for
        // separately before settling again.
        QTRY_COMPARE_WITH_TIMEOUT(calls(*m_server, "PATCH").size(), 2, 10000);
        settle();
        // The late answer to the first write echoes false and must not undo the newer true.
        QVERIFY(m_settings->boolPref(QStringLiteral("tips_enabled")));
        QCOMPARE(sentPrefs(calls(*m_server, "PATCH").last()), (QJsonObject{{"tips_enabled", true}}));
        QVERIFY(m_sync->pendingIds().isEmpty());
    }

    // A change of one account never goes into another account's preferences.
    void pendingOfAnotherUserDropped()
    {
        // The failure leaves tips_enabled pending for user 7 at the moment the user changes.
        m_server->setHandler("PATCH", kPrefs, [](const StubHttpRequest &) { return StubHttpResponse::json(500, "{}"); });
        m_settings->setPreference(QStringLiteral("tips_enabled"), false);
        settle();
        (void)m_settings->clearSession();
        signIn(8);
        m_server->setResponse("GET", kPrefs, StubHttpResponse::json(200, prefsBody({{"tips_enabled", true}})));
        emit m_session->authStateChanged(true);
        settle();
        // User 8's true replaces the local false, which it could not do if user 7's change still
        // counted as pending.
        QTRY_VERIFY_WITH_TIMEOUT(m_settings->boolPref(QStringLiteral("tips_enabled")), 10000);
        // The one PATCH is user 7's failed write; nothing was sent after user 8 signed in.
        QCOMPARE(calls(*m_server, "PATCH").size(), 1);
    }

    void emptyPullKeepsPending()
    {
        // A failing status with an empty body: the id stays pending, and the write is not repeated
        // while settle() waits.
        m_server->setHandler("PATCH", kPrefs, [](const StubHttpRequest &) { return StubHttpResponse::json(502, ""); });
        m_settings->setPreference(QStringLiteral("tips_enabled"), false);
        settle();
        QCOMPARE(m_sync->pendingIds(), QStringList{"tips_enabled"});
        QCOMPARE(calls(*m_server, "PATCH").size(), 1);
    }

    void callWaitsForTheSessionsRead_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::newRow("pull") << QByteArray("GET");
        QTest::newRow("push") << QByteArray("PATCH");
    }

    // The token comes from the session's memory, which is read off the GUI
    // thread from a keyring that may be slow to answer. The token's file is a
    // FIFO here: a read waits until the writer opens it, and the writer waits
    // until the call has returned (or 10 s passed, which fails the test); the
    // call goes out once the session's read is in, with its token.
    void callWaitsForTheSessionsRead()
    {
        QFETCH(QByteArray, method);
        // Reads the sign-in queued must not take the writer's bytes.
        settle();
        SlowSecretFile secret(SecureStore::filePath(QStringLiteral("accessToken")), "tok-fifo");
        QVERIFY(secret.made());
        // A session read as at start.
        m_sync.reset();
        m_session = std::make_unique<SessionManager>(m_settings.get(), m_api.get());
        m_sync = std::make_unique<PreferencesSync>(m_settings.get(), m_api.get(), m_session.get());
        if (method == "PATCH")
            m_settings->setPreference(QStringLiteral("tips_enabled"), false);
        if (method == "GET")
            m_sync->pullNow();
        else
            m_sync->flush();
        // The call has returned and the session is still unread, which shows that the call did not
        // wait for the keyring on this thread.
        QVERIFY(!m_session->sessionLoaded());
        // Lets the writer open the FIFO, so the session's read can end and the waiting call can go
        // out.
        secret.callReturned();
        QVERIFY(!secret.waitedInVain());
        QVERIFY(!secret.unread());
        settle();
        const QList<StubHttpRequest> sent = calls(*m_server, method);
        // Exactly one request: the call is neither lost nor repeated when the session's read comes
        // in.
        QCOMPARE(sent.size(), 1);
        // signIn() stored "tok", so "tok-fifo" can only have come from the read through the FIFO.
        QCOMPARE(sent.first().header("Authorization"), QByteArray("Bearer tok-fifo"));
    }
};

VORLEX_TEST_MAIN(TestPreferencesSync)
#include "tst_preferencessync.moc"
