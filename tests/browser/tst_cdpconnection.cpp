/*
 * Checks how commands, replies and events travel between WsConn objects and a peer that share one
 * CdpPipe. Most tests start a Python script on the far end of a socket pair, send it a command
 * whose method name picks its behaviour, and inspect the reply together with the events, responses
 * and open state left in the connection. Several WsConn objects may share a pipe, each with its
 * own session id and its own command numbering. Tests of a lost connection give a long time-out
 * and demand a much quicker return, which tells a noticed close from an expired wait.
 */
#include "core/browser/cdpconnection.h"

#include "tests/support/testenv.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest/QtTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A stand-in browser on the far end of a fresh pipe.
struct Stub {
    QProcess process;
    // Null until start() has its socket pair, so a WsConn is built from it only after start()
    // returned true.
    std::shared_ptr<CdpPipe> pipe;

    // Joins the test and the script by one two-way socket: fds[0] becomes the pipe, fds[1] goes to
    // the child. Both are created close-on-exec, so the child never inherits the test's end; if it
    // did, it would keep its own input open and miss the end-of-file when the test hangs up.
    bool start()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return false;
        // Handed to the child under a high number that QProcess leaves alone.
        const int high = ::fcntl(fds[1], F_DUPFD, 60);
        ::close(fds[1]);
        // The F_DUPFD copy lacks the close-on-exec flag and so survives into bash. With high at 60
        // the command reads 3<&60 4>&60 60<&-, which leaves the script the same socket as
        // descriptor 3 for reading and 4 for writing, and no third copy.
        process.start(QStringLiteral("bash"),
                      {QStringLiteral("-c"),
                       QStringLiteral("exec python3 \"$0\" 3<&%1 4>&%1 %1<&-").arg(high),
                       QStringLiteral(BROWSER_TEST_DIR "/cdp_pipe_stub.py")});
        // The result is kept rather than returned at once, because the test's copy of the far end
        // has to be closed either way. While that copy stayed open, the script's exit would not
        // show as end-of-file on fds[0].
        const bool started = process.waitForStarted(10000);
        ::close(high);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        pipe = std::make_shared<CdpPipe>(fds[0]);
        return started;
    }
    // The pipe goes first so that the script can see its input end and leave by itself; waiting
    // before that would use up the ten seconds and end in kill(). Tests declare their WsConn
    // objects after the Stub, so those are destroyed before this runs.
    ~Stub()
    {
        pipe.reset();
        if (!process.waitForFinished(10000))
            process.kill();
    }
};

// An error reply or one without an echo gives an empty object, whose id reads as 0, so comparing
// the id with 1 or more also proves that a real reply came.
QJsonObject echoed(const QJsonObject &reply)
{
    return cdpResult(reply).value(QStringLiteral("echo")).toObject();
}

} // namespace

// QtTest runs each slot as a test; one with a _data partner runs once per row of its table, and
// QFETCH finds the columns by name and type.
class TestCdpConnection : public QObject {
    Q_OBJECT

private slots:
    void commandsCarryGrowingIdsAndParamsOnlyWhenSet();
    void replyFraming_data();
    void replyFraming();
    void sessionsGetOnlyTheirMessages();
    void lateReplyIsNeverReturned_data();
    void lateReplyIsNeverReturned();
    void eventListKeepsTheLatest200();
    void closeOfTheSessionFailsTheNextCommandAtOnce();
    void peerExitWhileWaitingEndsTheCommand();
    void bigReplyArrivesWhole();
    void browserSlowToReadIsNotGone_data();
    void browserSlowToReadIsNotGone();
    void replyParts_data();
    void replyParts();
    void browserThatNeverReadsIsGone_data();
    void browserThatNeverReadsIsGone();
};

void TestCdpConnection::commandsCarryGrowingIdsAndParamsOnlyWhenSet()
{
    Stub stub;
    QVERIFY(stub.start());
    WsConn conn(stub.pipe, QString());
    const QJsonObject first = echoed(conn.send(QStringLiteral("Page.enable"), {}, 10000));
    // Checked before the two absences below, which an empty echo would pass too.
    QCOMPARE(first.value(QStringLiteral("id")).toInt(), 1);
    QVERIFY(!first.contains(QStringLiteral("params")));
    QVERIFY(!first.contains(QStringLiteral("sessionId")));
    const QJsonObject second =
        echoed(conn.send(QStringLiteral("Runtime.evaluate"), {{QStringLiteral("expression"), "1"}}, 10000));
    QCOMPARE(second.value(QStringLiteral("id")).toInt(), 2);
    QCOMPARE(second.value(QStringLiteral("params")).toObject().value(QStringLiteral("expression")).toString(),
             QStringLiteral("1"));

    // Numbering belongs to the connection, not the pipe: this one starts at 1 again although 1 and
    // 2 were already used on the same pipe. An id alone therefore does not identify a reply; the
    // session id is needed as well.
    WsConn tab(stub.pipe, QStringLiteral("S1"));
    const QJsonObject inSession = echoed(tab.send(QStringLiteral("DOM.enable"), {}, 10000));
    QCOMPARE(inSession.value(QStringLiteral("id")).toInt(), 1);
    QCOMPARE(inSession.value(QStringLiteral("sessionId")).toString(), QStringLiteral("S1"));
}

void TestCdpConnection::replyFraming_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("events");
    QTest::newRow("reply split over two reads") << QStringLiteral("Test.split") << 0;
    QTest::newRow("reply glued to garbage and an event in one read") << QStringLiteral("Test.glued") << 1;
}

void TestCdpConnection::replyFraming()
{
    QFETCH(QString, method);
    QFETCH(int, events);
    Stub stub;
    QVERIFY(stub.start());
    WsConn conn(stub.pipe, QString());
    const QJsonObject reply = conn.send(method, {}, 10000);
    QCOMPARE(echoed(reply).value(QStringLiteral("method")).toString(), method);
    // In the glued case only the event is counted; the garbage adds nothing and does not close the
    // connection.
    QCOMPARE(conn.events.size(), events);
    QVERIFY(conn.open);
}

void TestCdpConnection::sessionsGetOnlyTheirMessages()
{
    Stub stub;
    QVERIFY(stub.start());
    WsConn conn(stub.pipe, QString());
    // Must exist before the send, because it never pumps by itself: its one event is delivered
    // while conn waits for its own reply.
    WsConn other(stub.pipe, QStringLiteral("OTHER"));
    const QJsonObject reply = conn.send(QStringLiteral("Test.other"), {}, 10000);
    QVERIFY(!cdpResult(reply).contains(QStringLiteral("wrong")));
    QCOMPARE(conn.events.size(), 0);
    QCOMPARE(other.events.size(), 1);
    // A reply to nothing it asked is dropped, not kept.
    QCOMPARE(other.responses.size(), 0);
}

void TestCdpConnection::lateReplyIsNeverReturned_data()
{
    QTest::addColumn<int>("timedOut");
    QTest::addColumn<bool>("posted");
    QTest::newRow("one timed-out command") << 1 << false;
    QTest::newRow("three timed-out commands") << 3 << false;
    QTest::newRow("timed-out commands and a posted one") << 2 << true;
}

// A late reply nobody waits for any more is dropped as it comes: a slow page
// answering big replies late must not pile them up.
void TestCdpConnection::lateReplyIsNeverReturned()
{
    QFETCH(int, timedOut);
    QFETCH(bool, posted);
    Stub stub;
    QVERIFY(stub.start());
    WsConn conn(stub.pipe, QString());
    for (int i = 0; i < timedOut; ++i) {
        // The short time-out of 200 ms is meant to expire, leaving a command whose answer may
        // still come during a later send.
        const QJsonObject reply = conn.send(QStringLiteral("Test.silent"), {}, 200);
        QCOMPARE(cdpError(reply), QStringLiteral("CDP timeout waiting for Test.silent"));
    }
    if (posted)
        QVERIFY(conn.post(QStringLiteral("Page.enable"), {}));
    // Timed-out and posted commands use up ids like any other. Three time-outs make the next id 4;
    // two time-outs and one post also make it 4.
    const int expected = timedOut + (posted ? 1 : 0) + 1;
    const QJsonObject next = conn.send(QStringLiteral("Page.enable"), {}, 10000);
    QCOMPARE(echoed(next).value(QStringLiteral("id")).toInt(), expected);
    QVERIFY(!cdpResult(next).contains(QStringLiteral("late")));
    QVERIFY(conn.responses.isEmpty());
    // A second round trip gives stragglers another chance to arrive, and they must still leave
    // nothing in responses.
    QCOMPARE(echoed(conn.send(QStringLiteral("Page.enable"), {}, 10000)).value(QStringLiteral("id")).toInt(),
             expected + 1);
    QVERIFY(conn.responses.isEmpty());
}

void TestCdpConnection::eventListKeepsTheLatest200()
{
    Stub stub;
    QVERIFY(stub.start());
    WsConn conn(stub.pipe, QString());
    (void)conn.send(QStringLiteral("Test.flood"), {}, 10000);
    QCOMPARE(conn.events.size(), 200);
    const auto n = [&conn](int i) {
        return conn.events.at(i).toObject().value(QStringLiteral("params")).toObject().value(QStringLiteral("n")).toInt();
    };
    // Both ends are checked: 2 to 201 is exactly 200 events, so it is the oldest that give way and
    // the order is kept.
    QCOMPARE(n(0), 2);
    QCOMPARE(n(199), 201);
}

void TestCdpConnection::closeOfTheSessionFailsTheNextCommandAtOnce()
{
    Stub stub;
    QVERIFY(stub.start());
    WsConn browser(stub.pipe, QString());
    WsConn tab(stub.pipe, QStringLiteral("S1"));
    (void)browser.send(QStringLiteral("Test.detach"), {{QStringLiteral("session"), QStringLiteral("S1")}}, 10000);
    // A zero wait is enough, since the detach command has already been answered on the shared
    // pipe.
    tab.pump(0);
    QVERIFY(!tab.open);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(cdpError(tab.send(QStringLiteral("Page.enable"), {}, 10000)),
             QStringLiteral("CDP socket is not connected"));
    // Half the time-out given to send, so a pass means the command failed without waiting it out.
    QVERIFY(timer.elapsed() < 5000);
    // Losing one session leaves the pipe and its other connections usable.
    QVERIFY(browser.open);
}

void TestCdpConnection::peerExitWhileWaitingEndsTheCommand()
{
    Stub stub;
    QVERIFY(stub.start());
    WsConn conn(stub.pipe, QString());
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(cdpError(conn.send(QStringLiteral("Test.exit"), {}, 20000)),
             QStringLiteral("CDP socket is not connected"));
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(!stub.pipe->isOpen());
    // A dropped peer counts as closed: no second wait for the time-out.
    timer.restart();
    QCOMPARE(cdpError(conn.send(QStringLiteral("Page.enable"), {}, 20000)),
             QStringLiteral("CDP socket is not connected"));
    QVERIFY(timer.elapsed() < 1000);
}

void TestCdpConnection::bigReplyArrivesWhole()
{
    Stub stub;
    QVERIFY(stub.start());
    WsConn conn(stub.pipe, QString());
    const int size = 8 * 1024 * 1024;
    const QJsonObject reply = conn.send(QStringLiteral("Test.big"), {{QStringLiteral("size"), size}}, 20000);
    // 8 MiB is 8388608 characters, so the reply has to be put together from many reads.
    QCOMPARE(cdpResult(reply).value(QStringLiteral("value")).toString().size(), size);
}

void TestCdpConnection::browserSlowToReadIsNotGone_data()
{
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("kept");
    QTest::newRow("it reads on after a pause") << QStringLiteral("Test.length") << true;
    QTest::newRow("it exits after a pause") << QStringLiteral("Test.exit") << false;
}

void TestCdpConnection::browserSlowToReadIsNotGone()
{
    QFETCH(QString, after);
    QFETCH(bool, kept);
    Stub stub;
    QVERIFY(stub.start());
    WsConn conn(stub.pipe, QString());
    // Far more than the socket holds, sent while the browser reads nothing
    // for longer than any single write used to be given.
    QVERIFY(conn.post(QStringLiteral("Test.nap"), {{QStringLiteral("seconds"), 3}}));
    // Two such bodies go out, 48 MiB in all. The posts must succeed while the peer is napping, so
    // what the socket cannot take has to wait on this side instead of counting as a failure.
    const QString body(24 * 1024 * 1024, QLatin1Char('b'));
    QVERIFY(conn.post(QStringLiteral("Test.length"), {{QStringLiteral("body"), body}}));
    QVERIFY(conn.open);
    const QJsonObject reply = conn.send(after, {{QStringLiteral("body"), body}}, 60000);
    if (kept) {
        QVERIFY2(!isError(reply), qPrintable(cdpError(reply)));
        // The length comes from the peer, which shows that the queued message arrived whole.
        QCOMPARE(cdpResult(reply).value(QStringLiteral("length")).toInt(), body.size());
        QVERIFY(conn.open);
        QVERIFY(stub.pipe->isOpen());
    } else {
        // A browser that really ended is still gone at once.
        QCOMPARE(cdpError(reply), QStringLiteral("CDP socket is not connected"));
        QVERIFY(!conn.open);
        QVERIFY(!stub.pipe->isOpen());
    }
}

void TestCdpConnection::browserThatNeverReadsIsGone_data()
{
    QTest::addColumn<int>("sendMs"); // 0: messages are only posted
    QTest::newRow("posts pile up") << 0;
    QTest::newRow("a command waits behind them") << 3000;
}

// A peer that holds its end and never reads: what waits for it is bounded by
// the longest time its callers gave, then the connection fails and says why.
void TestCdpConnection::browserThatNeverReadsIsGone()
{
    QFETCH(int, sendMs);
    // No script here: the test holds both ends itself, and fds[1] stays open but unread until the
    // loop is over. Closing it earlier would look like a peer that exited, which is a different
    // case.
    int fds[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    auto pipe = std::make_shared<CdpPipe>(fds[0]);
    WsConn conn(pipe, QString());
    const QString body(4 * 1024 * 1024, QLatin1Char('n'));
    // Accepted although 4 MiB is more than the socket buffers; the unsent rest blocks everything
    // queued after it.
    QVERIFY(conn.post(QStringLiteral("Test.length"), {{QStringLiteral("body"), body}}));
    QString error;
    if (sendMs > 0) {
        const QJsonObject reply = conn.send(QStringLiteral("Test.length"), {{QStringLiteral("body"), body}}, sendMs);
        error = cdpError(reply);
        QVERIFY(isError(reply));
    }
    // Each later message waits behind the first, until the bound is passed.
    int posts = 0;
    QElapsedTimer waited;
    waited.start();
    // The 30 seconds only keep a failing test from hanging. The pump inside gives the pipe its
    // chance to notice that nothing moves.
    while (pipe->isOpen() && waited.elapsed() < 30000) {
        if (conn.post(QStringLiteral("Test.length"), {{QStringLiteral("body"), QStringLiteral("short")}}))
            ++posts;
        pipe->pump(50);
    }
    ::close(fds[1]);
    QVERIFY2(!pipe->isOpen(), qPrintable(QStringLiteral("still open after %1 posts").arg(posts)));
    QVERIFY(pipe->closeReason().contains(QLatin1String("read nothing from its DevTools pipe")));
    QVERIFY(!conn.open);
    const QJsonObject next = conn.send(QStringLiteral("Page.enable"), {}, 20000);
    // Later commands report the stored reason, not the general "not connected" text, and posts are
    // refused.
    QCOMPARE(cdpError(next), pipe->closeReason());
    QVERIFY(!conn.post(QStringLiteral("Page.enable"), {}));
    // Either outcome is right, depending on whether the 3000 ms of the command or the pipe's own
    // bound ran out first. With posts only, error is still empty and there is nothing to check.
    if (sendMs > 0)
        QVERIFY2(error.startsWith(QLatin1String("CDP timeout waiting for")) || error == pipe->closeReason(),
                 qPrintable(error));
}

void TestCdpConnection::replyParts_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("result");
    // cdpError gives its fallback text even for a successful reply, so its text cannot tell
    // success from failure; the presence of the error key does that.
    QTest::newRow("result") << QByteArray(R"({"id":1,"result":{"a":1}})") << false << "CDP command failed"
                            << QByteArray(R"({"a":1})");
    // An error wins over a result in the same reply: {"a":1} is present, yet cdpResult must give
    // an empty object.
    QTest::newRow("error with message") << QByteArray(R"({"id":1,"error":{"message":"bad"},"result":{"a":1}})")
                                        << true << "bad" << QByteArray("{}");
    QTest::newRow("error with empty message") << QByteArray(R"({"id":1,"error":{"message":""}})") << true
                                              << "CDP command failed" << QByteArray("{}");
    QTest::newRow("result not an object") << QByteArray(R"({"id":1,"result":3})") << false << "CDP command failed"
                                          << QByteArray("{}");
}

void TestCdpConnection::replyParts()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, failed);
    QFETCH(QString, error);
    QFETCH(QByteArray, result);
    const QJsonObject object = QJsonDocument::fromJson(reply).object();
    QCOMPARE(object.contains(QStringLiteral("error")), failed);
    QCOMPARE(cdpError(object), error);
    QCOMPARE(cdpResult(object), QJsonDocument::fromJson(result).object());
}

VORLEX_TEST_MAIN(TestCdpConnection)
#include "tst_cdpconnection.moc"
