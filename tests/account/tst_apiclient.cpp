/*
 * Drives a real ApiClient over loopback sockets and checks the records its signals deliver, the
 * requests it sends and the limits it puts on answers. A typical test prepares an answer on a
 * StubHttpServer, makes the call, spins the event loop until a QSignalSpy has the finished signal,
 * then unpacks the result from the signal's first argument. CallRig lets one test body run over
 * several calls. EndlessSender takes the stub's place where sending must go on while the client's
 * thread is blocked. Settings, client and stub are rebuilt for every data row.
 */
#include "core/account/apiclient.h"
#include "core/account/apireply.h"
#include "core/settings/appsettings.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/guiticker.h"
#include "tests/support/processmemory.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testtls.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest/QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace {

// A call past its deadline by this much has not ended by it; a busy machine
// may be late by some seconds, a call without a deadline never ends.
constexpr int kLateMs = 10000;
// These texts are compared whole, so a change of wording in the client has to be made here as
// well. The phone code call reports a dropped connection with a shorter sentence, which
// phoneCodeRecords_data spells out itself.
const QString kUnreachable = QStringLiteral("Unable to reach the server. Check the API address and your connection.");
const QString kTimedOut = QStringLiteral("The server did not answer in time (timed out).");
// Expected for two different causes: plain HTTP to an address that is not accepted as loopback,
// and a scheme that is neither http nor https.
const QString kUntrusted = QStringLiteral("HTTPS is required for remote vorlex-server addresses. Loopback HTTP is allowed.");

// Sets only status, body, type and headers. The members that drop the connection, withhold the
// answer, stream it or add filler keep their defaults; tests that need one set it on the record
// afterwards.
StubHttpResponse answer(int status, const QByteArray &body, const QByteArray &type = "application/json",
                        const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    StubHttpResponse r;
    r.status = status;
    r.body = body;
    r.contentType = type;
    r.headers = headers;
    return r;
}

// Malformed bytes give a null document, and its object is empty, so a broken body shows up as
// missing keys and not as a parse error.
QJsonObject bodyOf(const StubHttpRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// Emission i must already be in the spy, so callers check or wait for its size first. A variant
// holding another type would come out as a default AuthResult instead of failing here.
AuthResult authAt(const QSignalSpy &spy, int i = 0)
{
    return qvariant_cast<AuthResult>(spy.at(i).at(0));
}

// One call of the client under test, with what it answers through.
struct CallRig {
    // Method and path are the key under which a test registers the stub's answer, so they must
    // match what start makes the client request.
    QByteArray method;
    QString path;
    // Exists before start runs, so a signal emitted inside the call itself is counted too.
    std::unique_ptr<QSignalSpy> spy;
    std::function<void()> start;
    // Turns the arguments of one emission into the error text, which hides from the test body
    // whether the signal carried an AuthResult, a ModelsResult or another record.
    std::function<QString(const QList<QVariant> &)> error;
};

// Result must be exactly the type the signal carries. On a mismatch qvariant_cast returns a
// default value, and the error of that would be compared instead of the real one.
template <typename Result>
QString errorOf(const QList<QVariant> &arguments)
{
    return qvariant_cast<Result>(arguments.at(0)).error;
}

// The lambdas keep the bare api pointer, so the client must outlive the rig. A name that matches
// no branch returns a rig with a null spy and an empty start, which cannot be used; a new name in
// a data function therefore needs its branch here first.
CallRig rigFor(ApiClient *api, const QString &call)
{
    CallRig rig;
    const QString token = QStringLiteral("tok");
    if (call == QLatin1String("profile")) {
        rig = {"GET", QStringLiteral("/api/v1/auth/me"), std::make_unique<QSignalSpy>(api, &ApiClient::meFinished),
               [api, token] { api->fetchMe(token); }, errorOf<AuthResult>};
    } else if (call == QLatin1String("refresh")) {
        // This call is given a refresh token instead of the access token the others pass, so its
        // lambda captures the client alone.
        rig = {"POST", QStringLiteral("/api/v1/auth/refresh"),
               std::make_unique<QSignalSpy>(api, &ApiClient::refreshFinished),
               [api] { api->refreshSession(QStringLiteral("r")); }, errorOf<AuthResult>};
    } else if (call == QLatin1String("entitlements")) {
        rig = {"GET", QStringLiteral("/api/v1/me/entitlements"),
               std::make_unique<QSignalSpy>(api, &ApiClient::entitlementsFinished),
               [api, token] { api->fetchEntitlements(token); }, errorOf<EntitlementsInfo>};
    } else if (call == QLatin1String("usage")) {
        // Usage arrives in the same record type as entitlements but through its own signal, so a
        // spy on entitlementsFinished would wait in vain.
        rig = {"GET", QStringLiteral("/api/v1/billing/usage"), std::make_unique<QSignalSpy>(api, &ApiClient::usageFinished),
               [api, token] { api->fetchUsage(token); }, errorOf<EntitlementsInfo>};
    } else if (call == QLatin1String("models")) {
        rig = {"GET", QStringLiteral("/api/v1/models"), std::make_unique<QSignalSpy>(api, &ApiClient::modelsFinished),
               [api, token] { api->fetchModels(token); }, errorOf<ModelsResult>};
    } else if (call == QLatin1String("preferences")) {
        rig = {"GET", QStringLiteral("/api/v1/account/preferences"),
               std::make_unique<QSignalSpy>(api, &ApiClient::preferencesFinished),
               [api, token] { api->fetchPreferences(token); }, errorOf<PreferencesResult>};
    } else if (call == QLatin1String("inbox")) {
        rig = {"GET", QStringLiteral("/api/v1/notifications/inbox"),
               std::make_unique<QSignalSpy>(api, &ApiClient::productInboxFinished),
               [api, token] { api->fetchProductInbox(token); }, errorOf<ProductInboxResult>};
    }
    return rig;
}
// Answers one request with a chunked body without end from a thread of its
// own, so it keeps sending while the client's thread is held. It starts only
// once the client says its thread is held, and notes when its writes stall:
// the reader stopped reading.
class EndlessSender {
public:
    // The port in the zeroed address is 0, which makes the system pick a free one; getsockname
    // then tells which. If bind, listen or getsockname fails, m_port stays 0, and the test checks
    // for that before it connects. The thread starts last, when the other members are built and
    // the listener is set up.
    EndlessSender()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(m_listener, 4) == 0
            && ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The thread can be blocked in accept4, in a wait on m_changed or in poll, and has to be woken
    // from each before the join. The flags and the notification end the waits, the shutdown ends
    // accept4 on Linux, and poll returns by itself within 1.5 seconds. The listener is closed only
    // after the join, so the thread never uses a descriptor number that has been given out again.
    ~EndlessSender()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
            // The first wait in serve looks at m_held alone. With only m_quit set it would go on
            // sleeping and the join would not return.
            m_held = true;
        }
        m_changed.notify_all();
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }
    // Written by the sender's thread and read without the mutex, which is why the flag is atomic.
    bool accepted() const { return m_accepted; }
    void clientHeld()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Changed under the mutex so that serve cannot test the flag, miss the notification
            // and then fall asleep.
            m_held = true;
        }
        m_changed.notify_all();
    }
    // Waits for the writes to stall or to pass `most` bytes; the bytes sent.
    qint64 waitForStall(qint64 most, int deadlineMs)
    {
        // Blocks the calling thread without running its event loop, so a reply that lives in that
        // thread cannot be read meanwhile.
        std::unique_lock<std::mutex> lock(m_mutex);
        // When the deadline passes first, the count so far is returned all the same. The caller
        // has to ask stalled() to tell a stall from the two other endings.
        m_changed.wait_for(lock, std::chrono::milliseconds(deadlineMs), [&] { return m_stalled || m_sent > most; });
        // Lets the sender stop by itself: at its next pass it compares m_sent with this limit.
        // Until now the limit was the largest qint64 and stopped nothing.
        m_most = most;
        return m_sent;
    }
    bool stalled()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stalled;
    }

private:
    // Runs on m_thread and serves a single connection: accept, wait for clientHeld, send the head,
    // then repeat one chunk until the writes stall, the limit is passed, the socket fails or the
    // destructor asks for the end.
    void serve()
    {
        const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            return;
        m_accepted = true;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Nothing is sent before this wait ends, not even the headers, so no part of the
            // answer can be read while the client's thread is still free.
            m_changed.wait(lock, [&] { return m_held; });
            if (m_quit) {
                ::close(peer);
                return;
            }
        }
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        const QByteArray body(1 << 20, 'x');
        // One complete chunk in HTTP/1.1 framing: the size in hex, a line break, the data, a line
        // break. For 1048576 bytes the size line is 100000, and the whole chunk is 8 + 1048576 + 2
        // = 1048586 bytes long. The zero-size chunk that would end the body is not sent.
        const QByteArray chunk = QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n";
        ::send(peer, head.constData(), head.size(), MSG_NOSIGNAL);
        ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
        // Position inside the chunk, kept between passes because a send may take only part of it.
        qint64 offset = 0;
        for (;;) {
            {
                // Checked before every write, so both the destructor's request and the limit set
                // by waitForStall take effect within one pass.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_quit || m_sent > m_most)
                    break;
            }
            // A stall means 1500 ms in a row without room in the socket. A reader that is merely
            // slow makes room earlier, poll returns, and sending goes on.
            pollfd waiting{peer, POLLOUT, 0};
            // A reader that stopped reading leaves the socket full.
            if (::poll(&waiting, 1, 1500) == 0) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_stalled = true;
                }
                m_changed.notify_all();
                // Holds the connection open until the destructor runs. Closing it now would show
                // the client an answer that broke off, not a sender that is waiting.
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [&] { return m_quit; });
                break;
            }
            // The socket is non-blocking, so send takes what fits and returns. EAGAIN and EINTR
            // lead to another pass; other errors, such as the client having closed the connection,
            // end the loop.
            const ssize_t n = ::send(peer, chunk.constData() + offset, chunk.size() - offset, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            if (n > 0) {
                // Wraps to the start of the chunk when its end is reached: at offset 1048000 a
                // send of 586 bytes gives 1048586 % 1048586 = 0, and the next chunk begins. Losing
                // the position would corrupt the chunk framing.
                offset = (offset + n) % chunk.size();
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sent += n;
            }
            // Wakes waitForStall so that it compares the new m_sent with its limit; without this
            // it would notice a passed limit only at a stall or at its deadline.
            m_changed.notify_all();
        }
        ::close(peer);
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_accepted{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    // The four plain flags and counters from m_held to m_sent, and m_most too, are shared between
    // both threads and are touched only with m_mutex held.
    bool m_quit = false;
    bool m_stalled = false;
    qint64 m_sent = 0;
    qint64 m_most = std::numeric_limits<qint64>::max();
    std::thread m_thread;
};
}

class TestApiClient final : public QObject {
    Q_OBJECT

private:
    // Declared before the client, which is given a bare pointer to it, so the settings are also
    // destroyed after the client if cleanup has not done it.
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<StubHttpServer> m_server;

    // Needs both settings: the switch for a custom address and the address. Tests also call it
    // halfway through, and the existing client then uses the new address for its next call.
    void pointAt(const QString &base)
    {
        m_settings->setCustomApiBaseUrlEnabled(true);
        m_settings->setApiBaseUrl(base);
    }

private slots:
    // Qt Test runs init and cleanup around every data row, not once per function, so a row starts
    // with fresh settings, an empty request list and no answers left over from the row before.
    void init()
    {
        SettingsFixture::fresh();
        m_settings = SettingsFixture::open();
        m_api = std::make_unique<ApiClient>(m_settings.get());
        m_server = std::make_unique<StubHttpServer>();
        QVERIFY(m_server->listen());
        pointAt(m_server->baseUrl());
    }

    void cleanup()
    {
        // The client goes first, while the settings it points to and the server it may still be
        // connected to exist.
        m_api.reset();
        m_server.reset();
        m_settings.reset();
    }

    // Each row is one answer to a login call and the five fields the AuthResult must then have.
    // The column names are looked up as text by QFETCH and QTEST, so they have to be renamed in
    // both functions together.
    void replyBecomesRecord_data()
    {
        QTest::addColumn<StubHttpResponse>("response");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("retryAfter");

        QTest::newRow("detail string") << answer(400, R"({"detail":"Email is taken"})") << false
                                       << "Email is taken" << "" << 400 << 0;
        // The record has ok false and an empty error here, so a caller must tell failure by ok and
        // not by whether there is an error text.
        QTest::newRow("detail empty string is kept") << answer(400, R"({"detail":""})") << false << "" << "" << 400 << 0;
        QTest::newRow("detail object with code") << answer(403, R"({"detail":{"code":"inactive","message":"Disabled"}})")
                                                 << false << "Disabled" << "inactive" << 403 << 0;
        // A code that is not a string is dropped, while the message beside it is still used.
        QTest::newRow("detail object with numeric code") << answer(403, R"({"detail":{"code":7,"message":"Nope"}})")
                                                         << false << "Nope" << "" << 403 << 0;
        QTest::newRow("detail array with msg") << answer(422, R"({"detail":[{"msg":"field required"}]})") << false
                                               << "field required" << "" << 422 << 0;
        // With no entry to take a msg from, the text falls back to the general one that names the
        // status.
        QTest::newRow("detail empty array") << answer(422, R"({"detail":[]})") << false
                                            << "Request failed (HTTP 422)." << "" << 422 << 0;
        // Some statuses have a sentence of their own when the body gives no detail: 401, 409 and
        // 429 here. The others shown get the general text with the number.
        QTest::newRow("401 without detail") << answer(401, "{}") << false << "Invalid email or password." << "" << 401 << 0;
        QTest::newRow("409 without detail") << answer(409, "{}") << false << "Unable to create this account." << ""
                                            << 409 << 0;
        // The body is not JSON, yet the status still selects the sentence and the header is still
        // read.
        QTest::newRow("429 text body with Retry-After")
            << answer(429, "slow down", "text/plain", {{"Retry-After", "30"}}) << false
            << "Too many attempts. Try again later." << "" << 429 << 30;
        QTest::newRow("Retry-After with blanks") << answer(429, "{}", "application/json", {{"Retry-After", " 30 "}})
                                                 << false << "Too many attempts. Try again later." << "" << 429 << 30;
        // Only a count of seconds is taken from the header. The date form gives 0, as does the
        // negative number in the next row, so retryAfter is not below zero in these cases.
        QTest::newRow("Retry-After as a date")
            << answer(429, "{}", "application/json", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}) << false
            << "Too many attempts. Try again later." << "" << 429 << 0;
        QTest::newRow("Retry-After negative") << answer(429, "{}", "application/json", {{"Retry-After", "-5"}})
                                              << false << "Too many attempts. Try again later." << "" << 429 << 0;
        // Only the detail key supplies an error text; the content of another key is not shown to
        // the user.
        QTest::newRow("500") << answer(500, R"({"error":"boom"})") << false << "Request failed (HTTP 500)." << ""
                             << 500 << 0;
        QTest::newRow("HTML 502") << answer(502, "<html><body>Bad gateway</body></html>", "text/html") << false
                                  << "Request failed (HTTP 502)." << "" << 502 << 0;
        // Status 200 is not enough for success: a body that is not JSON makes the call fail, and
        // the text then names HTTP 200.
        QTest::newRow("non-JSON 200") << answer(200, "OK", "text/plain") << false << "Request failed (HTTP 200)."
                                      << "" << 200 << 0;
        QTest::newRow("token payload") << answer(200, R"({"access_token":"a","refresh_token":"r","user":{"id":3}})")
                                       << true << "" << "" << 200 << 0;
        // A sign-in that cannot be stored is an error, not a session of user 0.
        QTest::newRow("empty object 200") << answer(200, "{}") << false << "The server's answer holds no access token."
                                          << "" << 200 << 0;
        QTest::newRow("access token a number") << answer(200, R"({"access_token":5,"user":{"id":3}})") << false
                                               << "The server's answer holds no access token." << "" << 200 << 0;
        QTest::newRow("token without user") << answer(200, R"({"access_token":"a","refresh_token":"r"})") << false
                                            << "The server's answer holds no valid user." << "" << 200 << 0;
        // The id has to be a JSON number. The text 3 is not converted, although it would give a
        // valid id.
        QTest::newRow("user id as text") << answer(200, R"({"access_token":"a","user":{"id":"3"}})") << false
                                         << "The server's answer holds no valid user." << "" << 200 << 0;
    }

    // One body for all rows: the arguments of the login do not matter, only the way its answer is
    // turned into a record.
    void replyBecomesRecord()
    {
        QFETCH(StubHttpResponse, response);
        m_server->setResponse("POST", QStringLiteral("/api/v1/auth/login"), response);
        QSignalSpy spy(m_api.get(), &ApiClient::loginFinished);
        m_api->login(QStringLiteral("a@b.c"), QStringLiteral("pw"), QStringLiteral("ch"), 5, QString());
        // Spins the event loop until the signal comes, since stub and client both need it to make
        // progress. The 10 seconds are only the limit for a failure; a good run goes on as soon as
        // the size is 1.
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        const AuthResult r = authAt(spy);
        QTEST(r.ok, "ok");
        QTEST(r.error, "error");
        QTEST(r.errorCode, "code");
        QTEST(r.status, "status");
        QTEST(r.retryAfter, "retryAfter");
    }

    // Calls the static parsers directly, without a server. The auth parser by itself accepts a
    // token without a user, which a login call refuses, so the check for a valid user must not be
    // expected from the parser. Missing fields get defaults: expiresIn 0, user id 0, and an active
    // account unless is_active says otherwise.
    void tokenPayloadWithoutUser()
    {
        const AuthResult r = ApiClient::parseAuthPayload(R"({"access_token":"a"})", 200);
        QVERIFY(r.ok);
        QCOMPARE(r.expiresIn, 0);
        QCOMPARE(r.user.id, 0);
        QVERIFY(r.user.isActive);
        const AuthResult me = ApiClient::parseMePayload(R"({"id":7,"email":"e","is_active":false})", 200);
        QCOMPARE(me.user.id, 7);
        QVERIFY(!me.user.isActive);
        // A profile answer carries no tokens, so a caller must keep the ones it has and not copy
        // this empty one over them.
        QVERIFY(me.accessToken.isEmpty());
    }

    // A success the session cannot use is an error with the real status.
    void unusableSuccessAnswer_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        const QString noToken = QStringLiteral("The server's answer holds no access token.");
        const QString noUser = QStringLiteral("The server's answer holds no valid user.");
        QTest::newRow("refresh empty object") << "refresh" << QByteArray("{}") << noToken;
        // A token of blanks alone counts as no token.
        QTest::newRow("refresh blank token") << "refresh" << QByteArray(R"({"access_token":"  "})") << noToken;
        QTest::newRow("refresh token as array") << "refresh" << QByteArray(R"({"access_token":["a"]})") << noToken;
        QTest::newRow("profile empty object") << "profile" << QByteArray("{}") << noUser;
        QTest::newRow("profile id as text") << "profile" << QByteArray(R"({"id":"7"})") << noUser;
        QTest::newRow("profile id 0") << "profile" << QByteArray(R"({"id":0})") << noUser;
        // A fraction is refused, not cut down to 7. Together with the rows for 0 and -7 this
        // leaves positive whole numbers as valid ids.
        QTest::newRow("profile id fractional") << "profile" << QByteArray(R"({"id":7.5})") << noUser;
        QTest::newRow("profile id negative") << "profile" << QByteArray(R"({"id":-7})") << noUser;
    }

    // The refresh rows are checked for the token and the profile rows for the user, because each
    // call is refused for the part it is there to deliver.
    void unusableSuccessAnswer()
    {
        QFETCH(QString, call);
        QFETCH(QByteArray, body);
        const bool refresh = call == QLatin1String("refresh");
        m_server->setResponse(refresh ? "POST" : "GET",
                              refresh ? QStringLiteral("/api/v1/auth/refresh") : QStringLiteral("/api/v1/auth/me"),
                              answer(200, body));
        // Both signals have the same signature, which is what lets one conditional expression
        // choose between them and authAt read either.
        QSignalSpy spy(m_api.get(), refresh ? &ApiClient::refreshFinished : &ApiClient::meFinished);
        if (refresh)
            m_api->refreshSession(QStringLiteral("r"));
        else
            m_api->fetchMe(QStringLiteral("tok"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        const AuthResult r = authAt(spy);
        QVERIFY(!r.ok);
        QTEST(r.error, "error");
        // The status stays 200 although the call failed, so code that looks at the status alone
        // would take this for a success.
        QCOMPARE(r.status, 200);
        // Nothing of the refused answer may remain in the record, or a caller could store half a
        // session.
        QVERIFY(r.accessToken.isEmpty());
        QCOMPARE(r.user.id, 0);
    }

    // Two ways to get no answer, with different texts: a connection that is closed counts as
    // unreachable, while one that stays open and silent counts as timed out.
    void unreachableServer_data()
    {
        QTest::addColumn<StubHttpResponse>("response");
        QTest::addColumn<QString>("error");
        StubHttpResponse dropped;
        dropped.dropConnection = true;
        StubHttpResponse stalled;
        stalled.neverAnswer = true;
        QTest::newRow("dropped connection") << dropped << kUnreachable;
        QTest::newRow("stall past the time-out") << stalled << kTimedOut;
    }

    void unreachableServer()
    {
        QFETCH(StubHttpResponse, response);
        QFETCH(QString, error);
        // Brings the time-out down to 400 ms, far below the 10 seconds the test waits, so the
        // silent row ends by the client's time-out and not by the test's.
        m_api->setTransferTimeoutOverride(400);
        m_server->setResponse("POST", QStringLiteral("/api/v1/auth/refresh"), response);
        QSignalSpy spy(m_api.get(), &ApiClient::refreshFinished);
        m_api->refreshSession(QStringLiteral("r"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        // Status 0 stands for no HTTP answer at all, which separates these failures from an error
        // the server reported.
        QCOMPARE(authAt(spy).status, 0);
        QCOMPARE(authAt(spy).error, error);
    }

    // The deadline bounds the whole call: a server that sends a byte now and
    // then keeps Qt's idle time-out from ever firing.
    void drippingAnswerEndsAtTheDeadline_data()
    {
        QTest::addColumn<QString>("call");
        for (const char *call : {"profile", "refresh", "entitlements", "usage", "models", "preferences", "inbox"})
            QTest::newRow(call) << QString::fromLatin1(call);
    }

    // The answer starts with an open brace and then gets one blank every 100 ms. Blanks are
    // allowed there in JSON, so the body stays unfinished without being wrong. With about eight
    // writes before the 800 ms are over, an idle time-out of that length would start anew each
    // time, and only a deadline on the whole call can end it.
    void drippingAnswerEndsAtTheDeadline()
    {
        QFETCH(QString, call);
        constexpr int kDeadlineMs = 800;
        m_api->setTransferTimeoutOverride(kDeadlineMs);
        CallRig rig = rigFor(m_api.get(), call);
        StubHttpResponse drip = answer(200, "{");
        drip.stream = true;
        m_server->setResponse(rig.method, rig.path, drip);
        QTimer dripper;
        // Runs in the same event loop as the client, so the drip goes on while the wait below
        // spins.
        connect(&dripper, &QTimer::timeout, this, [this] { m_server->streamWrite(1, " "); });
        dripper.start(100);
        QElapsedTimer clock;
        clock.start();
        rig.start();
        // The wait of 15 seconds is longer than the 10.8 seconds allowed by the next check, so a
        // call that ends late is reported with its measured time.
        QTRY_COMPARE_WITH_TIMEOUT(rig.spy->size(), 1, 15000);
        QVERIFY2(clock.elapsed() < kDeadlineMs + kLateMs, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(m_server->streamOpen(1) || m_server->streamCount() == 1);
        QCOMPARE(rig.error(rig.spy->at(0)), kTimedOut);
    }

    // An answer past the cap is cut off as it arrives: memory stays near the
    // cap and the GUI thread is never held up reading it.
    void oversizedAnswerIsCut_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<qint64>("fill");
        for (const char *call : {"profile", "entitlements", "preferences"}) {
            // 1 << 30 is 1073741824 bytes, announced in advance, so the client could refuse by the
            // header. The row with -1 announces no length, and there the client can only count
            // what arrives.
            QTest::newRow(qPrintable(QStringLiteral("%1, 1 GiB under its Content-Length").arg(QLatin1String(call))))
                << QString::fromLatin1(call) << (qint64(1) << 30);
            QTest::newRow(qPrintable(QStringLiteral("%1, endless chunked answer").arg(QLatin1String(call))))
                << QString::fromLatin1(call) << qint64(-1);
        }
    }

    // Checks three things at once for an answer that is too large: the error text, the peak memory
    // and the longest pause of the GUI thread.
    void oversizedAnswerIsCut()
    {
        QFETCH(QString, call);
        QFETCH(qint64, fill);
        // The deadline of 60 seconds is twice the 30 seconds the test waits, so a call that ends
        // in time was ended by the size and not by the clock.
        m_api->setTransferTimeoutOverride(60000);
        CallRig rig = rigFor(m_api.get(), call);
        // The body opens a string and does not close it, so the filler that follows belongs to one
        // endless JSON value.
        StubHttpResponse huge = answer(200, "{\"id\":7,\"pad\":\"");
        huge.fillBytes = fill;
        m_server->setResponse(rig.method, rig.path, huge);
        const qint64 before = ProcessMemory::field("VmRSS");
        QVERIFY(before > 0);
        // The peak is reset after the current size has been read and before the call starts.
        // Otherwise VmHWM would still hold the peak of an earlier row, and the difference would
        // say nothing about this one.
        QVERIFY(ProcessMemory::resetPeak());
        GuiTicker ticker;
        rig.start();
        QTRY_COMPARE_WITH_TIMEOUT(rig.spy->size(), 1, 30000);
        QCOMPARE(rig.error(rig.spy->at(0)), QStringLiteral("The server's answer is too large."));
        // The highest resident size during the call, less the size before it. The stub runs in
        // this process, so its own buffers count as well; the 50 MiB on top of the cap leave room
        // for them.
        const qint64 grown = ProcessMemory::field("VmHWM") - before;
        QVERIFY2(grown < ApiReply::kMaxAnswerBytes + 50 * 1024 * 1024, qPrintable(QString::number(grown)));
        QVERIFY2(ticker.longestGapMs() < 3000, qPrintable(QString::number(ticker.longestGapMs())));
    }

    // While the reader's thread is busy, Qt's network thread reads no more
    // than the bound ahead, whatever the request carries: the sender is made
    // to wait instead of the answer piling up in memory.
    void readAheadHoldsWhileTheReaderIsBusy_data()
    {
        // The rows differ in verb and body because the limit must not depend on the way the
        // request is sent.
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("GET") << QByteArray("GET") << QByteArray();
        QTest::newRow("POST with a body") << QByteArray("POST") << QByteArray("{\"a\":1}");
        QTest::newRow("POST without a body") << QByteArray("POST") << QByteArray();
        QTest::newRow("PUT with a body") << QByteArray("PUT") << QByteArray(100000, 'b');
        QTest::newRow("PATCH with a body") << QByteArray("PATCH") << QByteArray("{}");
    }

    void readAheadHoldsWhileTheReaderIsBusy()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, body);
        // 512 MiB is eight times the amount accepted below. A reader without a bound thus ends the
        // test with a clear number and does not keep the sender going until the deadline.
        constexpr qint64 kMost = 512LL * 1024 * 1024;
        EndlessSender sender;
        QVERIFY(sender.port() != 0);
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/endless").arg(sender.port())));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        // GET goes through its own function, the other verbs through sendCustomRequest, which also
        // takes an empty body.
        QNetworkReply *reply = verb == "GET" ? network.get(request) : network.sendCustomRequest(request, verb, body);
        // Puts the deadline and the size cap on a plain reply, without an ApiClient object. The
        // 120 seconds are twice the longest wait below, so a stall cannot come from the call being
        // ended by its deadline.
        ApiClient::bound(reply, 120000, ApiReply::kMaxAnswerBytes);
        // This wait still runs the event loop, which the request needs to get started. Only after
        // the connection is accepted may the thread be blocked.
        QTRY_VERIFY_WITH_TIMEOUT(sender.accepted(), 10000);
        // The client's thread is held from before the answer's headers come
        // until the sender stalls or has sent far past any bound.
        sender.clientHeld();
        const qint64 sent = sender.waitForStall(kMost, 60000);
        QVERIFY2(sender.stalled(), qPrintable(QStringLiteral("%1 bytes taken in while the reader was busy").arg(sent)));
        // The count is of bytes handed to the socket, so it includes what the socket buffers of
        // both sides hold as well as what Qt has read ahead.
        QVERIFY2(sent < 64LL * 1024 * 1024, qPrintable(QString::number(sent)));
        // Ends the transfer while the sender still holds the connection open. The sender was
        // declared before the network manager and is therefore destroyed after it.
        reply->abort();
        reply->deleteLater();
    }

    // Goes through three stages with one server: refused by an ordinary call, refused by the
    // diagnostics, and accepted once the authority is trusted.
    void selfSignedCertificateIsNamed()
    {
        QTemporaryDir dir;
        const TestTls tls = TestTls::make(dir.path());
        QVERIFY2(tls.ok, qPrintable(tls.error));
        StubHttpServer secure;
        QVERIFY(secure.listenTls(tls.serverConfiguration));
        secure.setResponse("GET", QStringLiteral("/api/v1/auth/me"), answer(200, R"({"id":7})"));
        pointAt(secure.baseUrl());
        QSignalSpy spy(m_api.get(), &ApiClient::meFinished);
        m_api->fetchMe(QStringLiteral("tok"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        // Only the beginning is compared, because the reason that follows it is worded by the TLS
        // library.
        QVERIFY2(authAt(spy).error.startsWith(QLatin1String("The server's certificate is not trusted")),
                 qPrintable(authAt(spy).error));
        QCOMPARE(authAt(spy).status, 0);
        // The diagnostics say the same, not how the call was ended.
        QSignalSpy diagnosed(m_api.get(), &ApiClient::diagnosticsFinished);
        m_api->pingDiagnostics();
        QTRY_COMPARE_WITH_TIMEOUT(diagnosed.size(), 1, 10000);
        const QString diagnostics = qvariant_cast<DiagnosticsResult>(diagnosed.at(0).at(0)).message;
        QVERIFY2(diagnostics.contains(QLatin1String("certificate is not trusted")), qPrintable(diagnostics));
        // Covers both calls above: the handshake fails before a request is sent, so the bearer
        // token does not reach a server that has not proved who it is.
        QCOMPARE(secure.requestCount(), 0);
        // Once the authority is trusted the same server answers.
        tls.trustInThisProcess();
        // A second client, built after the trust was added, with the same settings and therefore
        // the same address.
        ApiClient trusting(m_settings.get());
        QSignalSpy trusted(&trusting, &ApiClient::meFinished);
        trusting.fetchMe(QStringLiteral("tok"));
        QTRY_COMPARE_WITH_TIMEOUT(trusted.size(), 1, 10000);
        QVERIFY2(authAt(trusted).ok, qPrintable(authAt(trusted).error));
        QCOMPARE(authAt(trusted).user.id, 7);
    }

    // A certificate past its end is named as such, also from a trusted authority.
    void expiredCertificateIsNamed()
    {
        QTemporaryDir dir;
        const TestTls tls = TestTls::make(dir.path(), TestTls::Validity::Expired);
        QVERIFY2(tls.ok, qPrintable(tls.error));
        // The default TLS configuration belongs to the whole process. It is saved before the
        // authority is added, and the guard puts it back also when a QVERIFY leaves the function
        // early.
        const QSslConfiguration trustedBefore = QSslConfiguration::defaultConfiguration();
        const auto restoreTrust = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(trustedBefore); });
        // With the authority trusted, the expired date is the only thing left to object to, so the
        // text compared below must name it.
        tls.trustInThisProcess();
        StubHttpServer secure;
        QVERIFY(secure.listenTls(tls.serverConfiguration));
        secure.setResponse("GET", QStringLiteral("/api/v1/auth/me"), answer(200, R"({"id":7})"));
        pointAt(secure.baseUrl());
        ApiClient api(m_settings.get());
        QSignalSpy spy(&api, &ApiClient::meFinished);
        api.fetchMe(QStringLiteral("tok"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        QCOMPARE(authAt(spy).error, QStringLiteral("The server's certificate is not trusted: The certificate has expired"));
        QCOMPARE(secure.requestCount(), 0);
    }

    void refusedBeforeSending_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QStringList>("required");
        QTest::addColumn<QString>("error");
        // The %1 is filled with the stub's port when the test runs. The address lies in the
        // loopback range and is refused all the same; the host in the next row passes that check
        // and fails only because of the list of required domains.
        QTest::newRow("plain HTTP to 127.0.0.2") << QStringLiteral("http://127.0.0.2:%1") << QStringList() << kUntrusted;
        QTest::newRow("host outside required domains")
            << QStringLiteral("http://127.0.0.1:%1") << QStringList{QStringLiteral("api.example.com")}
            << QStringLiteral("API host is not in the required domains list.");
        QTest::newRow("other scheme") << QStringLiteral("ftp://127.0.0.1:%1") << QStringList() << kUntrusted;
    }

    // A refused call must still emit its signal, or a caller that waits for it would hang. Four
    // calls with different records are made to show that each one reports.
    void refusedBeforeSending()
    {
        QFETCH(QString, base);
        QFETCH(QStringList, required);
        QFETCH(QString, error);
        pointAt(base.arg(m_server->port()));
        m_settings->setPreference(QStringLiteral("required_domains"), required);
        // The spies have to exist before the calls, because the signals are emitted before the
        // calls return.
        QSignalSpy me(m_api.get(), &ApiClient::meFinished);
        QSignalSpy challenge(m_api.get(), &ApiClient::challengeFinished);
        QSignalSpy otp(m_api.get(), &ApiClient::phoneOtpSendFinished);
        QSignalSpy logout(m_api.get(), &ApiClient::logoutFinished);
        m_api->fetchMe(QStringLiteral("secret-token"));
        m_api->requestChallenge(QStringLiteral("login"));
        m_api->sendPhoneOtp(QStringLiteral("secret-token"), QStringLiteral("09121234567"));
        m_api->logoutRemote(QStringLiteral("a"), QStringLiteral("r"));
        // Reported inside the call.
        QCOMPARE(me.size(), 1);
        QCOMPARE(authAt(me).error, error);
        QCOMPARE(authAt(me).status, 0);
        QCOMPARE(challenge.size(), 1);
        // The failed records keep usable defaults, a difficulty of 16 and a wait of 60 seconds,
        // not zeros.
        QCOMPARE(qvariant_cast<ChallengeResult>(challenge.at(0).at(0)).difficulty, 16);
        QCOMPARE(otp.size(), 1);
        QCOMPARE(qvariant_cast<PhoneOtpSendResult>(otp.at(0).at(0)).resendAfter, 60);
        QCOMPARE(logout.size(), 1);
        QCOMPARE(logout.at(0).at(0).toBool(), false);
        // A request that may go proves the refused ones never reached the server.
        m_settings->setPreference(QStringLiteral("required_domains"), QStringList());
        pointAt(m_server->baseUrl());
        m_api->fetchMe(QStringLiteral("tok"));
        // The size is 2 because the refused call is already in this spy. The stub must then have
        // counted exactly one request, the permitted one.
        QTRY_COMPARE_WITH_TIMEOUT(me.size(), 2, 10000);
        QCOMPARE(m_server->requestCount(), 1);
    }

    // Plain HTTP is accepted for loopback only, and a private network address does not count as
    // loopback. HTTPS is accepted for other hosts too, but a URL without a host is refused
    // whatever its scheme.
    void trustedAddresses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("LOCALHOST in capitals") << "http://LOCALHOST:8000" << true;
        QTest::newRow("IPv6 loopback") << "http://[::1]:8000" << true;
        QTest::newRow("private address") << "http://192.168.1.10:8000" << false;
        QTest::newRow("https anywhere") << "https://api.example.com" << true;
        QTest::newRow("no host") << "https://" << false;
    }

    void trustedAddresses()
    {
        QFETCH(QString, url);
        QTEST(AppSettings::isTrustedApiUrl(url), "trusted");
    }

    // The locale header carries the bare language in lower case: fa_IR loses its region and FA its
    // capitals.
    void headersOfPreparedRequest_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QByteArray>("locale");
        QTest::newRow("fa_IR") << "fa_IR" << QByteArray("fa");
        QTest::newRow("FA in capitals") << "FA" << QByteArray("fa");
        QTest::newRow("en") << "en" << QByteArray("en");
    }

    void headersOfPreparedRequest()
    {
        QFETCH(QString, language);
        m_settings->setLanguage(language);
        m_server->setResponse("GET", QStringLiteral("/api/v1/auth/me"), answer(200, R"({"id":1})"));
        QSignalSpy spy(m_api.get(), &ApiClient::meFinished);
        m_api->fetchMe(QStringLiteral("tok"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        const StubHttpRequest request = m_server->requests().constFirst();
        QTEST(request.header("X-Vorlex-Locale"), "locale");
        // A fixed value, so this test expects to run on Linux, as do the socket calls and memory
        // fields used above.
        QCOMPARE(request.header("X-Vorlex-OS"), QByteArray("linux"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok"));
        QCOMPARE(request.header("User-Agent"), "Vorlex/" + ApiClient::applicationVersion().toUtf8());
        QCOMPARE(request.header("X-Vorlex-App-Version"), ApiClient::applicationVersion().toUtf8());
    }

    // Looks at what is sent and not at the records. The fallback answer is an empty object, which
    // the client reports as an error for a login, but a signal still comes for each of the three
    // calls.
    void bodiesOfCalls()
    {
        m_server->setFallback(answer(200, "{}"));
        QSignalSpy login(m_api.get(), &ApiClient::loginFinished);
        QSignalSpy reg(m_api.get(), &ApiClient::registerFinished);
        m_api->login(QStringLiteral("a@b.c"), QStringLiteral(" pw "), QStringLiteral("ch"), 42, QStringLiteral("   "));
        m_api->login(QStringLiteral("a@b.c"), QStringLiteral("pw"), QStringLiteral("ch"), 42, QStringLiteral(" xy "));
        m_api->registerUser(QStringLiteral("a@b.c"), QStringLiteral("pw"), QString(), QStringLiteral("  "),
                            QStringLiteral("ch"), 9, QString());
        // The three requests run at the same time and may finish in any order, so only the total
        // is waited for.
        QTRY_COMPARE_WITH_TIMEOUT(login.size() + reg.size(), 3, 10000);
        QList<QJsonObject> logins;
        QJsonObject registration;
        for (const StubHttpRequest &r : m_server->requests()) {
            if (r.path.endsWith(QLatin1String("/login")))
                logins.append(bodyOf(r));
            else
                registration = bodyOf(r);
        }
        QCOMPARE(logins.size(), 2);
        // The two logins may also arrive in either order. They are told apart by the captcha
        // answer, which is sent only when something other than blanks was entered.
        const QJsonObject blank = logins.at(0).contains(QLatin1String("captcha_answer")) ? logins.at(1) : logins.at(0);
        const QJsonObject trimmed = logins.at(0).contains(QLatin1String("captcha_answer")) ? logins.at(0) : logins.at(1);
        QVERIFY(!blank.contains(QLatin1String("captcha_answer")));
        // The blanks around the password are kept, since they may be part of it, while those
        // around the captcha answer are removed.
        QCOMPARE(blank.value(QLatin1String("password")).toString(), QStringLiteral(" pw "));
        QCOMPARE(blank.value(QLatin1String("pow_solution")).toInteger(), 42);
        QCOMPARE(trimmed.value(QLatin1String("captcha_answer")).toString(), QStringLiteral("xy"));
        // Proves that the two blank arguments are left out and not sent as empty text. QJsonObject
        // returns its keys sorted, so the expected list has to be in alphabetical order.
        QCOMPARE(registration.keys(), (QStringList{QStringLiteral("challenge_id"), QStringLiteral("email"),
                                                   QStringLiteral("password"), QStringLiteral("pow_solution")}));
    }

    // The answer names no difficulty, so the record must supply 16. It also asks for a captcha but
    // brings an empty image, which has to give an empty captchaPng and not a failed call.
    void challengeRecord()
    {
        m_server->enqueueResponse("POST", QStringLiteral("/api/v1/auth/challenge"),
                                  answer(200, R"({"challenge_id":"c1","nonce":"abc","captcha_required":true,"captcha_image_png_b64":""})"));
        QSignalSpy spy(m_api.get(), &ApiClient::challengeFinished);
        m_api->requestChallenge(QStringLiteral("login"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        const auto r = qvariant_cast<ChallengeResult>(spy.at(0).at(0));
        QVERIFY(r.ok);
        QCOMPARE(r.difficulty, 16);
        QVERIFY(r.captchaRequired);
        QVERIFY(r.captchaPng.isEmpty());
        QCOMPARE(r.nonce, QByteArray("abc"));
        QCOMPARE(bodyOf(m_server->requests().constFirst()).value(QLatin1String("purpose")).toString(),
                 QStringLiteral("login"));
    }

    // The wait before a new code is 60 seconds in every row, since none of the answers names one.
    void phoneCodeRecords_data()
    {
        QTest::addColumn<StubHttpResponse>("response");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("resendAfter");
        StubHttpResponse dropped;
        dropped.dropConnection = true;
        QTest::newRow("payload without resend_after") << answer(200, R"({"phone":"+98912"})") << true << "" << 60;
        // A field ok with the value false turns a 200 into a failure, and no error text is made up
        // for it. The row above shows that a missing ok counts as success.
        QTest::newRow("payload with ok false") << answer(200, R"({"ok":false})") << false << "" << 60;
        QTest::newRow("non-JSON 200") << answer(200, "sent", "text/plain") << false << "Invalid OTP response." << 60;
        QTest::newRow("failure keeps resend_after") << answer(429, "{}") << false
                                                    << "Too many attempts. Try again later." << 60;
        QTest::newRow("dropped connection") << dropped << false << "Unable to reach the server." << 60;
    }

    void phoneCodeRecords()
    {
        QFETCH(StubHttpResponse, response);
        m_server->setResponse("POST", QStringLiteral("/api/v1/auth/phone/send-otp"), response);
        QSignalSpy spy(m_api.get(), &ApiClient::phoneOtpSendFinished);
        m_api->sendPhoneOtp(QStringLiteral("tok"), QStringLiteral(" 09121234567 "));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        const auto r = qvariant_cast<PhoneOtpSendResult>(spy.at(0).at(0));
        QTEST(r.ok, "ok");
        QTEST(r.error, "error");
        QTEST(r.resendAfter, "resendAfter");
    }

    // Logout reports a bare bool and no error text, so a refusal by the server and a lost
    // connection look the same to the caller.
    void logoutOutcomes_data()
    {
        QTest::addColumn<StubHttpResponse>("response");
        QTest::addColumn<bool>("ok");
        StubHttpResponse dropped;
        dropped.dropConnection = true;
        QTest::newRow("204") << answer(204, "") << true;
        QTest::newRow("401") << answer(401, "{}") << false;
        QTest::newRow("dropped connection") << dropped << false;
    }

    void logoutOutcomes()
    {
        QFETCH(StubHttpResponse, response);
        m_server->setResponse("POST", QStringLiteral("/api/v1/auth/logout"), response);
        QSignalSpy spy(m_api.get(), &ApiClient::logoutFinished);
        // With both tokens empty the request is still sent. Its body must then be an empty object,
        // and the Authorization header must be missing altogether, not present with an empty
        // token.
        m_api->logoutRemote(QString(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        QTEST(spy.at(0).at(0).toBool(), "ok");
        const StubHttpRequest request = m_server->requests().constFirst();
        QCOMPARE(request.body, QByteArray("{}"));
        QVERIFY(!request.hasHeader("Authorization"));
    }

    // The same host on another port counts as another origin. The message names the refused
    // target, whose port is known only when the second server listens, so the rows carry a
    // placeholder that the test replaces.
    void redirectToOtherOriginIsNotFollowed_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("location"); // {elsewhere} for the other server
        QTest::addColumn<QString>("message");
        const QString origin = QStringLiteral("Refused a redirect to {elsewhere}/steal: the credentials go only to "
                                              "the server they were sent to.");
        const QString file = QStringLiteral("Refused a redirect to file:///etc/passwd: only http and https addresses "
                                            "are followed.");
        QTest::newRow("302 to another port") << 302 << QStringLiteral("{elsewhere}/steal") << origin;
        QTest::newRow("307 to another port") << 307 << QStringLiteral("{elsewhere}/steal") << origin;
        QTest::newRow("302 to a file: address") << 302 << QStringLiteral("file:///etc/passwd") << file;
        QTest::newRow("308 to a file: address") << 308 << QStringLiteral("file:///etc/passwd") << file;
    }
    void redirectToOtherOriginIsNotFollowed()
    {
        QFETCH(int, status);
        QFETCH(QString, location);
        QFETCH(QString, message);
        StubHttpServer elsewhere;
        QVERIFY(elsewhere.listen());
        // The second server would give a valid profile, so a redirect that was followed would show
        // up as ok with user 9 and as a counted request.
        elsewhere.setFallback(answer(200, R"({"id":9})"));
        location.replace(QLatin1String("{elsewhere}"), elsewhere.baseUrl());
        message.replace(QLatin1String("{elsewhere}"), elsewhere.baseUrl());
        m_server->setResponse("GET", QStringLiteral("/api/v1/auth/me"),
                              answer(status, "", "text/plain", {{"Location", location.toUtf8()}}));
        QSignalSpy spy(m_api.get(), &ApiClient::meFinished);
        m_api->fetchMe(QStringLiteral("bearer-secret"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        QVERIFY(!authAt(spy).ok);
        // The check that matters for the token: the other server has received no request at all,
        // so it cannot have seen the Authorization header.
        QCOMPARE(elsewhere.requestCount(), 0);
        // Said as what it is, not as the redirect's status.
        QCOMPARE(authAt(spy).error, message);
    }

    // The counterpart of the test above: the target is on the stub's own address, so the call goes
    // on there. Only the second path supplies a user, so id 3 proves that the redirect was
    // followed.
    void redirectOnSameOriginIsFollowed()
    {
        m_server->setResponse("GET", QStringLiteral("/api/v1/auth/me"),
                              answer(307, "", "text/plain", {{"Location", (m_server->baseUrl() + "/moved").toUtf8()}}));
        m_server->setResponse("GET", QStringLiteral("/moved"), answer(200, R"({"id":3})"));
        QSignalSpy spy(m_api.get(), &ApiClient::meFinished);
        m_api->fetchMe(QStringLiteral("tok"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        QVERIFY(authAt(spy).ok);
        QCOMPARE(authAt(spy).user.id, 3);
    }
};

VORLEX_TEST_MAIN(TestApiClient)
#include "tst_apiclient.moc"
