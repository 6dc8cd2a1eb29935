/*
 * Checks the usage bar and the usage popover from outside, by pixels, label texts, button signals
 * and window geometry. Each test gets its own settings, stub server, API client, session, store
 * and popover, built in that order and taken down in reverse. The server holds its answers back,
 * so plan figures come from a test that emits the API client's signal by hand; the store takes
 * them and the open popover shows them. A test with a plan signs in first, then feeds, then opens.
 * The entry function lays out three offscreen screens before the application object exists,
 * because the clamping test needs them.
 */
#include "core/account/apiclient.h"
#include "core/account/entitlementstore.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/account/usagemeter.h"
#include "ui/account/usagepopover.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include <cmath>

namespace {
// Screens of the offscreen platform (see main): a wide one, a narrow one and a tiny one.
const QRect kWide(0, 0, 1280, 800);
// The screens leave gaps between them (1280 to 1400, 1650 to 1700), so a point belongs to one
// screen at most.
const QRect kNarrow(1400, 0, 250, 700);
const QRect kTiny(1700, 0, 150, 700);

// 250 of 1000 credits used gives the ratio 0.25 that withPlan() expects. Tests also rely on its
// title "Pro" and on its digits, so a change here reaches several of them.
const QByteArray kPlan = R"({"plan_code":"pro","plan_title":"Pro","status":"active","included_credits":1000,"used_credits":250,"remaining_credits":750,"wallet_balance_credits":12.5,"request_count":42,"current_period_end":"2026-03-01T00:00:00Z"})";

// A failed check inside this helper marks the test as failed but returns from the helper alone;
// the calling test runs on.
void shot(QWidget *widget, const QString &name)
{
    QVERIFY2(TestShots::save(widget, QStringLiteral("usage"), name), qPrintable(name));
}

// How many pixels wide the fill of a meter is, read from its picture: each
// pixel of the middle row counts by how far its colour lies from the bare
// track toward the fill colour.
double fillWidth(UsageMeter *meter, const QColor &fill, const QColor &track)
{
    // grab() paints the widget even though it was never shown, so no window is needed.
    const QImage image = meter->grab().toImage();
    const int y = image.height() / 2;
    const double dr = fill.redF() - track.redF();
    const double dg = fill.greenF() - track.greenF();
    const double db = fill.blueF() - track.blueF();
    // The squared distance from track to fill. The dot product of a pixel's offset with the
    // track-to-fill vector, divided by this, gives 0 at the track colour, 1 at the fill colour and
    // 0.5 halfway, as on a smoothed edge. The two colours must differ.
    const double span = dr * dr + dg * dg + db * db;
    double total = 0;
    for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        const double t = ((c.redF() - track.redF()) * dr + (c.greenF() - track.greenF()) * dg
                          + (c.blueF() - track.blueF()) * db)
            / span;
        // Clamped so that a pixel beyond either colour counts as nothing or as one whole pixel,
        // never as a negative or larger share.
        total += std::clamp(t, 0.0, 1.0);
    }
    return total;
}

// The centre tells the track colour when the bar is empty and the fill colour when it is full.
QColor centreColour(QWidget *widget)
{
    const QImage image = widget->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}
} // namespace

// The fixture's objects live for one test function: init() builds them and cleanup() drops them,
// so no figures or sign-in carry over from one test to the next.
class TestUsageWidgets final : public QObject {
    Q_OBJECT

private:
    // Declared in order of dependence: each later object is built from pointers to some of the
    // earlier ones, so the earlier ones must outlive it.
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<StubHttpServer> m_server;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<SessionManager> m_session;
    std::unique_ptr<EntitlementStore> m_store;
    std::unique_ptr<UsagePopover> m_popover;

    // Writes a made-up session straight into the settings, with no request to the server. It has
    // to run before feed(), because figures that arrive while nobody is signed in are dropped.
    void signIn()
    {
        QVERIFY(m_settings->setSession(QStringLiteral("tok"), QStringLiteral("ref"), 7,
                                       QStringLiteral("u@example.com"), QStringLiteral("U")));
    }

    // Stands in for a server answer by emitting the client's own signal. Some tests read the
    // labels right after this returns, so the way from the signal to the open popover has to stay
    // synchronous.
    void feed(const QByteArray &json)
    {
        emit m_api->entitlementsFinished(EntitlementsInfo::fromJson(QJsonDocument::fromJson(json).object()));
    }

    // These lookups go by object name and give null when a name changes, which would crash a test
    // at the first use rather than fail a comparison.
    UsageMeter *meter() const { return m_popover->findChild<UsageMeter *>(QStringLiteral("usageMeter")); }
    QLabel *label(const char *name) const { return m_popover->findChild<QLabel *>(QLatin1String(name)); }
    QList<QLabel *> metaLabels() const { return m_popover->findChildren<QLabel *>(QStringLiteral("usagePopoverMeta")); }
    // Compares the whole visible text, ellipsis included, and finds hidden buttons too: a hit
    // proves that the button exists, not that the user sees it.
    QPushButton *button(const QString &text) const
    {
        for (QPushButton *b : m_popover->findChildren<QPushButton *>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
    QWidget *accountArea() const { return m_popover->findChild<QWidget *>(QStringLiteral("usagePopoverAccount")); }

    // Waits until the popover is visible. When it is already open the wait ends at once, so a test
    // hides it before it opens it again.
    void open(UsagePopover::Mode mode = UsagePopover::Usage)
    {
        m_popover->popupAt(QPoint(200, 200), mode, false);
        QTRY_VERIFY_WITH_TIMEOUT(m_popover->isVisible(), 10000);
    }

private slots:
    void init()
    {
        // The settings start fresh before they are opened, so a session or preference stored by an
        // earlier test can't leak in.
        SettingsFixture::fresh();
        m_settings = SettingsFixture::open();
        m_server = std::make_unique<StubHttpServer>();
        QVERIFY(m_server->listen());
        StubHttpResponse held;
        // Requests stay unanswered. An answer, even an error, could otherwise reach the store in
        // the middle of a test and disturb the fed figures.
        held.neverAnswer = true;
        m_server->setFallback(held);
        // The address of the stub goes into the settings before the client is built from them, so
        // requests go to this process and not to a real service.
        m_settings->setCustomApiBaseUrlEnabled(true);
        m_settings->setApiBaseUrl(m_server->baseUrl());
        m_api = std::make_unique<ApiClient>(m_settings.get());
        m_session = std::make_unique<SessionManager>(m_settings.get(), m_api.get());
        m_store = std::make_unique<EntitlementStore>(m_settings.get(), m_api.get(), m_session.get());
        m_popover = std::make_unique<UsagePopover>(m_store.get(), m_session.get());
    }

    void cleanup()
    {
        // Reverse order of init(): the popover goes before the store and session it points to, and
        // the settings go last because the client, session and store hold them.
        m_popover.reset();
        m_store.reset();
        m_session.reset();
        m_api.reset();
        m_server.reset();
        m_settings.reset();
        // Locale and layout direction belong to the whole process. They are put back here and not
        // in the Persian test, since QtTest runs cleanup() even after a failed check.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }

    void meterFill_data()
    {
        // The full width is 199 for a 200 px meter, and the other rows scale from it: 0.25 * 199 =
        // 49.75 and 0.5 * 199 = 99.5. At 0.01 the share would be about 2 px, but the fill keeps a
        // least width of 7, one less than the meter's height of 8.
        QTest::addColumn<double>("ratio");
        QTest::addColumn<double>("width");
        QTest::newRow("above 1 paints a full bar") << 1.7 << 199.0;
        QTest::newRow("negative paints only the track") << -0.3 << 0.0;
        QTest::newRow("NaN paints only the track") << std::nan("") << 0.0;
        QTest::newRow("0.01 still fills the track height") << 0.01 << 7.0;
        QTest::newRow("a quarter") << 0.25 << 49.75;
        QTest::newRow("a half") << 0.5 << 99.5;
    }

    void meterFill()
    {
        QFETCH(double, ratio);
        QFETCH(double, width);
        const BrandPalette palette = BrandPalette::current();
        // A meter without a ratio shows bare track at its centre, so the track colour is measured
        // and not written down here.
        UsageMeter bare;
        bare.resize(200, 8);
        const QColor track = centreColour(&bare);
        UsageMeter meter;
        meter.resize(200, 8);
        meter.setTone(EntitlementsInfo::Ok);
        meter.setRatio(ratio);
        // NaN fails both comparisons, so this also proves that setRatio() replaced it by a number.
        QVERIFY(meter.ratio() >= 0 && meter.ratio() <= 1);
        const double measured = fillWidth(&meter, palette.success, track);
        // One pixel of tolerance leaves room for the smoothed ends of the bar.
        QVERIFY2(std::abs(measured - width) <= 1.0, qPrintable(QStringLiteral("fill %1 px").arg(measured)));
    }

    void meterToneColours_data()
    {
        QTest::addColumn<int>("tone");
        QTest::addColumn<QString>("role");
        QTest::newRow("ok: success") << int(EntitlementsInfo::Ok) << "success";
        QTest::newRow("warning: accent") << int(EntitlementsInfo::Warning) << "accent";
        QTest::newRow("exhausted: danger") << int(EntitlementsInfo::Exhausted) << "danger";
        QTest::newRow("neutral: accent") << int(EntitlementsInfo::Neutral) << "accent";
    }

    void meterToneColours()
    {
        QFETCH(int, tone);
        QFETCH(QString, role);
        const BrandPalette palette = BrandPalette::current();
        // Any role other than success and danger ends at the accent colour, which the warning and
        // neutral rows share.
        const QColor expected = role == QLatin1String("success") ? palette.success
            : role == QLatin1String("danger")                    ? palette.danger
                                                                 : palette.accent;
        UsageMeter meter;
        meter.resize(200, 8);
        meter.setTone(EntitlementsInfo::Tone(tone));
        // With a full bar the centre pixel lies inside the fill.
        meter.setRatio(1);
        QCOMPARE(centreColour(&meter).name(), expected.name());
        QCOMPARE(meter.sizeHint(), QSize(200, 8));
        QCOMPARE(meter.minimumSizeHint(), QSize(80, 6));
        QCOMPARE(meter.objectName(), QStringLiteral("usageMeter"));
    }

    void signedOut()
    {
        feed(kPlan); // dropped: nobody is signed in
        open(UsagePopover::Account);
        QCOMPARE(label("usagePopoverTitle")->text(), QStringLiteral("Not signed in"));
        QCOMPARE(label("usagePopoverStatus")->text(), QString());
        QCOMPARE(label("usagePopoverRemaining")->text(), QStringLiteral("Sign in to see plan usage."));
        // isHidden() tells whether the label itself was hidden, whatever the state of its parents.
        for (QLabel *meta : metaLabels())
            QVERIFY(meta->isHidden());
        QCOMPARE(meter()->ratio(), 0.0);
        QVERIFY(button(QStringLiteral("Plans")));
        QVERIFY(button(QString::fromUtf8("Account settings…")));
        QVERIFY(button(QStringLiteral("Sign out")));
        shot(m_popover.get(), QStringLiteral("signed-out"));
    }

    void withPlan_data()
    {
        // The tone is compared by number: 1, 2 and 3 go with the pictures tone-ok, tone-warning
        // and tone-exhausted. In these rows two meta lines show with any plan, and request_count
        // and current_period_end add one each: kPlan has both and shows 4, "running low" has one
        // and shows 3, the row with neither shows 2.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("onDemand");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("status");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<int>("tone");
        QTest::addColumn<int>("shownMeta");
        QTest::addColumn<QString>("shot");

        QTest::newRow("comfortable plan") << kPlan << false << "Pro" << "active" << 0.25 << 1 << 4 << "tone-ok";
        QTest::newRow("running low")
            << QByteArray(R"({"plan_code":"pro","plan_title":"Pro","status":"trialing","included_credits":1000,"used_credits":900,"remaining_credits":100,"request_count":3})")
            << false << "Pro" << "trialing" << 0.9 << 2 << 3 << "tone-warning";
        // No status comes with this plan, and "active" is expected in its place.
        QTest::newRow("exhausted")
            << QByteArray(R"({"plan_code":"pro","plan_title":"Pro","included_credits":1000,"used_credits":1000,"remaining_credits":0,"current_period_end":"2026-03-01T00:00:00Z"})")
            << false << "Pro" << "active" << 1.0 << 3 << 3 << "tone-exhausted";
        // A title of blanks gives way to the plan code, and a blank status to "active". Nothing
        // says how much was used, so the empty bar follows from 1000 remaining of 1000.
        QTest::newRow("remaining reaches included: empty bar")
            << QByteArray(R"({"plan_code":"pro","plan_title":"  ","status":"  ","included_credits":1000,"remaining_credits":1000})")
            << false << "pro" << "active" << 0.0 << 1 << 2 << "";
        // With nothing included there is no share to compute by division; the bar is expected full
        // with tone 2, although 30 credits remain.
        QTest::newRow("no included credits: full bar")
            << QByteArray(R"({"plan_code":"payg","included_credits":0,"remaining_credits":30})") << true << "payg"
            << "active" << 1.0 << 2 << 2 << "";
        // The counts are the largest 32-bit int and the credits lie far beyond it, so a narrowing
        // conversion would show up. The ratio must still end at 1.0.
        QTest::newRow("huge figures from the server")
            << QByteArray(R"({"plan_code":"pro","plan_title":"Enterprise","included_credits":2147483647,"used_credits":1e18,"remaining_credits":-1e18,"wallet_balance_credits":1e15,"request_count":2147483647})")
            << true << "Enterprise" << "active" << 1.0 << 2 << 3 << "huge-figures";
    }

    void withPlan()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, onDemand);
        // This local hides the helper of the same name, hence the call to ::shot at the end.
        QFETCH(QString, shot);
        m_settings->setPreference(QStringLiteral("on_demand_usage"), onDemand);
        signIn();
        feed(json);
        open();
        QTEST(label("usagePopoverTitle")->text(), "title");
        QTEST(label("usagePopoverStatus")->text(), "status");
        QTEST(meter()->ratio(), "ratio");
        QTEST(int(meter()->tone()), "tone");
        // Compared with the store's own sentence, so that the wording may change without breaking
        // this test.
        QCOMPARE(label("usagePopoverRemaining")->text(), m_store->remainingLine());
        int shown = 0;
        for (QLabel *meta : metaLabels())
            shown += meta->isHidden() ? 0 : 1;
        QTEST(shown, "shownMeta");
        QVERIFY(button(QStringLiteral("Manage plan")));
        // The on-demand line always shows with a plan.
        bool onDemandShown = false;
        for (QLabel *meta : metaLabels())
            onDemandShown |= !meta->isHidden() && meta->text().startsWith(QLatin1String("On-demand:"));
        QVERIFY(onDemandShown);
        QCOMPARE(m_popover->width(), 280);
        if (!shot.isEmpty())
            ::shot(m_popover.get(), shot);
    }

    void withoutPlan()
    {
        signIn();
        // An empty plan code means no plan, and then the request count and period end that came
        // with it must stay hidden.
        feed(R"({"plan_code":"","request_count":5,"current_period_end":"2026-03-01T00:00:00Z"})");
        open();
        QCOMPARE(label("usagePopoverTitle")->text(), QStringLiteral("No active plan"));
        QCOMPARE(label("usagePopoverStatus")->text(), QString());
        QCOMPARE(label("usagePopoverRemaining")->text(), QStringLiteral("Subscribe to use cloud AI."));
        for (QLabel *meta : metaLabels())
            QVERIFY(meta->isHidden());
        QCOMPARE(meter()->ratio(), 0.0);
        QCOMPARE(int(meter()->tone()), 0);
        QVERIFY(button(QStringLiteral("Choose a plan")));
        shot(m_popover.get(), QStringLiteral("no-plan"));
    }

    // One popover serves both modes, so the account area has to appear and also go away again when
    // the mode changes back.
    void modes()
    {
        signIn();
        feed(kPlan);
        open(UsagePopover::Usage);
        QVERIFY(accountArea()->isHidden());
        m_popover->hide();
        open(UsagePopover::Account);
        QVERIFY(!accountArea()->isHidden());
        QCOMPARE(m_popover->mode(), UsagePopover::Account);
        shot(m_popover.get(), QStringLiteral("account-mode"));
        m_popover->hide();
        open(UsagePopover::Usage);
        QVERIFY(accountArea()->isHidden());
    }

    void buttons_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("which");
        QTest::newRow("plan button") << "Manage plan" << 0;
        QTest::newRow("account settings") << QString::fromUtf8("Account settings…") << 1;
        QTest::newRow("sign out") << "Sign out" << 2;
    }

    void buttons()
    {
        // `which` numbers the spy that must fire: 0 plan, 1 account settings, 2 sign out. The
        // other two must stay at zero.
        QFETCH(QString, text);
        QFETCH(int, which);
        signIn();
        feed(kPlan);
        QSignalSpy plan(m_popover.get(), &UsagePopover::managePlanRequested);
        QSignalSpy account(m_popover.get(), &UsagePopover::accountSettingsRequested);
        QSignalSpy signOut(m_popover.get(), &UsagePopover::signOutRequested);
        open(UsagePopover::Account);
        QPushButton *b = button(text);
        QVERIFY(b);
        QTest::mouseClick(b, Qt::LeftButton);
        // The click also closes the popover; the signals are counted once it is gone.
        QTRY_VERIFY_WITH_TIMEOUT(!m_popover->isVisible(), 10000);
        QCOMPARE(plan.size(), which == 0 ? 1 : 0);
        QCOMPARE(account.size(), which == 1 ? 1 : 0);
        QCOMPARE(signOut.size(), which == 2 ? 1 : 0);
    }

    void followsStoreWhileOpen()
    {
        signIn();
        feed(kPlan);
        open();
        // Taken before the long title arrives, to show below that the open window grows or shrinks
        // with its text.
        const int before = m_popover->height();
        feed(R"({"plan_code":"max","plan_title":"Max plan with a much longer name that has to wrap onto a second line","included_credits":100,"remaining_credits":10})");
        QCOMPARE(label("usagePopoverTitle")->text(),
                 QStringLiteral("Max plan with a much longer name that has to wrap onto a second line"));
        // No used_credits here: the ratio comes from the remainder, (100 - 10) / 100 = 0.9.
        QCOMPARE(meter()->ratio(), 0.9);
        QTRY_VERIFY_WITH_TIMEOUT(m_popover->height() != before, 10000);
        // Closed, it ignores the store; the next opening refills it.
        m_popover->hide();
        feed(kPlan);
        QCOMPARE(label("usagePopoverTitle")->text(),
                 QStringLiteral("Max plan with a much longer name that has to wrap onto a second line"));
        open();
        QCOMPARE(label("usagePopoverTitle")->text(), QStringLiteral("Pro"));
    }

    void screenClamping_data()
    {
        // `check` names the one edge that a row tests, and `width` the expected popover width: 280
        // px, less on a screen that can't hold it with 8 px free on both sides.
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<bool>("above");
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("check");

        // QRect::right() is the last pixel inside, 1279 here, so the expected right edge is 1279 -
        // 8 - 1 = 1270 and the popover starts at 991.
        QTest::newRow("near the right edge") << QPoint(1270, 100) << false << kWide << 280 << "right";
        QTest::newRow("near the bottom edge") << QPoint(100, 795) << false << kWide << 280 << "bottom";
        QTest::newRow("above, near the top edge") << QPoint(100, 20) << true << kWide << 280 << "top";
        // The popover ends 6 px above the point: its last row is 600 - 6 - 1 = 593.
        QTest::newRow("above, with room") << QPoint(100, 600) << true << kWide << 280 << "above";
        // 250 - 2 * 8 = 234, starting at 1400 + 8 = 1408.
        QTest::newRow("250 px wide screen") << QPoint(1410, 100) << false << kNarrow << 234 << "left";
        // 150 - 2 * 8 would be 134, but the width stops shrinking at 200. The left margin wins
        // then, and the popover runs past the right edge.
        QTest::newRow("150 px wide screen") << QPoint(1710, 100) << false << kTiny << 200 << "left";
    }

    void screenClamping()
    {
        QFETCH(QPoint, at);
        QFETCH(bool, above);
        QFETCH(QRect, screen);
        QFETCH(QString, check);
        // Null when the point lies on no screen, which means that the layout written by the entry
        // function did not take effect.
        QScreen *target = QGuiApplication::screenAt(at);
        QVERIFY2(target, "the offscreen platform did not take the screen layout");
        QCOMPARE(target->availableGeometry(), screen);
        signIn();
        feed(kPlan);
        m_popover->popupAt(at, UsagePopover::Account, above);
        QTRY_VERIFY_WITH_TIMEOUT(m_popover->isVisible(), 10000);
        QTEST(m_popover->width(), "width");
        const QRect g = m_popover->geometry();
        if (check == QLatin1String("right"))
            QCOMPARE(g.right(), screen.right() - 8 - 1);
        else if (check == QLatin1String("bottom"))
            QCOMPARE(g.y(), screen.bottom() - g.height() - 8);
        else if (check == QLatin1String("top"))
            QCOMPARE(g.y(), screen.top() + 8);
        else if (check == QLatin1String("above"))
            QCOMPARE(g.bottom(), at.y() - 6 - 1);
        else if (check == QLatin1String("left"))
            QCOMPARE(g.x(), screen.left() + 8);
        // Reopened on a wide screen it is 280 px again.
        m_popover->hide();
        m_popover->popupAt(QPoint(100, 100), UsagePopover::Usage, false);
        // Read with no wait: popupAt() has to set the width itself and not leave it to a later
        // layout pass.
        QCOMPARE(m_popover->width(), 280);
    }

    void styleFollowsTheme()
    {
        ThemeManager theme(m_settings.get());
        UsagePopover popover(m_store.get(), m_session.get());
        m_settings->setThemeMode(AppSettings::ThemeMode::Light);
        theme.applyCurrentTheme();
        // The light style is asked for by hand. After the switch to dark nobody calls this, so the
        // popover has to notice the new theme by itself.
        popover.refreshFromStore();
        QVERIFY(popover.styleSheet().contains(BrandPalette::light().surface.name()));
        m_settings->setThemeMode(AppSettings::ThemeMode::Dark);
        theme.applyCurrentTheme();
        QTRY_VERIFY_WITH_TIMEOUT(popover.styleSheet().contains(BrandPalette::dark().surface.name()), 10000);
        QVERIFY(popover.styleSheet().contains(QStringLiteral("QWidget#usagePopover {  background: %1;  border: 1px solid %2;")
                                                  .arg(BrandPalette::dark().surface.name(),
                                                       BrandPalette::dark().border.name())));
    }

    void persianRightToLeft()
    {
        // Set before the popover is built, because this test needs its own popover, made under the
        // Persian locale and the mirrored layout.
        QLocale::setDefault(QLocale(QLocale::Persian, QLocale::Iran));
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
        UsagePopover popover(m_store.get(), m_session.get());
        m_settings->setPreference(QStringLiteral("on_demand_usage"), true);
        signIn();
        feed(kPlan);
        popover.popupAt(QPoint(600, 200), UsagePopover::Account, false);
        QTRY_VERIFY_WITH_TIMEOUT(popover.isVisible(), 10000);
        QVERIFY(popover.isRightToLeft());
        // U+06F2 is the Persian digit two: the figures follow the locale, not just the words.
        QVERIFY(popover.findChild<QLabel *>(QStringLiteral("usagePopoverMeta"))->text().contains(QChar(0x06F2)));
        shot(&popover, QStringLiteral("tone-ok-fa-rtl"));
    }
};

// A hand-written entry, because the platform plugin reads QT_QPA_PLATFORM while QApplication is
// constructed: the screen file has to be complete and closed by then.
VORLEX_TEST_ENTRY
{
    TestEnv::isolate();
    // Three screens side by side, so that the popover's clamping is seen on
    // wide, narrow and tiny available areas.
    const QString config = TestEnv::root() + QStringLiteral("/offscreen-screens.json");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    const auto screen = [](const char *name, const QRect &r) {
        // 96 dpi and a pixel ratio of 1 make one logical pixel one picture pixel, on which the
        // measured widths rely.
        return QJsonObject{{QStringLiteral("name"), QLatin1String(name)}, {QStringLiteral("x"), r.x()},
                           {QStringLiteral("y"), r.y()},                  {QStringLiteral("width"), r.width()},
                           {QStringLiteral("height"), r.height()},        {QStringLiteral("logicalDpi"), 96},
                           {QStringLiteral("logicalBaseDpi"), 96},        {QStringLiteral("dpr"), 1}};
    };
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("screens"),
                                          QJsonArray{screen("wide", kWide), screen("narrow", kNarrow),
                                                     screen("tiny", kTiny)}}})
                   .toJson());
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.toUtf8());
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    TestUsageWidgets tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_usagewidgets.moc"
