#include "core/app/workspacehandle.h"
#include "core/events/eventbus.h"
#include "core/localapiclient/localapiclient.h"
#include "core/localapiclient/remoteeventbridge.h"
#include "core/localapiclient/remotefilebackend.h"
#include "core/workspace/openfilewatcher.h"
#include "core/workspace/workspaceservice.h"
#include "tests/localapi/servedprogram.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QUrl>
#include <QUrlQuery>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

#include <fcntl.h>
#include <unistd.h>
#include <thread>

namespace {
using WriteMode = IFileBackend::WriteMode;
constexpr int kWaitMs = 20000;

// The backend blocks its caller: run it off the thread serving the stand-in.
template <typename F>
auto offThread(F f) -> decltype(f())
{
    QFuture<decltype(f())> future = QtConcurrent::run(f);
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, kWaitMs * 2))
        qFatal("backend call hung");
    return future.result();
}

// A host history of `count` events; every other one a file change of f<seq>.
QJsonObject eventPage(qint64 after, qint64 latest, int page = RemoteFileBackend::kEventPage)
{
    QJsonArray events;
    for (qint64 seq = after + 1; seq <= latest && events.size() < page; ++seq) {
        if (seq % 2 == 0) {
            events.append(QJsonObject{{"seq", seq},
                                      {"type", "workspace.fs_changed"},
                                      {"payload", QJsonObject{{"path", QStringLiteral("f%1").arg(seq)}}}});
        } else {
            events.append(QJsonObject{{"seq", seq}, {"type", "agent.delta"}, {"payload", QJsonObject{}}});
        }
    }
    return {{"after", after}, {"latest_seq", latest}, {"events", events}};
}

qint64 afterOf(const StubHttpRequest &request)
{
    return QUrlQuery(request.query).queryItemValue(QStringLiteral("after")).toLongLong();
}
} // namespace

class TestRemoteFileBackend : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void burstPastOnePageIsReported();
    void restartedHostIsReadFromItsStart();
    void pathsSentToTheHost();

    void roundTripThroughHost();
    void secretLookingFileReadsAsItIs();
    void exclusiveNew();
    void nonUtf8Refused();
    void largeFileWritten_data();
    void largeFileWritten();
    void removeNonRecursiveKeepsFullFolder_data();
    void removeNonRecursiveKeepsFullFolder();
    void wrongTokenFailsEverything();
    void watchPollsHostChanges();
    void anotherClientsWatchOutlivesOneClosing_data();
    void anotherClientsWatchOutlivesOneClosing();
    void watchHeldAgainWhereTheHostLostIt_data();
    void watchHeldAgainWhereTheHostLostIt();
    void hostKilledThenRestarted();
    void goneReadersWatchesAreFreed_data();
    void goneReadersWatchesAreFreed();
    void watcherNamesOfOneClientAreCapped_data();
    void watcherNamesOfOneClientAreCapped();
    void pushedClientIsWatchedAgain_data();
    void pushedClientIsWatchedAgain();
    void pushedHostChangeReachesTheBusOnce_data();
    void pushedHostChangeReachesTheBusOnce();
    void streamOfAnOddlyNamedReaderFreesItsWatches_data();
    void streamOfAnOddlyNamedReaderFreesItsWatches();
    void watcherNamesStayApart_data();
    void watcherNamesStayApart();
    void eachHostChangeReachesTheBusOnce_data();
    void eachHostChangeReachesTheBusOnce();
    void watcherCapNeverLocksOutAWellBehavedClient_data();
    void watcherCapNeverLocksOutAWellBehavedClient();
    void hostBurstAllReported();
    void changeBehindTheProgramNamesTheFile_data();
    void changeBehindTheProgramNamesTheFile();
    void changeToANameNotUtf8NamesItsBytes();
    void tooLargeSaveSaysSoFirst();
    void hostsRefusalWhileTheRequestGoesIsRead_data();
    void hostsRefusalWhileTheRequestGoesIsRead();
    void smallerHostLimitSaysBothSizes();
    void listingKeepsEveryName_data();
    void listingKeepsEveryName();
    void hundredThousandEntriesListedInFull();
    void olderHostsListingIsRead();
    void brokenRowsFailTheListing_data();
    void brokenRowsFailTheListing();
    void largeSaveDropsTheByteOrderMark();

private:
    QString at(const QString &relative) const { return m_ws + QLatin1Char('/') + relative; }
    std::unique_ptr<RemoteFileBackend> hostBackend() const
    {
        auto backend = std::make_unique<RemoteFileBackend>(QString(), m_host->port(), m_host->token());
        backend->setRoot(m_ws);
        return backend;
    }

    QString m_ws;
    std::unique_ptr<ServedProgram> m_host;
};

void TestRemoteFileBackend::initTestCase()
{
    m_ws = QDir(TestEnv::root()).canonicalPath() + QStringLiteral("/ws");
    QDir(m_ws).removeRecursively();
    QVERIFY(QDir().mkpath(m_ws));
    m_host = std::make_unique<ServedProgram>(ServedProgram::Mode::Host);
    QVERIFY(m_host->isServing());
    ServedConnection conn(m_host->port(), m_host->token());
    QCOMPARE(conn.post(QStringLiteral("/v1/projects/open"), {{"path", m_ws}}).status, 200);
}

void TestRemoteFileBackend::cleanupTestCase()
{
    m_host.reset();
}

// 300 events with 150 file changes, the host answering 100 at a time: every
// change is reported, and the position ends at the last event.
void TestRemoteFileBackend::burstPastOnePageIsReported()
{
    StubHttpServer server;
    QVERIFY(server.listen());
    server.setHandler("GET", QStringLiteral("/v1/events"), [](const StubHttpRequest &request) {
        return StubHttpResponse::json(200, QJsonDocument(eventPage(afterOf(request), 300)).toJson());
    });
    RemoteFileBackend backend(QString(), server.port(), QStringLiteral("tok"));
    backend.setRoot(QStringLiteral("/ws"));
    QSignalSpy changed(&backend, &IFileBackend::entryChanged);
    backend.pollRemoteEvents();
    QTRY_COMPARE_WITH_TIMEOUT(backend.eventCursor(), qint64(300), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 150, kWaitMs);
    QSet<QString> paths;
    for (const QList<QVariant> &args : changed)
        paths.insert(args.at(0).toString());
    QCOMPARE(paths.size(), 150);
    QVERIFY(paths.contains(QStringLiteral("/ws/f300")));
    QVERIFY(paths.contains(QStringLiteral("/ws/f2")));
}

// A host run that began anew numbers its events from 1 again.
void TestRemoteFileBackend::restartedHostIsReadFromItsStart()
{
    StubHttpServer server;
    QVERIFY(server.listen());
    qint64 latest = 40;
    server.setHandler("GET", QStringLiteral("/v1/events"), [&latest](const StubHttpRequest &request) {
        return StubHttpResponse::json(200, QJsonDocument(eventPage(afterOf(request), latest)).toJson());
    });
    RemoteFileBackend backend(QString(), server.port(), QStringLiteral("tok"));
    backend.setRoot(QStringLiteral("/ws"));
    QSignalSpy changed(&backend, &IFileBackend::entryChanged);
    backend.pollRemoteEvents();
    QTRY_COMPARE_WITH_TIMEOUT(backend.eventCursor(), qint64(40), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 20, kWaitMs);
    changed.clear();
    latest = 6;
    backend.pollRemoteEvents();
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 3, kWaitMs);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("/ws/f2"));
    QTRY_COMPARE_WITH_TIMEOUT(backend.eventCursor(), qint64(6), kWaitMs);
}

void TestRemoteFileBackend::pathsSentToTheHost()
{
    StubHttpServer server;
    QVERIFY(server.listen());
    server.setResponse("GET", QStringLiteral("/v1/files/stat"), StubHttpResponse::json(404, "{}"));
    RemoteFileBackend backend(QString(), server.port(), QStringLiteral("tok"));
    backend.setRoot(QStringLiteral("/home/u/proj"));
    const QStringList asked{QStringLiteral("/home/u/proj/src/a b.txt"), QStringLiteral("/home/u/proj"),
                            QStringLiteral("/etc/hosts")};
    for (const QString &path : asked) {
        const FileStat s = offThread([&] { return backend.stat(path); });
        QVERIFY(!s.exists);
        QVERIFY(s.errorCode.isEmpty());
    }
    const QList<StubHttpRequest> requests = server.requests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests.at(0).query, QStringLiteral("path=src%2Fa%20b.txt"));
    QCOMPARE(requests.at(1).query, QStringLiteral("path=."));
    QCOMPARE(requests.at(2).query, QStringLiteral("path=%2Fetc%2Fhosts"));
}

// The editor shows and saves what the file holds: the host's scrub is for
// what reaches a model, not for a file read through its routes.
void TestRemoteFileBackend::secretLookingFileReadsAsItIs()
{
    auto backend = hostBackend();
    RemoteFileBackend *b = backend.get();
    const QByteArray text = "api_key=sk-live-123456\npassword: hunter2hunter2\n";
    QFile file(at(QStringLiteral("secrets.env")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    const FileIoResult read = offThread([&] { return b->read(at(QStringLiteral("secrets.env")), 0, -1); });
    QVERIFY2(read.ok, qPrintable(read.message));
    QCOMPARE(read.data, text);
}

void TestRemoteFileBackend::roundTripThroughHost()
{
    auto backend = hostBackend();
    RemoteFileBackend *b = backend.get();
    const QByteArray text = "héllo\nwörld\n";
    const FileIoResult made = offThread([&] { return b->mkdir(at(QStringLiteral("rt")), true); });
    QVERIFY2(made.ok, qPrintable(made.code + QLatin1Char(' ') + made.message));
    const FileIoResult written = offThread([&] { return b->write(at(QStringLiteral("rt/a.txt")), text, WriteMode::Truncate); });
    QVERIFY2(written.ok, qPrintable(written.message));
    QCOMPARE(written.bytesWritten, qint64(text.size()));
    QFile onDisk(at(QStringLiteral("rt/a.txt")));
    QVERIFY(onDisk.open(QIODevice::ReadOnly));
    QCOMPARE(onDisk.readAll(), text);
    const FileIoResult whole = offThread([&] { return b->read(at(QStringLiteral("rt/a.txt")), 0, -1); });
    QVERIFY(whole.ok);
    QCOMPARE(whole.data, text);
    QVERIFY(whole.atEnd);
    const FileIoResult window = offThread([&] { return b->read(at(QStringLiteral("rt/a.txt")), 1, 2); });
    QCOMPARE(window.data, text.mid(1, 2));
    QVERIFY(!window.atEnd);
    const FileStat s = offThread([&] { return b->stat(at(QStringLiteral("rt/a.txt"))); });
    QVERIFY(s.exists);
    QVERIFY(s.isFile);
    QCOMPARE(s.size, qint64(text.size()));
    QVERIFY(offThread([&] { return b->copyFile(at(QStringLiteral("rt/a.txt")), at(QStringLiteral("rt/b.txt"))); }).ok);
    QVERIFY(offThread([&] { return b->rename(at(QStringLiteral("rt/b.txt")), at(QStringLiteral("rt/c.txt"))); }).ok);
    FileIoResult listed;
    const QList<FileListEntry> entries = offThread([&] { return b->list(at(QStringLiteral("rt")), {}, &listed); });
    QVERIFY(listed.ok);
    QStringList names;
    for (const FileListEntry &entry : entries)
        names << entry.path;
    names.sort();
    QCOMPARE(names, (QStringList{at(QStringLiteral("rt/a.txt")), at(QStringLiteral("rt/c.txt"))}));
    QVERIFY(!offThread([&] { return b->stat(at(QStringLiteral("rt/missing"))); }).exists);
}

// Exclusive on the host: an existing file keeps its bytes.
void TestRemoteFileBackend::exclusiveNew()
{
    auto backend = hostBackend();
    RemoteFileBackend *b = backend.get();
    QVERIFY(offThread([&] { return b->write(at(QStringLiteral("ex.txt")), "first", WriteMode::Truncate); }).ok);
    const FileIoResult again = offThread([&] { return b->write(at(QStringLiteral("ex.txt")), "second", WriteMode::ExclusiveNew); });
    QVERIFY(!again.ok);
    QCOMPARE(again.code, QStringLiteral("already_exists"));
    QCOMPARE(offThread([&] { return b->read(at(QStringLiteral("ex.txt")), 0, -1); }).data, QByteArray("first"));
    const FileIoResult fresh = offThread([&] { return b->write(at(QStringLiteral("ex2.txt")), "new", WriteMode::ExclusiveNew); });
    QVERIFY2(fresh.ok, qPrintable(fresh.message));
    QCOMPARE(offThread([&] { return b->read(at(QStringLiteral("ex2.txt")), 0, -1); }).data, QByteArray("new"));
}

// Such bytes would reach the host as replacement characters.
void TestRemoteFileBackend::nonUtf8Refused()
{
    auto backend = hostBackend();
    RemoteFileBackend *b = backend.get();
    const FileIoResult r = offThread([&] { return b->write(at(QStringLiteral("bin.dat")), QByteArray("a\xff\xfe", 3), WriteMode::Truncate); });
    QVERIFY(!r.ok);
    QCOMPARE(r.code, QStringLiteral("not_utf8"));
    QVERIFY(!QFileInfo::exists(at(QStringLiteral("bin.dat"))));
}

// A file past the host's small request limit is saved whole.
void TestRemoteFileBackend::largeFileWritten_data()
{
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<int>("mebibytes");
    QTest::newRow("1 MiB of plain text") << QByteArray("0123456789abcde\n") << 1;
    QTest::newRow("1 MiB of multibyte text") << QByteArray("héllo wörld ✓✓\n") << 1;
    QTest::newRow("1 MiB of control characters JSON escapes") << QByteArray("\x01\x02\x1f\"\\\t") << 1;
    // Lines of text with quotes, tabs, backslashes and multibyte letters.
    QTest::newRow("40 MiB of source lines")
        << QByteArray("\tprintf(\"%s\\n\", \"héllo ✓\"); // line of the large file\n") << 40;
}

void TestRemoteFileBackend::largeFileWritten()
{
    QFETCH(QByteArray, unit);
    QFETCH(int, mebibytes);
    QByteArray text;
    text.reserve(mebibytes * (1 << 20) + unit.size());
    while (text.size() < mebibytes * (1 << 20))
        text += unit;
    auto backend = hostBackend();
    RemoteFileBackend *b = backend.get();
    const QString path = at(QStringLiteral("large/%1.txt").arg(QTest::currentDataTag()));
    const FileIoResult written = offThread([&] { return b->write(path, text, WriteMode::Atomic); });
    QVERIFY2(written.ok, qPrintable(written.code + QLatin1Char(' ') + written.message));
    QCOMPARE(written.bytesWritten, qint64(text.size()));
    QFile onDisk(path);
    QVERIFY(onDisk.open(QIODevice::ReadOnly));
    QVERIFY(onDisk.readAll() == text);
    // Once more over the file that is there now.
    const QByteArray longer = text + unit;
    QVERIFY(offThread([&] { return b->write(path, longer, WriteMode::Truncate); }).ok);
    onDisk.close();
    QVERIFY(onDisk.open(QIODevice::ReadOnly));
    QCOMPARE(onDisk.size(), qint64(longer.size()));
}

void TestRemoteFileBackend::removeNonRecursiveKeepsFullFolder_data()
{
    QTest::addColumn<QString>("child");
    QTest::newRow("plain file inside") << QStringLiteral("keep.txt");
    QTest::newRow("only a hidden file inside") << QStringLiteral(".keep");
}

// The host's permanent delete takes a folder whole: a non-recursive remove
// of a full folder is refused here.
void TestRemoteFileBackend::removeNonRecursiveKeepsFullFolder()
{
    QFETCH(QString, child);
    auto backend = hostBackend();
    RemoteFileBackend *b = backend.get();
    const QString dir = at(QStringLiteral("full-") + QString::number(QTest::currentDataTag()[0]));
    QVERIFY(QDir().mkpath(dir));
    QFile file(dir + QLatin1Char('/') + child);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const FileIoResult refused = offThread([&] { return b->remove(dir, false); });
    QVERIFY(!refused.ok);
    QCOMPARE(refused.code, QStringLiteral("directory_not_empty"));
    QVERIFY(QFileInfo::exists(dir + QLatin1Char('/') + child));
    QVERIFY(offThread([&] { return b->remove(dir, true); }).ok);
    QVERIFY(!QFileInfo::exists(dir));
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(offThread([&] { return b->remove(dir, false); }).ok);
    QVERIFY(!QFileInfo::exists(dir));
}

// After watch, a change made on the host arrives by polling as its path.
void TestRemoteFileBackend::watchPollsHostChanges()
{
    auto backend = hostBackend();
    RemoteFileBackend *b = backend.get();
    QSignalSpy changed(b, &IFileBackend::entryChanged);
    QVERIFY(b->watch(m_ws).ok);
    // Once the host has the watch, the folder is told changed, once: what
    // changed before the watch was in place was not seen.
    QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), kWaitMs);
    QCOMPARE(changed.first().at(0).toString(), m_ws);
    QVERIFY(b->watch(m_ws).ok);
    QVERIFY(b->watch(m_ws + QStringLiteral("/.")).ok);
    const qint64 cursorBefore = b->eventCursor();
    changed.clear();
    const QString target = at(QStringLiteral("watched.txt"));
    // Made on the host by another client: only polling can tell.
    ServedConnection other(m_host->port(), m_host->token());
    QCOMPARE(other.post(QStringLiteral("/v1/files/write"), {{"path", "watched.txt"}, {"content", "w"}, {"apply", true}})
                 .status,
             200);
    // The host folds close changes into one report, of the file or its folder.
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(changed.cbegin(), changed.cend(),
                                         [&](const QList<QVariant> &args) {
                                             const QString path = args.at(0).toString();
                                             return path == target || path == m_ws;
                                         }),
                             kWaitMs);
    QVERIFY(b->eventCursor() > cursorBefore);
    b->unwatchAll();
    QCOMPARE(b->eventCursor(), qint64(0));
}

void TestRemoteFileBackend::anotherClientsWatchOutlivesOneClosing_data()
{
    QTest::addColumn<QString>("closing");
    QTest::newRow("both keep the folder open") << QString();
    QTest::newRow("the first client closes the folder") << QStringLiteral("first");
    QTest::newRow("an older client closes, naming no watcher") << QStringLiteral("older");
}

// Two clients watch the same host folder; what one does to its own watches
// must not take the other's: a file written there still reaches the second.
void TestRemoteFileBackend::anotherClientsWatchOutlivesOneClosing()
{
    QFETCH(QString, closing);
    const QString folder = at(QStringLiteral("shared-") + (closing.isEmpty() ? QStringLiteral("open") : closing));
    QVERIFY(QDir().mkpath(folder));
    auto first = hostBackend();
    auto second = hostBackend();
    QSignalSpy firstTold(first.get(), &IFileBackend::entryChanged);
    QSignalSpy secondTold(second.get(), &IFileBackend::entryChanged);
    QVERIFY(first->watch(folder).ok);
    QVERIFY(second->watch(folder).ok);
    // Each is told its folder once the host has the watch.
    QTRY_VERIFY_WITH_TIMEOUT(!firstTold.isEmpty() && !secondTold.isEmpty(), kWaitMs);
    if (!closing.isEmpty()) {
        // What the closing client's unwatchAll sends, answered before the
        // write below.
        ServedConnection closer(m_host->port(), m_host->token());
        const QJsonObject body = closing == QLatin1String("first") ? QJsonObject{{"watcher", first->watcherId()}}
                                                                   : QJsonObject{};
        QCOMPARE(closer.post(QStringLiteral("/v1/files/unwatch-all"), body).status, 200);
    }
    secondTold.clear();
    // Written on the host behind both clients: only the host's watch sees it.
    const QString written = folder + QStringLiteral("/made-by-a-build.o");
    QFile file(written);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("o");
    file.close();
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(secondTold.cbegin(), secondTold.cend(),
                                         [&](const QList<QVariant> &args) {
                                             const QString path = args.at(0).toString();
                                             return path == written || path == folder;
                                         }),
                             kWaitMs);
}

void TestRemoteFileBackend::watchHeldAgainWhereTheHostLostIt_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("the host restarted") << true;
    QTest::newRow("the folder removed and made again") << false;
}

// The host lost a watch the client holds: once it has the watch again, the
// folder is told, so what changed in the gap is seen.
void TestRemoteFileBackend::watchHeldAgainWhereTheHostLostIt()
{
    QFETCH(bool, restart);
    const QString folder = at(restart ? QStringLiteral("lost/restarted") : QStringLiteral("lost/remade"));
    QVERIFY(QDir().mkpath(folder));
    auto backend = hostBackend();
    RemoteFileBackend *b = backend.get();
    QSignalSpy told(b, &IFileBackend::entryChanged);
    const auto toldOf = [&told](const QString &path) {
        return std::any_of(told.cbegin(), told.cend(),
                           [&](const QList<QVariant> &args) { return args.at(0).toString() == path; });
    };
    QVERIFY(b->watch(folder).ok);
    QTRY_VERIFY_WITH_TIMEOUT(toldOf(folder), kWaitMs);
    const QString gap = folder + QStringLiteral("/in-the-gap.txt");
    if (restart) {
        m_host->process().kill();
        QVERIFY(m_host->process().waitForFinished(kWaitMs));
        m_host = std::make_unique<ServedProgram>(ServedProgram::Mode::Host);
        QVERIFY(m_host->isServing());
        ServedConnection conn(m_host->port(), m_host->token());
        QCOMPARE(conn.post(QStringLiteral("/v1/projects/open"), {{"path", m_ws}}).status, 200);
        told.clear();
        b->setEndpoint(QString(), m_host->port(), m_host->token());
    } else {
        told.clear();
        QVERIFY(QDir(folder).removeRecursively());
        // The host saw the folder go, and with it its watch.
        QTRY_VERIFY_WITH_TIMEOUT(toldOf(folder), kWaitMs);
        told.clear();
        QVERIFY(QDir().mkpath(folder));
        QFile file(gap);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("g");
        file.close();
        // As a listing of the folder made again asks.
        QVERIFY(b->watch(folder).ok);
    }
    QTRY_VERIFY_WITH_TIMEOUT(toldOf(folder), kWaitMs);
    if (restart) {
        // The restarted host watches the folder for this client again.
        told.clear();
        QFile file(gap);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("g");
        file.close();
        QTRY_VERIFY_WITH_TIMEOUT(toldOf(gap) || toldOf(folder), kWaitMs);
    }
    b->unwatchAll();
}

void TestRemoteFileBackend::wrongTokenFailsEverything()
{
    RemoteFileBackend backend(QString(), m_host->port(), m_host->token() + QLatin1Char('x'));
    backend.setRoot(m_ws);
    const FileStat s = offThread([&] { return backend.stat(at(QStringLiteral("ex.txt"))); });
    QVERIFY(!s.exists);
    QVERIFY(!s.errorCode.isEmpty());
    const FileIoResult w = offThread([&] { return backend.write(at(QStringLiteral("tok.txt")), "x", WriteMode::ExclusiveNew); });
    QVERIFY(!w.ok);
    QCOMPARE(w.message, QStringLiteral("Host connection token was rejected."));
    // A failed stat is not a missing folder: nothing is deleted.
    const QString dir = at(QStringLiteral("guarded"));
    QVERIFY(QDir().mkpath(dir + QStringLiteral("/inner")));
    QVERIFY(!offThread([&] { return backend.remove(dir, false); }).ok);
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/inner")));
    QVERIFY(!QFileInfo::exists(at(QStringLiteral("tok.txt"))));
}

// A lost host is a failure, never a missing file; a host that comes back on
// another port serves again after setEndpoint.
void TestRemoteFileBackend::hostKilledThenRestarted()
{
    auto backend = hostBackend();
    RemoteFileBackend *b = backend.get();
    QVERIFY(offThread([&] { return b->write(at(QStringLiteral("k.txt")), "k", WriteMode::Truncate); }).ok);
    m_host->process().kill();
    m_host->process().waitForFinished(kWaitMs);
    const FileStat lost = offThread([&] { return b->stat(at(QStringLiteral("k.txt"))); });
    QVERIFY(!lost.exists);
    QVERIFY(!lost.errorCode.isEmpty());
    m_host = std::make_unique<ServedProgram>(ServedProgram::Mode::Host);
    QVERIFY(m_host->isServing());
    ServedConnection conn(m_host->port(), m_host->token());
    QCOMPARE(conn.post(QStringLiteral("/v1/projects/open"), {{"path", m_ws}}).status, 200);
    b->setEndpoint(QStringLiteral(" "), m_host->port(), m_host->token());
    const FileStat back = offThread([&] { return b->stat(at(QStringLiteral("k.txt"))); });
    QVERIFY(back.exists);
}

// The real host: 150 file changes among echo tasks' events, several pages of
// history before watching starts; every change the host published arrives.
namespace {
// Whether the host placed the watch of `watcher` anew (it did not hold it).
bool watchPlacedAnew(ServedConnection &conn, const QString &folder, const QString &watcher)
{
    const ServedAnswer answer =
        conn.post(QStringLiteral("/v1/files/watch"), {{"path", folder}, {"watcher", watcher}});
    return answer.status == 200 && answer.json().value("added").toBool();
}

bool toldOnBus(const QSignalSpy &spy, const QString &path)
{
    return std::any_of(spy.cbegin(), spy.cend(), [&](const QList<QVariant> &args) {
        const BusEvent event = args.at(0).value<BusEvent>();
        return event.type == QLatin1String("workspace.fs_changed")
            && event.payload.value("absolute_path").toString() == path;
    });
}

void writeBehind(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}
} // namespace

void TestRemoteFileBackend::goneReadersWatchesAreFreed_data()
{
    QTest::addColumn<bool>("streamCloses");
    QTest::newRow("its event stream closes") << true;
    QTest::newRow("its event stream stays open") << false;
}

// A client that takes the host's events and then vanishes (a crash, a lost
// tunnel) never says unwatch-all: its watches go with its stream, as a
// reader's go with it. While the stream lives they stay.
void TestRemoteFileBackend::goneReadersWatchesAreFreed()
{
    QFETCH(bool, streamCloses);
    const QString folder = at(streamCloses ? QStringLiteral("gone/closed") : QStringLiteral("gone/open"));
    QVERIFY(QDir().mkpath(folder));
    auto backend = hostBackend();
    RemoteEventBridge bridge(nullptr);
    QSignalSpy connected(&bridge, &RemoteEventBridge::connected);
    backend->followEvents(&bridge);
    bridge.start(QString(), m_host->port(), m_host->token());
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, kWaitMs);
    QSignalSpy told(backend.get(), &IFileBackend::entryChanged);
    QVERIFY(backend->watch(folder).ok);
    QTRY_VERIFY_WITH_TIMEOUT(!told.isEmpty(), kWaitMs);
    ServedConnection probe(m_host->port(), m_host->token());
    if (streamCloses) {
        // The backend lingers, as a crashed process's would: nothing unwatches.
        bridge.stop();
        // Each probe holds the watch again for that name: the host's free
        // then takes it too, and a later probe is placed anew.
        bool anew = false;
        QTRY_VERIFY_WITH_TIMEOUT(anew || (anew = watchPlacedAnew(probe, folder, backend->watcherId())), kWaitMs);
        QCOMPARE(probe.post(QStringLiteral("/v1/files/unwatch-all"), {{"watcher", backend->watcherId()}}).status, 200);
    } else {
        QVERIFY(!watchPlacedAnew(probe, folder, backend->watcherId()));
        bridge.stop();
        backend->unwatchAll();
    }
}

void TestRemoteFileBackend::watcherNamesOfOneClientAreCapped_data()
{
    QTest::addColumn<QString>("asked");
    QTest::addColumn<int>("status");
    QTest::newRow("a new name past the cap is refused") << QStringLiteral("new") << 429;
    QTest::newRow("a name it holds still watches") << QStringLiteral("held") << 200;
    QTest::newRow("a name given up makes room") << QStringLiteral("freed") << 200;
}

// One token cannot make the host hold watches under names without end: past
// its cap a new name is refused with a clear error, never by dropping a
// watch another name holds.
void TestRemoteFileBackend::watcherNamesOfOneClientAreCapped()
{
    QFETCH(QString, asked);
    QFETCH(int, status);
    const QString folder = at(QStringLiteral("capped"));
    QVERIFY(QDir().mkpath(folder));
    ServedConnection conn(m_host->port(), m_host->token());
    QStringList names;
    const auto giveUp = qScopeGuard([&] {
        for (const QString &name : std::as_const(names))
            (void)conn.post(QStringLiteral("/v1/files/unwatch-all"), {{"watcher", name}});
    });
    // Other tests' names count too: ask until the host refuses.
    ServedAnswer refused;
    for (int i = 0; i < 1000; ++i) {
        const QString name = QStringLiteral("capped-%1-%2").arg(asked).arg(i);
        const ServedAnswer answer = conn.post(QStringLiteral("/v1/files/watch"), {{"path", folder}, {"watcher", name}});
        if (answer.status != 200) {
            refused = answer;
            break;
        }
        names.append(name);
    }
    QCOMPARE(refused.status, 429);
    QCOMPARE(refused.json().value("error").toObject().value("code").toString(), QStringLiteral("too_many_watchers"));
    QVERIFY(!names.isEmpty());
    QString name = QStringLiteral("capped-%1-next").arg(asked);
    if (asked == QLatin1String("held")) {
        name = names.first();
    } else if (asked == QLatin1String("freed")) {
        QCOMPARE(conn.post(QStringLiteral("/v1/files/unwatch-all"), {{"watcher", names.takeLast()}}).status, 200);
    }
    const ServedAnswer answer = conn.post(QStringLiteral("/v1/files/watch"), {{"path", folder}, {"watcher", name}});
    QCOMPARE(answer.status, status);
    if (status == 200 && !names.contains(name))
        names.append(name);
    // Every name let in still holds its watch.
    QVERIFY(!watchPlacedAnew(conn, folder, names.first()));
}

void TestRemoteFileBackend::pushedClientIsWatchedAgain_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("the host restarts on the same port and token") << true;
    QTest::newRow("the stream is cut, the host runs on") << false;
}

// A client taking pushed events does not poll: when its stream comes back,
// from a restarted host on the same endpoint or after a cut, the host is
// asked for its watches again and a change in its folder still arrives.
void TestRemoteFileBackend::pushedClientIsWatchedAgain()
{
    QFETCH(bool, restart);
    const QString token = QStringLiteral("pushed-host-token-0123456789abcdef");
    auto host = std::make_unique<ServedProgram>(ServedProgram::Mode::Host, QProcessEnvironment(),
                                                QStringList{QStringLiteral("--connection-token"), token});
    QVERIFY(host->isServing());
    const quint16 port = host->port();
    ServedConnection open(port, token);
    QCOMPARE(open.post(QStringLiteral("/v1/projects/open"), {{"path", m_ws}}).status, 200);
    const QString folder = at(restart ? QStringLiteral("pushed/restarted") : QStringLiteral("pushed/cut"));
    QVERIFY(QDir().mkpath(folder));
    auto backend = std::make_unique<RemoteFileBackend>(QString(), port, token);
    backend->setRoot(m_ws);
    RemoteEventBridge bridge(nullptr);
    QSignalSpy connected(&bridge, &RemoteEventBridge::connected);
    backend->followEvents(&bridge);
    bridge.start(QString(), port, token);
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, kWaitMs);
    QSignalSpy told(backend.get(), &IFileBackend::entryChanged);
    const auto toldOf = [&told](const QString &path) {
        return std::any_of(told.cbegin(), told.cend(),
                           [&](const QList<QVariant> &args) { return args.at(0).toString() == path; });
    };
    QVERIFY(backend->watch(folder).ok);
    QTRY_VERIFY_WITH_TIMEOUT(toldOf(folder), kWaitMs);
    if (restart) {
        host->process().kill();
        QVERIFY(host->process().waitForFinished(kWaitMs));
        host = std::make_unique<ServedProgram>(
            ServedProgram::Mode::Host, QProcessEnvironment(),
            QStringList{QStringLiteral("--connection-token"), token, QStringLiteral("--api-port"),
                        QString::number(port)});
        QVERIFY(host->isServing());
        QCOMPARE(host->port(), port);
        ServedConnection again(port, token);
        QCOMPARE(again.post(QStringLiteral("/v1/projects/open"), {{"path", m_ws}}).status, 200);
    } else {
        bridge.stop();
        bridge.start(QString(), port, token);
    }
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 2, kWaitMs);
    // Written behind the client once the stream is back: only a watch the
    // host holds for it sees this.
    const QString written = folder + QStringLiteral("/after-the-stream-came-back.txt");
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(told.cbegin(), told.cend(), [&](const QList<QVariant> &args) {
                                 if (args.at(0).toString() == written)
                                     return true;
                                 // Rewritten until seen: the re-asked watch may land after a first write.
                                 writeBehind(written, "w");
                                 return false;
                             }),
                             kWaitMs);
    bridge.stop();
    backend->unwatchAll();
}

void TestRemoteFileBackend::pushedHostChangeReachesTheBusOnce_data()
{
    QTest::addColumn<bool>("folder");
    QTest::newRow("a file written") << false;
    QTest::newRow("a folder made") << true;
}

// The window's bus hears of each host change once, whether the change came
// pushed or polled: the stream's event is the folder's change, told by the
// workspace, not a second report of its own.
void TestRemoteFileBackend::pushedHostChangeReachesTheBusOnce()
{
    QFETCH(bool, folder);
    const QString dir = at(folder ? QStringLiteral("once/folders") : QStringLiteral("once/files"));
    QVERIFY(QDir().mkpath(dir));
    EventBus bus;
    WorkspaceService workspace(&bus);
    auto *backend = new RemoteFileBackend(QString(), m_host->port(), m_host->token());
    QVERIFY(workspace.openSsh(WorkspaceHandle{WorkspaceScheme::Ssh, QStringLiteral("127.0.0.1"), m_ws}, backend).ok);
    RemoteEventBridge bridge(&bus);
    QSignalSpy connected(&bridge, &RemoteEventBridge::connected);
    backend->followEvents(&bridge);
    bridge.start(QString(), m_host->port(), m_host->token());
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, kWaitMs);
    QSignalSpy published(&bus, &EventBus::eventPublished);
    QVERIFY(backend->watch(dir).ok);
    QTRY_VERIFY_WITH_TIMEOUT(toldOnBus(published, dir), kWaitMs);
    // Each next change is made once the one before was heard: by the last,
    // any second report of the first has long been published.
    QStringList made;
    for (const QString &name : {QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}) {
        const QString path = dir + QLatin1Char('/') + name;
        if (folder)
            QVERIFY(QDir().mkpath(path));
        else
            writeBehind(path, name.toUtf8());
        QTRY_VERIFY_WITH_TIMEOUT(toldOnBus(published, path), kWaitMs);
        made.append(path);
    }
    const auto count = std::count_if(published.cbegin(), published.cend(), [&](const QList<QVariant> &args) {
        const BusEvent event = args.at(0).value<BusEvent>();
        return event.type == QLatin1String("workspace.fs_changed")
            && event.payload.value("absolute_path").toString() == made.first();
    });
    QCOMPARE(count, 1);
    bridge.stop();
    backend->unwatchAll();
    workspace.close();
}

namespace {
// A name of `units` UTF-16 units, all `fill` but the last, `last`.
QString longName(qsizetype units, QChar fill, QChar last)
{
    return QString(units - 1, fill) + last;
}

int busCountOf(const QSignalSpy &spy, const QString &path)
{
    return int(std::count_if(spy.cbegin(), spy.cend(), [&](const QList<QVariant> &args) {
        const BusEvent event = args.at(0).value<BusEvent>();
        return event.type == QLatin1String("workspace.fs_changed")
            && event.payload.value("absolute_path").toString() == path;
    }));
}
} // namespace

void TestRemoteFileBackend::streamOfAnOddlyNamedReaderFreesItsWatches_data()
{
    QTest::addColumn<QString>("watcher");
    QTest::newRow("delimiters of a query") << QStringLiteral("a+b&c=d;e?f#g");
    QTest::newRow("a percent sign and an escape") << QStringLiteral("100%25 %41%");
    QTest::newRow("blanks at both ends") << QStringLiteral("  spaced  ");
    QTest::newRow("control characters") << QStringLiteral("a\tb\r\nc\x1b[0m");
    QTest::newRow("a NUL inside") << QString(QStringLiteral("before")) + QChar(u'\0') + QStringLiteral("after");
    QTest::newRow("not ASCII") << QString::fromUtf8("w\xc3\xa4" "chter \xf0\x9f\x94\xa5");
    QTest::newRow("128 units, the longest") << longName(128, u'n', u'z');
}

// Whatever the reader's name, the stream naming it frees the watches it
// holds: the name on the stream's address is the name in the watch's body.
void TestRemoteFileBackend::streamOfAnOddlyNamedReaderFreesItsWatches()
{
    QFETCH(QString, watcher);
    const QString folder = at(QStringLiteral("oddly-named/%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    QVERIFY(QDir().mkpath(folder));
    ServedConnection conn(m_host->port(), m_host->token());
    const auto giveUp = qScopeGuard(
        [&] { (void)conn.post(QStringLiteral("/v1/files/unwatch-all"), {{"watcher", watcher}}); });
    RemoteEventBridge bridge(nullptr);
    QSignalSpy connected(&bridge, &RemoteEventBridge::connected);
    bridge.setWatcher(watcher);
    bridge.start(QString(), m_host->port(), m_host->token());
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, kWaitMs);
    QVERIFY(watchPlacedAnew(conn, folder, watcher));
    QVERIFY(!watchPlacedAnew(conn, folder, watcher));
    bridge.stop();
    bool anew = false;
    QTRY_VERIFY_WITH_TIMEOUT(anew || (anew = watchPlacedAnew(conn, folder, watcher)), kWaitMs);
}

void TestRemoteFileBackend::watcherNamesStayApart_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("a longer name alike for the first's 128 units") << longName(128, u'x', u'x') << longName(129, u'x', u'B');
    QTest::newRow("a far longer name beginning with the first") << longName(128, u'y', u'y') << longName(5000, u'y', u'y');
    QTest::newRow("a trailing blank") << QStringLiteral("reader") << QStringLiteral("reader ");
    QTest::newRow("case") << QStringLiteral("Reader") << QStringLiteral("reader");
    QTest::newRow("a NUL at the end") << QStringLiteral("reader") << QStringLiteral("reader") + QChar(u'\0');
    QTest::newRow("none and one") << QString() << QStringLiteral("reader");
}

// Two readers are two, as two inotify descriptors are: one never finds the
// other's watch, and one giving up its watches leaves the other's. A name the
// host will not hold is refused outright.
void TestRemoteFileBackend::watcherNamesStayApart()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    const QString folder = at(QStringLiteral("apart/%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    QVERIFY(QDir().mkpath(folder));
    ServedConnection conn(m_host->port(), m_host->token());
    const auto giveUp = qScopeGuard([&] {
        for (const QString &name : {first, second})
            (void)conn.post(QStringLiteral("/v1/files/unwatch-all"), {{"watcher", name}});
    });
    QVERIFY(watchPlacedAnew(conn, folder, first));
    const ServedAnswer asked = conn.post(QStringLiteral("/v1/files/watch"), {{"path", folder}, {"watcher", second}});
    QVERIFY2(asked.status != 200 || asked.json().value("added").toBool(), "the second reader found the first one's watch");
    QVERIFY2(asked.status == 200 || asked.status == 400, asked.body.constData());
    (void)conn.post(QStringLiteral("/v1/files/unwatch-all"), {{"watcher", second}});
    QVERIFY2(!watchPlacedAnew(conn, folder, first), "the second reader's unwatch took the first one's watch");
    if (asked.status != 200)
        return;
    QVERIFY(watchPlacedAnew(conn, folder, second));
    QCOMPARE(conn.post(QStringLiteral("/v1/files/unwatch-all"), {{"watcher", first}}).status, 200);
    QVERIFY2(!watchPlacedAnew(conn, folder, second), "the first reader's unwatch took the second one's watch");
}

void TestRemoteFileBackend::eachHostChangeReachesTheBusOnce_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("a burst of twenty files") << QStringLiteral("burst");
    QTest::newRow("a file renamed") << QStringLiteral("rename");
    QTest::newRow("a folder another reader watches too") << QStringLiteral("shared");
    QTest::newRow("a change before the stream is cut and back") << QStringLiteral("cut");
}

// Whatever the change, the window's bus hears of each changed name once,
// as an inotify reader reads each event once.
void TestRemoteFileBackend::eachHostChangeReachesTheBusOnce()
{
    QFETCH(QString, change);
    const QString dir = at(QStringLiteral("once-each/") + change);
    QVERIFY(QDir().mkpath(dir));
    EventBus bus;
    WorkspaceService workspace(&bus);
    auto *backend = new RemoteFileBackend(QString(), m_host->port(), m_host->token());
    QVERIFY(workspace.openSsh(WorkspaceHandle{WorkspaceScheme::Ssh, QStringLiteral("127.0.0.1"), m_ws}, backend).ok);
    RemoteEventBridge bridge(&bus);
    QSignalSpy connected(&bridge, &RemoteEventBridge::connected);
    backend->followEvents(&bridge);
    bridge.start(QString(), m_host->port(), m_host->token());
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, kWaitMs);
    ServedConnection other(m_host->port(), m_host->token());
    const QString otherReader = QStringLiteral("another-reader-of-") + change;
    const auto giveUp = qScopeGuard([&] {
        bridge.stop();
        backend->unwatchAll();
        workspace.close();
        (void)other.post(QStringLiteral("/v1/files/unwatch-all"), {{"watcher", otherReader}});
    });
    if (change == QLatin1String("rename"))
        writeBehind(dir + QStringLiteral("/old-name.txt"), "r");
    QSignalSpy published(&bus, &EventBus::eventPublished);
    QVERIFY(backend->watch(dir).ok);
    QTRY_VERIFY_WITH_TIMEOUT(toldOnBus(published, dir), kWaitMs);
    QStringList changed;
    if (change == QLatin1String("burst")) {
        for (int i = 0; i < 20; ++i) {
            changed.append(dir + QStringLiteral("/burst-%1.txt").arg(i));
            writeBehind(changed.last(), "b");
        }
    } else if (change == QLatin1String("rename")) {
        changed = {dir + QStringLiteral("/old-name.txt"), dir + QStringLiteral("/new-name.txt")};
        QVERIFY(QFile::rename(changed.first(), changed.last()));
    } else if (change == QLatin1String("shared")) {
        QVERIFY(watchPlacedAnew(other, dir, otherReader));
        changed = {dir + QStringLiteral("/shared.txt")};
        writeBehind(changed.first(), "s");
    } else {
        changed = {dir + QStringLiteral("/before-the-cut.txt")};
        writeBehind(changed.first(), "c");
        QTRY_VERIFY_WITH_TIMEOUT(toldOnBus(published, changed.first()), kWaitMs);
        bridge.stop();
        bridge.start(QString(), m_host->port(), m_host->token());
        QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 2, kWaitMs);
    }
    for (const QString &path : std::as_const(changed))
        QTRY_VERIFY2_WITH_TIMEOUT(toldOnBus(published, path), qPrintable(path), kWaitMs);
    // Heard after every change above on the same stream: a second report of
    // one of them would have come first.
    const QString last = dir + QStringLiteral("/last.txt");
    const auto lastHeard = [&] {
        if (toldOnBus(published, last))
            return true;
        // Written again until heard: a first write may come before the bus is read.
        writeBehind(last, "l");
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(lastHeard(), kWaitMs);
    for (const QString &path : std::as_const(changed))
        QVERIFY2(busCountOf(published, path) == 1,
                 qPrintable(QStringLiteral("%1 told %2 times").arg(path).arg(busCountOf(published, path))));
}

void TestRemoteFileBackend::watcherCapNeverLocksOutAWellBehavedClient_data()
{
    QTest::addColumn<QString>("life");
    QTest::addColumn<bool>("shortLease");
    QTest::newRow("many folders opened and closed") << QStringLiteral("closed") << true;
    QTest::newRow("many streams cut and back") << QStringLiteral("streamed") << true;
    QTest::newRow("many polling clients crashed") << QStringLiteral("crashed") << true;
    QTest::newRow("a live polling client past the cap keeps its watches") << QStringLiteral("outlived") << true;
    // The full lease: only the close can make room.
    QTest::newRow("the host's workspace closed after many polling clients crashed") << QStringLiteral("reopened")
                                                                                       << false;
}

// Past the cap's count of clients come and gone, each in its way, a new
// client's watch is still placed, and a living one's watches stay.
void TestRemoteFileBackend::watcherCapNeverLocksOutAWellBehavedClient()
{
    QFETCH(QString, life);
    QFETCH(bool, shortLease);
    // Far longer than a poller's 750 ms, short enough to run out in the row.
    QProcessEnvironment lease;
    if (shortLease)
        lease.insert(QStringLiteral("VORLEX_TEST_WATCHER_LEASE_MS"), QStringLiteral("3000"));
    ServedProgram host(ServedProgram::Mode::Host, lease);
    QVERIFY(host.isServing());
    ServedConnection conn(host.port(), host.token());
    QCOMPARE(conn.post(QStringLiteral("/v1/projects/open"), {{"path", m_ws}}).status, 200);
    const QString folder = at(QStringLiteral("lockout"));
    QVERIFY(QDir().mkpath(folder));
    const bool crashing = life == QLatin1String("crashed") || life == QLatin1String("outlived")
        || life == QLatin1String("reopened");
    // A polling client that lives through it all, holding a name from the start.
    const QString liveFolder = at(QStringLiteral("lockout-live"));
    QVERIFY(QDir().mkpath(liveFolder));
    std::unique_ptr<RemoteFileBackend> live;
    if (life == QLatin1String("outlived")) {
        live = std::make_unique<RemoteFileBackend>(QString(), host.port(), host.token());
        live->setRoot(m_ws);
        QVERIFY(live->watch(liveFolder).ok);
    }
    RemoteEventBridge bridge(nullptr);
    QSignalSpy connected(&bridge, &RemoteEventBridge::connected);
    // Past the host's cap of 64 names; with the full lease, just up to it.
    const int comeAndGone = life == QLatin1String("reopened") ? 64 : 70;
    for (int i = 0; i < comeAndGone; ++i) {
        const QString name = QStringLiteral("%1-%2").arg(life).arg(i);
        if (life == QLatin1String("streamed")) {
            bridge.setWatcher(name);
            bridge.start(QString(), host.port(), host.token());
            QTRY_COMPARE_WITH_TIMEOUT(connected.size(), i + 1, kWaitMs);
        }
        // Past the cap a newcomer waits for the gone ones' leases to run out.
        int status = 0;
        QTRY_COMPARE_WITH_TIMEOUT(
            (status = conn.post(QStringLiteral("/v1/files/watch"), {{"path", folder}, {"watcher", name}}).status),
            200, kWaitMs);
        if (life == QLatin1String("closed"))
            QCOMPARE(conn.post(QStringLiteral("/v1/files/unwatch-all"), {{"watcher", name}}).status, 200);
        else if (life == QLatin1String("streamed"))
            bridge.stop();
        else if (crashing)
            QCOMPARE(conn.request("GET", QStringLiteral("/v1/events?after=0&watcher=") + name).status, 200);
    }
    if (life == QLatin1String("reopened")) {
        QCOMPARE(conn.post(QStringLiteral("/v1/files/watch"), {{"path", folder}, {"watcher", "newcomer"}}).status,
                 429);
        QCOMPARE(conn.post(QStringLiteral("/v1/projects/close"), {}).status, 200);
        QCOMPARE(conn.post(QStringLiteral("/v1/projects/open"), {{"path", m_ws}}).status, 200);
    }
    // The host may see the last stream go a moment later.
    int status = 0;
    QTRY_COMPARE_WITH_TIMEOUT(
        (status = conn.post(QStringLiteral("/v1/files/watch"), {{"path", folder}, {"watcher", "newcomer"}}).status),
        200, kWaitMs);
    if (live) {
        // Its folder's watch was never dropped to make room, and it still hears.
        QSignalSpy told(live.get(), &IFileBackend::entryChanged);
        QVERIFY(!watchPlacedAnew(conn, liveFolder, live->watcherId()));
        const QString written = liveFolder + QStringLiteral("/after-the-cap.txt");
        QFile file(written);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("still here") > 0);
        file.close();
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(told.cbegin(), told.cend(),
                                             [&](const QList<QVariant> &args) {
                                                 return args.at(0).toString() == written;
                                             }),
                                 kWaitMs);
    }
}

void TestRemoteFileBackend::hostBurstAllReported()
{
    ServedConnection conn(m_host->port(), m_host->token());
    const auto latest = [&conn] {
        return conn.request("GET", QStringLiteral("/v1/events?after=0")).json().value("latest_seq").toInteger();
    };
    qint64 seen = latest();
    QVERIFY(QDir().mkpath(at(QStringLiteral("burst"))));
    QSet<QString> published;
    for (int i = 0; i < 150; ++i) {
        const QString name = QStringLiteral("burst/f%1.txt").arg(i);
        QCOMPARE(conn.post(QStringLiteral("/v1/files/write"),
                           {{"path", name}, {"content", QString::number(i)}, {"apply", true}})
                     .status,
                 200);
        QCOMPARE(conn.post(QStringLiteral("/v1/tasks"), {{"type", "echo"}, {"input", QJsonObject{{"i", i}}}}).status,
                 201);
        // The host folds changes close in time: wait for this one's report.
        const QDeadlineTimer deadline(kWaitMs);
        bool reported = false;
        while (!reported && !deadline.hasExpired()) {
            const QJsonObject page = conn.request("GET", QStringLiteral("/v1/events?after=%1").arg(seen)).json();
            for (const QJsonValue &value : page.value("events").toArray()) {
                const QJsonObject event = value.toObject();
                seen = qMax(seen, event.value("seq").toInteger());
                if (event.value("type").toString() != QLatin1String("workspace.fs_changed"))
                    continue;
                const QString path = event.value("payload").toObject().value("absolute_path").toString();
                published.insert(path);
                reported = reported || path == at(name);
            }
        }
        QVERIFY2(reported, qPrintable(name));
    }
    QVERIFY(latest() >= 300);
    QVERIFY(published.size() >= 150);

    auto backend = hostBackend();
    QSet<QString> arrived;
    connect(backend.get(), &IFileBackend::entryChanged, this, [&arrived](const QString &path) { arrived.insert(path); });
    QVERIFY(backend->watch(m_ws).ok);
    QTRY_VERIFY_WITH_TIMEOUT(backend->eventCursor() >= seen, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(published - arrived == QSet<QString>(), kWaitMs);
    backend->unwatchAll();
}

// A change another program makes on the remote machine reaches the open page
// of that file, through the host's notices, the remote backend and the
// workspace's open-file watch: the page checks its file and may reload.
void TestRemoteFileBackend::changeBehindTheProgramNamesTheFile_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("a file saved over by a rename") << "replace";
    QTest::newRow("a file written in place and its folder touched") << "rewrite";
    QTest::newRow("a file removed") << "remove";
}

void TestRemoteFileBackend::changeBehindTheProgramNamesTheFile()
{
    QFETCH(QString, change);
    const QString dir = at(QStringLiteral("behind-") + change);
    QVERIFY(QDir().mkpath(dir));
    const QString target = dir + QStringLiteral("/page.txt");
    const QString other = dir + QStringLiteral("/other/page.txt");
    const auto put = [](const QString &path, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    };
    QVERIFY(put(target, "before"));
    QVERIFY(put(other, "untouched"));
    EventBus bus;
    WorkspaceService workspace(&bus);
    auto *backend = new RemoteFileBackend(QString(), m_host->port(), m_host->token());
    QVERIFY(workspace.openSsh(WorkspaceHandle{WorkspaceScheme::Ssh, QStringLiteral("127.0.0.1"), m_ws}, backend).ok);
    workspace.openFiles()->hold(target, false);
    workspace.openFiles()->hold(other, false);
    QSignalSpy mayHaveChanged(workspace.openFiles(), &OpenFileWatcher::fileMayHaveChanged);
    QVERIFY(backend->watch(dir).ok);
    // The host's watch is set on its own thread: wait until a first change is told.
    QSignalSpy entries(backend, &IFileBackend::entryChanged);
    ServedConnection host(m_host->port(), m_host->token());
    const QString warm = QStringLiteral("behind-") + change + QStringLiteral("/warm.txt");
    QCOMPARE(host.post(QStringLiteral("/v1/files/write"), {{"path", warm}, {"content", "w"}, {"apply", true}}).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(!entries.isEmpty(), kWaitMs);
    mayHaveChanged.clear();
    if (change == QLatin1String("replace")) {
        QVERIFY(put(dir + QStringLiteral("/.page.tmp"), "after, longer"));
        QVERIFY(::rename(QFile::encodeName(dir + QStringLiteral("/.page.tmp")).constData(),
                         QFile::encodeName(target).constData()) == 0);
    } else if (change == QLatin1String("rewrite")) {
        QVERIFY(put(target, "after, in place"));
        QVERIFY(put(dir + QStringLiteral("/touch.txt"), "t"));
    } else {
        QVERIFY(QFile::remove(target));
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(mayHaveChanged.cbegin(), mayHaveChanged.cend(),
                                         [&](const QList<QVariant> &args) { return args.at(0).toString() == target; }),
                             kWaitMs);
    // A page of a file in another folder is not asked.
    QVERIFY(std::none_of(mayHaveChanged.cbegin(), mayHaveChanged.cend(),
                         [&](const QList<QVariant> &args) { return args.at(0).toString() == other; }));
    backend->unwatchAll();
    workspace.close();
}

// A change on the host to a file whose name is not UTF-8 is told by that
// name, not by the U+FFFD name JSON would make of it.
void TestRemoteFileBackend::changeToANameNotUtf8NamesItsBytes()
{
    const QString dir = at(QStringLiteral("behind-raw"));
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(QDir().mkpath(at(QStringLiteral("behind-raw-watched"))));
    const QByteArray rawFile = dir.toUtf8() + "/\xff.txt";
    const auto putRaw = [](const QByteArray &path, const QByteArray &bytes) {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
        if (fd >= 0)
            ::close(fd);
        return written;
    };
    QVERIFY(putRaw(rawFile, "before"));
    // Qt's removal of the folder would miss a name that is not UTF-8.
    const auto unlinkRaw = qScopeGuard([&rawFile] { ::unlink(rawFile.constData()); });
    QVERIFY(putRaw(dir.toUtf8() + "/\xef\xbf\xbd.txt", "neighbour"));
    auto backend = hostBackend();
    RemoteFileBackend *b = backend.get();
    QSignalSpy entries(b, &IFileBackend::entryChanged);
    // Polling runs while anything is watched; the changed folder itself is not,
    // so the host's report names the file its own write changed.
    QVERIFY(b->watch(at(QStringLiteral("behind-raw-watched"))).ok);
    ServedConnection host(m_host->port(), m_host->token());
    QCOMPARE(host.post(QStringLiteral("/v1/files/write"),
                       {{"path", "behind-raw-watched/warm.txt"}, {"content", "w"}, {"apply", true}})
                 .status,
             200);
    QTRY_VERIFY_WITH_TIMEOUT(!entries.isEmpty(), kWaitMs);
    entries.clear();
    // Another client of the host saves it.
    QCOMPARE(host.post(QStringLiteral("/v1/files/write"), {{"path", "behind-raw/\ufffd.txt"},
                                                           {"path_b64", QString::fromLatin1(QByteArray("behind-raw/\xff.txt").toBase64())},
                                                           {"content", "after"},
                                                           {"apply", true}})
                 .status,
             200);
    const QString expected = dir + QLatin1Char('/') + QChar(char16_t(0xDCFF)) + QStringLiteral(".txt");
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(entries.cbegin(), entries.cend(),
                                         [&](const QList<QVariant> &args) { return args.at(0).toString() == expected; }),
                             kWaitMs);
    QVERIFY(std::none_of(entries.cbegin(), entries.cend(), [&](const QList<QVariant> &args) {
        return args.at(0).toString() == dir + QStringLiteral("/\ufffd.txt");
    }));
    QCOMPARE(b->read(expected, 0, -1).data, QByteArray("after"));
    b->unwatchAll();
}

// A save past what the host takes is refused before anything is sent, with
// the sizes, not as a failed write once the host has stopped reading.
void TestRemoteFileBackend::tooLargeSaveSaysSoFirst()
{
    auto backend = hostBackend();
    RemoteFileBackend *b = backend.get();
    const QString path = at(QStringLiteral("too-large.txt"));
    const QByteArray text(200 * (1 << 20), 'a');
    const FileIoResult written = offThread([&] { return b->write(path, text, WriteMode::Atomic); });
    QVERIFY(!written.ok);
    QCOMPARE(written.code, QStringLiteral("too_large"));
    QVERIFY2(written.message.contains(QLatin1String("200.0 MiB")) && written.message.contains(QLatin1String("192 MiB")),
             qPrintable(written.message));
    QVERIFY(!QFileInfo::exists(path));
    // A file under the limit whose text grows past it as it goes (each quote
    // escaped): the size shown is the one compared with the host's limit.
    const QByteArray quotes(100 * (1 << 20), '"');
    const FileIoResult escaped = offThread([&] { return b->write(path, quotes, WriteMode::Atomic); });
    QVERIFY(!escaped.ok);
    QCOMPARE(escaped.code, QStringLiteral("too_large"));
    QVERIFY2(escaped.message.contains(QLatin1String(": 200.0 MiB")) && escaped.message.contains(QLatin1String("192 MiB")),
             qPrintable(escaped.message));
    QVERIFY(!QFileInfo::exists(path));
    // Within the limit the same text goes through.
    const QByteArray fits(20 * (1 << 20), 'a');
    QVERIFY(offThread([&] { return b->write(path, fits, WriteMode::Atomic); }).ok);
    QCOMPARE(QFileInfo(path).size(), qint64(fits.size()));
}


// The host refuses a request past its limit as soon as the head arrives,
// while the client still sends the body: the client reads that answer, with
// the host's limit, and the next request on the same host goes through.
void TestRemoteFileBackend::hostsRefusalWhileTheRequestGoesIsRead_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qint64>("limit");
    QTest::newRow("a folder made with a 64 MiB body") << QStringLiteral("/v1/files/mkdir") << qsizetype(64 << 20)
                                                     << qint64(262144);
    QTest::newRow("a file write past the host's limit")
        << QStringLiteral("/v1/files/write") << qsizetype(200 << 20)
        << qint64(LocalApiClient::kHostFileWriteRequestLimit);
}

void TestRemoteFileBackend::hostsRefusalWhileTheRequestGoesIsRead()
{
    QFETCH(QString, route);
    QFETCH(qsizetype, size);
    QFETCH(qint64, limit);
    QByteArray body = "{\"path\":\"big.txt\",\"content\":\"";
    body += QByteArray(size, 'a');
    body += "\"}";
    const quint16 port = m_host->port();
    const QString token = m_host->token();
    const LocalApiResponse refused = offThread([&] {
        return LocalApiClient::requestJsonText(QString(), port, token, "POST", route, body, kWaitMs);
    });
    QCOMPARE(refused.status, 413);
    QCOMPARE(refused.error, QStringLiteral("request_too_large"));
    QCOMPARE(qint64(refused.json.value("error").toObject().value("details").toObject().value("limit_bytes").toDouble()),
             limit);
    QVERIFY(!QFileInfo::exists(at(QStringLiteral("big.txt"))));
    const LocalApiResponse after = offThread([&] {
        return LocalApiClient::request(QString(), port, token, "GET", QStringLiteral("/v1/status"), {}, kWaitMs);
    });
    QVERIFY2(after.ok, qPrintable(after.error + QLatin1Char(' ') + after.message));
}

// A host that takes less than this program (another version) refuses the
// save while it goes: the save fails as too large, with both sizes.
void TestRemoteFileBackend::smallerHostLimitSaysBothSizes()
{
    QSemaphore listening;
    std::atomic<quint16> port{0};
    std::atomic<qint64> dropped{0};
    std::thread host([&] {
        QTcpServer server;
        if (server.listen(QHostAddress::LocalHost, 0))
            port = server.serverPort();
        listening.release();
        if (!server.isListening() || !server.waitForNewConnection(kWaitMs))
            return;
        QTcpSocket *socket = server.nextPendingConnection();
        QByteArray head;
        while (!head.contains("\r\n\r\n") && socket->waitForReadyRead(kWaitMs))
            head += socket->readAll();
        const QByteArray answer =
            R"({"error":{"code":"request_too_large","message":"Request too large","details":{"limit_bytes":1048576}}})";
        socket->write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nContent-Length: "
                      + QByteArray::number(answer.size()) + "\r\n\r\n" + answer);
        socket->waitForBytesWritten(kWaitMs);
        // As the host does: what still comes is read and dropped until the client closes.
        while (socket->state() == QAbstractSocket::ConnectedState && socket->waitForReadyRead(kWaitMs))
            dropped += socket->readAll().size();
    });
    listening.acquire();
    QVERIFY(port != 0);
    RemoteFileBackend backend(QString(), port, QStringLiteral("tok"));
    backend.setRoot(m_ws);
    const QByteArray text(64 << 20, 'b');
    const FileIoResult written = offThread([&] { return backend.write(at(QStringLiteral("older.txt")), text, WriteMode::Atomic); });
    host.join();
    QVERIFY(!written.ok);
    QCOMPARE(written.code, QStringLiteral("too_large"));
    QVERIFY2(written.message.contains(QLatin1String("64.0 MiB")) && written.message.contains(QLatin1String("at most 1 MiB")),
             qPrintable(written.message));
    // The client stopped sending once it had the answer, not after the
    // whole file; how much was under way by then depends on how busy the
    // machine is.
    QVERIFY2(dropped < qint64(text.size()), qPrintable(QString::number(dropped)));
}

// The rows a listing comes in keep every name as it is and give each entry
// what the host's listing tool gives it: kind, size, time and path (a link
// takes its target's kind and path, as it always did).
void TestRemoteFileBackend::listingKeepsEveryName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::newRow("blanks at both ends") << QStringLiteral("  spaced name  ") << "file";
    QTest::newRow("a line break inside") << QStringLiteral("two\nlines.txt") << "file";
    QTest::newRow("quotes and backslashes") << QStringLiteral("say \"hi\" \\ back\\slash") << "file";
    QTest::newRow("tab and control characters") << QStringLiteral("tab\there\x01\x1f") << "file";
    QTest::newRow("Persian name") << QStringLiteral("سلام دنیا.txt") << "file";
    QTest::newRow("emoji outside the basic plane") << QStringLiteral("smile \U0001F600.txt") << "file";
    QTest::newRow("a zero-byte file") << QStringLiteral("empty.txt") << "empty";
    QTest::newRow("a folder ending in a blank") << QStringLiteral("folder ") << "dir";
    QTest::newRow("a link to a file") << QStringLiteral("link to file") << "link-file";
    QTest::newRow("a link to a folder") << QStringLiteral("link to folder") << "link-dir";
}

void TestRemoteFileBackend::listingKeepsEveryName()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    const QString folderName = QStringLiteral("names-") + QString::fromLatin1(QTest::currentDataTag()).left(12).trimmed();
    const QString folder = at(folderName);
    QDir(folder).removeRecursively();
    QVERIFY(QDir().mkpath(folder));
    const QString target = at(QStringLiteral("targets/") + folderName);
    const QString entryPath = folder + QLatin1Char('/') + name;
    QString expectedPath = entryPath;
    qint64 expectedSize = 0;
    if (kind == QLatin1String("dir")) {
        QVERIFY(QDir().mkpath(entryPath));
    } else if (kind.startsWith(QLatin1String("link"))) {
        QVERIFY(QDir().mkpath(target));
        if (kind == QLatin1String("link-dir")) {
            QVERIFY(QDir().mkpath(target + QStringLiteral("/inner")));
            expectedPath = target + QStringLiteral("/inner");
        } else {
            QFile file(target + QStringLiteral("/aim.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            expectedSize = file.write("aimed at\n");
            expectedPath = file.fileName();
        }
        QVERIFY(QFile::link(expectedPath, entryPath));
    } else {
        QFile file(entryPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (kind != QLatin1String("empty"))
            expectedSize = file.write("some text\n");
    }
    // A neighbour, so that the entry is one row among others.
    QFile other(folder + QStringLiteral("/other.txt"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.close();

    auto backend = hostBackend();
    RemoteFileBackend *b = backend.get();
    FileIoResult listed;
    const QList<FileListEntry> entries = offThread([&] { return b->list(folder, {}, &listed); });
    QVERIFY2(listed.ok, qPrintable(listed.code + QLatin1Char(' ') + listed.message));
    QCOMPARE(entries.size(), 2);
    const auto found = std::find_if(entries.cbegin(), entries.cend(), [&](const FileListEntry &e) { return e.name == name; });
    QVERIFY2(found != entries.cend(), qPrintable(entries.first().name + QLatin1Char('|') + entries.last().name));
    const bool isDir = kind == QLatin1String("dir") || kind == QLatin1String("link-dir");
    QCOMPARE(found->isDir, isDir);
    QCOMPARE(found->isFile, !isDir);
    QCOMPARE(found->size, expectedSize);
    QCOMPARE(found->path, expectedPath);
    QCOMPARE(found->canonicalPath, expectedPath);
    const QFileInfo info(expectedPath);
    QCOMPARE(found->modified.toMSecsSinceEpoch(), info.lastModified().toMSecsSinceEpoch());
    QCOMPARE(found->modified.offsetFromUtc(), info.lastModified().toLocalTime().offsetFromUtc());

    // The same entry as the host's listing tool gives it in the old form.
    ServedConnection conn(m_host->port(), m_host->token());
    const ServedAnswer old = conn.request(
        "GET", QStringLiteral("/v1/files?path=") + QString::fromLatin1(QUrl::toPercentEncoding(folderName)));
    QCOMPARE(old.status, 200);
    const QJsonArray oldEntries = old.json().value(QStringLiteral("entries")).toArray();
    QCOMPARE(oldEntries.size(), entries.size());
    for (const QJsonValue &value : oldEntries) {
        const QJsonObject o = value.toObject();
        if (o.value(QStringLiteral("name")).toString() != name)
            continue;
        QCOMPARE(at(o.value(QStringLiteral("path")).toString()), found->path);
        QCOMPARE(o.value(QStringLiteral("type")).toString(), isDir ? QStringLiteral("dir") : QStringLiteral("file"));
        QCOMPARE(o.value(QStringLiteral("size")).toInteger(), found->size);
        QCOMPARE(RemoteFileBackend::parseTime(o.value(QStringLiteral("modified_at"))), found->modified);
    }
}

// A folder of 100,000 entries comes whole: as many as the host's own `ls -f`
// names, each by its name and path, a few with names that need escapes.
void TestRemoteFileBackend::hundredThousandEntriesListedInFull()
{
    constexpr int kEntries = 100000;
    const QString folder = at(QStringLiteral("many"));
    QDir(folder).removeRecursively();
    QVERIFY(QDir().mkpath(folder));
    const QStringList odd{QStringLiteral(" lead"), QStringLiteral("trail "), QStringLiteral("new\nline"),
                          QStringLiteral("q\"uote\\"), QStringLiteral("فارسی")};
    for (int i = 0; i < kEntries; ++i) {
        const QString name = i < odd.size() ? odd.at(i) : QStringLiteral("entry-%1.txt").arg(i, 6, 10, QLatin1Char('0'));
        QFile file(folder + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QProcess ls;
    ls.start(QStringLiteral("ls"), {QStringLiteral("-f"), folder});
    QVERIFY(ls.waitForFinished(60000));
    // "ls -f" names "." and ".." too; a name with a line break takes two lines.
    const int lsLines = int(ls.readAllStandardOutput().count('\n'));
    QCOMPARE(lsLines, kEntries + 2 + 1);

    auto backend = hostBackend();
    RemoteFileBackend *b = backend.get();
    FileIoResult listed;
    const QList<FileListEntry> entries = offThread([&] { return b->list(folder, {}, &listed); });
    QVERIFY2(listed.ok, qPrintable(listed.code + QLatin1Char(' ') + listed.message));
    QCOMPARE(entries.size(), kEntries);
    QSet<QString> names;
    for (const FileListEntry &entry : entries) {
        QCOMPARE(entry.path, folder + QLatin1Char('/') + entry.name);
        QVERIFY(entry.isFile);
        names.insert(entry.name);
    }
    QCOMPARE(names.size(), kEntries);
    for (const QString &name : odd)
        QVERIFY2(names.contains(name), qPrintable(name));
    for (int i = odd.size(); i < kEntries; i += 997)
        QVERIFY(names.contains(QStringLiteral("entry-%1.txt").arg(i, 6, 10, QLatin1Char('0'))));
}

// A host of an older build knows no rows and answers its listing's objects:
// they are read as before.
void TestRemoteFileBackend::olderHostsListingIsRead()
{
    StubHttpServer server;
    QVERIFY(server.listen());
    QString asked;
    server.setHandler("GET", QStringLiteral("/v1/files"), [&asked](const StubHttpRequest &request) {
        asked = request.query;
        return StubHttpResponse::json(
            200, R"({"entries":[{"name":"a b ","path":"sub/a b ","type":"file","size":5,"modified_at":"2024-05-01T10:20:30.456Z"},)"
                 R"({"name":"d","path":"sub/d","type":"dir","size":0,"modified_at":""},)"
                 R"({"name":".hidden","path":"sub/.hidden","type":"file","size":1}],"path":"sub","truncated":false})");
    });
    RemoteFileBackend backend(QString(), server.port(), QStringLiteral("tok"));
    backend.setRoot(QStringLiteral("/ws"));
    FileIoResult listed;
    const QList<FileListEntry> entries = offThread([&] { return backend.list(QStringLiteral("/ws/sub"), {}, &listed); });
    QVERIFY(listed.ok);
    QVERIFY2(asked.contains(QLatin1String("form=rows")), qPrintable(asked));
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(0).name, QStringLiteral("a b "));
    QCOMPARE(entries.at(0).path, QStringLiteral("/ws/sub/a b "));
    QVERIFY(entries.at(0).isFile);
    QCOMPARE(entries.at(0).size, qint64(5));
    QCOMPARE(entries.at(0).modified.toMSecsSinceEpoch(),
             QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30, 456), Qt::UTC).toMSecsSinceEpoch());
    QCOMPARE(entries.at(1).path, QStringLiteral("/ws/sub/d"));
    QVERIFY(entries.at(1).isDir);
    QVERIFY(!entries.at(1).modified.isValid());
}

// Rows cut short or malformed fail the listing: no part of it is taken.
void TestRemoteFileBackend::brokenRowsFailTheListing_data()
{
    QTest::addColumn<QByteArray>("body");
    const QByteArray head = R"({"form":"rows","path":"","truncated":false,"rows":[["a","file",1,0],)";
    QTest::newRow("cut inside a row") << head + R"(["b","file",2)";
    QTest::newRow("cut after a row") << head + R"(["b","file",2,0])";
    QTest::newRow("size not a number") << head + R"(["b","file","2",0]]})";
    QTest::newRow("name not a string") << head + R"([7,"file",2,0]]})";
    QTest::newRow("raw line break in a name") << head + "[\"b\nc\",\"file\",2,0]]}";
    QTest::newRow("lone surrogate escape in a name") << head + R"(["\ud800","file",2,0]]})";
    QTest::newRow("garbage after the object") << head + R"(["b","file",2,0]]}x)";
}

void TestRemoteFileBackend::brokenRowsFailTheListing()
{
    QFETCH(QByteArray, body);
    StubHttpServer server;
    QVERIFY(server.listen());
    server.setHandler("GET", QStringLiteral("/v1/files"),
                      [body](const StubHttpRequest &) { return StubHttpResponse::json(200, body); });
    RemoteFileBackend backend(QString(), server.port(), QStringLiteral("tok"));
    backend.setRoot(QStringLiteral("/ws"));
    FileIoResult listed;
    const QList<FileListEntry> entries = offThread([&] { return backend.list(QStringLiteral("/ws"), {}, &listed); });
    QVERIFY(!listed.ok);
    QCOMPARE(listed.code, QStringLiteral("request_failed"));
    QVERIFY(entries.isEmpty());
}

// A large save hands its bytes to the host's write as they are; a leading
// byte-order mark is still dropped, as the write of text always did.
void TestRemoteFileBackend::largeSaveDropsTheByteOrderMark()
{
    QByteArray text;
    while (text.size() < (1 << 20))
        text += "line with \"quotes\" and \\ and é\n";
    auto backend = hostBackend();
    RemoteFileBackend *b = backend.get();
    const QString path = at(QStringLiteral("bom-large.txt"));
    const FileIoResult written = offThread([&] { return b->write(path, "\xef\xbb\xbf" + text, WriteMode::Atomic); });
    QVERIFY2(written.ok, qPrintable(written.code + QLatin1Char(' ') + written.message));
    QFile onDisk(path);
    QVERIFY(onDisk.open(QIODevice::ReadOnly));
    QVERIFY(onDisk.readAll() == text);
}

VORLEX_TEST_MAIN(TestRemoteFileBackend)
#include "tst_remotefilebackend.moc"
