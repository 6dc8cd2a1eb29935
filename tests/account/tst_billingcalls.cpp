/*
 * Drives ApiClient's billing, entitlement, model and health calls against a local stub HTTP server
 * and checks both what goes out and what is reported back. A billing or model call is picked by a
 * plain name: a table gives its method and path for setting up the server, a dispatcher turns the
 * name into the ApiClient call, and a listener gathers whichever finished signal comes back into
 * one record. Settings, client and server are built anew before a test row and torn down after it,
 * so a test may move the address or shorten the time-out without undoing it. The server has to be
 * given its answer before the call is started.
 */
#include "core/account/apiclient.h"
#include "core/settings/appsettings.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest/QtTest>

#include <limits>

namespace {
// Compared word for word with the client's error text, so rewording the message in the client
// breaks the rows that use it.
const QString kUnreachable = QStringLiteral("Unable to reach the server.");
// Expected from the token-carrying calls and from the health ping alike when the base address is
// plain HTTP to a host that is not loopback.
const QString kUntrusted = QStringLiteral("HTTPS is required for remote vorlex-server addresses. Loopback HTTP is allowed.");

// The body need not be JSON: the failure rows also pass HTML and a bare "ok" through here.
StubHttpResponse json(int status, const QByteArray &body)
{
    return StubHttpResponse::json(status, body);
}

// What every billing call reports, whatever its record.
struct Outcome {
    // Counts up rather than being a flag, so a test can tell no report from one and one from a
    // repeated report.
    int reports = 0;
    bool ok = false;
    QString error;
    QString errorCode;
    int status = 0;
    // Holds the whole typed result, which answerOf casts back to its own type when a test needs
    // more than the shared fields.
    QVariant record;
};

// Copies the shared fields of any result type. A second report overwrites the first one's fields,
// and only the count shows that there were two.
template <typename Result>
void take(Outcome *out, const Result &r)
{
    ++out->reports;
    out->ok = r.ok;
    out->error = r.error;
    out->status = r.httpStatus;
    // Not every result type has an errorCode. The requires test drops the assignment at compile
    // time for those without one, and errorCode then keeps the value it had.
    if constexpr (requires { r.errorCode; })
        out->errorCode = r.errorCode;
    out->record = QVariant::fromValue(r);
}

// The bare calls by name, each with the path it goes to.
struct Call {
    QString name;
    QByteArray method;
    QString path;
    // Tells whether the request carries the token. The packages call is marked false although it
    // is handed one, because its request goes out without an Authorization header.
    bool token;
};

// The list is built on first use and lives until the program ends, so the returned reference stays
// valid. Data functions loop over it, so a new entry adds test rows by itself, but it also needs a
// branch in start().
const QList<Call> &calls()
{
    // The 7 and the 42 in the paths are the invoice and payment ids that start() passes. If one
    // side changes without the other, the server's answer is set on a path that the call does not
    // ask for.
    static const QList<Call> all{
        {QStringLiteral("plans"), "GET", QStringLiteral("/api/v1/billing/plans"), false},
        {QStringLiteral("gateways"), "GET", QStringLiteral("/api/v1/billing/gateways"), false},
        {QStringLiteral("packages"), "GET", QStringLiteral("/api/v1/billing/wallet/packages"), false},
        {QStringLiteral("checkout"), "POST", QStringLiteral("/api/v1/billing/checkout"), true},
        {QStringLiteral("topup"), "POST", QStringLiteral("/api/v1/billing/wallet/topup"), true},
        {QStringLiteral("invoice payment"), "POST", QStringLiteral("/api/v1/billing/invoices/7/pay"), true},
        {QStringLiteral("payment poll"), "GET", QStringLiteral("/api/v1/billing/payments/42"), true},
        {QStringLiteral("payments"), "GET", QStringLiteral("/api/v1/billing/payments"), true},
        {QStringLiteral("invoices"), "GET", QStringLiteral("/api/v1/billing/invoices"), true},
        {QStringLiteral("entitlements"), "GET", QStringLiteral("/api/v1/me/entitlements"), true},
        {QStringLiteral("usage"), "GET", QStringLiteral("/api/v1/billing/usage"), true},
        {QStringLiteral("models"), "GET", QStringLiteral("/api/v1/models"), true},
    };
    return all;
}

// An unknown name gives an empty Call and no failure here. The mistake comes to light when start()
// is given the same name.
Call callNamed(const QString &name)
{
    for (const Call &c : calls())
        if (c.name == name)
            return c;
    // A default Call has an empty method and path, and token false.
    return {};
}

// Sends the call and returns without waiting. The report comes by signal, and for a call refused
// up front it comes before this returns. An unknown name marks the test as failed but does not
// stop it, so run() still waits for a report that is not coming.
void start(ApiClient *api, const QString &name)
{
    // Requests that carry the token are expected to send exactly "Bearer tok".
    const QString token = QStringLiteral("tok");
    if (name == QLatin1String("plans"))
        api->fetchPlans();
    else if (name == QLatin1String("gateways"))
        api->fetchGateways();
    else if (name == QLatin1String("packages"))
        api->fetchWalletPackages(token);
    else if (name == QLatin1String("checkout"))
        api->createCheckout(token, QStringLiteral("pro"), QStringLiteral("zarinpal"));
    else if (name == QLatin1String("topup"))
        api->createWalletTopup(token, QStringLiteral("w100"), QStringLiteral("zarinpal"));
    else if (name == QLatin1String("invoice payment"))
        api->payInvoice(token, 7, QStringLiteral("zarinpal"));
    else if (name == QLatin1String("payment poll"))
        api->fetchPayment(token, 42);
    else if (name == QLatin1String("payments"))
        api->fetchPayments(token, 12);
    else if (name == QLatin1String("invoices"))
        api->fetchInvoices(token, 12);
    else if (name == QLatin1String("entitlements"))
        api->fetchEntitlements(token);
    else if (name == QLatin1String("usage"))
        api->fetchUsage(token);
    else if (name == QLatin1String("models"))
        api->fetchModels(token);
    else
        QTest::qFail("unknown call", __FILE__, __LINE__);
}
} // namespace

// Qt Test runs the private slots as tests, calling the matching _data slot first to build the
// rows. The helpers stay outside that section so that they are not taken for tests.
class TestBillingCalls final : public QObject {
    Q_OBJECT

private:
    // The client is built on a raw pointer to these settings, so they have to outlive it. Members
    // are destroyed in reverse order, which keeps that rule even if cleanup() did not run.
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<StubHttpServer> m_server;

    // Applies to calls started afterwards. A call already under way stays with the address it was
    // sent to, which the superseding test relies on to have two requests open at two servers.
    void pointAt(const QString &base)
    {
        m_settings->setCustomApiBaseUrlEnabled(true);
        m_settings->setApiBaseUrl(base);
    }

    // Every report of every call goes to `out` while `context` lives.
    void listen(Outcome *outcome, QObject *on)
    {
        // The lambdas below keep a reference to this Outcome, so it has to live longer than the
        // context object whose end cuts the connections.
        Outcome &out = *outcome;
        QObject &context = *on;
        ApiClient *api = m_api.get();
        connect(api, &ApiClient::plansFinished, &context, [&out](const PlansResult &r) { take(&out, r); });
        connect(api, &ApiClient::gatewaysFinished, &context, [&out](const GatewaysResult &r) { take(&out, r); });
        connect(api, &ApiClient::walletPackagesFinished, &context,
                [&out](const TopupPackagesResult &r) { take(&out, r); });
        // Checkout, wallet top-up and invoice payment share this signal and result type, so a
        // report alone does not say which of the three calls it answers.
        connect(api, &ApiClient::checkoutFinished, &context, [&out](const CheckoutResult &r) { take(&out, r); });
        connect(api, &ApiClient::paymentFinished, &context, [&out](const PaymentStatusResult &r) { take(&out, r); });
        connect(api, &ApiClient::paymentsFinished, &context, [&out](const PaymentListResult &r) { take(&out, r); });
        connect(api, &ApiClient::invoicesFinished, &context, [&out](const InvoiceListResult &r) { take(&out, r); });
        connect(api, &ApiClient::entitlementsFinished, &context, [&out](const EntitlementsInfo &r) { take(&out, r); });
        // Usage comes back in the same record type as the entitlements but through a signal of its
        // own, so both have to be connected.
        connect(api, &ApiClient::usageFinished, &context, [&out](const EntitlementsInfo &r) { take(&out, r); });
        connect(api, &ApiClient::modelsFinished, &context, [&out](const ModelsResult &r) { take(&out, r); });
    }

    // Starts the call, notes whether it reported inside the call, then waits for its one report.
    Outcome run(const QString &name, bool *inCall = nullptr)
    {
        // Declared before the context so that it is destroyed after it: the connections are gone
        // before the Outcome they write to.
        Outcome out;
        QObject context;
        listen(&out, &context);
        ApiClient *api = m_api.get();
        start(api, name);
        // This has to be read before the event loop turns. A refused address has already reported,
        // so reports is 1 here, while a call that went to the network still has 0.
        if (inCall)
            *inCall = out.reports == 1;
        // The callers check that exactly one report came.
        if (QTest::qWaitFor([&out] { return out.reports >= 1; }, 10000))
            QCoreApplication::processEvents();
        // With no report in ten seconds, the Outcome comes back with reports at 0 and ok false.
        // After a report, the extra processEvents gives a duplicate that is already queued the
        // chance to be counted.
        return out;
    }

    // Sets the answer, runs the call and casts the record to the type the test expects. If no
    // report came, or one of another type, the cast gives a default-built Result. The number of
    // reports is not checked here.
    template <typename Result>
    Result answerOf(const QString &name, const QByteArray &body, int status = 200)
    {
        // The answer is registered for the method and path in the table, so a call that asked for
        // another path would not get it.
        const Call call = callNamed(name);
        m_server->setResponse(call.method, call.path, json(status, body));
        const Outcome out = run(name);
        return qvariant_cast<Result>(out.record);
    }

private slots:
    void init()
    {
        // The stored settings are made fresh before they are opened, so preferences set by one row
        // do not reach the next.
        SettingsFixture::fresh();
        m_settings = SettingsFixture::open();
        m_api = std::make_unique<ApiClient>(m_settings.get());
        m_server = std::make_unique<StubHttpServer>();
        // The server has to be listening before its address is handed to the settings. A QVERIFY
        // that fails in init() keeps the test itself from running.
        QVERIFY(m_server->listen());
        pointAt(m_server->baseUrl());
    }

    void cleanup()
    {
        // The client goes first: it was built on the settings, and it may still have a request
        // open to the server.
        m_api.reset();
        m_server.reset();
        m_settings.reset();
    }

    void plansAnswer_data()
    {
        // The values in a row have to follow this column order and these types; Qt Test stops the
        // run on a mismatch.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("rows");
        QTest::addColumn<double>("price");
        QTest::addColumn<int>("included");
        QTest::addColumn<int>("sortOrder");
        QTest::addColumn<QStringList>("features");

        // Plan numbers may come as text. The spaces round 150000.5 are dropped, "500" reads 500,
        // and "2.9" loses its fraction and reads 2.
        QTest::newRow("numbers sent as strings")
            << QByteArray(R"([{"code":"pro","price_amount":" 150000.5 ","included_credits":"500","sort_order":"2.9"}])")
            << true << "" << 1 << 150000.5 << 500 << 2 << QStringList();
        // Text has to be a number from end to end: "12abc" gives 0 and not 12. The plan is still
        // accepted.
        QTest::newRow("letters where a number belongs")
            << QByteArray(R"([{"price_amount":"12abc","included_credits":"lots"}])") << true << "" << 1 << 0.0 << 0
            << 0 << QStringList();
        // Elements that are not strings keep their place as empty strings, so four elements in
        // give four out and the later ones do not move up.
        QTest::newRow("a features element that is a number")
            << QByteArray(R"([{"features":["fast",5,null,"private"]}])") << true << "" << 1 << 0.0 << 0 << 0
            << QStringList{QStringLiteral("fast"), QString(), QString(), QStringLiteral("private")};
        // Values too large for an int stop at its limits instead of wrapping: 1e300 gives the
        // maximum and -1e300 the minimum. The price is a double and keeps its negative value.
        QTest::newRow("huge credits held at the 32-bit bound")
            << QByteArray(R"([{"included_credits":1e300,"sort_order":-1e300,"price_amount":-5}])") << true << ""
            << 1 << -5.0 << std::numeric_limits<int>::max() << std::numeric_limits<int>::min() << QStringList();
        // QString's own number parsing accepts "inf" and "nan", so this row holds the client to
        // giving 0 for both.
        QTest::newRow("infinity spelt as a string") << QByteArray(R"([{"price_amount":"inf","included_credits":"nan"}])")
                                                    << true << "" << 1 << 0.0 << 0 << 0 << QStringList();
        // The 7 is not dropped but becomes a plan with default values, hence two rows. The first
        // row is the blank one, and that is what the other columns describe.
        QTest::newRow("an element that is not an object")
            << QByteArray(R"([7,{"code":"pro"}])") << true << "" << 2 << 0.0 << 0 << 0 << QStringList();
        QTest::newRow("empty array") << QByteArray("[]") << true << "" << 0 << 0.0 << 0 << 0 << QStringList();
        // An array wrapped in an object is not unwrapped, even under a likely key.
        QTest::newRow("object where an array belongs")
            << QByteArray(R"({"plans":[]})") << false << "Invalid plans response." << 0 << 0.0 << 0 << 0
            << QStringList();
        QTest::newRow("not JSON") << QByteArray("<html>maintenance</html>") << false << "Invalid plans response." << 0
                                  << 0.0 << 0 << 0 << QStringList();
    }

    void plansAnswer()
    {
        QFETCH(QByteArray, body);
        const auto r = answerOf<PlansResult>(QStringLiteral("plans"), body);
        QTEST(r.ok, "ok");
        QTEST(r.error, "error");
        // Holds for the unreadable bodies too: ok is false there, but the status is still the one
        // the server sent.
        QCOMPARE(r.httpStatus, 200);
        QTEST(int(r.plans.size()), "rows");
        // The empty and the failed answers have no first plan, and constFirst() must not be called
        // on an empty list.
        if (r.plans.isEmpty())
            return;
        const PlanInfo &first = r.plans.constFirst();
        QTEST(first.priceAmount, "price");
        QTEST(first.includedCredits, "included");
        QTEST(first.sortOrder, "sortOrder");
        QTEST(first.features, "features");
        // The code has no column of its own: it is "pro" where the first row sent it, and empty
        // otherwise.
        QVERIFY(first.code.isEmpty() || first.code == QLatin1String("pro"));
    }

    void gatewayDefaults_data()
    {
        QTest::addColumn<QByteArray>("row");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("available");
        QTest::addColumn<int>("sortOrder");
        // Absent fields mean a gateway that is enabled, available and sorted at 100, so the
        // defaults are not false and 0.
        QTest::newRow("row without enabled, available and sort_order") << QByteArray(R"({"id":"zp"})") << true << true
                                                                        << 100;
        // Stricter than the plans' sort_order, where "2.9" reads 2: here text is not converted,
        // and the default of 100 stands.
        QTest::newRow("sort_order as a string") << QByteArray(R"({"sort_order":"3"})") << true << true << 100;
        QTest::newRow("sort_order with a fraction") << QByteArray(R"({"sort_order":3.5})") << true << true << 100;
        // 4294967296 is 2^32. It is neither wrapped to 0 nor held at the int maximum, but gives
        // way to the default.
        QTest::newRow("sort_order beyond 32 bits") << QByteArray(R"({"sort_order":4294967296})") << true << true << 100;
        // Real booleans and a whole number in range are taken as sent, negative ones included.
        QTest::newRow("switched off") << QByteArray(R"({"enabled":false,"available":false,"sort_order":-2})") << false
                                      << false << -2;
        // Only a JSON false switches a gateway off. The text "false" and the number 0 are not
        // booleans, so both fields keep their default of true.
        QTest::newRow("booleans as strings") << QByteArray(R"({"enabled":"false","available":0})") << true << true
                                             << 100;
    }

    void gatewayDefaults()
    {
        // The row column holds one object, which is wrapped in brackets below to make the array
        // that the call expects.
        QFETCH(QByteArray, row);
        const auto r = answerOf<GatewaysResult>(QStringLiteral("gateways"), "[" + row + "]");
        QVERIFY(r.ok);
        QCOMPARE(r.gateways.size(), 1);
        QTEST(r.gateways.constFirst().enabled, "enabled");
        QTEST(r.gateways.constFirst().available, "available");
        QTEST(r.gateways.constFirst().sortOrder, "sortOrder");
    }

    void packageAmounts_data()
    {
        QTest::addColumn<QByteArray>("row");
        QTest::addColumn<qint64>("amount");
        QTest::addColumn<int>("credits");
        // Amounts are 64-bit: 99999999999 is far above the int maximum of 2147483647.
        QTest::newRow("amount beyond 32 bits") << QByteArray(R"({"amount":99999999999,"credits":100})")
                                               << Q_INT64_C(99999999999) << 100;
        // This is 2^53 + 1, which a double cannot hold. Read through a double it would come out as
        // 9007199254740992, so the amount has to be taken as an integer.
        QTest::newRow("amount beyond double precision") << QByteArray(R"({"amount":9007199254740993})")
                                                        << Q_INT64_C(9007199254740993) << 0;
        // The two fields follow different rules: the amount is read from text with its spaces
        // dropped, while credits sent as "100" read 0.
        QTest::newRow("amount as a string") << QByteArray(R"({"amount":" 99999999999 ","credits":"100"})")
                                            << Q_INT64_C(99999999999) << 0;
        // The amount is cut towards zero, so -12.9 gives -12 and not -13. Credits with a fraction
        // read 0 instead of being cut to 1.
        QTest::newRow("amount with a fraction") << QByteArray(R"({"amount":-12.9,"credits":1.5})") << Q_INT64_C(-12)
                                                << 0;
        // Past 64 bits the amount stops at the limit of its type, and the next row shows the same
        // for a negative one sent as text.
        QTest::newRow("amount past 64 bits") << QByteArray(R"({"amount":1e30})")
                                             << std::numeric_limits<qint64>::max() << 0;
        QTest::newRow("negative amount past 64 bits") << QByteArray(R"({"amount":"-1e30"})")
                                                      << std::numeric_limits<qint64>::min() << 0;
    }

    void packageAmounts()
    {
        QFETCH(QByteArray, row);
        const auto r = answerOf<TopupPackagesResult>(QStringLiteral("packages"), "[" + row + "]");
        QVERIFY(r.ok);
        QCOMPARE(r.packages.size(), 1);
        QTEST(r.packages.constFirst().amount, "amount");
        QTEST(r.packages.constFirst().credits, "credits");
    }

    void paymentStarts_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("paymentId");
        QTest::addColumn<QString>("planCode");
        QTest::addColumn<bool>("alreadyActive");
        QTest::addColumn<qint64>("amount");

        // One body with both codes, a text id and already_active goes through three calls, so the
        // rows differ only in how each call reads it.
        const QByteArray stringId = R"({"payment_id":"42","plan_code":"pro","topup_package_code":"w100","already_active":true,"amount":99999999999})";
        // Checkout converts a text id, takes the plan code and is the one call of the three that
        // picks up already_active.
        QTest::newRow("checkout: id as a string") << "checkout" << stringId << 42 << "pro" << true
                                                  << Q_INT64_C(99999999999);
        // Top-up puts the package code into planCode even though the body has a plan code as well.
        QTest::newRow("top-up: id as a string, package code, already_active ignored")
            << "topup" << stringId << 42 << "w100" << false << Q_INT64_C(99999999999);
        // Invoice payment takes a whole JSON number only, so the text "42" reads 0. The answer
        // still counts as a success.
        QTest::newRow("invoice payment: id as a string reads 0") << "invoice payment" << stringId << 0 << "pro"
                                                                 << false << Q_INT64_C(99999999999);
        QTest::newRow("checkout: fractional id truncated") << "checkout" << QByteArray(R"({"payment_id":42.9})") << 42
                                                           << "" << false << Q_INT64_C(0);
        // The same 42.9 that checkout cuts to 42 reads 0 here, because a fraction makes it no
        // whole number.
        QTest::newRow("invoice payment: fractional id reads 0")
            << "invoice payment" << QByteArray(R"({"payment_id":42.9})") << 0 << "" << false << Q_INT64_C(0);
        // An empty plan code counts as none, and the package code takes its place.
        QTest::newRow("invoice payment: package code when plan code is empty")
            << "invoice payment" << QByteArray(R"({"payment_id":5,"plan_code":"","topup_package_code":"w100"})") << 5
            << "w100" << false << Q_INT64_C(0);
        // 1e12 does not fit an int and stops at 2147483647, and the amount sent as "12.7" is cut
        // to 12.
        QTest::newRow("checkout: huge id held at the bound")
            << "checkout" << QByteArray(R"({"payment_id":1e12,"amount":"12.7"})") << std::numeric_limits<int>::max()
            << "" << false << Q_INT64_C(12);
    }

    void paymentStarts()
    {
        QFETCH(QString, call);
        QFETCH(QByteArray, body);
        const auto r = answerOf<CheckoutResult>(call, body);
        QVERIFY2(r.ok, qPrintable(r.error));
        QTEST(r.paymentId, "paymentId");
        QTEST(r.planCode, "planCode");
        QTEST(r.alreadyActive, "alreadyActive");
        QTEST(r.amount, "amount");
    }

    void checkoutFieldsAndRefusalCode()
    {
        auto r = answerOf<CheckoutResult>(
            QStringLiteral("checkout"),
            // Not a raw string: moc reads the "//" of the address in one as a comment.
            "{\"payment_id\":3,\"provider\":\"zarinpal\",\"status\":\"pending\",\"payment_url\":"
            "\"https://pay.example/s/3\",\"authority\":\"A00042\",\"gateway_mode\":\"mock\",\"currency\":\"IRR\"}");
        QCOMPARE(r.provider, QStringLiteral("zarinpal"));
        QCOMPARE(r.status, QStringLiteral("pending"));
        QCOMPARE(r.paymentUrl, QStringLiteral("https://pay.example/s/3"));
        QCOMPARE(r.authority, QStringLiteral("A00042"));
        QCOMPARE(r.gatewayMode, QStringLiteral("mock"));
        QCOMPARE(r.currency, QStringLiteral("IRR"));
        // A success has to leave the error code empty, since callers may branch on it.
        QVERIFY(r.errorCode.isEmpty());

        // A second answer for the same path replaces the first. When detail is an object, its
        // message becomes the error text and its code goes into errorCode.
        r = answerOf<CheckoutResult>(
            QStringLiteral("checkout"),
            R"({"detail":{"code":"phone_verification_required","message":"Verify your phone first."}})", 403);
        QVERIFY(!r.ok);
        QCOMPARE(r.httpStatus, 403);
        QCOMPARE(r.error, QStringLiteral("Verify your phone first."));
        QCOMPARE(r.errorCode, QStringLiteral("phone_verification_required"));
        // The refusal is parsed into a new record, so the payment id 3 from the earlier answer
        // does not show up in it.
        QCOMPARE(r.paymentId, 0);
    }

    void paymentRecords()
    {
        // Polling reads ids as strictly as invoice payment does: the text "42" gives 0, while the
        // amount keeps its full 64 bits.
        auto poll = answerOf<PaymentStatusResult>(
            QStringLiteral("payment poll"),
            R"({"payment_id":"42","kind":"plan","status":"paid","ref_id":"R-9","amount":99999999999,"topup_package_code":"w"})");
        QVERIFY(poll.ok);
        QCOMPARE(poll.httpStatus, 200);
        QCOMPARE(poll.paymentId, 0);
        QCOMPARE(poll.amount, Q_INT64_C(99999999999));
        QCOMPARE(poll.refId, QStringLiteral("R-9"));
        QCOMPARE(poll.topupPackageCode, QStringLiteral("w"));
        // A fraction is not cut to 42 either, but gives 0.
        poll = answerOf<PaymentStatusResult>(QStringLiteral("payment poll"), R"({"payment_id":42.9})");
        QCOMPARE(poll.paymentId, 0);
        // One payment is an object, so an empty array is an error here and not an empty result.
        poll = answerOf<PaymentStatusResult>(QStringLiteral("payment poll"), "[]");
        QVERIFY(!poll.ok);
        QCOMPARE(poll.error, QStringLiteral("Invalid payment response."));

        // "junk" stays in the list as a blank record, so two elements give two rows.
        const auto list = answerOf<PaymentListResult>(QStringLiteral("payments"),
                                                      R"([{"payment_id":7,"status":"pending"},"junk"])");
        QVERIFY(list.ok);
        QCOMPARE(list.payments.size(), 2);
        QCOMPARE(list.payments.at(0).paymentId, 7);
        for (const PaymentStatusResult &row : list.payments) {
            QVERIFY(row.ok);
            // The HTTP status belongs to the list as a whole. The rows are marked ok but keep 0,
            // unlike a polled payment of the same type, which carries 200.
            QCOMPARE(row.httpStatus, 0);
            QVERIFY(row.error.isEmpty());
        }

        // Within one invoice the id sent as text reads 0, the id sent as a number reads 9, and the
        // amount sent as text is converted.
        const auto invoices = answerOf<InvoiceListResult>(
            QStringLiteral("invoices"),
            R"([{"invoice_id":"3","payment_id":9,"number":"INV-1","status":"open","amount":"99999999999","paid_at":"2026-01-02"}])");
        QVERIFY(invoices.ok);
        QCOMPARE(invoices.invoices.size(), 1);
        QCOMPARE(invoices.invoices.at(0).invoiceId, 0);
        QCOMPARE(invoices.invoices.at(0).paymentId, 9);
        QCOMPARE(invoices.invoices.at(0).amount, Q_INT64_C(99999999999));
        QCOMPARE(invoices.invoices.at(0).paidAt, QStringLiteral("2026-01-02"));
        const auto wrong = answerOf<InvoiceListResult>(QStringLiteral("invoices"), "{}");
        QCOMPARE(wrong.error, QStringLiteral("Invalid invoices response."));
    }

    // A list asked again (the address changed, a refresh) while the first
    // answer is still out: the first answer, even when it comes first, is
    // never shown over the one asked for last.
    void laterGetSupersedesTheEarlier_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("body");
        // Only the GET calls get a row; starting a POST twice is not covered by this rule.
        for (const Call &c : calls()) {
            if (c.method != "GET")
                continue;
            // The last answer must be reported as ok, so its body needs the shape the call
            // expects: an array for these lists, an object for the payment poll, entitlements and
            // usage.
            const bool list = c.name == QLatin1String("plans") || c.name == QLatin1String("gateways")
                              || c.name == QLatin1String("packages") || c.name == QLatin1String("payments")
                              || c.name == QLatin1String("invoices") || c.name == QLatin1String("models");
            QTest::newRow(qPrintable(c.name)) << c.name << QByteArray(list ? "[]" : "{}");
        }
    }

    void laterGetSupersedesTheEarlier()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, body);
        const Call call = callNamed(name);
        StubHttpResponse held = json(200, QByteArray());
        // A streamed answer stays open until the test writes and ends it, which lets the test
        // choose the order in which the two requests finish.
        held.stream = true;
        m_server->setResponse(call.method, call.path, held);
        // The second request goes to a server of its own, so the test can hold and answer the two
        // separately although their paths are the same.
        StubHttpServer later;
        QVERIFY(later.listen());
        later.setResponse(call.method, call.path, held);
        // The client keeps its network manager as a child object. The manager's finished signal
        // shows that a reply has ended even when the client reports nothing for it.
        auto *network = m_api->findChild<QNetworkAccessManager *>();
        QVERIFY(network);
        QSignalSpy finished(network, &QNetworkAccessManager::finished);
        QSignalSpy firstOpened(m_server.get(), &StubHttpServer::streamOpened);
        QSignalSpy laterOpened(&later, &StubHttpServer::streamOpened);
        Outcome out;
        QObject context;
        listen(&out, &context);

        start(m_api.get(), name);
        // The address may change only once the first request has reached its server; otherwise the
        // test would not have two requests open at the same time.
        QTRY_COMPARE_WITH_TIMEOUT(firstOpened.size(), 1, 10000);
        pointAt(later.baseUrl());
        start(m_api.get(), name);
        QTRY_COMPARE_WITH_TIMEOUT(laterOpened.size(), 1, 10000);

        // The first server answers first, with an error: nothing is reported.
        QVERIFY(m_server->streamWrite(firstOpened.at(0).at(0).toInt(), "not json"));
        m_server->streamEnd(firstOpened.at(0).at(0).toInt());
        // Waits for the first reply to end before the count is checked. Without this, zero reports
        // could just mean that the test looked too early.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCoreApplication::processEvents();
        QCOMPARE(out.reports, 0);

        // Now the later request is answered, with a body valid for its call, and this one has to
        // be reported.
        QVERIFY(later.streamWrite(laterOpened.at(0).at(0).toInt(), body));
        later.streamEnd(laterOpened.at(0).at(0).toInt());
        QTRY_COMPARE_WITH_TIMEOUT(out.reports, 1, 10000);
        QVERIFY2(out.ok, qPrintable(out.error));
    }

    void requestsAsSent()
    {
        // The fallback answers any path, as only the requests matter here. For the list calls "{}"
        // is an invalid body, but their reports are not looked at.
        m_server->setFallback(json(200, "{}"));
        // An empty plan code is still sent, while a provider of nothing but spaces is left out of
        // the body.
        m_api->createCheckout(QStringLiteral("tok"), QString(), QStringLiteral("   "));
        // Values that are not blank go out as given, with their outer spaces.
        m_api->createWalletTopup(QStringLiteral("tok"), QStringLiteral(" w100 "), QStringLiteral(" zarinpal "));
        m_api->payInvoice(QStringLiteral("tok"), 11, QString());
        // The limits are held between 1 and 100: 0 and -3 both go out as 1, and 500 as 100.
        m_api->fetchPayments(QStringLiteral("tok"), 0);
        m_api->fetchInvoices(QStringLiteral("tok"), 500);
        m_api->fetchPayments(QStringLiteral("tok"), -3);
        m_api->fetchPlans();
        // Seven calls were started, and all must have arrived before the requests are read. They
        // may come in any order, hence the grouping by path below.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount(), 7, 10000);
        QHash<QString, QList<StubHttpRequest>> byPath;
        for (const StubHttpRequest &r : m_server->requests())
            byPath[r.path].append(r);

        // For a missing path, value(0) gives an empty request, so the comparisons fail with a
        // message instead of reading past the end of a list.
        const StubHttpRequest checkout = byPath.value(QStringLiteral("/api/v1/billing/checkout")).value(0);
        // Bodies are compared byte for byte, so key order and the lack of spaces count too.
        QCOMPARE(checkout.body, QByteArray(R"({"plan_code":""})"));
        QCOMPARE(checkout.header("Authorization"), QByteArray("Bearer tok"));
        QCOMPARE(checkout.header("Content-Type"), QByteArray("application/json"));
        const StubHttpRequest topup = byPath.value(QStringLiteral("/api/v1/billing/wallet/topup")).value(0);
        QCOMPARE(topup.body, QByteArray(R"({"package_code":" w100 ","provider":"zarinpal"})"));
        const StubHttpRequest invoice = byPath.value(QStringLiteral("/api/v1/billing/invoices/11/pay")).value(0);
        QCOMPARE(invoice.method, QByteArray("POST"));
        // With no provider there is nothing to send, but the body is still an empty JSON object
        // and not empty.
        QCOMPARE(invoice.body, QByteArray("{}"));

        QStringList limits;
        for (const StubHttpRequest &r : byPath.value(QStringLiteral("/api/v1/billing/payments")))
            limits.append(r.query);
        limits.sort();
        // The two entries come from the calls with 0 and with -3.
        QCOMPARE(limits, (QStringList{QStringLiteral("limit=1"), QStringLiteral("limit=1")}));
        QCOMPARE(byPath.value(QStringLiteral("/api/v1/billing/invoices")).value(0).query, QStringLiteral("limit=100"));

        // Bare requests: none of the prepared request's own headers.
        for (const StubHttpRequest &r : m_server->requests()) {
            // Qt adds a User-Agent of its own when none is set, so the check is on the prefix and
            // not on the header being absent.
            QVERIFY2(!r.header("User-Agent").startsWith("Vorlex/"), qPrintable(r.path));
            QVERIFY(!r.hasHeader("X-Vorlex-App-Version"));
            QVERIFY(!r.hasHeader("X-Vorlex-Locale"));
            QVERIFY(!r.hasHeader("X-Vorlex-OS"));
        }
        QVERIFY(!byPath.value(QStringLiteral("/api/v1/billing/plans")).value(0).hasHeader("Authorization"));
    }

    void packagesGoWithoutToken()
    {
        m_server->setResponse("GET", QStringLiteral("/api/v1/billing/wallet/packages"), json(200, "[]"));
        // start() does pass a token to this call, so the missing header shows that the client
        // leaves it out of the request.
        QVERIFY(run(QStringLiteral("packages")).ok);
        QVERIFY(!m_server->requests().constFirst().hasHeader("Authorization"));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<StubHttpResponse>("response");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("status");
        // A dropped connection brings no HTTP answer, so the status to expect is 0.
        StubHttpResponse dropped;
        dropped.dropConnection = true;
        // An error page in HTML holds no message to show, so the expected text is built from the
        // status number.
        StubHttpResponse html = json(502, "<html>Bad gateway</html>");
        html.contentType = "text/html";
        QTest::newRow("plans: backend down") << "plans" << dropped << kUnreachable << 0;
        QTest::newRow("invoices: backend down") << "invoices" << dropped << kUnreachable << 0;
        QTest::newRow("gateways: HTML 502") << "gateways" << html << "Request failed (HTTP 502)." << 502;
        // When detail is an array, as in a validation error, the text is taken from the msg of its
        // entry.
        QTest::newRow("payments: detail array") << "payments" << json(422, R"({"detail":[{"msg":"bad limit"}]})")
                                                << "bad limit" << 422;
        // An empty 429 gets wording of its own instead of the general "Request failed" text.
        QTest::newRow("topup: 429 without body") << "topup" << json(429, "") << "Too many attempts. Try again later."
                                                 << 429;
        // The rows from here on have a success status but a body that cannot be used. They are
        // failures with a text that names the call, and the status is passed on unchanged.
        QTest::newRow("packages: object where an array belongs") << "packages" << json(200, "{}")
                                                                 << "Invalid top-up packages response." << 200;
        QTest::newRow("checkout: array where an object belongs") << "checkout" << json(200, "[]")
                                                                 << "Invalid checkout response." << 200;
        QTest::newRow("topup: not JSON") << "topup" << json(200, "ok") << "Invalid wallet top-up response." << 200;
        QTest::newRow("invoice payment: not JSON") << "invoice payment" << json(201, "ok")
                                                   << "Invalid invoice payment response." << 201;
        QTest::newRow("payments: object") << "payments" << json(200, "{}") << "Invalid payments response." << 200;
        QTest::newRow("gateways: object") << "gateways" << json(200, "{}") << "Invalid payment gateways response."
                                          << 200;
    }

    void failures()
    {
        QFETCH(QString, call);
        QFETCH(StubHttpResponse, response);
        const Call c = callNamed(call);
        m_server->setResponse(c.method, c.path, response);
        const Outcome out = run(call);
        // Counted here because run() returns after one or more reports.
        QCOMPARE(out.reports, 1);
        QVERIFY(!out.ok);
        QTEST(out.error, "error");
        QTEST(out.status, "status");
    }

    // A stalled backend: every call ends as unreachable once the transfer
    // time-out (shortened here) runs out, instead of waiting for ever.
    void stallEndsAsTimedOut_data()
    {
        QTest::addColumn<QString>("call");
        for (const Call &c : calls())
            QTest::newRow(qPrintable(c.name)) << c.name;
    }

    void stallEndsAsTimedOut()
    {
        QFETCH(QString, call);
        StubHttpResponse stalled;
        stalled.neverAnswer = true;
        // Set as the fallback, so whichever path the row's call asks for is never answered.
        m_server->setFallback(stalled);
        // Has to be set before the call starts, and stays far below the ten seconds that run()
        // waits, so the client gives up first.
        m_api->setTransferTimeoutOverride(400);
        const Outcome out = run(call);
        QCOMPARE(out.reports, 1);
        QVERIFY(!out.ok);
        QCOMPARE(out.error, QStringLiteral("The server did not answer in time (timed out)."));
        // No answer came, so there is no HTTP status. The error text is what tells this from a
        // dropped connection, which also has 0.
        QCOMPARE(out.status, 0);
        // Sent once and not again; on a busy machine the short time-out may
        // end the call before the request is read.
        QVERIFY(m_server->requestCount() <= 1);
    }

    // Plain HTTP to a host that is not loopback: the calls that carry the
    // token report at once and send nothing, the public ones still go out.
    void remotePlainHttpBase_data()
    {
        QTest::addColumn<QString>("call");
        for (const Call &c : calls())
            QTest::newRow(qPrintable(c.name)) << c.name;
    }

    void remotePlainHttpBase()
    {
        QFETCH(QString, call);
        const Call c = callNamed(call);
        // The IPv4-mapped form reaches the stand-in server but is not one of
        // the loopback names the trusted-URL rule knows.
        pointAt(QStringLiteral("http://[::ffff:127.0.0.1]:%1").arg(m_server->port()));
        // Checks the premise: if the settings accepted this address, a token call would go out and
        // the refusal would not be tested.
        QVERIFY(!AppSettings::isTrustedApiUrl(m_settings->apiBaseUrl()));
        // Only the public calls, all of them lists, may reach the server.
        m_server->setFallback(json(200, "[]"));
        bool inCall = false;
        const Outcome out = run(call, &inCall);
        QCOMPARE(out.reports, 1);
        if (c.token) {
            // The refusal is reported before the call returns, so code that starts such a call
            // must have its connections in place first.
            QVERIFY(inCall);
            QVERIFY(!out.ok);
            QCOMPARE(out.error, kUntrusted);
            QCOMPARE(out.status, 0);
            QCOMPARE(m_server->requestCount(), 0);
        } else {
            // The public calls do go to the network, so their report cannot come before the event
            // loop runs.
            QVERIFY(!inCall);
            QVERIFY2(out.ok, qPrintable(out.error));
            QCOMPARE(m_server->requestCount(), 1);
            QVERIFY(!m_server->requests().constFirst().hasHeader("Authorization"));
        }
    }

    void hostOutsideRequiredDomains()
    {
        // The server's own address is loopback, which plain HTTP is allowed for, so the refusal
        // can come only from this list. The client already exists by now, so it has to look the
        // list up when the call is made.
        m_settings->setPreference(QStringLiteral("required_domains"), QStringList{QStringLiteral("api.example.com")});
        bool inCall = false;
        const Outcome out = run(QStringLiteral("payments"), &inCall);
        QVERIFY(inCall);
        QCOMPARE(out.error, QStringLiteral("API host is not in the required domains list."));
        QCOMPARE(m_server->requestCount(), 0);
    }

    void modelsAnswer_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("rows");
        QTest::newRow("empty array") << QByteArray("[]") << true << "" << 0;
        QTest::newRow("object") << QByteArray(R"({"models":[]})") << false << "Invalid models response." << 0;
        // The 42 becomes a blank model, so three elements give three rows. A numeric id reads as
        // empty, but the rest of that row is still used.
        QTest::newRow("rows, one not an object")
            << QByteArray(R"([{"id":"m1","display_name":"Model One","description":"fast"},42,{"id":7,"byok_provider":"openai"}])")
            << true << "" << 3;
    }

    void modelsAnswer()
    {
        QFETCH(QByteArray, body);
        const auto r = answerOf<ModelsResult>(QStringLiteral("models"), body);
        QTEST(r.ok, "ok");
        QTEST(r.error, "error");
        QTEST(int(r.models.size()), "rows");
        QCOMPARE(r.httpStatus, 200);
        // Only the row with three models has fields to compare; the other rows end here.
        if (r.models.size() != 3)
            return;
        QCOMPARE(r.models.at(0).id, QStringLiteral("m1"));
        QCOMPARE(r.models.at(0).displayName, QStringLiteral("Model One"));
        QCOMPARE(r.models.at(0).description, QStringLiteral("fast"));
        QVERIFY(r.models.at(0).byokProvider.isEmpty());
        QVERIFY(r.models.at(1).id.isEmpty());
        QVERIFY(r.models.at(2).id.isEmpty());
        QCOMPARE(r.models.at(2).byokProvider, QStringLiteral("openai"));
        QCOMPARE(m_server->requests().constFirst().header("Authorization"), QByteArray("Bearer tok"));
    }

    void health_data()
    {
        QTest::addColumn<StubHttpResponse>("response");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("pattern");
        StubHttpResponse stalled;
        stalled.neverAnswer = true;
        // Written [/]{2} because moc takes a double slash inside a raw string for a comment. A 204
        // with no body counts as healthy, and the message has to give the address, the time taken
        // and the status.
        QTest::newRow("204") << json(204, "") << true << 204 << R"(^Reached http:[/]{2}127\.0\.0\.1:\d+/health in \d+ ms \(HTTP 204\)$)";
        // The message has to carry the HTTP reason phrase; the detail text in the body is not
        // asked for.
        QTest::newRow("503") << json(503, R"({"detail":"maintenance"})") << false << 503
                             << R"(^Diagnostics failed: .*Service Unavailable.*$)";
        // Only the opening words are fixed here, since no answer means no status or reason to
        // quote.
        QTest::newRow("stall past the time-out") << stalled << false << 0 << R"(^Diagnostics failed: .+$)";
    }

    void health()
    {
        QFETCH(StubHttpResponse, response);
        QFETCH(QString, pattern);
        QTemporaryDir logs;
        // The file log is switched on and sent to a temporary folder before the ping, and the
        // folder is deleted when the test ends.
        m_settings->setPreference(QStringLiteral("rpc_file_logger_enabled"), true);
        m_settings->setPreference(QStringLiteral("rpc_file_logger_folder"), logs.path());
        // Short only where the server never answers: a busy machine may take
        // longer than that to answer, or to send the request at all.
        if (response.neverAnswer)
            m_api->setTransferTimeoutOverride(2000);
        m_server->setResponse("GET", QStringLiteral("/health"), response);
        QSignalSpy spy(m_api.get(), &ApiClient::diagnosticsFinished);
        m_api->pingDiagnostics();
        // An accepted address is pinged over the network, so nothing may be reported yet; the
        // refused address in the next test does report by this point.
        QCOMPARE(spy.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        const auto r = qvariant_cast<DiagnosticsResult>(spy.at(0).at(0));
        QTEST(r.ok, "ok");
        QTEST(r.httpStatus, "status");
        QVERIFY2(QRegularExpression(pattern).match(r.message).hasMatch(), qPrintable(r.message));
        QVERIFY(r.latencyMs >= 0);
        // The report may come from the time-out before the server has counted the request, so this
        // waits before reading it.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount(), 1, 10000);
        const StubHttpRequest sent = m_server->requests().constFirst();
        // The ping is sent with the app's own User-Agent, unlike the billing calls, but like the
        // public ones it carries no token.
        QVERIFY(sent.header("User-Agent").startsWith("Vorlex/"));
        QVERIFY(!sent.hasHeader("Authorization"));
        // The exchange is in the day's RPC log.
        const QStringList files = QDir(logs.path()).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        QFile log(QDir(logs.path()).filePath(files.constFirst()));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray line = log.readAll();
        QVERIFY2(line.contains(" GET ") && line.contains("/health"), line.constData());
        // The log has to hold the status too; in the stalled row that is a 0.
        QVERIFY(line.contains(" " + QByteArray::number(r.httpStatus)));
    }

    void healthRefused()
    {
        // A private network address is not loopback, so plain HTTP to it is refused. Nothing has
        // to listen there, because no connection is tried.
        pointAt(QStringLiteral("http://192.168.1.10:%1").arg(m_server->port()));
        QSignalSpy spy(m_api.get(), &ApiClient::diagnosticsFinished);
        m_api->pingDiagnostics();
        // Already 1 with no event loop run in between: the refusal is reported inside the call.
        QCOMPARE(spy.size(), 1);
        const auto r = qvariant_cast<DiagnosticsResult>(spy.at(0).at(0));
        QVERIFY(!r.ok);
        QCOMPARE(r.httpStatus, 0);
        // Nothing was sent, so there is no time to report and the latency stays 0.
        QCOMPARE(r.latencyMs, 0);
        QCOMPARE(r.message, kUntrusted);
        QCOMPARE(m_server->requestCount(), 0);
    }

    void tokenNeverFollowsRedirectElsewhere()
    {
        StubHttpServer elsewhere;
        QVERIFY(elsewhere.listen());
        // The other server would give a valid checkout answer, so following the redirect would
        // show as a success as well as a request.
        elsewhere.setFallback(json(200, R"({"payment_id":1})"));
        // A 307 keeps the method and body, so a client that followed it would send the whole POST
        // again to the new address.
        StubHttpResponse moved = json(307, "");
        moved.headers = {{"Location", (elsewhere.baseUrl() + "/steal").toUtf8()}};
        m_server->setResponse("POST", QStringLiteral("/api/v1/billing/checkout"), moved);
        const Outcome out = run(QStringLiteral("checkout"));
        QVERIFY(!out.ok);
        // The other server differs only in its port, and that already counts as elsewhere: no
        // request may arrive there.
        QCOMPARE(elsewhere.requestCount(), 0);
    }
};

// The Q_OBJECT class is defined in a source file, so moc's output has to be included after it, or
// the class would not link.
VORLEX_TEST_MAIN(TestBillingCalls)
#include "tst_billingcalls.moc"
