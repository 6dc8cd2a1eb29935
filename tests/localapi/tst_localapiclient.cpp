/*
 * Runs LocalApiClient against TCP peers living in the same process, and holds JsonText to the
 * results of Qt's own JSON code. Requests mostly go through onRequestThread to one long-lived
 * thread while the main thread keeps its event loop turning, since the peers answer from that loop
 * and a blocked main thread would stall both sides. Well-formed answers come from StubHttpServer,
 * fixed bytes from RawPeer and a throttled reader from SlowReader. Idle sockets outlast a request
 * in a pool kept per thread, so tests count connections at the peer and idle sockets on the
 * requesting thread.
 */
#include "core/localapiclient/jsontext.h"
#include "core/localapiclient/localapiclient.h"
#include "tests/support/closedstandardstreams.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"

#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QPointer>
#include <QElapsedTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>

#include <sys/socket.h>

namespace {

// An upper bound for a slow machine, not a delay: a request that gets its answer returns at once.
constexpr int kWaitMs = 20000;

// Pooled sockets belong to the thread that made them: every request of one
// test runs on this one thread while the main thread serves the peer.
QThreadPool &requestThread()
{
    // Created by the first call and kept until the process ends, so no static destructor has to
    // wait for its thread.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        // A negative expiry keeps the thread alive between requests. With the default one an idle
        // thread ends after a while, and the sockets it had pooled would not be there for the next
        // request.
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

// Runs f on the request thread and returns its result. qWaitFor handles events on the main thread
// meanwhile, which is what lets the peers accept and answer. Since the call does not return before
// f has finished, f may capture the caller's locals by reference. The wait is twice kWaitMs, so a
// request that times out by itself is reported as a normal result first; a real hang ends the
// process, because the running function can't be stopped.
template <typename F>
auto onRequestThread(F f) -> decltype(f())
{
    QFuture<decltype(f())> future = QtConcurrent::run(&requestThread(), f);
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, kWaitMs * 2))
        qFatal("request thread hung");
    return future.result();
}

LocalApiResponse get(quint16 port, const QString &path = QStringLiteral("/v1/status"), int timeoutMs = kWaitMs)
{
    return onRequestThread([=] {
        return LocalApiClient::request(QStringLiteral("127.0.0.1"), port, QStringLiteral("tok"), "GET", path, {},
                                       timeoutMs);
    });
}

LocalApiResponse post(quint16 port, const QString &path, const QJsonObject &body = {}, const QString &token = {})
{
    return onRequestThread([=] {
        return LocalApiClient::request(QStringLiteral("127.0.0.1"), port, token, "POST", path, body, kWaitMs);
    });
}

// The count covers the calling thread's pool alone, so it has to be asked on the thread that made
// the requests; asked from the main thread it would miss their sockets.
int idleSockets(quint16 port)
{
    return onRequestThread([=] { return LocalApiClient::idleSocketCount(QStringLiteral("127.0.0.1"), port); });
}

// A peer that answers each request with fixed bytes, for answers the stand-in
// server never gives (no length, not JSON, broken).
class RawPeer : public QObject {
public:
    RawPeer(const QByteArray &answer, bool closeAfter)
        : m_answer(answer)
        , m_closeAfter(closeAfter)
    {
        // One newConnection signal can stand for several waiting connections, hence the loop until
        // none is left. The socket is the context of the inner connection, so that handler goes
        // away together with it.
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++m_connections;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray bytes = socket->readAll();
                    m_received += bytes;
                    // A header may arrive in several reads, so the bytes are gathered per socket
                    // until the blank line. A request body is not waited for: the answer leaves as
                    // soon as the header ends, which is enough for the GET requests sent to this
                    // peer.
                    m_buffer[socket] += bytes;
                    if (!m_buffer[socket].contains("\r\n\r\n"))
                        return;
                    m_buffer[socket].clear();
                    socket->write(m_answer);
                    // The close takes effect after the pending answer has been written, so the
                    // client still gets all of the fixed bytes before the end of the stream.
                    if (m_closeAfter)
                        socket->disconnectFromHost();
                });
            }
        });
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }
    int connections() const { return m_connections; }
    // Everything that came in over all connections, including bytes that never formed a request.
    // Tests search it for what must not have been sent.
    QByteArray received() const { return m_received; }
    void setAnswer(const QByteArray &answer) { m_answer = answer; }

private:
    QTcpServer m_server;
    QByteArray m_answer;
    bool m_closeAfter;
    QHash<QTcpSocket *, QByteArray> m_buffer;
    int m_connections = 0;
    QByteArray m_received;
};

// A peer on a slow link: it takes in a little of the request at a time and
// answers once the whole body has come.
class SlowReader : public QObject {
public:
    // A timer reads at most chunk bytes every 100 ms, so the link carries about ten chunks a
    // second: 1 MiB a tick is some 10 MiB a second. It runs on the main event loop and stands
    // still if that loop does.
    explicit SlowReader(qint64 chunk)
    {
        // What the peer has not taken in stays in the system's buffers.
        connect(&m_server, &QTcpServer::newConnection, this, [this, chunk] {
            if (QTcpSocket *socket = m_server.nextPendingConnection()) {
                m_socket = socket;
                // Without this bound Qt would read everything on offer into its own buffer, and
                // the sender would see a fast peer however slowly the timer takes the bytes out.
                socket->setReadBufferSize(chunk);
                socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
            }
        });
        m_tick.setInterval(100);
        connect(&m_tick, &QTimer::timeout, this, [this, chunk] {
            // Before the first connection, and once the socket has been deleted, the guarded
            // pointer is null and the tick does nothing.
            if (!m_socket || m_answered)
                return;
            const QByteArray more = m_socket->read(chunk);
            // A negative length means the header is not complete yet. The bytes read so far are
            // kept whole, as the blank line may be split between two ticks.
            if (m_length < 0) {
                m_head += more;
                const qsizetype end = m_head.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const QByteArray head = m_head.left(end).toLower();
                const qsizetype at = head.indexOf("content-length:");
                // The name is 15 characters long with its colon. With the name at 20 and the line
                // break at 38, three characters from 35 on are taken, " 42", which trims to 42.
                // The header was lowered first, so the client's spelling of the name does not
                // matter. A request without the field counts as having no body.
                m_length = at < 0 ? 0 : head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
                // The read that completed the header may already hold part of the body. With 1000
                // bytes gathered and the blank line at 150, the body has 1000 - 150 - 4 = 846 of
                // them.
                m_received = m_head.size() - end - 4;
            } else {
                m_received += more.size();
            }
            if (m_received < m_length)
                return;
            m_answered = true;
            m_socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
        });
        m_tick.start();
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }
    qint64 received() const { return m_received; }

private:
    QTcpServer m_server;
    QTimer m_tick;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_head;
    // Stays at -1 until the header has been parsed, then holds the body length, which may be 0.
    qint64 m_length = -1;
    qint64 m_received = 0;
    bool m_answered = false;
};

} // namespace

// Qt Test runs a slot once per row of the table filled by the slot of the same name ending in
// _data, or once if there is none. The request thread and its pooled sockets outlast a single
// test, so idle counts are asked for the port of the test's own peer.
class TestLocalApiClient : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void requestHeaders();
    void portZeroTouchesNothing();
    void unreachable();
    void tunnelPortTakesOnlyItsOwner_data();
    void tunnelPortTakesOnlyItsOwner();
    void keepAliveReusesOneSocket();
    void pooledSocketStaysOffTheStandardNumbers_data();
    void pooledSocketStaysOffTheStandardNumbers();
    void idleSocketClosedByHost_data();
    void idleSocketClosedByHost();
    void droppedBeforeAnswerRetriesOnlyGet_data();
    void droppedBeforeAnswerRetriesOnlyGet();
    void poolCountsThreadsApart();
    void tokenWithLineBreakRefused();
    void handshake_data();
    void handshake();
    void stripsSecretsAtAnyDepth();
    void slowLinkTakesLongerThanTheTimeAllowed_data();
    void slowLinkTakesLongerThanTheTimeAllowed();
    void jsonTextQuotedAsQtWrites_data();
    void jsonTextQuotedAsQtWrites();
    void jsonTextReadAsQtReads_data();
    void jsonTextReadAsQtReads();
    void jsonTextHandsTheContentOutAsBytes_data();
    void jsonTextHandsTheContentOutAsBytes();
};

void TestLocalApiClient::answers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("idle");

    // With no length given, the close marks the end of the body. The answer is good, but there is
    // no socket left to keep.
    QTest::newRow("close-delimited JSON body") << QByteArray("HTTP/1.1 200 OK\r\n\r\n{\"a\":1}") << true << kWaitMs
                                               << true << 200 << "" << "" << 0;
    // Nothing tells where this body ends, so the request has to wait out its whole time; 1500 ms
    // keeps the row short. The status stays 0 although a 200 line came in, as the answer never
    // became complete.
    QTest::newRow("no length on an open connection times out")
        << QByteArray("HTTP/1.1 200 OK\r\n\r\n{\"a\":1}") << false << 1500 << false << 0 << "request_failed"
        << "Local API returned an invalid HTTP response." << 0;
    // The body is useless but was read to its stated end, so the connection is at a clean boundary
    // and is still pooled.
    QTest::newRow("non-JSON 200") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << false << kWaitMs
                                  << false << 200 << "request_failed" << "Local API returned a non-JSON body." << 1;
    QTest::newRow("JSON array 200") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]") << false
                                    << kWaitMs << false << 200 << "request_failed"
                                    << "Local API returned a non-JSON body." << 1;
    // A 204 has no body by definition, so it is complete without a length and the socket can be
    // kept.
    QTest::newRow("204 without body") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false << kWaitMs << true
                                      << 204 << "" << "" << 1;
    // The body names no error, so the code and message come from the status 401 itself. Compare
    // the 404 row, where the host's own code and message are passed through.
    QTest::newRow("401 without code") << QByteArray("HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}")
                                      << false << kWaitMs << false << 401 << "token_required"
                                      << "Host connection token was rejected." << 1;
    const QByteArray notFound = R"({"error":{"code":"not_found","message":"No such file."}})";
    QTest::newRow("404 with the host's code")
        << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: " + QByteArray::number(notFound.size()) + "\r\n\r\n"
                      + notFound)
        << false << kWaitMs << false << 404 << "not_found" << "No such file." << 1;
    QTest::newRow("500 without a body") << QByteArray("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n") << false
                                        << kWaitMs << false << 500 << "request_failed"
                                        << "Local API request failed (HTTP 500)." << 1;
    QTest::newRow("Connection close is used, not pooled")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}") << false << kWaitMs
        << true << 200 << "" << "" << 0;
    // Some other service answering on the port. The bytes do contain a blank line, so it is the
    // missing HTTP status line that must be noticed.
    QTest::newRow("garbage") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << true << kWaitMs << false << 0
                             << "request_failed" << "Local API returned an invalid HTTP response." << 0;
    QTest::newRow("header cut by close") << QByteArray("HTTP/1.1 200 OK\r\nContent-Le") << true << kWaitMs << false
                                         << 0 << "request_failed" << "Local API returned an invalid HTTP response."
                                         << 0;
    // Ten bytes are promised and two arrive before the close. The two happen to be valid JSON, so
    // the shortfall has to be caught by length, not by parsing.
    QTest::newRow("body shorter than its length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}") << true << kWaitMs << false << 0
        << "request_failed" << "Local API returned an invalid HTTP response." << 0;
}

void TestLocalApiClient::answers()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, closeAfter);
    QFETCH(int, timeoutMs);
    RawPeer peer(answer, closeAfter);
    QVERIFY(peer.listen());
    const LocalApiResponse r = get(peer.port(), QStringLiteral("/v1/status"), timeoutMs);
    QTEST(r.ok, "ok");
    QTEST(r.status, "status");
    QTEST(r.error, "error");
    QTEST(r.message, "message");
    // Asked after the request has returned and on the same thread, so the socket has by then been
    // either pooled or dropped.
    QTEST(idleSockets(peer.port()), "idle");
}

// An empty body goes as Content-Length 0; without a token neither
// credential header is sent.
void TestLocalApiClient::requestHeaders()
{
    StubHttpServer server;
    QVERIFY(server.listen());
    server.setResponse("POST", QStringLiteral("/v1/x"), StubHttpResponse::json(200));
    QVERIFY(post(server.port(), QStringLiteral("/v1/x")).ok);
    QVERIFY(post(server.port(), QStringLiteral("/v1/x"), QJsonObject{{QStringLiteral("a"), 1}}, QStringLiteral("s3"))
                .ok);
    // The list is in the order sent, because post returns only after its answer has come: entry 0
    // is the bare request, entry 1 the one with body and token.
    const QList<StubHttpRequest> requests = server.requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).header("Content-Length"), QByteArray("0"));
    QVERIFY(requests.at(0).body.isEmpty());
    QVERIFY(!requests.at(0).hasHeader("Authorization"));
    QVERIFY(!requests.at(0).hasHeader("x-vorlex-token"));
    QCOMPARE(requests.at(1).body, QByteArray(R"({"a":1})"));
    // One token travels in two headers, once behind "Bearer" and once bare.
    QCOMPARE(requests.at(1).header("Authorization"), QByteArray("Bearer s3"));
    QCOMPARE(requests.at(1).header("x-vorlex-token"), QByteArray("s3"));
}

void TestLocalApiClient::portZeroTouchesNothing()
{
    // Port 0 can't be connected to. The client reports it under a code of its own rather than as
    // an unreachable tunnel.
    const LocalApiResponse r = get(0);
    QCOMPARE(r.error, QStringLiteral("invalid_port"));
    QCOMPARE(r.message, QStringLiteral("Local API port is missing."));
}

void TestLocalApiClient::unreachable()
{
    // Listening and closing again yields a port number that was free a moment ago, so a connection
    // to it on the loopback address is refused rather than answered.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    const LocalApiResponse r = get(port);
    QCOMPARE(r.error, QStringLiteral("tunnel_unreached"));
    QCOMPARE(r.status, 0);
}

// A tunnel's port as its forward leaves it: fenced while it starts or once
// it is gone, guarded for its ssh (init stands for one that does not hold
// the listener here). Neither sends the peer a byte.
void TestLocalApiClient::tunnelPortTakesOnlyItsOwner_data()
{
    QTest::addColumn<bool>("fenced");
    QTest::addColumn<QString>("host");
    QTest::newRow("fenced: no socket at all") << true << "127.0.0.1";
    // The fence is set by port number alone, so other ways of writing this machine's address must
    // not lead around it.
    QTest::newRow("fenced, asked by the name localhost") << true << "localhost";
    QTest::newRow("listener not the owner's: cut before a byte") << false << "127.0.0.1";
    QTest::newRow("listener not the owner's, asked by the name localhost") << false << "localhost";
    QTest::newRow("fenced, asked by the unspecified address") << true << "0.0.0.0";
}

void TestLocalApiClient::tunnelPortTakesOnlyItsOwner()
{
    QFETCH(bool, fenced);
    QFETCH(QString, host);
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}", false);
    QVERIFY(peer.listen());
    const quint16 port = peer.port();
    // Fence and guard are set here on the main thread and must hold for a request made on another
    // thread.
    if (fenced)
        LocalApiClient::fencePort(port);
    else
        LocalApiClient::guardPort(port, 1);
    const LocalApiResponse r = onRequestThread([=] {
        return LocalApiClient::request(host, port, QStringLiteral("secret-token"), "GET", QStringLiteral("/v1/status"),
                                       {}, kWaitMs);
    });
    QCOMPARE(r.error, QStringLiteral("tunnel_down"));
    QCOMPARE(r.status, 0);
    // The guarded case does connect, as the owner of the listener is looked at before any byte is
    // written. The peer learns of the connection only when its event loop runs, which may be after
    // the request has returned.
    if (!fenced)
        QTRY_COMPARE_WITH_TIMEOUT(peer.connections(), 1, kWaitMs);
    // Gives a stray connection the chance to be counted; without it the 0 expected for a fenced
    // port could pass just because no event had been handled.
    QCoreApplication::processEvents();
    QCOMPARE(peer.connections(), fenced ? 0 : 1);
    QVERIFY2(peer.received().isEmpty(), peer.received().constData());
    // Later peers of this process on the same port are its own.
    LocalApiClient::guardPort(port, QCoreApplication::applicationPid());
}

void TestLocalApiClient::keepAliveReusesOneSocket()
{
    StubHttpServer server;
    QVERIFY(server.listen());
    server.setResponse("GET", QStringLiteral("/v1/status"), StubHttpResponse::json(200, R"({"mode":"host"})"));
    for (int i = 0; i < 5; ++i)
        QVERIFY(get(server.port()).ok);
    // Five requests one after the other on one accepted connection: each answer is read to its end
    // and the socket goes back to the pool for the next.
    QCOMPARE(server.connectionsAccepted(), 1);
    QCOMPARE(idleSockets(server.port()), 1);
    // A blank host is the loopback address, pooled under it.
    const LocalApiResponse blank = onRequestThread([port = server.port()] {
        return LocalApiClient::request(QStringLiteral("  "), port, {}, "GET", QStringLiteral("/v1/status"), {},
                                       kWaitMs);
    });
    QVERIFY(blank.ok);
    QCOMPARE(server.connectionsAccepted(), 1);
}

void TestLocalApiClient::pooledSocketStaysOffTheStandardNumbers_data()
{
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stderr closed") << QList<int>{2};
    QTest::newRow("stdout and stderr closed") << QList<int>{1, 2};
    QTest::newRow("all three closed") << QList<int>{0, 1, 2};
}

// A client in a process lacking some of its streams: the socket it keeps for
// the next request must not be where this process writes its log lines, or
// a line written there goes to the host as part of the next request.
void TestLocalApiClient::pooledSocketStaysOffTheStandardNumbers()
{
    QFETCH(QList<int>, closed);
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}", false);
    QVERIFY(peer.listen());
    // The request thread's own event machinery exists before the streams go:
    // this is about the client's socket.
    RawPeer warm("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", true);
    QVERIFY(warm.listen());
    QVERIFY(get(warm.port()).ok);
    // Outcomes are stored and checked after the block, since a failing check inside it could have
    // no stream to report to.
    bool first = false;
    bool second = false;
    QStringList kept;
    {
        ClosedStandardStreams streams(closed);
        // The system gives a new descriptor the lowest free number, so with a standard stream
        // closed a fresh socket would take that stream's place unless the client moves it.
        first = get(peer.port()).ok;
        // What a log line on a missing stream does; never a signal for it.
        for (const int fd : closed)
            (void)::send(fd, "log line\n", 9, MSG_NOSIGNAL);
        // Goes out over the kept socket. Had the log line entered that connection, the peer would
        // have received it in front of this request.
        second = get(peer.port()).ok;
        // /dev/null parked on a number is fine: it is what the stream lacks anyway.
        for (const int fd : streams.putBackFree()) {
            const QString link = ClosedStandardStreams::targetOf(fd);
            if (link != QLatin1String("/dev/null"))
                kept.append(QStringLiteral("%1 -> %2").arg(fd).arg(link));
        }
        // The client lets go of its socket before the streams come back.
        peer.setAnswer("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
        (void)get(peer.port());
    }
    QVERIFY(first);
    QVERIFY(second);
    QVERIFY2(!peer.received().contains("log line"), peer.received().constData());
    QVERIFY2(kept.isEmpty(), qPrintable(kept.join(QLatin1String(", "))));
}

void TestLocalApiClient::idleSocketClosedByHost_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::newRow("GET") << QByteArray("GET");
    QTest::newRow("POST") << QByteArray("POST");
}

// The host closing a kept-alive connection while idle is routine; the next
// request opens a new one instead of failing as a lost host.
void TestLocalApiClient::idleSocketClosedByHost()
{
    QFETCH(QByteArray, method);
    StubHttpServer server;
    QVERIFY(server.listen());
    server.setResponse(method, QStringLiteral("/v1/x"), StubHttpResponse::json(200));
    const quint16 port = server.port();
    // The lambda passed on copies what it uses, and the token, path and empty body are the same
    // each time, so the two sends differ in nothing but the state of the pool.
    auto send = [&] {
        return onRequestThread([=] {
            return LocalApiClient::request(QStringLiteral("127.0.0.1"), port, QStringLiteral("tok"), method,
                                           QStringLiteral("/v1/x"), {}, kWaitMs);
        });
    };
    QVERIFY(send().ok);
    QCOMPARE(idleSockets(port), 1);
    server.closeIdleConnections();
    // Lets the main event loop take a turn, so that work still pending for the close can run
    // before the next request starts.
    QTest::qWait(0);
    const LocalApiResponse again = send();
    QVERIFY2(again.ok, qPrintable(again.message));
    QCOMPARE(server.connectionsAccepted(), 2);
    // Two requests for two sends: the dead socket was found out without the server seeing a
    // request twice. That is why a POST may go on here, while a connection lost after sending is
    // another matter.
    QCOMPARE(server.requestCount(), 2);
}

void TestLocalApiClient::droppedBeforeAnswerRetriesOnlyGet_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("received");
    // Counted at the server: the first request, the dropped one and its repeat make 3. The POST
    // row stops at 2, the dropped one being the last.
    QTest::newRow("GET is sent again") << QByteArray("GET") << true << 3;
    QTest::newRow("POST is not repeated") << QByteArray("POST") << false << 2;
}

// A reused socket that dies before any answer byte: a GET goes once more on
// a new connection, a POST may have run and is reported failed.
void TestLocalApiClient::droppedBeforeAnswerRetriesOnlyGet()
{
    QFETCH(QByteArray, method);
    StubHttpServer server;
    QVERIFY(server.listen());
    const QString path = QStringLiteral("/v1/x");
    server.setResponse(method, path, StubHttpResponse::json(200));
    // Queued answers are used up before the standing one. The first request gets the queued 200,
    // the second is dropped, and a repeat, if there is one, gets the standing 200.
    server.enqueueResponse(method, path, StubHttpResponse::json(200));
    StubHttpResponse drop;
    drop.dropConnection = true;
    server.enqueueResponse(method, path, drop);
    const quint16 port = server.port();
    auto send = [&] {
        return onRequestThread([=] {
            return LocalApiClient::request(QStringLiteral("127.0.0.1"), port, QStringLiteral("tok"), method, path, {},
                                           kWaitMs);
        });
    };
    // This first request is what puts a socket in the pool; without it the next one would meet the
    // drop on a new connection, not on a reused one.
    QVERIFY(send().ok);
    const LocalApiResponse r = send();
    QTEST(r.ok, "ok");
    QTEST(server.requestCount(), "received");
    if (!r.ok)
        QCOMPARE(r.error, QStringLiteral("request_failed"));
}

void TestLocalApiClient::poolCountsThreadsApart()
{
    StubHttpServer server;
    QVERIFY(server.listen());
    server.setResponse("GET", QStringLiteral("/v1/status"), StubHttpResponse::json(200));
    StubHttpResponse slow = StubHttpResponse::json(200);
    // The delay keeps the first requests busy while the others start, so the pool needs five
    // threads rather than running several requests on one.
    slow.delayMs = 300;
    server.setResponse("GET", QStringLiteral("/v1/slow"), slow);
    const quint16 port = server.port();
    // Five requests in flight at once on five threads leave five sockets;
    // each thread keeps its own.
    QThreadPool five;
    five.setMaxThreadCount(5);
    QList<QFuture<int>> futures;
    for (int i = 0; i < 5; ++i) {
        futures << QtConcurrent::run(&five, [port] {
            (void)LocalApiClient::request({}, port, {}, "GET", QStringLiteral("/v1/slow"), {}, kWaitMs);
            return LocalApiClient::idleSocketCount(QStringLiteral("127.0.0.1"), port);
        });
    }
    // Waits with events being handled, because the server answers from this thread; a blocking
    // wait on the futures would leave the requests without an answer.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(futures.cbegin(), futures.cend(), [](const auto &f) { return f.isFinished(); }),
                             kWaitMs);
    // One for each thread, not five: a thread does not see the sockets of the others.
    for (const QFuture<int> &f : futures)
        QCOMPARE(f.result(), 1);
    five.waitForDone();
    // The shared request thread never spoke to this server, so its own pool has nothing for the
    // port.
    QCOMPARE(idleSockets(port), 0);
}

// A token with a line break would add header lines to the request.
void TestLocalApiClient::tokenWithLineBreakRefused()
{
    StubHttpServer server;
    QVERIFY(server.listen());
    const quint16 port = server.port();
    const LocalApiResponse r = onRequestThread([port] {
        return LocalApiClient::request(QStringLiteral("127.0.0.1"), port, QStringLiteral("a\r\nX-Evil: 1"), "GET",
                                       QStringLiteral("/v1/status"), {}, kWaitMs);
    });
    QVERIFY(!r.ok);
    QCOMPARE(r.error, QStringLiteral("invalid_token"));
    // No connection at all shows that the token is checked before connecting, not just before the
    // header is written.
    QCOMPARE(server.connectionsAccepted(), 0);
}

void TestLocalApiClient::handshake_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("mode");
    QTest::newRow("host") << 200 << QByteArray(R"({"mode":"host","token":"t"})") << true << "" << "" << "host";
    QTest::newRow("not JSON") << 200 << QByteArray("<html>") << false << "handshake_failed"
                              << "Local API returned a non-JSON body." << "";
    // The handshake has its own wording for a general failure: what a plain request calls
    // request_failed becomes handshake_failed here, with the status in the message. A rejected
    // token keeps its code, so a caller can still tell it apart.
    QTest::newRow("502 bare") << 502 << QByteArray() << false << "handshake_failed"
                              << "Local API handshake failed (HTTP 502)." << "";
    QTest::newRow("401 stays") << 401 << QByteArray("{}") << false << "token_required"
                               << "Host connection token was rejected." << "";
}

void TestLocalApiClient::handshake()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    StubHttpServer server;
    QVERIFY(server.listen());
    server.setResponse("GET", QStringLiteral("/v1/status"), StubHttpResponse::json(status, body));
    const quint16 port = server.port();
    const LocalApiHandshake h = onRequestThread([port] {
        return LocalApiClient::getStatus(QStringLiteral("127.0.0.1"), port, QStringLiteral("tok"), kWaitMs);
    });
    QTEST(h.ok, "ok");
    QTEST(h.error, "error");
    QTEST(h.message, "message");
    QTEST(h.mode, "mode");
    // Matters most in the first row, whose body does carry a token: the JSON handed out must not
    // contain it.
    QVERIFY(!h.json.contains(QStringLiteral("token")));
}

void TestLocalApiClient::stripsSecretsAtAnyDepth()
{
    const QJsonObject in = QJsonDocument::fromJson(R"({"Token":"a","keep":1,"list":[{"PassWord":"p","x":2},[{"passphrase":"q"}]],
        "inner":{"CONNECTION_TOKEN":"c","tokens":3}})")
                               .object();
    // Names match in any letter case but only as a whole: "PassWord" and "CONNECTION_TOKEN" go,
    // "tokens" stays. Arrays inside arrays are entered too, and an object that loses its last
    // member remains as {}. The expected text has its keys sorted because QJsonObject keeps them
    // that way.
    const QJsonObject out = LocalApiClient::stripSecrets(in);
    QCOMPARE(QJsonDocument(out).toJson(QJsonDocument::Compact),
             QByteArray(R"({"inner":{"tokens":3},"keep":1,"list":[{"x":2},[{}]]})"));
}

namespace {
// Past the length from which long strings are read in runs.
QByteArray longText(const QByteArray &unit)
{
    // Whole units are appended, so a multibyte character is never cut and the result may run a
    // little past 100000 bytes; a 16-byte unit fits exactly 6250 times. The unit must not be
    // empty, or the loop would not end.
    QByteArray text;
    while (text.size() < 100000)
        text += unit;
    return text;
}
} // namespace

void TestLocalApiClient::jsonTextQuotedAsQtWrites_data()
{
    QTest::addColumn<QByteArray>("utf8");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("plain") << QByteArray("hello world");
    QTest::newRow("quotes, backslashes and a slash") << QByteArray("say \"hi\" \\ a/b");
    QTest::newRow("named control characters") << QByteArray("a\bb\fc\nd\re\tf");
    QTest::newRow("other control characters and DEL") << QByteArray("\x01\x1f\x1b[0m\x7f", 9);
    // The length is given because a plain C string would end at the NUL and leave just "a".
    QTest::newRow("NUL inside") << QByteArray("a\0b", 3);
    QTest::newRow("multibyte and four-byte") << QByteArray("h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80");
    QTest::newRow("byte-order mark first") << QByteArray("\xef\xbb\xbftext");
    QTest::newRow("long with every escape") << longText("line \"x\"\t\\\x01 \xc3\xa9\n");
    // The plain runs are found eight bytes at a time: each escaped byte at
    // each place of a word, and beside bytes of 0x80 and above.
    for (const char special : {'"', '\\', '\x1f', '\0', '\n', ' ', '\x7f'}) {
        QByteArray text;
        // Each piece is 19 bytes: place 10 gives ten a's, the special byte, the two bytes of an
        // accented letter and six b's. Going from 0 to 16 moves the special byte across more than
        // two full words.
        for (int place = 0; place < 17; ++place)
            text += QByteArray(place, 'a') + special + "\xc3\xa9" + QByteArray(16 - place, 'b');
        QTest::addRow("byte %02x at each place of a word", uchar(special)) << text;
    }
}

void TestLocalApiClient::jsonTextQuotedAsQtWrites()
{
    QFETCH(QByteArray, utf8);
    // fromUtf8 would drop a leading byte-order mark.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    const QByteArray written = QJsonDocument(QJsonArray{QString(decoder.decode(utf8))}).toJson(QJsonDocument::Compact);
    // The text is wrapped in an array for QJsonDocument, and the brackets are cut off again: ["a"]
    // has 5 bytes, and the 3 from index 1 on are the quoted string.
    QCOMPARE(JsonText::quoted(utf8), written.mid(1, written.size() - 2));
}

// Whatever the text, the object (or the refusal) is the one Qt's reader gives.
void TestLocalApiClient::jsonTextReadAsQtReads_data()
{
    QTest::addColumn<QByteArray>("text");
    const QByteArray plain = longText("0123456789abcdef");
    // Already has its surrounding quotes, unlike plain, which is why the rows built from plain add
    // their own.
    const QByteArray escaped = JsonText::quoted(longText("line \"x\"\t\\\x01 \xc3\xa9 \xe2\x9c\x93\n"));
    const QByteArray content = "\"content\":" + escaped;
    QTest::newRow("short object") << QByteArray("{\"path\":\"a\",\"apply\":true}");
    QTest::newRow("long plain string") << "{\"path\":\"a\",\"content\":\"" + plain + "\",\"apply\":true}";
    QTest::newRow("long string with escapes") << "{\"path\":\"a\"," + content + ",\"apply\":true}";
    QTest::newRow("blanks around everything") << " \n{ \"path\" : \"a\" ,\t" + content + " , \"n\" : -1.5e3 } \n";
    QTest::newRow("nested values before it") << "{\"o\":{\"k\":[1,\"]}\",{\"x\":null}]},\"s\":\"{\\\"\"," + content + "}";
    QTest::newRow("byte-order mark first in it") << "{\"c\":\"\xef\xbb\xbf" + plain + "\"}";
    QTest::newRow("two long strings") << "{\"a\":\"" + plain + "\"," + content + "}";
    // The doubled backslash puts the escape itself into the JSON text, so it is the reader that
    // has to decode it.
    QTest::newRow("unicode escapes in it") << "{\"c\":\"" + plain + "\\u00e9\\u0041\\u2713\"}";
    QTest::newRow("surrogate pair escape in it") << "{\"c\":\"" + plain + "\\ud83d\\ude00\"}";
    QTest::newRow("lone surrogate escape in it") << "{\"c\":\"" + plain + "\\ud800\"}";
    QTest::newRow("raw control character in it") << "{\"c\":\"" + plain + "\x01\"}";
    QTest::newRow("raw newline in it") << "{\"c\":\"" + plain + "\n\"}";
    QTest::newRow("bytes that are not UTF-8 in it") << "{\"c\":\"" + plain + "\xff\xfe\"}";
    QTest::newRow("unknown escape in it") << "{\"c\":\"" + plain + "\\q\"}";
    QTest::newRow("bad unicode escape in it") << "{\"c\":\"" + plain + "\\u12g4\"}";
    // With a repeated name the reader must keep the same one as Qt, whichever of the two values
    // took the path for long strings.
    QTest::newRow("name repeated, long first") << "{" + content + ",\"content\":\"short\"}";
    QTest::newRow("name repeated, long last") << "{\"content\":\"short\"," + content + "}";
    QTest::newRow("escaped name") << "{\"con\\u0074ent\":" + escaped + "}";
    // Ten bytes off the end removes the closing quote, so the text stops in the middle of the long
    // string.
    QTest::newRow("cut off inside it") << "{\"path\":\"a\"," + content.left(content.size() - 10);
    QTest::newRow("no closing brace") << "{" + content;
    QTest::newRow("trailing garbage") << "{" + content + "}x";
    QTest::newRow("trailing comma") << "{" + content + ",}";
    QTest::newRow("missing colon") << "{\"content\" " + escaped + "}";
    QTest::newRow("broken value before it") << "{\"a\":tru," + content + "}";
    QTest::newRow("quote inside a literal before it") << "{\"a\":1\"\"," + content + "}";
    QTest::newRow("array, not an object") << "[" + escaped + "]";
    QTest::newRow("string, not an object") << escaped;
    QTest::newRow("long string inside a nested object") << "{\"o\":{" + content + "}}";
    // The control byte moves one place per row while the total length stays the same. Nine
    // neighbouring places cover every position within an 8-byte word, whatever offset the string
    // starts at.
    for (int place = 0; place < 9; ++place)
        QTest::addRow("raw control character at place %d of a word", place)
            << "{\"c\":\"" + plain + QByteArray(place, 'x') + "\x02" + QByteArray(9 - place, 'y') + "\"}";
}

// A write's long content comes out as the UTF-8 bytes it stands for, and
// only such a content: the rest of the object is what Qt's reader gives.
void TestLocalApiClient::jsonTextHandsTheContentOutAsBytes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray file = longText("line \"x\"\t\\\x01 \xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\n");
    const QByteArray quoted = JsonText::quoted(file);
    QTest::newRow("long content with every escape") << "{\"path\":\"a\",\"content\":" + quoted + ",\"apply\":true}"
                                                    << file;
    QTest::newRow("byte-order mark kept in the bytes")
        << "{\"content\":\"\xef\xbb\xbf" + longText("abc") + "\"}" << "\xef\xbb\xbf" + longText("abc");
    // A null array in the bytes column means that nothing is handed out and the content stays in
    // the object as a string.
    QTest::newRow("short content stays in the object") << QByteArray("{\"path\":\"a\",\"content\":\"short\"}")
                                                       << QByteArray();
    QTest::newRow("long string of another name stays in the object")
        << "{\"path\":\"a\",\"other\":" + quoted + "}" << QByteArray();
    // The escape stands for one character, which takes two bytes in UTF-8: c3 a9.
    QTest::newRow("unicode escape decoded into the bytes")
        << "{\"content\":\"" + longText("abc") + "\\u00e9\"}" << longText("abc") + "\xc3\xa9";
    QTest::newRow("content with a surrogate escape is Qt's reader's")
        << "{\"content\":\"" + longText("abc") + "\\ud83d\\ude00\"}" << QByteArray();
}

void TestLocalApiClient::jsonTextHandsTheContentOutAsBytes()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, bytes);
    const QJsonObject expected = QJsonDocument::fromJson(text).object();
    QJsonObject read;
    // Starts out filled, so a reader that leaves it alone when there is nothing to hand out is
    // caught.
    QByteArray content("stale");
    QVERIFY(JsonText::parseObject(text, &read, QLatin1StringView("content"), &content));
    // QCOMPARE treats a null and an empty array as equal, so the difference between "not handed
    // out" and "handed out but empty" needs its own check.
    QCOMPARE(content.isNull(), bytes.isNull());
    QCOMPARE(content, bytes);
    QJsonObject rest = expected;
    // Content that came out as bytes must be gone from the object, not present in both places.
    if (!bytes.isNull())
        rest.remove(QStringLiteral("content"));
    QCOMPARE(read.toVariantMap(), rest.toVariantMap());
}

void TestLocalApiClient::jsonTextReadAsQtReads()
{
    QFETCH(QByteArray, text);
    QJsonParseError error;
    const QJsonDocument expected = QJsonDocument::fromJson(text, &error);
    // Qt also accepts an array as a document, but parseObject must refuse it, so a valid text here
    // means one whose top level is an object.
    const bool valid = error.error == QJsonParseError::NoError && expected.isObject();
    // The marker shows what happens to the output: it is replaced on success and left exactly as
    // it was on a refusal.
    QJsonObject read{{QStringLiteral("untouched"), true}};
    QCOMPARE(JsonText::parseObject(text, &read), valid);
    // As the values are read back: Qt keeps a leading byte-order mark of a
    // string inside the object, then drops it when the text is read.
    if (valid)
        QCOMPARE(read.toVariantMap(), expected.object().toVariantMap());
    else
        QCOMPARE(read, (QJsonObject{{QStringLiteral("untouched"), true}}));
}

void TestLocalApiClient::slowLinkTakesLongerThanTheTimeAllowed_data()
{
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("size");
    // 32 MiB at 1 MiB a tick needs 32 ticks, about 3.2 seconds, well beyond the 1000 ms the
    // request is given. The second row also comes to 32 ticks, with smaller amounts.
    QTest::newRow("1 MiB a tenth of a second") << 1024 * 1024 << 32 * 1024 * 1024;
    // The system's buffers hold more of the request than the peer takes in
    // the time allowed: its tail is still leaving them after Qt's is empty.
    QTest::newRow("256 KiB a tenth of a second") << 256 * 1024 << 8 * 1024 * 1024;
}

// The time allowed runs from the last progress of a write, not from its
// first byte: a large request over a slow link is still sent whole.
void TestLocalApiClient::slowLinkTakesLongerThanTheTimeAllowed()
{
    QFETCH(int, chunk);
    QFETCH(int, size);
    SlowReader peer(chunk);
    QVERIFY(peer.listen());
    // Plain ASCII with nothing to escape, so each character is one byte of the body, and the JSON
    // around it makes the body a little longer than the content. The check on the received count
    // relies on this.
    const QString content(size, QLatin1Char('x'));
    QElapsedTimer timer;
    timer.start();
    const LocalApiResponse r = onRequestThread([&] {
        return LocalApiClient::request(QStringLiteral("127.0.0.1"), peer.port(), QStringLiteral("tok"), "POST",
                                       QStringLiteral("/v1/files/write"), {{QStringLiteral("content"), content}}, 1000);
    });
    QVERIFY2(r.ok, qPrintable(r.error + QLatin1Char(' ') + r.message));
    QVERIFY(peer.received() > content.size());
    // Proves that the request did outlast its 1000 ms. Had the link turned out fast, the success
    // above would say nothing about how the time is counted.
    QVERIFY2(timer.elapsed() > 1000, qPrintable(QString::number(timer.elapsed())));
}

VORLEX_TEST_MAIN(TestLocalApiClient)
#include "tst_localapiclient.moc"
