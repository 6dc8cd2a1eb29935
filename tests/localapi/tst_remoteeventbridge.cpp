#include "core/events/eventbus.h"
#include "core/localapiclient/localapiclient.h"
#include "core/localapiclient/remoteeventbridge.h"
#include "tests/localapi/servedprogram.h"
#include "tests/support/closedstandardstreams.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QJsonArray>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {
constexpr int kWaitMs = 20000;

bool hasEvent(const QSignalSpy &spy, const QString &type)
{
    return std::any_of(spy.cbegin(), spy.cend(), [&](const QList<QVariant> &args) { return args.at(0).toString() == type; });
}
} // namespace

class TestRemoteEventBridge : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void republishesFileChanges();
    void restartWithSameTokenReplaysNothing();
    void tunnelPortNotHeldByItsOwnerGetsNoUpgrade();
    void eventStreamStaysOffTheStandardNumbers_data();
    void eventStreamStaysOffTheStandardNumbers();
    void longOutputOfAHostRunArrivesOnceInOrder_data();
    void longOutputOfAHostRunArrivesOnceInOrder();

private:
    QString m_ws;
    std::unique_ptr<ServedProgram> m_host;
    std::unique_ptr<ServedConnection> m_conn;
};

void TestRemoteEventBridge::initTestCase()
{
    m_ws = QDir(TestEnv::root()).canonicalPath() + QStringLiteral("/bridge-ws");
    QDir(m_ws).removeRecursively();
    QVERIFY(QDir().mkpath(m_ws));
    m_host = std::make_unique<ServedProgram>(ServedProgram::Mode::Host);
    QVERIFY(m_host->isServing());
    m_conn = std::make_unique<ServedConnection>(m_host->port(), m_host->token());
    QCOMPARE(m_conn->post(QStringLiteral("/v1/projects/open"), {{"path", m_ws}}).status, 200);
}

void TestRemoteEventBridge::cleanupTestCase()
{
    m_conn.reset();
    m_host.reset();
}

void TestRemoteEventBridge::eventStreamStaysOffTheStandardNumbers_data()
{
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stderr closed") << QList<int>{2};
    QTest::newRow("all three closed") << QList<int>{0, 1, 2};
}

// A bridge started in a process lacking some of its streams: the event stream
// it holds open must not be where this process writes its log lines, or a
// line written there lands inside the stream's frames.
void TestRemoteEventBridge::eventStreamStaysOffTheStandardNumbers()
{
    QFETCH(QList<int>, closed);
    auto bridge = std::make_unique<RemoteEventBridge>(nullptr);
    QSignalSpy connected(bridge.get(), &RemoteEventBridge::connected);
    bool upgraded = false;
    QStringList kept;
    {
        ClosedStandardStreams streams(closed);
        bridge->start(QStringLiteral("127.0.0.1"), m_host->port(), m_host->token());
        upgraded = QTest::qWaitFor([&connected] { return connected.size() == 1; }, kWaitMs);
        // /dev/null parked on a number is fine: it is what the stream lacks anyway.
        for (const int fd : streams.putBackFree()) {
            const QString link = ClosedStandardStreams::targetOf(fd);
            if (link != QLatin1String("/dev/null"))
                kept.append(QStringLiteral("%1 -> %2").arg(fd).arg(link));
        }
        bridge.reset();
    }
    QVERIFY(upgraded);
    QVERIFY2(kept.isEmpty(), qPrintable(kept.join(QLatin1String(", "))));
}

// A change made on the host is announced; the bridge itself does not put it
// on the local bus.
void TestRemoteEventBridge::republishesFileChanges()
{
    EventBus bus;
    RemoteEventBridge bridge(&bus);
    QSignalSpy connected(&bridge, &RemoteEventBridge::connected);
    QSignalSpy events(&bridge, &RemoteEventBridge::hostEvent);
    QSignalSpy local(&bus, &EventBus::eventPublished);
    bridge.start(QString(), m_host->port(), m_host->token());
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, kWaitMs);
    QCOMPARE(m_conn->post(QStringLiteral("/v1/files/watch"), {{"path", "."}}).status, 200);
    QCOMPARE(m_conn->post(QStringLiteral("/v1/files/write"), {{"path", "pushed.txt"}, {"content", "x"}, {"apply", true}})
                 .status,
             200);
    QTRY_VERIFY_WITH_TIMEOUT(hasEvent(events, QStringLiteral("workspace.fs_changed")), kWaitMs);
    // Only agent and terminal output events are republished: a file change
    // reaches the bus through the file backend and its workspace, once.
    for (const QList<QVariant> &args : std::as_const(local)) {
        const QString type = args.at(0).value<BusEvent>().type;
        QVERIFY2(type == QLatin1String("terminal.output") || type.startsWith(QLatin1String("agent.")),
                 qPrintable(type));
    }
}

// The tunnel moving (a new start with the same host run's token) asks only
// for events not yet seen: old ones are not announced twice.
void TestRemoteEventBridge::restartWithSameTokenReplaysNothing()
{
    RemoteEventBridge bridge(nullptr);
    QSignalSpy connected(&bridge, &RemoteEventBridge::connected);
    QSignalSpy events(&bridge, &RemoteEventBridge::hostEvent);
    bridge.start(QStringLiteral("127.0.0.1"), m_host->port(), m_host->token());
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, kWaitMs);
    // The host replays its history from 0 on the first connection.
    QTRY_VERIFY_WITH_TIMEOUT(!events.isEmpty(), kWaitMs);
    QCOMPARE(m_conn->post(QStringLiteral("/v1/files/write"), {{"path", "before.txt"}, {"content", "x"}, {"apply", true}})
                 .status,
             200);
    QTRY_VERIFY_WITH_TIMEOUT(hasEvent(events, QStringLiteral("workspace.fs_changed")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(bridge.eventCursor() > 0, kWaitMs);
    const qint64 seen = bridge.eventCursor();
    bridge.stop();
    events.clear();
    bridge.start(QStringLiteral("127.0.0.1"), m_host->port(), m_host->token());
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 2, kWaitMs);
    QCOMPARE(m_conn->post(QStringLiteral("/v1/files/write"), {{"path", "after.txt"}, {"content", "y"}, {"apply", true}})
                 .status,
             200);
    QTRY_VERIFY_WITH_TIMEOUT(hasEvent(events, QStringLiteral("workspace.fs_changed")), kWaitMs);
    for (const QList<QVariant> &args : std::as_const(events))
        QVERIFY2(args.at(3).toLongLong() > seen, qPrintable(args.at(0).toString()));
}

// A tunnel's port whose listener is not its ssh's (init stands for that ssh
// here): the connection is cut before the upgrade, its token never sent.
void TestRemoteEventBridge::tunnelPortNotHeldByItsOwnerGetsNoUpgrade()
{
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    QPointer<QTcpSocket> accepted;
    QByteArray received;
    bool cut = false;
    connect(&peer, &QTcpServer::newConnection, this, [&] {
        accepted = peer.nextPendingConnection();
        connect(accepted, &QTcpSocket::readyRead, this, [&] { received += accepted->readAll(); });
        connect(accepted, &QTcpSocket::disconnected, this, [&] { cut = true; });
    });
    LocalApiClient::guardPort(peer.serverPort(), 1);
    RemoteEventBridge bridge(nullptr);
    bridge.start(QString(), peer.serverPort(), QStringLiteral("secret-token"));
    QTRY_VERIFY_WITH_TIMEOUT(cut, kWaitMs);
    QVERIFY2(received.isEmpty(), received.constData());
    QVERIFY(!bridge.isUpgraded());
    bridge.stop();
    LocalApiClient::guardPort(peer.serverPort(), QCoreApplication::applicationPid());
}

void TestRemoteEventBridge::longOutputOfAHostRunArrivesOnceInOrder_data()
{
    QTest::addColumn<QByteArray>("content");
    QByteArray lines;
    for (int i = 1; lines.size() < 2000000; ++i)
        lines += QByteArray::number(i) + '\n';
    QTest::newRow("600 KB of ASCII") << QByteArray(600000, 'a');
    QTest::newRow("2 MB of ASCII lines") << lines;
    QTest::newRow("600 KB of two-byte characters") << QByteArray("\xc3\xa9").repeated(300000);
    QTest::newRow("four-byte characters across the history's limit")
        << QByteArray(EventBus::kHistoryTextLimit - 1, 'a') + QByteArray("\xf0\x9f\x98\x80").repeated(90000);
}

// A host's command writes far more than one event keeps, in one go: the
// window's bus (through the bridge, live and replayed to a later bridge) and
// the host's own history of events each hold the start of it up to the bus's
// share of a run, in order and once.
void TestRemoteEventBridge::longOutputOfAHostRunArrivesOnceInOrder()
{
    QFETCH(QByteArray, content);
    const QString file = m_ws + QStringLiteral("/one-write.bin");
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly) && out.write(content) == content.size());
    out.close();
    EventBus bus;
    RemoteEventBridge bridge(&bus);
    QList<BusEvent> local;
    connect(&bus, &EventBus::eventPublished, this, [&local](const BusEvent &e) { local.append(e); });
    QSignalSpy connected(&bridge, &RemoteEventBridge::connected);
    // The run's end is not republished: the bridge's own signal tells it.
    QStringList endedOnHost;
    connect(&bridge, &RemoteEventBridge::hostEvent, this, [&endedOnHost](const QString &type, const QString &taskId) {
        if (type == QLatin1String("terminal.completed"))
            endedOnHost.append(taskId);
    });
    bridge.start(QString(), m_host->port(), m_host->token());
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, kWaitMs);
    const qint64 hostBefore = m_conn->request("GET", QStringLiteral("/v1/events?after=0&limit=1"))
                                  .json().value("latest_seq").toInteger();
    const ServedAnswer ran = m_conn->post(QStringLiteral("/v1/terminal/run"),
                                          {{"command", QStringLiteral("dd if='%1' bs=4M count=1 status=none").arg(file)}});
    QVERIFY2(ran.status == 202, ran.body.left(400).constData());
    const QString id = ran.json().value("id").toString();
    QVERIFY(!id.isEmpty());
    const auto outputOf = [&id](const QList<BusEvent> &events, bool *ended) {
        QString text;
        for (const BusEvent &e : events) {
            if (e.taskId != id)
                continue;
            if (e.type == QLatin1String("terminal.completed"))
                *ended = true;
            if (e.type != QLatin1String("terminal.output"))
                continue;
            const QString chunk = e.payload.value(QStringLiteral("chunk")).toString();
            if (*ended || chunk.isEmpty() || chunk.size() > EventBus::kHistoryTextLimit
                || chunk.front().isLowSurrogate() || chunk.back().isHighSurrogate())
                return QStringLiteral("<bad piece>");
            text += chunk;
        }
        return text;
    };
    const auto textOf = [&outputOf](const QList<BusEvent> &events) {
        bool ended = false;
        return outputOf(events, &ended);
    };
    QTRY_VERIFY_WITH_TIMEOUT(endedOnHost.contains(id), kWaitMs);
    const QString text = QString::fromUtf8(content);
    const qsizetype share = std::min<qsizetype>(content.size(), 524288);
    const auto check = [&](QString got, const char *where) {
        // A run's own cap here is the bus's share: a character it cuts
        // through ends the output as one replacement character.
        if (got.endsWith(QChar::ReplacementCharacter))
            got.chop(1);
        const qsizetype bytes = got.toUtf8().size();
        if (!text.startsWith(got) || bytes > share || bytes <= share - 4)
            return QStringLiteral("%1: %2 bytes, %3 characters").arg(QLatin1String(where)).arg(bytes).arg(got.size());
        return QString();
    };
    const QString live = textOf(local);
    QCOMPARE(check(live, "live through the bridge"), QString());
    // The window's history keeps each bridged event whole.
    QCOMPARE(textOf(bus.eventsAfter(0, EventBus::kHistoryLimit)), live);

    // The host's history, read back over HTTP.
    QList<BusEvent> replayed;
    for (const QJsonValue &v : m_conn->request("GET", QStringLiteral("/v1/events?after=%1&limit=1000").arg(hostBefore))
                                   .json().value("events").toArray()) {
        const QJsonObject e = v.toObject();
        BusEvent event;
        event.type = e.value("type").toString();
        event.taskId = e.value("task_id").toString();
        event.payload = e.value("payload").toObject();
        replayed.append(event);
    }
    QCOMPARE(textOf(replayed), live);

    // A later bridge from the start is replayed the same.
    EventBus later;
    RemoteEventBridge again(&later);
    bool replayedEnd = false;
    connect(&again, &RemoteEventBridge::hostEvent, this, [&replayedEnd, &id](const QString &type, const QString &taskId) {
        replayedEnd = replayedEnd || (type == QLatin1String("terminal.completed") && taskId == id);
    });
    QList<BusEvent> fromHistory;
    connect(&later, &EventBus::eventPublished, this, [&fromHistory](const BusEvent &e) { fromHistory.append(e); });
    again.start(QString(), m_host->port(), m_host->token());
    QTRY_VERIFY_WITH_TIMEOUT(replayedEnd, kWaitMs);
    QCOMPARE(textOf(fromHistory), live);
    again.stop();
    bridge.stop();
}

VORLEX_TEST_MAIN(TestRemoteEventBridge)
#include "tst_remoteeventbridge.moc"
