/*
 * Drives an EntitlementStore with a real ApiClient and SessionManager against a local stub HTTP
 * server, and checks the resulting texts, tones, signals, cached JSON and requests. init() builds
 * new settings, server, client and session for a test but no store, because whether the store is
 * made before or after sign-in changes what it does. Answers reach the store in two ways: feed()
 * emits the client's signal directly, while refreshNow() sends real requests and waits for two
 * answers. Time is the m_now counter, which the store reads through an injected clock, so limits
 * are tested by moving a number and not by sleeping.
 */
#include "core/account/apiclient.h"
#include "core/app/asyncwork.h"
#include "core/account/entitlementstore.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "core/settings/securestore.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/fifogate.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSemaphore>
#include <QThreadPool>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include <atomic>
#include <cmath>
#include <thread>

#include <sys/stat.h>

namespace {
// One refresh asks both of these paths, so the request totals in the tests move in steps of two.
const QString kEntitlements = QStringLiteral("/api/v1/me/entitlements");
const QString kUsage = QStringLiteral("/api/v1/billing/usage");

// Input that does not parse, or parses to something other than an object, gives an empty object. A
// slip in a test's JSON therefore shows up as missing fields, not as a parse error.
QJsonObject object(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Needed beside requestCount() because a total of two could also be the same path asked twice.
int countPath(const StubHttpServer &server, const QString &path)
{
    int n = 0;
    for (const StubHttpRequest &r : server.requests())
        n += r.path == path ? 1 : 0;
    return n;
}

// Pins the default locale for one test.
class LocaleScope final {
public:
    // The destructor puts back the en_US that init() sets, not the locale found here, so scopes do
    // not nest.
    explicit LocaleScope(const QLocale &locale) { QLocale::setDefault(locale); }
    ~LocaleScope() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
};
} // namespace

class TestEntitlementStore final : public QObject {
    Q_OBJECT

private:
    // Declared in order of dependence: the client is given the settings, the session is given
    // settings and client, and the store is given all three as raw pointers. Whatever is passed
    // down has to outlive its user.
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<StubHttpServer> m_server;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<SessionManager> m_session;
    std::unique_ptr<EntitlementStore> m_store;
    // Fake time in milliseconds. It stands still unless a test moves it.
    qint64 m_now = 1000000;

    // Writes the account straight into the settings, where the session finds it. This helper does
    // not emit authStateChanged, so a test that wants the store's reaction to a sign-in emits it
    // itself. The token carries the user id, tok-8 for user 8, so the Authorization header tells
    // whose request arrived. A failing QVERIFY returns from this helper and not from the calling
    // test.
    void signIn(int userId = 7)
    {
        QVERIFY(m_settings->setSession(QStringLiteral("tok-%1").arg(userId), QStringLiteral("ref"), userId,
                                       QStringLiteral("u%1@example.com").arg(userId), QStringLiteral("U")));
        QVERIFY(m_session->isLoggedIn());
    }

    void signOut()
    {
        (void)m_settings->clearSession();
        // Emitted after the session is cleared, so that the connected slots already find nobody
        // signed in.
        emit m_session->authStateChanged(false);
    }

    // A store built while signed out, so that it sends nothing by itself.
    void makeStore()
    {
        // When called after signIn() instead, as in cacheAtStart(), the store starts from the
        // cached figures and sends a refresh of its own.
        m_store = std::make_unique<EntitlementStore>(m_settings.get(), m_api.get(), m_session.get());
        // The lambda reads m_now at each call, so a later change of m_now takes effect without
        // setting the clock again.
        m_store->setClock([this] { return m_now; });
    }

    // Hands the store an entitlements answer as the client would.
    void feed(const QByteArray &json)
    {
        // The store has handled the answer by the time emit returns, so tests check the result on
        // the next line without waiting. It accepts the answer although no request is out,
        // provided somebody is signed in.
        emit m_api->entitlementsFinished(EntitlementsInfo::fromJson(object(json)));
    }

    // A store showing figures, signed in, with no request out.
    void showing(const QByteArray &json)
    {
        // The store has to come before the sign-in. The other way round it would send its own
        // refresh, and the server's answers would compete with the fed one.
        makeStore();
        signIn();
        feed(json);
        QVERIFY(m_store->info().ok);
    }

    // By default the usage answer is a 404, which leaves the figures alone, so what the tests then
    // see comes from the entitlements answer.
    void answerBoth(const QByteArray &entitlements, const QByteArray &usage = "{}", int usageStatus = 404)
    {
        m_server->setResponse("GET", kEntitlements, StubHttpResponse::json(200, entitlements));
        m_server->setResponse("GET", kUsage, StubHttpResponse::json(usageStatus, usage));
    }

    // Forces a refresh and waits for both of its answers.
    void refreshNow(bool force = true)
    {
        // The spies are made before refresh(), so no answer can slip past them. Failed answers
        // count too, since the client emits the same signals for them. With force false the store
        // may skip the refresh; the wait then runs out after 10 s and fails the test, which is how
        // callers prove that an unforced refresh was sent.
        QSignalSpy entitlements(m_api.get(), &ApiClient::entitlementsFinished);
        QSignalSpy usage(m_api.get(), &ApiClient::usageFinished);
        m_store->refresh(force);
        QTRY_COMPARE_WITH_TIMEOUT(entitlements.size() + usage.size(), 2, 10000);
    }

private slots:
    void init()
    {
        // The default locale is shared by the whole process, and expected texts such as 1,000 and
        // 12.3 hold for en_US.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        SettingsFixture::fresh();
        m_settings = SettingsFixture::open();
        m_server = std::make_unique<StubHttpServer>();
        // The server has to be listening before its address goes into the settings, and the
        // address has to be there before a request is sent.
        QVERIFY(m_server->listen());
        m_settings->setCustomApiBaseUrlEnabled(true);
        m_settings->setApiBaseUrl(m_server->baseUrl());
        m_api = std::make_unique<ApiClient>(m_settings.get());
        // Requests that the stub leaves unanswered end after 3 s, well inside the 10 s that
        // refreshNow() waits.
        m_api->setTransferTimeoutOverride(3000);
        m_session = std::make_unique<SessionManager>(m_settings.get(), m_api.get());
        // Qt Test runs all tests on one object, so time moved by an earlier test has to be put
        // back.
        m_now = 1000000;
    }

    // Takes things down in the reverse of the order they were built, so nothing outlives an object
    // it was given. Qt Test also calls this after a failed test, so tests can return early without
    // tidying up.
    void cleanup()
    {
        m_store.reset();
        m_session.reset();
        m_api.reset();
        m_server.reset();
        m_settings.reset();
    }

    void formatCredits_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("en_US: 1000 grouped") << "en_US" << 1000.0 << "1,000";
        QTest::newRow("en_US: 12.34 one decimal") << "en_US" << 12.34 << "12.3";
        // Rounding to one decimal comes before the choice of format: 99.96 becomes 100.0, which is
        // whole and so loses its decimal, while 12.34 becomes 12.3 and keeps it.
        QTest::newRow("en_US: 99.96 whole") << "en_US" << 99.96 << "100";
        QTest::newRow("en_US: 0.04 whole") << "en_US" << 0.04 << "0";
        // Rounding a small negative number gives negative zero, whose sign must not reach the
        // text.
        QTest::newRow("en_US: -0.04 without a minus") << "en_US" << -0.04 << "0";
        QTest::newRow("en_US: -2.5 one decimal") << "en_US" << -2.5 << "-2.5";
        // 1e20 is beyond a 64-bit integer, whose limit is about 9.2e18, so whole values cannot be
        // formatted by way of qint64.
        QTest::newRow("en_US: huge") << "en_US" << 1e20 << "100,000,000,000,000,000,000";
        // Persian has its own digits, grouping mark and decimal mark, so all three have to come
        // from the locale.
        QTest::newRow("fa_IR: 1000 grouped") << "fa_IR" << 1000.0 << QString::fromUtf8("۱٬۰۰۰");
        QTest::newRow("fa_IR: 12.34 one decimal") << "fa_IR" << 12.34 << QString::fromUtf8("۱۲٫۳");
    }

    void formatCredits()
    {
        QFETCH(QString, locale);
        QFETCH(double, value);
        // Has to be a named variable: a temporary would put en_US back before formatCredits() ran.
        LocaleScope scope{QLocale(locale)};
        QTEST(EntitlementStore::formatCredits(value), "text");
    }

    // Tones are given as enum values. In these rows 0 goes with no plan, 1 with a comfortable
    // balance, 2 with a low one or one that needs attention, and 3 with nothing left to spend. The
    // chip is the remaining share of the included credits, rounded and held between 0% and 100%.
    void toneAndPercent_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("onDemand");
        QTest::addColumn<int>("tone");
        QTest::addColumn<QString>("chip");

        QTest::newRow("exactly 20 percent is comfortable")
            << QByteArray(R"({"plan_code":"pro","included_credits":1000,"remaining_credits":200})") << false << 1
            << "20%";
        // 199 of 1000 is 19.9%, which the chip rounds to 20%. The tone is still 2, so it is
        // decided on the unrounded share.
        QTest::newRow("below 20 percent") << QByteArray(R"({"plan_code":"pro","included_credits":1000,"remaining_credits":199})")
                                          << false << 2 << "20%";
        // The same figures as the first row, but the renewal flag alone raises the tone from 1 to
        // 2.
        QTest::newRow("comfortable but renewal due soon")
            << QByteArray(R"({"plan_code":"pro","included_credits":1000,"remaining_credits":200,"renewal_due_soon":true})")
            << false << 2 << "20%";
        // This row and the next two show that a wallet softens a used-up plan from 3 to 2 only
        // with both a balance and the on-demand preference.
        QTest::newRow("used up, wallet and on-demand")
            << QByteArray(R"({"plan_code":"pro","included_credits":1000,"remaining_credits":0,"wallet_balance_credits":5})")
            << true << 2 << "0%";
        QTest::newRow("used up, wallet without on-demand")
            << QByteArray(R"({"plan_code":"pro","included_credits":1000,"remaining_credits":0,"wallet_balance_credits":5})")
            << false << 3 << "0%";
        QTest::newRow("used up, no wallet") << QByteArray(R"({"plan_code":"pro","included_credits":1000,"remaining_credits":0})")
                                            << true << 3 << "0%";
        QTest::newRow("negative remaining") << QByteArray(R"({"plan_code":"pro","included_credits":1000,"remaining_credits":-50})")
                                            << false << 3 << "0%";
        // With zero included credits there is no share to compute, so the chip says 0%. The 5
        // credits left still keep the tone at 2 and not 3.
        QTest::newRow("credits without included credits")
            << QByteArray(R"({"plan_code":"pro","included_credits":0,"remaining_credits":5})") << false << 2 << "0%";
        QTest::newRow("more left than included") << QByteArray(R"({"plan_code":"pro","included_credits":1000,"remaining_credits":1500})")
                                                 << false << 1 << "100%";
        // 1 of 200 is 0.5%, which rounds to 1%.
        QTest::newRow("half a percent rounds up") << QByteArray(R"({"plan_code":"pro","included_credits":200,"remaining_credits":1})")
                                                  << false << 2 << "1%";
        // The share works out at 1e299 percent. It has to be limited to 100 before it becomes an
        // int, because converting a double that does not fit is undefined in C++.
        QTest::newRow("huge remaining") << QByteArray(R"({"plan_code":"pro","included_credits":1000,"remaining_credits":1e300})")
                                        << false << 1 << "100%";
        QTest::newRow("plan code of spaces") << QByteArray(R"({"plan_code":"   ","included_credits":1000,"remaining_credits":500})")
                                             << false << 0 << "No plan";
        // An entitlements answer that says signed out hides the plan even though it carries
        // figures.
        QTest::newRow("backend says signed out") << QByteArray(R"({"signed_in":false,"plan_code":"pro","included_credits":10,"remaining_credits":5})")
                                                 << false << 0 << "No plan";
        // A quoted number is not converted. It reads as 0, so this row ends like the one without
        // included credits.
        QTest::newRow("included credits as a string") << QByteArray(R"({"plan_code":"pro","included_credits":"1000","remaining_credits":500})")
                                                      << false << 2 << "0%";
    }

    void toneAndPercent()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, onDemand);
        m_settings->setPreference(QStringLiteral("on_demand_usage"), onDemand);
        showing(json);
        // Cast because QTEST compares like types and the column holds an int.
        QTEST(int(m_store->tone()), "tone");
        QTEST(m_store->compactChipText(), "chip");
    }

    void texts()
    {
        // The title tests two things: the spaces around it are trimmed, and its %2 survives. Were
        // the title put in by one arg() call and followed by another, the second would replace
        // that %2 with its own value.
        showing(R"({"plan_code":"pro","plan_title":"  Pro %2  ","included_credits":1000,"used_credits":250.25,"remaining_credits":750,"wallet_balance_credits":12.34,"request_count":3,"renewal_message":"Renews on Friday"})");
        QCOMPARE(m_store->accountSummaryText(), QString::fromUtf8("Pro %2 · 75% remaining · wallet 12.3"));
        QCOMPARE(m_store->remainingLine(), QStringLiteral("75% remaining"));
        // 250.25 is shown as 250.3, so a half in the second decimal rounds up here.
        QCOMPARE(m_store->creditsLine(), QString::fromUtf8("250.3 / 1,000 plan credits · wallet 12.3"));
        QCOMPARE(m_store->requestCountLine(), QStringLiteral("3 request(s) this period"));
        // The renewal message alone gives no reset line; that needs a period end.
        QCOMPARE(m_store->resetLine(), QString());
        QCOMPARE(m_store->onDemandLine(), QStringLiteral("On-demand: off"));
        QCOMPARE(m_store->tooltipText(),
                 QString::fromUtf8("Pro %2 · 75% remaining · 250.3 / 1,000 plan credits · wallet 12.3 · Renews on Friday"));
        // No new answer arrives here: the line follows the preference as it is now.
        m_settings->setPreference(QStringLiteral("on_demand_usage"), true);
        QCOMPARE(m_store->onDemandLine(), QString::fromUtf8("On-demand: on · wallet 12.3"));
        QVERIFY(m_store->onDemandCanOverage());

        // Without a plan title the plan code takes its place, and an empty wallet drops out of the
        // summary and credits texts.
        feed(R"({"plan_code":"pro","included_credits":1000,"remaining_credits":0,"wallet_balance_credits":0,"used_credits":1000})");
        QCOMPARE(m_store->onDemandLine(), QStringLiteral("On-demand: on (needs wallet balance)"));
        QCOMPARE(m_store->accountSummaryText(), QString::fromUtf8("pro · 0% remaining"));
        QCOMPARE(m_store->creditsLine(), QStringLiteral("1,000 / 1,000 plan credits"));
        // On-demand is still on from above, so the 5 wallet credits count as spendable and replace
        // the percentage.
        feed(R"({"plan_code":"pro","included_credits":1000,"remaining_credits":0,"wallet_balance_credits":5})");
        QCOMPARE(m_store->remainingLine(), QString::fromUtf8("Plan exhausted · wallet 5 spendable"));
        // A negative wallet is left out just like an empty one. 10 of 1000 gives the 1%.
        feed(R"({"plan_code":"pro","included_credits":1000,"remaining_credits":10,"wallet_balance_credits":-3})");
        QCOMPARE(m_store->accountSummaryText(), QString::fromUtf8("pro · 1% remaining"));
    }

    void textsWithoutPlan()
    {
        showing(R"({"plan_code":"","current_period_end":"2026-03-05T12:00:00Z","renewal_message":"Free claim open"})");
        QCOMPARE(m_store->compactChipText(), QStringLiteral("No plan"));
        QCOMPARE(m_store->accountSummaryText(), QStringLiteral("No active plan"));
        QCOMPARE(m_store->creditsLine(), QString());
        const QString reset = m_store->resetLine();
        // The expected date is formatted through QLocale, so the test does not depend on how the
        // short format looks. Noon UTC falls on 5 March in zones from UTC-12 to just under UTC+12,
        // whether the date is taken in UTC or in local time.
        QCOMPARE(reset, QStringLiteral("Resets %1").arg(QLocale().toString(QDate(2026, 3, 5), QLocale::ShortFormat)));
        QCOMPARE(m_store->tooltipText(),
                 QString::fromUtf8("Subscribe to use cloud AI. · %1 · Free claim open").arg(reset));
        // Signed out is not the same as having no plan: the texts become empty instead of saying
        // that there is no plan.
        signOut();
        QCOMPARE(m_store->compactChipText(), QString());
        QCOMPARE(m_store->accountSummaryText(), QString());
    }

    // A negative remaining value means no estimate, and a cost of 0 means no cost. Most rows start
    // from 100 included, 10 used, 90 left and 4 requests.
    void optimisticRemaining_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<double>("remaining");
        QTest::addColumn<double>("spent");
        QTest::addColumn<bool>("signal");
        QTest::addColumn<double>("used");
        QTest::addColumn<double>("left");
        QTest::addColumn<int>("requests");
        const QByteArray plan = R"({"plan_code":"pro","included_credits":100,"used_credits":10,"remaining_credits":90,"request_count":4})";
        QTest::newRow("no report changes nothing") << plan << -1.0 << 0.0 << false << 10.0 << 90.0 << 4;
        // 10 + 3 gives 13 used, 90 - 3 gives 87 left, and the cost counts as one more request.
        QTest::newRow("cost only") << plan << -1.0 << 3.0 << true << 13.0 << 87.0 << 5;
        // The used figure is worked out from the estimate, 100 - 40 = 60. Without a cost the
        // request count stays at 4.
        QTest::newRow("estimate only") << plan << 40.0 << 0.0 << true << 60.0 << 40.0 << 4;
        // The estimate wins: the cost of 2 is not taken off again and just adds a request.
        QTest::newRow("estimate and cost") << plan << 40.0 << 2.0 << true << 60.0 << 40.0 << 5;
        // 100 - 150 would be -50, so used stops at 0 while the estimate of 150 is kept as it is.
        QTest::newRow("estimate above the included credits") << plan << 150.0 << 1.0 << true << 0.0 << 150.0 << 5;
        // 90 - 500 stops at 0, but used may pass the included credits: 10 + 500 = 510.
        QTest::newRow("cost beyond the plan") << plan << -1.0 << 500.0 << true << 510.0 << 0.0 << 5;
        // NaN compares false with every number, so a plain range test could let it through into
        // the figures. Here the cost alone applies, as in the cost-only row.
        QTest::newRow("NaN estimate counts as none") << plan << std::nan("") << 3.0 << true << 13.0 << 87.0 << 5;
        QTest::newRow("NaN cost counts as none") << plan << -1.0 << std::nan("") << false << 10.0 << 90.0 << 4;
        // With nothing included, used cannot be derived from the estimate, so the cost is added
        // instead: 1 + 2 = 3. The 3 left is the estimate itself.
        QTest::newRow("no included credits")
            << QByteArray(R"({"plan_code":"payg","included_credits":0,"used_credits":1,"remaining_credits":5})") << 3.0
            << 2.0 << true << 3.0 << 3.0 << 1;
        // Without a plan the report is ignored altogether, and no signal is sent.
        QTest::newRow("no plan") << QByteArray(R"({"plan_code":"","used_credits":1})") << 40.0 << 1.0 << false << 1.0
                                 << 0.0 << 0;
    }

    void optimisticRemaining()
    {
        QFETCH(QByteArray, json);
        QFETCH(double, remaining);
        QFETCH(double, spent);
        showing(json);
        const QByteArray cached = m_settings->cachedEntitlementsJson();
        // Made after showing(), because the answer fed there emits changed as well.
        QSignalSpy changed(m_store.get(), &EntitlementStore::changed);
        m_store->applyOptimisticRemaining(remaining, spent);
        QTEST(changed.size() == 1, "signal");
        QTEST(m_store->info().usedCredits, "used");
        QTEST(m_store->info().remainingCredits, "left");
        QTEST(m_store->info().requestCount, "requests");
        // Guesses are never cached.
        QCOMPARE(m_settings->cachedEntitlementsJson(), cached);
    }

    void cacheAtStart()
    {
        signIn();
        // Session and cache have to be in place before makeStore(), since the store picks up its
        // starting figures when it is built.
        m_settings->setCachedEntitlementsJson(
            R"({"signed_in":false,"plan_code":"pro","plan_title":"Pro","included_credits":100,"remaining_credits":50})");
        StubHttpResponse held;
        held.neverAnswer = true;
        // With no answer coming, the figures checked below can come only from the cache.
        m_server->setFallback(held);
        makeStore();
        // Figures before any answer, even though the cache said signed out.
        QVERIFY(m_store->info().ok);
        QVERIFY(m_store->info().signedIn);
        QCOMPARE(m_store->compactChipText(), QStringLiteral("50%"));
        QCOMPARE(m_store->accountSummaryText(), QString::fromUtf8("Pro · 50% remaining"));
        // ...and the forced refresh went out.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount(), 2, 10000);
        QCOMPARE(countPath(*m_server, kEntitlements), 1);
        QCOMPARE(countPath(*m_server, kUsage), 1);
        QCOMPARE(m_server->requests().constFirst().header("Authorization"), QByteArray("Bearer tok-7"));
    }

    void unusableCache_data()
    {
        QTest::addColumn<QByteArray>("cache");
        // Valid JSON with a plan inside, but the outermost value is not an object.
        QTest::newRow("array") << QByteArray(R"([{"plan_code":"pro"}])");
        QTest::newRow("truncated") << QByteArray(R"({"plan_code":"pro",)");
        // The length is given because the data begins with a zero byte; without it QByteArray
        // would stop there and be empty.
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe", 3);
    }

    void unusableCache()
    {
        QFETCH(QByteArray, cache);
        signIn();
        m_settings->setCachedEntitlementsJson(cache);
        StubHttpResponse held;
        held.neverAnswer = true;
        m_server->setFallback(held);
        makeStore();
        QVERIFY(!m_store->info().ok);
        QCOMPARE(m_store->compactChipText(), QStringLiteral("No plan"));
        QCOMPARE(m_store->tone(), EntitlementsInfo::Neutral);
    }

    void answersFillAndCache()
    {
        makeStore();
        signIn();
        // The usage answer leaves out the included credits and has an empty plan code. Neither may
        // wipe what the entitlements answer supplied.
        answerBoth(R"({"plan_code":"pro","included_credits":1000,"remaining_credits":900,"request_count":2})",
                   R"({"used_credits":300,"remaining_credits":700,"wallet_balance_credits":4,"request_count":5,"plan_code":""})",
                   200);
        QSignalSpy changed(m_store.get(), &EntitlementStore::changed);
        refreshNow();
        // One signal for each of the two answers.
        QCOMPARE(changed.size(), 2);
        const EntitlementsInfo &info = m_store->info();
        QCOMPARE(info.planCode, QStringLiteral("pro"));
        QCOMPARE(info.remainingCredits, 700.0);
        QCOMPARE(info.usedCredits, 300.0);
        QCOMPARE(info.includedCredits, 1000);
        // 700 remaining plus 4 in the wallet.
        QCOMPARE(info.spendableCredits, 704.0);
        QCOMPARE(info.requestCount, 5);
        // The cache holds the last good entitlements answer.
        const QJsonObject cached = object(m_settings->cachedEntitlementsJson());
        QCOMPARE(cached.value(QLatin1String("plan_code")).toString(), QStringLiteral("pro"));
        // Still 900 and not 700: the usage answer changes what is shown but is not written to the
        // cache.
        QCOMPARE(cached.value(QLatin1String("remaining_credits")).toDouble(), 900.0);
    }

    void failedAnswerOverFigures()
    {
        showing(R"({"plan_code":"pro","included_credits":100,"remaining_credits":50})");
        const QByteArray cached = m_settings->cachedEntitlementsJson();
        // Two kinds of failure: an error status, and a 200 whose body is not JSON. Neither may
        // disturb figures already on show, so there is no signal, no error text and no change to
        // the cache.
        m_server->setResponse("GET", kEntitlements, StubHttpResponse::json(500, R"({"detail":"down"})"));
        m_server->setResponse("GET", kUsage, StubHttpResponse::json(200, "not json"));
        QSignalSpy changed(m_store.get(), &EntitlementStore::changed);
        refreshNow();
        QCOMPARE(changed.size(), 0);
        QVERIFY(m_store->info().ok);
        QCOMPARE(m_store->info().remainingCredits, 50.0);
        QVERIFY(m_store->info().error.isEmpty());
        QCOMPARE(m_settings->cachedEntitlementsJson(), cached);
    }

    void failedAnswerWithoutFigures()
    {
        makeStore();
        signIn();
        m_server->setResponse("GET", kEntitlements, StubHttpResponse::json(503, R"({"detail":"Maintenance"})"));
        QSignalSpy changed(m_store.get(), &EntitlementStore::changed);
        refreshNow();
        // Two answers come in, but just one signal goes out: the entitlements failure is reported,
        // and the usage answer adds nothing.
        QCOMPARE(changed.size(), 1);
        QVERIFY(!m_store->info().ok);
        // The text is taken from the detail field of the error body.
        QCOMPARE(m_store->info().error, QStringLiteral("Maintenance"));
        QCOMPARE(m_store->info().httpStatus, 503);
        QVERIFY(m_settings->cachedEntitlementsJson().isEmpty());
        QCOMPARE(m_store->compactChipText(), QStringLiteral("No plan"));
    }

    void usageBeforeEntitlements()
    {
        makeStore();
        signIn();
        QSignalSpy changed(m_store.get(), &EntitlementStore::changed);
        // A usage answer can fill an empty store by itself. Its signed_in flag is overruled by the
        // session, unlike the flag of an entitlements answer, which hides the plan in
        // toneAndPercent().
        emit m_api->usageFinished(EntitlementsInfo::fromJson(
            object(R"({"signed_in":false,"plan_code":"pro","included_credits":10,"remaining_credits":5})")));
        QCOMPARE(changed.size(), 1);
        QVERIFY(m_store->info().ok);
        QVERIFY(m_store->info().signedIn);
        QCOMPARE(m_store->compactChipText(), QStringLiteral("50%"));
        // A failed usage answer changes nothing.
        EntitlementsInfo failed;
        failed.error = QStringLiteral("Invalid usage response.");
        emit m_api->usageFinished(failed);
        QCOMPARE(changed.size(), 1);
        QVERIFY(m_store->info().error.isEmpty());
    }

    void keepsCountAndPeriod()
    {
        showing(R"({"plan_code":"pro","request_count":6,"current_period_start":"2026-02-01T00:00:00Z","current_period_end":"2026-03-01T00:00:00Z"})");
        // A count of 0, an unreadable end and an absent start are all treated as not told, so the
        // earlier values stay.
        feed(R"({"plan_code":"pro","request_count":0,"current_period_end":"garbage"})");
        QCOMPARE(m_store->info().requestCount, 6);
        QCOMPARE(m_store->info().currentPeriodStart, QDateTime(QDate(2026, 2, 1), QTime(0, 0), QTimeZone::utc()));
        QCOMPARE(m_store->info().currentPeriodEnd, QDateTime(QDate(2026, 3, 1), QTime(0, 0), QTimeZone::utc()));
        // A count above 0 does replace the old one, even when it is lower. The end is also
        // accepted under the name period_end, and midnight at +03:30 is 20:30 UTC on the day
        // before.
        feed(R"({"plan_code":"pro","request_count":2,"period_end":"2026-04-01T00:00:00+03:30"})");
        QCOMPARE(m_store->info().requestCount, 2);
        QCOMPARE(m_store->info().currentPeriodEnd, QDateTime(QDate(2026, 3, 31), QTime(20, 30), QTimeZone::utc()));
    }

    void throttle()
    {
        makeStore();
        signIn();
        answerBoth(R"({"plan_code":"pro","included_credits":10,"remaining_credits":5})");
        refreshNow();
        QCOMPARE(m_server->requestCount(), 2);
        // Within 8 s of the last answer, with figures shown: nothing is sent.
        m_now += 7999;
        m_store->refresh(false);
        QCoreApplication::processEvents();
        QCOMPARE(m_server->requestCount(), 2);
        // A forced refresh always goes.
        refreshNow(true);
        QCOMPARE(m_server->requestCount(), 4);
        // The forced answer came at 1007999, so the clock now reads 1015999. Exactly 8000 ms is
        // enough, where 7999 was not.
        m_now += 8000;
        refreshNow(false);
        QCOMPARE(m_server->requestCount(), 6);
    }

    void refreshWhileOut()
    {
        makeStore();
        signIn();
        StubHttpResponse held;
        held.neverAnswer = true;
        m_server->setFallback(held);
        m_store->refresh(true);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount(), 2, 10000);
        // The store has no figures yet, so it is the refresh still out, and not the 8 s limit,
        // that stops this call. The forced one on the next line goes out regardless and brings the
        // total to 4.
        m_store->refresh(false);
        m_store->refresh(true);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount(), 4, 10000);
        QCOMPARE(countPath(*m_server, kEntitlements), 2);
    }

    // The backend takes the requests and never answers: the refresh ends when
    // the time-out runs out, so later refreshes are not skipped for ever.
    void stalledBackendEndsTheRefresh()
    {
        makeStore();
        signIn();
        // Replaces the 3 s from init(), so the stalled refresh ends quickly.
        m_api->setTransferTimeoutOverride(400);
        StubHttpResponse held;
        held.neverAnswer = true;
        m_server->setFallback(held);
        QSignalSpy changed(m_store.get(), &EntitlementStore::changed);
        refreshNow();
        QCOMPARE(m_store->info().error, QStringLiteral("The server did not answer in time (timed out)."));
        QCOMPARE(changed.size(), 1);
        // The answered refresh has all the time a busy machine needs; the
        // stalled one may have ended before its requests were read.
        m_api->setTransferTimeoutOverride(60000);
        answerBoth(R"({"plan_code":"pro","included_credits":10,"remaining_credits":5})");
        const int stalledRequests = m_server->requestCount();
        QVERIFY(stalledRequests <= 2);
        // m_now has not moved since the stalled refresh. The unforced one is still sent, because
        // the 8 s limit does not hold back a store without figures. The count is compared with the
        // earlier one, as the stub may have seen fewer than two of the stalled requests.
        refreshNow(false);
        QCOMPARE(m_server->requestCount(), stalledRequests + 2);
        QCOMPARE(m_store->compactChipText(), QStringLiteral("50%"));
    }

    void activation()
    {
        makeStore();
        signIn();
        answerBoth(R"({"plan_code":"pro","included_credits":10,"remaining_credits":5})");
        auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
        QVERIFY(gui);
        QSignalSpy entitlements(m_api.get(), &ApiClient::entitlementsFinished);
        QSignalSpy usage(m_api.get(), &ApiClient::usageFinished);
        // No answer yet: activation refreshes.
        emit gui->applicationStateChanged(Qt::ApplicationActive);
        QTRY_COMPARE_WITH_TIMEOUT(entitlements.size() + usage.size(), 2, 10000);
        QCOMPARE(m_server->requestCount(), 2);
        QCOMPARE(m_store->compactChipText(), QStringLiteral("50%"));
        // Activation has its own limit of 30 s since the last answer, longer than the 8 s for a
        // plain refresh.
        m_now += 29999;
        emit gui->applicationStateChanged(Qt::ApplicationActive);
        emit gui->applicationStateChanged(Qt::ApplicationInactive);
        QCoreApplication::processEvents();
        QCOMPARE(m_server->requestCount(), 2);
        m_now += 1;
        // The 30 s are up now, but becoming inactive must not use the chance; the activation below
        // does.
        emit gui->applicationStateChanged(Qt::ApplicationInactive);
        QCoreApplication::processEvents();
        QCOMPARE(m_server->requestCount(), 2);
        emit gui->applicationStateChanged(Qt::ApplicationActive);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount(), 4, 10000);
        // Signed out, activation sends nothing.
        signOut();
        // Well past the 30 s, so being signed out is the one thing left that can stop the refresh.
        m_now += 60000;
        emit gui->applicationStateChanged(Qt::ApplicationActive);
        QCoreApplication::processEvents();
        QCOMPARE(m_server->requestCount(), 4);
    }

    // Answers to requests sent before sign-out are dropped: the next account
    // must never see (or find cached) the previous account's figures.
    void signOutWhileRefreshIsOut()
    {
        makeStore();
        signIn(7);
        StubHttpResponse held = StubHttpResponse::json(
            200, R"({"plan_code":"team","plan_title":"Old account","included_credits":100,"remaining_credits":80})");
        // Keeps both answers open until streamEnd(), which puts the sign-out between the requests
        // and their answers.
        held.stream = true;
        m_server->setFallback(held);
        m_store->refresh(true);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->streamCount(), 2, 10000);

        QSignalSpy changed(m_store.get(), &EntitlementStore::changed);
        signOut();
        // Made after the sign-out but before the streams end, so these spies see the late answers.
        QSignalSpy entitlements(m_api.get(), &ApiClient::entitlementsFinished);
        QSignalSpy usage(m_api.get(), &ApiClient::usageFinished);
        m_server->streamEnd(1);
        m_server->streamEnd(2);
        QTRY_COMPARE_WITH_TIMEOUT(entitlements.size() + usage.size(), 2, 10000);
        // The client did deliver a good answer, so the empty store below shows that the store
        // dropped it, not that the request failed.
        QVERIFY(qvariant_cast<EntitlementsInfo>(entitlements.at(0).at(0)).ok);
        // The sign-out is silent too, since the store held no figures to clear.
        QCOMPARE(changed.size(), 0);
        QVERIFY(!m_store->info().ok);
        QVERIFY(m_settings->cachedEntitlementsJson().isEmpty());

        // Another user signs in and the backend fails: nothing of the old account shows.
        m_server->setFallback(StubHttpResponse::json(500, "{}"));
        signIn(8);
        // signIn() leaves this signal out, and it is what makes the store refresh for the new
        // user.
        emit m_session->authStateChanged(true);
        // The spies still hold the two late answers, so 4 means that both new ones are in.
        QTRY_COMPARE_WITH_TIMEOUT(entitlements.size() + usage.size(), 4, 10000);
        QVERIFY(!m_store->info().ok);
        QVERIFY(m_store->info().planTitle.isEmpty());
        QCOMPARE(m_store->accountSummaryText(), QStringLiteral("No active plan"));
        QVERIFY(m_settings->cachedEntitlementsJson().isEmpty());
    }

    void signOutClears()
    {
        showing(R"({"plan_code":"pro","included_credits":100,"remaining_credits":50})");
        QVERIFY(!m_settings->cachedEntitlementsJson().isEmpty());
        QSignalSpy changed(m_store.get(), &EntitlementStore::changed);
        signOut();
        QCOMPARE(changed.size(), 1);
        QVERIFY(!m_store->info().ok);
        QVERIFY(m_settings->cachedEntitlementsJson().isEmpty());
        // Clearing an empty store is silent.
        m_store->clear();
        QCOMPARE(changed.size(), 1);
        // A refresh while signed out only clears.
        m_store->refresh(true);
        QCoreApplication::processEvents();
        QCOMPARE(m_server->requestCount(), 0);
        // The next start shows no figures.
        signIn();
        StubHttpResponse held;
        held.neverAnswer = true;
        m_server->setFallback(held);
        // Built while signed in, as at a program start. Since the stub gives no answer, figures
        // could come only from the cache, which the sign-out emptied.
        EntitlementStore next(m_settings.get(), m_api.get(), m_session.get());
        QVERIFY(!next.info().ok);
    }

    void withoutSession()
    {
        // A store without a session acts as if signed out: it sends nothing, ignores answers and
        // shows an empty chip.
        EntitlementStore lonely(m_settings.get(), m_api.get(), nullptr);
        QSignalSpy changed(&lonely, &EntitlementStore::changed);
        lonely.refresh(true);
        emit m_api->entitlementsFinished(EntitlementsInfo::fromJson(object(R"({"plan_code":"pro"})")));
        QCOMPARE(changed.size(), 0);
        QVERIFY(!lonely.info().ok);
        QCOMPARE(lonely.compactChipText(), QString());
        QCOMPARE(m_server->requestCount(), 0);
    }

    void preferenceChangesRerender()
    {
        makeStore();
        QSignalSpy changed(m_store.get(), &EntitlementStore::changed);
        // The signal fires even with nobody signed in and no figures. The unrelated preference set
        // further down must not cause one.
        m_settings->setPreference(QStringLiteral("on_demand_usage"), true);
        m_settings->setPreference(QStringLiteral("monthly_spend_limit_cents"), 5000);
        QCOMPARE(changed.size(), 2);
        m_settings->setPreference(QStringLiteral("http_disable_http2"), true);
        QCOMPARE(changed.size(), 2);
    }

    // The token comes from the session's memory, which is read off the GUI
    // thread from a keyring that may be slow to answer. The token's file is a
    // FIFO here: a read waits until the writer below opens it, and the writer
    // waits until refresh() has returned (or 10 s passed, which fails the
    // test); the refresh goes out once the session's read is in, with its token.
    void refreshWaitsForTheSessionsRead()
    {
        signIn(7);
        answerBoth(R"({"plan_code":"pro","included_credits":10,"remaining_credits":5})");
        // Work still running in the pool could touch the token's file, so it has to finish before
        // the FIFO takes that file's place.
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        // Differs from the tok-7 written by signIn(), so the header checked at the end proves that
        // the token came through this read.
        SlowSecretFile secret(SecureStore::filePath(QStringLiteral("accessToken")), "tok-fifo");
        QVERIFY(secret.made());
        // A session read as at start.
        m_session = std::make_unique<SessionManager>(m_settings.get(), m_api.get());
        makeStore();
        QSignalSpy entitlements(m_api.get(), &ApiClient::entitlementsFinished);
        m_store->refresh(true);
        // refresh() has returned while the read is still open, so it did not block the calling
        // thread.
        QVERIFY(!m_session->sessionLoaded());
        secret.callReturned();
        // Longer than the 10 s the writer waits, so a refresh() that blocks is reported by
        // waitedInVain() below and not by this wait running out.
        QTRY_COMPARE_WITH_TIMEOUT(entitlements.size(), 1, 15000);
        QVERIFY(!secret.waitedInVain());
        QVERIFY(!secret.unread());
        QCOMPARE(countPath(*m_server, kEntitlements), 1);
        QCOMPARE(m_server->requests().constFirst().header("Authorization"), QByteArray("Bearer tok-fifo"));
    }

    // A refresh waiting for the session's read sends nothing when the user
    // signs out before the read is in.
    void refreshWaitingForTheSessionIsDroppedBySignOut()
    {
        signIn(7);
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        {
            SlowSecretFile secret(SecureStore::filePath(QStringLiteral("accessToken")), "tok-7");
            QVERIFY(secret.made());
            m_session = std::make_unique<SessionManager>(m_settings.get(), m_api.get());
            makeStore();
            m_store->refresh(true);
            QVERIFY(!m_session->sessionLoaded());
            QVERIFY(!secret.waitedInVain());
            QVERIFY(!secret.unread());
            // The read has ended; its answer has not been handed over yet.
            QVERIFY(AsyncWork::pool()->waitForDone(10000));
            // waitForDone() blocks without running this thread's event loop, so the result of the
            // read is still queued when the session is cleared.
            signOut();
        }
        // Now the late result is handed over. It must neither sign the old user in again nor
        // release the waiting refresh.
        QCoreApplication::processEvents();
        QVERIFY(!m_session->isLoggedIn());
        // The next account's refresh is the only one that goes out.
        answerBoth(R"({"plan_code":"pro","included_credits":10,"remaining_credits":5})");
        signIn(8);
        refreshNow();
        // The server has counted since the start of the test, so a total of 1 also shows that the
        // dropped refresh sent nothing.
        QCOMPARE(countPath(*m_server, kEntitlements), 1);
        QCOMPARE(m_server->requests().constFirst().header("Authorization"), QByteArray("Bearer tok-8"));
    }
};

// activation() needs a QGuiApplication, because it casts the application instance to that type and
// emits its state signal. The class uses Q_OBJECT inside a .cpp file, so the output of moc has to
// be included after it.
VORLEX_TEST_MAIN_WITH(QGuiApplication, TestEntitlementStore)
#include "tst_entitlementstore.moc"
