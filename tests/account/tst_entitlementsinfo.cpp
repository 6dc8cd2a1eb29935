#include "core/account/apiclient.h"
#include "core/account/entitlementsinfo.h"
#include "core/settings/appsettings.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTimeZone>
#include <QtTest/QtTest>

namespace {
QJsonObject object(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

QDateTime utc(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), QTimeZone::utc());
}
} // namespace

class TestEntitlementsInfo final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<StubHttpServer> m_server;

private slots:
    void init()
    {
        SettingsFixture::fresh();
        m_settings = SettingsFixture::open();
        m_api = std::make_unique<ApiClient>(m_settings.get());
        m_server = std::make_unique<StubHttpServer>();
        QVERIFY(m_server->listen());
        m_settings->setCustomApiBaseUrlEnabled(true);
        m_settings->setApiBaseUrl(m_server->baseUrl());
    }

    void cleanup()
    {
        m_api.reset();
        m_server.reset();
        m_settings.reset();
    }

    void defaults()
    {
        const EntitlementsInfo none;
        QVERIFY(!none.ok);
        QVERIFY(!none.signedIn);
        QCOMPARE(none.daysUntilRenewal, -1);
        QVERIFY(!none.currentPeriodEnd.isValid());
        const EntitlementsInfo empty = EntitlementsInfo::fromJson({});
        QVERIFY(empty.ok);
        QVERIFY(empty.signedIn);
        QCOMPARE(empty.daysUntilRenewal, -1);
        QVERIFY(!EntitlementsInfo::fromJson(object(R"({"signed_in":false})")).signedIn);
        QVERIFY(EntitlementsInfo::fromJson(object(R"({"signed_in":"false"})")).signedIn);
    }

    void readings_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("included");
        QTest::addColumn<double>("spendable");
        QTest::addColumn<int>("days");
        QTest::addColumn<int>("requests");
        QTest::addColumn<double>("percent");

        QTest::newRow("spendable from remaining and wallet")
            << QByteArray(R"({"spendable_credits":0,"remaining_credits":40.5,"wallet_balance_credits":10,"included_credits":100})")
            << 100 << 50.5 << -1 << 0 << 40.5;
        QTest::newRow("spendable sent stays") << QByteArray(R"({"spendable_credits":5,"remaining_credits":40})") << 0
                                              << 5.0 << -1 << 0 << 0.0;
        QTest::newRow("spendable missing") << QByteArray(R"({"remaining_credits":3,"wallet_balance_credits":2})") << 0
                                           << 5.0 << -1 << 0 << 0.0;
        QTest::newRow("fractional days") << QByteArray(R"({"days_until_renewal":3.5})") << 0 << 0.0 << -1 << 0 << 0.0;
        QTest::newRow("days given") << QByteArray(R"({"days_until_renewal":3})") << 0 << 0.0 << 3 << 0 << 0.0;
        QTest::newRow("included credits as a string")
            << QByteArray(R"({"included_credits":"1000","remaining_credits":500})") << 0 << 500.0 << -1 << 0 << 0.0;
        QTest::newRow("remaining credits as a string")
            << QByteArray(R"({"included_credits":1000,"remaining_credits":"500"})") << 1000 << 0.0 << -1 << 0 << 0.0;
        QTest::newRow("more left than included") << QByteArray(R"({"included_credits":1000,"remaining_credits":1500})")
                                                 << 1000 << 1500.0 << -1 << 0 << 100.0;
        QTest::newRow("negative remaining") << QByteArray(R"({"included_credits":1000,"remaining_credits":-20})")
                                            << 1000 << -20.0 << -1 << 0 << 0.0;
        QTest::newRow("counts beyond 32 bits read as the default")
            << QByteArray(R"({"included_credits":4294967296,"request_count":1e12,"days_until_renewal":-1e12})") << 0
            << 0.0 << -1 << 0 << 0.0;
        QTest::newRow("negative counts are kept")
            << QByteArray(R"({"included_credits":-5,"request_count":-2,"remaining_credits":3})") << -5 << 3.0 << -1
            << -2 << 0.0;
    }

    void readings()
    {
        QFETCH(QByteArray, json);
        const EntitlementsInfo info = EntitlementsInfo::fromJson(object(json));
        QTEST(info.includedCredits, "included");
        QTEST(info.spendableCredits, "spendable");
        QTEST(info.daysUntilRenewal, "days");
        QTEST(info.requestCount, "requests");
        QTEST(info.percentRemaining(), "percent");
    }

    void lists()
    {
        const EntitlementsInfo info =
            EntitlementsInfo::fromJson(object(R"({"allowed_models":["a",1,null,"b"],"features":"not a list"})"));
        QCOMPARE(info.allowedModels, (QStringList{QStringLiteral("a"), QString(), QString(), QStringLiteral("b")}));
        QVERIFY(info.features.isEmpty());
    }

    void dates_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QDateTime>("expected");
        QTest::newRow("Z") << QJsonValue(QStringLiteral("2026-02-01T10:00:00Z")) << utc(2026, 2, 1, 10, 0);
        QTest::newRow("no offset is UTC") << QJsonValue(QStringLiteral("2026-02-01T10:00:00")) << utc(2026, 2, 1, 10, 0);
        QTest::newRow("offset of three and a half hours")
            << QJsonValue(QStringLiteral("2026-02-01T10:00:00+03:30")) << utc(2026, 2, 1, 6, 30);
        QTest::newRow("milliseconds kept") << QJsonValue(QStringLiteral(" 2026-02-01T10:00:00.250Z "))
                                           << utc(2026, 2, 1, 10, 0, 0, 250);
        QTest::newRow("a number") << QJsonValue(1767225600) << QDateTime();
        QTest::newRow("empty") << QJsonValue(QString()) << QDateTime();
        QTest::newRow("words") << QJsonValue(QStringLiteral("next Tuesday")) << QDateTime();
    }

    void dates()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QDateTime, expected);
        const QDateTime parsed = EntitlementsInfo::parseIsoDate(value);
        QCOMPARE(parsed.isValid(), expected.isValid());
        if (expected.isValid()) {
            QCOMPARE(parsed, expected);
            QCOMPARE(parsed.timeSpec(), Qt::UTC);
        }
    }

    void periodFallbacks()
    {
        const EntitlementsInfo info = EntitlementsInfo::fromJson(
            object(R"({"current_period_end":"","period_end":"2026-03-01T00:00:00Z","period_start":"2026-02-01T00:00:00Z"})"));
        QCOMPARE(info.currentPeriodEnd, utc(2026, 3, 1, 0, 0));
        QCOMPARE(info.currentPeriodStart, utc(2026, 2, 1, 0, 0));
        const QJsonObject json = info.toJson();
        QCOMPARE(json.value(QLatin1String("current_period_end")).toString(), QStringLiteral("2026-03-01T00:00:00.000Z"));
        QVERIFY(!json.contains(QLatin1String("period_end")));
    }

    void roundTrip()
    {
        EntitlementsInfo r;
        r.signedIn = true;
        r.planCode = QStringLiteral("pro");
        r.planTitle = QStringLiteral("Pro");
        r.status = QStringLiteral("trialing");
        r.includedCredits = 1000;
        r.usedCredits = 12.5;
        r.remainingCredits = 987.5;
        r.walletBalanceCredits = 3;
        r.spendableCredits = 990.5;
        r.requestCount = 4;
        r.renewalDueSoon = true;
        r.daysUntilRenewal = 2;
        r.renewalMessage = QStringLiteral("Renews soon");
        r.currentPeriodStart = utc(2026, 2, 1, 0, 0, 0, 5);
        r.currentPeriodEnd = utc(2026, 3, 1, 0, 0);
        r.allowedModels = {QStringLiteral("m1"), QStringLiteral("m2")};
        r.features = {QStringLiteral("f")};
        r.phone = QStringLiteral("+98912");
        r.phoneVerified = true;
        r.freeClaimed = true;
        r.freeClaimAvailable = true;
        r.error = QStringLiteral("dropped");
        r.httpStatus = 500;
        const QJsonObject json = r.toJson();
        QVERIFY(!json.contains(QLatin1String("ok")));
        QVERIFY(!json.contains(QLatin1String("error")));
        const EntitlementsInfo back = EntitlementsInfo::fromJson(json);
        QVERIFY(back.ok);
        QVERIFY(back.error.isEmpty());
        QCOMPARE(back.httpStatus, 0);
        QCOMPARE(back.planTitle, r.planTitle);
        QCOMPARE(back.status, r.status);
        QCOMPARE(back.includedCredits, r.includedCredits);
        QCOMPARE(back.usedCredits, r.usedCredits);
        QCOMPARE(back.spendableCredits, r.spendableCredits);
        QCOMPARE(back.requestCount, r.requestCount);
        QCOMPARE(back.renewalDueSoon, true);
        QCOMPARE(back.daysUntilRenewal, 2);
        QCOMPARE(back.currentPeriodStart, r.currentPeriodStart);
        QCOMPARE(back.currentPeriodEnd, r.currentPeriodEnd);
        QCOMPARE(back.allowedModels, r.allowedModels);
        QCOMPARE(back.features, r.features);
        QCOMPARE(back.phone, r.phone);
        QVERIFY(back.phoneVerified && back.freeClaimed && back.freeClaimAvailable);

        // No valid dates: no period keys, and invalid dates again.
        const EntitlementsInfo undated;
        QVERIFY(!undated.toJson().contains(QLatin1String("current_period_start")));
        QVERIFY(!undated.toJson().contains(QLatin1String("current_period_end")));
        QVERIFY(!EntitlementsInfo::fromJson(undated.toJson()).currentPeriodEnd.isValid());
    }

    void calls_data()
    {
        QTest::addColumn<bool>("usage");
        QTest::addColumn<StubHttpResponse>("response");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("signedIn");
        StubHttpResponse dropped;
        dropped.dropConnection = true;
        QTest::newRow("entitlements object") << false << StubHttpResponse::json(200, R"({"plan_code":"pro"})") << true
                                             << "" << 200 << true;
        QTest::newRow("usage object") << true << StubHttpResponse::json(200, R"({"plan_code":"pro"})") << true << ""
                                      << 200 << true;
        QTest::newRow("entitlements array") << false << StubHttpResponse::json(200, "[]") << false
                                            << "Invalid entitlements response." << 200 << false;
        QTest::newRow("usage array") << true << StubHttpResponse::json(200, "[]") << false << "Invalid usage response."
                                     << 200 << false;
        QTest::newRow("usage not JSON") << true << StubHttpResponse::json(200, "fine") << false
                                        << "Invalid usage response." << 200 << false;
        QTest::newRow("entitlements 401") << false << StubHttpResponse::json(401, "{}") << false
                                          << "Invalid email or password." << 401 << false;
        QTest::newRow("usage backend down") << true << dropped << false << "Unable to reach the server." << 0 << false;
    }

    void calls()
    {
        QFETCH(bool, usage);
        QFETCH(StubHttpResponse, response);
        const QString path = usage ? QStringLiteral("/api/v1/billing/usage") : QStringLiteral("/api/v1/me/entitlements");
        m_server->setResponse("GET", path, response);
        QSignalSpy entitlements(m_api.get(), &ApiClient::entitlementsFinished);
        QSignalSpy usages(m_api.get(), &ApiClient::usageFinished);
        if (usage)
            m_api->fetchUsage(QStringLiteral("tok"));
        else
            m_api->fetchEntitlements(QStringLiteral("tok"));
        QSignalSpy &spy = usage ? usages : entitlements;
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        QCOMPARE((usage ? entitlements : usages).size(), 0);
        const auto r = qvariant_cast<EntitlementsInfo>(spy.at(0).at(0));
        QTEST(r.ok, "ok");
        QTEST(r.error, "error");
        QTEST(r.httpStatus, "status");
        QTEST(r.signedIn, "signedIn");
        QCOMPARE(r.daysUntilRenewal, -1);
        const StubHttpRequest sent = m_server->requests().constFirst();
        QCOMPARE(sent.header("Authorization"), QByteArray("Bearer tok"));
        QVERIFY(!sent.hasHeader("X-Vorlex-OS"));
    }

    void refusedBaseUrl()
    {
        m_settings->setApiBaseUrl(QStringLiteral("http://192.168.1.10:8000"));
        QSignalSpy entitlements(m_api.get(), &ApiClient::entitlementsFinished);
        QSignalSpy usage(m_api.get(), &ApiClient::usageFinished);
        m_api->fetchEntitlements(QStringLiteral("tok"));
        m_api->fetchUsage(QStringLiteral("tok"));
        QCOMPARE(entitlements.size(), 1);
        QCOMPARE(usage.size(), 1);
        const auto r = qvariant_cast<EntitlementsInfo>(entitlements.at(0).at(0));
        QVERIFY(!r.ok);
        QCOMPARE(r.error, QStringLiteral("HTTPS is required for remote vorlex-server addresses. Loopback HTTP is allowed."));
        QCOMPARE(r.httpStatus, 0);
    }
};

VORLEX_TEST_MAIN(TestEntitlementsInfo)
#include "tst_entitlementsinfo.moc"
