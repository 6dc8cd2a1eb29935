/*
 * Drives a SessionManager against a stub HTTP server in this process and checks what it stores,
 * signals and sends from start-up through refresh and sign-in to sign-out. Settings, server,
 * client and manager are built anew for every test, each on those before it, and dropped with the
 * manager first. A test scripts the server's answers, calls the manager and then waits in the
 * event loop, where replies, secret reads and polls are handed back. Results are read from the
 * manager's signals and state, the settings store and the server's list of requests. A clock given
 * to the manager, delayed answers and polls fired early stand in for waiting out real expiry
 * times.
 */
#include "core/account/apiclient.h"
#include "core/account/entitlementstore.h"
#include "core/account/preferencessync.h"
#include "core/account/productnotificationstore.h"
#include "core/account/proofofwork.h"
#include "core/account/sessionmanager.h"
#include "core/app/asyncwork.h"
#include "core/settings/appsettings.h"
#include "core/settings/securestore.h"
#include "tests/settings/settingsfixture.h"
#include "tests/settings/slowsecret.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testtls.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest/QtTest>

namespace {

// A call past its deadline by this much has not ended by it; a busy machine
// may be late by some seconds, a call without a deadline never ends.
constexpr int kLateMs = 10000;
// These paths are compared whole with the path of a recorded request, so a count covers exactly
// one endpoint and nothing below it.
const QString kMe = QStringLiteral("/api/v1/auth/me");
const QString kRefresh = QStringLiteral("/api/v1/auth/refresh");
const QString kPoll = QStringLiteral("/api/v1/auth/desktop/poll");
const QString kChallenge = QStringLiteral("/api/v1/auth/challenge");
const QString kLogin = QStringLiteral("/api/v1/auth/login");

// The headers given replace the list in the stub's answer instead of adding to it; with none given
// the list is left empty. A row that needs a header, such as Retry-After, has to pass it here.
StubHttpResponse json(int status, const QByteArray &body, const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    StubHttpResponse r = StubHttpResponse::json(status, body);
    r.headers = headers;
    return r;
}

// The second the staleness rows are measured from: the manager's clock is
// held there, so a slow machine cannot move a row across the margin.
qint64 heldSecond()
{
    // Read at the first call and kept for the life of the process. The data function that makes a
    // token and the test that sets the clock run at different moments, yet both see the same
    // second: a token made with 61 has exclusively 61 s left when it is judged.
    static const qint64 second = QDateTime::currentSecsSinceEpoch();
    return second;
}

// Joins a fixed first part, a payload holding nothing but exp, and a fixed last part with dots,
// the layout of a JWT. The payload is base64url without padding, as that form asks. The default of
// from is evaluated at each call, so 30 means 30 s after that call, and a negative count gives a
// token that has already expired.
QByteArray tokenExpiringIn(qint64 seconds, qint64 from = QDateTime::currentSecsSinceEpoch())
{
    // The cast gives a plain JSON number. Seconds since 1970 are far below 2^53, so the double
    // holds them exactly.
    const QByteArray payload = QJsonDocument(QJsonObject{{QStringLiteral("exp"), double(from + seconds)}})
                                   .toJson(QJsonDocument::Compact)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return "eyJhbGciOiJub25lIn0." + payload + ".sig";
}

// Counts by path alone, whatever the method. Tests use it in two ways: to wait until a request has
// reached the server, and at the end to show that it was not sent again.
int countPath(const StubHttpServer &server, const QString &path)
{
    int n = 0;
    for (const StubHttpRequest &r : server.requests())
        n += r.path == path ? 1 : 0;
    return n;
}
}

// Catches the pages the session manager opens instead of a real browser.
class BrowserCatcher final : public QObject {
    Q_OBJECT
public:
    // In the order opened. init() empties the list, so a test sees its own pages and none of an
    // earlier test's.
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by its name as text, so it must stay a slot that takes one QUrl.
    // A new name would also have to go into initTestCase(), where the compiler does not check it.
    void open(const QUrl &url) { opened.append(url); }
};

// No test leans on an earlier one: init() makes the objects below afresh, and the one member kept
// through the run, m_browser, is emptied there.
class TestSessionManager final : public QObject {
    Q_OBJECT

private:
    // The manager is given plain pointers to the client and the settings, and the client one to
    // the settings. Declared in this order, the members would also be destroyed with the users
    // before what they use.
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<SessionManager> m_session;
    std::unique_ptr<StubHttpServer> m_server;
    BrowserCatcher m_browser;

    // Writes the session straight into the settings, past the manager's own sign-in. An empty
    // refresh token gives a session that cannot be renewed, and user 0 one whose user is not known
    // yet. A QVERIFY that fails here returns from this helper alone; the calling test runs on,
    // marked as failed.
    void storeSession(const QString &access, const QString &refresh, int userId)
    {
        QVERIFY(m_settings->setSession(access, refresh, userId, QStringLiteral("u@example.com"), QStringLiteral("U")));
    }

    // Found by its object name among the manager's children, so the name and the parent are part
    // of what these tests rely on. The pointer is looked up at each use and belongs to the
    // manager.
    QTimer *pollTimer() const { return m_session->findChild<QTimer *>(QStringLiteral("browserPollTimer")); }

    // Fires the pending poll now and waits for its answer.
    void pollNow(int expectedPolls)
    {
        // start(0) also sets the timer's interval to 0. Tests that check the next wait therefore
        // look for an interval above 0 first, which shows that the manager has handled the answer
        // and set the timer again.
        pollTimer()->start(0);
        // The count runs from the start of the test, not from this call: the second poll of a test
        // has to be asked for with 2.
        QTRY_COMPARE_WITH_TIMEOUT(countPath(*m_server, kPoll), expectedPolls, 10000);
    }

private slots:
    void initTestCase()
    {
        // The handlers hold for the whole process, so one registration serves all tests. Both
        // schemes are caught, so the check on opened pages does not depend on which one the
        // address has.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_browser, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_browser, "open");
    }

    void cleanupTestCase()
    {
        // Taken off while m_browser still exists, because QDesktopServices would otherwise go on
        // pointing at an object about to be destroyed.
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void init()
    {
        // The order matters: the store is prepared before it is opened, and the server has to
        // listen before its base URL can be put into the settings that the client and the manager
        // are built on.
        SettingsFixture::fresh();
        m_settings = SettingsFixture::open();
        m_server = std::make_unique<StubHttpServer>();
        QVERIFY(m_server->listen());
        m_settings->setCustomApiBaseUrlEnabled(true);
        m_settings->setApiBaseUrl(m_server->baseUrl());
        m_api = std::make_unique<ApiClient>(m_settings.get());
        // 3 s lies between two other times used here. It is longer than the longest delay scripted
        // for an answer, 800 ms, so a late answer still arrives, and shorter than the usual 10 s
        // wait, so a call that hangs ends with its error while the test is still waiting.
        m_api->setTransferTimeoutOverride(3000);
        m_session = std::make_unique<SessionManager>(m_settings.get(), m_api.get());
        m_browser.opened.clear();
        // The start's read of the stored session has ended: a test that makes
        // the token's file a FIFO is not read by it late.
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
    }

    void cleanup()
    {
        // The manager goes first, as it uses the client and the settings. Work it started may
        // still be running in the pool after that, so the settings are the last to go.
        m_session.reset();
        // Secret work still out uses the settings store.
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        m_api.reset();
        m_server.reset();
        m_settings.reset();
    }

    // --- proof of work ---

    void leadingZeroBits_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("bits");
        // Bits are counted from the top of the first byte. Two zero bytes give 16, and 80 adds
        // none since its top bit is set. In 00 01 the second byte adds seven to the first one's
        // eight, which makes 15.
        QTest::newRow("00 00 80") << QByteArray::fromHex("000080") << 16;
        QTest::newRow("00 01") << QByteArray::fromHex("0001") << 15;
        QTest::newRow("01") << QByteArray::fromHex("01") << 7;
        QTest::newRow("FF") << QByteArray::fromHex("ff") << 0;
        // With no bit set at all the count is the whole length, two bytes of eight bits, and with
        // no bytes it is 0. The count must stop at the end of the data.
        QTest::newRow("00 00") << QByteArray::fromHex("0000") << 16;
        QTest::newRow("no bytes") << QByteArray() << 0;
    }

    void leadingZeroBits()
    {
        QFETCH(QByteArray, bytes);
        QTEST(ProofOfWork::leadingZeroBits(bytes), "bits");
    }

    void solveRefusesAndFinds()
    {
        // A search that cannot start returns -1, which no counter can equal because counting
        // begins at 0. Refused are the difficulties 7 and 25, an empty nonce and a negative limit.
        QCOMPARE(ProofOfWork::solve("abc", 7, 1000), -1);
        QCOMPARE(ProofOfWork::solve("abc", 25, 1000), -1);
        QCOMPARE(ProofOfWork::solve(QByteArray(), 8, 1000), -1);
        QCOMPARE(ProofOfWork::solve("abc", 8, -1), -1);
        // A hash has 24 leading zero bits once in 2^24 tries on average. The limit is 64 times
        // that, 16,777,216 x 64 = 1,073,741,824, so a search that gives up for want of a match is
        // next to impossible.
        QCOMPARE(ProofOfWork::limitFor(24), (qint64(1) << 24) * 64);
        const qint64 found = ProofOfWork::solve("abc", 12, ProofOfWork::limitFor(12));
        QVERIFY(found >= 0);
        // Works the hash out again from the rule itself: SHA-256 over the nonce, a colon and the
        // counter as decimal text. Twelve bits are the least needed; a hash with more fits as
        // well.
        QVERIFY(ProofOfWork::leadingZeroBits(
                    QCryptographicHash::hash("abc:" + QByteArray::number(found), QCryptographicHash::Sha256))
                >= 12);
        // The smallest counter wins: no smaller one fits.
        for (qint64 c = 0; c < found; ++c)
            QVERIFY(ProofOfWork::leadingZeroBits(
                        QCryptographicHash::hash("abc:" + QByteArray::number(c), QCryptographicHash::Sha256))
                    < 12);
        // With the limit just below the smallest match there is nothing to find. Should found be
        // 0, the limit becomes -1, which is refused with the same result.
        QCOMPARE(ProofOfWork::solve("abc", 12, found - 1), -1);
        // The flag is set before the search begins. Without a look at it the search would have up
        // to 2^30 counters to try; with it the answer is -1.
        std::atomic_bool cancel{true};
        QCOMPARE(ProofOfWork::solve("abc", 24, ProofOfWork::limitFor(24), &cancel), -1);
    }

    // --- start-up ---

    void startUp_data()
    {
        QTest::addColumn<int>("userId");
        QTest::addColumn<QString>("refresh");
        QTest::addColumn<StubHttpResponse>("me");
        QTest::addColumn<StubHttpResponse>("refreshAnswer");
        // The state shown before the server has answered, while signedIn below is the state once
        // all answers are in. The two differ in rows where the server overrules what was stored.
        QTest::addColumn<bool>("earlySignedIn");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("issue");
        QTest::addColumn<bool>("expired");
        QTest::addColumn<int>("refreshes");
        // A connection closed without any HTTP answer, which is how being offline looks to the
        // client.
        StubHttpResponse dropped;
        dropped.dropConnection = true;
        // Stands in rows that must not refresh at all. Their count of refreshes is 0, so this
        // answer is never meant to be sent.
        const StubHttpResponse none = json(500, "{}");
        QTest::newRow("user 7, profile answers") << 7 << "" << json(200, R"({"id":7,"email":"u@example.com"})") << none
                                                 << true << true << "" << false << 0;
        // A token is stored but no user, so nothing can be shown as signed in until the profile
        // brings id 5.
        QTest::newRow("user 0, answer decides") << 0 << "" << json(200, R"({"id":5,"email":"n@example.com"})") << none
                                                << false << true << "" << false << 0;
        QTest::newRow("offline keeps the session")
            << 7 << "" << dropped << none << true << true
            << "No internet connection (session restore). Using the locally saved session." << false << 0;
        QTest::newRow("401 with refresh token, refresh rejected")
            << 7 << "r1" << json(401, "{}") << json(401, "{}") << true << false << "" << true << 1;
        QTest::newRow("401 with refresh token, refresh renews")
            << 7 << "r1" << json(401, "{}") << json(200, R"({"access_token":"new","expires_in":3600})") << true << true
            << "" << false << 1;
        QTest::newRow("401 without refresh token") << 7 << "" << json(401, "{}") << none << true << false << ""
                                                   << true << 0;
        // A 500 says nothing about the token. Unlike the 401 in the row above, it keeps the
        // session and reports an issue in place of an expiry.
        QTest::newRow("500 without refresh token") << 7 << "" << json(500, "{}") << none << true << true
                                                   << "Request failed (HTTP 500)." << false << 0;
        // A profile the session cannot use keeps the stored one, and says why.
        QTest::newRow("profile empty object") << 7 << "r1" << json(200, "{}") << none << true << true
                                              << "The server's answer holds no valid user." << false << 0;
        // The text "7" is not taken for the number 7, although it names the stored user. Nor is
        // the stored r1 spent on it: the token was accepted, so a refresh would mend nothing.
        QTest::newRow("profile id as text") << 7 << "r1" << json(200, R"({"id":"7","email":"u@example.com"})") << none
                                            << true << true << "The server's answer holds no valid user." << false << 0;
    }

    void startUp()
    {
        QFETCH(int, userId);
        QFETCH(QString, refresh);
        QFETCH(StubHttpResponse, me);
        QFETCH(StubHttpResponse, refreshAnswer);
        QFETCH(QString, issue);
        storeSession(QStringLiteral("tok"), refresh, userId);
        m_server->setResponse("GET", kMe, me);
        m_server->setResponse("POST", kRefresh, refreshAnswer);
        // The spies are set before restoreSession(), because its first signal comes during the
        // call itself.
        QSignalSpy state(m_session.get(), &SessionManager::authStateChanged);
        QSignalSpy issues(m_session.get(), &SessionManager::connectivityIssue);
        QSignalSpy expired(m_session.get(), &SessionManager::sessionExpired);
        QSignalSpy busy(m_session.get(), &SessionManager::authBusyChanged);
        m_session->restoreSession();
        // Before any answer: signed in at once only with a stored user.
        QTEST(!state.isEmpty() && state.at(0).at(0).toBool(), "earlySignedIn");
        // Two changes mean that busy went on and came off again. Testing isBusy() alone would also
        // pass at a moment when the work had not begun.
        QTRY_VERIFY_WITH_TIMEOUT(busy.size() >= 2 && !m_session->isBusy(), 10000);
        QTEST(m_session->isLoggedIn(), "signedIn");
        QTEST(state.constLast().at(0).toBool(), "signedIn");
        QTEST(expired.size() == 1, "expired");
        QTEST(countPath(*m_server, kRefresh), "refreshes");
        // An empty column means that no issue may be reported at all, not that an issue with empty
        // text is expected.
        if (issue.isEmpty())
            QCOMPARE(issues.size(), 0);
        else
            QCOMPARE(issues.constFirst().at(0).toString(), issue);
    }

    // A keyring slow to answer does not hold the start: the stored user shows
    // at once, and the server is asked with the token once it has been read.
    void restoreReadsTheTokenOffTheGuiThread()
    {
        storeSession(QStringLiteral("tok"), QString(), 7);
        m_server->setResponse("GET", kMe,
                              StubHttpResponse::json(200, R"({"id":7,"email":"u@example.com","full_name":"U"})"));
        QSignalSpy state(m_session.get(), &SessionManager::authStateChanged);
        // The slow secret holds "tok-fifo" while "tok" was stored before, so the header seen by
        // the server later tells which of the two reads was used.
        SlowSecret token(QStringLiteral("accessToken"), "tok-fifo");
        QVERIFY(token.isReady());
        m_session->restoreSession();
        // Reached once restoreSession() has returned with the token still held back. A read on
        // this thread would have waited inside that call for a release that comes after it.
        token.release();
        QVERIFY(token.finish());
        QCOMPARE(state.size(), 1);
        QVERIFY(state.at(0).at(0).toBool());
        QVERIFY(m_session->isBusy());
        QTRY_COMPARE_WITH_TIMEOUT(countPath(*m_server, kMe), 1, 10000);
        QCOMPARE(m_server->requests().constFirst().header("Authorization"), QByteArray("Bearer tok-fifo"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_session->isBusy(), 10000);
    }

    // The profile answer at start stores only what changed of the user: with
    // the keyring slow from the moment the server was asked, the answer is
    // still handled at once.
    void profileAnswerLeavesTheSecretStore()
    {
        storeSession(QStringLiteral("tok"), QStringLiteral("ref"), 7);
        std::unique_ptr<SlowSecret> slow;
        // Made inside the handler, when the token has been read and sent but the answer has not
        // gone out. Whatever the slow secret holds up from here on can only be the handling of the
        // answer.
        m_server->setHandler("GET", kMe, [&slow](const StubHttpRequest &) {
            slow = std::make_unique<SlowSecret>(QStringLiteral("accessToken"), "tok");
            return StubHttpResponse::json(200, R"({"id":7,"email":"u@example.com","full_name":"U"})");
        });
        QSignalSpy state(m_session.get(), &SessionManager::authStateChanged);
        m_session->restoreSession();
        QTRY_VERIFY_WITH_TIMEOUT(slow && !m_session->isBusy(), 15000);
        QVERIFY(slow->isReady());
        slow->release();
        // finishUnread() rather than finish(), since handling the profile is expected to leave the
        // access token alone.
        QVERIFY(slow->finishUnread());
        QVERIFY(m_session->isLoggedIn());
        QVERIFY(state.constLast().at(0).toBool());
        QCOMPARE(m_settings->userEmail(), QStringLiteral("u@example.com"));
        QCOMPARE(m_settings->accessToken(), QStringLiteral("tok"));
    }

    void untrustedBaseAtStartUp()
    {
        storeSession(QStringLiteral("tok"), QString(), 7);
        // A remote address with plain HTTP, the pair that is refused. The stub server's own
        // address is plain HTTP too, but on loopback, which is why the other tests get through.
        m_settings->setApiBaseUrl(QStringLiteral("http://10.1.2.3:8000"));
        QSignalSpy issues(m_session.get(), &SessionManager::connectivityIssue);
        m_session->restoreSession();
        QTRY_COMPARE_WITH_TIMEOUT(issues.size(), 1, 10000);
        QCOMPARE(issues.at(0).at(0).toString(),
                 QStringLiteral("HTTPS is required for remote vorlex-server addresses. Loopback HTTP is allowed."));
        QVERIFY(m_session->isLoggedIn());
        // Sign-in flows refuse the address before sending anything.
        QSignalSpy errors(m_session.get(), &SessionManager::authError);
        QSignalSpy ready(m_session.get(), &SessionManager::challengeReady);
        m_session->prepareChallenge(QStringLiteral("login"));
        m_session->login(QStringLiteral("a@b.c"), QStringLiteral("pw"), QString());
        m_session->startBrowserLogin(QStringLiteral("login"));
        // Three calls, three errors, counted without waiting in the event loop: the refusal comes
        // before each call returns. The one challengeReady carries false, so a caller waiting for
        // a challenge is not left hanging.
        QCOMPARE(errors.size(), 3);
        QCOMPARE(ready.size(), 1);
        QVERIFY(!ready.at(0).at(1).toBool());
        QVERIFY(!m_session->isBusy());
        QVERIFY(m_browser.opened.isEmpty());
        QCOMPARE(m_server->requestCount(), 0);
    }

    // --- freshness ---

    void threeCallersShareOneRefresh()
    {
        // 30 s left is under the margin that the staleness rows pin down between 59 and 61 s, so
        // an unforced check has to refresh.
        storeSession(QString::fromLatin1(tokenExpiringIn(30)), QStringLiteral("r1"), 7);
        StubHttpResponse renewed = json(200, R"({"access_token":"fresh","expires_in":3600})");
        renewed.delayMs = 200;
        m_server->setResponse("POST", kRefresh, renewed);
        QList<std::pair<int, bool>> calls;
        for (int i = 0; i < 3; ++i)
            m_session->ensureFreshAccess([&calls, i](bool ok) { calls.append({i, ok}); }, false);
        QTRY_COMPARE_WITH_TIMEOUT(calls.size(), 3, 10000);
        // Each caller is told once, in the order of asking. One answer to the shared refresh
        // serves all three.
        QCOMPARE(calls, (QList<std::pair<int, bool>>{{0, true}, {1, true}, {2, true}}));
        QCOMPARE(countPath(*m_server, kRefresh), 1);
        QCOMPARE(m_settings->accessToken(), QStringLiteral("fresh"));
    }

    void refreshTokenReadOffTheGuiThread_data()
    {
        QTest::addColumn<bool>("atStart");
        QTest::newRow("stale token asked for") << false;
        QTest::newRow("profile refused at start") << true;
    }

    // The refresh token sits in a keyring slow to answer: the call returns at
    // once, and the refresh is sent with the token once it has been read.
    void refreshTokenReadOffTheGuiThread()
    {
        QFETCH(bool, atStart);
        // The two rows reach the refresh by different ways. With 3600 s left the token looks good,
        // and it is the server's 401 that asks for a refresh; with 30 s left the check itself
        // finds the token stale.
        storeSession(QString::fromLatin1(tokenExpiringIn(atStart ? 3600 : 30)), QStringLiteral("r1"), 7);
        m_server->setResponse("POST", kRefresh, json(200, R"({"access_token":"fresh","expires_in":3600})"));
        std::unique_ptr<SlowSecret> slow;
        QList<bool> answers;
        if (atStart) {
            // The refresh token turns slow when the profile is asked for, so the read of the
            // access token before it is not held up.
            m_server->setHandler("GET", kMe, [&slow](const StubHttpRequest &) {
                slow = std::make_unique<SlowSecret>(QStringLiteral("refreshToken"), "r1");
                return StubHttpResponse::json(401, R"({"detail":"expired"})");
            });
            m_session->restoreSession();
            QTRY_VERIFY_WITH_TIMEOUT(slow, 10000);
            // The answer is handled on the GUI thread; the refresh token is read after it.
            QTRY_VERIFY_WITH_TIMEOUT(countPath(*m_server, kMe) == 1 && slow->isReady(), 10000);
            // Gives the 401 a turn to be handled while the refresh token is still held back. A
            // read on this thread would stall here, ahead of the release() below.
            QCoreApplication::processEvents();
        } else {
            slow = std::make_unique<SlowSecret>(QStringLiteral("refreshToken"), "r1");
            QVERIFY(slow->isReady());
            m_session->ensureFreshAccess([&answers](bool ok) { answers.append(ok); }, false);
        }
        slow->release();
        QTRY_COMPARE_WITH_TIMEOUT(countPath(*m_server, kRefresh), 1, 10000);
        QVERIFY(slow->finish());
        QTRY_COMPARE_WITH_TIMEOUT(m_settings->accessToken(), QStringLiteral("fresh"), 10000);
        QVERIFY(m_session->isLoggedIn());
        if (!atStart)
            QTRY_COMPARE_WITH_TIMEOUT(answers, QList<bool>{true}, 10000);
    }

    void freshnessWithoutRefreshToken_data()
    {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("answer");
        // Forced means that the token must be renewed, and without a refresh token that cannot be
        // done: the answer is no, even with an hour left. Unforced, as in the next row, the caller
        // is told to go on with the token it has, expired or not, since there is nothing to renew
        // it with.
        QTest::newRow("forced with a valid token") << tokenExpiringIn(3600) << true << false;
        QTest::newRow("not forced, expired token") << tokenExpiringIn(-10) << false << true;
        QTest::newRow("not forced, 61 s left") << tokenExpiringIn(61, heldSecond()) << false << true;
    }

    void freshnessWithoutRefreshToken()
    {
        QFETCH(QByteArray, token);
        QFETCH(bool, force);
        // The clock counts milliseconds and exp counts seconds, hence the factor 1000.
        m_session->setClock([] { return heldSecond() * 1000; });
        storeSession(QString::fromLatin1(token), QString(), 7);
        int answers = 0;
        bool value = false;
        m_session->ensureFreshAccess([&](bool ok) { ++answers; value = ok; }, force);
        QTRY_COMPARE_WITH_TIMEOUT(answers, 1, 10000);
        QTEST(value, "answer");
        QCOMPARE(m_server->requestCount(), 0);
    }

    void staleness_data()
    {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<bool>("valid");
        // These two rows fix the margin from both sides: 59 s left counts as stale, 61 s as valid.
        // Exactly 60 s is left open.
        QTest::newRow("59 s left") << tokenExpiringIn(59, heldSecond()) << false;
        QTest::newRow("61 s left") << tokenExpiringIn(61, heldSecond()) << true;
        // A token that names no expiry gives no reason to call it stale.
        QTest::newRow("no exp") << QByteArray("a.eyJzdWIiOiJ4In0.s") << true;
    }

    void staleness()
    {
        QFETCH(QByteArray, token);
        m_session->setClock([] { return heldSecond() * 1000; });
        storeSession(QString::fromLatin1(token), QString(), 7);
        QTEST(m_session->accessTokenLooksValid(), "valid");
    }

    void forcedCheckRenewsAndTurnRetries()
    {
        storeSession(QStringLiteral("old"), QStringLiteral("r1"), 7);
        m_server->setResponse("POST", kRefresh, json(200, R"({"access_token":"new","expires_in":3600})"));
        m_server->setHandler("GET", QStringLiteral("/turn"), [](const StubHttpRequest &r) {
            return r.header("Authorization") == "Bearer new" ? json(200, "{}") : json(401, "{}");
        });
        // A model turn: a 401 asks once for a forced check and retries with the renewed token.
        QNetworkAccessManager net;
        int finalStatus = 0;
        // A std::function with its type written out, because the lambda calls itself for the
        // retry. The callbacks hold it by reference, so it has to live until the final status is
        // in.
        std::function<void(bool)> send = [&](bool retried) {
            QNetworkRequest request(QUrl(m_server->baseUrl() + QStringLiteral("/turn")));
            // Read from the settings at each send. The retry thus carries "Bearer new" without
            // being handed the token.
            request.setRawHeader("Authorization", "Bearer " + m_settings->accessToken().toUtf8());
            QNetworkReply *reply = net.get(request);
            connect(reply, &QNetworkReply::finished, this, [&, reply, retried] {
                reply->deleteLater();
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                // The flag allows one retry. A second 401 falls through and becomes the final
                // status, so a server that keeps refusing cannot make this loop.
                if (status == 401 && !retried) {
                    m_session->ensureFreshAccess([&](bool ok) {
                        if (ok)
                            send(true);
                        else
                            finalStatus = 401;
                    }, true);
                    return;
                }
                finalStatus = status;
            });
        };
        send(false);
        QTRY_COMPARE_WITH_TIMEOUT(finalStatus, 200, 10000);
        QCOMPARE(countPath(*m_server, kRefresh), 1);
        QCOMPARE(m_settings->refreshToken(), QStringLiteral("r1"));
        QCOMPARE(m_settings->userId(), 7);
    }

    // A refresh answer without user or refresh_token keeps both.
    void refreshAnswerKeepsSessionIdentity()
    {
        storeSession(QStringLiteral("old"), QStringLiteral("r1"), 7);
        m_server->setResponse("POST", kRefresh, json(200, R"({"access_token":"new"})"));
        bool answer = false;
        int answers = 0;
        m_session->ensureFreshAccess([&](bool ok) { answer = ok; ++answers; }, true);
        QTRY_COMPARE_WITH_TIMEOUT(answers, 1, 10000);
        QVERIFY(answer);
        QCOMPARE(m_settings->accessToken(), QStringLiteral("new"));
        QCOMPARE(m_settings->refreshToken(), QStringLiteral("r1"));
        QCOMPARE(m_settings->userId(), 7);
        QCOMPARE(m_settings->userEmail(), QStringLiteral("u@example.com"));
        QVERIFY(m_session->isLoggedIn());
    }

    // --- answers that arrive after the session ended ---

    void lateAnswerAfterLogout_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("refresh") << "refresh";
        QTest::newRow("profile") << "profile";
        QTest::newRow("login") << "login";
    }

    void lateAnswerAfterLogout()
    {
        QFETCH(QString, kind);
        // One body does for all three kinds: the tokens and user for refresh and login, the id at
        // the top level for the profile. If any of it were let through, it would show as a token
        // starting with "late" or as user 9.
        StubHttpResponse slow = json(200, R"({"access_token":"late","refresh_token":"late-r","user":{"id":9},"id":9})");
        slow.delayMs = 300;
        m_server->setResponse("POST", kRefresh, slow);
        m_server->setResponse("GET", kMe, slow);
        m_server->setResponse("POST", kLogin, slow);
        m_server->setResponse("POST", kChallenge, json(200, R"({"challenge_id":"c1","nonce":"n","difficulty":8})"));
        m_server->setResponse("POST", QStringLiteral("/api/v1/auth/logout"), json(204, ""));
        QList<bool> waiters;
        if (kind == QLatin1String("refresh")) {
            storeSession(QStringLiteral("old"), QStringLiteral("r1"), 7);
            m_session->ensureFreshAccess([&](bool ok) { waiters.append(ok); }, true);
            QTRY_COMPARE_WITH_TIMEOUT(countPath(*m_server, kRefresh), 1, 10000);
        } else if (kind == QLatin1String("profile")) {
            // User 0 makes the profile's answer the one thing that could sign this session in, so
            // a late one that slipped through would be seen.
            storeSession(QStringLiteral("old"), QString(), 0);
            m_session->restoreSession();
            QTRY_COMPARE_WITH_TIMEOUT(countPath(*m_server, kMe), 1, 10000);
        } else {
            m_session->login(QStringLiteral("a@b.c"), QStringLiteral("pw"), QString());
            QTRY_COMPARE_WITH_TIMEOUT(countPath(*m_server, kLogin), 1, 10000);
        }
        QSignalSpy succeeded(m_session.get(), &SessionManager::authSucceeded);
        m_session->logout();
        QVERIFY(!m_session->isBusy());
        // The client drops answers of an ended session: the exchange itself is what ends.
        auto *network = m_api->findChild<QNetworkAccessManager *>();
        QVERIFY(network);
        // finished also comes for an exchange that was aborted, so the count is reached whether
        // the late answer was read to its end or cut off at the sign-out.
        QSignalSpy answered(network, &QNetworkAccessManager::finished);
        // The late answer, and the sign-out's own call where tokens were stored.
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), kind == QLatin1String("login") ? 1 : 2, 10000);
        QVERIFY(m_settings->accessToken().isEmpty());
        QVERIFY(m_settings->refreshToken().isEmpty());
        QCOMPARE(m_settings->userId(), 0);
        QVERIFY(!m_session->isLoggedIn());
        QCOMPARE(succeeded.size(), 0);
        for (bool ok : std::as_const(waiters))
            QVERIFY(!ok);
    }

    // A refresh answered with success but no usable token is a failed
    // refresh: the stored session stays and no waiter is told to go on.
    void unusableRefreshKeepsTheSession_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty object") << QByteArray("{}");
        QTest::newRow("token as a number") << QByteArray(R"({"access_token":5})");
        // The new refresh token is fine by itself but must not be stored either. Keeping half of a
        // refused answer would leave "old" beside "r2", and r1 would be lost.
        QTest::newRow("blank token") << QByteArray(R"({"access_token":"","refresh_token":"r2"})");
    }

    void unusableRefreshKeepsTheSession()
    {
        QFETCH(QByteArray, body);
        storeSession(QStringLiteral("old"), QStringLiteral("r1"), 7);
        m_server->setResponse("POST", kRefresh, json(200, body));
        QSignalSpy issues(m_session.get(), &SessionManager::connectivityIssue);
        QList<bool> waiters;
        for (int i = 0; i < 3; ++i)
            m_session->ensureFreshAccess([&](bool ok) { waiters.append(ok); }, true);
        QTRY_COMPARE_WITH_TIMEOUT(waiters.size(), 3, 10000);
        QCOMPARE(waiters, (QList<bool>{false, false, false}));
        QCOMPARE(countPath(*m_server, kRefresh), 1);
        QVERIFY(m_session->isLoggedIn());
        QCOMPARE(m_settings->accessToken(), QStringLiteral("old"));
        QCOMPARE(m_settings->refreshToken(), QStringLiteral("r1"));
        QCOMPARE(m_settings->userId(), 7);
        // One refresh failed, so the user is told once, although three callers were waiting.
        QCOMPARE(issues.size(), 1);
        QCOMPARE(issues.constFirst().at(0).toString(), QStringLiteral("The server's answer holds no access token."));
    }

    // A refresh whose answer drips in one byte at a time ends at the
    // deadline, and every caller waiting on it hears of it.
    void drippingRefreshAnswersEveryWaiter()
    {
        constexpr int kDeadlineMs = 800;
        m_api->setTransferTimeoutOverride(kDeadlineMs);
        storeSession(QStringLiteral("old"), QStringLiteral("r1"), 7);
        StubHttpResponse drip = json(200, "{");
        // Keeps the answer open after the first "{". The dripper then adds a space every 100 ms,
        // so the JSON never ends, and a time-out that starts again with each byte would never
        // fire: 100 ms is well under 800. Only a deadline on the whole call ends it.
        drip.stream = true;
        m_server->setResponse("POST", kRefresh, drip);
        QTimer dripper;
        connect(&dripper, &QTimer::timeout, this, [this] { m_server->streamWrite(1, " "); });
        dripper.start(100);
        QSignalSpy issues(m_session.get(), &SessionManager::connectivityIssue);
        QList<bool> waiters;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 3; ++i)
            m_session->ensureFreshAccess([&](bool ok) { waiters.append(ok); }, true);
        QTRY_COMPARE_WITH_TIMEOUT(waiters.size(), 3, 15000);
        // The bound, 800 + 10000 ms, is below the 15 s waited above, so a call that ends too late
        // fails here with the time it took.
        QVERIFY2(clock.elapsed() < kDeadlineMs + kLateMs, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(waiters, (QList<bool>{false, false, false}));
        QVERIFY(m_session->isLoggedIn());
        QCOMPARE(issues.size(), 1);
        QCOMPARE(issues.constFirst().at(0).toString(), QStringLiteral("The server did not answer in time (timed out)."));
    }

    // A server whose certificate is not trusted is not a lost connection.
    void untrustedCertificateIsNamed()
    {
        QTemporaryDir dir;
        const TestTls tls = TestTls::make(dir.path());
        QVERIFY2(tls.ok, qPrintable(tls.error));
        StubHttpServer secure;
        QVERIFY(secure.listenTls(tls.serverConfiguration));
        m_settings->setApiBaseUrl(secure.baseUrl());
        storeSession(QStringLiteral("tok"), QString(), 7);
        QSignalSpy issues(m_session.get(), &SessionManager::connectivityIssue);
        m_session->restoreSession();
        QTRY_COMPARE_WITH_TIMEOUT(issues.size(), 1, 10000);
        const QString issue = issues.constFirst().at(0).toString();
        QVERIFY2(issue.startsWith(QLatin1String("The server's certificate is not trusted")), qPrintable(issue));
        QVERIFY(m_session->isLoggedIn());
        // The TLS handshake fails before any HTTP is sent, so the server sees no request and the
        // access token has not left the client.
        QCOMPARE(secure.requestCount(), 0);
    }

    // User A signs out and B signs in, or B signs in over A's session, while
    // A's requests are still out: A's late answers change nothing of B's.
    void lateAnswersOfAnEarlierUser_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("overA");
        QTest::newRow("profile asked by the settings page") << "profile" << false;
        QTest::newRow("plan and credits") << "plan" << false;
        QTest::newRow("account preference") << "preference" << false;
        QTest::newRow("private inbox item") << "inbox" << false;
        QTest::newRow("profile, B signs in over A") << "profile" << true;
        QTest::newRow("plan and credits, B signs in over A") << "plan" << true;
        QTest::newRow("account preference, B signs in over A") << "preference" << true;
        QTest::newRow("private inbox item, B signs in over A") << "inbox" << true;
    }

    void lateAnswersOfAnEarlierUser()
    {
        QFETCH(QString, kind);
        QFETCH(bool, overA);
        const QString entitlements = QStringLiteral("/api/v1/me/entitlements");
        const QString usage = QStringLiteral("/api/v1/billing/usage");
        const QString prefs = QStringLiteral("/api/v1/account/preferences");
        const QString inbox = QStringLiteral("/api/v1/notifications/inbox");
        // A's answers come late; B's at once.
        const auto route = [this](const QByteArray &method, const QString &path, const QByteArray &forA,
                                  const QByteArray &forB) {
            m_server->setHandler(method, path, [forA, forB](const StubHttpRequest &request) {
                // The bearer token is what tells the two users apart, since both ask for the same
                // paths. A's 800 ms leave time to sign out and let B in before the answers arrive.
                const bool userA = request.header("Authorization") == "Bearer tokA";
                StubHttpResponse r = json(200, userA ? forA : forB);
                r.delayMs = userA ? 800 : 0;
                return r;
            });
        };
        route("GET", kMe, R"({"id":7,"email":"a@example.com","full_name":"A"})",
              R"({"id":8,"email":"b@example.com","full_name":"B"})");
        route("GET", entitlements, R"({"plan_code":"a-plan","included_credits":100,"remaining_credits":90})",
              R"({"plan_code":"b-plan","included_credits":10,"remaining_credits":1})");
        route("GET", usage, R"({"plan_code":"a-plan","included_credits":100,"remaining_credits":90})",
              R"({"plan_code":"b-plan","included_credits":10,"remaining_credits":1})");
        // A's answer would set "off", B's sets nothing, and the local value set below is
        // "no_storage". If the preference reads "off" at the end, it can only have come from A.
        route("GET", prefs, R"({"preferences":{"privacy_mode":"off"}})", R"({"preferences":{}})");
        route("GET", inbox, R"({"items":[{"id":1,"title":"For A only"}],"unread_count":1})",
              R"({"items":[{"id":2,"title":"For B"}],"unread_count":1})");
        m_server->setResponse("POST", QStringLiteral("/api/v1/auth/logout"), json(204, ""));
        m_settings->setPreference(QStringLiteral("privacy_mode"), QStringLiteral("no_storage"));

        QVERIFY(m_settings->setSession(QStringLiteral("tokA"), QStringLiteral("rA"), 7, QStringLiteral("a@example.com"),
                                       QStringLiteral("A")));
        std::unique_ptr<EntitlementStore> plan;
        std::unique_ptr<PreferencesSync> sync;
        std::unique_ptr<ProductNotificationStore> announcements;
        QStringList pathsOfA;
        if (kind == QLatin1String("profile")) {
            m_api->fetchMe(QStringLiteral("tokA"));
            pathsOfA = {kMe};
        } else if (kind == QLatin1String("plan")) {
            // A signed-in session's plan is fetched at once.
            plan = std::make_unique<EntitlementStore>(m_settings.get(), m_api.get(), m_session.get());
            pathsOfA = {entitlements, usage};
        } else if (kind == QLatin1String("preference")) {
            sync = std::make_unique<PreferencesSync>(m_settings.get(), m_api.get(), m_session.get());
            sync->pullNow();
            pathsOfA = {prefs};
        } else {
            // A signed-in session's inbox is fetched at once.
            announcements = std::make_unique<ProductNotificationStore>(m_settings.get(), m_api.get(), m_session.get(), nullptr);
            pathsOfA = {inbox};
        }
        // Waits until all of A's requests are with the server before the user changes. One sent
        // later would go out under B, and the test would prove nothing.
        const auto askedForA = [&] {
            int n = 0;
            for (const StubHttpRequest &r : m_server->requests())
                n += pathsOfA.contains(r.path) && r.header("Authorization") == "Bearer tokA" ? 1 : 0;
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(askedForA(), int(pathsOfA.size()), 10000);
        int answeredForA = 0;
        auto *network = m_api->findChild<QNetworkAccessManager *>();
        QVERIFY(network);
        // Goes by the header of the request behind each reply, because B's replies for the same
        // paths end on this network manager as well.
        connect(network, &QNetworkAccessManager::finished, this, [&](QNetworkReply *reply) {
            if (pathsOfA.contains(reply->url().path()) && reply->request().rawHeader("Authorization") == "Bearer tokA")
                ++answeredForA;
        });

        // Serves twice: after A's own sign-out as the sign that B may be stored, and at the end as
        // a check that replacing A's session told the server too.
        const auto signedOutRemotely = [&] {
            for (const StubHttpRequest &r : m_server->requests())
                if (r.path == QLatin1String("/api/v1/auth/logout"))
                    return true;
            return false;
        };
        if (overA) {
            // B signs in through the browser while A is still signed in.
            m_server->setResponse("POST", kPoll,
                                  json(200, R"({"access_token":"tokB","refresh_token":"rB","expires_in":3600,)"
                                            R"("user":{"id":8,"email":"b@example.com","full_name":"B"}})"));
            QSignalSpy succeeded(m_session.get(), &SessionManager::authSucceeded);
            m_session->startBrowserLogin(QStringLiteral("login"));
            pollNow(1);
            QTRY_COMPARE_WITH_TIMEOUT(succeeded.size(), 1, 10000);
        } else {
            m_session->logout();
            // The sign-out clears the store off this thread; B's session is stored
            // after it, as the manager's own sign-in would be.
            QTRY_VERIFY_WITH_TIMEOUT(signedOutRemotely(), 10000);
            QVERIFY(m_settings->setSession(QStringLiteral("tokB"), QStringLiteral("rB"), 8,
                                           QStringLiteral("b@example.com"), QStringLiteral("B")));
        }
        // B's own requests may be out too: only the session tells A's answers apart.
        QTRY_COMPARE_WITH_TIMEOUT(answeredForA, int(pathsOfA.size()), 10000);
        // An answer let through would be parsed off this thread and handed back.
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        // Comes after the pool is empty, as results handed back to this thread are queued by work
        // that must have ended first.
        QCoreApplication::processEvents();

        QCOMPARE(m_settings->userId(), 8);
        QCOMPARE(m_settings->userEmail(), QStringLiteral("b@example.com"));
        // Checked as "not A's" instead of "B's", because B's own answer may still be on its way.
        if (plan)
            QVERIFY2(plan->info().planCode != QLatin1String("a-plan"), qPrintable(plan->info().planCode));
        QCOMPARE(m_settings->stringPref(QStringLiteral("privacy_mode")), QStringLiteral("no_storage"));
        if (announcements) {
            for (const ProductInboxItem &item : announcements->items())
                QVERIFY2(item.id != 1, qPrintable(item.title));
            QVERIFY(!m_settings->cachedProductInboxJson().contains("For A only"));
            // The list in memory, the cached JSON in the settings and the cache file are looked at
            // separately. A cache file that does not exist passes, since it holds nothing of A's.
            QFile cache(announcements->cacheFilePath());
            QVERIFY(!cache.open(QIODevice::ReadOnly) || !cache.readAll().contains("For A only"));
        }
        // A's session was ended as by a sign-out, the server told too.
        QTRY_VERIFY_WITH_TIMEOUT(signedOutRemotely(), 10000);
    }

    void unsavedSessionIsAnError()
    {
        m_server->setResponse("POST", kPoll, json(200, R"({"access_token":"a","refresh_token":"r","user":{"id":3}})"));
        // Broken before the sign-in starts. The server grants a session, but its tokens cannot be
        // stored, so it has to end as an error and not as a sign-in that would be gone at the next
        // start.
        SettingsFixture::breakSecretStore();
        QSignalSpy succeeded(m_session.get(), &SessionManager::authSucceeded);
        QSignalSpy errors(m_session.get(), &SessionManager::authError);
        m_session->startBrowserLogin(QStringLiteral("login"));
        pollNow(1);
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 10000);
        QCOMPARE(succeeded.size(), 0);
        QVERIFY(!m_session->isLoggedIn());
    }

    // --- browser sign-in ---

    void browserPageAndModes_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("sentMode");
        QTest::addColumn<QString>("sentLanguage");
        QTest::newRow("signup in mixed capitals") << "SignUp" << "en" << "signup" << "en";
        // A mode other than signup falls back to login. The region is dropped from the language,
        // so fa_IR opens the fa page, while FA in the next row is not recognised and gives en.
        QTest::newRow("register means login") << "register" << "fa_IR" << "login" << "fa";
        QTest::newRow("FA in capitals stays en") << "login" << "FA" << "login" << "en";
    }

    void browserPageAndModes()
    {
        QFETCH(QString, mode);
        QFETCH(QString, language);
        m_settings->setLanguage(language);
        QSignalSpy ready(m_session.get(), &SessionManager::browserLoginUrlReady);
        m_session->startBrowserLogin(mode);
        QCOMPARE(m_browser.opened.size(), 1);
        const QUrl page = m_browser.opened.constFirst();
        QCOMPARE(ready.at(0).at(0).toUrl(), page);
        QFETCH(QString, sentLanguage);
        QCOMPARE(page.path(), QStringLiteral("/%1/account/desktop").arg(sentLanguage));
        const QUrlQuery query(page);
        QTEST(query.queryItemValue(QStringLiteral("mode")), "sentMode");
        // 32 characters are the 128 bits of a UUID in hex without dashes.
        QCOMPARE(query.queryItemValue(QStringLiteral("uuid")).size(), 32);
        QCOMPARE(query.queryItems().at(0).first, QStringLiteral("uuid"));
        // The page carries the verifier's hash; the poll carries the verifier.
        m_server->setResponse("POST", kPoll, json(400, R"({"detail":{"code":"pending","message":"wait"}})"));
        pollNow(1);
        const QJsonObject poll = QJsonDocument::fromJson(m_server->requests().constLast().body).object();
        const QByteArray verifier = poll.value(QLatin1String("verifier")).toString().toLatin1();
        // 43 characters are what 32 bytes give in base64url without padding, and also the shortest
        // verifier that PKCE allows.
        QCOMPARE(verifier.size(), 43);
        // As in PKCE's S256 method, the hash is taken over the verifier's text as sent, not over
        // the bytes it encodes.
        QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                         .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)),
                 query.queryItemValue(QStringLiteral("challenge")));
    }

    void pendingPollsSlowDown()
    {
        m_server->setResponse("POST", kPoll, json(400, R"({"detail":{"code":"pending","message":"wait"}})"));
        m_session->startBrowserLogin(QStringLiteral("login"));
        QCOMPARE(pollTimer()->interval(), 1000);
        // Each wait is the last one times 1.2, cut to a whole number, plus 1: 1000 gives 1201,
        // 1201 gives 1441.2 and so 1442. After 2993 the result would be 3592, and the cap of 3000
        // holds from there on. The manager must keep the wait apart from the timer, whose interval
        // pollNow() sets to 0.
        const QList<int> expected{1201, 1442, 1731, 2078, 2494, 2993, 3000, 3000};
        for (int i = 0; i < expected.size(); ++i) {
            pollNow(i + 1);
            QTRY_VERIFY_WITH_TIMEOUT(pollTimer()->isActive() && pollTimer()->interval() > 0, 10000);
            QCOMPARE(pollTimer()->interval(), expected.at(i));
        }
    }

    void rateLimitedRaisesThenCaps()
    {
        // Retry-After is in seconds: 10 would be 10000 ms, which the cap cuts to 3000. An ordinary
        // pending answer would have given 1201.
        m_server->setResponse("POST", kPoll,
                              json(429, R"({"detail":{"code":"rate_limited","message":"slow"}})", {{"Retry-After", "10"}}));
        m_session->startBrowserLogin(QStringLiteral("login"));
        pollNow(1);
        QTRY_VERIFY_WITH_TIMEOUT(pollTimer()->isActive() && pollTimer()->interval() > 0, 10000);
        QCOMPARE(pollTimer()->interval(), 3000);
    }

    void deadlineEndsTheSignIn()
    {
        // Held by reference in the clock, so raising this variable moves the manager's time
        // without waiting.
        qint64 clock = 1'000'000;
        m_session->setClock([&clock] { return clock; });
        // A 404 does not end the sign-in: the timer is set again after the first poll. It is the
        // passing of time that ends it.
        m_server->setResponse("POST", kPoll, json(404, "{}"));
        QSignalSpy errors(m_session.get(), &SessionManager::authError);
        m_session->startBrowserLogin(QStringLiteral("login"));
        pollNow(1);
        QTRY_VERIFY_WITH_TIMEOUT(pollTimer()->isActive() && pollTimer()->interval() > 0, 10000);
        // 1,200,000 ms are 20 minutes, which takes the clock from 1,000,000 to 2,200,000. The
        // second poll still reaches the server, and the error is awaited after it.
        clock += 1200000;
        pollNow(2);
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 10000);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Sign-in timed out. Try again from the app."));
        QVERIFY(!m_session->isBusy());
        QVERIFY(!pollTimer()->isActive());
        QVERIFY(m_session->browserLoginUrl().isEmpty());
    }

    void browserSuccessSignsIn()
    {
        m_server->setResponse("POST", kPoll,
                              json(200, R"({"access_token":"a","refresh_token":"r","expires_in":60,"user":{"id":4,"full_name":"Ana"}})"));
        QSignalSpy succeeded(m_session.get(), &SessionManager::authSucceeded);
        m_session->startBrowserLogin(QStringLiteral("login"));
        pollNow(1);
        QTRY_COMPARE_WITH_TIMEOUT(succeeded.size(), 1, 10000);
        QVERIFY(m_session->isLoggedIn());
        QCOMPARE(m_session->displayName(), QStringLiteral("Ana"));
        QVERIFY(!m_session->isBusy());
    }

    // --- password flows ---

    void passwordLoginSolvesTheChallenge()
    {
        m_server->setResponse("POST", kChallenge, json(200, R"({"challenge_id":"c1","nonce":"xyz","difficulty":10})"));
        m_server->setResponse("POST", kLogin, json(200, R"({"access_token":"a","refresh_token":"r","user":{"id":2}})"));
        QSignalSpy succeeded(m_session.get(), &SessionManager::authSucceeded);
        // The blanks around the address must be gone in the request, as checked below.
        m_session->login(QStringLiteral(" a@b.c "), QStringLiteral("pw"), QString());
        QVERIFY(m_session->isBusy());
        QTRY_COMPARE_WITH_TIMEOUT(succeeded.size(), 1, 10000);
        StubHttpRequest login;
        for (const StubHttpRequest &r : m_server->requests())
            if (r.path == kLogin)
                login = r;
        const QJsonObject body = QJsonDocument::fromJson(login.body).object();
        QCOMPARE(body.value(QLatin1String("email")).toString(), QStringLiteral("a@b.c"));
        QCOMPARE(body.value(QLatin1String("challenge_id")).toString(), QStringLiteral("c1"));
        // The solution travels as a JSON number but is hashed as decimal text, so it is turned
        // back into digits before the check that a server would make.
        const QByteArray solution = QByteArray::number(body.value(QLatin1String("pow_solution")).toInteger());
        QVERIFY(ProofOfWork::leadingZeroBits(QCryptographicHash::hash("xyz:" + solution, QCryptographicHash::Sha256)) >= 10);
        QVERIFY(!m_session->isBusy());
        QVERIFY(m_session->isLoggedIn());
    }

    void captchaAwaitedThenHeldChallengeReused()
    {
        m_server->setResponse("POST", kChallenge,
                              json(200, R"({"challenge_id":"c1","nonce":"n","difficulty":8,"captcha_required":true})"));
        m_server->setResponse("POST", kLogin, json(200, R"({"access_token":"a","user":{"id":2}})"));
        QSignalSpy ready(m_session.get(), &SessionManager::challengeReady);
        QSignalSpy succeeded(m_session.get(), &SessionManager::authSucceeded);
        m_session->login(QStringLiteral("a@b.c"), QStringLiteral("pw"), QString());
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
        // With a captcha required and none given, the first login stops here: it reports true,
        // drops busy and waits for the user to type the answer.
        QVERIFY(ready.at(0).at(1).toBool());
        QVERIFY(!m_session->isBusy());
        m_session->login(QStringLiteral("a@b.c"), QStringLiteral("pw"), QStringLiteral(" 42 "));
        QTRY_COMPARE_WITH_TIMEOUT(succeeded.size(), 1, 10000);
        // Still one challenge after two logins. The second used the one already held, which the
        // captcha answer belongs to.
        QCOMPARE(countPath(*m_server, kChallenge), 1);
    }

    void searchDoesNotBlockAndEndsWithTheFlow()
    {
        // Difficulty 24 takes seconds: the window keeps running and a sign-out drops the search.
        m_server->setResponse("POST", kChallenge, json(200, R"({"challenge_id":"hard","nonce":"slow","difficulty":24})"));
        m_session->login(QStringLiteral("a@b.c"), QStringLiteral("pw"), QString());
        QTRY_COMPARE_WITH_TIMEOUT(countPath(*m_server, kChallenge), 1, 10000);
        bool ticked = false;
        // Runs when the event loop next turns, so it would not tick while a search was blocking
        // this thread.
        QTimer::singleShot(0, this, [&ticked] { ticked = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ticked, 10000);
        QVERIFY(m_session->isBusy());
        m_session->logout();
        QVERIFY(!m_session->isBusy());
        // The answer is changed after the sign-out, so the id of the challenge sent with the login
        // shows which search it came from: "hard" would be the dropped one.
        m_server->setResponse("POST", kChallenge, json(200, R"({"challenge_id":"easy","nonce":"quick","difficulty":8})"));
        m_server->setResponse("POST", kLogin, json(401, "{}"));
        QSignalSpy ready(m_session.get(), &SessionManager::challengeReady);
        m_session->prepareChallenge(QStringLiteral("login"));
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 10000);
        QSignalSpy errors(m_session.get(), &SessionManager::authError);
        m_session->login(QStringLiteral("a@b.c"), QStringLiteral("pw"), QString());
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 10000);
        // One login request in all: the search ended by the sign-out must not send its own.
        QCOMPARE(countPath(*m_server, kLogin), 1);
        for (const StubHttpRequest &r : m_server->requests())
            if (r.path == kLogin)
                QCOMPARE(QJsonDocument::fromJson(r.body).object().value(QLatin1String("challenge_id")).toString(),
                         QStringLiteral("easy"));
    }

    void logoutWhileSignedOutStillSettles()
    {
        QSignalSpy state(m_session.get(), &SessionManager::authStateChanged);
        m_session->logout();
        // The signal comes during the call although the state was signed out before, so a listener
        // can rely on it after every logout(). With no tokens stored there is nothing to tell the
        // server.
        QCOMPARE(state.size(), 1);
        QVERIFY(!state.at(0).at(0).toBool());
        QCOMPARE(m_server->requestCount(), 0);
    }

    // --- the session as widgets ask for it ---

    void stateAnsweredWithoutTheSecretStore_data()
    {
        QTest::addColumn<bool>("storedBeforeStart");
        QTest::newRow("stored before the manager started") << true;
        QTest::newRow("stored while it runs") << false;
    }

    // Widgets ask on the GUI thread many times a second; the secret store is a
    // D-Bus round trip. Once read, the state comes from memory until the
    // session changes.
    void stateAnsweredWithoutTheSecretStore()
    {
        QFETCH(bool, storedBeforeStart);
        if (storedBeforeStart) {
            // The running manager is dropped before the session is stored, so the new one finds it
            // there when it is made. The other row changes the store under a manager that has
            // already seen it empty.
            m_session.reset();
            storeSession(QString::fromLatin1(tokenExpiringIn(3600)), QStringLiteral("r1"), 7);
            m_session = std::make_unique<SessionManager>(m_settings.get(), m_api.get());
        } else {
            storeSession(QString::fromLatin1(tokenExpiringIn(3600)), QStringLiteral("r1"), 7);
        }
        // The token's file is moved aside: a read now would find no session.
        const QString file = SecureStore::filePath(QStringLiteral("accessToken"));
        QVERIFY(QFile::rename(file, file + QStringLiteral(".aside")));
        // The answers are kept in variables and checked after the file is back. A check that
        // failed in between would return at once and leave the token's file under its other name.
        const bool signedIn = m_session->isLoggedIn();
        const bool valid = m_session->accessTokenLooksValid();
        const QString name = m_session->displayName();
        const int id = m_session->currentUser().id;
        QVERIFY(QFile::rename(file + QStringLiteral(".aside"), file));
        QVERIFY(signedIn);
        QVERIFY(valid);
        QCOMPARE(name, QStringLiteral("U"));
        QCOMPARE(id, 7);

        // The cached state follows every change of the stored session.
        m_settings->setUserFullName(QStringLiteral("New Name"));
        // The name was changed in the settings and not through the manager, so the state held in
        // memory has to be renewed by changes made elsewhere.
        QCOMPARE(m_session->displayName(), QStringLiteral("New Name"));
        m_session->logout();
        QVERIFY(!m_session->isLoggedIn());
        QVERIFY(!m_session->accessTokenLooksValid());
        QCOMPARE(m_session->currentUser().id, 0);
        QVERIFY(m_session->displayName().isEmpty());
    }
};

// QDesktopServices is part of Qt Gui, so the application object is a QGuiApplication and not a
// plain QCoreApplication.
VORLEX_TEST_MAIN_WITH(QGuiApplication, TestSessionManager)
#include "tst_sessionmanager.moc"
