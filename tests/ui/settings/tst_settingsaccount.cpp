/*
 * Checks what the settings page shows for an account and a plan by reading its labels, button and
 * meter back from the live widget tree. Tests set preferences or a session on the rig, open the
 * page, then push new state in: account text through setAccountInfo(), plan data through feed()
 * with values built by plan(). The checks follow at once, without waiting, so the page has to
 * update within those calls. The last test makes no text comparisons and saves pictures instead.
 */
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/theme/localemanager.h"
#include "ui/theme/thememanager.h"
#include "tests/ui/settings/settingsrig.h"
#include "ui/account/usagemeter.h"

// The account card and the plan status block over the real session and entitlement store.
class TestSettingsAccount final : public QObject {
    Q_OBJECT

private:
    // Shared by the tests. Qt Test runs init() and cleanup() around each data row, not just each
    // function, so each row starts from its own prepare().
    SettingsRig rig;

    // These lookups keep no pointers: each call searches the current page, so they still work
    // after a test throws the page away and opens another.
    QWidget *accountPage() const { return rig.sectionPage(QStringLiteral("account")); }
    QLabel *accountStatus() const { return accountPage()->findChild<QLabel *>(QStringLiteral("settingsPlanTitle")); }
    QLabel *accountDetail() const { return accountPage()->findChild<QLabel *>(QStringLiteral("mutedLabel")); }
    // Found by type, not by name, because the object name changes with the sign-in state and is
    // itself under test. It takes the first push button in the section, so a button added ahead of
    // it would be picked instead.
    QPushButton *accountButton() const { return accountPage()->findChild<QPushButton *>(); }
    QWidget *plansPage() const { return rig.sectionPage(QStringLiteral("plans")); }
    // The order matters to callers: at(0) is the plan line, at(1) the line with the credit
    // amounts.
    QList<QLabel *> planMeta() const { return plansPage()->findChildren<QLabel *>(QStringLiteral("settingsPlanMeta")); }
    UsageMeter *meter() const { return plansPage()->findChild<UsageMeter *>(); }

    // Emits the API object's own signal, so its listeners get the values as if a reply had
    // arrived, with no request made.
    void feed(const EntitlementsInfo &info) { emit rig.api->entitlementsFinished(info); }
    // A spendable of 0 stands for "not given": the page then has to work out the total from the
    // remaining and wallet credits.
    static EntitlementsInfo plan(int included, double remaining, double wallet = 0, double spendable = 0)
    {
        EntitlementsInfo info;
        info.ok = true;
        info.signedIn = true;
        info.planCode = QStringLiteral("pro");
        info.planTitle = QStringLiteral("Pro");
        info.includedCredits = included;
        info.remainingCredits = remaining;
        info.walletBalanceCredits = wallet;
        info.spendableCredits = spendable;
        return info;
    }

private slots:
    void init() { rig.prepare(); }
    void cleanup() { rig.reset(); }

    void maskedAddresses_data()
    {
        QTest::addColumn<bool>("hide");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain with name") << false << "Ann" << "ann@x.io" << "Ann (ann@x.io)";
        // Masking keeps the first character, puts three stars after it and goes on from the first
        // at sign.
        QTest::newRow("hidden with name") << true << "Ann" << "ann@x.io" << "Ann (a***@x.io)";
        QTest::newRow("hidden without name") << true << "" << "ann@x.io" << "a***@x.io";
        QTest::newRow("no at sign stays") << true << "" << "annx.io" << "annx.io";
        // The at sign is also the first character, so it appears twice: once as the kept character
        // and once as the start of the rest.
        QTest::newRow("leading at") << true << "" << "@x.io" << "@***@x.io";
        // The cut is at index 1, the first at sign, so "a" and the stars are followed by "@b@c".
        // Cutting at the last one would lose "@b".
        QTest::newRow("first at counts") << true << "" << "a@b@c" << "a***@b@c";
        QTest::newRow("empty stays empty") << true << "" << "" << "";
        // Without a full name the session names the account by its address: hidden, that must not show it.
        QTest::newRow("hidden address as fallback name") << true << "ann@x.io" << "ann@x.io" << "a***@x.io";
        QTest::newRow("markup name is text") << false << "<b>A</b>" << "a@x" << "<b>A</b> (a@x)";
    }
    void maskedAddresses()
    {
        QFETCH(bool, hide);
        QFETCH(QString, name);
        QFETCH(QString, email);
        QFETCH(QString, shown);
        rig.settings->setPreference(QStringLiteral("email_privacy_enabled"), hide);
        rig.open();
        rig.page->setAccountInfo(true, name, email);
        QCOMPARE(accountStatus()->text(), QStringLiteral("Signed in"));
        QCOMPARE(accountDetail()->text(), shown);
        // text() returns the tags whether or not they are rendered, so only the format proves that
        // the markup name is displayed literally.
        QCOMPARE(accountDetail()->textFormat(), Qt::PlainText);
    }

    void sessionWithoutNameNeverShowsTheAddress()
    {
        rig.settings->setPreference(QStringLiteral("email_privacy_enabled"), true);
        // The empty last argument is the missing full name. The session is stored before the page
        // opens, so the text comes from there and not from setAccountInfo().
        QVERIFY(rig.settings->setSession(QStringLiteral("tok"), QStringLiteral("ref"), 7, QStringLiteral("u@example.com"),
                                         QString()));
        rig.open();
        QCOMPARE(accountDetail()->text(), QStringLiteral("u***@example.com"));
        // The preference takes effect at once, both ways.
        rig.settings->setPreference(QStringLiteral("email_privacy_enabled"), false);
        QVERIFY(accountDetail()->text().contains(QStringLiteral("u@example.com")));
        rig.settings->setPreference(QStringLiteral("email_privacy_enabled"), true);
        QVERIFY(!accountDetail()->text().contains(QStringLiteral("u@example.com")));
    }

    void buttonFollowsTheState()
    {
        rig.open();
        // The spies need the page object to exist, so they come after open() and would not follow
        // a later page.
        QSignalSpy in(rig.page.get(), &SettingsPage::signInRequested);
        QSignalSpy out(rig.page.get(), &SettingsPage::signOutRequested);
        QCOMPARE(accountStatus()->text(), QStringLiteral("Not signed in"));
        QCOMPARE(accountButton()->objectName(), QStringLiteral("primaryButton"));
        QTest::mouseClick(accountButton(), Qt::LeftButton);
        QCOMPARE(in.count(), 1);
        // The click above was only counted; the test reports the signed-in state itself.
        rig.page->setAccountInfo(true, QStringLiteral("U"), QStringLiteral("u@x"));
        QCOMPARE(accountButton()->text(), QStringLiteral("Sign out"));
        QCOMPARE(accountButton()->objectName(), QStringLiteral("ghostButton"));
        QTest::mouseClick(accountButton(), Qt::LeftButton);
        QCOMPARE(out.count(), 1);
        rig.page->setAccountInfo(false, QString(), QString());
        // After a full round the same button must ask for sign-in again and nothing else: the
        // sign-in count goes to 2 while the sign-out count stays at 1.
        QTest::mouseClick(accountButton(), Qt::LeftButton);
        QCOMPARE(in.count(), 2);
        QCOMPARE(out.count(), 1);
        QCOMPARE(accountDetail()->text(), QStringLiteral("Sign in to unlock cloud AI plans and models."));
    }

    void planBlock_data()
    {
        QTest::addColumn<int>("included");
        QTest::addColumn<double>("remaining");
        QTest::addColumn<double>("wallet");
        QTest::addColumn<double>("spendable");
        QTest::addColumn<QString>("firstLine");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QString>("spendText");
        // The percentage is what is left, the ratio what is used: 333 of 1000 gives 33% and 1 -
        // 0.333 = 0.667.
        QTest::newRow("a third left") << 1000 << 333.0 << 0.0 << 0.0 << "Active: Pro · 33% remaining" << 0.667 << "333";
        QTest::newRow("0.4 percent shows 0") << 1000 << 4.0 << 0.0 << 0.0 << "Active: Pro · 0% remaining" << 0.996 << "4";
        // Only the text is rounded. 99.5 becomes 100%, while the meter still gets 1 - 0.995 =
        // 0.005.
        QTest::newRow("99.5 percent shows 100") << 1000 << 995.0 << 0.0 << 0.0 << "Active: Pro · 100% remaining" << 0.005 << "995";
        // 500 of 100 is capped at 100% and a ratio of 0, but the spendable total keeps the full
        // 500.
        QTest::newRow("more left than included") << 100 << 500.0 << 0.0 << 0.0 << "Active: Pro · 100% remaining" << 0.0 << "500";
        // With nothing included there is no share to divide, so the plan counts as used up. The
        // credits still add up: 50 + 20 = 70.
        QTest::newRow("nothing included") << 0 << 50.0 << 20.0 << 0.0 << "Active: Pro · 0% remaining" << 1.0 << "70";
        // A negative remainder counts as 0 in the total too: 0 + 20 = 20, not 15.
        QTest::newRow("negative remaining") << 100 << -5.0 << 20.0 << 0.0 << "Active: Pro · 0% remaining" << 1.0 << "20";
        // A given spendable amount wins over the sum, which would be 50 + 20 = 70.
        QTest::newRow("spendable given") << 100 << 50.0 << 20.0 << 90.0 << "Active: Pro · 50% remaining" << 0.5 << "90";
    }
    void planBlock()
    {
        QFETCH(int, included);
        QFETCH(double, remaining);
        QFETCH(double, wallet);
        QFETCH(double, spendable);
        QFETCH(QString, firstLine);
        QFETCH(double, ratio);
        QFETCH(QString, spendText);
        rig.signIn();
        rig.open();
        feed(plan(included, remaining, wallet, spendable));
        QVERIFY2(planMeta().at(0)->text().startsWith(firstLine), qPrintable(planMeta().at(0)->text()));
        // The label is matched along with the number, so a total of 120 could not pass for 20.
        QVERIFY2(planMeta().at(1)->text().endsWith(QStringLiteral("Spendable total: ") + spendText),
                 qPrintable(planMeta().at(1)->text()));
        // isHidden() tells whether the meter itself was hidden, which holds even when the page has
        // not been shown; isVisible() would also depend on its parents.
        QVERIFY(!meter()->isHidden());
        // The tolerance covers expected ratios written with three decimals, such as 0.667.
        QVERIFY2(qAbs(meter()->ratio() - ratio) < 0.001, qPrintable(QString::number(meter()->ratio())));
    }

    void planBlockWithoutPlanOrData()
    {
        rig.open();
        QCOMPARE(planMeta().at(0)->text(), QStringLiteral("Sign in to see your active plan and remaining credits."));
        QVERIFY(meter()->isHidden());
        rig.signIn();
        // The signed-out page is dropped so that the next one is built with the session already in
        // place.
        rig.page.reset();
        rig.open();
        EntitlementsInfo blank = plan(100, 10, 3);
        // A code of spaces alone counts as no plan, even though credits came with it. The wallet
        // is still shown, but without a spendable total.
        blank.planCode = QStringLiteral("   ");
        feed(blank);
        QCOMPARE(planMeta().at(0)->text(), QStringLiteral("No active subscription. Choose a plan below."));
        QCOMPARE(planMeta().at(1)->text(), QStringLiteral("Wallet: 3 credits"));
        QVERIFY(meter()->isHidden());
        EntitlementsInfo titled = plan(100, 10);
        // A blank title falls back to the plan code, hence the lower-case "pro" expected below.
        titled.planTitle = QStringLiteral("  ");
        titled.renewalMessage = QStringLiteral("<b>Renews</b>");
        feed(titled);
        QVERIFY(planMeta().at(0)->text().startsWith(QStringLiteral("Active: pro · 10% remaining")));
        auto *renewal = plansPage()->findChild<QLabel *>(QStringLiteral("mutedLabel"));
        QCOMPARE(renewal->text(), QStringLiteral("<b>Renews</b>"));
        QCOMPARE(renewal->textFormat(), Qt::PlainText);
        QVERIFY(!renewal->isHidden());
    }

    // Pictures of the sections this page fills, signed out and in, and Plans in Persian.
    void pictures()
    {
        ThemeManager themes(nullptr);
        themes.applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
        for (const bool signedIn : {false, true}) {
            // Each pass starts over from the rig that init() or the previous pass left, so the
            // signed-out pictures carry no session.
            rig.reset();
            rig.prepare();
            if (signedIn)
                rig.signIn();
            rig.open(1100, 800);
            rig.page->show();
            // The window has to be on screen before its picture is taken.
            QVERIFY(QTest::qWaitForWindowExposed(rig.page.get()));
            if (signedIn)
                feed(plan(1000, 333, 20));
            for (const char *id : {"mcp", "skills", "plans", "account"}) {
                rig.page->showSection(QString::fromLatin1(id));
                QVERIFY(TestShots::save(rig.page.get(), QStringLiteral("settings"),
                                        QStringLiteral("%1-%2").arg(QLatin1String(id),
                                                                     signedIn ? QLatin1String("in") : QLatin1String("out"))));
            }
        }
        // Works on the rig left by the last pass, so the Persian picture shows the signed-in plan
        // with 33% remaining.
        LocaleManager locale(rig.settings.get());
        rig.settings->setLanguage(QStringLiteral("fa_IR"));
        locale.applyCurrentLanguage();
        // Comes after the language is applied, since the page can only rewrite its texts in the
        // language then in force.
        rig.page->retranslateUi();
        rig.page->showSection(QStringLiteral("plans"));
        QVERIFY(TestShots::save(rig.page.get(), QStringLiteral("settings"), QStringLiteral("persian-plans")));
        // The other tests compare English texts, so the language is put back.
        rig.settings->setLanguage(QStringLiteral("en"));
        locale.applyCurrentLanguage();
    }
};

VORLEX_TEST_GUI_MAIN(TestSettingsAccount)
#include "tst_settingsaccount.moc"
