/*
 * Runs the announcement popover and the product banner against a real notification store whose
 * HTTP traffic goes to a local stub server. Each test starts from fresh settings, a light theme
 * and a listening server. Tests that need items call loadInbox, which signs in, builds the store
 * and waits for its first change signal. The widgets then get borrowed pointers through
 * services(), are driven with mouse clicks, and are checked through their child widgets' object
 * names, texts and sizes. Because services() copies the pointers as they are at that moment,
 * loadInbox has to come before the widget is built.
 */
#include "core/account/apiclient.h"
#include "core/account/productnotificationstore.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/account/notificationinboxpopover.h"
#include "ui/account/productbanner.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest/QtTest>

namespace {
const QString kInbox = QStringLiteral("/api/v1/notifications/inbox");
const QString kArea = QStringLiteral("announcements");

// Builds one inbox entry as the server would send it. Entries in extra go in last, so a key such
// as "title" there would replace the argument of the same name.
QJsonObject item(qint64 id, const QString &title, const QString &body = QString(), const QVariantMap &extra = {})
{
    QJsonObject o{{QStringLiteral("id"), id}, {QStringLiteral("title"), title}, {QStringLiteral("body"), body}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), QJsonValue::fromVariant(it.value()));
    return o;
}

// Wraps the entries in the reply body the store parses; an empty list still yields {"items":[]},
// not an empty body.
QByteArray inbox(const QList<QJsonObject> &items)
{
    QJsonArray array;
    for (const QJsonObject &o : items)
        array.append(o);
    return QJsonDocument(QJsonObject{{QStringLiteral("items"), array}}).toJson(QJsonDocument::Compact);
}

// Ids run from 1 to n in list order, so tests can rely on row index 0 holding id 1 and index 1
// holding id 2.
QList<QJsonObject> numbered(int n)
{
    QList<QJsonObject> out;
    for (int i = 1; i <= n; ++i)
        out.append(item(i, QStringLiteral("Announcement %1").arg(i), QStringLiteral("Body of announcement %1.").arg(i)));
    return out;
}

// Searches all descendants, so hidden rows that have not been deleted yet are counted too. Use
// liveRows for what the list currently holds.
QList<InboxRow *> rows(QWidget *popover)
{
    return popover->findChildren<InboxRow *>(QStringLiteral("notificationInboxRow"));
}

// Filters on isHidden rather than isVisible: a row whose popover is closed is not visible, yet
// counts as hidden only if it was hidden itself. That keeps the helper usable before the popover
// is shown and after it closes.
QList<InboxRow *> liveRows(QWidget *popover)
{
    QList<InboxRow *> out;
    for (InboxRow *row : rows(popover))
        if (!row->isHidden())
            out.append(row);
    return out;
}

// Matches by prefix because the title's object name carries the read state:
// "notificationInboxRowTitle" for a read item, the same with "Unread" appended otherwise. Returns
// null if a row has no such label; callers use the result without checking.
QLabel *rowTitle(InboxRow *row)
{
    for (QLabel *label : row->findChildren<QLabel *>())
        if (label->objectName().startsWith(QLatin1String("notificationInboxRowTitle")))
            return label;
    return nullptr;
}

// QVERIFY returns from the function it stands in, so a failed save marks the test as failed but
// the caller carries on after this call.
void shot(QWidget *widget, const QString &name)
{
    QVERIFY(TestShots::save(widget, kArea, name));
}
} // namespace

// Owns every service the widgets use. QtTest calls init() and cleanup() around each test function
// and each data row, so no store, session or server state passes from one to the next.
class TestAnnouncements final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ThemeManager> m_theme;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<SessionManager> m_session;
    std::unique_ptr<StubHttpServer> m_server;
    std::unique_ptr<ProductNotificationStore> m_store;

    // Hands out raw pointers that stay owned by the fixture. Banner tests that skip loadInbox pass
    // a null productNotifications here, so ProductBanner has to work without a store.
    UiServices services() const
    {
        UiServices s;
        s.settings = m_settings.get();
        s.theme = m_theme.get();
        s.apiClient = m_api.get();
        s.session = m_session.get();
        s.productNotifications = m_store.get();
        return s;
    }

    // Signs in and waits for the store to hold the inbox the server gives.
    void loadInbox(const QList<QJsonObject> &items)
    {
        // The reply has to be in place before the store exists, since no explicit fetch follows:
        // the wait below relies on the store loading by itself once it is built for a signed-in
        // session.
        m_server->setResponse("GET", kInbox, StubHttpResponse::json(200, inbox(items)));
        QVERIFY(m_settings->setSession(QStringLiteral("tok"), QStringLiteral("ref"), 7, QStringLiteral("u@x"),
                                       QStringLiteral("U")));
        m_store = std::make_unique<ProductNotificationStore>(m_settings.get(), m_api.get(), m_session.get(), nullptr);
        // The spy is attached after construction, so it counts only signals emitted later, when
        // the reply is handled in the event loop. An empty inbox must emit changed as well, or
        // emptyInbox would time out here.
        QSignalSpy changed(m_store.get(), &ProductNotificationStore::changed);
        QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), 10000);
        QCOMPARE(m_store->items().size(), items.size());
    }

private slots:
    void init()
    {
        // The layout direction belongs to the whole application, so it is set before each test and
        // again in cleanup; otherwise the right-to-left test would mirror the geometry checks of
        // later ones.
        QApplication::setLayoutDirection(Qt::LeftToRight);
        SettingsFixture::fresh();
        m_settings = SettingsFixture::open();
        m_theme = std::make_unique<ThemeManager>(m_settings.get());
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
        m_server = std::make_unique<StubHttpServer>();
        QVERIFY(m_server->listen());
        // Answers every path without a response of its own, such as the acknowledgements the store
        // posts, with an empty JSON object and status 200.
        m_server->setFallback(StubHttpResponse::json(200, "{}"));
        m_settings->setCustomApiBaseUrlEnabled(true);
        // The base URL is read only after listen() has succeeded, and is stored in the settings
        // before the client and session are built on them.
        m_settings->setApiBaseUrl(m_server->baseUrl());
        m_api = std::make_unique<ApiClient>(m_settings.get());
        m_session = std::make_unique<SessionManager>(m_settings.get(), m_api.get());
    }

    // Users go before what they use: the store holds pointers to the session, client and settings,
    // so it is released first and the settings last.
    void cleanup()
    {
        m_store.reset();
        m_session.reset();
        m_api.reset();
        m_server.reset();
        m_theme.reset();
        m_settings.reset();
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }

    // --- popover -------------------------------------------------------

    void signedOutEvenWithItems()
    {
        loadInbox(numbered(2));
        // A sign-out reaches the store at once now: the signed-out account's items go with it.
        (void)m_settings->clearSession();
        // Compared without a wait, so the store must drop its items within the clearSession call
        // itself.
        QCOMPARE(m_store->items().size(), 0);
        NotificationInboxPopover popover(services());
        popover.popupAt(QPoint(100, 100), false);
        QVERIFY(QTest::qWaitForWindowExposed(&popover));
        QCOMPARE(popover.findChild<QLabel *>("notificationInboxTitle")->text(), QStringLiteral("Announcements"));
        auto *empty = popover.findChild<QLabel *>("notificationInboxEmpty");
        QVERIFY(empty->isVisible());
        QCOMPARE(empty->text(), QStringLiteral("Sign in to see product announcements."));
        QVERIFY(!popover.findChild<QScrollArea *>("notificationInboxScroll")->isVisible());
        // The signed-out message and the empty inbox share one fixed height of 120; emptyInbox
        // expects the same number.
        QCOMPARE(popover.height(), 120);
        QCOMPARE(popover.width(), 336);
        shot(&popover, QStringLiteral("inbox-signed-out"));
    }

    void emptyInbox()
    {
        loadInbox({});
        NotificationInboxPopover popover(services());
        popover.popupAt(QPoint(100, 100), false);
        QCOMPARE(popover.findChild<QLabel *>("notificationInboxEmpty")->text(), QStringLiteral("No announcements yet."));
        QCOMPARE(popover.height(), 120);
        shot(&popover, QStringLiteral("inbox-empty"));
    }

    // Height follows the row count up to a cap: 160 for one row, 240 for two, then 92 more for
    // each of the third and fourth, giving 332 and 424. Going on at that rate seven rows would
    // need 700, so both seven and two thousand expect 440.
    void heights_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("height");
        QTest::newRow("one") << 1 << 160;
        QTest::newRow("two") << 2 << 240;
        QTest::newRow("three") << 3 << 332;
        QTest::newRow("four") << 4 << 424;
        QTest::newRow("seven") << 7 << 440;
        QTest::newRow("two thousand") << 2000 << 440;
    }
    void heights()
    {
        QFETCH(int, count);
        QFETCH(int, height);
        loadInbox(numbered(count));
        NotificationInboxPopover popover(services());
        popover.popupAt(QPoint(40, 40), false);
        QVERIFY(QTest::qWaitForWindowExposed(&popover));
        QCOMPARE(popover.height(), height);
        // Holds for 2000 as well: the popover creates a row widget for every item rather than only
        // for those in view.
        QCOMPARE(liveRows(&popover).size(), count);
        auto *scroll = popover.findChild<QScrollArea *>("notificationInboxScroll");
        QCOMPARE(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // Only the capped cases must scroll. The scroll bar may appear a little after the window
        // is exposed, hence the retry.
        if (count >= 7)
            QTRY_VERIFY_WITH_TIMEOUT(scroll->verticalScrollBar()->isVisible(), 10000);
        if (count == 3)
            shot(&popover, QStringLiteral("inbox-list"));
    }

    void rowContents()
    {
        // Three items cover the row variants: a body of blanks only, a read test item whose body
        // starts with blanks, and an empty body. Ids 1 and 3 have no opened_at; id 2 has one and
        // so counts as read.
        loadInbox({item(1, QStringLiteral("<b>x</b>"), QStringLiteral("   ")),
                   item(2, QStringLiteral("Second"), QStringLiteral("  leading blanks <img src=\"file:///etc/passwd\">"),
                        {{"is_test", true}, {"opened_at", "2026-01-01T00:00:00Z"}}),
                   item(3, QStringLiteral("<a href=\"javascript:alert(1)\">click</a>"), QString())});
        NotificationInboxPopover popover(services());
        popover.popupAt(QPoint(40, 40), false);
        const QList<InboxRow *> all = liveRows(&popover);
        QCOMPARE(all.size(), 3);

        // Markup from the backend is shown as its characters.
        QLabel *first = rowTitle(all.at(0));
        QCOMPARE(first->objectName(), QStringLiteral("notificationInboxRowTitleUnread"));
        QCOMPARE(first->text(), QStringLiteral("<b>x</b>"));
        // The format is checked besides the text because a QLabel left at its default AutoText
        // would return the same text() while rendering the tags.
        QCOMPARE(first->textFormat(), Qt::PlainText);
        // A body that is blank after trimming gets no label at all, rather than an empty one that
        // would take up space.
        QVERIFY(!all.at(0)->findChild<QLabel *>("notificationInboxRowBody"));
        QCOMPARE(rowTitle(all.at(2))->textFormat(), Qt::PlainText);

        QLabel *body = all.at(1)->findChild<QLabel *>("notificationInboxRowBody");
        QVERIFY(body);
        QCOMPARE(body->textFormat(), Qt::PlainText);
        // Trimming only decides whether the body is shown; the text itself keeps its leading
        // blanks.
        QVERIFY(body->text().startsWith(QLatin1String("  leading")));
        QCOMPARE(rowTitle(all.at(1))->objectName(), QStringLiteral("notificationInboxRowTitle"));

        // The tag sits between the title and the dismiss button.
        auto *tag = all.at(1)->findChild<QLabel *>("notificationInboxTest");
        auto *dismiss = all.at(1)->findChild<QPushButton *>("notificationInboxDismiss");
        QVERIFY(tag && dismiss);
        QCOMPARE(tag->text(), QStringLiteral("Test"));
        // QRect::right() is the last column inside the rectangle, so the strict comparison means
        // that title, tag and button do not overlap.
        QVERIFY(rowTitle(all.at(1))->geometry().right() < tag->geometry().left());
        QVERIFY(tag->geometry().right() < dismiss->geometry().left());
        QCOMPARE(dismiss->text(), QStringLiteral("\u00d7"));
        QCOMPARE(dismiss->toolTip(), QStringLiteral("Dismiss"));
        QCOMPARE(dismiss->size(), QSize(22, 22));
        QVERIFY(!all.at(0)->findChild<QLabel *>("notificationInboxTest"));
        shot(&popover, QStringLiteral("inbox-hostile-text"));
    }

    void clicks()
    {
        loadInbox(numbered(2));
        NotificationInboxPopover popover(services());
        // Only dismissal is wired to the store. Activation is merely spied on, so the row click at
        // the end leaves the store untouched.
        connect(&popover, &NotificationInboxPopover::itemDismissed, m_store.get(), &ProductNotificationStore::dismiss);
        QSignalSpy activated(&popover, &NotificationInboxPopover::itemActivated);
        QSignalSpy dismissed(&popover, &NotificationInboxPopover::itemDismissed);
        popover.popupAt(QPoint(40, 40), false);
        QVERIFY(QTest::qWaitForWindowExposed(&popover));

        // Any button other than the left one must neither activate the row nor close the popover;
        // the right button stands for them here.
        QTest::mouseClick(liveRows(&popover).at(0), Qt::RightButton);
        QCOMPARE(activated.size(), 0);
        QVERIFY(popover.isVisible());

        // The dismiss button lies inside the row, so this also proves that its click does not
        // reach the row as an activation. Index 1 holds id 2, the value expected from the signal.
        QTest::mouseClick(liveRows(&popover).at(1)->findChild<QPushButton *>("notificationInboxDismiss"), Qt::LeftButton);
        QCOMPARE(dismissed.size(), 1);
        QCOMPARE(dismissed.first().first().toLongLong(), 2);
        QCOMPARE(activated.size(), 0);
        QVERIFY(popover.isVisible());
        // The store's change rebuilt the list: the dismissed item now reads as read.
        QTRY_COMPARE_WITH_TIMEOUT(rows(&popover).size(), 2, 10000);
        // Rows are looked up again after each change, since pointers taken before a rebuild may
        // refer to deleted widgets. A dismissed item stays in the list and only loses its unread
        // title.
        QCOMPARE(rowTitle(liveRows(&popover).at(1))->objectName(), QStringLiteral("notificationInboxRowTitle"));
        QCOMPARE(rowTitle(liveRows(&popover).at(0))->objectName(), QStringLiteral("notificationInboxRowTitleUnread"));

        QTest::mouseClick(liveRows(&popover).at(0), Qt::LeftButton);
        QCOMPARE(activated.size(), 1);
        QCOMPARE(activated.first().first().toLongLong(), 1);
        QVERIFY(!popover.isVisible());
    }

    void closedPopoverIgnoresChanges()
    {
        loadInbox(numbered(2));
        NotificationInboxPopover popover(services());
        popover.popupAt(QPoint(40, 40), false);
        popover.hide();
        const QList<InboxRow *> before = liveRows(&popover);
        m_store->dismiss(1);
        // Deferred deletions run only when asked for or from the event loop. Flushing them here
        // means that a rebuild, had one happened, would have removed the old rows, and the pointer
        // comparison below would fail.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(liveRows(&popover), before);
        QCOMPARE(rowTitle(before.at(0))->objectName(), QStringLiteral("notificationInboxRowTitleUnread"));
    }

    void placement()
    {
        loadInbox(numbered(1));
        NotificationInboxPopover popover(services());
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        const QPoint anchor(200, 400);
        popover.popupAt(anchor, true);
        // With true the popover opens above the anchor: one row makes it 160 high and the gap is
        // 6, so its top is at 400 - 160 - 6 = 234.
        QCOMPARE(popover.pos(), QPoint(200, 400 - 160 - 6));
        popover.hide();
        popover.popupAt(QPoint(area.right() - 20, 100), false);
        // Near the right edge the popover is pushed back to keep a margin of 8. The next check
        // gives 9 for the same position because right() equals x + width - 1, here area.right() -
        // 8 - 1.
        QCOMPARE(popover.x(), area.right() - 336 - 8);
        QCOMPARE(area.right() - popover.geometry().right(), 9);
        popover.hide();
        // An anchor in the corner is moved 8 pixels inwards on both axes.
        popover.popupAt(QPoint(area.left(), area.top()), false);
        QCOMPARE(popover.pos(), QPoint(area.left() + 8, area.top() + 8));
    }

    void persianRightToLeft()
    {
        // Set before the popover and the banner are created, so both are laid out right to left
        // from the start.
        QApplication::setLayoutDirection(Qt::RightToLeft);
        loadInbox({item(1, QStringLiteral("مدل تازه در دسترس است"), QStringLiteral("از امروز می‌توانید آن را برگزینید."),
                        {{"is_test", true}}),
                   item(2, QStringLiteral("به‌روزرسانی"), QString())});
        NotificationInboxPopover popover(services());
        popover.popupAt(QPoint(40, 40), false);
        QVERIFY(QTest::qWaitForWindowExposed(&popover));
        auto *dismiss = liveRows(&popover).at(0)->findChild<QPushButton *>("notificationInboxDismiss");
        // Right to left the dismiss button comes first, at the left.
        QVERIFY(dismiss->geometry().left() < rowTitle(liveRows(&popover).at(0))->geometry().left());
        shot(&popover, QStringLiteral("inbox-list-fa-rtl"));

        ProductBanner banner(services());
        banner.resize(720, 64);
        banner.setContent(1, QStringLiteral("مدل تازه در دسترس است"), QStringLiteral("از امروز می‌توانید آن را برگزینید."), true);
        shot(&banner, QStringLiteral("banner-fa-rtl"));
    }

    // --- banner --------------------------------------------------------

    void bannerBeforeContent()
    {
        ProductBanner banner(services());
        QSignalSpy actions(&banner, &ProductBanner::actionClicked);
        QSignalSpy dismissals(&banner, &ProductBanner::dismissed);
        banner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&banner));
        QTest::mouseClick(banner.findChild<QPushButton *>("productBannerDismiss"), Qt::LeftButton);
        // Id 0 means that no content has been set; in that state a click on dismiss must emit
        // nothing, as there is no item to report.
        QCOMPARE(banner.itemId(), 0);
        QCOMPARE(dismissals.size(), 0);
        QCOMPARE(actions.size(), 0);
        QVERIFY(!banner.findChild<QPushButton *>("productBannerAction")->isVisible());
    }

    void bannerContent_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("hasAction");
        QTest::addColumn<QString>("shotName");
        // QtTest stores string literals given to a data row as QString, which is why they match
        // the QString columns read by QFETCH.
        QTest::newRow("action and body") << "New model available" << "Try it in the model picker today." << true
                                         << "banner-action";
        // The body "  \n " trims to nothing, so the body label is expected to be hidden.
        QTest::newRow("no action, blank body") << "Maintenance tonight" << "  \n " << false << "banner-no-action";
        QTest::newRow("markup title") << "<img src=\"file:///etc/hostname\"><b>x</b>"
                                      << "<a href=\"file:///etc/passwd\">open</a>" << true << "banner-markup";
    }
    void bannerContent()
    {
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(bool, hasAction);
        QFETCH(QString, shotName);
        ProductBanner banner(services());
        banner.resize(720, 64);
        banner.setContent(42, title, body, hasAction);
        // isVisible() is true only once the window itself is shown, so the banner is shown before
        // the label and button checks.
        banner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&banner));
        auto *titleLabel = banner.findChild<QLabel *>("productBannerTitle");
        auto *bodyLabel = banner.findChild<QLabel *>("productBannerBody");
        auto *action = banner.findChild<QPushButton *>("productBannerAction");
        QCOMPARE(banner.findChild<QLabel *>("productBannerKicker")->text(), QStringLiteral("What's new"));
        QCOMPARE(titleLabel->text(), title);
        QCOMPARE(titleLabel->textFormat(), Qt::PlainText);
        QCOMPARE(bodyLabel->textFormat(), Qt::PlainText);
        QCOMPARE(bodyLabel->isVisible(), !body.trimmed().isEmpty());
        QCOMPARE(action->isVisible(), hasAction);
        // The caption is checked in every row, so it must be set even while the button is hidden.
        QCOMPARE(action->text(), QStringLiteral("Open"));
        QSignalSpy actions(&banner, &ProductBanner::actionClicked);
        QSignalSpy dismissals(&banner, &ProductBanner::dismissed);
        if (hasAction) {
            QTest::mouseClick(action, Qt::LeftButton);
            QCOMPARE(actions.size(), 1);
            QCOMPARE(actions.first().first().toLongLong(), 42);
        }
        QTest::mouseClick(banner.findChild<QPushButton *>("productBannerDismiss"), Qt::LeftButton);
        QCOMPARE(dismissals.size(), 1);
        QCOMPARE(dismissals.first().first().toLongLong(), 42);
        shot(&banner, shotName);
    }

    void bannerFollowsTheme()
    {
        ProductBanner banner(services());
        banner.setContent(1, QStringLiteral("t"), QString(), false);
        QVERIFY(banner.styleSheet().contains(BrandPalette::light().surface.name()));
        // The banner must restyle itself within this call, as the checks follow without a wait.
        // The last one makes sure the light colour was replaced and not merely followed by the
        // dark one.
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        QVERIFY(banner.styleSheet().contains(BrandPalette::dark().surface.name()));
        QVERIFY(!banner.styleSheet().contains(BrandPalette::light().surface.name()));
    }

    // Dismissing the banner's item through the store moves the banner to the
    // next candidate, and each shown item is acknowledged once.
    void bannerWithStore()
    {
        // Both items ask for the banner; the first comes first as it is urgent. Its payload is a
        // single blank, which trims to nothing, so it shows no action button although its type is
        // "url". The second has a usable payload and does show one.
        loadInbox({item(1, QStringLiteral("First"), QString(),
                        {{"show_banner", true}, {"priority", "urgent"}, {"action_type", "url"}, {"action_payload", " "}}),
                   item(2, QStringLiteral("Second"), QString(),
                        {{"show_banner", true}, {"action_type", "app"}, {"action_payload", "vorlex://chat"}})});
        ProductBanner banner(services());
        // Copies the store's current candidate into the banner, or hides the banner when the id is
        // not positive. It may run several times for the same item, and markBannerShown is called
        // each time; the final comparison accepts just one banner_shown per id.
        const auto refresh = [&] {
            const ProductInboxItem shown = m_store->bannerItem();
            if (shown.id <= 0) {
                banner.hide();
                return;
            }
            banner.setContent(shown.id, shown.title, shown.body,
                              shown.action_type != QLatin1String("none") && !shown.action_payload.trimmed().isEmpty());
            banner.show();
            m_store->markBannerShown(shown.id);
        };
        // The banner is the context object, so the connection ends with it, before cleanup
        // releases the store.
        connect(m_store.get(), &ProductNotificationStore::changed, &banner, refresh);
        connect(&banner, &ProductBanner::dismissed, m_store.get(), &ProductNotificationStore::dismiss);
        connect(&banner, &ProductBanner::actionClicked, m_store.get(), &ProductNotificationStore::activate);
        // The first changed signal was already spent inside loadInbox, so the banner has to be
        // filled by hand once.
        refresh();
        QCOMPARE(banner.itemId(), 1);
        QVERIFY(!banner.findChild<QPushButton *>("productBannerAction")->isVisible());
        QTest::mouseClick(banner.findChild<QPushButton *>("productBannerDismiss"), Qt::LeftButton);
        // No wait is needed: the click runs through dismissed, the store's dismiss, changed and
        // refresh before mouseClick returns.
        QCOMPARE(banner.itemId(), 2);
        QVERIFY(banner.findChild<QPushButton *>("productBannerAction")->isVisible());
        QSignalSpy actions(m_store.get(), &ProductNotificationStore::actionRequested);
        QTest::mouseClick(banner.findChild<QPushButton *>("productBannerAction"), Qt::LeftButton);
        QCOMPARE(actions.size(), 1);
        QCOMPARE(banner.itemId(), 2); // a clicked item keeps the banner
        QTest::mouseClick(banner.findChild<QPushButton *>("productBannerDismiss"), Qt::LeftButton);
        // With both items dismissed no candidate is left, so refresh takes its hiding branch.
        QVERIFY(banner.isHidden());
        QStringList acks;
        // Six is the least that can hold the inbox request and the five acknowledgements compared
        // below.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->requestCount() >= 6, 10000);
        for (const StubHttpRequest &r : m_server->requests())
            if (r.path.endsWith(QLatin1String("/ack")))
                acks.append(r.path.section(QLatin1Char('/'), 4, 4) + QLatin1Char(':')
                            + QJsonDocument::fromJson(r.body).object().value("event").toString());
        // Sent over several connections, so they may arrive in any order.
        acks.sort();
        // The first item is shown and dismissed, the second shown, clicked and dismissed.
        // Comparing the whole list also catches an event sent twice.
        QCOMPARE(acks, (QStringList{"1:banner_shown", "1:dismissed", "2:banner_shown", "2:clicked", "2:dismissed"}));
    }
};

// A class with Q_OBJECT defined in a source file needs its generated moc code included after the
// class, as done below.
VORLEX_TEST_GUI_MAIN(TestAnnouncements)
#include "tst_announcements.moc"
