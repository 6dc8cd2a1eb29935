/*
 * Drives a real ActivityBar widget through simulated clicks, resizes and theme switches, and
 * checks its marks, badges, tooltips, popovers and signals. Before each test, init() builds fresh
 * settings, a theme, a stub HTTP server, an API client and a session, and services() hands these
 * to the bar as raw pointers. Tests that need a plan or announcements first call
 * signInWithStores(), which creates the two account stores. That call has to come before the bar
 * is constructed, because services() copies the pointers as they are at that moment. cleanup()
 * then tears everything down in reverse order.
 */
#include "core/account/apiclient.h"
#include "core/account/entitlementstore.h"
#include "core/account/productnotificationstore.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/account/notificationinboxpopover.h"
#include "ui/account/usagepopover.h"
#include "ui/chrome/activitybar.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QtTest>

namespace {

const QString kArea = QStringLiteral("activitybar");
// Path of the stubbed GET that fills the inbox store. Requests without a stub of their own get the
// fallback from init(), which never answers.
const QString kInbox = QStringLiteral("/api/v1/notifications/inbox");
// The figures agree with each other: 1000 included minus 250 used leaves 750 remaining. The title
// "Pro" is what signedInWithStores() later looks for in the account tooltip.
const QByteArray kPlan = R"({"plan_code":"pro","plan_title":"Pro","status":"active","included_credits":1000,"used_credits":250,"remaining_credits":750,"wallet_balance_credits":12.5,"request_count":42,"current_period_end":"2026-03-01T00:00:00Z"})";

// Builds a reply with n announcements whose ids run from 1 to n, so a test can address one by
// number, as dismiss(1) does. With n = 0 the list is present but empty.
QByteArray inboxOf(int n)
{
    QJsonArray items;
    for (int i = 1; i <= n; ++i) {
        items.append(QJsonObject{{QStringLiteral("id"), i},
                                 {QStringLiteral("title"), QStringLiteral("Announcement %1").arg(i)},
                                 {QStringLiteral("body"), QStringLiteral("Body %1.").arg(i)}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("items"), items}}).toJson(QJsonDocument::Compact);
}

// Finds a button by its exact text, which stays set on the button even while the bar shows icons
// alone. Returns the first match or null. Most callers use the result unchecked, so a changed
// label has to be changed here in the tests as well.
QToolButton *buttonTexted(const QWidget *bar, const QString &text)
{
    for (QToolButton *b : bar->findChildren<QToolButton *>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

QToolButton *viewButton(const QWidget *bar, AppSettings::Activity activity)
{
    // Explorer leaves the switch and shares the final return with values outside the enum, so both
    // give the "Files" button. Without a default branch, the compiler can warn when a new activity
    // is not handled here.
    switch (activity) {
    case AppSettings::Activity::Search:
        return buttonTexted(bar, QStringLiteral("Search"));
    case AppSettings::Activity::Terminal:
        return buttonTexted(bar, QStringLiteral("Term"));
    case AppSettings::Activity::SourceControl:
        return buttonTexted(bar, QStringLiteral("Git"));
    case AppSettings::Activity::Agents:
        return buttonTexted(bar, QStringLiteral("Agents"));
    case AppSettings::Activity::Explorer:
        break;
    }
    return buttonTexted(bar, QStringLiteral("Files"));
}

// The badges all carry the object name "activityBadge", so a badge can only be told apart through
// the host widget around it. Gives null when the host or its badge does not exist.
QLabel *badgeIn(const QWidget *bar, const char *host)
{
    auto *h = bar->findChild<QWidget *>(QLatin1String(host));
    return h ? h->findChild<QLabel *>(QStringLiteral("activityBadge")) : nullptr;
}

// The colour of the most opaque pixel: the stroke colour of a one-colour icon.
QColor strokeColour(const QIcon &icon, int size = 24)
{
    // ARGB32 keeps colour and alpha separate, so the reading is not darkened by premultiplied
    // alpha. Antialiased edge pixels have lower alpha and lose to the solid stroke; among equally
    // opaque pixels the first one stays. A null icon yields an image without pixels, and so
    // transparent black.
    const QImage image = icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
    QColor best(0, 0, 0, 0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > best.alpha())
                best = c;
        }
    }
    return best;
}

// Allows for rounding while an icon is rendered: each channel may differ by up to 2, so 100
// matches 102 but not 103. Alpha is ignored.
bool sameRgb(const QColor &a, const QColor &b)
{
    return qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2 && qAbs(a.blue() - b.blue()) <= 2;
}

} // namespace

// Qt Test runs each private slot as a test, once per row where a matching _data slot exists, with
// init() and cleanup() around every run. State therefore does not carry over from one row to the
// next through these members.
class TestActivityBar final : public QObject {
    Q_OBJECT

private:
    // Declared in order of dependency: later objects are built with raw pointers to earlier ones.
    // Implicit destruction would also run backwards, matching cleanup().
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ThemeManager> m_theme;
    std::unique_ptr<StubHttpServer> m_server;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<SessionManager> m_session;
    std::unique_ptr<EntitlementStore> m_entitlements;
    std::unique_ptr<ProductNotificationStore> m_inbox;

    // The pointers are borrowed, so a bar must be gone before cleanup() resets the members. Bars
    // on the stack, or owned by a window on the stack, meet this. The entitlements and
    // productNotifications pointers stay null unless signInWithStores() ran earlier in the same
    // test.
    UiServices services() const
    {
        UiServices s;
        s.settings = m_settings.get();
        s.theme = m_theme.get();
        s.apiClient = m_api.get();
        s.session = m_session.get();
        s.entitlements = m_entitlements.get();
        s.productNotifications = m_inbox.get();
        return s;
    }

    // Signs in on the stand-in backend: a plan and `unread` announcements.
    void signInWithStores(int unread)
    {
        // Has to be in place before the inbox store exists; a request sent earlier would meet the
        // fallback and stay unanswered.
        m_server->setResponse("GET", kInbox, StubHttpResponse::json(200, inboxOf(unread)));
        // The QVERIFY and QTRY macros return from this helper only. After a failure here the
        // calling test goes on running, although it is already recorded as failed.
        QVERIFY(m_settings->setSession(QStringLiteral("tok"), QStringLiteral("ref"), 7,
                                       QStringLiteral("ada@example.com"), QStringLiteral("Ada")));
        m_entitlements = std::make_unique<EntitlementStore>(m_settings.get(), m_api.get(), m_session.get());
        // Emits the client's own signal in place of a server round trip, so the plan arrives at
        // once. The entitlement store must already exist at this point, or nothing would be there
        // to receive it.
        emit m_api->entitlementsFinished(EntitlementsInfo::fromJson(QJsonDocument::fromJson(kPlan).object()));
        QVERIFY(!m_entitlements->accountSummaryText().isEmpty());
        m_inbox = std::make_unique<ProductNotificationStore>(m_settings.get(), m_api.get(), m_session.get(), nullptr);
        // The inbox, unlike the plan, travels over HTTP, so the event loop has to run until the
        // items are in. With unread = 0 the condition can hold straight away.
        QTRY_COMPARE_WITH_TIMEOUT(m_inbox->items().size(), unread, 10000);
    }

    void shot(QWidget *widget, const QString &name)
    {
        // Delivers pending layout and style events first, so the image shows the settled state and
        // not one from before the last change.
        QCoreApplication::sendPostedEvents();
        QVERIFY(TestShots::save(widget, kArea, name));
    }

private slots:
    void init()
    {
        QApplication::setLayoutDirection(Qt::LeftToRight);
        // The order matters: the stored settings are reset before they are opened, and the theme
        // manager needs the opened settings. Light is applied explicitly so that colour checks
        // start from a known palette.
        SettingsFixture::fresh();
        m_settings = SettingsFixture::open();
        m_theme = std::make_unique<ThemeManager>(m_settings.get());
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
        m_server = std::make_unique<StubHttpServer>();
        QVERIFY(m_server->listen());
        // Requests a test has not stubbed stay pending. Neither an error reply nor unexpected data
        // can then change the bar in the middle of a test.
        StubHttpResponse held;
        held.neverAnswer = true;
        m_server->setFallback(held);
        // The address is known once the server listens, and it is stored before the client and the
        // session are created, so both start out pointing at the stub.
        m_settings->setCustomApiBaseUrlEnabled(true);
        m_settings->setApiBaseUrl(m_server->baseUrl());
        m_api = std::make_unique<ApiClient>(m_settings.get());
        m_session = std::make_unique<SessionManager>(m_settings.get(), m_api.get());
    }

    void cleanup()
    {
        // Reverse order of creation, since each object may still use the ones made before it while
        // it is being destroyed. The layout direction is application-wide, so it is restored here
        // even when rightToLeftMirrorsTheRow() fails halfway.
        m_inbox.reset();
        m_entitlements.reset();
        m_session.reset();
        m_api.reset();
        m_server.reset();
        m_theme.reset();
        m_settings.reset();
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }

    // --- selection -------------------------------------------------------

    void startsVerticalOnExplorerSignedOut()
    {
        ActivityBar bar(services());
        QCOMPARE(bar.barOrientation(), Qt::Vertical);
        QCOMPARE(bar.property("barOrientation").toString(), QStringLiteral("vertical"));
        QCOMPARE(bar.width(), 56);
        QCOMPARE(bar.currentActivity(), AppSettings::Activity::Explorer);
        QVERIFY(viewButton(&bar, AppSettings::Activity::Explorer)->isChecked());
        // This bar is never shown, so isVisible() would be false for every child and prove
        // nothing. isHidden() reports whether the widget itself has been hidden.
        QVERIFY(bar.findChild<QWidget *>(QStringLiteral("activityNotifyHost"))->isHidden());
        for (QLabel *badge : bar.findChildren<QLabel *>(QStringLiteral("activityBadge")))
            QVERIFY(badge->isHidden());
        QCOMPARE(buttonTexted(&bar, QStringLiteral("Account"))->toolTip(), QStringLiteral("Account"));
    }

    void clickOnCurrentAsksToHide()
    {
        ActivityBar bar(services());
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        QSignalSpy chosen(&bar, &ActivityBar::activityChosen);
        QSignalSpy off(&bar, &ActivityBar::activityToggledOff);
        // Explorer is current from the start, so this first click already lands on the selected
        // view. The bar reports the wish to hide it, does not report a choice, and keeps Explorer
        // as current.
        QTest::mouseClick(viewButton(&bar, AppSettings::Activity::Explorer), Qt::LeftButton);
        QCOMPARE(off.count(), 1);
        QCOMPARE(off.at(0).at(0).value<AppSettings::Activity>(), AppSettings::Activity::Explorer);
        QCOMPARE(chosen.count(), 0);
        QCOMPARE(bar.currentActivity(), AppSettings::Activity::Explorer);
    }

    void clickOnAnotherMovesMarksBeforeSignal()
    {
        ActivityBar bar(services());
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        QSignalSpy off(&bar, &ActivityBar::activityToggledOff);
        const BrandPalette palette = BrandPalette::current();
        bool checkedAtSignal = false;
        bool accentAtSignal = false;
        bool explorerMutedAtSignal = false;
        // The lambda runs inside the emission, so the flags record what a listener sees at that
        // moment. Checking only after the click would also pass if the marks moved after the
        // signal, leaving listeners with the old selection.
        connect(&bar, &ActivityBar::activityChosen, this, [&](AppSettings::Activity a) {
            QToolButton *search = viewButton(&bar, AppSettings::Activity::Search);
            QToolButton *explorer = viewButton(&bar, AppSettings::Activity::Explorer);
            checkedAtSignal = a == AppSettings::Activity::Search && search->isChecked() && !explorer->isChecked();
            // The chosen view takes the accent colour, and the one left behind goes back to muted.
            // The icons must already be redrawn here, not just the checked state.
            accentAtSignal = sameRgb(strokeColour(search->icon()), palette.accent);
            explorerMutedAtSignal = sameRgb(strokeColour(explorer->icon()), palette.textMuted);
        });
        QSignalSpy chosen(&bar, &ActivityBar::activityChosen);
        QTest::mouseClick(viewButton(&bar, AppSettings::Activity::Search), Qt::LeftButton);
        QCOMPARE(chosen.count(), 1);
        QCOMPARE(off.count(), 0);
        QVERIFY(checkedAtSignal);
        QVERIFY(accentAtSignal);
        QVERIFY(explorerMutedAtSignal);
        QCOMPARE(bar.currentActivity(), AppSettings::Activity::Search);
    }

    void outOfRangeActivitySelectsExplorer()
    {
        ActivityBar bar(services());
        // Starting from Agents makes the fallback observable; from the initial Explorer the test
        // would pass even if the call did nothing.
        bar.setCurrentActivity(AppSettings::Activity::Agents);
        QSignalSpy chosen(&bar, &ActivityBar::activityChosen);
        // 9 matches no activity, so the bar falls back to Explorer. A selection made from code
        // must not emit activityChosen, which stands for a user's click.
        bar.setCurrentActivity(AppSettings::Activity(9));
        QCOMPARE(bar.currentActivity(), AppSettings::Activity::Explorer);
        QVERIFY(viewButton(&bar, AppSettings::Activity::Explorer)->isChecked());
        QVERIFY(!viewButton(&bar, AppSettings::Activity::Agents)->isChecked());
        QCOMPARE(chosen.count(), 0);
    }

    void themeChangeRetintsIcons()
    {
        ActivityBar bar(services());
        QToolButton *explorer = viewButton(&bar, AppSettings::Activity::Explorer);
        QVERIFY(sameRgb(strokeColour(explorer->icon()), BrandPalette::light().accent));
        // The colours are compared right after this call without running the event loop, so the
        // icons must be redrawn synchronously. Explorer, being current, follows the new accent,
        // while Settings follows the muted text colour.
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::VsCodeDark);
        QVERIFY(sameRgb(strokeColour(explorer->icon()), BrandPalette::vscodeDark().accent));
        QVERIFY(sameRgb(strokeColour(buttonTexted(&bar, QStringLiteral("Settings"))->icon()),
                        BrandPalette::vscodeDark().textMuted));
    }

    // A change of state draws again only the icons whose colour it changes.
    void iconKeptWhileItsColourStays()
    {
        ActivityBar bar(services());
        // An icon's cache key changes when the icon is replaced or altered, so equal keys mean the
        // button kept its icon. Buttons without an icon are left out.
        const auto keys = [&bar] {
            QHash<QToolButton *, qint64> out;
            for (QToolButton *button : bar.findChildren<QToolButton *>())
                if (!button->icon().isNull())
                    out.insert(button, button->icon().cacheKey());
            return out;
        };
        const QHash<QToolButton *, qint64> before = keys();
        // Makes sure there is something to compare, as two empty maps would agree trivially.
        // findChildren() also returns buttons that are hidden.
        QCOMPARE(before.size(), 8);
        bar.setCurrentActivity(AppSettings::Activity::Search);
        bar.setBarOrientation(Qt::Horizontal);
        const QHash<QToolButton *, qint64> after = keys();
        QCOMPARE(after.size(), 8);
        QSet<QToolButton *> drawnAgain;
        // A button missing from the second map would give 0 here and so count as drawn again, not
        // slip through.
        for (auto it = before.constBegin(); it != before.constEnd(); ++it)
            if (after.value(it.key()) != it.value())
                drawnAgain.insert(it.key());
        QToolButton *search = viewButton(&bar, AppSettings::Activity::Search);
        // Explorer went from accent to muted and Search the other way. The remaining icons keep
        // their colour, and turning the bar horizontal must not redraw them either.
        QCOMPARE(drawnAgain, (QSet<QToolButton *>{viewButton(&bar, AppSettings::Activity::Explorer), search}));
        QVERIFY(sameRgb(strokeColour(search->icon()), BrandPalette::current().accent));
    }

    // --- badges ----------------------------------------------------------

    void badges_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        // Empty text means the badge is hidden; the width in such a row is never checked. The
        // other rows sit on the limits: the badge widens from 16 to 20 px between 9 and 10, and
        // from 100 on the text is capped at "99+" with 26 px.
        QTest::newRow("zero hides") << 0 << QString() << 0;
        QTest::newRow("negative hides") << -5 << QString() << 0;
        QTest::newRow("one") << 1 << QStringLiteral("1") << 16;
        QTest::newRow("nine") << 9 << QStringLiteral("9") << 16;
        QTest::newRow("ten") << 10 << QStringLiteral("10") << 20;
        QTest::newRow("ninety-nine") << 99 << QStringLiteral("99") << 20;
        QTest::newRow("a hundred") << 100 << QStringLiteral("99+") << 26;
        QTest::newRow("two billion") << 2000000000 << QStringLiteral("99+") << 26;
    }

    void badges()
    {
        QFETCH(int, count);
        QFETCH(QString, text);
        QFETCH(int, width);
        ActivityBar bar(services());
        // The bar has to be on screen, because the visibility checks below use isVisible(), which
        // is false for children of an unshown window.
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        bar.setSourceControlBadge(count);
        bar.setAgentsBadge(count);
        for (const char *host : {"activityScmHost", "activityAgentsHost"}) {
            QLabel *badge = badgeIn(&bar, host);
            QVERIFY(badge);
            QCOMPARE(badge->isVisible(), !text.isEmpty());
            if (text.isEmpty())
                continue;
            QCOMPARE(badge->text(), text);
            QCOMPARE(badge->size(), QSize(width, 16));
            // Bottom-right corner of its host.
            const QWidget *h = badge->parentWidget();
            // The badge keeps 3 px from the right edge and 1 px from the bottom. In a host of 56
            // by 44 px, a 20 px badge sits at x = 56 - 20 - 3 = 33 and y = 44 - 16 - 1 = 27. The
            // lower bound of 0 keeps it inside a host smaller than the badge.
            QCOMPARE(badge->pos(), QPoint(qMax(0, h->width() - width - 3), qMax(0, h->height() - 16 - 1)));
        }
        // Back to nothing hides again.
        bar.setSourceControlBadge(0);
        QVERIFY(!badgeIn(&bar, "activityScmHost")->isVisible());
    }

    // --- orientation -----------------------------------------------------

    void horizontalTextsFrom400px_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("texts");
        // The two rows bracket the limit: 400 px itself already counts as wide enough for texts.
        QTest::newRow("399 px: icons only") << 399 << false;
        QTest::newRow("400 px: texts under icons") << 400 << true;
    }

    void horizontalTextsFrom400px()
    {
        QFETCH(int, width);
        QFETCH(bool, texts);
        // The bar is a child of a wider window, so its width is exactly what setGeometry() asks
        // for and not what the window system grants a top-level window. The window owns the bar
        // and deletes it at the end of the test, before cleanup() runs.
        QWidget window;
        window.resize(800, 200);
        auto *bar = new ActivityBar(services(), &window);
        bar->setBarOrientation(Qt::Horizontal);
        bar->setGeometry(0, 0, width, 60);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(bar->property("barOrientation").toString(), QStringLiteral("horizontal"));
        QCOMPARE(bar->height(), 60);
        const Qt::ToolButtonStyle style = texts ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly;
        for (QToolButton *b : bar->findChildren<QToolButton *>())
            QCOMPARE(b->toolButtonStyle(), style);
    }

    void resizingAcrossThresholdSwitchesStyle()
    {
        QWidget window;
        window.resize(800, 200);
        auto *bar = new ActivityBar(services(), &window);
        bar->setBarOrientation(Qt::Horizontal);
        // Starts 1 px below the limit, then goes above it and below it again, so the switch is
        // tested in both directions on one living bar.
        bar->setGeometry(0, 0, 399, 60);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QToolButton *files = viewButton(bar, AppSettings::Activity::Explorer);
        QCOMPARE(files->toolButtonStyle(), Qt::ToolButtonIconOnly);
        bar->resize(640, 60);
        // The style may follow the resize only once events have run, hence the wait in place of a
        // direct comparison.
        QTRY_COMPARE(files->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        bar->resize(300, 60);
        QTRY_COMPARE(files->toolButtonStyle(), Qt::ToolButtonIconOnly);
        // Back to a column: never texts, fixed 56 px.
        bar->setBarOrientation(Qt::Vertical);
        // The last width was 300 px and no new geometry is set here, so the 56 px must come from
        // setBarOrientation() itself.
        QCOMPARE(bar->width(), 56);
        QCOMPARE(files->toolButtonStyle(), Qt::ToolButtonIconOnly);
        QCOMPARE(files->size(), QSize(56, 44));
    }

    // A window that went phone-wide and back: the column looks as it did
    // before, in both themes (the buttons' looks hang on the bar's
    // orientation, so they are styled again with it).
    void verticalAgainLooksAsBefore_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void verticalAgainLooksAsBefore()
    {
        QFETCH(bool, dark);
        m_theme->applyResolvedTheme(dark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light);
        QWidget window;
        window.resize(700, 420);
        auto *bar = new ActivityBar(services(), &window);
        bar->setBarOrientation(Qt::Vertical);
        bar->setGeometry(0, 0, 56, 420);
        // A view other than the initial one is selected, so the image comparison also covers a
        // selection that must survive the round trip.
        bar->setCurrentActivity(AppSettings::Activity::Search);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::sendPostedEvents();
        // The reference for both comparisons below. The pending events are sent first, so it does
        // not catch a half-finished layout.
        const QImage before = bar->grab().toImage();
        bar->setBarOrientation(Qt::Horizontal);
        // A row along the bottom edge: 360 + 60 fills the window's height of 420 px. At 700 px it
        // is wide enough for texts, and waiting for them proves the horizontal look was really
        // reached before going back.
        bar->setGeometry(0, 360, 700, 60);
        QCoreApplication::sendPostedEvents();
        QTRY_COMPARE(viewButton(bar, AppSettings::Activity::Explorer)->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        (void)bar->grab();
        bar->setBarOrientation(Qt::Vertical);
        // The same rectangle as at the start; with any other size the images could not be equal.
        bar->setGeometry(0, 0, 56, 420);
        QCoreApplication::sendPostedEvents();
        const QImage after = bar->grab().toImage();
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        // Both images are saved before they are compared, so they are there to look at when the
        // comparison fails.
        QVERIFY(TestShots::savePixmap(QPixmap::fromImage(before), kArea, QStringLiteral("bar-vertical-before-") + tag));
        QVERIFY(TestShots::savePixmap(QPixmap::fromImage(after), kArea, QStringLiteral("bar-vertical-after-") + tag));
        QCOMPARE(after.size(), before.size());
        QVERIFY2(after == before, "the column looks different after going horizontal and back");
        // A change of theme styles every widget again; the column keeps its metrics.
        m_theme->applyResolvedTheme(dark ? ThemeManager::ResolvedTheme::Light : ThemeManager::ResolvedTheme::Dark);
        // Switching to the other theme and back returns to the colours of the reference image, so
        // any remaining difference lies in the metrics.
        m_theme->applyResolvedTheme(dark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light);
        QTRY_VERIFY2(bar->grab().toImage() == before, "the column looks different after a change of theme");
        QCOMPARE(viewButton(bar, AppSettings::Activity::Explorer)->size(), QSize(56, 44));
        QVERIFY(TestShots::save(bar, kArea, QStringLiteral("bar-vertical-after-theme-") + tag));
    }

    void sameOrientationReappliesMetrics()
    {
        ActivityBar bar(services());
        // The bar is vertical already. If setBarOrientation() returned early for an unchanged
        // value, this planted text would still be there afterwards.
        bar.setProperty("barOrientation", QStringLiteral("stale"));
        bar.setBarOrientation(Qt::Vertical);
        QCOMPARE(bar.property("barOrientation").toString(), QStringLiteral("vertical"));
    }

    void rightToLeftMirrorsTheRow()
    {
        // Set before the widgets are built, so that the window and the bar take their direction
        // from the application.
        QApplication::setLayoutDirection(Qt::RightToLeft);
        QWidget window;
        window.resize(700, 100);
        auto *bar = new ActivityBar(services(), &window);
        bar->setBarOrientation(Qt::Horizontal);
        bar->setGeometry(0, 0, 640, 60);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(bar->layoutDirection(), Qt::RightToLeft);
        QToolButton *files = viewButton(bar, AppSettings::Activity::Explorer);
        QToolButton *settings = buttonTexted(bar, QStringLiteral("Settings"));
        // Files comes before Settings in a left-to-right row, so mirrored it must have the larger
        // x. Both corners are mapped to the bar because the buttons may sit in different parents.
        QTRY_VERIFY(files->mapTo(bar, QPoint(0, 0)).x() > settings->mapTo(bar, QPoint(0, 0)).x());
        shot(&window, QStringLiteral("bar-horizontal-rtl"));
    }

    // --- account ---------------------------------------------------------

    void accountName_data()
    {
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("privacy");
        QTest::addColumn<QString>("shown");
        const QString mail = QStringLiteral("ada@example.com");
        // A display name of its own is shown as it is, even with privacy on.
        QTest::newRow("display name wins") << QStringLiteral("Ada Lovelace") << mail << true << QStringLiteral("Ada Lovelace");
        QTest::newRow("no display name, privacy on: masked") << QString() << mail << true << QStringLiteral("a***@example.com");
        QTest::newRow("display name equal to the e-mail, privacy on: masked") << mail << mail << true << QStringLiteral("a***@example.com");
        QTest::newRow("no display name, privacy off: whole e-mail") << QString() << mail << false << mail;
        QTest::newRow("display name equal to the e-mail, privacy off") << mail << mail << false << mail;
        // Without an @ there is no local part to mask, so the text is shown whole. The next row is
        // the reverse case: an @ in a display name does not make it the e-mail, so it is not
        // masked.
        QTest::newRow("e-mail without @ unchanged") << QString() << QStringLiteral("ada.example.com") << true << QStringLiteral("ada.example.com");
        QTest::newRow("display name with @ that is not the e-mail") << QStringLiteral("team@home") << mail << true << QStringLiteral("team@home");
        QTest::newRow("nothing known") << QString() << QString() << true << QStringLiteral("Signed in");
    }

    void accountName()
    {
        QFETCH(QString, displayName);
        QFETCH(QString, email);
        QFETCH(bool, privacy);
        QFETCH(QString, shown);
        m_settings->setPreference(QStringLiteral("email_privacy_enabled"), privacy);
        ActivityBar bar(services());
        bar.setLoggedIn(true, displayName, email);
        // No stores exist in this test, so the tooltip is the name line alone, without a plan
        // summary below it.
        QCOMPARE(buttonTexted(&bar, QStringLiteral("Account"))->toolTip(), QStringLiteral("Account — %1").arg(shown));
    }

    void privacyPreferenceChangeRetranslates()
    {
        m_settings->setPreference(QStringLiteral("email_privacy_enabled"), false);
        ActivityBar bar(services());
        bar.setLoggedIn(true, QString(), QStringLiteral("ada@example.com"));
        QToolButton *account = buttonTexted(&bar, QStringLiteral("Account"));
        QCOMPARE(account->toolTip(), QStringLiteral("Account — ada@example.com"));
        // The tooltip is compared directly after this call, so the bar must react to the changed
        // preference at once, with no new call to setLoggedIn().
        m_settings->setPreference(QStringLiteral("email_privacy_enabled"), true);
        QCOMPARE(account->toolTip(), QStringLiteral("Account — a***@example.com"));
    }

    void signedOutAccountMenu_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QByteArray>("signal");
        // The signal travels through the table as text, so each row can name a different one. The
        // SIGNAL() form is what the string-based QSignalSpy constructor expects, and the signature
        // must match the bar's declaration.
        QTest::newRow("sign in") << QStringLiteral("Sign in…") << QByteArray(SIGNAL(signInRequested()));
        QTest::newRow("create account") << QStringLiteral("Create account…") << QByteArray(SIGNAL(registerRequested()));
    }

    void signedOutAccountMenu()
    {
        QFETCH(QString, entry);
        QFETCH(QByteArray, signal);
        ActivityBar bar(services());
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        QSignalSpy spy(&bar, signal.constData());
        QStringList entries;
        // The menu runs its own loop; pick the entry from inside it.
        QTimer::singleShot(0, this, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            QVERIFY(menu);
            QCOMPARE(menu->objectName(), QStringLiteral("activityAccountMenu"));
            // Every text is collected and not just the wanted one, so the test also checks that
            // the menu has exactly these two entries in this order.
            for (QAction *a : menu->actions()) {
                entries << a->text();
                if (a->text() == entry)
                    a->trigger();
            }
            menu->close();
        });
        QTest::mouseClick(buttonTexted(&bar, QStringLiteral("Account")), Qt::LeftButton);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(entries, (QStringList{QStringLiteral("Sign in…"), QStringLiteral("Create account…")}));
        // While signed out the button leads to the menu, and the usage popover must not even have
        // been created.
        QVERIFY(!bar.findChild<UsagePopover *>());
    }

    void signedInWithStores()
    {
        signInWithStores(3);
        ActivityBar bar(services());
        bar.setLoggedIn(true, QStringLiteral("Ada"), QStringLiteral("ada@example.com"));
        bar.setSourceControlBadge(12);
        bar.setAgentsBadge(2);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));

        QToolButton *account = buttonTexted(&bar, QStringLiteral("Account"));
        // With a plan loaded the tooltip has two lines, the name and then the store's summary. The
        // expected text is taken from the store, and the check for "Pro" makes sure that summary
        // really carries the plan.
        QCOMPARE(account->toolTip(),
                 QStringLiteral("Account — Ada\n%1").arg(m_entitlements->accountSummaryText()));
        QVERIFY(account->toolTip().contains(QStringLiteral("Pro")));

        QWidget *notifyHost = bar.findChild<QWidget *>(QStringLiteral("activityNotifyHost"));
        QVERIFY(notifyHost->isVisible());
        QCOMPARE(m_inbox->unreadCount(), 3);
        QLabel *badge = badgeIn(&bar, "activityNotifyHost");
        QVERIFY(badge->isVisible());
        QCOMPARE(badge->text(), QStringLiteral("3"));
        QToolButton *inbox = buttonTexted(&bar, QStringLiteral("Inbox"));
        QCOMPARE(inbox->toolTip(), QStringLiteral("Announcements (3 unread)"));

        // The store's change reaches the bar: dismissing one lowers the count.
        m_inbox->dismiss(1);
        // Of announcements 1 to 3, number 1 was dismissed, which leaves two unread. The wait gives
        // the change time to get from the store to the badge.
        QTRY_COMPARE(badge->text(), QStringLiteral("2"));
        QCOMPARE(inbox->toolTip(), QStringLiteral("Announcements (2 unread)"));

        for (const bool dark : {false, true}) {
            m_theme->applyResolvedTheme(dark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light);
            shot(&bar, dark ? QStringLiteral("bar-vertical-signed-in-dark") : QStringLiteral("bar-vertical-signed-in-light"));
        }

        // Signing out hides the inbox and clears its badge.
        bar.setLoggedIn(false, QString(), QString());
        // Checked without waiting: the host, the badge and the tooltip must be reset by the time
        // setLoggedIn() returns.
        QVERIFY(!notifyHost->isVisible());
        QVERIFY(badge->isHidden());
        QCOMPARE(account->toolTip(), QStringLiteral("Account"));
    }

    void signedInHorizontalShots()
    {
        // More than 99 announcements, so the inbox badge, which is fed by the store and not by a
        // setter, reaches the "99+" cap checked below.
        signInWithStores(120);
        QWidget window;
        window.resize(640, 60);
        auto *bar = new ActivityBar(services(), &window);
        bar->setBarOrientation(Qt::Horizontal);
        bar->setGeometry(0, 0, 640, 60);
        bar->setLoggedIn(true, QStringLiteral("Ada"), QStringLiteral("ada@example.com"));
        bar->setSourceControlBadge(7);
        bar->setAgentsBadge(45);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(badgeIn(bar, "activityNotifyHost")->text(), QStringLiteral("99+"));
        for (const bool dark : {false, true}) {
            m_theme->applyResolvedTheme(dark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light);
            shot(&window, dark ? QStringLiteral("bar-horizontal-signed-in-dark") : QStringLiteral("bar-horizontal-signed-in-light"));
        }
    }

    void emptySummaryGivesOneLineTooltip()
    {
        // Signed in on the settings but the store has no session data yet.
        ActivityBar bar(services());
        bar.setLoggedIn(true, QStringLiteral("Ada"), QStringLiteral("ada@example.com"));
        // signInWithStores() was not called, so services() passed a null entitlement store. The
        // tooltip must then end after the name, without an empty second line.
        QCOMPARE(buttonTexted(&bar, QStringLiteral("Account"))->toolTip(), QStringLiteral("Account — Ada"));
    }

    void usagePopoverOpensAndForwards_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QByteArray>("signal");
        QTest::newRow("sign out") << QStringLiteral("Sign out") << QByteArray(SIGNAL(signOutRequested()));
        QTest::newRow("account settings") << QStringLiteral("Account settings…") << QByteArray(SIGNAL(accountSettingsRequested()));
        QTest::newRow("manage plan") << QStringLiteral("Manage plan") << QByteArray(SIGNAL(plansSettingsRequested()));
    }

    void usagePopoverOpensAndForwards()
    {
        QFETCH(QString, button);
        QFETCH(QByteArray, signal);
        // No announcements are needed here, but the call still creates the entitlement store that
        // holds the plan.
        signInWithStores(0);
        QWidget window;
        window.resize(400, 600);
        auto *bar = new ActivityBar(services(), &window);
        bar->setGeometry(0, 0, 56, 600);
        bar->setLoggedIn(true, QStringLiteral("Ada"), QStringLiteral("ada@example.com"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QToolButton *account = buttonTexted(bar, QStringLiteral("Account"));
        QTest::mouseClick(account, Qt::LeftButton);
        // Searched from the window and not from the bar, so the test does not depend on which of
        // the two is the popover's parent.
        auto *popover = window.findChild<UsagePopover *>();
        QVERIFY(popover);
        QTRY_VERIFY(popover->isVisible());
        QCOMPARE(popover->mode(), UsagePopover::Account);
        // Beside the column, level with the button unless the screen's
        // bottom pushes it up.
        const QPoint anchor = account->mapToGlobal(QPoint(account->width() + 6, 0));
        const QRect area = account->screen()->availableGeometry();
        // The popover's left edge lies 6 px to the right of the button.
        QCOMPARE(popover->x(), anchor.x());
        // The popover keeps 8 px from the bottom of the usable screen. With the bottom at 1079 and
        // a height of 500 the limit is 1079 - 500 - 8 = 571: a button at y = 540 keeps the popover
        // at 540, and one at 700 has it pushed up to 571.
        QCOMPARE(popover->y(), std::min(anchor.y(), area.bottom() - popover->height() - 8));

        QPushButton *target = nullptr;
        for (QPushButton *b : popover->findChildren<QPushButton *>()) {
            if (b->text() == button)
                target = b;
        }
        QVERIFY2(target, qPrintable(button));
        // The spy watches the bar while the click goes to the popover's button, so it proves that
        // the bar passes the request on.
        QSignalSpy spy(bar, signal.constData());
        QTest::mouseClick(target, Qt::LeftButton);
        QTRY_COMPARE(spy.count(), 1);

        // Made once and kept.
        popover->hide();
        // The popover was hidden explicitly first, so seeing it again can only come from this
        // click. The count below then shows that no second popover was made.
        QTest::mouseClick(account, Qt::LeftButton);
        QTRY_VERIFY(popover->isVisible());
        QCOMPARE(window.findChildren<UsagePopover *>().size(), 1);
        // Row names contain spaces, which are turned into hyphens for the image name: "sign out"
        // ends in "sign-out".
        shot(popover, QStringLiteral("usage-popover-from-bar-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    }

    void inboxPopoverOpensAndForwards()
    {
        signInWithStores(2);
        QWidget window;
        window.resize(640, 400);
        auto *bar = new ActivityBar(services(), &window);
        bar->setBarOrientation(Qt::Horizontal);
        // The row fills the bottom 60 px of the 400 px window, so there is space above it for the
        // popover.
        bar->setGeometry(0, 340, 640, 60);
        bar->setLoggedIn(true, QStringLiteral("Ada"), QStringLiteral("ada@example.com"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QToolButton *inbox = buttonTexted(bar, QStringLiteral("Inbox"));
        QTest::mouseClick(inbox, Qt::LeftButton);
        auto *popover = window.findChild<NotificationInboxPopover *>();
        QVERIFY(popover);
        QTRY_VERIFY(popover->isVisible());
        // A row opens above the button.
        QVERIFY(popover->geometry().bottom() < inbox->mapToGlobal(QPoint(0, 0)).y());

        QSignalSpy activated(bar, &ActivityBar::productNotificationActivated);
        QSignalSpy dismissed(bar, &ActivityBar::productNotificationDismissed);
        const QList<InboxRow *> rows = popover->findChildren<InboxRow *>(QStringLiteral("notificationInboxRow"));
        QVERIFY(!rows.isEmpty());
        InboxRow *row = rows.first();
        // Read before the click, so the later comparison does not need the row, which handling the
        // click might replace.
        const qint64 id = row->itemId();
        shot(popover, QStringLiteral("inbox-popover-from-bar"));
        // Aims at a fixed point near the row's top left corner; by default mouseClick() would hit
        // the centre.
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, 10));
        QTRY_COMPARE(activated.count(), 1);
        QCOMPARE(activated.at(0).at(0).toLongLong(), id);

        // Activating an item may or may not close the popover. Either way it is open again for the
        // second half.
        if (!popover->isVisible()) {
            QTest::mouseClick(inbox, Qt::LeftButton);
            QTRY_VERIFY(popover->isVisible());
        }
        // Looked up only now, after a possible reopening, so it belongs to the rows currently
        // shown. It takes the first dismiss control found.
        auto *dismiss = popover->findChild<QWidget *>(QStringLiteral("notificationInboxDismiss"));
        QVERIFY(dismiss);
        QTest::mouseClick(dismiss, Qt::LeftButton);
        QTRY_COMPARE(dismissed.count(), 1);
        // Still one popover after all the clicks, so reopening reused it.
        QCOMPARE(window.findChildren<NotificationInboxPopover *>().size(), 1);
    }
};

// Q_OBJECT is used in a class defined in this source file, which is why the generated moc code is
// included below the class and not built from a header.
VORLEX_TEST_GUI_MAIN(TestActivityBar)
#include "tst_activitybar.moc"
