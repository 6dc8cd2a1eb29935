/*
 * Exercises the local HTTP API on two levels. Some cases hand a ready-made request to
 * handleRequest() and parse the bytes it returns; others send raw bytes over a loopback socket and
 * wait for the answers, and a few start the real program or look at the token file on disk. The
 * fixture's server lives on the test's own thread, so it only gets to work while that thread turns
 * its event loop, which the QTRY macros and qWait() do. A client call that blocks therefore has to
 * run on another thread or in another process.
 */
#include "core/app/applog.h"
#include "core/localapi/hostauth.h"
#include "core/localapiclient/localapiclient.h"
#include "core/settings/securestore.h"
#include "core/tools/tooldefinition.h"
#include "core/tools/toolresult.h"
#include "tests/localapi/localapifixture.h"
#include "tests/localapi/servedprogram.h"
#include "tests/support/closedstandardstreams.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtConcurrent/QtConcurrentRun>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Builds a request as the server sees it after parsing, with the valid token already in place. No
// parser runs on it, so header names have to be given in lower case here. Tests that want a
// refusal clear the headers afterwards.
LocalHttpRequest request(const QString &method, const QString &path, const QByteArray &body = {},
                         const LocalHttpQuery &query = {}, const LocalHttpHeaders &extra = {})
{
    LocalHttpRequest r;
    r.method = method;
    r.path = path;
    r.query = query;
    r.body = body;
    // A fixed id, so that tests can look for "rid-1" in the X-Request-Id header and in the
    // request_id of an error.
    r.requestId = QStringLiteral("rid-1");
    r.headers.insert(QStringLiteral("x-vorlex-token"), kToken.toUtf8());
    for (auto it = extra.begin(); it != extra.end(); ++it)
        r.headers.insert(it.key(), it.value());
    return r;
}

// Goes straight to the dispatcher: no socket, no framing, no time-outs and no connection limit
// take part. If nothing parses, a default answer comes back, so the caller's comparison fails
// instead of first() being called on an empty list.
HttpAnswer call(const LocalApiServer &server, const LocalHttpRequest &r)
{
    const QList<HttpAnswer> answers = parseAnswers(server.handleRequest(r));
    return answers.isEmpty() ? HttpAnswer{} : answers.first();
}

// A body that is not a JSON object gives an empty object, so lookups on it yield empty strings,
// zero and false rather than an error.
QJsonObject json(const HttpAnswer &a)
{
    return QJsonDocument::fromJson(a.body).object();
}

// Gives an empty string when the answer holds no error object, so it can be asked of a successful
// answer too.
QString errorCode(const HttpAnswer &a)
{
    return json(a).value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString();
}
QString errorMessage(const HttpAnswer &a)
{
    return json(a).value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
}

// The server's side of its connections: the sockets it owns.
qint64 unsentOnServer(const LocalApiServer &server)
{
    // The largest backlog of a single connection, not the sum over them. bytesToWrite() counts
    // what Qt still holds; bytes already passed to the kernel no longer show here.
    qint64 most = 0;
    for (const QTcpSocket *socket : server.findChildren<QTcpSocket *>())
        most = qMax(most, socket->bytesToWrite());
    return most;
}

// User plus system time of the whole process, so the test's clients count along with the server.
// One second of user time and 250000 microseconds of system time give 1.25.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Takes every free descriptor of the process, under a lowered limit, until
// released; one may be handed back for a connection of the test.
class DescriptorsTaken {
public:
    // Lowers the soft limit to just above the highest number in use, then opens /dev/null until
    // that fails. Afterwards a further open, socket or accept in this process has no number left,
    // and only a few opens were needed to get there.
    DescriptorsTaken()
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        int highest = 0;
        // The entries are links named by descriptor number. QDir counts those that lead to sockets
        // and pipes as System entries, so without that flag they would be left out and the highest
        // number could come out too low.
        for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
            highest = qMax(highest, name.toInt());
        rlimit lowered = saved;
        // The limit is one more than the largest number allowed. With 20 as the highest in use it
        // becomes 36, so the loop can fill 21 to 35 and the gaps below 20.
        lowered.rlim_cur = rlim_t(highest + 16);
        // The hard limit stays as it was; an ordinary process could not raise it again, and
        // release() would then fail to restore the soft one.
        lowered.rlim_max = saved.rlim_max;
        // On failure nothing is taken and limited stays false, which the test checks before it
        // relies on the shortage.
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        limited = true;
        while (true) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            taken.append(fd);
        }
    }
    // A failed QVERIFY returns from the test early; the descriptors and the limit are given back
    // even then, so the tests that follow can open files.
    ~DescriptorsTaken() { release(); }
    void handBackOne()
    {
        // Frees exactly one number, or does nothing when none is held.
        if (!taken.isEmpty())
            ::close(taken.takeLast());
    }
    // May be called more than once: the list is emptied and the flag cleared, so the destructor's
    // call after an explicit one changes nothing.
    void release()
    {
        for (const int fd : std::as_const(taken))
            ::close(fd);
        taken.clear();
        if (limited)
            setrlimit(RLIMIT_NOFILE, &saved);
        limited = false;
    }
    [[nodiscard]] int count() const { return int(taken.size()); }
    // True while the lowered limit is in force; it also tells release() whether there is a limit
    // to put back.
    bool limited = false;

private:
    // The limits as they were before the constructor lowered them. They are put back only while
    // limited is true.
    rlimit saved{};
    QList<int> taken;
};

// A tool registered for the sake of the status answer, which lists tools by name. The default form
// is the one that gets added and removed; the other form has a description of chosen length, to
// make the status as large as a test needs.
class ExtraTool final : public ITool {
public:
    ExtraTool() = default;
    // A tool of that name whose description is `descriptionSize` letters.
    ExtraTool(const QString &name, int descriptionSize) : m_name(name), m_descriptionSize(descriptionSize) {}
    ToolDefinition definition() const override
    {
        ToolDefinition d;
        d.name = m_name;
        // A size of 0 keeps the fixed text, while 1000 gives a thousand times the letter d.
        d.description = m_descriptionSize > 0 ? QString(m_descriptionSize, QLatin1Char('d'))
                                              : QStringLiteral("registered while serving");
        return d;
    }
    ToolResult execute(const QJsonObject &, const ToolExecutionContext &) override
    {
        return ToolResult::success(QJsonObject{});
    }

private:
    QString m_name = QStringLiteral("extra.tool");
    int m_descriptionSize = 0;
};
}

// Holds no members: each slot builds the server, program or clients it needs, so a slot or a
// single data row can run alone. What does outlast a slot is on disk, in the token folder and the
// secret store, and the tests that write there tidy up after themselves.
class TestLocalApiHttp : public QObject {
    Q_OBJECT
private slots:
    void windowConversationsAreNoClients_data();
    void windowConversationsAreNoClients();
    void keptAliveAnswersWaitForNoAcknowledgement();
    void clientRefusesPathsThatBreakTheRequestLine_data();
    void clientRefusesPathsThatBreakTheRequestLine();
    void clientHostHeader_data();
    void clientHostHeader();
    void startBindsLoopbackOnly_data();
    void startBindsLoopbackOnly();
    void generatedTokens();
    void tokensEqual_data();
    void tokensEqual();
    void tokenSources_data();
    void tokenSources();
    void parseQueryCases();

    void framingCases_data();
    void framingCases();
    void pipelinedAndSplitRequests();
    void unreadAnswersStayBounded();
    void refusedConnectionGetsOneAnswer();
    void clientWithTokenServedUnderPressure_data();
    void clientWithTokenServedUnderPressure();
    void oversizedRequestIsRefused();
    void largeBodyLimitByRouteAndToken_data();
    void largeBodyLimitByRouteAndToken();
    void slowBodyWithTheTokenIsServed();
    void bodyDrippingPastTheDeadline_data();
    void bodyDrippingPastTheDeadline();
    void requestIdEchoed();

    void dispatcherOrder_data();
    void dispatcherOrder();
    void noServiceCoreIsNotReady();
    void statusRoute();
    void statusFollowsWhatItReports_data();
    void statusFollowsWhatItReports();
    void eventsPage_data();
    void eventsPage();
    void taskRoutes();
    void projectRoutes();
    void toolResultAnswers_data();
    void toolResultAnswers();

    void tokenFileIsOwnerOnly();
    void serverStaysOffTheStandardNumbers_data();
    void serverStaysOffTheStandardNumbers();
    void tokenFileGoneAfterASignal_data();
    void tokenFileGoneAfterASignal();
    void staleTokenFileRemovedAtStart();
    void tokenFileReplacesAPlantedLink_data();
    void tokenFileReplacesAPlantedLink();
    void stopClosesKeptOpenConnections();
    void slowRouteHoldsNoOtherConnection();
    void curlAndNetworkAccessManager();
};

void TestLocalApiHttp::clientRefusesPathsThatBreakTheRequestLine_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("no leading slash") << QStringLiteral("v1/status");
    QTest::newRow("space") << QStringLiteral("/v1/a b");
    // Written out as it stands, this path would end the request line early and turn its rest into
    // a header line of its own.
    QTest::newRow("line break") << QStringLiteral("/v1/a\r\nX-Injected: 1");
    QTest::newRow("NUL") << QStringLiteral("/v1/a") + QChar(0) + QStringLiteral("b");
    // DEL is a control character that lies above the printable ASCII range, so a check for codes
    // below the space alone would let it pass.
    QTest::newRow("DEL") << QStringLiteral("/v1/a\x7f");
}

// Refused before anything is sent: nothing reaches the listener.
void TestLocalApiHttp::clientRefusesPathsThatBreakTheRequestLine()
{
    QFETCH(QString, path);
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    // The call blocks the thread that also owns the listener. That works because a refused path
    // returns at once; one that was sent would find nobody here to answer it.
    const LocalApiResponse response = LocalApiClient::request(QStringLiteral("127.0.0.1"), listener.serverPort(),
                                                              QStringLiteral("tok"), "GET", path, {}, 2000);
    QVERIFY(!response.ok);
    QCOMPARE(response.error, QStringLiteral("invalid_path"));
    // A wait of 0 only looks for a connection that already queued up. Nothing has accepted any
    // before, so an attempt by the client would still be seen here.
    QVERIFY(!listener.waitForNewConnection(0));
}

void TestLocalApiHttp::clientHostHeader_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("IPv4") << QStringLiteral("127.0.0.1") << QByteArray("127.0.0.1");
    QTest::newRow("IPv6 in brackets") << QStringLiteral("::1") << QByteArray("[::1]");
}

// An IPv6 host goes into the Host line in brackets, or its port reads as
// part of the address.
void TestLocalApiHttp::clientHostHeader()
{
    QFETCH(QString, host);
    QFETCH(QByteArray, expected);
    QTcpServer listener;
    // The IPv6 row cannot run on a machine without ::1, and is skipped there instead of failed.
    if (!listener.listen(QHostAddress(host)))
        QSKIP("no loopback address of this family");
    const quint16 port = listener.serverPort();
    // The client blocks until it has its answer, so it runs on a pool thread while this one plays
    // the server. On one thread each side would wait for the other.
    QFuture<LocalApiResponse> reply = QtConcurrent::run([host, port] {
        return LocalApiClient::request(host, port, QStringLiteral("tok"), "GET", QStringLiteral("/v1/status"), {},
                                       20000);
    });
    QVERIFY(listener.waitForNewConnection(20000));
    QTcpSocket *peer = listener.nextPendingConnection();
    QByteArray head;
    // The head may arrive in several pieces, so reading goes on up to the blank line. A wait that
    // times out ends the loop too, and the check on the Host line then reports it.
    while (!head.contains("\r\n\r\n") && peer->waitForReadyRead(20000))
        head += peer->readAll();
    peer->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    peer->waitForBytesWritten(20000);
    peer->disconnectFromHost();
    // Waiting comes before the checks below, so a failing one does not leave the test while the
    // client call is still running.
    QTRY_VERIFY_WITH_TIMEOUT(reply.isFinished(), 20000);
    // The line breaks on both sides make this match a whole header line. For ::1 on port 5000 it
    // looks for "Host: [::1]:5000".
    QVERIFY(head.contains("\r\nHost: " + expected + ':' + QByteArray::number(port) + "\r\n"));
    QVERIFY(reply.result().ok);
}

void TestLocalApiHttp::startBindsLoopbackOnly_data()
{
    QTest::addColumn<QString>("host");
    // The address host() reports after a successful start; an empty value means that start() has
    // to refuse.
    QTest::addColumn<QString>("bound");
    QTest::newRow("LOCALHOST") << "LOCALHOST" << "127.0.0.1";
    QTest::newRow("127.0.0.1") << "127.0.0.1" << "127.0.0.1";
    QTest::newRow("::1") << "::1" << "::1";
    QTest::newRow("any address") << "0.0.0.0" << "";
    QTest::newRow("lan address") << "192.168.1.2" << "";
    QTest::newRow("other loopback") << "127.0.0.2" << "";
    QTest::newRow("name") << "example.org" << "";
}

void TestLocalApiHttp::startBindsLoopbackOnly()
{
    QFETCH(QString, host);
    QFETCH(QString, bound);
    LocalApiServer server;
    QSignalSpy failed(&server, &LocalApiServer::failed);
    QSignalSpy changed(&server, &LocalApiServer::listeningChanged);
    // Port 0 lets the system choose a free port, which is read back through port(). Tests can thus
    // run side by side without agreeing on a number.
    const bool ok = server.start(host, 0);
    if (bound.isEmpty()) {
        QVERIFY(!ok);
        // A refused host leaves three traces: the error text, one failed() signal, and a port that
        // stays 0. listeningChanged() has to stay silent, since the server never listened.
        QCOMPARE(server.lastError(), QStringLiteral("Local API may only bind to localhost in v0."));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(server.port(), quint16(0));
        return;
    }
    // Only the IPv6 row may be skipped. A refusal of either IPv4 row is a real failure.
    if (!ok && host == QLatin1String("::1"))
        QSKIP("no IPv6 loopback here");
    QVERIFY(ok);
    QCOMPARE(server.host(), bound);
    QVERIFY(server.port() > 0);
    // No token was set in this test, and the server still asks for one.
    QVERIFY(server.requiresConnectionToken());
    server.stop();
    // A port of 0 is how the server says it is not listening. The host, in contrast, keeps its
    // last value, so callers must not take it as a sign of a running server.
    QCOMPARE(server.port(), quint16(0));
    QCOMPARE(server.host(), bound);
}

void TestLocalApiHttp::generatedTokens()
{
    const QString a = HostAuth::generateToken();
    const QString b = HostAuth::generateToken();
    // 64 hex digits stand for 32 bytes, in lower case only. The second token shows that the value
    // is made anew on each call.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(a).hasMatch());
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(b).hasMatch());
    QVERIFY(a != b);
}

void TestLocalApiHttp::tokensEqual_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("equal");
    QTest::newRow("same") << "abc" << "abc" << true;
    QTest::newRow("longer") << "abc" << "abcd" << false;
    // A comparison that stops at a NUL, as C string functions do, would call these two equal.
    QTest::newRow("trailing NUL") << "abc" << QStringLiteral("abc") + QChar(0) << false;
    QTest::newRow("one byte differs") << "abc" << "abd" << false;
    QTest::newRow("empty and empty") << "" << "" << true;
    QTest::newRow("empty and some") << "" << "a" << false;
    QTest::newRow("non-ASCII") << QStringLiteral("t\u00e9") << QStringLiteral("t\u00e9") << true;
}

void TestLocalApiHttp::tokensEqual()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, equal);
    QCOMPARE(HostAuth::tokensEqual(a, b), equal);
    // Asked in both orders, so that a length check which looks at one side only would show up in
    // the "longer" and "empty and some" rows.
    QCOMPARE(HostAuth::tokensEqual(b, a), equal);
}

// The rows fix which source decides when several are present: a Bearer value first, then the
// x-vorlex-token header, then the query. The first one found settles it, so a wrong one is not
// rescued by a right one further down. "Basic ..." and a bare "Bearer" do not count as a Bearer
// value, and the header decides.
void TestLocalApiHttp::tokenSources_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("allowed");
    const QByteArray t = kToken.toUtf8();
    QTest::newRow("none") << QByteArray() << QByteArray() << QString() << false;
    QTest::newRow("bearer") << "Bearer " + t << QByteArray() << QString() << true;
    QTest::newRow("lower-case scheme, spaces") << "bearer    " + t + "  " << QByteArray() << QString() << true;
    QTest::newRow("basic plus header") << QByteArray("Basic Zm9vOmJhcg==") << t << QString() << true;
    QTest::newRow("wrong bearer, right header") << QByteArray("Bearer nope") << t << QString() << false;
    QTest::newRow("scheme word only") << QByteArray("Bearer") << t << QString() << true;
    QTest::newRow("query") << QByteArray() << QByteArray() << kToken << true;
    QTest::newRow("header with trailing space") << QByteArray() << t + " " << QString() << true;
    QTest::newRow("token plus more") << QByteArray() << t + "x" << QString() << false;
    QTest::newRow("prefix of token") << QByteArray() << t.left(4) << QString() << false;
    QTest::newRow("wrong header, right query") << QByteArray() << QByteArray("bad") << kToken << false;
}

void TestLocalApiHttp::tokenSources()
{
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, header);
    QFETCH(QString, query);
    QFETCH(bool, allowed);
    LocalHttpHeaders headers;
    // The direct call gets trimmed values, because no parser runs in front of it. The raw request
    // further down sends the same values with their spaces, so trimming by the server is covered
    // there.
    if (!authorization.isEmpty())
        headers.insert(QStringLiteral("authorization"), authorization.trimmed());
    if (!header.isEmpty())
        headers.insert(QStringLiteral("x-vorlex-token"), header.trimmed());
    LocalHttpQuery q;
    if (!query.isEmpty())
        q.insert(QStringLiteral("token"), query);
    QCOMPARE(HostAuth::isAuthorized(kToken, headers, q), allowed);
    // An empty expected token must let nobody in. tokensEqual() calls two empty strings equal, so
    // the "none" row would pass here if isAuthorized() relied on that comparison alone.
    QVERIFY(!HostAuth::isAuthorized(QString(), headers, q));

    // The same over the wire, as a raw request.
    ApiFixture f;
    QVERIFY(f.listening);
    RawClient client(f.port());
    QVERIFY(client.waitConnected());
    // The query row sends its token in the URL and no token header, so the URL is the sole source
    // there.
    QByteArray raw = "GET /v1/status" + (query.isEmpty() ? QByteArray() : "?token=" + query.toUtf8())
        + " HTTP/1.1\r\n";
    if (!authorization.isEmpty())
        raw += "Authorization: " + authorization + "\r\n";
    if (!header.isEmpty())
        raw += "X-Vorlex-Token: " + header + "\r\n";
    client.send(raw + "\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(client.received).size(), 1, 10000);
    const HttpAnswer answer = parseAnswers(client.received).first();
    QCOMPARE(answer.status, allowed ? 200 : 401);
    if (!allowed) {
        QCOMPARE(errorCode(answer), QStringLiteral("token_required"));
        QCOMPARE(errorMessage(answer), QStringLiteral("Host connection token is required."));
        // A connection that never showed the token gets one refusal and is closed.
        QCOMPARE(answer.header("Connection"), QByteArray("close"));
        // The header only announces the close; this waits for the socket to really end.
        QTRY_VERIFY_WITH_TIMEOUT(client.closed(), 10000);
    } else {
        QCOMPARE(answer.header("Connection"), QByteArray("keep-alive"));
        QVERIFY(!client.closed());
    }
}

void TestLocalApiHttp::parseQueryCases()
{
    // Fixes the rules of the parser: the last of two equal names wins, a name without "=" is
    // present with an empty value, and a plus stays a plus instead of becoming a space. Names and
    // values are decoded after the split, or "k%3D=v%26w" would be cut at the decoded "=" and "&"
    // and not give "k=" with "v&w".
    const LocalHttpQuery q = LocalApiServer::parseQuery(
        QUrl::fromEncoded("/x?a=1&a=2&flag&q=a+b&s=a%20b&p=50%25&k%3D=v%26w", QUrl::TolerantMode).query());
    QCOMPARE(q.value("a"), QStringLiteral("2"));
    QVERIFY(q.contains("flag"));
    QCOMPARE(q.value("flag"), QString());
    QCOMPARE(q.value("q"), QStringLiteral("a+b"));
    QCOMPARE(q.value("s"), QStringLiteral("a b"));
    QCOMPARE(q.value("p"), QStringLiteral("50%"));
    QCOMPARE(q.value("k="), QStringLiteral("v&w"));
    // No query at all gives an empty result, not one entry with an empty name.
    QVERIFY(LocalApiServer::parseQuery(QString()).isEmpty());
}

void TestLocalApiHttp::framingCases_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("closes");
    const QByteArray auth = "x-vorlex-token: " + kToken.toUtf8() + "\r\n";
    QTest::newRow("kept open without Connection") << "GET /v1/status HTTP/1.1\r\n" + auth + "\r\n" << 200 << "" << false;
    QTest::newRow("Connection: close") << "GET /v1/status HTTP/1.1\r\n" + auth + "Connection: close\r\n\r\n" << 200
                                       << "" << true;
    // Connection holds a list of options, compared without regard to case. As soon as one of them
    // is close, the connection ends, even with Keep-Alive beside it.
    QTest::newRow("Keep-Alive, Close") << "GET /v1/status HTTP/1.1\r\n" + auth + "Connection: Keep-Alive, Close\r\n\r\n"
                                       << 200 << "" << true;
    QTest::newRow("lower-case get") << "get /v1/status HTTP/1.1\r\n" + auth + "\r\n" << 200 << "" << false;
    QTest::newRow("HTTP/1.0 closes without Connection") << "GET /v1/status HTTP/1.0\r\n" + auth + "\r\n" << 200
                                                        << "" << true;
    // HTTP/1.0 ends the connection by default, and an option that has nothing to do with keeping
    // it open does not change that.
    QTest::newRow("HTTP/1.0 with another Connection option") << "GET /v1/status HTTP/1.0\r\n" + auth
            + "Connection: TE\r\n\r\n" << 200 << "" << true;
    // The request line is split at single spaces, so the second space leaves an empty path. That
    // is an unknown path and no framing error, hence 404 on a connection that stays open.
    QTest::newRow("two spaces: empty path") << "GET  /v1/status HTTP/1.1\r\n" + auth + "\r\n" << 404 << "not_found"
                                            << false;
    // The decoded NUL stays part of the path. If the path were cut there, it would read /v1/status
    // and be answered with 200.
    QTest::newRow("NUL in path") << "GET /v1/status%00 HTTP/1.1\r\n" + auth + "\r\n" << 404 << "not_found" << false;
    // "50%" is followed by no hex digits. It must not spoil the token parameter after it, and the
    // encoded space behind the token must not make the token wrong.
    QTest::newRow("stray percent beside a query token") << "GET /v1/status?p=50%&token=" + kToken.toUtf8()
            + "%20 HTTP/1.1\r\n\r\n" << 200 << "" << false;
    QTest::newRow("header names in any case") << "GET /v1/status HTTP/1.1\r\nX-VORLEX-TOKEN: " + kToken.toUtf8()
                                                     + "\r\n\r\n"
                                              << 200 << "" << false;
}

void TestLocalApiHttp::framingCases()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(bool, closes);
    ApiFixture f;
    RawClient client(f.port());
    QVERIFY(client.waitConnected());
    client.send(raw);
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(client.received).size(), 1, 10000);
    const HttpAnswer answer = parseAnswers(client.received).first();
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.header("Content-Type"), QByteArray("application/json"));
    if (!code.isEmpty())
        QCOMPARE(errorCode(answer), code);
    QCOMPARE(answer.header("Connection"), closes ? QByteArray("close") : QByteArray("keep-alive"));
    // The Connection header and what the socket does have to agree, so both are checked against
    // the same column.
    if (closes)
        QTRY_VERIFY(client.closed());
    else
        QVERIFY(!client.closed());
}

void TestLocalApiHttp::pipelinedAndSplitRequests()
{
    ApiFixture f;
    RawClient client(f.port());
    QVERIFY(client.waitConnected());
    // Both requests go out in one write, and the server may get no further read signal for the
    // second. It has to go on with what is left in its buffer once the first is answered.
    client.send(getRequest("/v1/tasks", "x-request-id: one\r\n") + getRequest("/v1/nope", "x-request-id: two\r\n"));
    QTRY_COMPARE(parseAnswers(client.received).size(), 2);
    QList<HttpAnswer> answers = parseAnswers(client.received);
    QCOMPARE(answers.at(0).header("X-Request-Id"), QByteArray("one"));
    QCOMPARE(answers.at(0).status, 200);
    QCOMPARE(answers.at(1).header("X-Request-Id"), QByteArray("two"));
    QCOMPARE(answers.at(1).status, 404);

    // A body cut in the middle is answered once the rest arrives.
    client.received.clear();
    const QByteArray body = R"({"type":"echo","input":{"message":"hi"}})";
    const QByteArray head = "POST /v1/tasks HTTP/1.1\r\nx-vorlex-token: " + kToken.toUtf8()
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    client.send(head + body.left(10));
    // Long enough for the server to read the first part. Ten bytes are fewer than Content-Length
    // announced, so nothing may be answered yet.
    QTest::qWait(50);
    QCOMPARE(client.received, QByteArray());
    client.send(body.mid(10));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(client.received).size(), 1, 10000);
    QCOMPARE(parseAnswers(client.received).first().status, 201);

    // Without Content-Length a body is read as the next request.
    client.received.clear();
    client.send("POST /v1/tasks HTTP/1.1\r\nx-vorlex-token: " + kToken.toUtf8() + "\r\n\r\nhello\r\n\r\n");
    QTRY_COMPARE(parseAnswers(client.received).size(), 2);
    answers = parseAnswers(client.received);
    // The first request ends at its blank line, so its body is empty and fails as JSON. "hello" is
    // then taken for a request line; it is none, and after such a framing error the connection
    // ends, since the start of the next request can no longer be told.
    QCOMPARE(errorCode(answers.at(0)), QStringLiteral("invalid_json"));
    QCOMPARE(answers.at(1).status, 400);
    QCOMPARE(errorCode(answers.at(1)), QStringLiteral("bad_request"));
    QTRY_VERIFY(client.closed());
}

// A client that asks and never reads holds at most the bound of unsent
// answers; reading them all later still gets every answer, in order.
void TestLocalApiHttp::unreadAnswersStayBounded()
{
    ApiFixture f;
    // Large answers: a page of events with a kilobyte each.
    for (int i = 0; i < 60; ++i)
        f.bus.publish(QStringLiteral("test.event"), QString(), QJsonObject{{"pad", QString(1024, QLatin1Char('x'))}});
    // Each answer carries 60 events of over 1024 bytes, so 600 answers come to more than 36 MB.
    // That is meant to be far beyond what the socket buffers of both sides take in.
    const int count = 600;
    QByteArray requests;
    for (int i = 0; i < count; ++i)
        requests += getRequest("/v1/events?after=0&limit=60", "x-request-id: r" + QByteArray::number(i) + "\r\n");

    qint64 peak = 0;
    QTimer sampler;
    // An interval of 0 fires on each turn of the event loop, so the backlog is sampled between the
    // server's own steps and not at some fixed rate that could miss the peak.
    sampler.setInterval(0);
    QObject::connect(&sampler, &QTimer::timeout, &sampler, [&] { peak = qMax(peak, unsentOnServer(f.server)); });
    sampler.start();

    QTcpSocket client;
    // With a buffer of one byte Qt stops taking data off the socket. The kernel's buffers then
    // fill up, and the server's answers start to pile up on its side.
    client.setReadBufferSize(1);
    client.connectToHost(QStringLiteral("127.0.0.1"), f.port());
    QVERIFY(client.waitForConnected(10000));
    client.write(requests);
    // The server stops reading once its unsent answers pass the bound.
    QTRY_VERIFY_WITH_TIMEOUT(unsentOnServer(f.server) > LocalApiServer::kMaxUnsentBytes, 20000);

    QByteArray received;
    QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
    // 0 lifts the limit, so Qt reads from the socket again. The handler is connected before this,
    // so that no arrival goes unnoticed.
    client.setReadBufferSize(0);
    // Takes what was already buffered while the limit held; readyRead is not sent again for bytes
    // that had arrived earlier.
    received += client.readAll();
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(received).size(), count, 30000);
    const QList<HttpAnswer> answers = parseAnswers(received);
    // With r0 first, r599 last and 600 answers counted, the pause in reading neither lost an
    // answer nor doubled one at either end.
    QCOMPARE(answers.first().header("X-Request-Id"), QByteArray("r0"));
    QCOMPARE(answers.last().header("X-Request-Id"), "r" + QByteArray::number(count - 1));
    QCOMPARE(answers.last().status, 200);
    // One answer may go past the bound, not more.
    QVERIFY2(peak <= LocalApiServer::kMaxUnsentBytes + answers.first().body.size() + 1024,
             qPrintable(QString::number(peak)));
}

// Without the token a flood of requests gets one refusal, then the end of
// the connection: no answer per request.
void TestLocalApiHttp::refusedConnectionGetsOneAnswer()
{
    ApiFixture f;
    QByteArray flood;
    // 18 bytes each, 900000 bytes in all, sent without a token. An answer to each would show in
    // the count below.
    for (int i = 0; i < 50000; ++i)
        flood += "GET / HTTP/1.1\r\n\r\n";
    RawClient client(f.port());
    QVERIFY(client.waitConnected());
    client.send(flood);
    QTRY_VERIFY_WITH_TIMEOUT(client.closed(), 10000);
    // Counted only after the connection has closed, so that no second answer can still be on its
    // way.
    const QList<HttpAnswer> answers = parseAnswers(client.received);
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers.first().status, 401);
    QCOMPARE(answers.first().header("Connection"), QByteArray("close"));
}

void TestLocalApiHttp::clientWithTokenServedUnderPressure_data()
{
    // Names the branch the test takes. The strings are compared there, so a new row needs a branch
    // of its own.
    QTest::addColumn<QString>("pressure");
    QTest::newRow("past the connection cap") << "cap";
    QTest::newRow("out of file descriptors") << "descriptors";
    QTest::newRow("idle past the time-out") << "timeout";
}

// Connections that never show the token cannot lock out a client that has
// it: the oldest idle one makes room, and nothing spins meanwhile.
void TestLocalApiHttp::clientWithTokenServedUnderPressure()
{
    QFETCH(QString, pressure);
    ApiFixture f;
    // In the time-out row 300 ms is what drops the idle client. The other rows allow a minute,
    // longer than their waits for the answer and the close last, so an end of the oldest
    // connection there comes from making room.
    f.server.setUnauthenticatedTimeout(pressure == QLatin1String("timeout") ? 300 : 60000);
    // A client that showed the token earlier is never the one dropped.
    RawClient earlier(f.port());
    QVERIFY(earlier.waitConnected());
    earlier.send(getRequest("/v1/status"));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(earlier.received).size(), 1, 10000);

    RawClient oldest(f.port());
    QVERIFY(oldest.waitConnected());
    // Waits until the server has accepted both, so that this client really is older than the idle
    // ones opened next. The 2 stands for it and the client that showed its token.
    QTRY_COMPARE_WITH_TIMEOUT(f.server.connectionCount(), 2, 10000);
    // Keeps the idle clients alive. A RawClient that went out of scope would take its connection
    // along and relieve the pressure.
    std::vector<std::unique_ptr<RawClient>> idle;
    if (pressure == QLatin1String("cap")) {
        // In batches smaller than the listen backlog, accepted as they come.
        while (int(idle.size()) + 2 < LocalApiServer::kMaxConnections) {
            // The 2 are the clients opened above. Were the cap 100, 98 idle ones would be needed,
            // in batches of 32, 32, 32 and 2, so the last batch lands exactly on the cap.
            const int batch = qMin(32, LocalApiServer::kMaxConnections - 2 - int(idle.size()));
            for (int i = 0; i < batch; ++i)
                idle.push_back(std::make_unique<RawClient>(f.port()));
            // The server accepts only while this thread turns its event loop, so the next batch
            // waits until this one has been taken in.
            QTRY_COMPARE_WITH_TIMEOUT(f.server.connectionCount(), int(idle.size()) + 2, 10000);
        }
    }
    // Built in each row and after the clients above, which need descriptors themselves. The rows
    // that do not test the shortage give everything back right away.
    DescriptorsTaken descriptors;
    if (pressure == QLatin1String("descriptors")) {
        QVERIFY(descriptors.limited);
        QVERIFY(descriptors.count() > 0);
        // This one is for the socket of the new client below. The server's side of that connection
        // then finds no number free, and has to close an idle connection to get one.
        descriptors.handBackOne();
    } else {
        descriptors.release();
    }

    // Measured from here, so that opening many connections during the setup does not count.
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    RawClient client(f.port());
    QVERIFY(client.waitConnected());
    client.send(getRequest("/v1/status"));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(client.received).size(), 1, 10000);
    QCOMPARE(parseAnswers(client.received).first().status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(oldest.closed(), 10000);
    const double cpu = cpuSeconds() - cpuBefore;
    descriptors.release();
    // Allows half the wall time plus 0.05 s: a wait of 0.2 s may cost up to 0.15 s of CPU. A
    // server that kept retrying a failed accept without pause would use about as much CPU time as
    // wall time.
    QVERIFY2(cpu < 0.5 * double(wall.elapsed()) / 1000 + 0.05, qPrintable(QString::number(cpu)));
    QVERIFY(f.server.connectionCount() <= LocalApiServer::kMaxConnections);

    // Emptied first, so that a count of 1 means a new answer and not the one from the beginning.
    earlier.received.clear();
    earlier.send(getRequest("/v1/status"));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(earlier.received).size(), 1, 10000);
    QVERIFY(!earlier.closed());
}

void TestLocalApiHttp::oversizedRequestIsRefused()
{
    ApiFixture f;
    const QByteArray auth = "x-vorlex-token: " + kToken.toUtf8() + "\r\n";
    // Exactly at the limit is still read.
    {
        const QByteArray head = "POST /v1/tasks HTTP/1.1\r\n" + auth + "Content-Length: ";
        // The 10 are the six digits of the length and the four bytes of the blank line that still
        // follow the head. Were the limit 65536 and the head 100 bytes, the body would be 65426
        // bytes, and 100 + 6 + 4 + 65426 gives 65536 again.
        const qsizetype rest = LocalApiServer::kMaxRequestBytes - head.size() - 10;
        // Zeros in front keep the number six characters wide. Otherwise the size of the request
        // would depend on how many digits the length has.
        const QByteArray bodyLen = QByteArray::number(rest).rightJustified(6, '0');
        QByteArray raw = head + bodyLen + "\r\n\r\n";
        raw += QByteArray(LocalApiServer::kMaxRequestBytes - raw.size(), ' ');
        QCOMPARE(raw.size(), LocalApiServer::kMaxRequestBytes);
        RawClient client(f.port());
        QVERIFY(client.waitConnected());
        client.send(raw);
        QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(client.received).size(), 1, 10000);
        // A body of spaces is no JSON. This error, and not 413, shows that the request was read to
        // its end.
        QCOMPARE(errorCode(parseAnswers(client.received).first()), QStringLiteral("invalid_json"));
    }
    // An LF-only header block never completes and ends in 413.
    {
        RawClient client(f.port());
        QVERIFY(client.waitConnected());
        // The end of the head is looked for as CR LF CR LF, so this one stays open, and the bytes
        // sent next are counted as more of the same head.
        client.send("GET /v1/status HTTP/1.1\nx-vorlex-token: " + kToken.toUtf8() + "\n\n");
        QTest::qWait(50);
        QCOMPARE(client.received, QByteArray());
        // Together with the lines already sent this passes the limit for certain, by the length of
        // those lines.
        client.send(QByteArray(LocalApiServer::kMaxRequestBytes, 'a'));
        QTRY_VERIFY(client.closed());
        const QList<HttpAnswer> answers = parseAnswers(client.received);
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().status, 413);
        QCOMPARE(errorCode(answers.first()), QStringLiteral("request_too_large"));
        // No head was ever completed, so there is no id to echo and the refusal comes without one.
        QCOMPARE(answers.first().header("X-Request-Id"), QByteArray());
    }
}

// Only a file write that shows the token may announce a body past the small
// limit; the others are refused from the head, before the body is held.
void TestLocalApiHttp::largeBodyLimitByRouteAndToken_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("tooLarge");
    // 1 shifted by 20 is 1048576 bytes.
    const qint64 mib = 1 << 20;
    QTest::newRow("file write of 1 MiB with the token") << QByteArray("/v1/files/write") << true << mib << false;
    // The limit counts head and body together. The 4096 bytes left off make room for the head,
    // which is far shorter than that.
    QTest::newRow("file write at the write limit") << QByteArray("/v1/files/write") << true
                                                   << qint64(LocalApiServer::kMaxFileWriteRequestBytes - 4096) << false;
    // Here the body alone is as long as the limit, so the head in front of it takes the request
    // past it.
    QTest::newRow("file write past the write limit") << QByteArray("/v1/files/write") << true
                                                     << qint64(LocalApiServer::kMaxFileWriteRequestBytes) << true;
    // The answer is 413 and not 401: the announced size is judged while the head is read, before
    // the request gets to the token check of the routes.
    QTest::newRow("file write of 1 MiB without the token") << QByteArray("/v1/files/write") << false << mib << true;
    QTest::newRow("other file route of 1 MiB") << QByteArray("/v1/files/create") << true << mib << true;
    QTest::newRow("task route of 1 MiB") << QByteArray("/v1/tasks") << true << mib << true;
}

void TestLocalApiHttp::largeBodyLimitByRouteAndToken()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, withToken);
    QFETCH(qint64, length);
    QFETCH(bool, tooLarge);
    ApiFixture f;
    const QByteArray auth = withToken ? "x-vorlex-token: " + kToken.toUtf8() + "\r\n" : QByteArray();
    RawClient client(f.port());
    QVERIFY(client.waitConnected());
    // Only the head goes out. In the rows that are too large no body byte is ever sent, so the
    // refusal cannot depend on one.
    client.send("POST " + path + " HTTP/1.1\r\n" + auth + "Content-Length: " + QByteArray::number(length)
                + "\r\n\r\n");
    if (tooLarge) {
        // Refused on the head alone.
        QTRY_VERIFY_WITH_TIMEOUT(client.closed(), 10000);
        const QList<HttpAnswer> answers = parseAnswers(client.received);
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().status, 413);
        QCOMPARE(errorCode(answers.first()), QStringLiteral("request_too_large"));
        return;
    }
    // The body is awaited, then read as a whole request (not valid JSON).
    const QByteArray chunk(1 << 20, ' ');
    // Sent in pieces of 1 MiB, the last one cut to what is left. A piece too many would be read as
    // the start of another request on the same connection.
    for (qint64 sent = 0; sent < length; sent += chunk.size())
        client.send(chunk.left(qsizetype(qMin<qint64>(chunk.size(), length - sent))));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(client.received).size(), 1, 60000);
    QCOMPARE(errorCode(parseAnswers(client.received).first()), QStringLiteral("invalid_json"));
    QVERIFY(!client.closed());
}

// The time allowed to show the token ends with the head that shows it, not
// with the whole request: a body slower than that time is still served.
void TestLocalApiHttp::slowBodyWithTheTokenIsServed()
{
    ApiFixture f;
    // Short, so that the test can outlast it, yet long enough for the head to arrive and show its
    // token in time.
    f.server.setUnauthenticatedTimeout(2000);
    RawClient slow(f.port());
    QVERIFY(slow.waitConnected());
    const QByteArray body(64, ' ');
    // Sends the head with the token and 8 of the 64 body bytes, so the request stays unfinished
    // while the time runs out.
    slow.send("POST /v1/files/write HTTP/1.1\r\nx-vorlex-token: " + kToken.toUtf8()
              + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body.left(8));
    // Opened after it, a connection that never shows the token is dropped
    // once the time allowed has passed for both.
    RawClient idle(f.port());
    QVERIFY(idle.waitConnected());
    QTRY_VERIFY_WITH_TIMEOUT(idle.closed(), 20000);
    QVERIFY(!slow.closed());
    // The other 56 bytes complete the request. The spaces are no JSON, and that error proves the
    // body was still read after the wait.
    slow.send(body.mid(8));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(slow.received).size(), 1, 20000);
    QCOMPARE(errorCode(parseAnswers(slow.received).first()), QStringLiteral("invalid_json"));
    QVERIFY(!slow.closed());
}

void TestLocalApiHttp::bodyDrippingPastTheDeadline_data()
{
    QTest::addColumn<bool>("withToken");
    QTest::newRow("with the token: answered after 12 s") << true;
    QTest::newRow("without the token: cut at the deadline") << false;
}

// At the real deadline: a body that keeps coming, a byte a second, for
// longer than the time allowed to show the token.
void TestLocalApiHttp::bodyDrippingPastTheDeadline()
{
    QFETCH(bool, withToken);
    ApiFixture f;
    constexpr int kSeconds = 12;
    // The test means something only if the body takes longer than the deadline. Should the
    // constant be raised past 12 seconds, this stops the build instead of letting the test pass
    // without checking anything.
    static_assert(kSeconds * 1000 > LocalApiServer::kUnauthenticatedTimeoutMs);
    RawClient client(f.port());
    QVERIFY(client.waitConnected());
    const QByteArray auth = withToken ? "x-vorlex-token: " + kToken.toUtf8() + "\r\n" : QByteArray();
    client.send("POST /v1/tasks HTTP/1.1\r\n" + auth + "Content-Length: " + QByteArray::number(kSeconds)
                + "\r\n\r\n");
    QElapsedTimer elapsed;
    elapsed.start();
    int sent = 0;
    QTimer drip;
    drip.setInterval(1000);
    QObject::connect(&drip, &QTimer::timeout, &drip, [&] {
        // One byte a second, up to the announced 12, so the twelfth falls about 12 seconds after
        // the head. Sending ends early once the server has closed.
        if (sent < kSeconds && !client.closed()) {
            client.send(" ");
            ++sent;
        }
    });
    drip.start();
    if (withToken) {
        QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(client.received).size(), 1, kSeconds * 1000 + 20000);
        QCOMPARE(sent, kSeconds);
        // Shows that the answer really came after the deadline and not from a body that was read
        // too soon.
        QVERIFY(elapsed.elapsed() >= LocalApiServer::kUnauthenticatedTimeoutMs);
        QCOMPARE(errorCode(parseAnswers(client.received).first()), QStringLiteral("invalid_json"));
        QVERIFY(!client.closed());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(client.closed(), kSeconds * 1000 + 20000);
        // The connection was cut while the body was still coming, not after its last byte.
        QVERIFY(sent < kSeconds);
        // The cut comes without any answer. That differs from a complete request without the
        // token, which gets its 401 first.
        QCOMPARE(client.received, QByteArray());
    }
}

void TestLocalApiHttp::requestIdEchoed()
{
    ApiFixture f;
    RawClient refused(f.port());
    QVERIFY(refused.waitConnected());
    // The same header twice, in different case, with spaces around the second value. The later one
    // is taken and trimmed, and even a refusal for the missing token carries it.
    refused.send("GET /v1/nope HTTP/1.1\r\nx-request-id: first\r\nX-Request-Id:  abc \r\n\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(refused.received).size(), 1, 10000);
    const HttpAnswer refusal = parseAnswers(refused.received).first();
    QCOMPARE(refusal.status, 401);
    QCOMPARE(refusal.header("X-Request-Id"), QByteArray("abc"));
    QCOMPARE(json(refusal).value("error").toObject().value("request_id").toString(), QStringLiteral("abc"));

    RawClient client(f.port());
    QVERIFY(client.waitConnected());
    client.send(getRequest("/v1/nope"));
    // The literal is split because "\x01c" would be read as one longer hex escape. The bare CR and
    // the control character have to be dropped, so "abc" comes back; echoed as they are, they
    // would put a line break into the head of the answer.
    client.send(getRequest("/v1/nope", "x-request-id: a\rb\x01" "c\r\n"));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(client.received).size(), 2, 10000);
    QList<HttpAnswer> answers = parseAnswers(client.received);
    // Puts the refusal in front, so that the indexes below read 0 for the refusal, 1 for the
    // request without an id and 2 for the one with control characters.
    answers.prepend(refusal);
    const QString fresh = QString::fromLatin1(answers.at(1).header("X-Request-Id"));
    // Without an id in the request the server makes one up, in the form of a UUID without braces.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                .match(fresh)
                .hasMatch());
    QCOMPARE(json(answers.at(1)).value("error").toObject().value("request_id").toString(), fresh);
    QCOMPARE(answers.at(2).header("X-Request-Id"), QByteArray("abc"));
    QVERIFY(!answers.at(2).head.contains("a\rb"));
}

// Rows with two faults at once show which check comes first. The token goes before the path (401
// for an unknown path), the path before the method, and the method before the body (405 for a GET
// whose body is no JSON). A change of that order changes what a client without the token can learn
// from the answers.
void TestLocalApiHttp::dispatcherOrder_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("token");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("no token, unknown path") << "GET" << "/v1/nope" << QByteArray() << false << 401
                                            << "Host connection token is required.";
    QTest::newRow("no token, wrong method") << "DELETE" << "/v1/status" << QByteArray() << false << 401
                                            << "Host connection token is required.";
    QTest::newRow("trailing slash") << "GET" << "/v1/status/" << QByteArray() << true << 404 << "Unknown path";
    QTest::newRow("upper case") << "GET" << "/V1/status" << QByteArray() << true << 404 << "Unknown path";
    QTest::newRow("status wrong method") << "POST" << "/v1/status" << QByteArray() << true << 405 << "Use GET";
    QTest::newRow("events wrong method") << "POST" << "/v1/events" << QByteArray() << true << 405 << "Use GET";
    QTest::newRow("tasks wrong method") << "PUT" << "/v1/tasks" << QByteArray() << true << 405 << "Use GET or POST";
    QTest::newRow("cancel by GET") << "GET" << "/v1/tasks/abc/cancel" << QByteArray() << true << 405 << "Use POST";
    QTest::newRow("task by POST") << "POST" << "/v1/tasks/abc" << QByteArray() << true << 405 << "Use GET";
    // An empty id is neither the task list nor a lookup of a task without a name; the path counts
    // as unknown.
    QTest::newRow("empty task id") << "GET" << "/v1/tasks/" << QByteArray() << true << 404 << "Unknown path";
    QTest::newRow("two-part task id") << "GET" << "/v1/tasks/a/b" << QByteArray() << true << 404 << "Unknown path";
    // The line feed belongs to the id, which then matches no task. The message tells this apart
    // from an unknown path.
    QTest::newRow("newline after id") << "GET" << "/v1/tasks/abc\n" << QByteArray() << true << 404
                                      << "Task not found";
    QTest::newRow("open by GET, body not JSON") << "GET" << "/v1/projects/open" << QByteArray("{{") << true << 405
                                                << "Use POST";
    QTest::newRow("current by POST") << "POST" << "/v1/projects/current" << QByteArray() << true << 405 << "Use GET";
    QTest::newRow("close by GET") << "GET" << "/v1/projects/close" << QByteArray() << true << 405 << "Use POST";
    QTest::newRow("past the last route") << "GET" << "/v1/ai/configs" << QByteArray() << true << 404 << "Unknown path";
    QTest::newRow("empty body") << "POST" << "/v1/tasks" << QByteArray() << true << 400
                                << "Request body must be a JSON object";
    QTest::newRow("array body") << "POST" << "/v1/tasks" << QByteArray("[]") << true << 400
                                << "Request body must be a JSON object";
    QTest::newRow("string body") << "POST" << "/v1/projects/open" << QByteArray("\"x\"") << true << 400
                                 << "Request body must be a JSON object";
}

void TestLocalApiHttp::dispatcherOrder()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(bool, token);
    QFETCH(int, status);
    QFETCH(QString, message);
    ApiFixture f;
    LocalHttpRequest r = request(method, path, body);
    // Clearing the headers takes the token out and leaves the request id, which is a field of its
    // own, so refusals can be matched too.
    if (!token)
        r.headers.clear();
    const HttpAnswer answer = call(f.server, r);
    QCOMPARE(answer.status, status);
    QCOMPARE(errorMessage(answer), message);
    QCOMPARE(json(answer).value("error").toObject().value("request_id").toString(), QStringLiteral("rid-1"));
    // The status line is what stands before the first CR of the head.
    const QByteArray reason = answer.head.split('\r').first();
    if (status == 405)
        QCOMPARE(reason, QByteArray("HTTP/1.1 405 Method Not Allowed"));
}

void TestLocalApiHttp::noServiceCoreIsNotReady()
{
    // A bare server with a token but no service core attached. Both a known and an unknown path
    // get 503, so this is checked before the routes.
    LocalApiServer server;
    server.setConnectionToken(kToken);
    for (const QString &path : {QStringLiteral("/v1/status"), QStringLiteral("/v1/nope")}) {
        const HttpAnswer answer = call(server, request(QStringLiteral("GET"), path));
        QCOMPARE(answer.status, 503);
        QCOMPARE(errorCode(answer), QStringLiteral("not_ready"));
        QCOMPARE(errorMessage(answer), QStringLiteral("Service core unavailable"));
    }
    // Even then the token comes first: without it the answer is 401, not that the server is
    // unready.
    LocalHttpRequest unauthorised = request(QStringLiteral("GET"), QStringLiteral("/v1/status"));
    unauthorised.headers.clear();
    QCOMPARE(call(server, unauthorised).status, 401);
}

void TestLocalApiHttp::statusRoute()
{
    ApiFixture f;
    const HttpAnswer answer = call(f.server, request(QStringLiteral("GET"), QStringLiteral("/v1/status")));
    QCOMPARE(answer.status, 200);
    const QJsonObject body = json(answer);
    QCOMPARE(body.value("name").toString(), QStringLiteral("Vorlex"));
    const QJsonObject api = body.value("local_api").toObject();
    QCOMPARE(api.value("port").toInt(), int(f.port()));
    QCOMPARE(api.value("listening").toBool(), true);
    QCOMPARE(api.value("token_required").toBool(), true);
    QCOMPARE(api.value("base_url").toString(), QStringLiteral("http://127.0.0.1:%1").arg(f.port()));
    QCOMPARE(body.value("events").toObject().value("websocket_path").toString(), QStringLiteral("/v1/events"));
    // The status is shown to clients and may be logged or stored, so the token itself must not
    // appear in it.
    QVERIFY(!answer.body.contains(kToken.toUtf8()));

    // HEAD is taken on the GET route, and the body is left out. Content-Length is 0 here, not the
    // size a GET would send.
    const HttpAnswer head = call(f.server, request(QStringLiteral("HEAD"), QStringLiteral("/v1/status")));
    QCOMPARE(head.status, 200);
    QCOMPARE(head.header("Content-Length"), QByteArray("0"));
    QCOMPARE(head.header("Content-Type"), QByteArray("application/json"));
    QVERIFY(head.body.isEmpty());
}

void TestLocalApiHttp::statusFollowsWhatItReports_data()
{
    // The same string picks the state before the change, the change itself and the check after it,
    // so a new row has to be handled in each of those places.
    QTest::addColumn<QString>("change");
    QTest::newRow("tool registered") << "register";
    QTest::newRow("tool unregistered") << "unregister";
    QTest::newRow("provider key stored through the settings") << "settings key";
    QTest::newRow("setting changed") << "setting";
    QTest::newRow("secret stored by another process") << "secret stored";
    QTest::newRow("secret removed by another process") << "secret removed";
}

// The status keeps parts of its answer between requests; every answer still
// equals the document built afresh.
void TestLocalApiHttp::statusFollowsWhatItReports()
{
    QFETCH(QString, change);
    ApiFixture f;
    // Goes through the dispatcher like a client's request, so what the server keeps between
    // requests takes part.
    const auto status = [&f] { return json(call(f.server, request(QStringLiteral("GET"), QStringLiteral("/v1/status")))); };
    const auto toolNames = [](const QJsonObject &body) {
        QStringList names;
        for (const QJsonValue &tool : body.value("tools").toArray())
            names.append(tool.toObject().value("name").toString());
        return names;
    };
    const auto ai = [](const QJsonObject &body) { return body.value("ai").toObject(); };
    const auto googleKey = [&ai](const QJsonObject &body) {
        return ai(body).value("byok").toObject().value("google").toObject().value("has_key").toBool();
    };
    // The secret is set up front, as the store outlasts a row: present for "secret removed" and
    // empty for the others. An empty value counts as no key.
    const QString entry = QStringLiteral("byokGoogleKey");
    (void)SecureStore::write(entry, change == QLatin1String("secret removed") ? "k" : "");
    // There has to be something to unregister, and it must be there before the first status is
    // taken.
    if (change == QLatin1String("unregister"))
        QVERIFY(f.tools.registerTool(std::make_unique<ExtraTool>()));
    if (change.startsWith(QLatin1String("secret"))) {
        // Past the time in which a later change could share the folder's time stamps.
        QFileInfo folder(SecureStore::folder());
        // QFileInfo caches what it read, so the comma expression refreshes it on each try. The
        // wait ends when the newer of the two stamps is more than 1500 ms old; a write after that
        // gives the folder a visibly different stamp.
        QTRY_VERIFY_WITH_TIMEOUT((folder.refresh(), QDateTime::currentMSecsSinceEpoch()
                                      - qMax(folder.lastModified(), folder.metadataChangeTime()).toMSecsSinceEpoch()
                                  > 1500),
                                 10000);
    }
    // The keys' presence is read off the thread that serves the status.
    QTRY_VERIFY_WITH_TIMEOUT(f.core.providerKeysLoaded(), 10000);
    // Repeats until the status shows the starting state. Without it, the key turning up late could
    // be taken for the change under test.
    QTRY_COMPARE_WITH_TIMEOUT(googleKey(status()), change == QLatin1String("secret removed"), 10000);
    const QJsonObject before = status();
    // Two answers in a row without a change in between have to be the same, whether built or taken
    // from what was kept.
    QCOMPARE(status(), before);

    // Each branch touches one source of the status: the tool registry, the settings, or the secret
    // store behind the settings' back. The last one sends no signal from the settings, so the
    // server has to notice it by itself.
    if (change == QLatin1String("register"))
        QVERIFY(f.tools.registerTool(std::make_unique<ExtraTool>()));
    else if (change == QLatin1String("unregister"))
        QVERIFY(f.tools.unregisterTool(QStringLiteral("extra.tool")));
    else if (change == QLatin1String("settings key"))
        QVERIFY(f.settings.setByokGoogleApiKey(QStringLiteral("key")));
    else if (change == QLatin1String("setting"))
        f.settings.setAiTimeoutMs(4242);
    else
        QVERIFY(SecureStore::write(entry, change == QLatin1String("secret stored") ? "k" : ""));

    // A secret changed by another process is read again off this thread.
    if (change.startsWith(QLatin1String("secret")))
        QTRY_COMPARE_WITH_TIMEOUT(googleKey(status()), change == QLatin1String("secret stored"), 10000);
    const QJsonObject after = status();
    // Compares the served answer with the document asked of the core directly, so a kept part that
    // went stale shows up wherever it is.
    QCOMPARE(after, f.core.status().toJson());
    // Equality alone would also hold if both documents had missed the change, so each branch looks
    // for the change itself.
    if (change == QLatin1String("register"))
        QCOMPARE(toolNames(after), toolNames(before) << QStringLiteral("extra.tool"));
    else if (change == QLatin1String("unregister"))
        QVERIFY(!toolNames(after).contains(QStringLiteral("extra.tool")));
    else if (change == QLatin1String("settings key"))
        QVERIFY(googleKey(after));
    else if (change == QLatin1String("setting"))
        QCOMPARE(ai(after).value("timeout_ms").toInt(), 4242);
    (void)SecureStore::write(entry, {});
}

void TestLocalApiHttp::eventsPage_data()
{
    QTest::addColumn<LocalHttpQuery>("query");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("after");
    // Rows are matched against 150 published events. Without a limit a page holds 100.
    QTest::newRow("no query") << LocalHttpQuery{} << 100 << 0;
    QTest::newRow("limit=0") << LocalHttpQuery{{"limit", "0"}} << 1 << 0;
    QTest::newRow("limit=-5") << LocalHttpQuery{{"limit", "-5"}} << 1 << 0;
    // A limit that is no number, or too large for an int, ends up as 1 like those below 1. It does
    // not fall back to the default of 100.
    QTest::newRow("limit=abc") << LocalHttpQuery{{"limit", "abc"}} << 1 << 0;
    QTest::newRow("limit too large for int") << LocalHttpQuery{{"limit", "99999999999"}} << 1 << 0;
    QTest::newRow("after=abc") << LocalHttpQuery{{"after", "abc"}} << 100 << 0;
    // The events after 140 are 141 to 150, so the page holds 10, however large the limit.
    QTest::newRow("after=140, limit=1000") << LocalHttpQuery{{"after", "140"}, {"limit", "1000"}} << 10 << 140;
    // A position past the newest event gives an empty page and is echoed as it was asked for, not
    // pulled back to 150.
    QTest::newRow("after past the end") << LocalHttpQuery{{"after", "900"}} << 0 << 900;
}

void TestLocalApiHttp::eventsPage()
{
    QFETCH(LocalHttpQuery, query);
    QFETCH(int, count);
    QFETCH(int, after);
    ApiFixture f;
    // Asked once before anything is published: an empty bus has a latest_seq of 0 and gives an
    // empty list for each of these queries.
    HttpAnswer empty = call(f.server, request(QStringLiteral("GET"), QStringLiteral("/v1/events"), {}, query));
    QCOMPARE(json(empty).value("latest_seq").toInt(), 0);
    QCOMPARE(json(empty).value("events").toArray().size(), 0);
    // Numbers start at 1, so these events get 1 to 150. An after of 0 therefore means from the
    // beginning.
    for (int i = 0; i < 150; ++i)
        f.bus.publish(QStringLiteral("test.event"), QString(), QJsonObject{{"i", i}});
    const QJsonObject body =
        json(call(f.server, request(QStringLiteral("GET"), QStringLiteral("/v1/events"), {}, query)));
    QCOMPARE(body.value("after").toInt(), after);
    QCOMPARE(body.value("latest_seq").toInt(), 150);
    const QJsonArray events = body.value("events").toArray();
    QCOMPARE(events.size(), count);
    if (count > 0)
        QCOMPARE(events.first().toObject().value("seq").toInt(), after + 1);
}

void TestLocalApiHttp::taskRoutes()
{
    ApiFixture f;
    const QByteArray body = R"({"type":"echo","input":{"message":"hi"},"idempotency_key":"body-key"})";
    // The body holds a key of its own. The answer below names this one, so the header wins over
    // the body.
    const LocalHttpHeaders header{{QStringLiteral("idempotency-key"), "header-key"}};
    const HttpAnswer first = call(f.server, request(QStringLiteral("POST"), QStringLiteral("/v1/tasks"), body, {}, header));
    QCOMPARE(first.status, 201);
    QCOMPARE(json(first).value("replayed").toBool(), false);
    QCOMPARE(json(first).value("idempotency_key").toString(), QStringLiteral("header-key"));
    QCOMPARE(json(first).value("request_id").toString(), QStringLiteral("rid-1"));
    const QString id = json(first).value("id").toString();
    const HttpAnswer again = call(f.server, request(QStringLiteral("POST"), QStringLiteral("/v1/tasks"), body, {}, header));
    // The repeated request starts no second task: it is 200 instead of 201, marked as replayed,
    // and carries the id of the first.
    QCOMPARE(again.status, 200);
    QCOMPARE(json(again).value("replayed").toBool(), true);
    QCOMPARE(json(again).value("id").toString(), id);
    // The body's key alone.
    const HttpAnswer byBody = call(f.server, request(QStringLiteral("POST"), QStringLiteral("/v1/tasks"), body));
    // 201 shows that "body-key" was still unused. The first request, where the header won, did not
    // record it as well.
    QCOMPARE(byBody.status, 201);
    const HttpAnswer byBodyAgain = call(f.server, request(QStringLiteral("POST"), QStringLiteral("/v1/tasks"), body));
    QCOMPARE(json(byBodyAgain).value("id").toString(), json(byBody).value("id").toString());

    const HttpAnswer bad =
        call(f.server, request(QStringLiteral("POST"), QStringLiteral("/v1/tasks"), R"({"type":"nope"})"));
    QCOMPARE(bad.status, 400);
    QCOMPARE(errorCode(bad), QStringLiteral("unsupported_task_type"));

    // Two tasks exist by now, so a single entry shows that the limit is applied.
    const HttpAnswer list = call(f.server, request(QStringLiteral("GET"), QStringLiteral("/v1/tasks"), {},
                                                   LocalHttpQuery{{"limit", "1"}}));
    QCOMPARE(json(list).value("tasks").toArray().size(), 1);

    // call() returns without turning the event loop, so the task gets its chance to finish in this
    // wait. The checks below rely on it being done.
    QTRY_COMPARE(f.tasks.getTask(id).task.status, TaskStatus::Completed);
    const HttpAnswer one = call(f.server, request(QStringLiteral("GET"), QStringLiteral("/v1/tasks/") + id));
    QCOMPARE(one.status, 200);
    QCOMPARE(json(one).value("status").toString(), QStringLiteral("completed"));
    const HttpAnswer cancel =
        call(f.server, request(QStringLiteral("POST"), QStringLiteral("/v1/tasks/%1/cancel").arg(id)));
    // Cancelling a finished task is no error. Its status stays completed, and no cancel request is
    // noted.
    QCOMPARE(cancel.status, 200);
    QCOMPARE(json(cancel).value("status").toString(), QStringLiteral("completed"));
    QCOMPARE(json(cancel).value("cancel_requested").toBool(), false);
    const HttpAnswer missing = call(f.server, request(QStringLiteral("GET"), QStringLiteral("/v1/tasks/X")));
    QCOMPARE(missing.status, 404);
    QCOMPARE(errorCode(missing), QStringLiteral("task_not_found"));
}

void TestLocalApiHttp::projectRoutes()
{
    ApiFixture f;
    QTemporaryDir a;
    QTemporaryDir b;
    // An object with neither path nor uri is well-formed JSON, so it gets past the body check and
    // fails on the missing folder.
    HttpAnswer answer = call(f.server, request(QStringLiteral("POST"), QStringLiteral("/v1/projects/open"), "{}"));
    QCOMPARE(answer.status, 400);
    QCOMPARE(errorCode(answer), QStringLiteral("invalid_path"));
    // The uri names one folder and the path another. The server refuses instead of picking one, so
    // the client cannot end up in a folder it did not mean.
    const QByteArray conflicting = QJsonDocument(QJsonObject{{"uri", QStringLiteral("local://") + a.path()},
                                                             {"path", b.path()}})
                                       .toJson(QJsonDocument::Compact);
    answer = call(f.server, request(QStringLiteral("POST"), QStringLiteral("/v1/projects/open"), conflicting));
    QCOMPARE(answer.status, 400);
    QCOMPARE(errorCode(answer), QStringLiteral("conflicting_workspace_identity"));

    const QByteArray open = QJsonDocument(QJsonObject{{"path", a.path()}}).toJson(QJsonDocument::Compact);
    answer = call(f.server, request(QStringLiteral("POST"), QStringLiteral("/v1/projects/open"), open));
    QCOMPARE(answer.status, 200);
    QCOMPARE(json(answer).value("open").toBool(), true);
    // Compared in canonical form, because the temporary folder may be reached through a symbolic
    // link and the two spellings could then differ.
    QCOMPARE(QFileInfo(json(answer).value("root").toString()).canonicalFilePath(), QFileInfo(a.path()).canonicalFilePath());
    answer = call(f.server, request(QStringLiteral("GET"), QStringLiteral("/v1/projects/current")));
    QCOMPARE(json(answer).value("open").toBool(), true);
    // The second round closes with nothing open. It has to give the same answer as the first, so a
    // client may repeat the request.
    for (int i = 0; i < 2; ++i) {
        answer = call(f.server, request(QStringLiteral("POST"), QStringLiteral("/v1/projects/close")));
        QCOMPARE(answer.status, 200);
        QCOMPARE(json(answer).value("open").toBool(), false);
        QCOMPARE(json(answer).value("root").toString(), QString());
    }
}

void TestLocalApiHttp::toolResultAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("success 200") << 200 << true << QByteArray("HTTP/1.1 200 OK");
    QTest::newRow("success 202") << 202 << true << QByteArray("HTTP/1.1 202 Accepted");
    QTest::newRow("failure 403") << 403 << false << QByteArray("HTTP/1.1 403 Forbidden");
    QTest::newRow("failure 404") << 404 << false << QByteArray("HTTP/1.1 404 Not Found");
    QTest::newRow("failure 408") << 408 << false << QByteArray("HTTP/1.1 408 Request Timeout");
    // 409 goes out with the phrase of 400, and 503 below with that of 500. The number stays exact,
    // and it is what clients go by.
    QTest::newRow("failure 409") << 409 << false << QByteArray("HTTP/1.1 409 Bad Request");
    QTest::newRow("failure 499") << 499 << false << QByteArray("HTTP/1.1 499 Client Closed Request");
    QTest::newRow("failure 503") << 503 << false << QByteArray("HTTP/1.1 503 Internal Server Error");
}

void TestLocalApiHttp::toolResultAnswers()
{
    QFETCH(int, status);
    QFETCH(bool, ok);
    QFETCH(QByteArray, line);
    // Needs no server: the answer is built from the request and the result alone. The request
    // supplies the id that is echoed.
    const LocalHttpRequest r = request(QStringLiteral("POST"), QStringLiteral("/x"));
    ToolResult result = ok ? ToolResult::success(QJsonObject{{"n", 1}}, status)
                           : ToolResult::fail(status, QStringLiteral("some_code"), QStringLiteral("Some text"));
    // Set by hand, as no tool ran here to be timed; the failure rows look for this 7.
    result.metadata.durationMs = 7;
    const HttpAnswer answer = parseAnswers(LocalApiServer::toolResultResponse(r, result)).first();
    QCOMPARE(answer.head.split('\r').first(), line);
    QCOMPARE(answer.header("X-Request-Id"), QByteArray("rid-1"));
    if (ok) {
        // A success is the tool's output itself, without a wrapper, so the duration and the
        // request id are not in the body.
        QCOMPARE(json(answer), (QJsonObject{{"n", 1}}));
        return;
    }
    const QJsonObject error = json(answer).value("error").toObject();
    QCOMPARE(error.value("code").toString(), QStringLiteral("some_code"));
    QCOMPARE(error.value("request_id").toString(), QStringLiteral("rid-1"));
    QCOMPARE(error.value("duration_ms").toInt(), 7);
    QVERIFY(error.contains("retryable"));
    QVERIFY(error.contains("lifecycle"));
    // The failure was made without details, and the field is then left out, not sent empty.
    QVERIFY(!error.contains("details"));
}

void TestLocalApiHttp::serverStaysOffTheStandardNumbers_data()
{
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stderr closed") << QList<int>{2};
    QTest::newRow("stdout and stderr closed") << QList<int>{1, 2};
    QTest::newRow("all three closed") << QList<int>{0, 1, 2};
}

// A server started in a process lacking some of its standard streams: this
// process's own writes to them (a log line) go nowhere near the server's
// listening socket or its connection-token file, which clients read.
void TestLocalApiHttp::serverStaysOffTheStandardNumbers()
{
    QFETCH(QList<int>, closed);
    // The fixture has started its server already, with the standard streams in place. It is
    // stopped here so that the start under test happens while the numbers are free.
    ApiFixture f;
    QVERIFY(f.listening);
    f.server.stop();
    // Results are kept in these variables and checked after the block. Inside it the standard
    // streams may be missing, and a failed check could not be reported.
    bool started = false;
    QStringList kept;
    QString token;
    {
        ClosedStandardStreams streams(closed);
        started = f.server.start(QStringLiteral("127.0.0.1"), 0);
        // Each of these numbers is looked up by what it points to, and that decides whether a
        // write there would do harm.
        for (const int fd : streams.putBackFree()) {
            const QString link = ClosedStandardStreams::targetOf(fd);
            // /dev/null parked on a number is fine: it is what the stream lacks anyway.
            if (link == QLatin1String("/dev/null"))
                continue;
            // Anything but /dev/null ends up in this list with its number and target, so that the
            // failure text names the culprit.
            kept.append(QStringLiteral("%1 -> %2").arg(fd).arg(link));
            // What this process's own output would do with that number (on
            // the listening socket a plain write would end the test: SIGPIPE).
            if (::send(fd, "log\n", 4, MSG_NOSIGNAL) < 0 && errno == ENOTSOCK)
                [[maybe_unused]] const ssize_t written = ::write(fd, "log\n", 4);
        }
        // Read after the writes above, so a log line that had landed in the token file would show
        // up in the comparison.
        token = LocalApiServer::readTokenFile(f.port());
        f.server.stop();
    }
    QVERIFY(started);
    QCOMPARE(token, kToken);
    QVERIFY2(kept.isEmpty(), qPrintable(kept.join(QLatin1String(", "))));
}

void TestLocalApiHttp::tokenFileIsOwnerOnly()
{
    // Created before the fixture, so that the lines logged during the start are caught, when the
    // token is set and the file written.
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    ApiFixture f;
    const QString path = LocalApiServer::tokenFilePath(f.port());
    QVERIFY(path.startsWith(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)));
    QVERIFY(path.startsWith(TestEnv::root()));
    QCOMPARE(LocalApiServer::readTokenFile(f.port()), kToken);
    // Permission bits as the owning user sees them: owner-only file and folder.
    QCOMPARE(int(QFileInfo(path).permissions() & 0x0FFF), 0x0600);
    // Qt reports the rights for the owner in 0xF000 and for the current user in 0x0F00, and the
    // mask drops the first. 0x0700 is read, write and enter for the user and nothing for group or
    // others; in 0x0600 above the execute bit is missing.
    QCOMPARE(int(QFileInfo(QFileInfo(path).absolutePath()).permissions() & 0x0FFF), 0x0700);
    // A client that read the file gets in.
    QCOMPARE(call(f.server, request(QStringLiteral("GET"), QStringLiteral("/v1/status"))).status, 200);
    // Looks for the token in what was logged while the server started and answered a request.
    for (const QList<QVariant> &line : log)
        QVERIFY(!line.at(1).toString().contains(kToken));
    QVERIFY(!QJsonDocument(f.core.status().toJson()).toJson().contains(kToken.toUtf8()));

    // Changing the token of a running server rewrites the file in place, so a client that reads it
    // later gets the token now in force.
    f.server.setConnectionToken(QStringLiteral("second-token"));
    QCOMPARE(LocalApiServer::readTokenFile(f.port()), QStringLiteral("second-token"));
    // Kept because port() is 0 once the server has stopped, and the name of the file is made from
    // the port.
    const quint16 port = f.port();
    f.server.stop();
    QVERIFY(!QFileInfo::exists(LocalApiServer::tokenFilePath(port)));

    f.server.setTokenFileEnabled(false);
    // With token files turned off the server still starts, but a client can no longer find the
    // token on disk.
    QVERIFY(f.server.start(QStringLiteral("127.0.0.1"), 0));
    QVERIFY(!QFileInfo::exists(LocalApiServer::tokenFilePath(f.port())));
}

void TestLocalApiHttp::tokenFileGoneAfterASignal_data()
{
    QTest::addColumn<bool>("host");
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("serving, SIGTERM") << false << int(SIGTERM);
    QTest::newRow("serving, SIGINT") << false << int(SIGINT);
    QTest::newRow("agent host, SIGTERM") << true << int(SIGTERM);
}

// The real program serving its API: ended by a signal, it leaves the normal
// way and takes its token file with it (the agent host keeps none).
void TestLocalApiHttp::tokenFileGoneAfterASignal()
{
    QFETCH(bool, host);
    QFETCH(int, signalNumber);
    ServedProgram program(host ? ServedProgram::Mode::Host : ServedProgram::Mode::Headless);
    QVERIFY(program.isServing());
    // The program's own data folder, not this test's.
    const QString path = qEnvironmentVariable("XDG_DATA_HOME")
        + QStringLiteral("/Vorlex/Vorlex/local-api/%1.token").arg(program.port());
    // A guard: the program inherits its data folder from this environment, and it must lie below
    // the folder made for the tests.
    QVERIFY(path.startsWith(TestEnv::root()));
    // True for a serving program and false for the agent host. The first value is needed, or the
    // file's absence at the end would prove nothing.
    QCOMPARE(QFileInfo::exists(path), !host);
    QCOMPARE(::kill(pid_t(program.pid()), signalNumber), 0);
    QVERIFY(program.process().waitForFinished(20000));
    // QProcess reports CrashExit for a process killed by a signal. NormalExit with code 0 means
    // the program caught the signal and shut itself down.
    QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process().exitCode(), 0);
    QVERIFY(!QFileInfo::exists(path));
}

// A token file that no living server holds was left by one that died; the
// next server to start removes it, and keeps one a server still holds.
void TestLocalApiHttp::staleTokenFileRemovedAtStart()
{
    // The port number only serves to get a path; what is wanted is the folder all token files
    // share.
    const QString folder = QFileInfo(LocalApiServer::tokenFilePath(1)).absolutePath();
    QVERIFY(QDir().mkpath(folder));
    const QString dead = folder + QStringLiteral("/1.token");
    const QString held = folder + QStringLiteral("/2.token");
    // Both files get the same content, so the lock taken below is all that tells them apart.
    for (const QString &path : {dead, held}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("old-token\n");
    }
    // This descriptor plays the living server. A flock belongs to the open file and ends when it
    // is closed, so it has to stay open across the starts below.
    const int holder = ::open(QFile::encodeName(held).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(holder >= 0);
    // A shared lock is enough to mark the file as held. LOCK_NB makes a conflict fail at once
    // instead of hanging the test.
    QCOMPARE(::flock(holder, LOCK_SH | LOCK_NB), 0);
    {
        ApiFixture f;
        QVERIFY(f.listening);
        QVERIFY(!QFileInfo::exists(dead));
        QVERIFY(QFileInfo::exists(held));
        // Two servers at once keep each other's files.
        ApiFixture other;
        // The second start looks through the folder again while the first server runs, so the
        // first one's file stays only because it is held.
        QVERIFY(other.listening);
        QCOMPARE(LocalApiServer::readTokenFile(f.port()), kToken);
    }
    ::close(holder);
    // Nobody holds it any more, and a later start would treat it as left over; it is removed here
    // so that no other test depends on that.
    QFile::remove(held);
}

void TestLocalApiHttp::tokenFileReplacesAPlantedLink_data()
{
    QTest::addColumn<bool>("dangling");
    QTest::newRow("link to a file outside") << false;
    QTest::newRow("dangling link leading out") << true;
}

void TestLocalApiHttp::tokenFileReplacesAPlantedLink()
{
    QFETCH(bool, dangling);
    quint16 port = 0;
    {
        // The file name holds the port, and the link has to exist before the server starts, so a
        // free port must be known in advance. The probe gives it up at the end of the block for
        // the server to bind.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    const QString path = LocalApiServer::tokenFilePath(port);
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    // One name per row, ending in 0 or 1, so that a file left by one row cannot spoil the other.
    const QString outside = TestEnv::root() + QStringLiteral("/outside-%1.txt").arg(dangling);
    QFile::remove(outside);
    if (!dangling) {
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("untouched\n");
    }
    // QFile::link() does not replace an existing file, so whatever is at the path goes first.
    QFile::remove(path);
    // The link sits where the token file belongs and leads to the outside file.
    QVERIFY(QFile::link(outside, path));

    LocalApiServer server;
    server.setConnectionToken(kToken);
    QVERIFY(server.start(QStringLiteral("127.0.0.1"), port));
    // A write that followed the dangling link would have created its target. In the other row the
    // target exists, so its content is checked instead.
    if (dangling) {
        QVERIFY(!QFileInfo::exists(outside));
    } else {
        QFile file(outside);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("untouched\n"));
    }
    struct stat st {};
    // lstat() describes the entry itself, where stat() would follow a link. Only this tells a real
    // file from a link that was left in place.
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    // 07777 covers the setuid, setgid and sticky bits too, so 0600 means owner read and write and
    // nothing else.
    QCOMPARE(int(st.st_mode & 07777), 0600);
    QCOMPARE(LocalApiServer::readTokenFile(port), kToken);
    server.stop();
    QVERIFY(!QFileInfo::exists(path));
    QFile::remove(outside);
}

void TestLocalApiHttp::stopClosesKeptOpenConnections()
{
    ApiFixture f;
    RawClient client(f.port());
    QVERIFY(client.waitConnected());
    client.send(getRequest("/v1/status"));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(client.received).size(), 1, 10000);
    QVERIFY(!client.closed());
    // A client that keeps its connection open would otherwise go on being served, or wait forever,
    // after the server has stopped listening.
    f.server.stop();
    QTRY_VERIFY(client.closed());

    // A restart ends the connections of the earlier run too.
    QVERIFY(f.server.start(QStringLiteral("127.0.0.1"), 0));
    RawClient second(f.port());
    QVERIFY(second.waitConnected());
    second.send(getRequest("/v1/status"));
    QTRY_COMPARE(parseAnswers(second.received).size(), 1);
    // start() on a running server, without a stop() before it. The port is chosen anew, so
    // f.port() has to be asked again afterwards and the old connection cannot simply go on.
    QVERIFY(f.server.start(QStringLiteral("127.0.0.1"), 0));
    QTRY_VERIFY(second.closed());
}

void TestLocalApiHttp::slowRouteHoldsNoOtherConnection()
{
    ApiFixture f;
    RawClient slow(f.port());
    QVERIFY(slow.waitConnected());
    // The second request could be answered at once, but answers on one connection have to come in
    // the order of the requests, so it waits behind the slow one.
    slow.send(getRequest("/test/slow", "x-request-id: s1\r\n") + getRequest("/v1/status", "x-request-id: s2\r\n"));

    // Other connections are served while the slow answer is pending.
    RawClient other(f.port());
    QVERIFY(other.waitConnected());
    other.send(getRequest("/v1/status"));
    QTRY_COMPARE(parseAnswers(other.received).size(), 1);
    // Nothing at all has been sent here, not even the answer to s2. Sent early, it would be taken
    // for the answer to s1.
    QCOMPARE(slow.received, QByteArray());

    // Lets the held answer go. Until now the slow route was waiting on this gate, away from the
    // thread that serves the connections.
    f.server.gate->release();
    QTRY_COMPARE(parseAnswers(slow.received).size(), 2);
    const QList<HttpAnswer> answers = parseAnswers(slow.received);
    QCOMPARE(answers.at(0).header("X-Request-Id"), QByteArray("s1"));
    QCOMPARE(answers.at(0).body, QByteArray(R"({"slow":true})"));
    QCOMPARE(answers.at(1).header("X-Request-Id"), QByteArray("s2"));

    // A connection closed while its answer is pending drops the answer.
    RawClient gone(f.port());
    QVERIFY(gone.waitConnected());
    gone.send(getRequest("/test/slow"));
    // Gives the server time to read the request and start on the slow answer. Without it the abort
    // could come first, and nothing would be pending.
    QTest::qWait(20);
    // abort() drops the connection at once, so the answer released next has no socket to go to.
    gone.socket.abort();
    f.server.gate->release();
    RawClient after(f.port());
    QVERIFY(after.waitConnected());
    after.send(getRequest("/v1/status"));
    // An answer to a new client shows that the server got over the dropped one and still serves.
    QTRY_COMPARE(parseAnswers(after.received).size(), 1);
}

void TestLocalApiHttp::curlAndNetworkAccessManager()
{
    ApiFixture f;
    QTemporaryDir dir;
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(f.port());
    struct Case {
        QByteArray method;
        QString path;
        QByteArray body;
        int status;
    };
    // The cases run in this order against one server, so a folder is open when the current project
    // is asked for and closed.
    const QList<Case> cases{
        {"GET", "/v1/status", {}, 200},
        {"GET", "/v1/events?after=0&limit=5", {}, 200},
        {"POST", "/v1/tasks", R"({"type":"echo","input":{}})", 201},
        {"GET", "/v1/tasks", {}, 200},
        {"GET", "/v1/tasks/none", {}, 404},
        {"POST", "/v1/tasks/none/cancel", {}, 404},
        {"POST", "/v1/projects/open", QJsonDocument(QJsonObject{{"path", dir.path()}}).toJson(QJsonDocument::Compact), 200},
        {"GET", "/v1/projects/current", {}, 200},
        {"POST", "/v1/projects/close", {}, 200},
    };
    // curl is optional: on a machine without it the cases still run through Qt's client.
    const bool haveCurl = !QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty();
    QNetworkAccessManager manager;
    for (const Case &c : cases) {
        QNetworkRequest req(QUrl(base + c.path));
        // The token goes as a Bearer value here and as x-vorlex-token with curl, so both forms
        // meet a real HTTP client.
        req.setRawHeader("Authorization", "Bearer " + kToken.toUtf8());
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply *reply = manager.sendCustomRequest(req, c.method, c.body);
        // Client and server share this thread, so the wait has to turn the event loop for both.
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), c.status);
        QVERIFY(QJsonDocument::fromJson(reply->readAll()).isObject());
        delete reply;

        if (!haveCurl)
            continue;
        QProcess curl;
        // -o throws the body away and -w prints the status code, so the code is all there is on
        // standard output and can be read as a number.
        QStringList args{QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                         QStringLiteral("%{http_code}"), QStringLiteral("-X"), QString::fromLatin1(c.method),
                         QStringLiteral("-H"), QStringLiteral("x-vorlex-token: ") + kToken};
        if (!c.body.isEmpty())
            args << QStringLiteral("--data-binary") << QString::fromUtf8(c.body);
        curl.start(QStringLiteral("curl"), args << base + c.path);
        // Polls the state while the event loop turns. waitForFinished() would block the thread the
        // server runs on, and curl would wait for an answer that never comes.
        QTRY_COMPARE_WITH_TIMEOUT(curl.state(), QProcess::NotRunning, 20000);
        QCOMPARE(curl.readAllStandardOutput().toInt(), c.status);
    }
}

void TestLocalApiHttp::windowConversationsAreNoClients_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("tool call") << QByteArray("/v1/tools/invoke")
                               << QByteArray(R"({"name":"fs.read","input":{"path":"x"},"conversation_id":"window talk"})");
    QTest::newRow("agent task") << QByteArray("/v1/agent/tasks")
                                << QByteArray(R"({"provider":"scripted","conversation_id":"window talk"})");
    QTest::newRow("terminal task") << QByteArray("/v1/terminal/run")
                                   << QByteArray(R"({"command":"true","conversation_id":"window talk"})");
    // The id has a space in front and sits inside input. It is still recognised, so the id is
    // compared trimmed and is looked for in the task's input as well.
    QTest::newRow("task of type agent")
        << QByteArray("/v1/tasks") << QByteArray(R"({"type":"agent","input":{"conversation_id":" window talk"}})");
    // Naming the conversation as the parent counts the same as naming it directly.
    QTest::newRow("resumed from it")
        << QByteArray("/v1/agent/tasks")
        << QByteArray(R"({"resume_agent_id":"self","parent_conversation_id":"window talk"})");
}

// A conversation of the window is no client's, even one that names it first;
// the window's own user (the connection token) still may.
void TestLocalApiHttp::windowConversationsAreNoClients()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    ApiFixture f;
    // Stands in for the window's list of conversations: this one id is known, and any other would
    // be free to use.
    f.server.setConversationKnown([](const QString &id) { return id == QLatin1String("window talk"); });
    const QString root = QDir(TestEnv::root()).canonicalPath();
    const auto post = [&f, &target, &body](const QString &token) {
        RawClient client(f.port());
        // A failing QVERIFY returns without a value, which does not fit a lambda that returns an
        // answer. The inner lambda takes that return; the outer one goes on, and value(0) below
        // gives a default answer if none arrived.
        [&] { QVERIFY(client.waitConnected()); }();
        client.send("POST " + target + " HTTP/1.1\r\nHost: x\r\nx-vorlex-token: " + token.toUtf8()
                    + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        [&] { QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(client.received).size(), 1, 10000); }();
        return parseAnswers(client.received).value(0);
    };
    // A token made for one client from the connection token, the folder and an id. It gets past
    // the token check, so the refusal is about the conversation.
    const HttpAnswer refused = post(HostAuth::clientToken(kToken, root, QStringLiteral("0a1b")));
    QCOMPARE(refused.status, 404);
    QCOMPARE(errorCode(refused), QStringLiteral("conversation_not_found"));
    const HttpAnswer own = post(kToken);
    // The window's user may still fail for other reasons, such as a tool or provider that is not
    // there, so only this one error is ruled out.
    QVERIFY2(errorCode(own) != QLatin1String("conversation_not_found"), own.body.constData());
}

VORLEX_TEST_MAIN(TestLocalApiHttp)
// 300 status requests one after the other on one kept-alive connection,
// from a blocking client on a thread of its own, for a status of some 15 KB
// (the size the program's own tools make). A head and a body sent as two segments without TCP_NODELAY
// leave the body waiting for the client's delayed acknowledgement of the
// head, 40 ms a request (12 s in all).
void TestLocalApiHttp::keptAliveAnswersWaitForNoAcknowledgement()
{
    ApiFixture f;
    QVERIFY(f.listening);
    // 15 descriptions of 1000 letters are 15000 bytes before names and other fields, which meets
    // the minimum size the client checks for.
    for (int i = 0; i < 15; ++i)
        QVERIFY(f.tools.registerTool(std::make_unique<ExtraTool>(QStringLiteral("extra.tool%1").arg(i), 1000)));
    // Both are written on the client's thread and read on this one, hence atomic.
    std::atomic<int> answered{0};
    std::atomic<bool> done{false};
    // The client uses blocking waits, so it needs a thread apart from the server's, and its socket
    // is created on the thread that uses it. No check macros are used in here: a failure just ends
    // the loop, and the count stays below 300.
    std::thread client([&] {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), f.port());
        if (socket.waitForConnected(10000)) {
            QByteArray buffer;
            for (int i = 0; i < 300; ++i) {
                socket.write(getRequest("/v1/status"));
                // waitForBytesWritten() also returns false when nothing was left to write. It is a
                // failure only if bytes are still waiting.
                if (!socket.waitForBytesWritten(10000) && socket.bytesToWrite() > 0)
                    break;
                // An answer may arrive in several pieces. Reading goes on until one parses whole
                // or a wait runs out.
                while (parseAnswers(buffer).isEmpty() && socket.waitForReadyRead(10000))
                    buffer += socket.readAll();
                const QList<HttpAnswer> answers = parseAnswers(buffer);
                // More than one answer would be as wrong as none, since one request was sent. The
                // size check keeps the test from passing on a small answer that fits into a single
                // segment.
                if (answers.size() != 1 || answers.first().status != 200 || answers.first().body.size() < 15000)
                    break;
                buffer.clear();
                ++answered;
            }
        }
        // Set on each way out of the loop, so the event loop below ends soon after a failure too.
        done = true;
    });
    QElapsedTimer timer;
    timer.start();
    // The server's thread runs its event loop meanwhile, with no sleeps between turns.
    QEventLoop loop;
    QTimer poll;
    // Quits when the client is done, or after 60 seconds so that a stuck client cannot hang the
    // test.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done || timer.hasExpired(60000))
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    // Taken before the join, so that winding up the thread is not counted.
    const qint64 elapsed = timer.elapsed();
    // Blocks as long as the flag is still false. After a quit by the 60-second limit the server is
    // no longer served by an event loop, so the client's own waits run out and it sets the flag.
    done.wait(false);
    // Joined before the checks: a failing one returns from the function, and destroying a thread
    // that is still joinable ends the whole program.
    client.join();
    QCOMPARE(answered.load(), 300);
    // The bound lies below the 12 seconds that 300 delays of 40 ms add up to, and still leaves a
    // slow machine about 33 ms a request.
    QVERIFY2(elapsed < 10000, qPrintable(QStringLiteral("300 answers took %1 ms").arg(elapsed)));
}

#include "tst_localapihttp.moc"
