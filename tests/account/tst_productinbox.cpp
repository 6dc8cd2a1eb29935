/*
 * Tests product notifications in three layers: items and results read from JSON, the API client's
 * fetch and acknowledge calls, and the ProductNotificationStore that fetches, caches, announces
 * and acknowledges items. A store test prepares the server's answer, signs in and makes a store,
 * which starts its first fetch by itself; the test then acts on the store and checks its items,
 * its signals and the requests the server recorded. Time comes from m_now through setClock(), so
 * throttling is tested by moving a number instead of waiting. FakeNotifier takes the tray's place
 * and decides whether a notice is accepted.
 */
#include "core/account/apiclient.h"
#include "core/app/asyncwork.h"
#include "core/account/desktopnotifier.h"
#include "core/account/productinbox.h"
#include "core/account/productnotificationstore.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "core/settings/securestore.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/fifogate.h"
#include "tests/support/guiticker.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>
#include <QtTest/QtTest>

#include <atomic>
#include <thread>

#include <sys/stat.h>

namespace {
const QString kInbox = QStringLiteral("/api/v1/notifications/inbox");

QJsonObject itemJson(qint64 id, const QVariantMap &extra = {})
{
    // A bare item is unread and carries no banner or toast flag. Entries in "extra" replace the
    // defaults, since insert() overwrites an existing key.
    QJsonObject o{{QStringLiteral("id"), id}, {QStringLiteral("title"), QStringLiteral("Item %1").arg(id)}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), QJsonValue::fromVariant(it.value()));
    return o;
}

QByteArray inboxBody(const QList<QJsonObject> &items, int unread = 0)
{
    // With "unread" left at 0 the reader counts the unread items itself (see unreadCount_data()),
    // so tests that do not set it get the real number.
    QJsonArray array;
    for (const QJsonObject &o : items)
        array.append(o);
    return QJsonDocument(QJsonObject{{QStringLiteral("items"), array}, {QStringLiteral("unread_count"), unread}})
        .toJson(QJsonDocument::Compact);
}

// The acknowledgements the server received, as "id:event".
QStringList acks(const StubHttpServer &server)
{
    QStringList out;
    // Anchored at both ends, so the inbox path and longer paths do not match, and the id must be
    // digits.
    static const QRegularExpression path(QStringLiteral("^/api/v1/notifications/(\\d+)/ack$"));
    for (const StubHttpRequest &r : server.requests()) {
        const QRegularExpressionMatch m = path.match(r.path);
        if (!m.hasMatch())
            continue;
        const QJsonObject body = QJsonDocument::fromJson(r.body).object();
        out.append(m.captured(1) + QLatin1Char(':') + body.value(QLatin1String("event")).toString());
    }
    // Sent over several connections, so they may arrive in any order.
    out.sort();
    // The sort is by text, so expected lists must be written in that order. Duplicates stay: an
    // event acknowledged twice appears twice.
    return out;
}

int fetches(const StubHttpServer &server)
{
    int n = 0;
    // Each request for the inbox counts, including the first fetch a new store makes by itself.
    for (const StubHttpRequest &r : server.requests())
        n += r.path == kInbox ? 1 : 0;
    return n;
}
} // namespace

// Stands in for the tray: records notices and answers as told.
class FakeNotifier final : public IDesktopNotifier {
    Q_OBJECT
public:
    // False plays a tray that cannot show a notice at the moment; the store may then offer the
    // item again.
    bool accept = true;
    QList<qint64> shown;
    QStringList system;
    QStringList warnings;
    void notifySystem(const QString &title, const QString &text) override { system.append(title + "|" + text); }
    void notifyWarning(const QString &title, const QString &text) override { warnings.append(title + "|" + text); }
    // An id is recorded only when the notice is accepted, so "shown" lists what the user would
    // have seen, not the attempts.
    bool notifyProduct(qint64 id, const QString &, const QString &) override
    {
        if (accept)
            shown.append(id);
        return accept;
    }
};

class TestProductInbox final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<SessionManager> m_session;
    std::unique_ptr<StubHttpServer> m_server;
    std::unique_ptr<FakeNotifier> m_hub;
    // The store's clock in milliseconds. Tests move it forward by hand; it does not run by itself.
    qint64 m_now = 100000;

    void signIn(int userId = 7)
    {
        // The token carries the user's id, such as "tok-7", so two sessions also differ in their
        // token.
        QVERIFY(m_settings->setSession(QStringLiteral("tok-%1").arg(userId), QStringLiteral("ref"), userId,
                                       QStringLiteral("u@example.com"), QStringLiteral("U")));
    }

    // Signs in, makes a store whose first fetch (of item 1) is answered
    // `delayMs` late, and signs out while that fetch is out.
    void signOutWhileFetching(int delayMs, std::unique_ptr<ProductNotificationStore> *store)
    {
        StubHttpResponse slow = StubHttpResponse::json(200, inboxBody({itemJson(1)}));
        slow.delayMs = delayMs;
        m_server->setResponse("GET", kInbox, slow);
        signIn();
        *store = makeStore();
        // Waits until the server has the request, so the sign-out really happens while the fetch
        // is out. A failure leaves only this helper, which is why callers ask currentTestFailed().
        // The QTRY macros need a void function, hence the store goes back through a pointer.
        QTRY_COMPARE_WITH_TIMEOUT(fetches(*m_server), 1, 10000);
        (void)m_settings->clearSession();
        // clearSession() acts on the settings; the signal that tells the store about the sign-out
        // is raised by hand.
        emit m_session->authStateChanged(false);
    }

    std::unique_ptr<ProductNotificationStore> makeStore()
    {
        auto store = std::make_unique<ProductNotificationStore>(m_settings.get(), m_api.get(), m_session.get(),
                                                                m_hub.get());
        // Set before control returns to the event loop, so the answer to the first fetch is
        // already timed by m_now. The throttle tests measure from that moment.
        store->setClock([this] { return m_now; });
        return store;
    }

    // A store that has applied one fetch of `body`.
    std::unique_ptr<ProductNotificationStore> storeWith(const QByteArray &body)
    {
        // The answer must be in place before the store exists, because making the store is what
        // starts the fetch.
        m_server->setResponse("GET", kInbox, StubHttpResponse::json(200, body));
        signIn();
        auto store = makeStore();
        // The fetch's answer comes through the event loop, after this spy exists.
        QSignalSpy changed(store.get(), &ProductNotificationStore::changed);
        // The macro returns without a value on failure, which this function cannot do, so it runs
        // inside a lambda. The store is returned even then, with the failure recorded.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), 10000); }();
        return store;
    }

    // The cache file as the store left it, once its writes have run.
    QByteArray cachedInbox(const ProductNotificationStore *store)
    {
        // The cache is written in the thread pool, so reading the file any earlier could show an
        // old state. The lambda is needed for the same reason as in storeWith().
        [] { QVERIFY(AsyncWork::pool()->waitForDone(10000)); }();
        QFile file(store->cacheFilePath());
        // A missing file reads as empty, which is how tests recognise that nothing was cached.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void settle(ProductNotificationStore *)
    {
        // The token reads that precede requests have ended and their requests
        // are out; every request sent so far has been answered and handled.
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        // Delivers what the pool jobs posted to this thread, so that their requests exist before
        // the replies are looked for.
        QCoreApplication::processEvents();
        QTRY_VERIFY_WITH_TIMEOUT(!m_api->findChildren<QNetworkReply *>().size(), 10000);
    }

private slots:
    void init()
    {
        SettingsFixture::fresh();
        m_settings = SettingsFixture::open();
        m_server = std::make_unique<StubHttpServer>();
        QVERIFY(m_server->listen());
        // Answers the acknowledgements, for which most tests prepare no response of their own.
        m_server->setFallback(StubHttpResponse::json(200, "{}"));
        m_settings->setCustomApiBaseUrlEnabled(true);
        m_settings->setApiBaseUrl(m_server->baseUrl());
        m_api = std::make_unique<ApiClient>(m_settings.get());
        // Keeps stalled requests shorter than the waits of the tests; stallingServer() depends on
        // this limit.
        m_api->setTransferTimeoutOverride(3000);
        // Unlike the preference tests, no one is signed in here: each test picks the moment and
        // the user, and some need no session.
        m_session = std::make_unique<SessionManager>(m_settings.get(), m_api.get());
        m_hub = std::make_unique<FakeNotifier>();
        // The test object lives on between tests, so time moved by an earlier test has to be put
        // back.
        m_now = 100000;
    }

    void cleanup()
    {
        // Stores are locals of the tests and are gone by now. What remains is freed from the user
        // down to the settings, which the others point to.
        m_session.reset();
        m_api.reset();
        m_hub.reset();
        m_server.reset();
        m_settings.reset();
    }

    // --- records -------------------------------------------------------

    void itemId_data()
    {
        QTest::addColumn<QJsonValue>("id");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("number") << QJsonValue(42) << qint64(42);
        // Blanks around the digits are removed before the number is read.
        QTest::newRow("string between blanks") << QJsonValue(QStringLiteral("  42 ")) << qint64(42);
        // The text must be a number as a whole; "4x2" gives neither 4 nor 42 but 0, the value that
        // stands for no id.
        QTest::newRow("string with a letter inside") << QJsonValue(QStringLiteral("4x2")) << qint64(0);
        QTest::newRow("fraction truncates") << QJsonValue(7.9) << qint64(7);
        // Rounding down would give -8; the expected -7 drops the fraction.
        QTest::newRow("negative fraction truncates toward zero") << QJsonValue(-7.9) << qint64(-7);
        // Converting a double this large to a 64-bit integer is undefined in C++, so the range has
        // to be checked before the conversion.
        QTest::newRow("beyond 64 bits") << QJsonValue(1e300) << qint64(0);
        QTest::newRow("boolean") << QJsonValue(true) << qint64(0);
        // This is 2^53 + 1, which a double cannot hold. Reading it by way of a double would give
        // 9007199254740992, so strings must be parsed as integers.
        QTest::newRow("big id as string") << QJsonValue(QStringLiteral("9007199254740993")) << qint64(9007199254740993LL);
    }
    void itemId()
    {
        QFETCH(QJsonValue, id);
        QFETCH(qint64, expected);
        QCOMPARE(ProductInboxItem::fromJson(QJsonObject{{QStringLiteral("id"), id}}).id, expected);
    }

    void priority_data()
    {
        QTest::addColumn<QJsonObject>("object");
        QTest::addColumn<QString>("priority");
        QTest::addColumn<int>("rank");
        QTest::newRow("missing reads product") << QJsonObject{} << "product" << 1;
        // An empty string is a given value, not a missing one, so it is kept and ranks lowest
        // instead of becoming "product".
        QTest::newRow("empty stays empty") << QJsonObject{{"priority", ""}} << "" << 0;
        // Ranks compare the exact spelling: "Urgent" is unknown and gets 0, while "urgent" gets 2.
        QTest::newRow("capital Urgent ranks 0") << QJsonObject{{"priority", "Urgent"}} << "Urgent" << 0;
        QTest::newRow("urgent ranks 2") << QJsonObject{{"priority", "urgent"}} << "urgent" << 2;
        // A value of the wrong type is treated like a missing one.
        QTest::newRow("number reads product") << QJsonObject{{"priority", 3}} << "product" << 1;
    }
    void priority()
    {
        QFETCH(QJsonObject, object);
        QFETCH(QString, priority);
        QFETCH(int, rank);
        const ProductInboxItem item = ProductInboxItem::fromJson(object);
        QCOMPARE(item.priority, priority);
        QCOMPARE(item.priorityRank(), rank);
    }

    void surfaces_data()
    {
        QTest::addColumn<QJsonValue>("surfaces");
        QTest::addColumn<QStringList>("expected");
        // The blank entry goes, and "Inbox" does not count as "inbox" because case matters, so
        // "inbox" is added in front and three entries result.
        QTest::newRow("inbox put first, blanks dropped, case kept")
            << QJsonValue(QJsonArray{"banner", "   ", "Inbox"}) << QStringList{"inbox", "banner", "Inbox"};
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << QStringList{"inbox"};
        // As "inbox" is present none is added, and duplicates are not removed.
        QTest::newRow("inbox twice kept") << QJsonValue(QJsonArray{"inbox", "inbox"}) << QStringList{"inbox", "inbox"};
        QTest::newRow("not an array") << QJsonValue(QStringLiteral("banner")) << QStringList{"inbox"};
        // The number 1 is dropped and " toast " is trimmed, leaving "toast" behind the added
        // "inbox".
        QTest::newRow("non-string element") << QJsonValue(QJsonArray{1, " toast "}) << QStringList{"inbox", "toast"};
    }
    void surfaces()
    {
        QFETCH(QJsonValue, surfaces);
        QFETCH(QStringList, expected);
        QJsonObject o;
        // Undefined is the row's way of saying that the key is absent.
        if (!surfaces.isUndefined())
            o.insert(QStringLiteral("surfaces"), surfaces);
        QCOMPARE(ProductInboxItem::fromJson(o).surfaces, expected);
    }

    void dates_data()
    {
        QTest::addColumn<QJsonValue>("created");
        QTest::addColumn<QString>("written");
        // 10:00 at an offset of +03:30 is 06:30 UTC. Milliseconds are written even when they are
        // zero.
        QTest::newRow("offset converted to UTC")
            << QJsonValue(QStringLiteral("2026-01-05T10:00:00+03:30")) << "2026-01-05T06:30:00.000Z";
        QTest::newRow("milliseconds kept") << QJsonValue(QStringLiteral(" 2026-01-05T10:00:00.250Z ")) << "2026-01-05T10:00:00.250Z";
        QTest::newRow("not a date") << QJsonValue(QStringLiteral("yesterday")) << "";
        // A number is not taken as a timestamp; the date stays unset and is written as an empty
        // string.
        QTest::newRow("number") << QJsonValue(12345) << "";
        QTest::newRow("empty") << QJsonValue(QString()) << "";
    }
    void dates()
    {
        QFETCH(QJsonValue, created);
        QFETCH(QString, written);
        const ProductInboxItem item = ProductInboxItem::fromJson(QJsonObject{{QStringLiteral("created_at"), created}});
        // Checked through toJson() as well, since this is the form that goes into the cache and is
        // read back from it.
        QCOMPARE(item.toJson().value(QLatin1String("created_at")).toString(), written);
        QCOMPARE(item.created_at.isValid(), !written.isEmpty());
        if (item.created_at.isValid())
            QCOMPARE(item.created_at.timeSpec(), Qt::UTC);
    }

    void unreadCount_data()
    {
        QTest::addColumn<QJsonObject>("object");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("items");
        // Two of the three are unread, as a dismissal also counts as read. A recomputed count is
        // therefore 2.
        const QJsonArray twoUnread{itemJson(1), itemJson(2), itemJson(3, {{"dismissed_at", "2026-01-01T00:00:00Z"}})};
        QTest::newRow("zero recomputed") << QJsonObject{{"items", twoUnread}, {"unread_count", 0}} << 2 << 3;
        // A positive whole number is kept even if it differs from the two unread items in the
        // list.
        QTest::newRow("five kept") << QJsonObject{{"items", twoUnread}, {"unread_count", 5}} << 5 << 3;
        QTest::newRow("missing recomputed") << QJsonObject{{"items", twoUnread}} << 2 << 3;
        // 2.5 is not a whole number, so it is neither rounded nor cut but replaced by a fresh
        // count.
        QTest::newRow("fraction recomputed") << QJsonObject{{"items", twoUnread}, {"unread_count", 2.5}} << 2 << 3;
        // The bare number and the object without an id are dropped, which leaves item 9 as the one
        // item and the one unread.
        QTest::newRow("number, object without id, valid object")
            << QJsonObject{{"items", QJsonArray{5, QJsonObject{{"title", "x"}}, itemJson(9)}}} << 1 << 1;
        QTest::newRow("items not an array") << QJsonObject{{"items", "x"}} << 0 << 0;
    }
    void unreadCount()
    {
        QFETCH(QJsonObject, object);
        QFETCH(int, count);
        QFETCH(int, items);
        const ProductInboxResult r = ProductInboxResult::fromJson(object);
        // Holds for each row: a malformed list makes the result empty, not failed.
        QVERIFY(r.ok);
        QCOMPARE(r.unread_count, count);
        QCOMPARE(r.items.size(), items);
    }

    void cacheRoundTrip()
    {
        ProductInboxResult r = ProductInboxResult::fromJson(QJsonObject{
            {"items", QJsonArray{itemJson(5, {{"campaign_id", "77"}, {"occurrence_key", "k"}, {"is_test", true},
                                              {"body", " b "}, {"priority", "urgent"}, {"action_type", "url"},
                                              {"action_payload", "https://x.example/"}, {"surfaces", QJsonArray{"banner"}},
                                              {"show_toast", true}, {"show_banner", true},
                                              {"created_at", "2026-01-05T10:00:00.123+01:00"},
                                              {"clicked_at", "2026-01-06T10:00:00Z"}})}},
            {"unread_count", 3}});
        // An error and a status belong to one call and not to the inbox. They are set here to show
        // that they do not reach the cached form.
        r.error = QStringLiteral("e");
        r.httpStatus = 500;
        const QJsonObject json = r.toJson();
        QCOMPARE(json.keys(), (QStringList{"items", "unread_count"}));
        // Counts the fields written for an item, so a field added to or removed from toJson()
        // shows up here.
        QCOMPARE(json.value("items").toArray().first().toObject().keys().size(), 16);
        const ProductInboxResult back = ProductInboxResult::fromJson(json);
        // The restored result is ok although the one that was saved carried an error and status
        // 500.
        QVERIFY(back.ok);
        QCOMPARE(back.unread_count, 3);
        QCOMPARE(back.items.size(), 1);
        // Compares the written forms: values were put in order on the first reading, such as the
        // date moved to UTC, so a second pass must change nothing.
        QCOMPARE(back.items.first().toJson(), r.items.first().toJson());
        QCOMPARE(back.items.first().campaign_id, 77);
        // Of the three dates that make an item read, just clicked_at is set here, and it is
        // enough.
        QVERIFY(!back.items.first().unread());
    }

    // --- calls ---------------------------------------------------------

    void fetchAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::newRow("items") << 200 << inboxBody({itemJson(1)}) << true << "";
        // A success status is not enough for a fetch: without a JSON object in the body the result
        // fails, with the status in its text.
        QTest::newRow("204 without body fails") << 204 << QByteArray() << false << "Request failed (HTTP 204).";
        QTest::newRow("array body fails") << 200 << QByteArray("[]") << false << "Request failed (HTTP 200).";
        // The backend's own "detail" takes the place of the general text.
        QTest::newRow("backend detail") << 403 << QByteArray(R"({"detail":"nope"})") << false << "nope";
    }
    void fetchAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        StubHttpResponse answer = StubHttpResponse::json(status, body);
        m_server->setResponse("GET", kInbox, answer);
        QSignalSpy spy(m_api.get(), &ApiClient::productInboxFinished);
        m_api->fetchProductInbox(QStringLiteral("tok"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        const auto result = spy.first().first().value<ProductInboxResult>();
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.httpStatus, status);
        if (!ok)
            QCOMPARE(result.error, error);
        // The token is the one passed to the call; no session exists in this test.
        QCOMPARE(m_server->requests().first().header("Authorization"), QByteArray("Bearer tok"));
        QVERIFY(m_server->requests().first().query.isEmpty());
    }

    void ackRequest()
    {
        // Here a 204 without a body is a success, while the same answer fails a fetch.
        m_server->setResponse("POST", QStringLiteral("/api/v1/notifications/7/ack"), StubHttpResponse::json(204, ""));
        QSignalSpy spy(m_api.get(), &ApiClient::productAckFinished);
        m_api->ackProductNotification(QStringLiteral("tok"), 7, QStringLiteral("dismissed"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        // The signal carries success, id and event, so a receiver can tell which acknowledgement
        // ended.
        QCOMPARE(spy.first().at(0).toBool(), true);
        QCOMPARE(spy.first().at(1).toLongLong(), 7);
        QCOMPARE(spy.first().at(2).toString(), QStringLiteral("dismissed"));
        const StubHttpRequest r = m_server->requests().first();
        // Compared byte for byte, so an extra field in the body would fail the test.
        QCOMPARE(r.body, QByteArray(R"({"event":"dismissed"})"));
        QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    }

    void unreachableServer()
    {
        // Nothing is expected to listen on this loopback port, so the connection is refused at
        // once. The client already exists, so it has to look up the address at the time of the
        // call.
        m_settings->setApiBaseUrl(QStringLiteral("http://127.0.0.1:1"));
        QSignalSpy spy(m_api.get(), &ApiClient::productInboxFinished);
        m_api->fetchProductInbox(QStringLiteral("tok"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        QCOMPARE(spy.first().first().value<ProductInboxResult>().error, QStringLiteral("Unable to reach the server."));
    }

    // --- store ---------------------------------------------------------

    void refreshThrottle_data()
    {
        QTest::addColumn<qint64>("after");
        QTest::addColumn<bool>("force");
        QTest::addColumn<int>("fetched");
        // "fetched" includes the store's first fetch, so 1 means that the refresh was held back
        // and 2 that it went out.
        QTest::newRow("unforced 5 s after the result") << qint64(5000) << false << 1;
        // With the next row this places the limit for unforced refreshes above 7999 ms and at or
        // below 9000 ms.
        QTest::newRow("unforced 7999 ms after the result") << qint64(7999) << false << 1;
        QTest::newRow("unforced 9 s after the result") << qint64(9000) << false << 2;
        // A forced refresh skips the time limit altogether.
        QTest::newRow("forced 1 ms after the result") << qint64(1) << true << 2;
    }
    void refreshThrottle()
    {
        QFETCH(qint64, after);
        QFETCH(bool, force);
        QFETCH(int, fetched);
        auto store = storeWith(inboxBody({itemJson(1)}));
        // The limit counts from the moment the last result came in, which happened at the old
        // value of m_now.
        m_now += after;
        store->refresh(force);
        settle(store.get());
        QCOMPARE(fetches(*m_server), fetched);
    }

    void inFlightRefreshes()
    {
        StubHttpResponse slow = StubHttpResponse::json(200, inboxBody({itemJson(1)}));
        slow.delayMs = 400;
        m_server->setResponse("GET", kInbox, slow);
        signIn();
        auto store = makeStore();
        QTRY_COMPARE_WITH_TIMEOUT(fetches(*m_server), 1, 10000);
        // An hour on, the time limit no longer applies, so what stops the poll below is the fetch
        // that is still out.
        m_now += 3600000;
        // The poll timer firing while a fetch is out sends nothing; a forced refresh does.
        QTimer *poll = store->findChild<QTimer *>(QStringLiteral("productInboxPollTimer"));
        QVERIFY(poll && poll->isActive());
        // 900000 ms is 15 minutes.
        QCOMPARE(poll->interval(), 900000);
        // timeout() takes a private argument that keeps others from emitting it; the braces create
        // one, so the test can fire the timer without waiting.
        emit poll->timeout({});
        store->refresh(true);
        QSignalSpy changed(store.get(), &ProductNotificationStore::changed);
        // Each of the two answers is announced once. A fetch sent by the poll would also have
        // raised the count of requests below to 3.
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 10000);
        QCOMPARE(fetches(*m_server), 2);
    }

    void activationRefresh_data()
    {
        QTest::addColumn<qint64>("after");
        QTest::addColumn<int>("fetched");
        // Becoming active has a longer limit than refresh(false): 20 s is too soon here, while 9 s
        // was enough there.
        QTest::newRow("active 20 s after the result") << qint64(20000) << 1;
        QTest::newRow("active 31 s after the result") << qint64(31000) << 2;
    }
    void activationRefresh()
    {
        QFETCH(qint64, after);
        QFETCH(int, fetched);
        auto store = storeWith(inboxBody({itemJson(1)}));
        m_now += after;
        // Emitted by hand so that the test does not depend on a window manager giving it focus.
        emit qApp->applicationStateChanged(Qt::ApplicationActive);
        settle(store.get());
        QCOMPARE(fetches(*m_server), fetched);
    }

    // A fetch sent before sign-out and answered after it is neither shown nor
    // cached, so the next sign-in (perhaps another user) never sees it.
    void answerAfterSignOutDropped()
    {
        std::unique_ptr<ProductNotificationStore> store;
        signOutWhileFetching(600, &store);
        // A failed check inside the helper does not end this test, and without the fetch in flight
        // the rest would prove nothing.
        if (QTest::currentTestFailed())
            return;
        // Lets the late answer arrive, so that the empty list below means it was dropped and not
        // merely that it was still on its way.
        settle(store.get());
        QVERIFY(store->items().isEmpty());
        QVERIFY(m_settings->cachedProductInboxJson().isEmpty());
        QVERIFY(cachedInbox(store.get()).isEmpty());

        // The next user's own fetch fails, so any item listed afterwards would have to be a
        // leftover of user 7.
        m_server->setResponse("GET", kInbox, StubHttpResponse::json(500, "{}"));
        signIn(8);
        QSignalSpy changed(store.get(), &ProductNotificationStore::changed);
        emit m_session->authStateChanged(true);
        settle(store.get());
        QVERIFY(store->items().isEmpty());
    }

    // A fetch of one session answered after the next sign-in is not that
    // session's inbox: the next user sees only their own items.
    void answerOfAnEarlierSessionDropped()
    {
        std::unique_ptr<ProductNotificationStore> store;
        // Long enough for user 8 to sign in and fetch while user 7's answer is still to come.
        signOutWhileFetching(1500, &store);
        if (QTest::currentTestFailed())
            return;
        m_server->setResponse("GET", kInbox, StubHttpResponse::json(200, inboxBody({itemJson(2)})));
        signIn(8);
        emit m_session->authStateChanged(true);
        // One fetch of user 7 and one of user 8. The first must not hold back the second, though
        // it is still out.
        QTRY_COMPARE_WITH_TIMEOUT(fetches(*m_server), 2, 10000);
        settle(store.get());
        // Item 1 arrives last and would replace item 2 if the store took answers without asking
        // which session they belong to.
        QCOMPARE(store->items().size(), 1);
        QCOMPARE(store->items().first().id, qint64(2));
    }

    void cacheShownAtOnceAfterRestart()
    {
        {
            // The inner scope ends the first store, as the end of a run would, and leaves its
            // cache file behind.
            auto store = storeWith(inboxBody({itemJson(3), itemJson(4)}, 0));
            QCOMPARE(store->items().size(), 2);
        }
        StubHttpResponse never = StubHttpResponse::json(200, "{}");
        // With a server that never answers, the items listed below can only have come from the
        // cache.
        never.neverAnswer = true;
        m_server->setResponse("GET", kInbox, never);
        auto store = makeStore();
        // Read off the GUI thread, long before the backend answers (never).
        QTRY_COMPARE_WITH_TIMEOUT(store->items().size(), 2, 10000);
        // The backend sent 0, so both items were counted as unread; the cache gives back the same
        // number.
        QCOMPARE(store->unreadCount(), 2);
        QVERIFY(m_hub->shown.isEmpty());
    }

    // The cache of one account is never shown to another.
    void cacheOfAnotherAccountNotShown()
    {
        {
            auto store = storeWith(inboxBody({itemJson(3)}, 0));
            QCOMPARE(store->items().size(), 1);
        }
        StubHttpResponse never = StubHttpResponse::json(200, "{}");
        never.neverAnswer = true;
        m_server->setResponse("GET", kInbox, never);
        // There is no sign-out in between that could have cleared the cache, so the store itself
        // has to notice that the cache belongs to user 7.
        signIn(8);
        auto store = makeStore();
        QSignalSpy changed(store.get(), &ProductNotificationStore::changed);
        // Waits for the cache to be read and the result to be delivered, so that the empty list is
        // a decision and not just an early look.
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        QCoreApplication::processEvents();
        QVERIFY(store->items().isEmpty());
        QCOMPARE(changed.size(), 0);
    }

    void signOutChanged_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("changes");
        // An inbox that was empty stays empty on sign-out, so there is no change to announce.
        QTest::newRow("empty inbox") << inboxBody({}) << 0;
        QTest::newRow("with items") << inboxBody({itemJson(1)}) << 1;
    }
    void signOutChanged()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, changes);
        auto store = storeWith(body);
        QSignalSpy changed(store.get(), &ProductNotificationStore::changed);
        (void)m_settings->clearSession();
        emit m_session->authStateChanged(false);
        // Counted without running the event loop, so the list must be emptied while the signal is
        // being handled.
        QCOMPARE(changed.size(), changes);
        // A timer left running would go on polling with no one signed in.
        QVERIFY(!store->findChild<QTimer *>(QStringLiteral("productInboxPollTimer"))->isActive());
    }

    void userEventsAppliedAndAcknowledged()
    {
        auto store = storeWith(inboxBody(
            {itemJson(1, {{"action_type", "url"}, {"action_payload", "https://a.example/"}}), itemJson(2),
             itemJson(3, {{"show_banner", true}, {"show_toast", true}})},
            0));
        QCOMPARE(store->unreadCount(), 3);
        QSignalSpy actions(store.get(), &ProductNotificationStore::actionRequested);
        QSignalSpy changed(store.get(), &ProductNotificationStore::changed);

        store->activate(99); // not listed: nothing
        QCOMPARE(actions.size(), 0);
        QCOMPARE(changed.size(), 0);

        store->activate(1);
        // Kept to show that a click also opens the item, with the very same time.
        const QDateTime firstClick = store->item(1).clicked_at;
        QVERIFY(firstClick.isValid());
        QCOMPARE(store->item(1).opened_at, firstClick);
        QCOMPARE(actions.first(), (QVariantList{"url", "https://a.example/"}));
        store->activate(2);
        // An item without an action still raises the signal, with "none" and an empty payload.
        QCOMPARE(actions.last(), (QVariantList{"none", ""}));
        store->dismiss(3);
        QVERIFY(!store->item(3).show_banner);
        QVERIFY(!store->item(3).show_toast);
        QVERIFY(store->item(3).dismissed_at.isValid());
        // Dismissing marks an item and clears its flags but does not take it out of the list.
        QCOMPARE(store->items().size(), 3);
        QCOMPARE(store->unreadCount(), 0);
        // Id 0 marks an empty item. Item 3 was the one with a banner, and it has been dismissed.
        QCOMPARE(store->bannerItem().id, 0);
        // A repeated click is acknowledged again, unlike the banner event below, which is sent
        // once for two calls.
        store->activate(1);
        store->markBannerShown(3);
        store->markBannerShown(3);
        store->markOpened(2); // already read: nothing sent
        settle(store.get());
        // Items 1 and 2 send no "opened", since their click covers it. "3:toast_shown" has no call
        // in this test: it comes from the first fetch, whose toast FakeNotifier accepted.
        QCOMPARE(acks(*m_server),
                 (QStringList{"1:clicked", "1:clicked", "2:clicked", "3:banner_shown", "3:dismissed", "3:toast_shown"}));
        // The local events were cached.
        const ProductInboxResult cached =
            ProductInboxResult::fromJson(QJsonDocument::fromJson(cachedInbox(store.get())).object());
        QCOMPARE(cached.items.size(), 3);
        // Index 2 is item 3, so the dismissal was written to the file and not just kept in memory.
        QVERIFY(cached.items.at(2).dismissed_at.isValid());
    }

    void markInboxOpenedOnce()
    {
        auto store = storeWith(inboxBody({itemJson(1), itemJson(2, {{"opened_at", "2026-01-01T00:00:00Z"}}), itemJson(3)}, 9));
        QCOMPARE(store->unreadCount(), 9); // the backend's count until a local event
        QSignalSpy changed(store.get(), &ProductNotificationStore::changed);
        store->markInboxOpened();
        // Two items change but the signal comes once for the whole list.
        QCOMPARE(changed.size(), 1);
        // The first local event replaces the backend's 9 with a count of the list, which is 0 once
        // items 1 and 3 are opened.
        QCOMPARE(store->unreadCount(), 0);
        store->markInboxOpened();
        // With nothing left unread the second call is silent.
        QCOMPARE(changed.size(), 1);
        settle(store.get());
        // Item 2 was already opened on the backend, so it is not acknowledged again.
        QCOMPARE(acks(*m_server), (QStringList{"1:opened", "3:opened"}));
    }

    void bannerChoice_data()
    {
        QTest::addColumn<QList<QJsonObject>>("items");
        QTest::addColumn<qint64>("banner");
        const QVariantMap b{{"show_banner", true}};
        // Builds the extra fields of an item that has its banner flag set; an empty date is left
        // out, which gives an item without a time.
        auto at = [&](const char *priority, const char *created) {
            QVariantMap m = b;
            m.insert("priority", priority);
            if (*created)
                m.insert("created_at", created);
            return m;
        };
        // With equal rank the later creation time decides.
        QTest::newRow("later product wins")
            << QList<QJsonObject>{itemJson(1, at("product", "2026-01-01T09:00:00Z")), itemJson(2, at("product", "2026-01-01T10:00:00Z"))}
            << qint64(2);
        // Rank comes before time: item 3 is the oldest by months but ranks 2 against 1.
        QTest::newRow("earlier urgent beats both")
            << QList<QJsonObject>{itemJson(1, at("product", "2026-01-01T09:00:00Z")), itemJson(2, at("product", "2026-01-01T10:00:00Z")),
                                  itemJson(3, at("urgent", "2025-01-01T00:00:00Z"))}
            << qint64(3);
        QTest::newRow("unset time is earlier than a set one")
            << QList<QJsonObject>{itemJson(1, at("product", "2026-01-01T09:00:00Z")), itemJson(2, at("product", ""))} << qint64(1);
        // A later item must be strictly better to take over, so on a tie the backend's order
        // stands.
        QTest::newRow("equal rank and time keeps the first")
            << QList<QJsonObject>{itemJson(1, at("product", "2026-01-01T09:00:00Z")), itemJson(2, at("product", "2026-01-01T09:00:00Z"))}
            << qint64(1);
        // Item 1 is flagged but dismissed and item 2 has no flag, so the answer is the empty item.
        QTest::newRow("dismissed and unflagged never qualify")
            << QList<QJsonObject>{itemJson(1, {{"show_banner", true}, {"dismissed_at", "2026-01-01T00:00:00Z"}}), itemJson(2)}
            << qint64(0);
        // Having been read does not end a banner; dismissing does.
        QTest::newRow("read items qualify")
            << QList<QJsonObject>{itemJson(4, {{"show_banner", true}, {"opened_at", "2026-01-01T00:00:00Z"}})} << qint64(4);
    }
    void bannerChoice()
    {
        QFETCH(QList<QJsonObject>, items);
        QFETCH(qint64, banner);
        auto store = storeWith(inboxBody(items));
        QCOMPARE(store->bannerItem().id, banner);
        // The setting takes effect at the next question, without another fetch, although the items
        // stay as they were.
        m_settings->setPreference(QStringLiteral("product_announcements"), false);
        QCOMPARE(store->bannerItem().id, 0);
    }

    void toastOfferedAgainWhenInactive()
    {
        // The first fetch offers the toast and is refused, so the item stays open for a later
        // offer.
        m_hub->accept = false;
        auto store = storeWith(inboxBody({itemJson(5, {{"show_toast", true}}), itemJson(6)}));
        QVERIFY(m_hub->shown.isEmpty());
        emit qApp->applicationStateChanged(Qt::ApplicationSuspended);
        QVERIFY(m_hub->shown.isEmpty());
        m_hub->accept = true;
        emit qApp->applicationStateChanged(Qt::ApplicationInactive);
        // Item 6 has no toast flag and is not offered. The check runs without the event loop, so
        // the offer is made while the state change is handled.
        QCOMPARE(m_hub->shown, QList<qint64>{5});
        // Raised once per run, however often the application goes inactive.
        emit qApp->applicationStateChanged(Qt::ApplicationActive);
        emit qApp->applicationStateChanged(Qt::ApplicationHidden);
        QCOMPARE(m_hub->shown, QList<qint64>{5});
        settle(store.get());
        // The refused offer sent nothing: "toast_shown" is acknowledged when the notifier accepts,
        // and once.
        QCOMPARE(acks(*m_server), QStringList{"5:toast_shown"});
        // A click on the tray's notice has to reach the store as a click on the item with that id.
        emit m_hub->productMessageClicked(5);
        QVERIFY(store->item(5).clicked_at.isValid());
    }

    void noToastWhenAnnouncementsOff()
    {
        // Set before the store exists, so that its first fetch already finds announcements off.
        m_settings->setPreference(QStringLiteral("product_announcements"), false);
        auto store = storeWith(inboxBody({itemJson(5, {{"show_toast", true}})}));
        QVERIFY(m_hub->shown.isEmpty());
        // The setting silences the notice alone; the item is still listed and counted as unread.
        QCOMPARE(store->items().size(), 1);
        QCOMPARE(store->unreadCount(), 1);
    }

    void failedFetch_data()
    {
        QTest::addColumn<bool>("withItems");
        QTest::addColumn<int>("changes");
        // With nothing listed, a failure is still announced, so a view waiting for its first
        // answer hears that the fetch has ended.
        QTest::newRow("empty list announces") << false << 1;
        QTest::newRow("list with items stays quiet") << true << 0;
    }
    void failedFetch()
    {
        QFETCH(bool, withItems);
        QFETCH(int, changes);
        auto store = storeWith(inboxBody(withItems ? QList<QJsonObject>{itemJson(1)} : QList<QJsonObject>{}));
        const QByteArray cache = cachedInbox(store.get());
        // Even an empty inbox leaves a JSON object in the file, so the comparison at the end is
        // not between two missing files.
        QVERIFY(!cache.isEmpty());
        m_server->setResponse("GET", kInbox, StubHttpResponse::json(500, "{}"));
        QSignalSpy changed(store.get(), &ProductNotificationStore::changed);
        // The clock has not moved since the first result, so an unforced refresh would be held
        // back.
        store->refresh(true);
        settle(store.get());
        QCOMPARE(changed.size(), changes);
        QCOMPARE(store->items().size(), withItems ? 1 : 0);
        // A failed answer must not overwrite the last good inbox in the cache.
        QCOMPARE(cachedInbox(store.get()), cache);
    }

    // A server that never answers: the transfer time-out ends the fetch and
    // the store polls again later.
    void stallingServer()
    {
        StubHttpResponse never = StubHttpResponse::json(200, "{}");
        never.neverAnswer = true;
        m_server->setResponse("GET", kInbox, never);
        signIn();
        auto store = makeStore();
        QSignalSpy changed(store.get(), &ProductNotificationStore::changed);
        // The fetch ends at the 3000 ms limit set in init(). The list is empty, so the failure is
        // announced, and this is the sign that the fetch is over.
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 15000);
        m_server->setResponse("GET", kInbox, StubHttpResponse::json(200, inboxBody({itemJson(2)})));
        // Moves past the limit for unforced refreshes, to show that the timed-out fetch no longer
        // counts as being out.
        m_now += 9000;
        store->refresh(false);
        QTRY_COMPARE_WITH_TIMEOUT(store->items().size(), 1, 10000);
    }

    // A valid inbox of 30,000 items: the store keeps the first ones up to its
    // cap, caches them in a file of its own off the GUI thread, and the
    // settings file never holds them.
    void hugeInbox()
    {
        QList<QJsonObject> many;
        for (int i = 1; i <= 30000; ++i)
            many.append(itemJson(i));
        const QByteArray body = inboxBody(many);
        // An item takes about 34 bytes, so the body is around 1 MB. Staying well below this bound
        // makes it the number of items, not the size of the answer, that is tested.
        QVERIFY(body.size() < 4 * 1024 * 1024);
        // Started before the store, so that reading and applying the large answer falls within the
        // measured time.
        GuiTicker ticker;
        auto store = storeWith(body);
        constexpr int kCap = ProductInboxResult::kMaxItems;
        QCOMPARE(store->items().size(), kCap);
        QCOMPARE(store->items().first().id, qint64(1));
        QCOMPARE(store->items().last().id, qint64(kCap));
        // Counted after the cut, so items beyond the cap do not show up in the number.
        QCOMPARE(store->unreadCount(), kCap);
        // Causes another write of the full cache and changes the count by exactly one.
        store->dismiss(kCap - 1);
        QCOMPARE(store->unreadCount(), kCap - 1);
        const QByteArray cache = cachedInbox(store.get());
        QCOMPARE(ProductInboxResult::fromJson(QJsonDocument::fromJson(cache).object()).items.size(), kCap);
        // Qt reports the owner's rights in the high digit too, so the mask removes it. What
        // remains is read and write for the user, and nothing for group or others.
        QCOMPARE(QFileInfo(store->cacheFilePath()).permissions() & 0x0777, QFileDevice::Permissions(0x0600));
        // A freeze, not slowness: the machine may be busy.
        QVERIFY2(ticker.longestGapMs() < 2000, qPrintable(QString::number(ticker.longestGapMs())));
        // Settings are written late; this brings the file up to date before it is examined
        // directly.
        m_settings->store()->sync();
        QVERIFY(!SettingsFixture::rawHas(QStringLiteral("session/cachedProductInboxJson")));
        // Measures the file as well, so the inbox would also be noticed if it were stored under
        // some other key.
        QVERIFY2(QFileInfo(m_settings->store()->fileName()).size() < 64 * 1024,
                 qPrintable(QString::number(QFileInfo(m_settings->store()->fileName()).size())));
    }

    // The inbox that older runs kept in the settings file leaves it.
    void inboxOfOlderRunsLeavesTheSettings()
    {
        m_settings->setCachedProductInboxJson(inboxBody({itemJson(1)}));
        auto store = makeStore();
        // Checked right after the store is made and with no one signed in, so removing the old
        // entry depends on neither a fetch nor a session.
        QVERIFY(m_settings->cachedProductInboxJson().isEmpty());
    }

    void callWaitsForTheSessionsRead_data()
    {
        QTest::addColumn<bool>("acknowledge");
        QTest::newRow("refresh") << false;
        QTest::newRow("acknowledgement of a dismissal") << true;
    }

    // The token comes from the session's memory, which is read off the GUI
    // thread from a keyring that may be slow to answer. The token's file is a
    // FIFO here: a read waits until the writer opens it, and the writer waits
    // until the call has returned (or 10 s passed, which fails the test); the
    // call goes out once the session's read is in, with its token.
    void callWaitsForTheSessionsRead()
    {
        QFETCH(bool, acknowledge);
        auto store = storeWith(inboxBody({itemJson(1)}));
        settle(store.get());
        // The cache has to be on disk before the store is replaced, and no earlier token read may
        // be left to take the FIFO's bytes.
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        SlowSecretFile secret(SecureStore::filePath(QStringLiteral("accessToken")), "tok-fifo");
        QVERIFY(secret.made());
        // A session read as at start; the store shows what it kept of the last fetch.
        store.reset();
        // The store was released first because it points to the session that is replaced here.
        m_session = std::make_unique<SessionManager>(m_settings.get(), m_api.get());
        store = makeStore();
        QVERIFY(!m_session->sessionLoaded());
        // The cache is read off the GUI thread too, beside the keyring's wait.
        QTRY_COMPARE_WITH_TIMEOUT(store->items().size(), 1, 15000);
        // The items came from the cache while the session was still unread, so a slow keyring does
        // not hold back what the user sees.
        QVERIFY(!m_session->sessionLoaded());
        if (acknowledge)
            store->dismiss(1);
        else
            store->refresh(true);
        // Lets the writer open the FIFO. The call above has returned by now, so it cannot have
        // waited for the token.
        secret.callReturned();
        QVERIFY(!secret.waitedInVain());
        QVERIFY(!secret.unread());
        settle(store.get());
        // Two fetches are the one of the first store and one more: the new store's own first fetch
        // and the forced refresh, both asked for before the token was known, go out as a single
        // request.
        if (acknowledge)
            QCOMPARE(acks(*m_server), QStringList{"1:dismissed"});
        else
            QCOMPARE(fetches(*m_server), 2);
        // signIn() stored "tok-7", so this token shows that the request waited for the session's
        // new read.
        QCOMPARE(m_server->requests().constLast().header("Authorization"), QByteArray("Bearer tok-fifo"));
    }
};

VORLEX_TEST_GUI_MAIN(TestProductInbox)
#include "tst_productinbox.moc"
