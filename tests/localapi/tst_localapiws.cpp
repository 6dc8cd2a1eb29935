/*
 * Tests the WebSocket side of the local API at two levels: the frame codec on plain byte arrays,
 * and a running server over loopback TCP. The server tests build a fixture, connect either a
 * QWebSocket or a raw socket, and publish on the fixture's event bus to see what reaches the
 * client. Raw sockets serve where the exact bytes or their split matter; their replies are parsed
 * with the same codec that the first tests check. Client and server share one event loop, so the
 * tests wait with QTRY macros, and most of them wait until the server counts the client before
 * they publish or send frames.
 */
#include "core/localapiclient/wsframe.h"
#include "tests/localapi/localapifixture.h"
#include "tests/support/testenv.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

namespace {
// The extra text must consist of whole header lines, each ending in CRLF, because the blank line
// that ends the request is appended directly after it.
QByteArray upgradeRequest(const QByteArray &target, const QByteArray &extra = {})
{
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        + extra + "\r\n";
}

QByteArray tokenHeader()
{
    return "x-vorlex-token: " + kToken.toUtf8() + "\r\n";
}

// Decodes the server frames that follow the 101 answer.
QList<WsFrame::DecodedFrame> framesAfterHandshake(const QByteArray &received)
{
    // Parses the whole received stream again on every call, so it can be polled while data is
    // still arriving. The list is empty until the blank line that ends the HTTP answer is there.
    QList<WsFrame::DecodedFrame> out;
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (end < 0)
        return out;
    QByteArray rest = received.mid(end + 4);
    // tryDecode removes each complete frame from the front of the buffer, which moves the loop
    // forward. An incomplete last frame ends it and is not reported.
    while (auto frame = WsFrame::tryDecode(rest))
        out.append(*frame);
    return out;
}

// The query is appended as it is, so it must bring its own question mark, as in "?after=50".
QNetworkRequest wsRequest(quint16 port, const QString &query = {})
{
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/events%2").arg(port).arg(query)));
    request.setRawHeader("Authorization", "Bearer " + kToken.toUtf8());
    request.setRawHeader("x-vorlex-token", kToken.toUtf8());
    return request;
}

// Gives 0 for text that is not JSON or has no seq. That cannot be mistaken for an event here, as
// the bus numbers from 1.
qint64 seqOf(const QString &message)
{
    return QJsonDocument::fromJson(message.toUtf8()).object().value(QStringLiteral("seq")).toInteger();
}
}

// Qt Test runs a slot once for each row of the slot with the same name plus "_data". Server tests
// build their own fixture inside the function, so event numbers and client counts start afresh
// each time.
class TestLocalApiWs : public QObject {
    Q_OBJECT
private slots:
    // Codec
    void lengthForms_data();
    void lengthForms();
    void byteByByteDecode_data();
    void byteByByteDecode();
    void partialBuffers();
    void acceptKeyExample();

    // Upgrade and stream
    void upgradeDecisions_data();
    void upgradeDecisions();
    void replayThenLive();
    void pingCloseAndTextFrames();
    void controlFramesSplitOverPackets_data();
    void controlFramesSplitOverPackets();
    void twoClientsAndStop();
    void unfinishedFrameIsDropped();
    void stalledReaderIsDropped();
    void pingFloodWithoutReadingIsDropped();
};

void TestLocalApiWs::lengthForms_data()
{
    // The header column counts the bytes before the payload without a mask: 2, then 2 more for a
    // 16-bit length or 8 more for a 64-bit one. The sizes sit on both sides of each switch, so 125
    // still fits the length byte while 126 needs the 16-bit form.
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("header");
    QTest::addColumn<int>("lengthByte");
    QTest::newRow("empty") << 0 << 2 << 0;
    QTest::newRow("125") << 125 << 2 << 125;
    QTest::newRow("126") << 126 << 4 << 126;
    QTest::newRow("65535") << 65535 << 4 << 126;
    QTest::newRow("65536") << 65536 << 10 << 127;
}

void TestLocalApiWs::lengthForms()
{
    QFETCH(int, size);
    QFETCH(int, header);
    QFETCH(int, lengthByte);
    const QByteArray payload(size, 'x');
    const QByteArray server = WsFrame::encode(WsFrame::Text, payload);
    QCOMPARE(server.size(), header + size);
    // 0x81 is the final-frame bit 0x80 plus opcode 1 for text, so encode sets that bit by default.
    // The ping below passes false and must give a bare 0x09.
    QCOMPARE(uchar(server.at(0)), uchar(0x81));
    QCOMPARE(int(uchar(server.at(1))), lengthByte);
    const QByteArray client = WsFrame::encodeClient(WsFrame::Ping, payload, false);
    // A client frame carries four mask bytes more than a server frame, and its length byte has the
    // top bit set: for 126 bytes of payload it reads 126 + 128 = 254.
    QCOMPARE(client.size(), header + 4 + size);
    QCOMPARE(uchar(client.at(0)), uchar(0x09));
    QCOMPARE(int(uchar(client.at(1))), lengthByte + 128);
}

void TestLocalApiWs::byteByByteDecode_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("masked");
    for (int size : {0, 125, 126, 65535, 65536}) {
        QTest::addRow("server %d", size) << size << false;
        QTest::addRow("client %d", size) << size << true;
    }
}

void TestLocalApiWs::byteByByteDecode()
{
    QFETCH(int, size);
    QFETCH(bool, masked);
    QByteArray payload(size, Qt::Uninitialized);
    // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so a shifted or
    // wrongly unmasked payload does not compare equal.
    for (int i = 0; i < size; ++i)
        payload[i] = char(i * 7);
    const QByteArray frame = masked ? WsFrame::encodeClient(WsFrame::Binary, payload, false)
                                    : WsFrame::encode(WsFrame::Binary, payload, false);
    QByteArray buffer;
    // Stops one byte short of the full frame. Each shorter prefix must yield nothing and leave the
    // buffer untouched, since a caller keeps appending to that same buffer.
    for (qsizetype i = 0; i + 1 < frame.size(); ++i) {
        buffer.append(frame.at(i));
        QVERIFY(!WsFrame::tryDecode(buffer));
        QCOMPARE(buffer.size(), i + 1);
    }
    buffer.append(frame.back());
    const auto decoded = WsFrame::tryDecode(buffer);
    QVERIFY(decoded);
    QCOMPARE(decoded->opcode, WsFrame::Binary);
    QCOMPARE(decoded->fin, false);
    QCOMPARE(decoded->payload, payload);
    QVERIFY(buffer.isEmpty());
}

void TestLocalApiWs::partialBuffers()
{
    // One and a half frames: the first comes out, the half stays.
    const QByteArray first = WsFrame::encode(WsFrame::Text, "one");
    const QByteArray second = WsFrame::encodeClient(WsFrame::Text, "second frame");
    // Five bytes of the masked frame are its two header bytes and three of the four mask bytes, so
    // the cut falls inside the header.
    QByteArray buffer = first + second.left(5);
    QCOMPARE(WsFrame::tryDecode(buffer)->payload, QByteArray("one"));
    QCOMPARE(buffer, second.left(5));
    QVERIFY(!WsFrame::tryDecode(buffer));
    QCOMPARE(buffer, second.left(5));

    // Reserved bits are ignored.
    QByteArray reserved = WsFrame::encode(WsFrame::Text, "r");
    // Turns 0x81 into 0xf1. The opcode must come from the low four bits and the final flag from
    // the top bit alone.
    reserved[0] = char(reserved.at(0) | 0x70);
    const auto decoded = WsFrame::tryDecode(reserved);
    QVERIFY(decoded);
    QCOMPARE(decoded->opcode, WsFrame::Text);
    QVERIFY(decoded->fin);

    // A 64-bit length past the 32-bit range never completes.
    QByteArray huge = QByteArray::fromHex("817f0000000100000000") + QByteArray(64, 'x');
    // The length here is exactly 2^32. Cut down to 32 bits it would be 0, and the frame would
    // wrongly decode as empty. The buffer keeps its 10 header and 64 filler bytes.
    QVERIFY(!WsFrame::tryDecode(huge));
    QCOMPARE(huge.size(), 74);
    // With all length bits set, a signed reading gives -1 and adding the header size can wrap
    // around. Either would make 64 bytes look like enough.
    QByteArray top = QByteArray::fromHex("817fffffffffffffffff") + QByteArray(64, 'x');
    QVERIFY(!WsFrame::tryDecode(top));
}

void TestLocalApiWs::acceptKeyExample()
{
    QCOMPARE(WsFrame::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    // Blanks around the key are trimmed before hashing, so a padded header value gives the same
    // answer.
    QCOMPARE(WsFrame::acceptKey("  dGhlIHNhbXBsZSBub25jZQ== "), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
}

void TestLocalApiWs::upgradeDecisions_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("status");
    // Tells whether the server ends the connection after its answer. Refused upgrades do, while
    // ordinary HTTP answers, even a 404, leave it open.
    QTest::addColumn<bool>("closes");
    const QByteArray t = tokenHeader();
    QTest::newRow("accepted") << upgradeRequest("/v1/events", t) << 101 << false;
    // Connection is read as a list and compared without regard to case. This row also has no Host
    // or version header and a key that is not a 16-byte nonce, and is still accepted.
    QTest::newRow("keep-alive, Upgrade in any case")
        << "GET /v1/events HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: keep-alive, UPGRADE\r\n"
           "Sec-WebSocket-Key: abc\r\n" + t + "\r\n"
        << 101 << false;
    QTest::newRow("token in the query") << upgradeRequest("/v1/events?token=" + kToken.toUtf8()) << 101 << false;
    QTest::newRow("no token") << upgradeRequest("/v1/events") << 401 << true;
    QTest::newRow("no key") << "GET /v1/events HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + t + "\r\n"
                            << 400 << true;
    // A key of blanks only counts as missing.
    QTest::newRow("blank key") << "GET /v1/events HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key:    \r\n" + t + "\r\n"
                               << 400 << true;
    // The path must match exactly: with a trailing slash the upgrade headers have no effect and
    // the request gets the normal 404.
    QTest::newRow("trailing slash is plain") << upgradeRequest("/v1/events/", t) << 404 << false;
    QTest::newRow("plain GET") << "GET /v1/events HTTP/1.1\r\n" + t + "\r\n" << 200 << false;
}

void TestLocalApiWs::upgradeDecisions()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, status);
    QFETCH(bool, closes);
    ApiFixture f;
    RawClient client(f.port());
    QVERIFY(client.waitConnected());
    client.send(raw);
    QTRY_VERIFY(client.received.contains("\r\n\r\n"));
    // The status is the second word of the first line, so "HTTP/1.1 101 ..." gives 101. A
    // malformed line gives 0 and fails the comparison.
    QCOMPARE(client.received.split(' ').value(1).toInt(), status);
    if (status == 101) {
        QVERIFY(client.received.contains("Sec-WebSocket-Accept: "));
        QCOMPARE(f.server.websocketClientCount(), 1);
    }
    if (status == 400)
        QVERIFY(client.received.contains("\"bad_websocket\""));
    if (status == 401)
        QVERIFY(client.received.contains("\"request_id\":\"\""));
    if (closes)
        QTRY_VERIFY(client.closed());
    else
        QVERIFY(!client.closed());
}

void TestLocalApiWs::replayThenLive()
{
    ApiFixture f;
    // Numbers the events 1 to 650 before any client exists, so what the first socket gets at first
    // is pure replay.
    for (int i = 0; i < 650; ++i)
        f.bus.publish(QStringLiteral("test.event"), QString(), QJsonObject{{"i", i}});
    QWebSocket socket;
    QStringList messages;
    connect(&socket, &QWebSocket::textMessageReceived, this, [&](const QString &m) { messages.append(m); });
    socket.open(wsRequest(f.port(), QStringLiteral("?after=50")));
    // After 50 there are 600 events left, but a replay holds at most 500, oldest first: 51 to 550.
    // Events 551 to 650 are not sent on this connection, and the next message is the live event
    // 651.
    QTRY_COMPARE(messages.size(), 500);
    QCOMPARE(seqOf(messages.first()), 51);
    QCOMPARE(seqOf(messages.last()), 550);
    for (int i = 1; i < messages.size(); ++i)
        QCOMPARE(seqOf(messages.at(i)), seqOf(messages.at(i - 1)) + 1);
    const QJsonObject first = QJsonDocument::fromJson(messages.first().toUtf8()).object();
    // QJsonObject returns its keys sorted, so the expected list is alphabetical.
    QCOMPARE(first.keys(), (QStringList{"payload", "seq", "task_id", "ts", "type"}));

    f.bus.publish(QStringLiteral("test.live"), QStringLiteral("t1"), {});
    QTRY_COMPARE(messages.size(), 501);
    QCOMPARE(seqOf(messages.last()), 651);

    // After the newest: nothing replayed, then every new event.
    QWebSocket tail;
    QStringList tailMessages;
    connect(&tail, &QWebSocket::textMessageReceived, this, [&](const QString &m) { tailMessages.append(m); });
    QSignalSpy connected(&tail, &QWebSocket::connected);
    tail.open(wsRequest(f.port(), QStringLiteral("?after=651")));
    QTRY_COMPARE(connected.size(), 1);
    // Waiting for the server's count makes event 652 arrive live. Published earlier, it could have
    // come through the replay instead.
    QTRY_COMPARE(f.server.websocketClientCount(), 2);
    f.bus.publish(QStringLiteral("test.live"), QString(), {});
    QTRY_COMPARE(tailMessages.size(), 1);
    QCOMPARE(seqOf(tailMessages.first()), 652);

    // A negative "after" skips the replay.
    QWebSocket none;
    QStringList noneMessages;
    connect(&none, &QWebSocket::textMessageReceived, this, [&](const QString &m) { noneMessages.append(m); });
    none.open(wsRequest(f.port(), QStringLiteral("?after=-1")));
    // This wait is essential: with the replay skipped, an event published before the server has
    // the client would not reach it. Getting 653 first shows that none of the 652 older events
    // were sent.
    QTRY_COMPARE(f.server.websocketClientCount(), 3);
    f.bus.publish(QStringLiteral("test.live"), QString(), {});
    QTRY_COMPARE(noneMessages.size(), 1);
    QCOMPARE(seqOf(noneMessages.first()), 653);
}

void TestLocalApiWs::pingCloseAndTextFrames()
{
    ApiFixture f;
    QWebSocket socket;
    QSignalSpy pong(&socket, &QWebSocket::pong);
    QSignalSpy connected(&socket, &QWebSocket::connected);
    QSignalSpy disconnected(&socket, &QWebSocket::disconnected);
    QStringList messages;
    connect(&socket, &QWebSocket::textMessageReceived, this, [&](const QString &m) { messages.append(m); });
    socket.open(wsRequest(f.port()));
    QTRY_COMPARE(connected.size(), 1);
    socket.ping("hello");
    QTRY_COMPARE(pong.size(), 1);
    // The pong signal carries the elapsed time first and the payload second.
    QCOMPARE(pong.first().at(1).toByteArray(), QByteArray("hello"));
    socket.sendTextMessage(QStringLiteral("ignored"));
    // Serves as a barrier. Frames are handled in order, so once this second pong is back the text
    // frame has been dealt with, and an empty message list means that it drew no answer.
    socket.ping("after text");
    QTRY_COMPARE(pong.size(), 2);
    QVERIFY(messages.isEmpty());
    socket.close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("bye"));
    QTRY_COMPARE(disconnected.size(), 1);
    QCOMPARE(socket.closeCode(), QWebSocketProtocol::CloseCodeNormal);
    QTRY_COMPARE(f.server.websocketClientCount(), 0);
}

void TestLocalApiWs::controlFramesSplitOverPackets_data()
{
    QTest::addColumn<int>("size");
    for (int size : {125, 126, 65535, 65536})
        QTest::addRow("ping of %d bytes", size) << size;
}

void TestLocalApiWs::controlFramesSplitOverPackets()
{
    QFETCH(int, size);
    ApiFixture f;
    RawClient client(f.port());
    QVERIFY(client.waitConnected());
    // A negative "after" keeps old events out of the stream, so the frames counted below are only
    // the server's answers.
    client.send(upgradeRequest("/v1/events?after=-1", tokenHeader()));
    QTRY_COMPARE(f.server.websocketClientCount(), 1);
    QByteArray payload(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        payload[i] = char('a' + i % 26);
    const QByteArray frame = WsFrame::encodeClient(WsFrame::Ping, payload);
    // The header a byte at a time, then the rest in a few pieces.
    for (int i = 0; i < 14; ++i) {
        client.send(frame.mid(i, 1));
        // Turns the event loop so that each byte is written out on its own instead of being joined
        // with the next.
        QTest::qWait(1);
    }
    for (qsizetype at = 14; at < frame.size(); at += 20000)
        client.send(frame.mid(at, 20000));
    QTRY_COMPARE(framesAfterHandshake(client.received).size(), 1);
    const WsFrame::DecodedFrame answer = framesAfterHandshake(client.received).first();
    QCOMPARE(answer.opcode, WsFrame::Pong);
    QCOMPARE(answer.payload, payload);

    // 0x03e8 is 1000, the code for a normal close. The server echoes code and reason unchanged and
    // then ends the connection; waiting for that end ensures its last frame has arrived.
    client.send(WsFrame::encodeClient(WsFrame::Close, QByteArray::fromHex("03e8") + "done"));
    QTRY_VERIFY(client.closed());
    const QList<WsFrame::DecodedFrame> frames = framesAfterHandshake(client.received);
    QCOMPARE(frames.size(), 2);
    QCOMPARE(frames.last().opcode, WsFrame::Close);
    QCOMPARE(frames.last().payload, QByteArray::fromHex("03e8") + "done");
}

void TestLocalApiWs::twoClientsAndStop()
{
    ApiFixture f;
    QWebSocket a;
    QWebSocket b;
    QList<qint64> seqA;
    QList<qint64> seqB;
    connect(&a, &QWebSocket::textMessageReceived, this, [&](const QString &m) { seqA.append(seqOf(m)); });
    connect(&b, &QWebSocket::textMessageReceived, this, [&](const QString &m) { seqB.append(seqOf(m)); });
    QSignalSpy goneA(&a, &QWebSocket::disconnected);
    QSignalSpy goneB(&b, &QWebSocket::disconnected);
    a.open(wsRequest(f.port()));
    b.open(wsRequest(f.port()));
    QTRY_COMPARE(f.server.websocketClientCount(), 2);
    for (int i = 0; i < 20; ++i)
        f.bus.publish(QStringLiteral("test.event"), QString(), {});
    QTRY_COMPARE(seqA.size(), 20);
    QTRY_COMPARE(seqB.size(), 20);
    QCOMPARE(seqA, seqB);
    for (int i = 0; i < 20; ++i)
        QCOMPARE(seqA.at(i), qint64(i + 1));

    f.server.stop();
    // Checked without waiting, so stop must forget its clients before it returns. The clients
    // learn of it only when the event loop runs, hence the waits below.
    QCOMPARE(f.server.websocketClientCount(), 0);
    QTRY_COMPARE(goneA.size(), 1);
    QTRY_COMPARE(goneB.size(), 1);
}

void TestLocalApiWs::unfinishedFrameIsDropped()
{
    ApiFixture f;
    RawClient client(f.port());
    QVERIFY(client.waitConnected());
    client.send(upgradeRequest("/v1/events?after=-1", tokenHeader()));
    QTRY_COMPARE(f.server.websocketClientCount(), 1);
    // A frame announcing 1 MiB: its first 262144 bytes are still waited for.
    const QByteArray frame = WsFrame::encodeClient(WsFrame::Text, QByteArray(1 << 20, 'z'));
    client.send(frame.left(LocalApiServer::kMaxRequestBytes));
    // Gives the server time to read everything sent, so the checks below show that a buffer
    // exactly at the limit is still accepted.
    QTest::qWait(50);
    QCOMPARE(f.server.websocketClientCount(), 1);
    QVERIFY(!client.closed());
    // Brings the unfinished frame to 262244 bytes, past the limit. The server then drops the
    // connection without sending a close frame, as the empty frame list confirms.
    client.send(frame.mid(LocalApiServer::kMaxRequestBytes, 100));
    QTRY_VERIFY(client.closed());
    QCOMPARE(f.server.websocketClientCount(), 0);
    QCOMPARE(framesAfterHandshake(client.received).size(), 0);
}

void TestLocalApiWs::stalledReaderIsDropped()
{
    ApiFixture f;
    RawClient client(f.port());
    QVERIFY(client.waitConnected());
    client.send(upgradeRequest("/v1/events?after=-1", tokenHeader()));
    QTRY_COMPARE(f.server.websocketClientCount(), 1);
    // Published without the event loop turning: nothing drains meanwhile.
    const QJsonObject payload{{QStringLiteral("blob"), QString(1 << 20, QLatin1Char('x'))}};
    // Each event is slightly over 1 MiB as JSON, so 20 of them exceed the 16 MiB output bound. The
    // loop ends as soon as the server has dropped the client.
    for (int i = 0; i < 20 && f.server.websocketClientCount() > 0; ++i)
        f.bus.publish(QStringLiteral("test.big"), QString(), payload);
    // No waiting here: the drop has to happen inside publish itself, as the event loop has not run
    // since the first event.
    QCOMPARE(f.server.websocketClientCount(), 0);
    QTRY_VERIFY(client.closed());
}

void TestLocalApiWs::pingFloodWithoutReadingIsDropped()
{
    ApiFixture f;
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), f.port());
    QVERIFY(client.waitForConnected(10000));
    // The client never reads, so every pong it asks for waits in the server.
    client.setReadBufferSize(1024);
    client.write(upgradeRequest("/v1/events?after=-1", tokenHeader()));
    QTRY_COMPARE(f.server.websocketClientCount(), 1);
    const QByteArray ping = WsFrame::encodeClient(WsFrame::Ping, QByteArray(200000, 'p'));
    // Well past the server's 16 MiB output bound plus what the kernel buffers.
    for (int i = 0; i < 400 && f.server.websocketClientCount() > 0; ++i) {
        client.write(ping);
        // Runs the event loop so the server can read, and holds the client's own backlog below
        // four pings. The second condition is needed because the backlog may never drain once the
        // server has dropped the connection.
        QTRY_VERIFY_WITH_TIMEOUT(client.bytesToWrite() < 4 * ping.size() || f.server.websocketClientCount() == 0,
                                 10000);
    }
    QTRY_COMPARE(f.server.websocketClientCount(), 0);
}

VORLEX_TEST_MAIN(TestLocalApiWs)
#include "tst_localapiws.moc"
