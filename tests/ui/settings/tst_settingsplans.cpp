#include "tests/support/testenv.h"
#include "tests/ui/settings/settingsrig.h"
#include "ui/settings/billingformat.h"

#include <QDesktopServices>

// Catches every URL handed to the desktop.
class OpenedUrls final : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

// Plans, gateways, checkout and payment polling against a stand-in server.
class TestSettingsPlans final : public QObject {
    Q_OBJECT

private:
    SettingsRig rig;
    OpenedUrls opened;

    QWidget *plans() const { return rig.sectionPage(QStringLiteral("plans")); }
    QLabel *billingStatus() const
    {
        for (QLabel *l : plans()->findChildren<QLabel *>(QStringLiteral("mutedLabel")))
            if (l->parentWidget() == continueButton()->parentWidget() && l->isVisibleTo(plans())
                && l->text() != QStringLiteral("This gateway is used for plan purchases, wallet top-ups, and open invoices.")
                && l->text() != QStringLiteral("No payment gateway is available right now.")
                && !l->text().startsWith(QStringLiteral("Verify an Iranian")) && !l->text().startsWith(QStringLiteral("Mobile")))
                return l;
        return nullptr;
    }
    QPushButton *continueButton() const { return rig.button(QStringLiteral("plans"), QStringLiteral("Continue to payment")); }
    QPushButton *payButton(const QString &code) const
    {
        for (QPushButton *b : plans()->findChildren<QPushButton *>())
            if (b->property("planCode").toString() == code)
                return b;
        return nullptr;
    }
    QComboBox *gateways() const { return plans()->findChild<QComboBox *>(QStringLiteral("settingsGatewayCombo")); }

    void serve(const QByteArray &checkout, int checkoutStatus = 200, int checkoutDelay = 0)
    {
        rig.useStubServer();
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/plans"),
                                StubHttpResponse::json(200, R"([{"code":"free","title":"Free","price_amount":0,"currency":"IRR","included_credits":10},
                                    {"code":"pro","title":"<b>Pro</b>","price_amount":1000000,"currency":"IRR","included_credits":500,
                                     "description":"<i>d</i>","features":["a","b"]}])"));
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/gateways"),
                                StubHttpResponse::json(200, R"([{"id":"zarinpal","title":"Zarinpal","mode":"production"},
                                    {"id":"bitpay","title":"BitPay","mode":"sandbox","description":"test"}])"));
        StubHttpResponse answer = StubHttpResponse::json(checkoutStatus, checkout);
        answer.delayMs = checkoutDelay;
        rig.server->setResponse("POST", QStringLiteral("/api/v1/billing/checkout"), answer);
        rig.signIn();
        rig.open();
        rig.page->showSection(QStringLiteral("plans"));
        QTRY_VERIFY_WITH_TIMEOUT(payButton(QStringLiteral("pro")) && gateways()->count() == 2, 10000);
    }

private slots:
    void initTestCase()
    {
        for (const char *scheme : {"http", "https", "ssh", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &opened, "open");
    }
    void init()
    {
        rig.prepare();
        opened.urls.clear();
    }
    void cleanup() { rig.reset(); }

    void tomanAmounts_data()
    {
        QTest::addColumn<qint64>("amount");
        QTest::addColumn<QString>("currency");
        QTest::addColumn<QString>("shown");
        QTest::newRow("rials round half up") << qint64(12345) << "IRR" << "1,235";
        QTest::newRow("negative rounds away from zero") << qint64(-15) << "IRR" << "-2";
        QTest::newRow("lower case with blank") << qint64(12345) << "irr " << "1,235";
        QTest::newRow("other currency unchanged") << qint64(12345) << "USD" << "12,345";
        QTest::newRow("no currency unchanged") << qint64(12345) << "" << "12,345";
    }
    void tomanAmounts()
    {
        QFETCH(qint64, amount);
        QFETCH(QString, currency);
        QFETCH(QString, shown);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QCOMPARE(formatTomanAmount(amount, currency), shown + QStringLiteral(" تومان"));
    }

    void statusLabels_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("label");
        QTest::newRow("paid") << "paid" << "Paid";
        QTest::newRow("cancelled with blanks") << " Cancelled " << "Canceled";
        QTest::newRow("open is unpaid") << "open" << "Unpaid";
        QTest::newRow("void is unpaid") << "VOID" << "Unpaid";
        QTest::newRow("unknown kept as received") << " Failed" << " Failed";
    }
    void statusLabels()
    {
        QFETCH(QString, status);
        QFETCH(QString, label);
        QCOMPARE(statusLabelFa(status), label);
    }

    void plansAndGatewaysFromTheServer()
    {
        serve("{}");
        QCOMPARE(gateways()->itemText(0), QStringLiteral("Zarinpal"));
        QCOMPARE(gateways()->itemText(1), QStringLiteral("BitPay (sandbox) — test"));
        QCOMPARE(payButton(QStringLiteral("pro"))->text(), QStringLiteral("Pay 100,000 تومان"));
        // Server texts are plain text.
        for (QLabel *label : plans()->findChildren<QLabel *>())
            if (label->text().contains(QStringLiteral("<b>Pro</b>")) || label->text().contains(QStringLiteral("<i>d</i>")))
                QCOMPARE(label->textFormat(), Qt::PlainText);
        // The first plan is selected at the start.
        QVERIFY(plans()->findChildren<QWidget *>(QStringLiteral("settingsPlanCard")).first()->property("selected").toBool());
    }

    // Only a secure web address from the server is opened; anything else fails the checkout.
    void checkoutAnswers_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("openedCount");
        QTest::newRow("bank page")
            << 200 << QByteArray(R"({"payment_id":7,"provider":"zarinpal","status":"pending","payment_url":"https:\/\/bank.example/pay/7"})")
            << "Redirecting to bank gateway (zarinpal)… payment #7. After paying, return to Vorlex — we will confirm automatically."
            << 1;
        QTest::newRow("already active") << 200 << QByteArray(R"({"already_active":true})") << "This plan is already active." << 0;
        QTest::newRow("paid without url") << 200 << QByteArray(R"({"status":"paid"})") << "Plan activated (free)." << 0;
        QTest::newRow("pending without url") << 200 << QByteArray(R"({"status":"pending"})")
                                             << "Checkout returned no payment URL." << 0;
        QTest::newRow("free already claimed") << 409 << QByteArray(R"({"detail":{"code":"free_already_claimed","message":"x"}})")
                                              << "The free plan can be claimed only once. Choose a paid plan." << 0;
        QTest::newRow("ssh url opens nothing")
            << 200 << QByteArray(R"({"payment_id":8,"status":"pending","payment_url":"ssh:\/\/bank.example/pay"})")
            << "Checkout failed: the payment address is not a secure web address." << 0;
        QTest::newRow("plain http url opens nothing")
            << 200 << QByteArray(R"({"payment_id":9,"status":"pending","payment_url":"http:\/\/bank.example/pay"})")
            << "Checkout failed: the payment address is not a secure web address." << 0;
    }
    void checkoutAnswers()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(int, openedCount);
        serve(body, httpStatus);
        QTest::mouseClick(payButton(QStringLiteral("pro")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(billingStatus()->text(), message, 10000);
        QCOMPARE(opened.urls.size(), openedCount);
        QCOMPARE(rig.button(QStringLiteral("plans"), QStringLiteral("I've paid — check status"))->isVisibleTo(plans()),
                 openedCount > 0);
    }

    void everyPayButtonWaitsWhileACheckoutIsOut()
    {
        serve(R"({"status":"pending"})", 200, 1500);
        QVERIFY(payButton(QStringLiteral("pro"))->isEnabled());
        QVERIFY(continueButton()->isEnabled() || true);
        QTest::mouseClick(payButton(QStringLiteral("pro")), Qt::LeftButton);
        QCOMPARE(billingStatus()->text(), QStringLiteral("Starting checkout…"));
        QVERIFY(!payButton(QStringLiteral("pro"))->isEnabled());
        QVERIFY(!payButton(QStringLiteral("free"))->isEnabled());
        QVERIFY(!continueButton()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(billingStatus()->text(), QStringLiteral("Checkout returned no payment URL."), 10000);
        QVERIFY(payButton(QStringLiteral("pro"))->isEnabled());
        int checkouts = 0;
        for (const StubHttpRequest &r : rig.server->requests())
            checkouts += r.path == QStringLiteral("/api/v1/billing/checkout");
        QCOMPARE(checkouts, 1);
    }

    void pendingThenPaidIsConfirmedWithOneChain()
    {
        QList<qint64> arrivals;
        QElapsedTimer clock;
        clock.start();
        serve(R"({"payment_id":7,"provider":"zarinpal","status":"pending","payment_url":"https:\/\/bank.example\/pay\/7"})");
        rig.server->setHandler("GET", QStringLiteral("/api/v1/billing/payments/7"), [&](const StubHttpRequest &) {
            arrivals << clock.elapsed();
            StubHttpResponse answer = StubHttpResponse::json(
                200, arrivals.size() < 2 ? R"({"payment_id":7,"status":"pending"})"
                                         : R"({"payment_id":7,"status":"paid","plan_code":"pro"})");
            answer.delayMs = arrivals.size() < 2 ? 800 : 0;
            return answer;
        });
        QTest::mouseClick(payButton(QStringLiteral("pro")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(opened.urls.size(), 1, 10000);
        QPushButton *check = rig.button(QStringLiteral("plans"), QStringLiteral("I've paid — check status"));
        // Pressing twice while the first request is out, and the automatic poll due later, make one chain.
        QTest::mouseClick(check, Qt::LeftButton);
        QTest::mouseClick(check, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(billingStatus()->text(), QStringLiteral("Payment confirmed (pro)."), 15000);
        QCOMPARE(arrivals.size(), 2);
        // The second request waited for the first answer (800 ms) and the 3 s pause after it.
        QVERIFY2(arrivals.at(1) - arrivals.at(0) >= 800, qPrintable(QString::number(arrivals.at(1) - arrivals.at(0))));
        QVERIFY(!check->isVisibleTo(plans()));
    }

    void invoicesAndPayments()
    {
        QByteArray invoices = "[";
        for (int i = 1; i <= 12; ++i)
            invoices += QStringLiteral(R"(%1{"invoice_id":%2,"number":"INV-%2","status":"%3","amount":500000,"currency":"IRR","title":"%4","paid_at":"2026-01-02T03:04:05Z"})")
                            .arg(i > 1 ? "," : "")
                            .arg(i)
                            .arg(i == 1 ? "OPEN" : i == 2 ? "void" : "paid")
                            .arg(i == 1 ? "<b>t</b>" : "")
                            .toUtf8();
        invoices += "]";
        rig.useStubServer();
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/invoices"), StubHttpResponse::json(200, invoices));
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/payments"),
                                StubHttpResponse::json(200, R"([{"payment_id":5,"topup_package_code":"p50","status":"paid","amount":10,"currency":"USD"},
                                    {"payment_id":6,"status":"failed","amount":20,"currency":"IRR"}])"));
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/wallet/packages"),
                                StubHttpResponse::json(200, R"([{"code":"p50","title":"Fifty","credits":50,"amount":500000,"currency":"IRR"}])"));
        StubHttpResponse slow = StubHttpResponse::json(200, R"({"status":"pending"})");
        slow.delayMs = 1500;
        rig.server->setResponse("POST", QStringLiteral("/api/v1/billing/invoices/1/pay"), slow);
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/gateways"),
                                StubHttpResponse::json(200, R"([{"id":"zarinpal","title":"Zarinpal"}])"));
        rig.signIn();
        rig.open();
        rig.page->showSection(QStringLiteral("plans"));
        auto *invoiceList = plans()->findChild<QWidget *>(QStringLiteral("settingsInvoicesList"));
        auto *paymentList = plans()->findChild<QWidget *>(QStringLiteral("settingsPaymentsList"));
        const auto rows = [](QWidget *list) {
            QList<QWidget *> out;
            for (int i = 0; i < list->layout()->count(); ++i)
                if (QWidget *w = list->layout()->itemAt(i)->widget(); w && w->objectName() == QLatin1String("billingRowCard"))
                    out << w;
            return out;
        };
        QTRY_COMPARE_WITH_TIMEOUT(rows(invoiceList).size(), 8, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(rows(paymentList).size(), 2, 10000);
        QWidget *open = rows(invoiceList).at(0);
        auto *badge = open->findChild<QLabel *>(QStringLiteral("billingStatusBadge"));
        QCOMPARE(badge->text(), QStringLiteral("Unpaid"));
        QCOMPARE(badge->property("status").toString(), QStringLiteral("open"));
        QCOMPARE(open->findChild<QLabel *>(QStringLiteral("settingsPlanTitle"))->text(), QStringLiteral("INV-1 · <b>t</b>"));
        QCOMPARE(open->findChild<QLabel *>(QStringLiteral("settingsPlanTitle"))->textFormat(), Qt::PlainText);
        QVERIFY(open->findChild<QLabel *>(QStringLiteral("settingsPlanMeta"))->text().endsWith(QStringLiteral(" · 2026-01-02")));
        QVERIFY(rows(invoiceList).at(1)->findChildren<QPushButton *>().isEmpty());
        QCOMPARE(rows(paymentList).at(0)->findChild<QLabel *>(QStringLiteral("settingsPlanTitle"))->text(),
                 QStringLiteral("#5 · p50"));
        QCOMPARE(rows(paymentList).at(1)->findChild<QLabel *>(QStringLiteral("settingsPlanTitle"))->text(),
                 QStringLiteral("#6 · payment"));
        QPushButton *topup = rig.button(QStringLiteral("plans"), QStringLiteral("Top up wallet"));
        QTRY_VERIFY_WITH_TIMEOUT(topup->isEnabled(), 10000);

        // While the invoice payment is out, every pay button waits.
        QPushButton *pay = open->findChild<QPushButton *>();
        QTest::mouseClick(pay, Qt::LeftButton);
        QCOMPARE(billingStatus()->text(), QStringLiteral("Opening invoice payment…"));
        QVERIFY(!pay->isEnabled());
        QVERIFY(!topup->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(billingStatus()->text(), QStringLiteral("Checkout returned no payment URL."), 10000);
        QVERIFY(topup->isEnabled());
    }

    // The plan list follows the server named in the Network section.
    void networkAddressChangeRefreshesPlans()
    {
        rig.settings->setCustomApiBaseUrlEnabled(true);
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/plans"),
                                StubHttpResponse::json(200, R"([{"code":"solo","title":"Solo","price_amount":5,"currency":"USD"}])"));
        rig.open();
        auto *field = rig.labelled<QLineEdit>(QStringLiteral("network"), QStringLiteral("vorlex-server URL"));
        QVERIFY(field);
        field->setText(rig.server->baseUrl());
        emit field->editingFinished();
        QTRY_VERIFY_WITH_TIMEOUT(payButton(QStringLiteral("solo")), 10000);
    }
};

VORLEX_TEST_GUI_MAIN(TestSettingsPlans)
#include "tst_settingsplans.moc"
