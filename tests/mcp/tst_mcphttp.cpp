#include "core/mcp/mcpsseclient.h"
#include "tests/mcp/mcptestsupport.h"
#include "tests/support/closedstandardstreams.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>
#include <QtTest/QtTest>

#include <memory>

using McpTest::textOf;

namespace {
// A server that keeps the event stream of every answer open and writes into
// it for as long as the client listens, at most 30 s.
class StreamingServer final : public QObject {
public:
    // The modes differ in what follows the response head: a complete answer and then comment
    // lines, a data line that never reaches its newline, or comment lines alone.
    enum Mode { AnswerThenPings, EventWithoutEnd, PingsOnly };

    // The sockets belong to the creating thread, so requests are served only while that thread
    // runs its event loop, which happens here inside the client's start().
    explicit StreamingServer(Mode mode)
        : m_mode(mode)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting connections, so the queue is
            // emptied each time.
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }

    [[nodiscard]] QString url() const { return QStringLiteral("http://127.0.0.1:%1/mcp").arg(m_server.serverPort()); }

private:
    // Collects bytes until one whole request is there, then answers it according to whether it has
    // an id. A request may arrive in several pieces, so every early return just waits for the next
    // readyRead.
    void serve(QTcpSocket *socket)
    {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The buffer has to outlive this call and keep its content between readyRead signals, so
        // the lambda shares ownership of it.
        auto request = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
            request->append(socket->readAll());
            const qsizetype headEnd = request->indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArray head = request->left(headEnd).toLower();
            const qsizetype at = head.indexOf("content-length:");
            // The 15 skips "content-length:" itself. For "content-length: 57" followed by a
            // carriage return, the slice is " 57" and the length 57. Without the header the body
            // counts as empty.
            const qsizetype length =
                at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            // The 4 is the blank line that ends the head. With headEnd 200 and a 57-byte body,
            // nothing is parsed before 261 bytes have arrived.
            if (request->size() < headEnd + 4 + length)
                return;
            const QJsonObject message = QJsonDocument::fromJson(request->mid(headEnd + 4, length)).object();
            // Dropping the handled bytes lets the next request on the same connection start at
            // index 0.
            request->remove(0, headEnd + 4 + length);
            // A message without an id is a notification, which expects no JSON-RPC answer. The
            // zero length ends the reply, so the connection can carry the next request.
            if (!message.contains(QStringLiteral("id"))) {
                socket->write("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            stream(socket, message.value(QStringLiteral("id")).toInt());
        });
    }

    // Sends a head without a length, so the body lasts until the connection closes, and then keeps
    // a timer writing into it.
    void stream(QTcpSocket *socket, int id)
    {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
        if (m_mode == AnswerThenPings) {
            // One result carries both instructions and tools, so the same answer fits whichever
            // request of start() arrived.
            const QJsonObject answer{{"jsonrpc", "2.0"},
                                     {"id", id},
                                     {"result", QJsonObject{{"instructions", "streaming"},
                                                            {"tools", QJsonArray{QJsonObject{{"name", "echo"}}}}}}};
            // The blank line completes the event. A client can act on it at once, without waiting
            // for the stream to end.
            socket->write("data: " + QJsonDocument(answer).toJson(QJsonDocument::Compact) + "\n\n");
        } else if (m_mode == EventWithoutEnd) {
            socket->write("data: ");
        }
        // The x block holds no newline, so the open data line only grows. The other block is 8192
        // comments of 8 bytes, 64 KiB of complete lines that carry no event.
        const QByteArray chunk =
            m_mode == EventWithoutEnd ? QByteArray(256 * 1024, 'x') : QByteArray(": ping\n\n").repeated(8192);
        // As a child of the socket the timer goes when the socket does, so writing stops once the
        // client hangs up.
        auto *pump = new QTimer(socket);
        const QDeadlineTimer end(30000);
        connect(pump, &QTimer::timeout, socket, [socket, chunk, end] {
            // New data is added only below 1 MiB of unsent bytes, so a client that reads slowly
            // does not make this process grow, which would also disturb the memory measured by
            // other tests.
            if (end.hasExpired())
                socket->disconnectFromHost();
            else if (socket->bytesToWrite() < 1024 * 1024)
                socket->write(chunk);
        });
        pump->start(2);
    }

    Mode m_mode;
    QTcpServer m_server;
};
// A stand-in on a thread of its own that answers initialize and tools/list
// at once (unless told not to) and every other request with an event stream
// of small notifications, written as fast as the client takes them, for 30 s
// at most. On its own thread it keeps writing while the client is busy.
class NotifyingServer final : public QThread {
public:
    // Blocks until run() has tried to listen, so url() can be read as soon as the constructor
    // returns.
    explicit NotifyingServer(bool answerInitialize)
        : m_answerInitialize(answerInitialize)
    {
        start();
        m_listening.acquire();
    }
    // The thread must have ended before the members go, since the handler in run() still reads
    // them.
    ~NotifyingServer() override
    {
        quit();
        wait();
    }

    [[nodiscard]] QString url() const { return QStringLiteral("http://127.0.0.1:%1/mcp").arg(m_port); }

protected:
    // The stub server is created here and not as a member so that its sockets and timers belong to
    // this thread and are driven by exec() below.
    void run() override
    {
        StubHttpServer server;
        server.setHandler("POST", QStringLiteral("/mcp"), [this](const StubHttpRequest &request) {
            const QJsonObject message = QJsonDocument::fromJson(request.body).object();
            const QString method = message.value(QStringLiteral("method")).toString();
            if (!message.contains(QStringLiteral("id")))
                return StubHttpResponse::json(202, "");
            // The id is kept as a JSON value and goes back just as it came, whatever its type.
            const QJsonValue id = message.value(QStringLiteral("id"));
            // When told not to answer, initialize falls through to the stream at the end, so
            // start() sees notifications and no result. Otherwise start() can finish and the flood
            // begins with the first tool call.
            if (method == QLatin1String("initialize") && m_answerInitialize)
                return StubHttpResponse::json(
                    200, QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", QJsonObject{}}}).toJson());
            if (method == QLatin1String("tools/list"))
                return StubHttpResponse::json(
                    200, QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", QJsonObject{{"tools", QJsonArray{}}}}})
                             .toJson());
            StubHttpResponse stream;
            stream.contentType = "text/event-stream";
            stream.stream = true;
            return stream;
        });
        QObject::connect(&server, &StubHttpServer::streamOpened, &server, [&server](int id) {
            // Each event is 98 bytes, so a chunk is 802816 bytes, or 784 KiB, of complete and
            // valid notifications.
            const QByteArray chunk =
                QByteArray(R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"tick"}})"
                           "\n\n")
                    .repeated(8192);
            auto *pump = new QTimer(&server);
            const QDeadlineTimer end(30000);
            QObject::connect(pump, &QTimer::timeout, pump, [&server, pump, id, chunk, end] {
                // A negative backlog or the 30 s limit ends the pump. Below four chunks, about 3
                // MiB, another is added, so the client finds data waiting while the server's own
                // memory stays bounded. deleteLater() is used because the timer is still emitting
                // its signal.
                const qint64 backlog = server.streamBacklog(id);
                if (backlog < 0 || end.hasExpired())
                    pump->deleteLater();
                else if (backlog < 4 * chunk.size())
                    server.streamWrite(id, chunk);
            });
            pump->start(1);
        });
        if (server.listen())
            m_port = server.port();
        // Released even when listening failed, or the constructor would wait forever; the port
        // then stays 0.
        m_listening.release();
        exec();
    }

private:
    bool m_answerInitialize;
    // Written by run() before the semaphore is released and read after it is acquired, so it needs
    // no lock.
    quint16 m_port = 0;
    QSemaphore m_listening;
};

// Memory this process now holds in RAM, from the VmRSS line, which counts in kB: "VmRSS: 51200 kB"
// gives 52428800 bytes. The result is 0 when the file or the line cannot be found.
qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return 0;
}
}

class TestMcpHttp final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void referenceServer();
    void sessionIdTravels();
    void eventStreamAnswer();
    void connectionStaysOffTheStandardNumbers_data();
    void connectionStaysOffTheStandardNumbers();
    void statusReplies_data();
    void statusReplies();
    void streamKeptOpen_data();
    void streamKeptOpen();
    void notificationFlood_data();
    void notificationFlood();
    void refusedPort();
    void eventStreamParsing_data();
    void eventStreamParsing();

private:
    McpSseClient *client(const QString &path);
    QProcess m_standin;
    quint16 m_port = 0;
    QList<McpSseClient *> m_clients;
};

// A failed check here makes QtTest skip the test functions, so they can rely on m_port.
void TestMcpHttp::initTestCase()
{
    m_port = McpTest::startHttpStandin(m_standin);
    QVERIFY(m_port != 0);
}

// The clients go first, while the server they talk to is still running.
void TestMcpHttp::cleanupTestCase()
{
    qDeleteAll(m_clients);
    McpTest::stopProcess(m_standin);
}

// The returned client is not started yet and belongs to m_clients until cleanupTestCase(). A test
// that deletes it earlier must take it off the list first.
McpSseClient *TestMcpHttp::client(const QString &path)
{
    McpServerConfig config;
    config.name = QStringLiteral("h");
    config.url = QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    config.transport = QStringLiteral("sse");
    m_clients << new McpSseClient(config);
    return m_clients.last();
}

// A full round against the reference server: start, one tool call, stop. A missing installation
// fails the test instead of skipping it. The transport is left unset, unlike in client().
void TestMcpHttp::referenceServer()
{
    QVERIFY2(QFileInfo(McpTest::everything()).isExecutable(), "run scripts/deps.sh to install the reference server");
    QProcess server;
    const quint16 port = McpTest::startEverythingHttp(server, QStringLiteral("streamableHttp"));
    QVERIFY(port != 0);
    McpServerConfig config;
    config.name = QStringLiteral("everything");
    config.url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(port);
    McpSseClient c(config);
    QVERIFY2(c.start(30000), qPrintable(c.lastError()));
    QVERIFY(!c.sessionId().isEmpty());
    QVERIFY(!c.instructions().trimmed().isEmpty());
    QVERIFY(!c.tools().isEmpty());
    const QJsonObject echo = c.callTool(QStringLiteral("echo"), {{QStringLiteral("message"), "over http"}}, 30000);
    QVERIFY2(echo.value(QStringLiteral("ok")).toBool(), qPrintable(echo.value("error").toString()));
    QVERIFY(textOf(echo).contains(QStringLiteral("over http")));
    c.stop();
    QVERIFY(c.sessionId().isEmpty());
    McpTest::stopProcess(server);
}

void TestMcpHttp::sessionIdTravels()
{
    McpSseClient *c = client(QStringLiteral("/mcp"));
    QVERIFY2(c->start(5000), qPrintable(c->lastError()));
    QCOMPARE(c->sessionId(), QStringLiteral("sess-42"));
    QCOMPARE(c->instructions(), QStringLiteral("HTTP stand-in"));
    const QJsonObject call = c->callTool(QStringLiteral("echo"), {{QStringLiteral("k"), "v"}}, 5000);
    QCOMPARE(call.value("result").toObject().value("session").toString(), QStringLiteral("sess-42"));
    c->stop();
    QVERIFY(c->sessionId().isEmpty());
    const QJsonObject after = c->callTool(QStringLiteral("echo"), {}, 5000);
    QCOMPARE(after.value("result").toObject().value("session").toString(), QString());
}

void TestMcpHttp::eventStreamAnswer()
{
    // A notification event comes first and the answer spans two data: lines.
    McpSseClient *c = client(QStringLiteral("/sse"));
    QVERIFY2(c->start(5000), qPrintable(c->lastError()));
    QCOMPARE(c->instructions(), QStringLiteral("HTTP stand-in"));
    QCOMPARE(c->tools().size(), 1);
    const QJsonObject call = c->callTool(QStringLiteral("echo"), {{QStringLiteral("n"), 3}}, 5000);
    QVERIFY(call.value(QStringLiteral("ok")).toBool());
    // The exact text shows that the arguments reached the tool and that the split answer was put
    // together again.
    QCOMPARE(textOf(call), QStringLiteral("{\"n\": 3}"));
}

void TestMcpHttp::connectionStaysOffTheStandardNumbers_data()
{
    QTest::addColumn<QList<int>>("closed");
    // The system gives a new descriptor the lowest free number. With 2 closed, a socket opened
    // next could become descriptor 2, and text meant for stderr would go into it.
    QTest::newRow("stderr closed") << QList<int>{2};
    QTest::newRow("all three closed") << QList<int>{0, 1, 2};
}

// A server reached over HTTP from a process lacking some of its streams: the
// connection kept for the next call must not be where this process writes
// its log lines, or a line written there goes to the server.
void TestMcpHttp::connectionStaysOffTheStandardNumbers()
{
    QFETCH(QList<int>, closed);
    McpSseClient *c = client(QStringLiteral("/mcp"));
    // Outcomes are only recorded while the streams are closed. The checks come after the block,
    // when a failure message can be printed again.
    bool started = false;
    bool called = false;
    QString error;
    QStringList kept;
    {
        ClosedStandardStreams streams(closed);
        started = c->start(5000);
        error = c->lastError();
        called = started
                 && c->callTool(QStringLiteral("echo"), {{QStringLiteral("k"), "v"}}, 5000).value("ok").toBool();
        // /dev/null parked on a number is fine: it is what the stream lacks anyway.
        for (const int fd : streams.putBackFree()) {
            const QString link = ClosedStandardStreams::targetOf(fd);
            if (link != QLatin1String("/dev/null"))
                kept.append(QStringLiteral("%1 -> %2").arg(fd).arg(link));
        }
        // The client is deleted while the block still holds the streams. Leaving it in m_clients
        // would make cleanupTestCase() delete it a second time.
        m_clients.removeOne(c);
        delete c;
    }
    QVERIFY2(started, qPrintable(error));
    QVERIFY(called);
    QVERIFY2(kept.isEmpty(), qPrintable(kept.join(QLatin1String(", "))));
}

// The status alone does not decide. An event stream is read even with status 500, so its result
// lets start() succeed and its error text is passed on. Plain JSON with 500 is reported by status,
// and an empty body fails even with 200 or 202.
void TestMcpHttp::statusReplies_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::newRow("404 empty") << QStringLiteral("/empty/404") << false << QStringLiteral("MCP SSE HTTP 404: ");
    QTest::newRow("500 stream error") << QStringLiteral("/status/500") << false << QStringLiteral("server says no");
    QTest::newRow("500 stream result") << QStringLiteral("/status-result/500") << true << QString();
    QTest::newRow("500 plain json") << QStringLiteral("/status-json/500") << false
                                    << QStringLiteral("MCP SSE HTTP 500: ");
    QTest::newRow("202 empty") << QStringLiteral("/empty/202") << false << QStringLiteral("MCP SSE HTTP 202: ");
    QTest::newRow("200 empty") << QStringLiteral("/empty/200") << false << QStringLiteral("MCP SSE HTTP 200: ");
}

void TestMcpHttp::statusReplies()
{
    QFETCH(QString, path);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    McpSseClient *c = client(path);
    QCOMPARE(c->start(3000), ok);
    // Only the beginning is compared, because the expected texts for status errors stop where the
    // detail begins.
    if (!ok)
        QVERIFY2(c->lastError().startsWith(error), qPrintable(c->lastError()));
}

void TestMcpHttp::streamKeptOpen_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("withinMs");
    // Success within 10 s means that the client returned on the answer itself, as the server holds
    // each stream open for 30 s.
    QTest::newRow("answer, then pings for good")
        << int(StreamingServer::AnswerThenPings) << 10000 << QString() << 10000;
    // At 256 KiB per write, 16 MiB is reached after about 64 writes, so the size limit must strike
    // long before the 10 s time-out.
    QTest::newRow("one event without end")
        << int(StreamingServer::EventWithoutEnd) << 10000
        << QStringLiteral("MCP SSE reply for initialize larger than 16 MiB") << 10000;
    // Bytes keep arriving every few milliseconds, so a time-out that restarted with each of them
    // would never fire.
    QTest::newRow("pings, no answer: the time-out holds")
        << int(StreamingServer::PingsOnly) << 300 << QStringLiteral("MCP SSE initialize timed out") << 900;
}

void TestMcpHttp::streamKeptOpen()
{
    QFETCH(int, mode);
    QFETCH(int, timeoutMs);
    QFETCH(QString, error);
    QFETCH(int, withinMs);
    StreamingServer server{StreamingServer::Mode(mode)};
    McpServerConfig config;
    config.name = QStringLiteral("stream");
    config.url = server.url();
    McpSseClient c(config);
    QElapsedTimer clock;
    clock.start();
    const bool ok = c.start(timeoutMs);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(c.lastError(), error);
    QCOMPARE(ok, error.isEmpty());
    QVERIFY2(elapsed < withinMs, qPrintable(QString::number(elapsed)));
    if (ok) {
        QCOMPARE(c.instructions(), QStringLiteral("streaming"));
        QCOMPARE(c.tools().size(), 1);
    } else if (error.contains(QLatin1String("time"))) {
        // The time-out must not come early either: for the 300 ms row the call has to last from
        // 300 to under 900 ms.
        QVERIFY(elapsed >= timeoutMs);
    }
}

void TestMcpHttp::notificationFlood_data()
{
    QTest::addColumn<bool>("duringToolCall");
    QTest::newRow("notifications instead of the initialize answer") << false;
    QTest::newRow("notifications instead of the tool's answer") << true;
}

// Memory stays bounded and the call's deadline holds however fast the
// notifications come.
void TestMcpHttp::notificationFlood()
{
    QFETCH(bool, duringToolCall);
    // The flag also decides whether initialize is answered. The tool call row needs that, since
    // start() must succeed before the flood can hit the call.
    NotifyingServer server(duringToolCall);
    McpServerConfig config;
    config.name = QStringLiteral("flood");
    config.url = server.url();
    McpSseClient c(config);
    if (duringToolCall)
        QVERIFY2(c.start(10000), qPrintable(c.lastError()));
    // Taken after start(), so that memory used for connecting is not counted.
    const qint64 before = residentBytes();
    qint64 peak = before;
    QTimer sampler;
    // The sampler fires only while the call under test runs this thread's event loop. The extra
    // reading after the call covers growth that no tick saw.
    connect(&sampler, &QTimer::timeout, this, [&peak] { peak = qMax(peak, residentBytes()); });
    sampler.start(20);
    constexpr int kTimeoutMs = 3000;
    QElapsedTimer clock;
    clock.start();
    QString error;
    if (duringToolCall) {
        const QJsonObject outcome = c.callTool(QStringLiteral("echo"), QJsonObject(), kTimeoutMs);
        // The default of true makes a missing "ok" fail the comparison instead of passing as
        // false.
        QCOMPARE(outcome.value(QStringLiteral("ok")).toBool(true), false);
        error = outcome.value(QStringLiteral("error")).toString();
    } else {
        QVERIFY(!c.start(kTimeoutMs));
        error = c.lastError();
    }
    const qint64 elapsed = clock.elapsed();
    peak = qMax(peak, residentBytes());
    // Growth may reach the reply cap plus 50 MiB for buffers and noise. The shift by 20 turns
    // bytes into MiB for the message.
    QVERIFY2(peak - before < McpSseClient::kMaxReplyBytes + 50 * 1024 * 1024,
             qPrintable(QStringLiteral("%1 MiB more").arg((peak - before) >> 20)));
    // The limit is 5 s in all, well below the 30 s for which the server writes, so waiting for the
    // stream to end would fail.
    QVERIFY2(elapsed < kTimeoutMs + 2000, qPrintable(QString::number(elapsed)));
    // A busy machine may fall behind the flood: the unread bytes then reach
    // the cap before the deadline does. Either ends the call in time.
    QVERIFY2(error.contains(QLatin1String("timed out")) || error.contains(QLatin1String("larger than 16 MiB")),
             qPrintable(error));
}

// Without any HTTP answer the status in the error text is 0. A URL of blanks alone gets its own
// message.
void TestMcpHttp::refusedPort()
{
    McpServerConfig config;
    config.url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(McpTest::freePort());
    McpSseClient c(config);
    QVERIFY(!c.start(3000));
    QVERIFY2(c.lastError().startsWith(QStringLiteral("MCP SSE HTTP 0: ")), qPrintable(c.lastError()));
    McpServerConfig blank;
    blank.url = QStringLiteral("  ");
    McpSseClient b(blank);
    QVERIFY(!b.start(1000));
    QCOMPARE(b.lastError(), QStringLiteral("MCP SSE url empty"));
}

void TestMcpHttp::eventStreamParsing_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("found");
    QTest::addColumn<int>("value");
    // The test asks for id 1, so the first event must be passed over.
    QTest::newRow("other id first") << QByteArray("data: {\"id\":2,\"result\":{\"v\":2}}\n\ndata: {\"id\":1,\"result\":{\"v\":1}}\n\n")
                                    << true << 1;
    // Data lines of one event are joined by a newline, which is plain white space between two JSON
    // members.
    QTest::newRow("joined lines, CRLF") << QByteArray("data: {\"id\":1,\r\ndata: \"result\":{\"v\":5}}\r\n\r\n") << true << 5;
    // The last event counts even though the input ends before its blank line.
    QTest::newRow("no blank line at end") << QByteArray("event: m\ndata: {\"id\":1,\"result\":{\"v\":6}}") << true << 6;
    QTest::newRow("only notifications") << QByteArray("data: {\"method\":\"x\"}\n\n") << false << 0;
    // The text "1" is not the number 1, so the event does not match.
    QTest::newRow("string id") << QByteArray("data: {\"id\":\"1\",\"result\":{}}\n\n") << false << 0;
}

void TestMcpHttp::eventStreamParsing()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, found);
    QFETCH(int, value);
    QJsonObject answer;
    QCOMPARE(McpSseClient::answerInEventStream(body, 1, &answer), found);
    // Rows without a match carry 0 as a filler, which is not compared.
    if (found)
        QCOMPARE(answer.value("result").toObject().value("v").toInt(), value);
}

// The moc output is included after this because the Q_OBJECT class is defined in a source file and
// not in a header.
VORLEX_TEST_MAIN(TestMcpHttp)
#include "tst_mcphttp.moc"
