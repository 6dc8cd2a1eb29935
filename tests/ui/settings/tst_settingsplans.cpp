/*
 * Runs the plans section of the settings page in a real widget tree against a stub HTTP server,
 * and checks the texts, button states, opened addresses and requests that result. A test first
 * registers the server's answers, then calls serve(), which signs in, opens the page and waits for
 * plans and gateways, and only then clicks. Results arrive through the event loop, so waiting
 * macros poll for them, while plain compares right after a click check what the click handler did
 * at once. Web addresses end in a recorder instead of a browser, and a timer-driven helper fills
 * in the modal phone dialog. One rig and one recorder are shared by the tests, and init() and
 * cleanup() prepare and reset them around each one.
 */
#include "tests/settings/slowsecret.h"
#include "tests/support/testenv.h"
#include "tests/ui/settings/settingsrig.h"
#include "ui/account/phoneverifydialog.h"
#include "ui/settings/billingformat.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>

// Catches every URL handed to the desktop.
class OpenedUrls final : public QObject {
    Q_OBJECT
public:
    // Addresses in the order they were opened. The desktop handlers stay registered for the whole
    // run, so init() has to empty this list before each test.
    QList<QUrl> urls;
public slots:
    // Called by QDesktopServices through its name, given as the string "open" in initTestCase().
    // It therefore has to stay a slot with a single QUrl argument, and a rename must be made in
    // both places.
    void open(const QUrl &url) { urls << url; }
};

// Answers every mobile verification dialog that shows: the number, then the code from the SMS.
class OtpAnswerer final : public QObject {
    Q_OBJECT
public:
    // Counts dialogs, not timer ticks: it goes up only when the active dialog is another one than
    // at the last tick. A dialog that stays open for fifty ticks adds 1.
    int dialogsSeen = 0;

    // Works from a timer because a modal dialog may run its own event loop, in which case the
    // click that opened it does not return before the dialog closes. Timers still fire inside such
    // a loop. Create the object before the click that brings up the dialog.
    OtpAnswerer()
    {
        connect(&m_timer, &QTimer::timeout, this, &OtpAnswerer::step);
        m_timer.start(20);
    }

private:
    // Does at most one thing per tick: enter the number, or enter the code once its field shows.
    // The fields' own text is the memory of what was done, so a tick that comes while an answer
    // from the server is awaited finds the field filled and does nothing.
    void step()
    {
        // The cast turns a modal widget of another class into null, so such a widget is left alone
        // and treated like no dialog at all.
        auto *dialog = qobject_cast<PhoneVerifyDialog *>(QApplication::activeModalWidget());
        if (!dialog) {
            // Forgetting the closed dialog makes the next one count as new, even if it is the same
            // object shown again.
            m_current = nullptr;
            return;
        }
        if (dialog != m_current) {
            m_current = dialog;
            ++dialogsSeen;
        }
        auto *phone = dialog->findChild<QLineEdit *>(QStringLiteral("phoneOtpPhone"));
        auto *code = dialog->findChild<QLineEdit *>(QStringLiteral("phoneOtpCode"));
        // A number already present is never overwritten or submitted: with a filled phone field
        // and a hidden code field neither branch runs. The tests here rely on the dialog starting
        // with an empty number.
        if (!code->isVisible() && phone->text().isEmpty()) {
            phone->setText(QStringLiteral("09121234567"));
            QTest::keyClick(phone, Qt::Key_Return);
        } else if (code->isVisible() && code->text().isEmpty()) {
            code->setText(QStringLiteral("123456"));
            QTest::keyClick(code, Qt::Key_Return);
        }
    }

    QTimer m_timer;
    // QPointer becomes null when the dialog is destroyed, so a later dialog that happens to get
    // the same memory address is still counted.
    QPointer<PhoneVerifyDialog> m_current;
};

// Plans, gateways, checkout and payment polling against a stand-in server.
class TestSettingsPlans final : public QObject {
    Q_OBJECT

private:
    // Shared by all tests of the class. Its members must not be kept in variables beyond one test,
    // since cleanup() resets it.
    SettingsRig rig;
    // Target of the URL handlers set in initTestCase(), so it has to live as long as links may be
    // opened.
    OpenedUrls opened;

    // The lookups below start from here on each call, so they see the widgets as they are now,
    // also after the page has replaced its cards or rows.
    QWidget *plans() const { return rig.sectionPage(QStringLiteral("plans")); }
    QComboBox *gateways() const { return plans()->findChild<QComboBox *>(QStringLiteral("settingsGatewayCombo")); }
    // The status line shares its object name with other muted labels, so it is found by
    // elimination: same card as the continue button, visible, and neither a gateway hint nor a
    // phone line. A new muted line in that card must be added to the exclusions, or it may be
    // returned instead. The result is null when no status shows, so callers read it only after an
    // action that puts one up.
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
    // The checkout card's one primary button, whatever it reads.
    QPushButton *continueButton() const
    {
        // The object name is also usable for buttons elsewhere, so the search is limited to direct
        // children of the widget that holds the gateway box. Moving either of the two into a
        // nested container breaks this lookup and billingStatus() with it.
        return gateways()->parentWidget()->findChild<QPushButton *>(QStringLiteral("primaryButton"), Qt::FindDirectChildrenOnly);
    }
    // Identifies the button by its planCode property, because its text changes between a price and
    // "Current plan". The comparison respects case. Null means that the plan is not on the page
    // yet, which serve() uses as its sign to go on waiting.
    QPushButton *payButton(const QString &code) const
    {
        for (QPushButton *b : plans()->findChildren<QPushButton *>())
            if (b->property("planCode").toString() == code)
                return b;
        return nullptr;
    }
    // Takes the first combo box that is not the gateway box. This holds while the section has just
    // these two; with a third one it would need a name to search for.
    QComboBox *packages() const
    {
        for (QComboBox *box : plans()->findChildren<QComboBox *>())
            if (box != gateways())
                return box;
        return nullptr;
    }
    QPushButton *topupButton() const { return rig.button(QStringLiteral("plans"), QStringLiteral("Top up wallet")); }
    QPushButton *checkButton() const { return rig.button(QStringLiteral("plans"), QStringLiteral("I've paid — check status")); }
    // Takes the second label of this name in the order of the widget tree. A label with the same
    // name added ahead of it shifts the index, and at() requires that two exist.
    QLabel *walletLabel() const { return plans()->findChildren<QLabel *>(QStringLiteral("settingsPlanMeta")).at(1); }
    // Searched in the whole page and not in the plans section, since the timer need not be a child
    // of the section's widget.
    QTimer *pollTimer() const { return rig.page->findChild<QTimer *>(QStringLiteral("settingsPaymentPollTimer")); }
    // Skips cards that were hidden explicitly. isHidden() is used instead of isVisible() because a
    // card whose parent is not on screen is not visible either, yet still belongs to the list.
    QWidget *planCard(const QString &code) const
    {
        for (QWidget *card : plans()->findChildren<QWidget *>(QStringLiteral("settingsPlanCard")))
            if (card->property("planCode").toString() == code && !card->isHidden())
                return card;
        return nullptr;
    }

    // Counts by exact path over all recorded requests, whatever their method.
    // "/api/v1/billing/payments" does not include "/api/v1/billing/payments/7", so the history
    // list and the polling of one payment are counted apart.
    int requestsTo(const QString &path) const
    {
        int count = 0;
        for (const StubHttpRequest &r : rig.server->requests())
            count += r.path == path;
        return count;
    }
    // Request bodies in order of arrival, so constLast() is the newest. A body that is not a JSON
    // object comes out as an empty object instead of being left out, which keeps the count equal
    // to requestsTo().
    QList<QJsonObject> bodiesTo(const QString &path) const
    {
        QList<QJsonObject> out;
        for (const StubHttpRequest &r : rig.server->requests())
            if (r.path == path)
                out << QJsonDocument::fromJson(r.body).object();
        return out;
    }
    // Position in the server's record, to compare which of two requests came first. It is -1 when
    // the path was not asked for.
    int indexOfFirst(const QString &path) const
    {
        const QList<StubHttpRequest> all = rig.server->requests();
        for (int i = 0; i < all.size(); ++i)
            if (all.at(i).path == path)
                return i;
        return -1;
    }

    // May be called again in the middle of a test: the next refresh then gets the new list. For
    // the first load it has to come before serve(), which opens the page.
    void servePackages(const QByteArray &list)
    {
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/wallet/packages"), StubHttpResponse::json(200, list));
    }

    // Brings the page to the state most tests start from. The checkout answer is a standing one,
    // given to each checkout unless a test has queued others, which are used up first. Responses
    // for other paths that were set before the call stay in force. Packages, invoices and the
    // account may still be on their way when it returns, so tests that need them wait on their
    // own.
    void serve(const QByteArray &checkout, int checkoutStatus = 200, int checkoutDelay = 0)
    {
        rig.useStubServer();
        // The markup in title and description is there to show up if a label renders server text
        // as rich text. The price of 1,000,000 IRR is shown as 100,000 tomans, ten rials being one
        // toman.
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/plans"),
                                StubHttpResponse::json(200, R"([{"code":"free","title":"Free","price_amount":0,"currency":"IRR","included_credits":10},
                                    {"code":"pro","title":"<b>Pro</b>","price_amount":1000000,"currency":"IRR","included_credits":500,
                                     "description":"<i>d</i>","features":["a","b"]}])"));
        // Two entries differ on purpose: the first is in production mode without a description,
        // the second has both a sandbox mode and a description, which the list has to append.
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/gateways"),
                                StubHttpResponse::json(200, R"([{"id":"zarinpal","title":"Zarinpal","mode":"production"},
                                    {"id":"bitpay","title":"BitPay","mode":"sandbox","description":"test"}])"));
        StubHttpResponse answer = StubHttpResponse::json(checkoutStatus, checkout);
        answer.delayMs = checkoutDelay;
        rig.server->setResponse("POST", QStringLiteral("/api/v1/billing/checkout"), answer);
        // Signing in and opening come after the answers are in place, because the page starts its
        // requests from here on.
        rig.signIn();
        rig.open();
        rig.page->showSection(QStringLiteral("plans"));
        // Both conditions are needed, as plans and gateways are separate requests that can finish
        // in either order.
        QTRY_VERIFY_WITH_TIMEOUT(payButton(QStringLiteral("pro")) && gateways()->count() == 2, 10000);
    }

private slots:
    void initTestCase()
    {
        // Schemes that must not be opened are registered too. An ssh address passed on by mistake
        // then lands in the recorder and breaks the expected count, instead of starting a program
        // on the machine.
        for (const char *scheme : {"http", "https", "ssh", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &opened, "open");
    }
    void init()
    {
        rig.prepare();
        opened.urls.clear();
    }
    void cleanup() { rig.reset(); }

    // IRR amounts are divided by ten and rounded half away from zero: 12345 gives 1234.5 and so
    // 1,235, and -15 gives -1.5 and so -2. The currency is matched without regard to case or
    // surrounding blanks, so "irr " is divided as well. Other or missing currencies keep their
    // number.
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
        // Fixes Latin digits and comma grouping before formatting, so the result does not depend
        // on the machine's locale.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // The toman suffix is expected in each row, also for USD; "unchanged" in the row names
        // speaks of the number only.
        QCOMPARE(formatTomanAmount(amount, currency), shown + QStringLiteral(" تومان"));
    }

    // Known states are matched after trimming and ignoring case, so " Cancelled " and "VOID" are
    // recognised. An unknown one comes back untouched: " Failed" keeps its leading blank and its
    // capital.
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

    // No checkout is started here, so the empty object given to serve() is never used.
    void plansAndGatewaysFromTheServer()
    {
        serve("{}");
        QCOMPARE(gateways()->itemText(0), QStringLiteral("Zarinpal"));
        // Sandbox mode is named in brackets and the description follows a dash. The first entry's
        // production mode adds nothing to its title.
        QCOMPARE(gateways()->itemText(1), QStringLiteral("BitPay (sandbox) — test"));
        // Also proves the conversion on the button: 1,000,000 / 10 = 100,000.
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
        // Each row gives one server answer to the same click. openedCount also decides whether the
        // check-status button must show, so it has to be 1 exactly where a payment is left to
        // watch.
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("openedCount");
        QTest::newRow("bank page")
            << 200 << QByteArray(R"({"payment_id":7,"provider":"zarinpal","status":"pending","payment_url":"https:\/\/bank.example/pay/7"})")
            << "Redirecting to bank gateway (zarinpal)… payment #7. After paying, return to Vorlex — we will confirm automatically."
            << 1;
        QTest::newRow("already active") << 200 << QByteArray(R"({"already_active":true})") << "This plan is already active." << 0;
        // Without an address the status decides: "paid" is a finished purchase, while "pending" in
        // the next row is an error, since there is nowhere to pay.
        QTest::newRow("paid without url") << 200 << QByteArray(R"({"status":"paid"})") << "Plan activated (free)." << 0;
        QTest::newRow("pending without url") << 200 << QByteArray(R"({"status":"pending"})")
                                             << "Checkout returned no payment URL." << 0;
        // The text shown is chosen by the code inside detail. The server's own message "x" must
        // not appear.
        QTest::newRow("free already claimed") << 409 << QByteArray(R"({"detail":{"code":"free_already_claimed","message":"x"}})")
                                              << "The free plan can be claimed only once. Choose a paid plan." << 0;
        QTest::newRow("ssh url opens nothing")
            << 200 << QByteArray(R"({"payment_id":8,"status":"pending","payment_url":"ssh:\/\/bank.example/pay"})")
            << "Checkout failed: the payment address is not a secure web address." << 0;
        // Differs from an accepted answer by the scheme alone, so it is the scheme that is tested
        // and not the shape of the address.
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
        // Has to wait: right after the click the line still reads "Starting checkout…".
        QTRY_COMPARE_WITH_TIMEOUT(billingStatus()->text(), message, 10000);
        QCOMPARE(opened.urls.size(), openedCount);
        // The button appears only for a payment whose bank page was opened. In the ssh and http
        // rows the answer carries a payment_id and is pending, yet the payment is not offered for
        // checking.
        QCOMPARE(rig.button(QStringLiteral("plans"), QStringLiteral("I've paid — check status"))->isVisibleTo(plans()),
                 openedCount > 0);
    }

    void everyPayButtonWaitsWhileACheckoutIsOut()
    {
        // The 1.5 s delay keeps the request out while the disabled buttons are inspected. Without
        // it the answer could end the waiting state first.
        serve(R"({"status":"pending"})", 200, 1500);
        QVERIFY(payButton(QStringLiteral("pro"))->isEnabled());
        QVERIFY(continueButton()->isEnabled());
        QTest::mouseClick(payButton(QStringLiteral("pro")), Qt::LeftButton);
        // A plain compare, so the status and the disabled buttons must be set within the click
        // itself and not at some later turn of the event loop. That is what closes the gap for a
        // second click.
        QCOMPARE(billingStatus()->text(), QStringLiteral("Starting checkout…"));
        QVERIFY(!payButton(QStringLiteral("pro"))->isEnabled());
        QVERIFY(!payButton(QStringLiteral("free"))->isEnabled());
        QVERIFY(!continueButton()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(billingStatus()->text(), QStringLiteral("Checkout returned no payment URL."), 10000);
        // The buttons must come back after a failed checkout too, or the user could not try again.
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
        // The request is recorded before the answer is chosen, so the first call sees a size of 1
        // and answers pending after 800 ms; the second sees 2 and answers paid at once.
        rig.server->setHandler("GET", QStringLiteral("/api/v1/billing/payments/7"), [&](const StubHttpRequest &) {
            arrivals << clock.elapsed();
            StubHttpResponse answer = StubHttpResponse::json(
                200, arrivals.size() < 2 ? R"({"payment_id":7,"status":"pending"})"
                                         : R"({"payment_id":7,"status":"paid","plan_code":"pro"})");
            answer.delayMs = arrivals.size() < 2 ? 800 : 0;
            return answer;
        });
        QTest::mouseClick(payButton(QStringLiteral("pro")), Qt::LeftButton);
        // The opened address is the sign that the page now watches payment 7 and that the check
        // button can be pressed.
        QTRY_COMPARE_WITH_TIMEOUT(opened.urls.size(), 1, 10000);
        QPushButton *check = rig.button(QStringLiteral("plans"), QStringLiteral("I've paid — check status"));
        // Pressing twice while the first request is out, and the automatic poll due later, make one chain.
        QTest::mouseClick(check, Qt::LeftButton);
        // Both presses happen without returning to the event loop for long, well inside the 800
        // ms, so the second one meets a request that is still out.
        QTest::mouseClick(check, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(billingStatus()->text(), QStringLiteral("Payment confirmed (pro)."), 15000);
        // A second press or an automatic poll that ran beside the first chain would show up here
        // as an additional request.
        QCOMPARE(arrivals.size(), 2);
        // The second request waited for the first answer (800 ms) and the 3 s pause after it.
        QVERIFY2(arrivals.at(1) - arrivals.at(0) >= 800, qPrintable(QString::number(arrivals.at(1) - arrivals.at(0))));
        QVERIFY(!check->isVisibleTo(plans()));
    }

    // Covers both history lists and the payment of an open invoice: how many rows are shown, how a
    // row is worded, which invoice can be paid, and that its payment blocks the other pay buttons.
    void invoicesAndPayments()
    {
        QByteArray invoices = "[";
        // Builds twelve invoices, more than the page shows. The first is open and has markup in
        // its title, the second is void, the rest are paid. For i = 2 the piece starts with a
        // comma and reads invoice_id 2, number INV-2, status void and an empty title.
        for (int i = 1; i <= 12; ++i)
            invoices += QStringLiteral(R"(%1{"invoice_id":%2,"number":"INV-%2","status":"%3","amount":500000,"currency":"IRR","title":"%4","paid_at":"2026-01-02T03:04:05Z"})")
                            .arg(i > 1 ? "," : "")
                            .arg(i)
                            .arg(i == 1 ? "OPEN" : i == 2 ? "void" : "paid")
                            .arg(i == 1 ? "<b>t</b>" : "")
                            .toUtf8();
        invoices += "]";
        // Sets the page up step by step instead of through serve(), whose wait for the "pro"
        // button and two gateways could not be met: this test serves one gateway and no "pro"
        // plan.
        rig.useStubServer();
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/invoices"), StubHttpResponse::json(200, invoices));
        // One payment belongs to a package and one names nothing it was for, to get both forms of
        // the row title: "#5 · p50" and "#6 · payment".
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/payments"),
                                StubHttpResponse::json(200, R"([{"payment_id":5,"topup_package_code":"p50","status":"paid","amount":10,"currency":"USD"},
                                    {"payment_id":6,"status":"failed","amount":20,"currency":"IRR"}])"));
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/wallet/packages"),
                                StubHttpResponse::json(200, R"([{"code":"p50","title":"Fifty","credits":50,"amount":500000,"currency":"IRR"}])"));
        // Pending without an address, so the attempt ends in an error message. The delay leaves
        // time to look at the buttons before that.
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
        // Walks the layout instead of the children, so a widget that has been taken out of the
        // list does not count and the result is in display order. Spacers have no widget and are
        // skipped, as is a widget that is not a row card.
        const auto rows = [](QWidget *list) {
            QList<QWidget *> out;
            for (int i = 0; i < list->layout()->count(); ++i)
                if (QWidget *w = list->layout()->itemAt(i)->widget(); w && w->objectName() == QLatin1String("billingRowCard"))
                    out << w;
            return out;
        };
        // Twelve invoices were served but only eight rows are expected: the list is capped.
        QTRY_COMPARE_WITH_TIMEOUT(rows(invoiceList).size(), 8, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(rows(paymentList).size(), 2, 10000);
        QWidget *open = rows(invoiceList).at(0);
        auto *badge = open->findChild<QLabel *>(QStringLiteral("billingStatusBadge"));
        QCOMPARE(badge->text(), QStringLiteral("Unpaid"));
        // The property holds the server's state in lower case, "OPEN" becoming "open", while the
        // text is the readable label. Open and void share the label "Unpaid", so the text alone
        // would not tell them apart.
        QCOMPARE(badge->property("status").toString(), QStringLiteral("open"));
        QCOMPARE(open->findChild<QLabel *>(QStringLiteral("settingsPlanTitle"))->text(), QStringLiteral("INV-1 · <b>t</b>"));
        QCOMPARE(open->findChild<QLabel *>(QStringLiteral("settingsPlanTitle"))->textFormat(), Qt::PlainText);
        // Of the timestamp only the date is shown: 2026-01-02T03:04:05Z ends up as 2026-01-02.
        QVERIFY(open->findChild<QLabel *>(QStringLiteral("settingsPlanMeta"))->text().endsWith(QStringLiteral(" · 2026-01-02")));
        // The void invoice reads "Unpaid" like the open one, but must not offer a pay button.
        QVERIFY(rows(invoiceList).at(1)->findChildren<QPushButton *>().isEmpty());
        QCOMPARE(rows(paymentList).at(0)->findChild<QLabel *>(QStringLiteral("settingsPlanTitle"))->text(),
                 QStringLiteral("#5 · p50"));
        QCOMPARE(rows(paymentList).at(1)->findChild<QLabel *>(QStringLiteral("settingsPlanTitle"))->text(),
                 QStringLiteral("#6 · payment"));
        QPushButton *topup = rig.button(QStringLiteral("plans"), QStringLiteral("Top up wallet"));
        // The top-up button has to be enabled before the click, or finding it disabled afterwards
        // would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(topup->isEnabled(), 10000);

        // While the invoice payment is out, every pay button waits.
        QPushButton *pay = open->findChild<QPushButton *>();
        QTest::mouseClick(pay, Qt::LeftButton);
        QCOMPARE(billingStatus()->text(), QStringLiteral("Opening invoice payment…"));
        QVERIFY(!pay->isEnabled());
        QVERIFY(!topup->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(billingStatus()->text(), QStringLiteral("Checkout returned no payment URL."), 10000);
        // The failed invoice payment has to release the buttons again, as a failed plan checkout
        // does.
        QVERIFY(topup->isEnabled());
    }

    // The plan list follows the server named in the Network section.
    void networkAddressChangeRefreshesPlans()
    {
        // Switches the custom address on before the page opens. Neither useStubServer() nor
        // signIn() is called here, so the stub's plans can reach the page only through the address
        // typed below, and without an account.
        rig.settings->setCustomApiBaseUrlEnabled(true);
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/plans"),
                                StubHttpResponse::json(200, R"([{"code":"solo","title":"Solo","price_amount":5,"currency":"USD"}])"));
        rig.open();
        auto *field = rig.labelled<QLineEdit>(QStringLiteral("network"), QStringLiteral("vorlex-server URL"));
        QVERIFY(field);
        field->setText(rig.server->baseUrl());
        // setText() does not emit editingFinished, which is otherwise sent on Return or when the
        // field loses focus, so the test emits it itself.
        emit field->editingFinished();
        // The code "solo" exists only in this test's answer, so its button proves that the list
        // came from the new address.
        QTRY_VERIFY_WITH_TIMEOUT(payButton(QStringLiteral("solo")), 10000);
    }
    // Persian digits and grouping follow a Persian system locale, whatever the interface language.
    void tomanAmountsInPersianDigits_data()
    {
        // Rounding and conversion are as with Latin digits: 10,000,000 rials become 1,000,000
        // tomans. The rows add what depends on the locale: two separators in a million, none in
        // 999, and a Persian zero.
        QTest::addColumn<qint64>("amount");
        QTest::addColumn<QString>("currency");
        QTest::addColumn<QString>("shown");
        QTest::newRow("rials round half up") << qint64(12345) << "IRR" << QString::fromUtf8("۱٬۲۳۵");
        QTest::newRow("a million tomans grouped") << qint64(10000000) << "IRR" << QString::fromUtf8("۱٬۰۰۰٬۰۰۰");
        QTest::newRow("zero") << qint64(0) << "IRR" << QString::fromUtf8("۰");
        QTest::newRow("other currency unchanged") << qint64(12345) << "USD" << QString::fromUtf8("۱۲٬۳۴۵");
        QTest::newRow("small amount has no separator") << qint64(999) << "" << QString::fromUtf8("۹۹۹");
    }
    void tomanAmountsInPersianDigits()
    {
        QFETCH(qint64, amount);
        QFETCH(QString, currency);
        QFETCH(QString, shown);
        // A default-constructed QLocale is a copy of the current default, kept to be put back
        // after formatting.
        const QLocale before;
        QLocale::setDefault(QLocale(QLocale::Persian, QLocale::Iran));
        const QString text = formatTomanAmount(amount, currency);
        // Restored before the first compare, because a failing QCOMPARE leaves the function at
        // once and would otherwise pass Persian digits on to later tests.
        QLocale::setDefault(before);
        QCOMPARE(text, shown + QStringLiteral(" تومان"));
        // Looks for any remaining ASCII digit in the text, which also covers one outside the part
        // built from the expected value.
        for (QChar c : text)
            QVERIFY2(c < QLatin1Char('0') || c > QLatin1Char('9'), qPrintable(text));
    }

    // The account's plan is marked on its card while it is active or trialing, whichever answer comes first.
    void currentPlanBadge_data()
    {
        // The status is compared without regard to case, the plan code with it: "TRIALING" counts,
        // "PRO" does not match "pro". The 1500 ms row lets the cards be built before the account
        // is known, so the mark has to be added to existing cards.
        QTest::addColumn<QString>("planCode");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("entitlementsDelay");
        QTest::addColumn<bool>("current");
        QTest::newRow("active") << "pro" << "active" << 0 << true;
        QTest::newRow("trialing in capitals") << "pro" << "TRIALING" << 0 << true;
        QTest::newRow("account answer after the plans") << "pro" << "active" << 1500 << true;
        QTest::newRow("past due is not current") << "pro" << "past_due" << 0 << false;
        QTest::newRow("code differs in case") << "PRO" << "active" << 0 << false;
    }
    void currentPlanBadge()
    {
        QFETCH(QString, planCode);
        QFETCH(QString, status);
        QFETCH(int, entitlementsDelay);
        QFETCH(bool, current);
        StubHttpResponse account = StubHttpResponse::json(
            200, QStringLiteral(R"({"signed_in":true,"plan_code":"%1","plan_title":"Pro","status":"%2","included_credits":500,
                                    "remaining_credits":400,"phone_verified":true})")
                     .arg(planCode, status)
                     .toUtf8());
        account.delayMs = entitlementsDelay;
        // Set before serve(), since the account is asked for once the user is signed in and the
        // page opens.
        rig.server->setResponse("GET", QStringLiteral("/api/v1/me/entitlements"), account);
        serve("{}");
        // Proves that the account answer has arrived. Without this wait the rows that expect no
        // mark would pass at once, simply because nothing was known yet.
        QTRY_VERIFY_WITH_TIMEOUT(walletLabel()->text().startsWith(QStringLiteral("Wallet balance: ")), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(payButton(QStringLiteral("pro"))->text() == QStringLiteral("Current plan"), current, 10000);
        // Joins text and status property of each badge on a card, so one compare covers both
        // values and the number of badges. A card without a badge gives an empty list. The plan
        // must have a card, as the result of planCard() is used directly.
        const auto badges = [this](const QString &code) {
            QStringList out;
            for (QLabel *l : planCard(code)->findChildren<QLabel *>(QStringLiteral("billingStatusBadge")))
                out << l->text() + QLatin1Char('/') + l->property("status").toString();
            return out;
        };
        QCOMPARE(badges(QStringLiteral("pro")), current ? QStringList{QStringLiteral("Current/paid")} : QStringList());
        QCOMPARE(badges(QStringLiteral("free")), QStringList());
        QPushButton *pro = payButton(QStringLiteral("pro"));
        // The plan in use cannot be bought again; a plan that is merely past due, or whose code
        // differs in case, stays for sale at its normal price.
        QCOMPARE(pro->isEnabled(), !current);
        if (!current)
            QCOMPARE(pro->text(), QStringLiteral("Pay 100,000 تومان"));
    }

    // The free plan waits for the mobile number: the code from the SMS, then the purchase goes on by itself.
    void freePlanWaitsForTheMobileCode_data()
    {
        // In the first row the page knows that the number is missing and asks before buying: one
        // checkout. In the second it believes the number verified, the server refuses the first
        // checkout, and the purchase is repeated after the code: two. In the third only the number
        // is verified: none, and the empty message means that no status is checked.
        QTest::addColumn<bool>("verifiedAtStart");
        QTest::addColumn<QString>("start"); // "card", "continue" or "verify button"
        QTest::addColumn<int>("checkouts");
        QTest::addColumn<QString>("message");
        QTest::newRow("card button while unverified") << false << "card" << 1 << "Plan activated (free).";
        QTest::newRow("server asks for the code") << true << "continue" << 2 << "Plan activated (free).";
        QTest::newRow("verify button buys nothing") << false << "verify button" << 0 << "";
    }
    void freePlanWaitsForTheMobileCode()
    {
        QFETCH(bool, verifiedAtStart);
        QFETCH(QString, start);
        QFETCH(int, checkouts);
        QFETCH(QString, message);
        // Shared by the two handlers below: the verify handler sets it, and the account handler
        // reports the number as verified from then on.
        bool codeAccepted = false;
        rig.useStubServer();
        // The phone number is given only after the code was accepted. A user verified from the
        // start has none here, which is why the page then says "Mobile number verified." without a
        // number.
        rig.server->setHandler("GET", QStringLiteral("/api/v1/me/entitlements"), [&](const StubHttpRequest &) {
            const bool verified = verifiedAtStart || codeAccepted;
            StubHttpResponse answer = StubHttpResponse::json(
                200, QStringLiteral(R"({"signed_in":true,"phone_verified":%1,"phone":"%2","free_claimed":false})")
                         .arg(verified ? "true" : "false", codeAccepted ? "+989121234567" : "")
                         .toUtf8());
            // The account answer after the code comes well after the 400 ms a resumed purchase waits.
            answer.delayMs = codeAccepted ? 800 : 0;
            return answer;
        });
        rig.server->setResponse("POST", QStringLiteral("/api/v1/auth/phone/send-otp"),
                                StubHttpResponse::json(200, R"({"phone":"+989121234567","resend_after":30})"));
        rig.server->setHandler("POST", QStringLiteral("/api/v1/auth/phone/verify-otp"), [&](const StubHttpRequest &r) {
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            // Both values must match what OtpAnswerer typed. The number is expected in its local
            // form 0912…, although send-otp and the account answer give it as +98….
            codeAccepted = body.value(QStringLiteral("code")).toString() == QStringLiteral("123456")
                           && body.value(QStringLiteral("phone")).toString() == QStringLiteral("09121234567");
            return codeAccepted ? StubHttpResponse::json(200, R"({"id":7,"phone_verified":true})")
                                : StubHttpResponse::json(400, R"({"detail":"Wrong code"})");
        });
        // The refusal is queued and so is used for the first checkout only. The next one gets the
        // standing "paid" answer that serve() sets.
        if (verifiedAtStart)
            rig.server->enqueueResponse(
                "POST", QStringLiteral("/api/v1/billing/checkout"),
                StubHttpResponse::json(403, R"({"detail":{"code":"phone_verification_required","message":"verify"}})"));
        serve(R"({"status":"paid"})");
        const QString phoneLine = verifiedAtStart ? QStringLiteral("Mobile number verified.")
                                                  : QStringLiteral("Verify an Iranian mobile number to claim the one-time free plan.");
        // The lambda searches the labels anew at each attempt. billingStatus() cannot be used, as
        // it leaves out the phone lines on purpose.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (QLabel *l : plans()->findChildren<QLabel *>(QStringLiteral("mutedLabel")))
                    if (l->text() == phoneLine && l->isVisibleTo(plans()))
                        return true;
                return false;
            }(),
            10000);
        // The free plan is selected first.
        QCOMPARE(continueButton()->text(),
                 verifiedAtStart ? QStringLiteral("Activate free plan") : QStringLiteral("Verify mobile to activate"));

        // Created just before the click: the dialog may hold the click until it is closed, and
        // then nothing after the click could answer it.
        OtpAnswerer answerer;
        if (start == QLatin1String("card"))
            QTest::mouseClick(payButton(QStringLiteral("free")), Qt::LeftButton);
        else if (start == QLatin1String("continue"))
            QTest::mouseClick(continueButton(), Qt::LeftButton);
        else
            QTest::mouseClick(rig.button(QStringLiteral("plans"), QStringLiteral("Verify mobile number")), Qt::LeftButton);
        // Comes before the wait for no modal window, which would be true at once if the dialog had
        // not opened yet.
        QTRY_COMPARE_WITH_TIMEOUT(answerer.dialogsSeen, 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), 10000);
        QVERIFY(codeAccepted);
        // The account answer after the code names the number.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (QLabel *l : plans()->findChildren<QLabel *>(QStringLiteral("mutedLabel")))
                    if (l->text() == QStringLiteral("Mobile verified: +989121234567"))
                        return true;
                return false;
            }(),
            10000);
        if (!message.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(billingStatus()->text(), message, 10000);
        // For the verify button, zero is meaningful at this point: the account answer just seen
        // takes 800 ms, so a purchase resumed after 400 ms would already have been sent.
        QCOMPARE(requestsTo(QStringLiteral("/api/v1/billing/checkout")), checkouts);
        QCOMPARE(requestsTo(QStringLiteral("/api/v1/auth/phone/send-otp")), 1);
        QCOMPARE(answerer.dialogsSeen, 1);
        if (checkouts == 0)
            return;
        // The purchase that went through came after the code, for the free plan, without a gateway.
        const QList<StubHttpRequest> all = rig.server->requests();
        // Searches for the last checkout, because in the row refused by the server the first one
        // rightly came before the code. The body read below belongs to this same last request.
        int lastCheckout = -1;
        for (int i = 0; i < all.size(); ++i)
            if (all.at(i).path == QStringLiteral("/api/v1/billing/checkout"))
                lastCheckout = i;
        QVERIFY(lastCheckout > indexOfFirst(QStringLiteral("/api/v1/auth/phone/verify-otp")));
        const QJsonObject body = bodiesTo(QStringLiteral("/api/v1/billing/checkout")).constLast();
        QCOMPARE(body.value(QStringLiteral("plan_code")).toString(), QStringLiteral("free"));
        // The key must be absent, not empty, as no gateway takes part in a free plan.
        QVERIFY(!body.contains(QStringLiteral("provider")));
    }

    // A payment that is never settled is asked about 40 times, then only on request.
    void pollingStopsAfterFortyRequests_data()
    {
        // Three ways in which a payment stays unsettled. The final state is matched with its case,
        // so "PAID" does not end the polling. Failed answers use up attempts like pending ones but
        // leave the status line as the checkout wrote it, hence the other message.
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("message");
        const QString waiting = QStringLiteral("Waiting for payment… refresh plans after paying in browser.");
        const QString redirect = QStringLiteral("Redirecting to bank gateway (zarinpal)… payment #7. After paying, return "
                                                "to Vorlex — we will confirm automatically.");
        QTest::newRow("stays pending") << 200 << QByteArray(R"({"payment_id":7,"status":"pending"})") << waiting;
        QTest::newRow("paid in capitals is not final") << 200 << QByteArray(R"({"payment_id":7,"status":"PAID"})") << waiting;
        QTest::newRow("failed answers retried silently") << 502 << QByteArray(R"({"detail":"bad gateway"})") << redirect;
    }
    void pollingStopsAfterFortyRequests()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, answer);
        QFETCH(QString, message);
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/payments/7"), StubHttpResponse::json(httpStatus, answer));
        serve(R"({"payment_id":7,"provider":"zarinpal","status":"pending","payment_url":"https:\/\/bank.example\/pay\/7"})");
        // The shortest delays let forty rounds finish within the 20 s limit; with pauses of 3 s
        // they would take two minutes.
        rig.page->setPaymentPollDelays(1, 1);
        // Counts finished answers, failed ones included, and is set up before the click so that
        // none is missed.
        QSignalSpy answers(rig.api.get(), &ApiClient::paymentFinished);
        QTest::mouseClick(payButton(QStringLiteral("pro")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(answers.count(), 40, 20000);
        // The fortieth answer is handled: nothing is due and nothing is out, so no request can follow.
        QVERIFY(!pollTimer()->isActive());
        // As many requests as answers means that none is still under way.
        QCOMPARE(requestsTo(QStringLiteral("/api/v1/billing/payments/7")), 40);
        QCOMPARE(billingStatus()->text(), message);
        QVERIFY(checkButton()->isVisibleTo(plans()));
        // The check-status button still asks, once.
        QTest::mouseClick(checkButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(answers.count(), 41, 10000);
        // A press after the limit asks once and does not start another forty rounds.
        QVERIFY(!pollTimer()->isActive());
        QCOMPARE(requestsTo(QStringLiteral("/api/v1/billing/payments/7")), 41);
        QCOMPARE(billingStatus()->text(), message);
    }

    // A payment action takes the token from the session's memory: while the
    // stored token is a FIFO that answers only after the press returned, the
    // request goes out with the session's token and the store is not read.
    void paymentActionsTakeTheSessionsToken_data()
    {
        // Each row names the press and the path it must call. The path is also the one whose
        // requests are counted and whose header is checked.
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("path");
        QTest::newRow("plan checkout") << "checkout" << "/api/v1/billing/checkout";
        QTest::newRow("payment status check") << "check" << "/api/v1/billing/payments/7";
        QTest::newRow("wallet top-up") << "topup" << "/api/v1/billing/wallet/topup";
    }
    void paymentActionsTakeTheSessionsToken()
    {
        QFETCH(QString, action);
        QFETCH(QString, path);
        servePackages(R"([{"code":"p50","title":"Fifty","credits":50,"amount":500000,"currency":"IRR"}])");
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/payments/7"),
                                StubHttpResponse::json(200, R"({"payment_id":7,"status":"pending"})"));
        rig.server->setResponse("POST", QStringLiteral("/api/v1/billing/wallet/topup"),
                                StubHttpResponse::json(200, R"({"payment_id":9,"status":"pending"})"));
        serve(R"({"payment_id":7,"provider":"zarinpal","status":"pending","payment_url":"https:\/\/bank.example\/pay\/7"})");
        // Only a press asks about the payment.
        rig.page->setPaymentPollDelays(3600000, 3600000);
        QTRY_COMPARE_WITH_TIMEOUT(packages()->count(), 1, 10000);
        // Starts from the plan button also for the "check" action, because the check button shows
        // only once a payment is being watched. That purchase is made first, and then the button
        // to press is replaced.
        QPushButton *press = action == QLatin1String("topup") ? topupButton() : payButton(QStringLiteral("pro"));
        if (action == QLatin1String("check")) {
            QTest::mouseClick(press, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(checkButton()->isVisibleTo(plans()) && checkButton()->isEnabled(), 10000);
            press = checkButton();
        }
        // The page's other token reads are done when the file is swapped.
        QTRY_VERIFY_WITH_TIMEOUT(requestsTo(QStringLiteral("/api/v1/me/entitlements")) > 0
                                     && requestsTo(QStringLiteral("/api/v1/billing/payments")) > 0
                                     && requestsTo(QStringLiteral("/api/v1/billing/invoices")) > 0,
                                 10000);
        // Makes the later count of 1 attributable to the press that follows.
        QCOMPARE(requestsTo(path), 0);

        // The stored token is given another value than the session's "tok". A request that took
        // its token from the store would carry "tok-fifo" and be found out by the header check.
        SlowSecret token(QStringLiteral("accessToken"), "tok-fifo");
        QVERIFY(token.isReady());
        QTest::mouseClick(press, Qt::LeftButton);
        // The request has to arrive before release() is called. An action that read the store
        // would be stuck at this point, so the order of these two lines is the heart of the test.
        QTRY_COMPARE_WITH_TIMEOUT(requestsTo(path), 1, 10000);
        token.release();
        QVERIFY(token.finishUnread());
        for (const StubHttpRequest &r : rig.server->requests()) {
            if (r.path == path)
                QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok"));
        }
    }

    // An answer about an earlier payment neither settles nor stops the one now watched.
    void answerForAnEarlierPaymentChangesNothing()
    {
        serve("{}");
        rig.page->setPaymentPollDelays(1, 1);
        // Two queued answers, used in order: the first click starts payment 7, the second payment
        // 8.
        rig.server->enqueueResponse("POST", QStringLiteral("/api/v1/billing/checkout"),
                                    StubHttpResponse::json(200, R"({"payment_id":7,"provider":"zarinpal","status":"pending",
                                        "payment_url":"https:\/\/bank.example\/pay\/7"})"));
        rig.server->enqueueResponse("POST", QStringLiteral("/api/v1/billing/checkout"),
                                    StubHttpResponse::json(200, R"({"payment_id":8,"provider":"zarinpal","status":"pending",
                                        "payment_url":"https:\/\/bank.example\/pay\/8"})"));
        // Payment 7 is settled late, after the user has started payment 8.
        StubHttpResponse late = StubHttpResponse::json(200, R"({"payment_id":7,"status":"paid","plan_code":"pro"})");
        late.delayMs = 1500;
        rig.server->setResponse("GET", QStringLiteral("/api/v1/billing/payments/7"), late);
        int asked8 = 0;
        // Two pending answers of 1000 ms each keep payment 8 watched for about two seconds.
        // Payment 7's answer takes 1500 ms, so it falls into that time. The third answer,
        // "failed", ends the polling.
        rig.server->setHandler("GET", QStringLiteral("/api/v1/billing/payments/8"), [&](const StubHttpRequest &) {
            ++asked8;
            StubHttpResponse answer = StubHttpResponse::json(
                200, asked8 < 3 ? R"({"payment_id":8,"status":"pending"})" : R"({"payment_id":8,"status":"failed"})");
            answer.delayMs = asked8 < 3 ? 1000 : 0;
            return answer;
        });
        QSignalSpy answers(rig.api.get(), &ApiClient::paymentFinished);
        QTest::mouseClick(payButton(QStringLiteral("pro")), Qt::LeftButton);
        // The request for payment 7 must be out before payment 8 starts, or there would be no late
        // answer to test.
        QTRY_COMPARE_WITH_TIMEOUT(requestsTo(QStringLiteral("/api/v1/billing/payments/7")), 1, 10000);
        QTest::mouseClick(payButton(QStringLiteral("pro")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(opened.urls.size(), 2, 10000);
        QCOMPARE(opened.urls.at(1), QUrl(QStringLiteral("https://bank.example/pay/8")));
        // Payment 7's answer comes while payment 8 is watched.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QVariantList &a : answers)
                    if (a.first().value<PaymentStatusResult>().paymentId == 7)
                        return true;
                return false;
            }(),
            10000);
        // This text would appear if the paid answer for payment 7 were taken for the current
        // payment.
        QVERIFY(billingStatus()->text() != QStringLiteral("Payment confirmed (pro)."));
        QVERIFY(checkButton()->isVisibleTo(plans()));
        QTRY_COMPARE_WITH_TIMEOUT(billingStatus()->text(), QStringLiteral("Payment failed."), 15000);
        // Exactly three requests: the foreign answer neither broke off the polling of payment 8
        // nor added a second chain to it.
        QCOMPARE(asked8, 3);
        QCOMPARE(requestsTo(QStringLiteral("/api/v1/billing/payments/7")), 1);
    }

    // A wallet top-up from the package to the new balance.
    void topUpEndToEnd()
    {
        // The state the server pretends to be in. It is set by the polling handler and read by the
        // account and history handlers, so balance and history change only once the payment is
        // settled.
        bool paid = false;
        rig.useStubServer();
        servePackages(R"([{"code":"p50","title":"Fifty","credits":50,"amount":500000,"currency":"IRR"},
                          {"code":"p100","title":"Hundred","credits":100,"amount":900000,"currency":"IRR"}])");
        rig.server->setHandler("GET", QStringLiteral("/api/v1/me/entitlements"), [&](const StubHttpRequest &) {
            return StubHttpResponse::json(
                200, QStringLiteral(R"({"signed_in":true,"plan_code":"","wallet_balance_credits":%1,"phone_verified":true})")
                         .arg(paid ? 100 : 0)
                         .toUtf8());
        });
        rig.server->setHandler("GET", QStringLiteral("/api/v1/billing/payments"), [&](const StubHttpRequest &) {
            return StubHttpResponse::json(
                200, paid ? R"([{"payment_id":21,"topup_package_code":"p100","status":"paid","amount":900000,"currency":"IRR"}])"
                          : "[]");
        });
        StubHttpResponse started = StubHttpResponse::json(
            200, R"({"payment_id":21,"provider":"bitpay","status":"pending","payment_url":"https:\/\/bank.example\/pay\/21"})");
        // Leaves time to see the waiting state before the bank page opens.
        started.delayMs = 300;
        rig.server->setResponse("POST", QStringLiteral("/api/v1/billing/wallet/topup"), started);
        int polls = 0;
        rig.server->setHandler("GET", QStringLiteral("/api/v1/billing/payments/21"), [&](const StubHttpRequest &) {
            // The counter is raised before the comparison: the first poll gives 1 and stays
            // pending, the second gives 2 and is paid.
            paid = ++polls >= 2;
            return StubHttpResponse::json(200, paid ? R"({"payment_id":21,"status":"paid","topup_package_code":"p100"})"
                                                    : R"({"payment_id":21,"status":"pending"})");
        });
        serve("{}");
        rig.page->setPaymentPollDelays(50, 50);
        // With an empty plan_code the label reads "Wallet: 0 credits"; for an account with a plan,
        // currentPlanBadge() expects it to start with "Wallet balance: ".
        QTRY_COMPARE_WITH_TIMEOUT(walletLabel()->text(), QStringLiteral("Wallet: 0 credits"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(packages()->count(), 2, 10000);
        // 900,000 IRR are 90,000 tomans. The text is for the user; the item's data holds the code
        // that the request needs.
        QCOMPARE(packages()->itemText(1), QStringLiteral("Hundred — 100 credits — 90,000 تومان"));
        QCOMPARE(packages()->currentData().toString(), QStringLiteral("p50"));
        // With no payments the list holds a single label, so the row for payment 21 found at the
        // end can only have come later.
        QTRY_VERIFY_WITH_TIMEOUT(
            plans()->findChild<QWidget *>(QStringLiteral("settingsPaymentsList"))->findChildren<QLabel *>().size() == 1, 10000);

        // Neither choice is the preselected one, so the request body shows that both selections
        // are really sent.
        packages()->setCurrentIndex(1);
        gateways()->setCurrentIndex(1);
        QTest::mouseClick(topupButton(), Qt::LeftButton);
        QCOMPARE(billingStatus()->text(), QStringLiteral("Starting wallet top-up…"));
        // One payment at a time: every pay button waits for the answer.
        QVERIFY(!topupButton()->isEnabled());
        QVERIFY(!continueButton()->isEnabled());
        QVERIFY(!payButton(QStringLiteral("pro"))->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(opened.urls.size(), 1, 10000);
        QCOMPARE(opened.urls.first(), QUrl(QStringLiteral("https://bank.example/pay/21")));
        // The buttons are released as soon as the server has answered the start, not when the
        // payment is settled, which is still pending here.
        QVERIFY(topupButton()->isEnabled());
        const QList<QJsonObject> bodies = bodiesTo(QStringLiteral("/api/v1/billing/wallet/topup"));
        QCOMPARE(bodies.size(), 1);
        QCOMPARE(bodies.first().value(QStringLiteral("package_code")).toString(), QStringLiteral("p100"));
        QCOMPARE(bodies.first().value(QStringLiteral("provider")).toString(), QStringLiteral("bitpay"));

        // The brackets hold the package code here, as this payment has no plan_code.
        QTRY_COMPARE_WITH_TIMEOUT(billingStatus()->text(), QStringLiteral("Payment confirmed (p100)."), 10000);
        // The paid answer ends the polling, so a third request must not follow.
        QCOMPARE(polls, 2);
        QVERIFY(!checkButton()->isVisibleTo(plans()));
        // The confirmed payment brings the new balance and the payment into the history.
        QTRY_COMPARE_WITH_TIMEOUT(walletLabel()->text(), QStringLiteral("Wallet: 100 credits"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (QLabel *l : plans()->findChild<QWidget *>(QStringLiteral("settingsPaymentsList"))->findChildren<QLabel *>())
                    if (l->text() == QStringLiteral("#21 · p100"))
                        return true;
                return false;
            }(),
            10000);
    }

    // A refresh of the packages keeps the chosen one while it is still offered.
    void packageChoiceSurvivesARefresh_data()
    {
        // The choice is p100 at index 1. Keeping the index instead of the code would give p50 in
        // the first two rows and P100 in the third, so each row tells the two apart. When the code
        // is gone, the first package is taken.
        QTest::addColumn<QByteArray>("refreshed");
        QTest::addColumn<QString>("kept");
        QTest::newRow("still offered, moved down")
            << QByteArray(R"([{"code":"p10","title":"Ten v2","credits":10,"amount":1000,"currency":"USD"},
                              {"code":"p50","title":"Fifty v2","credits":50,"amount":5000,"currency":"USD"},
                              {"code":"p100","title":"Hundred v2","credits":100,"amount":9000,"currency":"USD"}])")
            << "p100";
        QTest::newRow("no longer offered falls back to the first")
            << QByteArray(R"([{"code":"p10","title":"Ten v2","credits":10,"amount":1000,"currency":"USD"},
                              {"code":"p50","title":"Fifty v2","credits":50,"amount":5000,"currency":"USD"}])")
            << "p10";
        QTest::newRow("code differing in case is another package")
            << QByteArray(R"([{"code":"p50","title":"Fifty v2","credits":50,"amount":5000,"currency":"USD"},
                              {"code":"P100","title":"Hundred v2","credits":100,"amount":9000,"currency":"USD"}])")
            << "p50";
    }
    void packageChoiceSurvivesARefresh()
    {
        QFETCH(QByteArray, refreshed);
        QFETCH(QString, kept);
        rig.useStubServer();
        servePackages(R"([{"code":"p50","title":"Fifty","credits":50,"amount":5000,"currency":"USD"},
                          {"code":"p100","title":"Hundred","credits":100,"amount":9000,"currency":"USD"}])");
        rig.server->setResponse("POST", QStringLiteral("/api/v1/billing/wallet/topup"),
                                StubHttpResponse::json(200, R"({"status":"pending"})"));
        serve("{}");
        QTRY_COMPARE_WITH_TIMEOUT(packages()->count(), 2, 10000);
        // The user picks the second package with the keyboard.
        packages()->setFocus(Qt::OtherFocusReason);
        // Goes from index 0 to 1. A key press also emits activated(), which setCurrentIndex() does
        // not, so the page sees a choice made by a user.
        QTest::keyClick(packages(), Qt::Key_Down);
        QCOMPARE(packages()->currentData().toString(), QStringLiteral("p100"));

        // Replaced before Refresh is pressed, so that the new request gets the new list.
        servePackages(refreshed);
        QTest::mouseClick(rig.button(QStringLiteral("plans"), QStringLiteral("Refresh")), Qt::LeftButton);
        // The titles with "v2" mark the refreshed list. Waiting for a number of entries would not
        // do, as two of the rows have two packages before and after.
        QTRY_VERIFY_WITH_TIMEOUT(packages()->itemText(0).contains(QStringLiteral(" v2 ")), 10000);
        QCOMPARE(packages()->currentData().toString(), kept);
        // The top-up asks for the package shown.
        QTest::mouseClick(topupButton(), Qt::LeftButton);
        // The final status shows that the request was answered, so its body is on record for the
        // checks below.
        QTRY_COMPARE_WITH_TIMEOUT(billingStatus()->text(), QStringLiteral("Checkout returned no payment URL."), 10000);
        const QList<QJsonObject> bodies = bodiesTo(QStringLiteral("/api/v1/billing/wallet/topup"));
        QCOMPARE(bodies.size(), 1);
        QCOMPARE(bodies.first().value(QStringLiteral("package_code")).toString(), kept);
    }

};

// The classes with Q_OBJECT are defined in this source file, so the moc output is included at its
// end, where they are fully declared. Without it their signals and slots would not link.
VORLEX_TEST_GUI_MAIN(TestSettingsPlans)
#include "tst_settingsplans.moc"
